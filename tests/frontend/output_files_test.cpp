// Creating outputs from the command line: the muxer, the streams with the
// settings copied into their encoder sessions, codec choice, header flags,
// rate overrides, tags, limits, and the overwrite question (with no terminal,
// and on a pseudo-terminal answering).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/codec_id.h"
#include "codec/codec_registry.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/option.h"
#include "codec/packet_filter.h"
#include "codec/pixel_layout.h"
#include "codec/rate_override.h"
#include "container/container.h"
#include "container/format_registry.h"
#include "frontend/command_line.h"
#include "frontend/converter_state.h"
#include "frontend/driver.h"
#include "frontend/input_files.h"
#include "frontend/output_files.h"
#include "frontend/settings.h"
#include "file_setup_helpers.h"
#include "util/memory.h"

namespace {

// Identifiers no real codec uses.
constexpr int32_t TEST_RATES_CODEC_ID = 0x7ffe0001;
// Registered with a decode function and no encode function, so a request to encode with this
// identifier has to fail.
constexpr int32_t TEST_DECODE_ONLY_ID = 0x7ffe0002;

// The two stubs give each test codec a non-null pointer on one side. Encoding yields 0 bytes, and
// decoding reports the whole input as consumed.
int fake_encode(CodecSession *, uint8_t *, int, const void *) { return 0; }
int fake_decode(CodecSession *, void *, int *, const uint8_t *, int size) { return size; }

// Both lists depend on order and on an end mark. The rates stop at {0, 0} and the layouts at -1.
// The first rate wins a tie, and the first layout replaces one that is not listed, so reordering
// entries changes what the rate and layout test expects.
const Ratio test_rates[] = {{24, 1}, {25, 1}, {30000, 1001}, {0, 0}};
const int32_t test_layouts[] = {PixelLayout::Planar422, PixelLayout::Planar420, -1};

// Encode is set and decode is null, which makes this an encoder. It is a static object because the
// registry is handed its address and the codec has to outlive every test that looks it up.
Codec rates_encoder = {
    .name = "test_rates_encoder",
    .media_type = MediaType::Video,
    .id = TEST_RATES_CODEC_ID,
    .private_size = 0,
    .init = nullptr,
    .encode = fake_encode,
    .close = nullptr,
    .decode = nullptr,
    .capabilities = 0,
    .next = nullptr,
    .flush = nullptr,
    .frame_rates = test_rates,
    .pixel_layouts = test_layouts,
};
// The mirror image of the encoder above: decode is set and encode is null. Giving it an encode
// function would defeat the missing encoder test.
Codec decode_only = {
    .name = "test_decode_only",
    .media_type = MediaType::Video,
    .id = TEST_DECODE_ONLY_ID,
    .private_size = 0,
    .init = nullptr,
    .encode = nullptr,
    .close = nullptr,
    .decode = fake_decode,
    .capabilities = 0,
    .next = nullptr,
    .flush = nullptr,
    .frame_rates = nullptr,
    .pixel_layouts = nullptr,
};

// Hands back the input buffer itself without allocating, so the output is valid for just as long
// as the input is.
int pass_through(PacketFilterState *, CodecSession *, const char *, const uint8_t **output, int *output_size,
                 const uint8_t *input, int input_size, int) {
    *output = input;
    *output_size = input_size;
    return 0;
}

// Formats that write no file, with and without global headers.
// clang-format off
Muxer global_muxer = {
    "test_global", "global headers", nullptr, nullptr, 0, CodecIdentifier::Pcm16Le, CodecIdentifier::RawVideo,
    nullptr, nullptr, nullptr, FormatFlag::NoFile | FormatFlag::GlobalHeader, nullptr, nullptr, nullptr, nullptr,
};
// clang-format on
// clang-format off
Muxer plain_muxer = {
    "test_plain", "plain", nullptr, nullptr, 0, CodecIdentifier::Pcm16Le, CodecIdentifier::RawVideo,
    nullptr, nullptr, nullptr, FormatFlag::NoFile, nullptr, nullptr, nullptr, nullptr,
};
// clang-format on
// clang-format off
Muxer numbered_muxer = {
    "test_numbered", "numbered", nullptr, nullptr, 0, CodecIdentifier::None, CodecIdentifier::RawVideo,
    nullptr, nullptr, nullptr, FormatFlag::NoFile | FormatFlag::NeedsNumber, nullptr, nullptr, nullptr, nullptr,
};
// clang-format on

class OutputFilesTest : public FileSetupFixture {
protected:
    // This static method hides the one of the base class, so the base version has to be called by
    // hand or its setup would be skipped.
    static void SetUpTestSuite() {
        FileSetupFixture::SetUpTestSuite();
        // The flag lives as long as the process. When the suite is set up again in the same run,
        // as with repeated test runs, the same two static codecs are not added a second time.
        static bool added = false;
        if (!added) {
            added = true;
            codec_registry_add(&rates_encoder);
            codec_registry_add(&decode_only);
        }
    }

