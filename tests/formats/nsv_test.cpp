// NSV: files built here from the published layout (NSVf file header with
// metadata and offset table, NSVs sync headers, sync-word frames, auxiliary
// blocks) read with the right packets and timestamps; damaged files never
// crash or hang.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "container/bytestream.h"
#include "container/container.h"
#include "container/input_open.h"
#include "formats/memory_input.h"
#include "formats/nsv.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Id = CodecIdentifier;

// Collects bytes with numbers in little-endian order. Each call returns the object itself, so a
// whole header can be written as one chain in file order.
struct Le {
    Bytes b;
    Le &u8(unsigned v) {
        b.push_back(static_cast<uint8_t>(v));
        return *this;
    }
    // Relies on u8 to cut off the higher bits: 160 gives A0 00, and anything above 16 bits is
    // lost.
    Le &u16(unsigned v) { return u8(v).u8(v >> 8); }
    Le &u32(uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
    Le &chars(const std::string &t) {
        b.insert(b.end(), t.begin(), t.end());
        return *this;
    }
    Le &bytes(const Bytes &d) {
        b.insert(b.end(), d.begin(), d.end());
        return *this;
    }
};

// The seed shifts the whole sequence, so packets that are swapped, cut or read from a wrong offset
// do not compare equal to the expected data.
Bytes pattern(size_t n, unsigned seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(i * 5 + seed * 29);
    return b;
}

Bytes file_header(const std::string &metadata, uint32_t table_entries, uint32_t length_ms) {
    Le h;
    // Seven four-byte fields make 28 bytes, followed by the metadata and four bytes for each table
    // entry. The size covers the whole header, so the first sync header starts right behind it.
    const uint32_t size = 28 + static_cast<uint32_t>(metadata.size()) + 4 * table_entries;
    h.chars("NSVf").u32(size).u32(0).u32(length_ms).u32(static_cast<uint32_t>(metadata.size()));
    h.u32(table_entries).u32(table_entries).chars(metadata);
    // The offsets are plain multiples of 1000 and do not point at real frames; the tests check
    // only how many entries are read.
    for (uint32_t i = 0; i < table_entries; i++) h.u32(1000 * i);
    return h.b;
}

// Both codec names must have exactly four characters, padded with a space as in "MP3 ", or all
// later fields move.
Bytes sync_header(const char *video, const char *audio, int rate_byte, int av_sync) {
    Le s;
    s.chars("NSVs").chars(video).chars(audio).u16(160).u16(120).u8(static_cast<unsigned>(rate_byte));
    // A negative offset is stored as 16-bit two's complement: -40 becomes 0xFFD8, written as D8
    // FF.
    s.u16(static_cast<unsigned>(av_sync & 0xFFFF));
    return s.b;
}

struct Aux {
    std::string tag;
    Bytes data;
};

// The frame behind a sync header or the sync word: the video length (20
// bits, auxiliary blocks included) and the audio length, then the parts.
Bytes frame(const Bytes &video, const Bytes &audio, const std::vector<Aux> &aux = {}) {
    size_t video_total = video.size();
    // Each block costs six bytes besides its data, two for its length and four for its tag, so
    // tags must have four characters.
    for (const Aux &a : aux) video_total += a.data.size() + 6;
    Le f;
    // The first byte holds the low four bits of the length above the block count, so at most 15
    // blocks fit. With 900 video bytes and blocks of 11 and 0 bytes the total is 900 + 17 + 6 =
    // 923, or 0x39B: the byte is B2, then 39 00 follows.
    f.u8(static_cast<unsigned>((video_total & 15) << 4 | aux.size()));
    f.u16(static_cast<unsigned>(video_total >> 4)).u16(static_cast<unsigned>(audio.size()));
    // The stored length counts the data alone, without the six bytes that the frame's total
    // includes.
    for (const Aux &a : aux) f.u16(static_cast<unsigned>(a.data.size())).chars(a.tag).bytes(a.data);
    f.bytes(video).bytes(audio);
    return f.b;
}
const Bytes SYNC_WORD = {0xEF, 0xBE};

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// What a packet is expected to be.
struct Expected {
    int stream;
    int64_t dts;
    bool key;
    Bytes data;
};

TEST(NsvReadTest, FramesAfterFileHeaderSyncHeadersAndSyncWords) {
    // Each value uses a different quote character, so it has to end at the same mark that opened
    // it. The last key is in mixed case and must be recognised all the same.
    const std::string metadata = " TITLE='A b' CREATOR=\"someone\" ASPECT=`1` Copyright=|(c) x|";
    // The 70000 bytes need more than 16 bits, so this frame is read whole only if the extra four
    // bits of the length are used.
    const Bytes v0 = pattern(900, 1), v1 = pattern(70000, 2), v2 = pattern(40, 3), v3 = pattern(5, 4);
    const Bytes a0 = pattern(417, 5), a1 = pattern(418, 6), a3 = pattern(20, 7);
    const Bytes file = cat({
        file_header(metadata, 3, 4000),
        sync_header("VP62", "MP3 ", 25, -40), frame(v0, a0, {{"AUXa", pattern(11, 9)}, {"AUXb", {}}}),
        SYNC_WORD, frame(v1, a1),
        Bytes{0x11, 0x22, 0x33},  // garbage between frames is passed over
        SYNC_WORD, frame(v2, {}),
        sync_header("VP62", "MP3 ", 25, 100), frame(v3, a3),
    });
    MemoryInput in(file, &nsv_demuxer);
    ASSERT_EQ(in.result, 0);
    ASSERT_EQ(in.c->stream_count, 2u);
    EXPECT_STREQ(in.c->title, "A b");
    EXPECT_STREQ(in.c->author, "someone");
    EXPECT_STREQ(in.c->copyright, "(c) x");
    const NsvDemuxerState *nsv = static_cast<const NsvDemuxerState *>(in.c->format_state);
    EXPECT_EQ(nsv->index_count, 3);
    const ContainerStream *video = in.c->streams[0];
    const ContainerStream *audio = in.c->streams[1];
    EXPECT_EQ(video->codec_session->codec_id, Id::Vp6);
    EXPECT_EQ(video->codec_session->width, 160);
    EXPECT_EQ(video->codec_session->height, 120);
    EXPECT_EQ(video->time_unit.num, 1);
    EXPECT_EQ(video->time_unit.den, 25);
    EXPECT_EQ(video->duration, 100);  // 4 s at 25 Hz
    EXPECT_EQ(audio->codec_session->codec_id, Id::Mp3);
    // A unit of 1/25000 second makes both parts of a timestamp whole numbers: one frame is 1000
    // units and one millisecond of offset is 25.
    EXPECT_EQ(audio->time_unit.den, 25000);
    EXPECT_EQ(audio->duration, 100000);

    // Audio timestamps only after sync headers: the frame's time plus the A/V offset.
    const std::vector<Expected> expected = {
        {0, 0, true, v0},  {1, -40 * 25, true, a0}, {0, 1, false, v1},
        {1, TIMESTAMP_NONE, false, a1}, {0, 2, false, v2}, {0, 3, true, v3},
        {1, 3 * 1000 + 100 * 25, true, a3},
    };
    const std::vector<ReadPacket> got = in.packets();
    // Four frames give seven packets, since the third has no audio and an empty part makes no
    // packet. The check is fatal because the loop indexes both lists.
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].stream, expected[i].stream);
        EXPECT_EQ(got[i].dts, expected[i].dts);
        EXPECT_EQ(got[i].key(), expected[i].key);
        EXPECT_EQ(got[i].payload, expected[i].data);
    }
}

