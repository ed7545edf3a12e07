// VC-1 streams written by the test-side writer, reconstructed by the test's
// own reference model, and decoded by our decoder for an exact comparison.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>

#include "codec/codec.h"
#include "codec/codec_calls.h"
#include "codec/codec_id.h"
#include "codec/codec_registry.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/picture_pool.h"
#include "vc1_writer.h"

// Defined in the codec layer and declared here by hand. run_case calls it before looking up a
// decoder, once per case, so repeated registration has to be harmless.
void codec_layer_register_all();

namespace {

using namespace vc1_test;

// A small linear congruential generator, kept in the test so that a seed gives the same pictures
// on every platform. Unsigned arithmetic wraps modulo 2^32 by definition. The order of draws is
// part of the test data: one extra call shifts every later value of that picture. C++ leaves the
// evaluation order of arguments open, so keep two draws out of one argument list.
struct Rng {
    uint32_t s;
    explicit Rng(uint32_t seed) : s(seed * 2654435761u + 7) {}
    // Both bounds are inclusive, so next(0, 3) has four outcomes. hi must not be below lo; hi ==
    // lo - 1 would divide by zero.
    int next(int lo, int hi) {
        s = s * 1664525u + 1013904223u;
        // The low bits of a generator with a power-of-two modulus repeat after short periods, so
        // the lowest eight are dropped before the remainder is taken.
        return lo + int((s >> 8) % uint32_t(hi - lo + 1));
    }
};

// A few AC events with small levels, the last ones sparse.
std::vector<Coef> random_events(Rng &r, int max_pos, int count, int max_level) {
    // pos counts the coefficient positions used so far; an event takes its zero run plus one for
    // the level itself.
    std::vector<Coef> ev;
    int pos = 0;
    for (int i = 0; i < count; i++) {
        const int run = r.next(0, 3);
        // The level would land on index pos + run, which must stay below max_pos. With max_pos 16
        // and pos 14, a run of 1 fills the last index 15 and a run of 2 ends the list. The first
        // run is at most 3, so a count of 1 or more yields at least one event for the block sizes
        // used here.
        if (pos + run >= max_pos) break;
        pos += run + 1;
        // Magnitude and sign are drawn apart so that a level of zero cannot come out; the zero
        // levels some cases need are written by hand with escape mode 3.
        int level = r.next(1, max_level);
        if (r.next(0, 1)) level = -level;
        // The third field is the escape mode to force; 0 forces none.
        ev.push_back({run, level, 0});
    }
    return ev;
}

// Intra macroblocks with DC differentials and AC events from a seed.
void fill_intra(PictureDesc &p, int mbs, uint32_t seed, int max_level = 4, int acpred_every = 0) {
    // Resizes the macroblock list and fills it, leaving the picture's kind and header fields as
    // the caller set them.
    Rng r(seed);
    p.mbs.resize(size_t(mbs));
    for (int i = 0; i < mbs; i++) {
        MbDesc &m = p.mbs[size_t(i)];
        // The first operand also guards the remainder: with acpred_every 0 the division is not
        // reached. A value of 2 marks macroblocks 0, 2, 4 and so on.
        m.ac_pred = acpred_every && i % acpred_every == 0;
        for (int k = 0; k < 6; k++) {
            m.block[k].dc = r.next(-12, 12);
            // Three blocks in four get AC events. The limit is 63, not 64, because the DC
            // coefficient travels separately in dc.
            if (r.next(0, 3)) m.block[k].ac = random_events(r, 63, r.next(1, 6), max_level);
        }
    }
}


// Builds the residual of one coded inter block. The events go into one, two or four parts
// according to the transform, and whichever branch runs, at least one part is filled, so a block
// built here has something to code.
BlockDesc random_inter(Rng &r, int transform, int max_level = 3) {
    BlockDesc b;
    b.transform = transform;
    if (transform == T8x8) {
        // An inter block has no separate DC, so all 64 positions are open to events.
        b.part[0] = random_events(r, 64, r.next(1, 6), max_level);
    } else if (transform == T4x4) {
        // The mask starts at 1 so that at least one 4x4 quarter is coded; a mask of 5 fills
        // quarters 0 and 2 and leaves 1 and 3 empty.
        int mask = r.next(1, 15);
        for (int j = 0; j < 4; j++)
            if (mask & (1 << j)) b.part[j] = random_events(r, 16, r.next(1, 3), max_level);
    } else {
        // The two remaining transforms split the block into halves of 32 coefficients, and at most
        // one half is left empty.
        const int which = r.next(0, 2);  // both, first only, second only
        if (which != 2) b.part[0] = random_events(r, 32, r.next(1, 4), max_level);
        if (which != 1) b.part[1] = random_events(r, 32, r.next(1, 4), max_level);
    }
    return b;
}

// Bits to be combined with |. They shape the macroblocks but do not set up the headers that allow
// them: PVarTT and PFixedTT go with vstransform in the sequence, PFour with MvMixed as the mode
// (or as mvmode2 under intensity compensation), and PMquant with dquantfrm and dqprofile 3 set by
// the case. b_picture reads just PIntra, PVarTT and PBigMv.
enum PFlags {
    PIntra = 1,      // some intra macroblocks
    PSkip = 2,       // some skipped macroblocks
    PFour = 4,       // some four-vector macroblocks (mixed mode)
    PVarTT = 8,      // transform chosen per block (ttmbf 0)
    PFixedTT = 16,   // every block of the picture's TTFRM type
    PBigMv = 32,     // large differentials
    PMquant = 64,    // per-macroblock quantisers (all-macroblock DQUANT)
};

// A P picture over mbs macroblocks with differentials, residuals, intra,
// skipped and four-vector macroblocks as the flags ask.
PictureDesc p_picture(int pqindex, int mbs, uint32_t seed, int flags, int mvmode = MvQuarter, int ttfrm = -1) {
    // Picture-wide choices are drawn first, then the macroblocks in raster order. Many draws
    // happen whether or not their value is used, but those behind a flag do not, so changing the
    // flags of a case also changes the rest of its picture.
    Rng r(seed);
    PictureDesc p;
    p.kind = KindP;
    p.pqindex = pqindex;
    p.mvmode = mvmode;
    p.mvtab = r.next(0, 3);
    p.cbptab = r.next(0, 3);
    p.transacfrm = r.next(0, 2);
    p.transdctab = r.next(0, 1);
    // Clearing ttmbf says that no transform type holds for the whole picture, so the types are
    // sent lower down.
    if (flags & PVarTT) p.ttmbf = 0;
    if (flags & PFixedTT) p.ttfrm = r.next(0, 3);
    // An explicit ttfrm replaces the drawn type before any block is built, so with PFixedTT the
    // blocks follow the requested type.
    if (ttfrm >= 0) p.ttfrm = ttfrm;
    p.mbs.resize(size_t(mbs));
    const int spread = flags & PBigMv ? 40 : 5;
    for (int i = 0; i < mbs; i++) {
        MbDesc &m = p.mbs[size_t(i)];
        // One draw out of ten decides the macroblock: 0 and 1 skipped, 2 intra, 7 to 9 four
        // vectors. When the matching flag is clear, the number falls through to an ordinary
        // one-vector macroblock.
        const int kind = r.next(0, 9);
        m.dmv[0][0] = r.next(-spread, spread);
        m.dmv[0][1] = r.next(-spread, spread);
        for (int h = 0; h < 4; h++) m.hybrid_pick_a[h] = r.next(0, 1);
        m.ac_pred = r.next(0, 1);
        if (flags & PMquant) m.mquant = r.next(1, 31);
        if ((flags & PSkip) && kind < 2) {
            m.skipped = 1;
            // A skipped macroblock can still be of the four-vector type, where the four predicted
            // vectors are used without differentials. It gets no residual, hence the continue.
            m.four_mv = (flags & PFour) && r.next(0, 1);
            continue;
        }
        if ((flags & PIntra) && kind == 2) {
            // A whole intra macroblock fills all six blocks here and must not reach the inter
            // residual code below.
            m.intra = 1;
            for (int k = 0; k < 6; k++) {
                m.block[k].dc = r.next(-20, 20);
                if (r.next(0, 1)) m.block[k].ac = random_events(r, 63, r.next(1, 4), 3);
            }
            continue;
        }
        int tt = T8x8;
        // Blocks have to use the type declared in the picture header, since nothing lower down
        // would tell the decoder of another one.
        if (flags & PFixedTT) tt = p.ttfrm;
        // When set, one transform type serves the whole macroblock and ttmb_mb_level signals that;
        // otherwise each coded block draws its own type below.
        const bool same = r.next(0, 1);
        if (flags & PVarTT) {
            tt = r.next(0, 3);
            m.ttmb_mb_level = same;
        }
        if ((flags & PFour) && kind >= 7) {
            m.four_mv = 1;
            for (int k = 0; k < 4; k++) {
                m.dmv4[k][0] = r.next(-spread, spread);
                m.dmv4[k][1] = r.next(-spread, spread);
                // Under PIntra about one luma block in four of a four-vector macroblock turns
                // intra, which mixes intra and predicted blocks inside one macroblock.
                m.block_intra[k] = (flags & PIntra) && r.next(0, 3) == 0;
                if (m.block_intra[k]) {
                    m.block[k].dc = r.next(-20, 20);
                    if (r.next(0, 1)) m.block[k].ac = random_events(r, 63, r.next(1, 3), 3);
                }
            }
        }
        for (int k = 0; k < 6; k++) {
            // Luma blocks already filled as intra must keep their content. The test on k comes
            // first because block_intra is indexed here by luma block, 0 to 3, while k also runs
            // over the two chroma blocks.
            if (k < 4 && m.block_intra[k]) continue;
            if (r.next(0, 2) == 0) continue;  // not coded
            const int t = (flags & PVarTT) && !same ? r.next(0, 3) : tt;
            m.block[k] = random_inter(r, t);
            // No flag marks a chroma block as intra in this description: its mode follows from the
            // luma blocks. The DC is therefore supplied in advance for every coded block.
            m.block[k].dc = r.next(-20, 20);  // used when the block turns intra
        }
    }
    return p;
}


// A B picture: each macroblock direct, skipped, intra, or predicted
// backward, forward or from both references with small differentials.
PictureDesc b_picture(int pqindex, int mbs, uint32_t seed, int bfraction, int flags = 0) {
    // bfraction is an index into the table of fractions, not the fraction itself: 0 stands for
    // 1/2, 1 for 1/3 and 4 for 3/4. The case must send this picture after both of its references.
    Rng r(seed);
    PictureDesc p;
    p.kind = KindB;
    p.pqindex = pqindex;
    p.bfraction = bfraction;
    p.bmv_quarter = r.next(0, 3) != 0;
    p.mvtab = r.next(0, 3);
    p.cbptab = r.next(0, 3);
    p.transacfrm = r.next(0, 2);
    p.transdctab = r.next(0, 1);
    if (flags & PVarTT) p.ttmbf = 0;
    p.mbs.resize(size_t(mbs));
    for (int i = 0; i < mbs; i++) {
        MbDesc &m = p.mbs[size_t(i)];
        // Out of twelve values, 0 and 1 give direct, 2 and 3 skipped, and 4 intra if PIntra is
        // set. The rest are predicted as btype says.
        const int kind = r.next(0, 11);
        m.btype = r.next(0, 2);
        // Both differentials are drawn whatever btype turns out to be, so a macroblock predicted
        // from two references finds its second one ready.
        for (int d = 0; d < 2; d++) {
            const int spread = flags & PBigMv ? 24 : 3;
            m.dmv[d][0] = r.next(-spread, spread);
            m.dmv[d][1] = r.next(-spread, spread);
        }
        m.ac_pred = r.next(0, 1);
        // Direct macroblocks carry on to the residual code below; direct removes the vector
        // differentials, not the coefficients. Direct and skipped are not combined by this
        // generator.
        if (kind < 2) m.direct = 1;
        if (kind == 2 || kind == 3) m.skipped = 1;
        if (kind == 4 && (flags & PIntra)) {
            m.intra = 1;
            for (int k = 0; k < 6; k++) {
                m.block[k].dc = r.next(-20, 20);
                if (r.next(0, 1)) m.block[k].ac = random_events(r, 63, r.next(1, 4), 3);
            }
            continue;
        }
        // btype and the differentials stay set on a skipped macroblock, but it leaves without any
        // coded block.
        if (m.skipped) continue;
        const bool same = r.next(0, 1);
        const int tt = (flags & PVarTT) ? r.next(0, 3) : T8x8;
        m.ttmb_mb_level = same;
        for (int k = 0; k < 6; k++) {
            if (r.next(0, 2) == 0) continue;
            m.block[k] = random_inter(r, (flags & PVarTT) && !same ? r.next(0, 3) : tt);
        }
    }
    return p;
}

// Result of one decoding run. An empty error means that the session opened and no packet was
// refused; frames holds tight copies in the order the decoder put them out.
struct Decoded {
    std::string error;
    std::vector<Frame> frames;
};

// Opens a session for the codec, feeds it the packets in coded order, drains it and closes it. The
// caller must have checked that a decoder is registered. On a refused packet the frames gathered
// so far are still returned along with the error.
Decoded decode(int codec_id, const SequenceParams &seq, const std::vector<uint8_t> &extra,
               const std::vector<std::vector<uint8_t>> &packets) {
    Decoded d;
    const Codec *codec = codec_registry_find_decoder(codec_id);
    CodecSession *s = codec_session_alloc_for_type(MediaType::Video);
    codec_session_set_dimensions(s, seq.width, seq.height);
    std::vector<uint8_t> ex(extra);
    // Sixteen zero bytes follow the extra data so that a bit reader fetching whole words stays
    // inside the buffer, while the size given to the session counts just the real bytes. The
    // session points into ex, which must live until after the close.
    ex.resize(extra.size() + 16, 0);
    s->extra_data = ex.data();
    s->extra_data_size = int(extra.size());
    if (codec_session_open(s, codec) < 0) {
        d.error = "open failed";
        std::free(s);
        return d;
    }
    // Copies the visible area of a picture row by row, because line_sizes may be larger than the
    // width. The copies stay valid once the decoder moves on or the session is closed. Chroma
    // planes are half size in both directions (4:2:0).
    auto take = [&](const Picture &pic) {
        Frame f;
        f.width = seq.width;
        f.height = seq.height;
        for (int p = 0; p < 3; p++) {
            const int w = p ? seq.width / 2 : seq.width, h = p ? seq.height / 2 : seq.height;
            for (int y = 0; y < h; y++) {
                // Widening y before the multiplication keeps the row offset out of int range
                // limits and works for negative line sizes too.
                const uint8_t *row = pic.planes[p] + ptrdiff_t(y) * pic.line_sizes[p];
                f.planes[p].insert(f.planes[p].end(), row, row + w);
            }
        }
        d.frames.push_back(f);
    };
    for (size_t i = 0; i < packets.size(); i++) {
        std::vector<uint8_t> padded(packets[i]);
        // The packet gets 64 zero bytes of padding for readers that look ahead, but its true size
        // is what is passed below.
        padded.resize(packets[i].size() + 64, 0);
        Picture pic{};
        int got = 0;
        const int r = codec_session_decode_video(s, &pic, &got, padded.data(), int(packets[i].size()));
        if (r < 0) {
            d.error = "packet " + std::to_string(i) + " refused";
            break;
        }
        // A packet need not yield a picture at once: a reference picture is held back until it is
        // known whether B pictures shown before it follow.
        if (got) take(pic);
    }
    // An empty packet asks for the picture still held back. Without this step the last reference
    // picture of a stream would be missing from frames. It is left out after an error.
    if (d.error.empty()) {
        Picture pic{};
        int got = 0;
        codec_session_decode_video(s, &pic, &got, nullptr, 0);
        if (got) take(pic);
    }
    // Closing releases what the session holds inside; the session structure itself is freed
    // afterwards.
    codec_session_close(s);
    std::free(s);
    return d;
}

// Returns an empty string for equal frames, otherwise a description of the first difference in
// raster order, luma first.
std::string compare(const Frame &a, const Frame &b) {
    for (int p = 0; p < 3; p++) {
        // Sizes must agree before the loop, which indexes b with the range of a.
        if (a.planes[p].size() != b.planes[p].size()) return "plane sizes differ";
        // The index is turned back into a position with the plane's own width. In a 48-wide luma
        // plane, sample 100 is x 4, y 2; in its 24-wide chroma plane it is x 4, y 4.
        const int w = p ? a.width / 2 : a.width;
        for (size_t i = 0; i < a.planes[p].size(); i++)
            if (a.planes[p][i] != b.planes[p][i])
                return "plane " + std::to_string(p) + " differs at x " + std::to_string(int(i) % w) + " y " +
                       std::to_string(int(i) / w) + ": decoded " + std::to_string(a.planes[p][i]) + ", reference " +
                       std::to_string(b.planes[p][i]);
    }
    return "";
}

// A named stream: make receives default sequence parameters and an empty list, changes the
// parameters the case needs and appends the pictures in coded order.
struct Case {
    const char *name;
    std::function<void(SequenceParams &, std::vector<PictureDesc> &)> make;
};

// Writes the case and, when the decoder exists, compares its output; false
// when there is no decoder to compare with.
bool run_case(const Case &c) {
    SequenceParams seq;
    std::vector<PictureDesc> pics;
    c.make(seq, pics);
    // The model takes the sequence parameters, so make has to finish before it is built.
    Vc1Model model(seq);
    std::vector<std::vector<uint8_t>> packets;
    for (const PictureDesc &p : pics) {
        packets.push_back(model.write_picture(p));
        EXPECT_TRUE(model.error.empty()) << c.name << ": " << model.error;
        // The failure is already recorded. Returning true keeps run_cases from reporting it as a
        // missing decoder.
        if (!model.error.empty()) return true;
    }
    // Pictures leave the model in display order, so the last reference is released here; output()
    // is complete only after this call. The check below expects one output picture for each
    // written one, skipped pictures included.
    model.finish();
    EXPECT_EQ(model.output().size(), pics.size()) << c.name;
    codec_layer_register_all();
    // Profile 3 is the advanced profile, which has its own codec identifier; the simple and main
    // profiles go under the other one.
    const int id = seq.profile == 3 ? CodecIdentifier::Vc1 : CodecIdentifier::Wmv3;
    if (!codec_registry_find_decoder(id)) return false;
    const Decoded d = decode(id, seq, model.extra_data(), packets);
    EXPECT_EQ(d.error, "") << c.name;
    EXPECT_EQ(d.frames.size(), model.output().size()) << c.name;
    // The size check above does not stop the test, so the loop is bounded by the shorter list.
    for (size_t i = 0; i < d.frames.size() && i < model.output().size(); i++) {
        const std::string diff = compare(d.frames[i], model.output()[i]);
        EXPECT_EQ(diff, "") << c.name << ", output picture " << i;
        if (!diff.empty()) break;  // later pictures predict from this one
    }
    return true;
}

// The array size is deduced, so adding a case to a table needs no other change. This is a void
// function because GTEST_SKIP returns from the function it stands in.
template <size_t N>
void run_cases(const Case (&cases)[N]) {
    bool decoded = true;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // run_case stands on the left so that it runs for every case; with the operands swapped,
        // the first false would short-circuit the remaining ones.
        decoded = run_case(c) && decoded;
    }
    if (!decoded) GTEST_SKIP() << "streams written; no VC-1 decoder to compare with yet";
}

