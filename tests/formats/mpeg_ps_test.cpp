// Program stream reading and writing, and the shared PES timestamp fields.
// Reader cases are built byte by byte from the packet layouts; real streams
// come from mjpegtools (mpeg2enc, mplex) and twolame, and what we write is
// read back by mpeg2dec's demultiplexer and by tstools.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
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
#include "container/seek.h"
#include "formats/format_list.h"
#include "formats/mpeg_pes.h"
#include "formats/mpeg_ps.h"
#include "support/test_files.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Id = CodecIdentifier;
// In the expectation tables this marks a time the packet does not carry, and mpeg2_header leaves
// out the matching field when it is given.
constexpr int64_t NONE = TIMESTAMP_NONE;

// ------------------------------------------------------------------ helpers

using test_support::have_program;
using test_support::read_file;
using test_support::temp_path;
using test_support::write_file;

// The parentheses run the command in a subshell, so the redirection covers a whole chain of
// commands joined by && and a cd inside it ends with the chain.
int shell(const std::string &command) { return test_support::shell("( " + command + " ) >/dev/null 2>&1"); }

// Standard output of a command run from the temporary directory.
std::string output(const std::string &command) {
    // Changing directory first keeps files that the command drops into its working directory
    // inside the temporary one. The error redirection at the end binds to the last command of the
    // string only.
    return test_support::shell_output("cd '" + test_support::temp_dir() + "' && " + command + " 2>/dev/null");
}

// Taking int lets callers mix literals and computed values in one brace list without narrowing
// errors; what does not fit in 8 bits is cut off.
void append(Bytes &b, std::initializer_list<int> bytes) {
    for (int v : bytes) b.push_back(uint8_t(v));
}

// High byte first, as the length fields of the stream want it: 0x0770 becomes 07 70. Bits above
// the sixteenth are dropped without notice, so header plus payload handed to pes() must stay
// within 65535 bytes.
void append_u16(Bytes &b, unsigned v) { append(b, {int(v >> 8 & 0xFF), int(v & 0xFF)}); }

// The prefix is the upper nibble of the first byte: 2 for a pts that stands alone, 3 for a pts
// with a dts after it, and 1 for that dts.
Bytes timestamp_field(int prefix, int64_t ts) {
    Bytes f(5);
    mpeg_pes_timestamp_encode(f.data(), prefix, ts);
    return f;
}

// An MPEG-1 pack header with SCR 0 and a mux rate of 1.
Bytes mpeg1_pack() { return {0x00, 0x00, 0x01, 0xBA, 0x21, 0x00, 0x01, 0x00, 0x01, 0x80, 0x00, 0x03}; }

