// The coding pass of one picture: motion search (or the variance pass) on the
// slice threads, scene change, range codes, quantiser and rate-distortion
// multipliers, the picture header, the slices, and the merge of the threads'
// statistics and bits.
#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codecs/blockvideo/block_video_encoder.h"
#include "codecs/blockvideo/h263_encoder.h"
#include "codecs/blockvideo/mpeg12_encoder.h"
#include "codecs/blockvideo/mpeg12_tables.h"
#include "codecs/blockvideo/mpeg4_encoder.h"
#include "codecs/blockvideo/mpeg_video_core.h"
#include "codecs/blockvideo/rate_control.h"
#include "dsp/dsp_kit.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

// Rows of the motion search scratch: four 16-row areas.
constexpr int SEARCH_SCRATCH_ROWS = 64;

// The result lies between 1 and the smaller of the macroblock rows and
// MPEG_VIDEO_MAX_SLICE_THREADS. The cap by rows gives every band at least one row: eight workers
// on a five-row picture give at most five bands. Without a session, or with a worker count below
// 1, the main state codes alone.
int thread_count(const MpegVideoState *s) {
    // A JPEG picture is one entropy-coded run: it has no slice to split at.
    if (s->output_format == MpegVideoFormat::Mjpeg) return 1;
    int n = s->session ? s->session->worker_count : 1;
    if (n > MPEG_VIDEO_MAX_SLICE_THREADS) n = MPEG_VIDEO_MAX_SLICE_THREADS;
    if (n > s->macroblock_rows) n = s->macroblock_rows;
    return n < 1 ? 1 : n;
}

// Counts the slots filled without a gap after slot 0. Slot 0 is the main state and is counted
// without a look, so the result is at least 1. Creation must fill the slots in order, as a context
// behind an empty slot would get no work.
int workers(const MpegVideoState *s) {
    int n = 1;
    while (n < MPEG_VIDEO_MAX_SLICE_THREADS && s->slice_contexts[n]) n++;
    return n;
}

// The pitch returns to 0 together with the buffer it describes, so size_thread_scratch would
// allocate again if the context were used once more.
void free_thread_scratch(MpegVideoState *t) {
    memory_free_and_clear(&t->search_scratch);
    memory_free(t->noise_error_sums);
    t->noise_error_sums = nullptr;
    t->slice_scratch_pitch = 0;
}

// A thread's own motion search scratch for the main state's pitch (sized
// again when a longer pitch appears), and its own noise sums when the main
// state has them. (Its trial scratch lies in its own prediction scratch.)
int size_thread_scratch(MpegVideoState *t, const MpegVideoState *s) {
    const int pitch = s->luma_pitch > 0 ? s->luma_pitch : 0;
    // The scratch only grows: a picture with a shorter pitch keeps the larger area and its
    // recorded pitch. The missing buffer is tested as well, because at pitch 0 the comparison
    // alone would never allocate.
    if (pitch > t->slice_scratch_pitch || !t->search_scratch) {
        // The new area is obtained before the old one is freed, so a failed allocation leaves the
        // thread with its former scratch and a pitch that still matches it. The contents are not
        // carried over.
        uint8_t *search = static_cast<uint8_t *>(memory_alloc_zeroed(size_t(pitch) * SEARCH_SCRATCH_ROWS + 64));
        if (!search) return -1;
        memory_free(t->search_scratch);
        t->search_scratch = search;
        t->slice_scratch_pitch = pitch;
    }
    // The size is fixed at two tables of 64 sums and does not follow the pitch, so one allocation
    // serves until the thread is released.
    if (s->noise_error_sums && !t->noise_error_sums) {
        t->noise_error_sums = static_cast<int32_t(*)[64]>(memory_alloc_zeroed(2 * sizeof(int32_t[64])));
        if (!t->noise_error_sums) return -1;
    }
    return 0;
}

