/*
 * Checks how converter_process_packet turns input packets into written packets: copying,
 * filtering, video sync, picture preparation, error handling, draining, audio passes and
 * subtitles. Small codecs defined here stand at both ends; the first bytes of a packet tell the
 * decoders what to do, and the video encoder logs each picture it gets in g_encoded. Data runs
 * from make_packet through process and the test codecs to the recording muxer, whose list the
 * tests compare with exact values. The codecs are steered and observed through file-level globals,
 * which PacketProcessTest::SetUp resets, so a test sets them after SetUp and before the packet
 * they should affect.
 */
#include "frontend/packet_process.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "codec/codec_calls.h"
#include "codec/codec_id.h"
#include "codec/image.h"
#include "codec/media_enums.h"
#include "codec/packet_filter.h"
#include "codec/pixel_layout.h"
#include "codec/subtitle.h"
#include "codecs/audio/pcm.h"
#include "container/output.h"
#include "frontend/audio_output.h"
#include "frontend/packet_helpers.h"
#include "frontend/settings.h"
#include "scaler/image_scaler.h"
#include "util/memory.h"

namespace {

// One tick is one picture, so a pts in this unit is simply the picture's number.
constexpr Ratio kFrameRate25{1, 25};
constexpr int kPictureSize = 16;

// ------------------------------------------------------------ test video codecs

// Decodes a packet into a flat yuv420p picture of the session's size whose
// planes hold byte 0 of the packet, +1 and +2. A packet starting with 0
// gives no picture; a packet starting with 0xFF fails. A packet 0xFE a b
// holds two pictures, as a PB frame does: the first call gives picture a
// and takes none of the packet, the call with the same packet again gives
// picture b and takes it; 0xFD keeps giving pictures and never takes it.
struct VideoDecoderState {
    // Allocated once when the decoder opens and reused for every picture, so each decode
    // overwrites the picture before it.
    ImagePlanes buffer;
    // Nonzero between the two calls for one 0xFE packet, when picture a has been given and picture
    // b is still due.
    int second_pending;
};
// Plane addresses of the last decoded picture. Comparing them with what the muxer receives shows
// whether the picture was passed on without a copy.
uint8_t *g_decoded_plane0 = nullptr;
uint8_t *g_decoded_plane1 = nullptr;
// Counts every call, including those that give no picture or fail.
int g_video_decode_calls = 0;

// The buffer takes its size from the session, so width and height must be set before the decoder
// is opened.
int test_video_decoder_init(CodecSession *s) {
    auto *state = static_cast<VideoDecoderState *>(s->private_state);
    return image_alloc(&state->buffer, PixelLayout::Planar420, s->width, s->height) < 0 ? -1 : 0;
}

int test_video_decoder_close(CodecSession *s) {
    image_free(&static_cast<VideoDecoderState *>(s->private_state)->buffer);
    return 0;
}

int test_video_decode(CodecSession *s, void *out, int *got, const uint8_t *in, int in_size) {
    g_video_decode_calls++;
    *got = 0;
    // The size is tested first, so an empty packet is not read. Returning in_size with no picture
    // means the packet was taken whole and the decoder has nothing to show for it.
    if (in_size == 0 || in[0] == 0) return in_size;
    if (in[0] == 0xFF) return -1;
    auto *state = static_cast<VideoDecoderState *>(s->private_state);
    int consumed = in_size;
    uint8_t value = in[0];
    // Traced for FE 50 60 0: the first call uses 50, reports 0 bytes consumed and sets the flag;
    // the second uses 60, reports 4 and clears it. The flag is flipped last because both the value
    // and the byte count depend on its old state. With fewer than three bytes the packet is an
    // ordinary picture of value 0xFE.
    if (in[0] == 0xFE && in_size >= 3) {
        value = state->second_pending ? in[2] : in[1];
        if (!state->second_pending) consumed = 0;
        state->second_pending = !state->second_pending;
    } else if (in[0] == 0xFD) {
        // A picture with no bytes consumed, on every call, which is what puts the caller's limit
        // on repeated calls to the test.
        consumed = 0;
    }
    // In planar 4:2:0 the chroma planes have half the width and height: 8x8 for a 16x16 picture.
    const int chroma_w = s->width / 2, chroma_h = s->height / 2;
    // Filled row by row, since a line size may be larger than the picture width.
    for (int y = 0; y < s->height; y++)
        std::memset(state->buffer.planes[0] + y * state->buffer.line_sizes[0], value, s->width);
    // Each plane gets its own value, 100, 101 and 102 for a packet of 100, so a mix-up of planes
    // would show in the samples.
    for (int p = 1; p < 3; p++)
        for (int y = 0; y < chroma_h; y++)
            std::memset(state->buffer.planes[p] + y * state->buffer.line_sizes[p], value + p, chroma_w);
    auto *picture = static_cast<Picture *>(out);
    // Only the pointers are handed over. The picture borrows the decoder's buffer and holds its
    // samples until the next decode or close.
    std::memcpy(picture->planes, state->buffer.planes, sizeof picture->planes);
    std::memcpy(picture->line_sizes, state->buffer.line_sizes, sizeof picture->line_sizes);
    // Differs from the 3 * CONVERTER_QUALITY_SCALE a test puts on the output stream, so the
    // encoder's log tells which of the two was used.
    picture->quality = 7 * CONVERTER_QUALITY_SCALE;
    picture->interlaced = 1;
    picture->top_field_first = 1;
    picture->picture_type = PictureType::Predicted;
    g_decoded_plane0 = picture->planes[0];
    g_decoded_plane1 = picture->planes[1];
    *got = 1;
    return consumed;
}

// The entries are positional. After the state size come init, encode, close and decode, so the
// null second among them means this codec cannot encode.
Codec test_video_decoder = {"test_video_dec",
                            MediaType::Video,
                            CodecIdentifier::RawVideo,
                            sizeof(VideoDecoderState),
                            test_video_decoder_init,
                            nullptr,
                            test_video_decoder_close,
                            test_video_decode,
                            0,
                            nullptr,
                            nullptr,
                            nullptr,
                            nullptr};

// Records every picture it is handed and writes 8 bytes for it. Called
// without a picture it gives g_delayed_packets more packets of 5 bytes.
struct EncodedPicture {
    int64_t pts;
    int32_t quality;
    int32_t picture_type;
    int32_t interlaced;
    int32_t top_field_first;
    uint8_t *plane0;
    // Read while the encoder is being called, because the decoder's next picture replaces the
    // samples behind plane0.
    uint8_t first_sample;
};
// Shared by every encoder a test opens, in the order of the calls.
std::vector<EncodedPicture> g_encoded;
// Packets the encoder still gives when called without a picture. Each such call takes one off, so
// a test can also see whether draining happened.
int g_delayed_packets = 0;

struct VideoEncoderState {
    // The session's coded_picture points here. It carries the pts, key flag, quality and type of
    // the packet written last.
    Picture coded;
};

// The coded picture lives in the private state and needs no allocation, which is why this codec
// has no close entry.
int test_video_encoder_init(CodecSession *s) {
    auto *state = static_cast<VideoEncoderState *>(s->private_state);
    picture_set_defaults(&state->coded);
    s->coded_picture = &state->coded;
    return 0;
}

int test_video_encode(CodecSession *s, uint8_t *out, int out_size, const void *in) {
    auto *state = static_cast<VideoEncoderState *>(s->private_state);
    if (!in) {
        // Zero bytes tells the draining caller that nothing is left.
        if (g_delayed_packets <= 0) return 0;
        g_delayed_packets--;
        // Drained packets carry no timestamp and no key flag, so nothing from the last real
        // picture sticks to them.
        state->coded.pts = TIMESTAMP_NONE;
        state->coded.is_key = 0;
        // Another letter and another length than the 8 bytes of 'V' written for a picture, so the
        // two kinds can be told apart in the record.
        std::memset(out, 'D', 5);
        return 5;
    }
    const auto *picture = static_cast<const Picture *>(in);
    // Logged before the size check below, so a picture counts as handed over even if its output
    // does not fit.
    g_encoded.push_back({picture->pts, picture->quality, picture->picture_type, picture->interlaced,
                         picture->top_field_first, picture->planes[0], picture->planes[0][0]});
    state->coded.pts = picture->pts;
    // The size is read after the push, so it is 1 for the first picture of the test, and only that
    // one becomes a key picture.
    state->coded.is_key = g_encoded.size() == 1;
    state->coded.quality = picture->quality;
    state->coded.picture_type = PictureType::Intra;
    if (out_size < 8) return -1;
    std::memset(out, 'V', 8);
    return 8;
}

// The capability slot declares delayed output, in keeping with the branch of test_video_encode
// that runs without a picture.
Codec test_video_encoder = {"test_video_enc",
                            MediaType::Video,
                            CodecIdentifier::RawVideo,
                            sizeof(VideoEncoderState),
                            test_video_encoder_init,
                            test_video_encode,
                            nullptr,
                            nullptr,
                            CodecCapability::DelayedOutput,
                            nullptr,
                            nullptr,
                            nullptr,
                            nullptr};

// ------------------------------------------------------------ test audio decoder

// Copies the input as 16-bit samples, g_audio_chunk bytes per call (0: all).
// Stall mode: consumes nothing, produces g_stall_output bytes once.
int g_audio_chunk = 0;
// While set, this takes precedence over the chunk size and over the failing first byte 0xEE.
bool g_audio_stall = false;
// Cleared by the first stalled call, so later ones produce nothing.
int g_stall_output = 0;
int g_audio_decode_calls = 0;

// On entry *size is the room in out, on return the bytes produced. The return value is the number
// of input bytes consumed, or negative on failure.
int test_audio_decode(CodecSession *, void *out, int *size, const uint8_t *in, int in_size) {
    // A caller that loops forever would hang the test run. After 1000 calls the failure is
    // recorded and the whole input reported as consumed, which lets the loop end.
    if (++g_audio_decode_calls > 1000) {
        ADD_FAILURE() << "decoder called without end";
        *size = 0;
        return in_size;
    }
    if (g_audio_stall) {
        std::memset(out, 0, size_t(g_stall_output));
        *size = g_stall_output;
        g_stall_output = 0;
        return 0;
    }
    // The test expects process to answer -1 here, so the decoder's own code is not what the caller
    // sees.
    if (in_size > 0 && in[0] == 0xEE) return -5;
    // With chunks of 6, a packet of 20 bytes is taken as 6, 6, 6 and 2.
    int take = g_audio_chunk > 0 ? std::min(g_audio_chunk, in_size) : in_size;
    // Clearing the lowest bit keeps whole 16-bit samples: 7 becomes 6.
    take &= ~1;
    // The room in out is rounded down to even as well, so the cut cannot split a sample.
    if (take > *size) take = *size & ~1;
    std::memcpy(out, in, size_t(take));
    *size = take;
    // When not even one sample could be taken, as with a single leftover byte, the rest is
    // reported as consumed. Returning 0 there would look like a stalled decoder.
    return take > 0 ? take : in_size;
}

// No private state: everything this decoder remembers is in the globals above.
Codec test_audio_decoder = {"test_audio_dec",
                            MediaType::Audio,
                            CodecIdentifier::Pcm16Le,
                            0,
                            nullptr,
                            nullptr,
                            nullptr,
                            test_audio_decode,
                            0,
                            nullptr,
                            nullptr,
                            nullptr,
                            nullptr};

// ------------------------------------------------------------ test subtitle codecs

int test_subtitle_decode(CodecSession *, void *out, int *got, const uint8_t *in, int in_size) {
    // Two bytes make a subtitle, the start and the end of its display. Anything shorter is
    // consumed without giving one.
    auto *subtitle = static_cast<Subtitle *>(out);
    *got = 0;
    if (in_size < 2) return in_size;
    // Each byte counts steps of 10 ms: 10 gives 100 ms and 250 gives 2500 ms.
    subtitle->start_display_time = in[0] * 10;
    subtitle->end_display_time = in[1] * 10;
    subtitle->rect_count = 1;
    // The rectangle, its bitmap and its palette are three separate heap blocks that leave with the
    // subtitle; the decoder keeps no pointer to them. The rectangle is zeroed because only two of
    // its fields are set here.
    subtitle->rects = static_cast<SubtitleRect *>(memory_alloc_zeroed(sizeof(SubtitleRect)));
    subtitle->rects[0].bitmap = static_cast<uint8_t *>(memory_alloc(4));
    subtitle->rects[0].palette = static_cast<uint32_t *>(memory_alloc(16));
    *got = 1;
    return in_size;
}

int test_subtitle_encode(CodecSession *, uint8_t *out, int, const void *in) {
    const auto *subtitle = static_cast<const Subtitle *>(in);
    // The rectangle count goes into the packet, so the test can tell from the output which
    // subtitle the encoder was given.
    out[0] = uint8_t(subtitle->rect_count);
    out[1] = 'S';
    return 2;
}

Codec test_subtitle_decoder = {"test_sub_dec",
                               MediaType::Subtitle,
                               CodecIdentifier::DvbSubtitle,
                               0,
                               nullptr,
                               nullptr,
                               nullptr,
                               test_subtitle_decode,
                               0,
                               nullptr,
                               nullptr,
                               nullptr,
                               nullptr};
// The codec id matters: the subtitle test relies on it to get two packets for one subtitle.
Codec test_dvb_encoder = {"test_dvb_enc",
                          MediaType::Subtitle,
                          CodecIdentifier::DvbSubtitle,
                          0,
                          nullptr,
                          test_subtitle_encode,
                          nullptr,
                          nullptr,
                          0,
                          nullptr,
                          nullptr,
                          nullptr,
                          nullptr};

// ------------------------------------------------------------ test packet filters

// Puts a byte in front of the packet: a new allocation.
int prefix_filter(PacketFilterState *, CodecSession *, const char *, const uint8_t **output, int *output_size,
                  const uint8_t *input, int input_size, int) {
    // One byte more than the input, for the 'P' in front.
    uint8_t *fresh = bitstream_filter_alloc_output(input_size + 1);
    // Without memory the output arguments are left as the caller set them, and 0 says there is no
    // new buffer to own.
    if (!fresh) return 0;
    fresh[0] = 'P';
    std::memcpy(fresh + 1, input, size_t(input_size));
    *output = fresh;
    *output_size = input_size + 1;
    // 1 tells the caller that the output is a new allocation it now owns. skip_filter returns 0,
    // because its output lies inside the input buffer and must not be freed by itself.
    return 1;
}

// Drops the first byte by pointing into the input.
int skip_filter(PacketFilterState *, CodecSession *, const char *, const uint8_t **output, int *output_size,
                const uint8_t *input, int input_size, int) {
    // An empty input has no first byte to drop, and the output arguments stay untouched.
    if (input_size > 0) {
        *output = input + 1;
        *output_size = input_size - 1;
    }
    return 0;
}

// The names are the keys that bitstream_filter_open is given in the filter chain test.
PacketFilter test_prefix_filter = {"test_prefix", 0, prefix_filter, nullptr};
PacketFilter test_skip_filter = {"test_skip", 0, skip_filter, nullptr};

class PacketProcessTest : public ConversionTest {
protected:
    void SetUp() override {
        // The base class resets the converter's globals. The assignments after it do the same for
        // this file's own, which would otherwise carry over from one test to the next.
        ConversionTest::SetUp();
        g_encoded.clear();
        g_delayed_packets = 0;
        g_video_decode_calls = 0;
        g_audio_chunk = 0;
        g_audio_stall = false;
        g_stall_output = 0;
        g_audio_decode_calls = 0;
    }

