// A decoder state with the per-picture tables of a small picture, for
// driving the macroblock layer on hand-built bit strings.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "codecs/h264/h264_decoder_state.h"

class H264MacroblockBench {
public:
    // columns x rows macroblocks; every entry of the tables as after
    // allocation (slice table 0xFF), flat dequantisation (factor 64 gives the
    // level itself), plain scans.
    H264MacroblockBench(int columns, int rows);
    H264DecoderState *state() { return state_.get(); }
    H264DecoderState &h() { return *state_; }
    int index(int x, int y) const { return x + y * (columns_ + 1); }
    // Places the current macroblock (and the slice it belongs to).
    void at(int x, int y, int slice_number = 1);
    // Marks macroblock (x, y) as decoded by slice_number with type word type.
    void neighbour(int x, int y, uint32_t type, int slice_number = 1);
    // The picture's vector and reference index of 4x4 block (bx, by) of list l.
    int16_t *vector(int list, int bx, int by);
    int8_t &reference(int list, int bx8, int by8);
    // Reader over bits for the macroblock layer.
    void read_from(const std::vector<uint8_t> &bytes);

private:
    int columns_, rows_;
    std::unique_ptr<H264DecoderState> state_;
    std::vector<uint8_t> slice_storage_, nnz_, bytes_;
    std::vector<int8_t> modes_, quantisers_;
    std::vector<uint16_t> patterns_;
    std::vector<uint32_t> types_;
    std::vector<int32_t> index4_, index8_;
    std::vector<int16_t> vectors_[2];
    std::vector<int8_t> references_[2];
};
