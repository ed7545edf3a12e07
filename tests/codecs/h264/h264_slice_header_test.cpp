// Slice headers written bit by bit against parameter sets of our own, read
// by an opened decoder: the values the header refuses, the picture order
// counts, and what happens to the picture under way when a slice changes
// the size or a new picture begins before the last one ended.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "codec/bit_writer.h"
#include "codec/codec.h"
#include "codec/codec_calls.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codecs/h264/h264_codecs.h"
#include "codecs/h264/h264_internal.h"
#include "util/memory.h"

namespace {

struct SequenceBits {
    int id = 0, mb_width = 11, mb_height = 9, ref_frames = 4, poc_type = 0, crop_right = 0, crop_bottom = 0;
    bool mbaff = false;  // macroblock-adaptive frames (mb_height then counts pairs)
};

struct PictureBits {
    int id = 0, sps_id = 0, ref_count0 = 1;
};

struct SliceBits {
    int nal_unit_type = 5, nal_ref_idc = 3;
    uint32_t first_mb = 0, slice_type = 7, pps_id = 0;
    int frame_num = 0, poc_lsb = 0;
    bool poc_bits = true;  // POC type 0 carries the order count's low bits
    int override_refs = 0;  // num_ref_idx_l0_active (0: no override)
    int qp_delta = 0;
    uint32_t deblock_idc = 0;
    int alpha = 0, beta = 0;
    bool mbaff = false;  // the sequence has MBAFF frames: a field_pic_flag of 0 follows frame_num
};

class Decoder {
public:
    Decoder(uint32_t flags2 = 0) {
        session = codec_session_alloc_for_type(MediaType::Video);
        session->flags2 = flags2;
        opened = session && codec_session_open(session, &h264_decoder) >= 0;
        if (opened) h = h264_state(session);
    }
    ~Decoder() {
        if (opened) (void)codec_session_close(session);
        memory_free(session);
    }
    Decoder(const Decoder &) = delete;
    Decoder &operator=(const Decoder &) = delete;

    int sequence(const SequenceBits &b) {
        start();
        bitwriter_put_bits(&w, 8, 66);  // Baseline
        bitwriter_put_bits(&w, 8, 0);
        bitwriter_put_bits(&w, 8, 30);
        bitwriter_put_ue(&w, (uint32_t)b.id);
        bitwriter_put_ue(&w, 0);  // log2_max_frame_num 4
        bitwriter_put_ue(&w, (uint32_t)b.poc_type);
        if (b.poc_type == 0) bitwriter_put_ue(&w, 0);  // log2_max_poc_lsb 4
        bitwriter_put_ue(&w, (uint32_t)b.ref_frames);
        bitwriter_put_bit(&w, 0);
        bitwriter_put_ue(&w, (uint32_t)b.mb_width - 1);
        bitwriter_put_ue(&w, (uint32_t)b.mb_height - 1);
        bitwriter_put_bit(&w, !b.mbaff);  // frame_mbs_only
        if (b.mbaff) bitwriter_put_bit(&w, 1);  // mb_adaptive_frame_field
        bitwriter_put_bit(&w, 1);  // direct_8x8_inference
        const bool crop = b.crop_right || b.crop_bottom;
        bitwriter_put_bit(&w, crop);
        if (crop) {
            bitwriter_put_ue(&w, 0);
            bitwriter_put_ue(&w, (uint32_t)b.crop_right);
            bitwriter_put_ue(&w, 0);
            bitwriter_put_ue(&w, (uint32_t)b.crop_bottom);
        }
        bitwriter_put_bit(&w, 0);  // no VUI
        finish();
        return h264_parse_sequence_parameter_set(h);
    }
    int picture(const PictureBits &b) {
        start();
        bitwriter_put_ue(&w, (uint32_t)b.id);
        bitwriter_put_ue(&w, (uint32_t)b.sps_id);
        bitwriter_put_bit(&w, 0);  // CAVLC
        bitwriter_put_bit(&w, 0);  // no bottom field order
        bitwriter_put_ue(&w, 0);   // one slice group
        bitwriter_put_ue(&w, (uint32_t)b.ref_count0 - 1);
        bitwriter_put_ue(&w, 0);
        bitwriter_put_bit(&w, 0);       // weighted_pred
        bitwriter_put_bits(&w, 2, 0);  // weighted_bipred_idc
        bitwriter_put_se(&w, 0);        // init QP 26
        bitwriter_put_se(&w, 0);
        bitwriter_put_se(&w, 0);
        bitwriter_put_bit(&w, 1);  // deblocking parameters in the slices
        bitwriter_put_bit(&w, 0);
        bitwriter_put_bit(&w, 0);
        const int bits = finish();
        return h264_parse_picture_parameter_set(h, bits);
    }
    int slice(const SliceBits &b) {
        start();
        const bool intra = b.slice_type % 5 == 2;
        bitwriter_put_ue(&w, b.first_mb);
        bitwriter_put_ue(&w, b.slice_type);
        bitwriter_put_ue(&w, b.pps_id);
        bitwriter_put_bits(&w, 4, (uint32_t)b.frame_num);
        if (b.mbaff) bitwriter_put_bit(&w, 0);  // field_pic_flag
        if (b.nal_unit_type == 5) bitwriter_put_ue(&w, 0);  // idr_pic_id
        if (b.poc_bits) bitwriter_put_bits(&w, 4, (uint32_t)b.poc_lsb);
        if (!intra) {
            bitwriter_put_bit(&w, b.override_refs != 0);
            if (b.override_refs) bitwriter_put_ue(&w, (uint32_t)b.override_refs - 1);
            bitwriter_put_bit(&w, 0);  // no reordering
        }
        if (b.nal_ref_idc) {
            if (b.nal_unit_type == 5) bitwriter_put_bits(&w, 2, 0);
            else bitwriter_put_bit(&w, 0);  // sliding window
        }
        bitwriter_put_se(&w, b.qp_delta);
        bitwriter_put_ue(&w, b.deblock_idc);
        if (b.deblock_idc != 1) {
            bitwriter_put_se(&w, b.alpha);
            bitwriter_put_se(&w, b.beta);
        }
        finish();
        h->nal_unit_type = b.nal_unit_type;
        h->nal_ref_idc = b.nal_ref_idc;
        return h264_parse_slice_header(h);
    }