// A PES packet: start code, length of everything that follows, then header
// and payload as given.
Bytes pes(int stream_id, const Bytes &header, const Bytes &payload) {
    Bytes b = {0x00, 0x00, 0x01, uint8_t(stream_id)};
    // The length counts what follows the length field, not the 6 bytes up to and including it. A
    // header of one byte with 3 payload bytes gives length 4 and a packet of 10 bytes.
    append_u16(b, unsigned(header.size() + payload.size()));
    b.insert(b.end(), header.begin(), header.end());
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// Builds the MPEG-2 form of the header: the byte 0x80, the flags, the length of the header data,
// then the data itself. A dts is written only together with a pts; given alone it is dropped.
Bytes mpeg2_header(int64_t pts, int64_t dts, const Bytes &extra = {}) {
    Bytes h = {0x80, 0x00, 0x00};
    if (pts != NONE) {
        // The two top flag bits announce pts and dts. They have to agree with the fields appended
        // below, as the reader finds the fields by these flags.
        h[1] = dts != NONE ? 0xC0 : 0x80;
        Bytes p = timestamp_field(dts != NONE ? 3 : 2, pts);
        h.insert(h.end(), p.begin(), p.end());
        if (dts != NONE) {
            Bytes d = timestamp_field(1, dts);
            h.insert(h.end(), d.begin(), d.end());
        }
    }
    h.insert(h.end(), extra.begin(), extra.end());
    // Set last, because it counts everything after the first three bytes: 5 for a pts, 10 for a
    // pts with dts, plus the size of extra.
    h[2] = uint8_t(h.size() - 3);
    return h;
}

// Gives reproducible bytes that differ from seed to seed, so a payload that ends up in the wrong
// stream or the wrong order shows in a comparison. The arithmetic is meant to wrap at 32 bits.
Bytes pattern(size_t size, int seed) {
    Bytes b(size);
    uint32_t x = 0x9E3779B9u * uint32_t(seed + 1);
    for (auto &v : b) {
        x = x * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of a generator that wraps at a power of two
        // repeat after very short periods.
        v = uint8_t(x >> 24);
    }
    return b;
}

// The parameter type lets literal byte lists in braces stand next to the results of pes() and
// mpeg1_pack() in one call.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes &p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}

// Owns a copy of the payload, so it stays valid after the container's packet is released. The
// stream number is the index into the per-stream vectors of Demuxed.
struct ReadPacket {
    int stream;
    int64_t pts, dts;
    Bytes data;
};

// Result of one complete read. The per-stream vectors run in parallel, so index i means the same
// stream in each. If opening fails they stay empty and only result tells why.
struct Demuxed {
    int result = 0;                   // of opening
    std::vector<int32_t> format_ids;  // per stream
    std::vector<int32_t> codec_ids;
    std::vector<int32_t> media_types;
    std::vector<int32_t> sample_rates, channels;
    std::vector<int32_t> seek_rows;
    std::vector<ReadPacket> packets;
    // Holds the error that ended the reading, and stays 0 when the packet limit stopped the loop
    // first. A test that expects Io here therefore also rules out a reader that goes on delivering
    // packets without end.
    int end_result = 0;
    // Every payload byte of the stream with this format id, in order.
    Bytes bytes_of(int32_t format_id) const {
        // Joining the payloads removes the packet boundaries, so tests compare content without
        // depending on how it was cut into packets. A format id that no stream has gives an empty
        // result.
        Bytes b;
        for (const ReadPacket &p : packets)
            if (format_ids[size_t(p.stream)] == format_id) b.insert(b.end(), p.data.begin(), p.data.end());
        return b;
    }
};

// Reads every packet of a file through our reader, without parsers.
Demuxed demux_file(const std::string &path, size_t max_packets = 100000) {
    // Called on each use rather than once for the program, so that a test can run alone or in any
    // order.
    format_registry_register_all();
    Demuxed d;
    Container *c = nullptr;
    // The demuxer is handed over explicitly here; the scoring of unknown data is tested apart from
    // this, through probe_score().
    d.result = container_open_input_file(&c, path.c_str(), &mpeg_ps_demuxer, 0, nullptr);
    if (d.result < 0) return d;
    for (size_t n = 0; n < max_packets; n++) {
        Packet p{};
        int r = container_read_raw_packet(c, &p);
        if (r < 0) {
            d.end_result = r;
            break;
        }
        // The payload has to be copied before packet_release() gives the packet's memory back.
        d.packets.push_back({p.stream_number, p.pts, p.dts, Bytes(p.payload, p.payload + p.payload_size)});
        packet_release(&p);
    }
    // Streams are collected after the reading, not after the opening, because the reader creates a
    // stream when its first packet turns up. The count of index rows also grows while packets are
    // read.
    for (unsigned i = 0; i < c->stream_count; i++) {
        const ContainerStream *st = c->streams[i];
        d.format_ids.push_back(st->format_id);
        d.codec_ids.push_back(st->codec_session->codec_id);
        d.media_types.push_back(st->codec_session->media_type);
        d.sample_rates.push_back(st->codec_session->sample_rate);
        d.channels.push_back(st->codec_session->channels);
        d.seek_rows.push_back(st->seek_index_count);
    }
    container_close_input(c);
    return d;
}

// Goes through a real file because the reader is opened by path. The file is removed before
// returning, so a name can be used again by the next case of a loop.
Demuxed demux_bytes(const Bytes &bytes, const std::string &name) {
    const std::string path = temp_path(name);
    write_file(path, bytes);
    Demuxed d = demux_file(path);
    std::remove(path.c_str());
    return d;
}

// The vector is taken by value so that it can be padded. The probe is told the size without the 32
// zero bytes, so looking a little past the data meets zeros and not foreign memory, and the
// padding does not count as content.
int probe_score(Bytes bytes) {
    const size_t size = bytes.size();
    bytes.resize(size + 32, 0);
    ProbeBuffer probe{"", bytes.data(), int(size)};
    return mpeg_ps_demuxer_probe(&probe);
}

// ------------------------------------------------------------------ PES fields

struct TimestampCase {
    // Only the encoder needs the prefix; decoding takes the five bytes alone and ignores that
    // nibble.
    int prefix;
    int64_t value;
    uint8_t bytes[5];
};

// Bytes worked out by hand from the field layout: prefix nibble, bits 32-30,
// marker, bits 29-15, marker, bits 14-0, marker.
const TimestampCase timestamp_cases[] = {
    {MPEG_PES_PREFIX_PTS_ONLY, 0, {0x21, 0x00, 0x01, 0x00, 0x01}},
    {MPEG_PES_PREFIX_PTS_WITH_DTS, 0x123456789LL, {0x39, 0x8D, 0x15, 0xCF, 0x13}},
    {MPEG_PES_PREFIX_DTS, 0x1FFFFFFFFLL, {0x1F, 0xFF, 0xFF, 0xFF, 0xFF}},
    {MPEG_PES_PREFIX_PTS_ONLY, 90000, {0x21, 0x00, 0x05, 0xBF, 0x21}},
};

// Tracing 90000 = 2 * 32768 + 24464: bits 32-30 are 0, so the first byte is the prefix 2 with a
// marker, 0x21. Bits 29-15 are 2, shifted left with the marker 00 05. Bits 14-0 are 24464, or
// 0x5F90, shifted left with the marker BF 21.
TEST(MpegPesTimestamp, EncodesAndDecodesHandComputedFields) {
    for (const auto &c : timestamp_cases) {
        uint8_t out[5] = {};
        mpeg_pes_timestamp_encode(out, c.prefix, c.value);
        for (int i = 0; i < 5; i++) EXPECT_EQ(out[i], c.bytes[i]) << "value " << c.value << " byte " << i;
        EXPECT_EQ(mpeg_pes_timestamp_decode(c.bytes), c.value);
    }
}

// The field holds 33 bits, so 2^33 + 5 comes back as 5. In the second array the last byte 0x0A is
// 5 shifted left by one with its marker bit clear, and it must still decode to 5.
TEST(MpegPesTimestamp, ValuesWrapAt33BitsAndMarkersAreIgnored) {
    uint8_t out[5];
    mpeg_pes_timestamp_encode(out, MPEG_PES_PREFIX_PTS_ONLY, (int64_t{1} << 33) + 5);
    EXPECT_EQ(mpeg_pes_timestamp_decode(out), 5);
    const uint8_t no_markers[5] = {0x20, 0x00, 0x00, 0x00, 0x0A};
    EXPECT_EQ(mpeg_pes_timestamp_decode(no_markers), 5);
}

// ------------------------------------------------------------------ probing

TEST(MpegStreamTypes, ProgramAndTransportStreamsShareOneTable) {
    // Reading: the standard's values, with MPEG-1 video apart from MPEG-2.
    const std::pair<int, int32_t> read[] = {
        {0x01, CodecIdentifier::Mpeg1Video}, {0x02, CodecIdentifier::Mpeg2Video}, {0x03, CodecIdentifier::Mp3},
        {0x04, CodecIdentifier::Mp3},        {0x0F, CodecIdentifier::Aac},        {0x10, CodecIdentifier::Mpeg4Part2},
        {0x1B, CodecIdentifier::H264},       {0x81, CodecIdentifier::Ac3},        {0x8A, CodecIdentifier::Dts},
        {0xEA, CodecIdentifier::Vc1},        {0x06, CodecIdentifier::None},       {0x7F, CodecIdentifier::None},
    };
    // The last two entries, 0x06 and 0x7F, must give no codec at all, so private data and unknown
    // types are left for other evidence to decide.
    for (const auto &[type, codec] : read) EXPECT_EQ(mpeg_stream_type_kind(type).codec_id, codec) << type;
    EXPECT_EQ(mpeg_stream_type_kind(0x1B).media_type, MediaType::Video);
    EXPECT_EQ(mpeg_stream_type_kind(0x0F).media_type, MediaType::Audio);
    // Writing: every written type reads back as its codec's kind; codecs
    // without a type of their own are private data.
    const std::pair<int32_t, int> written[] = {
        {CodecIdentifier::Mpeg1Video, 0x01}, {CodecIdentifier::Mpeg2Video, 0x02},  {CodecIdentifier::Mp2, 0x03},
        {CodecIdentifier::Mp3, 0x03},        {CodecIdentifier::Aac, 0x0F},         {CodecIdentifier::Mpeg4Part2, 0x10},
        {CodecIdentifier::H264, 0x1B},       {CodecIdentifier::Ac3, 0x81},         {CodecIdentifier::Dts, 0x06},
        {CodecIdentifier::Vc1, 0x06},        {CodecIdentifier::DvbSubtitle, 0x06},
    };
    // Mp2 is written as 0x03, which reads back as Mp3. The check inside therefore asks only that
    // the type leads to some codec, not to the same one.
    for (const auto &[codec, type] : written) {
        EXPECT_EQ(mpeg_stream_type_of(codec), type) << codec;
        // Type 0x06 stands for private data and carries no codec by itself, so reading it back
        // gives None and the check would fail.
        if (type != 0x06) {
            EXPECT_NE(mpeg_stream_type_kind(type).codec_id, CodecIdentifier::None) << codec;
        }
    }
}

TEST(MpegPsProbe, ScoresFromSignaturesAndStartCodeCounts) {
    // The single header byte 0x0F is the MPEG-1 form without timestamps. The length of 4 leads
    // from this packet exactly to the start code of the next one, which is what sets these rows
    // apart from the chance codes further down.
    const Bytes video_pes = pes(0xE0, {0x0F}, {1, 2, 3});
    const Bytes audio_pes = pes(0xC0, {0x0F}, {1, 2, 3});
    // The length is 0, so whatever follows in a row begins directly after these six bytes.
    const Bytes system = {0x00, 0x00, 0x01, 0xBB, 0x00, 0x00};
    struct Case {
        const char *what;
        Bytes data;
        int score;
    } cases[] = {
        {"RIFF CDXA with nothing after it", {'R', 'I', 'F', 'F', 9, 9, 9, 9, 'C', 'D', 'X', 'A'}, 100},
        {"two video PES, no packs", concat({video_pes, video_pes}), 52},
        {"one video and one audio PES, no packs", concat({video_pes, audio_pes}), 25},
        {"a single video PES", video_pes, 25},
        {"packs with PES", concat({mpeg1_pack(), video_pes, mpeg1_pack(), audio_pes}), 52},
        {"pack and system header", concat({mpeg1_pack(), system}), 52},
        {"system headers without packs", concat({system, system, video_pes, audio_pes}), 25},
        {"no start codes", Bytes(200, 0x55), 0},
        // Start codes met by chance in other data: their lengths lead to no
        // further start code (or past the data with none that does).
        {"video PES codes whose lengths lead nowhere",
         concat({{0, 0, 1, 0xE0, 0, 20}, Bytes(60, 0x55), {0, 0, 1, 0xE2, 0, 9}, Bytes(60, 0x55)}), 0},
        {"audio and video PES codes running past the data",
         concat({Bytes(40, 0x55), {0, 0, 1, 0xC3, 0x40, 0}, Bytes(40, 0x55), {0, 0, 1, 0xE8, 0x40, 0}}), 0},
        {"RIFF WAVE", {'R', 'I', 'F', 'F', 9, 9, 9, 9, 'W', 'A', 'V', 'E'}, 0},
    };
    // The scores are compared exactly, so a change to the weighting in the probe shows up here
    // even where the ranking of the rows stays the same.
    for (const Case &c : cases) EXPECT_EQ(probe_score(c.data), c.score) << c.what;
}

// ------------------------------------------------------------------ reading

TEST(MpegPsReader, PesHeaderFormsGiveStreamCodesTimestampsAndPayloads) {
    // The same 40 bytes serve in each row, so a header byte too many or too few taken off shows as
    // a shifted payload.
    const Bytes payload = pattern(40, 1);
    const Bytes pts_only = timestamp_field(2, 3000);
    // The order is fixed: pts with prefix 3 first, then dts with prefix 1. The dts is the smaller
    // value, as for a picture that is decoded before it is shown.
    const Bytes pts_with_dts = concat({timestamp_field(3, 9000), timestamp_field(1, 6000)});
    struct Case {
        const char *what;
        Bytes file;
        // The expected format id. Plain streams give 0x100 plus the stream id, so 0xE0 is 0x1E0,
        // and sub-streams of 0xBD give their own first payload byte, such as 0x80. For the
        // extended id the header data 01 81 55 means: second extension present, one byte long,
        // value 0x55, which makes 0xFD55.
        int32_t code;
        int32_t codec;
        int32_t media;
        // Expected values after reading, not as written: where the header has only a pts, the dts
        // column repeats it.
        int64_t pts, dts;
        Bytes data;
    } cases[] = {
        {"MPEG-1 without timestamps", concat({mpeg1_pack(), pes(0xE0, {0x0F}, payload)}), 0x1E0, Id::Mpeg2Video,
         MediaType::Video, NONE, NONE, payload},
        {"MPEG-1 stuffing, STD buffer and a pts",
         concat({mpeg1_pack(), pes(0xC0, concat({{0xFF, 0xFF, 0x40, 0x20}, pts_only}), payload)}), 0x1C0, Id::Mp2,
         MediaType::Audio, 3000, 3000, payload},
        {"MPEG-1 pts and dts", concat({mpeg1_pack(), pes(0xE1, pts_with_dts, payload)}), 0x1E1, Id::Mpeg2Video,
         MediaType::Video, 9000, 6000, payload},
        {"MPEG-2 pts only: dts equals it", pes(0xC3, mpeg2_header(3000, NONE), payload), 0x1C3, Id::Mp2,
         MediaType::Audio, 3000, 3000, payload},
        {"MPEG-2 pts and dts", pes(0xE0, mpeg2_header(9000, 6000), payload), 0x1E0, Id::Mpeg2Video, MediaType::Video,
         9000, 6000, payload},
        {"MPEG-2 dts flag alone is ignored", pes(0xE0, {0x80, 0x40, 0x00}, payload), 0x1E0, Id::Mpeg2Video,
         MediaType::Video, NONE, NONE, payload},
        {"MPEG-2 header data skipped", pes(0xE0, {0x80, 0x00, 0x04, 0xFF, 0xFF, 0xFF, 0xFF}, payload), 0x1E0,
         Id::Mpeg2Video, MediaType::Video, NONE, NONE, payload},
        {"DVD AC-3 sub-stream loses 4 bytes",
         pes(0xBD, mpeg2_header(3000, NONE), concat({{0x80, 0x01, 0x00, 0x01}, payload})), 0x80, Id::Ac3,
         MediaType::Audio, 3000, 3000, payload},
        {"DTS sub-stream", pes(0xBD, mpeg2_header(NONE, NONE), concat({{0x89, 0x01, 0x00, 0x01}, payload})), 0x89,
         Id::Dts, MediaType::Audio, NONE, NONE, payload},
        {"MLP sub-stream loses 5 bytes", pes(0xBD, mpeg2_header(NONE, NONE), concat({{0xB1, 1, 0, 1, 7}, payload})),
         0xB1, Id::Mlp, MediaType::Audio, NONE, NONE, payload},
        {"subtitle sub-stream loses its id byte", pes(0xBD, mpeg2_header(NONE, NONE), concat({{0x21}, payload})), 0x21,
         Id::DvdSubtitle, MediaType::Subtitle, NONE, NONE, payload},
        {"LPCM sub-stream loses 7 bytes",
         pes(0xBD, mpeg2_header(NONE, NONE), concat({{0xA0, 0x07, 0x00, 0x04, 0x0C, 0x21, 0x80}, payload})), 0xA0,
         Id::Pcm16Be, MediaType::Audio, NONE, NONE, payload},
        {"extended stream id", pes(0xFD, {0x80, 0x01, 0x03, 0x01, 0x81, 0x55}, payload), 0xFD55, Id::Vc1,
         MediaType::Video, NONE, NONE, payload},
        {"AVS sequence start", pes(0xE0, {0x0F}, concat({{0x00, 0x00, 0x01, 0xB0, 0x20, 0x42, 0x10, 0x00}, payload})),
         0x1E0, Id::AvsVideo, MediaType::Video, NONE, NONE,
         concat({{0x00, 0x00, 0x01, 0xB0, 0x20, 0x42, 0x10, 0x00}, payload})},
        {"MPEG-4 visual object sequence is not AVS",
         pes(0xE0, {0x0F}, concat({{0x00, 0x00, 0x01, 0xB0, 0x01, 0x00, 0x00, 0x01}, payload})), 0x1E0, Id::Mpeg2Video,
         MediaType::Video, NONE, NONE, concat({{0x00, 0x00, 0x01, 0xB0, 0x01, 0x00, 0x00, 0x01}, payload})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Demuxed d = demux_bytes(c.file, "forms.mpg");
        ASSERT_EQ(d.result, 0);
        // Fatal checks, because the lines below index element 0. One packet and one stream also
        // mean that no part of a header was taken for another packet.
        ASSERT_EQ(d.packets.size(), 1u);
        ASSERT_EQ(d.format_ids.size(), 1u);
        EXPECT_EQ(d.format_ids[0], c.code);
        EXPECT_EQ(d.codec_ids[0], c.codec);
        EXPECT_EQ(d.media_types[0], c.media);
        EXPECT_EQ(d.packets[0].pts, c.pts);
        EXPECT_EQ(d.packets[0].dts, c.dts);
        EXPECT_EQ(d.packets[0].data, c.data);
        // After the only packet the reader finds no further start code, and the end of the file is
        // reported as Io.
        EXPECT_EQ(d.end_result, ResultCode::Io);
    }
}

TEST(MpegPsReader, LpcmHeaderGivesRateAndChannels) {
    const Bytes payload = pattern(64, 2);
    struct Case {
        // The upper nibble picks the rate (0 is 48000, 1 is 96000, 2 is 44100, 3 is 32000) and the
        // low bits hold the channel count less one. So 0x25 means 44100 Hz and 5 + 1 = 6 channels,
        // and 0x37 means 32000 Hz and 8 channels.
        int format_byte;
        int rate, channels;
    } cases[] = {{0x01, 48000, 2}, {0x10, 96000, 1}, {0x25, 44100, 6}, {0x37, 32000, 8}};
    for (const Case &c : cases) {
        // The sub-stream header is seven bytes long with its id in front, and the format byte is
        // the sixth of them. These seven bytes must not appear in the payload.
        Bytes f = pes(0xBD, mpeg2_header(NONE, NONE),
                      concat({{0xA2, 0x07, 0x00, 0x04, 0x0C, uint8_t(c.format_byte), 0x80}, payload}));
        Demuxed d = demux_bytes(f, "lpcm.mpg");
        ASSERT_EQ(d.packets.size(), 1u);
        EXPECT_EQ(d.format_ids[0], 0xA2);
        EXPECT_EQ(d.sample_rates[0], c.rate);
        EXPECT_EQ(d.channels[0], c.channels);
        EXPECT_EQ(d.packets[0].data, payload);
    }
    // Three bytes or fewer after the sub-stream header: the packet is dropped.
    Bytes tiny =
        concat({pes(0xBD, mpeg2_header(NONE, NONE), {0xA0, 0x07, 0x00, 0x04, 0x0C, 0x01, 0x80}),
                pes(0xBD, mpeg2_header(NONE, NONE), concat({{0xA0, 0x07, 0x00, 0x04, 0x0C, 0x01, 0x80}, payload}))});
    // The first packet of the file ends with its sub-stream header and carries no samples, the
    // second has 64 bytes of them. Both use id 0xA0, so only the packet count and the payload tell
    // which one came through.
    Demuxed d = demux_bytes(tiny, "lpcm_tiny.mpg");
    ASSERT_EQ(d.packets.size(), 1u);
    EXPECT_EQ(d.packets[0].data, payload);
}

TEST(MpegPsReader, StreamMapTypesDecideCodecsAndKeepPrivateStreamWhole) {
    // Map: 0xE0 is H.264, private stream 1 is AC-3, 0xC0 is AAC; one
    // descriptor on the first entry is skipped.
    Bytes map = {0x00, 0x00, 0x01, 0xBC, 0x00, 0x00, 0x80, 0x01, 0x00, 0x02, 0xAA, 0xBB};
    // Three entries, each made of type, stream id and a 16-bit descriptor length: 1B E0 with 3
    // descriptor bytes, 81 BD with none and 0F C0 with none. Together they take 7 + 4 + 4 = 15
    // bytes, the value stored in front of them.
    Bytes entries = {0x1B, 0xE0, 0x00, 0x03, 0x05, 0x01, 0x00, 0x81, 0xBD, 0x00, 0x00, 0x0F, 0xC0, 0x00, 0x00};
    append_u16(map, unsigned(entries.size()));
    map.insert(map.end(), entries.begin(), entries.end());
    // These four bytes take the place of the checksum. They are not computed from the map, so the
    // test also needs a reader that does not reject the map over them.
    append(map, {0x12, 0x34, 0x56, 0x78});
    // The map's length can be filled in only now. The map is 12 + 2 + 15 + 4 = 33 bytes long, of
    // which 27 come after the length field.
    map[4] = uint8_t((map.size() - 6) >> 8);
    map[5] = uint8_t(map.size() - 6);
    const Bytes a = pattern(30, 3), v = pattern(50, 4), p = pattern(20, 5);
    Bytes f =
        concat({map, pes(0xE0, mpeg2_header(NONE, NONE), v), pes(0xBD, mpeg2_header(NONE, NONE), concat({{0x80}, p})),
                pes(0xC0, mpeg2_header(NONE, NONE), a)});
    Demuxed d = demux_bytes(f, "map.mpg");
    // Streams are numbered in the order of their first packets, not in the order of the map's
    // entries; here the two happen to agree.
    ASSERT_EQ(d.format_ids.size(), 3u);
    EXPECT_EQ(d.format_ids[0], 0x1E0);
    EXPECT_EQ(d.codec_ids[0], Id::H264);
    EXPECT_EQ(d.format_ids[1], 0x1BD);
    EXPECT_EQ(d.codec_ids[1], Id::Ac3);
    EXPECT_EQ(d.format_ids[2], 0x1C0);
    EXPECT_EQ(d.codec_ids[2], Id::Aac);
    EXPECT_EQ(d.bytes_of(0x1E0), v);
    // Without the map the leading 0x80 would be read as an AC-3 sub-stream id and four bytes would
    // be taken off. With the map naming the codec, the byte belongs to the payload and the stream
    // keeps the id 0x1BD.
    EXPECT_EQ(d.bytes_of(0x1BD), concat({{0x80}, p}));
    EXPECT_EQ(d.bytes_of(0x1C0), a);
}

TEST(MpegPsReader, PaddingPrivateStream2AndDamagedHeadersAreSkipped) {
    // The payload of the intact packet that follows each kind of damage; getting exactly these
    // bytes back proves that the reader found its way again.
    const Bytes good = pattern(25, 6);
    // The length of 6 covers a sequence that looks like the start of a video packet. A reader that
    // searched for the next start code instead of jumping by the length would create a video
    // stream from it.
    Bytes padding = {0x00, 0x00, 0x01, 0xBE, 0x00, 0x06,
                     0x00, 0x00, 0x01, 0xE0, 0x00, 0x00};  // holds a fake start code
    Bytes private2 = {0x00, 0x00, 0x01, 0xBF, 0x00, 0x04, 0x00, 0x00, 0x01, 0xC0};
    struct Case {
        const char *what;
        // Bytes placed between a pack header and an intact audio packet. In the row with too much
        // header data, for instance, the packet length is 4 while the header claims 0x20 = 32
        // bytes of data.
        Bytes damaged;
    } cases[] = {
        {"padding and private stream 2 with start codes inside", concat({padding, private2})},
        {"PES length 0", {0x00, 0x00, 0x01, 0xE0, 0x00, 0x00}},
        {"stuffing to the end of the packet", {0x00, 0x00, 0x01, 0xE0, 0x00, 0x03, 0xFF, 0xFF, 0xFF}},
        {"header data longer than the packet", {0x00, 0x00, 0x01, 0xE0, 0x00, 0x04, 0x80, 0x80, 0x20, 0x00}},
        {"pack header field in the extension", pes(0xE0, {0x80, 0x01, 0x02, 0x40, 0x00}, {})},
        {"extension lengths beyond the header data", pes(0xE0, {0x80, 0x01, 0x01, 0x80}, pattern(20, 7))},
        {"MPEG-1 first byte of no known form", pes(0xE0, {0x9A}, {})},
        {"private stream 1 with nothing inside", {0x00, 0x00, 0x01, 0xBD, 0x00, 0x03, 0x80, 0x00, 0x00}},
        {"sub-stream header longer than the packet", pes(0xBD, mpeg2_header(NONE, NONE), {0x80, 0x01})},
        {"unknown stream code", concat({{0x00, 0x00, 0x01, 0xB9}, pes(0xF0, {0x0F}, {1, 2, 3})})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Demuxed d = demux_bytes(concat({mpeg1_pack(), c.damaged, pes(0xC0, {0x0F}, good)}), "damaged.mpg");
        ASSERT_EQ(d.result, 0);
        ASSERT_FALSE(d.format_ids.empty());
        EXPECT_EQ(d.bytes_of(0x1C0), good);
        // No stream may come into being from a damaged packet, since a stream once created would
        // stay visible to the caller.
        for (int32_t id : d.format_ids) EXPECT_EQ(id, 0x1C0);
    }
}

TEST(MpegPsReader, SeekRowsOnlyForTimedPacketsAndTimestampLookup) {
    // MPEG video payloads: a P-picture begins in the second timed packet, a
    // group of pictures in the third (the first makes the stream).
    const Bytes p_picture = concat({{0x00, 0x00, 0x01, 0x00, 0x00, 0x10}, pattern(94, 3)});
    const Bytes group = concat({{0x00, 0x00, 0x01, 0xB8}, pattern(96, 4)});
    // Offsets in the finished file: pack header 0, first video packet 12, first audio packet 123,
    // untimed video 184, P-picture 291. In the P-picture's payload the bytes 00 10 after the start
    // code hold the picture type 2.
    Bytes f = concat({mpeg1_pack(), pes(0xE0, timestamp_field(2, 1000), pattern(100, 1)),
                      pes(0xC0, timestamp_field(2, 1500), pattern(50, 2)), pes(0xE0, {0x0F}, pattern(100, 3)),
                      pes(0xE0, timestamp_field(2, 3000), p_picture)});
    // The file is 12 + 111 + 61 + 107 + 111 = 402 bytes long at this point, so the packet with the
    // group of pictures begins at offset 402.
    const size_t second_video = f.size();
    f = concat({f, pes(0xE0, concat({timestamp_field(3, 8000), timestamp_field(1, 5000)}), group),
                pes(0xE0, {0x0F}, pattern(10, 5)), pes(0xC0, {0x0F}, pattern(10, 6)),
                pes(0xC0, timestamp_field(2, 4000), pattern(10, 7))});
    const std::string path = temp_path("seek.mpg");
    write_file(path, f);
    Demuxed d = demux_file(path);
    ASSERT_EQ(d.format_ids.size(), 2u);
    // Rows for the timed packets of streams that exist already: not for the
    // packet that makes the stream, nor for untimed ones.
    EXPECT_EQ(d.seek_rows[0], 2);
    // The one audio row is for the packet at 4000: the packet at 1500 made the stream, and the one
    // between them has no timestamp.
    EXPECT_EQ(d.seek_rows[1], 1);

    // The file is opened a second time so that the index starts empty and the rows checked below
    // come from the timestamp lookup alone.
    Container *c = nullptr;
    ASSERT_EQ(container_open_input_file(&c, path.c_str(), &mpeg_ps_demuxer, 0, nullptr), 0);
    Packet p{};
    // The lookup is asked about a stream by its number, so both streams have to be created first.
    // The two packets read here are the ones that create them, and these leave no index rows.
    for (int i = 0; i < 2; i++) {  // both streams exist now
        ASSERT_EQ(container_read_raw_packet(c, &p), 0);
        packet_release(&p);
    }
    // Video decoding starts only where a group, a sequence header or an
    // I-picture begins: the packet of the P-picture is passed over, and its
    // index row is no key row.
    int64_t position = 13;  // inside the first video packet
    // Offset 13 is one byte past the start of the first video packet at 12, so that packet is out
    // of reach. The scan passes the audio, the untimed video and the P-picture and stops at the
    // group. It returns the dts 5000 and not the pts 8000.
    EXPECT_EQ(mpeg_ps_demuxer_timestamp_at(c, 0, &position, INT64_MAX), 5000);
    // The position is an in and out value: it comes back as the start of the packet found, so that
    // a seek can continue from there.
    EXPECT_EQ(position, int64_t(second_video));
    const ContainerStream *video = c->streams[0];
    // Both timed video packets met by the scan were entered in the index, including the one it did
    // not accept as a starting point.
    ASSERT_EQ(video->seek_index_count, 2);
    EXPECT_EQ(video->seek_index[0].timestamp, 3000);
    EXPECT_FALSE(video->seek_index[0].flags & PacketFlag::Key);
    EXPECT_EQ(video->seek_index[1].timestamp, 5000);
    EXPECT_TRUE(video->seek_index[1].flags & PacketFlag::Key);
    position = 0;
    // For audio there is no picture to wait for, so the first timed packet, at 1500, is the
    // answer.
    EXPECT_EQ(mpeg_ps_demuxer_timestamp_at(c, 1, &position, INT64_MAX), 1500);
    position = int64_t(second_video) + 1;
    // Starting one byte into the group's packet, the scan passes the untimed video and audio
    // packets and reaches the last packet of the file.
    EXPECT_EQ(mpeg_ps_demuxer_timestamp_at(c, 1, &position, INT64_MAX), 4000);
    // That last packet takes 6 + 5 + 10 = 21 bytes: start code and length, the pts field, and the
    // payload.
    EXPECT_EQ(position, int64_t(f.size()) - 21);
    position = int64_t(f.size()) - 20;
    // One byte past the start of the last packet there is no further start code, and the lookup
    // reports that by NONE instead of an error code.
    EXPECT_EQ(mpeg_ps_demuxer_timestamp_at(c, 1, &position, INT64_MAX), NONE);
    container_close_input(c);
    std::remove(path.c_str());
}

TEST(MpegPsReader, ScanGivesUpAfterALongStretchWithoutStartCodes) {
    // The gap is all zeros, so no start code is completed inside it. Ten bytes over the limit are
    // enough for the reader to stop before it gets to the audio packet.
    Bytes f = concat({mpeg1_pack(), Bytes(MPEG_PS_MAX_SYNC_SIZE + 10, 0x00), pes(0xC0, {0x0F}, pattern(10, 1))});
    Demuxed d = demux_bytes(f, "gap.mpg");
    EXPECT_TRUE(d.packets.empty());
    EXPECT_EQ(d.end_result, ResultCode::Io);
    // A shorter gap is crossed.
    f = concat({mpeg1_pack(), Bytes(MPEG_PS_MAX_SYNC_SIZE - 100, 0x00), pes(0xC0, {0x0F}, pattern(10, 1))});
    EXPECT_EQ(demux_bytes(f, "gap.mpg").packets.size(), 1u);
}

// ------------------------------------------------------------------ tool-made streams

// Elementary streams from mpeg2enc and twolame, multiplexed by mplex.
class MpegPsToolTest : public testing::Test {
protected:
    // googletest runs this once for each suite. The derived MpegPsWriterToolTest inherits it, so
    // the files are made anew there after the first suite's tear-down has removed them.
    static void SetUpTestSuite() {
        if (!have_program("gst-launch-1.0") || !have_program("mpeg2enc") || !have_program("mplex") ||
            !have_program("twolame") || !have_program("sox"))
            return;
        dir_ = temp_path("tools");
        // Quoted because the directory name is pasted into shell commands.
        std::string d = "'" + dir_ + "'";
        if (shell("mkdir -p " + d) != 0) return;
        // mjpegtools want the chroma siting spelled out in the stream header.
        std::string ok =
            "cd " + d +
            " && gst-launch-1.0 -q videotestsrc num-buffers=25 ! video/x-raw,format=I420,width=352,height=288,"
            "framerate=25/1 ! y4menc ! filesink location=in.y4m && sed -i '1s/ C420 / C420jpeg /' in.y4m"
            " && mpeg2enc -f 0 -o v1.m1v < in.y4m && mpeg2enc -f 3 -b 2500 -o v2.m2v < in.y4m"
            " && sox -n -r 48000 -c 2 -b 16 a.wav synth 1 sine 440 vol 0.5 && twolame -b 192 a.wav a.mp2"
            " && mplex -f 0 -o mpeg1.mpg v1.m1v a.mp2 && mplex -f 3 -o mpeg2.mpg v2.m2v a.mp2"
            " && mplex -f 8 -o dvd.mpg v2.m2v a.mp2";
        // The steps are one chain, so the first tool that fails ends it and the tests are skipped,
        // not failed. Both sources last one second: 25 pictures at 25 a second and a one-second
        // tone.
        ready_ = shell(ok) == 0;
    }
    static void TearDownTestSuite() { test_support::remove_tree(dir_); }
    // Skipping in SetUp keeps the test body from running, so the bodies may take the files for
    // granted.
    void SetUp() override {
        if (!ready_) GTEST_SKIP() << "mjpegtools, twolame, sox or GStreamer missing";
    }
    static std::string path(const std::string &name) { return dir_ + "/" + name; }

    // Static because the suite's set-up and tear-down are static and because the tests share one
    // set of files.
    static std::string dir_;
    static bool ready_;
};
std::string MpegPsToolTest::dir_;
bool MpegPsToolTest::ready_ = false;

TEST_F(MpegPsToolTest, DemuxesMplexStreamsToTheElementaryStreams) {
    struct Case {
        const char *file, *video;
    } cases[] = {{"mpeg1.mpg", "v1.m1v"}, {"mpeg2.mpg", "v2.m2v"}, {"dvd.mpg", "v2.m2v"}};
    // The three multiplexed files contain the same audio, so it is read once for the whole loop.
    const Bytes audio = read_file(path("a.mp2"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        Demuxed d = demux_file(path(c.file));
        ASSERT_EQ(d.result, 0);
        const Bytes video = read_file(path(c.video));
        // Equality over the whole stream proves that no header byte leaked into the payload and
        // that no payload byte was lost at a packet boundary.
        EXPECT_EQ(d.bytes_of(0x1E0), video);
        EXPECT_EQ(d.bytes_of(0x1C0), audio);
        // mpeg2dec's own demultiplexer agrees.
        if (have_program("extract_mpeg2")) {
            // The redirection inside the string takes the tool's output, ahead of the one to
            // /dev/null that shell() puts around the command.
            ASSERT_EQ(shell("extract_mpeg2 '" + path(c.file) + "' > '" + path("x.m2v") + "'"), 0);
            EXPECT_EQ(read_file(path("x.m2v")), video);
        }
        // So do tstools, through a transport stream.
        if (have_program("ps2ts") && have_program("ts2es")) {
            // The transport stream is only a means to get at tstools' own reading of the program
            // stream, and ts2es then takes one stream out of it per call.
            ASSERT_EQ(shell("ps2ts -q '" + path(c.file) + "' '" + path("x.ts") + "'"), 0);
            ASSERT_EQ(shell("ts2es -q -video '" + path("x.ts") + "' '" + path("x_ts.m2v") + "'"), 0);
            ASSERT_EQ(shell("ts2es -q -audio '" + path("x.ts") + "' '" + path("x_ts.mp2") + "'"), 0);
            EXPECT_EQ(read_file(path("x_ts.m2v")), d.bytes_of(0x1E0));
            EXPECT_EQ(read_file(path("x_ts.mp2")), d.bytes_of(0x1C0));
        }
        // Timestamps are on the packets and rise over the second of video.
        int64_t first = NONE, last = NONE;
        for (const ReadPacket &p : d.packets)
            if (d.format_ids[size_t(p.stream)] == 0x1E0 && p.dts != NONE) {
                // Packets without a dts are left out, so the first and last values come from
                // packets that really carry one.
                if (first == NONE) first = p.dts;
                last = p.dts;
            }
        ASSERT_NE(first, NONE);
        // Timestamps count 90000 to the second, so 25 pictures of 3600 ticks span at most about 24
        // * 3600 = 86400 from first to last. The bounds are wide because only packets with a
        // timestamp are counted.
        EXPECT_GT(last - first, 40000);
        EXPECT_LT(last - first, 100000);
    }
}

TEST_F(MpegPsToolTest, SeeksByTimestampThroughTheTimestampReader) {
    format_registry_register_all();
    Container *c = nullptr;
    ASSERT_EQ(container_open_input_file(&c, path("mpeg2.mpg").c_str(), &mpeg_ps_demuxer, 0, nullptr), 0);
    int64_t first = NONE;
    int video = -1;
    // Reading some packets first creates the streams, tells which number the video got and gives
    // the time the file begins with.
    for (int n = 0; n < 50; n++) {
        Packet p{};
        ASSERT_EQ(container_read_raw_packet(c, &p), 0);
        if (c->streams[p.stream_number]->format_id == 0x1E0) {
            video = p.stream_number;
            // A first packet without a dts leaves the value at NONE, and the next video packet
            // then gets its chance.
            if (first == NONE) first = p.dts;
        }
        packet_release(&p);
    }
    ASSERT_GE(video, 0);
    ASSERT_NE(first, NONE);
    const int64_t target = first + 45000;  // half a second in
    // Backward asks for a landing point at or before the target, since decoding has to begin ahead
    // of the wanted picture.
    ASSERT_EQ(container_seek(c, video, target, SeekFlag::Backward), 0);
    int64_t landed = NONE;
    // After the seek the first packets may be audio or untimed, so the loop runs until the first
    // video packet with a dts. The limit of 200 keeps the test from running on when none comes.
    for (int n = 0; n < 200 && landed == NONE; n++) {
        Packet p{};
        // A plain break and not a fatal check, so that the container is still closed below before
        // the result is judged.
        if (container_read_raw_packet(c, &p) < 0) break;
        if (p.stream_number == video && p.dts != NONE) landed = p.dts;
        packet_release(&p);
    }
    container_close_input(c);
    ASSERT_NE(landed, NONE);
    EXPECT_LE(landed, target);
    // Without this check a seek that merely went back to the beginning of the file would pass as
    // well.
    EXPECT_GT(landed, first);
}

TEST_F(MpegPsToolTest, DamagedStreamsEndWithoutCrashOrHang) {
    const Bytes whole = read_file(path("mpeg2.mpg"));
    // Guards the fixed offsets used below: the cut at 2048 + 17 and the noise from byte 2048 on
    // need a file clearly longer than that.
    ASSERT_GT(whole.size(), 20000u);
    for (int kind = 0; kind < 6; kind++) {
        Bytes b = whole;
        switch (kind) {
        // The odd 7 keeps the cut off a multiple of the pack size, so that it does not fall
        // between two packs.
        case 0: b.resize(b.size() / 3 + 7); break;  // cut inside a packet
        case 1: b.resize(2048 + 17); break;         // cut inside the second pack's headers
        case 2:                                     // scattered flipped bytes
            // A step of 997 shares no factor with a pack of 2048 bytes, so the flipped bytes fall
            // on different places from pack to pack: start codes, lengths, timestamps and payload.
            for (size_t i = 5; i < b.size(); i += 997) b[i] ^= 0xFF;
            break;
        case 3:  // every PES length maximal
            // The bound leaves room for the write to b[i + 5]. A length of 0xFFFF makes such a
            // packet claim the packs after it as its own.
            for (size_t i = 0; i + 6 < b.size(); i++)
                if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && b[i + 3] >= 0xBD) b[i + 4] = b[i + 5] = 0xFF;
            break;
        case 4:  // header data lengths maximal
            // The byte at offset 8 from the start code is the header data length of an MPEG-2
            // packet, and 0xFF puts it near or past the end of a short packet.
            for (size_t i = 0; i + 9 < b.size(); i++)
                if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && b[i + 3] >= 0xC0 && b[i + 3] <= 0xEF)
                    b[i + 8] = 0xFF;
            break;
        case 5:  // random bytes after the first pack
        {
            Bytes noise = pattern(b.size() - 2048, 99);
            std::copy(noise.begin(), noise.end(), b.begin() + 2048);
        } break;
        }
        Demuxed d = demux_bytes(b, "broken.mpg");
        EXPECT_EQ(d.result, 0) << "damage " << kind;
        // Damage may cost packets but the reading must still come to its end. A reader caught at
        // one place would run into the packet limit and leave 0 here.
        EXPECT_EQ(d.end_result, ResultCode::Io) << "damage " << kind;
        size_t total = 0;
        for (const ReadPacket &p : d.packets) total += p.data.size();
        // More payload than the file has bytes would mean that data was delivered twice or that a
        // length was followed past the end of the data.
        EXPECT_LE(total, b.size()) << "damage " << kind;
    }
}

// ------------------------------------------------------------------ writing

struct StreamSetup {
    // Fields left at 0 count as not given, which for the rates makes the muxer fall back on its
    // own estimate.
    int32_t media;
    int32_t codec;
    int32_t bit_rate = 0;
    int32_t max_bit_rate = 0;
    int32_t sample_rate = 0;
    int32_t channels = 0;
};

// The muxer is given pointers into data, so the vector of packets has to outlive the call to
// write_ps().
struct WritePacket {
    int stream;
    int64_t pts, dts;
    Bytes data;
    bool key = false;
};

// Some tests fill this by position, so the order of the fields matters. A packet size of 0 selects
// the muxer's default of 2048 bytes and a mux rate of 0 lets it compute the rate from the streams.
// The default preload of 500000 microseconds moves timestamps by 45000 ticks.
struct WriteSetup {
    int32_t packet_size = 0;
    int32_t mux_bit_rate = 0;
    int32_t preload_us = 500000;
    int32_t max_delay_us = 700000;
};

// Runs the muxer's slots directly, so that packets reach it exactly as given.
int write_ps(const std::string &file, Muxer *muxer, const std::vector<StreamSetup> &streams,
             const std::vector<WritePacket> &packets, const WriteSetup &setup = {}, int *header_result = nullptr) {
    format_registry_register_all();
    Container *c = container_alloc();
    c->muxer = muxer;
    for (const StreamSetup &s : streams) {
        CodecSession *cs = container_add_stream(c, 0)->codec_session;
        cs->media_type = s.media;
        cs->codec_id = s.codec;
        cs->bit_rate = s.bit_rate;
        cs->max_bit_rate = s.max_bit_rate;
        cs->sample_rate = s.sample_rate;
        cs->channels = s.channels;
        // Only video gets a picture size and a time base of 1/25, the picture rate of the test
        // streams.
        if (s.media == MediaType::Video) {
            cs->width = 352;
            cs->height = 288;
            cs->time_base = {1, 25};
        }
    }
    c->mux_packet_size = setup.packet_size;
    c->mux_bit_rate = setup.mux_bit_rate;
    c->mux_preload_us = setup.preload_us;
    c->mux_max_delay_us = setup.max_delay_us;
    int r = container_set_output_parameters(c, nullptr);
    // Each step runs only if the ones before it succeeded, so r keeps the first error.
    if (r == 0) r = bytestream_open_url(&c->byte_stream, file.c_str(), ProtocolOpenFlag::WriteOnly);
    if (r == 0) r = mpeg_ps_muxer_write_header(c);
    // Stored before any packet is written, so a caller can tell a refused header from a later
    // failure.
    if (header_result) *header_result = r;
    for (size_t i = 0; r == 0 && i < packets.size(); i++) {
        Packet p{};
        packet_init(&p);
        // The packet only borrows the vector's bytes. It is not released here, since the memory
        // belongs to the caller; the cast is needed because the packet's payload pointer is not
        // const.
        p.payload = const_cast<uint8_t *>(packets[i].data.data());
        p.payload_size = int(packets[i].data.size());
        p.stream_number = packets[i].stream;
        p.pts = packets[i].pts;
        p.dts = packets[i].dts;
        p.flags = packets[i].key ? uint32_t{PacketFlag::Key} : 0u;
        r = mpeg_ps_muxer_write_packet(c, &p);
    }
    // The presence of the first stream's state shows that write_header got far enough for a
    // trailer. After a failed packet the trailer is still called, but its result counts only when
    // nothing failed before it.
    if (c->stream_count && c->streams[0]->format_state) {
        int t = mpeg_ps_muxer_write_trailer(c);
        if (r == 0) r = t;
    }
    int closed = container_close_output(c);
    // The earliest error wins; a failure to close is reported only when all else went well.
    return r ? r : closed;
}

// One pack as an outside walk of the layout sees it.
struct PackView {
    size_t start;
    bool zero_sector = false;  // Video CD padding sector
    bool system_header = false;
    std::vector<int> system_ids;  // stream ids of its bound entries
    std::vector<int> codes;       // start codes of the packets after the headers
    // Counts the zero bytes between the last packet and the end of the pack, such as the 20 at the
    // end of a Video CD audio sector.
    size_t trailing_zeros = 0;
};

// Splits a written file into packs of pack_size bytes and walks each one by
// the lengths in its headers, which must end exactly at the pack's end.
std::vector<PackView> walk_packs(const Bytes &f, size_t pack_size, std::string *error) {
    std::vector<PackView> packs;
    // Any error text also ends the loop below before its next round, so the caller sees the first
    // problem and not a later consequence of it.
    if (f.size() % pack_size) *error = "file size " + std::to_string(f.size()) + " is not a whole number of packs";
    for (size_t at = 0; at + pack_size <= f.size() && error->empty();) {
        PackView v;
        v.start = at;
        size_t end = at + pack_size;
        bool zeros = true;
        // A sector of nothing but zeros has no pack header and has to be recognised before the
        // walk looks for start codes.
        for (size_t i = at; i < end && zeros; i++) zeros = f[i] == 0;
        if (zeros) {
            v.zero_sector = true;
            packs.push_back(v);
            at = end;
            continue;
        }
        size_t p = at;
        while (p < end) {
            // Where no start code begins, only zeros up to the end of the pack are allowed. They
            // are counted, and any other value is reported with its position.
            if (p + 4 > end || f[p] || f[p + 1] || f[p + 2] != 1) {
                while (p < end && f[p] == 0) {
                    p++;
                    v.trailing_zeros++;
                }
                if (p != end) *error = "stray bytes at " + std::to_string(p);
                break;
            }
            int code = f[p + 3];
            if (code == 0xBA) {
                // A pack header may stand only at the very start of its pack; a second one would
                // mean that the pack size assumed here is wrong.
                if (p != at) {
                    *error = "pack header inside the pack at " + std::to_string(at);
                    break;
                }
                // The top two bits after the start code tell the forms apart. MPEG-2 has 01 there
                // and 14 bytes plus up to 7 stuffing bytes counted in the last one; MPEG-1 starts
                // with 0x2x, as in 0x21, and is 12 bytes long.
                p += (f[p + 4] & 0xC0) == 0x40 ? 14 + (f[p + 13] & 7) : 12;
                continue;
            }
            size_t length = size_t(f[p + 4]) << 8 | f[p + 5];
            if (code == 0xBB) {
                v.system_header = true;
                // Entries of 3 bytes begin 12 bytes into the system header. With a length of 9 the
                // header ends at p + 15, so exactly one entry fits, and its first byte is the
                // stream id.
                for (size_t e = p + 12; e + 3 <= p + 6 + length; e += 3) v.system_ids.push_back(f[e]);
            } else {
                v.codes.push_back(code);
            }
            p += 6 + length;
        }
        // Each packet is skipped by its own length, so a length that is too large leaves p beyond
        // the end of the pack.
        if (p > end && error->empty()) *error = "packet runs past the pack at " + std::to_string(at);
        packs.push_back(v);
        at = end;
    }
    return packs;
}

// Packets as the reader gave them, to be written again.
std::vector<WritePacket> packets_of(const Demuxed &d, std::vector<StreamSetup> *streams) {
    streams->clear();
    for (size_t i = 0; i < d.format_ids.size(); i++) {
        StreamSetup s;
        s.media = d.media_types[i];
        s.codec = d.codec_ids[i];
        if (s.media == MediaType::Audio) {
            // These rates match the tone made in the set-up, 192 kbit/s at 48000 Hz in two
            // channels. They are stated here because Demuxed keeps no bit rate.
            s.bit_rate = 192000;
            s.sample_rate = 48000;
            s.channels = 2;
        } else {
            s.max_bit_rate = 2500000;
        }
        streams->push_back(s);
    }
    std::vector<WritePacket> out;
    // Key flags are left false, since the reader's packets are copied without theirs; a test that
    // needs them sets them itself.
    for (const ReadPacket &p : d.packets) out.push_back({p.stream, p.pts, p.dts, p.data, false});
    return out;
}

TEST(MpegPsWriter, PackAndSystemHeaderBytesOfAnMpeg1Stream) {
    const std::string file = temp_path("headers.mpg");
    const Bytes data = pattern(100, 1);
    // The setup is, in order, default packet size, computed mux rate, no preload and a delay of
    // one second. With no preload the pts of 90000 reaches the file unchanged.
    ASSERT_EQ(write_ps(file, &mpeg1_system_muxer, {{MediaType::Audio, Id::Mp2, 128000}}, {{0, 90000, 90000, data}},
                       {0, 0, 0, 1000000}),
              0);
    const Bytes f = read_file(file);
    std::remove(file.c_str());
    ASSERT_EQ(f.size(), 2048u);
    // 128000 bit/s raised by 5 % and 10000: 144400, so a mux rate of 361 (0x169).
    const Bytes pack = {0x00, 0x00, 0x01, 0xBA, 0x21, 0x00, 0x01, 0x00, 0x01, 0x80, 0x02, 0xD3};
    // The bytes 80 02 D3 repeat the mux rate: 361 shifted left by one with a marker gives 0x2D3.
    // The length of 9 covers the six fixed bytes and the single entry C0 C0 20 for the audio
    // stream.
    const Bytes system = {0x00, 0x00, 0x01, 0xBB, 0x00, 0x09, 0x80, 0x02, 0xD3, 0x04, 0x20, 0xFF, 0xC0, 0xC0, 0x20};
    // The packet length 0x69 is 105, the 5 bytes of the pts field plus 100 bytes of data. The last
    // five bytes are the encoding of 90000.
    const Bytes pes_start = {0x00, 0x00, 0x01, 0xC0, 0x00, 0x69, 0x21, 0x00, 0x05, 0xBF, 0x21};
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 12), pack);
    EXPECT_EQ(Bytes(f.begin() + 12, f.begin() + 27), system);
    EXPECT_EQ(Bytes(f.begin() + 27, f.begin() + 38), pes_start);
    EXPECT_EQ(Bytes(f.begin() + 38, f.begin() + 138), data);
    // The rest of the pack is one padding packet.
    const Bytes padding = {0x00, 0x00, 0x01, 0xBE, 0x07, 0x70, 0x0F, 0xFF};
    EXPECT_EQ(Bytes(f.begin() + 138, f.begin() + 146), padding);
    for (size_t i = 146; i < f.size(); i++) ASSERT_EQ(f[i], 0xFF) << i;
}