// Refreshes a slice thread from the main state, keeping what is its own:
// rows, bit writers, scratch, noise sums and the counters the slice start
// does not clear (the merge adds them up and clears them).
int refresh_thread(MpegVideoState *t, const MpegVideoState *s) {
    // The update below may overwrite the whole context, so each field the thread owns is saved
    // first and put back after it. A new field that belongs to one thread has to be added to both
    // lists, or the thread would end up with the main state's value or buffer.
    const int32_t first_row = t->first_row, end_row = t->end_row;
    const int32_t noise_counts[2] = {t->noise_block_counts[0], t->noise_block_counts[1]};
    const int32_t auxiliary = t->auxiliary_count, padding = t->slice_padding_evidence;
    const BitWriter writer = t->bit_writer, second = t->second_partition_writer, third = t->third_partition_writer;
    uint8_t *const search = t->search_scratch;
    int32_t(*const noise)[64] = t->noise_error_sums;
    const int32_t scratch_pitch = t->slice_scratch_pitch;
    const int result = mpeg_video_update_thread_context(t, s);
    t->first_row = first_row;
    t->end_row = end_row;
    t->bit_writer = writer;
    t->second_partition_writer = second;
    t->third_partition_writer = third;
    t->search_scratch = search;
    t->noise_error_sums = noise;
    t->slice_scratch_pitch = scratch_pitch;
    t->noise_block_counts[0] = noise_counts[0];
    t->noise_block_counts[1] = noise_counts[1];
    t->auxiliary_count = auxiliary;
    t->slice_padding_evidence = padding;
    // The result is tested only after the restore, so that even a failed update leaves the thread
    // holding its own buffers, which are the ones the release must free. The scratch is sized
    // last, when the restored pointers and pitch are in place again.
    if (result < 0) return result;
    return size_thread_scratch(t, s);
}

// Lambda is about 118 times the quantiser, since 16384 / 139 is close to 118, and adding 8192
// rounds to the nearest. Lambda 236 gives (32804 + 8192) >> 14 = 2. The session's limits are
// applied afterwards, so the session must be set.
int quantiser_of(const MpegVideoState *s, uint32_t lambda) {
    const int q = (int)((lambda * 139u + 8192u) >> 14);
    const CodecSession *session = s->session;
    if (q < session->min_quantiser) return session->min_quantiser;
    if (q > session->max_quantiser) return session->max_quantiser;
    return q;
}

// The product is formed in 64 bits, then divided by 128 with rounding: lambda 236 gives (55696 +
// 64) >> 7 = 435.
int square_of(int lambda) { return (int)(((int64_t)lambda * lambda + 64) >> 7); }

// The state holds its own copy of the picture beside the referenced one, so both are written to
// stay in step. The copy is the one take_picture_lambda reads.
void set_quality(MpegVideoState *s, int quality) {
    s->this_picture.picture.quality = quality;
    if (s->this_picture_ref) s->this_picture_ref->picture.quality = quality;
}

// The picture's lambda: the first macroblock's under per-macroblock
// quantisers (after the format has smoothed them), else its quality.
void take_picture_lambda(MpegVideoState *s) {
    // The format's preparation may change the table, so it has to run before entry 0 is read.
    // Codecs outside the two branches use the table as it stands.
    if (s->per_macroblock_quantiser && s->macroblock_lambdas) {
        if (s->codec_id == CodecIdentifier::Mpeg4Part2)
            mpeg4_prepare_macroblock_quantisers(s);
        else if (s->codec_id == CodecIdentifier::H263 || s->codec_id == CodecIdentifier::H263Plus ||
                 s->codec_id == CodecIdentifier::FlashH263)
            h263_prepare_macroblock_quantisers(s);
        s->rd_lambda = s->macroblock_lambdas[0];
    } else {
        s->rd_lambda = s->this_picture.picture.quality;
    }
    // Only the quantiser is held to the session's range. The squared multiplier comes from the
    // lambda itself, so it can still differ between two pictures whose quantisers were clamped to
    // the same limit.
    s->quantiser = quantiser_of(s, (uint32_t)s->rd_lambda);
    s->rd_lambda_squared = square_of(s->rd_lambda);
}

