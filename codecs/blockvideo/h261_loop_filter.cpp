// The H.261 loop filter (the FIL macroblock types): the prediction of the
// current macroblock, just written at its output planes, is smoothed block
// by block before the residual is added.
#include "codec/media_enums.h"
#include "codecs/blockvideo/h261_decoder.h"
#include "codecs/blockvideo/mpeg_video_core.h"

void h261_loop_filter_macroblock(MpegVideoState *s) {
    // Only H.261 states carry the macroblock type that asks for the filter.
    if (s->output_format != MpegVideoFormat::H261) return;
    const H261State *h = reinterpret_cast<const H261State *>(s);
    // A skipped macroblock is a plain copy on both sides, whatever type the
    // macroblock before it left behind.
    if (s->macroblock_skipped) return;
    if (!(h->macroblock_type & H261TypeFlag::LoopFilter) || !s->output_planes[0]) return;
    const H261SmoothRoutine smooth = s->dsp_kit.h261_smooth_block;
    const int pitch = s->luma_pitch;
    uint8_t *y = s->output_planes[0];
    smooth(y, pitch);
    smooth(y + 8, pitch);
    smooth(y + 8 * pitch, pitch);
    smooth(y + 8 * pitch + 8, pitch);
    if (s->flags & CodecFlag::Gray) return;
    smooth(s->output_planes[1], s->chroma_pitch);
    smooth(s->output_planes[2], s->chroma_pitch);
}
