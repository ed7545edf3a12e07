// Theora streams made by libtheora, decoded by the converter: every picture
// matches libtheora's own decode of the same file, sample for sample.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "codecs/theora/theora_helpers.h"
#include "e2e_helpers.h"

namespace {

using theora_reference::Decoded;
using theora_reference::EncodeSettings;

struct Case {
    const char *name;
    EncodeSettings settings;
    int frames;
    const char *container = "ogg";  // "mkv": the Ogg file remuxed by mkvmerge
    bool block_motion = false;      // pictures that make four-vector macroblocks
};

std::vector<Case> cases() {
    std::vector<Case> out;
    auto add = [&](const char *name, int w, int h, int quality, int bit_rate, int key, bool vp3, int px, int py,
                   int frames) {
        EncodeSettings s;
        s.width = w;
        s.height = h;
        s.quality = quality;
        s.bit_rate = bit_rate;
        s.key_interval = key;
        s.vp3_compatible = vp3;
        s.picture_x = px;
        s.picture_y = py;
        out.push_back({name, s, frames});
    };
    add("odd_size_q48", 330, 190, 48, 0, 64, false, 0, 0, 24);
    add("qhd_q20_key8", 640, 360, 20, 0, 8, false, 0, 0, 20);
    add("small_q63_key1", 64, 48, 63, 0, 1, false, 0, 0, 6);
    add("bit_rate", 176, 144, 0, 400000, 12, false, 0, 0, 30);
    add("vp3_compatible", 330, 190, 30, 0, 10, true, 0, 0, 16);
    add("picture_offsets", 100, 70, 40, 0, 32, false, 6, 4, 10);
    add("wider_than_2048", 2100, 36, 40, 0, 4, false, 0, 0, 5);
    // Chroma at half width only, and at full resolution; with motion, key frames and picture offsets.
    add("chroma_422", 330, 190, 40, 0, 12, false, 0, 0, 16);
    out.back().settings.chroma = theora_reference::Chroma::C422;
    add("chroma_422_offsets", 100, 70, 30, 0, 32, false, 6, 4, 10);
    out.back().settings.chroma = theora_reference::Chroma::C422;
    add("chroma_444", 330, 190, 40, 0, 12, false, 0, 0, 16);
    out.back().settings.chroma = theora_reference::Chroma::C444;
    add("chroma_444_bit_rate", 176, 144, 0, 300000, 30, false, 2, 6, 24);
    out.back().settings.chroma = theora_reference::Chroma::C444;
    const theora_reference::Chroma chromas[] = {theora_reference::Chroma::C420, theora_reference::Chroma::C422,
                                                theora_reference::Chroma::C444};
    const char *four_vector_names[] = {"four_vectors_420", "four_vectors_422", "four_vectors_444"};
    for (int k = 0; k < 3; k++) {
        // Qualities at which libtheora chooses some four-vector macroblocks for each layout.
        add(four_vector_names[k], 128, 96, k == 1 ? 10 : 20, 0, 64, false, 0, 0, 10);
        out.back().settings.chroma = chromas[k];
        out.back().block_motion = true;
    }
    // Dropped frames: zero-length packets repeat the frame before, each with its own time.
    add("dropped_frames", 96, 64, 40, 0, 16, false, 0, 0, 12);
    out.back().settings.duplicates = {0, 2, 0, 0, 1, 0, 0, 0, 0, 3, 0, 1};
    out.push_back(out.back());
    out.back().name = "dropped_frames_mkv";
    out.back().container = "mkv";
    return out;
}

class TheoraDecode : public ::testing::TestWithParam<Case> {};

TEST_P(TheoraDecode, MatchesLibtheoraFrameForFrame) {
    const Case &c = GetParam();
    const std::string ogg = e2e::work_path(std::string(c.name) + ".ogg");
    const std::string out = e2e::work_path(std::string(c.name) + ".yuv");
    std::string error;
    const auto frames =
        c.block_motion
            ? theora_reference::make_block_motion_frames(c.settings.width, c.settings.height, c.frames,
                                                         c.settings.chroma)
            : theora_reference::make_frames(c.settings.width, c.settings.height, c.frames, c.settings.chroma);
    ASSERT_TRUE(theora_reference::encode_ogg(c.settings, frames, ogg, error)) << error;
    Decoded ref;
    ASSERT_TRUE(theora_reference::decode_ogg(ogg, ref, error)) << error;
    ASSERT_TRUE(ref.chroma == c.settings.chroma);
    int repeats = 0;
    for (int d : c.settings.duplicates) repeats += d;
    ASSERT_EQ(int(ref.frames.size()), c.frames + repeats);
    std::string in = ogg;
    if (std::string(c.container) == "mkv") {
        if (!e2e::have_program("mkvmerge")) GTEST_SKIP() << "mkvmerge is missing";
        in = e2e::work_path(std::string(c.name) + ".mkv");
        const e2e::RunResult m = e2e::run({"mkvmerge", "-q", "-o", in, ogg});
        ASSERT_EQ(m.status, 0) << m.messages;
    }
    const e2e::RunResult r = e2e::run_converter({"-i", in, "-f", "rawvideo", "-y", out});
    ASSERT_EQ(r.status, 0) << r.messages;
    const std::string ours = e2e::read_file(out);
    const size_t frame_size = ref.frames[0].size();
    ASSERT_EQ(ours.size(), frame_size * ref.frames.size()) << r.messages;
    for (size_t f = 0; f < ref.frames.size(); f++) {
        const std::string want(ref.frames[f].begin(), ref.frames[f].end());
        const std::string got = ours.substr(f * frame_size, frame_size);
        if (want == got) continue;
        size_t at = 0;
        while (want[at] == got[at]) at++;
        FAIL() << "frame " << f << " differs first at byte " << at << " of " << frame_size;
    }
    // The pictures' times are the frame numbers the granule positions state.
    const e2e::RunResult crc = e2e::run_converter({"-i", in, "-f", "framecrc", "-y", "-"});
    ASSERT_EQ(crc.status, 0) << crc.messages;
    std::vector<long long> times;
    size_t line = 0;
    while (line < crc.output.size()) {
        const size_t end = crc.output.find('\n', line);
        const std::string text = crc.output.substr(line, end == std::string::npos ? std::string::npos : end - line);
        line = end == std::string::npos ? crc.output.size() : end + 1;
        long long stream = 0, time = 0;
        if (text.empty() || text[0] == '#' || std::sscanf(text.c_str(), "%lld, %lld", &stream, &time) != 2) continue;
        times.push_back(time);
    }
    ASSERT_EQ(times.size(), ref.frame_numbers.size());
    for (size_t f = 0; f < times.size(); f++)
        EXPECT_EQ(times[f], ref.frame_numbers[f] * 90000 * c.settings.rate_den / c.settings.rate_num) << "frame " << f;
}

// The whole converter writes one picture per frame, repeats included.
TEST(TheoraDecodeDroppedFrames, Y4mHoldsEveryFrame) {
    EncodeSettings s;
    s.width = 64;
    s.height = 48;
    s.duplicates = {1, 0, 2, 0, 0, 4};
    const std::string in = e2e::work_path("dropped_y4m.ogg");
    std::string error;
    ASSERT_TRUE(theora_reference::encode_ogg(s, theora_reference::make_frames(s.width, s.height, 6), in, error))
        << error;
    Decoded ref;
    ASSERT_TRUE(theora_reference::decode_ogg(in, ref, error)) << error;
    ASSERT_EQ(ref.frames.size(), 13u);
    const e2e::Y4m y4m = e2e::decode_to_y4m({"-i", in}, "dropped_frames");
    ASSERT_TRUE(y4m.error.empty()) << y4m.error;
    ASSERT_EQ(y4m.frames.size(), ref.frames.size());
    for (size_t f = 0; f < ref.frames.size(); f++)
        EXPECT_TRUE(y4m.frames[f] == std::string(ref.frames[f].begin(), ref.frames[f].end())) << "frame " << f;
}

INSTANTIATE_TEST_SUITE_P(Streams, TheoraDecode, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

}  // namespace
