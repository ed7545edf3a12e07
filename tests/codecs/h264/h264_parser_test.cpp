// The H.264 parser over byte streams x264 writes (through GStreamer): one
// access unit per picture out of packets of any size, the picture size with
// cropping and interlacing, the rate, IDR pictures as key frames, the split
// of the in-band parameter sets, length-prefixed units, and damaged input.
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
#include "codec/parser_helpers.h"
#include "codec/pixel_layout.h"
#include "codecs/h264/h264_codecs.h"
#include "codecs/h264/h264_nal.h"
#include "support/test_files.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Frames per encoded stream. The tests expect exactly this many access units back, so the encoder
// and the checks share one number.
constexpr int PICTURES = 30;

bool have_gstreamer() { return test_support::have_program("gst-launch-1.0"); }

// PICTURES pictures of videotestsrc, encoded by x264 with the given settings.
Bytes encode(int width, int height, const std::string &settings) {
    // The process id keeps test processes running side by side from writing over each other's
    // file. Within one process the name depends on the width alone, which is enough because the
    // file is removed before returning.
    const std::string path = testing::TempDir() + "h264_parser_" + std::to_string(getpid()) + "_" +
                             std::to_string(width) + ".h264";
    const std::string command = "gst-launch-1.0 -q videotestsrc num-buffers=" + std::to_string(PICTURES) +
                                " pattern=ball ! video/x-raw,format=I420,width=" + std::to_string(width) +
                                ",height=" + std::to_string(height) + ",framerate=25/1 ! x264enc " + settings +
                                " ! video/x-h264,stream-format=byte-stream ! filesink location=" + path +
                                " >/dev/null 2>&1";
    // Stays empty when the pipeline fails, so callers check the stream size or the unit count
    // before they judge the parser.
    Bytes bytes;
    if (std::system(command.c_str()) == 0) bytes = test_support::read_file(path);
    std::remove(path.c_str());
    return bytes;
}

struct Unit {
    Bytes bytes;
    // The parser state's value at the moment the unit came out, as the next unit overwrites it.
    int picture_type;
};

struct Parsed {
    std::vector<Unit> units;
    CodecSession session{};
};

Parsed parse(const Bytes &stream, const std::vector<size_t> &sizes, const Bytes &extra = {},
             bool complete_frames = false) {
    parser_register_once(&h264_parser);
    Parsed r;
    r.session.pixel_layout = PixelLayout::None;
    r.session.codec_id = CodecIdentifier::H264;
    // A padded copy: eight zero bytes follow the configuration, while extra_data_size gives only
    // the real length.
    Bytes extra_copy = extra;
    extra_copy.resize(extra.size() + 8, 0);
    if (!extra.empty()) {
        r.session.extra_data = extra_copy.data();
        r.session.extra_data_size = int(extra.size());
    }
    ParserState *state = parser_open(CodecIdentifier::H264);
    EXPECT_NE(state, nullptr);
    if (!state) return r;
    if (complete_frames) state->flags |= ParserFlag::CompleteFrames;
    // Copies the bytes at once and notes the picture type with them. A size of zero means that the
    // call completed no unit.
    auto take = [&](const uint8_t *frame, int frame_size) {
        if (frame_size > 0) r.units.push_back({Bytes(frame, frame + frame_size), state->picture_type});
    };
    feed_parser(state, &r.session, stream, sizes, take);
    // Empty input marks the end of the stream. The last picture has no following picture to close
    // it, so it has to be drawn out here.
    for (int i = 0; i < 2; i++) {
        const uint8_t *frame;
        int frame_size;
        parser_parse(state, &r.session, &frame, &frame_size, nullptr, 0, 0, 0);
        take(frame, frame_size);
    }
    parser_close(state);
    // The session is returned by value, but extra_copy dies with this function, so the pointer
    // must not leave with it.
    r.session.extra_data = nullptr;
    return r;
}

struct Nal {
    size_t start;  // of the start code
    // Index just past the one-byte unit header, so payload - 1 is the header itself.
    size_t payload;
    int type;
};

// Lists the units behind Annex B start codes. For 0 0 0 1 0x65 the code is found at i = 1, the
// zero before it moves start to 0, payload is 5 and the type is 0x65 & 0x1F = 5. The loop bound
// guarantees a header byte, so a bare start code at the very end is not listed.
std::vector<Nal> nals(const Bytes &b) {
    std::vector<Nal> out;
    for (size_t i = 0; i + 3 < b.size(); i++) {
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            out.push_back({i > 0 && b[i - 1] == 0 ? i - 1 : i, i + 4, b[i + 3] & 0x1F});
            // With the loop's own increment this continues at the payload, past the start code and
            // header.
            i += 3;
        }
    }
    return out;
}

