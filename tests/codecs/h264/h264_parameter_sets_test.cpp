// Sequence and picture parameter sets written bit by bit with the standard's
// syntax, varied one element at a time: which values are taken, which sets
// are refused, and that a refused set leaves the stored one as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codec/bit_writer.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codecs/h264/h264_internal.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

// Drives the real parameter set parsers with bits written from plain descriptions. A test changes
// fields of a default set, a writer turns it into a bit string, and the Decoder wrapper points the
// state's bit reader at it and calls the parser. The checks then look at the return code, the set
// stored in the state and the error lines caught by a log callback. Those lines sit in one global
// list that each new Decoder clears. A picture set refers to a sequence set, so the sequence set
// must be parsed first.
struct Sps {
    int profile = 66, level = 30, id = 0;
    int chroma_format = 1, bit_depth_luma = 8, bit_depth_chroma = 8, bypass = 0;
    int log2_frame_num_minus4 = 0, poc_type = 0, log2_poc_lsb_minus4 = 2;
    int poc_cycle = 0;
    int ref_frames = 1;
    int width_mbs = 11, height_mbs = 9;
    int frame_mbs_only = 1, mbaff = 0;
    int crop = 0, crop_l = 0, crop_r = 0, crop_t = 0, crop_b = 0;
    bool vui = false;
    int aspect_idc = -1;   // -1 none
    bool timing = false;
    int cpb_cnt_minus1 = -1;  // -1 no HRD
    int reorder = -1;         // -1 no bitstream restriction
    // High profile scaling: -1 none, else the first delta of list 0 (the rest absent)
    int scaling_first_delta = -1000;
};

