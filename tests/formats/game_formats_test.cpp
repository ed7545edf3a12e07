// Game and legacy movie formats, built here byte by byte from their published
// layouts, since no tool on this machine writes them.
#include <gtest/gtest.h>

#include <array>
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

// Writes the value low byte first, so 352 in four bytes becomes 60 01 00 00 in hex. A negative int
// is widened to 64 bits first and then cut to the asked width. The width must stay within 8, since
// a shift by 64 or more is undefined, and a width of 0 writes nothing.
void put_le(Bytes &b, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Copies exactly size bytes and does not stop at a zero byte, so callers can include a literal's
// terminator on purpose: "NuppelVideo" is 11 letters and is written as 12. The size must not go
// past the literal and its terminator, or the loop reads beyond the array.
void put_text(Bytes &b, const char *text, size_t size) {
    for (size_t i = 0; i < size; i++) b.push_back(static_cast<uint8_t>(text[i]));
}
// Copies the bytes as they lie in memory, unlike put_le, so the result is low byte first when the
// test runs on a little-endian host.
void put_double(Bytes &b, double d) {
    uint8_t raw[8];
    std::memcpy(raw, &d, 8);
    b.insert(b.end(), raw, raw + 8);
}
// Byte i is seed + 7 * i, cut to 8 bits, so filler(4, 1) is 1, 8, 15, 22. The result depends on
// size and seed alone, which lets a test rebuild a payload for its comparison instead of keeping
// the one it put in the file. Different seeds make swapped payloads show up.
Bytes filler(size_t size, uint8_t seed) {
    Bytes b(size);
    for (size_t i = 0; i < size; i++) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}
void append(Bytes &b, const Bytes &more) { b.insert(b.end(), more.begin(), more.end()); }

// ---- NuppelVideo ----

Bytes nuv_header(bool myth, uint32_t video_frames, uint32_t audio_frames, double fps = 29.97) {
    // The header is 72 bytes long, with the width at byte 20, the height at 24, the rate at 48 and
    // the two frame counts at 56 and 60. Tests patch fields by these offsets, so a change in the
    // order or width of a field here must be carried over to them.
    Bytes b;
    put_text(b, myth ? "MythTVVideo" : "NuppelVideo", 12);
    put_text(b, "0.06\0\0\0\0", 8);
    put_le(b, 352, 4);
    put_le(b, 240, 4);
    put_le(b, 0, 8);
    put_text(b, "P\0\0\0", 4);
    put_double(b, 1.0);
    put_double(b, fps);
    // These counts decide which streams exist: with 0 video frames and 5 audio frames the tests
    // expect a single stream, and with both at 0 they expect none.
    put_le(b, video_frames, 4);
    put_le(b, audio_frames, 4);
    put_le(b, 0, 8);
    return b;
}

// The head is 12 bytes: type, subtype, two zero bytes, the time in milliseconds and the payload
// size. The size leaves out the head, so the tests add 12 when they expect a packet that keeps its
// head.
Bytes nuv_frame(char type, char subtype, uint32_t ms, const Bytes &payload) {
    Bytes b = {static_cast<uint8_t>(type), static_cast<uint8_t>(subtype), 0, 0};
    put_le(b, ms, 4);
    put_le(b, payload.size(), 4);
    append(b, payload);
    return b;
}

// Six frames go in and three packets come out. The first 'D' frame turns into the video stream's
// extra data, and the 'R' and 'T' frames give no packet. Picture packets keep their 12-byte head
// while sound packets hold bare samples.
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
    // Cross-multiplying checks that the rate equals 29.97 without fixing how the fraction is
    // reduced, so both 2997/100 and 29970/1000 would pass.
    EXPECT_EQ(in.c->streams[0]->base_frame_rate.num * 1000, in.c->streams[0]->base_frame_rate.den * 29970);
    // No 'X' frame names the codecs in this file, so the sound is taken as 16-bit PCM.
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

// Stream numbers follow the streams that exist, not their kind: without a picture stream the sound
// becomes stream 0. A header that announces neither kind still opens, and its frames are then
// passed over.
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

// The 'X' frame overrides the default codecs. Its payload holds the video tag at byte 4, the audio
// tag at 8, the sample rate at 12, the sample size at 16 and the channel count at 20. The 'D' and
// 'X' frames are used up while opening, so one packet is left.
TEST(NuvTest, MythTvExtendedHeaderNamesTheCodecs) {
    Bytes file = nuv_header(true, 10, 10);
    Bytes x;
    put_le(x, 1, 4);
    put_text(x, "DIVX", 4);
    put_le(x, 0x55, 4);  // MP3
    put_le(x, 48000, 4);
    put_le(x, 16, 4);
    put_le(x, 1, 4);
    // The fields above fill 24 bytes, and zeros bring the payload to the full 512.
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

// With no 'D' frame in the file, the search for codec data during opening meets ordinary frames at
// once. It must leave them to be read again, or the count would fall below three.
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
    // Bytes 20 to 23 are the width, low byte first, so they now read 0x10000000.
    huge[20] = 0;
    huge[21] = 0;
    huge[22] = 0;
    huge[23] = 0x10;  // width 2^28
    MemoryInput refused(huge, &nuv_demuxer);
    EXPECT_LT(refused.result, 0);

    Bytes cut = nuv_header(false, 1, 0, -1.0);  // a negative rate stays unknown
    append(cut, nuv_frame('V', '1', 0, filler(1000, 1)));
    // The frame head still claims 1000 bytes, but 400 remain after the cut. The demuxer hands out
    // what is there as a short packet instead of failing, hence 12 + 400 below.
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
    // The head is 8 bytes: type, data size and a 16-bit argument. The size leaves out the head, so
    // a chunk with 100 bytes of data takes up 108.
    Bytes b;
    put_le(b, type, 2);
    put_le(b, data.size(), 4);
    put_le(b, argument, 2);
    append(b, data);
    return b;
}

Bytes roq_file(uint16_t fps) {
    // The file opens with a head of the same shape as roq_chunk makes, but with a size of
    // 0xFFFFFFFF and the frame rate in the argument's place. It is written by hand because that
    // size describes no data. The 0x1001 chunk with the picture size follows, which makes 24 bytes
    // in all.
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

// Checks that a 0x1002 chunk is held back and joined to the 0x1011 chunk after it, heads included:
// 108 + 508 = 616 bytes. Sound and pictures keep separate clocks, so the second picture is at 3000
// although the sound before it is already at 9000.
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
    // The 8-byte chunk head stays on the packet: 2205 + 8.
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
    // A rate of 0 gives no frame duration to build timestamps from, so the file is refused at
    // opening.
    MemoryInput no_rate(roq_file(0), &roq_demuxer);
    EXPECT_EQ(no_rate.result, ResultCode::Invalid);

    Bytes unknown = roq_file(15);
    // The unknown type lies within the chunks that the opening scan looks at, so the error comes
    // from opening and not from reading.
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
    // The 30 chunks before the sound and the one after it are delivered. The sound chunk is
    // stepped over because no stream was made for it.
    EXPECT_EQ(silent.packets().size(), 31u);

    Bytes oversized = roq_file(15);
    append(oversized, roq_chunk(0x1020, filler(10, 1)));  // ends the header scan
    append(oversized, roq_chunk(0x1011, filler(10, 2)));
    // The last chunk takes 18 bytes, 8 of head and 10 of data, so 13 from the end is byte 5 of its
    // head, the top byte of the size. The size now reads 0x8000000A. The sound chunk before it is
    // intact and still comes out as one packet.
    oversized[oversized.size() - 13] = 0x80;  // size with the top bit set
    MemoryInput too_big(oversized, &roq_demuxer);
    ASSERT_EQ(too_big.result, 0);
    int end = 0;
    EXPECT_EQ(too_big.packets(&end).size(), 1u);
    EXPECT_EQ(end, ResultCode::Invalid);
}

// ---- Interplay MVE ----

Bytes mve_opcode(int type, int version, const Bytes &data) {
    // The opcode head is 4 bytes: a 16-bit data length that leaves out the head, then the type and
    // the version.
    Bytes b;
    put_le(b, data.size(), 2);
    b.push_back(static_cast<uint8_t>(type));
    b.push_back(static_cast<uint8_t>(version));
    append(b, data);
    return b;
}

Bytes mve_chunk(int type, const std::vector<Bytes> &opcodes) {
    // The chunk length is the sum of its opcodes with their heads, but without the chunk's own 4
    // bytes. It is stored in 16 bits, so a body must stay below 65536 bytes. An empty list gives a
    // bare head, which mve_file uses for the closing chunk.
    Bytes body;
    for (const Bytes &op : opcodes) append(body, op);
    Bytes b;
    put_le(b, body.size(), 2);
    put_le(b, type, 2);
    append(b, body);
    return b;
}

Bytes mve_timer(uint32_t rate, uint16_t subdivision) {
    // The frame time in microseconds is the product of the two fields. With 66728 and 1 a frame
    // lasts 66728 microseconds, or about 15 frames per second.
    Bytes d;
    put_le(d, rate, 4);
    put_le(d, subdivision, 2);
    return mve_opcode(0x02, 0, d);
}

Bytes mve_video_buffers(int width_blocks, int height_blocks) {
    // The size is given in blocks of 8 pixels, so 40 by 25 blocks make the 320 by 200 picture that
    // the test expects.
    Bytes d;
    put_le(d, width_blocks, 2);
    put_le(d, height_blocks, 2);
    put_le(d, 0, 4);
    return mve_opcode(0x05, 2, d);
}

Bytes mve_palette(int first, int count) {
    // Entries are triples of 6-bit levels that differ per index, so a palette shifted by one entry
    // would be noticed. Entry 3 is (3, 6, 63). Note that first + count may go beyond 256 here,
    // which one test does on purpose.
    Bytes d;
    put_le(d, first, 2);
    put_le(d, count, 2);
    for (int i = 0; i < count; i++) append(d, {uint8_t(i), uint8_t(2 * i), 63});
    return mve_opcode(0x0C, 0, d);
}

Bytes mve_file(bool audio, const Bytes &palette_op) {
    Bytes b;
    // The 18 visible characters, the 0x1A byte and the literal's terminator make the 20 bytes.
    // Three fixed words follow, so the first chunk starts at byte 26.
    put_text(b, "Interplay MVE File\x1A", 20);
    put_le(b, 0x001A, 2);
    put_le(b, 0x0100, 2);
    put_le(b, 0x1133, 2);
    append(b, mve_chunk(2, {mve_timer(66728, 1), mve_video_buffers(40, 25)}));
    // The sound setup is a chunk of its own after the video setup, so whether a sound stream
    // exists is not known until the demuxer has looked past the first chunk.
    if (audio) {
        Bytes d;
        put_le(d, 0, 2);
        put_le(d, 3, 2);  // stereo, 16-bit
        put_le(d, 22050, 2);
        put_le(d, 0, 4);
        append(b, mve_chunk(0, {mve_opcode(0x03, 0, d)}));
    }
    // A picture is split over opcodes 0x0F and 0x11, and both parts end up in one packet, in file
    // order. The sound opcode 0x08 starts with 6 bytes that are not samples, so its packet holds
    // 400 of the 406 bytes.
    append(b, mve_chunk(3, {palette_op, mve_opcode(0x08, 0, filler(6 + 400, 1)), mve_opcode(0x0F, 0, filler(30, 2)),
                             mve_opcode(0x11, 0, filler(90, 3))}));
    append(b, mve_chunk(3, {mve_opcode(0x0F, 0, filler(30, 4)), mve_opcode(0x11, 0, filler(70, 5))}));
    // The closing chunk of type 4 has no opcodes, and reading stops there.
    append(b, mve_chunk(4, {}));
    return b;
}

// Sound comes before the picture of the same chunk. The 66728 microseconds are 6005.52 ticks of
// the 90 kHz clock and are cut to 6005. The stream's rate is built from that cut step: 90000 /
// 6005 reduces by 5 to 18000 / 1201.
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
    // The rate the timestamps step at, in terms small enough for any encoder.
    EXPECT_EQ(in.c->streams[0]->base_frame_rate.num, 18000);
    EXPECT_EQ(in.c->streams[0]->base_frame_rate.den, 1201);
    EXPECT_EQ(end, ResultCode::Io);
    ASSERT_NE(video->palette_control, nullptr);
    EXPECT_TRUE(video->palette_control->palette_changed);
    // The 6-bit levels are scaled by 4 into 8-bit ones and packed as red, green, blue. Entry 3 is
    // (3, 6, 63), which becomes 0x0C18FC.
    EXPECT_EQ(video->palette_control->palette[3], uint32_t(3) << 18 | uint32_t(6) << 10 | uint32_t(63) << 2);
}