    // Output through a muxer that writes nothing; 0 or the failure status.
    int open_without_file(Muxer *muxer, const char *name = "memory") {
        // Set on every call, so the muxer passed in decides the format and the name needs no known
        // extension.
        converter_forced_muxer = muxer;
        return converter_output_file_open(name);
    }
    // There is no bounds or null check, so a test has to assert a successful open before using
    // this or session().
    Container *output(int i = 0) { return converter_output_files[i]; }
    CodecSession *session(int file, int stream) { return output(file)->streams[stream]->codec_session; }
};

// No muxer is forced here: the .wav extension selects it, and the muxer's default codec then
// decides that there is one audio stream.
TEST_F(OutputFilesTest, WavGetsOneAudioStreamWithTheAudioSettings) {
    converter_audio_sample_rate = 44100;
    converter_audio_channels = 2;
    converter_audio_tag = 0x1234;
    converter_compliance_level = -1;
    converter_audio_quality = 2.0f;
    std::string name = path("out.wav");
    ASSERT_EQ(converter_output_file_open(name.c_str()), 0);
    ASSERT_EQ(converter_output_file_count, 1);
    Container *out = output();
    EXPECT_STREQ(out->muxer->name, "wav");
    EXPECT_STREQ(out->file_name, name.c_str());
    ASSERT_EQ(out->stream_count, 1u);
    const CodecSession *s = session(0, 0);
    EXPECT_EQ(s->media_type, MediaType::Audio);
    EXPECT_EQ(s->codec_id, CodecIdentifier::Pcm16Le);  // the muxer's default
    EXPECT_EQ(s->sample_rate, 44100);
    // The audio time base is one tick per sample, so 44100 samples a second gives 1/44100.
    EXPECT_EQ(s->time_base.num, 1);
    EXPECT_EQ(s->time_base.den, 44100);
    EXPECT_EQ(s->channels, 2);
    EXPECT_EQ(s->codec_tag, 0x1234u);
    EXPECT_EQ(s->compliance_level, -1);
    EXPECT_NE(s->flags & CodecFlag::FixedQuality, 0u);
    // One quality option reaches two places in scaled form: an integer in the session and a float
    // in the stream. The flag checked above tells the encoder to use it.
    EXPECT_EQ(s->fixed_quality, 2 * CONVERTER_QUALITY_SCALE);
    EXPECT_FLOAT_EQ(out->streams[0]->quality, 2.0f * CONVERTER_QUALITY_SCALE);
    EXPECT_TRUE(file_exists(name));
    EXPECT_EQ(converter_forced_muxer, nullptr);
}

TEST_F(OutputFilesTest, AudioCodecByNameOrTheMuxerDefault) {
    struct Case {
        const char *codec_name;  // null: the muxer's default
        int32_t expected;
    } cases[] = {
        {nullptr, CodecIdentifier::Pcm16Le},
        {"pcm_s16be", CodecIdentifier::Pcm16Be},
        {"pcm_alaw", CodecIdentifier::PcmALaw},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.codec_name ? c.codec_name : "default");
        // The loop opens a new output in each turn. Starting from reset state makes it number 0
        // again, which is where output() and session(0, ...) look.
        reset_run();
        if (c.codec_name) {
            // The command line gives a name but the setting holds an identifier, so the name is
            // turned into one through the registry first.
            const Codec *encoder = codec_registry_find_encoder_by_name(c.codec_name);
            ASSERT_NE(encoder, nullptr);
            converter_audio_codec = encoder->id;
        }
        converter_audio_sample_rate = 8000;
        converter_audio_channels = 1;
        ASSERT_EQ(open_without_file(&plain_muxer), 0);
        // The plain muxer has a video default too; no input decides against it.
        ASSERT_EQ(output()->stream_count, 2u);
        // Index 1 is the audio stream, because the default video stream is built before it.
        EXPECT_EQ(session(0, 1)->codec_id, c.expected);
        // The codec choice is used up by the stream it was meant for, so a later output falls back
        // to its own default.
        EXPECT_EQ(converter_audio_codec, 0);
    }
}

