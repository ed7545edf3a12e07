// Process-wide lists of demuxers and muxers. The formats themselves, and the
// routine that registers everything, are listed above this layer
// (formats/format_list.h).
#pragma once

#include "container/container.h"

// Heads of the lists, linked through the descriptors' own next slots, in
// registration order; searches run from the head so earlier formats win ties.
extern Demuxer *demuxer_list_head;
extern Muxer *muxer_list_head;

void demuxer_list_append(Demuxer *demuxer);
void muxer_list_append(Muxer *muxer);
// Exact, case-sensitive name match; null when none.
Demuxer *demuxer_find_by_name(const char *name);
Muxer *muxer_find_by_name(const char *name);
