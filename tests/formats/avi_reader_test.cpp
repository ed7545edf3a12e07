// AVI reading: files made by GStreamer's avimux are read with the chunks an
// independent walk of the file finds (count, streams, bytes); hand-built
// files cover idx1 and OpenDML indexes, non-interleaved layouts, palettes and
// damaged headers; random truncation and byte flips never crash or hang.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "container/container.h"
#include "container/format_registry.h"
#include "container/input_open.h"
#include "container/read_frame.h"
#include "container/seek.h"
#include "formats/avi.h"
#include "formats/format_list.h"
#include "support/test_files.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The caller must make sure that four bytes exist from at. The casts keep the shifts unsigned,
// since a top byte of 0x80 or more shifted by 24 would not fit a signed int.
uint32_t le32(const Bytes &b, size_t at) {
    return b[at] | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
// Writes the low byte first. From the ninth byte on it writes zeros, because shifting a 64-bit
// value by 64 or more is undefined; the 12 reserved bytes in odml_file rely on this.
void put_le(Bytes &b, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; i++) b.push_back(i < 8 ? static_cast<uint8_t>(v >> (8 * i)) : 0);
}
// Copies exactly four bytes and does not stop at a zero byte, so tag must point at four readable
// characters and may hold NULs, as the audio handler does.
void put_tag(Bytes &b, const char *tag) { b.insert(b.end(), tag, tag + 4); }

using test_support::read_file;
using test_support::temp_path;
using test_support::write_file;

bool have_gstreamer() { return test_support::have_program("gst-launch-1.0"); }

bool gst(const std::string &pipeline) {
    const std::string command = "gst-launch-1.0 -q " + pipeline + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// Used both for what walk() finds and for what the reader returns, so the two lists can be
// compared entry by entry.
struct Chunk {
    int stream;
    Bytes data;
};

// Our own walk of the RIFF structure: every stream chunk of every movi list
// in file order (index and junk chunks left out).
void walk(const Bytes &f, size_t at, size_t end, bool in_movi, std::vector<Chunk> &out) {
    // A header takes 8 bytes, so a shorter tail ends the walk.
    while (at + 8 <= end) {
        const std::string tag(reinterpret_cast<const char *>(&f[at]), 4);
        const uint32_t size = le32(f, at + 4);
        if (tag == "RIFF" || tag == "LIST") {
            const std::string type(reinterpret_cast<const char *>(&f[at + 8]), 4);
            // Contents start 12 bytes in, after tag, size and list type, and end no later than the
            // enclosing list. Once inside movi the flag stays set, so chunks in nested lists are
            // found too.
            walk(f, at + 12, std::min(end, at + 8 + size), in_movi || type == "movi", out);
        } else if (in_movi && isdigit(tag[0]) && isdigit(tag[1]) && tag.substr(2) != "ix") {
            // The two digits give the stream number: "01wb" belongs to stream 1.
            out.push_back({(tag[0] - '0') * 10 + (tag[1] - '0'),
                           Bytes(f.begin() + long(at + 8), f.begin() + long(at + 8 + size))});
        }
        // Chunks are padded to an even length but the size field leaves the pad out: a size of 31
        // moves on by 8 + 31 + 1 = 40 bytes.
        at += 8 + size + (size & 1);
    }
}

// Starts at the top level, so when a file holds several RIFF forms one after another, their movi
// lists are walked in turn.
std::vector<Chunk> walk_file(const Bytes &f) {
    std::vector<Chunk> out;
    walk(f, 0, f.size(), false, out);
    return out;
}

// Opens a file with the AVI demuxer and closes it at the end of the scope. Check result before
// using c or read_all().
struct Opened {
    Container *c = nullptr;
    int result = 0;
    explicit Opened(const std::string &path, uint32_t input_flags = 0) {
        format_registry_register_all();
        // The container is allocated first so that input_flags are already set when the header and
        // the indexes are read; setting them after the open would be too late for IgnoreIndex.
        Container *pre = container_alloc();
        pre->input_flags = input_flags;
        ContainerParameters p{};
        p.flags = ContainerParameterFlag::ContainerSupplied;
        c = pre;
        result = container_open_input_file(&c, path.c_str(), &avi_demuxer, 0, &p);
    }
    ~Opened() { container_close_input(c); }
    // Every packet until the end (at most limit, so a loop shows as a failure).
    std::vector<Chunk> read_all(size_t limit = 100000) {
        std::vector<Chunk> out;
        Packet p{};
        // A small limit leaves the reader where it stopped, so a later call goes on with the next
        // packet.
        while (out.size() < limit) {
            if (container_read_raw_packet(c, &p) < 0) break;
            EXPECT_GE(p.payload_size, 0);
            EXPECT_TRUE(p.payload_size == 0 || p.payload);
            // An empty packet is kept as an empty chunk, which avoids building a range from a
            // payload pointer that may be null.
            if (p.payload_size > 0)
                out.push_back({p.stream_number, Bytes(p.payload, p.payload + p.payload_size)});
            else
                out.push_back({p.stream_number, Bytes()});
            // The bytes were copied above, so the packet can be released before the next read
            // reuses p.
            packet_release(&p);
        }
        return out;
    }
};

// --------------------------------------------------- files made by avimux

struct GstCase {
    // Names both the temporary file and the test case, so it must consist of letters, digits and
    // underscores, as GoogleTest requires of parameter names.
    const char *name;
    // Must end in filesink, because the test appends the location property to it.
    const char *pipeline;
    int streams;
    int32_t video_codec;
    int32_t audio_codec;
};

// Empty on purpose: it just gives TEST_P a suite that carries a GstCase.
class AviGstreamerFiles : public testing::TestWithParam<GstCase> {};

TEST_P(AviGstreamerFiles, PacketsAreTheFilesChunks) {
    if (!have_gstreamer()) GTEST_SKIP() << "gst-launch-1.0 is not installed";
    const GstCase &k = GetParam();
    const std::string path = temp_path(std::string(k.name) + ".avi");
    ASSERT_TRUE(gst(std::string(k.pipeline) + " location=" + path)) << k.pipeline;
    const Bytes file = read_file(path);
    const std::vector<Chunk> expected = walk_file(file);
    // Guards against a walk that finds next to nothing, which would make the comparison below pass
    // without proving much.
    ASSERT_GT(expected.size(), 5u);

    Opened in(path);
    ASSERT_EQ(in.result, 0);
    ASSERT_EQ(int(in.c->stream_count), k.streams);
    EXPECT_EQ(in.c->streams[0]->codec_session->media_type, MediaType::Video);
    EXPECT_EQ(in.c->streams[0]->codec_session->codec_id, k.video_codec);
    EXPECT_EQ(in.c->streams[0]->codec_session->width, 64);
    EXPECT_EQ(in.c->streams[0]->codec_session->height, 48);
    if (k.streams > 1) {
        EXPECT_EQ(in.c->streams[1]->codec_session->media_type, MediaType::Audio);
        EXPECT_EQ(in.c->streams[1]->codec_session->codec_id, k.audio_codec);
    }
    // idx1 rows: one per chunk of each stream.
    std::vector<int> per_stream(k.streams);
    // Relies on the stream digits in the file being below k.streams, because they index the vector
    // directly.
    for (const Chunk &ch : expected) per_stream[ch.stream]++;
    for (int i = 0; i < k.streams; i++) EXPECT_EQ(in.c->streams[i]->seek_index_count, per_stream[i]) << i;

    const std::vector<Chunk> got = in.read_all();
    // Equal counts are required before the loop, which uses one index for both lists. Order
    // matters as well as content: packet i must come from the same stream as chunk i.
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].stream, expected[i].stream) << i;
        EXPECT_TRUE(got[i].data == expected[i].data) << "packet " << i;
    }
    std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Avimux, AviGstreamerFiles,
    testing::Values(
        GstCase{"i420",
                "videotestsrc num-buffers=12 ! video/x-raw,format=I420,width=64,height=48,framerate=25/1 ! avimux "
                "! filesink",
                1, CodecIdentifier::RawVideo, 0},
        GstCase{"mjpeg",
                "videotestsrc num-buffers=12 pattern=ball ! video/x-raw,width=64,height=48,framerate=25/1 ! "
                "jpegenc ! avimux ! filesink",
                1, CodecIdentifier::Mjpeg, 0},
        GstCase{"h264_mp3",
                "videotestsrc num-buffers=30 ! video/x-raw,width=64,height=48,framerate=25/1 ! x264enc ! mux. "
                "audiotestsrc num-buffers=30 ! audio/x-raw,rate=44100,channels=2 ! lamemp3enc ! mux. "
                "avimux name=mux ! filesink",
                2, CodecIdentifier::H264, CodecIdentifier::Mp3}),
    [](const testing::TestParamInfo<GstCase> &info) { return std::string(info.param.name); });

