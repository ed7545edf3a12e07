// The MPEG-1/2 video decoder's frame routine: start codes walked, headers
// handed to their readers, the block-video core set up for the picture
// size, slices decoded (here or in parallel jobs) and pictures returned in
// display order.
#include "codecs/blockvideo/mpeg12_decoder.h"

#include <atomic>
#include <cstring>
#include <type_traits>

#include "codec/codec.h"
#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/parser.h"
#include "codec/picture_pool.h"
#include "codec/pixel_layout.h"
#include "codec/worker_pool.h"
#include "codecs/blockvideo/blockvideo_codecs.h"
#include "codecs/blockvideo/mpeg12_start_code.h"
#include "codecs/blockvideo/mpeg12_tables.h"
#include "codecs/blockvideo/mpeg_video_core.h"
#include "util/log.h"
#include "util/mathematics.h"
#include "util/memory.h"

namespace {

constexpr uint32_t PICTURE_START = 0x100;
constexpr uint32_t USER_DATA = 0x1B2;
constexpr uint32_t SEQUENCE_HEADER = 0x1B3;
constexpr uint32_t EXTENSION = 0x1B5;
constexpr uint32_t GROUP = 0x1B8;
constexpr uint32_t TAG_VCR2 = uint32_t('V') | uint32_t('C') << 8 | uint32_t('R') << 16 | uint32_t('2') << 24;

// Output sizes: a picture of normal decoding, the picture of a drain call.
constexpr int PICTURE_OUTPUT = 32;
constexpr int DRAINED_OUTPUT = 200;

bool is_slice(uint32_t code) { return code >= 0x101 && code <= 0x1AF; }

MpegVideoDecoderState *decoder_of(CodecSession *session) {
    return static_cast<MpegVideoDecoderState *>(session->private_state);
}

const int32_t LAYOUTS_420[] = {PixelLayout::Planar420, -1};
const int32_t LAYOUTS_422[] = {PixelLayout::Planar422, -1};
const int32_t LAYOUTS_444[] = {PixelLayout::Planar444, -1};

int choose_layout(CodecSession *session, int chroma_format) {
    const int32_t *list = chroma_format <= 1 ? LAYOUTS_420 : chroma_format == 2 ? LAYOUTS_422 : LAYOUTS_444;
    const int layout = session->choose_layout ? session->choose_layout(session, list) : list[0];
    return layout < 0 ? list[0] : layout;
}

void set_chroma_shifts(MpegVideoState *s) {
    s->chroma_horizontal_shift = s->chroma_format >= 3 ? 0 : 1;
    s->chroma_vertical_shift = s->chroma_format >= 2 ? 0 : 1;
}

// Allocates the core, keeping the matrices loaded so far: they sit at the
// positions of the kit's permutation, which the allocation may change.
int allocate_keeping_matrices(MpegVideoState *s) {
    uint16_t *matrices[4] = {s->intra_quant_matrix, s->inter_quant_matrix, s->chroma_intra_quant_matrix,
                             s->chroma_inter_quant_matrix};
    uint16_t natural[4][64];
    uint8_t old_perm[64];
    std::memcpy(old_perm, s->dsp_kit.coefficient_permutation, 64);
    for (int m = 0; m < 4; m++)
        for (int k = 0; k < 64; k++) natural[m][k] = matrices[m][old_perm[k]];
    const int r = mpeg_video_allocate(s);
    const uint8_t *perm = s->dsp_kit.coefficient_permutation;
    for (int m = 0; m < 4; m++)
        for (int k = 0; k < 64; k++) matrices[m][perm[k]] = natural[m][k];
    return r;
}

// Releases the per-size state; the frame assembler's pending bytes survive.
void release_keeping_assembler(MpegVideoDecoderState *d) {
    MpegVideoState *s = &d->base;
    const FrameAssembler assembler = s->parse_state;
    s->parse_state.buffer = nullptr;
    d->tables_pending = nullptr;
    mpeg_video_release(s);
    s->parse_state = assembler;
    d->context_allocated = 0;
    d->picture_started = 0;
}

void set_time_base_and_aspect(MpegVideoDecoderState *d, CodecSession *session) {
    MpegVideoState *s = &d->base;
    const Ratio rate = mpeg12_frame_rates[s->frame_rate_code & 15];
    const int aspect = s->aspect_ratio_code & 15;
    if (aspect == 0) return;  // no sequence header: the container's values stay
    if (session->variant_number != 2) {
        if (rate.num > 0) session->time_base = Ratio{rate.den, rate.num};
        session->pixel_aspect = mpeg12_pixel_aspect(aspect, false, s->width, s->height, 0, 0);
        return;
    }
    const int64_t en = d->frame_rate_extension.num > 0 ? d->frame_rate_extension.num : 1;
    const int64_t ed = d->frame_rate_extension.den > 0 ? d->frame_rate_extension.den : 1;
    if (rate.num > 0) {
        int num = 0, den = 0;
        ratio_reduce(&den, &num, rate.num * en, rate.den * ed, int64_t{1} << 30);
        if (num > 0 && den > 0) session->time_base = Ratio{num, den};
    }
    session->pixel_aspect = mpeg12_pixel_aspect(aspect, true, s->width, s->height, d->pan_scan.width, d->pan_scan.height);
}

// The sequence header just read asks for tables of another size or format.
bool changes_size(const MpegVideoDecoderState *d) {
    const MpegVideoState *s = &d->base;
    return d->context_allocated && s->width > 0 && s->height > 0 &&
           (d->saved_width != s->width || d->saved_height != s->height || d->saved_chroma_format != s->chroma_format);
}

// Sizes the core for the picture about to start. False when the picture
// cannot be decoded (no size known yet, or allocation failed).
bool set_up(MpegVideoDecoderState *d, CodecSession *session) {
    MpegVideoState *s = &d->base;
    // Entered after the sequence header (a seek, a cut stream): the size the
    // container or parser found stands in for it, with the default matrices.
    if ((s->width <= 0 || s->height <= 0) && session->coded_width > 0 && session->coded_height > 0 &&
        !(session->coded_width & 1) && !(session->coded_height & 1)) {
        s->width = session->coded_width;
        s->height = session->coded_height;
        if (session->codec_id == CodecIdentifier::Mpeg2Video) s->codec_id = CodecIdentifier::Mpeg2Video;
        session->variant_number = s->codec_id == CodecIdentifier::Mpeg2Video ? 2 : 1;
        // MPEG-1 pictures carry none of the sequence's frame values: what
        // its header would have set stands in (without them every picture
        // is decoded as a zeroed structure and reads as damaged). MPEG-2
        // pictures bring them in their coding extension.
        if (s->codec_id != CodecIdentifier::Mpeg2Video) {
            s->progressive_sequence = s->progressive_frame = 1;
            s->picture_structure = 3;
            s->frame_pred_frame_dct = 1;
            s->chroma_format = 1;
        }
    }
    if (d->context_allocated && d->saved_width == s->width && d->saved_height == s->height &&
        d->saved_aspect_ratio_code == s->aspect_ratio_code && s->allocated_width == s->width &&
        s->allocated_height == s->height && d->saved_chroma_format == s->chroma_format)
        return true;
    if (d->context_allocated) release_keeping_assembler(d);
    if (s->width <= 0 || s->height <= 0) return false;
    // 4:4:4 belongs to no profile decoded here (the macroblock writer knows
    // two chroma blocks a plane at most).
    if (s->chroma_format > 2) {
        if (!d->chroma_notice_given)
            log_message(session, LogLevel::Error, "4:4:4 MPEG-2 video is not supported; its pictures are left out\n");
        d->chroma_notice_given = 1;
        return false;
    }
    codec_session_set_dimensions(session, s->width, s->height);
    session->bit_rate = s->bit_rate;
    d->saved_aspect_ratio_code = s->aspect_ratio_code;
    d->saved_width = s->width;
    d->saved_height = s->height;
    d->saved_chroma_format = s->chroma_format;
    session->has_reordered_frames = !s->no_reordering;
    set_time_base_and_aspect(d, session);
    session->pixel_layout = choose_layout(session, s->chroma_format);
    set_chroma_shifts(s);
    if (allocate_keeping_matrices(s) < 0) return false;
    d->context_allocated = 1;
    return true;
}

// The VCR2 variant carries no sequence header: an MPEG-2 stream of the
// session's size with the chroma blocks in each other's place.
void set_up_vcr2(MpegVideoDecoderState *d, CodecSession *session) {
    MpegVideoState *s = &d->base;
    s->output_format = MpegVideoFormat::Mpeg1;
    s->width = session->coded_width;
    s->height = session->coded_height;
    session->has_reordered_frames = 0;
    s->no_reordering = 1;
    s->chroma_format = 1;
    set_chroma_shifts(s);
    session->pixel_layout = choose_layout(session, 1);
    // MPEG-2 before the allocation: the transform is chosen by the codec.
    session->codec_id = CodecIdentifier::Mpeg2Video;
    session->variant_number = 2;
    s->codec_id = CodecIdentifier::Mpeg2Video;
    if (s->width <= 0 || s->height <= 0 || mpeg_video_allocate(s) < 0) return;
    s->swap_chroma = 1;
    d->context_allocated = 1;
    d->saved_width = s->width;
    d->saved_height = s->height;
    d->saved_aspect_ratio_code = s->aspect_ratio_code;
    d->saved_chroma_format = 1;
    mpeg_video_load_default_matrices(s);
    s->progressive_sequence = s->progressive_frame = 1;
    s->picture_structure = 3;
    s->frame_pred_frame_dct = 1;
}

// Parallel slices: the slice layer shares them out by row bands over job
// states made here once.
void open_slice_job(MpegVideoDecoderState *d, CodecSession *session, int row, const uint8_t *p,
                    const uint8_t *end) {
    MpegVideoState *s = &d->base;
    const int n = mpeg_video_slice_band_count(session);
    s->slice_contexts[0] = s;
    for (int j = 1; j < n; j++)
        if (!d->job_states[j]) s->slice_contexts[j] = d->job_states[j] = mpeg_video_alloc_slice_context();
    if (!d->job_template) d->job_template = mpeg_video_alloc_slice_context();
    const bool defer = d->job_template != nullptr;
    const int opened = d->slice_count;
    // A job state without memory leaves its band to the job before.
    (void)mpeg_video_open_slice_job(s, &d->slice_count, row, p, end, defer);
    // The jobs start from the picture's state as it is when the second band
    // opens, as they did when each was refreshed on opening.
    if (defer && opened == 1 && d->slice_count == 2) *d->job_template = *s;
}

int refresh_and_run_band(CodecSession *session, void *argument) {
    auto *band = static_cast<MpegVideoDecoderState::SliceBand *>(argument);
    if (band->refresh_from) mpeg_video_refresh_slice_job(band->job, band->refresh_from);
    return mpeg_video_slice_job(session, band->job);
}

void run_slice_jobs(MpegVideoDecoderState *d, CodecSession *session) {
    MpegVideoState *s = &d->base;
    for (int j = 0; j < d->slice_count; j++) {
        MpegVideoState *job = s->slice_contexts[j];
        d->bands[j] = {
            job,
            j > 0 && d->job_template && mpeg_video_slice_job_ready(job, d->job_template) ? d->job_template : nullptr, d,
            j};
        d->band_arguments[j] = &d->bands[j];
    }
    if (session->run_jobs)
        (void)session->run_jobs(session, refresh_and_run_band, d->band_arguments, nullptr, d->slice_count);
    else
        for (int j = 0; j < d->slice_count; j++) (void)refresh_and_run_band(session, d->band_arguments[j]);
    for (int j = 1; j < d->slice_count; j++) s->error_count += s->slice_contexts[j]->error_count;
}

// Threaded slices with the walk overlapped: the bands of a picture start
// decoding while the first job of their batch still walks the picture's
// slice start codes, opening the bands as open_slice_job does; a band learns
// where it ends once the next one opened or the walk ended. Needs every job
// state ready beforehand (else the slices go by open_slice_job).

int32_t load_acquire(int32_t &v) { return std::atomic_ref<int32_t>(v).load(std::memory_order_acquire); }
void store_release(int32_t &v, int32_t x) { std::atomic_ref<int32_t>(v).store(x, std::memory_order_release); }

// Resets the pending picture's table rows [from, to) not reset yet, and
// their macroblocks' error status. Rows are the frame's; within a batch
// each band resets its own.
void reset_table_rows(MpegVideoDecoderState *d, int from, int to) {
    CodecPicture *p = d->tables_pending;
    if (!p) return;
    const int rows = d->base.macroblock_rows;
    if (from < 0) from = 0;
    if (to > rows) to = rows;
    while (from < to) {
        if (d->rows_reset[from]) {
            from++;
            continue;
        }
        int end = from;
        while (end < to && !d->rows_reset[end]) d->rows_reset[end++] = 1;
        mpeg_video_reset_picture_table_rows(&d->base, p, from, end);
        error_resilience_clear_rows(&d->base, from, end);
        from = end;
    }
}

// Every row no band reset, before the picture's tables are written or read
// otherwise.
void reset_table_rows_left(MpegVideoDecoderState *d) {
    reset_table_rows(d, 0, d->base.macroblock_rows);
    d->tables_pending = nullptr;
}

// Writes state over its copy of an earlier picture, 64 bytes at a time and
// only where they differ: most of it stays the same from picture to
// picture, and what is not written stays in the caches of the threads that
// read the copy last, instead of being taken from them and sent back.
void update_copy(MpegVideoState *copy, const MpegVideoState *state) {
    static_assert(std::is_trivially_copyable_v<MpegVideoState>);
    auto *to = reinterpret_cast<unsigned char *>(copy);
    const auto *from = reinterpret_cast<const unsigned char *>(state);
    constexpr size_t CHUNK = 64, SIZE = sizeof *copy;
    size_t i = 0;
    for (; i + CHUNK <= SIZE; i += CHUNK) {
        // Word by word from both: copied into arrays first, the pieces went
        // through the stack.
        uint64_t differ = 0;
#pragma GCC unroll 8
        for (size_t k = 0; k < CHUNK; k += 8) {
            uint64_t a, b;
            std::memcpy(&a, to + i + k, 8);
            std::memcpy(&b, from + i + k, 8);
            differ |= a ^ b;
        }
        if (differ) std::memcpy(to + i, from + i, CHUNK);
    }
    if (i < SIZE) std::memcpy(to + i, from + i, SIZE - i);
}

// Opens band 0 at the picture's first slice, row, and readies the walk
// from p. False (nothing opened) when a job state is missing or the slice
// opens no band.
bool begin_walk(MpegVideoDecoderState *d, int row, const uint8_t *in, const uint8_t *p, const uint8_t *end) {
    MpegVideoState *s = &d->base;
    MpegVideoDecoderState::SliceWalk &w = d->walk;
    w.plan = mpeg_video_band_plan(s);
    const int n = w.plan.bands;
    if (n < 2 || n > MPEG_VIDEO_MAX_SLICE_THREADS) return false;
    s->slice_contexts[0] = s;
    for (int j = 1; j < n; j++)
        if (!d->job_states[j]) s->slice_contexts[j] = d->job_states[j] = mpeg_video_alloc_slice_context();
    if (!d->job_template) d->job_template = mpeg_video_alloc_slice_context();
    if (!d->job_template) return false;
    // A job state once ready stays so for that scratch pitch: the check
    // would only take each one's lines from the thread that refreshed it.
    if (d->jobs_ready_count < n || d->jobs_ready_pitch < s->scratch_pitch) {
        for (int j = 1; j < n; j++) {
            MpegVideoState *job = s->slice_contexts[j];
            if (!job) return false;
            if (!mpeg_video_slice_job_ready(job, s) && mpeg_video_update_thread_context(job, s) < 0) return false;
        }
        d->jobs_ready_count = n;
        d->jobs_ready_pitch = s->scratch_pitch;
    }
    if (mpeg_video_open_slice_job(s, &d->slice_count, row, p, end, true) <= 0) return false;
    // Band 0 decodes in the base state, the others from this copy of it.
    update_copy(d->job_template, s);
    for (int j = 0; j < n; j++) w.jobs[j] = s->slice_contexts[j];
    w.input = in;
    w.from = p;
    w.end = end;
    w.stop = end;
    w.first_rows[0] = row;
    w.starts[0] = p;
    w.opened = 1;
    w.done = 0;
    return true;
}

// Band 0 decodes in the base state meanwhile: only its size is read here.
void walk_slices(MpegVideoDecoderState *d, CodecSession *session) {
    MpegVideoDecoderState::SliceWalk &w = d->walk;
    const MpegVideoState *s = &d->base;
    const uint8_t *p = w.from;
    const uint8_t *const end = w.end;
    int count = 1;
    int last_row = w.first_rows[0];
    for (;;) {
        const int64_t left = end - p;
        p += left < 2 ? left : 2;
        uint32_t code = 0xFFFFFFFF;
        const uint8_t *q = mpeg_video_next_start_code(s->find_prefix_end, p, end, &code);
        const bool start_code = (code & 0xFFFFFF00) == 0x100;
        if (!start_code || !is_slice(code)) {
            // The caller takes on from there, at the start code itself.
            w.stop = start_code ? q - 4 : q;
            break;
        }
        if (session->debug_flags & DebugFlag::StartCodes)
            log_message(session, LogLevel::Debug, "start code 0x%03X at %d, %d bytes left\n", code, int(q - w.input),
                        int(end - q));
        const int row = mpeg_video_slice_row(s, code, q, end);
        // A row going back, or one out of the picture, would put slices into
        // bands out of their stream order: the walk ends before this slice
        // and the caller begins another from it, as one thread meets it.
        if (row < last_row || row >= w.plan.rows) {
            w.stop = q - 4;
            break;
        }
        // The slices of one row stay in one band: two would write the same
        // macroblocks at once.
        const bool next_row = row > last_row;
        last_row = row;
        if (next_row && mpeg_video_band_opens(w.plan, count, row)) {
            w.first_rows[count] = row;
            w.starts[count] = q;
            store_release(w.opened, ++count);
        }
        p = q;
    }
    store_release(w.done, 1);
}

// The end row of the band: the next band's first row, or the picture's end.
int walked_band_end(void *argument) {
    const auto *band = static_cast<const MpegVideoDecoderState::SliceBand *>(argument);
    MpegVideoDecoderState::SliceWalk &w = band->decoder->walk;
    const int next = band->index + 1;
    codec_worker_pool_wait_for([&] { return load_acquire(w.opened) > next || load_acquire(w.done); });
    const int end = load_acquire(w.opened) > next ? w.first_rows[next] : w.plan.rows;
    // The band's first row was reset before its first slice.
    reset_table_rows(band->decoder, w.first_rows[band->index] + 1, end);
    return end;
}

// A macroblock predicted backward only stores the forward vectors the
// decoding state holds, those of an earlier macroblock, maybe of the slice
// before in another band. The bands after the first start with these marks
// instead; once all are done, the marks stored are given the vectors the
// band before ended with, as one thread would have had them.
constexpr int16_t UNSET_VECTOR = MPEG12_UNSET_VECTOR;

bool is_unset(const int32_t v[2], int k) { return v[0] == UNSET_VECTOR && v[1] == UNSET_VECTOR + k; }

void mark_vectors_unset(MpegVideoState *job) {
    for (int k = 0; k < 2; k++) {
        job->vectors[0][k][0] = UNSET_VECTOR;
        job->vectors[0][k][1] = UNSET_VECTOR + k;
    }
    job->unset_vectors_first = INT32_MAX;
    job->unset_vectors_last = -1;
}

void resolve_unset_vectors(MpegVideoDecoderState *d) {
    MpegVideoState *s = &d->base;
    const MpegVideoDecoderState::SliceWalk &w = d->walk;
    const int opened = w.opened;
    int32_t starts[MPEG_VIDEO_MAX_SLICE_THREADS][2][2];
    int32_t v[2][2];
    std::memcpy(v, s->vectors[0], sizeof v);
    for (int j = 1; j < opened; j++) {
        std::memcpy(starts[j], v, sizeof v);
        for (int k = 0; k < 2; k++)
            if (!is_unset(w.jobs[j]->vectors[0][k], k)) std::memcpy(v[k], w.jobs[j]->vectors[0][k], sizeof v[k]);
    }
    std::memcpy(s->vectors[0], v, sizeof v);
    int16_t(*mv)[2] = s->this_picture.motion_vectors[0];
    if (!mv || opened < 2) return;
    const int field = s->picture_structure != 3 ? 1 : 0;
    const int64_t pitch = int64_t(s->block8_pitch) << field;
    const int64_t origin = field && !s->first_field ? s->block8_pitch : 0;
    const int64_t entries = 2 * int64_t(s->macroblock_rows) * s->block8_pitch;
    // Only where the bands stored marks: a macroblock's entries reach one
    // row of blocks down and one entry right of the one noted.
    for (int b = 1; b < opened; b++) {
        const MpegVideoState *job = w.jobs[b];
        if (job->unset_vectors_first > job->unset_vectors_last) continue;
        const int64_t from = job->unset_vectors_first < 0 ? 0 : job->unset_vectors_first;
        int64_t to = int64_t(job->unset_vectors_last) + pitch + 2;
        if (to > entries) to = entries;
        for (int64_t xy = from; xy < to; xy++) {
            if (mv[xy][0] != UNSET_VECTOR || (mv[xy][1] != UNSET_VECTOR && mv[xy][1] != UNSET_VECTOR + 1)) continue;
            const int k = mv[xy][1] - UNSET_VECTOR;
            const int64_t row = (xy - origin) / (2 * pitch);
            int j = opened - 1;
            while (j > 1 && w.first_rows[j] > row) j--;
            mv[xy][0] = static_cast<int16_t>(starts[j][k][0]);
            mv[xy][1] = static_cast<int16_t>(starts[j][k][1]);
        }
    }
}

bool claim(int32_t &flag) {
    std::atomic_ref<int32_t> f(flag);
    return !f.load(std::memory_order_relaxed) && !f.exchange(1, std::memory_order_relaxed);
}

// The slot whose thread decodes band j of a walked batch first. The bands
// shrink towards the picture's end; dealt out to the slots back and forth
// (0 1 2 .. 2 1 0 0 1 ..), each slot gets about as many rows.
int slot_of_band(int j, int slots) {
    const int round = j / slots, k = j % slots;
    return round % 2 ? slots - 1 - k : k;
}

// The band a job of the walked batch decodes: the next of the thread's own
// slot, else the last one left (the smallest, so that the batch ends with
// the threads finishing close together). A band keeps its thread from
// picture to picture, and so finds the rows it reads from the reference in
// that processor's cache, which that thread wrote a picture earlier. Each job
// claims one band, so one is always left.
MpegVideoDecoderState::SliceBand *claim_band(MpegVideoDecoderState *d, const CodecSession *session) {
    const int n = d->walk.plan.bands;
    const int slots = session->worker_count + 1;
    const int slot = codec_worker_pool_thread_slot() % slots;
    for (int j = 0; j < n; j++)
        if (slot_of_band(j, slots) == slot && claim(d->band_claimed[j])) return &d->bands[j + 1];
    for (int j = n - 1; j >= 0; j--)
        if (claim(d->band_claimed[j])) return &d->bands[j + 1];
    return nullptr;
}

int walk_or_run_band(CodecSession *session, void *argument) {
    auto *band = static_cast<MpegVideoDecoderState::SliceBand *>(argument);
    MpegVideoDecoderState *d = band->decoder;
    MpegVideoDecoderState::SliceWalk &w = d->walk;
    if (band->index < 0) {
        walk_slices(d, session);
        return 0;
    }
    band = claim_band(d, session);
    if (!band) return 0;
    const int j = band->index;
    codec_worker_pool_wait_for([&] { return load_acquire(w.opened) > j || load_acquire(w.done); });
    if (j >= load_acquire(w.opened)) return 0;  // never opened
    MpegVideoState *job = band->job;
    if (j > 0) {
        mpeg_video_refresh_slice_job(job, d->job_template);
        job->first_row = w.first_rows[j];
        job->error_count = 0;
        mark_vectors_unset(job);
        bitreader_init(&job->bit_reader, w.starts[j], w.end - w.starts[j]);
    }
    reset_table_rows(d, w.first_rows[j], w.first_rows[j] + 1);
    const int r = mpeg_video_run_band(job, walked_band_end, band);
    if (d->bands_extend) mpeg_video_extend_reference_rows(job, job->first_row, job->end_row);
    return r;
}

void run_walk(MpegVideoDecoderState *d, CodecSession *session) {
    MpegVideoState *s = &d->base;
    MpegVideoDecoderState::SliceWalk &w = d->walk;
    const int n = w.plan.bands;
    d->bands[0] = {nullptr, nullptr, d, -1};
    for (int j = 0; j < n; j++) d->bands[j + 1] = {w.jobs[j], nullptr, d, j};
    for (int j = 0; j <= n; j++) d->band_arguments[j] = &d->bands[j];
    for (int j = 0; j < n; j++) d->band_claimed[j] = 0;
    if (s->picture_structure != 3) {
        d->bands_extend = 0;
        reset_table_rows_left(d);
    }
    if (w.first_rows[0] < d->extended_from_row) d->extended_from_row = w.first_rows[0];
    // The walk is job 0: taken first, so a band never waits on a walk not begun.
    if (session->run_jobs)
        (void)session->run_jobs(session, walk_or_run_band, d->band_arguments, nullptr, n + 1);
    else
        for (int j = 0; j <= n; j++) (void)walk_or_run_band(session, d->band_arguments[j]);
    const int opened = w.opened;
    for (int j = 1; j < opened; j++) s->error_count += w.jobs[j]->error_count;
    resolve_unset_vectors(d);
    d->slice_count = 0;
}

void free_slice_jobs(MpegVideoDecoderState *d) {
    // The template shares the buffers of the base state.
    memory_free_and_clear(&d->job_template);
    for (MpegVideoState *&job : d->job_states) mpeg_video_free_slice_context(&job);
    for (MpegVideoState *&job : d->base.slice_contexts) job = nullptr;
    d->jobs_ready_count = d->jobs_ready_pitch = 0;
}

bool skip_slices_of_picture(const MpegVideoDecoderState *d, const CodecSession *session) {
    const MpegVideoState *s = &d->base;
    const bool b = s->picture_type == PictureType::Bidirectional;
    if (!d->context_allocated || d->slices_refused) return true;
    if (b && !s->previous_reference) return true;
    if ((session->decode_urgency && b) || session->decode_urgency > DECODE_URGENCY_SKIP_ALL) return true;
    const int discard = session->picture_discard_level;
    if (discard >= DiscardLevel::DropAll) return true;
    if (discard >= DiscardLevel::KeyFramesOnly && s->picture_type != PictureType::Intra) return true;
    if (discard >= DiscardLevel::DropBidirectional && b) return true;
    return false;
}

// The planes the slices write: the whole frame, or one field of it (every
// other line, from the second line for the bottom field). MPEG-1/2
// references hold decoded samples up to the macroblock-aligned size.
void point_at_field(MpegVideoState *s) {
    const CodecPicture *frame = s->this_picture_ref;
    const bool field = s->picture_structure != 3;
    for (int i = 0; i < 4; i++) {
        uint8_t *plane = frame->picture.planes[i];
        const int pitch = frame->picture.line_sizes[i];
        s->this_picture.picture.planes[i] = plane && field && s->picture_structure == 2 ? plane + pitch : plane;
        s->this_picture.picture.line_sizes[i] = field ? 2 * pitch : pitch;
    }
    s->luma_pitch = frame->picture.line_sizes[0];
    s->chroma_pitch = frame->picture.line_sizes[1];
    s->edge_x = 16 * s->macroblock_columns;
    s->edge_y = (field ? 8 : 16) * s->macroblock_rows;
}

bool is_grey(const MpegVideoDecoderState *d, const CodecPicture *p) {
    const MpegVideoState *s = &d->base;
    return p && p >= s->pictures && p < s->pictures + MPEG_VIDEO_MAX_PICTURES && d->grey_based[p - s->pictures];
}

// The first slice of a picture or field. 0, or -1 when the call fails.
int start_picture(MpegVideoDecoderState *d, CodecSession *session) {
    MpegVideoState *s = &d->base;
    if (s->first_field || s->picture_structure == 3) {
        s->this_picture.picture.interlaced = !s->progressive_frame;
        s->this_picture.picture.top_field_first = s->top_field_first;
        mpeg_video_install_dequantisers(s);
        mpeg_video_init_dc_scale(s);
        const bool grey = (s->picture_type == PictureType::Predicted && (!s->next_reference || is_grey(d, s->next_reference))) ||
                          (s->picture_type == PictureType::Bidirectional &&
                           (is_grey(d, s->previous_reference) || is_grey(d, s->next_reference)));
        // New pictures are taken at the session's size, which the parser may
        // have moved on to a later sequence's; the references are of this one.
        if (session->coded_width != d->saved_width || session->coded_height != d->saved_height)
            codec_session_set_dimensions(session, d->saved_width, d->saved_height);
        reset_table_rows_left(d);
        // The bands of an MPEG-2 frame reset its tables and the error status
        // by their rows, each in its thread, instead of this thread resetting
        // all of them first.
        const bool bands_reset = session->worker_count > 1 && s->codec_id == CodecIdentifier::Mpeg2Video &&
                                 s->picture_structure == 3;
        s->keep_picture_tables = bands_reset;
        if (mpeg_video_begin_picture(s, session) < 0) return -1;
        if (bands_reset) {
            d->tables_pending = s->this_picture_ref;
            std::memset(d->rows_reset, 0, sizeof d->rows_reset);
        }
        d->grey_based[s->this_picture_ref - s->pictures] = grey;
        error_resilience_begin_picture(s, bands_reset);
        d->picture_started = 1;
        d->repeat_count = 0;
        if (s->repeat_first_field) {
            if (s->progressive_sequence)
                d->repeat_count = s->top_field_first ? 4 : 2;
            else if (s->progressive_frame)
                d->repeat_count = 1;
        }
        s->this_picture_ref->picture.repeat_count = s->this_picture.picture.repeat_count = d->repeat_count;
        d->bands_extend = session->worker_count > 1 && s->codec_id == CodecIdentifier::Mpeg2Video &&
                          s->picture_structure == 3 && s->picture_type != PictureType::Bidirectional;
        d->extended_from_row = INT32_MAX;
    } else if (!s->this_picture_ref || !d->picture_started) {
        log_message(session, LogLevel::Error, "second field without its first field\n");
        return -1;
    }
    if (!s->this_picture_ref) {
        log_message(session, LogLevel::Error, "slice without a picture\n");
        return -1;
    }
    point_at_field(s);
    return 0;
}

// Hands out a picture unless it rests on a grey stand-in. True when it did.
bool return_picture(MpegVideoDecoderState *d, const CodecPicture *picture, Picture *out) {
    if (is_grey(d, picture)) return false;
    // The parser sets the session's size from sequence headers it has read
    // ahead; the picture handed out is of the size it was decoded at, and
    // callers read it by the session's size.
    CodecSession *session = d->base.session;
    if (session->coded_width != d->saved_width || session->coded_height != d->saved_height)
        codec_session_set_dimensions(session, d->saved_width, d->saved_height);
    *out = picture->picture;
    mpeg_video_finish_output(&d->base, out);
    return true;
}

// End of the input: runs the slice jobs and finishes a complete picture.
void finish_input(MpegVideoDecoderState *d, CodecSession *session, Picture *out, int *out_size) {
    MpegVideoState *s = &d->base;
    if (session->worker_count > 1 && d->slice_count > 0) {
        run_slice_jobs(d, session);
        d->slice_count = 0;
    }
    reset_table_rows_left(d);
    if (!d->context_allocated || !d->picture_started || !s->this_picture_ref || s->first_field) return;
    d->picture_started = 0;
    d->slices_refused = 1;
    // Concealment and the border work on the whole frame, whatever the
    // structure the last header gave (a damaged stream may switch it).
    codec_picture_duplicate(&s->this_picture, s->this_picture_ref);
    s->luma_pitch = s->this_picture.picture.line_sizes[0];
    s->chroma_pitch = s->this_picture.picture.line_sizes[1];
    s->edge_x = 16 * s->macroblock_columns;
    s->edge_y = 16 * s->macroblock_rows;
    error_resilience_end_picture(s);
    s->borders_extended = d->bands_extend && d->extended_from_row == 0 && s->error_count == 0;
    mpeg_video_end_picture(s);
    if (s->picture_type == PictureType::Bidirectional || s->no_reordering) {
        if (return_picture(d, s->this_picture_ref, out)) *out_size = PICTURE_OUTPUT;
    } else if (s->previous_reference) {
        if (return_picture(d, s->previous_reference, out)) *out_size = PICTURE_OUTPUT;
    }
}

// The sequence header and extensions of the extra data (the stream's first,
// which its reader kept): a decoder entering after them in the stream
// decodes with the stream's matrices, size and rates, not stand-ins.
void read_extra_data_headers(MpegVideoDecoderState *d, const CodecSession *session) {
    if (!session->extra_data || session->extra_data_size <= 0) return;
    const uint8_t *p = session->extra_data;
    const uint8_t *const end = p + session->extra_data_size;
    for (;;) {
        uint32_t code = 0xFFFFFFFF;
        p = mpeg_video_next_start_code(p, end, &code);
        if (code != SEQUENCE_HEADER && code != EXTENSION) return;
        BitReader br;
        (void)bitreader_init(&br, p, int(end - p));
        if (code == SEQUENCE_HEADER)
            mpeg_video_decode_sequence_header(d, &br);
        else
            mpeg_video_decode_extension(d, &br);
    }
}

}  // namespace

