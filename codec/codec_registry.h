// The process-wide list of codec descriptors and the shared CRC tables. The
// codecs themselves are listed above this layer (codecs/codec_list.h).
#pragma once

#include <cstdint>

struct Codec;

// Appends at the end of the list (no duplicate check) and clears codec->next.
void codec_registry_add(Codec *codec);
// First codec in registration order that decodes (encodes) the identifier or
// carries exactly that name; null when none. Nothing is logged.
Codec *codec_registry_find_decoder(int32_t codec_id);
Codec *codec_registry_find_encoder(int32_t codec_id);
Codec *codec_registry_find_decoder_by_name(const char *name);
Codec *codec_registry_find_encoder_by_name(const char *name);
// First registered codec; walk on through Codec::next.
Codec *codec_registry_head();

// Once per process: the three CRC tables below. Later calls do nothing. (The
// kit's clip, squares and inverse zig-zag tables are filled at compile time.)
void codec_layer_init_tables();

// Tables for crc_compute, most significant bit first: CRC-32 (0x04C11DB7),
// CRC-16 (0x8005), CRC-8 (0x07). Null until codec_layer_init_tables, or when
// their allocation failed.
extern const uint32_t *crc_table_32;
extern const uint32_t *crc_table_16;
extern const uint32_t *crc_table_8;
