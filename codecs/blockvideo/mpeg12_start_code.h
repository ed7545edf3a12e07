// The MPEG-1/2 video start-code search: the prefix finder as a slot with
// processor-specific members, and the carried-state scan built on it that
// the parser and the decoder share.
#pragma once

#include <cstdint>

#include "dsp/cpu_variants.h"

// The first q in [q, last) with q[-2..0] = 00 00 01, or null when none;
// q[-2] and q[-1] must be readable, nothing at or past last is read.
using StartCodePrefixRoutine = const uint8_t *(*)(const uint8_t *q, const uint8_t *last);
const uint8_t *mpeg_video_find_prefix_end_plain(const uint8_t *q, const uint8_t *last);
const uint8_t *mpeg_video_find_prefix_end_sse2(const uint8_t *q, const uint8_t *last);
const uint8_t *mpeg_video_find_prefix_end_avx2(const uint8_t *q, const uint8_t *last);
// Plain first, then in rising preference.
extern const CpuVariantList<StartCodePrefixRoutine> mpeg_video_find_prefix_end_variants;

// The member for features (CpuFeature bits, as a kit's): decoders choose it
// once under their session's mask.
StartCodePrefixRoutine mpeg_video_choose_prefix_end(uint32_t features);
// The member chosen once per process under MEDIACONV_CPU_MASK alone, for
// searches with no session at hand (the parser's frame ends).
StartCodePrefixRoutine mpeg_video_process_prefix_end();

// Scans [p, end) for the next start code, carrying the last four bytes seen
// in *state (start with 0xFFFFFFFF). Returns the position after the start
// code (*state then holds 0x000001xx), or end when none was completed
// (*state then holds the bytes seen, for the next call). The first form
// searches with find, the second with the process's member.
const uint8_t *mpeg_video_next_start_code(StartCodePrefixRoutine find, const uint8_t *p, const uint8_t *end,
                                          uint32_t *state);
const uint8_t *mpeg_video_next_start_code(const uint8_t *p, const uint8_t *end, uint32_t *state);