int mpeg_video_decoder_init(CodecSession *session) {
    MpegVideoDecoderState *d = decoder_of(session);
    MpegVideoState *s = &d->base;
    // Matrices read before the first set-up are kept in natural order.
    for (int i = 0; i < 64; i++) s->dsp_kit.coefficient_permutation[i] = static_cast<uint8_t>(i);
    s->session = session;
    s->find_prefix_end = mpeg_video_choose_prefix_end(cpu_features_usable(session->cpu_feature_mask));
    mpeg_video_defaults_for_decoding(s);
    s->flags = session->flags;
    s->flags2 = session->flags2;
    s->output_format = MpegVideoFormat::Mpeg1;
    mpeg_video_init_dc_scale(s);
    mpeg_video_load_default_matrices(s);
    (void)init_mpeg1_decoder_vlcs();
    d->context_allocated = 0;
    d->slices_refused = 1;
    d->active_format = -1;
    s->coded_picture_index = 0;
    s->codec_id = session->codec ? session->codec->id : CodecIdentifier::Mpeg2Video;
    s->parse_state.recent_bytes = 0xFFFFFFFF;
    if (s->flags & CodecFlag::LowDelay) s->no_reordering = 1;
    read_extra_data_headers(d, session);
    return 0;
}

int mpeg_video_decoder_close(CodecSession *session) {
    MpegVideoDecoderState *d = decoder_of(session);
    free_slice_jobs(d);
    mpeg_video_release(&d->base);
    d->context_allocated = 0;
    return 0;
}

