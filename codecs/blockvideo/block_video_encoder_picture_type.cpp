// Picture-type decision of the block-video encoders: which queued pictures
// become I-, P- and B-pictures and in which order they are coded, with the
// picture skip test and the two adaptive B-picture strategies.
#include <cstdlib>
#include <cstring>

#include "codec/codec.h"
#include "codec/codec_calls.h"
#include "codec/codec_registry.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codecs/blockvideo/block_video_encoder.h"
#include "codecs/blockvideo/block_video_encoder_picture_internal.h"
#include "codecs/blockvideo/rate_control.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

// Moves pictures from the front of input_queue into coding_queue in coding order. The entry point
// codes the front picture as intra when there is nothing to predict from, or drops it when it
// nearly repeats the last reference. Otherwise it picks b, the number of B-pictures ahead of the
// next reference, by queue length, block differences or trial encodes. Types already set, the
// group size and the queue's contents then cut b down. The reference is placed before its
// B-pictures, because coded numbers are handed out in call order.
const uint8_t *source_plane(const MpegVideoState *s, const CodecPicture *p, int plane) {
    return p->picture.planes[plane] + block_video_encoder_input_offset(s, p);
}

// Whether f differs so little from the last reference that it is left out.
bool skip_picture(MpegVideoState *s, const CodecPicture *f) {
    const CodecSession *session = s->session;
    const CodecPicture *ref = s->next_reference;
    // With no reference samples there is nothing to repeat, so the picture has to be coded.
    if (!ref || !ref->picture.planes[0]) return false;
    CompareRoutine compare = s->dsp_kit.chosen_skip_compare[1];
    if (!compare) return false;
    int32_t score32 = 0;
    int64_t score64 = 0;
    for (int plane = 0; plane < 3; plane++) {
        // Blocks are 8x8, so a macroblock holds two per direction in luma and one in each chroma
        // plane: 45x30 macroblocks give 90x60 luma blocks and 45x30 chroma blocks.
        const int shift = plane ? 0 : 1;
        const int stride = f->picture.line_sizes[plane];
        const int ref_stride = ref->picture.line_sizes[plane];
        // The compare routine takes one stride for both pictures, so planes of unequal pitch
        // cannot be compared and the picture counts as changed.
        if (stride != ref_stride) return false;
        const uint8_t *a = source_plane(s, f, plane);
        // The reference is read from its plane starts, where its reconstruction lies; only the
        // queued picture needs the input offset.
        const uint8_t *b = ref->picture.planes[plane];
        for (int y = 0; y < (s->macroblock_rows << shift); y++)
            for (int x = 0; x < (s->macroblock_columns << shift); x++) {
                const ptrdiff_t offset = ptrdiff_t(8 * y) * stride + 8 * x;
                const int v = compare(s, a + offset, b + offset, stride, 8);
                // Exponent 0 keeps the worst block, the others sum powers of the block
                // differences. The third and fourth powers need 64 bits: at v = 100 a fourth power
                // is 100000000, and 22 such blocks already pass the 32-bit range.
                switch (session->skip_exponent) {
                case 0: score32 = v > score32 ? v : score32; break;
                case 1: score32 += std::abs(v); break;
                case 2: score32 += v * v; break;
                case 3: score64 += std::llabs(int64_t(v) * v * v); break;
                case 4: score64 += (int64_t(v) * v) * (int64_t(v) * v); break;
                }
            }
    }
    // The exponent is fixed for the whole call, so just one of the two sums was written; the other
    // is still 0.
    const int64_t score = score32 ? score32 : score64;
    // Passing either limit is enough. The factor scales with lambda in 1/256 steps: factor 64 at
    // lambda 400 gives 25600 >> 8 = 100, so a score of 99 is skipped and 100 is not.
    return score < session->skip_threshold || score < ((int64_t(session->skip_factor) * s->rd_lambda) >> 8);
}

