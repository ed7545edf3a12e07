// A Musepack SV7 frame writer and reference decoder for tests, from the
// format's description: frames laid out as the format says, and the samples
// the published dequantisation and the shared synthesis filter give.
#pragma once

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "codec/bit_writer.h"
#include "codecs/audio/mpeg_audio_synthesis.h"
#include "codecs/audio/musepack_tables.h"

namespace musepack_test {

using Bytes = std::vector<uint8_t>;
using Samples = std::vector<int16_t>;

// One subband of both channels. Resolution 0 leaves it empty, -1 makes it noise with no samples
// sent, 1 to 7 use Huffman codes, and 8 to 17 send values raw in one bit less than the resolution.
// Each scale index covers 12 of the 36 values.
struct TestBand {
    int res[2] = {0, 0};
    int mid_side = 0;
    // Pattern 0 sends all three scale indexes, 1 repeats the second as the third, 2 repeats the
    // first as the second, and 3 sends one for all. The scale array must already hold the repeats,
    // because Reference reads it without looking at the pattern.
    int pattern[2] = {3, 3};
    int scale[2][3] = {};
    int set[2] = {0, 0};
    bool escape_res[2] = {false, false};
    bool escape_scale[2] = {false, false};  // first scale index raw, whatever its prediction
    int32_t q[2][36] = {};
};

struct TestFrame {
    TestBand bands[32];
};

struct StreamShape {
    // Index of the last band, not a count; above 31 the writer would read past the bands of
    // TestFrame.
    int max_band = 31;
    bool mid_side = false;
    int last_frame_length = 1152;
    bool gapless = false;
};

// Only the first and fourth 32-bit words are filled, both little-endian. A last frame length of
// 300 is 0x12C, so the fourth word is 0x12C00000 and is stored as 00 00 C0 12.
inline Bytes header_bytes(const StreamShape &shape) {
    const uint32_t w0 = (shape.mid_side ? 1u << 30 : 0u) | (uint32_t)shape.max_band << 24;
    const uint32_t w3 = (shape.gapless ? 1u << 31 : 0u) | (uint32_t)shape.last_frame_length << 20;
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
    // The frame's bits alone (MSB first, the last byte zero-padded) and their count.
    std::pair<Bytes, int64_t> bits(const TestFrame &f) {
        // Coding the frame advances the scale-index prediction just as write does, so a frame
        // passed to both is coded differently the second time.
        Bytes buffer(65536);
        BitWriter w{};
        bitwriter_init(&w, buffer.data(), (int64_t)buffer.size());
        body(&w, f);
        const int64_t used = bitwriter_bit_count(&w);
        bitwriter_flush(&w);
        buffer.resize((size_t)((used + 7) / 8));
        return {buffer, used};
    }

    Bytes write(const TestFrame &f, bool final_frame = false, bool end_on_word = false, int extra_words = 0) {
        std::vector<uint8_t> buffer(65536);
        BitWriter w{};
        bitwriter_init(&w, buffer.data(), (int64_t)buffer.size());
        body(&w, f);
        int64_t used = bitwriter_bit_count(&w);
        int skip = 0;
        if (end_on_word) {
            // With 70 bits used, 6 spill into the third word, so 26 zero bits go in front and the
            // total is 96.
            skip = (int)((32 - used % 32) % 32);
            // The body goes after skip zero bits: write it again behind them.
            bitwriter_init(&w, buffer.data(), (int64_t)buffer.size());
            // The measuring pass has already moved the prediction on to this frame. Without
            // restoring it the second pass would code other differences, and its length would no
            // longer match skip.
            previous_ = saved_previous_;
            for (int i = 0; i < skip; ++i) bitwriter_put_bit(&w, 0);
            body(&w, f);
        }
        used = bitwriter_bit_count(&w);
        const int64_t words = (used + 31) / 32 + extra_words;
        while (bitwriter_bit_count(&w) < words * 32) bitwriter_put_bits(&w, 1, 0);
        bitwriter_flush(&w);
        Bytes packet = {(uint8_t)skip, (uint8_t)(final_frame ? 1 : 0), 0, 0};
        // The bits were written most significant first, but the packet holds each 32-bit word
        // little-endian: bytes 01 02 03 04 go out as 04 03 02 01.
        for (int64_t i = 0; i < words; ++i)
            for (int k = 3; k >= 0; --k) packet.push_back(buffer[(size_t)(4 * i + k)]);
        return packet;
    }

private:
    static void code(BitWriter *w, const MusepackCode &c) { bitwriter_put_bits(w, c.length, c.code); }

    // Differences of -7 to 7 take codes 0 to 14; code 15 announces the index itself in 6 bits.
    // Against a reference of 10, 11 takes code 8 and 50 takes the escape.
    void scale(BitWriter *w, int value, int reference, bool escape = false) {
        const int d = value - reference;
        if (d >= -7 && d <= 7 && !escape) {
            code(w, musepack_dscf_codes[d + 7]);
        } else {
            code(w, musepack_dscf_codes[15]);
            bitwriter_put_bits(w, 6, (uint32_t)value);
        }
    }

    // Makes four passes in bitstream order: resolutions with their middle/side flags, patterns,
    // scale indexes, then samples. Bands above max_band must be empty, since the last pass visits
    // all 32 and would write samples whose resolution was never sent.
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
                scale(w, s[0], previous_[ch][b], band.escape_scale[ch]);
                if (band.pattern[ch] == 0) {
                    scale(w, s[1], s[0]);
                    scale(w, s[2], s[1]);
                } else if (band.pattern[ch] == 1) {
                    scale(w, s[1], s[0]);
                } else if (band.pattern[ch] == 2) {
                    scale(w, s[2], s[0]);
                }
                // The third index predicts the first one of the next frame; a band skipped for
                // zero resolution keeps its older value.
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
                    // Three values of -1 to 1 form one base-3 index, the first value lowest: 1, 0,
                    // -1 gives 2 + 3 + 0 = 5.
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
    Reference() : noise_(0xDEADBEEFu) { build_synthesis_window(&window_); }

    // Frames must come in stream order, since the noise generator, filter rings and positions
    // carry over between calls. The frame is a copy because noise bands overwrite its values.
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
                    for (int k = 0; k < 36; ++k) {
                        // Each value uses one 32-bit draw, its four bytes summed less 510, giving
                        // -510 to 510. Drawing by band, then channel, then sample decides which
                        // value lands where.
                        const uint32_t w = noise_();
                        band.q[ch][k] = (int32_t)((w & 255) + (w >> 8 & 255) + (w >> 16 & 255) + (w >> 24)) - 510;
                    }
                if (r == 0 || b > last) continue;
                const long double step = r == -1 ? 111.285962475327L : 65536.0L / levels(r);
                for (int k = 0; k < 36; ++k) {
                    // Index 1 gives exactly 256 and higher indexes are quieter. At resolution 1
                    // the step is 65536 / 3, so a value of 1 at index 1 truncates to 5592405.
                    const long double sf = 256.0L * std::pow(1.20050805016156611235L, 1 - band.scale[ch][k / 12]);
                    sub[ch][k][b] = (int32_t)(step * sf * band.q[ch][k]);
                }
            }
            // This waits until both channels are dequantised: channel 0 holds the middle and
            // channel 1 the side, so 100 and 30 become 130 and 70.
            if (f.bands[b].mid_side)
                for (int k = 0; k < 36; ++k) {
                    const int32_t a = sub[0][k][b], c = sub[1][k][b];
                    sub[0][k][b] = a + c;
                    sub[1][k][b] = a - c;
                }
        }
        Samples out(2304);
        int32_t remainder = 0;
        // Each call fills 32 samples of one channel in every second slot, so 36 steps of 64
        // entries cover the 2304 interleaved samples.
        for (int ch = 0; ch < 2; ++ch)
            for (int k = 0; k < 36; ++k)
                synthesize_subbands(ring_[ch], &position_[ch], &window_, &remainder, out.data() + ch + 64 * k, 2,
                                    sub[ch][k]);
        return out;
    }

private:
    // Resolutions 1 to 4 have 3, 5, 7 and 9 levels; from 5 on the count is one below a power of
    // two, 15 for 5 and 65535 for 17.
    static int levels(int r) { return r <= 4 ? 2 * r + 1 : (1 << (r - 1)) - 1; }
    std::mt19937 noise_;
    SynthesisWindow window_;
    int32_t ring_[2][SYNTHESIS_RING_SIZE] = {};
    int32_t position_[2] = {};
};


// A frame of random side information and values over the given resolutions.
TestFrame random_frame(std::mt19937 &rng, const std::vector<int> &resolutions, int bands, bool mid_side);

}  // namespace musepack_test
