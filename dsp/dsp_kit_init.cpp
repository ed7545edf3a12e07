// The kit's initialiser, the compare selector and the coefficient permutations.
#include <cstdint>
#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/image.h"
#include "dsp/block_ops.h"
#include "dsp/dct.h"
#include "dsp/dsp_kit.h"
#include "dsp/h264_transform.h"
#include "dsp/idct.h"
#include "dsp/idct_clear.h"
#include "dsp/vector_ops.h"
#include "platform/cpu_features.h"
#include "util/log.h"

// Units outside the kit that may be absent from a program: the AVS and VC-1
// slot initialisers and the wavelet codec's routines. A program without them
// gets null slots, which nothing in it can call.
__attribute__((weak)) void dsp_kit_init_avs(DspKit *kit, CodecSession *session);
__attribute__((weak)) void dsp_kit_init_vc1(DspKit *kit, CodecSession *session);
__attribute__((weak)) void glimmer_vertical_compose(int32_t *line0, int32_t *line1, int32_t *line2, int32_t *line3,
                                                    int32_t *line4, int32_t *line5, int width);
__attribute__((weak)) void glimmer_horizontal_compose(int32_t *line, int width);
__attribute__((weak)) void glimmer_add_obmc_row(const uint8_t *window, int window_stride, uint8_t *blocks[4], int width,
                                                int height, int x, int y, int line_size, GlimmerSliceBuffer *pool,
                                                int add, uint8_t *dst);

