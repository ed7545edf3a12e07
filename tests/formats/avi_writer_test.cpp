/*
 * Tests the AVI muxer by writing packets of known bytes and taking the result apart again. Small
 * tests go through AviOutput: add streams, write the header, write packets, then finish() writes
 * the trailer and returns the file as bytes. walk_source turns those bytes into a tree of Chunk
 * records, and the tests compare tags, sizes and header fields at fixed offsets with worked
 * values. It reads through a source offering u32 and tag, so the same walker serves a vector, a
 * sparse in-memory file and a file on disk. Further tests hand the written file to GStreamer,
 * mediainfo and the library's own reader and compare the payloads that come back.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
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
#include "container/protocol.h"
#include "container/riff.h"
#include "formats/avi_writer.h"
#include "formats/format_list.h"
#include "util/memory.h"
#include "support/test_files.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Id = CodecIdentifier;

// Reads four little-endian bytes: 40 9C 00 00 gives 40000. at + 3 must lie inside the vector, as
// operator[] checks no range. The casts come before the shifts because a byte promotes to int, and
// 0xFF << 24 does not fit a signed 32-bit int.
uint32_t le32(const Bytes &b, size_t at) {
    return b[at] | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
unsigned le16(const Bytes &b, size_t at) { return b[at] | unsigned(b[at + 1]) << 8; }
std::string tag_at(const Bytes &b, size_t at) { return std::string(reinterpret_cast<const char *>(&b[at]), 4); }

// A chunk as the RIFF framing defines it, walked independently of the writer.
struct Chunk {
    std::string tag;
    std::string type;  // list type of RIFF and LIST chunks
    size_t data = 0;   // offset of the data (of the list type for lists)
    // The size field as stored in the file: it leaves out the 8-byte header and the pad byte, but
    // for lists it includes the 4-byte list type.
    uint32_t size = 0;
    std::vector<Chunk> children;
};

// Reads of a file held as a byte vector.
struct Flat {
    // Held by reference, so the vector must outlive the reader; walk() builds one just for the
    // length of its call.
    const Bytes &b;
    uint32_t u32(size_t at) const { return le32(b, at); }
    std::string tag(size_t at) const { return tag_at(b, at); }
};

// Walks sibling chunks in [at, end) and recurses into lists. Fewer than 8 bytes left at the end
// cannot hold a header and are passed over without a failure, so tests that care compare the outer
// size with the file length themselves.
template <class Source>
std::vector<Chunk> walk_source(const Source &b, size_t at, size_t end) {
    std::vector<Chunk> out;
    while (at + 8 <= end) {
        Chunk c;
        c.tag = b.tag(at);
        c.size = b.u32(at + 4);
        c.data = at + 8;
        size_t stop = c.data + c.size;
        // EXPECT rather than ASSERT, because a gtest ASSERT needs a function returning void. The
        // break then drops the overrunning chunk, so the walk does not go on from a position
        // outside its parent.
        EXPECT_LE(stop, end) << "chunk " << c.tag << " at " << at << " runs past its parent";
        if (stop > end) break;
        if (c.tag == "RIFF" || c.tag == "LIST") {
            c.type = b.tag(c.data);
            // The children start after the 4-byte list type, while data still points at the type
            // itself. The offset checks on idx1 and the OpenDML indexes count from that spot.
            c.children = walk_source(b, c.data + 4, stop);
        }
        out.push_back(c);
        // Chunks start on even offsets: one of size 5 is followed by a pad byte that its size does
        // not count, so the next begins at data + 6.
        at = stop + (c.size & 1);
    }
    return out;
}

std::vector<Chunk> walk(const Bytes &b, size_t at, size_t end) { return walk_source(Flat{b}, at, end); }

// Flattens one level of the tree into a line such as "LIST:hdrl LIST:INFO JUNK", so a single
// comparison checks presence, order and absence of extra chunks. Children are not descended into.
// Tags keep their trailing space, hence "RIFF:AVI " in the tests.
std::string tags_of(const std::vector<Chunk> &chunks) {
    std::string t;
    for (const Chunk &c : chunks) t += (t.empty() ? "" : " ") + c.tag + (c.type.empty() ? "" : ":" + c.type);
    return t;
}

// Bytes a streamed writer hands on: no seeking back.
struct Sink {
    Bytes bytes;
    // Returns the full size to report that the whole block was taken; data is copied because the
    // byte stream reuses its buffer.
    static int write(void *backend, const uint8_t *data, int size) {
        auto *self = static_cast<Sink *>(backend);
        self->bytes.insert(self->bytes.end(), data, data + size);
        return size;
    }
};

// One muxing run over streams set up by video() and audio(). The container keeps pointers to the
// sink and buffer members in the piped case, so the object must stay where it was built. Codec
// fields are to be changed before container_write_header, and finish() is called once, after the
// last packet.
struct AviOutput {
    Container *c = container_alloc();
    Sink sink;
    bool streamed;
    uint8_t buffer[4096];
    explicit AviOutput(bool piped = false) : streamed(piped) {
        c->muxer = &avi_muxer;
        if (streamed) {
            // The null arguments leave out the read and seek callbacks, so output can go forward
            // and nowhere else. EXPECT is used because ASSERT contains a return statement that a
            // constructor cannot have.
            EXPECT_EQ(bytestream_init(&c->byte_stream, buffer, sizeof buffer, 1, &sink, nullptr, Sink::write, nullptr),
                      0);
            // Tells the muxer that it cannot go back to patch sizes; the streamed test shows which
            // fields then keep provisional values.
            c->byte_stream.streamed = 1;
        } else {
            EXPECT_EQ(bytestream_open_dynamic(&c->byte_stream), 0);
        }
    }
    CodecSession *video(int width = 4, int height = 2) {
        CodecSession *cs = container_add_stream(c, 0)->codec_session;
        cs->media_type = MediaType::Video;
        cs->codec_id = Id::RawVideo;
        cs->codec_tag = codec_tag_make('I', '4', '2', '0');
        cs->width = width;
        cs->height = height;
        cs->time_base = {1, 25};
        cs->bit_rate = 96000;
        return cs;
    }
    // The numbers describe 16-bit PCM: one channel at 8000 Hz gives blocks of 2 bytes and 16 *
    // 8000 = 128000 bits per second. The header test relies on this rate in its bytes-per-second
    // value.
    CodecSession *audio(int rate = 8000, int channels = 1) {
        CodecSession *cs = container_add_stream(c, 0)->codec_session;
        cs->media_type = MediaType::Audio;
        cs->codec_id = Id::Pcm16Le;
        cs->sample_rate = rate;
        cs->channels = channels;
        cs->block_align = 2 * channels;
        cs->bit_rate = 16 * rate * channels;
        return cs;
    }
    // dts counts in the stream's time unit, which the header call settles: 1/25 s for the default
    // video and 1/8000 s for the default audio. The const_cast serves a packet field that is not
    // const; the payload has to stay alive for the length of the call.
    int write(int stream, const Bytes &payload, int64_t dts, bool key) {
        Packet p{};
        packet_init(&p);
        p.payload = const_cast<uint8_t *>(payload.data());
        p.payload_size = static_cast<int>(payload.size());
        p.stream_number = stream;
        p.pts = p.dts = dts;
        p.flags = key ? uint32_t{PacketFlag::Key} : 0;
        return container_write_packet(c, &p);
    }
    // The trailer comes first since it completes the index and counts. The piped case must then
    // flush, or the tail would still sit in the 4096-byte buffer. The in-memory case receives an
    // allocated block that is freed here after the copy; a negative size is turned into an empty
    // result.
    Bytes finish() {
        EXPECT_EQ(container_write_trailer(c), 0);
        if (streamed) {
            bytestream_flush(&c->byte_stream);
            return sink.bytes;
        }
        uint8_t *data = nullptr;
        int size = bytestream_close_dynamic(&c->byte_stream, &data);
        Bytes out(data, data + (size > 0 ? size : 0));
        memory_free(data);
        return out;
    }
    ~AviOutput() {
        bytestream_close(&c->byte_stream);
        container_free(c);
    }
};

// Byte i is i * 7 + seed * 31 + 1 modulo 256, so pattern(12, 1) starts 32, 39, 46. Both factors
// are odd, so neighbouring bytes differ and two seeds less than 256 apart give different data; a
// swapped or shifted payload shows up in the comparison.
Bytes pattern(size_t n, int seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(i * 7 + seed * 31 + 1);
    return b;
}

// Returns the first match or null. With type left out a list cannot match, since its type is not
// empty. The pointer refers into the given vector and is valid while that vector lives unchanged.
const Chunk *find(const std::vector<Chunk> &chunks, const std::string &tag, const std::string &type = "") {
    for (const Chunk &c : chunks)
        if (c.tag == tag && c.type == type) return &c;
    return nullptr;
}

TEST(AviWriteTest, PlainFileLayoutHeadersAndIdx1) {
    AviOutput out;
    out.video();
    out.audio();
    ASSERT_EQ(container_write_header(out.c), 0);
    EXPECT_EQ(out.c->streams[0]->time_unit.num, 1);
    EXPECT_EQ(out.c->streams[0]->time_unit.den, 25);
    EXPECT_EQ(out.c->streams[1]->time_unit.den, 8000);
    const Bytes v0 = pattern(12, 1), a0 = pattern(8, 2), v1 = pattern(12, 3), a1 = pattern(5, 4);
    ASSERT_EQ(out.write(0, v0, 0, true), 0);
    ASSERT_EQ(out.write(1, a0, 0, true), 0);
    ASSERT_EQ(out.write(0, v1, 1, false), 0);
    // The time 4 follows on from a0, whose 8 bytes are 4 samples of 2 bytes, so the audio has no
    // gap.
    ASSERT_EQ(out.write(1, a1, 4, true), 0);
    Bytes f = out.finish();

    auto top = walk(f, 0, f.size());
    ASSERT_EQ(tags_of(top), "RIFF:AVI ");
    // The RIFF size leaves out its own tag and size field, 8 bytes together; equality shows that
    // it was patched after the last chunk and that nothing trails the list.
    EXPECT_EQ(top[0].size, f.size() - 8);
    const auto &riff = top[0].children;
    ASSERT_EQ(tags_of(riff), "LIST:hdrl LIST:INFO JUNK LIST:movi idx1");
    EXPECT_EQ(riff[2].size, 1016u);

    const auto &hdrl = riff[0].children;
    ASSERT_EQ(tags_of(hdrl), "avih LIST:strl LIST:strl JUNK");
    size_t h = hdrl[0].data;
    ASSERT_EQ(hdrl[0].size, 56u);
    EXPECT_EQ(le32(f, h), 40000u);       // microseconds per frame
    // Video 96000 plus audio 128000 bits per second is 224000, and 224000 / 8 = 28000.
    EXPECT_EQ(le32(f, h + 4), 28000u);   // bit rates / 8
    EXPECT_EQ(le32(f, h + 12), 0x910u);  // flags
    EXPECT_EQ(le32(f, h + 16), 2u);      // total frames
    EXPECT_EQ(le32(f, h + 24), 2u);      // streams
    EXPECT_EQ(le32(f, h + 28), 0x100000u);
    EXPECT_EQ(le32(f, h + 32), 4u);
    EXPECT_EQ(le32(f, h + 36), 2u);
    // The extended header waits as JUNK: odml, dmlh, 248 zero bytes.
    const Chunk &odml = hdrl[3];
    // 4 bytes "odml", 4 bytes "dmlh", a 4-byte size and 248 bytes of data add up to 260. The space
    // is held in advance so that a file growing past one RIFF list can turn it into a LIST without
    // moving what follows, as check_open_dml verifies.
    ASSERT_EQ(odml.size, 260u);
    EXPECT_EQ(tag_at(f, odml.data), "odml");
    EXPECT_EQ(tag_at(f, odml.data + 4), "dmlh");
    EXPECT_EQ(le32(f, odml.data + 8), 248u);

    struct Expect {
        const char *type;
        uint32_t handler, scale, rate, length, buffer, sample_size;
        const char *id;
    };
    // A sample size of 0 makes the length count chunks, hence 2 for the video. The audio length is
    // bytes over sample size: 8 + 5 = 13, and 13 / 2 = 6 with the odd byte dropped.
    const Expect streams[] = {
        {"vids", codec_tag_make('I', '4', '2', '0'), 1, 25, 2, 0x100000, 0, "00dc"},
        {"auds", 1, 1, 8000, 6, 0x3000, 2, "01wb"},  // 13 bytes of 2-byte samples
    };
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        // Child 0 of hdrl is avih, so stream i sits at 1 + i.
        const auto &strl = hdrl[1 + i].children;
        ASSERT_EQ(tags_of(strl), "strh strf JUNK");
        size_t s = strl[0].data;
        ASSERT_EQ(strl[0].size, 56u);
        EXPECT_EQ(tag_at(f, s), streams[i].type);
        EXPECT_EQ(le32(f, s + 4), streams[i].handler);
        EXPECT_EQ(le32(f, s + 20), streams[i].scale);
        EXPECT_EQ(le32(f, s + 24), streams[i].rate);
        EXPECT_EQ(le32(f, s + 32), streams[i].length);
        EXPECT_EQ(le32(f, s + 36), streams[i].buffer);
        EXPECT_EQ(le32(f, s + 40), 0xFFFFFFFFu);
        EXPECT_EQ(le32(f, s + 44), streams[i].sample_size);
        // Right and bottom edges of the frame rectangle, stored as 16-bit values: the 4 by 2
        // picture for video, zeros for audio.
        EXPECT_EQ(le16(f, s + 52), i == 0 ? 4u : 0u);
        EXPECT_EQ(le16(f, s + 54), i == 0 ? 2u : 0u);
        // The reserved master index.
        const Chunk &junk = strl[2];
        // A 24-byte index header plus 256 entries of 16 bytes makes 4120. The first field, 4, is
        // the entry length in 32-bit words, and the entry count is 0 because this short file has
        // no second RIFF list.
        ASSERT_EQ(junk.size, 4120u);
        EXPECT_EQ(le16(f, junk.data), 4u);
        EXPECT_EQ(le32(f, junk.data + 4), 0u);
        EXPECT_EQ(tag_at(f, junk.data + 8), streams[i].id);
    }
    EXPECT_EQ(hdrl[1].children[1].size, 40u);  // BITMAPINFOHEADER
    EXPECT_EQ(le32(f, hdrl[1].children[1].data + 16), codec_tag_make('I', '4', '2', '0'));
    EXPECT_EQ(le16(f, hdrl[2].children[1].data), 1u);  // PCM format tag

    const auto &info = riff[1].children;
    ASSERT_EQ(tags_of(info), "ISFT");
    ASSERT_EQ(info[0].size, 12u);
    // The size of 12 counts the terminating zero, which is therefore the byte at offset 11.
    EXPECT_EQ(f[info[0].data + 11], 0);

    // Chunks in the order written; the odd payload is padded, its size stays odd.
    const Chunk &movi = riff[3];
    ASSERT_EQ(tags_of(movi.children), "00dc 01wb 00dc 01wb");
    const Bytes *payloads[] = {&v0, &a0, &v1, &a1};
    for (int k = 0; k < 4; k++) {
        const Chunk &c = movi.children[k];
        ASSERT_EQ(c.size, payloads[k]->size());
        EXPECT_EQ(Bytes(f.begin() + c.data, f.begin() + c.data + c.size), *payloads[k]);
    }
    // a1 has 5 bytes, so the byte at offset 5 is the padding; it has to be zero and lies outside
    // the chunk's size.
    EXPECT_EQ(f[movi.children[3].data + 5], 0);

    // idx1: offsets count from the "movi" list type.
    const Chunk &idx1 = riff[4];
    ASSERT_EQ(idx1.size, 4u * 16);
    // Bit 0x10 marks a key frame. The zero belongs to v1, the one packet written with key set to
    // false.
    const uint32_t flags[] = {0x10, 0x10, 0, 0x10};
    for (int k = 0; k < 4; k++) {
        size_t e = idx1.data + 16 * k;
        EXPECT_EQ(tag_at(f, e), movi.children[k].tag);
        EXPECT_EQ(le32(f, e + 4), flags[k]);
        // An entry points at the chunk header, 8 bytes before the data, counted from the list
        // type. The first chunk follows the 4 bytes "movi" directly, so its offset is 4.
        EXPECT_EQ(le32(f, e + 8), movi.children[k].data - 8 - movi.data);
        EXPECT_EQ(le32(f, e + 12), movi.children[k].size);
    }
}

TEST(AviWriteTest, InfoEntriesAndBitExact) {
    AviOutput out;
    // The flag on the one stream is enough to keep the ISFT entry out of the INFO list; the tag
    // comparison below fails if it appears.
    out.video()->flags |= CodecFlag::BitExact;
    std::strcpy(out.c->title, "Odd");    // 4 bytes with the terminator
    std::strcpy(out.c->author, "Even");  // 5: padded
    out.c->track = 12345;
    ASSERT_EQ(container_write_header(out.c), 0);
    Bytes f = out.finish();
    auto top = walk(f, 0, f.size());
    ASSERT_EQ(top.size(), 1u);
    const Chunk *info = find(top[0].children, "LIST", "INFO");
    ASSERT_NE(info, nullptr);
    ASSERT_EQ(tags_of(info->children), "INAM IART IPRT");
    EXPECT_EQ(info->children[0].size, 4u);
    EXPECT_EQ(info->children[1].size, 5u);
    // The track number is cut to three characters: 12345 is stored as "123". Building the string
    // from a char pointer stops at the terminator, so this also depends on one being stored.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&f[info->children[2].data])), "123");
}

// A jump in decoding time is filled with empty chunks that count as frames.
TEST(AviWriteTest, DtsJumpWritesEmptyChunks) {
    AviOutput out;
    out.video();
    ASSERT_EQ(container_write_header(out.c), 0);
    const Bytes frame = pattern(12, 5);
    // Eleven packets at times 0 to 10 set a steady rhythm. The next comes at 13, so times 11 and
    // 12 are missing and chunks 11 and 12 are the fillers: 11 + 2 + 1 = 14 chunks.
    for (int i = 0; i <= 10; i++) ASSERT_EQ(out.write(0, frame, i, true), 0);
    ASSERT_EQ(out.write(0, frame, 13, true), 0);
    Bytes f = out.finish();
    // The children are copied out, because the vector returned by walk dies at the end of this
    // statement and a reference into it would dangle.
    auto riff = walk(f, 0, f.size())[0].children;
    const Chunk *movi = find(riff, "LIST", "movi");
    ASSERT_NE(movi, nullptr);
    ASSERT_EQ(movi->children.size(), 14u);
    for (int k = 0; k < 14; k++) EXPECT_EQ(movi->children[k].size, k == 11 || k == 12 ? 0u : 12u) << k;
    const Chunk *idx1 = find(riff, "idx1");
    ASSERT_NE(idx1, nullptr);
    EXPECT_EQ(idx1->size, 14u * 16);
    EXPECT_EQ(le32(f, idx1->data + 11 * 16 + 4), 0u);  // filler chunks are not key frames
    const auto &hdrl = riff[0].children;
    // The file total and the stream length both include the two fillers. Without them the frame at
    // time 13 would play at position 11.
    EXPECT_EQ(le32(f, hdrl[0].data + 16), 14u);
    EXPECT_EQ(le32(f, hdrl[1].children[0].data + 32), 14u);
}

// A wild jump does not fill the disk: the run of empty chunks is bounded.
TEST(AviWriteTest, HugeDtsJumpIsBounded) {
    AviOutput out;
    out.video();
    ASSERT_EQ(container_write_header(out.c), 0);
    const Bytes frame = pattern(4, 6);
    ASSERT_EQ(out.write(0, frame, 0, true), 0);
    // Filling this gap in full would take about 1.1 million million chunks. The two real packets
    // plus the limit are what the movi list may hold.
    ASSERT_EQ(out.write(0, frame, int64_t{1} << 40, true), 0);
    Bytes f = out.finish();
    auto riff = walk(f, 0, f.size())[0].children;
    const Chunk *movi = find(riff, "LIST", "movi");
    ASSERT_NE(movi, nullptr);
    EXPECT_EQ(movi->children.size(), size_t(2 + AVI_MAX_FILLER_CHUNKS));
}

// Streams with a fixed block size count bytes, never chunks: no filling.
TEST(AviWriteTest, BlockAlignedAudioIsNotFilled) {
    AviOutput out;
    out.audio();
    ASSERT_EQ(container_write_header(out.c), 0);
    ASSERT_EQ(out.write(0, pattern(8, 1), 0, true), 0);
    // The first packet covers samples 0 to 3, so time 400 leaves a gap of 396 samples. It must
    // leave no trace: two chunks, and a length made up of the written bytes alone.
    ASSERT_EQ(out.write(0, pattern(8, 2), 400, true), 0);
    Bytes f = out.finish();
    auto riff = walk(f, 0, f.size())[0].children;
    EXPECT_EQ(find(riff, "LIST", "movi")->children.size(), 2u);
    EXPECT_EQ(le32(f, riff[0].children[1].children[0].data + 32), 8u);  // 16 bytes / 2
}

TEST(AviWriteTest, StreamedOutputKeepsProvisionalValues) {
    AviOutput out(true);
    out.video();
    out.audio();
    ASSERT_EQ(container_write_header(out.c), 0);
    ASSERT_EQ(out.write(0, pattern(12, 1), 0, true), 0);
    ASSERT_EQ(out.write(1, pattern(8, 2), 0, true), 0);
    Bytes f = out.finish();
    ASSERT_GT(f.size(), 12u);
    EXPECT_EQ(tag_at(f, 0), "RIFF");
    EXPECT_EQ(tag_at(f, 8), "AVI ");
    // The header lists carry their sizes; the RIFF and movi sizes stay open.
    size_t movi = 12;
    // Steps over hdrl, INFO and JUNK by their own sizes, 8 header bytes each, starting at 12, just
    // past "RIFF", its size and "AVI ". The walker cannot start at 0 here, since it relies on the
    // outer size.
    for (int k = 0; k < 3; k++) movi += 8 + le32(f, movi + 4);
    ASSERT_LT(movi + 12, f.size());
    auto chunks = walk(f, 12, movi);
    ASSERT_EQ(tags_of(chunks), "LIST:hdrl LIST:INFO JUNK");
    const auto &hdrl = chunks[0].children;
    // No JUNK is reserved in hdrl or in the stream lists: those places are filled in by seeking
    // back, which a pipe does not allow.
    ASSERT_EQ(tags_of(hdrl), "avih LIST:strl LIST:strl");
    // Compared with 0x910 in the seekable file, the index bit 0x10 is clear, matching the movi
    // list below that has no idx1 after it.
    EXPECT_EQ(le32(f, hdrl[0].data + 12), 0x900u);
    EXPECT_EQ(le32(f, hdrl[0].data + 16), 0u);
    for (int i = 1; i <= 2; i++) {
        EXPECT_EQ(tags_of(hdrl[i].children), "strh strf");
        // The true length is unknown when the header goes out, so a large provisional value stays
        // in place of the count.
        EXPECT_EQ(le32(f, hdrl[i].children[0].data + 32), 0x40000000u);
    }
    EXPECT_EQ(tag_at(f, movi), "LIST");
    EXPECT_EQ(tag_at(f, movi + 8), "movi");
    // With the movi size open, the walk runs to the end of the file. The comparison thus also
    // shows that the trailer adds no index chunks behind the packets.
    auto inside = walk(f, movi + 12, f.size());
    EXPECT_EQ(tags_of(inside), "00dc 01wb");
}

// Stream numbers are two decimal digits of the chunk id.
TEST(AviWriteTest, ChunkIdsOfStreamTwelve) {
    for (int32_t type : {int32_t(MediaType::Video), int32_t(MediaType::Audio)}) {
        AviOutput out;
        // These streams take the numbers 0 to 11, so the one added next is number 12. Its strl is
        // child 13 of hdrl, after avih and the twelve others.
        for (int i = 0; i < 12; i++) out.audio();
        if (type == MediaType::Video)
            out.video();
        else
            out.audio();
        ASSERT_EQ(container_write_header(out.c), 0);
        ASSERT_EQ(out.write(12, pattern(4, 1), 0, true), 0);
        Bytes f = out.finish();
        auto riff = walk(f, 0, f.size())[0].children;
        const std::string id = type == MediaType::Video ? "12dc" : "12wb";
        EXPECT_EQ(tags_of(find(riff, "LIST", "movi")->children), id);
        const auto &strl = riff[0].children[13].children;
        EXPECT_EQ(tag_at(f, strl[2].data + 8), id);
    }
}

TEST(AviWriteTest, RefusedStreams) {
    {
        AviOutput out;
        // 0x12345 needs 17 bits, while the format tag in an audio strf has 16.
        out.audio()->codec_tag = 0x12345;  // no wave format tag
        EXPECT_EQ(container_write_header(out.c), -1);
    }
    {
        AviOutput out;
        container_add_stream(out.c, 0)->codec_session->media_type = MediaType::Subtitle;
        EXPECT_EQ(container_write_header(out.c), -1);
    }
    {
        AviOutput out;
        CodecSession *cs = out.audio();
        cs->bit_rate = 0;  // nothing to take a rate from
        // PCM's own tag, so the refusal cannot come from the tag as it does in the first case.
        cs->codec_tag = 1;
        EXPECT_EQ(container_write_header(out.c), -1);
    }
}

}  // namespace

namespace {

// Files written through the file protocol, read back by GStreamer and mediainfo.
class AviToolTest : public ::testing::Test {
protected:
    // A skip or a failed ASSERT here keeps the test body from running. The formats are registered
    // before the body starts because it looks up the muxer by file name and opens files by format.
    void SetUp() override {
        if (!test_support::have_program("gst-launch-1.0")) GTEST_SKIP() << "GStreamer is missing";
        dir_ = test_support::make_temp_dir("avi_writer_test");
        ASSERT_FALSE(dir_.empty());
        format_registry_register_all();
    }
    void TearDown() override { test_support::remove_tree(dir_); }
    // Gives the shell's exit status, 0 on success. In a pipeline that is the status of the last
    // command, so the cat in the piped test does not count. The cd lets commands use bare file
    // names.
    int run(const std::string &command) {
        return std::system(("cd '" + dir_ + "' && " + command + " >/dev/null 2>&1").c_str());
    }
    // Trailing line ends are stripped so that a printed count can be compared directly with
    // std::to_string.
    std::string output(const std::string &command) {
        std::string text = test_support::shell_output("cd '" + dir_ + "' && " + command + " 2>/dev/null");
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        return text;
    }
    Bytes file(const std::string &name) { return test_support::read_file(dir_ + "/" + name); }
    std::string dir_;
};

TEST_F(AviToolTest, GStreamerAndMediainfoReadRawVideoAndPcm) {
    const int width = 32, height = 16, frames = 30;
    // I420 holds a full-size luma plane and two quarter-size chroma planes: 32 * 16 * 3 / 2 = 768
    // bytes.
    const size_t frame_size = width * height * 3 / 2;
    const std::string name = dir_ + "/out.avi";
    Container *c = container_alloc();
    c->muxer = muxer_guess(nullptr, name.c_str(), nullptr);
    ASSERT_EQ(c->muxer, &avi_muxer);
    CodecSession *v = container_add_stream(c, 0)->codec_session;
    v->media_type = MediaType::Video;
    v->codec_id = Id::RawVideo;
    v->codec_tag = codec_tag_make('I', '4', '2', '0');
    v->width = width;
    v->height = height;
    v->time_base = {1, 25};
    CodecSession *a = container_add_stream(c, 0)->codec_session;
    a->media_type = MediaType::Audio;
    a->codec_id = Id::Pcm16Le;
    a->sample_rate = 8000;
    a->channels = 2;
    a->block_align = 4;
    a->bit_rate = 256000;
    ASSERT_EQ(container_set_output_parameters(c, nullptr), 0);
    ASSERT_EQ(bytestream_open_url(&c->byte_stream, name.c_str(), ProtocolOpenFlag::WriteOnly), 0);
    ASSERT_EQ(container_write_header(c), 0);
    Bytes video, audio;
    for (int i = 0; i < frames; i++) {
        Bytes picture = pattern(frame_size, i);
        // The seeds 0 to 29 for pictures and 100 to 129 for sound do not overlap, so a packet
        // delivered out of order or to the wrong stream changes the collected bytes.
        Bytes samples = pattern(1280, 100 + i);  // 1/25 s of 8000 Hz stereo
        video.insert(video.end(), picture.begin(), picture.end());
        audio.insert(audio.end(), samples.begin(), samples.end());
        for (int s = 0; s < 2; s++) {
            Packet p{};
            packet_init(&p);
            const Bytes &payload = s == 0 ? picture : samples;
            p.payload = const_cast<uint8_t *>(payload.data());
            p.payload_size = int(payload.size());
            p.stream_number = s;
            p.flags = PacketFlag::Key;
            ASSERT_EQ(container_write_interleaved(c, &p), 0);
        }
    }
    ASSERT_EQ(container_write_trailer(c), 0);
    EXPECT_EQ(container_close_output(c), 0);

    ASSERT_EQ(run("gst-launch-1.0 -q filesrc location=out.avi ! avidemux name=d d.video_0 ! queue ! filesink "
                  "location=v.raw d.audio_0 ! queue ! filesink location=a.raw"),
              0);
    EXPECT_EQ(file("v.raw"), video);
    EXPECT_EQ(file("a.raw"), audio);
    // Frame by frame: as many buffers as frames, each of one frame's size.
    std::string sizes = output(
        "gst-launch-1.0 -v filesrc location=out.avi ! avidemux name=d d.video_0 ! identity "
        "silent=false ! fakesink | grep -c 'chain.*" +
        std::to_string(frame_size) + " bytes'");
    EXPECT_EQ(sizes, std::to_string(frames));
    if (test_support::have_program("mediainfo")) {
        EXPECT_EQ(output("mediainfo --Inform='Video;%FrameCount%' out.avi"), std::to_string(frames));
        // 1280 bytes at 4 bytes per stereo sample are 320 samples per packet, 9600 over 30
        // packets.
        EXPECT_EQ(output("mediainfo --Inform='Audio;%SamplingCount%' out.avi"), std::to_string(frames * 320));
    }

    // Our own reader, when one is registered for AVI: the same packets.
    Container *in = nullptr;
    int r = container_open_input_file(&in, name.c_str(), nullptr, 0, nullptr);
    // By now the GStreamer and mediainfo checks have run, and failures among them stay reported;
    // the skip leaves out just the reading below.
    if (r == ResultCode::UnknownFormat) GTEST_SKIP() << "no AVI reader registered";
    ASSERT_EQ(r, 0);
    ASSERT_EQ(in->stream_count, 2u);
    Bytes got[2];
    int counts[2] = {0, 0};
    for (;;) {
        Packet p{};
        if (container_read_raw_packet(in, &p) < 0) break;
        // The stream number indexes got and counts, so it is checked against both ends first. The
        // packet is released on either path, after its bytes were copied.
        if (p.stream_number >= 0 && p.stream_number < 2) {
            got[p.stream_number].insert(got[p.stream_number].end(), p.payload, p.payload + p.payload_size);
            counts[p.stream_number]++;
        }
        packet_release(&p);
    }
    container_close_input(in);
    EXPECT_EQ(counts[0], frames);
    EXPECT_EQ(got[0], video);
    EXPECT_EQ(got[1], audio);
}

}  // namespace

namespace {

// A seekable output kept in memory block by block; blocks never written
// with a non-zero byte stay absent and read as zeros, so a file of more
// than 1 GiB of empty pictures costs little memory.
struct SparseFile {
    static constexpr int64_t BLOCK = 4096;
    std::vector<std::unique_ptr<uint8_t[]>> blocks;
    int64_t position = 0;
    int64_t size = 0;

    // Splits a write at block borders: 10 bytes at position 4090 become 6 bytes at the end of
    // block 0 and 4 at the start of block 1. position moves once, after the loop, so at is
    // computed from an unchanged start.
    static int write(void *backend, const uint8_t *data, int n) {
        auto *f = static_cast<SparseFile *>(backend);
        for (int done = 0; done < n;) {
            int64_t at = f->position + done;
            size_t b = size_t(at / BLOCK);
            int offset = int(at % BLOCK);
            int part = int(std::min<int64_t>(BLOCK - offset, n - done));
            bool zero = true;
            for (int i = 0; i < part && zero; i++) zero = data[done + i] == 0;
            if (b >= f->blocks.size()) f->blocks.resize(b + 1);
            // The trailing parentheses zero the new block, so bytes around the written part read
            // as zero, just as they did while the block was absent.
            if (!zero && !f->blocks[b]) f->blocks[b].reset(new uint8_t[BLOCK]());
            // Zeros are copied too when the block exists, since they may overwrite earlier data;
            // skipping them would leave old bytes behind.
            if (f->blocks[b]) std::memcpy(f->blocks[b].get() + offset, data + done, part);
            done += part;
        }
        f->position += n;
        // The muxer seeks back to patch headers and then writes far below the end, so the size may
        // grow but must not follow the position down.
        f->size = std::max(f->size, f->position);
        return n;
    }
    // whence follows SEEK_SET, SEEK_CUR and SEEK_END as 0, 1 and 2. Seeking leaves size alone; a
    // later write is what extends the file.
    static int64_t seek(void *backend, int64_t offset, int whence) {
        auto *f = static_cast<SparseFile *>(backend);
        if (whence == 0)
            f->position = offset;
        else if (whence == 1)
            f->position += offset;
        else if (whence == 2)
            f->position = f->size + offset;
        else
            return -1;
        return f->position;
    }
    uint8_t at(size_t p) const {
        size_t b = p / BLOCK;
        return b < blocks.size() && blocks[b] ? blocks[b][p % BLOCK] : 0;
    }
    uint32_t u32(size_t p) const {
        return at(p) | uint32_t(at(p + 1)) << 8 | uint32_t(at(p + 2)) << 16 | uint32_t(at(p + 3)) << 24;
    }
    std::string tag(size_t p) const { return {char(at(p)), char(at(p + 1)), char(at(p + 2)), char(at(p + 3))}; }
};

// Reads of a file on disk.
struct DiskFile {
    FILE *f = nullptr;
    explicit DiskFile(const std::string &name) : f(std::fopen(name.c_str(), "rb")) {}
    // The struct owns the handle, so it is passed by reference: a copy would close the same FILE
    // twice.
    ~DiskFile() {
        if (f) std::fclose(f);
    }
    void get(size_t p, uint8_t *out, size_t n) const {
        // Clearing first makes a failed open, a failed seek or a short read yield zeros instead of
        // stale stack bytes, as SparseFile does for absent blocks.
        std::memset(out, 0, n);
        if (f && fseeko(f, off_t(p), SEEK_SET) == 0) (void)!std::fread(out, 1, n, f);
    }
    uint32_t u32(size_t p) const {
        uint8_t b[4];
        get(p, b, 4);
        return b[0] | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    }
    std::string tag(size_t p) const {
        uint8_t b[4];
        get(p, b, 4);
        return std::string(reinterpret_cast<const char *>(b), 4);
    }
};

struct OpenDmlExpect {
    int64_t video_frames;
    int64_t audio_bytes;
    uint32_t audio_sample_size;
};

// Checks the whole OpenDML layout of a file with one video and one audio
// stream against the chunks the file holds.
template <class Source>
void check_open_dml(const Source &f, size_t file_size, const OpenDmlExpect &expect) {
    auto top = walk_source(f, 0, file_size);
    ASSERT_GE(top.size(), 2u);
    // Each list was accepted by the walker, yet it would also stop quietly before a short tail;
    // this makes sure that the last list, with its padding, ends the file.
    EXPECT_EQ(top.back().data + top.back().size + (top.back().size & 1), file_size);
    ASSERT_EQ(top[0].type, "AVI ");
    for (size_t r = 1; r < top.size(); r++) {
        EXPECT_EQ(top[r].tag + top[r].type, "RIFFAVIX");
        EXPECT_EQ(tags_of(top[r].children), "LIST:movi");
    }
    const auto &riff0 = top[0].children;
    ASSERT_EQ(tags_of(riff0), "LIST:hdrl LIST:INFO JUNK LIST:movi idx1");
    const auto &hdrl = riff0[0].children;
    // In a short file the last entry is JUNK; here the reserved space has become the odml list.
    // Its dmlh value counts the frames of the whole file, unlike the avih total checked at the
    // end.
    ASSERT_EQ(tags_of(hdrl), "avih LIST:strl LIST:strl LIST:odml");
    ASSERT_EQ(tags_of(hdrl[3].children), "dmlh");
    EXPECT_EQ(f.u32(hdrl[3].children[0].data), uint32_t(expect.video_frames));

    const char *ids[2] = {"00dc", "01wb"};
    const char *ix_tags[2] = {"ix00", "ix01"};
    int64_t chunks_total[2] = {0, 0};
    int64_t bytes_total[2] = {0, 0};
    int64_t first_movi_chunks = 0;
    for (size_t r = 0; r < top.size(); r++) {
        SCOPED_TRACE("RIFF list " + std::to_string(r));
        const Chunk *movi = find(top[r].children, "LIST", "movi");
        ASSERT_NE(movi, nullptr);
        std::vector<const Chunk *> data[2];
        const Chunk *ix[2] = {nullptr, nullptr};
        for (const Chunk &c : movi->children) {
            for (int s = 0; s < 2; s++) {
                if (c.tag == ids[s]) data[s].push_back(&c);
                if (c.tag == ix_tags[s]) ix[s] = &c;
            }
        }
        // Counts data chunks without the ix chunks, because idx1 covers the first RIFF list and
        // has 16 bytes for each data chunk there.
        if (r == 0) first_movi_chunks = int64_t(data[0].size() + data[1].size());
        for (int s = 0; s < 2; s++) {
            SCOPED_TRACE(ids[s]);
            ASSERT_NE(ix[s], nullptr);
            const size_t d = ix[s]->data;
            // A standard index is a 24-byte header followed by 8 bytes per chunk: a 32-bit offset
            // and a 32-bit size.
            EXPECT_EQ(ix[s]->size, 24 + 8 * data[s].size());
            EXPECT_EQ(f.u32(d) >> 24, 1u);  // index of chunks
            EXPECT_EQ(f.u32(d + 4), data[s].size());
            EXPECT_EQ(f.tag(d + 8), ids[s]);
            // The 64-bit base offset is stored as two halves, low one first. Entry offsets are
            // relative to it, which keeps them within 32 bits even far into a large file.
            EXPECT_EQ(f.u32(d + 12) | uint64_t(f.u32(d + 16)) << 32, movi->data);
            int64_t bytes = 0;
            for (size_t k = 0; k < data[s].size(); k++) {
                // Unlike idx1, these offsets lead to the chunk's data and not to its header.
                EXPECT_EQ(movi->data + f.u32(d + 24 + 8 * k), data[s][k]->data) << k;
                // The top bit of the size would mark a chunk that is not a key frame. The packets
                // here are written as key frames, so the plain size must match.
                EXPECT_EQ(f.u32(d + 28 + 8 * k), data[s][k]->size) << k;  // all key frames
                bytes += data[s][k]->size;
            }
            chunks_total[s] += int64_t(data[s].size());
            bytes_total[s] += bytes;
            // The stream's master index points at this list's standard index.
            const Chunk &indx = hdrl[1 + s].children[2];
            ASSERT_EQ(indx.tag, "indx");
            EXPECT_EQ(f.u32(indx.data + 4), top.size());
            // Master index entries are 16 bytes after a 24-byte header, one per RIFF list, in file
            // order: list 1 has its entry at offset 40.
            const size_t e = indx.data + 24 + 16 * r;
            // The entry holds the absolute position of the index chunk's header, 8 bytes before d,
            // and the size next to it counts that header as well.
            EXPECT_EQ(f.u32(e) | uint64_t(f.u32(e + 4)) << 32, d - 8);
            EXPECT_EQ(f.u32(e + 8), ix[s]->size + 8);
            // The duration is in stream units: chunks for video, samples for audio, so audio bytes
            // are divided by 4 in the tests that call this.
            EXPECT_EQ(f.u32(e + 12), s == 0 ? uint32_t(data[s].size()) : uint32_t(bytes / expect.audio_sample_size));
        }
    }
    EXPECT_EQ(chunks_total[0], expect.video_frames);
    EXPECT_EQ(bytes_total[1], expect.audio_bytes);
    EXPECT_EQ(riff0[4].size, 16 * first_movi_chunks);
    EXPECT_EQ(f.u32(hdrl[1].children[0].data + 32), uint32_t(expect.video_frames));
    EXPECT_EQ(f.u32(hdrl[2].children[0].data + 32), uint32_t(expect.audio_bytes / expect.audio_sample_size));
    // The avih total is the video count when the first list was closed,
    // with the chunk that caused the continuation.
    const Chunk *movi1 = find(top[1].children, "LIST", "movi");
    int64_t first_video = 0;
    for (const Chunk &c : find(riff0, "LIST", "movi")->children) first_video += c.tag == ids[0];
    // Adds one if the second list opens with a video chunk. That packet had already been counted
    // when its arrival closed the first list.
    first_video += !movi1->children.empty() && movi1->children[0].tag == ids[0];
    EXPECT_EQ(f.u32(hdrl[0].data + 16), uint32_t(first_video));
}

constexpr int BIG_WIDTH = 2048, BIG_HEIGHT = 1024, BIG_FRAMES = 400;
// 2048 * 1024 * 3 / 2 is 3145728 bytes a picture, so 400 pictures make 1258291200 bytes, past the
// 1073741824 of a gibibyte.
constexpr int BIG_FRAME_SIZE = BIG_WIDTH * BIG_HEIGHT * 3 / 2;
// 48000 / 25 = 1920 samples of 4 bytes, 7680 bytes, the sound that goes with one picture.
constexpr int BIG_AUDIO_SIZE = 48000 / 25 * 4;

void add_big_streams(Container *c) {
    CodecSession *v = container_add_stream(c, 0)->codec_session;
    v->media_type = MediaType::Video;
    v->codec_id = Id::RawVideo;
    v->codec_tag = codec_tag_make('I', '4', '2', '0');
    v->width = BIG_WIDTH;
    v->height = BIG_HEIGHT;
    v->time_base = {1, 25};
    CodecSession *a = container_add_stream(c, 0)->codec_session;
    a->media_type = MediaType::Audio;
    a->codec_id = Id::Pcm16Le;
    a->sample_rate = 48000;
    a->channels = 2;
    a->block_align = 4;
    a->bit_rate = 48000 * 32;
}

// Pictures of zeros but for their number in the first bytes.
void write_big_packets(Container *c) {
    Bytes picture(BIG_FRAME_SIZE), samples = pattern(BIG_AUDIO_SIZE, 9);
    for (int i = 0; i < BIG_FRAMES; i++) {
        // Stores i + 1 in little-endian order, so the last picture starts 90 01 00 00, which is
        // 400. Counting from 1 keeps the number apart from the zeros that fill the rest of the
        // picture.
        for (int k = 0; k < 4; k++) picture[k] = uint8_t((i + 1) >> (8 * k));
        for (int s = 0; s < 2; s++) {
            Packet p{};
            packet_init(&p);
            const Bytes &payload = s == 0 ? picture : samples;
            p.payload = const_cast<uint8_t *>(payload.data());
            p.payload_size = int(payload.size());
            p.stream_number = s;
            p.flags = PacketFlag::Key;
            // A failed ASSERT returns from this helper alone; the calling test goes on with its
            // trailer and its own checks.
            ASSERT_EQ(container_write_interleaved(c, &p), 0);
        }
    }
}

TEST(AviWriteTest, OpenDmlPastOneGibibyte) {
    SparseFile sparse;
    Container *c = container_alloc();
    c->muxer = &avi_muxer;
    uint8_t *buffer = static_cast<uint8_t *>(memory_alloc(BYTESTREAM_DEFAULT_BUFFER_SIZE));
    EXPECT_EQ(bytestream_init(&c->byte_stream, buffer, BYTESTREAM_DEFAULT_BUFFER_SIZE, 1, &sparse, nullptr,
                              SparseFile::write, SparseFile::seek),
              0);
    add_big_streams(c);
    ASSERT_EQ(container_write_header(c), 0);
    write_big_packets(c);
    ASSERT_EQ(container_write_trailer(c), 0);
    // The flush has to precede the error query and the reads of sparse, since the last bytes may
    // still be in the buffer. The buffer was allocated by this test and is freed by it, after that
    // last use.
    bytestream_flush(&c->byte_stream);
    EXPECT_EQ(bytestream_get_error(&c->byte_stream), 0);
    memory_free(buffer);
    container_free(c);
    ASSERT_GT(sparse.size, AVI_RIFF_LIST_LIMIT);
    // The audio total is 400 * 7680 = 3072000 bytes, which at 4 bytes per sample gives a stream
    // length of 768000.
    check_open_dml(sparse, size_t(sparse.size), {BIG_FRAMES, int64_t{BIG_FRAMES} * BIG_AUDIO_SIZE, 4});
}

// More than 1 GiB on disk, read back by GStreamer and by our own reader.
// Label "long": runs only with MEDIACONV_LONG_TESTS=1.
class AviWriteLongTest : public AviToolTest {};

TEST_F(AviWriteLongTest, GibibyteFileReadsToItsLastFrame) {
    const char *on = std::getenv("MEDIACONV_LONG_TESTS");
    if (!on || std::strcmp(on, "1") != 0) GTEST_SKIP() << "set MEDIACONV_LONG_TESTS=1";
    const std::string name = dir_ + "/big.avi";
    Container *c = container_alloc();
    c->muxer = &avi_muxer;
    add_big_streams(c);
    ASSERT_EQ(container_set_output_parameters(c, nullptr), 0);
    ASSERT_EQ(bytestream_open_url(&c->byte_stream, name.c_str(), ProtocolOpenFlag::WriteOnly), 0);
    ASSERT_EQ(container_write_header(c), 0);
    write_big_packets(c);
    ASSERT_EQ(container_write_trailer(c), 0);
    ASSERT_EQ(container_close_output(c), 0);
    struct stat st {};
    ASSERT_EQ(stat(name.c_str(), &st), 0);
    ASSERT_GT(st.st_size, AVI_RIFF_LIST_LIMIT);
    {
        DiskFile disk(name);
        check_open_dml(disk, size_t(st.st_size), {BIG_FRAMES, int64_t{BIG_FRAMES} * BIG_AUDIO_SIZE, 4});
    }

    // GStreamer: every picture, the last one with its number.
    std::string count = output(
        "gst-launch-1.0 -v filesrc location=big.avi ! avidemux name=d d.video_0 ! queue ! "
        "identity silent=false ! fakesink d.audio_0 ! queue ! fakesink | grep -c 'chain.*" +
        std::to_string(BIG_FRAME_SIZE) + " bytes'");
    EXPECT_EQ(count, std::to_string(BIG_FRAMES));
    std::string last = output(
        "gst-launch-1.0 -q filesrc location=big.avi ! avidemux name=d d.video_0 ! queue ! "
        "filesink location=/dev/stdout d.audio_0 ! queue ! fakesink | tail -c " +
        std::to_string(BIG_FRAME_SIZE) + " | head -c 4 | od -An -tu4");
    // tail keeps the last picture, head its first four bytes, and od prints them as one unsigned
    // number in host byte order. std::stoul skips od's leading spaces but throws on empty text,
    // hence the "0", which then fails the comparison.
    EXPECT_EQ(std::stoul(last.empty() ? "0" : last), unsigned(BIG_FRAMES));
    if (test_support::have_program("mediainfo")) {
        EXPECT_EQ(output("mediainfo --Inform='Video;%FrameCount%' big.avi"), std::to_string(BIG_FRAMES));
    }

    // Our reader, when one is registered for AVI.
    Container *in = nullptr;
    int r = container_open_input_file(&in, name.c_str(), nullptr, 0, nullptr);
    if (r == ResultCode::UnknownFormat) GTEST_SKIP() << "no AVI reader registered";
    ASSERT_EQ(r, 0);
    int video = 0;
    uint32_t last_number = 0;
    for (;;) {
        Packet p{};
        if (container_read_raw_packet(in, &p) < 0) break;
        // The size test lets complete pictures alone count, and last_number keeps the number of
        // the latest one, so a file cut short shows up in either value.
        if (p.stream_number == 0 && p.payload_size == BIG_FRAME_SIZE) {
            video++;
            last_number = p.payload[0] | uint32_t(p.payload[1]) << 8 | uint32_t(p.payload[2]) << 16 |
                          uint32_t(p.payload[3]) << 24;
        }
        packet_release(&p);
    }
    container_close_input(in);
    EXPECT_EQ(video, BIG_FRAMES);
    EXPECT_EQ(last_number, unsigned(BIG_FRAMES));
}

// What a pipe receives reads in GStreamer, from a file and from a pipe.
TEST_F(AviToolTest, StreamedOutputReadsInGStreamer) {
    AviOutput out(true);
    out.video(8, 4);
    out.audio();
    ASSERT_EQ(container_write_header(out.c), 0);
    Bytes video, audio;
    for (int i = 0; i < 10; i++) {
        // 8 * 4 * 3 / 2 = 48 bytes a picture, and 640 bytes are 320 mono samples, 1/25 s at 8000
        // Hz. The sound's times therefore advance by 320 per picture.
        Bytes picture = pattern(48, i), samples = pattern(640, 50 + i);
        ASSERT_EQ(out.write(0, picture, i, true), 0);
        ASSERT_EQ(out.write(1, samples, i * 320, true), 0);
        video.insert(video.end(), picture.begin(), picture.end());
        audio.insert(audio.end(), samples.begin(), samples.end());
    }
    Bytes f = out.finish();
    FILE *file_out = std::fopen((dir_ + "/piped.avi").c_str(), "wb");
    ASSERT_NE(file_out, nullptr);
    std::fwrite(f.data(), 1, f.size(), file_out);
    std::fclose(file_out);
    ASSERT_EQ(run("gst-launch-1.0 -q filesrc location=piped.avi ! avidemux name=d d.video_0 ! queue ! filesink "
                  "location=v.raw d.audio_0 ! queue ! filesink location=a.raw"),
              0);
    EXPECT_EQ(file("v.raw"), video);
    EXPECT_EQ(file("a.raw"), audio);
    // fdsrc reads standard input, which is a pipe here, so the demuxer must manage front to back,
    // without seeking to the end for an index or a size.
    ASSERT_EQ(run("cat piped.avi | gst-launch-1.0 -q fdsrc ! avidemux name=d d.video_0 ! queue ! filesink "
                  "location=pv.raw d.audio_0 ! queue ! filesink location=pa.raw"),
              0);
    EXPECT_EQ(file("pv.raw"), video);
    EXPECT_EQ(file("pa.raw"), audio);
}

}  // namespace
