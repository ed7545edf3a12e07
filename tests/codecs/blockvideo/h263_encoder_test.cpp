// The H.261, H.263, H.263+ and Flash H.263 writers: pictures of macroblocks
// with chosen modes, vectors and levels are written by the encoder's hooks
// and reconstructed by the block-video core as the encoder does; our
// decoders must then give exactly that reconstruction from the bytes. The
// option table covers the H.263+ annexes the set-up switches on (advanced
// intra, deblocking, slices, modified quantisation with extended levels,
// unrestricted vectors, custom formats and clocks), four vectors with
// overlapped compensation, groups of blocks, quantiser changes, Flash's wide
// escapes, H.261 transmission order and its loop filter beside skipped
// macroblocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "codec/codec.h"
#include "codec/codec_calls.h"
#include "codec/codec_id.h"
#include "codec/codec_registry.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/picture_pool.h"
#include "codec/pixel_layout.h"
#include "codecs/blockvideo/h261_decoder.h"
#include "codecs/blockvideo/h263_encoder.h"
#include "codecs/blockvideo/h263_syntax.h"
#include "codecs/blockvideo/h263_tables.h"
#include "codecs/blockvideo/mpeg_video_core.h"
#include "util/memory.h"
#include "codecs/blockvideo/xvid_helpers.h"
#include "h261_stream_helpers.h"
#include "h263_stream_helpers.h"

// Registers the codecs; the Decoder constructor and the last test call it before they look
// anything up in the registry, as neither can count on another test having run first.
void codec_layer_register_all();

namespace {

// A picture copied out of the codec's own planes, with rows packed without padding. Chroma sizes
// are not stored: they follow from w and h, halved and rounded up.
struct Frame {
    int w = 0, h = 0;
    std::vector<uint8_t> p[3];
};

// Copies row by row because a picture's line size may exceed its width. Only the visible w by h
// samples are taken, so a 200x120 picture yields 200x120 luma and 100x60 chroma, and whatever lies
// in the padding up to whole macroblocks cannot disturb a comparison.
Frame copy_frame(const Picture &pic, int w, int h) {
    Frame f;
    f.w = w;
    f.h = h;
    for (int c = 0; c < 3; c++) {
        const int pw = c ? (w + 1) / 2 : w, ph = c ? (h + 1) / 2 : h;
        f.p[c].resize((size_t)pw * ph);
        for (int y = 0; y < ph; y++)
            std::memcpy(&f.p[c][(size_t)y * pw], pic.planes[c] + (ptrdiff_t)y * pic.line_sizes[c], pw);
    }
    return f;
}

// First differing sample as "plane x y", or "" when equal.
std::string first_difference(const Frame &a, const Frame &b) {
    // Must come first: the loops below index b with a's sizes.
    if (a.w != b.w || a.h != b.h) return "size";
    for (int c = 0; c < 3; c++) {
        const int pw = c ? (a.w + 1) / 2 : a.w;
        for (size_t i = 0; i < a.p[c].size(); i++)
            if (a.p[c][i] != b.p[c][i])
                return "plane " + std::to_string(c) + " at " + std::to_string(i % pw) + "," +
                       std::to_string(i / pw) + ": " + std::to_string(a.p[c][i]) + " vs " +
                       std::to_string(b.p[c][i]);
    }
    return "";
}

// Wraps one decoding session kept open across pictures, so that predicted pictures find their
// references. A failed lookup or open leaves open_ false, which callers test through available()
// before they decode.
class Decoder {
public:
    explicit Decoder(int codec_id) {
        codec_layer_register_all();
        const Codec *codec = codec_registry_find_decoder(codec_id);
        if (!codec) return;
        session_ = codec_session_alloc_for_type(MediaType::Video);
        if (session_ && codec_session_open(session_, codec) == 0) open_ = true;
    }
    // A session that was allocated but did not open is freed without being closed.
    ~Decoder() {
        if (!session_) return;
        if (open_) codec_session_close(session_);
        std::free(session_);
    }
    bool available() const { return open_; }
    // Decodes one picture and succeeds only if the same call also returns it, so a decoder that
    // held pictures back would fail here. The size of *out comes from the session, that is from
    // what the decoder set up, which lets first_difference report a wrongly coded size.
    bool decode(const std::vector<uint8_t> &bytes, Frame *out) {
        std::vector<uint8_t> padded(bytes);
        // Sixteen zero bytes after the data give a bit reader room to read ahead. The length
        // passed to the decoder is still the unpadded one.
        padded.resize(bytes.size() + 16, 0);
        Picture pic{};
        int got = 0;
        const int r = codec_session_decode_video(session_, &pic, &got, padded.data(), (int)bytes.size());
        if (r < 0 || !got) return false;
        *out = copy_frame(pic, session_->width, session_->height);
        return true;
    }

private:
    CodecSession *session_ = nullptr;
    bool open_ = false;
};

// What one macroblock codes.
struct MacroblockPlan {
    bool intra = true;
    bool four = false;
    // With four false only entry 0 is used; with it true the entries are the 8x8 blocks in the
    // order top left, top right, bottom left, bottom right.
    int vx[4] = {0, 0, 0, 0}, vy[4] = {0, 0, 0, 0};  // half samples
    // Relative to the quantiser left by the macroblock before, not to the picture's: from 8,
    // changes of +2 and then -1 ask for 10 and then 9.
    int quantiser_change = 0;
    // Per block: (scan index, level); for intra blocks the DC (scan index 0)
    // is the DC level, or under advanced intra the unquantised DC.
    std::array<std::vector<std::pair<int, int>>, 6> levels;
};

// What a test can switch on. The defaults, QCIF at 30000/1001 pictures a second with quantiser 8,
// also have to agree with the defaults of H263PictureSpec, since the header test leaves such
// fields unset.
struct Options {
    int codec_id = CodecIdentifier::H263;
    int width = 176, height = 144;
    Ratio time_base{1001, 30000};
    bool obmc = false, aic = false, deblocking = false, slices = false, umv = false, modified = false,
         alternative_vlc = false;
    int quantiser = 8;
};

// An encoder state driven macroblock by macroblock, the way the slice coder
// drives it, without motion search or mode decision.
class Harness {
public:
    // Fills the state in the order it depends on: session and dimensions, format and defaults, the
    // annex switches, allocation, the encoder's own set-up, then the dequantisers and the starting
    // quantiser. Any early return leaves ready_ false, so tests must check ready() before they use
    // the state.
    explicit Harness(const Options &o) : o_(o) {
        session_ = codec_session_alloc_for_type(MediaType::Video);
        const bool h261 = o.codec_id == CodecIdentifier::H261;
        // H.261 needs the larger H261State, but it is handled here through a MpegVideoState
        // pointer, so that part has to lie at the start of the structure.
        s_ = static_cast<MpegVideoState *>(memory_alloc_zeroed(h261 ? sizeof(H261State) : sizeof(MpegVideoState)));
        if (!session_ || !s_) return;
        session_->pixel_layout = PixelLayout::Planar420;
        session_->time_base = o.time_base;
        codec_session_set_dimensions(session_, o.width, o.height);
        s_->session = session_;
        s_->width = o.width;
        s_->height = o.height;
        s_->codec_id = o.codec_id;
        s_->output_format = h261 ? MpegVideoFormat::H261 : MpegVideoFormat::H263;
        mpeg_video_defaults_for_encoding(s_);
        // Four vectors are asked for in every configuration; the encoder's set-up withdraws them
        // where the syntax lacks them, which FourVectorsOnlyWhereTheSyntaxHasThem relies on.
        s_->flags = CodecFlag::FourMotionVectors;
        s_->overlapped_compensation = o.obmc;
        s_->advanced_intra = o.aic;
        s_->h263_modified_quantiser = o.modified;
        s_->h263_loop_filter = o.deblocking;
        s_->h263_slices = o.slices;
        s_->h263_unrestricted_vectors = o.umv;
        s_->alternative_inter_vlc = o.alternative_vlc;
        s_->h263_version2 = o.codec_id == CodecIdentifier::H263Plus;
        // The same condition as "outside" in PlanMaker::vector. If the two drift apart, plans may
        // point outside the picture for a state that was not set up for it.
        s_->unrestricted_vectors = o.umv || o.obmc || o.deblocking;
        if (mpeg_video_allocate(s_) < 0) return;
        if (h261)
            h261_encoder_init(s_);
        else
            h263_encoder_init(s_);
        mpeg_video_install_dequantisers(s_);
        mpeg_video_set_qscale(s_, o.quantiser);
        // One mebibyte for a whole picture; code() checks after writing that it was enough.
        buffer_.resize(1 << 20);
        ready_ = true;
    }
    // Copes with a half-built harness. The state is released before the session's buffer pool
    // because its pictures were drawn from that pool.
    ~Harness() {
        if (s_) mpeg_video_release(s_);
        if (session_) codec_session_free_buffer_pool(session_);
        memory_free(s_);
        memory_free(session_);
    }
    bool ready() const { return ready_; }
    MpegVideoState *state() { return s_; }
    CodecSession *session() { return session_; }

