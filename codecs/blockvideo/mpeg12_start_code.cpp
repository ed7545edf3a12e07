#include "codecs/blockvideo/mpeg12_start_code.h"

#include <cstring>

#include "util/byte_order.h"

namespace {

constexpr CpuVariant<StartCodePrefixRoutine> prefix_end_members[] = {
    {"plain", 0, mpeg_video_find_prefix_end_plain},
#if defined(__i386__) || defined(__x86_64__)
    {"sse2", CpuFeature::Sse2, mpeg_video_find_prefix_end_sse2},
    {"avx2", CpuFeature::Avx2, mpeg_video_find_prefix_end_avx2},
#endif
};

}  // namespace

const CpuVariantList<StartCodePrefixRoutine> mpeg_video_find_prefix_end_variants(prefix_end_members);

// The ones are rare in coded data, and libc's search takes many bytes a step.
const uint8_t *mpeg_video_find_prefix_end_plain(const uint8_t *q, const uint8_t *last) {
    while (q < last) {
        q = static_cast<const uint8_t *>(std::memchr(q, 1, static_cast<size_t>(last - q)));
        if (!q) return nullptr;
        if (!q[-1] && !q[-2]) return q;
        q++;
    }
    return nullptr;
}

StartCodePrefixRoutine mpeg_video_choose_prefix_end(uint32_t features) {
    return cpu_variant_choose(mpeg_video_find_prefix_end_variants, features);
}

StartCodePrefixRoutine mpeg_video_process_prefix_end() {
    static const StartCodePrefixRoutine chosen = mpeg_video_choose_prefix_end(cpu_features_usable(0));
    return chosen;
}

const uint8_t *mpeg_video_next_start_code(StartCodePrefixRoutine find, const uint8_t *p, const uint8_t *end,
                                          uint32_t *state) {
    uint32_t v = *state;
    const uint8_t *const start = p;
    // A start code completed with the bytes carried in, which then end in a
    // zero or in 00 00 01.
    if ((v & 0xFF) == 0 || (v & 0xFFFFFF) == 1) {
        for (int i = 0; i < 3 && p < end; i++) {
            v = (v << 8) | *p++;
            if ((v & 0xFFFFFF00) == 0x100) {
                *state = v;
                return p;
            }
        }
    }
    // Then 00 00 01 wholly inside the input, with its code byte.
    if (end - start >= 4) {
        const uint8_t *const last = end - 1;  // the code byte must follow
        if (const uint8_t *q = find(start + 2, last)) {
            *state = 0x100u | q[1];
            return q + 2;
        }
        // None: the last four bytes, for the next call.
        *state = load_be32(end - 4);
        return end;
    }
    for (; p < end; p++) v = (v << 8) | *p;
    *state = v;
    return end;
}

const uint8_t *mpeg_video_next_start_code(const uint8_t *p, const uint8_t *end, uint32_t *state) {
    return mpeg_video_next_start_code(mpeg_video_process_prefix_end(), p, end, state);
}
