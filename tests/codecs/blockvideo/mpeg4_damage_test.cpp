// MPEG-4 Part 2 streams made by xvidcore in the run at the ends of the
// quantiser range (escape-coded levels at 1, sparse blocks at 31) against
// xvidcore's own decode, and damaged ones (flipped bytes, truncated and
// dropped packets): the decoder never fails the whole run, and keeps giving
// pictures of the stream's size.
#include <gtest/gtest.h>
#include <xvid.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/codec_calls.h"
#include "codec/codec_registry.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/parser.h"
#include "codecs/blockvideo/xvid_helpers.h"
#include "codecs/codec_list.h"
#include "util/memory.h"

namespace {

// Decodes every packet; the count of pictures given (copied into frames when given).
int decode_all(const Codec *decoder, const std::vector<std::vector<uint8_t>> &packets, int width, int height,
               std::vector<PlanarFrame> *frames = nullptr) {
    int pictures = 0;
    // Called once for each picture the decoder gives. The copy is made even when frames is null,
    // because reading the samples is itself part of the test.
    auto take = [&](const Picture &p, const CodecSession &session) {
        ++pictures;
        EXPECT_EQ(session.width, width);
        EXPECT_EQ(session.height, height);
        // Every sample the picture claims to have is read.
        PlanarFrame f;
        f.width = width;
        f.height = height;
        for (int plane = 0; plane < 3; ++plane) {
            // Chroma sizes round up, so a width of 35 gives 18 samples a row. The copy packs its
            // rows at w, while the source steps by its own line size.
            int w = plane ? (width + 1) / 2 : width, h = plane ? (height + 1) / 2 : height;
            f.planes[plane].resize((size_t)w * h);
            for (int y = 0; y < h; ++y)
                std::memcpy(&f.planes[plane][(size_t)y * w], p.planes[plane] + (ptrdiff_t)y * p.line_sizes[plane], w);
        }
        if (frames) frames->push_back(std::move(f));
    };
    // A failed run gives -1, which a check for more than zero pictures catches together with a run
    // that gave none.
    return decode_packets_with(decoder, packets, take) ? pictures : -1;
}

TEST(Mpeg4DamageTest, ExtremeQuantisersDecodeLikeXvidcore) {
    codec_layer_register_all();
    const Codec *decoder = codec_registry_find_decoder_by_name("mpeg4");
    if (!decoder) GTEST_SKIP() << "no mpeg4 decoder is registered";
    const struct {
        int quantiser, vol_flags;
    } cases[] = {{1, 0}, {1, XVID_VOL_MPEGQUANT}, {2, XVID_VOL_QUARTERPEL}, {31, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.quantiser);
        XvidSettings settings;
        settings.frames = 12;
        settings.max_bframes = 1;
        settings.quantiser = c.quantiser;
        settings.vol_flags = c.vol_flags;
        XvidStream stream;
        std::string error;
        ASSERT_TRUE(xvid_encode(settings, &stream, &error)) << error;
        std::vector<PlanarFrame> reference, ours;
        ASSERT_TRUE(xvid_decode(stream.packets, &reference, &error)) << error;
        decode_all(decoder, stream.packets, settings.width, settings.height, &ours);
        // The counts must agree first, since the loop below indexes both vectors with the same i.
        ASSERT_EQ(ours.size(), reference.size());
        // With the usual peak of 255, 45 dB is a mean squared error of about 2, which leaves room
        // for rounding differences but not for a wrong block.
        for (size_t i = 0; i < ours.size(); ++i) EXPECT_GE(planar_psnr(ours[i], reference[i]), 45.0) << i;
    }
}

struct DamageCase {
    const char *name;
    int vol_flags;
    int bframes;
};

TEST(Mpeg4DamageTest, DamagedStreamsDecodeWithoutFailingTheRun) {
    codec_layer_register_all();
    const Codec *decoder = codec_registry_find_decoder_by_name("mpeg4");
    if (!decoder) GTEST_SKIP() << "no mpeg4 decoder is registered";
    const DamageCase cases[] = {
        {"plain", 0, 2},
        {"quarter sample, GMC", XVID_VOL_QUARTERPEL | XVID_VOL_GMC, 1},
        {"interlaced", XVID_VOL_INTERLACING, 1},
    };
    for (const DamageCase &c : cases) {
        SCOPED_TRACE(c.name);
        XvidSettings settings;
        settings.frames = 12;
        settings.max_bframes = c.bframes;
        settings.vol_flags = c.vol_flags;
        settings.interlaced_scene = c.vol_flags & XVID_VOL_INTERLACING;
        XvidStream stream;
        std::string error;
        ASSERT_TRUE(xvid_encode(settings, &stream, &error)) << error;
        // Seeded afresh for each case, so a case meets the same damage on each run whatever the
        // other cases draw.
        std::mt19937 rng(11);
        for (int trial = 0; trial < 24; ++trial) {
            std::vector<std::vector<uint8_t>> packets = stream.packets;
            // Packet 0 stays whole in each trial, so decoding has an undamaged start.
            for (size_t i = 1; i < packets.size(); ++i) {
                std::vector<uint8_t> &p = packets[i];
                // The kind of damage moves along with the trial: in trial 0 packet 1 is truncated,
                // packet 2 randomised, packet 3 left alone and packet 4 flipped, and in trial 1
                // each of these comes one packet earlier.
                switch ((trial + i) % 4) {
                case 0:  // flipped bytes past the headers
                    // For 20 bytes the position is 8 + 0..11, so it stays inside the packet. The
                    // mask is 1..255 and not zero, so each flip really changes its byte.
                    for (int k = 0; k < 3 && p.size() > 12; ++k) p[8 + rng() % (p.size() - 8)] ^= (uint8_t)(1 + rng() % 255);
                    break;
                case 1:  // truncated
                    // The added 1 keeps the packet from becoming empty: 100 bytes become 51, and 1
                    // byte stays 1.
                    p.resize(p.size() / 2 + 1);
                    break;
                case 2:  // random bytes after the header
                    for (size_t k = 10; k < p.size(); ++k) p[k] = (uint8_t)rng();
                    break;
                default: break;
                }
            }
            // Eight of the 24 trials lose a packet (2, 5, up to 23). Erasing comes after the
            // damage, so the choice of damage above still goes by the original packet positions.
            if (trial % 3 == 2 && packets.size() > 4) packets.erase(packets.begin() + 3);  // a lost packet
            int pictures = decode_all(decoder, packets, settings.width, settings.height);
            EXPECT_GT(pictures, 0);
        }
    }
}

}  // namespace
