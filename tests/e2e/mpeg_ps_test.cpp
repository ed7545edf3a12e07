// Program streams through the whole converter: mplex's streams copied into
// each program-stream flavour, read back by tstools, by mpeg2dec's
// demultiplexer and by the converter itself.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/e2e_helpers.h"

namespace {

using e2e::have_program;
using e2e::read_file;
using e2e::run_bash;
using e2e::run_converter;
using e2e::work_path;

// Elementary streams from mpeg2enc and twolame and their mplex stream, made once.
bool make_sources() {
    // -1 means not tried yet, 0 failed and 1 made. The 0 is stored before the tools are looked up,
    // so one failure is remembered and later tests skip without running the script again.
    static int made = -1;
    if (made >= 0) return made == 1;
    made = 0;
    for (const char *tool : {"gst-launch-1.0", "mpeg2enc", "mplex", "twolame", "sox"})
        if (!have_program(tool)) return false;
    // The && chain stops at the first failing step, so status 0 means that every file was written.
    // The two program streams differ in their video (-f 3 is MPEG-2, -f 0 is MPEG-1) and share one
    // MP2 file, which lets the tests compare against the files that went into mplex.
    const std::string script =
        "cd '" + e2e::work_dir() +
        "' && gst-launch-1.0 -q videotestsrc num-buffers=25 ! video/x-raw,format=I420,width=352,height=288,"
        "framerate=25/1 ! y4menc ! filesink location=ps_in.y4m && sed -i '1s/ C420 / C420jpeg /' ps_in.y4m"
        " && mpeg2enc -f 3 -b 2500 -o ps_v.m2v < ps_in.y4m && mpeg2enc -f 0 -o ps_v1.m1v < ps_in.y4m && sox -n -r "
        "48000 -c 2 -b 16 ps_a.wav synth 1 sine 440 "
        "vol 0.5 && twolame -b 192 ps_a.wav ps_a.mp2 && mplex -f 3 -o ps_src.mpg ps_v.m2v ps_a.mp2"
        " && mplex -f 0 -o ps_src1.mpg ps_v1.m1v ps_a.mp2";
    made = run_bash(script).status == 0 ? 1 : 0;
    return made == 1;
}

// The MPEG audio frames of a file the converter wrote as raw MP2: a leading
// ID3v2 tag, when there is one, is not audio.
std::string without_id3(const std::string &bytes) {
    // A tag header takes 10 bytes, so anything shorter is returned as it is and the size bytes
    // below can be read.
    if (bytes.size() < 10 || bytes.compare(0, 3, "ID3") != 0) return bytes;
    size_t size = 10;
    // Bytes 6 to 9 hold the tag length, 7 bits each with the highest first, so the shifts are 21,
    // 14, 7 and 0. Bytes 0, 0, 2, 1 give 2 * 128 + 1 = 257, and with the 10 header bytes the audio
    // starts at 267.
    for (int i = 6; i < 10; i++) size += size_t(uint8_t(bytes[size_t(i)]) & 0x7F) << (7 * (9 - i));
    // A length that runs past the end gives an empty string, because substr would throw for a
    // position beyond the size.
    return size <= bytes.size() ? bytes.substr(size) : std::string();
}

TEST(E2eMpegPs, VideoIsNamedByItsStreamNotByTheStreamId) {
    // Program streams name MPEG-1 and MPEG-2 video by one stream id: only the
    // missing sequence extension tells MPEG-1, and an AVI copy tags it so.
    if (!make_sources()) GTEST_SKIP() << "mjpegtools, twolame, sox or GStreamer missing";
    struct Case {
        const char *source;
        const char *codec;
        const char *tag;
        const char *caps;
    };
    const Case cases[] = {{"ps_src1.mpg", "Video: mpeg1video", "MPG1", "mpegversion=(int)1"},
                          {"ps_src.mpg", "Video: mpeg2video", "MPG2", "mpegversion=(int)2"}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.source);
        const std::string out = work_path(std::string(k.source) + ".avi");
        // With -an the AVI holds a single stream, so the first strf chunk found below is the
        // video's.
        const e2e::RunResult r = run_converter({"-y", "-i", work_path(k.source), "-an", "-vcodec", "copy", out});
        ASSERT_EQ(r.status, 0) << r.messages;
        EXPECT_NE(r.messages.find(k.codec), std::string::npos) << r.messages;
        const std::string avi = read_file(out);
        const size_t strf = avi.find("strf");
        ASSERT_NE(strf, std::string::npos);
        // The chunk's name and its size take 8 bytes, and the compression tag lies 16 bytes into
        // the bitmap header that follows.
        EXPECT_EQ(avi.substr(strf + 8 + 16, 4), k.tag);
        // GStreamer's demuxer gives a second opinion on the tag; only the first version it prints
        // is kept.
        const e2e::RunResult caps =
            run_bash("gst-launch-1.0 -v filesrc location='" + out +
                     "' ! avidemux ! fakesink 2>&1 | grep -o 'mpegversion=(int)[0-9]' | head -1");
        EXPECT_NE(caps.output.find(k.caps), std::string::npos) << caps.output;
    }
}

