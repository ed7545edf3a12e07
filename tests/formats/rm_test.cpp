// RealMedia: files built here from the published RMF layout (chunks, stream
// descriptions, packets, interleaved audio, video frames in pieces) read with
// the right packets; our files are read by GStreamer's rmdemux with every
// packet and by our reader; damaged files never crash or hang.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "container/bytestream.h"
#include "container/container.h"
#include "container/format_registry.h"
#include "container/input_open.h"
#include "container/output.h"
#include "container/seek.h"
#include "formats/format_list.h"
#include "formats/memory_input.h"
#include "formats/rm.h"
#include "support/test_files.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Id = CodecIdentifier;

// Builds big-endian byte strings. The append calls return *this, so a chunk reads as one chain in
// field order. u8 keeps the low 8 bits of its argument, which lets u16 pass v unmasked:
// u16(0x1234) appends 0x12, then 0x34.
struct Be {
    Bytes b;
    Be &u8(unsigned v) {
        b.push_back(static_cast<uint8_t>(v));
        return *this;
    }
    Be &u16(unsigned v) { return u8(v >> 8).u8(v); }
    Be &u32(uint32_t v) { return u16(v >> 16).u16(v & 0xFFFF); }
    // The count is explicit, so text holding zero bytes can be appended whole; a strlen-based
    // append would stop at the first zero.
    Be &chars(const char *t, size_t n) {
        b.insert(b.end(), t, t + n);
        return *this;
    }
    // Copies exactly four characters, so the string passed must have at least four; a terminating
    // zero is not written when it has four.
    Be &tag(const char *t) { return chars(t, 4); }
    // The length goes in one byte here and in two in text16, so a text over 255 bytes would wrap
    // its length while its characters were still appended in full.
    Be &text8(const std::string &t) { return u8(static_cast<unsigned>(t.size())).chars(t.data(), t.size()); }
    Be &text16(const std::string &t) { return u16(static_cast<unsigned>(t.size())).chars(t.data(), t.size()); }
    Be &bytes(const Bytes &d) {
        b.insert(b.end(), d.begin(), d.end());
        return *this;
    }
};

// The bytes repeat every 256 positions except that i >> 9 adds one for each 512 bytes: byte 512 is
// one more than byte 0. Together with the seed this makes a piece taken from the wrong offset or
// the wrong frame compare unequal.
Bytes pattern(size_t n, unsigned seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(i * 7 + seed * 31 + (i >> 9));
    return b;
}

// One stream description: the MDPR chunk around type-specific data.
Bytes mdpr(int number, const Bytes &specific) {
    Be m;
    // The chunk size counts from its own tag: 10 for tag, size and version, 2 for the stream
    // number, 28 for seven 32-bit fields, then both texts with their length bytes, the 4-byte
    // length of the specific data and the data itself. A change to "descr" or "mime/type" must be
    // carried into the 5 and 9.
    m.tag("MDPR").u32(static_cast<uint32_t>(10 + 2 + 28 + 1 + 5 + 1 + 9 + 4 + specific.size())).u16(0);
    m.u16(static_cast<unsigned>(number)).u32(64000).u32(32000).u32(1000).u32(500).u32(0).u32(0).u32(5000);
    m.text8("descr").text8("mime/type").u32(static_cast<uint32_t>(specific.size())).bytes(specific);
    return m.b;
}

// RealVideo type-specific data; byte 4 of the codec data holds the version.
Bytes vido(int version) {
    Be v;
    // The 34 counts the whole block including this field: 26 bytes up to the codec data plus its 8
    // bytes.
    v.u32(34).tag("VIDO").tag(version == 1 ? "RV10" : version == 2 ? "RV20" : version == 3 ? "RV30" : "RV40");
    v.u16(176).u16(144).u16(15).u32(0).u16(15).u16(0);
    // The length of 8 covers itself nowhere else in the block: the codec data is the 4 bytes of
    // this number followed by the version word. Version 1 gives 0x10000000, so byte 4 is 0x10.
    v.u32(8).u32(static_cast<uint32_t>(version) << 28);
    return v.b;
}

// The values go into the header as they stand, in 16 or 32 bits, so a test can also describe a
// layout no reader could use. The two layouts cut blocks differently: RealAudio 28.8 by
// coded_frame_size, the other interleaved codecs by unit_size.
struct AudioLayout {
    const char *codec;
    int version;  // 4 or 5
    int block_height;
    int frame_size;  // bytes of one frame after reassembly
    int coded_frame_size;
    int unit_size;
    Bytes extra;
};

// ".ra" version 4 or 5 audio header in the layout the published description gives.
Bytes ra_header(const AudioLayout &a) {
    Be r;
    // The version takes the upper half of the word: version 4 is written as 00 04 00 00.
    r.chars(".ra\xfd", 4).u32(static_cast<uint32_t>(a.version) << 16);
    r.tag(a.version == 5 ? ".ra5" : ".ra4").u32(0x01B53530).u16(static_cast<unsigned>(a.version)).u32(57);
    r.u16(0);  // flavour
    r.u32(static_cast<uint32_t>(a.coded_frame_size)).u32(0).u32(0).u32(0);
    r.u16(static_cast<unsigned>(a.block_height)).u16(static_cast<unsigned>(a.frame_size));
    r.u16(static_cast<unsigned>(a.unit_size)).u16(0);
    // Version 5 has six more bytes before the sample rate, names the codec by a bare
    // four-character tag instead of a counted text, and has one more byte before the codec data. A
    // reader that mixes up the two versions gets each later field from the wrong place.
    if (a.version == 5) r.u16(0).u16(0).u16(0);
    r.u16(22050).u32(16).u16(2);
    if (a.version == 5)
        r.u32(0).tag(a.codec);
    else
        r.text8("genr").text8(a.codec);
    r.u16(0).u8(0);
    if (a.version == 5) r.u8(0);
    if (!std::strcmp(a.codec, "raac") || !std::strcmp(a.codec, "racp")) {
        // For the AAC names the stored length includes one leading byte that is not part of the
        // codec data: two bytes of extra are written as length 3, then 2, then the two bytes. The
        // AAC test expects just those two back.
        r.u32(static_cast<uint32_t>(a.extra.size() + 1)).u8(2).bytes(a.extra);
    } else {
        r.u32(static_cast<uint32_t>(a.extra.size())).bytes(a.extra);
    }
    return r.b;
}

