// A second ZLV1 decoder, written apart from the codec and kept plain: whole
// planes instead of line rings, every neighbour looked up by its edge rule,
// its own range decoder and bit reader. Only what the stream format leaves to
// the implementer is taken from the codec: the range coder's start state and
// transition tables, and the run exponents.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lossless_helpers.h"

namespace zlv1_reference {

struct RangeReader;
struct BitSource;

// How often the decoder met each path of the stream, so that a table of
// streams can show it went through all of them.
struct Coverage {
    long key_pictures = 0, predicted_pictures = 0;
    long range_residuals = 0, golomb_residuals = 0, golomb_escapes = 0;
    long run_steps = 0, run_ends = 0, runs_cut_by_line_end = 0;
    int widest_run_index = 0;
    long large_model_pictures = 0, small_model_pictures = 0;
};

// What the last key picture's header said, the two flags the decoder ignores
// included.
struct Header {
    int version = 0, coder_kind = 0, colour_space = 0, shift_x = 0, shift_y = 0;
    int chroma_flag = 0, transparency_flag = 0;
    int16_t quant[5][256] = {};
    int context_count = 0;
};

class Decoder {
public:
    Decoder(int width, int height);

    // Bytes the picture took, or -1 with error() saying why. The picture is
    // packed as lossless_test::Frame; Argb32 words carry a top byte of 0.
    // Codes that run past the packet read zeros, as the range decoder does,
    // and are reported by ran_past_end().
    int decode(const std::vector<uint8_t> &packet, lossless_test::Frame *out);
    const std::string &error() const { return error_; }
    bool ran_past_end() const { return ran_past_end_; }
    bool last_was_key() const { return last_key_; }
    const Coverage &coverage() const { return coverage_; }
    const Header &header() const { return header_; }

    struct Golomb {
        int16_t drift = 0;
        uint16_t error_sum = 4;
        int8_t bias = 0;
        uint8_t count = 1;
    };
    struct Symbols {
        uint8_t slot[32];
    };

private:
    struct Plane;
    bool read_header(RangeReader &rc);
    bool decode_plane(Plane &plane, int context_set, int depth, RangeReader &rc, BitSource &bits, int y,
                      int *run_index);

    int width_, height_;
    bool have_key_ = false;
    Header header_;
    std::vector<Symbols> symbols_[2];
    std::vector<Golomb> golomb_[2];
    std::string error_;
    bool ran_past_end_ = false, last_key_ = false;
    Coverage coverage_;
};

}  // namespace zlv1_reference
