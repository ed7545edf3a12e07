// Theora streams made and decoded by libtheora through its API, written
// into and read from Ogg through libogg: the reference our decoder and
// encoder are held against.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace theora_reference {

// One picture in planar order: w x h luma, then the two chroma planes
// ((w+1)/2 x (h+1)/2 for 4:2:0, (w+1)/2 x h for 4:2:2, w x h for 4:4:4).
using Frame = std::vector<uint8_t>;

enum class Chroma { C420, C422, C444 };
inline int chroma_width(Chroma c, int w) { return c == Chroma::C444 ? w : (w + 1) / 2; }
inline int chroma_height(Chroma c, int h) { return c == Chroma::C420 ? (h + 1) / 2 : h; }

struct EncodeSettings {
    int width = 0, height = 0;
    int quality = 48;       // 0..63, used when bit_rate is 0
    int bit_rate = 0;       // bits per second
    int key_interval = 64;  // largest distance between key frames
    bool vp3_compatible = false;
    int picture_x = 0, picture_y = 0;  // offset of the picture inside the frame, from its top-left
    int rate_num = 25, rate_den = 1;
    Chroma chroma = Chroma::C420;
    // Zero-length packets (repeats of the frame before) after frame i, as
    // the encoder's duplicate count makes them.
    std::vector<int> duplicates;
};

// Moving, textured test pictures (deterministic).
std::vector<Frame> make_frames(int width, int height, int count, Chroma chroma = Chroma::C420);
// A smooth texture whose 8x8 luma blocks each move their own way, so that
// the encoder codes macroblocks with four vectors.
std::vector<Frame> make_block_motion_frames(int width, int height, int count, Chroma chroma = Chroma::C420);

// Encodes frames into an Ogg file; false with a message in error.
bool encode_ogg(const EncodeSettings &settings, const std::vector<Frame> &frames, const std::string &path,
                std::string &error);

// The same encode as bare packets: the three headers, then one per frame.
bool encode_packets(const EncodeSettings &settings, const std::vector<Frame> &frames,
                    std::vector<std::vector<uint8_t>> &headers, std::vector<std::vector<uint8_t>> &packets,
                    std::string &error);

struct Decoded {
    int width = 0, height = 0;
    Chroma chroma = Chroma::C420;
    std::vector<Frame> frames;
    std::vector<int64_t> frame_numbers;  // from the granule positions, one per frame
};

// Decodes the first Theora stream of an Ogg file with libtheora.
bool decode_ogg(const std::string &path, Decoded &out, std::string &error);

}  // namespace theora_reference
