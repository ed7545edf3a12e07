// H.264 motion-compensated prediction of one macroblock, straight into the
// picture: the partition walk, plain or weighted prediction per partition,
// and the fetch of one partition from one reference (quarter-sample luma,
// eighth-sample chroma, edge emulation where a block reaches past the border
// the reference pictures carry).
#include "codecs/blockvideo/mpeg_video_core.h"
#include "codec/media_enums.h"
#include "codecs/h264/h264_internal.h"

namespace {

// Weighted-prediction entries by luma size; chroma is three further.
enum WeightSize { W16x16 = 0, W16x8 = 1, W8x16 = 2, W8x8 = 3, W8x4 = 4, W4x8 = 5, W4x4 = 6 };

// Cache hints for the next macroblock, which most likely reads its reference
// where this one's first vector points, one macroblock on: the columns past
// what this one read, row by row (short strided runs the hardware's stream
// detection does not follow).
void prefetch_next_reference(const H264DecoderState *h, int list) {
    const MpegVideoState &s = h->s;
    // Block 0's entry stands for the macroblock's first partition. Its vector is only a guess for
    // the next macroblock, so a wrong one costs cache traffic and never changes a sample.
    const int position = h264_block_cache_position[0];
    const int ref = h->reference_cache[list][position];
    // A negative index means this list is unused here, and the last macroblock of a row has no
    // right-hand neighbour to prepare for.
    if (ref < 0 || ref >= 48 || s.macroblock_x + 1 >= s.macroblock_columns) return;
    const Picture &r = h->ref_list[list][ref].picture;
    if (!r.planes[0] || !r.planes[1] || !r.planes[2]) return;
    const int16_t *mv = h->motion_vector_cache[list][position];
    const int width = 16 * s.macroblock_columns, height = 16 * s.macroblock_rows;
    // Kept inside the reference and its border, so the addresses are the planes'.
    auto inside = [](int v, int low, int high) { return v < low ? low : (v > high ? high : v); };
    const int luma_pitch = h->macroblock_luma_pitch, chroma_pitch = h->macroblock_chroma_pitch;
    // The vector is in quarter samples, so >> 2 gives whole ones: at macroblock_x 2 with mv[0] =
    // 10, x is 48 + 2 + 19 = 69. The upper limit, width + 15, is the last column of a 16-sample
    // border.
    const int x = inside(16 * (s.macroblock_x + 1) + (mv[0] >> 2) + 19, 0, width + 15);
    // Starts two lines above the block, where the six-tap luma filter begins reading. The limit
    // height - 5 leaves room for all 21 rows, the last of them then falling on line height + 15.
    const int y = inside(16 * s.macroblock_y + (mv[1] >> 2) - 2, -16, height - 5);
    s.dsp_kit.prefetch_rows(r.planes[0] + x + static_cast<ptrdiff_t>(y) * luma_pitch, luma_pitch, 21);
    // Adding 2 takes back the filter's two lines before halving, as chroma interpolation reads
    // nothing above its block. Nine rows are the block's eight and the one below.
    const int cx = inside(x >> 1, 0, (width >> 1) + 7), cy = inside((y + 2) >> 1, -8, (height >> 1) - 9);
    const ptrdiff_t offset = cx + static_cast<ptrdiff_t>(cy) * chroma_pitch;
    s.dsp_kit.prefetch_rows(r.planes[1] + offset, chroma_pitch, 9);
    s.dsp_kit.prefetch_rows(r.planes[2] + offset, chroma_pitch, 9);
}

// One partition from one reference; inlined into the partition step's
// plain path.
[[gnu::always_inline]] inline void direction_body(H264DecoderState *h, const CodecPicture *reference, int n, int square,
                                                  int chroma_height, int delta, int list, uint8_t *dest_y,
                                                  uint8_t *dest_cb, uint8_t *dest_cr, int x, int y,
                                                  const FixedPredictionRoutine *luma_routines,
                                                  ChromaEighthRoutine chroma_routine,
                                                  ChromaEighthPairRoutine chroma_pair) {
    MpegVideoState &s = h->s;
    const int16_t *mv = h->motion_vector_cache[list][h264_block_cache_position[n]];
    // x and y count chroma samples, that is, pairs of luma samples, so times 8 gives quarter luma
    // samples. With x = 28 and mv[0] = 5, mx is 229: luma column 57 and fraction 1, or chroma
    // column 28 and fraction 5 of 8.
    const int mx = mv[0] + 8 * x;
    int my = mv[1] + 8 * y;
    const Picture &r = reference->picture;
    // Without a luma plane nothing is predicted and the destination keeps what it held.
    if (!r.planes[0]) return;

    const int luma_pitch = h->macroblock_luma_pitch;
    // The arithmetic shift rounds down, which keeps the fraction positive left of or above the
    // picture: mx = -3 gives column -1 and fraction 1.
    const int fx = mx >> 2, fy = my >> 2;
    const int width = 16 * s.macroblock_columns;
    // Field macroblocks (of MBAFF frames or field pictures) read a field of half the height.
    const int field_mb = h->mbaff_field_macroblock | h->field_picture;
    const int height = (16 * s.macroblock_rows) >> field_mb;
    // The six-tap filter reads up to three samples past the block, so a fractional position may go
    // three samples less far into the border. Testing with 7 also narrows the margin at mx & 7 ==
    // 4, a whole luma position, which merely emulates sooner than necessary.
    const int mx_margin = h->edge_emulation_width - ((mx & 7) ? 3 : 0);
    const int my_margin = h->edge_emulation_height - ((my & 7) ? 3 : 0);
    const uint8_t *source = r.planes[0] + fx + static_cast<ptrdiff_t>(fy) * luma_pitch;
    // The test assumes a 16x16 block for every partition. A smaller one near the border may be
    // emulated although it would have fitted, but none that reaches too far is missed.
    if (fx < -mx_margin || fy < -my_margin || fx + 16 > width + mx_margin || fy + 16 > height + my_margin) {
        uint8_t *buffer = s.edge_emulation_buffer;
        // 21 is 16 samples plus two before and three after for the filter. The copy uses the
        // picture's own pitch, so the luma routines and delta work on it unchanged.
        edge_emulate_block(buffer, source - 2 - 2 * luma_pitch, luma_pitch, 21, 21, fx - 2, fy - 2, width, height);
        // Skips the two extra rows and columns, so that source again names the block's own first
        // sample.
        source = buffer + 2 + 2 * luma_pitch;
    }
    // Picks one of 16 routines, horizontal quarter first: mx & 3 = 1 and my & 3 = 2 give 1 + 8 =
    // 9.
    const int fraction = (mx & 3) + 4 * (my & 3);
    luma_routines[fraction](dest_y, source, luma_pitch);
    // An oblong partition is two squares with the same vector. delta is the byte distance between
    // them, 8 for 16x8 and 8 * luma_pitch for 8x16, and it applies to source and destination alike
    // because they share a pitch.
    if (!square) luma_routines[fraction](dest_y + delta, source + delta, luma_pitch);

    if (s.flags & CodecFlag::Gray) return;

    // Chroma of the other parity sits a quarter chroma line away.
    if (h->field_picture)
        my += 2 * ((s.macroblock_y & 1) - (reference->reference_fields == 2 ? 1 : 0));
    else if (h->mbaff_field_macroblock)
        my += 2 * ((s.macroblock_y & 1) - (h->reference_cache[list][h264_block_cache_position[n]] & 1));
    // Chroma reads one column and one row past its block (8 wide, 9 rows at most
    // counted conservatively); the reference carries half the luma border.
    const int chroma_pitch = h->macroblock_chroma_pitch;
    // The position comes from my again, not from fy, since the parity correction above may have
    // moved it. A my of 16 lowered to 14 reads from chroma row 1 at fraction 6 instead of row 2 at
    // fraction 0.
    const int cx = mx >> 3, cy = my >> 3;
    const int chroma_width = width >> 1, chroma_rows = height >> 1;
    const int chroma_margin_x = h->edge_emulation_width >> 1, chroma_margin_y = h->edge_emulation_height >> 1;
    // Nine samples are the widest chroma block, eight, and the one more that bilinear
    // interpolation reads. As for luma, smaller partitions are tested at the full size.
    const bool emulate = cx < -chroma_margin_x || cy < -chroma_margin_y || cx + 9 > chroma_width + chroma_margin_x ||
                         cy + 9 > chroma_rows + chroma_margin_y;
    const ptrdiff_t offset = cx + static_cast<ptrdiff_t>(cy) * chroma_pitch;
    const uint8_t *source_cb = r.planes[1] + offset, *source_cr = r.planes[2] + offset;
    if (emulate) {
        uint8_t *buffer = s.edge_emulation_buffer;
        // Cb and Cr take turns in the one buffer luma used too, so each plane must be predicted
        // before the next is copied in. That is why this branch calls the single-plane routine
        // twice.
        edge_emulate_block(buffer, source_cb, chroma_pitch, 9, 9, cx, cy, chroma_width, chroma_rows);
        chroma_routine(dest_cb, buffer, chroma_pitch, chroma_height, mx & 7, my & 7);
        edge_emulate_block(buffer, source_cr, chroma_pitch, 9, 9, cx, cy, chroma_width, chroma_rows);
        chroma_routine(dest_cr, buffer, chroma_pitch, chroma_height, mx & 7, my & 7);
    } else {
        // Both planes share position, pitch and fraction, so one call can predict them together
        // when neither needs emulation.
        chroma_pair(dest_cb, dest_cr, source_cb, source_cr, chroma_pitch, chroma_height, mx & 7, my & 7);
    }
}

}  // namespace