TEST_F(OutputFilesTest, VideoStreamTakesEveryVideoSetting) {
    // The matrices are compared by address further down, so their contents do not matter. Static
    // storage keeps them alive for as long as the session may point to them.
    static uint16_t intra[64], inter[64];
    // Padding is added to the frame size: 32 + 4 + 4 gives a width of 40, and 16 + 2 + 2 gives a
    // height of 20, as checked on the session.
    converter_frame_width = 32;
    converter_frame_height = 16;
    converter_pad_top = 2;
    converter_pad_bottom = 2;
    converter_pad_left = 4;
    converter_pad_right = 4;
    converter_frame_rate = Ratio{25, 1};
    converter_aspect_ratio = 2.0f;
    converter_pixel_layout = PixelLayout::Planar422;
    converter_video_tag = 0x30323449;
    converter_intra_only = 1;
    converter_video_quality = 3.0f;
    converter_intra_matrix = intra;
    converter_inter_matrix = inter;
    converter_video_value_up_to_31 = 7;
    converter_motion_reuse_threshold = 5;
    converter_dc_precision = 10;
    converter_compliance_level = 1;
    converter_psnr = 1;
    converter_motion_search_method = 4;
    converter_pass = 2;
    converter_rate_expression = "tex*2";
    // The .yuv extension leads to a muxer whose default codec is raw video, and it makes no audio
    // stream.
    std::string name = path("out.yuv");
    ASSERT_EQ(converter_output_file_open(name.c_str()), 0);
    ASSERT_EQ(output()->stream_count, 1u);
    const ContainerStream *stream = output()->streams[0];
    const CodecSession *s = stream->codec_session;
    EXPECT_EQ(s->media_type, MediaType::Video);
    EXPECT_EQ(s->codec_id, CodecIdentifier::RawVideo);
    EXPECT_EQ(s->width, 40);
    EXPECT_EQ(s->height, 20);
    // The video time base is the inverse of the frame rate, so 25/1 becomes 1/25.
    EXPECT_EQ(s->time_base.num, 1);
    EXPECT_EQ(s->time_base.den, 25);
    // 20 rows shown at 2:1 over 40 columns: square pixels.
    EXPECT_EQ(s->pixel_aspect.num, 1);
    EXPECT_EQ(s->pixel_aspect.den, 1);
    EXPECT_EQ(s->pixel_layout, PixelLayout::Planar422);
    EXPECT_EQ(s->codec_tag, 0x30323449u);
    // Intra-only coding is expressed as a key interval of 0.
    EXPECT_EQ(s->key_interval, 0);
    EXPECT_NE(s->flags & CodecFlag::FixedQuality, 0u);
    EXPECT_EQ(s->fixed_quality, 3 * CONVERTER_QUALITY_SCALE);
    EXPECT_FLOAT_EQ(stream->quality, 3.0f * CONVERTER_QUALITY_SCALE);
    // Comparing pointers shows that the session shares the caller's matrix and does not copy it.
    // Whoever sets the matrix has to keep it alive.
    EXPECT_EQ(s->intra_matrix, intra);
    EXPECT_EQ(s->inter_matrix, inter);
    EXPECT_EQ(s->quantiser_limit, 7);
    EXPECT_EQ(s->motion_threshold, 5);
    // The value 10 from the command line is stored as 2, an offset of 8.
    EXPECT_EQ(s->dc_precision, 2);
    EXPECT_EQ(s->compliance_level, 1);
    EXPECT_NE(s->flags & CodecFlag::Psnr, 0u);
    EXPECT_EQ(s->motion_search_method, 4);
    // Pass 2 sets its own flag alone; the pass 1 flag has to stay clear.
    EXPECT_NE(s->flags & CodecFlag::Pass2, 0u);
    EXPECT_EQ(s->flags & CodecFlag::Pass1, 0u);
    EXPECT_STREQ(s->rate_expression, "tex*2");
    // The header mode was left at its default and this muxer does not ask for global headers, so
    // the flag stays off.
    EXPECT_EQ(s->flags & CodecFlag::GlobalHeader, 0u);
    EXPECT_EQ(s->worker_count, 1);
    // Per-stream settings are consumed.
    EXPECT_EQ(converter_video_codec, 0);
    EXPECT_EQ(converter_video_copy, 0);
}

TEST_F(OutputFilesTest, WithoutARateExpressionTheSessionKeepsItsDefault) {
    ASSERT_EQ(open_without_file(&plain_muxer), 0);
    // Stream 0 is the video stream, the one that takes a rate expression when one is given.
    EXPECT_STREQ(session(0, 0)->rate_expression, codec_session_default_rate_expression);
}

// A copied stream still needs a session to describe it, but no encoder is chosen and no quality is
// applied. The audio channel count and sample rate are carried over all the same.
TEST_F(OutputFilesTest, CopiedStreamsTakeNoEncoderSettings) {
    converter_video_copy = 1;
    converter_audio_copy = 1;
    converter_audio_channels = 6;
    converter_audio_sample_rate = 48000;
    // Set on purpose although the video is copied: the check on the fixed quality flag below
    // proves that it is ignored.
    converter_video_quality = 4.0f;
    ASSERT_EQ(open_without_file(&plain_muxer), 0);
    ASSERT_EQ(output()->stream_count, 2u);
    EXPECT_EQ(output()->streams[0]->copy_only, 1);
    EXPECT_EQ(session(0, 0)->media_type, MediaType::Video);
    // An identifier of 0 means that no codec was picked, not even the muxer's default.
    EXPECT_EQ(session(0, 0)->codec_id, 0);
    EXPECT_EQ(session(0, 0)->flags & CodecFlag::FixedQuality, 0u);
    EXPECT_EQ(output()->streams[1]->copy_only, 1);
    EXPECT_EQ(session(0, 1)->channels, 6);
    EXPECT_EQ(session(0, 1)->sample_rate, 48000);
    // The copy choice counts for one stream and is cleared once that stream is built.
    EXPECT_EQ(converter_video_copy, 0);
    EXPECT_EQ(converter_audio_copy, 0);
}

// Mode 0 follows the muxer. In the other modes, 1 asks for global video headers, 2 for headers in
// key packets, and 3 for both. Mode 2 therefore turns video global headers off even for a muxer
// that wants them. Audio ignores the mode and follows the muxer.
TEST_F(OutputFilesTest, HeaderFlagsFollowTheMuxerAndTheHeaderMode) {
    struct Case {
        Muxer *muxer;
        int header_mode;
        bool video_global, key_headers, audio_global;
    } cases[] = {
        {&plain_muxer, 0, false, false, false}, {&global_muxer, 0, true, false, true},
        {&plain_muxer, 1, true, false, false},  {&plain_muxer, 2, false, true, false},
        {&global_muxer, 2, false, true, true},  {&global_muxer, 3, true, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.muxer->name) + " mode " + std::to_string(c.header_mode));
        reset_run();
        converter_header_mode = c.header_mode;
        ASSERT_EQ(open_without_file(c.muxer), 0);
        ASSERT_EQ(output()->stream_count, 2u);
        const CodecSession *video = session(0, 0), *audio = session(0, 1);
        // The flag is checked in the shared option holder as well as in the session, so the two
        // must agree. The reset at the top of the loop keeps one case's flag from leaking into the
        // next.
        const CodecSession *video_holder = converter_option_holders[MediaType::Video];
        EXPECT_EQ((video->flags & CodecFlag::GlobalHeader) != 0, c.video_global);
        EXPECT_EQ((video_holder->flags & CodecFlag::GlobalHeader) != 0, c.video_global);
        EXPECT_EQ((video->flags2 & CodecFlag2::HeaderInKeyPackets) != 0, c.key_headers);
        EXPECT_EQ((audio->flags & CodecFlag::GlobalHeader) != 0, c.audio_global);
        EXPECT_EQ((converter_option_holders[MediaType::Audio]->flags & CodecFlag::GlobalHeader) != 0, c.audio_global);
    }
}

