#include "codecs/blockvideo/h263_family_decoder.h"

#include <cstring>

#include "codec/bit_reader.h"
#include "codec/codec.h"
#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/dsp_choices.h"
#include "codec/media_enums.h"
#include "codec/parser.h"
#include "codec/picture_pool.h"
#include "codec/pixel_layout.h"
#include "codecs/blockvideo/blockvideo_codecs.h"
#include "codecs/blockvideo/h263_syntax.h"
#include "codecs/blockvideo/mpeg_video_core.h"
#include "dsp/motion.h"
#include "platform/cpu_features.h"
#include "util/clamp.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

constexpr uint32_t fourcc(char a, char b, char c, char d) {
    return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 | uint32_t(uint8_t(d)) << 24;
}
constexpr uint32_t TAG_XVID = fourcc('X', 'V', 'I', 'D');
constexpr uint32_t TAG_XVIX = fourcc('X', 'V', 'I', 'X');
constexpr uint32_t TAG_RMP4 = fourcc('R', 'M', 'P', '4');
constexpr uint32_t TAG_DIVX = fourcc('D', 'I', 'V', 'X');
constexpr uint32_t TAG_UMP4 = fourcc('U', 'M', 'P', '4');

// A packet this short after a packed one is the producer's placeholder: the
// picture kept from the packed packet is decoded in its place.
constexpr int PLACEHOLDER_PACKET_SIZE = 19;
// A packet longer than this that arrives while a packed picture is decoded is kept whole for the next call.
constexpr int KEEP_WHOLE_PACKET_SIZE = 20;
// Bytes left after a picture's bits that still count as consumed with it (stuffing).
constexpr int TRAILING_SLACK = 10;
// Header passes of one packet: the first may learn a new size, the second decodes at it.
constexpr int MAX_HEADER_PASSES = 3;

bool is_bidirectional(const MpegVideoState *s) { return s->picture_type == PictureType::Bidirectional; }

MpegVideoState *state_of(CodecSession *session) { return static_cast<MpegVideoState *>(session->private_state); }

// Makes the pending bitstream the bytes first[0..first_size) followed by
// second[0..second_size). first may lie inside the pending buffer itself.
void keep_pending(MpegVideoState *s, const uint8_t *first, int first_size, const uint8_t *second = nullptr,
                  int second_size = 0) {
    s->pending_bitstream_size = 0;
    if (first_size < 0 || second_size < 0 || first_size + int64_t{second_size} <= 0 ||
        first_size + int64_t{second_size} > INT32_MAX - 64)
        return;
    const uint8_t *base = s->pending_bitstream;
    if (base && first >= base && first < base + s->pending_bitstream_capacity) {
        std::memmove(s->pending_bitstream, first, size_t(first_size));
        first = nullptr;
    }
    const int total = first_size + second_size;
    auto *grown = static_cast<uint8_t *>(
        buffer_grow(s->pending_bitstream, &s->pending_bitstream_capacity, uint32_t(total) + PARSER_INPUT_PADDING));
    if (!grown) {
        log_message(s->session, LogLevel::Error, "no memory to keep the rest of a packed packet\n");
        return;
    }
    s->pending_bitstream = grown;
    if (first && first_size) std::memcpy(grown, first, size_t(first_size));
    if (second_size) std::memcpy(grown + first_size, second, size_t(second_size));
    std::memset(grown + total, 0, PARSER_INPUT_PADDING);
    s->pending_bitstream_size = total;
}

// The MPEG-4 stream headers of the session's extra data, read into the state.
// The reader gets a copy with zero padding: the extra data's owner gives none.
void read_extra_data_headers(MpegVideoState *s, CodecSession *session) {
    const int size = session->extra_data_size;
    if (size <= 0 || !session->extra_data || size > BITREADER_MAX_BITS / 8) return;
    auto *copy = static_cast<uint8_t *>(memory_alloc(size_t(size) + PARSER_INPUT_PADDING));
    if (!copy) return;
    std::memcpy(copy, session->extra_data, size_t(size));
    std::memset(copy + size, 0, PARSER_INPUT_PADDING);
    BitReader reader;
    if (bitreader_init(&reader, copy, size) == 0) (void)mpeg4_decode_picture_header(s, &reader);
    memory_free(copy);
}

