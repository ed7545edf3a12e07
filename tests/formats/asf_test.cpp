// ASF files built here from the published object layout (GUIDs written in
// their text form): single payloads, several payloads, compressed payloads,
// replicated data of both lengths, audio spread, short packets and damaged
// packet headers; and our writer's files read back packet by packet.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "container/bytestream.h"
#include "container/container.h"
#include "container/input_open.h"
#include "container/output.h"
#include "container/seek.h"
#include "formats/asf.h"
#include "formats/format_list.h"
#include "util/memory.h"

namespace {

using Bytes = std::vector<uint8_t>;

void put_le(Bytes &b, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; i++) b.push_back(i < 8 ? static_cast<uint8_t>(v >> (8 * i)) : 0);
}
void append(Bytes &a, const Bytes &b) { a.insert(a.end(), b.begin(), b.end()); }

// "75B22630-668E-11CF-A6D9-00AA0062CE6C" as stored: the first three groups
// little-endian, the last two in order.
Bytes guid(const char *text) {
    unsigned a, b, c, d0, d1, e[6];
    EXPECT_EQ(std::sscanf(text, "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &a, &b, &c, &d0, &d1, &e[0], &e[1], &e[2],
                          &e[3], &e[4], &e[5]),
              11);
    Bytes g;
    put_le(g, a, 4);
    put_le(g, b, 2);
    put_le(g, c, 2);
    g.push_back(uint8_t(d0));
    g.push_back(uint8_t(d1));
    for (unsigned x : e) g.push_back(uint8_t(x));
    return g;
}

const char *const HEADER = "75B22630-668E-11CF-A6D9-00AA0062CE6C";
const char *const DATA = "75B22636-668E-11CF-A6D9-00AA0062CE6C";
const char *const FILE_PROPERTIES = "8CABDCA1-A947-11CF-8EE4-00C00C205365";
const char *const STREAM_PROPERTIES = "B7DC0791-A9B7-11CF-8EE6-00C00C205365";
const char *const CONTENT_DESCRIPTION = "75B22633-668E-11CF-A6D9-00AA0062CE6C";
const char *const EXTENDED_CONTENT = "D2D0A440-E307-11D2-97F0-00A0C95EA850";
const char *const AUDIO_MEDIA = "F8699E40-5B4D-11CF-A8FD-00805F5C442B";
const char *const VIDEO_MEDIA = "BC19EFC0-5B4D-11CF-A8FD-00805F5C442B";
const char *const NO_ERROR_CORRECTION = "20FB5700-5B55-11CF-A8FD-00805F5C442B";
const char *const AUDIO_SPREAD = "BFC3CD50-618F-11CF-8BB2-00AA00B4E220";
const char *const SIMPLE_INDEX = "33000890-E5B1-11CF-89F4-00A0C90349CB";

Bytes object(const char *id, const Bytes &body) {
    Bytes o = guid(id);
    put_le(o, 24 + body.size(), 8);
    append(o, body);
    return o;
}

struct FileShape {
    uint32_t packet_size = 1000;
    uint32_t min_packet_size = 1000;
    uint32_t flags = 2;
    uint32_t preroll = 0;
};

Bytes file_properties(const FileShape &f) {
    Bytes b = guid("00000000-0000-0000-0000-000000000001");
    put_le(b, 0, 8);           // file size
    put_le(b, 0, 8);           // creation time
    put_le(b, 0, 8);           // packets
    put_le(b, 50000000, 8);    // play duration
    put_le(b, 50000000, 8);    // send duration
    put_le(b, f.preroll, 8);
    put_le(b, f.flags, 4);
    put_le(b, f.min_packet_size, 4);
    put_le(b, f.packet_size, 4);
    put_le(b, 100000, 4);
    return object(FILE_PROPERTIES, b);
}

Bytes stream_properties(const char *type, const char *correction, int number, const Bytes &specific,
                        const Bytes &correction_data) {
    Bytes b = guid(type);
    append(b, guid(correction));
    put_le(b, 0, 8);
    put_le(b, specific.size(), 4);
    put_le(b, correction_data.size(), 4);
    put_le(b, number, 2);
    put_le(b, 0, 4);
    append(b, specific);
    append(b, correction_data);
    return object(STREAM_PROPERTIES, b);
}