// avimux declares VBR MP3 with a byte rate (scale 1, sample size 1), so the
// byte counts do not time its frames: the parser's frames do.
TEST(AviReader, ByteRatedVbrMp3IsTimedByItsFrames) {
    if (!have_gstreamer()) GTEST_SKIP() << "gst-launch-1.0 is not installed";
    const std::string path = temp_path("vbr.avi");
    // key-int-max=25 at 25 frames a second forces a key frame within the first second, which the
    // seek to frame 25 further down depends on.
    ASSERT_TRUE(
        gst("videotestsrc num-buffers=50 ! video/x-raw,width=64,height=48,framerate=25/1 ! "
            "x264enc key-int-max=25 ! "
            "mux. audiotestsrc num-buffers=80 wave=ticks ! audio/x-raw,rate=44100,channels=1 ! "
            "lamemp3enc target=quality quality=2 ! mux. avimux name=mux ! filesink location=" +
            path));
    const std::vector<Chunk> chunks = walk_file(read_file(path));
    Opened in(path);
    ASSERT_EQ(in.result, 0);
    ContainerStream *audio = in.c->streams[1];
    ASSERT_EQ(audio->codec_session->codec_id, CodecIdentifier::Mp3);
    // The time unit is one sample at 44100 Hz, not the byte-based unit that the stream header
    // declares.
    EXPECT_EQ(audio->time_unit.num, 1);
    EXPECT_EQ(audio->time_unit.den, 44100);

    // Reads through container_read_frame, so it sees parsed frames and not raw chunks. The limit
    // counts packets of both streams, so fewer audio stamps come back; reading goes on from
    // wherever the container stands, such as after a seek.
    auto audio_dts = [&](size_t limit) {
        std::vector<int64_t> out;
        Packet p{};
        for (size_t n = 0; n < limit && container_read_frame(in.c, &p) >= 0; n++) {
            if (p.stream_number == 1) out.push_back(p.dts);
            packet_release(&p);
        }
        return out;
    };
    const std::vector<int64_t> all = audio_dts(100000);
    size_t audio_chunks = 0;
    for (const Chunk &ch : chunks) audio_chunks += ch.stream == 1;
    // The parser may find more than one frame in a chunk, so there are at least as many stamps as
    // chunks.
    ASSERT_GE(all.size(), audio_chunks);
    // An MPEG-1 Layer III frame holds 1152 samples, so frame 3 must be stamped 3456.
    for (size_t i = 0; i < all.size(); i++) EXPECT_EQ(all[i], int64_t(i) * 1152) << i;

    // After a seek to the key frame at one second, the audio goes on from the
    // first chunk behind it in the file, stamped from the bytes before that
    // chunk, then counts whole frames again.
    int64_t bytes_before = 0;
    int video_seen = 0;
    bool behind_key = false;
    for (const Chunk &ch : chunks) {
        // The postfix increment compares the count before this chunk, so the flag goes up at video
        // chunk number 25 counted from zero. The stream test comes first and keeps audio chunks
        // out of the count.
        if (ch.stream == 0 && video_seen++ == 25) behind_key = true;
        if (ch.stream != 1) continue;
        if (behind_key) break;
        bytes_before += int64_t(ch.data.size());
    }
    const auto *ast = static_cast<AviDemuxStreamState *>(audio->format_state);
    ASSERT_EQ(container_seek(in.c, 0, 25, SeekFlag::Backward), 0);
    const std::vector<int64_t> after = audio_dts(200);
    ASSERT_GT(after.size(), 3u);
    // Bytes times scale over rate gives seconds, and times 44100 gives samples. With scale 1 and
    // rate 16000, 8000 bytes before the chunk would give 22050. The tolerance of one sample covers
    // rounding.
    EXPECT_NEAR(double(after[0]), double(bytes_before) * ast->scale * 44100 / ast->rate, 1.0);
    for (size_t i = 1; i < after.size(); i++) EXPECT_EQ(after[i] - after[i - 1], 1152) << i;
    std::remove(path.c_str());
}

// ------------------------------------------------------- hand-built files

// A small AVI writer for fixtures: streams of fixed kinds, chunks in the
// given order, optional idx1.
struct StreamSpec {
    // Type and handler must each point at four characters, since put_tag copies that many.
    const char *type = "vids";
    const char *handler = "DIB ";
    // Rate over scale is units per second, 25 frames by default. A sample_size of 0 means the
    // stream has no fixed sample size, as is usual for video.
    uint32_t scale = 1, rate = 25, sample_size = 0;
    Bytes format;  // strf body
};