Bytes packet(int stream, uint32_t ms, bool key, const Bytes &payload) {
    Be p;
    // The length field counts the 12 header bytes too (2 + 2 + 2 + 4 + 1 + 1). It is 16 bits wide,
    // so the payload can be at most 65523 bytes.
    p.u16(0).u16(static_cast<unsigned>(payload.size() + 12)).u16(static_cast<unsigned>(stream)).u32(ms).u8(0);
    // Bit 1 of the flags byte marks a key packet.
    p.u8(key ? 2 : 0).bytes(payload);
    return p.b;
}

// Puts the chunks together in file order: file header, properties, content texts, stream
// descriptions, data, and an index with no entries. The sizes are worked out by hand from the
// fields written, so adding a field means changing the number in front of it.
Bytes rm_file(const std::vector<Bytes> &descriptions, const std::vector<Bytes> &packets, bool with_index = true) {
    Be f;
    // The chunk count is the number of descriptions plus four: PROP, CONT, DATA and INDX.
    f.tag(".RMF").u32(18).u16(0).u32(0).u32(static_cast<uint32_t>(descriptions.size() + 4));
    f.tag("PROP").u32(50).u16(0);
    // The nine 32-bit property fields, any offsets among them included, are zero, so a reader has
    // to find the data by walking the chunks.
    for (int i = 0; i < 9; i++) f.u32(0);
    f.u16(static_cast<unsigned>(descriptions.size())).u16(3);
    // 18 is the 10-byte chunk head plus four 2-byte text lengths; 5, 6, 1 and 7 are the lengths of
    // the four texts.
    f.tag("CONT").u32(18 + 5 + 6 + 1 + 7).u16(0).text16("Title").text16("Author").text16("c").text16("comment");
    for (const Bytes &d : descriptions) f.bytes(d);
    // Starts at the chunk's own head: 10 bytes of tag, size and version, then the packet count and
    // one more 32-bit field.
    size_t data_size = 18;
    for (const Bytes &p : packets) data_size += p.size();
    f.tag("DATA").u32(static_cast<uint32_t>(data_size)).u16(0).u32(static_cast<uint32_t>(packets.size())).u32(0);
    for (const Bytes &p : packets) f.bytes(p);
    if (with_index) f.tag("INDX").u32(20).u16(0).u32(0).u16(0).u32(0);
    return f.b;
}

// Video piece prefixes as the published packing gives them: a whole frame
// (0x40: neither sequence byte nor lengths), and pieces with the frame's
// length and the piece's offset (lengths of 0x4000 and more in 4 bytes).
Bytes whole_frame(uint8_t picture, const Bytes &data) {
    Be b;
    b.u8(0x40).u8(picture).bytes(data);
    return b.b;
}
// Bit 14 of the first 16 bits tells the two forms apart: 300 becomes 41 2C, while 40000 becomes 00
// 00 9C 40, where that bit is clear. The long form stays distinct for values below 2^30.
void number(Be &b, uint32_t v) {
    if (v < 0x4000)
        b.u16(0x4000 | v);
    else
        b.u32(v);
}
// The prefix is 7 bytes when both numbers are short and 11 when both are long. A frame of 40000
// bytes with offset 0 mixes the forms and takes 9.
Bytes piece(uint8_t kind, uint8_t sequence, uint32_t frame_length, uint32_t offset, const Bytes &data) {
    Be b;
    b.u8(kind).u8(sequence);
    number(b, frame_length);
    number(b, offset);
    b.u8(7).bytes(data);
    return b.b;
}