// Returns the payload without its unit header byte, and in bits its length without the stop bit.
// Optional fields must be written under the same conditions as the syntax reads them, or later
// elements shift.
std::vector<uint8_t> write_sps(const Sps &p, int *bits) {
    std::vector<uint8_t> buf(512);
    BitWriter w;
    bitwriter_init(&w, buf.data(), int64_t(buf.size()));
    bitwriter_put_bits(&w, 8, p.profile);
    bitwriter_put_bits(&w, 8, 0);
    bitwriter_put_bits(&w, 8, p.level);
    bitwriter_put_ue(&w, p.id);
    // The chroma format, bit depths and scaling lists exist just in the syntax of the high
    // profiles; a baseline set goes straight on to the frame number size.
    if (p.profile >= 100) {
        bitwriter_put_ue(&w, p.chroma_format);
        // Format 3 alone carries the separate colour plane flag.
        if (p.chroma_format == 3) bitwriter_put_bit(&w, 0);
        bitwriter_put_ue(&w, p.bit_depth_luma - 8);
        bitwriter_put_ue(&w, p.bit_depth_chroma - 8);
        bitwriter_put_bit(&w, p.bypass);
        // -1000 means no scaling matrix; it lies far outside the range of a real delta, so -8 and
        // other true deltas stay usable.
        if (p.scaling_first_delta == -1000) {
            bitwriter_put_bit(&w, 0);
        } else {
            bitwriter_put_bit(&w, 1);
            bitwriter_put_bit(&w, 1);  // list 0 present
            bitwriter_put_se(&w, p.scaling_first_delta);
            // Scales start from 8. A first delta of 4 makes 12, and a second of -12 brings the
            // next scale to 0, which ends the list and repeats 12. A delta of -8 reaches 0 at once
            // and selects the default list, so no second delta follows.
            if (p.scaling_first_delta != -8) bitwriter_put_se(&w, -(8 + p.scaling_first_delta));  // then next 0
            // The other seven lists are flagged absent and take their fall-back values.
            for (int i = 1; i < 8; i++) bitwriter_put_bit(&w, 0);
        }
    }
    bitwriter_put_ue(&w, p.log2_frame_num_minus4);
    bitwriter_put_ue(&w, p.poc_type);
    if (p.poc_type == 0) bitwriter_put_ue(&w, p.log2_poc_lsb_minus4);
    if (p.poc_type == 1) {
        bitwriter_put_bit(&w, 0);
        bitwriter_put_se(&w, 0);
        bitwriter_put_se(&w, 0);
        bitwriter_put_ue(&w, p.poc_cycle);
        // Each entry takes 5 bits, so even the cap of 300 needs under 200 of the 512 bytes.
        for (int i = 0; i < p.poc_cycle && i < 300; i++) bitwriter_put_se(&w, 2);
    }
    bitwriter_put_ue(&w, p.ref_frames);
    bitwriter_put_bit(&w, 0);
    bitwriter_put_ue(&w, p.width_mbs - 1);
    // Without frame_mbs_only this counts units of two macroblock rows, so 9 describes a frame of
    // 18 rows.
    bitwriter_put_ue(&w, p.height_mbs - 1);
    bitwriter_put_bit(&w, p.frame_mbs_only);
    if (!p.frame_mbs_only) bitwriter_put_bit(&w, p.mbaff);
    // The direct 8x8 inference flag, which the standard requires to be 1 when frame_mbs_only is 0.
    bitwriter_put_bit(&w, 1);
    bitwriter_put_bit(&w, p.crop);
    if (p.crop) {
        bitwriter_put_ue(&w, p.crop_l);
        bitwriter_put_ue(&w, p.crop_r);
        bitwriter_put_ue(&w, p.crop_t);
        bitwriter_put_ue(&w, p.crop_b);
    }
    bitwriter_put_bit(&w, p.vui);
    if (p.vui) {
        bitwriter_put_bit(&w, p.aspect_idc >= 0);
        if (p.aspect_idc >= 0) {
            bitwriter_put_bits(&w, 8, p.aspect_idc);
            // 255 announces an explicit ratio: width and height follow in 16 bits each, here 5:7.
            if (p.aspect_idc == 255) {
                bitwriter_put_bits(&w, 16, 5);
                bitwriter_put_bits(&w, 16, 7);
            }
        }
        bitwriter_put_bit(&w, 0);  // overscan
        bitwriter_put_bit(&w, 0);  // video signal
        bitwriter_put_bit(&w, 0);  // chroma loc
        bitwriter_put_bit(&w, p.timing);
        if (p.timing) {
            // Ticks come first, then the time scale; 1001 and 60000 differ so that swapped fields
            // would be noticed.
            bitwriter_put_bits(&w, 32, 1001);
            bitwriter_put_bits(&w, 32, 60000);
            bitwriter_put_bit(&w, 1);
        }
        bitwriter_put_bit(&w, p.cpb_cnt_minus1 >= 0);
        if (p.cpb_cnt_minus1 >= 0) {
            bitwriter_put_ue(&w, p.cpb_cnt_minus1);
            bitwriter_put_bits(&w, 8, 0);
            // The count is stored minus one, so 31 writes 32 entries; the refused case of 33 is
            // also written in full.
            for (int i = 0; i <= p.cpb_cnt_minus1 && i < 40; i++) {
                bitwriter_put_ue(&w, 100);
                bitwriter_put_ue(&w, 100);
                bitwriter_put_bit(&w, 0);
            }
            // Four delay and offset lengths of five bits each.
            bitwriter_put_bits(&w, 20, 0);
        }
        bitwriter_put_bit(&w, 0);  // vcl hrd
        // The low-delay flag is present just when an HRD was written.
        if (p.cpb_cnt_minus1 >= 0) bitwriter_put_bit(&w, 0);
        bitwriter_put_bit(&w, 0);  // pic_struct
        bitwriter_put_bit(&w, p.reorder >= 0);
        if (p.reorder >= 0) {
            bitwriter_put_bit(&w, 1);
            // Four limits that the tests do not look at stand before the reorder depth.
            for (int i = 0; i < 4; i++) bitwriter_put_ue(&w, 0);
            bitwriter_put_ue(&w, p.reorder);
            bitwriter_put_ue(&w, 16);
        }
    }
    bitwriter_put_bit(&w, 1);  // stop bit
    *bits = int(bitwriter_bit_count(&w)) - 1;
    bitwriter_flush(&w);
    // Eight bytes after the payload stay in the buffer, for a bit reader that loads ahead of its
    // position.
    buf.resize(size_t(bitwriter_byte_count(&w)) + 8);
    return buf;
}