// Strategy 1: 16x16 luma blocks of p that changed against the picture before it, plus 1.
int changed_block_score(MpegVideoState *s, const CodecPicture *p, const CodecPicture *before) {
    const int stride = p->picture.line_sizes[0];
    // A pitch mismatch yields 1, the same score as no changed blocks; 0 is kept free to mean "not
    // scored yet".
    if (stride != before->picture.line_sizes[0]) return 1;
    const uint8_t *a = source_plane(s, p, 0);
    const uint8_t *b = source_plane(s, before, 0);
    // Whole blocks only, so reads stay inside the picture: a height of 1080 is scored down to row
    // 1072.
    const int w = s->width & ~15, h = s->height & ~15;
    int count = 0;
    for (int y = 0; y < h; y += 16)
        for (int x = 0; x < w; x += 16) {
            const ptrdiff_t offset = ptrdiff_t(y) * stride + x;
            const int sad = s->dsp_kit.compare_abs_diff[0](s, a + offset, b + offset, stride, 16);
            // Rounded mean of 256 samples: a sum of 25740 gives 25868 >> 8 = 101.
            const int mean = (s->dsp_kit.pixel_sum_16x16(a + offset, stride) + 128) >> 8;
            int deviation = 0;
            for (int yy = 0; yy < 16; yy++)
                for (int xx = 0; xx < 16; xx++) deviation += std::abs(a[offset + ptrdiff_t(yy) * stride + xx] - mean);
            // A block counts as changed when predicting it from the picture before costs clearly
            // more than predicting it from its own mean. With a deviation of 300, a difference of
            // 801 counts and 800 does not.
            if (sad > deviation + 500) count++;
        }
    return count + 1;
}

int b_count_by_differences(MpegVideoState *s) {
    const int limit_b = s->b_frame_limit;
    for (int i = 1; i <= limit_b; i++) {
        CodecPicture *p = s->input_queue[i];
        // Scores survive between calls, so a picture that stayed in the queue is not measured
        // twice. Scoring needs the picture before it for comparison.
        if (p && p->b_picture_score == 0 && s->input_queue[i - 1])
            p->b_picture_score = changed_block_score(s, p, s->input_queue[i - 1]);
    }
    const int sensitivity = s->session->b_sensitivity > 0 ? s->session->b_sensitivity : 1;
    // Higher sensitivity tolerates fewer changed blocks: 1620 macroblocks at sensitivity 40 allow
    // 40.
    const int limit = s->macroblock_count / sensitivity;
    // Stops at the first gap or strongly changed picture. Entry 0 is tested too: a score kept from
    // an earlier call can end the run at once and give no B-pictures, while an unscored 0 passes.
    int i = 0;
    for (; i <= limit_b; i++)
        if (!s->input_queue[i] || s->input_queue[i]->b_picture_score - 1 > limit) break;
    // The last picture that passed becomes the reference: stopping at entry 3 gives b = 2, so
    // entries 0 and 1 are B-pictures and entry 2 follows them in display order.
    const int b = i > 1 ? i - 1 : 0;
    // Clears the scores of the chosen run, so these picture objects are measured afresh if they
    // turn up in the queue again.
    for (int k = 0; k <= b; k++)
        if (s->input_queue[k]) s->input_queue[k]->b_picture_score = 0;
    return b;
}

