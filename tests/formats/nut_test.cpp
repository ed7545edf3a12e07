// NUT files built here byte by byte from the published syntax (with the
// test's own CRC), and files of our writer read back by both readers: frames
// with implied sizes and streams, ends of relevance, several syncpoints, the
// index and seeking through it or over syncpoints, and damaged copies.
#include <gtest/gtest.h>

#include <algorithm>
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
#include "formats/format_list.h"
#include "formats/nut.h"
#include "pipe_helpers.h"
#include "util/memory.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t MAIN = 0x4E4D7A561F5F04ADull, STREAM = 0x4E5311405BF2F9DBull, SYNC = 0x4E4BE4ADEECA4569ull,
                   INFO = 0x4E49AB68B596BA78ull, INDEX = 0x4E58DD672F23E64Eull;

// Bit by bit, as the format describes it: generator 0x104C11DB7, start 0.
uint32_t crc(const uint8_t *d, size_t n) {
    uint32_t r = 0;
    for (size_t i = 0; i < n; i++) {
        r ^= uint32_t(d[i]) << 24;
        for (int b = 0; b < 8; b++) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
    }
    return r;
}

void v(Bytes &b, uint64_t x) {
    Bytes t;
    do {
        t.push_back(uint8_t(x & 0x7F));
        x >>= 7;
    } while (x);
    for (size_t i = t.size(); i-- > 0;) b.push_back(uint8_t(t[i] | (i ? 0x80 : 0)));
}
void sv(Bytes &b, int64_t x) { v(b, x > 0 ? 2 * uint64_t(x) - 1 : 2 * uint64_t(-x)); }
void be(Bytes &b, uint64_t x, int n) {
    for (int i = n - 1; i >= 0; i--) b.push_back(uint8_t(x >> (8 * i)));
}
void str(Bytes &b, const std::string &s) {
    v(b, s.size());
    b.insert(b.end(), s.begin(), s.end());
}
void append(Bytes &to, const Bytes &from) { to.insert(to.end(), from.begin(), from.end()); }

void header_packet(Bytes &file, uint64_t startcode, const Bytes &payload) {
    be(file, startcode, 8);
    v(file, payload.size() + 4);
    append(file, payload);
    be(file, crc(payload.data(), payload.size()), 4);
}

Bytes data(size_t n, int seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = uint8_t(i * 31 + seed * 7 + 1);
    return b;
}

struct Expected {
    int stream;
    int64_t pts;
    bool key;
    Bytes bytes;
};

// Knobs for the header variants of the edge-case table.
struct Variant {
    uint64_t second_time_base_den = 8000;
    int audio_fourcc_len = 2;  // 2, or 3 for a tag of no known length
    uint64_t rate_num = 8000, rate_den = 1;
    size_t main_header_offset = 0;  // bytes of junk before the main header
    // A stream header repeated behind the first syncpoint's frames, then a
    // frame of an invalid code: the resync must not find that header again.
    bool damaged_frame_behind_header = false;
};