// The encoder's nearest listed rate wins, the first on a tie; a layout it
// does not list gives its first one.
TEST_F(OutputFilesTest, EncoderListsDecideRateAndLayout) {
    // Worked cases: 49/2 is 24.5, equally far from 24 and 25, so 24 wins as the first. 30/1 is
    // nearest to 30000/1001, about 29.97, and gives the time base 1001/30000. Rates beyond either
    // end, 1000 and 1, go to the nearest end of the list.
    struct Case {
        Ratio asked;
        Ratio time_base;
        int32_t layout_asked, layout;
    } cases[] = {
        {{24, 1}, {1, 24}, PixelLayout::Planar420, PixelLayout::Planar420},
        {{24000, 1001}, {1, 24}, PixelLayout::Planar422, PixelLayout::Planar422},
        {{49, 2}, {1, 24}, PixelLayout::Rgb24, PixelLayout::Planar422},
        {{30, 1}, {1001, 30000}, PixelLayout::Planar444, PixelLayout::Planar422},
        {{1000, 1}, {1001, 30000}, PixelLayout::Planar420, PixelLayout::Planar420},
        {{1, 1}, {1, 24}, PixelLayout::Planar420, PixelLayout::Planar420},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.asked.num) + "/" + std::to_string(c.asked.den));
        reset_run();
        converter_video_codec = TEST_RATES_CODEC_ID;
        converter_frame_rate = c.asked;
        converter_pixel_layout = c.layout_asked;
        // With audio off the video stream is the single stream, and no audio settings have to be
        // given.
        converter_audio_disable = 1;
        ASSERT_EQ(open_without_file(&plain_muxer), 0);
        const CodecSession *s = session(0, 0);
        EXPECT_EQ(s->codec_id, TEST_RATES_CODEC_ID);
        EXPECT_EQ(s->time_base.num, c.time_base.num);
        EXPECT_EQ(s->time_base.den, c.time_base.den);
        EXPECT_EQ(s->pixel_layout, c.layout);
    }
}

