// MPEG-1/2 video encoder set-up and the headers above the macroblock layer:
// sequence header and extension, group of pictures, picture header, picture
// coding extension, scan-offset user data and slice headers.
#include "codecs/blockvideo/mpeg12_encoder.h"

#include <cmath>
#include <cstdlib>
#include <mutex>

#include "codec/bit_writer.h"
#include "codec/codec.h"
#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "codecs/blockvideo/block_video_encoder.h"
#include "codecs/blockvideo/mpeg12_decoder.h"
#include "codecs/blockvideo/mpeg12_encoder_internal.h"
#include "codecs/blockvideo/mpeg12_tables.h"
#include "codecs/blockvideo/mpeg_video_core.h"
#include "codecs/blockvideo/rate_control.h"
#include "util/log.h"

namespace {

// Both markers lie outside the values the header fields can hold. Zero can't mean "not given",
// because profile 0 is a real choice that mpeg1_encoder_init makes for 4:2:2 input.
constexpr int PROFILE_UNSET = -99;
constexpr int LEVEL_UNSET = -99;
// Slice rows past this many picture lines need slice_vertical_position_extension:
// 0x101 + row would otherwise run into the system start codes from 0x1B0 on.
constexpr int TALL_PICTURE_LINES = 2800;

// The rate a (code, n, d) states, as pictures per second.
double stated_rate(int code, int n, int d) {
    const Ratio r = mpeg12_frame_rates[code];
    return double(r.num) * (n + 1) / (double(r.den) * (d + 1));
}

bool is_key_picture(const MpegVideoState *s) { return s->this_picture.picture.is_key != 0; }

// Start codes must begin on a byte boundary, so the writer is aligned first. Any header that ends
// in mid-byte can therefore be followed directly by this call.
void put_start_code(BitWriter *w, uint32_t code) {
    bitwriter_align(w);
    bitwriter_put_bits(w, 16, code >> 16);
    bitwriter_put_bits(w, 16, code & 0xFFFF);
}

// Tries codes 1 to 14 and keeps the one whose implied sample shape is nearest the session's, the
// lower code winning a tie. A missing or non-positive session aspect counts as square samples.
int aspect_code(const MpegVideoState *s) {
    const CodecSession *session = s->session;
    float aspect = 1.0f;
    if (session && session->pixel_aspect.num > 0 && session->pixel_aspect.den > 0)
        aspect = float(session->pixel_aspect.num) / float(session->pixel_aspect.den);
    const bool mpeg1 = s->codec_id == CodecIdentifier::Mpeg1Video;
    float best = 1000.0f;
    int code = s->aspect_ratio_code;
    for (int i = 1; i < 15; i++) {
        float error;
        // The MPEG-1 table is inverted relative to the session's aspect, hence 1 / pel. Code 1
        // means square samples in both formats, so MPEG-2 uses the same test for it.
        if (mpeg1 || i == 1) {
            const float pel = mpeg1_pel_aspect_ratios[i];
            if (pel <= 0.0f) continue;
            error = std::fabs(aspect - 1.0f / pel);
        } else {
            const Ratio dar = mpeg2_display_aspect_ratios[i];
            if (dar.num <= 0 || s->width <= 0) continue;
            // MPEG-2 codes state the shape of the whole display, so it is turned into a sample
            // shape using the picture size. For 720x576 and 4:3 that gives 576 * 4 / 3 / 720 =
            // 1.067, an exact match for 16/15 samples.
            error = std::fabs(aspect - (float(s->height) * float(dar.num) / float(dar.den)) / float(s->width));
        }
        if (error < best) {
            best = error;
            code = i;
        }
    }
    return code;
}

// bit_rate in 400 bit/s units as stated (0x3FFFF: variable, or past MPEG-1's field).
int64_t bit_rate_units(const MpegVideoState *s) {
    const CodecSession *session = s->session;
    const int64_t b = (int64_t(session->max_bit_rate) + 399) / 400;
    if (session->max_bit_rate <= 0) return 0x3FFFF;
    if (s->codec_id == CodecIdentifier::Mpeg1Video && b >= 0x40000) return 0x3FFFF;
    return b;
}

// vbv_buffer_size in 16 kbit units.
int64_t buffer_size_units(const MpegVideoState *s) {
    const CodecSession *session = s->session;
    int64_t size = session->rate_buffer_size;
    // With no buffer size configured, one is derived from the bit rate in steps of 8192 bits. At
    // 1150000 bit/s, 23000000 / 575964 gives 39 steps, or 319488 bits, which the return line
    // rounds up to 20 units.
    if (size <= 0) size = int64_t((int32_t(s->bit_rate) * 20) / 575964) * 8192;
    return (size + 16383) >> 14;
}

// Writes the fields in bitstream order. Sizes, bit rate and buffer size are split: their low bits
// go here and, for MPEG-2, their high bits go in the extension below. Both parts must come from
// the same b and v. The chosen aspect code is also stored in the state.
void write_sequence_header(MpegVideoState *s) {
    BitWriter *w = &s->bit_writer;
    const CodecSession *session = s->session;
    const bool mpeg2 = s->codec_id == CodecIdentifier::Mpeg2Video;
    const Ratio rate = mpeg12_frame_rates[s->frame_rate_code];
    const int64_t b = bit_rate_units(s);
    const int64_t v = buffer_size_units(s);

    put_start_code(w, 0x000001B3);
    bitwriter_put_bits(w, 12, uint32_t(s->width) & 0xFFF);
    bitwriter_put_bits(w, 12, uint32_t(s->height) & 0xFFF);
    s->aspect_ratio_code = aspect_code(s);
    bitwriter_put_bits(w, 4, uint32_t(s->aspect_ratio_code));
    bitwriter_put_bits(w, 4, uint32_t(s->frame_rate_code));
    bitwriter_put_bits(w, 18, uint32_t(b) & 0x3FFFF);
    // A fixed one bit that keeps long runs of zeros in the neighbouring fields from imitating a
    // start code.
    bitwriter_put_bits(w, 1, 1);
    bitwriter_put_bits(w, 10, uint32_t(v) & 0x3FF);
    const int64_t area = int64_t(s->macroblock_columns) * s->macroblock_rows;
    const int64_t unmasked_b = session->max_bit_rate > 0 ? (int64_t(session->max_bit_rate) + 399) / 400 : 0x3FFFF;
    // MPEG-1's constrained-parameters flag is set only if every limit holds. 352x288 is 22 * 18 =
    // 396 macroblocks and just passes at 25 pictures per second, since 396 * 25 = 9900.
    // Multiplying by rate.den keeps the comparison exact for rates such as 30000/1001. A variable
    // rate, stated as 0x3FFFF, fails the last test, and so does a motion search range left at 0.
    const bool constrained = !mpeg2 && s->width <= 768 && s->height <= 576 && area <= 396 &&
                             area * rate.num <= int64_t(rate.den) * 9900 && rate.num <= int64_t(rate.den) * 30 &&
                             session->motion_search_range >= 1 && session->motion_search_range <= 127 && v <= 20 &&
                             unmasked_b < 4641;
    bitwriter_put_bits(w, 1, constrained ? 1 : 0);
    block_video_encoder_write_quant_matrix(w, session->intra_matrix);
    block_video_encoder_write_quant_matrix(w, session->inter_matrix);

    if (!mpeg2) return;
    put_start_code(w, 0x000001B5);
    bitwriter_put_bits(w, 4, 1);  // sequence extension
    const int profile = session->profile;
    // Profile 0 is signalled by the escape bit with zero profile bits. Profile 0 with level 5
    // therefore writes 1 000 0101, while profile 4 with level 8 writes 0 100 1000.
    bitwriter_put_bits(w, 1, profile == 0 ? 1 : 0);
    bitwriter_put_bits(w, 3, uint32_t(profile) & 7);
    bitwriter_put_bits(w, 4, uint32_t(session->level) & 15);
    bitwriter_put_bits(w, 1, s->progressive_sequence ? 1 : 0);
    bitwriter_put_bits(w, 2, uint32_t(s->chroma_format));
    // Bits 12 and 13 of each dimension. A width of 4608 leaves 512 in the sequence header and puts
    // 1 here, which is why mpeg1_encoder_init limits MPEG-2 sizes to 14 bits.
    bitwriter_put_bits(w, 2, uint32_t(s->width >> 12) & 3);
    bitwriter_put_bits(w, 2, uint32_t(s->height >> 12) & 3);
    // The part of the rate above the header's 18 bits. At 120 Mbit/s the rate is 300000 units, so
    // 1 goes here and 37856 went into the header.
    bitwriter_put_bits(w, 12, uint32_t(b >> 18) & 0xFFF);
    bitwriter_put_bits(w, 1, 1);
    bitwriter_put_bits(w, 8, uint32_t(v >> 10) & 0xFF);
    bitwriter_put_bits(w, 1, s->no_reordering ? 1 : 0);
    bitwriter_put_bits(w, 2, uint32_t(s->frame_rate_extension[0]) & 3);
    bitwriter_put_bits(w, 5, uint32_t(s->frame_rate_extension[1]) & 31);
}

void write_group_of_pictures(MpegVideoState *s) {
    BitWriter *w = &s->bit_writer;
    const CodecSession *session = s->session;
    const Ratio rate = mpeg12_frame_rates[s->frame_rate_code];
    const int64_t num = int64_t(rate.num) * (s->frame_rate_extension[0] + 1);
    const int64_t den = int64_t(rate.den) * (s->frame_rate_extension[1] + 1);
    // Time codes count whole pictures per second, so the rate is rounded to the nearest integer:
    // 30000/1001 becomes 30 and 24000/1001 becomes 24. The check after it keeps the divisors below
    // from being zero.
    uint64_t fps = uint64_t((num + den / 2) / den);
    if (fps == 0) fps = 1;
    const bool drop_frame = (session->flags2 & CodecFlag2::DropFrameTimecode) != 0;

    put_start_code(w, 0x000001B8);
    bitwriter_put_bits(w, 1, drop_frame ? 1 : 0);
    // Records where this group starts. The picture header subtracts it to get the temporal
    // reference, so for a key picture the group header has to be written first.
    s->gop_picture_number = s->this_picture_ref ? s->this_picture_ref->coded_number : 0;
    int64_t t = int64_t(s->gop_picture_number) + session->timecode_frame_start;
    // Drop-frame counting skips two numbers each minute except every tenth. Ten minutes hold 17982
    // pictures and skip 18 numbers. Picture 1799 stays 1799 (00:00:59:29), picture 1800 becomes
    // 1802 (00:01:00:02), and picture 17982 becomes 18000 (00:10:00:00). For the first two
    // pictures of a ten-minute block the signed division truncates to 0, so nothing extra is
    // added.
    if (drop_frame) t += 2 * (9 * (t / 17982) + int32_t((t % 17982) - 2) / 1798);
    const uint64_t u = uint64_t(t);
    bitwriter_put_bits(w, 5, uint32_t((u / (fps * 3600)) % 24));
    bitwriter_put_bits(w, 6, uint32_t((u / (fps * 60)) % 60));
    bitwriter_put_bits(w, 1, 1);
    bitwriter_put_bits(w, 6, uint32_t((u / fps) % 60));
    bitwriter_put_bits(w, 6, uint32_t(u % fps));
    bitwriter_put_bits(w, 1, (s->flags & CodecFlag::ClosedGop) ? 1 : 0);
    bitwriter_put_bits(w, 1, 0);  // broken_link
}

void write_picture_coding_extension(MpegVideoState *s) {
    BitWriter *w = &s->bit_writer;
    put_start_code(w, 0x000001B5);
    bitwriter_put_bits(w, 4, 8);
    const bool predicted = s->picture_type == PictureType::Predicted || s->picture_type == PictureType::Bidirectional;
    // 15 marks a direction that the picture type doesn't use. Each f_code is written twice, once
    // for the horizontal and once for the vertical component, because this encoder uses one range
    // for both.
    const uint32_t forward = predicted ? uint32_t(s->forward_f_code) : 15;
    const uint32_t backward = s->picture_type == PictureType::Bidirectional ? uint32_t(s->backward_f_code) : 15;
    bitwriter_put_bits(w, 4, forward);
    bitwriter_put_bits(w, 4, forward);
    bitwriter_put_bits(w, 4, backward);
    bitwriter_put_bits(w, 4, backward);
    bitwriter_put_bits(w, 2, uint32_t(s->intra_dc_precision));
    bitwriter_put_bits(w, 2, uint32_t(s->picture_structure));
    const int top_first =
        !s->progressive_sequence && s->this_picture_ref ? (s->this_picture_ref->picture.top_field_first ? 1 : 0) : 0;
    bitwriter_put_bits(w, 1, uint32_t(top_first));
    // The state is updated along with the header because the macroblock writer reads this value to
    // decide whether to write motion-type and DCT-type bits. If the two differed, a decoder would
    // lose its place in the macroblock layer.
    s->frame_pred_frame_dct = s->progressive_sequence ? 1 : 0;
    bitwriter_put_bits(w, 1, uint32_t(s->frame_pred_frame_dct));
    bitwriter_put_bits(w, 1, s->concealment_vectors ? 1 : 0);
    bitwriter_put_bits(w, 1, s->nonlinear_quantiser ? 1 : 0);
    bitwriter_put_bits(w, 1, s->intra_vlc_format ? 1 : 0);
    bitwriter_put_bits(w, 1, s->alternate_scan ? 1 : 0);
    bitwriter_put_bits(w, 1, s->repeat_first_field ? 1 : 0);
    s->progressive_frame = s->progressive_sequence ? 1 : 0;
    // The 4:2:0 chroma type has to equal progressive_frame, and for other chroma formats it is 0.
    bitwriter_put_bits(w, 1, s->chroma_format == 1 ? uint32_t(s->progressive_sequence ? 1 : 0) : 0);
    bitwriter_put_bits(w, 1, uint32_t(s->progressive_frame));
    bitwriter_put_bits(w, 1, 0);  // composite_display_flag
}

}  // namespace

