// A/52 parametric bit allocation.
#include "codec/ac3_bit_allocation.h"

#include <algorithm>
#include <mutex>

// Turns exponents into allocation pointers in three steps that are called in order for the same
// bin range. ac3_band_power gives a level per bin and per band, ac3_masking_curve turns the band
// levels into a mask, and ac3_bit_allocation compares the bin levels with that mask. Levels are
// logarithmic integers in which one exponent step is 128. All three steps find their bands through
// ac3_bin_to_band, the one table filled at run time, so ac3_tables_init has to run before them.
const uint8_t ac3_slow_decay_table[4] = {0x0f, 0x11, 0x13, 0x15};
const uint8_t ac3_fast_decay_table[4] = {0x3f, 0x53, 0x67, 0x7b};
const uint16_t ac3_slow_gain_table[4] = {0x540, 0x4d8, 0x478, 0x410};
const uint16_t ac3_db_per_bit_table[4] = {0x000, 0x700, 0x900, 0xb00};
// The last entry is -2048 as a signed 16-bit value; the cast is needed because 0xf800 does not fit
// int16_t and braces refuse the narrowing.
const int16_t ac3_floor_table[8] = {0x2f0, 0x2b0, 0x270, 0x230, 0x1f0, 0x170, 0x0f0, int16_t(0xf800)};
const uint16_t ac3_fast_gain_table[8] = {0x080, 0x100, 0x180, 0x200, 0x280, 0x300, 0x380, 0x400};

// Bands 0 to 27 hold one bin each, so band and bin numbers agree there; the low-frequency part of
// ac3_masking_curve relies on it. The last band ends at 229 + 24 = 253.
const uint8_t ac3_band_start_table[AC3_BANDS] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,  13,  14,  15,  16,  17,  18,  19,  20,  21,  22,  23,  24,
    25, 26, 27, 28, 31, 34, 37, 40, 43, 46, 49, 55, 61, 67, 73, 79, 85, 97, 109, 121, 133, 157, 181, 205, 229,
};
const uint8_t ac3_band_size_table[AC3_BANDS] = {
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,
    1, 1, 1, 3, 3, 3, 3, 3, 3, 3, 6, 6, 6, 6, 6, 6, 12, 12, 12, 12, 24, 24, 24, 24, 24,
};

const uint8_t ac3_log_add_table[256] = {
    0x40, 0x3f, 0x3e, 0x3d, 0x3c, 0x3b, 0x3a, 0x39, 0x38, 0x37, 0x36, 0x35, 0x34, 0x34, 0x33, 0x32, 0x31, 0x30, 0x2f,
    0x2f, 0x2e, 0x2d, 0x2c, 0x2c, 0x2b, 0x2a, 0x29, 0x29, 0x28, 0x27, 0x26, 0x26, 0x25, 0x24, 0x24, 0x23, 0x23, 0x22,
    0x21, 0x21, 0x20, 0x20, 0x1f, 0x1e, 0x1e, 0x1d, 0x1d, 0x1c, 0x1c, 0x1b, 0x1b, 0x1a, 0x1a, 0x19, 0x19, 0x18, 0x18,
    0x17, 0x17, 0x16, 0x16, 0x15, 0x15, 0x15, 0x14, 0x14, 0x13, 0x13, 0x13, 0x12, 0x12, 0x12, 0x11, 0x11, 0x11, 0x10,
    0x10, 0x10, 0x0f, 0x0f, 0x0f, 0x0e, 0x0e, 0x0e, 0x0d, 0x0d, 0x0d, 0x0d, 0x0c, 0x0c, 0x0c, 0x0c, 0x0b, 0x0b, 0x0b,
    0x0b, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x09, 0x09, 0x09, 0x09, 0x09, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x07, 0x07,
    0x07, 0x07, 0x07, 0x07, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x06, 0x05, 0x05, 0x05, 0x05, 0x05, 0x05, 0x05,
    0x05, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03,
    0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02,
    0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
    0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
};

