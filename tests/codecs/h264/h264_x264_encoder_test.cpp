// The "libx264" encoder: the session's settings as the library's parameters
// (named options included), refusals, the configuration record of a global
// header, and streams it codes decoding in our decoder to exactly the
// library's own reconstruction (CAVLC: our decoder has no CABAC yet).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "codec/codec.h"
#include "codec/codec_calls.h"
#include "codec/codec_id.h"
#include "codec/pixel_layout.h"
#include "codec/codec_registry.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/option.h"
#include "codecs/codec_list.h"
#include "codecs/h264/h264_x264_encoder.h"
#include "codecs/h264/x264_helpers.h"
#include "util/common.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

// Both sizes are multiples of 16, so a picture is exactly 11 by 9 macroblocks, and both are even,
// as 4:2:0 needs: the chroma planes come out as 88 by 72.
constexpr int WIDTH = 176, HEIGHT = 144;

// Closes the session before freeing its memory, since the close still reads the session. The
// result of the close is dropped because a deleter has nobody to report it to.
struct SessionDeleter {
    void operator()(CodecSession *s) const {
        (void)codec_session_close(s);
        memory_free(s);
    }
};
using SessionPtr = std::unique_ptr<CodecSession, SessionDeleter>;

// Builds a session that has not been opened, holding only the settings every row shares. Ownership
// passes to the returned pointer, so a test that stops early on an ASSERT still closes and frees
// it.
SessionPtr video_session() {
    CodecSession *s = codec_session_alloc_for_type(MediaType::Video);
    s->width = WIDTH;
    s->height = HEIGHT;
    s->time_base = Ratio{1, 25};
    s->pixel_layout = PixelLayout::Planar420;
    return SessionPtr(s);
}

// Runs only the settings-to-parameters step, so no encoder is opened. The structure starts
// uninitialised and relies on the wrapper to fill it. The call also writes to the session:
// has_reordered_frames is set there, so tests read it after this call.
x264_param_t parameters_of(CodecSession *s) {
    x264_param_t p;
    h264_wrapper_set_parameters(s, &p);
    return p;
}