// First looks for the nearest of the eight standard codes. An exact match, or a compliance level
// of Normal or above, ends the search there, so the result may carry a non-zero error that the
// caller must check. An inexact MPEG-2 result is always a plain standard code without an
// extension.
Mpeg12FrameRate mpeg12_encoder_find_frame_rate(Ratio time_base, int compliance_level, bool mpeg2) {
    Mpeg12FrameRate best{1, 0, 0, INT64_MAX};
    const int64_t tn = time_base.num, td = time_base.den;
    // Both rates are brought to a common integer scale, so zero means exactly equal, with no
    // rounding. For time base 1001/30000 and entry 30000/1001, both products are 30030000. The
    // factor 1001 / r.den is exact for denominators 1 and 1001.
    auto error_of = [&](int code, int n, int d) {
        const Ratio r = mpeg12_frame_rates[code];
        // |rn (n + 1) tn (1001 / rd) - 1001 (d + 1) td|: stated rate against 1 / time base.
        const int64_t e = int64_t(r.num) * (n + 1) * tn * (1001 / r.den) - 1001 * int64_t(d + 1) * td;
        return e < 0 ? -e : e;
    };
    for (int code = 1; code <= 8; code++) {
        const int64_t e = error_of(code, 0, 0);
        if (e < best.error) best = {code, 0, 0, e};
    }
    if (best.error == 0 || compliance_level >= ComplianceLevel::Normal) return best;
    // MPEG-2 states further rates in its own syntax: a standard code times
    // (n + 1) / (d + 1). Codes 9-13 exist only by convention, and decoders
    // differ about them.
    // The smallest factor wins, then the lower code.
    if (mpeg2) {
        // Code 0 means nothing found yet, as real codes start at 1. The loops cover all that the
        // 2-bit n and 5-bit d can state. Time base 2/25 matches 25 with n = 0 and d = 1, and that
        // beats 50 with d = 3 because the sum n + d is smaller.
        Mpeg12FrameRate found{0, 0, 0, 0};
        for (int code = 1; code <= 8; code++)
            for (int n = 0; n < 4; n++)
                for (int d = 0; d < 32; d++)
                    if (error_of(code, n, d) == 0 &&
                        (found.code == 0 || n + d < found.extension_n + found.extension_d))
                        found = {code, n, d, 0};
        if (found.code) return found;
    }
    for (int code = 9; code <= 13 && !mpeg2; code++) {
        const int64_t e = error_of(code, 0, 0);
        if (e < best.error) best = {code, 0, 0, e};
    }
    return best;
}