    // A decoded video input of 16x16 yuv420p at 25 pictures a second.
    InputStreamState *video_input(int width = kPictureSize, int height = kPictureSize) {
        // At 90000 ticks a second, one picture at 25 a second lasts 3600 ticks.
        InputStreamState *ist = add_input(MediaType::Video, Ratio{1, 90000});
        CodecSession *dec = ist->stream->codec_session;
        dec->width = width;
        dec->height = height;
        dec->pixel_layout = PixelLayout::Planar420;
        dec->time_base = kFrameRate25;
        // Opened last, because test_video_decoder_init allocates its buffer from the size set
        // above.
        open_decoder(ist, &test_video_decoder);
        return ist;
    }

    // Adds a video stream and its record but leaves the header to the caller, who can still change
    // the record before start. With encoder false no codec is opened, as the raw-picture tests for
    // cropping and scaling need.
    OutputStreamState *video_output(Container *out, InputStreamState *ist, int width, int height, bool encoder = true) {
        ContainerStream *st = add_output_stream(out, MediaType::Video, kFrameRate25);
        CodecSession *enc = st->codec_session;
        enc->width = width;
        enc->height = height;
        enc->pixel_layout = PixelLayout::Planar420;
        enc->time_base = kFrameRate25;
        OutputStreamState *ost = add_output(out, st, ist);
        if (encoder) open_encoder(ost, &test_video_encoder);
        return ost;
    }

