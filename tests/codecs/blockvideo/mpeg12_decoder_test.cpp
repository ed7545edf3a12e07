// The MPEG-1/2 video decoder through the codec layer, on streams mpeg2enc
// makes in the run: display order and drain, picture skipping, streams
// entered at a P-picture, input cut anywhere with the frame assembler, and
// header values that used to reach a division or a vector outside the
// picture.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstdio>
#include <string>
#include <vector>

#include "codec/codec_calls.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/parser.h"
#include "codecs/blockvideo/blockvideo_codecs.h"
#include "support/test_files.h"
#include "util/memory.h"
#include "xvid_helpers.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int WIDTH = 176, HEIGHT = 144, FRAMES = 24;

// An mpeg2enc stream of the scene; empty when mpeg2enc is missing or fails.
Bytes encode(const std::string &options) {
    const std::string y4m = test_support::temp_path("scene.y4m"), out = test_support::temp_path("scene.m2v");
    std::string text = "YUV4MPEG2 W" + std::to_string(WIDTH) + " H" + std::to_string(HEIGHT) + " F25:1 Ip A1:1 C420jpeg\n";
    for (int k = 0; k < FRAMES; k++) {
        const PlanarFrame f = make_scene_picture(WIDTH, HEIGHT, k, false);
        text += "FRAME\n";
        for (const auto &plane : f.planes) text.append(plane.begin(), plane.end());
    }
    test_support::write_file(y4m, text);
    Bytes bytes;
    if (test_support::run_bash("mpeg2enc -v 0 " + options + " -o " + out + " < " + y4m).status == 0)
        bytes = test_support::read_file(out);
    std::remove(y4m.c_str());
    std::remove(out.c_str());
    return bytes;
}

// Offsets of the picture start codes (each picture's packet begins at its
// own, the first also takes the headers before it).
std::vector<size_t> picture_starts(const Bytes &b) {
    std::vector<size_t> out;
    for (size_t i = 0; i + 3 < b.size(); i++)
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && b[i + 3] == 0) out.push_back(i);
    return out;
}

// One packet per picture, as the parser cuts them.
std::vector<Bytes> picture_packets(const Bytes &b, size_t first = 0) {
    std::vector<size_t> starts = picture_starts(b);
    std::vector<Bytes> out;
    for (size_t i = first; i < starts.size(); i++) {
        const size_t from = i == 0 ? 0 : starts[i];
        const size_t to = i + 1 < starts.size() ? starts[i + 1] : b.size();
        out.emplace_back(b.begin() + long(from), b.begin() + long(to));
    }
    return out;
}

int picture_type_at(const Bytes &b, size_t start) { return (b[start + 5] >> 3) & 7; }

struct Decoded {
    std::vector<PlanarFrame> pictures;
    std::vector<int> sizes;  // the out sizes the decoder reported
    std::vector<int> repeat_counts;
    bool opened = false;
};

// Feeds the packets (each once, padded), then drains; session_setup may
// change the session before it opens.
Decoded decode(const std::vector<Bytes> &packets, void (*session_setup)(CodecSession *) = nullptr,
               const Codec *codec = &mpeg2_video_decoder) {
    Decoded d;
    CodecSession *session = codec_session_alloc_for_type(MediaType::Video);
    if (!session) return d;
    if (session_setup) session_setup(session);
    if (codec_session_open(session, codec) < 0) {
        memory_free(session);
        return d;
    }
    d.opened = true;
    int got = 0;
    auto feed = [&](const uint8_t *data, int size) {
        Picture picture{};
        got = 0;
        const int used = codec_session_decode_video(session, &picture, &got, data, size);
        if (got) {
            d.pictures.push_back(copy_picture(picture, WIDTH, HEIGHT));
            d.sizes.push_back(got);
            d.repeat_counts.push_back(picture.repeat_count);
        }
        return used;
    };
    // What a call leaves of a packet is handed in again, also after a call
    // that took nothing but gave a picture.
    for (const Bytes &p : packets) {
        Bytes padded(p);
        padded.resize(p.size() + PARSER_INPUT_PADDING, 0);
        int offset = 0;
        for (int guard = 0; offset < int(p.size()) && guard < 64; guard++) {
            const int used = feed(padded.data() + offset, int(p.size()) - offset);
            if (used < 0 || (used == 0 && !got)) break;
            offset += used;
        }
    }
    for (int i = 0; i < 3; i++) feed(nullptr, 0);
    (void)codec_session_close(session);
    memory_free(session);
    return d;
}

