// H.264 encoder on libx264.
//
// Written against the installed <x264.h> (build 164). Where it differs from
// the older interface this wrapper was first laid out for:
// - x264_encoder_encode returns the size of the coded picture (negative on
//   failure), not 0, and its units come out already written (start codes or
//   length prefixes included): they are copied, not passed through
//   x264_nal_encode, which now only serves the per-unit callback;
// - planar 4:2:0 input is X264_CSP_I420 (2, where it was 1);
// - the record has no rate-control expression, joint bi-directional search
//   or rate-distortion B decision any more: rc_eq, bidir_refine and brdo are
//   taken but change nothing (the last two say so when set);
// - timestamps count in the session's time base (i_timebase_*), so output
//   timestamps come back in the units they went in;
// - under a global header the extra data is the decoder configuration
//   record (avcC) and the packets carry 4-byte length prefixes, as MP4 and
//   Matroska store them.
// The rate tolerance is a fraction of the bit rate only where there is one:
// under constant quality or quantiser the bit rate may be 0.
#include "codecs/h264/h264_x264_encoder.h"

#include <climits>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "codec/codec.h"
#include "codec/codec_util.h"
#include "codec/codec_id.h"
#include "codec/media_enums.h"
#include "codec/option.h"
#include "codec/parser.h"
#include "codec/pixel_layout.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

// Picture quality is the quantiser times this (as the callers scale it).
constexpr int QUALITY_PER_QUANTISER = 118;
// The library's I/P quantiser factor is this over the session's i_qfactor
// (whose sign only says how the block encoders apply it).
constexpr float IP_FACTOR_SCALE = 1.0f;
// Buffer fullness at the start when the session gives none that fits.
constexpr float DEFAULT_BUFFER_FILL = 0.9f;
// Bits 0x100 of the motion compare kind: compare chroma as well.
constexpr int32_t CHROMA_COMPARE_BIT = 0x100;
constexpr uint32_t PARTITION_BITS =
    H264Partition::Intra4x4 | H264Partition::Intra8x8 | H264Partition::P8x8 | H264Partition::P4x4 | H264Partition::B8x8;
constexpr int LENGTH_PREFIX = 4;
constexpr int NAL_SPS = 7, NAL_PPS = 8, NAL_SEI = 6;

// Library output types 0-5 (auto, IDR, I, P, BREF, B).
constexpr int32_t PICTURE_TYPES[6] = {PictureType::None,      PictureType::Intra,         PictureType::Intra,
                                      PictureType::Predicted, PictureType::Bidirectional, PictureType::Bidirectional};
// Library log levels 0-3 (error, warning, information, debug).
constexpr int LOG_LEVELS[4] = {LogLevel::Error, LogLevel::Info, LogLevel::Debug, LogLevel::Debug};

// The session's rate-control defaults are those of the block-video encoders
// (key interval 12, quantisers 2..31 ...); the library rejects that set as a
// whole, and H.264 quantisers go to 51. A setting still at its default keeps
// the library's own value; one the user set is taken.
bool user_set(CodecSession *s, const char *name, double value) {
    const OptionRow *row = option_find(s, name, nullptr, 0, 0);
    return !row || row->default_value != value;
}

bool user_set_float(CodecSession *s, const char *name, float value) {
    const OptionRow *row = option_find(s, name, nullptr, 0, 0);
    return !row || float(row->default_value) != value;
}

H264WrapperState *state_of(CodecSession *s) { return static_cast<H264WrapperState *>(s->private_state); }

int motion_method_for(int method) {
    switch (method) {
    case 5: return X264_ME_DIA;
    case 7: return X264_ME_HEX;
    case 8: return X264_ME_UMH;
    case 2: return X264_ME_ESA;
    default: return X264_ME_HEX;
    }
}

void release_all(CodecSession *s, H264WrapperState *st) {
    if (st->encoder) {
        x264_encoder_close(st->encoder);
        st->encoder = nullptr;
    }
    memory_free_and_clear(&s->extra_data);
    s->extra_data_size = 0;
    memory_free_and_clear(&st->pending_sei);
    st->pending_sei_size = 0;
    for (char **name : {&st->pass1_file_name, &st->pass2_file_name}) {
        if (!*name) continue;
        unlink(*name);
        // The library keeps its first pass in a side file until it closes.
        const std::string temp = std::string(*name) + ".temp";
        unlink(temp.c_str());
        memory_free_and_clear(name);
    }
    if (s->pass_statistics_out == st->pass_text) s->pass_statistics_out = nullptr;
    memory_free_and_clear(&st->pass_text);
    if (s->coded_picture == &st->coded_picture) s->coded_picture = nullptr;
}

