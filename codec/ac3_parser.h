// AC-3 (ATSC A/52) and enhanced AC-3 frame headers, the shared A/52 tables and
// the parser that cuts AC-3 streams into syncframes.
#pragma once

#include <cstdint>

struct ParserState;

// Synchronisation information and the start of the bit-stream information.
struct Ac3Header {
    uint16_t sync_word;
    uint16_t crc1;
    uint8_t fscod;
    uint8_t frame_size_code;
    uint8_t bsid;
    uint8_t bsmod;
    uint8_t acmod;
    uint8_t center_mix_level;
    uint8_t surround_mix_level;
    uint8_t surround_mode;
    uint8_t lfe_on;
    uint8_t rate_shift;  // bsid 9 and 10 halve and quarter the rates
    uint16_t sample_rate;
    uint32_t bit_rate;      // bits per second
    uint8_t channels;       // including the LFE channel
    uint16_t frame_length;  // bytes
};

// A/52 tables: sample rate by fscod, nominal bit rate in kbit/s by
// frmsizecod / 2, 16-bit words per syncframe by [frmsizecod][fscod], and the
// full-bandwidth channel count by acmod.
extern const uint16_t ac3_sample_rate_table[3];
extern const uint16_t ac3_bit_rate_table[19];
extern const uint16_t ac3_frame_size_table[38][3];
extern const uint8_t ac3_channel_count_table[8];

// Bytes a header needs to be read: the sync information and the bit-stream
// information up to lfeon.
inline constexpr int AC3_HEADER_SIZE = 7;
// Largest syncframe: E-AC-3 counts up to 2048 words.
inline constexpr int AC3_FRAME_MAX = 4096;

// Reads AC3_HEADER_SIZE bytes into *header (zeroed first). 0, or -1 without
// the sync word, -2 for bsid above 10 (bsid is stored), -3 for fscod 3, -4 for
// a frame size code above 37.
int ac3_header_parse(const uint8_t *bytes, Ac3Header *header);

// Frame length in bytes of the syncframe at bytes (AC3_HEADER_SIZE readable),
// with its stream values; 0 when it is not one this parser takes (enhanced
// AC-3 only for independent substream 0).
int ac3_parser_sync(const uint8_t *bytes, int *channels, int *sample_rate, int *bit_rate, int *samples);

int ac3_parser_init(ParserState *state);