// mbs must equal the macroblock count of the sequence, width / 16 times height / 16: a 48x32
// picture needs 6.
PictureDesc intra(int pqindex, int mbs, uint32_t seed) {
    PictureDesc p;
    p.kind = KindI;
    p.pqindex = pqindex;
    fill_intra(p, mbs, seed);
    return p;
}

// Each picture has its own seed, so pictures in a case differ in content. Where a case sets no
// size, the default of 2x2 macroblocks applies.
const Case kIntraCases[] = {
    {"main profile, 2x2 macroblocks, pq 4",
     []([[maybe_unused]] SequenceParams &s, std::vector<PictureDesc> &v) { v.push_back(intra(4, 4, 1)); }},
    {"simple profile, 3x2 macroblocks",
     []([[maybe_unused]] SequenceParams &s, std::vector<PictureDesc> &v) {
         s.profile = 0;
         s.fastuvmc = 1;
         s.width = 48;
         v.push_back(intra(6, 6, 2));
     }},
    // TRANSACFRM2 / TRANSACFRM pick the luma and chroma coding sets; with
    // PQINDEX above 8 index 0 means the low-motion sets instead of high rate.
    {"coding sets high rate (index 0, pqindex 8)",
     []([[maybe_unused]] SequenceParams &s, std::vector<PictureDesc> &v) { v.push_back(intra(8, 4, 3)); }},
    {"coding sets low motion (index 0, pqindex 12)",
     []([[maybe_unused]] SequenceParams &s, std::vector<PictureDesc> &v) { v.push_back(intra(12, 4, 4)); }},
    {"coding sets high motion (index 1)",
     []([[maybe_unused]] SequenceParams &s, std::vector<PictureDesc> &v) {
         PictureDesc p = intra(6, 4, 5);
         p.transacfrm = p.transacfrm2 = 1;
         v.push_back(p);
     }},
    {"coding sets mid rate (index 2), high-motion DC table",
     []([[maybe_unused]] SequenceParams &s, std::vector<PictureDesc> &v) {
         PictureDesc p = intra(6, 4, 6);
         p.transacfrm = p.transacfrm2 = 2;
         p.transdctab = 1;
         v.push_back(p);
     }},
    {"mixed luma and chroma sets",
     []([[maybe_unused]] SequenceParams &s, std::vector<PictureDesc> &v) {
         PictureDesc p = intra(10, 4, 7);
         p.transacfrm = 2;
         p.transacfrm2 = 1;
         v.push_back(p);
     }},
    {"AC prediction on every other macroblock",
     []([[maybe_unused]] SequenceParams &s, std::vector<PictureDesc> &v) {
         s.width = 48;
         s.height = 48;
         PictureDesc p;
         p.pqindex = 5;
         // In a 3x3 picture every second macroblock makes a checkerboard: the predicted ones are
         // 0, 2, 4, 6 and 8, and their direct neighbours have the flag off.
         fill_intra(p, 9, 8, 4, 2);
         v.push_back(p);
     }},
    {"escape modes 1, 2 and 3 forced, conservative level size (pq 5)",
     []([[maybe_unused]] SequenceParams &s, std::vector<PictureDesc> &v) {
         PictureDesc p = intra(5, 4, 9);
         // Events are run, level, escape mode. Mode 1 extends the level a table can reach, mode 2
         // extends the run, and mode 3 sends both as plain fields. These lists replace the random
         // ones, and their runs plus one per event must add up to at most 63; this one uses 18.
         p.mbs[0].block[0].ac = {{0, 60, 1}, {12, 3, 2}, {2, 25, 3}, {0, -7, 0}};
         p.mbs[1].block[4].ac = {{0, -30, 0}, {30, 1, 0}, {5, 200, 0}};
         p.mbs[3].block[2].ac = {{3, 2, 3}, {0, -90, 3}};
         v.push_back(p);
     }},
    {"escape mode 3 with the efficient level size (pq 9) and narrow fields",
     []([[maybe_unused]] SequenceParams &s, std::vector<PictureDesc> &v) {
         PictureDesc p = intra(12, 4, 10);
         // Five level bits hold magnitudes up to 31 and four run bits hold runs up to 15. The
         // events below use exactly these limits, -31 and 15, so larger values would not fit the
         // fields. With the implicit quantiser, pqindex 12 means pq 9.
         p.esc3_level_bits = 5;
         p.esc3_run_bits = 4;
         p.mbs[0].block[1].ac = {{2, 17, 3}, {0, -31, 3}, {1, 2, 0}};
         p.mbs[2].block[5].ac = {{15, 3, 3}};
         v.push_back(p);
     }},
    {"pq 1 and pq 2 DC codes (explicit quantiser), DC escapes",
     []([[maybe_unused]] SequenceParams &s, std::vector<PictureDesc> &v) {
         s.quantizer = 1;
         PictureDesc p = intra(1, 4, 11);
         // The DC tables reach 118, and pq 1 widens a code by two bits to 4 * 118 = 472, so 600
         // and -477 both need the escape. The escape value has 10 bits at pq 1.
         p.mbs[0].block[0].dc = 600;
         p.mbs[1].block[4].dc = -477;
         v.push_back(p);
         PictureDesc p2 = intra(2, 4, 12);
         // At pq 2 there is one extra bit, so codes reach 2 * 118 = 236 and -237 is the first
         // value to need the escape, which has 9 bits here.
         p2.mbs[0].block[0].dc = 300;
         p2.mbs[3].block[3].dc = -237;
         v.push_back(p2);
         PictureDesc p3 = intra(7, 4, 13);
         // From pq 3 on there are no extra bits and the escape has 8 bits, which 150 fits.
         p3.mbs[2].block[1].dc = 150;
         v.push_back(p3);
     }},
    {"non-uniform quantiser (implicit, pqindex 20) and half step",
     []([[maybe_unused]] SequenceParams &s, std::vector<PictureDesc> &v) {
         v.push_back(intra(20, 4, 14));
         PictureDesc p = intra(6, 4, 15);
         // The half step is sent only for pqindex 8 or below, which 6 satisfies.
         p.halfqp = 1;
         v.push_back(p);
     }},
    {"explicit non-uniform quantiser with half step",
     []([[maybe_unused]] SequenceParams &s, std::vector<PictureDesc> &v) {
         s.quantizer = 1;
         PictureDesc p = intra(7, 4, 16);
         p.pquantizer = 0;
         p.halfqp = 1;
         v.push_back(p);
     }},
    {"overlap smoothing (pq above 8), 3x3 macroblocks",
     []([[maybe_unused]] SequenceParams &s, std::vector<PictureDesc> &v) {
         s.overlap = 1;
         // The uniform quantiser makes pq equal to pqindex. With the implicit mapping, pqindex 10
         // would mean pq 7 and the first picture would not be smoothed.
         s.quantizer = 3;
         s.width = s.height = 48;
         PictureDesc p = intra(10, 9, 17);
         v.push_back(p);
         v.push_back(intra(6, 9, 18));  // pq 8 or below: no smoothing
     }},
    {"range-reduced pictures",
     []([[maybe_unused]] SequenceParams &s, std::vector<PictureDesc> &v) {
         s.rangered = 1;
         PictureDesc p = intra(6, 4, 19);
         p.rangeredfrm = 1;
         v.push_back(p);
         v.push_back(intra(6, 4, 20));
     }},
    {"headers with MULTIRES, FINTERPFLAG, EXTENDED_MV and MAXBFRAMES",
     []([[maybe_unused]] SequenceParams &s, std::vector<PictureDesc> &v) {
         s.multires = 1;
         s.finterpflag = 1;
         s.extended_mv = 1;
         s.maxbframes = 2;
         PictureDesc p = intra(6, 4, 21);
         p.mvrange = 3;
         p.respic = 0;
         p.frmcnt = 2;
         p.bf = 77;
         v.push_back(p);
         v.push_back(intra(3, 4, 22));
     }},
};

