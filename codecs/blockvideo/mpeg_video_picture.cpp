// Pictures of the block-video state: the pool, reference rotation, border
// replication, row and macroblock positions, the quantiser.
#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/picture_pool.h"
#include "codecs/blockvideo/mpeg_video_core.h"
#include "codecs/blockvideo/mpeg_video_core_internal.h"
#include "util/log.h"
#include "util/mathematics.h"

namespace {

bool is_h264(const MpegVideoState *s) { return s->output_format == MpegVideoFormat::H264; }

// H.264 pictures stay while their reference mark is set (a reference, or a
// picture waiting for output or just handed out); the others while the
// previous/next rotation or the current picture names them.
bool is_referenced(const MpegVideoState *s, const CodecPicture *p) {
    if (is_h264(s)) return p == s->this_picture_ref || p->picture.is_reference != 0;
    // Encoder pictures waiting in its queues are marked too.
    if (s->encoding && p->picture.is_reference != 0) return true;
    return p == s->previous_reference || p == s->next_reference || p == s->this_picture_ref;
}

void release_planes(MpegVideoState *s, CodecPicture *p) {
    if (p->in_use && p->picture.planes[0] && s->session && s->session->release_picture)
        s->session->release_picture(s->session, &p->picture);
    for (int i = 0; i < 4; i++) {
        p->picture.planes[i] = nullptr;
        p->picture.buffer_bases[i] = nullptr;
        p->picture.line_sizes[i] = 0;
    }
    p->in_use = 0;
}

int lowres_shift(const MpegVideoState *s) {
    const int f = s->session ? s->session->lowres_factor : 0;
    return f < 0 ? 0 : f > 3 ? 3 : f;
}

// Border samples of each plane the pool gives (none under EmulatedEdges),
// left and right (bx) and above and below (by).
void border_of(const MpegVideoState *s, int plane, int *bx, int *by) {
    const int b = (s->flags & CodecFlag::EmulatedEdges) ? 0 : PICTURE_POOL_BORDER;
    *bx = plane ? b >> s->chroma_horizontal_shift : b;
    *by = plane ? b >> s->chroma_vertical_shift : b;
}

// Plane sizes in samples: the valid area (edge_x x edge_y) and the macroblock-aligned one.
void plane_geometry(const MpegVideoState *s, int plane, int *w, int *h, int *aligned_w, int *aligned_h) {
    const int lr = lowres_shift(s);
    const int sx = plane ? s->chroma_horizontal_shift : 0, sy = plane ? s->chroma_vertical_shift : 0;
    *w = -((-s->edge_x) >> (sx + lr));
    *h = -((-s->edge_y) >> (sy + lr));
    *aligned_w = (s->macroblock_columns * 16) >> (sx + lr);
    *aligned_h = (s->macroblock_rows * 16) >> (sy + lr);
}

// The side borders of rows as wide as the border on both sides (the common
// case): fixed-size fills the compiler turns into a few vector stores.
template <int Border>
void extend_sides(uint8_t *plane, int pitch, int w, int h) {
    for (int y = 0; y < h; y++) {
        uint8_t *row = plane + ptrdiff_t(y) * pitch;
        std::memset(row - Border, row[0], Border);
        std::memset(row + w, row[w - 1], Border);
    }
}

// Replicates the outermost coded samples of lines [y0, y1) of one plane
// into the area right of them (up to the macroblock-aligned width) and into
// the side borders.
void extend_sides_of_lines(uint8_t *plane, int pitch, int w, int aligned_w, int bx, int y0, int y1) {
    if (w <= 0 || y0 >= y1) return;
    uint8_t *const first = plane + ptrdiff_t(y0) * pitch;
    const int h = y1 - y0;
    const int right = aligned_w + bx - w;  // samples right of the coded width
    if (right == bx && bx == 16) {
        extend_sides<16>(first, pitch, w, h);
    } else if (right == bx && bx == 8) {
        extend_sides<8>(first, pitch, w, h);
    } else {
        for (int y = 0; y < h; y++) {
            uint8_t *row = first + ptrdiff_t(y) * pitch;
            if (bx) std::memset(row - bx, row[0], bx);
            if (right > 0) std::memset(row + w, row[w - 1], right);
        }
    }
}

// The border lines above the plane, from its first line (sides extended).
void extend_top(uint8_t *plane, int pitch, int aligned_w, int bx, int by) {
    const int total = bx + aligned_w + bx;
    const uint8_t *top = plane - bx;
    for (int y = 1; y <= by; y++) std::memcpy(plane - ptrdiff_t(y) * pitch - bx, top, total);
}

// The lines below the coded height h, up to the aligned height and through
// the border, from line h - 1 (sides extended).
void extend_bottom(uint8_t *plane, int pitch, int h, int aligned_w, int aligned_h, int bx, int by) {
    const int total = bx + aligned_w + bx;
    const uint8_t *bottom = plane + ptrdiff_t(h - 1) * pitch - bx;
    for (int y = h; y < aligned_h + by; y++) std::memcpy(plane + ptrdiff_t(y) * pitch - bx, bottom, total);
}

// Replicates the outermost coded samples of one plane into the area right of
// and below them (up to the macroblock-aligned size) and into the border.
void extend_plane(uint8_t *plane, int pitch, int w, int h, int aligned_w, int aligned_h, int bx, int by) {
    if (w <= 0 || h <= 0) return;
    extend_sides_of_lines(plane, pitch, w, aligned_w, bx, 0, h);
    extend_top(plane, pitch, aligned_w, bx, by);
    extend_bottom(plane, pitch, h, aligned_w, aligned_h, bx, by);
}

// Fills a picture (border included) with mid-grey: the reference of a
// predicted picture that has none.
void fill_grey(MpegVideoState *s, CodecPicture *p) {
    for (int plane = 0; plane < 3; plane++) {
        int w, h, aw, ah;
        plane_geometry(s, plane, &w, &h, &aw, &ah);
        int bx, by;
        border_of(s, plane, &bx, &by);
        const int pitch = p->picture.line_sizes[plane];
        uint8_t *start = p->picture.planes[plane] - ptrdiff_t(by) * pitch - bx;
        for (int y = 0; y < ah + 2 * by; y++) std::memset(start + ptrdiff_t(y) * pitch, 128, aw + 2 * bx);
    }
}

int acquire_for(MpegVideoState *s, CodecPicture *p, bool reset_tables = true) {
    if (mpeg_video_attach_picture_buffers(s, p, 0) < 0) return -1;
    if (!is_h264(s)) {
        if (reset_tables) mpeg_video_reset_picture_tables(s, p);
        return 0;
    }
    if (!p->table_storage && mpeg_video_allocate_picture_tables(s, p) < 0) {
        log_message(s->session, LogLevel::Error, "out of memory for the tables of a picture\n");
        release_planes(s, p);
        return -1;
    }
    mpeg_video_reset_h264_picture_tables(s, p);
    return 0;
}

// An H.264 picture: any unmarked entry, marked 3 unless the picture is not a
// reference. The decoder chooses the references (previous_picture,
// next_picture stay as it sets them); unmarked entries give their memory back.
// The pitches of the picture begun, and scratch rows that fit them.
int take_pitches(MpegVideoState *s, const Picture *pic) {
    s->luma_pitch = pic->line_sizes[0];
    s->chroma_pitch = pic->line_sizes[1];
    if (mpeg_video_size_scratch(s, s->luma_pitch) < 0) {
        log_message(s->session, LogLevel::Error, "out of memory for the prediction scratch\n");
        return -1;
    }
    s->macroblock_skipped = 0;
    return 0;
}

int begin_h264_picture(MpegVideoState *s) {
    s->this_picture_ref = nullptr;
    const int index = mpeg_video_find_free_picture(s, 0);
    if (index < 0) {
        log_message(s->session, LogLevel::Error, "no free picture: every picture is still referenced\n");
        return -1;
    }
    CodecPicture *cur = s->pictures + index;
    for (int i = 0; i < s->picture_count; i++) {
        CodecPicture *p = &s->pictures[i];
        if (p != cur && !p->picture.is_reference && (p->in_use || p->picture.planes[0])) release_planes(s, p);
    }
    // The whole macroblock-aligned picture is decoded and predicted from;
    // cropping only narrows what is shown.
    s->edge_x = 16 * s->macroblock_columns;
    s->edge_y = 16 * s->macroblock_rows;
    if (acquire_for(s, cur) < 0) return -1;
    s->this_picture_ref = cur;
    Picture *pic = &cur->picture;
    pic->picture_type = s->picture_type;
    pic->is_key = s->picture_type == PictureType::Intra;
    pic->quality = s->quantiser * 118;
    pic->is_reference = s->non_reference ? 0 : 3;
    pic->pts = s->this_picture.picture.pts;
    pic->interlaced = s->this_picture.picture.interlaced;
    pic->top_field_first = s->this_picture.picture.top_field_first;
    for (int i = 0; i < 4; i++) pic->error_measure[i] = 0;
    cur->coded_number = s->coded_picture_index;
    cur->display_number = s->coded_picture_index;
    cur->long_term = 0;
    codec_picture_duplicate(&s->this_picture, cur);
    return take_pitches(s, pic);
}

// An encoder picture: the encoder has chosen this_picture_ref and given it
// its samples (the source, or a reconstruction picture); it keeps its number
// and timestamp. The reference that drops out goes back to the session.
int begin_encoder_picture(MpegVideoState *s) {
    CodecPicture *cur = s->this_picture_ref;
    if (!cur || !cur->picture.planes[0]) {
        log_message(s->session, LogLevel::Error, "encoder picture begun without its samples\n");
        return -1;
    }
    const bool bidirectional = s->picture_type == PictureType::Bidirectional;
    const bool aligned_edges = s->codec_id == CodecIdentifier::Mpeg4Part2;
    s->edge_x = aligned_edges ? 16 * s->macroblock_columns : s->width;
    s->edge_y = aligned_edges ? 16 * s->macroblock_rows : s->height;
    if (!bidirectional) {
        CodecPicture *dropped = s->previous_reference;
        s->previous_reference = s->next_reference;
        s->next_reference = cur;
        if (dropped && dropped != s->previous_reference && dropped != cur) {
            dropped->picture.is_reference = 0;
            release_planes(s, dropped);
        }
    }
    mpeg_video_reset_picture_tables(s, cur);
    Picture *pic = &cur->picture;
    pic->picture_type = s->picture_type;
    pic->is_key = s->picture_type == PictureType::Intra;
    pic->is_reference = bidirectional ? 0 : 3;
    for (int i = 0; i < 4; i++) pic->error_measure[i] = 0;
    if (s->previous_reference)
        codec_picture_duplicate(&s->previous_picture, s->previous_reference);
    else
        s->previous_picture = CodecPicture{};
    if (s->next_reference && (bidirectional || s->next_reference != cur))
        codec_picture_duplicate(&s->next_picture, s->next_reference);
    else
        s->next_picture = CodecPicture{};
    if (!bidirectional) {
        // A P-picture predicts from the reference before it (direction 0).
        if (s->previous_reference)
            codec_picture_duplicate(&s->previous_picture, s->previous_reference);
    }
    codec_picture_duplicate(&s->this_picture, cur);
    return take_pitches(s, pic);
}

}  // namespace