// The tag is written both as the chunk's id and in its idx1 row. The flags go into the row alone,
// so they have no effect when make_avi is called with idx1 false.
struct ChunkSpec {
    std::string tag;
    Bytes data;
    uint32_t flags = AVI_INDEX_KEY_FRAME;
};

// Writes a 40-byte bitmap header for a 16 x 16 picture, followed by extra. The leading size field
// counts both, so a 1024-byte palette makes it 1064.
Bytes bitmap_format(uint32_t compression, int bits, const Bytes &extra = {}) {
    Bytes b;
    put_le(b, 40 + extra.size(), 4);
    put_le(b, 16, 4);
    put_le(b, 16, 4);
    put_le(b, 1, 2);
    put_le(b, bits, 2);
    put_le(b, compression, 4);
    for (int i = 0; i < 5; i++) put_le(b, 0, 4);
    b.insert(b.end(), extra.begin(), extra.end());
    return b;
}

// Byte rate and block size follow from the arguments: 2 channels at 8000 Hz with 16 bits give
// 32000 bytes a second and blocks of 4 bytes.
Bytes pcm_format(int channels, int rate, int bits) {
    Bytes b;
    put_le(b, 1, 2);
    put_le(b, channels, 2);
    put_le(b, rate, 4);
    put_le(b, rate * channels * bits / 8, 4);
    put_le(b, channels * bits / 8, 2);
    put_le(b, bits, 2);
    return b;
}

// The size field holds the length without the pad byte, so walk() and the reader both have to add
// it. Lists are written with this too, with the list type as the first four bytes of data.
void put_chunk(Bytes &b, const std::string &tag, const Bytes &data) {
    put_tag(b, tag.c_str());
    put_le(b, data.size(), 4);
    b.insert(b.end(), data.begin(), data.end());
    if (data.size() & 1) b.push_back(0);
}

// Builds from the inside out, since a chunk's size must be known before its header is written:
// stream lists go into hdrl, chunks into movi, and both into the RIFF body.
Bytes make_avi(const std::vector<StreamSpec> &streams, const std::vector<ChunkSpec> &chunks, bool idx1 = true,
               uint32_t avih_flags = 0, const Bytes &extra_header = {}) {
    Bytes hdrl;
    put_tag(hdrl, "hdrl");
    Bytes avih;
    // Frame period in microseconds: 40000 is 25 frames a second. The reader falls back on it when
    // a stream lacks scale or rate.
    put_le(avih, 40000, 4);
    put_le(avih, 0, 4);
    put_le(avih, 0, 4);
    put_le(avih, avih_flags, 4);
    put_le(avih, 0, 4);
    put_le(avih, 0, 4);
    put_le(avih, streams.size(), 4);
    for (int i = 0; i < 9; i++) put_le(avih, 0, 4);
    put_chunk(hdrl, "avih", avih);
    for (const StreamSpec &st : streams) {
        Bytes strl;
        put_tag(strl, "strl");
        Bytes strh;
        put_tag(strh, st.type);
        put_tag(strh, st.handler);
        put_le(strh, 0, 4);
        put_le(strh, 0, 4);
        put_le(strh, 0, 4);
        put_le(strh, st.scale, 4);
        put_le(strh, st.rate, 4);
        // Start, length, suggested buffer size and quality stay zero, so these fixtures never tell
        // the reader how long a stream is.
        put_le(strh, 0, 4);
        put_le(strh, 0, 4);
        put_le(strh, 0, 4);
        put_le(strh, 0, 4);
        put_le(strh, st.sample_size, 4);
        put_le(strh, 0, 8);
        put_chunk(strl, "strh", strh);
        put_chunk(strl, "strf", st.format);
        put_chunk(hdrl, "LIST", strl);
    }
    // Lands inside hdrl but after the last stream list; odml_file uses this place for its super
    // index.
    hdrl.insert(hdrl.end(), extra_header.begin(), extra_header.end());

    Bytes movi;
    put_tag(movi, "movi");
    Bytes index;
    for (const ChunkSpec &ch : chunks) {
        // The row must be written before its chunk is appended, while movi.size() is still the
        // offset of the chunk's header. The first row gets 4; after a 10-byte chunk the next gets
        // 4 + 8 + 10 = 22.
        put_tag(index, ch.tag.c_str());
        put_le(index, ch.flags, 4);
        put_le(index, movi.size(), 4);  // from the movi type field
        put_le(index, ch.data.size(), 4);
        put_chunk(movi, ch.tag, ch.data);
    }
    Bytes body;
    put_tag(body, "AVI ");
    put_chunk(body, "LIST", hdrl);
    put_chunk(body, "LIST", movi);
    // The index is a sibling of the movi list and not part of it, so its size does not count
    // towards movi.
    if (idx1) put_chunk(body, "idx1", index);
    Bytes file;
    put_chunk(file, "RIFF", body);
    return file;
}

// Repeatable bytes that start at a different value for nearby seeds: seed 1 gives 31, 38, 45 and
// seed 2 gives 62, 69, 76. A swapped or shifted chunk therefore shows in a comparison.
Bytes payload(size_t n, int seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(seed * 31 + i * 7);
    return b;
}

// Owns the file on disk. Declare it before the Opened that reads it, so that the container is
// closed before the file is removed.
struct TempFile {
    std::string path;
    TempFile(const std::string &name, const Bytes &bytes) : path(temp_path(name)) { write_file(path, bytes); }
    ~TempFile() { std::remove(path.c_str()); }
};

// The compression tag in the format, not the "DIB " handler, is what makes the reader report
// Mjpeg. At 24 bits there is no palette.
StreamSpec video_stream() {
    StreamSpec v;
    v.format = bitmap_format(codec_tag_make('M', 'J', 'P', 'G'), 24);
    return v;
}

// 8000 samples a second of 4 bytes each, so 1280 bytes last 40 ms, the same as one frame of
// video_stream().
StreamSpec audio_stream(uint32_t sample_size = 4) {
    StreamSpec a;
    a.type = "auds";
    a.handler = "\0\0\0\0";
    a.scale = 1;
    a.rate = 8000;
    a.sample_size = sample_size;
    a.format = pcm_format(2, 8000, 16);
    return a;
}

