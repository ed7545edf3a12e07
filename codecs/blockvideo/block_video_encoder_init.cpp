// Opening and closing the shared block-video encoder: the session's settings
// checked against what the codec can code and copied into the state, the
// per-codec switches, the encoder's tables, the quantiser hooks, matrices and
// their reciprocals, and the rate control.
#include <cmath>
#include <cstring>
#include <mutex>

#include "codec/codec.h"
#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/macroblock_decision.h"
#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "codecs/blockvideo/block_video_encoder.h"
#include "codecs/blockvideo/h263_encoder.h"
#include "codecs/blockvideo/h263_syntax.h"
#include "codecs/blockvideo/h263_tables.h"
#include "codecs/blockvideo/mpeg12_encoder.h"
#include "codecs/blockvideo/mpeg12_tables.h"
#include "codecs/blockvideo/mpeg_video_core.h"
#include "codecs/blockvideo/rate_control.h"
#include "util/log.h"
#include "util/mathematics.h"
#include "util/memory.h"

namespace {

// Offset of the zero vector in the range-code table: the vector v sits at index 2048 + v, so
// -2048..2047 covers its 4096 entries.
constexpr int VECTOR_TABLE_CENTRE = 2048;
constexpr int LARGEST_KEY_INTERVAL = 600;
constexpr int LARGEST_THRESHOLD = 0x3FFFFF;
// Marks a rounding bias the caller left alone. Zero and negative numbers are real biases, so
// neither could serve as the "not set" value.
constexpr int DEFAULT_ROUNDING_BIAS = 999999;

// Until a format's own tables replace them: range code 1 for the vectors
// -16..15 and no vector costs.
uint8_t default_range_codes[2 * VECTOR_TABLE_CENTRE];
// Nothing fills this table: static storage starts at zero, and zero is the wanted cost until a
// format brings its own.
uint8_t default_vector_costs[8 * (2 * VECTOR_TABLE_CENTRE + 1)];
std::once_flag default_vector_tables_once;

// Writes indexes 2032 to 2063 and leaves the rest at 0. The array is shared by all sessions, so
// this runs through std::call_once in block_video_encoder_init.
void build_default_vector_tables() {
    for (int v = -16; v < 16; v++) default_range_codes[VECTOR_TABLE_CENTRE + v] = 1;
}

bool is_mpeg12(int id) { return id == CodecIdentifier::Mpeg1Video || id == CodecIdentifier::Mpeg2Video; }

// True as soon as one masking weight is set. The result decides in block_video_encoder_init
// whether the quantiser may vary from macroblock to macroblock.
bool any_masking(const CodecSession *session) {
    // A NaN weight counts as set: it is not equal to 0.
    for (float w : session->masking_weights)
        if (!(w == 0.0f)) return true;
    return !(session->masking_weight_extra == 0.0f);
}

// Number of bits that hold every tick from 0 to denominator - 1. For 25 the largest tick is 24,
// binary 11000, so 5 bits; for 30000 it is 29999, so 15 bits. A denominator of 1 would leave no
// bits to count, so the width is held at 1 at least.
int time_increment_width(int denominator) {
    if (denominator <= 1) return 1;
    int bits = 0;
    for (uint32_t v = uint32_t(denominator - 1); v; v >>= 1) bits++;
    return bits;
}

// Logs the reason and returns -1, so that a check can report and fail in a single return
// statement.
int refuse(CodecSession *session, const char *what) {
    log_message(session, LogLevel::Error, "%s\n", what);
    return -1;
}

// Rate limits: the picture interval's bits must fit the buffer and the tolerance.
int check_rates(CodecSession *session, MpegVideoState *s) {
    // A peak rate means something only against a buffer that absorbs the peaks, so this
    // combination is refused before the buffer size is used below.
    if (session->max_bit_rate && !session->rate_buffer_size) {
        log_message(session, LogLevel::Error, "a maximum bit rate needs a rate buffer size (bufsize)\n");
        return -1;
    }
    // Only a notice: unequal limits are accepted, and the two tests that follow still hold the bit
    // rate between them.
    if (session->min_bit_rate && session->min_bit_rate != session->max_bit_rate)
        log_message(session, LogLevel::Info, "a minimum bit rate other than the maximum is only approximated\n");
    if (session->min_bit_rate && s->bit_rate < session->min_bit_rate) {
        log_message(session, LogLevel::Error, "bit rate %d is below the minimum bit rate %d\n", s->bit_rate,
                    session->min_bit_rate);
        return -1;
    }
    if (session->max_bit_rate && s->bit_rate > session->max_bit_rate) {
        log_message(session, LogLevel::Info, "bit rate %d is above the maximum bit rate %d\n", s->bit_rate,
                    session->max_bit_rate);
        return -1;
    }
    // The time base has not been checked yet at this point; a zero or negative denominator is
    // skipped here to avoid the division and is refused by check_features, which runs next.
    if (session->time_base.den > 0) {
        // Average bits for one tick of the time base, computed in double so the product cannot
        // overflow an int. At 1000000 bits per second and a time base of 1/25 this is 40000 bits,
        // and both the buffer and the tolerance must be at least that large.
        const double interval_bits = double(s->bit_rate) * session->time_base.num / session->time_base.den;
        if (session->rate_buffer_size && interval_bits > session->rate_buffer_size) {
            log_message(session, LogLevel::Error, "the rate buffer (%d bits) is smaller than one picture interval\n",
                        session->rate_buffer_size);
            return -1;
        }
        // Unlike the buffer size, a tolerance of 0 is not taken as "not set": with any positive
        // bit rate it fails here.
        if (interval_bits > session->rate_tolerance) {
            log_message(session, LogLevel::Error,
                        "the bit rate tolerance (%d bits) is smaller than one picture interval; raise bt\n",
                        session->rate_tolerance);
            return -1;
        }
    }
    // At constant rate the header carries the buffer delay in 90 kHz ticks, at most 65535. The
    // test is (size - 1) * 90000 / rate > 65535, multiplied out to stay in integers, with 64-bit
    // operands because the products pass 32 bits. At 1000000 bits per second a buffer of 728167
    // bits still fits and 728168 brings the notice. The session opens either way.
    if (session->max_bit_rate && session->max_bit_rate == session->min_bit_rate && is_mpeg12(s->codec_id) &&
        int64_t(session->rate_buffer_size) * 90000 - 90000 > int64_t(session->max_bit_rate) * 65535)
        log_message(session, LogLevel::Info, "the buffer delay will not fit its 16-bit header field\n");
    return 0;
}

bool allowed(int id, std::initializer_list<int> ids) {
    for (int i : ids)
        if (i == id) return true;
    return false;
}

// What each codec can code; a refusal names the feature.
int check_features(CodecSession *session, MpegVideoState *s) {
    using C = CodecIdentifier;
    // Reads the codec and switches from the state, not the session, so block_video_encoder_init
    // has to copy them before calling this. The tests run in order and the first that fails gives
    // the message.
    const int id = s->codec_id;
    const uint32_t f = s->flags;
    if ((f & CodecFlag::FourMotionVectors) && !allowed(id, {C::Mpeg4Part2, C::H263, C::H263Plus, C::FlashH263}))
        return refuse(session, "four motion vectors are not supported by this codec");
    if (s->overlapped_compensation && session->macroblock_decision != MacroblockDecision::Simple)
        return refuse(session, "overlapped block motion compensation works only with simple macroblock decision");
    if (s->overlapped_compensation && !allowed(id, {C::H263, C::H263Plus}))
        return refuse(session, "overlapped block motion compensation is not supported by this codec");
    if (s->quarter_sample_vectors && id != C::Mpeg4Part2)
        return refuse(session, "quarter-sample motion is not supported by this codec");
    if (s->partitions_allowed && id != C::Mpeg4Part2)
        return refuse(session, "data partitioning is not supported by this codec");
    if (s->b_frame_limit && !allowed(id, {C::Mpeg4Part2, C::Mpeg1Video, C::Mpeg2Video}))
        return refuse(session, "B-pictures are not supported by this codec");
    if ((f & (CodecFlag::InterlacedDct | CodecFlag::AlternateScan | CodecFlag::InterlacedMotion)) &&
        !allowed(id, {C::Mpeg4Part2, C::Mpeg2Video}))
        return refuse(session, "interlaced coding is not supported by this codec");
    if (s->mpeg_quantiser && id != C::Mpeg4Part2)
        return refuse(session, "MPEG quantisation is not supported by this codec");
    // The next two tests concern settings that depend on each other and apply to every codec,
    // whatever it can code.
    if ((f & CodecFlag::CbpRateDistortion) && !(f & CodecFlag::Trellis))
        return refuse(session, "rate-distortion coded block patterns need trellis quantisation");
    if ((f & CodecFlag::QpRateDistortion) && session->macroblock_decision != MacroblockDecision::RateDistortion)
        return refuse(session, "rate-distortion quantiser choice needs rate-distortion macroblock decision");
    // Scene-change detection could put a key picture at an unplanned place, so a closed group is
    // accepted only with a threshold of 1000000000 or more, the value that stands for "off".
    if ((f & CodecFlag::ClosedGop) && session->scene_change_threshold < 1000000000)
        return refuse(session, "closed groups need scene-change detection off (sc_threshold 1000000000)");
    if ((s->flags2 & CodecFlag2::IntraVlc) && id != C::Mpeg2Video)
        return refuse(session, "the intra VLC table is supported only by MPEG-2");
    // MPEG-1 and MPEG-2 can normally have B-pictures, so low delay must rule them out here;
    // codec_setup then relies on this when it sets the output delay to 0 from the flag alone.
    if (f & CodecFlag::LowDelay) {
        if (!is_mpeg12(id)) return refuse(session, "low delay is supported only by MPEG-1 and MPEG-2");
        if (s->b_frame_limit) return refuse(session, "low delay excludes B-pictures");
    }
    if (s->nonlinear_quantiser) {
        if (id != C::Mpeg2Video) return refuse(session, "the non-linear quantiser is supported only by MPEG-2");
        if (session->max_quantiser > 12) return refuse(session, "the non-linear quantiser needs qmax 12 or less");
    }
    // Threads share a picture by slices, so a codec that cannot cut one into slices is refused.
    // H.263+ qualifies only when its slice-structured flag is set too.
    if (session->worker_count > 1) {
        const bool slices = id == C::Mpeg4Part2 || is_mpeg12(id) ||
                            (id == C::H263Plus && (f & CodecFlag::SliceStructured));
        if (!slices)
            return refuse(session, "several threads need a codec with slices (H.263+ only in slice-structured mode)");
        // Turned on even when the caller gave no packet size. The codecs for which codec_setup
        // later clears this mode have already been refused above, so it stays on for a threaded
        // session.
        s->packet_size_mode = 1;
    }
    // Both parts must be positive from here on: the reduction by the greatest common divisor and
    // time_increment_width in block_video_encoder_init build on it.
    if (session->time_base.num <= 0 || session->time_base.den <= 0)
        return refuse(session, "the time base (frame rate) is not set");
    if (session->motion_threshold > LARGEST_THRESHOLD) {
        log_message(session, LogLevel::Error, "me_threshold above %d\n", LARGEST_THRESHOLD);
        return -1;
    }
    if (session->macroblock_threshold > LARGEST_THRESHOLD) {
        log_message(session, LogLevel::Error, "mb_threshold above %d\n", LARGEST_THRESHOLD);
        return -1;
    }
    return 0;
}

// Values the option table lets through but no block-video codec can use.
int check_ranges(CodecSession *session) {
    // Tests both ends as well as their order, because the quantiser tables have 32 rows indexed by
    // the value, and the coded field is 5 bits wide with 0 not a valid quantiser.
    if (session->min_quantiser < 1 || session->min_quantiser > 31 || session->max_quantiser < 1 ||
        session->max_quantiser > 31 || session->min_quantiser > session->max_quantiser) {
        log_message(session, LogLevel::Error, "quantiser range %d..%d: these codecs take 1 <= qmin <= qmax <= 31\n",
                    session->min_quantiser, session->max_quantiser);
        return -1;
    }
    // Both caller matrices get the same test. A zero entry would have no reciprocal for the
    // quantiser tables, and entries above 255 do not fit the 8 bits a matrix entry has in the MPEG
    // headers.
    for (const uint16_t *m : {session->intra_matrix, session->inter_matrix}) {
        // A null pointer is valid and means that load_matrices keeps the codec's default.
        if (!m) continue;
        for (int i = 0; i < 64; i++)
            if (m[i] == 0 || m[i] > 255) {
                log_message(session, LogLevel::Error, "quantiser matrix entry %d is %d (1..255 allowed)\n", i, m[i]);
                return -1;
            }
    }
    if (session->packet_loss_rate < 0 || session->packet_loss_rate > 100) {
        log_message(session, LogLevel::Error, "packet loss rate %d%% is not a percentage\n", session->packet_loss_rate);
        return -1;
    }
    // The sensitivity matters for strategy 1 alone, so other strategies may leave it at 0. This
    // runs before block_video_encoder_init clears the strategy for a second pass, so the rule
    // holds there as well.
    if (session->b_picture_strategy == 1 && session->b_sensitivity <= 0) {
        log_message(session, LogLevel::Error, "b_sensitivity must be above 0\n");
        return -1;
    }
    if (session->b_strategy_shift < 0 || session->b_strategy_shift > 3) {
        log_message(session, LogLevel::Error, "brd_scale %d is outside 0..3\n", session->b_strategy_shift);
        return -1;
    }
    if (session->max_consecutive_b_frames < 0 || session->max_consecutive_b_frames > 16) {
        log_message(session, LogLevel::Error, "bf %d is outside 0..16\n", session->max_consecutive_b_frames);
        return -1;
    }
    // These are the four values of MPEG-2's two-bit field, for 8 to 11 bits of DC. The range is
    // enforced for every codec, though others have no such field.
    if (session->dc_precision < 0 || session->dc_precision > 3) {
        log_message(session, LogLevel::Error, "intra DC precision %d is outside 0..3\n", session->dc_precision);
        return -1;
    }
    return 0;
}

// The per-codec switches; -1 (silently) for a codec without a case.
int codec_setup(CodecSession *session, MpegVideoState *s, int sx, int sy) {
    using C = CodecIdentifier;
    const uint32_t f = s->flags;
    switch (s->codec_id) {
    case C::Mpeg1Video:
    case C::Mpeg2Video:
        s->output_format = MpegVideoFormat::Mpeg1;
        // Here reordering follows the low-delay flag and not the B-picture limit: without the
        // flag, a limit of 0 still gives a delay of 1 picture, and a limit of 2 gives 3.
        s->no_reordering = (f & CodecFlag::LowDelay) ? 1 : 0;
        session->output_delay = s->no_reordering ? 0 : s->b_frame_limit + 1;
        // MPEG-2 gets this mode whatever the packet size and thread count; MPEG-1 keeps what was
        // chosen earlier.
        if (s->codec_id == C::Mpeg2Video) s->packet_size_mode = 1;
        return 0;
    case C::H261:
        if (h261_size_code(s->width, s->height) < 0) {
            log_message(session, LogLevel::Error, "H.261 codes only 176x144 and 352x288, not %dx%d\n", s->width,
                        s->height);
            return -1;
        }
        s->output_format = MpegVideoFormat::H261;
        session->output_delay = 0;
        s->no_reordering = 1;
        return 0;
    case C::H263:
        // Code 7 stands for "none of the standard sizes", which baseline H.263 cannot express, so
        // it is an error here, while H.263+ below goes on to try a custom size.
        if (h263_format_code(s->width, s->height) == 7) {
            log_message(session, LogLevel::Info,
                        "H.263 codes only 128x96, 176x144, 352x288, 704x576 and 1408x1152, not %dx%d; "
                        "H.263+ (h263p) takes other sizes\n",
                        s->width, s->height);
            return -1;
        }
        s->output_format = MpegVideoFormat::H263;
        // Gives the same value block_video_encoder_init already stored; it had to be set there too
        // because check_features tests it before this function runs.
        s->overlapped_compensation = (f & CodecFlag::Obmc) ? 1 : 0;
        session->output_delay = 0;
        s->no_reordering = 1;
        return 0;
    case C::H263Plus:
        // A standard size passes at once; any other must also fit the custom picture format.
        if (h263_format_code(s->width, s->height) == 7 && !h263_custom_size_fits(s->width, s->height)) {
            log_message(session, LogLevel::Error,
                        "H.263+ codes sizes in steps of 4 up to 2048x1152, not %dx%d\n", s->width, s->height);
            return -1;
        }
        s->h263_version2 = 1;
        s->output_format = MpegVideoFormat::H263;
        s->h263_unrestricted_vectors = (f & CodecFlag::UnrestrictedVectors) ? 1 : 0;
        // One flag drives two switches. The modified quantiser also makes block_video_encoder_init
        // install a different chroma quantiser map.
        s->advanced_intra = s->h263_modified_quantiser = (f & CodecFlag::AdvancedIntra) ? 1 : 0;
        s->alternative_inter_vlc = (f & CodecFlag::AlternativeInterVlc) ? 1 : 0;
        s->overlapped_compensation = (f & CodecFlag::Obmc) ? 1 : 0;
        s->h263_loop_filter = (f & CodecFlag::LoopFilter) ? 1 : 0;
        // Overlapped compensation or the loop filter turns this on by itself; otherwise it follows
        // the caller's flag. The three fields it reads must therefore be set first, as they are
        // just above.
        s->unrestricted_vectors =
            (s->overlapped_compensation || s->h263_loop_filter) ? 1 : s->h263_unrestricted_vectors;
        s->h263_slices = (f & CodecFlag::SliceStructured) ? 1 : 0;
        session->output_delay = 0;
        s->no_reordering = 1;
        return 0;
    case C::Mpeg4Part2:
        // The layer header gives each side in 13 bits.
        if (s->width > 8191 || s->height > 8191) {
            log_message(session, LogLevel::Error, "MPEG-4 codes sizes up to 8191x8191, not %dx%d\n", s->width,
                        s->height);
            return -1;
        }
        s->output_format = MpegVideoFormat::H263;
        s->mpeg4_prediction = 1;
        s->unrestricted_vectors = 1;
        // Unlike MPEG-1 and MPEG-2, the B-picture limit decides: 0 gives no reordering and no
        // delay, while 2 gives a delay of 3 pictures.
        s->no_reordering = s->b_frame_limit == 0 ? 1 : 0;
        session->output_delay = s->no_reordering ? 0 : s->b_frame_limit + 1;
        return 0;
    case C::MsMpeg4V1:
    case C::MsMpeg4V2:
    case C::MsMpeg4V3:
    case C::Wmv1:
    case C::Wmv2:
        s->msmpeg4_family = 1;
        s->mpeg4_prediction = 1;
        s->unrestricted_vectors = 1;
        // Numbers the family 1 to 5 for the code that tells its members apart. The last arm needs
        // no test because the case labels leave only Wmv2.
        s->msmpeg4_variant = s->codec_id == C::MsMpeg4V1   ? 1
                             : s->codec_id == C::MsMpeg4V2 ? 2
                             : s->codec_id == C::MsMpeg4V3 ? 3
                             : s->codec_id == C::Wmv1      ? 4
                                                           : 5;
        // On from variant 3 upwards, that is for MsMpeg4V3, Wmv1 and Wmv2, so the variant must be
        // known first.
        s->h263_rounding_flip = s->msmpeg4_variant >= 3 ? 1 : 0;
        s->output_format = MpegVideoFormat::H263;
        session->output_delay = 0;
        s->no_reordering = 1;
        return 0;
    case C::RealVideo1:
        s->output_format = MpegVideoFormat::H263;
        session->output_delay = 0;
        s->no_reordering = 1;
        return 0;
    case C::FlashH263:
        s->output_format = MpegVideoFormat::H263;
        s->h263_alternate_header = 2;
        s->unrestricted_vectors = 1;
        // Overrides a packet size given by the caller. Threads cannot be affected, since
        // check_features refuses them for this codec.
        s->packet_size_mode = 0;
        session->output_delay = 0;
        s->no_reordering = 1;
        return 0;
    case C::RealVideo2:
        s->output_format = MpegVideoFormat::H263;
        // These switches are fixed for this codec and replace what the caller's flags set earlier,
        // the loop filter included.
        s->h263_modified_quantiser = 1;
        s->advanced_intra = 1;
        s->h263_version2 = 1;
        s->h263_loop_filter = 1;
        s->unrestricted_vectors = 1;
        session->output_delay = 0;
        s->no_reordering = 1;
        return 0;
    case C::Mjpeg:
    case C::LosslessJpeg:
        // The writers are reached through hooks in the state. Refusing a null table here lets
        // block_video_encoder_init call its init hook without another test.
        if (!s->jpeg_hooks) {
            log_message(session, LogLevel::Error, "the JPEG writers are not linked in\n");
            return -1;
        }
        // Replaces the choice made from the key interval, so a long interval has no effect on
        // JPEG.
        s->all_intra = 1;
        s->output_format = MpegVideoFormat::Mjpeg;
        s->jpeg_horizontal_factors[0] = s->jpeg_vertical_factors[0] = 2;
        // Chroma factors are the luma factor 2 shifted down by the layout's subsampling. For 4:2:0
        // both shifts are 1, giving luma 2x2 and chroma 1x1; for 4:2:2 the vertical shift is 0,
        // giving chroma 1 across and 2 down.
        s->jpeg_horizontal_factors[1] = s->jpeg_horizontal_factors[2] = 2 >> sx;
        s->jpeg_vertical_factors[1] = s->jpeg_vertical_factors[2] = 2 >> sy;
        // Lossless RGB codes one sample of each component per pixel.
        if (session->pixel_layout == PixelLayout::Argb32)
            for (int k = 0; k < 3; k++) s->jpeg_horizontal_factors[k] = s->jpeg_vertical_factors[k] = 1;
        // One scan without restart markers: a slice end inside it (threads,
        // packet sizes) would pad the entropy-coded data, and one quantiser
        // table serves the whole picture.
        s->packet_size_mode = 0;
        // Has to come after the masking weights and flags were evaluated in
        // block_video_encoder_init, which may have switched this on.
        s->per_macroblock_quantiser = 0;
        session->output_delay = 0;
        s->no_reordering = 1;
        return 0;
    default: return -1;
    }
}

// Chooses the default matrices from the codec and output format, then lets the caller's replace
// them. It must therefore run after codec_setup, and before the reciprocal tables are built from
// the result.
void load_matrices(CodecSession *session, MpegVideoState *s) {
    const uint8_t *perm = s->dsp_kit.coefficient_permutation;
    for (int i = 0; i < 64; i++) {
        // The default and caller matrices are read in their own order i but stored at the position
        // where the kit's transform keeps that coefficient. Storing at i would pair weights with
        // the wrong coefficients whenever the permutation is not the identity.
        const int j = perm[i];
        if (s->codec_id == CodecIdentifier::Mpeg4Part2 && s->mpeg_quantiser) {
            s->intra_quant_matrix[j] = mpeg4_default_intra_matrix[i];
            s->inter_quant_matrix[j] = mpeg4_default_inter_matrix[i];
        } else if (s->output_format == MpegVideoFormat::H261 || s->output_format == MpegVideoFormat::H263) {
            // A weight of 16 everywhere is neutral, as these formats quantise all AC coefficients
            // alike and have no weighting matrix of their own.
            s->intra_quant_matrix[j] = s->inter_quant_matrix[j] = 16;
        } else {
            s->intra_quant_matrix[j] = mpeg1_default_intra_matrix[i];
            s->inter_quant_matrix[j] = 16;
        }
        // Intra and inter are replaced independently, so a caller may give one and keep the
        // default for the other.
        if (session->intra_matrix) s->intra_quant_matrix[j] = session->intra_matrix[i];
        if (session->inter_matrix) s->inter_quant_matrix[j] = session->inter_matrix[i];
    }
    // Copied after the loop so that chroma gets the caller's entries too, already permuted.
    std::memcpy(s->chroma_intra_quant_matrix, s->intra_quant_matrix, sizeof s->intra_quant_matrix);
    std::memcpy(s->chroma_inter_quant_matrix, s->inter_quant_matrix, sizeof s->inter_quant_matrix);
}

// The encoder's own tables beside what mpeg_video_allocate gives: quantiser
// reciprocals and the noise reduction sums (the per-macroblock lambdas are
// the rate control's). The motion search tables follow once the pictures'
// pitch is known.
int allocate_encoder_tables(CodecSession *session, MpegVideoState *s) {
    // 32 rows let a quantiser of 1 to 31 index its row directly. When an allocation fails,
    // whatever succeeded stays in the state, where free_encoder_tables looks for it.
    s->intra_quantiser_table = static_cast<int32_t(*)[64]>(memory_alloc_zeroed(32 * sizeof(int32_t[64])));
    s->inter_quantiser_table = static_cast<int32_t(*)[64]>(memory_alloc_zeroed(32 * sizeof(int32_t[64])));
    s->intra_quantiser_table16 = static_cast<uint16_t(*)[2][64]>(memory_alloc_zeroed(32 * sizeof(uint16_t[2][64])));
    s->inter_quantiser_table16 = static_cast<uint16_t(*)[2][64]>(memory_alloc_zeroed(32 * sizeof(uint16_t[2][64])));
    if (!s->intra_quantiser_table || !s->inter_quantiser_table || !s->intra_quantiser_table16 ||
        !s->inter_quantiser_table16)
        return -1;
    // The noise tables exist only when noise reduction is on.
    if (session->noise_reduction) {
        s->noise_error_sums = static_cast<int32_t(*)[64]>(memory_alloc_zeroed(2 * sizeof(int32_t[64])));
        s->noise_offsets = static_cast<uint16_t(*)[64]>(memory_alloc_zeroed(2 * sizeof(uint16_t[64])));
        if (!s->noise_error_sums || !s->noise_offsets) return -1;
    }
    return 0;
}

// Counterpart of allocate_encoder_tables, which also releases the motion search tables, although
// those are set up elsewhere.
void free_encoder_tables(MpegVideoState *s) {
    memory_free_and_clear(&s->intra_quantiser_table);
    memory_free_and_clear(&s->inter_quantiser_table);
    memory_free_and_clear(&s->intra_quantiser_table16);
    memory_free_and_clear(&s->inter_quantiser_table16);
    memory_free_and_clear(&s->noise_error_sums);
    memory_free_and_clear(&s->noise_offsets);
    motion_estimation_release(s);
}

}  // namespace