void expect_same(const std::vector<PlanarFrame> &a, const std::vector<PlanarFrame> &b, size_t a_from = 0,
                 size_t b_from = 0) {
    ASSERT_EQ(a.size() - a_from, b.size() - b_from);
    for (size_t i = 0; i + a_from < a.size(); i++)
        EXPECT_GE(planar_psnr(a[i + a_from], b[i + b_from]), 99.0) << "picture " << i;
}

bool have_mpeg2enc() { return test_support::have_program("mpeg2enc"); }

TEST(Mpeg12Decoder, DisplayOrderAndOneDrainedPicture) {
    if (!have_mpeg2enc()) GTEST_SKIP() << "mpeg2enc is not installed";
    const Bytes stream = encode("-f 3 -b 1500 -R 2 -g 9 -G 9");
    ASSERT_FALSE(stream.empty());
    const Decoded d = decode(picture_packets(stream));
    ASSERT_TRUE(d.opened);
    ASSERT_EQ(d.pictures.size(), size_t(FRAMES));
    // Only the last one comes from the drain (the later empty calls give nothing).
    for (size_t i = 0; i + 1 < d.sizes.size(); i++) EXPECT_NE(d.sizes[i], 200) << i;
    EXPECT_EQ(d.sizes.back(), 200);
    // Display order: each picture is nearer its own source picture than the neighbours'.
    for (int k = 1; k + 1 < FRAMES; k++) {
        const PlanarFrame src = make_scene_picture(WIDTH, HEIGHT, k, false);
        const double own = planar_psnr(d.pictures[size_t(k)], src);
        EXPECT_GT(own, planar_psnr(d.pictures[size_t(k - 1)], src)) << k;
        EXPECT_GT(own, planar_psnr(d.pictures[size_t(k + 1)], src)) << k;
    }
}

// Light picture skipping (levels 1 to 7) keeps B-pictures: they are decoded,
// finished and returned like the others, never left open. From level 8
// they are dropped whole and the references still come out in order.
TEST(Mpeg12Decoder, SkippingBelowTheBLevelFinishesBPictures) {
    if (!have_mpeg2enc()) GTEST_SKIP() << "mpeg2enc is not installed";
    const Bytes stream = encode("-f 3 -b 1500 -R 2 -g 12 -G 12");
    ASSERT_FALSE(stream.empty());
    const std::vector<Bytes> packets = picture_packets(stream);
    const Decoded all = decode(packets);
    ASSERT_EQ(all.pictures.size(), size_t(FRAMES));
    const Decoded light = decode(packets, [](CodecSession *s) { s->picture_discard_level = 4; });
    expect_same(light.pictures, all.pictures);

    const Decoded no_b = decode(packets, [](CodecSession *s) { s->picture_discard_level = 8; });
    size_t references = 0;
    for (size_t start : picture_starts(stream)) references += picture_type_at(stream, start) != 3;
    ASSERT_EQ(no_b.pictures.size(), references);
    // The references are the full decode's pictures, in display order.
    size_t j = 0;
    for (const PlanarFrame &f : no_b.pictures) {
        while (j < all.pictures.size() && planar_psnr(f, all.pictures[j]) < 99.0) j++;
        EXPECT_LT(j, all.pictures.size());
    }
}

// A stream entered at a P-picture (its I-picture lost) decodes against a
// grey stand-in without a crash; nothing resting on the stand-in is shown,
// and from the next I-picture on the pictures are those of the whole stream.
TEST(Mpeg12Decoder, StreamEnteredAtAPredictedPicture) {
    if (!have_mpeg2enc()) GTEST_SKIP() << "mpeg2enc is not installed";
    const Bytes stream = encode("-f 3 -b 1500 -R 0 -g 8 -G 8 -s");
    ASSERT_FALSE(stream.empty());
    const std::vector<size_t> starts = picture_starts(stream);
    ASSERT_EQ(picture_type_at(stream, starts[1]), 2);
    const Decoded all = decode(picture_packets(stream));
    ASSERT_EQ(all.pictures.size(), size_t(FRAMES));
    // Headers and the first P-picture, then the rest from the second P on.
    std::vector<Bytes> packets = picture_packets(stream);
    Bytes first(stream.begin(), stream.begin() + long(starts[0]));
    first.insert(first.end(), packets[1].begin(), packets[1].end());
    packets.erase(packets.begin(), packets.begin() + 2);
    packets.insert(packets.begin(), first);
    const Decoded cut = decode(packets);
    // Pictures 0..7 formed the first group: 1..7 rest on the lost I-picture.
    expect_same(cut.pictures, all.pictures, 0, 8);
}

