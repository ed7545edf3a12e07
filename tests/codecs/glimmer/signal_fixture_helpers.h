// A Glimmer state laid out by hand for the transform, quantiser and
// prediction tests: planes and subbands as the codec lays them out, the plain
// kit, and pictures in plain memory with a border and guard bytes around.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "codec/codec_session.h"
#include "codecs/glimmer/glimmer_state.h"

namespace glimmer_signal_test {

struct PictureMemory {
    std::vector<uint8_t> bytes;
    void attach(Picture *p, int width, int height, int line, uint8_t guard);
};

struct Fixture {
    CodecSession session{};
    std::unique_ptr<GlimmerState> state;
    std::vector<int32_t> transform;
    PictureMemory current, references[2];
    int width, height, line;

    Fixture(int w, int h, int kind, int levels, int depth);
    ~Fixture();
    GlimmerState *g() { return state.get(); }
    int plane_width(int p) const { return p ? width >> 1 : width; }
    int plane_height(int p) const { return p ? height >> 1 : height; }
    // Fills a reference picture's planes with a smooth pattern plus noise.
    void fill_reference(int index, unsigned seed);
    // Random blocks: vectors within +-range, some intra, references below count.
    void random_blocks(std::mt19937 &rng, int range, int reference_count);
};

// Lays out a W x H plane's subbands over buffer (row pitch W) for levels.
void layout_plane(GlimmerPlane *plane, int32_t *buffer, int W, int H, int levels);

}  // namespace glimmer_signal_test
