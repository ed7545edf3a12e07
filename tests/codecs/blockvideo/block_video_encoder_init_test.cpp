// Opening the shared block-video encoder: what each codec refuses, what the
// session keeps after the checks, and that a refused open leaves nothing
// allocated that the close does not free.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/macroblock_decision.h"
#include "codec/media_enums.h"
#include "codecs/blockvideo/block_video_encoder.h"
#include "codecs/blockvideo/h261_decoder.h"
#include "codecs/blockvideo/mpeg_video_state.h"
#include "platform/cpu_features.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

// Holds the level and text of what the encoder logs during one open. It is shared by all tests
// here, and open_with empties it before each open, so a check on it must run before the next open
// in the same test.
std::vector<std::pair<int, std::string>> g_log;

// Log callback that formats one message into a fixed buffer. vsnprintf cuts text at 511
// characters, so words later in a longer message could not be found by logged. The level is kept
// beside the text but not compared.
void capture(const void *, int level, const char *format, va_list args) {
    char line[512];
    std::vsnprintf(line, sizeof line, format, args);
    g_log.emplace_back(level, line);
}

// Owns the session and the encoder state of one open, and releases both when the test's scope
// ends. Close runs whatever result says, so a refused open goes through the same release as an
// accepted one.
struct Opened {
    CodecSession *session = nullptr;
    MpegVideoState *state = nullptr;
    int result = 0;
    ~Opened() {
        if (session) {
            (void)block_video_encoder_close(session);
            // The session's private_state points at this same record, so it is freed only after
            // close has run, and before the session that refers to it.
            memory_free(state);
            memory_free(session);
        }
    }
};

// A session as the front end leaves it for an encoder of `codec` at w x h, 25 Hz.
CodecSession *make_session(int codec, int w, int h) {
    CodecSession *s = codec_session_alloc_for_type(MediaType::Video);
    s->codec_id = codec;
    s->width = s->coded_width = w;
    s->height = s->coded_height = h;
    s->pixel_layout = 0;
    s->time_base = Ratio{1, 25};
    return s;
}

// Runs one open: default session, then the row's change, then a zeroed state, then the set-up with
// logging captured. The change comes before the set-up so that the checks see it. The outcome is
// left in the Opened record, whose destructor cleans up.
void open_with(Opened &o, int codec, int w, int h, const std::function<void(CodecSession *)> &change) {
    o.session = make_session(codec, w, h);
    // Rows that pass nullptr give an empty function, and calling an empty std::function throws,
    // hence the test.
    if (change) change(o.session);
    // The H.261 writers keep their values in the record around the state.
    o.state = static_cast<MpegVideoState *>(memory_alloc_zeroed(std::max(sizeof(MpegVideoState), sizeof(H261State))));
    // The set-up gets only the session, so the state has to be attached before the call. The
    // Opened record keeps its own pointer for freeing and for the tests to inspect.
    o.session->private_state = o.state;
    g_log.clear();
    log_set_callback(capture);
    o.result = block_video_encoder_init(o.session);
    // Capture ends here, so messages from the later close do not land in g_log.
    log_set_callback(nullptr);
}

// True when at least one captured message contains the words. It is a case-sensitive substring
// search over messages of every level.
bool logged(const char *words) {
    for (const auto &line : g_log)
        if (line.second.find(words) != std::string::npos) return true;
    return false;
}

// One row of the refusal table: a codec and size, an optional change to the default session, and a
// fragment of the expected message. The name becomes part of the test's name, so it must be unique
// and made of letters and digits.
struct Refusal {
    const char *name;
    int codec;
    int width, height;
    std::function<void(CodecSession *)> change;
    const char *message;  // words the refusal names
};