    CodecSession *session = nullptr;
    H264DecoderState *h = nullptr;
    bool opened = false;

private:
    void start() {
        std::memset(buffer, 0, sizeof buffer);
        bitwriter_init(&w, buffer, sizeof buffer - 16);
    }
    // The stop bit; the reader set over the unit. Returns the bits before the stop bit.
    int finish() {
        const int bits = (int)bitwriter_bit_count(&w);
        bitwriter_put_bit(&w, 1);
        bitwriter_flush(&w);
        bitreader_init(&h->s.bit_reader, buffer, bitwriter_byte_count(&w));
        return bits;
    }
    uint8_t buffer[256];
    BitWriter w;
};

struct RefusalCase {
    const char *name;
    SliceBits slice;
    int result;
};

void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }

SliceBits idr() { return SliceBits{}; }

SliceBits with(SliceBits b, void (*change)(SliceBits &)) {
    change(b);
    return b;
}

SliceBits predicted(int refs) {
    SliceBits b;
    b.nal_unit_type = 1;
    b.slice_type = 5;
    b.frame_num = 1;
    b.poc_lsb = 2;
    b.override_refs = refs;
    return b;
}

const RefusalCase refusal_cases[] = {
    {"plain_idr", idr(), 0},
    {"deblocking_offsets_6", with(idr(), [](SliceBits &b) { b.alpha = 6, b.beta = -6; }), 0},
    // Offsets past 6 index the filter's threshold tables out of their range.
    {"alpha_offset_7_refused", with(idr(), [](SliceBits &b) { b.alpha = 7; }), -1},
    {"beta_offset_minus_7_refused", with(idr(), [](SliceBits &b) { b.beta = -7; }), -1},
    {"alpha_offset_huge_refused", with(idr(), [](SliceBits &b) { b.alpha = 1000000; }), -1},
    {"deblocking_off_reads_no_offsets", with(idr(), [](SliceBits &b) { b.deblock_idc = 1; }), 0},
    {"deblocking_idc_3_refused", with(idr(), [](SliceBits &b) { b.deblock_idc = 3; }), -1},
    {"qp_51", with(idr(), [](SliceBits &b) { b.qp_delta = 25; }), 0},
    {"qp_52_refused", with(idr(), [](SliceBits &b) { b.qp_delta = 26; }), -1},
    {"slice_type_10_refused", with(idr(), [](SliceBits &b) { b.slice_type = 10; }), -1},
    {"missing_picture_set_refused", with(idr(), [](SliceBits &b) { b.pps_id = 3; }), -1},
    {"first_mb_last", with(idr(), [](SliceBits &b) { b.first_mb = 98; }), 0},
    {"first_mb_past_the_picture_refused", with(idr(), [](SliceBits &b) { b.first_mb = 99; }), -1},
    {"p_slice_16_references", predicted(16), 0},
    // A frame names at most 16 references a list; 17 to 32 would index the
    // per-reference weight, direct and field-view tables past their end.
    {"p_slice_17_references_refused", predicted(17), -1},
    {"p_slice_32_references_refused", predicted(32), -1},
    // Field macroblocks of MBAFF frames name each field: 16 frames give the
    // 32 field views the lists hold; more are refused, not copied past them.
    {"mbaff_p_slice_16_references", with(predicted(16), [](SliceBits &b) { b.mbaff = true; }), 0},
    {"mbaff_p_slice_17_references_refused", with(predicted(17), [](SliceBits &b) { b.mbaff = true; }), -1},
    {"mbaff_p_slice_32_references_refused", with(predicted(32), [](SliceBits &b) { b.mbaff = true; }), -1},
    {"mbaff_first_mb_of_the_last_pair", with(idr(), [](SliceBits &b) { b.mbaff = true, b.first_mb = 98; }), 0},
    {"mbaff_first_mb_past_the_pairs_refused", with(idr(), [](SliceBits &b) { b.mbaff = true, b.first_mb = 99; }), -1},
};