int read_picture_header(MpegVideoState *s, CodecSession *session) {
    if (s->mpeg4_prediction) {
        if (s->coded_picture_index == 0) read_extra_data_headers(s, session);
        const int r = mpeg4_decode_picture_header(s, &s->bit_reader);
        // The object layer's low_delay promises no B-pictures; a stream that
        // breaks the promise is reordered from then on.
        s->no_reordering = s->low_delay;
        if (r >= 0 && r != H263_HEADER_NO_PICTURE && is_bidirectional(s) && s->low_delay) {
            log_message(session, LogLevel::Error, "B-picture in a stream marked low delay: reordering it\n");
            s->low_delay = s->no_reordering = 0;
        }
        if (s->flags & CodecFlag::LowDelay) s->no_reordering = 1;
        return r;
    }
    if (s->codec_id == CodecIdentifier::IntelH263) return h263_variant_decode_picture_header(s);
    if (s->h263_alternate_header) return h263_alternate_decode_picture_header(s);
    return h263_decode_picture_header(s);
}

// Completes the producer identification from the four-character codes and
// turns it into workaround bits.
void apply_producer_rules(MpegVideoState *s) {
    if (s->xvid_build && s->divx_version) {
        s->divx_version = 0;
        s->divx_build = 0;
    }
    if (!s->xvid_build && !s->divx_version && !s->other_encoder_build) {
        if (s->stream_fourcc == TAG_XVID || s->tag_fourcc == TAG_XVID || s->tag_fourcc == TAG_XVIX ||
            s->tag_fourcc == TAG_RMP4)
            s->xvid_build = -1;
        else if (s->tag_fourcc == TAG_DIVX && !s->mpeg4_object_type && !s->mpeg4_vol_control)
            s->divx_version = 400;
    }
    if (s->workaround_flags & EncoderDefect::AutoDetect) {
        uint32_t &w = s->workaround_flags;
        if (s->tag_fourcc == TAG_XVIX)
            w |= EncoderDefect::XvidInterlace;
        else if (s->tag_fourcc == TAG_UMP4)
            w |= EncoderDefect::Ump4;
        if (s->divx_version >= 500 && s->divx_build <= 1813) w |= EncoderDefect::QuarterSampleChroma;
        if (s->divx_version >= 503 && s->divx_build <= 1813) w |= EncoderDefect::QuarterSampleChromaTable;
        const int xvid = s->xvid_build;
        if (xvid && xvid <= 3) s->slice_padding_evidence = 0x40000000;
        if (xvid && xvid <= 1) w |= EncoderDefect::QuarterSampleChroma;
        if (xvid && xvid <= 12) w |= EncoderDefect::EdgePosition;
        if (xvid && xvid <= 32) w |= EncoderDefect::DcClip;
        const int other = s->other_encoder_build;
        if (other && other <= 4652) w |= EncoderDefect::LegacyQuarterSample;
        if (other && other <= 4654) w |= EncoderDefect::DirectBlockSize;
        if (other && other <= 4669) w |= EncoderDefect::EdgePosition;
        if (other && other <= 4712) w |= EncoderDefect::DcClip;
        if (s->divx_version) w |= EncoderDefect::DirectBlockSize | EncoderDefect::FieldChromaHalfSample;
        if (s->divx_version && s->divx_version < 500) w |= EncoderDefect::EdgePosition;
        if (s->divx_version == 501 && s->divx_build == 20020416) s->slice_padding_evidence = 0x40000000;
    }
    if (s->workaround_flags & EncoderDefect::LegacyQuarterSample) dsp_kit_install_legacy_qpel(&s->dsp_kit);
    if (s->session->debug_flags & DebugFlag::Workarounds)
        log_message(s->session, LogLevel::Debug, "workarounds 0x%X, builds %d %d, divx %d build %d %s\n",
                    s->workaround_flags, s->other_encoder_build, s->xvid_build, s->divx_version, s->divx_build,
                    s->packed_pictures ? "p" : "");
}

bool should_skip(MpegVideoState *s, CodecSession *session) {
    const bool b = is_bidirectional(s);
    if (!s->previous_reference && (b || s->disposable)) return true;
    if (session->decode_urgency && b) return true;
    const int discard = session->picture_discard_level;
    if (discard >= DiscardLevel::DropAll) return true;
    if (discard >= DiscardLevel::KeyFramesOnly && s->picture_type != PictureType::Intra) return true;
    if (discard >= DiscardLevel::DropBidirectional && b) return true;
    if (session->decode_urgency > DECODE_URGENCY_SKIP_ALL) return true;
    if (s->b_pictures_suspended) {
        if (b) return true;
        s->b_pictures_suspended = 0;
    }
    return false;
}