// The second offset, the 8x8 transform flag and the scaling choice reach the bits only when
// extension is set.
struct Pps {
    int id = 0, sps_id = 0, cabac = 0, slice_groups = 1;
    int ref0 = 1, ref1 = 1, bipred = 0;
    int qp_minus26 = 0, chroma_offset = 0;
    bool extension = false;
    int transform8x8 = 0, second_offset = 0;
    int scaling = 0;  // extension: 1 writes list 0 with a first delta of -8 (default) and list 1 repeating
};

// The bit length matters more here than for a sequence set: no flag announces the extension, so a
// parser can tell it is there only by data left before the stop bit.
std::vector<uint8_t> write_pps(const Pps &p, int *bits) {
    std::vector<uint8_t> buf(256);
    BitWriter w;
    bitwriter_init(&w, buf.data(), int64_t(buf.size()));
    bitwriter_put_ue(&w, p.id);
    bitwriter_put_ue(&w, p.sps_id);
    bitwriter_put_bit(&w, p.cabac);
    bitwriter_put_bit(&w, 0);
    bitwriter_put_ue(&w, p.slice_groups - 1);
    // Just the map type is written, without the run lengths that type 0 calls for; the one case
    // with two groups expects a refusal.
    if (p.slice_groups > 1) bitwriter_put_ue(&w, 0);
    bitwriter_put_ue(&w, p.ref0 - 1);
    bitwriter_put_ue(&w, p.ref1 - 1);
    bitwriter_put_bit(&w, 0);
    // Two bits can hold 3, which is how the out-of-range weighting mode gets into the stream.
    bitwriter_put_bits(&w, 2, p.bipred);
    bitwriter_put_se(&w, p.qp_minus26);
    bitwriter_put_se(&w, 0);
    bitwriter_put_se(&w, p.chroma_offset);
    bitwriter_put_bit(&w, 1);
    bitwriter_put_bit(&w, 0);
    bitwriter_put_bit(&w, 0);
    if (p.extension) {
        bitwriter_put_bit(&w, p.transform8x8);
        bitwriter_put_bit(&w, p.scaling ? 1 : 0);
        if (p.scaling) {
            bitwriter_put_bit(&w, 1);
            bitwriter_put_se(&w, -8);  // list 0: the default list
            bitwriter_put_bit(&w, 1);
            bitwriter_put_se(&w, 4);  // list 1: 12, then 12 repeated
            bitwriter_put_se(&w, -12);
            // The 8x8 transform adds two lists to the six 4x4 ones; those from list 2 on are
            // flagged absent.
            for (int i = 2; i < 6 + 2 * p.transform8x8; i++) bitwriter_put_bit(&w, 0);
        }
        bitwriter_put_se(&w, p.second_offset);
    }
    bitwriter_put_bit(&w, 1);
    *bits = int(bitwriter_bit_count(&w)) - 1;
    bitwriter_flush(&w);
    buf.resize(size_t(bitwriter_byte_count(&w)) + 8);
    return buf;
}

// Global because the log callback is a plain function with no object to write to. Creating a
// second Decoder empties it, so errors of the first must be checked before that.
std::vector<std::string> g_errors;
void capture(const void *, int level, const char *format, va_list args) {
    // Warnings and information are ignored, so tests that count messages count errors alone.
    if (level != LogLevel::Error) return;
    char text[512];
    vsnprintf(text, sizeof text, format, args);
    g_errors.push_back(text);
}