// Under CodecFlag::Truncated the decoder assembles pictures itself: input
// cut at every size, start codes split between calls, gives the pictures of
// whole-picture packets.
TEST(Mpeg12Decoder, TruncatedInputCutAnywhere) {
    if (!have_mpeg2enc()) GTEST_SKIP() << "mpeg2enc is not installed";
    Bytes stream = encode("-f 3 -b 1500 -R 2 -g 12 -G 12");
    ASSERT_FALSE(stream.empty());
    const Decoded whole = decode(picture_packets(stream));
    // The sequence end code ends the last picture.
    if (stream.size() < 4 || stream[stream.size() - 1] != 0xB7) stream.insert(stream.end(), {0, 0, 1, 0xB7});
    for (size_t chunk : {1, 2, 3, 5, 7, 64, 1000}) {
        SCOPED_TRACE(chunk);
        std::vector<Bytes> packets;
        for (size_t at = 0; at < stream.size(); at += chunk)
            packets.emplace_back(stream.begin() + long(at), stream.begin() + long(std::min(stream.size(), at + chunk)));
        const Decoded cut = decode(packets, [](CodecSession *s) { s->flags |= CodecFlag::Truncated; });
        expect_same(cut.pictures, whole.pictures);
    }
}

// Header values outside the tables: a reserved aspect code (no sample shape,
// no division), and a P-picture's range code above the standard's 9
// (refused, the rest decodes).
TEST(Mpeg12Decoder, ReservedAspectAndOversizedRangeCodes) {
    if (!have_mpeg2enc()) GTEST_SKIP() << "mpeg2enc is not installed";
    for (const char *format : {"-f 0 -b 1500", "-f 3 -b 1500 -R 0"}) {
        SCOPED_TRACE(format);
        Bytes stream = encode(std::string(format) + " -g 6 -G 6");
        ASSERT_FALSE(stream.empty());
        const bool mpeg2 = format[3] == '3';
        Bytes odd_aspect = stream;
        ASSERT_EQ(odd_aspect[3], 0xB3);
        odd_aspect[7] = uint8_t((odd_aspect[7] & 0x0F) | 0xF0);
        const Codec *codec = mpeg2 ? &mpeg2_video_decoder : &mpeg1_video_decoder;
        const Decoded a = decode(picture_packets(odd_aspect), nullptr, codec);
        EXPECT_EQ(a.pictures.size(), size_t(FRAMES));
        // Aspect code 0 is forbidden: the sequence header is refused and the
        // size the container found stands in.
        Bytes no_aspect = stream;
        no_aspect[7] = uint8_t(no_aspect[7] & 0x0F);
        const Decoded z = decode(
            picture_packets(no_aspect),
            [](CodecSession *session) {
                session->coded_width = session->width = WIDTH;
                session->coded_height = session->height = HEIGHT;
            },
            codec);
        EXPECT_EQ(z.pictures.size(), size_t(FRAMES));
        if (!mpeg2) continue;
        // The picture coding extension of the second picture (a P-picture):
        // its forward horizontal f_code becomes 12.
        Bytes wide = stream;
        const size_t second = picture_starts(wide)[1];
        size_t ext = second;
        while (ext + 4 < wide.size() &&
               !(wide[ext] == 0 && wide[ext + 1] == 0 && wide[ext + 2] == 1 && wide[ext + 3] == 0xB5 &&
                 (wide[ext + 4] >> 4) == 8))
            ext++;
        ASSERT_LT(ext + 5, wide.size());
        wide[ext + 4] = uint8_t(0x80 | 12);
        const Decoded w = decode(picture_packets(wide));
        // The refused P-picture and the P-pictures of its group that rest on it are concealed or lost, never
        // decoded with out-of-range vectors; later groups are whole.
        EXPECT_GE(w.pictures.size(), size_t(FRAMES) - 6);
        const Decoded all = decode(picture_packets(stream));
        expect_same(w.pictures, all.pictures, w.pictures.size() - 12, all.pictures.size() - 12);
    }
}

}  // namespace

