// AC-3 encoder.
#include "codecs/audio/ac3_encoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "codec/ac3_parser.h"
#include "codec/codec.h"
#include "codec/codec_id.h"
#include "codec/codec_registry.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "util/crc.h"
#include "util/log.h"
#include "util/memory.h"

// Turns 1536 interleaved 16-bit samples per channel into one AC-3 syncframe. Each coded channel
// passes through six overlapped, windowed and block-normalised 512-sample transforms, and the
// coefficients become exponents that blocks may share. The frame length is then chosen, and a
// search finds the finest signal-to-noise offset whose mantissas still fit that length; if none
// fits, the exponents are coded again more coarsely and over a narrower band. Only then are the
// header, side information and mantissas written and the two CRCs filled in. Ac3EncoderState
// carries what must outlive a frame (sample overlap, rate counters, last coarse offset),
// Ac3FrameData the working arrays of one frame. The init function must run first, because it fills
// the tables the other steps read.
int16_t ac3_window[AC3_BLOCK_SAMPLES];

namespace {

struct Complex16 {
    int16_t re;
    int16_t im;
};

// Transform tables rebuilt by every open, with the same values each time.
int16_t ac3_encoder_fft_cos[64];
int16_t ac3_encoder_fft_sin[64];
uint16_t ac3_encoder_bit_reverse[128];
// Both pre-twiddle tables hold negated values, -cos and -sin, which is why the transform below
// negates the cosine again in its first rotation.
int16_t ac3_encoder_xcos1[128];
int16_t ac3_encoder_xsin1[128];
// Position of the highest set bit of a byte; entry 0 holds 0, the same as entry 1.
uint8_t log2_byte_table[256];

// acmod by channel count: 1/0, 2/0, 3/0, 2/2, 3/2, 3/2 with LFE.
constexpr uint8_t ac3_encoder_channel_modes[6] = {1, 2, 3, 6, 7, 7};

// The input channel each coded channel reads, per channel count: input comes
// in the WAV order (L R C LFE BL BR), A/52 codes L C R, then the surrounds,
// with the LFE last.
constexpr uint8_t ac3_encoder_input_channel[6][6] = {
    {0}, {0, 1}, {0, 2, 1}, {0, 1, 2, 3}, {0, 2, 1, 3, 4}, {0, 2, 1, 4, 5, 3},
};
// BSI bits that depend on acmod: cmixlev, surmixlev and dsurmod.
constexpr int32_t ac3_encoder_mode_header_bits[8] = {0, 0, 2, 2, 2, 4, 2, 4};

// chbwcod of every full-bandwidth channel: 223 coefficients, up to 20.9 kHz at 48 kHz.
constexpr int FULL_BANDWIDTH_CODE = 50;

// Bits of the syncinfo with crc1 and of the BSI fields every mode carries.
constexpr int FIXED_HEADER_BITS = 65;

// Truncates towards zero and clamps symmetrically: cos(0) would give 32768, which does not fit
// int16_t, so it becomes 32767.
int16_t q15(long double angle, bool sine, bool negate) {
    const float a = float(angle);
    double v = sine ? std::sin(double(a)) : std::cos(double(a));
    if (negate) v = -v;
    const float r = float(v);
    int x = int(r * 32768.0f);
    return int16_t(std::clamp(x, -32767, 32767));
}

// Sums the power series of the modified Bessel function I0. Each term is the previous one times (x
// / 2k) squared, and the loop ends once a term no longer changes a double.
double bessel_i0(double x) {
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 60; k++) {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
        if (term < sum * 1e-17) break;
    }
    return sum;
}

// The A/52 window is the Kaiser-Bessel-derived window of alpha 5.
void build_window() {
    // 257 points, symmetric about index 128. The extra point makes the squares of window values n
    // and 255 - n add up to one, which the overlap-add of the decoder relies on.
    double kaiser[AC3_BLOCK_SAMPLES + 1];
    double total = 0.0;
    for (int j = 0; j <= AC3_BLOCK_SAMPLES; j++) {
        const double x = double(j) / 128.0 - 1.0;
        kaiser[j] = bessel_i0(5.0 * M_PI * std::sqrt(std::max(0.0, 1.0 - x * x)));
        total += kaiser[j];
    }
    double sum = 0.0;
    for (int n = 0; n < AC3_BLOCK_SAMPLES; n++) {
        sum += kaiser[n];
        // Each value is the square root of the running sum over the total. Near the end it rounds
        // up to 32768, hence the limit of 32767.
        const long v = std::lround(std::sqrt(sum / total) * 32768.0);
        ac3_window[n] = int16_t(std::min(v, 32767L));
    }
}

// Narrows the value to one byte and looks that up: 1000 has bits above the low byte, so 1000 >> 8
// = 3 gives 8 + 1 = 9. Zero gives 0, so callers that must tell 0 from 1 test for it first.
int floor_log2(uint32_t v) {
    int n = 0;
    if (v >= 65536) {
        v >>= 16;
        n = 16;
    }
    if (v & 0xff00) {
        v >>= 8;
        n += 8;
    }
    return n + log2_byte_table[v];
}

// x << e for either sign of e (arithmetic shift right for negative e).
inline int32_t shift_by(int32_t x, int e) { return e >= 0 ? int32_t(uint32_t(x) << e) : x >> -e; }

// Both outputs are halved, so no stage can outgrow 16 bits through its additions; seven stages
// give the division by 128. The t values arrive as copies, because callers pass members of q,
// which is overwritten here.
void butterfly(Complex16 &p, Complex16 &q, int t_re, int t_im) {
    const int p_re = p.re, p_im = p.im;
    p.re = int16_t((p_re + t_re) >> 1);
    p.im = int16_t((p_im + t_im) >> 1);
    q.re = int16_t((p_re - t_re) >> 1);
    q.im = int16_t((p_im - t_im) >> 1);
}

