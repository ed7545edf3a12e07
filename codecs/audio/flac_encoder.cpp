// FLAC encoder: setup, subframe choice, frame writing and the STREAMINFO body.
#include "codecs/audio/flac_encoder.h"

#include <cstring>

#include "codec/codec.h"
#include "codec/codec_id.h"
#include "codec/codec_registry.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codecs/audio/flac_lpc.h"
#include "util/crc.h"
#include "util/log.h"
#include "util/md5.h"
#include "util/memory.h"

namespace {

// One row of encoder settings. flac_encoder_setup copies the row for the chosen level into the
// options and then lets each session field that is zero or more override it. An lpc_method of 0
// means fixed predictors only.
struct LevelDefaults {
    int32_t block_time_ms, lpc_method, min_order, max_order, order_method, min_partition, max_partition;
};

// Indexed by compression level 0..12, two rows to a line; setup rejects a higher level before it
// indexes here. Level 5, which a negative session value selects, is {105, 1, 1, 8, Estimate, 0,
// 8}.
constexpr LevelDefaults kLevels[13] = {
    {27, 0, 2, 3, FlacOrderMethod::Estimate, 2, 2},    {27, 0, 0, 4, FlacOrderMethod::Estimate, 2, 2},
    {27, 0, 0, 4, FlacOrderMethod::Estimate, 0, 3},    {105, 1, 1, 6, FlacOrderMethod::Estimate, 0, 3},
    {105, 1, 1, 8, FlacOrderMethod::Estimate, 0, 3},   {105, 1, 1, 8, FlacOrderMethod::Estimate, 0, 8},
    {105, 1, 1, 8, FlacOrderMethod::FourLevel, 0, 8},  {105, 1, 1, 8, FlacOrderMethod::LogSearch, 0, 8},
    {105, 1, 1, 12, FlacOrderMethod::FourLevel, 0, 8}, {105, 1, 1, 12, FlacOrderMethod::LogSearch, 0, 8},
    {105, 1, 1, 12, FlacOrderMethod::Search, 0, 8},    {105, 1, 1, 32, FlacOrderMethod::LogSearch, 0, 8},
    {105, 1, 1, 32, FlacOrderMethod::Search, 0, 8},
};

// Indexed by the FlacOrderMethod value for a debug message, so the names must stay in the order of
// those constants.
const char *const kOrderMethodNames[6] = {"estimate", "2-level", "4-level", "8-level", "search", "log search"};

// Largest Rice parameter a 4-bit field carries (15 is the escape code).
constexpr int kMaxRiceParameter = 14;

// Estimated bits of m zig-zag values summing to sum under parameter k.
inline uint64_t rice_bits(uint64_t m, uint64_t sum, int k) {
    // A value u costs k low bits, one stop bit and u >> k zeros. Summing before the shift would
    // ignore what each shift drops, so half a unit per value is taken off first. With m = 4096,
    // sum = 40960 and k = 3 this gives 16384 + (38912 >> 3) = 21248 bits.
    const uint64_t half = m >> 1;
    // The comparison keeps the unsigned subtraction from wrapping when the values are nearly all
    // zero.
    return m * (uint64_t)(k + 1) + (sum > half ? (sum - half) >> k : 0);
}

// The parameter with the fewest estimated bits, ties to the lower. The
// estimate is convex in k (its steps m - ceil(floor(x / 2^k) / 2) never
// decrease), so a walk from a guess near the mean finds the minimum.
inline int best_rice_parameter(uint64_t m, uint64_t sum, uint64_t *bits) {
    int k = 0;
    if (m > 0 && sum > m) {
        // The guess is floor(log2(mean)) - 1. The test sum > m keeps the quotient at 1 or more, as
        // the clz of 0 is undefined. For m = 4096 and sum = 40960 the mean is 10 and the guess 2;
        // k = 1 costs more, k = 3 costs 21248 against 22016, and k = 4 costs more again, so the
        // walk ends at 3.
        k = 63 - __builtin_clzll(sum / m) - 1;
        if (k > kMaxRiceParameter) k = kMaxRiceParameter;
        if (k < 0) k = 0;
    }
    uint64_t best = rice_bits(m, sum, k);
    while (k > 0) {
        const uint64_t lower = rice_bits(m, sum, k - 1);
        // The walk down continues through equal costs while the walk up stops at them; together
        // the two tests send ties to the lower parameter.
        if (lower > best) break;
        best = lower;
        k--;
    }
    while (k < kMaxRiceParameter) {
        const uint64_t higher = rice_bits(m, sum, k + 1);
        if (higher >= best) break;
        best = higher;
        k++;
    }
    *bits = best;
    return k;
}

// Maps 0, -1, 1, -2 to 0, 1, 2, 3, so that small magnitudes of either sign give small codes. The
// right shift yields all ones for a negative r, which inverts the doubled value: -3 becomes 5. The
// doubling is done unsigned to avoid signed overflow.
inline uint32_t zigzag(int32_t r) { return ((uint32_t)r << 1) ^ (uint32_t)(r >> 31); }

// Returns the 4-bit header code for a block of n samples. Codes 6 and 7 announce that n - 1
// follows the frame number in 8 or 16 bits: 100 gives code 6 with 99, and 4000 gives code 7 with
// 3999. For the listed sizes *value stays 0 and is not written.
int block_size_code(int n, int *value) {
    *value = 0;
    switch (n) {
    case 192: return 1;
    case 576: return 2;
    case 1152: return 3;
    case 2304: return 4;
    case 4608: return 5;
    case 256: return 8;
    case 512: return 9;
    case 1024: return 10;
    case 2048: return 11;
    case 4096: return 12;
    case 8192: return 13;
    case 16384: return 14;
    case 32768: return 15;
    default: break;
    }
    *value = n - 1;
    return n <= 256 ? 6 : 7;
}

// Sample rate header code and its trailing value; -1 when FLAC cannot carry it.
int sample_rate_code(int rate, int *value) {
    *value = 0;
    switch (rate) {
    case 8000: return 4;
    case 16000: return 5;
    case 22050: return 6;
    case 24000: return 7;
    case 32000: return 8;
    case 44100: return 9;
    case 48000: return 10;
    case 96000: return 11;
    default: break;
    }
    // The forms are tried from the shortest: whole kHz in 8 bits, then tens of Hz in 16 bits, then
    // plain Hz in 16 bits. 12000 gives code 12 with 12, 88200 gives code 14 with 8820, and 11025
    // gives code 13 with 11025.
    if (rate % 1000 == 0 && rate <= 254999) {
        *value = rate / 1000;
        return 12;
    }
    if (rate % 10 == 0 && rate < 655350) {
        *value = rate / 10;
        return 14;
    }
    if (rate <= 65534) {
        *value = rate;
        return 13;
    }
    // Reached, for example, by 88201 Hz, which is too large for plain Hz and not a multiple of 10.
    return -1;
}

// ---------------------------------------------------------------- writing

void put_utf8(BitWriter *w, uint32_t v) {
    if (v < 0x80) {
        bitwriter_put_bits(w, 8, v);
        return;
    }
    // Each byte after the first adds five bits of range, hence the division. For v = 300 log2 is 8
    // and bytes is 2: the lead byte is 0xC0 | 4 = 0xC4 and the next 0x80 | 44 = 0xAC. The scheme
    // runs past ordinary UTF-8, up to 31 bits in six bytes, which covers a positive int32_t frame
    // count.
    const int log2 = 31 - __builtin_clz(v);
    const int bytes = (log2 + 4) / 5;
    bitwriter_put_bits(w, 8, ((0xFF00u >> bytes) & 0xFF) | (v >> (6 * (bytes - 1))));
    for (int i = bytes - 2; i >= 0; i--) bitwriter_put_bits(w, 8, 0x80 | ((v >> (6 * i)) & 0x3F));
}

// Writes the STREAMINFO body from the running totals. Setup calls it before any frame, and
// flac_encoder_encode_frame calls it again after each one, so the extra data describes the stream
// so far and needs no closing call. The bit fields come to 144 bits, or 18 bytes, and the MD5
// fills the other 16.
void write_streaminfo(FlacEncoderState *st, uint8_t *out) {
    BitWriter w;
    bitwriter_init(&w, out, FLAC_STREAMINFO_SIZE);
    // Minimum and maximum block size are the same, as the stream has a fixed block size; the
    // format leaves a shorter last block out of the minimum.
    bitwriter_put_bits(&w, 16, (uint32_t)st->block_size);
    bitwriter_put_bits(&w, 16, (uint32_t)st->block_size);
    const bool any = st->total_samples > 0;
    // Before the first frame the minimum is 0, which the format reads as unknown, and the maximum
    // is the bound worked out in setup.
    bitwriter_put_bits(&w, 24, any ? (uint32_t)st->smallest_frame : 0);
    bitwriter_put_bits(&w, 24, any ? (uint32_t)st->largest_frame : (uint32_t)st->max_frame_size);
    bitwriter_put_bits(&w, 20, (uint32_t)st->sample_rate);
    bitwriter_put_bits(&w, 3, (uint32_t)st->channel_code);
    // The field holds bits per sample minus one, so 15 means 16 bits.
    bitwriter_put_bits(&w, 5, 15);
    // The sample count is a 36-bit field, written as its top 4 bits and then the low 32.
    bitwriter_put_bits(&w, 4, (uint32_t)(st->total_samples >> 32));
    bitwriter_put_bits(&w, 32, (uint32_t)st->total_samples);
    bitwriter_flush(&w);
    uint8_t *md5 = out + FLAC_STREAMINFO_SIZE - 16;
    if (any)
        md5_digest(&st->md5, md5);
    else
        std::memset(md5, 0, 16);
}

void write_frame_header(FlacEncoderState *st, BitWriter *w) {
    const FlacFrame &f = st->frame;
    uint8_t *start = w->write_pointer;
    // The 14-bit sync code, a reserved zero, and a zero that declares a fixed block size. That
    // last bit is why the number written below counts frames and not samples.
    bitwriter_put_bits(w, 16, 0xFFF8);
    bitwriter_put_bits(w, 4, (uint32_t)f.block_size_code);
    bitwriter_put_bits(w, 4, (uint32_t)st->sample_rate_code);
    // For stereo the FlacChannelMode value goes into the stream as it is, so those constants must
    // equal the header codes. Other layouts write the channel count minus one.
    bitwriter_put_bits(
        w, 4, f.channel_mode == FlacChannelMode::NotStereo ? (uint32_t)st->channel_code : (uint32_t)f.channel_mode);
    // Code 4 is 16 bits per sample. It describes the stream, so it stays 4 even when a side
    // channel is coded with 17 bits. The bit after it is reserved.
    bitwriter_put_bits(w, 3, 4);
    bitwriter_put_bits(w, 1, 0);
    put_utf8(w, (uint32_t)st->frame_count);
    // The optional fields must come in this order, block size before sample rate, because a reader
    // finds them only by the two codes above.
    if (f.block_size_code == 6)
        bitwriter_put_bits(w, 8, (uint32_t)f.block_size_value);
    else if (f.block_size_code == 7)
        bitwriter_put_bits(w, 16, (uint32_t)f.block_size_value);
    if (st->sample_rate_code == 12)
        bitwriter_put_bits(w, 8, (uint32_t)st->sample_rate_value);
    else if (st->sample_rate_code == 13 || st->sample_rate_code == 14)
        bitwriter_put_bits(w, 16, (uint32_t)st->sample_rate_value);
    bitwriter_align(w);
    // The CRC-8 is computed over the bytes from start to write_pointer, so the bits still held by
    // the writer must reach the buffer first.
    bitwriter_flush(w);
    const uint32_t crc = crc_compute(crc_table_8, 0, start, (size_t)(w->write_pointer - start));
    bitwriter_put_bits(w, 8, crc & 0xFF);
}

// Writes the partitioned Rice codes for residual[order..n), with the partition order and
// parameters that flac_encoder_choose_rice_params left in sub->rice. The first order entries are
// warm-up samples and have been written by the caller, so the first partition is shorter by that
// many.
void write_residual(const FlacSubframe *sub, int n, BitWriter *out) {
    BitWriter w = *out;  // a local copy stays in registers
    const int p = sub->rice.partition_order;
    // Coding method 0 gives each partition a 4-bit parameter, which is why parameters stop at
    // kMaxRiceParameter.
    bitwriter_put_bits(&w, 2, 0);
    bitwriter_put_bits(&w, 4, (uint32_t)p);
    // n must be a multiple of 1 << p, or the tail would be left out;
    // flac_encoder_choose_rice_params sees to that. With n = 4608 and p = 8 each partition spans
    // 18 samples.
    const int size = n >> p;
    const int32_t *r = sub->residual;
    int i = sub->order;
    for (int part = 0; part < (1 << p) && !w.overflowed; part++) {
        const int k = sub->rice.parameters[part];
        bitwriter_put_bits(&w, 4, (uint32_t)k);
        const int end = (part + 1) * size;
        const uint32_t mask = (1u << k) - 1;
        for (; i < end; i++) {
            const uint32_t u = zigzag(r[i]);
            uint32_t q = u >> k;
            // The common case fits one put: q zeros, a one, then the k low bits, as a single
            // number of q + 1 + k bits. For u = 13 and k = 2, q is 3 and the low bits are 01, so
            // 000101 is written.
            if (q + 1 + k <= 31) {
                bitwriter_put_bits(&w, (int)q + 1 + k, (1u << k) | (u & mask));
            } else {
                // A long unary run; give up early once the output is full.
                while (q >= 32 && !w.overflowed) {
                    bitwriter_put_bits(&w, 32, 0);
                    q -= 32;
                }
                // This leaves only the inner loop; the outer one stops on its own overflow test,
                // and the local writer is still copied back so that the caller sees the overflow.
                if (w.overflowed) break;
                bitwriter_put_bits(&w, (int)q, 0);
                bitwriter_put_bits(&w, 1 + k, (1u << k) | (u & mask));
            }
        }
    }
    *out = w;
}

// Writes each channel from what the analysis left in its subframe. Everything comes from residual,
// not samples: the constant value, the verbatim block, or the warm-up samples followed by the
// residuals. An analysis path must therefore fill the leading entries of residual as well.
void write_subframes(FlacEncoderState *st, BitWriter *w, int n) {
    for (int ch = 0; ch < st->channels && !w->overflowed; ch++) {
        const FlacSubframe *sub = &st->frame.subframes[ch];
        const int b = sub->sample_bits;
        // The byte is a zero bit, the 6-bit type code and a zero flag for no wasted bits. A fixed
        // predictor of order 2 has type code 10 and gives 0x14.
        bitwriter_put_bits(w, 8, (uint32_t)sub->type_code << 1);
        switch (sub->kind) {
        case FlacSubframeKind::Constant: bitwriter_put_signed(w, b, sub->residual[0]); break;
        case FlacSubframeKind::Verbatim:
            for (int i = 0; i < n && !w->overflowed; i++) bitwriter_put_signed(w, b, sub->residual[i]);
            break;
        case FlacSubframeKind::Fixed:
            for (int i = 0; i < sub->order; i++) bitwriter_put_signed(w, b, sub->residual[i]);
            write_residual(sub, n, w);
            break;
        default:  // Lpc
            for (int i = 0; i < sub->order; i++) bitwriter_put_signed(w, b, sub->residual[i]);
            // Stored as precision minus one in 4 bits. The format reserves the value 15 there, so
            // the precision may not exceed 15, which setup enforces.
            bitwriter_put_bits(w, 4, (uint32_t)(st->options.lpc_precision - 1));
            bitwriter_put_signed(w, 5, sub->shift);
            for (int i = 0; i < sub->order; i++)
                bitwriter_put_signed(w, st->options.lpc_precision, sub->coefficients[i]);
            write_residual(sub, n, w);
            break;
        }
    }
}

// Writes the whole frame; its byte count, or -1 when it did not fit.
int write_frame(FlacEncoderState *st, uint8_t *out, int out_size, int n) {
    BitWriter *w = &st->writer;
    bitwriter_init(w, out, out_size);
    write_frame_header(st, w);
    write_subframes(st, w, n);
    // Subframes can end at any bit, so the frame is padded to a whole byte before the CRC-16,
    // which covers everything from the sync code on, the header's CRC-8 included.
    bitwriter_align(w);
    bitwriter_flush(w);
    if (w->overflowed) return -1;
    const uint32_t crc = crc_compute(crc_table_16, 0, out, (size_t)(w->write_pointer - out));
    // The low byte of the computed value has to go out first, while the writer puts high bits
    // first, hence the swap: 0x1234 is written as 34 12.
    bitwriter_put_bits(w, 16, ((crc & 0xFF) << 8) | ((crc >> 8) & 0xFF));
    bitwriter_flush(w);
    if (w->overflowed) return -1;
    return (int)(w->write_pointer - out);
}

// ---------------------------------------------------------------- analysis

void choose_stereo_mode(FlacEncoderState *st, int n) {
    // Picks how to code a stereo pair and rewrites the two sample arrays in place to match. It
    // must run before the subframes are analysed, since they then see the side or mid signal as if
    // it were an ordinary channel.
    FlacFrame &f = st->frame;
    int32_t *left = f.subframes[0].samples;
    int32_t *right = f.subframes[1].samples;
    uint64_t sums[4] = {};
    flac_stereo_sums_chosen()(left, right, 2, n, sums);
    uint64_t cost[4];
    for (int i = 0; i < 4; i++) best_rice_parameter((uint64_t)n, 2 * sums[i], &cost[i]);
    // The sums are ordered left, right, mid, side. Each score adds the two signals its mode would
    // store, and scores and modes must stay in step.
    const uint64_t scores[4] = {cost[0] + cost[1], cost[0] + cost[3], cost[1] + cost[3], cost[2] + cost[3]};
    const int32_t modes[4] = {FlacChannelMode::LeftRight, FlacChannelMode::LeftSide, FlacChannelMode::RightSide,
                              FlacChannelMode::MidSide};
    int best = 0;
    // The strict comparison gives ties to the earlier mode, so plain left/right wins when nothing
    // is gained.
    for (int i = 1; i < 4; i++)
        if (scores[i] < scores[best]) best = i;
    f.channel_mode = modes[best];
    switch (f.channel_mode) {
    case FlacChannelMode::LeftSide:
        for (int i = 0; i < n; i++) right[i] = left[i] - right[i];
        // The difference of two 16-bit samples spans -65535..65535 and needs 17 bits. Its subframe
        // must say so, as warm-up and verbatim samples are written with this width.
        f.subframes[1].sample_bits = 17;
        break;
    case FlacChannelMode::RightSide:
        // In this mode the side signal takes the first slot and the right channel stays in the
        // second, the order in which the format stores them.
        for (int i = 0; i < n; i++) left[i] = left[i] - right[i];
        f.subframes[0].sample_bits = 17;
        break;
    case FlacChannelMode::MidSide:
        for (int i = 0; i < n; i++) {
            // Both samples are read before either is overwritten. The shift drops the low bit of l
            // + r, but l - r has the same parity, so a decoder can restore it: 5 and 2 give mid 3
            // and side 3, then 2 * 3 + 1 = 7 and (7 + 3) / 2 = 5.
            const int32_t l = left[i], r = right[i];
            left[i] = (l + r) >> 1;
            right[i] = l - r;
        }
        f.subframes[1].sample_bits = 17;
        break;
    default: break;
    }
}

bool all_equal(const int32_t *s, int n) {
    for (int i = 1; i < n; i++)
        if (s[i] != s[0]) return false;
    return true;
}

// The two kinds without prediction. The samples go into residual, from which write_subframes
// reads. Besides blocks that are constant or too short, this serves flac_encoder_encode_frame when
// a predicted frame does not fit.
void set_constant_or_verbatim(FlacSubframe *sub, int n) {
    sub->order = 0;
    if (n == 1 || all_equal(sub->samples, n)) {
        sub->kind = FlacSubframeKind::Constant;
        sub->type_code = 0;
        sub->residual[0] = sub->samples[0];
    } else {
        sub->kind = FlacSubframeKind::Verbatim;
        sub->type_code = 1;
        std::memcpy(sub->residual, sub->samples, sizeof(int32_t) * n);
    }
}

uint32_t fixed_search(FlacEncoderState *st, FlacSubframe *sub, int n) {
    const FlacEncoderOptions &o = st->options;
    const int b = sub->sample_bits;
    // There are fixed predictors only up to order 4, so a higher limit meant for LPC is cut here.
    const int top = o.max_prediction_order < 4 ? o.max_prediction_order : 4;
    int best = 0;
    uint64_t best_bits = 0;
    bool have = false;
    for (int order = o.min_prediction_order; order <= top; order++) {
        flac_encoder_fixed_residual(sub->samples, n, order, sub->residual);
        // Each order overwrites residual and rice, so after the loop they belong to the last order
        // tried and not to the best one.
        const uint64_t bits = flac_encoder_choose_rice_params(sub->residual, n, order, o.min_partition_order,
                                                              o.max_partition_order, &sub->rice) +
                              (uint64_t)b * order + 6;
        if (!have || bits < best_bits) {
            best = order;
            best_bits = bits;
            have = true;
        }
    }
    // Redoes the winner unless it was the last order tried. It also covers a minimum order above
    // 4, reached when a block too short for LPC comes here: the loop then never runs and order 0
    // is used.
    if (!have || best != top) {
        flac_encoder_fixed_residual(sub->samples, n, best, sub->residual);
        best_bits = flac_encoder_choose_rice_params(sub->residual, n, best, o.min_partition_order,
                                                    o.max_partition_order, &sub->rice) +
                    (uint64_t)b * best + 6;
    }
    sub->kind = FlacSubframeKind::Fixed;
    sub->type_code = 8 + best;
    sub->order = best;
    return (uint32_t)best_bits;
}

// The fixed order 0..4 with the fewest estimated bits as one partition, from
// one pass over the samples; *bits includes warm-up and subframe header.
int cheapest_fixed_order(const FlacSubframe *sub, int n, uint64_t *bits) {
    const int32_t *s = sub->samples;
    uint64_t sums[5] = {};
    // Starting at sample 4 gives every order the same n - 4 residuals to compare. The caller makes
    // sure that n is at least 5.
    flac_fixed_sums_chosen()(s, 4, n, sums);
    int best = 0;
    uint64_t best_bits = UINT64_MAX;
    for (int order = 0; order <= 4; order++) {
        uint64_t b;
        // The first four residuals are left out of the sums alike for every order.
        best_rice_parameter((uint64_t)(n - 4), sums[order], &b);
        // The first 4 bits match what flac_encoder_choose_rice_params charges for the parameter of
        // one partition.
        b += 4 + (uint64_t)sub->sample_bits * order + 6;
        if (b < best_bits) {
            best_bits = b;
            best = order;
        }
    }
    *bits = best_bits;
    return best;
}

// Replaces whatever the LPC analysis left in the subframe: residual, kind, type code, order and
// Rice parameters. Leftover coefficients do no harm, because write_subframes does not read them
// for this kind.
uint32_t fixed_subframe(FlacEncoderState *st, FlacSubframe *sub, int n, int order) {
    const FlacEncoderOptions &o = st->options;
    flac_encoder_fixed_residual(sub->samples, n, order, sub->residual);
    sub->kind = FlacSubframeKind::Fixed;
    sub->type_code = 8 + order;
    sub->order = order;
    return flac_encoder_choose_rice_params(sub->residual, n, order, o.min_partition_order, o.max_partition_order,
                                           &sub->rice) +
           (uint32_t)(sub->sample_bits * order + 6);
}

}  // namespace

