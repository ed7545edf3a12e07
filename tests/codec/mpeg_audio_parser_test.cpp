// MPEG audio header decoding and the MPEG audio parser: header values worked
// out by hand from ISO/IEC 11172-3 and 13818-3, resynchronisation rules, and
// files made by lame and twolame cut into exactly the frames they hold.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/mpeg_audio_header.h"
#include "codec/parser.h"
#include "support/test_files.h"
#include "parser_helpers.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One header word with the fields it must decode to. Bit rates are in bits per second and frame
// sizes in bytes including the 4 header bytes.
struct HeaderCase {
    uint32_t header;
    // 0 means that the frame size is known; the next test covers 1 for free format and -1 for an
    // invalid header.
    int result;
    int layer, lsf, mpeg25, protection, bit_rate, sample_rate, sample_rate_index, padding, mode, channels, samples,
        frame_size;
};

TEST(MpegAudioHeader, DecodesEveryVersionAndLayer) {
    const HeaderCase cases[] = {
        // MPEG-1 layer III, 128 kbit/s, 44.1 kHz, joint stereo: 144*128000/44100 = 417.
        {0xFFFB9064, 0, 3, 0, 0, 0, 128000, 44100, 0, 0, 1, 2, 1152, 417},
        // The same with the padding slot and a CRC.
        {0xFFFA9264, 0, 3, 0, 0, 1, 128000, 44100, 0, 1, 1, 2, 1152, 418},
        // MPEG-1 layer II, 256 kbit/s, 48 kHz, stereo: 144*256000/48000 = 768.
        {0xFFFDC400, 0, 2, 0, 0, 0, 256000, 48000, 1, 0, 0, 2, 1152, 768},
        // MPEG-1 layer I, 448 kbit/s, 32 kHz, padded: (12*448000/32000 + 1)*4 = 676.
        {0xFFFFEA80, 0, 1, 0, 0, 0, 448000, 32000, 2, 1, 2, 2, 384, 676},
        // Layer I at 44.1 kHz, 32 kbit/s: 12*32000/44100 = 8 slots, 32 bytes.
        {0xFFFF1000, 0, 1, 0, 0, 0, 32000, 44100, 0, 0, 0, 2, 384, 32},
        // MPEG-2 layer III, 80 kbit/s, 22.05 kHz: 72*80000/22050 = 261.
        {0xFFF39064, 0, 3, 1, 0, 0, 80000, 22050, 3, 0, 1, 2, 576, 261},
        // MPEG-2 layer II, 160 kbit/s, 16 kHz, mono: 144*160000/16000 = 1440.
        {0xFFF5E8C0, 0, 2, 1, 0, 0, 160000, 16000, 5, 0, 3, 1, 1152, 1440},
        // MPEG-2 layer I, 256 kbit/s, 24 kHz: 12*256000/24000 = 128 slots.
        {0xFFF7E400, 0, 1, 1, 0, 0, 256000, 24000, 4, 0, 0, 2, 384, 512},
        // MPEG-2.5 layer III, 8 kbit/s, 8 kHz, mono: 72*8000/8000 = 72.
        {0xFFE318C0, 0, 3, 1, 1, 0, 8000, 8000, 8, 0, 3, 1, 576, 72},
        // MPEG-2.5 layer III, 64 kbit/s, 11.025 kHz, padded: 72*64000/11025 + 1 = 418.
        {0xFFE38200, 0, 3, 1, 1, 0, 64000, 11025, 6, 1, 0, 2, 576, 418},
    };
    for (const HeaderCase &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.header);
        // A fresh zeroed struct per row keeps a field the decoder failed to set from passing with
        // the previous row's value.
        MpegAudioHeader h{};
        ASSERT_EQ(mpeg_audio_header_decode(c.header, &h), c.result);
        EXPECT_EQ(h.layer, c.layer);
        EXPECT_EQ(h.lsf, c.lsf);
        EXPECT_EQ(h.mpeg25, c.mpeg25);
        // The flag is the inverse of the header bit: 0xFFFB has the bit set and gives 0, while
        // 0xFFFA has it clear and gives 1, a CRC being present.
        EXPECT_EQ(h.error_protection, c.protection);
        EXPECT_EQ(h.bit_rate, c.bit_rate);
        EXPECT_EQ(h.sample_rate, c.sample_rate);
        // The index runs on over the three versions: 44100, 48000 and 32000 are 0 to 2, the MPEG-2
        // rates 3 to 5 and the MPEG-2.5 rates 6 to 8. So 8000 Hz, third of its group, is 2 + 6 =
        // 8.
        EXPECT_EQ(h.sample_rate_index, c.sample_rate_index);
        EXPECT_EQ(h.padding, c.padding);
        EXPECT_EQ(h.mode, c.mode);
        EXPECT_EQ(h.channels, c.channels);
        EXPECT_EQ(h.samples_per_frame, c.samples);
        EXPECT_EQ(h.frame_size, c.frame_size);
    }
}