TEST(MpegPsWriter, SmallStuffingStaysInThePesHeaderLargerBecomesPadding) {
    // One MPEG-1 audio pack of 2048 bytes leaves 2010 payload bytes after a
    // pts (see the header test); what the data does not fill is stuffing up
    // to 16 bytes, and a padding packet beyond that.
    struct Case {
        // The headers take 27 + 6 + 5 = 38 bytes of the pack, which leaves 2010. With 1994 bytes
        // of data 16 are left over and become stuffing; with 1993 there are 17, which become a
        // padding packet of 6 header bytes and 11 more.
        int data;
        int stuffing;
        int padding;
    } cases[] = {{2010, 0, 0}, {2000, 10, 0}, {1994, 16, 0}, {1993, 0, 17}, {1000, 0, 1010}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.data);
        const std::string file = temp_path("stuffing.mpg");
        const Bytes data = pattern(size_t(c.data), c.data);
        WriteSetup setup;
        setup.preload_us = 0;
        setup.max_delay_us = 1000000;
        ASSERT_EQ(write_ps(file, &mpeg1_system_muxer, {{MediaType::Audio, Id::Mp2, 128000}}, {{0, 90000, 90000, data}},
                           setup),
                  0);
        const Bytes f = read_file(file);
        std::remove(file.c_str());
        ASSERT_EQ(f.size(), 2048u);
        const size_t pes = 27;  // after the pack and system headers
        ASSERT_EQ(Bytes(f.begin() + pes, f.begin() + pes + 4), (Bytes{0x00, 0x00, 0x01, 0xC0}));
        const size_t length = size_t(f[pes + 4]) << 8 | f[pes + 5];
        // Stuffing is part of the audio packet and counts in its length, whereas a padding packet
        // stands after it and does not.
        EXPECT_EQ(length, size_t(c.stuffing + 5 + c.data));
        for (int i = 0; i < c.stuffing; i++) EXPECT_EQ(f[pes + 6 + size_t(i)], 0xFF);
        EXPECT_EQ(f[pes + 6 + size_t(c.stuffing)], 0x21);  // the pts field follows the stuffing
        EXPECT_EQ(Bytes(f.begin() + long(pes + 11 + size_t(c.stuffing)), f.begin() + long(pes + 6 + length)), data);
        const size_t after = pes + 6 + length;
        if (c.padding) {
            ASSERT_EQ(Bytes(f.begin() + long(after), f.begin() + long(after) + 4), (Bytes{0x00, 0x00, 0x01, 0xBE}));
            // The padding column gives the whole size of that packet, while its length field
            // leaves out its first 6 bytes.
            EXPECT_EQ(size_t(f[after + 4]) << 8 | f[after + 5], size_t(c.padding - 6));
        }
        // Together the two packets must fill the pack to its last byte.
        EXPECT_EQ(after + size_t(c.padding), f.size());
    }
}