// The quality from the override or the rate control; false when the rate
// control fails.
bool choose_quality(MpegVideoState *s, int dry_run, bool clear_override) {
    // An override wins over both the fixed quality and the rate control. The caller keeps it
    // through a dry run by passing false for clear_override, and the final choice uses it up, so
    // it serves one picture. With a fixed quality and no override the picture keeps the quality it
    // already has.
    if (s->lambda_override) {
        set_quality(s, s->lambda_override);
        if (clear_override) s->lambda_override = 0;
    } else if (!s->fixed_quality) {
        const double quality = rate_control_choose_quality(s, dry_run);
        // A negative quality is the rate control's failure sign. It is tested before the
        // conversion to int, which would turn -0.5 into a valid-looking 0.
        if (quality < 0) return false;
        set_quality(s, (int)quality);
    }
    return true;
}

// Jobs take their slice context as void *: calling the typed routine through
// a pointer of the other type would be undefined, so each gets a trampoline.
template <int (*Body)(CodecSession *, MpegVideoState *)>
int slice_job(CodecSession *session, void *context) {
    return Body(session, static_cast<MpegVideoState *>(context));
}

// Slot 0 is the main state itself, so the first job works directly on it and the others on their
// own contexts. The job results are dropped because the passes started this way return 0 in every
// case; a pass that can fail needs a results array, as the slice coding has.
template <int (*Body)(CodecSession *, MpegVideoState *)>
void run_on_threads(MpegVideoState *s) {
    CodecSession *session = s->session;
    const int n = workers(s);
    (void)session->run_jobs(session, slice_job<Body>, reinterpret_cast<void **>(s->slice_contexts), nullptr, n);
}

// Runs over the full pitch of each row, so entries beyond the last macroblock column are set as
// well.
void fill_kinds(MpegVideoState *s, uint16_t kind) {
    for (int i = 0; i < s->macroblock_rows * s->macroblock_pitch; i++) s->macroblock_kinds[i] = kind;
}

// Each direction gets one range code for the whole picture, the largest its vector tables ask for.
// It must be settled before the long-vector passes, which check the tables against it. An intra
// picture, including one made intra by a scene change, passes through untouched.
void set_range_codes(MpegVideoState *s) {
    MotionVectorTables &t = s->motion_vector_tables;
    const bool interlaced = (s->flags & CodecFlag::InterlacedMotion) != 0;
    if (s->picture_type == PictureType::Predicted || s->picture_type == PictureType::Sprite) {
        s->forward_f_code = motion_estimation_best_fcode(s, t.p, MacroblockCandidate::Inter);
        if (interlaced) {
            // Only the tables [0][0] and [1][1] can raise the code. All four field tables are then
            // checked against the result in the loop below.
            const int a = motion_estimation_best_fcode(s, t.p_field[0][0], MacroblockCandidate::FieldInter);
            const int b = motion_estimation_best_fcode(s, t.p_field[1][1], MacroblockCandidate::FieldInter);
            if (a > s->forward_f_code) s->forward_f_code = a;
            if (b > s->forward_f_code) s->forward_f_code = b;
        }
        motion_estimation_fix_long_p_vectors(s);
        motion_estimation_fix_long_vectors(s, nullptr, 0, t.p, s->forward_f_code, MacroblockCandidate::Inter, 0);
        if (interlaced)
            for (int i = 0; i < 2; i++)
                for (int j = 0; j < 2; j++)
                    motion_estimation_fix_long_vectors(s, t.p_field_select[i], j, t.p_field[i][j], s->forward_f_code,
                                                       MacroblockCandidate::FieldInter, 0);
    } else if (s->picture_type == PictureType::Bidirectional) {
        int a = motion_estimation_best_fcode(s, t.b_forward, MacroblockCandidate::Forward);
        int b = motion_estimation_best_fcode(s, t.bidirectional_forward, MacroblockCandidate::Bidirectional);
        // Forward vectors occur in both forward-only and bidirectional macroblocks and share one
        // code, so the larger wins: codes 2 and 3 give 3. The backward code is found the same way.
        s->forward_f_code = a > b ? a : b;
        a = motion_estimation_best_fcode(s, t.b_backward, MacroblockCandidate::Backward);
        b = motion_estimation_best_fcode(s, t.bidirectional_backward, MacroblockCandidate::Bidirectional);
        s->backward_f_code = a > b ? a : b;
        motion_estimation_fix_long_vectors(s, nullptr, 0, t.b_forward, s->forward_f_code, MacroblockCandidate::Forward,
                                           1);
        motion_estimation_fix_long_vectors(s, nullptr, 0, t.b_backward, s->backward_f_code,
                                           MacroblockCandidate::Backward, 1);
        motion_estimation_fix_long_vectors(s, nullptr, 0, t.bidirectional_forward, s->forward_f_code,
                                           MacroblockCandidate::Bidirectional, 1);
        motion_estimation_fix_long_vectors(s, nullptr, 0, t.bidirectional_backward, s->backward_f_code,
                                           MacroblockCandidate::Bidirectional, 1);
        // Field vectors have no say in the B-picture codes, which come from the four frame tables
        // above, but they still have to fit them. Each table serves its own direction and the
        // bidirectional field mode, hence the two candidates joined in one mask.
        if (interlaced)
            for (int d = 0; d < 2; d++)
                for (int i = 0; i < 2; i++)
                    for (int j = 0; j < 2; j++)
                        motion_estimation_fix_long_vectors(
                            s, t.b_field_select[d][i], j, t.b_field[d][i][j], d ? s->backward_f_code : s->forward_f_code,
                            d ? MacroblockCandidate::FieldBackward | MacroblockCandidate::FieldBidirectional
                              : MacroblockCandidate::FieldForward | MacroblockCandidate::FieldBidirectional,
                            1);
    }
}

