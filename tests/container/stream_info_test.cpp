/*
 * Drives container_find_stream_info over scripted input and checks what it learns: codec
 * parameters, frame rates, start times, durations and bit rates, plus the packets it leaves queued
 * for container_read_frame. A test fills a Script or a file in memory, wraps it with
 * make_container, adds streams that are complete or lack something, runs discovery and compares
 * the results. Fake codecs read their parameters straight from the payload, so a packet decides
 * what trial decoding finds. The fakes also use globals, such as the decode counters and the split
 * override, which a test has to set or reset itself.
 */
#include "container/stream_info.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/codec_calls.h"
#include "codec/codec_id.h"
#include "codec/codec_registry.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/parser.h"
#include "codec/picture_pool.h"
#include "codec/pixel_layout.h"
#include "codec/raw_video.h"
#include "container/bytestream.h"
#include "container/container.h"
#include "container/format_registry.h"
#include "container/protocol.h"
#include "container/read_frame.h"
#include "formats/format_list.h"
#include "util/log.h"
#include "util/memory.h"
#include "demuxer_list_guard.h"

namespace {

constexpr uint32_t fourcc(char a, char b, char c, char d) {
    // The first character goes into the lowest byte, as a tag reads from a little-endian file:
    // I420 becomes 0x30323449. The cast through uint8_t keeps a char with its top bit set from
    // sign-extending over the other bytes.
    return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 | uint32_t(uint8_t(d)) << 24;
}

// Identifiers no real codec uses.
constexpr int32_t FAKE_VIDEO_ID = 0x7ffe0001;  // decoder reads width, height and layout from the packet
constexpr int32_t FAKE_AUDIO_ID = 0x7ffe0002;  // decoder reads sample rate and channels from the packet
constexpr int32_t FAKE_SPLIT_ID = 0x7ffe0003;  // parser whose split routine ends at the first 0xFF byte
constexpr int32_t NO_DECODER_ID = 0x7ffe0004;  // nothing decodes it

// ---------------------------------------------------------------- in-test codecs

int g_video_decodes = 0;
int g_audio_decodes = 0;

unsigned read_u16le(const uint8_t *p) { return unsigned(p[0]) | unsigned(p[1]) << 8; }
unsigned read_u32le(const uint8_t *p) { return read_u16le(p) | read_u16le(p + 2) << 16; }

int fake_video_decode(CodecSession *s, void *, int *got, const uint8_t *in, int size) {
    g_video_decodes++;
    // The count goes up before the size check, so a refused packet counts as a decode too. That is
    // why the case with a two-byte packet followed by a good one expects two. The five bytes are
    // width and height, low byte first, and the layout.
    if (size < 5) return -1;
    codec_session_set_dimensions(s, int(read_u16le(in)), int(read_u16le(in + 2)));
    s->pixel_layout = in[4];
    *got = 1;
    return size;
}

int fake_audio_decode(CodecSession *s, void *, int *out_size, const uint8_t *in, int size) {
    g_audio_decodes++;
    *out_size = 0;
    // Sets the parameters but reports no samples, as out_size stays 0. Discovery therefore has to
    // look at the session, not at the output, to see that the stream is now complete.
    if (size < 5) return -1;
    s->sample_rate = int(read_u32le(in));
    s->channels = in[4];
    return size;
}

Codec fake_video_decoder = {
    "fakevideo", MediaType::Video, FAKE_VIDEO_ID, 0,       nullptr, nullptr, nullptr, fake_video_decode,
    0,           nullptr,          nullptr,       nullptr, nullptr};
Codec fake_audio_decoder = {
    "fakeaudio", MediaType::Audio, FAKE_AUDIO_ID, 0,       nullptr, nullptr, nullptr, fake_audio_decode,
    0,           nullptr,          nullptr,       nullptr, nullptr};

int g_split_result_override = 0;  // non-zero: the split routine returns this

int pass_through_parse(ParserState *, CodecSession *, const uint8_t **frame, int *frame_size, const uint8_t *input,
                       int input_size) {
    *frame = input;
    *frame_size = input_size;
    return input_size;
}

int split_at_marker(CodecSession *, const uint8_t *bytes, int size) {
    // An override lets a test return lengths that the search below could not give, such as 1000 or
    // -4. Zero means no override. Otherwise the result is the number of bytes before the marker:
    // A0 A1 A2 FF 10 gives 3, and no marker gives 0.
    if (g_split_result_override) return g_split_result_override;
    for (int i = 0; i < size; i++)
        if (bytes[i] == 0xFF) return i;
    return 0;
}

Parser fake_split_parser = {
    {FAKE_SPLIT_ID, 0, 0, 0, 0}, 0, nullptr, pass_through_parse, nullptr, split_at_marker, nullptr};

void register_fakes() {
    // The registries live as long as the process, while make_container calls this for each
    // container. The flag keeps the same static objects from being added a second time.
    static bool done = false;
    if (done) return;
    done = true;
    format_registry_register_all();
    codec_registry_add(&fake_video_decoder);
    codec_registry_add(&fake_audio_decoder);
    parser_register(&fake_split_parser);
}

// ---------------------------------------------------------------- scripted demuxer

struct ScriptPacket {
    int stream = 0;
    int64_t pts = TIMESTAMP_NONE;
    int64_t dts = TIMESTAMP_NONE;
    int duration = 0;
    std::vector<uint8_t> data;
    std::function<void(Container *)> before;  // run before the packet is returned
};

// next is the read position and is rewound by script_seek; reads counts calls for the whole life
// of the script, also those at the end of input. Since the position is kept here, a script that is
// to be read from the start by a second container must be copied first.
struct Script {
    std::vector<ScriptPacket> packets;
    size_t next = 0;
    int reads = 0;
    bool endless_empty = false;  // packets of size 0 for stream 0, forever
    int seek_calls = 0;
    int seek_stream = -2;
    int64_t seek_timestamp = -1;
};

// format_state holds a pointer to the Script, not the Script itself. The block can then be freed
// with the container while the Script stays with the test that made it.
Script *script_of(Container *c) { return *static_cast<Script **>(c->format_state); }

int script_read_packet(Container *c, Packet *pkt) {
    Script *script = script_of(c);
    script->reads++;
    if (script->endless_empty) {
        int r = packet_alloc_payload(pkt, 0);
        pkt->duration = 0;
        return r;
    }
    if (script->next >= script->packets.size()) return ResultCode::Io;
    const ScriptPacket &p = script->packets[script->next++];
    // Runs after next has moved on and before the packet is filled, so a stream added here exists
    // by the time its first packet arrives. p refers into the packets vector, so the hook must not
    // add packets to the script.
    if (p.before) p.before(c);
    int r = packet_alloc_payload(pkt, int(p.data.size()));
    if (r < 0) return r;
    if (!p.data.empty()) std::memcpy(pkt->payload, p.data.data(), p.data.size());
    pkt->stream_number = p.stream;
    pkt->pts = p.pts;
    pkt->dts = p.dts;
    pkt->duration = p.duration;
    pkt->flags = PacketFlag::Key;
    return 0;
}

int script_seek(Container *c, int stream_index, int64_t timestamp, int) {
    Script *script = script_of(c);
    script->seek_calls++;
    script->seek_stream = stream_index;
    script->seek_timestamp = timestamp;
    // Goes back to the first packet whatever time is asked. That is enough here, since discovery
    // seeks just to return to the start; the arguments are kept for the test to compare.
    script->next = 0;
    return 0;
}

Demuxer make_demuxer(const char *name, uint32_t flags) {
    Demuxer d;
    // Clearing everything leaves the callbacks not set below null, so a scripted demuxer has no
    // probe and no timestamp reader. The name is stored as a pointer and must outlive the demuxer.
    std::memset(&d, 0, sizeof d);
    d.name = name;
    d.long_name = name;
    d.read_packet = script_read_packet;
    d.seek = script_seek;
    d.flags = flags;
    return d;
}

Demuxer scripted_demuxer = make_demuxer("scripted", FormatFlag::NoFile);

void close_container(Container *c) {
    if (!c) return;
    container_flush_read_state(c);
    for (uint32_t i = 0; i < c->stream_count; i++)
        if (c->streams[i]->codec_session->codec) codec_session_close(c->streams[i]->codec_session);
    memory_free(c->byte_stream.buffer);
    container_free(c);
}

struct ContainerCloser {
    void operator()(Container *c) const { close_container(c); }
};
using ContainerPtr = std::unique_ptr<Container, ContainerCloser>;

ContainerPtr make_container(Script *script, const Demuxer *demuxer = &scripted_demuxer) {
    register_fakes();
    Container *c = container_alloc();
    if (!c) return nullptr;
    c->demuxer = demuxer;
    // Unknown, so that a value found after discovery was worked out by it. The script and the
    // demuxer are kept as plain pointers and must outlive the container, which is why tests
    // declare them before it.
    c->duration_us = TIMESTAMP_NONE;
    c->start_us = TIMESTAMP_NONE;
    c->format_state = memory_alloc_zeroed(sizeof(Script *));
    *static_cast<Script **>(c->format_state) = script;
    return ContainerPtr(c);
}

// A stream whose parameters the header gave completely (no reading needed).
ContainerStream *add_complete_video(Container *c, Ratio unit = {1, 90000}) {
    ContainerStream *st = container_add_stream(c, 0);
    container_stream_set_time_unit(st, 33, unit.num, unit.den);
    CodecSession *s = st->codec_session;
    s->media_type = MediaType::Video;
    s->codec_id = FAKE_VIDEO_ID;
    s->width = 16;
    s->height = 16;
    s->pixel_layout = PixelLayout::Planar420;
    // For this codec a base as coarse as 1/25 is taken as the frame rate without measuring, so the
    // stream needs no packets. Tests that want the spacing measured put a fine base such as 1/1000
    // here afterwards.
    s->time_base = Ratio{1, 25};
    return st;
}

ContainerStream *add_audio(Container *c, int32_t codec_id, int sample_rate, Ratio unit = {1, 44100}) {
    ContainerStream *st = container_add_stream(c, 1);
    container_stream_set_time_unit(st, 33, unit.num, unit.den);
    CodecSession *s = st->codec_session;
    s->media_type = MediaType::Audio;
    s->codec_id = codec_id;
    // With a known codec the sample rate is what makes an audio stream complete: 44100 needs no
    // reading, while 0 makes discovery decode packets until one supplies a rate. Channels are left
    // unset either way.
    s->sample_rate = sample_rate;
    return st;
}

// A video stream that stays incomplete: no decoder knows its codec.
ContainerStream *add_undecodable_video(Container *c, Ratio unit) {
    ContainerStream *st = container_add_stream(c, 0);
    container_stream_set_time_unit(st, 33, unit.num, unit.den);
    st->codec_session->media_type = MediaType::Video;
    st->codec_session->codec_id = NO_DECODER_ID;
    st->codec_session->time_base = Ratio{1, 25};
    return st;
}

size_t queue_length(const Container *c) {
    size_t n = 0;
    for (const PacketListNode *node = c->packet_queue; node; node = node->next) n++;
    return n;
}

std::vector<uint8_t> video_header(unsigned w, unsigned h, int layout) {
    return {uint8_t(w), uint8_t(w >> 8), uint8_t(h), uint8_t(h >> 8), uint8_t(layout)};
}

std::vector<uint8_t> audio_header(unsigned rate, unsigned channels) {
    return {uint8_t(rate), uint8_t(rate >> 8), uint8_t(rate >> 16), uint8_t(rate >> 24), uint8_t(channels)};
}

// The default payload has four bytes, one short of what the fake decoders accept, so a packet made
// without data brings a stream no parameters. pts equals dts, meaning no reordering.
ScriptPacket packet(int stream, int64_t dts, std::vector<uint8_t> data = {1, 2, 3, 4}, int duration = 0) {
    ScriptPacket p;
    p.stream = stream;
    p.pts = dts;
    p.dts = dts;
    p.duration = duration;
    p.data = std::move(data);
    return p;
}

// ---------------------------------------------------------------- trial decoding

struct DecodeCase {
    // expected_result counts the packets read when they complete the stream, so 1 or 2. It is 0
    // when the header was enough and -1 when the input ends with no complete stream.
    // expected_decodes counts just the fake decoder; raw video goes through the real one.
    const char *name;
    int32_t codec_id;
    uint32_t codec_tag;
    int bits_per_sample;
    int header_width, header_height, header_layout;
    std::vector<uint8_t> first_payload;
    int expected_result;
    size_t expected_queued;
    int expected_width, expected_height, expected_layout;
    uint32_t expected_tag;
    int expected_decodes;
};

TEST(StreamInfo, VideoParametersFromTrialDecoding) {
    // Packed 4:2:2 takes two bytes per pixel, so 4 by 2 pixels are 16 bytes. The palette picture
    // is 8 index bytes followed by 256 entries of 4 bytes.
    const std::vector<uint8_t> yuyv_4x2(16, 0x80);
    const std::vector<uint8_t> pal_4x2(8 + 1024, 0);
    // clang-format off
    const DecodeCase cases[] = {
        {"raw YUY2 tag gives packed 4:2:2", CodecIdentifier::RawVideo, fourcc('Y', 'U', 'Y', '2'), 0, 4, 2, -1,
         yuyv_4x2, 1, 1, 4, 2, PixelLayout::PackedYuyv422, fourcc('Y', 'U', 'Y', '2'), 0},
        {"raw untagged 8 bits gives palette", CodecIdentifier::RawVideo, 0, 8, 4, 2, -1, pal_4x2, 1, 1, 4, 2,
         PixelLayout::Palette8, 0, 0},
        {"raw untagged layout from header gets its tag", CodecIdentifier::RawVideo, 0, 0, 4, 2,
         PixelLayout::Planar420, yuyv_4x2, 0, 0, 4, 2, PixelLayout::Planar420, fourcc('I', '4', '2', '0'), 0},
        {"size and layout from the decoded packet", FAKE_VIDEO_ID, 0, 0, 0, 0, -1,
         video_header(320, 240, PixelLayout::Planar422), 1, 1, 320, 240, PixelLayout::Planar422, 0, 1},
        {"a packet the decoder refuses is followed by a good one", FAKE_VIDEO_ID, 0, 0, 0, 0, -1, {1, 2}, 2, 2,
         640, 480, PixelLayout::Rgb24, 0, 2},
        {"no decoder for the codec", NO_DECODER_ID, 0, 0, 0, 0, -1, {1, 2, 3}, -1, 2, 0, 0, -1, 0, 0},
    };
    // clang-format on
    for (const DecodeCase &tc : cases) {
        SCOPED_TRACE(tc.name);
        g_video_decodes = 0;
        Script script;
        script.packets.push_back(packet(0, 0, tc.first_payload));
        // A valid packet follows the one under test. If the first one completes the stream, this
        // one stays unread and the queue holds 1; if the first is refused, this one supplies 640
        // by 480.
        script.packets.push_back(packet(0, 3600, video_header(640, 480, PixelLayout::Rgb24)));
        ContainerPtr c = make_container(&script);
        ContainerStream *st = container_add_stream(c.get(), 0);
        CodecSession *s = st->codec_session;
        s->media_type = MediaType::Video;
        s->codec_id = tc.codec_id;
        s->codec_tag = tc.codec_tag;
        s->bits_per_sample = tc.bits_per_sample;
        s->width = tc.header_width;
        s->height = tc.header_height;
        s->pixel_layout = tc.header_layout;
        s->time_base = Ratio{1, 25};

        EXPECT_EQ(container_find_stream_info(c.get()), tc.expected_result);
        EXPECT_EQ(queue_length(c.get()), tc.expected_queued);
        EXPECT_EQ(s->width, tc.expected_width);
        EXPECT_EQ(s->height, tc.expected_height);
        EXPECT_EQ(s->pixel_layout, tc.expected_layout);
        EXPECT_EQ(s->codec_tag, tc.expected_tag);
        EXPECT_EQ(g_video_decodes, tc.expected_decodes);
        EXPECT_EQ(s->codec, nullptr) << "codecs opened for trial decoding are closed again";
    }
}

TEST(StreamInfo, AudioParametersFromTrialDecodingAndSampleWidth) {
    g_audio_decodes = 0;
    Script script;
    script.packets.push_back(packet(0, 0, audio_header(48000, 2)));
    // This second packet disagrees with the first, 8000 Hz and one channel. Finding 48000 and two
    // channels afterwards shows that the first packet settled the stream. The PCM stream is
    // complete from its header, and its 24 bits follow from the codec, not from decoding.
    script.packets.push_back(packet(0, 1152, audio_header(8000, 1)));
    ContainerPtr c = make_container(&script);
    ContainerStream *st = add_audio(c.get(), FAKE_AUDIO_ID, 0);
    ContainerStream *pcm = add_audio(c.get(), CodecIdentifier::Pcm24Le, 44100);

    EXPECT_EQ(container_find_stream_info(c.get()), 1);
    EXPECT_EQ(st->codec_session->sample_rate, 48000);
    EXPECT_EQ(st->codec_session->channels, 2);
    EXPECT_EQ(g_audio_decodes, 1) << "only a stream lacking its parameters is decoded";
    EXPECT_EQ(st->codec_session->bits_per_sample, 0);
    EXPECT_EQ(pcm->codec_session->bits_per_sample, 24);
}

TEST(StreamInfo, CompleteHeaderReadsNothing) {
    Script script;
    script.packets.push_back(packet(0, 0));
    ContainerPtr c = make_container(&script);
    add_complete_video(c.get());
    add_audio(c.get(), FAKE_AUDIO_ID, 44100);
    EXPECT_EQ(container_find_stream_info(c.get()), 0);
    EXPECT_EQ(script.reads, 0);
    EXPECT_EQ(c->packet_queue, nullptr);
}

TEST(StreamInfo, SplitRoutineGivesExtraData) {
    struct Case {
        const char *name;
        int override_result;
        int expected_size;
    } cases[] = {
        {"header up to the marker", 0, 3},
        {"a length past the packet is ignored", 1000, 0},
        {"a negative length is ignored", -4, 0},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        g_split_result_override = tc.override_result;
        Script script;
        script.packets.push_back(packet(0, 0, {0xA0, 0xA1, 0xA2, 0xFF, 0x10}));
        script.packets.push_back(packet(0, 1, {0xB0, 0xFF}));
        ContainerPtr c = make_container(&script);
        ContainerStream *st = add_complete_video(c.get());
        // The stream has its parameters, but a codec whose parser can split also wants extra data,
        // so packets are still read. The three bytes before the marker end that search at packet
        // one.
        st->codec_session->codec_id = FAKE_SPLIT_ID;
        const int result = container_find_stream_info(c.get());
        CodecSession *s = st->codec_session;
        EXPECT_EQ(s->extra_data_size, tc.expected_size);
        if (tc.expected_size > 0) {
            EXPECT_EQ(result, 1);
            ASSERT_NE(s->extra_data, nullptr);
            // The elements not listed are zero, so the comparison also requires
            // PACKET_PADDING_SIZE zero bytes after the three of the header.
            const uint8_t expected[3 + PACKET_PADDING_SIZE] = {0xA0, 0xA1, 0xA2};
            EXPECT_EQ(std::memcmp(s->extra_data, expected, sizeof expected), 0);
        } else {
            EXPECT_EQ(result, 0) << "end of input with every parameter known";
            EXPECT_EQ(s->extra_data, nullptr);
            EXPECT_EQ(queue_length(c.get()), 2u);
        }
    }
    g_split_result_override = 0;
}

// ---------------------------------------------------------------- frame rates

struct RateCase {
    const char *name;
    Ratio unit;
    Ratio codec_time_base;
    int32_t codec_id;
    int64_t step_num;  // dts spacing in time units: step_num / step_den, rounded per packet
    int64_t step_den;
    int packets;
    Ratio expected;
    int expected_result;
};

TEST(StreamInfo, FrameRateFromTimestampSpacing) {
    // A result of 21 means that reading stopped by itself: 21 packets give 20 spacings, enough to
    // settle the rate, and 19 of the 40 stay unread. Spacing turns into a rate by division, 90000
    // / 3003 being 30000/1001. Zero means the rate came from the coarse unit without reading, or,
    // with six packets, at the end of input.
    const RateCase cases[] = {
        {"NTSC spacing at 90 kHz", {1, 90000}, {1, 90000}, FAKE_VIDEO_ID, 3003, 1, 40, {30000, 1001}, 21},
        {"25 fps in milliseconds", {1, 1000}, {1, 1000}, FAKE_VIDEO_ID, 40, 1, 40, {25, 1}, 21},
        {"PAL at 90 kHz", {1, 90000}, {1, 90000}, FAKE_VIDEO_ID, 3600, 1, 40, {25, 1}, 21},
        {"50 fps at 90 kHz", {1, 90000}, {1, 90000}, FAKE_VIDEO_ID, 1800, 1, 40, {50, 1}, 21},
        {"60 fps at 90 kHz", {1, 90000}, {1, 90000}, FAKE_VIDEO_ID, 1500, 1, 40, {60, 1}, 21},
        {"NTSC 60 fields at 90 kHz", {1, 90000}, {1, 90000}, FAKE_VIDEO_ID, 3003, 2, 40, {60000, 1001}, 21},
        {"120 fps at 90 kHz", {1, 90000}, {1, 90000}, FAKE_VIDEO_ID, 750, 1, 40, {120, 1}, 21},
        {"240 fps at 90 kHz", {1, 90000}, {1, 90000}, FAKE_VIDEO_ID, 375, 1, 40, {240, 1}, 21},
        {"NTSC 120 fps at 90 kHz", {1, 90000}, {1, 90000}, FAKE_VIDEO_ID, 3003, 4, 40, {120000, 1001}, 21},
        // Faster than any candidate: no tiny rate whose multiples fit, the unit itself.
        {"110 fps, one tick each", {1, 110}, {1, 110}, FAKE_VIDEO_ID, 1, 1, 40, {110, 1}, 21},
        {"1000 fps in milliseconds", {1, 1000}, {1, 1000}, FAKE_VIDEO_ID, 1, 1, 40, {1000, 1}, 21},
        // 3753.75 ticks, stamped to whole ticks; the codec time base comes from the time unit.
        {"film rounded to whole ticks", {1, 90000}, {0, 1}, FAKE_VIDEO_ID, 15015, 4, 40, {24000, 1001}, 21},
        {"MPEG-2 is measured even with a coarse time base",
         {1, 90000},
         {1, 25},
         CodecIdentifier::Mpeg2Video,
         3003,
         1,
         40,
         {30000, 1001},
         21},
        {"few spacings still give a rate at the end of input",
         {1, 1000},
         {1, 1000},
         FAKE_VIDEO_ID,
         40,
         1,
         6,
         {25, 1},
         0},
        {"coarse time base: the coarser unit's reciprocal",
         {1, 90000},
         {1, 25},
         FAKE_VIDEO_ID,
         3600,
         1,
         40,
         {25, 1},
         0},
        {"coarse time unit wins over a finer codec time base", {1, 10}, {1, 20}, FAKE_VIDEO_ID, 1, 1, 40, {10, 1}, 0},
    };
    for (const RateCase &tc : cases) {
        SCOPED_TRACE(tc.name);
        Script script;
        // Computes i * step_num / step_den rounded to the nearest tick, in integers. For 15015/4
        // the second packet is at (30030 + 4) / 8 = 3754 and the third at (60060 + 4) / 8 = 7508,
        // so the spacings are a mix of 3753 and 3754 around the true 3753.75.
        for (int i = 0; i < tc.packets; i++)
            script.packets.push_back(packet(0, 1000 + (2 * i * tc.step_num + tc.step_den) / (2 * tc.step_den)));
        ContainerPtr c = make_container(&script);
        ContainerStream *st = add_complete_video(c.get(), tc.unit);
        st->codec_session->codec_id = tc.codec_id;
        st->codec_session->time_base = tc.codec_time_base;
        EXPECT_EQ(container_find_stream_info(c.get()), tc.expected_result);
        EXPECT_EQ(st->base_frame_rate.num, tc.expected.num);
        EXPECT_EQ(st->base_frame_rate.den, tc.expected.den);
        if (tc.codec_time_base.num == 0) {
            EXPECT_EQ(st->codec_session->time_base.num, tc.unit.num);
            EXPECT_EQ(st->codec_session->time_base.den, tc.unit.den);
        }
    }
}

TEST(StreamInfo, ARateTheDemuxerStatedStands) {
    // Whole ticks of 1/110 second, as a YUV4MPEG2 header at 110 fps gives them.
    Script script;
    for (int i = 0; i < 40; i++) script.packets.push_back(packet(0, i));
    ContainerPtr c = make_container(&script);
    ContainerStream *st = add_complete_video(c.get(), {1, 110});
    st->codec_session->time_base = Ratio{1, 110};
    st->base_frame_rate = Ratio{110, 1};
    EXPECT_GE(container_find_stream_info(c.get()), 0);
    EXPECT_EQ(st->base_frame_rate.num, 110);
    EXPECT_EQ(st->base_frame_rate.den, 1);
}

TEST(StreamInfo, FrameRateFallbackNeverTakesAZeroTerm) {
    struct Case {
        const char *name;
        Ratio unit;
        Ratio codec_time_base;
        Ratio expected;
    } cases[] = {
        {"zero time unit: the codec time base", {0, 0}, {1, 30}, {30, 1}},
        {"zero codec time base denominator: the time unit", {1, 15}, {1, 0}, {15, 1}},
        {"nothing usable", {0, 1}, {0, 0}, {0, 1}},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        // The script is empty, so there are no spacings and the rate has to come from a
        // reciprocal. A ratio with a zero in it is passed over: 0/0 leaves 1/30 and gives 30, 1/0
        // leaves 1/15 and gives 15. With neither usable the rate stays 0/1.
        Script script;
        ContainerPtr c = make_container(&script);
        ContainerStream *st = add_complete_video(c.get(), tc.unit);
        st->codec_session->time_base = tc.codec_time_base;
        st->base_frame_rate = Ratio{0, 1};
        EXPECT_GE(container_find_stream_info(c.get()), 0);
        EXPECT_EQ(st->base_frame_rate.num, tc.expected.num);
        EXPECT_EQ(st->base_frame_rate.den, tc.expected.den);
    }
}

TEST(StreamInfo, OneStreamsEarlyEvidenceLeavesTheOthersRate) {
    // Stream 0 is measured completely before stream 1 shows its first
    // spacings; those must not wipe what stream 0 gathered.
    Script script;
    for (int i = 0; i < 25; i++) script.packets.push_back(packet(0, i * 40));
    for (int i = 0; i < 25; i++) script.packets.push_back(packet(1, i * 3003));
    ContainerPtr c = make_container(&script);
    ContainerStream *a = add_complete_video(c.get(), {1, 1000});
    a->codec_session->time_base = Ratio{1, 1000};
    ContainerStream *b = add_complete_video(c.get(), {1, 90000});
    b->codec_session->time_base = Ratio{1, 90000};
    // The 25 packets of stream 0 are read, though 21 would do for it, and then 21 of stream 1: 25
    // + 21 = 46. Four packets of stream 1 stay unread.
    EXPECT_EQ(container_find_stream_info(c.get()), 46);
    EXPECT_EQ(a->base_frame_rate.num, 25);
    EXPECT_EQ(a->base_frame_rate.den, 1);
    EXPECT_EQ(b->base_frame_rate.num, 30000);
    EXPECT_EQ(b->base_frame_rate.den, 1001);
}

TEST(StreamInfo, ExtremeTimestampsGiveNoEvidence) {
    Script script;
    // The three differences between neighbours all leave the range of int64_t: from INT64_MIN + 1
    // to INT64_MAX is nearly 2^64. They have to be recognised before subtracting, since signed
    // overflow is undefined, and then count as no spacing. Reading goes on to the end with the
    // four packets queued.
    script.packets.push_back(packet(0, INT64_MIN + 1));
    script.packets.push_back(packet(0, INT64_MAX));
    script.packets.push_back(packet(0, -5));
    script.packets.push_back(packet(0, INT64_MAX - 1));
    ContainerPtr c = make_container(&script);
    ContainerStream *st = add_complete_video(c.get(), {1, 90000});
    st->timestamp_bits = 64;
    st->codec_session->time_base = Ratio{1, 90000};
    EXPECT_EQ(container_find_stream_info(c.get()), 0);
    EXPECT_EQ(queue_length(c.get()), 4u);
}

// ---------------------------------------------------------------- limits

TEST(StreamInfo, AnalyzeLimitStopsReading) {
    struct Case {
        const char *name;
        int32_t limit_us;
        Ratio unit;
        size_t expected_queued;
        int expected_result;
    } cases[] = {
        // Durations count from the third packet that carries one.
        {"three seconds of one-second packets", 3000000, {1, 1000}, 5, 0},
        {"part of a packet rounds up to it", 2500000, {1, 1000}, 5, 0},
        {"one second", 1000000, {1, 1000}, 3, 0},
        {"zero stops after the first packet", 0, {1, 1000}, 1, 0},
        {"a zero time unit never reaches it", 1000000, {1, 0}, 10, -1},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        Script script;
        // One second per packet. With counting from the third, three seconds are full at packet 5,
        // and 2.5 seconds need the same packet. A limit that is reached returns 0 although the
        // stream is incomplete, while running out of input gives -1, as the zero time unit shows
        // after ten packets.
        for (int i = 0; i < 10; i++) script.packets.push_back(packet(0, i * 1000, {1, 2, 3}, 1000));
        ContainerPtr c = make_container(&script);
        add_undecodable_video(c.get(), tc.unit);
        c->analyze_limit_us = tc.limit_us;
        EXPECT_EQ(container_find_stream_info(c.get()), tc.expected_result);
        EXPECT_EQ(queue_length(c.get()), tc.expected_queued);
    }
}

TEST(StreamInfo, ByteCapStopsReading) {
    Script script;
    for (int i = 0; i < 10; i++) script.packets.push_back(packet(0, i, std::vector<uint8_t>(1000000, 7)));
    ContainerPtr c = make_container(&script);
    add_undecodable_video(c.get(), {1, 90000});
    // The time limit is put out of reach, so just the amount of data can stop the loop. Four
    // packets make 4000000 bytes and are still under the cap; the fifth reaches it. The result is
    // the number of packets read, not a failure, though the stream stays incomplete.
    c->analyze_limit_us = INT32_MAX;
    EXPECT_EQ(container_find_stream_info(c.get()), 5);
    EXPECT_EQ(queue_length(c.get()), 5u);
}

TEST(StreamInfo, PacketCapStopsAFloodOfEmptyPackets) {
    Script script;
    // This input has no end, so without a cap on the number of packets discovery would not return.
    // Empty packets add neither bytes nor duration, so the other two limits do not move.
    script.endless_empty = true;
    ContainerPtr c = make_container(&script);
    // Unknown audio codec: never complete, and its empty packets get no duration.
    add_audio(c.get(), CodecIdentifier::None, 44100);
    EXPECT_EQ(container_find_stream_info(c.get()), int(STREAM_INFO_MAX_READ_PACKETS));
    EXPECT_EQ(queue_length(c.get()), size_t(STREAM_INFO_MAX_READ_PACKETS));
}

// ---------------------------------------------------------------- streams, queue and results

TEST(StreamInfo, NoStreamsIsAFailure) {
    struct Case {
        const char *name;
        uint32_t discovery_flags;
        int expected_reads_min;
    } cases[] = {
        {"no streams and none can appear", 0, 0},
        {"streams could appear but none does", 1, 1},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        Script script;
        ContainerPtr c = make_container(&script);
        c->discovery_flags = tc.discovery_flags;
        EXPECT_EQ(container_find_stream_info(c.get()), -1);
        EXPECT_GE(script.reads, tc.expected_reads_min);
        // With no flag nothing can add a stream later, so reading would be pointless and none may
        // happen. With it, at least one read must be tried before giving up.
        if (tc.discovery_flags == 0) {
            EXPECT_EQ(script.reads, 0);
        }
    }
}

std::vector<std::string> g_info_lines;

// The log callback is a plain function, so lines are collected in a global. Other levels are
// dropped to keep the count exact. vsnprintf cuts at 511 characters and terminates the text, so
// push_back gets a proper string.
void keep_info_lines(const void *, int level, const char *format, va_list args) {
    if (level != LogLevel::Info) return;
    char line[512];
    vsnprintf(line, sizeof line, format, args);
    g_info_lines.push_back(line);
}

TEST(StreamInfo, EndOfInputNamesEachIncompleteStream) {
    Script script;
    for (int i = 0; i < 3; i++) script.packets.push_back(packet(i % 3, i));
    ContainerPtr c = make_container(&script);
    add_complete_video(c.get());
    add_undecodable_video(c.get(), {1, 90000});
    add_audio(c.get(), FAKE_AUDIO_ID, 0);
    g_info_lines.clear();
    // Level and callback are process-wide. The level is set so that Info lines come through, and
    // both are put back right after the call, before the checks, so that a failing ASSERT cannot
    // leave them changed.
    const int level = log_get_level();
    log_set_level(LogLevel::Info);
    log_set_callback(keep_info_lines);
    const int result = container_find_stream_info(c.get());
    log_set_callback(nullptr);
    log_set_level(level);
    EXPECT_EQ(result, 0) << "one stream has its parameters";
    // Stream 0 is complete and gets no line. The other two lack a picture size and a sample rate,
    // and get one line each in stream order.
    ASSERT_EQ(g_info_lines.size(), 2u);
    EXPECT_NE(g_info_lines[0].find("stream 1"), std::string::npos) << g_info_lines[0];
    EXPECT_NE(g_info_lines[1].find("stream 2"), std::string::npos) << g_info_lines[1];
    EXPECT_NE(g_info_lines[1].find("Audio"), std::string::npos) << g_info_lines[1];
}

TEST(StreamInfo, StreamsAppearWhilePacketsAreRead) {
    Script script;
    ScriptPacket first = packet(0, 0, video_header(176, 144, PixelLayout::Planar420));
    // The stream is created at the moment its first packet is delivered, as in formats without a
    // list of streams in the header. That packet carries the size, so one decode completes it.
    first.before = [](Container *c) {
        ContainerStream *st = container_add_stream(c, 0x1e0);
        st->codec_session->media_type = MediaType::Video;
        st->codec_session->codec_id = FAKE_VIDEO_ID;
        st->codec_session->time_base = Ratio{1, 25};
    };
    script.packets.push_back(first);
    script.packets.push_back(packet(0, 3600));
    ScriptPacket audio = packet(1, 0, audio_header(22050, 1));
    audio.before = [](Container *c) { add_audio(c, FAKE_AUDIO_ID, 0); };
    script.packets.push_back(audio);
    for (int i = 2; i < 8; i++) script.packets.push_back(packet(i % 2, i * 3600));

    ContainerPtr c = make_container(&script);
    c->discovery_flags = 1;
    // Every stream is complete after the third packet, but more may appear:
    // reading goes on to the end.
    EXPECT_EQ(container_find_stream_info(c.get()), 0);
    ASSERT_EQ(c->stream_count, 2u);
    EXPECT_EQ(queue_length(c.get()), 9u);
    EXPECT_EQ(c->streams[0]->codec_session->width, 176);
    EXPECT_EQ(c->streams[1]->codec_session->sample_rate, 22050);
    EXPECT_EQ(c->streams[0]->base_frame_rate.num, 25);
}

TEST(StreamInfo, CompleteStreamsAreReadToTheEndWhenStreamsMayAppear) {
    Script script;
    for (int i = 0; i < 12; i++) script.packets.push_back(packet(0, i * 3600));
    ContainerPtr c = make_container(&script);
    add_complete_video(c.get());
    c->discovery_flags = 1;
    EXPECT_EQ(container_find_stream_info(c.get()), 0);
    EXPECT_EQ(queue_length(c.get()), 12u);
}

// Everything container_read_frame returns, up to the end of input.
std::vector<ScriptPacket> read_all(Container *c) {
    std::vector<ScriptPacket> out;
    for (;;) {
        Packet pkt;
        // container_read_frame gets a zeroed packet, so fields that are left out do not hold stack
        // contents. The payload is copied before packet_release gives it up. Any negative result
        // ends the loop, not just the end of input.
        std::memset(&pkt, 0, sizeof pkt);
        if (container_read_frame(c, &pkt) < 0) return out;
        ScriptPacket p;
        p.stream = pkt.stream_number;
        p.pts = pkt.pts;
        p.dts = pkt.dts;
        p.duration = pkt.duration;
        p.data.assign(pkt.payload, pkt.payload + pkt.payload_size);
        out.push_back(p);
        packet_release(&pkt);
    }
}

TEST(StreamInfo, QueuedPacketsComeBackInOrder) {
    // The same input read with and without discovery gives the same packets.
    struct Case {
        const char *name;
        size_t expected_queued;
    } cases[] = {
        {"stream 1 never completes: all queued", 9},
        {"stream 1 completes at packet 4", 4},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        Script script;
        for (int i = 0; i < 9; i++)
            script.packets.push_back(packet(i % 2, 100 + 1000 * i, {uint8_t(i), uint8_t(i * 3)}));
        // Two-byte payloads do not decode, so stream 1 normally stays incomplete. Making its
        // packet at index 3 a valid header completes it there: four packets are queued, and
        // read_all gets those first and the remaining five from the demuxer.
        if (tc.expected_queued == 4) script.packets[3].data = video_header(64, 48, PixelLayout::Planar420);
        Script reference_script = script;
        std::vector<ScriptPacket> expected;
        std::vector<ScriptPacket> got;
        for (int pass = 0; pass < 2; pass++) {
            ContainerPtr c = make_container(pass ? &script : &reference_script);
            add_complete_video(c.get());
            ContainerStream *v = container_add_stream(c.get(), 0);
            v->codec_session->media_type = MediaType::Video;
            v->codec_session->codec_id = FAKE_VIDEO_ID;
            v->codec_session->time_base = Ratio{1, 25};
            if (pass) {
                EXPECT_GE(container_find_stream_info(c.get()), 0);
                EXPECT_EQ(queue_length(c.get()), tc.expected_queued);
                got = read_all(c.get());
            } else {
                expected = read_all(c.get());
            }
        }
        ASSERT_EQ(expected.size(), 9u);
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(got[i].stream, expected[i].stream);
            EXPECT_EQ(got[i].pts, expected[i].pts);
            EXPECT_EQ(got[i].dts, expected[i].dts);
            EXPECT_EQ(got[i].duration, expected[i].duration);
            EXPECT_EQ(got[i].data, expected[i].data);
            EXPECT_EQ(got[i].data, script.packets[i].data);
        }
    }
}