// A two-stream file (MPEG-4 video in 1/25, MP3 audio in 1/8000) with a
// frame-code table of implied sizes, streams and pts steps, an end of
// relevance, an escape code, an entry right after 0x4E, and three syncpoints.
Bytes hand_made(std::vector<Expected> &out, const Variant &var = {}) {
    Bytes f(var.main_header_offset, 0x11);
    const char id[] = "nut/multimedia container";
    f.insert(f.end(), id, id + sizeof id);
    Bytes m;
    v(m, 3);
    v(m, 2);
    v(m, 32768);
    v(m, 2);
    v(m, 1), v(m, 25);
    v(m, 1), v(m, var.second_time_base_den);
    auto run = [&](uint32_t flags, int64_t pts, uint64_t mul, uint64_t stream, uint64_t lsb, uint64_t count) {
        v(m, flags);
        v(m, 6);
        sv(m, pts);
        v(m, mul);
        v(m, stream);
        v(m, lsb);
        v(m, 0);
        v(m, count);
    };
    run(0x2000, 0, 1, 0, 0, 1);   // 0: invalid
    run(0x1, 1, 1, 0, 10, 3);     // 1..3: video key, sizes 10..12, pts + 1
    run(0x0, 1, 1, 0, 5, 2);      // 4, 5: video, sizes 5, 6, pts + 1
    run(0x3, 0, 1, 1, 0, 1);      // 6: audio end of relevance, size 0
    run(0x9, 0, 1, 1, 20, 1);     // 7: audio key, size 20, coded pts
    v(m, 0x1000);                 // 8: everything coded; no fields: the run
    v(m, 0);                      //    keeps stream 1 and size_mul 1
    run(0x2000, 0, 1, 0, 0, 69);  // 9..0x4D invalid
    run(0x1, 1, 1, 0, 3, 1);      // 0x4F: video key, size 3 (0x4E is passed over)
    run(0x2000, 0, 1, 0, 0, 176); // 0x50..0xFF invalid
    v(m, 0);                      // no elision headers
    header_packet(f, MAIN, m);

    Bytes s0;
    v(s0, 0), v(s0, 0);
    str(s0, "FMP4");
    v(s0, 0), v(s0, 4), v(s0, 100), v(s0, 0), v(s0, 0);
    str(s0, std::string("\x00\x00\x01\xB0", 4));
    v(s0, 64), v(s0, 48), v(s0, 1), v(s0, 1), v(s0, 0);
    header_packet(f, STREAM, s0);
    Bytes s1;
    v(s1, 1), v(s1, 1);
    if (var.audio_fourcc_len == 2) {
        v(s1, 2);
        s1.push_back(0x55), s1.push_back(0);
    } else {
        v(s1, 3);  // no tag bytes are taken: the fields follow at once
    }
    v(s1, 1), v(s1, 8), v(s1, 10000), v(s1, 0), v(s1, 0);
    str(s1, "");
    v(s1, var.rate_num), v(s1, var.rate_den), v(s1, 1);
    header_packet(f, STREAM, s1);

    Bytes info;
    v(info, 0), sv(info, 0), v(info, 0), v(info, 0), v(info, 1);
    str(info, "Title");
    sv(info, -1);
    str(info, "Hand made");
    header_packet(f, INFO, info);

    out.clear();
    auto frame = [&](int code, const Bytes &fields, int stream, int64_t pts, bool key, size_t size, int seed) {
        f.push_back(uint8_t(code));
        append(f, fields);
        const Bytes d = data(size, seed);
        append(f, d);
        if (size) out.push_back({stream, pts, key, d});
    };
    Bytes sp;
    const size_t sp1 = f.size();
    v(sp, 0), v(sp, 0);
    header_packet(f, SYNC, sp);
    frame(1, {}, 0, 1, true, 10, 1);
    frame(4, {}, 0, 2, false, 5, 2);
    Bytes pts5;
    v(pts5, 256 + 5);  // 2^msb_pts_shift + 5
    frame(7, pts5, 1, 5, true, 20, 3);
    frame(6, {}, 1, 5, true, 0, 0);
    auto escaped = [&](int stream, uint64_t coded_pts, uint64_t size) {
        Bytes h = {8};
        v(h, 0x1000 ^ (0x1 | 0x8 | 0x10 | 0x20 | 0x40));
        v(h, uint64_t(stream));
        v(h, coded_pts);
        v(h, size);
        be(h, crc(h.data(), h.size()), 4);
        return Bytes(h.begin() + 1, h.end());
    };
    frame(8, escaped(1, 800 + 256, 30), 1, 800, true, 30, 4);
    frame(0x4F, {}, 0, 3, true, 3, 5);
    if (var.damaged_frame_behind_header) {
        header_packet(f, STREAM, s0);
        f.push_back(0x00);
    }

    const size_t sp2 = f.size();
    sp.clear();
    v(sp, 50 * 2 + 0), v(sp, (sp2 - sp1) / 16);
    header_packet(f, SYNC, sp);
    frame(2, {}, 0, 51, true, 11, 6);
    frame(5, {}, 0, 52, false, 6, 7);
    frame(8, escaped(1, 16010 & 255, 7), 1, 16010, true, 7, 8);

    const size_t sp3 = f.size();
    sp.clear();
    v(sp, 32000 * 2 + 1), v(sp, (sp3 - sp2) / 16);
    header_packet(f, SYNC, sp);
    frame(3, {}, 0, 101, true, 12, 9);
    return f;
}

