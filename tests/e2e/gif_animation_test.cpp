// Animated GIF: files made by ImageMagick read as the screens ImageMagick
// composes (-coalesce), timed by their delays; our animations list in
// identify with their frames and delays and hold the colour-cube pixels.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e_helpers.h"

namespace {

// Checks GIF reading and writing by playing the converter against ImageMagick: one test reads GIFs
// that ImageMagick wrote, the other has ImageMagick read GIFs that the converter wrote. Both turn
// an animation into packed RGB bytes, full screen after full screen, so one string comparison
// covers pixels, sizes and frame order. The function below supplies the program path that both
// tests put into their shell commands, and its empty result makes them skip. Each step reads files
// left by the step before, so a failed command ends the test through ASSERT.
std::string convert_available() {
    // The real ImageMagick: a wrapper earlier on PATH may rewrite some calls.
    return e2e::have_program("convert") && e2e::run_bash("test -x /usr/bin/convert").status == 0 ? "/usr/bin/convert" : "";
}

TEST(E2eGifAnimation, ImageMagickAnimationsReadAsTheirComposedScreens) {
    const std::string convert = convert_available();
    if (convert.empty()) GTEST_SKIP() << "ImageMagick is not installed";
    const std::string dir = e2e::work_path("gif_read");
    struct Case {
        const char *name;
        std::string make;  // ImageMagick arguments after the frames
        std::vector<int64_t> pts;  // in 90 kHz ticks as framecrc shows them
    };
    // A -delay holds for the images named after it, so f1 takes its delay from the text each case
    // puts in front. Delays are hundredths of a second, 900 ticks each: 10 puts f2 at 9000, and 10
    // + 25 puts f3 at 31500. The last delay, 7, moves no start time.
    const std::string frames = dir + "/f1.png -delay 25 " + dir + "/f2.png -delay 7 " + dir + "/f3.png";
    const std::vector<Case> cases = {
        {"plain", "-delay 10 " + frames, {0, 9000, 31500}},
        {"interlaced", "-delay 10 " + frames + " -interlace GIF", {0, 9000, 31500}},
        // Frames cut to what changed, with transparency: composing matters.
        {"optimized", "-delay 10 " + frames + " -layers optimize", {0, 9000, 31500}},
        {"background_disposal", "-dispose background -delay 10 " + frames, {0, 9000, 31500}},
    };
    // Each picture has its own background, (60,100,180) for the first, plus a white box and a
    // black point that shift with i. Three flat colours fit a GIF palette exactly, so the
    // comparison below can demand equal bytes.
    ASSERT_EQ(e2e::run_bash("mkdir -p " + dir + " && for i in 1 2 3; do " + convert +
                            " -size 23x17 xc:\"rgb($((i*60)),100,$((250-i*70)))\" -fill white -draw \"rectangle $i,2 $((i+4)),6\" "
                            "-fill black -draw \"point 20,$((i+3))\" " + dir + "/f$i.png; done").status, 0);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        const std::string gif = dir + "/" + k.name + ".gif";
        ASSERT_EQ(e2e::run_bash(convert + " " + k.make + " " + gif).status, 0);
        const std::string ours = dir + "/" + k.name + ".rgb", theirs = dir + "/" + k.name + "_im.rgb";
        e2e::RunResult r = e2e::run_converter({"-y", "-i", gif, "-vcodec", "copy", "-f", "rawvideo", ours});
        ASSERT_EQ(r.status, 0) << r.messages;
        ASSERT_EQ(e2e::run_bash(convert + " " + gif + " -coalesce rgb:" + theirs).status, 0);
        EXPECT_TRUE(e2e::read_file(ours) == e2e::read_file(theirs));
        r = e2e::run_converter({"-i", gif, "-vcodec", "copy", "-f", "framecrc", "-"});
        ASSERT_EQ(r.status, 0) << r.messages;
        const auto lines = e2e::frame_lines(r.output);
        // Must stay an ASSERT: the loop below indexes k.pts by line number.
        ASSERT_EQ(lines.size(), k.pts.size());
        for (size_t i = 0; i < lines.size(); i++) EXPECT_EQ(lines[i].dts, k.pts[i]) << i;
    }
}

TEST(E2eGifAnimation, OurAnimationsListTheirFramesDelaysAndCubeColours) {
    const std::string convert = convert_available();
    if (convert.empty() || !e2e::have_program("gst-launch-1.0")) GTEST_SKIP() << "ImageMagick or GStreamer missing";
    const std::string dir = e2e::work_path("gif_write");
    ASSERT_EQ(e2e::run_bash("mkdir -p " + dir).status, 0);
    struct Case {
        const char *rate;
        int delay;  // hundredths, as identify shows them
        const char *loop;
        bool looping;
    };
    // The delay is 100 / rate: 25 gives 4, 5 gives 20, 100 gives 1. Loop values 0 and 3 expect the
    // looping extension in the file, -1 expects none.
    for (const Case &k : {Case{"25", 4, "0", true}, Case{"5", 20, "-1", false}, Case{"100", 1, "3", true}}) {
        SCOPED_TRACE(k.rate);
        const std::string in = dir + "/in" + k.rate + ".y4m";
        const std::string out = dir + "/out" + k.rate + ".gif", rgb = dir + "/in" + k.rate + ".rgb";
        ASSERT_EQ(e2e::run_bash(std::string("gst-launch-1.0 -q videotestsrc num-buffers=6 ! video/x-raw,format=I420,width=32,"
                                            "height=24,framerate=") + k.rate + "/1 ! y4menc ! filesink location=" + in).status, 0);
        e2e::RunResult r = e2e::run_converter({"-y", "-i", in, "-pix_fmt", "rgb24", "-loop_output", k.loop, out});
        ASSERT_EQ(r.status, 0) << r.messages;
        r = e2e::run_bash("/usr/bin/identify -format '%T\\n' " + out);
        ASSERT_EQ(r.status, 0);
        std::istringstream delays(r.output);
        int count = 0, delay = 0;
        // Extraction fails at the end of the output, which ends the loop; count then holds the
        // number of frames listed.
        while (delays >> delay) {
            EXPECT_EQ(delay, k.delay);
            count++;
        }
        EXPECT_EQ(count, 6);
        const std::string bytes = e2e::read_file(out);
        EXPECT_EQ(bytes.find("NETSCAPE2.0") != std::string::npos, k.looping);
        // Pixels: each input pixel's colour-cube entry, six levels a component.
        r = e2e::run_converter({"-y", "-i", in, "-pix_fmt", "rgb24", "-f", "rawvideo", rgb});
        ASSERT_EQ(r.status, 0) << r.messages;
        std::string expected = e2e::read_file(rgb);
        // Integer division comes first and picks the level: 100 / 47 is 2, giving 102, and 255 /
        // 47 is 5, giving 255. Without the uint8_t cast, bytes above 127 would turn negative where
        // char is signed.
        for (char &c : expected) c = static_cast<char>(static_cast<uint8_t>(c) / 47 * 51);
        ASSERT_EQ(e2e::run_bash(convert + " " + out + " -coalesce rgb:" + dir + "/back.rgb").status, 0);
        EXPECT_TRUE(e2e::read_file(dir + "/back.rgb") == expected);
    }
}

}  // namespace