// Copies the session into the state, checks it, applies codec_setup, then allocates and fills the
// tables, and opens the rate control last. The first failure returns -1 with no clean-up here:
// what was allocated stays reachable from the state for block_video_encoder_close.
int block_video_encoder_init(CodecSession *session) {
    MpegVideoState *s = static_cast<MpegVideoState *>(session->private_state);
    if (!s) return -1;
    // Comes before every other write to the state, since the defaults would otherwise overwrite
    // the session's settings.
    mpeg_video_defaults_for_encoding(s);

    // Sessions may be opened from several threads at once; call_once lets one of them fill the
    // shared table while the rest wait until it is complete.
    std::call_once(default_vector_tables_once, build_default_vector_tables);
    s->range_code_by_vector = default_range_codes;
    s->vector_bit_cost = default_vector_costs;

    const int layout = session->pixel_layout;
    switch (session->codec_id) {
    case CodecIdentifier::Mjpeg:
    case CodecIdentifier::LosslessJpeg:
        // Full-range layouts are accepted as they are. The ordinary planar ones need a compliance
        // level of Unofficial or looser, and Argb32 is for the lossless codec alone.
        if (layout != PixelLayout::FullRange420 && layout != PixelLayout::FullRange422 &&
            !((layout == PixelLayout::Planar420 || layout == PixelLayout::Planar422) &&
              session->compliance_level <= ComplianceLevel::Unofficial) &&
            !(layout == PixelLayout::Argb32 && session->codec_id == CodecIdentifier::LosslessJpeg)) {
            log_message(session, LogLevel::Error, "pixel layout not supported (full-range 4:2:0 or 4:2:2)\n");
            return -1;
        }
        break;
    case CodecIdentifier::Mpeg2Video:
        if (layout != PixelLayout::Planar420 && layout != PixelLayout::Planar422) {
            log_message(session, LogLevel::Error, "pixel layout not supported (4:2:0 or 4:2:2)\n");
            return -1;
        }
        break;
    default:
        if (layout != PixelLayout::Planar420) {
            log_message(session, LogLevel::Error, "pixel layout not supported (4:2:0 only)\n");
            return -1;
        }
    }
    // Uses MPEG-2's codes, 1 for 4:2:0 and 2 for 4:2:2. Argb32 also ends up with 1, so this field
    // does not identify that layout.
    s->chroma_format = (layout == PixelLayout::Planar422 || layout == PixelLayout::FullRange422) ? 2 : 1;

    s->bit_rate = session->bit_rate;
    s->width = session->width;
    s->height = session->height;
    // An overlong interval is shortened, not refused: 1000 becomes 600. The session itself is
    // changed, and before picture_group_size copies it below. At the Experimental level or looser
    // the interval is kept.
    if (session->key_interval > LARGEST_KEY_INTERVAL && session->compliance_level > ComplianceLevel::Experimental) {
        log_message(session, LogLevel::Error, "key interval %d is too large; %d is used\n", session->key_interval,
                    LARGEST_KEY_INTERVAL);
        session->key_interval = LARGEST_KEY_INTERVAL;
    }

    s->session = session;
    s->last_input_pts = TIMESTAMP_NONE;
    s->picture_group_size = session->key_interval;
    s->flags = session->flags;
    s->flags2 = session->flags2;
    s->b_frame_limit = session->max_consecutive_b_frames;
    // The attached codec's id takes precedence; the session's own is the fallback when no codec is
    // attached.
    s->codec_id = session->codec ? session->codec->id : session->codec_id;
    s->luma_elimination_threshold = session->block_encoder_value_a;
    s->chroma_elimination_threshold = session->block_encoder_value_b;
    s->compliance = session->compliance_level;
    s->partitions_allowed = s->flags & CodecFlag::DataPartitioning;
    s->quarter_sample_vectors = (s->flags & CodecFlag::QuarterPel) ? 1 : 0;
    s->mpeg_quantiser = session->mpeg_quantiser;
    // A first value only. check_features turns the mode on for threads, and codec_setup forces it
    // on for MPEG-2 and off for Flash H.263 and JPEG.
    s->packet_size_mode = session->packet_size != 0;
    s->intra_dc_precision = session->dc_precision;
    // An interval of 1 or less means key pictures only. The group size is then set to 12 so that
    // later code never meets a zero or negative one.
    if (s->picture_group_size <= 1) {
        s->all_intra = 1;
        s->picture_group_size = 12;
    } else {
        s->all_intra = 0;
    }
    s->motion_estimation_method = session->motion_search_method;
    s->fixed_quality = (s->flags & CodecFlag::FixedQuality) ? 1 : 0;
    // Masking or rate-distortion quantiser choice asks for a quantiser per macroblock, but fixed
    // quality overrides both and keeps it at 0.
    s->per_macroblock_quantiser =
        (any_masking(session) || (s->flags & CodecFlag::QpRateDistortion)) ? !s->fixed_quality : 0;
    s->overlapped_compensation = (s->flags & CodecFlag::Obmc) ? 1 : 0;
    s->alternate_scan = (s->flags & CodecFlag::AlternateScan) ? 1 : 0;
    s->h263_loop_filter = (s->flags & CodecFlag::LoopFilter) ? 1 : 0;
    s->intra_vlc_format = (s->flags2 & CodecFlag2::IntraVlc) ? 1 : 0;
    s->nonlinear_quantiser = (s->flags2 & CodecFlag2::NonLinearQuant) ? 1 : 0;
    // Search settings the motion search reads from the state.
    s->motion_compare = session->motion_compare;
    s->subsample_compare = session->subsample_motion_compare;
    s->macroblock_compare = session->macroblock_compare;
    s->motion_search_range = session->motion_search_range;
    s->search_pattern_size = session->motion_search_pattern;

    // Must follow the copying above, as the last two checks read the state, and must come before
    // anything is allocated. Evaluation stops at the first failure, so one reason is logged.
    if (check_ranges(session) < 0 || check_rates(session, s) < 0 || check_features(session, s) < 0) return -1;

    if (session->b_picture_strategy && (s->flags & CodecFlag::Pass2)) {
        log_message(session, LogLevel::Info, "the B-picture strategy is ignored in the second pass\n");
        session->b_picture_strategy = 0;
    }
    // Reducing first gives the later limits the smallest denominator: 2/100000 becomes 1/50000,
    // which passes MPEG-4's limit of 65535 and needs 16 bits for its increments.
    const int64_t g = gcd(session->time_base.den, session->time_base.num);
    if (g > 1) {
        log_message(session, LogLevel::Info, "time base %d/%d reduced by %d\n", session->time_base.num,
                    session->time_base.den, int(g));
        session->time_base.den = int(session->time_base.den / g);
        session->time_base.num = int(session->time_base.num / g);
    }

    // Default biases by quantiser type. They are settled here because the reciprocal tables built
    // further down take them as input; changing them after that would have no effect on those
    // tables.
    if (session->codec_id == CodecIdentifier::Mjpeg) {
        s->intra_rounding_bias = 128;
        s->inter_rounding_bias = 0;
    } else if (s->mpeg_quantiser || is_mpeg12(session->codec_id)) {
        s->intra_rounding_bias = 96;
        s->inter_rounding_bias = 0;
    } else {
        s->intra_rounding_bias = 0;
        s->inter_rounding_bias = -64;
    }
    // Each bias is replaced separately, so a caller can set one and keep the codec's default for
    // the other.
    if (session->intra_rounding_bias != DEFAULT_ROUNDING_BIAS) s->intra_rounding_bias = session->intra_rounding_bias;
    if (session->inter_rounding_bias != DEFAULT_ROUNDING_BIAS) s->inter_rounding_bias = session->inter_rounding_bias;

    int sx = 1, sy = 1;
    pixel_layout_chroma_shift(layout, &sx, &sy);

    // MPEG-4 stores the denominator in a 16-bit field, hence the limit; it is tested on the
    // reduced value.
    if (s->codec_id == CodecIdentifier::Mpeg4Part2 && session->time_base.den > 65535) {
        log_message(session, LogLevel::Error, "MPEG-4 time base denominator %d is above 65535\n",
                    session->time_base.den);
        return -1;
    }
    s->time_increment_width = time_increment_width(session->time_base.den);

    // Sets output_format, which the table set-up, load_matrices and the format's own init below
    // depend on. Its -1 for an unhandled codec ends the opening here without a message.
    if (codec_setup(session, s, sx, sy) < 0) return -1;

    session->has_reordered_frames = !s->no_reordering;
    s->encoding = 1;
    if (mpeg_video_allocate(s) < 0) return -1;
    if (allocate_encoder_tables(session, s) < 0) {
        log_message(session, LogLevel::Error, "out of memory for the encoder's tables\n");
        return -1;
    }

    // Filled only when empty, so a quantiser or noise routine installed earlier, such as one tuned
    // for the processor, is kept.
    if (!s->quantise) s->quantise = block_video_encoder_quantise_block;
    if (!s->reduce_noise) s->reduce_noise = block_video_encoder_denoise_block;
    // Saved before trellis may replace the main hook, so a plain quantiser stays available for
    // quick trials. With the two lines swapped, both hooks would run the trellis search.
    s->quantise_fast = s->quantise;
    if (s->flags & CodecFlag::Trellis) s->quantise = block_video_encoder_quantise_block_trellis;
    if (s->h263_modified_quantiser) s->chroma_quantiser_map = h263_modified_chroma_quantiser;
    // Five bits hold the whole quantiser range of 1 to 31.
    s->quantiser_field_bits = 5;
    const bool interlaced =
        (s->flags & (CodecFlag::InterlacedDct | CodecFlag::AlternateScan | CodecFlag::InterlacedMotion)) != 0;
    // Any one of the three interlace flags marks both the sequence and the frame as not
    // progressive.
    s->progressive_sequence = s->progressive_frame = interlaced ? 0 : 1;

    if (dsp_kit_select_compare(&s->dsp_kit, s->dsp_kit.chosen_interlace_compare, session->interlace_compare) < 0 ||
        dsp_kit_select_compare(&s->dsp_kit, s->dsp_kit.chosen_skip_compare, session->skip_compare_kind) < 0)
        return -1;
    // Noise shaping's table is shared by every slice thread: built here, before any runs.
    if (session->noise_shaping) block_video_encoder_prepare_noise_shaping();

    if (s->output_format == MpegVideoFormat::H261) h261_encoder_init(s);
    if (s->output_format == MpegVideoFormat::H263) h263_encoder_init(s);
    if (s->output_format == MpegVideoFormat::Mpeg1) mpeg1_encoder_init_tables(s);
    // The hook table cannot be null here, because codec_setup refuses JPEG without it.
    if (s->output_format == MpegVideoFormat::Mjpeg && s->jpeg_hooks->init(s) < 0) {
        log_message(session, LogLevel::Error, "out of memory for the JPEG tables\n");
        return -1;
    }
    // (The MS-MPEG-4 writers come with their own encoders.)

    load_matrices(session, s);
    // Needs the final matrices and biases, so it follows load_matrices. The rows run from qmin to
    // 31 and not just to qmax; the last argument is 1 for intra and 0 for inter. For JPEG no
    // reciprocals are built at this point.
    if (s->output_format != MpegVideoFormat::Mjpeg) {
        block_video_encoder_build_quantiser_tables(&s->dsp_kit, s->intra_quantiser_table, s->intra_quantiser_table16,
                                                   s->intra_quant_matrix, s->intra_rounding_bias,
                                                   session->min_quantiser, 31, 1);
        block_video_encoder_build_quantiser_tables(&s->dsp_kit, s->inter_quantiser_table, s->inter_quantiser_table16,
                                                   s->inter_quant_matrix, s->inter_rounding_bias,
                                                   session->min_quantiser, 31, 0);
    }
    mpeg_video_install_dequantisers(s);

    if (rate_control_open(s) < 0) return -1;
    return 0;
}

// Works without a state as well: the extra data belongs to the session and is released in both
// cases. The result is always 0.
int block_video_encoder_close(CodecSession *session) {
    MpegVideoState *s = static_cast<MpegVideoState *>(session->private_state);
    if (s) {
        rate_control_close(s);
        free_encoder_tables(s);
        mpeg_video_release(s);
        // Reads output_format and the hook table after mpeg_video_release, so that call has to
        // leave both fields intact. The hook pointer is tested again because opening may have
        // stopped before codec_setup checked it.
        if (s->output_format == MpegVideoFormat::Mjpeg && s->jpeg_hooks) s->jpeg_hooks->close(s);
    }
    memory_free_and_clear(&session->extra_data);
    // Reset together with the pointer, so that the size does not describe a buffer that is gone.
    session->extra_data_size = 0;
    return 0;
}