// The header units (length-prefixed) into the extra data as a configuration
// record; the SEI unit is kept for the first packet, where readers of MP4
// and Matroska find the encoder's identification.
int write_global_header(CodecSession *s, H264WrapperState *st) {
    x264_nal_t *units = nullptr;
    int count = 0;
    if (x264_encoder_headers(st->encoder, &units, &count) < 0 || count < 0) {
        log_message(s, LogLevel::Error, "libx264 gave no stream headers\n");
        return -1;
    }
    const uint8_t *sps = nullptr, *pps = nullptr, *sei = nullptr;
    int sps_size = 0, pps_size = 0, sei_size = 0;
    for (int i = 0; i < count; i++) {
        if (units[i].i_payload <= LENGTH_PREFIX) continue;
        const uint8_t *unit = units[i].p_payload + LENGTH_PREFIX;
        const int size = units[i].i_payload - LENGTH_PREFIX;
        if (units[i].i_type == NAL_SPS && !sps) {
            sps = unit;
            sps_size = size;
        } else if (units[i].i_type == NAL_PPS && !pps) {
            pps = unit;
            pps_size = size;
        } else if (units[i].i_type == NAL_SEI && !sei) {
            sei = units[i].p_payload;
            sei_size = units[i].i_payload;
        }
    }
    if (!sps || !pps) {
        log_message(s, LogLevel::Error, "libx264's stream headers lack a parameter set\n");
        return -1;
    }
    const int room = 11 + sps_size + pps_size;
    auto *extra = static_cast<uint8_t *>(memory_alloc_zeroed(size_t(room) + PARSER_INPUT_PADDING));
    if (!extra) {
        log_message(s, LogLevel::Error, "no memory for the stream headers\n");
        return -1;
    }
    const int n = h264_wrapper_write_config_record(extra, room, sps, sps_size, pps, pps_size);
    if (n < 0) {
        memory_free(extra);
        log_message(s, LogLevel::Error, "libx264's parameter sets do not fit a configuration record\n");
        return -1;
    }
    s->extra_data = extra;
    s->extra_data_size = n;
    if (sei) {
        st->pending_sei = static_cast<uint8_t *>(memory_alloc(size_t(sei_size)));
        if (!st->pending_sei) {
            log_message(s, LogLevel::Error, "no memory for the stream headers\n");
            return -1;
        }
        memcpy(st->pending_sei, sei, size_t(sei_size));
        st->pending_sei_size = sei_size;
    }
    return 0;
}

// A temporary file for the library's statistics, holding text when given.
bool make_pass_file(CodecSession *s, char **name, const char *text) {
    const int fd = temp_file_open("mediaconv-x264-pass-", name);
    if (fd < 0) return false;
    size_t left = text ? strlen(text) : 0;
    while (left > 0) {
        const ssize_t n = write(fd, text, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close(fd);
            log_message(s, LogLevel::Error, "cannot write the first-pass statistics to %s\n", *name);
            return false;
        }
        text += n;
        left -= size_t(n);
    }
    close(fd);
    return true;
}

// The first pass's statistics as one text, once the library closed.
char *read_pass_file(CodecSession *s, const char *name) {
    FILE *f = fopen(name, "rb");
    if (!f) {
        log_message(s, LogLevel::Error, "libx264 left no first-pass statistics in %s\n", name);
        return nullptr;
    }
    std::string text;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
    fclose(f);
    auto *copy = static_cast<char *>(memory_alloc(text.size() + 1));
    if (!copy) return nullptr;
    memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

int encode_entry(CodecSession *s, uint8_t *out, int out_size, const void *in) {
    return h264_wrapper_encode_picture(s, out, out_size, static_cast<const Picture *>(in));
}

const int32_t WRAPPER_LAYOUTS[] = {PixelLayout::Planar420, -1};

}  // namespace

void h264_wrapper_log(void *session, int level, const char *format, va_list args) {
    if (level < 0 || level > 3) return;
    log_message_v(session, LOG_LEVELS[level], format, args);
}

