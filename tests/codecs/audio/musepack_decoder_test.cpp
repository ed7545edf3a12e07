// Musepack SV7 frames written in the test from the format's description
// (side information, scale-index prediction, Huffman and raw values, noise
// bands, middle/side bands) decode to the samples the published
// dequantisation and the shared synthesis filter give; the bit accounting,
// the final frame, the flush and damaged packets behave as the format says.
#include "codecs/audio/musepack_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <ostream>
#include <string>
#include <vector>

#include "codec/bit_writer.h"
#include "codec/codec.h"
#include "codec/codec_calls.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codecs/audio/mpeg_audio_synthesis.h"
#include "codecs/audio/musepack_helpers.h"
#include "codecs/audio/musepack_tables.h"
#include "codecs/codec_list.h"
#include "util/memory.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Samples = std::vector<int16_t>;
using namespace musepack_test;

class Decoder {
public:
    explicit Decoder(const StreamShape &shape) : Decoder(header_bytes(shape)) {}
    explicit Decoder(const Bytes &extra) : extra_(extra) {
        codec_layer_register_all();
        s_ = codec_session_alloc_for_type(MediaType::Audio);
        s_->extra_data = extra_.data();
        s_->extra_data_size = (int32_t)extra_.size();
        open_result_ = codec_session_open(s_, &musepack7_decoder);
    }
    ~Decoder() {
        codec_session_close(s_);
        memory_free(s_);
    }
    int open_result() const { return open_result_; }
    CodecSession *session() { return s_; }
    // Result, and the samples reported.
    std::pair<int, Samples> decode(const Bytes &packet) {
        Bytes padded = packet;
        padded.resize(packet.size() + 8);
        Samples out(CODEC_MIN_AUDIO_OUTPUT_SIZE / 2, 0x3C3C);
        int produced = CODEC_MIN_AUDIO_OUTPUT_SIZE;
        const int used = codec_session_decode_audio(s_, out.data(), &produced, padded.data(), (int)packet.size());
        out.resize((size_t)std::max(produced, 0) / 2);
        return {used, out};
    }

private:
    Bytes extra_;
    CodecSession *s_ = nullptr;
    int open_result_ = -1;
};

void expect_close(const Samples &got, const Samples &want, const std::string &what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    int worst = 0;
    size_t at = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        const int d = std::abs(got[i] - want[i]);
        if (d > worst) worst = d, at = i;
    }
    EXPECT_LE(worst, 1) << what << ": sample " << at << " is " << got[at] << ", expected " << want[at];
}

struct StreamCase {
    const char *name;
    StreamShape shape;
    std::vector<int> resolutions;
    int coded_bands;
};

void PrintTo(const StreamCase &c, std::ostream *os) { *os << c.name; }

const StreamCase stream_cases[] = {
    {"huffman_resolutions", {31, false, 1152}, {0, 1, 2, 3, 4, 5, 6, 7}, 20},
    {"raw_resolutions", {31, false, 1152}, {8, 9, 10, 11, 12, 13, 14, 15, 16, 17}, 12},
    {"noise_bands", {31, false, 1152}, {-1, 0, 1, 2}, 24},
    {"mid_side_bands", {31, true, 1152}, {0, 2, 5, 9, 13}, 16},
    {"few_bands", {7, true, 1152}, {0, 1, 3, 6, 8, 12, 17}, 8},
    {"every_kind", {31, true, 1152}, {-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 14, 16, 17}, 32},
};

class MusepackStream : public ::testing::TestWithParam<StreamCase> {};

// Several frames in a row: scale indexes predicted from the previous frame,
// the filter rings and the noise generator carry on.
TEST_P(MusepackStream, DecodesToTheReferenceSamples) {
    const StreamCase &c = GetParam();
    std::mt19937 rng(99);
    Decoder dec(c.shape);
    ASSERT_EQ(dec.open_result(), 0);
    FrameWriter writer(c.shape);
    Reference ref;
    for (int i = 0; i < 6; ++i) {
        const TestFrame f = random_frame(rng, c.resolutions, std::min(c.coded_bands, c.shape.max_band + 1), c.shape.mid_side);
        const Bytes packet = writer.write(f);
        auto [used, samples] = dec.decode(packet);
        ASSERT_EQ(used, (int)packet.size()) << "frame " << i;
        expect_close(samples, ref.decode(f), std::string(c.name) + " frame " + std::to_string(i));
    }
}

