// The conversion driver: stream mapping, copy or conversion set-up, the loop's
// stop conditions and discontinuity correction in process; exit statuses,
// keys, signals and whole conversions by running the built converter.
#include <gtest/gtest.h>

#include <cerrno>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/image.h"
#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "container/bytestream.h"
#include "container/container.h"
#include "frontend/converter_state.h"
#include "frontend/driver.h"
#include "frontend/packet_process.h"
#include "frontend/frame_hooks.h"
#include "frontend/settings.h"
#include "frontend/terminal.h"
#include "scaler/image_scaler.h"
#include "util/common.h"
#include "util/memory.h"
#include "support/test_files.h"

namespace {

// The short names keep the case tables below readable. They are plain ints because they fill the
// type lists handed to make_file, and V also indexes converter_max_frames in the stop condition
// cases.
constexpr int V = MediaType::Video;
constexpr int A = MediaType::Audio;

// ---------------------------------------------------------------- in process

class DriverTest : public ::testing::Test {
protected:
    // The driver keeps its settings, tables and flags in globals, so each test starts by putting
    // them into a known state. The signal and stop key flags are cleared by separate assignments,
    // as they are wherever this fixture resets state. The global scaler holder is replaced by a
    // real 16x16 scaler for the length of the test, and the previous pointer is kept for TearDown.
    void SetUp() override {
        converter_settings_reset();
        converter_received_signal = 0;
        converter_stop_key_pressed = 0;
        saved_scaler_holder = converter_scaler_holder;
        converter_scaler_holder =
            image_scaler_create(16, 16, 0, 16, 16, 0, ScalerFlag::Bicubic, nullptr, nullptr, nullptr);
    }
    // Undoes SetUp: the scaler made there is freed before the saved pointer overwrites the only
    // reference to it. converter_release comes before converter_settings_reset, the same order
    // that the tests use between their cases.
    void TearDown() override {
        image_scaler_free(converter_scaler_holder);
        converter_scaler_holder = saved_scaler_holder;
        converter_release();
        converter_settings_reset();
        converter_received_signal = 0;
        converter_stop_key_pressed = 0;
    }

    // Builds a container that exists only in memory, with one stream per entry of types. Each
    // stream gets its own index as its id, because stream_count is read before the stream is
    // added. The 1/90000 time unit is a starting value that some tests replace.
    static Container *make_file(const std::vector<int> &types) {
        Container *c = container_alloc();
        for (int type : types) {
            ContainerStream *st = container_add_stream(c, static_cast<int>(c->stream_count));
            st->codec_session->media_type = type;
            st->time_unit = {1, 90000};
        }
        return c;
    }
    // Appends to the global input table, so the order of the calls sets the file index: the first
    // call makes file 0. The returned pointer is for adjusting the streams and stays usable until
    // converter_release, which the table entry is left to.
    Container *input(const std::vector<int> &types) {
        Container *c = make_file(types);
        converter_input_files[converter_input_file_count++] = c;
        return c;
    }
    // Works like input() for the output table. With copy set, all streams of the file are marked
    // copy_only, which sends converter_prepare_streams down the copy path instead of setting up a
    // decoder and an encoder.
    Container *output(const std::vector<int> &types, bool copy = false) {
        Container *c = make_file(types);
        for (uint32_t i = 0; i < c->stream_count; i++) c->streams[i]->copy_only = copy;
        converter_output_files[converter_output_file_count++] = c;
        return c;
    }
    // Tables built and streams mapped.
    int map() {
        // Each step runs only if the one before it returned 0, and the first failing result is
        // handed back. The mapping needs both stream tables, so it comes last.
        int r = converter_build_input_tables();
        if (r == 0) r = converter_build_output_table();
        if (r == 0) r = converter_map_streams();
        return r;
    }
    // Looks up the state of output stream k, counted over all output files. The table is filled by
    // map(), so neither this nor ist() may be used before the tables are built, and pointers taken
    // from them go stale at converter_release.
    static OutputStreamState *ost(int k) { return converter_output_stream_states[k]; }
    ImageScaler *saved_scaler_holder = nullptr;
    static InputStreamState *ist(int k) { return converter_input_stream_states[k]; }
};

// One mapping scenario. Inputs and outputs hold one list of stream types per file, while sources
// and syncs hold indexes into the flat table of input streams: with inputs {V, A} and {A}, index 2
// is stream 0 of file 1. For a refused mapping both lists stay empty and only the result is
// compared.
struct MapCase {
    const char *name;
    std::vector<std::vector<int>> inputs;
    std::vector<std::vector<int>> outputs;
    std::vector<StreamMapEntry> maps;
    int result;
    std::vector<int> sources;  // input stream table index per output stream
    std::vector<int> syncs;
};

TEST_F(DriverTest, StreamMapping) {
    // A map entry reads as source file, source stream, sync file, sync stream. In "sync pair", {0,
    // 1, 1, 0} takes stream 1 of file 0, table index 1, and synchronizes to stream 0 of file 1,
    // table index 2. Without maps, an output takes the first unused input of its type: in "free
    // streams across files" the two audio outputs get 1 and 2 and the video output gets 0. When
    // none is left, the last one of the type is shared.
    const MapCase cases[] = {
        {"same type, first free", {{A, V}}, {{V, A}}, {}, 0, {1, 0}, {1, 0}},
        {"two audio outputs share the one audio input", {{A}}, {{A}, {A}}, {}, 0, {0, 0}, {0, 0}},
        {"free streams across files", {{V, A}, {A}}, {{A, A, V}}, {}, 0, {1, 2, 0}, {1, 2, 0}},
        {"last of the type once all are taken", {{A}, {A}}, {{A}, {A}, {A}}, {}, 0, {0, 1, 1}, {0, 1, 1}},
        {"no input of the type", {{A}}, {{V}}, {}, -1, {}, {}},
        {"explicit maps over all outputs", {{V, A}, {A}}, {{A}, {V}}, {{1, 0, 1, 0}, {0, 0, 0, 0}}, 0, {2, 0}, {2, 0}},
        {"sync pair", {{V, A}, {A}}, {{A}}, {{0, 1, 1, 0}}, 0, {1}, {2}},
        {"map count differs from outputs", {{A}}, {{A}, {A}}, {{0, 0, 0, 0}}, -1, {}, {}},
        {"map file out of range", {{A}}, {{A}}, {{1, 0, 1, 0}}, -1, {}, {}},
        {"map stream out of range", {{A, V}}, {{A}}, {{0, 2, 0, 0}}, -1, {}, {}},
        {"negative map stream", {{A}}, {{A}}, {{0, -1, 0, 0}}, -1, {}, {}},
        {"sync out of range", {{A}}, {{A}}, {{0, 0, 0, 1}}, -1, {}, {}},
        {"mapped kinds differ", {{A, V}}, {{V}}, {{0, 0, 0, 0}}, -1, {}, {}},
    };
    for (const MapCase &c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto &types : c.inputs) input(types);
        for (const auto &types : c.outputs) output(types);
        for (const StreamMapEntry &m : c.maps) converter_stream_maps[converter_stream_map_count++] = m;
        // Standard error is captured around the mapping alone, so that its text can be tied to the
        // result: a refusal has to print something and a successful mapping has to stay silent.
        testing::internal::CaptureStderr();
        int r = map();
        std::string messages = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(messages.empty(), c.result == 0) << messages;
        if (r == 0) {
            for (size_t k = 0; k < c.sources.size(); k++) {
                EXPECT_EQ(ost(static_cast<int>(k))->source_index, c.sources[k]) << k;
                EXPECT_EQ(ost(static_cast<int>(k))->sync_source, ist(c.syncs[k])) << k;
            }
            // The expected unused flag is worked out from the sources alone. An input that serves
            // only as a sync source still counts as unused: in "sync pair" stream 1 is taken,
            // while streams 0 and 2 are both expected to have the flag set.
            for (int i = 0; i < converter_input_stream_state_count; i++) {
                bool taken = false;
                for (int s : c.sources) taken |= s == i;
                EXPECT_EQ(ist(i)->unused, taken ? 0 : 1) << i;
            }
        }
        // TearDown runs once per test, not once per case, so the loop cleans up itself. Otherwise
        // the next case's files would be appended after the old ones and all its file indexes
        // would be shifted.
        converter_release();
        converter_settings_reset();
    }
}