namespace {

// Set once the misaligned-stack warning has been logged; a race can at worst
// log it twice.
int stack_warning_given = 0;

// Tests the low four bits of the address of a local that asks for 16-byte alignment: all zero
// gives 0, anything else gives -1. The log line appears once per process, but the -1 comes back on
// every misaligned call, so a caller can rely on the result even when nothing is printed.
int check_stack() {
    alignas(16) volatile int probe = 0;
    if ((reinterpret_cast<uintptr_t>(&probe) & 15) == 0) return 0;
    if (!stack_warning_given) {
        log_message(nullptr, LogLevel::Error,
                    "the stack is not 16-byte aligned: processor-specific routines may run slowly or crash");
        stack_warning_given = 1;
    }
    return -1;
}

// Fills the forward, inverse and clearing transform slots and records in permutation_kind the
// coefficient order the chosen inverse expects. It only records the kind;
// dsp_kit_build_permutation turns it into a table at the end of init_kit. The store, add and plain
// inverse slots must be changed together with the kind, or coefficients end up in positions the
// transform does not read them from.
void install_transforms(DspKit *kit, const CodecSession *session) {
    switch (session->dct_choice) {
    case DctChoice::AlternativeA:
        kit->forward_dct = dct_forward_alternative_a;
        kit->forward_dct_second = dct_forward_second_alternative_a;
        break;
    case DctChoice::AlternativeB:
        kit->forward_dct = dct_forward_alternative_b;
        kit->forward_dct_second = dct_forward_second_alternative_b;
        break;
    // Any choice other than the two alternatives, including an unknown value, gets the default
    // pair, so both forward slots are always filled and always come from the same family.
    default:
        kit->forward_dct = dct_forward_default;
        kit->forward_dct_second = dct_forward_second_default;
        break;
    }

    // Factors 1, 2 and 3 pick the 4x4, 2x2 and 1x1 transforms, and 2 and 3 ignore idct_choice
    // altogether. Zero and every other value take the default branch with the full-size
    // transforms.
    switch (session->lowres_factor) {
    case 1:
        // The cast makes the comparison unsigned, so a negative choice counts as a large number
        // and takes the second pair instead of passing the test.
        if (static_cast<uint32_t>(session->idct_choice) <= 1) {
            kit->inverse_dct_store = dsp_idct4x4_store;
            kit->inverse_dct_add = dsp_idct4x4_add;
        } else {
            kit->inverse_dct_store = idct_4x4_second_store;
            kit->inverse_dct_add = idct_4x4_second_add;
        }
        // Both 4x4 pairs share this in-place slot; only the store and add forms differ between
        // them.
        kit->inverse_dct = idct_4x4;
        kit->permutation_kind = IdctPermutation::Identity;
        break;
    case 2:
        kit->inverse_dct_store = dsp_idct2x2_store;
        kit->inverse_dct_add = dsp_idct2x2_add;
        kit->inverse_dct = idct_2x2;
        kit->permutation_kind = IdctPermutation::Identity;
        break;
    case 3:
        kit->inverse_dct_store = dsp_idct1x1_store;
        kit->inverse_dct_add = dsp_idct1x1_add;
        kit->inverse_dct = idct_1x1;
        kit->permutation_kind = IdctPermutation::Identity;
        break;
    default:
        if (session->idct_choice == IdctChoice::Alternative) {
            kit->inverse_dct_store = dsp_idct_alternative_store;
            kit->inverse_dct_add = dsp_idct_alternative_add;
            kit->inverse_dct = idct_alternative;
            // The one transform installed here that wants its coefficients reordered; every other
            // branch of this function records Identity.
            kit->permutation_kind = IdctPermutation::AltOrder;
        } else if (session->idct_choice == IdctChoice::Vp3) {
            kit->inverse_dct_store = idct_vp3_store;
            kit->inverse_dct_add = idct_vp3_add;
            kit->inverse_dct = idct_vp3;
            kit->permutation_kind = IdctPermutation::Identity;
        } else if ((session->idct_choice == IdctChoice::Auto || session->idct_choice == IdctChoice::Simd) &&
                   (session->codec_id == CodecIdentifier::Mpeg1Video || session->codec_id == CodecIdentifier::Mpeg2Video ||
                    session->codec_id == CodecIdentifier::Mjpeg || session->codec_id == CodecIdentifier::MjpegB ||
                    session->codec_id == CodecIdentifier::Sp5x || session->codec_id == CodecIdentifier::ThpVideo)) {
            // MPEG-1/2 and JPEG decoding is exact only up to the transform,
            // which need only meet IEEE 1180: the fast one serves. Asking for
            // the processor's transform is asking for what the automatic
            // choice takes.
            kit->inverse_dct_store = idct_fast_store;
            kit->inverse_dct_add = idct_fast_add;
            kit->inverse_dct = idct_fast;
            kit->permutation_kind = IdctPermutation::Identity;
        } else {
            // Takes everything the tests above let through. That includes Simd or Auto with a
            // codec outside the list, so asking for Simd does not by itself select the fast
            // transform.
            kit->inverse_dct_store = idct_default_store;
            kit->inverse_dct_add = idct_default_add;
            kit->inverse_dct = idct_default;
            kit->permutation_kind = IdctPermutation::Identity;
        }
        break;
    }

    // The clearing forms of whatever was chosen; those of the fast and
    // accurate transforms are named, as their processor members replace them.
    if (kit->inverse_dct_store == idct_fast_store) {
        // The chain is keyed on the store pointer alone and sets both clearing slots from it,
        // which works because each store routine is installed with a single matching add routine.
        // A transform added to the switch above also needs a branch here, since an unmatched store
        // pointer leaves both clearing slots unwritten.
        kit->inverse_dct_store_clear = idct_fast_store_clear;
        kit->inverse_dct_add_clear = idct_fast_add_clear;
    } else if (kit->inverse_dct_store == idct_default_store) {
        kit->inverse_dct_store_clear = idct_default_store_clear;
        kit->inverse_dct_add_clear = idct_default_add_clear;
    } else if (kit->inverse_dct_store == dsp_idct_alternative_store) {
        kit->inverse_dct_store_clear = dsp_idct_then_clear<dsp_idct_alternative_store>;
        kit->inverse_dct_add_clear = dsp_idct_then_clear<dsp_idct_alternative_add>;
    } else if (kit->inverse_dct_store == idct_vp3_store) {
        kit->inverse_dct_store_clear = dsp_idct_then_clear<idct_vp3_store>;
        kit->inverse_dct_add_clear = dsp_idct_then_clear<idct_vp3_add>;
    } else if (kit->inverse_dct_store == dsp_idct4x4_store) {
        kit->inverse_dct_store_clear = dsp_idct_then_clear<dsp_idct4x4_store>;
        kit->inverse_dct_add_clear = dsp_idct_then_clear<dsp_idct4x4_add>;
    } else if (kit->inverse_dct_store == idct_4x4_second_store) {
        kit->inverse_dct_store_clear = dsp_idct_then_clear<idct_4x4_second_store>;
        kit->inverse_dct_add_clear = dsp_idct_then_clear<idct_4x4_second_add>;
    } else if (kit->inverse_dct_store == dsp_idct2x2_store) {
        kit->inverse_dct_store_clear = dsp_idct_then_clear<dsp_idct2x2_store>;
        kit->inverse_dct_add_clear = dsp_idct_then_clear<dsp_idct2x2_add>;
    } else if (kit->inverse_dct_store == dsp_idct1x1_store) {
        kit->inverse_dct_store_clear = dsp_idct_then_clear<dsp_idct1x1_store>;
        kit->inverse_dct_add_clear = dsp_idct_then_clear<dsp_idct1x1_add>;
    }

    // These four do not depend on idct_choice, the codec or the reduction factor.
    kit->h264_transform4_add = h264_transform4_add_plain;
    kit->h264_transform8_add = h264_transform8_add_plain;
    kit->h264_dc4_add = h264_dc4_add_plain;
    kit->h264_dc8_add = h264_dc8_add_plain;
}

// None of these slots depends on the session, so the function takes only the kit. They are written
// before the processor step in init_kit, which can therefore replace any of them.
void install_block_routines(DspKit *kit) {
    kit->load_block = dsp_load_block;
    kit->subtract_blocks = dsp_subtract_blocks;
    kit->store_block_clamped = dsp_store_block_clamped;
    kit->store_block_signed = dsp_store_block_signed;
    kit->add_block_clamped = dsp_add_block_clamped;
    kit->add_block_wrapping_8x8 = dsp_add_block_wrapping_8x8;
    kit->add_block_wrapping_4x4 = dsp_add_block_wrapping_4x4;
    kit->sum_abs_coefficients = dsp_sum_abs_coefficients;
    kit->clear_six_blocks = dsp_clear_six_blocks;
    kit->pixel_sum_16x16 = dsp_pixel_sum_16x16;
    kit->pixel_energy_16x16 = dsp_pixel_energy_16x16;
    kit->pixel_deviation_16x16 = dsp_pixel_deviation_16x16;
}

void install_row_and_vector_routines(DspKit *kit) {
    kit->add_byte_rows = dsp_add_byte_rows;
    kit->subtract_byte_rows = dsp_subtract_byte_rows;
    kit->subtract_median_prediction = dsp_subtract_median_prediction;
    kit->swap_bytes_32 = dsp_swap_bytes_32;
    kit->basis_try = dsp_basis_try;
    kit->basis_add = dsp_basis_add;

    // Taking the address of a weak function that was not linked in yields null, so these three
    // assignments need no test, unlike the calls to the weak initialisers in init_kit.
    kit->wavelet_vertical_compose = glimmer_vertical_compose;
    kit->wavelet_horizontal_compose = glimmer_horizontal_compose;
    kit->overlapped_block_add = glimmer_add_obmc_row;

    kit->inverse_channel_coupling = inverse_channel_coupling_plain;
    kit->float_multiply = dsp_float_multiply;
    kit->float_multiply_reversed = dsp_float_multiply_reversed;
    kit->float_multiply_add = dsp_float_multiply_add;
    kit->biased_floats_to_samples = dsp_biased_floats_to_samples;

    // The index is the base-2 logarithm of the reduction: 0 copies, 1 halves, 2 quarters and 3
    // shrinks by eight.
    kit->shrink_plane[0] = image_plane_copy;
    kit->shrink_plane[1] = image_plane_shrink2;
    kit->shrink_plane[2] = image_plane_shrink4;
    kit->shrink_plane[3] = image_plane_shrink8;
    kit->prefetch_rows = dsp_prefetch_rows;
}

// Sends even k to 0..3 and odd k to 4..7, keeping the order within each half: 0..7 become 0, 4, 1,
// 5, 2, 6, 3, 7.
inline int row_interleave(int k) { return 4 * (k & 1) + (k >> 1); }

}  // namespace

