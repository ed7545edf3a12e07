// CABAC macroblocks the encoders here never write: one-macroblock pictures
// made with the tests' CABAC encoder (an I_PCM picture, then a P picture
// whose only macroblock carries the vector differences and reference index
// of the case), and streams whose CABAC picture parameter set follows a
// CAVLC one.
#include <gtest/gtest.h>
#include <x264.h>

#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/codec_registry.h"
#include "codec/media_enums.h"
#include "codecs/codec_list.h"
#include "codecs/h264/h264_cabac.h"
#include "codecs/h264/h264_bits_helpers.h"
#include "codecs/h264/h264_cabac_helpers.h"
#include "codecs/h264/x264_helpers.h"

namespace {

// The test encoder with the context states of a slice.
struct CabacWriter {
    CabacWriter(int slice_type, int qp) { init_h264_cabac_states(states, slice_type, 0, qp); }
    void decision(int ctx, int bin) { encoder.decision(&states[ctx], bin); }
    void bypass(int bin) { encoder.bypass(bin); }
    void terminate(int bin) { encoder.terminate(bin); }
    TestCabacEncoder encoder;
    uint8_t states[H264_CABAC_STATES];
};

void align_with(H264Bits *b, int bit) {
    while (b->bit_count() & 7) b->value(1, (uint32_t)bit);
}

void trailing_bits(H264Bits *b) {
    b->value(1, 1);
    align_with(b, 0);
}

// The luma sample of the I_PCM picture at (x, y), and its chroma.
uint8_t pcm_luma(int x, int y) { return (uint8_t)(16 + 13 * x + 3 * y); }
uint8_t pcm_chroma(int plane, int x, int y) { return (uint8_t)(60 + 40 * plane + 9 * x + 5 * y); }

// Sets of pictures columns x rows macroblocks large.
std::vector<uint8_t> parameter_sets(int columns = 1, int rows = 1) {
    std::vector<uint8_t> out;
    H264Bits sps;
    sps.value(8, 77).value(8, 0).value(8, 30).ue(0);  // Main, level 3, id 0
    sps.ue(0).ue(2).ue(1).value(1, 0);                // frame_num 4 bits, POC type 2, one reference
    sps.ue((uint32_t)columns - 1).ue((uint32_t)rows - 1).value(1, 1).value(1, 1).value(1, 0).value(1, 0);
    trailing_bits(&sps);
    h264_append_unit(0x67, sps.bytes(), &out);
    H264Bits pps;
    pps.ue(0).ue(0).value(1, 1).value(1, 0).ue(0).ue(0).ue(0).value(1, 0).value(2, 0);  // CABAC
    pps.se(0).se(0).se(0).value(1, 1).value(1, 0).value(1, 0);  // QP 26, deblocking control present
    trailing_bits(&pps);
    h264_append_unit(0x68, pps.bytes(), &out);
    return out;
}

// A slice unit: header bits, the alignment ones, then the arithmetic coder's bytes.
void append_slice(uint8_t header, H264Bits *bits, const CabacWriter &w, std::vector<uint8_t> *out) {
    align_with(bits, 1);
    std::vector<uint8_t> payload = bits->bytes();
    payload.insert(payload.end(), w.encoder.bytes().begin(), w.encoder.bytes().end());
    h264_append_unit(header, payload, out);
}

std::vector<uint8_t> pcm_picture() {
    std::vector<uint8_t> out = parameter_sets();
    H264Bits b;
    b.ue(0).ue(7).ue(0).value(4, 0).ue(0);  // I slice, frame_num 0, idr_pic_id 0
    b.value(1, 0).value(1, 0);              // marking
    b.se(0).ue(1);                          // QP 26, no deblocking
    CabacWriter w(PictureType::Intra, 26);
    w.decision(3, 1);  // not I_NxN
    w.terminate(1);    // I_PCM
    std::vector<uint8_t> samples;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) samples.push_back(pcm_luma(x, y));
    for (int plane = 0; plane < 2; ++plane)
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) samples.push_back(pcm_chroma(plane, x, y));
    w.encoder.raw_bytes(samples);
    w.terminate(1);  // end of slice
    append_slice(0x65, &b, w, &out);
    return out;
}

// One vector-difference component: its value, or the overflowing suffix.
struct Difference {
    int value;
    bool overflow;
};

