// Shared pieces of the game codec tests: packets placed against an
// unreadable page, so that any read past their end faults, and a video
// decoder session fed packet by packet.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codec/codec_session.h"

namespace game_test {

using Bytes = std::vector<uint8_t>;

// A copy of the bytes whose last byte is the last readable one.
class GuardedBytes {
public:
    explicit GuardedBytes(const Bytes &bytes);
    ~GuardedBytes();
    GuardedBytes(const GuardedBytes &) = delete;
    GuardedBytes &operator=(const GuardedBytes &) = delete;
    uint8_t *data() const { return start_; }
    int size() const { return size_; }

private:
    uint8_t *map_ = nullptr;
    size_t map_size_ = 0;
    uint8_t *start_ = nullptr;
    int size_ = 0;
};

// One plane of a decoded picture, rows packed.
struct Plane {
    int width = 0, height = 0;
    Bytes samples;
    uint8_t at(int x, int y) const { return samples[size_t(y) * size_t(width) + size_t(x)]; }
};

struct DecodedPicture {
    Plane planes[3];
    std::vector<uint32_t> palette;  // for Palette8 pictures
};

// A decoder session of the named codec; each packet is handed over guarded.
class VideoDecoder {
public:
    VideoDecoder(int codec_id, int width, int height, const Bytes &extra = {}, PaletteUpdate *palette = nullptr);
    ~VideoDecoder();
    VideoDecoder(const VideoDecoder &) = delete;
    VideoDecoder &operator=(const VideoDecoder &) = delete;
    bool opened() const { return opened_; }
    CodecSession *session() const { return session_; }
    // Result of the decode call; the picture lands in *picture when one came.
    int decode(const Bytes &packet, DecodedPicture *picture, int *got);

private:
    CodecSession *session_ = nullptr;
    Bytes extra_;
    bool opened_ = false;
};

}  // namespace game_test
