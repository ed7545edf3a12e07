// MPEG audio decoding checked against mpg123's float decode of files made by
// lame and twolame from sox-generated signals, plus damaged and hand-made
// streams.
#include "codecs/audio/mpeg_audio_decoder.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/codec_calls.h"
#include "codec/codec_id.h"
#include "codec/codec_registry.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/mpeg_audio_header.h"
#include "codec/parser.h"
#include "codecs/audio/mpeg_audio_synthesis.h"
#include "codecs/audio/mpeg_audio_layer3_tables.h"
#include "codecs/audio/mpeg_audio_tables.h"
#include "codecs/codec_list.h"
#include "util/memory.h"
#include "support/test_files.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Samples = std::vector<int16_t>;

using test_support::read_file;
using test_support::temp_dir;

// The parentheses put the command in a subshell, so the silencing covers a whole pipeline while a
// redirection inside cmd, such as the "> raw" in reference_decode, still takes effect. The result
// is true only for exit status 0.
bool run(const std::string &cmd) { return std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()) == 0; }

// The function-local static runs the four lookups once, on the first call, and later calls reuse
// the answer. The tests that need external programs ask here first and skip themselves when one is
// absent.
bool have_tools() {
    static bool ok = test_support::have_program("sox") && test_support::have_program("lame") &&
                     test_support::have_program("twolame") && test_support::have_program("mpg123");
    return ok;
}

// Samples are interleaved by channel. A frame that the decoder refuses raises failures and adds no
// samples, so a sample count that comes out short can be read together with failures.
struct Decoded {
    Samples samples;
    int channels = 0;
    int sample_rate = 0;
    int frames = 0;
    int failures = 0;
};

// Skips an ID3v2 tag at the start.
size_t id3_length(const Bytes &f) {
    if (f.size() < 10 || f[0] != 'I' || f[1] != 'D' || f[2] != '3') return 0;
    // Each of the four size bytes carries 7 bits, which keeps the top bit clear. Size bytes 0, 0,
    // 2, 1 give (2 << 7) | 1 = 257, and with the 10-byte tag header the audio starts at 267. Flag
    // 0x10 announces a footer of another 10 bytes.
    size_t n = ((size_t)(f[6] & 0x7f) << 21) | ((size_t)(f[7] & 0x7f) << 14) | ((size_t)(f[8] & 0x7f) << 7) |
               (f[9] & 0x7f);
    return 10 + n + ((f[5] & 0x10) ? 10 : 0);
}

// Frames split by the MPEG audio parser, each decoded by codec.
Decoded decode_stream(const Bytes &file, const Codec *codec, size_t chunk = 4096) {
    codec_layer_register_all();
    Decoded out;
    CodecSession *s = codec_session_alloc_for_type(MediaType::Audio);
    EXPECT_EQ(codec_session_open(s, codec), 0);
    ParserState *parser = parser_open(CodecIdentifier::Mp3);
    EXPECT_NE(parser, nullptr);
    std::vector<int16_t> buf(CODEC_MIN_AUDIO_OUTPUT_SIZE / 2);
    // The parser gets a zeroed session of its own, so the channel count and sample rate returned
    // at the end are read from the session that the decoder worked on.
    CodecSession parse_session{};
    auto decode = [&](const uint8_t *frame, int size) {
        // The frame is copied so that 8 zero bytes follow it; the decoder is still told the true
        // size, so the padding never counts as input.
        std::vector<uint8_t> padded(frame, frame + size);
        padded.resize((size_t)size + 8, 0);
        int produced = CODEC_MIN_AUDIO_OUTPUT_SIZE;
        int used = codec_session_decode_audio(s, buf.data(), &produced, padded.data(), size);
        if (used < 0) {
            out.failures++;
            return;
        }
        out.frames++;
        // produced counts bytes, so half of it is the number of 16-bit values, both channels
        // together.
        out.samples.insert(out.samples.end(), buf.begin(), buf.begin() + produced / 2);
    };
    // Chunks cut the file without regard to frame borders, so a frame may span two of them; the
    // parser has to join the pieces. A tag length beyond the end of the file simply leaves nothing
    // to loop over.
    for (size_t at = id3_length(file); at < file.size(); at += chunk) {
        size_t n = std::min(chunk, file.size() - at);
        Bytes packet(file.begin() + (long)at, file.begin() + (long)(at + n));
        packet.resize(n + PARSER_INPUT_PADDING, 0);
        const uint8_t *data = packet.data();
        int size = (int)n;
        // One chunk can complete several frames or none. Each call reports how many bytes it took
        // and, separately, whether a frame came out, so data advances by used even when frame_size
        // is 0.
        while (size > 0) {
            const uint8_t *frame;
            int frame_size;
            int used = parser_parse(parser, &parse_session, &frame, &frame_size, data, size, 0, 0);
            data += used;
            size -= used;
            if (frame_size > 0) decode(frame, frame_size);
        }
    }
    const uint8_t *frame;
    int frame_size;
    // A null input of size 0 tells the parser that the stream has ended. Without this call a last
    // frame still held back for want of a following header would be missing from the samples.
    parser_parse(parser, &parse_session, &frame, &frame_size, nullptr, 0, 0, 0);
    if (frame_size > 0) decode(frame, frame_size);
    parser_close(parser);
    // These fields must be copied out before the session is closed and freed below.
    out.channels = s->channels;
    out.sample_rate = s->sample_rate;
    codec_session_close(s);
    memory_free(s);
    return out;
}

// Decodes the file with mpg123 to 32-bit floats and scales them by 32768, so that 1.0 in the
// reference is 32768 in units of our 16-bit samples. With --no-gapless the encoder's delay and
// padding stay in the output, as they do in ours. A failed run gives an empty vector, which
// callers must check for.
std::vector<float> reference_decode(const std::string &path) {
    std::string raw = path + ".f32";
    if (!run("mpg123 -q --no-gapless -e f32 -s " + path + " > " + raw)) return {};
    Bytes b = read_file(raw);
    std::vector<float> v(b.size() / 4);
    // The byte count is taken from v and not from b, so up to three stray bytes at the end of the
    // file are dropped and the copy stays inside the vector.
    std::memcpy(v.data(), b.data(), v.size() * 4);
    for (float &x : v) x *= 32768.0f;
    return v;
}

// The huge starting values make a comparison that found no usable alignment fail the limits by
// itself. The offset is in sample frames, while compared counts single values of all channels.
struct Difference {
    double rms = 1e9;
    double peak = 1e9;
    long offset = 0;
    size_t compared = 0;
};

// Our samples against the reference (both interleaved), at the alignment
// (in whole sample frames) that fits best.
Difference compare(const Samples &ours, const std::vector<float> &ref, int channels) {
    // Sample i of ours is held against sample i + shift of the reference. For stereo and off = -10
    // the shift is -20, so the loop starts at i = 20, which meets reference sample 0. Shifting by
    // whole sample frames keeps left against left.
    Difference best;
    if (ours.empty() || ref.empty() || channels <= 0) return best;
    for (long off = -2304; off <= 2304; off++) {
        long shift = off * channels;
        long start = std::max(0L, -shift);
        long end = std::min((long)ours.size(), (long)ref.size() - shift);
        // An overlap shorter than half of the shorter signal is passed over; otherwise a short
        // stretch of near silence at one end could win over the true alignment.
        if (end - start < (long)std::min(ours.size(), ref.size()) / 2) continue;
        // A coarse look at a short stretch first.
        double probe = 0;
        long stop = std::min(end, start + 4096);
        for (long i = start; i < stop; i++) {
            double d = ours[(size_t)i] - ref[(size_t)(i + shift)];
            probe += d * d;
        }
        // A mean square error above 100, an rms of about 10 steps, rules the offset out after at
        // most 4096 values. There are 4609 offsets to try, and this spares nearly all of them the
        // full pass.
        if (probe / (double)(stop - start + 1) > 100.0) continue;
        double sum = 0, peak = 0;
        for (long i = start; i < end; i++) {
            double d = ours[(size_t)i] - ref[(size_t)(i + shift)];
            sum += d * d;
            peak = std::max(peak, std::fabs(d));
        }
        double rms = std::sqrt(sum / (double)(end - start));
        // The strict comparison keeps the earliest offset when two fit equally well.
        if (rms < best.rms) best = {rms, peak, off, (size_t)(end - start)};
    }
    return best;
}

// The name also becomes the file name and the test name, so it must be unique and made of letters,
// digits and underscores. The encoder string is used as a printf format and must hold exactly two
// %s, input first. Channels and sample rate are what the coded stream must have.
struct EncodeCase {
    const char *name;
    const char *synth;    // sox output options and synth effect
    const char *encoder;  // command, %s in and out
    const Codec *codec;
    int channels;
    int sample_rate;
};

// The signal lasts 1.5 seconds, about 57 frames at 44.1 kHz, which the tests that ask for more
// than 30 frames rely on. The gain keeps it well below full scale: the float reference is not
// limited to 16 bits as our output is, so clipping would show up as a difference.
const char SIGNAL[] = "synth 1.5 sine 200-6000 sine 440 pinknoise gain -12";

