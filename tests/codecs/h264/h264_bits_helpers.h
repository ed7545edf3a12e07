// Bit strings for the H.264 syntax tests, written with the shared bit writer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codec/bit_reader.h"
#include "codec/bit_writer.h"

// Collects bits; "0101 1" style strings (spaces ignored), fixed-width
// values and Exp-Golomb codes, then gives a reader over them (with zero
// padding behind, as decoder buffers have).
class H264Bits {
public:
    H264Bits() : buffer_(1 << 16, 0) { bitwriter_init(&writer_, buffer_.data(), (int64_t)buffer_.size()); }
    H264Bits &bits(const std::string &text) {
        for (char c : text)
            if (c == '0' || c == '1') bitwriter_put_bit(&writer_, c - '0');
        return *this;
    }
    H264Bits &value(int n, uint32_t v) {
        bitwriter_put_bits(&writer_, n, v);
        return *this;
    }
    H264Bits &ue(uint32_t v) {
        bitwriter_put_ue(&writer_, v);
        return *this;
    }
    H264Bits &se(int32_t v) {
        bitwriter_put_se(&writer_, v);
        return *this;
    }
    int64_t bit_count() const { return bitwriter_bit_count(&writer_); }
    // A reader over the bits written so far (the buffer stays owned here).
    BitReader reader() {
        BitWriter copy = writer_;
        bitwriter_flush(&copy);
        BitReader r;
        bitreader_init(&r, buffer_.data(), (int64_t)buffer_.size());
        return r;
    }

    // The bits written so far as bytes, the last one padded with zeros.
    std::vector<uint8_t> bytes() {
        BitWriter copy = writer_;
        bitwriter_flush(&copy);
        return std::vector<uint8_t>(buffer_.begin(), buffer_.begin() + (bit_count() + 7) / 8);
    }

private:
    std::vector<uint8_t> buffer_;
    BitWriter writer_;
};

// A NAL unit as it goes into an Annex B stream: start code, header byte and
// the payload with emulation-prevention bytes put in, appended to out.
inline void h264_append_unit(uint8_t header, const std::vector<uint8_t> &payload, std::vector<uint8_t> *out) {
    out->insert(out->end(), {0, 0, 0, 1, header});
    int zeros = 0;
    for (uint8_t b : payload) {
        if (zeros >= 2 && b <= 3) {
            out->push_back(3);
            zeros = 0;
        }
        out->push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
}

