// Stream copies into MP4, QuickTime and 3GPP files, read back by GStreamer's
// qtdemux, mkvmerge and mediainfo: every sample and its timestamp must come
// out as the independent readers see them in the source.
#include <gtest/gtest.h>


#include <algorithm>
#include <cmath>
#include <cstdio>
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

// Frame count of the videotestsrc pipelines here, and the sample count the tests expect back. The
// mediainfo checks spell the same 30 out in "AVC 30 160x120", so a new value has to be entered
// there too.
constexpr int VIDEO_FRAMES = 30;

// Timestamps in milliseconds of one demuxer pad, as matroskamux stores them.
std::vector<double> timestamps_of(const std::string &file, const std::string &demuxer, const std::string &pad,
                                  const std::string &name, const std::string &parser = "") {
    // The work file is named after the caller's name, and mkv_view uses the same ".mkv" scheme.
    // Two calls with one name write to the same path, which is why callers add a prefix and the
    // extension.
    const std::string mkv = work_path(name + ".mkv");
    // The parser, if given, sits between the demuxer pad and matroskamux; with an empty string the
    // pad is linked directly.
    e2e::RunResult r = run_bash("gst-launch-1.0 -q filesrc location='" + file + "' ! " + demuxer + " name=d d." + pad +
                                (parser.empty() ? "" : " ! " + parser) + " ! matroskamux ! filesink location='" + mkv +
                                "'");
    EXPECT_EQ(r.status, 0) << r.messages;
    // One pad is linked, so the Matroska file holds a single track and its number is 0.
    return e2e::mkv_track_timestamps(mkv, 0, name);
}

// NAL units of an access unit in either form.
std::vector<std::string> units_of_start_codes(const std::string &b) {
    // Bytes ahead of the first start code are skipped, and input without one gives an empty list.
    // A four-byte start code is found by its last three bytes; its leading zero then looks like
    // the tail of the unit before and is stripped there. For example 00 00 00 01 67 42 00 00 00 01
    // 68 gives the units 67 42 and 68.
    std::vector<std::string> out;
    // The explicit length is needed: built from the literal alone, the string would end at its
    // first zero byte and be empty.
    size_t i = b.find(std::string("\0\0\1", 3));
    while (i != std::string::npos) {
        size_t start = i + 3;
        size_t next = b.find(std::string("\0\0\1", 3), start);
        // The unit runs to the next start code or the end of the buffer. Dropping trailing zeros
        // loses no payload, because an H.264 NAL unit may not end in a zero byte.
        size_t end = next == std::string::npos ? b.size() : next;
        while (end > start && b[end - 1] == 0) end--;
        // Empty units are left out, so callers may read u[0] of what they get.
        if (end > start) out.push_back(b.substr(start, end - start));
        i = next;
    }
    return out;
}

// Splits a sample in which a four-byte big-endian length precedes each unit. For 00 00 00 02 65 88
// the length is 2, the unit is 65 88 and i moves from 0 to 6, the end of the sample.
std::vector<std::string> units_of_lengths(const std::string &b) {
    std::vector<std::string> out;
    for (size_t i = 0; i + 4 <= b.size();) {
        // The casts to uint8_t come first because char may be signed: a byte such as 0x80 would
        // otherwise widen to a negative number and spoil the length.
        size_t n = size_t(uint8_t(b[i])) << 24 | size_t(uint8_t(b[i + 1])) << 16 | size_t(uint8_t(b[i + 2])) << 8 |
                   uint8_t(b[i + 3]);
        // Checked before substr, which would silently shorten the unit. A fatal ASSERT cannot be
        // used in a function that returns a value, so the failure is recorded and the units read
        // so far are returned.
        if (i + 4 + n > b.size()) {
            ADD_FAILURE() << "unit length " << n << " runs past the sample";
            break;
        }
        out.push_back(b.substr(i + 4, n));
        // A length of zero still moves on by four bytes, so the loop ends; it leaves an empty unit
        // in the list, which without_headers allows for.
        i += 4 + n;
    }
    return out;
}

// Units other than parameter sets and access unit delimiters.
std::vector<std::string> without_headers(const std::vector<std::string> &units) {
    std::vector<std::string> out;
    for (const std::string &u : units) {
        // The low five bits of the first byte are the NAL unit type: 0x67 gives 7 (sequence
        // parameter set), 0x68 gives 8 (picture parameter set), 0x09 gives 9 (delimiter), while
        // 0x65 gives 5, a key frame slice, which is kept. An empty unit counts as type 0 and is
        // kept, so it still shows up as a difference.
        const int type = u.empty() ? 0 : u[0] & 0x1f;
        if (type != 7 && type != 8 && type != 9) out.push_back(u);
    }
    return out;
}