// Slices whose first macroblock is 0 start pictures.
int picture_starts(const Bytes &b) {
    int n = 0;
    // first_mb_in_slice opens the slice header as an Exp-Golomb number, and 0 is coded as a single
    // 1 bit, so the top bit of the payload is enough. The size check covers a header that is the
    // last byte.
    for (const Nal &u : nals(b))
        if ((u.type == 1 || u.type == 5) && u.payload < b.size() && (b[u.payload] & 0x80)) n++;
    return n;
}

bool has_idr(const Bytes &b) {
    for (const Nal &u : nals(b))
        if (u.type == 5) return true;
    return false;
}

Bytes joined(const std::vector<Unit> &units) {
    Bytes all;
    for (const Unit &u : units) all.insert(all.end(), u.bytes.begin(), u.bytes.end());
    return all;
}

struct StreamCase {
    const char *name;
    // Displayed size, which the session must report. A height of 120 is coded as 8 macroblock
    // rows, 128 lines, with 8 cropped away.
    int width, height;
    const char *settings;
    bool reorders;  // B-frames: decoding order differs from presentation order
};

class H264ParserStreams : public testing::TestWithParam<StreamCase> {};

TEST_P(H264ParserStreams, OneAccessUnitPerPicture) {
    if (!have_gstreamer()) GTEST_SKIP() << "GStreamer is not installed";
    const StreamCase &c = GetParam();
    const Bytes stream = encode(c.width, c.height, c.settings);
    ASSERT_GT(stream.size(), 100u);
    // Confirms that the encoder wrote one picture start per frame, so a wrong unit count below is
    // the parser's doing.
    ASSERT_EQ(picture_starts(stream), PICTURES);

    // One-byte packets break every start code across calls. The largest size, 4 MiB, exceeds even
    // the raw video of the biggest case (320 x 240 x 1.5 x 30 = 3,456,000 bytes).
    for (const std::vector<size_t> &sizes : {std::vector<size_t>{1}, {5, 2, 1, 3}, {188}, {4096}, {1 << 22}}) {
        const Parsed p = parse(stream, sizes);
        // Equality with the input shows that no byte was lost, repeated or moved between units.
        EXPECT_TRUE(joined(p.units) == stream) << "packets of " << sizes[0];
        ASSERT_EQ(p.units.size(), size_t(PICTURES)) << "packets of " << sizes[0];
        for (size_t i = 0; i < p.units.size(); i++) {
            const Unit &u = p.units[i];
            EXPECT_EQ(picture_starts(u.bytes), 1) << i;
            // A unit begins with its own start code, the zero byte of a
            // four-byte code included.
            ASSERT_GE(u.bytes.size(), 4u);
            EXPECT_TRUE(u.bytes[0] == 0 && u.bytes[1] == 0) << i;
            // Must hold both ways: each unit with an IDR slice is marked Intra, and no other unit
            // is.
            EXPECT_EQ(u.picture_type == PictureType::Intra, has_idr(u.bytes)) << i;
        }
        EXPECT_EQ(p.units[0].picture_type, PictureType::Intra);
        EXPECT_EQ(p.session.width, c.width);
        EXPECT_EQ(p.session.height, c.height);
        EXPECT_EQ(p.session.time_base.num, 1);
        EXPECT_EQ(p.session.time_base.den, 25);
        EXPECT_EQ(p.session.pixel_layout, PixelLayout::Planar420);
        EXPECT_EQ(p.session.has_reordered_frames > 0, c.reorders);
    }
}

INSTANTIATE_TEST_SUITE_P(
    X264, H264ParserStreams,
    testing::Values(StreamCase{"b_frames_cropped", 176, 120, "key-int-max=10 bframes=2", true},
                    StreamCase{"slices", 320, 240, "key-int-max=12 threads=4 sliced-threads=true", true},
                    StreamCase{"delimiters", 160, 96, "aud=true bframes=0", false},
                    StreamCase{"interlaced", 176, 144, "interlaced=true key-int-max=8 bframes=1", true}),
    [](const testing::TestParamInfo<StreamCase> &info) { return std::string(info.param.name); });