// Video format data with a BITMAPINFOHEADER whose size field may claim more
// than the record and its extra data.
Bytes video_stream(int number, const char *fourcc, const Bytes &extra, uint32_t claimed_size = 0) {
    Bytes v;
    put_le(v, 64, 4);
    put_le(v, 48, 4);
    v.push_back(2);
    put_le(v, 40 + extra.size(), 2);
    put_le(v, claimed_size ? claimed_size : 40 + extra.size(), 4);
    put_le(v, 64, 4);
    put_le(v, 48, 4);
    put_le(v, 1, 2);
    put_le(v, 24, 2);
    for (int i = 0; i < 4; i++) v.push_back(uint8_t(fourcc[i]));
    put_le(v, 64 * 48 * 3 / 2, 4);
    put_le(v, 0, 16);
    append(v, extra);
    return stream_properties(VIDEO_MEDIA, NO_ERROR_CORRECTION, number, v, {});
}

struct Spread {
    int span, packet_size, chunk_size;
};

// 16-bit PCM, mono, 8000 Hz, with audio spread parameters.
Bytes audio_stream(int number, Spread spread) {
    Bytes w;
    put_le(w, 1, 2);
    put_le(w, 1, 2);
    put_le(w, 8000, 4);
    put_le(w, 16000, 4);
    put_le(w, 2, 2);
    put_le(w, 16, 2);
    put_le(w, 0, 2);
    Bytes e;
    e.push_back(uint8_t(spread.span));
    put_le(e, spread.packet_size, 2);
    put_le(e, spread.chunk_size, 2);
    put_le(e, spread.chunk_size, 2);
    e.push_back(0);
    return stream_properties(AUDIO_MEDIA, AUDIO_SPREAD, number, w, e);
}

Bytes utf16(const std::string &s) {
    Bytes b;
    for (unsigned char ch : s) put_le(b, ch, 2);
    put_le(b, 0, 2);
    return b;
}

Bytes content_description(const std::string &title, const std::string &author) {
    Bytes t = utf16(title), a = utf16(author), b;
    put_le(b, t.size(), 2);
    put_le(b, a.size(), 2);
    put_le(b, 0, 2);
    put_le(b, 0, 2);
    put_le(b, 0, 2);
    append(b, t);
    append(b, a);
    return object(CONTENT_DESCRIPTION, b);
}

// Extended content: WM/Track as a number, then WM/AlbumTitle as text.
Bytes extended_content(uint32_t track, const std::string &album) {
    Bytes b;
    put_le(b, 2, 2);
    Bytes name = utf16("WM/Track");
    put_le(b, name.size(), 2);
    append(b, name);
    put_le(b, 3, 2);
    put_le(b, 4, 2);
    put_le(b, track, 4);
    name = utf16("WM/AlbumTitle");
    Bytes value = utf16(album);
    put_le(b, name.size(), 2);
    append(b, name);
    put_le(b, 0, 2);
    put_le(b, value.size(), 2);
    append(b, value);
    return object(EXTENDED_CONTENT, b);
}

Bytes header(const std::vector<Bytes> &objects) {
    Bytes body;
    put_le(body, objects.size(), 4);
    body.push_back(1);
    body.push_back(2);
    for (const Bytes &o : objects) append(body, o);
    return object(HEADER, body);
}

// One payload: replicated data of 8 bytes (object size, presentation time)
// unless given.
struct Payload {
    int stream;
    bool key;
    int object_number;
    uint32_t offset;  // into the object; the presentation time of a compressed payload
    Bytes replicated;
    Bytes data;
};

Bytes replicated(uint32_t object_size, uint32_t time) {
    Bytes r;
    put_le(r, object_size, 4);
    put_le(r, time, 4);
    return r;
}

// Sub-payloads of a compressed payload: size byte and bytes each.
Bytes compressed(const std::vector<Bytes> &objects) {
    Bytes b;
    for (const Bytes &o : objects) {
        b.push_back(uint8_t(o.size()));
        append(b, o);
    }
    return b;
}

struct PacketShape {
    bool multiple = false;
    int explicit_length = -1;  // written into the packet, else the file's size is meant
    int padding_override = -1;  // the padding length field, else what fills the packet
};

