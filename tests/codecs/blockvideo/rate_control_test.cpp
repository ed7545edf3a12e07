// Rate control against a model encoder whose picture sizes follow a law the
// controller does not know (texture bits ~ variance^0.75 / lambda^1.15, per
// type, with scene changes): the stream meets the asked rate in one and two
// passes, the decoder buffer of a maximum rate and buffer size never runs
// dry, a minimum rate is met by stuffing without the buffer overflowing; the
// first-pass log reads back and damaged logs are refused; the masking
// weights move macroblock quantisers the way they are named.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/rate_override.h"
#include "codecs/blockvideo/mpeg_video_state.h"
#include "codecs/blockvideo/rate_control.h"
#include "util/memory.h"

namespace {

constexpr int COLUMNS = 22, ROWS = 18;  // CIF
constexpr int MACROBLOCKS = COLUMNS * ROWS;

struct SessionDeleter {
    void operator()(CodecSession *s) const { memory_free(s); }
};

struct RateSetup {
    int bit_rate = 800000;
    int b_frames = 0;
    int max_rate = 0, min_rate = 0, buffer = 0;
    uint32_t flags = 0;
    int codec = CodecIdentifier::Mpeg4Part2;
    double complexity_scale = 1.0;  // content the encoder meets
};

// One state and session as the encoder set-up leaves them for the rate control.
struct Harness {
    std::unique_ptr<CodecSession, SessionDeleter> session{codec_session_alloc_for_type(MediaType::Video)};
    std::unique_ptr<MpegVideoState> s{new MpegVideoState()};
    std::vector<int8_t> quantisers = std::vector<int8_t>((COLUMNS + 1) * (ROWS + 2) + 1);
    std::vector<uint16_t> variances = std::vector<uint16_t>((COLUMNS + 1) * (ROWS + 2) + 1);
    std::vector<uint16_t> compensated = std::vector<uint16_t>((COLUMNS + 1) * (ROWS + 2) + 1);
    std::vector<uint8_t> means = std::vector<uint8_t>((COLUMNS + 1) * (ROWS + 2) + 1);
    std::vector<uint16_t> kinds = std::vector<uint16_t>((COLUMNS + 1) * (ROWS + 2) + 1);

