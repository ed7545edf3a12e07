// Game and legacy movie formats, built here byte by byte from their published
// layouts, since no tool on this machine writes them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "formats/game_formats.h"
#include "formats/memory_input.h"

namespace {

using Bytes = std::vector<uint8_t>;

void put_le(Bytes &b, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_text(Bytes &b, const char *text, size_t size) {
    for (size_t i = 0; i < size; i++) b.push_back(static_cast<uint8_t>(text[i]));
}
void put_double(Bytes &b, double d) {
    uint8_t raw[8];
    std::memcpy(raw, &d, 8);
    b.insert(b.end(), raw, raw + 8);
}
Bytes filler(size_t size, uint8_t seed) {
    Bytes b(size);
    for (size_t i = 0; i < size; i++) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}
void append(Bytes &b, const Bytes &more) { b.insert(b.end(), more.begin(), more.end()); }

// ---- NuppelVideo ----

Bytes nuv_header(bool myth, uint32_t video_frames, uint32_t audio_frames, double fps = 29.97) {
    Bytes b;
    put_text(b, myth ? "MythTVVideo" : "NuppelVideo", 12);
    put_text(b, "0.06\0\0\0\0", 8);
    put_le(b, 352, 4);
    put_le(b, 240, 4);
    put_le(b, 0, 8);
    put_text(b, "P\0\0\0", 4);
    put_double(b, 1.0);
    put_double(b, fps);
    put_le(b, video_frames, 4);
    put_le(b, audio_frames, 4);
    put_le(b, 0, 8);
    return b;
}

Bytes nuv_frame(char type, char subtype, uint32_t ms, const Bytes &payload) {
    Bytes b = {static_cast<uint8_t>(type), static_cast<uint8_t>(subtype), 0, 0};
    put_le(b, ms, 4);
    put_le(b, payload.size(), 4);
    append(b, payload);
    return b;
}

TEST(NuvTest, StreamsPacketsAndCodecData) {
    Bytes file = nuv_header(false, 10, 10);
    const Bytes codec_data = filler(128, 1), picture = filler(300, 2), sound = filler(400, 3);
    append(file, nuv_frame('D', 'R', 0, codec_data));
    append(file, nuv_frame('R', 0, 0, {}));
    append(file, nuv_frame('V', '1', 33, picture));
    append(file, nuv_frame('A', '0', 40, sound));
    append(file, nuv_frame('T', 0, 41, filler(9, 4)));  // text frame: skipped
    append(file, nuv_frame('D', 'R', 66, codec_data));  // a later one is a packet
    MemoryInput in(file, &nuv_demuxer);
    ASSERT_EQ(in.result, 0);
    ASSERT_EQ(in.c->stream_count, 2u);
    const CodecSession *video = in.c->streams[0]->codec_session;
    EXPECT_EQ(video->codec_id, CodecIdentifier::NuvVideo);
    EXPECT_EQ(video->width, 352);
    EXPECT_EQ(video->height, 240);
    EXPECT_EQ(Bytes(video->extra_data, video->extra_data + video->extra_data_size), codec_data);
    EXPECT_EQ(in.c->streams[0]->base_frame_rate.num * 1000, in.c->streams[0]->base_frame_rate.den * 29970);
    EXPECT_EQ(in.c->streams[1]->codec_session->codec_id, CodecIdentifier::Pcm16Le);
    int end = 0;
    const auto packets = in.packets(&end);
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[0].stream, 0);
    EXPECT_EQ(packets[0].pts, 33);
    EXPECT_EQ(packets[0].payload, nuv_frame('V', '1', 33, picture));  // frame header kept in front
    EXPECT_EQ(packets[1].stream, 1);
    EXPECT_EQ(packets[1].pts, 40);
    EXPECT_EQ(packets[1].payload, sound);
    EXPECT_EQ(packets[2].payload.size(), 12u + codec_data.size());
    EXPECT_EQ(end, ResultCode::Io);
}

TEST(NuvTest, AudioOnlyAndStreamlessFiles) {
    Bytes audio_only = nuv_header(false, 0, 5);
    append(audio_only, nuv_frame('V', '1', 0, filler(20, 5)));  // no video stream: skipped
    append(audio_only, nuv_frame('A', '0', 7, filler(20, 6)));
    MemoryInput in(audio_only, &nuv_demuxer);
    ASSERT_EQ(in.result, 0);
    ASSERT_EQ(in.c->stream_count, 1u);
    const auto packets = in.packets();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].stream, 0);
    EXPECT_EQ(packets[0].pts, 7);

    Bytes none = nuv_header(false, 0, 0);
    append(none, nuv_frame('A', '0', 0, filler(20, 6)));
    MemoryInput empty(none, &nuv_demuxer);
    ASSERT_EQ(empty.result, 0);
    EXPECT_EQ(empty.c->stream_count, 0u);
    EXPECT_TRUE(empty.packets().empty());
}