void choose_quarter_sample_routines(MpegVideoState *s) {
    DspKit &k = s->dsp_kit;
    if ((s->flags2 & CodecFlag2::Fast) && is_bidirectional(s)) {
        s->qpel_store_routines = k.bilinear_quarter_store;
        s->qpel_blend_routines = k.bilinear_quarter_blend;
    } else if (s->rounding_down && !is_bidirectional(s)) {
        s->qpel_store_routines = k.quarter_pel_store_truncating;
        s->qpel_blend_routines = k.quarter_pel_blend;
    } else {
        s->qpel_store_routines = k.quarter_pel_store;
        s->qpel_blend_routines = k.quarter_pel_blend;
    }
}

// Releases the per-size state while keeping what outlives a size change: the
// frame assembler and the pending bitstream (the reader may be over it).
void release_keeping_input(MpegVideoState *s) {
    const FrameAssembler assembler = s->parse_state;
    uint8_t *const pending = s->pending_bitstream;
    const uint32_t pending_capacity = s->pending_bitstream_capacity;
    s->parse_state.buffer = nullptr;
    s->pending_bitstream = nullptr;
    s->pending_bitstream_capacity = 0;
    mpeg_video_release(s);
    s->parse_state = assembler;
    s->pending_bitstream = pending;
    s->pending_bitstream_capacity = pending_capacity;
    s->this_picture_ref = nullptr;
    s->previous_reference = nullptr;
    s->next_reference = nullptr;
}

// Picture start codes of MPEG-4 (vop_start_code).
bool is_vop_start(const uint8_t *p) { return p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] == 0xB6; }

// The next picture start after the reader's position in the bytes it covers,
// or null; *rest receives the bytes from there to their end.
const uint8_t *next_picture_start(const BitReader &r, int *rest) {
    *rest = 0;
    if (!r.data) return nullptr;
    const int bytes = int(r.data_end - r.data);
    for (int i = clamp_int(r.bit_position / 8, 0, bytes); bytes - i > 5; i++) {
        if (is_vop_start(r.data + i)) {
            *rest = bytes - i;
            return r.data + i;
        }
    }
    return nullptr;
}

// Input bytes of this call the picture used. whole: count the picture as read
// to its end (it was skipped after its header).
int consumed_bytes(const MpegVideoState *s, bool read_pending, int input_size, int frame_size, bool whole) {
    int result;
    if (s->flags & CodecFlag::Truncated) {
        // The assembler took the picture's bytes whole; those it held came from earlier inputs.
        result = frame_size - s->assembler_carried;
    } else if (s->packed_pictures || read_pending) {
        result = input_size;
    } else {
        int pos = whole ? frame_size : (s->bit_reader.bit_position + 7) / 8;
        if (pos == 0) pos = 1;
        result = pos + TRAILING_SLACK > input_size ? input_size : pos;
    }
    return clamp_int(result, 0, input_size);
}

void return_picture(MpegVideoState *s, CodecPicture *picture, Picture *out, int *got_picture) {
    // Callers read the picture by the session's size, which a parser may
    // already have moved on to a later header's.
    CodecSession *session = s->session;
    if (s->allocated_width > 0 &&
        (session->coded_width != s->allocated_width || session->coded_height != s->allocated_height))
        codec_session_set_dimensions(session, s->allocated_width, s->allocated_height);
    *out = picture->picture;
    *got_picture = int(sizeof(Picture));
    mpeg_video_finish_output(s, out);
}

// Every macroblock of an I-, P- or S-picture codes at least one bit (COD,
// not_coded or the first bit of its type), so a picture with fewer bits left
// than macroblocks has lost most of itself. It is left out rather than
// concealed whole: a few damaged bytes declaring a huge size would otherwise
// cost a full picture's work each. B-pictures may skip macroblocks in no bits.
bool too_short_for_its_size(MpegVideoState *s, CodecSession *session) {
    if (is_bidirectional(s) || bitreader_bits_left(&s->bit_reader) >= s->macroblock_count) return false;
    if (!s->short_picture_notice_given) {
        s->short_picture_notice_given = 1;
        log_message(session, LogLevel::Error, "picture data too short for its %dx%d size; such pictures are left out\n",
                    s->width, s->height);
    }
    return true;
}

bool has_temporal_references(const MpegVideoState *s) {
    return s->codec_id == CodecIdentifier::H263 || s->codec_id == CodecIdentifier::H263Plus ||
           s->codec_id == CodecIdentifier::IntelH263;
}

