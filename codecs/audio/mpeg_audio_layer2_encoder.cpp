// MPEG audio layer II encoder.
#include "codecs/audio/mpeg_audio_layer2_encoder.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "codec/codec.h"
#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codecs/audio/mpeg_audio_tables.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

// Tables rebuilt by every open, with the same values each time.
int16_t mp2_encoder_window[512];             // analysis window, 14 fraction bits
int32_t mp2_encoder_scale_factor_table[64];  // scale factor values, 2^20 = full scale
// Shift and multiplier together stand in for a division by the scale factor: quantise shifts right
// by 6 - i / 3, or left when that is negative (-14 at index 62), then multiplies by 2^((i % 3) /
// 3). A sample equal to its scale factor comes out near 32768.
int8_t mp2_encoder_scale_factor_shift[64];
uint16_t mp2_encoder_scale_factor_mult[64];                           // 15 fraction bits
uint8_t mp2_encoder_scale_diff_classes[128];                          // class of a scale factor difference + 64
uint16_t mp2_encoder_total_quant_bits[MPEG_AUDIO_QUANT_CLASS_COUNT];  // bits of 36 samples
int32_t mp2_encoder_cosines[16][MP2_SUBBANDS];                        // cos((2j + 1)k pi / 64), 15 fraction bits

// Fixed signal-to-mask ratio of each subband, in dB: the spectrum of a
// typical signal, most power in the lowest subbands, falling about 7.5 dB per
// octave of subband index.
const float mp2_encoder_fixed_smr[MP2_SUBBANDS] = {
    30.0f, 22.4f, 17.8f, 14.6f, 12.0f, 9.9f,  8.0f,  6.5f,  5.0f,  3.7f,  2.6f,  1.5f,   0.4f,   -0.5f,  -1.4f,  -2.2f,
    -3.1f, -3.8f, -4.6f, -5.3f, -5.9f, -6.6f, -7.2f, -7.8f, -8.4f, -9.0f, -9.6f, -10.1f, -10.6f, -11.2f, -11.7f, -12.1f,
};

// Weights of a subband's starting ratio, in tenths of a dB: its signal level
// (2 dB per scale factor step, which is what a step is worth) and three
// tenths of its fixed ratio. The level already carries the spectrum's tilt,
// so the fixed ratios only nudge bits towards the lower subbands.
constexpr int LEVEL_WEIGHT = 20;
constexpr int FIXED_WEIGHT = 3;

// Signal-to-noise ratio of each quantiser class in tenths of a dB.
const int16_t mp2_encoder_quant_snr[MPEG_AUDIO_QUANT_CLASS_COUNT] = {
    70, 110, 160, 208, 253, 316, 378, 438, 499, 559, 620, 680, 740, 800, 861, 920, 980,
};

// Scale factors sent per transmission pattern.
const uint8_t mpeg_audio_nb_scale_factors[4] = {3, 2, 1, 2};

// Layer II bit rates in kbit/s by index, MPEG-1 and the low sampling frequencies.
const int16_t layer2_bit_rates[2][15] = {
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
};
// The position in this list is also the two-bit sample rate field of the frame header, so the
// order is fixed.
const int32_t base_sample_rates[3] = {44100, 48000, 32000};

