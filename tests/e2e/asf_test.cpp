// ASF files of our writer, checked from outside: GStreamer's asfdemux gives
// every packet of every stream with the bytes and times that went in, our
// reader gives the same, copies to AVI keep every packet, seeking lands
// where AVI seeking lands, and damaged files end cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_helpers.h"

namespace {

using e2e::run_bash;
using e2e::run_converter;
using e2e::work_path;

struct Frame {
    int64_t time_ms;  // -1 when unknown
    size_t size;
    uint32_t checksum;
};

using Streams = std::map<int, std::vector<Frame>>;

// One line per packet of the converter's framecrc output: stream, dts, size, checksum.
Streams framecrc(const std::vector<std::string> &input_args) {
    std::vector<std::string> args = input_args;
    for (const char *a : {"-vcodec", "copy", "-acodec", "copy", "-f", "framecrc", "-y"}) args.push_back(a);
    const std::string out = work_path("frames.crc");
    args.push_back(out);
    const e2e::RunResult r = run_converter(args);
    EXPECT_EQ(r.status, 0) << r.messages;
    Streams s;
    for (const e2e::FrameLine &l : e2e::frame_lines(e2e::read_file(out)))
        s[l.stream].push_back({l.dts, size_t(l.size), l.checksum});
    return s;
}

// Buffers GStreamer's asfdemux gives on one pad: the bytes through
// multifilesink, the times from identity's messages.
std::vector<Frame> gstreamer_asf(const std::string &path, const std::string &pad) {
    const std::string dir = work_path("gst-" + pad);
    const e2e::RunResult r = run_bash("rm -rf " + dir + " && mkdir -p " + dir + " && gst-launch-1.0 -v filesrc location=" +
                                      path + " ! asfdemux name=d d." + pad +
                                      " ! identity silent=false ! multifilesink location=" + dir +
                                      "/%06d 2>&1 | grep 'identity0:sink' ; ls " + dir);
    EXPECT_EQ(r.status, 0) << r.output << r.messages;
    std::vector<Frame> frames;
    std::istringstream in(r.output);
    std::string line;
    std::vector<int64_t> times;
    while (std::getline(in, line)) {
        const size_t at = line.find("pts: ");
        if (line.find("chain") == std::string::npos || at == std::string::npos) continue;
        unsigned h, m;
        double sec;
        if (std::sscanf(line.c_str() + at + 5, "%u:%u:%lf", &h, &m, &sec) == 3)
            times.push_back(std::llround((h * 3600.0 + m * 60.0 + sec) * 1000.0));
        else
            times.push_back(-1);
    }
    for (size_t i = 0;; i++) {
        char name[16];
        std::snprintf(name, sizeof name, "/%06zu", i);
        const std::string file = dir + name;
        if (!std::filesystem::exists(file)) break;
        const std::string bytes = e2e::read_file(file);
        frames.push_back({i < times.size() ? times[i] : -1, bytes.size(), e2e::adler32_from_zero(bytes)});
    }
    EXPECT_EQ(times.size(), frames.size()) << pad;
    return frames;
}

void expect_same_packets(const std::vector<Frame> &a, const std::vector<Frame> &b, const char *what) {
    ASSERT_EQ(a.size(), b.size()) << what;
    for (size_t i = 0; i < a.size(); i++) {
        EXPECT_EQ(a[i].size, b[i].size) << what << " packet " << i;
        EXPECT_EQ(a[i].checksum, b[i].checksum) << what << " packet " << i;
    }
}

// Times GStreamer gives (preroll taken off) against those the source's
// structure fixes: 25 pictures a second, 1152-sample MP2 frames at 44.1 kHz,
// or 16-bit stereo PCM counted by its bytes.
enum class Timing { Video, Mp2, Pcm };
void expect_times(const std::vector<Frame> &frames, Timing timing, const char *what) {
    double expected = 0;
    for (size_t i = 0; i < frames.size(); i++) {
        if (timing == Timing::Video) expected = double(i) * 40.0;
        if (timing == Timing::Mp2) expected = double(i) * 1152000.0 / 44100.0;
        EXPECT_NEAR(double(frames[i].time_ms), expected, 1.0) << what << " packet " << i;
        if (timing == Timing::Pcm) expected += double(frames[i].size) / 4.0 * 1000.0 / 44100.0;
    }
}

// A 2.4 s clip: 60 MPEG-4 pictures (a key picture every 12) with MP2 sound,
// in AVI, the source of the ASF files.
const std::string &source_avi() {
    static const std::string path = [] {
        const std::string y4m = work_path("asf-src.y4m"), wav = work_path("asf-src.wav"), avi = work_path("asf-src.avi");
        EXPECT_EQ(run_bash("gst-launch-1.0 -q videotestsrc num-buffers=60 pattern=ball ! "
                           "video/x-raw,width=160,height=120,format=I420,framerate=25/1 ! y4menc ! filesink location=" +
                           y4m)
                      .status,
                  0);
        EXPECT_EQ(run_bash("sox -n -r 44100 -c 2 -b 16 " + wav + " synth 2.4 sine 440 sine 660").status, 0);
        const e2e::RunResult r = run_converter(
            {"-i", y4m, "-i", wav, "-vcodec", "mpeg4", "-g", "12", "-b", "300k", "-acodec", "mp2", "-y", avi});
        EXPECT_EQ(r.status, 0) << r.messages;
        return avi;
    }();
    return path;
}

bool have_tools() { return e2e::have_program("gst-launch-1.0") && e2e::have_program("sox"); }

struct Case {
    const char *name;
    std::vector<std::string> make;  // arguments after the source, before the output
    const char *output;
    bool video, audio;
};

const Case cases[] = {
    {"copy", {"-vcodec", "copy", "-acodec", "copy"}, "copy.asf", true, true},
    {"wmv", {"-vcodec", "copy", "-an"}, "video.wmv", true, false},
    {"wma", {"-vn", "-acodec", "copy"}, "sound.wma", false, true},
    {"pcm", {"-vcodec", "copy", "-acodec", "pcm_s16le"}, "pcm.asf", true, true},
};

// Every packet, in GStreamer's asfdemux and in our reader, is one that went in.
TEST(E2eAsf, GStreamerAndOurReaderSeeEveryPacket) {
    if (!have_tools()) GTEST_SKIP() << "gst-launch-1.0 or sox is missing";
    const std::string &src = source_avi();
    const Streams source = framecrc({"-i", src});
    ASSERT_EQ(source.size(), 2u);
    for (const Case &t : cases) {
        SCOPED_TRACE(t.name);
        const std::string out = work_path(t.output);
        std::vector<std::string> args = {"-i", src};
        args.insert(args.end(), t.make.begin(), t.make.end());
        args.push_back("-y");
        args.push_back(out);
        const e2e::RunResult r = run_converter(args);
        ASSERT_EQ(r.status, 0) << r.messages;
        const Streams ours = framecrc({"-i", out});
        int n = 0;
        if (t.video) {
            ASSERT_TRUE(ours.count(n));
            expect_same_packets(ours.at(n), source.at(0), "our reader, video");
            const std::vector<Frame> gst = gstreamer_asf(out, "video_0");
            expect_same_packets(gst, ours.at(n), "asfdemux, video");
            expect_times(gst, Timing::Video, "asfdemux, video");
            n++;
        }
        if (t.audio) {
            ASSERT_TRUE(ours.count(n));
            const bool pcm = std::string(t.name) == "pcm";
            if (!pcm) expect_same_packets(ours.at(n), source.at(1), "our reader, audio");
            const std::vector<Frame> gst = gstreamer_asf(out, "audio_0");
            expect_same_packets(gst, ours.at(n), "asfdemux, audio");
            expect_times(gst, pcm ? Timing::Pcm : Timing::Mp2, "asfdemux, audio");
        }
    }
}

// ASF to AVI and back keeps every packet, from a file and from a pipe.
TEST(E2eAsf, CopiesKeepEveryPacket) {
    if (!have_tools()) GTEST_SKIP() << "gst-launch-1.0 or sox is missing";
    const std::string &src = source_avi();
    const std::string asf = work_path("round.asf"), avi = work_path("round.avi"), piped = work_path("piped.avi");
    ASSERT_EQ(run_converter({"-i", src, "-vcodec", "copy", "-acodec", "copy", "-y", asf}).status, 0);
    ASSERT_EQ(run_converter({"-i", asf, "-vcodec", "copy", "-acodec", "copy", "-y", avi}).status, 0);
    const e2e::RunResult p =
        run_bash("cat " + asf + " | " MEDIACONV_BINARY " -i - -vcodec copy -acodec copy -y " + piped);
    ASSERT_EQ(p.status, 0) << p.messages;
    const Streams source = framecrc({"-i", src});
    for (const std::string &copy : {avi, piped}) {
        SCOPED_TRACE(copy);
        const Streams back = framecrc({"-i", copy});
        ASSERT_EQ(back.size(), source.size());
        for (const auto &[stream, frames] : source) expect_same_packets(back.at(stream), frames, "stream");
    }
}

// Seeking in our ASF file decodes the same pictures as seeking in the AVI
// file it was copied from: through the simple index, and without it (the
// file cut at the end of its data object) by searching packet times.
TEST(E2eAsf, SeekingLandsWhereTheSourceLands) {
    if (!have_tools()) GTEST_SKIP() << "gst-launch-1.0 or sox is missing";
    const std::string &src = source_avi();
    const std::string asf = work_path("seek.asf"), bare = work_path("seek-bare.asf");
    ASSERT_EQ(run_converter({"-i", src, "-vcodec", "copy", "-acodec", "copy", "-y", asf}).status, 0);
    const std::string whole = e2e::read_file(asf);
    const std::string data_guid("\x36\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C", 16);
    const size_t data_at = whole.find(data_guid);
    ASSERT_NE(data_at, std::string::npos);
    uint64_t data_size = 0;
    for (int k = 7; k >= 0; k--) data_size = data_size << 8 | uint8_t(whole[data_at + 16 + size_t(k)]);
    ASSERT_LT(data_at + data_size, whole.size());  // an index follows
    e2e::write_file(bare, whole.substr(0, data_at + data_size));
    for (const std::string &in : {asf, bare}) {
        for (const char *at : {"0.5", "1.0", "1.3", "2.0"}) {
            SCOPED_TRACE(in + " at " + at);
            const e2e::Y4m from_avi = e2e::decode_to_y4m({"-ss", at, "-i", src, "-an", "-t", "0.3"}, "seek-avi");
            const e2e::Y4m from_asf = e2e::decode_to_y4m({"-ss", at, "-i", in, "-an", "-t", "0.3"}, "seek-asf");
            ASSERT_FALSE(from_avi.frames.empty());
            ASSERT_EQ(from_asf.frames.size(), from_avi.frames.size());
            EXPECT_TRUE(from_asf.frames == from_avi.frames);
        }
    }
}

// Pictures coded out of order keep their presentation times: the ASF file
// decodes to the same pictures as the AVI file of the same coding, and
// asfdemux gives every picture at its own time.
TEST(E2eAsf, ReorderedPicturesKeepTheirTimes) {
    if (!have_tools()) GTEST_SKIP() << "gst-launch-1.0 or sox is missing";
    const std::string &src = source_avi();
    const std::string asf = work_path("bframes.asf"), avi = work_path("bframes.avi");
    for (const std::string &out : {asf, avi}) {
        const e2e::RunResult r = run_converter({"-i", src, "-an", "-vcodec", "mpeg4", "-bf", "2", "-y", out});
        ASSERT_EQ(r.status, 0) << r.messages;
    }
    const e2e::Y4m from_avi = e2e::decode_to_y4m({"-i", avi, "-vsync", "0"}, "bframes-avi");
    const e2e::Y4m from_asf = e2e::decode_to_y4m({"-i", asf, "-vsync", "0"}, "bframes-asf");
    ASSERT_EQ(from_avi.frames.size(), 60u);
    ASSERT_EQ(from_asf.frames.size(), from_avi.frames.size());
    EXPECT_TRUE(from_asf.frames == from_avi.frames);
    // The default frame-rate sync shows every picture once as well: the one
    // the decoder gives at the end comes a frame after the last, not one
    // millisecond tick of the file's clock.
    const e2e::Y4m synced = e2e::decode_to_y4m({"-i", asf}, "bframes-asf-synced");
    ASSERT_EQ(synced.frames.size(), from_avi.frames.size());
    EXPECT_TRUE(synced.frames == from_avi.frames);
    // A copy keeps every picture, in decoding order.
    const Streams copied = framecrc({"-i", asf}), coded = framecrc({"-i", avi});
    expect_same_packets(copied.at(0), coded.at(0), "copy");
    // Into MP4, copied or coded again, every sample lasts a frame: the
    // first picture's decoding time is not left seconds early (the file's
    // preroll), and the last one, without a duration in ASF, is not empty.
    if (e2e::have_program("mediainfo")) {
        for (const char *codec : {"copy", "mpeg4"}) {
            SCOPED_TRACE(std::string("to MP4 by ") + codec);
            const std::string mp4 = work_path(std::string("bframes-") + codec + ".mp4");
            ASSERT_EQ(run_converter({"-i", asf, "-vcodec", codec, "-bf", "2", "-y", mp4}).status, 0);
            const std::string info =
                run_bash("mediainfo --Inform='Video;%Duration%|%Duration_FirstFrame%|%Duration_LastFrame%|"
                         "%FrameCount%' " + mp4)
                    .output;
            EXPECT_EQ(info, "2400|||60\n");
        }
    }
    std::vector<Frame> gst = gstreamer_asf(asf, "video_0");
    ASSERT_EQ(gst.size(), 60u);
    std::vector<int64_t> times;
    for (const Frame &f : gst) times.push_back(f.time_ms);
    std::sort(times.begin(), times.end());
    for (size_t i = 0; i < times.size(); i++) EXPECT_NEAR(double(times[i]), double(i) * 40.0, 1.0) << "picture " << i;
}

// Damaged copies of our file convert to the end or stop with an error, never
// with a crash or a hang.
TEST(E2eAsf, DamagedFilesEndCleanly) {
    if (!have_tools()) GTEST_SKIP() << "gst-launch-1.0 or sox is missing";
    const std::string &src = source_avi();
    const std::string asf = work_path("whole.asf");
    ASSERT_EQ(run_converter({"-i", src, "-vcodec", "copy", "-acodec", "copy", "-y", asf}).status, 0);
    for (const e2e::DamagedCopy &d : e2e::damaged_copies(e2e::read_file(asf))) {
        SCOPED_TRACE(d.name);
        const std::string in = work_path("damaged-" + d.name + ".asf");
        e2e::write_file(in, d.bytes);
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"-i", in, "-y", work_path("damaged.y4m")},
              std::vector<std::string>{"-ss", "1", "-i", in, "-vcodec", "copy", "-acodec", "copy", "-y",
                                       work_path("damaged.avi")}}) {
            e2e::RunOptions o;
            o.time_limit = 60;
            const e2e::RunResult r = run_converter(args, o);
            EXPECT_FALSE(r.timed_out);
            EXPECT_TRUE(r.status == 0 || r.status == 1) << r.status << r.messages;
            // Under the sanitizers a finding also ends with status 1.
            EXPECT_EQ(r.messages.find("Sanitizer"), std::string::npos) << r.messages;
            EXPECT_EQ(r.messages.find("runtime error"), std::string::npos) << r.messages;
        }
    }
}

}  // namespace
