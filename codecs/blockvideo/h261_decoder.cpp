// H.261 decoding: picture header, groups of blocks, macroblocks and blocks.
#include "codecs/blockvideo/h261_decoder.h"

#include <cstring>
#include <initializer_list>

#include "codec/codec_id.h"
#include "codec/media_enums.h"
#include "codec/picture_pool.h"
#include "codec/pixel_layout.h"
#include "codecs/blockvideo/blockvideo_codecs.h"
#include "codecs/blockvideo/h261_tables.h"
#include "codecs/blockvideo/mpeg_video_core.h"
#include "util/log.h"

namespace {

// Each packet is decoded into one picture by h261_decoder_decode_packet, which reads the picture
// header, remakes the state if the size changed, and then lets decode_groups walk the groups with
// decode_macroblock and decode_block. Position, quantiser, vector predictor and bit reader all
// live in the shared H261State, so the order of calls matters: a position is set before a
// macroblock is reconstructed, and reconstruction comes before skipped neighbours are filled.
// Damage ends a group rather than the picture; macroblock_done records what was reconstructed, and
// fill_missing supplies the rest from the previous picture.
constexpr uint32_t PICTURE_START_CODE = 0x00010;  // 20 bits
// decode_groups leaves the group on any nonzero result, so an ended group and a damaged one both
// lead on to the next group.
constexpr int GROUP_ENDED = 1;
constexpr int MACROBLOCK_ERROR = -1;

// 18 macroblock rows is the 352x288 size with groups 1 to 12; the smaller size uses just 1, 3 and
// 5, so its last number is 5, not 3.
int last_group_number(const H261State *h) { return h->s.macroblock_rows == 18 ? 12 : 5; }

// At the smaller size an even number must be refused: set_position would put it at column 11 or
// beyond, outside a picture 11 macroblocks wide.
bool group_number_valid(const H261State *h, int gn) {
    if (h->s.macroblock_rows == 18) return gn >= 1 && gn <= 12;
    return gn == 1 || gn == 3 || gn == 5;
}

// Block positions and output planes at macroblock_x, macroblock_y.
void place_macroblock(MpegVideoState *s) { mpeg_video_place_macroblock(s, s->macroblock_x, s->macroblock_y); }

// Places the current macroblock at zero-based address a of the current group.
void set_position(H261State *h, int a) {
    MpegVideoState *s = &h->s;
    // Groups lie two abreast, each 11 macroblocks wide and 3 high, odd numbers on the left. Group
    // 4 with a = 13 gives g = 3, so x = 2 + 11 = 13 and y = 3 + 1 = 4.
    const int g = h->gob_number - 1;
    s->macroblock_x = a % 11 + (g % 2) * 11;
    s->macroblock_y = (g / 2) * 3 + a / 11;
    place_macroblock(s);
}

// The index here uses macroblock_columns, as in fill_missing, whereas the macroblock type array is
// indexed with macroblock_pitch; the two must not be mixed.
void mark_done(H261State *h) {
    h->macroblock_done[h->s.macroblock_y * h->s.macroblock_columns + h->s.macroblock_x] = 1;
}

// Expects the position to be placed and macroblock_is_intra to be 0 already; both callers see to
// that. A zero vector and -1 for each block's last position describe a plain copy of the previous
// picture.
void reconstruct_skipped(H261State *h) {
    MpegVideoState *s = &h->s;
    for (int i = 0; i < 6; i++) s->last_coded_position[i] = -1;
    s->vector_directions = VectorDirection::Forward;
    s->vector_layout = VectorLayout::Single;
    s->this_picture.macroblock_types[s->macroblock_x + s->macroblock_y * s->macroblock_pitch] =
        MacroblockType::Skip | MacroblockType::Size16x16 | MacroblockType::Forward;
    s->vectors[0][0][0] = s->vectors[0][0][1] = 0;
    s->macroblock_skipped = 1;
    // macroblock_type still holds the flags of the last macroblock parsed, and a leftover filter
    // bit would make this copy a filtered one.
    h->macroblock_type &= ~H261TypeFlag::LoopFilter;
    mpeg_video_reconstruct_macroblock(s, s->blocks);
    mark_done(h);
}

// GN, GQUANT and the spare bytes, at the reader (the start code already read).
int read_group_header(H261State *h) {
    BitReader *br = &h->s.bit_reader;
    // Nine bits are the 4-bit group number plus the 5-bit quantiser read next.
    if (bitreader_bits_left(br) < 9) return -1;
    const int gn = (int)bitreader_read(br, 4);
    const int gquant = (int)bitreader_read(br, 5);
    if (!group_number_valid(h, gn)) return -1;
    // GEI / GSPARE: bounded by the data.
    while (bitreader_bits_left(br) > 0 && bitreader_read1(br)) {
        if (bitreader_skip_checked(br, 8) < 0) return -1;
    }
    // The group number and quantiser are stored after the last check, so a refused header leaves
    // the state as it was. The reader has moved by then, which is why find_next_group seeks back.
    if (gquant == 0) return -1;
    h->gob_number = gn;
    h->s.quantiser = gquant;
    return 0;
}

// The next group start at or after the reader: first right here, then bit by
// bit from where the last group began. A picture start code ends the search
// (the next picture begins). 0 with the header read, or -1.
int find_next_group(H261State *h) {
    MpegVideoState *s = &h->s;
    BitReader *br = &s->bit_reader;
    // The start code is 16 bits of value 1. With number and quantiser it takes 25 bits, and at
    // least one more is needed for the flag that follows them.
    if (bitreader_bits_left(br) > 25 && bitreader_peek(br, 16) == 1) {
        const int start = bitreader_position(br);
        bitreader_skip(br, 16);
        if (read_group_header(h) == 0) return 0;
        bitreader_seek(br, start);
    }
    // After damage the reader may have run past the next start code, so the search goes back to
    // just after the last group header. A saved position beyond the reader, or a negative one, is
    // replaced by the current position.
    int position = bitreader_position(&s->slice_start_reader);
    if (position > bitreader_position(br) || position < 0) position = bitreader_position(br);
    bitreader_seek(br, position);
    while (bitreader_bits_left(br) > 25) {
        const uint32_t window = bitreader_peek(br, 20);
        if ((window >> 4) == 1) {
            // A group start code followed by number 0 is the same 20 bits as PICTURE_START_CODE.
            if ((window & 0xF) == 0) return -1;  // a picture start code
            const int start = bitreader_position(br);
            bitreader_skip(br, 16);
            if (read_group_header(h) == 0) return 0;
            // A start code with a bad header is stepped over by one bit, and the search goes on
            // from there.
            bitreader_seek(br, start);
        }
        bitreader_skip(br, 1);
    }
    return -1;
}

// Returns MACROBLOCK_ERROR so that a caller can log and give up in a single statement.
int log_macroblock_error(H261State *h, const char *what) {
    MpegVideoState *s = &h->s;
    log_message(s->session, LogLevel::Error, "%s at macroblock %d %d\n", what, s->macroblock_x, s->macroblock_y);
    log_message(s->session, LogLevel::Error, "error at macroblock %d\n",
                s->macroblock_x + s->macroblock_y * s->macroblock_pitch);
    return MACROBLOCK_ERROR;
}

// One block's coefficients into block (cleared before), as quantised levels.
int decode_block(H261State *h, int16_t *block, int n, int coded) {
    MpegVideoState *s = &h->s;
    BitReader *br = &s->bit_reader;
    const uint8_t *permutated = s->intra_scan.permutated;
    // pos is the scan index of the next coefficient to be placed, not of the last one written.
    int pos = 0;
    if (s->macroblock_is_intra) {
        int dc = (int)bitreader_read(br, 8);
        // The mask catches both 0 and 128, neither of which is a legal DC code.
        if ((dc & 0x7F) == 0) {
            log_message(s->session, LogLevel::Error, "illegal intra DC %d\n", dc);
            return log_macroblock_error(h, "illegal intra DC");
        }
        // The level 128 is sent as 255, because its own bit pattern is refused above.
        if (dc == 255) dc = 128;
        block[0] = (int16_t)dc;
        pos = 1;
        if (!coded) {
            s->last_coded_position[n] = 0;
            return 0;
        }
    } else {
        if (!coded) {
            s->last_coded_position[n] = -1;
            return 0;
        }
        // The first coefficient's short form 1s for run 0 level 1 (10 would otherwise be the end of block).
        if (bitreader_peek(br, 1)) {
            // Two bits are taken and the lower one is the sign: 10 gives +1 and 11 gives -1.
            const int sign = (int)bitreader_read(br, 2) & 1;
            block[permutated[0]] = (int16_t)(sign ? -1 : 1);
            pos = 1;
        }
    }
    const VlcTable *vlc = &h261_run_level.vlc;
    for (;;) {
        const int code = bitreader_read_vlc(br, vlc);
        if (code < 0) return log_macroblock_error(h, "illegal coefficient code");
        if (code == 0) break;  // end of block
        int run, level;
        // An escape carries a 6-bit run and a signed 8-bit level, so no separate sign bit follows
        // it as it does for a table code.
        if (code == H261_TCOEFF_ESCAPE) {
            run = (int)bitreader_read(br, 6);
            level = bitreader_read_signed(br, 8);
        } else {
            run = h261_tcoeff_runs[code];
            level = h261_tcoeff_levels[code];
            if (bitreader_read1(br)) level = -level;
        }
        // The run counts the zeros before this level: with pos 1 and run 2 the level lands at scan
        // index 3 and pos becomes 4. The check precedes the store, since 63 is the last index of
        // the block.
        pos += run;
        if (pos > 63) return log_macroblock_error(h, "coefficient run past the block end");
        block[permutated[pos]] = (int16_t)level;
        pos++;
    }
    s->last_coded_position[n] = pos - 1;
    return 0;
}

// An illegal code yields the predictor unchanged, so the macroblock goes on. Sums wrap by 32:
// predictor 12 with difference 7 gives 19, which becomes -13.
int read_vector_component(BitReader *br, const VlcTable *vlc, int predictor) {
    const int n = bitreader_read_vlc(br, vlc);
    if (n < 0) return predictor;
    int v = predictor;
    if (n) v += bitreader_read1(br) ? -n : n;
    if (v <= -16) v += 32;
    if (v >= 16) v -= 32;
    return v;
}

// 0 after a macroblock, GROUP_ENDED when the group ended (its rest filled),
// MACROBLOCK_ERROR for a damaged macroblock.
int decode_macroblock(H261State *h) {
    MpegVideoState *s = &h->s;
    BitReader *br = &s->bit_reader;
    const H261VlcTables &t = h261_vlc_tables();

    // Stuffing codes carry no address and are read past until a real code, a start code or an
    // error turns up.
    int code;
    do code = bitreader_read_vlc(br, &t.mba);
    while (code == H261_MBA_STUFFING);
    if (code == H261_MBA_START_CODE) {
        // The start code bits are now used up, so decode_groups must go straight to the group
        // header instead of searching for them.
        h->gob_start_code_skipped = 1;
        // current_mba counts from 1 while fill addresses count from 0, so the last decoded
        // macroblock's number is also the first missing address. From 30, addresses 30 to 32 are
        // filled.
        h261_decoder_fill_skipped(h, h->current_mba, 33);
        return GROUP_ENDED;
    }
    if (code < 0) {
        // With fewer than 8 bits left, an unreadable code is taken as the tail of the packet and
        // the group ends normally; otherwise it counts as damage, and the filling is left to
        // fill_missing.
        if (bitreader_bits_left(br) < 8) {
            h261_decoder_fill_skipped(h, h->current_mba, 33);
            return GROUP_ENDED;
        }
        log_message(s->session, LogLevel::Error, "illegal macroblock address code at bit %d\n",
                    bitreader_position(br));
        return MACROBLOCK_ERROR;
    }
    // Address codes count from 0, so code 0 means the very next macroblock.
    h->mba_diff = code + 1;
    h->current_mba += h->mba_diff;
    if (h->current_mba > 33) {
        log_message(s->session, LogLevel::Error, "macroblock address %d beyond the group\n", h->current_mba);
        return MACROBLOCK_ERROR;
    }
    set_position(h, h->current_mba - 1);

    const int type = bitreader_read_vlc(br, &t.mtype);
    if (type < 0) return log_macroblock_error(h, "illegal macroblock type");
    h->macroblock_type = h261_mtype_flags[type];
    if (h->macroblock_type & H261TypeFlag::Quantiser) mpeg_video_set_qscale(s, (int)bitreader_read(br, 5));
    s->macroblock_is_intra = (h->macroblock_type & H261TypeFlag::Intra) != 0;

    if (h->macroblock_type & H261TypeFlag::Vector) {
        // The predictor restarts at the first macroblock of each row of the group (1, 12 and 23)
        // and after skipped macroblocks. The encoder must reset at the same places or the vectors
        // drift apart.
        if (h->current_mba == 1 || h->current_mba == 12 || h->current_mba == 23 || h->mba_diff != 1)
            h->current_mv_x = h->current_mv_y = 0;
        h->current_mv_x = read_vector_component(br, &t.mvd, h->current_mv_x);
        h->current_mv_y = read_vector_component(br, &t.mvd, h->current_mv_y);
    } else {
        h->current_mv_x = h->current_mv_y = 0;
    }

    // An intra macroblock without a pattern has all six blocks coded, hence all six bits set.
    int cbp = 63;
    if (h->macroblock_type & H261TypeFlag::BlockPattern) {
        // Pattern 0 has no code: a quantiser change on an uncoded macroblock is damage.
        const int pattern = bitreader_read_vlc(br, &t.cbp);
        if (pattern < 0) return log_macroblock_error(h, "illegal coded block pattern");
        // Bit 5 belongs to block 0 and bit 0 to block 5, so a pattern of 32 means that just the
        // first block has coefficients.
        cbp = pattern + 1;
    }

    uint32_t *type_entry = &s->this_picture.macroblock_types[s->macroblock_x + s->macroblock_y * s->macroblock_pitch];
    s->macroblock_skipped = 0;
    if (s->macroblock_is_intra) {
        *type_entry = MacroblockType::Intra4x4;
    } else {
        *type_entry = MacroblockType::Size16x16 | MacroblockType::Forward;
        s->vector_directions = VectorDirection::Forward;
        s->vector_layout = VectorLayout::Single;
        // The predictor is kept in whole samples, while the shared vectors are in half samples.
        s->vectors[0][0][0] = 2 * h->current_mv_x;
        s->vectors[0][0][1] = 2 * h->current_mv_y;
    }

    if (s->macroblock_is_intra || (h->macroblock_type & H261TypeFlag::BlockPattern)) {
        // decode_block stores just the coefficients present in the data, so whatever the previous
        // macroblock left must be cleared first.
        s->dsp_kit.clear_six_blocks(s->blocks);
        for (int i = 0; i < 6; i++) {
            // Returning here skips mark_done, so fill_missing later replaces the damaged
            // macroblock with a copy.
            if (decode_block(h, s->blocks + 64 * i, i, (cbp >> (5 - i)) & 1) < 0) return MACROBLOCK_ERROR;
        }
    } else {
        for (int i = 0; i < 6; i++) s->last_coded_position[i] = -1;
    }

    mpeg_video_reconstruct_macroblock(s, s->blocks);
    mark_done(h);
    // Filling comes last because it overwrites the position, vectors, last coded positions, intra
    // flag and filter bit that the reconstruction above relies on. Going from macroblock 4 to 7,
    // the difference is 3 and addresses 4 and 5 are filled, which are macroblocks 5 and 6.
    h261_decoder_fill_skipped(h, h->current_mba - h->mba_diff, h->current_mba - 1);
    return 0;
}

// PSC, TR, PTYPE and the spare bytes. 0, or -1 when no picture starts here.
int decode_picture_header(H261State *h) {
    MpegVideoState *s = &h->s;
    BitReader *br = &s->bit_reader;
    uint32_t window = 0;
    for (;;) {
        if (bitreader_bits_left(br) <= 24) {
            log_message(s->session, LogLevel::Error, "bad picture start code\n");
            return -1;
        }
        // A 20-bit window slides one bit at a time, so the start code is found at any bit offset
        // and whatever precedes it is passed over.
        window = ((window << 1) | bitreader_read1(br)) & 0xFFFFF;
        if (window == PICTURE_START_CODE) break;
    }
    const int tr = (int)bitreader_read(br, 5);
    // The 5-bit reference replaces the low bits of the running number, and a smaller value means a
    // wrap. After 62 (low bits 30), a reference of 2 gives 34, then 66. An equal reference leaves
    // the number alone, so reading the same header twice is harmless.
    int number = (h->picture_number & ~31) | tr;
    if (tr < (h->picture_number & 31)) number += 32;
    h->picture_number = number;
    s->coded_picture_index = number;
    s->session->time_base = Ratio{1001, 30000};

    const int ptype = (int)bitreader_read(br, 6);
    // The fourth of the six type bits chooses the source format; the encoder writes it after three
    // zero bits.
    if (ptype & 0x4) {
        s->width = 352;
        s->height = 288;
        s->macroblock_columns = 22;
        s->macroblock_rows = 18;
    } else {
        s->width = 176;
        s->height = 144;
        s->macroblock_columns = 11;
        s->macroblock_rows = 9;
    }
    s->macroblock_count = s->macroblock_columns * s->macroblock_rows;
    // PEI / PSPARE: bounded by the data.
    while (bitreader_bits_left(br) > 0 && bitreader_read1(br)) bitreader_skip(br, 8);
    s->picture_type = PictureType::Predicted;
    // Zero is below any valid group number, so decode_groups always starts by looking for a group.
    h->gob_number = 0;
    return 0;
}

void decode_groups(H261State *h) {
    MpegVideoState *s = &h->s;
    while (h->gob_number < last_group_number(h)) {
        if (h->gob_start_code_skipped) {
            h->gob_start_code_skipped = 0;
            // The start code is already consumed here, so a bad header ends the groups of this
            // picture and the rest is filled in.
            if (read_group_header(h) < 0) return;
        } else if (find_next_group(h) < 0) {
            return;
        }
        // Saved just after the header, so that a search after damage rescans this group's data
        // without finding its own start code again.
        s->slice_start_reader = s->bit_reader;
        h->current_mba = 0;
        h->mba_diff = 0;
        h->current_mv_x = h->current_mv_y = 0;
        mpeg_video_set_qscale(s, s->quantiser);
        // The loop also runs once with current_mba at 33, so that the next group's start code can
        // be read as an address.
        while (h->current_mba <= 33) {
            const int r = decode_macroblock(h);
            if (r != 0) break;
        }
    }
}

// Macroblocks no group reached, or that a damaged group left, come from the
// previous picture, so the picture and the next reference are whole.
void fill_missing(H261State *h) {
    MpegVideoState *s = &h->s;
    s->macroblock_is_intra = 0;
    for (int y = 0; y < s->macroblock_rows; y++) {
        for (int x = 0; x < s->macroblock_columns; x++) {
            // Macroblocks already reconstructed, including those filled as skipped, are left
            // untouched.
            if (h->macroblock_done[y * s->macroblock_columns + x]) continue;
            s->macroblock_x = x;
            s->macroblock_y = y;
            place_macroblock(s);
            reconstruct_skipped(h);
        }
    }
}

}  // namespace

