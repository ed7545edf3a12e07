// Musepack SV7 frames written in the test from the format's description
// (side information, scale-index prediction, Huffman and raw values, noise
// bands, middle/side bands) decode to the samples the published
// dequantisation and the shared synthesis filter give; the bit accounting,
// the final frame, the flush and damaged packets behave as the format says.
#include "codecs/audio/musepack_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <ostream>
#include <string>
#include <vector>

#include "codec/bit_writer.h"
#include "codec/codec.h"
#include "codec/codec_calls.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codecs/audio/mpeg_audio_synthesis.h"
#include "codecs/audio/musepack_tables.h"
#include "codecs/codec_list.h"
#include "util/memory.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Samples = std::vector<int16_t>;

struct TestBand {
    int res[2] = {0, 0};
    int mid_side = 0;
    int pattern[2] = {3, 3};
    int scale[2][3] = {};
    int set[2] = {0, 0};
    bool escape_res[2] = {false, false};
    int32_t q[2][36] = {};
};

struct TestFrame {
    TestBand bands[32];
};

struct StreamShape {
    int max_band = 31;
    bool mid_side = false;
    int last_frame_length = 1152;
};

Bytes header_bytes(const StreamShape &shape) {
    const uint32_t w0 = (shape.mid_side ? 1u << 30 : 0u) | (uint32_t)shape.max_band << 24;
    const uint32_t w3 = (uint32_t)shape.last_frame_length << 20;
    Bytes h(16, 0);
    for (int i = 0; i < 4; ++i) {
        h[i] = (uint8_t)(w0 >> (8 * i));
        h[12 + i] = (uint8_t)(w3 >> (8 * i));
    }
    return h;
}

// Writes frames as the format lays them out, keeping the encoder's own copy
// of the scale-index prediction.
class FrameWriter {
public:
    explicit FrameWriter(const StreamShape &shape) : shape_(shape) {}

    // The packet of one frame: the bits are padded to whole words, and the
    // skip byte moves them so they end exactly at a word's end when asked.
    Bytes write(const TestFrame &f, bool final_frame = false, bool end_on_word = false, int extra_words = 0) {
        std::vector<uint8_t> buffer(65536);
        BitWriter w{};
        bitwriter_init(&w, buffer.data(), (int64_t)buffer.size());
        body(&w, f);
        int64_t used = bitwriter_bit_count(&w);
        int skip = 0;
        if (end_on_word) {
            skip = (int)((32 - used % 32) % 32);
            // The body goes after skip zero bits: write it again behind them.
            bitwriter_init(&w, buffer.data(), (int64_t)buffer.size());
            previous_ = saved_previous_;
            for (int i = 0; i < skip; ++i) bitwriter_put_bit(&w, 0);
            body(&w, f);
        }
        used = bitwriter_bit_count(&w);
        const int64_t words = (used + 31) / 32 + extra_words;
        while (bitwriter_bit_count(&w) < words * 32) bitwriter_put_bits(&w, 1, 0);
        bitwriter_flush(&w);
        Bytes packet = {(uint8_t)skip, (uint8_t)(final_frame ? 1 : 0), 0, 0};
        for (int64_t i = 0; i < words; ++i)
            for (int k = 3; k >= 0; --k) packet.push_back(buffer[(size_t)(4 * i + k)]);
        return packet;
    }

private:
    static void code(BitWriter *w, const MusepackCode &c) { bitwriter_put_bits(w, c.length, c.code); }

    void scale(BitWriter *w, int value, int reference) {
        const int d = value - reference;
        if (d >= -7 && d <= 7) {
            code(w, musepack_dscf_codes[d + 7]);
        } else {
            code(w, musepack_dscf_codes[15]);
            bitwriter_put_bits(w, 6, (uint32_t)value);
        }
    }