    // Feeds one picture packet whose input time is at the given picture position.
    int feed_picture(InputStreamState *ist, double position, uint8_t value = 100) {
        // Four equal bytes, so value is also the first byte that steers the decoder: 0 gives no
        // picture, 0xFF fails, and the default 100 gives a flat picture.
        std::vector<uint8_t> data(4, value);
        // 3600 ticks a picture, rounded to the nearest tick by the added half: position 0.3
        // becomes 1080 and 3.6 becomes 12960. The cast cuts towards zero, so this rounding holds
        // for positions from 0 upwards.
        const int64_t ticks = int64_t(position * 3600.0 + 0.5);
        Packet p = make_packet(data, ticks, ticks, PacketFlag::Key);
        return process(ist, &p);
    }
};

// ------------------------------------------------------------ stream copy

struct CopyCase {
    const char *name;
    int32_t media_type;
    Ratio in_unit;
    Ratio out_unit;
    int64_t first_timestamp_us;                         // the driver's starting clock
    int64_t offset_us;                                  // converter_input_offsets of the file
    std::vector<std::pair<int64_t, int64_t>> in;        // pts, dts in the input unit
    std::vector<std::pair<int64_t, int64_t>> expected;  // pts, dts as written
};

// The test framework finds PrintTo through the parameter's type, so it has to stay in the same
// namespace as CopyCase. Failures then show the case name instead of raw bytes.
void PrintTo(const CopyCase &c, std::ostream *os) { *os << c.name; }

class StreamCopyTest : public PacketProcessTest, public ::testing::WithParamInterface<CopyCase> {};

// No codec is opened and encoding_needed stays 0, so the packets take the copy path. The same
// setup serves both media types: a video case has a picture size and an audio case a rate,
// channels and samples per frame.
TEST_P(StreamCopyTest, TimestampsAreRescaledAndDtsNeverPassesPts) {
    const CopyCase &c = GetParam();
    InputStreamState *ist = add_input(c.media_type, c.in_unit);
    CodecSession *dec = ist->stream->codec_session;
    dec->time_base = kFrameRate25;
    dec->sample_rate = 44100;
    dec->channels = 2;
    dec->samples_per_frame = 1152;
    // Packets without a dts are timed from this clock, so it decides the first expected timestamp
    // of such cases.
    ist->next_pts_us = c.first_timestamp_us;
    converter_input_offsets[ist->file_index] = c.offset_us;

    Container *out = add_output_file();
    ContainerStream *st = add_output_stream(out, c.media_type, c.out_unit);
    CodecSession *enc = st->codec_session;
    enc->codec_id = CodecIdentifier::Mp2;
    enc->time_base = kFrameRate25;
    enc->width = enc->height = kPictureSize;
    enc->sample_rate = 44100;
    enc->channels = 2;
    enc->samples_per_frame = 1152;
    OutputStreamState *ost = add_output(out, st, ist);
    start(out);

    std::vector<uint8_t> data = {1, 2, 3, 4, 5};
    for (size_t i = 0; i < c.in.size(); i++) {
        // Only the first packet is a key packet, so the checks below show that the flag follows
        // each packet instead of sticking.
        Packet p = make_packet(data, c.in[i].first, c.in[i].second, i == 0 ? uint32_t(PacketFlag::Key) : 0u);
        ASSERT_EQ(process(ist, &p), 0);
    }
    // Must stop the test on a mismatch, as the loop below indexes both lists by the same number.
    ASSERT_EQ(written_packets.size(), c.expected.size());
    for (size_t i = 0; i < c.expected.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(written_packets[i].pts, c.expected[i].first);
        EXPECT_EQ(written_packets[i].dts, c.expected[i].second);
        EXPECT_LE(written_packets[i].dts, written_packets[i].pts);
        EXPECT_EQ(written_packets[i].flags, i == 0 ? uint32_t(PacketFlag::Key) : 0u);
        EXPECT_EQ(written_packets[i].data, data);
    }
    EXPECT_EQ(ost->frame_count, int32_t(c.in.size()));
    EXPECT_EQ(enc->frame_count, int32_t(c.in.size()));
    ASSERT_NE(enc->coded_picture, nullptr);
    // Shows the last packet's flag. It is 0 because each case has at least two packets and only
    // the first is a key packet.
    EXPECT_EQ(enc->coded_picture->is_key, 0);
    // Five bytes a packet, so a case of three packets counts 15.
    const int64_t bytes = int64_t(data.size() * c.in.size());
    if (c.media_type == MediaType::Video) {
        EXPECT_EQ(converter_video_bytes, bytes);
        EXPECT_EQ(ost->sync_position, int64_t(c.in.size()));
    } else {
        EXPECT_EQ(converter_audio_bytes, bytes);
    }
    EXPECT_EQ(converter_write_failures, 0);
}

constexpr int64_t N = TIMESTAMP_NONE;

// Worked through: 3600 ticks of 1/90000 are 40 ms, written as 40 in 1/1000. The file offset of
// 2000000 microseconds is 50 ticks of 1/25, and one picture later gives 51. For audio, 1152
// samples at 44100 Hz are 1152 * 48000 / 44100 = 1253.9 ticks, rounded to 1254, and 2304 samples
// are 2507.8, rounded to 2508.
INSTANTIATE_TEST_SUITE_P(Cases, StreamCopyTest,
                         ::testing::Values(
                             // No dts: the clock before each packet is its dts, equal to its pts.
                             CopyCase{"VideoWithoutDts",
                                      MediaType::Video,
                                      {1, 90000},
                                      {1, 1000},
                                      40000,
                                      0,
                                      {{3600, N}, {7200, N}, {10800, N}},
                                      {{40, 40}, {80, 80}, {120, 120}}},
                             // Reordered pictures keep their own dts.
                             CopyCase{"VideoReordered",
                                      MediaType::Video,
                                      {1, 90000},
                                      {1, 1000},
                                      0,
                                      0,
                                      {{3600, 0}, {14400, 3600}, {7200, 7200}, {10800, 10800}},
                                      {{40, 0}, {160, 40}, {80, 80}, {120, 120}}},
                             CopyCase{"VideoShiftedByFileOffset",
                                      MediaType::Video,
                                      {1, 90000},
                                      {1, 25},
                                      0,
                                      2000000,
                                      {{0, 0}, {3600, 3600}},
                                      {{50, 50}, {51, 51}}},
                             // Audio frames of 1152 samples at 44.1 kHz, no dts, into 48 kHz ticks.
                             CopyCase{"AudioWithoutDts",
                                      MediaType::Audio,
                                      {1, 44100},
                                      {1, 48000},
                                      0,
                                      0,
                                      {{0, N}, {1152, N}, {2304, N}},
                                      {{0, 0}, {1254, 1254}, {2508, 2508}}}),
                         [](const ::testing::TestParamInfo<CopyCase> &info) { return std::string(info.param.name); });

// One input feeds two files, the first by copying and the second through the test encoder. Three
// packets follow: one that decodes, one that gives no picture and one that fails.
TEST_F(PacketProcessTest, CopyLeavesDecoderUntouchedAndFeedsConvertedOutputsToo) {
    InputStreamState *ist = video_input();
    Container *copied = add_output_file();
    ContainerStream *st = add_output_stream(copied, MediaType::Video, kFrameRate25);
    st->codec_session->time_base = kFrameRate25;
    st->codec_session->width = st->codec_session->height = kPictureSize;
    add_output(copied, st, ist);
    Container *converted = add_output_file();
    video_output(converted, ist, kPictureSize, kPictureSize);
    start(copied);
    start(converted);
    // Method 0 hands each decoded picture on once, so the encoder's count equals the number of
    // pictures decoded.
    converter_video_sync_method = 0;

    std::vector<uint8_t> data = {9, 8, 7};
    Packet p = make_packet(data, 0, 0, PacketFlag::Key);
    ASSERT_EQ(process(ist, &p), 0);
    // A packet the decoder keeps (no picture) is still copied once.
    std::vector<uint8_t> held = {0, 1};
    Packet q = make_packet(held, 3600, 3600);
    ASSERT_EQ(process(ist, &q), 0);
    // A packet the decoder refuses is reported, and copied all the same.
    std::vector<uint8_t> broken = {0xFF, 1, 2, 3, 4, 5, 6, 7, 8};
    Packet r = make_packet(broken, 7200, 7200);
    ASSERT_EQ(process(ist, &r), -1);

    std::vector<std::vector<uint8_t>> copies;
    // Both files write into one list, and encoded packets are known by their 8 bytes. The copied
    // payloads must therefore have other lengths, here 3, 2 and 9.
    for (const WrittenPacket &w : written_packets)
        if (w.data.size() != 8) copies.push_back(w.data);
    ASSERT_EQ(copies.size(), 3u);
    EXPECT_EQ(copies[0], data);
    EXPECT_EQ(copies[1], held);
    EXPECT_EQ(copies[2], broken);
    // Only the first packet gave a picture.
    EXPECT_EQ(g_encoded.size(), 1u);
    // One decode for each packet, although two outputs draw on the input.
    EXPECT_EQ(g_video_decode_calls, 3);
}

TEST_F(PacketProcessTest, CopyPassesFilterChainWithoutLosingOwnedPayloads) {
    bitstream_filter_register(&test_prefix_filter);
    bitstream_filter_register(&test_skip_filter);
    InputStreamState *ist = add_input(MediaType::Video, Ratio{1, 25});
    ist->stream->codec_session->time_base = kFrameRate25;
    ist->next_pts_us = 0;
    Container *out = add_output_file();
    ContainerStream *st = add_output_stream(out, MediaType::Video, kFrameRate25);
    CodecSession *enc = st->codec_session;
    enc->time_base = kFrameRate25;
    enc->width = enc->height = kPictureSize;
    // Key packets get the extra data in front: the copy owns a new payload,
    // which the skip filter then points into.
    // The stream frees its session's extra data.
    auto *extra = static_cast<uint8_t *>(memory_alloc(2));
    // Two bytes that differ, so the result shows that the first skip filter removes X and leaves
    // Y.
    extra[0] = 'X';
    extra[1] = 'Y';
    enc->extra_data = extra;
    enc->extra_data_size = 2;
    // Asks for the extra data in front of key packets, so only the packet with the key flag gets a
    // payload of its own before the chain starts.
    enc->flags2 |= CodecFlag2::HeaderInKeyPackets;
    add_output(out, st, ist);
    start(out);
    // Opening test_skip twice gives two separate states, which lets the same filter stand at both
    // ends of the chain.
    PacketFilterState *skip = bitstream_filter_open("test_skip");
    PacketFilterState *prefix = bitstream_filter_open("test_prefix");
    PacketFilterState *skip_again = bitstream_filter_open("test_skip");
    skip->next = prefix;
    prefix->next = skip_again;
    // File 0, stream 0: the first output this test added. The slot holds the head, and the other
    // filters are reached through next.
    converter_stream_filters[0][0] = skip;

    std::vector<uint8_t> data = {1, 2, 3};
    Packet key = make_packet(data, 0, 0, PacketFlag::Key);
    ASSERT_EQ(process(ist, &key), 0);
    // Without the key flag the copy borrows the input; the chain still runs.
    Packet plain = make_packet(data, 1, 1);
    ASSERT_EQ(process(ist, &plain), 0);

    ASSERT_EQ(written_packets.size(), 2u);
    // XY123 -> Y123 -> PY123 -> Y123
    EXPECT_EQ(written_packets[0].data, (std::vector<uint8_t>{'Y', 1, 2, 3}));
    // 123 -> 23 -> P23 -> 23
    EXPECT_EQ(written_packets[1].data, (std::vector<uint8_t>{2, 3}));
    // The filters belong to the test and are closed after the last packet has gone through.
    // TearDown only clears the slot that still points at the first one.
    bitstream_filter_close(skip);
    bitstream_filter_close(prefix);
    bitstream_filter_close(skip_again);
}

// ------------------------------------------------------------ video sync

struct SyncCase {
    const char *name;
    // 1 drops or repeats pictures to keep a steady rate; 0 passes each picture through.
    int method;
    std::vector<double> times;  // input time of each picture, in pictures
    std::vector<int64_t> pts;   // pts handed to the encoder, in order
    int dropped;
    int duplicated;
};

void PrintTo(const SyncCase &c, std::ostream *os) { *os << c.name; }

class VideoSyncTest : public PacketProcessTest, public ::testing::WithParamInterface<SyncCase> {};

// Feeds pictures at the given positions and compares the complete list of pts the encoder saw, so
// a missing, extra or misplaced picture fails the case.
TEST_P(VideoSyncTest, DropsAndDuplicatesByTheSyncClock) {
    const SyncCase &c = GetParam();
    converter_video_sync_method = c.method;
    InputStreamState *ist = video_input();
    Container *out = add_output_file();
    OutputStreamState *ost = video_output(out, ist, kPictureSize, kPictureSize);
    start(out);
    for (double t : c.times) ASSERT_EQ(feed_picture(ist, t), 0);
    std::vector<int64_t> pts;
    for (const EncodedPicture &e : g_encoded) pts.push_back(e.pts);
    EXPECT_EQ(pts, c.pts);
    EXPECT_EQ(converter_dropped_frames, c.dropped);
    EXPECT_EQ(converter_duplicated_frames, c.duplicated);
    EXPECT_EQ(ost->frame_count, int32_t(c.pts.size()));
    // Every packet counts towards the video bytes, duplicates too.
    EXPECT_EQ(converter_video_bytes, int64_t(8 * c.pts.size()));
}

// The numbers of a case balance: pictures fed, minus dropped, plus duplicated, equals pictures
// encoded. GapRepeats feeds 3 and encodes 5, so 2 are duplicates. GapRoundsToNearest puts 3.6 at
// 4, so 2 fed become 5 with 3 duplicates. EarlyPictureDropped feeds 3 and encodes 2. PassThrough
// rounds 0.3 to 0 and 4.6 to 5, so two pictures share pts 0.
INSTANTIATE_TEST_SUITE_P(Cases, VideoSyncTest,
                         // A picture lasts one picture here, so it also takes its own slot
                         // after a gap, which it fills (nothing else is left to show there).
                         ::testing::Values(SyncCase{"Steady", 1, {0, 1, 2, 3}, {0, 1, 2, 3}, 0, 0},
                                           SyncCase{"GapRepeats", 1, {0, 1, 4}, {0, 1, 2, 3, 4}, 0, 2},
                                           SyncCase{"GapRoundsToNearest", 1, {0, 3.6}, {0, 1, 2, 3, 4}, 0, 3},
                                           SyncCase{"EarlyPictureDropped", 1, {0, 0.3, 1}, {0, 1}, 1, 0},
                                           SyncCase{"SlightlyEarlyKept", 1, {0, 0.5}, {0, 1}, 0, 0},
                                           SyncCase{"SlightlyLateKept", 1, {0, 1.4}, {0, 1}, 0, 0},
                                           // Pass-through: each picture once, at its rounded time.
                                           SyncCase{"PassThrough", 0, {0, 0.3, 4, 4.6}, {0, 0, 4, 5}, 0, 0}),
                         [](const ::testing::TestParamInfo<SyncCase> &info) { return std::string(info.param.name); });

// The picture at 0 uses one of the three places. The one at 5 leaves a gap that would need more
// than the two remaining, so its repeats are cut short. The picture at 6 gets no place, yet
// process still reports success.
TEST_F(PacketProcessTest, DuplicatesStopAtTheFrameLimit) {
    converter_max_frames[MediaType::Video] = 3;
    InputStreamState *ist = video_input();
    Container *out = add_output_file();
    OutputStreamState *ost = video_output(out, ist, kPictureSize, kPictureSize);
    start(out);
    ASSERT_EQ(feed_picture(ist, 0), 0);
    ASSERT_EQ(feed_picture(ist, 5), 0);
    ASSERT_EQ(feed_picture(ist, 6), 0);
    EXPECT_EQ(ost->frame_count, 3);
    EXPECT_EQ(g_encoded.size(), 3u);
}

TEST_F(PacketProcessTest, NothingReachesOutputsBeforeTheStartTime) {
    // 80000 microseconds are two pictures of 40000, so the pictures at positions 0 and 1 lie
    // before the start.
    converter_start_time = 80000;
    InputStreamState *ist = video_input();
    Container *out = add_output_file();
    video_output(out, ist, kPictureSize, kPictureSize);
    start(out);
    ASSERT_EQ(feed_picture(ist, 0), 0);
    ASSERT_EQ(feed_picture(ist, 1), 0);
    EXPECT_TRUE(g_encoded.empty());
    EXPECT_EQ(ist->next_pts_us, 80000);  // the clock still advanced
    // Position 2 falls exactly on the start time and is let through.
    ASSERT_EQ(feed_picture(ist, 2), 0);
    ASSERT_EQ(g_encoded.size(), 1u);
    EXPECT_EQ(g_encoded[0].pts, 0);  // times count from the start time
}

TEST_F(PacketProcessTest, EncoderGetsInterlacingQualityAndTypeAsAsked) {
    converter_video_sync_method = 0;
    // The encoder is expected to see interlaced set when this flag is on and the decoded picture
    // is interlaced, as those of the test decoder are.
    converter_option_holders[MediaType::Video]->flags |= CodecFlag::InterlacedDct;
    InputStreamState *ist = video_input();
    Container *out = add_output_file();
    OutputStreamState *ost = video_output(out, ist, kPictureSize, kPictureSize);
    // The quality the encoder should get as long as converter_same_quality is off.
    ost->stream->quality = 3 * CONVERTER_QUALITY_SCALE;
    start(out);

    // 0 overrides the decoder, which reports top field first as 1. The -1 set for the second
    // picture leaves the decoder's value in place.
    converter_top_field_first = 0;
    ASSERT_EQ(feed_picture(ist, 0), 0);
    converter_top_field_first = -1;
    // From here the decoder's quality of 7 replaces the stream's 3, and with the threshold set
    // below, the decoder's picture type reaches the encoder too. The first picture went out with
    // type 0.
    converter_same_quality = 1;
    converter_motion_reuse_threshold = 1;
    ASSERT_EQ(feed_picture(ist, 1), 0);

    ASSERT_EQ(g_encoded.size(), 2u);
    EXPECT_EQ(g_encoded[0].interlaced, 1);
    EXPECT_EQ(g_encoded[0].top_field_first, 0);
    EXPECT_EQ(g_encoded[0].quality, 3 * CONVERTER_QUALITY_SCALE);
    EXPECT_EQ(g_encoded[0].picture_type, 0);
    EXPECT_EQ(g_encoded[1].top_field_first, 1);
    EXPECT_EQ(g_encoded[1].quality, 7 * CONVERTER_QUALITY_SCALE);
    EXPECT_EQ(g_encoded[1].picture_type, PictureType::Predicted);
    // The timestamps and the key flag come from the encoder's coded picture, where only the first
    // picture is marked as key.
    ASSERT_EQ(written_packets.size(), 2u);
    EXPECT_EQ(written_packets[0].pts, 0);
    EXPECT_EQ(written_packets[0].flags, PacketFlag::Key);
    EXPECT_EQ(written_packets[1].pts, 1);
    EXPECT_EQ(written_packets[1].flags, 0u);
}

// ------------------------------------------------------------ crop, pad, scale

struct PrepareCase {
    const char *name;
    // Cropping counts from the edges of the 16x16 input. Padding is part of the output size below,
    // so the image inside is smaller than out_width by out_height.
    int crop_top, crop_bottom, crop_left, crop_right;
    int pad_top, pad_bottom, pad_left, pad_right;
    int out_width, out_height;
    // The memory the muxer should be pointed at: the decoder's planes, the same planes with an
    // offset for the crop, or the output record's own work_picture.
    enum Source { Decoded, Cropped, Work } source;
};

void PrintTo(const PrepareCase &c, std::ostream *os) { *os << c.name; }

class PicturePreparationTest : public PacketProcessTest, public ::testing::WithParamInterface<PrepareCase> {};

// Sets up the stream as the driver does and reads back the picture record a
// raw-picture muxer receives.
TEST_P(PicturePreparationTest, ChoosesTheRightPicture) {
    const PrepareCase &c = GetParam();
    converter_video_sync_method = 0;
    constexpr uint8_t kValue = 100;
    InputStreamState *ist = video_input();
    Container *out = add_output_file(&recording_raw_picture_muxer);
    OutputStreamState *ost = video_output(out, ist, c.out_width, c.out_height, false);
    ost->encoding_needed = 1;  // no encoder runs for raw pictures
    // The record takes only the top and left crop, which move the plane pointers. The bottom and
    // right crop show in the inner size further down.
    ost->cropping = c.crop_top || c.crop_bottom || c.crop_left || c.crop_right;
    ost->crop_top = c.crop_top;
    ost->crop_left = c.crop_left;
    ost->padding = c.pad_top || c.pad_bottom || c.pad_left || c.pad_right;
    ost->pad_top = c.pad_top;
    ost->pad_bottom = c.pad_bottom;
    ost->pad_left = c.pad_left;
    ost->pad_right = c.pad_right;
    // The size left after cropping. CropScalePad takes 4 off each side, 16 - 4 - 4 = 8.
    const int inner_w = kPictureSize - c.crop_left - c.crop_right;
    const int inner_h = kPictureSize - c.crop_top - c.crop_bottom;
    // Scaling is needed only if the cropped picture plus its padding misses the output size.
    // CropThenPad has 12 + 2 + 2 = 16 and needs none; ScaleIntoPadding has 16 + 4 + 4 = 24 against
    // 16 and does.
    ost->resizing =
        !(c.out_width == inner_w + c.pad_left + c.pad_right && c.out_height == inner_h + c.pad_top + c.pad_bottom);
    // Cropping alone only shifts pointers and needs no memory. Padding and scaling write samples
    // to a new place, so they need a picture of the full output size.
    if (ost->padding || ost->resizing) {
        // The cast relies on Picture beginning with the same planes and line sizes as ImagePlanes.
        ASSERT_GE(image_alloc(reinterpret_cast<ImagePlanes *>(&ost->work_picture), PixelLayout::Planar420, c.out_width,
                              c.out_height),
                  0);
    }
    if (ost->resizing) {
        // Scales from the cropped size to the output size without its borders. CropScalePad goes
        // from 8x8 to 16x16 inside a 20x20 picture.
        ost->scaler = image_scaler_create(inner_w, inner_h, PixelLayout::Planar420,
                                          c.out_width - c.pad_left - c.pad_right,
                                          c.out_height - c.pad_top - c.pad_bottom, PixelLayout::Planar420,
                                          ScalerFlag::Bilinear, nullptr, nullptr, nullptr);
        ASSERT_NE(ost->scaler, nullptr);
        // Counts the rows of the cropped source, not those of the output.
        ost->scaled_rows = inner_h;
    }
    start(out);
    ASSERT_EQ(feed_picture(ist, 0, kValue), 0);

    ASSERT_EQ(written_packets.size(), 1u);
    // A raw-picture packet carries the plane pointers and line sizes instead of samples. The
    // pointers lead into memory that is still held here, so they can be followed after process
    // returns.
    ASSERT_EQ(written_packets[0].data.size(), sizeof(ImagePlanes));
    ImagePlanes got;
    std::memcpy(&got, written_packets[0].data.data(), sizeof got);
    const Picture &work = ost->work_picture;
    const int line0 = got.line_sizes[0];
    switch (c.source) {
    // The same address means that nothing was copied.
    case PrepareCase::Decoded: EXPECT_EQ(got.planes[0], g_decoded_plane0); break;
    case PrepareCase::Cropped:
        // For CropOnly this is 2 rows down and 4 samples across in luma, and half of each, 1 and
        // 2, in chroma.
        EXPECT_EQ(got.planes[0], g_decoded_plane0 + c.crop_top * line0 + c.crop_left);
        EXPECT_EQ(got.planes[1], g_decoded_plane1 + (c.crop_top / 2) * got.line_sizes[1] + c.crop_left / 2);
        break;
    case PrepareCase::Work:
        // The samples are checked as well as the address. The source is flat, so bilinear scaling
        // leaves its value unchanged and exact comparison works.
        EXPECT_EQ(got.planes[0], work.planes[0]);
        for (int y = 0; y < c.out_height; y++)
            for (int x = 0; x < c.out_width; x++) {
                const bool border = y < c.pad_top || y >= c.out_height - c.pad_bottom || x < c.pad_left ||
                                    x >= c.out_width - c.pad_right;
                // Luma 16 with chroma 128 is black in limited-range YUV, the colour expected of
                // the padding.
                ASSERT_EQ(work.planes[0][y * work.line_sizes[0] + x], border ? 16 : kValue)
                    << "luma at " << x << "," << y;
            }
        for (int y = 0; y < c.out_height / 2; y++)
            for (int x = 0; x < c.out_width / 2; x++) {
                // The borders are halved like the chroma plane itself, which works out evenly
                // because the cases use even padding.
                const bool border = y < c.pad_top / 2 || y >= (c.out_height - c.pad_bottom) / 2 || x < c.pad_left / 2 ||
                                    x >= (c.out_width - c.pad_right) / 2;
                // Plane 2 of the decoded picture holds the packet's value plus 2, here 102.
                ASSERT_EQ(work.planes[2][y * work.line_sizes[2] + x], border ? 128 : kValue + 2)
                    << "chroma at " << x << "," << y;
            }
        break;
    }
}

// The output size has to agree with the expected source. CropOnly leaves 16 - 4 - 0 = 12 by 16 - 2
// - 2 = 12, and PadOnly gives 16 + 4 + 4 = 24 by 16 + 2 + 2 = 20, so neither is scaled. ScaleOnly
// halves the picture, and ScaleIntoPadding fits it into the 8x8 inside borders of 4.
INSTANTIATE_TEST_SUITE_P(
    Cases, PicturePreparationTest,
    ::testing::Values(PrepareCase{"Unchanged", 0, 0, 0, 0, 0, 0, 0, 0, 16, 16, PrepareCase::Decoded},
                      PrepareCase{"CropOnly", 2, 2, 4, 0, 0, 0, 0, 0, 12, 12, PrepareCase::Cropped},
                      PrepareCase{"PadOnly", 0, 0, 0, 0, 2, 2, 4, 4, 24, 20, PrepareCase::Work},
                      PrepareCase{"ScaleOnly", 0, 0, 0, 0, 0, 0, 0, 0, 8, 8, PrepareCase::Work},
                      PrepareCase{"ScaleIntoPadding", 0, 0, 0, 0, 4, 4, 4, 4, 16, 16, PrepareCase::Work},
                      PrepareCase{"CropThenPad", 2, 2, 2, 2, 2, 2, 2, 2, 16, 16, PrepareCase::Work},
                      PrepareCase{"CropScalePad", 4, 4, 4, 4, 2, 2, 2, 2, 20, 20, PrepareCase::Work}),
    [](const ::testing::TestParamInfo<PrepareCase> &info) { return std::string(info.param.name); });

// ------------------------------------------------------------ errors and draining

TEST_F(PacketProcessTest, FailedVideoDecodeDropsOnlyThatPacket) {
    converter_video_sync_method = 0;
    InputStreamState *ist = video_input();
    Container *out = add_output_file();
    video_output(out, ist, kPictureSize, kPictureSize);
    start(out);
    // A first byte of 0xFF makes the decoder fail. The error comes back as -1, and the next packet
    // is decoded and encoded as usual.
    EXPECT_EQ(feed_picture(ist, 0, 0xFF), -1);
    EXPECT_TRUE(g_encoded.empty());
    EXPECT_EQ(feed_picture(ist, 1), 0);
    EXPECT_EQ(g_encoded.size(), 1u);
}

// A packet of two pictures: the picture given with none of the packet
// taken is followed by a call with the same packet, whose picture is a
// picture period later; the next packet keeps its own time. A decoder that
// never takes its packet is given it a bounded number of times.
TEST_F(PacketProcessTest, PictureGivenWithoutTakingThePacketIsFollowedByTheSamePacket) {
    InputStreamState *ist = video_input();
    Container *out = add_output_file();
    video_output(out, ist, kPictureSize, kPictureSize);
    start(out);
    ASSERT_EQ(feed_picture(ist, 0, 100), 0);
    std::vector<uint8_t> two = {0xFE, 50, 60, 0};
    Packet p = make_packet(two, 3600, 3600, PacketFlag::Key);
    // Set back because the picture fed above already counted one call.
    g_video_decode_calls = 0;
    ASSERT_EQ(process(ist, &p), 0);
    EXPECT_EQ(g_video_decode_calls, 2);
    // Position 3, since the packet at position 1 filled both 1 and 2 with its two pictures.
    ASSERT_EQ(feed_picture(ist, 3, 70), 0);
    ASSERT_EQ(g_encoded.size(), 4u);
    const uint8_t values[] = {100, 50, 60, 70};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(g_encoded[i].first_sample, values[i]) << i;
        EXPECT_EQ(g_encoded[i].pts, int64_t(i)) << i;  // none dropped or repeated by the sync clock
    }
    EXPECT_EQ(converter_dropped_frames, 0);
    EXPECT_EQ(converter_duplicated_frames, 0);

