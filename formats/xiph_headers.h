// The header packets of Vorbis and Theora as codec extra data carries them:
// Xiph-laced behind a count byte (Matroska's private data), or each behind a
// 16-bit big-endian size (the Ogg reader's Theora headers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The packets of either form whose first packet starts with first_byte (the
// identification header's type); false when the bytes hold neither.
bool xiph_headers_split(const uint8_t *data, int size, uint8_t first_byte, std::vector<std::vector<uint8_t>> &out);

// The packets Xiph-laced behind their count less one; empty for no packets
// or more than 256.
std::vector<uint8_t> xiph_headers_lace(const std::vector<std::vector<uint8_t>> &packets);