// Forward 128-point complex FFT divided by 128, in place.
void ac3_encoder_fft(Complex16 *z) {
    for (int i = 0; i < 128; i++) {
        const int j = ac3_encoder_bit_reverse[i];
        // Swapping only when j < i exchanges each pair once; without the test the second visit
        // would undo the first.
        if (j < i) std::swap(z[i], z[j]);
    }
    for (int k = 0; k < 128; k += 2) butterfly(z[k], z[k + 1], z[k + 1].re, z[k + 1].im);
    for (int k = 0; k < 128; k += 4) {
        butterfly(z[k], z[k + 2], z[k + 2].re, z[k + 2].im);
        // The twiddle here is -j, which turns (re, im) into (im, -re) and needs no multiplication.
        butterfly(z[k + 1], z[k + 3], z[k + 3].im, -z[k + 3].re);
    }
    // The remaining five stages. The table covers half a turn in steps of 1/128, so step starts at
    // 16 for 8-point groups and halves as the groups double; m * step stays below 64.
    for (int half = 4, step = 16; half < 128; half <<= 1, step >>= 1) {
        for (int start = 0; start < 128; start += 2 * half) {
            for (int m = 0; m < half; m++) {
                Complex16 &p = z[start + m];
                Complex16 &q = z[start + m + half];
                if (m == 0) {
                    butterfly(p, q, q.re, q.im);
                } else {
                    const int wc = ac3_encoder_fft_cos[m * step], ws = ac3_encoder_fft_sin[m * step];
                    // Multiplies q by cos - j sin in Q15, the forward direction of the transform.
                    const int t_re = (wc * q.re + ws * q.im) >> 15;
                    const int t_im = (wc * q.im - ws * q.re) >> 15;
                    butterfly(p, q, t_re, t_im);
                }
            }
        }
    }
}

}  // namespace

void ac3_encoder_tables_init() {
    for (int i = 0; i < 256; i++) log2_byte_table[i] = uint8_t(i == 0 ? 0 : 31 - __builtin_clz(unsigned(i)));
    const long double two_pi = 2.0L * 3.14159265358979323846264338327950288L;
    for (int k = 0; k < 64; k++) {
        ac3_encoder_fft_cos[k] = q15(two_pi * k / 128.0L, false, false);
        ac3_encoder_fft_sin[k] = q15(two_pi * k / 128.0L, true, false);
    }
    for (int k = 0; k < 128; k++) {
        int r = 0;
        for (int b = 0; b < 7; b++)
            if (k & (1 << b)) r |= 1 << (6 - b);
        // Reverses seven bits: 1 becomes 64, 3 becomes 96.
        ac3_encoder_bit_reverse[k] = uint16_t(r);
        ac3_encoder_xcos1[k] = q15(two_pi * (k + 0.125L) / 512.0L, false, true);
        ac3_encoder_xsin1[k] = q15(two_pi * (k + 0.125L) / 512.0L, true, true);
    }
    build_window();
}

// Computes 256 MDCT coefficients from 512 windowed samples through a 128-point complex FFT: fold,
// rotate, transform, rotate again. The input must already be normalised by
// ac3_encoder_window_and_normalise, or the 16-bit intermediate values can overflow.
void ac3_encoder_mdct(const int16_t *x, int32_t *out) {
    int16_t rotated[512];
    // Moves the last quarter to the front with its sign changed, so that the folding below takes
    // its pairs from the two ends and from the middle.
    for (int n = 0; n < 128; n++) rotated[n] = int16_t(-x[n + 384]);
    for (int n = 128; n < 512; n++) rotated[n] = x[n - 128];
    Complex16 z[128];
    for (int i = 0; i < 128; i++) {
        // The difference of two samples needs one bit more than either; the halving takes it back
        // before the rotation.
        const int re = (rotated[2 * i] - rotated[511 - 2 * i]) >> 1;
        const int im = (rotated[255 - 2 * i] - rotated[256 + 2 * i]) >> 1;
        const int c = ac3_encoder_xcos1[i], s = ac3_encoder_xsin1[i];
        z[i].re = int16_t((re * -c - im * s) >> 15);
        z[i].im = int16_t((im * -c + re * s) >> 15);
    }
    ac3_encoder_fft(z);
    for (int i = 0; i < 128; i++) {
        const int c = ac3_encoder_xcos1[i], s = ac3_encoder_xsin1[i];
        // The second rotation gives two real coefficients per complex bin: even indices filled
        // upwards and odd ones downwards from 255, so the 128 bins cover all 256 places.
        out[2 * i] = (c * z[i].re + s * z[i].im) >> 15;
        out[255 - 2 * i] = (s * z[i].re - c * z[i].im) >> 15;
    }
}

// The pre-twiddle combines the differences of four samples into one complex
// value and rotates it, which can grow it by 2^0.5: blocks are normalised to
// 14 bits of magnitude, not 15, so the rotated values still fit their 16-bit
// stores.
constexpr int NORMALISED_TOP_BIT = 13;

// Windows the block in place and scales it so that its largest magnitude has its top bit at bit
// 13. Returns the left shift applied, negative for a right shift, which the caller must carry into
// the exponents.
int ac3_encoder_window_and_normalise(int16_t *input) {
    for (int j = 0; j < AC3_BLOCK_SAMPLES; j++) {
        // Only the rising half of the window is stored; the falling half is its mirror image, so
        // one table value serves samples j and 511 - j.
        input[j] = int16_t((input[j] * ac3_window[j]) >> 15);
        input[511 - j] = int16_t((input[511 - j] * ac3_window[j]) >> 15);
    }
    uint32_t m = 0;
    // ORing the magnitudes keeps the top bit of the largest one, which is all the shift depends
    // on.
    for (int j = 0; j < 512; j++) m |= uint32_t(input[j] < 0 ? -input[j] : input[j]);
    // A peak of 1000 has its top bit at 9, so the shift is 4 and the peak becomes 16000. A silent
    // block gives a shift of 13, which leaves its zeros unchanged.
    const int shift = NORMALISED_TOP_BIT - floor_log2(m);
    if (shift > 0) {
        for (int j = 0; j < 512; j++) input[j] = int16_t(uint16_t(input[j]) << shift);
    } else if (shift < 0) {
        for (int j = 0; j < 512; j++) input[j] = int16_t(input[j] >> -shift);
    }
    return shift;
}