    std::vector<uint8_t> endless = {0xFD, 1, 2, 3};
    Packet q = make_packet(endless, 4 * 3600, 4 * 3600, PacketFlag::Key);
    g_video_decode_calls = 0;
    ASSERT_EQ(process(ist, &q), 0);
    // More than one call shows that the packet was offered again, and at most 16 that the
    // repetition ends. The packet still counts as processed without an error.
    EXPECT_GT(g_video_decode_calls, 1);
    EXPECT_LE(g_video_decode_calls, 16);
}

TEST_F(PacketProcessTest, DrainingEmptiesDelayedVideoEncoders) {
    converter_video_sync_method = 0;
    InputStreamState *ist = video_input();
    Container *out = add_output_file();
    OutputStreamState *ost = video_output(out, ist, kPictureSize, kPictureSize);
    start(out);
    ASSERT_EQ(feed_picture(ist, 0), 0);
    // Has no effect on pictures: the encoder looks at this count only when called without one.
    g_delayed_packets = 2;
    // The null packet marks the end of the input. The encoder is then called until it returns 0,
    // which brings the count down to 0.
    ASSERT_EQ(process(ist, nullptr), 0);
    EXPECT_EQ(g_delayed_packets, 0);
    // One packet for the picture and two from draining.
    ASSERT_EQ(written_packets.size(), 3u);
    EXPECT_EQ(written_packets[1].data, std::vector<uint8_t>(5, 'D'));
    EXPECT_EQ(written_packets[2].data, std::vector<uint8_t>(5, 'D'));
    EXPECT_EQ(converter_video_bytes, 8 + 5 + 5);
    // Drained packets add to the byte total but not to the frame count.
    EXPECT_EQ(ost->frame_count, 1);
}