// A high-profile sequence set whose first scaling list carries the given
// delta (Exp-Golomb coded), otherwise well formed.
Bytes sps_with_scaling_delta(int64_t delta) {
    std::vector<int> bits;
    // Appends the low n bits of v, highest first, one vector element per bit.
    auto put = [&](uint64_t v, int n) {
        for (int i = n - 1; i >= 0; i--) bits.push_back(int(v >> i & 1));
    };
    // Unsigned Exp-Golomb: v + 1 in binary behind one zero fewer than it has digits. For v = 3, n
    // becomes 2 and the bits are 00100.
    auto ue = [&](uint64_t v) {
        int n = 0;
        while ((v + 1) >> (n + 1)) n++;
        put(0, n);
        put(v + 1, n + 1);
    };
    put(100, 8);  // profile
    put(0, 8);
    put(30, 8);  // level
    ue(0);       // set 0
    ue(1);       // 4:2:0
    ue(0);       // 8-bit luma, chroma
    ue(0);
    put(0, 1);
    put(1, 1);                                                       // scaling matrices present
    put(1, 1);                                                       // the first list present
    // Signed values map to unsigned codes: -8 becomes 16 and 128 becomes 255. The 64-bit type
    // matters for 2147483647, whose code 4294967293 would not fit an int.
    ue(delta > 0 ? uint64_t(2 * delta - 1) : uint64_t(-2 * delta));  // -8 ends the list at once
    for (int i = 1; i < 8; i++) put(0, 1);
    ue(0);  // frame numbers, order counts, references: small and valid
    ue(0);
    ue(0);
    ue(1);
    put(0, 1);
    // Sizes are stored in macroblocks minus one: (3 + 1) x 16 = 64 and (2 + 1) x 16 = 48.
    ue(3);  // 64 x 48
    ue(2);
    put(1, 1);  // frames only
    put(1, 1);
    put(0, 1);
    put(0, 1);
    put(1, 1);  // stop bit
    Bytes unit = {0x67};
    // Packs eight bits to a byte and fills the last byte with zeros after the stop bit.
    for (size_t i = 0; i < bits.size(); i += 8) {
        int byte = 0;
        for (size_t k = 0; k < 8; k++) byte = byte << 1 | (i + k < bits.size() ? bits[i + k] : 0);
        unit.push_back(uint8_t(byte));
    }
    return unit;
}

// A scaling delta outside -128..127 marks a damaged set; one as large as
// the code allows once overflowed the running scale.
TEST(H264Parser, ScalingDeltasOutsideTheirRangeRefuseTheSequenceSet) {
    H264Sps sps;
    // The valid set comes first, so a later refusal can only be due to the delta, the one thing
    // that changes.
    Bytes good = sps_with_scaling_delta(-8);
    ASSERT_EQ(h264_parse_sps(good.data(), int(good.size()), &sps), 0);
    EXPECT_EQ(sps.width, 64);
    EXPECT_EQ(sps.height, 48);
    // The first value beyond each end of the range, then the largest positive 32-bit one.
    for (int64_t delta : {128LL, -129LL, 2147483647LL}) {
        Bytes bad = sps_with_scaling_delta(delta);
        EXPECT_LT(h264_parse_sps(bad.data(), int(bad.size()), &sps), 0) << delta;
    }
}

TEST(H264Parser, SplitGivesTheParameterSetsInFront) {
    if (!have_gstreamer()) GTEST_SKIP() << "GStreamer is not installed";
    const Bytes stream = encode(176, 144, "aud=false");
    ASSERT_GT(stream.size(), 100u);
    const int n = h264_parser.split(nullptr, stream.data(), int(stream.size()));
    ASSERT_GT(n, 0);
    std::vector<int> types;
    // The prefix must hold the sequence set (7) and picture set (8) and nothing after them.
    for (const Nal &u : nals(Bytes(stream.begin(), stream.begin() + n))) types.push_back(u.type);
    EXPECT_EQ(types, (std::vector<int>{7, 8}));
    // Here the sequence set follows a slice, so nothing in front counts and the split is 0.
    const Bytes no_sps = {0, 0, 0, 1, 0x65, 0x88, 0, 0, 1, 0x67};
    EXPECT_EQ(h264_parser.split(nullptr, no_sps.data(), int(no_sps.size())), 0);
}

TEST(H264Parser, LengthPrefixedUnitsPassThroughWithTheirKeyPictures) {
    if (!have_gstreamer()) GTEST_SKIP() << "GStreamer is not installed";
    const Bytes stream = encode(176, 144, "key-int-max=10");
    const Parsed annex_b = parse(stream, {1 << 22});
    ASSERT_EQ(annex_b.units.size(), size_t(PICTURES));
    // The same pictures as units with 4-byte lengths.
    Bytes converted;
    // Bytes per converted picture. They serve as packet sizes, because with CompleteFrames set
    // each packet has to be one whole picture.
    std::vector<size_t> sizes;
    std::vector<bool> idr;
    for (const Unit &u : annex_b.units) {
        const size_t before = converted.size();
        const std::vector<Nal> list = nals(u.bytes);
        for (size_t k = 0; k < list.size(); k++) {
            size_t end = k + 1 < list.size() ? list[k + 1].start : u.bytes.size();
            // Counts from the header byte to the next start code. With payload 5 and the next
            // start at 25, the length is 25 - 4 = 21.
            const size_t length = end - (list[k].payload - 1);
            // Big-endian, highest byte first.
            for (int s = 24; s >= 0; s -= 8) converted.push_back(uint8_t(length >> s));
            converted.insert(converted.end(), u.bytes.begin() + long(list[k].payload - 1), u.bytes.begin() + long(end));
        }
        sizes.push_back(converted.size() - before);
        idr.push_back(has_idr(u.bytes));
    }
    // The low two bits of the fifth byte hold the length size minus one, 3 here for four bytes. No
    // parameter sets are listed, which is why the width stays 0 below.
    const Bytes avcc = {1, 0x42, 0, 0x1E, 0xFF, 0xE0, 0};
    const Parsed p = parse(converted, sizes, avcc, true);
    ASSERT_EQ(p.units.size(), size_t(PICTURES));
    EXPECT_TRUE(joined(p.units) == converted);
    for (size_t i = 0; i < p.units.size(); i++)
        EXPECT_EQ(p.units[i].picture_type == PictureType::Intra, bool(idr[i])) << i;
    EXPECT_EQ(p.session.width, 0) << "the configuration, not the units, describes the stream";
}