int mpeg_video_find_free_picture(MpegVideoState *s, int shared) {
    (void)shared;
    if (!s->pictures) return 0;
    for (int i = 0; i < s->picture_count; i++) {
        const CodecPicture *p = &s->pictures[i];
        if (!p->picture.planes[0] && !p->in_use && !is_referenced(s, p)) return i;
    }
    // Every entry holds memory (pictures handed out and not yet swept):
    // take one nothing refers to.
    for (int i = 0; i < s->picture_count; i++) {
        CodecPicture *p = &s->pictures[i];
        if (!is_referenced(s, p)) {
            release_planes(s, p);
            return i;
        }
    }
    return -1;  // H.264 only: every entry is marked (the decoder keeps its marks within the pool)
}

int mpeg_video_attach_picture_buffers(MpegVideoState *s, CodecPicture *p, int shared) {
    CodecSession *session = s->session;
    if (!shared) {
        if (p->picture.planes[0]) release_planes(s, p);
        if (!session || !session->acquire_picture) return -1;
        const int lr = lowres_shift(s);
        if (session->width < -((-s->width) >> lr) || session->height < -((-s->height) >> lr)) {
            log_message(session, LogLevel::Error, "session size %dx%d is smaller than the pictures (%dx%d)\n",
                        session->width, session->height, s->width, s->height);
            return -1;
        }
        p->picture.reuse_hints = 0;
        if (session->acquire_picture(session, &p->picture) < 0 || !p->picture.planes[0]) {
            log_message(session, LogLevel::Error, "no picture buffer for a %dx%d picture\n", s->width, s->height);
            for (int i = 0; i < 4; i++) p->picture.planes[i] = nullptr;
            return -1;
        }
        p->in_use = 1;
    }
    // The planes must hold the macroblock-aligned picture with rows of positive pitch.
    const int lr = lowres_shift(s);
    const int luma_w = (s->macroblock_columns * 16) >> lr;
    const int chroma_w = luma_w >> s->chroma_horizontal_shift;
    const bool chroma_ok = (s->flags & CodecFlag::Gray) ||
                           (p->picture.planes[1] && p->picture.planes[2] && p->picture.line_sizes[1] >= chroma_w &&
                            p->picture.line_sizes[2] == p->picture.line_sizes[1]);
    if (!p->picture.planes[0] || p->picture.line_sizes[0] < luma_w || !chroma_ok) {
        log_message(session, LogLevel::Error, "picture buffer rows too short for %d macroblock columns\n",
                    s->macroblock_columns);
        if (!shared) release_planes(s, p);
        return -1;
    }
    return 0;
}