class H264SliceHeaderRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(H264SliceHeaderRefusalTest, Result) {
    const RefusalCase &c = GetParam();
    Decoder d;
    ASSERT_TRUE(d.opened);
    SequenceBits sequence;
    sequence.mbaff = c.slice.mbaff;
    ASSERT_EQ(d.sequence(sequence), 0);
    ASSERT_EQ(d.picture(PictureBits{}), 0);
    EXPECT_EQ(d.slice(c.slice), c.result);
    if (c.result == 0 && c.slice.mbaff) {
        EXPECT_EQ(d.h->mbaff_frame, 1);
        // The first macroblock of pair (x, y) of an MBAFF frame is at rows 2y.
        EXPECT_EQ(d.h->s.macroblock_x + 11 * (d.h->s.macroblock_y / 2), (int)c.slice.first_mb);
        for (int i = 0; i < 2 * c.slice.override_refs; i++) {
            EXPECT_EQ(d.h->ref_list[0][16 + i].picture.line_sizes[0],
                      2 * d.h->ref_list[0][i / 2].picture.line_sizes[0]);
        }
    } else if (c.result == 0) {
        EXPECT_EQ(d.h->slice_alpha_c0_offset, c.slice.deblock_idc == 1 ? 0 : 2 * c.slice.alpha);
        EXPECT_EQ(d.h->deblocking_filter, c.slice.deblock_idc == 1 ? 0 : 1);
        EXPECT_EQ(d.h->s.quantiser, 26 + c.slice.qp_delta);
        EXPECT_EQ(d.h->s.macroblock_x + 11 * d.h->s.macroblock_y, (int)c.slice.first_mb);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, H264SliceHeaderRefusalTest, ::testing::ValuesIn(refusal_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(H264SliceHeaderTest, PictureOrderCountOfTypeZeroWrapsUpwards) {
    Decoder d;
    ASSERT_TRUE(d.opened);
    ASSERT_EQ(d.sequence(SequenceBits{}), 0);
    ASSERT_EQ(d.picture(PictureBits{}), 0);
    ASSERT_EQ(d.slice(idr()), 0);
    execute_h264_reference_marking(d.h);
    d.h->slice_number = 0;
    d.h->prev_poc_msb = 0;
    d.h->prev_poc_lsb = 14;
    d.h->prev_frame_num = 0;
    SliceBits b = predicted(0);
    b.poc_lsb = 1;
    ASSERT_EQ(d.slice(b), 0);
    EXPECT_EQ(d.h->s.this_picture_ref->display_order, 17);
}

TEST(H264SliceHeaderTest, PictureOrderCountOfTypeTwoFollowsFrameNum) {
    Decoder d;
    ASSERT_TRUE(d.opened);
    SequenceBits sps;
    sps.poc_type = 2;
    ASSERT_EQ(d.sequence(sps), 0);
    ASSERT_EQ(d.picture(PictureBits{}), 0);
    d.h->prev_frame_num = 3;
    d.h->prev_frame_num_offset = 0;
    SliceBits b = predicted(0);
    b.frame_num = 3;
    b.nal_ref_idc = 0;
    b.poc_bits = false;
    ASSERT_EQ(d.slice(b), 0);
    EXPECT_EQ(d.h->s.this_picture_ref->display_order, 5);
}

// Sets 0 (QCIF) and 1 (CIF, 22x18 macroblocks) with a picture set each, and
// the first slice of an IDR picture of set 0.
void open_two_sizes(Decoder &d) {
    ASSERT_TRUE(d.opened);
    ASSERT_EQ(d.sequence(SequenceBits{}), 0);
    SequenceBits large;
    large.id = 1;
    large.mb_width = 22;
    large.mb_height = 18;
    ASSERT_EQ(d.sequence(large), 0);
    ASSERT_EQ(d.picture(PictureBits{}), 0);
    PictureBits pps1;
    pps1.id = 1;
    pps1.sps_id = 1;
    ASSERT_EQ(d.picture(pps1), 0);
    ASSERT_EQ(d.slice(idr()), 0);
}

// A picture under way keeps its size: a later slice naming a set of another
// size is skipped, and the state it would have freed stays in use.
TEST(H264SliceHeaderTest, SizeChangeInsideAPictureIsRefused) {
    Decoder d;
    open_two_sizes(d);
    if (HasFatalFailure()) return;
    const CodecPicture *started = d.h->s.this_picture_ref;
    SliceBits second = idr();
    second.first_mb = 50;
    second.pps_id = 1;
    EXPECT_EQ(d.slice(second), -1);
    EXPECT_EQ(d.session->width, 176);
    EXPECT_EQ(d.h->s.macroblock_columns, 11);
    EXPECT_EQ(d.h->active_sps.mb_width, 11);
    EXPECT_EQ(d.h->s.this_picture_ref, started);
    // The next picture may change the size.
    d.h->slice_number = 0;
    SliceBits next = idr();
    next.pps_id = 1;
    ASSERT_EQ(d.slice(next), 0);
    EXPECT_EQ(d.session->width, 352);
    EXPECT_EQ(d.h->s.macroblock_columns, 22);
}

// A new size between pictures makes a new picture pool: the references and
// waiting pictures of the old one are forgotten, not read after it is freed.
// Waiting pictures leave first (the slice waits for them, changing nothing),
// except in an assembled truncated stream, which cannot hand a slice in again.
TEST(H264SliceHeaderTest, SizeChangeBetweenPicturesForgetsTheOldPictures) {
    for (const bool truncated : {false, true}) {
        SCOPED_TRACE(truncated ? "truncated" : "whole packets");
        Decoder d;
        open_two_sizes(d);
        if (HasFatalFailure()) return;
        if (truncated) d.h->s.flags |= CodecFlag::Truncated;
        execute_h264_reference_marking(d.h);
        d.h->delayed_pictures[0] = d.h->s.this_picture_ref;
        ASSERT_EQ(d.h->short_term_count, 1);
        d.h->slice_number = 0;
        SliceBits next = idr();
        next.pps_id = 1;
        if (!truncated) {
            ASSERT_EQ(d.slice(next), H264_SLICE_AWAITS_DRAIN);
            EXPECT_EQ(d.session->width, 176);
            EXPECT_EQ(d.h->short_term_count, 1);
            EXPECT_NE(d.h->delayed_pictures[0], nullptr);
            d.h->delayed_pictures[0] = nullptr;  // handed out
            d.h->slice_number = 0;
        }
        ASSERT_EQ(d.slice(next), 0);
        EXPECT_EQ(d.session->width, 352);
        EXPECT_EQ(d.h->short_term_count, 0);
        EXPECT_EQ(d.h->short_term_references[0], nullptr);
        EXPECT_EQ(d.h->delayed_pictures[0], nullptr);
        EXPECT_EQ(d.h->s.previous_picture.picture.planes[0], nullptr);
    }
}

// Pictures that begin while the one before never ended (its last slices
// lost) give that one's reference mark back: the pool does not run dry.
TEST(H264SliceHeaderTest, UnfinishedPicturesReleaseTheirReferences) {
    for (const uint32_t flags2 : {0u, (uint32_t)CodecFlag2::PartialPictures}) {
        Decoder d(flags2);
        ASSERT_TRUE(d.opened);
        ASSERT_EQ(d.sequence(SequenceBits{}), 0);
        ASSERT_EQ(d.picture(PictureBits{}), 0);
        std::vector<const CodecPicture *> started;
        for (int n = 0; n < 60; n++) {
            d.h->slice_number = flags2 ? d.h->slice_number : 0;
            SliceBits b = idr();
            b.frame_num = n & 15;
            ASSERT_EQ(d.slice(b), 0) << "picture " << n << (flags2 ? " (partial pictures)" : "");
            started.push_back(d.h->s.this_picture_ref);
        }
        for (size_t i = 0; i + 1 < started.size(); i++) {
            if (started[i] == started.back()) continue;
            EXPECT_EQ(started[i]->picture.is_reference, 0) << "picture " << i;
        }
    }
}

}  // namespace
