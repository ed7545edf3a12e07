// The MPEG-1/2 video parser over streams mjpegtools' mpeg2enc writes: whole
// pictures out of packets of any size, stream values from the headers,
// picture types and repeated fields, and damaged input.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/parser.h"
#include "codec/pixel_layout.h"
#include "codecs/blockvideo/blockvideo_codecs.h"
#include "codecs/blockvideo/mpeg12_decoder.h"
#include "support/test_files.h"
#include "codec/parser_helpers.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int WIDTH = 176, HEIGHT = 144, PICTURES = 12;

using test_support::temp_path;

// A moving gradient as YUV4MPEG2, encoded by mpeg2enc in the given format
// (0: MPEG-1, 3: MPEG-2); empty when mpeg2enc is missing or fails.
Bytes encode(int format) {
    const std::string y4m = temp_path("in.y4m"), out = temp_path("out.m2v");
    {
        std::ofstream f(y4m, std::ios::binary);
        f << "YUV4MPEG2 W" << WIDTH << " H" << HEIGHT << " F25:1 Ip A1:1 C420jpeg\n";
        std::string luma(WIDTH * HEIGHT, 0), chroma(WIDTH * HEIGHT / 2, 0);
        for (int k = 0; k < PICTURES; k++) {
            for (int y = 0; y < HEIGHT; y++)
                for (int x = 0; x < WIDTH; x++) luma[y * WIDTH + x] = char((x + y + 5 * k) & 255);
            for (size_t i = 0; i < chroma.size(); i++) chroma[i] = char(128 + k);
            f << "FRAME\n" << luma << chroma;
        }
    }
    const std::string command = "mpeg2enc -v 0 -f " + std::to_string(format) + " -b 1500 -R 2 -o " + out + " < " + y4m +
                                " >/dev/null 2>&1";
    Bytes bytes;
    if (std::system(command.c_str()) == 0) bytes = test_support::read_file(out);
    std::remove(y4m.c_str());
    std::remove(out.c_str());
    return bytes;
}

bool have_mpeg2enc() { return test_support::have_program("mpeg2enc"); }

struct Frame {
    Bytes bytes;
    int picture_type;
    int repeat_pictures;
};

struct Parsed {
    std::vector<Frame> frames;
    CodecSession session{};
};

// Feeds the stream in packets of the given sizes (cycled), each with padding,
// the way the container layer does, then flushes.
Parsed parse(const Bytes &stream, const std::vector<size_t> &sizes, int32_t codec_id) {
    parser_register_once(&mpeg_video_parser);
    Parsed r;
    r.session.pixel_layout = PixelLayout::None;
    r.session.codec_id = codec_id;
    ParserState *state = parser_open(codec_id);
    EXPECT_NE(state, nullptr);
    if (!state) return r;
    auto take = [&](const uint8_t *frame, int frame_size) {
        if (frame_size > 0)
            r.frames.push_back({Bytes(frame, frame + frame_size), state->picture_type, state->repeat_pictures});
    };
    feed_parser(state, &r.session, stream, sizes, take);
    for (int i = 0; i < 3; i++) {
        const uint8_t *frame;
        int frame_size;
        parser_parse(state, &r.session, &frame, &frame_size, nullptr, 0, 0, 0);
        take(frame, frame_size);
    }
    parser_close(state);
    return r;
}

int count_code(const Bytes &b, uint8_t code) {
    int n = 0;
    for (size_t i = 0; i + 3 < b.size(); i++) n += b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && b[i + 3] == code;
    return n;
}

Bytes joined(const std::vector<Frame> &frames) {
    Bytes all;
    for (const Frame &f : frames) all.insert(all.end(), f.bytes.begin(), f.bytes.end());
    return all;
}

struct StreamCase {
    const char *name;
    int format;
    int32_t opened_as;
    int32_t expected_id;
};

class MpegVideoParserStreams : public testing::TestWithParam<StreamCase> {};

