// FLV and SWF through the built converter, checked with GStreamer: files made
// by flvmux copy into MP4, Matroska, AVI and FLV with every frame unchanged
// as the output's own GStreamer demuxer gives it back; MP4 files copy into
// FLV that flvdemux reads to the end with the H.264 and AAC configurations
// qtdemux reports; SWF movies walk well formed and read back.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "e2e_helpers.h"

namespace {

using e2e::read_file;
using e2e::run_bash;
using e2e::run_converter;
using e2e::work_path;

struct Buffer {
    std::string bytes;
    int64_t pts_ms;
};
// Buffers per pad name ("video", "audio"), in the order the demuxer gives them.
using Listing = std::map<std::string, std::vector<Buffer>>;

bool have_gstreamer() { return e2e::have_program("gst-launch-1.0"); }

// The caps each sink of the run received, one "caps = ..." line apiece, from
// GStreamer's log of caps events. gst-launch -v alone now and then leaves out
// every caps line of one branch (its property notices are not all posted),
// so the log, written by each sink before its first buffer, is read as well.
std::string logged_caps(const std::string &log_path) {
    std::string lines;
    const std::string log = read_file(log_path), mark = "GstEventCaps, caps=(GstCaps)\"";
    for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at)) {
        at += mark.size();
        const size_t end = log.find("\";", at);
        if (end == std::string::npos) break;
        std::string unescaped;
        for (size_t i = at; i < end; i++) {
            if (log[i] == '\\' && i + 1 < end) i++;
            unescaped += log[i];
        }
        lines += "caps = " + unescaped + "\n";
    }
    return lines;
}