TEST(MveTest, VideoOnlyFilesAndBadOpcodes) {
    // A palette opcode with no entries is accepted, and without the sound setup the sound opcode
    // in the first frame chunk gives no packet.
    MemoryInput silent(mve_file(false, mve_palette(0, 0)), &mve_demuxer);
    ASSERT_EQ(silent.result, 0);
    EXPECT_EQ(silent.c->stream_count, 1u);
    const auto packets = silent.packets();
    ASSERT_EQ(packets.size(), 2u);  // the audio piece has no stream to go to
    EXPECT_EQ(packets[0].stream, 0);

    // Entries 250 to 259 run past the last index, 255. The palette sits in a frame chunk, so the
    // file opens and the error appears on the first read, before any packet is handed out.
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
    // A rate of 0 makes the frame time 0, and this is refused at opening because the timer is in
    // the setup chunk.
    append(no_timer, mve_chunk(2, {mve_timer(0, 1), mve_video_buffers(40, 25)}));
    MemoryInput zero_rate(no_timer, &mve_demuxer);
    EXPECT_EQ(zero_rate.result, ResultCode::Invalid);
}

// ---- Westwood AUD and VQA ----

Bytes aud_file(int rate, int flags, const std::vector<int> &chunks, uint32_t signature = 0xDEAF) {
    // The header is 12 bytes: the rate, 8 zero bytes, the flags and a type byte. Each chunk then
    // has an 8-byte head with its stored size, its decoded size and the signature.
    Bytes b;
    put_le(b, rate, 2);
    put_le(b, 0, 8);
    b.push_back(static_cast<uint8_t>(flags));
    b.push_back(99);
    for (size_t i = 0; i < chunks.size(); i++) {
        put_le(b, chunks[i], 2);
        // Each stored byte holds two 4-bit codes that decode to two 16-bit samples, so the decoded
        // size is four times the stored one. It must fit in 16 bits, which limits a chunk to 16383
        // bytes.
        put_le(b, chunks[i] * 4, 2);
        put_le(b, signature, 4);
        append(b, filler(chunks[i], uint8_t(i)));
    }
    return b;
}

// Two samples per byte shared by two channels make the first 1000-byte chunk last 1000 sample
// times, which is the second packet's timestamp. The bit rate follows the same way: 22050 * 2
// channels * 4 bits = 176400.
TEST(WestwoodTest, AudChunksCountTwoSamplesPerByte) {
    MemoryInput in(aud_file(22050, 3, {1000, 10}), &wsaud_demuxer);
    ASSERT_EQ(in.result, 0);
    const CodecSession *a = in.c->streams[0]->codec_session;
    EXPECT_EQ(a->codec_id, CodecIdentifier::WestwoodImaAdpcm);
    EXPECT_EQ(a->channels, 2);
    EXPECT_EQ(a->bit_rate, 176400);
    int end = 0;
    const auto packets = in.packets(&end);
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].payload, filler(1000, 0));
    EXPECT_EQ(packets[1].pts, 1000);
    EXPECT_EQ(end, ResultCode::Io);

    // The file header is valid, so opening succeeds. The signature stands in the chunk heads and
    // is checked when a chunk is read.
    MemoryInput bad(aud_file(22050, 0, {10}, 0xBEEF), &wsaud_demuxer);
    ASSERT_EQ(bad.result, 0);
    bad.packets(&end);
    EXPECT_EQ(end, ResultCode::Invalid);
}

// The high byte goes first, the reverse of put_le. The same limit of 8 bytes holds.
void put_be(Bytes &b, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; i--) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The size field gives the data without the head and without the padding. A chunk with 33 bytes of
// data and pad_odd set has 33 in its size field but takes 42 bytes, so a reader must skip the
// extra zero to find the next tag.
Bytes iff_chunk(const char *tag, const Bytes &data, bool pad_odd) {
    Bytes b;
    put_text(b, tag, 4);
    put_be(b, data.size(), 4);
    append(b, data);
    if (pad_odd && (data.size() & 1)) b.push_back(0);
    return b;
}

Bytes vqa_file(int version, int flags, int rate) {
    // The VQHD data holds the version at byte 0, the flags at 2, the width at 6, the height at 8
    // and the sample rate at 24. The FORM size is left at 0, and the demuxer accepts it. The
    // chunks after FINF mix even and odd sizes so that the padding gets tested.
    Bytes b;
    put_text(b, "FORM", 4);
    put_be(b, 0, 4);
    put_text(b, "WVQA", 4);
    Bytes h(42, 0);
    h[0] = uint8_t(version);
    h[2] = uint8_t(flags);
    h[6] = 64;  // width
    h[8] = 48;  // height
    h[24] = uint8_t(rate);
    h[25] = uint8_t(rate >> 8);
    append(b, iff_chunk("VQHD", h, false));
    append(b, iff_chunk("CINF", filler(6, 1), false));
    append(b, iff_chunk("FINF", filler(8, 2), false));
    append(b, iff_chunk("SND1", filler(33, 3), true));
    append(b, iff_chunk("VQFR", filler(40, 4), true));
    append(b, iff_chunk("XXXX", filler(5, 5), true));
    append(b, iff_chunk("SND0", filler(7, 6), true));
    append(b, iff_chunk("VQFR", filler(41, 7), true));
    return b;
}

// A rate of 0 in the header becomes 22050 Hz, and flag bit 0 announces sound. For version 1 the
// SND1 data is delivered, while the SND0 chunk and the unknown XXXX chunk are passed over. That
// leaves one sound packet and two pictures.
TEST(WestwoodTest, VqaVersionOneSoundAndPaddedChunks) {
    MemoryInput in(vqa_file(1, 1, 0), &wsvqa_demuxer);
    ASSERT_EQ(in.result, 0);
    ASSERT_EQ(in.c->stream_count, 2u);
    EXPECT_EQ(in.c->streams[0]->codec_session->width, 64);
    EXPECT_EQ(in.c->streams[0]->codec_session->extra_data_size, 42);
    const CodecSession *a = in.c->streams[1]->codec_session;
    EXPECT_EQ(a->codec_id, CodecIdentifier::WestwoodSnd1);
    EXPECT_EQ(a->sample_rate, 22050);
    EXPECT_EQ(a->channels, 1);
    const auto packets = in.packets();
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[0].stream, 1);
    EXPECT_EQ(packets[0].payload, filler(33, 3));
    EXPECT_EQ(packets[1].payload, filler(40, 4));
    EXPECT_EQ(packets[2].payload, filler(41, 7));

    // With the flag cleared no sound stream is made, although the SND chunks are still in the
    // file.
    MemoryInput silent(vqa_file(2, 0, 0), &wsvqa_demuxer);
    ASSERT_EQ(silent.result, 0);
    EXPECT_EQ(silent.c->stream_count, 1u);
    EXPECT_EQ(silent.packets().size(), 2u);  // sound without a stream is passed over
}

// ---- WC3 movies ----

Bytes le32_bytes(uint32_t v) {
    Bytes b;
    put_le(b, v, 4);
    return b;
}

Bytes wc3_file(uint32_t palettes_announced, int palettes, const std::vector<Bytes> &body) {
    // The chunk sizes are big-endian but the numbers inside the chunks are little-endian, which is
    // why le32_bytes is used for the data and put_be for the heads. The number of palettes is
    // announced in _PC_ at byte 8, apart from the PALT chunks themselves, so a test can make the
    // two disagree.
    Bytes b;
    put_text(b, "FORM", 4);
    put_be(b, 0, 4);
    put_text(b, "MOVE", 4);
    Bytes pc(8, 0);
    append(pc, le32_bytes(palettes_announced));
    append(b, iff_chunk("_PC_", pc, true));
    append(b, iff_chunk("SOND", filler(4, 1), true));
    Bytes size = le32_bytes(160);
    append(size, le32_bytes(100));
    append(b, iff_chunk("SIZE", size, true));
    append(b, iff_chunk("BNAM", Bytes{'i', 'n', 't', 'r', 'o'}, true));
    for (int i = 0; i < palettes; i++) {
        // All bytes of palette i have the value i, except for the first, which is 0x3F. The other
        // bytes therefore tell which palette was picked.
        Bytes p(768, uint8_t(i));
        p[0] = 0x3F;
        append(b, iff_chunk("PALT", p, true));
    }
    // The empty BRCH chunk ends the header. What follows it is read packet by packet.
    append(b, iff_chunk("BRCH", {}, true));
    for (const Bytes &chunk : body) append(b, chunk);
    return b;
}

// A SHOT chunk sets the palette for the pictures after it and gives no packet. Each AUDI chunk
// moves the clock on by 6000 ticks, 1/15 second at 90 kHz: the second sound chunk is at 6000, and
// the picture after it, with two sound chunks behind it, is at 12000. The broken TEXT chunk
// neither stops reading nor gives a packet.
TEST(Wc3Test, ShotsPickPalettesAndAudioDrivesTheClock) {
    Bytes text = {3, 'a', 'b', 'c', 200, 'x'};  // second length runs past the end
    MemoryInput in(wc3_file(2, 2, {iff_chunk("SHOT", le32_bytes(1), true), iff_chunk("VGA ", filler(22, 1), true),
                                   iff_chunk("AUDI", filler(30, 2), true), iff_chunk("TEXT", text, true),
                                   iff_chunk("AUDI", filler(30, 3), true), iff_chunk("VGA ", filler(20, 4), true)}),
                   &wc3_demuxer);
    ASSERT_EQ(in.result, 0);
    EXPECT_STREQ(in.c->title, "intro");
    const CodecSession *v = in.c->streams[0]->codec_session;
    EXPECT_EQ(v->width, 160);
    EXPECT_EQ(v->height, 100);
    const auto packets = in.packets();
    ASSERT_EQ(packets.size(), 4u);
    EXPECT_EQ(packets[0].payload, filler(22, 1));
    EXPECT_EQ(packets[0].pts, 0);
    EXPECT_EQ(packets[1].stream, 1);
    EXPECT_EQ(packets[2].pts, 6000);
    EXPECT_EQ(packets[3].pts, 12000);
    // Palette 1: the 6-bit 0x3F reads as 0xFC; 0x01 as 0x04.
    EXPECT_TRUE(v->palette_control->palette_changed);
    EXPECT_EQ(v->palette_control->palette[0], 0xFC0404u);
}

