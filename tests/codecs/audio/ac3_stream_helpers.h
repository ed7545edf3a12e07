// Small AC-3 streams written bit by bit from the published syncframe syntax,
// for tests that need AC-3 input without an AC-3 encoder: every channel
// carries shaped noise (all mantissas left to the decoder's dither under
// exponents that change from frame to frame), both CRC words are right.
#pragma once

#include <cstdint>
#include <vector>

struct Ac3NoiseStreamSettings {
    int acmod = 2;  // audio coding mode 1 (1/0) to 7 (3/2)
    bool lfe = false;
    int sample_rate = 48000;  // 48000, 44100 or 32000
    int bit_rate = 192;       // kbit/s, one of the syncframe rates (32 to 640)
    int frames = 4;
    int quietest = 14;  // exponents wander between loudest and quietest (0..24)
    int loudest = 4;
    uint32_t seed = 1;
    // Damaged on purpose: block 0 asks for every mantissa at the widest
    // allocation and for the longest skip field, and none of it follows, so
    // a decoder reads on far behind the frame (its CRCs are still right).
    bool greedy = false;
};

// The stream; empty when the settings cannot be written (the exponents need
// more bits than a frame holds, or an unknown rate).
std::vector<uint8_t> make_ac3_noise_stream(const Ac3NoiseStreamSettings &settings);

// Bytes of a syncframe at the rate (kbit/s) and sample rate; 44.1 kHz frames
// are the shorter of the two sizes. 0 for an unknown pair.
int ac3_frame_bytes(int bit_rate, int sample_rate);
