/*
 * Builds Apple Lossless configuration boxes and single frames in memory for decoder tests. A frame
 * goes through one Writer: frame header, then either raw samples or, per channel, a predictor
 * header followed by Rice-coded prediction errors. Stereo is mixed first, and each channel is then
 * predicted on its own. The predictor and the Rice history adapt from values already coded, so
 * their arithmetic must match a decoder's step for step. Frames made from given errors skip the
 * mixing and prediction.
 */
#include "codecs/audio/alac_helpers.h"

#include <algorithm>
#include <cstdlib>

#include "codec/bit_writer.h"

namespace alac_test {

namespace {

void put_be32(std::vector<uint8_t> &v, uint32_t x) {
    for (int s = 24; s >= 0; s -= 8) v.push_back((uint8_t)(x >> s));
}

// Wraps v to width bits by moving its sign bit to bit 31 and shifting back: 40000 at width 16
// becomes -25536. Width must be 1 to 32.
int32_t sign_extend(int64_t v, int width) {
    const uint32_t u = (uint32_t)v << (32 - width);
    return (int32_t)u >> (32 - width);
}

// v must not be zero. The caller passes (history >> 9) + 3, so the result is at least 1.
int floor_log2(uint32_t v) { return 31 - __builtin_clz(v); }

// The bit writer points into buffer, which never grows, so the size given must cover the whole
// frame, and a Writer is passed by reference, not copied.
struct Writer {
    std::vector<uint8_t> buffer;
    BitWriter w{};
    explicit Writer(size_t bytes) : buffer(bytes) { bitwriter_init(&w, buffer.data(), (int64_t)buffer.size()); }
    // The 32-bit case is apart because shifting 1u by 32 is undefined.
    void put(int n, uint32_t v) { bitwriter_put_bits(&w, n, n == 32 ? v : v & ((1u << n) - 1)); }
    std::vector<uint8_t> finish() {
        put(3, 7);  // end of frame
        // Flushing comes before write_pointer is read, or the last pending bits would be missing
        // from the length.
        bitwriter_flush(&w);
        buffer.resize((size_t)(w.write_pointer - w.start));
        return buffer;
    }
};

// The code of one value x with parameter k: up to eight 1 bits of quotient,
// a 0, then the remainder; or nine 1 bits and the value raw.
void put_rice(Writer &out, uint32_t x, int k, int raw_bits, uint32_t modulus) {
    const uint32_t q = x / modulus;
    const uint32_t r = x % modulus;
    if (q >= 9) {
        out.put(9, 0x1FF);
        out.put(raw_bits, x);
        return;
    }
    out.put((int)q + 1, ((1u << q) - 1) << 1);
    if (k == 1) return;
    // Remainder 0 takes k - 1 zero bits; others are sent as r + 1, at least 2, so their first k -
    // 1 bits are never all zero. With k 3 and modulus 7, x = 16 gives 110 then 011.
    if (r == 0)
        out.put(k - 1, 0);
    else
        out.put(k, r + 1);
}

void put_errors(Writer &out, const int32_t *errors, int count, int width, int rice_modifier, const RiceSettings &rice) {
    const uint32_t mult = (uint32_t)(rice_modifier * rice.history_mult / 4);
    const uint32_t mask = (1u << rice.limit) - 1;
    uint32_t history = (uint32_t)rice.initial_history;
    uint32_t sign_modifier = 0;
    for (int i = 0; i < count; ++i) {
        const int32_t v = errors[i];
        // Folds the sign into the low bit: 3 becomes 6 and -3 becomes 5. An error of width bits
        // gives an x that also fits in width bits, as the raw escape needs.
        const uint32_t x = v >= 0 ? 2u * (uint32_t)v : (uint32_t)(-2 * (int64_t)v - 1);
        const int k = std::min(floor_log2((history >> 9) + 3), rice.limit);
        // After a run that a nonzero error ended, x is at least 1, so x - 1 is coded. The history
        // below still uses the full x.
        const uint32_t coded = x - sign_modifier;
        if (k == 1) {
            put_rice(out, coded, 1, width, 1);
        } else {
            put_rice(out, coded, k, width, (1u << k) - 1);
        }
        sign_modifier = 0;
        history = history + x * mult - ((history * mult) >> 9);
        if (x > 0xFFFF) history = 0xFFFF;
        // A low history means small values, so the count of following zeros is sent, even when it
        // is 0. No run follows the last error.
        if (history < 128 && i + 1 < count) {
            int run = 0;
            while (i + 1 + run < count && errors[i + 1 + run] == 0 && run < 0xFFFF) ++run;
            const int lead = history ? __builtin_clz(history) : 32;
            // History 0 gives 32 + 0 - 24 = 8 and history 127 gives 25 + 2 - 24 = 3.
            const int kr = lead + (int)((history + 16) >> 6) - 24;
            const uint32_t modulus = ((1u << kr) - 1) & mask;
            put_rice(out, (uint32_t)run, kr, 16, modulus);
            i += run;
            sign_modifier = run > 0xFFFF ? 0 : 1;
            history = 0;
        }
    }
}

// Prediction errors of one channel by the adaptive predictor; the
// coefficients adapt as the decoder's will.
std::vector<int32_t> predict(const std::vector<int32_t> &y, int width, std::vector<int16_t> coef, int nc, int shift) {
    const int n = (int)y.size();
    std::vector<int32_t> e(n);
    if (n == 0) return e;
    e[0] = y[0];
    if (nc == 0) return y;
    if (nc == 31) {
        for (int i = 1; i < n; ++i) e[i] = sign_extend((int64_t)y[i] - y[i - 1], width);
        return e;
    }
    coef.resize(nc);
    // The first nc errors after the start are plain differences, since the filter needs nc + 1
    // earlier samples.
    for (int i = 0; i < std::min(nc, n - 1); ++i) e[i + 1] = sign_extend((int64_t)y[i + 1] - y[i], width);
    const int64_t round = shift > 0 ? 1 << (shift - 1) : 0;
    for (int t = nc + 1; t < n; ++t) {
        // The filter works on differences from b, the sample just before its window; coefficient 0
        // belongs to the newest sample.
        const int32_t b = y[t - nc - 1];
        int64_t sum = 0;
        for (int j = 0; j < nc; ++j) sum += (int64_t)coef[j] * (y[t - 1 - j] - b);
        const int32_t pred = (int32_t)((int32_t)(uint32_t)(sum + round) >> shift);
        e[t] = sign_extend((int64_t)y[t] - b - pred, width);
        int64_t err = e[t];
        // Coefficients move one step each, oldest sample first, in the direction that shrinks the
        // error, until the weighted steps use it up.
        for (int j = nc - 1; j >= 0 && err != 0; --j) {
            const int64_t d = (int64_t)b - y[t - 1 - j];
            const int sg = (d > 0) - (d < 0);
            if (err > 0) {
                coef[j] = (int16_t)(coef[j] - sg);
                err -= (std::llabs(d) >> shift) * (nc - j);
                if (err <= 0) break;
            } else {
                coef[j] = (int16_t)(coef[j] + sg);
                // Shifting the negated value rounds down, unlike the positive branch: with shift 9
                // and a distance of 100 this takes off -1 * (nc - j), where the other takes off 0.
                err -= ((-std::llabs(d)) >> shift) * (nc - j);
                if (err >= 0) break;
            }
        }
    }
    return e;
}

void put_header(Writer &out, int channels, int n, const FrameOptions &o) {
    out.put(3, (uint32_t)(channels - 1));
    out.put(4, 0);
    out.put(12, 0);
    out.put(1, o.has_count);
    out.put(2, 0);
    out.put(1, o.uncompressed);
    if (o.has_count) out.put(32, (uint32_t)n);
}

void put_channel_header(Writer &out, const FrameOptions &o) {
    out.put(4, 0);
    out.put(4, (uint32_t)o.prediction_shift);
    out.put(3, (uint32_t)o.rice_modifier);
    out.put(5, (uint32_t)o.coefficient_count);
    for (int i = 0; i < o.coefficient_count; ++i)
        out.put(16, (uint16_t)(i < (int)o.coefficients.size() ? o.coefficients[i] : 0));
}

}  // namespace

std::vector<uint8_t> config_box(uint32_t frame_length, int channels, uint32_t sample_rate, const RiceSettings &rice) {
    std::vector<uint8_t> v;
    put_be32(v, 36);
    v.insert(v.end(), {'a', 'l', 'a', 'c'});
    put_be32(v, 0);
    put_be32(v, frame_length);
    v.push_back(0);   // compatible version
    v.push_back(16);  // sample size
    v.push_back((uint8_t)rice.history_mult);
    v.push_back((uint8_t)rice.initial_history);
    v.push_back((uint8_t)rice.limit);
    v.push_back((uint8_t)channels);
    v.push_back(0);
    // With the byte before it this forms a big-endian 16-bit 255.
    v.push_back(255);  // maximum run
    put_be32(v, 0);    // maximum frame bytes: unknown
    put_be32(v, 0);    // average bit rate: unknown
    put_be32(v, sample_rate);
    return v;
}

std::vector<uint8_t> encode_frame(const int16_t *samples, int n, int channels, const FrameOptions &o,
                                  const RiceSettings &rice) {
    // Eight bytes per sample exceed the longest escape (9 + 17 bits) plus a run code (9 + 16
    // bits).
    Writer out((size_t)n * channels * 8 + 1024);
    put_header(out, channels, n, o);
    if (o.uncompressed) {
        for (int i = 0; i < n * channels; ++i) out.put(16, (uint16_t)samples[i]);
        return out.finish();
    }
    std::vector<int32_t> ch[2];
    for (int c = 0; c < channels; ++c) ch[c].resize(n);
    for (int i = 0; i < n; ++i) {
        if (channels == 1) {
            ch[0][i] = samples[i];
            continue;
        }
        const int32_t l = samples[2 * i], r = samples[2 * i + 1];
        if (o.interlace_weight == 0) {
            ch[0][i] = l;
            ch[1][i] = r;
        } else {
            const int32_t m2 = 1 << o.interlace_shift;
            // Equals r + ((weight * (l - r)) >> shift), so r and then l can be recovered exactly
            // from both channels. Shift 2, weight 1, l 100, r 50 gives 250 >> 2 = 62, which is 50
            // + 12.
            ch[0][i] = (o.interlace_weight * l + (m2 - o.interlace_weight) * r) >> o.interlace_shift;
            ch[1][i] = l - r;
        }
    }
    // l - r spans -65535 to 65535, so stereo needs 17 bits.
    const int width = 16 + (channels - 1);
    if (channels == 1) {
        out.put(16, 0);
    } else {
        out.put(8, (uint32_t)o.interlace_shift);
        out.put(8, (uint32_t)o.interlace_weight);
    }
    // Both predictor headers precede the first channel's errors.
    for (int c = 0; c < channels; ++c) put_channel_header(out, o);
    for (int c = 0; c < channels; ++c) {
        // predict takes the coefficients by value, so each channel starts from the ones written in
        // its header.
        std::vector<int32_t> e = predict(ch[c], width, o.coefficients, o.coefficient_count, o.prediction_shift);
        put_errors(out, e.data(), n, width, o.rice_modifier, rice);
    }
    return out.finish();
}

std::vector<uint8_t> mono_frame_from_errors(const std::vector<int32_t> &errors, const FrameOptions &o,
                                            const RiceSettings &rice) {
    Writer out(errors.size() * 8 + 1024);
    // The declared count reaches the frame only when has_count is set; the errors coded below are
    // not affected by it.
    put_header(out, 1, o.declared_count >= 0 ? o.declared_count : (int)errors.size(), o);
    out.put(16, 0);
    put_channel_header(out, o);
    put_errors(out, errors.data(), (int)errors.size(), 16, o.rice_modifier, rice);
    return out.finish();
}

}  // namespace alac_test