// The first two files have more palettes than they announce and fail at opening. The other two
// have a valid header and fail on reading: one asks for palette 1 when only palette 0 exists, the
// other holds an unknown tag, which this format refuses while the VQA test above skips one.
TEST(Wc3Test, UnknownChunksAndPaletteMisuseAreRefused) {
    MemoryInput extra(wc3_file(1, 2, {}), &wc3_demuxer);
    EXPECT_EQ(extra.result, ResultCode::Invalid);
    MemoryInput huge_count(wc3_file(0xFFFFFFFF, 1, {}), &wc3_demuxer);  // count taken as 0
    EXPECT_EQ(huge_count.result, ResultCode::Invalid);
    MemoryInput shot(wc3_file(1, 1, {iff_chunk("SHOT", le32_bytes(1), true)}), &wc3_demuxer);
    ASSERT_EQ(shot.result, 0);
    int end = 0;
    shot.packets(&end);
    EXPECT_EQ(end, ResultCode::Invalid);
    MemoryInput unknown(wc3_file(1, 1, {iff_chunk("ABCD", {}, true)}), &wc3_demuxer);
    ASSERT_EQ(unknown.result, 0);
    unknown.packets(&end);
    EXPECT_EQ(end, ResultCode::Invalid);
}

// ---- FLIC ----

Bytes flic_file(uint16_t magic, uint32_t speed, bool frame_at_16 = false) {
    // The full header is 128 bytes, with the magic at 4, the width at 8, the height at 10 and the
    // speed at 16, low byte first.
    Bytes h(128, 0);
    h[4] = uint8_t(magic);
    h[5] = uint8_t(magic >> 8);
    h[8] = 64;
    h[10] = 32;
    for (int i = 0; i < 4; i++) h[16 + i] = uint8_t(speed >> (8 * i));
    Bytes b = h;
    // Here the header is cut to 12 bytes, so the first chunk's size stands at 12 and its 0xF1FA
    // type at 16. That is where a full header keeps its speed, and finding a frame type there is
    // what sets the short layout apart.
    if (frame_at_16) {
        // The first frame chunk sits at byte 12.
        b.resize(12);
        put_le(b, 6 + 10, 4);
        put_le(b, 0xF1FA, 2);
        append(b, filler(10, 1));
    }
    // Chunk sizes include the 6-byte head, so the smallest possible size is 6. Both 0xF1FA and
    // 0xF5FA mark frames that are delivered.
    put_le(b, 6 + 4, 4);
    put_le(b, 0x1234, 2);  // not a frame: skipped
    append(b, filler(4, 2));
    put_le(b, 6 + 20, 4);
    put_le(b, 0xF1FA, 2);
    append(b, filler(20, 3));
    put_le(b, 6 + 8, 4);
    put_le(b, 0xF5FA, 2);
    append(b, filler(8, 4));
    return b;
}

// The magic decides the unit of the speed field. For 0xAF12 and 0xAF44 it is milliseconds: 66 * 90
// = 5940 and 40 * 90 = 3600 ticks. For 0xAF11 it is 1/70 second: 5 * 90000 / 70 = 6428. A speed of
// 0 falls back to 15 frames per second, 6000 ticks.
TEST(FlicTest, FrameStepsByKindAndTheShortHeader) {
    struct Case {
        uint16_t magic;
        uint32_t speed;
        int64_t step;
    };
    for (const Case &k : {Case{0xAF12, 66, 5940}, Case{0xAF12, 0, 6000}, Case{0xAF11, 5, 6428}, Case{0xAF44, 40, 3600}}) {
        MemoryInput in(flic_file(k.magic, k.speed), &flic_demuxer);
        ASSERT_EQ(in.result, 0);
        EXPECT_EQ(in.c->streams[0]->codec_session->extra_data_size, 128);
        const auto packets = in.packets();
        ASSERT_EQ(packets.size(), 2u) << k.magic;
        // The 6-byte chunk head stays on the packet: 6 + 20.
        EXPECT_EQ(packets[0].payload.size(), 26u);
        EXPECT_EQ(packets[1].pts, k.step) << k.magic << " " << k.speed;
    }
    // The speed passed here is overwritten by the first frame chunk, so the demuxer finds no speed
    // and uses the 6000-tick step. One frame at byte 12, two from the common tail and the four
    // added below make seven packets.
    Bytes short_file = flic_file(0xAF12, 0xF1FA, true);
    for (int i = 0; i < 4; i++) {
        put_le(short_file, 6 + 20, 4);
        put_le(short_file, 0xF1FA, 2);
        append(short_file, filler(20, uint8_t(i)));
    }
    MemoryInput short_header(short_file, &flic_demuxer);
    ASSERT_EQ(short_header.result, 0);
    EXPECT_EQ(short_header.c->streams[0]->codec_session->extra_data_size, 12);
    const auto packets = short_header.packets();
    ASSERT_EQ(packets.size(), 7u);
    EXPECT_EQ(packets[1].pts, 6000);

    Bytes looping = flic_file(0xAF12, 10);
    // Byte 128 is the low byte of the first chunk's size, right after the full header.
    looping[128] = 2;  // a chunk of 2 bytes would step backwards
    MemoryInput loop(looping, &flic_demuxer);
    ASSERT_EQ(loop.result, 0);
    int end = 0;
    loop.packets(&end);
    EXPECT_EQ(end, ResultCode::Invalid);
}

// ---- Smacker ----

struct SmackerFrame {
    // Becomes bit 0 of the frame's entry in the size table.
    bool key;
    Bytes palette;                                 // commands, empty: none
    // The data is written in the order of this list, while the flags byte records just which
    // tracks are present, so the file keeps no other trace of the order.
    std::vector<std::pair<int, Bytes>> audio;      // track, data
    Bytes video;
};

Bytes smacker_file(int32_t rate_word, const std::vector<uint32_t> &audio_rates, const std::vector<SmackerFrame> &frames) {
    // The fixed part is 26 words, 104 bytes: the frame count is at 12, the rate at 16, the tree
    // size at 52, the four tree sizes at 56 and the seven track rates at 72. The size table starts
    // at 104, followed by one flags byte per frame, the trees and then the frame bodies. Tests
    // patch bytes by these offsets.
    Bytes b;
    put_text(b, "SMK2", 4);
    put_le(b, 32, 4);
    put_le(b, 16, 4);
    put_le(b, frames.size(), 4);
    put_le(b, uint32_t(rate_word), 4);
    put_le(b, 0, 4);
    for (int i = 0; i < 7; i++) put_le(b, 0, 4);
    const Bytes trees = filler(10, 9);
    put_le(b, trees.size(), 4);
    for (int i = 0; i < 4; i++) put_le(b, 1 + i, 4);
    for (int i = 0; i < 7; i++) put_le(b, i < int(audio_rates.size()) ? audio_rates[i] : 0, 4);
    put_le(b, 0, 4);
    std::vector<Bytes> bodies;
    for (const SmackerFrame &f : frames) {
        Bytes body;
        if (!f.palette.empty()) {
            // The length byte counts units of 4 bytes and includes itself, so it is (n + 1) / 4
            // rounded up. Six command bytes give (6 + 1 + 3) / 4 = 2 units: the length byte, the
            // six commands and one byte of padding.
            const size_t length = (f.palette.size() + 1 + 3) / 4;
            body.push_back(uint8_t(length));
            Bytes commands = f.palette;
            commands.resize(4 * length - 1, 0x80);  // padded with skips
            append(body, commands);
        }
        for (const auto &[track, data] : f.audio) {
            // The size of a sound chunk includes its own 4 bytes, so 100 bytes of data are
            // announced as 104.
            put_le(body, data.size() + 4, 4);
            append(body, data);
        }
        append(body, f.video);
        // The two low bits of a table entry are not part of the size. A body whose length is not a
        // multiple of 4 would turn into a wrong flag and a wrong size.
        EXPECT_EQ(body.size() % 4, 0u) << "frame sizes keep flags in their low bits";
        bodies.push_back(body);
        put_le(b, body.size() | (f.key ? 1 : 0), 4);
    }
    for (const SmackerFrame &f : frames) {
        uint8_t flags = f.palette.empty() ? 0 : 1;
        // Bit 0 stands for the palette and bit 1 + track for a sound track: 2 for track 0 and 4
        // for track 1.
        for (const auto &[track, data] : f.audio) flags |= uint8_t(2 << track);
        b.push_back(flags);
    }
    append(b, trees);
    for (const Bytes &body : bodies) append(b, body);
    return b;
}

// The negative rate word counts units of 10 microseconds, so -6667 is 6667/100000 second. The
// first body has a palette, two tracks and a picture and gives three packets; the second has one
// track less and gives two. The picture packet comes before the sound of its frame, although the
// file stores the sound first.
TEST(SmackerTest, PaletteAudioOrderAndTimeUnits) {
    // The low bits hold the sample rate. Bits 28 and 29 mark stereo and 16-bit samples, and bit 31
    // marks compressed sound, which selects the other codec.
    const uint32_t pcm_stereo = 22050 | 1u << 28 | 1u << 29;
    const uint32_t compressed = 11025 | 1u << 31;
    Bytes palette = {0x3F, 0x00, 0x20};           // entry 0: (63, 0, 32)
    append(palette, {0x81});                      // skip entries 1-2
    append(palette, {0x41, 0x00});                // entries 3-4 from the previous palette's 0-1
    Bytes packed = le32_bytes(4000);              // decoded size of the compressed chunk
    append(packed, filler(16, 5));
    MemoryInput in(smacker_file(-6667, {pcm_stereo, compressed},
                                {{true, palette, {{0, filler(100, 1)}, {1, packed}}, filler(52, 2)},
                                 {false, {0x84, 0x40, 0x00}, {{0, filler(60, 3)}}, filler(32, 4)}}),
                   &smacker_demuxer);
    ASSERT_EQ(in.result, 0);
    ASSERT_EQ(in.c->stream_count, 3u);
    const ContainerStream *video = in.c->streams[0];
    EXPECT_EQ(video->time_unit.num, 6667);
    EXPECT_EQ(video->time_unit.den, 100000);
    // The four tree sizes, 16 bytes, are put in front of the 10 bytes of trees.
    EXPECT_EQ(video->codec_session->extra_data_size, 26);
    EXPECT_EQ(video->codec_session->extra_data[0], 1);  // map tree size first
    EXPECT_EQ(in.c->streams[1]->codec_session->codec_id, CodecIdentifier::Pcm16Le);
    EXPECT_EQ(in.c->streams[2]->codec_session->codec_id, CodecIdentifier::SmackerAudio);
    int end = 0;
    const auto packets = in.packets(&end);
    EXPECT_EQ(end, ResultCode::Io);
    ASSERT_EQ(packets.size(), 5u);
    EXPECT_EQ(packets[0].stream, 0);
    // A picture packet is one flags byte, the full palette of 256 triples and the picture data, so
    // the decoder never sees the palette commands.
    ASSERT_EQ(packets[0].payload.size(), 1u + 768u + 52u);
    EXPECT_EQ(packets[0].payload[0], 3);  // palette changed, key frame
    // The 6-bit levels are spread over 8 bits by repeating their high bits: 63 becomes 0xFF, and
    // 32 becomes 32 * 4 + 32 / 16 = 130, which is 0x82.
    const Bytes entry0 = {0xFF, 0x00, 0x82};
    EXPECT_EQ(Bytes(packets[0].payload.begin() + 1, packets[0].payload.begin() + 4), entry0);
    // Bytes 10 to 12 are entry 3. It was copied from entry 0 of the previous palette, which is
    // black before the first frame, and not from the entry 0 that this frame has just set.
    EXPECT_EQ(Bytes(packets[0].payload.begin() + 10, packets[0].payload.begin() + 13), Bytes(3, 0));
    EXPECT_EQ(packets[1].stream, 2);  // track 1 first, then track 0
    EXPECT_EQ(packets[2].stream, 1);
    EXPECT_EQ(packets[2].payload, filler(100, 1));
    EXPECT_EQ(packets[3].payload[0], 1);  // changed, not a key frame
    // The second frame skips five entries with 0x84 and then copies one from entry 0, so entry 5,
    // at 1 + 5 * 3 = 16, takes the colour set by the first frame. This shows that the palette is
    // carried over between frames.
    EXPECT_EQ(Bytes(packets[3].payload.begin() + 16, packets[3].payload.begin() + 19), entry0);
    EXPECT_EQ(packets[4].pts, 100);       // PCM counts its own bytes

    // A positive rate word is in milliseconds: 40 ms per frame is 1/25 second.
    MemoryInput rate(smacker_file(40, {}, {{true, {}, {}, filler(4, 1)}}), &smacker_demuxer);
    ASSERT_EQ(rate.result, 0);
    EXPECT_EQ(rate.c->streams[0]->time_unit.num, 1);
    EXPECT_EQ(rate.c->streams[0]->time_unit.den, 25);
}

