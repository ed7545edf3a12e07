// H.264 in the two forms containers carry it: start-code streams (each unit
// after 00 00 01) and length-prefixed units (a 32-bit big-endian size before
// each), and the decoder configuration record built from the parameter sets.
#pragma once

#include <cstdint>

#include "container/bytestream.h"

// Finding start codes and walking units: codecs/h264/h264_nal.h.

// Bytes the length-prefixed form of a start-code buffer takes: 4 + length
// for every unit. Bytes before the first start code and zero bytes directly
// before a start code (the long form's leading zero, trailing padding)
// belong to no unit; empty units are dropped.
int64_t avc_length_prefixed_size(const uint8_t *data, int size);
// Writes that form into out, which holds avc_length_prefixed_size bytes;
// returns the bytes written.
int avc_write_length_prefixed(const uint8_t *data, int size, uint8_t *out);

// Replaces the buffer *data of *size bytes (from memory_alloc) by its
// length-prefixed form, collected through a growing memory stream; the old
// buffer is released. 0, or a negative ResultCode with the buffer unchanged.
int qt_avc_convert_start_codes(uint8_t **data, int *size);

// Copies the sequence and picture parameter set units of a start-code buffer
// (each after a 4-byte start code) into a new buffer (memory_alloc, the
// caller frees it). Returns its size, 0 when the buffer holds neither kind
// (*out stays null), or ResultCode::NoMemory.
int avc_extract_parameter_sets(const uint8_t *data, int size, uint8_t **out);

// Which parameter sets a start-code buffer holds: bit 0 a sequence, bit 1 a
// picture parameter set.
int avc_parameter_set_kinds(const uint8_t *data, int size);

// Writes the decoder configuration record (version 1, profile bytes from the
// sequence parameter set, 4-byte unit lengths, one sequence and one picture
// parameter set; the last of each kind wins) from a configuration in
// start-code form. Any other configuration is taken for a record already and
// written unchanged. Returns the bytes written, or -1 with nothing written
// when a start-code configuration lacks either parameter set.
int avc_write_config_record(ByteStream *s, const uint8_t *config, int size);