TEST(Vc1WriterTest, IntraPicturesMatchTheReference) {
    run_cases(kIntraCases);
}


const Case kPCases[] = {
    {"P pictures, one vector, quarter-sample bicubic, both rounding modes",
     [](SequenceParams &s, std::vector<PictureDesc> &v) {
         s.width = 48;
         s.height = 32;
         v.push_back(intra(6, 6, 30));
         v.push_back(p_picture(6, 6, 31, 0));
         // This profile sends no rounding flag; the rounding mode alternates from one P picture to
         // the next, so it takes two to cover both.
         v.push_back(p_picture(6, 6, 32, 0));
     }},
    {"P pictures, half-sample bilinear and half-sample bicubic",
     [](SequenceParams &s, std::vector<PictureDesc> &v) {
         s.width = 48;
         s.height = 48;
         v.push_back(intra(5, 9, 33));
         v.push_back(p_picture(5, 9, 34, 0, MvHalfBilinear));
         v.push_back(p_picture(5, 9, 35, 0, MvHalfBicubic));
         v.push_back(p_picture(14, 9, 36, 0, MvHalfBilinear));
     }},
    {"P pictures with intra and skipped macroblocks (raw skip flags)",
     [](SequenceParams &s, std::vector<PictureDesc> &v) {
         s.width = 64;
         s.height = 48;
         v.push_back(intra(7, 12, 37));
         v.push_back(p_picture(7, 12, 38, PIntra | PSkip));
         v.push_back(p_picture(7, 12, 39, PIntra | PSkip));
     }},
    {"four-vector macroblocks with intra luma blocks",
     [](SequenceParams &s, std::vector<PictureDesc> &v) {
         s.width = 64;
         s.height = 48;
         v.push_back(intra(6, 12, 40));
         for (uint32_t i = 0; i < 3; i++) v.push_back(p_picture(6, 12, 41 + i, PIntra | PSkip | PFour, MvMixed));
     }},
    {"variable transform per macroblock and block",
     [](SequenceParams &s, std::vector<PictureDesc> &v) {
         s.vstransform = 1;
         s.width = 48;
         s.height = 48;
         v.push_back(intra(3, 9, 44));
         v.push_back(p_picture(3, 9, 45, PVarTT));
         v.push_back(p_picture(8, 9, 46, PVarTT | PIntra));
         v.push_back(p_picture(16, 9, 47, PVarTT | PFour, MvMixed));
     }},
    {"picture-level transform types",
     [](SequenceParams &s, std::vector<PictureDesc> &v) {
         s.vstransform = 1;
         s.width = 48;
         s.height = 32;
         v.push_back(intra(6, 6, 48));
         for (int t = 0; t < 4; t++) {
             PictureDesc p = p_picture(6, 6, 49 + uint32_t(t), PFixedTT, MvQuarter, t);
             v.push_back(p);
         }
     }},
    {"large differentials, extended range and escapes",
     [](SequenceParams &s, std::vector<PictureDesc> &v) {
         s.extended_mv = 1;
         s.width = 64;
         s.height = 64;
         v.push_back(intra(6, 16, 53));
         for (int r = 0; r < 4; r++) {
             PictureDesc p = p_picture(6, 16, 54 + uint32_t(r), PBigMv);
             // Each round allows a larger vector range, which also changes how differentials are
             // coded. PBigMv alone produces neither skipped nor intra macroblocks, so macroblock 3
             // is sure to carry the differential that the forced escape needs.
             p.mvrange = r;
             p.mbs[3].dmv_escape = 1;
             v.push_back(p);
         }
         PictureDesc h = p_picture(6, 16, 58, PBigMv, MvHalfBicubic);
         h.mbs[5].dmv_escape = 1;
         v.push_back(h);
     }},
    {"intensity compensation",
     [](SequenceParams &s, std::vector<PictureDesc> &v) {
         s.width = 48;
         s.height = 32;
         v.push_back(intra(6, 6, 59));
         PictureDesc p = p_picture(6, 6, 60, PSkip, MvIntensity);
         // Intensity compensation occupies the mode field, so the real vector mode goes into
         // mvmode2.
         p.mvmode2 = MvQuarter;
         // The reference luma is scaled by (40 + 32) / 64 = 1.125, and a lumshift above 31 is
         // negative: 50 - 64 = -14.
         p.lumscale = 40;
         p.lumshift = 50;
         v.push_back(p);
         PictureDesc p2 = p_picture(14, 6, 61, 0, MvIntensity);
         p2.mvmode2 = MvHalfBilinear;
         // A scale of 0 is a special case that inverts the reference: with lumshift 20, luma Y
         // becomes 255 - 40 - Y = 215 - Y before clipping.
         p2.lumscale = 0;
         p2.lumshift = 20;
         v.push_back(p2);
         PictureDesc p3 = p_picture(6, 6, 62, PFour, MvIntensity);
         p3.mvmode2 = MvMixed;
         p3.lumscale = 20;
         p3.lumshift = 3;
         v.push_back(p3);
     }},
    {"fast chroma vectors and non-uniform quantiser",
     [](SequenceParams &s, std::vector<PictureDesc> &v) {
         // Fast chroma vectors are rounded to half-sample positions, which alters chroma
         // prediction and leaves luma alone.
         s.fastuvmc = 1;
         s.quantizer = 2;
         s.width = 48;
         s.height = 32;
         v.push_back(intra(6, 6, 63));
         v.push_back(p_picture(6, 6, 64, PIntra));
         v.push_back(p_picture(9, 6, 65, PIntra | PFour, MvMixed));
     }},
    {"overlap smoothing of intra blocks in P pictures",
     [](SequenceParams &s, std::vector<PictureDesc> &v) {
         s.overlap = 1;
         s.quantizer = 1;
         s.width = 64;
         s.height = 48;
         v.push_back(intra(10, 12, 66));
         v.push_back(p_picture(10, 12, 67, PIntra | PFour, MvMixed));
     }},
    {"range-reduced P pictures after a plain I picture and the other way round",
     [](SequenceParams &s, std::vector<PictureDesc> &v) {
         s.rangered = 1;
         s.width = 48;
         s.height = 32;
         v.push_back(intra(6, 6, 250));
         // Plain, reduced, plain: the first P picture needs its reference scaled down and the
         // second needs its own scaled back up.
         PictureDesc p = p_picture(6, 6, 251, PIntra);
         p.rangeredfrm = 1;
         v.push_back(p);
         v.push_back(p_picture(6, 6, 252, PIntra));
     }},
    {"simple profile P pictures (fast chroma vectors, no B pictures)",
     [](SequenceParams &s, std::vector<PictureDesc> &v) {
         s.profile = 0;
         s.fastuvmc = 1;
         s.width = 48;
         s.height = 48;
         v.push_back(intra(6, 9, 258));
         v.push_back(p_picture(6, 9, 259, PIntra | PSkip));
         v.push_back(p_picture(6, 9, 260, PIntra | PFour | PSkip, MvMixed));
         v.push_back(p_picture(14, 9, 261, PSkip, MvHalfBilinear));
     }},
    {"one macroblock wide pictures (prediction from above alone)",
     [](SequenceParams &s, std::vector<PictureDesc> &v) {
         // In the simple and main profiles a B picture can be signalled only when maxbframes is
         // not zero.
         s.maxbframes = 1;
         s.width = 16;
         s.height = 64;
         v.push_back(intra(6, 4, 262));
         v.push_back(p_picture(6, 4, 263, PIntra | PBigMv));
         v.push_back(b_picture(6, 4, 264, 0, PIntra));
         v.push_back(p_picture(6, 4, 265, PFour | PSkip, MvMixed));
         v.push_back(b_picture(6, 4, 266, 2, PBigMv));
     }},
    {"vectors that wrap around the range, escaped",
     [](SequenceParams &s, std::vector<PictureDesc> &v) {
         s.width = 64;
         s.height = 48;
         v.push_back(intra(6, 12, 267));
         PictureDesc p = p_picture(6, 12, 268, 0);
         for (size_t i = 0; i < p.mbs.size(); i++) {
             p.mbs[i].skipped = 0;
             p.mbs[i].intra = 0;
             // The escape sends the differential as plain fields, which lets it be this large.
             p.mbs[i].dmv_escape = 1;
             // With the default range, horizontal vectors span -256 to 255 quarter samples and
             // vertical ones -128 to 127. A predictor of 250 plus 250 gives 500, which wraps to
             // 500 - 512 = -12.
             p.mbs[i].dmv[0][0] = (i & 1) ? 250 : -240;
             p.mbs[i].dmv[0][1] = (i & 2) ? 120 : -100;
         }
         v.push_back(p);
         PictureDesc h = p_picture(6, 12, 269, 0, MvHalfBilinear);
         for (auto &m : h.mbs) {
             m.skipped = m.intra = 0;
             m.dmv_escape = 1;
             // In half-sample modes a differential counts half samples, so 120 is as far as 240
             // quarter samples.
             m.dmv[0][0] = 120;
             m.dmv[0][1] = -60;
         }
         v.push_back(h);
     }},
    {"CIF-like 176x144 pictures with long vectors",
     [](SequenceParams &s, std::vector<PictureDesc> &v) {
         s.maxbframes = 1;
         s.vstransform = 1;
         s.width = 176;
         s.height = 144;
         v.push_back(intra(5, 99, 270));
         v.push_back(p_picture(5, 99, 271, PIntra | PSkip | PFour | PBigMv | PVarTT, MvMixed));
         v.push_back(b_picture(5, 99, 272, 0, PIntra | PBigMv | PVarTT));
         v.push_back(p_picture(12, 99, 273, PIntra | PBigMv, MvHalfBicubic));
         v.push_back(b_picture(12, 99, 274, 4, PBigMv));
     }},
    {"range reduction switching between pictures, with B pictures and smoothing",
     [](SequenceParams &s, std::vector<PictureDesc> &v) {
         s.rangered = 1;
         s.maxbframes = 1;
         s.overlap = 1;
         s.width = 48;
         s.height = 32;
         PictureDesc i = intra(12, 6, 253);
         i.rangeredfrm = 1;
         v.push_back(i);
         v.push_back(p_picture(6, 6, 254, PIntra));
         // This B picture is range-reduced while its earlier reference is reduced and its later
         // one is not, so the two need different scaling.
         PictureDesc b = b_picture(6, 6, 255, 0, PIntra);
         b.rangeredfrm = 1;
         v.push_back(b);
         PictureDesc p = p_picture(12, 6, 256, PIntra);
         p.rangeredfrm = 1;
         v.push_back(p);
         v.push_back(b_picture(6, 6, 257, 3, PIntra));
     }},
};

