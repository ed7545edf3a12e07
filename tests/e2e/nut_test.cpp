// NUT files we write, from stream copies of GStreamer's AVI and MP4 and
// mkvmerge's Matroska and from our encoders, read back with every packet
// as the source file's own reader gives it; seeking into them with -ss.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_helpers.h"

namespace {

using e2e::run_bash;
using e2e::run_converter;
using e2e::work_path;

class E2eNut : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char *tool : {"gst-launch-1.0", "mkvmerge", "sox"})
            if (!e2e::have_program(tool)) GTEST_SKIP() << tool << " is not installed";
    }
};

// One line per packet: stream, timestamp, size and checksum.
std::string packets_of(const std::vector<std::string> &input_args) {
    std::vector<std::string> args = input_args;
    for (const char *a : {"-vcodec", "copy", "-acodec", "copy", "-f", "framecrc", "-"}) args.push_back(a);
    e2e::RunResult r = run_converter(args);
    EXPECT_EQ(r.status, 0) << r.messages;
    return r.output;
}

// The packet rows without their timestamps, stream by stream in order.
std::string strip(const std::string &s) {
    std::vector<std::string> by_stream[4];
    size_t at = 0;
    while (at < s.size()) {
        size_t end = s.find('\n', at);
        if (end == std::string::npos) end = s.size();
        const std::string row = s.substr(at, end - at);
        at = end + 1;
        const size_t a = row.find(", "), b = row.find(", ", a + 2);
        if (a == std::string::npos || b == std::string::npos) continue;
        const int stream = std::stoi(row.substr(0, a));
        if (stream >= 0 && stream < 4) by_stream[stream].push_back(row.substr(b + 2));
    }
    std::string out;
    for (int i = 0; i < 4; i++)
        for (const std::string &r : by_stream[i]) out += std::to_string(i) + ": " + r + "\n";
    return out;
}

// The rows of stream 0 alone.
std::string video_rows(const std::string &rows) {
    const std::string all = strip(rows);
    std::string out;
    for (size_t at = 0; at < all.size();) {
        const size_t end = all.find('\n', at);
        if (all.compare(at, 3, "0: ") == 0) out += all.substr(at, end + 1 - at);
        at = end + 1;
    }
    return out;
}

size_t lines(const std::string &s) {
    size_t n = 0;
    for (char ch : s) n += ch == '\n';
    return n;
}

const char *const GST_VIDEO =
    "gst-launch-1.0 -q videotestsrc pattern=ball num-buffers=75 ! video/x-raw,width=96,height=64,framerate=25/1 "
    "! jpegenc ! ";

