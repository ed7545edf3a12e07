// The adaptive range coder gives back every decision and integer it coded,
// ends where the following data starts, and survives cut and corrupt input.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "codec/range_coder.h"

namespace {

struct Decision {
    int slot, bit;
};

// Decisions whose bits follow each slot's own bias, so states move far.
std::vector<Decision> make_decisions(uint32_t seed, int count, int slots) {
    // The standard fixes the output of mt19937, so a seed named in a failure message reproduces
    // the same decisions.
    std::mt19937 rng(seed);
    std::vector<int> bias(slots);
    // A percentage from 0 to 100: at 0 the slot's bit is never 1, at 100 it is always 1, because
    // the draw below runs from 0 to 99.
    for (int &b : bias) b = int(rng() % 101);
    std::vector<Decision> d(count);
    for (auto &x : d) {
        x.slot = int(rng() % slots);
        x.bit = int(rng() % 100) < bias[x.slot];
    }
    return d;
}

TEST(RangeCoder, StateTablesStayInsideAndReachOnlyValidStates) {
    AdaptiveRangeCoder c{};
    range_coder_make_state_tables(&c, RANGE_CODER_STATE_FACTOR, RANGE_CODER_STATE_LIMIT);
    // All 256 entries are checked, also those below 8 and above 248, since a state outside the
    // limits can be a starting point and must step to a valid one.
    for (int s = 0; s < 256; s++) {
        EXPECT_GE(c.after_zero[s], 1);
        EXPECT_GE(c.after_one[s], 1);
        // Inside the limits a 0 lowers the chance of a 1 and a 1 raises it.
        if (s > 8 && s < 248) {
            EXPECT_LT(c.after_zero[s], s);
            EXPECT_GT(c.after_one[s], s);
        }
        EXPECT_GE(c.after_zero[s], 8);
        EXPECT_LE(c.after_one[s], 248);
    }
    // Long runs of one value saturate at the limits, not at 0 or 256.
    int s = 128;
    // Each step between the limits moves by at least one, so 1000 steps are more than enough to
    // cross the whole span.
    for (int i = 0; i < 1000; i++) s = c.after_one[s];
    EXPECT_EQ(s, 248);
    for (int i = 0; i < 1000; i++) s = c.after_zero[s];
    EXPECT_EQ(s, 8);
}

TEST(RangeCoder, DecisionsRoundTripAndEndOneBytePastTheFlushCount) {
    for (int count : {0, 1, 2, 7, 100, 5000, 200000}) {
        for (uint32_t seed : {1u, 2u, 3u}) {
            SCOPED_TRACE(testing::Message() << count << " decisions, seed " << seed);
            const auto d = make_decisions(seed, count, 37);
            // Two bits per decision plus 64 bytes of slack, for example 89 bytes for 100
            // decisions; the check of overflowed below shows whether that was enough.
            std::vector<uint8_t> buf(count / 4 + 64);
            AdaptiveRangeCoder enc{};
            range_coder_start_writing(&enc, buf.data(), int(buf.size()));
            range_coder_make_state_tables(&enc, RANGE_CODER_STATE_FACTOR, RANGE_CODER_STATE_LIMIT);
            // Encoder and decoder must start from the same states: these are not part of the coded
            // data but are adapted in step on both sides.
            std::vector<uint8_t> states(37, 128);
            for (auto &x : d) range_coder_put_bit(&enc, &states[x.slot], x.bit);
            const int n = range_coder_flush(&enc);
            ASSERT_FALSE(enc.overflowed);
            // Trailing bytes must not matter: fill what follows with noise.
            for (size_t i = size_t(n); i < buf.size(); i++) buf[i] = uint8_t(i * 37 + 11);
            AdaptiveRangeCoder dec{};
            range_coder_start_reading(&dec, buf.data(), int(buf.size()));
            range_coder_make_state_tables(&dec, RANGE_CODER_STATE_FACTOR, RANGE_CODER_STATE_LIMIT);
            std::vector<uint8_t> dstates(37, 128);
            for (size_t i = 0; i < d.size(); i++)
                ASSERT_EQ(range_coder_get_bit(&dec, &dstates[d[i].slot]), d[i].bit) << "decision " << i;
            // After the last decision the decoder has stepped one byte beyond the coded data, so
            // following data starts at position - 1.
            EXPECT_EQ(dec.position - dec.start - 1, n);
            EXPECT_EQ(states, dstates);
            // The same data cut at the flush count decodes the same way.
            AdaptiveRangeCoder cut{};
            // Now the byte after the coded data is outside the input, whereas before it was there
            // as noise.
            range_coder_start_reading(&cut, buf.data(), n);
            range_coder_make_state_tables(&cut, RANGE_CODER_STATE_FACTOR, RANGE_CODER_STATE_LIMIT);
            std::vector<uint8_t> cstates(37, 128);
            for (size_t i = 0; i < d.size(); i++)
                ASSERT_EQ(range_coder_get_bit(&cut, &cstates[d[i].slot]), d[i].bit) << "cut, decision " << i;
        }
    }
}

// Decisions of 1 under a high state keep low just under 0x10000: bytes are
// held back until a carry settles them, both ways.
TEST(RangeCoder, HeldBytesComeOutRightWhetherTheCarryArrivesOrNot) {
    for (int tail : {0, 1}) {
        for (int run = 1; run < 400; run += 13) {
            std::vector<Decision> d;
            for (int i = 0; i < run; i++) d.push_back({0, 1});
            // tail shifts the pattern by one: the decisions after the run start 1, 0, 0 with tail
            // 0 and 0, 0, 1 with tail 1.
            for (int i = 0; i < 50; i++) d.push_back({1, (i + tail) % 3 == 0});
            std::vector<uint8_t> buf(4096);
            AdaptiveRangeCoder enc{};
            range_coder_start_writing(&enc, buf.data(), int(buf.size()));
            range_coder_make_state_tables(&enc, RANGE_CODER_STATE_FACTOR, RANGE_CODER_STATE_LIMIT);
            // Both states lie outside the limits of 8 and 248, which works because the tables have
            // valid entries there too: coding a 1 takes 250 to at most 248.
            uint8_t st[2] = {250, 5};
            for (auto &x : d) range_coder_put_bit(&enc, &st[x.slot], x.bit);
            const int n = range_coder_flush(&enc);
            AdaptiveRangeCoder dec{};
            range_coder_start_reading(&dec, buf.data(), n);
            range_coder_make_state_tables(&dec, RANGE_CODER_STATE_FACTOR, RANGE_CODER_STATE_LIMIT);
            uint8_t ds[2] = {250, 5};
            for (size_t i = 0; i < d.size(); i++)
                ASSERT_EQ(range_coder_get_bit(&dec, &ds[d[i].slot]), d[i].bit) << run << " " << i;
            // Only n bytes were given, yet position still counts one beyond them, so the end is
            // found the same way with cut input.
            EXPECT_EQ(dec.position - dec.start - 1, n);
        }
    }
}

TEST(RangeCoder, SymbolsRoundTripWithTheirDecisionCounts) {
    const std::vector<int> values = {0, 1, -1, 2, -2, 3, 127, -128, 255, -256, 1023, -1024, 2047, -2047, 5, 0};
    std::vector<uint8_t> buf(1024);
    AdaptiveRangeCoder enc{};
    range_coder_start_writing(&enc, buf.data(), int(buf.size()));
    range_coder_make_state_tables(&enc, RANGE_CODER_STATE_FACTOR, RANGE_CODER_STATE_LIMIT);
    SymbolContext sc, uc;
    symbol_context_reset(&sc);
    symbol_context_reset(&uc);
    for (int v : values) {
        // Signed and unsigned symbols alternate in one stream with a context each, so the reader
        // must repeat this exact order and the sign flag.
        ASSERT_EQ(range_coder_put_symbol(&enc, &sc, v, 1), 0);
        ASSERT_EQ(range_coder_put_symbol(&enc, &uc, v < 0 ? -v : v, 0), 0);
    }
    // A value out of range is reported and must leave the stream intact: these calls come before
    // the flush, and the end position is still checked below.
    EXPECT_EQ(range_coder_put_symbol(&enc, &sc, 2048, 1), -1);
    EXPECT_EQ(range_coder_put_symbol(&enc, &uc, -1, 0), -1);
    const int n = range_coder_flush(&enc);
    AdaptiveRangeCoder dec{};
    range_coder_start_reading(&dec, buf.data(), n);
    range_coder_make_state_tables(&dec, RANGE_CODER_STATE_FACTOR, RANGE_CODER_STATE_LIMIT);
    SymbolContext ds, du;
    symbol_context_reset(&ds);
    symbol_context_reset(&du);
    for (int v : values) {
        EXPECT_EQ(range_coder_get_symbol(&dec, &ds, 1), v);
        EXPECT_EQ(range_coder_get_symbol(&dec, &du, 0), v < 0 ? -v : v);
    }
    EXPECT_EQ(dec.position - dec.start - 1, n);
    EXPECT_FALSE(dec.invalid);

    // 0 costs one decision (slot 0 moves only), 1 two (slots 0 and 1).
    SymbolContext one;
    symbol_context_reset(&one);
    range_coder_start_writing(&enc, buf.data(), int(buf.size()));
    range_coder_put_symbol(&enc, &one, 1, 0);
    int moved = 0;
    // A state of 128 moves for either bit, as it lies strictly between the limits, so a changed
    // slot is one that was used.
    for (int i = 0; i < 32; i++) moved += one.state[i] != 128;
    EXPECT_EQ(moved, 2);
    EXPECT_NE(one.state[0], 128);
    EXPECT_NE(one.state[1], 128);
}

TEST(RangeCoder, CorruptInputNeverLeavesTheBufferOrTheContext) {
    std::mt19937 rng(7);
    for (int trial = 0; trial < 200; trial++) {
        // Sizes run from 0 to 16; with no bytes at all, each read is beyond the input.
        std::vector<uint8_t> buf(trial % 17);
        // Every third buffer is all 0xFF, the others are random.
        for (auto &b : buf) b = uint8_t(trial % 3 ? rng() : 0xFF);
        AdaptiveRangeCoder dec{};
        range_coder_start_reading(&dec, buf.data(), int(buf.size()));
        range_coder_make_state_tables(&dec, RANGE_CODER_STATE_FACTOR, RANGE_CODER_STATE_LIMIT);
        SymbolContext sc;
        symbol_context_reset(&sc);
        for (int i = 0; i < 100; i++) {
            const int v = range_coder_get_symbol(&dec, &sc, 1);
            // Garbage may decode to any value, but its magnitude stays within the limit, and low
            // stays below range after each symbol.
            EXPECT_LE(v < 0 ? -v : v, RANGE_CODER_SYMBOL_MAX);
            EXPECT_LT(dec.low, dec.range);
        }
    }
}

}  // namespace