// Fills all the derived tables from the shared MPEG tables and from formulas. Nothing here depends
// on the session, so one set serves every encoder.
void fill_tables() {
    for (int i = 0; i <= 256; i++) {
        int v = (mpeg_audio_half_window[i] + 2) >> 2;
        mp2_encoder_window[i] = int16_t(v);
        // The second half mirrors the first with its sign changed, except at multiples of 64.
        // Index 0 has no mirror inside the table and 256 is its own.
        if (i != 0 && i != 256) mp2_encoder_window[512 - i] = int16_t(i % 64 != 0 ? -v : v);
    }
    for (int i = 0; i < 64; i++) {
        // Three indices halve the value: index 0 is 2^21, index 3 is 2^20 and index 62 truncates
        // to 1. The floor of 1 keeps an entry from becoming zero.
        int v = int(std::pow(2.0, (3 - i) / 3.0) * (1 << 20));
        mp2_encoder_scale_factor_table[i] = v < 1 ? 1 : v;
        mp2_encoder_scale_factor_shift[i] = int8_t(6 - i / 3);
        // The largest multiplier, 2^(2/3) in 15 fraction bits, is about 52015, which fits an
        // unsigned 16-bit entry but not a signed one.
        mp2_encoder_scale_factor_mult[i] = uint16_t((1 << 15) * std::pow(2.0, (i % 3) / 3.0));
    }
    for (int i = 0; i < 128; i++) {
        const int d = i - 64;
        // Five classes: -3 and below, -2 to -1, 0, 1 to 2, 3 and above. Scale factor indices run
        // from 0 to 62, so the offset of 64 keeps each difference inside the table.
        mp2_encoder_scale_diff_classes[i] = d <= -3 ? 0 : d < 0 ? 1 : d == 0 ? 2 : d < 3 ? 3 : 4;
    }
    for (int q = 0; q < MPEG_AUDIO_QUANT_CLASS_COUNT; q++) {
        const int bits = mpeg_audio_quant_bits[q];
        // A negative bit count marks a class that packs three samples into one code, so 36 samples
        // need 12 codes: -5 gives 60 bits, while 3 bits a sample gives 108.
        mp2_encoder_total_quant_bits[q] = uint16_t(12 * (bits < 0 ? -bits : 3 * bits));
    }
    for (int j = 0; j < 16; j++)
        for (int k = 0; k < MP2_SUBBANDS; k++)
            mp2_encoder_cosines[j][k] = int32_t(std::lround(std::cos((2 * j + 1) * k * M_PI / 64) * 32768.0));
}

// Encoders may open on several threads at once.
void build_tables() {
    static std::once_flag once;
    // A thread that arrives during the fill waits for it to finish, so the encoding code can read
    // the tables without a lock.
    std::call_once(once, fill_tables);
}

// The 32 subband samples of the folded window sums u. Output j and 31 - j
// share their terms: the odd-k ones change sign between the two.
void subband_transform(const int32_t *u, int32_t *out) {
    for (int j = 0; j < 16; j++) {
        const int32_t *c = mp2_encoder_cosines[j];
        // The sums need 64 bits: samples with 15 fraction bits of cosine, added over 16 terms, can
        // pass the 32-bit range.
        int64_t even = 0, odd = 0;
        for (int k = 0; k < MP2_SUBBANDS; k += 2) {
            even += int64_t(u[k]) * c[k];
            odd += int64_t(u[k + 1]) * c[k + 1];
        }
        // Adding half a unit before the shift rounds to nearest as the cosines' 15 fraction bits
        // are dropped.
        out[j] = int32_t((even + odd + (1 << 14)) >> 15);
        out[31 - j] = int32_t((even - odd + (1 << 14)) >> 15);
    }
}

