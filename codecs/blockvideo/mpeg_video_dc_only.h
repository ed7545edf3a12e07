#pragma once

// What an inverse transform's store and add forms make of a block holding
// only a DC, learnt for each DC level the first time a block of that level
// appears: a flat output is then written without the transform, with the
// same result, and a level whose output is not flat keeps the transform.
// The tables live for the process and are shared by every decoder and
// thread using the same transform; entries are written at most once with
// one value each, so relaxed atomics suffice.

#include <atomic>
#include <cstdint>

#include "dsp/dsp_kit.h"

struct MpegVideoDcOnlyTable {
    InverseTransformOutputRoutine store, add;
    // By DC + 2048; 0 while unknown, kDcOnlyNotFlat when the output is not flat.
    std::atomic<int16_t> samples[4096];    // else kDcOnlySampleBase + the sample
    std::atomic<int16_t> residuals[4096];  // else kDcOnlyResidualBase + the residual
};

inline constexpr int kDcOnlyNotFlat = 1;
inline constexpr int kDcOnlySampleBase = 0x100;
inline constexpr int kDcOnlyResidualBase = 0x400;

// Fill one entry by running the transform; they return the entry.
int mpeg_video_dc_only_learn_sample(MpegVideoDcOnlyTable *t, int dc);
int mpeg_video_dc_only_learn_residual(MpegVideoDcOnlyTable *t, int dc);

// The table for the pair of transforms, or null when the process's few
// tables are all taken by other pairs.
MpegVideoDcOnlyTable *mpeg_video_dc_only_table(InverseTransformOutputRoutine store, InverseTransformOutputRoutine add);

// The flat sample the store form writes for a DC-only block of level dc
// (-2048 <= dc < 2048), or -1 when that output is not flat.
inline int mpeg_video_dc_only_sample(MpegVideoDcOnlyTable *t, int dc) {
    int e = t->samples[dc + 2048].load(std::memory_order_relaxed);
    if (!e) [[unlikely]]
        e = mpeg_video_dc_only_learn_sample(t, dc);
    return e == kDcOnlyNotFlat ? -1 : e - kDcOnlySampleBase;
}

// The flat residual the add form adds for a DC-only block of level dc, in
// *residual; false when that output is not flat.
inline bool mpeg_video_dc_only_residual(MpegVideoDcOnlyTable *t, int dc, int *residual) {
    int e = t->residuals[dc + 2048].load(std::memory_order_relaxed);
    if (!e) [[unlikely]]
        e = mpeg_video_dc_only_learn_residual(t, dc);
    *residual = e - kDcOnlyResidualBase;
    return e != kDcOnlyNotFlat;
}