TEST(NsvReadTest, FrameRateBytes) {
    struct Case {
        int byte;
        int32_t numerator, denominator;
    };
    // Bytes below 0x80 are the rate itself. Above that, these cases fit a base chosen by the low
    // two bits and a scale from the next five: 0x9F has base 24000/1001 and scale 7, which divides
    // by 8, and 0xFE has base 25 and scale 31, which multiplies by 16.
    for (const Case &k : {Case{0x9F, 24000, 8008}, Case{0xC1, 30000, 1001}, Case{25, 25, 1}, Case{0x80, 30, 1},
                          Case{0x82, 25, 1}, Case{0xFE, 25 * 16, 1}}) {
        int32_t n = 0, d = 0;
        ASSERT_TRUE(nsv_frame_rate(k.byte, &n, &d)) << k.byte;
        EXPECT_EQ(n, k.numerator) << k.byte;
        EXPECT_EQ(d, k.denominator) << k.byte;
    }
    int32_t n, d;
    EXPECT_FALSE(nsv_frame_rate(0, &n, &d));
    // Through a file: 30000/1001 gives the video unit 1001/30000 and audio at
    // (frame - 1) x 1000 x 1001 + offset x 30000 units of 1/30000000 s.
    MemoryInput in(cat({sync_header("H264", "AAC ", 0xC1, 7), frame(pattern(10, 1), pattern(10, 2)),
                        sync_header("H264", "AAC ", 0xC1, 7), frame(pattern(10, 1), pattern(10, 2))}), &nsv_demuxer);
    ASSERT_EQ(in.result, 0);
    EXPECT_EQ(in.c->streams[0]->time_unit.num, 1001);
    EXPECT_EQ(in.c->streams[0]->time_unit.den, 30000);
    EXPECT_EQ(in.c->streams[0]->codec_session->codec_id, Id::H264);
    EXPECT_EQ(in.c->streams[1]->codec_session->codec_id, Id::Aac);
    const std::vector<ReadPacket> got = in.packets();
    ASSERT_EQ(got.size(), 4u);
    // The audio of the second frame: one frame is 1000 x 1001 = 1001000 units and 7 ms are 7 x
    // 30000 = 210000, together 1211000.
    EXPECT_EQ(got[3].dts, 1000 * 1001 + 7 * 30000);
}