// Each row breaks one rule the set-up checks before anything is allocated.
const Refusal refusals[] = {
    {"qmin0", CodecIdentifier::Mpeg4Part2, 176, 144, [](CodecSession *s) { s->min_quantiser = 0; }, "quantiser range"},
    {"qmax32", CodecIdentifier::Mpeg4Part2, 176, 144, [](CodecSession *s) { s->max_quantiser = 32; },
     "quantiser range"},
    {"qminAboveQmax", CodecIdentifier::H263, 176, 144,
     [](CodecSession *s) {
         // Both values lie between 1 and 31, so it is their order that breaks the rule, unlike the
         // two rows above.
         s->min_quantiser = 20;
         s->max_quantiser = 10;
     },
     "quantiser range"},
    {"zeroMatrixEntry", CodecIdentifier::Mpeg4Part2, 176, 144,
     [](CodecSession *s) {
         // The session receives only a pointer to this table, so it must outlive the lambda; a
         // local array would be gone when the set-up reads it.
         static uint16_t m[64];
         for (uint16_t &v : m) v = 16;
         // One zero among entries of 16; the expected message names this index.
         m[17] = 0;
         s->mpeg_quantiser = 1;
         s->intra_matrix = m;
     },
     "matrix entry 17"},
    {"lossAbove100", CodecIdentifier::Mpeg4Part2, 176, 144, [](CodecSession *s) { s->packet_loss_rate = 101; },
     "loss"},
    {"mpeg4Width8192", CodecIdentifier::Mpeg4Part2, 8192, 16, nullptr, "8191x8191"},
    {"layout422", CodecIdentifier::Mpeg4Part2, 176, 144, [](CodecSession *s) { s->pixel_layout = 4; },
     "pixel layout"},
    {"maxrateWithoutBuffer", CodecIdentifier::Mpeg4Part2, 176, 144, [](CodecSession *s) { s->max_bit_rate = 400000; },
     "rate buffer"},
    {"rateBelowMinimum", CodecIdentifier::Mpeg4Part2, 176, 144,
     [](CodecSession *s) {
         // The row leaves bit_rate at its allocated value and relies on that being under 300000.
         s->min_bit_rate = 300000;
         s->max_bit_rate = 300000;
         // With a maximum rate but no buffer size the open would break the rule of
         // maxrateWithoutBuffer, so a buffer is given to reach the rule meant here.
         s->rate_buffer_size = 1000000;
     },
     "minimum"},
    {"rateAboveMaximum", CodecIdentifier::Mpeg4Part2, 176, 144,
     [](CodecSession *s) {
         // Again bit_rate is left as allocated; here the row relies on it being over 100000.
         s->max_bit_rate = 100000;
         s->rate_buffer_size = 1000000;
     },
     "maximum"},
    {"bufferBelowOneInterval", CodecIdentifier::Mpeg4Part2, 176, 144,
     [](CodecSession *s) {
         // At 25 pictures a second, 2000000 bits per second is 80000 bits per picture, twice what
         // the 40000-bit buffer holds. The maximum equals the rate, so the rule on exceeding the
         // maximum is not the one broken.
         s->bit_rate = 2000000;
         s->max_bit_rate = 2000000;
         s->rate_buffer_size = 40000;
     },
     "picture interval"},
    {"fourVectorsH261", CodecIdentifier::H261, 176, 144, [](CodecSession *s) { s->flags |= CodecFlag::FourMotionVectors; },
     "four motion vectors"},
    {"obmcWithRd", CodecIdentifier::H263, 176, 144,
     [](CodecSession *s) {
         s->flags |= CodecFlag::Obmc;
         s->macroblock_decision = MacroblockDecision::RateDistortion;
     },
     "overlapped"},
    {"obmcMpeg4", CodecIdentifier::Mpeg4Part2, 176, 144, [](CodecSession *s) { s->flags |= CodecFlag::Obmc; },
     "overlapped"},
    {"qpelH263", CodecIdentifier::H263Plus, 176, 144, [](CodecSession *s) { s->flags |= CodecFlag::QuarterPel; },
     "quarter-sample"},
    {"partitionsH263", CodecIdentifier::H263, 176, 144,
     [](CodecSession *s) { s->flags |= CodecFlag::DataPartitioning; }, "partitioning"},
    {"bFramesH263", CodecIdentifier::H263Plus, 176, 144, [](CodecSession *s) { s->max_consecutive_b_frames = 2; },
     "B-pictures"},
    {"interlacedH263", CodecIdentifier::H263Plus, 176, 144,
     [](CodecSession *s) { s->flags |= CodecFlag::InterlacedDct; }, "interlaced"},
    {"mpegQuantH263", CodecIdentifier::H263, 176, 144, [](CodecSession *s) { s->mpeg_quantiser = 1; }, "MPEG quant"},
    {"cbpWithoutTrellis", CodecIdentifier::Mpeg4Part2, 176, 144,
     [](CodecSession *s) { s->flags |= CodecFlag::CbpRateDistortion; }, "trellis"},
    {"qprdWithoutRd", CodecIdentifier::Mpeg4Part2, 176, 144,
     [](CodecSession *s) { s->flags |= CodecFlag::QpRateDistortion; }, "rate-distortion macroblock"},
    {"closedGopWithSceneCut", CodecIdentifier::Mpeg4Part2, 176, 144,
     [](CodecSession *s) { s->flags |= CodecFlag::ClosedGop; }, "scene-change"},
    {"intraVlcMpeg4", CodecIdentifier::Mpeg4Part2, 176, 144, [](CodecSession *s) { s->flags2 |= CodecFlag2::IntraVlc; },
     "intra VLC"},
    {"lowDelayMpeg4", CodecIdentifier::Mpeg4Part2, 176, 144, [](CodecSession *s) { s->flags |= CodecFlag::LowDelay; },
     "low delay"},
    {"threadsH263PlusWithoutSlices", CodecIdentifier::H263Plus, 176, 144, [](CodecSession *s) { s->worker_count = 2; },
     "threads"},
    {"threadsH263", CodecIdentifier::H263, 176, 144, [](CodecSession *s) { s->worker_count = 2; }, "threads"},
    {"noTimeBase", CodecIdentifier::Mpeg4Part2, 176, 144, [](CodecSession *s) { s->time_base = Ratio{0, 25}; },
     "time base"},
    {"meThreshold", CodecIdentifier::Mpeg4Part2, 176, 144, [](CodecSession *s) { s->motion_threshold = 0x400000; },
     "4194303"},
    {"mbThreshold", CodecIdentifier::Mpeg4Part2, 176, 144, [](CodecSession *s) { s->macroblock_threshold = 0x400000; },
     "4194303"},
    {"mpeg4Denominator65536", CodecIdentifier::Mpeg4Part2, 176, 144,
     [](CodecSession *s) {
         // One more than 65535, the largest value that 16 bits hold.
         s->time_base = Ratio{1, 65536};
         s->bit_rate = 200000;
     },
     "65535"},
    {"h261Size", CodecIdentifier::H261, 320, 240, nullptr, "320x240"},
    {"h263Size", CodecIdentifier::H263, 320, 240, nullptr, "320x240"},
    {"h263PlusSize", CodecIdentifier::H263Plus, 202, 120, nullptr, "202x120"},
    {"h263PlusHeight", CodecIdentifier::H263Plus, 320, 1156, nullptr, "320x1156"},
    {"bSensitivityZero", CodecIdentifier::Mpeg4Part2, 176, 144,
     [](CodecSession *s) {
         s->b_picture_strategy = 1;
         s->b_sensitivity = 0;
     },
     "b_sensitivity"},
};