int h264_wrapper_write_config_record(uint8_t *out, int room, const uint8_t *sps, int sps_size, const uint8_t *pps,
                                     int pps_size) {
    // The record repeats the three bytes after the SPS's header byte and
    // stores 16-bit lengths.
    if (!sps || !pps || sps_size < 4 || pps_size < 1 || sps_size > 0xffff || pps_size > 0xffff) return -1;
    const int total = 11 + sps_size + pps_size;
    if (room < total) return -1;
    uint8_t *p = out;
    *p++ = 1;
    memcpy(p, sps + 1, 3);
    p += 3;
    *p++ = 0xfc | (LENGTH_PREFIX - 1);
    *p++ = 0xe0 | 1;
    *p++ = uint8_t(sps_size >> 8);
    *p++ = uint8_t(sps_size);
    memcpy(p, sps, size_t(sps_size));
    p += sps_size;
    *p++ = 1;
    *p++ = uint8_t(pps_size >> 8);
    *p++ = uint8_t(pps_size);
    memcpy(p, pps, size_t(pps_size));
    return total;
}

void h264_wrapper_set_parameters(CodecSession *s, x264_param_t *p) {
    x264_param_default(p);
    p->pf_log = h264_wrapper_log;
    p->p_log_private = s;
    p->i_log_level = X264_LOG_DEBUG;

    const uint32_t flags = s->flags, flags2 = s->flags2;
    if (user_set(s, "g", s->key_interval)) p->i_keyint_max = s->key_interval;
    p->rc.i_bitrate = s->bit_rate / 1000;
    p->rc.i_vbv_buffer_size = s->rate_buffer_size / 1000;
    p->rc.i_vbv_max_bitrate = s->max_bit_rate / 1000;
    p->rc.b_stat_write = (flags & CodecFlag::Pass1) ? 1 : 0;
    if (flags & CodecFlag::Pass2) p->rc.b_stat_read = 1;
    p->i_bframe = s->max_consecutive_b_frames;
    p->b_cabac = s->coder_kind == 1 ? 1 : 0;
    p->i_bframe_adaptive = s->b_picture_strategy;
    p->i_bframe_bias = s->bidirectional_bias;
    if (user_set(s, "bidir_refine", s->bidirectional_refine) || (flags2 & CodecFlag2::BRateDistortion))
        log_message(s, LogLevel::Info,
                    "bidir_refine and flags2 +brdo have no effect: this libx264 has no joint bi-directional search "
                    "or rate-distortion B decision\n");
    p->i_bframe_pyramid = (flags2 & CodecFlag2::BPyramid) ? X264_B_PYRAMID_NORMAL : X264_B_PYRAMID_NONE;
    p->i_keyint_min = s->min_key_interval > p->i_keyint_max ? p->i_keyint_max : s->min_key_interval;
    p->i_scenecut_threshold = s->scene_change_threshold;
    p->b_deblocking_filter = (flags & CodecFlag::LoopFilter) ? 1 : 0;
    p->i_deblocking_filter_alphac0 = s->deblock_alpha;
    p->i_deblocking_filter_beta = s->deblock_beta;
    if (user_set(s, "qmin", s->min_quantiser)) p->rc.i_qp_min = s->min_quantiser;
    if (user_set(s, "qmax", s->max_quantiser)) p->rc.i_qp_max = s->max_quantiser;
    if (user_set(s, "qdiff", s->quantiser_limit)) p->rc.i_qp_step = s->quantiser_limit;
    if (user_set_float(s, "qcomp", s->rate_control_value_a)) p->rc.f_qcompress = s->rate_control_value_a;
    p->rc.f_qblur = s->rate_control_value_b;
    p->rc.f_complexity_blur = s->complexity_blur;
    p->i_frame_reference = s->reference_frames;
    p->i_width = s->width;
    p->i_height = s->height;
    if (s->pixel_aspect.num > 0 && s->pixel_aspect.den > 0) {
        p->vui.i_sar_width = s->pixel_aspect.num;
        p->vui.i_sar_height = s->pixel_aspect.den;
    }
    if (s->time_base.num > 0 && s->time_base.den > 0) {
        p->i_fps_num = uint32_t(s->time_base.den);
        p->i_fps_den = uint32_t(s->time_base.num);
        p->i_timebase_num = uint32_t(s->time_base.num);
        p->i_timebase_den = uint32_t(s->time_base.den);
    }
    p->analyse.inter = s->partition_mask & PARTITION_BITS;
    p->analyse.i_direct_mv_pred = s->direct_prediction_mode;
    p->analyse.b_weighted_bipred = (flags2 & CodecFlag2::WeightedBiPrediction) ? 1 : 0;
    p->analyse.i_me_method = motion_method_for(s->motion_search_method);
    // 0 asks for the format's range: the library's own.
    if (s->motion_search_range > 0) p->analyse.i_me_range = s->motion_search_range;
    p->analyse.i_subpel_refine = s->subpel_quality;
    p->analyse.b_mixed_references = (flags2 & CodecFlag2::MixedReferences) ? 1 : 0;
    p->analyse.b_chroma_me = (s->motion_compare & CHROMA_COMPARE_BIT) ? 1 : 0;
    p->analyse.b_transform_8x8 = (flags2 & CodecFlag2::Transform8x8) ? 1 : 0;
    p->analyse.b_fast_pskip = (flags2 & CodecFlag2::FastPSkip) ? 1 : 0;
    p->analyse.i_trellis = s->trellis_mode;
    p->analyse.i_noise_reduction = s->noise_reduction;
    if (s->level > 0) p->i_level_idc = s->level;
    if (s->bit_rate > 0) p->rc.f_rate_tolerance = float(s->rate_tolerance) / float(s->bit_rate);
    p->rc.f_vbv_buffer_init = (s->rate_buffer_size != 0 && s->rate_buffer_size >= s->rate_buffer_initial_fill)
                                  ? float(s->rate_buffer_initial_fill) / float(s->rate_buffer_size)
                                  : DEFAULT_BUFFER_FILL;
    if (s->rate_control_value_f != 0.0f && user_set_float(s, "i_qfactor", s->rate_control_value_f))
        p->rc.f_ip_factor = IP_FACTOR_SCALE / std::fabs(s->rate_control_value_f);
    if (user_set_float(s, "b_qfactor", s->rate_control_value_c)) p->rc.f_pb_factor = s->rate_control_value_c;
    p->analyse.i_chroma_qp_offset = s->chroma_qp_offset;
    p->analyse.b_psnr = (flags & CodecFlag::Psnr) ? 1 : 0;
    p->b_aud = (flags2 & CodecFlag2::AccessUnitDelimiters) ? 1 : 0;
    p->i_threads = s->worker_count;
    if (flags & CodecFlag::GlobalHeader) {
        p->b_repeat_headers = 0;
        p->b_annexb = 0;
    }

    if (!(flags & CodecFlag::Pass2)) {
        if (s->constant_rate_factor != 0.0f) {
            p->rc.i_rc_method = X264_RC_CRF;
            p->rc.f_rf_constant = s->constant_rate_factor;
        } else if (s->constant_quantiser >= 0) {
            p->rc.i_rc_method = X264_RC_CQP;
            p->rc.i_qp_constant = s->constant_quantiser;
        } else {
            p->rc.i_rc_method = X264_RC_ABR;
        }
    } else if (s->constant_rate_factor == 0.0f && s->constant_quantiser <= -1) {
        p->rc.i_rc_method = X264_RC_ABR;
    }

    // A profile asked for drops what it does not allow (weighted P
    // prediction, which the library's defaults use, is not Baseline).
    const char *profile = s->profile == 66 ? "baseline" : s->profile == 77 ? "main" : s->profile == 100 ? "high" : nullptr;
    if (profile) x264_param_apply_profile(p, profile);

    s->has_reordered_frames = (p->i_bframe > 0 && (flags2 & CodecFlag2::BPyramid)) ? 2 : p->i_bframe > 0 ? 1 : 0;
}