// Settles rate, profile, level and size limits first, then runs the shared set-up, and last stores
// the rate in the state it created. The early returns need no clean-up because nothing has been
// allocated by then.
int mpeg1_encoder_init(CodecSession *session) {
    const bool mpeg2 = session->codec_id == CodecIdentifier::Mpeg2Video ||
                       (session->codec && session->codec->id == CodecIdentifier::Mpeg2Video);
    // What the stream's headers cannot state is refused before anything is allocated.
    const Mpeg12FrameRate rate = mpeg12_encoder_find_frame_rate(session->time_base, session->compliance_level, mpeg2);
    if (rate.error != 0) {
        // From Unofficial upwards an inexact rate is an error. Lower compliance levels go on with
        // the nearest rate, and the rate control is then reopened to match it below.
        if (session->compliance_level >= ComplianceLevel::Unofficial) {
            log_message(session, LogLevel::Error,
                        "%d/%d pictures per second is not a rate MPEG-%d video can state; the nearest is %d/%d\n",
                        session->time_base.den, session->time_base.num, mpeg2 ? 2 : 1,
                        mpeg12_frame_rates[rate.code].num, mpeg12_frame_rates[rate.code].den);
            return -1;
        }
        log_message(session, LogLevel::Info, "%d/%d pictures per second coded as %d/%d\n", session->time_base.den,
                    session->time_base.num, mpeg12_frame_rates[rate.code].num, mpeg12_frame_rates[rate.code].den);
    }
    const int layout = session->pixel_layout;
    const int chroma_format = (layout == PixelLayout::Planar422 || layout == PixelLayout::FullRange422) ? 2 : 1;
    if (mpeg2) {
        if (session->profile == PROFILE_UNSET) {
            // Level numbers mean different things in different profiles, so a level alone can't be
            // interpreted and is refused.
            if (session->level != LEVEL_UNSET) {
                log_message(session, LogLevel::Error, "a level is given without a profile\n");
                return -1;
            }
            session->profile = chroma_format == 1 ? 4 : 0;
        }
        if (session->level == LEVEL_UNSET) {
            if (session->profile == 0) {
                session->level = session->width <= 720 && session->height <= 608 ? 5 : 2;
            } else {
                if (session->profile != 1 && chroma_format != 1) {
                    log_message(session, LogLevel::Error,
                                "profile %d codes only 4:2:0; 4:2:2 needs the 4:2:2 or the high profile\n",
                                session->profile);
                    return -1;
                }
                // Picks the lowest level that holds the picture size: 720x576 gets 8, 1280x720
                // gets 6 and 1920x1080 gets 4. A level set by the caller is kept.
                session->level = session->width <= 720 && session->height <= 576 ? 8
                                 : session->width <= 1440                        ? 6
                                                                                 : 4;
            }
        }
        if (session->width > 16383 || session->height > 16383) {
            log_message(session, LogLevel::Error, "MPEG-2 codes sizes up to 16383x16383, not %dx%d\n", session->width,
                        session->height);
            return -1;
        }
    } else if (session->dc_precision != 0) {
        log_message(session, LogLevel::Error, "MPEG-1 codes intra DC with 8 bits only (no higher DC precision)\n");
        return -1;
    } else if (session->width > 4095 || session->height > TALL_PICTURE_LINES) {
        // MPEG-1 has neither size extensions nor slice rows past 175.
        log_message(session, LogLevel::Error, "MPEG-1 codes sizes up to 4095x%d, not %dx%d; MPEG-2 codes larger ones\n",
                    TALL_PICTURE_LINES, session->width, session->height);
        return -1;
    }
    // The drop-frame arithmetic in the group header is built on 30 nominal pictures per second, so
    // it gives correct time codes for this rate only.
    if ((session->flags2 & CodecFlag2::DropFrameTimecode) && rate.code != 4) {
        log_message(session, LogLevel::Error, "drop-frame time codes need 30000/1001 pictures per second\n");
        return -1;
    }

    if (block_video_encoder_init(session) < 0) return -1;
    MpegVideoState *s = static_cast<MpegVideoState *>(session->private_state);
    s->frame_rate_code = rate.code;
    s->frame_rate_extension[0] = rate.extension_n;
    s->frame_rate_extension[1] = rate.extension_d;
    if (rate.error != 0) {
        // The decoder's buffer fills at the stated rate, not the time base's:
        // the rate control plans and the buffer delays follow the stream.
        s->stated_picture_rate = stated_rate(rate.code, rate.extension_n, rate.extension_d);
        if (rate_control_open(s) < 0) {
            // The shared set-up has already succeeded here, so a failure must release it before
            // returning.
            block_video_encoder_close(session);
            return -1;
        }
    }
    return 0;
}