struct Read {
    int stream;
    int64_t pts;
    bool key;
    Bytes bytes;
    bool operator==(const Read &o) const {
        return stream == o.stream && pts == o.pts && key == o.key && bytes == o.bytes;
    }
};

std::vector<Read> as_read(const std::vector<Expected> &e) {
    std::vector<Read> r;
    for (const Expected &x : e) r.push_back({x.stream, x.pts, x.key, x.bytes});
    return r;
}

// Every raw packet to the end (or a bound well past any real count).
std::vector<Read> read_all(Container *c, size_t bound = 100000) {
    std::vector<Read> out;
    Packet p;
    while (out.size() < bound && container_read_raw_packet(c, &p) >= 0) {
        out.push_back({p.stream_number, p.pts, (p.flags & PacketFlag::Key) != 0,
                       Bytes(p.payload, p.payload + p.payload_size)});
        packet_release(&p);
    }
    return out;
}

// An input over a copy of the bytes that counts what it hands out.
struct CountingInput {
    Bytes bytes;
    size_t at = 0;
    int64_t delivered = 0;
    uint8_t buffer[4096];
    Container *c = nullptr;
    int result = -1;

    static int read(void *o, uint8_t *buf, int size) {
        auto *self = static_cast<CountingInput *>(o);
        const size_t n = std::min(size_t(size), self->bytes.size() - std::min(self->at, self->bytes.size()));
        std::memcpy(buf, self->bytes.data() + self->at, n);
        self->at += n;
        self->delivered += int64_t(n);
        return int(n);
    }
    static int64_t seek(void *o, int64_t offset, int whence) {
        auto *self = static_cast<CountingInput *>(o);
        if (whence == PROTOCOL_SEEK_SIZE) return int64_t(self->bytes.size());
        const int64_t base = whence == 1 ? int64_t(self->at) : whence == 2 ? int64_t(self->bytes.size()) : 0;
        if (base + offset < 0) return -1;
        self->at = size_t(base + offset);
        return int64_t(self->at);
    }
    CountingInput(Bytes b, const Demuxer *d) : bytes(std::move(b)) {
        format_registry_register_all();
        ByteStream s{};
        EXPECT_EQ(bytestream_init(&s, buffer, sizeof buffer, 0, this, read, nullptr, seek), 0);
        result = container_open_input_stream(&c, &s, "memory", d, nullptr);
    }
    ~CountingInput() { container_close_input(c); }
};

TEST(NutHandMadeTest, EveryReaderGivesEveryFrame) {
    std::vector<Expected> expected;
    const Bytes file = hand_made(expected);
    const std::vector<Read> want = as_read(expected);
    ASSERT_EQ(want.size(), 9u);

    struct Case {
        const char *name;
        const Demuxer *demuxer;
        bool pipe;
    } cases[] = {{"own reader", &nut_demuxer, false},
                 {"own reader over a pipe", &nut_demuxer, true},
                 {"library reader", &nut_library_demuxer, false}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        PipeInput pipe(file);
        CountingInput memory(file, k.demuxer);
        Container *c = memory.c;
        if (k.pipe) {
            ASSERT_EQ(pipe.open(k.demuxer), 0);
            c = pipe.container();
        } else {
            ASSERT_EQ(memory.result, 0);
        }
        ASSERT_EQ(c->stream_count, 2u);
        const CodecSession *video = c->streams[0]->codec_session, *audio = c->streams[1]->codec_session;
        EXPECT_EQ(video->media_type, MediaType::Video);
        EXPECT_EQ(video->codec_id, CodecIdentifier::Mpeg4Part2);
        EXPECT_EQ(video->width, 64);
        EXPECT_EQ(video->height, 48);
        ASSERT_EQ(video->extra_data_size, 4);
        EXPECT_EQ(std::memcmp(video->extra_data, "\x00\x00\x01\xB0", 4), 0);
        EXPECT_EQ(audio->codec_id, CodecIdentifier::Mp3);
        EXPECT_EQ(audio->sample_rate, 8000);
        EXPECT_EQ(c->streams[0]->time_unit.den, 25);
        EXPECT_EQ(c->streams[1]->time_unit.den, 8000);
        if (k.demuxer == &nut_demuxer) {
            EXPECT_STREQ(c->title, "Hand made");
        }
        EXPECT_EQ(read_all(c), want);
    }
}

