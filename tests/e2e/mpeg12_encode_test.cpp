// The MPEG-1/2 video encoders from the command line: streams of every coding
// mode, raw, in program streams and in transport streams, decoded by
// libmpeg2's mpeg2dec (plain C path) without a message, picture for picture
// within 48 dB of our decoder's pictures; tstools reading our transport
// streams; the -target presets as mediainfo describes them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "e2e_helpers.h"
#include "mpeg12_check_helpers.h"

namespace {

using e2e::run_bash;
using e2e::run_converter;
using e2e::work_path;

// The encoders under test are the converter's own, so no outside encoder is asked for. When one of
// these readers is absent both tests are skipped, not failed.
bool have_tools() {
    return e2e::have_program("mpeg2dec") && e2e::have_program("tsinfo") && e2e::have_program("mediainfo");
}

// One encoder run. The options are passed between the input and the output, and options[1] must be
// the codec's name: the test reads it to choose the program stream format and to decide whether
// the scan order is checked. The two last flags may be left out of a row, and parting is tested
// first, so a row setting both would get the parting fields.
struct Case {
    const char *name;
    int width, height, frames;
    bool interlaced;
    const char *chroma;  // y4m chroma tag
    std::vector<std::string> options;
    bool still = false;  // every picture the first: long runs of skipped macroblocks
    bool parting = false;  // interlaced pictures whose fields move apart (field prediction pays)
};

// Builds the 64 comma-separated values of a quantiser matrix, row by row, each being base plus
// step times the sum of its row and column. matrix(8, 3) starts at 8 and ends at 8 + 3 * 14 = 50;
// matrix(16, 2) runs from 16 to 44.
std::string matrix(int base, int step) {
    std::string m;
    for (int i = 0; i < 64; i++) m += (i ? "," : "") + std::to_string(base + step * (i % 8 + i / 8));
    return m;
}

// The table is built at the first call and lives to the end of the run, so the reference returned
// stays valid. A name must be used once only, since every work file of a case is named after it.
const std::vector<Case> &cases() {
    static const std::vector<Case> c = {
        {"mpeg1", 352, 288, 30, false, "420jpeg", {"-vcodec", "mpeg1video", "-b", "1200k", "-bf", "2"}},
        {"mpeg1_slices", 352, 288, 20, false, "420jpeg", {"-vcodec", "mpeg1video", "-qscale", "5", "-ps", "1500"}},
        {"mpeg2_b", 352, 288, 30, false, "420jpeg", {"-vcodec", "mpeg2video", "-b", "3000k", "-bf", "2"}},
        {"mpeg2_interlaced", 352, 288, 30, true, "420jpeg",
         {"-vcodec", "mpeg2video", "-b", "3000k", "-bf", "2", "-flags", "+ildct+ilme"}},
        {"mpeg2_parting_fields", 352, 288, 20, true, "420jpeg",
         {"-vcodec", "mpeg2video", "-qscale", "4", "-bf", "2", "-flags", "+ildct+ilme"}, false, true},
        {"mpeg2_parting_fields_rd", 352, 288, 20, true, "420jpeg",
         {"-vcodec", "mpeg2video", "-qscale", "4", "-bf", "2", "-mbd", "2", "-flags", "+ildct+ilme"}, false, true},
        {"mpeg2_422", 352, 288, 20, false, "422",
         {"-vcodec", "mpeg2video", "-b", "4000k", "-bf", "1", "-pix_fmt", "yuv422p"}},
        {"mpeg2_matrices", 352, 288, 20, false, "420jpeg",
         {"-vcodec", "mpeg2video", "-qscale", "4", "-bf", "1", "-intra_matrix", matrix(8, 3), "-inter_matrix",
          matrix(16, 2)}},
        {"mpeg2_intra_vlc", 352, 288, 20, false, "420jpeg",
         {"-vcodec", "mpeg2video", "-b", "3000k", "-flags2", "+ivlc", "-dc", "10"}},
        {"mpeg2_alternate_scan", 352, 288, 20, true, "420jpeg",
         {"-vcodec", "mpeg2video", "-b", "3000k", "-bf", "2", "-flags", "+alt+ildct"}},
        {"mpeg2_closed_gop", 352, 288, 30, false, "420jpeg",
         {"-vcodec", "mpeg2video", "-b", "2500k", "-bf", "2", "-g", "9", "-flags", "+cgop", "-sc_threshold", "1000000000"}},
        {"mpeg2_non_linear", 352, 288, 20, false, "420jpeg",
         {"-vcodec", "mpeg2video", "-b", "3000k", "-bf", "1", "-qmax", "12", "-flags2", "+non_linear_q"}},
        {"mpeg2_threads", 352, 288, 20, false, "420jpeg",
         {"-vcodec", "mpeg2video", "-b", "3000k", "-bf", "1", "-threads", "3"}},
        // Fine quantisers: levels past the code table, in MPEG-1's 16-bit and MPEG-2's 12-bit escapes.
        {"mpeg1_escapes", 176, 144, 10, false, "420jpeg", {"-vcodec", "mpeg1video", "-qscale", "1", "-bf", "1"}},
        {"mpeg2_escapes_intra", 176, 144, 10, false, "420jpeg",
         {"-vcodec", "mpeg2video", "-qscale", "1", "-g", "1", "-dc", "11"}},
        // Skipped runs past 33 macroblocks take address escapes, across rows in MPEG-1.
        {"mpeg1_still", 352, 288, 12, false, "420jpeg", {"-vcodec", "mpeg1video", "-b", "800k", "-bf", "2"}, true},
        {"mpeg2_still", 720, 96, 12, false, "420jpeg", {"-vcodec", "mpeg2video", "-b", "800k", "-bf", "2"}, true},
        // Rows past 175 carry slice_vertical_position_extension.
        {"mpeg2_tall", 48, 2880, 4, false, "420jpeg", {"-vcodec", "mpeg2video", "-qscale", "6", "-bf", "1"}},
    };
    return c;
}

// The outcome of one mpeg2dec run: the pictures come from its standard output, the messages from
// its standard error, and the status stays -1 until the command has been run.
struct Decoded {
    std::vector<std::string> pictures;
    std::string messages;
    int status = -1;
};

// mpeg2dec -c over a file; demux "" (elementary), "-s" (program) or "-t PID" (transport).
Decoded libmpeg2(const std::string &path, const std::string &demux, const Case &c) {
    // The two outputs go to separate files, for a message mixed into the picture data would break
    // its parsing. The names are added to the whole path, extension included, so that the
    // elementary, program and transport runs of one case don't overwrite each other.
    const std::string pgm = path + ".pgm", err = path + ".err";
    Decoded d;
    d.status = run_bash("mpeg2dec -c " + demux + " -o pgmpipe " + path + " > " + pgm + " 2> " + err).status;
    d.messages = e2e::read_file(err);
    // The chroma tag decides how many chroma rows follow each pair of luma rows, and a wrong
    // choice would cut the pictures in the wrong places.
    d.pictures = e2e::read_pgm_pictures(e2e::read_file(pgm), c.width, c.height, std::string(c.chroma) == "422");
    return d;
}

// What mpeg2dec says beyond its progress and timing lines.
std::string unusual_messages(const std::string &messages) {
    std::string out;
    size_t start = 0;
    // Progress lines may end in a carriage return alone, so both characters split the text. A
    // "\r\n" pair yields an empty line, which is dropped below, and a last line without an ending
    // runs to the end of the text.
    while (start < messages.size()) {
        size_t end = messages.find_first_of("\r\n", start);
        if (end == std::string::npos) end = messages.size();
        const std::string line = messages.substr(start, end - start);
        start = end + 1;
        if (line.empty() || line.rfind("libmpeg2-", 0) == 0 || line.find("fps") != std::string::npos ||
            line.find("frames") != std::string::npos)
            continue;
        out += line + "\n";
    }
    return out;
}

// The value mediainfo gives for a field of the video part ("" when absent).
std::string video_field(const std::string &report, const std::string &field) {
    // Other parts of the report have fields of the same name, so the search begins at the video
    // part, or at the start of the report when there is none.
    const size_t video = report.find("\nVideo");
    // The leading newline makes the field name begin its line, so that a longer name merely ending
    // in the same words is not taken.
    size_t at = report.find("\n" + field + " ", video == std::string::npos ? 0 : video);
    if (at == std::string::npos) return "";
    // The padding before the colon varies, so the value is found by the first ": " after the name:
    // "Width    : 720 pixels" gives "720 pixels". On a last line without a newline, substr stops
    // at the end of the report.
    at = report.find(": ", at);
    const size_t end = report.find('\n', at);
    return report.substr(at + 2, end - at - 2);
}

// Each case is encoded once and its elementary stream copied into the two containers without
// coding it again. Our decoding of the elementary stream therefore serves as the reference for all
// three libmpeg2 runs, and a difference in just one of them points to that container or its
// demultiplexer.
TEST(E2eMpeg12Encode, StreamsOfEveryModeDecodeInLibmpeg2AsInOurs) {
    if (!have_tools()) GTEST_SKIP() << "mpeg2dec, tstools or mediainfo are not installed";
    std::printf("%-22s %-3s %8s %8s %8s\n", "stream", "as", "pictures", "libmpeg2", "min dB");
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.name);
        const std::string y4m = work_path(std::string(c.name) + ".y4m");
        std::string scene = c.parting ? e2e::mpeg12_parting_fields_y4m(c.width, c.height, c.frames)
                                      : e2e::mpeg12_scene_y4m(c.width, c.height, c.still ? 1 : c.frames,
                                                              c.interlaced, c.chroma);
        if (c.still) {
            // The scene was made with a single picture here. Everything from its frame marker on
            // is appended frames - 1 times, leaving the stream header at the front only: 12 frames
            // are the first picture and 11 copies.
            const std::string picture = scene.substr(scene.find("FRAME\n"));
            for (int i = 1; i < c.frames; i++) scene += picture;
        }
        e2e::write_file(y4m, scene);
        const std::string es = work_path(std::string(c.name) + ".m2v");
        std::vector<std::string> args = {"-i", y4m};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {"-y", es});
        e2e::RunResult r = run_converter(args);
        ASSERT_EQ(r.status, 0) << r.messages;
        const bool mpeg1 = c.options[1] == "mpeg1video";
        const std::string ps = work_path(std::string(c.name) + ".mpg"), ts = work_path(std::string(c.name) + ".ts");
        r = run_converter({"-i", es, "-vcodec", "copy", "-f", mpeg1 ? "mpeg" : "vob", "-y", ps});
        ASSERT_EQ(r.status, 0) << r.messages;
        r = run_converter({"-i", es, "-vcodec", "copy", "-f", "mpegts", "-y", ts});
        ASSERT_EQ(r.status, 0) << r.messages;

        // Our decoder's pictures of the stream.
        const std::string ours_path = es + ".y4m";
        r = run_converter({"-i", es, "-y", ours_path});
        ASSERT_EQ(r.status, 0) << r.messages;
        const e2e::Y4m ours = e2e::parse_y4m(e2e::read_file(ours_path));
        ASSERT_TRUE(ours.error.empty()) << ours.error;
        // The count must equal the source's before anything is compared, so pictures held back for
        // reordering have to come out at the end too.
        ASSERT_EQ(ours.frames.size(), size_t(c.frames));

        struct Input {
            const char *kind;
            std::string path, demux;
        };
        // The transport run names the video's PID, so it relies on our multiplexer putting the
        // video at 0x100; a change there must be made here as well.
        for (const Input &in : {Input{"es", es, ""}, Input{"ps", ps, "-s"}, Input{"ts", ts, "-t 0x100"}}) {
            SCOPED_TRACE(in.kind);
            const Decoded d = libmpeg2(in.path, in.demux, c);
            EXPECT_EQ(d.status, 0);
            EXPECT_EQ(unusual_messages(d.messages), "");
            EXPECT_EQ(d.pictures.size(), ours.frames.size());
            // 99 is only a starting value above the limit. It would pass if no picture were
            // compared, so it is the count check above that catches an empty or short decode.
            double lowest = 99;
            for (size_t i = 0; i < std::min(d.pictures.size(), ours.frames.size()); i++)
                lowest = std::min(lowest, e2e::psnr(d.pictures[i], ours.frames[i]));
            std::printf("%-22s %-3s %8zu %8zu %8.2f\n", c.name, in.kind, ours.frames.size(), d.pictures.size(), lowest);
            EXPECT_GE(lowest, 48.0);
        }
        // Interlaced sources are top field first, and so say the picture headers.
        if (c.interlaced && c.options[1] == "mpeg2video") {
            const e2e::RunResult info = run_bash("mediainfo " + es);
            EXPECT_EQ(video_field(info.output, "Scan order"), "Top Field First") << info.output;
        }
        // tstools read the transport stream to its end without complaint.
        const e2e::RunResult info = run_bash("tsinfo " + ts + " 2>&1");
        EXPECT_EQ(info.status, 0) << info.output;
        // Leaving out the first letter matches both "Error" and "error".
        EXPECT_EQ(info.output.find("rror"), std::string::npos) << info.output;
        // The raw source is by far the largest input and is no longer needed. A failed ASSERT
        // returns before this point, so the source of a failing case stays on disk.
        std::remove(y4m.c_str());
    }
}