TEST(RmReadTest, VideoFramesWholeInPiecesAndSeveralPerPacket) {
    const Bytes small = pattern(300, 1);
    const Bytes large = pattern(40000, 2);  // above 16 KiB: 4-byte lengths
    const Bytes first = pattern(100, 3), second = pattern(50, 4);
    // Two frames in one packet: the first announces its length, the second follows with its own prefix.
    Be pair;
    // 0xC0 announces a frame with more data after it. The length of 100 is what tells the reader
    // where the next prefix starts; without it the second frame would be taken as part of the
    // first.
    pair.u8(0xC0);
    number(pair, 100);
    number(pair, 0);
    pair.u8(9).bytes(first).bytes(whole_frame(10, second));
    // The large frame is cut at 15000 and 30000. The first two pieces give their start as offset,
    // but the final one, of kind 0x80, gives 10000, the bytes counted back from the frame's end.
    // The low bits of the sequence byte run 1, 2, 3.
    const std::vector<Bytes> packets = {
        packet(3, 0, true, whole_frame(1, small)),
        packet(3, 66, true, piece(0x00, 0x81, 40000, 0, Bytes(large.begin(), large.begin() + 15000))),
        packet(3, 66, false, piece(0x00, 0x02, 40000, 15000, Bytes(large.begin() + 15000, large.begin() + 30000))),
        packet(3, 66, false, piece(0x80, 0x03, 40000, 10000, Bytes(large.begin() + 30000, large.end()))),
        packet(3, 133, false, pair.b),
    };
    MemoryInput in(rm_file({mdpr(3, vido(1))}, packets), &rm_demuxer);
    ASSERT_EQ(in.result, 0);
    ASSERT_EQ(in.c->stream_count, 1u);
    const CodecSession *cs = in.c->streams[0]->codec_session;
    EXPECT_EQ(cs->codec_id, Id::RealVideo1);
    EXPECT_EQ(cs->width, 176);
    EXPECT_EQ(cs->height, 144);
    EXPECT_EQ(cs->extra_data_size, 8);
    EXPECT_STREQ(in.c->title, "Title");
    EXPECT_STREQ(in.c->comment, "comment");

    struct Expected {
        int64_t pts;
        bool key;
        Bytes data;
    };
    // The reader is expected to hand out pieces as they come, without joining them, so three
    // packets share time 66. The second frame of the shared packet has no time of its own and gets
    // TIMESTAMP_NONE instead of a repeated 133.
    const std::vector<Expected> expected = {
        {0, true, small},
        {66, true, Bytes(large.begin(), large.begin() + 15000)},
        {66, false, Bytes(large.begin() + 15000, large.begin() + 30000)},
        {66, false, Bytes(large.begin() + 30000, large.end())},
        {133, false, first},
        {TIMESTAMP_NONE, false, second},
    };
    const std::vector<ReadPacket> got = in.packets();
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].pts, expected[i].pts);
        EXPECT_EQ(got[i].key(), expected[i].key);
        EXPECT_EQ(got[i].payload, expected[i].data);
    }
    // Only the first piece of a key frame is a place to seek to.
    const ContainerStream *st = in.c->streams[0];
    // Of the five packets two carry the key flag, those at 0 and 66 ms.
    ASSERT_EQ(st->seek_index_count, 2);
    EXPECT_EQ(st->seek_index[0].timestamp, 0);
    EXPECT_EQ(st->seek_index[1].timestamp, 66);
}

TEST(RmReadTest, VideoVersionsFromTheCodecData) {
    for (int version : {1, 2, 3, 4}) {
        // The file has no packets, so the codec must be known from the headers alone.
        MemoryInput in(rm_file({mdpr(0, vido(version))}, {}), &rm_demuxer);
        ASSERT_EQ(in.result, 0);
        // Entry 0 fills the unused place so that the version can serve as index.
        const int32_t ids[] = {0, Id::RealVideo1, Id::RealVideo2, Id::RealVideo3, Id::RealVideo4};
        EXPECT_EQ(in.c->streams[0]->codec_session->codec_id, ids[version]);
    }
}

// Frames whose every unit carries (frame, unit) so that any misplaced unit shows.
Bytes numbered_frame(int frame, int size, int unit) {
    Bytes b(static_cast<size_t>(size));
    // With a unit of 1 and size up to 16, the high half of a byte is the frame and the low half
    // the position: frame 2, byte 5 is 0x25. Frame numbers wrap at 16, which the caller has to
    // make up for.
    for (int i = 0; i < size; i++) b[static_cast<size_t>(i)] = static_cast<uint8_t>(frame * 16 + i / unit);
    return b;
}