// TRD of a PB frame and the display times, in picture-clock periods, from
// the temporal reference (8 bits, or 10 with the custom clock's extension):
// each picture lies its TR difference after the one before it; a B picture
// TRB after the previous picture.
void note_temporal_reference(MpegVideoState *s) {
    const int wrap = s->h263_custom_clock ? 1024 : 256;
    const int tr = s->h263_temporal_reference & (wrap - 1);
    int distance = (tr - s->h263_last_temporal_reference) & (wrap - 1);
    if (distance == 0) distance = wrap;  // the same reference again: a whole period on
    if (!s->h263_time_known) {
        s->h263_time = tr;
        s->h263_time_known = 1;
        distance = 1;
    } else {
        s->h263_time += distance;
    }
    s->h263_last_temporal_reference = tr;
    s->reference_distance = uint16_t(distance);
}

bool wants_b_part(const MpegVideoState *s, const CodecSession *session) {
    return s->h263_pb_frame && s->picture_type == PictureType::Predicted && has_temporal_references(s) &&
           s->previous_reference && !session->decode_urgency &&
           session->picture_discard_level < DiscardLevel::DropBidirectional && !s->b_pictures_suspended;
}

// The picture the B parts of a PB frame go into, beside this_picture_ref:
// false (the B parts are left out) when none is to be had.
bool begin_pb_picture(MpegVideoState *s) {
    s->h263_pb_picture = nullptr;
    const int index = mpeg_video_find_free_picture(s, 0);
    CodecPicture *b = s->pictures + index;
    if (b == s->this_picture_ref || b == s->previous_reference || b == s->next_reference) return false;
    if (mpeg_video_attach_picture_buffers(s, b, 0) < 0) return false;
    const Picture &p = s->this_picture.picture;
    bool same = true;
    for (int i = 0; i < 3; i++) same = same && b->picture.line_sizes[i] == p.line_sizes[i];
    const size_t count = size_t(s->macroblock_count);
    auto *done = same ? static_cast<uint8_t *>(buffer_grow(s->h263_pb_done, &s->h263_pb_done_capacity, uint32_t(count)))
                      : nullptr;
    if (!done) {
        log_message(s->session, LogLevel::Error, "no picture for the B part of a PB frame; it is left out\n");
        return false;
    }
    s->h263_pb_done = done;
    std::memset(done, 0, count);
    b->picture.picture_type = PictureType::Bidirectional;
    b->picture.is_key = 0;
    b->picture.is_reference = 0;
    b->picture.quality = s->h263_pb_quantiser * 118;
    b->picture.interlaced = 0;
    b->picture.top_field_first = 0;
    for (int i = 0; i < 4; i++) b->picture.error_measure[i] = 0;
    b->picture.pts = s->h263_time - s->reference_distance + s->backward_distance;
    b->coded_number = b->display_number = s->coded_picture_index;
    s->h263_pb_picture = b;
    return true;
}

