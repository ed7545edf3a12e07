// Annex J deblocking, run per macroblock right after its reconstruction.
// Across the picture every horizontal edge is filtered before the vertical
// edges that share its samples, so the vertical edges of a macroblock's lower
// half (and of its chroma blocks) wait until the macroblock below has had its
// top edge filtered; the last row does them at once.
#include "codecs/blockvideo/h263_syntax.h"

namespace {

// Quantiser of a coded macroblock, 0 for one that was not coded.
int coded_quantiser(const MpegVideoState *s, int mb) {
    const uint32_t *types = s->this_picture.macroblock_types;
    const int8_t *q = s->this_picture.quantiser_table;
    if (types && (types[mb] & MacroblockType::Skip)) return 0;
    if (!q) return s->quantiser;
    int v = q[mb];
    return v < 1 ? 0 : (v > 31 ? 31 : v);
}

}  // namespace

void h263_loop_filter_macroblock(MpegVideoState *s) {
    const DspKit &kit = s->dsp_kit;
    const int ls = s->luma_pitch, cs = s->chroma_pitch;
    uint8_t *y = s->output_planes[0], *cb = s->output_planes[1], *cr = s->output_planes[2];
    const int mb = s->macroblock_x + s->macroblock_y * s->macroblock_pitch;
    const uint8_t *chroma_map = s->chroma_quantiser_map;
    auto chroma_q = [chroma_map](int q) { return chroma_map ? chroma_map[q] : q; };
    const bool last_row = s->macroblock_y + 1 == s->macroblock_rows;

    int qc = s->macroblock_skipped ? 0 : coded_quantiser(s, mb);
    if (!s->macroblock_skipped && qc == 0) qc = s->quantiser;
    // The macroblock's inner horizontal edge.
    if (qc) {
        kit.h263_deblock_horizontal_edge(y + 8 * ls, ls, qc);
        kit.h263_deblock_horizontal_edge(y + 8 * ls + 8, ls, qc);
    }
    if (s->macroblock_y > 0) {
        const int above = mb - s->macroblock_pitch;
        const int qt = coded_quantiser(s, above);
        const int q = qc ? qc : qt;
        if (q) {
            kit.h263_deblock_horizontal_edge(y, ls, q);
            kit.h263_deblock_horizontal_edge(y + 8, ls, q);
            kit.h263_deblock_horizontal_edge(cb, cs, chroma_q(q));
            kit.h263_deblock_horizontal_edge(cr, cs, chroma_q(q));
        }
        // The delayed vertical edges of the macroblock above: its inner one
        // in the lower half, its left one in the lower half and in chroma.
        if (qt) kit.h263_deblock_vertical_edge(y - 8 * ls + 8, ls, qt);
        if (s->macroblock_x > 0) {
            const int ql = coded_quantiser(s, above - 1);
            const int qd = qt ? qt : ql;
            if (qd) {
                kit.h263_deblock_vertical_edge(y - 8 * ls, ls, qd);
                kit.h263_deblock_vertical_edge(cb - 8 * cs, cs, chroma_q(qd));
                kit.h263_deblock_vertical_edge(cr - 8 * cs, cs, chroma_q(qd));
            }
        }
    }
    if (qc) {
        kit.h263_deblock_vertical_edge(y + 8, ls, qc);
        if (last_row) kit.h263_deblock_vertical_edge(y + 8 * ls + 8, ls, qc);
    }
    if (s->macroblock_x > 0) {
        const int ql = coded_quantiser(s, mb - 1);
        const int qd = qc ? qc : ql;
        if (qd) {
            kit.h263_deblock_vertical_edge(y, ls, qd);
            if (last_row) {
                kit.h263_deblock_vertical_edge(y + 8 * ls, ls, qd);
                kit.h263_deblock_vertical_edge(cb, cs, chroma_q(qd));
                kit.h263_deblock_vertical_edge(cr, cs, chroma_q(qd));
            }
        }
    }
}
