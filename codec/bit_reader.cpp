// Set-up and the window reloads near and past the end of the buffer.
#include "codec/bit_reader.h"

#include <cstring>

namespace {

void set_empty(BitReader *br) { std::memset(br, 0, sizeof *br); }

// Holds the position within 0..BITREADER_MAX_BITS and returns it.
int32_t held_position(BitReader *br)
{
    if (br->bit_position < 0) br->bit_position = 0;
    if (br->bit_position > BITREADER_MAX_BITS) br->bit_position = BITREADER_MAX_BITS;
    return br->bit_position;
}

// The 8 bytes from byte index `byte`, those outside the buffer taken as 0.
void gather(const BitReader *br, int64_t byte, uint8_t out[8])
{
    // With both pointers null the size is 0, so every byte comes out as 0 and data is not read.
    int64_t size = br->data_end - br->data;
    for (int i = 0; i < 8; ++i) {
        int64_t at = byte + i;
        out[i] = (at >= 0 && at < size) ? br->data[at] : 0;
    }
}

}  // namespace

int bitreader_init(BitReader *br, const uint8_t *data, int64_t byte_count)
{
    // The bound is tested before the multiplication by 8, so that product cannot overflow.
    if (byte_count < 0 || byte_count > BITREADER_MAX_BITS / 8 || (!data && byte_count > 0)) {
        set_empty(br);
        return ResultCode::Invalid;
    }
    return bitreader_init_bits(br, data, byte_count * 8);
}

int bitreader_init_bits(BitReader *br, const uint8_t *data, int64_t bit_count)
{
    if (bit_count < 0 || bit_count > BITREADER_MAX_BITS || (!data && bit_count > 0)) {
        set_empty(br);
        return ResultCode::Invalid;
    }
    br->data = data;
    // Rounds up to whole bytes: 13 bits span 2 bytes.
    br->data_end = data ? data + (bit_count + 7) / 8 : nullptr;
    br->bit_position = 0;
    br->bit_count = (int32_t)bit_count;
    br->cache = 0;
    // With this key the first read computes an offset of 2^31, far above any window, and so has to
    // reload.
    br->cache_start = BITREADER_NO_WINDOW;
    br->cache_start_lsb = BITREADER_NO_WINDOW;
    return ResultCode::Ok;
}

void bitreader_refill_msb_slow(BitReader *br)
{
    int32_t p = held_position(br);
    uint8_t bytes[8];
    gather(br, p >> 3, bytes);
    br->cache = bitreader_load_be64(bytes);
    // The key is the start of the byte, not p itself: p = 21 loads from byte 2 and stores 16, so
    // the next bit lies 5 into the window.
    br->cache_start = p & ~7;
    // Both bit orders share one cache, so the other key must be dropped or its reads would take
    // these bytes in the wrong order.
    br->cache_start_lsb = BITREADER_NO_WINDOW;
}

void bitreader_refill_lsb_slow(BitReader *br)
{
    int32_t p = held_position(br);
    uint8_t bytes[8];
    gather(br, p >> 3, bytes);
    br->cache = bitreader_load_le64(bytes);
    br->cache_start_lsb = p & ~7;
    br->cache_start = BITREADER_NO_WINDOW;
}