TEST(NsvReadTest, ProbeScores) {
    struct Case {
        Bytes data;
        const char *name;
        int score;
    };
    // A tag at the very start scores highest, a sync tag further in scores less, and the file
    // extension alone gives 50.
    const std::vector<Case> cases = {
        {cat({Bytes{'N', 'S', 'V', 'f'}, Bytes(20, 0)}), "", 100},
        {cat({Bytes{'N', 'S', 'V', 's'}, Bytes(20, 0)}), "", 100},
        {cat({Bytes(33, 7), Bytes{'N', 'S', 'V', 's'}, Bytes(20, 0)}), "", 80},
        {Bytes(40, 7), "x.nsv", 50},
        {Bytes(40, 7), "x.avi", 0},
    };
    for (const Case &k : cases) {
        Bytes padded = k.data;
        // The 32 zero bytes behind the data are not counted in the size given to the probe, so a
        // short look past the end stays within the vector.
        padded.resize(padded.size() + 32, 0);
        ProbeBuffer p{k.name, padded.data(), static_cast<int>(k.data.size())};
        EXPECT_EQ(nsv_demuxer.probe(&p), k.score) << k.name << " " << k.data.size();
    }
}

// Files the plain reading of the layout mishandles: audio without a video
// stream (video data present all the same), a rate byte of 0, metadata and
// table sizes that would wrap or exceed the header, PCM with its prefix.
TEST(NsvReadTest, AwkwardFiles) {
    {
        SCOPED_TRACE("no video stream");
        // The frames carry 30 bytes of video that belong to no stream. They have to be skipped by
        // their length, or the audio would start in the wrong place.
        MemoryInput in(cat({sync_header("NONE", "MP3 ", 25, 0), frame(pattern(30, 1), pattern(12, 2)), SYNC_WORD,
                            frame(pattern(30, 3), pattern(13, 4))}), &nsv_demuxer);
        ASSERT_EQ(in.result, 0);
        ASSERT_EQ(in.c->stream_count, 1u);
        EXPECT_EQ(in.c->streams[0]->codec_session->media_type, MediaType::Audio);
        const std::vector<ReadPacket> got = in.packets();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].stream, 0);
        EXPECT_EQ(got[0].payload, pattern(12, 2));
        EXPECT_EQ(got[0].dts, 0);
        EXPECT_EQ(got[1].payload, pattern(13, 4));
    }
    {
        SCOPED_TRACE("rate byte 0");
        MemoryInput bad(cat({sync_header("VP62", "MP3 ", 0, 0), frame(pattern(30, 1), pattern(12, 2))}), &nsv_demuxer);
        EXPECT_LT(bad.result, 0);
        // A later good sync header is found after a refused one.
        MemoryInput in(cat({sync_header("VP62", "MP3 ", 0, 0), frame(pattern(30, 1), pattern(12, 2)),
                            sync_header("VP31", "NONE", 15, 0), frame(pattern(31, 1), {})}), &nsv_demuxer);
        ASSERT_EQ(in.result, 0);
        ASSERT_EQ(in.c->stream_count, 1u);
        EXPECT_EQ(in.c->streams[0]->codec_session->codec_id, Id::Vp3);
        EXPECT_EQ(in.c->streams[0]->time_unit.den, 15);
        const std::vector<ReadPacket> got = in.packets();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].payload, pattern(31, 1));
    }
    {
        SCOPED_TRACE("metadata and table sizes");
        // The table sizes are chosen for a product with four: 0x3FFFFFFE gives 0xFFFFFFF8, and
        // 0x40000000 wraps to 0 in 32 bits. A metadata size of 200 wraps nothing but is more than
        // the 60-byte header can hold.
        for (uint32_t metadata_size : {0xFFFFFFFFu, 0xFFFFFFF0u, 0x7FFFFFFFu, 200u}) {
            for (uint32_t table : {0u, 0x3FFFFFFEu, 0x40000000u}) {
                Le h;
                h.chars("NSVf").u32(60).u32(0).u32(1000).u32(metadata_size).u32(table).u32(table);
                h.chars("TITLE='x' ");
                while (h.b.size() < 60) h.u8(' ');
                MemoryInput in(cat({h.b, sync_header("VP62", "NONE", 25, 0), frame(pattern(9, 1), {})}), &nsv_demuxer);
                ASSERT_EQ(in.result, 0);
                // Metadata with an impossible size is passed over, so the title stays empty, but
                // the sync header behind it must still be found.
                EXPECT_STREQ(in.c->title, "");
                const std::vector<ReadPacket> got = in.packets();
                ASSERT_EQ(got.size(), 1u);
                EXPECT_EQ(got[0].payload, pattern(9, 1));
            }
        }
    }
    {
        SCOPED_TRACE("PCM");
        Le prefix;
        // Four bytes that stand before the samples in each PCM frame. They count in the frame's
        // audio length, 68 here, but must not appear in the packet.
        prefix.u8(16).u8(2).u16(44100);
        MemoryInput in(cat({sync_header("NONE", "PCM ", 25, 0), frame({}, cat({prefix.b, pattern(64, 1)})), SYNC_WORD,
                            frame({}, cat({prefix.b, pattern(64, 2)}))}), &nsv_demuxer);
        ASSERT_EQ(in.result, 0);
        const CodecSession *cs = in.c->streams[0]->codec_session;
        EXPECT_EQ(cs->codec_id, Id::Pcm8Unsigned);
        EXPECT_EQ(in.c->streams[0]->parse_mode, StreamParseMode::Off);
        const std::vector<ReadPacket> got = in.packets();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].payload, pattern(64, 1));
        // The frame behind a bare sync word has the prefix too, so it must be removed there as
        // well as after a sync header.
        EXPECT_EQ(got[1].payload, pattern(64, 2));
    }
}