// Sets up the little that the parsers need, without opening a codec.
struct Decoder {
    CodecSession *session;
    H264DecoderState *h;
    Decoder() {
        session = codec_session_alloc_for_type(MediaType::Video);
        // Zeroed memory makes the set pointers start as null, which the tests for refused sets
        // rely on.
        h = static_cast<H264DecoderState *>(memory_alloc_zeroed(sizeof(H264DecoderState)));
        h->s.session = session;
        g_errors.clear();
        log_set_callback(capture);
    }
    ~Decoder() {
        // The stored sets belong to the state and are released before it, as the state holds the
        // only pointers to them here.
        for (auto *p : h->sequence_parameter_sets) memory_free(p);
        for (auto *p : h->picture_parameter_sets) memory_free(p);
        memory_free(h);
        memory_free(session);
        log_set_callback(nullptr);
    }
    // The buffer lives only for this call, while the state's bit reader keeps pointing at it;
    // nothing may read from it after the return.
    int sps(const Sps &p) {
        int bits;
        auto buf = write_sps(p, &bits);
        bitreader_init_bits(&h->s.bit_reader, buf.data(), bits);
        return h264_parse_sequence_parameter_set(h);
    }
    // The parser gets the length as an argument besides the reader's own limit. As with sps(), the
    // buffer is gone after the return.
    int pps(const Pps &p) {
        int bits;
        auto buf = write_pps(p, &bits);
        bitreader_init_bits(&h->s.bit_reader, buf.data(), bits);
        return h264_parse_picture_parameter_set(h, bits);
    }
};

struct SpsCase {
    // Becomes part of the test's name, so it must be unique within the suite and hold just
    // letters, digits and underscores.
    const char *name;
    Sps sps;
    bool accepted;
};

// Takes a plain function pointer, so the lambdas passed in cannot capture anything.
Sps with(void (*change)(Sps &)) {
    Sps p;
    change(p);
    return p;
}

class SpsRange : public ::testing::TestWithParam<SpsCase> {};

TEST_P(SpsRange, TakenOrRefusedAsTheStandardBoundsIt) {
    Decoder d;
    const SpsCase &c = GetParam();
    EXPECT_EQ(d.sps(c.sps) == 0, c.accepted) << c.name;
    // The mask keeps the index inside the table: for the refused identifier 32 it looks at slot 0,
    // which must still be empty.
    EXPECT_EQ(d.h->sequence_parameter_sets[c.sps.id & 31] != nullptr, c.accepted) << c.name;
    if (!c.accepted) {
        EXPECT_FALSE(g_errors.empty()) << "a refused set says why";
    }
}

