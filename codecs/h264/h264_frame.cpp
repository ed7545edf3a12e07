// The H.264 decode call: configuration record, the NAL units of a packet,
// the end of the picture, and the choice of the picture that leaves the
// decoder (by picture order count, with a reorder depth that grows while the
// stream shows it needs one).
#include <cstring>

#include "codec/media_enums.h"
#include "codec/parser.h"
#include "codecs/blockvideo/mpeg_video_core.h"
#include "codecs/h264/h264_internal.h"
#include "util/log.h"

namespace {

int delayed_count(const H264DecoderState *h) {
    int n = 0;
    while (n < H264_MAX_DELAYED - 1 && h->delayed_pictures[n]) n++;
    return n;
}

void remove_delayed(H264DecoderState *h, int index) {
    for (int i = index; i < H264_MAX_DELAYED - 1; i++) h->delayed_pictures[i] = h->delayed_pictures[i + 1];
    h->delayed_pictures[H264_MAX_DELAYED - 1] = nullptr;
}

// The entry with the smallest order count before the first key picture (or
// picture that restarted the order counts) after entry 0.
int smallest_order(const H264DecoderState *h) {
    int index = 0;
    for (int i = 1;
         h->delayed_pictures[i] && !h->delayed_pictures[i]->picture.is_key && !h->delayed_pictures[i]->memory_reset;
         i++)
        if (h->delayed_pictures[i]->display_order < h->delayed_pictures[index]->display_order) index = i;
    return index;
}

// The picture as shown: cropping from the left or the top moves where its
// planes start (crop units of 4:2:0: two luma columns, two luma rows of a frame).
void hand_out(const H264DecoderState *h, const CodecPicture *p, Picture *out) {
    *out = p->picture;
    // Readers size the picture by the session, which the parser may already
    // have given the next sequence's size: every picture out is of the
    // decoder's own geometry (pictures of an earlier one are gone with it).
    h->s.session->width = h->s.width;
    h->s.session->height = h->s.height;
    const SequenceParameterSet &sps = h->active_sps;
    const int columns = sps.crop_left, rows = sps.crop_top * (sps.frame_mbs_only_flag ? 1 : 2);
    if ((!columns && !rows) || !out->planes[0]) return;
    out->planes[0] += 2 * columns + (ptrdiff_t)2 * rows * out->line_sizes[0];
    for (int plane = 1; plane < 3; plane++)
        if (out->planes[plane]) out->planes[plane] += columns + (ptrdiff_t)rows * out->line_sizes[plane];
}

// Drain: the waiting picture of the smallest order count before the next
// key picture, a lone first field completed first.
void hand_out_waiting(H264DecoderState *h, Picture *out, int *out_size) {
    if (h->first_field) h264_finish_lone_field(h);
    if (!h->delayed_pictures[0]) return;
    const int index = smallest_order(h);
    CodecPicture *p = h->delayed_pictures[index];
    remove_delayed(h, index);
    *out_size = int(sizeof(Picture));
    hand_out(h, p, out);
}

// Reads the configuration record: the parameter sets and the unit length size. 0 or -1.
int read_configuration(H264DecoderState *h) {
    CodecSession *session = h->s.session;
    const uint8_t *p = session->extra_data;
    const int size = session->extra_data_size;
    if (!p || size <= 6) {
        log_message(session, LogLevel::Error, "decoder configuration record of %d bytes is too short\n", size);
        return -1;
    }
    if (p[0] != 1) {
        log_message(session, LogLevel::Error, "decoder configuration record version %d is not 1\n", p[0]);
        return -1;
    }
    h->length_size = 2;
    int pos = 5;
    for (int kind = 0; kind < 2; kind++) {
        if (pos >= size) {
            log_message(session, LogLevel::Error, "decoder configuration record ends before its %s sets\n",
                        kind ? "picture" : "sequence");
            return -1;
        }
        const int count = kind ? p[pos] : (p[pos] & 31);
        pos++;
        for (int i = 0; i < count; i++) {
            if (size - pos < 2 || size - pos - 2 < (p[pos] << 8 | p[pos + 1])) {
                log_message(session, LogLevel::Error, "%s parameter set %d runs past the configuration record\n",
                            kind ? "picture" : "sequence", i);
                return -1;
            }
            const int n = (p[pos] << 8 | p[pos + 1]) + 2;
            const int used = decode_h264_nal_units(h, p + pos, n);
            if (used < 0 || (kind && used != n)) {
                log_message(session, LogLevel::Error, "%s parameter set %d of the configuration record failed\n",
                            kind ? "picture" : "sequence", i);
                return -1;
            }
            pos += n;
        }
    }
    h->configuration_read = 1;
    h->length_size = (p[4] & 3) + 1;
    return 0;
}

// Puts the finished picture into the delayed list and chooses what leaves.
CodecPicture *choose_output(H264DecoderState *h, CodecPicture *cur, int *out_size) {
    CodecSession *session = h->s.session;
    CodecPicture *prev = h->delayed_output_picture;
    const SequenceParameterSet &sps = h->active_sps;
    int has = session->has_reordered_frames;
    if (sps.bitstream_restriction_flag && has < sps.num_reorder_frames) {
        has = sps.num_reorder_frames;
        h->s.no_reordering = 0;
    }
    int pics = delayed_count(h);
    if (pics >= H264_MAX_DELAYED - 1) {
        // Only a depth set from outside above 16 gets here: the oldest leaves unshown.
        CodecPicture *oldest = h->delayed_pictures[0];
        if (oldest->picture.is_reference == 1) oldest->picture.is_reference = 0;
        remove_delayed(h, 0);
        pics--;
    }
    h->delayed_pictures[pics++] = cur;
    if (!cur->picture.is_reference) cur->picture.is_reference = 1;

    bool cross_idr = false;
    for (int i = 0; i < pics; i++)
        if (h->delayed_pictures[i]->picture.is_key || h->delayed_pictures[i]->memory_reset ||
            h->delayed_pictures[i]->display_order == 0)
            cross_idr = true;
    const int index = smallest_order(h);
    CodecPicture *out = h->delayed_pictures[index];
    const bool out_of_order = !cross_idr && prev && out->display_order < prev->display_order;

    if (sps.bitstream_restriction_flag && has >= sps.num_reorder_frames) {
        // The depth is known: a picture leaves once that many wait behind
        // it, from the first picture on, so the delay never changes.
        if (pics <= has) out = prev;
    } else if (pics <= has && (prev || has > 1)) {
        // A depth above one (the parser's, from the reference count of a
        // stream that states none) holds the first pictures as well: the
        // first would otherwise go out before the B pictures it must follow.
        out = prev;
    } else if ((out_of_order && pics - 1 == has && pics < 15) ||
               (h->s.no_reordering &&
                ((!cross_idr && prev && out->display_order > prev->display_order + 2) ||
                 cur->picture.picture_type == PictureType::Bidirectional))) {
        h->s.no_reordering = 0;
        has++;
        out = prev;
    } else if (out_of_order) {
        out = prev;
    }
    if (out_of_order || pics > has) {
        CodecPicture *leaving = h->delayed_pictures[index];
        remove_delayed(h, index);
        // A picture dropped unshown no longer waits for output.
        if (out != leaving && leaving->picture.is_reference == 1) leaving->picture.is_reference = 0;
    }
    session->has_reordered_frames = has;
    if (session->debug_flags & DebugFlag::PictureInfo)
        log_message(session, LogLevel::Debug, "picture order %d (%c) in, %d waiting, depth %d: %s %d out\n",
                    cur->display_order, "?IPB"[cur->picture.picture_type & 3], pics, has,
                    out == prev ? "nothing new" : "order", out ? out->display_order : -1);
    if (out == prev) {
        *out_size = 0;
    } else {
        *out_size = int(sizeof(Picture));
        if (prev && prev->picture.is_reference == 1) prev->picture.is_reference = 0;
    }
    h->delayed_output_picture = out;
    return out;
}

// What ends with every picture, a first field included: its type and
// structure on the frame, the numbering state, the reference marking.
void mark_finished_picture(H264DecoderState *h, CodecPicture *cur) {
    MpegVideoState *s = &h->s;
    // Before concealment and before any later picture reads the tables.
    h264_settle_picture_tables(h);
    cur->picture.picture_type = s->picture_type;
    // Frames of field pairs say so, and which field comes first in time.
    cur->picture.interlaced = h->mbaff_frame || s->picture_structure != 3;
    cur->picture.top_field_first = cur->picture.interlaced && cur->field_poc[0] <= cur->field_poc[1];
    h->prev_frame_num_offset = h->frame_num_offset;
    h->prev_frame_num = h->frame_num;
    // A field is marked by its own unit's reference flag; the frame is a
    // reference when either field is.
    bool reference = cur->picture.is_reference != 0;
    if (h->field_picture) {
        cur->coded_fields |= s->picture_structure == 1 ? 1 : 2;
        reference = h->field_reference != 0;
        if (reference) cur->picture.is_reference = 3;
    }
    if (reference) {
        h->prev_poc_msb = h->poc_msb;
        h->prev_poc_lsb = h->poc_lsb;
        execute_h264_reference_marking(h);
    }
}

// A frame of which one field was decoded: the other field's lines repeat
// the nearest decoded line above or below them.
void fill_missing_field(H264DecoderState *h, CodecPicture *p) {
    const MpegVideoState *s = &h->s;
    const int decoded = (p->coded_fields & 1) ? 0 : 1;
    for (int plane = 0; plane < 3; plane++) {
        uint8_t *base = p->picture.planes[plane];
        if (!base) continue;
        const ptrdiff_t pitch = p->picture.line_sizes[plane];
        const int width = (plane ? 8 : 16) * s->macroblock_columns, rows = (plane ? 8 : 16) * s->macroblock_rows;
        for (int y = 1 - decoded; y < rows; y += 2)
            std::memcpy(base + y * pitch, base + (y - 1 + 2 * decoded) * pitch, (size_t)width);
    }
    // Later pictures that take it as co-located find intra macroblocks there.
    if (p->macroblock_types)
        for (int y = 1 - decoded; y < s->macroblock_rows; y += 2)
            for (int x = 0; x < s->macroblock_columns; x++)
                p->macroblock_types[x + y * s->macroblock_pitch] =
                    MacroblockTypeFlag::Intra4x4 | MacroblockTypeFlag::Interlaced;
}

}  // namespace