// Lower-case digits match the way GStreamer prints codec_data in its caps, so a parameter set can
// be searched for there as text.
std::string hex(const std::string &b) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Iterating as unsigned char keeps c >> 4 within 0 to 15; a negative char would index outside
    // the digits.
    for (unsigned char c : b) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// What mkvmerge makes of a file: its tracks' codecs and, through Matroska,
// their payloads and timestamps.
struct MkvView {
    // The JSON that mkvmerge -J prints for the file itself, before any remuxing.
    std::string identify;
    // Indexed by Matroska track ID: the tests treat 0 as video and 1 as audio.
    std::string payload[2];
    // The timestamps_v2 listings as text, compared as whole strings and so without any tolerance.
    std::string timestamps[2];
};

// Identifies the file, remuxes it into Matroska and extracts tracks 0 and 1 from the result. The
// file therefore needs two tracks; the PCM, MP3 and raw H.264 tests, whose outputs have one, do
// not use it.
MkvView mkv_view(const std::string &file, const std::string &name) {
    MkvView v;
    const std::string mkv = work_path(name + ".mkv");
    e2e::RunResult id = run_bash("mkvmerge -J '" + file + "'");
    EXPECT_EQ(id.status, 0) << id.messages;
    v.identify = id.output;
    const std::string t0 = work_path(name + ".t0"), t1 = work_path(name + ".t1");
    const std::string s0 = work_path(name + ".s0"), s1 = work_path(name + ".s1");
    // Chained with && so that a failure at any step reaches the status. mkvmerge exits with 1 on
    // mere warnings, so a file it complains about fails here as well.
    e2e::RunResult r = run_bash("mkvmerge -q -o '" + mkv + "' '" + file + "' && mkvextract -q '" + mkv +
                                "' tracks 0:'" + t0 + "' 1:'" + t1 + "' && mkvextract -q '" + mkv +
                                "' timestamps_v2 0:'" + s0 + "' 1:'" + s1 + "'");
    EXPECT_EQ(r.status, 0) << r.messages;
    for (int t = 0; t < 2; t++) {
        v.payload[t] = read_file(work_path(name + ".t" + std::to_string(t)));
        v.timestamps[t] = read_file(work_path(name + ".s" + std::to_string(t)));
    }
    return v;
}

std::string mediainfo(const std::string &file, const std::string &inform) {
    e2e::RunResult r = run_bash("mediainfo --Inform='" + inform + "' '" + file + "'");
    EXPECT_EQ(r.status, 0) << r.messages;
    // The line end mediainfo prints is stripped so that callers can compare with plain literals.
    std::string out = r.output;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// The AVI is made once for the suite and shared through source_. An empty source_ means that a
// tool is missing or the pipeline failed, and SetUp then skips the test, including tests that
// build an input of their own.
class MovCopyTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!have_program("gst-launch-1.0") || !have_program("mkvmerge") || !have_program("mkvextract") ||
            !have_program("mediainfo"))
            return;
        // H.264 without B-frames (AVI has no presentation times) and MP3.
        const std::string avi = work_path("source.avi");
        // Twenty audio buffers of 1024 samples, the default of audiotestsrc, make 20480 samples or
        // nearly 18 MP3 frames, which is why the first test can ask for more than 10. With
        // key-int-max=10 the 30 pictures hold several key frames, so the copy meets parameter sets
        // beyond the first picture.
        e2e::RunResult r = run_bash(
            "gst-launch-1.0 -q videotestsrc num-buffers=" + std::to_string(VIDEO_FRAMES) +
            " ! video/x-raw,width=160,height=120,framerate=25/1 ! x264enc bframes=0 key-int-max=10 ! avimux name=m ! "
            "filesink location='" +
            avi +
            "' audiotestsrc num-buffers=20 ! audio/x-raw,rate=44100,channels=2 ! "
            "lamemp3enc ! m.");
        // Set after the pipeline has succeeded, so a half-written AVI is not taken as a source.
        if (r.status == 0) source_ = avi;
    }
    void SetUp() override {
        if (source_.empty()) GTEST_SKIP() << "GStreamer, mkvtoolnix or mediainfo is missing";
    }
    static std::string source_;
};
std::string MovCopyTest::source_;