TEST_F(E2eNut, CopiesKeepEveryPacketAndTimestamp) {
    struct Case {
        const char *name;
        const char *make;  // writes in.<ext> in the case's directory
        const char *ext;
    };
    const std::string avi = std::string(GST_VIDEO) +
                            "avimux name=m ! filesink location=in.avi audiotestsrc num-buffers=40 "
                            "! audio/x-raw,format=S16LE,rate=22050,channels=2 ! m.";
    const std::string mp4 = std::string(GST_VIDEO) +
                            "qtmux name=m ! filesink location=in.mp4 audiotestsrc num-buffers=40 "
                            "! audio/x-raw,rate=44100,channels=1 ! lamemp3enc ! m.";
    const std::string mkv = avi + " && mkvmerge -q -o in.mkv in.avi";
    const Case cases[] = {
        {"GStreamer AVI, MJPEG and PCM", avi.c_str(), "avi"},
        {"GStreamer MP4, MJPEG and MP3", mp4.c_str(), "mp4"},
        {"mkvmerge Matroska, MJPEG and PCM", mkv.c_str(), "mkv"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = work_path("nut" + std::to_string(n++));
        e2e::RunResult made = run_bash("mkdir -p '" + dir + "' && cd '" + dir + "' && " + c.make);
        ASSERT_EQ(made.status, 0) << made.messages;
        const std::string in = dir + "/in." + c.ext, out = dir + "/out.nut";
        e2e::RunResult run = run_converter({"-i", in, "-vcodec", "copy", "-acodec", "copy", "-y", out});
        ASSERT_EQ(run.status, 0) << run.messages;
        const std::string before = packets_of({"-i", in}), after = packets_of({"-i", out});
        EXPECT_GT(lines(before), 75u);
        EXPECT_EQ(before, after);
        // Through a pipe (no index, no size) and through the library reader.
        EXPECT_EQ(run_bash("cat '" + out + "' | '" + std::string(MEDIACONV_BINARY) +
                           "' -i - -vcodec copy -acodec copy -f framecrc - 2>/dev/null")
                      .output,
                  before);
        EXPECT_EQ(packets_of({"-f", "libnut", "-i", out}), before);
        // And on into AVI and Matroska, which need each stream's frame size and
        // rate: the video packets stay, the audio (cut anew by each
        // muxer's interleaving) decodes to the same samples.
        e2e::RunResult pcm = run_converter({"-i", in, "-vn", "-f", "s16le", "-y", in + ".pcm"});
        ASSERT_EQ(pcm.status, 0) << pcm.messages;
        for (const char *ext : {"avi", "mkv"}) {
            const std::string back = dir + "/back." + ext;
            e2e::RunResult copy = run_converter({"-i", out, "-vcodec", "copy", "-acodec", "copy", "-y", back});
            ASSERT_EQ(copy.status, 0) << ext << copy.messages;
            EXPECT_EQ(video_rows(packets_of({"-i", back})), video_rows(before)) << ext;
            pcm = run_converter({"-i", back, "-vn", "-f", "s16le", "-y", back + ".pcm"});
            ASSERT_EQ(pcm.status, 0) << pcm.messages;
            const std::string want = e2e::read_file(in + ".pcm"), got = e2e::read_file(back + ".pcm");
            EXPECT_GT(want.size(), 10000u);
            EXPECT_TRUE(want == got) << ext << ": " << want.size() << " vs " << got.size();
        }
    }
}

// Our encoders into NUT: the decoded pictures and samples of the NUT file are
// those of the same encoding into AVI.
TEST_F(E2eNut, EncodedStreamsDecodeAsFromAvi) {
    const std::string dir = work_path("nut_encoded");
    ASSERT_EQ(run_bash("mkdir -p '" + dir + "' && cd '" + dir +
                       "' && gst-launch-1.0 -q videotestsrc pattern=ball num-buffers=60 "
                       "! video/x-raw,width=96,height=64,framerate=25/1,format=I420 ! y4menc ! filesink location=in.y4m"
                       " && sox -V1 -n -r 44100 -c 1 -b 16 in.wav synth 2.4 sine 440")
                  .status,
              0);
    struct Case {
        const char *name;
        std::vector<std::string> codecs;
    } cases[] = {
        {"mpeg4 and pcm_s16le", {"-vcodec", "mpeg4", "-g", "12", "-acodec", "pcm_s16le"}},
        {"mpeg4 and libmp3lame", {"-vcodec", "mpeg4", "-g", "12", "-acodec", "libmp3lame"}},
        {"mpeg4 with B-frames and libmp3lame", {"-vcodec", "mpeg4", "-bf", "2", "-g", "12", "-acodec", "libmp3lame"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const char *ext : {"avi", "nut"}) {
            std::vector<std::string> args = {"-i", dir + "/in.y4m", "-i", dir + "/in.wav"};
            args.insert(args.end(), c.codecs.begin(), c.codecs.end());
            args.insert(args.end(), {"-y", dir + "/enc." + ext});
            e2e::RunResult r = run_converter(args);
            ASSERT_EQ(r.status, 0) << r.messages;
        }
        // The video packets are the same in each container's own
        // timestamps; the audio, whose packets each muxer's interleaving
        // cuts differently, decodes to the same samples.
        const std::string from_avi = packets_of({"-i", dir + "/enc.avi"});
        const std::string from_nut = packets_of({"-i", dir + "/enc.nut"});
        EXPECT_GT(lines(video_rows(from_nut)), 59u);
        EXPECT_EQ(video_rows(from_avi), video_rows(from_nut));
        for (const char *ext : {"avi", "nut"}) {
            const std::string in = dir + "/enc." + ext;
            e2e::RunResult dec = run_converter({"-i", in, "-an", "-f", "framecrc", "-y", in + ".crc"});
            ASSERT_EQ(dec.status, 0) << dec.messages;
            dec = run_converter({"-i", in, "-vn", "-f", "s16le", "-y", in + ".pcm"});
            ASSERT_EQ(dec.status, 0) << dec.messages;
        }
        EXPECT_EQ(strip(e2e::read_file(dir + "/enc.avi.crc")), strip(e2e::read_file(dir + "/enc.nut.crc")));
        const std::string pcm_avi = e2e::read_file(dir + "/enc.avi.pcm"), pcm_nut = e2e::read_file(dir + "/enc.nut.pcm");
        EXPECT_GT(pcm_nut.size(), 44100u * 2 * 2);
        EXPECT_TRUE(pcm_avi == pcm_nut) << pcm_avi.size() << " " << pcm_nut.size();
    }
}

// -ss lands on the key frame before the target: the first video packet of a
// seeked copy is the source's key frame there.
TEST_F(E2eNut, StartTimeSeeksToTheKeyFrame) {
    const std::string dir = work_path("nut_seek");
    ASSERT_EQ(run_bash("mkdir -p '" + dir + "' && cd '" + dir +
                       "' && gst-launch-1.0 -q videotestsrc pattern=ball num-buffers=100 "
                       "! video/x-raw,width=96,height=64,framerate=25/1,format=I420 ! y4menc ! filesink location=in.y4m")
                  .status,
              0);
    e2e::RunResult r = run_converter({"-i", dir + "/in.y4m", "-vcodec", "mpeg4", "-g", "25", "-y", dir + "/g.nut"});
    ASSERT_EQ(r.status, 0) << r.messages;
    // Key frames at 0, 1, 2 and 3 seconds.
    const std::string all = packets_of({"-i", dir + "/g.nut"});
    std::vector<std::string> rows;
    {
        size_t at = 0;
        while (at < all.size()) {
            const size_t end = all.find('\n', at);
            rows.push_back(all.substr(at, end - at));
            at = end == std::string::npos ? all.size() : end + 1;
        }
    }
    ASSERT_GE(rows.size(), 100u);
    auto size_and_crc = [](const std::string &row) { return row.substr(row.find(',', row.find(',') + 1)); };
    for (const char *target : {"1.5", "2.2", "3.9"}) {
        SCOPED_TRACE(target);
        const std::string seeked = packets_of({"-ss", target, "-i", dir + "/g.nut"});
        ASSERT_FALSE(seeked.empty());
        const std::string first = seeked.substr(0, seeked.find('\n'));
        const int key = int(std::stod(target)) * 25;
        EXPECT_EQ(size_and_crc(first), size_and_crc(rows[size_t(key)])) << first;
        EXPECT_EQ(lines(seeked), rows.size() - size_t(key));
    }
}

// Cut, flipped and holed copies of an encoded NUT file convert to the end or
// stop with an error, through a file and through a pipe.
TEST_F(E2eNut, DamagedFilesEndCleanly) {
    const std::string dir = work_path("nut_damaged");
    ASSERT_EQ(run_bash("mkdir -p '" + dir + "' && cd '" + dir +
                       "' && gst-launch-1.0 -q videotestsrc pattern=ball num-buffers=50 "
                       "! video/x-raw,width=96,height=64,framerate=25/1,format=I420 ! y4menc ! filesink location=in.y4m"
                       " && sox -V1 -n -r 22050 -c 1 -b 16 in.wav synth 2 sine 440")
                  .status,
              0);
    e2e::RunResult r = run_converter({"-i", dir + "/in.y4m", "-i", dir + "/in.wav", "-vcodec", "mpeg4", "-g", "10",
                                      "-acodec", "libmp3lame", "-y", dir + "/whole.nut"});
    ASSERT_EQ(r.status, 0) << r.messages;
    const std::string whole = e2e::read_file(dir + "/whole.nut");
    for (const e2e::DamagedCopy &copy : e2e::damaged_copies(whole)) {
        SCOPED_TRACE(copy.name);
        const std::string in = dir + "/" + copy.name + ".nut";
        ASSERT_TRUE(e2e::write_file(in, copy.bytes));
        e2e::RunOptions options;
        options.time_limit = 30;
        for (const char *demuxer : {"nut", "libnut"}) {
            r = run_converter({"-f", demuxer, "-i", in, "-f", "framecrc", "-y", in + ".crc"}, options);
            EXPECT_FALSE(r.timed_out) << demuxer;
            EXPECT_TRUE(r.status == 0 || r.status == 1) << demuxer << " " << r.status << r.messages;
        }
        options.stdin_path = in;
        r = run_converter({"-i", "-", "-f", "framecrc", "-y", in + ".pipe.crc"}, options);
        EXPECT_FALSE(r.timed_out);
        EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << r.messages;
    }
}

}  // namespace
