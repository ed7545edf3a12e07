// Presentation times of reordered H.264 (x264 B-frames from GStreamer) kept
// through stream copies: from AVI, which stores decoding order only, the
// times come from the picture order count and must match mkvmerge's; into a
// transport stream every picture is a PES packet of its own with its times,
// above the mux delay; and MP4 through a transport stream and back keeps
// every picture where it was. MPEG-2 with B-pictures from a program stream
// (mplex puts several pictures in a PES packet) is timed from its temporal
// references the same way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "e2e_helpers.h"

namespace {

using e2e::have_program;
using e2e::read_file;
using e2e::run_bash;
using e2e::run_converter;
using e2e::work_path;

constexpr int AVI_FRAMES = 60;
constexpr int MP4_FRAMES = 30;
constexpr int64_t MUX_DELAY = 63000;  // the default 0.7 s at 90 kHz

bool tools_present() {
    for (const char *tool : {"gst-launch-1.0", "mkvmerge", "mkvinfo", "mkvextract"})
        if (!have_program(tool)) return false;
    return true;
}

// Block timestamps (ms) of one Matroska track in storage order, as mkvinfo
// lists them, of what mkvmerge makes of a file.
std::vector<int64_t> mkvmerge_times(const std::string &file, const std::string &name, int track = 1) {
    const std::string mkv = work_path(name + ".mkv");
    // mkvmerge exits with 1 for mere warnings, so even a warning skips mkvinfo and fails the check
    // below.
    const e2e::RunResult r = run_bash("mkvmerge -q -o '" + mkv + "' '" + file + "' && mkvinfo -v '" + mkv + "'");
    // ASSERT would not compile here, since it returns without a value. After a failure the
    // function goes on and usually hands back an empty list, which the callers' size checks catch.
    EXPECT_EQ(r.status, 0) << r.messages;
    std::vector<int64_t> out;
    // The comma closes the number, so that track 1 does not also match "track number 10,".
    const std::string tag = "track number " + std::to_string(track) + ",";
    for (size_t at = 0; at < r.output.size();) {
        size_t end = r.output.find('\n', at);
        // A last line without a newline still counts: end becomes the size, and at then passes it
        // and ends the loop.
        if (end == std::string::npos) end = r.output.size();
        const std::string line = r.output.substr(at, end - at);
        at = end + 1;
        const size_t t = line.find("timestamp ");
        // Leaving out the first letter matches both "Block" and "block", whichever spelling the
        // element name has.
        if (line.find("lock") == std::string::npos || line.find(tag) == std::string::npos || t == std::string::npos)
            continue;
        int h = 0, m = 0;
        double s = 0;
        // The 10 is the length of "timestamp " with its space. A time of 00:01:02.040 gives 60000
        // + 2040 = 62040 ms; the added 0.5 rounds to the nearest millisecond, as the cast alone
        // would cut 39.999 down to 39.
        if (std::sscanf(line.c_str() + t + 10, "%d:%d:%lf", &h, &m, &s) == 3)
            out.push_back(int64_t((h * 3600 + m * 60) * 1000 + s * 1000 + 0.5));
    }
    return out;
}

// Presentation times (ms) GStreamer's qtdemux gives the video samples, in
// storage order.
std::vector<int64_t> qtdemux_times(const std::string &file) {
    // With -v and silent=false fakesink reports every buffer it gets, and grep cuts the report
    // down to one "pts: " piece per line. The exit status is not looked at; a failed run shows as
    // a short or empty list.
    const e2e::RunResult r = run_bash("gst-launch-1.0 -v filesrc location='" + file +
                                      "' ! qtdemux name=d d.video_0 ! fakesink silent=false 2>&1 | "
                                      "grep -o 'pts: [0-9:.]*'");
    std::vector<int64_t> out;
    for (size_t at = 0; at < r.output.size();) {
        size_t end = r.output.find('\n', at);
        if (end == std::string::npos) end = r.output.size();
        int h = 0, m = 0;
        double s = 0;
        // A buffer without a time leaves a bare "pts: " line, on which the scan finds no number,
        // so it adds nothing and the list comes out shorter than the number of samples.
        if (std::sscanf(r.output.c_str() + at, "pts: %d:%d:%lf", &h, &m, &s) == 3)
            out.push_back(int64_t((h * 3600 + m * 60) * 1000 + s * 1000 + 0.5));
        at = end + 1;
    }
    return out;
}

// Each time less the smallest one.
std::vector<int64_t> from_zero(std::vector<int64_t> v) {
    // min_element returns end() for an empty list, which must not be dereferenced.
    if (v.empty()) return v;
    // The smallest is searched for because storage order is not display order. Taking it off
    // removes a constant start offset such as the mux delay, so times from different containers
    // can be compared directly.
    const int64_t low = *std::min_element(v.begin(), v.end());
    for (int64_t &t : v) t -= low;
    return v;
}

// The PES headers of one PID of a transport stream, from our own walk.
struct Pes {
    // Real stamps are 33-bit and not negative, so -1 cannot be mistaken for one.
    int64_t pts = -1;  // 90 kHz; -1 when absent
    int64_t dts = -1;
};
std::vector<Pes> pes_headers(const std::string &f, int pid) {
    // The 33 bits lie in groups of 3, 8, 7, 8 and 7, with a marker bit at the bottom of bytes 0, 2
    // and 4 that the shifts drop. For 63000 the last three groups hold 1, 236 and 24: 32768 +
    // 30208 + 24. Widening to 64 bits comes first, because the top group shifted by 30 would
    // overflow an int.
    auto stamp = [](const uint8_t *b) {
        return int64_t((b[0] >> 1) & 7) << 30 | int64_t(b[1]) << 22 | int64_t(b[2] >> 1) << 15 | int64_t(b[3]) << 7 |
               int64_t(b[4] >> 1);
    };
    std::vector<Pes> out;
    for (size_t at = 0; at + 188 <= f.size(); at += 188) {
        const auto *p = reinterpret_cast<const uint8_t *>(f.data() + at);
        // The PID is the low five bits of byte 1 followed by byte 2. Bit 0x40 marks a packet in
        // which a PES packet starts; the others carry on an earlier one and have no header to
        // read.
        if (((p[1] & 0x1F) << 8 | p[2]) != pid || !(p[1] & 0x40)) continue;
        int n = 4;
        // An adaptation field stands before the payload; its length byte does not count itself,
        // hence the extra 1.
        if (p[3] & 0x20) n += 1 + p[4];
        // Nineteen bytes are the 9 fixed header bytes plus two stamps of 5, the furthest the reads
        // below go.
        if (n + 19 > 188) continue;
        const uint8_t *h = p + n;
        Pes pes;
        if (h[7] & 0x80) pes.pts = stamp(h + 9);
        if (h[7] & 0x40) pes.dts = stamp(h + 14);
        out.push_back(pes);
    }
    return out;
}

// Both sources are encoded once for the suite and shared through static paths, which are set
// together or not at all. Empty paths make SetUp skip every test of the fixture.
class H264Timing : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!tools_present()) return;
        const std::string avi = work_path("bframes.avi"), mp4 = work_path("bframes.mp4");
        // With b-adapt=false x264 places B-frames in a fixed pattern instead of deciding by
        // content, so the pictures are sure to be reordered.
        const e2e::RunResult a =
            run_bash("gst-launch-1.0 -q videotestsrc num-buffers=" + std::to_string(AVI_FRAMES) +
                     " ! video/x-raw,width=320,height=240,framerate=25/1 ! x264enc bframes=2 b-adapt=false ! avimux ! "
                     "filesink location='" +
                     avi + "'");
        // A key frame at least every 12 pictures puts several into the 30, so the times must also
        // hold where the picture order count starts again.
        const e2e::RunResult m = run_bash(
            "gst-launch-1.0 -q videotestsrc num-buffers=" + std::to_string(MP4_FRAMES) +
            " ! video/x-raw,width=160,height=120,framerate=25/1 ! x264enc bframes=2 key-int-max=12 ! mp4mux name=m ! "
            "filesink location='" +
            mp4 +
            "' audiotestsrc num-buffers=20 ! audio/x-raw,rate=44100,channels=2 ! "
            "lamemp3enc ! m.");
        if (a.status == 0 && m.status == 0) {
            avi_ = avi;
            mp4_ = mp4;
        }
    }
    void SetUp() override {
        if (avi_.empty()) GTEST_SKIP() << "GStreamer or mkvtoolnix is missing";
    }
    static std::string avi_, mp4_;
};
std::string H264Timing::avi_, H264Timing::mp4_;

