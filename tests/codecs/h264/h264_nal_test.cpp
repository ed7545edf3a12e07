// The H.264 unit code: start-code search, unit walking of the three forms,
// and the picture order count of the three order types as a decoder counts
// it (wraps of the frame number and of the order count's low bits, resets).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/h264/h264_nal.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Checks the unit-level functions against slower models and worked tables. Start-code search and
// unescaping run beside byte-by-byte versions on edge cases and pseudo-random bytes from fixed
// seeds, so a failing round can be repeated. The frame-end scan has its own one-byte-piece run as
// reference. The unit walkers pass units to callbacks that copy them into a list, and the picture
// order cases feed slices one after another through a shared state, so each result depends on the
// steps before it.
const uint8_t *naive_start_code(const uint8_t *p, const uint8_t *end) {
    for (; end - p >= 3; p++)
        if (p[0] == 0 && p[1] == 0 && p[2] == 1) return p;
    return end;
}

TEST(H264Nal, StartCodeSearchAtEveryAlignmentAndEnd) {
    // The search works by words in the middle; a start code at any offset
    // from any alignment, also straddling the last bytes, must be found first.
    alignas(8) uint8_t storage[64];
    for (int align = 0; align < 4; align++) {
        for (int size = 0; size <= 24; size++) {
            for (int at = -1; at < size; at++) {
                uint8_t *b = storage + align;
                std::memset(b, 0x55, size_t(size));
                if (at >= 0) {
                    // A code that would run past size is cut short: with size 10 and at 8 just the
                    // two zeros are written, and both searches must return the end pointer.
                    for (int k = 0; k < 3 && at + k < size; k++) b[at + k] = k < 2 ? 0 : 1;
                }
                // Zeros before the code, not a code themselves.
                if (at >= 2) b[at - 1] = 0;
                EXPECT_EQ(h264_find_start_code(b, b + size), naive_start_code(b, b + size))
                    << "align " << align << " size " << size << " code at " << at;
            }
        }
    }
    // Random bytes, zeros frequent.
    uint32_t seed = 12345;
    Bytes r(4096);
    for (uint8_t &x : r) {
        seed = seed * 1103515245 + 12345;
        // About two bytes in three are 0 or 1, so 00 00 01 turns up often in the 4096 bytes.
        x = (seed >> 16) % 3 == 0 ? uint8_t(seed >> 24) : uint8_t((seed >> 20) % 2);
    }
    const uint8_t *p = r.data(), *end = r.data() + r.size();
    const uint8_t *q = p;
    int found = 0;
    while (true) {
        const uint8_t *a = h264_find_start_code(p, end), *b = naive_start_code(q, end);
        ASSERT_EQ(a, b);
        if (a == end) break;
        found++;
        // The next search begins inside the code just found, at 00 01, which must not be reported
        // again.
        p = q = a + 1;
    }
    // Without this the loop would also pass on data that holds no start code.
    EXPECT_GT(found, 10);
}

// Offsets where the frame-end scan starts access units when the stream
// comes in pieces of chunk bytes, fed back as a parser does.
std::vector<long> access_unit_starts(const Bytes &stream, size_t chunk) {
    std::vector<long> starts;
    H264FrameEndScan scan{};
    FrameAssembler assembler{};
    // All ones instead of the initialiser's zeros, which as recent bytes would look like the front
    // of a start code.
    assembler.recent_bytes = 0xFFFFFFFF;
    size_t pos = 0;
    // A result of zero or less does not advance pos, so the cap on starts keeps a scan that
    // repeats such results from looping forever.
    while (pos < stream.size() && starts.size() < stream.size()) {
        const int size = int(std::min(chunk, stream.size() - pos));
        const int end = h264_find_access_unit_end(&scan, &assembler, stream.data() + pos, size);
        if (end == FRAME_END_NOT_FOUND) {
            pos += size_t(size);
            continue;
        }
        // The end is relative to the current piece and negative when the next unit's start code
        // began in an earlier one: pos 8 and end -3 give offset 5, and scanning resumes at 8.
        starts.push_back(long(pos) + end);
        pos += size_t(end > 0 ? end : 0);
    }
    // The closing call without data stands for the end of the stream; its raw return value is
    // compared too, so the list has at least one entry.
    starts.push_back(h264_find_access_unit_end(&scan, &assembler, nullptr, 0));
    return starts;
}

