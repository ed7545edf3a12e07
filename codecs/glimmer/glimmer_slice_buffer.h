// The decoder's line pool: only the transform rows a picture still needs are
// held, each in a line taken from a free stack on first use and given back
// once its block row is written. Lines are allocated once, at creation.
#pragma once

#include <cstdint>

struct DspKit;
struct GlimmerComposeCursor;

struct GlimmerSliceBuffer {
    int32_t **rows;        // row_count entries: the row's line or null
    int32_t **free_lines;  // pool_size entries
    int32_t free_top;      // -1 when empty
    int32_t row_count;     // luma rows
    int32_t row_width;     // luma width: samples per line
    int32_t pool_size;
    int32_t *base;         // the transform buffer (not used for lines)
    int32_t *line_memory;  // every line, in one block
};

// Lines a pool needs for the decoder's schedule: (16 >> depth) + L (L + 3) + 1.
int glimmer_line_pool_size(int block_depth, int levels);
// 0, or -1 when memory runs out (the pool is then empty and safe to destroy).
int glimmer_line_pool_create(GlimmerSliceBuffer *pool, int row_count, int row_width, int pool_size, int32_t *base);
void glimmer_line_pool_destroy(GlimmerSliceBuffer *pool);

// The row's line, taken from the free stack when it has none (contents are
// whatever the line last held). Null when the row is out of range or the pool
// is dry: callers treat that as a damaged picture (never happens with the
// sizes glimmer_line_pool_size gives).
int32_t *glimmer_line_pool_fetch(GlimmerSliceBuffer *pool, int row);
// Gives back the row's line; rows out of range or holding none are ignored.
void glimmer_line_pool_release(GlimmerSliceBuffer *pool, int row);
// Releases every held row, in increasing order.
void glimmer_line_pool_flush(GlimmerSliceBuffer *pool);
// Whether every line is back on the free stack.
bool glimmer_line_pool_complete(const GlimmerSliceBuffer *pool);

// Incremental vertical synthesis of one decomposition step over pool rows
// (row r of the step is pool row r * row_step). height and width are the
// step's; mirror() reflects over 0..height-1. Each returns 0, or -1 when a
// fetch failed.
int glimmer_cursor_start_53(GlimmerComposeCursor *c, GlimmerSliceBuffer *pool, int height, int row_step);
int glimmer_cursor_start_97(GlimmerComposeCursor *c, GlimmerSliceBuffer *pool, int height, int row_step);
int glimmer_cursor_advance_53(GlimmerComposeCursor *c, GlimmerSliceBuffer *pool, int width, int height, int row_step);
int glimmer_cursor_advance_97(const DspKit *dsp, GlimmerComposeCursor *c, GlimmerSliceBuffer *pool, int width,
                              int height, int row_step);