TEST(SmackerTest, SizesThatCannotFitAreRefused) {
    Bytes file = smacker_file(40, {22050}, {{true, {}, {{0, filler(100, 1)}}, filler(4, 1)}});
    // The frame table says 20 bytes while its audio chunk alone claims 104.
    file[104] = 20;
    MemoryInput in(file, &smacker_demuxer);
    ASSERT_EQ(in.result, 0);
    int end = 0;
    EXPECT_TRUE(in.packets(&end).empty());
    EXPECT_EQ(end, ResultCode::Invalid);

    Bytes frames = smacker_file(40, {}, {});
    frames[12] = 0;
    frames[13] = 0;
    frames[14] = 0;
    frames[15] = 1;  // 2^24 frames
    MemoryInput too_many(frames, &smacker_demuxer);
    EXPECT_LT(too_many.result, 0);
    Bytes trees = smacker_file(40, {}, {});
    // Byte 55 is the top byte of the tree size, which then reads 0x4000000A.
    trees[55] = 0x40;  // tree size above 0x3FFFFFFE
    MemoryInput big_trees(trees, &smacker_demuxer);
    EXPECT_LT(big_trees.result, 0);
}

// ---- 4XM ----

Bytes riff_chunk(const char *tag, const Bytes &data) {
    // The size leaves out the 8-byte head, and odd data is not padded, so the tests that use this
    // helper place the next chunk directly behind it.
    Bytes b;
    put_text(b, tag, 4);
    put_le(b, data.size(), 4);
    append(b, data);
    return b;
}

Bytes fourxm_strk(uint32_t track, int adpcm, int channels, int rate, int bits) {
    Bytes d(40, 0);
    // The offsets count from the start of the record with its 8-byte head, while d holds the data
    // alone, hence the subtraction. The last field, at 44, fills d[36] to d[39] and so just fits
    // the 40 bytes.
    auto set = [&](int at, uint32_t v) {
        for (int k = 0; k < 4; k++) d[at - 8 + k] = uint8_t(v >> (8 * k));
    };
    set(8, track);
    set(12, uint32_t(adpcm));
    set(36, uint32_t(channels));
    set(40, uint32_t(rate));
    set(44, uint32_t(bits));
    return riff_chunk("strk", d);
}

Bytes fourxm_file(const std::vector<Bytes> &records, const std::vector<Bytes> &frames) {
    // The lists are nested from the inside out, because each size must be known before its head is
    // written: the records go into HEAD, each frame into a FRAM list inside MOVI, and both lists
    // into the outer RIFF chunk.
    Bytes head;
    put_text(head, "HEAD", 4);
    Bytes std_(12, 0);
    const float fps = 15.0f;
    // The rate is a float at byte 4 of the data, copied in host order. The test reads it back as a
    // time unit of 1/15.
    std::memcpy(std_.data() + 4, &fps, 4);
    append(head, riff_chunk("std_", std_));
    Bytes vtrk(68, 0);
    vtrk[28] = 64;  // width at record offset 36
    vtrk[32] = 48;  // height at 40
    append(head, riff_chunk("vtrk", vtrk));
    for (const Bytes &r : records) append(head, r);
    Bytes movi;
    put_text(movi, "MOVI", 4);
    for (const Bytes &f : frames) {
        Bytes list;
        put_text(list, "FRAM", 4);
        append(list, f);
        append(movi, riff_chunk("LIST", list));
    }
    Bytes body;
    put_text(body, "4XMV", 4);
    append(body, riff_chunk("LIST", head));
    append(body, riff_chunk("LIST", movi));
    return riff_chunk("RIFF", body);
}

Bytes fourxm_sound(uint32_t track, const Bytes &data) {
    // A sound chunk starts with 8 bytes that are not samples, the track number and the decoded
    // size, and the packet leaves them out.
    Bytes d = le32_bytes(track);
    append(d, le32_bytes(uint32_t(data.size()) * 4));
    append(d, data);
    return riff_chunk("snd_", d);
}

// Both tracks become streams, but the chunk for track 1 gives no packet. That leaves a picture and
// a sound for each of the two frames. Picture times count frames, and sound times count samples.
TEST(FourXmTest, OnlyTheFirstSoundTrackIsDelivered) {
    Bytes frame1 = riff_chunk("ifrm", filler(30, 1));
    append(frame1, fourxm_sound(0, filler(44, 2)));
    append(frame1, fourxm_sound(1, filler(44, 3)));
    Bytes frame2 = riff_chunk("pfrm", filler(20, 4));
    append(frame2, fourxm_sound(0, filler(44, 5)));
    MemoryInput in(fourxm_file({fourxm_strk(0, 1, 2, 22050, 16), fourxm_strk(1, 0, 1, 11025, 8)}, {frame1, frame2}),
                   &fourxm_demuxer);
    ASSERT_EQ(in.result, 0);
    ASSERT_EQ(in.c->stream_count, 3u);
    EXPECT_EQ(in.c->streams[0]->codec_session->width, 64);
    EXPECT_EQ(in.c->streams[0]->time_unit.den, 15);
    EXPECT_EQ(in.c->streams[1]->codec_session->codec_id, CodecIdentifier::FourXmAdpcm);
    EXPECT_EQ(in.c->streams[2]->codec_session->codec_id, CodecIdentifier::Pcm8Unsigned);
    int end = 0;
    const auto packets = in.packets(&end);
    ASSERT_EQ(packets.size(), 4u);
    EXPECT_EQ(packets[0].pts, 0);
    EXPECT_EQ(packets[0].payload, riff_chunk("ifrm", filler(30, 1)));  // chunk head kept
    EXPECT_EQ(packets[1].stream, 1);
    EXPECT_EQ(packets[1].payload, filler(44, 2));
    EXPECT_EQ(packets[2].pts, 1);
    EXPECT_EQ(packets[3].pts, 40);  // (44 - 2*2) / 2 * 2 ADPCM samples
    EXPECT_EQ(end, ResultCode::Io);
}

TEST(FourXmTest, BadRecordsAreRefused) {
    // A track without channels would make sizes and durations per channel meaningless, so it is
    // refused at opening.
    MemoryInput silent_track(fourxm_file({fourxm_strk(0, 0, 0, 22050, 16)}, {}), &fourxm_demuxer);
    EXPECT_LT(silent_track.result, 0);
    // A track number far beyond the number of records must not be used to size or index a table of
    // tracks.
    MemoryInput far_track(fourxm_file({fourxm_strk(100000, 0, 1, 22050, 16)}, {}), &fourxm_demuxer);
    EXPECT_LT(far_track.result, 0);
    Bytes wrong = fourxm_strk(0, 0, 1, 22050, 16);
    wrong[4] = 36;  // record size other than 40
    MemoryInput bad_size(fourxm_file({wrong}, {}), &fourxm_demuxer);
    EXPECT_EQ(bad_size.result, ResultCode::Invalid);
}

// ---- Electronic Arts ----

Bytes ea_file(int channels, int compression, const std::vector<Bytes> &blocks) {
    // After the 4-byte platform mark the header is a list of tag, length and value: 0x82 holds the
    // channel count and 0x83 the compression. 0xFD has no length byte, 0x8A has a length of 0, and
    // 0xFF ends the list.
    Bytes header = {'P', 'T', 0, 0, 0x80, 1, 5, 0xFD, 0x82, 1, uint8_t(channels), 0x83, 1, uint8_t(compression),
                    0x85, 2, 0x10, 0x00, 0x8A, 0, 0xFF};
    Bytes b;
    put_text(b, "SCHl", 4);
    // Block sizes in this format include the 8-byte head, for the header block as for the ones
    // ea_block makes.
    put_le(b, header.size() + 8, 4);
    append(b, header);
    for (const Bytes &block : blocks) append(b, block);
    return b;
}

Bytes ea_block(const char *tag, const Bytes &data) {
    Bytes b;
    put_text(b, tag, 4);
    put_le(b, data.size() + 8, 4);
    append(b, data);
    return b;
}

// SCDl blocks give packets, the SCCl block is skipped, and SCEl ends the stream, so the SCDl after
// it is not read. The second timestamp, 988, is the first block's 1000 bytes less 12: those 12 add
// no time, and each other byte holds one 4-bit sample per channel.
TEST(ElectronicArtsTest, DataBlocksUpToTheEnd) {
    MemoryInput in(ea_file(2, 7, {ea_block("SCDl", filler(1000, 1)), ea_block("SCCl", filler(4, 2)),
                                  ea_block("SCDl", filler(100, 3)), ea_block("SCEl", {}), ea_block("SCDl", filler(9, 1))}),
                   &ea_demuxer);
    ASSERT_EQ(in.result, 0);
    EXPECT_EQ(in.c->streams[0]->codec_session->codec_id, CodecIdentifier::ElectronicArtsAdpcm);
    int end = 0;
    const auto packets = in.packets(&end);
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].payload, filler(1000, 1));
    EXPECT_EQ(packets[1].pts, 988);
    EXPECT_EQ(end, ResultCode::Io);

    // One channel with the same compression is refused at opening, and the code is Io here, not
    // Invalid.
    MemoryInput mono(ea_file(1, 7, {}), &ea_demuxer);
    EXPECT_EQ(mono.result, ResultCode::Io);
    Bytes tiny = ea_file(2, 7, {ea_block("SCDl", {})});
    // The block consists of its head alone, so 4 from the end is the low byte of its size, which
    // falls from 8 to 3. Following such a size would move the reader back into the same block.
    tiny[tiny.size() - 4] = 3;  // a block smaller than its own head
    MemoryInput backwards(tiny, &ea_demuxer);
    ASSERT_EQ(backwards.result, 0);
    backwards.packets(&end);
    EXPECT_EQ(end, ResultCode::Invalid);
}

// ---- DXA ----