// Limits come in pairs, the last value taken and the first refused: 12 + 4 = 16 bits pass and 13 +
// 4 = 17 do not. Profile 110 passes with 8-bit samples and fails with 10-bit ones, so it is the
// depth that decides there.
INSTANTIATE_TEST_SUITE_P(
    Cases, SpsRange,
    ::testing::Values(
        SpsCase{"baseline", Sps{}, true}, SpsCase{"id31", with([](Sps &p) { p.id = 31; }), true},
        SpsCase{"id32", with([](Sps &p) { p.id = 32; }), false},
        SpsCase{"frame_num_bits16", with([](Sps &p) { p.log2_frame_num_minus4 = 12; }), true},
        SpsCase{"frame_num_bits17", with([](Sps &p) { p.log2_frame_num_minus4 = 13; }), false},
        SpsCase{"poc_lsb_bits16", with([](Sps &p) { p.log2_poc_lsb_minus4 = 12; }), true},
        SpsCase{"poc_lsb_bits17", with([](Sps &p) { p.log2_poc_lsb_minus4 = 13; }), false},
        SpsCase{"poc_type3", with([](Sps &p) { p.poc_type = 3; }), false},
        SpsCase{"poc_cycle255", with([](Sps &p) { p.poc_type = 1, p.poc_cycle = 255; }), true},
        SpsCase{"poc_cycle256", with([](Sps &p) { p.poc_type = 1, p.poc_cycle = 256; }), false},
        SpsCase{"ref16", with([](Sps &p) { p.ref_frames = 16; }), true},
        SpsCase{"ref17", with([](Sps &p) { p.ref_frames = 17; }), false},
        SpsCase{"cpb32", with([](Sps &p) { p.vui = true, p.cpb_cnt_minus1 = 31; }), true},
        SpsCase{"cpb33", with([](Sps &p) { p.vui = true, p.cpb_cnt_minus1 = 32; }), false},
        SpsCase{"high_420", with([](Sps &p) { p.profile = 100; }), true},
        SpsCase{"high_422", with([](Sps &p) { p.profile = 122, p.chroma_format = 2; }), false},
        SpsCase{"high_444", with([](Sps &p) { p.profile = 244, p.chroma_format = 3; }), false},
        SpsCase{"high10_10bit", with([](Sps &p) { p.profile = 110, p.bit_depth_luma = p.bit_depth_chroma = 10; }),
                false},
        SpsCase{"high10_8bit", with([](Sps &p) { p.profile = 110; }), true},
        SpsCase{"cavlc444_profile", with([](Sps &p) { p.profile = 44; }), false},
        SpsCase{"mbaff", with([](Sps &p) { p.frame_mbs_only = 0, p.mbaff = 1; }), true},
        SpsCase{"field_pictures_without_mbaff", with([](Sps &p) { p.frame_mbs_only = 0; }), true}),
    [](const ::testing::TestParamInfo<SpsCase> &info) { return std::string(info.param.name); });

TEST(H264Sps, ValuesAndCroppingAreStored) {
    Decoder d;
    Sps p;
    // The offsets are stored as written, in crop units and not in samples: 3 stays 3 although it
    // stands for 6 columns.
    p.crop = 1, p.crop_r = 3, p.crop_b = 4;
    p.vui = true, p.aspect_idc = 255, p.timing = true, p.reorder = 2;
    ASSERT_EQ(d.sps(p), 0);
    const SequenceParameterSet *s = d.h->sequence_parameter_sets[0];
    EXPECT_EQ(s->mb_width, 11);
    EXPECT_EQ(s->mb_height, 9);
    EXPECT_EQ(s->crop_right, 3);
    EXPECT_EQ(s->crop_bottom, 4);
    // The default of 2 plus the 4 that the syntax leaves out.
    EXPECT_EQ(s->log2_max_poc_lsb, 6);
    EXPECT_EQ(s->sample_aspect_ratio.num, 5);
    EXPECT_EQ(s->sample_aspect_ratio.den, 7);
    EXPECT_EQ(s->num_units_in_tick, 1001u);
    EXPECT_EQ(s->time_scale, 60000u);
    EXPECT_EQ(s->bitstream_restriction_flag, 1);
    EXPECT_EQ(s->num_reorder_frames, 2);
}

// aspect_ratio_idc 14-16 (4:3, 3:2, 2:1) are defined values: the VUI after them is read.
TEST(H264Sps, AspectRatioIndicatorsFourteenToSixteenAreTaken) {
    const int expected[3][2] = {{4, 3}, {3, 2}, {2, 1}};
    for (int idc = 14; idc <= 16; idc++) {
        Decoder d;
        Sps p;
        p.vui = true, p.aspect_idc = idc, p.timing = true;
        ASSERT_EQ(d.sps(p), 0) << idc;
        const SequenceParameterSet *s = d.h->sequence_parameter_sets[0];
        EXPECT_EQ(s->sample_aspect_ratio.num, expected[idc - 14][0]) << idc;
        EXPECT_EQ(s->sample_aspect_ratio.den, expected[idc - 14][1]) << idc;
        // Timing comes after the aspect ratio in the bits, so a right value here shows that
        // reading went on in step.
        EXPECT_EQ(s->time_scale, 60000u) << "timing after aspect_ratio_idc " << idc;
        // The streamed text is evaluated only when the check fails, so front() is never called on
        // an empty list.
        EXPECT_TRUE(g_errors.empty()) << g_errors.front();
    }
    // A reserved value: said, the rest of the VUI left unread, the set kept.
    Decoder d;
    Sps p;
    p.vui = true, p.aspect_idc = 17, p.timing = true;
    ASSERT_EQ(d.sps(p), 0);
    // The stream does carry timing; the zero shows that reading stopped at the reserved value.
    EXPECT_EQ(d.h->sequence_parameter_sets[0]->timing_info_present_flag, 0);
    EXPECT_EQ(g_errors.size(), 1u);
}