    void body(BitWriter *w, const TestFrame &f) {
        saved_previous_ = previous_;
        int last = 0;
        for (int b = 0; b <= shape_.max_band; ++b) {
            const TestBand &band = f.bands[b];
            for (int ch = 0; ch < 2; ++ch) {
                if (b == 0) {
                    bitwriter_put_bits(w, 4, (uint32_t)band.res[ch]);
                    continue;
                }
                const int t = band.res[ch] - f.bands[b - 1].res[ch];
                if (t >= -5 && t <= 3 && !band.escape_res[ch]) {
                    code(w, musepack_hdr_codes[t + 5]);
                } else {
                    code(w, musepack_hdr_codes[9]);
                    bitwriter_put_bits(w, 4, (uint32_t)band.res[ch]);
                }
            }
            if (band.res[0] || band.res[1]) {
                last = b;
                if (shape_.mid_side) bitwriter_put_bit(w, band.mid_side);
            }
        }
        for (int b = 0; b <= last; ++b)
            for (int ch = 0; ch < 2; ++ch)
                if (f.bands[b].res[ch]) code(w, musepack_scfi_codes[f.bands[b].pattern[ch]]);
        for (int b = 0; b <= last; ++b) {
            for (int ch = 0; ch < 2; ++ch) {
                const TestBand &band = f.bands[b];
                if (!band.res[ch]) continue;
                const int *s = band.scale[ch];
                scale(w, s[0], previous_[ch][b]);
                if (band.pattern[ch] == 0) {
                    scale(w, s[1], s[0]);
                    scale(w, s[2], s[1]);
                } else if (band.pattern[ch] == 1) {
                    scale(w, s[1], s[0]);
                } else if (band.pattern[ch] == 2) {
                    scale(w, s[2], s[0]);
                }
                previous_[ch][b] = s[2];
            }
        }
        for (int b = 0; b < 32; ++b) {
            for (int ch = 0; ch < 2; ++ch) {
                const TestBand &band = f.bands[b];
                const int r = band.res[ch];
                const int32_t *q = band.q[ch];
                if (r == 1) {
                    bitwriter_put_bit(w, band.set[ch]);
                    for (int k = 0; k < 36; k += 3)
                        code(w, musepack_quant_codes[0][band.set[ch]][(q[k] + 1) + 3 * (q[k + 1] + 1) + 9 * (q[k + 2] + 1)]);
                } else if (r == 2) {
                    bitwriter_put_bit(w, band.set[ch]);
                    for (int k = 0; k < 36; k += 2)
                        code(w, musepack_quant_codes[1][band.set[ch]][(q[k] + 2) + 5 * (q[k + 1] + 2)]);
                } else if (r >= 3 && r <= 7) {
                    bitwriter_put_bit(w, band.set[ch]);
                    for (int k = 0; k < 36; ++k)
                        code(w, musepack_quant_codes[r - 1][band.set[ch]][q[k] + musepack_quant_offsets[r - 1]]);
                } else if (r >= 8) {
                    for (int k = 0; k < 36; ++k)
                        bitwriter_put_bits(w, r - 1, (uint32_t)(q[k] + (1 << (r - 2)) - 1));
                }
            }
        }
    }

    StreamShape shape_;
    std::array<std::array<int, 32>, 2> previous_{};
    std::array<std::array<int, 32>, 2> saved_previous_{};
};

// The samples the format defines for a sequence of frames: values times
// 65536 / levels (111.29 for noise) times 256 * 1.2005^(1 - index),
// truncated, through the synthesis filter. Noise comes from an MT19937
// seeded with 0xdeadbeef.
class Reference {
public:
    Reference() : noise_(0xDEADBEEFu) { build_synthesis_window(window_); }

    Samples decode(TestFrame f) {
        int32_t sub[2][36][32] = {};
        int last = 0;
        for (int b = 0; b < 32; ++b)
            if (f.bands[b].res[0] || f.bands[b].res[1]) last = b;
        for (int b = 0; b < 32; ++b) {
            for (int ch = 0; ch < 2; ++ch) {
                TestBand &band = f.bands[b];
                const int r = band.res[ch];
                if (r == -1)
                    for (int k = 0; k < 36; ++k) band.q[ch][k] = (int32_t)(noise_() & 0x3FC) - 510;
                if (r == 0 || b > last) continue;
                const long double step = r == -1 ? 111.285962475327L : 65536.0L / levels(r);
                for (int k = 0; k < 36; ++k) {
                    const long double sf = 256.0L * std::pow(1.20050805016156611235L, 1 - band.scale[ch][k / 12]);
                    sub[ch][k][b] = (int32_t)(step * sf * band.q[ch][k]);
                }
            }
            if (f.bands[b].mid_side)
                for (int k = 0; k < 36; ++k) {
                    const int32_t a = sub[0][k][b], c = sub[1][k][b];
                    sub[0][k][b] = a + c;
                    sub[1][k][b] = a - c;
                }
        }
        Samples out(2304);
        int32_t remainder = 0;
        for (int ch = 0; ch < 2; ++ch)
            for (int k = 0; k < 36; ++k)
                synthesize_subbands(ring_[ch], &position_[ch], window_, &remainder, out.data() + ch + 64 * k, 2,
                                    sub[ch][k]);
        return out;
    }

private:
    static int levels(int r) { return r <= 4 ? 2 * r + 1 : (1 << (r - 1)) - 1; }
    std::mt19937 noise_;
    int32_t window_[SYNTHESIS_WINDOW_SIZE];
    int32_t ring_[2][SYNTHESIS_RING_SIZE] = {};
    int32_t position_[2] = {};
};