namespace {

// Takes one coded channel from interleaved input to encoded exponents for all six blocks. The
// overlap buffer is updated as it goes, so it must run exactly once per channel and frame.
void analyse_channel(Ac3EncoderState *s, Ac3FrameData *f, int ch, const int16_t *samples) {
    const int channels = s->channel_count;
    const int source = ac3_encoder_input_channel[channels - 1][ch];
    for (int b = 0; b < AC3_BLOCKS; b++) {
        int16_t input[512];
        // The first half of each transform is the previous block's 256 samples; for block 0 they
        // come from the preceding frame. The overlap keeps the raw samples, since input is
        // windowed in place.
        std::memcpy(input, s->overlap[ch], sizeof(s->overlap[ch]));
        for (int j = 0; j < AC3_BLOCK_SAMPLES; j++) {
            const int16_t x = samples[size_t(AC3_BLOCK_SAMPLES * b + j) * channels + source];
            input[AC3_BLOCK_SAMPLES + j] = x;
            s->overlap[ch][j] = x;
        }
        const int shift = ac3_encoder_window_and_normalise(input);
        // Joins the normalising shift with the fixed scale of the transform, so that a coefficient
        // shifted left by exponent minus this value is a fraction with 1.0 at bit 24.
        f->exponent_shift[b][ch] = int8_t(shift - 9);
        int32_t *coefficients = f->coefficients[b][ch];
        ac3_encoder_mdct(input, coefficients);
        for (int k = 0; k < AC3_BLOCK_SAMPLES; k++) {
            const int32_t c = coefficients[k];
            const uint32_t v = uint32_t(c < 0 ? -c : c);
            int e = 24;
            if (v != 0) {
                // The exponent counts the leading zeros of the scaled coefficient. With a block
                // shift of 2 the stored value is -7, and a coefficient of 1000 (top bit 9) gets -7
                // + 23 - 9 = 7.
                e = f->exponent_shift[b][ch] + 23 - floor_log2(v);
                // A coefficient of full scale or more cannot be coded with a
                // negative exponent: it is coded as large as exponent 0 allows.
                if (e < 0) e = 0;
                // 24 is the largest exponent, used here for zero. Smaller coefficients are cleared
                // too, so that coefficient and exponent agree.
                if (e > 23) {
                    coefficients[k] = 0;
                    e = 24;
                }
            }
            f->exponents[b][ch][k] = uint8_t(e);
        }
    }
    // The strategies must be chosen first: they compare the exponents of neighbouring blocks, and
    // the encoding then overwrites those of each run's first block with the minimum of the run.
    ac3_encoder_choose_exponent_strategies(s, f, ch);
    ac3_encoder_encode_exponents(s, f, ch);
}

}  // namespace

// Decides which blocks send new exponents and which reuse the ones before them. Block 0 always
// sends its own, since a frame must not depend on the previous one; later code also relies on this
// when it copies from block b - 1.
void ac3_encoder_choose_exponent_strategies(const Ac3EncoderState *s, Ac3FrameData *f, int ch) {
    auto &strategies = f->strategies;
    strategies[0][ch] = Ac3ExponentStrategy::D15;
    for (int b = 1; b < AC3_BLOCKS; b++) {
        int d = 0;
        for (int k = 0; k < AC3_BLOCK_SAMPLES; k++) {
            const int diff = int(f->exponents[b][ch][k]) - int(f->exponents[b - 1][ch][k]);
            d += diff < 0 ? -diff : diff;
        }
        // The sum runs over 256 coefficients, so the limit of 1000 means an average change of
        // about 4 exponent steps.
        strategies[b][ch] = d > 1000 ? Ac3ExponentStrategy::D15 : Ac3ExponentStrategy::Reuse;
    }
    // The LFE strategy is a single bit in the stream, so that channel can only use D15 or Reuse.
    if (ch == s->lfe_channel) return;
    // Exponents that change often are sent coarsely.
    for (int b = 0; b < AC3_BLOCKS;) {
        // Finds the end of the run that shares this block's exponents. New exponents at blocks 0,
        // 3 and 4 give runs of 3, 1 and 2 blocks, coded as D25, D45 and D25.
        int e = b + 1;
        while (e < AC3_BLOCKS && strategies[e][ch] == Ac3ExponentStrategy::Reuse) e++;
        const int run = e - b;
        strategies[b][ch] = run == 1 ? Ac3ExponentStrategy::D45
                            : run <= 3 ? Ac3ExponentStrategy::D25
                                       : Ac3ExponentStrategy::D15;
        b = e;
    }
}

// Brings the exponents into the form the decoder will rebuild, and adds their cost to
// exponent_bits, which the caller must have cleared for the frame. Exponents are only ever
// lowered: a higher one would push a mantissa to 1.0 or beyond, a lower one merely costs
// precision.
void ac3_encoder_encode_exponents(const Ac3EncoderState *s, Ac3FrameData *f, int ch) {
    const int n = s->coefficient_count[ch];
    for (int b = 0; b < AC3_BLOCKS;) {
        uint8_t *exps = f->exponents[b][ch];
        int e = b + 1;
        for (; e < AC3_BLOCKS && f->strategies[e][ch] == Ac3ExponentStrategy::Reuse; e++)
            for (int k = 0; k < n; k++) exps[k] = std::min(exps[k], f->exponents[e][ch][k]);
        const int strategy = int(f->strategies[b][ch]);
        const int g = strategy == 1 ? 1 : strategy == 2 ? 2 : 4;
        // The number of exponents after the first, rounded up to whole groups of three. For 223
        // coefficients this is 222, 111 or 57 at a spacing of 1, 2 or 4; the last covers 228
        // coefficients, a little past the end.
        const int groups = ((n + 3 * g - 4) / (3 * g)) * 3;
        int values[AC3_BLOCK_SAMPLES];
        // The first exponent is sent as an absolute value in 4 bits, hence the limit of 15.
        values[0] = std::min<int>(exps[0], 15);
        for (int t = 1; t <= groups; t++) {
            int v = exps[1 + (t - 1) * g];
            for (int u = 1; u < g; u++) v = std::min<int>(v, exps[1 + (t - 1) * g + u]);
            values[t] = v;
        }
        // The stream can only express steps of -2 to +2. This pass limits the rises and the next
        // one, going backwards, the falls: 10, 3, 8 becomes 10, 3, 5 and then 5, 3, 5.
        for (int t = 1; t <= groups; t++) values[t] = std::min(values[t], values[t - 1] + 2);
        for (int t = groups - 1; t >= 0; t--) values[t] = std::min(values[t], values[t + 1] + 2);
        uint8_t *encoded = f->encoded_exponents[b][ch];
        encoded[0] = uint8_t(values[0]);
        for (int t = 1; t <= groups; t++)
            for (int u = 0; u < g; u++) encoded[1 + (t - 1) * g + u] = uint8_t(values[t]);
        // 4 bits for the first exponent and 7 for each group of three; the bandwidth code and
        // gainrng are counted in allocate_bits.
        f->exponent_bits += 4 + 7 * (groups / 3);
        // Reusing blocks get their own copy, because the quantiser reads the exponents of each
        // block directly.
        for (int k = b + 1; k < e; k++) std::memcpy(f->encoded_exponents[k][ch], encoded, size_t(n));
        b = e;
    }
}