TEST_F(H264Timing, AviCopiesKeepTheDisplayOrderMkvmergeFinds) {
    const std::vector<int64_t> reference = from_zero(mkvmerge_times(avi_, "avi_ref"));
    ASSERT_EQ(reference.size(), size_t(AVI_FRAMES));
    // With times already in order, a copy that ignored reordering would pass too.
    ASSERT_FALSE(std::is_sorted(reference.begin(), reference.end())) << "the source has no reordered pictures";
    for (const char *extension : {"mp4", "ts"}) {
        SCOPED_TRACE(extension);
        const std::string out = work_path(std::string("from_avi.") + extension);
        const e2e::RunResult r = run_converter({"-i", avi_, "-vcodec", "copy", "-y", out});
        ASSERT_EQ(r.status, 0) << r.messages;
        EXPECT_EQ(from_zero(mkvmerge_times(out, std::string("avi_") + extension)), reference);
        if (extension[0] == 'm') {
            EXPECT_EQ(from_zero(qtdemux_times(out)), reference);
        } else {
            std::vector<int64_t> written;
            for (const Pes &p : pes_headers(read_file(out), 0x100)) {
                EXPECT_GE(p.pts, 0) << "a video PES without a presentation time";
                // One frame is 3600 ticks, or 40 ms exactly. An absent time of -1 would turn into
                // 0 here, hence the check before it.
                written.push_back(p.pts / 90);
            }
            EXPECT_EQ(from_zero(written), reference);
        }
    }
}

