// MPEG-4 Part 2 encoder on xvidcore.
//
// Written against the xvidcore 1.3 interface of the installed <xvid.h>. Its
// differences from the 1.2 interface this wrapper first followed:
// - every record's version word is XVID_VERSION (1.3.x, e.g. 0x010307) where
//   1.2 took 0x10281 (1.2.-127); the first-pass log names the installed
//   version in its comment line;
// - xvid_enc_create_t gained start_frame_num and num_slices after the handle
//   (left 0), so records are sized by sizeof from the header: on a 64-bit
//   build the creation record is 128 bytes (96 under 1.2 on 32-bit), the
//   frame record 136 (100), the statistics record 52 (unchanged);
// - xvid_plg_data_t carries the statistics in its stats member, which the
//   first-pass plug-in reads;
// - 1.3 encodes on threads of its own: num_threads takes the session's worker
//   count, and interlaced coding (XVID_VOL_INTERLACING) is mapped as well;
// - packed B-pictures (XVID_GLOBAL_PACKED) are not asked for: 1.3 drops or
//   adds pictures at the end of packed streams.
#include "codecs/blockvideo/mpeg4_xvid_encoder.h"

#include <xvid.h>

#include <cerrno>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "codec/codec.h"
#include "codec/codec_id.h"
#include "codec/codec_util.h"
#include "codec/macroblock_decision.h"
#include "codec/media_enums.h"
#include "codec/parser.h"
#include "codec/pixel_layout.h"
#include "codecs/blockvideo/blockvideo_codecs.h"
#include "codecs/blockvideo/h263_syntax.h"
#include "util/log.h"
#include "util/mathematics.h"
#include "util/memory.h"