// Strategy 2: codes the queued pictures at a reduced size with each possible
// B-picture count and keeps the cheapest by bits and error.
int b_count_by_trials(MpegVideoState *s) {
    CodecSession *session = s->session;
    const Codec *codec = codec_registry_find_encoder(session->codec_id);
    if (!codec) return 0;
    const int shift = session->b_strategy_shift;
    const int w = s->width >> shift, h = s->height >> shift;
    const int cw = w >> 1, ch = h >> 1;
    // The last reference plus b_frame_limit + 1 queued pictures: a limit of 2 makes 4.
    const int count = s->b_frame_limit + 2;
    // Room for a whole picture of the trial size, never below what the codec layer asks for.
    const int out_size = s->width * s->height + 16384;
    uint8_t *out = static_cast<uint8_t *>(memory_alloc(size_t(out_size)));
    const size_t picture_bytes = size_t(w) * h + 2 * size_t(cw) * ch;
    // Zeroed because a picture with no source is skipped below, yet the trials still encode its
    // slot.
    uint8_t *samples = static_cast<uint8_t *>(memory_alloc_zeroed(picture_bytes * count));
    CodecSession *trial = codec_session_alloc();
    int best = 0;
    // A failed allocation or a size under one macroblock ends with best still 0, which means no
    // B-pictures.
    if (!out || !samples || !trial || w < 16 || h < 16) goto done;

    trial->pixel_layout = 0;
    trial->width = w;
    trial->height = h;
    trial->coded_width = w;
    trial->coded_height = h;
    // Psnr is needed for the error sums that enter the cost; quarter-sample motion follows the
    // real session so vectors are costed at the same precision.
    trial->flags = CodecFlag::Psnr | CodecFlag::InputPreserved | CodecFlag::FixedQuality |
                   (session->flags & CodecFlag::QuarterPel);
    trial->time_base = session->time_base;
    trial->macroblock_decision = session->macroblock_decision;
    trial->motion_compare = session->motion_compare;
    trial->subsample_motion_compare = session->subsample_motion_compare;
    trial->macroblock_compare = session->macroblock_compare;
    trial->max_consecutive_b_frames = s->b_frame_limit;
    if (codec_session_open(trial, codec) < 0) goto done;

    {
        // The enclosing braces matter: C++ forbids the jumps to done from passing initialised
        // variables that are still in scope there.
        Picture pictures[MPEG_VIDEO_MAX_ENCODER_PICTURES];
        for (int i = 0; i < count; i++) {
            Picture &p = pictures[i];
            picture_set_defaults(&p);
            uint8_t *base = samples + picture_bytes * i;
            p.planes[0] = base;
            p.planes[1] = base + size_t(w) * h;
            p.planes[2] = p.planes[1] + size_t(cw) * ch;
            p.line_sizes[0] = w;
            p.line_sizes[1] = p.line_sizes[2] = cw;
            const CodecPicture *from = i == 0 ? s->next_reference : s->input_queue[i - 1];
            if (!from || !from->picture.planes[0]) continue;
            const int offset = i == 0 ? 0 : block_video_encoder_input_offset(s, from);
            for (int plane = 0; plane < 3; plane++)
                s->dsp_kit.shrink_plane[shift](p.planes[plane], p.line_sizes[plane],
                                               from->picture.planes[plane] + offset,
                                               from->picture.line_sizes[plane], plane ? cw : w, plane ? ch : h);
        }
        const int lp = s->lambda_by_type[PictureType::Predicted];
        // Without a B lambda yet, the P lambda stands in.
        const int lb = s->lambda_by_type[PictureType::Bidirectional] ? s->lambda_by_type[PictureType::Bidirectional] : lp;
        // Weight of coded size against squared error. With lb = 236 it is (55696 + 64) >> 7 = 435,
        // so a returned size of 1000 adds 435000 >> 4 = 27187 to the cost.
        const int64_t l2 = (int64_t(lb) * lb + 64) >> 7;
        int64_t best_cost = -1;
        // Runs on across all trials, since they share one session and its timestamps must keep
        // rising.
        int64_t pts = 0;
        for (int j = 0; j <= s->b_frame_limit; j++) {
            for (int e = 0; e < 3; e++) trial->error_sums[e] = 0;
            pictures[0].picture_type = PictureType::Intra;
            pictures[0].quality = 118;
            pictures[0].pts = pts++;
            int64_t cost = 0;
            bool failed = codec_session_encode_video(trial, out, out_size, &pictures[0]) < 0;
            int last = 0;
            for (int i = 1; i <= s->b_frame_limit + 1 && !failed; i++) {
                // Every (j + 1)th picture is a reference, and the last one is forced to be, so no
                // B-picture lacks a later reference. With j = 1 and a limit of 2 the types are B,
                // P, P.
                const bool reference = (i - 1) % (j + 1) == j || i - 1 == s->b_frame_limit;
                pictures[i].picture_type = reference ? PictureType::Predicted : PictureType::Bidirectional;
                pictures[i].quality = reference ? lp : lb;
                pictures[i].pts = pts++;
                last = codec_session_encode_video(trial, out, out_size, &pictures[i]);
                if (last < 0) failed = true;
                else cost += (int64_t(last) * l2) >> 4;
            }
            // Null input drains the pictures the encoder held back for reordering, so their size
            // is charged to this j and not to the next.
            while (!failed && last > 0) {
                last = codec_session_encode_video(trial, out, out_size, nullptr);
                if (last < 0) failed = true;
                else cost += (int64_t(last) * l2) >> 4;
            }
            // A failure ends all trials, but the best count found so far still stands.
            if (failed) break;
            for (int e = 0; e < 3; e++) cost += trial->error_sums[e];
            // Strictly less, so on a tie the smaller B-picture count wins.
            if (best_cost < 0 || cost < best_cost) {
                best_cost = cost;
                best = j;
            }
            // The next count would need entry j + 1 as its reference, so trials stop where the
            // queue ends.
            if (j + 1 > s->b_frame_limit || !s->input_queue[j + 1]) break;
        }
    }
    (void)codec_session_close(trial);

done:
    memory_free(out);
    memory_free(samples);
    memory_free(trial);
    return best;
}

void place(MpegVideoState *s, int k, CodecPicture *p, int type) {
    p->picture.picture_type = type;
    // Numbers follow call order, so the reference must be placed before the B-pictures that depend
    // on it.
    p->coded_number = s->coded_picture_count++;
    s->coding_queue[k] = p;
}

}  // namespace