void codec_picture_duplicate(CodecPicture *dst, const CodecPicture *src) { *dst = *src; }

int mpeg_video_begin_picture(MpegVideoState *s, CodecSession *session) {
    const bool keep_tables = s->keep_picture_tables != 0;
    s->keep_picture_tables = 0;
    if (session) s->session = session;
    if (!s->context_ready || !s->pictures || s->macroblock_count <= 0) {
        log_message(s->session, LogLevel::Error, "picture begun before the picture size is known\n");
        return -1;
    }
    if (is_h264(s)) return begin_h264_picture(s);
    if (s->encoding) return begin_encoder_picture(s);
    const bool bidirectional = s->picture_type == PictureType::Bidirectional;
    CodecPicture *cur = s->this_picture_ref;
    if (!cur || cur < s->pictures || cur >= s->pictures + s->picture_count || cur->picture.planes[0] ||
        cur == s->previous_reference || cur == s->next_reference) {
        s->this_picture_ref = nullptr;
        cur = s->pictures + mpeg_video_find_free_picture(s, 0);
    }
    // Where references stop holding valid samples: MPEG-4 pads them from
    // the macroblock-aligned size (ISO/IEC 14496-2 7.6.4), except for the
    // producers that padded from the coded size; the others from the coded size.
    const bool aligned_edges =
        s->codec_id == CodecIdentifier::Mpeg4Part2 && !(s->workaround_flags & EncoderDefect::EdgePosition);
    s->edge_x = aligned_edges ? 16 * s->macroblock_columns : s->width;
    s->edge_y = aligned_edges ? 16 * s->macroblock_rows : s->height;

    CodecPicture *prev = s->previous_reference, *next = s->next_reference;
    if (!bidirectional) {
        prev = next;
        next = cur;
    }
    // Pictures nothing refers to any longer go back to the session: the
    // reference that dropped out, and a B-picture or a drained picture
    // handed out by the previous call (the caller is done with them now).
    for (int i = 0; i < s->picture_count; i++) {
        CodecPicture *p = &s->pictures[i];
        if (p != cur && p != prev && p != next && (p->in_use || p->picture.planes[0])) release_planes(s, p);
    }
    if (acquire_for(s, cur, !keep_tables) < 0) return -1;
    s->previous_reference = prev;
    s->next_reference = next;
    s->this_picture_ref = cur;

    Picture *pic = &cur->picture;
    pic->picture_type = s->picture_type;
    pic->is_key = s->picture_type == PictureType::Intra;
    pic->quality = s->quantiser * 118;
    pic->is_reference = !bidirectional;
    pic->pts = s->this_picture.picture.pts;
    pic->interlaced = s->this_picture.picture.interlaced;
    pic->top_field_first = s->this_picture.picture.top_field_first;
    for (int i = 0; i < 4; i++) pic->error_measure[i] = 0;
    cur->coded_number = s->coded_picture_index;
    cur->display_number = s->coded_picture_index;

    // A predicted picture without its reference (a stream starting with P
    // pictures, or one cut after a size change) predicts from mid-grey, held
    // in an entry nothing refers to, so it is never output.
    CodecPicture *forward = prev;
    if (!forward && s->picture_type != PictureType::Intra) {
        CodecPicture *grey = s->pictures + mpeg_video_find_free_picture(s, 0);
        if (grey != cur && acquire_for(s, grey) == 0) {
            fill_grey(s, grey);
            grey->picture.picture_type = PictureType::Intra;
            forward = grey;
        }
    }
    CodecPicture *backward = bidirectional ? (next ? next : forward) : next;
    if (forward)
        codec_picture_duplicate(&s->previous_picture, forward);
    else
        s->previous_picture = CodecPicture{};
    if (backward)
        codec_picture_duplicate(&s->next_picture, backward);
    else
        s->next_picture = CodecPicture{};
    codec_picture_duplicate(&s->this_picture, cur);
    // A field picture writes every other line of the frame: the working
    // copy steps two lines per row and starts one line down for the bottom
    // field. luma_pitch and chroma_pitch stay the frame's (the other field of
    // a reference lies one of them away).
    if (s->picture_structure == 1 || s->picture_structure == 2) {
        Picture &w = s->this_picture.picture;
        for (int i = 0; i < 4; i++) {
            if (!w.planes[i]) continue;
            if (s->picture_structure == 2) w.planes[i] += w.line_sizes[i];
            w.line_sizes[i] *= 2;
        }
    }

    return take_pitches(s, pic);
}