TEST(AviReader, ProbeNeedsRiffAndAviForm) {
    Bytes d = make_avi({video_stream()}, {});
    // A 64-byte prefix is enough for the probe, which is handed memory and not an open file.
    d.resize(64);
    ProbeBuffer p{"", d.data(), int(d.size())};
    EXPECT_EQ(avi_demuxer_probe(&p), 100);
    // Byte 11 is the last character of the form type, after "RIFF" and the 4-byte size. The value
    // 0x19 is accepted there in place of the space in "AVI ", while an X is not.
    d[11] = 0x19;
    EXPECT_EQ(avi_demuxer_probe(&p), 100);
    d[11] = 'X';
    EXPECT_EQ(avi_demuxer_probe(&p), 0);
}

TEST(AviReader, ScanWithoutIndexAndResyncOverDamage) {
    std::vector<ChunkSpec> chunks = {{"00dc", payload(30, 1)},
                                     {"01wb", payload(64, 2)},
                                     {"00dc", payload(31, 3)},
                                     {"01wb", payload(64, 4)},
                                     {"00dc", payload(20, 5)}};
    Bytes f = make_avi({video_stream(), audio_stream()}, chunks, false);
    // Garbage between the third and fourth chunk: resynchronised byte by byte.
    const std::string marker(reinterpret_cast<const char *>(chunks[3].data.data()), 8);
    // The marker is the start of the fourth payload; stepping back 8 bytes gives the position of
    // its chunk header.
    size_t at = std::string(f.begin(), f.end()).find(marker) - 8;
    // Five bytes, an odd number, put the next header at an odd offset, so a search that tried just
    // even positions would miss it.
    const Bytes junk = {0xde, 0xad, 0xbe, 0xef, 0x01};
    f.insert(f.begin() + long(at), junk.begin(), junk.end());
    const size_t movi_size = std::string(f.begin(), f.end()).find("movi") - 4;
    // The junk lies inside both the RIFF form and the movi list, so both size fields must grow by
    // 5. Otherwise the last chunk would stick out past the declared end.
    for (size_t field : {size_t{4}, movi_size}) {
        const uint32_t v = le32(f, field) + uint32_t(junk.size());
        for (int i = 0; i < 4; i++) f[field + i] = uint8_t(v >> (8 * i));
    }
    TempFile t("scan.avi", f);
    Opened in(t.path);
    ASSERT_EQ(in.result, 0);
    const std::vector<Chunk> got = in.read_all();
    ASSERT_EQ(got.size(), 5u);
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].stream, chunks[i].tag[1] - '0');
        EXPECT_TRUE(got[i].data == chunks[i].data) << i;
    }
    // Rows were added as the chunks were met.
    EXPECT_EQ(in.c->streams[0]->seek_index_count, 3);
}

TEST(AviReader, SmallPcmSamplesComeInPacketsOf256Bytes) {
    Bytes f = make_avi({audio_stream(4)}, {{"00wb", payload(1000, 9)}});
    TempFile t("pcm.avi", f);
    Opened in(t.path);
    ASSERT_EQ(in.result, 0);
    std::vector<Chunk> got = in.read_all();
    // 1000 bytes give three packets of 256 and a last one of 232.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].data.size(), 256u);
    EXPECT_EQ(got[3].data.size(), 1000u - 768u);
}

TEST(AviReader, NonInterleavedFileIsReadByTimeThroughTheIndex) {
    // All video first, then all audio: the index serves them by time.
    std::vector<ChunkSpec> chunks;
    for (int i = 0; i < 4; i++) chunks.push_back({"00dc", payload(10, i)});
    for (int i = 0; i < 4; i++) chunks.push_back({"01wb", payload(1280, 10 + i)});  // 40 ms at 8000 Hz x 4 bytes
    Bytes f = make_avi({video_stream(), audio_stream()}, chunks);
    TempFile t("nonint.avi", f);
    Opened in(t.path);
    ASSERT_EQ(in.result, 0);
    const auto *avi = static_cast<AviDemuxState *>(in.c->format_state);
    // Already set when the open returns, so the reader found the layout from the index and not
    // while reading packets.
    EXPECT_NE(avi->non_interleaved, 0);
    const std::vector<Chunk> got = in.read_all();
    size_t video = 0, audio_bytes = 0;
    int switches = 0;
    for (size_t i = 0; i < got.size(); i++) {
        if (i && got[i].stream != got[i - 1].stream) switches++;
        if (got[i].stream == 0) {
            // The four video chunks come first in the list, so the running count of pictures is
            // also their index in chunks.
            EXPECT_TRUE(got[i].data == chunks[video].data);
            video++;
        } else {
            audio_bytes += got[i].data.size();
        }
    }
    EXPECT_EQ(video, 4u);
    EXPECT_EQ(audio_bytes, 4u * 1280);
    // In file order the stream would change just once, from the last picture to the first sound.
    // More than four changes show that the two were merged by time.
    EXPECT_GT(switches, 4);  // interleaved by time, not in file order
}

TEST(AviReader, SingleAudioRowOfNonInterleavedFileIsSplit) {
    std::vector<ChunkSpec> chunks = {{"00dc", payload(10, 1)}, {"00dc", payload(10, 2)}, {"01wb", payload(5000, 3)}};
    // The header flag tells the reader to go by the index although the file is so small.
    Bytes f = make_avi({video_stream(), audio_stream(4)}, chunks, true, AviHeaderFlag::MustUseIndex);
    TempFile t("split.avi", f);
    Opened in(t.path);
    ASSERT_EQ(in.result, 0);
    // 5000 bytes in rows of 1024 bytes.
    EXPECT_EQ(in.c->streams[1]->seek_index_count, 5);
    size_t audio = 0;
    for (const Chunk &ch : in.read_all())
        if (ch.stream == 1) audio += ch.data.size();
    EXPECT_EQ(audio, 5000u);
}

TEST(AviReader, AbsoluteIdx1OffsetsAreRecognised) {
    std::vector<ChunkSpec> chunks = {{"00dc", payload(10, 1)}, {"00dc", payload(12, 2)}};
    Bytes f = make_avi({video_stream()}, chunks);
    // Rewrite the idx1 offsets as absolute file positions.
    std::string s(f.begin(), f.end());
    const size_t idx = s.find("idx1");
    const size_t movi = s.find("movi");
    for (int e = 0; e < 2; e++) {
        // Skips the 8-byte chunk header, then e rows of 16 bytes, then the tag and flags of the
        // row. The offset of row 1 is thus at idx + 32.
        const size_t at = idx + 8 + e * 16 + 8;
        // The stored offsets count from the movi type field, so adding its position makes them
        // absolute: the first goes from 4 to movi + 4.
        const uint32_t absolute = le32(f, at) + uint32_t(movi);
        for (int i = 0; i < 4; i++) f[at + i] = uint8_t(absolute >> (8 * i));
    }
    TempFile t("absolute.avi", f);
    Opened in(t.path);
    ASSERT_EQ(in.result, 0);
    ASSERT_EQ(in.c->streams[0]->seek_index_count, 2);
    // A row's position must lead to the chunk's header, where its tag stands, and not to the data
    // behind it.
    EXPECT_EQ(std::string(f.begin() + in.c->streams[0]->seek_index[1].position,
                          f.begin() + in.c->streams[0]->seek_index[1].position + 4),
              "00dc");
}

