// The DV decoder on frames libdv made: segments on one or eight workers give
// the same picture, a damaged DIF block conceals only its macroblock, and
// damaged frames decode without reading or writing out of bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/codec_calls.h"
#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/worker_pool.h"
#include "codecs/blockvideo/blockvideo_codecs.h"
#include "codecs/blockvideo/dv_tables.h"
#include "codecs/blockvideo/libdv_helpers.h"
#include "util/memory.h"

namespace {

struct Decoder {
    CodecSession *s = nullptr;
    explicit Decoder(int threads = 1) {
        s = codec_session_alloc_for_type(MediaType::Video);
        s->codec_id = CodecIdentifier::DvVideo;
        EXPECT_EQ(codec_session_open(s, &dv_decoder), 0);
        if (threads > 1) {
            EXPECT_EQ(codec_worker_pool_create(s, threads), 0);
        }
    }
    ~Decoder() {
        codec_session_close(s);
        memory_free(s);
    }
    // The luma and chroma planes, concatenated; empty when no picture came.
    std::string decode(const std::string &frame, int *result = nullptr) {
        std::unique_ptr<uint8_t[]> exact(new uint8_t[frame.size()]);
        std::memcpy(exact.get(), frame.data(), frame.size());
        Picture picture{};
        int got = 0;
        const int r = codec_session_decode_video(s, &picture, &got, exact.get(), (int)frame.size());
        if (result) *result = r;
        if (r < 0 || !got) return {};
        std::string out;
        const bool is411 = s->pixel_layout == PixelLayout::Planar411;
        for (int c = 0; c < 3; c++) {
            const int w = c ? (is411 ? s->width / 4 : s->width / 2) : s->width;
            const int h = c && !is411 ? s->height / 2 : s->height;
            for (int y = 0; y < h; y++)
                out.append((const char *)picture.planes[c] + (ptrdiff_t)y * picture.line_sizes[c], w);
        }
        return out;
    }
};

std::string libdv_frame(bool pal, int n = 0) {
    const int height = pal ? 576 : 480;
    return libdvtest::libdv_encode(pal, {libdvtest::natural_rgb(720, height, n)});
}

TEST(DvDecoder, EightWorkersGiveTheSamePictureAsOne) {
    for (bool pal : {true, false}) {
        const std::string frame = libdv_frame(pal);
        Decoder one(1), eight(8);
        const std::string a = one.decode(frame), b = eight.decode(frame);
        ASSERT_FALSE(a.empty());
        EXPECT_TRUE(a == b) << (pal ? "PAL" : "NTSC");
    }
}

// Macroblock m of segment k in luma samples.
void luma_place(int k, int m, int *x, int *y) {
    const uint16_t place = dv_codec_profiles[1].macroblock_places[5 * k + m];
    *x = (place & 0xFF) * 8;
    *y = (place >> 8) * 8;
}

// A libdv frame whose every block is rewritten to a flat one: DC values -256
// to 255 spread over the blocks, 8-8 in even segments and 2-4-8 in odd ones,
// each block closed by its end-of-block code.
std::string flat_blocks_frame(bool pal) {
    std::string frame = libdv_frame(pal);
    const DvCodecProfile *profile = &dv_codec_profiles[pal ? 1 : 0];
    const int segments = DV_SEGMENTS_PER_SEQUENCE * profile->sequence_count;
    const int block_bits[6] = {112, 112, 112, 112, 80, 80};
    for (int k = 0; k < segments; k++) {
        for (int m = 0; m < 5; m++) {
            uint8_t *dif = (uint8_t *)frame.data() + dv_segment_offset(profile, k) + m * DV_DIF_BLOCK_BYTES;
            std::memset(dif + 3, 0, DV_DIF_BLOCK_BYTES - 3);
            dif[3] = 15;
            int bit = 32;
            auto put = [&](uint32_t value, int count) {
                for (int i = count - 1; i >= 0; i--, bit++)
                    if (value >> i & 1) dif[bit >> 3] |= (uint8_t)(0x80 >> (bit & 7));
            };
            for (int j = 0; j < 6; j++) {
                const int start = bit, dc = ((k * 30 + m * 6 + j) * 7) % 512;
                put((uint32_t)dc << 3 | (uint32_t)(k & 1) << 2, 12);
                put(0x6, 4);
                bit = start + block_bits[j];
            }
        }
    }
    return frame;
}

// Flat 8-8 and 2-4-8 blocks of every DC value come out exactly as libdv
// decodes them, also where libdv's 8-8 transform lands two steps below the
// block's value (an odd DC, three samples of row 4).
TEST(DvDecoder, FlatBlocksDecodeAsLibdvDoes) {
    for (bool pal : {true, false}) {
        const std::string frame = flat_blocks_frame(pal);
        const std::vector<libdvtest::Planes> theirs = libdvtest::libdv_decode(frame);
        ASSERT_EQ(theirs.size(), 1u);
        const libdvtest::Planes &t = theirs[0];
        Decoder d;
        const std::string ours = d.decode(frame);
        ASSERT_EQ(ours.size(), t.y.size() + t.cb.size() + t.cr.size());
        const std::string expected = std::string(t.y.begin(), t.y.end()) + std::string(t.cb.begin(), t.cb.end()) +
                                     std::string(t.cr.begin(), t.cr.end());
        long wrong = 0;
        for (size_t i = 0; i < ours.size(); i++) wrong += ours[i] != expected[i];
        EXPECT_EQ(wrong, 0) << (pal ? "PAL" : "NTSC");
    }
}

// 8-8 blocks with a coefficient beyond the range of libdv's fixed-point
// transform (level 200 of class 3, 200 x 128 at libdv's scale) take our
// floating-point one: within a step of the exact transform.
TEST(DvDecoder, EightEightBlocksBeyondLibdvsRangeStayNearTheExactTransform) {
    const DvSharedTables *t = dv_shared_tables();
    ASSERT_NE(t, nullptr);
    std::string frame = libdv_frame(true);
    const DvCodecProfile *profile = &dv_codec_profiles[1];
    const int segments = DV_SEGMENTS_PER_SEQUENCE * profile->sequence_count, qno = 15, level = 200;
    const int block_bits[6] = {112, 112, 112, 112, 80, 80};
    for (int k = 0; k < segments; k++)
        for (int m = 0; m < 5; m++) {
            uint8_t *dif = (uint8_t *)frame.data() + dv_segment_offset(profile, k) + m * DV_DIF_BLOCK_BYTES;
            std::memset(dif + 3, 0, DV_DIF_BLOCK_BYTES - 3);
            dif[3] = qno;
            int bit = 32;
            auto put = [&](uint32_t value, int count) {
                for (int i = count - 1; i >= 0; i--, bit++)
                    if (value >> i & 1) dif[bit >> 3] |= (uint8_t)(0x80 >> (bit & 7));
            };
            for (int j = 0; j < 6; j++) {
                const int start = bit;
                put(3, 12);  // DC 0, 8-8, class 3
                put(t->code_map[0][level].code, t->code_map[0][level].size);
                put(0x6, 4);
                bit = start + block_bits[j];
            }
        }
    Decoder d;
    const std::string ours = d.decode(frame);
    ASSERT_FALSE(ours.empty());
    const int i = dv_scan_88[1];
    const double c = level * t->steps[0][1][dv_class_offsets[3] + qno][1];
    const auto basis = [](int u, int x) { return (u ? 0.5 : 0.5 / std::sqrt(2.0)) * std::cos((2 * x + 1) * u * M_PI / 16); };
    int largest = 0;
    for (int y = 0; y < 576; y++)
        for (int x = 0; x < 720; x++) {
            const double exact = 128 + c * basis(i >> 3, y % 8) * basis(i & 7, x % 8);
            const int e = std::clamp((int)std::lround(exact), 0, 255);
            largest = std::max(largest, std::abs((uint8_t)ours[(size_t)y * 720 + x] - e));
        }
    EXPECT_LE(largest, 1);
    EXPECT_GT(std::abs(c * 64 * dv_weights_88_by_scan[1]), 16384);
}

TEST(DvDecoder, DamagedVideoBlockConcealsOnlyItsMacroblock) {
    const std::string frame = libdv_frame(true);
    Decoder d;
    const std::string whole = d.decode(frame);
    ASSERT_FALSE(whole.empty());
    std::string damaged = frame;
    const int k = 100, m = 2;
    const int offset = dv_segment_offset(&dv_codec_profiles[1], k) + m * DV_DIF_BLOCK_BYTES;
    damaged[offset] = 0;  // no longer a video block
    int result = 0;
    const std::string out = d.decode(damaged, &result);
    ASSERT_EQ(result, 144000);
    ASSERT_EQ(out.size(), whole.size());
    int mx, my;
    luma_place(k, m, &mx, &my);
    long differing_outside = 0;
    for (int y = 0; y < 576; y++)
        for (int x = 0; x < 720; x++) {
            const size_t i = (size_t)y * 720 + x;
            const bool inside = x >= mx && x < mx + 16 && y >= my && y < my + 16;
            if (inside)
                ASSERT_EQ((uint8_t)out[i], 128) << x << "," << y;
            else
                differing_outside += out[i] != whole[i];
        }
    // Spilled codes of the segment's other blocks may have used the damaged
    // block's bits; the rest of the picture is untouched.
    EXPECT_LT(differing_outside, 5 * 256);
}

TEST(DvDecoder, DamagedFramesDecodeWithoutFault) {
    for (bool pal : {true, false}) {
        const std::string frame = libdv_frame(pal, 3);
        std::mt19937 random(pal ? 7 : 11);
        Decoder d(4);
        for (int round = 0; round < 20; round++) {
            std::string damaged = frame;
            const int flips = 1 + round * 500;
            for (int i = 0; i < flips; i++) damaged[random() % damaged.size()] ^= (char)(1 + random() % 255);
            // The header bytes that name the frame's system and layout stay,
            // so that it still has a size its packet holds.
            for (int keep : {3, 5, 451}) damaged[keep] = frame[keep];
            int result = 0;
            const std::string out = d.decode(damaged, &result);
            EXPECT_GT(result, 0);
            EXPECT_FALSE(out.empty());
        }
    }
}

TEST(DvDecoder, RefusesShortAndFiftyMegabitFrames) {
    const std::string frame = libdv_frame(true);
    Decoder d;
    int result = 0;
    EXPECT_TRUE(d.decode(frame.substr(0, 451), &result).empty());
    EXPECT_LT(result, 0);
    EXPECT_TRUE(d.decode(frame.substr(0, 143999), &result).empty());
    EXPECT_LT(result, 0);
    std::string dv50 = frame;
    dv50[451] |= 4;
    EXPECT_TRUE(d.decode(dv50, &result).empty());
    EXPECT_LT(result, 0);
}

}  // namespace