void mpeg_video_end_picture(MpegVideoState *s) {
    CodecPicture *cur = s->this_picture_ref;
    if (cur && cur->picture.planes[0] && s->macroblock_count > 0) {
        // Keep what decoding wrote into the record copy (quality, errors).
        cur->picture.quality = s->this_picture.picture.quality;
        cur->picture.pts = s->this_picture.picture.pts;
        const bool reference =
            is_h264(s) ? cur->picture.is_reference != 0 : s->picture_type != PictureType::Bidirectional;
        if (reference && !s->borders_extended) {
            for (int plane = 0; plane < 3; plane++) {
                if (plane && (s->flags & CodecFlag::Gray)) break;
                int w, h, aw, ah, bx, by;
                plane_geometry(s, plane, &w, &h, &aw, &ah);
                border_of(s, plane, &bx, &by);
                extend_plane(cur->picture.planes[plane], cur->picture.line_sizes[plane], w, h, aw, ah, bx, by);
            }
        }
    }
    s->borders_extended = 0;
    if (s->picture_type != PictureType::Bidirectional) s->last_reference_type = s->picture_type;
    s->coded_picture_index++;
}

void mpeg_video_extend_reference_rows(MpegVideoState *s, int first_row, int end_row) {
    const CodecPicture *cur = s->this_picture_ref;
    const int rows = s->macroblock_rows;
    if (!cur || !cur->picture.planes[0] || rows <= 0) return;
    if (first_row < 0) first_row = 0;
    if (end_row > rows) end_row = rows;
    if (first_row >= end_row) return;
    for (int plane = 0; plane < 3; plane++) {
        if (plane && (s->flags & CodecFlag::Gray)) break;
        int w, h, aw, ah, bx, by;
        plane_geometry(s, plane, &w, &h, &aw, &ah);
        border_of(s, plane, &bx, &by);
        // The whole aligned picture holds decoded samples.
        w = aw;
        h = ah;
        if (w <= 0 || h <= 0) continue;
        uint8_t *const samples = cur->picture.planes[plane];
        const int pitch = cur->picture.line_sizes[plane];
        const int lines = h / rows;  // lines of one macroblock row
        extend_sides_of_lines(samples, pitch, w, aw, bx, first_row * lines, end_row * lines);
        if (first_row == 0) extend_top(samples, pitch, aw, bx, by);
        if (end_row == rows) extend_bottom(samples, pitch, h, aw, ah, bx, by);
    }
}

