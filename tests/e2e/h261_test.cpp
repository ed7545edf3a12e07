// Raw H.261 files written from the standard's syntax, converted to YUV4MPEG2
// from a file, from a pipe and cut short: every picture arrives as the
// stream describes it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codecs/blockvideo/h261_stream_helpers.h"
#include "e2e_helpers.h"

namespace {

using namespace h261test;

// An intra picture of flat tiles, then pictures of moved and filtered
// macroblocks (whole-sample prediction leaves nothing to rounding).
std::vector<PictureSpec> pictures(bool cif) {
    std::vector<PictureSpec> out;
    PictureSpec intra;
    intra.cif = cif;
    // CIF has twelve groups of blocks numbered 1 to 12; QCIF has three, numbered 1, 3 and 5, hence
    // 2 * i + 1 below.
    const int groups = cif ? 12 : 3;
    for (int i = 0; i < groups; i++) {
        GroupSpec g{cif ? i + 1 : 2 * i + 1, 8, {}, 0};
        for (int a = 1; a <= 33; a++) {
            int x, y;
            macroblock_position(g.gn, a, &x, &y);
            MacroblockSpec &m = g.macroblocks[a - 1];
            m.coded = true;
            // H.261 forbids the intra DC codes 0 and 128 and writes 255 for the level 128 would
            // have. The formula gives 1 to 254, and the loop after it replaces 128: x = 11, y = 0,
            // b = 2 gives 1 + 381 % 254 = 128, so 255.
            for (int b = 0; b < 6; b++) m.dc[b] = 1 + (x * 29 + y * 53 + b * 31) % 254;
            for (int &dc : m.dc)
                if (dc == 128) dc = 255;
        }
        intra.groups.push_back(g);
    }
    out.push_back(intra);
    for (int n = 1; n < 8; n++) {
        PictureSpec p;
        p.cif = cif;
        p.tr = 2 * n;
        for (int i = 0; i < groups; i++) {
            GroupSpec g{cif ? i + 1 : 2 * i + 1, 8, {}, 0};
            for (int a = 1; a <= 33; a++) {
                int x, y;
                macroblock_position(g.gn, a, &x, &y);
                // The group is still written with its other macroblocks; a skipped one repeats the
                // previous picture.
                if ((a + n) % 3 == 0) continue;  // skipped
                MacroblockSpec &m = g.macroblocks[a - 1];
                m.coded = true;
                m.kind = (a + n) % 2 ? Mc : Fil;
                // Vectors must not point outside the picture, so a macroblock in the first or last
                // column gets no horizontal motion and one in the first or last row no vertical
                // motion. Elsewhere x runs from -2 to 2 and y from -3 to 3, well inside the
                // neighbouring macroblock: n = 4 gives (2, -1).
                m.mv_x = x > 0 && x < (cif ? 21 : 10) ? (n % 5) - 2 : 0;
                m.mv_y = y > 0 && y < (cif ? 17 : 8) ? 3 - (n % 7) : 0;
            }
            p.groups.push_back(g);
        }
        out.push_back(p);
    }
    return out;
}

// Joins the planes in stored order without padding, to be compared with a YUV4MPEG2 frame's bytes.
std::string frame_bytes(const Frame &f) {
    std::string s;
    for (const auto &plane : f.planes) s.append(plane.begin(), plane.end());
    return s;
}

TEST(H261E2e, RawStreamsConvertToTheirPictures) {
    for (const bool cif : {false, true}) {
        SCOPED_TRACE(cif ? "CIF" : "QCIF");
        const std::vector<PictureSpec> specs = pictures(cif);
        Writer w;
        std::vector<std::string> expected;
        // The first picture is intra and covers every macroblock, so this grey never shows in the
        // expected pictures.
        Frame previous = blank_frame(cif, 128);
        std::vector<size_t> ends;
        for (size_t i = 0; i < specs.size(); i++) {
            // Every other picture starts inside a byte.
            write_picture(w, specs[i], i % 2 == 0);
            // Rounded down to whole bytes, as a picture may end inside a byte; that is exact
            // enough for choosing a cut well inside a picture.
            ends.push_back((size_t)(w.bit_count() / 8));
            // Each picture predicts from the one before, so the model has to be run in stream
            // order.
            previous = expected_picture(specs[i], previous);
            expected.push_back(frame_bytes(previous));
        }
        const std::vector<uint8_t> stream = w.bytes();
        const std::string in = e2e::work_path(cif ? "cif.261" : "qcif.261");
        e2e::write_file(in, std::string(stream.begin(), stream.end()));

        struct Run {
            const char *name;
            std::string command;
            size_t frames;
        };
        const std::string cut = in + ".cut.261";
        // Cut inside the sixth picture: its rest is the fifth's.
        e2e::write_file(cut, std::string(stream.begin(), stream.begin() + (long)(ends[4] + (ends[5] - ends[4]) / 2)));
        const std::string out = e2e::work_path("out.y4m");
        const Run runs[] = {
            {"file", "", specs.size()},
            {"pipe", "", specs.size()},
            {"truncated", "", 6},
        };
        for (const Run &r : runs) {
            SCOPED_TRACE(r.name);
            e2e::RunResult result;
            if (std::string(r.name) == "pipe") {
                // Through a pipe the reader can't seek, and the format has to be recognised
                // without a file name.
                result = e2e::run_bash("cat " + in + " | " + MEDIACONV_BINARY + " -i - -y " + out + " 2>&1");
            } else {
                result = e2e::run_converter({"-i", std::string(r.name) == "file" ? in : cut, "-y", out});
            }
            // The cut stream too must end with status 0, giving five whole pictures and the
            // damaged sixth.
            ASSERT_EQ(result.status, 0) << result.messages;
            const e2e::Y4m y4m = e2e::parse_y4m(e2e::read_file(out));
            ASSERT_TRUE(y4m.error.empty()) << y4m.error;
            EXPECT_EQ(y4m.width, cif ? 352 : 176);
            EXPECT_EQ(y4m.height, cif ? 288 : 144);
            ASSERT_EQ(y4m.frames.size(), r.frames);
            for (size_t i = 0; i < r.frames; i++) {
                // The cut picture: decoded up to the cut, the rest the previous picture's.
                if (std::string(r.name) == "truncated" && i == 5) continue;
                EXPECT_TRUE(y4m.frames[i] == expected[i]) << "picture " << i;
            }
        }
    }
}

}  // namespace