// Header details: each variant with what the reader must make of it.
TEST(NutHandMadeTest, HeaderVariants) {
    struct Case {
        const char *name;
        Variant variant;
        bool opens;
        uint32_t audio_tag;
        int sample_rate;
    } cases[] = {
        {"plain", {}, true, 0x55, 8000},
        {"main header after junk", {8000, 2, 8000, 1, 7}, true, 0x55, 8000},
        {"fourcc of length 3", {8000, 3, 8000, 1, 0}, true, 0xFFFFFFFF, 8000},
        {"rate denominator above numerator", {8000, 2, 8000, 16000, 0}, true, 0x55, 16000},
        {"rate as a fraction", {8000, 2, 88200, 2, 0}, true, 0x55, 44100},
        {"time base denominator 0", {0, 2, 8000, 1, 0}, false, 0, 0},
        {"damaged frame behind a repeated header", {8000, 2, 8000, 1, 0, true}, true, 0x55, 8000},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<Expected> expected;
        const Bytes file = hand_made(expected, k.variant);
        CountingInput in(file, &nut_demuxer);
        if (!k.opens) {
            EXPECT_LT(in.result, 0);
            continue;
        }
        ASSERT_EQ(in.result, 0);
        EXPECT_EQ(in.c->streams[1]->codec_session->codec_tag, k.audio_tag);
        EXPECT_EQ(in.c->streams[1]->codec_session->sample_rate, k.sample_rate);
        EXPECT_EQ(read_all(in.c), as_read(expected));
    }
}

TEST(NutHandMadeTest, ProbeFindsTheMainStartcodeAnywhere) {
    format_registry_register_all();
    std::vector<Expected> expected;
    for (size_t offset : {0, 3, 7}) {
        Bytes file = hand_made(expected, Variant{8000, 2, 8000, 1, offset});
        // Only the main startcode is kept: the file id string must not matter.
        Bytes start(file.begin(), file.begin() + long(offset));
        start.insert(start.end(), file.begin() + long(offset + 25), file.begin() + long(offset + 25 + 8));
        start.resize(start.size() + 40, 0);
        ProbeBuffer p{"", start.data(), int(start.size() - 32)};
        EXPECT_EQ(nut_demuxer.probe(&p), 100) << offset;
        EXPECT_EQ(nut_library_demuxer.probe(&p), 0) << offset;
        start[offset] ^= 1;
        EXPECT_EQ(nut_demuxer.probe(&p), 0) << offset;
    }
}

// ---------------------------------------------------------------- our writer

struct Source {
    int stream;
    int64_t pts;
    bool key;
    Bytes bytes;
};

// Video (MPEG-4 Part 2 in 1/25) with a key frame every 10, audio (16-bit PCM,
// 8000 Hz, 1/8000), frames above 2 x max_distance, and a pts jump.
std::vector<Source> source_packets(int frames) {
    std::vector<Source> out;
    for (int i = 0; i < frames; i++) {
        size_t size = 1500 + size_t(i % 7) * 300;
        if (i == 33) size = 70000;  // needs a checksum: above 2 x max_distance
        const int64_t pts = i < 150 ? i : i + 100000;  // a jump above max_pts_distance
        out.push_back({0, pts, i % 10 == 0, data(size, i)});
        out.push_back({1, pts * 320, true, data(640, 1000 + i)});
    }
    return out;
}

