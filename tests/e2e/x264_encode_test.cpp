// H.264 encoding through "-vcodec libx264" end to end: generated pictures
// into MP4 (configuration record, length-prefixed samples) read by
// GStreamer's demuxer and by mkvtoolnix, re-muxed by mkvmerge into Matroska
// that GStreamer's Matroska demuxer and our reader take; raw Baseline streams
// decode in libopenh264 to what our decoder makes of them; a pipe.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "codecs/blockvideo/xvid_helpers.h"
#include "codecs/h264/x264_helpers.h"
#include "e2e_helpers.h"

namespace {

using e2e::run_bash;
using e2e::run_converter;
using e2e::work_path;

// Width and height are repeated as text in the header that source_y4m() writes, so both places
// must change together. At the header's 25 pictures a second, 30 pictures last 1.2 seconds.
constexpr int WIDTH = 176, HEIGHT = 144, FRAMES = 30;

std::string bytes_of(const std::vector<uint8_t> &v) { return std::string(v.begin(), v.end()); }

// The static initialiser writes the source file on the first call only; later calls return the
// same path, so the tests of one process share one input and must not modify it.
const std::string &source_y4m() {
    static const std::string path = [] {
        std::string y4m = "YUV4MPEG2 W176 H144 F25:1 Ip A1:1 C420jpeg\n";
        for (int n = 0; n < FRAMES; n++) {
            const PlanarFrame f = make_scene_picture(WIDTH, HEIGHT, n, false);
            // With 4:2:0 planes a picture takes 25344 + 2 * 6336 = 38016 bytes after its FRAME
            // line.
            y4m += "FRAME\n" + bytes_of(f.planes[0]) + bytes_of(f.planes[1]) + bytes_of(f.planes[2]);
        }
        const std::string p = work_path("x264-source.y4m");
        e2e::write_file(p, y4m);
        return p;
    }();
    return path;
}

// Our decode of a file, by the converter.
e2e::Y4m decode_ours(const std::string &path, const std::string &name) {
    return e2e::decode_to_y4m({"-i", path}, name);
}

// Access units of a start-code stream of one slice per picture: each slice
// unit ends one, the units before it going with it.
std::vector<std::vector<uint8_t>> access_units(const std::string &es) {
    std::vector<std::vector<uint8_t>> units;
    std::vector<size_t> starts;
    // Stopping three bytes short of the end guarantees that each recorded start code is followed
    // by a header byte, which the loop below reads at offset 3.
    for (size_t i = 0; i + 3 < es.size(); i++)
        if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1) starts.push_back(i);
    size_t begin = 0;
    for (size_t k = 0; k < starts.size(); k++) {
        // The low five bits of the header byte are the NAL unit type: 1 is a slice of a non-IDR
        // picture, 5 a slice of an IDR picture. Other units, such as parameter sets, leave begin
        // where it is and so join the next slice's access unit.
        const int type = uint8_t(es[starts[k] + 3]) & 0x1f;
        if (type != 1 && type != 5) continue;
        size_t end = k + 1 < starts.size() ? starts[k + 1] : es.size();
        // With 00 00 00 01 at offset 100 the scan records 101; stepping back to 100 leaves the
        // leading zero with the unit it introduces.
        if (end < es.size() && end > 0 && es[end - 1] == 0) end--;  // 4-byte start code of the next
        units.emplace_back(es.begin() + long(begin), es.begin() + long(end));
        begin = end;
    }
    // Units after the last slice belong to no picture and are dropped.
    return units;
}

// A differing count ends this helper before ours.frames is indexed out of range, but the calling
// test goes on. Differing pictures are each reported by index.
void expect_pictures_equal(const e2e::Y4m &ours, const std::vector<PlanarFrame> &theirs, const std::string &name) {
    ASSERT_EQ(ours.frames.size(), theirs.size()) << name;
    for (size_t i = 0; i < theirs.size(); i++) {
        const PlanarFrame &t = theirs[i];
        EXPECT_TRUE(ours.frames[i] == bytes_of(t.planes[0]) + bytes_of(t.planes[1]) + bytes_of(t.planes[2]))
            << name << " picture " << i;
    }
}

