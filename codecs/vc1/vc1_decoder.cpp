// Opening, the packet routine (unit splitting, the picture flow, reference
// rotation and the one-picture output delay) and closing.
#include "codecs/vc1/vc1_decoder.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "codec/codec_id.h"
#include "codec/media_enums.h"
#include "codec/picture_pool.h"
#include "codec/pixel_layout.h"
#include "codecs/vc1/vc1_state.h"
#include "codecs/vc1/vc1_stream.h"
#include "util/log.h"

namespace {

// Largest coded size taken (every level of the standard fits); the work
// buffers take about 20 bytes a sample.
constexpr int MAX_DIMENSION = 4096;

// The codec's private area holds just a pointer to the state; it is null after closing, which
// close and flush check for.
Vc1State *state_of(CodecSession *cs) { return *static_cast<Vc1State **>(cs->private_state); }

// Gives a frame the current coded size, grey.
void size_frame(Vc1State *s, Vc1Frame *f) {
    // The planes cover whole macroblocks plus the spare columns. At 1920x1080 the grid is 120 by
    // 68, so luma has 1088 rows at a distance of 1936.
    const size_t luma = size_t(s->luma_stride) * s->mb_rows * 16, chroma = size_t(s->chroma_stride) * s->mb_rows * 8;
    f->plane[0].assign(luma, 128);
    f->plane[1].assign(chroma, 128);
    f->plane[2].assign(chroma, 128);
    f->direct_mv.assign(size_t(s->mb_cols) * s->mb_rows * 2, 0);
    f->range_reduced = false;
    // The frame remembers the size it was made for. current_size compares it before prediction or
    // reuse, and output_frame crops by it when a frame is shown after the stream has changed size.
    f->width = s->coded_width;
    f->height = s->coded_height;
    f->luma_stride = s->luma_stride;
    f->chroma_stride = s->chroma_stride;
}

// Sizes every per-picture table for the coded size. Frames of an earlier
// size are resized when next decoded into; pictures that follow need a new
// key picture.
int setup_grid(Vc1State *s) {
    if (s->coded_width < 1 || s->coded_height < 1 || s->coded_width > MAX_DIMENSION ||
        s->coded_height > MAX_DIMENSION) {
        log_message(s->session, LogLevel::Error, "vc1: coded size %dx%d is not decoded\n", s->coded_width,
                    s->coded_height);
        return -1;
    }
    const int cols = (s->coded_width + 15) >> 4, rows = (s->coded_height + 15) >> 4;
    // With an unchanged grid the tables still fit and are kept. Going from 1080 to 1088 lines
    // leaves 68 macroblock rows, so just the grey frame is remade; the references then fail
    // current_size by their height.
    if (cols == s->mb_cols && rows == s->mb_rows && !s->grey.plane[0].empty()) {
        if (s->grey.width != s->coded_width || s->grey.height != s->coded_height) size_frame(s, &s->grey);
        return 0;
    }
    try {
        // The grid and row distances must be set before size_frame runs, as it sizes its planes
        // from them.
        s->mb_cols = cols;
        s->mb_rows = rows;
        // One macroblock of spare columns: a reference fetch is 19 samples
        // wide (9 for chroma) and shares the picture's row distance.
        s->luma_stride = cols * 16 + 16;
        s->chroma_stride = cols * 8 + 8;
        // Six blocks per macroblock, four luma and two chroma, in the numbering of
        // vc1_block_index.
        const size_t mbs = size_t(cols) * rows, blocks = mbs * 6;
        for (auto *p : {&s->mv_type_plane, &s->direct_plane, &s->skip_plane, &s->acpred_plane, &s->overflags_plane})
            p->assign(mbs, 0);
        s->dc_values.assign(blocks, 0);
        s->ac_values.assign(blocks * 16, 0);
        s->block_intra.assign(blocks, 0);
        s->coded_flags.assign(blocks, 0);
        s->smooth.assign(blocks, 0);
        // Four vectors per macroblock with two components each.
        s->mv_forward.assign(mbs * 4 * 2, 0);
        s->mv_backward.assign(mbs * 4 * 2, 0);
        s->mb_quant.assign(mbs, 0);
        size_frame(s, &s->grey);
        s->unclamped[0].assign(s->grey.plane[0].size(), 0);
        s->unclamped[1].assign(s->grey.plane[1].size(), 0);
        s->unclamped[2].assign(s->grey.plane[2].size(), 0);
        s->scratch.assign(size_t(s->luma_stride) * 24 + 64, 0);
        s->scratch2.assign(size_t(s->luma_stride) * 40 + 64, 0);
    } catch (const std::bad_alloc &) {
        log_message(s->session, LogLevel::Error, "vc1: out of memory for %dx%d\n", s->coded_width, s->coded_height);
        // A zero grid cannot equal a real one, so the next call allocates again instead of
        // returning early with tables that are only partly sized.
        s->mb_cols = s->mb_rows = 0;
        return -1;
    }
    // The last reference, when not yet shown, stays for output only.
    s->prev_anchor = -1;
    return 0;
}

// Tells whether a frame can serve as reference or target at the present size. A frame that was
// never allocated fails through its empty plane.
bool current_size(const Vc1State *s, const Vc1Frame &f) {
    return f.width == s->coded_width && f.height == s->coded_height && f.luma_stride == s->luma_stride &&
           !f.plane[0].empty();
}

// Walks the start-code units of buf, calling unit(code, body, size).
template <typename Unit>
int walk_units(const uint8_t *buf, int size, Unit unit) {
    // A unit is the three-byte prefix, a code byte and the body up to the next start code. The
    // bytes 00 00 01 0F aa bb 00 00 01 0E cc give unit(0x0F, aa bb, 2) and then unit(0x0E, cc, 1).
    // Units without a body are passed over, and a negative result from the callback stops the
    // walk.
    const uint8_t *end = buf + size;
    for (const uint8_t *p = vc1_find_start_code(buf, end); p < end;) {
        const uint8_t *body = p + 4;
        const uint8_t *next = vc1_find_start_code(body, end);
        if (next - body > 0 && unit(p[3], body, int(next - body)) < 0) return -1;
        p = next;
    }
    return 0;
}

// Reads the headers that must be known before the first picture. WMV3 has bare sequence header
// bits, and its size comes from the session; the advanced profile has start-code units and needs
// both a sequence header and an entry point.
int read_extra_data(Vc1State *s) {
    CodecSession *cs = s->session;
    const uint8_t *extra = cs->extra_data;
    const int size = cs->extra_data_size;
    if (!extra || size <= 0) {
        log_message(cs, LogLevel::Error, "vc1: no sequence header\n");
        return -1;
    }
    if (!s->advanced_codec) {
        BitReader br;
        bitreader_init(&br, extra, size);
        if (vc1_read_sequence_header(s, &br) < 0) return -1;
        if (s->profile == 3) {
            log_message(cs, LogLevel::Error, "vc1: an advanced-profile header in a WMV3 stream\n");
            return -1;
        }
        // Running past the end is reported but accepted; the header values read so far stay in
        // use.
        if (bitreader_overread(&br))
            log_message(cs, LogLevel::Info, "vc1: the sequence header runs %d bits past its extra data\n",
                        -bitreader_bits_left(&br));
        s->coded_width = cs->width;
        s->coded_height = cs->height;
        s->display_width = cs->width;
        s->display_height = cs->height;
        return 0;
    }
    if (size < 16) {
        log_message(cs, LogLevel::Error, "vc1: extra data of %d bytes is too short\n", size);
        return -1;
    }
    // Unescaping removes bytes and adds none, so a buffer of the input size holds any unit, with
    // eight spare bytes behind it.
    std::vector<uint8_t> unit_buf(size_t(size) + 8, 0);
    // A start code begins with a zero byte, so a non-zero first byte cannot belong to one and is
    // stepped over.
    const int skip = extra[0] ? 1 : 0;
    const int r = walk_units(extra + skip, size - skip, [&](int code, const uint8_t *body, int n) {
        if (code != Vc1StartCode::Sequence && code != Vc1StartCode::EntryPoint) return 0;
        // An entry point is read in the light of the sequence header, so one that comes before it
        // is ignored.
        if (code == Vc1StartCode::EntryPoint && !s->have_sequence) return 0;
        const int len = vc1_unescape(body, n, unit_buf.data());
        BitReader br;
        bitreader_init(&br, unit_buf.data(), len);
        if (code == Vc1StartCode::Sequence) {
            if (vc1_read_sequence_header(s, &br) < 0) return -1;
            if (s->profile != 3) {
                log_message(cs, LogLevel::Error, "vc1: a simple or main profile header behind a start code\n");
                return -1;
            }
            return 0;
        }
        return vc1_read_entry_point(s, &br);
    });
    if (r < 0) return -1;
    if (!s->have_sequence || !s->have_entry) {
        log_message(cs, LogLevel::Error, "vc1: extra data without both a sequence header and an entry point\n");
        return -1;
    }
    return 0;
}

// Also the failure path of open_common, so it has to cope with a state that is only partly set up.
// A held picture goes back to the session before the state that describes it is deleted.
int vc1_decoder_close(CodecSession *cs) {
    Vc1State *s = state_of(cs);
    if (!s) return 0;
    if (s->have_output) cs->release_picture(cs, &s->output);
    delete s;
    *static_cast<Vc1State **>(cs->private_state) = nullptr;
    return 0;
}

int open_common(CodecSession *cs, bool advanced) {
    auto *s = new (std::nothrow) Vc1State();
    if (!s) return -1;
    *static_cast<Vc1State **>(cs->private_state) = s;
    // The state is already stored in the session here, which lets each later failure clean up
    // through vc1_decoder_close.
    s->session = cs;
    s->advanced_codec = advanced;
    s->tables = vc1_code_tables();
    auto fail = [&] {
        vc1_decoder_close(cs);
        return -1;
    };
    if (!s->tables) {
        log_message(cs, LogLevel::Error, "vc1: code tables could not be built\n");
        return fail();
    }
    cs->pixel_layout = PixelLayout::Planar420;
    if (dsp_kit_init(&s->dsp, cs) < 0) return fail();
    // The kit fills the VC-1 slots only when their unit is linked in; naming
    // it here links it (the call itself then never runs).
    if (!s->dsp.vc1_inverse_8x8) dsp_kit_init_vc1(&s->dsp, cs);
    // The order matters: setup_grid works from the coded size that read_extra_data fills in.
    if (read_extra_data(s) < 0 || setup_grid(s) < 0) return fail();
    if (s->loop_filter)
        log_message(cs, LogLevel::Error, "vc1: the stream uses the in-loop filter, which is not applied here\n");
    // A stream that may hold B pictures also turns on the one-picture delay in vc1_decode_packet.
    cs->max_consecutive_b_frames = s->max_b_frames;
    cs->has_reordered_frames = s->max_b_frames > 0;
    cs->coded_width = s->coded_width;
    cs->coded_height = s->coded_height;
    picture_set_defaults(&s->output);
    return 0;
}

// The two codecs share everything but this flag, which selects how extra data and packets are
// split and unescaped.
int wmv3_open(CodecSession *cs) { return open_common(cs, false); }
int vc1_open(CodecSession *cs) { return open_common(cs, true); }

// Copies frame f into the session's picture, expanded when range-reduced.
int output_frame(Vc1State *s, int f, int picture_type, Picture *out, int *got) {
    CodecSession *cs = s->session;
    const Vc1Frame &fr = s->frames[f];
    // The display size is limited to the size of the frame itself, not of the stream, because a
    // delayed frame may date from before a size change.
    const int w = std::min(s->display_width > 0 ? s->display_width : fr.width, fr.width);
    const int h = std::min(s->display_height > 0 ? s->display_height : fr.height, fr.height);
    // The decoder holds one output picture at a time, and the previous one is given back here.
    // Clearing have_output first keeps a failed acquire from leading to a second release later.
    if (s->have_output) cs->release_picture(cs, &s->output);
    s->have_output = false;
    if (cs->width != w || cs->height != h) codec_session_set_dimensions(cs, w, h);
    s->output.is_reference = 0;
    if (cs->acquire_picture(cs, &s->output) < 0) {
        log_message(cs, LogLevel::Error, "vc1: no picture could be had\n");
        return -1;
    }
    s->have_output = true;
    for (int p = 0; p < 3; p++) {
        // Chroma sizes round up, so a width of 5 has 3 chroma samples.
        const int pw = p ? (w + 1) >> 1 : w, ph = p ? (h + 1) >> 1 : h;
        const int stride = p ? fr.chroma_stride : fr.luma_stride;
        for (int y = 0; y < ph; y++) {
            const uint8_t *src = fr.plane[p].data() + size_t(y) * stride;
            uint8_t *dst = s->output.planes[p] + ptrdiff_t(y) * s->output.line_sizes[p];
            if (!fr.range_reduced) {
                std::memcpy(dst, src, size_t(pw));
            } else {
                // Doubles the distance from mid-grey: 100 becomes 72, while 200 would become 272
                // and is held at 255.
                for (int x = 0; x < pw; x++) dst[x] = uint8_t(std::clamp((src[x] - 128) * 2 + 128, 0, 255));
            }
        }
    }
    s->output.picture_type = picture_type;
    s->output.is_key = picture_type == PictureType::Intra;
    *out = s->output;
    *got = int(sizeof(Picture));
    return 0;
}

// The picture's bits, unescaped for the advanced profile, in buf; entry
// points met on the way are read.
int picture_payload(Vc1State *s, const uint8_t *data, int size, std::vector<uint8_t> &buf, int *length) {
    // Returns 0 with the bits in buf, 1 when the packet had headers but no picture, and -1 on
    // failure. The length stays -1 until a frame unit is met, which is how the two first cases are
    // told apart.
    buf.assign(size_t(size) + 8, 0);
    if (!s->advanced_codec) {
        std::memcpy(buf.data(), data, size_t(size));
        *length = size;
        return 0;
    }
    *length = -1;
    if (size >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 1) {
        // Entry points are unescaped into a buffer of their own, so one that follows the frame
        // unit does not overwrite the picture bits in buf.
        std::vector<uint8_t> unit(size_t(size) + 8, 0);
        const int r = walk_units(data, size, [&](int code, const uint8_t *body, int n) {
            switch (code) {
                case Vc1StartCode::Frame:
                    *length = vc1_unescape(body, n, buf.data());
                    return 0;
                case Vc1StartCode::EntryPoint: {
                    const int len = vc1_unescape(body, n, unit.data());
                    BitReader br;
                    bitreader_init(&br, unit.data(), len);
                    if (vc1_read_entry_point(s, &br) < 0) return -1;
                    // An entry point may change the coded size, so the tables are brought up to
                    // date before the picture is decoded.
                    return setup_grid(s);
                }
                case Vc1StartCode::Slice:
                    log_message(s->session, LogLevel::Error, "vc1: slices are not decoded\n");
                    return -1;
                case Vc1StartCode::Field:
                    log_message(s->session, LogLevel::Error, "vc1: field pictures are not decoded\n");
                    return -1;
                default: return 0;
            }
        });
        if (r < 0) return -1;
        if (*length < 0) return 1;  // headers only
        return 0;
    }
    // Without start codes the packet is a single frame body, and in an interlaced stream its top
    // two bits decide whether it is a field picture.
    if (s->interlace && (data[0] & 0xC0) == 0xC0) {
        log_message(s->session, LogLevel::Error, "vc1: field pictures are not decoded\n");
        return -1;
    }
    *length = vc1_unescape(data, size, buf.data());
    return 0;
}

// Two references can occupy at most two of the three frames, so the loop finds a free one. A B
// picture decoded there does not become a reference, and the next picture can take the same frame.
int free_frame(const Vc1State *s) {
    for (int i = 0; i < 3; i++)
        if (i != s->last_anchor && i != s->prev_anchor) return i;
    return 0;
}

// Decodes one packet into a free frame, then outputs and rotates the references. Returns the
// packet size when it was used up, 0 for an empty packet and -1 on failure. A packet with headers
// alone is used up without giving a picture.
int vc1_decode_packet(CodecSession *cs, void *out_picture, int *got, const uint8_t *data, int size) {
    Vc1State *s = state_of(cs);
    Picture *out = static_cast<Picture *>(out_picture);
    const bool delayed = s->max_b_frames > 0;
    if (!data || size <= 0) {
        // An empty packet asks for what is still delayed: the last reference, once. The drained
        // flag stops repeats until another reference is decoded.
        if (delayed && s->last_anchor >= 0 && !s->drained) {
            s->drained = true;
            if (output_frame(s, s->last_anchor, s->frame_kind[s->last_anchor], out, got) < 0) return -1;
        }
        return 0;
    }
    std::vector<uint8_t> buf;
    int length = 0;
    const int payload = picture_payload(s, data, size, buf, &length);
    if (payload < 0) return -1;
    if (payload > 0) return size;
    bitreader_init(&s->br, buf.data(), length);
    if ((s->profile == 3 ? vc1_read_advanced_picture_header(s) : vc1_read_picture_header(s)) < 0) return -1;
    if (bitreader_overread(&s->br)) {
        log_message(cs, LogLevel::Error, "vc1: picture header runs past its packet\n");
        return -1;
    }
    const int kind = s->picture_kind;
    const bool intra = kind == Vc1PictureKind::I || s->bi_picture;
    if (!s->rtm_flag && kind != Vc1PictureKind::I) return -1;
    // A B picture needs both references at the present size; a BI picture is intra coded and needs
    // neither.
    if (kind == Vc1PictureKind::B && !s->bi_picture &&
        (s->prev_anchor < 0 || s->last_anchor < 0 || !current_size(s, s->frames[s->prev_anchor]) ||
         !current_size(s, s->frames[s->last_anchor])))
        return -1;
    // A reference of an earlier coded size is not predicted from.
    const bool have_reference = s->last_anchor >= 0 && current_size(s, s->frames[s->last_anchor]);

    s->current = free_frame(s);
    Vc1Frame &f = s->frames[s->current];
    if (!current_size(s, f)) size_frame(s, &f);
    s->reference_usable = have_reference;
    s->damaged = false;
    // Zero makes read_ac fetch the mode 3 field widths again at the first such escape of this
    // picture.
    s->escape3_level_bits = 0;
    s->escape3_run_bits = 0;
    std::fill(s->smooth.begin(), s->smooth.end(), 0);
    if (s->skipped_picture) {
        // A copy of the last reference, or a grey picture when there is none.
        const Vc1Frame &ref = have_reference ? s->frames[s->last_anchor] : s->grey;
        for (int p = 0; p < 3; p++) f.plane[p] = ref.plane[p];
        f.range_reduced = ref.range_reduced;
        std::fill(f.direct_mv.begin(), f.direct_mv.end(), int16_t(0));
    } else {
        f.range_reduced = s->range_reduced_frame != 0;
        if (intra)
            vc1_decode_intra_picture(s);
        else if (kind == Vc1PictureKind::P)
            vc1_decode_p_picture(s);
        else
            vc1_decode_b_picture(s);
        vc1_smooth_picture(s);
    }
    // A BI picture sent as B is still reported as bidirectional, though it is decoded by the intra
    // routine.
    const int picture_type = intra && kind != Vc1PictureKind::B ? PictureType::Intra
                             : kind == Vc1PictureKind::B         ? PictureType::Bidirectional
                                                                 : PictureType::Predicted;
    // Remembered per frame because a reference may be output while a later picture is being
    // decoded.
    s->frame_kind[s->current] = picture_type;
    // B pictures are shown at once and leave the references as they are.
    if (kind == Vc1PictureKind::B) {
        if (output_frame(s, s->current, picture_type, out, got) < 0) return -1;
        return size;
    }
    // The index is saved before the rotation, because with delay the picture to show is the
    // reference decoded before this one. Coded order I0 P3 B1 B2 P6 gives nothing, I0, B1, B2, P3,
    // and the empty packet at the end gives P6.
    const int shown = s->last_anchor;
    s->prev_anchor = s->last_anchor;
    s->last_anchor = s->current;
    s->drained = false;
    if (!delayed) {
        if (output_frame(s, s->current, picture_type, out, got) < 0) return -1;
    } else if (shown >= 0) {
        if (output_frame(s, shown, s->frame_kind[shown], out, got) < 0) return -1;
    }
    return size;
}

// Forgets both references without showing a delayed one. B pictures are then refused until two new
// references have been decoded, apart from BI pictures, which need none. The held output picture
// is kept until the next output or closing.
void vc1_flush(CodecSession *cs) {
    Vc1State *s = state_of(cs);
    if (!s) return;
    s->last_anchor = s->prev_anchor = -1;
    s->drained = false;
}

}  // namespace

// The private size is that of one pointer; open_common allocates the state itself and
// vc1_decoder_close deletes it.
Codec wmv3_decoder = {"wmv3", MediaType::Video, CodecIdentifier::Wmv3, int32_t(sizeof(Vc1State *)), wmv3_open,
                      nullptr, vc1_decoder_close, vc1_decode_packet, CodecCapability::DelayedOutput, nullptr,
                      vc1_flush, nullptr, nullptr};
Codec vc1_decoder = {"vc1", MediaType::Video, CodecIdentifier::Vc1, int32_t(sizeof(Vc1State *)), vc1_open,
                     nullptr, vc1_decoder_close, vc1_decode_packet, CodecCapability::DelayedOutput, nullptr,
                     vc1_flush, nullptr, nullptr};