// Columns: fscod 0 (48 kHz), 1 (44.1 kHz), 2 (32 kHz).
const uint16_t ac3_hearing_threshold_table[AC3_BANDS][3] = {
    {0x04d0, 0x04f0, 0x0580}, {0x04d0, 0x04f0, 0x0580}, {0x0440, 0x0460, 0x04b0}, {0x0400, 0x0410, 0x0450},
    {0x03e0, 0x03e0, 0x0420}, {0x03c0, 0x03d0, 0x03f0}, {0x03b0, 0x03c0, 0x03e0}, {0x03b0, 0x03b0, 0x03d0},
    {0x03a0, 0x03b0, 0x03c0}, {0x03a0, 0x03a0, 0x03b0}, {0x03a0, 0x03a0, 0x03b0}, {0x03a0, 0x03a0, 0x03b0},
    {0x03a0, 0x03a0, 0x03a0}, {0x0390, 0x03a0, 0x03a0}, {0x0390, 0x0390, 0x03a0}, {0x0390, 0x0390, 0x03a0},
    {0x0380, 0x0390, 0x03a0}, {0x0380, 0x0380, 0x03a0}, {0x0370, 0x0380, 0x03a0}, {0x0370, 0x0380, 0x03a0},
    {0x0360, 0x0370, 0x0390}, {0x0360, 0x0370, 0x0390}, {0x0350, 0x0360, 0x0390}, {0x0350, 0x0360, 0x0390},
    {0x0340, 0x0350, 0x0380}, {0x0340, 0x0350, 0x0380}, {0x0330, 0x0340, 0x0380}, {0x0320, 0x0340, 0x0370},
    {0x0310, 0x0320, 0x0360}, {0x0300, 0x0310, 0x0350}, {0x02f0, 0x0300, 0x0340}, {0x02f0, 0x02f0, 0x0330},
    {0x02f0, 0x02f0, 0x0320}, {0x02f0, 0x02f0, 0x0310}, {0x0300, 0x02f0, 0x0300}, {0x0310, 0x0300, 0x02f0},
    {0x0340, 0x0320, 0x02f0}, {0x0390, 0x0350, 0x02f0}, {0x03e0, 0x0390, 0x0300}, {0x0420, 0x03e0, 0x0310},
    {0x0460, 0x0420, 0x0330}, {0x0490, 0x0450, 0x0350}, {0x04a0, 0x04a0, 0x03c0}, {0x0460, 0x0490, 0x0410},
    {0x0440, 0x0460, 0x0470}, {0x0440, 0x0440, 0x04a0}, {0x0520, 0x0480, 0x0460}, {0x0800, 0x0630, 0x0440},
    {0x0840, 0x0840, 0x0450}, {0x0840, 0x0840, 0x04e0},
};

const uint8_t ac3_bap_table[64] = {
    0,  1,  1,  1,  1,  1,  2,  2,  3,  3,  3,  4,  4,  5,  5,  6,  6,  6,  6,  7,  7,  7,
    7,  8,  8,  8,  8,  9,  9,  9,  9,  10, 10, 10, 10, 11, 11, 11, 11, 12, 12, 12, 12, 13,
    13, 13, 13, 14, 14, 14, 14, 14, 14, 14, 14, 15, 15, 15, 15, 15, 15, 15, 15, 15,
};

uint8_t ac3_bin_to_band[256];

void ac3_tables_init() {
    static std::once_flag once;
    // Concurrent callers wait here until the fill is done, so the table is complete for whoever
    // returns.
    std::call_once(once, [] {
        for (int band = 0; band < AC3_BANDS; band++)
            for (int k = 0; k < ac3_band_size_table[band]; k++)
                ac3_bin_to_band[ac3_band_start_table[band] + k] = uint8_t(band);
    });
}