// ---------------------------------------------------------------- analysis interface

uint32_t flac_encoder_choose_rice_params(const int32_t *residual, int n, int order, int pmin, int pmax,
                                         FlacRiceParams *rice) {
    // Partitions must divide the block evenly, so the order cannot exceed the number of trailing
    // zero bits of n: 4096 allows 12 before the other limits, 4000 = 32 * 125 allows 5.
    const int zeros = __builtin_ctz((unsigned)n);
    if (pmax > zeros) pmax = zeros;
    if (pmin > zeros) pmin = zeros;
    if (order > 0) {
        // Keeps n >> p at or above order, so that the first partition never has a negative count.
        // With n = 16 and order = 5, n / order is 3 and the limit 1: two partitions of 8, the
        // first with 3 residuals. Order must not exceed n, as the clz of 0 is undefined.
        const int limit = 31 - __builtin_clz((unsigned)(n / order));
        if (pmax > limit) pmax = limit;
        if (pmin > limit) pmin = limit;
    }
    if (pmax > FLAC_ENCODER_MAX_PARTITION_ORDER) pmax = FLAC_ENCODER_MAX_PARTITION_ORDER;
    if (pmin < 0) pmin = 0;
    // Lets the search below run at least once, so that rice is filled in.
    if (pmax < pmin) pmax = pmin;

    // Sums per partition at the highest order; lower orders merge pairs.
    uint64_t sums[1 << FLAC_ENCODER_MAX_PARTITION_ORDER];
    const int parts = 1 << pmax;
    const int size = n >> pmax;
    int i = order;
    for (int part = 0; part < parts; part++) {
        const int end = (part + 1) * size;
        uint64_t sum = 0;
        for (; i < end; i++) sum += zigzag(residual[i]);
        sums[part] = sum;
    }

    uint64_t best_bits = UINT64_MAX;
    int32_t params[1 << FLAC_ENCODER_MAX_PARTITION_ORDER];
    for (int p = pmax; p >= pmin; p--) {
        const int count = 1 << p;
        // Merging in place works because entry part is written only after entries 2 * part and 2 *
        // part + 1 have been read, and later steps read higher entries only.
        if (p < pmax)
            for (int part = 0; part < count; part++) sums[part] = sums[2 * part] + sums[2 * part + 1];
        const int m = n >> p;
        uint64_t bits = 4 * (uint64_t)count;
        for (int part = 0; part < count; part++) {
            uint64_t b;
            // Only the first partition holds the warm-up samples, so only its count is reduced by
            // order.
            params[part] = best_rice_parameter((uint64_t)(part == 0 ? m - order : m), sums[part], &b);
            bits += b;
        }
        // Ties keep the higher order, met first.
        if (bits < best_bits) {
            best_bits = bits;
            rice->partition_order = p;
            std::memcpy(rice->parameters, params, sizeof(int32_t) * count);
        }
    }
    // Saturates instead of wrapping, so a huge residual cannot pass for a cheap one.
    return best_bits > UINT32_MAX ? UINT32_MAX : (uint32_t)best_bits;
}