// What a preset must give. The texts are compared whole with mediainfo's own wording, spaces and
// units included, while pack is a size in bytes.
struct Target {
    const char *name;
    const char *version, *width, *height, *rate, *max_rate, *gop;
    size_t pack;
};

// In the GOP texts M is the distance between reference pictures, so M=3 means two B-pictures
// between them, and N is the group's length. 15 pictures at 25 a second and 18 at 29.97 both last
// about 0.6 seconds.
const Target targets[] = {
    {"pal-dvd", "Version 2", "720 pixels", "576 pixels", "25.000 FPS", "9 000 kb/s", "M=3, N=15", 2048},
    {"ntsc-dvd", "Version 2", "720 pixels", "480 pixels", "29.970 (30000/1001) FPS", "9 000 kb/s", "M=3, N=18", 2048},
    {"pal-svcd", "Version 2", "480 pixels", "576 pixels", "25.000 FPS", "2 516 kb/s", "M=3, N=15", 2324},
    {"ntsc-svcd", "Version 2", "480 pixels", "480 pixels", "29.970 (30000/1001) FPS", "2 516 kb/s", "M=3, N=18",
     2324},
    {"pal-vcd", "Version 1", "352 pixels", "288 pixels", "25.000 FPS", "1 150 kb/s", "M=3, N=15", 2324},
    {"ntsc-vcd", "Version 1", "352 pixels", "240 pixels", "29.970 (30000/1001) FPS", "1 150 kb/s", "M=3, N=18", 2324},
};