// The empty file is the second output, so the total number of output streams is not zero and the
// refusal has to come from looking at each file. File numbers in messages count from 0, hence
// "#1".
TEST_F(DriverTest, OutputFileWithoutStreamsIsRefused) {
    input({A});
    output({A});
    output({});
    testing::internal::CaptureStderr();
    EXPECT_LT(map(), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Output file #1"), std::string::npos);
}

TEST_F(DriverTest, StreamCountGrowingAfterSetUpIsIgnored) {
    Container *in = input({A});
    output({A});
    ASSERT_EQ(map(), 0);
    // The container now has two streams, but the driver's tables were sized when map() ran. Both
    // the file's recorded stream count and the total have to stay at 1, since there is no state
    // entry for the late stream.
    container_add_stream(in, 1);
    EXPECT_EQ(converter_input_file_states[0].stream_count, 1);
    EXPECT_EQ(converter_input_stream_state_count, 1);
}

TEST_F(DriverTest, CopyTakesTheDecoderParameters) {
    Container *in = input({A, V});
    Container *out = output({A, V}, true);
    CodecSession *dec_a = in->streams[0]->codec_session;
    dec_a->codec_id = CodecIdentifier::Pcm16Le;
    dec_a->bit_rate = 1411200;
    dec_a->sample_rate = 44100;
    dec_a->channels = 2;
    dec_a->samples_per_frame = 1;
    dec_a->block_align = 4;
    dec_a->codec_tag = 1;
    // The buffer comes from memory_alloc because it is released together with the input; a local
    // array could not be given to the session here.
    uint8_t *extra = static_cast<uint8_t *>(memory_alloc(4));
    dec_a->extra_data = extra;
    dec_a->extra_data_size = 4;
    CodecSession *dec_v = in->streams[1]->codec_session;
    dec_v->codec_id = CodecIdentifier::RawVideo;
    dec_v->width = 320;
    dec_v->height = 240;
    dec_v->pixel_layout = 0;
    dec_v->has_reordered_frames = 1;
    dec_v->codec_tag = 0x30323449;
    out->streams[1]->codec_session->codec_tag = 0x12345678;  // a tag already chosen stays
    ASSERT_EQ(map(), 0);
    ASSERT_EQ(converter_prepare_streams(), 0);
    CodecSession *enc_a = out->streams[0]->codec_session;
    EXPECT_EQ(enc_a->codec_id, CodecIdentifier::Pcm16Le);
    EXPECT_EQ(enc_a->bit_rate, 1411200);
    EXPECT_EQ(enc_a->sample_rate, 44100);
    EXPECT_EQ(enc_a->channels, 2);
    EXPECT_EQ(enc_a->block_align, 4);
    EXPECT_EQ(enc_a->codec_tag, 1u);
    // The pointers are compared, not the bytes: a copied stream shares the decoder's extra data
    // instead of holding a duplicate.
    EXPECT_EQ(enc_a->extra_data, extra);
    EXPECT_EQ(enc_a->extra_data_size, 4);
    CodecSession *enc_v = out->streams[1]->codec_session;
    EXPECT_EQ(enc_v->width, 320);
    EXPECT_EQ(enc_v->height, 240);
    EXPECT_EQ(enc_v->pixel_layout, 0);
    EXPECT_EQ(enc_v->has_reordered_frames, 1);
    EXPECT_EQ(enc_v->codec_tag, 0x12345678u);
    // Copying passes packets through, so neither the encoder nor the decoder of either stream may
    // be marked as needed.
    for (int k = 0; k < 2; k++) {
        EXPECT_EQ(ost(k)->encoding_needed, 0);
        EXPECT_EQ(ist(k)->decoding_needed, 0);
    }
    // The encoder buffer is sized for the largest video output.
    EXPECT_GE(converter_video_buffer_size, 320 * 240 * 4);
    // The shared extra data is freed once, with the input (the sanitizer build
    // catches a second free).
}

// Pins down which time base a copied video stream gets. The decoder's is used only when it is
// coarser than the container's time unit and that unit is 1 ms or finer; otherwise the unit itself
// is taken. With a decoder at 1/25 s, 40 ms, a unit of 1/1000 keeps 1/25, but a unit of 1/999,
// about 1.001 ms, wins over it.
TEST_F(DriverTest, CopiedTimeBase) {
    struct Case {
        Ratio decoder;
        Ratio unit;
        Ratio expected;
    };
    const Case cases[] = {
        {{1, 25}, {1, 90000}, {1, 25}},         // coarser, and a fine unit: the decoder's
        {{1, 25}, {1, 1000}, {1, 25}},          // a unit of 1 ms (Matroska, FLV) is at the limit
        {{1, 25}, {1, 999}, {1, 999}},          // just coarser: the unit
        {{1, 25}, {1, 1001}, {1, 25}},          // just below it
        {{1, 100000}, {1, 90000}, {1, 90000}},  // finer than the unit: the unit
        {{1, 90000}, {1, 90000}, {1, 90000}},   // equal: the unit
        {{0, 0}, {1, 44100}, {1, 44100}},       // unknown: the unit
    };
    for (const Case &c : cases) {
        Container *in = input({V});
        output({V}, true);
        // Both values are read while the streams are prepared, so they are set before
        // converter_prepare_streams is called. The result is then read from the output stream's
        // session, where the copy path stores it.
        in->streams[0]->codec_session->time_base = c.decoder;
        in->streams[0]->time_unit = c.unit;
        ASSERT_EQ(map(), 0);
        ASSERT_EQ(converter_prepare_streams(), 0);
        Ratio got = ost(0)->stream->codec_session->time_base;
        EXPECT_EQ(got.num, c.expected.num) << c.decoder.num << "/" << c.decoder.den;
        EXPECT_EQ(got.den, c.expected.den) << c.decoder.num << "/" << c.decoder.den;
        converter_release();
        converter_settings_reset();
    }
}

TEST_F(DriverTest, VideoCopyRefusedWhileHooksAreActive) {
    input({V});
    output({V}, true);
    // Hooks work on decoded pictures, and a copied stream is never decoded, so the two cannot be
    // combined. Mapping still succeeds with the flag set; the refusal belongs to
    // converter_prepare_streams and has to come with a message.
    converter_frame_hooks_active = 1;
    ASSERT_EQ(map(), 0);
    testing::internal::CaptureStderr();
    EXPECT_LT(converter_prepare_streams(), 0);
    EXPECT_FALSE(testing::internal::GetCapturedStderr().empty());
}

// Checks when audio needs a resampler. A difference in rate or channel count calls for one, and so
// does sync method 2 even when the formats are equal. An AC-3 decoder is told to deliver the
// output's channel count itself, so going from 6 to 2 channels at an equal rate needs none, and
// the decoder session then says 2 channels.
TEST_F(DriverTest, AudioConversionDecisions) {
    struct Case {
        const char *name;
        int32_t decoder_codec;
        int dec_channels, dec_rate, enc_channels, enc_rate, sync_method;
        int result, resampling, decoder_channels_after;
    };
    const Case cases[] = {
        {"same channels and rate", CodecIdentifier::Pcm16Le, 2, 44100, 2, 44100, 0, 0, 0, 2},
        {"rate differs", CodecIdentifier::Pcm16Le, 2, 44100, 2, 22050, 0, 0, 1, 2},
        {"channels differ", CodecIdentifier::Pcm16Le, 2, 44100, 1, 44100, 0, 0, 1, 2},
        {"AC-3 mixes down itself", CodecIdentifier::Ac3, 6, 48000, 2, 48000, 0, 0, 0, 2},
        {"AC-3 mixes down, rate differs", CodecIdentifier::Ac3, 6, 48000, 2, 44100, 0, 0, 1, 2},
        {"drift compensation always resamples", CodecIdentifier::Pcm16Le, 2, 44100, 2, 44100, 2, 0, 1, 2},
        {"sync method 1 does not", CodecIdentifier::Pcm16Le, 2, 44100, 2, 44100, 1, 0, 0, 2},
        {"three channels cannot be converted", CodecIdentifier::Pcm16Le, 3, 44100, 2, 44100, 0, -1, 1, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Container *in = input({A});
        Container *out = output({A});
        CodecSession *dec = in->streams[0]->codec_session;
        dec->codec_id = c.decoder_codec;
        dec->channels = c.dec_channels;
        dec->sample_rate = c.dec_rate;
        CodecSession *enc = out->streams[0]->codec_session;
        enc->codec_id = CodecIdentifier::Pcm16Le;
        enc->channels = c.enc_channels;
        enc->sample_rate = c.enc_rate;
        converter_audio_sync_method = c.sync_method;
        ASSERT_EQ(map(), 0);
        testing::internal::CaptureStderr();
        int r = converter_prepare_streams();
        std::string messages = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, c.result) << messages;
        // These two are compared for the refused case as well. With three input channels the
        // resampling flag is already 1 when setting up the conversion fails, and the decoder's
        // channel count is still 3. The dec pointer belongs to the input container, so it is read
        // before converter_release.
        EXPECT_EQ(ost(0)->resampling, c.resampling);
        EXPECT_EQ(dec->channels, c.decoder_channels_after);
        if (r == 0) {
            // The flag and the object have to agree: a resampler exists exactly when one was
            // called for. The sample fifo, in contrast, is allocated for each converted audio
            // stream, resampled or not.
            EXPECT_EQ(ost(0)->resampler != nullptr, c.resampling == 1);
            EXPECT_EQ(ost(0)->encoding_needed, 1);
            EXPECT_EQ(ist(0)->decoding_needed, 1);
            EXPECT_NE(ost(0)->sample_fifo.buffer, nullptr);
        }
        converter_release();
        converter_settings_reset();
    }
}

// Checks how the picture sizes lead to scaling, cropping and padding for a 352x288 source. Scaling
// is decided on what remains after cropping and before padding. Cropping 16 from all four sides
// leaves 320x256, which equals that case's output, so no scaler is made.
TEST_F(DriverTest, VideoConversionDecisions) {
    const int32_t yuv420 = pixel_layout_find_by_name("yuv420p");
    const int32_t rgb24 = pixel_layout_find_by_name("rgb24");
    struct Case {
        const char *name;
        int enc_width, enc_height;
        int32_t enc_layout;
        int crop_top, crop_bottom, crop_left, crop_right;
        int pad_top, pad_bottom, pad_left, pad_right;
        int resizing, cropping, padding, scaled_rows;
    };
    // In the last case, cropping 8 rows at the top and bottom leaves 352x272, and padding takes 8
    // columns and 16 rows from the 200x160 output, so the scaler goes from 352x272 to 192x144.
    // That is why scaled_rows is 272 there: it counts source rows after cropping. A different
    // pixel layout asks for the scaler even at equal size.
    const Case cases[] = {
        {"same size", 352, 288, yuv420, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {"smaller", 176, 144, yuv420, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 288},
        {"layout differs", 352, 288, rgb24, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 288},
        {"cropped to the output size", 320, 256, yuv420, 16, 16, 16, 16, 0, 0, 0, 0, 0, 1, 0, 0},
        {"padded to the output size", 352, 320, yuv420, 0, 0, 0, 0, 16, 16, 0, 0, 0, 0, 1, 0},
        {"cropped, scaled and padded", 200, 160, yuv420, 8, 8, 0, 0, 8, 8, 4, 4, 1, 1, 1, 272},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Container *in = input({V});
        Container *out = output({V});
        CodecSession *dec = in->streams[0]->codec_session;
        dec->width = 352;
        dec->height = 288;
        dec->pixel_layout = yuv420;
        CodecSession *enc = out->streams[0]->codec_session;
        enc->width = c.enc_width;
        enc->height = c.enc_height;
        enc->pixel_layout = c.enc_layout;
        // Crop and pad amounts are global settings, not properties of a stream. They are set
        // before converter_prepare_streams, which carries them over into the output stream's
        // state, as the checks below confirm.
        converter_crop_top = c.crop_top;
        converter_crop_bottom = c.crop_bottom;
        converter_crop_left = c.crop_left;
        converter_crop_right = c.crop_right;
        converter_pad_top = c.pad_top;
        converter_pad_bottom = c.pad_bottom;
        converter_pad_left = c.pad_left;
        converter_pad_right = c.pad_right;
        ASSERT_EQ(map(), 0);
        ASSERT_EQ(converter_prepare_streams(), 0);
        const OutputStreamState *o = ost(0);
        EXPECT_EQ(o->resizing, c.resizing);
        EXPECT_EQ(o->cropping, c.cropping);
        EXPECT_EQ(o->padding, c.padding);
        EXPECT_EQ(o->scaler != nullptr, c.resizing == 1);
        // Scaling and padding need a picture of their own to write into. Cropping alone does not,
        // and in that case no work picture may be allocated.
        EXPECT_EQ(o->work_picture.planes[0] != nullptr, c.resizing || c.padding);
        // Without a scaler the row count has no meaning, so the zeros in the other cases are not
        // compared.
        if (c.resizing) {
            EXPECT_EQ(o->scaled_rows, c.scaled_rows);
        }
        EXPECT_EQ(o->crop_top, c.crop_top);
        EXPECT_EQ(o->crop_left, c.crop_left);
        EXPECT_EQ(o->pad_top, c.pad_top);
        EXPECT_EQ(o->pad_left, c.pad_left);
        EXPECT_EQ(o->encoding_needed, 1);
        EXPECT_EQ(ist(0)->decoding_needed, 1);
        converter_release();
        converter_settings_reset();
    }
}

TEST_F(DriverTest, ScalerThatCannotBeMadeIsRefused) {
    Container *in = input({V});
    Container *out = output({V});
    CodecSession *dec = in->streams[0]->codec_session;
    dec->width = 352;
    dec->height = 288;
    dec->pixel_layout = 0;
    CodecSession *enc = out->streams[0]->codec_session;
    // The output is a quarter of the source's area, so a scaler is needed at all; the layout then
    // makes creating it fail. Mapping looks only at the stream types and succeeds, which leaves
    // the refusal to converter_prepare_streams.
    enc->width = 176;
    enc->height = 144;
    enc->pixel_layout = pixel_layout_find_by_name("pal8");  // a source-only layout
    ASSERT_EQ(map(), 0);
    testing::internal::CaptureStderr();
    EXPECT_LT(converter_prepare_streams(), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Cannot"), std::string::npos);
}

TEST_F(DriverTest, TwoPassLogs) {
    test_support::ScratchDir dir("driver_pass");
    ASSERT_FALSE(dir.path().empty());
    std::string prefix = dir.file("log");
    // The setting points into the local string prefix, so that string has to stay alive and
    // unchanged until the end of the test. The pointer is set again after each
    // converter_settings_reset.
    converter_pass_log_prefix = prefix.data();
    // First pass: output stream 1 (counted over all outputs) writes its log.
    input({A});
    output({A});
    output({A});
    // Only the second output file gets the flag. Its stream is number 1 over all outputs although
    // it is stream 0 of its file, which shows that log names use the overall number: the log is
    // prefix-1.log.
    converter_output_files[1]->streams[0]->codec_session->flags |= CodecFlag::Pass1;
    ASSERT_EQ(map(), 0);
    ASSERT_EQ(converter_prepare_streams(), 0);
    ASSERT_NE(ost(1)->pass_log, nullptr);
    EXPECT_EQ(ost(0)->pass_log, nullptr);
    // Stands in for an encoder writing its statistics. The text may still sit in the stdio buffer
    // here, so the second pass depends on converter_release closing the log.
    std::fputs("pass one statistics\n", ost(1)->pass_log);
    converter_release();
    converter_settings_reset();

    // Second pass reads it back whole into the encoder session.
    converter_pass_log_prefix = prefix.data();
    input({A});
    output({A});
    output({A});
    // The files are laid out as in the first pass, so this stream again has the overall number 1
    // and finds the same log. A different number of outputs before it would lead to a different
    // file name.
    CodecSession *enc = converter_output_files[1]->streams[0]->codec_session;
    enc->flags |= CodecFlag::Pass2;
    ASSERT_EQ(map(), 0);
    ASSERT_EQ(converter_prepare_streams(), 0);
    ASSERT_NE(enc->pass_statistics_in, nullptr);
    EXPECT_STREQ(enc->pass_statistics_in, "pass one statistics\n");
    converter_release();
    converter_settings_reset();

    // A missing log is refused with the system's reason.
    converter_pass_log_prefix = prefix.data();
    input({A});
    output({A});
    // This time the flagged stream is number 0, for which no pass has written a log.
    converter_output_files[0]->streams[0]->codec_session->flags |= CodecFlag::Pass2;
    ASSERT_EQ(map(), 0);
    testing::internal::CaptureStderr();
    EXPECT_LT(converter_prepare_streams(), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("No such file"), std::string::npos);
    converter_release();
    converter_settings_reset();
    unlink((prefix + "-1.log").c_str());
}

// Checks what converter_loop_check answers: whether to stop and why, or else which input file to
// read from next. The file is the one feeding the output that has advanced least, and it is -1
// when the loop is to stop. Each case arranges its state through a function because the stream
// states exist only after map() has run inside the loop.
TEST_F(DriverTest, StopConditions) {
    struct Case {
        const char *name;
        std::function<void()> arrange;
        int stop;
        int file;
    };
    // Two inputs; output 0 (audio, 1/100 time unit) takes file 0, output 1
    // (video, 1/25 time base) takes file 1.
    auto audio_at = [](int64_t hundredths) { ost(0)->stream->pts_whole = hundredths; };
    auto video_at = [](int64_t pictures) { ost(1)->sync_position = pictures; };
    // Backing store for the two size limit cases. It lives outside their functions because the
    // byte stream still refers to it when the check runs, after arrange has returned.
    std::vector<uint8_t> memory(4096);
    // Positions are compared as times. Audio at 300 is 3 s and video at 25 is 1 s, so video is
    // behind and file 1 is read. Audio at 100 is also 1 s, and the tie goes to the first stream.
    // With a 2 s duration, video at 50 has reached the limit, while 49 is 1.96 s and goes on.
    // Cases that set no positions leave both at 0, so the tie picks file 0.
    const Case cases[] = {
        {"the least advanced output's file",
         [&] {
             audio_at(300);
             video_at(25);
         },
         LoopStop::None, 1},
        {"a tie goes to the first stream",
         [&] {
             audio_at(100);
             video_at(25);
         },
         LoopStop::None, 0},
        {"by input time with input sync",
         [&] {
             audio_at(300);
             video_at(25);
             converter_input_sync = 1;
             ist(0)->pts_us = 1000000;
             ist(1)->pts_us = 5000000;
         },
         LoopStop::None, 0},
        {"a file at its end is not chosen",
         [&] {
             audio_at(300);
             video_at(25);
             converter_input_file_states[1].at_end = 1;
         },
         LoopStop::None, 0},
        {"every file at its end",
         [&] { converter_input_file_states[0].at_end = converter_input_file_states[1].at_end = 1; },
         LoopStop::InputsEnded, -1},
        {"a signal", [&] { converter_received_signal = SIGTERM; }, LoopStop::Signal, -1},
        {"the stop key", [&] { converter_stop_key_pressed = 1; }, LoopStop::Key, -1},
        {"the stop key is not read while an input is standard input",
         [&] {
             converter_stop_key_pressed = 1;
             converter_reading_stdin = 1;
         },
         LoopStop::None, 0},
        {"frame limit, even of a finished file",
         [&] {
             converter_max_frames[V] = 10;
             ost(1)->frame_count = 10;
             converter_input_file_states[1].at_end = 1;
         },
         LoopStop::FrameLimit, -1},
        {"frame limit not yet reached",
         [&] {
             converter_max_frames[V] = 10;
             ost(1)->frame_count = 9;
         },
         LoopStop::None, 0},
        {"duration reached by the least advanced output",
         [&] {
             converter_recording_duration = 2000000;
             audio_at(200);
             video_at(50);
         },
         LoopStop::Duration, -1},
        {"duration not reached",
         [&] {
             converter_recording_duration = 2000000;
             audio_at(300);
             video_at(49);
         },
         LoopStop::None, 1},
        {"size limit passed",
         [&] {
             converter_size_limit = 100;
             ByteStream *s = &converter_output_files[0]->byte_stream;
             EXPECT_EQ(bytestream_init_memory(s, memory.data(), static_cast<int>(memory.size()), 1), 0);
             std::vector<uint8_t> bytes(101);
             bytestream_write_bytes(s, bytes.data(), 101);
         },
         LoopStop::SizeLimit, -1},
        {"size limit reached but not passed",
         [&] {
             converter_size_limit = 100;
             ByteStream *s = &converter_output_files[0]->byte_stream;
             EXPECT_EQ(bytestream_init_memory(s, memory.data(), static_cast<int>(memory.size()), 1), 0);
             std::vector<uint8_t> bytes(100);
             bytestream_write_bytes(s, bytes.data(), 100);
         },
         LoopStop::None, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        input({A});
        input({V});
        output({A, V});
        ASSERT_EQ(map(), 0);
        // Replaces the units that make_file left behind, so that the cases can use round numbers.
        // Audio progress is measured in the stream's time unit, but video progress in the
        // encoder's time base, so the two are set in different places.
        ost(0)->stream->time_unit = {1, 100};
        ost(1)->stream->codec_session->time_base = {1, 25};
        c.arrange();
        // The value -2 is neither a file index nor the -1 of a stop, so a check that left the
        // variable untouched would be noticed.
        int file = -2;
        EXPECT_EQ(converter_loop_check(&file), c.stop);
        EXPECT_EQ(file, c.file);
        converter_release();
        converter_settings_reset();
        // Both flags are cleared here as in SetUp; a leftover signal or key press would stop the
        // loop in the cases that follow.
        converter_received_signal = 0;
        converter_stop_key_pressed = 0;
    }
}

// The tables are built without mapping, which would have no output stream to work on. The file
// index is not looked at, as the check is expected to report only the reason.
TEST_F(DriverTest, NoOutputStreamsEndTheLoop) {
    input({A});
    ASSERT_EQ(converter_build_input_tables(), 0);
    ASSERT_EQ(converter_build_output_table(), 0);
    int file;
    EXPECT_EQ(converter_loop_check(&file), LoopStop::NoOutputs);
}

// Checks how a jump in the timestamps of one stream is absorbed. The jump is dts minus the
// expected time, and it is taken out of the input file's offset when it is larger than the gap
// limit. For dts 20000001 and an expected 10000000 the jump is 10000001, so the offset goes from
// 500 to -9999501.
TEST_F(DriverTest, DiscontinuityCorrection) {
    struct Case {
        const char *name;
        int64_t dts;       // microseconds (the stream's unit)
        int64_t next_pts;  // expected time of the stream
        int copy_timestamps;
        int corrected;
    };
    // Gap limit 10 s: a jump of exactly the limit stays, one microsecond more is corrected.
    const Case cases[] = {
        {"within the limit", 15000000, 10000000, 0, 0},
        {"exactly the limit", 20000000, 10000000, 0, 0},
        {"one microsecond beyond", 20000001, 10000000, 0, 1},
        {"backwards beyond", 0, 10000001, 0, 1},
        {"backwards exactly the limit", 0, 10000000, 0, 0},
        {"kept timestamps are never corrected", 90000000, 0, 1, 0},
        {"no dts", TIMESTAMP_NONE, 0, 0, 0},
        {"no expected time", 90000000, TIMESTAMP_NONE, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // File 0 supplies input streams 0 and 1, and file 1 supplies stream 2. The three outputs
        // use one each, so no input is left unused, and the correction can be seen reaching the
        // second stream of the same file but not the other file.
        Container *in = input({A, V});
        input({A});
        output({A, V, A});
        ASSERT_EQ(map(), 0);
        for (int i = 0; i < 3; i++) {
            ist(i)->at_start = 0;
            ist(i)->next_pts_us = 1000;
        }
        // With a unit of one microsecond a packet's dts needs no scaling, so the limits can be hit
        // exactly. The gap limit below is given in seconds.
        in->streams[0]->time_unit = {1, 1000000};
        ist(0)->next_pts_us = c.next_pts;
        converter_timestamp_gap_limit = 10;
        converter_copy_timestamps = c.copy_timestamps;
        converter_input_offsets[0] = 500;
        Packet packet;
        packet_init(&packet);
        packet.dts = c.dts;
        EXPECT_EQ(converter_correct_discontinuity(ist(0), &packet), c.corrected);
        // The subtraction is done only for corrected cases, which keeps TIMESTAMP_NONE out of the
        // arithmetic.
        int64_t delta = c.corrected ? c.dts - c.next_pts : 0;
        EXPECT_EQ(converter_input_offsets[0], 500 - delta);
        EXPECT_EQ(ist(0)->at_start, c.corrected);
        EXPECT_EQ(ist(1)->at_start, c.corrected);
        // The sibling stream's expected time moves by the same jump, so the two streams of a file
        // stay in step. A jump back from 10000001 to 0 gives -10000001: the offset rises to
        // 10000501 and the sibling's time becomes -9999001.
        EXPECT_EQ(ist(1)->next_pts_us, 1000 + delta);
        // The other file is untouched.
        EXPECT_EQ(ist(2)->at_start, 0);
        EXPECT_EQ(ist(2)->next_pts_us, 1000);
        converter_release();
        converter_settings_reset();
    }
}

// The argument is a success flag, not a status: 1 gives exit status 0 and 0 gives 1. A received
// signal overrides both and gives 255 with a message naming the signal by number; SIGINT is 2.
TEST_F(DriverTest, ExitStatus) {
    EXPECT_EQ(converter_exit_status(1), 0);
    EXPECT_EQ(converter_exit_status(0), 1);
    converter_received_signal = SIGINT;
    testing::internal::CaptureStderr();
    EXPECT_EQ(converter_exit_status(1), 255);
    EXPECT_EQ(converter_exit_status(0), 255);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("signal 2"), std::string::npos);
}

TEST_F(DriverTest, WriteFailuresAreNamedByTheirCause) {
    // The layers' own refusal (-1) is not the platform's error 1.
    struct Case {
        int error;
        const char *said;
        const char *not_said;
    };
    // Failure is -1, and negated it would equal EPERM, whose system text is "Operation not
    // permitted". The first case therefore also requires that this text is absent, and the second
    // requires that a real system error is not reported as a refusal by the format.
    const Case cases[] = {
        {ResultCode::Failure, "first error: refused by the output format", "not permitted"},
        {-ENOSPC, "first error: No space left on device", "refused"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.said);
        converter_write_failures = 3;
        converter_first_write_error = c.error;
        testing::internal::CaptureStderr();
        EXPECT_NE(converter_finish(), 0);
        const std::string text = testing::internal::GetCapturedStderr();
        EXPECT_NE(text.find(c.said), std::string::npos) << text;
        EXPECT_EQ(text.find(c.not_said), std::string::npos) << text;
    }
    // Puts the two counters of the failure report back to zero, so that no later test finishes
    // with an error it did not cause.
    converter_write_failures = 0;
    converter_first_write_error = 0;
}

// -------------------------------------------------------- picture hooks

TEST(FrameHookTest, AddingAlwaysFailsAndLeavesTheListEmpty) {
    // The words are writable arrays because frame_hook_add takes non-const strings, laid out like
    // a command line with the hook's name first.
    char name[] = "watermark";
    char argument[] = "logo.png";
    char *words[] = {name, argument};
    testing::internal::CaptureStderr();
    EXPECT_EQ(frame_hook_add(2, words), 1);
    EXPECT_FALSE(testing::internal::GetCapturedStderr().empty());
    EXPECT_EQ(frame_hook_list, nullptr);
    // With the list empty, processing leaves the picture alone.
    uint8_t sample = 7;
    // A picture of one sample: one plane with a line size of 1. Any write by a hook would show up
    // in the variable sample itself.
    ImagePlanes picture = {{&sample, nullptr, nullptr, nullptr}, {1, 0, 0, 0}};
    frame_hook_process_all(&picture, 0, 1, 1, 0);
    EXPECT_EQ(sample, 7);
}

TEST(FrameHookTest, HooksRunInListOrderAndAreReleased) {
    // What each hook is given: its own factor, a shared counter for releases, and a place to note
    // the time it was called with.
    struct Context {
        int factor;
        int *released;
        int64_t pts_seen;
    };
    // A hook that changes the picture in place. Multiplying and then adding makes the result
    // depend on the order of the hooks, so the test can tell list order from reverse order: 1
    // becomes 10 with factors 2 and 3, but would become 9 with 3 before 2. It captures nothing,
    // which lets it convert to a plain function pointer.
    auto process = [](void *context, ImagePlanes *picture, int32_t, int width, int height, int64_t pts) {
        Context *c = static_cast<Context *>(context);
        c->pts_seen = pts;
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++)
                picture->planes[0][y * picture->line_sizes[0] + x] =
                    static_cast<uint8_t>(picture->planes[0][y * picture->line_sizes[0] + x] * c->factor + 1);
    };
    auto release = [](void *context) { ++*static_cast<Context *>(context)->released; };
    int released = 0;
    Context first = {2, &released, 0}, second = {3, &released, 0};
    // The nodes are allocated on the heap because frame_hook_release_all disposes of the list. The
    // contexts stay on the stack, and the release routine only counts, so nothing is freed for
    // them. Node b is filled first because a links to it, but a is the head and runs first.
    FrameHook *b = static_cast<FrameHook *>(memory_alloc_zeroed(sizeof(FrameHook)));
    FrameHook *a = static_cast<FrameHook *>(memory_alloc_zeroed(sizeof(FrameHook)));
    *b = {nullptr, process, release, &second};
    *a = {b, process, nullptr, &first};
    frame_hook_list = a;
    uint8_t samples[4] = {1, 2, 3, 4};
    ImagePlanes picture = {{samples, nullptr, nullptr, nullptr}, {2, 0, 0, 0}};
    frame_hook_process_all(&picture, 0, 2, 2, 4000);
    // Each hook sees the one before it: (s * 2 + 1) * 3 + 1.
    EXPECT_EQ(samples[0], 10);
    EXPECT_EQ(samples[3], 28);
    EXPECT_EQ(first.pts_seen, 4000);
    EXPECT_EQ(second.pts_seen, 4000);
    // Leaves the global list empty again, which the test before this one also expects to find. A
    // hook without a release routine, such as the first, has to be passed over without a call.
    frame_hook_release_all();
    EXPECT_EQ(released, 1);  // only the second has a release routine
    EXPECT_EQ(frame_hook_list, nullptr);
}

// ------------------------------------------------------ the built converter

struct RunResult {
    int status = -1;  // exit status, or -1 when it did not exit normally
    std::string errors;
};

std::string read_file(const std::string &name) { return test_support::read_text(name); }
using test_support::write_file;

// Runs the converter with args; standard input from stdin_name (or
// /dev/null), standard output into stdout_name (or /dev/null).
RunResult run_converter(const std::vector<std::string> &args, const std::string &stdin_name = "",
                        const std::string &stdout_name = "") {
    // Standard output goes to a file or is dropped, while the messages come back as text for the
    // failure output of the tests. The path of the built binary goes in front of args as the
    // program name.
    test_support::RunOptions options;
    options.stdin_path = stdin_name;
    options.stdout_path = stdout_name.empty() ? "/dev/null" : stdout_name;
    options.time_limit = 300;
    std::vector<std::string> argv = {MEDIACONV_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    const test_support::RunResult run = test_support::run(argv, options);
    return {run.status, run.messages};
}

using test_support::shell;

// The bytes of a WAV file's data chunk (to the end of the file when its size
// was left open, as on a pipe), and its format fields.
struct Wav {
    int channels = 0;
    int rate = 0;
    int bits = 0;
    std::string data;
};

// Reads four bytes, least significant first; the caller makes sure that they exist. The cast to
// uint8_t comes first because char may be signed: a byte of 0x80 would otherwise widen to
// 0xffffff80 and spoil the higher bytes. Widening before the shift keeps the top byte out of a
// signed int's sign bit.
uint32_t le32(const std::string &s, size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(s[at])) |
           static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24;
}

// Walks the chunks after the 12-byte RIFF header until it meets the data chunk. Bytes that are not
// a WAV file give a Wav with zero fields and no data, which fails the callers' comparisons without
// a separate error. The format chunk has to come before the data, since the walk ends there.
Wav parse_wav(const std::string &bytes) {
    Wav w;
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) return w;
    size_t at = 12;
    while (at + 8 <= bytes.size()) {
        std::string id = bytes.substr(at, 4);
        uint32_t size = le32(bytes, at + 4);
        // Offsets count from the chunk's start, including its 8-byte header, so the channel count
        // at 10 is 2 bytes into the body and the sample size at 22 is 14 bytes in. All 24 bytes
        // have to be present before they are read.
        if (id == "fmt " && at + 24 <= bytes.size()) {
            w.channels = static_cast<uint8_t>(bytes[at + 10]) | static_cast<uint8_t>(bytes[at + 11]) << 8;
            w.rate = static_cast<int>(le32(bytes, at + 12));
            w.bits = static_cast<uint8_t>(bytes[at + 22]) | static_cast<uint8_t>(bytes[at + 23]) << 8;
        }
        if (id == "data") {
            size_t start = at + 8;
            // Sizes 0 and 0xffffffff are what a writer leaves when it cannot go back to fill in
            // the length. In those cases, and when the size runs past the file, the data reaches
            // to the end of the file, so substr stays in range.
            size_t end = size == 0 || size == 0xffffffffu || start + size > bytes.size() ? bytes.size() : start + size;
            w.data = bytes.substr(start, end - start);
            return w;
        }
        // Chunks start at even offsets, and an odd size is followed by a padding byte that the
        // size does not count: a body of 5 bytes moves the position on by 8 + 5 + 1 = 14.
        at += 8 + size + (size & 1);
    }
    return w;
}

// A YUV4MPEG2 stream of frames flat 4:2:0 pictures, each frame with its own
// luma value, written from the format's definition.
std::string make_y4m(int width, int height, int frames) {
    // The sizes should be even, as each chroma plane has a quarter of the luma samples: 352x288
    // gives 101376 luma bytes and two planes of 25344. Luma is 60 for the first frame and 20 more
    // for each next one, so the five frames end at 140 and a swapped or dropped frame shows. A
    // tenth frame is the last whose value fits a byte.
    std::string s = "YUV4MPEG2 W" + std::to_string(width) + " H" + std::to_string(height) + " F25:1 Ip A1:1 C420jpeg\n";
    for (int f = 0; f < frames; f++) {
        s += "FRAME\n";
        s.append(static_cast<size_t>(width * height), static_cast<char>(60 + 20 * f));
        s.append(static_cast<size_t>(width * height / 4), static_cast<char>(110));
        s.append(static_cast<size_t>(width * height / 4), static_cast<char>(150));
    }
    return s;
}

class ConverterRunTest : public ::testing::Test {
protected:
    // The directory and the source files are made once and shared by all tests of the suite, so
    // the tests only read them and write their results under other names. Only the WAV needs sox;
    // the Y4M file is built in memory, which lets the scaling test run without it.
    static void SetUpTestSuite() {
        dir = test_support::make_temp_dir("mediaconv_run");
        ASSERT_FALSE(dir.empty());
        have_sox = test_support::have_program("sox");
        // Two seconds of stereo 16-bit sine and noise: samples that differ everywhere.
        if (have_sox)
            shell("sox -n -r 44100 -c 2 -b 16 " + path("in.wav") +
                  " synth 2 sine 440 whitenoise remix 1,2 2,1 vol 0.5 2>/dev/null");
        write_file(path("in.y4m"), make_y4m(352, 288, 5));
    }
    static void TearDownTestSuite() { test_support::remove_tree(dir); }
    static std::string path(const std::string &name) { return dir + "/" + name; }
    void require_sox() {
        if (!have_sox) GTEST_SKIP() << "sox is not installed";
        // With sox present but no input written, the generator itself went wrong, and that counts
        // as a failure and not as a reason to skip.
        ASSERT_FALSE(read_file(path("in.wav")).empty());
    }
    static Wav input_wav() { return parse_wav(read_file(path("in.wav"))); }

    static std::string dir;
    static bool have_sox;
};
// Static data members that are not inline need a definition outside the class.
std::string ConverterRunTest::dir;
bool ConverterRunTest::have_sox = false;

TEST_F(ConverterRunTest, ExitStatuses) {
    require_sox();
    std::string in = path("in.wav");
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int status;
    };
    // All refusals share status 1. The Y4M output gets no stream because the input has only audio,
    // and the format refuses rgb24 pictures when its header is written. The device /dev/full
    // accepts being opened but fails writes with "no space left", which exercises the path of a
    // failure after set-up. The last case is the control: the same input converts with status 0.
    const Case cases[] = {
        {"no options: help", {}, 1},
        {"no output", {"-i", in}, 1},
        {"no input", {"-y", path("a.wav")}, 1},
        {"input missing", {"-i", path("missing.wav"), "-y", path("b.wav")}, 1},
        {"unknown option", {"-nosuchoption", "-i", in, "-y", path("c.wav")}, 1},
        {"output without streams", {"-i", in, "-y", path("d.y4m")}, 1},
        {"header refused", {"-i", path("in.y4m"), "-pix_fmt", "rgb24", "-y", path("e.y4m")}, 1},
        {"writing fails", {"-i", in, "-f", "wav", "-y", "/dev/full"}, 1},
        {"stream map out of range", {"-i", in, "-map", "0:5", "-y", path("f.wav")}, 1},
        {"metadata map out of range", {"-i", in, "-map_meta_data", "3:0", "-y", path("g.wav")}, 1},
        {"picture hooks cannot be loaded", {"-i", in, "-vhook", "watermark", "-y", path("i.wav")}, 1},
        {"a normal run", {"-i", in, "-y", path("h.wav")}, 0},
    };
    for (const Case &c : cases) {
        RunResult run = run_converter(c.args);
        EXPECT_EQ(run.status, c.status) << c.name << "\n" << run.errors;
    }
}

TEST_F(ConverterRunTest, WavCopiedSampleForSample) {
    require_sox();
    Wav in = input_wav();
    // 44100 frames a second for 2 seconds, with 2 channels of 2 bytes, is 352800 bytes. Checking
    // the input first keeps a bad source from looking like a converter error.
    ASSERT_EQ(in.data.size(), 44100u * 2 * 2 * 2);
    // The first run names no codec and goes through decoding and encoding, the second copies
    // packets. For 16-bit PCM both have to give the same bytes.
    const std::vector<std::string> codecs[] = {{}, {"-acodec", "copy"}};
    for (const auto &codec : codecs) {
        std::vector<std::string> args = {"-i", path("in.wav")};
        args.insert(args.end(), codec.begin(), codec.end());
        args.insert(args.end(), {"-y", path("copy.wav")});
        RunResult run = run_converter(args);
        ASSERT_EQ(run.status, 0) << run.errors;
        Wav out = parse_wav(read_file(path("copy.wav")));
        EXPECT_EQ(out.channels, 2);
        EXPECT_EQ(out.rate, 44100);
        EXPECT_EQ(out.bits, 16);
        // The comparison sits inside EXPECT_TRUE so that a mismatch prints the size and not
        // hundreds of kilobytes of binary samples.
        EXPECT_TRUE(out.data == in.data) << out.data.size() << " bytes";
        // sox reads the result as the same two seconds.
        EXPECT_EQ(shell("test \"$(soxi -s " + path("copy.wav") + ")\" = 88200"), 0);
    }
}

TEST_F(ConverterRunTest, DurationLimit) {
    require_sox();
    Wav in = input_wav();
    RunResult run = run_converter({"-i", path("in.wav"), "-t", "1", "-y", path("t1.wav")});
    ASSERT_EQ(run.status, 0) << run.errors;
    Wav out = parse_wav(read_file(path("t1.wav")));
    size_t frames = out.data.size() / 4;
    // One second, and at most one more packet of input.
    EXPECT_GE(frames, 44100u);
    EXPECT_LE(frames, 44100u + 8192u);
    // Whatever the length, the output has to be an exact beginning of the input: the limit cuts
    // the stream and changes nothing before the cut.
    EXPECT_TRUE(out.data == in.data.substr(0, out.data.size()));
}

TEST_F(ConverterRunTest, StartTime) {
    require_sox();
    Wav in = input_wav();
    RunResult run = run_converter({"-ss", "1", "-i", path("in.wav"), "-y", path("ss1.wav")});
    ASSERT_EQ(run.status, 0) << run.errors;
    Wav out = parse_wav(read_file(path("ss1.wav")));
    // Starting at 1 s leaves the second half: 44100 frames of 4 bytes, 176400 in all. The input
    // contains noise, so a start that is off by even one frame would not match the bytes compared
    // below.
    EXPECT_EQ(out.data.size(), 44100u * 4);
    EXPECT_TRUE(out.data == in.data.substr(44100 * 4)) << out.data.size();
}

TEST_F(ConverterRunTest, RateAndChannelConversion) {
    require_sox();
    RunResult run = run_converter({"-i", path("in.wav"), "-ar", "22050", "-ac", "1", "-y", path("mono.wav")});
    ASSERT_EQ(run.status, 0) << run.errors;
    Wav out = parse_wav(read_file(path("mono.wav")));
    EXPECT_EQ(out.channels, 1);
    EXPECT_EQ(out.rate, 22050);
    // A mono frame is 2 bytes, and 2 s at 22050 Hz is 44100 frames. The count may be off by up to
    // 256 because a resampler need not give exactly that number at the ends of the stream.
    long frames = static_cast<long>(out.data.size() / 2);
    EXPECT_NEAR(frames, 44100, 256);
    // sox agrees on the format of what was written.
    EXPECT_EQ(shell("test \"$(soxi -r " + path("mono.wav") + ")\" = 22050 && test \"$(soxi -c " + path("mono.wav") +
                    ")\" = 1"),
              0);
}

TEST_F(ConverterRunTest, Y4mScaled) {
    RunResult run = run_converter({"-i", path("in.y4m"), "-s", "176x144", "-y", path("small.y4m")});
    ASSERT_EQ(run.status, 0) << run.errors;
    std::string out = read_file(path("small.y4m"));
    size_t header_end = out.find('\n');
    ASSERT_NE(header_end, std::string::npos);
    std::string header = out.substr(0, header_end);
    // The blanks on both sides make the match exact, so that W1760, for instance, would not pass.
    EXPECT_NE(header.find(" W176 "), std::string::npos) << header;
    EXPECT_NE(header.find(" H144 "), std::string::npos) << header;
    // A 4:2:0 picture has one and a half bytes per pixel: 176 x 144 x 3 / 2 = 38016. The loop
    // steps through the file by this size plus the 6-byte frame marker, so an extra or missing
    // byte anywhere makes the next marker check fail.
    const size_t picture = 176 * 144 * 3 / 2;
    size_t at = header_end + 1;
    int frames = 0;
    while (at < out.size()) {
        ASSERT_EQ(out.compare(at, 6, "FRAME\n"), 0) << "frame " << frames;
        at += 6;
        // Has to hold before the planes are cut out, or a truncated last frame would be compared
        // past the end of the file.
        ASSERT_LE(at + picture, out.size());
        // Flat pictures stay flat at any size.
        const char luma = static_cast<char>(60 + 20 * frames);
        EXPECT_EQ(out.substr(at, 176 * 144), std::string(176 * 144, luma)) << "frame " << frames;
        EXPECT_EQ(out.substr(at + 176 * 144, 88 * 72), std::string(88 * 72, static_cast<char>(110)));
        at += picture;
        frames++;
    }
    EXPECT_EQ(frames, 5);
}

TEST_F(ConverterRunTest, StandardInputAndOutputThroughPipes) {
    require_sox();
    Wav in = input_wav();
    // The name "-" has no extension to tell the output format by, so -f names it. Here both ends
    // are files opened as standard input and output; real pipes follow below.
    RunResult run = run_converter({"-i", "-", "-f", "wav", "-y", "-"}, path("in.wav"), path("piped.wav"));
    ASSERT_EQ(run.status, 0) << run.errors;
    Wav out = parse_wav(read_file(path("piped.wav")));
    EXPECT_EQ(out.channels, 2);
    EXPECT_TRUE(out.data == in.data) << out.data.size();

    // And through a real pipe between processes.
    ASSERT_EQ(shell("cat " + path("in.wav") + " | " + MEDIACONV_BINARY + " -i - -f wav -y - 2>/dev/null | cat > " +
                    path("piped2.wav")),
              0);
    // A pipeline's status is that of its last command, the final cat, so the status check above
    // says nothing about the converter. This comparison of the data does.
    EXPECT_TRUE(parse_wav(read_file(path("piped2.wav"))).data == in.data);

    run = run_converter({"-i", "-", "-f", "yuv4mpeg", "-y", "-"}, path("in.y4m"), path("piped.y4m"));
    ASSERT_EQ(run.status, 0) << run.errors;
    // The pictures come through unchanged (the header line is the writer's own).
    std::string piped = read_file(path("piped.y4m"));
    std::string original = read_file(path("in.y4m"));
    ASSERT_NE(piped.find('\n'), std::string::npos);
    // Both strings are compared from the first newline on, which covers the frame markers and all
    // planes but leaves out the header.
    EXPECT_TRUE(piped.substr(piped.find('\n')) == original.substr(original.find('\n')))
        << piped.size() << " bytes written";
}

// Feeds raw samples slowly into fd until stop() is true or 10 s passed.
void feed_slowly(int fd, const std::function<bool()> &stop) {
    // One chunk is written about every 20 ms, so the input arrives up to five times faster than it
    // would play but never ends by itself. The function stop is called before each write, which is
    // why the callers also use it to send the signal or key and to collect the child. A failed
    // write ends the loop as well.
    std::string chunk(1600, '\0');  // 0.1 s of 8 kHz mono 16-bit
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!stop() && std::chrono::steady_clock::now() < deadline) {
        if (write(fd, chunk.data(), chunk.size()) < 0) break;
        usleep(20000);
    }
}

