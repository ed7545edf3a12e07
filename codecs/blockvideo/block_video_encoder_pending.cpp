// Entry points of the block-video encoder that are still being written. Each
// group is removed when its real implementation lands; until then the
// encoders stay unregistered, so nothing reaches these.
#include "codecs/blockvideo/block_video_encoder.h"
#include "codecs/blockvideo/h263_encoder.h"

// --- encinit: set-up and the picture loop
// --- end encinit

// --- h263enc: H.261 and H.263-family writers
int h261_size_code(int, int) { return -1; }
void h261_encoder_init(MpegVideoState *) {}
void h261_encoder_write_picture_header(MpegVideoState *, int) {}
void h261_encoder_start_macroblock(MpegVideoState *) {}
void h261_encoder_write_macroblock(MpegVideoState *, int16_t[6][64], int, int) {}
int h263_format_code(int, int) { return 7; }
void h263_encoder_init(MpegVideoState *) {}
void h263_encoder_write_picture_header(MpegVideoState *, int) {}
void flash_h263_encoder_write_picture_header(MpegVideoState *, int) {}
void h263_write_gob_header(MpegVideoState *, int) {}
void h263_encoder_write_macroblock(MpegVideoState *, int16_t[6][64], int, int) {}
void h263_prepare_macroblock_quantisers(MpegVideoState *) {}
// --- end h263enc

