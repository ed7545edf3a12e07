// The in-band global header of MPEG-4 Part 2 video: everything before the
// first group-of-VOPs or VOP start code (visual object sequence, visual object
// and video object layer headers).
#include "codec/parser.h"

int mpeg4_video_split_headers(CodecSession *, const uint8_t *bytes, int size) {
    uint32_t shift = 0xFFFFFFFF;
    for (int i = 0; i < size; i++) {
        shift = (shift << 8) | bytes[i];
        if (shift == 0x000001B3 || shift == 0x000001B6) return i - 3;
    }
    return 0;
}
