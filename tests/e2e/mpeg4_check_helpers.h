// MPEG-4 Part 2 outputs of the converter checked from outside: decoded by
// the converter and, from the elementary stream it copies out, by xvidcore
// through its API; the two compared with each other and with the source
// scene of the xvidcore test harness.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace e2e {

// A y4m file of `frames` pictures of the harness's moving scene (made once per name).
const std::string &scene_y4m(const std::string &name, int width, int height, int frames);

// The elementary stream cut before every picture start code, the headers
// going with the picture after them: one picture per packet.
std::vector<std::vector<uint8_t>> split_mpeg4_pictures(const std::string &es);

struct Mpeg4Check {
    size_t pictures = 0;
    double lowest_between = 99, lowest_source = 99;  // PSNR, ours against xvidcore and against the source
    std::string error;
};

// Decodes `coded` (any container the converter reads) both ways; the source is the scene at width x height.
Mpeg4Check check_mpeg4_both_ways(const std::string &coded, const std::string &name, int width, int height);

}  // namespace e2e
