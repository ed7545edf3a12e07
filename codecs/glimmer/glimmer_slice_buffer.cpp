// The decoder's line pool and the incremental synthesis over its rows.
#include "codecs/glimmer/glimmer_slice_buffer.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "codecs/glimmer/glimmer_lifting.h"
#include "codecs/glimmer/glimmer_wavelet.h"
#include "dsp/dsp_kit.h"

// Lends a fixed set of line buffers to transform rows on demand and lets the lifting cursors run
// over them. Creation cuts one block into lines and puts them on a stack; a fetch pops a line for
// a row that has none, and a release pushes it back, so a line is either on the stack or held by
// one row. The cursor functions wrap the pool in PoolRows, so advancing a cursor is also what
// takes lines. With depth 0 and five levels the size is 16 + 5 * 8 + 1 = 57 lines.
int glimmer_line_pool_size(int block_depth, int levels) { return (16 >> block_depth) + levels * (levels + 3) + 1; }

int glimmer_line_pool_create(GlimmerSliceBuffer *pool, int row_count, int row_width, int pool_size, int32_t *base) {
    // Clearing first lets the failure path below hand the struct to destroy, which frees null
    // pointers harmlessly.
    std::memset(pool, 0, sizeof(*pool));
    pool->free_top = -1;
    if (row_count <= 0 || row_width <= 0 || pool_size <= 0) return -1;
    pool->rows = static_cast<int32_t **>(std::calloc(static_cast<size_t>(row_count), sizeof(int32_t *)));
    pool->free_lines = static_cast<int32_t **>(std::calloc(static_cast<size_t>(pool_size), sizeof(int32_t *)));
    pool->line_memory = static_cast<int32_t *>(
        std::malloc(static_cast<size_t>(pool_size) * static_cast<size_t>(row_width) * sizeof(int32_t)));
    if (!pool->rows || !pool->free_lines || !pool->line_memory) {
        glimmer_line_pool_destroy(pool);
        return -1;
    }
    for (int i = 0; i < pool_size; i++)
        pool->free_lines[i] = pool->line_memory + static_cast<size_t>(i) * static_cast<size_t>(row_width);
    pool->row_count = row_count;
    pool->row_width = row_width;
    pool->pool_size = pool_size;
    // The stack starts full, so the first fetch takes the line with the highest index.
    pool->free_top = pool_size - 1;
    pool->base = base;
    return 0;
}

void glimmer_line_pool_destroy(GlimmerSliceBuffer *pool) {
    std::free(pool->rows);
    std::free(pool->free_lines);
    std::free(pool->line_memory);
    std::memset(pool, 0, sizeof(*pool));
    pool->free_top = -1;
}

int32_t *glimmer_line_pool_fetch(GlimmerSliceBuffer *pool, int row) {
    if (row < 0 || row >= pool->row_count) return nullptr;
    int32_t *line = pool->rows[row];
    // A row keeps its line until release, so repeated fetches return the same samples.
    if (line) return line;
    if (pool->free_top < 0) return nullptr;
    line = pool->free_lines[pool->free_top--];
    pool->rows[row] = line;
    return line;
}

void glimmer_line_pool_release(GlimmerSliceBuffer *pool, int row) {
    if (row < 0 || row >= pool->row_count || !pool->rows[row]) return;
    // The push cannot overflow, because a held line left its stack slot when it was fetched.
    pool->free_lines[++pool->free_top] = pool->rows[row];
    pool->rows[row] = nullptr;
}

void glimmer_line_pool_flush(GlimmerSliceBuffer *pool) {
    for (int row = 0; row < pool->row_count; row++)
        if (pool->rows[row]) glimmer_line_pool_release(pool, row);
}

bool glimmer_line_pool_complete(const GlimmerSliceBuffer *pool) {
    if (pool->free_top != pool->pool_size - 1) return false;
    for (int row = 0; row < pool->row_count; row++)
        if (pool->rows[row]) return false;
    return true;
}

namespace {

struct PoolRows {
    GlimmerSliceBuffer *pool;
    int row_step;
    // With row_step 4, step rows 0, 1 and 2 are pool rows 0, 4 and 8, so steps of different levels
    // meet in the same lines.
    int32_t *operator()(int r) const { return glimmer_line_pool_fetch(pool, r * row_step); }
};

}  // namespace

int glimmer_cursor_start_53(GlimmerComposeCursor *c, GlimmerSliceBuffer *pool, int height, int row_step) {
    return glimmer_lifting::start53(c, PoolRows{pool, row_step}, height);
}

int glimmer_cursor_start_97(GlimmerComposeCursor *c, GlimmerSliceBuffer *pool, int height, int row_step) {
    return glimmer_lifting::start97(c, PoolRows{pool, row_step}, height);
}

int glimmer_cursor_advance_53(GlimmerComposeCursor *c, GlimmerSliceBuffer *pool, int width, int height, int row_step) {
    return glimmer_lifting::advance53(c, PoolRows{pool, row_step}, width, height);
}

int glimmer_cursor_advance_97(const DspKit *dsp, GlimmerComposeCursor *c, GlimmerSliceBuffer *pool, int width,
                              int height, int row_step) {
    // The 9/7 step takes its row kernels from the DSP table, while the 5/3 step above is given
    // none.
    return glimmer_lifting::advance97(c, PoolRows{pool, row_step}, width, height, dsp->wavelet_vertical_compose,
                                      dsp->wavelet_horizontal_compose);
}
