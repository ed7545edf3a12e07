// Picture numbering across a memory-management reset (operation 5) and
// across gaps in frame_num, on streams written here bit by bit: one
// macroblock a picture, intra pictures of a single flat colour (I_PCM) and
// predicted pictures that copy one chosen reference exactly (one 16x16
// partition, zero vector, no residual). Which colour each output picture
// has, in which order, shows which reference each list index named and how
// the pictures were ordered.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "codec/bit_writer.h"
#include "codec/codec_session.h"
#include "codecs/blockvideo/xvid_helpers.h"
#include "codecs/h264/h264_bits_helpers.h"
#include "codecs/h264/h264_codecs.h"

namespace {

struct Stream {
    int poc_type = 2;
    int ref_frames = 3;
    bool gaps_allowed = true;
    int reorder = -1;  // num_reorder_frames in the VUI; -1: no VUI
};

struct Unit {
    char kind;  // 'D' IDR, 'I' intra (its colour), 'P' copy of reference ref_idx
    int frame_num;
    int poc_lsb;
    int value;  // colour of I and D, ref_idx of P
    bool reset = false;  // memory_management_control_operation 5
};

class Writer {
public:
    Writer() : buffer_(2048, 0) { bitwriter_init(&w, buffer_.data(), (int64_t)buffer_.size()); }
    BitWriter w;
    // The unit with its stop bit, into the stream.
    void finish_into(uint8_t header, std::vector<uint8_t> *out) {
        bitwriter_put_bit(&w, 1);
        bitwriter_flush(&w);
        h264_append_unit(header, std::vector<uint8_t>(buffer_.begin(), buffer_.begin() + bitwriter_byte_count(&w)),
                         out);
    }

private:
    std::vector<uint8_t> buffer_;
};

void sequence(const Stream &s, std::vector<uint8_t> *out) {
    Writer b;
    bitwriter_put_bits(&b.w, 8, 66);  // Baseline
    bitwriter_put_bits(&b.w, 8, 0);
    bitwriter_put_bits(&b.w, 8, 30);
    bitwriter_put_ue(&b.w, 0);                        // seq_parameter_set_id
    bitwriter_put_ue(&b.w, 0);                        // log2_max_frame_num 4
    bitwriter_put_ue(&b.w, uint32_t(s.poc_type));
    if (s.poc_type == 0) bitwriter_put_ue(&b.w, 0);   // log2_max_pic_order_cnt_lsb 4
    bitwriter_put_ue(&b.w, uint32_t(s.ref_frames));
    bitwriter_put_bit(&b.w, s.gaps_allowed);
    bitwriter_put_ue(&b.w, 0);  // one macroblock wide
    bitwriter_put_ue(&b.w, 0);  // and high
    bitwriter_put_bit(&b.w, 1);  // frame_mbs_only
    bitwriter_put_bit(&b.w, 1);  // direct_8x8_inference
    bitwriter_put_bit(&b.w, 0);  // no cropping
    bitwriter_put_bit(&b.w, s.reorder >= 0);
    if (s.reorder >= 0) {
        bitwriter_put_bits(&b.w, 8, 0);  // no aspect, overscan, signal, chroma site, timing, HRDs, pic_struct
        bitwriter_put_bit(&b.w, 1);      // bitstream_restriction
        bitwriter_put_bit(&b.w, 1);
        bitwriter_put_ue(&b.w, 0);
        bitwriter_put_ue(&b.w, 0);
        bitwriter_put_ue(&b.w, 16);
        bitwriter_put_ue(&b.w, 16);
        bitwriter_put_ue(&b.w, uint32_t(s.reorder));
        bitwriter_put_ue(&b.w, uint32_t(s.ref_frames));  // max_dec_frame_buffering
    }
    b.finish_into(0x67, out);
}

void picture_set(std::vector<uint8_t> *out) {
    Writer b;
    bitwriter_put_ue(&b.w, 0);
    bitwriter_put_ue(&b.w, 0);
    bitwriter_put_bit(&b.w, 0);       // CAVLC
    bitwriter_put_bit(&b.w, 0);       // no bottom field order
    bitwriter_put_ue(&b.w, 0);        // one slice group
    bitwriter_put_ue(&b.w, 0);        // one reference by default
    bitwriter_put_ue(&b.w, 0);
    bitwriter_put_bit(&b.w, 0);       // weighted_pred
    bitwriter_put_bits(&b.w, 2, 0);   // weighted_bipred_idc
    bitwriter_put_se(&b.w, 0);        // QP 26
    bitwriter_put_se(&b.w, 0);
    bitwriter_put_se(&b.w, 0);
    bitwriter_put_bit(&b.w, 1);  // deblocking control in the slices
    bitwriter_put_bit(&b.w, 0);
    bitwriter_put_bit(&b.w, 0);
    b.finish_into(0x68, out);
}

void slice(const Stream &s, const Unit &u, std::vector<uint8_t> *out) {
    Writer b;
    const bool idr = u.kind == 'D', predicted = u.kind == 'P';
    bitwriter_put_ue(&b.w, 0);                   // first_mb_in_slice
    bitwriter_put_ue(&b.w, predicted ? 5 : 7);   // P or I, every slice of the picture
    bitwriter_put_ue(&b.w, 0);
    bitwriter_put_bits(&b.w, 4, uint32_t(u.frame_num));
    if (idr) bitwriter_put_ue(&b.w, 0);  // idr_pic_id
    if (s.poc_type == 0) bitwriter_put_bits(&b.w, 4, uint32_t(u.poc_lsb));
    const int active = u.value + 1 < 2 ? 2 : u.value + 1;
    if (predicted) {
        bitwriter_put_bit(&b.w, 1);  // num_ref_idx_active_override
        bitwriter_put_ue(&b.w, uint32_t(active - 1));
        bitwriter_put_bit(&b.w, 0);  // no list modification
    }
    if (idr) {
        bitwriter_put_bits(&b.w, 2, 0);
    } else if (u.reset) {
        bitwriter_put_bit(&b.w, 1);  // adaptive marking
        bitwriter_put_ue(&b.w, 5);
        bitwriter_put_ue(&b.w, 0);
    } else {
        bitwriter_put_bit(&b.w, 0);  // sliding window
    }
    bitwriter_put_se(&b.w, 0);  // slice_qp_delta
    bitwriter_put_ue(&b.w, 1);  // no deblocking
    if (predicted) {
        bitwriter_put_ue(&b.w, 0);  // mb_skip_run
        bitwriter_put_ue(&b.w, 0);  // P_L0_16x16
        if (active == 2)
            bitwriter_put_bit(&b.w, u.value == 0);  // te(v) of range 1
        else
            bitwriter_put_ue(&b.w, uint32_t(u.value));
        bitwriter_put_se(&b.w, 0);
        bitwriter_put_se(&b.w, 0);
        bitwriter_put_ue(&b.w, 0);  // coded_block_pattern 0
    } else {
        bitwriter_put_ue(&b.w, 25);  // I_PCM
        while (bitwriter_bit_count(&b.w) % 8) bitwriter_put_bit(&b.w, 0);
        for (int i = 0; i < 384; i++) bitwriter_put_bits(&b.w, 8, uint32_t(u.value));
    }
    b.finish_into(idr ? 0x65 : 0x61, out);
}

struct OrderCase {
    const char *name;
    Stream stream;
    std::vector<Unit> units;   // decoding order
    std::vector<int> colours;  // of the pictures that come out, in output order
};

void PrintTo(const OrderCase &c, std::ostream *os) { *os << c.name; }

class H264PictureOrderTest : public ::testing::TestWithParam<OrderCase> {};

TEST_P(H264PictureOrderTest, PicturesComeOutInOrderFromTheNamedReferences) {
    const OrderCase &c = GetParam();
    std::vector<std::vector<uint8_t>> packets;
    for (const Unit &u : c.units) {
        std::vector<uint8_t> p;
        if (packets.empty()) {
            sequence(c.stream, &p);
            picture_set(&p);
        }
        slice(c.stream, u, &p);
        packets.push_back(std::move(p));
    }
    std::vector<int> colours;
    ASSERT_TRUE(decode_packets_with(&h264_decoder, packets, [&](const Picture &picture, const CodecSession &session) {
        const PlanarFrame f = copy_picture(picture, session.width, session.height);
        // Every sample of a picture has its one colour.
        int colour = f.planes[0][0];
        for (int plane = 0; plane < 3; plane++)
            for (uint8_t v : f.planes[plane])
                if (v != colour) colour = -1;
        colours.push_back(colour);
    }));
    EXPECT_EQ(colours, c.colours);
}

const OrderCase order_cases[] = {
    // After operation 5 the picture is frame_num 0 and order count 0: the
    // next intra picture (frame_num 1, order 4) follows it, and a copy of
    // list index 1 names the reset picture.
    {"reset_restarts_order_counts",
     {0, 3, false, 2},
     {{'D', 0, 0, 40}, {'I', 1, 8, 80, true}, {'I', 1, 4, 120}, {'P', 2, 6, 1}},
     {40, 80, 120, 80}},
    // Pictures decoded before the reset come out before it whatever their counts.
    {"reset_is_not_crossed_by_output",
     {0, 3, false, 2},
     {{'D', 0, 0, 40}, {'I', 1, 6, 60}, {'I', 2, 4, 80, true}, {'I', 1, 2, 120}},
     {40, 60, 80, 120}},
    // frame_num 3 and 4 are left out: two frames that are never shown take
    // their places in the window and the list, so index 2 is frame_num 2.
    {"gap_fills_the_window",
     {2, 3, true, -1},
     {{'D', 0, 0, 40}, {'I', 1, 0, 80}, {'I', 2, 0, 120}, {'P', 5, 0, 2}},
     {40, 80, 120, 120}},
    // A gap past the window and across the frame_num wrap: only stand-ins remain.
    {"gap_longer_than_the_window_across_the_wrap",
     {2, 3, true, -1},
     {{'D', 0, 0, 40}, {'I', 1, 0, 80}, {'I', 2, 0, 120}, {'I', 14, 0, 160}, {'P', 1, 0, 2}},
     {40, 80, 120, 160, 160}},
    {"gap_with_order_type_0",
     {0, 3, true, 1},
     {{'D', 0, 0, 40}, {'I', 1, 2, 80}, {'I', 2, 4, 120}, {'P', 5, 6, 2}},
     {40, 80, 120, 120}},
    // Lost pictures (gaps not allowed) are stood in for the same way.
    {"lost_pictures_are_stood_in_for",
     {2, 3, false, -1},
     {{'D', 0, 0, 40}, {'I', 1, 0, 80}, {'I', 2, 0, 120}, {'P', 5, 0, 2}},
     {40, 80, 120, 120}},
};

INSTANTIATE_TEST_SUITE_P(Streams, H264PictureOrderTest, ::testing::ValuesIn(order_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
