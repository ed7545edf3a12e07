// Audio stream copies between containers, from files made in the test by
// independent tools (libvo-aacenc, GStreamer's muxers, tstools' esmerge,
// twolame, theoraenc/vorbisenc/oggmux), each output read back by an
// independent reader that must find the source's frames, in time order, and
// decode them as it decodes the source.
#include <gtest/gtest.h>


#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "codecs/audio/aac_stream_helpers.h"
#include "e2e_helpers.h"

namespace {

using e2e::have_program;
using e2e::read_file;
using e2e::run_bash;
using e2e::run_converter;
using e2e::work_path;

constexpr int AAC_FRAMES = 60;
constexpr int VIDEO_FRAMES = 48;
constexpr int PICTURE_BYTES = 160 * 120 * 3 / 2;

std::string text_of(const std::vector<uint8_t> &b) { return std::string(b.begin(), b.end()); }
std::vector<uint8_t> bytes_of(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }

std::string quoted(const std::string &s) { return "'" + s + "'"; }

// oggdemux's pad names of the streams of an Ogg file, by the type byte of
// their first packet (0x80 Theora, 0x01 Vorbis).
std::map<int, std::string> ogg_serials(const std::string &ogg) {
    std::map<int, std::string> out;
    for (size_t at = ogg.find("OggS"); at != std::string::npos && at + 28 < ogg.size(); at = ogg.find("OggS", at + 4)) {
        if (!(ogg[at + 5] & 2)) continue;  // not a first page
        const size_t body = at + 27 + uint8_t(ogg[at + 26]);
        if (body >= ogg.size()) break;
        uint32_t serial = 0;
        for (int i = 3; i >= 0; i--) serial = serial << 8 | uint8_t(ogg[at + 14 + size_t(i)]);
        char pad[16];
        std::snprintf(pad, sizeof pad, "src_%08x", serial);
        out[uint8_t(ogg[body])] = pad;
    }
    return out;
}

// The raw frames of an ADTS stream (headers removed).
std::vector<std::string> adts_payloads(const std::string &stream) {
    std::vector<std::string> out;
    for (const AdtsFrame &f : adts_frames(bytes_of(stream)))
        out.push_back(stream.substr(f.offset + f.header, f.size - f.header));
    return out;
}

// What the reader of an output container makes of its audio: the raw
// frames, their times in milliseconds (through Matroska, as mkvextract
// gives them) and a file a decoder can take, when there is one.
struct AudioView {
    std::vector<std::string> frames;
    std::vector<double> times;
    std::string decodable;  // ADTS or MP4 file for faad, or empty
};

// GStreamer's demuxer of an MP4 or Matroska file; the times come from
// remuxing its pad into Matroska.
AudioView view_through_gstreamer(const std::string &file, const std::string &demuxer, const std::string &name) {
    AudioView v;
    v.frames = e2e::gst_pad_buffers(file, demuxer, "audio_0", name);
    const std::string mkv = work_path(name + "_remux.mkv");
    e2e::RunResult r = run_bash("gst-launch-1.0 -q filesrc location=" + quoted(file) + " ! " + demuxer +
                                " name=d d.audio_0 ! matroskamux ! filesink location=" + quoted(mkv));
    EXPECT_EQ(r.status, 0) << r.messages;
    v.times = e2e::mkv_track_timestamps(mkv, 0, name);
    return v;
}

// tstools' ts2es takes the audio's elementary stream out of the transport
// stream: the frames must be ADTS there. mkvmerge reads the times.
AudioView view_through_tstools(const std::string &ts, const std::string &name) {
    AudioView v;
    const std::string es = work_path(name + ".es.aac");
    e2e::RunResult r = run_bash("ts2es -q -audio " + quoted(ts) + " " + quoted(es));
    EXPECT_EQ(r.status, 0) << r.messages;
    const std::string stream = read_file(es);
    v.frames = adts_payloads(stream);
    // The whole stream must be frames, nothing before or between them.
    size_t covered = 0;
    for (const AdtsFrame &f : adts_frames(bytes_of(stream))) covered += f.size;
    EXPECT_EQ(covered, stream.size()) << "ADTS frames cover " << covered << " of " << stream.size() << " bytes";
    v.decodable = es;
    const std::string mkv = work_path(name + "_remux.mkv");
    r = run_bash("mkvmerge -q -o " + quoted(mkv) + " -D " + quoted(ts));
    EXPECT_LE(r.status, 1) << r.messages;  // 1: warnings only
    v.times = e2e::mkv_track_timestamps(mkv, 0, name);
    return v;
}

// Presentation times in nanoseconds of every buffer qtdemux gives on a pad.
std::vector<int64_t> qtdemux_times(const std::string &file, const std::string &pad) {
    e2e::RunResult r = run_bash("gst-launch-1.0 -v filesrc location=" + quoted(file) + " ! qtdemux name=d d." + pad +
                                " ! fakesink silent=false 2>&1");
    EXPECT_EQ(r.status, 0) << r.output;
    std::vector<int64_t> out;
    const std::string key = "pts: ";
    for (size_t at = r.output.find(key); at != std::string::npos; at = r.output.find(key, at + 1)) {
        int h = 0, m = 0;
        long long sec = 0, ns = 0;
        if (std::sscanf(r.output.c_str() + at + key.size(), "%d:%d:%lld.%lld", &h, &m, &sec, &ns) == 4)
            out.push_back(((int64_t(h) * 60 + m) * 60 + sec) * 1000000000 + ns);
    }
    return out;
}

// The sources, made once per test process.
class CopyAudioTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!have_program("gst-launch-1.0") || !have_program("mkvmerge") || !have_program("mkvextract") ||
            !have_program("faad"))
            return;
        // AAC LC in ADTS from libvo-aacenc; MPEG-4 headers for GStreamer's muxers.
        const std::vector<uint8_t> adts =
            voaac_encode_adts(aac_test_signal(44100, 2, 1024 * AAC_FRAMES), 44100, 2, 96000);
        if (adts.empty()) return;
        aac_frames_ = adts_payloads(text_of(adts));
        const std::string aac = work_path("source.aac"), aac4 = work_path("source4.aac");
        if (!e2e::write_file(aac, text_of(adts)) || !e2e::write_file(aac4, text_of(adts_as_mpeg4(adts)))) return;
        sources_["adts"] = aac;
        std::string error;
        if (!faad_decode(aac, &aac_decoded_, &error)) return;
        const std::string gst = "gst-launch-1.0 -q ";
        const std::string parsed = "filesrc location=" + quoted(aac4) + " ! aacparse ! ";
        struct Made {
            const char *name, *file, *command;
        };
        const std::string h264 = work_path("video.264");
        const Made made[] = {
            {"m4a", "source.m4a", "mp4mux"},
            {"mkv", "source.mkv", "matroskamux"},
            {"avi", "source.avi", "avimux"},
        };
        for (const Made &m : made) {
            const std::string file = work_path(m.file);
            if (run_bash(gst + parsed + m.command + " ! filesink location=" + quoted(file)).status == 0)
                sources_[m.name] = file;
        }
        // The broadcast recording: H.264 and AAC in a transport stream by esmerge.
        if (have_program("esmerge") &&
            run_bash(gst +
                     "videotestsrc num-buffers=50 ! video/x-raw,format=I420,width=160,height=120,framerate=25/1 "
                     "! x264enc bframes=0 ! video/x-h264,stream-format=byte-stream,profile=main ! filesink "
                     "location=" +
                     quoted(h264))
                    .status == 0 &&
            run_bash("esmerge -q " + quoted(h264) + " " + quoted(aac) + " " + quoted(work_path("source.ts"))).status ==
                0)
            sources_["ts"] = work_path("source.ts");
        // The same with B-pictures, which esmerge times only on its first PES packet.
        const std::string pyramid = work_path("video_b.264");
        if (have_program("esmerge") &&
            run_bash(gst +
                     "videotestsrc num-buffers=50 ! video/x-raw,format=I420,width=160,height=120,framerate=25/1 "
                     "! x264enc bframes=3 b-pyramid=true ! video/x-h264,stream-format=byte-stream,profile=main ! "
                     "filesink location=" +
                     quoted(pyramid))
                    .status == 0 &&
            run_bash("esmerge -q " + quoted(pyramid) + " " + quoted(aac) + " " + quoted(work_path("source_b.ts")))
                    .status == 0)
            sources_["ts_b"] = work_path("source_b.ts");
        // An AVI this converter wrote from the ADTS file.
        const std::string ours = work_path("ours.avi");
        if (run_converter({"-i", aac, "-acodec", "copy", "-y", ours}).status == 0) sources_["our_avi"] = ours;
        // Layer II audio from twolame.
        const std::string wav = work_path("tone.wav"), mp2 = work_path("source.mp2");
        if (have_program("twolame") && have_program("sox") &&
            run_bash("sox -n -r 44100 -c 2 -b 16 " + quoted(wav) + " synth 2 sine 440 sine 660 && twolame --quiet " +
                     quoted(wav) + " " + quoted(mp2))
                    .status == 0)
            sources_["mp2"] = mp2;
        // Theora pictures ending 0.1 s before the Vorbis sound, and a stream
        // of pictures each larger than an Ogg page.
        const std::string ogg = work_path("source.ogg"), big = work_path("big.ogg");
        if (run_bash(gst + "videotestsrc num-buffers=" + std::to_string(VIDEO_FRAMES) +
                     " ! video/x-raw,width=160,height=120,framerate=25/1 ! theoraenc ! oggmux name=m ! filesink "
                     "location=" +
                     quoted(ogg) + " audiotestsrc num-buffers=87 ! audio/x-raw,rate=44100,channels=2 ! vorbisenc ! m.")
                .status == 0)
            sources_["ogg"] = ogg;
        if (run_bash(gst +
                     "videotestsrc num-buffers=12 pattern=snow ! video/x-raw,width=640,height=480,framerate=25/1 "
                     "! theoraenc quality=63 ! oggmux ! filesink location=" +
                     quoted(big))
                .status == 0)
            sources_["big_ogg"] = big;
    }
    void SetUp() override {
        if (aac_frames_.empty()) GTEST_SKIP() << "GStreamer, mkvtoolnix, faad or libvo-aacenc is missing";
    }
    static std::string source(const std::string &name) {
        auto at = sources_.find(name);
        return at == sources_.end() ? std::string() : at->second;
    }
    static std::map<std::string, std::string> sources_;
    static std::vector<std::string> aac_frames_;
    static std::vector<int16_t> aac_decoded_;
};
std::map<std::string, std::string> CopyAudioTest::sources_;
std::vector<std::string> CopyAudioTest::aac_frames_;
std::vector<int16_t> CopyAudioTest::aac_decoded_;