// Adds nothing to the gtest base; it ties the suite to its row type. What a test allocates lives
// in its own Opened record, so rows share only g_log.
class EncoderInitRefusal : public ::testing::TestWithParam<Refusal> {};

// Checks the message as well as the result, because -1 alone would also pass if some other rule
// had refused the session.
TEST_P(EncoderInitRefusal, IsRefusedWithAMessageNamingTheRule) {
    const Refusal &r = GetParam();
    Opened o;
    open_with(o, r.codec, r.width, r.height, r.change);
    EXPECT_EQ(o.result, -1);
    EXPECT_TRUE(logged(r.message)) << "no message with \"" << r.message << "\"";
    // A refused state holds nothing the close does not free (the sanitizer build checks).
}

// Makes one test per row and names it after the row, so a failure shows which rule was involved.
INSTANTIATE_TEST_SUITE_P(Table, EncoderInitRefusal, ::testing::ValuesIn(refusals),
                         [](const ::testing::TestParamInfo<Refusal> &info) { return std::string(info.param.name); });

// Session changes the set-up makes before any refusal, so they hold even for
// a session whose rate control would not open.
TEST(EncoderInit, KeyIntervalAbove600IsClampedUnlessExperimental) {
    Opened normal;
    open_with(normal, CodecIdentifier::Mpeg4Part2, 176, 144, [](CodecSession *s) {
        s->key_interval = 700;
        s->min_quantiser = 0;  // refused after the clamp
    });
    // The open was refused, yet the session keeps the changed interval.
    EXPECT_EQ(normal.session->key_interval, 600);
    // The message carries the value from before the clamp. It is checked here because the second
    // open below clears the log.
    EXPECT_TRUE(logged("key interval 700"));
    Opened experimental;
    open_with(experimental, CodecIdentifier::Mpeg4Part2, 176, 144, [](CodecSession *s) {
        s->key_interval = 700;
        s->compliance_level = ComplianceLevel::Experimental;
        s->min_quantiser = 0;
    });
    EXPECT_EQ(experimental.session->key_interval, 700);
}

