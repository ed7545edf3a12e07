// The AVS decoder on altered sample streams: pictures before any sequence
// header, a later sequence of another size, slice positions outside the
// picture, frame-rate codes without a rate, and cut and bit-flipped packets
// (each packet decoded from a buffer of exactly its size, so the sanitizer
// build sees any overread).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include "codecs/blockvideo/cavs_test_helpers.h"

namespace {

using namespace cavstest;

bool load_sample(const char *name, Bytes *stream, std::vector<std::string> *md5s = nullptr) {
    const std::string base = samples_dir() + name;
    if (!read_file(base + ".avs", stream)) return false;
    if (md5s) {
        const std::vector<std::string> more = reference_md5s(base + ".md5");
        md5s->insert(md5s->end(), more.begin(), more.end());
    }
    return true;
}

// Offset of the first start code with this value, or npos.
size_t find_code(const Bytes &s, int code, size_t from = 0) {
    for (size_t i = from; i + 3 < s.size(); i++)
        if (!s[i] && !s[i + 1] && s[i + 2] == 1 && s[i + 3] == code) return i;
    return std::string::npos;
}

std::vector<std::string> md5s_of(const std::vector<Bytes> &pictures) {
    std::vector<std::string> out;
    for (const Bytes &p : pictures) out.push_back(md5_hex(p));
    return out;
}

TEST(CavsDamage, PicturesBeforeAnySequenceHeaderAreRefused) {
    Bytes stream;
    if (!load_sample("avs_qcif_lowqp_nolf", &stream)) GTEST_SKIP() << "samples missing";
    std::vector<Bytes> packets = split_pictures(stream);
    ASSERT_GT(packets.size(), 2u);
    // The first packet holds the sequence header; keep only its picture.
    const size_t picture = find_code(packets[0], 0xB3);
    ASSERT_NE(picture, std::string::npos);
    Decoder d;
    std::vector<Bytes> pictures;
    EXPECT_GE(d.decode(Bytes(packets[0].begin() + (long)picture, packets[0].end()), &pictures), 0);
    for (size_t i = 1; i < 3; i++) EXPECT_GE(d.decode(packets[i], &pictures), 0);
    d.drain(&pictures);
    EXPECT_TRUE(pictures.empty());
    EXPECT_EQ(d.s->width, 0);
}

TEST(CavsDamage, ALaterSequenceOfAnotherSizeDecodesWithItsOwnTables) {
    Bytes small, large;
    std::vector<std::string> expected;
    if (!load_sample("avs_qcif_lowqp_nolf", &small, &expected) || !load_sample("avs_cif_i_only", &large))
        GTEST_SKIP() << "samples missing";
    Decoder d;
    std::vector<Bytes> pictures;
    // The large sequence first, then the small one, then the large one again
    // (the tables must grow back).
    for (const Bytes &p : split_pictures(large)) EXPECT_GE(d.decode(p, &pictures), 0);
    const size_t large_count = pictures.size();
    EXPECT_EQ(large_count, 10u);
    pictures.clear();
    for (const Bytes &p : split_pictures(small)) EXPECT_GE(d.decode(p, &pictures), 0);
    EXPECT_EQ(md5s_of(pictures), expected);
    pictures.clear();
    for (const Bytes &p : split_pictures(large)) EXPECT_GE(d.decode(p, &pictures), 0);
    EXPECT_EQ(pictures.size(), large_count);
    EXPECT_EQ(d.s->width, 352);
    for (const Bytes &p : pictures) EXPECT_EQ(p.size(), 352u * 288 * 3 / 2);
}

TEST(CavsDamage, SlicePositionsBelowThePictureAreRefused) {
    Bytes stream;
    std::vector<std::string> expected;
    if (!load_sample("avs_qcif_lowqp_nolf", &stream, &expected)) GTEST_SKIP() << "samples missing";
    // Move the first picture's slice to rows 9, 10 and 0xAF of a 9-row picture.
    for (int row : {9, 10, 0xAF}) {
        Bytes damaged = stream;
        const size_t slice = find_code(damaged, 0x00, find_code(damaged, 0xB3));
        ASSERT_NE(slice, std::string::npos);
        damaged[slice + 3] = (uint8_t)row;
        Decoder d;
        std::vector<Bytes> pictures;
        for (const Bytes &p : split_pictures(damaged)) EXPECT_GE(d.decode(p, &pictures), 0);
        d.drain(&pictures);
        ASSERT_EQ(pictures.size(), expected.size());
        // The picture keeps no macroblocks of the refused slice; the later
        // ones still decode (their predictions differ).
        EXPECT_NE(md5_hex(pictures[0]), expected[0]);
    }
}

// Bits appended most-significant first.
struct Bits {
    Bytes bytes;
    int used = 0;
    void put(uint32_t value, int count) {
        for (int i = count - 1; i >= 0; i--) {
            if (used % 8 == 0) bytes.push_back(0);
            if ((value >> i) & 1) bytes.back() |= (uint8_t)(0x80 >> (used % 8));
            used++;
        }
    }
    void put_ue(uint32_t v) {
        int zeros = 0;
        while ((uint64_t{v} + 1) >> (zeros + 1)) zeros++;
        put(0, zeros);
        put(v + 1, zeros + 1);
    }
};

TEST(CavsDamage, ASkipRunPastThePictureEndsAtItsLastMacroblock) {
    Bytes stream;
    std::vector<std::string> expected;
    if (!load_sample("avs_qcif_lowqp_nolf", &stream, &expected)) GTEST_SKIP() << "samples missing";
    std::vector<Bytes> packets = split_pictures(stream);
    ASSERT_GT(packets.size(), 2u);
    // The first P picture's slice becomes one skip run of far more
    // macroblocks than the picture holds: every macroblock then copies the
    // I picture (the stream has no loop filter), and nothing more is read.
    Bytes &p = packets[1];
    const size_t slice = find_code(p, 0x00, find_code(p, 0xB6));
    ASSERT_NE(slice, std::string::npos);
    for (uint32_t run : {99u, 100u, 1000000u, 0xFFFFFFFEu}) {
        SCOPED_TRACE(run);
        Bits b;
        b.put(0, 1);  // slice_weighting_flag
        b.put_ue(run);
        b.put(1, 1);  // stuffing
        Bytes damaged(p.begin(), p.begin() + (long)slice + 4);
        damaged.insert(damaged.end(), b.bytes.begin(), b.bytes.end());
        Decoder d;
        std::vector<Bytes> pictures;
        EXPECT_GE(d.decode(packets[0], &pictures), 0);
        EXPECT_GE(d.decode(damaged, &pictures), 0);
        d.drain(&pictures);
        ASSERT_EQ(pictures.size(), 2u);
        EXPECT_EQ(md5_hex(pictures[0]), expected[0]);
        EXPECT_EQ(pictures[1], pictures[0]);
    }
}

TEST(CavsDamage, FrameRateCodesWithoutARateLeaveTheTimeBase) {
    Bytes stream;
    if (!load_sample("avs_qcif_lowqp_nolf", &stream)) GTEST_SKIP() << "samples missing";
    const size_t header = find_code(stream, 0xB0);
    ASSERT_NE(header, std::string::npos);
    // frame_rate_code sits at bits 54-57 after the start code.
    for (int code : {0, 9, 15}) {
        Bytes damaged = stream;
        const size_t bit = (header + 4) * 8 + 54;
        for (int i = 0; i < 4; i++) {
            const size_t b = bit + i;
            const uint8_t mask = (uint8_t)(0x80 >> (b & 7));
            if ((code >> (3 - i)) & 1) damaged[b >> 3] |= mask;
            else damaged[b >> 3] &= (uint8_t)~mask;
        }
        Decoder d;
        const Ratio before = d.s->time_base;
        std::vector<Bytes> pictures;
        EXPECT_GE(d.decode(split_pictures(damaged)[0], &pictures), 0);
        EXPECT_EQ(d.s->time_base.num, before.num) << code;
        EXPECT_EQ(d.s->time_base.den, before.den) << code;
        EXPECT_EQ(pictures.size(), 1u);
    }
    Decoder d;
    std::vector<Bytes> pictures;
    EXPECT_GE(d.decode(split_pictures(stream)[0], &pictures), 0);
    EXPECT_EQ(d.s->time_base.num, 1);
    EXPECT_EQ(d.s->time_base.den, 25);
}

TEST(CavsDamage, CutAndFlippedPacketsNeverFault) {
    std::mt19937 rng(7);
    for (const char *name : {"avs_qcif_lowqp_nolf", "avs_qvga_highqp_lfoffs_slices", "avs_cif_ipbb_2ref",
                             "avs_cif_field_ipb_slices", "avs_200x120_rc_wp_lfneg"}) {
        Bytes stream;
        if (!load_sample(name, &stream)) GTEST_SKIP() << "samples missing";
        for (int round = 0; round < 6; round++) {
            Decoder d;
            std::vector<Bytes> pictures;
            for (Bytes p : split_pictures(stream)) {
                if (round & 1) p.resize(p.size() * (rng() % 100) / 100);
                const int flips = round < 2 ? 1 : (int)(rng() % 40);
                for (int i = 0; i < flips && !p.empty(); i++) p[rng() % p.size()] ^= (uint8_t)(1 << (rng() % 8));
                EXPECT_GE(d.decode(p, &pictures), 0);
            }
            d.drain(&pictures);
        }
    }
}

}  // namespace
