// Reference marking and reference lists on a decoder state of hand-made
// pictures: the memory management operations and the sliding window, the
// default P and B orders, reordering commands, the weight tables and the
// temporal direct scaling.
#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <vector>

#include "codec/bit_writer.h"
#include "codec/media_enums.h"
#include "codecs/h264/h264_internal.h"

namespace {

// The state comes from calloc, so it has to go back through free. The default deleter would call
// delete on memory that new did not allocate.
struct StateFree {
    void operator()(H264DecoderState *h) const { std::free(h); }
};

// A zeroed decoder state with 48 pictures to mark. A test calls begin for each picture and then
// finish, which runs the marking; the helpers below turn the resulting tables into plain numbers
// to compare.
struct Fixture {
    std::unique_ptr<H264DecoderState, StateFree> state{
        static_cast<H264DecoderState *>(std::calloc(1, sizeof(H264DecoderState)))};
    // The reference tables keep pointers to these elements, so the vector must not be resized once
    // a picture has begun.
    std::vector<CodecPicture> pictures = std::vector<CodecPicture>(48);
    // One byte per picture, used only for its address: planes[0] identifies the picture, and no
    // samples are read through it.
    uint8_t planes[48] = {};
    std::vector<uint8_t> bits = std::vector<uint8_t>(256);
    // Initialised from state, so it must stay declared after it.
    H264DecoderState *h = state.get();

