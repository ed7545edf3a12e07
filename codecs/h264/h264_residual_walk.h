// The residual blocks of one macroblock in coding order, shared by the CAVLC
// and CABAC parsers: which blocks a coded block pattern names, their scans
// and dequantisation scales, and the count caches of blocks left out. Each
// parser supplies only the reading of one block.
#pragma once

#include <cstdint>
#include <cstring>

#include "codecs/h264/h264_cavlc_tables.h"
#include "codecs/h264/h264_decoder_state.h"

// The counts of the luma 4x4 blocks (cache rows 1-4, columns 4-7) and of
// the chroma AC blocks (Cb 9-10, 17-18; Cr 33-34, 41-42) to 0, a row at a time.
inline void h264_clear_luma_counts(uint8_t *nz) {
    std::memset(nz + 12, 0, 4);
    std::memset(nz + 20, 0, 4);
    std::memset(nz + 28, 0, 4);
    std::memset(nz + 36, 0, 4);
}
inline void h264_clear_chroma_counts(uint8_t *nz) {
    std::memset(nz + 9, 0, 2);
    std::memset(nz + 17, 0, 2);
    std::memset(nz + 33, 0, 2);
    std::memset(nz + 41, 0, 2);
}

// Block kinds, numbered as the CABAC block categories.
enum class H264ResidualKind : int { LumaDc = 0, LumaAc = 1, Luma4x4 = 2, ChromaDc = 3, ChromaAc = 4, Luma8x8 = 5 };

// read(kind, n, block, scan, scale, max_coefficients) -> 0 or -1 reads one
// block. n: luma block 0-15 (4 x the 8x8 block for Luma8x8), chroma component
// for ChromaDc, 4 x component + block for ChromaAc. scan8 is the 8x8 scan the
// parser reads in (the CAVLC parser's interleaved one or the plain one).
// 0, or -1 when a block does not decode.
template <class Read>
int walk_h264_residual(H264DecoderState *h, uint32_t mb_type, int cbp, bool interleaved_scan8, Read &&read) {
    using T = MacroblockTypeFlag;
    uint8_t *nz = h->non_zero_count_cache;
    int16_t *coefficients = h->macroblock_coefficients;
    const int qp = h->s.quantiser;
    const bool field = (mb_type & T::Interlaced) != 0;
    const uint8_t *scan4, *scan8;
    if (qp == 0) {
        scan4 = field ? h->field_scan4_lossless : h->zigzag_scan4_lossless;
        scan8 = interleaved_scan8 ? (field ? h->field_scan8_cavlc_lossless : h->zigzag_scan8_cavlc_lossless)
                                  : (field ? h->field_scan8_lossless : h->zigzag_scan8_lossless);
    } else {
        scan4 = field ? h->field_scan4 : h->zigzag_scan4;
        scan8 = interleaved_scan8 ? (field ? h->field_scan8_cavlc : h->zigzag_scan8_cavlc)
                                  : (field ? h->field_scan8 : h->zigzag_scan8);
    }
    const bool intra = (mb_type & T::AnyIntra) != 0;
    using K = H264ResidualKind;

    if (mb_type & T::Intra16x16) {
        if (read(K::LumaDc, 0, coefficients, field ? h264_luma_dc_field_scan : h264_luma_dc_zigzag_scan,
                 static_cast<const uint32_t *>(nullptr), 16) < 0)
            return -1;
        if (cbp & 15) {
            const uint32_t *scale = h->dequant4_tables[0][qp];
            for (int n = 0; n < 16; ++n)
                if (read(K::LumaAc, n, coefficients + 16 * n, scan4 + 1, scale, 15) < 0) return -1;
        } else {
            h264_clear_luma_counts(nz);
        }
    } else {
        // Every count starts at 0 and only the coded 8x8 blocks are visited:
        // one loop exit the pattern decides instead of a branch per block.
        h264_clear_luma_counts(nz);
        for (unsigned coded = (unsigned)cbp & 15; coded; coded &= coded - 1) {
            const int i8 = __builtin_ctz(coded);
            if (mb_type & T::Transform8x8) {
                if (read(K::Luma8x8, 4 * i8, coefficients + 64 * i8, scan8, h->dequant8_tables[intra ? 0 : 1][qp],
                         64) < 0)
                    return -1;
            } else {
                const uint32_t *scale = h->dequant4_tables[intra ? 0 : 3][qp];
                for (int k = 0; k < 4; ++k) {
                    const int n = 4 * i8 + k;
                    if (read(K::Luma4x4, n, coefficients + 16 * n, scan4, scale, 16) < 0) return -1;
                }
            }
        }
    }

    if (cbp & 0x30) {
        for (int c = 0; c < 2; ++c)
            if (read(K::ChromaDc, c, coefficients + 256 + 64 * c, h264_chroma_dc_scan,
                     static_cast<const uint32_t *>(nullptr), 4) < 0)
                return -1;
    }
    if (cbp & 0x20) {
        for (int c = 0; c < 2; ++c) {
            const uint32_t *scale = h->dequant4_tables[(intra ? 1 : 4) + c][h->chroma_quantiser[c]];
            for (int k = 0; k < 4; ++k) {
                const int n = 4 * c + k;
                if (read(K::ChromaAc, n, coefficients + 16 * (16 + n), scan4 + 1, scale, 15) < 0) return -1;
            }
        }
    } else {
        h264_clear_chroma_counts(nz);
    }
    return 0;
}