const Case kBitplaneCases[] = {
    {"skip planes in every coding mode, 3x3 macroblocks",
     [](SequenceParams &s, std::vector<PictureDesc> &v) {
         // Nine flags are an odd number, so the mode that codes flags in pairs has to send the
         // first one alone.
         s.width = s.height = 48;
         v.push_back(intra(6, 9, 70));
         for (int mode = 0; mode < 7; mode++)
             for (int inv = 0; inv < 2; inv++) {
                 PictureDesc p = p_picture(6, 9, 71 + uint32_t(mode * 2 + inv), PSkip);
                 // The pair is coding mode and inversion. Mode 0 is raw: the flags are then sent
                 // with the macroblocks instead of in the picture header.
                 p.skip_plane = {mode, inv};
                 v.push_back(p);
             }
     }},
    {"skip and four-vector planes, 4x3 macroblocks",
     [](SequenceParams &s, std::vector<PictureDesc> &v) {
         s.width = 64;
         s.height = 48;
         v.push_back(intra(6, 12, 90));
         for (int mode = 0; mode < 7; mode++) {
             PictureDesc p = p_picture(6, 12, 91 + uint32_t(mode), PSkip | PFour, MvMixed);
             p.skip_plane = {mode, mode & 1};
             // Running the second plane's modes backwards puts two different modes into one
             // header, except at mode 3, where both are the same.
             p.mvtype_plane = {6 - mode, (mode >> 1) & 1};
             v.push_back(p);
         }
     }},
    {"skip planes, 5x6 and 6x3 macroblocks",
     [](SequenceParams &s, std::vector<PictureDesc> &v) {
         // Five columns do not divide by 3 but six rows do, so the modes that code flags in sixes
         // use tiles two wide and three high, and one column is left over for separate coding.
         s.width = 80;
         s.height = 96;
         v.push_back(intra(6, 30, 100));
         for (int mode = 1; mode < 7; mode++) {
             PictureDesc p = p_picture(6, 30, 101 + uint32_t(mode), PSkip);
             p.skip_plane = {mode, mode & 1};
             v.push_back(p);
         }
     }},
    {"skip planes, 6x3 macroblocks",
     [](SequenceParams &s, std::vector<PictureDesc> &v) {
         // Six columns divide by 3, so the tiles are three wide and two high, and one of the three
         // rows is left over.
         s.width = 96;
         s.height = 48;
         v.push_back(intra(6, 18, 110));
         for (int mode = 1; mode < 7; mode++) {
             PictureDesc p = p_picture(6, 18, 111 + uint32_t(mode), PSkip);
             p.skip_plane = {mode, (mode >> 1) & 1};
             v.push_back(p);
         }
     }},
};

