// An arithmetic encoder for CABAC bins (the encoding process of ITU-T H.264
// clause 9.3.4), written apart from the decoder so tests can make streams
// whose bins and contexts they know.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class TestCabacEncoder {
public:
    // state is a context byte 2 * pStateIdx + valMPS, updated like the decoder's.
    void decision(uint8_t *state, int bin);
    void bypass(int bin);
    // A bin of 1 flushes the encoder; the stream then ends at a byte
    // boundary (the last written bit is the flush's final 1).
    void terminate(int bin);
    // Bytes written so far (complete bytes only).
    size_t size() const { return bytes_.size(); }
    // Raw bytes after a terminate of 1 (I_PCM samples); the encoder then
    // starts over as at the beginning of a slice.
    void raw_bytes(const std::vector<uint8_t> &bytes);
    const std::vector<uint8_t> &bytes() const { return bytes_; }

private:
    void put_bit(int bit);
    void write_bit(int bit);
    void renormalise();
    void restart();

    std::vector<uint8_t> bytes_;
    uint32_t pending_ = 0;
    int pending_bits_ = 0;
    uint32_t low_ = 0;
    uint32_t range_ = 510;
    bool first_bit_ = true;
    int outstanding_ = 0;
};

// residual_block_cabac of one block: coefficients in scan order (count
// entries, the block's maximum), coded_block_flag context condition bits a
// (left) and b (top), field macroblock or frame. category 0-5; category 5
// writes no coded_block_flag.
void encode_test_cabac_residual(TestCabacEncoder *encoder, uint8_t *states, int category,
                                const std::vector<int> &coefficients, int a, int b, bool field);
