// QuickTime Animation through the built converter: pictures that
// ImageMagick makes are written to MOV, which mkvmerge must read as such,
// and decoded back to the same pixels. (The GStreamer plug-in sets here
// carry no decoder of the format.)
#include <gtest/gtest.h>

#include <string>

#include "e2e_helpers.h"

namespace {

using e2e::run_bash;
using e2e::run_converter;
using e2e::work_path;

TEST(QtRleMovTest, WrittenToMovReadByMkvmergeAndDecodedBackExactly) {
    for (const char *p : {"convert", "compare", "mkvmerge"})
        if (!e2e::have_program(p)) GTEST_SKIP() << p << " is not installed";
    const std::string dir = e2e::work_dir() + "/qtrle";
    // Noise with a growing white block and a flat band: key and in-between frames with skips and repeats.
    std::string make = "mkdir -p '" + dir + "' && cd '" + dir + "'";
    for (int i = 1; i <= 5; i++)
        make += " && convert -size 37x23 xc:gray50 -seed 7 +noise Random -fill white -draw 'rectangle 0,0 " +
                std::to_string(i * 6) + ",4' -fill '#102030' -draw 'rectangle 0,10 36,14' -depth 8 in" +
                std::to_string(i) + ".ppm";
    const e2e::RunResult made = run_bash(make);
    ASSERT_EQ(made.status, 0) << made.messages;
    const std::string mov = dir + "/out.mov";
    const e2e::RunResult enc = run_converter({"-i", dir + "/in%d.ppm", "-vcodec", "qtrle", "-g", "3", "-y", mov});
    ASSERT_EQ(enc.status, 0) << enc.messages;
    const e2e::RunResult info = run_bash("mkvmerge -J '" + mov + "'");
    EXPECT_NE(info.output.find("\"supported\": true"), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("0x726c6520"), std::string::npos) << info.output;
    const e2e::RunResult dec = run_converter({"-i", mov, "-y", dir + "/out%d.ppm"});
    ASSERT_EQ(dec.status, 0) << dec.messages;
    for (int i = 1; i <= 5; i++) {
        const std::string n = std::to_string(i);
        const e2e::RunResult cmp =
            run_bash("compare -metric AE '" + dir + "/in" + n + ".ppm' '" + dir + "/out" + n + ".ppm' null: 2>&1");
        EXPECT_EQ(cmp.output, "0") << "picture " << i << ": " << cmp.output << cmp.messages;
    }
    // AVI has no code for the format: refused, not written as uncompressed pictures.
    const e2e::RunResult avi = run_converter({"-i", dir + "/in1.ppm", "-vcodec", "qtrle", "-y", dir + "/out.avi"});
    EXPECT_NE(avi.status, 0);
}

}  // namespace