TEST_F(H264Timing, TransportStreamTimesEveryPictureAboveTheMuxDelay) {
    struct Case {
        const char *name;
        std::string source;
        int pictures;
    };
    const Case cases[] = {{"avi", avi_, AVI_FRAMES}, {"mp4", mp4_, MP4_FRAMES}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        const std::string out = work_path(std::string("timed_") + k.name + ".ts");
        const e2e::RunResult r = run_converter({"-i", k.source, "-vcodec", "copy", "-acodec", "copy", "-y", out});
        ASSERT_EQ(r.status, 0) << r.messages;
        const std::vector<Pes> pes = pes_headers(read_file(out), 0x100);
        // This has to stop the test, since decoding[0] is read below.
        ASSERT_EQ(pes.size(), size_t(k.pictures)) << "one PES packet per picture";
        std::vector<int64_t> decoding;
        for (const Pes &p : pes) {
            ASSERT_GE(p.pts, 0);
            // A PES packet with a presentation time alone is decoded at that same time.
            const int64_t dts = p.dts >= 0 ? p.dts : p.pts;
            EXPECT_LE(dts, p.pts);
            decoding.push_back(dts);
        }
        EXPECT_GE(decoding[0], MUX_DELAY) << "the first decoding time lies below the mux delay";
        EXPECT_LT(decoding[0], MUX_DELAY + 90000);
        EXPECT_TRUE(std::is_sorted(decoding.begin(), decoding.end()));
        // mkvmerge times every picture a frame apart, in the source's order.
        std::vector<int64_t> times = from_zero(mkvmerge_times(out, std::string("ts_") + k.name));
        const std::vector<int64_t> source = from_zero(mkvmerge_times(k.source, std::string("src_") + k.name));
        EXPECT_EQ(times, source);
        // Sorting turns storage order into display order: 0, 120, 40, 80 becomes 0, 40, 80, 120.
        // At 25 frames a second picture i must then lie at 40 * i, which shows up gaps and doubled
        // times.
        std::sort(times.begin(), times.end());
        ASSERT_EQ(times.size(), size_t(k.pictures));
        for (int i = 0; i < k.pictures; i++) EXPECT_EQ(times[i], 40 * i) << i;
        if (have_program("tsinfo")) {
            const e2e::RunResult info = run_bash("tsinfo '" + out + "' 2>&1");
            EXPECT_NE(info.output.find("H.264"), std::string::npos) << info.output;
        }
    }
}