TEST(H264Sps, CroppingOutsideThePictureIsDropped) {
    Decoder d;
    Sps p;
    // A crop unit is two samples, so 88 * 2 = 176 = 11 * 16 would leave no columns.
    p.crop = 1, p.crop_r = 88;  // 176 samples: the whole width
    ASSERT_EQ(d.sps(p), 0);
    // The faulty rectangle costs one error and the cropping, but the set itself is taken.
    EXPECT_EQ(d.h->sequence_parameter_sets[0]->crop, 0);
    EXPECT_EQ(d.h->sequence_parameter_sets[0]->crop_right, 0);
    EXPECT_EQ(g_errors.size(), 1u);
    Decoder e;
    // The right offset is cleared so that the bottom one alone is at fault: 72 * 2 = 144 = 9 * 16
    // rows.
    p.crop_r = 0, p.crop_b = 72;  // 144 rows
    ASSERT_EQ(e.sps(p), 0);
    EXPECT_EQ(e.h->sequence_parameter_sets[0]->crop_bottom, 0);
}

TEST(H264Sps, ReorderDepthAboveSixteenIsNotStored) {
    Decoder d;
    Sps p;
    p.vui = true, p.reorder = 17;
    ASSERT_EQ(d.sps(p), 0);
    EXPECT_EQ(d.h->sequence_parameter_sets[0]->num_reorder_frames, 0);
    // The whole restriction is withdrawn along with the depth, although its flag was 1 in the
    // stream.
    EXPECT_EQ(d.h->sequence_parameter_sets[0]->bitstream_restriction_flag, 0);
}

TEST(H264Sps, ARefusedSetSentAgainLeavesTheStoredOne) {
    Decoder d;
    Sps p;
    ASSERT_EQ(d.sps(p), 0);
    // A copy, not a pointer, since the parser may change or replace the stored set.
    const SequenceParameterSet before = *d.h->sequence_parameter_sets[0];
    Sps bad = p;
    bad.width_mbs = 40;      // read before the fault
    bad.ref_frames = 40;     // out of range
    EXPECT_LT(d.sps(bad), 0);
    EXPECT_EQ(std::memcmp(d.h->sequence_parameter_sets[0], &before, sizeof before), 0);
    Sps cut = p;
    cut.width_mbs = 40, cut.vui = true;
    int bits;
    auto buf = write_sps(cut, &bits);
    // 24 bits of profile and level and 10 of short fields come first, so the width code takes bits
    // 34 to 44 and a limit of 40 ends in its middle. The parser is called directly because sps()
    // would set the full length.
    bitreader_init_bits(&d.h->s.bit_reader, buf.data(), 40);  // cut inside the size fields
    EXPECT_LT(h264_parse_sequence_parameter_set(d.h), 0);
    EXPECT_EQ(d.h->sequence_parameter_sets[0]->mb_width, 11);
}

