// Outputs that hold no media, only Adler-32 checksums of the packets written:
// one of the whole output ("crc") or one line per packet ("framecrc"), so two
// runs, or two builds, can be compared by their text.
#pragma once

#include <cstdint>

#include "container/container.h"

struct ChecksumState {
    uint32_t value;  // the running Adler-32 over every payload in written order
};

extern Muxer checksum_muxer;
extern Muxer frame_checksum_muxer;