Bytes write_nut(const std::vector<Source> &packets, bool subtitles = false) {
    format_registry_register_all();
    Container *c = container_alloc();
    c->muxer = &nut_muxer;
    EXPECT_EQ(bytestream_open_dynamic(&c->byte_stream), 0);
    CodecSession *v = container_add_stream(c, 0)->codec_session;
    v->media_type = MediaType::Video;
    v->codec_id = CodecIdentifier::Mpeg4Part2;
    v->width = 64;
    v->height = 48;
    v->time_base = Ratio{1, 25};
    CodecSession *a = container_add_stream(c, 1)->codec_session;
    a->media_type = MediaType::Audio;
    a->codec_id = CodecIdentifier::Pcm16Le;
    a->sample_rate = 8000;
    a->channels = 1;
    a->block_align = 2;
    a->samples_per_frame = 1;
    if (subtitles) {
        CodecSession *t = container_add_stream(c, 2)->codec_session;
        t->media_type = MediaType::Subtitle;
        t->codec_id = CodecIdentifier::DvdSubtitle;
    }
    EXPECT_EQ(container_write_header(c), 0);
    EXPECT_EQ(c->streams[0]->time_unit.num * 25, c->streams[0]->time_unit.den);
    EXPECT_EQ(c->streams[1]->time_unit.num * 8000, c->streams[1]->time_unit.den);
    for (const Source &s : packets) {
        Packet p{};
        packet_init(&p);
        p.payload = const_cast<uint8_t *>(s.bytes.data());
        p.payload_size = int(s.bytes.size());
        p.stream_number = s.stream;
        p.pts = p.dts = s.pts;
        p.flags = s.key ? uint32_t(PacketFlag::Key) : 0u;
        EXPECT_EQ(container_write_packet(c, &p), 0);
    }
    EXPECT_EQ(container_write_trailer(c), 0);
    uint8_t *bytes = nullptr;
    const int size = bytestream_close_dynamic(&c->byte_stream, &bytes);
    Bytes file(bytes, bytes + std::max(size, 0));
    memory_free(bytes);
    container_free(c);
    return file;
}

std::vector<Read> as_read(const std::vector<Source> &e) {
    std::vector<Read> r;
    for (const Source &x : e) r.push_back({x.stream, x.pts, x.key, x.bytes});
    return r;
}

// Startcodes of the file found by a plain byte search, each with its
// packet's CRC checked by the test's own CRC.
struct Walk {
    std::vector<size_t> syncpoints;
    int headers = 0, bad_crc = 0;
    bool index = false;
};
Walk walk(const Bytes &f) {
    Walk w;
    for (size_t i = 0; i + 9 < f.size(); i++) {
        uint64_t code = 0;
        for (int k = 0; k < 8; k++) code = code << 8 | f[i + size_t(k)];
        if (code != MAIN && code != STREAM && code != SYNC && code != INDEX && code != INFO) continue;
        size_t at = i + 8;
        uint64_t forward = 0;
        while (at < f.size() && (f[at] & 0x80)) forward = forward << 7 | (f[at++] & 0x7F);
        forward = forward << 7 | (f[at++] & 0x7F);
        if (forward > 4096) at += 4;
        w.headers++;
        if (at + forward > f.size() || crc(&f[at], forward) != 0) w.bad_crc++;
        if (code == SYNC) w.syncpoints.push_back(i);
        if (code == INDEX) w.index = at + forward == f.size();
    }
    return w;
}

