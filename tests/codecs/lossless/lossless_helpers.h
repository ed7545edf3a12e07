// Lossless video codecs driven through codec sessions: pictures made with
// padded lines, encoded to packets and decoded back for comparison.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct CodecSession;
struct Picture;

namespace lossless_test {

// A picture as its planes' rows, packed (4 bytes a pixel for Argb32).
struct Frame {
    int width = 0, height = 0, layout = -1;
    std::vector<uint8_t> planes[3];
    int plane_count = 1;
};

// Plane sizes of a layout: widths and heights of each plane in bytes and rows.
void plane_size(int layout, int width, int height, int plane, int *bytes, int *rows);
// A picture of gradients, flat areas and noise, different for each seed.
Frame make_frame(int layout, int width, int height, unsigned seed);

struct EncoderSettings {
    const char *name = "";
    int layout = -1, width = 0, height = 0;
    int predictor = 0, context = 0, coder = 0, key_interval = 0;
    uint32_t flags = 0, flags2 = 0;
    std::string statistics_in;  // first-pass text for a second pass
};

struct Stream {
    std::string error;
    std::vector<uint8_t> extra_data;
    int bits_per_sample = 0;
    std::vector<std::vector<uint8_t>> packets;
    std::vector<int> key;               // coded picture's key flag per packet
    std::vector<std::string> statistics;  // first-pass text after each picture
};

// Encodes the frames with one encoder session; error set on failure.
Stream encode(const EncoderSettings &settings, const std::vector<Frame> &frames, int out_size = 0);

struct Decoded {
    std::string error;
    int layout = -1;
    std::vector<Frame> frames;
    std::vector<int> results;  // of every decode call
};

// What a caller may set on the decoder session besides the stream's own values.
struct DecodeOptions {
    uint32_t flags = 0;  // CodecFlag
    int32_t cpu_feature_mask = 0;  // CodecSession::cpu_feature_mask: 0xFFFF for the plain paths
    void (*band_ready)(CodecSession *, const Picture *, const int offsets[4], int first_row, int structure,
                       int rows) = nullptr;
};

// Decodes the packets with one decoder session of codec_id (size, extra data
// and bits per sample as a demuxer would set them).
Decoded decode(int codec_id, int width, int height, const std::vector<uint8_t> &extra_data, int bits_per_sample,
               const std::vector<std::vector<uint8_t>> &packets, const DecodeOptions &options = {});

// The first difference between two frames as text, empty when equal.
std::string compare(const Frame &a, const Frame &b);

}  // namespace lossless_test