// Steps from the bit reader to the consumed count for one whole picture in
// buf/size, or in the pending bitstream when read_pending.
int decode_one_picture(MpegVideoState *s, CodecSession *session, Picture *out, int *got_picture, const uint8_t *buf,
                       int size, int input_size, bool read_pending, bool *held_back) {
    const int pending_size = s->pending_bitstream_size;
    for (int pass = 0;; pass++) {
        if (read_pending)
            (void)bitreader_init(&s->bit_reader, s->pending_bitstream, pending_size);
        else
            (void)bitreader_init(&s->bit_reader, buf, size);  // the empty reader when too large
        s->pending_bitstream_size = 0;

        // The size known so far is the session's: the last header that was
        // taken (a refused one may have left its own size in the state).
        if (!s->context_ready) {
            s->width = session->coded_width;
            s->height = session->coded_height;
            if (mpeg_video_allocate(s) < 0) return -1;
        }
        if (!s->this_picture_ref || s->this_picture_ref->picture.planes[0]) {
            const int index = mpeg_video_find_free_picture(s, 0);
            if (index < 0) return -1;
            s->this_picture_ref = s->pictures + index;
        }

        const int was_reordering = !s->no_reordering;
        const int r = read_picture_header(s, session);
        if (r == H263_HEADER_NO_PICTURE) return consumed_bytes(s, read_pending, input_size, size, false);
        if (r < 0) {
            // A refused header may have left its size behind; the state keeps the one it was allocated for.
            s->width = s->allocated_width;
            s->height = s->allocated_height;
            log_message(session, LogLevel::Error, "picture header damaged\n");
            return -1;
        }
        session->has_reordered_frames = s->no_reordering ? 0 : 1;
        apply_producer_rules(s);

        if (s->codec_id == CodecIdentifier::Mpeg4Part2 && s->xvid_build && session->idct_choice == IdctChoice::Auto &&
            (cpu_features_usable(session->cpu_feature_mask) & CpuFeature::Mmx)) {
            session->idct_choice = IdctChoice::EncoderMatched;
            session->coded_width = 0;
            s->coded_picture_index = 0;
        }
        if (s->width != s->allocated_width || s->height != s->allocated_height ||
            s->width != session->coded_width || s->height != session->coded_height) {
            // The delayed reference of the old size goes out first; the same
            // input comes again and is then decoded at its own size.
            if (was_reordering && s->context_ready && s->next_reference && s->next_reference->picture.planes[0] &&
                !read_pending && input_size > 0 && !(s->flags & CodecFlag::Truncated)) {
                s->width = s->allocated_width;
                s->height = s->allocated_height;
                return_picture(s, s->next_reference, out, got_picture);
                s->next_reference = nullptr;
                *held_back = true;
                return 0;
            }
            release_keeping_input(s);
        }
        if (s->context_ready) break;
        if (pass + 1 >= MAX_HEADER_PASSES) {
            log_message(session, LogLevel::Error, "picture size keeps changing within one packet\n");
            return -1;
        }
        codec_session_set_dimensions(session, s->width, s->height);
    }
    if (s->width <= 0 || s->height <= 0 || s->macroblock_columns <= 0 || s->macroblock_rows <= 0) {
        log_message(session, LogLevel::Error, "picture header gives no picture size\n");
        return -1;
    }

    if (s->codec_id == CodecIdentifier::H263 || s->codec_id == CodecIdentifier::H263Plus)
        s->gob_height = h263_gob_height(s);
    if (has_temporal_references(s)) {
        note_temporal_reference(s);
        s->this_picture.picture.pts = s->h263_time;
    }
    const int is_key = s->picture_type == PictureType::Intra;
    s->this_picture.picture.is_key = is_key;
    s->this_picture.picture.picture_type = s->picture_type;

    if (should_skip(s, session) || too_short_for_its_size(s, session)) {
        const int whole = read_pending ? pending_size : size;
        return consumed_bytes(s, read_pending, input_size, whole, true);
    }

    choose_quarter_sample_routines(s);
    mpeg_video_install_dequantisers(s);
    if (mpeg_video_begin_picture(s, session) < 0) return -1;
    s->this_picture_ref->picture.is_key = s->this_picture.picture.is_key = is_key;
    s->this_picture_ref->picture.picture_type = s->this_picture.picture.picture_type = s->picture_type;
    error_resilience_begin_picture(s);
    s->h263_pb_picture = nullptr;
    const bool pb = wants_b_part(s, session) && begin_pb_picture(s);

    s->macroblock_x = 0;
    s->macroblock_y = 0;
    (void)h263_family_decoder_decode_slice(s);
    int last_slice_bit = s->slice_start_reader.bit_position;
    while (s->macroblock_y < s->macroblock_rows) {
        if (s->msmpeg4_variant) {
            if (!s->rows_per_slice || s->macroblock_x != 0 || s->macroblock_y % s->rows_per_slice != 0 ||
                s->bit_reader.bit_position > s->bit_reader.bit_count)
                break;
        } else if (h263_resync(s) < 0) {
            break;
        }
        // Each slice starts further on in the bitstream, or the walk would not end.
        if (s->bit_reader.bit_position <= last_slice_bit) break;
        last_slice_bit = s->bit_reader.bit_position;
        if (s->msmpeg4_variant <= 3 && s->mpeg4_prediction) mpeg4_reset_prediction_buffers(s);
        (void)h263_family_decoder_decode_slice(s);
    }

    error_resilience_end_picture(s);
    if (pb) h263_conceal_pb_macroblocks(s);
    mpeg_video_end_picture(s);

    session->frame_count = s->coded_picture_index - 1;
    const int consumed = consumed_bytes(s, read_pending, input_size, read_pending ? pending_size : size, false);
    if (pb) {
        // The B picture is shown first; the P picture waits for the call
        // that gives this input again.
        return_picture(s, s->h263_pb_picture, out, got_picture);
        s->h263_pb_picture = nullptr;
        s->held_picture = s->this_picture_ref;
        s->held_consumed = consumed;
        return 0;
    }
    if (is_bidirectional(s) || s->no_reordering)
        return_picture(s, s->this_picture_ref, out, got_picture);
    else if (s->previous_reference)
        return_picture(s, s->previous_reference, out, got_picture);
    return consumed;
}