TEST(RmReadTest, InterleavedAudioComesOutInFrameOrder) {
    struct Case {
        const char *name;
        AudioLayout layout;
        int32_t id;
    };
    // Block-interleaved codecs: block_height packets of frame_size bytes, cut
    // in units; unit u of the block's frame data sits in packet y as its x-th
    // unit, u = h x + ((h + 1) / 2) (y & 1) + y / 2. RealAudio 28.8: coded frame
    // x of packet y is at x 2 frame_size + y coded_frame_size.
    const std::vector<Case> cases = {
        {"cook v4", {"cook", 4, 4, 40, 0, 10, pattern(6, 9)}, Id::Cook},
        {"atrc v5", {"atrc", 5, 3, 24, 0, 8, {}}, Id::Atrac3},
        {"28_8", {"28_8", 4, 6, 30, 10, 0, {}}, Id::RealAudio288},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        const AudioLayout &a = k.layout;
        const int h = a.block_height;
        const int buffer = h * a.frame_size;
        // Unit size is 0 in the 28.8 case, so the coded frame size must be the divisor there. Cook
        // gives 4 * 40 / 10 = 16 frames per block, atrc 3 * 24 / 8 = 9 and 28.8 gives 6 * 30 / 10
        // = 18.
        const int delivered = k.id == Id::RealAudio288 ? a.coded_frame_size : a.unit_size;
        const int frames_per_block = buffer / delivered;
        // Two blocks of reassembled data.
        std::vector<Bytes> blocks;
        for (int blk = 0; blk < 2; blk++) {
            Bytes data;
            for (int f = 0; f < frames_per_block; f++) {
                Bytes fr = numbered_frame(blk * frames_per_block + f, delivered, 1);
                // Block 1 of cook starts at frame 16, whose bytes would equal those of frame 0.
                // The block bit alone would make it equal to frame 8 of block 0; the XOR with f
                // parts those two as well.
                for (auto &byte : fr) byte = static_cast<uint8_t>(byte ^ (blk * 0x80) ^ f);
                data.insert(data.end(), fr.begin(), fr.end());
            }
            blocks.push_back(data);
        }
        std::vector<Bytes> packets;
        for (int blk = 0; blk < 2; blk++) {
            for (int y = 0; y < h; y++) {
                Bytes p;
                if (k.id == Id::RealAudio288) {
                    for (int x = 0; x < h / 2; x++) {
                        // Packet 1 takes the coded frames at 10, 70 and 130 of the 180-byte block:
                        // 2 * 30 bytes apart, shifted by one coded frame per packet.
                        const int at = x * 2 * a.frame_size + y * a.coded_frame_size;
                        p.insert(p.end(), blocks[blk].begin() + at, blocks[blk].begin() + at + a.coded_frame_size);
                    }
                } else {
                    for (int x = 0; x < a.frame_size / a.unit_size; x++) {
                        // Even packets come first and odd ones fill the later half of each group
                        // of h units. For h = 4, packet 0 holds units 0, 4, 8, 12, packet 1 holds
                        // 2, 6, 10, 14, packet 2 starts at 1 and packet 3 at 3. For h = 3 the
                        // packets start at 0, 2 and 1.
                        const int u = h * x + ((h + 1) / 2) * (y & 1) + (y >> 1);
                        p.insert(p.end(), blocks[blk].begin() + u * a.unit_size,
                                 blocks[blk].begin() + (u + 1) * a.unit_size);
                    }
                }
                // Packets of one block get different times, 10 ms apart, and just the first is a
                // key packet, so the checks below can tell which packet's time and flag were used.
                packets.push_back(packet(1, static_cast<uint32_t>(1000 * blk + 10 * y), y == 0, p));
            }
        }
        MemoryInput in(rm_file({mdpr(1, ra_header(a))}, packets), &rm_demuxer);
        ASSERT_EQ(in.result, 0);
        const CodecSession *cs = in.c->streams[0]->codec_session;
        EXPECT_EQ(cs->codec_id, k.id);
        EXPECT_EQ(cs->block_align, delivered);
        EXPECT_EQ(cs->sample_rate, 22050);
        EXPECT_EQ(cs->channels, 2);
        EXPECT_EQ(Bytes(cs->extra_data, cs->extra_data + cs->extra_data_size), a.extra);
        const std::vector<ReadPacket> got = in.packets();
        ASSERT_EQ(got.size(), size_t(2 * frames_per_block));
        for (int blk = 0; blk < 2; blk++) {
            for (int f = 0; f < frames_per_block; f++) {
                const ReadPacket &r = got[size_t(blk * frames_per_block + f)];
                SCOPED_TRACE(blk * frames_per_block + f);
                EXPECT_EQ(r.payload,
                          Bytes(blocks[blk].begin() + f * delivered, blocks[blk].begin() + (f + 1) * delivered));
                // A block yields frames only as a whole, so its first frame alone has the time and
                // key flag of the block's first packet. The times 10, 20 and so on of the later
                // packets must not appear.
                EXPECT_EQ(r.pts, f == 0 ? 1000 * blk : TIMESTAMP_NONE);
                EXPECT_EQ(r.key(), f == 0);
            }
        }
    }
}

TEST(RmReadTest, AacSuperPacketsAndSwappedAc3) {
    const Bytes a = pattern(30, 1), b = pattern(17, 2), c = pattern(5, 3), d = pattern(9, 4);
    Be super1, super2;
    // The frame count sits above the low four bits of the first word, then one 16-bit length per
    // frame, then the frames back to back. With lengths 30, 17 and 5 the third frame starts 47
    // bytes into the data.
    super1.u16(3 << 4).u16(30).u16(17).u16(5).bytes(a).bytes(b).bytes(c);
    super2.u16(1 << 4).u16(9).bytes(d);
    AudioLayout aac{"raac", 5, 1, 0, 0, 0, Bytes{0x12, 0x10}};
    AudioLayout ac3{"dnet", 4, 1, 100, 100, 0, {}};
    // An AC-3 packet stands between the two AAC ones, so the reader must finish the first packet's
    // three frames before moving on to the other stream.
    MemoryInput in(rm_file({mdpr(0, ra_header(aac)), mdpr(1, ra_header(ac3))},
                           {packet(0, 100, true, super1.b), packet(1, 120, true, Bytes{1, 2, 3, 4, 5}),
                            packet(0, 200, true, super2.b)}), &rm_demuxer);
    ASSERT_EQ(in.result, 0);
    EXPECT_EQ(in.c->streams[0]->codec_session->codec_id, Id::Aac);
    EXPECT_EQ(in.c->streams[1]->codec_session->codec_id, Id::Ac3);
    const CodecSession *cs = in.c->streams[0]->codec_session;
    EXPECT_EQ(Bytes(cs->extra_data, cs->extra_data + cs->extra_data_size), (Bytes{0x12, 0x10}));
    const std::vector<ReadPacket> got = in.packets();
    struct Expected {
        int stream;
        int64_t pts;
        bool key;
        Bytes data;
    };
    // The AC-3 bytes are stored swapped in pairs; with an odd count the last byte has no partner
    // and stays where it is, so 1 2 3 4 5 becomes 2 1 4 3 5.
    const std::vector<Expected> expected = {
        {0, 100, true, a},           {0, TIMESTAMP_NONE, false, b},
        {0, TIMESTAMP_NONE, false, c}, {1, 120, true, Bytes{2, 1, 4, 3, 5}},
        {0, 200, true, d},
    };
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].stream, expected[i].stream);
        EXPECT_EQ(got[i].pts, expected[i].pts);
        EXPECT_EQ(got[i].key(), expected[i].key);
        EXPECT_EQ(got[i].payload, expected[i].data);
    }
}