void mpeg1_encoder_init_tables(MpegVideoState *s) {
    mpeg_video_init_dc_scale(s);
    const bool mpeg1 = s->codec_id == CodecIdentifier::Mpeg1Video;
    // These limits match the escape forms in mpeg1_encoder_write_block: MPEG-1 escapes carry
    // levels up to 255 in size, MPEG-2 ones a signed 12-bit value.
    s->lowest_level = mpeg1 ? -255 : -2047;
    s->highest_level = mpeg1 ? 255 : 2047;
    // This call also builds the tables on first use. mpeg1_encoder_write_block reads them directly
    // without asking for them, so this set-up must run before any block is written.
    const Mpeg12EncoderTables &t = mpeg12_encoder_tables();
    s->vector_bit_cost = t.vector_bit_cost;
    s->range_code_by_vector = t.range_code_by_vector;
    const BlockVideoCodeLengths *inter =
        block_video_encoder_code_lengths(mpeg1 ? BlockVideoCodeTable::Mpeg1 : BlockVideoCodeTable::Mpeg2Inter);
    const BlockVideoCodeLengths *intra =
        s->intra_vlc_format ? block_video_encoder_code_lengths(BlockVideoCodeTable::Mpeg2Intra) : inter;
    if (inter && intra) {
        // Plain and last lengths share one table because the block's end has a code of its own, so
        // a coefficient costs the same whether or not it is the last. If either table is
        // unavailable, these fields keep their earlier values.
        s->intra_code_lengths = s->intra_last_code_lengths = intra->plain;
        s->inter_code_lengths = s->inter_last_code_lengths = inter->plain;
        s->escape_code_length = inter->escape;
    }
}