TEST(MpegAudioHeader, RejectsInvalidAndFreeFormatHeaders) {
    MpegAudioHeader h{};
    EXPECT_EQ(mpeg_audio_header_decode(0xFFEB9064, &h), -1);  // reserved version
    EXPECT_EQ(mpeg_audio_header_decode(0xFFF99064, &h), -1);  // layer field 0
    EXPECT_EQ(mpeg_audio_header_decode(0xFFFBF064, &h), -1);  // bit-rate index 15
    EXPECT_EQ(mpeg_audio_header_decode(0xFFFB9C64, &h), -1);  // sample-rate index 3
    EXPECT_EQ(mpeg_audio_header_decode(0xFFDB9064, &h), -1);  // a sync bit missing
    EXPECT_EQ(mpeg_audio_header_decode(0x00000000, &h), -1);
    ASSERT_EQ(mpeg_audio_header_decode(0xFFFB0064, &h), 1);  // free format: size unknown
    EXPECT_EQ(h.frame_size, 0);
    EXPECT_EQ(h.sample_rate, 44100);
    // The plausibility test accepts free format although such a header carries no frame size, so
    // passing it is not enough to cut a frame.
    EXPECT_FALSE(mpeg_audio_header_plausible(0xFFFBF064));
    EXPECT_TRUE(mpeg_audio_header_plausible(0xFFFB0064));
}

// The return value is the frame size. The sample rate goes out through the pointer while
// session.sample_rate stays 0, which leaves the caller to decide when to apply it. variant_number
// takes the layer.
TEST(MpegAudioHeader, CheckHeaderSetsSessionValues) {
    CodecSession session{};
    int rate = 0;
    EXPECT_EQ(mpeg_audio_check_header(&session, 0xFFE318C0, &rate), 72);
    EXPECT_EQ(rate, 8000);
    EXPECT_EQ(session.samples_per_frame, 576);
    EXPECT_EQ(session.channels, 1);
    EXPECT_EQ(session.variant_number, 3);
    EXPECT_EQ(session.bit_rate, 8000);
    EXPECT_EQ(session.sample_rate, 0);
    // MPEG-2.5 layer II at 160 kbit/s: 2880 bytes, given unlimited here.
    EXPECT_EQ(mpeg_audio_check_header(&session, 0xFFE5E8C0, &rate), 2880);
    // A marker value, so that the last check can show that failed calls leave the rate alone. Free
    // format fails here with -1, although mpeg_audio_header_decode returns 1 for it.
    rate = 7;
    EXPECT_EQ(mpeg_audio_check_header(&session, 0xFFFB0064, &rate), -1);
    EXPECT_EQ(mpeg_audio_check_header(&session, 0x12345678, &rate), -1);
    EXPECT_EQ(rate, 7);
}

// ---- running the parser ----

struct ParseResult {
    // Copies of the bytes, because a frame pointer may lead into the caller's input, which need
    // not outlive the callback.
    std::vector<Bytes> frames;
    CodecSession session{};
};