const Case kDquantCases[] = {
    {"DQUANT 1: all edges, single edges, double edges",
     [](SequenceParams &s, std::vector<PictureDesc> &v) {
         s.dquant = 1;
         s.width = s.height = 48;
         v.push_back(intra(6, 9, 120));
         PictureDesc p = p_picture(6, 9, 121, PIntra);
         // The sequence permits quantiser changes, but this picture turns them off.
         p.dquantfrm = 0;
         v.push_back(p);
         for (int prof = 0; prof < 3; prof++)
             for (int edge = 0; edge < 4; edge++) {
                 // Profile 0 takes no edge choice, so one round is enough for it; the loops give 1
                 // + 4 + 4 = 9 pictures.
                 if (prof == 0 && edge) continue;
                 PictureDesc q = p_picture(6, 9, 122 + uint32_t(prof * 4 + edge), PIntra);
                 q.dquantfrm = 1;
                 q.dqprofile = prof;
                 q.dqedge = edge;
                 // The alternate quantiser is pq + pqdiff + 1. The largest difference here is 2 +
                 // 3 = 5, giving 6 + 5 + 1 = 12. Only a pqdiff of 7 would send abspq in its place.
                 q.pqdiff = (prof + edge) % 8;
                 q.abspq = 20;
                 v.push_back(q);
             }
     }},
    {"DQUANT 1: every macroblock, bi-level and differential",
     [](SequenceParams &s, std::vector<PictureDesc> &v) {
         s.dquant = 1;
         s.width = 64;
         s.height = 32;
         v.push_back(intra(6, 8, 140));
         PictureDesc p = p_picture(6, 8, 141, PIntra | PFour, MvMixed);
         p.dquantfrm = 1;
         p.dqprofile = 3;
         p.dqbilevel = 1;
         p.pqdiff = 2;
         // p_picture does not set alt. Odd macroblocks take the alternate quantiser 6 + 2 + 1 = 9
         // and even ones stay at 6.
         for (size_t i = 0; i < p.mbs.size(); i++) p.mbs[i].alt = i & 1;
         v.push_back(p);
         PictureDesc q = p_picture(6, 8, 142, PIntra | PMquant);
         q.dquantfrm = 1;
         q.dqprofile = 3;
         q.dqbilevel = 0;
         v.push_back(q);
     }},
    {"DQUANT 2 with the alternate quantiser equal to the picture's",
     [](SequenceParams &s, std::vector<PictureDesc> &v) {
         s.dquant = 2;
         s.quantizer = 1;
         s.width = 48;
         s.height = 32;
         v.push_back(intra(6, 6, 143));
         PictureDesc p = p_picture(6, 6, 144, PIntra);
         // 7 is the escape that sends the alternate quantiser outright as abspq, here 6 like
         // pqindex.
         p.pqdiff = 7;
         p.abspq = 6;
         v.push_back(p);
     }},
};