// Packed MPEG-4 streams: what follows the picture in its packet is kept for
// the next call, and a packet that arrived while kept bytes were decoded in
// its place is kept whole behind them, whatever became of that picture (it
// may have been skipped, damaged or read twice for a new size).
int decode_picture(MpegVideoState *s, CodecSession *session, Picture *out, int *got_picture, const uint8_t *buf,
                   int size, int input_size) {
    const bool read_pending = s->pending_bitstream_size > 0 && (s->packed_pictures || size <= PLACEHOLDER_PACKET_SIZE);
    bool held_back = false;
    const int r = decode_one_picture(s, session, out, got_picture, buf, size, input_size, read_pending, &held_back);
    if (held_back || s->codec_id != CodecIdentifier::Mpeg4Part2 || (s->flags & CodecFlag::Truncated)) return r;
    int rest_size = 0;
    const uint8_t *rest = s->packed_pictures || read_pending ? next_picture_start(s->bit_reader, &rest_size) : nullptr;
    if (read_pending && size > KEEP_WHOLE_PACKET_SIZE)
        keep_pending(s, rest, rest_size, buf, size);
    else if (s->packed_pictures && rest)
        keep_pending(s, rest, rest_size);
    return r;
}

void report_slice(MpegVideoState *s, int end_x, int end_y, int status) {
    error_resilience_note_slice(s, s->slice_start_x, s->slice_start_y, end_x, end_y, status);
}

void report_row(MpegVideoState *s) {
    const int h = 16 >> s->session->lowres_factor;
    mpeg_video_report_rows(s, h * s->macroblock_y, h);
}

// The judgement at a picture's end when the last slice did not say it ended.
int judge_picture_end(MpegVideoState *s, int status_mask) {
    BitReader &r = s->bit_reader;
    const int left = r.bit_count - r.bit_position;
    const bool auto_detect = (s->workaround_flags & EncoderDefect::AutoDetect) != 0;
    if (s->codec_id == CodecIdentifier::Mpeg4Part2 && auto_detect && left >= 0 && left <= 47 &&
        !s->partitions_allowed) {
        if (left == 0) {
            s->slice_padding_evidence += 16;
        } else if (left != 1) {
            const int v = int(bitreader_peek(&r, 8)) | (0x7F >> (7 - (r.bit_position & 7)));
            if (v == 0x7F) {
                if (left <= 8)
                    s->slice_padding_evidence -= 1;
                else if (left <= 16 && !(r.bit_position & 8))
                    s->slice_padding_evidence += 4;
                else
                    s->slice_padding_evidence += 1;
            } else {
                s->slice_padding_evidence += 1;
            }
        }
    }
    if (auto_detect) {
        if (s->slice_padding_evidence >= -1 && !s->partitions_allowed)
            s->workaround_flags |= EncoderDefect::SlicePadding;
        else
            s->workaround_flags &= ~uint32_t(EncoderDefect::SlicePadding);
    }
    const bool padding = (s->workaround_flags & EncoderDefect::SlicePadding) != 0;
    int tolerance = s->msmpeg4_variant && s->picture_type == PictureType::Intra ? 24 : 7;
    if (padding) tolerance += s->error_resilience_level >= 3 ? 48 : 0x40000000;
    const uint32_t next = left > 0 ? bitreader_peek(&r, 24) : 0;
    if (!s->msmpeg4_variant && !padding) {
        log_message(s->session, LogLevel::Error,
                    "picture ends before its slice does (%d bits left, next 0x%06X, evidence %d)\n", left, next,
                    s->slice_padding_evidence);
        report_slice(s, s->macroblock_x, s->macroblock_y, ErrorStatus::Ended & status_mask);
        return -1;
    }
    if (left > tolerance) {
        log_message(s->session, LogLevel::Error, "%d bits left at the picture's end, next 0x%06X\n", left, next);
    } else if (left < 0) {
        log_message(s->session, LogLevel::Error, "picture read %d bits past its end\n", -left);
    } else {
        report_slice(s, s->macroblock_x - 1, s->macroblock_y, ErrorStatus::Ended);
    }
    return 0;
}

}  // namespace