TEST_F(MovCopyTest, CopiedH264AndMp3ReadTheSameInEveryReader) {
    // The AVI as the independent readers see it is the reference for all three output formats, so
    // it is read once, ahead of the loop.
    const MkvView in = mkv_view(source_, "in");
    const std::vector<std::string> in_video = e2e::gst_pad_buffers(source_, "avidemux", "video_0", "in_video");
    const std::vector<std::string> in_audio = e2e::gst_pad_buffers(source_, "avidemux", "audio_0", "in_audio");
    // Fatal, because the code below takes in_video.at(0) and relies on the frame count for its
    // expected times.
    ASSERT_EQ(in_video.size(), size_t(VIDEO_FRAMES));
    ASSERT_GT(in_audio.size(), 10u);
    // Frame start times: 40 ms apart; MP3 frames 1152 samples apart.
    const std::vector<std::string> first = units_of_start_codes(in_video.at(0));
    // The parameter sets of the first access unit, kept to be looked up in the configuration
    // record of each output.
    std::string in_sps, in_pps;
    for (const std::string &u : first) {
        if ((u[0] & 0x1f) == 7) in_sps = u;
        if ((u[0] & 0x1f) == 8) in_pps = u;
    }
    ASSERT_FALSE(in_sps.empty() || in_pps.empty()) << "x264enc put no parameter sets in the first frame";
    std::vector<double> video_times, audio_times;
    // At 25 frames per second a frame lasts 1000 / 25 = 40 ms, so frame 29 starts at 1160 ms.
    for (int i = 0; i < VIDEO_FRAMES; i++) video_times.push_back(40.0 * i);
    // 1152 samples times 1000 ms over 44100 gives about 26.12 ms a frame; frame 10 starts near
    // 261.22 ms.
    for (size_t i = 0; i < in_audio.size(); i++) audio_times.push_back(1152000.0 * double(i) / 44100);

    for (const char *extension : {"mp4", "mov", "3gp"}) {
        SCOPED_TRACE(extension);
        const std::string out = work_path(std::string("copy.") + extension);
        e2e::RunResult run = run_converter({"-i", source_, "-vcodec", "copy", "-acodec", "copy", "-y", out});
        ASSERT_EQ(run.status, 0) << run.messages;

        // mkvmerge: the same payloads and timestamps as it reads from the AVI.
        const MkvView view = mkv_view(out, std::string("out_") + extension);
        EXPECT_NE(view.identify.find("AVC/H.264"), std::string::npos) << view.identify;
        EXPECT_NE(view.identify.find("\"MP3\""), std::string::npos) << view.identify;
        // Matches the empty error list exactly as mkvmerge formats it in its JSON.
        EXPECT_NE(view.identify.find("\"errors\": []"), std::string::npos) << view.identify;
        // The parameter sets may have moved out of the key frames into the
        // configuration; every other unit stays where it was.
        EXPECT_TRUE(without_headers(units_of_start_codes(view.payload[0])) ==
                    without_headers(units_of_start_codes(in.payload[0])))
            << "video payloads differ";
        EXPECT_TRUE(view.payload[1] == in.payload[1]) << "audio payloads differ";
        // Both listings come from the same tool by the same route, so equal timing has to give
        // identical text.
        for (int t = 0; t < 2; t++) EXPECT_EQ(view.timestamps[t], in.timestamps[t]) << "track " << t;

        // qtdemux: a valid configuration record, the same units per sample,
        // the same audio frames, and their times.
        e2e::RunResult caps = run_bash("gst-launch-1.0 -v filesrc location='" + out +
                                       "' ! qtdemux name=d d.video_0 ! fakesink 2>&1 | grep -o "
                                       "'stream-format=(string)avc.*codec_data=(buffer)01[0-9a-f]*'");
        ASSERT_EQ(caps.status, 0) << "no configuration record in the caps";
        // The record stores whole NAL units, header byte included, so the units taken from the
        // start codes appear in it unchanged.
        EXPECT_NE(caps.output.find(hex(in_sps)), std::string::npos) << caps.output;
        EXPECT_NE(caps.output.find(hex(in_pps)), std::string::npos) << caps.output;
        const std::vector<std::string> video = e2e::gst_pad_buffers(out, "qtdemux", "video_0", std::string("v_") + extension);
        // Fatal, since the loop below indexes in_video with the positions of video.
        ASSERT_EQ(video.size(), in_video.size());
        // The two sides are split differently: samples of the output carry lengths, those of the
        // AVI start codes.
        for (size_t i = 0; i < video.size(); i++)
            EXPECT_TRUE(without_headers(units_of_lengths(video[i])) ==
                        without_headers(units_of_start_codes(in_video[i])))
                << "frame " << i;
        EXPECT_TRUE(e2e::gst_pad_buffers(out, "qtdemux", "audio_0", std::string("a_") + extension) == in_audio)
            << "audio frames differ";
        const std::vector<double> vt = timestamps_of(out, "qtdemux", "video_0", std::string("vt_") + extension);
        const std::vector<double> at = timestamps_of(out, "qtdemux", "audio_0", std::string("at_") + extension);
        // The last line is the end of the track.
        ASSERT_EQ(vt.size(), video_times.size() + 1);
        // One entry more than there are frames, for the end of the track; the back() checks below
        // rely on it.
        ASSERT_EQ(at.size(), audio_times.size() + 1);
        // 30 frames of 40 ms end at 1200 ms. The tolerance of 1 ms here and below leaves room for
        // Matroska's rounding to whole milliseconds, as with 26.12 for the second MP3 frame.
        EXPECT_NEAR(vt.back(), 40.0 * VIDEO_FRAMES, 1.0);
        EXPECT_NEAR(at.back(), 1152000.0 * double(in_audio.size()) / 44100, 1.0);
        for (size_t i = 0; i < video_times.size(); i++) EXPECT_NEAR(vt[i], video_times[i], 1.0) << "video " << i;
        for (size_t i = 0; i < audio_times.size(); i++) EXPECT_NEAR(at[i], audio_times[i], 1.0) << "audio " << i;

        // mediainfo: the frame counts and the codecs.
        EXPECT_EQ(mediainfo(out, "Video;%Format% %FrameCount% %Width%x%Height%"), "AVC 30 160x120");
        EXPECT_EQ(mediainfo(out, "Audio;%Format% %FrameCount% %SamplingRate%"),
                  "MPEG Audio " + std::to_string(in_audio.size()) + " 44100");
    }
}