// The -t option stops lame from writing its information frame, so the stream holds audio frames
// only. Rows made by lame go to mp3_decoder and rows made by twolame to mp2_decoder.
EncodeCase encode_cases[] = {
    {"cbr128_joint_44k", "-r 44100 -c 2", "lame -t --quiet -b 128 %s %s", &mp3_decoder, 2, 44100},
    {"cbr320_stereo_48k", "-r 48000 -c 2", "lame -t --quiet -b 320 -m s %s %s", &mp3_decoder, 2, 48000},
    {"cbr32_mono_32k", "-r 32000 -c 1", "lame -t --quiet -b 32 -m m --resample 32 %s %s", &mp3_decoder, 1, 32000},
    {"vbr_joint_44k", "-r 44100 -c 2", "lame -t --quiet -V 2 %s %s", &mp3_decoder, 2, 44100},
    {"short_blocks_crc_44k", "-r 44100 -c 2", "lame -t --quiet -b 160 -p --allshort %s %s", &mp3_decoder, 2, 44100},
    {"short_blocks_8k", "-r 8000 -c 1", "lame -t --quiet -b 24 -m m --allshort %s %s", &mp3_decoder, 1, 8000},
    {"short_blocks_24k", "-r 24000 -c 2", "lame -t --quiet -b 96 -m f --allshort %s %s", &mp3_decoder, 2, 24000},
    {"vbr_forced_ms_44k", "-r 44100 -c 2", "lame -t --quiet -V 6 -m f %s %s", &mp3_decoder, 2, 44100},
    {"lsf_24k_stereo", "-r 24000 -c 2", "lame -t --quiet -b 64 %s %s", &mp3_decoder, 2, 24000},
    {"lsf_22k_mono", "-r 22050 -c 1", "lame -t --quiet -b 40 -m m %s %s", &mp3_decoder, 1, 22050},
    {"lsf_16k_joint", "-r 16000 -c 2", "lame -t --quiet -b 48 %s %s", &mp3_decoder, 2, 16000},
    {"mpeg25_8k_mono", "-r 8000 -c 1", "lame -t --quiet -b 16 -m m %s %s", &mp3_decoder, 1, 8000},
    {"mpeg25_11k_stereo", "-r 11025 -c 2", "lame -t --quiet -b 32 %s %s", &mp3_decoder, 2, 11025},
    {"mpeg25_12k_joint", "-r 12000 -c 2", "lame -t --quiet -V 5 %s %s", &mp3_decoder, 2, 12000},
    {"layer2_192_stereo", "-r 44100 -c 2", "twolame --quiet -b 192 -m s %s %s", &mp2_decoder, 2, 44100},
    {"layer2_64_mono_48k", "-r 48000 -c 1", "twolame --quiet -b 64 -m m %s %s", &mp2_decoder, 1, 48000},
    {"layer2_joint_crc_32k", "-r 32000 -c 2", "twolame --quiet -b 96 -m j -p %s %s", &mp2_decoder, 2, 32000},
    {"layer2_lsf_24k", "-r 24000 -c 2", "twolame --quiet -b 96 %s %s", &mp2_decoder, 2, 24000},
    {"layer2_lsf_16k_mono", "-r 16000 -c 1", "twolame --quiet -b 32 -m m %s %s", &mp2_decoder, 1, 16000},
};

class MpegAudioAgainstReference : public ::testing::TestWithParam<EncodeCase> {};

// sox writes a wave file, the case's encoder codes it, and the coded file is then decoded twice:
// by mpg123 into ref and by decode_stream with our codec. compare looks for the alignment, so a
// constant difference in delay between the two decoders does not fail the test.
TEST_P(MpegAudioAgainstReference, MatchesFloatDecodeWithinSixteenBitRounding) {
    if (!have_tools()) GTEST_SKIP() << "sox, lame, twolame or mpg123 missing";
    const EncodeCase &c = GetParam();
    std::string base = temp_dir() + "/" + c.name;
    std::string wav = base + ".wav", coded = base + ".bin";
    ASSERT_TRUE(run(std::string("sox -n ") + c.synth + " -b 16 " + wav + " " + SIGNAL));
    char cmd[512];
    std::snprintf(cmd, sizeof cmd, c.encoder, wav.c_str(), coded.c_str());
    ASSERT_TRUE(run(cmd)) << cmd;
    std::vector<float> ref = reference_decode(coded);
    ASSERT_FALSE(ref.empty());

    Decoded d = decode_stream(read_file(coded), c.codec);
    EXPECT_EQ(d.failures, 0);
    EXPECT_EQ(d.channels, c.channels);
    EXPECT_EQ(d.sample_rate, c.sample_rate);
    Difference diff = compare(d.samples, ref, c.channels);
    std::printf("%-24s rms %.4f peak %.1f offset %ld over %zu samples (ours %zu, ref %zu)\n", c.name, diff.rms,
                diff.peak, diff.offset, diff.compared, d.samples.size(), ref.size());
    // Rounding that carries its remainder on to the next sample has an rms error of about 0.41
    // steps. The limit of 0.45 leaves only a little on top of that for the decoder's own
    // arithmetic, so a small error in a table or a scale already fails.
    EXPECT_LT(diff.rms, 0.45);
    EXPECT_LE(diff.peak, 2.0);
}