TEST(MpegPsWriter, MuxRateFallsBackWhenVideoGivesNoMaximumRate) {
    const std::string file = temp_path("rate.mpg");
    // Video at 1 Mbit/s without a maximum rate counts as 838860800 / 2.
    ASSERT_EQ(write_ps(file, &mpeg2_program_muxer,
                       {{MediaType::Video, Id::Mpeg2Video, 1000000}, {MediaType::Audio, Id::Mp2, 128000}},
                       {{0, 0, 0, pattern(3000, 1), true}, {1, 0, 0, pattern(500, 2)}}),
              0);
    const Bytes f = read_file(file);
    std::remove(file.c_str());
    ASSERT_GE(f.size(), 14u);
    // Worked through: 419430400 + 128000 = 419558400, then a twentieth and 10000 more make
    // 440546320. The rate is stored in units of 400 bit/s and rounded up, which gives 1101366.
    int64_t sum = 838860800 / 2 + 128000;
    sum += sum / 20 + 10000;
    const uint32_t expected = uint32_t((sum + 399) / 400);
    // The 22 bits of the mux rate lie in bytes 10 to 12 of an MPEG-2 pack header, above the two
    // marker bits that the shift by 2 removes.
    const uint32_t field = uint32_t(f[10]) << 14 | uint32_t(f[11]) << 6 | f[12] >> 2;
    EXPECT_EQ(field, expected);
    EXPECT_EQ(f[4] >> 6, 1);  // MPEG-2 pack header
}