TEST_F(ConverterRunTest, InterruptSignalEndsWithStatus255) {
    // Once the converter has gone, writing to its pipe would kill the test process with SIGPIPE.
    // With the signal ignored, write returns an error instead and feed_slowly stops.
    signal(SIGPIPE, SIG_IGN);
    int feed[2];
    ASSERT_EQ(pipe(feed), 0);
    int errors[2];
    ASSERT_EQ(pipe(errors), 0);
    std::string out = path("interrupted.wav");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(feed[0], 0);
        dup2(errors[1], 2);
        // The child must not keep the write end of its own input, or it would never see the end of
        // that input while it runs.
        close(feed[1]);
        close(errors[0]);
        execl(MEDIACONV_BINARY, MEDIACONV_BINARY, "-f", "s16le", "-ar", "8000", "-ac", "1", "-i", "-", "-y",
              out.c_str(), static_cast<char *>(nullptr));
        // Reached only if execl fails. Leaving through _exit keeps the forked copy of the test
        // program from running its own exit handling and reporting results twice.
        _exit(127);
    }
    // The parent drops the ends that belong to the child. If it kept the write end of the errors
    // pipe, the read loop at the end would never see end of file.
    close(feed[0]);
    close(errors[1]);
    auto start = std::chrono::steady_clock::now();
    bool signalled = false;
    int status = 0;
    feed_slowly(feed[1], [&] {
        // The signal goes once the output's header is written, so the
        // converter's handler is in place however slowly it started.
        struct stat written {};
        if (!signalled && std::chrono::steady_clock::now() - start > std::chrono::milliseconds(500) &&
            stat(out.c_str(), &written) == 0 && written.st_size > 0) {
            kill(pid, SIGINT);
            signalled = true;
        }
        return waitpid(pid, &status, WNOHANG) == pid;
    });
    close(feed[1]);
    if (!WIFEXITED(status) && !WIFSIGNALED(status)) waitpid(pid, &status, 0);
    std::string messages;
    char buffer[4096];
    ssize_t n;
    while ((n = read(errors[0], buffer, sizeof buffer)) > 0) messages.append(buffer, static_cast<size_t>(n));
    close(errors[0]);
    // A converter killed by the signal would fail here. It has to catch SIGINT, finish its work
    // and return 255 itself.
    ASSERT_TRUE(WIFEXITED(status)) << messages;
    EXPECT_EQ(WEXITSTATUS(status), 255) << messages;
    // The run still ended in order: the output is a whole WAV file.
    Wav w = parse_wav(read_file(out));
    EXPECT_EQ(w.rate, 8000);
    EXPECT_GT(w.data.size(), 0u);
}