// Half a second at 44100 Hz is 22050 samples per channel, which is the 500 ms expected from
// mediainfo. The two channels carry different tones, so swapped channels would show in the
// comparison.
TEST_F(MovCopyTest, PcmFromWavKeepsEverySample) {
    if (!have_program("sox")) GTEST_SKIP() << "sox is missing";
    const std::string wav = work_path("tone.wav");
    e2e::RunResult made = run_bash("sox -n -r 44100 -c 2 -b 16 '" + wav + "' synth 0.5 sine 440 sine 660");
    ASSERT_EQ(made.status, 0) << made.messages;
    for (const char *extension : {"mov", "mp4"}) {
        SCOPED_TRACE(extension);
        const std::string out = work_path(std::string("pcm.") + extension);
        e2e::RunResult run = run_converter({"-i", wav, "-acodec", "copy", "-y", out});
        ASSERT_EQ(run.status, 0) << run.messages;
        const std::string back = work_path(std::string("pcm_back_") + extension + ".wav");
        // audioconvert brings whatever PCM layout qtdemux announces to S16LE, so the comparison is
        // about sample values and not about how the container stores them.
        e2e::RunResult r = run_bash("gst-launch-1.0 -q filesrc location='" + out +
                                    "' ! qtdemux ! audioconvert ! audio/x-raw,format=S16LE ! wavenc ! filesink "
                                    "location='" +
                                    back + "'");
        ASSERT_EQ(r.status, 0) << r.messages;
        EXPECT_EQ(e2e::sox_raw(back), e2e::sox_raw(wav));
        EXPECT_EQ(mediainfo(out, "Audio;%Format% %Channel(s)% %SamplingRate% %Duration%"), "PCM 2 44100 500");
    }
}