struct VariantCase {
    const char *name;
    Muxer *muxer;
    // 0 leaves the choice to the muxer, and the walk over the packs then assumes 2048 bytes.
    int32_t packet_size;
    const char *source;
};

// An empty subclass is enough to get a second suite with the same tool-made files and the same
// skipping rule.
class MpegPsWriterToolTest : public MpegPsToolTest {};

TEST_F(MpegPsWriterToolTest, EachVariantWritesPacksThatToolsAndOurReaderReadBack) {
    const VariantCase cases[] = {
        {"mpeg", &mpeg1_system_muxer, 0, "mpeg1.mpg"}, {"vcd", &mpeg_vcd_muxer, 2324, "mpeg1.mpg"},
        {"vob", &mpeg2_program_muxer, 0, "mpeg2.mpg"}, {"svcd", &mpeg_svcd_muxer, 2324, "mpeg2.mpg"},
        {"dvd", &mpeg_dvd_muxer, 2048, "dvd.mpg"},
    };
    for (const VariantCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The input comes from our own reader, so the packets written are pieces cut at mplex's
        // packet boundaries and not whole pictures.
        Demuxed in = demux_file(path(c.source));
        ASSERT_EQ(in.format_ids.size(), 2u);
        std::vector<StreamSetup> streams;
        std::vector<WritePacket> packets = packets_of(in, &streams);
        // Key flags on the packets that begin with a sequence header.
        for (WritePacket &p : packets)
            p.key = in.media_types[size_t(p.stream)] == MediaType::Video && p.data.size() > 4 && p.data[0] == 0 &&
                    p.data[1] == 0 && p.data[2] == 1 && p.data[3] == 0xB3;
        const std::string out = path(std::string("out_") + c.name + ".mpg");
        WriteSetup setup;
        setup.packet_size = c.packet_size;
        setup.preload_us = 500000;
        ASSERT_EQ(write_ps(out, c.muxer, streams, packets, setup), 0);

        const Bytes f = read_file(out);
        std::string error;
        std::vector<PackView> packs = walk_packs(f, c.packet_size ? size_t(c.packet_size) : 2048, &error);
        EXPECT_EQ(error, "");
        ASSERT_GT(packs.size(), 10u);
        // Where each flavour puts its system headers.
        std::vector<size_t> with_system;
        // Collects the numbers of the packs that carry a system header, as the flavours differ in
        // how often they repeat it.
        for (size_t i = 0; i < packs.size(); i++)
            if (packs[i].system_header) with_system.push_back(i);
        const std::string name = c.name;
        if (name == "mpeg") {
            EXPECT_EQ(with_system, std::vector<size_t>{0});  // the period (about 1700 packs) is never reached again
        } else if (name == "vob") {
            for (size_t i = 0; i < packs.size(); i++) EXPECT_EQ(packs[i].system_header, i % 40 == 0) << "pack " << i;
        } else if (name == "svcd") {
            EXPECT_TRUE(packs[0].system_header);
            EXPECT_EQ(packs[0].codes, std::vector<int>{0xBE});  // headers and padding only
            // One system header for each 40 packs begun, rounded up: 81 packs would give (81 + 39)
            // / 40 = 3, for packs 0, 40 and 80.
            EXPECT_EQ(with_system.size(), (packs.size() + 39) / 40);
        } else if (name == "dvd") {
            EXPECT_EQ(packs[0].codes, (std::vector<int>{0xBF, 0xBF}));
        }

        Demuxed back = demux_file(out);
        ASSERT_EQ(back.format_ids.size(), 2u);
        const Bytes video = in.bytes_of(0x1E0), audio = in.bytes_of(0x1C0);
        // The packets are cut anew for the other pack size, so only the joined bytes can be
        // compared.
        EXPECT_EQ(back.bytes_of(0x1E0), video);
        EXPECT_EQ(back.bytes_of(0x1C0), audio);
        // Timestamps of the written units come back, moved by the preload.
        std::map<int64_t, int> written_pts, read_pts;
        // A preload of 500000 microseconds is 45000 ticks of the 90 kHz clock, the shift expected
        // on every timestamp.
        for (const WritePacket &p : packets)
            if (p.pts != NONE) written_pts[p.pts + 45000]++;
        for (const ReadPacket &p : back.packets)
            if (p.pts != NONE) read_pts[p.pts]++;
        // A timestamp that was not among the written ones would have been invented or moved by the
        // wrong amount.
        for (const auto &[pts, n] : read_pts) EXPECT_TRUE(written_pts.count(pts)) << "pts " << pts;
        // Not all timestamps can return, because a PES header holds one pts even when several
        // written units begin in the same packet. More than half of the distinct values must still
        // be there.
        EXPECT_GT(read_pts.size(), written_pts.size() / 2);

        if (have_program("extract_mpeg2")) {
            // An independent demultiplexer guards against an error that our writer and reader
            // share and that would cancel out in the round trip.
            ASSERT_EQ(shell("extract_mpeg2 '" + out + "' > '" + path("back.m2v") + "'"), 0);
            EXPECT_EQ(read_file(path("back.m2v")), video);
        }
        if (have_program("mpeg2dec")) {
            // Its own demultiplexer and decoder give the same 25 pictures
            // from our stream as from mplex's.
            const std::string ours = output("mpeg2dec -s -o md5 '" + out + "'");
            EXPECT_EQ(ours, output("mpeg2dec -s -o md5 '" + path(c.source) + "'"));
            // mpeg2dec prints one line per picture in this mode, so counting lines rules out that
            // two equally empty outputs pass as a match.
            EXPECT_EQ(std::count(ours.begin(), ours.end(), '\n'), 25);
        }
        if (have_program("ps2ts") && have_program("ts2es")) {
            ASSERT_EQ(shell("ps2ts -q '" + out + "' '" + path("back.ts") + "'"), 0);
            ASSERT_EQ(shell("ts2es -q -video '" + path("back.ts") + "' '" + path("back_ts.m2v") + "'"), 0);
            EXPECT_EQ(read_file(path("back_ts.m2v")), video);
        }
    }
}

