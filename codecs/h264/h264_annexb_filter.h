// H.264 from length-prefixed form (units behind 1- to 4-byte big-endian
// sizes, parameter sets in a decoder configuration record) into start-code
// form (each unit behind 00 00 00 01, parameter sets in front of key packets),
// for containers that carry no global header.
#pragma once

#include <cstdint>

#include "codecs/h264/h264_nal.h"  // h264_is_config_record

struct PacketFilter;
struct PacketFilterState;

// The filter "h264_mp4toannexb". It reads the configuration record from the
// session's extra data; extra data already in start-code form is taken as the
// parameter sets themselves, then with the unit length size given to
// h264_annexb_filter_set_record (4 when none was). Packets of other shapes and
// malformed packets pass through unchanged.
extern PacketFilter h264_annexb_filter;

// The parameter sets of a configuration record in start-code form. Returns
// the bytes they take and, when out is not null, writes them there; -1 when
// a count or length runs past the record or the record is not one. Empty
// units are dropped. *length_size (may be null) gets the unit length size.
int h264_config_record_to_start_codes(const uint8_t *record, int size, uint8_t *out, int *length_size);

// Remembers the unit length size of a record for an opened filter, so it
// still knows it once the stream's extra data has been replaced by the
// start-code form. 0, or -1 for a record that is not valid.
int h264_annexb_filter_set_record(PacketFilterState *state, const uint8_t *record, int size);
