// Theora streams made and decoded by libtheora through its API, written
// into and read from Ogg through libogg: the reference our decoder and
// encoder are held against.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace theora_reference {

// One picture in I420 order: w x h luma, then two (w+1)/2 x (h+1)/2 planes.
using Frame = std::vector<uint8_t>;

struct EncodeSettings {
    int width = 0, height = 0;
    int quality = 48;       // 0..63, used when bit_rate is 0
    int bit_rate = 0;       // bits per second
    int key_interval = 64;  // largest distance between key frames
    bool vp3_compatible = false;
    int picture_x = 0, picture_y = 0;  // offset of the picture inside the frame, from its top-left
    int rate_num = 25, rate_den = 1;
};

// Moving, textured test pictures (deterministic).
std::vector<Frame> make_frames(int width, int height, int count);

// Encodes frames into an Ogg file; false with a message in error.
bool encode_ogg(const EncodeSettings &settings, const std::vector<Frame> &frames, const std::string &path,
                std::string &error);

// The same encode as bare packets: the three headers, then one per frame.
bool encode_packets(const EncodeSettings &settings, const std::vector<Frame> &frames,
                    std::vector<std::vector<uint8_t>> &headers, std::vector<std::vector<uint8_t>> &packets,
                    std::string &error);

struct Decoded {
    int width = 0, height = 0;
    std::vector<Frame> frames;
    std::vector<int64_t> frame_numbers;  // from the granule positions, one per frame
};

// Decodes the first Theora stream of an Ogg file with libtheora.
bool decode_ogg(const std::string &path, Decoded &out, std::string &error);

}  // namespace theora_reference
