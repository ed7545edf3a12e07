// The block walk of the vector start-code prefix finders. A block of
// Lanes::width bytes is first tested for a pair of zeros in front of any of
// its places (the bytes one and two before each, compared with zero and
// joined), which coded data seldom has outside start codes; only such a
// block is compared with the ones. Internal to each including file, which
// builds it for its own instruction set.
#pragma once

#include <bit>
#include <cstdint>

namespace {

// The prefix finder's contract over [q, last), which must hold at least
// Lanes::width bytes. The block that would run past last is taken as the
// last width bytes instead: the places it shares with the block before were
// found empty there already.
template <typename Lanes>
const uint8_t *scan_prefix_blocks(const uint8_t *q, const uint8_t *last) {
    constexpr int W = Lanes::width;
    const uint8_t *const final_block = last - W;
    for (; q <= final_block; q += W) {
        if (Lanes::zero_pairs(q)) {
            if (const uint64_t hits = Lanes::prefix_ends(q)) return q + std::countr_zero(hits);
        }
    }
    if (q == last) return nullptr;
    if (const uint64_t hits = Lanes::prefix_ends(final_block)) return final_block + std::countr_zero(hits);
    return nullptr;
}

// Ranges shorter than the smallest block, byte by byte.
const uint8_t *scan_prefix_bytes(const uint8_t *q, const uint8_t *last) {
    for (; q < last; q++)
        if (*q == 1 && !q[-1] && !q[-2]) return q;
    return nullptr;
}

}  // namespace
