// The A/52 parametric bit allocation (exponents to power spectral density,
// excitation and masking curve, allocation pointers) with its tables. An
// encoder and a decoder must compute exactly the same pointers from the same
// exponents and parameters, so everything here is integer arithmetic on the
// published tables.
#pragma once

#include <cstdint>

inline constexpr int AC3_BANDS = 50;
// Largest coefficient count of a channel plus one (253 bins are coded at most).
inline constexpr int AC3_MAX_COEFFICIENTS = 256;
// delta_mode of ac3_masking_curve when the stream carries no delta bit allocation.
inline constexpr int AC3_DELTA_NONE = 2;

struct Ac3BitAllocationParameters {
    int32_t sample_rate_code;  // fscod 0-2
    int32_t rate_shift;        // 0-2: bsid 8 + rate_shift halves or quarters the sample rate
    int32_t slow_gain;
    int32_t slow_decay;
    int32_t fast_decay;
    int32_t db_per_bit;  // the dB knee
    int32_t floor;
    int32_t reserved[2];
};

// Code tables indexed by sdcycod, fdcycod, sgaincod, dbpbcod, floorcod and fgaincod.
extern const uint8_t ac3_slow_decay_table[4];
extern const uint8_t ac3_fast_decay_table[4];
extern const uint16_t ac3_slow_gain_table[4];
extern const uint16_t ac3_db_per_bit_table[4];
extern const int16_t ac3_floor_table[8];
extern const uint16_t ac3_fast_gain_table[8];

// Band layout: first bin and width of each of the 50 bands.
extern const uint8_t ac3_band_start_table[AC3_BANDS];
extern const uint8_t ac3_band_size_table[AC3_BANDS];
// Log addition, hearing threshold by band and sample rate code, allocation pointer by address.
extern const uint8_t ac3_log_add_table[256];
extern const uint16_t ac3_hearing_threshold_table[AC3_BANDS][3];
extern const uint8_t ac3_bap_table[64];
// Band of each bin (built by ac3_tables_init; 0 for bins 253 to 255).
extern uint8_t ac3_bin_to_band[256];

// Builds the computed tables once; later calls do nothing.
void ac3_tables_init();

// Power spectral density of bins start..end-1 from their exponents (0-24) into
// psd, and integrated per band into band_psd (bands of those bins only).
void ac3_band_power(const uint8_t *exponents, int start, int end, int16_t *psd, int16_t *band_psd);

// Masking curve of the bands of bins start..end-1 into mask. is_lfe: the
// low-frequency channel (end 7). delta_mode 0 or 1 applies delta_segments
// segments of the delta bit allocation (band offsets, lengths and values as the
// stream codes them); AC3_DELTA_NONE applies none.
void ac3_masking_curve(const Ac3BitAllocationParameters *p, const int16_t *band_psd, int start, int end,
                       int fast_gain, int is_lfe, int delta_mode, int delta_segments, const uint8_t *delta_offsets,
                       const uint8_t *delta_lengths, const uint8_t *delta_values, int16_t *mask);

// Allocation pointers (0-15) of bins start..end-1 for the signal-to-noise
// offset snr_offset ((((csnroffst - 15) << 4) + fsnroffst) << 2) and floor.
void ac3_bit_allocation(const int16_t *mask, const int16_t *psd, int start, int end, int snr_offset, int floor,
                        uint8_t *bap);