// Feeds the stream in packets of packet_size bytes, then flushes.
ParseResult parse_stream(const Bytes &stream, size_t packet_size) {
    // Runs again for each parsed stream, so registration has to tolerate being repeated.
    parser_register_once(&mpeg_audio_parser);
    ParseResult r;
    ParserState *state = parser_open(CodecIdentifier::Mp3);
    // Non-fatal, because gtest's fatal assertions cannot be used in a function that returns a
    // value; the line below leaves by hand instead.
    EXPECT_NE(state, nullptr);
    if (!state) return r;
    EXPECT_EQ(state->parser, &mpeg_audio_parser);
    feed_parser(state, &r.session, stream, {packet_size},
                [&](const uint8_t *frame, int frame_size) { r.frames.emplace_back(frame, frame + frame_size); });
    const uint8_t *frame;
    int frame_size;
    // A null input of size 0 marks the end of the stream. No frame may come out at this point, so
    // bytes still held by the parser are dropped.
    parser_parse(state, &r.session, &frame, &frame_size, nullptr, 0, 0, 0);
    EXPECT_EQ(frame_size, 0);
    parser_close(state);
    return r;
}

// The casts come before the shifts because a byte of 0x80 or more, promoted to int, would overflow
// when shifted by 24. Four readable bytes are required.
uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Frames with the given headers, each filled after its header with a byte
// that cannot start a sync word.
Bytes synthetic_frames(const std::vector<uint32_t> &headers, int frame_size_of_all) {
    Bytes out;
    for (size_t i = 0; i < headers.size(); i++) {
        // Writes the most significant byte first, so the sync bits lead the frame.
        for (int b = 3; b >= 0; b--) out.push_back(uint8_t(headers[i] >> (8 * b)));
        // The filler is the frame's number counted from 1, which lets a test tell which frame came
        // out. It stays clear of 0xFF as long as there are fewer than 255 frames, and the frame
        // size must be at least 4.
        out.insert(out.end(), size_t(frame_size_of_all - 4), uint8_t(i + 1));
    }
    return out;
}

TEST(MpegAudioParser, GarbageByteBeforeTheFirstFrameCostsTwoFrames) {
    // 72-byte MPEG-2.5 frames.
    Bytes frames = synthetic_frames(std::vector<uint32_t>(5, 0xFFE318C0), 72);
    Bytes stream = {0x00};
    stream.insert(stream.end(), frames.begin(), frames.end());
    // The sizes split headers across packets, cut at odd places, or pass the whole stream at once;
    // the result must not depend on them.
    for (size_t packet : {size_t(1), size_t(7), size_t(72), stream.size()}) {
        SCOPED_TRACE(packet);
        ParseResult r = parse_stream(stream, packet);
        ASSERT_EQ(r.frames.size(), 3u);
        // Bytes 144 to 215 are the third frame, so the first two were given up while the parser
        // found its footing again. The filler bytes make this comparison specific to that frame.
        EXPECT_EQ(r.frames[0], Bytes(frames.begin() + 144, frames.begin() + 216));
        EXPECT_EQ(r.frames[2], Bytes(frames.begin() + 288, frames.end()));
        EXPECT_EQ(r.session.sample_rate, 8000);
    }
}

