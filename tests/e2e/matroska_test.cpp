// mediaconv copies the streams of Matroska files made by mkvmerge and
// GStreamer into AVI: mkvmerge reads the AVI back with every video frame
// (size and Adler-32 sum) and every audio byte of the original.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_helpers.h"

namespace {

// "size N, adler 0x..." of every frame of one track, as mkvinfo lists them.
std::vector<std::string> frames_of_track(const std::string &path, int track) {
    const e2e::RunResult r = e2e::run({"mkvinfo", "-s", path});
    std::vector<std::string> out;
    std::istringstream in(r.output);
    std::string line;
    const std::regex re("track " + std::to_string(track) + ", .*(size [0-9]+, adler 0x[0-9a-f]+)");
    std::smatch m;
    while (std::getline(in, line))
        if (std::regex_search(line, m, re)) out.push_back(m[1]);
    return out;
}

// Number of the first track of the kind ("video", "audio"); 0 when none.
int track_of_kind(const std::string &path, const std::string &kind) {
    std::istringstream in(e2e::run({"mkvinfo", "-s", path}).output);
    std::string line;
    const std::regex re("^Track ([0-9]+): " + kind);
    std::smatch m;
    while (std::getline(in, line))
        if (std::regex_search(line, m, re)) return std::stoi(m[1]);
    return 0;
}

struct CopyCase {
    const char *name;
    const char *make;  // makes x.mkv in the current directory
};

class E2eMatroskaCopy : public testing::TestWithParam<CopyCase> {};

TEST_P(E2eMatroskaCopy, AviCarriesEveryFrame) {
    for (const char *tool : {"mkvmerge", "mkvinfo", "mkvextract", "gst-launch-1.0", "sox"})
        if (!e2e::have_program(tool)) GTEST_SKIP() << tool << " is not installed";
    const std::string dir = e2e::work_path(GetParam().name);
    const e2e::RunResult made = e2e::run_bash(
        "mkdir -p '" + dir + "' && cd '" + dir +
        "' && "
        "gst-launch-1.0 -q videotestsrc num-buffers=30 ! video/x-raw,width=160,height=120,framerate=25/1 ! jpegenc ! "
        "avimux ! filesink location=v.avi && sox -n -r 32000 -c 2 -b 16 a.wav synth 1.2 sine 300 && " +
        std::string(GetParam().make));
    ASSERT_EQ(made.status, 0) << made.messages;
    const e2e::RunResult conv =
        e2e::run_converter({"-y", "-i", dir + "/x.mkv", "-vcodec", "copy", "-acodec", "copy", dir + "/y.avi"});
    ASSERT_EQ(conv.status, 0) << conv.messages;
    const e2e::RunResult back = e2e::run({"mkvmerge", "-q", "-o", dir + "/back.mkv", dir + "/y.avi"});
    ASSERT_EQ(back.status, 0) << back.output << back.messages;

    const std::string x = dir + "/x.mkv", y = dir + "/back.mkv";
    const std::vector<std::string> want = frames_of_track(x, track_of_kind(x, "video")),
                                   got = frames_of_track(y, track_of_kind(y, "video"));
    ASSERT_EQ(want.size(), 30u);
    EXPECT_EQ(got, want);
    // Audio frames are regrouped by the AVI writer and by mkvmerge; the bytes stay.
    // mkvextract counts tracks from 0.
    const std::string ax = std::to_string(track_of_kind(x, "audio") - 1),
                      ay = std::to_string(track_of_kind(y, "audio") - 1);
    ASSERT_EQ(e2e::run({"mkvextract", "-q", x, "tracks", ax + ":" + dir + "/a1.raw"}).status, 0);
    ASSERT_EQ(e2e::run({"mkvextract", "-q", y, "tracks", ay + ":" + dir + "/a2.raw"}).status, 0);
    const std::string a1 = e2e::read_file(dir + "/a1.raw"), a2 = e2e::read_file(dir + "/a2.raw");
    EXPECT_GT(a1.size(), 100000u);
    EXPECT_TRUE(a1 == a2) << a1.size() << " vs " << a2.size();
}

INSTANTIATE_TEST_SUITE_P(
    Made, E2eMatroskaCopy,
    testing::Values(CopyCase{"laced", "mkvmerge -q -o x.mkv v.avi a.wav"},
                    CopyCase{"unlaced", "mkvmerge -q -o x.mkv --disable-lacing v.avi a.wav"},
                    CopyCase{"matroskamux",
                             // Live sources, not demuxers: matroskamux may write its header before a
                             // demuxer's late pad has caps.
                             "gst-launch-1.0 -q videotestsrc num-buffers=30 ! "
                             "video/x-raw,width=160,height=120,framerate=25/1 ! jpegenc ! matroskamux name=m ! "
                             "filesink location=x.mkv audiotestsrc num-buffers=38 samplesperbuffer=1024 ! "
                             "audio/x-raw,format=S16LE,rate=32000,channels=2 ! m."}),
    [](const testing::TestParamInfo<CopyCase> &i) { return std::string(i.param.name); });

// H.264 units: from 4-byte lengths (MP4, Matroska) or from start codes (AVI),
// parameter sets left out (the copy into AVI puts them in front of key frames).
std::vector<std::string> units_from_lengths(const std::string &s) {
    std::vector<std::string> out;
    for (size_t pos = 0; pos + 4 <= s.size();) {
        const size_t n = size_t(uint8_t(s[pos])) << 24 | size_t(uint8_t(s[pos + 1])) << 16 |
                         size_t(uint8_t(s[pos + 2])) << 8 | uint8_t(s[pos + 3]);
        pos += 4;
        if (n > s.size() - pos) break;
        const int type = n ? uint8_t(s[pos]) & 0x1F : -1;
        if (type != 7 && type != 8) out.push_back(s.substr(pos, n));
        pos += n;
    }
    return out;
}
std::vector<std::string> units_from_start_codes(const std::string &s) {
    std::vector<std::string> out;
    const std::string code("\0\0\1", 3);
    for (size_t at = s.find(code); at != std::string::npos;) {
        const size_t begin = at + 3, next = s.find(code, begin);
        size_t end = next == std::string::npos ? s.size() : next;
        while (end > begin && s[end - 1] == 0) end--;
        const int type = end > begin ? uint8_t(s[begin]) & 0x1F : -1;
        if (type != 7 && type != 8) out.push_back(s.substr(begin, end - begin));
        at = next;
    }
    return out;
}

// The video payloads GStreamer's demuxer of the container gives, one after another.
std::string gstreamer_video(const std::string &path, const std::string &demuxer, const std::string &out) {
    const e2e::RunResult r = e2e::run_bash("gst-launch-1.0 -q filesrc location=" + path + " ! " + demuxer +
                                           " name=d d.video_0 ! filesink location=" + out);
    return r.status == 0 ? e2e::read_file(out) : std::string();
}

// H.264 with B-frames (presentation times only in the blocks) and MP3 (frame
// sizes only in its headers) copy into AVI and MP4 at the video's own rate:
// one chunk or sample per frame, the H.264 units and the MP3 bytes unchanged.
TEST(E2eMatroskaCopyCodecs, H264WithBFramesAndMp3) {
    for (const char *tool : {"mkvmerge", "mkvinfo", "mkvextract", "gst-launch-1.0", "mediainfo"})
        if (!e2e::have_program(tool)) GTEST_SKIP() << tool << " is not installed";
    const std::string dir = e2e::work_path("h264_mp3");
    const e2e::RunResult made = e2e::run_bash(
        "mkdir -p '" + dir + "' && cd '" + dir +
        "' && gst-launch-1.0 -q videotestsrc num-buffers=50 ! "
        "video/x-raw,width=176,height=144,framerate=25/1 ! x264enc bframes=2 key-int-max=12 ! matroskamux name=m ! "
        "filesink location=x.mkv audiotestsrc num-buffers=40 ! audio/x-raw,rate=44100,channels=2 ! lamemp3enc ! m.");
    ASSERT_EQ(made.status, 0) << made.messages;
    const std::string x = dir + "/x.mkv";
    ASSERT_EQ(frames_of_track(x, track_of_kind(x, "video")).size(), 50u);
    const std::string video = gstreamer_video(x, "matroskademux", dir + "/v1.h264");
    ASSERT_GT(video.size(), 1000u);
    const std::string ax = std::to_string(track_of_kind(x, "audio") - 1);
    ASSERT_EQ(e2e::run({"mkvextract", "-q", x, "tracks", ax + ":" + dir + "/a1.mp3"}).status, 0);
    const std::string a1 = e2e::read_file(dir + "/a1.mp3");
    ASSERT_GT(a1.size(), 1000u);

    for (const char *ext : {"avi", "mp4"}) {
        const std::string y = dir + "/y." + ext, back = dir + "/back_" + ext + ".mkv";
        const e2e::RunResult conv = e2e::run_converter({"-y", "-i", x, "-vcodec", "copy", "-acodec", "copy", y});
        ASSERT_EQ(conv.status, 0) << ext << "\n" << conv.messages;
        const e2e::RunResult info = e2e::run({"mediainfo", "--Inform=Video;%FrameCount% %FrameRate%", y});
        EXPECT_EQ(info.output.substr(0, info.output.find_first_of("\r\n")), "50 25.000") << ext;
        if (std::string(ext) == "avi") {
            // AVI carries start codes: the same units, the parameter sets in front of key frames.
            EXPECT_TRUE(units_from_start_codes(gstreamer_video(y, "avidemux", dir + "/v2.h264")) ==
                        units_from_lengths(video));
        } else {
            EXPECT_TRUE(gstreamer_video(y, "qtdemux", dir + "/v2.h264") == video) << ext;
        }
        ASSERT_EQ(e2e::run({"mkvmerge", "-q", "-o", back, y}).status, 0) << ext;
        const std::string ay = std::to_string(track_of_kind(back, "audio") - 1);
        ASSERT_EQ(e2e::run({"mkvextract", "-q", back, "tracks", ay + ":" + dir + "/a2.mp3"}).status, 0);
        EXPECT_TRUE(e2e::read_file(dir + "/a2.mp3") == a1) << ext;
    }
}

// A file cut at 60% of its size, as a transfer or a recording broken off
// leaves it: the copy into AVI and MP4 holds every whole frame mkvinfo lists
// in the cut file, and its MP3 track decodes. Each cluster reaching past the
// end keeps the blocks before it.
TEST(E2eMatroskaCut, CopiesAndDecodesWhatTheFileHolds) {
    for (const char *tool : {"mkvmerge", "mkvinfo", "gst-launch-1.0", "mediainfo", "sox"})
        if (!e2e::have_program(tool)) GTEST_SKIP() << tool << " is not installed";
    const std::string dir = e2e::work_path("cut");
    const e2e::RunResult made = e2e::run_bash(
        "mkdir -p '" + dir + "' && cd '" + dir +
        "' && gst-launch-1.0 -q videotestsrc num-buffers=50 ! "
        "video/x-raw,width=176,height=144,framerate=25/1 ! x264enc bframes=2 key-int-max=12 ! matroskamux name=m ! "
        "filesink location=gst.mkv audiotestsrc num-buffers=80 ! audio/x-raw,rate=44100,channels=2 ! "
        "lamemp3enc ! m. && mkvmerge -q -o mkvmerge.mkv gst.mkv");
    ASSERT_EQ(made.status, 0) << made.messages;
    for (const char *name : {"gst", "mkvmerge"}) {
        const std::string whole = e2e::read_file(dir + "/" + name + ".mkv");
        const std::string x = dir + "/" + name + "_cut.mkv";
        e2e::write_file(x, whole.substr(0, whole.size() * 6 / 10));
        const int video_track = track_of_kind(x, "video"), audio_track = track_of_kind(x, "audio");
        const std::vector<std::string> video = frames_of_track(x, video_track);
        const size_t audio_frames = frames_of_track(x, audio_track).size();
        ASSERT_GT(video.size(), 10u) << name;
        ASSERT_GT(audio_frames, 10u) << name;

        const std::string avi = x + ".avi", mp4 = x + ".mp4", back = x + ".back.mkv", wav = x + ".wav";
        for (const std::string &out : {avi, mp4}) {
            const e2e::RunResult conv = e2e::run_converter({"-y", "-i", x, "-vcodec", "copy", "-acodec", "copy", out});
            ASSERT_EQ(conv.status, 0) << name << " to " << out << "\n" << conv.messages;
            const e2e::RunResult info = e2e::run({"mediainfo", "--Inform=Video;%FrameCount%", out});
            EXPECT_EQ(info.output.substr(0, info.output.find_first_of("\r\n")), std::to_string(video.size()))
                << name << " to " << out;
        }
        ASSERT_EQ(e2e::run({"mkvmerge", "-q", "-o", back, avi}).status, 0) << name;
        EXPECT_EQ(frames_of_track(back, track_of_kind(back, "video")).size(), video.size()) << name;

        const e2e::RunResult decoded = e2e::run_converter({"-y", "-i", x, "-vn", wav});
        ASSERT_EQ(decoded.status, 0) << name << "\n" << decoded.messages;
        e2e::SoxInfo sox;
        std::string error;
        ASSERT_TRUE(e2e::sox_info(wav, sox, error)) << error;
        EXPECT_NEAR(double(sox.samples), double(audio_frames * 1152), 1152.0) << name;
    }
}

}  // namespace

