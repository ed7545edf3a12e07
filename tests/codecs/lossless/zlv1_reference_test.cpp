// Our ZLV1 streams decode to the source pictures both through our decoder and
// through a second decoder written apart from the codec: the encoder, the
// decoder and that second reading of the format must all agree, for both
// residual codes, both context models, every layout, predicted pictures and
// odd sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "codec/codec_id.h"
#include "codec/pixel_layout.h"
#include "codecs/lossless/zlv1.h"
#include "lossless_helpers.h"
#include "zlv1_reference_helpers.h"

namespace {

using namespace lossless_test;

// Plain int codes, since Case, Frame and EncoderSettings carry the layout as an int. Both
// table-driven tests loop over this list, so a layout added here is covered by the round trips and
// by the damaged streams.
const int kLayouts[] = {PixelLayout::Planar420, PixelLayout::Planar422, PixelLayout::Planar444,
                        PixelLayout::Planar410, PixelLayout::Planar411, PixelLayout::Argb32};

// Mixed keeps what make_frame produced, Flat gives each plane one value, and FlatWithBreaks adds
// isolated odd samples to the flat planes so that long runs also end inside a line.
enum class Content { Mixed, Flat, FlatWithBreaks };

// One stream to encode. coder, context and key_interval reach the encoder unchanged, so negative
// and large values are allowed. content stays last because most brace lists leave it out and rely
// on its default.
struct Case {
    int layout, width, height, coder, context, frames, key_interval;
    Content content = Content::Mixed;
};

// The seed takes in the picture number, width and coder but not the context, so both context
// models are tried on the same pictures.
Frame make_content(const Case &c, int i) {
    Frame f = make_frame(c.layout, c.width, c.height, unsigned(i * 13 + c.width + c.coder));
    if (c.content == Content::Mixed) return f;
    for (int p = 0; p < f.plane_count; p++) {
        std::vector<uint8_t> &pl = f.planes[p];
        // Planes get 60, 90 and 120, so planes that were swapped would not compare equal.
        for (size_t k = 0; k < pl.size(); k++) pl[k] = uint8_t(60 + 30 * p);
        // The breaks shift by 7 samples from picture to picture: in picture 1 they sit at 7, 1004
        // and 2001, with values 7, 236 and 209 (the index modulo 256). At most 996 flat samples
        // lie between two of them.
        if (c.content == Content::FlatWithBreaks)
            for (size_t k = size_t(i) * 7; k < pl.size(); k += 997) pl[k] = uint8_t(k);
    }
    return f;
}

// Argb32 words come back with a top byte of 0; the source's is not coded.
std::string top_bytes(const Frame &f) {
    if (f.layout != PixelLayout::Argb32) return "";
    // Bytes 3, 7, 11 and so on are the top bytes of the words as stored in memory. The first one
    // that is not 0 is reported, and an empty string means none was found.
    for (size_t i = 3; i < f.planes[0].size(); i += 4)
        if (f.planes[0][i]) return "top byte " + std::to_string(f.planes[0][i]) + " at word " + std::to_string(i / 4);
    return "";
}

// A level table as the format needs it: 0 at entry 0, rising by steps of 1
// over entries 0..127 up to top, and odd about entry 128.
std::string level_table_fault(const int8_t *t, int top) {
    if (t[0] != 0) return "entry 0 is " + std::to_string(t[0]);
    // An entry may repeat the one before or exceed it by exactly 1. Together with the check of
    // entry 127 this means every level from 0 to top occurs.
    for (int i = 1; i < 128; i++)
        if (t[i] != t[i - 1] && t[i] != t[i - 1] + 1) return "step at entry " + std::to_string(i);
    if (t[127] != top) return "entry 127 is " + std::to_string(t[127]);
    // Entry 256 - i stands for -i modulo 256: entry 255 mirrors entry 1 and entry 129 mirrors
    // entry 127. Entry 128 would be its own mirror, so it is held against entry 127 separately.
    for (int i = 1; i < 128; i++)
        if (t[256 - i] != -t[i]) return "entry " + std::to_string(256 - i) + " is not the mirror";
    if (t[128] != -t[127]) return "entry 128 is not the mirror";
    return "";
}

// The key picture's header says what the encoder was asked for.
void check_header(const zlv1_reference::Header &h, int layout, int coder, int context) {
    EXPECT_EQ(h.version, 0);
    // Only zero against non-zero is compared, because cases ask for coders such as 7, -1 and 5000.
    EXPECT_EQ(h.coder_kind != 0, coder != 0);
    EXPECT_EQ(h.colour_space, layout == PixelLayout::Argb32 ? 1 : 0);
    EXPECT_EQ(h.chroma_flag, 1);
    EXPECT_EQ(h.transparency_flag, 0);
    int sx = 0, sy = 0;
    if (layout != PixelLayout::Argb32) pixel_layout_chroma_shift(layout, &sx, &sy);
    EXPECT_EQ(h.shift_x, sx);
    EXPECT_EQ(h.shift_y, sy);
    const bool large = context != 0;
    // One more than the largest sum the five tables can give. With fine levels up to 5 and coarse
    // ones up to 2, that sum is 5 * (1 + 11) + 2 * (121 + 605 + 3025) = 7562 for the large model
    // and 5 * (1 + 11 + 121) = 665 for the small one.
    EXPECT_EQ(h.context_count, large ? 7563 : 666);
    const int8_t *F = zlv1_fine_levels, *K = zlv1_coarse_levels;
    for (int i = 0; i < 256; i++) {
        // Each weight is the product of the level counts of the tables before it: 11 fine levels
        // (-5 to 5), 5 coarse ones (-2 to 2), hence 1, 11, 121, 605 and 3025. Every combination of
        // levels thus has its own sum. The small model leaves the last two tables at 0.
        const int want[5] = {F[i], 11 * F[i], large ? 121 * K[i] : 121 * F[i], large ? 605 * K[i] : 0,
                             large ? 3025 * K[i] : 0};
        for (int t = 0; t < 5; t++)
            if (h.quant[t][i] != want[t]) {
                // One wrong weight would spoil nearly a whole table, so the first mismatch ends
                // the check instead of reporting hundreds.
                ADD_FAILURE() << "table " << t << " entry " << i << ": " << h.quant[t][i] << " vs " << want[t];
                return;
            }
    }
}

// Decodes the stream with both decoders and compares each picture with its source. The pictures
// must all have the size of in[0], and there must be at least one. Coverage is added to total,
// which the caller may share between streams. Without coder_and_context the headers are not
// checked. A failed ASSERT leaves only this function; the caller carries on.
void check_stream(const std::vector<Frame> &in, const Stream &s, zlv1_reference::Coverage *total,
                  const int *coder_and_context = nullptr) {
    ASSERT_EQ(s.error, "");
    ASSERT_EQ(s.packets.size(), in.size());
    const int w = in[0].width, h = in[0].height;
    const Decoded ours = decode(CodecIdentifier::Zlv1, w, h, s.extra_data, s.bits_per_sample, s.packets);
    ASSERT_EQ(ours.results.size(), in.size());
    // One decoder serves the whole stream, because predicted pictures build on the statistics left
    // by the pictures before them.
    zlv1_reference::Decoder ref(w, h);
    // results has an entry for every packet but frames only for accepted pictures, so frames needs
    // an index of its own.
    size_t ours_next = 0;
    for (size_t i = 0; i < in.size(); i++) {
        SCOPED_TRACE(testing::Message() << "picture " << i << (s.key[i] ? " (key)" : " (predicted)"));
        Frame mine;
        const int n = ref.decode(s.packets[i], &mine);
        EXPECT_EQ(ref.error(), "");
        EXPECT_FALSE(ref.ran_past_end());
        // The decoder keeps the header of the last key picture, so there is something new to check
        // only at key pictures.
        if (coder_and_context && s.key[i])
            check_header(ref.header(), in[i].layout, coder_and_context[0], coder_and_context[1]);
        EXPECT_EQ(n, int(s.packets[i].size())) << "second decoder's length";
        if (n >= 0) {
            EXPECT_EQ(compare(in[i], mine), "") << "second decoder";
            EXPECT_EQ(top_bytes(mine), "");
        }
        EXPECT_EQ(ours.results[i], int(s.packets[i].size())) << "our decoder's length";
        if (ours.results[i] >= 0 && ours_next < ours.frames.size()) {
            const Frame &f = ours.frames[ours_next++];
            EXPECT_EQ(compare(in[i], f), "") << "our decoder";
            EXPECT_EQ(top_bytes(f), "") << "our decoder";
        }
    }
    // The decoder's counts already span the whole stream, so they are added once, after the loop.
    // The widest run index is a peak and is merged by maximum, not summed.
    const zlv1_reference::Coverage &c = ref.coverage();
    total->key_pictures += c.key_pictures;
    total->predicted_pictures += c.predicted_pictures;
    total->range_residuals += c.range_residuals;
    total->golomb_residuals += c.golomb_residuals;
    total->golomb_escapes += c.golomb_escapes;
    total->run_steps += c.run_steps;
    total->run_ends += c.run_ends;
    total->runs_cut_by_line_end += c.runs_cut_by_line_end;
    total->widest_run_index = std::max(total->widest_run_index, c.widest_run_index);
    total->large_model_pictures += c.large_model_pictures;
    total->small_model_pictures += c.small_model_pictures;
}

void run_case(const Case &c, zlv1_reference::Coverage *total) {
    SCOPED_TRACE(testing::Message() << "layout " << c.layout << " " << c.width << "x" << c.height << " coder "
                                    << c.coder << " context " << c.context << " key interval " << c.key_interval);
    std::vector<Frame> in;
    for (int i = 0; i < c.frames; i++) in.push_back(make_content(c, i));
    EncoderSettings st;
    st.name = "zlv1";
    st.layout = c.layout;
    st.width = c.width, st.height = c.height;
    st.coder = c.coder, st.context = c.context, st.key_interval = c.key_interval;
    const Stream s = encode(st, in);
    const int expected[2] = {c.coder, c.context};
    check_stream(in, s, total, expected);
    // The test for 0 comes first and keeps the remainder from dividing by zero. The sign of the
    // interval does not matter: with -2, pictures 0, 2 and 4 are key pictures.
    for (size_t i = 0; i < s.key.size(); i++)
        EXPECT_EQ(s.key[i], c.key_interval == 0 || int(i) % c.key_interval == 0) << "picture " << i;
}

TEST(Zlv1Reference, TwoDecodersAgreeWithTheSourceOnEveryLayoutCoderModelAndSize) {
    std::vector<Case> cases;
    const int sizes[][2] = {{1, 1}, {17, 13}, {330, 190}};
    for (int layout : kLayouts)
        for (int coder : {0, 1})
            for (int context : {0, 1}) {
                // Four pictures at interval 3 make pictures 0 and 3 key pictures, so each stream
                // also returns from predicted pictures to a key picture.
                for (auto &sz : sizes) cases.push_back({layout, sz[0], sz[1], coder, context, 4, 3});
                // Every picture a key picture, and a key picture followed by
                // predicted pictures only.
                cases.push_back({layout, 17, 13, coder, context, 2, 0});
                cases.push_back({layout, 17, 13, coder, context, 2, 1});
                cases.push_back({layout, 23, 9, coder, context, 5, 100});
                cases.push_back({layout, 23, 9, coder, context, 5, -2});
                // Flat planes keep the run mode going over whole lines.
                cases.push_back({layout, 2000, 6, coder, context, 2, 2, Content::FlatWithBreaks});
                // A plane one sample wide ends its line after every sample, the shortest line a
                // run can meet.
                cases.push_back({layout, 1, 40, coder, context, 2, 2, Content::Flat});
            }
    // Any non-zero coder kind means the range coder, any non-zero context
    // set the large model.
    cases.push_back({PixelLayout::Planar420, 17, 13, 2, 3, 3, 2});
    cases.push_back({PixelLayout::Argb32, 17, 13, 7, 0, 3, 2});
    cases.push_back({PixelLayout::Planar422, 17, 13, -1, -2, 3, 2});
    cases.push_back({PixelLayout::Planar444, 17, 13, 5000, 0, 3, 2});
    zlv1_reference::Coverage total;
    for (const Case &c : cases) run_case(c, &total);

    // The table went through every path of both residual codes.
    EXPECT_GT(total.key_pictures, 0);
    EXPECT_GT(total.predicted_pictures, 0);
    EXPECT_GT(total.range_residuals, 0);
    EXPECT_GT(total.golomb_residuals, 0);
    EXPECT_GT(total.golomb_escapes, 0);
    EXPECT_GT(total.run_steps, 0);
    EXPECT_GT(total.run_ends, 0);
    EXPECT_GT(total.runs_cut_by_line_end, 0);
    // A peak over all cases, so a single stream that reaches index 9 is enough.
    EXPECT_GT(total.widest_run_index, 8);
    EXPECT_GT(total.large_model_pictures, 0);
    EXPECT_GT(total.small_model_pictures, 0);
}

// check_header builds its expected values from these same tables and would follow a change in
// them. Their shape is therefore pinned here, along with the tops 5 and 2 on which the weights and
// context counts there depend.
TEST(Zlv1Reference, LevelTablesHaveTheShapeTheHeaderCodingNeeds) {
    EXPECT_EQ(level_table_fault(zlv1_fine_levels, 5), "");
    EXPECT_EQ(level_table_fault(zlv1_coarse_levels, 2), "");
}

TEST(Zlv1Reference, FullHdPicturesAgree) {
    zlv1_reference::Coverage total;
    run_case({PixelLayout::Planar420, 1920, 1080, 0, 1, 1, 0}, &total);
    run_case({PixelLayout::Argb32, 1920, 1080, 1, 0, 1, 0}, &total);
}

// Key pictures may change the residual code and the context model within one
// stream; the later headers replace the earlier ones and the contexts grow.
TEST(Zlv1Reference, KeyPicturesThatChangeCoderAndModelAgree) {
    const int w = 45, h = 21;
    std::vector<Frame> in;
    Stream joined;
    // Coder and context pairs. The model goes small, large, large, small, so the contexts both
    // grow and shrink, and the coder changes at every join.
    const int settings[][2] = {{0, 0}, {1, 1}, {0, 1}, {1, 0}};
    for (auto &cfg : settings) {
        std::vector<Frame> part;
        // in grows only after part is complete, so the seeds run from 0 to 7 and no picture
        // repeats.
        for (int i = 0; i < 2; i++) part.push_back(make_frame(PixelLayout::Planar422, w, h, unsigned(in.size() + i)));
        EncoderSettings st;
        st.name = "zlv1";
        st.layout = PixelLayout::Planar422;
        st.width = w, st.height = h;
        // With two pictures per part, interval 10 gives one key picture and one predicted picture.
        // Each part can follow another because it opens with a key picture; the four parts give
        // the 4 and 4 expected below.
        st.coder = cfg[0], st.context = cfg[1], st.key_interval = 10;
        const Stream s = encode(st, part);
        ASSERT_EQ(s.error, "");
        for (size_t i = 0; i < part.size(); i++) {
            in.push_back(part[i]);
            joined.packets.push_back(s.packets[i]);
            joined.key.push_back(s.key[i]);
        }
    }
    zlv1_reference::Coverage total;
    check_stream(in, joined, &total);
    EXPECT_EQ(total.key_pictures, 4);
    EXPECT_EQ(total.predicted_pictures, 4);
}

// Streams that are not what the encoder made (damaged bytes, a predicted
// picture after another picture than its own) are still read one way only:
// whatever both decoders accept from a key picture on, they decode alike.
TEST(Zlv1Reference, DamagedStreamsThatBothAcceptDecodeAlike) {
    // The fixed seed repeats the same damage on every run, so a failing trial can be found again
    // from its trace.
    std::mt19937 rng(11);
    long compared = 0;
    for (int layout : kLayouts)
        for (int coder : {0, 1})
            for (int context : {0, 1}) {
                const int w = 24, h = 16;
                std::vector<Frame> in;
                for (int i = 0; i < 3; i++) in.push_back(make_frame(layout, w, h, unsigned(i + 3)));
                EncoderSettings st;
                st.name = "zlv1";
                st.layout = layout;
                st.width = w, st.height = h;
                st.coder = coder, st.context = context, st.key_interval = 10;
                const Stream s = encode(st, in);
                ASSERT_EQ(s.error, "");
                for (int trial = 0; trial < 60; trial++) {
                    std::vector<std::vector<uint8_t>> packets = s.packets;
                    if (trial == 0) {
                        packets.erase(packets.begin() + 1);  // picture 2 after picture 0
                    } else {
                        std::vector<uint8_t> &p = packets[size_t(trial % 3)];
                        // Trials 7, 14 and so on up to 56 cut the packet to between 0 and 99
                        // percent of its length, possibly to nothing. The others flip one to three
                        // bits.
                        if (trial % 7 == 0)
                            p.resize(p.size() * (rng() % 100) / 100);
                        else
                            for (int k = 0, n = 1 + int(rng() % 3); k < n && !p.empty(); k++)
                                p[rng() % p.size()] ^= uint8_t(1u << (rng() % 8));
                    }
                    const Decoded ours = decode(CodecIdentifier::Zlv1, w, h, {}, 0, packets);
                    zlv1_reference::Decoder ref(w, h);
                    size_t next = 0;
                    bool in_step = false;  // both took every picture since the last key picture
                    for (size_t i = 0; i < packets.size(); i++) {
                        Frame mine;
                        const int n = ref.decode(packets[i], &mine);
                        const bool ours_ok = ours.results[i] >= 0;
                        // next must advance for every picture our decoder accepted, compared or
                        // not; otherwise later pictures would be held against the wrong frame.
                        const Frame *theirs = ours_ok && next < ours.frames.size() ? &ours.frames[next++] : nullptr;
                        SCOPED_TRACE(testing::Message() << "layout " << layout << " coder " << coder << " context "
                                                        << context << " trial " << trial << " picture " << i);
                        if (ref.last_was_key()) in_step = true;
                        // The second decoder refuses only what cannot be read at all.
                        if (in_step && theirs) {
                            // The demand goes one way only. The second decoder reads zeros past
                            // the end of a packet, so it may accept a picture that ours refuses.
                            EXPECT_GE(n, 0) << ref.error();
                        }
                        // After a refusal the two decoders may hold different statistics, so
                        // nothing more is compared until the next key picture.
                        if (n < 0 || !theirs) in_step = false;
                        if (!in_step) continue;
                        compared++;
                        EXPECT_EQ(compare(mine, *theirs), "");
                        // The second decoder's length may count zeros read past the packet, so it
                        // is capped first: 102 bytes from a packet of 100 count as 100.
                        EXPECT_EQ(std::min(n, int(packets[i].size())), ours.results[i]);
                    }
                }
            }
    // Guards against passing with hardly anything compared. The 24 combinations offer at most 24 *
    // (59 * 3 + 2) = 4296 pictures, as trial 0 has only two.
    EXPECT_GT(compared, 1000);
}

}  // namespace