TEST(StreamInfo, ReadAfterDiscoveryContinuesWithUnreadPackets) {
    Script script;
    script.packets.push_back(packet(0, 0, video_header(32, 32, PixelLayout::Planar420)));
    for (int i = 1; i < 5; i++) script.packets.push_back(packet(0, i * 3600, {uint8_t(i)}));
    ContainerPtr c = make_container(&script);
    ContainerStream *st = container_add_stream(c.get(), 0);
    st->codec_session->media_type = MediaType::Video;
    st->codec_session->codec_id = FAKE_VIDEO_ID;
    st->codec_session->time_base = Ratio{1, 25};

    EXPECT_EQ(container_find_stream_info(c.get()), 1);
    EXPECT_EQ(queue_length(c.get()), 1u);
    // The first packet comes from the queue and the other four from the demuxer. The dts values
    // run on without a gap or a repeat, so the caller does not notice the change.
    for (int i = 0; i < 5; i++) {
        SCOPED_TRACE(i);
        Packet pkt;
        std::memset(&pkt, 0, sizeof pkt);
        ASSERT_EQ(container_read_frame(c.get(), &pkt), 0);
        EXPECT_EQ(pkt.dts, i * 3600);
        packet_release(&pkt);
    }
}

TEST(StreamInfo, BadFramesAreNotQueued) {
    Script script;
    script.packets.push_back(packet(0, 0));
    script.packets.push_back(packet(7, 1));   // no such stream
    script.packets.push_back(packet(-1, 2));  // no such stream
    script.packets.push_back(packet(0, 3));
    ContainerPtr c = make_container(&script);
    add_undecodable_video(c.get(), {1, 90000});
    // It fails on the undecodable stream; what counts here is the queue it leaves.
    (void)container_find_stream_info(c.get());
    for (const PacketListNode *node = c->packet_queue; node; node = node->next)
        EXPECT_EQ(node->packet.stream_number, 0);
    EXPECT_GE(queue_length(c.get()), 1u);
}