TEST_F(PacketProcessTest, RawPictureStreamsAreNotDrained) {
    InputStreamState *ist = video_input();
    Container *out = add_output_file(&recording_raw_picture_muxer);
    video_output(out, ist, kPictureSize, kPictureSize);
    start(out);
    // The encoder is open and would give two packets if asked. The count staying at 2 proves that
    // it was not called.
    g_delayed_packets = 2;
    ASSERT_EQ(process(ist, nullptr), 0);
    EXPECT_EQ(g_delayed_packets, 2);
    EXPECT_TRUE(written_packets.empty());
}

// ------------------------------------------------------------ audio decoding passes

class AudioPassTest : public PacketProcessTest {
protected:
    InputStreamState *audio_input(int rate = 8000, int channels = 1) {
        // One tick is one sample, so a pts counts samples.
        InputStreamState *ist = add_input(MediaType::Audio, Ratio{1, rate});
        CodecSession *dec = ist->stream->codec_session;
        dec->sample_rate = rate;
        dec->channels = channels;
        open_decoder(ist, &test_audio_decoder);
        return ist;
    }

    // Builds a complete audio output in a file of its own and, unlike video_output, writes the
    // header as well. Rate and channels match the input by default, so the samples can be compared
    // byte for byte with what was fed.
    OutputStreamState *pcm_output(InputStreamState *ist, int rate = 8000, int channels = 1) {
        Container *out = add_output_file();
        ContainerStream *st = add_output_stream(out, MediaType::Audio, Ratio{1, rate});
        st->codec_session->sample_rate = rate;
        st->codec_session->channels = channels;
        OutputStreamState *ost = add_output(out, st, ist);
        open_encoder(ost, &pcm_encoders[0]);
        start(out);
        return ost;
    }

