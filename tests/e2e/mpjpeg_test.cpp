// Multipart JPEG output split by GStreamer's multipartdemux into pictures that
// djpeg decodes, one per frame.
#include <gtest/gtest.h>

#include <string>

#include "e2e/e2e_helpers.h"

namespace {

TEST(E2eMpjpeg, PartsSplitIntoPicturesDjpegDecodes) {
    if (!e2e::have_program("gst-launch-1.0") || !e2e::have_program("djpeg")) GTEST_SKIP() << "GStreamer or djpeg missing";
    const std::string dir = e2e::work_path("mpjpeg");
    const std::string source = dir + "/source.y4m", out = dir + "/out.mjpeg";
    // work_path only names the directory, so the script creates it before GStreamer writes the
    // source there.
    ASSERT_EQ(e2e::run_bash("mkdir -p " + dir +
                            " && gst-launch-1.0 -q videotestsrc num-buffers=12 ! video/x-raw,format=I420,width=48,height=32,"
                            "framerate=25/1 ! y4menc ! filesink location=" + source).status, 0);
    const e2e::RunResult r = e2e::run_converter({"-y", "-i", source, "-vcodec", "mjpeg", "-f", "mpjpeg", out});
    ASSERT_EQ(r.status, 0) << r.messages;
    const std::string text = e2e::read_file(out);
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test.
    ASSERT_EQ(text.rfind("--", 0), 0u);  // opens with the boundary line
    // multifilesink writes each part it receives to a numbered file of its own, so the file count
    // is the part count.
    ASSERT_EQ(e2e::run_bash("mkdir -p " + dir + "/parts && gst-launch-1.0 -q filesrc location=" + out +
                            " ! multipartdemux ! multifilesink location=" + dir + "/parts/p%03d.jpg").status, 0);
    // djpeg's pictures are discarded, leaving the count as the only output; the first file it
    // cannot decode makes the status nonzero.
    const e2e::RunResult parts = e2e::run_bash("cd " + dir + "/parts && ls | wc -l && for f in *.jpg; do djpeg $f > /dev/null || exit 1; done");
    ASSERT_EQ(parts.status, 0) << parts.messages;
    // One part for each of the 12 source frames; stoi ignores the newline after the number.
    EXPECT_EQ(std::stoi(parts.output), 12);
}

}  // namespace
