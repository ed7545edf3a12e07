/*
 * Runs a transform on a block holding only a DC and records whether all 64 output samples agree,
 * and on what value. The header's inline lookups call the learners when an entry is still 0.
 * Learners take no lock; finding or adding a table does.
 */
#include "codecs/blockvideo/mpeg_video_dc_only.h"

#include <cstring>
#include <mutex>

namespace {

bool flat(const uint8_t *out) {
    for (int i = 1; i < 64; i++)
        if (out[i] != out[0]) return false;
    return true;
}

}  // namespace

int mpeg_video_dc_only_learn_sample(MpegVideoDcOnlyTable *t, int dc) {
    alignas(32) int16_t block[64] = {};
    alignas(32) uint8_t out[64];
    block[0] = static_cast<int16_t>(dc);
    t->store(out, 8, block);
    // Gives 256 to 511, so a learnt entry can't be mistaken for 0 (unknown) or 1 (not flat).
    const int e = flat(out) ? kDcOnlySampleBase + out[0] : kDcOnlyNotFlat;
    t->samples[dc + 2048].store(static_cast<int16_t>(e), std::memory_order_relaxed);
    return e;
}

int mpeg_video_dc_only_learn_residual(MpegVideoDcOnlyTable *t, int dc) {
    alignas(32) int16_t block[64];
    alignas(32) uint8_t out[64];
    // The residual seen from both ends of the range, then checked on a third base.
    bool is_flat = true;
    int residual = 0;
    for (int base : {0, 255, 100}) {
        std::memset(block, 0, sizeof block);
        block[0] = static_cast<int16_t>(dc);
        std::memset(out, base, sizeof out);
        t->add(out, 8, block);
        is_flat = is_flat && flat(out);
        // Base 0 reveals positive residuals and base 255 negative ones: for -5 they give 0 and
        // 250, so residual becomes -5 and base 100 must give 95.
        if (base == 0 && out[0] > 0) residual = out[0];
        if (base == 255 && out[0] < 255) residual = out[0] - 255;
        const int expected = base + residual < 0 ? 0 : base + residual > 255 ? 255 : base + residual;
        if (base == 100 && out[0] != expected) is_flat = false;
    }
    const int e = is_flat ? kDcOnlyResidualBase + residual : kDcOnlyNotFlat;
    t->residuals[dc + 2048].store(static_cast<int16_t>(e), std::memory_order_relaxed);
    return e;
}

MpegVideoDcOnlyTable *mpeg_video_dc_only_table(InverseTransformOutputRoutine store, InverseTransformOutputRoutine add) {
    static std::mutex lock;
    // Static storage starts zeroed, so every entry begins unknown, and returned pointers stay
    // valid.
    static MpegVideoDcOnlyTable tables[8];
    static int count = 0;
    std::lock_guard<std::mutex> guard(lock);
    for (int i = 0; i < count; i++)
        if (tables[i].store == store && tables[i].add == add) return &tables[i];
    if (count == 8) return nullptr;
    tables[count].store = store;
    tables[count].add = add;
    return &tables[count++];
}