// Keeps the long-term bit rate exact where a frame is not a whole number of words. At 44.1 kHz and
// 128 kbit/s a frame should have about 278.6 words: the first gets 278, which leaves the count
// behind, so the second gets 279. It advances the counters, so it must be called once per frame.
void ac3_encoder_choose_frame_size(Ac3EncoderState *s) {
    const uint32_t rate = uint32_t(s->bit_rate_kbps) * 1000;
    // Taking one second off both counters leaves their balance unchanged and keeps them from
    // growing without end.
    while (s->bits_written >= rate && s->samples_written >= s->sample_rate) {
        s->bits_written -= rate;
        s->samples_written -= s->sample_rate;
    }
    // Compares bits / rate with samples / sample_rate by cross-multiplying in 64 bits, which
    // avoids any rounding.
    const bool behind = uint64_t(s->bits_written) * s->sample_rate < uint64_t(s->samples_written) * rate;
    s->frame_words = s->frame_words_min + (behind ? 1 : 0);
    s->samples_written += AC3_SAMPLES_PER_FRAME;
    s->bits_written += 16 * s->frame_words;
}

namespace {

// Counts the bits of one channel's mantissas. The group counters live in the state because a group
// may begin in one channel and end in the next; they must follow the same order as
// quantise_mantissas.
int mantissa_bits(Ac3EncoderState *s, const uint8_t *bap, int count) {
    int bits = 0;
    for (int k = 0; k < count; k++) {
        switch (bap[k]) {
        case 0: break;
        case 1:
            // The first member pays for the whole group, as an unfinished group is still sent in
            // full. Three 3-level values have 27 combinations and take 5 bits; three 5-level
            // values (125) or two 11-level values (121) take 7.
            if (s->groups_of_3_levels == 0) bits += 5;
            s->groups_of_3_levels = (s->groups_of_3_levels + 1) % 3;
            break;
        case 2:
            if (s->groups_of_5_levels == 0) bits += 7;
            s->groups_of_5_levels = (s->groups_of_5_levels + 1) % 3;
            break;
        case 3: bits += 3; break;
        case 4:
            if (s->groups_of_11_levels == 0) bits += 7;
            s->groups_of_11_levels = (s->groups_of_11_levels + 1) % 2;
            break;
        case 14: bits += 14; break;
        case 15: bits += 16; break;
        default: bits += bap[k] - 1; break;
        }
    }
    return bits;
}

// Computes the bit allocation for one offset into target and returns the bits left over, negative
// when the frame is too small. fixed_bits, psd and mask must already be set.
int try_snr_offset(Ac3EncoderState *s, Ac3FrameData *f, int coarse, int fine,
                   uint8_t (*target)[AC3_MAX_CHANNELS][AC3_BLOCK_SAMPLES]) {
    // A coarse step equals 16 fine steps: coarse 40 with fine 0 gives (25 * 16) * 4 = 1600, and
    // coarse 15 gives 0.
    const int offset = (((coarse - 15) << 4) + fine) << 2;
    int total = f->fixed_bits;
    // Decoders read a coarse offset of 0 with every fine offset 0 as "no
    // mantissas at all" (liba52 does), whatever the masks say.
    if (coarse == 0 && fine == 0) {
        std::memset(target, 0, sizeof(uint8_t) * AC3_BLOCKS * AC3_MAX_CHANNELS * AC3_BLOCK_SAMPLES);
        return int(16 * s->frame_words) - total;
    }
    for (int b = 0; b < AC3_BLOCKS; b++) {
        // Mantissa groups do not cross a block boundary, so each block starts new ones.
        s->groups_of_3_levels = s->groups_of_5_levels = s->groups_of_11_levels = 0;
        for (int ch = 0; ch < s->channel_count; ch++) {
            ac3_bit_allocation(f->mask[b][ch], f->psd[b][ch], 0, s->coefficient_count[ch], offset,
                               s->bit_allocation.floor, target[b][ch]);
            total += mantissa_bits(s, target[b][ch], s->coefficient_count[ch]);
        }
    }
    return int(16 * s->frame_words) - total;
}

// Sets the masking model, counts the fixed bits and searches for the largest offset that fits. On
// success bap holds the allocation of the offsets stored in the state and 0 is returned; -1 means
// that the side information alone is too long.
int allocate_bits(Ac3EncoderState *s, Ac3FrameData *f) {
    s->slow_decay_code = 2;
    s->fast_decay_code = 1;
    s->slow_gain_code = 1;
    s->db_per_bit_code = 2;
    s->floor_code = 4;
    for (int ch = 0; ch < s->channel_count; ch++) s->fast_gain_code[ch] = 4;
    Ac3BitAllocationParameters &p = s->bit_allocation;
    p.sample_rate_code = s->sample_rate_code;
    p.rate_shift = s->rate_shift;
    p.slow_decay = ac3_slow_decay_table[s->slow_decay_code] >> s->rate_shift;
    p.fast_decay = ac3_fast_decay_table[s->fast_decay_code] >> s->rate_shift;
    p.slow_gain = ac3_slow_gain_table[s->slow_gain_code];
    p.db_per_bit = ac3_db_per_bit_table[s->db_per_bit_code];
    p.floor = ac3_floor_table[s->floor_code];

    const int nf = s->full_bandwidth_channels;
    // This count must match write_frame bit for bit. The fixed part is 16 + 16 + 2 + 6 + 5 + 3 + 3
    // for sync word to acmod, 1 for lfeon, 5 for dialnorm and 8 single flags, 65 in total.
    int bits = f->exponent_bits + FIXED_HEADER_BITS + ac3_encoder_mode_header_bits[s->audio_coding_mode];
    for (int b = 0; b < AC3_BLOCKS; b++) {
        // Block switch and dither flags per channel, then the dynamic range and coupling strategy
        // flags.
        bits += 2 * nf + 2;
        if (s->audio_coding_mode == 2) bits += 1 + (b == 0 ? 4 : 0);
        bits += 2 * nf + s->lfe_on;
        // 6 bits of bandwidth code and 2 of gainrng accompany new exponents.
        for (int ch = 0; ch < nf; ch++)
            if (f->strategies[b][ch] != Ac3ExponentStrategy::Reuse) bits += 8;
        // The flags for bit allocation, SNR offset, delta allocation and skip field.
        bits += 4;
    }
    // Sent once, in block 0: the coupling flag, 11 bits of allocation codes with the 6-bit coarse
    // offset, and 4 + 3 bits per channel. The rest is two bits ahead of crc2 and crc2 itself.
    bits += 1 + 17 + 7 * s->channel_count + 2 + 16;
    f->fixed_bits = bits;

    for (int b = 0; b < AC3_BLOCKS; b++) {
        for (int ch = 0; ch < s->channel_count; ch++) {
            const int n = s->coefficient_count[ch];
            // The same exponents give the same power and mask, so the previous block's results are
            // copied. Block 0 never reuses, so b - 1 is valid.
            if (f->strategies[b][ch] == Ac3ExponentStrategy::Reuse) {
                std::memcpy(f->psd[b][ch], f->psd[b - 1][ch], sizeof(int16_t) * size_t(n));
                std::memcpy(f->mask[b][ch], f->mask[b - 1][ch], sizeof(f->mask[b][ch]));
                continue;
            }
            ac3_band_power(f->encoded_exponents[b][ch], 0, n, f->psd[b][ch], f->band_psd[b][ch]);
            ac3_masking_curve(&p, f->band_psd[b][ch], 0, n, ac3_fast_gain_table[s->fast_gain_code[ch]],
                              ch == s->lfe_channel ? 1 : 0, AC3_DELTA_NONE, 0, nullptr, nullptr, nullptr,
                              f->mask[b][ch]);
        }
    }

    // Starts from the last frame's offset, which is usually close, and goes down until the frame
    // fits; the steps after that only go up.
    int coarse = s->coarse_snr_offset;
    for (; coarse >= 0; coarse -= 4)
        if (try_snr_offset(s, f, coarse, 0, f->bap) >= 0) break;
    // Steps of 4 from a start that is not a multiple of 4 pass over 0, the
    // offset that needs the fewest bits.
    if (coarse < 0) {
        coarse = 0;
        if (try_snr_offset(s, f, 0, 0, f->bap) < 0) return -1;
    }
    // Raises value while the result still fits. Each attempt goes into trial_bap and is copied
    // over only on success, so bap keeps the last allocation that fitted. From 40 with a true
    // limit of 46, the steps are 44, then 45 and 46.
    auto raise = [&](int &value, int step, int limit, int fine_search) {
        while (value + step <= limit) {
            const int c = fine_search ? coarse : value + step;
            const int fsnr = fine_search ? value + step : 0;
            if (try_snr_offset(s, f, c, fsnr, f->trial_bap) < 0) break;
            value += step;
            std::memcpy(f->bap, f->trial_bap, sizeof(f->bap));
        }
    };
    raise(coarse, 4, 63, 0);
    raise(coarse, 1, 63, 0);
    int fine = 0;
    raise(fine, 4, 15, 1);
    raise(fine, 1, 15, 1);
    s->coarse_snr_offset = coarse;
    for (int ch = 0; ch < s->channel_count; ch++) s->fine_snr_offset[ch] = fine;
    return 0;
}

// Quantises to an odd number of levels centred on zero and returns an index from 0 to levels - 1.
// With 3 levels, 0.75 gives 2.25, cut to 2 and rounded to 1, so index 2; zero gives index 1. The
// clamp catches coefficients whose exponent was limited to 0.
int quantise_symmetric(int32_t x, int e, int levels) {
    const int half = levels / 2;
    int v;
    if (x >= 0) {
        v = int((int64_t(levels) * shift_by(x, e)) >> 24);
        v = (v + 1) >> 1;
        v = half + v;
    } else {
        v = int((int64_t(levels) * shift_by(-x, e)) >> 24);
        v = (v + 1) >> 1;
        v = half - v;
    }
    return std::clamp(v, 0, levels - 1);
}

// Quantises to a q-bit two's complement number. One extra bit is kept for rounding, and the clamp
// is needed because rounding can reach the top: with q = 4 a value just under 1.0 gives 15, rounds
// to 8 and is held at 7.
int quantise_asymmetric(int32_t x, int e, int q) {
    int v = shift_by(x, e + q - 24);
    v = (v + 1) >> 1;
    const int top = 1 << (q - 1);
    v = std::clamp(v, -top, top - 1);
    return v & ((1 << q) - 1);
}

// 128 marks a mantissa whose value travels in its group's code.
constexpr int16_t IN_GROUP = 128;

// Fills quantised for one block. The first member of a group holds the combined code and the later
// ones only the mark, so an anchor may point into an earlier channel's row. A group left
// unfinished counts its absent members as 0.
void quantise_mantissas(const Ac3EncoderState *s, Ac3FrameData *f, int b) {
    int pos3 = 0, pos5 = 0, pos11 = 0;
    int16_t *anchor3 = nullptr, *anchor5 = nullptr, *anchor11 = nullptr;
    for (int ch = 0; ch < s->channel_count; ch++) {
        const int32_t *coefficients = f->coefficients[b][ch];
        const uint8_t *exps = f->encoded_exponents[b][ch];
        const uint8_t *bap = f->bap[b][ch];
        int16_t *q = f->quantised[ch];
        const int shift = f->exponent_shift[b][ch];
        for (int k = 0; k < s->coefficient_count[ch]; k++) {
            const int32_t x = coefficients[k];
            // Uses the encoded exponent rather than the measured one, because that is what the
            // decoder will scale by.
            const int e = exps[k] - shift;
            int v;
            switch (bap[k]) {
            case 0: q[k] = 0; break;
            case 1:
                v = quantise_symmetric(x, e, 3);
                if (pos3 == 0) {
                    // Three 3-level indices 2, 1, 0 become 2 * 9 + 1 * 3 + 0 = 21.
                    q[k] = int16_t(9 * v);
                    anchor3 = &q[k];
                    pos3 = 1;
                } else {
                    *anchor3 = int16_t(*anchor3 + (pos3 == 1 ? 3 * v : v));
                    q[k] = IN_GROUP;
                    pos3 = pos3 == 1 ? 2 : 0;
                }
                break;
            case 2:
                v = quantise_symmetric(x, e, 5);
                if (pos5 == 0) {
                    q[k] = int16_t(25 * v);
                    anchor5 = &q[k];
                    pos5 = 1;
                } else {
                    *anchor5 = int16_t(*anchor5 + (pos5 == 1 ? 5 * v : v));
                    q[k] = IN_GROUP;
                    pos5 = pos5 == 1 ? 2 : 0;
                }
                break;
            case 3: q[k] = int16_t(quantise_symmetric(x, e, 7)); break;
            case 4:
                v = quantise_symmetric(x, e, 11);
                if (pos11 == 0) {
                    q[k] = int16_t(11 * v);
                    anchor11 = &q[k];
                    pos11 = 1;
                } else {
                    *anchor11 = int16_t(*anchor11 + v);
                    q[k] = IN_GROUP;
                    pos11 = 0;
                }
                break;
            case 5: q[k] = int16_t(quantise_symmetric(x, e, 15)); break;
            case 14: q[k] = int16_t(quantise_asymmetric(x, e, 14)); break;
            case 15: q[k] = int16_t(quantise_asymmetric(x, e, 16)); break;
            default: q[k] = int16_t(quantise_asymmetric(x, e, bap[k] - 1)); break;
            }
        }
    }
}

// Sends the first exponent as it is and the others as differences, three to a 7-bit code. The
// spacing and group count must be the same as in ac3_encoder_encode_exponents.
void write_exponents(BitWriter *w, const Ac3FrameData *f, int b, int ch, int n, bool full_bandwidth) {
    const uint8_t *e = f->encoded_exponents[b][ch];
    const int strategy = int(f->strategies[b][ch]);
    const int g = strategy == 1 ? 1 : strategy == 2 ? 2 : 4;
    const int groups = ((n + 3 * g - 4) / (3 * g)) * 3;
    bitwriter_put_bits(w, 4, e[0]);
    int prev = e[0];
    for (int t = 0; t < groups / 3; t++) {
        const int e1 = e[1 + 3 * t * g], e2 = e[1 + 3 * t * g + g], e3 = e[1 + 3 * t * g + 2 * g];
        // Each difference is from -2 to +2 and is sent as 0 to 4. Differences of 0, -2 and +2 give
        // 50 + 0 + 4 = 54; the largest code is 124.
        bitwriter_put_bits(w, 7, uint32_t(25 * (e1 - prev + 2) + 5 * (e2 - e1 + 2) + (e3 - e2 + 2)));
        prev = e3;
    }
    if (full_bandwidth) bitwriter_put_bits(w, 2, 0);  // gainrng
}

// Writes the frame up to the last mantissa; padding and CRCs are left to finish_frame. Any field
// added or dropped here needs the same change in the count in allocate_bits.
void write_frame(Ac3EncoderState *s, Ac3FrameData *f, uint8_t *frame, int room) {
    BitWriter *w = &s->bit_writer;
    bitwriter_init(w, frame, room);
    const int nf = s->full_bandwidth_channels;
    const int acmod = s->audio_coding_mode;
    bitwriter_put_bits(w, 16, 0x0B77);
    bitwriter_put_bits(w, 16, 0);  // crc1, filled in at the end
    bitwriter_put_bits(w, 2, uint32_t(s->sample_rate_code));
    // The odd code of each pair stands for the longer frame, so the extra word simply adds one.
    bitwriter_put_bits(w, 6, uint32_t(s->frame_size_code) + (s->frame_words - s->frame_words_min));
    bitwriter_put_bits(w, 5, uint32_t(s->bsid));
    bitwriter_put_bits(w, 3, uint32_t(s->bitstream_mode));
    bitwriter_put_bits(w, 3, uint32_t(acmod));
    if ((acmod & 1) && acmod != 1) bitwriter_put_bits(w, 2, 1);  // cmixlev -4.5 dB
    if (acmod & 4) bitwriter_put_bits(w, 2, 1);                  // surmixlev -6 dB
    if (acmod == 2) bitwriter_put_bits(w, 2, 0);                 // dsurmod
    bitwriter_put_bits(w, 1, uint32_t(s->lfe_on));
    bitwriter_put_bits(w, 5, 31);  // dialnorm
    bitwriter_put_bits(w, 1, 0);   // compre
    bitwriter_put_bits(w, 1, 0);   // langcode
    bitwriter_put_bits(w, 1, 0);   // audprodie
    bitwriter_put_bits(w, 1, 0);   // copyrightb
    bitwriter_put_bits(w, 1, 1);   // origbs
    bitwriter_put_bits(w, 1, 0);   // timecod1e
    bitwriter_put_bits(w, 1, 0);   // timecod2e
    bitwriter_put_bits(w, 1, 0);   // addbsie

    for (int b = 0; b < AC3_BLOCKS; b++) {
        for (int ch = 0; ch < nf; ch++) bitwriter_put_bits(w, 1, 0);  // blksw
        for (int ch = 0; ch < nf; ch++) bitwriter_put_bits(w, 1, 1);  // dithflag
        bitwriter_put_bits(w, 1, 0);                                 // dynrnge
        bitwriter_put_bits(w, 1, b == 0 ? 1 : 0);                    // cplstre
        if (b == 0) bitwriter_put_bits(w, 1, 0);                     // cplinu
        if (acmod == 2) {
            bitwriter_put_bits(w, 1, b == 0 ? 1 : 0);  // rematstr
            if (b == 0) bitwriter_put_bits(w, 4, 0);   // rematflg
        }
        for (int ch = 0; ch < nf; ch++) bitwriter_put_bits(w, 2, uint32_t(f->strategies[b][ch]));
        if (s->lfe_on) bitwriter_put_bits(w, 1, uint32_t(f->strategies[b][s->lfe_channel]));
        for (int ch = 0; ch < nf; ch++)
            if (f->strategies[b][ch] != Ac3ExponentStrategy::Reuse)
                bitwriter_put_bits(w, 6, uint32_t(s->bandwidth_code[ch]));
        for (int ch = 0; ch < nf; ch++)
            if (f->strategies[b][ch] != Ac3ExponentStrategy::Reuse)
                write_exponents(w, f, b, ch, s->coefficient_count[ch], true);
        if (s->lfe_on && f->strategies[b][s->lfe_channel] != Ac3ExponentStrategy::Reuse)
            write_exponents(w, f, b, s->lfe_channel, s->coefficient_count[s->lfe_channel], false);
        // Allocation codes and offsets are sent in block 0 and kept by the later blocks, which is
        // why one offset is searched for the whole frame.
        bitwriter_put_bits(w, 1, b == 0 ? 1 : 0);  // baie
        if (b == 0) {
            bitwriter_put_bits(w, 2, uint32_t(s->slow_decay_code));
            bitwriter_put_bits(w, 2, uint32_t(s->fast_decay_code));
            bitwriter_put_bits(w, 2, uint32_t(s->slow_gain_code));
            bitwriter_put_bits(w, 2, uint32_t(s->db_per_bit_code));
            bitwriter_put_bits(w, 3, uint32_t(s->floor_code));
        }
        bitwriter_put_bits(w, 1, b == 0 ? 1 : 0);  // snroffste
        if (b == 0) {
            bitwriter_put_bits(w, 6, uint32_t(s->coarse_snr_offset));
            for (int ch = 0; ch < s->channel_count; ch++) {
                bitwriter_put_bits(w, 4, uint32_t(s->fine_snr_offset[ch]));
                bitwriter_put_bits(w, 3, uint32_t(s->fast_gain_code[ch]));
            }
        }
        bitwriter_put_bits(w, 1, 0);  // deltbaie
        bitwriter_put_bits(w, 1, 0);  // skiple
        // The whole block must be quantised before any mantissa is written, since a group's code
        // is complete only after its last member, perhaps in a later channel.
        quantise_mantissas(s, f, b);
        for (int ch = 0; ch < s->channel_count; ch++) {
            const uint8_t *bap = f->bap[b][ch];
            const int16_t *q = f->quantised[ch];
            for (int k = 0; k < s->coefficient_count[ch]; k++) {
                // Going through uint16_t stops a negative 16-bit mantissa from spreading its sign
                // into the upper bits.
                const uint32_t v = uint16_t(q[k]);
                switch (bap[k]) {
                case 0: break;
                case 1:
                    if (q[k] != IN_GROUP) bitwriter_put_bits(w, 5, v);
                    break;
                case 2:
                case 4:
                    if (q[k] != IN_GROUP) bitwriter_put_bits(w, 7, v);
                    break;
                case 3: bitwriter_put_bits(w, 3, v); break;
                case 14: bitwriter_put_bits(w, 14, v); break;
                case 15: bitwriter_put_bits(w, 16, v); break;
                default: bitwriter_put_bits(w, bap[k] - 1, v); break;
                }
            }
        }
    }
}

uint16_t exchanged(uint32_t v) { return uint16_t(((v & 0xff) << 8) | ((v >> 8) & 0xff)); }

// Pads the frame to its chosen length, computes both CRCs and returns the length in bytes. The
// flush must come first, so that write_pointer covers the last partial byte.
int finish_frame(Ac3EncoderState *s, uint8_t *frame) {
    BitWriter *w = &s->bit_writer;
    bitwriter_flush(w);
    const int words = int(s->frame_words);
    const int written = int(w->write_pointer - w->start);
    // Zeros up to the two bytes of crc2; this also covers the two bits counted ahead of it.
    const int fill = 2 * words - written - 2;
    if (fill > 0) std::memset(frame + written, 0, size_t(fill));
    // crc1 covers the first 5/8 of the frame. For 384 words this is 192 + 48 = 240 words, or bytes
    // 0 to 479.
    const int f58 = (words >> 1) + (words >> 3);
    const uint32_t r = exchanged(crc_compute(crc_table_16, 0, frame + 4, size_t(2 * f58 - 4)));
    // crc1 stands ahead of the data it protects, so it is solved for backwards. 0xC002 is the
    // inverse of x modulo the CRC polynomial, and its power undoes the shift by the bits that
    // follow: 16 * 240 - 16 = 3824 for 384 words.
    const uint32_t crc1 = ac3_crc_multiply(ac3_crc_power(0xC002, uint32_t(16 * f58 - 16)), r);
    frame[2] = uint8_t(crc1 >> 8);
    frame[3] = uint8_t(crc1);
    // The CRC is zero at the 5/8 point once crc1 is in place, so crc2 can start there from 0 and
    // still hold for the frame as a whole.
    const uint32_t crc2 =
        exchanged(crc_compute(crc_table_16, 0, frame + 2 * f58, size_t((words - f58) * 2 - 2)));
    frame[2 * words - 2] = uint8_t(crc2 >> 8);
    frame[2 * words - 1] = uint8_t(crc2);
    return 2 * words;
}

}  // namespace