// Analysis of one channel's 36 blocks of 32 samples, read with the channel stride.
void analyse_channel(Mp2EncoderState *s, int ch, const int16_t *samples, int stride) {
    int16_t *history = s->history[ch];
    int offset = s->history_offsets[ch];
    for (int block = 0; block < 36; block++) {
        const int16_t *in = samples + block * 32 * stride;
        // Samples are stored backwards, so a higher index always means an older sample and the
        // window can run forwards from the offset.
        for (int i = 0; i < 32; i++) history[offset + 31 - i] = in[i * stride];

        int32_t t[64];
        for (int i = 0; i < 64; i++) {
            int32_t sum = 0;
            const int16_t *h = history + offset + i;
            const int16_t *w = mp2_encoder_window + i;
            // Each of the 64 sums takes eight samples 64 apart, so together they cover the 512
            // newest samples, from offset to offset + 511.
            for (int k = 0; k < 8; k++) sum += int32_t(h[64 * k]) * w[64 * k];
            t[i] = sum;
        }
        int32_t u[32];
        // Folds 64 sums into 32 using the symmetry of cos((2j + 1)(n - 16) pi / 64): the terms at
        // 16 - i and 16 + i are equal, and those past 48 return with the opposite sign. t[48] is
        // left out because its cosine is zero for every j. The shift drops the window's 14
        // fraction bits.
        u[0] = t[16] >> 14;
        for (int i = 1; i <= 16; i++) u[i] = (t[i + 16] + t[16 - i]) >> 14;
        for (int i = 17; i < 32; i++) u[i] = (t[i + 16] - t[80 - i]) >> 14;
        subband_transform(u, s->subband_samples[ch][block / 12][block % 12]);

        offset -= 32;
        if (offset < 0) {
            // At the bottom of the buffer, the 480 newest samples move to its top and the offset
            // becomes 3584. The next block then fills 3584 to 3615, directly before the moved
            // samples at 3616, so the 512-sample view stays continuous. Most blocks thus need no
            // copying.
            std::memmove(history + MP2_HISTORY_SIZE - 480, history, 480 * sizeof *history);
            offset = MP2_HISTORY_SIZE - 512;
        }
    }
    s->history_offsets[ch] = offset;
}

// Returns the highest index, and so the smallest scale factor, that is still no less than vmax.
// Values above 2^21 get index 0, and 63 is never returned.
int scale_factor_index(int32_t vmax) {
    // Also keeps zero away from __builtin_clz, whose result is undefined for it.
    if (vmax <= 1) return 62;
    const int n = 31 - __builtin_clz(uint32_t(vmax));
    // The starting entry is 2^(n + 1), just above vmax, so the loop after it takes only a few
    // steps. For vmax = 2^20, n is 20, the start is index 0, and the loop stops at 3, whose value
    // is exactly 2^20.
    int index = (20 - n) * 3;
    if (index < 0) index = 0;
    while (index < 62 && vmax <= mp2_encoder_scale_factor_table[index + 1]) index++;
    return index;
}

// Scale factors of the three parts and their transmission pattern.
void choose_scale_factors(Mp2EncoderState *s, int ch) {
    for (int j = 0; j < s->sblimit; j++) {
        uint8_t *sf = s->scale_factors[ch][j];
        for (int p = 0; p < 3; p++) {
            int32_t vmax = 0;
            for (int m = 0; m < 12; m++) {
                int32_t v = s->subband_samples[ch][p][m][j];
                // INT32_MIN has no positive counterpart, so it is clamped instead of negated.
                v = v < 0 ? (v == INT32_MIN ? INT32_MAX : -v) : v;
                if (v > vmax) vmax = v;
            }
            sf[p] = uint8_t(scale_factor_index(vmax));
        }
        const int c1 = mp2_encoder_scale_diff_classes[sf[0] - sf[1] + 64];
        const int c2 = mp2_encoder_scale_diff_classes[sf[1] - sf[2] + 64];
        int code = 0;
        // Joins the two difference classes into one case from 0 to 24. Where parts share a factor,
        // it becomes the lowest index among them, that is the largest value, so no part is scaled
        // by less than its peak needs. Indices 10, 12, 13 give classes 1 and 1, case 6: pattern 2
        // with 10 throughout, 6 bits instead of 18. The array is rewritten because quantising must
        // use the same factors the frame transmits.
        switch (c1 * 5 + c2) {
        case 0:
        case 4:
        case 20:
        case 24: code = 0; break;
        case 1:
        case 2:
        case 21:
        case 22: code = 3, sf[2] = sf[1]; break;
        case 3:
        case 23: code = 3, sf[1] = sf[2]; break;
        case 5:
        case 9:
        case 14: code = 1, sf[1] = sf[0]; break;
        case 6:
        case 7:
        case 10:
        case 11:
        case 12: code = 2, sf[1] = sf[2] = sf[0]; break;
        case 8: code = 2, sf[0] = sf[1] = sf[2] = sf[0] < sf[2] ? sf[0] : sf[2]; break;
        case 15:
        case 16:
        case 17: code = 2, sf[0] = sf[2] = sf[1]; break;
        case 13:
        case 18: code = 2, sf[0] = sf[1] = sf[2]; break;
        case 19: code = 0; break;
        }
        s->scale_codes[ch][j] = uint8_t(code);
    }
}

