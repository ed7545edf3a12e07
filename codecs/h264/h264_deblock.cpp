// The H.264 in-loop deblocking filter of one macroblock, run right after the
// macroblock is reconstructed: boundary strengths of the left, top and inner
// transform edges, thresholds from the two sides' quantisers and the slice
// offsets, then the kit's edge filters. Frame and field pictures take the
// fast path (strength words, per-slice threshold tables, the filters of a
// frame picture's macroblock kept until its right neighbour is done).
// Macroblock-adaptive frames add the edges between frame and field
// macroblocks: a left edge of eight strengths and a top edge filtered once
// per field.
#include <bit>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "codec/media_enums.h"
#include "codecs/h264/h264_deblock_tables.h"
#include "codecs/h264/h264_internal.h"
#include "dsp/dsp_tables.h"

namespace {

inline int clip_index(int v) { return v < 0 ? 0 : (v > 51 ? 51 : v); }

template <bool Vertical>
void luma_edge(H264DecoderState *h, uint8_t *pix, int stride, const int16_t strength[4], int qp_average) {
    const int index_a = clip_index(qp_average + h->slice_alpha_c0_offset);
    const int alpha = h264_deblock_alpha[index_a];
    const int beta = h264_deblock_beta[clip_index(qp_average + h->slice_beta_offset)];
    if (!alpha || !beta) return;
    const DspKit &kit = h->s.dsp_kit;
    if (strength[0] > 3) {
        (Vertical ? kit.h264_deblock_luma_intra_vertical_edge : kit.h264_deblock_luma_intra_horizontal_edge)(
            pix, stride, alpha, beta);
        return;
    }
    // Strengths here are 0 to 3: one lookup each, -1 for none.
    const uint8_t *row = h264_deblock_tc0[index_a];
    const int8_t by_strength[4] = {-1, static_cast<int8_t>(row[0]), static_cast<int8_t>(row[1]),
                                   static_cast<int8_t>(row[2])};
    int8_t tc[4];
    for (int i = 0; i < 4; i++) tc[i] = by_strength[strength[i] & 3];
    (Vertical ? kit.h264_deblock_luma_vertical_edge : kit.h264_deblock_luma_horizontal_edge)(pix, stride, alpha, beta,
                                                                                            tc);
}

// The chroma edge of one plane (cr null), or of both when they share their
// thresholds.
template <bool Vertical>
void chroma_edge(H264DecoderState *h, uint8_t *cb, uint8_t *cr, int stride, const int16_t strength[4],
                 int qp_average) {
    const int index_a = clip_index(qp_average + h->slice_alpha_c0_offset);
    const int alpha = h264_deblock_alpha[index_a];
    const int beta = h264_deblock_beta[clip_index(qp_average + h->slice_beta_offset)];
    if (!alpha || !beta) return;
    const DspKit &kit = h->s.dsp_kit;
    if (strength[0] > 3) {
        if (cr)
            (Vertical ? kit.h264_deblock_chroma_pair_intra_vertical_edge
                      : kit.h264_deblock_chroma_pair_intra_horizontal_edge)(cb, cr, stride, alpha, beta);
        else
            (Vertical ? kit.h264_deblock_chroma_intra_vertical_edge : kit.h264_deblock_chroma_intra_horizontal_edge)(
                cb, stride, alpha, beta);
        return;
    }
    const uint8_t *row = h264_deblock_tc0[index_a];
    const int8_t by_strength[4] = {0, static_cast<int8_t>(row[0] + 1), static_cast<int8_t>(row[1] + 1),
                                   static_cast<int8_t>(row[2] + 1)};
    int8_t tc[4];
    for (int i = 0; i < 4; i++) tc[i] = by_strength[strength[i] & 3];
    if (cr)
        (Vertical ? kit.h264_deblock_chroma_pair_vertical_edge : kit.h264_deblock_chroma_pair_horizontal_edge)(
            cb, cr, stride, alpha, beta, tc);
    else
        (Vertical ? kit.h264_deblock_chroma_vertical_edge : kit.h264_deblock_chroma_horizontal_edge)(cb, stride, alpha,
                                                                                                    beta, tc);
}

// Both chroma planes of an edge: in one pass when their quantisers agree.
template <bool Vertical>
void chroma_edges(H264DecoderState *h, uint8_t *cb, uint8_t *cr, int stride, const int16_t strength[4], int qp_cb,
                  int qp_cr) {
    if (qp_cb == qp_cr) {
        chroma_edge<Vertical>(h, cb, cr, stride, strength, qp_cb);
        return;
    }
    chroma_edge<Vertical>(h, cb, nullptr, stride, strength, qp_cb);
    chroma_edge<Vertical>(h, cr, nullptr, stride, strength, qp_cr);
}

// Identities of the pictures behind the reference indices of the slice a
// macroblock belongs to (the reconstruction notes them per slice), so that two
// indices naming one picture, as weighted duplicates do, compare equal; the
// current slice's when that slice's row was overwritten since.
const uintptr_t (*ids_of(H264DecoderState *h, int slice_entry))[H264_DEBLOCK_ID_COUNT] {
    const int row = slice_entry & (H264_DEBLOCK_ID_ROWS - 1);
    if (h->deblock_reference_id_keys[row] != slice_entry + 1) return h->deblock_reference_ids[h->slice_number & (H264_DEBLOCK_ID_ROWS - 1)];
    return h->deblock_reference_ids[row];
}

// Field vectors count vertical quarter samples of a field: half the limit.
inline bool vectors_differ(const int16_t *a, const int16_t *b, int limit_y) {
    return std::abs(a[0] - b[0]) >= 4 || std::abs(a[1] - b[1]) >= limit_y;
}

// The picture behind reference index r: field macroblocks name fields, two
// per frame of the list, the first of the macroblock's own parity.
inline uintptr_t reference_id(const uintptr_t *ids, int r, bool field) {
    if (!field) return r >= 0 && r < H264_DEBLOCK_ID_COUNT - 2 ? ids[r + 2] : 0;
    if (r < 0 || (r >> 1) >= H264_DEBLOCK_ID_COUNT - 2) return 0;
    const uintptr_t frame = ids[(r >> 1) + 2];
    return frame ? frame + (r & 1) : 0;
}

// Motion part of the strength between cache positions b and bn: 1 when the two
// blocks use different reference pictures, a different number of vectors, or
// vectors four quarter samples or more apart.
inline int motion_strength(H264DecoderState *h, int b, int bn, const uintptr_t (*ids_b)[H264_DEBLOCK_ID_COUNT],
                           const uintptr_t (*ids_bn)[H264_DEBLOCK_ID_COUNT], bool field) {
    const int limit_y = field ? 2 : 4;
    // Field macroblocks of MBAFF frames index fields of the frame lists; a
    // field picture's lists hold the fields themselves.
    field = field && h->mbaff_frame;
    if (h->list_count <= 1) {
        // One list: one vector each, or none for neither.
        const uintptr_t p = reference_id(ids_b[0], h->reference_cache[0][b], field);
        const uintptr_t q = reference_id(ids_bn[0], h->reference_cache[0][bn], field);
        if (p != q) return 1;
        return p && vectors_differ(h->motion_vector_cache[0][b], h->motion_vector_cache[0][bn], limit_y);
    }
    const int lists = 2;
    uintptr_t p[2] = {0, 0}, q[2] = {0, 0};
    for (int l = 0; l < lists; l++) {
        p[l] = reference_id(ids_b[l], h->reference_cache[l][b], field);
        q[l] = reference_id(ids_bn[l], h->reference_cache[l][bn], field);
    }
    const int count_p = (p[0] != 0) + (p[1] != 0), count_q = (q[0] != 0) + (q[1] != 0);
    if (count_p != count_q) return 1;
    const int16_t(*mv0)[2] = h->motion_vector_cache[0];
    const int16_t(*mv1)[2] = h->motion_vector_cache[1];
    if (count_p == 1) {
        const int lp = p[0] ? 0 : 1, lq = q[0] ? 0 : 1;
        if (p[lp] != q[lq]) return 1;
        return vectors_differ(h->motion_vector_cache[lp][b], h->motion_vector_cache[lq][bn], limit_y);
    }
    if (count_p == 0) return 0;  // neither has motion (cannot happen for inter blocks)
    const bool straight_refs = p[0] == q[0] && p[1] == q[1];
    const bool cross_refs = p[0] == q[1] && p[1] == q[0];
    if (!straight_refs && !cross_refs) return 1;
    const bool straight = straight_refs && !vectors_differ(mv0[b], mv0[bn], limit_y) &&
                          !vectors_differ(mv1[b], mv1[bn], limit_y);
    const bool cross = cross_refs && !vectors_differ(mv0[b], mv1[bn], limit_y) &&
                       !vectors_differ(mv1[b], mv0[bn], limit_y);
    return straight || cross ? 0 : 1;
}

// Whether block row or column `byte` (the stored count layout) of another
// macroblock has coefficients; CAVLC 8x8-transform macroblocks store their
// parts' counts, so their 8x8 blocks' flags (bits 12-15) answer instead.
inline bool stored_coded(const H264DecoderState *h, int mb, int byte) {
    const uint32_t type = h->s.this_picture.macroblock_types[mb];
    if ((type & MacroblockTypeFlag::Transform8x8) && !h->active_pps.cabac && h->coded_block_pattern_table) {
        // Bytes 0-3: right column, rows 0-3; 4, 5, 6 and 3: bottom row, columns 0-3.
        const int block8 = byte < 4 ? 1 + 2 * (byte >> 1) : 2 + ((byte - 4) >> 1);
        return (h->coded_block_pattern_table[mb] >> (12 + block8)) & 1;
    }
    return h->non_zero_count_table[mb][byte] != 0;
}

inline bool is_field_type(uint32_t type) { return (type & MacroblockTypeFlag::Interlaced) != 0; }

// One line of the luma edge with its own strength (mixed frame/field left edges).
void luma_line(H264DecoderState *h, uint8_t *line, int strength, int qp) {
    const int index_a = clip_index(qp + h->slice_alpha_c0_offset);
    const int alpha = h264_deblock_alpha[index_a];
    const int beta = h264_deblock_beta[clip_index(qp + h->slice_beta_offset)];
    const int p0 = line[-1], p1 = line[-2], p2 = line[-3], q0 = line[0], q1 = line[1], q2 = line[2];
    if (!(std::abs(p0 - q0) < alpha && std::abs(p1 - p0) < beta && std::abs(q1 - q0) < beta)) return;
    if (strength > 3) {
        const int p3 = line[-4], q3 = line[3];
        if (std::abs(p0 - q0) < (alpha >> 2) + 2) {
            if (std::abs(p2 - p0) < beta) {
                line[-1] = static_cast<uint8_t>((p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3);
                line[-2] = static_cast<uint8_t>((p2 + p1 + p0 + q0 + 2) >> 2);
                line[-3] = static_cast<uint8_t>((2 * p3 + 3 * p2 + p1 + p0 + q0 + 4) >> 3);
            } else {
                line[-1] = static_cast<uint8_t>((2 * p1 + p0 + q1 + 2) >> 2);
            }
            if (std::abs(q2 - q0) < beta) {
                line[0] = static_cast<uint8_t>((p1 + 2 * p0 + 2 * q0 + 2 * q1 + q2 + 4) >> 3);
                line[1] = static_cast<uint8_t>((p0 + q0 + q1 + q2 + 2) >> 2);
                line[2] = static_cast<uint8_t>((2 * q3 + 3 * q2 + q1 + q0 + p0 + 4) >> 3);
            } else {
                line[0] = static_cast<uint8_t>((2 * q1 + q0 + p1 + 2) >> 2);
            }
        } else {
            line[-1] = static_cast<uint8_t>((2 * p1 + p0 + q1 + 2) >> 2);
            line[0] = static_cast<uint8_t>((2 * q1 + q0 + p1 + 2) >> 2);
        }
        return;
    }
    const int tc0 = h264_deblock_tc0[index_a][strength - 1];
    int tc = tc0;
    const bool ap = std::abs(p2 - p0) < beta, aq = std::abs(q2 - q0) < beta;
    if (ap) {
        int v = ((p2 + ((p0 + q0 + 1) >> 1)) - 2 * p1) >> 1;
        v = v < -tc0 ? -tc0 : (v > tc0 ? tc0 : v);
        line[-2] = static_cast<uint8_t>(p1 + v);
        tc++;
    }
    if (aq) {
        int v = (((q2 + ((p0 + q0 + 1) >> 1)) - 2 * q1) >> 1);
        v = v < -tc0 ? -tc0 : (v > tc0 ? tc0 : v);
        line[1] = static_cast<uint8_t>(q1 + v);
        tc++;
    }
    int delta = (((q0 - p0) * 4) + (p1 - q1) + 4) >> 3;
    delta = delta < -tc ? -tc : (delta > tc ? tc : delta);
    line[-1] = dsp_clip_table[p0 + delta];
    line[0] = dsp_clip_table[q0 - delta];
}

// Whether the 4x4 luma block at cache position pos of the current macroblock
// lies in a transform block with coefficients: with the 8x8 transform the
// four counts of its 8x8 block count together.
inline uint8_t current_coded(const uint8_t *nnz, int pos, bool transform8) {
    if (!transform8) return nnz[pos] != 0;
    const int x = (pos & 7) - 4, y = (pos >> 3) - 1;
    const int first = 12 + (x & ~1) + 8 * (y & ~1);
    return (nnz[first] | nnz[first + 1] | nnz[first + 8] | nnz[first + 9]) != 0;
}

// The same for all sixteen blocks at once: bit 4y + x for block (x, y).
inline uint32_t coded_blocks(const uint8_t *nnz, bool transform8) {
    uint32_t mask = h264_luma_count_mask(nnz);
    if (transform8)
        for (const uint32_t quadrant : {0x0033u, 0x00CCu, 0x3300u, 0xCC00u})
            if (mask & quadrant) mask |= quadrant;
    return mask;
}

// Bit i: block i along the edge at column (dir 0) or row (dir 1) e.
inline uint32_t coded_line(uint32_t mask, int dir, int e) {
    if (dir == 1) return (mask >> (4 * e)) & 0xF;
    const uint32_t v = (mask >> e) & 0x1111;
    return (v | v >> 3 | v >> 6 | v >> 9) & 0xF;
}


// Macroblocks of frame and field pictures, which have no frame/field pairs:
// the strengths of all edges as words of four bytes (one per line of four
// samples) from the coded-block mask and as few motion comparisons as the
// partitions need, thresholds from a table of the slice's offsets, and the
// filters written down to run at once or when the next macroblock is done.

using DeblockEdge = H264DecoderState::DeblockEdge;
using DeferredEdges = H264DecoderState::DeferredEdges;
using ThresholdRow = DeblockEdge[4];  // by strength

constexpr uint32_t kEveryLine = 0x01010101u;

// The luma [0] and chroma [1] thresholds of the current offsets, rebuilt
// when a slice brings others.
const ThresholdRow (*slice_thresholds(H264DecoderState *h))[64] {
    const int a = h->slice_alpha_c0_offset, b = h->slice_beta_offset;
    const int cb = h->active_pps.chroma_qp_index_offset, cr = h->active_pps.second_chroma_qp_index_offset;
    // Offsets lie within -12..12.
    const int32_t key = 1 << 24 | ((a + 32) & 63) | ((b + 32) & 63) << 6 | ((cb + 32) & 63) << 12 | ((cr + 32) & 63) << 18;
    if (h->deblock_threshold_key == key) return h->deblock_thresholds;
    h->deblock_threshold_key = key;
    for (int i = 0; i < 64; i++) {
        const int qp = i < 51 ? i : 51;
        const int index_a = clip_index(qp + a);
        const int beta = h264_deblock_beta[clip_index(qp + b)];
        const int alpha = beta ? h264_deblock_alpha[index_a] : 0;  // alpha 0: no filtering
        for (int plane = 0; plane < 2; plane++) {
            for (int strength = 0; strength < 4; strength++) {
                DeblockEdge &e = h->deblock_thresholds[plane][i][strength];
                e = DeblockEdge{};
                e.alpha = static_cast<uint8_t>(alpha);
                e.beta = static_cast<uint8_t>(beta);
                const int tc = strength ? h264_deblock_tc0[index_a][strength - 1] : -1;
                for (int line = 0; line < 4; line++) e.tc[line] = static_cast<int8_t>(tc + plane);
            }
        }
        h->deblock_chroma_qp[0][i] = static_cast<uint8_t>(h264_chroma_qp(qp, cb));
        h->deblock_chroma_qp[1][i] = static_cast<uint8_t>(h264_chroma_qp(qp, cr));
    }
    // At or below this no luma or chroma edge reaches a non-zero alpha.
    const int highest = cb > cr ? cb : cr;
    h->deblock_quiet_limit = 15 - a - (highest > 0 ? highest : 0);
    return h->deblock_thresholds;
}

// Bits 0-3 of a line as bytes 0-3.
inline uint32_t spread_lines(uint32_t nibble) { return (nibble * 0x00204081u) & kEveryLine; }

// Bit 4y + x to bit 4x + y: columns of the coded mask as rows.
inline uint32_t transpose_mask(uint32_t m) {
    uint32_t t = (m ^ (m >> 3)) & 0x0A0Au;
    m ^= t ^ (t << 3);
    t = (m ^ (m >> 6)) & 0x00CCu;
    return m ^ t ^ (t << 6);
}

inline uintptr_t picture_of(const uintptr_t *ids, int r) {
    return static_cast<unsigned>(r + 2) < static_cast<unsigned>(H264_DEBLOCK_ID_COUNT) ? ids[r + 2] : 0;
}

// 1 when the blocks at cache positions b and bn move differently.
inline uint32_t moved(H264DecoderState *h, int b, int bn, const uintptr_t (*ids_b)[H264_DEBLOCK_ID_COUNT],
                      const uintptr_t (*ids_bn)[H264_DEBLOCK_ID_COUNT], int limit_y, bool two_lists) {
    if (two_lists) return static_cast<uint32_t>(motion_strength(h, b, bn, ids_b, ids_bn, limit_y == 2));
    const int rb = h->reference_cache[0][b], rn = h->reference_cache[0][bn];
    const uintptr_t p = picture_of(ids_b[0], rb);
    if (!(rb == rn && ids_b == ids_bn) && p != picture_of(ids_bn[0], rn)) return 1;
    if (!p) return 0;
    const int16_t *va = h->motion_vector_cache[0][b], *vb = h->motion_vector_cache[0][bn];
    uint32_t wa, wb;
    std::memcpy(&wa, va, 4);
    std::memcpy(&wb, vb, 4);
    return wa != wb && vectors_differ(va, vb, limit_y);
}

// The thresholds of an edge with strength word `word` (bytes 0..3, or all
// 4) from its quantiser's row.
inline void put_edge(DeblockEdge &out, uint32_t word, const ThresholdRow &row) {
    if (word == (word & 0xFF) * kEveryLine) {
        out = row[word & 3];  // one strength along the edge, as is usual
        return;
    }
    out = row[0];
    const uint32_t low = word & kEveryLine, high = (word >> 1) & kEveryLine, three = low & high;
    // One term per byte, so no carries.
    uint32_t v = (kEveryLine ^ (low | high)) * static_cast<uint8_t>(row[0].tc[0]) +
                 (low ^ three) * static_cast<uint8_t>(row[1].tc[0]) +
                 (high ^ three) * static_cast<uint8_t>(row[2].tc[0]) + three * static_cast<uint8_t>(row[3].tc[0]);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    std::memcpy(out.tc, &v, 4);
}

inline void put_chroma(DeferredEdges &d, int plane, int c, const ThresholdRow &row, uint32_t word) {
    if (!row[0].alpha) return;
    d.chroma_edges[plane] |= 1u << c;
    put_edge(d.chroma_edge[plane][c], word, row);
}

// Bit i set where byte i (in memory order) of the word is non-zero.
inline uint32_t nonzero_bytes(uint32_t w) {
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap32(w);
    const uint32_t nonzero = (((w & 0x7F7F7F7Fu) + 0x7F7F7F7Fu) | w) & 0x80808080u;
    return (((nonzero >> 7) * 0x00204081u) >> 21) & 0xFu;
}

// Strength word of an edge from its coded lines and, where none is coded,
// the motion on its two sides (one comparison when it is one along the edge).
template <int Dir>
inline uint32_t edge_strength(H264DecoderState *h, uint32_t coded, bool uniform, int b0,
                              const uintptr_t (*ids_b)[H264_DEBLOCK_ID_COUNT],
                              const uintptr_t (*ids_bn)[H264_DEBLOCK_ID_COUNT], int limit_y, bool two_lists) {
    const uint32_t coded_word = spread_lines(coded);
    if (coded == 0xF) return 2 * coded_word;
    constexpr int step = Dir == 0 ? 8 : 1, across = Dir == 0 ? 1 : 8;
    uint32_t motion = 0;
    if (uniform) {
        motion = moved(h, b0, b0 - across, ids_b, ids_bn, limit_y, two_lists) * kEveryLine;
    } else {
        for (int i = 0; i < 4; i++) {
            if ((coded >> i) & 1) continue;
            const int b = b0 + step * i;
            motion |= moved(h, b, b - across, ids_b, ids_bn, limit_y, two_lists) << (8 * i);
        }
    }
    return 2 * coded_word | (motion & ~coded_word);
}

// What the strengths of an inter macroblock's edges depend on.
struct InterMacroblock {
    uint32_t type;
    const uint32_t *types;
    const uint8_t *nnz;
    uint32_t rows;  // coded-block mask, bit 4y + x
    const uintptr_t (*own_ids)[H264_DEBLOCK_ID_COUNT];
    int current_slice, limit_y;
    bool field, transform8, two_lists;
};

// The strengths of one direction's edges (0 vertical, 1 horizontal) into
// strength[e]; returns the edges with a non-zero word as bits e.
template <int Dir>
uint32_t inter_strengths(H264DecoderState *h, const InterMacroblock &m, bool available, int n, uint32_t strength[4]) {
    const uint32_t type = m.type;
    const uint32_t lines = Dir == 0 ? transpose_mask(m.rows) : m.rows;  // line i of edge e: bit 4e + i
    constexpr uint32_t uniform_bits =
        MacroblockTypeFlag::Partition16x16 | (Dir == 0 ? MacroblockTypeFlag::Partition8x16 : MacroblockTypeFlag::Partition16x8);
    uint32_t edges = 0;
    if (available) {
        const uint32_t n_type = m.types[n];
        uint32_t word;
        if (n_type & MacroblockTypeFlag::AnyIntra) {
            // Horizontal edges between fields filter as inner edges do.
            word = (Dir == 1 && (m.field || is_field_type(n_type)) ? 3 : 4) * kEveryLine;
        } else {
            uint32_t coded = lines & 0xF;
            if (n_type & MacroblockTypeFlag::Transform8x8) {
                // The neighbour's 8x8 blocks across the edge: its right column or bottom row.
                const uint32_t flags = h->coded_block_pattern_table ? h->coded_block_pattern_table[n] : 0;
                coded |= ((flags >> (Dir == 0 ? 13 : 14)) & 1) * 3u | ((flags >> 15) & 1) * 12u;
            } else if (Dir == 0) {
                for (int i = 0; i < 4; i++) coded |= uint32_t{m.nnz[11 + 8 * i] != 0} << i;
            } else {
                uint32_t w;
                std::memcpy(&w, m.nnz + 4, 4);
                coded |= nonzero_bytes(w);
            }
            const int n_slice = h->slice_table[n];
            const auto *n_ids = n_slice == m.current_slice ? m.own_ids : ids_of(h, n_slice);
            word = edge_strength<Dir>(h, coded, (type & uniform_bits) && (n_type & uniform_bits), 12, m.own_ids,
                                      n_ids, m.limit_y, m.two_lists);
        }
        if (word) {
            strength[0] = word;
            edges = 1;
        }
    }
    // Skipped and 16x16 macroblocks without coefficients have no inner edges.
    if ((type & MacroblockTypeFlag::Skip) && (type & MacroblockTypeFlag::Partition16x16)) return edges;
    if (!m.rows && (type & MacroblockTypeFlag::Partition16x16)) return edges;
    // Edges between blocks of one partition: only coefficients count.
    uint32_t inside;
    if (type & (MacroblockTypeFlag::Partition16x16 |
                (Dir == 0 ? MacroblockTypeFlag::Partition16x8 : MacroblockTypeFlag::Partition8x16)))
        inside = 0xE;
    else if (type & (Dir == 0 ? MacroblockTypeFlag::Partition8x16 : MacroblockTypeFlag::Partition16x8))
        inside = 0xA;
    else
        inside = 0;
    const bool uniform = (type & uniform_bits) != 0;
    const int step = m.transform8 ? 2 : 1;
    for (int e = step; e < 4; e += step) {
        const uint32_t coded = ((lines >> (4 * e)) | (lines >> (4 * (e - 1)))) & 0xF;
        uint32_t word;
        if ((inside >> e) & 1)
            word = 2 * spread_lines(coded);
        else
            word = edge_strength<Dir>(h, coded, uniform, Dir == 0 ? 12 + e : 12 + 8 * e, m.own_ids, m.own_ids,
                                      m.limit_y, m.two_lists);
        if (word) {
            strength[e] = word;
            edges |= 1u << e;
        }
    }
    return edges;
}

template <bool Vertical>
void run_chroma_edge(const DspKit &kit, const DeferredEdges &d, int c, int offset) {
    const uint32_t bit = 1u << c;
    const bool strong = (d.chroma_intra & bit) != 0;
    const int stride = d.chroma_pitch;
    if (d.chroma_pair & bit) {
        if (!(d.chroma_edges[0] & bit)) return;
        const DeblockEdge &e = d.chroma_edge[0][c];
        if (strong)
            (Vertical ? kit.h264_deblock_chroma_pair_intra_vertical_edge
                      : kit.h264_deblock_chroma_pair_intra_horizontal_edge)(d.cb + offset, d.cr + offset, stride,
                                                                            e.alpha, e.beta);
        else
            (Vertical ? kit.h264_deblock_chroma_pair_vertical_edge : kit.h264_deblock_chroma_pair_horizontal_edge)(
                d.cb + offset, d.cr + offset, stride, e.alpha, e.beta, e.tc);
        return;
    }
    for (int plane = 0; plane < 2; plane++) {
        if (!(d.chroma_edges[plane] & bit)) continue;
        uint8_t *pix = (plane ? d.cr : d.cb) + offset;
        const DeblockEdge &e = d.chroma_edge[plane][c];
        if (strong)
            (Vertical ? kit.h264_deblock_chroma_intra_vertical_edge : kit.h264_deblock_chroma_intra_horizontal_edge)(
                pix, stride, e.alpha, e.beta);
        else
            (Vertical ? kit.h264_deblock_chroma_vertical_edge : kit.h264_deblock_chroma_horizontal_edge)(
                pix, stride, e.alpha, e.beta, e.tc);
    }
}

// Vertical edges left to right, then horizontal ones top to bottom.
void run_edges(const DspKit &kit, const DeferredEdges &d) {
    const int lp = d.luma_pitch, cp = d.chroma_pitch;
    for (uint32_t m = d.luma_edges & 0xF; m; m &= m - 1) {
        const int k = std::countr_zero(m);
        const DeblockEdge &e = d.luma_edge[k];
        if ((d.luma_intra >> k) & 1)
            kit.h264_deblock_luma_intra_vertical_edge(d.luma + 4 * k, lp, e.alpha, e.beta);
        else
            kit.h264_deblock_luma_vertical_edge(d.luma + 4 * k, lp, e.alpha, e.beta, e.tc);
    }
    const uint32_t chroma = d.chroma_edges[0] | d.chroma_edges[1];
    if (chroma & 1) run_chroma_edge<true>(kit, d, 0, 0);
    if (chroma & 2) run_chroma_edge<true>(kit, d, 1, 4);
    for (uint32_t m = d.luma_edges & 0xF0; m; m &= m - 1) {
        const int k = std::countr_zero(m);
        const DeblockEdge &e = d.luma_edge[k];
        uint8_t *pix = d.luma + 4 * (k - 4) * lp;
        if ((d.luma_intra >> k) & 1)
            kit.h264_deblock_luma_intra_horizontal_edge(pix, lp, e.alpha, e.beta);
        else
            kit.h264_deblock_luma_horizontal_edge(pix, lp, e.alpha, e.beta, e.tc);
    }
    if (chroma & 4) run_chroma_edge<false>(kit, d, 2, 0);
    if (chroma & 8) run_chroma_edge<false>(kit, d, 3, 4 * cp);
}

void deblock_single_macroblock(H264DecoderState *h, int macroblock_x, int macroblock_y, uint8_t *dest_y,
                               uint8_t *dest_cb, uint8_t *dest_cr, int luma_pitch, int chroma_pitch) {
    MpegVideoState &s = h->s;
    const int xy = macroblock_x + macroblock_y * s.macroblock_pitch;
    const uint32_t *types = s.this_picture.macroblock_types;
    const int8_t *qps = s.this_picture.quantiser_table;
    const uint32_t type = types[xy];
    const int q = qps[xy];
    const int row = macroblock_y >> h->field_picture;  // a field's own rows
    const int neighbour[2] = {xy - 1, h->top_macroblock_index};
    const bool has_neighbour[2] = {macroblock_x > 0, row > 0};

    const ThresholdRow(*thresholds)[64] = slice_thresholds(h);
    const int quiet = h->deblock_quiet_limit;
    if (q <= quiet && (!has_neighbour[0] || ((q + qps[neighbour[0]] + 1) >> 1) <= quiet) &&
        (!has_neighbour[1] || ((q + qps[neighbour[1]] + 1) >> 1) <= quiet))
        return;

    const int current_slice = h->slice_table[xy];
    const bool field = is_field_type(type);
    const int limit_y = field ? 2 : 4;
    const bool intra = (type & MacroblockTypeFlag::AnyIntra) != 0;
    const bool transform8 = (type & MacroblockTypeFlag::Transform8x8) != 0;

    // Edge k = 4 * dir + e has strength word strength[dir][e] where bit k of edges is set.
    uint32_t strength[2][4];
    uint32_t edges = 0;
    bool available[2];
    for (int dir = 0; dir < 2; dir++) {
        const int n = neighbour[dir];
        available[dir] = has_neighbour[dir] && h->slice_table[n] != 0xFF &&
                         !(h->deblocking_filter == 2 && h->slice_table[n] != current_slice);
    }
    if (intra) {
        for (int dir = 0; dir < 2; dir++) {
            if (!available[dir]) continue;
            // Horizontal edges between fields filter as inner edges do.
            strength[dir][0] = (dir == 1 && (field || is_field_type(types[neighbour[dir]])) ? 3 : 4) * kEveryLine;
            edges |= 1u << (4 * dir);
        }
        for (int dir = 0; dir < 2; dir++) strength[dir][1] = strength[dir][2] = strength[dir][3] = 3 * kEveryLine;
        edges |= transform8 ? 0x44u : 0xEEu;
    } else {
        const InterMacroblock m = {type,
                                   types,
                                   h->non_zero_count_cache,
                                   coded_blocks(h->non_zero_count_cache, transform8),
                                   ids_of(h, current_slice),
                                   current_slice,
                                   limit_y,
                                   field,
                                   transform8,
                                   h->list_count > 1};
        edges = inter_strengths<0>(h, m, available[0], neighbour[0], strength[0]) |
                inter_strengths<1>(h, m, available[1], neighbour[1], strength[1]) << 4;
    }
    if (!edges) return;

    DeferredEdges local;
    DeferredEdges &d = h->deferring_edges ? h->deferred_edges : local;
    if (h->deferring_edges && h->deferred_edge_count) flush_h264_deferred_deblocking(h);
    d.luma_edges = d.luma_intra = d.chroma_edges[0] = d.chroma_edges[1] = d.chroma_intra = d.chroma_pair = 0;
    const bool chroma = (s.flags & CodecFlag::Gray) == 0;
    const bool shared_chroma = h->active_pps.chroma_qp_index_offset == h->active_pps.second_chroma_qp_index_offset;
    const uint8_t(*chroma_qp)[64] = h->deblock_chroma_qp;
    const int qc_cb = chroma_qp[0][q & 63], qc_cr = chroma_qp[1][q & 63];
    const ThresholdRow &inner = thresholds[0][q & 63];
    uint32_t each = edges;
    if (intra) {
        // Inner edges of intra macroblocks: strength 3 on every line, the macroblock's own thresholds.
        each = edges & 0x11u;
        if (inner[0].alpha) {
            d.luma_edges = edges & ~0x11u;
            for (uint32_t m = d.luma_edges; m; m &= m - 1) d.luma_edge[std::countr_zero(m)] = inner[3];
        }
        if (chroma) {
            const ThresholdRow &cb_row = thresholds[1][qc_cb], &cr_row = thresholds[1][qc_cr];
            if (cb_row[0].alpha) {
                d.chroma_edges[0] = 0xA;
                d.chroma_edge[0][1] = d.chroma_edge[0][3] = cb_row[3];
            }
            if (qc_cb == qc_cr) {
                d.chroma_pair = 0xA;
            } else if (cr_row[0].alpha) {
                d.chroma_edges[1] = 0xA;
                d.chroma_edge[1][1] = d.chroma_edge[1][3] = cr_row[3];
            }
        }
    }
    for (uint32_t m = each; m; m &= m - 1) {
        const int k = std::countr_zero(m), dir = k >> 2, e = k & 3;
        const uint32_t word = strength[dir][e];
        const int qm = e ? q : qps[neighbour[dir]];
        const ThresholdRow &row = e ? inner : thresholds[0][((q + qm + 1) >> 1) & 63];
        const bool strong = (word & 0xFF) > 3;
        if (row[0].alpha) {
            d.luma_edges |= 1u << k;
            if (strong) d.luma_intra |= 1u << k;
            put_edge(d.luma_edge[k], word, row);
        }
        if (!chroma || (e & 1)) continue;
        const int c = 2 * dir + (e >> 1);
        if (strong) d.chroma_intra |= 1u << c;
        const int qp_cb = e ? qc_cb : (qc_cb + chroma_qp[0][qm & 63] + 1) >> 1;
        const int qp_cr = shared_chroma ? qp_cb : e ? qc_cr : (qc_cr + chroma_qp[1][qm & 63] + 1) >> 1;
        put_chroma(d, 0, c, thresholds[1][qp_cb], word);
        if (qp_cb == qp_cr)
            d.chroma_pair |= 1u << c;
        else
            put_chroma(d, 1, c, thresholds[1][qp_cr], word);
    }
    if (!(d.luma_edges | d.chroma_edges[0] | d.chroma_edges[1])) return;
    d.luma = dest_y;
    d.cb = dest_cb;
    d.cr = dest_cr;
    d.luma_pitch = luma_pitch;
    d.chroma_pitch = chroma_pitch;
    if (h->deferring_edges)
        h->deferred_edge_count = 1;
    else
        run_edges(s.dsp_kit, d);
}

}  // namespace

void flush_h264_deferred_deblocking(H264DecoderState *h) {
    if (!h->deferred_edge_count) return;
    h->deferred_edge_count = 0;
    run_edges(h->s.dsp_kit, h->deferred_edges);
}

// Picture identities of the current slice's reference lists, for the
// boundary strengths (kept per slice, as neighbours may lie in earlier
// slices); refreshed at each row start and slice change.
void note_h264_slice_references(H264DecoderState *h, int xy) {
    const int slice = h->slice_number;
    const int row = slice & (H264_DEBLOCK_ID_ROWS - 1);
    if (h->s.macroblock_x != 0 && h->slice_table[xy - 1] == h->slice_table[xy] &&
        h->deblock_reference_id_keys[row] == (slice & 0xFF) + 1)
        return;
    h->deblock_reference_id_keys[row] = (slice & 0xFF) + 1;
    for (int list = 0; list < 2; list++) {
        uintptr_t *ids = h->deblock_reference_ids[row][list];
        ids[0] = ids[1] = 0;  // unavailable, not used: no picture
        for (int i = 0; i < H264_DEBLOCK_ID_COUNT - 2; i++) {
            const bool used = list < h->list_count && i < h->ref_count[list];
            const uint8_t *plane = h->ref_list[list][i].picture.planes[0];
            // A missing picture still differs from every real one and from none.
            ids[2 + i] = !used ? 0 : plane ? reinterpret_cast<uintptr_t>(plane) : static_cast<uintptr_t>(16 + 2 * i + list);
        }
    }
}

void deblock_h264_luma_vertical_edge(H264DecoderState *h, uint8_t *pix, int stride, const int16_t strength[4],
                                     int qp_average) {
    luma_edge<true>(h, pix, stride, strength, qp_average);
}

void deblock_h264_luma_horizontal_edge(H264DecoderState *h, uint8_t *pix, int stride, const int16_t strength[4],
                                       int qp_average) {
    luma_edge<false>(h, pix, stride, strength, qp_average);
}

// Mixed frame/field left edges belong to macroblock-adaptive frames, which are
// not decoded; the routine filters the eight lines with their own strengths.
void deblock_h264_chroma_mixed_left_edge(H264DecoderState *h, uint8_t *pix, int stride, const int16_t strength[8],
                                         const int32_t qp_average[2]) {
    for (int i = 0; i < 8; i++) {
        if (!strength[i]) continue;
        const int qp = h->mb_field_decoding_flag ? qp_average[i >> 2] : qp_average[i & 1];
        const int index_a = clip_index(qp + h->slice_alpha_c0_offset);
        const int alpha = h264_deblock_alpha[index_a];
        const int beta = h264_deblock_beta[clip_index(qp + h->slice_beta_offset)];
        uint8_t *line = pix + i * stride;
        const int p0 = line[-1], p1 = line[-2], q0 = line[0], q1 = line[1];
        if (!(std::abs(p0 - q0) < alpha && std::abs(p1 - p0) < beta && std::abs(q1 - q0) < beta)) continue;
        if (strength[i] > 3) {
            line[-1] = static_cast<uint8_t>((2 * p1 + p0 + q1 + 2) >> 2);
            line[0] = static_cast<uint8_t>((2 * q1 + q0 + p1 + 2) >> 2);
        } else {
            const int tc = h264_deblock_tc0[index_a][strength[i] - 1] + 1;
            int delta = (((q0 - p0) * 4) + (p1 - q1) + 4) >> 3;
            delta = delta < -tc ? -tc : (delta > tc ? tc : delta);
            line[-1] = dsp_clip_table[p0 + delta];
            line[0] = dsp_clip_table[q0 - delta];
        }
    }
}

void deblock_h264_macroblock(H264DecoderState *h, int macroblock_x, int macroblock_y, uint8_t *dest_y,
                             uint8_t *dest_cb, uint8_t *dest_cr, int luma_pitch, int chroma_pitch) {
    if (!h->mbaff_frame) {
        deblock_single_macroblock(h, macroblock_x, macroblock_y, dest_y, dest_cb, dest_cr, luma_pitch, chroma_pitch);
        return;
    }
    // Macroblock-adaptive frames: frame and field macroblocks side by side.
    MpegVideoState &s = h->s;
    const int pitch = s.macroblock_pitch;
    const int xy = macroblock_x + macroblock_y * pitch;
    const uint32_t *types = s.this_picture.macroblock_types;
    const int8_t *qps = s.this_picture.quantiser_table;
    const uint32_t type = types[xy];
    const int q = qps[xy];
    const int cb_offset = h->active_pps.chroma_qp_index_offset;
    const int cr_offset = h->active_pps.second_chroma_qp_index_offset;
    const bool gray = (s.flags & CodecFlag::Gray) != 0;
    const int current_slice = h->slice_table[xy];

    const bool mbaff = true;
    const bool field = is_field_type(type);
    const int row = macroblock_y;
    const bool intra = (type & MacroblockTypeFlag::AnyIntra) != 0;
    const bool transform8 = (type & MacroblockTypeFlag::Transform8x8) != 0;
    const uint8_t *nnz = h->non_zero_count_cache;
    const uint32_t coded_mask = coded_blocks(nnz, transform8);
    const auto *own_ids = ids_of(h, current_slice);
    const int qc_cb = h264_chroma_qp(q, cb_offset), qc_cr = h264_chroma_qp(q, cr_offset);

    // A left pair coded the other way: eight strengths of two lines each.
    bool mixed_left_done = false;
    if (mbaff && macroblock_x > 0 && h->slice_table[xy - 1] != 0xFF && field != is_field_type(types[xy - 1]) &&
        !(h->deblocking_filter == 2 && h->slice_table[xy - 1] != current_slice)) {
        mixed_left_done = true;
        const int l0 = macroblock_x - 1 + (macroblock_y & ~1) * pitch, l1 = l0 + pitch;
        const int r = 2 * (macroblock_y & 1);
        int16_t strength[8];
        for (int i = 0; i < 8; i++) {
            if (intra) {
                strength[i] = 4;
                continue;
            }
            const int left = field ? (i < 4 ? l0 : l1) : ((i & 1) ? l1 : l0);
            const int byte = field ? (i & 3) : r + (i >> 2);
            if (types[left] & MacroblockTypeFlag::AnyIntra)
                strength[i] = 4;
            else if (current_coded(nnz, 12 + 8 * (i >> 1), transform8) || stored_coded(h, left, byte))
                strength[i] = 2;
            else
                strength[i] = 1;
        }
        int32_t qp_average[2], cb_average[2], cr_average[2];
        for (int k = 0; k < 2; k++) {
            const int ql = qps[k ? l1 : l0];
            qp_average[k] = (q + ql + 1) >> 1;
            cb_average[k] = (qc_cb + h264_chroma_qp(ql, cb_offset) + 1) >> 1;
            cr_average[k] = (qc_cr + h264_chroma_qp(ql, cr_offset) + 1) >> 1;
        }
        for (int line = 0; line < 16; line++) {
            const int st = field ? strength[line >> 1] : strength[((line >> 1) & ~1) | (line & 1)];
            if (!st) continue;
            luma_line(h, dest_y + line * luma_pitch, st, field ? qp_average[line >> 3] : qp_average[line & 1]);
        }
        if (!gray) {
            deblock_h264_chroma_mixed_left_edge(h, dest_cb, chroma_pitch, strength, cb_average);
            deblock_h264_chroma_mixed_left_edge(h, dest_cr, chroma_pitch, strength, cr_average);
        }
    }

    for (int dir = 0; dir < 2; dir++) {
        const int n = dir == 0 ? xy - 1 : h->top_macroblock_index;
        const bool has_neighbour = dir == 0 ? macroblock_x > 0 : row > 0;
        int start = 0;
        if (!has_neighbour || h->slice_table[n] == 0xFF ||
            (h->deblocking_filter == 2 && h->slice_table[n] != current_slice) || (dir == 0 && mixed_left_done))
            start = 1;
        if (dir == 1 && mbaff && start == 0 && !(macroblock_y & 1) && !field && is_field_type(types[n])) {
            // A frame macroblock under a field pair: its top edge once per field.
            for (int j = 0; j < 2; j++) {
                const int m = xy - 2 * pitch + j * pitch;
                int16_t strength[4];
                const bool any_intra = intra || (types[m] & MacroblockTypeFlag::AnyIntra);
                for (int i = 0; i < 4; i++) {
                    static constexpr uint8_t bottom_row[4] = {4, 5, 6, 3};
                    strength[i] = any_intra ? 3 : (current_coded(nnz, 12 + i, transform8) || stored_coded(h, m, bottom_row[i])) ? 2 : 1;
                }
                const int qm = qps[m];
                deblock_h264_luma_horizontal_edge(h, dest_y + j * luma_pitch, 2 * luma_pitch, strength,
                                                  (q + qm + 1) >> 1);
                if (!gray) {
                    chroma_edges<false>(h, dest_cb + j * chroma_pitch, dest_cr + j * chroma_pitch, 2 * chroma_pitch,
                                        strength, (qc_cb + h264_chroma_qp(qm, cb_offset) + 1) >> 1,
                                        (qc_cr + h264_chroma_qp(qm, cr_offset) + 1) >> 1);
                }
            }
            start = 1;
        }
        const int edges = (type & MacroblockTypeFlag::Skip) && (type & MacroblockTypeFlag::Partition16x16) ? 1 : 4;
        int edge_mask;
        if (type & (MacroblockTypeFlag::Partition16x16 |
                    (dir == 0 ? MacroblockTypeFlag::Partition16x8 : MacroblockTypeFlag::Partition8x16)))
            edge_mask = 3;
        else if (type & (dir == 0 ? MacroblockTypeFlag::Partition8x16 : MacroblockTypeFlag::Partition16x8))
            edge_mask = 1;
        else
            edge_mask = 0;

        const uint32_t uniform_bits =
            MacroblockTypeFlag::Partition16x16 |
            (dir == 0 ? MacroblockTypeFlag::Partition8x16 : MacroblockTypeFlag::Partition16x8);
        for (int e = start; e < edges; e++) {
            if (transform8 && (e & 1)) continue;
            const int m = e == 0 ? n : xy;
            const uint32_t m_type = types[m];
            int16_t strength[4];
            const bool mixed = mbaff && e == 0 && field != is_field_type(m_type);
            if (intra || (e == 0 && (m_type & MacroblockTypeFlag::AnyIntra))) {
                // Horizontal edges between fields filter as inner edges do.
                const int16_t v = e == 0 && !(dir == 1 && (field || is_field_type(m_type))) ? 4 : 3;
                strength[0] = strength[1] = strength[2] = strength[3] = v;
            } else if (edge_mask & e) {
                // Inside one partition only coefficients count.
                const uint32_t coded = coded_line(coded_mask, dir, e) | coded_line(coded_mask, dir, e - 1);
                if (!coded) continue;
                for (int i = 0; i < 4; i++) strength[i] = static_cast<int16_t>(2 * ((coded >> i) & 1));
            } else {
                uint32_t coded = coded_line(coded_mask, dir, e);
                if (e > 0) {
                    coded |= coded_line(coded_mask, dir, e - 1);
                } else if (m_type & MacroblockTypeFlag::Transform8x8) {
                    // The neighbour's 8x8 blocks across the edge: its right column or bottom row.
                    const uint16_t flags = h->coded_block_pattern_table ? h->coded_block_pattern_table[m] : 0;
                    for (int i = 0; i < 4; i++)
                        coded |= ((flags >> (12 + (dir == 0 ? 1 + 2 * (i >> 1) : 2 + (i >> 1)))) & 1u) << i;
                } else {
                    for (int i = 0; i < 4; i++) coded |= uint32_t{nnz[dir == 0 ? 11 + 8 * i : 4 + i] != 0} << i;
                }
                const auto *other_ids = e == 0 ? ids_of(h, h->slice_table[m]) : own_ids;
                // Both sides of the edge keep one motion along it: compare once.
                const bool uniform = (type & uniform_bits) && (e > 0 || (m_type & uniform_bits));
                int shared = -1;
                for (int i = 0; i < 4; i++) {
                    const int b = dir == 0 ? 12 + e + 8 * i : 12 + 8 * e + i;
                    const int bn = dir == 0 ? b - 1 : b - 8;
                    if ((coded >> i) & 1)
                        strength[i] = 2;
                    else if (mixed)
                        strength[i] = 1;
                    else if (uniform)
                        strength[i] = static_cast<int16_t>(
                            shared >= 0 ? shared : (shared = motion_strength(h, b, bn, own_ids, other_ids, field)));
                    else
                        strength[i] = static_cast<int16_t>(motion_strength(h, b, bn, own_ids, other_ids, field));
                }
                if (!(strength[0] | strength[1] | strength[2] | strength[3])) continue;
            }

            const int qm = qps[m];
            if (dir == 0) {
                deblock_h264_luma_vertical_edge(h, dest_y + 4 * e, luma_pitch, strength, (q + qm + 1) >> 1);
                if (!(e & 1) && !gray) {
                    chroma_edges<true>(h, dest_cb + 2 * e, dest_cr + 2 * e, chroma_pitch, strength,
                                       (qc_cb + h264_chroma_qp(qm, cb_offset) + 1) >> 1,
                                       (qc_cr + h264_chroma_qp(qm, cr_offset) + 1) >> 1);
                }
            } else {
                deblock_h264_luma_horizontal_edge(h, dest_y + 4 * e * luma_pitch, luma_pitch, strength,
                                                  (q + qm + 1) >> 1);
                if (!(e & 1) && !gray) {
                    chroma_edges<false>(h, dest_cb + 2 * e * chroma_pitch, dest_cr + 2 * e * chroma_pitch,
                                        chroma_pitch, strength, (qc_cb + h264_chroma_qp(qm, cb_offset) + 1) >> 1,
                                        (qc_cr + h264_chroma_qp(qm, cr_offset) + 1) >> 1);
                }
            }
        }
    }
}

void deblock_h264_macroblock_fast(H264DecoderState *h, int macroblock_x, int macroblock_y, uint8_t *dest_y,
                                  uint8_t *dest_cb, uint8_t *dest_cr, int luma_pitch, int chroma_pitch) {
    deblock_h264_macroblock(h, macroblock_x, macroblock_y, dest_y, dest_cb, dest_cr, luma_pitch, chroma_pitch);
}
