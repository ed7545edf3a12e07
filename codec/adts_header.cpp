/*
 * Converts between three forms of the same AAC stream parameters: the ADTS header in front of each
 * frame, the AdtsHeader struct, and the two-byte AudioSpecificConfig. Parsing a header or a config
 * fills the struct, and the two writers pack it back into bytes. No state is kept between calls,
 * and the readers store into the struct only after every check has passed, so a rejected input
 * leaves it unchanged.
 */
#include "codec/adts_header.h"

namespace {

constexpr int32_t RATES[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};

// The 13-bit frame length counts the header too.
constexpr int MAX_FRAME_LENGTH = (1 << 13) - 1;

}  // namespace

bool adts_header_parse(const uint8_t *p, int size, AdtsHeader *h) {
    if (!p || size < ADTS_FIXED_HEADER_SIZE) return false;
    // The mask skips the MPEG version bit and the CRC flag, so both versions pass, while the two
    // layer bits must be 0.
    if (p[0] != 0xFF || (p[1] & 0xF6) != 0xF0) return false;
    const int rate_index = p[2] >> 2 & 0xF;
    if (rate_index >= 13) return false;
    const int header_size = (p[1] & 1) ? ADTS_FIXED_HEADER_SIZE : ADTS_FIXED_HEADER_SIZE + 2;
    // Bytes 0x80, 0x2E, 0x7F give 0 + 368 + 3 = 371. The length is not compared with size, so the
    // frame may run past the buffer.
    const int length = (p[3] & 3) << 11 | p[4] << 3 | p[5] >> 5;
    if (length < header_size) return false;
    h->object_type = (p[2] >> 6) + 1;
    h->rate_index = rate_index;
    h->sample_rate = RATES[rate_index];
    h->channel_configuration = (p[2] & 1) << 2 | p[3] >> 6;
    h->frame_length = length;
    h->header_size = header_size;
    h->blocks = (p[6] & 3) + 1;
    return true;
}

// Object type 2, rate index 4 and 2 channels give 0x12, 0x10.
void adts_audio_specific_config(const AdtsHeader &h, uint8_t config[2]) {
    config[0] = static_cast<uint8_t>(h.object_type << 3 | h.rate_index >> 1);
    config[1] = static_cast<uint8_t>((h.rate_index & 1) << 7 | h.channel_configuration << 3);
}

bool adts_fields_of_config(const uint8_t *config, int size, AdtsHeader *h) {
    if (!config || size < 2) return false;
    const int object_type = config[0] >> 3;
    const int rate_index = (config[0] & 7) << 1 | config[1] >> 7;
    const int channels = (config[1] >> 3) & 15;
    // Two bits hold the profile; index 15 (an explicit rate) and channel
    // layouts beyond 7 have no ADTS form.
    if (object_type < 1 || object_type > 4 || rate_index >= 13 || channels > 7) return false;
    h->object_type = object_type;
    h->rate_index = rate_index;
    h->sample_rate = RATES[rate_index];
    h->channel_configuration = channels;
    h->header_size = ADTS_FIXED_HEADER_SIZE;
    h->blocks = 1;
    h->frame_length = 0;
    return true;
}

bool adts_header_write(const AdtsHeader &f, int payload_size, uint8_t out[ADTS_FIXED_HEADER_SIZE]) {
    // The largest payload is 8191 - 7 = 8184 bytes.
    if (payload_size < 0 || payload_size > MAX_FRAME_LENGTH - ADTS_FIXED_HEADER_SIZE) return false;
    const unsigned length = unsigned(payload_size) + ADTS_FIXED_HEADER_SIZE;
    const unsigned profile = unsigned(f.object_type - 1) & 3;
    const unsigned channels = unsigned(f.channel_configuration) & 7;
    out[0] = 0xFF;
    out[1] = 0xF1;  // MPEG-4, layer 0, no CRC
    out[2] = static_cast<uint8_t>(profile << 6 | unsigned(f.rate_index) << 2 | channels >> 2);
    out[3] = static_cast<uint8_t>((channels & 3) << 6 | length >> 11);
    out[4] = static_cast<uint8_t>(length >> 3);
    out[5] = static_cast<uint8_t>((length & 7) << 5 | 0x1F);  // buffer fullness 0x7FF: variable rate
    // The six set bits finish the buffer fullness; the low two, 0, mean one raw data block,
    // whatever f.blocks holds.
    out[6] = 0xFC;
    return true;
}
