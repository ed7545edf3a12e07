// Fixed data of the DTS Coherent Acoustics core decoder: code books, quantiser
// selection, scale factors, step sizes, prediction and VQ code books, the
// synthesis prototypes, the LFE interpolation filters and the header tables.
#pragma once

#include <cstdint>

// One Huffman code book; count 0 marks a selection that is not Huffman-coded.
// Codes are in symbol-index order, right-aligned.
struct DcaHuffmanBook {
    int32_t count;
    int32_t max_length;
    const uint16_t *codes;
    const uint8_t *lengths;
};

extern const DcaHuffmanBook dca_transition_mode_books[4];  // value = index
extern const DcaHuffmanBook dca_bit_allocation_books[5];   // value = index + 1
extern const DcaHuffmanBook dca_scale_factor_books[5];     // value = index - 64
// [ABITS 1..10][SEL 0..6]; value = index + dca_quantiser_offsets[ABITS].
extern const DcaHuffmanBook dca_quantiser_books[11][7];

extern const int8_t dca_sel_widths[11];         // bits of SEL per ABITS
extern const int8_t dca_adj_thresholds[11];     // ADJ follows when SEL is below this
extern const int8_t dca_quantiser_offsets[11];  // -(levels - 1) / 2
extern const int8_t dca_block_code_levels[8];   // by ABITS 0..7 (0: none)
extern const int8_t dca_block_code_bits[8];
extern const int8_t dca_plain_sample_bits[27];  // ABITS - 3 from ABITS 8 on
extern const float dca_scale_factor_adjustment[4];

extern const int32_t dca_scale_factors_6bit[64];
extern const int32_t dca_scale_factors_7bit[128];
// By ABITS 0..26; entries 27..31 are not defined and hold 0.
extern const float dca_step_sizes_lossy[32];
extern const float dca_step_sizes_lossless[32];

extern const int16_t dca_adpcm_vectors[4096][4];       // 13 fractional bits
extern const int8_t dca_high_frequency_vq[1024][32];  // 4 fractional bits

// Synthesis prototypes with the (-1)^floor(n/64) signs applied.
extern const float dca_prototype_nonperfect[512];
extern const float dca_prototype_perfect[512];
// LFE interpolation filters, natural tap order.
extern const float dca_lfe_fir_128[512];
extern const float dca_lfe_fir_64[512];

extern const int32_t dca_sample_rates[16];  // 0: invalid code
extern const int32_t dca_bit_rates[32];     // 0: open, variable or lossless code
extern const int8_t dca_channels_per_amode[16];

inline constexpr int DCA_LOSSLESS_RATE_CODE = 31;
inline constexpr double DCA_ADPCM_SCALE = 1.0 / 8192;    // Cp
inline constexpr double DCA_VQ_SCALE = 1.0 / 16;         // Cv
inline constexpr double DCA_LFE_STEP = 0.035;
inline constexpr double DCA_COSINE_GAIN_1 = 0.25;        // C1
inline constexpr double DCA_COSINE_GAIN_2 = -0.25;       // C2
inline constexpr double DCA_OUTPUT_SCALE = 2.1579186437577742e-05;  // 1 / (sqrt(2) x 32768)
inline constexpr double DCA_LFE_OUTPUT_SCALE = 1.0 / 8388608;
