// MPEG-1/2 video pictures made and read for the end-to-end checks: a y4m
// scene with motion for the encoders (ours and mjpegtools'), and libmpeg2's
// pgmpipe pictures cut into planar ones.
#pragma once

#include <string>
#include <vector>

namespace e2e {

// Pictures with motion in every direction: two drifting waves, a bright
// block moving right and down, and a noise texture moving left. chroma is
// "420jpeg" or "422" (4:2:2 pictures, chroma of full height).
std::string mpeg12_scene_y4m(int width, int height, int frames, bool interlaced, const std::string &chroma = "420jpeg");

// Interlaced ("It") pictures whose fields part: the top field's content
// moves 3 samples right per picture, the bottom field's 3 left.
std::string mpeg12_parting_fields_y4m(int width, int height, int frames);

// mpeg2dec's pgmpipe pictures (the macroblock-aligned luma, then each
// chroma row as Cb then Cr side by side, chroma_rows of them per luma row
// pair: 1 for 4:2:0, 2 for 4:2:2), cut to width x height, as planar pictures.
std::vector<std::string> read_pgm_pictures(const std::string &bytes, int width, int height, bool chroma_422 = false);

}  // namespace e2e