INSTANTIATE_TEST_SUITE_P(Frames, MusepackStream, ::testing::ValuesIn(stream_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Musepack, SilentFramesGiveSilence) {
    StreamShape shape;
    Decoder dec(shape);
    FrameWriter writer(shape);
    auto [used, samples] = dec.decode(writer.write(TestFrame{}));
    EXPECT_GT(used, 0);
    EXPECT_EQ(samples, Samples(2304, 0));
}

// Scale indexes far from their prediction take the 6-bit escape, and a
// resolution the differences cannot reach takes the 4-bit one.
TEST(Musepack, EscapedScaleIndexesAndResolutions) {
    StreamShape shape;
    Decoder dec(shape);
    FrameWriter writer(shape);
    Reference ref;
    TestFrame f;
    f.bands[0].res[0] = 3;
    f.bands[0].pattern[0] = 0;
    f.bands[0].scale[0][0] = 50;  // prediction 0
    f.bands[0].scale[0][1] = 10;
    f.bands[0].scale[0][2] = 11;
    f.bands[1].res[0] = 12;  // +9 from 3: escaped
    f.bands[1].pattern[0] = 3;
    f.bands[1].scale[0][0] = f.bands[1].scale[0][1] = f.bands[1].scale[0][2] = 20;
    for (int k = 0; k < 36; ++k) {
        f.bands[0].q[0][k] = k % 7 - 3;
        f.bands[1].q[0][k] = k * 50 - 900;
    }
    auto [used, samples] = dec.decode(writer.write(f));
    EXPECT_GT(used, 0);
    expect_close(samples, ref.decode(f), "escapes");
    EXPECT_NE(samples, Samples(2304, 0));
}

TEST(Musepack, FinalFrameReportsTheLastFrameLength) {
    StreamShape shape;
    shape.last_frame_length = 300;
    Decoder dec(shape);
    FrameWriter writer(shape);
    EXPECT_EQ(dec.decode(writer.write(TestFrame{})).second.size(), 2304u);
    EXPECT_EQ(dec.decode(writer.write(TestFrame{}, true)).second.size(), 600u);
}

// The 11-bit length can claim more than a frame holds; only what was written
// is reported.
TEST(Musepack, LastFrameLengthAboveTheFrameReportsOneFrame) {
    StreamShape shape;
    shape.last_frame_length = 2000;
    Decoder dec(shape);
    FrameWriter writer(shape);
    EXPECT_EQ(dec.decode(writer.write(TestFrame{}, true)).second.size(), 2304u);
}

// A frame marked as priming (decoded ahead of a seek target) gives no
// samples, yet the next frame sounds as it does after an ordinary one.
TEST(Musepack, PrimingFramesAreDecodedButNotReported) {
    std::mt19937 rng(12);
    StreamShape shape;
    Decoder plain(shape), primed(shape);
    FrameWriter a(shape), b(shape);
    const TestFrame first = random_frame(rng, {1, 3, 6, 9, 13}, 16, false);
    const TestFrame second = random_frame(rng, {1, 3, 6, 9, 13}, 16, false);
    EXPECT_EQ(plain.decode(a.write(first)).second.size(), 2304u);
    Bytes marked = b.write(first);
    marked[2] = 1;
    auto [used, samples] = primed.decode(marked);
    EXPECT_EQ(used, (int)marked.size());
    EXPECT_TRUE(samples.empty());
    const Samples want = plain.decode(a.write(second)).second;
    EXPECT_EQ(primed.decode(b.write(second)).second, want);
    EXPECT_NE(want, Samples(2304, 0));
}

TEST(Musepack, FlushHoldsBackThirtyTwoFrames) {
    StreamShape shape;
    Decoder dec(shape);
    FrameWriter writer(shape);
    musepack7_decoder.flush(dec.session());
    for (int i = 0; i < 32; ++i) {
        auto [used, samples] = dec.decode(writer.write(TestFrame{}));
        EXPECT_GT(used, 0);
        EXPECT_TRUE(samples.empty()) << i;
    }
    EXPECT_EQ(dec.decode(writer.write(TestFrame{})).second.size(), 2304u);
}

// A non-final frame whose bits fall a word or more short of the packet, or
// run past it, is an error; the final frame is not checked.
TEST(Musepack, BitCountMismatchIsAnError) {
    std::mt19937 rng(3);
    StreamShape shape;
    Decoder dec(shape);
    FrameWriter writer(shape);
    const TestFrame f = random_frame(rng, {3, 5, 9}, 10, false);
    EXPECT_LT(dec.decode(writer.write(f, false, false, 1)).first, 0);
    Bytes cut = writer.write(f);
    cut.resize(cut.size() - 8);
    EXPECT_LT(dec.decode(cut).first, 0);
    cut[1] = 1;
    EXPECT_EQ(dec.decode(cut).first, (int)cut.size());
}

// A packet ending inside a word: its missing bytes read as zeros, never as
// whatever the buffer held.
TEST(Musepack, PartWordAtThePacketEndReadsAsZeros) {
    std::mt19937 rng(8);
    StreamShape shape;
    for (int cut = 1; cut <= 3; ++cut) {
        FrameWriter writer(shape);
        const TestFrame f = random_frame(rng, {9, 12, 16}, 6, false);
        Bytes whole = writer.write(f, true, true);
        Bytes part = whole;
        part.resize(whole.size() - (size_t)cut);
        Bytes zeroed = part;
        zeroed.resize(whole.size(), 0);
        Decoder a(shape), b(shape);
        // Leave garbage in the decoder's buffer first.
        Bytes junk(whole.size() + 64, 0xA5);
        junk[0] = 0;
        junk[1] = 1;
        a.decode(junk);
        b.decode(junk);
        EXPECT_EQ(a.decode(part).second, b.decode(zeroed).second) << cut;
    }
}

TEST(Musepack, BadStreamHeadersDoNotOpen) {
    StreamShape shape;
    Bytes h = header_bytes(shape);
    h[3] = (uint8_t)((h[3] & 0xC0) | 32);  // 33 bands
    EXPECT_LT(Decoder(h).open_result(), 0);
    EXPECT_LT(Decoder(Bytes(15, 0)).open_result(), 0);
}

TEST(Musepack, ShortAndDamagedPacketsAreRefusedOrDecodedSafely) {
    std::mt19937 rng(21);
    StreamShape shape;
    shape.mid_side = true;
    Decoder dec(shape);
    FrameWriter writer(shape);
    EXPECT_LT(dec.decode(Bytes{0, 0, 0, 0}).first, 0);
    EXPECT_LT(dec.decode(Bytes{0}).first, 0);
    std::vector<Bytes> frames;
    for (int i = 0; i < 4; ++i)
        frames.push_back(writer.write(random_frame(rng, {-1, 0, 1, 2, 3, 5, 7, 9, 17}, 32, true)));
    for (int round = 0; round < 1500; ++round) {
        Bytes f = frames[round % frames.size()];
        for (int i = 0; i < 1 + (int)(rng() % 6); ++i) f[4 + rng() % (f.size() - 4)] ^= (uint8_t)(1u << (rng() % 8));
        if (round % 4 == 0) f.resize(5 + rng() % (f.size() - 4));
        if (round % 5 == 0) f[0] = (uint8_t)rng();
        auto [used, samples] = dec.decode(f);
        EXPECT_TRUE(used == (int)f.size() || used < 0);
        EXPECT_LE(samples.size(), 2304u);
    }
}

}  // namespace