INSTANTIATE_TEST_SUITE_P(Encoders, MpegAudioAgainstReference, ::testing::ValuesIn(encode_cases),
                         [](const ::testing::TestParamInfo<EncodeCase> &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Synthesis filter against the direct form of the standard's filter: matrixing
// into a 1024-entry V, windowing with the 512 coefficients, 16 sums per sample.

struct DirectSynthesis {
    // Sixteen blocks of 64 values with the newest first. The object is the whole memory of one
    // channel, so run has to be called once for each block of 32 subband samples, in order and
    // without gaps.
    double v[1024] = {};
    void run(const double *s, const int32_t *window, double *out) {
        // The shift runs from the top down, so each value is moved on before its place is
        // overwritten.
        for (int i = 1023; i >= 64; i--) v[i] = v[i - 64];
        for (int i = 0; i < 64; i++) {
            double a = 0;
            for (int k = 0; k < 32; k++) a += std::cos((16 + i) * (2 * k + 1) * M_PI / 64) * s[k];
            v[i] = a;
        }
        for (int j = 0; j < 32; j++) {
            double o = 0;
            for (int i = 0; i < 8; i++) {
                // Each round takes 32 values from the start of one 128-value stretch of v and 32
                // from offset 96 in it, while the window advances by 64. Eight rounds make the 16
                // products for each output sample.
                o += v[128 * i + j] * window[64 * i + j];
                o += v[128 * i + 96 + j] * window[64 * i + 32 + j];
            }
            // The window words carry 16 fraction bits, which the division removes; the factor
            // 32768 brings the result to the scale of 16-bit samples. It stays a double, so the
            // reference has no rounding of its own.
            out[j] = o / 65536.0 * 32768.0;
        }
    }
};

TEST(MpegAudioSynthesis, MatchesDirectFormWithinRounding) {
    SynthesisWindow window;
    build_synthesis_window(&window);
    int32_t ring[SYNTHESIS_RING_SIZE] = {};
    int32_t position = 0, remainder = 0;
    DirectSynthesis direct;
    std::mt19937 rng(7);
    double sum = 0, peak = 0;
    int n = 0;
    for (int call = 0; call < 400; call++) {
        int32_t x[32];
        double s[32];
        for (int k = 0; k < 32; k++) {
            // Louder low subbands, as in real signals; sums stay below clipping.
            int amplitude = k < 4 ? 600000 : 100000;
            // The modulus gives 0 to 2 x amplitude, and the cast to a signed type comes before the
            // subtraction, so the result spreads evenly over -amplitude to +amplitude.
            x[k] = (int32_t)(rng() % (2 * amplitude + 1)) - amplitude;
            // The integer input has 23 fraction bits: 8388608 stands for 1.0. The direct form
            // receives the same value as a fraction.
            s[k] = x[k] / 8388608.0;
        }
        int16_t out[32];
        synthesize_subbands(ring, &position, &window, &remainder, out, 1, x);
        double ref[32];
        direct.run(s, window.words, ref);
        // 23 fraction bits of input and 16 of window, less the 15 of the output scale, leave 24
        // bits below one output step. The remainder is that fraction, so it must stay in 0 to 2^24
        // - 1.
        ASSERT_GE(remainder, 0);
        ASSERT_LT(remainder, 1 << 24);
        if (call < 16) continue;  // the direct form's V fills up
        for (int j = 0; j < 32; j++) {
            double d = out[j] - ref[j];
            sum += d * d;
            peak = std::max(peak, std::fabs(d));
            n++;
        }
    }
    // The carried rounding remainder makes the error e[n] - e[n-1]: sqrt(2/12).
    EXPECT_LT(std::sqrt(sum / n), 0.45);
    // Each carried fraction lies between 0 and 1 step, so the difference of two neighbours stays
    // under 1. The extra tenth covers the rounding in the integer transform.
    EXPECT_LE(peak, 1.1);
}

// Each path has its own ring, position and remainder, and both get the same input, so a difference
// in the state they keep would also come to light in later calls.
TEST(MpegAudioSynthesis, VectorAndPortablePathsAgree) {
    SynthesisWindow window;
    build_synthesis_window(&window);
    int32_t ring[2][SYNTHESIS_RING_SIZE] = {};
    int32_t position[2] = {}, remainder[2] = {};
    std::mt19937 rng(3);
    for (int call = 0; call < 300; call++) {
        int32_t x[2][32];
        for (int k = 0; k < 32; k++) x[0][k] = x[1][k] = (int32_t)(rng() % 4000001) - 2000000;
        int16_t out[2][32];
        for (int path = 0; path < 2; path++) {
            synthesis_portable_only = path;
            synthesize_subbands(ring[path], &position[path], &window, &remainder[path], out[path], 1, x[path]);
        }
        // The switch is a global that other tests share. It is put back before the assertions,
        // because a failing ASSERT leaves the function at once and would otherwise leave the
        // portable path switched on.
        synthesis_portable_only = 0;
        ASSERT_TRUE(std::equal(out[0], out[0] + 32, out[1])) << call;
        ASSERT_EQ(remainder[0], remainder[1]);
    }
}

TEST(MpegAudioSynthesis, SilenceClippingRingAndInterleaving) {
    SynthesisWindow window;
    build_synthesis_window(&window);
    int32_t ring[SYNTHESIS_RING_SIZE] = {};
    int32_t position = 0, remainder = 0;
    int16_t out[64];
    // Silence stays silent and leaves no remainder.
    for (int call = 0; call < 20; call++) {
        int32_t x[32] = {};
        // The buffer is filled with a value other than 0 first, so the zeros found afterwards
        // prove that the call wrote every sample.
        std::fill(out, out + 64, 1234);
        synthesize_subbands(ring, &position, &window, &remainder, out, 1, x);
        for (int j = 0; j < 32; j++) ASSERT_EQ(out[j], 0);
        ASSERT_EQ(remainder, 0);
        // The write position moves down by 32 on each call and wraps within 512: after the first
        // call it is -32 & 511 = 480, and after the sixteenth it is back at 0.
        ASSERT_EQ(position, (-(call + 1) * 32) & 511);
    }
    // A full-scale step far beyond 16 bits clips both ways; the remainder
    // stays a 24-bit carry.
    bool high = false, low = false;
    for (int call = 0; call < 40; call++) {
        int32_t x[32] = {};
        // 1 << 26 is 8.0 in this format, eight times full scale. The sign changes every 8 calls,
        // so the output is driven against both limits within the 40 calls.
        x[0] = (call & 8) ? -(1 << 26) : (1 << 26);
        // With a step of 2 between samples only the even slots may be written. The 7s show whether
        // a call touched the slots in between.
        std::fill(out, out + 64, 7);
        synthesize_subbands(ring, &position, &window, &remainder, out, 2, x);
        for (int j = 0; j < 32; j++) {
            high |= out[2 * j] == 32767;
            low |= out[2 * j] == -32768;
            ASSERT_EQ(out[2 * j + 1], 7) << "odd slots belong to the other channel";
        }
        ASSERT_GE(remainder, 0);
        ASSERT_LT(remainder, 1 << 24);
    }
    EXPECT_TRUE(high);
    EXPECT_TRUE(low);
}

// The filter remembers 16 blocks, so input given in call 0 may sound in calls 0 to 15 and no
// later. Both bounds matter: an earlier end would mean lost history, a later one stale data in the
// ring.
TEST(MpegAudioSynthesis, InputReachesExactlySixteenCalls) {
    SynthesisWindow window;
    build_synthesis_window(&window);
    int32_t ring[SYNTHESIS_RING_SIZE] = {};
    int32_t position = 0, remainder = 0;
    int16_t out[32];
    int last_nonzero = -1;
    for (int call = 0; call < 40; call++) {
        int32_t x[32] = {};
        if (call == 0)
            for (int k = 0; k < 32; k++) x[k] = (k & 1) ? 3000000 : -2000000;
        synthesize_subbands(ring, &position, &window, &remainder, out, 1, x);
        for (int j = 0; j < 32; j++)
            if (std::abs(out[j]) > 1) last_nonzero = call;
    }
    EXPECT_EQ(last_nonzero, 15);
}

// ---------------------------------------------------------------------------
// Hand-made layer I frames: one subband holds one full-scale sample, so the
// output is that subband's impulse response; mpg123 decodes the same bytes.

struct BitString {
    // One element per bit, in stream order. Keeping bits apart lets a caller use the length as a
    // bit count and append one string to another without regard to byte borders.
    std::vector<uint8_t> bits;
    // Writes the low n bits of v, highest first; bits above n are ignored. put(5, 4) adds 0, 1, 0,
    // 1.
    void put(uint32_t v, int n) {
        for (int i = n - 1; i >= 0; i--) bits.push_back((v >> i) & 1);
    }
    // Packs the bits into exactly size bytes, the first bit in the highest place: bit 9 lands in
    // byte 1 as 0x40. The rest of the frame is zero, and bits beyond size are dropped without a
    // sign, so callers have to know that their content fits.
    Bytes bytes(size_t size) const {
        Bytes b(size, 0);
        for (size_t i = 0; i < bits.size() && i / 8 < size; i++) b[i / 8] |= (uint8_t)(bits[i] << (7 - i % 8));
        return b;
    }
};

// MPEG-1 layer I, 44.1 kHz, 128 kbit/s (136-byte frames); mode 3 mono or 1
// joint stereo with bound 4. subband < 0 gives silence.
Bytes layer1_frame(int subband, uint32_t code, bool joint) {
    // The first ten fields make up the 32-bit header: sync, MPEG-1, layer I, no checksum, bit-rate
    // index 4 and sample-rate index 0, then the mode. 12 x 128000 / 44100 is 34 whole slots of 4
    // bytes, hence the 136 bytes.
    BitString w;
    w.put(0xFFF, 12);
    w.put(1, 1);
    w.put(3, 2);
    w.put(1, 1);
    w.put(4, 4);
    w.put(0, 2);
    w.put(0, 2);
    w.put(joint ? 1 : 3, 2);
    w.put(0, 2);
    w.put(0, 4);
    const int nch = joint ? 2 : 1, bound = joint ? 4 : 32;
    // Allocation 14 means 15 bits per sample, the width in which the samples are written below.
    // Allocation 0 means that the subband has neither scale factor nor samples.
    auto alloc = [&](int i) { return i == subband ? 14 : 0; };
    for (int i = 0; i < bound; i++)
        for (int ch = 0; ch < nch; ch++) w.put(alloc(i), 4);
    for (int i = bound; i < 32; i++) w.put(alloc(i), 4);
    // Scale factors 6 and, for the second channel above the bound, 9.
    for (int i = 0; i < bound; i++)
        for (int ch = 0; ch < nch; ch++)
            if (alloc(i)) w.put(6, 6);
    // Above the bound the two channels share the allocation and the samples, but each still has a
    // scale factor of its own. Leaving the second one out would shift every bit that follows.
    for (int i = bound; i < 32; i++)
        if (alloc(i)) {
            w.put(6, 6);
            if (nch == 2) w.put(9, 6);
        }
    for (int j = 0; j < 12; j++) {
        // A 15-bit code stands for code - 16383, so 16383 is exactly zero. Only the first of the
        // 12 sample rounds carries the tested code: 32766 is the largest positive value, +16383,
        // and 1 gives -16382.
        uint32_t v = j == 0 ? code : (1u << 14) - 1;
        for (int i = 0; i < bound; i++)
            for (int ch = 0; ch < nch; ch++)
                if (alloc(i)) w.put(v, 15);
        for (int i = bound; i < 32; i++)
            if (alloc(i)) w.put(v, 15);
    }
    return w.bytes(136);
}

struct ImpulseCase {
    int subband;
    uint32_t code;
    bool joint;
};

class MpegAudioLayer1Impulse : public ::testing::TestWithParam<ImpulseCase> {};

TEST_P(MpegAudioLayer1Impulse, MatchesReference) {
    if (!have_tools()) GTEST_SKIP() << "mpg123 missing";
    const ImpulseCase &c = GetParam();
    Bytes stream = layer1_frame(-1, 0, c.joint);
    Bytes imp = layer1_frame(c.subband, c.code, c.joint);
    stream.insert(stream.end(), imp.begin(), imp.end());
    for (int i = 0; i < 4; i++) {
        Bytes q = layer1_frame(-1, 0, c.joint);
        stream.insert(stream.end(), q.begin(), q.end());
    }
    std::string path = temp_dir() + "/impulse_" + std::to_string(c.subband) + (c.joint ? "j" : "m") + ".mp1";
    test_support::write_file(path, stream);
    std::vector<float> ref = reference_decode(path);
    Decoded d = decode_stream(stream, &mp2_decoder);
    const int nch = c.joint ? 2 : 1;
    ASSERT_EQ(d.samples.size(), 6u * 384 * nch);
    // Three frames are the least that cover the silence before, the impulse and its tail. The sums
    // below run over the reference's length.
    ASSERT_GE(ref.size(), 3u * 384 * nch);
    double sum = 0, peak = 0, energy = 0;
    for (size_t i = 0; i < ref.size(); i++) {
        double e = d.samples[i] - ref[i];
        sum += e * e;
        peak = std::max(peak, std::fabs(e));
        energy += (double)ref[i] * ref[i];
    }
    EXPECT_GT(energy / (double)ref.size(), 1000.0) << "the impulse must be audible";
    EXPECT_LT(std::sqrt(sum / (double)ref.size()), 0.45);
    EXPECT_LE(peak, 2.0);
    if (c.joint && c.subband >= 4) {
        // Above the bound one sample stream serves both channels, each with
        // its own scale factor (9 is half of 6 in level).
        double l = 0, r = 0;
        for (size_t i = 384; i < 768 * 2; i += 2) {
            l += std::fabs((double)d.samples[i]);
            r += std::fabs((double)d.samples[i + 1]);
        }
        EXPECT_NEAR(r / l, 0.5, 0.02);
    }
}

INSTANTIATE_TEST_SUITE_P(Subbands, MpegAudioLayer1Impulse,
                         ::testing::Values(ImpulseCase{0, (1u << 15) - 2, false}, ImpulseCase{7, 1, false},
                                           ImpulseCase{31, (1u << 15) - 2, false}, ImpulseCase{2, 30000, 1},
                                           ImpulseCase{20, 3000, 1}));

// ---------------------------------------------------------------------------
// The packet entry.

struct Session {
    // Owns a codec session and a reusable output buffer for tests that feed packets directly,
    // without the parser. The result of opening is kept in opened and not checked here, because
    // some tests expect a refusal.
    CodecSession *s;
    std::vector<int16_t> out = std::vector<int16_t>(CODEC_MIN_AUDIO_OUTPUT_SIZE / 2);
    explicit Session(const Codec *codec, const Bytes &extra = {}) : extra_copy(extra) {
        codec_layer_register_all();
        s = codec_session_alloc_for_type(MediaType::Audio);
        if (!extra_copy.empty()) {
            // The session points into extra_copy and not into the caller's argument, which may be
            // a temporary. The member outlives the session, since the destructor's body closes it
            // before any member is destroyed.
            s->extra_data = extra_copy.data();
            s->extra_data_size = (int32_t)extra_copy.size();
        }
        opened = codec_session_open(s, codec);
    }
    ~Session() {
        codec_session_close(s);
        memory_free(s);
    }
    // Consumed bytes (or -1); *produced gets the output bytes.
    int decode(const Bytes &in, int *produced, size_t size = SIZE_MAX) {
        // The default size stands for the whole packet. A smaller one cuts the packet, and then
        // the bytes after the cut are zero padding and not the remainder of the frame.
        if (size > in.size()) size = in.size();
        Bytes padded(in.begin(), in.begin() + (long)size);
        padded.resize(size + 8, 0);
        *produced = CODEC_MIN_AUDIO_OUTPUT_SIZE;
        return codec_session_decode_audio(s, out.data(), produced, padded.data(), (int)size);
    }
    Bytes extra_copy;
    int opened = -1;
};

// Bytes of 0x5a cannot pass for a sync word, so the header search has to walk over them. The count
// returned includes them: 5 + 136 = 141. The output stays one mono frame, 384 samples or 768
// bytes.
TEST(MpegAudioPacket, SkippedGarbageCountsAsConsumed) {
    Bytes frame = layer1_frame(3, 20000, false);
    struct Case {
        size_t garbage;
        int expected_used;
    } cases[] = {{0, 136}, {1, 137}, {5, 141}};
    for (const Case &c : cases) {
        Session s(&mp2_decoder);
        Bytes in(c.garbage, 0x5a);
        in.insert(in.end(), frame.begin(), frame.end());
        int produced;
        EXPECT_EQ(s.decode(in, &produced), c.expected_used) << c.garbage;
        EXPECT_EQ(produced, 768);
        EXPECT_EQ(s.s->samples_per_frame, 384);
        EXPECT_EQ(s.s->sample_rate, 44100);
        EXPECT_EQ(s.s->channels, 1);
    }
}

// Each case gets a fresh session, so no earlier packet can influence the result. A refused packet
// must return -1 and report 0 bytes of output. In the last case 136 of 156 bytes are used, which
// leaves the 20 bytes of the next frame to the caller.
TEST(MpegAudioPacket, RefusedPackets) {
    Bytes frame = layer1_frame(3, 20000, false);
    Bytes free_format = frame;
    free_format[2] &= 0x0f;  // bit-rate index 0
    Bytes no_header(200, 0x11);
    Bytes longer = frame;
    longer.insert(longer.end(), frame.begin(), frame.begin() + 20);  // a frame and a piece
    struct Case {
        const char *name;
        const Bytes *in;
        size_t size;
        int used;
        int produced;
    } cases[] = {
        {"free format", &free_format, 136, -1, 0},  {"no header", &no_header, 200, -1, 0},
        {"short input", &frame, 3, -1, 0},          {"frame cut", &frame, 100, -1, 0},
        {"frame and more", &longer, 156, 136, 768},
    };
    for (const Case &c : cases) {
        Session s(&mp2_decoder);
        int produced = -5;
        EXPECT_EQ(s.decode(*c.in, &produced, c.size), c.used) << c.name;
        EXPECT_EQ(produced, c.produced) << c.name;
    }
}

// ---------------------------------------------------------------------------
// Layer III streams: cut, damaged and re-packed forms of a lame file.

Bytes make_mp3(const std::string &name, const std::string &synth, const std::string &options) {
    // Both files are named after the name argument, so tests need different names to keep from
    // overwriting each other. An empty result means that sox or lame failed.
    std::string wav = temp_dir() + "/" + name + ".wav", mp3 = temp_dir() + "/" + name + ".mp3";
    if (!run("sox -n " + synth + " -b 16 " + wav + " " + SIGNAL)) return {};
    if (!run("lame -t --quiet " + options + " " + wav + " " + mp3)) return {};
    return read_file(mp3);
}

// Offsets of the frames of a stream without tags.
std::vector<std::pair<size_t, int>> frame_list(const Bytes &f) {
    std::vector<std::pair<size_t, int>> frames;
    size_t pos = 0;
    while (pos + 4 <= f.size()) {
        // Each byte is widened to 32 unsigned bits before the shift; as a plain int, a byte of
        // 0x80 or more shifted by 24 would run into the sign bit.
        uint32_t h = uint32_t{f[pos]} << 24 | uint32_t{f[pos + 1]} << 16 | uint32_t{f[pos + 2]} << 8 | f[pos + 3];
        MpegAudioHeader mh;
        // The walk ends at the first header that does not decode, at a size of 0, which would
        // never advance, and at a last frame that the file cuts short.
        if (mpeg_audio_header_decode(h, &mh) != 0 || mh.frame_size <= 0 || pos + (size_t)mh.frame_size > f.size())
            break;
        frames.push_back({pos, mh.frame_size});
        pos += (size_t)mh.frame_size;
    }
    return frames;
}

// Layer III frames may keep part of their main data in earlier frames. The test cuts the stream at
// a frame that does so, which leaves the decoder without those bytes, and asks that it still give
// a full frame of output for each frame and then settle on the right samples.
TEST(MpegAudioLayer3, StartInsideTheReservoirRecovers) {
    if (!have_tools()) GTEST_SKIP();
    Bytes file = make_mp3("cut", "-r 44100 -c 2", "-b 64 --resample 44.1");
    auto frames = frame_list(file);
    ASSERT_GT(frames.size(), 30u);
    Decoded whole = decode_stream(file, &mp3_decoder);
    // Find a frame whose main data begin in earlier frames.
    size_t k = 10;
    while (k < frames.size() && ((file[frames[k].first + 4] << 1) | (file[frames[k].first + 5] >> 7)) == 0) k++;
    // Ten frames have to follow the cut, since the first three are left out of the comparison
    // below.
    ASSERT_LT(k + 10, frames.size());
    Bytes cut(file.begin() + (long)frames[k].first, file.end());
    Decoded part = decode_stream(cut, &mp3_decoder);
    EXPECT_EQ(part.failures, 0);
    // A stereo frame is 2 x 1152 = 2304 values, so dropping k frames must shorten the output by
    // exactly that many each. Frames whose main data are missing therefore count in full.
    ASSERT_EQ(part.samples.size(), whole.samples.size() - k * 2304) << k << " of " << frames.size();
    // Silent granules first, then the same samples as the whole decode once
    // the filter memories have forgotten the difference.
    EXPECT_EQ(part.samples[0], 0);
    int worst = 0;
    for (size_t i = 3 * 2304; i < part.samples.size(); i++)
        worst = std::max(worst, std::abs(part.samples[i] - whole.samples[i + k * 2304]));
    // One step is allowed because the rounding remainder carried from sample to sample may differ
    // between the two runs, even when the filter contents agree.
    EXPECT_LE(worst, 1);
}

// Every frame decoded as an application data unit: header, side information
// and exactly the main data of that frame, which the frame's main_data_begin
// and part2_3_length locate in the stream of main data.
std::vector<Bytes> to_adus(const Bytes &file, const std::vector<std::pair<size_t, int>> &frames, int nch) {
    // The side information is 32 bytes for stereo and 17 for mono, which holds for MPEG-1 without
    // a checksum; files of another kind would be taken apart at the wrong places.
    const int side = nch == 2 ? 32 : 17;
    Bytes main_stream;
    // main_start[i] is where the main data area of frame i begins once headers and side
    // information are taken out. main_data_begin counts back from that point.
    std::vector<size_t> main_start;
    for (auto [pos, size] : frames) {
        main_start.push_back(main_stream.size());
        main_stream.insert(main_stream.end(), file.begin() + (long)(pos + 4 + side), file.begin() + (long)(pos + size));
    }
    std::vector<Bytes> adus;
    for (size_t i = 0; i < frames.size(); i++) {
        const uint8_t *p = file.data() + frames[i].first;
        BitString bits;
        uint64_t acc = 0;
        (void)acc;
        // Bits of the side information, most significant first.
        std::vector<int> sb;
        for (int b = 0; b < side * 8; b++) sb.push_back((p[4 + b / 8] >> (7 - b % 8)) & 1);
        auto field = [&](int at, int n) {
            int v = 0;
            for (int b = 0; b < n; b++) v = (v << 1) | sb[(size_t)(at + b)];
            return v;
        };
        int begin = field(0, 9);
        // The channel blocks follow 9 bits of main_data_begin, the private bits and 4 scfsi bits
        // per channel: 20 bits for stereo, 18 for mono. Each block has 59 bits and opens with its
        // 12-bit length, so stereo fills 20 + 4 x 59 = 256 bits, the full 32 bytes.
        int head = 9 + (nch == 2 ? 3 : 5) + 4 * nch;
        int bits_total = 0;
        for (int g = 0; g < 2 * nch; g++) bits_total += field(head + 59 * g, 12);
        // With frame data starting at 700 and a begin of 100, the main data are read from 600. If
        // begin reaches back before the first frame, the unsigned subtraction wraps to a huge
        // number and the check below leaves the unit with header and side information only.
        size_t from = main_start[i] - (size_t)begin;
        // Rounded up to whole bytes, as main data end on a byte border: 801 bits take 101 bytes.
        size_t len = (size_t)(bits_total + 7) / 8;
        Bytes adu(p, p + 4 + side);
        if (from <= main_stream.size()) {
            size_t take = std::min(len, main_stream.size() - from);
            adu.insert(adu.end(), main_stream.begin() + (long)from, main_stream.begin() + (long)(from + take));
        }
        adus.push_back(adu);
    }
    return adus;
}

// Both decoders run over all frames in step, so their filter memories stay comparable, and the
// samples have to be identical: the two packet forms differ only in where the main data come from.
TEST(MpegAudioLayer3, ApplicationDataUnitsDecodeLikeTheStream) {
    if (!have_tools()) GTEST_SKIP();
    Bytes file = make_mp3("adu", "-r 44100 -c 2", "-b 96");
    auto frames = frame_list(file);
    ASSERT_GT(frames.size(), 20u);
    Session normal(&mp3_decoder), adu(&mp3_adu_decoder);
    ASSERT_EQ(adu.opened, 0);
    std::vector<Bytes> adus = to_adus(file, frames, 2);
    for (size_t i = 0; i < frames.size(); i++) {
        Bytes f(file.begin() + (long)frames[i].first, file.begin() + (long)(frames[i].first + frames[i].second));
        int p1, p2;
        normal.decode(f, &p1);
        // The ADU decoder consumes every packet whole.
        ASSERT_EQ(adu.decode(adus[i], &p2), (int)adus[i].size());
        ASSERT_EQ(p1, p2);
        // The first frame has nothing before it, so it is compared only if its main_data_begin is
        // 0.
        bool main_data_complete = ((f[4] << 1) | (f[5] >> 7)) == 0 || i > 0;
        if (!main_data_complete) continue;
        ASSERT_TRUE(std::equal(normal.out.begin(), normal.out.begin() + p1 / 2, adu.out.begin())) << "frame " << i;
    }
}

TEST(MpegAudioLayer3, MultichannelMp4PacketsInterleaveTheirSubstreams) {
    if (!have_tools()) GTEST_SKIP();
    Bytes mono = make_mp3("mc_mono", "-r 44100 -c 1", "-b 64 -m m");
    Bytes stereo = make_mp3("mc_stereo", "-r 44100 -c 2", "-b 128");
    auto fm = frame_list(mono), fs = frame_list(stereo);
    ASSERT_GT(fm.size(), 10u);
    auto am = to_adus(mono, fm, 1), as = to_adus(stereo, fs, 2);
    // Configuration 3: a mono centre sub-stream, then a left/right pair.
    Session multi(&mp3_in_mp4_decoder, Bytes{0x11, 3 << 3});
    ASSERT_EQ(multi.opened, 0);
    EXPECT_EQ(multi.s->channels, 3);
    Session ref_m(&mp3_adu_decoder), ref_s(&mp3_adu_decoder);
    for (size_t i = 0; i < 10; i++) {
        Bytes a = am[i], b = as[i];
        // The sync field carries the sub-frame's length.
        a[0] = (uint8_t)(a.size() >> 4);
        a[1] = (uint8_t)(((a.size() & 15) << 4) | (a[1] & 15));
        b[0] = (uint8_t)(b.size() >> 4);
        b[1] = (uint8_t)(((b.size() & 15) << 4) | (b[1] & 15));
        Bytes packet = a;
        packet.insert(packet.end(), b.begin(), b.end());
        int produced, pm, ps;
        ASSERT_EQ(multi.decode(packet, &produced), (int)packet.size());
        ASSERT_EQ(produced, 3 * 1152 * 2);
        // The reference decoders get the same units with their sync words intact, one decoder per
        // sub-stream. In the interleaved output the pair comes first, left and right, and the mono
        // centre takes the third place although its sub-stream leads the packet.
        ref_m.decode(am[i], &pm);
        ref_s.decode(as[i], &ps);
        for (int t = 0; t < 1152; t++) {
            ASSERT_EQ(multi.out[3 * t + 2], ref_m.out[t]);
            ASSERT_EQ(multi.out[3 * t], ref_s.out[2 * t]);
            ASSERT_EQ(multi.out[3 * t + 1], ref_s.out[2 * t + 1]);
        }
        if (i + 1 < 10) continue;
        // A length field that points past the packet is cut to the packet.
        Bytes wild = packet;
        // Sets the second sub-frame's length to 0xFFF, 4095 bytes, far more than the packet holds.
        wild[a.size()] = 0xff;
        wild[a.size() + 1] |= 0xf0;
        ASSERT_EQ(multi.decode(wild, &produced), (int)wild.size());
        // Now only 6 bytes of the second sub-frame are left: its header and two bytes of side
        // information. The packet must still be consumed whole.
        wild.resize(a.size() + 6);
        ASSERT_EQ(multi.decode(wild, &produced), (int)wild.size());
    }
    Session bad(&mp3_in_mp4_decoder, Bytes{0x11, 9 << 3});
    EXPECT_LT(bad.opened, 0);
    Session none(&mp3_in_mp4_decoder);
    EXPECT_LT(none.opened, 0);
}

// Damaged input: flipped bytes, cut frames and random frame bodies behind
// valid headers never crash (run under the sanitizer build) and never
// produce more than one frame per call.
TEST(MpegAudioDamage, CorruptedStreamsAreSafe) {
    if (!have_tools()) GTEST_SKIP();
    Bytes mp3 = make_mp3("damage", "-r 44100 -c 2", "-b 128");
    Bytes lsf = make_mp3("damage_lsf", "-r 8000 -c 1", "-b 16 -m m");
    ASSERT_FALSE(mp3.empty());
    std::mt19937 rng(11);
    const Codec *codecs[] = {&mp3_decoder, &mp3_adu_decoder};
    for (const Bytes *src : {&mp3, &lsf}) {
        auto frames = frame_list(*src);
        for (const Codec *codec : codecs) {
            // One session serves all three rounds, so what a damaged frame leaves behind in the
            // bit reservoir and the filters meets the frames after it. The fixed seed makes a
            // failure repeatable.
            Session s(codec);
            for (int round = 0; round < 3; round++)
                for (auto [pos, size] : frames) {
                    Bytes f(src->begin() + (long)pos, src->begin() + (long)(pos + size));
                    // Mode 0 alters up to eight bytes, each XOR value being non-zero; mode 1
                    // replaces the whole body; mode 2 cuts the frame; mode 3 leaves it intact. All
                    // of them start at byte 4, so the header stays valid and the damage reaches
                    // the code behind it.
                    int mode = (int)(rng() % 4);
                    if (mode == 0)
                        for (int k = 0; k < 8; k++) f[4 + rng() % (f.size() - 4)] ^= (uint8_t)(1 + rng() % 255);
                    else if (mode == 1)
                        for (size_t k = 4; k < f.size(); k++) f[k] = (uint8_t)rng();
                    else if (mode == 2)
                        f.resize(4 + rng() % (f.size() - 4));
                    int produced;
                    s.decode(f, &produced);
                    // The limit is one stereo MPEG-1 frame, 2 x 1152 samples of 2 bytes, or 4608
                    // bytes.
                    ASSERT_LE(produced, 2 * 1152 * 2);
                    ASSERT_GE(produced, 0);
                }
        }
    }
}

// ---------------------------------------------------------------------------
// Extreme gains: the dequantisation saturates instead of wrapping, and the
// power-table path never shifts by a negative count (the sanitizer build
// reports one).

TEST(MpegAudioDequantisation, TableIsMonotoneAndSaturates) {
    Session s(&mp3_decoder);  // builds the tables
    for (int e = 0; e < 512; e++)
        for (int v = 1; v < 16; v++) {
            // A value that overflowed and wrapped would break the order in one of the two
            // directions, along the value or along the exponent. Equality is allowed because both
            // ends flatten, at zero and at the saturated maximum.
            ASSERT_GE(mpeg_audio_dequant_table[e][v], mpeg_audio_dequant_table[e][v - 1]) << e << " " << v;
            if (e > 0) {
                ASSERT_GE(mpeg_audio_dequant_table[e][v], mpeg_audio_dequant_table[e - 1][v]) << e << " " << v;
            }
        }
    EXPECT_EQ(mpeg_audio_dequant_table[511][15], INT32_MAX);
    // Four exponent steps double the result: 2^28 at 400 and 2^29 at 404. For the value 1 the
    // power of 4/3 is still 1, so the two tables can be checked against the same scale.
    EXPECT_EQ(mpeg_audio_dequant_table[400][1], 1 << 28);
    EXPECT_EQ(mpeg_audio_dequant_one[404], 1 << 29);
}

// One MPEG-1 layer III mono frame (44.1 kHz, 128 kbit/s, 417 bytes) whose two
// granules hold a single pair (15 + 15, 15 + 15) of table 24 at gain g.
Bytes loud_layer3_frame(int gain) {
    // The main data follow directly after the 4-byte header and 17 bytes of side information. Each
    // coded value is 15 plus an escape of 15, so 30, and the signs swap between the two granules.
    BitString w;
    w.put(0xFFFB, 16);  // MPEG-1 layer III, no CRC
    w.put(0x90, 8);     // 128 kbit/s, 44.1 kHz, no padding
    w.put(0xC0, 8);     // single channel
    w.put(0, 9);        // main_data_begin
    w.put(0, 5);        // private bits
    w.put(0, 4);        // scfsi
    for (int gr = 0; gr < 2; gr++) {
        w.put(14, 12);  // part2_3_length: code 4 + 2 x (linbits 4 + sign 1)
        w.put(1, 9);    // big_values
        w.put((uint32_t)gain, 8);
        w.put(0, 4);   // scalefac_compress: no scale-factor bits
        w.put(0, 1);   // no window switching
        w.put(24, 5);  // table 24 (linbits 4) for region 0
        w.put(0, 5);
        w.put(0, 5);
        w.put(0, 4);  // region0_count
        w.put(0, 3);  // region1_count
        w.put(0, 1);  // preflag
        w.put(0, 1);  // scalefac_scale
        w.put(0, 1);  // count1 table A
    }
    for (int gr = 0; gr < 2; gr++) {
        w.put(0x3, 4);  // (15, 15) in table 24
        w.put(15, 4);
        w.put(gr, 1);
        w.put(15, 4);
        w.put(1 - gr, 1);
    }
    return w.bytes(417);
}

// The same frame is decoded three times so that overlap and filter have filled up; the checks then
// look at the last output only. Each gain step is a quarter of a power of two, so going from 210
// to 230 raises the level 32 times.
TEST(MpegAudioDequantisation, ExtremeGainsStayDefined) {
    for (int gain : {0, 100, 210, 230, 255}) {
        Session s(&mp3_decoder);
        Bytes f = loud_layer3_frame(gain);
        for (int i = 0; i < 3; i++) {
            int produced;
            ASSERT_EQ(s.decode(f, &produced), 417) << gain;
            ASSERT_EQ(produced, 1152 * 2) << gain;
        }
        bool loud = std::any_of(s.out.begin(), s.out.begin() + 1152, [](int16_t v) { return std::abs(v) > 30000; });
        bool silent = std::all_of(s.out.begin(), s.out.begin() + 1152, [](int16_t v) { return v == 0; });
        if (gain >= 230) {
            EXPECT_TRUE(loud) << gain;
        }
        if (gain == 0) {
            EXPECT_FALSE(loud) << gain;
        }
        if (gain == 210) {
            EXPECT_FALSE(silent) << gain;
        }
    }
}

// The fixed-point and floating-point alias reductions agree up to rounding.
TEST(MpegAudioLayer3, AliasReductionFormsAgree) {
    // The session is opened for its side effects: it builds the tables and supplies the decoder
    // state that both routines read.
    Session s(&mp3_decoder);
    std::mt19937 rng(5);
    auto *st = static_cast<MpegAudioDecoderState *>(s.s->private_state);
    for (int round = 0; round < 20; round++) {
        static MpegAudioGranule a, b;
        // The granules are static and keep their contents between rounds, so a is cleared first. b
        // is then copied from it, which gives both routines the same spectrum and block settings.
        std::memset(&a, 0, sizeof a);
        // Twenty rounds go through the eight pairs of block type and switch point at least twice.
        a.block_type = (uint8_t)(round % 4);
        a.switch_point = (uint8_t)(round / 4 % 2);
        for (int i = 0; i < 576; i++) a.spectrum[i] = (int32_t)(rng() % 2000001) - 1000000;
        a.zero_from = 576;
        b = a;
        mpeg_audio_antialias_fixed_apply(st, &a);
        mpeg_audio_antialias_float_apply(st, &b);
        for (int i = 0; i < 576; i++) ASSERT_NEAR(a.spectrum[i], b.spectrum[i], 8) << i;
    }
}

// ---------------------------------------------------------------------------
// Hand-made MPEG-1 layer III frames for what lame never writes: intensity
// stereo (alone and with middle/side) and mixed blocks. Spectra are pairs of
// code table 1 ((0,0) "1", (0,1) "001", (1,0) "01", (1,1) "000", then the
// signs); mpg123 decodes the same bytes.

struct HandGranule {
    // What one channel of one granule is to contain. The pairs hold magnitudes of 0 or 1 only, the
    // range of code table 1; put_main_data adds the signs. At most 36 of the scale factors are
    // written.
    int block_type = 0, switch_point = 0;
    int scalefac_compress = 13;  // 3 + 3 scale-factor bits
    int gain = 180;
    int scale_factors[39] = {};
    std::vector<std::pair<int, int>> pairs;
};

void put_main_data(BitString &w, const HandGranule &g) {
    // The two rows give the bit widths for the lower and the upper scale-factor bands. Index 13
    // picks 3 and 3, so the values may run from 0 to 7.
    static const int slen[2][16] = {{0, 0, 0, 0, 3, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4},
                                    {0, 1, 2, 3, 0, 1, 2, 3, 1, 2, 3, 1, 2, 3, 2, 3}};
    const int s1 = slen[0][g.scalefac_compress], s2 = slen[1][g.scalefac_compress];
    // Long blocks have 11 lower and 10 upper bands. Short ones have 6 + 6 bands in three windows,
    // 18 + 18 values. Mixed ones start with 8 long bands and three short bands, 8 + 9 = 17, before
    // the upper 18.
    int first = g.block_type == 2 ? (g.switch_point ? 17 : 18) : 11;
    int total = g.block_type == 2 ? first + 18 : 21;
    for (int i = 0; i < total; i++) w.put((uint32_t)g.scale_factors[i], i < first ? s1 : s2);
    for (auto [x, y] : g.pairs) {
        static const char *codes[4] = {"1", "001", "01", "000"};
        // The index 2x + y picks the code, and a sign bit follows for each non-zero value, with x
        // positive and y negative. The pair (1, 1) thus becomes 000, 0, 1.
        for (const char *c = codes[2 * x + y]; *c; c++) w.put(*c == '1', 1);
        if (x) w.put(0, 1);
        if (y) w.put(1, 1);
    }
}

// A 320 kbit/s 44.1 kHz joint-stereo frame (1044 bytes) with mode extension ext.
Bytes hand_layer3_frame(int ext, const HandGranule g[2][2]) {
    // The main data are built before the side information, because their length in bits has to be
    // written ahead of them.
    BitString main[2][2];
    for (int gr = 0; gr < 2; gr++)
        for (int ch = 0; ch < 2; ch++) put_main_data(main[gr][ch], g[gr][ch]);
    BitString w;
    w.put(0xFFFB, 16);
    w.put(0xE0, 8);  // 320 kbit/s, 44.1 kHz
    // Mode 1 is joint stereo. Bit 0 of ext turns on intensity stereo and bit 1 middle/side, so 3
    // means both.
    w.put(0x40 | (uint32_t)(ext << 4), 8);
    // A main_data_begin of 0 makes each frame complete in itself, so that it does not matter where
    // it stands in the stream. The zero scfsi bits below make the second granule carry its own
    // scale factors.
    w.put(0, 9);
    w.put(0, 3);
    w.put(0, 8);  // scfsi
    for (int gr = 0; gr < 2; gr++)
        for (int ch = 0; ch < 2; ch++) {
            const HandGranule &h = g[gr][ch];
            w.put((uint32_t)main[gr][ch].bits.size(), 12);
            w.put((uint32_t)h.pairs.size(), 9);
            w.put((uint32_t)h.gain, 8);
            w.put((uint32_t)h.scalefac_compress, 4);
            // Both branches write 23 bits including the flag, which keeps the side information at
            // its fixed size. Window switching has two table numbers and three subblock gains; the
            // plain form has three tables and two region counts. Every region uses table 1, so the
            // region borders do not affect how the pairs are read.
            if (h.block_type) {
                w.put(1, 1);
                w.put((uint32_t)h.block_type, 2);
                w.put((uint32_t)h.switch_point, 1);
                w.put(1, 5);
                w.put(1, 5);
                w.put(0, 9);  // subblock gains
            } else {
                w.put(0, 1);
                w.put(1, 5);
                w.put(1, 5);
                w.put(1, 5);
                w.put(7, 4);
                w.put(7, 3);
            }
            w.put(0, 3);  // preflag, scalefac_scale, count1 table
        }
    for (int gr = 0; gr < 2; gr++)
        for (int ch = 0; ch < 2; ch++) w.bits.insert(w.bits.end(), main[gr][ch].bits.begin(), main[gr][ch].bits.end());
    // bytes() would cut off surplus bits silently, and the test would then compare two decodings
    // of a broken frame.
    EXPECT_LE(w.bits.size(), 1044u * 8);
    return w.bytes(1044);
}

// The hand-made stereo Layer III stream decodes to samples of that count
// within rounding of mpg123's, both channels audible.
void expect_stereo_matches_mpg123(const Bytes &stream, const std::string &name, size_t samples) {
    std::string path = temp_dir() + "/hand_" + name + ".mp3";
    test_support::write_file(path, stream);
    std::vector<float> ref = reference_decode(path);
    Decoded d = decode_stream(stream, &mp3_decoder);
    ASSERT_EQ(d.samples.size(), samples) << d.failures;
    // Equal lengths are needed because the samples are matched index by index, with no search for
    // an offset. The energy of each channel is checked as well, so that silence on both sides
    // cannot count as agreement.
    ASSERT_EQ(ref.size(), d.samples.size());
    double sum = 0, peak = 0, energy[2] = {0, 0};
    for (size_t i = 0; i < ref.size(); i++) {
        double e = d.samples[i] - ref[i];
        sum += e * e;
        peak = std::max(peak, std::fabs(e));
        energy[i & 1] += (double)ref[i] * ref[i];
    }
    EXPECT_GT(energy[0] / (double)ref.size(), 100.0);
    EXPECT_GT(energy[1] / (double)ref.size(), 100.0);
    EXPECT_LT(std::sqrt(sum / (double)ref.size()), 0.45);
    EXPECT_LE(peak, 2.0);
}

struct HandCase {
    const char *name;
    int ext;
    int block_type, switch_point;
    int right_pairs;  // the right channel's coded pairs; silent above
};

class MpegAudioHandMadeLayer3 : public ::testing::TestWithParam<HandCase> {};

TEST_P(MpegAudioHandMadeLayer3, MatchesReference) {
    if (!have_tools()) GTEST_SKIP() << "mpg123 missing";
    const HandCase &c = GetParam();
    std::mt19937 rng(21);
    Bytes stream;
    for (int frame = 0; frame < 8; frame++) {
        HandGranule g[2][2];
        for (int gr = 0; gr < 2; gr++)
            for (int ch = 0; ch < 2; ch++) {
                HandGranule &h = g[gr][ch];
                h.block_type = c.block_type;
                h.switch_point = c.switch_point;
                // Scale factors of the right channel are intensity positions
                // 0-7 (7: not intensity) where its spectrum is silent.
                for (int i = 0; i < 39; i++) h.scale_factors[i] = (int)(rng() % 8);
                int n = ch == 1 ? c.right_pairs : 250;
                // Of the seven values of v, four give (0, 0) and the others one pair each: 1 gives
                // (1, 0), 2 gives (0, 1) and 3 gives (1, 1).
                for (int i = 0; i < n; i++) {
                    int v = (int)(rng() % 7);
                    h.pairs.push_back({v == 1 || v == 3, v == 2 || v == 3});
                }
                // The right channel is ten gain steps up, 2^(10/4) or about 5.7 times the left
                // one's level.
                h.gain = ch == 1 ? 185 : 175;
            }
        Bytes f = hand_layer3_frame(c.ext, g);
        stream.insert(stream.end(), f.begin(), f.end());
    }
    expect_stereo_matches_mpg123(stream, c.name, 8u * 2304);
}

INSTANTIATE_TEST_SUITE_P(Frames, MpegAudioHandMadeLayer3,
                         ::testing::Values(HandCase{"intensity_long", 1, 0, 0, 60},
                                           HandCase{"intensity_ms_long", 3, 0, 0, 100},
                                           HandCase{"intensity_ms_short", 3, 2, 0, 40},
                                           HandCase{"intensity_mixed", 1, 2, 1, 30},
                                           HandCase{"mixed_stereo", 0, 2, 1, 250}, HandCase{"short_ms", 2, 2, 0, 250}),
                         [](const ::testing::TestParamInfo<HandCase> &i) { return std::string(i.param.name); });

// A spectrum that narrows from one granule to the next leaves the overlaps
// of its upper subbands to the next granule's samples, where those subbands
// have no lines; the transform groups also run past the last subband with
// lines. Wide and narrow granules of both block kinds, against mpg123.
TEST(MpegAudioLayer3, NarrowingSpectraKeepTheirOverlaps) {
    if (!have_tools()) GTEST_SKIP() << "mpg123 missing";
    for (int block_type : {0, 3}) {
        std::mt19937 rng(33 + block_type);
        Bytes stream;
        for (int frame = 0; frame < 8; frame++) {
            HandGranule g[2][2];
            for (int gr = 0; gr < 2; gr++)
                for (int ch = 0; ch < 2; ch++) {
                    HandGranule &h = g[gr][ch];
                    // Only the second granule of a frame changes its block type, so both kinds of
                    // window take turns within one stream.
                    h.block_type = block_type == 3 && gr == 1 ? 3 : 0;
                    for (int i = 0; i < 39; i++) h.scale_factors[i] = (int)(rng() % 8);
                    const int q = 2 * frame + gr + ch;
                    // The width depends on frame, granule and channel. In frame 0 the left channel
                    // goes from 250 pairs to 3, while the right one goes from 3 to 40, so one
                    // narrows where the other widens.
                    const int n = q % 3 == 0 ? 250 : q % 3 == 1 ? 3 : 40 + 9 * frame;
                    for (int i = 0; i < n; i++) {
                        int v = (int)(rng() % 7);
                        h.pairs.push_back({v == 1 || v == 3, v == 2 || v == 3});
                    }
                    h.gain = 178;
                }
            Bytes f = hand_layer3_frame(0, g);
            stream.insert(stream.end(), f.begin(), f.end());
        }
        expect_stereo_matches_mpg123(stream, "narrowing_" + std::to_string(block_type), 8u * 2304);
    }
}

// The vector members of the transforms (eight subbands or eight time slots
// a lane) give the plain routines' samples for every window the block types
// and switch points choose, full-scale spectra included.
TEST(MpegAudioLayer3, VectorAndPortableTransformsAgree) {
    // Each entry is a block type and a switch point. Types 1 and 3 appear with the switch point
    // set as well, since it selects different windows for the lowest subbands there too.
    const int kinds[][2] = {{0, 0}, {1, 0}, {3, 0}, {1, 1}, {3, 1}, {2, 1}, {2, 0}};
    for (const auto &kind : kinds) {
        std::mt19937 rng(5 + kind[0] + 4 * kind[1]);
        Bytes stream;
        for (int frame = 0; frame < 6; frame++) {
            HandGranule g[2][2];
            for (int gr = 0; gr < 2; gr++)
                for (int ch = 0; ch < 2; ch++) {
                    HandGranule &h = g[gr][ch];
                    h.block_type = kind[0];
                    h.switch_point = kind[1];
                    for (int i = 0; i < 39; i++) h.scale_factors[i] = (int)(rng() % 8);
                    // 288 pairs are all 576 lines, so no subband is left out for having no
                    // content.
                    for (int i = 0; i < 288; i++) {
                        int v = (int)(rng() % 7);
                        h.pairs.push_back({v == 1 || v == 3, v == 2 || v == 3});
                    }
                    h.gain = frame & 1 ? 250 : 170;  // the loud ones clip
                }
            Bytes f = hand_layer3_frame(0, g);
            stream.insert(stream.end(), f.begin(), f.end());
        }
        Decoded d[2];
        for (int path = 0; path < 2; path++) {
            // The switch holds for the whole decode of the stream, so the transforms and the
            // synthesis filter both take the chosen path. It is cleared again before the first
            // assertion can leave the function.
            synthesis_portable_only = path;
            d[path] = decode_stream(stream, &mp3_decoder);
        }
        synthesis_portable_only = 0;
        ASSERT_EQ(d[0].samples.size(), 6u * 2304) << kind[0] << " " << kind[1];
        EXPECT_TRUE(d[0].samples == d[1].samples) << "block type " << kind[0] << ", switch point " << kind[1];
    }
}

// The low-sampling-frequency form: MPEG-2 at 24 kHz, 160 kbit/s (480-byte
// frames), one granule. Left scale factors: scalefac_compress 202, four
// partitions of 2-bit values. Right ones in intensity mode: 258 or 259
// (its low bit picks the intensity table) give three partitions of 3-bit
// values, 172 of 2-bit values, 288 one partition of 4-bit values.
struct LsfCase {
    // The cases are written as positional initialisers, so a new field belongs at the end and
    // needs a default. right_width has to match the width that right_compress selects; both are
    // used only when ext turns intensity on.
    const char *name;
    int ext;
    int block_type;
    int right_compress;
    int right_width;
    int right_pairs;
    int switch_point = 0;
    // 0: MPEG-2 at 24 kHz; 1: MPEG-2.5 at 8 kHz, 64 kbit/s (576-byte frames);
    // 2: MPEG-2.5 at 11.025 kHz, 64 kbit/s (417-byte frames).
    int rate = 0;
    // With window switching: code only region 0, this many pairs, and mark
    // the rest of 200 big values as table 0, so a decoder that ends region 0
    // elsewhere reads other bits.
    int region0 = 0;
};

Bytes hand_lsf_frame(const LsfCase &c, std::mt19937 &rng) {
    BitString main[2];
    const bool intensity = c.ext & 1;
    // Outside intensity mode 202 splits into 202 >> 4 = 12, giving 12 / 5 = 2 and 12 % 5 = 2, and
    // its low four bits, 10, giving 2 and 2. In intensity mode 258 is halved to 129: 129 / 36 = 3,
    // and the remainder 21 gives 21 / 6 = 3 and 21 % 6 = 3.
    int compress[2] = {202, intensity ? c.right_compress : 202};
    int pairs[2] = {c.region0 ? c.region0 : 200, c.region0 ? c.region0 : c.right_pairs};
    for (int ch = 0; ch < 2; ch++) {
        bool right = ch == 1 && intensity;
        int width = right ? c.right_width : 2;
        // Partitions of 7 (long) or 12 (short) bands for the right channel,
        // 6/5/5/5 or 9/9/9/9 for the left one.
        int count = c.block_type == 2 ? (c.switch_point ? 33 : 36) : 21;
        // With 288, half of it is 144 = 4 x 36, so only the first partition has bits. The
        // remaining bands are sent with width 0 and must not be written.
        if (right && width == 4) count = c.block_type == 2 ? 12 : 7;
        for (int i = 0; i < count; i++) main[ch].put(rng() % (1u << width), width);
        for (int i = 0; i < pairs[ch]; i++) {
            int v = (int)(rng() % 7);
            int x = v == 1 || v == 3, y = v == 2 || v == 3;
            static const char *codes[4] = {"1", "001", "01", "000"};
            for (const char *q = codes[2 * x + y]; *q; q++) main[ch].put(*q == '1', 1);
            if (x) main[ch].put(rng() & 1, 1);
            if (y) main[ch].put(rng() & 1, 1);
        }
    }
    BitString w;
    // The sizes follow from 72 x bit rate / sample rate: 72 x 160000 / 24000 = 480, 72 x 64000 /
    // 8000 = 576, and 72 x 64000 / 11025 = 417 after cutting the fraction.
    const size_t frame_bytes = c.rate == 1 ? 576 : c.rate == 2 ? 417 : 480;
    w.put(c.rate ? 0xFFE3 : 0xFFF3, 16);
    w.put(c.rate == 1 ? 0x88 : c.rate == 2 ? 0x80 : 0xE4, 8);
    w.put(0x40 | (uint32_t)(c.ext << 4), 8);
    // In this form main_data_begin has 8 bits, two private bits follow for stereo, and there is no
    // scfsi because a frame has a single granule.
    w.put(0, 8);  // main_data_begin
    w.put(0, 2);
    for (int ch = 0; ch < 2; ch++) {
        w.put((uint32_t)main[ch].bits.size(), 12);
        // In the region 0 cases the header claims 200 pairs although fewer are coded. Table 0
        // below takes no bits and yields zeros for the others.
        w.put((uint32_t)(c.region0 ? 200 : pairs[ch]), 9);
        w.put(ch ? 190 : 180, 8);
        w.put((uint32_t)compress[ch], 9);
        if (c.block_type) {
            w.put(1, 1);
            w.put((uint32_t)c.block_type, 2);
            w.put((uint32_t)c.switch_point, 1);
            w.put(1, 5);
            w.put(c.region0 ? 0 : 1, 5);
            w.put(0, 9);
        } else {
            w.put(0, 1);
            w.put(1, 5);
            w.put(1, 5);
            w.put(1, 5);
            w.put(7, 4);
            w.put(7, 3);
        }
        // Two bits and not three: this form has no preflag bit, only scalefac_scale and the count1
        // table. With the 9-bit scalefac_compress each channel takes 63 bits, and 10 + 2 x 63
        // fills the 17 bytes.
        w.put(0, 2);
    }
    for (int ch = 0; ch < 2; ch++) w.bits.insert(w.bits.end(), main[ch].bits.begin(), main[ch].bits.end());
    EXPECT_LE(w.bits.size(), frame_bytes * 8);
    return w.bytes(frame_bytes);
}

class MpegAudioHandMadeLsf : public ::testing::TestWithParam<LsfCase> {};

TEST_P(MpegAudioHandMadeLsf, MatchesReference) {
    if (!have_tools()) GTEST_SKIP() << "mpg123 missing";
    const LsfCase &c = GetParam();
    // One generator runs through all frames, so each frame has different content and the overlaps
    // between them are exercised too.
    std::mt19937 rng(33);
    Bytes stream;
    for (int frame = 0; frame < 12; frame++) {
        Bytes f = hand_lsf_frame(c, rng);
        stream.insert(stream.end(), f.begin(), f.end());
    }
    expect_stereo_matches_mpg123(stream, c.name, 12u * 1152);
}

// The last number of the region0 rows is the length of region 0 in pairs: 36 pairs at 8 kHz with
// short blocks are 72 lines, against 18 pairs or 36 lines at 24 kHz. These rows code equal amounts
// for both channels, so their right_pairs of 0 has no effect.
INSTANTIATE_TEST_SUITE_P(
    Frames, MpegAudioHandMadeLsf,
    ::testing::Values(
        LsfCase{"lsf_intensity_table0", 1, 0, 258, 3, 50}, LsfCase{"lsf_intensity_table1", 1, 0, 259, 3, 50},
        LsfCase{"lsf_intensity_2bit", 1, 0, 172, 2, 50}, LsfCase{"lsf_intensity_4bit_silent_right", 1, 0, 288, 4, 0},
        LsfCase{"lsf_intensity_ms_short", 3, 2, 259, 3, 30}, LsfCase{"lsf_ms_long", 2, 0, 0, 2, 200},
        LsfCase{"lsf_mixed", 0, 2, 0, 2, 200, 1}, LsfCase{"mpeg25_8k_mixed_ms", 2, 2, 0, 2, 200, 1, 1},
        LsfCase{"mpeg25_8k_short_intensity", 1, 2, 258, 3, 40, 0, 1},
        LsfCase{"mpeg25_8k_long_intensity", 1, 0, 259, 3, 60, 0, 1},
        LsfCase{"region0_24k_short", 0, 2, 0, 2, 0, 0, 0, 18}, LsfCase{"region0_24k_mixed", 0, 2, 0, 2, 0, 1, 0, 18},
        LsfCase{"region0_24k_start", 0, 1, 0, 2, 0, 0, 0, 27}, LsfCase{"region0_8k_short", 0, 2, 0, 2, 0, 0, 1, 36},
        LsfCase{"region0_8k_mixed", 0, 2, 0, 2, 0, 1, 1, 54}, LsfCase{"region0_8k_stop", 0, 3, 0, 2, 0, 0, 1, 54},
        LsfCase{"region0_11k_short", 0, 2, 0, 2, 0, 0, 2, 18}, LsfCase{"region0_11k_mixed", 0, 2, 0, 2, 0, 1, 2, 27}),
    [](const ::testing::TestParamInfo<LsfCase> &i) { return std::string(i.param.name); });

}  // namespace