// Allocation byte list of subband j.
const uint8_t *subband_alloc(const Mp2EncoderState *s, int j) {
    const uint8_t *a = s->alloc_table;
    for (int i = 0; i < j; i++) a += 1 << a[0];
    return a;
}

// Greedy allocation: the (channel, subband) furthest below its target ratio
// gets one more step until no step fits. Returns the bits left over.
int allocate_bits(Mp2EncoderState *s, uint8_t allocation[2][MP2_SUBBANDS]) {
    const uint8_t *lists[MP2_SUBBANDS];
    int max_bits = s->frame_bits;
    s->padding_this_frame = 0;
    // Carries the fraction of a byte that whole-byte frames lose. At 128 kbit/s and 44100 Hz a
    // frame should be about 417.96 bytes, so nearly 96 frames in 100 get the extra byte. This runs
    // once per frame, so a second call for the same frame would upset the rate.
    s->padding_fraction += s->padding_increment;
    if (s->padding_fraction >= 65536) {
        s->padding_fraction -= 65536;
        s->padding_this_frame = 1;
        max_bits += 8;
    }
    // The 32 header bits and the allocation fields of all coded subbands are spent even when
    // nothing is allocated.
    int used = 32;
    for (int j = 0; j < s->sblimit; j++) {
        lists[j] = subband_alloc(s, j);
        used += s->channels * lists[j][0];
    }
    // Starting ratios fall with the scale factor of the subband's loudest
    // part, so bits follow the signal and a silent subband comes last.
    int16_t start[2][MP2_SUBBANDS];
    int16_t smr[2][MP2_SUBBANDS];
    // 0 means nothing allocated yet, 1 some steps given, 2 closed to further steps.
    uint8_t status[2][MP2_SUBBANDS];
    for (int ch = 0; ch < s->channels; ch++)
        for (int j = 0; j < s->sblimit; j++) {
            const uint8_t *sf = s->scale_factors[ch][j];
            // A lower index is a larger scale factor, so the minimum finds the loudest part.
            int loudest = sf[0] < sf[1] ? sf[0] : sf[1];
            if (sf[2] < loudest) loudest = sf[2];
            // Works in tenths of a dB. Subband 0 with a loudest index of 5 starts at 90 - 100 =
            // -10; ratios may be negative, and only their order matters.
            start[ch][j] = int16_t(int(mp2_encoder_fixed_smr[j] * FIXED_WEIGHT) - LEVEL_WEIGHT * loudest);
            smr[ch][j] = start[ch][j];
            status[ch][j] = 0;
            allocation[ch][j] = 0;
        }
    for (;;) {
        // best_ch below zero admits the first open candidate whatever its ratio. The strict
        // comparison gives ties to the first channel, then to the lower subband.
        int best_ch = -1, best_j = -1, best = 0;
        for (int ch = 0; ch < s->channels; ch++)
            for (int j = 0; j < s->sblimit; j++)
                if (status[ch][j] != 2 && (best_ch < 0 || smr[ch][j] > best)) {
                    best = smr[ch][j];
                    best_ch = ch;
                    best_j = j;
                }
        if (best_ch < 0) break;
        const uint8_t *list = lists[best_j];
        const int b = allocation[best_ch][best_j];
        int cost;
        // The first step also pays for the 2-bit pattern and its scale factors; later steps pay
        // only the growth in sample bits. With pattern 2 and a class of 60 bits the first step
        // costs 2 + 6 + 60 = 68.
        if (b == 0)
            cost = 2 + 6 * mpeg_audio_nb_scale_factors[s->scale_codes[best_ch][best_j]] +
                   mp2_encoder_total_quant_bits[list[1]];
        else
            cost = mp2_encoder_total_quant_bits[list[b + 1]] - mp2_encoder_total_quant_bits[list[b]];
        if (used + cost > max_bits) {
            // Only this candidate is closed, as a cheaper step elsewhere may still fit. Each pass
            // either closes a candidate or raises its allocation, so the loop ends.
            status[best_ch][best_j] = 2;
            continue;
        }
        allocation[best_ch][best_j] = uint8_t(b + 1);
        used += cost;
        // Recomputed from the starting ratio, because the table holds the total ratio of a class,
        // not the gain of one step.
        smr[best_ch][best_j] = int16_t(start[best_ch][best_j] - mp2_encoder_quant_snr[list[b + 1]]);
        // Closes the subband at the largest value its field can hold, 15 for a 4-bit field.
        status[best_ch][best_j] = b + 1 == (1 << list[0]) - 1 ? 2 : 1;
    }
    return max_bits - used;
}