    Fixture() {
        // Frame numbers wrap at 1 << 4 = 16, which matches the max_pic_num of 16 the list tests
        // set.
        h->active_sps.log2_max_frame_num = 4;
        h->active_sps.ref_frame_count = 4;
        h->s.picture_structure = 3;
        for (size_t i = 0; i < pictures.size(); i++) pictures[i].picture.planes[0] = &planes[i];
    }
    // Picture i as the current one, a reference with frame_num and POC.
    CodecPicture *begin(int i, int frame_num, int poc) {
        CodecPicture *p = &pictures[i];
        p->picture.is_reference = 3;
        p->frame_num = frame_num;
        p->display_order = poc;
        h->s.this_picture_ref = p;
        // The frame number is held in the state as well as in the picture, and the two have to
        // agree when marking runs.
        h->frame_num = frame_num;
        return p;
    }
    // Finishes the current picture with the given operations, or the sliding window.
    void finish(std::initializer_list<MemoryOperation> ops = {}, bool sliding = true) {
        // Three ways to finish: no arguments lets the sliding window choose the operations, a list
        // gives them explicitly, and an empty list with sliding false runs the marking with none,
        // so the older pictures stay.
        if (ops.size() == 0 && sliding) {
            h264_sliding_window_operations(h);
        } else {
            int n = 0;
            for (const MemoryOperation &op : ops) h->memory_operations[n++] = op;
            // Set even for an empty list, otherwise the operations of the picture before would run
            // a second time.
            h->memory_operation_count = n;
        }
        execute_h264_reference_marking(h);
    }
    std::vector<int> short_term_frame_nums() const {
        std::vector<int> out;
        for (int i = 0; i < h->short_term_count; i++) out.push_back(h->short_term_references[i]->frame_num);
        return out;
    }
    std::vector<int> long_term_indices() const {
        std::vector<int> out;
        // Long-term slots can have gaps, for example 2 and 15 occupied with nothing between, so
        // all 16 are checked instead of stopping at long_term_count.
        for (int i = 0; i < 16; i++)
            if (h->long_term_references[i]) out.push_back(i);
        return out;
    }
    int index_of(const CodecPicture &entry) const {
        // Entries of ref_list are picture objects of their own, not pointers into the vector, so
        // they are matched by plane address. An entry that matches no picture gives -1.
        for (size_t i = 0; i < pictures.size(); i++)
            if (entry.picture.planes[0] == pictures[i].picture.planes[0]) return (int)i;
        return -1;
    }
    std::vector<int> list(int l) const {
        std::vector<int> out;
        for (int i = 0; i < h->ref_count[l]; i++) out.push_back(index_of(h->ref_list[l][i]));
        return out;
    }
    // Bits for the slice's reader (ue/se/u(1) written by the test), zero-padded.
    BitWriter writer;
    // The writer may fill 240 of the 256 bytes; the last 16 stay zero behind whatever a test
    // writes.
    void start_bits() { bitwriter_init(&writer, bits.data(), (int64_t)bits.size() - 16); }
    void end_bits() {
        bitwriter_put_bit(&writer, 1);  // stop bit
        // Must come before the byte count is taken, so that bits still held by the writer reach
        // the buffer and are counted for the reader.
        bitwriter_flush(&writer);
        bitreader_init(&h->s.bit_reader, bits.data(), bitwriter_byte_count(&writer));
    }
};

TEST(H264ReferenceMarkingTest, SlidingWindowOfOneReferenceKeepsOnlyTheLatest) {
    Fixture f;
    f.h->active_sps.ref_frame_count = 1;
    for (int n = 0; n < 4; n++) {
        f.begin(n, n, 2 * n);
        f.finish();
    }
    EXPECT_EQ(f.short_term_frame_nums(), std::vector<int>({3}));
    // Leaving the list is not enough: the mark must be cleared too, since the picture pool takes
    // an entry again only once it is unmarked.
    for (int n = 0; n < 3; n++) EXPECT_EQ(f.pictures[n].picture.is_reference, 0) << n;
}

// Adaptive commands may leave more references than the sequence allows (a
// long-term picture kept beside a full window): the window then shrinks the
// short-term list back under the limit instead of letting it grow for ever
// and run the picture pool dry.
TEST(H264ReferenceMarkingTest, SlidingWindowShrinksAnOverfullList) {
    Fixture f;
    f.h->active_sps.ref_frame_count = 2;
    for (int n = 0; n < 3; n++) {
        f.begin(n, n, 2 * n);
        f.finish({}, false);  // adaptive marking without operations keeps every picture
    }
    f.begin(3, 3, 6);
    f.finish({MemoryOperation{6, 0, 0, 0}});  // current to long-term 0: four references now
    for (int n = 4; n < 12; n++) {
        // From here the window has work to do: at picture 4 the short-term pictures 2, 1 and 0 all
        // have to go at once, leaving picture 4 beside long-term 0 to meet the limit of 2.
        f.begin(n, n & 15, 2 * n);
        f.finish();
        EXPECT_LE(f.h->short_term_count + f.h->long_term_count, 2) << "after picture " << n;
    }
    // The long-term picture takes one of the two places for good, so one short-term picture
    // remains, the latest.
    EXPECT_EQ(f.short_term_frame_nums(), std::vector<int>({11}));
    EXPECT_EQ(f.long_term_indices(), std::vector<int>({0}));
}

struct MarkingCase {
    const char *name;
    std::vector<MemoryOperation> ops;  // on the fifth picture, after four short-term and long-term 2, 15
    std::vector<int> short_term;       // frame_nums afterwards, newest first
    std::vector<int> long_term;        // occupied indices afterwards
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failures instead
// of the raw bytes of the struct.
void PrintTo(const MarkingCase &c, std::ostream *os) { *os << c.name; }

class H264MarkingOperationTest : public ::testing::TestWithParam<MarkingCase> {};

TEST_P(H264MarkingOperationTest, ListsAfterTheOperations) {
    const MarkingCase &c = GetParam();
    Fixture f;
    // At most eight pictures are held here, well under 16, so whatever leaves the lists does so
    // because of an operation.
    f.h->active_sps.ref_frame_count = 16;
    for (int n = 0; n < 6; n++) {
        f.begin(n, n, 2 * n);
        f.finish({}, false);
    }
    // frame_num 4 and 5 become long-term 2 and 15.
    f.begin(6, 6, 12);
    // The fields are the operation, the short-term frame_num and the long-term value: {3, 4, 2, 0}
    // moves frame_num 4 to long-term index 2.
    f.finish({MemoryOperation{3, 4, 2, 0}, MemoryOperation{3, 5, 15, 0}});
    // The expected rows are written against exactly this starting state, so the test stops here if
    // the setup went wrong.
    ASSERT_EQ(f.short_term_frame_nums(), std::vector<int>({6, 3, 2, 1, 0}));
    ASSERT_EQ(f.long_term_indices(), std::vector<int>({2, 15}));
    // The operations of the case run while picture 7 is current, with short-term 6, 3, 2, 1, 0 and
    // long-term 2 and 15 already held.
    f.begin(7, 7, 14);
    std::vector<MemoryOperation> ops = c.ops;
    // Stored directly because finish takes an initializer_list, which cannot be made from a
    // vector.
    for (size_t i = 0; i < ops.size(); i++) f.h->memory_operations[i] = ops[i];
    f.h->memory_operation_count = (int)ops.size();
    execute_h264_reference_marking(f.h);
    EXPECT_EQ(f.short_term_frame_nums(), c.short_term);
    EXPECT_EQ(f.long_term_indices(), c.long_term);
    // The counter is kept apart from the slots, so replacing an occupied index or emptying one
    // must leave it equal to the number of slots in use.
    EXPECT_EQ(f.h->long_term_count, (int)c.long_term.size());
    // Every picture that left the lists lost its mark; every one in them kept it.
    for (int n = 0; n < 8; n++) {
        const CodecPicture *p = &f.pictures[n];
        bool listed = false;
        for (int i = 0; i < f.h->short_term_count; i++) listed = listed || f.h->short_term_references[i] == p;
        for (int i = 0; i < 16; i++) listed = listed || f.h->long_term_references[i] == p;
        // Checked in both directions: a listed picture without its mark could be overwritten by
        // the pool, and a marked picture outside the lists would hold its entry for ever.
        EXPECT_EQ(p->picture.is_reference != 0, listed) << "picture " << n;
    }
}

// Picture 7 joins the short-term list unless its operation makes it long-term. {3, 1, 2} puts
// picture 1 into slot 2 in place of picture 4, so the occupied indices look unchanged. For
// operation 4 the third field is how many indices stay allowed: 15 keeps 0 to 14 and drops only
// 15, while 0 drops every one.
const MarkingCase marking_cases[] = {
    {"none", {}, {7, 6, 3, 2, 1, 0}, {2, 15}},
    {"short_term_unused", {{1, 2, 0}}, {7, 6, 3, 1, 0}, {2, 15}},
    {"missing_short_term_is_no_error", {{1, 9, 0}}, {7, 6, 3, 2, 1, 0}, {2, 15}},
    {"long_term_unused", {{2, 0, 15}}, {7, 6, 3, 2, 1, 0}, {2}},
    {"short_to_long_replaces_the_index", {{3, 1, 2}}, {7, 6, 3, 2, 0}, {2, 15}},
    {"short_to_long_of_a_missing_picture_empties_the_index", {{3, 9, 2}}, {7, 6, 3, 2, 1, 0}, {15}},
    {"max_long_term_0_releases_all", {{4, 0, 0}}, {7, 6, 3, 2, 1, 0}, {}},
    {"max_long_term_15_releases_only_15", {{4, 0, 15}}, {7, 6, 3, 2, 1, 0}, {2}},
    // The current picture stays, and counts as frame_num 0 from then on.
    {"all_unused", {{5, 0, 0}}, {0}, {}},
    {"current_to_long_term", {{6, 0, 4}}, {6, 3, 2, 1, 0}, {2, 4, 15}},
    {"current_replaces_long_term", {{6, 0, 2}}, {6, 3, 2, 1, 0}, {2, 15}},
};

// The case name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Operations, H264MarkingOperationTest, ::testing::ValuesIn(marking_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(H264ReferenceMarkingTest, ReleasedPictureWaitingForOutputKeepsMarkOne) {
    Fixture f;
    f.begin(0, 0, 0);
    f.finish();
    // Picture 0 still waits for output when operation 1 releases it. Its mark drops from 3 to 1
    // instead of 0, which keeps the pool from reusing its planes before it has been shown.
    f.h->delayed_pictures[0] = &f.pictures[0];
    f.begin(1, 1, 2);
    f.finish({MemoryOperation{1, 0, 0, 0}});
    EXPECT_EQ(f.pictures[0].picture.is_reference, 1);
    f.h->delayed_pictures[0] = nullptr;
    // With nothing waiting for output, the same release clears the mark completely.
    release_h264_reference(f.h, &f.pictures[1]);
    EXPECT_EQ(f.pictures[1].picture.is_reference, 0);
}

TEST(H264ReferenceMarkingTest, SecondPictureWithTheSameFrameNumReplacesTheFirst) {
    Fixture f;
    f.begin(0, 5, 0);
    f.finish();
    f.begin(1, 5, 2);
    f.finish();
    // The sequence allows four references, so it is the equal frame_num, not the window, that
    // removes the first picture.
    ASSERT_EQ(f.h->short_term_count, 1);
    EXPECT_EQ(f.h->short_term_references[0], &f.pictures[1]);
    EXPECT_EQ(f.pictures[0].picture.is_reference, 0);
}

TEST(H264ReferenceMarkingTest, ShortTermListStopsAtThirtyTwo) {
    Fixture f;
    // Raises the wrap to 256 so that frame numbers 0 to 39 stay distinct.
    f.h->active_sps.log2_max_frame_num = 8;
    for (int n = 0; n < 40; n++) {
        f.begin(n, n, 2 * n);
        f.finish({}, false);
    }
    EXPECT_EQ(f.h->short_term_count, 32);
    // The newest, 39, is at index 0, so the last slot holds 39 - 31 = 8, and picture 7 is the
    // latest one pushed out.
    EXPECT_EQ(f.h->short_term_references[31]->frame_num, 8);
    EXPECT_EQ(f.pictures[7].picture.is_reference, 0);
}

// Reference lists ---------------------------------------------------------

struct ListFixture : Fixture {
    // Short-term pictures take entries from 10 upwards, the long-term one is entry 30 and the
    // current picture is entry 0, so the numbers in an expected list show where each entry came
    // from.
    int next_held = 10;
    // Short-term pictures by frame_num (newest first as given) with their POCs.
    void hold(std::initializer_list<std::pair<int, int>> short_term, int long_term_index = -1, int long_term_poc = 0) {
        for (const auto &[frame_num, poc] : short_term) {
            CodecPicture *p = &pictures[next_held++];
            p->picture.is_reference = 3;
            p->frame_num = frame_num;
            p->display_order = poc;
            // Fills the table directly without running the marking, so the order given by the
            // caller is the order the list builder sees.
            h->short_term_references[h->short_term_count++] = p;
        }
        if (long_term_index >= 0) {
            CodecPicture *p = &pictures[30];
            p->picture.is_reference = 3;
            p->long_term = 1;
            p->display_order = long_term_poc;
            h->long_term_references[long_term_index] = p;
            h->long_term_count = 1;
        }
    }
    // The slice bits must be written before this call, because h264_build_reference_lists reads
    // the reordering flags from the reader. It applies them to the default order made just before,
    // and its result, 0 or -1, is passed on.
    int build(int type, int count0, int count1, int current_poc) {
        begin(0, 9, current_poc);
        h->slice_type = type;
        h->list_count = type == PictureType::Bidirectional ? 2 : 1;
        h->ref_count[0] = count0;
        h->ref_count[1] = count1;
        h->curr_pic_num = 9;
        h->max_pic_num = 16;
        h->direct_spatial_mv_pred = 1;
        h264_build_default_reference_lists(h);
        return h264_build_reference_lists(h);
    }
};

TEST(H264ReferenceListTest, PredictedListIsShortTermNewestFirstThenLongTerm) {
    ListFixture f;
    f.hold({{7, 14}, {6, 12}, {5, 10}}, 2, 0);  // pictures 10, 11, 12; long-term 30
    f.start_bits();
    // A zero flag means no reordering commands, so the default order stands. A P slice has one
    // list and so one flag.
    bitwriter_put_bit(&f.writer, 0);
    f.end_bits();
    ASSERT_EQ(f.build(PictureType::Predicted, 4, 1, 16), 0);
    EXPECT_EQ(f.list(0), std::vector<int>({10, 11, 12, 30}));
}

struct BListCase {
    const char *name;
    std::vector<int> pocs;  // short-term pictures 10, 11, ... with these POCs
    int count0, count1;
    std::vector<int> list0, list1;
};

void PrintTo(const BListCase &c, std::ostream *os) { *os << c.name; }

class H264BListTest : public ::testing::TestWithParam<BListCase> {};

TEST_P(H264BListTest, DefaultOrderAroundTheCurrentPicture) {
    const BListCase &c = GetParam();
    ListFixture f;
    // Frame numbers simply count up, since the order of B lists comes from the POC distance to the
    // current picture, which is at 8.
    for (size_t i = 0; i < c.pocs.size(); i++) f.hold({{(int)i, c.pocs[i]}});
    f.start_bits();
    // One reordering flag for each of the two lists.
    bitwriter_put_bit(&f.writer, 0);
    bitwriter_put_bit(&f.writer, 0);
    f.end_bits();
    ASSERT_EQ(f.build(PictureType::Bidirectional, c.count0, c.count1, 8), 0);
    EXPECT_EQ(f.list(0), c.list0);
    EXPECT_EQ(f.list(1), c.list1);
}

// In both_sides, list 0 takes the POCs below 8 going down (4, 0) and then 16, while list 1 starts
// with 16. With every picture on one side both lists come out the same, so the first two entries
// of list 1 are swapped: {11, 10} becomes {10, 11}.
const BListCase b_list_cases[] = {
    {"both_sides", {0, 4, 16}, 3, 3, {11, 10, 12}, {12, 11, 10}},
    {"all_before_swaps_list1", {0, 4}, 2, 2, {11, 10}, {10, 11}},
    {"all_after_swaps_list1", {12, 20}, 2, 2, {10, 11}, {11, 10}},
    // One list-1 entry, or lists of different lengths, are not identical lists: no swap.
    {"single_list1_entry_no_swap", {0, 4}, 2, 1, {11, 10}, {11}},
    {"different_lengths_no_swap", {0, 4}, 1, 2, {11}, {11, 10}},
};

INSTANTIATE_TEST_SUITE_P(Rows, H264BListTest, ::testing::ValuesIn(b_list_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(H264ReferenceListTest, ReorderingMovesThePictureAndAMissingOneBecomesTheCurrentPicture) {
    ListFixture f;
    f.hold({{8, 16}, {7, 14}, {6, 12}});  // pictures 10, 11, 12; current frame_num 9
    f.start_bits();
    bitwriter_put_bit(&f.writer, 1);
    bitwriter_put_ue(&f.writer, 0);  // subtract: 9 - 3 = 6
    bitwriter_put_ue(&f.writer, 2);
    bitwriter_put_ue(&f.writer, 0);  // subtract: 6 - 3 = 3, not held
    bitwriter_put_ue(&f.writer, 2);
    // Command 3 ends the list of commands.
    bitwriter_put_ue(&f.writer, 3);
    f.end_bits();
    ASSERT_EQ(f.build(PictureType::Predicted, 3, 1, 18), 0);
    // The first command moves picture 12 to the front, giving 12, 10, 11. The missing picture then
    // overwrites index 1 with the current picture without shifting the rest, so 10 is lost and 11
    // keeps its place.
    EXPECT_EQ(f.list(0), std::vector<int>({12, 0, 11}));
}

// A difference of a whole max_pic_num names the predicted picture again:
// how an encoder puts one picture twice in a list (for two weights).
TEST(H264ReferenceListTest, ReorderingByAWholeCycleRepeatsThePicture) {
    ListFixture f;
    f.hold({{8, 16}, {7, 14}, {6, 12}});
    f.start_bits();
    bitwriter_put_bit(&f.writer, 1);
    bitwriter_put_ue(&f.writer, 0);
    bitwriter_put_ue(&f.writer, 0);  // 9 - 1 = 8
    bitwriter_put_ue(&f.writer, 0);
    bitwriter_put_ue(&f.writer, 15);  // 8 - 16 = 8 again
    bitwriter_put_ue(&f.writer, 3);
    f.end_bits();
    ASSERT_EQ(f.build(PictureType::Predicted, 3, 1, 18), 0);
    // The second insertion finds no later copy of picture 10 to close up, so 12 falls off the end
    // of the three entries.
    EXPECT_EQ(f.list(0), std::vector<int>({10, 10, 11}));
}

TEST(H264ReferenceListTest, ReorderingPastTheListIsRefused) {
    ListFixture f;
    f.hold({{8, 16}});
    f.start_bits();
    bitwriter_put_bit(&f.writer, 1);
    bitwriter_put_ue(&f.writer, 0);
    bitwriter_put_ue(&f.writer, 0);
    // The second command would fill index 1 of a list with one entry. That is what is refused; a
    // picture that is not held is no error, as the reordering test above shows.
    bitwriter_put_ue(&f.writer, 0);
    bitwriter_put_ue(&f.writer, 0);
    bitwriter_put_ue(&f.writer, 3);
    f.end_bits();
    EXPECT_EQ(f.build(PictureType::Predicted, 1, 1, 18), -1);
}

TEST(H264ReferenceListTest, TemporalDirectScaleAndImplicitWeights) {
    ListFixture f;
    f.hold({{1, 0}, {2, 16}});
    f.start_bits();
    bitwriter_put_bit(&f.writer, 0);
    bitwriter_put_bit(&f.writer, 0);
    f.end_bits();
    // The steps of build are written out here because this test needs a current POC of 4 and
    // temporal direct mode, while build always selects spatial.
    f.begin(0, 9, 4);
    f.h->slice_type = PictureType::Bidirectional;
    f.h->list_count = 2;
    f.h->ref_count[0] = f.h->ref_count[1] = 1;
    f.h->curr_pic_num = 9;
    f.h->max_pic_num = 16;
    f.h->direct_spatial_mv_pred = 0;
    h264_build_default_reference_lists(f.h);
    ASSERT_EQ(h264_build_reference_lists(f.h), 0);
    // tb 4, td 16: tx = (16384 + 8) / 16 = 1024, (4 * 1024 + 32) >> 6 = 64.
    EXPECT_EQ(f.h->dist_scale_factor[0], 64);
    h264_compute_implicit_weights(f.h);
    EXPECT_EQ(f.h->use_weight, 2);
    // The list 1 share is the scale factor divided by four, 64 >> 2 = 16, and list 0 gets the rest
    // of 64. The reference at POC 0 is nearer to 4 than the one at 16, so it weighs more.
    EXPECT_EQ(f.h->implicit_weight[0][0], 64 - 16);
    // At equal distances the single pair weighs nothing.
    f.h->s.this_picture_ref->display_order = 8;
    h264_compute_implicit_weights(f.h);
    EXPECT_EQ(f.h->use_weight, 0);
}

struct WeightCase {
    const char *name;
    int luma_denom, chroma_denom, weight, offset;
    int result, use_weight;
};

void PrintTo(const WeightCase &c, std::ostream *os) { *os << c.name; }

class H264WeightTableTest : public ::testing::TestWithParam<WeightCase> {};

// A P slice of one reference whose luma weight flag is set.
TEST_P(H264WeightTableTest, ExplicitTable) {
    const WeightCase &c = GetParam();
    Fixture f;
    f.h->slice_type = PictureType::Predicted;
    f.h->ref_count[0] = 1;
    f.start_bits();
    bitwriter_put_ue(&f.writer, (uint32_t)c.luma_denom);
    bitwriter_put_ue(&f.writer, (uint32_t)c.chroma_denom);
    bitwriter_put_bit(&f.writer, 1);
    bitwriter_put_se(&f.writer, c.weight);
    bitwriter_put_se(&f.writer, c.offset);
    // The chroma flag is off, so chroma gets its default weight of 1 << chroma_denom, for example
    // 8 for a denominator of 3.
    bitwriter_put_bit(&f.writer, 0);
    f.end_bits();
    EXPECT_EQ(h264_parse_prediction_weights(f.h), c.result);
    // After a refusal only the return value is checked, so use_weight in the refused rows has no
    // effect.
    if (c.result == 0) {
        EXPECT_EQ(f.h->use_weight, c.use_weight);
        EXPECT_EQ(f.h->luma_weight[0][0], c.weight);
        EXPECT_EQ(f.h->chroma_weight[0][0][1], 1 << c.chroma_denom);
    }
}

// In the first row 32 is 1 << 5 with offset 0, which leaves samples unchanged, so use_weight stays
// 0 although the flag was sent. The others mark the limits: 127 is accepted, 128 and -129 are not.
const WeightCase weight_cases[] = {
    {"defaults_leave_weighting_off", 5, 3, 32, 0, 0, 0},
    {"weight_and_offset", 6, 3, 40, -3, 0, 1},
    {"largest_denominator", 7, 7, 127, 127, 0, 1},
    // A denominator of 8 or more would shift samples past their width.
    {"luma_denominator_8_refused", 8, 0, 1, 0, -1, 0},
    {"chroma_denominator_huge_refused", 0, 4000, 1, 0, -1, 0},
    {"weight_128_refused", 6, 0, 128, 0, -1, 0},
    {"offset_below_minus_128_refused", 6, 0, 64, -129, -1, 0},
};

INSTANTIATE_TEST_SUITE_P(Rows, H264WeightTableTest, ::testing::ValuesIn(weight_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