// A data packet with error correction bytes, property flags 0x5D (byte
// stream numbers, object numbers and replicated lengths, 32-bit offsets),
// a 16-bit padding length and 16-bit payload lengths; its size on disk is
// packet_size (after an explicit shorter length, the rest is filler).
Bytes data_packet(const std::vector<Payload> &payloads, uint32_t send_time, int packet_size, PacketShape shape = {}) {
    Bytes body;
    for (const Payload &p : payloads) {
        body.push_back(uint8_t(p.stream | (p.key ? 0x80 : 0)));
        body.push_back(uint8_t(p.object_number));
        put_le(body, p.offset, 4);
        body.push_back(uint8_t(p.replicated.size()));
        append(body, p.replicated);
        if (shape.multiple) put_le(body, p.data.size(), 2);
        append(body, p.data);
    }
    const int length_field = shape.explicit_length >= 0 ? 2 : 0;
    const int header_size = 3 + 2 + length_field + 2 + 6 + (shape.multiple ? 1 : 0);
    const int length = shape.explicit_length >= 0 ? shape.explicit_length : packet_size;
    const int padding = shape.padding_override >= 0 ? shape.padding_override
                                                    : length - header_size - static_cast<int>(body.size());
    EXPECT_GE(padding, 0);
    Bytes b = {0x82, 0, 0};
    b.push_back(uint8_t((shape.multiple ? 1 : 0) | 0x10 | (length_field ? 0x40 : 0)));
    b.push_back(0x5D);
    if (length_field) put_le(b, static_cast<uint64_t>(length), 2);
    put_le(b, static_cast<uint64_t>(padding), 2);
    put_le(b, send_time, 4);
    put_le(b, 0, 2);
    if (shape.multiple) b.push_back(uint8_t(payloads.size() | 0x80));
    append(b, body);
    b.resize(static_cast<size_t>(packet_size), 0);
    return b;
}

Bytes data_object(const std::vector<Bytes> &packets, bool size_known = true) {
    Bytes b = guid(DATA);
    size_t size = 50;
    for (const Bytes &p : packets) size += p.size();
    put_le(b, size_known ? size : 0, 8);
    append(b, guid("00000000-0000-0000-0000-000000000001"));
    put_le(b, packets.size(), 8);
    b.push_back(1);
    b.push_back(1);
    for (const Bytes &p : packets) append(b, p);
    return b;
}

Bytes pattern(size_t n, int seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(i * 31 + seed * 17 + (i >> 8));
    return b;
}

Bytes slice(const Bytes &b, size_t from, size_t to) { return Bytes(b.begin() + long(from), b.begin() + long(to)); }

struct ReadPacket {
    int stream;
    int64_t pts;
    bool key;
    Bytes data;
    bool operator==(const ReadPacket &o) const {
        return stream == o.stream && pts == o.pts && key == o.key && data == o.data;
    }
};

void PrintTo(const ReadPacket &p, std::ostream *os) {
    *os << "{stream " << p.stream << ", pts " << p.pts << ", key " << p.key << ", " << p.data.size() << " bytes}";
}

struct MemoryAsf {
    Bytes data;
    Container *c = nullptr;
    int result;
    explicit MemoryAsf(Bytes bytes) : data(std::move(bytes)) {
        format_registry_register_all();
        ByteStream s{};
        EXPECT_EQ(bytestream_init_memory(&s, data.data(), static_cast<int>(data.size()), 0), 0);
        result = container_open_input_stream(&c, &s, "memory", &asf_demuxer, nullptr);
    }
    ~MemoryAsf() { container_close_input(c); }
    std::vector<ReadPacket> packets(int limit = 100000) {
        std::vector<ReadPacket> out;
        while (limit-- > 0) {
            Packet p{};
            if (container_read_raw_packet(c, &p) < 0) break;
            out.push_back({p.stream_number, p.pts, (p.flags & PacketFlag::Key) != 0,
                           Bytes(p.payload, p.payload + p.payload_size)});
            packet_release(&p);
        }
        return out;
    }
};

struct ReadCase {
    const char *name;
    Bytes file;
    std::vector<ReadPacket> expected;
};

