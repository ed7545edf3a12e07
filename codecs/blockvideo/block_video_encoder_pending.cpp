// Entry points of the block-video encoder that are still being written. Each
// group is removed when its real implementation lands; until then the
// encoders stay unregistered, so nothing reaches these.
#include "codecs/blockvideo/block_video_encoder.h"
#include "codecs/blockvideo/h263_encoder.h"

// --- encinit: set-up and the picture loop
// --- end encinit


