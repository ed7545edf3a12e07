// Progress line throttling, the numbers of the final report, and the
// open-error messages.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "container/bytestream.h"
#include "container/container.h"
#include "container/format_registry.h"
#include "container/input_damage.h"
#include "formats/format_list.h"
#include "frontend/converter_state.h"
#include "frontend/packet_process.h"
#include "frontend/report.h"
#include "frontend/settings.h"
#include "util/common.h"
#include "support/test_files.h"

namespace {

// Each test fills one output container and a list of stream states, sets the converter's global
// counters, and reads back what converter_print_report_at writes to standard error. Time is passed
// in as a number, so no test here waits for a real clock. The counters are globals shared by the
// whole test program, which is why SetUp puts them all back to a known state.
class ReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        format_registry_register_all();  // the file protocol
        converter_settings_reset();
        // Minus one stands for a progress clock that has not started. The first progress call then
        // only records its time, and tests that want a progress line must call twice.
        converter_last_report_us = -1;
        // With the loop starting at 0, the time a test passes to report is also the elapsed time.
        // VideoFieldsFpsAndQuantiser moves the start to get other differences.
        converter_loop_start_us = 0;
        converter_video_bytes = converter_audio_bytes = converter_extra_data_bytes = 0;
        converter_dropped_frames = converter_duplicated_frames = 0;
        for (int32_t &c : converter_quality_counts) c = 0;
        output = container_alloc();
        ASSERT_NE(output, nullptr);
    }
    void TearDown() override {
        // Only FinalNumbers opens the byte stream, so in the other tests the buffer is still null
        // here. The stream is a member of the container and has to be closed before
        // container_free.
        if (output->byte_stream.buffer) bytestream_close(&output->byte_stream);
        // These were allocated with new in add_stream and never handed to the container, so the
        // fixture has to delete them itself.
        for (OutputStreamState *ost : states) delete ost;
        container_free(output);
        if (!path.empty()) unlink(path.c_str());
        // Tests change the verbosity and the histogram switch, which are global. Resetting them
        // again here keeps them from reaching tests that do not use this fixture.
        converter_settings_reset();
    }

    // An output stream of the given kind whose muxing clock stands at pts
    // units of unit.
    OutputStreamState *add_stream(int32_t type, int64_t pts, Ratio unit) {
        ContainerStream *st = container_add_stream(output, static_cast<int>(output->stream_count));
        st->codec_session->media_type = type;
        // The stream's time is this count times the unit: 4 with a unit of 1/2 stands for 2
        // seconds.
        st->pts_whole = pts;
        st->time_unit = unit;
        OutputStreamState *ost = new OutputStreamState{};
        ost->stream = st;
        states.push_back(ost);
        return ost;
    }

    // The first output's byte stream over a file of size bytes.
    void write_output_bytes(int size) {
        path = test_support::temp_path("report_output");
        // Opening by name needs a registered protocol, hence the registration in SetUp.
        ASSERT_EQ(bytestream_open_url(&output->byte_stream, path.c_str(), 1), 0);
        std::string bytes(static_cast<size_t>(size), 'x');
        bytestream_write_bytes(&output->byte_stream, reinterpret_cast<const uint8_t *>(bytes.data()), size);
        // Flushing puts the bytes in the file itself rather than leaving some in the stream's
        // buffer when the report is made.
        bytestream_flush(&output->byte_stream);
    }

    // Runs one report and returns all it printed; an empty string means that it printed nothing.
    // Capture starts and ends inside this call because GoogleTest allows only one standard error
    // capture at a time.
    std::string report(int final_report, int64_t now_us) {
        Container *files[1] = {output};
        testing::internal::CaptureStderr();
        converter_print_report_at(final_report, files, states.data(), static_cast<int>(states.size()), now_us);
        return testing::internal::GetCapturedStderr();
    }

    Container *output = nullptr;
    // Owned by the fixture. The order of adding is the order in which the report sees the streams,
    // and so the order of their q= fields.
    std::vector<OutputStreamState *> states;
    std::string path;
};