TEST(NuvTest, MythTvExtendedHeaderNamesTheCodecs) {
    Bytes file = nuv_header(true, 10, 10);
    Bytes x;
    put_le(x, 1, 4);
    put_text(x, "DIVX", 4);
    put_le(x, 0x55, 4);  // MP3
    put_le(x, 48000, 4);
    put_le(x, 16, 4);
    put_le(x, 1, 4);
    x.resize(512, 0);
    append(file, nuv_frame('D', 'R', 0, filler(16, 9)));
    append(file, nuv_frame('X', 0, 0, x));
    append(file, nuv_frame('V', '3', 0, filler(50, 1)));
    MemoryInput in(file, &nuv_demuxer);
    ASSERT_EQ(in.result, 0);
    ASSERT_EQ(in.c->stream_count, 2u);
    EXPECT_EQ(in.c->streams[0]->codec_session->codec_id, CodecIdentifier::Mpeg4Part2);
    const CodecSession *audio = in.c->streams[1]->codec_session;
    EXPECT_EQ(audio->codec_id, CodecIdentifier::Mp3);
    EXPECT_EQ(audio->sample_rate, 48000);
    EXPECT_EQ(audio->channels, 1);
    EXPECT_EQ(in.packets().size(), 1u);
}

TEST(NuvTest, FramesBeforeAnyCodecDataAreKept) {
    Bytes file = nuv_header(false, 2, 2);
    append(file, nuv_frame('A', '0', 0, filler(30, 1)));
    append(file, nuv_frame('V', '1', 10, filler(40, 2)));
    append(file, nuv_frame('V', '1', 43, filler(40, 3)));
    MemoryInput in(file, &nuv_demuxer);
    ASSERT_EQ(in.result, 0);
    EXPECT_EQ(in.packets().size(), 3u);
}

TEST(NuvTest, UnusableHeadersAndCutFrames) {
    Bytes huge = nuv_header(false, 1, 0);
    put_le(huge, 0, 0);
    huge[20] = 0;
    huge[21] = 0;
    huge[22] = 0;
    huge[23] = 0x10;  // width 2^28
    MemoryInput refused(huge, &nuv_demuxer);
    EXPECT_LT(refused.result, 0);

    Bytes cut = nuv_header(false, 1, 0, -1.0);  // a negative rate stays unknown
    append(cut, nuv_frame('V', '1', 0, filler(1000, 1)));
    cut.resize(cut.size() - 600);
    MemoryInput in(cut, &nuv_demuxer);
    ASSERT_EQ(in.result, 0);
    EXPECT_EQ(in.c->streams[0]->base_frame_rate.num, 0);
    const auto packets = in.packets();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].payload.size(), 12u + 400u);
}

// ---- RoQ ----

Bytes roq_chunk(uint16_t type, const Bytes &data, uint16_t argument = 0) {
    Bytes b;
    put_le(b, type, 2);
    put_le(b, data.size(), 4);
    put_le(b, argument, 2);
    append(b, data);
    return b;
}

Bytes roq_file(uint16_t fps) {
    Bytes b;
    put_le(b, 0x1084, 2);
    put_le(b, 0xFFFFFFFF, 4);
    put_le(b, fps, 2);
    Bytes info;
    put_le(info, 320, 2);
    put_le(info, 200, 2);
    put_le(info, 0, 4);
    append(b, roq_chunk(0x1001, info));
    return b;
}

TEST(RoqTest, CodebookTravelsWithItsFrameAndTimestampsCount90kHz) {
    Bytes file = roq_file(30);
    const Bytes codebook = roq_chunk(0x1002, filler(100, 1)), frame = roq_chunk(0x1011, filler(500, 2));
    append(file, roq_chunk(0x1020, filler(2205, 3)));
    append(file, codebook);
    append(file, frame);
    append(file, roq_chunk(0x1020, filler(2205, 4)));
    append(file, roq_chunk(0x1011, filler(50, 5)));
    MemoryInput in(file, &roq_demuxer);
    ASSERT_EQ(in.result, 0);
    ASSERT_EQ(in.c->stream_count, 2u);
    EXPECT_EQ(in.c->streams[0]->codec_session->width, 320);
    EXPECT_EQ(in.c->streams[0]->codec_session->height, 200);
    EXPECT_EQ(in.c->streams[1]->codec_session->channels, 1);
    int end = 0;
    const auto packets = in.packets(&end);
    ASSERT_EQ(packets.size(), 4u);
    EXPECT_EQ(packets[0].stream, 1);
    EXPECT_EQ(packets[0].pts, 0);
    EXPECT_EQ(packets[0].payload.size(), 2213u);
    Bytes joined = codebook;
    append(joined, frame);
    EXPECT_EQ(packets[1].payload, joined);
    EXPECT_EQ(packets[1].payload.size(), 616u);
    EXPECT_EQ(packets[1].pts, 0);
    EXPECT_EQ(packets[2].pts, 9000);  // 2205 samples at 22050 Hz
    EXPECT_EQ(packets[3].pts, 3000);  // 30 frames per second
    EXPECT_EQ(end, ResultCode::Io);
}