// The callable form of direction_body. partition_body inlines the body only for plain list 0
// prediction and comes through here for list 1 and for everything weighted.
void predict_h264_inter_direction(H264DecoderState *h, const CodecPicture *reference, int n, int square,
                                  int chroma_height, int delta, int list, uint8_t *dest_y, uint8_t *dest_cb,
                                  uint8_t *dest_cr, int x, int y, const FixedPredictionRoutine *luma_routines,
                                  ChromaEighthRoutine chroma_routine, ChromaEighthPairRoutine chroma_pair) {
    direction_body(h, reference, n, square, chroma_height, delta, list, dest_y, dest_cb, dest_cr, x, y, luma_routines,
                   chroma_routine, chroma_pair);
}

namespace {

// The partition step itself, inlined where the whole macroblock is one
// partition so its constant shape folds into it.
[[gnu::always_inline]] inline void partition_body(
    H264DecoderState *h, int n, int square, int chroma_height, int delta, uint8_t *dest_y, uint8_t *dest_cb,
    uint8_t *dest_cr, int x_offset, int y_offset, const FixedPredictionRoutine *luma_store,
    ChromaEighthRoutine chroma_store, const FixedPredictionRoutine *luma_blend, ChromaEighthRoutine chroma_blend,
    const WeightedPredictionRoutine *weighted, const BiWeightedPredictionRoutine *bi_weighted, int use_list0,
    int use_list1, ChromaEighthPairRoutine chroma_pair_store, ChromaEighthPairRoutine chroma_pair_blend) {
    MpegVideoState &s = h->s;
    const int luma_pitch = h->macroblock_luma_pitch, chroma_pitch = h->macroblock_chroma_pitch;
    dest_y += 2 * x_offset + 2 * y_offset * luma_pitch;
    dest_cb += x_offset + y_offset * chroma_pitch;
    dest_cr += x_offset + y_offset * chroma_pitch;
    const int x = x_offset + 8 * s.macroblock_x;
    const int y = y_offset + 8 * (s.macroblock_y >> (h->mbaff_field_macroblock | h->field_picture));
    const int position = h264_block_cache_position[n];
    const int ref0 = h->reference_cache[0][position], ref1 = h->reference_cache[1][position];
    // A list predicts only where its reference index is set: spatial direct
    // drops a list whose neighbours never use it. Indices past the tables
    // never come from a checked stream; the guard keeps damage out of them.
    use_list0 = use_list0 && ref0 >= 0;
    use_list1 = use_list1 && ref1 >= 0;
    // Either index being out of range leaves the whole partition unpredicted, even if it belongs
    // to a list the partition does not use.
    if (ref0 >= 48 || ref1 >= 48) return;
    // Field macroblocks weigh by field order counts of their own parity.
    int implicit = 32;
    if (h->use_weight == 2 && use_list0 && use_list1) {
        // Field macroblocks name the field views, which start at entry 16 of the lists, while
        // their weight table starts at 0. Reference 18 therefore uses row 2. Lower indices keep
        // the neutral 32.
        if (h->mbaff_field_macroblock)
            implicit = ref0 >= 16 && ref1 >= 16 ? h->field_implicit_weight[s.macroblock_y & 1][ref0 - 16][ref1 - 16] : 32;
        else
            implicit = h->implicit_weight[ref0][ref1];
    }

    // An implicit weight of 32 out of 64 on each side is the plain average, (32a + 32b + 32) >> 6
    // being (a + b + 1) >> 1, so it takes the cheaper blend. Implicit mode never weights a
    // partition with a single list.
    const bool weighted_path = h->use_weight == 1 || (h->use_weight == 2 && use_list0 && use_list1 && implicit != 32);
    if (!weighted_path) {
        if (use_list0)
            direction_body(h, &h->ref_list[0][ref0], n, square, chroma_height, delta, 0, dest_y, dest_cb, dest_cr, x, y,
                           luma_store, chroma_store, chroma_pair_store);
        // List 1 averages into what list 0 has just stored, so list 0 must come first. Used alone,
        // it has to store, or it would mix with old picture content.
        if (use_list1) {
            const bool blend = use_list0 != 0;
            predict_h264_inter_direction(h, &h->ref_list[1][ref1], n, square, chroma_height, delta, 1, dest_y, dest_cb,
                                         dest_cr, x, y, blend ? luma_blend : luma_store,
                                         blend ? chroma_blend : chroma_store,
                                         blend ? chroma_pair_blend : chroma_pair_store);
        }
        return;
    }

    if (use_list0 && use_list1) {
        uint8_t *scratch = s.prediction_scratch;
        // Cb and Cr lie side by side, eight bytes apart, in the first eight chroma rows of the
        // scratch area, with luma after them. This needs a chroma pitch of at least 16.
        uint8_t *tmp_y = scratch + 8 * chroma_pitch, *tmp_cb = scratch, *tmp_cr = scratch + 8;
        // Both predictions are stored unblended, list 0 in the picture and list 1 in the scratch
        // area, because the weights must act on each one separately. The weighting then leaves its
        // result in the picture.
        predict_h264_inter_direction(h, &h->ref_list[0][ref0], n, square, chroma_height, delta, 0, dest_y, dest_cb,
                                     dest_cr, x, y, luma_store, chroma_store, chroma_pair_store);
        predict_h264_inter_direction(h, &h->ref_list[1][ref1], n, square, chroma_height, delta, 1, tmp_y, tmp_cb,
                                     tmp_cr, x, y, luma_store, chroma_store, chroma_pair_store);
        if (h->use_weight == 2) {
            // The two weights always add up to 64, matching a denominator exponent of 5 per list:
            // an implicit weight of 43 leaves 21 for list 1. Implicit weighting has no offsets.
            const int w0 = implicit, w1 = 64 - w0;
            bi_weighted[0](dest_y, tmp_y, luma_pitch, 5, w0, w1, 0);
            // bi_weighted already points at this partition's luma entry, so index 3 is the chroma
            // block of half its width and height: from W16x8 (1) it reaches 4, an 8x4 block.
            bi_weighted[3](dest_cb, tmp_cb, chroma_pitch, 5, w0, w1, 0);
            bi_weighted[3](dest_cr, tmp_cr, chroma_pitch, 5, w0, w1, 0);
        } else {
            // Explicit weights are looked up per list by reference index. The routine takes a
            // single offset, so the sum of both lists' offsets is passed.
            bi_weighted[0](dest_y, tmp_y, luma_pitch, h->luma_log2_weight_denom, h->luma_weight[0][ref0],
                           h->luma_weight[1][ref1], h->luma_offset[0][ref0] + h->luma_offset[1][ref1]);
            for (int k = 0; k < 2; k++)
                bi_weighted[3](k ? dest_cr : dest_cb, k ? tmp_cr : tmp_cb, chroma_pitch, h->chroma_log2_weight_denom,
                               h->chroma_weight[0][ref0][k], h->chroma_weight[1][ref1][k],
                               h->chroma_offset[0][ref0][k] + h->chroma_offset[1][ref1][k]);
        }
        return;
    }

    // Only explicit weighting with one list gets this far, since implicit weighting requires both
    // and has returned above.
    const int list = use_list1 ? 1 : 0;
    const int ref = list ? ref1 : ref0;
    predict_h264_inter_direction(h, &h->ref_list[list][ref], n, square, chroma_height, delta, list, dest_y, dest_cb,
                                 dest_cr, x, y, luma_store, chroma_store, chroma_pair_store);
    // Weights the stored prediction in place, so it must follow the call above. Luma is weighted
    // regardless, chroma only if use_weight_chroma is set.
    weighted[0](dest_y, luma_pitch, h->luma_log2_weight_denom, h->luma_weight[list][ref], h->luma_offset[list][ref]);
    if (h->use_weight_chroma)
        for (int k = 0; k < 2; k++)
            weighted[3](k ? dest_cr : dest_cb, chroma_pitch, h->chroma_log2_weight_denom, h->chroma_weight[list][ref][k],
                        h->chroma_offset[list][ref][k]);
}

}  // namespace