TEST_P(MpegVideoParserStreams, WholePicturesWhateverThePacketSizes) {
    if (!have_mpeg2enc()) GTEST_SKIP() << "mpeg2enc is not installed";
    const StreamCase &c = GetParam();
    const Bytes stream = encode(c.format);
    ASSERT_GT(stream.size(), 100u);
    ASSERT_EQ(count_code(stream, 0x00), PICTURES);

    for (const std::vector<size_t> &sizes : {std::vector<size_t>{1}, {7, 3, 1}, {188}, {2048}, {1 << 20}}) {
        const Parsed p = parse(stream, sizes, c.opened_as);
        // Nothing lost or repeated, every picture in a frame of its own, in
        // stream order; the sequence end code closes the last picture's frame.
        EXPECT_TRUE(joined(p.frames) == stream) << "packets of " << sizes[0];
        int pictures = 0;
        for (const Frame &f : p.frames) {
            const int n = count_code(f.bytes, 0x00);
            EXPECT_LE(n, 1);
            pictures += n;
            if (n == 1) {
                EXPECT_GE(count_code(f.bytes, 0x01), 1) << "a picture without its first slice";
            }
        }
        EXPECT_EQ(pictures, PICTURES);
        ASSERT_FALSE(p.frames.empty());
        EXPECT_EQ(p.frames.size(), size_t(PICTURES)) << "packets of " << sizes[0];
        const Bytes &last = p.frames.back().bytes;
        EXPECT_EQ(count_code(last, 0x00), 1) << "packets of " << sizes[0];
        EXPECT_TRUE(last.size() > 4 && Bytes(last.end() - 4, last.end()) == Bytes({0, 0, 1, 0xB7}))
            << "packets of " << sizes[0];
        EXPECT_EQ(p.frames[0].picture_type, PictureType::Intra);
        EXPECT_EQ(count_code(p.frames[0].bytes, 0xB3), 1) << "the first picture carries the sequence header";
        EXPECT_EQ(p.session.width, WIDTH);
        EXPECT_EQ(p.session.height, HEIGHT);
        EXPECT_EQ(p.session.time_base.num, 1);
        EXPECT_EQ(p.session.time_base.den, 25);
        EXPECT_EQ(p.session.bit_rate, 1500000);
        EXPECT_EQ(p.session.codec_id, c.expected_id);
        EXPECT_EQ(p.session.pixel_layout, PixelLayout::Planar420);
        EXPECT_EQ(p.session.has_reordered_frames, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Mpeg2enc, MpegVideoParserStreams,
    testing::Values(StreamCase{"mpeg1", 0, CodecIdentifier::Mpeg1Video, CodecIdentifier::Mpeg1Video},
                    StreamCase{"mpeg2", 3, CodecIdentifier::Mpeg2Video, CodecIdentifier::Mpeg2Video},
                    // An MPEG-2 stream a container took for MPEG-1 is recognised by its extension.
                    StreamCase{"mpeg2_as_mpeg1", 3, CodecIdentifier::Mpeg1Video, CodecIdentifier::Mpeg2Video}),
    [](const testing::TestParamInfo<StreamCase> &info) { return std::string(info.param.name); });

TEST(MpegVideoParser, PictureTypesAndRepeatedFields) {
    if (!have_mpeg2enc()) GTEST_SKIP() << "mpeg2enc is not installed";
    Bytes stream = encode(3);
    ASSERT_GT(stream.size(), 100u);
    // Mark the third picture's coding extension: top field first and repeat
    // first field, in a progressive sequence (three frames shown).
    int seen = 0;
    for (size_t i = 0; i + 8 < stream.size(); i++) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1 && stream[i + 3] == 0xB5 &&
            stream[i + 4] >> 4 == 8 && seen++ == 2)
            stream[i + 7] |= 0x82;
    }
    const Parsed p = parse(stream, {500}, CodecIdentifier::Mpeg2Video);
    std::vector<int> repeats, types;
    for (const Frame &f : p.frames) {
        if (count_code(f.bytes, 0x00) != 1) continue;
        repeats.push_back(f.repeat_pictures);
        types.push_back(f.picture_type);
    }
    ASSERT_EQ(repeats.size(), size_t(PICTURES));
    for (int i = 0; i < PICTURES; i++) EXPECT_EQ(repeats[i], i == 2 ? 4 : 0) << i;
    // The picture types mpeg2enc wrote, in coding order.
    std::vector<int> written;
    for (size_t i = 0; i + 5 < stream.size(); i++)
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1 && stream[i + 3] == 0)
            written.push_back(stream[i + 5] >> 3 & 7);
    EXPECT_EQ(types, written);
    EXPECT_NE(std::count(types.begin(), types.end(), int(PictureType::Bidirectional)), 0);
}

// Reading that starts inside a picture (a seek, a lost packet) drops the
// slices whose picture header it never saw.
TEST(MpegVideoParser, TailOfAPictureStartedEarlierIsDropped) {
    if (!have_mpeg2enc()) GTEST_SKIP() << "mpeg2enc is not installed";
    const Bytes stream = encode(3);
    ASSERT_GT(stream.size(), 100u);
    // Start just behind the second picture header, on one of its slices.
    size_t second = 0;
    for (size_t i = 0, seen = 0; i + 4 < stream.size(); i++)
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1 && stream[i + 3] == 0 && seen++ == 1) {
            second = i;
            break;
        }
    ASSERT_GT(second, 0u);
    size_t slice = second + 4;
    while (!(stream[slice] == 0 && stream[slice + 1] == 0 && stream[slice + 2] == 1 && stream[slice + 3] == 1)) slice++;
    const Bytes cut(stream.begin() + long(slice), stream.end());
    for (size_t packet : {size_t(1), size_t(333), cut.size()}) {
        const Parsed p = parse(cut, {packet}, CodecIdentifier::Mpeg2Video);
        ASSERT_FALSE(p.frames.empty());
        EXPECT_EQ(count_code(p.frames[0].bytes, 0x00), 1) << "the first frame is a whole picture";
        EXPECT_EQ(p.frames.size(), size_t(PICTURES - 2)) << packet;  // the rest, the end code with the last
    }
}