TEST(NutWriterTest, EveryPacketReadsBackThroughBothReaders) {
    const std::vector<Source> packets = source_packets(200);
    const Bytes file = write_nut(packets);
    ASSERT_GT(file.size(), 100000u);
    EXPECT_EQ(std::memcmp(file.data(), "nut/multimedia container\0", 25), 0);

    const Walk w = walk(file);
    EXPECT_EQ(w.bad_crc, 0);
    EXPECT_TRUE(w.index);
    ASSERT_GT(w.syncpoints.size(), 20u);
    // Syncpoints at most 32 KiB apart, unless one frame alone is larger.
    for (size_t i = 1; i < w.syncpoints.size(); i++)
        EXPECT_TRUE(w.syncpoints[i] - w.syncpoints[i - 1] <= 32768 + 16 ||
                    w.syncpoints[i] - w.syncpoints[i - 1] > 70000)
            << i;

    const std::vector<Read> want = as_read(packets);
    for (const Demuxer *d : {&nut_demuxer, &nut_library_demuxer}) {
        SCOPED_TRACE(d->name);
        CountingInput in(file, d);
        ASSERT_EQ(in.result, 0);
        EXPECT_EQ(in.c->streams[0]->codec_session->codec_id, CodecIdentifier::Mpeg4Part2);
        EXPECT_EQ(in.c->streams[1]->codec_session->codec_id, CodecIdentifier::Pcm16Le);
        EXPECT_EQ(in.c->streams[1]->codec_session->sample_rate, 8000);
        EXPECT_EQ(in.c->streams[0]->codec_session->width, 64);
        EXPECT_EQ(read_all(in.c), want);
    }
    PipeInput pipe(file);
    ASSERT_EQ(pipe.open(&nut_demuxer), 0);
    EXPECT_EQ(read_all(pipe.container()), want);
}

// Empty frames (Theora's repeated pictures) keep their place and time
// through both readers, next to the frames around them.
TEST(NutWriterTest, EmptyFramesReadBackThroughBothReaders) {
    std::vector<Source> packets = source_packets(40);
    int empty = 0;
    for (Source &s : packets)
        if (s.stream == 0 && !s.key && s.pts % 3 == 1) s.bytes.clear(), empty++;
    ASSERT_GT(empty, 5);
    const Bytes file = write_nut(packets);
    const std::vector<Read> want = as_read(packets);
    for (const Demuxer *d : {&nut_demuxer, &nut_library_demuxer}) {
        SCOPED_TRACE(d->name);
        CountingInput in(file, d);
        ASSERT_EQ(in.result, 0);
        EXPECT_EQ(read_all(in.c), want);
    }
    PipeInput pipe(file);
    ASSERT_EQ(pipe.open(&nut_demuxer), 0);
    EXPECT_EQ(read_all(pipe.container()), want);
}

// A third stream (subtitles, which carry no sample rate) is written so that
// our reader takes all three; the library reader offers the first two only.
TEST(NutWriterTest, SubtitlesAreAThirdStreamTheLibraryReaderLeavesOut) {
    std::vector<Source> packets = source_packets(30);
    for (int i = 0; i < 30; i += 10) packets.push_back({2, i * 40, true, data(50, 500 + i)});
    const Bytes file = write_nut(packets, true);
    std::vector<Read> all = as_read(packets), first_two;
    for (const Read &r : all)
        if (r.stream < 2) first_two.push_back(r);

    CountingInput own(file, &nut_demuxer);
    ASSERT_EQ(own.result, 0);
    ASSERT_EQ(own.c->stream_count, 3u);
    EXPECT_EQ(own.c->streams[2]->codec_session->media_type, MediaType::Data);
    EXPECT_EQ(read_all(own.c), all);

    CountingInput library(file, &nut_library_demuxer);
    ASSERT_EQ(library.result, 0);
    EXPECT_EQ(library.c->stream_count, 2u);
    EXPECT_EQ(read_all(library.c), first_two);
}

