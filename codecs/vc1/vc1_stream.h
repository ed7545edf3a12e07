// Start codes and emulation prevention of VC-1 advanced-profile streams.
#pragma once

#include <cstdint>

struct Vc1StartCode {
    enum : uint8_t { Slice = 0x0B, Field = 0x0C, Frame = 0x0D, EntryPoint = 0x0E, Sequence = 0x0F, EndOfSequence = 0x0A };
};

// The first 00 00 01 prefix at or after from (the code is the byte after
// it), or end when none begins before end - 3.
const uint8_t *vc1_find_start_code(const uint8_t *from, const uint8_t *end);

// Removes the emulation-prevention bytes (00 00 03 xx with xx < 4 gives
// 00 00 xx) of src into dst, which holds at least size bytes. Bytes written.
int vc1_unescape(const uint8_t *src, int size, uint8_t *dst);