TEST(Vc1WriterTest, PPicturesMatchTheReference) { run_cases(kPCases); }
TEST(Vc1WriterTest, BitPlanesMatchTheReference) { run_cases(kBitplaneCases); }
TEST(Vc1WriterTest, QuantiserSignallingMatchesTheReference) { run_cases(kDquantCases); }


// Pictures are listed in coded order, so a B picture comes after both references. I, P, B is put
// out as I, B, P, and run_case compares in that output order.
const Case kBCases[] = {
    {"B pictures between I and P pictures, main profile",
     [](SequenceParams &s, std::vector<PictureDesc> &v) {
         s.maxbframes = 1;
         s.width = 64;
         s.height = 48;
         v.push_back(intra(6, 12, 150));
         v.push_back(p_picture(6, 12, 151, PIntra | PSkip));
         v.push_back(b_picture(6, 12, 152, 0));  // 1/2
         v.push_back(p_picture(6, 12, 153, PIntra));
         v.push_back(b_picture(6, 12, 154, 1, PIntra));  // 1/3
         v.push_back(p_picture(9, 12, 155, PFour | PSkip, MvMixed));
         v.push_back(b_picture(9, 12, 156, 4, PIntra));  // 3/4
     }},
    {"B pictures with variable transforms and two B pictures in a row",
     [](SequenceParams &s, std::vector<PictureDesc> &v) {
         s.maxbframes = 2;
         s.vstransform = 1;
         s.width = 48;
         s.height = 48;
         v.push_back(intra(8, 9, 160));
         v.push_back(p_picture(8, 9, 161, PVarTT));
         v.push_back(b_picture(8, 9, 162, 1, PVarTT));
         // Both B pictures lie between the same two references; a B picture is not itself
         // predicted from.
         v.push_back(b_picture(8, 9, 163, 2, PVarTT | PIntra));
         v.push_back(p_picture(4, 9, 164, PVarTT | PIntra));
         v.push_back(b_picture(4, 9, 165, 17, PVarTT));
     }},
    {"BI pictures",
     [](SequenceParams &s, std::vector<PictureDesc> &v) {
         s.maxbframes = 1;
         s.width = 48;
         s.height = 32;
         v.push_back(intra(6, 6, 170));
         v.push_back(p_picture(6, 6, 171, 0));
         PictureDesc bi = intra(6, 6, 172);
         bi.kind = KindBI;
         bi.transacfrm2 = 1;
         v.push_back(bi);
         v.push_back(p_picture(6, 6, 173, 0));
     }},
    {"B picture after an intensity-compensated P picture",
     [](SequenceParams &s, std::vector<PictureDesc> &v) {
         s.maxbframes = 1;
         s.width = 48;
         s.height = 32;
         v.push_back(intra(6, 6, 174));
         PictureDesc p = p_picture(6, 6, 175, 0, MvIntensity);
         p.mvmode2 = MvQuarter;
         p.lumscale = 28;
         p.lumshift = 9;
         v.push_back(p);
         v.push_back(b_picture(6, 6, 176, 0));
     }},
    {"B direct and skipped planes in coded modes",
     [](SequenceParams &s, std::vector<PictureDesc> &v) {
         s.maxbframes = 1;
         s.width = 64;
         s.height = 48;
         v.push_back(intra(6, 12, 177));
         v.push_back(p_picture(6, 12, 178, PIntra));
         PictureDesc b = b_picture(6, 12, 179, 0, PIntra);
         // Direct and skip planes get different modes and inversions, so mixing up the two would
         // show in the output.
         b.direct_plane = {3, 1};
         b.skip_plane = {2, 0};
         v.push_back(b);
         v.push_back(p_picture(6, 12, 180, 0));
         PictureDesc b2 = b_picture(6, 12, 181, 5);
         b2.direct_plane = {5, 0};
         b2.skip_plane = {6, 1};
         v.push_back(b2);
     }},
};