// The sample entry's channel count is all an MP3 track has to say how many
// channels it holds: a mono file copied into MP4 must not read back stereo.
TEST_F(MovCopyTest, Mp3KeepsItsChannelCount) {
    if (!have_program("sox") || !have_program("lame")) GTEST_SKIP() << "sox or lame is missing";
    for (int channels : {1, 2}) {
        // A full path without extension, from which the names of the WAV, MP3, copies and decoded
        // files are built. The channel count in it keeps the two rounds apart.
        const std::string name = work_path("mp3_" + std::to_string(channels) + "ch");
        // The lame mode follows the channel count: m for mono, j for joint stereo.
        e2e::RunResult made = run_bash("sox -n -r 44100 -c " + std::to_string(channels) + " -b 16 '" + name +
                                       ".wav' synth 0.5 sine 440 && lame --quiet -m " + (channels == 1 ? "m" : "j") +
                                       " '" + name + ".wav' '" + name + ".mp3'");
        ASSERT_EQ(made.status, 0) << made.messages;
        // MP3 is lossy, so the copies are not compared with the tone but with this direct decode
        // of the same MP3 by the same converter.
        e2e::RunResult direct = run_converter({"-i", name + ".mp3", "-y", name + "_direct.wav"});
        ASSERT_EQ(direct.status, 0) << direct.messages;
        for (const char *extension : {"mp4", "3gp", "mov"}) {
            SCOPED_TRACE(std::to_string(channels) + " channels, " + extension);
            const std::string out = name + "." + extension;
            e2e::RunResult run = run_converter({"-i", name + ".mp3", "-acodec", "copy", "-y", out});
            ASSERT_EQ(run.status, 0) << run.messages;
            // No parser or decoder stands behind qtdemux, so the count in the caps is what the
            // demuxer itself announces. The caps are printed more than once; head keeps the first
            // match.
            e2e::RunResult caps = run_bash("gst-launch-1.0 -v filesrc location='" + out +
                                           "' ! qtdemux ! fakesink 2>&1 | grep -o 'channels=(int)[0-9]*' | head -1");
            EXPECT_EQ(caps.output, "channels=(int)" + std::to_string(channels) + "\n");
            const std::string back = name + "_" + extension + ".wav";
            e2e::RunResult decoded = run_converter({"-i", out, "-y", back});
            ASSERT_EQ(decoded.status, 0) << decoded.messages;
            // Checks the count a second way, in the WAV the converter writes when it reads its own
            // copy back.
            EXPECT_EQ(run_bash("soxi -c '" + back + "'").output, std::to_string(channels) + "\n");
            EXPECT_TRUE(e2e::sox_raw(back) == e2e::sox_raw(name + "_direct.wav"));
        }
    }
}

TEST_F(MovCopyTest, Mp4WithReorderedFramesCopiesUnchanged) {
    // B-frames: presentation times differ from decoding times, the source
    // carries composition offsets and an edit list.
    const std::string source = work_path("bframes.mp4");
    e2e::RunResult made = run_bash(
        "gst-launch-1.0 -q videotestsrc num-buffers=" + std::to_string(VIDEO_FRAMES) +
        " ! video/x-raw,width=160,height=120,framerate=25/1 ! x264enc bframes=2 key-int-max=12 ! mp4mux name=m ! "
        "filesink location='" +
        source +
        "' audiotestsrc num-buffers=20 ! audio/x-raw,rate=44100,channels=2 ! "
        "lamemp3enc ! m.");
    ASSERT_EQ(made.status, 0) << made.messages;
    const std::vector<std::string> in_video = e2e::gst_pad_buffers(source, "qtdemux", "video_0", "src_video");
    const std::vector<std::string> in_audio = e2e::gst_pad_buffers(source, "qtdemux", "audio_0", "src_audio");
    // Taken from the source by the same pipeline that later reads the copy, so the two lists can
    // be compared for equality without working out the times of reordered frames.
    const std::vector<double> in_vt = timestamps_of(source, "qtdemux", "video_0", "src_vt");
    const std::vector<double> in_at = timestamps_of(source, "qtdemux", "audio_0", "src_at", "mpegaudioparse");
    ASSERT_EQ(in_video.size(), size_t(VIDEO_FRAMES));
    // ctts is the box that holds composition offsets. Without it in the source, the test would
    // pass without having covered reordering.
    ASSERT_NE(read_file(source).find("ctts"), std::string::npos) << "the source has no reordered frames";
    const MkvView in = mkv_view(source, "src");

    for (const char *extension : {"mp4", "mov"}) {
        SCOPED_TRACE(extension);
        const std::string out = work_path(std::string("round.") + extension);
        e2e::RunResult run = run_converter({"-i", source, "-vcodec", "copy", "-acodec", "copy", "-y", out});
        ASSERT_EQ(run.status, 0) << run.messages;
        EXPECT_NE(read_file(out).find("ctts"), std::string::npos);
        // Source and copy both hold length-prefixed samples, so whole buffers are compared,
        // parameter sets included, without splitting them into units.
        EXPECT_TRUE(e2e::gst_pad_buffers(out, "qtdemux", "video_0", std::string("rv_") + extension) == in_video)
            << "video samples differ";
        EXPECT_TRUE(e2e::gst_pad_buffers(out, "qtdemux", "audio_0", std::string("ra_") + extension) == in_audio)
            << "audio samples differ";
        EXPECT_EQ(timestamps_of(out, "qtdemux", "video_0", std::string("rvt_") + extension), in_vt);
        // Goes through mpegaudioparse because in_at did; the two lists are comparable only when
        // read the same way.
        EXPECT_EQ(timestamps_of(out, "qtdemux", "audio_0", std::string("rat_") + extension, "mpegaudioparse"), in_at);
        const MkvView view = mkv_view(out, std::string("round_") + extension);
        for (int t = 0; t < 2; t++) {
            EXPECT_TRUE(view.payload[t] == in.payload[t]) << "track " << t << " payload differs";
            EXPECT_EQ(view.timestamps[t], in.timestamps[t]) << "track " << t;
        }
        e2e::RunResult caps = run_bash("gst-launch-1.0 -v filesrc location='" + out +
                                       "' ! qtdemux name=d d.video_0 ! fakesink 2>&1 | grep -o "
                                       "'stream-format=(string)avc.*codec_data=(buffer)01[0-9a-f]*'");
        EXPECT_EQ(caps.status, 0) << "no configuration record in the caps";
    }
}

