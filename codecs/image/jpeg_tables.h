// Tables every JPEG-family coder shares: the typical Huffman tables of
// ITU-T T.81 Annex K (what an MJPEG stream without DHT segments means, and
// what the encoders write) and the canonical code construction of Annex C.
#pragma once

#include <cstdint>

struct JpegHuffmanSource {
    uint8_t counts[17];       // [0] unused, [n] = codes of length n
    const uint8_t *symbols;   // in code order
    int symbol_count;         // sum of counts[1..16]
};

// Tables K.3 to K.6: DC luminance, DC chrominance, AC luminance, AC chrominance.
extern const JpegHuffmanSource jpeg_default_dc_luminance;
extern const JpegHuffmanSource jpeg_default_dc_chrominance;
extern const JpegHuffmanSource jpeg_default_ac_luminance;
extern const JpegHuffmanSource jpeg_default_ac_chrominance;

// Tables K.1 and K.2 in zig-zag order: the quality-50 quantisers.
extern const uint8_t jpeg_default_luminance_quantiser[64];
extern const uint8_t jpeg_default_chrominance_quantiser[64];

// Lossless prediction (T.81 Table H.1) from left a, above b and above-left
// c: selection values 1-7; 0 (no prediction, meant for hierarchical coding)
// predicts 0. Shifts are arithmetic.
inline int jpeg_lossless_predict(int predictor, int a, int b, int c) {
    switch (predictor) {
    case 0: return 0;
    case 1: return a;
    case 2: return b;
    case 3: return c;
    case 4: return a + b - c;
    case 5: return a + ((b - c) >> 1);
    case 6: return b + ((a - c) >> 1);
    default: return (a + b) >> 1;
    }
}

// For every listed symbol stores at [symbol] its code length and its code
// (right-aligned), following Figures C.1 to C.3; unlisted indices are left
// alone. counts has 17 entries ([0] ignored). Returns 0, or -1 when the counts
// promise more codes than fit in 16 bits (an over-subscribed table, whose
// codes would collide) or a length would need the all-ones code of its
// length reserved by the standard; nothing is written then.
int jpeg_huffman_codes_from_counts(uint8_t *lengths, uint16_t *codes, const uint8_t *counts,
                                   const uint8_t *symbols);