// Writes the order-th difference of s into r, after copying the first order samples unchanged as
// warm-up. The two arrays must not overlap, since the loops read earlier samples after writing
// earlier residuals.
void flac_encoder_fixed_residual(const int32_t *s, int n, int order, int32_t *r) {
    for (int i = 0; i < order && i < n; i++) r[i] = s[i];
    switch (order) {
    case 0: std::memcpy(r, s, sizeof(int32_t) * n); break;
    case 1:
        for (int i = 1; i < n; i++) r[i] = s[i] - s[i - 1];
        break;
    case 2:
        for (int i = 2; i < n; i++) r[i] = s[i] - 2 * s[i - 1] + s[i - 2];
        break;
    case 3:
        for (int i = 3; i < n; i++) r[i] = s[i] - 3 * s[i - 1] + 3 * s[i - 2] - s[i - 3];
        break;
    // Order 4 has the largest growth: the weights 1, 4, 6, 4, 1 add up to 16, so a side signal
    // within 65535 stays within 1048560 and far inside int32_t.
    default:
        for (int i = 4; i < n; i++) r[i] = s[i] - 4 * s[i - 1] + 6 * s[i - 2] - 4 * s[i - 3] + s[i - 4];
        break;
    }
}

// Chooses the kind of one subframe and leaves it ready for write_subframes. It tries the cases in
// order of cost: constant, too short to predict, fixed predictors only, then LPC against the best
// fixed predictor. The return value is the estimated size in bits.
uint32_t flac_encoder_analyse_subframe(FlacEncoderState *st, FlacSubframe *sub, int n) {
    if (n == 1 || all_equal(sub->samples, n)) {
        set_constant_or_verbatim(sub, n);
        return (uint32_t)sub->sample_bits;
    }
    if (n < 5) {
        set_constant_or_verbatim(sub, n);
        return (uint32_t)(sub->sample_bits * n);
    }
    const FlacEncoderOptions &o = st->options;
    // LPC needs more samples than its highest order for the warm-up, so a short last block falls
    // back to the fixed predictors even at high levels.
    if (o.lpc_method == 0 || o.max_prediction_order == 0 || n <= o.max_prediction_order)
        return fixed_search(st, sub, n);
    uint64_t fixed_bits;
    const int fixed_order = cheapest_fixed_order(sub, n, &fixed_bits);
    const uint32_t bits = flac_encoder_analyse_lpc(st, sub, n);
    // A fixed predictor that beats the LPC choice even unpartitioned replaces
    // it: on near-silence and plain tones a quantised predictor can cost more
    // than it saves. Overflowing LPC residuals (UINT32_MAX) always lose.
    if (fixed_bits < bits) return fixed_subframe(st, sub, n, fixed_order);
    return bits;
}

