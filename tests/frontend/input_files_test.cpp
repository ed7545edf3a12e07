// Opening inputs from the command line: files made by sox, forced and guessed
// formats, the start-time seek, the settings copied back from the streams,
// replayed decoder options and the input-file limit.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/option.h"
#include "codec/pixel_layout.h"
#include "container/container.h"
#include "container/format_registry.h"
#include "container/input_open.h"
#include "container/read_frame.h"
#include "frontend/command_line.h"
#include "frontend/converter_state.h"
#include "frontend/driver.h"
#include "frontend/input_files.h"
#include "frontend/settings.h"
#include "file_setup_helpers.h"

namespace {

class InputFilesTest : public FileSetupFixture {};

// One sox file and what opening it must give. A raw file has no header, so its rows preset the
// rate and channels that sox was told to write; the wav rows leave them at 0, and the values must
// come from the file.
struct SoxCase {
    const char *what;
    const char *file;
    const char *sox_output;  // sox options and name of the file to make
    const char *forced;      // demuxer name given with -f, or null
    int preset_rate;         // settings before the input (raw inputs need them)
    int preset_channels;
    int rate;  // what the stream reports and the settings take
    int channels;
    int32_t codec_id;
};

TEST_F(InputFilesTest, OpensFilesMadeBySoxAndCopiesTheirParameters) {
    if (!have_sox()) GTEST_SKIP() << "sox is not installed";
    const SoxCase cases[] = {
        {"wav by probing", "tone.wav", "-r 22050 -c 2 -b 16 tone.wav", nullptr, 0, 0, 22050, 2,
         CodecIdentifier::Pcm16Le},
        {"wav forced", "tone.wav", "-r 11025 -c 1 -b 16 tone.wav", "wav", 0, 0, 11025, 1, CodecIdentifier::Pcm16Le},
        {"s16le forced", "tone.raw", "-r 8000 -c 1 -b 16 -e signed -t raw tone.raw", "s16le", 8000, 1, 8000, 1,
         CodecIdentifier::Pcm16Le},
        {"u8 by extension", "tone.ub", "-r 11025 -c 2 -b 8 -e unsigned -t raw tone.ub", nullptr, 11025, 2, 11025, 2,
         CodecIdentifier::Pcm8Unsigned},
        {"a-law forced", "tone.al", "-r 8000 -c 1 -e a-law -t raw tone.al", "alaw", 8000, 1, 8000, 1,
         CodecIdentifier::PcmALaw},
    };
    for (const SoxCase &c : cases) {
        SCOPED_TRACE(c.what);
        // Each row expects exactly one input, so the one before is closed first. This has to come
        // ahead of the presets below, since it also resets the settings.
        reset_run();
        // With -n sox reads no input file; synth makes half a second of a 440 Hz tone in the
        // format of the row.
        sox(std::string("-n ") + c.sox_output + " synth 0.5 sine 440");
        converter_audio_sample_rate = c.preset_rate;
        converter_audio_channels = c.preset_channels;
        if (c.forced) {
            converter_forced_demuxer = demuxer_find_by_name(c.forced);
            ASSERT_NE(converter_forced_demuxer, nullptr);
        }
        std::string name = path(c.file);
        ASSERT_EQ(converter_input_file_open(name.c_str()), 0);
        ASSERT_EQ(converter_input_file_count, 1);
        Container *in = converter_input_files[0];
        ASSERT_EQ(in->stream_count, 1u);
        const CodecSession *s = in->streams[0]->codec_session;
        EXPECT_EQ(s->media_type, MediaType::Audio);
        EXPECT_EQ(s->codec_id, c.codec_id);
        EXPECT_EQ(s->sample_rate, c.rate);
        EXPECT_EQ(s->channels, c.channels);
        // The settings now hold the stream's values: in the first row 0 and 0 turn into 22050 and
        // 2.
        EXPECT_EQ(converter_audio_sample_rate, c.rate);
        EXPECT_EQ(converter_audio_channels, c.channels);
        // A forced format applies to one input; opening clears it, so the next input is probed
        // again.
        EXPECT_EQ(converter_forced_demuxer, nullptr);
        EXPECT_EQ(converter_reading_stdin, 0);
        EXPECT_EQ(converter_input_offsets[0], 0);
    }
}

// The seek lands on the sample one second in: the first packet read holds the
// file's bytes from there.
TEST_F(InputFilesTest, StartTimeSeeksThenIsCleared) {
    if (!have_sox()) GTEST_SKIP() << "sox is not installed";
    // A sweep differs from place to place. A steady 440 Hz tone completes 440 whole periods in the
    // second skipped, so the bytes there would look like those at the start and a missing seek
    // could pass.
    sox("-n -r 8000 -c 1 -b 16 -e signed -t raw sweep.raw synth 2 sine 300-3000");
    std::vector<uint8_t> bytes = read_file(path("sweep.raw"));
    // 2 seconds of 8000 samples at 2 bytes each.
    ASSERT_EQ(bytes.size(), 32000u);

    converter_forced_demuxer = demuxer_find_by_name("s16le");
    converter_audio_sample_rate = 8000;
    converter_audio_channels = 1;
    converter_start_time = 1000000;
    converter_input_timestamp_offset = 250000;
    ASSERT_EQ(converter_input_file_open(path("sweep.raw").c_str()), 0);
    EXPECT_EQ(converter_start_time, 0);
    // Times are in microseconds. The seek point is subtracted from the given offset, which leaves
    // -750000.
    EXPECT_EQ(converter_input_offsets[0], 250000 - 1000000);

    Packet packet;
    ASSERT_GE(container_read_frame(converter_input_files[0], &packet), 0);
    ASSERT_GT(packet.payload_size, 16);
    // One second is 8000 samples of 2 bytes, so the expected data begins at byte 16000. The bound
    // keeps the comparison below inside the 32000 bytes read back.
    ASSERT_LE(16000 + packet.payload_size, 32000);
    EXPECT_EQ(0, memcmp(packet.payload, bytes.data() + 16000, static_cast<size_t>(packet.payload_size)));
    packet_release(&packet);
}

// Unlike in the seek test, the start time is not subtracted when timestamps are copied: the result
// is 70000 and not 70000 - 500000 = -430000.
TEST_F(InputFilesTest, CopiedTimestampsKeepOnlyTheGivenOffset) {
    if (!have_sox()) GTEST_SKIP() << "sox is not installed";
    sox("-n -r 8000 -c 1 -b 16 -e signed -t raw tone.raw synth 1 sine 440");
    converter_forced_demuxer = demuxer_find_by_name("s16le");
    converter_audio_sample_rate = 8000;
    converter_audio_channels = 1;
    converter_start_time = 500000;
    converter_input_timestamp_offset = 70000;
    converter_copy_timestamps = 1;
    ASSERT_EQ(converter_input_file_open(path("tone.raw").c_str()), 0);
    EXPECT_EQ(converter_input_offsets[0], 70000);
}

// Picture size, rate and layout given before a raw input describe it; after
// it they are the stream's, so that outputs inherit them.
TEST_F(InputFilesTest, RawVideoTakesTheSettingsAndGivesThemBack) {
    // Four yuv420p pictures: 16 x 12 luma samples plus half as many for chroma make 288 bytes
    // each, 1152 together.
    write_file(path("pictures.yuv"), std::vector<uint8_t>(16 * 12 * 3 / 2 * 4, 0x80));
    converter_forced_demuxer = demuxer_find_by_name("rawvideo");
    ASSERT_NE(converter_forced_demuxer, nullptr);
    converter_frame_width = 16;
    converter_frame_height = 12;
    converter_frame_rate = Ratio{30000, 1001};
    converter_pixel_layout = pixel_layout_find_by_name("yuv420p");
    converter_motion_reuse_threshold = 3;
    converter_video_discard = DiscardLevel::KeyFramesOnly;
    ASSERT_EQ(converter_input_file_open(path("pictures.yuv").c_str()), 0);

    const ContainerStream *stream = converter_input_files[0]->streams[0];
    const CodecSession *s = stream->codec_session;
    EXPECT_EQ(s->media_type, MediaType::Video);
    EXPECT_EQ(s->width, 16);
    EXPECT_EQ(s->height, 12);
    EXPECT_EQ(converter_frame_width, 16);
    EXPECT_EQ(converter_frame_height, 12);
    EXPECT_EQ(converter_pixel_layout, s->pixel_layout);
    // Compared with the stream and not with 30000/1001, so the check holds for whatever form the
    // stream keeps the rate in.
    EXPECT_EQ(converter_frame_rate.num, stream->base_frame_rate.num);
    EXPECT_EQ(converter_frame_rate.den, stream->base_frame_rate.den);
    // The motion threshold of 3 set above has to turn on motion information in the decoder.
    EXPECT_NE(s->debug_flags & DebugFlag::MotionInfo, 0u);
    EXPECT_EQ(stream->discard_level, DiscardLevel::KeyFramesOnly);
    // No pixel aspect known: no aspect ratio, not an infinite one.
    EXPECT_EQ(converter_aspect_ratio, 0.0f);
}

struct ReplayCase {
    const char *what;
    int media_type;  // holder the option is set on
    const char *name;
    const char *value;
};

// Options recorded by the catch-all reach the decoder sessions of their own
// type only, with the decoding flag; lowres also turns on emulated edges.
TEST_F(InputFilesTest, RecordedOptionsReachTheDecoders) {
    write_file(path("pictures.yuv"), std::vector<uint8_t>(16 * 16 * 3 / 2 * 2, 0x10));
    // The value goes into the holder first and only the name is recorded, so opening has to fetch
    // the value from the holder when it replays the option.
    ASSERT_NE(option_set_from_text(converter_option_holders[MediaType::Video], "lowres", "1"), nullptr);
    converter_record_option("lowres");
    ASSERT_NE(option_set_from_text(converter_option_holders[MediaType::Video], "debug", "pict"), nullptr);
    converter_record_option("debug");
    // Set on the container holder, so it has to arrive in the opened container and not in a
    // session.
    ASSERT_NE(option_set_from_text(converter_container_holder, "analyzeduration", "1234567"), nullptr);
    converter_record_option("analyzeduration");
    // An encoding-only row is not replayed on a decoder.
    ASSERT_NE(option_set_from_text(converter_option_holders[MediaType::Video], "bt", "777000"), nullptr);
    converter_record_option("bt");

    converter_forced_demuxer = demuxer_find_by_name("rawvideo");
    converter_frame_width = 16;
    converter_frame_height = 16;
    ASSERT_EQ(converter_input_file_open(path("pictures.yuv").c_str()), 0);
    Container *in = converter_input_files[0];
    const CodecSession *s = in->streams[0]->codec_session;
    EXPECT_EQ(s->lowres_factor, 1);
    EXPECT_NE(s->flags & CodecFlag::EmulatedEdges, 0u);
    EXPECT_NE(s->debug_flags & DebugFlag::PictureInfo, 0u);
    // 777000 sits in the holder and its name is recorded, so its absence here shows that the
    // replay skipped it.
    EXPECT_NE(s->rate_tolerance, 777000);
    EXPECT_EQ(in->analyze_limit_us, 1234567);
}

// The stream is still opened and registered; disabling it shows only in its discard level.
// Settings that describe one input go back to 0, so that the next input does not inherit them.
TEST_F(InputFilesTest, DisabledStreamsAreDiscardedAndSettingsReset) {
    if (!have_sox()) GTEST_SKIP() << "sox is not installed";
    sox("-n -r 16000 -c 1 -b 16 tone.wav synth 0.2 sine 440");
    converter_audio_disable = 1;
    converter_input_extra_number = 5;
    converter_rate_emulation = 1;
    ASSERT_EQ(converter_input_file_open(path("tone.wav").c_str()), 0);
    EXPECT_EQ(converter_input_files[0]->streams[0]->discard_level, DiscardLevel::DropAll);
    EXPECT_EQ(converter_input_extra_number, 0);
    EXPECT_EQ(converter_rate_emulation, 0);
    EXPECT_EQ(converter_audio_disable, 1);  // kept for the outputs
}

TEST_F(InputFilesTest, MissingFileFailsWithoutRegistering) {
    testing::internal::CaptureStderr();
    // This function returns the failure code and does not end the process, so the count can be
    // checked afterwards.
    EXPECT_EQ(converter_input_file_open(path("absent.wav").c_str()), CONVERTER_EXIT_FAILURE);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("absent.wav"), std::string::npos) << err;
    EXPECT_EQ(converter_input_file_count, 0);
}