    // The picture header alone, for picture number index.
    std::vector<uint8_t> header(int picture_type, int index) {
        MpegVideoState *s = s_;
        s->picture_type = picture_type;
        s->coded_picture_index = index;
        bitwriter_init(&s->bit_writer, buffer_.data(), (int)buffer_.size());
        if (o_.codec_id == CodecIdentifier::FlashH263)
            flash_h263_encoder_write_picture_header(s, index);
        else if (o_.codec_id == CodecIdentifier::H261)
            h261_encoder_write_picture_header(s, index);
        else
            h263_encoder_write_picture_header(s, index);
        // Bits still held in the writer reach the buffer only here, so the end pointer may be read
        // only afterwards.
        bitwriter_flush(&s->bit_writer);
        return std::vector<uint8_t>(s->bit_writer.start, s->bit_writer.write_pointer);
    }
    // Partly covered macroblocks count as whole: 200x120 gives 13 columns and 8 rows.
    int columns() const { return (o_.width + 15) / 16; }
    int rows() const { return (o_.height + 15) / 16; }

    // Codes one picture; packets start before the macroblocks (raster index)
    // listed. The bytes of the picture, and the reconstruction in *recon.
    std::vector<uint8_t> code(int picture_type, const std::vector<MacroblockPlan> &plans,
                              const std::vector<int> &packet_starts, Frame *recon) {
        MpegVideoState *s = s_;
        const bool h261 = o_.codec_id == CodecIdentifier::H261;
        s->picture_type = picture_type;
        // The increment comes before the rounding test below, which therefore sees the next
        // number. In an H.263+ run of four pictures, picture 1 sees 2 and does not round down,
        // picture 2 sees 3 and does, picture 3 sees 4 and does not; both kinds of rounding are
        // covered.
        s->coded_picture_index = index_++;
        s->rounding_down = o_.codec_id == CodecIdentifier::H263Plus && picture_type != PictureType::Intra &&
                           (index_ & 1);
        // A picture slot that already holds planes belongs to an earlier picture, perhaps the
        // reference, so a free one is taken. A slot that is chosen but still empty is kept.
        if (!s->this_picture_ref || s->this_picture_ref->picture.planes[0])
            s->this_picture_ref = &s->pictures[mpeg_video_find_free_picture(s, 0)];
        // The pictures come from the session's pool, as a decoder's do.
        s->encoding = 0;
        EXPECT_EQ(mpeg_video_begin_picture(s, session_), 0);
        // Back on before anything is written; it was off only while the picture was begun.
        s->encoding = 1;
        bitwriter_init(&s->bit_writer, buffer_.data(), (int)buffer_.size());
        s->accounted_bits = 0;
        // Quantiser changes in the previous picture carry on in the state, so the picture's own
        // value is restored before the header is written.
        mpeg_video_set_qscale(s, o_.quantiser);
        if (h261)
            h261_encoder_write_picture_header(s, s->coded_picture_index);
        else if (o_.codec_id == CodecIdentifier::FlashH263)
            flash_h263_encoder_write_picture_header(s, s->coded_picture_index);
        else
            h263_encoder_write_picture_header(s, s->coded_picture_index);
        s->gob_height = h263_gob_height(s);
        // The start of the picture counts as the start of a slice, with nothing usable above it.
        s->slice_start_x = s->slice_start_y = 0;
        s->top_row_of_slice = 1;
        const int cols = columns();
        // What the motion search would have left for overlapped compensation
        // to read ahead: each macroblock's vectors and kind.
        for (int i = 0; i < cols * rows(); i++) {
            const MacroblockPlan &p = plans[i];
            const int mx = i % cols, my = i / cols;
            // Picture tables are laid out with macroblock_pitch entries to a row, not with cols,
            // so the raster index i cannot be used here.
            s->this_picture.macroblock_types[mx + my * s->macroblock_pitch] =
                p.intra ? (uint32_t)MacroblockType::Intra4x4
                        : (p.four ? MacroblockType::Size8x8 : MacroblockType::Size16x16) | MacroblockType::Forward;
            for (int k = 0; k < 4; k++) {
                // Vectors are stored on a grid of 8x8 blocks, two to a macroblock each way. Block
                // 2 of the macroblock at column 3, row 1 is at column 6, row 3 of that grid.
                int16_t *e = s->this_picture.motion_vectors[0][2 * mx + (k & 1) + (2 * my + (k >> 1)) * s->block8_pitch];
                // A macroblock with one vector stores it in all four places, and an intra one
                // stores zeros, so a neighbour can read any of the blocks without asking for the
                // layout.
                const int b = p.four ? k : 0;
                e[0] = (int16_t)(p.intra ? 0 : p.vx[b]);
                e[1] = (int16_t)(p.intra ? 0 : p.vy[b]);
            }
        }
        for (int y = 0; y < rows(); y++) {
            s->macroblock_x = 0;
            s->macroblock_y = y;
            // Carries the current quantiser into the next row; the picture's quantiser is not
            // restored at row ends.
            mpeg_video_set_qscale(s, s->quantiser);
            mpeg_video_start_row(s);
            for (int x = 0; x < cols; x++) {
                s->macroblock_x = x;
                s->macroblock_y = y;
                mpeg_video_advance_macroblock(s);
                if (h261) h261_encoder_start_macroblock(s);
                // Computed from the state and not from the loop's x and y: for H.261 the start
                // hook may move the position to follow transmission order, and the plan has to be
                // the one for the place really being coded.
                const int i = s->macroblock_x + s->macroblock_y * cols;
                if (!h261 && std::find(packet_starts.begin(), packet_starts.end(), i) != packet_starts.end()) {
                    // A packet's header starts on a byte boundary, so the bits of the last
                    // macroblock are padded out first.
                    bitwriter_align(&s->bit_writer);
                    h263_write_gob_header(s, s->macroblock_y);
                    // Later macroblocks are measured against this position, here to end the
                    // slice's top row, so it has to move with each header written.
                    s->slice_start_x = s->macroblock_x;
                    s->slice_start_y = s->macroblock_y;
                    s->top_row_of_slice = 1;
                }
                // Once coding is directly below the slice's first macroblock, the neighbour above
                // lies in the same slice. With 13 columns, a packet starting at macroblock 40
                // (column 1, row 3) leaves its top row at macroblock 53 (column 1, row 4).
                if (s->slice_start_x == s->macroblock_x && s->slice_start_y + 1 == s->macroblock_y)
                    s->top_row_of_slice = 0;
                // Writing comes before reconstruction because the writer may alter the levels in
                // s->blocks: the H.261 test expects a DC of 300 to be rebuilt as the 254 that was
                // coded. Reconstructing first would give samples that no decoder could match.
                code_macroblock(plans[i]);
                if (!h261) h263_store_macroblock_motion(s);
                mpeg_video_reconstruct_macroblock(s, s->blocks);
                // The h261 test is needed as well as the switch, because the same option turns on
                // H.261's own loop filter and sets h263_loop_filter in that case too.
                if (!h261 && s->h263_loop_filter) h263_loop_filter_macroblock(s);
            }
        }
        bitwriter_align(&s->bit_writer);
        bitwriter_flush(&s->bit_writer);
        // An overflowed buffer would leave a truncated stream, and the decoder would then seem to
        // be at fault.
        EXPECT_FALSE(bitwriter_overflowed(&s->bit_writer));
        // Finishes the picture before it is copied, so the copy matches what later pictures are
        // predicted from.
        mpeg_video_end_picture(s);
        *recon = copy_frame(s->this_picture_ref->picture, o_.width, o_.height);
        return std::vector<uint8_t>(s->bit_writer.start, s->bit_writer.write_pointer);
    }

private:
    // Turns a plan into the fields the writers read: kind, vectors, quantiser and its change,
    // levels in storage order and the last coded position of each block. It leaves the state ready
    // for the reconstruction that follows in code().
    void code_macroblock(const MacroblockPlan &p) {
        MpegVideoState *s = s_;
        s->macroblock_skipped = 0;
        s->macroblock_is_intra = p.intra;
        s->vector_directions = VectorDirection::Forward;
        s->vector_layout = p.four ? VectorLayout::FourBlocks : VectorLayout::Single;
        // A single vector is repeated for the four blocks, so none keeps a value from the
        // macroblock before.
        for (int k = 0; k < 4; k++) {
            s->vectors[0][k][0] = p.four ? p.vx[k] : p.vx[0];
            s->vectors[0][k][1] = p.four ? p.vy[k] : p.vy[0];
        }
        const int last = s->quantiser;
        mpeg_video_set_qscale(s, last + p.quantiser_change);
        // Taken from the quantiser now in force and not from the plan, so if set_qscale limits the
        // value, the change that is coded still agrees with it.
        s->quantiser_change = s->quantiser - last;
        // Plans list only some positions; without clearing, levels of the previous macroblock
        // would remain in the others.
        std::memset(s->blocks, 0, 6 * 64 * sizeof(int16_t));
        for (int b = 0; b < 6; b++) {
            // An intra block has its DC even when nothing else is coded, so its last position is
            // at least 0. For an inter block -1 means that there is nothing to code.
            int last_index = p.intra ? 0 : -1;
            for (auto [index, level] : p.levels[b]) {
                // Plans count in scan order while the block is stored in the order the inverse
                // transform expects, hence the lookup. If a random plan names an index twice, the
                // later level replaces the earlier one.
                s->blocks[64 * b + s->intra_scan.permutated[index]] = (int16_t)level;
                if (level) last_index = std::max(last_index, index);
            }
            s->last_coded_position[b] = last_index;
        }
        auto *blocks = reinterpret_cast<int16_t(*)[64]>(s->blocks);
        // The arguments carry only the vector of a macroblock with a single one; intra and
        // four-vector macroblocks pass zero, and the four vectors are found in s->vectors.
        const int mx = p.intra || p.four ? 0 : p.vx[0], my = p.intra || p.four ? 0 : p.vy[0];
        if (o_.codec_id == CodecIdentifier::H261)
            h261_encoder_write_macroblock(s, blocks, mx, my);
        else
            h263_encoder_write_macroblock(s, blocks, mx, my);
    }

