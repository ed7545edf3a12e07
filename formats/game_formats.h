// Demuxers of game and legacy movie formats. Each reads packets for the
// format's own video and audio codecs and leaves decoding to them.
#pragma once

#include "container/container.h"

extern Demuxer nuv_demuxer;  // NuppelVideo / MythTV recordings
extern Demuxer roq_demuxer;  // id RoQ
extern Demuxer mve_demuxer;  // Interplay MVE