TEST_F(MpegPsWriterToolTest, VideoCdSystemHeadersOnlyInEachStreamsFirstPack) {
    Demuxed in = demux_file(path("mpeg1.mpg"));
    std::vector<StreamSetup> streams;
    std::vector<WritePacket> packets = packets_of(in, &streams);
    // Rates below the sector rate leave room for padding sectors.
    for (StreamSetup &s : streams)
        if (s.media == MediaType::Video) s.max_bit_rate = 1150000;
    const std::string out = path("vcd_rules.mpg");
    WriteSetup setup;
    setup.packet_size = 2324;
    // Video at 1150000 and audio at 192000 make 1342000 bit/s, about 69000 below this rate. The
    // difference has to be filled with sectors of zeros.
    setup.mux_bit_rate = 1411200;
    setup.preload_us = 440000;
    ASSERT_EQ(write_ps(out, &mpeg_vcd_muxer, streams, packets, setup), 0);
    std::string error;
    std::vector<PackView> packs = walk_packs(read_file(out), 2324, &error);
    ASSERT_EQ(error, "");
    int system_headers = 0, first_audio = -1, zero_sectors = 0;
    for (size_t i = 0; i < packs.size(); i++) {
        const PackView &v = packs[i];
        // A sector of zeros has neither codes nor headers, so the checks below do not apply to it.
        if (v.zero_sector) {
            zero_sectors++;
            continue;
        }
        const bool audio = std::find(v.codes.begin(), v.codes.end(), 0xC0) != v.codes.end();
        if (v.system_header) {
            system_headers++;
            ASSERT_EQ(v.system_ids.size(), 1u);
            // The header lists only the stream whose first pack this is; that
            // pack holds nothing but padding.
            ASSERT_EQ(v.codes, std::vector<int>{0xBE});
            // Remembers the first pack whose system header names the audio stream, to prove
            // afterwards that there was one.
            if (v.system_ids[0] == 0xC0 && first_audio < 0) {
                first_audio = int(i);
                EXPECT_EQ(v.trailing_zeros, 20u);
            }
        }
        if (audio) {
            // Audio sectors end in 20 zero bytes, so their packets have to stop that much earlier
            // than those of a video sector.
            EXPECT_EQ(v.trailing_zeros, 20u) << "pack " << i;
        }
    }
    // One for each of the two streams and no repetition later in the file.
    EXPECT_EQ(system_headers, 2);
    EXPECT_GE(first_audio, 0);
    EXPECT_GT(zero_sectors, 0);  // padding to the constant sector rate
}