Bytes dxa_file(int flags, int32_t rate_word, const std::vector<Bytes> &chunks, const Bytes &wave = {}) {
    // This header is big-endian, unlike the WAV file that may be embedded behind it. The sound is
    // stored once, as a whole, in front of the frames.
    Bytes b;
    put_text(b, "DEXA", 4);
    b.push_back(uint8_t(flags));
    // The frame count is fixed at 3 whatever chunks are passed in. The demuxer divides the sound
    // by this count, so the packet sizes in the test depend on it.
    put_be(b, 3, 2);
    put_be(b, uint32_t(rate_word), 4);
    put_be(b, 64, 2);
    put_be(b, 48, 2);
    if (!wave.empty()) {
        put_text(b, "WAVE", 4);
        put_be(b, wave.size(), 4);
        append(b, wave);
    }
    for (const Bytes &chunk : chunks) append(b, chunk);
    return b;
}

Bytes wav_file(const Bytes &samples) {
    // Mono 16-bit PCM: 2 bytes per sample, and so 22050 * 2 = 44100 bytes per second.
    Bytes fmt;
    put_le(fmt, 1, 2);
    put_le(fmt, 1, 2);
    put_le(fmt, 22050, 4);
    put_le(fmt, 44100, 4);
    put_le(fmt, 2, 2);
    put_le(fmt, 16, 2);
    Bytes body;
    put_text(body, "WAVE", 4);
    append(body, riff_chunk("fmt ", fmt));
    append(body, riff_chunk("data", samples));
    return riff_chunk("RIFF", body);
}

Bytes dxa_frame(const Bytes &data) {
    // A frame head is 9 bytes: the tag, a type byte and the size, which leaves out the head. The
    // packets keep it.
    Bytes b;
    put_text(b, "FRAM", 4);
    b.push_back(2);
    put_be(b, data.size(), 4);
    append(b, data);
    return b;
}

// The sound is dealt out one piece before each picture. 100 bytes over 3 frames are 33.3, rounded
// up to a whole 16-bit sample as 34, so the pieces are 34, 34 and the remaining 32. The CMAP chunk
// is put in front of the next frame, and a NULL frame is a packet of its own.
TEST(DxaTest, SoundAndPicturesAlternateWithPalettesInFront) {
    Bytes cmap;
    put_text(cmap, "CMAP", 4);
    append(cmap, filler(768, 1));
    MemoryInput in(dxa_file(0x80, -6667, {cmap, dxa_frame(filler(40, 2)), Bytes{'N', 'U', 'L', 'L'}, dxa_frame(filler(9, 3))},
                            wav_file(filler(100, 4))),
                   &dxa_demuxer);
    ASSERT_EQ(in.result, 0);
    ASSERT_EQ(in.c->stream_count, 2u);
    EXPECT_EQ(in.c->streams[0]->codec_session->height, 24);  // halved
    EXPECT_EQ(in.c->streams[0]->time_unit.num, 6667);
    EXPECT_EQ(in.c->streams[0]->time_unit.den, 100000);
    int end = 0;
    const auto packets = in.packets(&end);
    ASSERT_EQ(packets.size(), 6u);
    EXPECT_EQ(packets[0].stream, 1);
    EXPECT_EQ(packets[0].payload.size(), 34u);  // 100 bytes over 3 frames, whole sample pairs
    EXPECT_EQ(packets[1].stream, 0);
    Bytes first = cmap;
    append(first, dxa_frame(filler(40, 2)));
    EXPECT_EQ(packets[1].payload, first);
    EXPECT_EQ(packets[3].payload, (Bytes{'N', 'U', 'L', 'L'}));
    EXPECT_EQ(packets[4].payload.size(), 32u);
    EXPECT_EQ(packets[5].payload, dxa_frame(filler(9, 3)));
    EXPECT_EQ(end, ResultCode::Io);

    // A rate word of 0 falls back to 10 frames per second.
    MemoryInput rate(dxa_file(0, 0, {dxa_frame({})}), &dxa_demuxer);
    ASSERT_EQ(rate.result, 0);
    EXPECT_EQ(rate.c->streams[0]->time_unit.num, 1);
    EXPECT_EQ(rate.c->streams[0]->time_unit.den, 10);
    Bytes huge = dxa_file(0, 40, {dxa_frame({})});
    // The frame has no data, so its big-endian size is the last 4 bytes of the file, and setting
    // the first of them gives 0x01000000.
    huge[huge.size() - 4] = 1;  // 16 MiB frame
    MemoryInput too_big(huge, &dxa_demuxer);
    ASSERT_EQ(too_big.result, 0);
    too_big.packets(&end);
    EXPECT_EQ(end, -1);
}

// ---- Sega FILM ----

struct FilmEntry {
    // 0xFFFFFFFF marks sound. For a picture, the low 31 bits are its time in ticks of the base
    // clock, and a set top bit means that it is not a key frame.
    uint32_t info1;
    Bytes data;
};

Bytes film_file(int channels, int bits, const std::vector<FilmEntry> &entries) {
    // The FDSC chunk is exactly 32 bytes with its head, as its size field says. The STAB chunk
    // therefore starts at byte 16 + 32 = 48.
    Bytes fdsc;
    put_text(fdsc, "FDSC", 4);
    put_be(fdsc, 32, 4);
    put_text(fdsc, "cvid", 4);
    put_be(fdsc, 48, 4);  // height
    put_be(fdsc, 64, 4);  // width
    fdsc.push_back(24);
    fdsc.push_back(uint8_t(channels));
    fdsc.push_back(uint8_t(bits));
    fdsc.push_back(0);
    put_be(fdsc, 22050, 2);
    put_be(fdsc, 0, 6);
    Bytes stab;
    put_text(stab, "STAB", 4);
    put_be(stab, 16 + 16 * entries.size(), 4);
    put_be(stab, 600, 4);  // base clock
    put_be(stab, entries.size(), 4);
    Bytes data;
    for (const FilmEntry &e : entries) {
        // Offsets count from the start of the sample data and not from the start of the file, so
        // the current length of data is the offset of the next entry.
        put_be(stab, data.size(), 4);
        put_be(stab, e.data.size(), 4);
        put_be(stab, e.info1, 4);
        put_be(stab, 0, 4);
        append(data, e.data);
    }
    Bytes b;
    put_text(b, "FILM", 4);
    // The size covers the header and both chunks, which makes it the file position where the
    // sample data begins.
    put_be(b, 16 + fdsc.size() + stab.size(), 4);
    put_text(b, "1.09", 4);
    put_be(b, 0, 4);
    append(b, fdsc);
    append(b, stab);
    append(b, data);
    return b;
}

// Stereo is stored with all left samples first and then all right ones, and the demuxer
// interleaves them. Picture times come straight from the table, while sound times are counted from
// the samples delivered so far.
TEST(FilmTest, SampleTableGivesTimesKeysAndInterleavedStereo) {
    const Bytes stereo = {'L', '0', 'L', '1', 'L', '2', 'L', '3', 'R', '0', 'R', '1', 'R', '2', 'R', '3'};
    MemoryInput in(film_file(2, 16, {{0, filler(30, 1)}, {0xFFFFFFFF, stereo}, {0x80000000u | 291, filler(20, 2)},
                                     {0xFFFFFFFF, filler(8, 3)}}),
                   &film_demuxer);
    ASSERT_EQ(in.result, 0);
    ASSERT_EQ(in.c->stream_count, 2u);
    EXPECT_EQ(in.c->streams[0]->codec_session->codec_id, CodecIdentifier::Cinepak);
    EXPECT_EQ(in.c->streams[0]->codec_session->width, 64);
    EXPECT_EQ(in.c->streams[1]->codec_session->codec_id, CodecIdentifier::Pcm16Be);
    EXPECT_EQ(in.c->streams[0]->time_unit.den, 600);
    const auto packets = in.packets();
    ASSERT_EQ(packets.size(), 4u);
    EXPECT_TRUE(packets[0].flags & PacketFlag::Key);
    const Bytes interleaved = {'L', '0', 'R', '0', 'L', '1', 'R', '1', 'L', '2', 'R', '2', 'L', '3', 'R', '3'};
    EXPECT_EQ(packets[1].payload, interleaved);
    EXPECT_EQ(packets[2].pts, 291);
    EXPECT_FALSE(packets[2].flags & PacketFlag::Key);
    // The 16 bytes before it hold four stereo frames of 4 bytes. 4 * 600 / 22050 is 2400 / 22050,
    // which is 0 in whole ticks.
    EXPECT_EQ(packets[3].pts, 4 * 600 / 22050);  // four stereo frames before it

    Bytes huge = film_file(1, 8, {});
    // STAB starts at byte 48 and its entry count is at 60, so this sets the top byte of the count.
    // At 16 bytes each, 2^28 entries would need a table of 4 GiB.
    huge[16 + 32 + 12] = 0x10;  // sample count 2^28
    MemoryInput refused(huge, &film_demuxer);
    EXPECT_LT(refused.result, 0);
}

// ---- THP ----

Bytes thp_file(bool audio, const std::vector<std::pair<Bytes, Bytes>> &frames, bool zero_next_size = false) {
    // The first frame follows the 48-byte header, the component list of 4 + 16 bytes and 8 bytes
    // of information for each stream: 76 without sound and 84 with it.
    const uint32_t components = 0x30, first = 0x30 + 4 + 16 + 8 + (audio ? 8 : 0);
    std::vector<Bytes> bodies;
    for (const auto &[video, sound] : frames) {
        Bytes f;
        put_be(f, 0, 4);  // next size, patched below
        put_be(f, 0, 4);
        put_be(f, video.size(), 4);
        if (audio) put_be(f, sound.size(), 4);
        append(f, video);
        if (audio) append(f, sound);
        bodies.push_back(f);
    }
    // Each frame begins with the size of the next one, so the bodies must be complete before the
    // links can be filled in. The last frame keeps 0. With zero_next_size the links stay 0
    // throughout.
    for (size_t i = 0; i + 1 < bodies.size(); i++) {
        const uint32_t next = zero_next_size ? 0 : uint32_t(bodies[i + 1].size());
        for (int k = 0; k < 4; k++) bodies[i][k] = uint8_t(next >> (24 - 8 * k));
    }
    Bytes b = {'T', 'H', 'P', 0};
    put_be(b, 0x10000, 4);
    put_be(b, 0, 8);
    const float fps = 29.97f;
    uint32_t bits;
    // The bits of the float are moved into an integer so that put_be can write them high byte
    // first on any host.
    std::memcpy(&bits, &fps, 4);
    put_be(b, bits, 4);
    put_be(b, frames.size(), 4);
    put_be(b, bodies.empty() ? 0 : bodies[0].size(), 4);
    put_be(b, 0, 4);
    put_be(b, components, 4);
    put_be(b, 0, 4);
    put_be(b, first, 4);
    put_be(b, 0, 4);
    put_be(b, audio ? 2 : 1, 4);
    // There is room for 16 components, and unused places hold 0xFF. Type 0 is video and type 1 is
    // sound.
    Bytes types(16, 0xFF);
    types[0] = 0;
    if (audio) types[1] = 1;
    append(b, types);
    put_be(b, 64, 4);
    put_be(b, 48, 4);
    if (audio) {
        put_be(b, 2, 4);
        put_be(b, 32000, 4);
    }
    // The offset of the first frame was written into the header before the rest existed. This
    // check catches a change to the layout that would leave that offset wrong.
    EXPECT_EQ(b.size(), first);
    for (const Bytes &f : bodies) append(b, f);
    return b;
}