void write_difference(CabacWriter *w, int base, Difference d) {
    if (!d.overflow && d.value == 0) {
        w->decision(base, 0);
        return;
    }
    static constexpr int prefix_ctx[8] = {3, 4, 5, 6, 6, 6, 6, 6};
    const int magnitude = d.overflow ? 9 : std::abs(d.value);
    const int prefix = magnitude < 9 ? magnitude : 9;
    w->decision(base, 1);
    for (int i = 1; i < prefix; ++i) w->decision(base + prefix_ctx[i - 1], 1);
    if (prefix < 9) w->decision(base + prefix_ctx[prefix - 1], 0);
    if (d.overflow) {
        for (int k = 3; k < 25; ++k) w->bypass(1);  // the decoder stops reading here
        return;
    }
    if (prefix == 9) {
        int rest = magnitude - 9, k = 3;
        while (rest >= (1 << k)) {
            w->bypass(1);
            rest -= 1 << k;
            ++k;
        }
        w->bypass(0);
        while (k--) w->bypass((rest >> k) & 1);
    }
    w->bypass(d.value < 0);
}

struct InterCase {
    const char *name;
    int ref_count;  // active list-0 references the slice header gives
    int ref_index;  // coded when ref_count > 1
    Difference mvd_x, mvd_y;
    int dx, dy;      // the full-sample displacement expected, or
    bool concealed;  // the slice is refused and the picture shows its reference
};

void PrintTo(const InterCase &c, std::ostream *os) { *os << c.name; }

std::vector<uint8_t> inter_picture(const InterCase &c) {
    std::vector<uint8_t> out;
    H264Bits b;
    b.ue(0).ue(5).ue(0).value(4, 1);  // P slice, frame_num 1
    if (c.ref_count > 1)
        b.value(1, 1).ue((uint32_t)c.ref_count - 1);
    else
        b.value(1, 0);
    b.value(1, 0);        // no list modification
    b.value(1, 0);        // sliding window
    b.ue(0).se(0).ue(1);  // cabac_init_idc 0, QP 26, no deblocking
    CabacWriter w(PictureType::Predicted, 26);
    w.decision(11, 0);  // coded
    w.decision(14, 0);  // P_L0_16x16
    w.decision(15, 0);
    w.decision(16, 0);
    if (c.ref_count > 1) {
        for (int i = 0; i < c.ref_index; ++i) w.decision(i == 0 ? 54 : i == 1 ? 58 : 59, 1);
        w.decision(c.ref_index == 0 ? 54 : c.ref_index == 1 ? 58 : 59, 0);
    }
    write_difference(&w, 40, c.mvd_x);
    write_difference(&w, 47, c.mvd_y);
    // No residual: luma bins of the four 8x8 blocks (left / top neighbours
    // outside the picture count as coded), no chroma.
    w.decision(73, 0);
    w.decision(74, 0);
    w.decision(75, 0);
    w.decision(76, 0);
    w.decision(77, 0);
    w.terminate(1);
    append_slice(0x41, &b, w, &out);
    return out;
}

int clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

const InterCase inter_cases[] = {
    {"still", 1, 0, {0, false}, {0, false}, 0, 0, false},
    // 9 + the order-3 suffix 0 111, negative: four samples left; eight bins: two down.
    {"suffix_and_sign", 1, 0, {-16, false}, {8, false}, -4, 2, false},
    {"long_suffix", 1, 0, {9 + 8 + 16 + 3, false}, {-4, false}, 9, -1, false},
    // A difference whose suffix never ends stays a vector the tables hold:
    // the most negative one, past the picture's left edge.
    {"difference_overflow", 1, 0, {0, true}, {0, false}, -8192, 0, false},
    {"first_of_two_references", 2, 0, {8, false}, {0, false}, 2, 0, false},
    // An index without a picture in the list ends the slice.
    {"reference_beyond_the_list", 2, 2, {0, false}, {0, false}, 0, 0, true},
};

class H264CabacInterTest : public ::testing::TestWithParam<InterCase> {};

TEST_P(H264CabacInterTest, MacroblockDecodesAsCoded) {
    const InterCase &c = GetParam();
    codec_layer_register_all();
    const Codec *decoder = codec_registry_find_decoder_by_name("h264");
    ASSERT_NE(decoder, nullptr);
    std::vector<PlanarFrame> out;
    ASSERT_TRUE(decode_packets_with(
        decoder, {pcm_picture(), inter_picture(c)},
        [&](const Picture &p, const CodecSession &s) { out.push_back(copy_picture(p, s.width, s.height)); }));
    ASSERT_EQ(out.size(), 2u);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) ASSERT_EQ(out[0].planes[0][16 * y + x], pcm_luma(x, y)) << x << " " << y;
    for (int plane = 0; plane < 2; ++plane)
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) ASSERT_EQ(out[0].planes[1 + plane][8 * y + x], pcm_chroma(plane, x, y));
    if (c.concealed) {
        EXPECT_EQ(first_difference(out[1], out[0]).plane, -1) << c.name;
        return;
    }
    // Full-sample luma displacement; chroma moves by half of it (whole
    // samples here, as every case's displacement is even or past the edge).
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            ASSERT_EQ(out[1].planes[0][16 * y + x], pcm_luma(clamp(x + c.dx, 0, 15), clamp(y + c.dy, 0, 15)))
                << c.name << " luma " << x << " " << y;
    if ((c.dx & 1) || (c.dy & 1)) return;
    for (int plane = 0; plane < 2; ++plane)
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x)
                ASSERT_EQ(out[1].planes[1 + plane][8 * y + x],
                          pcm_chroma(plane, clamp(x + c.dx / 2, 0, 7), clamp(y + c.dy / 2, 0, 7)))
                    << c.name << " chroma " << x << " " << y;
}