class Decoder {
public:
    explicit Decoder(const StreamShape &shape) : Decoder(header_bytes(shape)) {}
    explicit Decoder(const Bytes &extra) : extra_(extra) {
        codec_layer_register_all();
        s_ = codec_session_alloc_for_type(MediaType::Audio);
        s_->extra_data = extra_.data();
        s_->extra_data_size = (int32_t)extra_.size();
        open_result_ = codec_session_open(s_, &musepack7_decoder);
    }
    ~Decoder() {
        codec_session_close(s_);
        memory_free(s_);
    }
    int open_result() const { return open_result_; }
    CodecSession *session() { return s_; }
    // Result, and the samples reported.
    std::pair<int, Samples> decode(const Bytes &packet) {
        Bytes padded = packet;
        padded.resize(packet.size() + 8);
        Samples out(CODEC_MIN_AUDIO_OUTPUT_SIZE / 2, 0x3C3C);
        int produced = CODEC_MIN_AUDIO_OUTPUT_SIZE;
        const int used = codec_session_decode_audio(s_, out.data(), &produced, padded.data(), (int)packet.size());
        out.resize((size_t)std::max(produced, 0) / 2);
        return {used, out};
    }

private:
    Bytes extra_;
    CodecSession *s_ = nullptr;
    int open_result_ = -1;
};

void expect_close(const Samples &got, const Samples &want, const std::string &what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    int worst = 0;
    size_t at = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        const int d = std::abs(got[i] - want[i]);
        if (d > worst) worst = d, at = i;
    }
    EXPECT_LE(worst, 1) << what << ": sample " << at << " is " << got[at] << ", expected " << want[at];
}

// A frame of random side information and values over the given resolutions.
TestFrame random_frame(std::mt19937 &rng, const std::vector<int> &resolutions, int bands, bool mid_side) {
    TestFrame f;
    for (int b = 0; b < bands; ++b) {
        TestBand &band = f.bands[b];
        for (int ch = 0; ch < 2; ++ch) {
            int r = resolutions[rng() % resolutions.size()];
            // Band 0 is coded raw (0..15); later bands reach any resolution
            // by differences or by the raw escape.
            if (b == 0 && (r < 0 || r > 15)) r = 15;
            if (b > 0) {
                const int t = r - f.bands[b - 1].res[ch];
                if ((t < -5 || t > 3 || t == 4) && (r < 0 || r > 15)) r = f.bands[b - 1].res[ch];
                band.escape_res[ch] = r >= 0 && r <= 15 && rng() % 4 == 0;
            }
            band.res[ch] = r;
            band.pattern[ch] = (int)(rng() % 4);
            band.set[ch] = (int)(rng() % 2);
            const int base = 30 + (int)(rng() % 40);
            for (int p = 0; p < 3; ++p) band.scale[ch][p] = std::clamp(base + (int)(rng() % 19) - 9, 0, 63);
            if (band.pattern[ch] == 1) band.scale[ch][2] = band.scale[ch][1];
            if (band.pattern[ch] == 2) band.scale[ch][1] = band.scale[ch][0];
            if (band.pattern[ch] == 3) band.scale[ch][1] = band.scale[ch][2] = band.scale[ch][0];
            for (int k = 0; k < 36; ++k) {
                int32_t v = 0;
                if (r >= 1 && r <= 4) v = (int32_t)(rng() % (2 * r + 1)) - r;
                if (r >= 5 && r <= 7) v = (int32_t)(rng() % ((1u << (r - 1)) - 1)) - ((1 << (r - 2)) - 1);
                if (r >= 8) v = (int32_t)(rng() % (1u << (r - 1))) - ((1 << (r - 2)) - 1);
                band.q[ch][k] = v;
            }
        }
        band.mid_side = mid_side && (rng() % 2);
    }
    return f;
}