// One row of the mapping table: setup edits a fresh session, then check sees the resulting
// parameters. The check also gets the session, because the wrapper reports the reordering depth
// there and not in the parameters.
struct MappingCase {
    const char *name;
    std::function<void(CodecSession *)> setup;
    std::function<void(const x264_param_t &, const CodecSession &)> check;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// MappingCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const MappingCase &c, std::ostream *os) { *os << c.name; }

// Each name becomes part of a test name, so it must be unique in the table and use letters, digits
// and underscores only.
const MappingCase mapping_cases[] = {
    {"constant_quantiser_without_quality",
     [](CodecSession *s) { s->constant_quantiser = 26; },
     [](const x264_param_t &p, const CodecSession &) {
         // Nothing else in this row asks for a rate mode, so a quantiser that has been set is
         // enough to select constant-quantiser coding.
         EXPECT_EQ(p.rc.i_rc_method, X264_RC_CQP);
         EXPECT_EQ(p.rc.i_qp_constant, 26);
     }},
    {"quality_wins_over_quantiser",
     [](CodecSession *s) {
         // Both settings are given on purpose: the quality must decide the mode, whatever the
         // quantiser holds.
         s->constant_rate_factor = 20.5f;
         s->constant_quantiser = 26;
     },
     [](const x264_param_t &p, const CodecSession &) {
         EXPECT_EQ(p.rc.i_rc_method, X264_RC_CRF);
         EXPECT_FLOAT_EQ(p.rc.f_rf_constant, 20.5f);
     }},
    {"bit_rate_by_default",
     [](CodecSession *s) { s->bit_rate = 1000000; },
     [](const x264_param_t &p, const CodecSession &) {
         EXPECT_EQ(p.rc.i_rc_method, X264_RC_ABR);
         // The session counts bits per second and the library kilobits per second: 1000000 / 1000
         // = 1000.
         EXPECT_EQ(p.rc.i_bitrate, 1000);
         // The tolerance is the allowed deviation as a multiple of the bit rate: 4000000 / 1000000
         // = 4.0.
         EXPECT_FLOAT_EQ(p.rc.f_rate_tolerance, 4.0f);  // the default 4000k deviation
     }},
    {"second_pass_without_quality_is_average_rate",
     [](CodecSession *s) { s->flags |= CodecFlag::Pass2; },
     [](const x264_param_t &p, const CodecSession &) {
         EXPECT_EQ(p.rc.i_rc_method, X264_RC_ABR);
         // The second pass reads the statistics of the first and must not write its own over them.
         EXPECT_EQ(p.rc.b_stat_read, 1);
         EXPECT_EQ(p.rc.b_stat_write, 0);
     }},
    {"zero_bit_rate_under_constant_quantiser_leaves_tolerance",
     [](CodecSession *s) {
         // The tolerance is a division by the bit rate, so a zero rate has to skip it. The check
         // wants a finite value and, beyond that, the library's own default untouched.
         s->bit_rate = 0;
         s->constant_quantiser = 30;
     },
     [](const x264_param_t &p, const CodecSession &) {
         x264_param_t d;
         x264_param_default(&d);
         EXPECT_TRUE(std::isfinite(p.rc.f_rate_tolerance));
         EXPECT_FLOAT_EQ(p.rc.f_rate_tolerance, d.rc.f_rate_tolerance);
     }},
    {"min_key_interval_lowered_to_max",
     [](CodecSession *s) {
         // A minimum above the maximum makes no sense, so the minimum gives way: 300 becomes 250
         // and the maximum stays as set.
         s->key_interval = 250;
         s->min_key_interval = 300;
     },
     [](const x264_param_t &p, const CodecSession &) {
         EXPECT_EQ(p.i_keyint_max, 250);
         EXPECT_EQ(p.i_keyint_min, 250);
     }},
    {"buffer_fill_without_buffer",
     [](CodecSession *s) {
         // The initial fill is passed on as a fraction of the buffer size, and 5000 / 0 has no
         // usable value. The fill is ignored here and the library's default of 0.9 stays.
         s->rate_buffer_size = 0;
         s->rate_buffer_initial_fill = 5000;
     },
     [](const x264_param_t &p, const CodecSession &) { EXPECT_FLOAT_EQ(p.rc.f_vbv_buffer_init, 0.9f); }},
    {"buffer_fill_as_fraction",
     [](CodecSession *s) {
         // The fill becomes a fraction, 500000 / 2000000 = 0.25, while the buffer size and the
         // peak rate are scaled to kilobits, giving 2000 and 1500.
         s->rate_buffer_size = 2000000;
         s->rate_buffer_initial_fill = 500000;
         s->max_bit_rate = 1500000;
     },
     [](const x264_param_t &p, const CodecSession &) {
         EXPECT_FLOAT_EQ(p.rc.f_vbv_buffer_init, 0.25f);
         EXPECT_EQ(p.rc.i_vbv_buffer_size, 2000);
         EXPECT_EQ(p.rc.i_vbv_max_bitrate, 1500);
     }},
    {"b_pyramid_reorders_two",
     [](CodecSession *s) {
         s->max_consecutive_b_frames = 3;
         s->flags2 |= CodecFlag2::BPyramid;
     },
     [](const x264_param_t &p, const CodecSession &s) {
         EXPECT_EQ(p.i_bframe, 3);
         EXPECT_EQ(p.i_bframe_pyramid, X264_B_PYRAMID_NORMAL);
         // With a pyramid a B-picture can itself be a reference, so output lags by two pictures.
         // This is read from the session, where the wrapper stores the depth.
         EXPECT_EQ(s.has_reordered_frames, 2);
     }},
    {"b_pictures_reorder_one",
     [](CodecSession *s) { s->max_consecutive_b_frames = 2; },
     [](const x264_param_t &p, const CodecSession &s) {
         EXPECT_EQ(p.i_bframe_pyramid, X264_B_PYRAMID_NONE);
         // The depth follows the structure and not the count: two B-pictures in a row that nothing
         // refers to still delay output by only one picture.
         EXPECT_EQ(s.has_reordered_frames, 1);
     }},
    {"no_b_pictures_no_reordering", [](CodecSession *) {},
     [](const x264_param_t &p, const CodecSession &s) {
         EXPECT_EQ(p.i_bframe, 0);
         EXPECT_EQ(s.has_reordered_frames, 0);
     }},
    {"global_header_keeps_headers_out_of_the_stream",
     [](CodecSession *s) { s->flags |= CodecFlag::GlobalHeader; },
     [](const x264_param_t &p, const CodecSession &) {
         // The parameter sets go into the session's extra data instead of the stream, and packets
         // carry length prefixes instead of start codes. The two belong together, and the
         // configuration record test below depends on both.
         EXPECT_EQ(p.b_repeat_headers, 0);
         EXPECT_EQ(p.b_annexb, 0);
     }},
    {"stream_headers_repeat_without_global_header", [](CodecSession *) {},
     [](const x264_param_t &p, const CodecSession &) {
         EXPECT_EQ(p.b_repeat_headers, 1);
         EXPECT_EQ(p.b_annexb, 1);
     }},
    {"partitions_copied_bit_for_bit",
     [](CodecSession *s) { s->partition_mask = H264Partition::P4x4 | H264Partition::Intra8x8 | 0x4; },
     [](const x264_param_t &p, const CodecSession &) {
         // Three bits go in and two come out: 0x4 matches no partition the library knows, so it
         // has to be dropped and not passed through.
         EXPECT_EQ(p.analyse.inter, X264_ANALYSE_PSUB8x8 | X264_ANALYSE_I8x8);
     }},
    {"flags_of_the_second_word",
     [](CodecSession *s) {
         s->flags2 |= CodecFlag2::WeightedBiPrediction | CodecFlag2::MixedReferences | CodecFlag2::Transform8x8 |
                      CodecFlag2::AccessUnitDelimiters;
         // Cleared explicitly, so the row proves that a missing bit turns the feature off,
         // whatever the session starts with.
         s->flags2 &= ~uint32_t(CodecFlag2::FastPSkip);
         s->flags |= CodecFlag::LoopFilter | CodecFlag::Psnr;
         // These two are plain numbers and not flag words: a coder kind of 1 must switch CABAC on,
         // and 0x100 in the comparison setting must switch on chroma motion estimation.
         s->coder_kind = 1;
         s->motion_compare = 0x100;
     },
     [](const x264_param_t &p, const CodecSession &) {
         EXPECT_EQ(p.analyse.b_weighted_bipred, 1);
         EXPECT_EQ(p.analyse.b_mixed_references, 1);
         EXPECT_EQ(p.analyse.b_transform_8x8, 1);
         EXPECT_EQ(p.analyse.b_fast_pskip, 0);
         EXPECT_EQ(p.b_aud, 1);
         EXPECT_EQ(p.b_deblocking_filter, 1);
         EXPECT_EQ(p.analyse.b_psnr, 1);
         EXPECT_EQ(p.b_cabac, 1);
         EXPECT_EQ(p.analyse.b_chroma_me, 1);
     }},
    {"picture_geometry_and_rate",
     [](CodecSession *s) {
         // The time base is the length of one picture, so the frame rate is its inverse,
         // 30000/1001 or about 29.97 per second, while the library's time base keeps the order
         // 1001/30000.
         s->time_base = Ratio{1001, 30000};
         s->pixel_aspect = Ratio{12, 11};
         s->level = 30;
     },
     [](const x264_param_t &p, const CodecSession &) {
         EXPECT_EQ(p.i_width, WIDTH);
         EXPECT_EQ(p.i_height, HEIGHT);
         EXPECT_EQ(p.i_fps_num, 30000u);
         EXPECT_EQ(p.i_fps_den, 1001u);
         EXPECT_EQ(p.i_timebase_num, 1001u);
         EXPECT_EQ(p.i_timebase_den, 30000u);
         EXPECT_EQ(p.vui.i_sar_width, 12);
         EXPECT_EQ(p.vui.i_sar_height, 11);
         EXPECT_EQ(p.i_level_idc, 30);
     }},
    {"unset_level_and_search_range_keep_the_library_defaults",
     [](CodecSession *s) {
         // Both values stand for "not set". The expected numbers are taken from the library at run
         // time, so the row holds even if a library release changes its defaults.
         s->level = -99;
         s->motion_search_range = 0;
     },
     [](const x264_param_t &p, const CodecSession &) {
         x264_param_t d;
         x264_param_default(&d);
         EXPECT_EQ(p.i_level_idc, d.i_level_idc);
         EXPECT_EQ(p.analyse.i_me_range, d.analyse.i_me_range);
     }},
    {"baseline_profile_drops_what_it_does_not_allow",
     [](CodecSession *s) {
         // Profile 66 is Baseline, which has no CABAC, B-pictures, 8x8 transform or weighted
         // prediction. The row asks for three of these and expects the profile to win.
         s->profile = 66;
         s->coder_kind = 1;
         s->max_consecutive_b_frames = 2;
         s->flags2 |= CodecFlag2::Transform8x8;
     },
     [](const x264_param_t &p, const CodecSession &s) {
         EXPECT_EQ(p.b_cabac, 0);
         EXPECT_EQ(p.i_bframe, 0);
         EXPECT_EQ(p.analyse.b_transform_8x8, 0);
         EXPECT_EQ(p.analyse.i_weighted_pred, 0);
         // Two B-pictures were asked for, which alone would give a depth of 1. Getting 0 shows
         // that the depth is worked out after the profile has removed them.
         EXPECT_EQ(s.has_reordered_frames, 0);
     }},
    {"i_qfactor_magnitude_inverted",
     [](CodecSession *s) { s->rate_control_value_f = -0.5f; },
     [](const x264_param_t &p, const CodecSession &) { EXPECT_FLOAT_EQ(p.rc.f_ip_factor, 2.0f); }},
    // The block-video encoders' defaults (key interval 12, quantisers 2..31,
    // step 3, qcomp 0.5, factors 1.25) are refused by the library as a set:
    // left at the defaults, the library's own values stay.
    {"shared_rate_defaults_keep_the_library_values", [](CodecSession *) {},
     [](const x264_param_t &p, const CodecSession &) {
         x264_param_t d;
         x264_param_default(&d);
         EXPECT_EQ(p.i_keyint_max, d.i_keyint_max);
         EXPECT_EQ(p.rc.i_qp_min, d.rc.i_qp_min);
         EXPECT_EQ(p.rc.i_qp_max, d.rc.i_qp_max);
         EXPECT_EQ(p.rc.i_qp_step, d.rc.i_qp_step);
         EXPECT_FLOAT_EQ(p.rc.f_qcompress, d.rc.f_qcompress);
         EXPECT_FLOAT_EQ(p.rc.f_ip_factor, d.rc.f_ip_factor);
         EXPECT_FLOAT_EQ(p.rc.f_pb_factor, d.rc.f_pb_factor);
     }},
    {"set_rate_settings_are_taken",
     [](CodecSession *s) {
         // Each value here differs from the shared default named above, such as 30 against 12 for
         // the key interval. That matters, since a setting equal to its shared default counts as
         // untouched and leaves the library's value in place.
         s->key_interval = 30;
         s->min_quantiser = 10;
         s->max_quantiser = 40;
         s->quantiser_limit = 5;
         s->rate_control_value_a = 0.7f;
         s->rate_control_value_c = 1.1f;
     },
     [](const x264_param_t &p, const CodecSession &) {
         EXPECT_EQ(p.i_keyint_max, 30);
         EXPECT_EQ(p.rc.i_qp_min, 10);
         EXPECT_EQ(p.rc.i_qp_max, 40);
         EXPECT_EQ(p.rc.i_qp_step, 5);
         EXPECT_FLOAT_EQ(p.rc.f_qcompress, 0.7f);
         EXPECT_FLOAT_EQ(p.rc.f_pb_factor, 1.1f);
     }},
};

class H264X264MappingTest : public ::testing::TestWithParam<MappingCase> {};

// Setup has to come before the mapping and the check after it, because the check may read what the
// mapping wrote to the session. Each row gets its own session, so no setting leaks into the next.
TEST_P(H264X264MappingTest, SessionSettingsBecomeLibraryParameters) {
    SessionPtr s = video_session();
    GetParam().setup(s.get());
    const x264_param_t p = parameters_of(s.get());
    GetParam().check(p, *s);
}

INSTANTIATE_TEST_SUITE_P(Rows, H264X264MappingTest, ::testing::ValuesIn(mapping_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The plain tests run under this suite name, while the table rows run as Rows/H264X264MappingTest,
// so a filter has to match both to select them all.
TEST(H264X264MappingTest, MotionSearchMethods) {
    // Pairs of the session's method number and the expected library method. The mapping is not one
    // to one: 7, 1 and 9 all end at the hexagon search.
    const int table[][2] = {{5, X264_ME_DIA}, {7, X264_ME_HEX}, {8, X264_ME_UMH}, {2, X264_ME_ESA},
                            {1, X264_ME_HEX}, {9, X264_ME_HEX}};
    for (const auto &row : table) {
        SessionPtr s = video_session();
        s->motion_search_method = row[0];
        EXPECT_EQ(parameters_of(s.get()).analyse.i_me_method, row[1]) << "me_method " << row[0];
    }
}

// The rows users set by name reach the fields the wrapper reads.
TEST(H264X264MappingTest, NamedOptions) {
    SessionPtr s = video_session();
    const char *settings[][2] = {
        {"crf", "23"},         {"refs", "4"},           {"bframebias", "10"},    {"keyint_min", "5"},
        {"deblockalpha", "-2"}, {"deblockbeta", "1"},   {"complexityblur", "15"}, {"directpred", "2"},
        {"subq", "5"},         {"trellis", "2"},        {"chromaoffset", "-3"},  {"partitions", "parti4x4+partp4x4"},
        {"flags2", "+bpyramid+wpred+mixed_refs+dct8x8+aud"}, {"bf", "2"},
    };
    // A null result means the name or the text was not accepted. Stopping there points at the bad
    // option, instead of letting a field check fail later for no visible reason.
    for (const auto &kv : settings) ASSERT_NE(option_set_from_text(s.get(), kv[0], kv[1]), nullptr) << kv[0];
    const x264_param_t p = parameters_of(s.get());
    EXPECT_EQ(p.rc.i_rc_method, X264_RC_CRF);
    EXPECT_FLOAT_EQ(p.rc.f_rf_constant, 23.0f);
    EXPECT_EQ(p.i_frame_reference, 4);
    EXPECT_EQ(p.i_bframe_bias, 10);
    EXPECT_EQ(p.i_keyint_min, 5);
    EXPECT_EQ(p.i_deblocking_filter_alphac0, -2);
    EXPECT_EQ(p.i_deblocking_filter_beta, 1);
    EXPECT_FLOAT_EQ(p.rc.f_complexity_blur, 15.0f);
    EXPECT_EQ(p.analyse.i_direct_mv_pred, X264_DIRECT_PRED_TEMPORAL);
    EXPECT_EQ(p.analyse.i_subpel_refine, 5);
    EXPECT_EQ(p.analyse.i_trellis, 2);
    EXPECT_EQ(p.analyse.i_chroma_qp_offset, -3);
    // The names do not line up exactly: the option's P 4x4 partitions turn on the library's flag
    // for splitting P 8x8 blocks.
    EXPECT_EQ(p.analyse.inter, X264_ANALYSE_I4x4 | X264_ANALYSE_PSUB8x8);
    EXPECT_EQ(p.i_bframe_pyramid, X264_B_PYRAMID_NORMAL);
    EXPECT_EQ(p.analyse.b_weighted_bipred, 1);
    EXPECT_EQ(p.analyse.b_mixed_references, 1);
    EXPECT_EQ(p.analyse.b_transform_8x8, 1);
    EXPECT_EQ(p.b_aud, 1);
    // Follows from "bf" 2 together with +bpyramid, just as in the pyramid row of the table.
    EXPECT_EQ(s->has_reordered_frames, 2);
}

// A global because the log callback is a plain function that can carry no state of its own. It is
// cleared before each row.
std::vector<std::string> g_notices;
void capture_notice(const void *, int level, const char *format, va_list args) {
    // Keeps exactly the Info level, so a notice logged at another level would count as missing.
    if (level != LogLevel::Info) return;
    // Longer messages are cut at 511 characters and still terminated, so the words searched for
    // have to come before that.
    char text[512];
    vsnprintf(text, sizeof text, format, args);
    g_notices.push_back(text);
}

// The library has no joint bi-directional search or rate-distortion B
// decision any more: asking for either says it has no effect, and the
// defaults say nothing.
TEST(H264X264MappingTest, OptionsTheLibraryLacksSaySo) {
    // The null pair is the row with nothing set. "bidir_refine" at 0 must give the notice too, so
    // even a zero counts as asking, and the untouched value has to be distinguishable from 0.
    const char *settings[][2] = {{nullptr, nullptr}, {"bidir_refine", "3"}, {"bidir_refine", "0"},
                                 {"flags2", "+brdo"}};
    for (const auto &kv : settings) {
        SCOPED_TRACE(kv[0] ? std::string(kv[0]) + " " + kv[1] : "defaults");
        SessionPtr s = video_session();
        if (kv[0]) {
            ASSERT_NE(option_set_from_text(s.get(), kv[0], kv[1]), nullptr);
        }
        g_notices.clear();
        const int saved = log_get_level();
        // Info messages must get past the level filter, whatever level the test run uses.
        log_set_level(LogLevel::Debug);
        log_set_callback(capture_notice);
        (void)parameters_of(s.get());
        // The callback and level are shared by the whole process, so both are put back before the
        // checks, and a failing row cannot affect later tests.
        log_set_callback(nullptr);
        log_set_level(saved);
        const bool said = std::any_of(g_notices.begin(), g_notices.end(),
                                      [](const std::string &t) { return t.find("no effect") != std::string::npos; });
        EXPECT_EQ(said, kv[0] != nullptr);
    }
}

// ---- encoding ----

struct Encoded {
    bool opened = false;
    // Counts the encode calls that returned a negative value; such calls add no packet.
    int failures = 0;
    std::vector<std::vector<uint8_t>> packets;
    // These lists and pts run parallel to packets: entry i of each describes packet i, in the
    // order the encoder handed them out, which is not display order once there are B-pictures.
    std::vector<int> keys, types, qualities;
    std::vector<int64_t> pts;
    std::vector<uint8_t> extra_data;
    // Stays empty unless a dump was asked for.
    std::vector<PlanarFrame> reconstructed;
    std::string error;
};

// Encodes `frames` scene pictures through the wrapper's own steps, with the
// library's reconstruction dumped to a file when asked for.
Encoded encode(const std::function<void(CodecSession *)> &setup, int frames, bool dump, int out_room = 1 << 20) {
    Encoded e;
    SessionPtr s = video_session();
    // Constant quantiser 26 is the starting point, and setup runs afterwards so that a case can
    // override it.
    s->bit_rate = 0;
    s->constant_quantiser = 26;
    setup(s.get());
    // The wrapper's functions are called directly here, so the private state is allocated by hand.
    // It must then be freed by hand, and the session's pointer cleared, before the session's
    // deleter runs.
    auto *st = static_cast<H264WrapperState *>(memory_alloc_zeroed(sizeof(H264WrapperState)));
    s->private_state = st;
    // The process id keeps parallel test processes apart and the counter keeps calls within one
    // process apart, so no two encodes share a dump file.
    static int encodes = 0;
    const std::string dump_path = std::string(::testing::TempDir()) + "x264enc-recon-" + std::to_string(getpid()) +
                                  "-" + std::to_string(++encodes) + ".yuv";
    h264_wrapper_set_parameters(s.get(), &st->parameters);
    // Has to come after the mapping, which fills the whole structure, and before the open, which
    // reads it. The path string outlives the encoder, so the bare pointer stays valid.
    if (dump) st->parameters.psz_dump_yuv = const_cast<char *>(dump_path.c_str());
    st->parameters.i_log_level = X264_LOG_WARNING;
    if (h264_wrapper_open(s.get()) < 0) {
        // A refused open is reported through opened staying false, so the caller must check that
        // before using anything else.
        memory_free(st);
        s->private_state = nullptr;
        return e;
    }
    e.opened = true;
    std::vector<uint8_t> out(static_cast<size_t>(out_room));
    // Sorts out one encode result: negative is a failure, zero means the library is still holding
    // pictures back, and a positive value is the packet's size in bytes. The bytes and the coded
    // picture's fields are copied at once because the next call reuses both.
    auto take = [&](int r) {
        if (r < 0) e.failures++;
        if (r <= 0) return;
        e.packets.emplace_back(out.begin(), out.begin() + r);
        e.keys.push_back(s->coded_picture->is_key);
        e.types.push_back(s->coded_picture->picture_type);
        e.qualities.push_back(s->coded_picture->quality);
        e.pts.push_back(s->coded_picture->pts);
    };
    for (int n = 0; n < frames; n++) {
        PlanarFrame f = make_scene_picture(WIDTH, HEIGHT, n, false);
        Picture p{};
        picture_set_defaults(&p);
        // The picture only borrows the planes of f, which is gone at the end of this pass, so the
        // encoder must be done with them when the call returns.
        for (int i = 0; i < 3; i++) p.planes[i] = f.planes[i].data();
        p.line_sizes[0] = WIDTH;
        p.line_sizes[1] = p.line_sizes[2] = WIDTH / 2;
        // Starting at 100 tells a timestamp that was really carried through from a picture counter
        // starting at zero.
        p.pts = 100 + n;
        take(h264_wrapper_encode_picture(s.get(), out.data(), out_room, &p));
    }
    // A null picture asks for what is still held back. The loop ends at the first empty or failed
    // call, and the limit of 64 keeps a faulty drain from hanging the test.
    for (int guard = 0; guard < 64; guard++) {
        const int r = h264_wrapper_encode_picture(s.get(), out.data(), out_room, nullptr);
        take(r);
        if (r <= 0) break;
    }
    // Copied before the close, which releases the extra data and clears the pointer, as the check
    // after it confirms.
    if (s->extra_data) e.extra_data.assign(s->extra_data, s->extra_data + s->extra_data_size);
    h264_wrapper_close(s.get());
    EXPECT_EQ(s->extra_data, nullptr);
    memory_free(st);
    s->private_state = nullptr;
    if (dump) {
        // Read only after the close, when the library has finished writing the file. One picture
        // is expected for each packet.
        if (!read_reconstruction(dump_path, WIDTH, HEIGHT, int(e.packets.size()), &e.reconstructed, &e.error))
            ADD_FAILURE() << e.error;
        std::remove(dump_path.c_str());
    }
    return e;
}

std::vector<PlanarFrame> decode_ours(const std::vector<std::vector<uint8_t>> &packets) {
    codec_layer_register_all();
    const Codec *decoder = codec_registry_find_decoder_by_name("h264");
    std::vector<PlanarFrame> frames;
    EXPECT_NE(decoder, nullptr);
    // ASSERT macros need a function returning void, so the missing decoder is recorded above and
    // then left by hand with an empty list.
    if (!decoder) return frames;
    EXPECT_TRUE(decode_packets_with(decoder, packets, [&](const Picture &picture, const CodecSession &session) {
        // Takes a copy during the callback, so the result does not depend on how long the decoder
        // keeps its buffer.
        frames.push_back(copy_picture(picture, session.width, session.height));
    }));
    return frames;
}

void expect_same(const std::vector<PlanarFrame> &ours, const std::vector<PlanarFrame> &reference, const char *name) {
    // Must stop here on a mismatch, since the loop indexes both lists by the size of the first.
    ASSERT_EQ(ours.size(), reference.size()) << name;
    for (size_t i = 0; i < ours.size(); i++) {
        const SampleDifference d = first_difference(ours[i], reference[i]);
        // A plane of -1 means no sample differs; otherwise the message gives the first differing
        // sample and both its values.
        EXPECT_EQ(d.plane, -1) << name << " picture " << i << " plane " << d.plane << " (" << d.x << ", " << d.y
                               << ") " << d.ours << " against " << d.theirs;
    }
}

struct StreamCase {
    const char *name;
    std::function<void(CodecSession *)> setup;
};
void PrintTo(const StreamCase &c, std::ostream *os) { *os << c.name; }

// Each row changes the settings encode() starts from, so the first, with an empty setup, is plain
// constant quantiser 26. No row may turn on CABAC, because our decoder has to read these streams.
const StreamCase stream_cases[] = {
    {"constant_quantiser", [](CodecSession *) {}},
    {"bit_rate_b_pyramid_refs",
     [](CodecSession *s) {
         // Takes back the quantiser that encode() sets beforehand, which would otherwise choose
         // the mode and leave the bit rate unused.
         s->constant_quantiser = -1;
         s->bit_rate = 300000;
         s->max_consecutive_b_frames = 3;
         s->flags2 |= CodecFlag2::BPyramid | CodecFlag2::WeightedBiPrediction;
         s->reference_frames = 3;
         s->flags |= CodecFlag::LoopFilter;
     }},
    {"quality_8x8_all_partitions",
     [](CodecSession *s) {
         // The quantiser of 26 can stay, as a quality takes precedence over it.
         s->constant_rate_factor = 24;
         s->flags2 |= CodecFlag2::Transform8x8 | CodecFlag2::MixedReferences;
         s->partition_mask = 0x133;
         s->max_consecutive_b_frames = 2;
         s->reference_frames = 2;
         // Shorter than the 24 pictures coded, so the stream holds more than one key picture and
         // the decoder has to restart in the middle.
         s->key_interval = 10;
         s->motion_search_method = 8;
     }},
    // The library's frame threads hold pictures back: the drain hands them out.
    {"frame_threads_b_pictures",
     [](CodecSession *s) {
         s->worker_count = 4;
         s->max_consecutive_b_frames = 2;
     }},
};

class H264X264StreamTest : public ::testing::TestWithParam<StreamCase> {};

TEST_P(H264X264StreamTest, OurDecoderGivesTheLibrarysReconstruction) {
    const Encoded e = encode(GetParam().setup, 24, true);
    ASSERT_TRUE(e.opened);
    EXPECT_EQ(e.failures, 0);
    // Every picture must come out as one packet once the drain is done, including those held back
    // by B-pictures or threads.
    ASSERT_EQ(e.packets.size(), 24u);
    ASSERT_EQ(e.reconstructed.size(), 24u);
    expect_same(decode_ours(e.packets), e.reconstructed, GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(Rows, H264X264StreamTest, ::testing::ValuesIn(stream_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(H264X264EncoderTest, CodedPictureReportsTypeKeyTimestampAndQuality) {
    const Encoded e = encode([](CodecSession *s) { s->max_consecutive_b_frames = 2; }, 12, false);
    ASSERT_TRUE(e.opened);
    ASSERT_EQ(e.packets.size(), 12u);
    EXPECT_EQ(e.keys[0], 1);
    EXPECT_EQ(e.types[0], PictureType::Intra);
    EXPECT_EQ(e.pts[0], 100);
    int b_pictures = 0;
    // Packets arrive in coding order, where a B-picture follows the later picture it refers to.
    // Sorted, the timestamps must be exactly 100 to 111, which rules out lost and repeated ones.
    std::vector<int64_t> sorted = e.pts;
    std::sort(sorted.begin(), sorted.end());
    for (size_t i = 0; i < sorted.size(); i++) EXPECT_EQ(sorted[i], int64_t(100 + i));
    for (size_t i = 1; i < e.packets.size(); i++) {
        // Twelve pictures are fewer than the library's default key interval, so only the first is
        // a key picture.
        EXPECT_EQ(e.keys[i], 0) << i;
        if (e.types[i] == PictureType::Bidirectional) b_pictures++;
    }
    EXPECT_GT(b_pictures, 0);
    // Constant quantiser 26: B-pictures take a coarser one by the P/B factor.
    for (size_t i = 0; i < e.packets.size(); i++) {
        if (e.types[i] == PictureType::Predicted) {
            // The quality is reported as the quantiser times 118, so 26 gives 3068.
            EXPECT_EQ(e.qualities[i], 26 * 118) << i;
        }
    }
}

// Parses the record the way MP4 and Matroska readers do, and turns the
// length-prefixed packets back into start codes for our decoder.
TEST(H264X264EncoderTest, GlobalHeaderIsAConfigurationRecordAndPacketsAreLengthPrefixed) {
    const Encoded e = encode([](CodecSession *s) { s->flags |= CodecFlag::GlobalHeader; }, 10, true);
    ASSERT_TRUE(e.opened);
    const std::vector<uint8_t> &c = e.extra_data;
    // The record's fixed part: eight bytes up to the SPS, then one for the PPS count and two for
    // the PPS size.
    ASSERT_GE(c.size(), 11u);
    EXPECT_EQ(c[0], 1);
    // The low two bits hold the length size minus one, so 3 means four bytes; the other bits are
    // reserved and set.
    EXPECT_EQ(c[4], 0xff);  // 4-byte lengths
    // The low five bits are the SPS count, below three reserved bits that are set. The offsets
    // below assume exactly one.
    ASSERT_EQ(c[5], 0xe1);  // one SPS
    const size_t sps_size = size_t(c[6]) << 8 | c[7];
    // Makes sure the PPS count and size that follow the SPS are inside the record before they are
    // read.
    ASSERT_LT(8 + sps_size + 3, c.size());
    // The low five bits of a unit's first byte are its type: 7 is an SPS, and 8, checked below, a
    // PPS.
    EXPECT_EQ(c[8] & 0x1f, 7);
    EXPECT_EQ(c[1], c[9]);  // profile repeated from the SPS
    EXPECT_EQ(c[3], c[11]);  // level
    ASSERT_EQ(c[8 + sps_size], 1);  // one PPS
    const size_t pps_size = size_t(c[9 + sps_size]) << 8 | c[10 + sps_size];
    // Equality, so nothing may follow the PPS.
    ASSERT_EQ(11 + sps_size + pps_size, c.size());
    EXPECT_EQ(c[11 + sps_size] & 0x1f, 8);

    const uint8_t start[4] = {0, 0, 0, 1};
    std::vector<std::vector<uint8_t>> annexb;
    bool sei_first = false;
    for (size_t k = 0; k < e.packets.size(); k++) {
        const std::vector<uint8_t> &p = e.packets[k];
        std::vector<uint8_t> out;
        if (k == 0) {
            // The packets carry no parameter sets, so the SPS and PPS are taken from the record
            // and put ahead of the first picture; without them the decoder could not start.
            out.insert(out.end(), start, start + 4);
            out.insert(out.end(), c.begin() + 8, c.begin() + 8 + long(sps_size));
            out.insert(out.end(), start, start + 4);
            out.insert(out.end(), c.begin() + 11 + long(sps_size), c.end());
        }
        for (size_t i = 0; i < p.size();) {
            ASSERT_LE(i + 4, p.size()) << "packet " << k;
            // A big-endian length that does not count its own four bytes: 00 00 02 10 means 528,
            // and the next unit starts 532 bytes on. The bounds are checked before each read, and
            // a zero length is refused so that the type byte exists.
            const size_t n = size_t(p[i]) << 24 | size_t(p[i + 1]) << 16 | size_t(p[i + 2]) << 8 | p[i + 3];
            ASSERT_LE(i + 4 + n, p.size()) << "packet " << k;
            ASSERT_GT(n, 0u);
            const int type = p[i + 4] & 0x1f;
            EXPECT_NE(type, 7);
            EXPECT_NE(type, 8);
            // Type 6 is an SEI message. It has to open the first packet, because it is not part of
            // the record.
            if (k == 0 && i == 0) sei_first = type == 6;
            out.insert(out.end(), start, start + 4);
            out.insert(out.end(), p.begin() + long(i + 4), p.begin() + long(i + 4 + n));
            i += 4 + n;
        }
        annexb.push_back(std::move(out));
    }
    EXPECT_TRUE(sei_first);
    expect_same(decode_ours(annexb), e.reconstructed, "global header");
}

TEST(H264X264EncoderTest, Refusals) {
    codec_layer_register_all();
    // Only planar 4:2:0 is taken.
    {
        SessionPtr s = video_session();
        s->pixel_layout = PixelLayout::Planar422;
        EXPECT_LT(codec_session_open(s.get(), &libx264_encoder), 0);
    }
    // 4:2:0 needs an even size: the open fails cleanly.
    {
        SessionPtr s = video_session();
        // Only the width is odd; the rest would be accepted, so the refusal comes from the size
        // alone.
        s->width = 175;
        s->constant_quantiser = 20;
        EXPECT_LT(codec_session_open(s.get(), &libx264_encoder), 0);
    }
    // A coded picture larger than the room is an error, not an overrun.
    const Encoded e = encode([](CodecSession *) {}, 3, false, 64);
    ASSERT_TRUE(e.opened);
    EXPECT_GT(e.failures, 0);
}

TEST(H264X264EncoderTest, RegisteredUnderItsName) {
    // Several tests in this process call this, so registering must withstand being repeated.
    // Calling it here lets the test run alone.
    codec_layer_register_all();
    const Codec *c = codec_registry_find_encoder_by_name("libx264");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->id, CodecIdentifier::H264);
}

}  // namespace