// Intervals 0 and 1 both set all_intra and give a group size of 12 instead of the interval itself.
// The zero quantiser makes the open fail later, so these fields are read from a refused state.
TEST(EncoderInit, AllIntraForKeyIntervalsOfOneOrLess) {
    for (int g : {0, 1}) {
        Opened o;
        open_with(o, CodecIdentifier::Mpeg4Part2, 176, 144, [g](CodecSession *s) {
            s->key_interval = g;
            s->min_quantiser = 0;
        });
        EXPECT_EQ(o.state->all_intra, 1) << g;
        EXPECT_EQ(o.state->picture_group_size, 12) << g;
    }
}

// One row of the table of accepted sessions. The check runs only after a successful open and gets
// the session and state read-only, since the set-up may have adjusted either.
struct Opening {
    const char *name;
    int codec;
    int width, height;
    std::function<void(CodecSession *)> change;
    std::function<void(const CodecSession *, const MpegVideoState *)> check;
};

// Sessions the set-up accepts, and what it makes of them.
const Opening openings[] = {
    {"mpeg4TimeBase30000", CodecIdentifier::Mpeg4Part2, 176, 144,
     [](CodecSession *s) { s->time_base = Ratio{1001, 30000}; },
     [](const CodecSession *, const MpegVideoState *st) { EXPECT_EQ(st->time_increment_width, 15); }},
    {"timeBase1", CodecIdentifier::Mpeg4Part2, 176, 144,
     [](CodecSession *s) {
         // The width is the number of bits that hold the ticks 0 to denominator - 1. For 30000
         // that is 0 to 29999, which needs 15 bits as 2^14 is 16384. For 1 the only tick is 0, yet
         // the width is still 1.
         s->time_base = Ratio{1, 1};
         s->bit_rate = 100000;
         s->rate_tolerance = 200000;
     },
     [](const CodecSession *, const MpegVideoState *st) { EXPECT_EQ(st->time_increment_width, 1); }},
    {"timeBase2", CodecIdentifier::Mpeg4Part2, 176, 144,
     [](CodecSession *s) {
         // Ticks 0 and 1 fit in one bit, the same width as for denominator 1.
         s->time_base = Ratio{1, 2};
         s->rate_tolerance = 200000;
     },
     [](const CodecSession *, const MpegVideoState *st) { EXPECT_EQ(st->time_increment_width, 1); }},
    {"timeBase3", CodecIdentifier::Mpeg4Part2, 176, 144,
     [](CodecSession *s) {
         // Ticks 0 to 2 need a second bit, so this row marks the step from width 1 to 2.
         s->time_base = Ratio{1, 3};
         s->rate_tolerance = 200000;
     },
     [](const CodecSession *, const MpegVideoState *st) { EXPECT_EQ(st->time_increment_width, 2); }},
    {"timeBaseReduced", CodecIdentifier::Mpeg4Part2, 176, 144, [](CodecSession *s) { s->time_base = Ratio{2, 50}; },
     [](const CodecSession *s, const MpegVideoState *) {
         // 2/50 divided by the common factor 2 gives 1/25, and the reduced value is written back
         // to the session.
         EXPECT_EQ(s->time_base.num, 1);
         EXPECT_EQ(s->time_base.den, 25);
         EXPECT_TRUE(logged("reduced"));
     }},
    {"mpeg4BFrames", CodecIdentifier::Mpeg4Part2, 176, 144, [](CodecSession *s) { s->max_consecutive_b_frames = 2; },
     [](const CodecSession *s, const MpegVideoState *st) {
         // Two B-pictures plus one gives 3; the next row, without B-pictures, expects 0.
         EXPECT_EQ(s->output_delay, 3);
         EXPECT_EQ(s->has_reordered_frames, 1);
         EXPECT_EQ(st->no_reordering, 0);
         EXPECT_EQ(st->intra_rounding_bias, 0);
         EXPECT_EQ(st->inter_rounding_bias, -64);
     }},
    {"mpeg4MpegQuant", CodecIdentifier::Mpeg4Part2, 176, 144,
     [](CodecSession *s) {
         // MPEG quantisation moves the intra bias from the 0 of the row above to 96. The inter
         // bias set by the session is kept in place of the -64 seen there.
         s->mpeg_quantiser = 1;
         s->inter_rounding_bias = -10;
     },
     [](const CodecSession *s, const MpegVideoState *st) {
         EXPECT_EQ(s->output_delay, 0);
         EXPECT_EQ(st->intra_rounding_bias, 96);
         EXPECT_EQ(st->inter_rounding_bias, -10);
     }},
    {"h261Qcif", CodecIdentifier::H261, 176, 144, nullptr,
     [](const CodecSession *, const MpegVideoState *st) { EXPECT_EQ(st->output_format, MpegVideoFormat::H261); }},
    {"h261Cif", CodecIdentifier::H261, 352, 288, nullptr,
     [](const CodecSession *, const MpegVideoState *st) { EXPECT_EQ(st->no_reordering, 1); }},
    {"h263PlusSliceThreads", CodecIdentifier::H263Plus, 176, 144,
     [](CodecSession *s) {
         // The same worker count is refused in threadsH263PlusWithoutSlices; the slice flag is
         // what makes it acceptable.
         s->worker_count = 2;
         s->flags |= CodecFlag::SliceStructured;
     },
     [](const CodecSession *, const MpegVideoState *st) {
         EXPECT_EQ(st->packet_size_mode, 1);
         EXPECT_EQ(st->h263_slices, 1);
     }},
    {"keyInterval700Clamped", CodecIdentifier::Mpeg4Part2, 176, 144, [](CodecSession *s) { s->key_interval = 700; },
     [](const CodecSession *s, const MpegVideoState *st) {
         EXPECT_EQ(s->key_interval, 600);
         // The group size follows the clamped interval, not the 700 asked for.
         EXPECT_EQ(st->picture_group_size, 600);
     }},
};

