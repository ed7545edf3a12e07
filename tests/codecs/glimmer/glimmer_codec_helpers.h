// Glimmer driven through codec sessions: a moving synthetic clip, its
// encoding with the encoder's own reconstruction of every picture, and the
// decoding of the packets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace glimmer_test {

// A picture as its planes' rows, packed; grey pictures have one plane.
struct Frame {
    int width = 0, height = 0;
    int plane_count = 3;
    std::vector<uint8_t> planes[3];
};

int plane_width(int width, int plane);
int plane_height(int height, int plane);
// Picture t of a clip of smooth gradients and textured shapes that move a
// few samples (and fractions) from picture to picture.
Frame make_clip_frame(int width, int height, int t, int plane_count = 3);

struct Settings {
    int width = 176, height = 144;
    int plane_count = 3;  // 1: Gray8 source
    uint32_t flags = 0, flags2 = 0;
    int wavelet = 0;  // lossless_predictor
    int key_interval = 12;
    int quality = 0;                       // fixed quality (x 118 scale) with CodecFlag::FixedQuality
    bool quality_in_session_only = false;  // pictures then carry quality 0
    int bit_rate = 0;                      // else one-pass rate control at this rate
    int motion_method = 0;                 // MotionSearchMethod, 0 = session default
    int references = 1;
    int compliance = -2;
    int scene_change_threshold = 0;
    std::string statistics_in;
};

struct Encoded {
    std::string error;  // empty on success
    std::vector<std::vector<uint8_t>> packets;
    std::vector<Frame> reconstructions;  // the encoder's reference of each picture
    std::vector<int> key;
    std::vector<int> picture_types;
    std::string statistics;  // first-pass text: every picture's line
};

Encoded encode(const Settings &settings, const std::vector<Frame> &frames);

struct Decoded {
    std::string error;
    std::vector<Frame> frames;
    std::vector<int> results;
};

Decoded decode(int width, int height, const std::vector<std::vector<uint8_t>> &packets, uint32_t debug_flags = 0);

// First difference as text, empty when equal (planes of a up to its count).
std::string compare(const Frame &a, const Frame &b);
double psnr(const Frame &a, const Frame &b, int plane);

}  // namespace glimmer_test