void h264_close_first_field(H264DecoderState *h) {
    MpegVideoState *s = &h->s;
    CodecPicture *cur = s->this_picture_ref;
    if (!cur) return;
    mark_finished_picture(h, cur);
    if (!cur->picture.is_reference) cur->picture.is_reference = 1;
    h->first_field = cur;
    s->this_picture_ref = nullptr;
    h->slice_number = 0;
}

void h264_finish_lone_field(H264DecoderState *h) {
    MpegVideoState *s = &h->s;
    CodecPicture *p = h->first_field;
    h->first_field = nullptr;
    if (!p || !p->picture.planes[0] || !(p->coded_fields & 3)) return;
    fill_missing_field(h, p);
    CodecPicture *const current = s->this_picture_ref;
    const int32_t type = s->picture_type;
    s->this_picture_ref = p;
    codec_picture_duplicate(&s->this_picture, p);
    s->picture_type = p->picture.picture_type;
    error_resilience_end_picture(s);
    mpeg_video_end_picture(s);
    s->this_picture_ref = current;
    s->picture_type = type;
    // It waits for output with the pictures that follow it.
    const int pics = delayed_count(h);
    if (pics >= H264_MAX_DELAYED - 1) return;
    h->delayed_pictures[pics] = p;
    if (!p->picture.is_reference) p->picture.is_reference = 1;
    // Two pictures end in one call: one more waits, or the next choice
    // would drop one unshown.
    if (s->session->has_reordered_frames < H264_MAX_DELAYED - 2) s->session->has_reordered_frames++;
}