// ---------------------------------------------------------------- unknown audio codecs

struct ProbeRecord {
    int calls = 0;
    bool padding_zero = true;
};
ProbeRecord g_probe_record;

int probe_fake_audio(const ProbeBuffer *p) {
    g_probe_record.calls++;
    if (!p->data || p->size < 8) return 0;
    // Reads 32 bytes past size, so this prober may be called just with data that has that much
    // padding behind it. The outcome is recorded, not asserted, and the test checks it after
    // discovery has returned.
    for (int i = 0; i < 32; i++)
        if (p->data[p->size + i] != 0) g_probe_record.padding_zero = false;
    return std::memcmp(p->data, "FAKEAUD!", 8) == 0 ? 100 : 0;
}

TEST(StreamInfo, UnknownAudioCodecIsIdentifiedByProbing) {
    struct Case {
        const char *demuxer_name;
        int32_t expected_codec;
    } cases[] = {
        {"mp3-test", CodecIdentifier::Mp3},
        {"ac3-test", CodecIdentifier::Ac3},
        {"other-test", CodecIdentifier::None},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.demuxer_name);
        // The prober appended below lives for one turn of the loop, so its address must not stay
        // in the global list after it. The guard covers that same turn.
        DemuxerListGuard guard;
        Demuxer prober = make_demuxer(tc.demuxer_name, 0);
        prober.probe = probe_fake_audio;
        demuxer_list_append(&prober);
        g_probe_record = ProbeRecord();

        Script script;
        std::vector<uint8_t> head = {'F', 'A', 'K', 'E', 'A', 'U', 'D', '!'};
        // Just the first packet begins with the mark that the prober knows. The name of the
        // demuxer that wins the probe then decides the codec: mp3-test gives Mp3, ac3-test gives
        // Ac3, and other-test leaves it at None, though the rewind and the parse mode are the
        // same.
        for (int i = 0; i < 5; i++)
            script.packets.push_back(packet(0, i * 1152, i == 0 ? head : std::vector<uint8_t>(13, 0x55)));
        ContainerPtr c = make_container(&script);
        ContainerStream *st = add_audio(c.get(), CodecIdentifier::None, 44100);
        c->first_packet_position = 0;

        EXPECT_EQ(container_find_stream_info(c.get()), 0);
        EXPECT_GE(g_probe_record.calls, 1);
        EXPECT_TRUE(g_probe_record.padding_zero) << "32 zeroed bytes follow the probe data";
        EXPECT_EQ(st->codec_session->codec_id, tc.expected_codec);
        EXPECT_EQ(st->parse_mode, StreamParseMode::SplitFrames);
        // The container goes back to its first packet.
        EXPECT_EQ(c->packet_queue, nullptr);
        // Packets read before the codec was known were not yet cut into frames, so they are
        // dropped and the input is read again from the start. One seek on stream 0 to time 0 is
        // what does it.
        EXPECT_EQ(script.seek_calls, 1);
        EXPECT_EQ(script.seek_stream, 0);
        EXPECT_EQ(script.seek_timestamp, 0);
    }
}