// Multiplies two polynomials over GF(2) modulo x^16 + x^15 + x^2 + 1. b is reduced after each
// shift, so it stays within 16 bits: 2 times 0xC002 gives 0x18004, which reduces to 1.
uint32_t ac3_crc_multiply(uint32_t a, uint32_t b) {
    uint32_t acc = 0;
    while (a) {
        if (a & 1) acc ^= b;
        a >>= 1;
        b <<= 1;
        if (b & 0x10000) b ^= 0x18005;
    }
    return acc;
}

// Square and multiply, so an exponent of several thousand takes only a dozen or so rounds; n = 0
// gives 1.
uint32_t ac3_crc_power(uint32_t a, uint32_t n) {
    uint32_t r = 1;
    while (n) {
        if (n & 1) r = ac3_crc_multiply(r, a);
        a = ac3_crc_multiply(a, a);
        n >>= 1;
    }
    return r;
}

// Checks the session's channels, rates and bit rate against what AC-3 can carry, and derives the
// fixed parameters of the stream. Returns -1 with a logged message on the first one that does not
// fit.
int ac3_encoder_init(CodecSession *session) {
    auto *s = static_cast<Ac3EncoderState *>(session->private_state);
    session->samples_per_frame = AC3_SAMPLES_PER_FRAME;
    session->sample_kind = SampleKind::S16;
    ac3_tables_init();
    codec_layer_init_tables();
    const int channels = session->channels;
    if (channels < 1 || channels > AC3_MAX_CHANNELS) {
        log_message(session, LogLevel::Error, "AC-3 carries 1 to 6 channels, not %d\n", channels);
        return -1;
    }
    s->audio_coding_mode = ac3_encoder_channel_modes[channels - 1];
    s->lfe_on = channels == 6 ? 1 : 0;
    s->full_bandwidth_channels = std::min(channels, 5);
    s->channel_count = channels;
    s->lfe_channel = s->lfe_on ? 5 : -1;

    bool found = false;
    // Full rates are tried first, then halves and quarters: 24000 Hz is found as 48000 with a
    // shift of 1, and bsid becomes 9.
    for (int shift = 0; shift < 3 && !found; shift++)
        for (int fscod = 0; fscod < 3 && !found; fscod++)
            if (session->sample_rate > 0 && (ac3_sample_rate_table[fscod] >> shift) == session->sample_rate) {
                s->sample_rate_code = fscod;
                s->rate_shift = shift;
                found = true;
            }
    if (!found) {
        log_message(session, LogLevel::Error,
                    "AC-3 does not support a sampling rate of %d Hz (48000, 44100, 32000 and their halves and "
                    "quarters)\n",
                    session->sample_rate);
        return -1;
    }
    s->sample_rate = uint32_t(session->sample_rate);
    s->bsid = 8 + s->rate_shift;

    // The division drops a remainder under 1000 bit/s, so 192500 is taken as 192 kbit/s.
    const int64_t kbps = session->bit_rate / 1000;
    int index = -1;
    for (int j = 0; j < 19 && index < 0; j++)
        if ((ac3_bit_rate_table[j] >> s->rate_shift) == kbps) index = j;
    if (index < 0) {
        log_message(session, LogLevel::Error,
                    "AC-3 does not support %lld kbit/s at %d Hz (32 to 640 kbit/s in the A/52 steps at 32 to "
                    "48 kHz, halved and quartered at the lower rates)\n",
                    (long long)kbps, session->sample_rate);
        return -1;
    }
    s->bit_rate_kbps = int32_t(kbps);
    s->frame_size_code = 2 * index;
    // The table needs no correction at the lower rates: halving both bit rate and sampling rate
    // leaves the frame length unchanged.
    s->frame_words_min = s->frame_words = ac3_frame_size_table[2 * index][s->sample_rate_code];
    s->bits_written = s->samples_written = 0;
    for (int ch = 0; ch < s->full_bandwidth_channels; ch++) {
        s->bandwidth_code[ch] = FULL_BANDWIDTH_CODE;
        s->coefficient_count[ch] = 37 + 3 * (FULL_BANDWIDTH_CODE + 12);
    }
    if (s->lfe_on) s->coefficient_count[5] = 7;
    // Only the starting point of the first frame's search; each coded frame then leaves its own
    // result here.
    s->coarse_snr_offset = 40;
    ac3_encoder_tables_init();

    session->coded_picture = picture_alloc();
    if (!session->coded_picture) {
        log_message(session, LogLevel::Error, "AC-3: out of memory\n");
        return -1;
    }
    session->coded_picture->is_key = 1;
    return 0;
}

