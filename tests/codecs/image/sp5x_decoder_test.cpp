// The SP5X and Motion JPEG format B decoders on streams built in the test
// from cjpeg's pictures after the two layouts (SP5X: the entropy-coded data,
// unstuffed, behind a 14-byte header; format B: a 40-byte header of offsets,
// the segment bodies and the unstuffed scan data): they decode to exactly
// the picture our JPEG decoder makes of cjpeg's file; damaged packets,
// offsets past the packet, a wrong tag and packets shorter than a header are
// refused or decode without harm.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "codec/codec_calls.h"
#include "codec/codec_registry.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "codecs/codec_list.h"
#include "codecs/image/mjpeg_decoder.h"
#include "codecs/image/sp5x_decoder.h"
#include "jpeg_encode_helpers.h"
#include "support/test_files.h"
#include "util/memory.h"

namespace {

using Bytes = std::vector<uint8_t>;
using test_support::ScratchDir;

struct Segment {
    int marker;
    size_t body;  // offset of the length field
    size_t length;
};

// The marker segments of a JPEG file up to SOS, and where its scan data starts and ends.
bool parse_jpeg(const Bytes &j, std::vector<Segment> *segments, size_t *data, size_t *data_end) {
    size_t i = 2;
    while (i + 4 <= j.size() && j[i] == 0xFF) {
        const int marker = j[i + 1];
        const size_t length = size_t(j[i + 2]) << 8 | j[i + 3];
        segments->push_back({marker, i + 2, length});
        i += 2 + length;
        if (marker == 0xDA) {
            *data = i;
            for (size_t k = i; k + 1 < j.size(); k++)
                if (j[k] == 0xFF && j[k + 1] == 0xD9) {
                    *data_end = k;
                    return true;
                }
            return false;
        }
    }
    return false;
}

Bytes unstuffed(const Bytes &j, size_t from, size_t to) {
    Bytes out;
    for (size_t k = from; k < to; k++) {
        out.push_back(j[k]);
        if (j[k] == 0xFF && k + 1 < to && j[k + 1] == 0x00) k++;
    }
    return out;
}

// cjpeg's picture of the test scene at quality 50 (the typical tables SP5X
// streams are built with), 4:2:0, typical Huffman tables.
Bytes cjpeg_picture(const ScratchDir &dir, int width, int height, int index) {
    const auto scene = jpeg_test::make_scene(width, height, false, index, 12);
    const auto rgb = jpeg_test::to_rgb(scene);
    const std::string ppm = dir.file("in" + std::to_string(index) + ".ppm");
    std::string bytes = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    bytes.append(rgb.begin(), rgb.end());
    if (!test_support::write_file(ppm, bytes)) return {};
    const std::string jpg = dir.file("in" + std::to_string(index) + ".jpg");
    if (test_support::shell("cjpeg -quality 50 -sample 2x2 -dct int " + ppm + " > " + jpg) != 0) return {};
    return test_support::read_file(jpg);
}

// One decode call of decoder on packet with the container's size; the
// picture's planes copied (empty when none came out). Returns the result.
int decode_once(const char *decoder_name, const Bytes &packet, int width, int height, jpeg_test::Yuv *picture,
                int container_height = 0) {
    codec_layer_register_all();
    const Codec *decoder = codec_registry_find_decoder_by_name(decoder_name);
    if (!decoder) return -1000;
    CodecSession *s = codec_session_alloc_for_type(MediaType::Video);
    s->width = s->coded_width = width;
    s->height = s->coded_height = container_height ? container_height : height;
    int result = -1001;
    if (codec_session_open(s, decoder) == 0) {
        Picture p{};
        int got = 0;
        result = codec_session_decode_video(s, &p, &got, packet.data(), int(packet.size()));
        *picture = {};
        if (got && p.planes[0] && s->width > 0 && s->height > 0) {
            int sx = 1, sy = 1;
            pixel_layout_chroma_shift(s->pixel_layout, &sx, &sy);
            jpeg_test::Yuv y;
            y.width = s->width;
            y.height = s->height;
            y.chroma_w = (s->width + (1 << sx) - 1) >> sx;
            y.chroma_h = (s->height + (1 << sy) - 1) >> sy;
            for (int k = 0; k < 3; k++) {
                const int w = k ? y.chroma_w : y.width, h = k ? y.chroma_h : y.height;
                for (int r = 0; r < h; r++)
                    y.planes[k].insert(y.planes[k].end(), p.planes[k] + ptrdiff_t(r) * p.line_sizes[k],
                                       p.planes[k] + ptrdiff_t(r) * p.line_sizes[k] + w);
            }
            *picture = y;
        }
        (void)codec_session_close(s);
    }
    memory_free(s);
    return result;
}

void put32(Bytes &b, size_t at, uint32_t v) {
    b[at] = uint8_t(v >> 24), b[at + 1] = uint8_t(v >> 16), b[at + 2] = uint8_t(v >> 8), b[at + 3] = uint8_t(v);
}

// A format B field of cjpeg's file: header, DQT, DHT, SOF and SOS bodies
// (each with its length field), then the unstuffed scan data.
Bytes format_b_field(const Bytes &j) {
    std::vector<Segment> segments;
    size_t data = 0, end = 0;
    if (!parse_jpeg(j, &segments, &data, &end)) return {};
    Bytes b(40, 0);
    std::memcpy(b.data() + 4, "mjpg", 4);
    auto append = [&](int marker) -> uint32_t {
        uint32_t at = 0;
        for (const Segment &s : segments)
            if (s.marker == marker) {
                if (!at) at = uint32_t(b.size());
                b.insert(b.end(), j.begin() + long(s.body), j.begin() + long(s.body + s.length));
                break;
            }
        return at;
    };
    // cjpeg writes a DQT and a DHT segment per table; a field has one offset
    // for each, so their bodies merge into one segment each.
    auto merged = [&](int marker) -> uint32_t {
        const uint32_t at = uint32_t(b.size());
        size_t total = 2;
        for (const Segment &s : segments)
            if (s.marker == marker) total += s.length - 2;
        b.push_back(uint8_t(total >> 8));
        b.push_back(uint8_t(total));
        for (const Segment &s : segments)
            if (s.marker == marker) b.insert(b.end(), j.begin() + long(s.body + 2), j.begin() + long(s.body + s.length));
        return at;
    };
    const uint32_t dqt = merged(0xDB), dht = merged(0xC4), sof = append(0xC0), sos = append(0xDA);
    // Bytes between the scan header and the scan data, which the header's
    // data offset skips.
    b.insert(b.end(), 5, 0xAB);
    const uint32_t scan = uint32_t(b.size());
    const Bytes raw = unstuffed(j, data, end);
    b.insert(b.end(), raw.begin(), raw.end());
    put32(b, 8, uint32_t(b.size()));
    put32(b, 12, uint32_t(b.size()));
    put32(b, 20, dqt);
    put32(b, 24, dht);
    put32(b, 28, sof);
    put32(b, 32, sos);
    put32(b, 36, scan);
    return b;
}

bool have_decoders() {
    codec_layer_register_all();
    return codec_registry_find_decoder_by_name("mjpeg") && codec_registry_find_decoder_by_name("sp5x") &&
           codec_registry_find_decoder_by_name("mjpegb");
}

struct Size {
    int width, height;
};
const Size sizes[] = {{64, 48}, {176, 144}, {40, 24}};

TEST(Sp5xDecoder, EntropyDataBehindTheHeaderDecodesLikeTheJpegFile) {
    if (!test_support::have_program("cjpeg")) GTEST_SKIP() << "cjpeg not installed";
    ASSERT_TRUE(have_decoders());
    ScratchDir dir("sp5x");
    for (const Size &size : sizes) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
        const Bytes j = cjpeg_picture(dir, size.width, size.height, size.width);
        ASSERT_FALSE(j.empty());
        std::vector<Segment> segments;
        size_t data = 0, end = 0;
        ASSERT_TRUE(parse_jpeg(j, &segments, &data, &end));
        Bytes packet(14, 0x5A);
        const Bytes raw = unstuffed(j, data, end);
        packet.insert(packet.end(), raw.begin(), raw.end());
        jpeg_test::Yuv expected, got;
        ASSERT_GE(decode_once("mjpeg", j, size.width, size.height, &expected), 0);
        ASSERT_FALSE(expected.planes[0].empty());
        ASSERT_GE(decode_once("sp5x", packet, size.width, size.height, &got), 0);
        for (int k = 0; k < 3; k++) EXPECT_EQ(got.planes[k], expected.planes[k]) << "plane " << k;
    }
}