// Maps a sample to a level from 0 to steps - 1, with e the scale factor index. For 2^19 at index 3
// the shift of 5 gives 16384, and with 3 steps (49152 * 3) >> 16 = 2; a zero sample gives the
// middle level, 1.
int quantise(int32_t sample, int e, int steps) {
    const int shift = mp2_encoder_scale_factor_shift[e];
    // A negative shift is done by multiplication, since the sample may be negative.
    int64_t q1 = shift >= 0 ? int64_t(sample) >> shift : int64_t(sample) * (int64_t(1) << -shift);
    q1 = (q1 * mp2_encoder_scale_factor_mult[e]) >> 15;
    int64_t value = ((q1 + 32768) * steps) >> 16;
    // A sample equal to its scale factor would otherwise land on steps itself, one past the last
    // level.
    if (value >= steps) value = steps - 1;
    if (value < 0) value = 0;  // only above full scale, where the largest scale factor is too small
    return int(value);
}

}  // namespace

int mp2_encoder_init(CodecSession *session) {
    auto *s = static_cast<Mp2EncoderState *>(session->private_state);
    if (session->channels < 1 || session->channels > 2) {
        log_message(session, LogLevel::Error, "layer II encodes 1 or 2 channels, not %d\n", session->channels);
        return -1;
    }
    // Whole kbit/s only: the remainder is dropped before the rate is looked up.
    const int kbps = session->bit_rate / 1000;
    s->channels = session->channels;
    s->sample_rate = session->sample_rate;
    s->bit_rate = kbps * 1000;
    session->samples_per_frame = MP2_SAMPLES_PER_FRAME;
    session->sample_kind = SampleKind::S16;

    int rate_index = -1;
    for (int i = 0; i < 3 && rate_index < 0; i++) {
        if (session->sample_rate == base_sample_rates[i])
            rate_index = i, s->lsf = 0;
        else if (session->sample_rate == base_sample_rates[i] / 2)
            rate_index = i, s->lsf = 1;
    }
    if (rate_index < 0) {
        log_message(session, LogLevel::Error,
                    "sample rate %d Hz is not a layer II rate (allowed: 32000, 44100, 48000 and their halves)\n",
                    session->sample_rate);
        return -1;
    }
    s->sample_rate_index = rate_index;
    int bit_rate_index = -1;
    for (int i = 0; i < 15 && bit_rate_index < 0; i++)
        if (layer2_bit_rates[s->lsf][i] == kbps) bit_rate_index = i;
    // Index 0 (free format) would need a frame size we do not compute.
    if (bit_rate_index <= 0) {
        char allowed[15 * 5] = "";
        size_t used = 0;
        for (int i = 1; i < 15; i++) {
            const int n = std::snprintf(allowed + used, sizeof allowed - used, "%s%d", i > 1 ? " " : "",
                                        layer2_bit_rates[s->lsf][i]);
            if (n < 0 || size_t(n) >= sizeof allowed - used) break;
            used += size_t(n);
        }
        log_message(session, LogLevel::Error,
                    "bit rate %d kbit/s is not a layer II rate at %d Hz (allowed, in kbit/s: %s)\n", kbps,
                    session->sample_rate, allowed);
        return -1;
    }
    s->bit_rate_index = bit_rate_index;

    // Bytes per frame: 1152 samples at the given bit rate. The whole part sets the frame size and
    // the fraction feeds the padding; 192 kbit/s at 48000 Hz gives exactly 576, so no frame is
    // padded.
    const float a = float(kbps) * 1152000.0f / (float(session->sample_rate) * 8.0f);
    s->frame_bits = int(a) * 8;
    s->padding_increment = int((a - std::floor(a)) * 65536.0f);
    s->padding_fraction = 0;

    // The limit and the lists must come from the same table, since the limit bounds how far the
    // lists are walked.
    const int table = mpeg_audio_select_layer2_table(kbps, s->channels, session->sample_rate, s->lsf);
    s->sblimit = mpeg_audio_layer2_sblimits[table];
    s->alloc_table = mpeg_audio_layer2_alloc_tables[table];
    s->history_offsets[0] = s->history_offsets[1] = 0;
    build_tables();

    // Owned by the session from here on and freed by mp2_encoder_close.
    session->coded_picture = picture_alloc();
    if (!session->coded_picture) return -1;
    session->coded_picture->is_key = 1;
    return 0;
}