    // Two bytes a sample, in the byte order of the machine.
    static std::vector<uint8_t> samples_bytes(const std::vector<int16_t> &samples) {
        std::vector<uint8_t> bytes(samples.size() * 2);
        std::memcpy(bytes.data(), samples.data(), bytes.size());
        return bytes;
    }

    // Joins the packets, so a test can check the samples apart from how they were divided.
    std::vector<uint8_t> all_written() const {
        std::vector<uint8_t> bytes;
        for (const WrittenPacket &w : written_packets) bytes.insert(bytes.end(), w.data.begin(), w.data.end());
        return bytes;
    }
};

TEST_F(AudioPassTest, PacketIsDecodedUntilItsBytesAreUsedUp) {
    InputStreamState *ist = audio_input();
    OutputStreamState *ost = pcm_output(ist);
    // Six bytes are three mono samples, so the ten samples below need four calls.
    g_audio_chunk = 6;
    std::vector<int16_t> samples = {1, -2, 3, -4, 5, -6, 7, -8, 9, -10};
    std::vector<uint8_t> bytes = samples_bytes(samples);
    Packet p = make_packet(bytes, 0, 0);
    ASSERT_EQ(process(ist, &p), 0);
    EXPECT_EQ(g_audio_decode_calls, 4);  // 6 + 6 + 6 + 2 bytes
    EXPECT_EQ(all_written(), bytes);
    // Each decoding pass sends its samples on by itself, so there are as many packets as calls.
    EXPECT_EQ(written_packets.size(), 4u);
    EXPECT_EQ(ost->frame_count, 0);  // audio outputs count no units
    // 20 bytes of mono 16-bit samples at 8 kHz: 1250 microseconds.
    EXPECT_EQ(ist->next_pts_us, 1250);
}