// The first frame's size comes from the file header, and later sizes from the frame before. Each
// frame gives its picture and then its sound, both without the frame head.
TEST(ThpTest, FramesFollowTheChainVideoThenSound) {
    MemoryInput in(thp_file(true, {{filler(40, 1), filler(12, 2)}, {filler(30, 3), filler(14, 4)}}), &thp_demuxer);
    ASSERT_EQ(in.result, 0);
    ASSERT_EQ(in.c->stream_count, 2u);
    EXPECT_EQ(in.c->streams[0]->codec_session->width, 64);
    EXPECT_EQ(in.c->streams[1]->codec_session->sample_rate, 32000);
    int end = 0;
    const auto packets = in.packets(&end);
    ASSERT_EQ(packets.size(), 4u);
    EXPECT_EQ(packets[0].payload, filler(40, 1));
    EXPECT_EQ(packets[1].stream, 1);
    EXPECT_EQ(packets[3].payload, filler(14, 4));
    EXPECT_EQ(end, ResultCode::Io);

    // A chain that points at its own frame ends instead of repeating it.
    MemoryInput stuck(thp_file(false, {{filler(10, 1), {}}, {filler(10, 2), {}}, {filler(10, 3), {}}}, true),
                      &thp_demuxer);
    ASSERT_EQ(stuck.result, 0);
    EXPECT_EQ(stuck.packets().size(), 2u);  // the header gives the first step
}

// ---- PlayStation STR ----

Bytes str_sector(int channel, bool video, int chunk, int chunks, uint32_t frame_size, uint8_t seed) {
    // A raw CD sector is 2352 bytes and starts with the 12-byte sync pattern. The channel is at
    // 17, the sector kind at 18 and the sound coding at 19.
    Bytes s(2352, 0);
    std::memcpy(s.data(), "\0\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\0", 12);
    s[17] = uint8_t(channel);
    s[18] = video ? 8 : 4;
    s[19] = video ? 0 : 1;  // stereo, 37800 Hz, 4-bit
    if (video) {
        const uint32_t magic = 0x80010160;
        for (int k = 0; k < 4; k++) s[24 + k] = uint8_t(magic >> (8 * k));
        // A picture sector carries its own index, the number of sectors in the frame and the
        // frame's total size. Picture data starts at byte 56, and a frame takes at most 2016 bytes
        // of it from one sector, although the loop below fills the sector to its end.
        s[28] = uint8_t(chunk);
        s[30] = uint8_t(chunks);
        for (int k = 0; k < 4; k++) s[36 + k] = uint8_t(frame_size >> (8 * k));
        s[40] = 64;
        s[42] = 48;
        for (int i = 56; i < 2352; i++) s[i] = uint8_t(seed + i);
    } else {
        for (int i = 24; i < 24 + 2304; i++) s[i] = uint8_t(seed + i);
    }
    return s;
}

// A 5000-byte frame needs three sectors: two full ones give 4032 bytes and the third the remaining
// 968. The picture is complete only at its last sector, so the sound sector between them comes out
// first. Picture and sound may sit on different channels, here 1 and 0.
TEST(StrTest, VideoFramesSpanSectorsAndAudioSectorsStandAlone) {
    Bytes file;
    put_text(file, "RIFF", 4);
    put_le(file, 0, 4);
    put_text(file, "CDXA", 4);
    // The RIFF header takes 44 bytes, and the first sector follows directly.
    file.resize(44, 0);
    append(file, str_sector(1, true, 0, 3, 5000, 1));
    append(file, str_sector(0, false, 0, 0, 0, 2));
    append(file, str_sector(1, true, 1, 3, 5000, 3));
    append(file, str_sector(3, true, 0, 1, 100, 9));  // another channel: ignored
    append(file, str_sector(1, true, 2, 3, 5000, 4));
    ProbeBuffer probe{"x.str", file.data(), int(file.size())};
    EXPECT_EQ(str_demuxer.probe(&probe), 50);
    MemoryInput in(file, &str_demuxer);
    ASSERT_EQ(in.result, 0);
    ASSERT_EQ(in.c->stream_count, 2u);
    EXPECT_EQ(in.c->streams[1]->codec_session->sample_rate, 37800);
    EXPECT_EQ(in.c->streams[1]->codec_session->channels, 2);
    const auto packets = in.packets();
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].stream, 1);
    EXPECT_EQ(packets[0].payload.size(), 2304u);
    ASSERT_EQ(packets[1].payload.size(), 5000u);
    const Bytes last = str_sector(1, true, 2, 3, 5000, 4);
    EXPECT_EQ(Bytes(packets[1].payload.begin() + 4032, packets[1].payload.end()), Bytes(last.begin() + 56, last.begin() + 56 + 968));
}

// ---- idcin and Delphine CIN ----

Bytes idcin_file(uint32_t rate, uint32_t bytes, uint32_t channels, const std::vector<Bytes> &palettes, int frames,
                 int audio_a = 0, int audio_b = 0) {
    // Five words for width, height, rate, sample size and channels are followed by a 65536-byte
    // table, so the frames start at byte 65556.
    Bytes b;
    for (uint32_t v : {64u, 48u, rate, bytes, channels}) put_le(b, v, 4);
    append(b, Bytes(65536, 7));
    for (int f = 0; f < frames; f++) {
        const bool with_palette = f < int(palettes.size());
        // The command word is 0 for a plain frame, 1 for a frame with a palette and 2 for the end
        // of the file. The size written below counts the 4-byte word after it as well as the
        // picture data.
        put_le(b, with_palette ? 1 : 0, 4);
        if (with_palette) append(b, palettes[f]);
        put_le(b, 4 + 10, 4);
        put_le(b, 0, 4);
        append(b, filler(10, uint8_t(f)));
        // The sound pieces have no size in the file. The demuxer works the size out from the rate,
        // so audio_a and audio_b must match that calculation, or the next command word is read
        // from the wrong place.
        if (rate) append(b, filler(f % 2 ? audio_b : audio_a, 5));
    }
    put_le(b, 2, 4);
    return b;
}

// At 14 frames per second, 11025 Hz gives 787.5 samples per frame, so pieces of 787 and 788
// samples take turns: 1574 and 1576 bytes. At 22050 Hz it is an even 1575 samples, 3150 bytes each
// time. Pictures step by 90000 / 14 = 6428 ticks.
TEST(IdCinTest, AudioChunksAlternateAndPalettesScale) {
    MemoryInput in(idcin_file(11025, 2, 1, {Bytes(768, 63)}, 3, 1574, 1576), &idcin_demuxer);
    ASSERT_EQ(in.result, 0);
    ASSERT_EQ(in.c->stream_count, 2u);
    int end = 0;
    const auto packets = in.packets(&end);
    ASSERT_EQ(packets.size(), 6u);
    EXPECT_EQ(packets[1].payload.size(), 1574u);
    EXPECT_EQ(packets[3].payload.size(), 1576u);
    EXPECT_EQ(packets[2].pts, 6428);
    EXPECT_EQ(end, ResultCode::Io);
    const CodecSession *v = in.c->streams[0]->codec_session;
    // A palette that stays within 63 is read as 6-bit and scaled by 4, so 63 becomes 0xFC. The
    // palette of the second file holds 64, so it is read as 8-bit and kept as 0x40.
    EXPECT_EQ(v->palette_control->palette[0], 0xFCFCFCu);

    MemoryInput wide(idcin_file(22050, 2, 1, {Bytes(768, 64)}, 2, 3150, 3150), &idcin_demuxer);
    ASSERT_EQ(wide.result, 0);
    EXPECT_EQ(wide.packets().size(), 4u);
    EXPECT_EQ(wide.c->streams[0]->codec_session->palette_control->palette[0], 0x404040u);

    MemoryInput silent(idcin_file(0, 0, 0, {}, 3), &idcin_demuxer);
    ASSERT_EQ(silent.result, 0);
    const auto video = silent.packets();
    ASSERT_EQ(video.size(), 3u);
    // The step is cut to whole ticks before it is added up: 2 * 6428 = 12856, not 2 * 90000 / 14 =
    // 12857.
    EXPECT_EQ(video[2].pts, 2 * 6428);  // pictures keep their own clock
}

// The sign of the colour count selects the palette layout: -16 means 16 entries of 4 bytes, 2
// means 2 entries of 3 bytes. The packet starts with a 4-byte head that has the palette type first
// and the frame type last, so the first one is 4 + 64 + 20 bytes.
TEST(DelphineCinTest, PaletteTypeAndAudioAfterEachFrame) {
    Bytes b;
    put_le(b, 0x55AA0000, 4);
    put_le(b, 1000, 4);
    put_le(b, 64, 2);
    put_le(b, 48, 2);
    put_le(b, 22050, 4);
    b.push_back(16);
    b.push_back(0);
    put_le(b, 1470, 2);
    for (int16_t colours : {int16_t(-16), int16_t(2)}) {
        b.push_back(9);
        b.push_back(1);
        put_le(b, uint16_t(colours), 2);
        put_le(b, 20, 4);
        put_le(b, 1470, 4);
        put_le(b, 0xAA55AA55, 4);
        append(b, filler(size_t(colours < 0 ? -colours * 4 : colours * 3), 1));
        append(b, filler(20, 2));
        append(b, filler(1470, 3));
    }
    MemoryInput in(b, &delphine_cin_demuxer);
    ASSERT_EQ(in.result, 0);
    const auto packets = in.packets();
    ASSERT_EQ(packets.size(), 4u);
    EXPECT_EQ(packets[0].payload.size(), 4u + 64u + 20u);
    EXPECT_EQ(packets[0].payload[0], 1);
    EXPECT_EQ(packets[0].payload[3], 9);
    EXPECT_EQ(packets[1].stream, 1);
    EXPECT_EQ(packets[2].pts, 1);
    EXPECT_EQ(packets[3].pts, 2);
}

// ---- AVS, VID and C93 ----

// A VOC sound block: type 1, 24-bit size, rate byte, codec 0, samples.
Bytes voc_block(const Bytes &samples) {
    // The size counts the rate and codec bytes as well as the samples, hence + 2. The rate is
    // stored as 256 - 1000000 / 22050 = 211, and reading it back gives 1000000 / 45 = 22222 Hz,
    // which is why that number appears in the test below.
    Bytes b = {1};
    put_le(b, samples.size() + 2, 3);
    b.push_back(256 - 1000000 / 22050);
    b.push_back(0);
    append(b, samples);
    return b;
}

Bytes avs_block(int type, int subtype, const Bytes &data) {
    // The head has the subtype before the type, and the size includes these 4 bytes.
    Bytes b = {uint8_t(subtype), uint8_t(type)};
    put_le(b, data.size() + 4, 2);
    append(b, data);
    return b;
}

Bytes avs_file(const std::vector<std::vector<Bytes>> &frames) {
    Bytes b = {'w', 'W', 0x10, 0};
    for (int v : {318, 198, 8, 15}) put_le(b, v, 2);
    put_le(b, frames.size(), 4);
    for (const auto &blocks : frames) {
        Bytes body;
        for (const Bytes &block : blocks) append(body, block);
        // A nonzero word stands before each frame, and a zero word follows the last one. The frame
        // size includes the 4 bytes of this head.
        put_le(b, 1, 2);
        put_le(b, body.size() + 4, 2);
        append(b, body);
    }
    put_le(b, 0, 2);
    return b;
}