// Opens each coded picture and leaves the writer just after the first slice header, ready for
// macroblocks. The second parameter is ignored; the index comes from the state. Only key pictures
// repeat the sequence and group headers, so decoding can start at them.
void mpeg1_encoder_write_picture_header(MpegVideoState *s, int) {
    BitWriter *w = &s->bit_writer;
    const bool mpeg2 = s->codec_id == CodecIdentifier::Mpeg2Video;
    s->packet_start = w->write_pointer;
    if (is_key_picture(s)) {
        write_sequence_header(s);
        write_group_of_pictures(s);
    }
    put_start_code(w, 0x00000100);
    // Display position within the group, modulo 1024.
    bitwriter_put_bits(w, 10, uint32_t(s->coded_picture_index - s->gop_picture_number) & 1023);
    bitwriter_put_bits(w, 3, uint32_t(s->picture_type));
    // Remembers where the delay field lies so that it can be filled in later. The 13 bits after
    // the start code put the field's first bit 5 bits into this byte, so the 16 bits touch three
    // bytes. 0xFFFF stands for an unspecified delay.
    s->vbv_delay_position = w->start + bitwriter_bit_count(w) / 8;
    bitwriter_put_bits(w, 16, 0xFFFF);
    if (s->picture_type == PictureType::Predicted || s->picture_type == PictureType::Bidirectional) {
        bitwriter_put_bits(w, 1, 0);
        // MPEG-2 moves the real ranges to the picture coding extension and requires the value 7
        // here.
        bitwriter_put_bits(w, 3, mpeg2 ? 7 : uint32_t(s->forward_f_code));
    }
    if (s->picture_type == PictureType::Bidirectional) {
        bitwriter_put_bits(w, 1, 0);
        bitwriter_put_bits(w, 3, mpeg2 ? 7 : uint32_t(s->backward_f_code));
    }
    bitwriter_put_bits(w, 1, 0);  // extra_bit_picture
    // MPEG-1 has no motion-type or DCT-type bits, so 1 makes the macroblock writer omit them. For
    // MPEG-2 the extension replaces this value.
    s->frame_pred_frame_dct = 1;
    if (mpeg2) write_picture_coding_extension(s);

    if (s->flags & CodecFlag::SvcdScanOffset) {
        put_start_code(w, 0x000001B2);
        static constexpr uint8_t PLACEHOLDER[14] = {0x10, 0x0E, 0x00, 0x80, 0x81, 0x00, 0x80,
                                                    0x81, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        for (uint8_t byte : PLACEHOLDER) bitwriter_put_bits(w, 8, byte);
    }
    s->macroblock_y = 0;
    mpeg1_encoder_write_slice_header(s);
}

// Up to 2800 lines there are 175 rows, and the last, row 174, uses 0x1AF, the highest slice start
// code. In taller pictures row 200 becomes 0x149 (200 & 127 = 72) with extension 1. Three
// extension bits reach row 1023, enough for 16383 lines.
void mpeg1_encoder_write_slice_header(MpegVideoState *s) {
    BitWriter *w = &s->bit_writer;
    const int row = s->macroblock_y;
    const bool tall = s->height > TALL_PICTURE_LINES;
    // Tall pictures give the row's low 7 bits in the start code, the rest in
    // slice_vertical_position_extension.
    put_start_code(w, 0x00000101 + uint32_t(tall ? (row & 127) : row));
    if (tall) bitwriter_put_bits(w, 3, uint32_t(row >> 7));
    bitwriter_put_bits(w, 5, uint32_t(mpeg12_encoder_quantiser_code(s)));
    bitwriter_put_bits(w, 1, 0);  // extra_bit_slice
}