// Motion JPEG states its quantiser only through the picture's table: the
// default matrix scaled by it (the DC entry kept), with the picture then
// quantised at 8 against that table.
void scale_jpeg_matrix(MpegVideoState *s) {
    // Entries are read in plain order and stored through the permutation, so the matrix lies in
    // the order the transform leaves its coefficients.
    const uint8_t *perm = s->dsp_kit.coefficient_permutation;
    const int q = s->quantiser;
    s->intra_quant_matrix[perm[0]] = mpeg1_default_intra_matrix[0];
    for (int i = 1; i < 64; i++) {
        // Quantiser 8 leaves the matrix unchanged. An entry of 16 becomes 40 at quantiser 20, and
        // 83 at quantiser 31 would be 321 and is held to 255, the most an 8-bit JPEG table entry
        // can state.
        const int v = (mpeg1_default_intra_matrix[i] * q) >> 3;
        // A zero step would divide by zero; the default matrix never gives one.
        s->intra_quant_matrix[perm[i]] = uint16_t(v < 1 ? 1 : v > 255 ? 255 : v);
    }
    std::memcpy(s->chroma_intra_quant_matrix, s->intra_quant_matrix, sizeof s->intra_quant_matrix);
    block_video_encoder_build_quantiser_tables(&s->dsp_kit, s->intra_quantiser_table, s->intra_quantiser_table16,
                                               s->intra_quant_matrix, s->intra_rounding_bias, 8, 8, 1);
    // The real quantiser is now inside the matrix, so leaving it here as well would apply it
    // twice. The tables above are built for the value 8 alone. No other context needs these
    // tables, since a JPEG picture has one thread.
    s->quantiser = 8;
}

// Runs on the main state alone, before the slices, so the header opens the main writer's bits. In
// the H.263 group the MPEG-4 test comes first, and a state of the MS-MPEG-4 family matches none of
// the three branches and writes nothing.
void write_picture_header(MpegVideoState *s, int index) {
    switch (s->output_format) {
    case MpegVideoFormat::H261: h261_encoder_write_picture_header(s, index); break;
    case MpegVideoFormat::H263:
        // (WMV2, MS-MPEG-4 and RealVideo headers come with those encoders.)
        if (s->mpeg4_prediction && !s->msmpeg4_family)
            mpeg4_encode_picture_header(s, index);
        else if (s->codec_id == CodecIdentifier::FlashH263)
            flash_h263_encoder_write_picture_header(s, index);
        else if (!s->msmpeg4_family)
            h263_encoder_write_picture_header(s, index);
        break;
    case MpegVideoFormat::Mpeg1: mpeg1_encoder_write_picture_header(s, index); break;
    case MpegVideoFormat::Mjpeg: s->jpeg_hooks->write_picture_header(s); break;
    default: break;
    }
}