// Each case calls a stream builder directly on an output that is already open, so the status and
// message come from the builder and not from opening the file.
TEST_F(OutputFilesTest, MissingEncoderIsReported) {
    struct Case {
        const char *what;
        std::function<int()> build;
        const char *message;
    } cases[] = {
        {"decoder-only video codec",
         [] {
             // Set inside the lambda, after the output has been opened. Any earlier, the reset
             // would clear it.
             converter_video_codec = TEST_DECODE_ONLY_ID;
             return converter_video_stream_build(converter_output_files[0], 0);
         },
         "no video encoder"},
        {"subtitle without a codec", [] { return converter_subtitle_stream_build(converter_output_files[0]); },
         "no subtitle encoder"},
        {"audio encoder of a video identifier",
         [] {
             // The identifier is a known one, but it belongs to a video codec, so a lookup for an
             // audio encoder has to reject it by media type.
             converter_audio_codec = CodecIdentifier::RawVideo;
             return converter_audio_stream_build(converter_output_files[0], 0);
         },
         "no audio encoder"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        reset_run();
        // Both default streams are switched off so that the output opens empty and the builder
        // under test adds the first stream.
        converter_audio_disable = converter_video_disable = 1;
        ASSERT_EQ(open_without_file(&plain_muxer), 0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.build(), CONVERTER_EXIT_FAILURE);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
    // Through the file handler the failure leaves nothing registered.
    reset_run();
    // This time the codec is set before opening, so the error arises while the default video
    // stream is built and has to undo the whole output.
    converter_video_codec = TEST_DECODE_ONLY_ID;
    testing::internal::CaptureStderr();
    EXPECT_EQ(open_without_file(&plain_muxer), CONVERTER_EXIT_FAILURE);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(converter_output_file_count, 0);
}

TEST_F(OutputFilesTest, RateOverridesAreParsed) {
    // Entries are separated by a slash, and each is start frame, end frame, value. A positive
    // value is a quantiser and leaves the quality factor at 1. A negative one is a percentage: -50
    // gives the factor 0.5 and a quantiser of 0.
    converter_rate_override_text = "10,20,5/30,40,-50";
    converter_audio_disable = 1;
    ASSERT_EQ(open_without_file(&plain_muxer), 0);
    const CodecSession *s = session(0, 0);
    ASSERT_EQ(s->rate_override_count, 2);
    const RateOverride &a = s->rate_overrides[0], &b = s->rate_overrides[1];
    EXPECT_EQ(a.start_frame, 10);
    EXPECT_EQ(a.end_frame, 20);
    EXPECT_EQ(a.quantiser, 5);
    EXPECT_FLOAT_EQ(a.quality_factor, 1.0f);
    EXPECT_EQ(b.start_frame, 30);
    EXPECT_EQ(b.end_frame, 40);
    EXPECT_EQ(b.quantiser, 0);
    EXPECT_FLOAT_EQ(b.quality_factor, 0.5f);
}

TEST_F(OutputFilesTest, MalformedRateOverridesFail) {
    // Among the cases are a missing field, text in place of a number, a slash with nothing after
    // it, wrong separators, a number too large for 32 bits, and a second entry that is incomplete
    // after a complete first one. One bad entry rejects the whole text.
    for (const char *text : {"1,2", "1,2,x", "x", "", "1,2,3/", "1;2;3", "99999999999,1,1", "1,2,3/4,5"}) {
        SCOPED_TRACE(text);
        reset_run();
        converter_rate_override_text = text;
        converter_audio_disable = 1;
        testing::internal::CaptureStderr();
        EXPECT_EQ(open_without_file(&plain_muxer), CONVERTER_EXIT_FAILURE);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("rate override"), std::string::npos) << err;
        // The output was being set up when parsing failed, so a count of 0 shows that it was
        // dropped again.
        EXPECT_EQ(converter_output_file_count, 0);
    }
}

// A disable option holds until a stream of its type is built.
TEST_F(OutputFilesTest, VideoDisableLastsUntilAVideoStreamIsBuilt) {
    converter_video_disable = 1;
    ASSERT_EQ(open_without_file(&plain_muxer, "first"), 0);
    EXPECT_EQ(output(0)->stream_count, 1u);  // audio only
    // Opening an output does not clear the option, which is why the second output also lacks
    // video.
    EXPECT_EQ(converter_video_disable, 1);
    ASSERT_EQ(open_without_file(&plain_muxer, "second"), 0);
    EXPECT_EQ(output(1)->stream_count, 1u);
    // The stream goes to the most recently opened output, here number 1. Asking for it outright
    // overrides the disable option and clears it, so the third output gets its default video
    // again.
    converter_add_video_stream();
    EXPECT_EQ(converter_video_disable, 0);
    EXPECT_EQ(output(1)->stream_count, 2u);
    ASSERT_EQ(open_without_file(&plain_muxer, "third"), 0);
    EXPECT_EQ(output(2)->stream_count, 2u);
}

TEST_F(OutputFilesTest, InputsDecideWhichDefaultStreamsAreMade) {
    // 16 * 16 * 3 / 2 is 384 bytes, exactly one 4:2:0 picture at the size set below.
    write_file(path("pictures.yuv"), std::vector<uint8_t>(16 * 16 * 3 / 2, 0));
    // Raw video has no header to describe itself, so the demuxer and the frame size have to be set
    // before the input is opened.
    converter_forced_demuxer = demuxer_find_by_name("rawvideo");
    converter_frame_width = 16;
    converter_frame_height = 16;
    ASSERT_EQ(converter_input_file_open(path("pictures.yuv").c_str()), 0);
    // The input has no audio: a muxer's default audio codec makes no stream.
    ASSERT_EQ(converter_output_file_open(path("out.wav").c_str()), 0);
    // Opening still succeeds with no streams at all: wav offers just an audio default, and the
    // input rules that out.
    EXPECT_EQ(output(0)->stream_count, 0u);
    // The same input with a muxer that has both defaults keeps the video stream and drops the
    // audio one.
    ASSERT_EQ(open_without_file(&plain_muxer), 0);
    ASSERT_EQ(output(1)->stream_count, 1u);
    EXPECT_EQ(session(1, 0)->media_type, MediaType::Video);
    // Sizes come from the input.
    EXPECT_EQ(session(1, 0)->width, 16);
}

// A language keeps at most three characters: "english" becomes "eng", and shorter ones stay as
// they are, with a terminator.
TEST_F(OutputFilesTest, LanguagesOfAnyLengthAreCut) {
    struct Case {
        const char *given, *kept;
    } cases[] = {{"en", "en"}, {"e", "e"}, {"", ""}, {"eng", "eng"}, {"english", "eng"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.given);
        reset_run();
        // Each setting gets its own heap copy, since building a stream takes the language over and
        // leaves the global null.
        converter_audio_language = text_duplicate(c.given);
        converter_subtitle_language = text_duplicate(c.given);
        // Copying avoids the need for a subtitle encoder, which the missing encoder test shows
        // would otherwise stop the stream from being built.
        converter_subtitle_copy = 1;
        converter_video_disable = 1;
        ASSERT_EQ(open_without_file(&plain_muxer), 0);
        // Subtitles are not among the default streams, so this one has to be added after opening.
        // With video off, audio is stream 0 and the subtitle is stream 1.
        converter_add_subtitle_stream();
        ASSERT_EQ(output()->stream_count, 2u);
        EXPECT_STREQ(output()->streams[0]->language, c.kept);
        EXPECT_STREQ(output()->streams[1]->language, c.kept);
        EXPECT_EQ(output()->streams[1]->copy_only, 1);
        EXPECT_EQ(session(0, 1)->media_type, MediaType::Subtitle);
        EXPECT_EQ(converter_audio_language, nullptr);
        EXPECT_EQ(converter_subtitle_language, nullptr);
    }
}

// Tags apply to every output that follows, unlike codec or language choices, which one stream uses
// up. Two outputs are opened to show that the second gets them too.
TEST_F(OutputFilesTest, TagsAreCopiedCutAndKept) {
    std::string long_title(600, 't');
    converter_title = const_cast<char *>(long_title.c_str());
    converter_author = const_cast<char *>("author");
    converter_comment = const_cast<char *>("comment");
    converter_recording_date = 1234567890;
    ASSERT_EQ(open_without_file(&plain_muxer, "first"), 0);
    ASSERT_EQ(open_without_file(&plain_muxer, "second"), 0);
    for (int f = 0; f < 2; f++) {
        // The 600 characters are cut to the limit with no error.
        EXPECT_EQ(std::string(output(f)->title), long_title.substr(0, CONVERTER_MAX_TAG_TEXT));
        EXPECT_STREQ(output(f)->author, "author");
        EXPECT_STREQ(output(f)->comment, "comment");
        EXPECT_STREQ(output(f)->copyright, "");
        EXPECT_EQ(output(f)->creation_time, 1234567890);
    }
    // The settings point into a local string and at literals. They are cleared here so that no
    // global is left pointing at long_title after it is destroyed.
    converter_title = converter_author = converter_comment = nullptr;
}

TEST_F(OutputFilesTest, MuxingParametersAndRecordedOptions) {
    // Both times are given in seconds and stored in microseconds: 0.5 becomes 500000 and 0.25
    // becomes 250000.
    converter_preload = 0.5f;
    converter_max_delay = 0.25f;
    converter_output_loop_count = 3;
    // Each option takes two steps: the value is stored in the holder for its kind, then its name
    // is recorded. The assertion catches an option name that the holder does not know, which would
    // make the later checks meaningless.
    ASSERT_NE(option_set_from_text(converter_container_holder, "muxrate", "10080000"), nullptr);
    converter_record_option("muxrate");
    ASSERT_NE(option_set_from_text(converter_option_holders[MediaType::Video], "bt", "777000"), nullptr);
    converter_record_option("bt");
    ASSERT_NE(option_set_from_text(converter_option_holders[MediaType::Audio], "ab", "96000"), nullptr);
    converter_record_option("ab");
    // Decoding only: not for encoders.
    ASSERT_NE(option_set_from_text(converter_option_holders[MediaType::Video], "lowres", "2"), nullptr);
    converter_record_option("lowres");
    ASSERT_EQ(open_without_file(&plain_muxer), 0);
    EXPECT_EQ(output()->mux_preload_us, 500000);
    EXPECT_EQ(output()->mux_max_delay_us, 250000);
    EXPECT_EQ(output()->output_loop_count, 3);
    EXPECT_EQ(output()->mux_bit_rate, 10080000);
    EXPECT_EQ(session(0, 0)->rate_tolerance, 777000);
    // The value 2 was stored in the holder and recorded, yet the encoder session keeps 0, because
    // recorded options are filtered by whether they apply to encoding.
    EXPECT_EQ(session(0, 0)->lowres_factor, 0);
    EXPECT_EQ(session(0, 1)->bit_rate, 96000);
}

TEST_F(OutputFilesTest, PendingFiltersGoToTheNextStreamOfTheirType) {
    // Static because its address is handed to the filter registry, which outlasts this test.
    static PacketFilter filter = {"test_pass_filter", 0, pass_through, nullptr};
    bitstream_filter_register(&filter);
    converter_pending_audio_filters = bitstream_filter_open("test_pass_filter");
    ASSERT_NE(converter_pending_audio_filters, nullptr);
    // The pointer is saved before opening, since the output takes the filter over and clears the
    // global.
    PacketFilterState *audio_filter = converter_pending_audio_filters;
    ASSERT_EQ(open_without_file(&plain_muxer), 0);
    // The filter table is indexed by output, then by stream. The audio filter has to skip video
    // stream 0 and land on stream 1.
    EXPECT_EQ(converter_stream_filters[0][0], nullptr);
    EXPECT_EQ(converter_stream_filters[0][1], audio_filter);
    EXPECT_EQ(converter_pending_audio_filters, nullptr);
    ASSERT_EQ(open_without_file(&plain_muxer), 0);
    // A second output gets no filter, so the filter was moved and not shared.
    EXPECT_EQ(converter_stream_filters[1][1], nullptr);
}

TEST_F(OutputFilesTest, UnknownFormatAndMissingFramePatternFail) {
    testing::internal::CaptureStderr();
    // With no muxer forced, the extension is the sole clue to the format, and this one matches
    // none.
    EXPECT_EQ(converter_output_file_open(path("out.nosuchformat").c_str()), CONVERTER_EXIT_FAILURE);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot tell the output format"), std::string::npos);
    testing::internal::CaptureStderr();
    // This muxer writes numbered files, so the name needs a frame pattern such as %03d. Without
    // one the open fails and the message quotes the name.
    EXPECT_EQ(open_without_file(&numbered_muxer, "frames.png"), CONVERTER_EXIT_FAILURE);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("frames.png"), std::string::npos);
    EXPECT_EQ(converter_output_file_count, 0);
    EXPECT_EQ(open_without_file(&numbered_muxer, "frames%03d.png"), 0);
}