TEST(RmReadTest, OldRealAudioFile) {
    Be f;
    // Version 3 is in the upper half of the word and the header length, 40, in the lower. The
    // length counts from the byte after this word, which is why start is taken next.
    f.chars(".ra\xfd", 4).u32(0x00030000 | 40);
    const size_t start = f.b.size();
    // 14 zero bytes and four counted texts of 2 bytes make 22 bytes; the loop pads to 40. Audio
    // placed any earlier or later than the stated length would come out shifted.
    f.chars("\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 14).text8("T").text8("A").text8("C").text8("M");
    while (f.b.size() < start + 40) f.u8(0);
    const Bytes audio = pattern(1500, 5);
    f.bytes(audio);
    MemoryInput in(f.b, &rm_demuxer);
    ASSERT_EQ(in.result, 0);
    EXPECT_EQ(in.c->streams[0]->codec_session->codec_id, Id::RealAudio144);
    EXPECT_STREQ(in.c->title, "T");
    EXPECT_STREQ(in.c->comment, "M");
    Bytes all;
    // The packets are joined before comparing, so the test does not depend on how the reader cuts
    // the audio, only on no byte being lost, added or moved.
    for (const ReadPacket &r : in.packets()) all.insert(all.end(), r.payload.begin(), r.payload.end());
    EXPECT_EQ(all, audio);
}

// Headers whose values are divisors or place reassembled data outside the
// block's buffer are refused instead of dividing by zero or writing past it.
TEST(RmReadTest, UnusableInterleavingIsRefused) {
    // In the sixth case the last coded frame would start at 2 * 60 + 5 * 40 = 320 and end at 360,
    // while the block has 6 * 30 = 180 bytes. In the seventh, h / 2 is 0, so packets would supply
    // nothing. The last product, 65535 * 65535, no longer fits a signed 32-bit size.
    const std::vector<AudioLayout> bad = {
        {"cook", 4, 0, 40, 0, 10, {}},    // block height 0
        {"cook", 4, 4, 40, 0, 0, {}},     // unit size 0
        {"cook", 4, 4, 0, 0, 10, {}},     // frame size 0
        {"cook", 4, 4, 10, 0, 40, {}},    // unit larger than the frame
        {"28_8", 4, 6, 30, 0, 0, {}},     // coded frame size 0
        {"28_8", 4, 6, 30, 40, 0, {}},    // coded frames reach past the block
        {"28_8", 4, 1, 30, 10, 0, {}},    // no coded frame per packet
        {"cook", 4, 65535, 65535, 0, 1, {}},  // a 4 GiB buffer
    };
    for (const AudioLayout &a : bad) {
        SCOPED_TRACE(testing::Message() << a.codec << " h " << a.block_height << " f " << a.frame_size << " c "
                                        << a.coded_frame_size << " u " << a.unit_size);
        MemoryInput in(rm_file({mdpr(0, ra_header(a))}, {packet(0, 0, true, pattern(40, 1))}), &rm_demuxer);
        // The refusal has to come when the file is opened, before its one packet is read.
        EXPECT_EQ(in.result, -1);
    }
}

int probe(const Bytes &bytes) {
    Bytes padded = bytes;
    // 32 zero bytes follow the data but the size passed is the real one, so a probe that looks a
    // little beyond a short buffer reads zeros, not foreign memory.
    padded.resize(bytes.size() + 32, 0);
    ProbeBuffer p{"", padded.data(), static_cast<int>(bytes.size())};
    return rm_demuxer.probe(&p);
}

TEST(RmReadTest, Probe) {
    EXPECT_EQ(probe(Bytes{'.', 'R', 'M', 'F', 0, 0, 0, 18}), 100);
    // The tag by itself is not enough: a 1 in the second byte after it brings the score from 100
    // to 0.
    EXPECT_EQ(probe(Bytes{'.', 'R', 'M', 'F', 0, 1, 0, 18}), 0);
    EXPECT_EQ(probe(Bytes{'.', 'r', 'a', 0xFD, 0, 3}), 100);
    EXPECT_EQ(probe(Bytes{'.', 'r', 'a', 0xFE, 0, 3}), 0);
}

// ---------------------------------------------------------------- writing

struct RmOutput {
    Container *c = container_alloc();
    explicit RmOutput() {
        c->muxer = &rm_muxer;
        // EXPECT is used since a fatal ASSERT returns from the function, which GoogleTest does not
        // allow in a constructor.
        EXPECT_EQ(bytestream_open_dynamic(&c->byte_stream), 0);
    }
    CodecSession *add(int media, int32_t codec) {
        ContainerStream *st = container_add_stream(c, 0);
        CodecSession *cs = st->codec_session;
        cs->media_type = media;
        cs->codec_id = codec;
        return cs;
    }
    Bytes finish() {
        uint8_t *data = nullptr;
        int size = bytestream_close_dynamic(&c->byte_stream, &data);
        // A size of zero or less gives an empty result instead of a range that ends before it
        // begins.
        Bytes out(data, data + (size > 0 ? size : 0));
        memory_free(data);
        // finish() has already closed the stream, and the flag keeps the destructor from closing
        // it a second time.
        closed = true;
        return out;
    }
    bool closed = false;
    ~RmOutput() {
        // The stream is reached through the container, so it has to be closed before the container
        // is freed.
        if (!closed) bytestream_close(&c->byte_stream);
        container_free(c);
    }
};

int write(Container *c, int stream, const Bytes &payload, int64_t pts, bool key) {
    Packet p{};
    packet_init(&p);
    // The packet borrows the caller's bytes without a copy, so they must outlive the call, and
    // nothing is released here.
    p.payload = const_cast<uint8_t *>(payload.data());
    p.payload_size = static_cast<int>(payload.size());
    p.stream_number = stream;
    p.pts = p.dts = pts;
    if (key) p.flags = PacketFlag::Key;
    return container_write_packet(c, &p);
}

// The file together with what went into it, so that a reader's output can be compared. Entry i of
// a time list belongs to entry i of the frame list beside it.
struct Written {
    Bytes file;
    std::vector<Bytes> video;  // frames
    std::vector<int64_t> video_ms;
    std::vector<Bytes> audio;
    std::vector<int64_t> audio_ms;
};

// RealVideo 1 frames of the sizes given (small, above 16 KiB, above one
// packet's 64 KiB) at 25 Hz and AC-3-labelled audio frames every 32 ms.
Written write_file(const std::vector<int> &frame_sizes, int audio_frames, int32_t audio_codec = Id::Ac3) {
    Written w;
    RmOutput out;
    CodecSession *v = out.add(MediaType::Video, Id::RealVideo1);
    v->width = 64;
    v->height = 48;
    v->time_base = Ratio{1, 25};
    CodecSession *a = out.add(MediaType::Audio, audio_codec);
    a->sample_rate = 48000;
    a->channels = 2;
    a->bit_rate = 192000;
    // 1536 samples at 48000 Hz last 32 ms, and 192000 bits per second over 32 ms are 768 bytes, so
    // rate, duration and frame size agree.
    a->samples_per_frame = 1536;
    a->block_align = 768;
    EXPECT_EQ(container_set_output_parameters(out.c, nullptr), 0);
    EXPECT_EQ(container_write_header(out.c), 0);
    size_t ai = 0;
    for (size_t i = 0; i < frame_sizes.size(); i++) {
        const int64_t vms = int64_t(i) * 40;
        // Audio due at or before the video frame is written first, which keeps the packets in time
        // order: before the frame at 160 ms go the audio frames at 128 and 160.
        while (ai < size_t(audio_frames) && int64_t(ai) * 32 <= vms) {
            Bytes fr = pattern(768, unsigned(100 + ai));
            EXPECT_EQ(write(out.c, 1, fr, int64_t(ai) * 32, true), 0);
            w.audio.push_back(fr);
            w.audio_ms.push_back(int64_t(ai) * 32);
            ai++;
        }
        Bytes fr = pattern(size_t(frame_sizes[i]), unsigned(i));
        // Frames 0, 3, 6 and so on are key frames; the GStreamer test counts on the same rule.
        EXPECT_EQ(write(out.c, 0, fr, vms, i % 3 == 0), 0);
        w.video.push_back(fr);
        w.video_ms.push_back(vms);
    }
    // Writes the audio that is left after the last video frame. With no frame sizes given this
    // loop writes all of it, while the video stream is still declared.
    for (; ai < size_t(audio_frames); ai++) {
        Bytes fr = pattern(768, unsigned(100 + ai));
        EXPECT_EQ(write(out.c, 1, fr, int64_t(ai) * 32, true), 0);
        w.audio.push_back(fr);
        w.audio_ms.push_back(int64_t(ai) * 32);
    }
    EXPECT_EQ(container_write_trailer(out.c), 0);
    w.file = out.finish();
    return w;
}

// 0x3FFF is the largest length that fits the 2-byte form and 0x4000 the first that needs 4 bytes.
// 70000 and 140000 exceed the 16-bit packet length, so they must be split across packets, and 3 is
// a frame shorter than its own prefix.
const std::vector<int> FRAME_SIZES = {500, 16384, 20000, 70000, 3, 0x3FFF, 0x4000, 140000, 1200};

TEST(RmWriteTest, OurReaderReadsOurFileBack) {
    const Written w = write_file(FRAME_SIZES, 12);
    MemoryInput in(w.file, &rm_demuxer);
    ASSERT_EQ(in.result, 0);
    ASSERT_EQ(in.c->stream_count, 2u);
    EXPECT_EQ(in.c->streams[0]->codec_session->codec_id, Id::RealVideo1);
    EXPECT_EQ(in.c->streams[0]->codec_session->width, 64);
    EXPECT_EQ(in.c->streams[1]->codec_session->codec_id, Id::Ac3);
    EXPECT_EQ(in.c->streams[1]->codec_session->sample_rate, 48000);
    // Video pieces of one frame share its timestamp; joined they give the frame.
    std::vector<Bytes> video, audio;
    std::vector<int64_t> video_ms, audio_ms;
    for (const ReadPacket &r : in.packets()) {
        if (r.stream == 1) {
            audio.push_back(r.payload);
            audio_ms.push_back(r.pts);
        } else if (!video_ms.empty() && video_ms.back() == r.pts && video.back().size() < w.video[video.size() - 1].size()) {
            // Equal time alone does not end a frame, so the known size does: a packet is added
            // while the last frame is still shorter than the one written. Once it is full, the
            // next packet starts a new entry.
            video.back().insert(video.back().end(), r.payload.begin(), r.payload.end());
        } else {
            video.push_back(r.payload);
            video_ms.push_back(r.pts);
        }
    }
    EXPECT_EQ(video, w.video);
    EXPECT_EQ(video_ms, w.video_ms);
    EXPECT_EQ(audio, w.audio);  // swapped twice
    EXPECT_EQ(audio_ms, w.audio_ms);
}

TEST(RmWriteTest, AudioIsLabelledByItsCodec) {
    struct Case {
        int32_t id;
        const char *name;
        bool swapped;
    };
    for (const Case &k : {Case{Id::Ac3, "dnet", true}, Case{Id::Cook, "cook", false}, Case{Id::Atrac3, "atrc", false}}) {
        SCOPED_TRACE(k.name);
        const Written w = write_file({100}, 2, k.id);
        const std::string text(w.file.begin(), w.file.end());
        // The byte 4 before the name is the length of a counted text, so this finds the codec name
        // as a header field and not just the same letters somewhere.
        EXPECT_NE(text.find(std::string("\x04") + k.name), std::string::npos);
        MemoryInput in(w.file, &rm_demuxer);
        ASSERT_EQ(in.result, 0);
        EXPECT_EQ(in.c->streams[1]->codec_session->codec_id, k.id);
        std::vector<Bytes> audio;
        for (const ReadPacket &r : in.packets())
            if (r.stream == 1) audio.push_back(r.payload);
        EXPECT_EQ(audio, w.audio);
        // The stored bytes: swapped in pairs only for AC-3.
        Bytes stored = w.audio[0];
        // Reading back alone could not show the swap, since it is undone on the way in; this looks
        // for the bytes as they lie in the file.
        if (k.swapped)
            for (size_t i = 0; i + 1 < stored.size(); i += 2) std::swap(stored[i], stored[i + 1]);
        EXPECT_NE(std::search(w.file.begin(), w.file.end(), stored.begin(), stored.end()), w.file.end());
    }
}

TEST(RmWriteTest, RefusedStreams) {
    const std::vector<std::vector<std::pair<int, int32_t>>> cases = {
        {{MediaType::Audio, Id::Ac3}, {MediaType::Video, Id::RealVideo1}, {MediaType::Audio, Id::Ac3}},
        {{MediaType::Audio, Id::Mp3}},
        {{MediaType::Video, Id::Mpeg4Part2}},
        {{MediaType::Audio, Id::Ac3}, {MediaType::Audio, Id::Ac3}},
        {{MediaType::Subtitle, Id::None}},
    };
    for (size_t i = 0; i < cases.size(); i++) {
        SCOPED_TRACE(i);
        RmOutput out;
        for (const auto &[media, codec] : cases[i]) {
            CodecSession *cs = out.add(media, codec);
            // Both audio and video values are set on each stream whatever its type, so a missing
            // rate or size cannot be the cause of the refusal.
            cs->sample_rate = 48000;
            cs->channels = 2;
            cs->width = 64;
            cs->height = 48;
            cs->time_base = Ratio{1, 25};
        }
        ASSERT_EQ(container_set_output_parameters(out.c, nullptr), 0);
        // Setting the parameters succeeds and the header call is what fails. The output is never
        // finished, so its destructor closes the stream.
        EXPECT_EQ(container_write_header(out.c), -1);
    }
}

// One buffer as reported in the text output; a buffer without the "delta-unit" flag counts as key,
// and the time is cut down to whole milliseconds.
struct GstBuffer {
    std::string pad;
    size_t bytes;
    int64_t dts_ms;
    bool key;
};

// Every buffer rmdemux hands out on each pad, from fakesink's messages. One
// pad per run, without a queue: the messages then come from one thread, in
// order, none lost.
std::vector<GstBuffer> rmdemux_buffers(const std::string &path) {
    std::vector<GstBuffer> buffers;
    // The groups are size, hours, minutes, seconds, fraction and the flag names. A buffer whose
    // dts is printed as "none" does not match and so is missing from the list, which the size
    // comparison then shows.
    const std::regex line(
        R"(last-message = chain.*\((\d+) bytes, dts: (\d+):(\d+):(\d+)\.(\d+),[^)]*flags: [0-9a-f]+([^)]*)\))");
    for (const char *pad : {"video", "audio"}) {
        // The match iterators point into this string, so it has to stay alive through the loop.
        // The timeout ends a pipeline that hangs.
        const std::string out = test_support::shell_output("timeout 120 gst-launch-1.0 -v filesrc location=" + path +
                                                           " ! rmdemux name=d d." + pad +
                                                           "_0 ! fakesink silent=false 2>&1");
        for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it) {
            const std::smatch &m = *it;
            // GStreamer prints the fraction with nine digits, so it is already in nanoseconds:
            // 0:00:01.032000000 gives 1032 ms.
            const int64_t ns = ((std::stoll(m[2]) * 60 + std::stoll(m[3])) * 60 + std::stoll(m[4])) * 1000000000ll +
                               std::stoll(m[5]);
            buffers.push_back({pad, std::stoul(m[1]), ns / 1000000, m[6].str().find("delta-unit") == std::string::npos});
        }
    }
    return buffers;
}