TEST(MpegPsWriter, DvdNavigationPacksStartUnitsAtKeyPicturesFarEnoughApart) {
    // Key pictures every 0.2 s over two seconds: a navigation unit may start
    // only at every second one (0.4 s apart), and at the very first pack.
    std::vector<WritePacket> packets;
    int expected_units = 0;
    int64_t unit_start = -1;
    for (int i = 0; i < 50; i++) {
        int64_t t = 3600 * i;  // 25 pictures a second
        bool key = i % 5 == 0;
        // Repeats the muxer's rule on the input times. Key pictures come every 5 * 3600 = 18000
        // ticks and a unit needs 36000, so units start at pictures 0, 10, 20, 30 and 40, which
        // makes five.
        if (key && (unit_start < 0 || t - unit_start >= 36000)) {
            expected_units++;
            unit_start = t;
        }
        // The pts lies one picture after the dts, and it is the dts that the spacing above is
        // counted in.
        packets.push_back({0, t + 3600, t, pattern(key ? 9000 : 3000, i), key});
        if (i % 2 == 0) packets.push_back({1, t, t, pattern(768, 100 + i)});
    }
    const std::string file = temp_path("dvd_nav.mpg");
    WriteSetup setup;
    setup.packet_size = 2048;
    setup.mux_bit_rate = 10080000;
    setup.preload_us = 500000;
    ASSERT_EQ(
        write_ps(file, &mpeg_dvd_muxer,
                 {{MediaType::Video, Id::Mpeg2Video, 0, 6000000}, {MediaType::Audio, Id::Mp2, 192000, 0, 48000, 2}},
                 packets, setup),
        0);
    const Bytes f = read_file(file);
    std::string error;
    std::vector<PackView> packs = walk_packs(f, 2048, &error);
    ASSERT_EQ(error, "");
    ASSERT_FALSE(packs.empty());
    int navigation = 0;
    for (const PackView &v : packs) {
        // A navigation pack is recognised by its two private stream 2 packets and by the absence
        // of any other packet.
        const bool nav = v.codes == std::vector<int>{0xBF, 0xBF};
        if (nav) {
            navigation++;
            EXPECT_TRUE(v.system_header);
            EXPECT_EQ(v.system_ids, (std::vector<int>{0xB9, 0xB8, 0xBD, 0xBF}));
        }
    }
    EXPECT_EQ(packs[0].codes, (std::vector<int>{0xBF, 0xBF}));
    // Fewer would mean that a key picture did not start its unit, more that pictures only 0.2 s
    // apart were accepted.
    EXPECT_EQ(navigation, expected_units);
    // The pack after each navigation pack begins with the key picture.
    Demuxed back = demux_file(file);
    Bytes video;
    for (const WritePacket &p : packets)
        if (p.stream == 0) video.insert(video.end(), p.data.begin(), p.data.end());
    // Starting a navigation unit closes packs early, and no video byte may be lost or doubled in
    // doing so.
    EXPECT_EQ(back.bytes_of(0x1E0), video);
    std::remove(file.c_str());
}