std::vector<ReadCase> read_cases() {
    std::vector<ReadCase> cases;
    const FileShape shape;
    const Bytes head = header({file_properties(shape), video_stream(1, "MP4V", {}), audio_stream(2, {1, 0, 0})});
    {
        // A 2500-byte key frame over three single-payload packets, then audio.
        const Bytes frame = pattern(2500, 1), sound = pattern(600, 2);
        Bytes f = head;
        append(f, data_object({data_packet({{1, true, 0, 0, replicated(2500, 40), slice(frame, 0, 900)}}, 0, 1000),
                               data_packet({{1, true, 0, 900, replicated(2500, 40), slice(frame, 900, 1800)}}, 0, 1000),
                               data_packet({{1, true, 0, 1800, replicated(2500, 40), slice(frame, 1800, 2500)}}, 0, 1000),
                               data_packet({{2, false, 0, 0, replicated(600, 45), sound}}, 5, 1000)}));
        cases.push_back({"fragments over packets", f, {{0, 40, true, frame}, {1, 45, true, sound}}});
    }
    {
        // Several payloads in one packet: two whole objects and the start of
        // a third that ends in the next packet; a non-key video frame.
        const Bytes a = pattern(100, 3), b = pattern(200, 4), v = pattern(700, 5);
        PacketShape multi;
        multi.multiple = true;
        Bytes f = head;
        append(f, data_object({data_packet({{2, false, 7, 0, replicated(100, 10), a},
                                            {2, false, 8, 0, replicated(200, 30), b},
                                            {1, false, 3, 0, replicated(700, 33), slice(v, 0, 400)}},
                                           0, 1000, multi),
                               data_packet({{1, false, 3, 400, replicated(700, 33), slice(v, 400, 700)}}, 20, 1000,
                                           multi)}));
        cases.push_back({"several payloads", f, {{1, 10, true, a}, {1, 30, true, b}, {0, 33, false, v}}});
    }
    {
        // A compressed payload: three objects, times growing by the delta.
        const Bytes x = pattern(20, 6), y = pattern(35, 7), z = pattern(50, 8);
        Bytes f = head;
        append(f, data_object({data_packet({{2, false, 0, 500, Bytes{25}, compressed({x, y, z})}}, 480, 1000)}));
        cases.push_back({"compressed payload", f, {{1, 500, true, x}, {1, 525, true, y}, {1, 550, true, z}}});
    }
    {
        // Long replicated data: the time comes from its 100 ns field; all
        // one bits leave the packet without a time.
        auto long_replicated = [](uint32_t size, uint64_t t100) {
            Bytes r = replicated(size, 999);
            put_le(r, 0, 10);
            put_le(r, t100, 8);
            put_le(r, 0, 8 + 12 + 4);
            put_le(r, 0, 6);  // 56 bytes in all
            return r;
        };
        const Bytes a = pattern(300, 9), b = pattern(300, 10);
        Bytes f = head;
        append(f, data_object({data_packet({{1, true, 0, 0, long_replicated(300, 1234567890), a}}, 0, 1000),
                               data_packet({{1, true, 1, 0, long_replicated(300, ~uint64_t{0}), b}}, 0, 1000)}));
        cases.push_back({"long replicated data", f, {{0, 123456, true, a}, {0, TIMESTAMP_NONE, true, b}}});
    }
    {
        // Spread audio: span 4, packet size 1000, chunk 250. Chunk k of the
        // object was stored at (k mod 4) x 4 + k / 4.
        const Spread spread = {4, 1000, 250};
        const Bytes h = header({file_properties(shape), audio_stream(1, spread)});
        Bytes stored(4000), original(4000);
        for (int k = 0; k < 16; k++) {
            const Bytes chunk = pattern(250, 20 + k);
            std::memcpy(original.data() + k * 250, chunk.data(), 250);
            std::memcpy(stored.data() + ((k % 4) * 4 + k / 4) * 250, chunk.data(), 250);
        }
        std::vector<Bytes> packets;
        for (int i = 0; i < 5; i++)
            packets.push_back(data_packet(
                {{1, false, 0, uint32_t(i * 800), replicated(4000, 0), slice(stored, i * 800, i * 800 + 800)}}, 0,
                1000));
        Bytes f = h;
        append(f, data_object(packets));
        cases.push_back({"audio spread", f, {{0, 0, true, original}}});
        // The same bytes with chunk size 0: the span is cleared.
        f = header({file_properties(shape), audio_stream(1, {4, 1000, 0})});
        append(f, data_object(packets));
        cases.push_back({"audio spread without chunks", f, {{0, 0, true, stored}}});
    }
    {
        // A data object size of 0 (unknown) is read until the input ends.
        const Bytes a = pattern(400, 11), b = pattern(500, 12);
        Bytes f = head;
        append(f, data_object({data_packet({{1, true, 0, 0, replicated(400, 1), a}}, 0, 1000),
                               data_packet({{1, true, 1, 0, replicated(500, 2), b}}, 0, 1000)},
                              false));
        cases.push_back({"unknown data size", f, {{0, 1, true, a}, {0, 2, true, b}}});
    }
    {
        // A packet shorter than the minimum size: the rest counts as padding
        // (filler the reader must not take for payloads).
        const Bytes a = pattern(200, 13), b = pattern(300, 14);
        PacketShape short_packet;
        short_packet.explicit_length = 600;
        Bytes p1 = data_packet({{1, true, 0, 0, replicated(200, 5), a}}, 0, 1000, short_packet);
        for (size_t i = 600; i < p1.size(); i++) p1[i] = 0x82;
        Bytes f = head;
        append(f, data_object({p1, data_packet({{1, true, 1, 0, replicated(300, 6), b}}, 0, 1000)}));
        cases.push_back({"short packet", f, {{0, 5, true, a}, {0, 6, true, b}}});
    }
    {
        // A fragment claiming an offset past its object is skipped; the
        // payload after it in the same packet still reads.
        const Bytes a = pattern(100, 17), b = pattern(150, 18);
        PacketShape multi;
        multi.multiple = true;
        Bytes f = head;
        append(f, data_object({data_packet({{1, true, 0, 0, replicated(100, 5), a},
                                            {2, false, 0, 5000, replicated(150, 6), b},
                                            {2, false, 1, 0, replicated(150, 7), b}},
                                           0, 1000, multi)}));
        cases.push_back({"fragment beyond its object", f, {{0, 5, true, a}, {1, 7, true, b}}});
    }
    {
        // The tail of an object whose start was lost is not joined to the
        // next object of the same size.
        const Bytes a = pattern(900, 19), b = pattern(900, 20);
        Bytes f = head;
        append(f, data_object({data_packet({{1, false, 4, 500, replicated(900, 5), slice(a, 500, 900)}}, 0, 1000),
                               data_packet({{1, true, 5, 0, replicated(900, 6), b}}, 0, 1000)}));
        cases.push_back({"lost object start", f, {{0, 6, true, b}}});
    }
    return cases;
}