// AAC from every source into every container: the reader finds the source's
// frames, raw or (in a transport stream) behind ADTS headers, with times
// that increase frame by frame, and faad decodes the output as it decodes
// the source.
TEST_F(CopyAudioTest, AacCopiesReadAsTheSourceFrames) {
    enum Reader { QtDemux, MatroskaDemux, TsTools, Faad };
    struct Case {
        const char *source;
        const char *output;
        Reader reader;
    };
    const Case cases[] = {
        {"adts", "mp4", QtDemux},     {"adts", "mkv", MatroskaDemux}, {"ts", "mp4", QtDemux},
        {"ts", "mkv", MatroskaDemux}, {"our_avi", "mp4", QtDemux},    {"avi", "mp4", QtDemux},
        {"mkv", "mp4", QtDemux},      {"m4a", "ts", TsTools},         {"mkv", "ts", TsTools},
        {"m4a", "aac", Faad},         {"adts", "ts", TsTools},        {"ts", "ts", TsTools},
    };
    for (const Case &c : cases) {
        const std::string name = std::string(c.source) + "_to_" + c.output;
        SCOPED_TRACE(name);
        const std::string in = source(c.source);
        if (in.empty()) {
            ADD_FAILURE() << "the source could not be made";
            continue;
        }
        const std::string out = work_path(name + "." + c.output);
        e2e::RunResult run = run_converter({"-i", in, "-vn", "-acodec", "copy", "-y", out});
        if (run.status != 0) {
            ADD_FAILURE() << "the copy failed: " << run.messages;
            continue;
        }

        AudioView view;
        switch (c.reader) {
        case QtDemux:
            view = view_through_gstreamer(out, "qtdemux", name);
            view.decodable = out;
            break;
        case MatroskaDemux: {
            view = view_through_gstreamer(out, "matroskademux", name);
            // mkvmerge agrees on the codec, and the private data is the
            // two-byte configuration of the source's headers.
            e2e::RunResult id = run_bash("mkvmerge -J " + quoted(out));
            EXPECT_NE(id.output.find("\"codec\": \"AAC\""), std::string::npos) << id.output;
            EXPECT_NE(id.output.find("\"codec_private_data\": \"1210\""), std::string::npos) << id.output;
            const std::string adts = work_path(name + ".extracted.aac");
            EXPECT_EQ(run_bash("mkvextract -q " + quoted(out) + " tracks 0:" + quoted(adts)).status, 0);
            view.decodable = adts;
            break;
        }
        case TsTools: {
            view = view_through_tstools(out, name);
            e2e::RunResult id = run_bash("mkvmerge -J " + quoted(out));
            EXPECT_NE(id.output.find("\"codec\": \"AAC\""), std::string::npos) << id.output;
            break;
        }
        case Faad:
            view.frames = adts_payloads(read_file(out));
            view.decodable = out;
            break;
        }
        EXPECT_EQ(view.frames.size(), aac_frames_.size());
        EXPECT_TRUE(view.frames == aac_frames_) << "the frames differ from the source's";
        if (c.reader != Faad) {
            // One time per frame and the track's end, each later than the one before.
            EXPECT_EQ(view.times.size(), aac_frames_.size() + 1);
            for (size_t i = 1; i < view.times.size(); i++) EXPECT_GT(view.times[i], view.times[i - 1]) << "time " << i;
            if (!view.times.empty()) {
                EXPECT_NEAR(view.times.back() - view.times.front(), 1024000.0 * AAC_FRAMES / 44100, 2.0);
            }
        }
        // faad cannot pick the sound out of an MP4 file that also holds pictures; these hold none.
        std::vector<int16_t> decoded;
        std::string error;
        EXPECT_TRUE(faad_decode(view.decodable, &decoded, &error)) << error;
        EXPECT_EQ(decoded.size(), aac_decoded_.size());
        EXPECT_TRUE(decoded == aac_decoded_) << "faad decodes the copy differently";
    }
}