const Case kBEdgeCases[] = {
    {"B pictures with fast chroma vectors",
     [](SequenceParams &s, std::vector<PictureDesc> &v) {
         s.maxbframes = 1;
         s.fastuvmc = 1;
         s.width = 64;
         s.height = 48;
         v.push_back(intra(6, 12, 190));
         v.push_back(p_picture(6, 12, 191, PFour, MvMixed));
         v.push_back(b_picture(6, 12, 192, 3));
         v.push_back(p_picture(6, 12, 193, 0));
         v.push_back(b_picture(6, 12, 194, 0));
     }},
    {"B pictures with long vectors near the borders",
     [](SequenceParams &s, std::vector<PictureDesc> &v) {
         s.maxbframes = 1;
         s.width = 64;
         s.height = 48;
         v.push_back(intra(6, 12, 195));
         v.push_back(p_picture(6, 12, 196, PBigMv));
         // Differentials add to the neighbours' vectors, so these soon point outside a 64x48
         // picture and prediction must read repeated border samples.
         v.push_back(b_picture(6, 12, 197, 0, PBigMv));
         v.push_back(p_picture(6, 12, 198, PBigMv));
         v.push_back(b_picture(6, 12, 199, 6, PBigMv));
     }},
};

TEST(Vc1WriterTest, BPicturesMatchTheReference) { run_cases(kBCases); }
TEST(Vc1WriterTest, BPictureEdgeCasesMatchTheReference) { run_cases(kBEdgeCases); }


// Profile 3 also makes run_case choose the other codec identifier, and packets are then escaped
// against false start codes.
void advanced(SequenceParams &s, int w, int h) {
    s.profile = 3;
    s.width = w;
    s.height = h;
}