// Reading that starts inside a picture (a seek, a lost packet) drops the
// slices whose first slice it never saw.
TEST(H264Parser, TailOfAPictureStartedEarlierIsDropped) {
    if (!have_gstreamer()) GTEST_SKIP() << "GStreamer is not installed";
    const Bytes stream = encode(320, 240, "key-int-max=12 threads=4 sliced-threads=true");
    ASSERT_GT(stream.size(), 100u);
    // Start at the second slice of the third picture.
    size_t cut = 0;
    int starts = 0;
    for (const Nal &u : nals(stream)) {
        if (u.type != 1 && u.type != 5) continue;
        // A set top bit means a first slice. The first slice without it once three pictures have
        // begun is the second slice of the third.
        if (stream[u.payload] & 0x80)
            starts++;
        else if (starts == 3) {
            cut = u.start;
            break;
        }
    }
    // Fails if the third picture has just one slice, as there would be no tail to drop.
    ASSERT_GT(cut, 0u);
    const Bytes tail(stream.begin() + long(cut), stream.end());
    for (size_t packet : {size_t(1), size_t(500), tail.size()}) {
        const Parsed p = parse(tail, {packet});
        // Two whole pictures lie before the cut and the third has lost its first slice, which
        // leaves 27 of 30.
        ASSERT_EQ(p.units.size(), size_t(PICTURES - 3)) << packet;
        for (const Unit &u : p.units) EXPECT_EQ(picture_starts(u.bytes), 1);
    }
}

TEST(H264Parser, DamagedStreamsEndCleanly) {
    if (!have_gstreamer()) GTEST_SKIP() << "GStreamer is not installed";
    const Bytes good = encode(176, 144, "bframes=2");
    ASSERT_GT(good.size(), 100u);
    // A fixed seed repeats the same damage for the same encoded stream.
    std::mt19937 random(11);
    for (int round = 0; round < 200; round++) {
        // The cut may leave nothing at all, so the loop below tests for empty before taking a
        // remainder by the size.
        Bytes bad(good.begin(), good.begin() + long(random() % good.size()));
        for (int k = 0; k < 30 && !bad.empty(); k++) bad[random() % bad.size()] = uint8_t(random());
        const Parsed p = parse(bad, {1 + random() % 900});
        // Units are pieces of the input in order; only headless tails are left out.
        size_t at = 0;
        for (const Unit &u : p.units) {
            // Searching from the end of the previous unit enforces order and rules out overlap.
            const auto found = std::search(bad.begin() + long(at), bad.end(), u.bytes.begin(), u.bytes.end());
            ASSERT_TRUE(found != bad.end()) << round;
            // Bytes skipped between units may hold slices without a beginning, but not the first
            // slice of a picture.
            EXPECT_EQ(picture_starts(Bytes(bad.begin() + long(at), found)), 0) << "a picture was dropped";
            at = size_t(found - bad.begin()) + u.bytes.size();
        }
        EXPECT_GE(p.session.width, 0);
        EXPECT_GE(p.session.height, 0);
    }
    // Parameter sets claiming everything: huge sizes, long cycles, cut short.
    const Bytes odd = {0, 0, 1, 0x67, 0x64, 0,    0x1E, 0x80, 0, 0, 1,    0x67, 0x42, 0,    0,    0,    0,   0,
                       0, 0, 0, 0,    1,    0x65, 0x80, 0,    0, 1, 0x67, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    for (size_t n : {1u, 2u, 7u, 100u}) {
        const Parsed p = parse(odd, {n});
        // The only slice here starts a picture, so there is no headless tail and every byte has to
        // come back.
        EXPECT_TRUE(joined(p.units) == odd);
    }
}

}  // namespace