TEST_F(OutputFilesTest, LimitsOfFilesAndStreams) {
    // The table is filled exactly to its limit, so the next open is the first that has to fail.
    for (int i = 0; i < CONVERTER_MAX_FILES; i++) ASSERT_EQ(open_without_file(&plain_muxer), 0) << i;
    testing::internal::CaptureStderr();
    EXPECT_EQ(open_without_file(&plain_muxer), CONVERTER_EXIT_FAILURE);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("too many output files"), std::string::npos);

    Container *out = output(0);
    // Output 0 starts with its two default streams. The builder is called directly because the
    // command line handler would add to the last output instead.
    while (out->stream_count < static_cast<uint32_t>(CONTAINER_MAX_STREAMS))
        ASSERT_EQ(converter_audio_stream_build(out, 0), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(converter_audio_stream_build(out, 0), CONVERTER_EXIT_FAILURE);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("could not add"), std::string::npos);
}

// These handlers end the process on error, so each call runs in a child process. The test checks
// its exit status of 1 and its message.
TEST_F(OutputFilesTest, StreamHandlersNeedAnOutputFile) {
    EXPECT_EXIT(converter_add_video_stream(), testing::ExitedWithCode(1), "after an output file");
    EXPECT_EXIT(converter_add_audio_stream(), testing::ExitedWithCode(1), "after an output file");
    EXPECT_EXIT(converter_add_subtitle_stream(), testing::ExitedWithCode(1), "after an output file");
}