// A seek lands on the key frame at or before the target: through the index
// (reading far less than the file), and by bisecting over syncpoints when the
// index is gone.
TEST(NutWriterTest, SeekLandsOnTheKeyFrameBeforeTheTarget) {
    const std::vector<Source> packets = source_packets(140);
    const Bytes file = write_nut(packets);
    Bytes no_index = file;
    no_index.resize(no_index.size() - 3);  // the tail pointer's checksum is cut

    struct Case {
        const char *name;
        const Bytes *bytes;
        bool indexed;
    } cases[] = {{"index", &file, true}, {"syncpoints", &no_index, false}};
    for (const Case &k : cases) {
        for (int64_t target : {0, 37, 95, 139}) {
            SCOPED_TRACE(std::string(k.name) + " " + std::to_string(target));
            CountingInput in(*k.bytes, &nut_demuxer);
            ASSERT_EQ(in.result, 0);
            ContainerStream *video = in.c->streams[0];
            if (k.indexed) {
                ASSERT_EQ(video->seek_index_count, 14);
                const int row = seek_index_search(video, target, SeekFlag::Backward);
                ASSERT_GE(row, 0);
                EXPECT_EQ(video->seek_index[row].timestamp, target / 10 * 10);
            } else {
                EXPECT_EQ(video->seek_index_count, 0);
            }
            const int64_t before = in.delivered;
            ASSERT_EQ(container_seek(in.c, 0, target, SeekFlag::Backward), 0);
            Packet p;
            int64_t first_video = -1;
            bool key = false;
            while (container_read_raw_packet(in.c, &p) >= 0) {
                const bool is_video = p.stream_number == 0;
                if (is_video) {
                    first_video = p.pts;
                    key = p.flags & PacketFlag::Key;
                    EXPECT_EQ(Bytes(p.payload, p.payload + p.payload_size), packets[size_t(2 * p.pts)].bytes);
                }
                packet_release(&p);
                if (is_video) break;
            }
            // The index names the key frame itself; over syncpoints the back
            // pointer may start decoding one key frame earlier.
            if (k.indexed)
                EXPECT_EQ(first_video, target / 10 * 10);
            else
                EXPECT_TRUE(first_video == target / 10 * 10 || first_video == target / 10 * 10 - 10) << first_video;
            EXPECT_TRUE(key);
            // A linear scan to the target would read everything before it.
            if (k.indexed && target > 90) {
                EXPECT_LT(in.delivered - before, int64_t(file.size()) / 3);
            }
        }
    }
}

// Truncated and damaged copies: reading ends, and every frame delivered
// before the damage is one of the file's, in order.
TEST(NutWriterTest, DamagedCopiesEndCleanly) {
    const std::vector<Source> packets = source_packets(60);
    const Bytes file = write_nut(packets);
    const std::vector<Read> want = as_read(packets);
    struct Damage {
        const char *name;
        size_t at;
        bool cut;
        int flip_every;  // 0: one byte at `at`
    };
    const size_t n = file.size();
    const Damage cases[] = {
        {"cut in the main header", 40, true, 0},     {"cut in a stream header", 90, true, 0},
        {"cut at a third", n / 3, true, 0},          {"cut before the index", n - 30, true, 0},
        {"main header flipped", 30, false, 0},       {"stream header flipped", 85, false, 0},
        {"frame area flipped", n / 2, false, 0},     {"index flipped", n - 20, false, 0},
        {"flips every 997", 0, false, 997},          {"flips every 101", 0, false, 101},
    };
    for (const Damage &d : cases) {
        Bytes copy = file;
        if (d.cut) copy.resize(d.at);
        if (!d.cut && !d.flip_every) copy[d.at] ^= 0x5A;
        for (size_t i = d.flip_every; d.flip_every && i < copy.size(); i += size_t(d.flip_every)) copy[i] ^= 0xA5;
        const size_t first_damage = d.flip_every ? size_t(d.flip_every) : d.at;
        for (const Demuxer *dm : {&nut_demuxer, &nut_library_demuxer}) {
            SCOPED_TRACE(std::string(d.name) + " / " + dm->name);
            CountingInput in(copy, dm);
            if (in.result < 0) continue;
            const std::vector<Read> got = read_all(in.c, want.size() * 4);
            EXPECT_LT(got.size(), want.size() * 4);
            // Frames wholly before the damage come through unchanged.
            size_t intact = 0;
            while (intact < got.size() && intact < want.size() && got[intact] == want[intact]) intact++;
            size_t before = 0, at = 0;
            for (const Source &s : packets) {
                at += s.bytes.size() + 8;
                if (at + 2000 >= first_damage) break;
                before++;
            }
            if (first_damage > 2000) {
                EXPECT_GE(intact, std::min(before, got.size())) << got.size();
            }
        }
    }
}

}  // namespace