TEST_F(InputFilesTest, TheHandlerEndsTheProcessWhenTheFileCannotBeOpened) {
    std::string name = path("absent.wav");
    // The handler exits, so gtest runs it in a child process and matches the exit code and the
    // standard error text of that child. The globals of this process stay as they were.
    EXPECT_EXIT(converter_open_input_file(name.c_str()), testing::ExitedWithCode(1), "absent.wav");
}

TEST_F(InputFilesTest, TwentyFirstInputIsRefused) {
    write_file(path("pictures.yuv"), std::vector<uint8_t>(16 * 16 * 3 / 2, 0));
    for (int i = 0; i < CONVERTER_MAX_FILES; i++) {
        // Set again in each round because opening an input clears it.
        converter_forced_demuxer = demuxer_find_by_name("rawvideo");
        converter_frame_width = 16;
        converter_frame_height = 16;
        ASSERT_EQ(converter_input_file_open(path("pictures.yuv").c_str()), 0) << i;
    }
    // Capturing starts only now, so the text checked belongs to the refused input.
    testing::internal::CaptureStderr();
    EXPECT_EQ(converter_input_file_open(path("pictures.yuv").c_str()), CONVERTER_EXIT_FAILURE);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("too many input files"), std::string::npos);
    // The refused input must not be counted: close_files later walks the table up to this count.
    EXPECT_EQ(converter_input_file_count, CONVERTER_MAX_FILES);
}