const Case kAdvancedCases[] = {
    {"advanced I pictures with raw and coded AC prediction planes",
     [](SequenceParams &s, std::vector<PictureDesc> &v) {
         advanced(s, 48, 48);
         for (int mode = 0; mode < 7; mode++) {
             PictureDesc p;
             p.pqindex = 4 + mode;
             // Even modes predict in every second macroblock and odd ones in every third. Mode 3
             // uses pqindex 7 and marks macroblocks 0, 3 and 6, the left column.
             fill_intra(p, 9, 200 + uint32_t(mode), 4, 2 + mode % 2);
             p.acpred_plane = {mode, mode & 1};
             p.rndctrl = mode & 1;
             v.push_back(p);
         }
     }},
    {"advanced I pictures with conditional overlap, all and selected",
     [](SequenceParams &s, std::vector<PictureDesc> &v) {
         advanced(s, 64, 48);
         s.overlap = 1;
         s.quantizer = 1;
         PictureDesc all = intra(6, 12, 210);
         // condover is sent only with overlap on and pq at most 8: 1 smooths all macroblocks and 2
         // those whose overflag is set.
         all.condover = 1;
         v.push_back(all);
         PictureDesc sel = intra(7, 12, 211);
         sel.condover = 2;
         for (size_t i = 0; i < sel.mbs.size(); i++) sel.mbs[i].overflag = (i % 3) != 1;
         sel.overflags_plane = {0, 0};
         v.push_back(sel);
         PictureDesc sel2 = intra(8, 12, 212);
         sel2.condover = 2;
         for (size_t i = 0; i < sel2.mbs.size(); i++) sel2.mbs[i].overflag = (i % 5) < 3;
         sel2.overflags_plane = {4, 1};
         v.push_back(sel2);
     }},
    {"advanced I pictures with macroblock quantisers (DC and AC predictors rescaled)",
     [](SequenceParams &s, std::vector<PictureDesc> &v) {
         advanced(s, 64, 48);
         s.dquant = 1;
         PictureDesc p = intra(6, 12, 213);
         p.dquantfrm = 1;
         p.dqprofile = 3;
         p.dqbilevel = 0;
         // A generator of its own for the quantisers, so the coefficients drawn inside intra stay
         // as they are.
         Rng r(214);
         for (auto &m : p.mbs) {
             m.mquant = r.next(2, 20);
             m.ac_pred = 1;
         }
         v.push_back(p);
         PictureDesc q = intra(9, 12, 215);
         q.dquantfrm = 1;
         q.dqprofile = 1;
         q.dqedge = 2;
         q.pqdiff = 3;
         for (auto &m : q.mbs) m.ac_pred = 1;
         v.push_back(q);
         PictureDesc b = intra(5, 12, 216);
         b.dquantfrm = 1;
         b.dqprofile = 3;
         b.dqbilevel = 1;
         b.pqdiff = 7;
         b.abspq = 11;
         b.halfqp = 1;
         for (size_t i = 0; i < b.mbs.size(); i++) {
             // 7 leaves 1 when divided by 3, so this marks macroblocks 0, 3, 6 and 9. Of these, 3
             // and 9 also use AC prediction, which covers both settings together.
             b.mbs[i].alt = (i * 7) % 3 == 0;
             b.mbs[i].ac_pred = i % 2;
         }
         v.push_back(b);
     }},
    {"advanced P and B pictures, skipped pictures, entry points in packets",
     [](SequenceParams &s, std::vector<PictureDesc> &v) {
         advanced(s, 64, 48);
         s.extended_mv = 1;
         s.postprocflag = 1;
         s.tfcntrflag = 1;
         s.display_ext = 1;
         v.push_back(intra(6, 12, 220));
         PictureDesc p = p_picture(6, 12, 221, PIntra | PSkip | PBigMv);
         p.mvrange = 1;
         p.rndctrl = 1;
         v.push_back(p);
         PictureDesc b = b_picture(6, 12, 222, 0, PIntra | PBigMv);
         b.mvrange = 2;
         v.push_back(b);
         // A skipped picture has no macroblocks and repeats its reference, but it still counts as
         // one output picture.
         PictureDesc sk;
         sk.kind = KindSkipped;
         v.push_back(sk);
         PictureDesc i2 = intra(6, 12, 223);
         // Puts the entry point header into this packet too, so the decoder has to accept it in
         // mid-stream.
         i2.entry_point = 1;
         v.push_back(i2);
         PictureDesc p2 = p_picture(10, 12, 224, PIntra | PFour, MvMixed);
         p2.rndctrl = 0;
         v.push_back(p2);
         PictureDesc bi = intra(6, 12, 225);
         bi.kind = KindBI;
         v.push_back(bi);
         v.push_back(b_picture(10, 12, 226, 8, PIntra));
     }},
    {"advanced P and B pictures with variable transforms and DQUANT",
     [](SequenceParams &s, std::vector<PictureDesc> &v) {
         advanced(s, 48, 48);
         s.vstransform = 1;
         s.dquant = 1;
         s.fastuvmc = 1;
         v.push_back(intra(6, 9, 230));
         PictureDesc p = p_picture(6, 9, 231, PVarTT | PIntra | PMquant);
         p.dquantfrm = 1;
         p.dqprofile = 3;
         v.push_back(p);
         PictureDesc b = b_picture(6, 9, 232, 2, PVarTT | PIntra);
         b.dquantfrm = 1;
         b.dqprofile = 0;
         b.pqdiff = 2;
         v.push_back(b);
         // The explicit T4x4 replaces the type drawn for PFixedTT.
         v.push_back(p_picture(6, 9, 233, PFixedTT, MvHalfBicubic, T4x4));
     }},
    {"advanced I picture whose escape-mode-3 zero runs need emulation prevention",
     [](SequenceParams &s, std::vector<PictureDesc> &v) {
         advanced(s, 32, 32);
         PictureDesc p = intra(5, 4, 240);
         for (auto &m : p.mbs)
             for (auto &b : m.block) b.ac = {{0, 0, 3}, {0, 0, 3}, {0, 0, 3}, {0, 0, 3}};
         p.esc3_level_bits = 11;
         v.push_back(p);
     }},
    {"advanced I picture above pq 8 with OVERLAP (no CONDOVER sent)",
     [](SequenceParams &s, std::vector<PictureDesc> &v) {
         advanced(s, 48, 48);
         s.overlap = 1;
         // Implicit pqindex 12 is pq 9, so smoothing follows from OVERLAP alone.
         v.push_back(intra(12, 9, 241));
     }},
};

TEST(Vc1WriterTest, AdvancedProfileMatchesTheReference) { run_cases(kAdvancedCases); }

TEST(Vc1WriterTest, AdvancedPacketsCarryEmulationPrevention) {
    // Escape-mode-3 events of level 0 with 11-bit levels give long zero runs.
    SequenceParams s;
    advanced(s, 32, 32);
    Vc1Model model(s);
    PictureDesc p = intra(5, 4, 240);
    for (auto &m : p.mbs)
        for (auto &b : m.block) b.ac = {{0, 0, 3}, {0, 0, 3}, {0, 0, 3}, {0, 0, 3}};
    p.esc3_level_bits = 11;
    const std::vector<uint8_t> packet = model.write_picture(p);
    // Stops here on a writer error, since the byte checks below would mean nothing.
    ASSERT_TRUE(model.error.empty()) << model.error;
    int prevention = 0;
    // Counts a 3 that follows two zeros and precedes a byte of at most 3, the pattern that
    // escaping leaves. Starting at 6 keeps the first four bytes out of the search, and the bound
    // keeps packet[i + 1] inside.
    for (size_t i = 6; i + 1 < packet.size(); i++)
        if (packet[i - 2] == 0 && packet[i - 1] == 0 && packet[i] == 3 && packet[i + 1] <= 3) prevention++;
    EXPECT_GT(prevention, 0);
    const std::vector<uint8_t> extra = model.extra_data();
    EXPECT_GE(extra.size(), 16u);
    // 0, 0, 1 and 0x0F form the start code of the sequence header, which must open the extra data.
    EXPECT_EQ(std::vector<uint8_t>(extra.begin(), extra.begin() + 4), (std::vector<uint8_t>{0, 0, 1, 0x0F}));
}

// After two zeros, a byte of 3 or less gets a 3 in front of it and the zero count starts again.
// The five zeros thus become 0 0 3 0 0 3 0, and the 4 follows a single zero and needs nothing. In
// the second input the 3 follows one zero and the last two zeros have no successor, so it stays
// unchanged.
TEST(Vc1WriterTest, EscapingInsertsPreventionBytes) {
    EXPECT_EQ(escape_bytes({0, 0, 1, 0, 0, 0, 0, 0, 4}),
              (std::vector<uint8_t>{0, 0, 3, 1, 0, 0, 3, 0, 0, 3, 0, 4}));
    EXPECT_EQ(escape_bytes({0, 3, 0, 0}), (std::vector<uint8_t>{0, 3, 0, 0}));
}

TEST(Vc1WriterTest, ReferenceTransformsOfASingleCoefficient) {
    // A lone DC of 64 spreads evenly: rows (12 * 64 + 4) >> 3 = 96, columns
    // (12 * 96 + 64) >> 7 = 9 (and (1152 + 65) >> 7 = 9 on the lower half).
    int16_t b[64] = {};
    b[0] = 64;
    ref::inverse_8x8(b);
    for (int i = 0; i < 64; i++) EXPECT_EQ(b[i], 9) << i;
    int16_t c[64] = {};
    // Index 36 is row 4, column 4, the first coefficient of the lower right quarter, the one
    // selected by 3.
    c[36] = 64;
    ref::inverse_4x4(c, 3);
    // (17 * 64 + 4) >> 3 = 136, (17 * 136 + 64) >> 7 = 18, only in quarter 3.
    for (int i = 0; i < 64; i++) EXPECT_EQ(c[i], ((i / 8) >= 4 && (i % 8) >= 4) ? 18 : 0) << i;
}

}  // namespace

