// GXF files we write read back in our reader: the same pictures as the same
// encoding in an MPEG elementary stream, and the sound in order.
#include <gtest/gtest.h>

#include <string>

#include "e2e/e2e_helpers.h"

namespace {

// One generated picture sequence and one tone are muxed into GXF, then each is read back by
// itself. The pictures are judged against an elementary stream made by a second run of the same
// encoder, since MPEG-2 is lossy and the source can't serve as reference. The sound is PCM, so it
// is compared with the source samples directly. A last run checks that a codec the format does not
// take is turned down.
TEST(E2eGxf, WrittenFilesReadBackWithTheirPicturesAndSound) {
    if (!e2e::have_program("gst-launch-1.0") || !e2e::have_program("sox")) GTEST_SKIP() << "GStreamer or sox missing";
    const std::string dir = e2e::work_path("gxf");
    // Both inputs last equally long: 12 pictures at 25 a second are 0.48 s, which is 23040 samples
    // or 46080 bytes of sound.
    ASSERT_EQ(e2e::run_bash("mkdir -p " + dir + " && gst-launch-1.0 -q videotestsrc num-buffers=12 ! video/x-raw,format=I420,"
                            "width=720,height=576,framerate=25/1 ! y4menc ! filesink location=" + dir + "/in.y4m && "
                            "sox -n -r 48000 -c 1 -b 16 " + dir + "/in.wav synth 0.48 sine 440 vol 0.5").status, 0);
    e2e::RunResult r = e2e::run_converter({"-y", "-i", dir + "/in.y4m", "-i", dir + "/in.wav", "-vcodec", "mpeg2video",
                                           "-acodec", "pcm_s16le", dir + "/out.gxf"});
    ASSERT_EQ(r.status, 0) << r.messages;
    r = e2e::run_converter({"-y", "-i", dir + "/in.y4m", "-vcodec", "mpeg2video", "-f", "mpeg2video", dir + "/out.m2v"});
    ASSERT_EQ(r.status, 0) << r.messages;
    r = e2e::run_converter({"-y", "-i", dir + "/out.gxf", "-an", dir + "/from_gxf.y4m"});
    ASSERT_EQ(r.status, 0) << r.messages;
    r = e2e::run_converter({"-y", "-i", dir + "/out.m2v", dir + "/from_m2v.y4m"});
    ASSERT_EQ(r.status, 0) << r.messages;
    const std::string a = e2e::read_file(dir + "/from_gxf.y4m"), b = e2e::read_file(dir + "/from_m2v.y4m");
    // The count is needed beside the comparison below, which would also pass if both files had
    // lost the same pictures.
    EXPECT_EQ(e2e::parse_y4m(a).frames.size(), 12u);
    EXPECT_TRUE(e2e::joined_frames(e2e::parse_y4m(a)) == e2e::joined_frames(e2e::parse_y4m(b)));
    r = e2e::run_converter({"-y", "-i", dir + "/out.gxf", "-vn", "-f", "s16le", dir + "/sound.raw"});
    ASSERT_EQ(r.status, 0) << r.messages;
    ASSERT_EQ(e2e::run_bash("sox " + dir + "/in.wav -t raw " + dir + "/in.raw").status, 0);
    const std::string sound = e2e::read_file(dir + "/sound.raw"), source = e2e::read_file(dir + "/in.raw");
    ASSERT_GE(sound.size(), source.size());
    EXPECT_TRUE(sound.compare(0, source.size(), source) == 0);  // then the last packet's padding
    // MPEG-4 video in GXF must end in a failing exit status.
    r = e2e::run_converter({"-y", "-i", dir + "/in.y4m", "-vcodec", "mpeg4", dir + "/refused.gxf"});
    EXPECT_NE(r.status, 0);
}

}  // namespace