// The calls build on each other through converter_last_report_us, so their order matters. The
// clock starts at 1,000,000: 1,499,999 is one microsecond short, and 1,500,000 prints and restarts
// the wait. The silent call at 1,600,000 must not move it, or 2,000,000 would stay silent too.
TEST_F(ReportTest, ProgressLineAtMostEveryHalfSecond) {
    add_stream(MediaType::Audio, 1, {1, 1});
    struct Call {
        int64_t now_us;
        bool printed;
    };
    // The first call only starts the clock; then 500,000 us must pass since
    // the last printed line (or the start).
    const Call calls[] = {
        {1000000, false}, {1100000, false}, {1499999, false}, {1500000, true},
        {1600000, false}, {1999999, false}, {2000000, true},  {9000000, true},
    };
    for (const Call &c : calls) EXPECT_EQ(!report(0, c.now_us).empty(), c.printed) << "at " << c.now_us;
    // The final report does not wait.
    EXPECT_NE(report(1, 9000001).find("size="), std::string::npos);
}

// The text "size=" stands for the status line and "muxing overhead" for the totals. Level 0 drops
// only the running progress, while -1 silences the final report as well.
TEST_F(ReportTest, VerbosityDecidesWhatIsShown) {
    add_stream(MediaType::Audio, 1, {1, 1});
    struct Case {
        int verbosity;
        bool progress;
        bool final_line;
        bool totals;
    };
    const Case cases[] = {
        {1, true, true, true},
        {0, false, true, true},
        {-1, false, false, false},
    };
    for (const Case &c : cases) {
        converter_verbosity = c.verbosity;
        // The case before has left its own time here. Without this restart the clock would not
        // begin at 0 for the present case.
        converter_last_report_us = -1;
        // Starts the clock at 0, so the call at 600,000 is past the half second and only the
        // verbosity can keep it silent.
        report(0, 0);
        EXPECT_EQ(report(0, 600000).find("size=") != std::string::npos, c.progress) << c.verbosity;
        std::string last = report(1, 700000);
        EXPECT_EQ(last.find("size=") != std::string::npos, c.final_line) << c.verbosity;
        EXPECT_EQ(last.find("muxing overhead") != std::string::npos, c.totals) << c.verbosity;
    }
}

TEST_F(ReportTest, FinalNumbers) {
    write_output_bytes(10240);
    // The time reached is the smallest stream time above zero: 2 s, not the
    // stream still at 0.
    add_stream(MediaType::Audio, 0, {1, 1});
    add_stream(MediaType::Audio, 4, {1, 2});
    // This stream stands at 3 s, so the one at 4 × 1/2 = 2 s remains the smallest above zero and
    // sets the bitrate.
    add_stream(MediaType::Audio, 3, {1, 1});
    // The three counts are whole multiples of 1024, giving exactly 4, 2 and 2 kB. Their sum, 8192,
    // is the payload against which the overhead is measured.
    converter_video_bytes = 4096;
    converter_audio_bytes = 2048;
    converter_extra_data_bytes = 2048;
    converter_verbosity = 2;
    converter_duplicated_frames = 3;
    converter_dropped_frames = 4;
    // The clock time of 5 s must not enter the bitrate: dividing by it would give 16.4 kbit/s
    // instead of 41.0.
    std::string text = report(1, 5000000);
    // 10240 bytes = 10 kB; 10240 * 8 / 2 s / 1000 = 40.96 kbit/s.
    EXPECT_NE(text.find("size=      10kB time=2.00 bitrate=  41.0kbit/s dup=3 drop=4"), std::string::npos) << text;
    EXPECT_NE(text.find("video:4kB audio:2kB global headers:2kB"), std::string::npos) << text;
    // (10240 - 8192) * 100 / 8192.
    EXPECT_NE(text.find("muxing overhead 25.000000%"), std::string::npos) << text;
}

// Every possible divisor is zero here: the stream time, the elapsed time, the payload bytes and
// even the denominator of one time unit. The report must print its substitutes, 0 or N/A or
// unknown, in place of a quotient.
TEST_F(ReportTest, NothingWrittenDividesByNothing) {
    add_stream(MediaType::Audio, 0, {0, 0});
    add_stream(MediaType::Video, 0, {1, 25});
    std::string text = report(1, 0);
    EXPECT_NE(text.find("frame=    0 fps=  0"), std::string::npos) << text;
    EXPECT_NE(text.find("bitrate=   N/A"), std::string::npos) << text;
    EXPECT_NE(text.find("muxing overhead unknown"), std::string::npos) << text;
    // A floating-point division by zero would print as nan or inf, so searching the whole text
    // covers fields not checked by name.
    EXPECT_EQ(text.find("nan"), std::string::npos) << text;
    EXPECT_EQ(text.find("inf"), std::string::npos) << text;
}