// An empty range does nothing. Otherwise the position is left on the last macroblock filled and
// the intra flag stays 0, so callers must be done with the current macroblock.
void h261_decoder_fill_skipped(H261State *h, int first, int end) {
    h->s.macroblock_is_intra = 0;
    for (int a = first; a < end; a++) {
        set_position(h, a);
        reconstruct_skipped(h);
    }
}

// The picture buffers are not allocated here but with the first packet, since the real size is
// known from the picture header.
int h261_decoder_init(CodecSession *session) {
    auto *h = static_cast<H261State *>(session->private_state);
    MpegVideoState *s = &h->s;
    s->session = session;
    s->width = session->coded_width;
    s->height = session->coded_height;
    s->output_format = MpegVideoFormat::H261;
    s->codec_id = session->codec->id;
    mpeg_video_defaults_for_decoding(s);
    s->no_reordering = 1;
    session->pixel_layout = PixelLayout::Planar420;
    h->gob_start_code_skipped = 0;
    if (h261_init_vlc() < 0) {
        log_message(session, LogLevel::Error, "H.261 code tables could not be built\n");
        return -1;
    }
    return 0;
}

// Returns the number of bytes used, or -1 on failure. A nonnegative result with *out_size at 0
// means that the packet was consumed without giving a picture.
int h261_decoder_decode_packet(CodecSession *session, Picture *out, int *out_size, const uint8_t *buf, int size) {
    auto *h = static_cast<H261State *>(session->private_state);
    MpegVideoState *s = &h->s;
    *out_size = 0;
    // No delayed pictures: an empty packet has nothing to give.
    if (size <= 0 || !buf) return -1;
    s->flags = session->flags;
    s->flags2 = session->flags2;
    // A flag left by the previous packet would make the first group be read without its start
    // code.
    h->gob_start_code_skipped = 0;

    // At most two passes: the first may find a new size and remake the state, and the second reads
    // the same packet again from its start.
    for (int attempt = 0;; attempt++) {
        if (bitreader_init(&s->bit_reader, buf, size) < 0) s->bit_reader = BitReader{};
        if (!s->context_ready && mpeg_video_allocate(s) < 0) return -1;
        if (decode_picture_header(h) < 0) {
            log_message(session, LogLevel::Error, "H.261 picture header decoding failed\n");
            return -1;
        }
        // The header, the allocation and the session must all agree on the size before any
        // decoding starts.
        if (s->width == s->allocated_width && s->height == s->allocated_height &&
            s->width == session->coded_width && s->height == session->coded_height)
            break;
        // A size that still disagrees after the state was remade is an error, which keeps this
        // from looping.
        if (attempt > 0) return -1;
        // A new size: the state is made again for it (the assembler is kept).
        FrameAssembler assembler = s->parse_state;
        // Detached so that the release does not free the buffer held by the saved copy, which is
        // put back afterwards.
        s->parse_state.buffer = nullptr;
        const int width = s->width, height = s->height;
        mpeg_video_release(s);
        s->parse_state = assembler;
        codec_session_set_dimensions(session, width, height);
        s->width = width;
        s->height = height;
    }
    mpeg_video_install_dequantisers(s);
    // A caller far behind, or asking for key pictures only, gets none: every
    // H.261 picture is predicted. The packet is one picture, used up whole.
    if (session->decode_urgency > DECODE_URGENCY_SKIP_ALL ||
        session->picture_discard_level >= DiscardLevel::KeyFramesOnly)
        return size;
    // A picture slot without planes is still unused and is taken again; otherwise a free one is
    // fetched from the pool.
    if (!s->this_picture_ref || s->this_picture_ref->picture.planes[0])
        s->this_picture_ref = &s->pictures[mpeg_video_find_free_picture(s, 0)];

    if (mpeg_video_begin_picture(s, session) < 0) return -1;
    // Every H.261 picture is predicted; none is a key picture.
    for (Picture *p : {&s->this_picture_ref->picture, &s->this_picture.picture}) {
        p->picture_type = s->picture_type;
        p->is_key = 0;
        // The timestamp is the running picture number, counted in the 1001/30000 time base set by
        // the header.
        p->pts = h->picture_number;
    }
    error_resilience_begin_picture(s);
    s->macroblock_x = s->macroblock_y = 0;
    // Must be cleared before the groups are read, or marks from the previous picture would keep
    // fill_missing from filling gaps.
    std::memset(h->macroblock_done, 0, sizeof h->macroblock_done);
    // Gives the search for the first group a starting point just after the picture header.
    s->slice_start_reader = s->bit_reader;

    decode_groups(h);
    fill_missing(h);

    mpeg_video_end_picture(s);
    *out = s->this_picture_ref->picture;
    mpeg_video_finish_output(s, out);
    *out_size = (int)sizeof(Picture);

    // At least one byte is reported so that the caller moves on, and a position within the last
    // ten bytes counts as the whole packet. For 100 bytes, position 91 gives 100 but position 90
    // stays 90.
    int pos = bitreader_position(&s->bit_reader) / 8;
    if (pos == 0) pos = 1;
    return pos + 10 > size ? size : pos;
}

int h261_decoder_close(CodecSession *session) {
    auto *h = static_cast<H261State *>(session->private_state);
    mpeg_video_release(&h->s);
    return 0;
}

// private_size must match H261State, since init, decode and close cast the session's private state
// to it.
Codec h261_decoder = {
    .name = "h261",
    .media_type = MediaType::Video,
    .id = CodecIdentifier::H261,
    .private_size = sizeof(H261State),
    .init = h261_decoder_init,
    .encode = nullptr,
    .close = h261_decoder_close,
    .decode =
        [](CodecSession *session, void *out, int *got, const uint8_t *in, int in_size) {
            return h261_decoder_decode_packet(session, static_cast<Picture *>(out), got, in, in_size);
        },
    .capabilities = 0,
    .next = nullptr,
    .flush = nullptr,
    .frame_rates = nullptr,
    .pixel_layouts = nullptr,
};