// "-" reads standard input through the pipe protocol, and marks it as read.
TEST_F(InputFilesTest, DashReadsStandardInput) {
    if (!have_sox()) GTEST_SKIP() << "sox is not installed";
    sox("-n -r 8000 -c 1 -b 16 tone.wav synth 0.3 sine 440");
    // Lives to the end of the test, so standard input is still the wav file while the input is
    // opened and probed.
    StdinFrom redirect(path("tone.wav"));
    ASSERT_EQ(converter_input_file_open("-"), 0);
    EXPECT_EQ(converter_reading_stdin, 1);
    EXPECT_STREQ(converter_input_files[0]->file_name, "pipe:");
    // No rate was preset, so 8000 has to come from the wav header read through the pipe.
    EXPECT_EQ(converter_input_files[0]->streams[0]->codec_session->sample_rate, 8000);
}

TEST_F(InputFilesTest, StandardInputNames) {
    EXPECT_STREQ(converter_resolve_stdio_name("-"), "pipe:");
    // A lone dash is replaced, but two dashes are an ordinary name.
    EXPECT_STREQ(converter_resolve_stdio_name("--"), "--");
    EXPECT_STREQ(converter_resolve_stdio_name("a.wav"), "a.wav");
    // The device name marks standard input as read even when opening fails.
    StdinFrom empty("/dev/null");
    testing::internal::CaptureStderr();
    // The return value is ignored: /dev/null holds no data to probe, and the flag is what counts.
    converter_input_file_open("/dev/stdin");
    // Ends the capture; the text itself is not checked.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(converter_reading_stdin, 1);
}

}  // namespace