// ---------------------------------------------------------------- codec entry points

int flac_encoder_setup(CodecSession *s) {
    FlacEncoderState *st = static_cast<FlacEncoderState *>(s->private_state);
    if (!st || s->sample_kind != SampleKind::S16) return -1;
    if (s->channels < 1 || s->channels > FLAC_ENCODER_MAX_CHANNELS) {
        log_message(s, LogLevel::Error, "flac: %d channels is outside 1..%d\n", s->channels, FLAC_ENCODER_MAX_CHANNELS);
        return -1;
    }
    int rate_value = 0;
    // A rate of zero or below never reaches sample_rate_code, where 0 would pass as a multiple of
    // 1000.
    const int rate_code = s->sample_rate > 0 ? sample_rate_code(s->sample_rate, &rate_value) : -1;
    if (rate_code < 0) {
        log_message(s, LogLevel::Error, "flac: sample rate %d Hz cannot be stored in a frame header\n", s->sample_rate);
        return -1;
    }
    // Frame headers need the CRC-8 table and frame ends the CRC-16 table; without them setup fails
    // here and not in the middle of a stream.
    if (!crc_table_8 || !crc_table_16) {
        log_message(s, LogLevel::Error, "flac: the CRC tables are not built\n");
        return -1;
    }

    FlacEncoderOptions o{};
    o.compression_level = s->compression_level < 0 ? 5 : s->compression_level;
    log_message(s, LogLevel::Debug, "flac: compression level %d\n", o.compression_level);
    if (o.compression_level > 12) {
        log_message(s, LogLevel::Error, "flac: compression level %d is above 12\n", o.compression_level);
        return -1;
    }
    const LevelDefaults &d = kLevels[o.compression_level];
    o.block_time_ms = d.block_time_ms;
    o.lpc_method = d.lpc_method;
    o.min_prediction_order = d.min_order;
    o.max_prediction_order = d.max_order;
    o.prediction_order_method = d.order_method;
    o.min_partition_order = d.min_partition;
    o.max_partition_order = d.max_partition;

    // Values above 11 are cut without an error. From 2 on the number of least-squares passes is
    // one less than the method, so 11 means 10 passes.
    if (s->lpc_method >= 0) o.lpc_method = s->lpc_method > 11 ? 11 : s->lpc_method;
    if (o.lpc_method == 1)
        log_message(s, LogLevel::Debug, "flac: prediction by autocorrelation\n");
    else if (o.lpc_method >= 2)
        log_message(s, LogLevel::Debug, "flac: prediction by least squares, %d passes\n", o.lpc_method - 1);

    // This range applies to orders set by the session, not to the level's defaults. Method 0 at
    // level 5 may thus keep a maximum of 8, which fixed_search cuts to 4.
    const int order_low = o.lpc_method == 0 ? 0 : 1;
    const int order_high = o.lpc_method == 0 ? 4 : FLAC_ENCODER_MAX_ORDER;
    if (s->min_prediction_order >= 0) {
        if (s->min_prediction_order < order_low || s->min_prediction_order > order_high) {
            log_message(s, LogLevel::Error, "flac: minimum prediction order %d is outside %d..%d\n",
                        s->min_prediction_order, order_low, order_high);
            return -1;
        }
        o.min_prediction_order = s->min_prediction_order;
    }
    if (s->max_prediction_order >= 0) {
        if (s->max_prediction_order < order_low || s->max_prediction_order > order_high) {
            log_message(s, LogLevel::Error, "flac: maximum prediction order %d is outside %d..%d\n",
                        s->max_prediction_order, order_low, order_high);
            return -1;
        }
        o.max_prediction_order = s->max_prediction_order;
    }
    // Checked after both overrides, because one alone can cross the other's default: a minimum of
    // 10 at level 5 meets the default maximum of 8 and is refused.
    if (o.max_prediction_order < o.min_prediction_order) {
        log_message(s, LogLevel::Error, "flac: maximum prediction order %d is below the minimum %d\n",
                    o.max_prediction_order, o.min_prediction_order);
        return -1;
    }
    log_message(s, LogLevel::Debug, "flac: prediction orders %d..%d\n", o.min_prediction_order, o.max_prediction_order);

    if (s->prediction_order_method >= 0) {
        if (s->prediction_order_method > FlacOrderMethod::LogSearch) {
            log_message(s, LogLevel::Error, "flac: order method %d is above 5\n", s->prediction_order_method);
            return -1;
        }
        o.prediction_order_method = s->prediction_order_method;
    }
    log_message(s, LogLevel::Debug, "flac: order method %s\n", kOrderMethodNames[o.prediction_order_method]);

    if (s->min_partition_order >= 0) {
        if (s->min_partition_order > FLAC_ENCODER_MAX_PARTITION_ORDER) {
            log_message(s, LogLevel::Error, "flac: minimum partition order %d is above 8\n", s->min_partition_order);
            return -1;
        }
        o.min_partition_order = s->min_partition_order;
    }
    if (s->max_partition_order >= 0) {
        if (s->max_partition_order > FLAC_ENCODER_MAX_PARTITION_ORDER) {
            log_message(s, LogLevel::Error, "flac: maximum partition order %d is above 8\n", s->max_partition_order);
            return -1;
        }
        o.max_partition_order = s->max_partition_order;
    }
    // The same check for partitions: at level 0, whose defaults are 2 and 2, a maximum of 1 alone
    // is refused.
    if (o.max_partition_order < o.min_partition_order) {
        log_message(s, LogLevel::Error, "flac: maximum partition order %d is below the minimum %d\n",
                    o.max_partition_order, o.min_partition_order);
        return -1;
    }
    log_message(s, LogLevel::Debug, "flac: partition orders %d..%d\n", o.min_partition_order, o.max_partition_order);

    int block_size = s->samples_per_frame;
    if (block_size <= 0) {
        // Takes the largest listed size that lasts no longer than the level's block time. At 44100
        // Hz, 105 ms is 4630 samples and gives 4608, while 27 ms is 1190 and gives 1152. All these
        // sizes have a header code without a trailing value.
        const int64_t target = (int64_t)s->sample_rate * o.block_time_ms / 1000;
        static const int kSizes[13] = {192, 576, 1152, 2304, 4608, 256, 512, 1024, 2048, 4096, 8192, 16384, 32768};
        // Also the floor for low rates: at 1000 Hz the target is 105 samples and the size stays
        // 192.
        block_size = 192;
        for (int size : kSizes)
            if (size <= target && size > block_size) block_size = size;
    } else if (block_size < 16 || block_size > FLAC_ENCODER_MAX_BLOCK) {
        log_message(s, LogLevel::Error, "flac: block size %d is outside 16..65535\n", block_size);
        return -1;
    }
    log_message(s, LogLevel::Debug, "flac: block size %d\n", block_size);

    if (s->lpc_coefficient_precision > 0) {
        if (s->lpc_coefficient_precision > 15) {
            log_message(s, LogLevel::Error, "flac: coefficient precision %d is above 15\n",
                        s->lpc_coefficient_precision);
            return -1;
        }
        o.lpc_precision = s->lpc_coefficient_precision;
    } else {
        // Longer blocks spread the cost of the coefficients over more samples, so they get more
        // bits each: 7 up to 192 samples, 12 for 4096, and 15 above 16384.
        static const int kLimits[8] = {192, 384, 576, 1152, 2304, 4608, 8192, 16384};
        o.lpc_precision = 15;
        for (int i = 0; i < 8; i++)
            if (block_size <= kLimits[i]) {
                o.lpc_precision = 7 + i;
                break;
            }
    }
    log_message(s, LogLevel::Debug, "flac: coefficient precision %d\n", o.lpc_precision);

    // Both allocations come before st or the session is changed, so running out of memory leaves
    // them as they were.
    auto *extra = static_cast<uint8_t *>(memory_alloc_zeroed(FLAC_STREAMINFO_SIZE));
    Picture *picture = picture_alloc();
    if (!extra || !picture) {
        memory_free(extra);
        memory_free(picture);
        log_message(s, LogLevel::Error, "flac: out of memory\n");
        return -1;
    }

    st->session = s;
    st->channels = s->channels;
    st->channel_code = s->channels - 1;
    st->sample_rate = s->sample_rate;
    st->sample_rate_code = rate_code;
    st->sample_rate_value = rate_value;
    st->block_size = block_size;
    st->options = o;
    // Room for a verbatim frame of the widest samples: a header of up to 16
    // bytes, one subframe header byte per channel and the CRC-16.
    const int64_t sample_bits = 16 * (int64_t)s->channels + (s->channels == 2 ? 1 : 0);
    st->max_frame_size = (int32_t)(18 + s->channels + (block_size * sample_bits + 7) / 8);
    st->frame_count = 0;
    st->total_samples = 0;
    st->smallest_frame = 0;
    st->largest_frame = 0;
    md5_init(&st->md5);

    // Tells the caller how many samples to deliver per frame. flac_encoder_encode_frame reads the
    // field back on each call, so a smaller value marks a short last block.
    s->samples_per_frame = block_size;
    // Must follow the assignments to st above, from which the body is built. The session then
    // holds the buffer until flac_encoder_release frees it.
    write_streaminfo(st, extra);
    s->extra_data = extra;
    s->extra_data_size = FLAC_STREAMINFO_SIZE;
    picture->is_key = 1;
    s->coded_picture = picture;
    return 0;
}