TEST(H264Sps, ScalingListsOfTheHighProfile) {
    // First delta -8: next becomes 0 at once, the list is Default_4x4_Intra (raster 6, 13, 20, 28 ...).
    Decoder d;
    Sps p;
    p.profile = 100, p.scaling_first_delta = -8;
    ASSERT_EQ(d.sps(p), 0);
    const SequenceParameterSet *s = d.h->sequence_parameter_sets[0];
    EXPECT_EQ(s->scaling_matrix_present, 1);
    const uint8_t default_intra_raster[16] = {6, 13, 20, 28, 13, 20, 28, 32, 20, 28, 32, 37, 28, 32, 37, 42};
    EXPECT_EQ(std::memcmp(s->scaling_matrix4[0], default_intra_raster, 16), 0);
    // Lists 1 and 2 absent: copies of the list before them; list 3 the inter default.
    EXPECT_EQ(std::memcmp(s->scaling_matrix4[2], default_intra_raster, 16), 0);
    // List 3 is the first inter list, so when absent it does not copy list 2 but takes the inter
    // default, which runs from 10 to 34.
    EXPECT_EQ(s->scaling_matrix4[3][0], 10);
    EXPECT_EQ(s->scaling_matrix4[3][15], 34);
    // The 8x8 lists were absent as well: the intra one falls back to a default from 6 to 42, the
    // inter one to a default that starts at 9.
    EXPECT_EQ(s->scaling_matrix8[0][0], 6);
    EXPECT_EQ(s->scaling_matrix8[0][63], 42);
    EXPECT_EQ(s->scaling_matrix8[1][0], 9);
    // First delta 4: 12, then next 0: 12 repeated everywhere.
    Decoder e;
    // 8 + 4 = 12, and the -12 written after it ends the list, leaving 12 in all 16 places.
    p.scaling_first_delta = 4;
    ASSERT_EQ(e.sps(p), 0);
    for (int i = 0; i < 16; i++) EXPECT_EQ(e.h->sequence_parameter_sets[0]->scaling_matrix4[0][i], 12) << i;
}

TEST(H264Pps, ValuesAndTheSecondChromaOffset) {
    Decoder d;
    ASSERT_EQ(d.sps(Sps{}), 0);
    Pps p;
    p.chroma_offset = -3, p.qp_minus26 = 5, p.ref0 = 4;
    // Something other than -1, so that the check further down proves that storing a set resets it.
    d.h->dequant_pps_id = 7;
    ASSERT_EQ(d.pps(p), 0);
    const PictureParameterSet *s = d.h->picture_parameter_sets[0];
    // The stream holds the value minus 26: 5 + 26 = 31.
    EXPECT_EQ(s->init_qp, 31);
    EXPECT_EQ(s->ref_count[0], 4);
    EXPECT_EQ(s->chroma_qp_index_offset, -3);
    EXPECT_EQ(s->second_chroma_qp_index_offset, -3) << "without the extension Cr takes the Cb offset";
    // With no lists in either set the factors are flat 16.
    EXPECT_EQ(s->scaling_matrix4[5][7], 16);
    EXPECT_EQ(d.h->dequant_pps_id, -1);
    // The High extension's own Cr offset is kept.
    ASSERT_EQ(d.sps(with([](Sps &q) { q.profile = 100; })), 0);
    // Changes build on the earlier values, so chroma_offset is still -3 and differs from the new
    // second offset of 7.
    p.id = 1, p.extension = true, p.transform8x8 = 1, p.second_offset = 7;
    ASSERT_EQ(d.pps(p), 0);
    EXPECT_EQ(d.h->picture_parameter_sets[1]->second_chroma_qp_index_offset, 7);
    EXPECT_EQ(d.h->picture_parameter_sets[1]->chroma_qp_index_offset, -3);
    EXPECT_EQ(d.h->picture_parameter_sets[1]->transform_8x8_mode, 1);
}