TEST(H264Nal, FrameEndScanFindsTheSameUnitsInPiecesOfAnySize) {
    // Pieces of under five bytes go byte by byte; longer ones skip what
    // cannot end a start code. Units of every kind, three- and four-byte
    // codes, runs of zeros, emulation bytes and ones after single zeros.
    uint32_t seed = 99;
    auto next = [&seed]() {
        seed = seed * 1103515245 + 12345;
        return seed >> 16;
    };
    for (int round = 0; round < 40; round++) {
        Bytes stream;
        const int units = 1 + int(next() % 30);
        for (int u = 0; u < units; u++) {
            if (next() % 2) stream.push_back(0);
            stream.insert(stream.end(), {0, 0, 1});
            static constexpr uint8_t kTypes[] = {1, 5, 6, 7, 8, 9, 1, 5, 14, 20};
            stream.push_back(uint8_t(0x60 | kTypes[next() % 10]));
            // In a slice the first payload bit set codes first_mb_in_slice 0, the start of a
            // picture; about half the units get it.
            stream.push_back(uint8_t(next() % 2 ? 0x80 | next() % 128 : next() % 128));
            const int body = int(next() % 60);
            for (int k = 0; k < body; k++) {
                const uint32_t kind = next() % 8;
                // The choices can join up: a lone zero followed by 00 01 forms a real start code
                // inside a body. That does no harm, since each run scans the same stream.
                if (kind == 0)
                    stream.insert(stream.end(), {0, 0, 3});
                else if (kind == 1)
                    stream.insert(stream.end(), {0, 1});
                else if (kind == 2)
                    stream.push_back(0);
                else
                    stream.push_back(uint8_t(next()));
            }
            // Trailing zeros before the next start code.
            if (next() % 4 == 0) stream.insert(stream.end(), size_t(next() % 5), 0);
        }
        const std::vector<long> expected = access_unit_starts(stream, 1);
        ASSERT_GE(expected.size(), 1u);
        for (size_t chunk : {size_t(2), size_t(4), size_t(5), size_t(6), size_t(7), size_t(9), size_t(16),
                             size_t(61), size_t(1000), stream.size()})
            EXPECT_EQ(access_unit_starts(stream, chunk), expected) << "round " << round << " pieces of " << chunk;
    }
}

TEST(H264Nal, UnescapingDropsEveryEscapeByteWithinTheLimit) {
    // Runs without zeros are copied eight bytes at a time: every length, limit
    // and position of zeros and escapes against a byte-by-byte copy.
    uint32_t seed = 5;
    auto next = [&seed]() {
        seed = seed * 1103515245 + 12345;
        return seed >> 16;
    };
    for (int round = 0; round < 3000; round++) {
        Bytes in(size_t(next() % 70));
        const uint32_t density = 1 + next() % 30;
        // Density 1 makes the input nothing but zeros and threes; density 30 leaves long runs for
        // the fast copy.
        for (uint8_t &x : in) x = next() % density == 0 ? uint8_t(next() % 2 ? 0 : 3) : uint8_t(1 + next() % 255);
        const int limit = int(next() % 80);
        Bytes expected;
        int zeros = 0;
        for (uint8_t x : in) {
            if (int(expected.size()) >= limit) break;
            // Dropping an escape restarts the count, so in 00 00 03 03 the second 3 is kept, while
            // 00 00 00 03 still loses its 3.
            if (zeros >= 2 && x == 3) {
                zeros = 0;
                continue;
            }
            zeros = x == 0 ? zeros + 1 : 0;
            expected.push_back(x);
        }
        // The eight bytes past the limit are guards, as wide as one copy step, so a word written
        // too far shows up.
        Bytes out(size_t(limit) + 8, 0xAA);
        const int n = h264_unescape(in.data(), int(in.size()), out.data(), limit);
        ASSERT_EQ(n, int(expected.size())) << "round " << round;
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin())) << "round " << round;
        // Nothing is written past the limit.
        for (size_t k = size_t(limit); k < out.size(); k++) ASSERT_EQ(out[k], 0xAA) << "round " << round;
    }
}

TEST(H264Nal, UnitsOfEveryFormAreWalkedAndFaultsReported) {
    const Bytes annex_b = {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3, 0, 0, 0, 0, 1, 0x65, 4};
    std::vector<Bytes> units;
    // Zeros ahead of a start code belong to no unit: the second one ends at 3 although four zeros
    // follow.
    h264_for_each_start_code_unit(annex_b.data(), int(annex_b.size()),
                                  [&](const uint8_t *u, int n) { units.emplace_back(u, u + n); });
    EXPECT_EQ(units, (std::vector<Bytes>{{0x67, 1, 2}, {0x68, 3}, {0x65, 4}}));

    units.clear();
    // Two-byte lengths 2, 0 and 1: the empty unit is passed over without reaching the callback.
    const Bytes lengths = {0, 2, 0x67, 1, 0, 0, 0, 1, 0x65};
    EXPECT_TRUE(h264_for_each_length_prefixed_unit(lengths.data(), int(lengths.size()), 2,
                                                   [&](const uint8_t *u, int n) { units.emplace_back(u, u + n); }));
    EXPECT_EQ(units, (std::vector<Bytes>{{0x67, 1}, {0x65}}));
    // The second length claims 9 bytes where one is left. The walk fails, but the first unit has
    // already been handed out.
    const Bytes cut = {0, 2, 0x67, 1, 0, 9, 0x65};
    units.clear();
    EXPECT_FALSE(h264_for_each_length_prefixed_unit(cut.data(), int(cut.size()), 2,
                                                    [&](const uint8_t *u, int n) { units.emplace_back(u, u + n); }));
    EXPECT_EQ(units.size(), 1u);

    // The low two bits of 0xFF plus one give 4-byte lengths, and the low five of 0xE1 one sequence
    // set; the later 1 counts picture sets. Lengths inside the record are two bytes regardless.
    const Bytes record = {1, 0x64, 0, 0x1E, 0xFF, 0xE1, 0, 2, 0x67, 7, 1, 0, 1, 0x68};
    units.clear();
    EXPECT_TRUE(h264_for_each_config_record_unit(record.data(), int(record.size()),
                                                 [&](const uint8_t *u, int n) { units.emplace_back(u, u + n); }));
    EXPECT_EQ(units, (std::vector<Bytes>{{0x67, 7}, {0x68}}));
    EXPECT_EQ(h264_config_record_length_size(record.data()), 4);
    Bytes short_record(record.begin(), record.end() - 1);
    EXPECT_FALSE(
        h264_for_each_config_record_unit(short_record.data(), int(short_record.size()), [](const uint8_t *, int) {}));
}

