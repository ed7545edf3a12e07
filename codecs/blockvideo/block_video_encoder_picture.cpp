// The encode entry of the block-video encoders: input and coding queues,
// coding of the next picture of the coding order, re-coding after a buffer
// overflow, stuffing and the statistics the session reports.
#include <cmath>
#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "codecs/blockvideo/block_video_encoder.h"
#include "codecs/blockvideo/block_video_encoder_picture_internal.h"
#include "codecs/blockvideo/mpeg_video_core.h"
#include "codecs/blockvideo/rate_control.h"
#include "util/log.h"

namespace {

// With equal pitches the rows are copied in one block that stops at the last row's width, so
// nothing past the last source pixel is read: pitch 64, width 50, height 3 gives 64 * 2 + 50 = 178
// bytes. The bytes between rows are then overwritten in the destination too. A null plane or an
// empty size copies nothing.
void copy_plane(uint8_t *dst, int dst_pitch, const uint8_t *src, int src_pitch, int width, int height) {
    if (!dst || !src || width <= 0 || height <= 0) return;
    if (dst_pitch == src_pitch) {
        std::memcpy(dst, src, size_t(src_pitch) * (height - 1) + width);
        return;
    }
    for (int y = 0; y < height; y++) std::memcpy(dst + ptrdiff_t(y) * dst_pitch, src + ptrdiff_t(y) * src_pitch, width);
}

// Gives a queued picture's memory back (shared memory is the caller's: only forgotten).
void drop_picture(MpegVideoState *s, CodecPicture *p) {
    CodecSession *session = s->session;
    // Needs both in_use and a first plane, and both are cleared below, so dropping the same entry
    // twice releases its memory once.
    if (p->picture.buffer_type != BufferType::Shared && p->in_use && p->picture.planes[0] && session->release_picture)
        session->release_picture(session, &p->picture);
    for (int i = 0; i < 4; i++) {
        p->picture.planes[i] = nullptr;
        p->picture.buffer_bases[i] = nullptr;
    }
    p->picture.buffer_type = BufferType::None;
    p->picture.is_reference = 0;
    p->in_use = 0;
    p->b_picture_score = 0;
}

// Step 3: the caller's picture into a pool picture (in place or copied).
int load_input_picture(MpegVideoState *s, const Picture *in, CodecPicture **out) {
    CodecSession *session = s->session;
    // The display number is taken before the timestamp check, so the rejecting path below has to
    // give it back.
    const int display_number = s->input_picture_count++;
    int64_t pts = in->pts;
    if (pts == TIMESTAMP_NONE) {
        if (s->last_input_pts == TIMESTAMP_NONE) {
            // last_input_pts stays unset here, so a stream without any timestamps is numbered 0,
            // 1, 2 by display number. Once a real timestamp has been seen, a missing one becomes
            // the last plus 1, for example 41 after 40.
            pts = display_number;
        } else {
            pts = s->last_input_pts + 1;
            s->last_input_pts = pts;
            log_message(session, LogLevel::Info, "picture without a timestamp: %lld guessed\n",
                        static_cast<long long>(pts));
        }
    } else {
        // Timestamps must strictly increase: after 40, both 40 and 39 are refused, and the picture
        // enters no queue.
        if (s->last_input_pts != TIMESTAMP_NONE && s->last_input_pts >= pts) {
            log_message(session, LogLevel::Error, "timestamp %lld does not follow %lld\n",
                        static_cast<long long>(pts), static_cast<long long>(s->last_input_pts));
            s->input_picture_count--;
            return -1;
        }
        s->last_input_pts = pts;
    }

    // Using the caller's memory in place needs two things. The pixels must stay valid as long as
    // the picture is queued, which holds without B-picture delay or when the caller promises to
    // preserve its input. The line sizes must also equal the encoder's own, as one pitch per plane
    // kind is kept in the state. A luma pitch of 0 forces a copy.
    const bool direct = (s->b_frame_limit == 0 || (s->flags & CodecFlag::InputPreserved)) && s->luma_pitch &&
                        in->line_sizes[0] == s->luma_pitch && in->line_sizes[1] == s->chroma_pitch &&
                        in->line_sizes[2] == s->chroma_pitch;
    const int index = mpeg_video_find_free_picture(s, direct ? 1 : 0);
    if (index < 0) {
        log_message(session, LogLevel::Error, "no free picture for the input\n");
        return -1;
    }
    CodecPicture *p = &s->pictures[index];
    p->picture.is_reference = 3;
    if (direct) {
        for (int i = 0; i < 4; i++) {
            p->picture.planes[i] = in->planes[i];
            p->picture.line_sizes[i] = in->line_sizes[i];
            p->picture.buffer_bases[i] = nullptr;
        }
        p->picture.buffer_type = BufferType::Shared;
        p->in_use = 0;
        if (mpeg_video_attach_picture_buffers(s, p, 1) < 0) {
            drop_picture(s, p);
            return -1;
        }
    } else {
        if (mpeg_video_attach_picture_buffers(s, p, 0) < 0) {
            p->picture.is_reference = 0;
            return -1;
        }
        // The copy must land where the coding pass will look for the source, so the offset comes
        // from the same rule that set_up_coding relies on when it moves the source planes.
        const int offset = block_video_encoder_input_offset(s, p);
        int sx = 1, sy = 1;
        pixel_layout_chroma_shift(session->pixel_layout, &sx, &sy);
        // The caller may have drawn straight into this pool picture's memory. The pixels are then
        // already in place, and memcpy must not be given overlapping ranges.
        const bool handed_back = p->picture.planes[0] + offset == in->planes[0] &&
                                 p->picture.planes[1] + offset == in->planes[1] &&
                                 p->picture.planes[2] + offset == in->planes[2];
        if (!handed_back)
            for (int plane = 0; plane < 3; plane++) {
                // The double negation rounds the chroma size up, so an odd luma size keeps its
                // last column: width 175 with shift 1 gives -(-175 >> 1) = 88, where a plain shift
                // would give 87.
                const int w = plane ? -((-s->width) >> sx) : s->width;
                const int h = plane ? -((-s->height) >> sy) : s->height;
                copy_plane(p->picture.planes[plane] + offset, p->picture.line_sizes[plane], in->planes[plane],
                           in->line_sizes[plane], w, h);
            }
    }
    p->picture.picture_type = in->picture_type;
    p->picture.quality = in->quality;
    p->picture.interlaced = in->interlaced;
    p->picture.top_field_first = in->top_field_first;  // MPEG-2 picture headers state it
    p->picture.pts = pts;
    // Whether this is a key picture is known after coding; the encode entry sets the flag then
    // from the coded type.
    p->picture.is_key = 0;
    p->display_number = display_number;
    p->coded_number = 0;
    p->b_picture_score = 0;
    if (session->motion_threshold)
        log_message(session, LogLevel::Error, "me_threshold needs input pictures that carry motion vectors\n");
    *out = p;
    return 0;
}

// Looks at every slot, since a picture enters at slot b_frame_limit and the slots before it may be
// empty.
bool input_waiting(const MpegVideoState *s) {
    for (const CodecPicture *p : s->input_queue)
        if (p) return true;
    return false;
}

// Moves both queues on by one picture. A new picture enters at slot b_frame_limit, so with a limit
// of 2 it takes two more shifts to come down to slot 0; that delay gives the type decision
// pictures to look ahead to. A null entry leaves the slot empty, which is how draining works. The
// coding queue's slot 0, coded by the previous call, falls off the front.
void shift_queues(MpegVideoState *s, CodecPicture *entering) {
    for (int i = 1; i < 32; i++) s->input_queue[i - 1] = s->input_queue[i];
    s->input_queue[s->b_frame_limit] = entering;
    for (int i = 1; i < 32; i++) s->coding_queue[i - 1] = s->coding_queue[i];
    s->coding_queue[31] = nullptr;
}

// Bits written so far by a writer.
int64_t writer_bits(const BitWriter *w) {
    if (!w->start) return 0;
    // The writer gathers bits in a 32-bit word before storing them, so the pending ones are added
    // to the stored bytes: 10 bytes stored and 20 bits free give 80 + 32 - 20 = 92 bits.
    return int64_t(w->write_pointer - w->start) * 8 + 32 - w->free_bits;
}

// Aligning comes first so that the flushed data ends on a whole byte; the byte count returned by
// the encode entry depends on this.
void flush_writer(BitWriter *w) {
    bitwriter_align(w);
    bitwriter_flush(w);
}

// Starts the output afresh, for a new picture or for another pass over the same one, whose earlier
// bits are thereby discarded. The buffer is shared out by macroblock rows: with 90000 bytes and 36
// rows, a context for rows 9 to 18 gets bytes 22500 to 45000. The products are formed in 64 bits
// because a buffer size times a row number can exceed 32.
void reset_slice_writers(MpegVideoState *s, uint8_t *buffer, int buffer_size) {
    const int rows = s->macroblock_rows > 0 ? s->macroblock_rows : 1;
    int n = s->session->worker_count < 1 ? 1 : s->session->worker_count;
    if (n > MPEG_VIDEO_MAX_SLICE_THREADS) n = MPEG_VIDEO_MAX_SLICE_THREADS;
    if (!s->slice_contexts[0]) {
        // Threads not made yet: the whole buffer is the main state's.
        bitwriter_init(&s->bit_writer, buffer, buffer_size);
        return;
    }
    for (int i = 0; i < n; i++) {
        MpegVideoState *c = s->slice_contexts[i];
        if (!c) continue;
        uint8_t *start = buffer + int64_t(buffer_size) * c->first_row / rows;
        uint8_t *end = buffer + int64_t(buffer_size) * c->end_row / rows;
        bitwriter_init(&c->bit_writer, start, end - start);
    }
}

// The coding set-up of step 6: source and reconstruction pictures.
int set_up_coding(MpegVideoState *s, CodecPicture *p) {
    CodecSession *session = s->session;
    p->picture.is_reference = p->picture.picture_type == PictureType::Bidirectional ? 0 : 3;
    codec_picture_duplicate(&s->input_picture, p);
    // The reconstruction needs its own picture in two cases: the source is the caller's memory,
    // which must not be written, or a rate buffer is set, so that overflowed() may ask for another
    // pass and the source pixels must survive the first.
    if (p->picture.buffer_type == BufferType::Shared || session->rate_buffer_size) {
        const int index = mpeg_video_find_free_picture(s, 0);
        if (index < 0) {
            log_message(session, LogLevel::Error, "no free picture for the reconstruction\n");
            return -1;
        }
        CodecPicture *r = &s->pictures[index];
        if (mpeg_video_attach_picture_buffers(s, r, 0) < 0) return -1;
        r->picture.is_reference = p->picture.is_reference;
        // The source stays in input_picture until the picture is coded; its
        // pool entry is free again once the coding is done.
        block_video_encoder_copy_picture_attributes(s, r, p);
        s->this_picture_ref = r;
        s->pending_source = p;
    } else {
        // Source and reconstruction share one buffer here. The source lies 16 bytes further right,
        // so rebuilding a 16-pixel macroblock at bytes 0 to 15 leaves its own source at 16 to 31
        // and all following ones in the row untouched. This must match
        // block_video_encoder_input_offset.
        for (int i = 0; i < 4; i++)
            if (s->input_picture.picture.planes[i]) s->input_picture.picture.planes[i] += 16;
        s->this_picture_ref = p;
        s->pending_source = nullptr;
    }
    // this_picture is a working copy and this_picture_ref the pool entry. Later changes to one do
    // not show in the other, so results needed in both are stored twice.
    codec_picture_duplicate(&s->this_picture, s->this_picture_ref);
    s->coded_picture_index = s->input_picture.display_number;
    return 0;
}

// Noise reduction: each position's offset follows the mean magnitude seen
// there, so the strength takes off more where coefficients are usually small
// (noise) than where they are large; old sums are halved now and then so the
// offsets follow the picture content.
void update_noise_offsets(MpegVideoState *s) {
    if (!s->noise_error_sums || !s->noise_offsets) return;
    const int64_t strength = s->session->noise_reduction;
    for (int intra = 0; intra < 2; intra++) {
        int32_t *sums = s->noise_error_sums[intra];
        // Sums and count are halved together, which keeps the mean they stand for while giving
        // newer blocks more weight.
        if (s->noise_block_counts[intra] > (1 << 16)) {
            for (int i = 0; i < 64; i++) sums[i] >>= 1;
            s->noise_block_counts[intra] >>= 1;
        }
        for (int i = 0; i < 64; i++) {
            // This is strength divided by the mean magnitude, rounded, with 1 added to the divisor
            // so that an empty sum cannot divide by zero. With strength 100 and 1000 blocks, a sum
            // of 4999 gives 102499 / 5000 = 20, and a sum of 50000 gives 125000 / 50001 = 2. A sum
            // of 0 gives 100000, which is clamped to 65535 to fit the table.
            const int64_t offset = (strength * s->noise_block_counts[intra] + sums[i] / 2) / (int64_t(sums[i]) + 1);
            s->noise_offsets[intra][i] = uint16_t(offset > 0xFFFF ? 0xFFFF : offset);
        }
    }
}

// Run before every coding pass, not once per picture, so that a repeated pass does not add its
// counts to those of the rejected one.
void clear_statistics(MpegVideoState *s) {
    s->picture_header_bits = s->vector_bits = s->other_bits = 0;
    s->intra_coefficient_bits = s->inter_coefficient_bits = 0;
    s->intra_macroblock_count = s->skipped_macroblock_count = s->auxiliary_count = 0;
    s->direction_counts[0] = s->direction_counts[1] = 0;
    for (int64_t &e : s->error_sums) e = 0;
}

// Called after each pass, so the figures of the last, accepted pass remain. Inter macroblocks are
// not counted but derived: 396 in all, 20 intra and 100 skipped leave 276.
void note_statistics(MpegVideoState *s, CodecSession *session, int index) {
    session->last_coded_index = index;
    session->last_header_bits = s->picture_header_bits;
    session->last_vector_bits = s->vector_bits;
    session->last_other_bits = s->other_bits;
    session->last_intra_coefficient_bits = s->intra_coefficient_bits;
    session->last_inter_coefficient_bits = s->inter_coefficient_bits;
    session->last_intra_macroblocks = s->intra_macroblock_count;
    session->last_inter_macroblocks = s->macroblock_count - s->intra_macroblock_count - s->skipped_macroblock_count;
    session->last_skipped_macroblocks = s->skipped_macroblock_count;
}

// Step 8.4: whether the picture is coded again, with the lambdas raised.
bool overflowed(MpegVideoState *s, CodecSession *session) {
    if (!session->rate_buffer_size) return false;
    const int64_t bits = writer_bits(&s->bit_writer);
    if (bits <= int64_t(s->rate_buffer_fullness / RATE_CONTROL_OVERFLOW_DIVISOR)) return false;
    // At the highest permitted lambda the picture is accepted even though it is too large, as a
    // further pass could not raise it; this bounds the re-coding loop.
    if (uint32_t(s->rd_lambda) >= session->lambda_max) return false;
    const uint32_t q = uint32_t(s->quantiser > 0 ? s->quantiser : 1);
    const uint32_t lambda = uint32_t(s->rd_lambda);
    // Raises lambda by about one quantiser step: lambda 1180 at quantiser 10 becomes 1180 * 11 /
    // 10 = 1298. For small values the division can return the same number (3 * 11 / 10 = 3), so
    // the next line enforces a rise of at least 1.
    const uint32_t raised = lambda * (q + 1) / q;
    s->lambda_override = int32_t(raised > lambda + 1 ? raised : lambda + 1);
    // With per-macroblock quantisers the table has to rise by the same ratio, or the blocks would
    // keep their old strength.
    if (s->per_macroblock_quantiser && s->macroblock_lambdas) {
        const int qi = int(q);
        for (int y = 0; y < s->macroblock_rows; y++)
            for (int x = 0; x < s->macroblock_pitch; x++) {
                int32_t &v = s->macroblock_lambdas[x + y * s->macroblock_pitch];
                const int32_t r = int32_t(int64_t(v) * (qi + 1) / qi);
                v = r > v + 1 ? r : v + 1;
            }
    }
    s->macroblock_skipped = 0;
    // Takes back the rounding flip of P-pictures, so that the repeated pass predicts with the same
    // rounding as the first.
    if (s->picture_type == PictureType::Predicted &&
        (s->h263_rounding_flip || s->codec_id == CodecIdentifier::H263Plus ||
         s->codec_id == CodecIdentifier::Mpeg4Part2))
        s->rounding_down ^= 1;
    // B-pictures leave the reference time alone, so it is wound back for the other types: picture
    // time 10 and distance 3 give 7.
    if (s->picture_type != PictureType::Bidirectional) {
        // The coding pass sets the picture's timing up again from the reference time.
        s->previous_time_base_count = s->time_base_count;
        s->reference_time = s->picture_time - s->reference_distance;
    }
    return true;
}

// Step 12: stuffing bytes the rate control asks for; -1 when they do not fit.
int add_stuffing(MpegVideoState *s, CodecSession *session, int n) {
    BitWriter *w = &s->bit_writer;
    // Room is counted in bytes, and 50 beyond the stuffing are kept free; the sequence end code
    // may still follow.
    const int64_t left = (w->limit - w->start) - writer_bits(w) / 8;
    if (left < int64_t(n) + 50) {
        log_message(session, LogLevel::Error, "no room for %d stuffing bytes\n", n);
        return -1;
    }
    switch (s->codec_id) {
    case CodecIdentifier::Mpeg1Video:
    case CodecIdentifier::Mpeg2Video:
        for (int i = 0; i < n; i++) bitwriter_put_bits(w, 8, 0);
        break;
    case CodecIdentifier::Mpeg4Part2:
        // MPEG-4 stuffing begins with its own four-byte start code, 00 00 01 C3, and goes on with
        // FF bytes. A request for 10 writes 4 + 6 bytes, while one for 2 still writes 4, so the
        // caller must count the bits again afterwards.
        bitwriter_put_bits(w, 16, 0);
        bitwriter_put_bits(w, 16, 0x1C3);
        for (int i = 4; i < n; i++) bitwriter_put_bits(w, 8, 0xFF);
        break;
    default: log_message(session, LogLevel::Error, "stuffing is not supported by this codec\n");
    }
    flush_writer(w);
    return 0;
}

// Rewrites the delay in a picture header that is already in the output, since the buffer fullness
// is known only after coding and stuffing. It applies at constant bit rate, where maximum and
// minimum rates are equal and not zero.
void patch_buffer_delay(MpegVideoState *s, CodecSession *session) {
    if (!session->max_bit_rate || session->max_bit_rate != session->min_bit_rate ||
        s->output_format != MpegVideoFormat::Mpeg1 || !s->vbv_delay_position)
        return;
    // The field has 16 bits. If a full buffer would take more than 65535 ticks to fill at this
    // rate, the header stays as it was written.
    if (int64_t(session->rate_buffer_size) * 90000 - 90000 > int64_t(session->max_bit_rate) * 65535) return;
    const float ticks = float(s->rate_buffer_fullness * RATE_CONTROL_DELAY_TICKS / session->max_bit_rate);
    const int d = int(std::lround(ticks));
    uint8_t *p = s->vbv_delay_position;
    // The 16 bits do not start on a byte boundary: 3 go into the first byte, 8 into the second and
    // 5 into the third, and the neighbouring header bits are masked to survive. A delay of 4660
    // stores 0, 145 and 20 << 3 = 160.
    p[0] = uint8_t((p[0] & 0xF8) | ((d >> 13) & 0x07));
    p[1] = uint8_t(d >> 5);
    p[2] = uint8_t((p[2] & 0x07) | ((d & 0x1F) << 3));
}

}  // namespace