TEST(AsfReadTest, PayloadsBecomeTheMediaObjectsTheyCarry) {
    for (const ReadCase &t : read_cases()) {
        SCOPED_TRACE(t.name);
        MemoryAsf in(t.file);
        ASSERT_EQ(in.result, 0);
        EXPECT_EQ(in.packets(), t.expected);
    }
}

TEST(AsfReadTest, HeaderObjectsFillStreamsAndTexts) {
    const FileShape shape;
    const Bytes extra = pattern(10, 30);
    Bytes f = header({file_properties(shape), content_description("Clip", "Someone"), extended_content(4, "Album"),
                      video_stream(1, "MP4V", extra), audio_stream(2, {1, 0, 0})});
    append(f, data_object({}));
    MemoryAsf in(f);
    ASSERT_EQ(in.result, 0);
    ASSERT_EQ(in.c->stream_count, 2u);
    EXPECT_STREQ(in.c->title, "Clip");
    EXPECT_STREQ(in.c->author, "Someone");
    EXPECT_STREQ(in.c->album, "Album");
    EXPECT_EQ(in.c->track, 5);  // WM/Track counts from 0
    const CodecSession *v = in.c->streams[0]->codec_session;
    EXPECT_EQ(v->media_type, MediaType::Video);
    EXPECT_EQ(v->codec_id, CodecIdentifier::Mpeg4Part2);
    EXPECT_EQ(v->width, 64);
    EXPECT_EQ(v->height, 48);
    ASSERT_EQ(v->extra_data_size, 10);
    EXPECT_EQ(Bytes(v->extra_data, v->extra_data + 10), extra);
    const CodecSession *a = in.c->streams[1]->codec_session;
    EXPECT_EQ(a->media_type, MediaType::Audio);
    EXPECT_EQ(a->codec_id, CodecIdentifier::Pcm16Le);
    EXPECT_EQ(a->sample_rate, 8000);
    EXPECT_EQ(in.c->streams[1]->format_id, 2);
}