TEST_F(OutputFilesTest, DashWritesStandardOutput) {
    converter_forced_muxer = muxer_find_by_name("s16le");
    ASSERT_NE(converter_forced_muxer, nullptr);
    ASSERT_EQ(converter_output_file_open("-"), 0);
    // The dash is rewritten to the pipe name, so the rest of the program sees an ordinary protocol
    // name.
    EXPECT_STREQ(output()->file_name, "pipe:");
    EXPECT_EQ(output()->byte_stream.writing, 1);
}

// ---------------------------------------------------------------- overwriting

TEST(OutputLocalFile, OnlyARealProtocolPrefixMakesANameNonLocal) {
    // A single letter before the colon counts as a drive letter, as in c:\out.wav, and digits or a
    // path before it make no protocol. Two letters are enough for one, as in ab:c. The file:
    // prefix is local, but it must match exactly: FILE: and files: do not.
    struct Case {
        const char *name;
        int local;
    } cases[] = {
        {"out.wav", 1},       {"a:b.wav", 1},      {"12:30.wav", 1}, {"./x:y.wav", 1}, {"/tmp/a:b", 1},
        {"c:\\out.wav", 1},   {"file:out.wav", 1}, {"file:", 1},     {"pipe:", 0},     {"pipe:1", 0},
        {"http://host/x", 0}, {"ab:c", 0},         {"FILE:x", 0},    {"files:x", 0},   {"", 1},
    };
    for (const Case &c : cases) EXPECT_EQ(converter_output_is_local_file(c.name), c.local) << c.name;
}

// The expected value is what converter_confirm_overwrite returns: 0 to go ahead, 1 to leave the
// file alone.
struct OverwriteCase {
    const char *what;
    std::string name;  // as given on the command line
    bool make_file;    // the local file exists before
    bool overwrite;    // -y
    int expected;
};

// A fixture of its own, since these tests need temporary files and reset state but none of the
// fake codecs.
class OverwriteTest : public FileSetupFixture {};

// No terminal on standard input: an existing local file is refused unless -y.
TEST_F(OverwriteTest, ExistingFilesWithoutATerminal) {
    std::string plain = path("out.wav"), colon = path("a:b.wav");
    const OverwriteCase cases[] = {
        {"absent", plain, false, false, 0},
        {"existing with -y", plain, true, true, 0},
        {"existing", plain, true, false, 1},
        {"existing, file: prefix", "file:" + plain, true, false, 1},
        {"existing, colon in the name", colon, true, false, 1},
        {"existing, colon in the name, -y", colon, true, true, 0},
        {"pipe", "pipe:", false, false, 0},
    };
    // The redirection lasts until this object is destroyed at the end of the test, so it covers
    // every case in the loop.
    StdinFrom no_terminal("/dev/null");
    for (const OverwriteCase &c : cases) {
        SCOPED_TRACE(c.what);
        reset_run();
        // The file on disk has no file: prefix, so those 5 characters are removed before the file
        // is created or deleted.
        std::string local = c.name.rfind("file:", 0) == 0 ? c.name.substr(5) : c.name;
        // Several cases share one path, and the file of an earlier case would otherwise still
        // exist for a case that expects it to be absent.
        unlink(local.c_str());
        if (c.make_file) write_file(local, {1, 2, 3, 4});
        converter_overwrite = c.overwrite;
        testing::internal::CaptureStderr();
        EXPECT_EQ(converter_confirm_overwrite(c.name.c_str()), c.expected);
        std::string err = testing::internal::GetCapturedStderr();
        if (c.expected) {
            EXPECT_NE(err.find("already exists"), std::string::npos) << err;
            // The refusal also has to tell the user which option would allow overwriting.
            EXPECT_NE(err.find("-y"), std::string::npos) << err;
        } else {
            EXPECT_EQ(err, "");
        }
    }
}