namespace {

// Picture quality is the quantiser times this (as the callers scale it).
constexpr int QUALITY_PER_QUANTISER = 118;
// The library's frame-rate terms go up to this.
constexpr int64_t MAX_RATE_TERM = 65000;
// Frame rates are rounded to thousandths before a new time base is formed.
constexpr float RATE_PRECISION = 1000.0f;
// The library's B-picture quantiser ratio and offset are in hundredths.
constexpr float B_QUANTISER_SCALE = 100.0f;
// First key interval when the session asks for none.
constexpr int DEFAULT_KEY_INTERVAL = 240;
constexpr const char TEMP_PREFIX[] = "mediaconv-xvid-pass2-";
// The second-pass plug-in sizes pictures as if their bytes went with the
// inverse of the quantiser, which overshoots far from the first pass's
// quantiser 2 (10 s at 600 kbit/s came out at 1040). Its defaults let the
// running surplus move a picture's share by a few per cent only, too little
// to pay that back within a short clip: let it move the whole share.
constexpr int PASS2_OVERFLOW_CONTROL = 100;
constexpr int PASS2_OVERFLOW_SHARE = 100;

// Motion-search flag sets, each adding to the one before.
constexpr uint32_t SEARCH_BASIC = XVID_ME_ADVANCEDDIAMOND16 | XVID_ME_HALFPELREFINE16;
constexpr uint32_t SEARCH_BLOCKS =
    SEARCH_BASIC | XVID_ME_ADVANCEDDIAMOND8 | XVID_ME_HALFPELREFINE8 | XVID_ME_CHROMA_PVOP | XVID_ME_CHROMA_BVOP;
constexpr uint32_t SEARCH_EXTENDED = SEARCH_BLOCKS | XVID_ME_EXTSEARCH16 | XVID_ME_EXTSEARCH8;

// The session's motion_search_method numbers: 1 zero, 2 full, 3 log, 4
// phods, 5 epzs, 6 x1; the library's own search is always predictive, so the
// number picks how much refinement it does.
uint32_t motion_flags_for_method(int method) {
    switch (method) {
    case 2: return SEARCH_EXTENDED;
    case 5: return SEARCH_BLOCKS;
    case 3:
    case 4:
    case 6: return SEARCH_BASIC;
    default: return 0;
    }
}

Mpeg4WrapperState *state_of(CodecSession *s) { return static_cast<Mpeg4WrapperState *>(s->private_state); }

// Everything a set-up may have made, so that a failed open leaves nothing
// behind (the codec layer does not call close then) and close shares it.
void release_all(CodecSession *s, Mpeg4WrapperState *st) {
    if (st->encoder_handle) {
        const int r = xvid_encore(st->encoder_handle, XVID_ENC_DESTROY, nullptr, nullptr);
        if (r < 0) log_message(s, LogLevel::Error, "xvidcore could not release its encoder (%d)\n", r);
        st->encoder_handle = nullptr;
    }
    memory_free_and_clear(&s->extra_data);
    s->extra_data_size = 0;
    memory_free_and_clear(&st->pass_log);
    memory_free_and_clear(&st->pass_log_spare);
    if (st->pass2_file_name) {
        unlink(st->pass2_file_name);
        memory_free_and_clear(&st->pass2_file_name);
    }
    memory_free_and_clear(&st->intra_matrix);
    memory_free_and_clear(&st->inter_matrix);
    if (s->coded_picture == &st->coded_picture) s->coded_picture = nullptr;
    s->pass_statistics_out = nullptr;
}

int fail_setup(CodecSession *s, Mpeg4WrapperState *st) {
    release_all(s, st);
    return -1;
}

// The low byte of each 16-bit entry, same order; null for an absent matrix.
bool copy_matrix(const uint16_t *matrix, uint8_t **copy) {
    if (!matrix) return true;
    *copy = static_cast<uint8_t *>(memory_alloc(64));
    if (!*copy) return false;
    for (int i = 0; i < 64; i++) (*copy)[i] = static_cast<uint8_t>(matrix[i]);
    return true;
}

// The first-pass statistics go to a new temporary file for the library's
// second-pass plug-in, which reads them by name.
bool write_pass2_file(CodecSession *s, Mpeg4WrapperState *st) {
    const int fd = temp_file_open(TEMP_PREFIX, &st->pass2_file_name);
    if (fd < 0) {
        log_message(s, LogLevel::Error, "cannot create the temporary file of the second pass\n");
        return false;
    }
    if (!s->pass_statistics_in) {
        close(fd);
        log_message(s, LogLevel::Error, "the second pass needs the statistics of the first pass\n");
        return false;
    }
    const char *text = s->pass_statistics_in;
    size_t left = strlen(text);
    while (left > 0) {
        const ssize_t n = write(fd, text, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int error = n < 0 ? errno : ENOSPC;
            close(fd);
            log_message(s, LogLevel::Error, "cannot write the first-pass statistics to %s: %s\n", st->pass2_file_name,
                        strerror(error));
            return false;
        }
        text += n;
        left -= static_cast<size_t>(n);
    }
    if (close(fd) != 0) {
        log_message(s, LogLevel::Error, "cannot write the first-pass statistics to %s: %s\n", st->pass2_file_name,
                    strerror(errno));
        return false;
    }
    return true;
}

// Pixel aspect for the frame record: square, or the reduced ratio when both
// terms fit the VOL's 8 bits.
void set_pixel_aspect(const CodecSession *s, xvid_enc_frame_t *frame) {
    frame->par = XVID_PAR_11_VGA;
    int64_t n = s->pixel_aspect.num, d = s->pixel_aspect.den;
    if (n <= 0 || d <= 0 || n == d) return;
    const int64_t g = gcd(n, d);
    n /= g;
    d /= g;
    if (n > 255 || d > 255) return;
    frame->par = XVID_PAR_EXT;
    frame->par_width = static_cast<int>(n);
    frame->par_height = static_cast<int>(d);
}

// Appends to a first-pass text buffer; false when the text does not fit.
bool append_line(Mpeg4WrapperState *st, const char *format, ...) __attribute__((format(printf, 2, 3)));
bool append_line(Mpeg4WrapperState *st, const char *format, ...) {
    const size_t used = strlen(st->pass_log);
    const size_t room = MPEG4_WRAPPER_PASS_LOG_SIZE - used;
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(st->pass_log + used, room, format, args);
    va_end(args);
    if (n < 0 || static_cast<size_t>(n) >= room) {
        st->pass_log[used] = '\0';
        st->pass_log_overflow = 1;
        return false;
    }
    return true;
}

char coding_type_letter(int type) {
    switch (type) {
    case XVID_TYPE_IVOP: return 'i';
    case XVID_TYPE_PVOP: return 'p';
    case XVID_TYPE_BVOP: return 'b';
    default: return 's';
    }
}

// The library numbers its input pictures by VOP time, one frame-rate
// increment each: the VOP header of the packet (after the stream headers of a
// key packet) says which input it codes, and so its timestamp.
void take_display_time(const CodecSession *s, Mpeg4WrapperState *st, const uint8_t *packet, int size, int room) {
    // The reader may look a few bytes ahead: only within the caller's room.
    if (size + PARSER_INPUT_PADDING > room || s->time_base.num <= 0) return;
    BitReader br;
    if (bitreader_init(&br, packet, size) != 0) return;
    MpegVideoState *h = &st->headers;
    h->vop_coded = 1;
    const int result = mpeg4_decode_picture_header(h, &br);
    if (result < 0 || result == H263_HEADER_NO_PICTURE || h->picture_time < 0) return;
    const int64_t index = h->picture_time / s->time_base.num;
    if (index >= st->input_count || index < st->input_count - MPEG4_WRAPPER_MAX_PENDING) return;
    st->coded_picture.pts = st->input_pts[index % MPEG4_WRAPPER_MAX_PENDING];
}

// The header reader sets the quantiser through the core's chroma map.
constexpr uint8_t IDENTITY_QUANTISERS[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                             16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

int encode_entry(CodecSession *s, uint8_t *out, int out_size, const void *in) {
    return mpeg4_wrapper_encode_picture(s, out, out_size, static_cast<const Picture *>(in));
}

const int32_t WRAPPER_LAYOUTS[] = {PixelLayout::Planar420, -1};

}  // namespace

void mpeg4_wrapper_fix_time_base(CodecSession *s) {
    int64_t num = s->time_base.num, den = s->time_base.den;
    const int64_t g = gcd(den, num);
    if (g > 1) {
        num /= g;
        den /= g;
    }
    const Ratio reduced{static_cast<int32_t>(num), static_cast<int32_t>(den)};
    s->time_base = reduced;
    if ((den <= MAX_RATE_TERM && num <= MAX_RATE_TERM) || num <= 0 || den <= 0) return;

    const float fps = static_cast<float>(den) / static_cast<float>(num);
    const float rate = std::nearbyint(fps * RATE_PRECISION) / RATE_PRECISION;
    int64_t new_den, new_num;
    if (rate != std::trunc(rate)) {
        new_den = (static_cast<int64_t>(rate) + 1) * 1000;
        new_num = static_cast<int64_t>(std::nearbyint(static_cast<float>(new_den) / rate));
    } else {
        new_den = static_cast<int64_t>(rate);
        new_num = 1;
    }
    const int64_t g2 = gcd(new_den, new_num);
    if (g2 > 1) {
        new_den /= g2;
        new_num /= g2;
    }
    if (new_num <= 0 || new_den <= 0 || new_den > INT32_MAX || num <= new_num) return;
    s->time_base = Ratio{static_cast<int32_t>(new_num), static_cast<int32_t>(new_den)};
    log_message(s, LogLevel::Debug, "frame rate %g taken for %g (relative change %g %%)\n", static_cast<double>(rate),
                static_cast<double>(fps), static_cast<double>((rate - fps) / fps * B_QUANTISER_SCALE));
}

int mpeg4_wrapper_take_stream_headers(CodecSession *s, uint8_t *packet, int size) {
    int i = 0;
    for (; i + 4 <= size; i++) {
        if (packet[i] == 0 && packet[i + 1] == 0 && packet[i + 2] == 1 && packet[i + 3] == 0xB6) break;
    }
    if (i + 4 > size || i == 0) return size;
    if (!s->extra_data) {
        // Readers of extra data get the same zero padding as packet payloads.
        auto *extra = static_cast<uint8_t *>(memory_alloc_zeroed(static_cast<size_t>(i) + PARSER_INPUT_PADDING));
        if (!extra) {
            log_message(s, LogLevel::Error, "no memory for the stream headers\n");
            return -1;
        }
        memcpy(extra, packet, static_cast<size_t>(i));
        s->extra_data = extra;
        s->extra_data_size = i;
    }
    memmove(packet, packet + i, static_cast<size_t>(size - i));
    return size - i;
}

int mpeg4_wrapper_setup(CodecSession *s) {
    Mpeg4WrapperState *st = state_of(s);
    const uint32_t flags = s->flags;

    uint32_t vop = XVID_VOP_HALFPEL;
    if (flags & CodecFlag::FourMotionVectors) vop |= XVID_VOP_INTER4V;
    if (flags & CodecFlag::Trellis) vop |= XVID_VOP_TRELLISQUANT;
    if (flags & CodecFlag::AdvancedIntra) vop |= XVID_VOP_HQACPRED;
    if (flags & CodecFlag::Gray) vop |= XVID_VOP_GREYSCALE;

    uint32_t motion = motion_flags_for_method(s->motion_search_method);
    if (s->macroblock_decision == MacroblockDecision::RateDistortion) {
        vop |= XVID_VOP_MODEDECISION_RD;
        motion |= XVID_ME_HALFPELREFINE8_RD | XVID_ME_QUARTERPELREFINE8_RD | XVID_ME_EXTSEARCH_RD |
                  XVID_ME_CHECKPREDICTION_RD;
    }
    if (s->macroblock_decision == MacroblockDecision::Bits ||
        s->macroblock_decision == MacroblockDecision::RateDistortion) {
        if (!(vop & XVID_VOP_MODEDECISION_RD)) vop |= XVID_VOP_FAST_MODEDECISION_RD;
        motion |= XVID_ME_HALFPELREFINE16_RD | XVID_ME_QUARTERPELREFINE16_RD;
    }

    uint32_t vol = 0;
    if (flags & CodecFlag::GlobalMotion) {
        vol |= XVID_VOL_GMC;
        motion |= XVID_ME_GME_REFINE;
    }
    if (flags & CodecFlag::QuarterPel) {
        vol |= XVID_VOL_QUARTERPEL;
        motion |= XVID_ME_QUARTERPELREFINE16;
        if (vop & XVID_VOP_INTER4V) motion |= XVID_ME_QUARTERPELREFINE8;
    }
    if (flags & (CodecFlag::InterlacedDct | CodecFlag::InterlacedMotion)) {
        vol |= XVID_VOL_INTERLACING;
        if (flags & CodecFlag::AlternateScan) vop |= XVID_VOP_ALTERNATESCAN;
    }

    if (s->pixel_layout != PixelLayout::Planar420) {
        log_message(s, LogLevel::Error, "xvidcore takes planar 4:2:0 pictures only\n");
        return -1;
    }
    int qmin = s->min_quantiser, qmax = s->max_quantiser;
    if (qmin < 1 || qmax > 31 || qmin > qmax) {
        log_message(s, LogLevel::Error, "quantiser range %d..%d is not within 1..31\n", qmin, qmax);
        return -1;
    }

    xvid_gbl_init_t init;
    memset(&init, 0, sizeof init);
    init.version = XVID_VERSION;
    const int init_result = xvid_global(nullptr, XVID_GBL_INIT, &init, nullptr);
    if (init_result < 0) {
        log_message(s, LogLevel::Error, "xvidcore did not initialise (%d)\n", init_result);
        return -1;
    }

    xvid_enc_create_t create;
    memset(&create, 0, sizeof create);
    create.version = XVID_VERSION;
    create.width = st->width = s->width;
    create.height = st->height = s->height;
    st->pass_log = st->pass_log_spare = st->pass2_file_name = nullptr;

    xvid_enc_plugin_t plugins[2];
    int plugin_count = 0;
    Mpeg4WrapperPluginLink link{XVID_VERSION, st};
    xvid_plugin_2pass2_t pass2;
    memset(&pass2, 0, sizeof pass2);
    xvid_plugin_single_t single;
    memset(&single, 0, sizeof single);
    if (flags & CodecFlag::Pass1) {
        st->pass_log = static_cast<char *>(memory_alloc(MPEG4_WRAPPER_PASS_LOG_SIZE));
        st->pass_log_spare = static_cast<char *>(memory_alloc(MPEG4_WRAPPER_PASS_LOG_SIZE));
        if (!st->pass_log || !st->pass_log_spare) {
            log_message(s, LogLevel::Error, "no memory for the first-pass statistics\n");
            return fail_setup(s, st);
        }
        st->pass_log[0] = st->pass_log_spare[0] = '\0';
        plugins[plugin_count++] = {mpeg4_wrapper_two_pass_plugin, &link};
    } else if (flags & CodecFlag::Pass2) {
        pass2.version = XVID_VERSION;
        pass2.bitrate = s->bit_rate;
        pass2.overflow_control_strength = PASS2_OVERFLOW_CONTROL;
        pass2.max_overflow_improvement = PASS2_OVERFLOW_SHARE;
        pass2.max_overflow_degradation = PASS2_OVERFLOW_SHARE;
        if (!write_pass2_file(s, st)) return fail_setup(s, st);
        pass2.filename = st->pass2_file_name;
        plugins[plugin_count++] = {xvid_plugin_2pass2, &pass2};
    } else if (!(flags & CodecFlag::FixedQuality)) {
        single.version = XVID_VERSION;
        single.bitrate = s->bit_rate;
        plugins[plugin_count++] = {xvid_plugin_single, &single};
    }
    create.plugins = plugin_count ? plugins : nullptr;
    create.num_plugins = plugin_count;

    mpeg4_wrapper_fix_time_base(s);
    // The VOL codes the rate in 16 bits, and the library divides by both terms.
    if (s->time_base.num <= 0 || s->time_base.den <= 0 || s->time_base.num > 65535 || s->time_base.den > 65535) {
        log_message(s, LogLevel::Error, "time base %d/%d is outside 1..65535 in either term\n", s->time_base.num,
                    s->time_base.den);
        return fail_setup(s, st);
    }
    create.fincr = s->time_base.num;
    create.fbase = s->time_base.den;

    create.max_key_interval = s->key_interval > 0 ? s->key_interval : DEFAULT_KEY_INTERVAL;
    st->fixed_quality = (flags & CodecFlag::FixedQuality) ? 1 : 0;
    for (int i = 0; i < 3; i++) {
        create.min_quant[i] = qmin;
        create.max_quant[i] = qmax;
    }

    if (s->mpeg_quantiser) vol |= XVID_VOL_MPEGQUANT;
    if (s->intra_matrix || s->inter_matrix) {
        vol |= XVID_VOL_MPEGQUANT;
        if (!copy_matrix(s->intra_matrix, &st->intra_matrix) || !copy_matrix(s->inter_matrix, &st->inter_matrix)) {
            log_message(s, LogLevel::Error, "no memory for the quantiser matrices\n");
            return fail_setup(s, st);
        }
    }

    create.frame_drop_ratio = 0;
    s->extra_data = nullptr;
    s->extra_data_size = 0;
    create.global = (flags & CodecFlag::ClosedGop) ? XVID_GLOBAL_CLOSED_GOP : 0;

    if (flags & CodecFlag::GlobalHeader) {
        st->global_header = 1;
        s->codec_id = CodecIdentifier::Mpeg4Part2;
    } else {
        st->global_header = 0;
        if (s->codec_tag == 0) s->codec_tag = 'x' | ('v' << 8) | ('i' << 16) | (uint32_t('d') << 24);
    }

    create.max_bframes = s->max_consecutive_b_frames;
    create.bquant_offset = static_cast<int>(s->rate_control_value_d * B_QUANTISER_SCALE);  // b_qoffset
    create.bquant_ratio = static_cast<int>(s->rate_control_value_c * B_QUANTISER_SCALE);   // b_qfactor
    // B-pictures are not packed with the picture after them, though AVI
    // players of old expect that: xvidcore 1.3 loses the last picture of such
    // streams when their picture count leaves one over, and adds one in other
    // counts. Our AVI demuxing and decoding take the B-pictures unpacked.
    create.num_threads = s->worker_count > 1 ? s->worker_count : 0;

    st->vop_flags = vop;
    st->vol_flags = vol;
    st->motion_flags = motion;

    const int r = xvid_encore(nullptr, XVID_ENC_CREATE, &create, nullptr);
    if (r != 0 || !create.handle) {
        log_message(s, LogLevel::Error, "xvidcore could not create the encoder (%d)\n", r);
        return fail_setup(s, st);
    }
    st->encoder_handle = create.handle;
    st->headers.time_increment_width = 4;
    st->headers.quantiser_field_bits = 5;
    st->headers.chroma_quantiser_map = IDENTITY_QUANTISERS;
    picture_set_defaults(&st->coded_picture);
    s->coded_picture = &st->coded_picture;
    return 0;
}

int mpeg4_wrapper_encode_picture(CodecSession *s, uint8_t *out, int out_size, const Picture *picture) {
    Mpeg4WrapperState *st = state_of(s);
    if (!picture && st->drained) return 0;

    xvid_enc_frame_t frame;
    memset(&frame, 0, sizeof frame);
    frame.version = XVID_VERSION;
    xvid_enc_stats_t stats;
    memset(&stats, 0, sizeof stats);
    stats.version = XVID_VERSION;

    uint32_t vop = st->vop_flags;
    if (picture) {
        st->coded_picture = *picture;
        st->input_pts[st->input_count % MPEG4_WRAPPER_MAX_PENDING] = picture->pts;
        st->input_count++;
        if (s->pixel_layout != PixelLayout::Planar420) {
            log_message(s, LogLevel::Error, "xvidcore takes planar 4:2:0 pictures only\n");
            return -1;
        }
        frame.input.csp = XVID_CSP_PLANAR;
        for (int i = 0; i < 4; i++) {
            frame.input.plane[i] = picture->planes[i];
            frame.input.stride[i] = picture->line_sizes[i];
        }
        if ((st->vol_flags & XVID_VOL_INTERLACING) && picture->top_field_first) vop |= XVID_VOP_TOPFIELDFIRST;
        if (st->fixed_quality) {
            int q = picture->quality / QUALITY_PER_QUANTISER;
            frame.quant = q < 1 ? 1 : q > 31 ? 31 : q;
        }
    } else {
        // No picture: the library hands out what it holds for B-pictures.
        frame.input.csp = XVID_CSP_NULL;
    }
    frame.vol_flags = static_cast<int>(st->vol_flags);
    frame.vop_flags = static_cast<int>(vop);
    frame.motion = static_cast<int>(st->motion_flags);
    frame.type = XVID_TYPE_AUTO;
    frame.quant_intra_matrix = st->intra_matrix;
    frame.quant_inter_matrix = st->inter_matrix;
    set_pixel_aspect(s, &frame);
    frame.bitstream = out;
    frame.length = out_size;

    int r = xvid_encore(st->encoder_handle, XVID_ENC_ENCODE, &frame, &stats);

    s->pass_statistics_out = nullptr;
    if (st->pass_log) {
        if (st->pass_log_overflow) {
            log_message(s, LogLevel::Error, "the first-pass statistics of a picture are too long\n");
            return -1;
        }
        // A call that gave no bytes keeps its lines for the next packet, which
        // is where the caller looks for them.
        if (r != 0) {
            char *written = st->pass_log;
            st->pass_log = st->pass_log_spare;
            st->pass_log_spare = written;
            st->pass_log[0] = '\0';
            if (written[0]) s->pass_statistics_out = written;
        }
    }
    if (!picture && (r == XVID_ERR_END || r == 0)) {
        st->drained = 1;
        return 0;
    }
    if (r < 0) {
        log_message(s, LogLevel::Error, "xvidcore could not encode the picture (%d)\n", r);
        return -1;
    }
    if (r > out_size) {
        log_message(s, LogLevel::Error, "xvidcore wrote %d bytes into room for %d\n", r, out_size);
        return -1;
    }
    if (r == 0) return 0;

    take_display_time(s, st, out, r, out_size);
    st->coded_picture.quality = stats.quant * QUALITY_PER_QUANTISER;
    st->coded_picture.picture_type = (stats.type >= XVID_TYPE_PVOP && stats.type <= XVID_TYPE_SVOP) ? stats.type : 1;
    if (frame.out_flags & XVID_KEYFRAME) {
        st->coded_picture.is_key = 1;
        if (st->global_header) r = mpeg4_wrapper_take_stream_headers(s, out, r);
    } else {
        st->coded_picture.is_key = 0;
    }
    return r;
}

int mpeg4_wrapper_close(CodecSession *s) {
    release_all(s, state_of(s));
    return 0;
}

int mpeg4_wrapper_two_pass_plugin(void *handle, int event, void *record, void *out) {
    switch (event) {
    case XVID_PLG_CREATE: {
        auto *create = static_cast<xvid_plg_create_t *>(record);
        auto *link = create ? static_cast<Mpeg4WrapperPluginLink *>(create->param) : nullptr;
        Mpeg4WrapperState *st = link ? link->state : nullptr;
        if (!st || !st->pass_log || !out) return -1;
        st->pass_log[0] = '\0';
        st->pass_log_overflow = 0;
        if (!append_line(st, "# first-pass statistics of mediaconv's xvidcore encoder, one line per picture\n") ||
            !append_line(st, "# xvidcore version %d.%d.%d\n", XVID_VERSION_MAJOR(XVID_VERSION),
                         XVID_VERSION_MINOR(XVID_VERSION), XVID_VERSION_PATCH(XVID_VERSION)))
            return -1;
        *static_cast<void **>(out) = st;
        return 0;
    }
    case XVID_PLG_DESTROY: {
        auto *st = static_cast<Mpeg4WrapperState *>(handle);
        if (st && st->pass_log) st->pass_log[0] = '\0';
        return 0;
    }
    case XVID_PLG_BEFORE: {
        auto *data = static_cast<xvid_plg_data_t *>(record);
        if (!data) return -1;
        if (data->zone && data->zone->mode == XVID_ZONE_QUANT) return 0;
        // The first pass codes at quantiser 2 with a cheaper search.
        data->quant = 2;
        data->vol_flags &= ~XVID_VOL_GMC;
        data->vop_flags &= ~(XVID_VOP_INTER4V | XVID_VOP_TRELLISQUANT | XVID_VOP_HQACPRED | XVID_VOP_MODEDECISION_RD |
                             XVID_VOP_FAST_MODEDECISION_RD);
        data->motion_flags &= ~(XVID_ME_ADVANCEDDIAMOND16 | XVID_ME_EXTSEARCH16 | XVID_ME_CHROMA_PVOP |
                                XVID_ME_CHROMA_BVOP);
        data->motion_flags |=
            XVID_ME_FASTREFINE16 | XVID_ME_SKIP_DELTASEARCH | XVID_ME_FAST_MODEINTERPOLATE | XVID_ME_BFRAME_EARLYSTOP;
        return 0;
    }
    case XVID_PLG_AFTER: {
        auto *st = static_cast<Mpeg4WrapperState *>(handle);
        auto *data = static_cast<xvid_plg_data_t *>(record);
        if (!st || !st->pass_log || !data) return -1;
        if (data->type < XVID_TYPE_IVOP || data->type > XVID_TYPE_SVOP) return -1;
        // The line the library's second-pass plug-in reads back.
        if (!append_line(st, "%c %d %d %d %d %d %d\n", coding_type_letter(data->type), data->stats.quant,
                         data->stats.kblks, data->stats.mblks, data->stats.ublks, data->stats.length,
                         data->stats.hlength))
            return -1;
        return 0;
    }
    case XVID_PLG_INFO:
    case XVID_PLG_FRAME: return 0;
    default: return -1;
    }
}

// clang-format off
Codec libxvid_encoder = {
    "libxvid", MediaType::Video, CodecIdentifier::Mpeg4Part2Library, (int32_t)sizeof(Mpeg4WrapperState),
    mpeg4_wrapper_setup, encode_entry, mpeg4_wrapper_close, nullptr,
    CodecCapability::DelayedOutput, nullptr, nullptr, nullptr, WRAPPER_LAYOUTS,
};
// clang-format on
