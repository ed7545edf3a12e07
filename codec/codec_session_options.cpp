// Option table of codec sessions: the fields users of the command line set by
// name, their defaults, limits, media and named constants.
//
// A row's default applies to sessions of the media types its flags carry, so
// one field can take different defaults per type only through separate rows:
// the bit rate has a video row "b" (200 kb/s) and an audio row "ab" (64 kb/s).
// Untyped resets apply every row in table order, so the later "b" row leaves
// such sessions at the video default.
#include <cfloat>
#include <climits>
#include <cstddef>

#include "codec/codec_session.h"
#include "codec/macroblock_decision.h"
#include "codec/media_enums.h"
#include "codec/dsp_choices.h"

namespace {

// Direction bit for encoding, OR-ed with the other shorthands below into a row's flags column. The
// column is a bit set, so one row can serve several uses: "ar" carries E | D | A and belongs to
// audio encoders and audio decoders alike, while "g" carries E | V and belongs to video encoders
// alone. Every row with a name needs at least one direction bit and at least one media bit; a new
// row with only one of the two kinds would break the pattern that all the rows here follow.
constexpr int32_t E = OptionFlag::Encoding;
// Direction bit for decoding. Only two settable rows carry it without E, "bug" and "lowres"; the
// other rows with D alone are named constants such as "emu_edge" or "mmco". A constant may be
// narrower than the field it belongs to: "debug" is open to both directions and all three media
// types, yet its constant "pict" is D | V. The reverse does not occur in this table: no constant
// carries a bit that the settable rows of its group lack, and new constants should keep to that.
constexpr int32_t D = OptionFlag::Decoding;
// Media bit for video. The media bits do more than sort the rows, since they decide which defaults
// a session of a known type receives. The settable rows without V are "ab", "ar", "ac" and the
// block from "compression_level" to "max_partition_order", so a reset for video passes over all of
// these. Adding V to one of them, or taking it from another row, therefore changes the starting
// state of video sessions, even if nobody ever sets the option by name.
constexpr int32_t V = OptionFlag::Video;
// Media bit for audio. Where a row carries V and A together, as "maxrate", "minrate", "bufsize",
// "profile" and "level" do, both types share its one default and its one range: "maxrate" starts
// at 0 for either. To give audio a starting value of its own, such a row has to be split in two
// with different names and the same field, and the order of the two then settles what an untyped
// reset leaves behind.
constexpr int32_t A = OptionFlag::Audio;
// Media bit for subtitles. Just two settable rows carry it, "flags" and "debug", along with the
// constants "bitexact" and "pts" that belong to them. A reset for the subtitle type thus has only
// those two fields to fill from this table, both with 0. No row is meant for subtitles alone.
constexpr int32_t S = OptionFlag::Subtitle;

// Lower bound for integer fields that have no narrower limit of their own. The bounds are kept as
// double because one pair of columns serves integer, flag and float rows; a double has 53 bits of
// precision and so holds every 32-bit integer exactly. Fields for which a negative value makes no
// sense use 0 or 1 instead, as "bufsize" and "bt" do.
constexpr double INT_LO = INT_MIN;
// Upper bound for integer fields, exactly 2147483647; a float could not hold it and would round up
// to 2147483648, one more than an int can store. The "ps" row divides it by 8 to leave room for
// turning bytes into bits: 2147483647 / 8 is 268435455.875, so the largest whole size within the
// limit is 268435455, and 268435455 * 8 = 2147483640 still fits an int.
constexpr double INT_HI = INT_MAX;
// Upper bound for flag words, 4294967295, which is all 32 bits set. INT_HI would not do here,
// because a word with its top bit set reads as more than 2147483647 when taken as unsigned. Flag
// rows pair this bound with a minimum of 0, so their values count as unsigned, whereas integer
// rows use the signed bounds above.
constexpr double FLAGS_HI = UINT32_MAX;

// Byte offset of a session member, which is how a row names the field it sets. The compiler works
// it out, so moving members within CodecSession needs no change here, only a rebuild of everything
// that uses the table. Nothing ties the offset to the type column beside it: a row that says Float
// for an int member still compiles, so check the two together. Array elements are reached by
// adding to the offset: "scplx_mask" adds 2 * sizeof(float), 8 bytes with a 4-byte float, and
// lands on masking_weights[2].
#define FIELD(f) static_cast<int32_t>(offsetof(CodecSession, f))

// Builds the row of a settable field. The group text links the row to its named constants:
// "me_method" names a group whose constants run from "zero" = 1 to "iter" = 9, the same span as
// the row's limits. Several fields may share a group, as "skipcmp", "cmp", "subcmp", "mbcmp" and
// "ildctcmp" all use the 15 constants of "cmp_func", so a constant added there becomes a name for
// all five. Without the last argument the group is null and the field has no named values, as with
// "g".
constexpr OptionRow value(const char *name, const char *help, int32_t offset, int32_t type, double def, double min,
                          double max, int32_t flags, const char *group = nullptr) {
    // The three numbers go in as default, minimum, maximum: "qmin" with 2, 0, 51 starts at 2 and
    // ranges from 0 to 51. All three are doubles, so the compiler accepts them in any order and
    // does not test that the default lies within the limits; whoever adds a row must see to that.
    // Float rows without limits use -FLT_MAX as the minimum, since FLT_MIN is the smallest
    // positive normal number and not the most negative one. The text row "rc_eq" has no use for
    // numbers and passes 0 for all three.
    return OptionRow{name, help, offset, type, def, min, max, flags, group};
}

// Builds a row that gives a number a name within a group and sets no field by itself. Names are
// unique only inside their group: "auto" occurs under "dct" and "idct", "unknown" under "profile"
// and "level", and "psnr" is a bit of "flags" but also a compare routine in "cmp_func". A constant
// can even share its name with a settable row, as "strict" and "dct" do. A search by name alone
// can therefore hit the wrong row; the type and the group have to be compared as well.
constexpr OptionRow constant(const char *name, const char *help, double v, int32_t flags, const char *group) {
    // The named number travels in the default column, so "hex" is a row whose default is 7. Offset
    // 0 is only a filler and must not be taken for the first member of the session; the type
    // Constant is what tells such a row apart. The limits join the lowest signed with the highest
    // unsigned 32-bit value, so that negative names such as "unknown" = -99 and flag bits up to
    // the topmost both lie inside. Constants in flag groups are bits that can be combined: "ump4"
    // with "no_padding" gives 0x8 | 0x10 = 0x18.
    return OptionRow{name, help, 0, OptionType::Constant, v, INT_LO, FLAGS_HI, flags, group};
}

}  // namespace

