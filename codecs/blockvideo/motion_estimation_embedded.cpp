// Motion search of one block for embedding encoders, on the shared search engine.
#include "codecs/blockvideo/motion_estimation_embedded.h"

#include "codecs/blockvideo/motion_estimation_internal.h"
#include "codecs/blockvideo/mpeg_video_state.h"
#include "dsp/dsp_kit.h"

// Fills a SearchBlock from the caller's block and the state, runs the whole-sample search, and
// hands its displacement to the sub-sample refinement, which writes the vector. Both stages add a
// rate to their scores, so the chosen vector is scored once more by distortion alone for the
// return value. The value-initialised SearchBlock leaves rows at 0 and quick false, so all size
// rows are compared and refinement tries all eight neighbours.
int motion_estimation_embedded_search(MpegVideoState *s, const EmbeddedSearchBlock &block, int *vx, int *vy) {
    const DspKit &kit = s->dsp_kit;
    const int index = block.size == 16 ? 0 : 1;
    SearchBlock b{};
    b.s = s;
    b.source = block.source;
    b.reference = block.reference;
    b.scratch = s->search_scratch;
    b.stride = block.stride;
    b.size = block.size;
    b.shift = s->quarter_sample_vectors ? 2 : 1;
    // The whole-sample search scores (0, 0) without a window test, so each bound is pulled to
    // include zero.
    b.x_min = block.x_min > 0 ? 0 : block.x_min;
    b.y_min = block.y_min > 0 ? 0 : block.y_min;
    b.x_max = block.x_max < 0 ? 0 : block.x_max;
    b.y_max = block.y_max < 0 ? 0 : block.y_max;
    b.vx_min = b.x_min * (1 << b.shift);
    b.vx_max = b.x_max * (1 << b.shift);
    b.vy_min = b.y_min * (1 << b.shift);
    b.vy_max = b.y_max * (1 << b.shift);
    b.pred_x = block.pred_x;
    b.pred_y = block.pred_y;
    b.penalty = s->penalty_factor;
    b.sub_penalty = s->subsample_penalty_factor;
    b.compare = kit.chosen_motion_compare[index] ? kit.chosen_motion_compare[index] : kit.compare_abs_diff[index];
    b.sub_compare = kit.chosen_compare_c[index] ? kit.chosen_compare_c[index] : kit.compare_abs_diff[index];
    int x = 0, y = 0;
    search_whole_samples(b, s->motion_estimation_method, block.candidates, block.candidate_count, &x, &y);
    search_refine(b, x, y, vx, vy);

    // Final score: distortion of the chosen prediction by the macroblock compare.
    CompareRoutine final_compare[5] = {};
    DspKit &writable = s->dsp_kit;
    if (dsp_kit_select_compare(&writable, final_compare, s->macroblock_compare) < 0 || !final_compare[index])
        final_compare[index] = b.sub_compare;
    // Mask of the fraction bits: 1 for half samples, 3 for quarter samples.
    const int unit = (1 << b.shift) - 1;
    if ((*vx & unit) == 0 && (*vy & unit) == 0)
        return final_compare[index](s, b.source, b.reference + (*vx >> b.shift) + (*vy >> b.shift) * b.stride, b.stride,
                                    block.size);
    // Refinement overwrites scratch at many positions it tries, so the winner's prediction must be
    // formed again here.
    search_predict(b, b.scratch, *vx, *vy);
    return final_compare[index](s, b.source, b.scratch, b.stride, block.size);
}
