// A small DTS core encoder of the test side: frames of random quantised
// subband values (no analysis filter; the decoders only need a valid stream)
// with a fixed bit allocation that walks every ABITS row, every code-book
// selection (Huffman, block and plain codes), every scale-factor and
// bit-allocation coding, prediction, high-frequency VQ and the LFE channel.
// Faults can be written on purpose to test refusals.
#pragma once

#include <cstdint>
#include <vector>

struct DcaStreamSettings {
    int amode = 2;              // 2: L R, 9: C L R SL SR
    int primary_channels = 2;
    int lfe = 0;                // LFF: 0, 1 (128x) or 2 (64x)
    int sfreq_code = 13;        // 13: 48 kHz, 8: 44.1 kHz
    int rate_code = 15;
    int frames = 6;
    int perfect_reconstruction = 0;
    bool prediction = true;     // ADPCM in a few subbands
    bool high_frequency_vq = true;
    uint32_t seed = 1;
    // Fixed choices in place of the walk, when not -1.
    int fixed_abits = -1, fixed_sel = -1, fixed_shuff = -1, fixed_bhuff = -1, fixed_thuff = -1;
    bool little_endian = false;  // 16-bit words little-endian
    bool silent = false;         // every quantised value and LFE sample 0

    // Faults, written into the first frame.
    int primary_channels_field = -1;  // PCHS + 1 as written, when not -1
    int bit_allocation_book = -1;     // BHUFF of channel 0, when not -1
    int scale_factor_book = -1;       // SHUFF of channel 0, when not -1
    bool scale_index_leaves_table = false;
    int joint_intensity = -1;         // JOINX of channel 0, when not -1
    int frame_size_excess = 0;        // FSIZE + 1 beyond the frame's bytes
    int lfe_field = -1;               // LFF as written, when not -1
};

// The stream: frames of 512 samples per channel (NBLKS + 1 = 16), one
// subframe of two subsubframes each, every frame the same size.
std::vector<uint8_t> make_dca_stream(const DcaStreamSettings &settings);