TEST(E2eMpegPs, AudioCopiedIntoEveryFlavourComesBackUnchanged) {
    if (!make_sources()) GTEST_SKIP() << "mjpegtools, twolame, sox or GStreamer missing";
    const std::string audio = read_file(work_path("ps_a.mp2"));
    // Without this, two empty files would compare as equal further down.
    ASSERT_FALSE(audio.empty());
    for (const char *format : {"mpeg", "vob", "vcd", "svcd", "dvd"}) {
        SCOPED_TRACE(format);
        const std::string out = work_path(std::string("ps_audio_") + format + ".mpg");
        e2e::RunResult r =
            run_converter({"-y", "-i", work_path("ps_src.mpg"), "-vn", "-acodec", "copy", "-f", format, out});
        ASSERT_EQ(r.status, 0) << r.messages;
        const std::string back = work_path(std::string("ps_audio_") + format + ".mp2");
        r = run_converter({"-y", "-i", out, "-acodec", "copy", "-f", "mp2", back});
        ASSERT_EQ(r.status, 0) << r.messages;
        // Compared inside EXPECT_TRUE so that a mismatch does not print whole binary files.
        EXPECT_TRUE(without_id3(read_file(back)) == audio);
        // psreport is an extra check: where it is missing, the byte comparison above still
        // decides.
        if (have_program("psreport")) {
            e2e::RunResult report = e2e::run({"psreport", "-notdvd", out});
            EXPECT_EQ(report.status, 0) << report.output;
        }
    }
}