// Encodes 1536 samples per channel into frame and returns the bytes written, or -1 on failure. A
// null samples pointer returns 0, as no frame is held back to be drained.
int ac3_encoder_encode_samples(CodecSession *session, uint8_t *frame, int room, const int16_t *samples) {
    auto *s = static_cast<Ac3EncoderState *>(session->private_state);
    if (!samples) return 0;
    // The longer frame of 44.1 kHz and its halves carries one word more.
    const int largest = 2 * int(s->frame_words_min) + (s->sample_rate_code == 1 ? 2 : 0);
    if (!frame || room < largest) {
        log_message(session, LogLevel::Error, "AC-3: output room of %d bytes is too small for a %d-byte frame\n",
                    room, largest);
        return -1;
    }
    // Kept off the stack because of its size and separate per thread. Nothing in it is carried
    // over to the next frame.
    static thread_local Ac3FrameData frame_data;
    Ac3FrameData *f = &frame_data;
    f->exponent_bits = 0;
    for (int ch = 0; ch < s->channel_count; ch++) analyse_channel(s, f, ch, samples);
    // Stays outside the retry below, which must fit the same frame length without advancing the
    // rate counters again.
    ac3_encoder_choose_frame_size(s);
    if (allocate_bits(s, f) < 0) {
        // Exponents sent once per frame, coarsely, leave the mantissas the
        // most room: low bit rates with many changing channels need it, and
        // the lowest ones a narrower band as well, for this frame only.
        static constexpr int narrower[] = {50, 36, 24, 12, 0};
        int fits = -1;
        // Starts with the full band and coarse exponents, then narrows from 223 to 181, 145, 109
        // and 73 coefficients until a frame fits. exponent_bits is cleared each time, because the
        // encoding adds to it.
        for (int bandwidth : narrower) {
            f->exponent_bits = 0;
            for (int ch = 0; ch < s->channel_count; ch++) {
                if (ch != s->lfe_channel) {
                    s->bandwidth_code[ch] = bandwidth;
                    s->coefficient_count[ch] = 37 + 3 * (bandwidth + 12);
                }
                f->strategies[0][ch] = ch == s->lfe_channel ? Ac3ExponentStrategy::D15 : Ac3ExponentStrategy::D45;
                for (int b = 1; b < AC3_BLOCKS; b++) f->strategies[b][ch] = Ac3ExponentStrategy::Reuse;
                ac3_encoder_encode_exponents(s, f, ch);
            }
            fits = allocate_bits(s, f);
            if (fits == 0) break;
        }
        // Must come before the full band is restored, as the writer reads the bandwidth code and
        // coefficient count of this attempt.
        if (fits == 0) write_frame(s, f, frame, room);
        for (int ch = 0; ch < s->full_bandwidth_channels; ch++) {
            s->bandwidth_code[ch] = FULL_BANDWIDTH_CODE;
            s->coefficient_count[ch] = 37 + 3 * (FULL_BANDWIDTH_CODE + 12);
        }
        if (fits < 0) {
            log_message(session, LogLevel::Error, "AC-3: the frame cannot hold even the coarsest allocation\n");
            return -1;
        }
        return finish_frame(s, frame);
    }
    write_frame(s, f, frame, room);
    return finish_frame(s, frame);
}