void mpeg_video_finish_output(MpegVideoState *s, Picture *out) {
    (void)s;
    (void)out;
}

void mpeg_video_report_rows(MpegVideoState *s, int y, int h) {
    (void)s;
    (void)y;
    (void)h;
}

void mpeg_video_start_row(MpegVideoState *s) { mpeg_video_place_macroblock(s, -1, s->macroblock_y); }

void mpeg_video_place_macroblock(MpegVideoState *s, int x, int y) {
    const int b8p = s->block8_pitch, mbp = s->macroblock_pitch;
    s->block_positions[0] = 2 * y * b8p + 2 * x;
    s->block_positions[1] = s->block_positions[0] + 1;
    s->block_positions[2] = s->block_positions[0] + b8p;
    s->block_positions[3] = s->block_positions[2] + 1;
    s->block_positions[4] = s->chroma_section_origin[0] + y * mbp + x;
    s->block_positions[5] = s->chroma_section_origin[1] + y * mbp + x;
    for (int i = 0; i < 4; i++) s->block_pitches[i] = b8p;
    s->block_pitches[4] = s->block_pitches[5] = mbp;

    const int lr = lowres_shift(s);
    const int luma = 16 >> lr;
    const int cw = luma >> s->chroma_horizontal_shift, ch = luma >> s->chroma_vertical_shift;
    const Picture &p = s->this_picture.picture;
    if (!p.planes[0]) {
        s->output_planes[0] = s->output_planes[1] = s->output_planes[2] = nullptr;
        return;
    }
    // The picture's own pitches: in a field picture every other line.
    s->output_planes[0] = p.planes[0] + ptrdiff_t(y) * luma * p.line_sizes[0] + ptrdiff_t(x) * luma;
    s->output_planes[1] = p.planes[1] + ptrdiff_t(y) * ch * p.line_sizes[1] + ptrdiff_t(x) * cw;
    s->output_planes[2] = p.planes[2] + ptrdiff_t(y) * ch * p.line_sizes[1] + ptrdiff_t(x) * cw;
}