// Clearing the part makes a repeated merge harmless, and lets counters that survive a thread's
// refresh start the next picture from zero. The two arguments must be different objects: a sum
// taken from itself would be lost.
template <typename T>
void take(T &sum, T &part) {
    sum += part;
    part = 0;
}

// Adds a slice thread's statistics into the main state and clears them.
void merge_statistics(MpegVideoState *s, MpegVideoState *t) {
    take(s->noise_block_counts[0], t->noise_block_counts[0]);
    take(s->noise_block_counts[1], t->noise_block_counts[1]);
    take(s->vector_bits, t->vector_bits);
    take(s->intra_coefficient_bits, t->intra_coefficient_bits);
    take(s->inter_coefficient_bits, t->inter_coefficient_bits);
    take(s->intra_macroblock_count, t->intra_macroblock_count);
    take(s->direction_counts[0], t->direction_counts[0]);
    take(s->direction_counts[1], t->direction_counts[1]);
    take(s->skipped_macroblock_count, t->skipped_macroblock_count);
    take(s->other_bits, t->other_bits);
    take(s->auxiliary_count, t->auxiliary_count);
    take(s->slice_padding_evidence, t->slice_padding_evidence);
    for (int i = 0; i < 3; i++) take(s->error_sums[i], t->error_sums[i]);
    // The pointers are compared because a table shared by both states would be added to itself and
    // then cleared, losing the sums.
    if (s->session->noise_reduction && s->noise_error_sums && t->noise_error_sums && s->noise_error_sums != t->noise_error_sums)
        for (int k = 0; k < 2; k++)
            for (int i = 0; i < 64; i++) take(s->noise_error_sums[k][i], t->noise_error_sums[k][i]);
}

}  // namespace

// Starts from a clean release, so it can be called again after the picture size or worker count
// changes. On failure the contexts made so far are released and slot 0 is empty again, which lets
// block_video_encoder_code_picture retry with the next picture.
int block_video_encoder_create_slice_threads(MpegVideoState *s) {
    block_video_encoder_release_slice_threads(s);
    const int n = thread_count(s);
    s->slice_contexts[0] = s;
    for (int i = 1; i < n; i++) {
        s->slice_contexts[i] = mpeg_video_alloc_slice_context();
        if (!s->slice_contexts[i]) {
            block_video_encoder_release_slice_threads(s);
            return -1;
        }
    }
    // Consecutive bands, the main state's first, rounded to the nearest row.
    const int rows = s->macroblock_rows;
    // Each band ends where the next begins, as both use the same formula. Nine rows on four
    // threads give the borders 0, 2, 5, 7 and 9, that is bands of 2, 3, 2 and 2 rows.
    for (int i = 0; i < n; i++) {
        s->slice_contexts[i]->first_row = (rows * i + n / 2) / n;
        s->slice_contexts[i]->end_row = (rows * (i + 1) + n / 2) / n;
    }
    return 0;
}

// Slot 0 is only cleared, never freed, since it is the main state itself. The scratch goes before
// the context that holds its pointers. Afterwards the main state covers all rows again, and the
// empty slot 0 marks that no threads exist.
void block_video_encoder_release_slice_threads(MpegVideoState *s) {
    for (int i = 1; i < MPEG_VIDEO_MAX_SLICE_THREADS; i++) {
        if (!s->slice_contexts[i] || s->slice_contexts[i] == s) continue;
        free_thread_scratch(s->slice_contexts[i]);
        mpeg_video_free_slice_context(&s->slice_contexts[i]);
    }
    s->slice_contexts[0] = nullptr;
    s->first_row = 0;
    s->end_row = s->macroblock_rows;
}