// The options go between the common arguments and the output name, and the name also forms the
// file names, so it must be unique and need no shell quoting.
struct Mp4Case {
    const char *name;
    std::vector<std::string> options;
    bool cabac;  // our decoder has no CABAC yet: only the demuxers check these
};

// Each case is encoded to MP4, demuxed, re-muxed into Matroska and demuxed again. Where our
// decoder can take part, the pictures from both containers must match, which shows that re-muxing
// kept the samples and the configuration record usable.
TEST(E2eX264, Mp4ReadByIndependentDemuxersAndMkvmerge) {
    const Mp4Case cases[] = {
        {"cavlc", {}, false},
        {"cabac_b_pyramid", {"-coder", "1", "-bf", "3", "-flags2", "+bpyramid+wpred+dct8x8", "-refs", "3"}, true},
        {"crf_b_pictures", {"-crf", "22", "-bf", "2", "-flags", "+loop", "-partitions", "parti4x4+partp8x8+partb8x8"},
         false},
        // The library's threads still hold every picture when the drain begins.
        {"frame_threads", {"-threads", "4", "-bf", "2"}, false},
    };
    for (const Mp4Case &c : cases) {
        const std::string mp4 = work_path(std::string("x264-") + c.name + ".mp4");
        std::vector<std::string> args = {"-i", source_y4m(), "-vcodec", "libx264", "-b", "1000k"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {"-y", mp4});
        const e2e::RunResult r = run_converter(args);
        ASSERT_EQ(r.status, 0) << c.name << ": " << r.messages;

        if (e2e::have_program("gst-launch-1.0")) {
            // Standard error is merged into the output because the search for ERROR below looks
            // only there.
            const e2e::RunResult g =
                run_bash("gst-launch-1.0 -q filesrc location=" + mp4 + " ! qtdemux ! fakesink 2>&1");
            EXPECT_EQ(g.status, 0) << c.name << ": " << g.output;
            EXPECT_EQ(g.output.find("ERROR"), std::string::npos) << c.name << ": " << g.output;
        }
        // Every picture, in display order, by our decoder.
        e2e::Y4m from_mp4;
        // For CABAC cases from_mp4 stays empty; the Matroska comparison below is guarded by the
        // same flag.
        if (!c.cabac) {
            from_mp4 = decode_ours(mp4, std::string("x264-") + c.name + "-mp4");
            EXPECT_EQ(from_mp4.frames.size(), size_t(FRAMES)) << c.name;
        }

        // Without mkvmerge only the Matroska half of this case is skipped; the MP4 checks above
        // have already run.
        if (!e2e::have_program("mkvmerge")) continue;
        const e2e::RunResult id = run_bash("mkvmerge -i " + mp4);
        EXPECT_EQ(id.status, 0) << id.output;
        EXPECT_NE(id.output.find("AVC/H.264"), std::string::npos) << c.name << ": " << id.output;
        const std::string mkv = work_path(std::string("x264-") + c.name + ".mkv");
        const e2e::RunResult m = run_bash("mkvmerge -q -o " + mkv + " " + mp4);
        ASSERT_EQ(m.status, 0) << c.name << ": " << m.output;
        const e2e::RunResult info = run_bash("mkvinfo " + mkv);
        EXPECT_EQ(info.status, 0) << info.output;
        EXPECT_NE(info.output.find("V_MPEG4/ISO/AVC"), std::string::npos) << c.name;
        if (e2e::have_program("gst-launch-1.0")) {
            const e2e::RunResult g =
                run_bash("gst-launch-1.0 -q filesrc location=" + mkv + " ! matroskademux ! fakesink 2>&1");
            EXPECT_EQ(g.status, 0) << c.name << ": " << g.output;
        }
        if (!c.cabac) {
            const e2e::Y4m from_mkv = decode_ours(mkv, std::string("x264-") + c.name + "-mkv");
            // Both the count and the order matter: the loop compares pictures at equal positions.
            ASSERT_EQ(from_mkv.frames.size(), from_mp4.frames.size());
            for (size_t i = 0; i < from_mkv.frames.size(); i++)
                EXPECT_TRUE(from_mkv.frames[i] == from_mp4.frames[i]) << "picture " << i;
        }
    }
}