namespace {

// Adds two powers given as logarithms: the larger one plus a correction that shrinks as they move
// apart. For 1000 and 980 the difference 20 gives address 10, entry 0x36 = 54 and the sum 1054;
// two equal values rise by 64. Differences of 510 and more share the last entry, which is 0.
int log_add(int a, int b) {
    const int c = a - b;
    const int address = std::min((c < 0 ? -c : c) >> 1, 255);
    return c >= 0 ? a + ac3_log_add_table[address] : b + ac3_log_add_table[address];
}

// Returns the updated compensation, which the caller carries from bin to bin. A rise of exactly
// 256 to the next band sets it, a fall lowers it by 64, and other changes below bin 20 leave it
// alone. Exponents 10 then 8 give levels 1792 and 2048, which is such a rise. From bin 20 on it
// only runs down, whatever the levels are.
int low_compensation(int a, int b0, int b1, int bin) {
    if (bin < 7) {
        if (b0 + 256 == b1)
            a = 384;
        else if (b0 > b1)
            a = std::max(0, a - 64);
    } else if (bin < 20) {
        if (b0 + 256 == b1)
            a = 320;
        else if (b0 > b1)
            a = std::max(0, a - 64);
    } else {
        a = std::max(0, a - 128);
    }
    return a;
}

// Bins are clamped to what a channel can carry, so a caller's bad range
// cannot walk off the tables.
void clamp_range(int &start, int &end) {
    start = std::clamp(start, 0, 253);
    // Uses the start already clamped above, so a reversed range becomes an empty one and the
    // callers return without writing output.
    end = std::clamp(end, start, 253);
}

}  // namespace

void ac3_band_power(const uint8_t *exponents, int start, int end, int16_t *psd, int16_t *band_psd) {
    clamp_range(start, end);
    if (end <= start) return;
    // Exponent 0 gives 3072 and exponent 24 gives 0. Both outputs are indexed by absolute bin and
    // band, not relative to start.
    for (int bin = start; bin < end; bin++) psd[bin] = int16_t(3072 - (int(exponents[bin]) << 7));
    int j = start;
    int band = ac3_bin_to_band[start];
    int last_bin;
    do {
        // A range that ends inside a band sums just the bins it has: with end 30, band 28 takes
        // bins 28 and 29.
        last_bin = std::min(ac3_band_start_table[band] + ac3_band_size_table[band], end);
        int sum = psd[j++];
        for (; j < last_bin; j++) sum = log_add(sum, psd[j]);
        band_psd[band] = int16_t(sum);
        band++;
    } while (end > last_bin);
}

