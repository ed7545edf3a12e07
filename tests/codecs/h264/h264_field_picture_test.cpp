// Field pictures: streams of our own field writer (libx264 writes none)
// decoded and compared sample by sample with a model that copies I_PCM
// samples and predicts P/B macroblocks from the field (or frame) the test
// says each reference index must name. The fields each index names follow
// the default list order of fields (frames by frame number or order count,
// taken field by field with alternating parity), reordering by field
// picture numbers, marking of single fields, long-term fields and the
// sliding window over frames; output is whole frames, a lone field filled
// by repeating its lines.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/codec_registry.h"
#include "codec/codec_session.h"
#include "codecs/codec_list.h"
#include "codecs/h264/paff_stream_helpers.h"
#include "codecs/h264/x264_helpers.h"

namespace {

using Packets = std::vector<std::vector<uint8_t>>;

// A field (parity 0 top, 1 bottom) or the whole frame (-1) of model frame `frame`.
struct Source {
    int frame, parity;
};

// One inter macroblock: the vectors and indices written, and the fields the
// indices must name.
struct Motion {
    int lists;  // 1 list 0, 2 list 1, 3 both
    int ref[2];
    int mv[2][2];
    Source source[2];
};

class Stream {
public:
    explicit Stream(const PaffSequence &q) : q_(q) {}
    const PaffSequence &sequence() const { return q_; }

    int new_frame() {
        frames_.push_back(paff_blank_frame(q_));
        return (int)frames_.size() - 1;
    }
    // A picture of I_PCM macroblocks (MBAFF frames: pairs, field pairs where field_pairs says).
    void intra(PaffPicture p, int frame, std::function<bool(int)> field_pairs = nullptr) {
        const int parity = p.structure == 3 ? -1 : p.structure - 1;
        const int rows = p.structure == 3 ? 2 * q_.field_mb_rows : q_.field_mb_rows;
        const bool pairs = p.structure == 3 && q_.mb_aff;
        p.type = p.type == 2 || p.type < 0 ? 2 : p.type;
        for (int y = 0; y < rows; y += pairs ? 2 : 1)
            for (int x = 0; x < q_.mb_width; x++) {
                PaffMacroblock m[2];
                for (int k = 0; k < (pairs ? 2 : 1); k++) {
                    paff_fill_samples(m[k].samples, ++seed_);
                    m[k].field = pairs && field_pairs && field_pairs(x + q_.mb_width * y / 2);
                    p.macroblocks.push_back(m[k]);
                }
                if (pairs)
                    paff_store_pair(&frames_[frame], x, y / 2, m[0].field, m[0].samples, m[1].samples);
                else
                    paff_store(&frames_[frame], parity, x, y, m[0].samples);
            }
        add(p, frame);
    }
    // An intra picture in one slice: I_PCM where pcm(i) says, else 16x16 DC
    // prediction from the neighbours decoded before it.
    void intra_dc(PaffPicture p, int frame, const std::function<bool(int)> &pcm) {
        const int parity = p.structure == 3 ? -1 : p.structure - 1;
        const int rows = p.structure == 3 ? 2 * q_.field_mb_rows : q_.field_mb_rows;
        p.type = 2;
        p.single_slice = true;
        for (int y = 0; y < rows; y++)
            for (int x = 0; x < q_.mb_width; x++) {
                PaffMacroblock m;
                if (pcm(x + q_.mb_width * y)) {
                    paff_fill_samples(m.samples, ++seed_);
                } else {
                    m.kind = PaffKind::IntraDc;
                    paff_predict_dc(frames_[frame], parity, x, y, m.samples);
                }
                paff_store(&frames_[frame], parity, x, y, m.samples);
                p.macroblocks.push_back(m);
            }
        add(p, frame);
    }
    // A P or B picture whose macroblock i moves as motion(i) says.
    void inter(PaffPicture p, int frame, const std::function<Motion(int)> &motion) {
        const int parity = p.structure == 3 ? -1 : p.structure - 1;
        const int rows = p.structure == 3 ? 2 * q_.field_mb_rows : q_.field_mb_rows;
        for (int y = 0; y < rows; y++)
            for (int x = 0; x < q_.mb_width; x++) {
                const Motion mo = motion(x + q_.mb_width * y);
                PaffMacroblock m;
                m.kind = PaffKind::Inter;
                m.lists = mo.lists;
                uint8_t predicted[2][384];
                for (int list = 0; list < 2; list++) {
                    m.ref[list] = mo.ref[list];
                    m.mv[list][0] = mo.mv[list][0];
                    m.mv[list][1] = mo.mv[list][1];
                    if (!(mo.lists & (1 << list))) continue;
                    paff_predict(frames_[mo.source[list].frame], mo.source[list].parity, parity, x, y, mo.mv[list][0],
                                 mo.mv[list][1], predicted[list]);
                }
                uint8_t out[384];
                if (mo.lists == 3)
                    paff_average(predicted[0], predicted[1], out);
                else
                    std::memcpy(out, predicted[mo.lists == 1 ? 0 : 1], 384);
                paff_store(&frames_[frame], parity, x, y, out);
                p.macroblocks.push_back(m);
            }
        add(p, frame);
    }
    // The last row of every pair repeats the decoded one (a lone field).
    void double_lines(int frame, int decoded_parity) {
        PlanarFrame &f = frames_[frame];
        for (int plane = 0; plane < 3; plane++) {
            const int width = plane ? f.width / 2 : f.width, rows = plane ? f.height / 2 : f.height;
            for (int y = 1 - decoded_parity; y < rows; y += 2)
                std::memcpy(&f.planes[plane][(size_t)y * width], &f.planes[plane][(size_t)(y - 1 + 2 * decoded_parity) * width],
                            (size_t)width);
        }
    }
    const Packets &packets() const { return packets_; }
    // The packets with both fields of a frame in one (as containers store them).
    Packets packets_by_frame() const {
        Packets out;
        for (size_t i = 0; i < packets_.size(); i++) {
            if (i > 0 && frame_of_packet_[i] == frame_of_packet_[i - 1] && frame_of_packet_[i] >= 0)
                out.back().insert(out.back().end(), packets_[i].begin(), packets_[i].end());
            else
                out.push_back(packets_[i]);
        }
        return out;
    }
    const PlanarFrame &frame(int i) const { return frames_[(size_t)i]; }

private:
    void add(const PaffPicture &p, int frame) {
        frame_of_packet_.push_back(p.structure == 3 ? -1 : frame);
        packets_.emplace_back();
        if (packets_.size() == 1) packets_.back() = paff_parameter_sets(q_);
        const std::vector<uint8_t> units = paff_picture(q_, p);
        packets_.back().insert(packets_.back().end(), units.begin(), units.end());
    }