// An AC-3 syncframe (ATSC A/52 5.4.1): 48 kHz (fscod 0), 64 kb/s (frmsizecod
// 8, 128 words), bsid 8, 2/0 channels; filler never holds a sync word.
std::vector<uint8_t> ac3_syncframe(uint8_t filler) {
    // 128 words of two bytes make the 256 bytes. At 64 kb/s that is 32 ms, or 1536 samples at 48
    // kHz, which is the spacing the test gives its packets.
    std::vector<uint8_t> frame(256, filler);
    const uint8_t header[7] = {0x0B, 0x77, 0x43, 0x21, 0x08, 0x40, 0x40};
    std::memcpy(frame.data(), header, sizeof header);
    return frame;
}

TEST(StreamInfo, UnknownAudioThatProbesAsAc3IsReadAgainAsAc3Frames) {
    Script script;
    // The filler differs from packet to packet, 0x50 to 0x53, so the comparison at the end would
    // notice frames cut at the wrong place or returned in the wrong order.
    for (int i = 0; i < 4; i++) script.packets.push_back(packet(0, i * 1536, ac3_syncframe(uint8_t(0x50 + i))));
    ContainerPtr c = make_container(&script);
    ContainerStream *st = add_audio(c.get(), CodecIdentifier::None, 48000, {1, 48000});

    EXPECT_EQ(container_find_stream_info(c.get()), 0);
    EXPECT_EQ(st->codec_session->codec_id, CodecIdentifier::Ac3);
    EXPECT_EQ(st->parse_mode, StreamParseMode::SplitFrames);
    EXPECT_EQ(script.seek_calls, 1);
    EXPECT_EQ(c->packet_queue, nullptr);
    // Read again from the first packet, now cut by the AC-3 parser.
    std::vector<ScriptPacket> frames = read_all(c.get());
    ASSERT_EQ(frames.size(), 4u);
    for (size_t i = 0; i < frames.size(); i++) EXPECT_EQ(frames[i].data, script.packets[i].data);
}