TEST(E2eX264, BaselineStreamDecodesInOpenH264AsInOurs) {
    const std::string h264 = work_path("x264-baseline.h264");
    const e2e::RunResult r =
        run_converter({"-i", source_y4m(), "-vcodec", "libx264", "-b", "1000k", "-profile", "baseline", "-refs", "2",
                       "-y", h264});
    ASSERT_EQ(r.status, 0) << r.messages;
    std::vector<PlanarFrame> theirs;
    std::string error;
    const std::string es = e2e::read_file(h264);
    // access_units() relies on one slice per picture; with more, it would hand over each slice as
    // a unit of its own.
    ASSERT_TRUE(openh264_decode(access_units(es), &theirs, &error)) << error;
    ASSERT_EQ(theirs.size(), size_t(FRAMES));
    expect_pictures_equal(decode_ours(h264, "x264-baseline-ours"), theirs, "baseline");
}

// The library's statistics travel through the converter's pass log files.
TEST(E2eX264, TwoPassesThroughTheLogFilesLandNearTheRate) {
    const std::string prefix = work_path("x264-2pass");
    const std::string out = work_path("x264-two-pass.h264");
    // Both passes share the source, rate, B-picture setting and log prefix, so the second finds
    // the statistics the first wrote. They must run in this order.
    const std::vector<std::string> common = {"-i", source_y4m(), "-vcodec", "libx264", "-b", "300k", "-bf", "2",
                                             "-passlogfile", prefix};
    std::vector<std::string> first = common, second = common;
    first.insert(first.end(), {"-pass", "1", "-y", work_path("x264-first.h264")});
    second.insert(second.end(), {"-pass", "2", "-y", out});
    e2e::RunResult r = run_converter(first);
    ASSERT_EQ(r.status, 0) << r.messages;
    const std::string log = e2e::read_file(prefix + "-0.log");
    EXPECT_NE(log.find("#options:"), std::string::npos) << log.substr(0, 200);
    // One options line plus one line for each picture makes 31 line ends.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), FRAMES + 1) << log.substr(0, 200);
    r = run_converter(second);
    ASSERT_EQ(r.status, 0) << r.messages;
    // Bytes times 8 over 1.2 seconds: a file of 45000 bytes gives exactly 300000 bit/s. The
    // tolerance below accepts 225000 to 375000, wide because so short a clip gives rate control
    // little room.
    const double rate = double(e2e::read_file(out).size()) * 8 / (FRAMES / 25.0);
    std::printf("[ two-pass ] asked 300000 bit/s, got %.0f bit/s\n", rate);
    EXPECT_NEAR(rate / 300000, 1.0, 0.25);
    EXPECT_EQ(decode_ours(out, "x264-two-pass").frames.size(), size_t(FRAMES));
}

TEST(E2eX264, PipedInputAndDamagedSourceEndCleanly) {
    const std::string mp4 = work_path("x264-pipe.mp4");
    // The shell is needed for the pipe; "-i -" makes the converter read standard input, where it
    // cannot seek back.
    e2e::RunResult r = run_bash("cat " + source_y4m() + " | " + std::string(MEDIACONV_BINARY) +
                                " -i - -vcodec libx264 -b 300k -bf 2 -y " + mp4 + " 2>&1");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(decode_ours(mp4, "x264-pipe").frames.size(), size_t(FRAMES));
    // A source cut inside its last picture: the pictures before it are coded.
    const std::string whole = e2e::read_file(source_y4m());
    const std::string cut = work_path("x264-cut.y4m");
    // 1000 bytes are fewer than the 38016 of one picture, so only the last picture is incomplete
    // and 29 whole ones remain.
    e2e::write_file(cut, whole.substr(0, whole.size() - 1000));
    const std::string out = work_path("x264-cut.mp4");
    r = run_converter({"-i", cut, "-vcodec", "libx264", "-y", out});
    // A truncated end still counts as success, and the output must hold the 29 whole pictures,
    // including any the encoder was holding back when the input ended.
    EXPECT_EQ(r.status, 0) << r.messages;
    EXPECT_EQ(decode_ours(out, "x264-cut").frames.size(), size_t(FRAMES - 1));
}

}  // namespace