// The extern is needed because a const array at namespace scope is otherwise private to its source
// file and other files could not link to it. No length is exported, so the closing row with the
// null name marks the end: loops must stop there, and new rows must go above it. A null help text
// is no end mark, since rows such as "flags" and "left" have none. Some defaults depend on each
// other: "lmin" and "lmax" are 2 * 118 = 236 and 31 * 118 = 3658, the lambda forms of the "qmin"
// and "qmax" defaults, and should change along with them.
extern const OptionRow codec_session_options[] = {
    value("ab", "audio bit rate (bits/s)", FIELD(bit_rate), OptionType::Int, 64000, 0, INT_HI, E | A),
    value("b", "video bit rate (bits/s)", FIELD(bit_rate), OptionType::Int, 200000, 0, INT_HI, E | V),
    value("bt", "allowed bit rate deviation of rate control (bits)", FIELD(rate_tolerance), OptionType::Int, 4000000, 1,
          INT_HI, E | V),

    value("flags", nullptr, FIELD(flags), OptionType::Flags, 0, 0, FLAGS_HI, E | D | V | A | S, "flags"),
    constant("obmc", "overlapped block motion compensation", CodecFlag::Obmc, E | V, "flags"),
    constant("qscale", "fixed quality", CodecFlag::FixedQuality, E | V | A, "flags"),
    constant("mv4", "four motion vectors per macroblock", CodecFlag::FourMotionVectors, E | V, "flags"),
    constant("aiv", "alternative inter VLC", CodecFlag::AlternativeInterVlc, E | V, "flags"),
    constant("qpel", "quarter-sample motion", CodecFlag::QuarterPel, E | V, "flags"),
    constant("gmc", "global motion compensation", CodecFlag::GlobalMotion, E | V, "flags"),
    constant("part", "partitioned frames", CodecFlag::DataPartitioning, E | V, "flags"),
    constant("pass1", "first pass of a two-pass encode", CodecFlag::Pass1, E | V, "flags"),
    constant("pass2", "second pass of a two-pass encode", CodecFlag::Pass2, E | V, "flags"),
    constant("loop", "in-loop deblocking filter", CodecFlag::LoopFilter, E | V, "flags"),
    constant("extern_huff", "Huffman tables from the extra data", CodecFlag::ExternalHuffman, D | V, "flags"),
    constant("gray", "luminance only", CodecFlag::Gray, E | D | V, "flags"),
    constant("emu_edge", "pictures without border padding", CodecFlag::EmulatedEdges, D | V, "flags"),
    constant("psnr", "compute picture error", CodecFlag::Psnr, E | V, "flags"),
    constant("truncated", "packets may end anywhere", CodecFlag::Truncated, D | V, "flags"),
    constant("ildct", "interlaced DCT", CodecFlag::InterlacedDct, E | V, "flags"),
    constant("low_delay", "no frame reordering", CodecFlag::LowDelay, E | D | V, "flags"),
    constant("alt", "alternate coefficient scan", CodecFlag::AlternateScan, E | V, "flags"),
    constant("trell", "trellis quantisation", CodecFlag::Trellis, E | V, "flags"),
    constant("global_header", "stream headers in the extra data", CodecFlag::GlobalHeader, E | V | A, "flags"),
    constant("bitexact", "bit-exact routines only, no version texts", CodecFlag::BitExact, E | D | V | A | S, "flags"),
    constant("aic", "advanced intra coding", CodecFlag::AdvancedIntra, E | V, "flags"),
    constant("umv", "unrestricted motion vectors", CodecFlag::UnrestrictedVectors, E | V, "flags"),
    constant("cbp", "rate-distortion coded block patterns", CodecFlag::CbpRateDistortion, E | V, "flags"),
    constant("qprd", "rate-distortion quantiser choice", CodecFlag::QpRateDistortion, E | V, "flags"),
    constant("slice", "slice-structured mode", CodecFlag::SliceStructured, E | V, "flags"),
    constant("ilme", "interlaced motion estimation", CodecFlag::InterlacedMotion, E | V, "flags"),
    constant("cgop", "closed groups of pictures", CodecFlag::ClosedGop, E | V, "flags"),

    value("flags2", nullptr, FIELD(flags2), OptionType::Flags, 0, 0, FLAGS_HI, E | D | V | A, "flags2"),
    constant("fast", "speed over exactness", CodecFlag2::Fast, E | D | V, "flags2"),
    constant("strict_gop", "never shorten a group of pictures for a B-picture run", CodecFlag2::StrictGop, E | V,
             "flags2"),
    constant("noout", "skip writing the bitstream", CodecFlag2::NoOutput, E | V, "flags2"),
    constant("local_header", "extra data in front of every key packet", CodecFlag2::HeaderInKeyPackets, E | V | A,
             "flags2"),
    constant("ivlc", "intra VLC table", CodecFlag2::IntraVlc, E | V, "flags2"),
    constant("memc_only", "motion compensation only", CodecFlag2::MemcOnly, E | V, "flags2"),
    constant("drop_frame_timecode", "drop-frame time codes", CodecFlag2::DropFrameTimecode, E | V, "flags2"),
    constant("skiprd", "rate-distortion skip decision", CodecFlag2::SkipRateDistortion, E | V, "flags2"),
    constant("non_linear_q", "non-linear quantiser", CodecFlag2::NonLinearQuant, E | V, "flags2"),

    value("me_method", "motion search method", FIELD(motion_search_method), OptionType::Int, 5, 1, 9, E | V,
          "me_method"),
    constant("zero", "no search", 1, E | V, "me_method"),
    constant("full", "full search", 2, E | V, "me_method"),
    constant("log", "logarithmic search", 3, E | V, "me_method"),
    constant("phods", "parallel hierarchical one-dimensional search", 4, E | V, "me_method"),
    constant("epzs", "predictive zonal search", 5, E | V, "me_method"),
    constant("x1", "iterative search", 6, E | V, "me_method"),
    constant("hex", "hexagon search", 7, E | V, "me_method"),
    constant("umh", "uneven multi-hexagon search", 8, E | V, "me_method"),
    constant("iter", "iterative refinement", 9, E | V, "me_method"),

    value("g", "key picture interval", FIELD(key_interval), OptionType::Int, 12, INT_LO, INT_HI, E | V),
    value("ar", "audio sample rate (Hz)", FIELD(sample_rate), OptionType::Int, 0, 0, INT_HI, E | D | A),
    value("ac", "audio channels", FIELD(channels), OptionType::Int, 0, 0, INT_HI, E | D | A),
    value("qcomp", "quantiser compression of rate control", FIELD(rate_control_value_a), OptionType::Float, 0.5,
          -FLT_MAX, FLT_MAX, E | V),
    value("qblur", "quantiser smoothing over time", FIELD(rate_control_value_b), OptionType::Float, 0.5, 0, FLT_MAX,
          E | V),
    value("qmin", "smallest quantiser", FIELD(min_quantiser), OptionType::Int, 2, 0, 51, E | V),
    value("qmax", "largest quantiser", FIELD(max_quantiser), OptionType::Int, 31, 0, 51, E | V),
    value("qdiff", "largest quantiser step between pictures", FIELD(quantiser_limit), OptionType::Int, 3, INT_LO,
          INT_HI, E | V),
    value("bf", "most consecutive B-pictures", FIELD(max_consecutive_b_frames), OptionType::Int, 0, 0, 16, E | V),
    value("b_qfactor", "quantiser factor of B-pictures against P-pictures", FIELD(rate_control_value_c),
          OptionType::Float, 1.25, -FLT_MAX, FLT_MAX, E | V),

    value("bug", "work around encoder defects", FIELD(encoder_defect_workarounds), OptionType::Flags, 1, 0, FLAGS_HI,
          D | V, "bug"),
    constant("autodetect", "detect the defects from the stream", 0x1, D | V, "bug"),
    constant("xvid_ilace", "interlacing defect of some XviD versions", 0x4, D | V, "bug"),
    constant("ump4", "defect of UMP4 streams", 0x8, D | V, "bug"),
    constant("no_padding", "bits left at the end of pictures", 0x10, D | V, "bug"),
    constant("qpel_chroma", "quarter-sample chroma vectors", 0x40, D | V, "bug"),
    constant("std_qpel", "old quarter-sample interpolation", 0x80, D | V, "bug"),
    constant("qpel_chroma2", "quarter-sample chroma vectors, second kind", 0x100, D | V, "bug"),
    constant("hpel_chroma", "half-sample chroma vectors of field prediction", 0x800, D | V, "bug"),

    value("lelim", "single coefficient elimination threshold, luminance", FIELD(block_encoder_value_a), OptionType::Int,
          0, INT_LO, INT_HI, E | V),
    value("celim", "single coefficient elimination threshold, chrominance", FIELD(block_encoder_value_b),
          OptionType::Int, 0, INT_LO, INT_HI, E | V),

    value("strict", "how strictly to follow the standards", FIELD(compliance_level), OptionType::Int, 0, INT_LO, INT_HI,
          E | D | V | A, "strict"),
    constant("very", "strictly conform to an older, stricter reading", 2, E | D | V | A, "strict"),
    constant("strict", "strictly conform", 1, E | D | V | A, "strict"),
    constant("normal", nullptr, 0, E | D | V | A, "strict"),
    constant("unofficial", "allow unofficial extensions", ComplianceLevel::Unofficial, E | D | V | A, "strict"),
    constant("experimental", "allow non-standardised experimental things", ComplianceLevel::Experimental, E | D | V | A,
             "strict"),

    value("b_qoffset", "quantiser offset of B-pictures against P-pictures", FIELD(rate_control_value_d),
          OptionType::Float, 1.25, -FLT_MAX, FLT_MAX, E | V),
    value("mpeg_quant", "MPEG-style matrix quantisation", FIELD(mpeg_quantiser), OptionType::Int, 0, 0, 1, E | V),
    value("rc_eq", "rate control expression", FIELD(rate_expression), OptionType::Text, 0, 0, 0, E | V),
    value("maxrate", "largest bit rate (bits/s)", FIELD(max_bit_rate), OptionType::Int, 0, 0, INT_HI, E | V | A),
    value("minrate", "smallest bit rate (bits/s)", FIELD(min_bit_rate), OptionType::Int, 0, 0, INT_HI, E | V | A),
    value("bufsize", "decoder buffer size of the rate control model (bits)", FIELD(rate_buffer_size), OptionType::Int,
          0, 0, INT_HI, E | V | A),
    value("rc_buf_aggressivity", "rate buffer aggressivity", FIELD(rate_control_value_e), OptionType::Float, 1.0,
          -FLT_MAX, FLT_MAX, E | V),
    value("i_qfactor", "quantiser factor of I-pictures against P-pictures", FIELD(rate_control_value_f),
          OptionType::Float, -0.8, -FLT_MAX, FLT_MAX, E | V),
    value("i_qoffset", "quantiser offset of I-pictures against P-pictures", FIELD(rate_control_value_g),
          OptionType::Float, 0.0, -FLT_MAX, FLT_MAX, E | V),

    value("dct", "forward transform", FIELD(dct_choice), OptionType::Int, DctChoice::Auto, 0, INT_HI, E | V, "dct"),
    constant("auto", "automatic choice", DctChoice::Auto, E | V, "dct"),
    constant("alternative_a", "alternative transform with scaled output", DctChoice::AlternativeA, E | V, "dct"),
    constant("simd", "processor-specific transform", DctChoice::Simd, E | V, "dct"),
    constant("alternative_b", "second alternative transform", DctChoice::AlternativeB, E | V, "dct"),

    value("idct", "inverse transform", FIELD(idct_choice), OptionType::Int, IdctChoice::Auto, 0, INT_HI, E | D | V,
          "idct"),
    constant("auto", "automatic choice", IdctChoice::Auto, E | D | V, "idct"),
    constant("alternative", "alternative transform", IdctChoice::Alternative, E | D | V, "idct"),
    constant("plain", "plain accurate transform only", IdctChoice::PlainOnly, E | D | V, "idct"),
    constant("simd", "processor-specific transform", IdctChoice::Simd, E | D | V, "idct"),
    constant("simd_alternative", "processor-specific alternative transform", IdctChoice::SimdAlternative, E | D | V,
             "idct"),
    constant("vp3", "VP3 transform", IdctChoice::Vp3, E | D | V, "idct"),
    constant("encoder_matched", "transform matching an MPEG-4 encoder", IdctChoice::EncoderMatched, E | D | V, "idct"),
    constant("avs", "AVS transform order", IdctChoice::Avs, E | D | V, "idct"),

    value("dsp_mask", "processor features: positive switches off (0xffff: plain routines), negative forces back on",
          FIELD(cpu_feature_mask), OptionType::Int, 0, INT_LO, INT_HI, E | D | V),
    value("pred", "prediction method of lossless coders", FIELD(lossless_predictor), OptionType::Int, 0, INT_LO, INT_HI,
          E | V, "pred"),
    constant("left", nullptr, 0, E | V, "pred"),
    constant("plane", nullptr, 1, E | V, "pred"),
    constant("median", nullptr, 2, E | V, "pred"),

    value("debug", "debugging messages", FIELD(debug_flags), OptionType::Flags, 0, 0, FLAGS_HI, E | D | V | A | S,
          "debug"),
    constant("pict", "picture information", DebugFlag::PictureInfo, D | V, "debug"),
    constant("mv", "motion information", DebugFlag::MotionInfo, D | V, "debug"),
    constant("startcode", "start codes and units", DebugFlag::StartCodes, D | V, "debug"),
    constant("pts", "packet timestamps", DebugFlag::Timestamps, E | D | V | A | S, "debug"),
    constant("mmco", "reference picture operations", DebugFlag::ReferenceManagement, D | V, "debug"),
    constant("bugs", "applied defect workarounds", DebugFlag::Workarounds, D | V, "debug"),

    value("coder", "entropy coder", FIELD(coder_kind), OptionType::Int, 0, INT_LO, INT_HI, E | V, "coder"),
    constant("vlc", "variable-length codes", 0, E | V, "coder"),
    constant("arith", "arithmetic coder", 1, E | V, "coder"),
    value("context", "context model", FIELD(context_set), OptionType::Int, 0, INT_LO, INT_HI, E | V),

    value("mbd", "macroblock decision", FIELD(macroblock_decision), OptionType::Int, MacroblockDecision::Simple, 0, 2,
          E | V, "mbd"),
    constant("simple", "cheapest by the compare routine", MacroblockDecision::Simple, E | V, "mbd"),
    constant("bits", "fewest bits", MacroblockDecision::Bits, E | V, "mbd"),
    constant("rd", "best rate-distortion", MacroblockDecision::RateDistortion, E | V, "mbd"),

    value("rc_init_occupancy", "starting fullness of the rate buffer (bits)", FIELD(rate_buffer_initial_fill),
          OptionType::Int, 0, INT_LO, INT_HI, E | V),
    value("threads", "worker threads", FIELD(worker_count), OptionType::Int, 1, 1, 64, E | D | V),
    value("me_threshold", "motion re-use threshold", FIELD(motion_threshold), OptionType::Int, 0, 0, 0x3FFFFF, E | V),
    value("nssew", "weight of the noise-preserving compare", FIELD(noise_preserving_weight), OptionType::Int, 8, INT_LO,
          INT_HI, E | V),
    value("qns", "quantiser noise shaping (effort 0..3)", FIELD(noise_shaping), OptionType::Int, 0, 0, 3, E | V),

    value("profile", "profile asked of the encoder", FIELD(profile), OptionType::Int, -99, INT_LO, INT_HI, E | V | A,
          "profile"),
    constant("unknown", "none asked", -99, E | V | A, "profile"),
    value("level", "level asked of the encoder", FIELD(level), OptionType::Int, -99, INT_LO, INT_HI, E | V | A,
          "level"),
    constant("unknown", "none asked", -99, E | V | A, "level"),

    value("lowres", "decode at 1/2^n of the coded size", FIELD(lowres_factor), OptionType::Int, 0, 0, 3, D | V),
    value("skipcmp", "compare routine for skipped pictures", FIELD(skip_compare_kind), OptionType::Int,
          CompareKind::AbsDiff, INT_LO, INT_HI, E | V, "cmp_func"),
    constant("sad", "sum of absolute differences", CompareKind::AbsDiff, E | V, "cmp_func"),
    constant("sse", "sum of squared errors", CompareKind::SquaredDiff, E | V, "cmp_func"),
    constant("satd", "sum of absolute Hadamard-transformed differences", CompareKind::Hadamard, E | V, "cmp_func"),
    constant("dct", "sum of absolute DCT-transformed differences", CompareKind::DctAbs, E | V, "cmp_func"),
    constant("psnr", "quantisation error", CompareKind::QuantError, E | V, "cmp_func"),
    constant("bit", "bits needed", CompareKind::BitCost, E | V, "cmp_func"),
    constant("rd", "rate distortion", CompareKind::RateDistortion, E | V, "cmp_func"),
    constant("zero", "always 0", CompareKind::Zero, E | V, "cmp_func"),
    constant("vsad", "vertical absolute differences", CompareKind::VerticalAbs, E | V, "cmp_func"),
    constant("vsse", "vertical squared differences", CompareKind::VerticalSquared, E | V, "cmp_func"),
    constant("nsse", "noise-preserving squared error", CompareKind::NoisePreserving, E | V, "cmp_func"),
    constant("w53", "5/3 wavelet", CompareKind::Wavelet53, E | V, "cmp_func"),
    constant("w97", "9/7 wavelet", CompareKind::Wavelet97, E | V, "cmp_func"),
    constant("dctmax", "largest DCT coefficient", CompareKind::DctPeak, E | V, "cmp_func"),
    constant("dct264", "H.264 transform", CompareKind::H264TransformAbs, E | V, "cmp_func"),

    value("cmp", "compare routine of the whole-sample motion search", FIELD(motion_compare), OptionType::Int,
          CompareKind::AbsDiff, INT_LO, INT_HI, E | V, "cmp_func"),
    value("subcmp", "compare routine of the sub-sample motion refinement", FIELD(subsample_motion_compare),
          OptionType::Int, CompareKind::AbsDiff, INT_LO, INT_HI, E | V, "cmp_func"),
    value("mbcmp", "compare routine of the macroblock decision", FIELD(macroblock_compare), OptionType::Int,
          CompareKind::AbsDiff, INT_LO, INT_HI, E | V, "cmp_func"),
    value("ildctcmp", "compare routine of the frame/field DCT choice", FIELD(interlace_compare), OptionType::Int,
          CompareKind::VerticalAbs, INT_LO, INT_HI, E | V, "cmp_func"),
    value("dia_size", "diamond size and shape of the motion search", FIELD(motion_search_pattern), OptionType::Int,
          0, -64, 64, E | V),
    value("preme", "motion search pre-pass: 0 none, 1 after intra pictures, 2 always", FIELD(pre_pass_mode),
          OptionType::Int, 0, 0, 2, E | V),
    value("pre_dia_size", "diamond size of the pre-pass", FIELD(pre_pass_pattern), OptionType::Int, 0, -64, 64,
          E | V),
    value("me_range", "largest motion vector searched (samples, 0 = the format's range)",
          FIELD(motion_search_range), OptionType::Int, 0, 0, 4096, E | V),
    value("mb_threshold", "macroblock decision re-use threshold", FIELD(macroblock_threshold), OptionType::Int, 0, 0,
          0x3FFFFF, E | V),
    value("sc_threshold", "scene change threshold", FIELD(scene_change_threshold), OptionType::Int, 0, INT_LO,
          INT_HI, E | V),
    value("b_strategy", "B-picture decision: 0 fixed, 1 by picture differences, 2 by trial encodings",
          FIELD(b_picture_strategy), OptionType::Int, 0, 0, 2, E | V),
    value("b_sensitivity", "B-picture decision 1: how few changed blocks end a B run", FIELD(b_sensitivity),
          OptionType::Int, 40, 1, INT_HI, E | V),
    value("brd_scale", "B-picture decision 2: trial pictures at 1/2^n of the size", FIELD(b_strategy_shift),
          OptionType::Int, 0, 0, 3, E | V),
    value("lmin", "smallest lambda of the rate control (quantiser x 118)", FIELD(lambda_min), OptionType::Int,
          2 * 118, 0, INT_HI, E | V),
    value("lmax", "largest lambda of the rate control (quantiser x 118)", FIELD(lambda_max), OptionType::Int,
          31 * 118, 0, INT_HI, E | V),
    value("ibias", "intra quantiser rounding bias (1/256 of a step)", FIELD(intra_rounding_bias), OptionType::Int,
          999999, INT_LO, INT_HI, E | V),
    value("pbias", "inter quantiser rounding bias (1/256 of a step)", FIELD(inter_rounding_bias), OptionType::Int,
          999999, INT_LO, INT_HI, E | V),
    value("nr", "noise reduction strength", FIELD(noise_reduction), OptionType::Int, 0, 0, INT_HI, E | V),
    value("lumi_mask", "luminance masking weight", FIELD(masking_weights) + 0 * int32_t(sizeof(float)),
          OptionType::Float, 0, -FLT_MAX, FLT_MAX, E | V),
    value("tcplx_mask", "temporal complexity masking weight", FIELD(masking_weights) + 1 * int32_t(sizeof(float)),
          OptionType::Float, 0, -FLT_MAX, FLT_MAX, E | V),
    value("scplx_mask", "spatial complexity masking weight", FIELD(masking_weights) + 2 * int32_t(sizeof(float)),
          OptionType::Float, 0, -FLT_MAX, FLT_MAX, E | V),
    value("p_mask", "P-picture masking weight", FIELD(masking_weights) + 3 * int32_t(sizeof(float)),
          OptionType::Float, 0, -FLT_MAX, FLT_MAX, E | V),
    value("dark_mask", "dark area masking weight", FIELD(masking_weights) + 4 * int32_t(sizeof(float)),
          OptionType::Float, 0, -FLT_MAX, FLT_MAX, E | V),
    value("border_mask", "picture border masking weight", FIELD(masking_weight_extra), OptionType::Float, 0,
          -FLT_MAX, FLT_MAX, E | V),
    value("skip_threshold", "picture skip threshold", FIELD(skip_threshold), OptionType::Int, 0, 0, INT_HI, E | V),
    value("skip_factor", "picture skip factor (1/256 of lambda)", FIELD(skip_factor), OptionType::Int, 0, 0, INT_HI,
          E | V),
    value("skip_exp", "how block scores of the picture skip test combine (0 largest .. 4 fourth power)",
          FIELD(skip_exponent), OptionType::Int, 0, 0, 4, E | V),
    value("ps", "bytes per slice or video packet (0 off)", FIELD(packet_size), OptionType::Int, 0, 0, INT_HI / 8,
          E | V),
    value("error_rate", "packet loss to simulate (percent)", FIELD(packet_loss_rate), OptionType::Int, 0, 0, 100,
          E | V),
    value("dc", "intra DC precision (bits above 8)", FIELD(dc_precision), OptionType::Int, 0, 0, 3, E | V),
    value("rc_qsquish", "how rate control keeps quantisers in range: 0 clip, 1 bend smoothly",
          FIELD(rate_control_squish), OptionType::Float, 0, 0, 99, E | V),
    value("rc_qmod_amp", "amplitude of the rate control's quantiser modulation",
          FIELD(rate_control_modulation_amplitude), OptionType::Float, 0, -FLT_MAX, FLT_MAX, E | V),
    value("rc_qmod_freq", "period of the rate control's quantiser modulation (pictures)",
          FIELD(rate_control_modulation_period), OptionType::Int, 0, INT_LO, INT_HI, E | V),
    value("rc_init_cplx", "starting complexity of the rate control (bits x quantiser)",
          FIELD(rate_control_initial_complexity), OptionType::Float, 0, -FLT_MAX, FLT_MAX, E | V),

    value("compression_level", "lossless audio compression level (0..12)", FIELD(compression_level), OptionType::Int,
          -1, INT_LO, INT_HI, E | A),
    value("lpc_method", "linear prediction: 0 fixed, 1 autocorrelation, 2.. least-squares passes + 1",
          FIELD(lpc_method), OptionType::Int, -1, INT_LO, INT_HI, E | A),
    value("lpc_coeff_precision", "bits per prediction coefficient", FIELD(lpc_coefficient_precision), OptionType::Int,
          0, INT_LO, INT_HI, E | A),
    value("min_prediction_order", nullptr, FIELD(min_prediction_order), OptionType::Int, -1, INT_LO, INT_HI, E | A),
    value("max_prediction_order", nullptr, FIELD(max_prediction_order), OptionType::Int, -1, INT_LO, INT_HI, E | A),
    value("prediction_order_method", "0 estimate, 1 two-level, 2 four-level, 3 eight-level, 4 search, 5 log search",
          FIELD(prediction_order_method), OptionType::Int, -1, INT_LO, INT_HI, E | A),
    value("min_partition_order", nullptr, FIELD(min_partition_order), OptionType::Int, -1, INT_LO, INT_HI, E | A),
    value("max_partition_order", nullptr, FIELD(max_partition_order), OptionType::Int, -1, INT_LO, INT_HI, E | A),

    OptionRow{nullptr, nullptr, 0, 0, 0, 0, 0, 0, nullptr},
};