int block_video_encoder_measure_variance_slice(CodecSession *, MpegVideoState *s) {
    (void)dsp_kit_check_stack_alignment();
    const uint8_t *plane = s->input_picture.picture.planes[0];
    if (!plane) return 0;
    const int pitch = s->luma_pitch;
    for (int y = s->first_row; y < s->end_row; y++) {
        for (int x = 0; x < s->macroblock_columns; x++) {
            const uint8_t *p = plane + (ptrdiff_t)16 * y * pitch + 16 * x;
            const uint32_t sum = (uint32_t)s->dsp_kit.pixel_sum_16x16(p, pitch);
            const uint32_t energy = (uint32_t)s->dsp_kit.pixel_energy_16x16(p, pitch);
            // This is (energy - sum² / 256) / 256 with a small bias. A flat block of value 100 has
            // sum 25600 and energy 2560000, the two terms cancel, and 628 >> 8 leaves 2. The
            // largest sum, 65280, has a square that still fits 32 unsigned bits but not signed
            // ones.
            const uint32_t variance = (energy + 628u - ((sum * sum) >> 8)) >> 8;
            const int xy = x + y * s->macroblock_pitch;
            if (s->this_picture.macroblock_variances) s->this_picture.macroblock_variances[xy] = (uint16_t)variance;
            if (s->this_picture.macroblock_means) s->this_picture.macroblock_means[xy] = (uint8_t)((sum + 128) >> 8);
            // Added even where the picture has no variance table. Each thread adds to its own
            // state, and the coding pass collects the shares afterwards.
            s->source_variance_sum += (int32_t)variance;
        }
    }
    return 0;
}

int block_video_encoder_estimate_motion_slice(CodecSession *, MpegVideoState *s) {
    (void)dsp_kit_check_stack_alignment();
    s->search_pattern_size = s->session->motion_search_pattern;
    s->top_row_of_slice = 1;
    for (int y = s->first_row; y < s->end_row; y++) {
        s->macroblock_y = y;
        s->macroblock_x = 0;
        mpeg_video_start_row(s);
        for (int x = 0; x < s->macroblock_columns; x++) {
            // The positions move on before the search, two 8-sample blocks per macroblock, so
            // mpeg_video_start_row has to leave them one macroblock to the left of the row.
            for (int i = 0; i < 4; i++) s->block_positions[i] += 2;
            if (s->picture_type == PictureType::Bidirectional)
                motion_search_b_macroblock(s, x, y);
            else
                motion_estimation_p_macroblock(s, x, y);
        }
        s->top_row_of_slice = 0;
    }
    return 0;
}

// Walks the band backwards, from its bottom right macroblock to the top left, so the row marked as
// the slice's top is the lowest one, visited first. The pre-pass flag is taken back at the end,
// because the main search runs next on the same context.
int block_video_encoder_pre_estimate_motion_slice(CodecSession *, MpegVideoState *s) {
    s->search_pre_pass = 1;
    s->search_pattern_size = s->session->pre_pass_pattern;
    s->top_row_of_slice = 1;
    for (int y = s->end_row - 1; y >= s->first_row; y--) {
        for (int x = s->macroblock_columns - 1; x >= 0; x--) motion_estimation_pre_pass_macroblock(s, x, y);
        s->top_row_of_slice = 0;
    }
    s->search_pre_pass = 0;
    return 0;
}