TEST(MpegVideoParser, DamagedStreamsEndCleanly) {
    if (!have_mpeg2enc()) GTEST_SKIP() << "mpeg2enc is not installed";
    const Bytes good = encode(3);
    ASSERT_GT(good.size(), 100u);
    std::mt19937 random(7);
    for (int round = 0; round < 200; round++) {
        Bytes bad(good.begin(), good.begin() + long(random() % good.size()));
        for (int k = 0; k < 20 && !bad.empty(); k++) bad[random() % bad.size()] = uint8_t(random());
        const Parsed p = parse(bad, {1 + random() % 700}, CodecIdentifier::Mpeg2Video);
        // Frames are pieces of the input in order; only headless tails are left out.
        size_t at = 0;
        for (const Frame &f : p.frames) {
            const auto found = std::search(bad.begin() + long(at), bad.end(), f.bytes.begin(), f.bytes.end());
            ASSERT_TRUE(found != bad.end()) << round;
            const size_t start = size_t(found - bad.begin());
            EXPECT_TRUE(count_code(Bytes(bad.begin() + long(at), found), 0x00) == 0) << "a picture was dropped";
            at = start + f.bytes.size();
        }
        EXPECT_GE(p.session.width, 0);
    }
    // Start codes only, and a header cut right after its code.
    const Bytes codes = {0, 0, 1, 0xB3, 0, 0, 1, 0xB5, 0, 0, 1, 0x00, 0, 0, 1, 0x01, 0, 0, 1, 0xB3};
    const Parsed p = parse(codes, {3}, CodecIdentifier::Mpeg2Video);
    EXPECT_TRUE(joined(p.frames) == codes);
}

}  // namespace

namespace {

// The start-code search gives, for any input cut into any pieces, the start
// codes a byte-by-byte shift register (cleared after each) finds, at the
// same places.
// Long pieces of sparse codes take the search many bytes a step, with codes
// and near misses at every place of a step.
struct StartCodeCase {
    unsigned zeros, ones, of;  // a byte is 0 with odds zeros/of, 1 with ones/of
    size_t longest, largest_piece;
};

class Mpeg12StartCodes : public ::testing::TestWithParam<StartCodeCase> {};

TEST_P(Mpeg12StartCodes, SearchMatchesAByteShiftRegister) {
    const StartCodeCase c = GetParam();
    std::mt19937 rng(11);
    for (int round = 0; round < 400; round++) {
        std::vector<uint8_t> data(size_t(rng() % c.longest));
        for (uint8_t &b : data) {
            const unsigned r = rng() % c.of;
            b = r < c.zeros ? 0 : r < c.zeros + c.ones ? 1 : r % 2 ? uint8_t(rng()) : uint8_t(0xB3 + r % 8);
        }
        std::vector<std::pair<size_t, uint32_t>> expected, found;
        uint32_t v = 0xFFFFFFFF;
        for (size_t i = 0; i < data.size(); i++) {
            v = (v << 8) | data[i];
            if ((v & 0xFFFFFF00) == 0x100) {
                expected.emplace_back(i + 1, v);
                v = 0xFFFFFFFF;  // a code byte never starts the next prefix
            }
        }
        uint32_t state = 0xFFFFFFFF;
        size_t at = 0;
        while (at < data.size()) {
            const size_t piece = std::min(data.size() - at, size_t(1 + rng() % c.largest_piece));
            const uint8_t *p = data.data() + at, *end = p + piece;
            while (p < end) {
                p = mpeg_video_next_start_code(p, end, &state);
                if ((state & 0xFFFFFF00) == 0x100) {
                    found.emplace_back(size_t(p - data.data()), state);
                    state = 0xFFFFFFFF;
                }
            }
            at += piece;
        }
        ASSERT_EQ(found, expected) << "round " << round;
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, Mpeg12StartCodes,
                         ::testing::Values(
                             // Mostly zeros and ones, so that start codes and near misses abound.
                             StartCodeCase{3, 2, 8, 300, 9},
                             StartCodeCase{3, 2, 8, 600, 200},
                             // Coded data: a code now and then among long runs without one.
                             StartCodeCase{2, 2, 40, 2000, 2000},
                             StartCodeCase{1, 1, 300, 4000, 700}));

}  // namespace