TEST_F(OverwriteTest, RefusedOutputIsLeftAloneAndNotRegistered) {
    // A colon in the name must not make it look like a protocol, which would skip the overwrite
    // check.
    std::string name = path("a:b.wav");
    write_file(name, {1, 2, 3, 4});
    StdinFrom no_terminal("/dev/null");
    testing::internal::CaptureStderr();
    EXPECT_EQ(converter_output_file_open(name.c_str()), CONVERTER_EXIT_FAILURE);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(converter_output_file_count, 0);
    // Opening for writing truncates the file, so intact contents show that the question comes
    // before the open.
    EXPECT_EQ(read_file(name), (std::vector<uint8_t>{1, 2, 3, 4}));

    // The command line handler turns the failure status into an exit. It runs in a child process,
    // so the settings of this test stay unchanged.
    EXPECT_EXIT(converter_open_output_file(name.c_str()), testing::ExitedWithCode(1), "already exists");

    converter_overwrite = 1;
    ASSERT_EQ(converter_output_file_open(name.c_str()), 0);
    EXPECT_EQ(read_file(name).size(), 0u);  // truncated for writing
}

TEST_F(OverwriteTest, ReadingStandardInputRefusesEvenWithATerminal) {
    std::string name = path("out.wav");
    write_file(name, {1});
    // This flag alone has to cause the refusal. Standard input is not redirected here, and it may
    // be a terminal when the tests are run by hand. An answer read from it would use up part of
    // the media data.
    converter_reading_stdin = 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(converter_confirm_overwrite(name.c_str()), 1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("already exists"), std::string::npos);
}

// A named pipe is written to, not overwritten, and testing it must not block.
TEST_F(OverwriteTest, FifosAreNotAskedAbout) {
    std::string name = path("fifo.wav");
    // Nothing opens the other end of this pipe, so an ordinary blocking open to see whether it
    // exists would hang the test.
    ASSERT_EQ(mkfifo(name.c_str(), 0600), 0);
    StdinFrom no_terminal("/dev/null");
    EXPECT_EQ(converter_confirm_overwrite(name.c_str()), 0);
}

// The answer on a pseudo-terminal: the child asks, the test types.
struct PtyResult {
    // Stays -1 when the fork fails, and is -1 again when the child was killed instead of exiting
    // by itself.
    int status = -1;
    // Holds all that appeared on the terminal, which may include the echo of the typed answer, so
    // tests search it for parts and do not compare it whole.
    std::string screen;
};

PtyResult ask_on_pty(const std::string &name, const char *answer) {
    PtyResult result;
    int master = -1;
    // The child gets the pseudo-terminal as its standard input, output and error, so it believes
    // that a user is present. The parent keeps the master end.
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) return result;
    if (pid == 0) {
        int r = converter_confirm_overwrite(name.c_str());
        // The exit status carries the answer back. Using _exit keeps the child from running the
        // test program's exit handlers and flushing buffers copied from the parent.
        _exit(r);
    }
    // The answer can be written before the question appears, because the terminal holds the line
    // until the child reads it. A null answer types nothing.
    if (answer) (void)!write(master, answer, strlen(answer));
    for (;;) {
        struct pollfd p = {master, POLLIN, 0};
        // The limit is 5 seconds for each wait, not for the whole exchange. A child that still
        // waits for an answer is killed, so a stray question shows up as a failed test and not as
        // a hang.
        if (poll(&p, 1, 5000) <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        char buffer[256];
        ssize_t n = read(master, buffer, sizeof buffer);
        // On Linux, reading the master fails with an error once the child's end is closed, and
        // does not return 0, so both results end the loop.
        if (n <= 0) break;  // the child has gone
        result.screen.append(buffer, static_cast<size_t>(n));
    }
    int status = 0;
    // Reached after a normal end and after a kill alike, so the child is reaped in either case.
    waitpid(pid, &status, 0);
    close(master);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

TEST_F(OverwriteTest, TerminalAnswerDecides) {
    std::string name = path("out.wav");
    // The file has to exist or no question would be asked. The child just answers and opens
    // nothing for writing, so one file serves every case.
    write_file(name, {1, 2});
    struct Case {
        const char *answer;
        int status;
    } cases[] = {{"y\n", 0}, {"Y\n", 0}, {"yes\n", 0}, {"n\n", 1}, {"\n", 1}, {"N\n", 1}, {"x\n", 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        PtyResult r = ask_on_pty(name, c.answer);
        EXPECT_EQ(r.status, c.status) << r.screen;
        EXPECT_NE(r.screen.find("out.wav"), std::string::npos) << r.screen;
        EXPECT_NE(r.screen.find("Overwrite?"), std::string::npos) << r.screen;
    }
    // With -y nothing is asked.
    converter_overwrite = 1;
    // No answer is typed. If the program asked anyway, the child would be killed after the wait
    // and the status would be -1 instead of 0.
    PtyResult r = ask_on_pty(name, nullptr);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.screen.find("Overwrite?"), std::string::npos) << r.screen;
}

// Control characters of a name are shown escaped in the question.
TEST_F(OverwriteTest, NamesAreShownEscaped) {
    // The name holds a real escape character followed by [2J, which would clear the screen if it
    // were printed as it is.
    std::string name = path("bad\x1b[2Jname.wav");
    write_file(name, {1});
    StdinFrom no_terminal("/dev/null");
    testing::internal::CaptureStderr();
    EXPECT_EQ(converter_confirm_overwrite(name.c_str()), 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
    // The doubled backslash makes this search for the four visible characters \x1b, while the
    // check above rules out the raw byte.
    EXPECT_NE(err.find("\\x1b[2Jname.wav"), std::string::npos) << err;
}

}  // namespace