TEST(NsvReadTest, DamagedFilesNeverCrashOrHang) {
    const Bytes file = cat({
        file_header("TITLE='A b' CREATOR=\"x\"", 4, 2000),
        sync_header("VP62", "MP3 ", 0x9F, 20), frame(pattern(900, 1), pattern(300, 2), {{"AUX1", pattern(7, 3)}}),
        SYNC_WORD, frame(pattern(2000, 4), pattern(301, 5)),
        sync_header("VP62", "MP3 ", 0x9F, 20), frame(pattern(10, 6), {}),
        sync_header("NONE", "PCM ", 25, 0), frame({}, pattern(40, 7)),
    });
    // A fixed seed gives the same damage on every run, so a failing round can be repeated.
    std::mt19937 random(3);
    auto run = [](Bytes bytes) {
        MemoryInput in(std::move(bytes), &nsv_demuxer);
        if (in.result == 0) in.packets();
    };
    // The step is at least 1 and grows with the file, which keeps the number of cuts to 151 or
    // fewer, beginning with an empty file.
    for (size_t cut = 0; cut < file.size(); cut += 1 + file.size() / 151) run(Bytes(file.begin(), file.begin() + long(cut)));
    for (int round = 0; round < 1000; round++) {
        Bytes damaged = file;
        for (int k = 0; k < 1 + round % 6; k++) {
            // Odd rounds damage any byte, even rounds only the first 160, where the file header
            // and the first sync header lie. The smaller of the two bounds keeps the index inside
            // the file.
            const size_t at = random() % std::min<size_t>(damaged.size(), round % 2 ? damaged.size() : 160);
            damaged[at] = static_cast<uint8_t>(random());
        }
        run(damaged);
    }
}

}  // namespace