int h263_family_decoder_init(CodecSession *session) {
    MpegVideoState *s = state_of(session);
    s->session = session;
    s->width = session->coded_width;
    s->height = session->coded_height;
    s->output_format = MpegVideoFormat::H263;
    s->workaround_flags = session->encoder_defect_workarounds;
    s->tag_fourcc = codec_tag_upper(session->codec_tag);
    s->stream_fourcc = codec_tag_upper(session->handler_tag);
    mpeg_video_defaults_for_decoding(s);

    s->quantiser_field_bits = 5;
    s->decode_macroblock = h263_decode_macroblock;
    s->no_reordering = 1;
    session->pixel_layout = PixelLayout::Planar420;
    s->unrestricted_vectors = 1;

    const int id = session->codec ? session->codec->id : CodecIdentifier::None;
    switch (id) {
    case CodecIdentifier::H263:
    case CodecIdentifier::H263Plus:
        // Vectors stay inside the picture unless the header switches Annex D on.
        s->unrestricted_vectors = 0;
        break;
    case CodecIdentifier::Mpeg4Part2:
        s->decode_macroblock = mpeg4_decode_macroblock;
        s->time_increment_width = 4;
        s->mpeg4_prediction = 1;
        s->no_reordering = 0;
        break;
    case CodecIdentifier::IntelH263: break;
    case CodecIdentifier::FlashH263: s->h263_alternate_header = 1; break;
    default: return -1;  // the MS-MPEG-4, WMV and VC-1 members are not built yet
    }
    s->codec_id = id;
    if (id != CodecIdentifier::H263 && id != CodecIdentifier::Mpeg4Part2 && mpeg_video_allocate(s) < 0) return -1;
    h263_decoder_init_vlc(s);
    return 0;
}

int h263_family_decoder_decode_packet(CodecSession *session, void *out_record, int *got_picture, const uint8_t *buf,
                                      int size) {
    MpegVideoState *s = state_of(session);
    auto *out = static_cast<Picture *>(out_record);
    s->flags = session->flags;
    s->flags2 = session->flags2;
    if (size < 0 || (size > 0 && !buf)) return -1;
    const int input_size = size;
    s->assembler_carried = 0;

    // The P picture of a PB frame whose B picture the last call gave: this
    // call has the same input again (or drains) and takes it now.
    if (s->held_picture) {
        CodecPicture *held = s->held_picture;
        s->held_picture = nullptr;
        if (held->picture.planes[0]) {
            return_picture(s, held, out, got_picture);
            return clamp_int(s->held_consumed, 0, input_size);
        }
    }

    const bool truncated = (s->flags & CodecFlag::Truncated) != 0;
    const bool can_combine = s->codec_id == CodecIdentifier::Mpeg4Part2 || s->codec_id == CodecIdentifier::H263;
    if (truncated && can_combine) {
        const int end = size == 0                                    ? FRAME_END_NOT_FOUND
                        : s->codec_id == CodecIdentifier::Mpeg4Part2 ? mpeg4_find_frame_end(&s->parse_state, buf, size)
                                                                     : h263_find_frame_end(&s->parse_state, buf, size);
        if (frame_assembler_combine(&s->parse_state, end, &buf, &size) < 0) return input_size;
        s->assembler_carried = s->parse_state.last_fill;
    } else if (truncated && size > 0) {
        log_message(session, LogLevel::Error, "truncated input is not supported by this decoder\n");
        return -1;
    }

    if (input_size > 0) {
        if (size == 0) return 0;  // the assembler gave an empty frame: nothing to decode yet
        return decode_picture(s, session, out, got_picture, buf, size, input_size);
    }

    // Draining: what the assembler or a packed packet still holds is a
    // picture of its own; then the delayed reference comes out.
    if (size > 0 || s->pending_bitstream_size > 0) {
        int got = 0;
        (void)decode_picture(s, session, out, &got, buf, size, 0);
        if (got) {
            *got_picture = got;
            return 0;
        }
    }
    if (!s->no_reordering && s->next_reference) {
        return_picture(s, s->next_reference, out, got_picture);
        s->next_reference = nullptr;
    }
    return 0;
}

namespace {

void forget_pb_state(MpegVideoState *s) {
    memory_free_and_clear(&s->h263_pb_done);
    s->h263_pb_done_capacity = 0;
    s->h263_pb_picture = nullptr;
    s->held_picture = nullptr;
    s->h263_time_known = 0;
}

}  // namespace

int h263_family_decoder_close(CodecSession *session) {
    MpegVideoState *s = state_of(session);
    forget_pb_state(s);
    mpeg_video_release(s);
    return 0;
}

void h263_family_decoder_flush(CodecSession *session) {
    MpegVideoState *s = state_of(session);
    forget_pb_state(s);
    mpeg_video_release(s);
    s->parse_state = FrameAssembler{};
    s->pending_bitstream = nullptr;
    s->pending_bitstream_size = 0;
    s->pending_bitstream_capacity = 0;
    s->this_picture_ref = nullptr;
    s->previous_reference = nullptr;
    s->next_reference = nullptr;
}

