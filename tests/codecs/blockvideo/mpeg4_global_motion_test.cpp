// One-point global motion of MPEG-4 S(GMC)-VOPs: a translation by the
// trajectory in half samples whatever the warping accuracy, chroma at the
// sprite reference point halved with its odd rounding, interpolated at the
// accuracy with the VOP's rounding control. The streams are an intra VOP
// xvidcore encodes behind a layer header of our own (one warping point, the
// accuracy of the row) and an S-VOP with every macroblock not coded, so that
// the decoded picture is the warp of the intra one alone. xvidcore's decoder
// reads the same streams alike where the accuracy is a sixteenth of a sample
// and the translation whole samples, which is what our encoder writes.
#include <gtest/gtest.h>
#include <xvid.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codec/bit_reader.h"
#include "codec/bit_writer.h"
#include "codecs/blockvideo/blockvideo_codecs.h"
#include "codecs/blockvideo/h263_syntax.h"
#include "codecs/blockvideo/xvid_helpers.h"
#include "codecs/codec_list.h"

namespace {

constexpr int WIDTH = 176, HEIGHT = 144;

void put(BitWriter *w, int bits, uint32_t value) { bitwriter_put_bits(w, bits, value); }

int bits_for(int v) {
    int n = 1;
    while ((1 << n) <= v) ++n;
    return n;
}

// Video object layer of a rectangular 4:2:0 GMC layer with one warping point.
void write_layer(BitWriter *w, int resolution, int accuracy) {
    put(w, 16, 0);
    put(w, 16, 0x120);
    put(w, 1, 0);  // random_accessible_vol
    put(w, 8, 17);  // advanced simple
    put(w, 1, 1);  // is_object_layer_identifier
    put(w, 4, 2);  // verid
    put(w, 3, 1);  // priority
    put(w, 4, 1);  // square samples
    put(w, 1, 0);  // vol_control_parameters
    put(w, 2, 0);  // rectangular
    put(w, 1, 1);
    put(w, 16, (uint32_t)resolution);
    put(w, 1, 1);
    put(w, 1, 0);  // fixed_vop_rate
    put(w, 1, 1);
    put(w, 13, WIDTH);
    put(w, 1, 1);
    put(w, 13, HEIGHT);
    put(w, 1, 1);
    put(w, 1, 0);  // interlaced
    put(w, 1, 1);  // obmc_disable
    put(w, 2, 2);  // sprite_enable: GMC
    put(w, 6, 1);  // no_of_sprite_warping_points
    put(w, 2, (uint32_t)accuracy);
    put(w, 1, 0);  // sprite_brightness_change
    put(w, 1, 0);  // not_8_bit
    put(w, 1, 0);  // quant_type: H.263
    put(w, 1, 0);  // quarter_sample
    put(w, 1, 1);  // complexity_estimation_disable
    put(w, 1, 0);  // resync_marker_disable
    put(w, 1, 0);  // data_partitioned
    put(w, 1, 0);  // newpred_enable
    put(w, 1, 0);  // reduced_resolution_vop_enable
    put(w, 1, 0);  // scalability
    put(w, 1, 0);  // stuffing
    while (w->free_bits & 7) put(w, 1, 1);
}

// warping_mv_code(): the size category, the value, a marker.
void write_warping_code(BitWriter *w, int v) {
    static constexpr uint16_t codes[][2] = {{0x000, 2}, {0x002, 3}, {0x003, 3}, {0x004, 3}, {0x005, 3},
                                            {0x006, 3}, {0x00E, 4}, {0x01E, 5}, {0x03E, 6}};
    const int magnitude = v < 0 ? -v : v;
    int size = 0;
    while ((magnitude >> size) != 0) ++size;
    put(w, codes[size][1], codes[size][0]);
    if (size) put(w, size, (uint32_t)(v > 0 ? v : v + (1 << size) - 1));
    put(w, 1, 1);
}

// An S-VOP one tick on with every macroblock not coded.
std::vector<uint8_t> not_coded_sprite_vop(int increment_bits, int du, int dv, int rounding) {
    std::vector<uint8_t> out(1024);
    BitWriter w;
    bitwriter_init(&w, out.data(), (int64_t)out.size());
    put(&w, 16, 0);
    put(&w, 16, 0x1B6);
    put(&w, 2, 3);  // S
    put(&w, 1, 0);  // modulo_time_base
    put(&w, 1, 1);
    put(&w, increment_bits, 1);
    put(&w, 1, 1);
    put(&w, 1, 1);  // vop_coded
    put(&w, 1, (uint32_t)rounding);
    put(&w, 3, 0);  // intra_dc_vlc_thr
    write_warping_code(&w, du);
    write_warping_code(&w, dv);
    put(&w, 5, 4);  // quantiser
    put(&w, 3, 1);  // f_code
    for (int i = 0; i < (WIDTH / 16) * (HEIGHT / 16); ++i) put(&w, 1, 1);
    put(&w, 1, 0);
    while (w.free_bits & 7) put(&w, 1, 1);
    bitwriter_flush(&w);
    out.resize((size_t)(bitwriter_bit_count(&w) / 8));
    return out;
}

// The warp of plane p of `from` by one point: sample (i, j) at i0 + s i,
// j0 + s j in 1/s samples, the four neighbours weighted, the rounding control
// subtracted from s^2 / 2; positions outside the plane repeat its edge.
std::vector<uint8_t> translate(const PlanarFrame &from, int p, int i0, int j0, int s, int rounding) {
    const int w = p ? (WIDTH + 1) / 2 : WIDTH, h = p ? (HEIGHT + 1) / 2 : HEIGHT;
    const std::vector<uint8_t> &src = from.planes[p];
    auto at = [&](int x, int y) { return (int)src[(size_t)std::clamp(y, 0, h - 1) * w + std::clamp(x, 0, w - 1)]; };
    auto floor_div = [](int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); };
    std::vector<uint8_t> out((size_t)w * h);
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i) {
            const int f = i0 + s * i, g = j0 + s * j;
            const int x = floor_div(f, s), y = floor_div(g, s), ri = f - x * s, rj = g - y * s;
            const int v = (s - rj) * ((s - ri) * at(x, y) + ri * at(x + 1, y)) +
                          rj * ((s - ri) * at(x, y + 1) + ri * at(x + 1, y + 1));
            out[(size_t)j * w + i] = (uint8_t)((v + s * s / 2 - rounding) / (s * s));
        }
    return out;
}