TEST_F(AudioPassTest, DecoderThatUsesNoBytesDoesNotStallTheLoop) {
    InputStreamState *ist = audio_input();
    pcm_output(ist);
    // The decoder now reports 0 bytes consumed, which would repeat without end if the caller
    // simply went on with the rest of the packet.
    g_audio_stall = true;
    g_stall_output = 8;
    std::vector<uint8_t> bytes(100, 1);
    Packet p = make_packet(bytes, 0, 0);
    EXPECT_EQ(process(ist, &p), 0);
    // A single call: consuming nothing ends the work on this packet.
    EXPECT_EQ(g_audio_decode_calls, 1);
    // What it did produce is still written; the rest of the packet is dropped.
    EXPECT_EQ(all_written(), std::vector<uint8_t>(8, 0));
    // A second packet goes the same way, without output.
    Packet q = make_packet(bytes, 100, 100);
    EXPECT_EQ(process(ist, &q), 0);
    EXPECT_EQ(g_audio_decode_calls, 2);
    // Still the one packet from before, since g_stall_output was cleared by the first call.
    EXPECT_EQ(written_packets.size(), 1u);
}

TEST_F(AudioPassTest, FailedAudioDecodeIsReportedAndLaterPacketsGoOn) {
    InputStreamState *ist = audio_input();
    pcm_output(ist);
    std::vector<uint8_t> bad = {0xEE, 0, 1, 2};
    Packet p = make_packet(bad, 0, 0);
    // The decoder fails with -5 and process reports -1.
    EXPECT_EQ(process(ist, &p), -1);
    EXPECT_TRUE(written_packets.empty());
    // Samples 1 and 2 with the low byte first. Nothing of the failed packet may appear in front of
    // them.
    std::vector<uint8_t> good = {1, 0, 2, 0};
    Packet q = make_packet(good, 100, 100);
    EXPECT_EQ(process(ist, &q), 0);
    EXPECT_EQ(all_written(), good);
}