// One slice as input, then the order count and start flag expected for it.
struct OrderStep {
    int nal_type;  // 5 IDR, 1 other slice
    int ref;
    uint32_t frame_num;
    uint32_t lsb;
    int resets;
    int32_t order;
    // True for the IDR steps and for those that reset the order.
    bool starts;
};

struct OrderCase {
    const char *name;
    H264Sps sps;
    std::vector<OrderStep> steps;
};

H264Sps order_sps(int type) {
    H264Sps s{};
    s.valid = 1;
    s.poc_type = type;
    // Four bits make the frame number wrap at 16: in the type 2 case 15 gives 30, and the
    // following 0 counts as 16 and gives 32.
    s.log2_max_frame_num = 4;
    // The low bits also wrap at 16, and a jump of 8 or more from the last reference means a wrap:
    // 12 then 2 gives 18, and 14 after that goes back to 14, not 30.
    s.log2_max_poc_lsb = 4;
    s.frame_mbs_only = 1;
    return s;
}

TEST(H264Nal, PictureOrderCountsOfTheThreeTypes) {
    H264Sps type1 = order_sps(1);
    type1.poc_cycle_length = 1;
    // Frame 2 without reference counts one full reference step less: 1 * 4 - 2 = 2; as a reference
    // it gives 2 * 4 = 8.
    type1.offset_for_ref_frame[0] = 4;
    type1.offset_for_non_ref_pic = -2;
    const OrderCase cases[] = {
        {"type 0: low bits wrap both ways, a reset starts again",
         order_sps(0),
         {{5, 1, 0, 0, 0, 0, true},
          {1, 1, 1, 6, 0, 6, false},
          {1, 0, 2, 2, 0, 2, false},
          {1, 1, 2, 12, 0, 12, false},
          {1, 1, 3, 2, 0, 18, false},
          {1, 0, 4, 14, 0, 14, false},
          {1, 1, 4, 4, 1, 0, true},
          {1, 1, 1, 2, 0, 2, false},
          {5, 1, 0, 8, 0, 8, true}}},
        {"type 1: expected counts from the cycle, non-reference offset",
         type1,
         {{5, 1, 0, 0, 0, 0, true}, {1, 1, 1, 0, 0, 4, false}, {1, 0, 2, 0, 0, 2, false}, {1, 1, 2, 0, 0, 8, false}}},
        {"type 2: twice the frame number, one less without reference, across its wrap",
         order_sps(2),
         {{5, 1, 0, 0, 0, 0, true},
          {1, 1, 1, 0, 0, 2, false},
          {1, 0, 2, 0, 0, 3, false},
          {1, 1, 2, 0, 0, 4, false},
          {1, 1, 15, 0, 0, 30, false},
          {1, 1, 0, 0, 0, 32, false},
          {1, 1, 1, 0, 1, 0, true},
          {1, 1, 1, 0, 0, 2, false}}},
    };
    for (const OrderCase &k : cases) {
        SCOPED_TRACE(k.name);
        // Fresh for each case but shared by its steps, so inserting or reordering steps changes
        // later expected counts.
        H264PocState state{};
        int index = 0;
        for (const OrderStep &step : k.steps) {
            SCOPED_TRACE(index++);
            H264SliceHeader slice{};
            slice.nal_type = step.nal_type;
            slice.nal_ref_idc = step.ref;
            slice.frame_num = step.frame_num;
            slice.poc_lsb = step.lsb;
            slice.resets_order = step.resets;
            slice.sps = &k.sps;
            bool starts = false;
            EXPECT_EQ(h264_picture_order(&state, &slice, &starts), step.order);
            EXPECT_EQ(starts, step.starts);
        }
    }
}

}  // namespace