TEST(AviReader, Idx1EntriesWithoutStreamDigitsAreSkipped) {
    std::vector<ChunkSpec> chunks = {{"00dc", payload(10, 1)},
                                     {"rec ", payload(4, 0)},
                                     {"x9dc", payload(4, 0)},
                                     {"00dc", payload(12, 2)}};
    TempFile t("ids.avi", make_avi({video_stream()}, chunks));
    Opened in(t.path);
    ASSERT_EQ(in.result, 0);
    // "rec " has no digits and "x9dc" has one where two are needed, so of four rows just the two
    // tagged "00dc" remain.
    EXPECT_EQ(in.c->streams[0]->seek_index_count, 2);
}

TEST(AviReader, FormatBeforeAnyStreamHeaderIsIgnored) {
    Bytes early;
    // Describes uncompressed 24-bit video, so if it were wrongly applied to the stream, the codec
    // check at the end would not find Mjpeg.
    put_chunk(early, "strf", bitmap_format(0, 24));
    Bytes f = make_avi({video_stream()}, {{"00dc", payload(8, 1)}});
    // Put a stray strf right after avih, before the first strl.
    std::string s(f.begin(), f.end());
    const size_t strl = s.find("LIST", s.find("avih"));
    f.insert(f.begin() + long(strl), early.begin(), early.end());
    // Keep the outer sizes right.
    auto grow = [&](size_t at) {
        const uint32_t v = le32(f, at) + uint32_t(early.size());
        for (int i = 0; i < 4; i++) f[at + i] = uint8_t(v >> (8 * i));
    };
    // Offset 4 is the size of the RIFF form and offset 16 that of the hdrl list, which starts at
    // 12. The inserted 48 bytes lie inside both, so both must grow.
    grow(4);
    grow(16);
    TempFile t("strf.avi", f);
    Opened in(t.path);
    ASSERT_EQ(in.result, 0);
    ASSERT_EQ(in.c->stream_count, 1u);
    EXPECT_EQ(in.c->streams[0]->codec_session->codec_id, CodecIdentifier::Mjpeg);
}

TEST(AviReader, PaletteFromFormatAndPaletteChanges) {
    Bytes palette(1024);
    for (int i = 0; i < 256; i++) {
        palette[i * 4] = uint8_t(i);            // blue
        palette[i * 4 + 1] = uint8_t(255 - i);  // green
        palette[i * 4 + 2] = 7;                 // red
    }
    StreamSpec v;
    v.format = bitmap_format(0, 8, palette);
    // A change of entries 254..257: the ones past 255 are dropped.
    Bytes change = {254, 4, 0, 0};
    // Entries of a palette change run red, green, blue and a spare byte, whereas the format's
    // palette above starts with blue. Entry 254 is written as 10 20 30 in hex and must come out as
    // 0x102030.
    for (int i = 0; i < 4; i++) {
        change.push_back(uint8_t(0x10 + i));
        change.push_back(uint8_t(0x20 + i));
        change.push_back(uint8_t(0x30 + i));
        change.push_back(0);
    }
    std::vector<ChunkSpec> chunks = {{"00dc", payload(16, 1)}, {"00pc", change}, {"00dc", payload(16, 2)}};
    TempFile t("palette.avi", make_avi({v}, chunks, false));
    Opened in(t.path);
    ASSERT_EQ(in.result, 0);
    PaletteUpdate *p = in.c->streams[0]->codec_session->palette_control;
    ASSERT_NE(p, nullptr);
    // Entry 10 has blue 10, green 245 and red 7, which packs with red on top to 0x07F50A.
    EXPECT_EQ(p->palette[10], 0x07u << 16 | uint32_t(245) << 8 | 10u);
    const std::vector<Chunk> got = in.read_all();
    ASSERT_EQ(got.size(), 2u);  // the palette chunk is no packet
    // The change is applied while packets are being read, so these checks must come after
    // read_all().
    EXPECT_EQ(p->palette[254], 0x102030u);
    EXPECT_EQ(p->palette[255], 0x112131u);
    EXPECT_NE(p->palette_changed, 0);
}

TEST(AviReader, PaletteChangeWithoutPaletteIsPassedOver) {
    Bytes change = {0, 0, 0, 0};
    // An entry count of 0 stands for 256 in a palette change, so the chunk carries 256 entries of
    // 4 bytes.
    for (int i = 0; i < 256 * 4; i++) change.push_back(uint8_t(i));
    std::vector<ChunkSpec> chunks = {{"00dc", payload(16, 1)}, {"00pc", change}, {"00dc", payload(16, 2)}};
    TempFile t("nopalette.avi", make_avi({video_stream()}, chunks, false));
    Opened in(t.path);
    ASSERT_EQ(in.result, 0);
    // A 24-bit format sets up no palette, so the reader has nothing to write the change into. It
    // must still step over the chunk and deliver both pictures.
    EXPECT_EQ(in.c->streams[0]->codec_session->palette_control, nullptr);
    EXPECT_EQ(in.read_all().size(), 2u);
}

TEST(AviReader, UnknownStreamTypeAndMissingMoviFail) {
    StreamSpec bad = video_stream();
    bad.type = "abcd";
    TempFile t1("badtype.avi", make_avi({bad}, {{"00dc", payload(4, 1)}}));
    Opened a(t1.path);
    EXPECT_LT(a.result, 0);
    Bytes f = make_avi({video_stream()}, {});
    std::string s(f.begin(), f.end());
    // Cuts 8 bytes before the movi type, which removes the list's tag and size as well. The file
    // then ends right after its header list.
    f.resize(s.find("movi") - 8);
    TempFile t2("nomovi.avi", f);
    Opened b(t2.path);
    EXPECT_LT(b.result, 0);
}

TEST(AviReader, FormTypeWithByte0x19Opens) {
    Bytes f = make_avi({video_stream()}, {{"00dc", payload(8, 1)}});
    // The demuxer is handed to the open call, so this checks header reading with the odd byte,
    // apart from the probe's own check.
    f[11] = 0x19;
    TempFile t("avi19.avi", f);
    Opened in(t.path);
    ASSERT_EQ(in.result, 0);
    EXPECT_EQ(in.read_all().size(), 1u);
}