// The broadcast recording copied whole into MP4 and Matroska: the pictures
// and the sound both, every picture 40 ms after the one before it and the
// sound starting as far ahead of the pictures as in the recording (mkvmerge
// reads the times of every file).
TEST_F(CopyAudioTest, TransportStreamRecordingCopiesIntoMp4) {
    if (!have_program("mediainfo")) GTEST_SKIP() << "mediainfo is missing";
    // Video times (sorted) and audio times of a file, as mkvmerge gives them.
    auto times_of = [](const std::string &file, const std::string &name, std::vector<double> *video,
                       std::vector<double> *audio) {
        const std::string mkv = work_path(name + "_times.mkv");
        EXPECT_LE(run_bash("mkvmerge -q -o " + quoted(mkv) + " " + quoted(file)).status, 1);
        *video = e2e::mkv_track_timestamps(mkv, 0, name + "_video");
        *audio = e2e::mkv_track_timestamps(mkv, 1, name + "_audio");
        if (!video->empty()) video->pop_back();  // the track's end
        std::sort(video->begin(), video->end());
    };
    for (const char *name : {"ts", "ts_b"}) {
        SCOPED_TRACE(name);
        const std::string in = source(name);
        if (in.empty()) GTEST_SKIP() << "esmerge is missing";
        std::vector<double> source_video, source_audio;
        times_of(in, std::string(name) + "_source", &source_video, &source_audio);
        ASSERT_FALSE(source_video.empty());
        ASSERT_FALSE(source_audio.empty());
        const double source_lead = source_video.front() - source_audio.front();

        const std::string out = work_path(std::string(name) + "_recording.mp4");
        e2e::RunResult run = run_converter({"-i", in, "-vcodec", "copy", "-acodec", "copy", "-y", out});
        ASSERT_EQ(run.status, 0) << run.messages;
        e2e::RunResult id = run_bash("mkvmerge -J " + quoted(out));
        EXPECT_NE(id.output.find("AVC/H.264"), std::string::npos) << id.output;
        EXPECT_NE(id.output.find("\"codec\": \"AAC\""), std::string::npos) << id.output;
        EXPECT_TRUE(e2e::gst_pad_buffers(out, "qtdemux", "audio_0", std::string(name) + "_recording_audio", {"video_0"}) ==
                    aac_frames_);
        // qtdemux gives every picture, shown 40 ms apart.
        std::vector<int64_t> shown = qtdemux_times(out, "video_0");
        ASSERT_EQ(shown.size(), 50u);
        std::sort(shown.begin(), shown.end());
        for (size_t i = 0; i < shown.size(); i++)
            EXPECT_NEAR(double(shown[i] - shown[0]), 40e6 * double(i), 1e6) << "qtdemux picture " << i;
        e2e::RunResult info = run_bash("mediainfo --Inform='Video;%FrameCount% %Duration%' " + quoted(out));
        EXPECT_EQ(info.output, "50 2000\n");

        const std::string mkv = work_path(std::string(name) + "_recording.mkv");
        run = run_converter({"-i", in, "-vcodec", "copy", "-acodec", "copy", "-y", mkv});
        ASSERT_EQ(run.status, 0) << run.messages;
        for (const std::string &file : {out, mkv}) {
            SCOPED_TRACE(file);
            std::vector<double> video, audio;
            times_of(file, file.substr(file.rfind('/') + 1), &video, &audio);
            ASSERT_EQ(video.size(), 50u);
            EXPECT_EQ(audio.size(), aac_frames_.size() + 1);
            for (size_t i = 0; i < video.size(); i++) EXPECT_NEAR(video[i] - video[0], 40.0 * double(i), 1.0) << i;
            if (!audio.empty()) {
                EXPECT_NEAR(video[0] - audio.front(), source_lead, 5.0) << "the sound moved";
            }
        }
    }
}