    PaffSequence q_;
    Packets packets_;
    std::vector<int> frame_of_packet_;  // the frame a field packet belongs to, -1 for frames
    std::vector<PlanarFrame> frames_;
    uint32_t seed_ = 0;
};

PaffPicture field(int structure, int type, int frame_num, int poc, bool idr = false) {
    PaffPicture p;
    p.structure = structure;
    p.type = type;
    p.frame_num = frame_num;
    p.poc_lsb = poc;
    p.idr = idr;
    return p;
}
constexpr int TOP = 1, BOTTOM = 2, FRAME = 3;
constexpr int P = 0, B = 1, I = 2;

// Vectors that reach into every fraction and past the picture's edges.
Motion single(int i, int ref, Source source, int list = 0) {
    static constexpr int vectors[][2] = {{0, 0}, {5, -3}, {-37, 22}, {14, 7}, {-2, -61}, {3, 1}, {-9, 10}, {23, -6}};
    const int *v = vectors[i % 8];
    Motion m{};
    m.lists = 1 << list;
    m.ref[list] = ref;
    m.mv[list][0] = v[0];
    m.mv[list][1] = v[1];
    m.source[list] = source;
    return m;
}

struct FieldCase {
    const char *name;
    std::function<void(Stream &, std::vector<int> *shown)> build;
    PaffSequence sequence;
};

void PrintTo(const FieldCase &c, std::ostream *os) { *os << c.name; }

PaffSequence with_refs(int ref_frames, int poc_type = 0, bool mb_aff = false) {
    PaffSequence q;
    q.ref_frames = ref_frames;
    q.poc_type = poc_type;
    q.mb_aff = mb_aff;
    return q;
}

// An intra frame as two fields of I_PCM macroblocks (top first unless bff).
int intra_pair(Stream &s, int frame_num, int poc, bool idr, bool bff = false) {
    const int f = s.new_frame();
    s.intra(field(bff ? BOTTOM : TOP, I, frame_num, poc, idr), f);
    s.intra(field(bff ? TOP : BOTTOM, I, frame_num, poc + 1), f);
    return f;
}

const FieldCase field_cases[] = {
    {"intra_pairs_top_first",
     [](Stream &s, std::vector<int> *shown) {
         *shown = {intra_pair(s, 0, 0, true), intra_pair(s, 1, 4, false)};
     },
     with_refs(2)},
    {"intra_pairs_bottom_first",
     [](Stream &s, std::vector<int> *shown) {
         *shown = {intra_pair(s, 0, 0, true, true), intra_pair(s, 1, 4, false, true)};
     },
     with_refs(2)},
    // The second field of an intra frame predicts from the first.
    {"second_field_predicts_from_the_first",
     [](Stream &s, std::vector<int> *shown) {
         const int f = s.new_frame();
         s.intra(field(TOP, I, 0, 0, true), f);
         s.inter(field(BOTTOM, P, 0, 1), f, [&](int i) { return single(i, 0, {f, 0}); });
         *shown = {f};
     },
     with_refs(1)},
    // Top field of the next frame: same parity first; its bottom field:
    // bottom of the frame before, then its own first field, then the rest.
    {"p_fields_alternate_parity",
     [](Stream &s, std::vector<int> *shown) {
         const int f0 = intra_pair(s, 0, 0, true);
         const int f1 = s.new_frame();
         PaffPicture top = field(TOP, P, 1, 4);
         top.refs[0] = 2;
         s.inter(top, f1, [&](int i) { return single(i, i & 1, {f0, i & 1}); });
         PaffPicture bottom = field(BOTTOM, P, 1, 5);
         bottom.refs[0] = 3;
         const Source order[3] = {{f0, 1}, {f1, 0}, {f0, 0}};
         s.inter(bottom, f1, [&](int i) { return single(i, i % 3, order[i % 3]); });
         *shown = {f0, f1};
     },
     with_refs(2)},
    {"p_fields_order_count_type_2",
     [](Stream &s, std::vector<int> *shown) {
         const int f0 = intra_pair(s, 0, 0, true);
         const int f1 = s.new_frame();
         PaffPicture top = field(TOP, P, 1, 0);
         top.refs[0] = 2;
         s.inter(top, f1, [&](int i) { return single(i, 1 - (i & 1), {f0, 1 - (i & 1)}); });
         s.inter(field(BOTTOM, P, 1, 0), f1, [&](int i) { return single(i, 0, {f0, 1}); });
         *shown = {f0, f1};
     },
     with_refs(2, 2)},
    // One reference frame: the first field of frame 1 pushes frame 0 out,
    // so its second field has only its first field to predict from.
    {"sliding_window_counts_frames",
     [](Stream &s, std::vector<int> *shown) {
         const int f0 = intra_pair(s, 0, 0, true);
         const int f1 = s.new_frame();
         s.inter(field(TOP, P, 1, 4), f1, [&](int i) { return single(i, 0, {f0, 0}); });
         s.inter(field(BOTTOM, P, 1, 5), f1, [&](int i) { return single(i, 0, {f1, 0}); });
         const int f2 = s.new_frame();
         PaffPicture top = field(TOP, P, 2, 8);
         top.refs[0] = 2;
         s.inter(top, f2, [&](int i) { return single(i, i & 1, {f1, i & 1}); });
         s.inter(field(BOTTOM, P, 2, 9), f2, [&](int i) { return single(i, 0, {f2, 0}); });
         *shown = {f0, f1, f2};
     },
     with_refs(1)},
    // Operation 1 from field 2-top takes only the bottom field of frame 0
    // (picture number 2 * 0 of the other parity: difference 5).
    {"marking_one_field_unused",
     [](Stream &s, std::vector<int> *shown) {
         const int f0 = intra_pair(s, 0, 0, true);
         const int f1 = intra_pair(s, 1, 4, false);
         const int f2 = s.new_frame();
         PaffPicture top = field(TOP, P, 2, 8);
         top.adaptive = true;
         top.operations = {{1, 4}};
         s.inter(top, f2, [&](int i) { return single(i, 0, {f1, 0}); });
         PaffPicture bottom = field(BOTTOM, P, 2, 9);
         bottom.refs[0] = 4;
         const Source order[4] = {{f1, 1}, {f2, 0}, {f1, 0}, {f0, 0}};
         s.inter(bottom, f2, [&](int i) { return single(i, 3 - (i & 3), order[3 - (i & 3)]); });
         *shown = {f0, f1, f2};
     },
     with_refs(3)},
    // Long-term fields come after the short-term ones, by index; reordering
    // names them by 2 * LongTermFrameIdx + 1 for the current parity.
    {"long_term_fields_and_reordering",
     [](Stream &s, std::vector<int> *shown) {
         const int f0 = s.new_frame();
         PaffPicture first = field(TOP, I, 0, 0, true);
         first.long_term = true;
         s.intra(first, f0);
         PaffPicture second = field(BOTTOM, I, 0, 1);
         second.adaptive = true;
         second.operations = {{6, 0}};
         s.intra(second, f0);
         const int f1 = intra_pair(s, 1, 4, false);
         const int f2 = s.new_frame();
         PaffPicture top = field(TOP, P, 2, 8);
         top.refs[0] = 4;
         const Source order[4] = {{f1, 0}, {f1, 1}, {f0, 0}, {f0, 1}};
         s.inter(top, f2, [&](int i) { return single(i, i & 3, order[i & 3]); });
         PaffPicture bottom = field(BOTTOM, P, 2, 9);
         bottom.refs[0] = 2;
         bottom.reorder[0] = {{2, 1}};  // long-term field 1: frame 0's bottom field
         const Source reordered[2] = {{f0, 1}, {f1, 1}};
         s.inter(bottom, f2, [&](int i) { return single(i, i & 1, reordered[i & 1]); });
         *shown = {f0, f1, f2};
     },
     with_refs(3)},
    // Short-term reordering by field picture numbers: from 2-top (current
    // number 5), frame 0's bottom field is number 0 (difference 5), its top 1.
    {"reordering_by_field_numbers",
     [](Stream &s, std::vector<int> *shown) {
         const int f0 = intra_pair(s, 0, 0, true);
         const int f1 = intra_pair(s, 1, 4, false);
         const int f2 = s.new_frame();
         PaffPicture top = field(TOP, P, 2, 8);
         top.refs[0] = 3;
         top.reorder[0] = {{0, 4}, {1, 0}};  // number 0 (frame 0 bottom), then 1 (frame 0 top)
         const Source order[3] = {{f0, 1}, {f0, 0}, {f1, 0}};
         s.inter(top, f2, [&](int i) { return single(i, i % 3, order[i % 3]); });
         s.intra(field(BOTTOM, I, 2, 9), f2);
         *shown = {f0, f1, f2};
     },
     with_refs(3)},
    // B fields between two frames: list 0 by order count downwards, list 1
    // upwards, each field by field from the current parity.
    {"b_fields",
     [](Stream &s, std::vector<int> *shown) {
         const int f0 = intra_pair(s, 0, 0, true);
         const int f1 = s.new_frame();
         s.inter(field(TOP, P, 1, 8), f1, [&](int i) { return single(i, 0, {f0, 0}); });
         s.inter(field(BOTTOM, P, 1, 9), f1, [&](int i) { return single(i, 0, {f0, 1}); });
         const int f2 = s.new_frame();
         for (int parity = 0; parity < 2; parity++) {
             PaffPicture b = field(parity ? BOTTOM : TOP, B, 2, 4 + parity);
             b.nal_ref_idc = 0;
             b.refs[0] = b.refs[1] = 4;
             // List 0: f0 (own parity, other), f1 (own, other); list 1 the frames swapped.
             auto in = [&](int list, int index) {
                 const int frame = (index >> 1) ^ list ? f1 : f0;
                 return Source{frame, (index & 1) ^ parity};
             };
             s.inter(b, f2, [&](int i) {
                 Motion m = single(i, i & 3, in(0, i & 3));
                 m.lists = 1 + (i % 3);
                 const Motion other = single(i + 3, (i + 1) & 3, in(1, (i + 1) & 3), 1);
                 m.ref[1] = other.ref[1];
                 m.mv[1][0] = other.mv[1][0];
                 m.mv[1][1] = other.mv[1][1];
                 m.source[1] = other.source[1];
                 return m;
             });
         }
         *shown = {f0, f2, f1};
     },
     with_refs(2)},
    {"b_fields_order_count_type_1",
     [](Stream &s, std::vector<int> *shown) {
         const int f0 = intra_pair(s, 0, 0, true);
         const int f1 = s.new_frame();
         s.inter(field(TOP, P, 1, 0), f1, [&](int i) { return single(i, 0, {f0, 0}); });
         s.inter(field(BOTTOM, P, 1, 0), f1, [&](int i) { return single(i, 0, {f0, 1}); });
         const int f2 = s.new_frame();
         for (int parity = 0; parity < 2; parity++) {
             PaffPicture b = field(parity ? BOTTOM : TOP, B, 2, 0);
             b.nal_ref_idc = 0;
             b.refs[0] = b.refs[1] = 2;
             s.inter(b, f2, [&](int i) {
                 Motion m = single(i, i & 1, {f0, (i & 1) ^ parity});
                 m.lists = 3;
                 m.ref[1] = 1 - (i & 1);
                 m.mv[1][0] = -m.mv[0][1];
                 m.mv[1][1] = m.mv[0][0];
                 m.source[1] = {f1, (1 - (i & 1)) ^ parity};
                 return m;
             });
         }
         *shown = {f0, f2, f1};
     },
     [] {
         PaffSequence q = with_refs(2, 1);
         q.offset_for_non_ref_pic = -2;  // B frame 2: order counts 2 and 3, between 0/1 and 4/5
         return q;
     }()},
    // Intra prediction inside a field reads the same field's neighbours
    // (the rows above are two frame rows up).
    {"intra_neighbours_in_fields",
     [](Stream &s, std::vector<int> *shown) {
         for (int order = 0; order < 2; order++) {
             const int f = s.new_frame();
             const int first = order ? BOTTOM : TOP, second = order ? TOP : BOTTOM;
             s.intra_dc(field(first, I, order, 4 * order, order == 0), f, [](int i) { return i % 4 == 0; });
             s.intra_dc(field(second, I, order, 4 * order + 1), f, [](int i) { return i == 4 || i == 2; });
             shown->push_back(f);
         }
     },
     [] {
         PaffSequence q = with_refs(2);
         q.mb_width = 3;
         q.field_mb_rows = 3;
         return q;
     }()},
    // Sixteen reference frames give a field 32 references: every one is there.
    {"thirty_two_field_references",
     [](Stream &s, std::vector<int> *shown) {
         for (int n = 0; n < 16; n++) shown->push_back(intra_pair(s, n, (4 * n) & 63, n == 0));
         const int f = s.new_frame();
         PaffPicture top = field(TOP, P, 16, (4 * 16) & 63);
         top.refs[0] = 32;
         static constexpr int refs[4] = {31, 0, 22, 13};
         s.inter(top, f, [&](int i) { return single(i, refs[i], {15 - refs[i] / 2, refs[i] & 1}); });
         s.intra(field(BOTTOM, I, 16, (4 * 16 + 1) & 63), f);
         shown->push_back(f);
     },
     [] {
         PaffSequence q = with_refs(16);
         q.log2_max_frame_num = 5;
         return q;
     }()},
    // A top field alone between two frames: its bottom lines repeat its own.
    {"lone_field",
     [](Stream &s, std::vector<int> *shown) {
         const int f0 = intra_pair(s, 0, 0, true);
         const int f1 = s.new_frame();
         s.intra(field(TOP, I, 1, 4), f1);
         s.double_lines(f1, 0);
         const int f2 = intra_pair(s, 2, 8, false);
         const int f3 = s.new_frame();
         s.intra(field(BOTTOM, I, 3, 13), f3);
         s.double_lines(f3, 1);
         *shown = {f0, f1, f2, f3};
     },
     with_refs(2)},
    // Frames and field pairs in one sequence: a field pair predicts a frame,
    // which predicts a field pair.
    {"frames_between_field_pairs",
     [](Stream &s, std::vector<int> *shown) {
         const int f0 = intra_pair(s, 0, 0, true);
         const int f1 = s.new_frame();
         PaffPicture frame = field(FRAME, P, 1, 4);
         s.inter(frame, f1, [&](int i) { return single(i, 0, {f0, -1}); });
         const int f2 = s.new_frame();
         PaffPicture top = field(TOP, P, 2, 8);
         top.refs[0] = 2;
         s.inter(top, f2, [&](int i) { return single(i, i & 1, {f1, i & 1}); });
         PaffPicture bottom = field(BOTTOM, P, 2, 9);
         bottom.refs[0] = 3;
         const Source order[3] = {{f1, 1}, {f2, 0}, {f1, 0}};
         s.inter(bottom, f2, [&](int i) { return single(i, i % 3, order[i % 3]); });
         *shown = {f0, f1, f2};
     },
     with_refs(2)},
    // MBAFF frames (field and frame pairs) around a field pair that predicts from them.
    {"mbaff_frames_and_field_pairs",
     [](Stream &s, std::vector<int> *shown) {
         const int f0 = s.new_frame();
         s.intra(field(FRAME, I, 0, 0, true), f0, [](int pair) { return (pair & 1) != 0; });
         const int f1 = s.new_frame();
         PaffPicture top = field(TOP, P, 1, 4);
         top.refs[0] = 2;
         s.inter(top, f1, [&](int i) { return single(i, i & 1, {f0, i & 1}); });
         s.inter(field(BOTTOM, P, 1, 5), f1, [&](int i) { return single(i, 0, {f0, 1}); });
         const int f2 = s.new_frame();
         s.intra(field(FRAME, I, 2, 8), f2, [](int pair) { return pair == 0; });
         *shown = {f0, f1, f2};
     },
     with_refs(2, 0, true)},
};

// With the loop filter on, a field filters as a frame of half its frame's
// height: the same macroblocks (one slice each, filtered across slices, no
// intra edges, vertical vector differences 0 or at least a whole sample,
// where field and frame rules agree) in a top field and in a progressive
// frame, predicting from the same samples, come out alike. The progressive
// path is the one held bit-exact against libx264.
TEST(H264FieldPictureTest, FieldFiltersLikeAFrameOfHalfTheHeight) {
    codec_layer_register_all();
    const Codec *decoder = codec_registry_find_decoder_by_name("h264");
    ASSERT_NE(decoder, nullptr);
    PaffSequence fields;
    fields.mb_width = 3;
    fields.field_mb_rows = 3;
    PaffSequence frames = fields;
    frames.progressive = true;
    static constexpr int vectors[][2] = {{0, 0}, {5, -4}, {-37, 20}, {14, 8}, {-2, -60}, {3, 4}, {-9, 12}, {23, -8}, {7, 0}};
    auto inter = [&](int structure, int frame_num, int poc, int deblocking_idc) {
        PaffPicture p;
        p.structure = structure;
        p.type = 0;
        p.frame_num = frame_num;
        p.poc_lsb = poc;
        p.deblocking_idc = deblocking_idc;
        for (int i = 0; i < 9; i++) {
            PaffMacroblock m;
            m.kind = PaffKind::Inter;
            m.mv[0][0] = vectors[i][0];
            m.mv[0][1] = vectors[i][1];
            p.macroblocks.push_back(m);
        }
        return p;
    };
    auto intra = [&](int structure, int frame_num, int poc, bool idr, uint32_t seed) {
        PaffPicture p;
        p.structure = structure;
        p.frame_num = frame_num;
        p.poc_lsb = poc;
        p.idr = idr;
        for (int i = 0; i < 9; i++) {
            PaffMacroblock m;
            // Smooth content, where the filter's thresholds let it act.
            for (int k = 0; k < 384; k++) {
                const int x = k < 256 ? k % 16 : k % 8, y = k < 256 ? k / 16 : (k % 64) / 8;
                m.samples[k] = (uint8_t)(90 + 3 * x + 2 * y + (int)((seed + (uint32_t)(7 * i + 3 * k)) % 5) +
                                         (int)(seed % 11) + 4 * i);
            }
            p.macroblocks.push_back(m);
        }
        return p;
    };
    {
        const int idc = 0;
        // Fields: an intra pair, then a P top field from the top field before.
        std::vector<std::vector<uint8_t>> field_packets(1, paff_parameter_sets(fields));
        auto append = [](std::vector<uint8_t> *to, const std::vector<uint8_t> &units) {
            to->insert(to->end(), units.begin(), units.end());
        };
        append(&field_packets[0], paff_picture(fields, intra(1, 0, 0, true, 100)));
        field_packets.push_back(paff_picture(fields, intra(2, 0, 1, false, 200)));
        field_packets.push_back(paff_picture(fields, inter(1, 1, 4, idc)));
        field_packets.push_back(paff_picture(fields, intra(2, 1, 5, false, 300)));
        // Frames: the top field's samples as an intra frame, then the same P macroblocks.
        std::vector<std::vector<uint8_t>> frame_packets(1, paff_parameter_sets(frames));
        append(&frame_packets[0], paff_picture(frames, intra(3, 0, 0, true, 100)));
        frame_packets.push_back(paff_picture(frames, inter(3, 1, 2, idc)));
        std::vector<PlanarFrame> ours_fields, ours_frames;
        ASSERT_TRUE(decode_packets_with(decoder, field_packets, [&](const Picture &picture, const CodecSession &s) {
            ours_fields.push_back(copy_picture(picture, s.width, s.height));
        }));
        ASSERT_TRUE(decode_packets_with(decoder, frame_packets, [&](const Picture &picture, const CodecSession &s) {
            ours_frames.push_back(copy_picture(picture, s.width, s.height));
        }));
        ASSERT_EQ(ours_fields.size(), 2u);
        ASSERT_EQ(ours_frames.size(), 2u);
        // The P top field's rows against the P frame.
        const PlanarFrame &f = ours_fields[1], &g = ours_frames[1];
        int differing = 0, filtered = 0;
        for (int plane = 0; plane < 3; plane++) {
            const int width = plane ? f.width / 2 : f.width, rows = plane ? g.height / 2 : g.height;
            for (int y = 0; y < rows; y++)
                for (int x = 0; x < width; x++)
                    differing += f.planes[plane][(size_t)(2 * y) * width + x] != g.planes[plane][(size_t)y * width + x];
        }
        // The filter did run: the frame differs from its unfiltered self.
        std::vector<std::vector<uint8_t>> unfiltered(frame_packets);
        unfiltered[1] = paff_picture(frames, inter(3, 1, 2, 1));
        std::vector<PlanarFrame> plain;
        ASSERT_TRUE(decode_packets_with(decoder, unfiltered, [&](const Picture &picture, const CodecSession &s) {
            plain.push_back(copy_picture(picture, s.width, s.height));
        }));
        ASSERT_EQ(plain.size(), 2u);
        for (int plane = 0; plane < 3; plane++) filtered += plain[1].planes[plane] != g.planes[plane];
        EXPECT_EQ(differing, 0);
        EXPECT_GT(filtered, 0);
    }
}

// Two indices naming one field are one reference picture to the loop
// filter: macroblocks alternating between them filter as if they all used
// the first (the field lists index fields, not the two fields of a frame).
TEST(H264FieldPictureTest, OneFieldUnderTwoIndicesFiltersAsOne) {
    codec_layer_register_all();
    const Codec *decoder = codec_registry_find_decoder_by_name("h264");
    ASSERT_NE(decoder, nullptr);
    PaffSequence q;
    q.mb_width = 3;
    q.field_mb_rows = 3;
    std::vector<PlanarFrame> out[2];
    for (int alternate = 0; alternate < 2; alternate++) {
        std::vector<std::vector<uint8_t>> packets(1, paff_parameter_sets(q));
        for (int k = 0; k < 2; k++) {
            PaffPicture p;
            p.structure = 1 + k;
            p.idr = k == 0;
            p.poc_lsb = k;
            for (int i = 0; i < 9; i++) {
                PaffMacroblock m;
                for (int n = 0; n < 384; n++) m.samples[n] = (uint8_t)(100 + (n % 16) * 2 + (n / 16) % 16 + 5 * i);
                p.macroblocks.push_back(m);
            }
            const std::vector<uint8_t> units = paff_picture(q, p);
            packets[0].insert(packets[0].end(), units.begin(), units.end());
        }
        PaffPicture p;
        p.structure = 1;
        p.type = 0;
        p.frame_num = 1;
        p.poc_lsb = 2;
        p.deblocking_idc = 0;
        p.refs[0] = 2;
        // Frame 0's top field (number 1 from current number 3) at index 0, and again (a whole cycle on) at 1.
        p.reorder[0] = {{0, 1}, {0, 31}};
        for (int i = 0; i < 9; i++) {
            PaffMacroblock m;
            m.kind = PaffKind::Inter;
            m.ref[0] = alternate ? (i & 1) : 0;
            m.mv[0][0] = 4;
            m.mv[0][1] = -8;
            p.macroblocks.push_back(m);
        }
        packets.push_back(paff_picture(q, p));
        PaffPicture bottom;
        bottom.structure = 2;
        bottom.frame_num = 1;
        bottom.poc_lsb = 3;
        for (int i = 0; i < 9; i++) bottom.macroblocks.push_back(PaffMacroblock{});
        packets.push_back(paff_picture(q, bottom));
        ASSERT_TRUE(decode_packets_with(decoder, packets, [&](const Picture &picture, const CodecSession &s) {
            out[alternate].push_back(copy_picture(picture, s.width, s.height));
        }));
        ASSERT_EQ(out[alternate].size(), 2u);
    }
    EXPECT_EQ(first_difference(out[1][1], out[0][1]).plane, -1);
}

class H264FieldPictureCaseTest : public ::testing::TestWithParam<FieldCase> {};

TEST_P(H264FieldPictureCaseTest, FramesMatchTheModel) {
    const FieldCase &c = GetParam();
    codec_layer_register_all();
    const Codec *decoder = codec_registry_find_decoder_by_name("h264");
    ASSERT_NE(decoder, nullptr);
    Stream stream(c.sequence);
    std::vector<int> shown;
    c.build(stream, &shown);
    // A packet per field, and a packet per frame holding both its fields.
    for (int packing = 0; packing < 2; packing++) {
        std::vector<PlanarFrame> ours;
        const Packets packets = packing ? stream.packets_by_frame() : stream.packets();
        ASSERT_TRUE(decode_packets_with(decoder, packets, [&](const Picture &picture, const CodecSession &session) {
            ours.push_back(copy_picture(picture, session.width, session.height));
        }));
        ASSERT_EQ(ours.size(), shown.size()) << (packing ? "frame packets" : "field packets");
        for (size_t i = 0; i < ours.size(); i++) {
            const SampleDifference d = first_difference(ours[i], stream.frame(shown[i]));
            EXPECT_EQ(d.plane, -1) << c.name << (packing ? ", frame packets" : ", field packets") << ": picture " << i
                                   << " (frame " << shown[i] << ") differs first in plane " << d.plane << " at ("
                                   << d.x << ", " << d.y << "): " << d.ours << " against " << d.theirs;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, H264FieldPictureCaseTest, ::testing::ValuesIn(field_cases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