// Every buffer a GStreamer demuxer gives on the named pads, with its
// presentation time, through multifilesink's messages.
Listing gstreamer_buffers(const std::string &path, const std::string &demuxer,
                          const std::map<std::string, std::string> &pads, std::string *caps = nullptr) {
    static int serial = 0;
    const std::string dir = work_path("flv_buffers" + std::to_string(serial++));
    const std::string log = dir + "/caps.log";
    std::string pipeline = "mkdir -p " + dir + " && GST_DEBUG=basesink:5 GST_DEBUG_NO_COLOR=1 GST_DEBUG_FILE=" + log +
                           " gst-launch-1.0 -m -v filesrc location=" + path + " ! " + demuxer + " name=d";
    for (const auto &[name, pad] : pads)
        pipeline += " d." + pad + " ! queue ! multifilesink post-messages=true location=" + dir + "/" + name + "%05d";
    const e2e::RunResult r = run_bash(pipeline + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.output;
    if (caps) *caps = r.output + logged_caps(log);
    Listing out;
    const std::regex line("filename=\\(string\\)" + dir + "/([a-z]+)([0-9]+), index=\\(int\\)[0-9]+, timestamp=\\(guint64\\)([0-9]+)");
    for (std::sregex_iterator it(r.output.begin(), r.output.end(), line), end; it != end; ++it) {
        const std::string file = dir + "/" + (*it)[1].str() + (*it)[2].str();
        // No presentation time (Matroska video) is all ones.
        const uint64_t ns = std::strtoull((*it)[3].str().c_str(), nullptr, 10);
        const int64_t ms = ns == UINT64_MAX ? -1 : static_cast<int64_t>((ns + 500000) / 1000000);
        out[(*it)[1].str()].push_back({read_file(file), ms});
    }
    return out;
}

const char *demuxer_of(const std::string &extension) {
    if (extension == "mp4") return "qtdemux";
    if (extension == "mkv") return "matroskademux";
    if (extension == "avi") return "avidemux";
    return "flvdemux";
}

// The buffers of the streams the file holds (a pad asked for and never made
// would stall the pipeline).
Listing buffers_of(const std::string &path, const std::string &extension, bool video, bool audio,
                   std::string *caps = nullptr) {
    const bool flv = extension == "flv";
    std::map<std::string, std::string> pads;
    if (video) pads["video"] = flv ? "video" : "video_0";
    if (audio) pads["audio"] = flv ? "audio" : "audio_0";
    return gstreamer_buffers(path, demuxer_of(extension), pads, caps);
}

// Length-prefixed H.264 units in start-code form.
std::string start_codes(const std::string &units) {
    std::string out;
    for (size_t at = 0; at + 4 <= units.size();) {
        const size_t n = size_t(uint8_t(units[at])) << 24 | size_t(uint8_t(units[at + 1])) << 16 |
                         size_t(uint8_t(units[at + 2])) << 8 | uint8_t(units[at + 3]);
        out += std::string("\0\0\0\1", 4) + units.substr(at + 4, n);
        at += 4 + n;
    }
    return out;
}

// An AVI frame as the source frame in start-code form, parameter sets
// placed in front of key frames allowed.
bool same_avc_frame(const std::string &avi, const std::string &source) {
    const std::string want = start_codes(source);
    if (avi == want) return true;
    if (avi.size() < want.size() || avi.compare(avi.size() - want.size(), want.size(), want) != 0) return false;
    const std::string extra = avi.substr(0, avi.size() - want.size());
    for (size_t at = 0; at + 4 < extra.size();) {
        if (extra.compare(at, 4, std::string("\0\0\0\1", 4)) != 0) return false;
        const int type = uint8_t(extra[at + 4]) & 31;
        if (type != 7 && type != 8) return false;
        const size_t next = extra.find(std::string("\0\0\0\1", 4), at + 4);
        at = next == std::string::npos ? extra.size() : next;
    }
    return true;
}

// Every frame of want, in order, in got: bytes equal and (when timed) the
// presentation times from the stream's first one within a millisecond of
// rounding. (qtdemux states an edit list's shift in its segment, not in the
// buffers, so only times within a stream compare across demuxers.)
void expect_same_frames(const std::vector<Buffer> &got, const std::vector<Buffer> &want, bool timed, bool avc_in_avi,
                        const std::string &what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    ASSERT_FALSE(want.empty()) << what;
    const int64_t got_start = got[0].pts_ms, want_start = want[0].pts_ms;
    for (size_t i = 0; i < want.size(); i++) {
        if (avc_in_avi)
            EXPECT_TRUE(same_avc_frame(got[i].bytes, want[i].bytes)) << what << " frame " << i;
        else
            EXPECT_EQ(got[i].bytes, want[i].bytes) << what << " frame " << i;
        if (timed && got[i].pts_ms >= 0 && got_start >= 0) {
            EXPECT_LE(std::llabs((got[i].pts_ms - got_start) - (want[i].pts_ms - want_start)), 1)
                << what << " frame " << i;
        }
    }
}

const std::string &y4m_source() {
    static const std::string path = [] {
        const std::string p = work_path("flv_test_source.y4m");
        run_bash("gst-launch-1.0 -q videotestsrc num-buffers=30 pattern=ball ! video/x-raw,width=176,height=144,"
                 "framerate=25/1,format=I420 ! y4menc ! filesink location=" + p);
        return p;
    }();
    return path;
}

// Sources made with GStreamer's flvmux from streams of independent encoders
// (lame) and of our own (x264 through -vcodec libx264, Sorenson H.263).
struct FlvSource {
    const char *name;
    const char *video;  // "h264", "flv" or ""
    bool audio;
    const char *b_frames = "0";  // x264's B-frames
};

std::string make_flv_source(const FlvSource &k) {
    const std::string out = work_path(std::string(k.name) + ".flv");
    std::string video_branch;
    if (std::string(k.video) == "h264") {
        const std::string mp4 = work_path(std::string(k.name) + "_x264.mp4");
        // With B-frames flvmux writes the negative decoding time of the first
        // frame as 0, two frames at one time, which MP4 cannot hold as they are.
        const e2e::RunResult r =
            run_converter({"-i", y4m_source(), "-vcodec", "libx264", "-bf", k.b_frames, "-g", "12", "-y", mp4});
        EXPECT_EQ(r.status, 0) << r.messages;
        video_branch = "filesrc location=" + mp4 + " ! qtdemux ! queue ! m.video ";
    } else if (std::string(k.video) == "flv") {
        const std::string avi = work_path(std::string(k.name) + "_flv1.avi");
        const e2e::RunResult r = run_converter({"-i", y4m_source(), "-vcodec", "flv", "-y", avi});
        EXPECT_EQ(r.status, 0) << r.messages;
        video_branch = "filesrc location=" + avi + " ! avidemux ! queue ! m.video ";
    }
    std::string audio_branch;
    if (k.audio)
        audio_branch = "audiotestsrc num-buffers=50 ! audio/x-raw,rate=44100,channels=2 ! audioconvert ! "
                       "lamemp3enc ! mpegaudioparse ! queue ! m.audio ";
    const e2e::RunResult r = run_bash("gst-launch-1.0 -q " + video_branch + audio_branch +
                                      "flvmux name=m ! filesink location=" + out);
    EXPECT_EQ(r.status, 0) << r.output << r.messages;
    return out;
}

constexpr FlvSource FLV_SOURCES[] = {
    {"h264_mp3", "h264", true},
    {"sorenson_mp3", "flv", true},
    {"h264_only", "h264", false},
    {"h264_b_frames_mp3", "h264", true, "2"},
    {"mp3_only", "", true},
};

class FlvCopy : public testing::TestWithParam<FlvSource> {};

TEST_P(FlvCopy, EveryFrameReachesEachOutputUnchanged) {
    if (!have_gstreamer()) GTEST_SKIP() << "GStreamer is not installed";
    const FlvSource &k = GetParam();
    const std::string in = make_flv_source(k);
    const Listing source = buffers_of(in, "flv", *k.video, k.audio);
    ASSERT_EQ(source.count("video"), *k.video ? 1u : 0u);
    ASSERT_EQ(source.count("audio"), k.audio ? 1u : 0u);
    for (const char *extension : {"mp4", "mkv", "avi", "flv"}) {
        // Sorenson H.263 has no MP4 sample entry.
        if (std::string(k.video) == "flv" && std::string(extension) == "mp4") continue;
        const std::string out = work_path(std::string(k.name) + "_copy." + extension);
        std::vector<std::string> args = {"-i", in};
        if (*k.video) args.insert(args.end(), {"-vcodec", "copy"});
        if (k.audio) args.insert(args.end(), {"-acodec", "copy"});
        args.insert(args.end(), {"-y", out});
        const e2e::RunResult r = run_converter(args);
        ASSERT_EQ(r.status, 0) << extension << ": " << r.messages;
        const Listing copied = buffers_of(out, extension, *k.video, k.audio);
        const bool avi = std::string(extension) == "avi";
        for (const auto &[pad, frames] : source) {
            ASSERT_TRUE(copied.count(pad)) << extension << " lost the " << pad;
            expect_same_frames(copied.at(pad), frames, !avi, avi && pad == "video" && std::string(k.video) == "h264",
                               std::string(extension) + " " + pad);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, FlvCopy, testing::ValuesIn(FLV_SOURCES),
                         [](const testing::TestParamInfo<FlvSource> &i) { return std::string(i.param.name); });

// The codec_data field of a pad's caps in gst-launch's -v output.
std::string codec_data(const std::string &output, const std::string &media) {
    const std::regex caps("caps = " + media + "[^\\n]*codec_data=\\(buffer\\)([0-9a-f]+)");
    std::smatch m;
    return std::regex_search(output, m, caps) ? m[1].str() : std::string();
}

double amf_number_after(const std::string &file, const std::string &key) {
    const size_t at = file.find(key);
    if (at == std::string::npos || at + key.size() + 9 > file.size() || file[at + key.size()] != 0) return -1;
    uint64_t bits = 0;
    for (int i = 1; i <= 8; i++) bits = bits << 8 | uint8_t(file[at + key.size() + i]);
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

struct Mp4Source {
    const char *name;
    const char *audio_codec;  // our encoder of the audio
    const char *audio_caps;   // the caps' media type
    const char *audio_decoder;  // a GStreamer decoder of it, or ""
};

constexpr Mp4Source MP4_SOURCES[] = {
    {"x264_mp3", "libmp3lame", "audio/mpeg, mpegversion=\\(int\\)1", "mpegaudioparse ! mpg123audiodec"},
    {"x264_aac", "aac", "audio/mpeg, mpegversion=\\(int\\)4", ""},
};

class Mp4ToFlv : public testing::TestWithParam<Mp4Source> {};

TEST_P(Mp4ToFlv, FlvdemuxReadsEveryFrameWithTheConfigurationsToTheEnd) {
    if (!have_gstreamer()) GTEST_SKIP() << "GStreamer is not installed";
    const Mp4Source &k = GetParam();
    const std::string wav = work_path(std::string(k.name) + ".wav");
    ASSERT_EQ(run_bash("sox -n -r 44100 -c 2 -b 16 " + wav + " synth 1.2 sine 440 sine 660").status, 0);
    const std::string mp4 = work_path(std::string(k.name) + ".mp4");
    e2e::RunResult r = run_converter({"-i", y4m_source(), "-i", wav, "-vcodec", "libx264", "-bf", "2", "-acodec",
                                      k.audio_codec, "-y", mp4});
    ASSERT_EQ(r.status, 0) << r.messages;
    const std::string flv = work_path(std::string(k.name) + ".flv");
    r = run_converter({"-i", mp4, "-vcodec", "copy", "-acodec", "copy", "-y", flv});
    ASSERT_EQ(r.status, 0) << r.messages;

    std::string mp4_caps, flv_caps;
    const Listing source = buffers_of(mp4, "mp4", true, true, &mp4_caps);
    const Listing copied = buffers_of(flv, "flv", true, true, &flv_caps);
    for (const char *pad : {"video", "audio"}) {
        ASSERT_TRUE(source.count(pad) && copied.count(pad)) << pad;
        expect_same_frames(copied.at(pad), source.at(pad), true, false, pad);
    }
    const std::string avc = codec_data(mp4_caps, "video/x-h264");
    EXPECT_FALSE(avc.empty());
    EXPECT_EQ(codec_data(flv_caps, "video/x-h264"), avc);
    EXPECT_EQ(codec_data(flv_caps, k.audio_caps), codec_data(mp4_caps, k.audio_caps));

    // And back into MP4, with the metadata naming the codecs before any tag.
    const std::string back = work_path(std::string(k.name) + "_back.mp4");
    r = run_converter({"-i", flv, "-vcodec", "copy", "-acodec", "copy", "-y", back});
    ASSERT_EQ(r.status, 0) << r.messages;
    const Listing again = buffers_of(back, "mp4", true, true);
    for (const char *pad : {"video", "audio"}) {
        ASSERT_TRUE(again.count(pad)) << pad;
        expect_same_frames(again.at(pad), source.at(pad), true, false, std::string(pad) + " back in MP4");
    }

    // The metadata tells the real length and size of the file.
    const std::string bytes = read_file(flv);
    EXPECT_EQ(amf_number_after(bytes, "filesize"), static_cast<double>(bytes.size()));
    // 1.2 s of sound and its last frame's padding, after the B-frames' delay.
    EXPECT_GE(amf_number_after(bytes, "duration"), 1.2);
    EXPECT_LE(amf_number_after(bytes, "duration"), 1.35);

    // Decoded to the end: by GStreamer where it has a decoder, and by our
    // own decoder picture for picture as from the MP4.
    if (*k.audio_decoder) {
        const std::string pcm = work_path(std::string(k.name) + "_gst.raw");
        r = run_bash("gst-launch-1.0 -q filesrc location=" + flv + " ! flvdemux name=d d.audio ! " + k.audio_decoder +
                     " ! audioconvert ! audio/x-raw,format=S16LE ! filesink location=" + pcm);
        ASSERT_EQ(r.status, 0) << r.messages;
        EXPECT_GT(read_file(pcm).size(), size_t{44100 * 4});
    }
    const e2e::Y4m from_mp4 = e2e::decode_to_y4m({"-i", mp4, "-an"}, std::string(k.name) + "_mp4");
    const e2e::Y4m from_flv = e2e::decode_to_y4m({"-i", flv, "-an"}, std::string(k.name) + "_flv");
    ASSERT_EQ(from_flv.frames.size(), 30u);
    EXPECT_TRUE(from_flv.frames == from_mp4.frames);

    // H.264 in start-code form (from AVI) gets its configuration record
    // built from the parameter sets and length-prefixed frames.
    const std::string avi = work_path(std::string(k.name) + ".avi");
    const std::string from_avi = work_path(std::string(k.name) + "_from_avi.flv");
    r = run_converter({"-i", mp4, "-vcodec", "copy", "-an", "-y", avi});
    ASSERT_EQ(r.status, 0) << r.messages;
    r = run_converter({"-i", avi, "-vcodec", "copy", "-y", from_avi});
    ASSERT_EQ(r.status, 0) << r.messages;
    std::string avi_caps;
    const Listing rebuilt = buffers_of(from_avi, "flv", true, false, &avi_caps);
    EXPECT_EQ(codec_data(avi_caps, "video/x-h264"), avc);
    ASSERT_TRUE(rebuilt.count("video"));
    EXPECT_EQ(rebuilt.at("video").size(), source.at("video").size());
    const e2e::Y4m via_avi = e2e::decode_to_y4m({"-i", from_avi}, std::string(k.name) + "_via_avi");
    EXPECT_TRUE(via_avi.frames == from_mp4.frames);
}

INSTANTIATE_TEST_SUITE_P(Sources, Mp4ToFlv, testing::ValuesIn(MP4_SOURCES),
                         [](const testing::TestParamInfo<Mp4Source> &i) { return std::string(i.param.name); });

// Our own walk of an SWF movie's tags.
struct SwfTag {
    int code;
    std::string body;
};
struct SwfWalk {
    std::string signature;
    int version = 0;
    uint32_t length = 0;
    int frame_rate = 0;  // 8.8
    int frame_count = 0;
    std::vector<SwfTag> tags;
    bool whole = false;  // the tags end with the end tag at the end of the file
};

unsigned le16(const std::string &f, size_t at) { return uint8_t(f[at]) | unsigned(uint8_t(f[at + 1])) << 8; }

SwfWalk walk_swf(const std::string &f) {
    SwfWalk w;
    if (f.size() < 12) return w;
    w.signature = f.substr(0, 3);
    w.version = uint8_t(f[3]);
    w.length = le16(f, 4) | uint32_t(le16(f, 6)) << 16;
    const int bits = uint8_t(f[8]) >> 3;
    size_t at = 8 + (5 + 4 * bits + 7) / 8;
    w.frame_rate = static_cast<int>(le16(f, at));
    w.frame_count = static_cast<int>(le16(f, at + 2));
    at += 4;
    while (at + 2 <= f.size()) {
        const unsigned v = le16(f, at);
        at += 2;
        size_t n = v & 63;
        if (n == 63) {
            if (at + 4 > f.size()) return w;
            n = le16(f, at) | size_t(le16(f, at + 2)) << 16;
            at += 4;
        }
        if (at + n > f.size()) return w;
        w.tags.push_back({int(v >> 6), f.substr(at, n)});
        at += n;
        if ((v >> 6) == 0) {
            w.whole = at == f.size();
            return w;
        }
    }
    return w;
}

TEST(SwfWrite, SorensonVideoAndMp3SoundWalkWellFormedAndReadBack) {
    if (!have_gstreamer()) GTEST_SKIP() << "GStreamer is not installed";
    const std::string avi = work_path("swf_source.avi");
    e2e::RunResult r = run_converter({"-i", y4m_source(), "-vcodec", "flv", "-y", avi});
    ASSERT_EQ(r.status, 0) << r.messages;
    const std::string wav = work_path("swf_source.wav"), mp3 = work_path("swf_source.mp3");
    ASSERT_EQ(run_bash("sox -n -r 22050 -c 1 -b 16 " + wav + " synth 1.2 sine 440 && lame -S -t " + wav + " " + mp3)
                  .status,
              0);
    const std::string swf = work_path("flv_test_movie.swf");
    r = run_converter({"-i", avi, "-i", mp3, "-vcodec", "copy", "-acodec", "copy", "-y", swf});
    ASSERT_EQ(r.status, 0) << r.messages;

    const std::string bytes = read_file(swf);
    const SwfWalk w = walk_swf(bytes);
    EXPECT_EQ(w.signature, "FWS");
    EXPECT_EQ(w.version, 6);
    EXPECT_EQ(w.length, bytes.size());
    EXPECT_EQ(w.frame_rate, 25 * 256);
    ASSERT_TRUE(w.whole);
    int shown = 0, heads = 0, definitions = 0;
    std::vector<std::string> frames;
    std::string sound;
    for (const SwfTag &t : w.tags) {
        switch (t.code) {
        case 1: shown++; break;
        case 45:
            heads++;
            ASSERT_EQ(t.body.size(), 6u);
            EXPECT_EQ(uint8_t(t.body[1]), 0x2A);  // MP3, 22050 Hz, 16-bit, mono
            break;
        case 60:
            definitions++;
            ASSERT_EQ(t.body.size(), 10u);
            EXPECT_EQ(le16(t.body, 4), 176u);
            EXPECT_EQ(le16(t.body, 6), 144u);
            EXPECT_EQ(uint8_t(t.body[9]), 2);  // Sorenson H.263
            break;
        case 61:
            ASSERT_GE(t.body.size(), 4u);
            EXPECT_EQ(le16(t.body, 2), frames.size());
            frames.push_back(t.body.substr(4));
            break;
        case 19: sound += t.body.substr(4); break;
        default: break;
        }
    }
    EXPECT_EQ(heads, 1);
    EXPECT_EQ(definitions, 1);
    EXPECT_EQ(w.frame_count, shown);
    // Every video frame as avidemux reads it from the source, in order.
    const Listing source = buffers_of(avi, "avi", true, false);
    ASSERT_EQ(frames.size(), source.at("video").size());
    for (size_t i = 0; i < frames.size(); i++) EXPECT_EQ(frames[i], source.at("video")[i].bytes) << i;
    // The sound blocks carry the MP3 frames of the file, in order.
    EXPECT_GT(sound.size(), read_file(mp3).size() * 9 / 10);
    EXPECT_NE(read_file(mp3).find(sound), std::string::npos);

    // Our reader gives the frames back: copied into AVI, avidemux sees them.
    const std::string back = work_path("flv_test_movie_back.avi");
    r = run_converter({"-i", swf, "-vcodec", "copy", "-acodec", "copy", "-y", back});
    ASSERT_EQ(r.status, 0) << r.messages;
    const Listing again = buffers_of(back, "avi", true, true);
    ASSERT_TRUE(again.count("video") && again.count("audio"));
    expect_same_frames(again.at("video"), source.at("video"), false, false, "video read back");
    std::string sound_back;
    for (const Buffer &b : again.at("audio")) sound_back += b.bytes;
    EXPECT_EQ(sound_back, sound);
}

// Audio alone: one frame per MP3 packet, and a file that states its own
// length instead of the placeholder.
TEST(SwfWrite, AudioOnlyMovieStatesItsLengthAndFrames) {
    const std::string wav = work_path("swf_audio.wav"), mp3 = work_path("swf_audio.mp3");
    ASSERT_EQ(run_bash("sox -n -r 44100 -c 2 -b 16 " + wav + " synth 0.5 sine 440 && lame -S -t " + wav + " " + mp3)
                  .status,
              0);
    const std::string swf = work_path("flv_test_audio.swf");
    const e2e::RunResult r = run_converter({"-i", mp3, "-acodec", "copy", "-y", swf});
    ASSERT_EQ(r.status, 0) << r.messages;
    const std::string bytes = read_file(swf);
    const SwfWalk w = walk_swf(bytes);
    EXPECT_EQ(w.length, bytes.size());
    EXPECT_EQ(w.frame_rate, 10 * 256);
    ASSERT_TRUE(w.whole);
    int shown = 0, blocks = 0;
    for (const SwfTag &t : w.tags) {
        shown += t.code == 1;
        blocks += t.code == 19;
    }
    EXPECT_EQ(shown, blocks);
    EXPECT_GT(blocks, 15);  // 0.5 s of 1152-sample frames
    EXPECT_EQ(w.frame_count, shown);
}

// Damaged copies of FLV and SWF files end, with or without an error, and
// never crash or hang.
TEST(FlvDamage, DamagedFilesNeverCrashOrHang) {
    if (!have_gstreamer()) GTEST_SKIP() << "GStreamer is not installed";
    const std::string flv = make_flv_source({"damage_source", "h264", true});
    const std::string swf = work_path("flv_damage_source.swf");
    e2e::RunResult r = run_converter({"-i", flv, "-an", "-vcodec", "flv", "-y", swf});
    ASSERT_EQ(r.status, 0) << r.messages;
    for (const std::string &whole : {flv, swf}) {
        const std::string extension = whole.substr(whole.size() - 3);
        for (const e2e::DamagedCopy &d : e2e::damaged_copies(read_file(whole))) {
            const std::string path = work_path("flv_damaged_" + d.name + "." + extension);
            e2e::write_file(path, d.bytes);
            for (const char *out : {"framecrc", "yuv4mpeg"}) {
                r = run_converter({"-i", path, "-f", out, "-y", work_path("flv_damaged_out")});
                EXPECT_FALSE(r.timed_out) << d.name << " " << extension;
                EXPECT_TRUE(r.status == 0 || r.status == 1) << d.name << " " << extension << ": " << r.messages;
            }
        }
    }
}

}  // namespace
