// What the converter says when it cannot go on: the cause by name (the
// codec, the refused setting, the system's reason, the damaged input), never
// a guess; and the lines of an ordinary run carry no false alarm.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e_helpers.h"

namespace {

using e2e::have_program;
using e2e::run_bash;
using e2e::run_converter;
using e2e::work_path;

// Makes a file with a shell command; false when a tool it needs is missing
// or the command fails.
bool make(const std::string &script, const std::vector<const char *> &tools) {
    // The tools are looked up before the script runs, so a missing one gives false without leaving
    // a half-made file. With an empty list the loop does nothing and only the script's own status
    // decides.
    for (const char *tool : tools)
        if (!have_program(tool)) return false;
    return run_bash(script).status == 0;
}

// One run of the converter with the outcome it must have. The tests fill it by position, so a
// field added or moved here shifts the meaning of each initialiser list below.
struct Case {
    const char *name;
    std::vector<std::string> args;
    // Compared exactly: the refusals below expect 1 and the ordinary runs 0, so an end by a signal
    // or another code does not pass as a proper refusal.
    int status;
    std::vector<std::string> said;      // every one of these appears
    std::vector<std::string> not_said;  // none of these does
};

// Runs one case and compares status and messages. It uses only EXPECT checks, so a case that fails
// is reported under its name and the caller's loop still reaches the ones after it.
void check(const Case &c) {
    SCOPED_TRACE(c.name);
    e2e::RunResult r = run_converter(c.args);
    EXPECT_EQ(r.status, c.status) << r.messages;
    // Plain, case-sensitive substring search over the whole message text: order and line breaks
    // between the expected pieces do not matter, but a changed capital letter does.
    for (const std::string &text : c.said)
        EXPECT_NE(r.messages.find(text), std::string::npos) << text << "\n" << r.messages;
    for (const std::string &text : c.not_said)
        EXPECT_EQ(r.messages.find(text), std::string::npos) << text << "\n" << r.messages;
}

// Has to be a std::string, because the pipelines are joined to it with + and two literals cannot
// be added. The trailing space separates the options from the pipeline.
const std::string gst = "gst-launch-1.0 -q ";

// Inputs are made first and their cases gathered in one list, which runs at the end. Only sox is
// required; a case that depends on another tool is added only when its input could be made, so a
// missing tool shortens the list instead of failing the test.
TEST(E2eMessages, FailuresNameTheirCause) {
    if (!have_program("sox")) GTEST_SKIP() << "sox is not installed";
    const std::string wav44 = work_path("m_44k.wav");
    const std::string wav8 = work_path("m_8k.wav");
    // The tool list is empty because sox was checked above. From here on a failing sox command is
    // a real failure and stops the test.
    ASSERT_TRUE(make("sox -V1 -n -r 44100 -c 2 -b 16 '" + wav44 + "' synth 0.5 sine 440", {}));
    ASSERT_TRUE(make("sox -V1 -n -r 8000 -c 1 -b 16 '" + wav8 + "' synth 0.5 sine 440", {}));
    // Six channels are more than the two MP3 can code.
    const std::string wav6 = work_path("m_6ch.wav");
    ASSERT_TRUE(make("sox -V1 -n -r 44100 -c 6 -b 16 '" + wav6 + "' synth 0.2 sine 440", {}));
    // Nine is the first count beyond the 1..8 that the FLAC case expects to be named.
    const std::string wav9 = work_path("m_9ch.wav");
    ASSERT_TRUE(make("sox -V1 -n -r 44100 -c 9 -b 16 '" + wav9 + "' synth 0.2 sine 440", {}));
    const std::string directory = work_path("m_a_directory");
    // The result is not checked: a directory left by an earlier run serves just as well.
    mkdir(directory.c_str(), 0755);

    std::vector<Case> cases = {
        {"an encoder refusing its bit rate names it and the rates it takes",
         {"-y", "-i", wav44, "-ab", "5000k", work_path("m_rate.mp2")},
         1,
         {"bit rate 5000 kbit/s is not a layer II rate at 44100 Hz",
          "32 48 56 64 80 96 112 128 160 192 224 256 320 384", "Cannot open the encoder mp2 of output stream #0.0"},
         {"does not take?"}},
        {"GSM without its one bit rate says which it needs",
         {"-y", "-i", wav8, "-acodec", "libgsm_ms", work_path("m_gsm.wav")},
         1,
         {"13000 bit/s", "Cannot open the encoder libgsm_ms"},
         {"does not take?"}},
        {"a library encoder refusing the channel count",
         {"-y", "-i", wav6, "-acodec", "libmp3lame", work_path("m_6ch.mp3")},
         1,
         {"MP3 codes 1 or 2 channels, not 6", "Cannot open the encoder libmp3lame"},
         {"does not take?"}},
        {"an encoder of our own refusing the channel count",
         {"-y", "-i", wav9, "-acodec", "flac", work_path("m_9ch.flac")},
         1,
         {"9 channels is outside 1..8", "Cannot open the encoder flac"},
         {"does not take?"}},
        {"a directory as input",
         {"-y", "-i", directory, work_path("m_dir.wav")},
         1,
         {"is a directory"},
         {"unknown format"}},
        {"an output in a directory that does not exist",
         {"-y", "-i", wav8, work_path("m_no_such_dir/out.wav")},
         1,
         {"no such file or directory"},
         {"could not be opened"}},
    };
    // Root may write anywhere the permissions forbid; the kernel's own tree
    // refuses new files to everyone.
    if (access("/sys", F_OK) == 0)
        cases.push_back({"an output in a directory nobody may write to",
                         {"-y", "-i", wav8, "-f", "wav", "/sys/m_out.wav"},
                         1,
                         {"/sys/m_out.wav: permission denied"},
                         {"could not be opened"}});
    // The immutable flag stops even root from creating files inside. Setting it needs privileges
    // and a file system that supports it, so the case is added only when chattr succeeds. The flag
    // must stay set until the cases have run.
    const std::string frozen = work_path("m_frozen");
    mkdir(frozen.c_str(), 0755);
    if (have_program("chattr") && run_bash("chattr +i '" + frozen + "' 2>/dev/null").status == 0) {
        cases.push_back({"an output in an immutable directory",
                         {"-y", "-i", wav8, frozen + "/out.wav"},
                         1,
                         {frozen + "/out.wav: permission denied"},
                         {"could not be opened"}});
    }

    const std::string vorbis = work_path("m_vorbis.ogg");
    // A false result, from a missing tool or a failed command, drops just this case and lets the
    // rest of the test go on.
    if (make("oggenc -Q '" + wav44 + "' -o '" + vorbis + "'", {"oggenc"}))
        cases.push_back({"a codec without a decoder is named",
                         {"-y", "-i", vorbis, work_path("m_vorbis.wav")},
                         1,
                         {"No decoder for vorbis"},
                         {"codec id 0x"}});
    const std::string wavpack = work_path("m_wavpack.wv");
    if (make("wavpack -q '" + wav44 + "' -o '" + wavpack + "'", {"wavpack"}))
        cases.push_back({"another one",
                         {"-y", "-i", wavpack, work_path("m_wavpack.wav")},
                         1,
                         {"No decoder for wavpack"},
                         {"codec id 0x"}});
    // Raw pictures in AVI relabelled as VP6, which nothing here decodes.
    const std::string vp6 = work_path("m_vp6.avi");
    // Both codes are four bytes long, so the replacement moves nothing and the sizes and offsets
    // stored in the AVI still hold. The && keeps perl from running on a file the pipeline failed
    // to write.
    if (make(gst +
                 "videotestsrc num-buffers=5 ! video/x-raw,format=I420,width=352,height=288 ! avimux ! filesink "
                 "location='" +
                 vp6 + "' && perl -pi -e 's/I420/VP62/g' '" + vp6 + "'",
             {"gst-launch-1.0", "perl"}))
        cases.push_back({"a picture codec without a decoder is named, not its unknown layout",
                         {"-y", "-i", vp6, work_path("m_vp6.y4m")},
                         1,
                         {"No decoder for vp6"},
                         {"Cannot convert pictures", " ? ", "codec id 0x"}});

    // GStreamer's Theora (4:4:4 here) with its identification header's pixel
    // format made the reserved value 1, which our decoder refuses. The packet
    // starts the file's first page, 28 bytes in; the format is bits 4 and 3
    // of its byte 41.
    const std::string theora = work_path("m_theora.ogg");
    if (make(gst +
                 "videotestsrc num-buffers=5 ! video/x-raw,width=352,height=288 ! theoraenc ! oggmux ! filesink "
                 "location='" +
                 theora + "'",
             {"gst-launch-1.0"})) {
        std::string bytes = e2e::read_file(theora);
        // Guards the access to byte 69 below, which is 28 bytes of page header plus byte 41 of the
        // packet.
        ASSERT_GT(bytes.size(), 70u);
        // The packet opens with one type byte at 28 and then the word theora at 29. Finding it
        // there proves the page header has the expected length, so that the fixed offset below
        // really hits the pixel format.
        ASSERT_EQ(bytes.compare(29, 6, "theora"), 0);
        // 0x18 masks bits 4 and 3; clearing them and setting 0x08 leaves the two-bit value 1. A
        // byte of 0x18, format 3 or 4:4:4, becomes 0x08, and the other six bits keep their values.
        bytes[69] = char((bytes[69] & ~0x18) | 0x08);
        const std::string reserved = work_path("m_theora_reserved.ogg");
        e2e::write_file(reserved, bytes);
        cases.push_back({"a picture codec whose decoder refuses the stream fails",
                         {"-y", "-i", reserved, work_path("m_theora.y4m")},
                         1,
                         {"pixel format 1 is reserved"},
                         {"codec id 0x"}});
    }

    const std::string mp4 = work_path("m_whole.mp4");
    if (make(gst +
                 "videotestsrc num-buffers=20 ! video/x-raw,format=I420,width=64,height=48 ! x264enc ! mp4mux ! "
                 "filesink location='" +
                 mp4 + "'",
             {"gst-launch-1.0"})) {
        const std::string whole = e2e::read_file(mp4);
        // Makes both cuts real ones: above 2000 bytes, the first 1500 are a true part of the file,
        // and dropping the last 100 leaves more than 1900, so the second cut always lies behind
        // the first.
        ASSERT_GT(whole.size(), 2000u);
        // Cut inside the media data, and inside the movie header behind it.
        const std::string in_media = work_path("m_cut_media.mp4");
        const std::string in_movie = work_path("m_cut_movie.mp4");
        e2e::write_file(in_media, whole.substr(0, 1500));
        // The movie header stands at the end of the file, so losing the last 100 bytes damages it
        // while the media data before it stays whole.
        e2e::write_file(in_movie, whole.substr(0, whole.size() - 100));
        // Both cuts must give the same explanation. They can share one output path because the
        // cases run one after another.
        for (const std::string &cut : {in_media, in_movie})
            cases.push_back({"a truncated MP4",
                             {"-y", "-i", cut, work_path("m_cut.y4m")},
                             1,
                             {"truncated", "no movie header"},
                             {"could not be opened"}});
    }

    // H.264 in an AVI whose parameter sets were overwritten (their units
    // made filler): FLV cannot store a stream without them.
    const std::string avi = work_path("m_h264.avi");
    if (make(gst +
                 "videotestsrc num-buffers=10 ! video/x-raw,format=I420,width=64,height=48 ! x264enc ! avimux ! "
                 "filesink location='" +
                 avi + "'",
             {"gst-launch-1.0"})) {
        std::string damaged = e2e::read_file(avi);
        int overwritten = 0;
        // The low five bits of an H.264 unit's first byte are its type: 0x67 gives 7, a sequence
        // parameter set, and 0x68 gives 8, a picture parameter set.
        for (const char type : {'\x67', '\x68'}) {
            // The length 3 must be given: the literal begins with zero bytes, and without it the
            // string would end up empty. Four-byte start codes are found too, since their last
            // three bytes are the same.
            const std::string unit = std::string("\0\0\1", 3) + type;
            for (size_t at = damaged.find(unit); at != std::string::npos; at = damaged.find(unit, at + 1)) {
                // 0x0c is type 12, filler data. Only this byte changes, so the unit keeps its
                // length and the AVI's chunk sizes remain right.
                damaged[at + 3] = '\x0c';
                overwritten++;
            }
        }
        // At least one unit of each type is expected, hence two. Without this check an unexpected
        // stream layout would leave the file undamaged and the cases below would test nothing.
        ASSERT_GE(overwritten, 2);
        const std::string lost = work_path("m_lost.avi");
        e2e::write_file(lost, damaged);
        // With the stream copied, no decoder meets the damage first; it shows when the muxer needs
        // the parameter sets. The message must then point back to the input by number and path.
        cases.push_back({"a damaged input that fails at the output's header",
                         {"-y", "-i", lost, "-vcodec", "copy", work_path("m_lost.flv")},
                         1,
                         {"Cannot write the header of output file #0", "input #0 (" + lost + ")"},
                         {"does not take?"}});
        // Matroska writes its track headers only at the end.
        cases.push_back({"the same where the header is written last",
                         {"-y", "-i", lost, "-vcodec", "copy", work_path("m_lost.mkv")},
                         1,
                         {"Cannot finish output file #0", "input #0 (" + lost + ")"},
                         {"Invalid argument"}});
    }

    for (const Case &c : cases) check(c);
    // Has to follow the loop, since the immutable case relies on the flag. Clearing it lets the
    // directory be deleted again; where it was never set, the ignored result makes this harmless.
    run_bash("chattr -i '" + frozen + "' 2>/dev/null");
}

// The counterpart of the failures: runs that succeed must print their normal lines without
// warnings or names that do not apply. Once GStreamer is found, a pipeline that cannot be built
// fails the test and does not skip it.
TEST(E2eMessages, OrdinaryRunsRaiseNoFalseAlarm) {
    if (!have_program("gst-launch-1.0")) GTEST_SKIP() << "GStreamer is not installed";
    // The demonstration's file: H.264 and MP3 from GStreamer in an AVI, both
    // copied into MP4.
    const std::string avi = work_path("m_demo.avi");
    // The muxer is named mux so that the video and audio branches can both link to it.
    ASSERT_TRUE(make(gst +
                         "videotestsrc num-buffers=25 ! video/x-raw,format=I420,width=160,height=120,framerate=25/1 "
                         "! x264enc ! mux. audiotestsrc num-buffers=20 ! audio/x-raw,rate=44100,channels=2 ! "
                         "lamemp3enc ! mux. avimux name=mux ! filesink location='" +
                         avi + "'",
                     {}));
    const std::string y4m = work_path("m_bars.y4m");
    ASSERT_TRUE(make(gst +
                         "videotestsrc num-buffers=3 ! video/x-raw,format=I420,width=64,height=48,framerate=25/1 ! "
                         "y4menc ! filesink location='" +
                         y4m + "'",
                     {}));
    // The copied streams must be reported by codec, h264 and mp3; an encoder name such as libx264
    // would be wrong, as nothing is encoded.
    const Case cases[] = {
        {"streams copied into MP4 keep their codec's name and need no tag warning",
         {"-y", "-i", avi, "-vcodec", "copy", "-acodec", "copy", work_path("m_demo.mp4")},
         0,
         {"Output #0, mp4", "Video: h264", "Audio: mp3"},
         {"tag 0x", "libx264", "libmp3lame", "QuickTime code"}},
        {"pictures written as image files",
         {"-y", "-i", y4m, work_path("m_picture%03d.png")},
         0,
         {"muxing overhead"},
         {"-100.0"}},
    };
    for (const Case &c : cases) check(c);
    // The banner once, with the help as with everything else.
    e2e::RunResult r = run_converter({"-h"});
    // The two streams are joined so that the banner is counted wherever it is printed, and one
    // copy on each would count as two.
    const std::string all = r.output + r.messages;
    size_t banners = 0;
    // Each search starts one byte after the last hit, so the same banner is not counted twice and
    // the loop ends when no further one is found.
    for (size_t at = all.find("mediaconv version"); at != std::string::npos; at = all.find("mediaconv version", at + 1))
        banners++;
    // Exactly one: a missing banner fails here as well as a repeated one.
    EXPECT_EQ(banners, 1u) << r.messages;
}

}  // namespace