// Returns 0 with the whole picture in the main state's bit writer, or -1 when memory, the rate
// control, a slice or the output room fails. The slice threads are made at the first call. The
// order of the steps matters, as each later step reads the picture type, lambda or vectors the
// earlier ones settled.
int block_video_encoder_code_picture(MpegVideoState *s, int coded_picture_index) {
    CodecSession *session = s->session;
    if (!s->slice_contexts[0] && block_video_encoder_create_slice_threads(s) < 0) {
        log_message(session, LogLevel::Error, "out of memory for the slice threads\n");
        return -1;
    }
    const int n = workers(s);

    s->coded_picture_index = coded_picture_index;
    s->compensated_variance_sum = s->source_variance_sum = 0;
    if (s->output_format == MpegVideoFormat::Mpeg1 || (s->mpeg4_prediction && !s->msmpeg4_family))
        mpeg_video_picture_number_setup(s, coded_picture_index);
    s->scene_change_sum = 0;

    if (s->picture_type == PictureType::Intra)
        s->rounding_down = s->msmpeg4_variant >= 3;
    else if (s->picture_type != PictureType::Bidirectional &&
             (s->h263_rounding_flip || s->codec_id == CodecIdentifier::H263Plus ||
              s->codec_id == CodecIdentifier::Mpeg4Part2))
        s->rounding_down ^= 1;

    // Quantiser and multipliers the motion search weighs vector bits with.
    if (s->flags & CodecFlag::Pass2) {
        // A dry run that keeps the override, because the final choice after the search needs it
        // again.
        if (!choose_quality(s, 1, false)) return -1;
        take_picture_lambda(s);
        rate_control_second_pass_setup(s);
    } else if (s->flags & CodecFlag::FixedQuality) {
        // The type of the picture's last reference selects the lambda, except for B-pictures,
        // which have their own. With neither flag set, the search works with the lambda the state
        // already holds.
        s->rd_lambda = s->picture_type == PictureType::Bidirectional ? s->lambda_by_type[PictureType::Bidirectional]
                                                                     : s->lambda_by_type[s->last_reference_type];
        s->quantiser = quantiser_of(s, (uint32_t)s->rd_lambda);
        s->rd_lambda_squared = square_of(s->rd_lambda);
    }

    s->macroblock_is_intra = 0;
    motion_estimation_init(s);
    // The threads take the search settings just made (the search itself
    // reads only what the main state holds now).
    for (int i = 1; i < n; i++)
        if (refresh_thread(s->slice_contexts[i], s) < 0) {
            log_message(session, LogLevel::Error, "out of memory for a slice thread\n");
            return -1;
        }

    if (s->picture_type == PictureType::Intra) {
        fill_kinds(s, MacroblockCandidate::Intra);
        // A fixed quality never consults the rate control, so the variance pass is left out.
        if (!s->fixed_quality) run_on_threads<block_video_encoder_measure_variance_slice>(s);
    } else {
        // A scale of 0 leaves the multipliers as they are.
        const uint32_t scale = session->inter_lambda_scale > 0 ? (uint32_t)session->inter_lambda_scale : 256u;
        // The scale is in 256ths: 128 turns lambda 236 into 118. The squared multiplier takes the
        // same factor once, not squared, and needs a 64-bit product. Both changes serve the search
        // only, since take_picture_lambda sets the two values anew afterwards.
        s->rd_lambda = (int32_t)((scale * (uint32_t)s->rd_lambda + 128u) >> 8);
        s->rd_lambda_squared = (int32_t)(uint32_t)(((uint64_t)scale * (uint32_t)s->rd_lambda_squared + 128u) >> 8);
        // The threads were refreshed before the scaling, so they still hold the old multipliers.
        for (int i = 1; i < n; i++) {
            s->slice_contexts[i]->rd_lambda = s->rd_lambda;
            s->slice_contexts[i]->rd_lambda_squared = s->rd_lambda_squared;
        }
        if (s->picture_type != PictureType::Bidirectional && session->motion_threshold == 0 && session->pre_pass_mode &&
            (s->last_reference_type == PictureType::Intra || session->pre_pass_mode == 2))
            run_on_threads<block_video_encoder_pre_estimate_motion_slice>(s);
        run_on_threads<block_video_encoder_estimate_motion_slice>(s);
    }

    // Starts at 1 because slot 0 is the main state, whose sums are already in place.
    for (int i = 1; i < n; i++) {
        MpegVideoState *t = s->slice_contexts[i];
        take(s->scene_change_sum, t->scene_change_sum);
        take(s->compensated_variance_sum, t->compensated_variance_sum);
        take(s->source_variance_sum, t->source_variance_sum);
    }
    s->this_picture.compensated_variance_sum = s->compensated_variance_sum;
    s->this_picture.source_variance_sum = s->source_variance_sum;
    if (s->this_picture_ref) {
        s->this_picture_ref->compensated_variance_sum = s->compensated_variance_sum;
        s->this_picture_ref->source_variance_sum = s->source_variance_sum;
    }

    // Decided after the search, which supplies the sum, and before the range codes and final
    // quality, so that both are chosen for an intra picture. Only P-pictures are converted.
    if (s->scene_change_sum > session->scene_change_threshold && s->picture_type == PictureType::Predicted) {
        s->picture_type = PictureType::Intra;
        fill_kinds(s, MacroblockCandidate::Intra);
    }

    if (!s->h263_unrestricted_vectors) set_range_codes(s);

    // The final quantiser.
    if (!choose_quality(s, 0, true)) return -1;
    take_picture_lambda(s);
    // A small step gives large levels, so formats with a low highest level do not go below 3 here:
    // a quantiser of 2 becomes 3 while lambda stays as it was. The JPEG matrix is scaled after
    // this, from the final value.
    if (s->picture_type == PictureType::Intra && !(s->flags & CodecFlag::FixedQuality) && s->quantiser < 3 &&
        s->highest_level <= 128)
        s->quantiser = 3;
    if (s->output_format == MpegVideoFormat::Mjpeg) scale_jpeg_matrix(s);

    // Read only now because a scene change may have made the picture intra.
    const int key = s->picture_type == PictureType::Intra;
    s->this_picture.picture.is_key = key;
    s->this_picture.picture.picture_type = s->picture_type;
    if (s->this_picture_ref) {
        s->this_picture_ref->picture.is_key = key;
        s->this_picture_ref->picture.picture_type = s->picture_type;
    }
    if (key) s->pictures_since_key = 0;

    // Marks the writer's position so the header's size is the difference: 1000 bits before and
    // 1112 after give 112.
    s->accounted_bits = (int32_t)bitwriter_bit_count(&s->bit_writer);
    write_picture_header(s, coded_picture_index);
    s->picture_header_bits = (int32_t)(bitwriter_bit_count(&s->bit_writer) - s->accounted_bits);

    // The threads were last refreshed before the search. What the search, the scene change, the
    // final quantiser and the header have set since then is copied by hand, so a new field that
    // slices read and these steps change belongs in this list.
    for (int i = 1; i < n; i++) {
        MpegVideoState *t = s->slice_contexts[i];
        t->picture_type = s->picture_type;
        t->this_picture = s->this_picture;
        t->forward_f_code = s->forward_f_code;
        t->backward_f_code = s->backward_f_code;
        t->quantiser = s->quantiser;
        t->rd_lambda = s->rd_lambda;
        t->rd_lambda_squared = s->rd_lambda_squared;
        t->pictures_since_key = s->pictures_since_key;
        t->gop_picture_number = s->gop_picture_number;
        t->top_field_first = s->top_field_first;
        t->progressive_frame = s->progressive_frame;
        t->frame_pred_frame_dct = s->frame_pred_frame_dct;  // set by the MPEG-2 picture header
        t->picture_partitioned = s->picture_partitioned;
    }

    int results[MPEG_VIDEO_MAX_SLICE_THREADS] = {};
    if (s->h263_loop_filter && s->output_format == MpegVideoFormat::H263) {
        // The loop filter of a band's first row works on the samples of the
        // band above (its lower edges wait for the row below): the bands go
        // one after the other, as a decoder filters them.
        for (int i = 0; i < n; i++) results[i] = block_video_encoder_code_slice(session, s->slice_contexts[i]);
    } else {
        (void)session->run_jobs(session, slice_job<block_video_encoder_code_slice>,
                                reinterpret_cast<void **>(s->slice_contexts), results, n);
    }

    // Merge. Each thread's share follows the main writer's in one buffer, so
    // the main writer's area grows over it before its bytes move down.
    for (int i = 1; i < n; i++) {
        MpegVideoState *t = s->slice_contexts[i];
        merge_statistics(s, t);
        const BitWriter &tw = t->bit_writer;
        // The limit moves only when the thread's area starts exactly where the main one ends. With
        // areas 0 to 1000 and 1000 to 2000, the limit becomes 2000, and 500 thread bytes after 600
        // main bytes end at 1100. The threads are taken in order, so the writer moves only into
        // areas already copied.
        if (tw.start && tw.start == s->bit_writer.limit) s->bit_writer.limit = tw.limit;
        const int64_t bits = bitwriter_bit_count(&tw);
        if (tw.start && bits > 0) bitwriter_append_bits(&s->bit_writer, tw.start, (int)bits);
        bitwriter_flush(&s->bit_writer);
    }
    // A slice that ran out of room left a cut picture: it is not handed out.
    for (int i = 0; i < n; i++)
        if (results[i] < 0) return -1;
    // Tested after the merge, since appending a thread's share can also exceed the room.
    if (bitwriter_overflowed(&s->bit_writer)) {
        log_message(session, LogLevel::Error, "coded picture too large for the output buffer\n");
        return -1;
    }
    return 0;
}