TEST(AviReader, MissingScaleOrRateFallsBack) {
    struct Case {
        uint32_t scale, rate;
        bool frame_period;
        Ratio expected;
    };
    // A zero scale or rate falls back on the header's frame period, kept unreduced as
    // 40000/1000000. With that zero as well, 1/25 is used. A complete pair such as 1001/30000 is
    // taken as it is.
    for (const Case &k : {Case{0, 25, true, {40000, 1000000}}, Case{1, 0, true, {40000, 1000000}},
                          Case{0, 0, false, {1, 25}}, Case{1001, 30000, true, {1001, 30000}}}) {
        StreamSpec v = video_stream();
        v.scale = k.scale;
        v.rate = k.rate;
        Bytes f = make_avi({v}, {{"00dc", payload(8, 1)}});
        if (!k.frame_period) {
            // The frame period is the first field of avih, right behind the 8-byte chunk header.
            const size_t avih = std::string(f.begin(), f.end()).find("avih") + 8;
            for (int i = 0; i < 4; i++) f[avih + i] = 0;
        }
        TempFile t("rate.avi", f);
        Opened in(t.path);
        ASSERT_EQ(in.result, 0);
        EXPECT_EQ(in.c->streams[0]->time_unit.num, k.expected.num) << k.scale << "/" << k.rate;
        EXPECT_EQ(in.c->streams[0]->time_unit.den, k.expected.den) << k.scale << "/" << k.rate;
    }
}

TEST(AviReader, EmptyChunksAreSkippedAndDroppedStreamsYieldNothing) {
    std::vector<ChunkSpec> chunks = {{"00dc", payload(8, 1)},
                                     {"00dc", {}},
                                     {"01wb", payload(64, 2)},
                                     {"00dc", payload(8, 3)}};
    TempFile t("empty.avi", make_avi({video_stream(), audio_stream()}, chunks, false));
    {
        // The inner scope closes this container before the same file is opened again, so the
        // second part starts with fresh stream state.
        Opened in(t.path);
        ASSERT_EQ(in.result, 0);
        const std::vector<Chunk> got = in.read_all();
        ASSERT_EQ(got.size(), 3u);
        // The empty chunk still counted as a frame.
        const auto *video = static_cast<AviDemuxStreamState *>(in.c->streams[0]->format_state);
        EXPECT_EQ(video->frame_offset, 3);
    }
    Opened in(t.path);
    ASSERT_EQ(in.result, 0);
    // Must be set between the open and the first read, so that no video packet has been delivered
    // yet.
    in.c->streams[0]->discard_level = DiscardLevel::DropAll;
    const std::vector<Chunk> got = in.read_all();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].stream, 1);
}

// An OpenDML file: the header's indx is a super index pointing at an ix00
// standard index behind the data.
Bytes odml_file(int frames, bool self_reference = false, uint32_t longs_per_entry = 4) {
    std::vector<ChunkSpec> chunks;
    // Sizes grow by one per frame, so every other chunk needs a pad byte, and even frames are key
    // frames. Both patterns are checked again in the index test.
    for (int i = 0; i < frames; i++) chunks.push_back({"00dc", payload(10 + i, i), i % 2 ? 0u : AVI_INDEX_KEY_FRAME});
    // Placeholder super index of one entry; patched once the positions are known.
    Bytes super;
    // The super index header is 24 bytes: 2 + 1 + 1 + 4 + 4 + 12. One entry of 16 bytes follows,
    // with an 8-byte offset, a size and a duration.
    put_le(super, longs_per_entry, 2);
    super.push_back(0);
    super.push_back(AVI_INDEX_OF_INDEXES);
    put_le(super, 1, 4);
    put_tag(super, "00dc");
    put_le(super, 0, 12);
    put_le(super, 0, 8);  // offset of the standard index
    put_le(super, 0, 4);
    put_le(super, frames, 4);
    Bytes indx;
    put_chunk(indx, "indx", super);
    // Built without idx1, so the OpenDML index is the sole source of rows at open.
    Bytes f = make_avi({video_stream()}, chunks, false, 0, indx);
    // Standard index at the end of the file.
    std::string s(f.begin(), f.end());
    const size_t movi = s.find("movi");
    Bytes ix;
    // A standard index entry is two 32-bit words, one for the offset and one for the size with the
    // delta-frame bit.
    put_le(ix, 2, 2);
    ix.push_back(0);
    ix.push_back(AVI_INDEX_OF_CHUNKS);
    put_le(ix, frames, 4);
    put_tag(ix, "00dc");
    put_le(ix, 0, 8);  // base 0: offsets are absolute
    put_le(ix, 0, 4);
    // The first chunk header stands right behind the 4-byte movi type.
    size_t at = movi + 4;
    for (int i = 0; i < frames; i++) {
        // Standard index offsets lead to the data, 8 bytes past the chunk header, unlike those in
        // idx1, which lead to the header.
        put_le(ix, at + 8, 4);  // the data
        put_le(ix, (10 + i) | (i % 2 ? AVI_INDEX_DELTA_FRAME : 0), 4);
        // Header, data and pad: frame 0 takes 8 + 10 = 18 bytes, frame 1 takes 8 + 11 + 1 = 20.
        at += 8 + 10 + i + ((10 + i) & 1);
    }
    const size_t ix_position = f.size();
    put_chunk(f, "ix00", ix);
    // Appending ix00 made the form longer, so its size must be written again: the whole file less
    // the 8-byte RIFF header.
    const uint32_t riff = uint32_t(f.size() - 8);
    for (int i = 0; i < 4; i++) f[4 + i] = uint8_t(riff >> (8 * i));
    const size_t entry = s.find("indx") + 8 + 24;
    // Positions found in s stay valid, because the standard index was added at the end. A self
    // reference leads the reader from the super index back to the same chunk.
    const uint64_t target = self_reference ? s.find("indx") : ix_position;
    for (int i = 0; i < 8; i++) f[entry + i] = uint8_t(target >> (8 * i));
    return f;
}

TEST(AviReader, OpenDmlSuperAndStandardIndex) {
    TempFile t("odml.avi", odml_file(6));
    Opened in(t.path);
    ASSERT_EQ(in.result, 0);
    const ContainerStream *st = in.c->streams[0];
    ASSERT_EQ(st->seek_index_count, 6);
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(st->seek_index[i].timestamp, i);
        // The size must come out without the delta-frame bit that was stored in the same word for
        // odd frames.
        EXPECT_EQ(st->seek_index[i].size, uint32_t(10 + i));
        EXPECT_EQ(bool(st->seek_index[i].flags & PacketFlag::Key), i % 2 == 0) << i;
    }
    EXPECT_EQ(in.read_all().size(), 6u);
}