// Applies the same interleave as row_interleave to the row and to the column. For i = 10, row 1
// becomes 4 and column 2 becomes 1, giving 8 * 4 + 1 = 33.
const uint8_t dsp_simd_idct_order[64] = {
#define O(i) static_cast<uint8_t>(8 * (4 * (((i) >> 3) & 1) + ((i) >> 4)) + 4 * ((i)&1) + (((i)&7) >> 1))
    O(0),  O(1),  O(2),  O(3),  O(4),  O(5),  O(6),  O(7),  O(8),  O(9),  O(10), O(11), O(12), O(13), O(14), O(15),
    O(16), O(17), O(18), O(19), O(20), O(21), O(22), O(23), O(24), O(25), O(26), O(27), O(28), O(29), O(30), O(31),
    O(32), O(33), O(34), O(35), O(36), O(37), O(38), O(39), O(40), O(41), O(42), O(43), O(44), O(45), O(46), O(47),
    O(48), O(49), O(50), O(51), O(52), O(53), O(54), O(55), O(56), O(57), O(58), O(59), O(60), O(61), O(62), O(63),
#undef O
};

// Entry i of the table is the position where the coefficient with raster index i goes. Every path
// writes all 64 entries, each position exactly once, including the path that returns -1. It reads
// permutation_kind as it stands, so it has to run again if that field changes later.
int dsp_kit_build_permutation(DspKit *kit, CodecSession *session) {
    uint8_t *p = kit->coefficient_permutation;
    switch (static_cast<uint32_t>(kit->permutation_kind)) {
    case IdctPermutation::AltOrder:
        // The row bits stay and only the column is interleaved: i = 11 is row 1, column 3, so 8 |
        // 5 = 13.
        for (int i = 0; i < 64; i++) p[i] = static_cast<uint8_t>((i & 0x38) | row_interleave(i & 7));
        return 0;
    case IdctPermutation::SimdOrder: std::memcpy(p, dsp_simd_idct_order, 64); return 0;
    case IdctPermutation::Vp3WideOrder:
        // A full transpose, swapping row and column: i = 10, row 1 and column 2, goes to 17, row 2
        // and column 1.
        for (int i = 0; i < 64; i++) p[i] = static_cast<uint8_t>(((i & 7) << 3) | (i >> 3));
        return 0;
    case IdctPermutation::Vp3NarrowOrder:
        // Transposes inside each 4x4 quadrant. Mask 0x24 keeps the top bit of row and column,
        // which names the quadrant, and the lower two bits of each trade places. For i = 14, row 1
        // and column 6, the result is 4 | 16 | 1 = 21, row 2 and column 5.
        for (int i = 0; i < 64; i++) p[i] = static_cast<uint8_t>((i & 0x24) | ((i & 3) << 3) | ((i >> 3) & 3));
        return 0;
    case IdctPermutation::Identity:
        for (int i = 0; i < 64; i++) p[i] = static_cast<uint8_t>(i);
        return 0;
    default:
        // A table of zeros would send every coefficient to position 0; the
        // identity at least keeps the scans valid while the open is refused.
        for (int i = 0; i < 64; i++) p[i] = static_cast<uint8_t>(i);
        log_message(session, LogLevel::Error, "internal error: inverse transform permutation %d is unknown",
                    kit->permutation_kind);
        return -1;
    }
}