// VC-1 streams: the bytes after the bitmap header are the sequence header
// (WMV3) or the start-code units of sequence header and entry point (WVC1).
TEST(AsfReadTest, Vc1StreamsKeepTheirSequenceHeaderAsExtraData) {
    const FileShape shape;
    const struct {
        const char *fourcc;
        int32_t id;
        Bytes extra;
    } cases[] = {
        {"WMV3", CodecIdentifier::Wmv3, {0x4E, 0xF9, 0x1A, 0x01}},
        {"WVC1", CodecIdentifier::Vc1, {0x25, 0, 0, 1, 0x0F, 0xCA, 0x86, 0x1B, 0xF0, 0, 0, 1, 0x0E, 0x5A, 0x67, 0xF8}},
    };
    for (const auto &c : cases) {
        Bytes f = header({file_properties(shape), video_stream(1, c.fourcc, c.extra)});
        append(f, data_object({}));
        MemoryAsf in(f);
        ASSERT_EQ(in.result, 0) << c.fourcc;
        const CodecSession *v = in.c->streams[0]->codec_session;
        EXPECT_EQ(v->codec_id, c.id) << c.fourcc;
        ASSERT_EQ(v->extra_data_size, int(c.extra.size())) << c.fourcc;
        EXPECT_EQ(Bytes(v->extra_data, v->extra_data + v->extra_data_size), c.extra) << c.fourcc;
    }
}

// Damage in the header: a bitmap size claiming gigabytes takes no more than
// the stream format holds; a packet size of 0 never divides.
TEST(AsfReadTest, HeaderValuesAreBounded) {
    FileShape shape;
    Bytes f = header({file_properties(shape), video_stream(1, "MP4V", pattern(6, 1), 0xFFFFFFF0u)});
    append(f, data_object({data_packet({{1, true, 0, 0, replicated(100, 5), pattern(100, 2)}}, 0, 1000)}));
    {
        MemoryAsf in(f);
        ASSERT_EQ(in.result, 0);
        EXPECT_EQ(in.c->streams[0]->codec_session->extra_data_size, 6);
        EXPECT_EQ(in.packets().size(), 1u);
    }
    shape.packet_size = 0;
    shape.min_packet_size = 0;
    PacketShape explicit_length;
    explicit_length.explicit_length = 300;
    const Bytes a = pattern(100, 3);
    f = header({file_properties(shape), video_stream(1, "MP4V", {})});
    append(f, data_object({data_packet({{1, true, 0, 0, replicated(100, 5), a}}, 0, 300, explicit_length),
                           data_packet({{1, true, 1, 0, replicated(100, 6), a}}, 0, 300, explicit_length)}));
    MemoryAsf in(f);
    ASSERT_EQ(in.result, 0);
    EXPECT_EQ(in.packets(), (std::vector<ReadPacket>{{0, 5, true, a}, {0, 6, true, a}}));
    EXPECT_LT(container_seek(in.c, 0, 5, 0), 0);
}

// A packet length shorter than the packet's own header leaves a negative
// remainder to skip: it is never followed backwards (which re-read the same
// header forever); the reader searches on and finds the packets behind it.
TEST(AsfReadTest, NegativeRemainderIsNotFollowed) {
    const FileShape shape;
    PacketShape too_short;
    too_short.explicit_length = 12;
    too_short.padding_override = 0;
    Bytes bad = data_packet({}, 0, 1000, too_short);
    std::vector<Bytes> packets = {bad};
    std::vector<ReadPacket> good;
    for (int i = 0; i < 4; i++) {
        const Bytes a = pattern(300, 40 + i);
        packets.push_back(data_packet({{1, true, i, 0, replicated(300, uint32_t(10 + i)), a}}, 0, 1000));
        good.push_back({0, 10 + i, true, a});
    }
    Bytes f = header({file_properties(shape), video_stream(1, "MP4V", {})});
    append(f, data_object(packets));
    MemoryAsf in(f);
    ASSERT_EQ(in.result, 0);
    const std::vector<ReadPacket> got = in.packets(100);
    ASSERT_GE(got.size(), 3u);
    ASSERT_LE(got.size(), 4u);
    EXPECT_EQ(std::vector<ReadPacket>(got.end() - 3, got.end()), std::vector<ReadPacket>(good.end() - 3, good.end()));
}

// Our writer's files.
struct Written {
    Bytes file;
    std::vector<ReadPacket> sent;  // with the times the reader gives back
};