    Options o_;
    CodecSession *session_ = nullptr;
    MpegVideoState *s_ = nullptr;
    std::vector<uint8_t> buffer_;
    bool ready_ = false;
    int index_ = 0;
};

// Random plans. Vectors keep blocks inside the picture unless outside is
// allowed (then within 15 samples of it); H.261 vectors are whole samples.
struct PlanMaker {
    std::mt19937 rng;
    Options o;
    int cols, rows;
    int max_level = 12;  // AC levels; a few go far beyond when big_levels
    bool big_levels = false;
    int quantiser_changes = 0;  // largest change asked for (0: none)
    int skip_share = 4;         // one in skip_share inter macroblocks codes nothing
    bool dense = false;         // inter blocks full of mid-sized levels

    PlanMaker(const Options &opt, unsigned seed) : rng(seed), o(opt), cols((opt.width + 15) / 16), rows((opt.height + 15) / 16) {}
    // Both ends are included, so uniform(0, 7) == 0 holds one time in eight. Each call advances
    // the shared generator: adding or moving one changes the plans that follow for the same seed.
    int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

    // Draws a vector for the block of the given size at offset (bx, by) in macroblock (mx, my).
    // Limits are worked out in whole samples and the result is doubled to half samples, so H.261
    // vectors stay even.
    void vector(int mx, int my, int size, int *vx, int *vy, int bx, int by) {
        const bool h261 = o.codec_id == CodecIdentifier::H261;
        const bool outside = o.umv || o.obmc || o.deblocking;
        const int range = h261 ? 15 : 15;
        const int x0 = 16 * mx + bx, y0 = 16 * my + by;
        const int pad = outside ? 15 : 0;
        // Keeps the displaced block within the coded area, or up to 15 samples outside it. In QCIF
        // without padding, a 16x16 block in the last column (x0 = 160) gets -15 to -1, and one in
        // the first column gets 0 to 15. Where the upper limit falls below the lower one, as in a
        // picture one macroblock wide, the draw uses the lower limit alone, since the distribution
        // needs an ordered range.
        const int lo_x = std::max(-range, -x0 - pad), hi_x = std::min(range, 16 * cols - size - x0 + pad - 1);
        const int lo_y = std::max(-range, -y0 - pad), hi_y = std::min(range, 16 * rows - size - y0 + pad - 1);
        *vx = 2 * uniform(lo_x, std::max(lo_x, hi_x));
        *vy = 2 * uniform(lo_y, std::max(lo_y, hi_y));
        // A half-sample position also reads the next whole sample, so the half is added only below
        // the upper limit. Whole vectors reach 30 half samples and odd ones 29, inside the range
        // of -32 to 31 half samples.
        if (!h261) {
            // A half sample more where the block still stays in.
            if (*vx / 2 < hi_x && uniform(0, 1)) *vx += 1;
            if (*vy / 2 < hi_y && uniform(0, 1)) *vy += 1;
        }
    }