TEST(RmWriteTest, GstreamerRmdemuxReadsEveryPacket) {
    if (!test_support::have_program("gst-launch-1.0")) GTEST_SKIP() << "no GStreamer";
    const Written w = write_file(FRAME_SIZES, 12);
    const std::string path = test_support::temp_path("ours.rm");
    ASSERT_TRUE(test_support::write_file(path, w.file));
    std::vector<size_t> video_sizes, audio_sizes;
    std::vector<int64_t> video_ms, audio_ms;
    std::vector<bool> video_keys;
    for (const GstBuffer &b : rmdemux_buffers(path)) {
        (b.pad == "video" ? video_sizes : audio_sizes).push_back(b.bytes);
        (b.pad == "video" ? video_ms : audio_ms).push_back(b.dts_ms);
        if (b.pad == "video") video_keys.push_back(b.key);
    }
    // rmdemux joins the pieces of a frame and puts its table of pieces in
    // front: a count byte and 8 bytes per piece.
    std::vector<size_t> want_video, want_audio;
    std::vector<bool> want_keys;
    for (size_t i = 0; i < w.video.size(); i++) {
        // Rounds up to whole pieces: 70000 bytes need 2 and 140000 need 3. 65512 is 65535 less the
        // 12-byte packet header and an 11-byte prefix with long numbers. The 70000-byte frame is
        // thus expected as 70000 + 1 + 16 = 70017 bytes.
        const size_t pieces = (w.video[i].size() + 65511) / 65512;
        want_video.push_back(w.video[i].size() + 1 + 8 * pieces);
        want_keys.push_back(i % 3 == 0);
    }
    for (const Bytes &f : w.audio) want_audio.push_back(f.size());
    EXPECT_EQ(audio_sizes, want_audio);
    EXPECT_EQ(audio_ms, w.audio_ms);
    EXPECT_EQ(video_sizes, want_video);
    EXPECT_EQ(video_ms, w.video_ms);
    EXPECT_EQ(video_keys, want_keys);
}

