// Transport streams: reading hand-built streams (tables with their CRC-32
// worked out here bit by bit, PES packets split over transport packets),
// the table handlers, resync, strides, the raw reader's clock, seeking;
// writing, checked byte by byte and read back; files made by mplex and
// ps2ts give the bytes ts2es extracts; damaged streams end cleanly.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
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
#include "container/read_frame.h"
#include "container/seek.h"
#include "formats/format_list.h"
#include "formats/mpeg_ts.h"
#include "util/memory.h"
#include "support/test_files.h"
#include "pipe_helpers.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Id = CodecIdentifier;
constexpr int64_t NONE = TIMESTAMP_NONE;

// CRC-32/MPEG-2, one bit at a time.
uint32_t crc32_mpeg2(const uint8_t *d, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; i++) {
        c ^= uint32_t(d[i]) << 24;
        for (int k = 0; k < 8; k++) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
    }
    return c;
}

void put16(Bytes &b, int v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

// A long-form table section: header, body, CRC most significant byte first.
Bytes section(int table_id, int id, const Bytes &body) {
    Bytes s = {uint8_t(table_id)};
    put16(s, 0xB000 | int(5 + body.size() + 4));
    put16(s, id);
    s.insert(s.end(), {0xC1, 0x00, 0x00});
    s.insert(s.end(), body.begin(), body.end());
    uint32_t crc = crc32_mpeg2(s.data(), s.size());
    for (int i = 3; i >= 0; i--) s.push_back(uint8_t(crc >> (8 * i)));
    return s;
}

Bytes pat_section(const std::vector<std::pair<int, int>> &programs) {
    Bytes body;
    for (auto [program, pid] : programs) {
        put16(body, program);
        put16(body, 0xE000 | pid);
    }
    return section(0x00, 1, body);
}

struct PmtEntry {
    int type;
    int pid;
    Bytes descriptors;
};

Bytes pmt_section(int program, int pcr_pid, const std::vector<PmtEntry> &entries) {
    Bytes body;
    put16(body, 0xE000 | pcr_pid);
    put16(body, 0xF000);
    for (const auto &e : entries) {
        body.push_back(uint8_t(e.type));
        put16(body, 0xE000 | e.pid);
        put16(body, 0xF000 | int(e.descriptors.size()));
        body.insert(body.end(), e.descriptors.begin(), e.descriptors.end());
    }
    return section(0x02, program, body);
}

// 5-byte timestamp field: prefix, bits 32-30, marker, 29-15, marker, 14-0, marker.
void put_timestamp(Bytes &b, int prefix, int64_t t) {
    b.push_back(uint8_t(prefix << 4 | ((t >> 30) & 7) << 1 | 1));
    put16(b, int(((t >> 15) & 0x7FFF) << 1 | 1));
    put16(b, int((t & 0x7FFF) << 1 | 1));
}

Bytes pes_packet(int stream_id, const Bytes &payload, int64_t pts, int64_t dts, bool bounded = true) {
    Bytes h;
    if (pts != NONE) put_timestamp(h, dts != NONE ? 3 : 2, pts);
    if (dts != NONE) put_timestamp(h, 1, dts);
    Bytes p = {0, 0, 1, uint8_t(stream_id)};
    put16(p, bounded ? int(3 + h.size() + payload.size()) : 0);
    p.push_back(0x80);
    p.push_back(uint8_t((pts != NONE ? 0x80 : 0) | (dts != NONE ? 0x40 : 0)));
    p.push_back(uint8_t(h.size()));
    p.insert(p.end(), h.begin(), h.end());
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

struct TsBuilder {
    Bytes out;
    std::map<int, int> cc;

    // One transport packet; the payload (at most 184 bytes less the
    // adaptation field) is stuffed to the end with an adaptation field.
    void packet(int pid, bool start, const Bytes &payload, int64_t pcr = NONE) {
        Bytes p = {0x47, uint8_t((start ? 0x40 : 0) | pid >> 8), uint8_t(pid), 0};
        Bytes af;
        if (pcr != NONE) {
            int64_t base = pcr / 300, ext = pcr % 300;
            af = {0x10,
                  uint8_t(base >> 25),
                  uint8_t(base >> 17),
                  uint8_t(base >> 9),
                  uint8_t(base >> 1),
                  uint8_t((base & 1) << 7 | 0x7E | ext >> 8),
                  uint8_t(ext)};
        }
        size_t room = 184 - (af.empty() ? 0 : af.size() + 1);
        if (payload.size() < room) {
            size_t stuffing = room - payload.size();
            if (af.empty()) {
                af = stuffing >= 2 ? Bytes{0x00} : Bytes{};
                af.insert(af.end(), stuffing >= 2 ? stuffing - 2 : 0, 0xFF);
            } else {
                af.insert(af.end(), stuffing, 0xFF);
            }
        }
        bool has_af = !af.empty() || payload.size() == 183 || pcr != NONE;
        int &counter = cc[pid];
        p[3] = uint8_t((has_af ? 0x30 : 0x10) | counter);
        counter = (counter + 1) & 15;
        if (has_af) {
            p.push_back(uint8_t(af.size()));
            p.insert(p.end(), af.begin(), af.end());
        }
        p.insert(p.end(), payload.begin(), payload.end());
        EXPECT_EQ(p.size(), 188u);
        out.insert(out.end(), p.begin(), p.end());
    }
    void table(int pid, const Bytes &sec) {
        Bytes first = {0x00};
        size_t take = std::min<size_t>(183, sec.size());
        first.insert(first.end(), sec.begin(), sec.begin() + long(take));
        packet(pid, true, first);
        for (size_t at = take; at < sec.size(); at += 184)
            packet(pid, false, Bytes(sec.begin() + long(at), sec.begin() + long(std::min(sec.size(), at + 184))));
    }
    void pes(int pid, const Bytes &p, int64_t pcr = NONE) {
        size_t first_room = pcr != NONE ? 176 : 184;
        size_t at = 0;
        bool start = true;
        while (at < p.size()) {
            size_t room = start ? first_room : 184;
            size_t take = std::min(room, p.size() - at);
            packet(pid, start, Bytes(p.begin() + long(at), p.begin() + long(at + take)), start ? pcr : NONE);
            at += take;
            start = false;
        }
    }
    // A transport packet with an adaptation field only.
    void adaptation_only(int pid, int64_t pcr) {
        Bytes p = {0x47, uint8_t(pid >> 8), uint8_t(pid), uint8_t(0x20 | cc[pid])};
        int64_t base = pcr / 300;
        p.insert(p.end(), {183, 0x10, uint8_t(base >> 25), uint8_t(base >> 17), uint8_t(base >> 9), uint8_t(base >> 1),
                           uint8_t((base & 1) << 7 | 0x7E), 0});
        p.resize(188, 0xFF);
        out.insert(out.end(), p.begin(), p.end());
    }
};

Bytes pattern(size_t n, int seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = uint8_t(i * 13 + seed * 41 + 7);
    return b;
}

using test_support::read_file;
using test_support::temp_path;
using test_support::write_file;

struct Payload {
    int pid;
    Bytes data;
    int64_t pts, dts;
};

// An opened input and every packet the demuxer hands out, unparsed.
struct Input {
    Container *c = nullptr;
    int result = -1;
    Input(const Bytes &file, const std::string &name, const Demuxer *demuxer = &mpeg_ts_demuxer,
          const ContainerParameters *parameters = nullptr) {
        format_registry_register_all();
        const std::string path = temp_path(name);
        write_file(path, file);
        result = container_open_input_file(&c, path.c_str(), demuxer, 0, parameters);
        std::remove(path.c_str());
    }
    ~Input() { container_close_input(c); }
    ContainerStream *stream_of_pid(int pid) const {
        for (uint32_t i = 0; i < c->stream_count; i++)
            if (c->streams[i]->format_id == pid) return c->streams[i];
        return nullptr;
    }
    std::vector<Payload> read_all(int limit = 1000000) {
        std::vector<Payload> out;
        for (int i = 0; i < limit; i++) {
            Packet p;
            packet_init(&p);
            if (container_read_raw_packet(c, &p) < 0) break;
            out.push_back(
                {c->streams[p.stream_number]->format_id, Bytes(p.payload, p.payload + p.payload_size), p.pts, p.dts});
            packet_release(&p);
        }
        return out;
    }
};

std::map<int, Bytes> joined(const std::vector<Payload> &payloads) {
    std::map<int, Bytes> out;
    for (const auto &p : payloads) out[p.pid].insert(out[p.pid].end(), p.data.begin(), p.data.end());
    return out;
}

Bytes lang(int tag, const char *code, const Bytes &extra = {}) {
    Bytes d = {uint8_t(tag), uint8_t(3 + extra.size()), uint8_t(code[0]), uint8_t(code[1]), uint8_t(code[2])};
    d.insert(d.end(), extra.begin(), extra.end());
    return d;
}

// ------------------------------------------------------------------ probing

TEST(MpegTsProbe, ScoresByAlignedSyncBytes) {
    struct Case {
        int stride;
        int bytes;
        int expected;
    };
    // Ten packets at stride 188 fill 1880 bytes: 100. At 192 the window of
    // 1920 bytes holds ten syncs; at 204 the window of 2040 bytes holds ten.
    const Case cases[] = {{188, 2040, 100}, {192, 2040, 100}, {204, 2040, 100}, {188, 2039, -1}};
    for (const Case &k : cases) {
        Bytes data(size_t(k.bytes) + 32, 0);
        for (int at = 0; at < k.bytes; at += k.stride) data[size_t(at)] = 0x47;
        ProbeBuffer probe{"", data.data(), k.bytes};
        EXPECT_EQ(mpeg_ts_demuxer_probe(&probe), k.expected) << "stride " << k.stride << " bytes " << k.bytes;
    }
    // Six aligned syncs are too few; seven give 97.
    for (int syncs : {6, 7}) {
        Bytes data(2072, 0);
        for (int i = 0; i < syncs; i++) data[size_t(i) * 188] = 0x47;
        ProbeBuffer probe{"", data.data(), 2040};
        EXPECT_EQ(mpeg_ts_demuxer_probe(&probe), syncs == 7 ? 97 : -1);
    }
}

// ------------------------------------------------------------------ tables

TEST(MpegTsTables, TwoProgramsGiveEveryStreamOfBothMaps) {
    TsBuilder ts;
    ts.table(0, pat_section({{0, 0x10}, {1, 0x100}, {2, 0x200}}));
    ts.table(0x100, pmt_section(1, 0x101,
                                {{0x02, 0x101, {}},
                                 {0x03, 0x102, lang(0x0A, "fra")},
                                 {0x06, 0x103, {0x6A, 0x01, 0x00}},
                                 {0x06, 0x104, lang(0x59, "deu", {0x10, 0x00, 0x07, 0x00, 0x09})},
                                 {0x99, 0x105, {}}}));
    ts.table(
        0x200,
        pmt_section(2, 0x201, {{0x1B, 0x201, {}}, {0x0F, 0x202, {}}, {0x06, 0x203, {0x7B, 0x00}}, {0xEA, 0x204, {}}}));
    // Padding so the stride can be told from the first 1024 bytes.
    for (int i = 0; i < 4; i++) ts.packet(0x1FFF, false, Bytes(184, 0xFF));
    Input in(ts.out, "programs.ts");
    ASSERT_EQ(in.result, 0);

    struct Want {
        int pid;
        int32_t media;
        int32_t codec;
        const char *language;
    };
    const Want wants[] = {
        {0x101, MediaType::Video, Id::Mpeg2Video, ""}, {0x102, MediaType::Audio, Id::Mp3, "fra"},
        {0x103, MediaType::Audio, Id::Ac3, ""},        {0x104, MediaType::Subtitle, Id::DvbSubtitle, "deu"},
        {0x201, MediaType::Video, Id::H264, ""},       {0x202, MediaType::Audio, Id::Aac, ""},
        {0x203, MediaType::Audio, Id::Dts, ""},        {0x204, MediaType::Video, Id::Vc1, ""},
    };
    EXPECT_EQ(in.c->stream_count, 8u);
    for (const Want &w : wants) {
        ContainerStream *st = in.stream_of_pid(w.pid);
        ASSERT_NE(st, nullptr) << std::hex << w.pid;
        EXPECT_EQ(st->codec_session->media_type, w.media) << std::hex << w.pid;
        EXPECT_EQ(st->codec_session->codec_id, w.codec) << std::hex << w.pid;
        EXPECT_STREQ(st->language, w.language) << std::hex << w.pid;
        EXPECT_EQ(st->time_unit.num, 1);
        EXPECT_EQ(st->time_unit.den, 90000);
    }
    // Ancillary page 9 in the high half, composition page 7 in the low.
    EXPECT_EQ(in.stream_of_pid(0x104)->codec_session->variant_number, 9 << 16 | 7);
    EXPECT_EQ(in.stream_of_pid(0x105), nullptr);
    EXPECT_TRUE(in.c->discovery_flags & 1);
}

TEST(MpegTsTables, AvsVideoStreamTypeGivesAvsVideo) {
    TsBuilder ts;
    ts.table(0, pat_section({{1, 0x100}}));
    ts.table(0x100, pmt_section(1, 0x101, {{0x42, 0x101, {}}, {0x41, 0x102, {}}}));
    for (int i = 0; i < 4; i++) ts.packet(0x1FFF, false, Bytes(184, 0xFF));
    Input in(ts.out, "avs.ts");
    ASSERT_EQ(in.result, 0);
    ContainerStream *st = in.stream_of_pid(0x101);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->codec_session->media_type, MediaType::Video);
    EXPECT_EQ(st->codec_session->codec_id, Id::AvsVideo);
    // Its neighbour value stays unknown.
    EXPECT_EQ(in.stream_of_pid(0x102), nullptr);
}

TEST(MpegTsTables, DamagedSectionsAreDropped) {
    struct Case {
        const char *name;
        int flip_at;  // byte of the PMT section to change; -1 none
        bool stream_expected;
    };
    const Case cases[] = {{"intact", -1, true}, {"body", 14, false}, {"crc", -1 /* see below */, false}};
    for (const Case &k : cases) {
        Bytes pmt = pmt_section(1, 0x101, {{0x02, 0x101, {}}});
        if (k.flip_at >= 0) pmt[size_t(k.flip_at)] ^= 0x01;
        if (std::string(k.name) == "crc") pmt.back() ^= 0x80;
        TsBuilder ts;
        ts.table(0, pat_section({{1, 0x100}}));
        ts.table(0x100, pmt);
        for (int i = 0; i < 6; i++) ts.packet(0x1FFF, false, Bytes(184, 0xFF));
        Input in(ts.out, std::string("damaged_") + k.name + ".ts");
        ASSERT_EQ(in.result, 0) << k.name;
        EXPECT_EQ(in.c->stream_count, k.stream_expected ? 1u : 0u) << k.name;
    }
}

TEST(MpegTsTables, SectionSpreadOverPacketsWithPointerFieldIsGathered) {
    // A map of 40 entries runs over two transport packets; the association
    // table rides in a packet whose pointer field skips a stale tail.
    std::vector<PmtEntry> entries;
    for (int i = 0; i < 40; i++) entries.push_back({0x02, 0x300 + i, {}});
    Bytes pmt = pmt_section(1, 0x300, entries);
    ASSERT_GT(pmt.size(), 183u);
    TsBuilder ts;
    Bytes pat = pat_section({{1, 0x100}});
    Bytes first = {0x03, 0xAA, 0xBB, 0xCC};  // pointer 3: the end of a section never started
    first.insert(first.end(), pat.begin(), pat.end());
    ts.packet(0, true, first);
    ts.table(0x100, pmt);
    for (int i = 0; i < 6; i++) ts.packet(0x1FFF, false, Bytes(184, 0xFF));
    Input in(ts.out, "long_pmt.ts");
    ASSERT_EQ(in.result, 0);
    EXPECT_EQ(in.c->stream_count, 20u);  // the container's limit
    EXPECT_NE(in.stream_of_pid(0x300), nullptr);
}

TEST(MpegTsTables, TableEndedByThePointerFieldClosesItsFilterSafely) {
    // The association table ends in the bytes a pointer field counts off,
    // and a repeat of it starts in the same packet: its handler closes the
    // filter, and nothing afterwards may touch it.
    std::vector<std::pair<int, int>> programs;
    for (int i = 1; i <= 50; i++) programs.push_back({i, 0x200 + i});
    const Bytes pat = pat_section(programs);
    ASSERT_GT(pat.size(), 183u);
    TsBuilder ts;
    Bytes first = {0x00};
    first.insert(first.end(), pat.begin(), pat.begin() + 183);
    ts.packet(0, true, first);
    const size_t rest = pat.size() - 183;
    Bytes second = {uint8_t(rest)};
    second.insert(second.end(), pat.begin() + 183, pat.end());
    second.insert(second.end(), pat.begin(), pat.begin() + long(std::min<size_t>(183 - rest, pat.size())));
    ts.packet(0, true, second);
    for (int i = 0; i < 6; i++) ts.packet(0x1FFF, false, Bytes(184, 0xFF));
    Input in(ts.out, "pointer_close.ts");
    ASSERT_EQ(in.result, 0);
    auto *state = static_cast<MpegTsDemuxState *>(in.c->format_state);
    EXPECT_EQ(state->filters[0], nullptr);
    for (int i = 1; i <= 50; i++) {
        ASSERT_NE(state->filters[0x200 + i], nullptr) << i;
        EXPECT_EQ(state->filters[0x200 + i]->kind, MpegTsFilterKind::Section);
    }
}

TEST(MpegTsTables, TablePidsListedAsStreamsAreNotTakenForPes) {
    // The map names its own PID and the other program's map PID as video
    // streams: they carry sections, so no stream is made for them, and the
    // listed video PID after them still is.
    TsBuilder ts;
    ts.table(0, pat_section({{1, 0x100}, {2, 0x120}}));
    ts.table(0x100, pmt_section(1, 0x101, {{0x02, 0x100, {}}, {0x02, 0x120, {}}, {0x02, 0x101, {}}}));
    ts.table(0x120, pmt_section(2, 0x121, {{0x03, 0x121, {}}}));
    ts.pes(0x101, pes_packet(0xE0, pattern(50, 1), 900, NONE));
    for (int i = 0; i < 3; i++) ts.packet(0x1FFF, false, Bytes(184, 0xFF));
    Input in(ts.out, "table_pids.ts");
    ASSERT_EQ(in.result, 0);
    EXPECT_EQ(in.stream_of_pid(0x100), nullptr);
    EXPECT_EQ(in.stream_of_pid(0x120), nullptr);
    ASSERT_NE(in.stream_of_pid(0x101), nullptr);
    ASSERT_NE(in.stream_of_pid(0x121), nullptr);
    auto payloads = in.read_all();
    EXPECT_EQ(joined(payloads)[0x101], pattern(50, 1));
}

TEST(MpegTsTables, ProgramsSharingOneMapPidEndTheHeaderRead) {
    // Two programs name the same map PID: the header read stops after that
    // map instead of reading the whole file for a second map.
    TsBuilder ts;
    ts.table(0, pat_section({{1, 0x100}, {2, 0x100}}));
    ts.table(0x100, pmt_section(1, 0x101, {{0x02, 0x101, {}}}));
    // A second map on the PID later in the file would add a stream if it were read.
    for (int i = 0; i < 8; i++) ts.packet(0x1FFF, false, Bytes(184, 0xFF));
    ts.table(0x100, pmt_section(2, 0x102, {{0x03, 0x102, {}}}));
    Input in(ts.out, "shared_pmt.ts");
    ASSERT_EQ(in.result, 0);
    EXPECT_EQ(in.c->stream_count, 1u);
}

// ------------------------------------------------------------------ PES

TsBuilder one_video_program() {
    TsBuilder ts;
    ts.table(0, pat_section({{1, 0x100}}));
    ts.table(0x100, pmt_section(1, 0x101, {{0x02, 0x101, {}}, {0x04, 0x102, {}}}));
    return ts;
}

// Tables that first come further in than a pipe's buffer reaches: the file
// opens, the pipe is refused, and everything the table search made (the
// program table, map and stream filters) is released (the sanitizer run
// checks for leaks).
TEST(MpegTsTables, LateTablesOnAPipeAreRefusedWithoutLeaks) {
    TsBuilder ts;
    for (int i = 0; ts.out.size() < 160 * 1024; i++) {
        ts.table(0, pat_section({{1, 0x100}}));
        ts.table(0x100, pmt_section(1, 0x101, {{0x02, 0x101, {}}, {0x04, 0x102, {}}}));
        ts.pes(0x101, pes_packet(0xE0, pattern(900, i), 3600 * i, NONE));
        ts.pes(0x102, pes_packet(0xC0, pattern(300, i + 1), 3600 * i, NONE));
    }
    // The program tables of the first 100 KiB become null packets.
    Bytes late = ts.out;
    for (size_t at = 0; at < 100 * 1024; at += 188)
        if (((late[at + 1] & 0x1F) << 8 | late[at + 2]) == 0) {
            late[at + 1] = uint8_t((late[at + 1] & 0xE0) | 0x1F);
            late[at + 2] = 0xFF;
        }
    Input file(late, "late_tables.ts");
    ASSERT_EQ(file.result, 0);
    EXPECT_EQ(file.c->stream_count, 2u);
    PipeInput pipe(late);
    EXPECT_LT(pipe.open(&mpeg_ts_demuxer), 0);
    EXPECT_EQ(pipe.container(), nullptr);
}

TEST(MpegTsPes, PayloadsAreReassembledWithTheirTimestamps) {
    TsBuilder ts = one_video_program();
    const Bytes v1 = pattern(700, 1), v2 = pattern(30, 2), a1 = pattern(400, 3);
    ts.pes(0x101, pes_packet(0xE0, v1, 7200, 3600, false), 1000 * 300);
    ts.adaptation_only(0x101, 2000 * 300);  // carries nothing
    ts.pes(0x102, pes_packet(0xC0, a1, 5000, NONE));
    ts.pes(0x101, pes_packet(0xE0, v2, 10800, NONE));
    for (int i = 0; i < 3; i++) ts.packet(0x1FFF, false, Bytes(184, 0xFF));
    Input in(ts.out, "pes.ts");
    ASSERT_EQ(in.result, 0);
    auto payloads = in.read_all();
    auto all = joined(payloads);
    EXPECT_EQ(all[0x101], [&] {
        Bytes b = v1;
        b.insert(b.end(), v2.begin(), v2.end());
        return b;
    }());
    EXPECT_EQ(all[0x102], a1);

    // The timestamps ride on the first payload of each PES, and only there.
    std::vector<std::pair<int64_t, int64_t>> video, audio;
    for (const auto &p : payloads) (p.pid == 0x101 ? video : audio).push_back({p.pts, p.dts});
    ASSERT_GE(video.size(), 5u);
    EXPECT_EQ(video[0], std::make_pair(int64_t{7200}, int64_t{3600}));
    for (size_t i = 1; i + 1 < video.size(); i++) EXPECT_EQ(video[i], std::make_pair(NONE, NONE));
    EXPECT_EQ(video.back(), std::make_pair(int64_t{10800}, NONE));
    EXPECT_EQ(audio[0], std::make_pair(int64_t{5000}, NONE));
}

TEST(MpegTsPes, LengthBoundsThePayloadAndShortHeadersGiveNoTimestamps) {
    TsBuilder ts = one_video_program();
    // A bounded PES whose transport packets carry 20 bytes past its end.
    Bytes bounded = pes_packet(0xC0, pattern(300, 4), 4500, NONE);
    Bytes with_tail = bounded;
    with_tail.insert(with_tail.end(), 20, 0xEE);
    ts.pes(0x102, with_tail);
    // Flags promise a PTS and a DTS, but the header holds only 4 optional bytes.
    Bytes short_header = {0, 0, 1, 0xE0, 0, 0, 0x80, 0xC0, 4, 0x21, 0x00, 0x05, 0xBF};
    const Bytes body = pattern(60, 5);
    short_header.insert(short_header.end(), body.begin(), body.end());
    ts.pes(0x101, short_header);
    for (int i = 0; i < 3; i++) ts.packet(0x1FFF, false, Bytes(184, 0xFF));
    Input in(ts.out, "bounded.ts");
    ASSERT_EQ(in.result, 0);
    auto payloads = in.read_all();
    EXPECT_EQ(joined(payloads)[0x102], pattern(300, 4));
    // Header byte 9 onwards (4 bytes) is not payload; the rest is.
    EXPECT_EQ(joined(payloads)[0x101], body);
    for (const auto &p : payloads)
        if (p.pid == 0x101) {
            EXPECT_EQ(p.pts, NONE);
            EXPECT_EQ(p.dts, NONE);
        }
}

TEST(MpegTsPes, UnlistedPidsAreGuessedFromTheirStreamIds) {
    TsBuilder ts = one_video_program();
    for (int i = 0; i < 4; i++) ts.packet(0x1FFF, false, Bytes(184, 0xFF));
    struct Case {
        int pid;
        int stream_id;
        int32_t codec;
    };
    const Case cases[] = {{0x400, 0xE0, Id::Mpeg1Video}, {0x401, 0xC3, Id::Mp2}, {0x402, 0xBD, Id::Ac3}};
    for (const Case &k : cases) ts.pes(k.pid, pes_packet(k.stream_id, pattern(10, k.pid), 100, NONE));
    ts.pes(0x403, pattern(40, 9));  // no start code: nothing
    Input in(ts.out, "guessed.ts");
    ASSERT_EQ(in.result, 0);
    EXPECT_EQ(in.c->stream_count, 2u);
    auto all = joined(in.read_all());
    for (const Case &k : cases) {
        ContainerStream *st = in.stream_of_pid(k.pid);
        ASSERT_NE(st, nullptr) << std::hex << k.pid;
        EXPECT_EQ(st->codec_session->codec_id, k.codec);
        EXPECT_EQ(all[k.pid], pattern(10, k.pid));
    }
    EXPECT_EQ(in.stream_of_pid(0x403), nullptr);
}

TEST(MpegTsPes, StridesAndLostSyncReadTheSamePayload) {
    TsBuilder ts = one_video_program();
    const Bytes v = pattern(2000, 6);
    ts.pes(0x101, pes_packet(0xE0, v, 900, NONE, false));
    for (int i = 0; i < 3; i++) ts.packet(0x1FFF, false, Bytes(184, 0xFF));
    struct Case {
        const char *name;
        int extra;       // bytes after each packet
        int garbage_at;  // packet index before which junk is inserted; -1 none
    };
    const Case cases[] = {{"188", 0, -1}, {"192", 4, -1}, {"204", 16, -1}, {"resync", 0, 6}};
    for (const Case &k : cases) {
        Bytes file;
        for (size_t i = 0; i * 188 < ts.out.size(); i++) {
            if (int(i) == k.garbage_at) file.insert(file.end(), {0x00, 0x13, 0x88, 0x12, 0x00});
            file.insert(file.end(), ts.out.begin() + long(i * 188), ts.out.begin() + long(i * 188 + 188));
            file.insert(file.end(), size_t(k.extra), 0x00);
        }
        Input in(file, std::string("stride_") + k.name + ".ts");
        ASSERT_EQ(in.result, 0) << k.name;
        EXPECT_EQ(static_cast<MpegTsDemuxState *>(in.c->format_state)->packet_stride, 188 + k.extra);
        EXPECT_EQ(joined(in.read_all())[0x101], v) << k.name;
    }
}

TEST(MpegTsPes, MemoryParserHandsOutOnePayloadPerCall) {
    TsBuilder ts;
    ts.pes(0x300, pes_packet(0xE0, pattern(400, 7), 1800, NONE));
    Container *c = container_alloc();
    MpegTsDemuxState *state = mpeg_ts_parser_open(c);
    ASSERT_NE(state, nullptr);
    Bytes input = {0x12, 0x34};  // leading junk is passed over
    input.insert(input.end(), ts.out.begin(), ts.out.end());
    Bytes got;
    size_t at = 0;
    int calls = 0;
    for (;;) {
        Packet p;
        packet_init(&p);
        int used = mpeg_ts_parser_parse(state, &p, input.data() + at, int(input.size() - at));
        if (used < 0) break;
        if (calls++ == 0) {
            EXPECT_EQ(p.pts, 1800);
        }
        got.insert(got.end(), p.payload, p.payload + p.payload_size);
        packet_release(&p);
        at += size_t(used);
    }
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(got, pattern(400, 7));
    mpeg_ts_parser_close(state);
    container_free(c);
}

// ------------------------------------------------------------------ raw reader, seeking

TEST(MpegTsRaw, ClockComesFromTwoPcrsAndStandingClocksAreNotDividedBy) {
    // PCRs on PID 0x101 every 10 packets; the second repeats the first and
    // the fifth the fourth: no rate comes from those pairs. The file starts
    // with null packets filled with 0xFF, adaptation field included (as
    // ps2ts writes them): that filler reads like a PCR that never moves.
    TsBuilder ts;
    // Reading for the clock starts after the first 1024 bytes.
    for (int i = 0; i < 10; i++) {
        Bytes null_packet = {0x47, 0x1F, 0xFF, 0x20};
        null_packet.resize(188, 0xFF);
        ts.out.insert(ts.out.end(), null_packet.begin(), null_packet.end());
    }
    const int64_t pcrs[] = {300000, 300000, 600000, 900000, 900000, 1200000};
    for (int64_t pcr : pcrs) {
        ts.adaptation_only(0x101, pcr);
        for (int i = 0; i < 9; i++) ts.packet(0x1FFF, false, Bytes(184, 0xFF));
    }
    ContainerParameters parameters{};
    parameters.flags = ContainerParameterFlag::TransportTimestamps;
    Input in(ts.out, "raw.ts", &mpeg_ts_raw_demuxer, &parameters);
    ASSERT_EQ(in.result, 0);
    auto *state = static_cast<MpegTsDemuxState *>(in.c->format_state);
    EXPECT_EQ(state->clock_per_packet, 30000);
    EXPECT_EQ(in.c->total_bit_rate, int32_t(188.0 * 8 * 27000000 / 30000));
    EXPECT_EQ(in.c->streams[0]->codec_session->codec_id, Id::MpegTsData);
    size_t count = 0;
    for (;; count++) {
        Packet p;
        packet_init(&p);
        if (container_read_raw_packet(in.c, &p) < 0) break;
        ASSERT_EQ(p.payload_size, 188);
        EXPECT_EQ(Bytes(p.payload, p.payload + 188),
                  Bytes(ts.out.begin() + long(count * 188), ts.out.begin() + long(count * 188 + 188)));
        EXPECT_EQ(p.duration, 30000) << count;  // a standing clock keeps the last rate
        if (count >= 10 && (count - 10) % 10 == 0) {
            EXPECT_EQ(p.pts, pcrs[(count - 10) / 10]) << count;
        }
        packet_release(&p);
    }
    EXPECT_EQ(count, ts.out.size() / 188);
}

// A clock a few ticks a packet apart gives a rate no 32-bit bit rate holds:
// the bit rate is then unknown rather than an overflowed conversion.
TEST(MpegTsRaw, ClockTooFastForABitRateLeavesTheBitRateUnknown) {
    TsBuilder ts;
    for (int i = 0; i < 10; i++) ts.packet(0x1FFF, false, Bytes(184, 0xFF));
    // One step of the 90 kHz base (300 ticks) over 21 packets: 14 ticks a packet.
    for (int64_t pcr : {300000, 300300, 300600}) {
        ts.adaptation_only(0x101, pcr);
        for (int i = 0; i < 20; i++) ts.packet(0x1FFF, false, Bytes(184, 0xFF));
    }
    ContainerParameters parameters{};
    Input in(ts.out, "raw.ts", &mpeg_ts_raw_demuxer, &parameters);
    ASSERT_EQ(in.result, 0);
    EXPECT_EQ(static_cast<MpegTsDemuxState *>(in.c->format_state)->clock_per_packet, 14);
    EXPECT_EQ(in.c->total_bit_rate, 0);
    EXPECT_EQ(in.c->streams[0]->codec_session->bit_rate, 0);
}

TEST(MpegTsSeek, TimestampsComeOnlyFromPacketsAtTheStride) {
    TsBuilder ts = one_video_program();
    for (int i = 0; i < 6; i++) ts.packet(0x1FFF, false, Bytes(184, 0xFF));
    // At packet 8 a damaged packet: no sync byte, but what looks like the
    // start of a PES of the stream with a timestamp.
    Bytes fake = {0x00, 0x41, 0x01, 0x10};
    Bytes fake_pes = pes_packet(0xE0, {}, 1, NONE);
    fake.insert(fake.end(), fake_pes.begin(), fake_pes.end());
    fake.resize(188, 0xFF);
    ts.out.insert(ts.out.end(), fake.begin(), fake.end());
    // PCRs run half a second ahead of the PES timestamps (a mux delay):
    // seeking goes by the stream's own timestamps, not by them.
    for (int k = 0; k < 5; k++) {
        ts.adaptation_only(0x101, (int64_t(k + 1) * 90000 - 45000) * 300);
        ts.pes(0x101, pes_packet(0xE0, pattern(300, k), int64_t(k + 1) * 90000 + 3000, NONE));
    }
    Input in(ts.out, "seek.ts");
    ASSERT_EQ(in.result, 0);
    int64_t pos = 0;
    EXPECT_EQ(mpeg_ts_demuxer_timestamp_at(in.c, 0, &pos, INT64_MAX), 93000);
    EXPECT_EQ(pos, 10 * 188);
    pos = 10 * 188 + 1;  // rounds up to the next stride step
    EXPECT_EQ(mpeg_ts_demuxer_timestamp_at(in.c, 0, &pos, INT64_MAX), 183000);
    EXPECT_EQ(pos, 13 * 188);

    ASSERT_EQ(container_seek(in.c, 0, 3 * 90000, SeekFlag::Backward), 0);
    Packet p;
    packet_init(&p);
    ASSERT_EQ(container_read_raw_packet(in.c, &p), 0);
    // Reading picks up at the PES start at or before the target.
    EXPECT_EQ(p.pts, 2 * 90000 + 3000);
    const int k = int((p.pts - 3000) / 90000) - 1;
    ASSERT_GE(k, 0);
    const Bytes expected = pattern(300, k);
    ASSERT_LE(size_t(p.payload_size), expected.size());
    EXPECT_EQ(Bytes(p.payload, p.payload + p.payload_size), Bytes(expected.begin(), expected.begin() + p.payload_size));
    packet_release(&p);
}

// ------------------------------------------------------------------ writing

struct TsOutput {
    Container *c = container_alloc();
    explicit TsOutput(int preload_us = 0) {
        format_registry_register_all();
        c->muxer = &mpeg_ts_muxer;
        c->mux_preload_us = preload_us;
        EXPECT_EQ(bytestream_open_dynamic(&c->byte_stream), 0);
    }
    ContainerStream *add(int32_t media, int32_t codec, int bit_rate) {
        ContainerStream *st = container_add_stream(c, 0);
        CodecSession *cs = st->codec_session;
        cs->media_type = media;
        cs->codec_id = codec;
        cs->bit_rate = bit_rate;
        cs->width = 16;
        cs->height = 16;
        cs->time_base = {1, 25};
        cs->sample_rate = 48000;
        cs->channels = 2;
        return st;
    }
    int header() { return container_set_output_parameters(c, nullptr) < 0 ? -1 : container_write_header(c); }
    void direct(int stream, const Bytes &payload, int64_t pts, int64_t dts) {
        Packet p;
        packet_init(&p);
        p.payload = const_cast<uint8_t *>(payload.data());
        p.payload_size = int(payload.size());
        p.stream_number = stream;
        p.pts = pts;
        p.dts = dts;
        EXPECT_EQ(mpeg_ts_muxer_write_packet(c, &p), 0);
    }
    Bytes finish() {
        EXPECT_EQ(container_write_trailer(c), 0);
        uint8_t *data = nullptr;
        int size = bytestream_close_dynamic(&c->byte_stream, &data);
        Bytes out(data, data + (size > 0 ? size : 0));
        memory_free(data);
        return out;
    }
    ~TsOutput() { container_free(c); }
};

struct TsPacketView {
    int pid;
    bool start;
    int cc;
    int64_t pcr;  // 27 MHz, NONE without
    Bytes payload;
};

// Our own walk of 188-byte packets.
std::vector<TsPacketView> walk(const Bytes &f) {
    std::vector<TsPacketView> out;
    for (size_t at = 0; at + 188 <= f.size(); at += 188) {
        const uint8_t *p = &f[at];
        EXPECT_EQ(p[0], 0x47) << at;
        TsPacketView v{(p[1] & 0x1F) << 8 | p[2], (p[1] & 0x40) != 0, p[3] & 15, NONE, {}};
        size_t off = 4;
        if (p[3] & 0x20) {
            if (p[4] >= 7 && (p[5] & 0x10)) {
                int64_t base = int64_t(p[6]) << 25 | int64_t(p[7]) << 17 | int64_t(p[8]) << 9 | int64_t(p[9]) << 1 |
                               p[10] >> 7;
                v.pcr = base * 300 + ((p[10] & 1) << 8 | p[11]);
                EXPECT_EQ(p[10] & 0x7E, 0x7E) << "reserved bits at " << at;
            }
            off += 1 + p[4];
        }
        if (p[3] & 0x10) v.payload.assign(p + off, p + 188);
        out.push_back(v);
    }
    return out;
}

// Sections of one PID: each start's pointer field, then the section's own length.
std::vector<Bytes> sections_of(const std::vector<TsPacketView> &packets, int pid) {
    std::vector<Bytes> out;
    Bytes current;
    for (const auto &v : packets) {
        if (v.pid != pid) continue;
        if (v.start) {
            current.assign(v.payload.begin() + 1 + v.payload[0], v.payload.end());
        } else {
            current.insert(current.end(), v.payload.begin(), v.payload.end());
        }
        if (current.size() >= 3) {
            size_t length = ((current[1] << 8 | current[2]) & 0x0FFF) + 3;
            if (current.size() >= length) {
                out.push_back(Bytes(current.begin(), current.begin() + long(length)));
                current.clear();
            }
        }
    }
    return out;
}

TEST(MpegTsWrite, TablesAreTheOnesTheFormatDefines) {
    TsOutput out;
    ContainerStream *v = out.add(MediaType::Video, Id::Mpeg2Video, 0);
    ContainerStream *a = out.add(MediaType::Audio, Id::Mp2, 0);
    std::memcpy(a->language, "swe", 4);
    out.add(MediaType::Subtitle, Id::DvbSubtitle, 0);
    out.add(MediaType::Audio, Id::Aac, 0);
    (void)v;
    std::strcpy(out.c->title, "News");
    ASSERT_EQ(out.header(), 0);
    const auto packets = walk(out.finish());
    ASSERT_EQ(packets.size(), 3u);

    const Bytes pat = sections_of(packets, 0).at(0);
    EXPECT_EQ(pat, pat_section({{1, 0x0FFF}}));
    const Bytes pmt = sections_of(packets, 0x0FFF).at(0);
    EXPECT_EQ(pmt, pmt_section(1, 0x100,
                               {{0x02, 0x100, {}},
                                {0x03, 0x101, {0x0A, 4, 's', 'w', 'e', 0}},
                                {0x06, 0x102, {0x59, 8, 'e', 'n', 'g', 0x10, 0, 1, 0, 1}},
                                {0x0F, 0x103, {}}}));
    const Bytes sdt = sections_of(packets, 0x11).at(0);
    EXPECT_EQ(crc32_mpeg2(sdt.data(), sdt.size()), 0u);
    EXPECT_EQ(sdt[0], 0x42);
    const std::string text(sdt.begin(), sdt.end());
    EXPECT_NE(text.find("\x09mediaconv\x04News"), std::string::npos);
    // Section packets count from 1.
    for (const auto &p : packets) EXPECT_EQ(p.cc, 1);
}

TEST(MpegTsWrite, LongTitleIsCutToFitTheServiceDescriptor) {
    TsOutput out;
    out.add(MediaType::Audio, Id::Mp2, 0);
    std::memset(out.c->title, 'x', 400);
    out.c->title[400] = 0;
    ASSERT_EQ(out.header(), 0);
    const Bytes sdt = sections_of(walk(out.finish()), 0x11).at(0);
    EXPECT_EQ(crc32_mpeg2(sdt.data(), sdt.size()), 0u);
    // Descriptor 0x48 after the service's five bytes: its length covers
    // type, two names and their length bytes, within one byte.
    const size_t at = 11 + 5;
    ASSERT_EQ(sdt[at], 0x48);
    const int length = sdt[at + 1];
    const int provider = sdt[at + 3];
    const int name = sdt[at + 4 + provider];
    EXPECT_EQ(length, 3 + provider + name);
    EXPECT_EQ(length, 255);
    EXPECT_EQ(sdt[at + 5 + provider], 'x');
}

TEST(MpegTsWrite, SmallPesIsStuffedThroughTheAdaptationField) {
    TsOutput out;
    out.add(MediaType::Video, Id::Mpeg2Video, 20000000);  // PCR stream
    out.add(MediaType::Audio, Id::Mp2, 0);
    ASSERT_EQ(out.header(), 0);
    const Bytes payload = pattern(10, 3);
    mpeg_ts_muxer_write_pes(out.c, out.c->streams[1], payload.data(), 10, 90000, 86400);
    const Bytes f = out.finish();
    ASSERT_EQ(f.size(), 4u * 188);
    const uint8_t *p = &f[3 * 188];
    Bytes expected = {0x47, 0x41, 0x01, 0x30, 154, 0x00};
    expected.insert(expected.end(), 153, 0xFF);
    Bytes pes = pes_packet(0xC0, payload, 90000, 86400);
    expected.insert(expected.end(), pes.begin(), pes.end());
    EXPECT_EQ(Bytes(p, p + 188), expected);
}

TEST(MpegTsWrite, PesCarriesThePtsOfTheFrameThatStartsInIt) {
    // Audio frames are packed into PES packets of up to 2930 bytes, each
    // timed by the first frame that starts in it; every video picture starts
    // a PES packet of its own, so each one is timed.
    struct Case {
        int media_type;
        int32_t codec;
        int stream_id;
        std::vector<std::pair<int64_t, int64_t>> stamps;
    };
    const Case cases[] = {
        // 5100 bytes: a PES of 2930 (frame 1 starts), then 2170 in the
        // trailer (frame 2 starts at byte 70 of it).
        {MediaType::Audio, Id::Mp2, 0xC0, {{3600, 0}, {7200, 3600}}},
        {MediaType::Video, Id::Mpeg2Video, 0xE0, {{3600, 0}, {7200, 3600}, {10800, 7200}}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.stream_id);
        TsOutput out;
        out.add(k.media_type, k.codec, 1000000);
        ASSERT_EQ(out.header(), 0);
        const Bytes f1 = pattern(3000, 1), f2 = pattern(2000, 2), f3 = pattern(100, 3);
        out.direct(0, f1, 3600, 0);
        out.direct(0, f2, 7200, 3600);
        out.direct(0, f3, 10800, 7200);
        auto packets = walk(out.finish());
        // PES headers in order, and the elementary bytes behind them.
        std::vector<std::pair<int64_t, int64_t>> stamps;
        Bytes es;
        auto ts_of = [](const uint8_t *b) {
            return int64_t((b[0] >> 1) & 7) << 30 | int64_t((b[1] << 8 | b[2]) >> 1) << 15 |
                   int64_t((b[3] << 8 | b[4]) >> 1);
        };
        for (const auto &v : packets) {
            if (v.pid != 0x100) continue;
            size_t off = 0;
            if (v.start) {
                const uint8_t *h = v.payload.data();
                ASSERT_EQ(h[3], k.stream_id);
                int flags = h[7];
                stamps.push_back({flags & 0x80 ? ts_of(h + 9) : NONE, flags & 0x40 ? ts_of(h + 14) : NONE});
                off = 9 + h[8];
            }
            es.insert(es.end(), v.payload.begin() + long(off), v.payload.end());
        }
        Bytes all = f1;
        all.insert(all.end(), f2.begin(), f2.end());
        all.insert(all.end(), f3.begin(), f3.end());
        EXPECT_EQ(es, all);
        EXPECT_EQ(stamps, k.stamps);
    }
}

TEST(MpegTsWrite, FirstDecodingTimeIsTheMuxDelayEvenWhenTheInputStartsBelowZero) {
    // Reordered video copied from MP4 starts decoding before time 0.
    TsOutput out;
    out.c->mux_max_delay_us = 700000;
    out.add(MediaType::Video, Id::H264, 1000000);
    ASSERT_EQ(out.header(), 0);
    out.direct(0, pattern(100, 1), 0, -7200);
    out.direct(0, pattern(100, 2), 10800, -3600);
    auto ts_of = [](const uint8_t *b) {
        return int64_t((b[0] >> 1) & 7) << 30 | int64_t((b[1] << 8 | b[2]) >> 1) << 15 |
               int64_t((b[3] << 8 | b[4]) >> 1);
    };
    std::vector<std::pair<int64_t, int64_t>> stamps;
    for (const auto &v : walk(out.finish())) {
        if (v.pid != 0x100 || !v.start) continue;
        const uint8_t *h = v.payload.data();
        ASSERT_EQ(h[7], 0xC0);
        stamps.push_back({ts_of(h + 9), ts_of(h + 14)});
    }
    const std::vector<std::pair<int64_t, int64_t>> expected = {{70200, 63000}, {81000, 66600}};
    EXPECT_EQ(stamps, expected);
}

TEST(MpegTsWrite, PcrFollowsTheMuxClockAndNeverANoneTimestamp) {
    // One audio stream at a low rate: the PCR interval is 0, so every packet
    // of PID 0x100 may carry one, but none before a timestamp is known.
    TsOutput out(100000);  // 0.1 s preload
    out.add(MediaType::Audio, Id::Mp2, 64000);
    ASSERT_EQ(out.header(), 0);
    out.direct(0, pattern(2930, 1), NONE, NONE);
    out.direct(0, pattern(2930, 2), 90000, 90000);
    out.direct(0, pattern(2930, 3), 180000, 180000);
    auto packets = walk(out.finish());
    int64_t last = -1;
    int pcr_count = 0;
    bool seen_start = false;
    int expected_cc = 0;
    for (const auto &v : packets) {
        if (v.pid != 0x100) continue;
        EXPECT_EQ(v.cc, expected_cc);
        expected_cc = (expected_cc + 1) & 15;
        if (v.start) seen_start = true;
        if (v.pcr == NONE) continue;
        pcr_count++;
        EXPECT_GT(v.pcr, last);  // strictly increasing
        last = v.pcr;
    }
    EXPECT_TRUE(seen_start);
    // 17 packets per 2930-byte PES; the first PES has no clock yet.
    EXPECT_EQ(pcr_count, 2 * 17);
    // The clock starts at the second PES's time less the preload and stays
    // within the preload of the latest decoding time.
    for (const auto &v : packets)
        if (v.pcr != NONE) {
            EXPECT_GE(v.pcr, (90000 - 9000) * 300);
            EXPECT_LT(v.pcr, 90000 * 300);
            break;
        }
    EXPECT_LE(last, 180000 * 300 + 100);
}

TEST(MpegTsWrite, OverlongPesIsSplitOrUnbounded) {
    TsOutput out;
    out.add(MediaType::Subtitle, Id::DvbSubtitle, 0);
    out.add(MediaType::Video, Id::Mpeg2Video, 0);
    ASSERT_EQ(out.header(), 0);
    const Bytes big = pattern(70000, 4);
    out.direct(0, big, 900, NONE);
    mpeg_ts_muxer_write_pes(out.c, out.c->streams[1], big.data(), int(big.size()), 1800, NONE);
    auto packets = walk(out.finish());
    std::map<int, std::vector<int>> lengths;
    std::map<int, Bytes> es;
    for (const auto &v : packets) {
        if (v.pid != 0x100 && v.pid != 0x101) continue;
        size_t off = 0;
        if (v.start) {
            lengths[v.pid].push_back(v.payload[4] << 8 | v.payload[5]);
            off = 9 + v.payload[8] + (v.pid == 0x100 ? 1 : 0);
        }
        es[v.pid].insert(es[v.pid].end(), v.payload.begin() + long(off), v.payload.end());
    }
    EXPECT_EQ(es[0x100], big);
    EXPECT_EQ(es[0x101], big);
    // Subtitles: 65535 − 5 − 4 payload bytes, then the rest with no timestamp.
    EXPECT_EQ(lengths[0x100], (std::vector<int>{65535, 70000 - (65535 - 9) + 4}));
    EXPECT_EQ(lengths[0x101], std::vector<int>{0});
}

TEST(MpegTsWrite, OurReaderReadsBackWhatWasWritten) {
    TsOutput out(500000);
    out.add(MediaType::Video, Id::Mpeg2Video, 2000000);
    out.add(MediaType::Audio, Id::Mp2, 128000);
    ASSERT_EQ(out.header(), 0);
    std::map<int, Bytes> written;
    for (int i = 0; i < 60; i++) {
        int stream = i % 3 == 2 ? 1 : 0;
        Bytes frame = pattern(size_t(stream ? 576 : 1500 + i * 37), i);
        out.direct(stream, frame, 45000 + i * 1800, 45000 + i * 1800);
        written[0x100 + stream].insert(written[0x100 + stream].end(), frame.begin(), frame.end());
    }
    const Bytes f = out.finish();
    Input in(f, "roundtrip.ts");
    ASSERT_EQ(in.result, 0);
    ASSERT_EQ(in.c->stream_count, 2u);
    EXPECT_EQ(in.stream_of_pid(0x100)->codec_session->codec_id, Id::Mpeg2Video);
    EXPECT_EQ(in.stream_of_pid(0x101)->codec_session->codec_id, Id::Mp3);
    auto payloads = in.read_all();
    EXPECT_EQ(joined(payloads), written);
    EXPECT_EQ(payloads.front().pts, 45000);
}

// ------------------------------------------------------------------ independent tools

using test_support::have_program;

bool sh(const std::string &command) { return test_support::shell(command + " >/dev/null 2>&1") == 0; }

// A program stream from mplex (MPEG-2 or MPEG-1 video from mpeg2enc, MP2
// audio from twolame) turned into a transport stream by ps2ts.
std::string make_tool_stream(const std::string &name, int format) {
    const std::string d = temp_path(name);
    const std::string script =
        "set -e; mkdir -p " + d + "; cd " + d +
        "; gst-launch-1.0 -q videotestsrc num-buffers=20 ! video/x-raw,format=I420,width=96,height=64,"
        "framerate=25/1 ! y4menc ! filesink location=v.y4m"
        "; sed -i '1s/ C420[a-z]* / C420jpeg /' v.y4m"
        "; mpeg2enc -v 0 -f " +
        std::to_string(format) +
        " -b 600 -o v.mpv < v.y4m"
        "; sox -n -r 44100 -c 2 -b 16 a.wav synth 0.8 sine 300"
        "; twolame --quiet -b 128 a.wav a.mp2"
        "; mplex -v 0 -f " +
        std::to_string(format) +
        " -o p.mpg v.mpv a.mp2"
        "; ps2ts p.mpg p.ts"
        "; ts2es -q -pid 0x68 p.ts v.es; ts2es -q -pid 0x67 p.ts a.es";
    const std::string script_path = d + ".sh";
    write_file(script_path, script + "\n");
    const bool ok = sh("bash " + script_path);
    std::remove(script_path.c_str());
    return ok ? d : "";
}

class MpegTsTools : public testing::TestWithParam<int> {};

TEST_P(MpegTsTools, DemuxedBytesEqualWhatTs2esExtracts) {
    for (const char *tool : {"gst-launch-1.0", "mpeg2enc", "mplex", "twolame", "ps2ts", "ts2es", "sox"})
        if (!have_program(tool)) GTEST_SKIP() << tool << " is not installed";
    const std::string d = make_tool_stream("tools" + std::to_string(GetParam()), GetParam());
    ASSERT_FALSE(d.empty());
    const Bytes file = read_file(d + "/p.ts");
    const Bytes video = read_file(d + "/v.es"), audio = read_file(d + "/a.es");
    ASSERT_GT(video.size(), 1000u);
    ASSERT_GT(audio.size(), 1000u);
    EXPECT_EQ(video, read_file(d + "/v.mpv"));
    Input in(file, "tools.ts");
    ASSERT_EQ(in.result, 0);
    auto all = joined(in.read_all());
    EXPECT_EQ(all[0x68], video);
    EXPECT_EQ(all[0x67], audio);
    test_support::remove_tree(d);
}

INSTANTIATE_TEST_SUITE_P(Mpeg1And2, MpegTsTools, testing::Values(0, 3));

// ------------------------------------------------------------------ damage

TEST(MpegTsDamage, TruncatedFlippedAndLostPacketsEndCleanly) {
    TsBuilder ts = one_video_program();
    for (int k = 0; k < 12; k++) {
        ts.adaptation_only(0x101, int64_t(k + 1) * 3600 * 300);
        ts.pes(0x101, pes_packet(0xE0, pattern(size_t(500 + k * 91), k), (k + 1) * 3600, k * 3600, k % 2 == 0));
        ts.pes(0x102, pes_packet(0xC0, pattern(200, k + 50), (k + 1) * 3600, NONE));
    }
    std::mt19937 rng(7);
    for (int round = 0; round < 120; round++) {
        Bytes f = ts.out;
        switch (round % 3) {
        case 0: f.resize(rng() % f.size()); break;
        case 1:
            for (int i = 0; i < 40; i++) f[rng() % f.size()] ^= uint8_t(1 << (rng() % 8));
            break;
        default:
            for (int i = 0; i < 6; i++) {
                size_t at = (rng() % (f.size() / 188)) * 188;
                if (at + 188 <= f.size()) f.erase(f.begin() + long(at), f.begin() + long(at + 188));
            }
        }
        Input in(f, "damaged.ts");
        if (in.result < 0) continue;
        auto payloads = in.read_all(5000);
        EXPECT_LT(payloads.size(), 5000u);
        int64_t pos = 0;
        if (in.c->stream_count) {
            mpeg_ts_demuxer_timestamp_at(in.c, 0, &pos, INT64_MAX);
            container_seek(in.c, 0, 5 * 3600, 0);
            in.read_all(5000);
        }
    }
}

}  // namespace