namespace {

// Runs the plain installers first, then the processor step, then the fallbacks and the permutation
// table, which depend on what the processor step left behind. The stack check's result is dropped,
// so misalignment is logged but does not fail the call; the returned status is that of the
// permutation alone.
int init_kit(DspKit *kit, CodecSession *session, bool processor_members) {
    check_stack();
    install_transforms(kit, session);
    install_block_routines(kit);
    dsp_kit_init_motion(kit, session);
    // An absent weak function has a null address, and calling it would crash, hence the test
    // before each of these two calls.
    if (dsp_kit_init_avs) dsp_kit_init_avs(kit, session);
    if (dsp_kit_init_vc1) dsp_kit_init_vc1(kit, session);
    dsp_kit_init_compare(kit, session);
    install_row_and_vector_routines(kit);
    dsp_kit_init_filters(kit, session);
    // Has no plain routine here, so it stays null after a plain initialisation.
    kit->h264_deblock_strength = nullptr;

    // Null marks an entry as not supplied. Without this clearing, leftover values in the kit's
    // memory would pass for supplied routines and the loop further down would keep them.
    for (auto &row : kit->bilinear_quarter_store)
        for (auto &entry : row) entry = nullptr;
    for (auto &row : kit->bilinear_quarter_blend)
        for (auto &entry : row) entry = nullptr;
    if (processor_members)
        dsp_kit_init_x86(kit, session);
    else
        kit->cpu_features = 0;
    for (int w = 0; w < 4; w++)
        for (int i = 0; i < 16; i++) {
            // Entries still null borrow the H.264 quarter-sample routine of the same size and
            // position. The copy comes after the processor step, so it picks up whatever stands in
            // the H.264 slots by then.
            if (!kit->bilinear_quarter_store[w][i]) kit->bilinear_quarter_store[w][i] = kit->h264_quarter_store[w][i];
            if (!kit->bilinear_quarter_blend[w][i]) kit->bilinear_quarter_blend[w][i] = kit->h264_quarter_blend[w][i];
        }

    // Must stay last: install_transforms records only Identity or AltOrder, so the other orders
    // can apply only if a later step changed permutation_kind.
    return dsp_kit_build_permutation(kit, session);
}

}  // namespace