// ---------------------------------------------------------------- durations

// A file in memory behind a ByteStream.
struct MemoryFile {
    std::vector<uint8_t> bytes;
    int64_t position = 0;
};

int memory_file_read(void *backend, uint8_t *buffer, int size) {
    auto *f = static_cast<MemoryFile *>(backend);
    // left is negative after a seek past the end, and n <= 0 then returns 0 before memcpy sees it.
    // left is narrowed to int just when it is below size, so large files do not overflow.
    int64_t left = int64_t(f->bytes.size()) - f->position;
    int n = left < size ? int(left) : size;
    if (n <= 0) return 0;
    std::memcpy(buffer, f->bytes.data() + f->position, size_t(n));
    f->position += n;
    return n;
}

int64_t memory_file_seek(void *backend, int64_t offset, int whence) {
    auto *f = static_cast<MemoryFile *>(backend);
    if (whence == PROTOCOL_SEEK_SIZE) return int64_t(f->bytes.size());
    int64_t target = whence == 0 ? offset : whence == 1 ? f->position + offset : int64_t(f->bytes.size()) + offset;
    if (target < 0) return ResultCode::Invalid;
    f->position = target;
    return target;
}

void attach_file(Container *c, MemoryFile *file) {
    // The buffer belongs to the container from here and close_container frees it. The file is just
    // referred to, so it must be declared before the container and outlive it.
    auto *buffer = static_cast<uint8_t *>(memory_alloc(4096));
    EXPECT_EQ(bytestream_init(&c->byte_stream, buffer, 4096, 0, file, memory_file_read, nullptr, memory_file_seek), 0);
}

