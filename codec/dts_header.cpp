/*
 * Recognises a DTS core frame header from its first four bytes and works out the length and format
 * of the frame behind it. The sync value fixes byte order and word width, the header words are
 * then repacked into one big-endian bit string, and the fields are read from that string by bit
 * offset. Implausible values give 0 before any output is written, so the caller's variables change
 * only on success.
 */
#include "codec/dts_header.h"

namespace {

// Sampling frequency by SFREQ and bit rate by RATE (0: not a fixed rate).
constexpr int SAMPLE_RATES[16] = {0, 8000, 16000, 32000, 0, 0, 11025, 22050, 44100, 0, 0, 12000, 24000, 48000, 0, 0};
constexpr int BIT_RATES[32] = {32000,   56000,   64000,   96000,   112000,  128000,  192000,  224000,
                               256000,  320000,  384000,  448000,  512000,  576000,  640000,  768000,
                               960000,  1024000, 1152000, 1280000, 1344000, 1408000, 1411200, 1472000,
                               1536000, 1920000, 2048000, 3072000, 3840000, 0,       0,       0};

}  // namespace

int dts_parser_sync(const uint8_t *bytes, int *channels, int *sample_rate, int *bit_rate, int *samples) {
    const uint32_t first = (uint32_t)bytes[0] << 24 | (uint32_t)bytes[1] << 16 | (uint32_t)bytes[2] << 8 | bytes[3];
    bool little_endian, fourteen;
    switch (first) {
    case 0x7FFE8001u: little_endian = false, fourteen = false; break;
    case 0xFE7F0180u: little_endian = true, fourteen = false; break;
    case 0x1FFFE800u: little_endian = false, fourteen = true; break;
    case 0xFF1F00E8u: little_endian = true, fourteen = true; break;
    default: return 0;
    }
    // The header's first 96 bits as a big-endian bit string.
    uint64_t hi = 0, lo = 0;  // bits 0-63, 64-127
    int filled = 0;
    auto put = [&](unsigned v, int n) {
        for (int i = n - 1; i >= 0; i--, filled++) {
            const uint64_t bit = (v >> i) & 1;
            if (filled < 64)
                hi |= bit << (63 - filled);
            else if (filled < 128)
                lo |= bit << (127 - filled);
        }
    };
    for (int i = 0; i < DTS_HEADER_SIZE; i += 2) {
        const unsigned w = little_endian ? (unsigned)bytes[i + 1] << 8 | bytes[i] : (unsigned)bytes[i] << 8 | bytes[i + 1];
        // Dropping the top two bits of each word joins the payload bits without gaps, so field
        // offsets are the same in all four forms; eight words give 112 bits here, past the last
        // field's end at bit 87.
        if (fourteen)
            put(w & 0x3FFF, 14);
        else
            put(w, 16);
    }
    auto field = [&](int offset, int width) -> unsigned {
        unsigned v = 0;
        for (int i = offset; i < offset + width; i++)
            v = v << 1 | (unsigned)((i < 64 ? hi >> (63 - i) : lo >> (127 - i)) & 1);
        return v;
    };
    const int blocks = (int)field(39, 7) + 1;
    const int frame_size = (int)field(46, 14) + 1;
    const int amode = (int)field(60, 6);
    // Four bits index 16 entries, so the lookup stays in range.
    const int rate = SAMPLE_RATES[field(66, 4)];
    const unsigned rate_code = field(70, 5);
    const int lfe = (int)field(85, 2);
    if (blocks < 8 || frame_size < 95 || rate == 0 || lfe == 3) return 0;
    // Stored length: 14-bit forms take 16 bits for every 14 of the frame.
    const int stored = fourteen ? (frame_size * 8 + 13) / 14 * 2 : frame_size;
    // A 14-bit frame of 1024 bytes holds 8192 bits, which round up to 586 words, so 1172 stored
    // bytes are tested.
    if (stored > DTS_FRAME_MAX) return 0;
    constexpr int CHANNELS[16] = {1, 2, 2, 2, 2, 3, 3, 4, 4, 5, 6, 6, 6, 7, 8, 8};
    *channels = (amode < 16 ? CHANNELS[amode] : 2) + (lfe ? 1 : 0);
    *sample_rate = rate;
    *bit_rate = BIT_RATES[rate_code];
    *samples = blocks * 32;
    return stored;
}