int ac3_encoder_close(CodecSession *session) {
    memory_free_and_clear(&session->coded_picture);
    return 0;
}

namespace {

// Passes full frames straight on and extends a short last one. The caller gives the short length,
// per channel, in samples_per_frame.
int encode_entry(CodecSession *session, uint8_t *out, int out_size, const void *in) {
    const auto *samples = static_cast<const int16_t *>(in);
    const int count = session->samples_per_frame;
    if (samples && count > 0 && count < AC3_SAMPLES_PER_FRAME) {
        // The last samples of the input, a frame's worth or fewer, go out
        // padded with silence, so nothing at the end is lost.
        const auto *s = static_cast<const Ac3EncoderState *>(session->private_state);
        int16_t padded[AC3_SAMPLES_PER_FRAME * AC3_MAX_CHANNELS] = {};
        std::memcpy(padded, samples, sizeof(int16_t) * size_t(count) * size_t(s->channel_count));
        session->samples_per_frame = AC3_SAMPLES_PER_FRAME;
        const int r = ac3_encoder_encode_samples(session, out, out_size, padded);
        // Gives the caller back the count it had set, whether or not the encoding succeeded.
        session->samples_per_frame = count;
        return r;
    }
    return ac3_encoder_encode_samples(session, out, out_size, samples);
}

}  // namespace

// Declares SmallLastFrame because encode_entry pads a short last frame itself.
Codec ac3_encoder = {
    .name = "ac3",
    .media_type = MediaType::Audio,
    .id = CodecIdentifier::Ac3,
    .private_size = sizeof(Ac3EncoderState),
    .init = ac3_encoder_init,
    .encode = encode_entry,
    .close = ac3_encoder_close,
    .decode = nullptr,
    .capabilities = CodecCapability::SmallLastFrame,
    .next = nullptr,
    .flush = nullptr,
    .frame_rates = nullptr,
    .pixel_layouts = nullptr,
};