void ac3_masking_curve(const Ac3BitAllocationParameters *p, const int16_t *band_psd, int start, int end,
                       int fast_gain, int is_lfe, int delta_mode, int delta_segments, const uint8_t *delta_offsets,
                       const uint8_t *delta_lengths, const uint8_t *delta_values, int16_t *mask) {
    clamp_range(start, end);
    if (end <= start) return;
    const int band_start = ac3_bin_to_band[start];
    // One past the band of the last bin: end 7 gives 7 and end 253 gives 50.
    const int band_end = ac3_bin_to_band[end - 1] + 1;
    const int fscod = std::clamp(int(p->sample_rate_code), 0, 2);
    const int rate_shift = std::clamp(int(p->rate_shift), 0, 2);
    int excite[AC3_BANDS];
    int begin;
    int fast_leak = 0;
    int slow_leak = 0;
    // The low-frequency channel has seven bins: band 7 is not there to compare with.
    const bool lfe_stop = is_lfe != 0;
    if (band_start == 0) {
        int low_comp = 0;
        low_comp = low_compensation(low_comp, band_psd[0], band_psd[1], 0);
        excite[0] = band_psd[0] - fast_gain - low_comp;
        low_comp = low_compensation(low_comp, band_psd[1], band_psd[2], 1);
        excite[1] = band_psd[1] - fast_gain - low_comp;
        begin = 7;
        // While the levels fall, both leaks restart from each bin's own level instead of decaying.
        // The first bin whose successor is not lower ends this phase, and the next loop goes on
        // from the bin after it. If no such bin turns up, begin stays 7.
        for (int bin = 2; bin < 7; bin++) {
            const bool last = lfe_stop && bin == 6;
            if (!last) low_comp = low_compensation(low_comp, band_psd[bin], band_psd[bin + 1], bin);
            fast_leak = band_psd[bin] - fast_gain;
            slow_leak = band_psd[bin] - p->slow_gain;
            excite[bin] = fast_leak - low_comp;
            if (!last && band_psd[bin] <= band_psd[bin + 1]) {
                begin = bin + 1;
                break;
            }
        }
        for (int bin = begin; bin < std::min(band_end, 22); bin++) {
            if (!(lfe_stop && bin == 6))
                low_comp = low_compensation(low_comp, band_psd[bin], band_psd[bin + 1], bin);
            // Each leak either decays from the band below or is renewed by this band's level. With
            // decay 63 and gain 128, a fast leak of 2000 followed by a level of 1500 gives
            // max(1937, 1372) = 1937. The compensation lowers the fast leak alone.
            fast_leak = std::max(fast_leak - p->fast_decay, band_psd[bin] - fast_gain);
            slow_leak = std::max(slow_leak - p->slow_decay, band_psd[bin] - p->slow_gain);
            excite[bin] = std::max(fast_leak - low_comp, slow_leak);
        }
        // For the low-frequency channel band_end is 7, so the loop that starts here does not run.
        begin = 22;
    } else {
        // A range that starts above bin 0 (the coupling channel) starts its leaks low.
        begin = band_start;
        fast_leak = slow_leak = 0;
    }
    for (int bin = begin; bin < band_end; bin++) {
        fast_leak = std::max(fast_leak - p->fast_decay, band_psd[bin] - fast_gain);
        slow_leak = std::max(slow_leak - p->slow_decay, band_psd[bin] - p->slow_gain);
        excite[bin] = std::max(fast_leak, slow_leak);
    }
    for (int bin = band_start; bin < band_end; bin++) {
        // Bands below the knee get a higher mask: with a knee of 2304 and a level of 2000, (304 >>
        // 2) = 76 is added.
        if (band_psd[bin] < p->db_per_bit) excite[bin] += (p->db_per_bit - band_psd[bin]) >> 2;
        // A reduced sample rate lowers the frequency of each band, so the threshold comes from a
        // lower row: band 40 at half rate reads row 20.
        mask[bin] = int16_t(std::max(excite[bin], int(ac3_hearing_threshold_table[bin >> rate_shift][fscod])));
    }
    if ((delta_mode == 0 || delta_mode == 1) && delta_offsets && delta_lengths && delta_values) {
        int band = 0;
        for (int seg = 0; seg < delta_segments && seg < 8; seg++) {
            // The offset counts from the end of the previous segment, since band keeps its value
            // across segments.
            band += delta_offsets[seg];
            // Codes 0 to 3 give -512 to -128 and codes 4 to 7 give 128 to 512 in steps of 128; no
            // code stands for zero change.
            const int delta = delta_values[seg] >= 4 ? (delta_values[seg] - 3) << 7 : (delta_values[seg] - 4) << 7;
            for (int k = 0; k < delta_lengths[seg] && band < AC3_BANDS; k++, band++)
                mask[band] = int16_t(mask[band] + delta);
        }
    }
}

void ac3_bit_allocation(const int16_t *mask, const int16_t *psd, int start, int end, int snr_offset, int floor,
                        uint8_t *bap) {
    clamp_range(start, end);
    if (end <= start) return;
    int i = start;
    int band = ac3_bin_to_band[start];
    int last_bin;
    do {
        last_bin = std::min(ac3_band_start_table[band] + ac3_band_size_table[band], end);
        int m = mask[band] - snr_offset - floor;
        // Has to precede the bit mask, which would turn a small negative value into a large
        // positive one: -32 & 0x1fe0 is 8160.
        if (m < 0) m = 0;
        // Drops the low five bits, so the mask above the floor moves in steps of 32. Mask 2000,
        // offset 200 and floor 752 leave 1048, which becomes 1024 and then 1776 with the floor
        // back. A bin at 2560 then gets address 784 >> 5 = 24 and pointer 8.
        m &= 0x1fe0;
        m += floor;
        for (; i < last_bin; i++) {
            // Bins below the mask clamp to address 0, whose pointer is 0; addresses from 55 up all
            // give 15.
            const int address = std::clamp((psd[i] - m) >> 5, 0, 63);
            bap[i] = ac3_bap_table[address];
        }
        band++;
    } while (end > last_bin);
}