class E2eMpeg12Target : public ::testing::TestWithParam<Target> {};

TEST_P(E2eMpeg12Target, GivesItsRateSizeGroupsAndPacks) {
    if (!have_tools()) GTEST_SKIP() << "mpeg2dec, tstools or mediainfo are not installed";
    const Target &t = GetParam();
    const std::string y4m = work_path(std::string(t.name) + "-source.y4m");
    // Only pal-vcd has the source's size, so the other presets must also scale the pictures. 60
    // pictures hold three whole groups even at N=18.
    e2e::write_file(y4m, e2e::mpeg12_scene_y4m(352, 288, 60, false));
    const std::string out = work_path(std::string(t.name) + ".mpg");
    // No AC-3 encoder here: the DVD outputs are written without sound.
    // (Full-size pictures: time enough for a sanitizer build.)
    e2e::RunOptions slow;
    slow.time_limit = 280;
    e2e::RunResult r = run_converter({"-i", y4m, "-target", t.name, "-an", "-y", out}, slow);
    ASSERT_EQ(r.status, 0) << r.messages;
    const e2e::RunResult info = run_bash("mediainfo " + out);
    ASSERT_EQ(info.status, 0);
    EXPECT_EQ(video_field(info.output, "Format version"), t.version) << info.output;
    EXPECT_EQ(video_field(info.output, "Width"), t.width);
    EXPECT_EQ(video_field(info.output, "Height"), t.height);
    EXPECT_EQ(video_field(info.output, "Frame rate"), t.rate);
    EXPECT_EQ(video_field(info.output, "Maximum bit rate"), t.max_rate);
    EXPECT_EQ(video_field(info.output, "Format settings, GOP"), t.gop);
    // Every pack is the target's sector payload: a pack header at each
    // multiple, or (Video CD) an empty sector that keeps the disc's rate.
    const std::string bytes = e2e::read_file(out);
    // This has to hold before the loop below, which steps by whole packs and would otherwise end
    // on a partial one.
    ASSERT_EQ(bytes.size() % t.pack, 0u);
    size_t packs = 0, empty = 0, misplaced = 0;
    for (size_t at = 0; at < bytes.size(); at += t.pack) {
        // The length is given because the code begins with zero bytes, at which a plain C string
        // would end, leaving nothing to compare.
        if (bytes.compare(at, 4, std::string("\0\0\1\xBA", 4)) == 0)
            packs++;
        else if (bytes.find_first_not_of('\0', at) >= at + t.pack)
            empty++;
        else
            misplaced++;
    }
    EXPECT_EQ(misplaced, 0u);
    EXPECT_GT(packs, 0u);
    // Character 8 of "Version 2" is the digit, so MPEG-2 targets may hold no empty sectors, while
    // the Video CD ones may.
    if (t.version[8] == '2') {
        EXPECT_EQ(empty, 0u);
    }
    // libmpeg2's demultiplexer reads every picture ours does.
    const std::string ours_path = out + ".y4m";
    r = run_converter({"-i", out, "-y", ours_path});
    ASSERT_EQ(r.status, 0) << r.messages;
    const e2e::Y4m ours = e2e::parse_y4m(e2e::read_file(ours_path));
    ASSERT_TRUE(ours.error.empty()) << ours.error;
    // The null output decodes without writing pictures, and the redirection brings the closing
    // count into the output searched below. That count is held against ours, not against the
    // source's 60, since a preset can change the picture rate.
    const e2e::RunResult d = run_bash("mpeg2dec -s -o null " + out + " 2>&1");
    EXPECT_EQ(d.status, 0);
    EXPECT_NE(d.output.find(std::to_string(ours.frames.size()) + " frames decoded"), std::string::npos)
        << d.output << " (ours: " << ours.frames.size() << ")";
    std::printf("%-10s %s, %s x %s, %s, max %s, GOP %s, packs of %zu, %zu pictures\n", t.name, t.version, t.width,
                t.height, t.rate, t.max_rate, t.gop, t.pack, ours.frames.size());
}

INSTANTIATE_TEST_SUITE_P(Targets, E2eMpeg12Target, ::testing::ValuesIn(targets),
                         [](const ::testing::TestParamInfo<Target> &info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so "pal-dvd" becomes "pal_dvd".
                             std::string name = info.param.name;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

}  // namespace
