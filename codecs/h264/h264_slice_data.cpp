// The macroblocks of one slice: parse, reconstruct, step on, report the
// rows that are done, and tell error resilience which stretch decoded and
// how the slice ended.
#include "codec/codec_id.h"
#include "codecs/blockvideo/mpeg_video_core.h"
#include "codec/media_enums.h"
#include "codecs/h264/h264_cabac.h"
#include "codecs/h264/h264_internal.h"
#include "util/log.h"

namespace {

constexpr int ENDED = 0x70;   // AC, DC and motion of the stretch are good
constexpr int FAILED = 0x0E;  // AC, DC and motion of the stretch are lost

// Error resilience counts a field's own rows (and marks both rows of the
// frame each covers); field pictures keep theirs at every other row.
void note_slice(H264DecoderState *h, int start_x, int start_y, int end_x, int end_y, int status) {
    const int shift = h->field_picture ? 1 : 0;
    error_resilience_note_slice(&h->s, start_x, start_y >> shift, end_x, end_y >> shift, status);
}

// What takes the general reconstruction for a whole slice, so the
// macroblock loop need not look it up again each time.
bool slice_needs_general_reconstruction(const H264DecoderState *h) {
    const MpegVideoState *s = &h->s;
    return h->mbaff_frame || s->codec_id != CodecIdentifier::H264 || (s->flags & CodecFlag::Gray) || s->encoding;
}

void reconstruct(H264DecoderState *h, bool general) {
    MpegVideoState *s = &h->s;
    if (!s->reconstruct) return;
    const uint32_t type = s->this_picture.macroblock_types[s->macroblock_x + s->macroblock_y * s->macroblock_pitch];
    if (general || h->mb_field_decoding_flag || (type & MacroblockTypeFlag::IntraPcm))
        reconstruct_h264_macroblock(h);
    else
        reconstruct_h264_macroblock_plain(h);
}

// Parses and reconstructs the macroblock at the current position (both of
// the pair in MBAFF frames); false when a parse failed, with the position
// left at the macroblock that failed.
bool decode_one(H264DecoderState *h, bool general) {
    MpegVideoState *s = &h->s;
    if (decode_h264_cavlc_macroblock(h) < 0) return false;
    reconstruct(h, general);
    if (h->mbaff_frame) {
        s->macroblock_y++;
        const bool ok = decode_h264_cavlc_macroblock(h) >= 0;
        if (ok) reconstruct(h, general);
        s->macroblock_y--;
        if (!ok) return false;
    }
    return true;
}

// The CABAC slice: the engine starts at the byte after the header, every
// macroblock (pair) is followed by end_of_slice_flag.
int decode_cabac_slice(H264DecoderState *h, int ended, int failed) {
    MpegVideoState *s = &h->s;
    BitReader *br = &s->bit_reader;
    const int start_x = s->slice_start_x, start_y = s->slice_start_y;
    bitreader_align(br);
    const int position = bitreader_position(br);
    // The engine reads through the byte that holds the stop bit: the bit is the
    // last one end_of_slice_flag decodes from, also where it stands alone in
    // its byte, which the bit count leaves out.
    const int bytes = position < br->bit_count ? (br->bit_count - position) / 8 + 1 : 0;
    CabacDecoder *engine = &h->cabac_decoder;
    cabac_decoder_prepare(engine);
    cabac_decoder_start(engine, br->data + position / 8, bytes);
    init_h264_cabac_states(h);

    const int step = 1 + (h->mbaff_frame || h->field_picture ? 1 : 0);
    const bool general = slice_needs_general_reconstruction(h);
    for (;;) {
        bool ok = decode_h264_cabac_macroblock(h) >= 0;
        if (ok) reconstruct(h, general);
        if (ok && h->mbaff_frame) {
            s->macroblock_y++;
            ok = decode_h264_cabac_macroblock(h) >= 0;
            if (ok) reconstruct(h, general);
            s->macroblock_y--;
        }
        const int end_of_slice = decode_h264_cabac_terminate(engine);
        // Damaged data runs the engine past the end: the slice stops there.
        if (!ok || cabac_decoder_overrun(engine)) {
            log_message(s->session, LogLevel::Error, "macroblock (%d, %d) does not decode, %d bytes from the end\n",
                        s->macroblock_x, s->macroblock_y, (int)(engine->end - engine->read_pointer));
            note_slice(h, start_x, start_y, s->macroblock_x, s->macroblock_y, failed);
            return -1;
        }
        if (++s->macroblock_x >= s->macroblock_columns) {
            s->macroblock_x = 0;
            mpeg_video_report_rows(s, 16 * s->macroblock_y, 16);
            s->macroblock_y += step;
        }
        if (end_of_slice || s->macroblock_y >= s->macroblock_rows) {
            note_slice(h, start_x, start_y, s->macroblock_x - 1, s->macroblock_y, ended);
            return 0;
        }
    }
}

}  // namespace

int decode_h264_slice_data(H264DecoderState *h) {
    MpegVideoState *s = &h->s;
    const int part_mask = s->picture_partitioned ? 0x12 : 0x7F;
    const int ended = ENDED & part_mask, failed = FAILED & part_mask;
    s->skipped_run = -1;
    const int start_x = s->slice_start_x, start_y = s->slice_start_y;

    if (h->active_pps.cabac) return decode_cabac_slice(h, ended, failed);

    BitReader *br = &s->bit_reader;
    // Field pictures step over the other field's rows.
    const int step = 1 + (h->mbaff_frame || h->field_picture ? 1 : 0);
    const bool general = slice_needs_general_reconstruction(h);
    for (;;) {
        if (!decode_one(h, general)) {
            log_message(s->session, LogLevel::Error, "macroblock (%d, %d) does not decode\n", s->macroblock_x,
                        s->macroblock_y);
            note_slice(h, start_x, start_y, s->macroblock_x, s->macroblock_y, failed);
            return -1;
        }
        if (++s->macroblock_x >= s->macroblock_columns) {
            s->macroblock_x = 0;
            mpeg_video_report_rows(s, 16 * s->macroblock_y, 16);
            s->macroblock_y += step;
            if (s->macroblock_y >= s->macroblock_rows) {
                if (bitreader_position(br) == br->bit_count) {
                    note_slice(h, start_x, start_y, s->macroblock_x - 1, s->macroblock_y, ended);
                    return 0;
                }
                // Bits left over after the last row: what was decoded stands.
                note_slice(h, start_x, start_y, s->macroblock_x, s->macroblock_y, ended);
                return -1;
            }
        }
        if (bitreader_position(br) >= br->bit_count && s->skipped_run <= 0) {
            if (bitreader_position(br) == br->bit_count) {
                note_slice(h, start_x, start_y, s->macroblock_x - 1, s->macroblock_y, ended);
                return 0;
            }
            note_slice(h, start_x, start_y, s->macroblock_x, s->macroblock_y, failed);
            return -1;
        }
    }
}
