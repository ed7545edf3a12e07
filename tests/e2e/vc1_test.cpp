// Raw VC-1 advanced-profile files written by the test-side writer, converted
// to YUV4MPEG2 through the raw reader, its parser and the decoder: every
// picture comes out as the writer's reference reconstructs it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_helpers.h"
#include "tests/codecs/vc1/vc1_writer.h"

namespace {

using namespace vc1_test;

// The stream is the model's extra data followed by one packet per picture, in writing order. The
// same model keeps the reference pictures, so the converter's frames are compared with output()
// from the run that wrote the bytes.
TEST(Vc1E2e, RawStreamConvertsToItsPictures) {
    SequenceParams seq;
    seq.profile = 3;
    seq.width = 48;
    seq.height = 32;
    seq.vstransform = 1;
    Vc1Model m(seq);
    std::vector<uint8_t> stream = m.extra_data();
    for (int n = 0; n < 6; n++) {
        PictureDesc p;
        // Kinds in writing order: I, P, P, B, P, skipped.
        p.kind = n == 0 ? KindI : n == 3 ? KindB : n == 5 ? KindSkipped : KindP;
        p.pqindex = 5;
        // 48x32 holds 3 by 2 macroblocks of 16x16, hence six.
        p.mbs.resize(6);
        for (int i = 0; i < 6; i++) {
            MbDesc &mb = p.mbs[size_t(i)];
            for (int k = 0; k < 6; k++) {
                // The remainder keeps dc within -4 to 4: n = 0, i = 1, k = 2 gives 11 % 9 - 4 =
                // -2.
                mb.block[k].dc = (i * 5 + k * 3 + n) % 9 - 4;
                mb.block[k].ac = {{k % 3, 1 + (i + n) % 3, 0}};
                if ((i + k + n) % 3 == 0) mb.block[k].part[0] = {{1, 2, 0}};
            }
            mb.dmv[0][0] = (i + n) % 5 - 2;
            mb.dmv[0][1] = (2 * i + n) % 5 - 2;
            mb.btype = i % 3;
            mb.direct = n == 3 && i == 2;
        }
        const std::vector<uint8_t> packet = m.write_picture(p);
        ASSERT_TRUE(m.error.empty()) << m.error;
        stream.insert(stream.end(), packet.begin(), packet.end());
    }
    m.finish();
    const std::string in = e2e::work_path("stream.vc1");
    e2e::write_file(in, std::string(stream.begin(), stream.end()));
    const e2e::Y4m y4m = e2e::decode_to_y4m({"-i", in}, "vc1_out");
    ASSERT_TRUE(y4m.error.empty()) << y4m.error;
    EXPECT_EQ(y4m.width, 48);
    EXPECT_EQ(y4m.height, 32);
    // Equal counts are required before output() is indexed by frame number below.
    ASSERT_EQ(y4m.frames.size(), m.output().size());
    for (size_t i = 0; i < y4m.frames.size(); i++) {
        std::string want;
        // A parsed frame is one string, so the planes are joined in order.
        for (const auto &plane : m.output()[i].planes) want.append(plane.begin(), plane.end());
        EXPECT_EQ(y4m.frames[i], want) << "picture " << i;
    }
}

}  // namespace