// Type 3 is a palette, 1 a picture and 2 sound, and the block of type 9 is skipped. The palette
// gives no packet of its own: its 52 bytes are put in front of the 100-byte picture block. The
// first byte is 0 although the block's subtype in the file is 5. Picture subtype 0 makes a key
// frame, subtype 1 does not.
TEST(AvsGameTest, PaletteRidesInFrontOfTheNextPicture) {
    const Bytes palette = avs_block(3, 5, filler(48, 1)), video = avs_block(1, 0, filler(96, 2));
    MemoryInput in(avs_file({{palette, video, avs_block(2, 0, voc_block(filler(200, 3)))},
                             {avs_block(9, 0, filler(8, 4)), avs_block(1, 1, filler(20, 5))}}),
                   &avs_game_demuxer);
    ASSERT_EQ(in.result, 0);
    int end = 0;
    const auto packets = in.packets(&end);
    ASSERT_EQ(packets.size(), 3u);
    ASSERT_EQ(packets[0].payload.size(), palette.size() + video.size());
    EXPECT_EQ(packets[0].payload[0], 0);  // palette head first
    EXPECT_EQ(packets[0].payload[1], 3);
    EXPECT_EQ(Bytes(packets[0].payload.begin() + long(palette.size()), packets[0].payload.end()), video);
    EXPECT_TRUE(packets[0].flags & PacketFlag::Key);
    // The stream count is checked after reading, because the sound's rate stands in the VOC block
    // inside the first frame and not in the file header.
    ASSERT_EQ(in.c->stream_count, 2u);
    EXPECT_EQ(packets[1].stream, 1);
    EXPECT_EQ(packets[1].payload, filler(200, 3));
    EXPECT_EQ(in.c->streams[1]->codec_session->sample_rate, 22222);
    EXPECT_FALSE(packets[2].flags & PacketFlag::Key);
    EXPECT_EQ(end, ResultCode::Io);
}

Bytes vid_file(const std::vector<Bytes> &blocks, int width = 2, int height = 2) {
    // The header is 15 bytes: the mark, then the block count, the picture size, the general delay
    // of 6 and a zero word. A block starts with its type byte, and type 20 ends the file.
    Bytes b = {'V', 'I', 'D', 0, 1};
    for (int v : {int(blocks.size()), width, height, 6, 0}) put_le(b, v, 2);
    for (const Bytes &block : blocks) append(b, block);
    b.push_back(20);
    return b;
}

// Picture blocks have no length, so the demuxer must follow the run codes to find their end. 0x84
// is a run of 4 pixels, which fills the 2x2 picture; the 0 after it is read but not delivered,
// since it would otherwise pass for a block type. The delay is left out of the packet and added to
// the general one.
TEST(BethesdaVidTest, FramesEndAtAZeroCodeOrAFullPicture) {
    Bytes palette = {2};
    append(palette, filler(768, 1));
    const Bytes runs = {3, 4, 0, 0x84, 0x55, 0};  // one run over the 2x2 picture, then a consumed 0
    const Bytes literals = {1, 0, 0, 2, 9, 8, 0};  // two literals, then the end code
    Bytes sound = {125};
    put_le(sound, 5, 2);
    append(sound, filler(5, 2));
    // Type 124 carries a rate byte in front of its size: 1000000 / (256 - 156) = 10000 Hz. Type
    // 125 has the size alone.
    Bytes rated = {124, 0, 0, 156};
    put_le(rated, 3, 2);
    append(rated, filler(3, 3));
    MemoryInput in(vid_file({palette, runs, sound, literals, rated}), &bethesda_vid_demuxer);
    ASSERT_EQ(in.result, 0);
    int end = 0;
    const auto packets = in.packets(&end);
    ASSERT_EQ(packets.size(), 5u);
    EXPECT_EQ(packets[0].payload.size(), 769u);
    EXPECT_EQ(packets[1].payload, (Bytes{3, 0x84, 0x55}));
    EXPECT_EQ(packets[1].pts, 6 + 4);
    EXPECT_EQ(packets[2].stream, 1);
    EXPECT_EQ(packets[3].payload, (Bytes{1, 2, 9, 8, 0}));
    EXPECT_EQ(in.c->streams[1]->codec_session->sample_rate, 10000);
    EXPECT_EQ(end, ResultCode::Io);

    MemoryInput overrun(vid_file({{3, 0, 0, 0x85, 1}}), &bethesda_vid_demuxer);  // 5 pixels of 4
    ASSERT_EQ(overrun.result, 0);
    overrun.packets(&end);
    EXPECT_EQ(end, -1);
}

Bytes c93_file(const std::vector<int> &frames_per_block) {
    // The first 2048-byte sector is a table of 4-byte entries: the starting sector, the number of
    // sectors and the number of frames of each block. The starting sector is written as one byte,
    // so the file must stay below 256 sectors.
    Bytes table(2048, 0);
    std::vector<Bytes> blocks;
    int sector = 1;
    for (size_t n = 0; n < frames_per_block.size(); n++) {
        // A block starts with 32 offsets of 4 bytes, counted from the block's own start, so
        // frames_per_block may not exceed 32.
        Bytes block(128, 0);
        for (int f = 0; f < frames_per_block[n]; f++) {
            const uint32_t offset = uint32_t(block.size());
            for (int k = 0; k < 4; k++) block[4 * f + k] = uint8_t(offset >> (8 * k));
            put_le(block, 10, 2);
            append(block, filler(10, uint8_t(16 * n + f)));
            put_le(block, f == 0 ? 768 : 0, 2);
            if (f == 0) append(block, Bytes(768, 9));
            const Bytes voc = voc_block(filler(30, 7));
            // The sound size covers a 26-byte VOC file header as well as the sound block.
            put_le(block, voc.size() + 26, 2);
            append(block, Bytes(26, 0));
            append(block, voc);
        }
        // Rounds up to whole sectors: a block with one frame is 974 bytes and takes (974 + 2047) /
        // 2048 = 1 sector. The zeros added below keep the next block on a sector boundary.
        const int sectors = int((block.size() + 2047) / 2048);
        block.resize(size_t(sectors) * 2048, 0);
        table[4 * n] = uint8_t(sector);
        table[4 * n + 2] = uint8_t(sectors);
        table[4 * n + 3] = uint8_t(frames_per_block[n]);
        sector += sectors;
        blocks.push_back(block);
    }
    Bytes b = table;
    for (const Bytes &block : blocks) append(b, block);
    return b;
}

// The four blocks hold 1 + 3 + 2 + 1 = 7 frames, and each gives a picture and a sound packet. In
// the leading flags byte, bit 0 tells that a palette follows the picture, and bit 1 is set for the
// first frame of the movie but not for the first frame of the second block.
TEST(SectorVideoTest, FramesAndSoundAlternateAcrossBlocks) {
    const Bytes file = c93_file({1, 3, 2, 1});
    ProbeBuffer probe{"x.c93", const_cast<uint8_t *>(file.data()), int(file.size())};
    EXPECT_EQ(sector_video_demuxer.probe(&probe), 100);
    MemoryInput in(file, &sector_video_demuxer);
    ASSERT_EQ(in.result, 0);
    EXPECT_EQ(in.c->streams[0]->frame_count, 7);
    int end = 0;
    const auto packets = in.packets(&end);
    ASSERT_EQ(packets.size(), 14u);
    for (size_t i = 0; i < packets.size(); i++) EXPECT_EQ(packets[i].stream, int(i % 2)) << i;
    EXPECT_EQ(packets[0].payload[0], 3);  // palette, first frame
    EXPECT_EQ(packets[0].payload.size(), 1u + 10u + 768u);
    EXPECT_EQ(packets[2].payload[0], 1);
    EXPECT_EQ(packets[4].payload[0], 0);  // no palette, not the first frame
    EXPECT_EQ(packets[4].payload.size(), 1u + 10u);
    EXPECT_EQ(packets[1].payload, filler(30, 7));
    EXPECT_EQ(end, ResultCode::Io);
}

// ---- MM, MTV, Tiertex SEQ and Sierra VMD ----

Bytes mm_chunk(int type, const Bytes &data) {
    // The head is 6 bytes: type, size and a zero word. The size leaves out the head, while the
    // picture packets keep it.
    Bytes b;
    put_le(b, type, 2);
    put_le(b, data.size(), 2);
    put_le(b, 0, 2);
    append(b, data);
    return b;
}

TEST(MmTest, PaletteHalvesAndChunkClocks) {
    // The opening chunk has a 6-byte head and 24 bytes of data: the five words below and 14 zeros.
    Bytes b;
    put_le(b, 0, 2);
    put_le(b, 24, 4);
    for (int v : {10, 15, 0, 64, 48}) put_le(b, v, 2);
    b.resize(b.size() + 14, 0);
    // The palette chunk has 4 bytes in front of its 128 colours. They are stored twice: entries 0
    // to 127 keep the value 63 as 0x3F, and entries 128 to 255 hold it scaled by 4 as 0xFC. The
    // chunk gives no packet, nor does the unknown type 0x40.
    Bytes palette(4, 0);
    append(palette, Bytes(384, 63));
    append(b, mm_chunk(0x31, palette));
    append(b, mm_chunk(0x0C, filler(30, 1)));
    append(b, mm_chunk(0x15, filler(800, 2)));
    append(b, mm_chunk(0x40, filler(3, 3)));
    append(b, mm_chunk(0x15, filler(800, 4)));
    append(b, mm_chunk(5, filler(20, 5)));
    MemoryInput in(b, &mm_demuxer);
    ASSERT_EQ(in.result, 0);
    ASSERT_EQ(in.c->stream_count, 2u);
    const auto packets = in.packets();
    ASSERT_EQ(packets.size(), 4u);
    EXPECT_EQ(packets[0].payload, mm_chunk(0x0C, filler(30, 1)));
    EXPECT_EQ(packets[2].stream, 1);
    EXPECT_EQ(packets[2].pts, 800);  // samples on the 8 kHz clock
    EXPECT_EQ(packets[3].pts, 1);
    const PaletteUpdate *p = in.c->streams[0]->codec_session->palette_control;
    EXPECT_EQ(p->palette[0], 0x3F3F3Fu);
    EXPECT_EQ(p->palette[128], 0xFCFCFCu);
}

TEST(MtvTest, AudioSubsegmentsThenASwappedPicture) {
    // The header fills 512 bytes: the bit rate at 46, the bits per pixel at 51, the width at 52,
    // the height at 54, the picture size in bytes at 56 and the number of sound pieces per picture
    // at 62.
    Bytes b(512, 0);
    std::memcpy(b.data(), "AMV", 3);
    b[46] = 200;  // bit rate 200: 200 / 4 / 2 = 25 frames per second
    b[51] = 16;
    b[52] = 2;
    b[54] = 1;
    b[56] = 4;  // a 2x1 picture of 16-bit pixels
    b[62] = 2;
    // Each sound piece takes 512 bytes, 12 of padding and 500 of data, and the packet holds the
    // 500. The picture's 16-bit pixels come out with their bytes swapped.
    for (int k = 0; k < 2; k++) {
        append(b, Bytes(12, 0));
        append(b, filler(500, uint8_t(k)));
    }
    append(b, {0x12, 0x34, 0x56, 0x78});
    MemoryInput in(b, &mtv_demuxer);
    ASSERT_EQ(in.result, 0);
    EXPECT_EQ(in.c->streams[0]->time_unit.den, 25);
    const auto packets = in.packets();
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[1].payload, filler(500, 1));
    EXPECT_EQ(packets[2].payload, (Bytes{0x34, 0x12, 0x78, 0x56}));

    Bytes silent = b;
    // The frame rate is found by dividing by the number of sound pieces, so a count of 0 leaves no
    // rate and the file is refused.
    silent[62] = 0;
    MemoryInput no_rate(silent, &mtv_demuxer);
    EXPECT_EQ(no_rate.result, ResultCode::Invalid);
}