TEST(StreamInfo, DurationFromBitRate) {
    struct Case {
        const char *name;
        int64_t file_size;
        int32_t rate_a, rate_b;
        Ratio unit;
        int64_t expected_duration;  // in the stream's unit; NONE when not estimated
        int64_t expected_container_us;
        int32_t expected_total_rate;
    } cases[] = {
        {"ten seconds at 800 kb/s", 1000000, 600000, 200000, {1, 90000}, 900000, 10000000, 800000},
        {"milliseconds", 250000, 100000, 100000, {1, 1000}, 10000, 10000000, 200000},
        {"no bit rate", 1000000, 0, 0, {1, 90000}, TIMESTAMP_NONE, TIMESTAMP_NONE, 0},
        // 8e9 bits at the clamped rate: 4 ms, so the container's rate becomes 2e9.
        {"the sum of huge rates is clamped", 1000000, INT32_MAX, INT32_MAX, {1, 1000}, 4, 4000, 2000000000},
        {"no file size", 0, 600000, 200000, {1, 90000}, TIMESTAMP_NONE, TIMESTAMP_NONE, 800000},
        {"a zero time unit is skipped", 1000000, 600000, 200000, {0, 0}, TIMESTAMP_NONE, TIMESTAMP_NONE, 800000},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        static Demuxer filed = make_demuxer("filed", 0);
        MemoryFile file;
        file.bytes.assign(size_t(tc.file_size), 0);
        Script script;
        ContainerPtr c = make_container(&script, &filed);
        attach_file(c.get(), &file);
        ContainerStream *v = add_complete_video(c.get(), tc.unit);
        v->codec_session->bit_rate = tc.rate_a;
        ContainerStream *a = add_audio(c.get(), FAKE_AUDIO_ID, 44100, tc.unit);
        a->codec_session->bit_rate = tc.rate_b;

        // Duration is bits over the summed rates: 1000000 * 8 / 800000 is 10 seconds, or 900000
        // ticks. It is the same for both streams, as they share the file. A missing size or a zero
        // unit leaves durations unknown but keeps the sum of the rates.
        EXPECT_EQ(container_find_stream_info(c.get()), 0);
        EXPECT_EQ(c->total_bytes, tc.file_size);
        EXPECT_EQ(c->total_bit_rate, tc.expected_total_rate);
        EXPECT_EQ(v->duration, tc.expected_duration);
        EXPECT_EQ(a->duration, tc.expected_duration);
        if (tc.expected_duration != TIMESTAMP_NONE) {
            EXPECT_EQ(v->first_timestamp, 0);
        }
        EXPECT_EQ(c->duration_us, tc.expected_container_us);
    }
}