// Packets with no data, all 0xFF (the stuffing doubles them and the copy is
// cut short) or damaged data decode without harm; without a size from the
// container nothing is decoded.
TEST(Sp5xDecoder, ShortFfAndDamagedPacketsAreSafe) {
    ASSERT_TRUE(have_decoders());
    jpeg_test::Yuv picture;
    for (int n : {0, 1, 13, 14, 15})
        (void)decode_once("sp5x", Bytes(size_t(n), 0x12), 32, 32, &picture);
    for (int n : {20, 1500, 5000}) (void)decode_once("sp5x", Bytes(size_t(n), 0xFF), 48, 32, &picture);
    Bytes noise(3000);
    for (size_t i = 0; i < noise.size(); i++) noise[i] = uint8_t((i * 2654435761u) >> 13);
    (void)decode_once("sp5x", noise, 64, 64, &picture);
    EXPECT_EQ(decode_once("sp5x", noise, 0, 0, &picture), -1);
}

TEST(MjpegBDecoder, FieldOfSegmentBodiesDecodesLikeTheJpegFile) {
    if (!test_support::have_program("cjpeg")) GTEST_SKIP() << "cjpeg not installed";
    ASSERT_TRUE(have_decoders());
    ScratchDir dir("mjpegb");
    for (const Size &size : sizes) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
        const Bytes j = cjpeg_picture(dir, size.width, size.height, size.height);
        ASSERT_FALSE(j.empty());
        const Bytes field = format_b_field(j);
        ASSERT_FALSE(field.empty());
        jpeg_test::Yuv expected, got;
        ASSERT_GE(decode_once("mjpeg", j, size.width, size.height, &expected), 0);
        EXPECT_EQ(decode_once("mjpegb", field, size.width, size.height, &got), 0);
        for (int k = 0; k < 3; k++) EXPECT_EQ(got.planes[k], expected.planes[k]) << "plane " << k;

        // One letter of the tag off: no picture, result 0.
        Bytes wrong = field;
        wrong[6] = 'e';
        jpeg_test::Yuv none;
        EXPECT_EQ(decode_once("mjpegb", wrong, size.width, size.height, &none), 0);
        EXPECT_TRUE(none.planes[0].empty());
    }
}