Bytes seq_file(const std::vector<std::array<int, 10>> &frames) {
    // The first 6144 bytes hold the table of buffer sizes at 256, which ends at a zero entry. Each
    // frame then takes 6144 bytes with a 16-byte head: the sound and palette offsets, four buffer
    // numbers and four picture offsets.
    Bytes b(6144, 0);
    b[256] = 0x00;
    b[257] = 0x10;  // one buffer of 4096 bytes
    for (size_t f = 0; f < frames.size(); f++) {
        Bytes frame(6144, 0);
        const auto &v = frames[f];
        for (int i = 0; i < 2; i++) {
            frame[2 * i] = uint8_t(v[i]);
            frame[2 * i + 1] = uint8_t(v[i] >> 8);
        }
        for (int i = 0; i < 4; i++) frame[4 + i] = uint8_t(v[2 + i]);
        for (int i = 0; i < 4; i++) {
            frame[8 + 2 * i] = uint8_t(v[6 + i]);
            frame[9 + 2 * i] = uint8_t(v[6 + i] >> 8);
        }
        for (int i = 16; i < 6144; i++) frame[i] = uint8_t(f * 16 + i);
        append(b, frame);
    }
    return b;
}

// A buffer number of 255 means none, and an offset of 0 means that the part is absent. The piece
// ends where the next offset begins, so 3000 and 3500 give 500 bytes. Each frame has 1764 bytes of
// sound, which are 882 samples of 16 bits, and this is the second sound packet's time.
TEST(TiertexSeqTest, BuffersGatherPiecesAndSoundFollowsEachFrame) {
    // Frame 0: sound at 100, palette at 2000, piece of 500 bytes at 3000 into buffer 0, shown.
    // Frame 1: sound only, nothing shown.
    MemoryInput in(seq_file({{100, 2000, 0, 0, 255, 255, 3000, 3500, 0, 0}, {100, 0, 255, 255, 255, 255, 0, 0, 0, 0}}),
                   &tiertex_seq_demuxer);
    ASSERT_EQ(in.result, 0);
    int end = 0;
    const auto packets = in.packets(&end);
    ASSERT_EQ(packets.size(), 3u) << end;
    EXPECT_EQ(packets[0].payload.size(), 1u + 768u + 500u);
    EXPECT_EQ(packets[0].payload[0], 3);
    EXPECT_EQ(packets[1].stream, 1);
    EXPECT_EQ(packets[1].payload.size(), 1764u);
    EXPECT_EQ(packets[2].stream, 1);
    EXPECT_EQ(packets[2].pts, 882);
    EXPECT_EQ(end, ResultCode::Io);

    // The piece is larger than the one buffer of 4096 bytes. The error already comes from opening,
    // so the first frame is examined there.
    MemoryInput overflow(seq_file({{100, 0, 0, 0, 255, 255, 100, 6000, 0, 0}}), &tiertex_seq_demuxer);  // 5900 > 4096
    EXPECT_EQ(overflow.result, ResultCode::Invalid);
}

TEST(VmdTest, PacketTableFromBlocksWithSoundBuffers) {
    // The first word is the size of the rest of the header: 2 + 814 = 816 bytes, all of it kept as
    // extra data. The position of the tables is in its last 4 bytes.
    Bytes h(816, 0);
    h[0] = 0x2E;
    h[1] = 0x03;  // 814
    h[6] = 2;     // two blocks
    h[12] = 64;
    h[14] = 48;
    h[18] = 2;  // two records per block
    h[804] = 0x90;
    h[805] = 0x01;  // 400 Hz
    h[806] = 40;    // sound blocks of 40 bytes: 1/10 s
    h[808] = 3;     // sound buffers
    const uint32_t toc = 816;
    for (int k = 0; k < 4; k++) h[812 + k] = uint8_t(toc >> (8 * k));
    Bytes b = h;
    // The header is followed by two block entries of 6 bytes and four records of 16, so the data
    // starts at 816 + 12 + 64 = 892. The second block starts 84 + 50 bytes later, after the first
    // block's sound and picture.
    const uint32_t data = 816 + 2 * 6 + 4 * 16;
    const uint32_t block0 = data, block1 = data + 84 + 50;
    for (uint32_t pos : {block0, block1}) {
        put_le(b, 0, 2);
        put_le(b, pos, 4);
    }
    // A record describes one piece of data: the type, 1 for sound and 2 for a picture, and the
    // size at byte 2. The positions are not stored but follow from adding up the sizes within a
    // block, so the records must be in the order of the data.
    auto record = [&](int type, uint32_t size) {
        Bytes r(16, 0);
        r[0] = uint8_t(type);
        for (int k = 0; k < 4; k++) r[2 + k] = uint8_t(size >> (8 * k));
        append(b, r);
    };
    record(1, 4 + 80);  // first sound record: mask and two buffers
    record(2, 50);
    record(1, 40);
    record(2, 60);
    append(b, le32_bytes(0x1));  // mask: first buffer silent
    append(b, filler(80, 1));
    append(b, filler(50, 2));
    append(b, filler(40, 3));
    append(b, filler(60, 4));
    // The first sound record is split into buffers of 40 bytes. A silent one still takes up its 40
    // bytes in the file, which is why the second packet starts at byte 40 of the sound. Packets
    // begin with their 16-byte record.
    MemoryInput in(b, &vmd_demuxer);
    ASSERT_EQ(in.result, 0);
    EXPECT_EQ(in.c->streams[0]->time_unit.num, 1);
    EXPECT_EQ(in.c->streams[0]->time_unit.den, 10);
    EXPECT_EQ(in.c->streams[0]->codec_session->extra_data_size, 816);
    int end = 0;
    const auto packets = in.packets(&end);
    ASSERT_EQ(packets.size(), 5u) << end;  // two sound buffers, a picture, a sound block, a picture
    EXPECT_EQ(packets[0].payload.size(), 16u);  // silent buffer: the record alone
    EXPECT_EQ(packets[1].pts, 1);
    const Bytes sound = filler(80, 1);
    EXPECT_EQ(Bytes(packets[1].payload.begin() + 16, packets[1].payload.end()), Bytes(sound.begin() + 40, sound.end()));
    EXPECT_EQ(packets[2].stream, 0);
    EXPECT_EQ(Bytes(packets[2].payload.begin() + 16, packets[2].payload.end()), filler(50, 2));
    EXPECT_EQ(packets[3].pts, 2);
    EXPECT_EQ(packets[4].pts, 1);
}

// ---- TXD ----

Bytes txd_chunk(uint32_t id, const Bytes &data, uint32_t marker = 0x1803FFFF) {
    // The head is 12 bytes: the id, the size without the head, and a version marker.
    Bytes b;
    put_le(b, id, 4);
    put_le(b, data.size(), 4);
    put_le(b, marker, 4);
    append(b, data);
    return b;
}

// A chunk with id 1 becomes a picture only when it has more than 100 bytes: 100 is passed over and
// 101 is delivered. Chunk 21 has a different marker from its neighbours and is still accepted,
// while 0x12345678 ends reading, so neither 300-byte chunk comes out.
TEST(TxdTest, TextureDataChunksBecomePictures) {
    Bytes texture = txd_chunk(1, filler(100, 1));  // 100 bytes: not a texture
    append(texture, txd_chunk(3, filler(8, 2)));
    append(texture, txd_chunk(1, filler(101, 3)));
    Bytes file;
    put_le(file, 22, 4);
    put_le(file, 0, 4);
    put_le(file, 0x1803FFFF, 4);
    append(file, txd_chunk(21, {}, 0x1003FFFF));
    append(file, texture);
    append(file, txd_chunk(1, filler(200, 4)));
    append(file, txd_chunk(1, filler(300, 5), 0x12345678));  // another version ends the file
    append(file, txd_chunk(1, filler(300, 6)));
    ProbeBuffer probe{"x.txd", file.data(), int(file.size())};
    EXPECT_EQ(txd_demuxer.probe(&probe), 100);
    MemoryInput in(file, &txd_demuxer);
    ASSERT_EQ(in.result, 0);
    int end = 0;
    const auto packets = in.packets(&end);
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0].payload, filler(101, 3));
    EXPECT_EQ(packets[1].payload, filler(200, 4));
    EXPECT_EQ(end, ResultCode::Io);
}

TEST(GameFormatsTest, TruncationsNeverCrashOrHang) {
    // Holds one small valid file per demuxer. Files that take several steps to build come from a
    // lambda that is called on the spot.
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
        {&wsaud_demuxer, aud_file(22050, 3, {30, 20})},
        {&wsvqa_demuxer, vqa_file(1, 1, 22050)},
        {&wc3_demuxer, wc3_file(1, 1, {iff_chunk("SHOT", le32_bytes(0), true), iff_chunk("VGA ", filler(9, 1), true)})},
        {&flic_demuxer, flic_file(0xAF12, 66)},
        {&smacker_demuxer, smacker_file(40, {22050 | 1u << 31}, {{true, {0x3F, 1, 2, 0x41, 0}, {{0, filler(20, 1)}}, filler(4, 1)}})},
        {&fourxm_demuxer, [] {
             Bytes f = riff_chunk("ifrm", filler(10, 1));
             append(f, fourxm_sound(0, filler(12, 2)));
             return fourxm_file({fourxm_strk(0, 1, 2, 22050, 16)}, {f});
         }()},
        {&ea_demuxer, ea_file(2, 7, {ea_block("SCDl", filler(30, 1)), ea_block("SCEl", {})})},
        {&dxa_demuxer, dxa_file(0, 40, {dxa_frame(filler(10, 1)), Bytes{'N', 'U', 'L', 'L'}}, wav_file(filler(20, 1)))},
        {&film_demuxer, film_file(2, 8, {{0, filler(10, 1)}, {0xFFFFFFFF, filler(8, 2)}})},
        {&thp_demuxer, thp_file(true, {{filler(10, 1), filler(6, 2)}, {filler(10, 3), filler(6, 4)}})},
        {&idcin_demuxer, idcin_file(22050, 1, 1, {Bytes(768, 1)}, 2, 1575, 1575)},
        {&avs_game_demuxer, avs_file({{avs_block(3, 0, filler(6, 1)), avs_block(1, 0, filler(8, 2)),
                                       avs_block(2, 0, voc_block(filler(20, 3)))}})},
        {&bethesda_vid_demuxer, vid_file({{3, 0, 0, 0x84, 1, 0}, {125, 2, 0, 1, 2}})},
        {&sector_video_demuxer, c93_file({1, 2})},
        {&mm_demuxer, [] {
             Bytes b = {0, 0, 22, 0, 0, 0, 0, 0, 15, 0, 0, 0, 8, 0, 8, 0};
             b.resize(28, 0);
             append(b, mm_chunk(0x0C, filler(10, 1)));
             return b;
         }()},
        {&tiertex_seq_demuxer, seq_file({{100, 2000, 0, 0, 255, 255, 3000, 3500, 0, 0}})},
    };
    for (const auto &[demuxer, whole] : files) {
        // Cuts the file at 0, 3, 6 and so on, starting with empty input, so the ends fall inside
        // heads as well as data. The last cut is the whole file when its size is a multiple of 3.
        for (size_t cut = 0; cut <= whole.size(); cut += 3) {
            Bytes part(whole.begin(), whole.begin() + static_cast<long>(cut));
            for (int flip = 0; flip < 2; flip++) {
                if (flip && cut > 0) part[(cut * 5) % cut] ^= 0xA5;
                MemoryInput in(part, demuxer);
                // Nothing is compared: opening may fail and reading may stop early, and the test
                // passes as long as both return.
                if (in.result == 0) in.packets(nullptr, 1000);
            }
        }
    }
}

}  // namespace