TEST(MpegAudioParser, ChangedStreamParametersCostThreeFrames) {
    // Layer II: four frames at 48 kHz, 64 kbit/s (144*64000/48000 = 192 bytes),
    // then five at 32 kHz, 128 kbit/s (144*128000/32000 = 576 bytes).
    Bytes stream = synthetic_frames(std::vector<uint32_t>(4, 0xFFFD4400), 192);
    Bytes second = synthetic_frames(std::vector<uint32_t>(5, 0xFFFD8800), 576);
    stream.insert(stream.end(), second.begin(), second.end());
    for (size_t packet : {size_t(1), size_t(413), stream.size()}) {
        SCOPED_TRACE(packet);
        ParseResult r = parse_stream(stream, packet);
        // The four old frames come out whole. Of the five new ones three are lost to the change,
        // which leaves 4 + 2 = 6.
        ASSERT_EQ(r.frames.size(), 6u);
        for (int i = 0; i < 4; i++) EXPECT_EQ(r.frames[size_t(i)].size(), 192u);
        // The fourth new frame is the first one delivered after the change.
        EXPECT_EQ(r.frames[4], Bytes(second.begin() + 3 * 576, second.begin() + 4 * 576));
        EXPECT_EQ(r.frames[5].size(), 576u);
        EXPECT_EQ(r.session.sample_rate, 32000);
        EXPECT_EQ(r.session.bit_rate, 128000);
    }
}

// A rate the session already has (from the container) changes only once two
// headers agree; a session without one takes the first header's, so that the
// first frame has a duration.
TEST(MpegAudioParser, SampleRateWaitsForTheSecondFrameUnlessTheSessionHasNone) {
    parser_register_once(&mpeg_audio_parser);
    Bytes stream = synthetic_frames(std::vector<uint32_t>(2, 0xFFE318C0), 72);
    // The zeros are room behind the data that parser_parse may read; the sizes passed below leave
    // them out.
    stream.resize(stream.size() + PARSER_INPUT_PADDING, 0);
    // A session rate of 0 stands for an unknown rate, 44100 for one that contradicts the headers.
    for (int container_rate : {0, 44100}) {
        SCOPED_TRACE(container_rate);
        ParserState *state = parser_open(CodecIdentifier::Mp2);
        ASSERT_NE(state, nullptr);
        CodecSession session{};
        session.sample_rate = container_rate;
        const uint8_t *frame;
        int frame_size;
        // The return value is the number of input bytes consumed: 72 of the 144 offered, so the
        // caller goes on from byte 72 for the second frame.
        EXPECT_EQ(parser_parse(state, &session, &frame, &frame_size, stream.data(), 144, 0, 0), 72);
        EXPECT_EQ(frame_size, 72);
        EXPECT_EQ(frame, stream.data());  // a frame whole in the input is not copied
        EXPECT_EQ(session.channels, 1);
        // The channel count follows the first header at once, whereas a sample rate that is
        // already set stays until the second frame.
        EXPECT_EQ(session.sample_rate, container_rate ? container_rate : 8000);
        EXPECT_EQ(parser_parse(state, &session, &frame, &frame_size, stream.data() + 72, 72, 0, 0), 72);
        EXPECT_EQ(frame_size, 72);
        EXPECT_EQ(session.sample_rate, 8000);
        parser_close(state);
    }
}

TEST(MpegAudioParser, FramesLargerThanTheBufferAreCutToIt) {
    // MPEG-2.5 layer II at 160 kbit/s and 8 kHz would take 2880 bytes.
    Bytes stream = synthetic_frames(std::vector<uint32_t>(4, 0xFFE5E8C0), 2880);
    for (size_t packet : {size_t(1), size_t(4096), stream.size()}) {
        SCOPED_TRACE(packet);
        ParseResult r = parse_stream(stream, packet);
        ASSERT_FALSE(r.frames.empty());
        // 1792 bytes is the most the parser hands out for one frame, so the first frame ends there
        // although its header asks for 2880.
        EXPECT_EQ(r.frames[0], Bytes(stream.begin(), stream.begin() + 1792));
        // Later frames are held to the size limit alone; neither their number nor their content is
        // fixed by this test.
        for (const Bytes &f : r.frames) EXPECT_LE(f.size(), 1792u);
    }
}

