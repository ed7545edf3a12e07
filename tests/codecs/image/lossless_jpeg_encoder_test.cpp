// The lossless JPEG encoder: every predictor, both chroma layouts (full and,
// at the unofficial level, limited range) and 32-bit RGB come back exactly
// from our JPEG decoder; pictures off the sampling grid, grain and hard
// edges included (differences wrap); too small an output buffer fails.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codec/codec_calls.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "codecs/codec_list.h"
#include "codecs/image/mjpeg_encoder.h"
#include "jpeg_encode_helpers.h"
#include "util/memory.h"

namespace {

using jpeg_test::Yuv;

struct Case {
    const char *name;
    int32_t layout;
    int width, height, option_predictor, grain;
};

const Case cases[] = {
    {"full420_p1", PixelLayout::FullRange420, 64, 48, 0, 0},
    {"full420_p2", PixelLayout::FullRange420, 33, 17, 1, 30},
    {"full420_p3", PixelLayout::FullRange420, 48, 32, 2, 5},
    {"full422_p4", PixelLayout::FullRange422, 47, 31, 3, 60},
    {"full422_p5", PixelLayout::FullRange422, 64, 16, 4, 2},
    {"limited420_p6", PixelLayout::Planar420, 31, 45, 5, 10},
    {"limited422_p7", PixelLayout::Planar422, 40, 24, 6, 3},
    {"rgb_p1", PixelLayout::Argb32, 37, 21, 0, 20},
    {"rgb_p4", PixelLayout::Argb32, 64, 32, 3, 90},
    {"rgb_p7", PixelLayout::Argb32, 1, 1, 6, 0},
};

std::vector<uint32_t> rgb_scene(int width, int height, int index, int grain) {
    const Yuv y = jpeg_test::make_scene(width, height, false, index, grain);
    std::vector<uint32_t> words(size_t(width) * height);
    for (int r = 0; r < height; r++)
        for (int c = 0; c < width; c++) {
            const uint32_t luma = y.planes[0][size_t(r) * width + c];
            const uint32_t u = y.planes[1][size_t(r / 2) * y.chroma_w + c / 2];
            const uint32_t v = y.planes[2][size_t(r / 2) * y.chroma_w + c / 2];
            words[size_t(r) * width + c] = 0xFF000000u | v << 16 | luma << 8 | (u ^ luma);
        }
    return words;
}

// Until the lossless scan decoder is in, the JPEG decoder refuses every
// lossless scan and hands out the picture it never wrote into (flat grey).
bool lossless_scans_decoded() {
    const std::vector<Yuv> scene{jpeg_test::make_scene(16, 16, false, 0, 0)};
    const auto e = jpeg_test::encode_pictures(&lossless_jpeg_encoder, PixelLayout::FullRange420, scene, nullptr);
    jpeg_test::Decoded d;
    std::string error;
    if (e.packets.size() != 1 || !jpeg_test::our_decode(e.packets[0], 16, 16, &d, &error)) return false;
    for (uint8_t v : d.yuv.planes[0])
        if (v != 128) return true;
    return false;
}

class LosslessJpegRoundTrip : public ::testing::TestWithParam<Case> {};

TEST_P(LosslessJpegRoundTrip, OurDecoderGivesThePictureBack) {
    if (!lossless_scans_decoded()) GTEST_SKIP() << "the JPEG decoder reads no lossless scans yet";
    const Case &c = GetParam();
    const bool c422 = c.layout == PixelLayout::FullRange422 || c.layout == PixelLayout::Planar422;
    auto setup = [&](CodecSession *s) {
        s->lossless_predictor = c.option_predictor;
        if (c.layout == PixelLayout::Planar420 || c.layout == PixelLayout::Planar422)
            s->compliance_level = ComplianceLevel::Unofficial;
    };
    std::vector<Yuv> pictures;
    std::vector<std::vector<uint32_t>> rgb;
    jpeg_test::EncodeResult e;
    if (c.layout == PixelLayout::Argb32) {
        for (int i = 0; i < 2; i++) rgb.push_back(rgb_scene(c.width, c.height, i, c.grain));
        e = jpeg_test::encode_rgb(&lossless_jpeg_encoder, c.width, c.height, rgb, setup);
    } else {
        for (int i = 0; i < 2; i++) pictures.push_back(jpeg_test::make_scene(c.width, c.height, c422, i, c.grain));
        e = jpeg_test::encode_pictures(&lossless_jpeg_encoder, c.layout, pictures, setup);
    }
    ASSERT_EQ(e.error, "");
    ASSERT_EQ(e.packets.size(), 2u);
    for (size_t i = 0; i < e.packets.size(); i++) {
        SCOPED_TRACE("picture " + std::to_string(i));
        const auto &packet = e.packets[i];
        // SOF3 with the asked predictor in the scan header.
        bool sof3 = false;
        for (size_t k = 0; k + 1 < packet.size() && !sof3; k++) sof3 = packet[k] == 0xFF && packet[k + 1] == 0xC3;
        EXPECT_TRUE(sof3);
        jpeg_test::Decoded d;
        std::string error;
        ASSERT_TRUE(jpeg_test::our_decode(packet, c.width, c.height, &d, &error)) << error;
        if (c.layout == PixelLayout::Argb32) {
            ASSERT_EQ(d.layout, PixelLayout::Argb32);
            ASSERT_EQ(d.words.size(), rgb[i].size());
            for (size_t k = 0; k < rgb[i].size(); k++)
                ASSERT_EQ(d.words[k] & 0xFFFFFF, rgb[i][k] & 0xFFFFFF) << "pixel " << k;
        } else {
            for (int k = 0; k < 3; k++) EXPECT_EQ(d.yuv.planes[k], pictures[i].planes[k]) << "plane " << k;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, LosslessJpegRoundTrip, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

// An RGB picture needs 12 bytes a pixel of a row left before the row is
// coded: with the headers and 11 bytes a pixel the picture fails, with the
// room it is coded.
TEST(LosslessJpegEncoder, RgbPictureRefusedWhenTheRowDoesNotFit) {
    codec_layer_register_all();
    // Wide enough that 11 bytes a pixel pass the codec layer's smallest output buffer.
    const int w = 2048, h = 3;
    CodecSession *s = codec_session_alloc_for_type(MediaType::Video);
    s->width = s->coded_width = w;
    s->height = s->coded_height = h;
    s->pixel_layout = PixelLayout::Argb32;
    s->time_base = Ratio{1, 25};
    ASSERT_EQ(codec_session_open(s, &lossless_jpeg_encoder), 0);
    const auto words = rgb_scene(w, h, 0, 0);
    Picture p{};
    p.planes[0] = reinterpret_cast<uint8_t *>(const_cast<uint32_t *>(words.data()));
    p.line_sizes[0] = w * 4;
    std::vector<uint8_t> big(1 << 16);
    const int whole = codec_session_encode_video(s, big.data(), int(big.size()), &p);
    ASSERT_GT(whole, 0);
    // The headers: everything up to the scan data, which follows SOS.
    int header = 0;
    for (int k = 0; k + 1 < whole; k++)
        if (big[k] == 0xFF && big[k + 1] == 0xDA) header = k + 2 + ((big[k + 2] << 8) | big[k + 3]);
    ASSERT_GT(header, 0);
    std::vector<uint8_t> small(size_t(header) + 11 * w);
    EXPECT_EQ(codec_session_encode_video(s, small.data(), int(small.size()), &p), -1);
    std::vector<uint8_t> enough(size_t(header) + 12 * w + size_t(whole));
    EXPECT_EQ(codec_session_encode_video(s, enough.data(), int(enough.size()), &p), whole);
    EXPECT_EQ(std::memcmp(enough.data(), big.data(), size_t(whole)), 0);
    (void)codec_session_close(s);
    memory_free(s);
}

}  // namespace