TEST(StreamInfo, DurationFromStreamTimings) {
    struct Case {
        const char *name;
        int64_t first_a, duration_a;  // stream a, unit 1/90000
        int64_t first_b, duration_b;  // stream b, unit 1/1000
        int64_t file_size;
        int64_t expected_start_us, expected_duration_us;
        int32_t expected_rate;
    } cases[] = {
        {"two streams", 90000, 900000, 500, 12000, 1500000, 500000, 12000000, 1000000},
        {"one stream lacks a start", 0, 450000, TIMESTAMP_NONE, 7000, 625000, 0, 5000000, 1000000},
        {"duration without a start is ignored", TIMESTAMP_NONE, 450000, 1000, 2000, 0, 1000000, 2000000, 0},
        {"a zero span divides nothing", 9000, 0, TIMESTAMP_NONE, TIMESTAMP_NONE, 1000000, 100000, 0, 0},
        {"an end past the 64-bit range is ignored", INT64_MAX - 5, 100, 0, 1000, 1000000, 0, 1000000, 8000000},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        static Demuxer filed = make_demuxer("filed", 0);
        MemoryFile file;
        file.bytes.assign(size_t(tc.file_size), 0);
        Script script;
        ContainerPtr c = make_container(&script, &filed);
        attach_file(c.get(), &file);
        ContainerStream *a = add_complete_video(c.get(), {1, 90000});
        a->first_timestamp = tc.first_a;
        a->duration = tc.duration_a;
        ContainerStream *b = add_audio(c.get(), FAKE_AUDIO_ID, 44100, {1, 1000});
        b->first_timestamp = tc.first_b;
        b->duration = tc.duration_b;

        // The container spans from the earliest start to the latest end. In the first case stream
        // a runs from 1 to 11 s and b from 0.5 to 12.5 s, giving 12 s; 1500000 bytes over that are
        // 1000000 bits per second. A stream without a start, or with an end that overflows, does
        // not extend the span.
        EXPECT_EQ(container_find_stream_info(c.get()), 0);
        EXPECT_EQ(c->start_us, tc.expected_start_us);
        EXPECT_EQ(c->duration_us, tc.expected_duration_us);
        EXPECT_EQ(c->total_bit_rate, tc.expected_rate);
        if (tc.first_b == TIMESTAMP_NONE) {
            // Filled from the container, in its own unit.
            EXPECT_EQ(b->first_timestamp, tc.expected_start_us / 1000);
            // The stream's own duration is replaced too: 7000 ms without a start becomes the
            // container's 5000 ms.
            EXPECT_EQ(b->duration, tc.expected_duration_us / 1000);
        }
    }
}