// Gives the distance in bytes from a picture's planes to its source pixels. It is 16 where the
// picture is coded in place, and 0 for shared memory or with a rate buffer, where the
// reconstruction goes elsewhere.
int block_video_encoder_input_offset(const MpegVideoState *s, const CodecPicture *p) {
    if (p->picture.buffer_type == BufferType::Shared) return 0;
    return s->session && s->session->rate_buffer_size ? 0 : 16;
}

void block_video_encoder_copy_picture_attributes(MpegVideoState *s, CodecPicture *dst, const CodecPicture *src) {
    dst->picture.picture_type = src->picture.picture_type;
    dst->picture.quality = src->picture.quality;
    dst->picture.interlaced = src->picture.interlaced;
    dst->picture.top_field_first = src->picture.top_field_first;
    dst->coded_number = src->coded_number;
    dst->display_number = src->display_number;
    dst->picture.pts = src->picture.pts;
    CodecSession *session = s->session;
    // Without motion re-use the header attributes are all that is needed. The checks below just
    // report missing tables; the copies test for null themselves.
    if (!session || !session->motion_threshold) return;
    if (!src->motion_vectors[0]) log_message(session, LogLevel::Error, "motion re-use: the picture has no vectors\n");
    if (!src->macroblock_types)
        log_message(session, LogLevel::Error, "motion re-use: the picture has no macroblock types\n");
    if (!src->reference_indices[0])
        log_message(session, LogLevel::Error, "motion re-use: the picture has no reference indexes\n");
    if (src->motion_subsample_shift != dst->motion_subsample_shift)
        log_message(session, LogLevel::Error, "motion re-use: vector block sizes differ (%d and %d)\n",
                    src->motion_subsample_shift, dst->motion_subsample_shift);
    const int rows = s->macroblock_rows, pitch = s->macroblock_pitch, cols = s->macroblock_columns;
    if (src->macroblock_types && src->macroblock_types != dst->macroblock_types && dst->macroblock_types)
        std::memcpy(dst->macroblock_types, src->macroblock_types, size_t(rows) * pitch * 4);
    const int shift = src->motion_subsample_shift;
    if (shift >= 0 && shift <= 4) {
        // Four bytes per vector, with one extra column per row: 18 rows and 22 columns at shift 3
        // give 36 * 4 * 45 = 6480 bytes.
        const size_t bytes = size_t((rows * 16) >> shift) * 4 * (size_t((cols * 16) >> shift) + 1);
        // Never more than the destination table holds.
        const size_t room = (size_t(s->block8_pitch) * (2 * rows + 2) + 1 - size_t(s->block8_pitch) - 1) * 4;
        for (int d = 0; d < 2; d++)
            if (src->motion_vectors[d] && dst->motion_vectors[d] && src->motion_vectors[d] != dst->motion_vectors[d])
                std::memcpy(dst->motion_vectors[d], src->motion_vectors[d], bytes < room ? bytes : room);
    }
    for (int d = 0; d < 2; d++)
        if (src->reference_indices[d] && dst->reference_indices[d] &&
            src->reference_indices[d] != dst->reference_indices[d])
            std::memcpy(dst->reference_indices[d], src->reference_indices[d], size_t(s->block8_pitch) * rows * 2);
}