int h264_wrapper_open(CodecSession *s) {
    H264WrapperState *st = state_of(s);
    if (s->pixel_layout != PixelLayout::Planar420) {
        log_message(s, LogLevel::Error, "libx264 takes planar 4:2:0 pictures only\n");
        return -1;
    }
    // Refused here rather than by the library, whose refusal of them leaks.
    if (s->width <= 0 || s->height <= 0 || (s->width | s->height) & 1) {
        log_message(s, LogLevel::Error, "libx264 takes 4:2:0 pictures of even width and height, not %dx%d\n", s->width,
                    s->height);
        return -1;
    }
    st->length_prefixed = (s->flags & CodecFlag::GlobalHeader) ? 1 : 0;
    x264_param_t *p = &st->parameters;
    // The macroblock-tree side file is binary, which the text pass log cannot carry.
    if (s->flags & CodecFlag::Pass1) {
        if (!make_pass_file(s, &st->pass1_file_name, nullptr)) return -1;
        p->rc.psz_stat_out = st->pass1_file_name;
        p->rc.b_mb_tree = 0;
    }
    if (s->flags & CodecFlag::Pass2) {
        if (!s->pass_statistics_in) {
            log_message(s, LogLevel::Error, "the second pass needs the statistics of the first pass\n");
            release_all(s, st);
            return -1;
        }
        if (!make_pass_file(s, &st->pass2_file_name, s->pass_statistics_in)) {
            release_all(s, st);
            return -1;
        }
        p->rc.psz_stat_in = st->pass2_file_name;
        p->rc.b_mb_tree = 0;
    }
    st->encoder = x264_encoder_open(p);
    if (!st->encoder) {
        release_all(s, st);
        return -1;
    }
    x264_picture_init(&st->input_picture);
    picture_set_defaults(&st->coded_picture);
    s->coded_picture = &st->coded_picture;
    s->extra_data = nullptr;
    s->extra_data_size = 0;
    if (st->length_prefixed && write_global_header(s, st) < 0) {
        release_all(s, st);
        return -1;
    }
    return 0;
}