struct StreamCase {
    const char *name;
    StreamShape shape;
    std::vector<int> resolutions;
    int coded_bands;
};

void PrintTo(const StreamCase &c, std::ostream *os) { *os << c.name; }

const StreamCase stream_cases[] = {
    {"huffman_resolutions", {31, false, 1152}, {0, 1, 2, 3, 4, 5, 6, 7}, 20},
    {"raw_resolutions", {31, false, 1152}, {8, 9, 10, 11, 12, 13, 14, 15, 16, 17}, 12},
    {"noise_bands", {31, false, 1152}, {-1, 0, 1, 2}, 24},
    {"mid_side_bands", {31, true, 1152}, {0, 2, 5, 9, 13}, 16},
    {"few_bands", {7, true, 1152}, {0, 1, 3, 6, 8, 12, 17}, 8},
    {"every_kind", {31, true, 1152}, {-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 14, 16, 17}, 32},
};

class MusepackStream : public ::testing::TestWithParam<StreamCase> {};

// Several frames in a row: scale indexes predicted from the previous frame,
// the filter rings and the noise generator carry on.
TEST_P(MusepackStream, DecodesToTheReferenceSamples) {
    const StreamCase &c = GetParam();
    std::mt19937 rng(99);
    Decoder dec(c.shape);
    ASSERT_EQ(dec.open_result(), 0);
    FrameWriter writer(c.shape);
    Reference ref;
    for (int i = 0; i < 6; ++i) {
        const TestFrame f = random_frame(rng, c.resolutions, std::min(c.coded_bands, c.shape.max_band + 1), c.shape.mid_side);
        const Bytes packet = writer.write(f);
        auto [used, samples] = dec.decode(packet);
        ASSERT_EQ(used, (int)packet.size()) << "frame " << i;
        expect_close(samples, ref.decode(f), std::string(c.name) + " frame " + std::to_string(i));
    }
}