TEST(MpegAudioParser, NoFrameFromGarbageOrFreeFormat) {
    Bytes garbage(5000);
    // The remainder is at most 250, so 0xFF never occurs and no sync word can form.
    for (size_t i = 0; i < garbage.size(); i++) garbage[i] = uint8_t(i * 37 % 251);
    EXPECT_TRUE(parse_stream(garbage, 7).frames.empty());
    // The headers are valid and evenly spaced, yet no frame may come out, because free format
    // gives no size to cut by.
    Bytes free_format = synthetic_frames(std::vector<uint32_t>(6, 0xFFFB0064), 400);
    EXPECT_TRUE(parse_stream(free_format, 413).frames.empty());
}

// ---- files made by lame and twolame ----

struct WalkedFrame {
    // The offset is counted from the start of the file, and the size includes the header and the
    // padding slot.
    size_t offset, size;
};

struct Walk {
    std::vector<WalkedFrame> frames;
    bool first_is_info = false;  // a Xing / Info frame leads the file
};

// The test's own frame walk over a whole file (ISO/IEC 11172-3 2.4.2.3,
// 13818-3): a frame is N slots, N = samples / 8 / slot_bytes * bit rate /
// sample rate, plus one padding slot; 4-byte slots in layer I.
Walk walk_file(const Bytes &file) {
    // Indexed by low-sampling-rate flag, layer - 1 and the header's bit-rate index. Columns 0 and
    // 15 are placeholders, since the loop stops at those indices before the lookup.
    static const int kbps[2][3][16] = {{{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
                                        {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
                                        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}},
                                       {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
                                        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
                                        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}}};
    // Indexed by the raw version bits: 0 is MPEG-2.5, 2 is MPEG-2 and 3 is MPEG-1. Row 1 is the
    // reserved version, which is turned away earlier.
    static const int rates[4][3] = {{11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};
    Walk w;
    size_t at = 0;
    while (at + 4 <= file.size()) {
        uint32_t h = be32(&file[at]);
        int version = int(h >> 19) & 3, layer = 4 - (int(h >> 17) & 3);
        int br_index = int(h >> 12) & 15, sr_index = int(h >> 10) & 3;
        // The walk does not search for the next sync word. It stops at the first header it cannot
        // use, and the check after the loop then reports the bytes left over.
        if ((h >> 21) != 0x7FF || version == 1 || layer == 4 || sr_index == 3 || br_index == 0 || br_index == 15) break;
        int lsf = version == 3 ? 0 : 1;
        int bit_rate = kbps[lsf][layer - 1][br_index] * 1000, rate = rates[version][sr_index];
        int samples = layer == 1 ? 384 : (layer == 3 && lsf) ? 576 : 1152;
        int slot = layer == 1 ? 4 : 1;
        size_t size = size_t((samples / 8 / slot) * int64_t(bit_rate) / rate + ((h >> 9) & 1)) * size_t(slot);
        if (at + size > file.size()) break;
        w.frames.push_back({at, size});
        at += size;
    }
    EXPECT_EQ(at, file.size()) << "bytes after the last whole frame";
    if (!w.frames.empty()) {
        // The tag follows the header and side information, at most 4 + 32 bytes for layer III
        // without a CRC, so the first 64 bytes are enough. A shorter first frame limits the search
        // to itself.
        std::string head(file.begin(), file.begin() + long(std::min<size_t>(w.frames[0].size, 64)));
        w.first_is_info = head.find("Xing") != std::string::npos || head.find("Info") != std::string::npos;
    }
    return w;
}

// Writes a 44-byte WAV header followed by interleaved 16-bit PCM. Two seconds of stereo at 44100
// Hz are 88200 sample pairs, or 352800 data bytes.
void write_sine_wav(const std::string &path, int rate, int channels, double seconds) {
    int frames = int(rate * seconds);
    std::vector<int16_t> samples(size_t(frames) * size_t(channels));
    for (int i = 0; i < frames; i++) {
        for (int c = 0; c < channels; c++) {
            // The channels start from different tones, 440 and 660 Hz, and the squared term makes
            // the pitch drift slowly, so the encoder input is not strictly periodic. The amplitude
            // of 9000 fits in 16 bits.
            samples[size_t(i * channels + c)] =
                int16_t(9000 * std::sin(2 * M_PI * (440.0 + 220 * c) * i / rate + 0.0001 * i * i / rate));
        }
    }
    // Emits the least significant byte first whatever the byte order of the host, as WAV requires.
    auto le = [](std::ofstream &f, uint32_t v, int bytes) {
        for (int i = 0; i < bytes; i++) f.put(char((v >> (8 * i)) & 0xFF));
    };
    uint32_t data_size = uint32_t(samples.size() * 2);
    // The stream is flushed and closed when the function returns, so the encoder started
    // afterwards sees a complete file.
    std::ofstream f(path, std::ios::binary);
    f.write("RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36 plus the data.
    le(f, 36 + data_size, 4);
    f.write("WAVEfmt ", 8);
    le(f, 16, 4);
    le(f, 1, 2);
    le(f, uint32_t(channels), 2);
    le(f, uint32_t(rate), 4);
    le(f, uint32_t(rate * channels * 2), 4);
    le(f, uint32_t(channels * 2), 2);
    le(f, 16, 2);
    f.write("data", 4);
    le(f, data_size, 4);
    for (int16_t s : samples) le(f, uint16_t(s), 2);
}

using test_support::have_program;
using test_support::read_file;

// Frames mpg123 decodes (its progress line shows decoded+remaining).
int mpg123_frame_count(const std::string &file, const std::string &log) {
    // Error output goes into the log too, as the progress line is looked for there. The paths
    // stand in single quotes and so must not contain one.
    std::string cmd = "mpg123 -t -v --no-gapless '" + file + "' >'" + log + "' 2>&1";
    if (std::system(cmd.c_str()) != 0) return -1;
    Bytes text = read_file(log);
    std::string s(text.begin(), text.end());
    std::regex progress(R"((\d+)\+(\d+)\s+\d+:\d+)");
    // Stays -1 when no progress line matches, the same result as for a failing mpg123, and the
    // caller tests for a positive count.
    int count = -1;
    for (auto it = std::sregex_iterator(s.begin(), s.end(), progress); it != std::sregex_iterator(); ++it) {
        // Later matches overwrite earlier ones, so the last progress line counts. A line with
        // 10+66 gives 76 frames.
        count = std::stoi((*it)[1]) + std::stoi((*it)[2]);
    }
    return count;
}

struct EncodedCase {
    // Also the base name of the WAV and output files, so it has to be usable as a file name.
    const char *name;
    int rate, channels;
    // Used as a printf format, so it must hold exactly two %s in this order and no other
    // conversion.
    const char *command;  // %s = input WAV, %s = output file
    int layer, samples_per_frame;
};

class EncodedFiles : public testing::Test {
protected:
    std::string dir;
    void SetUp() override {
        dir = test_support::make_temp_dir("mpeg_audio_parser");
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override { test_support::remove_tree(dir); }

    // Runs one encoder and takes the walk as reference for the parser, after mpg123 has confirmed
    // the number of frames. A fatal assertion leaves just this function, so the calling loop goes
    // on with the next case.
    void check(const EncodedCase &c) {
        SCOPED_TRACE(c.name);
        std::string wav = dir + "/" + c.name + ".wav", out = dir + "/" + c.name + ".out";
        write_sine_wav(wav, c.rate, c.channels, 2.0);
        char cmd[512];
        std::snprintf(cmd, sizeof cmd, c.command, wav.c_str(), out.c_str());
        ASSERT_EQ(std::system(cmd), 0) << cmd;
        Bytes file = read_file(out);
        ASSERT_GT(file.size(), 1000u);
        Walk walk = walk_file(file);
        // Two seconds give at least 27 whole frames even at 8000 Hz, where 16000 / 576 = 27.8, so
        // a shorter walk means that it broke off early.
        ASSERT_GT(walk.frames.size(), 10u);

        int decoded = mpg123_frame_count(out, dir + "/mpg123.log");
        ASSERT_GT(decoded, 0) << "mpg123 gave no frame count";
        // mpg123 does not count a leading Xing or Info frame as audio, whereas the walk lists it
        // like any other frame.
        EXPECT_EQ(size_t(decoded) + (walk.first_is_info ? 1 : 0), walk.frames.size());

        for (size_t packet : {size_t(1), size_t(7), size_t(413), size_t(4096), file.size()}) {
            SCOPED_TRACE(packet);
            ParseResult r = parse_stream(file, packet);
            // The counts match from the very first frame, the Info frame included: a stream that
            // starts on a valid header loses nothing to resynchronisation.
            ASSERT_EQ(r.frames.size(), walk.frames.size());
            for (size_t i = 0; i < walk.frames.size(); i++) {
                const WalkedFrame &w = walk.frames[i];
                ASSERT_EQ(r.frames[i].size(), w.size) << "frame " << i;
                ASSERT_TRUE(std::equal(r.frames[i].begin(), r.frames[i].end(), file.begin() + long(w.offset)))
                    << "frame " << i;
            }
            EXPECT_EQ(r.session.sample_rate, c.rate);
            EXPECT_EQ(r.session.variant_number, c.layer);
            EXPECT_EQ(r.session.samples_per_frame, c.samples_per_frame);
            // Variable bit-rate files have no single expected value, so a positive rate is enough.
            EXPECT_GT(r.session.bit_rate, 0);
        }
    }
};

TEST_F(EncodedFiles, LameFilesOfEveryVersion) {
    // A missing tool fails the test instead of skipping it, so the encoder comparison cannot drop
    // out unnoticed.
    ASSERT_TRUE(have_program("lame")) << "lame is missing; scripts/setup.sh installs it";
    ASSERT_TRUE(have_program("mpg123")) << "mpg123 is missing; scripts/setup.sh installs it";
    const EncodedCase cases[] = {
        {"mpeg1_cbr", 44100, 2, "lame --quiet -b 128 '%s' '%s'", 3, 1152},
        {"mpeg1_vbr", 44100, 2, "lame --quiet -V 4 '%s' '%s'", 3, 1152},
        {"mpeg1_crc", 44100, 1, "lame --quiet -p -b 96 '%s' '%s'", 3, 1152},
        {"mpeg2_cbr", 22050, 2, "lame --quiet -b 64 '%s' '%s'", 3, 576},
        {"mpeg2_vbr", 22050, 1, "lame --quiet -V 5 '%s' '%s'", 3, 576},
        {"mpeg25_cbr", 8000, 1, "lame --quiet -b 16 '%s' '%s'", 3, 576},
        {"mpeg25_vbr", 8000, 1, "lame --quiet -V 6 '%s' '%s'", 3, 576},
    };
    for (const EncodedCase &c : cases) check(c);
}

TEST_F(EncodedFiles, TwolameLayerTwoFiles) {
    ASSERT_TRUE(have_program("twolame")) << "twolame is missing; scripts/setup.sh installs it";
    ASSERT_TRUE(have_program("mpg123")) << "mpg123 is missing; scripts/setup.sh installs it";
    // The 24000 Hz file still expects 1152 samples per frame, unlike the layer III files at low
    // rates with 576.
    const EncodedCase cases[] = {
        {"mp2_48k", 48000, 2, "twolame --quiet -b 192 '%s' '%s'", 2, 1152},
        {"mp2_44k_padded", 44100, 2, "twolame --quiet -d -b 128 '%s' '%s'", 2, 1152},
        {"mp2_crc", 32000, 1, "twolame --quiet -p -b 64 '%s' '%s'", 2, 1152},
        {"mp2_vbr", 48000, 2, "twolame --quiet -v -V 5 '%s' '%s'", 2, 1152},
        {"mp2_lsf", 24000, 1, "twolame --quiet -b 64 '%s' '%s'", 2, 1152},
    };
    for (const EncodedCase &c : cases) check(c);
}

}  // namespace