int h264_wrapper_init(CodecSession *s) {
    h264_wrapper_set_parameters(s, &state_of(s)->parameters);
    return h264_wrapper_open(s);
}

int h264_wrapper_encode_picture(CodecSession *s, uint8_t *buffer, int buffer_size, const Picture *picture) {
    H264WrapperState *st = state_of(s);
    if (!st->encoder) return picture ? -1 : 0;  // closed at the end of a first pass
    if (buffer_size < 0) return -1;
    x264_picture_t *input = nullptr;
    st->input_picture.img.i_csp = X264_CSP_I420;
    st->input_picture.img.i_plane = 3;
    if (picture) {
        input = &st->input_picture;
        input->i_type = X264_TYPE_AUTO;
        // The library wants rising timestamps: unknown ones follow the last.
        input->i_pts = picture->pts != TIMESTAMP_NONE ? picture->pts : st->next_pts;
        st->next_pts = input->i_pts + 1;
        for (int i = 0; i < 3; i++) {
            input->img.plane[i] = picture->planes[i];
            input->img.i_stride[i] = picture->line_sizes[i];
        }
    } else if (x264_encoder_delayed_frames(st->encoder) <= 0) {
        // The drain's end: a first pass closes the library, which completes
        // its statistics file, and hands the text on.
        if (st->pass1_file_name) {
            x264_encoder_close(st->encoder);
            st->encoder = nullptr;
            st->pass_text = read_pass_file(s, st->pass1_file_name);
            if (!st->pass_text) return -1;
            s->pass_statistics_out = st->pass_text;
        }
        return 0;
    }

    x264_nal_t *units = nullptr;
    int count = 0;
    x264_picture_t output;
    x264_picture_init(&output);
    for (;;) {
        const int r = x264_encoder_encode(st->encoder, &units, &count, input, &output);
        if (r < 0) {
            log_message(s, LogLevel::Error, "libx264 could not encode the picture (%d)\n", r);
            return -1;
        }
        // Draining, a call may give nothing while the library's threads
        // still hold pictures: the next one does.
        if (count > 0 || input || x264_encoder_delayed_frames(st->encoder) <= 0) break;
    }
    if (count <= 0) return 0;

    int written = 0;
    if (st->pending_sei) {
        if (st->pending_sei_size > buffer_size) {
            log_message(s, LogLevel::Error, "the coded picture does not fit the output buffer\n");
            return -1;
        }
        memcpy(buffer, st->pending_sei, size_t(st->pending_sei_size));
        written = st->pending_sei_size;
        memory_free_and_clear(&st->pending_sei);
        st->pending_sei_size = 0;
    }
    for (int i = 0; i < count; i++) {
        const int size = units[i].i_payload;
        if (size < 0 || size > buffer_size - written) {
            log_message(s, LogLevel::Error, "the coded picture does not fit the output buffer\n");
            return -1;
        }
        memcpy(buffer + written, units[i].p_payload, size_t(size));
        written += size;
    }

    st->coded_picture.pts = output.i_pts;
    st->coded_picture.is_key = output.i_type == X264_TYPE_IDR ? 1 : 0;
    st->coded_picture.quality = (output.i_qpplus1 - 1) * QUALITY_PER_QUANTISER;
    if (output.i_type >= 0 && output.i_type <= 5) st->coded_picture.picture_type = PICTURE_TYPES[output.i_type];
    return written;
}

int h264_wrapper_close(CodecSession *s) {
    release_all(s, state_of(s));
    return 0;
}

// clang-format off
Codec libx264_encoder = {
    "libx264", MediaType::Video, CodecIdentifier::H264, (int32_t)sizeof(H264WrapperState),
    h264_wrapper_init, encode_entry, h264_wrapper_close, nullptr,
    CodecCapability::DelayedOutput, nullptr, nullptr, nullptr, WRAPPER_LAYOUTS,
};
// clang-format on