TEST(AviReader, IgnoreIndexFlagSkipsOpenDmlIndex) {
    TempFile t("odml_ignore.avi", odml_file(4));
    Opened in(t.path, ContainerInputFlag::IgnoreIndex);
    ASSERT_EQ(in.result, 0);
    // With no rows after the open, the four packets that follow can come just from scanning the
    // movi list.
    EXPECT_EQ(in.c->streams[0]->seek_index_count, 0);
    EXPECT_EQ(in.read_all().size(), 4u);
}

TEST(AviReader, SuperIndexPointingAtItselfIsRefused) {
    TempFile t("odml_loop.avi", odml_file(4, true));
    Opened in(t.path);
    ASSERT_EQ(in.result, 0);  // the index is unusable, the file still reads
    EXPECT_EQ(in.read_all().size(), 4u);
}

TEST(AviReader, SeekConvertsIntoEachStreamsTimeUnit) {
    // Video at 25 frames/s, audio at 8000 Hz with 4-byte samples, interleaved.
    std::vector<ChunkSpec> chunks;
    for (int i = 0; i < 10; i++) {
        chunks.push_back({"00dc", payload(10, i)});
        chunks.push_back({"01wb", payload(1280, 100 + i)});
    }
    TempFile t("seek.avi", make_avi({video_stream(), audio_stream()}, chunks));
    Opened in(t.path);
    ASSERT_EQ(in.result, 0);
    // Seek the audio stream to sample 2000: audio row 6 (sample 1920),
    // which is 6 video frames; the video goes on from the first frame after
    // that audio chunk's position.
    ASSERT_EQ(avi_demuxer_seek(in.c, 1, 2000, SeekFlag::Backward), 0);
    const auto *video = static_cast<AviDemuxStreamState *>(in.c->streams[0]->format_state);
    const auto *audio = static_cast<AviDemuxStreamState *>(in.c->streams[1]->format_state);
    // Audio frame_offset counts bytes here: six chunks of 1280, or 1920 samples, which is 0.24 s
    // at 8000 Hz.
    EXPECT_EQ(audio->frame_offset, 6 * 1280);
    // Sound and pictures alternate, so audio chunk 6 is entry 13 of the list and the picture
    // behind it is entry 14, frame 7. Frame 6 lies before the audio chunk and is not read again.
    EXPECT_EQ(video->frame_offset, 7);
    const std::vector<Chunk> next = in.read_all(2);
    ASSERT_EQ(next.size(), 2u);
    EXPECT_EQ(next[0].stream, 1);
    // Entry 13 is audio chunk 6. Small PCM samples come in 256-byte packets, so the first packet
    // holds just the start of the chunk.
    EXPECT_TRUE(next[0].data == Bytes(chunks[13].data.begin(), chunks[13].data.begin() + 256));
}

// A frame the DV splitter takes as 525/60 without audio: header blocks zero,
// the rest a pattern.
Bytes dv_frame(int seed) {
    // 120000 bytes is the length of one 525/60 DV frame: 10 sequences of 150 blocks of 80 bytes.
    Bytes f(120000);
    // Starts behind the first six 80-byte blocks. The i * 7 part alone repeats every 256 bytes, so
    // the shifted term makes data that is misplaced by such a step show up.
    for (size_t i = 480; i < f.size(); i++) f[i] = static_cast<uint8_t>(seed * 13 + i * 7 + (i >> 9));
    f[4323] = 0;  // no audio pack
    return f;
}

// An "iavs" stream carries interleaved DV sound and pictures in one chunk per frame. 1001/30000 is
// the frame duration of the 525/60 system.
StreamSpec dv_stream(const char *handler = "dvsd") {
    StreamSpec d;
    d.type = "iavs";
    d.handler = handler;
    d.scale = 1001;
    d.rate = 30000;
    d.format = Bytes(32);  // DVINFO
    return d;
}

TEST(AviReader, TypeOneDvFramesGoThroughTheSplitterUnchanged) {
    std::vector<ChunkSpec> chunks = {{"00__", dv_frame(1)}, {"00__", dv_frame(2)}, {"00__", dv_frame(3)}};
    TempFile t("dv.avi", make_avi({dv_stream()}, chunks));
    Opened in(t.path);
    ASSERT_EQ(in.result, 0);
    // At least one and not exactly one, since the splitter may add streams for the sound.
    ASSERT_GE(in.c->stream_count, 1u);
    EXPECT_EQ(in.c->streams[0]->codec_session->codec_id, CodecIdentifier::DvVideo);
    EXPECT_EQ(in.c->streams[0]->seek_index_count, 3);
    const std::vector<Chunk> got = in.read_all();
    ASSERT_EQ(got.size(), 3u);
    for (size_t i = 0; i < 3; i++) EXPECT_TRUE(got[i].data == chunks[i].data) << i;
    // Seeking to frame 2 reads it next.
    ASSERT_EQ(avi_demuxer_seek(in.c, 0, 2, SeekFlag::Backward), 0);
    const std::vector<Chunk> again = in.read_all();
    // Frame 2 is the last of three, so a single packet remains after the seek.
    ASSERT_EQ(again.size(), 1u);
    EXPECT_TRUE(again[0].data == chunks[2].data);
}

TEST(AviReader, TypeOneDvWithAnotherHandlerOrStreamFails) {
    TempFile t1("dv_handler.avi", make_avi({dv_stream("abcd")}, {{"00__", dv_frame(1)}}));
    Opened a(t1.path);
    EXPECT_LT(a.result, 0);
    // DV must be the file's sole stream: it is refused here behind another stream, and below in
    // front of one.
    TempFile t2("dv_second.avi", make_avi({video_stream(), dv_stream()}, {{"00dc", payload(4, 1)}}));
    Opened b(t2.path);
    EXPECT_LT(b.result, 0);
    TempFile t3("dv_first.avi", make_avi({dv_stream(), video_stream()}, {{"00__", dv_frame(1)}}));
    Opened d(t3.path);
    EXPECT_LT(d.result, 0);
}