namespace {

// The VCR2 variant: MPEG-2 pictures without any sequence header, of the size
// the container gives, with each chroma block in the other plane's place.
TEST(Mpeg12Decoder, Vcr2StreamsSwapTheChromaPlanes) {
    if (!have_mpeg2enc()) GTEST_SKIP() << "mpeg2enc is not installed";
    const Bytes stream = encode("-f 3 -b 1500 -R 0 -g 6 -G 6");
    ASSERT_FALSE(stream.empty());
    const Decoded plain = decode(picture_packets(stream));
    ASSERT_EQ(plain.pictures.size(), size_t(FRAMES));
    // Drop the sequence header and the sequence extensions, up to the next start code each.
    Bytes headless;
    for (size_t i = 0; i < stream.size();) {
        const bool start = i + 4 < stream.size() && stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1;
        const bool drop = start && (stream[i + 3] == 0xB3 || (stream[i + 3] == 0xB5 && (stream[i + 4] >> 4) <= 2));
        if (!drop) {
            headless.push_back(stream[i++]);
            continue;
        }
        i += 4;
        while (i + 2 < stream.size() && !(stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1)) i++;
    }
    ASSERT_LT(headless.size(), stream.size());
    const Decoded vcr2 = decode(picture_packets(headless), [](CodecSession *s) {
        s->codec_tag = uint32_t('V') | uint32_t('C') << 8 | uint32_t('R') << 16 | uint32_t('2') << 24;
        s->coded_width = s->width = WIDTH;
        s->coded_height = s->height = HEIGHT;
    });
    ASSERT_EQ(vcr2.pictures.size(), plain.pictures.size());
    for (size_t i = 0; i < plain.pictures.size(); i++) {
        EXPECT_EQ(vcr2.pictures[i].planes[0], plain.pictures[i].planes[0]) << i;
        EXPECT_EQ(vcr2.pictures[i].planes[1], plain.pictures[i].planes[2]) << i;
        EXPECT_EQ(vcr2.pictures[i].planes[2], plain.pictures[i].planes[1]) << i;
    }
}

// 3:2 pulldown of film: an interlaced sequence of progressive frames whose
// every other frame repeats its first field (mpeg2enc alternates the flag
// and the field order). Each picture says how long it is shown.
TEST(Mpeg12Decoder, RepeatedFirstFieldsAreCounted) {
    if (!have_mpeg2enc() || !test_support::have_program("gst-launch-1.0"))
        GTEST_SKIP() << "mpeg2enc or GStreamer is not installed";
    const std::string y4m = test_support::temp_path("film.y4m"), es = test_support::temp_path("film.m2v");
    ASSERT_EQ(test_support::run_bash("gst-launch-1.0 -q videotestsrc num-buffers=12 ! video/x-raw,format=I420,"
                                     "width=352,height=480,framerate=24000/1001 ! y4menc ! filesink location=" +
                                     y4m + " && sed -i '1s/ C420[a-z]* / C420jpeg /' " + y4m +
                                     " && mpeg2enc -v 0 -f 3 -F 1 -p -b 1000 -o " + es + " < " + y4m)
                  .status,
              0);
    const Bytes stream = test_support::read_file(es);
    std::vector<int> expected;  // by the flags of each picture coding extension, in coding order
    for (size_t i = 0; i + 9 < stream.size(); i++) {
        if (stream[i] || stream[i + 1] || stream[i + 2] != 1 || stream[i + 3] != 0xB5 || (stream[i + 4] >> 4) != 8)
            continue;
        const bool repeat = stream[i + 7] & 0x02, progressive_frame = stream[i + 8] & 0x80;
        expected.push_back(repeat && progressive_frame ? 1 : 0);
    }
    ASSERT_EQ(expected.size(), 12u);
    ASSERT_GT(std::count(expected.begin(), expected.end(), 1), 0);
    const Decoded d = decode(picture_packets(stream));
    ASSERT_EQ(d.repeat_counts.size(), expected.size());
    // Display order differs from coding order only by where B-pictures sit;
    // the counts as a whole must agree, and so must the pattern's sum.
    std::vector<int> got = d.repeat_counts, want = expected;
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
}

}  // namespace
