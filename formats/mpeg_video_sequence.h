// The sequence header an MPEG-1/2 video stream opens with, kept by the
// readers of program, transport and elementary streams as the stream's
// extra data: a decoder entering after it (a seek, a start time) takes the
// stream's size, rates and quantiser matrices from there.
#pragma once

#include <cstdint>

#include "container/container.h"

// Keeps the first whole sequence header of the payload, with the extensions
// and user data after it, as the extra data of an MPEG-1/2 video stream that
// has none. A header that runs to the end of the payload waits for the next.
// 0, or ResultCode::NoMemory.
int mpeg_video_keep_sequence_header(ContainerStream *stream, const uint8_t *payload, int size);