TEST(AviReader, CutDvFrameIsPassedOver) {
    Bytes cut = dv_frame(5);
    // The chunk header gives the true 50000 bytes, so the chunk structure is intact and just the
    // frame is too short. The next frame must still be found and delivered as the second packet.
    cut.resize(50000);
    std::vector<ChunkSpec> chunks = {{"00__", dv_frame(4)}, {"00__", cut}, {"00__", dv_frame(6)}};
    TempFile t("dv_cut.avi", make_avi({dv_stream()}, chunks, false));
    Opened in(t.path);
    ASSERT_EQ(in.result, 0);
    const std::vector<Chunk> got = in.read_all();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[1].data == chunks[2].data);
}

// An OpenDML file of more than 1 GiB from avimux: the frames of its AVIX
// continuation are read too. Label "long": runs only with MEDIACONV_LONG_TESTS=1.
TEST(AviReadLongTest, AvimuxOpenDmlFileReadsToItsLastFrame) {
    const char *on = std::getenv("MEDIACONV_LONG_TESTS");
    if (!on || std::strcmp(on, "1") != 0) GTEST_SKIP() << "set MEDIACONV_LONG_TESTS=1";
    if (!have_gstreamer()) GTEST_SKIP() << "gst-launch-1.0 is not installed";
    const std::string path = temp_path("big.avi");
    // 2500 frames of 460800 bytes come to 1152000000 bytes, which is above the 1073741824 of 1
    // GiB.
    constexpr int frames = 2500;
    constexpr size_t frame_size = 640 * 480 * 3 / 2;
    ASSERT_TRUE(gst("videotestsrc num-buffers=" + std::to_string(frames) +
                    " pattern=ball ! video/x-raw,format=I420,width=640,height=480,framerate=25/1 ! avimux ! "
                    "filesink location=" +
                    path));
    // Through the OpenDML index, then by scanning on into the AVIX form.
    for (uint32_t flags : {0u, uint32_t{ContainerInputFlag::IgnoreIndex}}) {
        SCOPED_TRACE(flags);
        Opened in(path, flags);
        ASSERT_EQ(in.result, 0);
        FILE *raw = std::fopen(path.c_str(), "rb");
        ASSERT_NE(raw, nullptr);
        Packet p{};
        int count = 0;
        int64_t last_position = 0;
        Bytes expected(frame_size);
        while (container_read_raw_packet(in.c, &p) >= 0) {
            EXPECT_EQ(size_t(p.payload_size), frame_size) << count;
            // Every 97th frame and the last few are compared with the file's bytes.
            if (count % 97 == 0 || count >= frames - 3) {
                // byte_position leads straight to the frame's data and not to its chunk header, so
                // the file can be compared from there without skipping anything.
                ASSERT_EQ(fseeko(raw, p.byte_position, SEEK_SET), 0);
                ASSERT_EQ(std::fread(expected.data(), 1, frame_size, raw), frame_size);
                EXPECT_EQ(std::memcmp(expected.data(), p.payload, frame_size), 0) << count;
            }
            // Positions must rise strictly, so a frame delivered twice or a jump back in the file
            // shows here.
            EXPECT_GT(p.byte_position, last_position);
            last_position = p.byte_position;
            packet_release(&p);
            count++;
        }
        std::fclose(raw);
        EXPECT_EQ(count, frames);
        // Shows that the last frame really lies beyond 1 GiB, so the file was large enough to test
        // the continuation.
        EXPECT_GT(last_position, int64_t{1} << 30);
    }
    std::remove(path.c_str());
}

// ---------------------------------------------------------- damaged files

TEST(AviReader, TruncatedAndFlippedFilesNeverCrashOrHang) {
    std::vector<ChunkSpec> chunks;
    for (int i = 0; i < 20; i++) {
        chunks.push_back({"00dc", payload(50 + i, i), i % 3 ? 0u : AVI_INDEX_KEY_FRAME});
        chunks.push_back({"01wb", payload(400, 50 + i)});
    }
    std::vector<Bytes> originals = {make_avi({video_stream(), audio_stream()}, chunks), odml_file(12),
                                    make_avi({dv_stream()}, {{"00__", dv_frame(1)}, {"00__", dv_frame(2)}})};
    // All pictures first and then all sound, so damage also reaches the code that reads by time
    // through the index.
    std::vector<ChunkSpec> apart;
    for (int i = 0; i < 6; i++) apart.push_back({"00dc", payload(20 + i, i)});
    for (int i = 0; i < 3; i++) apart.push_back({"01wb", payload(2000, 20 + i)});
    originals.push_back(make_avi({video_stream(), audio_stream()}, apart));
    // One long audio chunk with the must-use-index flag brings in the splitting of large rows.
    originals.push_back(make_avi({audio_stream(4)}, {{"00wb", payload(3000, 7)}}, true, AviHeaderFlag::MustUseIndex));
    if (have_gstreamer()) {
        const std::string made = temp_path("damaged_source.avi");
        if (gst("videotestsrc num-buffers=20 ! video/x-raw,width=64,height=48,framerate=25/1 ! x264enc ! mux. "
                "audiotestsrc num-buffers=20 ! lamemp3enc ! mux. avimux name=mux ! filesink location=" +
                made))
            originals.push_back(read_file(made));
        std::remove(made.c_str());
    }
    // The fixed seed gives the same sequence of random numbers on each run, so a failing round can
    // be repeated with the same source files.
    std::mt19937 random(1234);
    const std::string path = temp_path("damaged.avi");
    int rounds = 800;
    if (const char *more = std::getenv("MEDIACONV_AVI_DAMAGE_ROUNDS")) rounds = std::atoi(more);
    for (int round = 0; round < rounds; round++) {
        // A fresh copy each round, so damage does not build up from one round to the next.
        Bytes f = originals[round % originals.size()];
        if (round % 2) {
            // The remainder is always below the size, so the file gets shorter and may even become
            // empty.
            f.resize(random() % f.size());
        } else {
            const int flips = 1 + int(random() % 8);
            // The mask is 1 to 255 and never 0, so a flip always changes the byte it hits.
            for (int k = 0; k < flips; k++) f[random() % f.size()] ^= uint8_t(1 + random() % 255);
        }
        write_file(path, f);
        // Made anew in each round, so the container is closed before the next round writes over
        // the file.
        Opened in(path);
        // Refusing a damaged file is a valid outcome; just the files that still open are read on.
        if (in.result < 0) continue;
        // The limit keeps a reader that returns packets without end from stalling the test.
        in.read_all(20000);
        // A damaged header may leave no stream, so the count is checked before stream 0 is used.
        // The seek result is ignored, and the read after it shows that the reader still comes to
        // an end from its new state.
        if (in.c->stream_count > 0) avi_demuxer_seek(in.c, 0, int64_t(random() % 30), SeekFlag::Backward);
        in.read_all(20000);
    }
    std::remove(path.c_str());
}

}  // namespace