INSTANTIATE_TEST_SUITE_P(Frames, MusepackStream, ::testing::ValuesIn(stream_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Musepack, SilentFramesGiveSilence) {
    StreamShape shape;
    Decoder dec(shape);
    FrameWriter writer(shape);
    auto [used, samples] = dec.decode(writer.write(TestFrame{}));
    EXPECT_GT(used, 0);
    EXPECT_EQ(samples, Samples(2304, 0));
}

// Scale indexes far from their prediction take the 6-bit escape, and a
// resolution the differences cannot reach takes the 4-bit one.
TEST(Musepack, EscapedScaleIndexesAndResolutions) {
    StreamShape shape;
    Decoder dec(shape);
    FrameWriter writer(shape);
    Reference ref;
    TestFrame f;
    f.bands[0].res[0] = 3;
    f.bands[0].pattern[0] = 0;
    f.bands[0].scale[0][0] = 50;  // prediction 0
    f.bands[0].scale[0][1] = 10;
    f.bands[0].scale[0][2] = 11;
    f.bands[1].res[0] = 12;  // +9 from 3: escaped
    f.bands[1].pattern[0] = 3;
    f.bands[1].scale[0][0] = f.bands[1].scale[0][1] = f.bands[1].scale[0][2] = 20;
    for (int k = 0; k < 36; ++k) {
        f.bands[0].q[0][k] = k % 7 - 3;
        f.bands[1].q[0][k] = k * 50 - 900;
    }
    auto [used, samples] = dec.decode(writer.write(f));
    EXPECT_GT(used, 0);
    expect_close(samples, ref.decode(f), "escapes");
    EXPECT_NE(samples, Samples(2304, 0));
}

TEST(Musepack, FinalFrameReportsTheLastFrameLength) {
    StreamShape shape;
    shape.last_frame_length = 300;
    Decoder dec(shape);
    FrameWriter writer(shape);
    EXPECT_EQ(dec.decode(writer.write(TestFrame{})).second.size(), 2304u);
    EXPECT_EQ(dec.decode(writer.write(TestFrame{}, true)).second.size(), 600u);
}

// The 11-bit length can claim more than a frame holds; only what was written
// is reported.
TEST(Musepack, LastFrameLengthAboveTheFrameReportsOneFrame) {
    StreamShape shape;
    shape.last_frame_length = 2000;
    Decoder dec(shape);
    FrameWriter writer(shape);
    EXPECT_EQ(dec.decode(writer.write(TestFrame{}, true)).second.size(), 2304u);
}

TEST(Musepack, FlushHoldsBackThirtyTwoFrames) {
    StreamShape shape;
    Decoder dec(shape);
    FrameWriter writer(shape);
    musepack7_decoder.flush(dec.session());
    for (int i = 0; i < 32; ++i) {
        auto [used, samples] = dec.decode(writer.write(TestFrame{}));
        EXPECT_GT(used, 0);
        EXPECT_TRUE(samples.empty()) << i;
    }
    EXPECT_EQ(dec.decode(writer.write(TestFrame{})).second.size(), 2304u);
}

// A non-final frame whose bits fall a word or more short of the packet, or
// run past it, is an error; the final frame is not checked.
TEST(Musepack, BitCountMismatchIsAnError) {
    std::mt19937 rng(3);
    StreamShape shape;
    Decoder dec(shape);
    FrameWriter writer(shape);
    const TestFrame f = random_frame(rng, {3, 5, 9}, 10, false);
    EXPECT_LT(dec.decode(writer.write(f, false, false, 1)).first, 0);
    Bytes cut = writer.write(f);
    cut.resize(cut.size() - 8);
    EXPECT_LT(dec.decode(cut).first, 0);
    cut[1] = 1;
    EXPECT_EQ(dec.decode(cut).first, (int)cut.size());
}

// A packet ending inside a word: its missing bytes read as zeros, never as
// whatever the buffer held.
TEST(Musepack, PartWordAtThePacketEndReadsAsZeros) {
    std::mt19937 rng(8);
    StreamShape shape;
    for (int cut = 1; cut <= 3; ++cut) {
        FrameWriter writer(shape);
        const TestFrame f = random_frame(rng, {9, 12, 16}, 6, false);
        Bytes whole = writer.write(f, true, true);
        Bytes part = whole;
        part.resize(whole.size() - (size_t)cut);
        Bytes zeroed = part;
        zeroed.resize(whole.size(), 0);
        Decoder a(shape), b(shape);
        // Leave garbage in the decoder's buffer first.
        Bytes junk(whole.size() + 64, 0xA5);
        junk[0] = 0;
        junk[1] = 1;
        a.decode(junk);
        b.decode(junk);
        EXPECT_EQ(a.decode(part).second, b.decode(zeroed).second) << cut;
    }
}

TEST(Musepack, BadStreamHeadersDoNotOpen) {
    StreamShape shape;
    Bytes h = header_bytes(shape);
    h[3] = (uint8_t)((h[3] & 0xC0) | 32);  // 33 bands
    EXPECT_LT(Decoder(h).open_result(), 0);
    EXPECT_LT(Decoder(Bytes(15, 0)).open_result(), 0);
}

TEST(Musepack, ShortAndDamagedPacketsAreRefusedOrDecodedSafely) {
    std::mt19937 rng(21);
    StreamShape shape;
    shape.mid_side = true;
    Decoder dec(shape);
    FrameWriter writer(shape);
    EXPECT_LT(dec.decode(Bytes{0, 0, 0, 0}).first, 0);
    EXPECT_LT(dec.decode(Bytes{0}).first, 0);
    std::vector<Bytes> frames;
    for (int i = 0; i < 4; ++i)
        frames.push_back(writer.write(random_frame(rng, {-1, 0, 1, 2, 3, 5, 7, 9, 17}, 32, true)));
    for (int round = 0; round < 1500; ++round) {
        Bytes f = frames[round % frames.size()];
        for (int i = 0; i < 1 + (int)(rng() % 6); ++i) f[4 + rng() % (f.size() - 4)] ^= (uint8_t)(1u << (rng() % 8));
        if (round % 4 == 0) f.resize(5 + rng() % (f.size() - 4));
        if (round % 5 == 0) f[0] = (uint8_t)rng();
        auto [used, samples] = dec.decode(f);
        EXPECT_TRUE(used == (int)f.size() || used < 0);
        EXPECT_LE(samples.size(), 2304u);
    }
}

}  // namespace