    // Fills the six blocks for the kind already set in p.intra, so picture() has to choose the
    // kind first.
    void levels(MacroblockPlan &p) {
        for (int b = 0; b < 6; b++) {
            p.levels[b].clear();
            if (dense && !p.intra) {
                // Full blocks, or a few levels at the start that the
                // advanced intra table also codes shorter.
                const int end = uniform(0, 1) ? 64 : uniform(2, 6);
                for (int i = 0; i < end; i++)
                    if (end < 64 || uniform(0, 5)) p.levels[b].push_back({i, uniform(2, 6) * (uniform(0, 1) ? 1 : -1)});
                continue;
            }
            if (p.intra) {
                // The unquantised DC is eight times the sample value of a flat block, so 2040
                // stands for 255. Without advanced intra the DC is a level from 1 to 254, which
                // the writers can code unchanged.
                if (o.aic)
                    p.levels[b].push_back({0, uniform(0, 2040)});
                else
                    p.levels[b].push_back({0, uniform(1, 254)});
            }
            if (uniform(0, 2) == 0) continue;  // no AC levels
            const int count = uniform(1, 6);
            for (int k = 0; k < count; k++) {
                int level = uniform(1, max_level) * (uniform(0, 1) ? 1 : -1);
                // One level in eight becomes large, to reach the escape codes. This comes after
                // the ordinary draw, which is then discarded.
                if (big_levels && uniform(0, 7) == 0) level = uniform(100, 900) * (uniform(0, 1) ? 1 : -1);
                // Intra blocks start at 1 so that a random AC level cannot replace the DC. The
                // same position may be drawn twice; code_macroblock then keeps the last.
                p.levels[b].push_back({uniform(p.intra ? 1 : 0, 63), level});
            }
        }
    }

