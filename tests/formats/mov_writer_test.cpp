/*
 * Drives the QuickTime/MP4 writer and the H.264 start code conversion from packets to finished
 * bytes, then checks those bytes with a box parser of its own, so that a mistake in the writer
 * cannot hide in the reader. In the usual path a MovOutput sets up streams over growing memory,
 * takes header and packets, and finish() writes the trailer and hands back the file; walk_file
 * turns that into a tree of Box offsets, and the be16/be32/slice helpers read fields at them. The
 * tree holds positions only, so bytes and tree must both stay alive while a test looks at them.
 * Files past 4 GiB use a sparse in-memory backend instead, or a real file when an environment
 * variable asks for it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "container/bytestream.h"
#include "container/container.h"
#include "container/format_registry.h"
#include "container/input_open.h"
#include "container/protocol.h"
#include "container/read_frame.h"
#include "container/output.h"
#include "container/riff.h"
#include "formats/avc_config.h"
#include "formats/format_list.h"
#include "formats/mov_writer.h"
#include "util/memory.h"
#include "support/test_files.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Id = CodecIdentifier;

// Box fields are big-endian. The at() calls make an offset past the end throw, so a box cut short
// fails the test instead of reading foreign memory. The casts come before the shifts because a
// byte promoted to int could not take a shift by 24 without reaching the sign bit.
uint32_t be32(const Bytes &b, size_t at) {
    return uint32_t(b.at(at)) << 24 | uint32_t(b.at(at + 1)) << 16 | uint32_t(b.at(at + 2)) << 8 | b.at(at + 3);
}
unsigned be16(const Bytes &b, size_t at) { return unsigned(b.at(at)) << 8 | b.at(at + 1); }
uint64_t be64(const Bytes &b, size_t at) { return uint64_t(be32(b, at)) << 32 | be32(b, at + 4); }
// The explicit length of 4 keeps NUL bytes in the result. The terminator box, whose type is four
// zero bytes, and tags such as 'm' 's' 00 20 therefore still compare as full four-byte types.
std::string type_at(const Bytes &b, size_t at) { return std::string(reinterpret_cast<const char *>(&b.at(at)), 4); }
// Does no range check of its own: at + n must lie within b.
Bytes slice(const Bytes &b, size_t at, size_t n) { return Bytes(b.begin() + long(at), b.begin() + long(at + n)); }

// A box as the ISO base media layout defines it, walked without the writer's code.
struct Box {
    std::string type;
    size_t start = 0;    // of the header
    size_t payload = 0;  // first byte after the header
    size_t end = 0;
    std::vector<Box> children;
    // Returns the first child of that type, or null, looking one level down only. The pointer
    // leads into the children vector, which is why the tests keep the whole tree in a named
    // variable while they use boxes from it.
    const Box *find(const std::string &t) const {
        for (const Box &c : children)
            if (c.type == t) return &c;
        return nullptr;
    }
    // Follows a path such as "edts/elst" one part at a time: "edts" first, then from moves to 5
    // and "elst" is looked up inside it. A part that is not there throws with the full path in the
    // message, so callers need no null check; an optional box has to be looked up with find(). An
    // empty path yields the box itself.
    const Box &get(const std::string &path) const {
        const Box *b = this;
        size_t from = 0;
        while (from < path.size()) {
            size_t slash = path.find('/', from);
            std::string part = path.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
            b = b->find(part);
            if (!b) throw std::runtime_error("no box " + path);
            from = slash == std::string::npos ? path.size() : slash + 1;
        }
        return *b;
    }
    std::vector<const Box *> all(const std::string &t) const {
        std::vector<const Box *> out;
        for (const Box &c : children)
            if (c.type == t) out.push_back(&c);
        return out;
    }
};

// Where the children of a box begin, relative to its payload; -1: no children.
long children_offset(const std::string &t) {
    // These boxes hold nothing but other boxes, so their children start right at the payload. A
    // container type not listed here comes out as a leaf with no children, and get() on a path
    // through it throws.
    static const char *plain[] = {"moov", "trak", "mdia", "minf", "dinf", "stbl", "edts", "udta", "ilst", "wave"};
    for (const char *p : plain)
        if (t == p) return 0;
    // A version and flags word of 4 bytes comes before the children here.
    if (t == "meta") return 4;
    // The children follow the version and flags word and the entry count, 4 bytes each.
    if (t == "stsd") return 8;
    return -1;
}

// Declared ahead because walk and read_box call each other: walk reads one box after another, and
// read_box walks the inside of a box that has children. The entries flag says that the boxes found
// are sample entries, whose inside begins with fixed fields rather than with boxes.
std::vector<Box> walk(const Bytes &b, size_t at, size_t end, bool entries = false);

Box read_box(const Bytes &b, size_t at, size_t end, bool entry) {
    Box box;
    box.start = at;
    uint64_t size = be32(b, at);
    box.type = type_at(b, at + 4);
    box.payload = at + 8;
    // A size of 1 means that the real size follows the type as a 64-bit number, which makes the
    // header 16 bytes instead of 8.
    if (size == 1) {
        size = be64(b, at + 8);
        box.payload = at + 16;
    }
    // EXPECT rather than ASSERT, since the ASSERT macros return without a value and cannot be used
    // in a function that returns a Box. Reading therefore goes on after a bad size, and the next
    // steps have to cope with one.
    EXPECT_GE(size, box.payload - at) << box.type;
    EXPECT_LE(at + size, end) << "box " << box.type << " at " << at << " runs past its parent";
    // The end is held within the parent, so one wrong size is reported once and does not send the
    // walk over the bytes of other boxes.
    box.end = std::min<size_t>(at + size, end);
    if (entry) return box;  // sample entries: read by the tests themselves
    long offset = children_offset(box.type);
    if (offset >= 0) box.children = walk(b, box.payload + size_t(offset), box.end, box.type == "stsd");
    return box;
}

std::vector<Box> walk(const Bytes &b, size_t at, size_t end, bool entries) {
    std::vector<Box> out;
    // A header needs 8 bytes. Fewer than that at the end stop the loop and show up in the check
    // after it as leftover bytes.
    while (at + 8 <= end) {
        Box box = read_box(b, at, end, entries);
        // A size field of 0 gives a box that ends where it starts. Without this exit the loop
        // would read the same box forever.
        if (box.end <= at) break;
        at = box.end;
        out.push_back(box);
    }
    EXPECT_EQ(at, end) << "bytes left over in a parent box";
    return out;
}

// The root stands for the file itself: it has no type and no header, and its children are the
// top-level boxes, so paths start with names such as "moov".
Box walk_file(const Bytes &b) {
    Box root;
    root.end = b.size();
    root.children = walk(b, 0, b.size());
    return root;
}

// Sample entries: video entries' boxes start 86 bytes in, sound entries' 36
// (version 0) or 52 (version 1).
std::vector<Box> entry_children(const Bytes &b, const Box &entry, size_t header) {
    // Works for an entry without extra boxes too: if it ends right after its header, nothing is
    // walked and the result is empty.
    return walk(b, entry.start + header, entry.end);
}

// Reads a table made of a version word, a count and then pairs of 32-bit words, the form of stts
// and ctts. The size check ties the count to the box: one pair makes a payload of 8 + 8 = 16
// bytes, so a count that disagrees with the written entries is caught.
std::vector<std::pair<uint32_t, uint32_t>> pairs_of(const Bytes &b, const Box &box) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    uint32_t n = be32(b, box.payload + 4);
    EXPECT_EQ(box.end - box.payload, 8 + 8 * size_t(n)) << box.type;
    for (uint32_t i = 0; i < n; i++)
        out.emplace_back(be32(b, box.payload + 8 + 8 * i), be32(b, box.payload + 12 + 8 * i));
    return out;
}

// Returns the 32-bit words from skip to the end of the box. The default of 8 passes over the
// version word and the count; 4 keeps the count, as needed for stsz, where the common sample size
// comes before it; 0 returns the version word as well.
std::vector<uint32_t> words_of(const Bytes &b, const Box &box, size_t skip = 8) {
    std::vector<uint32_t> out;
    for (size_t p = box.payload + skip; p + 4 <= box.end; p += 4) out.push_back(be32(b, p));
    return out;
}

// Consecutive bytes differ by 7, which is odd, so the sequence repeats only after 256 bytes. Seeds
// move every byte by 31: seeds 1, 2 and 3 begin with 32, 63 and 94. A chunk offset that points to
// the wrong packet or is a few bytes off therefore gives a mismatch.
Bytes pattern(size_t n, int seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = uint8_t(i * 7 + size_t(seed) * 31 + 1);
    return b;
}

// The formats have to be registered before one can be found. The lookup goes by name alone, since
// the other two arguments are null.
Muxer *muxer_named(const char *name) {
    format_registry_register_all();
    return muxer_guess(name, nullptr, nullptr);
}

// A QuickTime/MP4 output over growing memory.
struct MovOutput {
    // Allocated by the member initializer, so the container exists before the constructor body
    // sets its muxer and opens its stream.
    Container *c = container_alloc();
    explicit MovOutput(const char *mode) {
        c->muxer = muxer_named(mode);
        EXPECT_NE(c->muxer, nullptr) << mode;
        EXPECT_EQ(bytestream_open_dynamic(&c->byte_stream), 0);
    }
    // Adds a stream and returns its session, so that a test can set further fields, such as extra
    // data or a codec tag, before container_write_header.
    CodecSession *video(int32_t codec, Ratio time_base = {1, 25}, int width = 160, int height = 120) {
        CodecSession *cs = container_add_stream(c, 0)->codec_session;
        cs->media_type = MediaType::Video;
        cs->codec_id = codec;
        cs->width = width;
        cs->height = height;
        cs->time_base = time_base;
        return cs;
    }
    // frame_size is the number of samples in one packet for coded audio, such as 1024 for AAC
    // here. PCM uses the default of 1. A frame size of 0 is one of the header refusals tested
    // further down.
    CodecSession *audio(int32_t codec, int rate = 44100, int channels = 2, int frame_size = 1) {
        CodecSession *cs = container_add_stream(c, 0)->codec_session;
        cs->media_type = MediaType::Audio;
        cs->codec_id = codec;
        cs->sample_rate = rate;
        cs->channels = channels;
        cs->samples_per_frame = frame_size;
        return cs;
    }
    // Sends a packet through the container layer. Timestamps are in ticks of the stream: sample
    // counts for the audio tracks, ticks of the time base for video. The payload is borrowed from
    // the caller's vector, and the const_cast is there only because Packet has a non-const
    // pointer.
    int write(int stream, const Bytes &payload, int64_t dts, int64_t pts, bool key = true, int duration = 0) {
        Packet p{};
        packet_init(&p);
        p.payload = const_cast<uint8_t *>(payload.data());
        p.payload_size = int(payload.size());
        p.stream_number = stream;
        p.dts = dts;
        p.pts = pts;
        p.duration = duration;
        p.flags = key ? uint32_t{PacketFlag::Key} : 0;
        return container_write_packet(c, &p);
    }
    // Ends the output and returns the complete file. The trailer must come first, because it adds
    // the moov box behind the media data; closing the dynamic stream then hands over its buffer,
    // which is copied and freed here. To be called once, after the last packet.
    Bytes finish() {
        EXPECT_EQ(container_write_trailer(c), 0);
        uint8_t *data = nullptr;
        int size = bytestream_close_dynamic(&c->byte_stream, &data);
        // A size that is not positive gives an empty vector rather than a range that runs
        // backwards.
        Bytes out(data, data + (size > 0 ? size : 0));
        memory_free(data);
        closed = true;
        return out;
    }
    // Set by finish(), which has already closed the stream. It keeps the destructor from closing
    // it a second time, while a test that expects a refused header or leaves early on a failed
    // ASSERT still gets its stream closed.
    bool closed = false;
    ~MovOutput() {
        if (!closed) bytestream_close(&c->byte_stream);
        container_free(c);
    }
};

// ------------------------------------------------------------ H.264 forms

TEST(AvcConfigTest, StartCodesBecomeLengthPrefixedUnits) {
    struct Case {
        const char *name;
        Bytes in;
        Bytes out;
    };
    // Each output unit is a 4-byte big-endian length and the unit's bytes. In the first case the
    // long code before 67 aa becomes 00 00 00 02, and so does the 3-byte code before 68 bb, so 11
    // bytes grow to 12. In the second, all four zeros between 02 and the next 01 belong to the
    // code or its padding, which leaves the first unit 3 bytes long.
    const Case cases[] = {
        {"long and short codes",
         {0, 0, 0, 1, 0x67, 0xaa, 0, 0, 1, 0x68, 0xbb},
         {0, 0, 0, 2, 0x67, 0xaa, 0, 0, 0, 2, 0x68, 0xbb}},
        {"zero before a code belongs to no unit",
         {0, 0, 1, 0x65, 1, 2, 0, 0, 0, 0, 1, 0x41, 3},
         {0, 0, 0, 3, 0x65, 1, 2, 0, 0, 0, 2, 0x41, 3}},
        {"bytes before the first code are dropped", {9, 9, 0, 0, 1, 0x09, 0xf0}, {0, 0, 0, 2, 0x09, 0xf0}},
        {"emulation bytes stay", {0, 0, 1, 0x65, 0, 0, 3, 1}, {0, 0, 0, 5, 0x65, 0, 0, 3, 1}},
        {"trailing padding dropped", {0, 0, 1, 0x65, 7, 0, 0}, {0, 0, 0, 2, 0x65, 7}},
        {"empty unit dropped", {0, 0, 1, 0, 0, 1, 0x65}, {0, 0, 0, 1, 0x65}},
        {"no start code", {1, 2, 3, 4}, {}},
    };
    for (const Case &c : cases) {
        // The size function must agree with the writing function, as callers allocate by the one
        // and fill by the other.
        EXPECT_EQ(avc_length_prefixed_size(c.in.data(), int(c.in.size())), int64_t(c.out.size())) << c.name;
        // The extra byte gives the vector storage even when the expected output is empty, so
        // data() is a real pointer in the case without a start code.
        Bytes out(c.out.size() + 1);
        EXPECT_EQ(avc_write_length_prefixed(c.in.data(), int(c.in.size()), out.data()), int(c.out.size())) << c.name;
        out.resize(c.out.size());
        EXPECT_EQ(out, c.out) << c.name;

        // The conversion in place gets the address of the pointer and of the size, because the
        // result can be longer than the input and may need another block. The buffer therefore
        // comes from memory_alloc, and after the call only the updated pointer may be read and
        // freed.
        auto *buffer = static_cast<uint8_t *>(memory_alloc(c.in.size()));
        std::memcpy(buffer, c.in.data(), c.in.size());
        int size = int(c.in.size());
        ASSERT_EQ(qt_avc_convert_start_codes(&buffer, &size), 0) << c.name;
        EXPECT_EQ(Bytes(buffer, buffer + size), c.out) << c.name;
        memory_free(buffer);
    }
}

// ------------------------------------------------------------ layout

TEST(MovWriteTest, FileTypeFreeSpaceAndMediaDataPerMode) {
    struct Case {
        const char *muxer;
        const char *major;
        const char *compatible;
        const char *free_type;
    };
    const Case cases[] = {
        {"mp4", "isom", "mp41", "free"},
        {"mov", "qt  ", "qt  ", "wide"},
        {"3gp", "3gp4", "3gp4", "free"},
        {"3g2", "3g2a", "3g2a", "free"},
    };
    for (const Case &k : cases) {
        MovOutput out(k.muxer);
        out.audio(Id::Pcm16Be);
        ASSERT_EQ(container_write_header(out.c), 0) << k.muxer;
        Bytes payload = pattern(400, 1);
        ASSERT_EQ(out.write(0, payload, 0, 0), 0);
        Bytes f = out.finish();
        Box root = walk_file(f);
        ASSERT_EQ(root.children.size(), 4u) << k.muxer;
        EXPECT_EQ(root.children[0].type, "ftyp");
        // The 20 bytes are the 8-byte header, major brand, version word and one compatible brand.
        // With the 8-byte box that follows and the 8-byte mdat header, media data begins at offset
        // 36.
        EXPECT_EQ(be32(f, 0), 20u);
        EXPECT_EQ(type_at(f, 8), k.major) << k.muxer;
        EXPECT_EQ(be32(f, 12), 0x200u);
        EXPECT_EQ(type_at(f, 16), k.compatible) << k.muxer;
        EXPECT_EQ(root.children[1].type, k.free_type) << k.muxer;
        // An empty 8-byte box directly before mdat. It is room kept for a longer header: when the
        // media data outgrows a 32-bit size, these 8 bytes and the 8 of the mdat header together
        // hold the 64-bit form, and the data does not have to move.
        EXPECT_EQ(root.children[1].end - root.children[1].start, 8u);
        EXPECT_EQ(root.children[2].type, "mdat");
        EXPECT_EQ(root.children[2].end - root.children[2].start, 8u + payload.size());
        EXPECT_EQ(slice(f, root.children[2].payload, payload.size()), payload);
        EXPECT_EQ(root.children[3].type, "moov");
    }
}

TEST(MovWriteTest, PcmTrackIsOneRunOfConstantSamples) {
    MovOutput out("mov");
    out.c->creation_time = 1000000000;  // 2001-09-09
    out.audio(Id::Pcm16Le, 44100, 2);
    ASSERT_EQ(container_write_header(out.c), 0);
    std::vector<Bytes> packets = {pattern(4096, 1), pattern(4096, 2), pattern(1000, 3)};
    // Time is counted in sample frames. 16-bit stereo takes 4 bytes a frame, so the packets of
    // 4096, 4096 and 1000 bytes last 1024, 1024 and 250 frames, 2298 in all.
    int64_t dts = 0;
    for (const Bytes &p : packets) {
        ASSERT_EQ(out.write(0, p, dts, dts, true, int(p.size() / 4)), 0);
        dts += int64_t(p.size()) / 4;
    }
    Bytes f = out.finish();
    Box root = walk_file(f);
    const Box &moov = root.get("moov");
    const Box &mvhd = moov.get("mvhd");
    EXPECT_EQ(mvhd.end - mvhd.start, 108u);
    // The file counts seconds from 1904 and the container from 1970; 2082844800 is the distance
    // between them. The sum 3082844800 fits 32 bits only as an unsigned number.
    EXPECT_EQ(be32(f, mvhd.payload + 4), 1000000000u + 2082844800u);
    EXPECT_EQ(be32(f, mvhd.payload + 12), 1000u);
    EXPECT_EQ(be32(f, mvhd.payload + 16), 53u);  // 2298 samples at 44.1 kHz, rounded up
    EXPECT_EQ(be32(f, mvhd.end - 4), 2u);        // next track id

    const Box &trak = moov.get("trak");
    const Box &tkhd = trak.get("tkhd");
    EXPECT_EQ(tkhd.end - tkhd.start, 92u);
    // The upper byte of this word is the version, so the mask leaves the 24 flag bits.
    EXPECT_EQ(be32(f, tkhd.payload) & 0xffffff, 15u);
    EXPECT_EQ(be32(f, tkhd.payload + 12), 1u);      // track id
    EXPECT_EQ(be16(f, tkhd.payload + 36), 0x100u);  // audio volume
    EXPECT_EQ(trak.find("edts"), nullptr);

    const Box &mdhd = trak.get("mdia/mdhd");
    EXPECT_EQ(be32(f, mdhd.payload + 12), 44100u);
    EXPECT_EQ(be32(f, mdhd.payload + 16), 2298u);
    const Box &hdlr = trak.get("mdia/hdlr");
    EXPECT_EQ(type_at(f, hdlr.payload + 4), "mhlr");
    EXPECT_EQ(type_at(f, hdlr.payload + 8), "soun");
    const Box &minf = trak.get("mdia/minf");
    EXPECT_NE(minf.find("smhd"), nullptr);
    // The data handler comes in QuickTime files only.
    const Box *dhlr = minf.find("hdlr");
    ASSERT_NE(dhlr, nullptr);
    EXPECT_EQ(type_at(f, dhlr->payload + 4), "dhlr");
    const Box &dref = minf.get("dinf/dref");
    // The header, version word and count take 16 bytes and the one reference 12, its type standing
    // 4 bytes after its size.
    EXPECT_EQ(dref.end - dref.start, 28u);
    EXPECT_EQ(type_at(f, dref.payload + 12), "url ");

    const Box &stbl = minf.get("stbl");
    const Box &entry = stbl.get("stsd").children.at(0);
    EXPECT_EQ(entry.type, "sowt");
    EXPECT_EQ(entry.end - entry.start, 36u);
    EXPECT_EQ(be16(f, entry.start + 16), 0u);  // version
    EXPECT_EQ(be16(f, entry.start + 24), 2u);  // channels
    EXPECT_EQ(be16(f, entry.start + 26), 16u);
    // The rate is a 16.16 fixed-point number, and this reads its whole part.
    EXPECT_EQ(be16(f, entry.start + 32), 44100u);
    EXPECT_EQ(pairs_of(f, stbl.get("stts")), (std::vector<std::pair<uint32_t, uint32_t>>{{2298, 1}}));
    EXPECT_EQ(stbl.get("stts").end - stbl.get("stts").start, 24u);
    // Triples of first chunk, samples per chunk and description index. Chunks 1 and 2 share one
    // entry since both hold 1024 samples; chunk 3 with 250 starts another. A new entry is written
    // only where the number changes.
    EXPECT_EQ(words_of(f, stbl.get("stsc")), (std::vector<uint32_t>{1, 1024, 1, 3, 250, 1}));
    EXPECT_EQ(be32(f, stbl.get("stsc").payload + 4), 2u);
    // A non-zero common size of 4 bytes is followed by the sample count and nothing else. With a
    // constant size there is no table per sample.
    EXPECT_EQ(words_of(f, stbl.get("stsz"), 4), (std::vector<uint32_t>{4, 2298}));
    std::vector<uint32_t> offsets = words_of(f, stbl.get("stco"));
    ASSERT_EQ(offsets.size(), 3u);
    // Offsets count from the start of the file, so slicing the file at each one must give back the
    // packet that was written.
    for (size_t i = 0; i < 3; i++) EXPECT_EQ(slice(f, offsets[i], packets[i].size()), packets[i]);
    EXPECT_EQ(stbl.find("stss"), nullptr);
}

using Runs = std::vector<std::pair<uint32_t, uint32_t>>;

TEST(MovWriteTest, VideoTimingKeysAndCompositionOffsets) {
    struct Case {
        const char *name;
        std::vector<int64_t> dts, pts;
        std::vector<bool> keys;
        int last_duration;
        Runs stts, ctts;             // empty ctts: no table, no edit list
        std::vector<uint32_t> stss;  // empty: no table
        uint32_t media_time;
    };
    // In the reordered case the offsets pts - dts are 2002, 5005, 2002, 2002 and 4004; the two
    // equal neighbours share one run, which gives four runs for five samples. The edit list starts
    // at 2002, the first sample's offset, so that presentation begins with the first frame shown
    // and not with a gap.
    const Case cases[] = {
        {"steady", {0, 1001, 2002, 3003}, {0, 1001, 2002, 3003}, {1, 1, 1, 1}, 1001, {{4, 1001}}, {}, {}, 0},
        {"short last",
         {0, 1001, 2002, 3003},
         {0, 1001, 2002, 3003},
         {1, 0, 1, 0},
         500,
         {{3, 1001}, {1, 500}},
         {},
         {1, 3},
         0},
        {"reordered",
         {0, 1001, 2002, 3003, 4004},
         {2002, 6006, 4004, 5005, 8008},
         {1, 0, 0, 0, 0},
         1001,
         {{5, 1001}},
         {{1, 2002}, {1, 5005}, {2, 2002}, {1, 4004}},
         {1},
         2002},
    };
    for (const Case &k : cases) {
        MovOutput out("mp4");
        out.video(Id::Mpeg4Part2, {1001, 30000});
        ASSERT_EQ(container_write_header(out.c), 0);
        std::vector<Bytes> packets;
        for (size_t i = 0; i < k.dts.size(); i++) {
            packets.push_back(pattern(100 + i * 10, int(i)));
            // A sample lasts until the dts of the next one. The last has no successor, so its
            // length has to come from the packet itself, which is what the second case tests with
            // 500 instead of 1001.
            const int duration = i + 1 == k.dts.size() ? k.last_duration : 1001;
            ASSERT_EQ(out.write(0, packets.back(), k.dts[i], k.pts[i], k.keys[i], duration), 0) << k.name;
        }
        Bytes f = out.finish();
        const Box tree = walk_file(f);

        const Box &trak = tree.get("moov/trak");
        const Box &stbl = trak.get("mdia/minf/stbl");
        EXPECT_EQ(be32(f, trak.get("mdia/mdhd").payload + 12), 30000u) << k.name;
        EXPECT_EQ(pairs_of(f, stbl.get("stts")), k.stts) << k.name;
        // With pts equal to dts throughout there is nothing to shift, and both the offset table
        // and the edit list are left out.
        if (k.ctts.empty()) {
            EXPECT_EQ(stbl.find("ctts"), nullptr) << k.name;
            EXPECT_EQ(trak.find("edts"), nullptr) << k.name;
        } else {
            EXPECT_EQ(pairs_of(f, stbl.get("ctts")), k.ctts) << k.name;
            const Box &elst = trak.get("edts/elst");
            // 8 bytes of header, the version word, the count and one entry of three words.
            EXPECT_EQ(elst.end - elst.start, 28u);
            // 5 frames of 1001/30000 s: 166.8 ms, rounded up.
            EXPECT_EQ(words_of(f, elst, 0), (std::vector<uint32_t>{0, 1, 167, k.media_time, 0x10000})) << k.name;
        }
        // Sample numbers in this table count from 1, so keys on the first and third packet give
        // {1, 3}. When all samples are keys the table is left out, which readers take to mean just
        // that.
        if (k.stss.empty())
            EXPECT_EQ(stbl.find("stss"), nullptr) << k.name;
        else
            EXPECT_EQ(words_of(f, stbl.get("stss")), k.stss) << k.name;
        // Every packet its own chunk, sizes per sample.
        EXPECT_EQ(words_of(f, stbl.get("stsc")), (std::vector<uint32_t>{1, 1, 1})) << k.name;
        std::vector<uint32_t> sizes = words_of(f, stbl.get("stsz"), 4);
        ASSERT_EQ(sizes.size(), 2 + packets.size());
        // Zero says that the sizes differ and a table follows. The packets are 100, 110, 120 bytes
        // and so on, and their sizes begin after the count, at index 2.
        EXPECT_EQ(sizes[0], 0u);
        std::vector<uint32_t> offsets = words_of(f, stbl.get("stco"));
        ASSERT_EQ(offsets.size(), packets.size());
        for (size_t i = 0; i < packets.size(); i++) {
            EXPECT_EQ(sizes[2 + i], packets[i].size());
            EXPECT_EQ(slice(f, offsets[i], packets[i].size()), packets[i]);
        }
    }
}

TEST(MovWriteTest, SampleEntryTagsByModeAndCodec) {
    struct Case {
        const char *muxer;
        int32_t media_type;
        int32_t codec;
        uint32_t given_tag;
        const char *tag;  // null: the header is refused
        int height = 120;
        int32_t layout = -1;  // PixelLayout
    };
    const uint32_t H264_AVI = codec_tag_make('H', '2', '6', '4');
    // Has a zero byte inside, so it cannot be compared as a C string. The check further down
    // builds a string of exactly four bytes from each tag for this reason.
    const char ms_yamaha[5] = {'m', 's', 0x00, 0x20, 0};
    const Case cases[] = {
        {"3gp", MediaType::Video, Id::H263, 0, "s263"},
        {"3g2", MediaType::Video, Id::H263, 0, "s263"},
        {"mov", MediaType::Video, Id::H263, 0, "h263"},
        {"mp4", MediaType::Video, Id::H264, 0, "avc1"},
        {"mp4", MediaType::Video, Id::H264, H264_AVI, "avc1"},  // carried over from an AVI
        {"mov", MediaType::Video, Id::Mpeg4Part2, codec_tag_make('X', 'V', 'I', 'D'), "XVID"},
        {"mov", MediaType::Video, Id::MsMpeg4V3, 0, "DIV3"},  // only the AVI table knows it
        {"mov", MediaType::Video, Id::RawVideo, codec_tag_make('I', '4', '2', '0'), "I420"},  // names the layout
        // DV by lines and layout; an AVI's DV code gives way too.
        {"mov", MediaType::Video, Id::DvVideo, codec_tag_make('d', 'v', 's', 'd'), "dvcp", 576, PixelLayout::Planar420},
        {"mov", MediaType::Video, Id::DvVideo, 0, "dv5p", 576, PixelLayout::Planar422},
        {"mov", MediaType::Video, Id::DvVideo, 0, "dvpp", 576, PixelLayout::Planar411},
        {"mov", MediaType::Video, Id::DvVideo, 0, "dv5n", 480, PixelLayout::Planar422},
        {"mov", MediaType::Video, Id::DvVideo, 0, "dvc ", 480, PixelLayout::Planar411},
        {"mp4", MediaType::Video, Id::SmackerVideo, 0, nullptr},
        {"mp4", MediaType::Audio, Id::Aac, 0, "mp4a"},
        {"mov", MediaType::Audio, Id::Mp3, 0x55, ".mp3"},
        {"mov", MediaType::Audio, Id::YamahaAdpcm, 0, ms_yamaha},
        {"mov", MediaType::Audio, Id::Cook, 0, nullptr},
    };
    // The AVI and WAVE tables serve as a second source of tags, as the DIV3 case shows. The two
    // refused cases mean something only as long as neither table knows these codecs, so a later
    // addition there fails here first, with a clear cause.
    ASSERT_EQ(riff_find_bitmap_tag(Id::SmackerVideo), 0u);
    ASSERT_EQ(riff_find_wave_tag(Id::Cook), 0u);
    for (const Case &k : cases) {
        MovOutput out(k.muxer);
        CodecSession *cs = k.media_type == MediaType::Video ? out.video(k.codec, {1, 25}, 160, k.height)
                                                            : out.audio(k.codec, 8000, 1, 1024);
        cs->codec_tag = k.given_tag;
        if (k.media_type == MediaType::Video) cs->pixel_layout = k.layout;
        // A codec without a tag must be refused at the header, before any packet is taken. The
        // unfinished output is then cleaned up by the destructor.
        if (!k.tag) {
            EXPECT_EQ(container_write_header(out.c), -1) << k.muxer << " " << k.codec;
            continue;
        }
        ASSERT_EQ(container_write_header(out.c), 0) << k.muxer << " " << k.codec;
        ASSERT_EQ(out.write(0, pattern(50, 1), 0, 0), 0);
        Bytes f = out.finish();
        const Box tree = walk_file(f);

        const Box &entry = tree.get("moov/trak/mdia/minf/stbl/stsd").children.at(0);
        EXPECT_EQ(entry.type, std::string(k.tag, 4)) << k.muxer << " " << k.codec;
    }
}

TEST(MovWriteTest, AacSoundEntryInQuickTimeAndMp4) {
    const Bytes config = {0x12, 0x10};  // AAC LC, 44.1 kHz, stereo
    for (const char *mode : {"mov", "mp4"}) {
        MovOutput out(mode);
        CodecSession *cs = out.audio(Id::Aac, 44100, 2, 1024);
        cs->extra_data = const_cast<uint8_t *>(config.data());
        cs->extra_data_size = int(config.size());
        cs->bit_rate = 128000;
        ASSERT_EQ(container_write_header(out.c), 0);
        Bytes frame = pattern(300, 4);
        ASSERT_EQ(out.write(0, frame, 0, 0), 0);
        ASSERT_EQ(out.write(0, frame, 1024, 1024, true, 1024), 0);
        Bytes f = out.finish();
        // The session only borrowed this vector's bytes, so it is detached before the container is
        // freed at the end of the loop body.
        cs->extra_data = nullptr;
        cs->extra_data_size = 0;
        const Box tree = walk_file(f);

        const Box &stbl = tree.get("moov/trak/mdia/minf/stbl");
        const Box &entry = stbl.get("stsd").children.at(0);
        EXPECT_EQ(entry.type, "mp4a");
        // The first packet was written with duration 0 and still counts 1024, the distance to the
        // second packet's dts. The second brings its own 1024, and the two merge into one run.
        EXPECT_EQ(pairs_of(f, stbl.get("stts")), (Runs{{2, 1024}}));
        EXPECT_EQ(words_of(f, stbl.get("stsz"), 4), (std::vector<uint32_t>{300, 2}));
        Box esds;
        if (std::strcmp(mode, "mov") == 0) {
            EXPECT_EQ(be16(f, entry.start + 16), 1u);       // version 1
            EXPECT_EQ(be16(f, entry.start + 24), 2u);       // channels
            EXPECT_EQ(be16(f, entry.start + 28), 0xfffeu);  // compression id -2
            EXPECT_EQ(be32(f, entry.start + 36), 1024u);    // samples per packet
            EXPECT_EQ(be32(f, entry.start + 48), 2u);       // bytes per sample
            // Version 1 adds four 32-bit words to the 36 bytes of version 0, so the boxes inside
            // the entry start at 52.
            std::vector<Box> kids = entry_children(f, entry, 52);
            ASSERT_EQ(kids.size(), 1u);
            ASSERT_EQ(kids[0].type, "wave");
            const std::vector<Box> &wave = kids[0].children;
            ASSERT_EQ(wave.size(), 4u);
            EXPECT_EQ(wave[0].type, "frma");
            EXPECT_EQ(type_at(f, wave[0].payload), "mp4a");
            EXPECT_EQ(wave[1].type, "mp4a");
            EXPECT_EQ(wave[1].end - wave[1].start, 12u);
            EXPECT_EQ(wave[2].type, "esds");
            // The last box in the list is a bare terminator: a size of 8 and a type of zero.
            EXPECT_EQ(be32(f, wave[3].start), 8u);
            EXPECT_EQ(be32(f, wave[3].start + 4), 0u);
            esds = wave[2];
        } else {
            EXPECT_EQ(be16(f, entry.start + 16), 0u);
            EXPECT_EQ(be16(f, entry.start + 24), 2u);
            EXPECT_EQ(be16(f, entry.start + 26), 16u);
            EXPECT_EQ(be16(f, entry.start + 28), 0u);
            std::vector<Box> kids = entry_children(f, entry, 36);
            ASSERT_EQ(kids.size(), 1u);
            ASSERT_EQ(kids[0].type, "esds");
            esds = kids[0];
        }
        // Descriptors by hand: ES (3) of 25 bytes, decoder config (4) of 17,
        // decoder specific (5) of 2, SL (6) of 1.
        const Bytes expected = {0, 0,    0,    0,    3, 25, 0, 1, 0, 4, 17,   0x40, 0x15, 0, 0, 0,
                                0, 0x01, 0xf4, 0x00, 0, 0,  0, 0, 5, 2, 0x12, 0x10, 6,    1, 2};
        // The nested lengths can be checked by adding up: the outer descriptor has 3 bytes of its
        // own, then 2 + 17 for the decoder config and 2 + 1 for the last one, 25 together. The
        // bytes 00 01 f4 00 are the bit rate of 128000. A change to the config bytes or the rate
        // above has to be carried into this table.
        EXPECT_EQ(slice(f, esds.payload, esds.end - esds.payload), expected) << mode;
    }
}

TEST(MovWriteTest, QuickTimeSoundEntriesAndExtensions) {
    struct Case {
        const char *name;
        int32_t codec;
        int channels, frame_size;
        const char *tag;
        unsigned version, bits, compression;
        std::vector<uint32_t> words;         // the version-1 words
        std::vector<std::string> extension;  // boxes inside the sound extension box; empty: none
    };
    // The four words are samples per packet, bytes per packet, bytes per frame and bytes per
    // sample. For 24-bit stereo PCM that is 1, 3, 3 * 2 = 6 and 2; the coded formats have zeros in
    // the middle two. The tag is the entry's type and also the content of the frma box.
    const Case cases[] = {
        {"24-bit little-endian PCM", Id::Pcm24Le, 2, 1, "in24", 1, 16, 0, {1, 3, 6, 2}, {"frma", "enda", "term"}},
        {"AMR", Id::AmrNb, 1, 160, "samr", 1, 16, 0xfffe, {160, 0, 0, 2}, {"frma", "samr", "term"}},
        {"8-bit PCM", Id::Pcm8Unsigned, 1, 1, "raw ", 0, 8, 0, {}, {}},
        {"MP3", Id::Mp3, 2, 1152, ".mp3", 1, 16, 0xfffe, {1152, 0, 0, 2}, {}},
    };
    for (const Case &k : cases) {
        MovOutput out("mov");
        out.audio(k.codec, 8000, k.channels, k.frame_size);
        ASSERT_EQ(container_write_header(out.c), 0) << k.name;
        // The AMR packet must be exactly one frame, 13 bytes for this type. 96 bytes is a whole
        // number of frames for both PCM cases: 16 of 6 bytes or 96 of 1 byte.
        Bytes payload = pattern(k.codec == Id::AmrNb ? 13 : 96, 3);
        if (k.codec == Id::AmrNb) payload[0] = 0 << 3 | 4;  // one 4.75 kbit/s frame
        ASSERT_EQ(out.write(0, payload, 0, 0), 0) << k.name;
        Bytes f = out.finish();
        const Box tree = walk_file(f);
        const Box &entry = tree.get("moov/trak/mdia/minf/stbl/stsd").children.at(0);
        EXPECT_EQ(entry.type, k.tag) << k.name;
        EXPECT_EQ(be16(f, entry.start + 16), k.version) << k.name;
        EXPECT_EQ(be16(f, entry.start + 24), unsigned(k.channels)) << k.name;
        EXPECT_EQ(be16(f, entry.start + 26), k.bits) << k.name;
        EXPECT_EQ(be16(f, entry.start + 28), k.compression) << k.name;
        const size_t header = k.version == 1 ? 52 : 36;
        std::vector<uint32_t> words;
        // For version 0 the header ends at 36, so the loop does not run and the list stays empty,
        // as the table expects.
        for (size_t at = 36; at < header; at += 4) words.push_back(be32(f, entry.start + at));
        EXPECT_EQ(words, k.words) << k.name;
        std::vector<Box> kids = entry_children(f, entry, header);
        if (k.extension.empty()) {
            EXPECT_TRUE(kids.empty()) << k.name;
            continue;
        }
        ASSERT_EQ(kids.size(), 1u) << k.name;
        ASSERT_EQ(kids[0].type, "wave");
        std::vector<std::string> inside;
        for (const Box &b : kids[0].children) {
            // The terminator's type is four zero bytes, which would be unreadable in the expected
            // lists, so it is given a name here.
            const bool terminator = be32(f, b.start) == 8 && be32(f, b.start + 4) == 0;
            inside.push_back(terminator ? "term" : b.type);
        }
        EXPECT_EQ(inside, k.extension) << k.name;
        EXPECT_EQ(type_at(f, kids[0].children.at(0).payload), k.tag) << k.name;
        const Box &second = kids[0].children.at(1);
        if (second.type == "enda") {
            EXPECT_EQ(second.end - second.start, 10u);
            // The value 1 marks the samples as little-endian.
            EXPECT_EQ(be16(f, second.payload), 1u);
        } else {
            EXPECT_EQ(second.end - second.start, 17u);
        }
    }
}

// A baseline SPS and a PPS, as x264 writes them.
const Bytes SPS = {0x67, 0x42, 0xc0, 0x0d, 0xd9, 0x02, 0x83, 0xf2, 0x01, 0x00, 0x00, 0x03, 0x00, 0x01};
const Bytes PPS = {0x68, 0xce, 0x3c, 0x80};

// Both code lengths occur in real streams. Mixing them in the packets below makes sure that the
// writer does not depend on the 4-byte form.
Bytes with_start_code(const Bytes &unit, bool long_code = true) {
    Bytes b = long_code ? Bytes{0, 0, 0, 1} : Bytes{0, 0, 1};
    b.insert(b.end(), unit.begin(), unit.end());
    return b;
}
// Builds the expected form of a unit independently of the converter under test. Only the two low
// length bytes are filled in, which limits it to units below 65536 bytes.
Bytes length_prefixed(const Bytes &unit) {
    Bytes b = {0, 0, uint8_t(unit.size() >> 8), uint8_t(unit.size())};
    b.insert(b.end(), unit.begin(), unit.end());
    return b;
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes &p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}

// The record the writer must build from the two parameter sets. Bytes 1 to 3 repeat bytes 1 to 3
// of the SPS (42 c0 0d). The low bits of ff stand for 4-byte unit lengths, and those of e1 for one
// SPS; each set follows with a 2-byte size in front. If SPS changes, the three copied bytes have
// to change too.
Bytes expected_avcc() {
    Bytes b = {1, 0x42, 0xc0, 0x0d, 0xff, 0xe1, 0, uint8_t(SPS.size())};
    b.insert(b.end(), SPS.begin(), SPS.end());
    b.insert(b.end(), {1, 0, uint8_t(PPS.size())});
    b.insert(b.end(), PPS.begin(), PPS.end());
    return b;
}

TEST(MovWriteTest, StartCodeH264GetsRecordAndLengthPrefixedSamples) {
    const Bytes idr = {0x65, 0x88, 0x84, 0x00, 0x33, 0xff};
    const Bytes slice_unit = {0x41, 0x9a, 0x02, 0x04};
    const Bytes sei = {0x06, 0x05, 0x01, 0x80};
    struct Case {
        const char *name;
        bool extra_data;  // parameter sets in the session's extra data, else in the packets
        bool split;       // the picture parameter set comes only with the second packet
    };
    // Three ways for the parameter sets to arrive. In the split case the PPS is first seen in the
    // second packet, after a sample has already been written; the record can still be complete
    // because it lies in the moov box, which is written at the end.
    for (const Case k :
         {Case{"extra data", true, false}, Case{"in band", false, false}, Case{"in band, split", false, true}}) {
        MovOutput out("mp4");
        CodecSession *cs = out.video(Id::H264);
        Bytes config = cat({with_start_code(SPS), with_start_code(PPS)});
        if (k.extra_data) {
            cs->extra_data = config.data();
            cs->extra_data_size = int(config.size());
        }
        ASSERT_EQ(container_write_header(out.c), 0);
        // In the in-band cases the parameter sets are expected both in the record and in the
        // samples: the writer copies them out of the packets but does not remove them.
        Bytes first = k.extra_data ? cat({with_start_code(idr)})
                      : k.split    ? cat({with_start_code(sei), with_start_code(SPS), with_start_code(idr)})
                                   : cat({with_start_code(sei), with_start_code(SPS), with_start_code(PPS, false),
                                          with_start_code(idr)});
        Bytes second = k.split ? cat({with_start_code(PPS), with_start_code(slice_unit, false)})
                               : with_start_code(slice_unit, false);
        ASSERT_EQ(out.write(0, first, 0, 0, true, 1), 0);
        ASSERT_EQ(out.write(0, second, 1, 1, false, 1), 0);
        Bytes f = out.finish();
        // config was declared after out and is destroyed before it, so the session's pointer into
        // it has to be cleared before the container is freed.
        cs->extra_data = nullptr;
        cs->extra_data_size = 0;

        const Box tree = walk_file(f);

        const Box &stbl = tree.get("moov/trak/mdia/minf/stbl");
        const Box &entry = stbl.get("stsd").children.at(0);
        std::vector<Box> kids = entry_children(f, entry, 86);
        ASSERT_EQ(kids.size(), 1u) << k.name;
        ASSERT_EQ(kids[0].type, "avcC");
        EXPECT_EQ(slice(f, kids[0].payload, kids[0].end - kids[0].payload), expected_avcc()) << k.name;

        const Bytes want_first =
            k.extra_data ? length_prefixed(idr)
            : k.split    ? cat({length_prefixed(sei), length_prefixed(SPS), length_prefixed(idr)})
                      : cat({length_prefixed(sei), length_prefixed(SPS), length_prefixed(PPS), length_prefixed(idr)});
        const Bytes want_second = k.split ? cat({length_prefixed(PPS), length_prefixed(slice_unit)})
                                          : length_prefixed(slice_unit);
        std::vector<uint32_t> sizes = words_of(f, stbl.get("stsz"), 4);
        // The table must hold the converted sizes and not those of the packets. The slice unit
        // arrives as 3 + 4 = 7 bytes and is stored as 4 + 4 = 8; taking the packet size would cut
        // off the last byte and misplace what comes after.
        EXPECT_EQ(sizes, (std::vector<uint32_t>{0, 2, uint32_t(want_first.size()), uint32_t(want_second.size())}));
        std::vector<uint32_t> offsets = words_of(f, stbl.get("stco"));
        ASSERT_EQ(offsets.size(), 2u);
        EXPECT_EQ(slice(f, offsets[0], want_first.size()), want_first) << k.name;
        EXPECT_EQ(slice(f, offsets[1], want_second.size()), want_second) << k.name;
        EXPECT_EQ(words_of(f, stbl.get("stss")), (std::vector<uint32_t>{1}));
    }
}

TEST(MovWriteTest, ExistingAvcRecordAndLengthPrefixedPacketsStayAsTheyAre) {
    MovOutput out("mov");
    CodecSession *cs = out.video(Id::H264);
    // The session's extra data is a finished record here, not units behind start codes, so both
    // the record and the packets must pass through byte for byte.
    Bytes record = expected_avcc();
    cs->extra_data = record.data();
    cs->extra_data_size = int(record.size());
    ASSERT_EQ(container_write_header(out.c), 0);
    // Its first unit's length, 00 00 00 01, looks like a start code.
    Bytes packet = {0, 0, 0, 1, 0x09, 0, 0, 0, 3, 0x65, 0x88, 0x80};
    // If this packet were converted, everything after the first four bytes would count as one unit
    // of 8 bytes and the prefix would turn into 00 00 00 08. The comparison with the original
    // packet at the end of the test catches that.
    ASSERT_EQ(out.write(0, packet, 0, 0), 0);
    Bytes f = out.finish();
    cs->extra_data = nullptr;
    cs->extra_data_size = 0;
    const Box tree = walk_file(f);

    const Box &stbl = tree.get("moov/trak/mdia/minf/stbl");
    std::vector<Box> kids = entry_children(f, stbl.get("stsd").children.at(0), 86);
    ASSERT_EQ(kids.size(), 1u);
    EXPECT_EQ(slice(f, kids[0].payload, kids[0].end - kids[0].payload), record);
    EXPECT_EQ(slice(f, words_of(f, stbl.get("stco")).at(0), packet.size()), packet);
}

TEST(MovWriteTest, VideoEntryFieldsAndH263Configuration) {
    MovOutput out("3gp");
    out.video(Id::H263, {1, 15}, 176, 144);
    ASSERT_EQ(container_write_header(out.c), 0);
    ASSERT_EQ(out.write(0, pattern(64, 1), 0, 0), 0);
    Bytes f = out.finish();
    const Box tree = walk_file(f);

    const Box &trak = tree.get("moov/trak");
    const Box &tkhd = trak.get("tkhd");
    // Width and height are the last two fields of the track header, in 16.16 fixed point, hence
    // the shift.
    EXPECT_EQ(be32(f, tkhd.end - 8), 176u << 16);
    EXPECT_EQ(be32(f, tkhd.end - 4), 144u << 16);
    const Box &hdlr = trak.get("mdia/hdlr");
    EXPECT_EQ(be32(f, hdlr.payload + 4), 0u);  // no component type outside QuickTime
    EXPECT_EQ(type_at(f, hdlr.payload + 8), "vide");
    EXPECT_EQ(trak.get("mdia/minf").find("hdlr"), nullptr);
    const Box &vmhd = trak.get("mdia/minf/vmhd");
    EXPECT_EQ(vmhd.end - vmhd.start, 20u);
    EXPECT_EQ(be32(f, vmhd.payload), 1u);
    const Box &entry = trak.get("mdia/minf/stbl/stsd").children.at(0);
    EXPECT_EQ(be16(f, entry.start + 14), 1u);  // data reference index
    EXPECT_EQ(be16(f, entry.start + 32), 176u);
    EXPECT_EQ(be16(f, entry.start + 34), 144u);
    // 0x480000 is 72 in 16.16 fixed point, the resolution in dots per inch.
    EXPECT_EQ(be32(f, entry.start + 36), 0x480000u);
    EXPECT_EQ(be16(f, entry.start + 48), 1u);  // frame count
    EXPECT_EQ(f[entry.start + 50], 0u);        // no compressor name outside QuickTime
    EXPECT_EQ(be16(f, entry.start + 82), 24u);
    EXPECT_EQ(be16(f, entry.start + 84), 0xffffu);
    std::vector<Box> kids = entry_children(f, entry, 86);
    ASSERT_EQ(kids.size(), 1u);
    EXPECT_EQ(kids[0].type, "d263");
    // The 8-byte header and 7 bytes of content: four that are not checked here, then the three
    // compared next.
    EXPECT_EQ(kids[0].end - kids[0].start, 15u);
    EXPECT_EQ(slice(f, kids[0].payload + 4, 3), (Bytes{0, 10, 0}));
}

TEST(MovWriteTest, PacketsWithoutPresentationTimesShowInDecodingOrder) {
    // What the container layer hands on for reordered frames it cannot time.
    MovOutput out("mp4");
    out.video(Id::H264);
    ASSERT_EQ(container_write_header(out.c), 0);
    Bytes frame = with_start_code({0x65, 1, 2, 3});
    for (int i = 0; i < 3; i++) {
        Packet p{};
        packet_init(&p);
        p.payload = frame.data();
        p.payload_size = int(frame.size());
        p.dts = i;
        p.pts = TIMESTAMP_NONE;
        p.duration = 1;
        p.flags = PacketFlag::Key;
        // Calls the muxer directly. Going through container_write_packet would let the container
        // layer work on the timestamps first, and the writer might not see a packet without a
        // presentation time.
        ASSERT_EQ(out.c->muxer->write_packet(out.c, &p), 0);
        // A packet without a decoding time has no place in the tables and is refused. It comes
        // after the third good packet so that the count of 3 checked below also proves that the
        // refused one left no entry.
        if (i == 2) {
            p.dts = TIMESTAMP_NONE;
            EXPECT_EQ(out.c->muxer->write_packet(out.c, &p), -1);
        }
    }
    Bytes f = out.finish();
    const Box tree = walk_file(f);
    const Box &trak = tree.get("moov/trak");
    EXPECT_EQ(trak.find("edts"), nullptr);
    const Box &stbl = trak.get("mdia/minf/stbl");
    EXPECT_EQ(stbl.find("ctts"), nullptr);
    EXPECT_EQ(pairs_of(f, stbl.get("stts")), (Runs{{3, 1}}));
}

// ------------------------------------------------------------ metadata

struct Items {
    // Types and texts run in parallel: the entry at one index in both vectors comes from the same
    // box.
    std::vector<std::string> types;
    std::vector<std::string> texts;
};

// Reads the texts of a metadata list in either of its two forms. With item_form each item wraps a
// data box; otherwise the item holds the text itself behind a 2-byte length and a 2-byte language.
Items items_of(const Bytes &f, const Box &list, bool item_form) {
    Items out;
    for (const Box &b : list.children) {
        out.types.push_back(b.type);
        if (item_form) {
            // A data box inside: size, "data", type word, locale, value.
            EXPECT_EQ(type_at(f, b.payload + 4), "data");
            // This size covers the whole inner box, so the text is 16 bytes shorter: 8 for its
            // header and 4 each for the type word and the locale. A title of 5 characters has a
            // size of 21.
            size_t size = be32(f, b.payload);
            out.texts.emplace_back(reinterpret_cast<const char *>(&f[b.payload + 16]), size - 16);
        } else {
            size_t length = be16(f, b.payload);
            out.texts.emplace_back(reinterpret_cast<const char *>(&f[b.payload + 4]), length);
        }
    }
    return out;
}

TEST(MovWriteTest, UserDataItems) {
    // The second round sets the bit-exact flag, under which the encoder text must disappear from
    // both lists and nothing else may change. That keeps reference files independent of the
    // program's version.
    for (bool bit_exact : {false, true}) {
        MovOutput out("mov");
        std::strcpy(out.c->title, "Title");
        std::strcpy(out.c->author, "Author");
        std::strcpy(out.c->comment, "Note");
        out.c->year = 1999;
        out.c->track = 7;
        CodecSession *cs = out.audio(Id::Aac, 48000, 2, 1024);
        if (bit_exact) cs->flags |= CodecFlag::BitExact;
        ASSERT_EQ(container_write_header(out.c), 0);
        ASSERT_EQ(out.write(0, pattern(10, 1), 0, 0), 0);
        Bytes f = out.finish();
        const Box tree = walk_file(f);

        const Box &udta = tree.get("moov/udta");
        const Box &meta = udta.get("meta");
        const Box &hdlr = meta.get("hdlr");
        EXPECT_EQ(type_at(f, hdlr.payload + 8), "mdir");
        const Box &ilst = meta.get("ilst");
        // A copy, so that the last item can be dropped without touching the tree.
        Box list = ilst;
        const Box *trkn = ilst.find("trkn");
        ASSERT_NE(trkn, nullptr);
        // The value starts at 16, behind the inner box's header, type word and locale; the track
        // number is the second 16-bit field in it.
        EXPECT_EQ(be16(f, trkn->payload + 18), 7u);
        // The track number is binary and would read as garbage text. It is expected to be the last
        // item, so it is removed and checked separately; an item added behind it would break this
        // step.
        list.children.pop_back();
        Items items = items_of(f, list, true);
        std::vector<std::string> want_types = {"\251nam", "\251ART", "\251wrt", "\251day", "\251too", "\251cmt"};
        std::vector<std::string> want_texts = {"Title", "Author", "Author", "1999", "mediaconv-1", "Note"};
        if (bit_exact) {
            // Index 4 is the encoder text in both expected lists, so types and texts have to be
            // erased together.
            want_types.erase(want_types.begin() + 4);
            want_texts.erase(want_texts.begin() + 4);
        }
        EXPECT_EQ(items.types, want_types);
        EXPECT_EQ(items.texts, want_texts);

        // QuickTime texts after the metadata box: the requirement first (an AAC track).
        Box qt = udta;
        // The first child is the metadata box that was checked above. What remains are the plain
        // texts.
        qt.children.erase(qt.children.begin());
        Items texts = items_of(f, qt, false);
        std::vector<std::string> qt_types = {"\251req", "\251nam", "\251aut", "\251day", "\251enc", "\251des"};
        if (bit_exact) qt_types.erase(qt_types.begin() + 4);
        EXPECT_EQ(texts.types, qt_types);
        EXPECT_EQ(texts.texts.at(1), "Title");
    }
}

TEST(MovWriteTest, EmptyUserDataIsEightBytes) {
    MovOutput out("mp4");
    out.audio(Id::Pcm16Be, 8000, 1);
    ASSERT_EQ(container_write_header(out.c), 0);
    ASSERT_EQ(out.write(0, pattern(10, 1), 0, 0), 0);
    Bytes f = out.finish();
    const Box tree = walk_file(f);

    const Box &udta = tree.get("moov/udta");
    // Even with no metadata set, the box is written with just its header and is not left out.
    EXPECT_EQ(udta.end - udta.start, 8u);
}

// ------------------------------------------------------------ PSP

TEST(MovWriteTest, PspProfileTrackAndMetadataBoxes) {
    struct Case {
        const char *title;
        int title_entry_size;  // 0: no metadata box
    };
    // A text entry has 10 bytes of fixed fields and then 16-bit characters with a closing zero.
    // "Hello" makes 10 + 6 * 2 = 22. The second title is 5 bytes of UTF-8 but 4 characters, so 10
    // + 5 * 2 = 20. The third is not valid UTF-8 and, like the empty title, gives no metadata box.
    const Case cases[] = {{"Hello", 22}, {"caf\xc3\xa9", 20}, {"bad \xc3\x28", 0}, {"", 0}};
    for (const Case &k : cases) {
        MovOutput out("psp");
        std::strcpy(out.c->title, k.title);
        CodecSession *v = out.video(Id::H264, {1, 30}, 320, 240);
        v->bit_rate = 768000;
        CodecSession *a = out.audio(Id::Aac, 24000, 2, 1024);
        a->bit_rate = 64000;
        ASSERT_EQ(container_write_header(out.c), 0);
        ASSERT_EQ(out.write(0, with_start_code({0x65, 1, 2}), 0, 0), 0);
        ASSERT_EQ(out.write(1, pattern(20, 2), 0, 0), 0);
        Bytes f = out.finish();
        Box root = walk_file(f);
        ASSERT_EQ(root.children.at(1).type, "uuid");
        const Box &prof = root.children[1];
        EXPECT_EQ(prof.end - prof.start, 148u);
        EXPECT_EQ(type_at(f, prof.payload), "PROF");
        EXPECT_EQ(be32(f, prof.payload + 4), 0x21d24fceu);
        EXPECT_EQ(be32(f, prof.payload + 20), 3u);
        // Audio profile: 64 kbit/s twice, rate, channels.
        EXPECT_EQ(type_at(f, prof.payload + 48), "APRF");
        // A made-up Box lets words_of read 28 bytes from the middle of a larger box. The letters
        // of the tag are given in reverse because be32 puts the first byte of the file highest, so
        // the file itself holds "mp4a".
        EXPECT_EQ(words_of(f, Box{"", 0, prof.payload + 60, prof.payload + 88, {}}, 0),
                  (std::vector<uint32_t>{codec_tag_make('a', '4', 'p', 'm'), 0x20f, 0, 64, 64, 24000, 2}));
        // Video profile: bit rate bounded by 800 - audio kbit/s, 30 frames a second in 16.16.
        EXPECT_EQ(type_at(f, prof.payload + 92), "VPRF");
        EXPECT_EQ(type_at(f, prof.payload + 104), "avc1");
        // The video is set to 768 kbit/s, but audio takes 64 of the 800 allowed for both, so 800 -
        // 64 = 736 is written.
        EXPECT_EQ(be32(f, prof.payload + 116), 736u);
        EXPECT_EQ(be32(f, prof.payload + 124), 30u << 16);
        EXPECT_EQ(be16(f, prof.payload + 132), 320u);
        EXPECT_EQ(be32(f, prof.end - 4), 0x00010001u);

        const Box &moov = root.get("moov");
        EXPECT_EQ(moov.find("udta"), nullptr);
        for (const Box *trak : moov.all("trak")) {
            EXPECT_NE(trak->find("edts"), nullptr);  // always in this mode
            ASSERT_EQ(trak->children.back().type, "uuid");
            EXPECT_EQ(trak->children.back().end - trak->children.back().start, 52u);
            EXPECT_EQ(type_at(f, trak->children.back().payload), "USMT");
        }
        // The metadata box is the last child of moov if there is one. Otherwise the last child is
        // a track, and the type check turns that into null.
        const Box *meta = moov.children.back().type == "uuid" ? &moov.children.back() : nullptr;
        if (k.title_entry_size == 0) {
            EXPECT_EQ(meta, nullptr) << k.title;
            continue;
        }
        ASSERT_NE(meta, nullptr) << k.title;
        EXPECT_EQ(type_at(f, meta->payload), "USMT");
        // The 16 bytes passed over are the identifier that follows the header of a uuid box.
        // Positions inside the metadata are counted from here.
        const size_t mtdt = meta->payload + 16;
        EXPECT_EQ(type_at(f, mtdt + 4), "MTDT");
        EXPECT_EQ(be16(f, mtdt + 8), 4u);
        // Three text entries after the 12-byte one: identification, title, date.
        size_t at = mtdt + 10 + 12;
        // The entries have no box headers; each starts with its own 16-bit length, so they can be
        // found only by stepping from one to the next. Ending exactly at the end of the box proves
        // that the three lengths add up.
        std::vector<unsigned> sizes;
        for (int i = 0; i < 3; i++) {
            sizes.push_back(be16(f, at));
            at += sizes.back();
        }
        EXPECT_EQ(at, meta->end);
        EXPECT_EQ(sizes[1], unsigned(k.title_entry_size)) << k.title;
        const unsigned texts = sizes[0] + sizes[1] + sizes[2];
        // 46 is the uuid header and identifier (24), the inner header with its count (10) and the
        // first entry (12). The inner size checked next leaves out the outer 24 and so adds 22.
        EXPECT_EQ(meta->end - meta->start, texts + 46);
        EXPECT_EQ(be32(f, mtdt), texts + 22);
        const size_t title = mtdt + 22 + sizes[0];
        EXPECT_EQ(be32(f, title + 2), 1u);       // type
        EXPECT_EQ(be16(f, title + 6), 0x15c7u);  // language
        // The text starts after the 10 fixed bytes, in big-endian 16-bit units. Both titles that
        // get this far begin with an ASCII letter, so the first unit equals the first byte.
        EXPECT_EQ(be16(f, title + 10), unsigned(uint8_t(k.title[0])));
    }
}

// ------------------------------------------------------------ refusals

TEST(MovWriteTest, RefusedHeadersAndPackets) {
    {
        Container *c = container_alloc();
        c->muxer = muxer_named("mp4");
        uint8_t buffer[1024];
        std::vector<uint8_t> sink;
        EXPECT_EQ(bytestream_init(
                      &c->byte_stream, buffer, sizeof buffer, 1, &sink, nullptr,
                      [](void *, const uint8_t *, int n) { return n; }, nullptr),
                  0);
        // The size of the media data stands in front of the data and is known only at the end, so
        // the writer has to be able to go back. An output that cannot seek is refused at the
        // header, before anything is lost.
        c->byte_stream.streamed = 1;
        CodecSession *cs = container_add_stream(c, 0)->codec_session;
        cs->media_type = MediaType::Audio;
        cs->codec_id = Id::Pcm16Be;
        cs->sample_rate = 8000;
        cs->channels = 1;
        EXPECT_EQ(container_write_header(c), -1) << "streamed output";
        container_free(c);
    }
    {
        MovOutput out("psp");
        out.video(Id::Mpeg4Part2);
        EXPECT_EQ(container_write_header(out.c), -1) << "PSP with one stream";
    }
    {
        MovOutput out("mp4");
        out.audio(Id::Alac, 44100, 2, 0);
        EXPECT_EQ(container_write_header(out.c), -1) << "audio without a frame size";
    }
    {
        // 12.2 kbit/s frames: type 7, 32 bytes each.
        MovOutput out("3gp");
        out.audio(Id::AmrNb, 8000, 1, 160);
        ASSERT_EQ(container_write_header(out.c), 0);
        Bytes one(32, 0);
        // The frame type sits in bits 3 to 6 of the first byte. Type 7 gives 0x3c, and the type
        // decides how long a frame is.
        one[0] = 7 << 3 | 4;
        Bytes two = cat({one, one});
        EXPECT_EQ(out.write(0, one, 0, 0), 0);
        // One packet must be one frame. The two refused or dropped packets leave no trace: the
        // size table checked below has a single sample of 32 bytes.
        EXPECT_EQ(out.write(0, two, 160, 160), -1);
        EXPECT_EQ(out.write(0, Bytes{}, 320, 320), 0);  // empty: dropped
        Bytes f = out.finish();
        const Box tree = walk_file(f);

        const Box &stbl = tree.get("moov/trak/mdia/minf/stbl");
        EXPECT_EQ(words_of(f, stbl.get("stsz"), 4), (std::vector<uint32_t>{32, 1}));
        std::vector<Box> kids = entry_children(f, stbl.get("stsd").children.at(0), 36);
        ASSERT_EQ(kids.size(), 1u);
        EXPECT_EQ(kids[0].type, "damr");
        EXPECT_EQ(kids[0].end - kids[0].start, 17u);
        EXPECT_EQ(slice(f, kids[0].payload + 4, 5), (Bytes{0, 0x81, 0xff, 0, 1}));
    }
}

// ------------------------------------------------------------ 64-bit media data

// Memory that keeps only blocks holding a non-zero byte, so that a file
// past 4 GiB of zero payloads costs little.
struct SparseFile {
    // The unit in which memory is kept or saved. Smaller blocks would need more pointers for a
    // file of this size, larger ones more memory around each marker byte.
    static constexpr int64_t BLOCK = 4096;
    std::vector<std::unique_ptr<uint8_t[]>> blocks;
    int64_t position = 0;
    int64_t size = 0;
    static int write(void *backend, const uint8_t *data, int n) {
        auto *f = static_cast<SparseFile *>(backend);
        // Splits the data at block borders, since each block is stored or skipped on its own. Ten
        // bytes written at position 4090 become 6 bytes at the end of block 0 and 4 at the start
        // of block 1.
        for (int done = 0; done < n;) {
            const int64_t at = f->position + done;
            const size_t b = size_t(at / BLOCK);
            const int offset = int(at % BLOCK);
            const int part = int(std::min<int64_t>(BLOCK - offset, n - done));
            static const uint8_t zeros[BLOCK] = {};
            const bool zero = std::memcmp(data + done, zeros, size_t(part)) == 0;
            if (b >= f->blocks.size()) f->blocks.resize(b + 1);
            // A block is created at the first non-zero byte and starts out filled with zeros, so
            // the parts never written read as zero, just like blocks that were never created.
            if (!zero && !f->blocks[b]) f->blocks[b].reset(new uint8_t[BLOCK]());
            // Zeros still have to be copied into a block that exists. If they were skipped there,
            // a later write that replaces non-zero bytes by zeros would leave the old values in
            // place.
            if (f->blocks[b]) std::memcpy(f->blocks[b].get() + offset, data + done, size_t(part));
            done += part;
        }
        f->position += n;
        // Takes the larger value because the writer goes back to fill in sizes. Setting size to
        // the position after such a write would cut the file short for SeekEnd-style seeks and for
        // the test.
        f->size = std::max(f->size, f->position);
        return n;
    }
    // The whence values 0, 1 and 2 count from the start, the current position and the end, as in
    // fseek. Only the position moves; the size grows when something is written.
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
    // Blocks that were never created, and positions past the last block, read as zeros.
    Bytes read(int64_t at, size_t n) const {
        Bytes out(n);
        for (size_t i = 0; i < n; i++) {
            const size_t p = size_t(at) + i, b = p / BLOCK;
            out[i] = b < blocks.size() && blocks[b] ? blocks[b][p % BLOCK] : 0;
        }
        return out;
    }
};

TEST(MovWriteTest, MediaDataPastFourGibibytesGetsWideHeaderAndChunkOffsets) {
    SparseFile sparse;
    Container *c = container_alloc();
    c->muxer = muxer_named("mp4");
    // This buffer stays with the test. It can be freed only after the final flush, since the
    // stream writes through it until then.
    auto *buffer = static_cast<uint8_t *>(memory_alloc(BYTESTREAM_DEFAULT_BUFFER_SIZE));
    EXPECT_EQ(bytestream_init(&c->byte_stream, buffer, BYTESTREAM_DEFAULT_BUFFER_SIZE, 1, &sparse, nullptr,
                              SparseFile::write, SparseFile::seek),
              0);
    CodecSession *cs = container_add_stream(c, 0)->codec_session;
    cs->media_type = MediaType::Video;
    cs->codec_id = Id::Mpeg4Part2;
    cs->width = 16;
    cs->height = 16;
    cs->time_base = {1, 25};
    ASSERT_EQ(container_write_header(c), 0);
    // 65 packets of 64 MiB: 4.06 GiB of media data.
    const int count = 65;
    const int size = 64 << 20;
    Bytes payload(size_t(size), 0);
    for (int i = 0; i < count; i++) {
        payload[0] = uint8_t(i + 1);  // marks each packet's first byte
        Packet p{};
        packet_init(&p);
        p.payload = payload.data();
        p.payload_size = size;
        p.stream_number = 0;
        p.pts = p.dts = i;
        p.flags = PacketFlag::Key;
        ASSERT_EQ(container_write_packet(c, &p), 0);
    }
    ASSERT_EQ(container_write_trailer(c), 0);
    // The end of the moov box may still be in the stream's buffer, while the checks read from the
    // backend, so it has to be flushed first.
    bytestream_flush(&c->byte_stream);
    EXPECT_EQ(bytestream_get_error(&c->byte_stream), 0);
    memory_free(buffer);
    container_free(c);

    const int64_t media = int64_t{count} * size;
    ASSERT_GT(media, int64_t{1} << 32);
    // The free-space box at 20 became the 64-bit media-data header.
    Bytes head = sparse.read(0, 40);
    EXPECT_EQ(be32(head, 20), 1u);
    EXPECT_EQ(type_at(head, 24), "mdat");
    EXPECT_EQ(be64(head, 28), uint64_t(media + 16));
    // The ftyp box of 20 bytes, the 16-byte media header and the data come before it.
    const int64_t moov_at = 20 + 16 + media;
    ASSERT_GT(sparse.size, moov_at);
    // Only the tail is copied into a vector, as the whole file would need over 4 GiB. Box
    // positions in this tree count from the start of moov, but the chunk offsets stored inside are
    // still positions in the file.
    Bytes moov_bytes = sparse.read(moov_at, size_t(sparse.size - moov_at));
    Box root;
    root.end = moov_bytes.size();
    root.children = walk(moov_bytes, 0, moov_bytes.size());
    const Box &stbl = root.get("moov/trak/mdia/minf/stbl");
    EXPECT_EQ(stbl.find("stco"), nullptr);
    const Box &co64 = stbl.get("co64");
    ASSERT_EQ(be32(moov_bytes, co64.payload + 4), uint32_t(count));
    for (int i = 0; i < count; i++) {
        // The last packet shows why 32 bits are not enough: its offset is 36 + 64 * 64 MiB =
        // 4294967332, just above the largest 32-bit value. Entries are 8 bytes each here instead
        // of 4.
        const uint64_t offset = be64(moov_bytes, co64.payload + 8 + 8 * size_t(i));
        EXPECT_EQ(offset, uint64_t(36 + int64_t{i} * size)) << i;
        // Reading the marker at the stored offset proves that the offset is right for the data as
        // well as for the formula. The markers run from 1 to 65, so none can be mistaken for the
        // zeros around it.
        EXPECT_EQ(sparse.read(int64_t(offset), 1)[0], uint8_t(i + 1)) << i;
    }
    EXPECT_EQ(words_of(moov_bytes, stbl.get("stsz"), 4).at(0), uint32_t(size));
}

// A real file past 4 GiB, read back by GStreamer, mediainfo and our reader.
// Label "long": runs only with MEDIACONV_LONG_TESTS=1.
TEST(MovWriteLongTest, FilePastFourGibibytesReadsToItsLastSample) {
    const char *on = std::getenv("MEDIACONV_LONG_TESTS");
    if (!on || std::strcmp(on, "1") != 0) GTEST_SKIP() << "set MEDIACONV_LONG_TESTS=1";
    const std::string dir = test_support::make_temp_dir("mov_writer_long"), name = dir + "/big.mp4";
    ASSERT_FALSE(dir.empty());
    Container *c = container_alloc();
    c->muxer = muxer_named("mp4");
    ASSERT_EQ(bytestream_open_url(&c->byte_stream, name.c_str(), ProtocolOpenFlag::WriteOnly), 0);
    CodecSession *cs = container_add_stream(c, 0)->codec_session;
    cs->media_type = MediaType::Video;
    cs->codec_id = Id::Mpeg4Part2;
    cs->width = 16;
    cs->height = 16;
    cs->time_base = {1, 25};
    ASSERT_EQ(container_write_header(c), 0);
    // 4100 samples of 1 MiB: 4.004 GiB.
    const int count = 4100, size = 1 << 20;
    Bytes payload(size_t(size), 0);
    for (int i = 0; i < count; i++) {
        // First and last byte both depend on the sample number modulo 256, so a sample read from
        // the wrong place or cut short is noticed. For the last sample, 4099, they are 4100 mod
        // 256 = 4 and 0xfc.
        payload[0] = uint8_t(i + 1);
        payload[size_t(size) - 1] = uint8_t(0xff - i);
        Packet p{};
        packet_init(&p);
        p.payload = payload.data();
        p.payload_size = size;
        p.pts = p.dts = i;
        p.flags = PacketFlag::Key;
        ASSERT_EQ(container_write_packet(c, &p), 0);
    }
    ASSERT_EQ(container_write_trailer(c), 0);
    EXPECT_EQ(container_close_output(c), 0);

    // Runs a command without its error output and strips the trailing newlines, so that the result
    // can be compared with a plain number.
    auto output = [](const std::string &command) {
        std::string text = test_support::shell_output(command + " 2>/dev/null");
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    };
    // The outside readers are optional: a machine that does not have them skips these checks and
    // still runs the one with the project's own reader.
    if (test_support::have_program("mediainfo")) {
        EXPECT_EQ(output("mediainfo --Inform='Video;%FrameCount%' '" + name + "'"), std::to_string(count));
    }
    if (test_support::have_program("gst-launch-1.0")) {
        EXPECT_EQ(std::system(("gst-launch-1.0 -q filesrc location='" + name + "' ! qtdemux ! fakesink").c_str()), 0);
    }

    Container *in = nullptr;
    ASSERT_EQ(container_open_input_file(&in, name.c_str(), nullptr, 0, nullptr), 0);
    int read = 0;
    Packet p{};
    while (container_read_frame(in, &p) >= 0) {
        EXPECT_EQ(p.payload_size, size);
        // A wrong size is only reported by the EXPECT above, and the loop goes on. This check
        // keeps the access to the last byte within the payload.
        if (p.payload_size == size) {
            EXPECT_EQ(p.payload[0], uint8_t(read + 1)) << read;
            EXPECT_EQ(p.payload[size - 1], uint8_t(0xff - read)) << read;
        }
        packet_release(&p);
        read++;
    }
    // Together with the markers, the count proves that samples on both sides of the 4 GiB border
    // were found, in order and without gaps.
    EXPECT_EQ(read, count);
    container_close_input(in);
    test_support::remove_tree(dir);
}

}  // namespace