int h264_find_frame_end(H264DecoderState *h, const uint8_t *buf, int size) {
    return h264_find_access_unit_end(&h->frame_end_scan, &h->s.parse_state, buf, size);
}

int h264_decoder_decode_packet(CodecSession *session, Picture *out, int *out_size, const uint8_t *buf, int size) {
    H264DecoderState *h = h264_state(session);
    MpegVideoState *s = &h->s;
    s->flags = session->flags;
    s->flags2 = session->flags2;
    s->hurry_level = session->decode_urgency;

    if (size == 0) {
        hand_out_waiting(h, out, out_size);
        return 0;
    }

    if (s->flags & CodecFlag::Truncated) {
        const int end = h264_find_frame_end(h, buf, size);
        if (frame_assembler_combine(&s->parse_state, end, &buf, &size) < 0) return size;
    }
    if (h->length_prefixed && !h->configuration_read && read_configuration(h) < 0) return -1;
    if (session->frame_count == 0 && !h->length_prefixed && session->extra_data_size > 0 && session->extra_data &&
        decode_h264_nal_units(h, session->extra_data, session->extra_data_size) < 0)
        return -1;

    h->drain_before_geometry = 0;
    int consumed = decode_h264_nal_units(h, buf, size);
    if (consumed < 0) return -1;
    if (h->drain_before_geometry) {
        h->drain_before_geometry = 0;
        hand_out_waiting(h, out, out_size);
        // Nothing of the packet is taken: the caller hands it in again.
        if (*out_size) return 0;
        // A lone field that could not be completed was all that waited.
        consumed = decode_h264_nal_units(h, buf, size);
        if (consumed < 0) return -1;
    }

    CodecPicture *chosen = nullptr;
    bool finished = false;
    if (s->flags2 & CodecFlag2::PartialPictures) {
        finished = s->macroblock_rows != 0 && s->macroblock_y >= s->macroblock_rows && s->this_picture_ref;
    } else if (!s->this_picture_ref) {
        log_message(session, LogLevel::Error, "no picture in a packet of %d bytes\n", size);
        return -1;
    } else {
        finished = true;
    }
    if (finished) {
        CodecPicture *cur = s->this_picture_ref;
        s->macroblock_y = 0;
        mark_finished_picture(h, cur);
        if (h->field_picture && (cur->coded_fields & 3) != 3) {
            // The first field: the frame waits for its second (not handed
            // to the pool meanwhile).
            if (!cur->picture.is_reference) cur->picture.is_reference = 1;
            h->first_field = cur;
            *out_size = 0;
        } else {
            flush_h264_deferred_deblocking(h);
            error_resilience_end_picture(s);
            mpeg_video_end_picture(s);
            chosen = choose_output(h, cur, out_size);
            if (chosen)
                hand_out(h, chosen, out);
            else if (session->debug_flags & DebugFlag::PictureInfo)
                log_message(session, LogLevel::Debug, "no picture to return\n");
        }
    }
    mpeg_video_finish_output(s, out);

    if (s->flags & CodecFlag::Truncated) {
        const int fresh = consumed - s->parse_state.last_fill;
        return fresh < 0 ? 0 : fresh;
    }
    if (consumed == 0) return 1;
    if (consumed + 10 > size) return size;
    return consumed;
}