    // Plans one picture in raster order. A predicted picture also gets about one intra macroblock
    // in eight, so prediction next to macroblocks without vectors is exercised.
    std::vector<MacroblockPlan> picture(bool intra_picture, bool allow_four) {
        std::vector<MacroblockPlan> plans(cols * rows);
        for (int i = 0; i < cols * rows; i++) {
            MacroblockPlan &p = plans[i];
            const int mx = i % cols, my = i / cols;
            p.intra = intra_picture || uniform(0, 7) == 0;
            if (quantiser_changes) p.quantiser_change = uniform(-quantiser_changes, quantiser_changes);
            levels(p);
            // Intra macroblocks keep the zero vectors of a fresh plan.
            if (p.intra) continue;
            p.four = allow_four && uniform(0, 2) == 0;
            if (p.four) {
                // Each 8x8 block has its own limits, since its offset in the macroblock changes
                // how far it can move.
                for (int k = 0; k < 4; k++) vector(mx, my, 8, &p.vx[k], &p.vy[k], 8 * (k & 1), 8 * (k >> 1));
            } else {
                vector(mx, my, 16, &p.vx[0], &p.vy[0], 0, 0);
            }
            if (uniform(0, skip_share - 1) == 0) {
                // Nothing to code: a skipped macroblock (when no quantiser change forces it out).
                p.four = false;
                // Clears what was drawn above but leaves quantiser_change alone, so a macroblock
                // with nothing to code may still ask for a change.
                for (int k = 0; k < 4; k++) p.vx[k] = p.vy[k] = 0;
                for (auto &l : p.levels) l.clear();
            }
        }
        return plans;
    }
};

// One row of the round-trip table; the last four fields steer PlanMaker and code(), while options
// set up the encoder.
struct Case {
    const char *name;
    Options options;
    bool four_vectors;
    int quantiser_changes;
    bool big_levels;
    std::vector<int> packet_starts;  // raster macroblock indexes
};

// Assigning Options{} between entries drops the switches of the one before. Where it is missing
// the carry-over is used: the small Flash case keeps quantiser 2, and the H.261 CIF case keeps its
// codec.
std::vector<Case> cases() {
    std::vector<Case> c;
    Options o;
    c.push_back({"h263_qcif", o, false, 0, false, {}});
    o.width = 352, o.height = 288, o.obmc = true;
    c.push_back({"h263_cif_overlapped_four_vectors", o, true, 0, false, {}});
    o = Options{};
    o.width = 128, o.height = 96;
    // Eight columns make 8, 16 and 40 the first macroblocks of rows 1, 2 and 5: without the slice
    // option a header may stand only at the start of a group of blocks. Changes stay within 2, the
    // most that plain H.263 can code in one step.
    c.push_back({"h263_subqcif_gobs_quantiser_changes", o, false, 2, false, {8, 16, 40}});
    o = Options{};
    o.codec_id = CodecIdentifier::H263Plus;
    o.aic = o.modified = o.deblocking = o.umv = true;
    // Changes of up to 5 need modified quantisation, and big levels need its extended level range.
    c.push_back({"h263plus_aic_modified_deblocking_umv", o, true, 5, true, {}});
    o = Options{};
    o.codec_id = CodecIdentifier::H263Plus;
    o.width = 200, o.height = 120;
    o.time_base = Ratio{1, 25};
    o.slices = o.alternative_vlc = true;
    o.quantiser = 3;
    // With 13 columns these are (5,0), (0,1), (1,1), (1,3) and (12,5) as column and row. Starting
    // in mid-row needs the slice option; 13 followed by 14 makes a slice of a single macroblock.
    c.push_back({"h263plus_custom_size_clock_slices", o, false, 1, false, {5, 13, 14, 40, 77}});
    o = Options{};
    o.codec_id = CodecIdentifier::H263Plus;
    o.width = 704, o.height = 576;
    o.obmc = o.aic = true;
    // A row has 44 macroblocks, so 88 and 176 start rows 2 and 4, as groups at this size span two
    // rows.
    c.push_back({"h263plus_4cif_gobs_of_two_rows", o, true, 0, false, {88, 176}});
    o = Options{};
    o.codec_id = CodecIdentifier::FlashH263;
    o.width = 320, o.height = 240;
    o.quantiser = 2;
    c.push_back({"flash_wide_escapes", o, false, 0, true, {}});
    o.width = 96, o.height = 80;
    c.push_back({"flash_small_custom_size", o, false, 0, false, {}});
    o = Options{};
    o.codec_id = CodecIdentifier::H261;
    c.push_back({"h261_qcif", o, false, 2, false, {}});
    o.width = 352, o.height = 288;
    o.deblocking = true;  // the H.261 loop filter switch
    c.push_back({"h261_cif_loop_filter", o, false, 1, false, {}});
    return c;
}

class WriterRoundTrip : public ::testing::TestWithParam<Case> {};

// One encoder and one decoder run through an intra picture and three predicted ones, each side
// predicting from its own earlier pictures. A mismatch would spread into later pictures, so the
// test stops at the first.
TEST_P(WriterRoundTrip, DecodesToTheEncodersReconstruction) {
    const Case &k = GetParam();
    Harness enc(k.options);
    ASSERT_TRUE(enc.ready());
    // H.263+ has an encoder identifier of its own, but its streams are read by the H.263 decoder.
    Decoder dec(k.options.codec_id == CodecIdentifier::H263Plus ? CodecIdentifier::H263 : k.options.codec_id);
    if (!dec.available()) GTEST_SKIP() << "decoder not registered";
    PlanMaker maker(k.options, 1234);
    maker.quantiser_changes = k.quantiser_changes;
    maker.big_levels = k.big_levels;
    if (k.big_levels) maker.max_level = 40;
    for (int n = 0; n < 4; n++) {
        const bool intra = n == 0;
        const auto plans = maker.picture(intra, k.four_vectors);
        Frame recon, decoded;
        const auto bytes = enc.code(intra ? PictureType::Intra : PictureType::Predicted, plans, k.packet_starts, &recon);
        ASSERT_TRUE(dec.decode(bytes, &decoded)) << "picture " << n;
        ASSERT_EQ(first_difference(recon, decoded), "") << "picture " << n;
    }
}

// The case's name becomes part of the test's name, so it has to be unique and limited to letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Options, WriterRoundTrip, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

// The picture headers against the test-side writer, which follows the
// standard's field list apart from the encoder.
TEST(H263EncoderHeaders, MatchTheStandardsFieldLayout) {
    // An encoder set-up beside the header fields expected from it. The spec is written out by hand
    // and not derived from the options, so an error in the encoder's mapping shows up.
    struct Row {
        Options o;
        int picture_type, index;
        H263PictureSpec spec;
    };
    std::vector<Row> rows;
    {
        Row r;
        r.picture_type = PictureType::Intra;
        r.index = 0;
        // Format 2 is QCIF; other fields rest on the defaults of both structures.
        r.spec.format = 2;
        rows.push_back(r);
    }
    {
        Row r;
        r.o.width = 352, r.o.height = 288, r.o.obmc = true, r.o.quantiser = 13;
        r.picture_type = PictureType::Predicted;
        r.index = 261;  // the temporal reference wraps at 256
        // Overlapped compensation is signalled in the header as advanced prediction.
        r.spec.format = 3, r.spec.inter = true, r.spec.advanced_prediction = true, r.spec.quantiser = 13;
        r.spec.temporal_reference = 5;
        rows.push_back(r);
    }
    {
        Row r;
        r.o.codec_id = CodecIdentifier::H263Plus;
        r.o.width = 200, r.o.height = 120, r.o.slices = true, r.o.quantiser = 3;
        r.o.time_base = Ratio{1, 25};
        r.picture_type = PictureType::Predicted;
        r.index = 3;
        // Format 6 announces a custom size, which the header then spells out.
        r.spec.plus = true, r.spec.format = 6, r.spec.width = 200, r.spec.height = 120, r.spec.inter = true;
        // The clock is 1,800,000 / (72 * 1000) = 25 pictures a second, matching the time base of
        // 1/25.
        r.spec.slices = true, r.spec.quantiser = 3, r.spec.custom_clock = true, r.spec.clock_divisor = 72;
        r.spec.temporal_reference = 3;
        rows.push_back(r);
    }
    {
        Row r;
        r.o.codec_id = CodecIdentifier::H263Plus;
        r.o.width = 704, r.o.height = 576;
        r.o.umv = r.o.modified = r.o.deblocking = r.o.alternative_vlc = r.o.aic = r.o.obmc = true;
        r.picture_type = PictureType::Intra;
        r.index = 7;
        r.spec.plus = true, r.spec.format = 4, r.spec.umv = true, r.spec.modified_quantiser = true;
        r.spec.deblocking = r.spec.alternative_inter_vlc = r.spec.advanced_intra = true;
        r.spec.advanced_prediction = true, r.spec.temporal_reference = 7;
        rows.push_back(r);
    }
    for (const Row &r : rows) {
        Harness enc(r.o);
        ASSERT_TRUE(enc.ready());
        // Set before the header is written, because a custom format also codes its pixel aspect.
        // No row states one, so 12:11 serves for all of them.
        enc.session()->pixel_aspect = Ratio{12, 11};
        H263StreamWriter expected;
        expected.picture_header(r.spec);
        EXPECT_EQ(enc.header(r.picture_type, r.index), expected.finish())
            << r.o.width << "x" << r.o.height << " codec " << r.o.codec_id;
    }
}

// A macroblock with one vector, in half samples, and no levels. With (0, 0) it is one the writers
// can skip.
MacroblockPlan inter_plan(int vx, int vy) {
    MacroblockPlan p;
    p.intra = false;
    p.vx[0] = vx;
    p.vy[0] = vy;
    return p;
}

// An H.261 picture with the cases the standard's edges set, against the
// test-side writer: DC 128 coded 255 and 300 coded 254, escapes, the short
// first coefficient, vector differences wrapping, skipped macroblocks, a
// quantiser change with and without coded blocks.
TEST(H261EncoderBits, MatchTheStandardsCodes) {
    Options o;
    o.codec_id = CodecIdentifier::H261;
    Harness enc(o);
    ASSERT_TRUE(enc.ready());
    // QCIF has 11 by 9 macroblocks; those not touched below stay skipped and have to show up
    // merely as larger address steps.
    std::vector<MacroblockPlan> plans(99, inter_plan(0, 0));
    MacroblockPlan &m0 = plans[0];
    m0.intra = true;
    // The third value, 0, is raised to 1, the lowest DC that can be coded.
    const int dcs[6] = {128, 300, 0, 100, 100, 100};
    for (int b = 0; b < 6; b++) m0.levels[b].push_back({0, dcs[b]});
    m0.levels[0].push_back({1, 20});  // run 0, level 20: escape
    m0.levels[3].push_back({1, -3});
    // Ten half samples to the left are the -5 whole samples expected in a3 below.
    plans[2] = inter_plan(-10, 0);
    plans[2].levels[0].push_back({0, 1});  // a lone +1 first: the short code
    plans[3] = inter_plan(30, 0);          // difference 15 - (-5) = 20: coded as -12
    // The quantiser goes from 8 to 10, the value expected in a5 and in the headers of the later
    // groups.
    plans[4].quantiser_change = 2;
    plans[4].levels[5].push_back({5, 2});
    // With no coefficients there is nowhere to send the change. The later groups are expected to
    // carry 10 and not 9, so the encoder has to drop back to the quantiser last sent.
    plans[5].quantiser_change = -1;  // nothing coded: the change waits
    plans[11] = inter_plan(2, 2);
    plans[40] = inter_plan(-2, 30);

    h261test::PictureSpec spec;
    spec.tr = 0;
    // QCIF uses the odd group numbers only, each group covering three rows of 11 macroblocks.
    for (int gn : {1, 3, 5}) {
        h261test::GroupSpec g{};
        g.gn = gn;
        g.gquant = gn == 1 ? 8 : 10;  // the quantiser the first group changed to
        spec.groups.push_back(g);
    }
    h261test::MacroblockSpec &a1 = spec.groups[0].macroblocks[0];
    a1.coded = true;
    a1.kind = h261test::Intra;
    a1.dc = {255, 254, 1, 100, 100, 100};
    a1.coefficients[0] = {{0, 20}};
    a1.coefficients[3] = {{0, -3}};
    h261test::MacroblockSpec &a3 = spec.groups[0].macroblocks[2];
    // The pattern has its highest bit for the first block, so 0x20 is block 0 here and 0x01 in a5
    // is block 5.
    a3.coded = true, a3.kind = h261test::McCbp, a3.mv_x = -5, a3.cbp = 0x20;
    a3.coefficients[0] = {{0, 1}};
    h261test::MacroblockSpec &a4 = spec.groups[0].macroblocks[3];
    a4.coded = true, a4.kind = h261test::Mc, a4.mv_x = 15;
    h261test::MacroblockSpec &a5 = spec.groups[0].macroblocks[4];
    a5.coded = true, a5.kind = h261test::InterQ, a5.quant = 10, a5.cbp = 0x01;
    a5.coefficients[5] = {{5, 2}};
    h261test::MacroblockSpec &a12 = spec.groups[0].macroblocks[11];
    a12.coded = true, a12.kind = h261test::Mc, a12.mv_x = 1, a12.mv_y = 1;
    // Raster macroblock 40 (column 7 of row 3) is address 8 of group 3.
    h261test::MacroblockSpec &b8 = spec.groups[1].macroblocks[7];
    b8.coded = true, b8.kind = h261test::Mc, b8.mv_x = -1, b8.mv_y = 15;

    Frame recon;
    // A predicted picture with none coded before it: the comparison is of its bits, and of samples
    // taken from the intra macroblock, which does not depend on a reference.
    const auto bytes = enc.code(PictureType::Predicted, plans, {}, &recon);
    EXPECT_EQ(bytes, h261test::picture_bytes(spec));
    // The clamped DCs are what the reconstruction used.
    EXPECT_EQ(recon.p[0][8], 254);
    // The first sample of block 2, whose DC of 0 was coded as 1. Blocks 1 and 2 are used because
    // they have no AC levels, so their samples equal the DC.
    EXPECT_EQ(recon.p[0][8 * 176], 1);
}

// The vector costs the set-up leaves for the search and the mode decision are
// the bits the writer spends: plain differences modulo the range, and the
// reversible code of H.263+ unrestricted vectors with its extra bit.
TEST(H263EncoderSetup, VectorCostsAreTheWrittenBits) {
    struct Row {
        int codec_id, width, height;
        bool umv;
        int dx, dy;
    };
    // -32 and 31 are the two ends of the range for plain H.263; the unrestricted rows add the pair
    // (1, 1), which costs one bit more.
    const Row rows[] = {
        {CodecIdentifier::H263, 128, 96, false, -32, 0}, {CodecIdentifier::H263, 128, 96, false, 31, -17},
        {CodecIdentifier::H263, 128, 96, false, 1, 1},   {CodecIdentifier::H263, 128, 96, false, -1, 2},
        {CodecIdentifier::H263Plus, 176, 144, true, 1, 1}, {CodecIdentifier::H263Plus, 176, 144, true, -31, 30},
        {CodecIdentifier::H263Plus, 176, 144, true, 5, -2}, {CodecIdentifier::H263Plus, 176, 144, true, 0, 17},
    };
    for (const Row &r : rows) {
        Options o;
        o.codec_id = r.codec_id;
        o.width = r.width;
        o.height = r.height;
        o.umv = r.umv;
        Harness enc(o);
        ASSERT_TRUE(enc.ready());
        const int count = enc.columns() * enc.rows();
        std::vector<MacroblockPlan> intra(count);
        Frame recon;
        (void)enc.code(PictureType::Intra, intra, {}, &recon);
        // One moving macroblock among skipped ones, its neighbours without
        // vectors, so the difference is the vector itself.
        std::vector<MacroblockPlan> plans(count, inter_plan(0, 0));
        // The second macroblock of the second row, so that its neighbours to the left, above and
        // above right are inside the picture and have zero vectors.
        const int at = enc.columns() + 1;
        plans[at] = inter_plan(r.dx, r.dy);
        MpegVideoState *s = enc.state();
        // The counter is running by now, so it is cleared to hold the predicted picture alone.
        s->vector_bits = 0;
        (void)enc.code(PictureType::Predicted, plans, {}, &recon);
        // A range code's row has 4097 entries, for differences from -2048 to 2048, hence the
        // offset of 2048 in the lookups below.
        const uint8_t *cost = s->vector_bit_cost + 4097;  // range code 1
        // Two reversible codes for +1 in a row are followed by a marker bit, which keeps them from
        // imitating a start code.
        const int extra = r.umv && r.dx == 1 && r.dy == 1 ? 1 : 0;
        EXPECT_EQ(s->vector_bits, cost[r.dx + 2048] + cost[r.dy + 2048] + extra)
            << "codec " << r.codec_id << " vector " << r.dx << "," << r.dy;
        // The vectors above need no wider range than code 1, which is also what makes the cost row
        // chosen above the right one.
        EXPECT_EQ(s->range_code_by_vector[2048 + r.dx], 1);
    }
}

// Advanced intra: the DC-only prediction's quantised difference brings a
// flat block back to within a sample of its source, whatever the
// neighbours predicted.
TEST(H263EncoderAdvancedIntra, FlatBlocksComeBackWithinASample) {
    Options o;
    o.codec_id = CodecIdentifier::H263Plus;
    o.aic = true;
    o.quantiser = 8;
    Harness enc(o);
    ASSERT_TRUE(enc.ready());
    // A fixed seed repeats the same blocks in each run. Each DC is a multiple of 8, so the sample
    // value wanted is a whole number.
    std::mt19937 rng(7);
    const int cols = enc.columns(), count = cols * enc.rows();
    std::vector<MacroblockPlan> plans(count);
    for (auto &p : plans)
        for (int b = 0; b < 6; b++) p.levels[b].push_back({0, 8 * std::uniform_int_distribution<int>(0, 255)(rng)});
    Frame recon;
    (void)enc.code(PictureType::Intra, plans, {}, &recon);
    for (int i = 0; i < count; i++) {
        for (int b = 0; b < 6; b++) {
            const int want = plans[i].levels[b][0].second / 8;
            const int mx = i % cols, my = i / cols;
            // The first sample of the block stands for the whole of it, since only the DC is
            // coded. Blocks 0 to 3 are quarters of the luma macroblock; 4 and 5 are the two chroma
            // planes.
            int got;
            if (b < 4)
                got = recon.p[0][(size_t)(16 * my + 8 * (b >> 1)) * recon.w + 16 * mx + 8 * (b & 1)];
            else
                got = recon.p[b - 3][(size_t)(8 * my) * (recon.w / 2) + 8 * mx];
            // At quantiser 8 the DC is rebuilt in steps of 2 * 8 = 16, so rounding to the nearest
            // is off by at most 8, which is one sample.
            ASSERT_LE(std::abs(got - want), 1) << "macroblock " << i << " block " << b;
        }
    }
}

// Four vectors stay offered only where a header can announce them.
TEST(H263EncoderSetup, FourVectorsOnlyWhereTheSyntaxHasThem) {
    // The expected outcome, kept, tells whether the flag that the harness sets for every codec
    // survives the encoder's set-up.
    struct Row {
        int codec_id;
        bool obmc, deblocking, kept;
    };
    const Row rows[] = {
        {CodecIdentifier::H263, false, false, false},     {CodecIdentifier::H263, true, false, true},
        {CodecIdentifier::H263Plus, false, true, true},   {CodecIdentifier::H263Plus, false, false, false},
        {CodecIdentifier::FlashH263, false, false, false},
    };
    for (const Row &r : rows) {
        Options o;
        o.codec_id = r.codec_id;
        o.obmc = r.obmc;
        o.deblocking = r.deblocking;
        Harness enc(o);
        ASSERT_TRUE(enc.ready());
        // Plain H.263 keeps it through advanced prediction and H.263+ also through deblocking;
        // with neither switch, and in the Flash row, it has to be gone.
        EXPECT_EQ((enc.state()->flags & CodecFlag::FourMotionVectors) != 0, r.kept) << "codec " << r.codec_id;
    }
}

// Per-macroblock quantisers: taken from the lambdas within the session's
// range, then only lowered until neighbours in coding order differ by at
// most 2; plain H.263 drops four vectors where the quantiser changes.
TEST(H263EncoderQuantisers, SmoothedToWhatDquantReaches) {
    for (int codec_id : {CodecIdentifier::H263, CodecIdentifier::H263Plus}) {
        Options o;
        o.codec_id = codec_id;
        o.width = 352, o.height = 288;
        o.obmc = true;
        Harness enc(o);
        ASSERT_TRUE(enc.ready());
        MpegVideoState *s = enc.state();
        enc.session()->min_quantiser = 2;
        enc.session()->max_quantiser = 28;
        const int cols = s->macroblock_columns, pitch = s->macroblock_pitch;
        // Indexed like the state's own tables, with macroblock_pitch entries to a row, so the
        // spare columns need room too.
        std::vector<int32_t> lambdas((size_t)pitch * (s->macroblock_rows + 1));
        // Inter is left out on purpose: finding it afterwards proves that the four-vector
        // candidate was replaced and not merely removed.
        std::vector<uint16_t> kinds(lambdas.size(), MacroblockCandidate::FourVectors | MacroblockCandidate::Intra);
        std::mt19937 rng(11);
        // About 118 units of lambda make one quantiser step, so this spans quantisers 0 to 40 and
        // runs past both session limits.
        for (auto &l : lambdas) l = std::uniform_int_distribution<int>(0, 40 * 118)(rng);
        s->macroblock_lambdas = lambdas.data();
        s->macroblock_kinds = kinds.data();
        s->this_picture_ref = &s->pictures[0];
        const int8_t *q = s->this_picture_ref->quantiser_table;
        ASSERT_NE(q, nullptr);
        h263_prepare_macroblock_quantisers(s);
        int previous = -1;
        for (int i = 0; i < s->macroblock_count; i++) {
            const int xy = i % cols + (i / cols) * pitch;
            // The unsmoothed quantiser, rounded to the nearest: lambda 4720 gives (4720 * 139 +
            // 8192) >> 14 = 40, limited to 28, and lambda 0 gives 0, raised to 2. Smoothing may go
            // below this value but not above it.
            const int from_lambda = std::clamp((int)((lambdas[xy] * 139 + 8192) >> 14), 2, 28);
            EXPECT_GE(q[xy], 2);
            EXPECT_LE(q[xy], from_lambda) << i;
            // previous runs on across row ends, because the first macroblock of a row follows the
            // last of the row above in coding order.
            if (previous >= 0) {
                EXPECT_LE(std::abs(q[xy] - previous), 2) << i;
                const bool four = kinds[xy] & MacroblockCandidate::FourVectors;
                // Plain H.263 has no macroblock type with both four vectors and a quantiser
                // change, so one of them has to give way.
                if (codec_id == CodecIdentifier::H263 && q[xy] != previous) {
                    EXPECT_FALSE(four) << i;
                    EXPECT_TRUE(kinds[xy] & MacroblockCandidate::Inter) << i;
                }
                if (codec_id == CodecIdentifier::H263Plus) {
                    EXPECT_TRUE(four) << i;
                }
            }
            previous = q[xy];
        }
        // The vectors are destroyed before enc, as they were declared after it, so the state must
        // not still point at them when the harness releases it.
        s->macroblock_lambdas = nullptr;
        s->macroblock_kinds = nullptr;
    }
}

// Alternative inter VLC: blocks dense with mid-sized levels are shorter in the
// advanced intra table; coded so only where a decoder reading them with
// Table 16 runs past the block's end, they still come back exactly.
TEST(H263EncoderAlternativeInterVlc, DenseBlocksComeOutShorterAndDecode) {
    // Bytes of the predicted pictures, first without and then with the alternative table.
    size_t sizes[2] = {0, 0};
    for (int on = 0; on < 2; on++) {
        Options o;
        o.codec_id = CodecIdentifier::H263Plus;
        o.alternative_vlc = on;
        o.quantiser = 2;
        Harness enc(o);
        ASSERT_TRUE(enc.ready());
        Decoder dec(CodecIdentifier::H263);
        if (!dec.available()) GTEST_SKIP() << "decoder not registered";
        // The same seed in both passes gives the same plans, so the sizes differ only through the
        // choice of table.
        PlanMaker maker(o, 99);
        maker.dense = true;
        for (int n = 0; n < 3; n++) {
            const auto plans = maker.picture(n == 0, false);
            Frame recon, decoded;
            const auto bytes =
                enc.code(n == 0 ? PictureType::Intra : PictureType::Predicted, plans, {}, &recon);
            ASSERT_TRUE(dec.decode(bytes, &decoded)) << "picture " << n;
            ASSERT_EQ(first_difference(recon, decoded), "") << "picture " << n << " alternative " << on;
            // The intra picture is left out because the option concerns inter blocks.
            if (n) sizes[on] += bytes.size();
        }
    }
    // Asks for a saving of more than about 3 per cent, so that a table chosen for just a few
    // blocks would not pass.
    EXPECT_LT(sizes[1], sizes[0] * 97 / 100);
}

// Advanced intra reconstructs levels at 2Q|L|, without plain H.263's odd
// offset: its intra levels must be rounded to the nearest, or every
// coefficient comes back short. On grainy pictures at a fixed quantiser the
// advanced intra stream is then no worse than the plain one.
TEST(H263EncoderAdvancedIntra, GrainyPicturesAtAFixedQuantiserLoseNothing) {
    // Unlike the tests above, this one runs the registered encoder as a whole, with its own
    // transform and quantisation, since the rounding of levels is what it measures.
    codec_layer_register_all();
    const Codec *codec = codec_registry_find_encoder(CodecIdentifier::H263Plus);
    if (!codec) GTEST_SKIP() << "the H.263+ encoder is not registered";
    double psnr[2] = {0, 0};
    for (int aic = 0; aic < 2; aic++) {
        CodecSession *s = codec_session_alloc_for_type(MediaType::Video);
        ASSERT_NE(s, nullptr);
        s->width = s->coded_width = 176;
        s->height = s->coded_height = 144;
        s->pixel_layout = PixelLayout::Planar420;
        s->time_base = Ratio{1, 25};
        s->key_interval = 1;  // intra pictures only
        s->flags = CodecFlag::FixedQuality | (aic ? CodecFlag::AdvancedIntra : 0u);
        // Quality is given in lambda units, about 118 to a quantiser step, so this asks for
        // quantiser 4 in both passes.
        s->fixed_quality = 4 * 118;
        ASSERT_EQ(codec_session_open(s, codec), 0);
        std::vector<uint8_t> buffer(1 << 20);
        for (int i = 0; i < 3; i++) {
            PlanarFrame f = make_scene_picture(176, 144, i, false);
            add_scene_grain(f, i, 40);
            Picture p = planar_picture(f, i);
            ASSERT_GT(codec_session_encode_video(s, buffer.data(), (int)buffer.size(), &p), 0);
            // The reconstruction is read from the encoder's own state, so no decoder is needed to
            // measure the quality.
            const auto *state = static_cast<const MpegVideoState *>(s->private_state);
            // Adds up to the mean over the three pictures, in decibels.
            psnr[aic] += planar_psnr(f, copy_picture(state->this_picture_ref->picture, 176, 144)) / 3;
        }
        codec_session_close(s);
        codec_session_free_buffer_pool(s);
        memory_free(s);
    }
    // Half a decibel is allowed for the differences between the two ways of coding; levels cut
    // short across the board would be expected to cost more.
    EXPECT_GT(psnr[1], psnr[0] - 0.5) << "plain " << psnr[0] << " dB, advanced intra " << psnr[1] << " dB";
}

}  // namespace
