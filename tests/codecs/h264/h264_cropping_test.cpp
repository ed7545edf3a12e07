// Cropping of any size the sequence set allows: an x264 stream whose
// sequence set is rewritten to crop 16 or more samples from its edges (the
// left and top ones included) decodes to x264's own pictures cut the same way.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "codec/bit_reader.h"
#include "codec/bit_writer.h"
#include "codec/codec_session.h"
#include "codecs/h264/h264_bits_helpers.h"
#include "codecs/h264/h264_codecs.h"
#include "codecs/h264/h264_nal.h"
#include "codecs/h264/x264_helpers.h"

namespace {

struct Crop {
    int left, right, top, bottom;  // in the sequence set's units: two samples or two rows
};

// A Baseline sequence set (payload after the header byte, escaped) with its
// cropping fields replaced; the bits before and after are kept.
std::vector<uint8_t> with_cropping(const uint8_t *unit, int size, const Crop &c) {
    // Removing escape bytes can only shrink the payload, so size bytes are enough for the result;
    // n is the unescaped length and bounds the reader.
    std::vector<uint8_t> rbsp(size_t(size) + 16, 0);
    const int n = h264_unescape(unit, size, rbsp.data(), size);
    BitReader r;
    bitreader_init(&r, rbsp.data(), n);
    // Four new ue codes can make the set longer than it was: an offset of 24 takes 9 bits. The
    // spare bytes leave room for that.
    std::vector<uint8_t> out(size_t(n) + 64, 0);
    BitWriter w;
    bitwriter_init(&w, out.data(), (int64_t)out.size());
    // Each helper moves one element from reader to writer. Most fields have variable length, so
    // the calls must follow the syntax order exactly; one missed or extra call would misplace
    // everything after it.
    auto copy_bits = [&](int count) { bitwriter_put_bits(&w, count, bitreader_read(&r, count)); };
    auto copy_ue = [&]() { bitwriter_put_ue(&w, bitreader_read_ue(&r)); };
    copy_bits(24);  // profile, constraints, level
    copy_ue();      // seq_parameter_set_id
    copy_ue();      // log2_max_frame_num_minus4
    // The type decides what follows: 0 has one more ue field, 2 has none. Type 1 carries offsets
    // that this walk does not read, so the input must use 0 or 2.
    const uint32_t poc_type = bitreader_read_ue(&r);
    bitwriter_put_ue(&w, poc_type);
    if (poc_type == 0) copy_ue();
    copy_ue();      // max_num_ref_frames
    copy_bits(1);   // gaps
    copy_ue();      // width in macroblocks
    copy_ue();      // height
    // A zero here is followed by one more flag bit, which has to be copied to stay in step.
    const uint32_t frame_mbs_only = bitreader_read1(&r);
    bitwriter_put_bit(&w, (int)frame_mbs_only);
    if (!frame_mbs_only) copy_bits(1);
    copy_bits(1);  // direct_8x8_inference
    // Old offsets are read and dropped, leaving the reader just behind them whether or not the set
    // had cropping. The flag is then written as 1 in either case.
    if (bitreader_read1(&r))
        for (int i = 0; i < 4; i++) (void)bitreader_read_ue(&r);
    bitwriter_put_bit(&w, 1);
    for (int v : {c.left, c.right, c.top, c.bottom}) bitwriter_put_ue(&w, uint32_t(v));
    // The rest, the stop bit included.
    while (bitreader_bits_left(&r) > 0) copy_bits(1);
    // The new fields shift the tail off its old byte alignment, so the last byte may be partial
    // and must be flushed before the bytes are counted. Zero bytes behind the stop bit are then
    // trimmed.
    bitwriter_flush(&w);
    out.resize(size_t(bitwriter_byte_count(&w)));
    while (!out.empty() && out.back() == 0) out.pop_back();
    return out;
}

// The packets with every sequence set rewritten.
std::vector<std::vector<uint8_t>> cropped_stream(const std::vector<std::vector<uint8_t>> &packets, const Crop &c) {
    std::vector<std::vector<uint8_t>> out;
    for (const auto &p : packets) {
        std::vector<uint8_t> q;
        h264_for_each_start_code_unit(p.data(), (int)p.size(), [&](const uint8_t *unit, int length) {
            if (h264_nal_type(unit[0]) == 7)
                h264_append_unit(unit[0], with_cropping(unit + 1, length - 1, c), &q);
            else
                h264_append_unit(unit[0], std::vector<uint8_t>(unit + 1, unit + length), &q);
        });
        // One output packet per input packet, with the units in their old order.
        out.push_back(std::move(q));
    }
    return out;
}

PlanarFrame cut(const PlanarFrame &f, const Crop &c) {
    PlanarFrame o;
    o.width = f.width - 2 * (c.left + c.right);
    o.height = f.height - 2 * (c.top + c.bottom);
    for (int plane = 0; plane < 3; plane++) {
        // Chroma planes have half the luma size both ways, and rows are stored without padding.
        // With left 3 and top 9, luma starts at (6, 18) and chroma at (3, 9).
        const int shift = plane ? 1 : 0, from_w = f.width >> shift;
        const int w = o.width >> shift, h = o.height >> shift, x0 = (2 * c.left) >> shift, y0 = (2 * c.top) >> shift;
        for (int y = 0; y < h; y++)
            o.planes[plane].insert(o.planes[plane].end(), f.planes[plane].begin() + (y0 + y) * from_w + x0,
                                   f.planes[plane].begin() + (y0 + y) * from_w + x0 + w);
    }
    return o;
}

struct CropCase {
    const char *name;
    Crop crop;
};

// GoogleTest finds this overload by argument lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const CropCase &c, std::ostream *os) { *os << c.name; }

class H264CroppingTest : public ::testing::TestWithParam<CropCase> {};

TEST_P(H264CroppingTest, DecodesToTheEncodersPicturesCutAlike) {
    const CropCase &c = GetParam();
    X264Settings s;
    s.width = 96;
    s.height = 64;
    s.frames = 6;
    X264Stream stream;
    std::string error;
    ASSERT_TRUE(x264_encode(s, &stream, &error)) << error;
    std::vector<PlanarFrame> ours;
    // Only the sequence set changes, so the encoder's full-size reconstruction remains the
    // reference. Pictures are copied at the session's width and height, which puts the cropped
    // size under test too.
    ASSERT_TRUE(decode_packets_with(&h264_decoder, cropped_stream(stream.packets, c.crop),
                                    [&](const Picture &picture, const CodecSession &session) {
                                        ours.push_back(copy_picture(picture, session.width, session.height));
                                    }));
    // Checked first because the loop indexes both lists with the same i.
    ASSERT_EQ(ours.size(), stream.reconstructed.size());
    for (size_t i = 0; i < ours.size(); i++) {
        const PlanarFrame expected = cut(stream.reconstructed[i], c.crop);
        ASSERT_EQ(ours[i].width, expected.width);
        ASSERT_EQ(ours[i].height, expected.height);
        // Sizes are asserted equal before samples are compared; plane -1 means no difference.
        const SampleDifference d = first_difference(ours[i], expected);
        EXPECT_EQ(d.plane, -1) << "picture " << i << ": plane " << d.plane << " (" << d.x << ", " << d.y << ")";
    }
}

// From 96x64 the cases leave 64x44, 56x40, 96x16 and 90x46.
const CropCase crop_cases[] = {
    {"right_and_bottom_past_a_macroblock", {0, 16, 0, 10}},
    {"every_edge", {8, 12, 8, 4}},
    {"one_macroblock_row_left", {0, 0, 0, 24}},
    {"left_and_top_only", {3, 0, 9, 0}},
};

// Test names may hold only letters, digits and underscores and must be unique, which binds the
// case names above.
INSTANTIATE_TEST_SUITE_P(Crops, H264CroppingTest, ::testing::ValuesIn(crop_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