class EncoderInitOpening : public ::testing::TestWithParam<Opening> {};

TEST_P(EncoderInitOpening, OpensWithTheSettingsItImplies) {
    const Opening &o = GetParam();
    Opened opened;
    open_with(opened, o.codec, o.width, o.height, o.change);
    // Stops the test on a refusal, as the row's check would otherwise read settings from an open
    // that did not finish.
    ASSERT_EQ(opened.result, 0);
    o.check(opened.session, opened.state);
}

INSTANTIATE_TEST_SUITE_P(Table, EncoderInitOpening, ::testing::ValuesIn(openings),
                         [](const ::testing::TestParamInfo<Opening> &info) { return std::string(info.param.name); });

// The noise-preserving compare (squared error plus the weighted texture
// difference) is there for the encoder's decisions, with the session's weight.
TEST(EncoderInit, NoisePreservingCompareWeighsTheTextureByTheSession) {
    Opened opened;
    open_with(opened, CodecIdentifier::Mpeg4Part2, 176, 144, [](CodecSession *s) { s->noise_preserving_weight = 5; });
    ASSERT_EQ(opened.result, 0);
    // A reference into the state, valid only while the Opened record lives.
    const DspKit &kit = opened.state->dsp_kit;
    // Entry 0 serves blocks 16 wide and entry 1 blocks 8 wide. Asserted, since calling a null
    // entry below would crash the test run.
    ASSERT_NE(kit.compare_noise_preserving[0], nullptr);
    ASSERT_NE(kit.compare_noise_preserving[1], nullptr);
    // A flat block against a textured one: every second difference of the
    // texture is 2 x 40, the squared errors 20^2 each.
    const int stride = 32;
    std::vector<uint8_t> flat(16 * stride, 100), textured(16 * stride);
    // A checkerboard of 120 and 80, so each sample is 20 away from the flat 100.
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < stride; x++) textured[y * stride + x] = static_cast<uint8_t>((x + y) % 2 ? 120 : 80);
    for (const int w : {16, 8}) {
        // A block w wide has (w - 1)^2 groups of 2x2 neighbours, each giving 120 - 80 - 80 + 120 =
        // 80, while the flat block gives 0. For w = 16 that is 225 * 80 = 18000 of texture and 256
        // * 400 = 102400 of squared error, so weight 5 expects 192400.
        const int texture = (w - 1) * (w - 1) * 80, squared = w * w * 400;
        for (const int weight : {5, 0}) {
            // Changed after the open, so the compare must read the session's weight at each call.
            // Weight 0 must leave the squared error alone and not fall back to the default of 8.
            opened.session->noise_preserving_weight = weight;
            EXPECT_EQ(
                kit.compare_noise_preserving[w == 16 ? 0 : 1](opened.state, flat.data(), textured.data(), stride, w),
                squared + texture * weight)
                << w << " wide, weight " << weight;
        }
        // Without a state the weight is 8.
        EXPECT_EQ(kit.compare_noise_preserving[w == 16 ? 0 : 1](nullptr, flat.data(), textured.data(), stride, w),
                  squared + texture * 8);
    }
    // The test called the compares directly, so it clears the multimedia register state itself
    // once the last one has returned.
    cpu_clear_multimedia_state();
}

}  // namespace
