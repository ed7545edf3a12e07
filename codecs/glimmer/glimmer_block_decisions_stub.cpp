// Block decisions until the motion search lands: every block of a predicted
// picture is an inter block with vector (0, 0) on the newest reference.
#include "codecs/glimmer/glimmer_block_tree.h"
#include "codecs/glimmer/glimmer_common.h"
#include "codecs/glimmer/glimmer_encoder.h"
#include "codecs/glimmer/glimmer_state.h"
#include "util/log.h"

int glimmer_encoder_code_blocks(GlimmerState *g, int search) {
    const int W = glimmer_block_grid_width(g), H = glimmer_block_grid_height(g);
    if (search && !g->is_key_picture)
        for (int i = 0; i < W * H; i++) g->blocks[i] = GlimmerBlock{0, 0, 0, {128, 128, 128}, 0, 0};
    for (int y = 0; y < g->block_rows; y++) {
        if (g->coder.end - g->coder.position < int64_t(g->block_columns) * 768) {
            log_message(g->session, LogLevel::Error, "glimmer: the output buffer is too small for the block tree\n");
            return -1;
        }
        for (int x = 0; x < g->block_columns; x++) glimmer_write_block_tree(g, 0, x, y);
    }
    return 0;
}
