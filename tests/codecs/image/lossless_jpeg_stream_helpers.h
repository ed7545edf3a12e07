// A small writer of lossless (predictive) JPEG streams for the decoder
// tests: any component count and sampling factors, one or several scans,
// the seven predictors and restart intervals, with the typical DC tables.
// Samples are 8-bit, or 9-bit "reversible colour" values for the RGB path.
#pragma once

#include <cstdint>
#include <vector>

namespace ljpeg_test {

struct Component {
    int h = 1, v = 1;
    int width = 0, height = 0;   // samples of this component
    std::vector<int> samples;    // width * height
};

struct StreamOptions {
    int precision = 8;
    int predictor = 1;
    std::vector<std::vector<int>> scans;  // component indices per scan; empty: one scan of all
    int restart_interval = 0;             // units between restart markers
    bool ljif_rgb = false;                // an LJIF segment asking for its colour transform (9-bit values)
    int frame_components = -1;            // SOF component count if not the list's size
};

// The whole stream, SOI to EOI. Every component's width and height must be
// the unit grid's (ceil(frame size / max factor) x factor): the writer
// codes the samples it is given.
std::vector<uint8_t> write_stream(int width, int height, const std::vector<Component> &components,
                                  const StreamOptions &options);

// The prediction the decoder uses (a left, b above, c above-left).
int predict(int predictor, int a, int b, int c);

}  // namespace ljpeg_test