TEST_F(MovCopyTest, RawH264StreamBecomesLengthPrefixedSamples) {
    // x264enc hands out one access unit per buffer: kept one per file, and
    // joined they are the raw stream a file sink would write.
    const std::string dir = work_path("raw_units"), source = work_path("raw.h264");
    // The directory is emptied first because the loop below reads numbered files until one is
    // missing; leftovers of a longer run would be counted as frames.
    e2e::RunResult made =
        run_bash("rm -rf '" + dir + "' && mkdir '" + dir +
                 "' && gst-launch-1.0 -q videotestsrc num-buffers=" + std::to_string(VIDEO_FRAMES) +
                 " ! video/x-raw,width=160,height=120,framerate=25/1 ! x264enc bframes=2 key-int-max=12 ! "
                 "video/x-h264,stream-format=byte-stream ! multifilesink location='" +
                 dir + "/%06d'");
    ASSERT_EQ(made.status, 0) << made.messages;
    std::vector<std::string> in_video;
    std::string joined;
    // Ends at the first number whose file reads as empty. The pieces are joined in that order,
    // which is decoding order, the order in which samples are stored in the MP4 too.
    for (int i = 0;; i++) {
        char name[16];
        std::snprintf(name, sizeof name, "/%06d", i);
        std::string frame = read_file(dir + name);
        if (frame.empty()) break;
        in_video.push_back(frame);
        joined += frame;
    }
    e2e::write_file(source, joined);
    // Confirms one file per access unit, on which the comparison frame by frame depends.
    ASSERT_EQ(in_video.size(), size_t(VIDEO_FRAMES));

    const std::string out = work_path("raw_copy.mp4");
    e2e::RunResult run = run_converter({"-i", source, "-vcodec", "copy", "-y", out});
    ASSERT_EQ(run.status, 0) << run.messages;
    e2e::RunResult caps = run_bash("gst-launch-1.0 -v filesrc location='" + out +
                                   "' ! qtdemux name=d d.video_0 ! fakesink 2>&1 | grep -o "
                                   "'stream-format=(string)avc.*codec_data=(buffer)01[0-9a-f]*'");
    EXPECT_EQ(caps.status, 0) << "no configuration record in the caps";
    const std::vector<std::string> video = e2e::gst_pad_buffers(out, "qtdemux", "video_0", "raw_out");
    ASSERT_EQ(video.size(), in_video.size());
    // The converter had to find the access unit borders in the joined stream by itself; a wrong
    // cut would put units into a neighbouring sample and fail here, even with the right total of
    // frames.
    for (size_t i = 0; i < video.size(); i++)
        EXPECT_TRUE(without_headers(units_of_lengths(video[i])) == without_headers(units_of_start_codes(in_video[i])))
            << "frame " << i;
    EXPECT_EQ(mediainfo(out, "Video;%Format% %FrameCount% %Width%x%Height%"), "AVC 30 160x120");
}

}  // namespace
