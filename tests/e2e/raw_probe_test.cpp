// Raw elementary streams are found by their content: each file read under a
// name without an extension and from a pipe opens as the same format, and
// gives the same packets or decoded output, as under its own extension; files
// of other formats are not taken for any of these streams.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "codecs/audio/aac_stream_helpers.h"
#include "codecs/blockvideo/xvid_helpers.h"
#include "codecs/h264/x264_helpers.h"
#include "e2e_helpers.h"

namespace {

using e2e::run_bash;
using e2e::run_converter;
using e2e::work_path;

// Makes sample streams in memory or with external tools, runs the converter on them and judges it
// by its log and output. In the first test each sample goes through open_to_checksums three times;
// the run under the proper extension is the reference that the bare-named and piped runs must
// equal in exit status and checksums. The second test asks only for the log, giving the converter
// an input and no output. Both tests take the format name from the log's wording through
// input_format, so a change to those messages breaks them. Samples are exchanged through files in
// the work directory.
std::string as_text(const std::vector<uint8_t> &bytes) { return std::string(bytes.begin(), bytes.end()); }

// The format name of the "Input #0, NAME, from" line; "" when none.
std::string input_format(const std::string &messages) {
    const std::string mark = "Input #0, ";
    size_t at = messages.find(mark);
    if (at == std::string::npos) return "";
    at += mark.size();
    // The quote is part of the searched text, so commas inside the name stay in it:
    // "mov,mp4,m4a,3gp,3g2,mj2,psp" comes back whole.
    size_t end = messages.find(", from '", at);
    return end == std::string::npos ? "" : messages.substr(at, end - at);
}

// The demuxer that logged "[NAME @ 0x...]" first: the format of an input
// that failed after it was opened.
std::string logging_format(const std::string &messages) {
    // The newline is part of the match, so a bracket opening the very first line of the log is not
    // seen. In "\n[dts @ 0x55", at is 0 and end is 5, which gives substr(2, 3), "dts".
    size_t at = messages.find("\n[");
    if (at == std::string::npos) return "";
    size_t end = messages.find(" @ 0x", at);
    return end == std::string::npos ? "" : messages.substr(at + 2, end - at - 2);
}

struct Opened {
    // Stays -1 until a run has filled it in.
    int status = -1;
    // Empty when the log matches neither of the two patterns above.
    std::string format;
    std::string checksums;  // framecrc lines of the output
    std::string messages;
};

// Converts input (a path, or "-" with stdin_path) to per-packet checksums.
Opened open_to_checksums(const std::string &input, const std::string &stdin_path, bool copy, const std::string &tag) {
    // The tag keeps the named, bare and piped outputs of a sample in separate files.
    const std::string out = work_path(tag + ".crc");
    std::vector<std::string> args = {"-y", "-i", input};
    if (copy) args.insert(args.end(), {"-acodec", "copy", "-vcodec", "copy"});
    args.insert(args.end(), {"-f", "framecrc", out});
    e2e::RunOptions options;
    // Matters for input "-", where it names the file fed to standard input; runs on a path pass an
    // empty string.
    options.stdin_path = stdin_path;
    e2e::RunResult r = run_converter(args, options);
    Opened o;
    o.status = r.status;
    o.format = input_format(r.messages);
    // The order matters: the "Input #0" line names the input's format outright, while a bracketed
    // prefix names whichever component logged first, so it is only the fallback.
    if (o.format.empty()) o.format = logging_format(r.messages);
    // Read whatever the exit status, so that runs which fail are also compared by what they wrote.
    o.checksums = e2e::read_file(out);
    o.messages = r.messages;
    return o;
}

// DTS core frames of a fixed size with zero payloads (no DTS encoder is
// packaged): 16 blocks of 32 samples, stereo, 48 kHz.
std::string dts_frames(int count, int frame_size, bool little_endian) {
    std::string out;
    for (int k = 0; k < count; k++) {
        std::string f(static_cast<size_t>(frame_size), '\0');
        // These are coded header values, not plain quantities: the size and block count are stored
        // less one (1023 for a 1024-byte frame, 15 for 16 blocks), and amode and sfreq are table
        // indices.
        const int fsize = frame_size - 1, blocks = 15, amode = 2, sfreq = 13, rate = 15;
        // The first four bytes are the DTS core sync word; the fields after it straddle byte
        // borders. For 1024-byte frames fsize is 0x3FF, split as 0 in the low two bits of byte 5,
        // 0x3F in byte 6 and 0xF in the high half of byte 7. Fourteen bits limit frame_size to
        // 16384.
        const uint8_t h[10] = {0x7F,
                               0xFE,
                               0x80,
                               0x01,
                               static_cast<uint8_t>(0x80 | (blocks >> 6 & 1)),  // normal frame, no deficit samples
                               static_cast<uint8_t>((blocks & 0x3F) << 2 | (fsize >> 12 & 3)),
                               static_cast<uint8_t>(fsize >> 4),
                               static_cast<uint8_t>((fsize & 0xF) << 4 | (amode >> 2)),
                               static_cast<uint8_t>((amode & 3) << 6 | sfreq << 2 | (rate >> 3)),
                               static_cast<uint8_t>((rate & 7) << 5)};
        for (int i = 0; i < 10; i++) f[i] = static_cast<char>(h[i]);
        // Adding k makes successive frames differ, so lost or reordered ones change the checksums.
        // The mask keeps each byte below 0x80, so the 0xFE of the sync word cannot appear and no
        // false frame start arises inside the payload, in either byte order.
        for (int i = 10; i < frame_size; i++) f[i] = static_cast<char>((i * 37 + k) & 0x7F);
        // Swaps the bytes of each 16-bit word, header included, so the sync word starts FE 7F
        // instead of 7F FE. With an odd size the last byte would stay where it is.
        if (little_endian)
            for (int i = 0; i + 1 < frame_size; i += 2) std::swap(f[i], f[i + 1]);
        out += f;
    }
    return out;
}

TEST(E2eRawProbe, StreamsAreFoundWithoutTheirExtension) {
    for (const char *tool : {"cjpeg", "gst-launch-1.0"})
        if (!e2e::have_program(tool)) GTEST_SKIP() << tool << " is not installed";
    struct Case {
        const char *name;
        const char *extension;
        const char *format;  // the demuxer that must open it
        bool copy;           // no decoder: the stream is copied, or fails alike
        std::string bytes;
    };
    std::vector<Case> cases;
    // A non-fatal check is used because the fatal ASSERT macros cannot stand in a lambda that
    // returns a value. If encoding leaves no bytes, the emptiness check in the loop below stops
    // the test.
    auto x264 = [](X264Settings s) {
        X264Stream stream;
        std::string error;
        EXPECT_TRUE(x264_encode(s, &stream, &error)) << error;
        return as_text(stream.elementary);
    };
    X264Settings baseline;
    baseline.frames = 8;
    cases.push_back({"h264_baseline", "264", "h264", false, x264(baseline)});
    X264Settings high;
    high.frames = 8;
    high.profile = "high";
    high.cabac = true;
    high.bframes = 2;
    high.transform8x8 = true;
    high.width = 320;
    high.height = 240;
    cases.push_back({"h264_high_cabac", "h264", "h264", false, x264(high)});
    cases.push_back({"aac_stereo_44k", "aac", "aac", false,
                     as_text(voaac_encode_adts(aac_test_signal(44100, 2, 22050), 44100, 2, 128000))});
    cases.push_back({"aac_mono_16k", "aac", "aac", false,
                     as_text(voaac_encode_adts(aac_test_signal(16000, 1, 8000), 16000, 1, 24000))});
    cases.push_back({"aac_short", "aac", "aac", false,
                     as_text(voaac_encode_adts(aac_test_signal(48000, 2, 4800), 48000, 2, 96000))});
    cases.push_back({"dts_big_endian", "dts", "dts", true, dts_frames(12, 1024, false)});
    cases.push_back({"dts_little_endian", "dts", "dts", true, dts_frames(12, 1024, true)});
    {
        // Only the "ajkg" signature and the version byte are Shorten; the rest is an arithmetic
        // pattern. That suffices because copy cases need not succeed, only behave the same in all
        // three runs.
        std::string shn = "ajkg\x02";
        for (int i = 0; i < 3000; i++) shn += static_cast<char>((i * 131) >> 3);
        cases.push_back({"shorten", "shn", "shn", true, shn});
    }
    // Motion JPEG: cjpeg pictures one after another, and GStreamer's jpegenc
    // pictures of a test scene (bigger than the first probe size).
    const std::string dir = work_path("raw_probe_jpeg");
    ASSERT_EQ(run_bash("mkdir -p " + dir).status, 0);
    for (int k = 1; k <= 3; k++) {
        std::string ppm = "P6\n96 64\n255\n";
        // The k term changes the horizontal slope, so the three pictures differ. (x ^ y) & 8 is 0
        // or 8, which adds 0 or 88 in a checkerboard of 8-pixel squares; sums over 255 wrap.
        for (int y = 0; y < 64; y++)
            for (int x = 0; x < 96; x++)
                for (int c = 0; c < 3; c++)
                    ppm += static_cast<char>((x * (5 + k) + y * (2 + c) + ((x ^ y) & 8) * 11) & 255);
        ASSERT_TRUE(e2e::write_file(dir + "/p" + std::to_string(k) + ".ppm", ppm));
    }
    // Without the "exit 1" the loop would report only the last cjpeg's status, and an earlier
    // failure would go unnoticed. Plain concatenation is enough, as raw Motion JPEG has no
    // container around its pictures.
    e2e::RunResult made =
        run_bash("cd " + dir +
                 " && for k in 1 2 3; do cjpeg -quality 85 -outfile p$k.jpg p$k.ppm || exit 1; done"
                 " && cat p1.jpg p2.jpg p3.jpg > cjpeg.mjpeg"
                 " && gst-launch-1.0 -q videotestsrc num-buffers=5 pattern=ball ! video/x-raw,width=320,height=240 ! "
                 "jpegenc quality=90 ! filesink location=gst.mjpeg");
    ASSERT_EQ(made.status, 0) << made.messages;
    cases.push_back({"mjpeg_cjpeg", "mjpeg", "mjpeg", false, e2e::read_file(dir + "/cjpeg.mjpeg")});
    cases.push_back({"mjpeg_gstreamer", "mjpg", "mjpeg", false, e2e::read_file(dir + "/gst.mjpeg")});

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // An empty sample could make all three runs fail alike and so agree without testing
        // anything.
        ASSERT_FALSE(c.bytes.empty());
        const std::string named = work_path(std::string(c.name) + "." + c.extension);
        // No dot in this name, as in "aac_short_data", so only the content can identify the
        // stream.
        const std::string bare = work_path(std::string(c.name) + "_data");
        ASSERT_TRUE(e2e::write_file(named, c.bytes));
        ASSERT_TRUE(e2e::write_file(bare, c.bytes));
        const Opened by_name = open_to_checksums(named, "", c.copy, std::string(c.name) + "_named");
        // Decodable samples must really decode here; otherwise the comparisons below could pass on
        // three equal failures.
        if (!c.copy) {
            ASSERT_EQ(by_name.status, 0) << by_name.messages;
            ASSERT_FALSE(by_name.checksums.empty());
        }
        EXPECT_EQ(by_name.format, c.format) << by_name.messages;
        const Opened by_content = open_to_checksums(bare, "", c.copy, std::string(c.name) + "_bare");
        EXPECT_EQ(by_content.status, by_name.status) << by_content.messages;
        EXPECT_EQ(by_content.format, c.format) << by_content.messages;
        EXPECT_EQ(by_content.checksums, by_name.checksums);
        // Here the input name is just "-". Equal checksums also show that the bytes read to
        // recognise the format still reach the demuxer.
        const Opened piped = open_to_checksums("-", bare, c.copy, std::string(c.name) + "_piped");
        EXPECT_EQ(piped.status, by_name.status) << piped.messages;
        EXPECT_EQ(piped.format, c.format) << piped.messages;
        EXPECT_EQ(piped.checksums, by_name.checksums);
    }
}

