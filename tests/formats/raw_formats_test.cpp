/*
 * Tests the raw formats from recognition to output on small inputs built by hand. Probe tests pass
 * through probe_bytes, which pads the data and returns the score. Header tests and much of the
 * reading tests open a container through MemoryInput, then check the stream's fields or call a
 * read function until it reports the end. Writer output is collected in memory by MemoryOutput.
 * The registry test writes real files and lets the opening code choose a demuxer for them.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "codecs/codec_list.h"
#include "container/bytestream.h"
#include "container/container.h"
#include "container/format_registry.h"
#include "container/input_open.h"
#include "container/read_frame.h"
#include "formats/format_list.h"
#include "formats/raw_formats.h"
#include "util/memory.h"
#include "support/test_files.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Takes ints so that computed values can stand in the braces without narrowing errors. Only the
// low eight bits of each are kept.
void append(Bytes &b, std::initializer_list<int> values) {
    for (int v : values) b.push_back(static_cast<uint8_t>(v));
}
// Six bytes for each code. The two filler bytes are not zero, so they cannot run into the zeros of
// the next start code and form another one.
void append_start_code(Bytes &b, int code, int filler = 0x55) { append(b, {0, 0, 1, code, filler, filler}); }
void append_le32(Bytes &b, uint32_t v) {
    append(b, {int(v & 0xff), int(v >> 8 & 0xff), int(v >> 16 & 0xff), int(v >> 24)});
}
void append_le16(Bytes &b, unsigned v) { append(b, {int(v & 0xff), int(v >> 8 & 0xff)}); }

// Probe data as the opening code hands it over: 32 zero bytes behind it.
int probe_bytes(int (*probe)(const ProbeBuffer *), const Bytes &bytes) {
    // A separate copy of exactly the padded size, so that a memory checker notices a probe reading
    // beyond the padding.
    Bytes padded = bytes;
    padded.resize(bytes.size() + PROBE_PADDING_SIZE, 0);
    // The size leaves out the padding: a probe may look ahead into the zeros but has to judge only
    // the bytes before them.
    ProbeBuffer p{"", padded.data(), static_cast<int>(bytes.size())};
    return probe(&p);
}

// One AC-3 syncframe of 48 kHz, 64 kbit/s, stereo (A/52: bsid 8, acmod 2):
// 128 words, so 256 bytes.
constexpr int AC3_TEST_FRAME = 256;
Bytes ac3_frame() {
    // Sync word, two checksum bytes, sample rate code 0 with size code 8, bsid 8 and acmod 2. The
    // filler 0xA5 that follows contains no second sync word.
    Bytes f = {0x0B, 0x77, 0x12, 0x34, (0 << 6) | 8, (8 << 3) | 0, (2 << 5)};
    f.resize(AC3_TEST_FRAME, 0xA5);
    return f;
}

TEST(RawProbeTest, StartCodeAndSignatureProbes) {
    // A sequence header, then ten pictures of one slice each. The variants below each add one
    // thing that turns the score of 51 into 0.
    Bytes mpeg1;
    append_start_code(mpeg1, 0xB3);
    for (int i = 0; i < 10; i++) {
        append_start_code(mpeg1, 0x00);
        append_start_code(mpeg1, 0x01);
    }
    // Codes 0xBA and 0xE0 belong to a program stream, a pack header and a video packet, so data
    // that has them is a multiplex and not bare video.
    Bytes with_pack = mpeg1;
    append_start_code(with_pack, 0xBA);
    Bytes with_pes = mpeg1;
    append_start_code(with_pes, 0xE0);
    Bytes few_slices = mpeg1;
    for (int i = 0; i < 3; i++) append_start_code(few_slices, 0x00);  // 13 pictures, 10 slices

    // Object sequence, visual object, video object and video object layer, then three pictures
    // (0xB6). One reserved code, or a missing layer, is enough to bring the score down to 0.
    Bytes mpeg4;
    append_start_code(mpeg4, 0xB0);
    append_start_code(mpeg4, 0xB5);
    append_start_code(mpeg4, 0x00);
    append_start_code(mpeg4, 0x20);
    for (int i = 0; i < 3; i++) append_start_code(mpeg4, 0xB6);
    Bytes mpeg4_reserved = mpeg4;
    append_start_code(mpeg4_reserved, 0xC4);
    Bytes mpeg4_no_layer;
    append_start_code(mpeg4_no_layer, 0x00);
    append_start_code(mpeg4_no_layer, 0xB6);

    struct Case {
        const char *what;
        int (*probe)(const ProbeBuffer *);
        Bytes bytes;
        int expected;
    };
    // The H.263 start code is 22 bits long, so the low two bits of the third byte are free: 0x80
    // to 0x83 match and 0x84 does not. The H.261 code is 20 bits, which leaves the low four free:
    // 0x05 matches and 0x10 does not.
    const Case cases[] = {
        {"h263 picture start", raw_probe_h263, {0, 0, 0x80, 2}, 50},
        {"h263 0x83", raw_probe_h263, {0, 0, 0x83}, 50},
        {"h263 0x84", raw_probe_h263, {0, 0, 0x84, 2}, 0},
        {"h263 short", raw_probe_h263, {0, 0}, 0},
        {"cavs sequence and picture", raw_probe_cavs, {0x80, 0, 0, 1, 0xB0, 0x20, 0, 0, 1, 0xB3, 0xFF}, 51},
        {"cavs sequence alone", raw_probe_cavs, {0, 0, 1, 0xB0, 0x20, 0x40, 0x82, 0xC0}, 25},
        {"cavs with a group of pictures", raw_probe_cavs, {0, 0, 1, 0xB0, 0x20, 0, 0, 1, 0xB8, 0, 0, 1, 0xB3}, 0},
        {"cavs after other data", raw_probe_cavs, {1, 2, 3, 4, 5, 0, 0, 1, 0xB0, 0, 0, 1, 0xB3, 0}, 0},
        {"mpeg-4 object sequence", raw_probe_cavs, {0, 0, 1, 0xB0, 1, 0, 0, 1, 0xB5, 9, 0, 0, 1, 0, 0, 0, 1, 0x20, 8, 0, 0, 1, 0xB6, 0}, 0},
        {"mpeg-2 sequence header first", raw_probe_cavs, {0, 0, 1, 0xB3, 0x16, 0, 0, 1, 0xB0, 0}, 0},
        {"vc1 sequence, entry point and frame", raw_probe_vc1, {0, 0, 1, 0x0F, 0xC8, 0, 0, 1, 0x0E, 0x40, 0, 0, 1, 0x0D, 0xC0}, 50},
        {"vc1 sequence and entry point alone", raw_probe_vc1, {0, 0, 1, 0x0F, 0xC8, 0, 0, 1, 0x0E, 0x40}, 25},
        {"vc1 frame without an entry point", raw_probe_vc1, {0, 0, 1, 0x0F, 0xC8, 0, 0, 1, 0x0D, 0x40, 0, 0}, 0},
        {"simple/main profile bits behind a sequence code", raw_probe_vc1, {0, 0, 1, 0x0F, 0x48, 0, 0, 1, 0x0E, 0x40}, 0},
        {"mpeg-2 codes after a sequence code", raw_probe_vc1, {0, 0, 1, 0x0F, 0xC8, 0, 0, 1, 0xB3, 0x40, 0, 0}, 0},
        {"h261 picture start", raw_probe_h261, {0, 1, 0x05}, 50},
        {"h261 0x10", raw_probe_h261, {0, 1, 0x10}, 0},
        {"h261 empty", raw_probe_h261, {}, 0},
        {"mpeg video", raw_probe_mpeg_video, mpeg1, 51},
        {"mpeg video with pack header", raw_probe_mpeg_video, with_pack, 0},
        {"mpeg video with PES", raw_probe_mpeg_video, with_pes, 0},
        {"mpeg video, few slices", raw_probe_mpeg_video, few_slices, 0},
        {"mpeg video empty", raw_probe_mpeg_video, {}, 0},
        {"mpeg-4 video", raw_probe_mpeg4_video, mpeg4, 50},
        {"mpeg-4 with reserved code", raw_probe_mpeg4_video, mpeg4_reserved, 0},
        {"mpeg-4 without layer", raw_probe_mpeg4_video, mpeg4_no_layer, 0},
    };
    for (const Case &c : cases) EXPECT_EQ(probe_bytes(c.probe, c.bytes), c.expected) << c.what;
}

// The score depends on how many frames follow one another and on where the chain begins: three
// from the first byte give 75, and the same three after five other bytes give 50.
TEST(RawProbeTest, Ac3CountsFramesThatFollowOneAnother) {
    Bytes three;
    for (int i = 0; i < 3; i++) {
        Bytes f = ac3_frame();
        three.insert(three.end(), f.begin(), f.end());
    }
    Bytes shifted = {1, 2, 3, 4, 5};
    shifted.insert(shifted.end(), three.begin(), three.end());
    Bytes one = ac3_frame();
    Bytes two(three.begin(), three.begin() + 2 * AC3_TEST_FRAME);
    Bytes broken = three;
    // The first frame now leads to nothing and the third stands alone, so no chain is left,
    // although two of the three headers are intact.
    broken[AC3_TEST_FRAME] = 0;  // the second frame loses its sync word
    // The filler 0x5A never forms a sync word, so the inserted frame is the only one to be found.
    Bytes one_in_noise(3000, 0x5A);
    one_in_noise.insert(one_in_noise.begin() + 100, one.begin(), one.end());

    struct Case {
        const char *what;
        Bytes bytes;
        int expected;
    };
    const Case cases[] = {
        {"three frames at 0", three, 75},
        {"three frames after junk", shifted, 50},
        // A file of one or two frames, held whole.
        {"two frames", two, 50},
        {"one frame", one, 50},
        // One or two headers amid other data are chance, not a stream.
        {"one header in other data", one_in_noise, 0},
        {"broken chain", broken, 0},
        {"six bytes", {0x0B, 0x77, 0, 0, 8, 0x40}, 0},
        {"no header", Bytes(2000, 0x33), 0},
    };
    for (const Case &c : cases) EXPECT_EQ(probe_bytes(raw_probe_ac3, c.bytes), c.expected) << c.what;
}

// ---------------------------------------------------------------- inputs over memory

struct MemoryInput {
    Bytes data;
    Container *container = nullptr;
    // Kept and not asserted, because a refused open is an expected outcome in some tests.
    // container is then null, so stream() may be called only when result is 0.
    int result = 0;

    MemoryInput(const Demuxer *demuxer, Bytes bytes, const ContainerParameters *parameters = nullptr)
        : data(std::move(bytes)) {
        ByteStream s{};
        EXPECT_EQ(bytestream_init_memory(&s, data.data(), static_cast<int>(data.size()), 0), 0);
        result = container_open_input_stream(&container, &s, "memory", demuxer, parameters);
    }
    ~MemoryInput() { container_close_input(container); }
    ContainerStream *stream() const { return container->streams[0]; }
};

// H.264 units: a start code and a unit header, then a few payload bytes.
Bytes h264_units(std::initializer_list<int> headers) {
    Bytes b = {0};  // a leading zero byte, as encoders write the first one
    for (int h : headers) {
        append(b, {0, 0, 1, h});
        // The low five bits of a unit header are its type, and type 7 is a sequence parameter set.
        // When that unit comes first, its profile byte is at index 5: one zero, the three-byte
        // start code and the header come before it.
        if ((h & 0x1F) == 7) append(b, {66, 0xC0, 0x1E});  // profile, constraints, level
        append(b, {0x88, 0x84, 0x21, 0xA0});
    }
    return b;
}

// An ADTS frame: MPEG-4 AAC LC, 44.1 kHz, stereo, no CRC.
Bytes adts_frame(int length, int rate_index = 4) {
    Bytes f;
    // The frame length counts the 7 header bytes and is split over three bytes: its top two bits,
    // the middle eight and the low three. For 200 these are 0, 25 and 0.
    append(f, {0xFF, 0xF1, (1 << 6) | (rate_index << 2), (2 << 6) | (length >> 11 & 3), (length >> 3) & 0xFF,
               ((length & 7) << 5) | 0x1F, 0xFC});
    // A length below 7 cuts the header itself short, which the case with a length of 6 relies on.
    f.resize(static_cast<size_t>(length), 0x21);
    return f;
}

Bytes repeated(const Bytes &unit, int count) {
    Bytes b;
    for (int i = 0; i < count; i++) b.insert(b.end(), unit.begin(), unit.end());
    return b;
}

// A minimal whole JPEG picture: SOI, DQT, SOF0, DHT, SOS, entropy data, EOI.
Bytes jpeg_picture() {
    // Each segment length counts its own two bytes, so the DQT length of 4 covers two bytes of
    // content and the SOF0 length of 11 covers nine.
    Bytes b = {0xFF, 0xD8, 0xFF, 0xDB, 0,    4, 0, 1, 0xFF, 0xC0, 0, 11, 8, 0, 8, 0, 8,  1,
               1,    0x11, 0,    0xFF, 0xC4, 0, 3, 0, 0xFF, 0xDA, 0, 8,  1, 1, 0, 0, 63, 0};
    // Inside the entropy data, FF 00 stands for a plain FF byte and FF D0 is a restart marker.
    // Neither ends the scan; only FF D9 does.
    append(b, {0x12, 0xFF, 0x00, 0x34, 0xFF, 0xD0, 0x56, 0xFF, 0xD9});
    return b;
}

TEST(RawProbeTest, StreamsWithoutSignatureAreJudgedByTheirSyntax) {
    struct Case {
        const char *name;
        int (*probe)(const ProbeBuffer *);
        Bytes bytes;
        int score;
    };
    // Three frames count only when they reach the end of the data. The seven bytes added here
    // follow the third frame and are not a fourth, so the score drops from 45 to 0.
    Bytes ac3_after_adts = repeated(adts_frame(200), 3);
    ac3_after_adts.insert(ac3_after_adts.end(), {0x0B, 0x77, 0, 0, 0, 0, 0});
    // Two frames at rate index 4 and two at index 3. They follow one another without a gap, but a
    // run has to keep its sampling rate, and neither half is long enough alone.
    Bytes changed_rate = repeated(adts_frame(200), 2);
    Bytes other_rate = repeated(adts_frame(200, 3), 2);
    changed_rate.insert(changed_rate.end(), other_rate.begin(), other_rate.end());
    // One stray byte before nine frames, like a recording cut in mid-stream. The run then starts
    // at offset 1, which still counts but scores 30 and not 45.
    Bytes cut_adts = {0x33};
    Bytes run = repeated(adts_frame(150), 9);
    cut_adts.insert(cut_adts.end(), run.begin(), run.end());
    Bytes one_jpeg = jpeg_picture(), two_jpegs = repeated(jpeg_picture(), 2);
    // One picture followed by the first six bytes of another. A second picture need not be
    // complete, only begin properly.
    Bytes jpeg_then_cut = jpeg_picture();
    jpeg_then_cut.insert(jpeg_then_cut.end(), {0xFF, 0xD8, 0xFF, 0xDB, 0, 4});
    Bytes jpeg_then_bad = jpeg_picture();
    // FF 05 is a reserved marker, so what follows the first picture is not the start of a second.
    jpeg_then_bad.insert(jpeg_then_bad.end(), {0xFF, 0xD8, 0xFF, 0x05, 0, 4, 0, 0});
    // A scan directly after the start of the picture, with no frame header to describe it. It is
    // repeated so that the score does not fail merely for want of a second picture.
    Bytes jpeg_scan_first = {0xFF, 0xD8, 0xFF, 0xDA, 0, 8, 1, 1, 0, 0, 63, 0, 0x12, 0xFF, 0xD9};
    jpeg_scan_first = repeated(jpeg_scan_first, 2);
    const Case cases[] = {
        {"h264 parameter sets then an IDR slice", raw_probe_h264, h264_units({0x67, 0x68, 0x65, 0x41}), 45},
        {"h264 with SEI and delimiters", raw_probe_h264, h264_units({0x09, 0x06, 0x67, 0x68, 0x06, 0x65}), 45},
        {"h264 slice before its picture set", raw_probe_h264, h264_units({0x67, 0x65, 0x68}), 0},
        {"h264 picture set before its sequence set", raw_probe_h264, h264_units({0x68, 0x67, 0x65}), 0},
        {"h264 without a slice", raw_probe_h264, h264_units({0x67, 0x68, 0x06}), 0},
        {"h264 sequence set of nal_ref_idc 0", raw_probe_h264, h264_units({0x07, 0x68, 0x65}), 0},
        {"h264 IDR of nal_ref_idc 0", raw_probe_h264, h264_units({0x67, 0x68, 0x05}), 0},
        {"h264 SEI of nal_ref_idc 1", raw_probe_h264, h264_units({0x67, 0x68, 0x26, 0x65}), 0},
        {"h264 forbidden bit", raw_probe_h264, h264_units({0x67, 0x68, 0xE5}), 0},
        {"h264 reserved type 16", raw_probe_h264, h264_units({0x67, 0x68, 0x10, 0x65}), 0},
        {"h264 unknown profile", raw_probe_h264,
         [] {
             Bytes b = h264_units({0x67, 0x68, 0x65});
             // Index 5 is the profile byte of the sequence set; 67 replaces the valid 66.
             b[5] = 67;
             return b;
         }(),
         0},
        {"MPEG-2 sequence, GOP, picture, slice", raw_probe_h264, h264_units({0xB3, 0xB8, 0x00, 0x01}), 0},
        {"MPEG-4 object, layer, VOP", raw_probe_h264, h264_units({0x00, 0x20, 0xB6}), 0},
        {"program stream pack", raw_probe_h264, h264_units({0xBA, 0xBB, 0xE0}), 0},
        {"h264 not at the start", raw_probe_h264,
         [] {
             Bytes b = h264_units({0x67, 0x68, 0x65});
             // One byte in front moves the first start code away from the beginning of the data.
             b.insert(b.begin(), 0x47);
             return b;
         }(),
         0},
        {"adts four frames", raw_probe_adts, repeated(adts_frame(200), 4), 45},
        {"adts three frames, the whole data", raw_probe_adts, repeated(adts_frame(200), 3), 45},
        {"adts three frames, more data behind", raw_probe_adts, ac3_after_adts, 0},
        {"adts sampling rate changes", raw_probe_adts, changed_rate, 0},
        {"adts reserved sampling rate", raw_probe_adts, repeated(adts_frame(200, 13), 6), 0},
        {"adts length shorter than its header", raw_probe_adts, repeated(adts_frame(6), 6), 0},
        {"adts run after a cut", raw_probe_adts, cut_adts, 30},
        {"one JPEG picture", raw_probe_mjpeg, one_jpeg, 0},
        {"two JPEG pictures", raw_probe_mjpeg, two_jpegs, 45},
        {"a picture and the start of the next", raw_probe_mjpeg, jpeg_then_cut, 45},
        {"a picture and a reserved marker", raw_probe_mjpeg, jpeg_then_bad, 0},
        {"scans without a frame header", raw_probe_mjpeg, jpeg_scan_first, 0},
        {"shorten", raw_probe_shorten, Bytes{'a', 'j', 'k', 'g', 2, 0xFB, 0x71}, 80},
        {"shorten of an unknown version", raw_probe_shorten, Bytes{'a', 'j', 'k', 'g', 9, 0xFB, 0x71}, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(probe_bytes(c.probe, c.bytes), c.score) << c.name;
        // Every cut of the data is read within its bounds (the sanitizer build
        // checks) and never scores above a whole stream.
        for (size_t n = 0; n < c.bytes.size(); n++) {
            Bytes cut(c.bytes.begin(), c.bytes.begin() + static_cast<long>(n));
            // The limit is 45 even where the whole scores 0, because a prefix can look better than
            // the full data: ac3_after_adts cut to 600 bytes is exactly three whole frames, which
            // score 45.
            EXPECT_LE(probe_bytes(c.probe, cut), c.score > 45 ? c.score : 45) << c.name << " cut at " << n;
        }
    }
}

TEST(RawHeaderTest, ParsedStreamsTakeTheirCodecAndTimeUnit) {
    // A time unit given by the caller replaces the default. H.263 then goes from 1/90000 with
    // 33-bit timestamps to 1001/30000 with 64-bit ones.
    ContainerParameters rate{};
    rate.time_unit = Ratio{1001, 30000};
    struct Case {
        const Demuxer *demuxer;
        const ContainerParameters *parameters;
        int media_type;
        int32_t codec;
        Ratio unit;
        int bits;
    };
    const Case cases[] = {
        {&raw_ac3_demuxer, nullptr, MediaType::Audio, CodecIdentifier::Ac3, {1, 90000}, 33},
        {&raw_dts_demuxer, nullptr, MediaType::Audio, CodecIdentifier::Dts, {1, 90000}, 33},
        {&raw_aac_demuxer, nullptr, MediaType::Audio, CodecIdentifier::Aac, {1, 90000}, 33},
        {&raw_flac_demuxer, nullptr, MediaType::Audio, CodecIdentifier::Flac, {1, 90000}, 33},
        {&raw_shorten_demuxer, nullptr, MediaType::Audio, CodecIdentifier::Shorten, {1, 90000}, 33},
        {&raw_h263_demuxer, nullptr, MediaType::Video, CodecIdentifier::H263, {1, 90000}, 33},
        {&raw_h263_demuxer, &rate, MediaType::Video, CodecIdentifier::H263, {1001, 30000}, 64},
        {&raw_h264_demuxer, nullptr, MediaType::Video, CodecIdentifier::H264, {1, 25}, 64},
        {&raw_mpeg4_video_demuxer, nullptr, MediaType::Video, CodecIdentifier::Mpeg4Part2, {1, 25}, 64},
        {&raw_mjpeg_demuxer, nullptr, MediaType::Video, CodecIdentifier::Mjpeg, {1, 25}, 64},
        {&raw_mjpeg_demuxer, &rate, MediaType::Video, CodecIdentifier::Mjpeg, {1001, 30000}, 64},
        {&raw_mpeg_video_demuxer, nullptr, MediaType::Video, CodecIdentifier::Mpeg1Video, {1, 90000}, 33},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.demuxer->name);
        // Ten zero bytes are enough: the demuxer is named outright, so nothing is probed, and no
        // packet is read.
        MemoryInput in(c.demuxer, Bytes(10, 0), c.parameters);
        ASSERT_EQ(in.result, 0);
        ASSERT_EQ(in.container->stream_count, 1u);
        const ContainerStream *s = in.stream();
        EXPECT_EQ(s->index, 0);
        EXPECT_EQ(s->format_id, 0);
        EXPECT_EQ(s->codec_session->media_type, c.media_type);
        EXPECT_EQ(s->codec_session->codec_id, c.codec);
        EXPECT_EQ(s->parse_mode, StreamParseMode::SplitFrames);
        EXPECT_EQ(s->time_unit.num, c.unit.num);
        EXPECT_EQ(s->time_unit.den, c.unit.den);
        EXPECT_EQ(s->timestamp_bits, c.bits);
    }
}

TEST(RawHeaderTest, StreamsFromParametersAreCheckedBeforeUse) {
    struct Case {
        const char *what;
        const Demuxer *demuxer;
        ContainerParameters parameters;
        int expected;
    };
    auto video = [](int w, int h, int layout, Ratio unit) {
        ContainerParameters p{};
        p.width = w;
        p.height = h;
        p.pixel_layout = layout;
        p.time_unit = unit;
        return p;
    };
    auto audio = [](int rate, int channels) {
        ContainerParameters p{};
        p.sample_rate = rate;
        p.channels = channels;
        return p;
    };
    // This test does not register the formats, so the lookup succeeds only if something earlier in
    // the process did. Otherwise the first table entry serves; the checks below expect 16-bit
    // little-endian PCM either way.
    const Demuxer *s16 = demuxer_find_by_name("s16le") ? demuxer_find_by_name("s16le") : &pcm_demuxers[0];
    // A bad parameter has to fail the open itself and not a later read. With 1 << 30 channels of
    // two bytes, one sample block would be 2^31 bytes, one more than an int can hold.
    const Case cases[] = {
        {"video", &raw_video_demuxer, video(352, 288, -1, {1, 25}), 0},
        {"width 0", &raw_video_demuxer, video(0, 288, 0, {1, 25}), ResultCode::Invalid},
        {"height 0", &raw_video_demuxer, video(352, 0, 0, {1, 25}), ResultCode::Invalid},
        {"negative width", &raw_video_demuxer, video(-352, 288, 0, {1, 25}), ResultCode::Invalid},
        {"huge picture", &raw_video_demuxer, video(1 << 30, 1 << 30, 0, {1, 25}), ResultCode::Invalid},
        {"unknown layout", &raw_video_demuxer, video(16, 16, 99, {1, 25}), ResultCode::Invalid},
        {"no frame rate", &raw_video_demuxer, video(16, 16, 0, {0, 0}), ResultCode::Invalid},
        {"frame rate 0/25", &raw_video_demuxer, video(16, 16, 0, {0, 25}), ResultCode::Invalid},
        {"frame rate 1/0", &raw_video_demuxer, video(16, 16, 0, {1, 0}), ResultCode::Invalid},
        {"audio", s16, audio(44100, 2), 0},
        {"sample rate 0", s16, audio(0, 2), ResultCode::Invalid},
        {"channels 0", s16, audio(44100, 0), ResultCode::Invalid},
        {"negative channels", s16, audio(44100, -1), ResultCode::Invalid},
        {"channels beyond any block", s16, audio(44100, 1 << 30), ResultCode::Invalid},
    };
    for (const Case &c : cases) {
        MemoryInput in(c.demuxer, Bytes(10, 0), &c.parameters);
        EXPECT_EQ(in.result, c.expected) << c.what;
        // A refused open leaves no container, so there is no stream to look at.
        if (c.expected != 0) {
            EXPECT_EQ(in.container, nullptr) << c.what;
            continue;
        }
        const ContainerStream *s = in.stream();
        EXPECT_EQ(s->parse_mode, StreamParseMode::Off);
        EXPECT_EQ(s->timestamp_bits, 64);
        if (c.demuxer == &raw_video_demuxer) {
            EXPECT_EQ(s->codec_session->media_type, MediaType::Video);
            EXPECT_EQ(s->codec_session->codec_id, CodecIdentifier::RawVideo);
            EXPECT_EQ(s->codec_session->width, 352);
            EXPECT_EQ(s->codec_session->height, 288);
            EXPECT_EQ(s->codec_session->pixel_layout, 0);  // -1 becomes 0
            EXPECT_EQ(s->time_unit.den, 25);
        } else {
            EXPECT_EQ(s->codec_session->media_type, MediaType::Audio);
            EXPECT_EQ(s->codec_session->codec_id, CodecIdentifier::Pcm16Le);
            EXPECT_EQ(s->codec_session->sample_rate, 44100);
            EXPECT_EQ(s->codec_session->channels, 2);
            EXPECT_EQ(s->time_unit.num, 1);
            EXPECT_EQ(s->time_unit.den, 44100);
        }
    }
}

// The shifted term changes every 512 bytes; without it the pattern would repeat every 256. Byte 0
// is 0 and byte 512 is 1, so a chunk taken from the wrong place is noticed.
Bytes numbered(size_t size) {
    Bytes b(size);
    for (size_t i = 0; i < size; i++) b[i] = static_cast<uint8_t>(i * 13 + (i >> 9));
    return b;
}

TEST(RawReadTest, ChunksOfAKilobyteThenTheEnd) {
    const Bytes data = numbered(2500);
    MemoryInput in(&raw_h263_demuxer, data);
    ASSERT_EQ(in.result, 0);
    Bytes got;
    std::vector<int> counts;
    for (;;) {
        Packet p{};
        int r = raw_read_chunk(in.container, &p);
        if (r < 0) {
            EXPECT_EQ(r, ResultCode::Io);
            // At the end there is no payload, so the loop leaves without releasing the packet.
            EXPECT_EQ(p.payload, nullptr);
            break;
        }
        counts.push_back(r);
        EXPECT_EQ(p.payload_size, r);
        EXPECT_EQ(p.stream_number, 0);
        EXPECT_EQ(p.byte_position, static_cast<int64_t>(got.size()));
        // The bytes right behind the payload have to be zero, for the short last chunk as well.
        for (int i = 0; i < PACKET_PADDING_SIZE; i++) EXPECT_EQ(p.payload[r + i], 0);
        got.insert(got.end(), p.payload, p.payload + r);
        packet_release(&p);
    }
    EXPECT_EQ(counts, (std::vector<int>{1024, 1024, 452}));
    EXPECT_EQ(got, data);
}

// An MPEG video stream of pictures of two slices each, bytes coded-like (no
// zero pairs), picture sizes chosen so that pictures and chunks cross.
Bytes mpeg_video_pictures(int count) {
    // The sequence header gives the size as two 12-bit numbers: 0x160 by 0x120, or 352 x 288.
    Bytes b = {0x00, 0x00, 0x01, 0xB3, 0x16, 0x01, 0x20, 0x13, 0x04, 0x65, 0x20, 0xA0};
    for (int i = 0; i < count; i++) {
        // The picture number has ten bits, eight in one byte and two at the top of the next:
        // picture 5 gives 1 and then 01. The picture type behind it is 1, an intra picture.
        append(b, {0, 0, 1, 0x00, i >> 2, ((i & 3) << 6) | (1 << 3) | 7, 0xF8});
        for (int slice = 1; slice <= 2; slice++) {
            append(b, {0, 0, 1, slice});
            const size_t n = 300 + size_t(i * 97 % 700);
            // Values run from 0x11 to 0xF0. Without a zero byte, the slice data cannot contain a
            // start code by accident.
            for (size_t k = 0; k < n; k++) b.push_back(static_cast<uint8_t>(0x11 + (k * 7 + size_t(i)) % 0xE0));
        }
    }
    return b;
}

// What the read path's demuxer gave: each chunk's payload and whether its
// padding was zero, seen as the raw MPEG video reader returns it.
struct ChunkLog {
    // Addresses to compare, not to read through: the packets they came from may be released by the
    // time they are looked at.
    std::vector<const uint8_t *> payloads;
    std::vector<int> sizes;
    int padding_faults = 0;
};
// The demuxer's read function takes only the container and the packet, so the wrapper finds its
// log through this global. It is null except while a test is reading.
ChunkLog *g_chunk_log = nullptr;

int logged_mpeg_video_chunk(Container *c, Packet *p) {
    // Calls the real reader and hands its packet and result on unchanged; only chunks that hold
    // data are logged.
    const int r = raw_mpeg_video_demuxer.read_packet(c, p);
    if (r > 0 && g_chunk_log) {
        g_chunk_log->payloads.push_back(p->payload);
        g_chunk_log->sizes.push_back(p->payload_size);
        for (int i = 0; i < PACKET_PADDING_SIZE; i++) g_chunk_log->padding_faults += p->payload[r + i] != 0;
    }
    return r;
}

// Chunks read into the read path's own packet, whether a parser takes them
// (their buffer then serves the next chunk) or they are handed out whole
// (each then owns its payload, which later reads leave alone): every byte
// arrives once and in order, and the padding behind a short last chunk is
// zero although the buffer held a whole chunk before.
TEST(RawReadTest, ChunksThroughTheReadPathParsedOrWhole) {
    // Nine pictures come to 11,131 bytes: ten chunks of 1024 and a last one of 891. The assertions
    // below keep that shape, whole chunks followed by a short one, if the generator is changed.
    const Bytes data = mpeg_video_pictures(9);
    ASSERT_GT(data.size(), 5u * 1024);
    ASSERT_NE(data.size() % 1024, 0u);
    struct Case {
        const char *name;
        int32_t parse_mode;
    };
    for (const Case &k : {Case{"parsed", StreamParseMode::SplitFrames}, Case{"whole", StreamParseMode::Off}}) {
        SCOPED_TRACE(k.name);
        codec_layer_register_all();  // the MPEG video parser
        // A copy of the demuxer with only its read function replaced. It is declared before the
        // input, so it is destroyed after the input has been closed.
        Demuxer logged = raw_mpeg_video_demuxer;
        logged.read_packet = logged_mpeg_video_chunk;
        MemoryInput in(&logged, data);
        ASSERT_EQ(in.result, 0);
        // Has to be set before the first read, since it decides whether a chunk goes to the parser
        // or straight to the caller.
        in.stream()->parse_mode = k.parse_mode;
        ChunkLog log;
        g_chunk_log = &log;
        std::vector<Packet> kept;
        Bytes got;
        // The bound ends the test if the reader should never report the end.
        for (int guard = 0; guard < 1000; guard++) {
            Packet p{};
            if (container_read_frame(in.container, &p) < 0) break;
            if (k.parse_mode == StreamParseMode::Off) {
                kept.push_back(p);  // released only after every read
            } else {
                got.insert(got.end(), p.payload, p.payload + p.payload_size);
                packet_release(&p);
            }
        }
        // Cleared before the log goes out of scope at the end of this pass.
        g_chunk_log = nullptr;
        for (Packet &p : kept) {
            got.insert(got.end(), p.payload, p.payload + p.payload_size);
            packet_release(&p);
        }
        EXPECT_EQ(got, data);
        // The division rounds up, so the short last chunk is counted: 11 for 11,131 bytes.
        ASSERT_EQ(log.sizes.size(), (data.size() + 1023) / 1024);
        EXPECT_EQ(log.sizes.back(), int(data.size() % 1024));
        EXPECT_EQ(log.padding_faults, 0);
        if (k.parse_mode == StreamParseMode::Off) {
            EXPECT_EQ(kept.size(), log.sizes.size());
        } else {
            // A single address for all chunks shows that the parser path reads into one buffer
            // again and again.
            for (const uint8_t *payload : log.payloads) EXPECT_EQ(payload, log.payloads.front());
        }
    }
}

// Over a reader whose refills come in pieces of 300 bytes, a read of what is
// available returns each piece as it is.
int pieces_of_300(void *opaque, uint8_t *buffer, int size) {
    // Takes the bytes it serves off the front of the vector, and returns 0 once that is empty.
    auto *left = static_cast<Bytes *>(opaque);
    int n = std::min<int>({size, 300, static_cast<int>(left->size())});
    memcpy(buffer, left->data(), static_cast<size_t>(n));
    left->erase(left->begin(), left->begin() + n);
    return n;
}

// The reader hands on what one refill brought and does not wait to fill a kilobyte, so 1000 bytes
// arrive as 300, 300, 300 and 100.
TEST(RawReadTest, AvailableBytesAtMostAKilobyte) {
    Bytes source = numbered(1000);
    Bytes left = source;
    Container *c = container_alloc();
    uint8_t buffer[4096];
    EXPECT_EQ(bytestream_init(&c->byte_stream, buffer, sizeof buffer, 0, &left, pieces_of_300, nullptr, nullptr), 0);
    std::vector<int> counts;
    Bytes got;
    for (;;) {
        Packet p{};
        int r = raw_read_available(c, &p);
        if (r < 0) {
            EXPECT_EQ(r, ResultCode::Io);
            break;
        }
        counts.push_back(r);
        EXPECT_EQ(p.byte_position, static_cast<int64_t>(got.size()));
        got.insert(got.end(), p.payload, p.payload + r);
        packet_release(&p);
    }
    EXPECT_EQ(counts, (std::vector<int>{300, 300, 300, 100}));
    EXPECT_EQ(got, source);
    container_free(c);
}

TEST(RawReadTest, WholePicturesAndAPartialOneAtTheEnd) {
    ContainerParameters p{};
    p.width = 16;
    p.height = 8;
    p.pixel_layout = PixelLayout::Planar420;
    p.time_unit = Ratio{1, 25};
    const int picture = 16 * 8 * 3 / 2;
    // Two pictures of 192 bytes and half of a third, 480 bytes in all.
    const Bytes data = numbered(picture * 2 + picture / 2);
    MemoryInput in(&raw_video_demuxer, data, &p);
    ASSERT_EQ(in.result, 0);
    for (int i = 0; i < 2; i++) {
        Packet pkt{};
        ASSERT_EQ(raw_read_picture(in.container, &pkt), 0);
        ASSERT_EQ(pkt.payload_size, picture);
        EXPECT_EQ(memcmp(pkt.payload, data.data() + i * picture, picture), 0);
        packet_release(&pkt);
    }
    Packet last{};
    // The 96 bytes left are not handed out as a short picture: the read fails and the payload
    // stays null.
    EXPECT_EQ(raw_read_picture(in.container, &last), ResultCode::Io);
    EXPECT_EQ(last.payload, nullptr);

    // A layout without a size gives -1.
    in.stream()->codec_session->pixel_layout = 99;
    EXPECT_EQ(raw_read_picture(in.container, &last), -1);
}

// Builds a 48-byte header and the payload. The stated size is a separate argument so that a test
// can make it disagree with the bytes that follow. The tag is stored low byte first, which puts
// the letters in reading order.
Bytes tagged_frame(const Bytes &payload, uint32_t stated_size, uint32_t tag = 0x47504A4D /* "MJPG" */) {
    Bytes f;
    append_le32(f, tag);
    append_le32(f, stated_size);
    append_le16(f, 320);
    append_le16(f, 240);
    f.resize(f.size() + 10, 0xEE);
    append_le16(f, 1);
    append_le16(f, 2);
    f.resize(f.size() + 22, 0xEE);
    EXPECT_EQ(f.size(), static_cast<size_t>(TAGGED_JPEG_HEADER_SIZE));
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

TEST(RawReadTest, TaggedJpegFramesAndTheirStatedSizes) {
    const Bytes first = numbered(500), second = numbered(70000), tail = numbered(100);
    Bytes data = tagged_frame(first, 500);
    Bytes b = tagged_frame(second, 70000);
    data.insert(data.end(), b.begin(), b.end());
    // The last frame claims far more than the input holds: it gets what there is.
    b = tagged_frame(tail, 0x7ffffff0);
    data.insert(data.end(), b.begin(), b.end());
    MemoryInput in(&raw_tagged_jpeg_demuxer, data);
    ASSERT_EQ(in.result, 0);
    // A packet's position is that of its payload, behind the header: 48 for the first frame, then
    // 48 + 500 + 48 = 596 for the second.
    int64_t position = TAGGED_JPEG_HEADER_SIZE;
    for (const Bytes *expected : {&first, &second, &tail}) {
        Packet p{};
        int r = raw_read_tagged_jpeg(in.container, &p);
        ASSERT_EQ(r, static_cast<int>(expected->size()));
        EXPECT_EQ(p.payload_size, r);
        EXPECT_EQ(p.stream_number, 0);
        EXPECT_EQ(p.byte_position, position);
        EXPECT_EQ(Bytes(p.payload, p.payload + r), *expected);
        for (int i = 0; i < PACKET_PADDING_SIZE; i++) EXPECT_EQ(p.payload[r + i], 0);
        packet_release(&p);
        position += r + TAGGED_JPEG_HEADER_SIZE;
    }
    Packet p{};
    EXPECT_EQ(raw_read_tagged_jpeg(in.container, &p), ResultCode::Io);

    struct Case {
        const char *what;
        Bytes data;
    };
    // The size of 0xfffffff0 is refused, while 0x7ffffff0 above was accepted and cut to the bytes
    // at hand. A frame with no payload bytes at all fails although its header is good.
    const Case refused[] = {
        {"wrong tag", tagged_frame(first, 500, 0x47504A4E)},       {"size 0", tagged_frame(first, 0)},
        {"size beyond a packet", tagged_frame(first, 0xfffffff0)}, {"header only", tagged_frame({}, 500)},
        {"short header", Bytes{'M', 'J', 'P', 'G', 1, 0}},
    };
    for (const Case &c : refused) {
        MemoryInput bad(&raw_tagged_jpeg_demuxer, c.data);
        Packet q{};
        EXPECT_EQ(raw_read_tagged_jpeg(bad.container, &q), ResultCode::Io) << c.what;
        // A refused frame has to leave no payload behind, because the caller does not release a
        // packet after an error.
        EXPECT_EQ(q.payload, nullptr) << c.what;
    }
}

// ---------------------------------------------------------------- writers

struct MemoryOutput {
    Container *container = container_alloc();
    MemoryOutput() { EXPECT_EQ(bytestream_open_dynamic(&container->byte_stream), 0); }
    ~MemoryOutput() { container_free(container); }
    // Closes the stream and hands over what was written, so it is called once, after the last
    // write. A size that is not positive gives an empty result.
    Bytes take() {
        uint8_t *data = nullptr;
        int size = bytestream_close_dynamic(&container->byte_stream, &data);
        Bytes out(data, data + (size > 0 ? size : 0));
        memory_free(data);
        return out;
    }
};

TEST(RawWriteTest, PayloadsAndHeaderBlocks) {
    MemoryOutput out;
    ContainerStream *s = container_add_stream(out.container, 0);
    ASSERT_NE(s, nullptr);
    // Called once before extra data exists and once after. The expected bytes start with the
    // payload, so the first call must have written nothing.
    EXPECT_EQ(raw_write_header_with_extradata(out.container), 0);  // no extra data: nothing
    Bytes payload = numbered(3000);
    Packet p{};
    packet_init(&p);
    // The payload belongs to the vector, so this packet is not released.
    p.payload = payload.data();
    p.payload_size = static_cast<int>(payload.size());
    EXPECT_EQ(raw_write_payload(out.container, &p), 0);
    // The payload is flushed at once.
    EXPECT_EQ(bytestream_tell(&out.container->byte_stream), 3000);
    EXPECT_EQ(raw_write_fixed_header(out.container), 0);
    Bytes extra = {0, 0, 1, 0xB0, 1, 2, 3};
    // Eight zero bytes follow the extra data; they are not counted in its size and must not appear
    // in the output.
    s->codec_session->extra_data = static_cast<uint8_t *>(memory_alloc_zeroed(extra.size() + 8));
    memcpy(s->codec_session->extra_data, extra.data(), extra.size());
    s->codec_session->extra_data_size = static_cast<int>(extra.size());
    EXPECT_EQ(raw_write_header_with_extradata(out.container), 0);
    // These three have to succeed without writing, which the comparison of the full output
    // confirms.
    EXPECT_EQ(raw_do_nothing_a(out.container), 0);
    EXPECT_EQ(raw_do_nothing_b(out.container), 0);
    EXPECT_EQ(raw_do_nothing_c(out.container), 0);

    Bytes expected = payload;
    expected.insert(expected.end(), RAW_FIXED_HEADER, RAW_FIXED_HEADER + 8);
    // The extra data is preceded by an eight-byte header of its own, separate from the fixed
    // header written before it.
    expected.insert(expected.end(), RAW_EXTRA_DATA_HEADER, RAW_EXTRA_DATA_HEADER + 8);
    expected.insert(expected.end(), extra.begin(), extra.end());
    EXPECT_EQ(out.take(), expected);
}

// ---------------------------------------------------------------- registered formats

TEST(RawRegistryTest, NamesAreUniqueAndFilesAreRecognised) {
    format_registry_register_all();
    EXPECT_EQ(demuxer_find_by_name("ac3"), &raw_ac3_demuxer);
    EXPECT_EQ(muxer_find_by_name("ac3"), &raw_ac3_muxer);
    EXPECT_EQ(demuxer_find_by_name("rawvideo"), &raw_video_demuxer);
    EXPECT_EQ(muxer_find_by_name("s16le"), &pcm_muxers[0]);
    // Compares each pair of names once. Formats are looked up by name, so of two that shared one,
    // a lookup could return only one.
    for (const Demuxer *a = demuxer_list_head; a; a = a->next)
        for (const Demuxer *b = a->next; b; b = b->next) EXPECT_STRNE(a->name, b->name);
    for (const Muxer *a = muxer_list_head; a; a = a->next)
        for (const Muxer *b = a->next; b; b = b->next) EXPECT_STRNE(a->name, b->name);

    const std::string dir = test_support::make_temp_dir("raw_registry");
    ASSERT_FALSE(dir.empty());
    Bytes ac3;
    for (int i = 0; i < 8; i++) {
        Bytes f = ac3_frame();
        ac3.insert(ac3.end(), f.begin(), f.end());
    }
    Bytes h263 = {0, 0, 0x80, 2, 0x1c};
    h263.resize(4000, 0x11);
    struct Case {
        const char *name;
        Bytes bytes;
        const Demuxer *expected;
    };
    // The fill byte 0x42 matches no probe, so those files can be recognised by their extension
    // alone. The raw AC-3 and H.263 files have a neutral extension, so only their content can
    // decide.
    const Case cases[] = {
        {"audio.bin", ac3, &raw_ac3_demuxer},  // by content, whatever the name
        {"video.bin", h263, &raw_h263_demuxer},
        {"video.264", Bytes(100, 0x42), &raw_h264_demuxer},  // by extension
        {"video.m4v", Bytes(100, 0x42), nullptr},            // has a probe: the name alone is not enough
        {"voice.ul", Bytes(100, 0x42), &pcm_demuxers[6]},
        {"data.bin", Bytes(100, 0x42), nullptr},
    };
    for (const Case &c : cases) {
        std::string path = dir + "/" + c.name;
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(c.bytes.data(), 1, c.bytes.size(), f);
        fclose(f);
        ContainerParameters p{};
        // The mu-law file needs these: a PCM open is refused when the sample rate or channel count
        // is 0.
        p.sample_rate = 8000;
        p.channels = 1;
        Container *container = nullptr;
        int r = container_open_input_file(&container, path.c_str(), nullptr, 0, &p);
        if (c.expected) {
            ASSERT_EQ(r, 0) << c.name;
            EXPECT_EQ(container->demuxer, c.expected) << c.name;
        } else {
            EXPECT_EQ(r, ResultCode::UnknownFormat) << c.name;
        }
        container_close_input(container);
    }
    ASSERT_TRUE(test_support::remove_tree(dir));
}

}  // namespace
