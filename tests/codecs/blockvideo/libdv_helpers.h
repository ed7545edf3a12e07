// libdv through its C API: the independent DV encoder and decoder the DV
// tests compare against, and the natural-looking clips they code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace libdvtest {

// Planar pictures of one layout: plane 0 luma, 1 Cb, 2 Cr.
struct Planes {
    int width = 0, height = 0, chroma_width = 0, chroma_height = 0;
    std::vector<uint8_t> y, cb, cr;
};

// Frame n of a moving clip: soft gradients, texture and edges, as RGB.
std::vector<uint8_t> natural_rgb(int width, int height, int n);
// libdv encodes RGB pictures into DV frames; force_dct -1 lets it choose per
// block, 0 forces 8-8 and 1 the 2-4-8 transform.
std::string libdv_encode(bool pal, const std::vector<std::vector<uint8_t>> &rgb, int force_dct = -1);
// libdv encodes planar pictures (luma and chroma of the frame's layout,
// widened to its 4:2:2 input).
std::string libdv_encode_planar(bool pal, const std::vector<Planes> &pictures);
// libdv decodes every frame of a DV stream; its 4:2:2 output is taken back
// to the frame's chroma grid (4:1:1 columns, or the 4:2:0 rows of each
// field). Empty on a frame libdv refuses.
std::vector<Planes> libdv_decode(const std::string &dv, std::string *error = nullptr);
// Pictures of the layout cut from a raw planar stream.
std::vector<Planes> split_planar(const std::string &raw, int width, int height, bool is411);

}  // namespace libdvtest