TEST(E2eMpegPs, VideoAndAudioCopiedKeepTheirElementaryStreams) {
    if (!make_sources()) GTEST_SKIP() << "mjpegtools, twolame, sox or GStreamer missing";
    if (!have_program("extract_mpeg2") || !have_program("mpeg2dec")) GTEST_SKIP() << "mpeg2dec missing";
    struct Case {
        const char *source, *video, *format;  // an empty format: taken from the ".mpg" extension
    } cases[] = {{"ps_src.mpg", "ps_v.m2v", ""},     {"ps_src.mpg", "ps_v.m2v", "vob"},
                 {"ps_src.mpg", "ps_v.m2v", "svcd"}, {"ps_src.mpg", "ps_v.m2v", "dvd"},
                 {"ps_src1.mpg", "ps_v1.m1v", ""},   {"ps_src1.mpg", "ps_v1.m1v", "vcd"}};
    for (const Case &c : cases) {
        const std::string format = c.format;
        SCOPED_TRACE(std::string(c.source) + " " + format);
        const std::string video = read_file(work_path(c.video));
        // What mpeg2dec prints for the source is the yardstick: the copy has to decode to the same
        // checksums.
        const std::string reference = run_bash("mpeg2dec -s -o md5 '" + work_path(c.source) + "'").output;
        // Both cases with an empty format write ps_copy_.mpg. That works because -y overwrites it
        // and each case ends its checks before the next one starts.
        const std::string out = work_path("ps_copy_" + format + ".mpg");
        std::vector<std::string> args = {"-y", "-i", work_path(c.source), "-vcodec", "copy", "-acodec", "copy"};
        if (!format.empty()) args.insert(args.end(), {"-f", format});
        args.push_back(out);
        e2e::RunResult r = run_converter(args);
        ASSERT_EQ(r.status, 0) << r.messages;
        // extract_mpeg2 writes the video stream to its standard output, so the captured text is
        // compared with the encoder's file byte for byte.
        EXPECT_TRUE(run_bash("extract_mpeg2 '" + out + "'").output == video);
        EXPECT_EQ(run_bash("mpeg2dec -s -o md5 '" + out + "'").output, reference);
        // Our own reader takes the same video back out.
        const std::string back = work_path("ps_copy_back.m2v");
        // The MPEG-1 cases go through the mpeg2video raw format too; as the stream is only copied,
        // the same bytes must come out.
        r = run_converter({"-y", "-i", out, "-an", "-vcodec", "copy", "-f", "mpeg2video", back});
        ASSERT_EQ(r.status, 0) << r.messages;
        EXPECT_TRUE(read_file(back) == video);
    }
}

TEST(E2eMpegPs, DamagedStreamsEndWithoutCrashOrHang) {
    if (!make_sources()) GTEST_SKIP() << "mjpegtools, twolame, sox or GStreamer missing";
    const std::string whole = read_file(work_path("ps_src.mpg"));
    // The hole of zeros below starts at a third of the size and is 30000 bytes long, so it needs
    // about 45000 bytes to stay inside the string.
    ASSERT_GT(whole.size(), 50000u);
    std::vector<std::string> damaged;
    damaged.push_back(whole.substr(0, whole.size() / 2 + 11));  // cut inside a packet
    damaged.push_back(whole.substr(0, 2048 + 9));               // cut inside the second pack's headers
    std::string flipped = whole;
    // Inverts one byte in every 499, starting with the last byte of the first start code. As 499
    // is odd, the damage falls at shifting offsets within 2048-byte packs and reaches headers as
    // well as payload.
    for (size_t i = 3; i < flipped.size(); i += 499) flipped[i] = char(~flipped[i]);
    damaged.push_back(flipped);
    std::string zeroed = whole;  // a hole of zeros in the middle
    for (size_t i = whole.size() / 3; i < whole.size() / 3 + 30000; i++) zeroed[i] = 0;
    damaged.push_back(zeroed);
    for (size_t n = 0; n < damaged.size(); n++) {
        SCOPED_TRACE(n);
        const std::string in = work_path("ps_damaged_" + std::to_string(n) + ".mpg");
        e2e::write_file(in, damaged[n]);
        e2e::RunOptions options;
        // A run that hangs is ended after this many seconds and shows up as timed_out, so it
        // cannot block the suite.
        options.time_limit = 30;
        e2e::RunResult r = run_converter(
            {"-y", "-i", in, "-vcodec", "copy", "-acodec", "copy", "-f", "vob", work_path("ps_damaged_out.mpg")},
            options);
        EXPECT_FALSE(r.timed_out);
        EXPECT_GE(r.status, 0) << r.messages;  // an exit, not a signal
        // A sanitizer build can end with an ordinary exit status after a fault, so its report is
        // looked for in the messages as well.
        EXPECT_EQ(r.messages.find("Sanitizer"), std::string::npos) << r.messages;
    }
}

}  // namespace