Written write_file(const Muxer *muxer, const std::vector<std::pair<int, int>> &objects) {
    format_registry_register_all();
    Container *c = container_alloc();
    c->muxer = muxer;
    EXPECT_EQ(bytestream_open_dynamic(&c->byte_stream), 0);
    std::snprintf(c->title, sizeof c->title, "%s", "Title \xC3\xA9t\xC3\xA9");
    CodecSession *v = container_add_stream(c, 0)->codec_session;
    v->media_type = MediaType::Video;
    v->codec_id = CodecIdentifier::Mpeg4Part2;
    v->width = 64;
    v->height = 48;
    v->time_base = {1, 25};
    v->extra_data = static_cast<uint8_t *>(memory_alloc_zeroed(5 + PACKET_PADDING_SIZE));
    std::memcpy(v->extra_data, "\x00\x00\x01\xB0\x01", 5);
    v->extra_data_size = 5;
    CodecSession *a = container_add_stream(c, 1)->codec_session;
    a->media_type = MediaType::Audio;
    a->codec_id = CodecIdentifier::Pcm16Le;
    a->sample_rate = 8000;
    a->channels = 1;
    a->block_align = 2;
    a->bits_per_sample = 16;
    EXPECT_EQ(container_write_header(c), 0);
    Written w;
    int64_t time[2] = {0, 0};
    for (size_t i = 0; i < objects.size(); i++) {
        const int stream = objects[i].first;
        Bytes payload = pattern(static_cast<size_t>(objects[i].second), static_cast<int>(i));
        Packet p{};
        packet_init(&p);
        p.payload = payload.data();
        p.payload_size = static_cast<int>(payload.size());
        p.stream_number = stream;
        p.pts = p.dts = time[stream];
        p.duration = 40;
        const bool key = stream == 1 || i % 5 == 0;
        if (key) p.flags = PacketFlag::Key;
        EXPECT_EQ(container_write_packet(c, &p), 0);
        w.sent.push_back({stream, time[stream] + ASF_WRITER_PREROLL_MS, key, payload});
        time[stream] += stream == 0 ? 400 : 250;
    }
    EXPECT_EQ(container_write_trailer(c), 0);
    uint8_t *data = nullptr;
    const int size = bytestream_close_dynamic(&c->byte_stream, &data);
    w.file.assign(data, data + size);
    memory_free(data);
    container_free(c);
    return w;
}

std::vector<std::pair<int, int>> mixed_objects() {
    // Sizes that fill shared packets, split over several, and hit the
    // packet room exactly and one below it.
    std::vector<std::pair<int, int>> o;
    const int sizes[] = {100, 5000, 3173, 3174, 3152, 3153, 3154, 20, 7000, 1, 2999, 12000};
    for (int round = 0; round < 3; round++)
        for (int s : sizes) {
            o.push_back({0, s});
            o.push_back({1, 400 + round * 10});
        }
    return o;
}

TEST(AsfWriteTest, EveryObjectReadsBackWhole) {
    for (const Muxer *m : {&asf_muxer, &asf_stream_muxer}) {
        SCOPED_TRACE(m->name);
        const Written w = write_file(m, mixed_objects());
        Bytes file = w.file;
        if (m == &asf_stream_muxer) {
            // The streaming form's framing chunks are no part of the object
            // layout: take them out. The header chunk is followed by the
            // header object and the data object's header (50 bytes).
            Bytes plain;
            size_t at = 0;
            while (at + 12 <= file.size()) {
                const unsigned type = file[at] | file[at + 1] << 8, length = file[at + 2] | file[at + 3] << 8;
                if (type == 0x4524) break;
                size_t body;
                if (type == 0x4824) {
                    uint64_t header_size = 0;
                    for (int k = 7; k >= 0; k--) header_size = header_size << 8 | file[at + 12 + 16 + size_t(k)];
                    body = header_size + 50;
                } else {
                    ASSERT_EQ(type, 0x4424u) << "chunk at " << at;
                    EXPECT_EQ(length, ASF_WRITER_PACKET_SIZE + 8u);
                    body = ASF_WRITER_PACKET_SIZE;
                }
                ASSERT_LE(at + 12 + body, file.size());
                plain.insert(plain.end(), file.begin() + long(at + 12), file.begin() + long(at + 12 + body));
                at += 12 + body;
            }
            file = plain;
        }
        MemoryAsf in(file);
        ASSERT_EQ(in.result, 0);
        EXPECT_STREQ(in.c->title, "Title \xC3\xA9t\xC3\xA9");
        const std::vector<ReadPacket> got = in.packets();
        ASSERT_EQ(got.size(), w.sent.size());
        for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i], w.sent[i]) << "object " << i;
        const CodecSession *v = in.c->streams[0]->codec_session;
        ASSERT_EQ(v->extra_data_size, 5);
        EXPECT_EQ(std::memcmp(v->extra_data, "\x00\x00\x01\xB0\x01", 5), 0);
    }
}