TEST(RoqTest, BrokenFilesAreRefusedOrEndCleanly) {
    MemoryInput no_rate(roq_file(0), &roq_demuxer);
    EXPECT_EQ(no_rate.result, ResultCode::Invalid);

    Bytes unknown = roq_file(15);
    append(unknown, roq_chunk(0x1055, filler(10, 1)));
    MemoryInput bad_type(unknown, &roq_demuxer);
    EXPECT_EQ(bad_type.result, ResultCode::Invalid);

    // Sound after the first 30 chunks, in a file the header scan found silent.
    Bytes late = roq_file(15);
    for (int i = 0; i < 30; i++) append(late, roq_chunk(0x1011, filler(10, 1)));
    append(late, roq_chunk(0x1021, filler(100, 2)));
    append(late, roq_chunk(0x1011, filler(10, 3)));
    MemoryInput silent(late, &roq_demuxer);
    ASSERT_EQ(silent.result, 0);
    ASSERT_EQ(silent.c->stream_count, 1u);
    EXPECT_EQ(silent.packets().size(), 31u);

    Bytes oversized = roq_file(15);
    append(oversized, roq_chunk(0x1020, filler(10, 1)));  // ends the header scan
    append(oversized, roq_chunk(0x1011, filler(10, 2)));
    oversized[oversized.size() - 13] = 0x80;  // size with the top bit set
    MemoryInput too_big(oversized, &roq_demuxer);
    ASSERT_EQ(too_big.result, 0);
    int end = 0;
    EXPECT_EQ(too_big.packets(&end).size(), 1u);
    EXPECT_EQ(end, ResultCode::Invalid);
}

// ---- Interplay MVE ----

Bytes mve_opcode(int type, int version, const Bytes &data) {
    Bytes b;
    put_le(b, data.size(), 2);
    b.push_back(static_cast<uint8_t>(type));
    b.push_back(static_cast<uint8_t>(version));
    append(b, data);
    return b;
}

Bytes mve_chunk(int type, const std::vector<Bytes> &opcodes) {
    Bytes body;
    for (const Bytes &op : opcodes) append(body, op);
    Bytes b;
    put_le(b, body.size(), 2);
    put_le(b, type, 2);
    append(b, body);
    return b;
}

Bytes mve_timer(uint32_t rate, uint16_t subdivision) {
    Bytes d;
    put_le(d, rate, 4);
    put_le(d, subdivision, 2);
    return mve_opcode(0x02, 0, d);
}

Bytes mve_video_buffers(int width_blocks, int height_blocks) {
    Bytes d;
    put_le(d, width_blocks, 2);
    put_le(d, height_blocks, 2);
    put_le(d, 0, 4);
    return mve_opcode(0x05, 2, d);
}

Bytes mve_palette(int first, int count) {
    Bytes d;
    put_le(d, first, 2);
    put_le(d, count, 2);
    for (int i = 0; i < count; i++) append(d, {uint8_t(i), uint8_t(2 * i), 63});
    return mve_opcode(0x0C, 0, d);
}

Bytes mve_file(bool audio, const Bytes &palette_op) {
    Bytes b;
    put_text(b, "Interplay MVE File\x1A", 20);
    put_le(b, 0x001A, 2);
    put_le(b, 0x0100, 2);
    put_le(b, 0x1133, 2);
    append(b, mve_chunk(2, {mve_timer(66728, 1), mve_video_buffers(40, 25)}));
    if (audio) {
        Bytes d;
        put_le(d, 0, 2);
        put_le(d, 3, 2);  // stereo, 16-bit
        put_le(d, 22050, 2);
        put_le(d, 0, 4);
        append(b, mve_chunk(0, {mve_opcode(0x03, 0, d)}));
    }
    append(b, mve_chunk(3, {palette_op, mve_opcode(0x08, 0, filler(6 + 400, 1)), mve_opcode(0x0F, 0, filler(30, 2)),
                             mve_opcode(0x11, 0, filler(90, 3))}));
    append(b, mve_chunk(3, {mve_opcode(0x0F, 0, filler(30, 4)), mve_opcode(0x11, 0, filler(70, 5))}));
    append(b, mve_chunk(4, {}));
    return b;
}