namespace {

// Without a stream map a reader takes every video stream for MPEG video, so
// other video is refused when the file is begun, not written unreadable.
TEST(E2eMpegPs, OtherVideoIsRefusedWithAMessage) {
    const std::string y4m = work_path("ps_refuse.y4m");
    std::string clip = "YUV4MPEG2 W64 H48 F25:1 Ip A1:1 C420jpeg\n";
    // One 4:2:0 picture: 64 * 48 luma bytes, then 64 * 24 = 1536 bytes for two chroma planes of 32
    // * 24. The luma level steps through 16, 56 and 96, so the pictures differ.
    for (int i = 0; i < 3; i++) clip += "FRAME\n" + std::string(64 * 48, char(16 + 40 * i)) + std::string(64 * 24, char(128));
    ASSERT_TRUE(e2e::write_file(y4m, clip));
    for (const char *codec : {"mpeg4", "mpeg1video"}) {
        SCOPED_TRACE(codec);
        const std::string out = work_path(std::string("ps_refuse_") + codec + ".mpg");
        const e2e::RunResult r = run_converter({"-y", "-i", y4m, "-vcodec", codec, out});
        // The control case: the same clip is accepted as MPEG-1 video, which shows that the
        // refusal comes from the codec and not from the input.
        if (std::string(codec) == "mpeg1video") {
            EXPECT_EQ(r.status, 0) << r.messages;
            continue;
        }
        EXPECT_NE(r.status, 0) << r.messages;
        // The message uses the converter's own codec name, which is not the spelling given to
        // -vcodec.
        EXPECT_NE(r.messages.find("mpeg4part2 video cannot be stored in an MPEG program stream"), std::string::npos)
            << r.messages;
    }
}

}  // namespace

namespace {

// Audio is told apart by stream id alone: what has no id of its own would
// read back as MPEG audio, so it is refused; what has one comes back whole.
TEST(E2eMpegPs, AudioWithoutAStreamIdIsRefusedWithAMessage) {
    // Only sox is needed here, as the converter does the encoding, so this test runs even where
    // make_sources() fails.
    if (!have_program("sox")) GTEST_SKIP() << "sox missing";
    const std::string wav = work_path("ps_audio.wav");
    ASSERT_EQ(run_bash("sox -n -r 48000 -c 2 -b 16 '" + wav + "' synth 1 sine 440 vol 0.5").status, 0);
    struct Case {
        const char *codec;
        const char *refusal;  // nullptr: stored
    };
    // The refusals carry the converter's internal names: pcm_s16le on the command line is pcm16le
    // in the message.
    const Case cases[] = {
        {"aac", "aac audio cannot be stored in an MPEG program stream"},
        {"flac", "flac audio cannot be stored in an MPEG program stream"},
        {"pcm_s16le", "pcm16le audio cannot be stored in an MPEG program stream"},
        {"mp2", nullptr},
        {"ac3", nullptr},
        {"pcm_s16be", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.codec);
        const std::string out = work_path(std::string("ps_audio_") + c.codec + ".mpg");
        e2e::RunResult r = run_converter({"-y", "-i", wav, "-acodec", c.codec, "-f", "vob", out});
        if (c.refusal) {
            EXPECT_NE(r.status, 0) << r.messages;
            EXPECT_NE(r.messages.find(c.refusal), std::string::npos) << r.messages;
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.messages;
        const std::string back = work_path(std::string("ps_audio_") + c.codec + ".wav");
        // No input format or codec is given, so the reader has to recognise the audio from the
        // program stream itself.
        r = run_converter({"-y", "-i", out, back});
        ASSERT_EQ(r.status, 0) << r.messages;
        e2e::SoxInfo info;
        std::string error;
        ASSERT_TRUE(e2e::sox_info(back, info, error)) << error;
        EXPECT_EQ(info.channels, 2);
        // One second is 48000 samples per channel, but coded audio comes in whole frames: MP2
        // needs 42 frames of 1152, or 48384 samples, and AC-3 32 frames of 1536, or 49152. The
        // tolerance leaves room for that padding.
        EXPECT_NEAR(double(info.samples), 48000.0, 2000.0);
    }
}

}  // namespace