void mpeg_video_decoder_flush(CodecSession *session) {
    MpegVideoDecoderState *d = decoder_of(session);
    MpegVideoState *s = &d->base;
    s->previous_reference = s->next_reference = nullptr;
    s->this_picture_ref = nullptr;
    d->tables_pending = nullptr;
    d->picture_started = 0;
    d->slices_refused = 1;
    s->first_field = 0;
    s->parse_state.fill = s->parse_state.last_fill = 0;
    s->parse_state.overread = s->parse_state.overread_index = 0;
    s->parse_state.frame_started = 0;
    s->parse_state.recent_bytes = 0xFFFFFFFF;
}

int mpeg_video_decoder_decode_packet(CodecSession *session, void *out_record, int *out_size, const uint8_t *in,
                                     int in_size) {
    MpegVideoDecoderState *d = decoder_of(session);
    MpegVideoState *s = &d->base;
    auto *out = static_cast<Picture *>(out_record);
    s->flags = session->flags;
    s->flags2 = session->flags2;
    if (in_size < 0 || (in_size > 0 && !in)) return -1;

    if (in_size == 0) {
        if (!s->no_reordering && s->next_reference) {
            if (return_picture(d, s->next_reference, out)) *out_size = DRAINED_OUTPUT;
            s->next_reference = nullptr;
        }
        return 0;
    }
    const int input_size = in_size;
    const uint8_t *const input = in;
    int carried = 0;
    bool ended_in_held_bytes = false;
    if (s->flags & CodecFlag::Truncated) {
        const int end = find_mpeg1_frame_end(&s->parse_state, in, in_size);
        if (frame_assembler_combine(&s->parse_state, end, &in, &in_size) < 0) return input_size;
        carried = s->parse_state.last_fill;
        // The start code that ends the frame began in bytes held from
        // earlier calls: the frame is those bytes alone, this input waits.
        ended_in_held_bytes = end < 0;
    }
    if (!d->context_allocated && session->codec_tag == TAG_VCR2) set_up_vcr2(d, session);

    d->slice_count = 0;
    const uint8_t *p = in;
    const uint8_t *const end = in + in_size;
    for (;;) {
        uint32_t code = 0xFFFFFFFF;
        p = mpeg_video_next_start_code(s->find_prefix_end, p, end, &code);
        if ((code & 0xFFFFFF00) != 0x100) {
            finish_input(d, session, out, out_size);
            if (ended_in_held_bytes) {
                // Without a picture out of that frame the input is taken on
                // at once (its frame cannot end in held bytes again); with
                // one, the caller hands the input in again.
                if (*out_size) return 0;
                return mpeg_video_decoder_decode_packet(session, out_record, out_size, input, input_size);
            }
            const int64_t used = int64_t(p - in) - carried;
            return used < 0 ? 0 : used > input_size ? input_size : int(used);
        }
        if (session->debug_flags & DebugFlag::StartCodes)
            log_message(session, LogLevel::Debug, "start code 0x%03X at %d, %d bytes left\n", code, int(p - in),
                        int(end - p));
        const int left = int(end - p);
        BitReader br;
        (void)bitreader_init(&br, p, left);
        if (code == PICTURE_START) {
            d->slices_refused = 1;
            // A new sequence of another size: the delayed reference of the
            // old one goes out first, and the same input comes again.
            if (changes_size(d) && !(s->flags & CodecFlag::Truncated) && !s->no_reordering && s->next_reference) {
                CodecPicture *delayed = s->next_reference;
                s->next_reference = nullptr;
                if (return_picture(d, delayed, out)) {
                    *out_size = PICTURE_OUTPUT;
                    return 0;
                }
            }
            if (!set_up(d, session)) continue;
            if (mpeg_video_decode_picture_header(d, &br) < 0) {
                d->slices_refused = 1;
                continue;
            }
        } else if (is_slice(code)) {
            const int row = mpeg_video_slice_row(s, code, p, end);
            if (skip_slices_of_picture(d, session)) continue;
            if (s->first_slice) {
                s->first_slice = 0;
                if (start_picture(d, session) < 0) return -1;
            }
            if (!d->picture_started) continue;
            if (session->worker_count > 1) {
                if (d->slice_count == 0 && begin_walk(d, row, in, p, end)) {
                    run_walk(d, session);
                    p = d->walk.stop;
                    continue;
                }
                d->bands_extend = 0;
                reset_table_rows_left(d);
                open_slice_job(d, session, row, p, end);
                p += left < 2 ? left : 2;
                continue;
            }
            const uint8_t *q = p;
            if (mpeg_video_decode_slice(s, row, &q, left) < 0) {
                if (s->slice_start_x >= 0 && s->slice_start_y >= 0)
                    error_resilience_note_slice(s, s->slice_start_x, s->slice_start_y, s->macroblock_x,
                                                s->macroblock_y, ErrorStatus::Damaged);
            } else {
                error_resilience_note_slice(s, s->slice_start_x, s->slice_start_y, s->macroblock_x - 1,
                                            s->macroblock_y, ErrorStatus::Ended);
                if (q > p && q <= end) p = q;
            }
        } else if (code == USER_DATA) {
            mpeg_video_decode_user_data(d, p, left);
        } else if ((code == SEQUENCE_HEADER || code == EXTENSION) && d->picture_started && !s->first_slice) {
            // Sizes, formats and picture values may not change under slices
            // already decoded: the stream is damaged, this picture takes no
            // further slices.
            d->slices_refused = 1;
        } else if (code == SEQUENCE_HEADER) {
            mpeg_video_decode_sequence_header(d, &br);
        } else if (code == EXTENSION) {
            mpeg_video_decode_extension(d, &br);
        } else if (code == GROUP) {
            mpeg_video_decode_group_of_pictures(d, &br);
        }
    }
}

namespace {

Codec mpeg_video_descriptor(const char *name, int32_t id) {
    Codec c{};
    c.name = name;
    c.media_type = MediaType::Video;
    c.id = id;
    c.private_size = static_cast<int32_t>(sizeof(MpegVideoDecoderState));
    c.init = mpeg_video_decoder_init;
    c.close = mpeg_video_decoder_close;
    c.decode = mpeg_video_decoder_decode_packet;
    c.capabilities = CodecCapability::DelayedOutput;
    c.flush = mpeg_video_decoder_flush;
    return c;
}

}  // namespace

Codec mpeg1_video_decoder = mpeg_video_descriptor("mpeg1video", CodecIdentifier::Mpeg1Video);
Codec mpeg2_video_decoder = mpeg_video_descriptor("mpeg2video", CodecIdentifier::Mpeg2Video);