int h263_family_decoder_decode_slice(MpegVideoState *s) {
    const int status_mask = s->picture_partitioned ? 0x12 : 0x7F;
    const int ended = ErrorStatus::Ended & status_mask;
    const int damaged = ErrorStatus::Damaged & status_mask;

    s->top_row_of_slice = 1;
    s->slice_start_reader = s->bit_reader;
    s->slice_start_x = s->macroblock_x;
    s->slice_start_y = s->macroblock_y;
    const int slice_quantiser = s->quantiser;
    mpeg_video_set_qscale(s, slice_quantiser);

    if (s->picture_partitioned) {
        if (s->codec_id == CodecIdentifier::Mpeg4Part2 && mpeg4_decode_partitions(s) < 0) return -1;
        s->top_row_of_slice = 1;
        s->macroblock_x = s->slice_start_x;
        s->macroblock_y = s->slice_start_y;
        mpeg_video_set_qscale(s, slice_quantiser);
    }

    for (; s->macroblock_y < s->macroblock_rows; s->macroblock_y++) {
        if (s->msmpeg4_variant) {
            if (s->rows_per_slice && s->macroblock_y == s->slice_start_y + s->rows_per_slice) {
                report_slice(s, s->macroblock_x - 1, s->macroblock_y, ErrorStatus::Ended);
                return 0;
            }
            if (s->msmpeg4_variant == 1) s->dc_predictor[0] = s->dc_predictor[1] = s->dc_predictor[2] = 128;
        }
        // One macroblock before the first to decode: a slice may begin inside a row.
        if (s->macroblock_x == 0)
            mpeg_video_start_row(s);
        else
            mpeg_video_place_macroblock(s, s->macroblock_x - 1, s->macroblock_y);

        for (; s->macroblock_x < s->macroblock_columns; s->macroblock_x++) {
            mpeg_video_advance_macroblock(s);
            if (s->macroblock_x == s->slice_start_x && s->macroblock_y == s->slice_start_y + 1) s->top_row_of_slice = 0;
            s->vector_directions = VectorDirection::Forward;
            s->vector_layout = VectorLayout::Single;
            const int r = s->decode_macroblock(s, s->blocks);
            if (!is_bidirectional(s)) h263_store_macroblock_motion(s);

            if (r >= 0 || r == H263_SLICE_END) {
                mpeg_video_reconstruct_macroblock(s, s->blocks);
                if (s->h263_pb_picture) h263_reconstruct_pb_macroblock(s);
                if (s->h263_loop_filter) h263_loop_filter_macroblock(s);
            }
            if (r >= 0) continue;
            const int index = s->macroblock_x + s->macroblock_y * s->macroblock_pitch;
            if (r == H263_SLICE_END) {
                report_slice(s, s->macroblock_x, s->macroblock_y, ended);
                s->slice_padding_evidence -= 1;
                if (++s->macroblock_x >= s->macroblock_columns) {
                    report_row(s);
                    s->macroblock_x = 0;
                    s->macroblock_y++;
                }
                return 0;
            }
            if (r == H263_MACROBLOCK_END_ERROR) {
                log_message(s->session, LogLevel::Error, "macroblock %d damaged at the end of its slice\n", index);
                report_slice(s, s->macroblock_x + 1, s->macroblock_y, ended);
                return -1;
            }
            log_message(s->session, LogLevel::Error, "macroblock %d damaged\n", index);
            report_slice(s, s->macroblock_x, s->macroblock_y, damaged);
            return -1;
        }
        report_row(s);
        s->macroblock_x = 0;
    }
    return judge_picture_end(s, status_mask);
}

namespace {

constexpr Codec family_decoder(const char *name, int32_t id, uint32_t capabilities) {
    return Codec{
        .name = name,
        .media_type = MediaType::Video,
        .id = id,
        .private_size = int32_t(sizeof(MpegVideoState)),
        .init = h263_family_decoder_init,
        .encode = nullptr,
        .close = h263_family_decoder_close,
        .decode = h263_family_decoder_decode_packet,
        .capabilities = capabilities,
        .next = nullptr,
        .flush = h263_family_decoder_flush,
        .frame_rates = nullptr,
        .pixel_layouts = nullptr,
    };
}

}  // namespace

// Truncated input leaves the last picture in the frame assembler until the drain.
Codec h263_decoder = family_decoder("h263", CodecIdentifier::H263, CodecCapability::DelayedOutput);
Codec intel_h263_decoder = family_decoder("h263i", CodecIdentifier::IntelH263, 0);
Codec flash_h263_decoder = family_decoder("flv", CodecIdentifier::FlashH263, 0);
// Pictures come out in display order, a reference picture one call late.
Codec mpeg4_decoder = family_decoder("mpeg4", CodecIdentifier::Mpeg4Part2, CodecCapability::DelayedOutput);
