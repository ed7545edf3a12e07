// Matroska files the converter writes, encoded or copied, to a file or a
// pipe: mkvmerge identifies their codecs, mkvinfo and GStreamer's
// matroskademux read them without complaint, GStreamer decodes the audio it
// has decoders for (lossless audio to the source's samples), B-frame video
// carries presentation times, cue points name key frames, and our own
// reader hands back every frame: a stream copy of the file lists exactly the
// frames mkvinfo lists in it. Longer files are cut into clusters at key
// frames and their cue points lead to their blocks; codecs without a
// Matroska ID are refused by name.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_helpers.h"

namespace {

using e2e::have_program;
using e2e::read_file;
using e2e::run_bash;
using e2e::run_converter;
using e2e::work_path;

constexpr int VIDEO_FRAMES = 30;

struct Frame {
    int track;
    bool key;
    int64_t ms;
    std::string size_and_sum;
    bool operator==(const Frame &o) const {
        return track == o.track && key == o.key && ms == o.ms && size_and_sum == o.size_and_sum;
    }
};

struct Listing {
    std::vector<std::string> track_kinds;  // "video", "audio", by track number - 1
    std::vector<Frame> frames;
    std::vector<int64_t> cue_ms;
    std::string text;
};

int64_t ms_of(const std::smatch &m, int first) {
    const int64_t ns = ((std::stoll(m[first]) * 60 + std::stoll(m[first + 1])) * 60 + std::stoll(m[first + 2])) *
                           1000000000 +
                       std::stoll(m[first + 3]);
    return ns / 1000000;
}

Listing listing_of(const std::string &path) {
    Listing l;
    l.text = run_bash("mkvinfo -s '" + path + "'").output;
    std::istringstream in(l.text);
    std::string line;
    const std::regex track_re("^Track ([0-9]+): ([a-z]+)");
    const std::regex frame_re(
        "^([A-Z]) frame, track ([0-9]+), timestamp ([0-9]+):([0-9]+):([0-9]+)\\.([0-9]+), "
        "(?:duration [^,]*, )?(size [0-9]+, adler 0x[0-9a-f]+)");
    std::smatch m;
    while (std::getline(in, line)) {
        if (std::regex_search(line, m, track_re)) {
            l.track_kinds.resize(std::max<size_t>(l.track_kinds.size(), std::stoul(m[1])));
            l.track_kinds[std::stoul(m[1]) - 1] = m[2];
        } else if (std::regex_search(line, m, frame_re)) {
            l.frames.push_back({std::stoi(m[2]), m[1] == "I", ms_of(m, 3), m[7]});
        }
    }
    // Cue points from the full listing.
    std::istringstream full(run_bash("mkvinfo -a '" + path + "'").output);
    const std::regex cue_re("Cue time: ([0-9]+):([0-9]+):([0-9]+)\\.([0-9]+)");
    while (std::getline(full, line))
        if (std::regex_search(line, m, cue_re)) l.cue_ms.push_back(ms_of(m, 1));
    return l;
}

int track_of_kind(const Listing &l, const std::string &kind) {
    for (size_t i = 0; i < l.track_kinds.size(); i++)
        if (l.track_kinds[i] == kind) return int(i) + 1;
    return 0;
}

std::vector<Frame> frames_of_track(const Listing &l, int track) {
    std::vector<Frame> out;
    for (const Frame &f : l.frames)
        if (f.track == track) out.push_back(f);
    return out;
}

// The shared sources: 176x144 pictures at 25 per second from GStreamer (also
// as H.264 in MP4 and AVI, and in a transport stream of ours), a second and a
// half of stereo tone from sox, and that tone as MP3 by lame and as Vorbis in
// WebM by GStreamer.
const std::string &sources() {
    static const std::string dir = [] {
        const std::string d = work_path("mkvwrite-sources");
        const std::string pictures = "videotestsrc num-buffers=" + std::to_string(VIDEO_FRAMES) +
                                     " pattern=ball ! video/x-raw,width=176,height=144,framerate=25/1,format=I420";
        const e2e::RunResult r = run_bash(
            "mkdir -p '" + d + "' && cd '" + d + "' && gst-launch-1.0 -q " + pictures +
            " ! y4menc ! filesink location=v.y4m && sox -n -r 44100 -c 2 -b 16 a.wav synth 1.5 sine 440 sine 660 && "
            "lame --quiet -b 128 a.wav a.mp3 && gst-launch-1.0 -q " + pictures + " ! x264enc bframes=2 ! mp4mux ! "
            "filesink location=v.mp4 && gst-launch-1.0 -q " + pictures + " ! x264enc bframes=2 ! avimux ! "
            "filesink location=v.avi && gst-launch-1.0 -q filesrc location=a.wav ! wavparse ! audioconvert ! "
            "vorbisenc ! webmmux ! filesink location=a.webm");
        EXPECT_EQ(r.status, 0) << r.messages;
        const e2e::RunResult ts = run_converter({"-y", "-i", d + "/v.y4m", "-i", d + "/a.wav", "-vcodec", "libx264",
                                                 "-bf", "2", "-acodec", "mp2", d + "/v.ts"});
        EXPECT_EQ(ts.status, 0) << ts.messages;
        return d;
    }();
    return dir;
}

struct WriteCase {
    const char *name;
    std::vector<std::string> args;  // inputs and codecs; "@" stands for the sources' folder
    std::vector<std::string> codec_ids;
    bool b_frames;
    // GStreamer decodes the audio; lossless audio must give the WAV's samples.
    bool decode_audio;
    bool lossless_audio;
    bool pipe;
    std::vector<std::string> identified;  // further texts of mkvmerge's description
};

std::vector<std::string> expand(const std::vector<std::string> &args) {
    std::vector<std::string> out;
    for (std::string a : args) {
        if (!a.empty() && a[0] == '@') a = sources() + a.substr(1);
        out.push_back(a);
    }
    return out;
}

class E2eMatroskaWrite : public testing::TestWithParam<WriteCase> {};

TEST_P(E2eMatroskaWrite, IndependentReadersAndOurOwnAgree) {
    for (const char *tool : {"mkvmerge", "mkvinfo", "gst-launch-1.0", "sox", "lame"})
        if (!have_program(tool)) GTEST_SKIP() << tool << " is not installed";
    const WriteCase &k = GetParam();
    const std::string out = work_path(std::string(k.name) + ".mkv");
    std::vector<std::string> args = expand(k.args);
    if (k.pipe) {
        std::string line = MEDIACONV_BINARY;
        for (const std::string &a : args) line += " '" + a + "'";
        const e2e::RunResult r = run_bash(line + " -f matroska - > '" + out + "'");
        ASSERT_EQ(r.status, 0) << r.messages;
    } else {
        args.insert(args.begin(), "-y");
        args.push_back(out);
        const e2e::RunResult r = run_converter(args);
        ASSERT_EQ(r.status, 0) << r.messages;
    }

    const e2e::RunResult id = run_bash("mkvmerge -J '" + out + "'");
    EXPECT_EQ(id.status, 0) << id.output;
    EXPECT_NE(id.output.find("\"recognized\": true"), std::string::npos) << id.output;
    for (const std::string &codec : k.codec_ids)
        EXPECT_NE(id.output.find("\"codec_id\": \"" + codec + "\""), std::string::npos) << codec << "\n" << id.output;
    for (const std::string &text : k.identified)
        EXPECT_NE(id.output.find(text), std::string::npos) << text << "\n" << id.output;

    const e2e::RunResult info = run_bash("mkvinfo '" + out + "'");
    EXPECT_EQ(info.status, 0) << info.output;
    for (const char *complaint : {"Error", "rror:", "Unknown element", "nknown element", "Warning"})
        EXPECT_EQ(info.output.find(complaint), std::string::npos) << complaint << "\n" << info.output;

    const e2e::RunResult gst = run_bash("gst-launch-1.0 -q filesrc location='" + out +
                                        "' ! matroskademux ! fakesink 2>&1");
    EXPECT_EQ(gst.status, 0) << gst.output;
    EXPECT_EQ(gst.output.find("WARN"), std::string::npos) << gst.output;

    const Listing listed = listing_of(out);
    ASSERT_EQ(listed.track_kinds.size(), k.codec_ids.size()) << listed.text;
    const int video = track_of_kind(listed, "video"), audio = track_of_kind(listed, "audio");
    if (video) {
        const std::vector<Frame> v = frames_of_track(listed, video);
        ASSERT_EQ(v.size(), size_t(VIDEO_FRAMES)) << listed.text;
        EXPECT_TRUE(v[0].key);
        // Presentation times: in display order one frame (40 ms) apart from
        // the first, which AVI (decoding times only) shows a reorder depth
        // late; with B-frames the file order differs from display order.
        std::vector<int64_t> shown;
        for (const Frame &f : v) shown.push_back(f.ms);
        std::vector<int64_t> sorted = shown;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_LE(sorted[0], 80);
        for (int i = 0; i < VIDEO_FRAMES; i++) EXPECT_EQ(sorted[i] - sorted[0], 40 * i) << "picture " << i;
        EXPECT_EQ(shown != sorted, k.b_frames);
        // Cue points name video key frames, the first among them; a pipe
        // has no way back to the seek head that would find them.
        ASSERT_EQ(listed.cue_ms.empty(), k.pipe);
        if (!k.pipe) {
            EXPECT_EQ(listed.cue_ms[0], v[0].ms);
        }
        for (int64_t t : listed.cue_ms)
            EXPECT_TRUE(std::any_of(v.begin(), v.end(), [t](const Frame &f) { return f.key && f.ms == t; })) << t;
    } else {
        EXPECT_EQ(listed.cue_ms.empty(), k.pipe);
    }

    if (audio && k.decode_audio) {
        const std::string raw = work_path(std::string(k.name) + "-gst.raw");
        const e2e::RunResult d = run_bash("gst-launch-1.0 -q filesrc location='" + out +
                                          "' ! matroskademux name=d d.audio_0 ! decodebin ! audioconvert ! "
                                          "audio/x-raw,format=S16LE ! filesink location='" + raw + "' 2>&1");
        ASSERT_EQ(d.status, 0) << d.output;
        const std::string decoded = read_file(raw), source = e2e::sox_raw(sources() + "/a.wav");
        if (k.lossless_audio)
            EXPECT_TRUE(decoded == source) << decoded.size() << " vs " << source.size();
        else
            EXPECT_GT(decoded.size(), source.size() * 9 / 10);
    }

    // Our reader: a stream copy of the file, from a pipe when the file came
    // through one, lists the same frames.
    const std::string copy = work_path(std::string(k.name) + "-copy.mkv");
    std::vector<std::string> copy_args = {"-y", "-i", k.pipe ? "-" : out};
    if (video) copy_args.insert(copy_args.end(), {"-vcodec", "copy"});
    if (audio) copy_args.insert(copy_args.end(), {"-acodec", "copy"});
    copy_args.push_back(copy);
    e2e::RunOptions options;
    if (k.pipe) options.stdin_path = out;
    const e2e::RunResult c = run_converter(copy_args, options);
    ASSERT_EQ(c.status, 0) << c.messages;
    const Listing copied = listing_of(copy);
    EXPECT_EQ(copied.track_kinds, listed.track_kinds);
    ASSERT_EQ(copied.frames.size(), listed.frames.size()) << copied.text;
    // The interleaving may differ where frames share a time; each track keeps its order.
    for (int t = 1; t <= int(listed.track_kinds.size()); t++)
        EXPECT_TRUE(frames_of_track(copied, t) == frames_of_track(listed, t)) << "track " << t << "\n" << copied.text;
}

INSTANTIATE_TEST_SUITE_P(
    Written, E2eMatroskaWrite,
    testing::Values(
        WriteCase{"x264_b_frames_mp2",
                  {"-i", "@/v.y4m", "-i", "@/a.wav", "-vcodec", "libx264", "-bf", "2", "-g", "12", "-acodec", "mp2"},
                  {"V_MPEG4/ISO/AVC", "A_MPEG/L2"},
                  true,
                  true,
                  false,
                  false,
                  {"\"default_duration\": 40000000"}},
        // Parameter sets in the key packets only: the header waits for the first.
        WriteCase{"x264_headers_in_key_packets",
                  {"-i", "@/v.y4m", "-i", "@/a.wav", "-vcodec", "libx264", "-bf", "2", "-vglobal", "2", "-acodec",
                   "mp2"},
                  {"V_MPEG4/ISO/AVC", "A_MPEG/L2"},
                  true,
                  true,
                  false,
                  false,
                  {"\"codec_private_data\": \"01"}},
        WriteCase{"mpeg4_b_frames_flac",
                  {"-i", "@/v.y4m", "-i", "@/a.wav", "-vcodec", "mpeg4", "-bf", "2", "-acodec", "flac"},
                  {"V_MPEG4/ISO/ASP", "A_FLAC"},
                  true,
                  true,
                  true,
                  false,
                  {"\"audio_bits_per_sample\": 16"}},
        // Pixels 16:11 wide: shown at 16:9.
        WriteCase{"mpeg4_wide",
                  {"-i", "@/v.y4m", "-vcodec", "mpeg4", "-aspect", "16:9"},
                  {"V_MPEG4/ISO/ASP"},
                  false,
                  false,
                  false,
                  false,
                  {"\"display_dimensions\": \"256x144\"", "\"pixel_dimensions\": \"176x144\""}},
        // Copies of H.264 from the other containers: configuration records
        // (MP4), parameter sets found in the stream (AVI, TS).
        WriteCase{"mp4_copy", {"-i", "@/v.mp4", "-vcodec", "copy"}, {"V_MPEG4/ISO/AVC"}, true, false, false, false, {}},
        // The transport stream names MPEG audio of any layer alike.
        WriteCase{"ts_copy",
                  {"-i", "@/v.ts", "-vcodec", "copy", "-acodec", "copy"},
                  {"V_MPEG4/ISO/AVC", "A_MPEG/L2"},
                  true,
                  true,
                  false,
                  false,
                  {}},
        WriteCase{"avi_copy", {"-i", "@/v.avi", "-vcodec", "copy"}, {"V_MPEG4/ISO/AVC"}, true, false, false, false, {}},
        // Vorbis headers from a WebM file.
        WriteCase{"vorbis_copy", {"-i", "@/a.webm", "-acodec", "copy"}, {"A_VORBIS"}, false, true, false, false, {}},
        WriteCase{"mp3_copy", {"-i", "@/a.mp3", "-acodec", "copy"}, {"A_MPEG/L3"}, false, true, false, false, {}},
        WriteCase{"pcm_language",
                  {"-i", "@/a.wav", "-acodec", "pcm_s16le", "-alang", "ger"},
                  {"A_PCM/INT/LIT"},
                  false,
                  true,
                  true,
                  false,
                  {"\"language\": \"ger\"", "\"audio_sampling_frequency\": 44100", "\"audio_channels\": 2"}},
        WriteCase{"h263_mulaw_compatibility",
                  {"-i", "@/v.y4m", "-i", "@/a.wav", "-vcodec", "h263", "-acodec", "pcm_mulaw"},
                  {"V_MS/VFW/FOURCC", "A_MS/ACM"},
                  false,
                  false,
                  false,
                  false,
                  {}},
        WriteCase{"x264_pipe",
                  {"-i", "@/v.y4m", "-i", "@/a.wav", "-vcodec", "libx264", "-bf", "2", "-acodec", "mp2"},
                  {"V_MPEG4/ISO/AVC", "A_MPEG/L2"},
                  true,
                  true,
                  false,
                  true,
                  {}}),
    [](const testing::TestParamInfo<WriteCase> &i) { return std::string(i.param.name); });

TEST(E2eMatroskaRefusal, CodecsWithoutAnIdAreNamed) {
    const std::string wav = work_path("refused.wav");
    ASSERT_EQ(run_bash("sox -n -r 8000 -c 1 -b 16 '" + wav + "' synth 0.2 sine 440").status, 0);
    const e2e::RunResult r = run_converter({"-y", "-i", wav, "-acodec", "pcm_u16le", work_path("refused.mkv")});
    EXPECT_NE(r.messages.find("stream 0: pcmu16le has no Matroska codec ID and cannot be written"), std::string::npos)
        << r.messages;
}

// Stream copies of Matroska files made by mkvmerge and GStreamer keep every
// frame: bytes, key flags and presentation times.
struct CopyCase {
    const char *name;
    const char *make;  // makes x.mkv in the current directory
};

class E2eMatroskaRecopy : public testing::TestWithParam<CopyCase> {};

TEST_P(E2eMatroskaRecopy, EveryFrameAndTimeStays) {
    for (const char *tool : {"mkvmerge", "mkvinfo", "gst-launch-1.0"})
        if (!have_program(tool)) GTEST_SKIP() << tool << " is not installed";
    const std::string dir = work_path(std::string("recopy-") + GetParam().name);
    const e2e::RunResult made = run_bash(
        "mkdir -p '" + dir + "' && cd '" + dir +
        "' && gst-launch-1.0 -q videotestsrc num-buffers=40 ! video/x-raw,width=160,height=120,framerate=25/1 ! "
        "x264enc bframes=2 key-int-max=12 ! avimux ! filesink location=v.avi && gst-launch-1.0 -q audiotestsrc "
        "num-buffers=30 ! lamemp3enc ! filesink location=a.mp3 && " +
        std::string(GetParam().make));
    ASSERT_EQ(made.status, 0) << made.messages;
    const e2e::RunResult conv =
        run_converter({"-y", "-i", dir + "/x.mkv", "-vcodec", "copy", "-acodec", "copy", dir + "/y.mkv"});
    ASSERT_EQ(conv.status, 0) << conv.messages;
    const Listing want = listing_of(dir + "/x.mkv"), got = listing_of(dir + "/y.mkv");
    ASSERT_EQ(want.track_kinds.size(), 2u) << want.text;
    ASSERT_EQ(got.track_kinds.size(), 2u) << got.text;
    for (const char *kind : {"video", "audio"}) {
        const std::vector<Frame> a = frames_of_track(want, track_of_kind(want, kind)),
                                 b = frames_of_track(got, track_of_kind(got, kind));
        ASSERT_GT(a.size(), 20u) << kind;
        ASSERT_EQ(b.size(), a.size()) << kind << "\n" << got.text;
        for (size_t i = 0; i < a.size(); i++) {
            // Every audio frame is written as a key frame: each decodes by itself.
            if (kind == std::string("video")) {
                EXPECT_EQ(b[i].key, a[i].key) << kind << " frame " << i;
            }
            EXPECT_EQ(b[i].ms, a[i].ms) << kind << " frame " << i;
            EXPECT_EQ(b[i].size_and_sum, a[i].size_and_sum) << kind << " frame " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Made, E2eMatroskaRecopy,
    testing::Values(CopyCase{"mkvmerge", "mkvmerge -q -o x.mkv --disable-lacing v.avi a.mp3"},
                    CopyCase{"matroskamux",
                             "gst-launch-1.0 -q videotestsrc num-buffers=40 ! "
                             "video/x-raw,width=160,height=120,framerate=25/1 ! x264enc bframes=2 key-int-max=12 ! "
                             "matroskamux name=m ! filesink location=x.mkv audiotestsrc num-buffers=30 ! "
                             "lamemp3enc ! mpegaudioparse ! m."}),
    [](const testing::TestParamInfo<CopyCase> &i) { return std::string(i.param.name); });

// Longer files: clusters begin at video key frames once they span five
// seconds (without video, at any block), and every cue point leads to its
// block: the cluster it names holds it at the relative position it gives.
struct LayoutCase {
    const char *name;
    std::vector<std::string> args;  // "@" stands for the folder of the long sources
    bool video;
};

struct Block {
    int track;
    bool key;
    int64_t ms;
    int64_t at;
};
struct Cluster {
    int64_t at;
    int64_t ms;
    std::vector<Block> blocks;
};
struct Cue {
    int64_t ms;
    int track;
    int64_t cluster, relative;
};

class E2eMatroskaLayout : public testing::TestWithParam<LayoutCase> {};

TEST_P(E2eMatroskaLayout, ClustersStartAtKeyFramesAndCuesLeadToTheirBlocks) {
    for (const char *tool : {"mkvinfo", "gst-launch-1.0", "sox"})
        if (!have_program(tool)) GTEST_SKIP() << tool << " is not installed";
    static const std::string dir = [] {
        const std::string d = work_path("mkvwrite-long");
        const e2e::RunResult r = run_bash(
            "mkdir -p '" + d + "' && cd '" + d +
            "' && gst-launch-1.0 -q videotestsrc num-buffers=375 ! "
            "video/x-raw,width=176,height=144,framerate=25/1,format=I420 ! y4menc ! filesink location=v.y4m && "
            "sox -n -r 44100 -c 2 -b 16 a.wav synth 15 sine 440");
        EXPECT_EQ(r.status, 0) << r.messages;
        return d;
    }();
    const LayoutCase &k = GetParam();
    const std::string out = work_path(std::string(k.name) + ".mkv");
    std::vector<std::string> args = {"-y"};
    for (std::string a : k.args) args.push_back(!a.empty() && a[0] == '@' ? dir + a.substr(1) : a);
    args.push_back(out);
    const e2e::RunResult r = run_converter(args);
    ASSERT_EQ(r.status, 0) << r.messages;

    const e2e::RunResult info = run_bash("mkvinfo -a -p '" + out + "'");
    ASSERT_EQ(info.status, 0) << info.output;
    std::istringstream in(info.output);
    std::string line;
    const std::regex at_re(" at (0x[0-9a-f]+|[0-9]+)$");
    const std::regex time_re("([0-9]+):([0-9]+):([0-9]+)\\.([0-9]+)");
    const std::regex block_re("Simple block: (key, )?track number ([0-9]+), .*timestamp ");
    const std::regex number_re(": ([0-9]+) at ");
    int64_t segment_data = -1;
    bool in_segment = false;
    std::vector<Cluster> clusters;
    std::vector<Cue> cues;
    std::smatch m, t, a;
    while (std::getline(in, line)) {
        if (!std::regex_search(line, a, at_re)) continue;
        const int64_t at = std::stoll(a[1], nullptr, 0);
        const bool timed = std::regex_search(line, t, time_re);
        if (line.find("+ Segment") == 0) in_segment = true;
        if (in_segment && segment_data < 0 && line.find("|+ ") == 0) segment_data = at;
        if (line.find("|+ Cluster at") == 0) {
            clusters.push_back({at, -1, {}});
        } else if (line.find("Cluster timestamp") != std::string::npos && timed && !clusters.empty()) {
            clusters.back().ms = ms_of(t, 1);
        } else if (std::regex_search(line, m, block_re) && timed && !clusters.empty()) {
            clusters.back().blocks.push_back({std::stoi(m[2]), m[1].matched, ms_of(t, 1), at});
        } else if (line.find("Cue time") != std::string::npos && timed) {
            cues.push_back({ms_of(t, 1), 0, -1, -1});
        } else if (!cues.empty() && std::regex_search(line, m, number_re)) {
            if (line.find("Cue track:") != std::string::npos) cues.back().track = std::stoi(m[1]);
            if (line.find("Cue cluster position") != std::string::npos) cues.back().cluster = std::stoll(m[1]);
            if (line.find("Cue relative position") != std::string::npos) cues.back().relative = std::stoll(m[1]);
        }
    }
    ASSERT_GE(clusters.size(), 3u) << info.output.substr(0, 4000);
    int key_frames = 0;
    for (const Cluster &c : clusters) {
        ASSERT_FALSE(c.blocks.empty());
        const auto first_video = std::find_if(c.blocks.begin(), c.blocks.end(), [](const Block &b) { return b.track == 1; });
        if (k.video) {
            ASSERT_NE(first_video, c.blocks.end());
            EXPECT_TRUE(first_video->key) << "cluster at " << c.at;
        }
        // Five seconds and what it takes to reach the next key frame (one a second).
        EXPECT_LE(c.blocks.back().ms - c.ms, 6000) << "cluster at " << c.at;
        for (const Block &b : c.blocks)
            if (b.track == 1 && b.key) key_frames++;
    }
    if (k.video) EXPECT_EQ(int(cues.size()), key_frames);
    else EXPECT_GE(cues.size(), 14u);
    for (const Cue &q : cues) {
        EXPECT_EQ(q.track, 1);
        const auto c = std::find_if(clusters.begin(), clusters.end(),
                                    [&](const Cluster &x) { return x.at == segment_data + q.cluster; });
        ASSERT_NE(c, clusters.end()) << "cue at " << q.ms << " ms names no cluster";
        // The cluster's body follows its 4-byte ID and 8-byte size.
        const auto b = std::find_if(c->blocks.begin(), c->blocks.end(),
                                    [&](const Block &x) { return x.at == c->at + 12 + q.relative; });
        ASSERT_NE(b, c->blocks.end()) << "cue at " << q.ms << " ms names no block";
        EXPECT_EQ(b->ms, q.ms);
        EXPECT_EQ(b->track, 1);
        EXPECT_TRUE(b->key);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Long, E2eMatroskaLayout,
    testing::Values(LayoutCase{"long_video_audio",
                               {"-i", "@/v.y4m", "-i", "@/a.wav", "-vcodec", "mpeg4", "-g", "25", "-acodec", "mp2"},
                               true},
                    LayoutCase{"long_audio", {"-i", "@/a.wav", "-acodec", "mp2"}, false}),
    [](const testing::TestParamInfo<LayoutCase> &i) { return std::string(i.param.name); });

}  // namespace
