// VP3 / Theora frame decoding: block flags, modes, vectors, tokens, DC
// restoration, reconstruction and the loop filter, into frames the decoder
// owns; each output picture is the frame's picture area, cropped and turned
// upright.
#include "codecs/theora/vp3_decoder.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "codec/bit_reader.h"
#include "codec/codec_id.h"
#include "codec/media_enums.h"
#include "codec/picture_pool.h"
#include "codec/pixel_layout.h"
#include "codecs/theora/vp3_state.h"
#include "codecs/theora/vp3_tables.h"
#include "dsp/dsp_tables.h"
#include "util/log.h"

namespace {

// (row, column) of the 16 blocks of a super-block in coding order, and of
// its four macroblocks.
constexpr uint8_t SUPERBLOCK_CURVE[16][2] = {{0, 0}, {0, 1}, {1, 1}, {1, 0}, {2, 0}, {3, 0}, {3, 1}, {2, 1},
                                             {2, 2}, {3, 2}, {3, 3}, {2, 3}, {1, 3}, {1, 2}, {0, 2}, {0, 3}};
constexpr uint8_t MACROBLOCK_CURVE[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
// The 34 of run symbol 33 plus the largest 12-bit value, 4095.
constexpr int LONGEST_SUPERBLOCK_RUN = 4129;
constexpr uint32_t VP30_TAG = uint32_t('V') | uint32_t('P') << 8 | uint32_t('3') << 16 | uint32_t('0') << 24;

// The private state holds just a pointer, because Vp3DecoderState has C++ members that must be
// constructed and destroyed. The codec entries at the end therefore give the size of a pointer.
Vp3DecoderState *state_of(CodecSession *session) { return *static_cast<Vp3DecoderState **>(session->private_state); }

// Lengths and codes sit interleaved in Vp3Code arrays, and the sizeof(Vp3Code) strides let the
// builder read both in place. A failure can leave the earlier tables built; vp3_decoder_close
// frees all four.
int build_fixed_code_tables(Vp3DecoderState *s) {
    auto build = [](VlcTable *t, int bits, int count, const Vp3Code *codes) {
        return vlc_table_build(t, bits, count, &codes[0].length, sizeof(Vp3Code), 1, &codes[0].code, sizeof(Vp3Code),
                               2, nullptr, 0, 0, 0);
    };
    if (build(&s->superblock_run_vlc, 6, 34, vp3_superblock_run_codes) < 0 ||
        build(&s->block_run_vlc, 5, 30, vp3_block_run_codes) < 0 || build(&s->mode_vlc, 3, 8, vp3_mode_codes) < 0 ||
        build(&s->vector_vlc, 6, 63, vp3_vector_codes) < 0)
        return -1;
    return 0;
}

// The work buffers take about eight bytes a sample, all at set-up; frames
// larger than any stream codes (8192 x 8192) would take gigabytes on the
// word of a header.
constexpr int64_t MAX_FRAME_SAMPLES = int64_t(8192) * 8192;

int setup_layout_buffers(Vp3DecoderState *s);

// The vectors behind the layout throw when memory runs out, while the callers expect a return
// code, so the exception ends here. The size is multiplied in 64 bits so that the limit test
// itself cannot overflow.
int setup_layout(Vp3DecoderState *s) {
    if (int64_t(s->width) * s->height > MAX_FRAME_SAMPLES) {
        log_message(s->session, LogLevel::Error, "vp3: a frame of %dx%d is larger than this decoder takes\n", s->width,
                    s->height);
        return -1;
    }
    try {
        return setup_layout_buffers(s);
    } catch (const std::bad_alloc &) {
        log_message(s->session, LogLevel::Error, "vp3: out of memory for a frame of %dx%d\n", s->width, s->height);
        return -1;
    }
}

// Numbers the blocks of all three planes in one sequence, each plane row by row from its
// first_block, and derives the coding orders from that. A 64x48 frame in 4:2:0 has 8x6 luma blocks
// numbered 0 to 47 and two chroma planes of 4x3, starting at 48 and 60, 72 blocks in all.
int setup_layout_buffers(Vp3DecoderState *s) {
    const int W = s->width, H = s->height;
    int first = 0;
    for (int p = 0; p < 3; p++) {
        Vp3Plane &pl = s->planes[p];
        pl.width = p ? W >> s->chroma_shift_x : W;
        pl.height = p ? H >> s->chroma_shift_y : H;
        pl.block_columns = pl.width / 8;
        pl.block_rows = pl.height / 8;
        pl.first_block = first;
        // Rounded up, since super-blocks at the edges may be incomplete: six block rows need (6 +
        // 3) / 4 = 2 super-block rows.
        pl.superblock_columns = (pl.block_columns + 3) / 4;
        pl.superblock_rows = (pl.block_rows + 3) / 4;
        first += pl.block_columns * pl.block_rows;
    }
    s->block_count = first;
    s->macroblock_columns = W / 16;
    s->macroblock_rows = H / 16;
    const size_t n = size_t(s->block_count);
    s->coded_order.clear();
    s->superblock_first.clear();
    s->macroblock_order.clear();
    for (int p = 0; p < 3; p++) {
        const Vp3Plane &pl = s->planes[p];
        for (int sy = 0; sy < pl.superblock_rows; sy++)
            for (int sx = 0; sx < pl.superblock_columns; sx++) {
                // Where this super-block's blocks start in coded_order. One more entry is pushed
                // after the loops, so that the range from [i] to [i + 1] holds for the last
                // super-block too.
                s->superblock_first.push_back(int32_t(s->coded_order.size()));
                for (const auto &rc : SUPERBLOCK_CURVE) {
                    const int by = sy * 4 + rc[0], bx = sx * 4 + rc[1];
                    // Positions outside the plane are left out, so an edge super-block has fewer
                    // than 16 blocks and no flag is read for the missing ones.
                    if (by < pl.block_rows && bx < pl.block_columns)
                        s->coded_order.push_back(pl.first_block + by * pl.block_columns + bx);
                }
                if (p == 0)
                    for (const auto &rc : MACROBLOCK_CURVE) {
                        const int my = sy * 2 + rc[0], mx = sx * 2 + rc[1];
                        if (my < s->macroblock_rows && mx < s->macroblock_columns)
                            s->macroblock_order.push_back(my * s->macroblock_columns + mx);
                    }
            }
    }
    s->superblock_count = int32_t(s->superblock_first.size());
    s->superblock_first.push_back(int32_t(s->coded_order.size()));
    const int mb_count = s->macroblock_columns * s->macroblock_rows;
    // With subsampled chroma the slots at the end stay -1, so walks over a macroblock must stop at
    // 4 + 2 * chroma_blocks_per_macroblock.
    s->macroblock_blocks.assign(size_t(mb_count) * MACROBLOCK_SLOTS, -1);
    // Chroma blocks of a macroblock: one per plane for 4:2:0, a column of
    // two for 4:2:2, the four of the luma square for 4:4:4.
    const int ccols = s->chroma_shift_x ? 1 : 2, crows = s->chroma_shift_y ? 1 : 2;
    s->chroma_blocks_per_macroblock = ccols * crows;
    for (int my = 0; my < s->macroblock_rows; my++)
        for (int mx = 0; mx < s->macroblock_columns; mx++) {
            int32_t *b = &s->macroblock_blocks[size_t(my * s->macroblock_columns + mx) * MACROBLOCK_SLOTS];
            const int C = s->planes[0].block_columns;
            // The luma blocks go in raster order: with 8 block columns, macroblock column 2 of row
            // 1 gets 20, 21, 28 and 29.
            b[0] = (2 * my) * C + 2 * mx;
            b[1] = b[0] + 1;
            b[2] = b[0] + C;
            b[3] = b[2] + 1;
            for (int p = 1; p < 3; p++) {
                const Vp3Plane &pl = s->planes[p];
                // The second chroma plane's blocks follow directly on the first's, which
                // decode_vectors relies on when it writes both with one index.
                int32_t *c = b + 4 + (p - 1) * s->chroma_blocks_per_macroblock;
                for (int r = 0; r < crows; r++)
                    for (int k = 0; k < ccols; k++)
                        c[r * ccols + k] = pl.first_block + (crows * my + r) * pl.block_columns + ccols * mx + k;
            }
        }
    s->block_mode.assign(n, Vp3CodingMode::NotCoded);
    s->block_qi.assign(n, 0);
    s->vector_x.assign(n, 0);
    s->vector_y.assign(n, 0);
    s->dc.assign(n, 0);
    s->coded_blocks.assign(n, 0);
    s->macroblock_mode.assign(size_t(mb_count), 0);
    for (auto &f : s->frames)
        for (int p = 0; p < 3; p++) f.samples[p].assign(size_t(s->planes[p].width) * s->planes[p].height, 0);
    return 0;
}

void build_fast_tokens(Vp3DecoderState *s);

// The part of opening shared by both formats, run once the frame size and chroma shifts are known.
// The token tables must be built before build_fast_tokens, which reads them, and the default
// tables are loaded only when the headers brought none.
int common_setup(Vp3DecoderState *s) {
    CodecSession *cs = s->session;
    cs->pixel_layout = s->chroma_shift_y ? PixelLayout::Planar420
                       : s->chroma_shift_x ? PixelLayout::Planar422
                                           : PixelLayout::Planar444;
    if (cs->idct_choice == 0) cs->idct_choice = IdctChoice::Vp3;
    const int saved_choice = cs->idct_choice;
    cs->idct_choice = IdctChoice::Vp3;  // the format fixes its transform exactly
    const int kit = dsp_kit_init(&s->dsp, cs);
    // Put back before the result is tested, so the session keeps its own choice on failure as
    // well.
    cs->idct_choice = saved_choice;
    if (kit < 0) return -1;
    if (!s->tables_from_header) vp3_load_default_tables(s);
    if (vp3_build_token_tables(s) < 0 || build_fixed_code_tables(s) < 0) return -1;
    build_fast_tokens(s);
    // Scheme 0 of decode_modes overwrites only the entries a frame names. Starting from the
    // identity gives every entry a valid mode even when a stream names one entry twice.
    for (int m = 0; m < 8; m++) s->custom_alphabet[m] = uint8_t(m);
    if (setup_layout(s) < 0) return -1;
    picture_set_defaults(&s->output);
    s->output.planes[0] = nullptr;
    // No reference yet: inter frames are refused until a key frame has set both.
    s->golden = s->last = -1;
    codec_session_set_dimensions(cs, s->picture_width, s->picture_height);
    return 0;
}

int allocate_state(CodecSession *cs) {
    auto *s = new (std::nothrow) Vp3DecoderState();
    if (!s) return -1;
    s->session = cs;
    *static_cast<Vp3DecoderState **>(cs->private_state) = s;
    return 0;
}

int vp3_decoder_close(CodecSession *cs);

int vp3_decoder_open(CodecSession *cs) {
    Vp3DecoderState *s = state_of(cs);
    // Version 0 is known by its tag. Anything else starts at 1, and a key frame then replaces it
    // with the version number it carries.
    s->vp3_version = cs->codec_tag == VP30_TAG ? 0 : 1;
    if (cs->width <= 0 || cs->height <= 0 || image_check_dimensions(cs, cs->width, cs->height) < 0) {
        log_message(cs, LogLevel::Error, "vp3: picture size %dx%d\n", cs->width, cs->height);
        return -1;
    }
    s->width = (cs->width + 15) & ~15;
    s->height = (cs->height + 15) & ~15;
    s->picture_width = cs->width;
    s->picture_height = cs->height;
    s->picture_x = 0;
    // Frame rows count from the bottom here, so the padding is at the low rows: a picture 180 high
    // in a frame of 192 starts at row 12.
    s->picture_y = s->height - cs->height;  // the picture is the frame's top
    return common_setup(s);
}

int theora_decoder_open(CodecSession *cs) {
    Vp3DecoderState *s = state_of(cs);
    // Nonzero is what marks the stream as Theora when packets are decoded.
    s->bitstream_version = 1;
    if (vp3_read_headers(s, cs->extra_data, cs->extra_data_size) < 0) return -1;
    return common_setup(s);
}

// A refused open is not closed by the codec layer: the state goes with it.
int vp3_decoder_setup(CodecSession *cs) {
    if (allocate_state(cs) < 0) return -1;
    if (vp3_decoder_open(cs) < 0) {
        vp3_decoder_close(cs);
        return -1;
    }
    return 0;
}

int theora_decoder_setup(CodecSession *cs) {
    if (allocate_state(cs) < 0) return -1;
    if (theora_decoder_open(cs) < 0) {
        vp3_decoder_close(cs);
        return -1;
    }
    return 0;
}

// Also cleans up after a refused open, so it has to cope with a state that is only partly set up.
// The pointer is cleared at the end, which makes a second call return at once.
int vp3_decoder_close(CodecSession *cs) {
    Vp3DecoderState *s = state_of(cs);
    if (!s) return 0;
    if (s->output.planes[0]) cs->release_picture(cs, &s->output);
    for (auto &t : s->token_tables) vlc_table_free(&t.vlc);
    vlc_table_free(&s->superblock_run_vlc);
    vlc_table_free(&s->block_run_vlc);
    vlc_table_free(&s->mode_vlc);
    vlc_table_free(&s->vector_vlc);
    delete s;
    *static_cast<Vp3DecoderState **>(cs->private_state) = nullptr;
    return 0;
}

// ------------------------------------------------------------ run-length flags

// Reads count flags coded as runs of the super-block run code into out
// (through visit(i, bit)); runs of the longest length read a fresh bit.
template <typename Visit>
void read_long_runs(Vp3DecoderState *s, BitReader *br, int count, Visit visit) {
    // With no flags to code, not even the starting bit is in the stream, so the reader must stay
    // where it is.
    if (count <= 0) return;
    int bit = int(bitreader_read1(br));
    int done = 0;
    while (done < count) {
        int sym = bitreader_read_vlc(br, &s->superblock_run_vlc);
        int run;
        // Symbols 0 to 32 are runs of 1 to 33. Symbol 33 adds 12 bits to 34, giving 34 to 4129.
        if (sym < 0) run = count;  // a code outside the table: the rest takes the bit
        else if (sym == 33) run = 34 + int(bitreader_read(br, 12));
        else run = sym + 1;
        const int end = std::min(count, done + run);
        for (; done < end; done++) visit(done, bit);
        // Once the data has run out, the remaining flags take the current value, so visit is still
        // called exactly once for each index and the loop ends.
        if (bitreader_overread(br)) {
            for (; done < count; done++) visit(done, bit);
            break;
        }
        bit = run == LONGEST_SUPERBLOCK_RUN ? int(bitreader_read1(br)) : bit ^ 1;
    }
}

// The same scheme with the block run code, whose 30 symbols give runs of 1 to 30. The value flips
// after each run, with no fresh bit for a longest one. A bad code or the end of the data becomes
// one run over everything left, so the loop cannot go on without progress.
template <typename Visit>
void read_short_runs(Vp3DecoderState *s, BitReader *br, int count, Visit visit) {
    if (count <= 0) return;
    int bit = int(bitreader_read1(br));
    int done = 0;
    while (done < count) {
        const int sym = bitreader_read_vlc(br, &s->block_run_vlc);
        const int run = sym < 0 || bitreader_overread(br) ? count : sym + 1;
        const int end = std::min(count, done + run);
        for (; done < end; done++) visit(done, bit);
        bit ^= 1;
    }
}

// ------------------------------------------------------------ frame syntax

void decode_block_flags(Vp3DecoderState *s, BitReader *br, bool key) {
    // Inter frames code the flags in three layers: which super-blocks are partly coded, which of
    // the others are coded fully, and one flag per block of the partial ones. A key frame leaves
    // each super-block at 2 and reads no flag bits.
    const int sb_count = s->superblock_count;
    std::vector<uint8_t> sb_state(size_t(sb_count), 2);  // 0 not coded, 1 partly, 2 fully
    if (!key) {
        read_long_runs(s, br, sb_count, [&](int i, int bit) { sb_state[size_t(i)] = uint8_t(bit); });
        int not_partial = 0;
        for (int i = 0; i < sb_count; i++) not_partial += sb_state[size_t(i)] == 0;
        std::vector<int32_t> rest;
        rest.reserve(size_t(not_partial));
        for (int i = 0; i < sb_count; i++)
            if (sb_state[size_t(i)] == 0) rest.push_back(i);
        // The second layer covers just the super-blocks still at 0, so its index i goes through
        // rest to the real number. A set bit makes the state 2, a clear one leaves it 0.
        read_long_runs(s, br, not_partial, [&](int i, int bit) { sb_state[size_t(rest[size_t(i)])] = uint8_t(2 * bit); });
    }
    int partial_blocks = 0;
    // Counted from superblock_first rather than as 16 each, because edge super-blocks are smaller;
    // a wrong total would misread the short runs and everything after them.
    for (int i = 0; i < sb_count; i++)
        if (sb_state[size_t(i)] == 1) partial_blocks += s->superblock_first[size_t(i) + 1] - s->superblock_first[size_t(i)];
    std::vector<uint8_t> partial_bits(size_t(partial_blocks), 0);
    read_short_runs(s, br, partial_blocks, [&](int i, int bit) { partial_bits[size_t(i)] = uint8_t(bit); });
    // k steps through partial_bits and coded counts the blocks listed so far. The entries of
    // coded_plane_end are running totals, not counts per plane: with 30, 6 and 5 coded blocks they
    // are 30, 36 and 41. Planes with no coded blocks repeat the total before them.
    int k = 0, coded = 0, plane = 0;
    for (int i = 0; i < sb_count; i++) {
        for (int j = s->superblock_first[size_t(i)]; j < s->superblock_first[size_t(i) + 1]; j++) {
            const int b = s->coded_order[size_t(j)];
            while (plane < 2 && b >= s->planes[plane + 1].first_block) s->coded_plane_end[plane++] = coded;
            bool is_coded = sb_state[size_t(i)] == 2 || (sb_state[size_t(i)] == 1 && partial_bits[size_t(k)]);
            if (sb_state[size_t(i)] == 1) k++;
            if (is_coded) {
                // Final for a key frame; in an inter frame decode_modes replaces it with the
                // macroblock's mode.
                s->block_mode[size_t(b)] = key ? Vp3CodingMode::Intra : Vp3CodingMode::InterNoVector;
                s->coded_blocks[size_t(coded++)] = b;
            } else {
                s->block_mode[size_t(b)] = Vp3CodingMode::NotCoded;
            }
        }
    }
    while (plane < 3) s->coded_plane_end[plane++] = coded;
}

// Gives each macroblock one mode and copies it to its coded blocks, chroma included. A macroblock
// without a coded luma block has no mode in the stream, even when its chroma is coded, and takes
// InterNoVector; reading a mode for it would put all later bits out of step.
void decode_modes(Vp3DecoderState *s, BitReader *br) {
    const int scheme = int(bitreader_read(br, 3));
    // The stream lists, mode by mode, the code each one gets: if the first three bits read are 5,
    // then code 5 means mode 0 in this frame.
    if (scheme == 0)
        for (int m = 0; m < 8; m++) s->custom_alphabet[bitreader_read(br, 3)] = uint8_t(m);
    const int slots = 4 + 2 * s->chroma_blocks_per_macroblock;
    for (int mb : s->macroblock_order) {
        const int32_t *b = &s->macroblock_blocks[size_t(mb) * MACROBLOCK_SLOTS];
        uint8_t mode = Vp3CodingMode::InterNoVector;
        bool any = false;
        for (int i = 0; i < 4; i++) any |= s->block_mode[size_t(b[i])] != Vp3CodingMode::NotCoded;
        if (any) {
            // Scheme 7 sends the mode itself in three bits. The others send a code that is looked
            // up in an alphabet, the frame's own for scheme 0 and entry scheme - 1 of the fixed
            // ones for 1 to 6. An invalid code counts as code 0.
            if (scheme == 7) {
                mode = uint8_t(bitreader_read(br, 3));
            } else {
                int code = bitreader_read_vlc(br, &s->mode_vlc);
                if (code < 0) code = 0;
                mode = scheme == 0 ? s->custom_alphabet[code] : vp3_mode_alphabets[scheme - 1][code];
            }
        }
        s->macroblock_mode[size_t(mb)] = mode;
        for (int i = 0; i < slots; i++)
            if (s->block_mode[size_t(b[i])] != Vp3CodingMode::NotCoded) s->block_mode[size_t(b[i])] = mode;
    }
}

struct Vector {
    int x, y;
};

// Reads x, then y, in half samples. The fixed form is a 5-bit magnitude followed by a sign bit, so
// -31 to 31; otherwise each component has a variable-length code whose symbol indexes
// vp3_vector_values, and a bad code gives 0.
Vector read_vector(Vp3DecoderState *s, BitReader *br, bool fixed) {
    Vector v{0, 0};
    int *c[2] = {&v.x, &v.y};
    for (int *component : c) {
        if (fixed) {
            const int magnitude = int(bitreader_read(br, 5));
            *component = bitreader_read1(br) ? -magnitude : magnitude;
        } else {
            const int sym = bitreader_read_vlc(br, &s->vector_vlc);
            *component = sym < 0 ? 0 : vp3_vector_values[sym];
        }
    }
    return v;
}

void set_vector(Vp3DecoderState *s, int b, Vector v) {
    s->vector_x[size_t(b)] = int8_t(v.x);
    s->vector_y[size_t(b)] = int8_t(v.y);
}

// sum / 2^shift, halves rounded away from zero.
int mean_rounded(int sum, int shift) {
    if (shift == 0) return sum;
    const int half = 1 << (shift - 1);
    // A right shift alone would round negative sums the other way, so they are negated first: with
    // shift 2, a sum of 6 gives 8 >> 2 = 2 and -6 gives -(8 >> 2) = -2.
    return sum >= 0 ? (sum + half) >> shift : -((half - sum) >> shift);
}

// Walks the macroblocks in coding order and keeps the two newest vectors, last and prior, both
// zero at the start of a frame. A new vector pushes last down to prior, InterPriorLastVector swaps
// the two, and InterLastVector and GoldenVector leave them alone. Because of this history, the
// macroblocks cannot be visited in another order.
void decode_vectors(Vp3DecoderState *s, BitReader *br) {
    const bool fixed = bitreader_read1(br);
    Vector last{0, 0}, prior{0, 0};
    const int per_plane = s->chroma_blocks_per_macroblock;
    const int slots = 4 + 2 * per_plane;
    for (int mb : s->macroblock_order) {
        const int32_t *b = &s->macroblock_blocks[size_t(mb) * MACROBLOCK_SLOTS];
        const int mode = s->macroblock_mode[size_t(mb)];
        Vector v{0, 0};
        switch (mode) {
        case Vp3CodingMode::InterVector:
            v = read_vector(s, br, fixed);
            prior = last;
            last = v;
            break;
        case Vp3CodingMode::GoldenVector: v = read_vector(s, br, fixed); break;
        case Vp3CodingMode::InterLastVector: v = last; break;
        case Vp3CodingMode::InterPriorLastVector:
            v = prior;
            prior = last;
            last = v;
            break;
        case Vp3CodingMode::InterFourVectors: {
            Vector luma[4], final{0, 0};
            bool any = false;
            for (int i = 0; i < 4; i++) {
                Vector u{0, 0};
                // An uncoded luma block has no vector in the stream. It counts as zero, also in
                // the chroma mean below.
                if (s->block_mode[size_t(b[i])] != Vp3CodingMode::NotCoded) {
                    u = read_vector(s, br, fixed);
                    final = u;
                    any = true;
                }
                set_vector(s, b[i], u);
                luma[i] = u;
            }
            // The macroblock's last coded block gives the vector later modes reuse.
            if (any) {
                prior = last;
                last = final;
            }
            // A chroma block takes the mean of the luma blocks it covers,
            // halves rounded away from zero: all four for 4:2:0, the two of
            // its row for 4:2:2, its own for 4:4:4.
            for (int k = 0; k < per_plane; k++) {
                // For 4:2:2, k = 1 covers luma blocks 2 and 3. For 4:2:0 the one chroma block
                // covers all four: x values 3, 4, 0 and 0 sum to 7, and (7 + 2) >> 2 gives 2.
                const int first = per_plane == 1 ? 0 : per_plane == 2 ? 2 * k : k;
                const int count = 4 / per_plane, shift = per_plane == 1 ? 2 : per_plane == 2 ? 1 : 0;
                int sx = 0, sy = 0;
                for (int i = first; i < first + count; i++) {
                    sx += luma[i].x;
                    sy += luma[i].y;
                }
                const Vector c{mean_rounded(sx, shift), mean_rounded(sy, shift)};
                set_vector(s, b[4 + k], c);
                set_vector(s, b[4 + per_plane + k], c);
            }
            // The slots have their own vectors already; falling through would overwrite them with
            // the zero in v.
            continue;
        }
        default: break;
        }
        for (int i = 0; i < slots; i++) set_vector(s, b[i], v);
    }
}

// Chooses among the frame's one to three quality indexes for each coded block. Each pass asks the
// blocks still at qii whether they move one up, so with three indexes the first pass splits 0 from
// the rest and the second splits 1 from 2. With a single index no bits are read and the blocks
// stay at 0.
void decode_block_qis(Vp3DecoderState *s, BitReader *br, int coded) {
    for (int i = 0; i < coded; i++) s->block_qi[size_t(s->coded_blocks[size_t(i)])] = 0;
    std::vector<int32_t> at;
    for (int qii = 0; qii + 1 < s->quality_index_count; qii++) {
        at.clear();
        for (int i = 0; i < coded; i++)
            if (s->block_qi[size_t(s->coded_blocks[size_t(i)])] == qii) at.push_back(s->coded_blocks[size_t(i)]);
        read_long_runs(s, br, int(at.size()), [&](int i, int bit) { s->block_qi[size_t(at[size_t(i)])] += uint8_t(bit); });
    }
}

// What follows a token's code: tokens 0 to 6 end runs of blocks, 7 to 31
// code a zero run and one coefficient; all their extra bits in one read.
struct TokenInfo {
    uint8_t extra_bits;
    uint8_t run_bits;       // low bits of the extra bits, added to run_base
    uint8_t run_base;
    uint8_t magnitude_bits; // below the sign bit, when signed
    uint8_t is_signed;
    int16_t base;           // end-of-block run base, or coefficient magnitude base
};

// Brings the end-of-block tokens and the coefficient tokens into one form, used both for the fast
// table and by the slower path in token_pass, so that the two cannot disagree.
struct TokenInfoTable {
    TokenInfo t[32];
    TokenInfoTable() : t{} {
        for (int k = 0; k < 7; k++) {
            t[k].extra_bits = vp3_eob_run_bits[k];
            t[k].base = int16_t(vp3_eob_run_base[k]);
        }
        for (int k = 7; k < 32; k++) {
            const Vp3CoefficientToken &ct = vp3_coefficient_tokens[k - 7];
            t[k].extra_bits = uint8_t(ct.coefficient_bits + ct.run_bits);
            t[k].run_bits = ct.run_bits;
            t[k].run_base = ct.run_base;
            // coefficient_bits includes the sign bit, hence one less for the magnitude. Tokens
            // without such bits have a fixed value, their base.
            t[k].is_signed = ct.coefficient_bits != 0;
            t[k].magnitude_bits = uint8_t(ct.coefficient_bits ? ct.coefficient_bits - 1 : 0);
            t[k].base = ct.magnitude_base;
        }
    }
};

const TokenInfoTable TOKEN_INFO;

// A coefficient token's value and zero run from its extra bits.
inline void coefficient_of(int token, uint32_t v, int &value, int &run) {
    const TokenInfo &info = TOKEN_INFO.t[token];
    value = info.base;
    if (info.is_signed) {
        // The sign comes first, then the magnitude, with the run in the lowest bits. For run_bits
        // 2, magnitude_bits 0, base 1 and v = 6 (binary 110), c is 1, so the value is -1, and the
        // run is run_base + 2.
        const uint32_t c = v >> info.run_bits;
        const int magnitude = info.base + int(c & ((1u << info.magnitude_bits) - 1));
        value = (c >> info.magnitude_bits) ? -magnitude : magnitude;
    }
    run = info.run_base + int(v & ((1u << info.run_bits) - 1));
}

// Works out for each table and each value of the next eight stream bits which token starts there.
// If the code and its extra bits fit in the byte, the entry holds the finished run or coefficient.
// If only the code fits, it is Partial and token_pass fetches the extra bits. Entries with no
// token keep their default and go through the bit reader.
void build_fast_tokens(Vp3DecoderState *s) {
    for (Vp3TokenTable &table : s->token_tables)
        for (int i = 0; i < 256; i++) {
            Vp3FastToken &f = table.fast[i];
            f = Vp3FastToken{};
            int token = -1, bits = 0;
            // A table with one token codes it in no bits at all, so the whole byte is left for the
            // extra bits.
            if (table.single_token >= 0) {
                token = table.single_token;
            } else if (table.vlc.entries && table.vlc.index_bits == 8 && table.vlc.entries[i].length > 0) {
                token = table.vlc.entries[i].symbol;
                bits = table.vlc.entries[i].length;
            }
            if (token < 0 || token > 31) continue;
            const int extra = TOKEN_INFO.t[token].extra_bits;
            f.token = uint8_t(token);
            f.code_bits = uint8_t(bits);
            f.total_bits = uint8_t(bits + extra);
            f.kind = Vp3FastToken::Partial;
            if (bits + extra > 8 || token == 6) continue;  // token 6's run of 0 means every block left
            // The extra bits directly follow the code. With a 3-bit code, 2 extra bits and i = 183
            // (binary 10110111), the shift by 3 leaves 10110 and the mask gives 2.
            const uint32_t v = extra ? (uint32_t(i) >> (8 - bits - extra)) & ((1u << extra) - 1) : 0;
            if (token < 7) {
                f.kind = Vp3FastToken::EndRun;
                f.value = int16_t(TOKEN_INFO.t[token].base + int(v));
            } else {
                int value, run;
                coefficient_of(token, v, value, run);
                f.kind = Vp3FastToken::Coefficient;
                f.value = int16_t(value);
                f.run = uint8_t(run);
            }
        }
}

// The full lookup for codes the fast table does not settle. An entry with a positive length is a
// complete code; otherwise the multi-level reader goes on from the same position. The result is
// negative when there is no such code, and nothing is consumed when the table has no entries.
inline int read_token(const Vp3TokenTable &t, BitReader *br) {
    if (t.single_token >= 0) return t.single_token;
    const VlcEntry *entries = t.vlc.entries;
    if (!entries) return -1;
    const int bits = t.vlc.index_bits;
    const VlcEntry e = entries[bitreader_peek(br, bits)];
    if (__builtin_expect(e.length > 0, 1)) {
        bitreader_consume(br, e.length);
        return e.symbol;
    }
    return bitreader_read_vlc<32>(br, entries, bits);
}

// The stream from bit pos on, most significant first, at least 57 bits;
// zeros past the end.
inline uint64_t stream_window(const uint8_t *data, size_t size, uint64_t pos) {
    // For pos 13 the load starts at byte 1 and the final shift by 5 brings bit 13 to the top,
    // leaving 59 stream bits. The shift is at most 7, which is where the 57 comes from.
    const size_t byte = size_t(pos >> 3);
    uint64_t w;
    if (__builtin_expect(byte + 8 <= size, 1)) {
        std::memcpy(&w, data + byte, 8);
        w = __builtin_bswap64(w);
    } else {
        // An eight-byte load here would read beyond the buffer, so the word is put together byte
        // by byte.
        w = 0;
        for (size_t i = 0; i < 8; i++) w = w << 8 | (byte + i < size ? data[byte + i] : 0);
    }
    return w << (pos & 7);
}

// The tokens of one zig-zag position of one plane: one for each of the
// plane's blocks whose tokens have reached the position (at[zzi] of them),
// in coded order, though which block each belongs to is left to the walk
// that rebuilds them. A zero run moves its block on to a later position.
// Returns the end-of-block run left for the blocks after.
int token_pass(const BitReader *br, uint64_t &pos_io, const Vp3TokenTable &table, int zzi, int32_t at[65],
               uint32_t *&out_entries, int eob_run) {
    const uint8_t *data = br->data;
    const size_t size = size_t(br->data_end - br->data);
    uint64_t pos = pos_io;
    uint32_t *out = out_entries;
    const Vp3FastToken *fast = table.fast;
    // Fixed for the whole pass: a token stored at this position or later only adds to at[stored +
    // 1], which lies beyond zzi.
    int left = at[zzi];
    while (left > 0) {
        // Blocks covered by an end-of-block run take an entry each but no bits. What is left of
        // the run when the blocks give out is returned and goes on into the next pass.
        if (eob_run > 0) {
            const int n = std::min(eob_run, left);
            for (int k = 0; k < n; k++) out[k] = TOKEN_ENTRY_END;
            out += n;
            left -= n;
            eob_run -= n;
            continue;
        }
        left--;
        // A code of up to 8 bits and its extra bits come from one look at the
        // stream and one lookup, which also gives the bits to move on by.
        const uint64_t w = stream_window(data, size, pos);
        const Vp3FastToken f = fast[w >> 56];
        if (f.kind == Vp3FastToken::Coefficient) {
            pos += f.total_bits;
            // A run that would leave the block is held at position 63. Normally, run 4 at position
            // 10 stores the coefficient at 14 and counts the block as waiting at 15.
            const int stored = std::min(zzi + int(f.run), 63);
            *out++ = uint32_t(uint16_t(f.value)) << 16 | uint32_t(stored);
            at[stored + 1]++;
            continue;
        }
        if (f.kind == Vp3FastToken::EndRun) {
            pos += f.total_bits;
            *out++ = TOKEN_ENTRY_END;
            // The block that read the token is the first of its run.
            eob_run = f.value - 1;
            continue;
        }
        int token;
        uint32_t v;
        if (__builtin_expect(f.kind == Vp3FastToken::Partial, 1)) {
            token = f.token;
            const int extra = f.total_bits - f.code_bits;
            // Split into two shifts because extra may be 0, and a single shift by 64 would be
            // undefined. With extra 0 the shifts by 1 and 63 give 0; with extra 3 they add up to
            // 61 and leave the top three bits.
            v = uint32_t(((w << f.code_bits) >> 1) >> (63 - extra));
            pos += f.total_bits;
        } else {
            // Works on a copy of the reader, moved to pos; br itself is moved on by decode_tokens
            // after the pass. The position is capped so that the seek stays in the range the
            // reader can hold.
            BitReader r = *br;
            bitreader_seek(&r, int64_t(std::min<uint64_t>(pos, uint64_t(BITREADER_MAX_BITS))));
            token = read_token(table, &r);
            if (token < 0) {  // no code: the block ends here
                pos = uint64_t(r.bit_position);
                *out++ = TOKEN_ENTRY_END;
                continue;
            }
            const int extra = TOKEN_INFO.t[token].extra_bits;
            v = extra ? bitreader_read(&r, extra) : 0;
            pos = uint64_t(r.bit_position);
        }
        const TokenInfo &info = TOKEN_INFO.t[token];
        if (token < 7) {
            int run = info.base + int(v);
            if (token == 6 && run == 0) run = 1 << 30;  // every block left in the frame
            *out++ = TOKEN_ENTRY_END;
            eob_run = run - 1;
            continue;
        }
        int value, run;
        coefficient_of(token, v, value, run);
        const int stored = std::min(zzi + run, 63);
        *out++ = uint32_t(uint16_t(int16_t(value))) << 16 | uint32_t(stored);
        at[stored + 1]++;  // at[64] counts the blocks that are done
    }
    out_entries = out;
    pos_io = pos;
    return eob_run;
}

// The blocks come in coded order, the order of every position's entries:
// block by block, each takes the next entry of the position its tokens have
// reached. One tight walk, apart from the rebuilding, so that its chain of
// loads overlaps from block to block.
void gather_block_entries(Vp3DecoderState *s, int coded, size_t entry_count) {
    // Grows to at least twice its size and does not shrink, so that slowly growing frames do not
    // reallocate each time.
    if (s->block_entries.size() < entry_count) s->block_entries.resize(std::max(entry_count, 2 * s->block_entries.size()));
    s->block_entry_start.resize(size_t(coded) + 1);
    s->block_token_end.resize(size_t(coded));
    const uint32_t *entries = s->token_entries.data();
    uint32_t *out = s->block_entries.data();
    int32_t *start = s->block_entry_start.data();
    uint8_t *token_end = s->block_token_end.data();
    int32_t cursor[64];
    // One read position for each zig-zag position. A block takes one entry from each position it
    // reaches, just as token_pass counted it in, so the cursors stay in step with the blocks.
    std::memcpy(cursor, s->token_position_start, sizeof cursor);
    int32_t written = 0;
    int16_t *dc = s->dc.data();
    const int32_t *blocks = s->coded_blocks.data();
    for (int i = 0; i < coded; i++) {
        start[i] = written;
        int end = 0;
        uint32_t e = entries[cursor[0]++];
        // A first token stored at position 0 is the DC, restored apart.
        dc[blocks[i]] = (e & (TOKEN_ENTRY_END | 63)) == 0 ? int16_t(e >> 16) : int16_t(0);
        for (; !(e & TOKEN_ENTRY_END);) {
            const int pos = int(e & 63);
            // Stored first and kept only if written moves on, which saves a branch; a DC entry is
            // overwritten by the next one. Each slot kept stands for an entry consumed, so
            // entry_count slots are enough.
            out[written] = e;
            written += pos != 0;  // the DC is the block's own, restored apart
            end = pos + 1;
            if (end == 64) break;
            // Each position's entries are read in order: fetch that stream a few lines ahead.
            __builtin_prefetch(entries + cursor[end] + 48);
            e = entries[cursor[end]++];
        }
        // One past the last position the block's tokens reached: entries at 0 and 3 give 4, a lone
        // DC gives 1 and a block ended at once gives 0. The reconstruction chooses its short path
        // by this.
        token_end[i] = uint8_t(end);
    }
    start[coded] = written;
}

// False when the tokens ran past the packet: a damaged frame, which would
// otherwise be decoded on from zeros, 64 passes over every coded block.
bool decode_tokens(Vp3DecoderState *s, BitReader *br) {
    // The stream holds tokens by zig-zag position, not by block: those of position 0 for the luma
    // blocks and then the chroma blocks, then those of position 1, and so on. The counts for a
    // position are complete when its turn comes, because earlier passes have filled them in.
    const int luma_end = s->coded_plane_end[0], coded_end = s->coded_plane_end[2];
    // Blocks of luma and of chroma at each position.
    int32_t luma_at[65] = {}, chroma_at[65] = {};
    luma_at[0] = luma_end;
    chroma_at[0] = coded_end - luma_end;
    int eob_run = 0;
    int table_luma = 0, table_chroma = 0;
    size_t used = 0;
    for (int zzi = 0; zzi < 64; zzi++) {
        const size_t need = used + size_t(luma_at[zzi] + chroma_at[zzi]);
        // May move the array, so out is taken from it only afterwards.
        if (s->token_entries.size() < need) s->token_entries.resize(std::max(need, 2 * s->token_entries.size()));
        s->token_position_start[zzi] = int32_t(used);
        uint32_t *out = s->token_entries.data() + used;
        int group = 0;
        // The table numbers are read twice a frame: at position 0 for the DC tokens, and at 1 for
        // all the later positions, where only the group still changes.
        if (zzi == 0 || zzi == 1) {
            table_luma = int(bitreader_read(br, 4));
            table_chroma = int(bitreader_read(br, 4));
        }
        // The tables come in five groups of 16, for positions 0, 1 to 5, 6 to 14, 15 to 27 and 28
        // to 63. Position 10 with table_luma 3 uses table 16 * 2 + 3 = 35.
        if (zzi >= 1) group = zzi <= 5 ? 1 : zzi <= 14 ? 2 : zzi <= 27 ? 3 : 4;
        uint64_t pos = uint64_t(bitreader_position(br));
        // The end-of-block run is handed from luma to chroma and on to the next position;
        // resetting it anywhere would make covered blocks read tokens that belong to others.
        eob_run = token_pass(br, pos, s->token_tables[16 * group + table_luma], zzi, luma_at, out, eob_run);
        eob_run = token_pass(br, pos, s->token_tables[16 * group + table_chroma], zzi, chroma_at, out, eob_run);
        bitreader_seek(br, int64_t(std::min<uint64_t>(pos, uint64_t(BITREADER_MAX_BITS))));
        used = size_t(out - s->token_entries.data());
        if (bitreader_bits_left(br) < 0) return false;
        // Each block ends once, and no real stream codes more coefficients
        // than it has bits: tables of one token coded with no bits would
        // otherwise fill 64 entries a block, gigabytes for a large frame,
        // out of a few bytes.
        if (used > size_t(br->bit_count) + size_t(coded_end)) return false;
    }
    gather_block_entries(s, coded_end, used);
    return true;
}

// Groups the modes by what a block is predicted from: 0 nothing, 1 the last frame, 2 the golden
// frame. DC values are compared only within a group, as a difference against one reference says
// little about another.
int reference_kind(int mode) {
    if (mode == Vp3CodingMode::Intra) return 0;
    if (mode == Vp3CodingMode::GoldenNoVector || mode == Vp3CodingMode::GoldenVector) return 2;
    return 1;
}

// Turns the decoded DC differences of a plane into values, in place. It goes in raster order, not
// coded order, so that the neighbours it reads are already restored; the tokens of the whole plane
// must therefore be decoded first.
void restore_dc(Vp3DecoderState *s, int p) {
    const Vp3Plane &pl = s->planes[p];
    int last_dc[3] = {0, 0, 0};
    const int C = pl.block_columns;
    for (int y = 0; y < pl.block_rows; y++)
        for (int x = 0; x < C; x++) {
            const int b = pl.first_block + y * C + x;
            const int mode = s->block_mode[size_t(b)];
            if (mode == Vp3CodingMode::NotCoded) continue;
            const int kind = reference_kind(mode);
            auto usable = [&](int n) {
                const int m = s->block_mode[size_t(n)];
                return m != Vp3CodingMode::NotCoded && reference_kind(m) == kind;
            };
            auto dc = [&](int n) { return int(s->dc[size_t(n)]); };
            // Which neighbours can be used: 1 the left one, and in the row before, 2 the right
            // diagonal, 4 the same column and 8 the left diagonal. The set is also the index into
            // vp3_dc_weights.
            int set = 0;
            if (x > 0 && usable(b - 1)) set |= 1;
            if (y > 0) {
                if (x < C - 1 && usable(b - C + 1)) set |= 2;
                if (usable(b - C)) set |= 4;
                if (x > 0 && usable(b - C - 1)) set |= 8;
            }
            int prediction;
            if (set == 0) {
                // No usable neighbour: the DC restored last in this plane for the same kind of
                // reference, or 0 if there was none.
                prediction = last_dc[kind];
            } else {
                const int16_t *w = vp3_dc_weights[set];
                int sum = 0;
                if (set & 8) sum += w[0] * dc(b - C - 1);
                if (set & 4) sum += w[1] * dc(b - C);
                if (set & 2) sum += w[2] * dc(b - C + 1);
                if (set & 1) sum += w[3] * dc(b - 1);
                prediction = sum / 128;
                // Sets 13 and 15 have the left, upper and upper-left neighbours. A weighted sum
                // more than 128 away from one of them is replaced by that neighbour, and the first
                // to differ wins: a prediction of 300 with an upper value of 100 becomes 100.
                if (set == 13 || set == 15) {
                    const int up = dc(b - C), left = dc(b - 1), up_left = dc(b - C - 1);
                    if (std::abs(prediction - up) > 128) prediction = up;
                    else if (std::abs(prediction - left) > 128) prediction = left;
                    else if (std::abs(prediction - up_left) > 128) prediction = up_left;
                }
            }
            int16_t &own = s->dc[size_t(b)];
            own = int16_t(own + prediction);
            last_dc[kind] = own;
        }
}

// ------------------------------------------------------------ reconstruction

void build_dequant(const Vp3DecoderState *s, int qi, int inter, int plane, int16_t out[64]) {
    // Finds the range that holds qi and interpolates between the base matrices at its two ends.
    // The ranges lie end to end from 0: with sizes 20 and 43, qi 30 falls in the second, so sum is
    // 63 and start 20, and the two matrices weigh 33 and 10 out of 43.
    const int count = s->range_count[inter][plane];
    int sum = 0, r = 0;
    for (; r < count; r++) {
        sum += s->range_sizes[inter][plane][r];
        if (sum >= qi) break;
    }
    // Keeps r on a real range when the sizes add up to less than qi.
    if (r >= count) r = count - 1;
    const int size = s->range_sizes[inter][plane][r];
    const int start = sum - size;
    const uint8_t *m0 = &s->base_matrices[size_t(s->range_bases[inter][plane][r]) * 64];
    const uint8_t *m1 = &s->base_matrices[size_t(s->range_bases[inter][plane][r + 1]) * 64];
    for (int i = 0; i < 64; i++) {
        // Doubling the weights and adding size before the division rounds to the nearest value. In
        // the case above, entries of 10 and 20 give (660 + 400 + 43) / 86 = 12.
        const int c = (2 * (sum - qi) * m0[i] + 2 * (qi - start) * m1[i] + size) / (2 * size);
        const int scale = i == 0 ? s->dc_scale[qi] : s->ac_scale[qi];
        // The division by 100 comes before the multiplication, so the lost fraction is part of the
        // result; reordering would change the matrices and drift from the encoder.
        const int v = (scale * c) / 100 * 4;
        // The smallest step allowed: 8 for intra AC, 16 for intra DC and inter AC, 32 for inter
        // DC.
        const int low = 8 << (inter + (i == 0));
        out[i] = int16_t(std::clamp(v, low, 4096));
    }
}

inline uint8_t clamp255(int v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

// The 8x8 prediction of a block at (x, y) moved by (vx, vy) half samples,
// written into dst (never the reference itself).
void predict(uint8_t *dst, const uint8_t *ref, int stride, int width, int height, int x, int y, int vx, int vy) {
    // The shift rounds down, also for negative vectors, so the half sample is always added: -3
    // becomes -2 whole samples plus a half, which is -1.5.
    const int ix = x + (vx >> 1), iy = y + (vy >> 1);
    int dx1 = 0, dy1 = 0, dx2 = 0, dy2 = 0;
    const bool hx = vx & 1, hy = vy & 1;
    if (hx && hy) {
        // A diagonal half position averages two samples, not four, and the signs of the vector
        // choose which diagonal: opposite signs take the right and the lower-indexed neighbours'
        // cross pair, (1, 0) and (0, 1), equal signs take (0, 0) and (1, 1).
        if ((vx < 0) != (vy < 0)) { dx1 = 1; dy2 = 1; }
        else { dx2 = 1; dy2 = 1; }
    } else if (hx) {
        dx2 = 1;
    } else if (hy) {
        dy2 = 1;
    }
    const bool two = hx || hy;
    // Nine samples each way, because a half-sample offset reads one column or row more than the
    // block's eight.
    const bool inside = ix >= 0 && iy >= 0 && ix + 9 <= width && iy + 9 <= height;
    if (inside) {
        const uint8_t *a = ref + (iy + dy1) * stride + ix + dx1;
        if (!two) {
            for (int r = 0; r < 8; r++) std::memcpy(dst + r * stride, a + r * stride, 8);
            return;
        }
        const uint8_t *b = ref + (iy + dy2) * stride + ix + dx2;
        for (int r = 0; r < 8; r++, a += stride, b += stride, dst += stride) {
            uint64_t wa, wb;
            std::memcpy(&wa, a, 8);
            std::memcpy(&wb, b, 8);
            // (a + b) >> 1 in every byte at once: the shared bits plus half the differing ones.
            const uint64_t avg = (wa & wb) + (((wa ^ wb) >> 1) & 0x7F7F7F7F7F7F7F7Full);
            std::memcpy(dst, &avg, 8);
        }
        return;
    }
    // A vector may point outside the frame; clamping the coordinates repeats the edge samples
    // there. The average rounds down just as in the fast path, so the two agree.
    auto at = [&](int xx, int yy) {
        xx = std::clamp(xx, 0, width - 1);
        yy = std::clamp(yy, 0, height - 1);
        return int(ref[yy * stride + xx]);
    };
    for (int r = 0; r < 8; r++)
        for (int c = 0; c < 8; c++) {
            const int a = at(ix + c + dx1, iy + r + dy1);
            dst[r * stride + c] = two ? uint8_t((a + at(ix + c + dx2, iy + r + dy2)) >> 1) : uint8_t(a);
        }
}

// Rebuilds the coded blocks into the current frame from the prediction and the dequantised
// coefficients. It needs the DC values restored and the entries gathered. Prediction reads just
// the golden and last frames, never the current one, so blocks do not depend on each other here.
void reconstruct(Vp3DecoderState *s, int current, int coded) {
    int16_t dequant[3][2][3][64];  // [qii][inter][plane]
    for (int q = 0; q < s->quality_index_count; q++)
        for (int inter = 0; inter < 2; inter++)
            for (int p = 0; p < 3; p++) build_dequant(s, s->quality_indexes[q], inter, p, dequant[q][inter][p]);
    const uint8_t *zigzag = dsp_zigzag_direct;
    alignas(16) int16_t block[64];
    const uint32_t *entries = s->block_entries.data();
    const int32_t *entry_start = s->block_entry_start.data();
    const uint8_t *token_end = s->block_token_end.data();
    for (int i = 0; i < coded; i++) {
        const int b = s->coded_blocks[size_t(i)];
        const int p = b >= s->planes[2].first_block ? 2 : b >= s->planes[1].first_block ? 1 : 0;
        const Vp3Plane &pl = s->planes[p];
        const int local = b - pl.first_block;
        // With 8 block columns, local block 13 is column 5 of row 1, so its samples start at x 40,
        // y 8.
        const int x = (local % pl.block_columns) * 8, y = (local / pl.block_columns) * 8;
        const int stride = pl.width;
        uint8_t *dst = s->frames[current].samples[p].data() + size_t(y) * stride + x;
        const int mode = s->block_mode[size_t(b)];
        const int inter = mode != Vp3CodingMode::Intra;
        const int end = token_end[i];
        if (inter) {
            const int ref = mode == Vp3CodingMode::GoldenNoVector || mode == Vp3CodingMode::GoldenVector ? s->golden : s->last;
            int vx = s->vector_x[size_t(b)], vy = s->vector_y[size_t(b)];
            // In 4:2:0 a luma vector of 5 half samples becomes (5 >> 1) | 1 = 3 for chroma, so an
            // odd vector still asks for an averaged position.
            if (p) {
                // Subsampled directions keep the half-sample bit of the finer vector.
                if (s->chroma_shift_x) vx = (vx >> 1) | (vx & 1);
                if (s->chroma_shift_y) vy = (vy >> 1) | (vy & 1);
            }
            predict(dst, s->frames[ref].samples[p].data(), stride, pl.width, pl.height, x, y, vx, vy);
        }
        // The DC uses the frame's first quality index whatever the block chose, since DC
        // prediction runs across blocks with different indexes; only the AC coefficients below use
        // the block's own.
        const int16_t *q0 = dequant[0][inter][p];
        const int dc = int16_t(s->dc[size_t(b)] * q0[0]);
        // No token went past position 0, so there is nothing for the inverse transform to do. A dc
        // of 100 adds (100 + 15) >> 5 = 3 to each sample.
        if (end < 2) {
            // A DC alone gives a flat block, rounded as the format's reference decoder rounds it.
            const int v = (dc + 15) >> 5;
            if (inter) {
                for (int r = 0; r < 8; r++)
                    for (int c = 0; c < 8; c++) dst[r * stride + c] = clamp255(dst[r * stride + c] + v);
            } else {
                // An intra block has no prediction, so its values are offsets from the middle
                // level, 128.
                const uint8_t flat = clamp255(128 + v);
                for (int r = 0; r < 8; r++) std::memset(dst + r * stride, flat, 8);
            }
            continue;
        }
        const int16_t *q = dequant[s->block_qi[size_t(b)]][inter][p];
        // Cleared for each block, because the loop below writes only the positions that have
        // entries.
        std::memset(block, 0, sizeof block);
        block[0] = int16_t(dc);
        for (int k = entry_start[i]; k < entry_start[i + 1]; k++) {
            const int at = zigzag[entries[k] & 63];
            block[at] = int16_t(int16_t(entries[k] >> 16) * q[at]);
        }
        if (!inter)
            s->dsp.inverse_dct_store(dst, stride, block);
        else
            s->dsp.inverse_dct_add(dst, stride, block);
    }
}

// Smooths the block edges of a finished plane in place, with limit 0 meaning no filter. Later
// edges read samples that earlier ones changed, so the order of blocks and edges is part of the
// format and must not be altered.
void loop_filter_plane(Vp3DecoderState *s, int current, int p, int limit) {
    if (limit == 0) return;
    int bounds_storage[512] = {};
    int *bounds = bounds_storage + 256;
    // Small steps are corrected in full, larger ones less and less, and big ones, taken as real
    // edges, not at all. With limit 10, 6 gives 6, 14 gives 20 - 14 = 6, -14 gives -6, and 20 or
    // more gives 0.
    for (int v = -255; v <= 255; v++) {
        const int a = std::abs(v);
        int f = 0;
        if (a < limit) f = v;
        else if (a < 2 * limit) f = v < 0 ? -(2 * limit - a) : 2 * limit - a;
        bounds[v] = f;
    }
    const Vp3Plane &pl = s->planes[p];
    const int stride = pl.width;
    uint8_t *plane = s->frames[current].samples[p].data();
    auto vertical_edge = [&](uint8_t *q) {  // q: first sample right of the edge, 8 rows
        for (int r = 0; r < 8; r++, q += stride) {
            // The sum before rounding lies between -1020 and 1020, so the index is between -127
            // and 128 and stays inside the table.
            const int f = bounds[(q[-2] - q[1] + 3 * (q[0] - q[-1]) + 4) >> 3];
            q[-1] = clamp255(q[-1] + f);
            q[0] = clamp255(q[0] - f);
        }
    };
    auto horizontal_edge = [&](uint8_t *q) {  // q: first sample above the edge, 8 columns
        for (int c = 0; c < 8; c++, q++) {
            const int f = bounds[(q[-2 * stride] - q[stride] + 3 * (q[0] - q[-stride]) + 4) >> 3];
            q[-stride] = clamp255(q[-stride] + f);
            q[0] = clamp255(q[0] - f);
        }
    };
    const int C = pl.block_columns, R = pl.block_rows;
    for (int y = 0; y < R; y++)
        for (int x = 0; x < C; x++) {
            const int b = pl.first_block + y * C + x;
            if (s->block_mode[size_t(b)] == Vp3CodingMode::NotCoded) continue;
            uint8_t *q = plane + size_t(8 * y) * stride + 8 * x;
            if (x > 0) vertical_edge(q);
            if (y > 0) horizontal_edge(q);
            // A coded neighbour filters the shared edge when its own turn comes, so this block
            // takes its far edges only beside uncoded ones. Each edge is thus filtered once, and
            // edges between two uncoded blocks are left alone.
            if (x < C - 1 && s->block_mode[size_t(b) + 1] == Vp3CodingMode::NotCoded) vertical_edge(q + 8);
            if (y < R - 1 && s->block_mode[size_t(b + C)] == Vp3CodingMode::NotCoded) horizontal_edge(q + 8 * stride);
        }
}

// Blocks not coded keep the last frame's samples: each run of them along a
// block row is copied line by line.
void copy_uncoded_blocks(Vp3DecoderState *s, int from, int to) {
    for (int p = 0; p < 3; p++) {
        const Vp3Plane &pl = s->planes[p];
        const uint8_t *src = s->frames[from].samples[p].data();
        uint8_t *dst = s->frames[to].samples[p].data();
        const uint8_t *mode = s->block_mode.data() + pl.first_block;
        for (int by = 0; by < pl.block_rows; by++) {
            const uint8_t *row = mode + by * pl.block_columns;
            for (int bx = 0; bx < pl.block_columns;) {
                if (row[bx] != Vp3CodingMode::NotCoded) {
                    bx++;
                    continue;
                }
                int end = bx + 1;
                while (end < pl.block_columns && row[end] == Vp3CodingMode::NotCoded) end++;
                // The run goes from bx up to but not including end: blocks 3 to 6 give end 7 and
                // 32 bytes for each of the eight lines.
                const size_t at = size_t(by) * 8 * pl.width + size_t(bx) * 8;
                for (int r = 0; r < 8; r++)
                    std::memcpy(dst + at + size_t(r) * pl.width, src + at + size_t(r) * pl.width, size_t(end - bx) * 8);
                bx = end;
            }
        }
    }
}

// Gives back the picture handed out before, acquires a new one and copies the visible area into
// it. output_frame stays -1 until the copy is complete, so repeat_picture cannot mistake a failed
// picture for the last frame. The decoder keeps its own record in s->output, which the next output
// or close releases.
int output_picture(Vp3DecoderState *s, int frame, Picture *out, int *got) {
    CodecSession *cs = s->session;
    if (s->output.planes[0]) cs->release_picture(cs, &s->output);
    s->output.planes[0] = nullptr;
    s->output_frame = -1;
    s->output.is_reference = 0;
    if (cs->width != s->picture_width || cs->height != s->picture_height)
        codec_session_set_dimensions(cs, s->picture_width, s->picture_height);
    if (cs->acquire_picture(cs, &s->output) < 0) {
        log_message(cs, LogLevel::Error, "theora: no picture could be had\n");
        s->output.planes[0] = nullptr;
        return -1;
    }
    for (int p = 0; p < 3; p++) {
        const Vp3Plane &pl = s->planes[p];
        const int sx = p ? s->chroma_shift_x : 0, sy = p ? s->chroma_shift_y : 0;
        // Chroma sizes round up, so a picture 175 wide has 88 chroma columns.
        const int w = (s->picture_width + sx) >> sx, h = (s->picture_height + sy) >> sy;
        const int x0 = s->picture_x >> sx;
        // Rows of the frame from the bottom: the picture's top row is the highest.
        const int y0 = s->picture_y >> sy;
        // The highest row of the picture area. For 180 rows starting at row 12 it is 191 in luma
        // and (193 >> 1) - 1 = 95 in halved chroma; counting down from it turns the picture
        // upright.
        const int top = ((s->picture_y + s->picture_height + sy) >> sy) - 1;
        const uint8_t *src = s->frames[frame].samples[p].data();
        for (int y = 0; y < h; y++) {
            const int row = s->top_down ? y0 + y : top - y;
            std::memcpy(s->output.planes[p] + ptrdiff_t(y) * s->output.line_sizes[p],
                        src + size_t(row) * pl.width + x0, size_t(w));
        }
    }
    s->output_frame = frame;
    *out = s->output;
    *got = int(sizeof(Picture));
    return 0;
}

// The last frame once more: the picture already handed out holds it unless
// a later frame was output since.
int repeat_picture(Vp3DecoderState *s, Picture *out, int *got) {
    if (s->output.planes[0] && s->output_frame == s->last) {
        *out = s->output;
        *got = int(sizeof(Picture));
        return 0;
    }
    return output_picture(s, s->last, out, got);
}

// Decodes one packet and returns its size when done, or -1. golden and last are changed only after
// the frame is fully rebuilt, so a packet refused earlier leaves the references as they were.
int vp3_decoder_decode_packet(CodecSession *cs, void *out_picture, int *got, const uint8_t *data, int size) {
    Vp3DecoderState *s = state_of(cs);
    *got = 0;
    BitReader br;
    bitreader_init(&br, data, size);
    if (size <= 0) {
        // An empty packet repeats the previous frame; a call without data drains, and nothing is held.
        if (size < 0 || !data || s->last < 0) return 0;
        if (repeat_picture(s, static_cast<Picture *>(out_picture), got) < 0) return -1;
        return 0;
    }
    const bool theora = s->bitstream_version != 0;
    if (theora && bitreader_read1(&br)) {
        log_message(cs, LogLevel::Error, "theora: a header packet among the frames\n");
        return -1;
    }
    const bool key = bitreader_read1(&br) == 0;
    if (!theora) bitreader_skip(&br, 1);
    s->quality_index_count = 0;
    // One to three indexes of 6 bits. Streams before 0x030200 have just one, with no flag after
    // it. Later ones have a flag saying whether another follows, except after the third, where the
    // test stops before reading a bit.
    for (;;) {
        s->quality_indexes[s->quality_index_count++] = int(bitreader_read(&br, 6));
        if (s->bitstream_version < 0x030200 || s->quality_index_count == 3 || !bitreader_read1(&br)) break;
    }
    if (key) {
        if (!theora) {
            bitreader_skip(&br, 8);
            // A version 0 stream has neither this field nor the three bits below.
            if (s->vp3_version) s->vp3_version = int(bitreader_read(&br, 5));
        }
        if (s->vp3_version || theora) {
            if (bitreader_read1(&br)) log_message(cs, LogLevel::Error, "theora: unsupported key frame coding\n");
            bitreader_skip(&br, 2);
        }
    } else if (s->last < 0) {
        log_message(cs, LogLevel::Error, "theora: the first frame is not a key frame\n");
        return -1;
    }
    // A frame free of the golden and last frames receives this one.
    int current = 0;
    while (current == s->golden || current == s->last) current++;
    // From here the steps follow the order of the packet: flags, modes, vectors, quality indexes,
    // tokens. Each one uses the blocks or modes the earlier ones settled, to know how much to
    // read.
    decode_block_flags(s, &br, key);
    const int coded = s->coded_plane_end[2];
    // An inter frame that codes no block is the last frame again.
    if (!key && coded == 0) {
        if (repeat_picture(s, static_cast<Picture *>(out_picture), got) < 0) return -1;
        return size;
    }
    // Needs the flags only. A key frame codes every block, so it has nothing to carry over.
    if (!key) copy_uncoded_blocks(s, s->last, current);
    if (!key) {
        decode_modes(s, &br);
        decode_vectors(s, &br);
    } else {
        for (int i = 0; i < coded; i++) {
            s->vector_x[size_t(s->coded_blocks[size_t(i)])] = 0;
            s->vector_y[size_t(s->coded_blocks[size_t(i)])] = 0;
        }
    }
    decode_block_qis(s, &br, coded);
    // On failure the unfinished frame is not referenced by golden or last, so a later packet can
    // simply reuse it.
    if (!decode_tokens(s, &br)) {
        log_message(cs, LogLevel::Error, "theora: the frame's tokens run past its packet\n");
        return -1;
    }
    for (int p = 0; p < 3; p++) restore_dc(s, p);
    reconstruct(s, current, coded);
    for (int p = 0; p < 3; p++) loop_filter_plane(s, current, p, s->filter_limits[s->quality_indexes[0]]);
    // Set only after the loop filter, because the next frame is predicted from the filtered
    // samples. A key frame becomes both references.
    s->last = current;
    if (key) s->golden = current;
    if (output_picture(s, current, static_cast<Picture *>(out_picture), got) < 0) return -1;
    return size;
}

}  // namespace

// EmptyPackets goes with the decoder's handling of zero-length packets, which stand for the
// previous frame once more.
Codec vp3_decoder = {"vp3", MediaType::Video, CodecIdentifier::Vp3, int32_t(sizeof(Vp3DecoderState *)),
                     vp3_decoder_setup, nullptr, vp3_decoder_close, vp3_decoder_decode_packet,
                     CodecCapability::EmptyPackets, nullptr, nullptr, nullptr, nullptr};
Codec theora_decoder = {"theora", MediaType::Video, CodecIdentifier::Theora, int32_t(sizeof(Vp3DecoderState *)),
                        theora_decoder_setup, nullptr, vp3_decoder_close, vp3_decoder_decode_packet,
                        CodecCapability::EmptyPackets, nullptr, nullptr, nullptr, nullptr};