TEST(MpegPsWriter, PacketsWithoutTimestampsAndEmptyPacketsAllComeOut) {
    // Decoding times of "none" and empty packets must neither stall the
    // scheduler nor enter its arithmetic.
    struct Case {
        const char *what;
        bool none_everywhere;
        bool empty_packets;
    } cases[] = {{"no timestamps at all", true, false},
                 {"empty packets among timed ones", false, true},
                 {"both", true, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<WritePacket> packets;
        Bytes video, audio;
        for (int i = 0; i < 40; i++) {
            // With none_everywhere set, every third picture and its audio still carry a time: 0,
            // 3, 6 and so on. The others have none, so the muxer has to get from one known time to
            // the next.
            bool untimed = c.none_everywhere ? i % 3 != 0 : false;
            int64_t t = untimed ? NONE : 3600 * i;
            // Video is empty at 1, 5, 9 and so on, audio at 2, 7, 12. At 17 both rules meet and
            // both streams deliver an empty packet in the same round.
            Bytes v = c.empty_packets && i % 4 == 1 ? Bytes{} : pattern(5000 + 97 * i, i);
            Bytes a = c.empty_packets && i % 5 == 2 ? Bytes{} : pattern(600, 50 + i);
            video.insert(video.end(), v.begin(), v.end());
            audio.insert(audio.end(), a.begin(), a.end());
            packets.push_back({0, t, t, v, i % 10 == 0});
            packets.push_back({1, t, t, a});
        }
        // The two flavours differ in the packs they build: the DVD one also writes navigation
        // packs, which depend on timestamps and key pictures.
        for (Muxer *m : {&mpeg1_system_muxer, &mpeg_dvd_muxer}) {
            const std::string file = temp_path("untimed.mpg");
            ASSERT_EQ(
                write_ps(file, m, {{MediaType::Video, Id::Mpeg2Video, 0, 4000000}, {MediaType::Audio, Id::Mp2, 192000}},
                         packets),
                0);
            Demuxed back = demux_file(file);
            // Empty packets add nothing to the expected bytes, so what comes back must equal the
            // joined data of the others.
            EXPECT_EQ(back.bytes_of(0x1E0), video) << m->name;
            EXPECT_EQ(back.bytes_of(0x1C0), audio) << m->name;
            std::string error;
            // Only the error text matters here; the packs returned are not looked at.
            walk_packs(read_file(file), 2048, &error);
            EXPECT_EQ(error, "") << m->name;
            std::remove(file.c_str());
        }
    }
}

TEST(MpegPsWriter, EmptySubtitlePacketsDoNotStallTheScheduler) {
    // A subtitle stream whose queue has run dry gets empty packets (clearing
    // events) while the other streams wait for their decoding times: an empty
    // unit has nothing to write and must leave the buffer model.
    std::vector<WritePacket> packets;
    Bytes subtitles;
    for (int i = 0; i < 60; i++) {
        int64_t t = 3600 * i;
        packets.push_back({0, t, t, pattern(3000, i), i % 10 == 0});
        packets.push_back({1, t, t, pattern(600, 50 + i)});
        // The subtitle stream gets its only data at the very start. From then on it receives
        // nothing but empty packets, at pictures 3, 10, 17 and on to 59.
        if (i == 0) {
            subtitles = pattern(100, 7);
            packets.push_back({2, t, t, subtitles});
        }
        if (i % 7 == 3) packets.push_back({2, t, t, {}});
    }
    WriteSetup setup;
    // With neither delay nor preload there is no slack in time, so the muxer has to keep pace with
    // the decoding times of the packets as they arrive.
    setup.max_delay_us = 0;
    setup.preload_us = 0;
    const std::string file = temp_path("subtitles.mpg");
    ASSERT_EQ(write_ps(file, &mpeg2_program_muxer,
                       {{MediaType::Video, Id::Mpeg2Video, 0, 4000000},
                        {MediaType::Audio, Id::Mp2, 192000},
                        {MediaType::Subtitle, Id::DvdSubtitle, 1000}},
                       packets, setup),
              0);
    Demuxed back = demux_file(file);
    std::remove(file.c_str());
    // The subtitle data comes back under its sub-stream id 0x20, which the writer put in front of
    // it and the reader took off.
    EXPECT_EQ(back.bytes_of(0x20), subtitles);
    Bytes video;
    for (const WritePacket &p : packets)
        if (p.stream == 0) video.insert(video.end(), p.data.begin(), p.data.end());
    // A stalled scheduler would leave video unwritten, so the full comparison is the actual proof
    // that the output went on.
    EXPECT_EQ(back.bytes_of(0x1E0), video);
}

TEST(MpegPsWriter, PrivateStreamSubstreamsRoundTrip) {
    // AC-3, DTS, LPCM and subtitles go in private stream 1 with their own
    // sub-stream headers; the reader takes those headers off again.
    std::vector<WritePacket> packets;
    Bytes ac3, dts, lpcm, sub;
    for (int i = 0; i < 30; i++) {
        // 2880 ticks are 32 ms, the time that 1536 samples last at 48000 Hz.
        int64_t t = 2880 * i;
        Bytes a = pattern(1536, i), d = pattern(1006, 40 + i), l = pattern(1920, 80 + i), s = pattern(300, 120 + i);
        ac3.insert(ac3.end(), a.begin(), a.end());
        dts.insert(dts.end(), d.begin(), d.end());
        lpcm.insert(lpcm.end(), l.begin(), l.end());
        packets.push_back({0, t, t, a});
        packets.push_back({1, t, t, d});
        packets.push_back({2, t, t, l});
        // Subtitles come only with rounds 0, 10 and 20, so their queue is empty for long stretches
        // while the three audio streams go on.
        if (i % 10 == 0) {
            sub.insert(sub.end(), s.begin(), s.end());
            packets.push_back({3, t, t, s});
        }
    }
    const std::string file = temp_path("private.mpg");
    ASSERT_EQ(write_ps(file, &mpeg_dvd_muxer,
                       {{MediaType::Audio, Id::Ac3, 448000},
                        {MediaType::Audio, Id::Dts, 768000},
                        {MediaType::Audio, Id::Pcm16Be, 1536000, 0, 48000, 2},
                        {MediaType::Subtitle, Id::DvdSubtitle, 10000}},
                       packets),
              0);
    Demuxed back = demux_file(file);
    std::remove(file.c_str());
    // The id numbers are the sub-stream ids the muxer gave out by kind of codec. Seeing all four
    // kinds apart shows that sharing private stream 1 did not mix their data.
    EXPECT_EQ(back.bytes_of(0x80), ac3);
    EXPECT_EQ(back.bytes_of(0x8A), dts);
    EXPECT_EQ(back.bytes_of(0xA0), lpcm);
    EXPECT_EQ(back.bytes_of(0x20), sub);
    for (size_t i = 0; i < back.format_ids.size(); i++)
        if (back.format_ids[i] == 0xA0) {
            // The reader has no source for these two values but the LPCM sub-stream header, so
            // they show that the header was written with the stream's real parameters.
            EXPECT_EQ(back.sample_rates[i], 48000);
            EXPECT_EQ(back.channels[i], 2);
        }
}

TEST(MpegPsWriter, RefusesWhatItCannotWrite) {
    struct Case {
        const char *what;
        std::vector<StreamSetup> streams;
        int32_t packet_size;
        // The exact code is fixed for each row, because callers can tell the reasons apart only by
        // it.
        int result;
    } cases[] = {
        {"LPCM at 22050 Hz", {{MediaType::Audio, Id::Pcm16Be, 0, 0, 22050, 2}}, 0, ResultCode::NoMemory},
        {"LPCM with 9 channels", {{MediaType::Audio, Id::Pcm16Be, 0, 0, 48000, 9}}, 0, -1},
        {"a data stream", {{MediaType::Audio, Id::Mp2, 128000}, {MediaType::Data, Id::None}}, 0, -1},
        {"packs too small to carry data", {{MediaType::Audio, Id::Mp2, 128000}}, 100, ResultCode::Invalid},
        {"packs beyond the 16-bit packet length", {{MediaType::Audio, Id::Mp2, 128000}}, 70000, ResultCode::Invalid},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = temp_path("refused.mpg");
        WriteSetup setup;
        setup.packet_size = c.packet_size;
        // Starts at 0, the value for success, so a header that was accepted by mistake fails the
        // comparison below.
        int header = 0;
        // The return value is left unused on purpose, since it may also hold a later error; the
        // result of the header alone arrives through the last argument. No packets are needed for
        // a refusal at this point.
        write_ps(file, &mpeg2_program_muxer, c.streams, {}, setup, &header);
        EXPECT_EQ(header, c.result);
        std::remove(file.c_str());
    }
}

}  // namespace