TEST(MveTest, ChunkGivesAudioThenVideoWithTimerSteps) {
    MemoryInput in(mve_file(true, mve_palette(0, 4)), &mve_demuxer);
    ASSERT_EQ(in.result, 0);
    ASSERT_EQ(in.c->stream_count, 2u);
    const CodecSession *video = in.c->streams[0]->codec_session;
    EXPECT_EQ(video->codec_id, CodecIdentifier::InterplayMveVideo);
    EXPECT_EQ(video->width, 320);
    EXPECT_EQ(video->height, 200);
    const CodecSession *audio = in.c->streams[1]->codec_session;
    EXPECT_EQ(audio->codec_id, CodecIdentifier::Pcm16Le);
    EXPECT_EQ(audio->channels, 2);
    int end = 0;
    const auto packets = in.packets(&end);
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[0].stream, 1);
    const Bytes sound = filler(406, 1);
    EXPECT_EQ(packets[0].payload, Bytes(sound.begin() + 6, sound.end()));
    EXPECT_EQ(packets[1].stream, 0);
    Bytes picture = filler(30, 2);
    append(picture, filler(90, 3));
    EXPECT_EQ(packets[1].payload, picture);
    EXPECT_EQ(packets[1].pts, 0);
    EXPECT_EQ(packets[2].pts, 6005);  // 66728 microseconds per frame
    EXPECT_EQ(end, ResultCode::Io);
    ASSERT_NE(video->palette_control, nullptr);
    EXPECT_TRUE(video->palette_control->palette_changed);
    EXPECT_EQ(video->palette_control->palette[3], uint32_t(3) << 18 | uint32_t(6) << 10 | uint32_t(63) << 2);
}

TEST(MveTest, VideoOnlyFilesAndBadOpcodes) {
    MemoryInput silent(mve_file(false, mve_palette(0, 0)), &mve_demuxer);
    ASSERT_EQ(silent.result, 0);
    EXPECT_EQ(silent.c->stream_count, 1u);
    const auto packets = silent.packets();
    ASSERT_EQ(packets.size(), 2u);  // the audio piece has no stream to go to
    EXPECT_EQ(packets[0].stream, 0);

    MemoryInput palette(mve_file(false, mve_palette(250, 10)), &mve_demuxer);
    ASSERT_EQ(palette.result, 0);
    int end = 0;
    EXPECT_TRUE(palette.packets(&end).empty());
    EXPECT_EQ(end, ResultCode::Invalid);

    Bytes no_timer;
    put_text(no_timer, "Interplay MVE File\x1A", 20);
    put_le(no_timer, 0x001A, 2);
    put_le(no_timer, 0x0100, 2);
    put_le(no_timer, 0x1133, 2);
    append(no_timer, mve_chunk(2, {mve_timer(0, 1), mve_video_buffers(40, 25)}));
    MemoryInput zero_rate(no_timer, &mve_demuxer);
    EXPECT_EQ(zero_rate.result, ResultCode::Invalid);
}

TEST(GameFormatsTest, TruncationsNeverCrashOrHang) {
    const std::vector<std::pair<Demuxer *, Bytes>> files = {
        {&nuv_demuxer, [] {
             Bytes f = nuv_header(true, 1, 1);
             append(f, nuv_frame('V', '1', 0, filler(64, 1)));
             append(f, nuv_frame('A', '0', 0, filler(64, 2)));
             return f;
         }()},
        {&roq_demuxer, [] {
             Bytes f = roq_file(30);
             append(f, roq_chunk(0x1002, filler(40, 1)));
             append(f, roq_chunk(0x1011, filler(40, 2)));
             append(f, roq_chunk(0x1021, filler(40, 3)));
             return f;
         }()},
        {&mve_demuxer, mve_file(true, mve_palette(1, 3))},
    };
    for (const auto &[demuxer, whole] : files) {
        for (size_t cut = 0; cut <= whole.size(); cut += 3) {
            Bytes part(whole.begin(), whole.begin() + static_cast<long>(cut));
            for (int flip = 0; flip < 2; flip++) {
                if (flip && cut > 0) part[(cut * 5) % cut] ^= 0xA5;
                MemoryInput in(part, demuxer);
                if (in.result == 0) in.packets(nullptr, 1000);
            }
        }
    }
}

}  // namespace