int block_video_encoder_decide_picture_types(MpegVideoState *s) {
    CodecSession *session = s->session;
    CodecPicture *f = s->input_queue[0];
    if (!f) return 0;
    if (!s->next_reference || s->all_intra) {
        place(s, 0, f, PictureType::Intra);
        return 0;
    }
    // Skipping is allowed only inside a group; once the group is full a key picture is due,
    // however similar the input is.
    if ((session->skip_threshold || session->skip_factor) && s->pictures_since_key < s->picture_group_size &&
        skip_picture(s, f)) {
        // Shared planes belong to the caller, so the pointers are just forgotten; other buffers go
        // back through release_picture.
        if (f->picture.buffer_type == BufferType::Shared) {
            for (int i = 0; i < 4; i++) f->picture.planes[i] = nullptr;
            f->picture.buffer_type = BufferType::None;
        } else if (f->in_use && session->release_picture) {
            session->release_picture(session, &f->picture);
            for (int i = 0; i < 4; i++) f->picture.planes[i] = nullptr;
        }
        f->in_use = 0;
        f->picture.is_reference = 0;
        s->input_queue[0] = nullptr;
        (void)rate_control_update_buffer(s, 0);
        return 0;
    }

    // Second pass: take the logged types, by display number. If the queue runs out before the
    // limit, its last picture is made P, as a B-picture there would have no later reference.
    if ((s->flags & CodecFlag::Pass2) && s->rate_control_entries) {
        int i = 0;
        for (; i <= s->b_frame_limit; i++) {
            if (!s->input_queue[i] || f->display_number + i >= s->rate_control_entry_count) break;
            s->input_queue[i]->picture.picture_type = s->rate_control_entries[f->display_number + i].picture_type;
        }
        if (i <= s->b_frame_limit && !s->input_queue[i] && i > 0)
            s->input_queue[i - 1]->picture.picture_type = PictureType::Predicted;
    }

    int b = 0;
    switch (session->b_picture_strategy) {
    case 0:
        for (int i = s->b_frame_limit; i >= 1; i--)
            if (s->input_queue[i]) {
                b = i;
                break;
            }
        break;
    case 1: b = b_count_by_differences(s); break;
    case 2: b = b_count_by_trials(s); break;
    // An unknown strategy is only logged; b stays 0 and coding goes on.
    default: log_message(session, LogLevel::Error, "B-picture strategy %d is unknown\n", session->b_picture_strategy);
    }

    // The first picture whose type is already set to something other than B ends the run and
    // becomes the reference: with b = 3 and a P at entry 1, b drops to 1.
    for (int k = 0; k < b; k++) {
        const int t = s->input_queue[k] ? s->input_queue[k]->picture.picture_type : 0;
        if (t && t != PictureType::Bidirectional) {
            b = k;
            break;
        }
    }
    if (s->input_queue[b] && s->input_queue[b]->picture.picture_type == PictureType::Bidirectional &&
        b == s->b_frame_limit)
        log_message(session, LogLevel::Error, "the B-picture asked for cannot be coded as one (too many in a row)\n");

    // The run would reach the group's end. With a group of 12, 10 pictures since the key and b =
    // 3, a strict group cuts b to 12 - 10 - 1 = 1. Otherwise the reference becomes intra, at entry
    // 0 when groups are closed.
    if (b + s->pictures_since_key >= s->picture_group_size) {
        if ((s->flags2 & CodecFlag2::StrictGop) && s->pictures_since_key < s->picture_group_size) {
            b = s->picture_group_size - s->pictures_since_key - 1;
        } else {
            if (s->flags & CodecFlag::ClosedGop) b = 0;
            if (s->input_queue[b]) s->input_queue[b]->picture.picture_type = PictureType::Intra;
        }
    }
    if ((s->flags & CodecFlag::ClosedGop) && b && s->input_queue[b] &&
        s->input_queue[b]->picture.picture_type == PictureType::Intra)
        b--;

    // b never passes what the queue holds (a short queue at the end of the input).
    while (b > 0 && !s->input_queue[b]) b--;
    // Entry 0 was checked at the top, so this is never null even when b fell to 0.
    CodecPicture *reference = s->input_queue[b];
    place(s, 0, reference,
          reference->picture.picture_type == PictureType::Intra ? PictureType::Intra : PictureType::Predicted);
    // The placed pictures leave the input queue by its moves of the next b + 1 calls.
    for (int k = 0; k < b; k++) place(s, k + 1, s->input_queue[k], PictureType::Bidirectional);
    return 0;
}