// The frame count and fps come from the first video stream; the second adds only its q= field.
// With 50 frames and a start at 1 s, the call at 3 s gives 50 / 2 = 25 and the one at 4 s gives 50
// / 3 = 16.7, shown as 17. Exactly one second of elapsed time still shows 0.
TEST_F(ReportTest, VideoFieldsFpsAndQuantiser) {
    OutputStreamState *video = add_stream(MediaType::Video, 50, {1, 25});
    OutputStreamState *second = add_stream(MediaType::Video, 50, {1, 25});
    Picture coded = {};
    // Picture quality is held multiplied by the scale, so the report has to divide it back to show
    // 5.0.
    coded.quality = 5 * CONVERTER_QUALITY_SCALE;
    video->stream->codec_session->coded_picture = &coded;
    Picture coded2 = {};
    coded2.quality = 7 * CONVERTER_QUALITY_SCALE;
    second->stream->codec_session->coded_picture = &coded2;
    video->frame_count = 50;
    converter_loop_start_us = 1000000;
    struct Case {
        int64_t now_us;
        const char *fps;
    };
    // No rate during the first second of the loop; then frames / elapsed, rounded.
    const Case cases[] = {{1500000, "fps=  0"}, {2000000, "fps=  0"}, {3000000, "fps= 25"}, {4000000, "fps= 17"}};
    for (const Case &c : cases) {
        std::string text = report(1, c.now_us);
        EXPECT_NE(text.find(std::string("frame=   50 ") + c.fps + " q=5.0 (end) q=7.0 "), std::string::npos) << text;
    }
}

TEST_F(ReportTest, HistogramCountsQuantisersBelow52) {
    OutputStreamState *video = add_stream(MediaType::Video, 1, {1, 25});
    Picture coded = {};
    video->stream->codec_session->coded_picture = &coded;
    converter_quality_histogram = 1;
    const int quantisers[] = {3, 3, 3, 51, 52, 60};
    for (int q : quantisers) {
        coded.quality = q * CONVERTER_QUALITY_SCALE;
        // A final report is not throttled, so each call counts its picture even though the time
        // never moves.
        report(1, 0);
    }
    EXPECT_EQ(converter_quality_counts[3], 3);
    EXPECT_EQ(converter_quality_counts[51], 1);
    // Summing all the counters shows that 52 and 60 were left out altogether, not added to the
    // last one: 3 + 1 = 4.
    int total = 0;
    for (int32_t c : converter_quality_counts) total += c;
    EXPECT_EQ(total, 4);
    // Three pictures at quantiser 3: round(log2(4)) = 2 in the fourth digit.
    coded.quality = 60 * CONVERTER_QUALITY_SCALE;
    // The picture now has quantiser 60, so this call prints the row without adding to it. The row
    // ends before quantiser 51, whose count of 1 would otherwise show as round(log2(2)) = 1.
    std::string text = report(1, 0);
    EXPECT_NE(text.find(" 00020000000000000000000000000000 "), std::string::npos) << text;
}

TEST_F(ReportTest, PsnrOfProgressAndFinalReports) {
    OutputStreamState *video = add_stream(MediaType::Video, 1, {1, 25});
    CodecSession *enc = video->stream->codec_session;
    enc->flags |= CodecFlag::Psnr;
    enc->width = 16;
    enc->height = 16;
    Picture coded = {};
    // Error of a quarter of the 16 x 16 x 255^2 norm: 10 log10(4) = 6.02 dB;
    // the chroma norms are a quarter of that: 10 log10(1) = 0 dB.
    coded.error_measure[0] = 16 * 16 * 255 * 255 / 4;
    coded.error_measure[1] = 16 * 16 * 255 * 255 / 4;
    coded.error_measure[2] = 0;
    enc->coded_picture = &coded;
    converter_verbosity = 1;
    // Starts the progress clock, so that the next call, exactly 500,000 us later, prints. Progress
    // lines take their errors from the coded picture.
    report(0, 0);
    std::string text = report(0, 500000);
    // Combined: 2 quarters over 1.5 norms: 10 log10(3) = 4.77.
    EXPECT_NE(text.find("PSNR=Y:6.02 U:0.00 V:99.99 *:4.77 "), std::string::npos) << text;
    // The final report uses the sums over frame_count pictures.
    video->frame_count = 2;
    // Two pictures double both the error and the norm, so Y stays at 6.02. U and V are swapped
    // against the coded picture, which shows that the final figures come from the sums. An error
    // of zero prints as 99.99 in place of an infinite value.
    enc->error_sums[0] = 2 * (16 * 16 * 255 * 255 / 4);
    enc->error_sums[1] = 0;
    enc->error_sums[2] = 2 * (16 * 16 * 255 * 255 / 4);
    text = report(1, 0);
    EXPECT_NE(text.find("PSNR=Y:6.02 U:99.99 V:0.00 *:4.77 "), std::string::npos) << text;
}