// Every data packet is 3200 bytes: a 5000-byte object takes two packets, a
// 100-byte one shares its packet.
TEST(AsfWriteTest, DataPacketsHaveTheFixedSize) {
    struct Case {
        std::vector<std::pair<int, int>> objects;
        uint64_t packets;
    } cases[] = {
        {{{0, 5000}}, 2},
        {{{0, 100}, {0, 100}, {0, 100}}, 1},
        {{{0, 3174}}, 1},
        {{{0, 3175}}, 2},
        // The second object's last 3152 bytes are one below the room of a
        // fresh packet: one byte goes on in the same packet behind them.
        {{{0, 3153}, {0, 3153}}, 2},
    };
    for (const Case &t : cases) {
        const Written w = write_file(&asf_muxer, t.objects);
        MemoryAsf in(w.file);
        ASSERT_EQ(in.result, 0);
        const auto *asf = static_cast<const AsfDemuxState *>(in.c->format_state);
        EXPECT_EQ(asf->packet_count, t.packets);
        EXPECT_EQ(asf->data_object_size + 24, int64_t(50 + 3200 * t.packets));
        EXPECT_EQ(in.packets().size(), t.objects.size());
    }
}

// The simple index names, for each second, the last key frame at or before
// it: seeking lands on that frame.
TEST(AsfWriteTest, SeekingThroughTheIndexLandsOnTheKeyFrameBefore) {
    const Written w = write_file(&asf_muxer, mixed_objects());
    MemoryAsf in(w.file);
    ASSERT_EQ(in.result, 0);
    // Video frames are 400 ms apart, every fifth a key frame: one every
    // 2000 ms of video time (0, 2.0 s, 4.0 s ... of pts).
    for (int64_t target : {3100 + 0, 3100 + 1500, 3100 + 4200, 3100 + 9000}) {
        SCOPED_TRACE(target);
        ASSERT_EQ(container_seek(in.c, 0, target, SeekFlag::Backward), 0);
        int64_t first_key = TIMESTAMP_NONE;
        for (int i = 0; i < 50 && first_key == TIMESTAMP_NONE; i++) {
            Packet p{};
            if (container_read_raw_packet(in.c, &p) < 0) break;
            if (p.stream_number == 0 && (p.flags & PacketFlag::Key)) first_key = p.pts;
            packet_release(&p);
        }
        ASSERT_NE(first_key, TIMESTAMP_NONE);
        EXPECT_LE(first_key, target);
        EXPECT_GT(first_key, target - 2000);
    }
}

// Truncations and flipped bytes of one of our files: reading ends, without
// a fault under the sanitizers, and seeking on it does too.
TEST(AsfReadTest, DamagedFilesEnd) {
    const Written w = write_file(&asf_muxer, mixed_objects());
    std::vector<Bytes> damaged;
    for (size_t cut : {size_t{16}, size_t{30}, size_t{200}, size_t{600}, w.file.size() / 3, w.file.size() - 100})
        damaged.push_back(slice(w.file, 0, cut));
    for (size_t step : {size_t{97}, size_t{389}, size_t{1021}}) {
        Bytes f = w.file;
        for (size_t i = step / 2; i < f.size(); i += step) f[i] ^= 0x5A;
        damaged.push_back(f);
    }
    for (size_t i = 0; i < damaged.size(); i++) {
        SCOPED_TRACE(i);
        MemoryAsf in(damaged[i]);
        if (in.result < 0) continue;
        EXPECT_LT(in.packets().size(), 1000u);
        if (in.c->stream_count > 0) {
            container_seek(in.c, 0, 5000, SeekFlag::Backward);
            in.packets(1000);
        }
    }
}

}  // namespace