// Takes one picture, or null to drain, and returns the bytes written, 0 when no picture is ready
// yet or none is left, and -1 on failure. Because of the B-picture delay, the picture coded is
// often not the one passed in; session->coded_picture describes what was coded.
int block_video_encoder_encode_picture(CodecSession *session, uint8_t *buffer, int buffer_size,
                                       const Picture *picture) {
    MpegVideoState *s = static_cast<MpegVideoState *>(session->private_state);
    if (!s || !s->context_ready || !buffer || buffer_size <= 0) return -1;

    reset_slice_writers(s, buffer, buffer_size);
    s->pictures_since_key++;

    CodecPicture *entering = nullptr;
    if (picture && load_input_picture(s, picture, &entering) < 0) return -1;
    for (;;) {
        shift_queues(s, entering);
        entering = nullptr;
        // One type decision can fill several coding slots, a reference and its B-pictures, so a
        // new one is made when the front slot has run empty.
        if (!s->coding_queue[0] && block_video_encoder_decide_picture_types(s) < 0) return -1;
        // A drain call that would code nothing while pictures still wait
        // moves the queue on again: the caller stops draining at the first
        // empty call, and fewer inputs than the B-picture delay would be lost.
        if (s->coding_queue[0] || picture || !input_waiting(s)) break;
        s->pictures_since_key++;
    }
    CodecPicture *p = s->coding_queue[0];
    if (!p) {
        s->input_picture = CodecPicture{};
        // An MPEG-1/2 stream ends with sequence_end_code, without which
        // decoders hold the last reference picture back. When the last picture
        // went out before the drain, the code goes alone, timed one picture
        // after the last.
        if (!picture && s->sequence_end_pending && buffer_size >= 4) {
            // Cleared so the end code goes out once; the next drain call returns 0 and the caller
            // stops.
            s->sequence_end_pending = 0;
            static constexpr uint8_t END[4] = {0x00, 0x00, 0x01, 0xB7};
            for (int i = 0; i < 4; i++) buffer[i] = END[i];
            // Read before coded_copy is reset, which would lose the last timestamp.
            const int64_t last = s->coded_copy.pts;
            s->coded_copy = Picture{};
            s->coded_copy.pts = last == TIMESTAMP_NONE ? TIMESTAMP_NONE : last + 1;
            session->coded_picture = &s->coded_copy;
            return 4;
        }
        return 0;
    }
    if (set_up_coding(s, p) < 0) return -1;
    if (!s->input_picture.picture.planes[0]) {
        s->picture_bits = 0;
        return 0;
    }

    s->picture_type = s->input_picture.picture.picture_type;
    update_noise_offsets(s);
    if (mpeg_video_begin_picture(s, session) < 0) return -1;
    // The search buffers depend on the pitch, so they are allocated on first use and again if the
    // pitch grows.
    if (s->search_scratch_pitch < s->luma_pitch) {
        if (motion_estimation_allocate(s) < 0) {
            log_message(session, LogLevel::Error, "out of memory for the motion search\n");
            return -1;
        }
        s->search_scratch_pitch = s->luma_pitch;
    }

    const int index = s->coded_picture_index;
    // A pass must be closed with mpeg_video_end_picture before its size is judged. The rate
    // control's buffer is updated after the loop, so rejected passes do not count against it.
    for (;;) {
        clear_statistics(s);
        if (block_video_encoder_code_picture(s, index) < 0) return -1;
        note_statistics(s, session, index);
        mpeg_video_end_picture(s);
        if (!overflowed(s, session)) break;
        reset_slice_writers(s, buffer, buffer_size);
    }

    // The trailer is written before the flush and the bit count, so it is part of the reported
    // size.
    if (s->output_format == MpegVideoFormat::Mjpeg && s->jpeg_hooks->write_picture_trailer(s) < 0) {
        log_message(session, LogLevel::Error, "the coded picture does not fit the output buffer (%d bytes)\n",
                    buffer_size);
        return -1;
    }

    if (s->flags & CodecFlag::Pass1) rate_control_log_first_pass(s);

    for (int i = 0; i < 4; i++) {
        s->this_picture.picture.error_measure[i] = s->error_sums[i];
        s->this_picture_ref->picture.error_measure[i] = s->error_sums[i];
        session->error_sums[i] += s->error_sums[i];
    }

    flush_writer(&s->bit_writer);
    s->picture_bits = int32_t(writer_bits(&s->bit_writer));
    // The rate control gets the size without stuffing and answers with the stuffing it wants, so
    // the bits are counted again once that is written.
    const int stuffing = rate_control_update_buffer(s, s->picture_bits);
    if (stuffing > 0) {
        if (add_stuffing(s, session, stuffing) < 0) return -1;
        s->picture_bits = int32_t(writer_bits(&s->bit_writer));
    }
    patch_buffer_delay(s, session);
    if (s->output_format == MpegVideoFormat::Mpeg1) {
        s->sequence_end_pending = 1;
        // This is the last picture if the call is a drain, no input waits and no coding slot
        // follows the current one in slot 0. The end code is then appended here, and the pending
        // flag is cleared so a later drain does not send it again.
        if (!picture && !input_waiting(s) && !s->coding_queue[1]) {
            bitwriter_put_bits(&s->bit_writer, 16, 0x0000);
            bitwriter_put_bits(&s->bit_writer, 16, 0x01B7);
            flush_writer(&s->bit_writer);
            s->picture_bits = int32_t(writer_bits(&s->bit_writer));
            s->sequence_end_pending = 0;
        }
    }

    // Tested after stuffing and end code, as these too can run past the buffer.
    if (s->bit_writer.overflowed) {
        log_message(session, LogLevel::Error, "the coded picture does not fit the output buffer (%d bytes)\n",
                    buffer_size);
        return -1;
    }

    // The source picture kept apart from its reconstruction is done with;
    // a B-picture's reconstruction is never referred to.
    if (s->pending_source) drop_picture(s, s->pending_source);
    s->pending_source = nullptr;
    CodecPicture *coded = s->this_picture_ref;
    coded->picture.quality = s->this_picture.picture.quality;
    coded->picture.is_key = s->picture_type == PictureType::Intra;
    coded->picture.picture_type = s->picture_type;
    s->coded_copy = coded->picture;
    // The caller gets the attributes without pointers into pool memory, which may be released or
    // reused.
    s->coded_copy.planes[0] = s->coded_copy.planes[1] = s->coded_copy.planes[2] = s->coded_copy.planes[3] = nullptr;
    session->coded_picture = &s->coded_copy;
    // Must follow the copy above, because dropping clears fields of the pool entry.
    if (s->picture_type == PictureType::Bidirectional) drop_picture(s, coded);

    s->total_bits += s->picture_bits;
    session->last_picture_bits = s->picture_bits;
    return s->picture_bits / 8;
}