// The callable form of partition_body, used for every shape smaller than the whole macroblock so
// that the large body is not inlined at each call.
void predict_h264_inter_partition(H264DecoderState *h, int n, int square, int chroma_height, int delta, uint8_t *dest_y,
                                  uint8_t *dest_cb, uint8_t *dest_cr, int x_offset, int y_offset,
                                  const FixedPredictionRoutine *luma_store, ChromaEighthRoutine chroma_store,
                                  const FixedPredictionRoutine *luma_blend, ChromaEighthRoutine chroma_blend,
                                  const WeightedPredictionRoutine *weighted,
                                  const BiWeightedPredictionRoutine *bi_weighted, int use_list0, int use_list1,
                                  ChromaEighthPairRoutine chroma_pair_store,
                                  ChromaEighthPairRoutine chroma_pair_blend) {
    partition_body(h, n, square, chroma_height, delta, dest_y, dest_cb, dest_cr, x_offset, y_offset, luma_store,
                   chroma_store, luma_blend, chroma_blend, weighted, bi_weighted, use_list0, use_list1,
                   chroma_pair_store, chroma_pair_blend);
}

// Walks the macroblock's partitions and predicts each into the picture. The macroblock type and
// the vector and reference caches must be filled beforehand, as every step below reads them.
// Routine tables are indexed by size: luma 0, 1, 2 for squares of 16, 8 and 4, chroma 0, 1, 2 for
// widths of 8, 4 and 2.
void predict_h264_inter_macroblock(H264DecoderState *h, uint8_t *dest_y, uint8_t *dest_cb, uint8_t *dest_cr,
                                   FixedPredictionRoutine (*luma_store)[16], const ChromaEighthRoutine *chroma_store,
                                   FixedPredictionRoutine (*luma_blend)[16], const ChromaEighthRoutine *chroma_blend,
                                   const WeightedPredictionRoutine *weighted,
                                   const BiWeightedPredictionRoutine *bi_weighted) {
    MpegVideoState &s = h->s;
    const int xy = s.macroblock_x + s.macroblock_y * s.macroblock_pitch;
    const uint32_t type = s.this_picture.macroblock_types[xy];
    const int luma_pitch = h->macroblock_luma_pitch;
    using F = MacroblockTypeFlag;
    auto lists = [&](uint32_t t, int part, int list) { return h264_uses_list(t, part, list) ? 1 : 0; };
    const ChromaEighthPairRoutine *pair_store = s.dsp_kit.chroma_eighth_pair_store;
    const ChromaEighthPairRoutine *pair_blend = s.dsp_kit.chroma_eighth_pair_blend;

    if (type & F::Partition16x16) {
        partition_body(h, 0, 1, 8, 0, dest_y, dest_cb, dest_cr, 0, 0, luma_store[0], chroma_store[0], luma_blend[0],
                       chroma_blend[0], weighted + W16x16, bi_weighted + W16x16, lists(type, 0, 0), lists(type, 0, 1),
                       pair_store[0], pair_blend[0]);
    } else if (type & F::Partition16x8) {
        // n is the partition's first 4x4 block in coding order, 0 or 8, and selects its vector and
        // reference. The y offset of 4 chroma rows is 8 luma lines, and each half is two 8x8
        // squares side by side.
        for (int part = 0; part < 2; part++)
            predict_h264_inter_partition(h, 8 * part, 0, 4, 8, dest_y, dest_cb, dest_cr, 0, 4 * part, luma_store[1],
                                         chroma_store[0], luma_blend[1], chroma_blend[0], weighted + W16x8,
                                         bi_weighted + W16x8, lists(type, part, 0), lists(type, part, 1), pair_store[0],
                                         pair_blend[0]);
    } else if (type & F::Partition8x16) {
        // The right half begins at block 4, and its two 8x8 squares lie one above the other, hence
        // a delta of eight lines.
        for (int part = 0; part < 2; part++)
            predict_h264_inter_partition(h, 4 * part, 0, 8, 8 * luma_pitch, dest_y, dest_cb, dest_cr, 4 * part, 0,
                                         luma_store[1], chroma_store[1], luma_blend[1], chroma_blend[1],
                                         weighted + W8x16, bi_weighted + W8x16, lists(type, part, 0),
                                         lists(type, part, 1), pair_store[1], pair_blend[1]);
    } else {
        // A skipped or direct macroblock whose motion varies by 8x8 block
        // predicts its blocks by the direct shape: 8x8 under the 8x8
        // inference, else 4x4 (equal vectors in a block predict the same either way).
        const bool whole_direct = (type & F::Direct) != 0;
        // In a sub-macroblock type Partition16x16 means an undivided 8x8 block; with no partition
        // flag the walk falls through to 4x4. Both lists are claimed here, and partition_body
        // drops whichever has a negative reference index.
        const uint32_t direct_sub = (h->active_sps.direct_8x8_inference_flag ? uint32_t{F::Partition16x16} : 0u) |
                                    F::List0First | F::List1First;
        for (int i = 0; i < 4; i++) {
            const uint32_t sub = whole_direct ? direct_sub : h->submacroblock_types[i];
            // For i = 3 this gives n = 12 and offsets 4 and 4 in chroma samples, the lower right
            // 8x8 block.
            const int n = 4 * i, x = 4 * (i & 1), y = 2 * (i & 2);
            const int l0 = lists(sub, 0, 0), l1 = lists(sub, 0, 1);
            if (sub & F::Partition16x16) {
                predict_h264_inter_partition(h, n, 1, 4, 0, dest_y, dest_cb, dest_cr, x, y, luma_store[1],
                                             chroma_store[1], luma_blend[1], chroma_blend[1], weighted + W8x8,
                                             bi_weighted + W8x8, l0, l1, pair_store[1], pair_blend[1]);
            } else if (sub & F::Partition16x8) {
                // Two 8x4 halves. The lower one starts at the block's third 4x4 block, two chroma
                // rows down, and each is two 4x4 squares four bytes apart.
                for (int j = 0; j < 2; j++)
                    predict_h264_inter_partition(h, n + 2 * j, 0, 2, 4, dest_y, dest_cb, dest_cr, x, y + 2 * j,
                                                 luma_store[2], chroma_store[1], luma_blend[2], chroma_blend[1],
                                                 weighted + W8x4, bi_weighted + W8x4, l0, l1, pair_store[1],
                                                 pair_blend[1]);
            } else if (sub & F::Partition8x16) {
                // Two 4x8 halves, starting at the first and second 4x4 block, each made of two
                // squares four lines apart.
                for (int j = 0; j < 2; j++)
                    predict_h264_inter_partition(h, n + j, 0, 4, 4 * luma_pitch, dest_y, dest_cb, dest_cr, x + 2 * j, y,
                                                 luma_store[2], chroma_store[2], luma_blend[2], chroma_blend[2],
                                                 weighted + W4x8, bi_weighted + W4x8, l0, l1, pair_store[2],
                                                 pair_blend[2]);
            } else {
                // Four 4x4 blocks with 2x2 chroma each: j = 3 adds 2 and 2 to the offsets, four
                // luma samples right and down. W4x4 plus three makes 9, so the weighting tables
                // need ten entries.
                for (int j = 0; j < 4; j++)
                    predict_h264_inter_partition(h, n + j, 1, 2, 0, dest_y, dest_cb, dest_cr, x + 2 * (j & 1),
                                                 y + (j & 2), luma_store[2], chroma_store[2], luma_blend[2],
                                                 chroma_blend[2], weighted + W4x4, bi_weighted + W4x4, l0, l1,
                                                 pair_store[2], pair_blend[2]);
            }
        }
    }
    // The prefetch works out its addresses in frame lines from macroblock_y, which would not fit
    // field lines or macroblock pairs, so only plain frame pictures use it.
    if (!h->mbaff_frame && !h->mbaff_field_macroblock && !h->field_picture)
        for (int list = 0; list < h->list_count; list++) prefetch_next_reference(h, list);
}