TEST(H264Pps, ScalingListsOfTheExtensionAndOfTheSequenceSet) {
    Decoder d;
    ASSERT_EQ(d.sps(with([](Sps &q) { q.profile = 100, q.scaling_first_delta = 4; })), 0);
    // Without the extension the picture set takes the sequence set's lists.
    Pps p;
    ASSERT_EQ(d.pps(p), 0);
    // Any index would do, as the sequence set's first list is 12 throughout.
    EXPECT_EQ(d.h->picture_parameter_sets[0]->scaling_matrix4[0][9], 12);
    // With its own: list 0 default, list 1 all 12, list 2 copies list 1; list 3 from the sequence set
    // (which took the inter default there).
    p.id = 2, p.extension = true, p.scaling = 1;
    ASSERT_EQ(d.pps(p), 0);
    const PictureParameterSet *s = d.h->picture_parameter_sets[2];
    EXPECT_EQ(s->scaling_matrix4[0][0], 6);
    EXPECT_EQ(s->scaling_matrix4[0][15], 42);
    EXPECT_EQ(s->scaling_matrix4[1][5], 12);
    // An absent list copies the one before it within its group, here the 12s of list 1.
    EXPECT_EQ(s->scaling_matrix4[2][5], 12);
    // List 3 opens the inter group, so it falls back to the sequence set's list 3 and not to the
    // 12s of list 2.
    EXPECT_EQ(s->scaling_matrix4[3][0], 10);
}

struct PpsCase {
    const char *name;
    Pps pps;
    bool accepted;
};

Pps pwith(void (*change)(Pps &)) {
    Pps p;
    change(p);
    return p;
}

// Cases run against a state that already holds sequence set 0 and a good picture set.
class PpsRange : public ::testing::TestWithParam<PpsCase> {};

TEST_P(PpsRange, TakenOrRefused) {
    Decoder d;
    ASSERT_EQ(d.sps(Sps{}), 0);
    // A good set with this identifier is stored first; a refused one must leave it.
    Pps good;
    // Identifier 256 maps to slot 0, so there is a stored set to compare with even when the
    // identifier itself is out of range.
    good.id = GetParam().pps.id & 255;
    // Differs from the default of 1 that the cases use, so an overwrite by a refused set would
    // show in the comparison.
    good.ref0 = 3;
    ASSERT_EQ(d.pps(good), 0);
    const PictureParameterSet before = *d.h->picture_parameter_sets[good.id];
    const PpsCase &c = GetParam();
    // An accepted case replaces the good set in the same slot; just the refused ones are compared
    // with the copy.
    EXPECT_EQ(d.pps(c.pps) == 0, c.accepted) << c.name;
    if (!c.accepted) {
        EXPECT_FALSE(g_errors.empty());
        EXPECT_EQ(std::memcmp(d.h->picture_parameter_sets[good.id], &before, sizeof before), 0) << c.name;
    }
}

// The refused values sit just past their limits: a start quantiser of 26 + 26 = 52 where 51 is the
// highest, chroma offsets of 13 and -13 against a range of -12 to 12, and 33 references against
// 32. The unknown_sps case names set 3, which was not sent.
INSTANTIATE_TEST_SUITE_P(
    Cases, PpsRange,
    ::testing::Values(PpsCase{"plain", Pps{}, true}, PpsCase{"id255", pwith([](Pps &p) { p.id = 255; }), true},
                      PpsCase{"id256", pwith([](Pps &p) { p.id = 256; }), false},
                      PpsCase{"unknown_sps", pwith([](Pps &p) { p.sps_id = 3; }), false},
                      PpsCase{"ref32", pwith([](Pps &p) { p.ref1 = 32; }), true},
                      PpsCase{"ref33", pwith([](Pps &p) { p.ref1 = 33; }), false},
                      PpsCase{"bipred3", pwith([](Pps &p) { p.bipred = 3; }), false},
                      PpsCase{"qp52", pwith([](Pps &p) { p.qp_minus26 = 26; }), false},
                      PpsCase{"chroma_offset13", pwith([](Pps &p) { p.chroma_offset = 13; }), false},
                      PpsCase{"second_offset_minus13",
                              pwith([](Pps &p) { p.extension = true, p.second_offset = -13; }), false},
                      PpsCase{"slice_groups", pwith([](Pps &p) { p.slice_groups = 2; }), false},
                      PpsCase{"cabac", pwith([](Pps &p) { p.cabac = 1; }), true}),
    [](const ::testing::TestParamInfo<PpsCase> &info) { return std::string(info.param.name); });

}  // namespace
