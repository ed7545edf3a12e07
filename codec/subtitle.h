// A decoded subtitle as subtitle decoders fill it and subtitle encoders read it.
#pragma once

#include <cstdint>

#include "util/memory.h"

struct SubtitleRect {
    int32_t x;
    int32_t y;
    int32_t w;
    int32_t h;
    int32_t colour_count;  // entries of palette
    uint8_t *bitmap;       // h rows of line_size bytes, one palette index per pixel
    int32_t line_size;
    uint32_t *palette;  // colour_count 0xAARRGGBB words
};

struct Subtitle {
    uint32_t format;             // meaning defined by the subtitle codecs
    int32_t start_display_time;  // milliseconds from the packet's time
    int32_t end_display_time;
    int32_t rect_count;
    SubtitleRect *rects;  // rect_count entries; each owns its bitmap and palette
};

// Releases both buffers of every rectangle, then the array; the count becomes 0.
inline void subtitle_free_rects(Subtitle *subtitle) {
    if (subtitle->rects) {
        for (int32_t i = 0; i < subtitle->rect_count; i++) {
            memory_free_and_clear(&subtitle->rects[i].bitmap);
            memory_free_and_clear(&subtitle->rects[i].palette);
        }
    }
    memory_free_and_clear(&subtitle->rects);
    subtitle->rect_count = 0;
}
