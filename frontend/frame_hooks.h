// Picture filter hooks: plug-ins that see every decoded picture before it is
// cropped, padded, scaled and encoded. Loading is not supported, so the list
// stays empty, but the calling path is complete.
#pragma once

#include <cstdint>

struct ImagePlanes;

// Filters the picture in place. layout is a PixelLayout; pts in microseconds.
using FrameHookProcess = void (*)(void *context, ImagePlanes *picture, int32_t layout, int width, int height,
                                  int64_t pts);
using FrameHookRelease = void (*)(void *context);

struct FrameHook {
    FrameHook *next;
    FrameHookProcess process;
    FrameHookRelease release;  // or null
    void *context;             // first argument of both routines
};

// First entry, null while the list is empty.
extern FrameHook *frame_hook_list;

// Meant to load the filter named by words[0] with the following words as its
// arguments. Hooks cannot be loaded: logs an error and returns 1, adding nothing.
int frame_hook_add(int word_count, char **words);
// Runs every hook in list order on the same picture.
void frame_hook_process_all(ImagePlanes *picture, int32_t layout, int width, int height, int64_t pts);
// Releases every hook and empties the list.
void frame_hook_release_all();
