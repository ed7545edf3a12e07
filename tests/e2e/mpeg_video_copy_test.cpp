// MPEG-1/2 video streams from mpeg2enc copied without a decoder: the parser
// gives the converter the picture size and rate, and every byte arrives.
#include <gtest/gtest.h>

#include <string>

#include "e2e_helpers.h"

namespace {

using e2e::run_bash;
using e2e::run_converter;
using e2e::work_path;

TEST(MpegVideoCopy, ElementaryStreamIsCopiedByteForByte) {
    if (!e2e::have_program("mpeg2enc") || !e2e::have_program("y4mcolorbars"))
        GTEST_SKIP() << "mjpegtools are not installed";
    // The mpeg2enc format numbers: 0 makes MPEG-1 video and 3 makes MPEG-2.
    for (const char *format : {"0", "3"}) {
        const std::string in = work_path(std::string("in") + format + ".m2v");
        const std::string out = work_path(std::string("out") + format + ".m2v");
        // With -R 2 there are B pictures between the reference pictures, so coded order differs
        // from display order and the copy must keep the coded one.
        ASSERT_EQ(run_bash(std::string(
                               "y4mcolorbars -S 420jpeg -n 15 -W 352 -H 288 -F 25:1 2>/dev/null | mpeg2enc -v 0 -f ") +
                           format + " -b 2000 -R 2 -o " + in)
                      .status,
                  0);
        const e2e::RunResult r = run_converter({"-i", in, "-vcodec", "copy", "-y", out});
        ASSERT_EQ(r.status, 0) << r.messages;
        // Both inputs are named .m2v, so the codec name printed here has to come from the stream
        // and not from the extension.
        EXPECT_NE(r.messages.find(std::string(format[0] == '0' ? "mpeg1video" : "mpeg2video") + ", yuv420p, 352x288"),
                  std::string::npos)
            << r.messages;
        // Compared as a bool so that a mismatch prints the format number, not the binary streams.
        EXPECT_TRUE(e2e::read_file(in) == e2e::read_file(out)) << format;
    }
}

}  // namespace