int flac_encoder_encode_frame(CodecSession *s, uint8_t *out, int out_size, const int16_t *samples) {
    FlacEncoderState *st = static_cast<FlacEncoderState *>(s->private_state);
    // Each block is written in the call that brings it, so a call without samples has nothing to
    // flush.
    if (!samples) return 0;
    const int n = s->samples_per_frame;
    if (n < 1 || n > st->block_size) {
        log_message(s, LogLevel::Error, "flac: a block of %d samples does not fit the stream's %d\n", n,
                    st->block_size);
        return -1;
    }
    FlacFrame &f = st->frame;
    f.block_size = n;
    f.block_size_code = block_size_code(n, &f.block_size_value);
    const int channels = st->channels;
    for (int ch = 0; ch < channels; ch++) {
        FlacSubframe *sub = &f.subframes[ch];
        // Reset for each frame, since choose_stereo_mode may have left 17 here from the previous
        // one.
        sub->sample_bits = 16;
        int32_t *dst = sub->samples;
        const int16_t *src = samples + ch;
        for (int i = 0; i < n; i++) dst[i] = src[(size_t)i * channels];
    }
    // Mono and multichannel frames keep this value, which makes write_frame_header store the
    // channel count instead of a stereo mode.
    f.channel_mode = FlacChannelMode::NotStereo;
    if (channels == 2) choose_stereo_mode(st, n);
    for (int ch = 0; ch < channels; ch++) flac_encoder_analyse_subframe(st, &f.subframes[ch], n);

    int bytes = write_frame(st, out, out_size, n);
    if (bytes < 0 || bytes > st->max_frame_size || bytes >= out_size) {
        // The fallback starts again at the beginning of out. It keeps the stereo mode already
        // chosen, because samples and sample_bits still match it. A frame that exactly fills out
        // counts as not fitting in both attempts.
        for (int ch = 0; ch < channels; ch++) set_constant_or_verbatim(&f.subframes[ch], n);
        bytes = write_frame(st, out, out_size, n);
        if (bytes < 0 || bytes > st->max_frame_size || bytes >= out_size) {
            log_message(s, LogLevel::Error, "flac: frame %d does not fit in %d bytes\n", st->frame_count, out_size);
            return -1;
        }
    }

    // What the finished STREAMINFO will say.
    const size_t sample_bytes = (size_t)n * channels * 2;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // The MD5 covers the caller's interleaved samples as little-endian 16-bit values, not the
    // stereo-transformed copies. On a little-endian machine memory already has that layout. The
    // totals change only from here on, so a failed frame leaves the digest, counts and frame
    // number untouched.
    md5_update(&st->md5, reinterpret_cast<const uint8_t *>(samples), sample_bytes);
#else
    for (size_t i = 0; i < sample_bytes / 2; i++) {
        const uint8_t le[2] = {(uint8_t)samples[i], (uint8_t)((uint16_t)samples[i] >> 8)};
        md5_update(&st->md5, le, 2);
    }
#endif
    st->total_samples += (uint64_t)n;
    // Zero stands for no frame yet, as a written frame always has some bytes.
    if (st->smallest_frame == 0 || bytes < st->smallest_frame) st->smallest_frame = bytes;
    if (bytes > st->largest_frame) st->largest_frame = bytes;
    // Skipped when the session no longer holds a buffer of the expected size, as write_streaminfo
    // fills all of it.
    if (s->extra_data && s->extra_data_size == FLAC_STREAMINFO_SIZE) write_streaminfo(st, s->extra_data);
    // Raised only after a frame is complete, so the numbers in the headers run from 0 without
    // gaps.
    st->frame_count++;
    return bytes;
}

// Frees the two objects that setup handed to the session and clears the size along with the
// buffer, so that no stale length remains.
int flac_encoder_release(CodecSession *s) {
    memory_free_and_clear(&s->extra_data);
    s->extra_data_size = 0;
    memory_free_and_clear(&s->coded_picture);
    return 0;
}

namespace {

// Gives flac_encoder_encode_frame the untyped input parameter that the codec table expects; the
// input is taken as interleaved 16-bit samples, the only kind setup accepts.
int encode_entry(CodecSession *s, uint8_t *out, int out_size, const void *in) {
    return flac_encoder_encode_frame(s, out, out_size, static_cast<const int16_t *>(in));
}

}  // namespace

// A short last block keeps its own header code: nothing is lost at the end.
// clang-format off
Codec flac_encoder = {
    "flac",  MediaType::Audio, CodecIdentifier::Flac, (int32_t)sizeof(FlacEncoderState),
    flac_encoder_setup, encode_entry, flac_encoder_release, nullptr,
    CodecCapability::SmallLastFrame, nullptr, nullptr, nullptr, nullptr,
};
// clang-format on
