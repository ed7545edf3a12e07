// What the readers of program, transport and elementary streams need to
// know of the MPEG-1/2 video they carry: the sequence header the stream
// opens with, kept as the stream's extra data so that a decoder entering
// after it (a seek, a start time) takes the stream's size, rates and
// quantiser matrices from there, and where decoding can start.
#pragma once

#include <cstdint>

#include "container/container.h"

// Keeps the first whole sequence header of the payload, with the extensions
// and user data after it, as the extra data of an MPEG-1/2 video stream that
// has none. A header that runs to the end of the payload waits for the next.
// 0, or ResultCode::NoMemory.
int mpeg_video_keep_sequence_header(ContainerStream *stream, const uint8_t *payload, int size);

// The position of the first 00 00 01 prefix at or after from that has a
// code byte after it within size bytes, or -1.
int mpeg_video_find_start_code(const uint8_t *d, int from, int size);

// Whether decoding can start in these bytes: a sequence header, a group of
// pictures or an I-picture begins in them.
bool mpeg_video_opens_decoding(const uint8_t *d, int size);