int dsp_kit_init(DspKit *kit, CodecSession *session) { return init_kit(kit, session, true); }

// Differs from dsp_kit_init only in skipping the processor step and setting cpu_features to 0.
int dsp_kit_init_plain(DspKit *kit, CodecSession *session) { return init_kit(kit, session, false); }

// Copies the five routines of one compare family into out. The kit must already be initialised,
// and out is a snapshot: changing the kit's slots afterwards does not alter it. An unknown kind
// returns -1 and leaves out untouched.
int dsp_kit_select_compare(DspKit *kit, CompareRoutine out[5], int kind) {
    const CompareRoutine *source = nullptr;
    // Only the low byte selects the family and higher bits are ignored, so 0x105 and 0x05 give the
    // same result.
    switch (kind & 0xFF) {
    case CompareKind::AbsDiff: source = kit->compare_abs_diff; break;
    case CompareKind::SquaredDiff: source = kit->compare_squared_diff; break;
    case CompareKind::Hadamard: source = kit->compare_hadamard; break;
    case CompareKind::DctAbs: source = kit->compare_dct_abs; break;
    case CompareKind::QuantError: source = kit->compare_quant_error; break;
    case CompareKind::BitCost: source = kit->compare_bit_cost; break;
    case CompareKind::RateDistortion: source = kit->compare_rate_distortion; break;
    case CompareKind::Zero:
        // Needs no table in the kit, so it fills out directly and returns before the shared copy
        // loop.
        for (int i = 0; i < 5; i++) out[i] = dsp_compare_zero;
        return 0;
    case CompareKind::VerticalAbs: source = kit->compare_vertical_abs; break;
    case CompareKind::VerticalSquared: source = kit->compare_vertical_squared; break;
    case CompareKind::NoisePreserving: source = kit->compare_noise_preserving; break;
    case CompareKind::Wavelet53: source = kit->compare_wavelet_53; break;
    case CompareKind::Wavelet97: source = kit->compare_wavelet_97; break;
    case CompareKind::DctPeak: source = kit->compare_dct_peak; break;
    case CompareKind::H264TransformAbs: source = kit->compare_h264_transform_abs; break;
    default:
        log_message(nullptr, LogLevel::Error, "internal error: compare kind %d is unknown", kind & 0xFF);
        return -1;
    }
    for (int i = 0; i < 5; i++) out[i] = source[i];
    return 0;
}

int dsp_kit_check_stack_alignment() { return check_stack(); }

#if !defined(__i386__) && !defined(__x86_64__)
// Elsewhere the kit stays plain.
void dsp_kit_init_x86(DspKit *kit, CodecSession *) { kit->cpu_features = 0; }
#endif