INSTANTIATE_TEST_SUITE_P(Rows, H264CabacInterTest, ::testing::ValuesIn(inter_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A CABAC picture parameter set arriving after CAVLC pictures of the same
// size (no new geometry) still gets the tables CABAC contexts need.
TEST(H264CabacTablesTest, CabacSetAfterCavlcPicturesOfTheSameSize) {
    codec_layer_register_all();
    const Codec *decoder = codec_registry_find_decoder_by_name("h264");
    ASSERT_NE(decoder, nullptr);
    std::vector<std::vector<uint8_t>> packets;
    std::vector<PlanarFrame> reference;
    for (bool cabac : {false, true}) {
        X264Settings s;
        s.profile = "main";
        s.frames = 8;
        s.cabac = cabac;
        s.bframes = 1;
        X264Stream stream;
        std::string error;
        ASSERT_TRUE(x264_encode(s, &stream, &error)) << error;
        packets.insert(packets.end(), stream.packets.begin(), stream.packets.end());
        reference.insert(reference.end(), stream.reconstructed.begin(), stream.reconstructed.end());
    }
    std::vector<PlanarFrame> ours;
    ASSERT_TRUE(decode_packets_with(decoder, packets, [&](const Picture &p, const CodecSession &s) {
        ours.push_back(copy_picture(p, s.width, s.height));
    }));
    ASSERT_EQ(ours.size(), reference.size());
    for (size_t i = 0; i < ours.size(); ++i)
        EXPECT_EQ(first_difference(ours[i], reference[i]).plane, -1) << "picture " << i;
}

// A picture of many one-macroblock slices: the slice whose number ends in
// the byte that marks "not decoded" must not take the rows above the
// picture for a neighbour of its own slice.
TEST(H264CabacSlicesTest, TwoHundredFiftyFifthSliceSeesNoNeighbourAbove) {
    codec_layer_register_all();
    const Codec *decoder = codec_registry_find_decoder_by_name("h264");
    ASSERT_NE(decoder, nullptr);
    constexpr int columns = 2, rows = 128;
    std::vector<uint8_t> picture = parameter_sets(columns, rows);
    std::vector<uint8_t> samples(384, 200);
    // Slices 1-254: I_PCM macroblocks 2-255; slice 255: macroblock 1, an
    // Intra 16x16 DC macroblock without residual; slice 256: macroblock 0.
    auto slice = [&](int first_mb, bool pcm) {
        H264Bits b;
        b.ue((uint32_t)first_mb).ue(7).ue(0).value(4, 0).ue(0);
        b.value(1, 0).value(1, 0).se(0).ue(1);
        CabacWriter w(PictureType::Intra, 26);
        w.decision(3, 1);
        if (pcm) {
            w.terminate(1);
            w.encoder.raw_bytes(samples);
        } else {
            w.terminate(0);
            w.decision(6, 0);  // no luma coefficients
            w.decision(7, 0);  // no chroma coefficients
            w.decision(9, 1);  // DC prediction
            w.decision(10, 0);
            w.decision(64, 0);  // chroma DC prediction
            w.decision(60, 0);  // no quantiser change
            w.decision(88, 0);  // no luma DC coefficients (neighbours missing count as coded)
        }
        w.terminate(1);
        append_slice(0x65, &b, w, &picture);
    };
    for (int mb = 2; mb < columns * rows; ++mb) slice(mb, true);
    slice(1, false);
    slice(0, true);
    std::vector<PlanarFrame> out;
    ASSERT_TRUE(decode_packets_with(decoder, {picture}, [&](const Picture &p, const CodecSession &s) {
        out.push_back(copy_picture(p, s.width, s.height));
    }));
    ASSERT_EQ(out.size(), 1u);
    // Macroblock 1 has no neighbour in its slice: DC prediction gives 128.
    const PlanarFrame &f = out[0];
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 32; ++x) ASSERT_EQ(f.planes[0][32 * y + x], x < 16 ? 200 : 128) << x << " " << y;
    for (int plane = 1; plane < 3; ++plane)
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 16; ++x) ASSERT_EQ(f.planes[plane][16 * y + x], x < 8 ? 200 : 128) << x << " " << y;
    EXPECT_EQ(f.planes[0][32 * 40 + 5], 200);
}

}  // namespace