TEST_F(ConverterRunTest, QuitKeyOnTheTerminal) {
    signal(SIGPIPE, SIG_IGN);
    // The input is a named pipe, not standard input, so the keyboard is read.
    std::string fifo = path("live.fifo");
    // Removes any leftover of that name, since mkfifo fails when the path already exists.
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string out = path("quit.wav");
    int master;
    // The child gets a new terminal as its standard input, output and error. The master end plays
    // the part of screen and keyboard: reading it gives what the converter prints, and writing to
    // it types.
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execl(MEDIACONV_BINARY, MEDIACONV_BINARY, "-f", "s16le", "-ar", "8000", "-ac", "1", "-i", fifo.c_str(), "-y",
              out.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    // Opening a named pipe for writing waits until another process opens it for reading, so the
    // feeding starts only when the converter has opened its input.
    int feed = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(feed, 0);
    std::string screen;
    bool pressed = false;
    int status = 0;
    bool exited = false;
    feed_slowly(feed, [&] {
        // Takes everything the converter has printed so far without waiting for more. This has to
        // happen on each round, as a terminal buffer that nobody empties would in the end block
        // the converter's output.
        pollfd p = {master, POLLIN, 0};
        while (poll(&p, 1, 0) > 0) {
            char buffer[512];
            ssize_t n = read(master, buffer, sizeof buffer);
            if (n <= 0) break;
            screen.append(buffer, static_cast<size_t>(n));
        }
        // The key is sent only after the prompt that mentions it has appeared, and once. The flag
        // is set only when the byte was really written, so a failed attempt is repeated on the
        // next round.
        if (!pressed && screen.find("[q]") != std::string::npos) {
            usleep(200000);
            pressed = write(master, "q", 1) == 1;
        }
        // Remembers that the child was collected, because a second waitpid for it would find no
        // such child.
        exited = waitpid(pid, &status, WNOHANG) == pid;
        return exited;
    });
    // Closing the pipe ends the converter's input, so the blocking wait below also ends if the key
    // had no effect. The terminal is closed only after the wait, since closing it earlier would
    // hang up on a converter that is still running.
    close(feed);
    if (!exited) waitpid(pid, &status, 0);
    close(master);
    EXPECT_TRUE(pressed) << screen;
    ASSERT_TRUE(WIFEXITED(status)) << screen;
    // Stopping by key is an ordinary end with status 0, unlike the 255 after a signal, and it too
    // has to leave a WAV file that can be parsed and holds samples.
    EXPECT_EQ(WEXITSTATUS(status), 0) << screen;
    Wav w = parse_wav(read_file(out));
    EXPECT_EQ(w.rate, 8000);
    EXPECT_GT(w.data.size(), 0u);
    // The key was not echoed onto the progress line.
    EXPECT_EQ(screen.find("q\r"), std::string::npos);
}

}  // namespace