void mpeg_video_advance_macroblock(MpegVideoState *s) {
    for (int i = 0; i < 4; i++) s->block_positions[i] += 2;
    s->block_positions[4]++;
    s->block_positions[5]++;
    const int luma = 16 >> lowres_shift(s);
    const int cw = luma >> s->chroma_horizontal_shift;
    s->output_planes[0] += luma;
    s->output_planes[1] += cw;
    s->output_planes[2] += cw;
}

void mpeg_video_set_qscale(MpegVideoState *s, int quantiser) {
    if (quantiser < 1) quantiser = 1;
    if (quantiser > 31) quantiser = 31;
    s->quantiser = quantiser;
    s->chroma_quantiser = s->chroma_quantiser_map ? s->chroma_quantiser_map[quantiser] : quantiser;
    if (s->chroma_quantiser < 1) s->chroma_quantiser = 1;
    if (s->chroma_quantiser > 31) s->chroma_quantiser = 31;
    s->luma_dc_scale = s->luma_dc_scale_table ? s->luma_dc_scale_table[quantiser] : 8;
    s->chroma_dc_scale = s->chroma_dc_scale_table ? s->chroma_dc_scale_table[s->chroma_quantiser] : 8;
}

namespace {

int64_t floor_div(int64_t a, int64_t b) { return rescale_rounded(a, 1, b, RoundingMode::Down); }

// Nearest, halves away from zero: the MPEG-4 header parser's rounding.
int64_t rounded_div(int64_t a, int64_t b) { return rescale(a, 1, b); }

}  // namespace

void mpeg_video_picture_number_setup(MpegVideoState *s, int coded_picture_index) {
    (void)coded_picture_index;  // the timing comes from the picture's own timestamp
    const CodecSession *session = s->session;
    const int64_t numerator = session && session->time_base.num > 0 ? session->time_base.num : 1;
    const int64_t resolution = session && session->time_base.den > 0 ? session->time_base.den : 1;
    const CodecPicture *p = s->this_picture_ref ? s->this_picture_ref : &s->this_picture;
    const int64_t time = p->picture.pts * numerator;
    if (s->picture_type != PictureType::Bidirectional) {
        // The same reference picture coded again (after a buffer overflow;
        // timestamps only increase, so a repeated time is that): it counts
        // from the reference before it, whatever the caller restored.
        if (time == s->picture_time) s->reference_time = s->last_non_b_time;
        s->picture_time = time;
        // Derived from reference_time rather than carried over, so that a
        // picture coded again gets the same counts.
        s->previous_time_base_count = (int32_t)floor_div(s->reference_time, resolution);
        s->time_base_count = (int32_t)floor_div(time, resolution);
        const int64_t distance = time - s->reference_time;
        // The decoder's rule for distances it cannot hold (0 only before the first picture).
        s->reference_distance = (uint16_t)(distance >= 0 && distance <= 0xFFFF ? distance : 1);
        s->last_non_b_time = s->reference_time;
        s->reference_time = time;
        return;
    }
    s->picture_time = time;
    const int64_t previous = s->reference_time - s->reference_distance;
    int64_t trb = time - previous;
    if (trb <= 0 || trb >= s->reference_distance) trb = s->reference_distance > 1 ? s->reference_distance / 2 : 0;
    s->backward_distance = (uint16_t)trb;
    if (s->reference_distance == 0) s->reference_distance = 1;
    const int64_t period = s->frame_period > 0 ? s->frame_period : numerator;
    const int64_t past = rounded_div(previous, period);
    s->field_distances[0] = (int32_t)(2 * (rounded_div(s->reference_time, period) - past));
    s->field_distances[1] = (int32_t)(2 * (rounded_div(time, period) - past));
}