// ---------------------------------------------------------------- damage

void read_damaged(const Bytes &file) {
    ByteStream s{};
    // The stream reads from this buffer, so the copy has to live until the stream or the container
    // is closed.
    Bytes copy = file;
    ASSERT_EQ(bytestream_init_memory(&s, copy.data(), static_cast<int>(copy.size()), 0), 0);
    Container *c = nullptr;
    if (container_open_input_stream(&c, &s, "memory", &rm_demuxer, nullptr) < 0) {
        // After a failed open the stream still has to be closed here; after a successful one the
        // close of the container does the cleaning up.
        bytestream_close(&s);
        return;
    }
    // The limit ends the loop even if damage makes the reader hand out packets without end.
    for (int i = 0; i < 100000; i++) {
        Packet p{};
        if (container_read_raw_packet(c, &p) < 0) break;
        packet_release(&p);
    }
    container_close_input(c);
}

TEST(RmReadTest, DamagedFilesNeverCrashOrHang) {
    std::vector<Bytes> files;
    files.push_back(write_file({500, 20000, 70000, 30}, 6).file);
    {
        AudioLayout cook{"cook", 4, 4, 40, 0, 10, {}};
        std::vector<Bytes> packets;
        for (int y = 0; y < 8; y++) packets.push_back(packet(0, unsigned(y * 10), y % 4 == 0, pattern(40, unsigned(y))));
        files.push_back(rm_file({mdpr(0, ra_header(cook))}, packets));
        AudioLayout ra288{"28_8", 5, 6, 30, 10, 0, {}};
        // The packets made for cook are used again: 40 bytes each where this layout takes 3 * 10 =
        // 30, and eight packets where a block has six. Sizes and block ends disagree even before
        // any damage.
        files.push_back(rm_file({mdpr(0, ra_header(ra288))}, packets));
        Be super;
        super.u16(3 << 4).u16(10).u16(10).u16(10).bytes(pattern(30, 1));
        AudioLayout aac{"raac", 4, 1, 0, 0, 0, Bytes{0x12, 0x10}};
        files.push_back(rm_file({mdpr(0, ra_header(aac))}, {packet(0, 1, true, super.b), packet(0, 2, true, super.b)}));
    }
    // A fixed seed gives the same damage on each run, so a failure can be repeated.
    std::mt19937 random(7);
    for (const Bytes &file : files) {
        // The step gives at most 97 cuts for a file of any size, beginning with an empty file.
        for (size_t cut = 0; cut < file.size(); cut += 1 + file.size() / 97)
            read_damaged(Bytes(file.begin(), file.begin() + long(cut)));
        for (int round = 0; round < 300; round++) {
            Bytes damaged = file;
            const int flips = 1 + round % 8;
            for (int k = 0; k < flips; k++) {
                // Odd rounds hit any byte, even rounds just the first 400, where the headers are:
                // in the files from rm_file everything before DATA takes less than 250 bytes.
                // Otherwise the large file's headers would seldom be touched. The minimum keeps
                // the index inside shorter files.
                const size_t at = random() % std::min<size_t>(damaged.size(), round % 2 ? damaged.size() : 400);
                damaged[at] = static_cast<uint8_t>(random());
            }
            read_damaged(damaged);
        }
    }
}

}  // namespace