struct TranslationCase {
    int accuracy, du, dv, rounding;
};

// Whole-sample translations at sixteenth-sample accuracy come first: the
// rows xvidcore's decoder also reads as the standard has them.
const TranslationCase translation_cases[] = {
    {3, 4, -2, 0}, {3, -6, 8, 1}, {3, 0, 2, 0},                                   // whole samples
    {3, 3, 1, 0},  {3, -5, 7, 1}, {0, 3, 1, 0}, {0, -3, -5, 1}, {0, 1, 0, 0},     // half samples
    {1, 5, -3, 1}, {2, -7, 3, 0}, {0, 4, 2, 1},
};

class Mpeg4OnePointGlobalMotion : public ::testing::TestWithParam<TranslationCase> {};

TEST_P(Mpeg4OnePointGlobalMotion, DecodesToTheTranslationOfTheReference) {
    const TranslationCase &c = GetParam();
    codec_layer_register_all();
    XvidSettings settings;
    settings.width = WIDTH;
    settings.height = HEIGHT;
    settings.frames = 1;
    XvidStream intra;
    std::string error;
    ASSERT_TRUE(xvid_encode(settings, &intra, &error)) << error;
    ASSERT_FALSE(intra.packets.empty());
    const std::vector<uint8_t> &first = intra.packets[0];

    // The time resolution of xvidcore's layer, which its VOP's time field follows.
    auto state = std::make_unique<MpegVideoState>();
    std::memset(state.get(), 0, sizeof(MpegVideoState));
    state->time_increment_width = 4;
    state->quantiser_field_bits = 5;
    BitReader br;
    ASSERT_EQ(bitreader_init(&br, first.data(), (int64_t)first.size()), 0);
    ASSERT_EQ(mpeg4_decode_picture_header(state.get(), &br), 0);
    const int resolution = state->time_increment_resolution;
    ASSERT_GT(resolution, 0);

    const uint8_t vop_code[] = {0, 0, 1, 0xB6};
    const auto vop = std::search(first.begin(), first.end(), vop_code, vop_code + 4);
    ASSERT_NE(vop, first.end());
    std::vector<uint8_t> head(64);
    BitWriter w;
    bitwriter_init(&w, head.data(), (int64_t)head.size());
    write_layer(&w, resolution, c.accuracy);
    bitwriter_flush(&w);
    head.resize((size_t)(bitwriter_bit_count(&w) / 8));
    head.insert(head.end(), vop, first.end());
    const int increment_bits = bits_for(resolution - 1);
    // The sprite twice: xvidcore gives a picture one call late.
    const std::vector<uint8_t> sprite = not_coded_sprite_vop(increment_bits, c.du, c.dv, c.rounding);
    const std::vector<std::vector<uint8_t>> packets = {head, sprite, sprite};

    std::vector<PlanarFrame> ours;
    ASSERT_TRUE(decode_packets_with(&mpeg4_decoder, packets, [&](const Picture &p, const CodecSession &) {
        ours.push_back(copy_picture(p, WIDTH, HEIGHT));
    }));
    ASSERT_GE(ours.size(), 2u);
    const int s = 2 << c.accuracy;
    const int i0 = s / 2 * c.du, j0 = s / 2 * c.dv;
    EXPECT_TRUE(ours[1].planes[0] == translate(ours[0], 0, i0, j0, s, c.rounding)) << "luma";
    for (int p = 1; p <= 2; ++p)
        EXPECT_TRUE(ours[1].planes[p] == translate(ours[0], p, (i0 >> 1) | (i0 & 1), (j0 >> 1) | (j0 & 1), s, c.rounding))
            << "chroma plane " << p;

    if (c.accuracy == 3 && !(c.du & 1) && !(c.dv & 1)) {
        std::vector<PlanarFrame> theirs;
        ASSERT_TRUE(xvid_decode(packets, &theirs, &error)) << error;
        ASSERT_GE(theirs.size(), 2u);
        EXPECT_GE(planar_psnr(ours[1], theirs[1]), 45.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, Mpeg4OnePointGlobalMotion, ::testing::ValuesIn(translation_cases),
                         [](const ::testing::TestParamInfo<TranslationCase> &info) {
                             const TranslationCase &c = info.param;
                             auto n = [](int v) { return v < 0 ? "m" + std::to_string(-v) : std::to_string(v); };
                             return "accuracy" + std::to_string(c.accuracy) + "_" + n(c.du) + "_" + n(c.dv) +
                                    "_rounding" + std::to_string(c.rounding);
                         });

}  // namespace