// Layer II sound in MP4 is an MPEG-4 audio entry with the MPEG-1 audio
// object type; GStreamer decodes it as mpg123 decodes the source.
TEST_F(CopyAudioTest, Mp2CopiedIntoMp4DecodesAsTheSource) {
    const std::string in = source("mp2");
    if (in.empty() || !have_program("mpg123") || !have_program("mediainfo"))
        GTEST_SKIP() << "twolame, sox, mpg123 or mediainfo is missing";
    const std::string out = work_path("mp2.mp4"), decoded = work_path("mp2_gst.raw"),
                      reference = work_path("mp2_ref.raw");
    e2e::RunResult run = run_converter({"-i", in, "-acodec", "copy", "-y", out});
    ASSERT_EQ(run.status, 0) << run.messages;
    e2e::RunResult r = run_bash("mediainfo --Inform='Audio;%CodecID% %Format_Profile% %FrameCount%' " + quoted(out));
    EXPECT_EQ(r.output.substr(0, r.output.find_last_not_of("\r\n") + 1), "mp4a-6B Layer 2 77") << r.output;
    r = run_bash("gst-launch-1.0 -q filesrc location=" + quoted(out) +
                 " ! qtdemux ! mpegaudioparse ! mpg123audiodec ! audioconvert ! audio/x-raw,format=S16LE ! filesink "
                 "location=" +
                 quoted(decoded) + " && mpg123 -q -s " + quoted(in) + " > " + quoted(reference));
    ASSERT_EQ(r.status, 0) << r.messages;
    const std::string ours = read_file(decoded), theirs = read_file(reference);
    EXPECT_EQ(ours.size(), 77u * 1152 * 4);
    EXPECT_TRUE(ours == theirs) << "the decoded sound differs";
}