int mp2_encoder_encode_samples(CodecSession *session, uint8_t *out, int out_size, const int16_t *samples) {
    auto *s = static_cast<Mp2EncoderState *>(session->private_state);
    // Null input writes nothing and leaves the history and the padding count as they were.
    if (!samples) return 0;
    const int channels = s->channels;
    for (int ch = 0; ch < channels; ch++) {
        analyse_channel(s, ch, samples + ch, channels);
        choose_scale_factors(s, ch);
    }
    uint8_t allocation[2][MP2_SUBBANDS];
    // Must follow the loop over both channels, because they compete for one bit budget. Entries
    // from sblimit upwards stay unset and are not read.
    const int padding_bits = allocate_bits(s, allocation);

    BitWriter *w = &s->writer;
    bitwriter_init(w, out, out_size);
    bitwriter_put_bits(w, 12, 0xFFF);
    // From the sync word to the last field before the allocations these writes make 32 bits, the
    // amount allocate_bits reserves.
    bitwriter_put_bits(w, 1, 1 - s->lsf);
    bitwriter_put_bits(w, 2, 2);  // layer II
    bitwriter_put_bits(w, 1, 1);  // no CRC
    bitwriter_put_bits(w, 4, s->bit_rate_index);
    bitwriter_put_bits(w, 2, s->sample_rate_index);
    bitwriter_put_bits(w, 1, s->padding_this_frame);
    bitwriter_put_bits(w, 1, 0);
    // Mode 0 is stereo and 3 is a single channel.
    bitwriter_put_bits(w, 2, channels == 2 ? 0 : 3);
    bitwriter_put_bits(w, 2, 0);
    bitwriter_put_bits(w, 1, 0);
    bitwriter_put_bits(w, 1, 1);  // original
    bitwriter_put_bits(w, 2, 0);

    const uint8_t *lists[MP2_SUBBANDS];
    for (int j = 0; j < s->sblimit; j++) {
        lists[j] = subband_alloc(s, j);
        for (int ch = 0; ch < channels; ch++) bitwriter_put_bits(w, lists[j][0], allocation[ch][j]);
    }
    // Subbands without an allocation send neither pattern, scale factors nor samples, matching
    // what allocate_bits charged.
    for (int j = 0; j < s->sblimit; j++)
        for (int ch = 0; ch < channels; ch++)
            if (allocation[ch][j]) bitwriter_put_bits(w, 2, s->scale_codes[ch][j]);
    for (int j = 0; j < s->sblimit; j++)
        for (int ch = 0; ch < channels; ch++) {
            if (!allocation[ch][j]) continue;
            const uint8_t *sf = s->scale_factors[ch][j];
            switch (s->scale_codes[ch][j]) {
            case 0:
                bitwriter_put_bits(w, 6, sf[0]);
                bitwriter_put_bits(w, 6, sf[1]);
                bitwriter_put_bits(w, 6, sf[2]);
                break;
            // Both patterns send the first and last factor; the pattern itself tells the decoder
            // whether the middle part shares the first (1) or the last (3).
            case 1:
            case 3:
                bitwriter_put_bits(w, 6, sf[0]);
                bitwriter_put_bits(w, 6, sf[2]);
                break;
            default: bitwriter_put_bits(w, 6, sf[0]); break;
            }
        }

    for (int p = 0; p < 3; p++)
        for (int g = 0; g < 12; g += 3)
            for (int j = 0; j < s->sblimit; j++)
                for (int ch = 0; ch < channels; ch++) {
                    const int b = allocation[ch][j];
                    if (!b) continue;
                    const int q = lists[j][b];
                    const int steps = mpeg_audio_quant_steps[q];
                    const int bits = mpeg_audio_quant_bits[q];
                    const int e = s->scale_factors[ch][j][p];
                    int r[3];
                    for (int m = 0; m < 3; m++) r[m] = quantise(s->subband_samples[ch][p][g + m][j], e, steps);
                    if (bits < 0) {
                        // Three levels become one number in base steps, first sample lowest: with
                        // 3 steps, levels 2, 1, 0 give 2 + 3 * 1 = 5, and the maximum of 26 fits 5
                        // bits.
                        bitwriter_put_bits(w, -bits, uint32_t(r[0] + steps * (r[1] + steps * r[2])));
                    } else {
                        for (int m = 0; m < 3; m++) bitwriter_put_bits(w, bits, uint32_t(r[m]));
                    }
                }

    // Zeros bring the frame to its exact size, in pieces of at most 31 bits: 70 goes out as 31, 31
    // and 8.
    for (int left = padding_bits; left > 0; left -= left > 31 ? 31 : left)
        bitwriter_put_bits(w, left > 31 ? 31 : left, 0);
    bitwriter_flush(w);
    // Overflow is checked once, after all writes. By then the history and padding count have
    // already moved on, so repeating the call with the same samples would not give the same frame.
    if (bitwriter_overflowed(w)) {
        log_message(session, LogLevel::Error, "output room of %d bytes is too small for a frame\n", out_size);
        return -1;
    }
    return int(bitwriter_byte_count(w));
}

int mp2_encoder_close(CodecSession *session) {
    memory_free(session->coded_picture);
    session->coded_picture = nullptr;
    return 0;
}

namespace {

// Adapts the codec table's untyped input to interleaved 16-bit samples.
int encode_entry(CodecSession *session, uint8_t *out, int out_size, const void *in) {
    return mp2_encoder_encode_samples(session, out, out_size, static_cast<const int16_t *>(in));
}

}  // namespace

Codec mp2_encoder = {
    .name = "mp2",
    .media_type = MediaType::Audio,
    .id = CodecIdentifier::Mp2,
    .private_size = sizeof(Mp2EncoderState),
    .init = mp2_encoder_init,
    .encode = encode_entry,
    .close = mp2_encoder_close,
    .decode = nullptr,
    .capabilities = 0,
    .next = nullptr,
    .flush = nullptr,
    .frame_rates = nullptr,
    .pixel_layouts = nullptr,
};