// Records of 1000 bytes: stream number, 64-bit little-endian pts, filler.
constexpr int RECORD_SIZE = 1000;

int record_read_packet(Container *c, Packet *pkt) {
    ByteStream *bs = &c->byte_stream;
    int64_t pos = bytestream_tell(bs);
    // A seek into the middle of the file may land inside a record, so the reader first moves up to
    // the next boundary: 2500 goes to 3000. On a boundary nothing is skipped.
    if (pos % RECORD_SIZE) bytestream_seek(bs, pos + RECORD_SIZE - pos % RECORD_SIZE, 0);
    uint8_t head[9];
    if (bytestream_read_bytes(bs, head, 9) < 9) return ResultCode::Io;
    int r = packet_read_from_bytestream(bs, pkt, RECORD_SIZE - 9);
    // A record cut short counts as the end of input. A positive r means that the packet holds the
    // bytes that did arrive, and they are released here because the packet is not handed out.
    if (r < RECORD_SIZE - 9) {
        if (r > 0) packet_release(pkt);
        return ResultCode::Io;
    }
    pkt->stream_number = head[0];
    uint64_t pts = 0;
    // Starts at the last byte, which is the highest. The value is built unsigned, so a set top bit
    // cannot disturb the shifts, and TIMESTAMP_NONE comes back bit for bit as record_file wrote
    // it.
    for (int i = 7; i >= 0; i--) pts = pts << 8 | head[1 + i];
    pkt->pts = int64_t(pts);
    pkt->dts = pkt->pts;
    return 0;
}

std::vector<uint8_t> record_file(int records, const std::function<int64_t(int index)> &pts_of) {
    std::vector<uint8_t> bytes(size_t(records) * RECORD_SIZE, 0xEE);
    for (int k = 0; k < records; k++) {
        uint8_t *r = bytes.data() + size_t(k) * RECORD_SIZE;
        r[0] = uint8_t(k % 2);
        uint64_t pts = uint64_t(pts_of(k));
        for (int i = 0; i < 8; i++) r[1 + i] = uint8_t(pts >> (8 * i));
    }
    return bytes;
}

TEST(StreamInfo, DurationFromTimestampsAtBothEnds) {
    struct Case {
        const char *name;
        std::function<int64_t(int)> pts_of;
        int64_t expected_first_1;
        int64_t expected_duration_1;
        int64_t expected_duration_us;
        int32_t expected_rate;
    } cases[] = {
        {"every packet stamped", [](int k) { return int64_t(k) * 3600; }, 3600, 598 * 3600, 23960000, 200334},
        // Stream 1 shows no timestamp near the start: its tail timestamps
        // have nothing to be measured against.
        {"a stream without a first timestamp",
         [](int k) { return (k % 2 && k < 400) ? TIMESTAMP_NONE : int64_t(k) * 3600; }, 0, 23920000 * 9 / 100, 23920000,
         200669},
    };
    static Demuxer program_stream = [] {
        Demuxer d = make_demuxer("mpeg", 0);
        d.read_packet = record_read_packet;
        d.seek = nullptr;
        return d;
    }();
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        MemoryFile file;
        file.bytes = record_file(600, tc.pts_of);
        Script script;
        ContainerPtr c = make_container(&script, &program_stream);
        attach_file(c.get(), &file);
        ContainerStream *v = add_complete_video(c.get(), {1, 90000});
        ContainerStream *w = add_complete_video(c.get(), {1, 90000});

        // Records are 3600 ticks or 40 ms apart. Stream 0 runs from record 0 to 598, stream 1 from
        // 1 to 599, so both last 598 * 3600 ticks, while the container lasts 599 * 40 ms = 23.96
        // s. 600000 bytes over that give 200334 bits per second.
        EXPECT_EQ(container_find_stream_info(c.get()), 0);
        EXPECT_EQ(c->total_bytes, 600000);
        EXPECT_EQ(v->first_timestamp, 0);
        EXPECT_EQ(v->duration, 598 * 3600);
        // When stream 1 has no first timestamp it takes the container's start and duration:
        // 23920000 microseconds times 9/100 is 2152800 ticks of 1/90000.
        EXPECT_EQ(w->first_timestamp, tc.expected_first_1);
        EXPECT_EQ(w->duration, tc.expected_duration_1);
        EXPECT_EQ(c->start_us, 0);
        EXPECT_EQ(c->duration_us, tc.expected_duration_us);
        EXPECT_EQ(c->total_bit_rate, tc.expected_rate);
        EXPECT_EQ(bytestream_tell(&c->byte_stream), 0) << "the stream goes back to where discovery began";
    }
}

}  // namespace