namespace {

// Seeking by the generic search over packet timestamps: every later packet
// follows the landing place, in order, to the end.
TEST(RmReadTest, SeekLandsOnAKeyPacketAndReadsOnToTheEnd) {
    // Audio only: 40 frames 32 ms apart, from 0 to 1248 ms, each a key packet.
    const Written w = write_file({}, 40);
    const std::string path = test_support::temp_path("seek.rm");
    ASSERT_TRUE(test_support::write_file(path, w.file));
    for (int64_t target : {0, 500, 1000, 1240}) {
        SCOPED_TRACE(target);
        if (std::getenv("RM_DEBUG") && target == 1240) log_set_level(LogLevel::Debug);
        format_registry_register_all();
        // The empty input serves as a holder: in.c is then set to the container opened from the
        // path, and packets() reads from that one.
        MemoryInput in(Bytes{}, &rm_demuxer);
        ASSERT_EQ(container_open_input_file(&in.c, path.c_str(), &rm_demuxer, 0, nullptr), 0);
        ASSERT_GE(container_seek(in.c, 1, target, SeekFlag::Backward), 0);
        const std::vector<ReadPacket> got = in.packets();
        ASSERT_FALSE(got.empty());
        const int64_t first = got[0].pts;
        EXPECT_LE(first, target);
        // Landing at the start of the file would also be at or before the target, so the landing
        // place must be less than 100 ms early too.
        EXPECT_GT(first, target - 100);
        // The landing frame's number is its time over 32, and the frames before it are missing.
        // Landing at 1216 for target 1240 means frame 38, which leaves 2 packets.
        EXPECT_EQ(got.size(), size_t(40 - first / 32));
        EXPECT_EQ(got.back().payload, w.audio.back());
    }
}

}  // namespace