struct VolumeCase {
    // A fixed-point factor in which 256 leaves the samples as they are: 512 doubles them, 128
    // halves them and 0 silences them.
    int volume;
    std::vector<int16_t> in;
    std::vector<int16_t> out;
};

void PrintTo(const VolumeCase &c, std::ostream *os) { *os << "volume " << c.volume; }

class VolumeTest : public AudioPassTest, public ::testing::WithParamInterface<VolumeCase> {};

TEST_P(VolumeTest, ScalesAndClips) {
    // Set before the packet is processed, as the factor is applied on the way to the encoder.
    converter_audio_volume = GetParam().volume;
    InputStreamState *ist = audio_input();
    pcm_output(ist);
    std::vector<uint8_t> bytes = samples_bytes(GetParam().in);
    Packet p = make_packet(bytes, 0, 0);
    ASSERT_EQ(process(ist, &p), 0);
    EXPECT_EQ(all_written(), samples_bytes(GetParam().out));
}

// At 512, 20000 would become 40000 and is clipped to 32767, while 16383 and -16384 become 32766
// and -32768, which just fit. At 128, 3 gives 512 >> 8 = 2, -3 gives -256 >> 8 = -1 and -1 gives 0
// >> 8 = 0.
INSTANTIATE_TEST_SUITE_P(Cases, VolumeTest,
                         ::testing::Values(VolumeCase{512,
                                                      {1000, -1000, 20000, -20000, 16383, -16384},
                                                      {2000, -2000, 32767, -32768, 32766, -32768}},
                                           VolumeCase{0, {1000, -1000, 32767}, {0, 0, 0}},
                                           // (s * 128 + 128) >> 8 rounds halves upwards.
                                           VolumeCase{128, {3, -3, 1, -1}, {2, -1, 1, 0}}));

// ------------------------------------------------------------ subtitles

TEST_F(PacketProcessTest, DvbSubtitlesGiveTwoPacketsTimedInTheOutputUnit) {
    InputStreamState *ist = add_input(MediaType::Subtitle, Ratio{1, 90000});
    open_decoder(ist, &test_subtitle_decoder);
    Container *out = add_output_file();
    // Output ticks are milliseconds, whereas the input counts 90000 a second.
    ContainerStream *st = add_output_stream(out, MediaType::Subtitle, Ratio{1, 1000});
    OutputStreamState *ost = add_output(out, st, ist);
    open_encoder(ost, &test_dvb_encoder);
    start(out);

    std::vector<uint8_t> data = {10, 250};  // shown from 100 ms to 2500 ms
    // 90000 ticks are 1000 ms. Adding the display times of 100 and 2500 ms gives the two expected
    // timestamps, 1100 and 3500.
    Packet p = make_packet(data, 90000, 90000);
    ASSERT_EQ(process(ist, &p), 0);
    ASSERT_EQ(written_packets.size(), 2u);
    EXPECT_EQ(written_packets[0].pts, 1100);
    EXPECT_EQ(written_packets[1].pts, 3500);
    EXPECT_EQ(written_packets[0].data, (std::vector<uint8_t>{1, 'S'}));

    // Without a pts nothing is encoded.
    Packet q = make_packet(data, TIMESTAMP_NONE, TIMESTAMP_NONE);
    // Success without output: the count of packets stays at 2.
    ASSERT_EQ(process(ist, &q), 0);
    EXPECT_EQ(written_packets.size(), 2u);
}

}  // namespace