// Negated errno values and ResultCode constants go through the same function. Codes without a text
// of their own, among them 0 and the general Failure, share the last message.
TEST(OpenErrorTest, MessagesByCode) {
    struct Case {
        int code;
        const char *text;
    };
    const Case cases[] = {
        {ResultCode::NotFound, "no such file or directory"},
        {ResultCode::Io, "input/output error"},
        {ResultCode::NoMemory, "not enough memory"},
        {ResultCode::Invalid, "invalid data or parameters"},
        {ResultCode::NoFramePattern, "the name needs a frame number pattern such as %d"},
        {ResultCode::UnknownFormat, "unknown format"},
        {ResultCode::NotSupported, "not supported by this format"},
        {-EISDIR, "is a directory"},
        {-EROFS, "read-only file system"},
        {ResultCode::Failure, "could not be opened"},
        {-3, "could not be opened"},
        {-43, "could not be opened"},
        {0, "could not be opened"},
    };
    for (const Case &c : cases) EXPECT_STREQ(converter_open_error_text(c.code), c.text) << c.code;
}

TEST(OpenErrorTest, FileNameShownWithControlsEscaped) {
    testing::internal::CaptureStderr();
    // Printed raw, the sequence ESC [2J would clear the user's terminal and the newline would
    // split the message. Each control byte must come out as four visible characters instead.
    command_line_print_open_error("bad\x1b[2Jname\n.wav", ResultCode::NotFound);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "bad\\x1b[2Jname\\x0a.wav: no such file or directory\n");
}

// The end of an input is said only when its demuxer noted damage, once, and
// not in quiet runs; the name is shown with its controls escaped.
TEST(InputEndTest, DamageSaidOnceByName) {
    converter_settings_reset();
    Container *input = container_alloc();
    ASSERT_NE(input, nullptr);
    std::snprintf(input->file_name, sizeof input->file_name, "cut\x1b.vmd");
    auto said = [&] {
        testing::internal::CaptureStderr();
        converter_report_input_end(input);
        return testing::internal::GetCapturedStderr();
    };
    // No damage has been noted yet, so nothing is said even at the normal verbosity.
    EXPECT_EQ(said(), "");  // a clean end
    EXPECT_EQ(container_note_cut_short(input, "video packet", 1234), ResultCode::Io);
    container_note_cut_short(input, "sound packet", 2000);  // follows from the first: dropped
    converter_verbosity = -1;
    // The quiet call must not use up the message: it is still printed once the verbosity is back
    // at 0, and only then counts as said.
    EXPECT_EQ(said(), "");
    converter_verbosity = 0;
    EXPECT_EQ(said(), "cut\\x1b.vmd: truncated: the file ends inside the video packet at byte 1234\n");
    EXPECT_EQ(said(), "");
    container_free(input);
    converter_settings_reset();
}

// The format's name is found through the extension, so the registry has to be filled first. An
// extension that no format claims leaves the plain message.
TEST(OpenErrorTest, UnknownFormatNamesTheFormatTheNameClaims) {
    format_registry_register_all();
    testing::internal::CaptureStderr();
    command_line_print_open_error("movie.seq", ResultCode::UnknownFormat);
    command_line_print_open_error("movie.nothing", ResultCode::UnknownFormat);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "movie.seq: unknown format (the name says Tiertex SEQ, but the file does not start as one)\n"
              "movie.nothing: unknown format\n");
}

}  // namespace