// Theora and Vorbis out of Ogg: theoradec and vorbisdec take the copies in
// Matroska and in Ogg, decoding every picture and sample as they decode the
// source, and the Ogg copy ends each stream on its last packet.
TEST_F(CopyAudioTest, TheoraAndVorbisCopiesDecodeAsTheSource) {
    struct Case {
        const char *source, *output;
        int pictures;
        bool sound;
    };
    const Case cases[] = {
        {"ogg", "mkv", VIDEO_FRAMES, true},
        {"ogg", "ogg", VIDEO_FRAMES, true},
        {"big_ogg", "ogg", 12, false},
        {"big_ogg", "mkv", 12, false},
    };
    // Matroska pads are named by kind, Ogg pads by serial number; the pad
    // not decoded goes to fakesink.
    auto decode = [](const std::string &file, bool ogg, bool video, bool two, const std::string &chain,
                     const std::string &name) {
        std::string pad = video ? "video_0" : "audio_0", other = video ? "audio_0" : "video_0";
        if (ogg) {
            const std::map<int, std::string> serials = ogg_serials(read_file(file));
            pad = serials.count(video ? 0x80 : 0x01) ? serials.at(video ? 0x80 : 0x01) : "none";
            other = serials.count(video ? 0x01 : 0x80) ? serials.at(video ? 0x01 : 0x80) : "none";
        }
        const std::string raw = work_path(name + ".raw");
        e2e::RunResult r = run_bash("gst-launch-1.0 -q filesrc location=" + quoted(file) + " ! " +
                                    (ogg ? "oggdemux" : "matroskademux") + " name=d d." + pad + " ! queue ! " + chain +
                                    " ! filesink location=" + quoted(raw) +
                                    (two ? " d." + other + " ! queue ! fakesink" : ""));
        EXPECT_EQ(r.status, 0) << r.messages;
        return read_file(raw);
    };
    const std::string pictures = "theoradec ! videoconvert ! video/x-raw,format=I420";
    const std::string sound = "vorbisdec ! audioconvert ! audio/x-raw,format=S16LE";
    for (const Case &c : cases) {
        const std::string name = std::string(c.source) + "_to_" + c.output;
        SCOPED_TRACE(name);
        const std::string in = source(c.source);
        if (in.empty()) {
            ADD_FAILURE() << "the source could not be made";
            continue;
        }
        const std::string out = work_path(name + "." + c.output);
        e2e::RunResult run = run_converter({"-i", in, "-vcodec", "copy", "-acodec", "copy", "-y", out});
        if (run.status != 0) {
            ADD_FAILURE() << "the copy failed: " << run.messages;
            continue;
        }
        const bool mkv = std::string(c.output) == "mkv";
        const std::string source_video = decode(in, true, true, c.sound, pictures, name + "_in_v");
        const std::string video = decode(out, !mkv, true, c.sound, pictures, name + "_v");
        const size_t picture_bytes = std::string(c.source) == "big_ogg" ? 640 * 480 * 3 / 2 : PICTURE_BYTES;
        EXPECT_EQ(video.size(), size_t(c.pictures) * picture_bytes);
        EXPECT_TRUE(video == source_video) << "the pictures differ from the source's";
        if (c.sound) {
            const std::string source_audio = decode(in, true, false, true, sound, name + "_in_a");
            const std::string audio = decode(out, !mkv, false, true, sound, name + "_a");
            EXPECT_FALSE(audio.empty());
            // Ogg's last granule position cuts the end of the last Vorbis
            // block, which Matroska has no place for: there the whole block plays.
            const size_t tail = mkv ? 2048 * 4 : 0;
            EXPECT_GE(audio.size(), source_audio.size());
            EXPECT_LE(audio.size(), source_audio.size() + tail);
            EXPECT_TRUE(audio.compare(0, source_audio.size(), source_audio) == 0)
                << "the sound differs from the source's";
        }
        if (mkv) continue;
        // oggz finds the pages in order and each stream ended on its last
        // packet: no empty packet after it, the source's packet count.
        if (!have_program("oggz-validate")) continue;
        e2e::RunResult valid = run_bash("oggz-validate " + quoted(out));
        EXPECT_EQ(valid.status, 0) << valid.output << valid.messages;
        e2e::RunResult dump = run_bash("oggz-dump " + quoted(out) + " | grep -c 'packetno' ; oggz-dump " + quoted(out) +
                                       " | grep -c ': 0 bytes'");
        e2e::RunResult source_dump = run_bash("oggz-dump " + quoted(in) + " | grep -c 'packetno'");
        EXPECT_EQ(dump.output.substr(0, dump.output.find('\n')),
                  source_dump.output.substr(0, source_dump.output.find('\n')));
        EXPECT_EQ(dump.output.substr(dump.output.find('\n') + 1), "0\n") << "an empty packet was added";
    }
}

}  // namespace