    explicit Harness(const RateSetup &u) {
        CodecSession *c = session.get();
        c->bit_rate = u.bit_rate;
        c->time_base = Ratio{1, 25};
        c->max_bit_rate = u.max_rate;
        c->min_bit_rate = u.min_rate;
        c->rate_buffer_size = u.buffer;
        c->flags = u.flags;
        s->session = c;
        s->flags = u.flags;
        s->codec_id = u.codec;
        s->output_format = MpegVideoFormat::H263;
        s->mpeg4_prediction = u.codec == CodecIdentifier::Mpeg4Part2;
        s->bit_rate = u.bit_rate;
        s->fixed_quality = (u.flags & CodecFlag::FixedQuality) != 0;
        s->macroblock_columns = COLUMNS;
        s->macroblock_rows = ROWS;
        s->macroblock_pitch = COLUMNS + 1;
        s->macroblock_count = MACROBLOCKS;
        const int origin = COLUMNS + 2;
        s->this_picture.quantiser_table = quantisers.data() + origin;
        s->this_picture.macroblock_variances = variances.data() + origin;
        s->this_picture.compensated_variances = compensated.data() + origin;
        s->this_picture.macroblock_means = means.data() + origin;
        s->macroblock_kinds = kinds.data() + origin;
    }
    ~Harness() { rate_control_close(s.get()); }
};

// Display numbers in coding order for a group of 12 with b B-pictures
// between references, and each one's type.
void coding_order(int pictures, int b, std::vector<int> *display, std::vector<int> *types) {
    int next = 0;
    while (next < pictures) {
        if (next % 12 == 0 || next == 0) {
            display->push_back(next);
            types->push_back(PictureType::Intra);
            next++;
            continue;
        }
        int reference = std::min(next + b, pictures - 1);
        // A group start ends the run of B-pictures.
        for (int k = next; k <= reference; k++)
            if (k % 12 == 0) reference = k;
        display->push_back(reference);
        types->push_back(reference % 12 == 0 ? PictureType::Intra : PictureType::Predicted);
        for (int k = next; k < reference; k++) {
            display->push_back(k);
            types->push_back(PictureType::Bidirectional);
        }
        next = reference + 1;
    }
}

// Content complexity of a display number: a scene twice as busy in the middle.
double content(int display, double scale) {
    const double scene = display >= 100 && display < 200 ? 2.0 : 1.0;
    return scale * scene * (1.0 + 0.15 * std::sin(display * 0.37));
}

struct PictureSize {
    int intra_texture, inter_texture, vectors, other;
    int total() const { return intra_texture + inter_texture + vectors + other; }
};

// The model encoder: sizes for a type, content and lambda.
PictureSize encode_model(int type, double complexity, double lambda) {
    const double at_q2 = type == PictureType::Intra ? 300000 : type == PictureType::Predicted ? 90000 : 40000;
    const double texture = at_q2 * std::pow(complexity, 0.75) * std::pow(236.0 / lambda, 1.15);
    PictureSize p{};
    if (type == PictureType::Intra)
        p.intra_texture = int(texture);
    else
        p.inter_texture = int(texture);
    p.vectors = type == PictureType::Intra ? 0 : int(800 * complexity);
    p.other = 400;
    return p;
}

struct RunResult {
    double mean_rate = 0;               // bits per second over the stream (stuffing included)
    int underflows = 0, overflows = 0;  // by an independent decoder-buffer simulation
    int64_t stuffing_bytes = 0;
    std::vector<double> qualities;  // per coded picture
    std::string log;                // first-pass lines
};

RunResult run(Harness &h, const RateSetup &u, int pictures) {
    MpegVideoState *s = h.s.get();
    std::vector<int> display, types;
    coding_order(pictures, u.b_frames, &display, &types);
    RunResult r;
    const double fill_max = (u.max_rate ? u.max_rate : u.bit_rate) / 25.0, fill_min = u.min_rate / 25.0;
    double decoder = u.buffer * 3.0 / 4;
    for (size_t k = 0; k < display.size(); k++) {
        const int type = types[k];
        const double c = content(display[k], u.complexity_scale);
        s->picture_type = type;
        s->coded_picture_index = display[k];
        s->this_picture.display_number = display[k];
        s->this_picture.coded_number = int(k);
        s->this_picture.source_variance_sum = int32_t(MACROBLOCKS * 400 * c);
        s->this_picture.compensated_variance_sum = int32_t(MACROBLOCKS * 60 * c);
        double q = rate_control_choose_quality(s, 0);
        EXPECT_GT(q, 0);
        uint32_t lambda = uint32_t(q);
        PictureSize p = encode_model(type, c, lambda);
        // The encode routine's re-coding of a picture the buffer cannot take.
        while (u.buffer && p.total() > int(s->rate_buffer_fullness / RATE_CONTROL_OVERFLOW_DIVISOR) &&
               lambda < h.session->lambda_max) {
            const uint32_t quantiser = std::max(1u, (lambda * 139 + 8192) >> 14);
            lambda = std::max(lambda + 1, lambda * (quantiser + 1) / quantiser);
            p = encode_model(type, c, lambda);
        }
        s->this_picture.picture.quality = int32_t(lambda);
        s->intra_coefficient_bits = p.intra_texture;
        s->inter_coefficient_bits = p.inter_texture;
        s->vector_bits = p.vectors;
        s->other_bits = p.other;
        s->picture_header_bits = 0;
        s->intra_macroblock_count = type == PictureType::Intra ? MACROBLOCKS : 0;
        if (u.flags & CodecFlag::Pass1) {
            rate_control_log_first_pass(s);
            r.log += h.session->pass_statistics_out;
        }
        const int stuffing = rate_control_update_buffer(s, p.total());
        const int64_t bits = p.total() + 8ll * stuffing;
        s->total_bits += bits;
        r.stuffing_bytes += stuffing;
        r.qualities.push_back(lambda);
        if (u.buffer) {
            decoder -= double(bits);
            if (decoder < 0) {
                r.underflows++;
                decoder = 0;
            }
            decoder += std::max(std::min(fill_max, u.buffer - decoder), fill_min);
            if (decoder > u.buffer + 1e-6) r.overflows++;
        }
    }
    r.mean_rate = double(s->total_bits) * 25.0 / pictures;
    return r;
}

struct RateCase {
    const char *name;
    RateSetup setup;
};

// One pass, the rate asked over 300 pictures with scene changes.
TEST(RateControl, OnePassMeetsTheAskedRate) {
    const RateCase cases[] = {
        {"800k P", RateSetup{800000, 0}},
        {"800k two B", RateSetup{800000, 2}},
        {"300k P", RateSetup{300000, 0}},
        {"1.5M two B", RateSetup{1500000, 2}},
        {"800k busy content", RateSetup{800000, 1, 0, 0, 0, 0, CodecIdentifier::Mpeg4Part2, 3.0}},
        {"400k max rate", RateSetup{400000, 0, 600000, 0, 400000}},
    };
    for (const RateCase &c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(c.setup);
        ASSERT_EQ(rate_control_open(h.s.get()), 0);
        const RunResult r = run(h, c.setup, 300);
        EXPECT_NEAR(r.mean_rate / c.setup.bit_rate, 1.0, 0.05) << r.mean_rate;
        EXPECT_EQ(r.underflows, 0);
    }
}

// The decoder buffer of a maximum rate never runs dry and, with the minimum
// rate equal to it, never overflows: the stuffing fills what the pictures
// leave. Tight buffers hold barely more than the I-pictures.
TEST(RateControl, BufferModelNeverUnderflowsOrOverflows) {
    const RateCase cases[] = {
        {"vbr tight", RateSetup{800000, 0, 1000000, 0, 320000}},
        {"vbr two B", RateSetup{800000, 2, 900000, 0, 400000}},
        {"cbr", RateSetup{800000, 0, 800000, 800000, 600000}},
        {"cbr two B", RateSetup{800000, 2, 800000, 800000, 600000}},
        {"cbr simple content", RateSetup{800000, 0, 800000, 800000, 600000, 0, CodecIdentifier::Mpeg4Part2, 0.05}},
    };
    for (const RateCase &c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(c.setup);
        ASSERT_EQ(rate_control_open(h.s.get()), 0);
        const RunResult r = run(h, c.setup, 300);
        EXPECT_EQ(r.underflows, 0);
        EXPECT_EQ(r.overflows, 0);
        if (c.setup.min_rate) {
            EXPECT_NEAR(r.mean_rate / c.setup.min_rate, 1.0, 0.03);
        }
        if (c.setup.complexity_scale < 0.1) {
            EXPECT_GT(r.stuffing_bytes, 0);
        }
    }
}

// A format without stuffing keeps its buffer model at the top instead of
// counting stuffing that is never written; the count still tells the encoder.
TEST(RateControl, FormatsWithoutStuffingKeepTheModelFull) {
    RateSetup u{800000, 0, 800000, 800000, 600000, 0, CodecIdentifier::H263, 0.05};
    Harness h(u);
    ASSERT_EQ(rate_control_open(h.s.get()), 0);
    MpegVideoState *s = h.s.get();
    s->picture_type = PictureType::Predicted;
    s->this_picture.picture.quality = 236;
    s->rate_buffer_fullness = 600000;
    const int stuffing = rate_control_update_buffer(s, 1000);
    EXPECT_GT(stuffing, 0);
    EXPECT_DOUBLE_EQ(s->rate_buffer_fullness, 600000);
}

// Two passes: the second, planned from the first's log, meets the rate at
// least as closely, and gives the busy scene coarser pictures.
TEST(RateControl, SecondPassFromTheLogMeetsTheRate) {
    for (int b : {0, 2}) {
        SCOPED_TRACE(b);
        RateSetup first{800000, b, 0, 0, 0, CodecFlag::Pass1};
        Harness h1(first);
        ASSERT_EQ(rate_control_open(h1.s.get()), 0);
        const RunResult r1 = run(h1, first, 300);
        ASSERT_FALSE(r1.log.empty());

        RateSetup second{800000, b, 0, 0, 0, CodecFlag::Pass2};
        Harness h2(second);
        h2.session->pass_statistics_in = const_cast<char *>(r1.log.c_str());
        ASSERT_EQ(rate_control_open(h2.s.get()), 0);
        EXPECT_EQ(h2.s->rate_control_entry_count, 300);
        const RunResult r2 = run(h2, second, 300);
        EXPECT_NEAR(r2.mean_rate / 800000, 1.0, 0.03) << r2.mean_rate;
        // Quality of the P-pictures in the busy scene against the calm one.
        std::vector<int> display, types;
        coding_order(300, b, &display, &types);
        double calm = 0, busy = 0;
        int n_calm = 0, n_busy = 0;
        for (size_t k = 0; k < display.size(); k++) {
            if (types[k] != PictureType::Predicted) continue;
            if (display[k] >= 110 && display[k] < 190) busy += r2.qualities[k], n_busy++;
            if (display[k] >= 10 && display[k] < 90) calm += r2.qualities[k], n_calm++;
        }
        EXPECT_GT(busy / n_busy, calm / n_calm);
        h2.session->pass_statistics_in = nullptr;
    }
}

// The controller's own log reads back value for value.
TEST(RateControl, FirstPassLogReadsBack) {
    RateSetup u{800000, 0, 0, 0, 0, CodecFlag::Pass1};
    Harness h(u);
    ASSERT_EQ(rate_control_open(h.s.get()), 0);
    MpegVideoState *s = h.s.get();
    s->picture_type = PictureType::Predicted;
    s->this_picture.display_number = 1;
    s->this_picture.coded_number = 1;
    s->this_picture.picture.quality = 590;
    s->this_picture.source_variance_sum = 123456;
    s->this_picture.compensated_variance_sum = 7890;
    s->intra_coefficient_bits = 1111;
    s->inter_coefficient_bits = 22222;
    s->vector_bits = 333;
    s->other_bits = 44;
    s->picture_header_bits = 56;
    s->forward_f_code = 3;
    s->backward_f_code = 2;
    s->intra_macroblock_count = 7;
    s->skipped_macroblock_count = 9;
    rate_control_log_first_pass(s);
    ASSERT_NE(h.session->pass_statistics_out, nullptr);
    // The picture before it is missing: it gets defaults.
    const std::string text = std::string(h.session->pass_statistics_out) + "in:0 out:0 type:1 q:236 itex:5 ptex:0 "
                                                                           "mv:0 misc:9 fcode:1 bcode:1 icount:396 "
                                                                           "skip:0 var:1 mcvar:1;\n";
    RateControlEntry *entries = nullptr;
    ASSERT_EQ(rate_control_parse_log(nullptr, text.c_str(), MACROBLOCKS, &entries), 2);
    const RateControlEntry &e = entries[1];
    EXPECT_EQ(e.picture_type, PictureType::Predicted);
    EXPECT_EQ(e.display_number, 1);
    EXPECT_FLOAT_EQ(e.quality, 590);
    EXPECT_EQ(e.intra_coefficient_bits, 1111);
    EXPECT_EQ(e.inter_coefficient_bits, 22222);
    EXPECT_EQ(e.vector_bits, 333);
    EXPECT_EQ(e.other_bits, 100);
    EXPECT_EQ(e.forward_f_code, 3);
    EXPECT_EQ(e.backward_f_code, 2);
    EXPECT_EQ(e.intra_macroblock_count, 7);
    EXPECT_EQ(e.skipped_macroblock_count, 9);
    EXPECT_EQ(e.source_variance, 123456);
    EXPECT_EQ(e.compensated_variance, 7890);
    EXPECT_EQ(entries[0].picture_type, PictureType::Intra);
    memory_free(entries);
}

TEST(RateControl, DamagedLogsAreRefused) {
    const char *good = "in:0 out:0 type:1 q:236 itex:5 ptex:0 mv:0 misc:9 fcode:1 bcode:1 icount:396 skip:0 var:1 "
                       "mcvar:1;";
    const std::string g = good;
    const std::string damaged[] = {
        "in:1 out:0 type:1 q:236 itex:5 ptex:0 mv:0 misc:9 fcode:1 bcode:1 icount:396 skip:0 var:1 mcvar:1;",
        "in:-1 out:0 type:1 q:236 itex:5 ptex:0 mv:0 misc:9 fcode:1 bcode:1 icount:396 skip:0 var:1 mcvar:1;",
        "in:0 out:0 type:9 q:236 itex:5 ptex:0 mv:0 misc:9 fcode:1 bcode:1 icount:396 skip:0 var:1 mcvar:1;",
        "in:0 out:0 type:1 q:0 itex:5 ptex:0 mv:0 misc:9 fcode:1 bcode:1 icount:396 skip:0 var:1 mcvar:1;",
        "in:0 out:0 type:1 q:nan itex:5 ptex:0 mv:0 misc:9 fcode:1 bcode:1 icount:396 skip:0 var:1 mcvar:1;",
        "in:0 out:0 type:1 q:236 itex:-5 ptex:0 mv:0 misc:9 fcode:1 bcode:1 icount:396 skip:0 var:1 mcvar:1;",
        "in:0 out:0 type:1 q:236 itex:99999999999 ptex:0 mv:0 misc:9 fcode:1 bcode:1 icount:396 skip:0 var:1 "
        "mcvar:1;",
        "in:0 out:0 type:1 q:236 itex:5 ptex:0 mv:0 misc:9 fcode:1 bcode:1 icount:396 skip:0 var:1;",
        "in:0 out:0 type:1 q:236 itex:5 ptex:0 mv:0 misc:9 fcode:1 bcode:1 icount:396 skip:0 var:1 mcvar:1 x:2;",
        "in:0 out:0 type:1 q:236 itex:5 ptex:0 mv:0 misc:9 fcode:9 bcode:1 icount:396 skip:0 var:1 mcvar:1;",
        "garbage;",
        ";;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;;",
        g + std::string(40, '9') + ";",
    };
    RateControlEntry *entries = nullptr;
    ASSERT_EQ(rate_control_parse_log(nullptr, good, MACROBLOCKS, &entries), 1);
    memory_free(entries);
    for (const std::string &d : damaged) {
        SCOPED_TRACE(d);
        entries = reinterpret_cast<RateControlEntry *>(1);
        EXPECT_EQ(rate_control_parse_log(nullptr, d.c_str(), MACROBLOCKS, &entries), -1);
        EXPECT_EQ(entries, nullptr);
    }
    // The second pass refuses to open on a missing, empty or damaged log.
    for (const char *log : {static_cast<const char *>(nullptr), "", "in:0 out:0;"}) {
        RateSetup u{800000, 0, 0, 0, 0, CodecFlag::Pass2};
        Harness h(u);
        h.session->pass_statistics_in = const_cast<char *>(log);
        EXPECT_LT(rate_control_open(h.s.get()), 0);
        EXPECT_EQ(h.s->rate_control, nullptr);
        h.session->pass_statistics_in = nullptr;
    }
    // A rate below what the log's headers and vectors alone need.
    RateSetup u{1000, 0, 0, 0, 0, CodecFlag::Pass2};
    Harness h(u);
    const char *costly = "in:0 out:0 type:1 q:236 itex:5 ptex:0 mv:0 misc:90000 fcode:1 bcode:1 icount:396 skip:0 "
                         "var:1 mcvar:1;";
    h.session->pass_statistics_in = const_cast<char *>(costly);
    EXPECT_LT(rate_control_open(h.s.get()), 0);
    h.session->pass_statistics_in = nullptr;
}

TEST(RateControl, BadSettingsAreRefused) {
    struct Bad {
        const char *name;
        void (*apply)(CodecSession *);
    };
    const Bad cases[] = {
        {"expression", [](CodecSession *c) { c->rate_expression = "tex^(qComp"; }},
        {"unknown name", [](CodecSession *c) { c->rate_expression = "texture^qComp"; }},
        {"no bit rate", [](CodecSession *c) { c->bit_rate = 0; }},
        {"min above max", [](CodecSession *c) { c->min_bit_rate = 900000, c->max_bit_rate = 800000; }},
        {"qcomp", [](CodecSession *c) { c->rate_control_value_a = std::numeric_limits<float>::quiet_NaN(); }},
        {"lambdas", [](CodecSession *c) { c->lambda_min = 2000, c->lambda_max = 1000; }},
    };
    for (const Bad &b : cases) {
        SCOPED_TRACE(b.name);
        Harness h(RateSetup{});
        b.apply(h.session.get());
        EXPECT_LT(rate_control_open(h.s.get()), 0);
        EXPECT_EQ(h.s->rate_control, nullptr);
    }
    // An expression that gives no number fails the picture, not the process.
    Harness h(RateSetup{});
    h.session->rate_expression = "log(-1)";
    ASSERT_EQ(rate_control_open(h.s.get()), 0);
    h.s->picture_type = PictureType::Intra;
    EXPECT_LT(rate_control_choose_quality(h.s.get(), 0), 0);
}

// A dry run (the second pass's early estimate) leaves the chooser as it was.
TEST(RateControl, DryRunChangesNothing) {
    RateSetup u{800000, 0};
    Harness a(u), b(u);
    ASSERT_EQ(rate_control_open(a.s.get()), 0);
    ASSERT_EQ(rate_control_open(b.s.get()), 0);
    for (int i = 0; i < 30; i++) {
        for (Harness *h : {&a, &b}) {
            MpegVideoState *s = h->s.get();
            s->picture_type = i % 12 ? PictureType::Predicted : PictureType::Intra;
            s->coded_picture_index = i;
            s->this_picture.source_variance_sum = MACROBLOCKS * (300 + 10 * i);
            s->this_picture.compensated_variance_sum = MACROBLOCKS * (40 + i);
        }
        rate_control_choose_quality(b.s.get(), 1);
        const double qa = rate_control_choose_quality(a.s.get(), 0);
        const double qb = rate_control_choose_quality(b.s.get(), 0);
        ASSERT_EQ(qa, qb) << i;
        for (Harness *h : {&a, &b}) {
            MpegVideoState *s = h->s.get();
            s->this_picture.picture.quality = int(qa);
            s->total_bits += rate_control_update_buffer(s, 30000 + 100 * i) * 8 + 30000 + 100 * i;
        }
    }
}

// Masking: per macroblock, with the other weights 0, each weight moves the
// quantiser of the macroblocks it names up against the rest, the
// complexity-weighted mean of the lambdas staying the picture's.
TEST(RateControl, MaskingWeightsMoveMacroblockQuantisers) {
    struct MaskCase {
        const char *name;
        int weight;  // index into masking_weights, 5 = the border weight
        float value;
        // Marks the macroblocks that should come out coarser.
        bool (*coarser)(int x, int y);
    };
    const MaskCase cases[] = {
        {"bright", 0, 0.3f, [](int x, int) { return x >= COLUMNS / 2; }},
        {"dark", 4, 0.3f, [](int x, int) { return x < COLUMNS / 2; }},
        {"detailed", 2, 0.3f, [](int, int y) { return y >= ROWS / 2; }},
        {"border", 5, 0.5f, [](int x, int y) { return x < 2 || y < 2 || x > COLUMNS - 2 || y > ROWS - 2; }},
    };
    for (const MaskCase &m : cases) {
        SCOPED_TRACE(m.name);
        Harness h(RateSetup{});
        CodecSession *c = h.session.get();
        if (m.weight < 5) {
            c->masking_weights[m.weight] = m.value;
        } else {
            c->masking_weight_extra = m.value;
        }
        RateOverride fixed[] = {{0, 0, 10, 1.0f}};
        c->rate_overrides = fixed;
        c->rate_override_count = 1;
        MpegVideoState *s = h.s.get();
        s->per_macroblock_quantiser = 1;
        ASSERT_EQ(rate_control_open(s), 0);
        ASSERT_NE(s->macroblock_lambdas, nullptr);
        // Left half dark (40), right half bright (216): both as far from mid-grey.
        // Bottom half detailed (variance 2500), top half flat (100).
        for (int y = 0; y < ROWS; y++)
            for (int x = 0; x < COLUMNS; x++) {
                const int xy = x + y * s->macroblock_pitch;
                s->this_picture.macroblock_means[xy] = x < COLUMNS / 2 ? 40 : 216;
                s->this_picture.macroblock_variances[xy] = y < ROWS / 2 ? 100 : 2500;
                s->macroblock_kinds[xy] = MacroblockCandidate::Intra;
            }
        s->picture_type = PictureType::Intra;
        s->this_picture.source_variance_sum = MACROBLOCKS * 1300;
        const double q = rate_control_choose_quality(s, 0);
        ASSERT_GT(q, 0);
        double coarse = 0, fine = 0, weighted = 0, weight = 0;
        int n_coarse = 0, n_fine = 0;
        for (int y = 0; y < ROWS; y++)
            for (int x = 0; x < COLUMNS; x++) {
                const int xy = x + y * s->macroblock_pitch;
                const int lambda = s->macroblock_lambdas[xy];
                const int quantiser = s->this_picture.quantiser_table[xy];
                EXPECT_EQ(quantiser, std::clamp((lambda * 139 + 8192) >> 14, 2, 31));
                EXPECT_GE(lambda, 236);
                EXPECT_LE(lambda, 31 * 118);
                if (m.coarser(x, y)) {
                    coarse += lambda, n_coarse++;
                } else {
                    fine += lambda, n_fine++;
                }
                const double cplx = std::sqrt(double(s->this_picture.macroblock_variances[xy]));
                weighted += cplx / lambda;
                weight += cplx;
            }
        EXPECT_GT(coarse / n_coarse, 1.1 * fine / n_fine);
        // Bits ~ complexity / lambda: the picture's total stays about that of q.
        EXPECT_EQ(q, 1180);
        EXPECT_NEAR(weighted / weight * q, 1.0, 0.05);
        c->rate_overrides = nullptr;
        c->rate_override_count = 0;
    }
    // Weights that are no number leave every macroblock at a valid lambda.
    Harness h(RateSetup{});
    h.session->masking_weights[1] = std::numeric_limits<float>::quiet_NaN();
    h.session->masking_weights[2] = 1e30f;
    MpegVideoState *s = h.s.get();
    s->per_macroblock_quantiser = 1;
    ASSERT_EQ(rate_control_open(s), 0);
    s->picture_type = PictureType::Predicted;
    for (int i = 0; i < MACROBLOCKS; i++) s->this_picture.compensated_variances[i] = uint16_t(i * 37);
    ASSERT_GT(rate_control_choose_quality(s, 0), 0);
    for (int y = 0; y < ROWS; y++)
        for (int x = 0; x < COLUMNS; x++) {
            const int lambda = s->macroblock_lambdas[x + y * s->macroblock_pitch];
            EXPECT_GE(lambda, 236);
            EXPECT_LE(lambda, 31 * 118);
        }
}

// A lambda table the encoder set-up made stays its own: the rate control
// fills it and leaves it to its owner on close.
TEST(RateControl, KeepsTheSetUpsLambdaTable) {
    Harness h(RateSetup{});
    MpegVideoState *s = h.s.get();
    std::vector<int32_t> table((COLUMNS + 1) * (ROWS + 2) + 1);
    int32_t *lambdas = table.data() + COLUMNS + 2;
    s->macroblock_lambdas = lambdas;
    s->per_macroblock_quantiser = 1;
    ASSERT_EQ(rate_control_open(s), 0);
    EXPECT_EQ(s->macroblock_lambdas, lambdas);
    s->picture_type = PictureType::Intra;
    ASSERT_GT(rate_control_choose_quality(s, 0), 0);
    EXPECT_GT(lambdas[0], 0);
    rate_control_close(s);
    EXPECT_EQ(s->macroblock_lambdas, lambdas);
    s->macroblock_lambdas = nullptr;
}

// Overrides of the session fix or scale the quality of a picture range.
TEST(RateControl, OverridesFixPictureRanges) {
    RateOverride fixed_only[] = {{5, 7, 20, 1.0f}};
    RateOverride fixed_and_scaled[] = {{5, 7, 20, 1.0f}, {8, 8, 0, 2.0f}};
    double q8[2] = {};
    for (int k = 0; k < 2; k++) {
        Harness h(RateSetup{1500000});
        h.session->rate_overrides = k ? fixed_and_scaled : fixed_only;
        h.session->rate_override_count = k ? 2 : 1;
        h.session->quantiser_limit = 0;       // no step limit
        h.session->rate_control_value_b = 0;  // no smoothing
        ASSERT_EQ(rate_control_open(h.s.get()), 0);
        MpegVideoState *s = h.s.get();
        for (int i = 0; i < 9; i++) {
            s->picture_type = i ? PictureType::Predicted : PictureType::Intra;
            s->coded_picture_index = i;
            s->this_picture.source_variance_sum = MACROBLOCKS * 400;
            s->this_picture.compensated_variance_sum = MACROBLOCKS * 60;
            const double q = rate_control_choose_quality(s, 0);
            if (i >= 5 && i <= 7) {
                EXPECT_EQ(q, 20 * 118) << i;
            }
            if (i == 8) q8[k] = q;
            s->this_picture.picture.quality = int(q);
            s->total_bits += rate_control_update_buffer(s, 32000) + 32000;
        }
        h.session->rate_overrides = nullptr;
        h.session->rate_override_count = 0;
    }
    EXPECT_NEAR(q8[1] / q8[0], 2.0, 0.01) << q8[0];
}

}  // namespace
