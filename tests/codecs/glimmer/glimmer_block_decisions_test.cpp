// The block decisions find the clip's motion: at one fixed quality, the
// predicted pictures of a moving clip cost fewer bytes with a motion search
// than with the zero vector everywhere, at no loss of fidelity, for the
// ordinary and the iterative method, half- and quarter-sample vectors and
// both block depths.
#include <gtest/gtest.h>

#include <vector>

#include "codec/media_enums.h"
#include "codecs/blockvideo/mpeg_video_state.h"
#include "glimmer_codec_helpers.h"

namespace {

using namespace glimmer_test;

struct Outcome {
    size_t predicted_bytes = 0;
    double psnr = 0;
};

Outcome run(int method, uint32_t flags) {
    Settings s;
    s.width = 176;
    s.height = 144;
    s.flags = CodecFlag::FixedQuality | flags;
    s.quality = 4 * 118;
    s.key_interval = 100;
    s.motion_method = method;
    std::vector<Frame> frames;
    for (int t = 0; t < 5; t++) frames.push_back(make_clip_frame(s.width, s.height, t));
    const Encoded e = encode(s, frames);
    EXPECT_EQ(e.error, "");
    Outcome r;
    if (!e.error.empty()) return r;
    for (size_t i = 1; i < e.packets.size(); i++) r.predicted_bytes += e.packets[i].size();
    for (size_t i = 1; i < frames.size(); i++) r.psnr += psnr(frames[i], e.reconstructions[i], 0) / (frames.size() - 1);
    return r;
}

TEST(GlimmerBlockDecisionsTest, SearchFindsTheMotion) {
    for (uint32_t flags : {0u, uint32_t(CodecFlag::QuarterPel), uint32_t(CodecFlag::FourMotionVectors)}) {
        const Outcome zero = run(MotionSearchMethod::Zero, flags);
        for (int method : {int(MotionSearchMethod::Epzs), int(MotionSearchMethod::Iter)}) {
            const Outcome searched = run(method, flags);
            EXPECT_LT(searched.predicted_bytes, zero.predicted_bytes * 9 / 10)
                << "method " << method << " flags " << flags;
            EXPECT_GT(searched.psnr, zero.psnr - 0.3) << "method " << method << " flags " << flags;
        }
    }
}

}  // namespace