namespace {

// The recording's pictures (no B-pictures) encoded with our x264 encoder
// keep their place against the sound: esmerge's decoding times run half a
// second ahead of the pictures' presentation times. The output starts with the sound, so
// the first picture fills the time before it, and after that each picture
// comes once, 40 ms apart, the last as far from the sound's start as in the
// source.
TEST_F(CopyAudioTest, TransportStreamRecordingEncodedKeepsPicturesAndSync) {
    for (const char *name : {"ts"}) {
        SCOPED_TRACE(name);
        const std::string in = source(name);
        if (in.empty()) GTEST_SKIP() << "esmerge is missing";
        const std::string source_mkv = work_path(std::string(name) + "_enc_source.mkv");
        ASSERT_LE(run_bash("mkvmerge -q -o " + quoted(source_mkv) + " " + quoted(in)).status, 1);
        std::vector<double> source_video = e2e::mkv_track_timestamps(source_mkv, 0, std::string(name) + "_sv");
        const std::vector<double> source_audio = e2e::mkv_track_timestamps(source_mkv, 1, std::string(name) + "_sa");
        ASSERT_GT(source_video.size(), 1u);
        ASSERT_FALSE(source_audio.empty());
        source_video.pop_back();
        std::sort(source_video.begin(), source_video.end());
        ASSERT_EQ(source_video.size(), 50u);
        const double lead = source_video.front() - source_audio.front();
        const double last = source_video.back() - source_audio.front();

        const std::string out = work_path(std::string(name) + "_encoded.mkv");
        const e2e::RunResult run = run_converter({"-i", in, "-vcodec", "libx264", "-acodec", "copy", "-y", out});
        ASSERT_EQ(run.status, 0) << run.messages;
        std::vector<double> video = e2e::mkv_track_timestamps(out, 0, std::string(name) + "_ev");
        const std::vector<double> audio = e2e::mkv_track_timestamps(out, 1, std::string(name) + "_ea");
        ASSERT_FALSE(video.empty());
        ASSERT_FALSE(audio.empty());
        video.pop_back();
        std::sort(video.begin(), video.end());
        EXPECT_EQ(double(video.size()), 50.0 + std::round(lead / 40.0));
        for (size_t i = 1; i < video.size(); i++) EXPECT_NEAR(video[i] - video[i - 1], 40.0, 1.0) << i;
        EXPECT_NEAR(video.back() - audio.front(), last, 25.0) << "the pictures moved against the sound";
    }
}

}  // namespace