TEST(Mpeg2Timing, ProgramStreamPicturesAreEachTimedInATransportStream) {
    for (const char *tool : {"gst-launch-1.0", "mpeg2enc", "mplex", "twolame", "sox", "mkvmerge", "mkvinfo"})
        if (!have_program(tool)) GTEST_SKIP() << tool << " is missing";
    const std::string d = work_path("mpeg2_ps");
    // The sed rewrites the chroma tag in the clip's first line to C420jpeg before mpeg2enc reads
    // it. Option -R 2 asks for two B-pictures between reference pictures, and the 1.2 s tone lasts
    // as long as 30 frames at 25 a second.
    const e2e::RunResult made = run_bash(
        "mkdir -p " + d + " && cd " + d +
        " && gst-launch-1.0 -q videotestsrc num-buffers=30 ! video/x-raw,format=I420,width=160,height=96,"
        "framerate=25/1 ! y4menc ! filesink location=v.y4m && sed -i '1s/ C420[a-z]* / C420jpeg /' v.y4m"
        " && mpeg2enc -v 0 -f 3 -b 900 -R 2 -o v.m2v < v.y4m && sox -n -r 48000 -c 2 -b 16 a.wav synth 1.2 sine 500"
        " && twolame --quiet -b 160 a.wav a.mp2 && mplex -v 0 -f 3 -o in.mpg v.m2v a.mp2");
    ASSERT_EQ(made.status, 0) << made.messages;
    const std::string source = d + "/in.mpg", out = d + "/out.ts";
    const std::vector<int64_t> reference = from_zero(mkvmerge_times(source, "mpeg2_src"));
    ASSERT_EQ(reference.size(), 30u);
    ASSERT_FALSE(std::is_sorted(reference.begin(), reference.end())) << "the source has no B-pictures";
    const e2e::RunResult r = run_converter({"-i", source, "-vcodec", "copy", "-acodec", "copy", "-y", out});
    ASSERT_EQ(r.status, 0) << r.messages;
    EXPECT_EQ(from_zero(mkvmerge_times(out, "mpeg2_out")), reference);
    // Every picture (the sequence end code with the last) has a PES
    // packet with its times; the first decoding time is the mux delay.
    const std::vector<Pes> pes = pes_headers(read_file(out), 0x100);
    // More than 30 packets are accepted, but fewer stop the test before pes[0] is read.
    ASSERT_GE(pes.size(), 30u);
    for (const Pes &p : pes) EXPECT_GE(p.pts, 0);
    EXPECT_GE(pes[0].dts >= 0 ? pes[0].dts : pes[0].pts, MUX_DELAY);
}

TEST_F(H264Timing, Mp4ThroughTransportStreamKeepsEveryPicture) {
    const std::string ts = work_path("round.ts"), back = work_path("round.mp4");
    ASSERT_EQ(run_converter({"-i", mp4_, "-vcodec", "copy", "-acodec", "copy", "-y", ts}).status, 0);
    const e2e::RunResult r = run_converter({"-i", ts, "-vcodec", "copy", "-acodec", "copy", "-y", back});
    ASSERT_EQ(r.status, 0) << r.messages;
    const std::vector<int64_t> source = qtdemux_times(mp4_), copied = qtdemux_times(back);
    // Without this, two empty lists would compare equal and the test would pass on nothing.
    ASSERT_EQ(source.size(), size_t(MP4_FRAMES));
    EXPECT_EQ(copied.size(), source.size()) << "a picture is lost";
    // The lists are compared in storage order, so both the decoding order and the display times
    // have to survive the two copies; the start offset may change. The next check repeats this
    // with mkvmerge as a second reader.
    EXPECT_EQ(from_zero(copied), from_zero(source));
    EXPECT_EQ(from_zero(mkvmerge_times(back, "round_back")), from_zero(mkvmerge_times(mp4_, "round_src")));
}

}  // namespace