// An interlaced frame (fields half the container's height): the second
// field's header follows the first field at the offset the first names; both
// fields land in one picture, line by line, as our decoder makes of the two
// JPEG fields; the result is that offset.
TEST(MjpegBDecoder, TwoFieldsOfAnInterlacedFrameMakeOnePicture) {
    if (!test_support::have_program("cjpeg")) GTEST_SKIP() << "cjpeg not installed";
    ASSERT_TRUE(have_decoders());
    ScratchDir dir("mjpegb_fields");
    const int w = 64, field_h = 32;
    const Bytes top = cjpeg_picture(dir, w, field_h, 1), bottom = cjpeg_picture(dir, w, field_h, 2);
    Bytes packet = format_b_field(top);
    const Bytes second = format_b_field(bottom);
    ASSERT_FALSE(packet.empty());
    ASSERT_FALSE(second.empty());
    const uint32_t offset = uint32_t(packet.size());
    // Offsets of the second header count from the packet's start.
    Bytes shifted = second;
    for (size_t at : {20, 24, 28, 32, 36}) {
        const uint32_t v = uint32_t(second[at]) << 24 | uint32_t(second[at + 1]) << 16 | uint32_t(second[at + 2]) << 8 |
                           second[at + 3];
        put32(shifted, at, v + offset);
    }
    put32(packet, 16, offset);
    packet.insert(packet.end(), shifted.begin(), shifted.end());

    jpeg_test::Yuv a, b, frame;
    ASSERT_GE(decode_once("mjpeg", top, w, field_h, &a), 0);
    ASSERT_GE(decode_once("mjpeg", bottom, w, field_h, &b), 0);
    ASSERT_FALSE(a.planes[0].empty());
    ASSERT_FALSE(b.planes[0].empty());
    EXPECT_EQ(decode_once("mjpegb", packet, w, 2 * field_h, &frame, 2 * field_h), int(offset));
    ASSERT_EQ(frame.height, 2 * field_h);
    for (int k = 0; k < 3; k++) {
        const int cw = k ? a.chroma_w : w, ch = k ? a.chroma_h : field_h;
        ASSERT_EQ(frame.planes[k].size(), size_t(cw) * ch * 2) << "plane " << k;
        for (int r = 0; r < 2 * ch; r++) {
            const auto &field = r & 1 ? b.planes[k] : a.planes[k];
            ASSERT_TRUE(std::equal(field.begin() + long(r / 2) * cw, field.begin() + long(r / 2 + 1) * cw,
                                   frame.planes[k].begin() + long(r) * cw))
                << "plane " << k << " row " << r;
        }
    }
}

// Header offsets past the packet, cut packets, packets shorter than the
// header and flipped bytes: refused or decoded, never read out of bounds.
TEST(MjpegBDecoder, BadOffsetsAndDamageAreSafe) {
    if (!test_support::have_program("cjpeg")) GTEST_SKIP() << "cjpeg not installed";
    ASSERT_TRUE(have_decoders());
    ScratchDir dir("mjpegb_damage");
    const Bytes field = format_b_field(cjpeg_picture(dir, 48, 32, 3));
    ASSERT_FALSE(field.empty());
    jpeg_test::Yuv picture;
    for (size_t at : {20, 24, 28, 32, 36, 16}) {
        for (uint32_t value : {uint32_t(field.size()), uint32_t(field.size() - 1), 0xFFFFFFF0u, 39u}) {
            Bytes b = field;
            put32(b, at, value);
            (void)decode_once("mjpegb", b, 48, 32, &picture);
        }
    }
    for (size_t n : {0, 10, 39, 40, 60, 200}) {
        Bytes b(field.begin(), field.begin() + long(std::min(n, field.size())));
        (void)decode_once("mjpegb", b, 48, 32, &picture);
    }
    for (size_t step : {7, 31, 101}) {
        Bytes b = field;
        for (size_t i = 40; i < b.size(); i += step) b[i] ^= 0x5A;
        (void)decode_once("mjpegb", b, 48, 32, &picture);
    }
    EXPECT_EQ(decode_once("mjpegb", Bytes(39, 0), 48, 32, &picture), -1);
}

}  // namespace