// Files of other formats keep their own reader (or stay unknown), whatever
// their name, and are never opened as one of the raw streams.
TEST(E2eRawProbe, OtherFormatsAreNotTakenForRawStreams) {
    for (const char *tool :
         {"gst-launch-1.0", "mpeg2enc", "mplex", "ps2ts", "lame", "sox", "cjpeg", "convert", "twolame"})
        if (!e2e::have_program(tool)) GTEST_SKIP() << tool << " is not installed";
    const std::string dir = work_path("raw_probe_others");
    // The steps build on each other: ps.mpg needs v.m2v and a.mp2, and ts.ts is made from ps.mpg.
    // The && chain lets any failure reach the status. sed edits only the header line, giving
    // mpeg2enc an explicit chroma siting. v.avi carries JPEG pictures and v.mp4 H.264 video, so
    // the container must win over a raw stream it holds.
    e2e::RunResult made = run_bash(
        "mkdir -p " + dir + " && cd " + dir +
        " && gst-launch-1.0 -q videotestsrc num-buffers=12 ! video/x-raw,format=I420,width=160,height=96,"
        "framerate=25/1 ! y4menc ! filesink location=v.y4m && sed -i '1s/ C420[a-z]* / C420jpeg /' v.y4m"
        " && mpeg2enc -v 0 -f 0 -o v.m1v < v.y4m && mpeg2enc -v 0 -f 3 -b 900 -o v.m2v < v.y4m"
        " && sox -V1 -n -r 48000 -c 2 -b 16 a.wav synth 1 sine 500 && twolame --quiet -b 160 a.wav a.mp2"
        " && mplex -v 0 -f 3 -o ps.mpg v.m2v a.mp2 && ps2ts -q ps.mpg ts.ts"
        " && lame --quiet -b 128 a.wav a.mp3"
        " && gst-launch-1.0 -q videotestsrc num-buffers=10 ! video/x-raw,width=160,height=96 ! jpegenc ! avimux ! "
        "filesink location=v.avi"
        " && gst-launch-1.0 -q videotestsrc num-buffers=10 ! video/x-raw,width=160,height=96 ! x264enc ! mp4mux "
        "faststart=true ! "
        "filesink location=v.mp4"
        " && convert -size 96x64 gradient:red-blue i.ppm && cjpeg -outfile i.jpg i.ppm && convert i.ppm i.png");
    ASSERT_EQ(made.status, 0) << made.messages;
    // MPEG-4 video by xvidcore, AC-3 by our own encoder (none is packaged).
    XvidSettings xs;
    xs.frames = 6;
    XvidStream xvid;
    std::string error;
    ASSERT_TRUE(xvid_encode(xs, &xvid, &error)) << error;
    ASSERT_TRUE(e2e::write_file(dir + "/v.m4v", as_text(xvid.elementary)));
    // Needs the a.wav made by the script above.
    e2e::RunResult ac3 = run_converter({"-y", "-i", dir + "/a.wav", "-acodec", "ac3", dir + "/a.ac3"});
    ASSERT_EQ(ac3.status, 0) << ac3.messages;
    // The fixed seed gives the same 65536 bytes on every run, so a false detection can be
    // reproduced.
    std::mt19937 random(11);
    std::string noise(1 << 16, '\0');
    for (char &b : noise) b = static_cast<char>(random() & 0xFF);
    ASSERT_TRUE(e2e::write_file(dir + "/noise.bin", noise));

    // MP2 is expected under the name "mp3" and both MPEG video versions under "mpegvideo". A
    // single JPEG picture must stay unknown, not pass as Motion JPEG.
    struct Case {
        const char *file;
        const char *format;  // what it must open as; "" for an unknown format
    } cases[] = {
        {"ps.mpg", "mpeg"},
        {"ts.ts", "mpegts"},
        {"v.m1v", "mpegvideo"},
        {"v.m2v", "mpegvideo"},
        {"v.m4v", "m4v"},
        {"a.mp3", "mp3"},
        {"a.mp2", "mp3"},
        {"a.ac3", "ac3"},
        {"a.wav", "wav"},
        {"v.avi", "avi"},
        {"v.mp4", "mov,mp4,m4a,3gp,3g2,mj2,psp"},
        {"i.jpg", ""},
        {"i.png", ""},
        {"noise.bin", ""},
        {"v.y4m", "yuv4mpeg"},
    };
    // The formats of the first test's samples; a format added there belongs here too.
    const std::vector<std::string> raw = {"h264", "aac", "dts", "mjpeg", "shn"};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        // The suffix spoils the extension, turning "v.m2v" into "v.m2v_data".
        const std::string bare = dir + "/" + c.file + "_data";
        ASSERT_EQ(run_bash("cp '" + dir + "/" + c.file + "' '" + bare + "'").status, 0);
        for (const std::string &input : {bare, std::string("-")}) {
            e2e::RunOptions options;
            if (input == "-") options.stdin_path = bare;
            // With no output named, the exit status says nothing useful here and is not checked;
            // the log alone decides.
            e2e::RunResult r = run_converter({"-i", input}, options);
            const std::string format = input_format(r.messages);
            for (const std::string &name : raw) EXPECT_NE(format, name) << r.messages;
            // An unknown format leaves no "Input #0" line, but so would other failures, hence the
            // search for the message itself.
            if (*c.format)
                EXPECT_EQ(format, c.format) << r.messages;
            else
                EXPECT_NE(r.messages.find("unknown format"), std::string::npos) << r.messages;
        }
    }
}

}  // namespace