namespace {

// The cue times mkvinfo lists, in seconds.
std::vector<double> cue_times(const std::string &path) {
    const e2e::RunResult r = e2e::run({"mkvinfo", "-v", "-v", path});
    std::vector<double> times;
    const std::regex line(R"(Cue time: (\d+):(\d+):(\d+\.\d+))");
    for (std::sregex_iterator it(r.output.begin(), r.output.end(), line), end; it != end; ++it)
        times.push_back(std::stod((*it)[1]) * 3600 + std::stod((*it)[2]) * 60 + std::stod((*it)[3]));
    return times;
}

// -ss on Matroska audio (FLAC and PCM, written by us and by mkvmerge, whose
// cues come behind the clusters and count in ticks of its own length): the
// output starts at the block of the last cue point at or before the asked
// time, and runs on to the end with every sample.
TEST(E2eMatroskaSeek, StartTimeLandsOnTheCuePointBeforeIt) {
    for (const char *tool : {"sox", "flac", "mkvmerge", "mkvinfo"})
        if (!e2e::have_program(tool)) GTEST_SKIP() << tool << " is not installed";
    const std::string dir = e2e::work_dir();
    e2e::RunResult made = e2e::run_bash("cd '" + dir +
                                        "' && sox -V1 -D -n -r 44100 -c 2 -b 16 s.wav synth 4 sine 300 whitenoise && "
                                        "sox s.wav -t raw s.raw && flac -s -f -b 4096 -o s.flac s.wav && "
                                        "mkvmerge -q -o mm-flac.mkv s.flac && mkvmerge -q -o mm-pcm.mkv s.wav");
    ASSERT_EQ(made.status, 0) << made.messages;
    const std::string whole = e2e::read_file(e2e::work_path("s.raw"));
    ASSERT_EQ(whole.size(), 4u * 44100 * 4);
    e2e::RunResult r =
        e2e::run_converter({"-y", "-i", e2e::work_path("s.flac"), "-acodec", "copy", e2e::work_path("our-flac.mkv")});
    ASSERT_EQ(r.status, 0) << r.messages;
    r = e2e::run_converter(
        {"-y", "-i", e2e::work_path("s.wav"), "-acodec", "pcm_s16le", e2e::work_path("our-pcm.mkv")});
    ASSERT_EQ(r.status, 0) << r.messages;
    for (const char *name : {"our-flac.mkv", "our-pcm.mkv", "mm-flac.mkv", "mm-pcm.mkv"}) {
        SCOPED_TRACE(name);
        const std::string file = e2e::work_path(name);
        double cue = -1;
        for (double t : cue_times(file))
            if (t <= 1.5 && t > cue) cue = t;
        ASSERT_GT(cue, 0.5) << "a cue point to land on";
        const std::string out = e2e::work_path(std::string(name) + ".raw");
        r = e2e::run_converter({"-y", "-ss", "1.5", "-i", file, "-f", "s16le", out});
        EXPECT_EQ(r.status, 0) << r.messages;
        const std::string got = e2e::read_file(out);
        ASSERT_LE(got.size(), whole.size());
        const size_t first = (whole.size() - got.size()) / 4;
        EXPECT_TRUE(got == whole.substr(whole.size() - got.size())) << "not the file's last samples";
        // Block times are whole milliseconds in our files.
        EXPECT_NEAR(double(first) / 44100, cue, 0.001) << "starts at sample " << first;
    }
}

}  // namespace
