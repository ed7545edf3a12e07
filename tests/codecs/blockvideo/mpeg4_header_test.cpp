// MPEG-4 stream and picture headers: xvidcore-made streams parse to the
// sizes, times, types, matrices and warps they were made with; producers are
// told from their user data; refused layers say why; damaged headers and
// cut streams are survived.
#include <gtest/gtest.h>
#include <xvid.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "codec/bit_writer.h"
#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/parser.h"
#include "codecs/blockvideo/blockvideo_codecs.h"
#include "codecs/blockvideo/h263_syntax.h"
#include "codecs/blockvideo/mpeg4_tables.h"
#include "codecs/blockvideo/xvid_helpers.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

// Runs the MPEG-4 header parser, the global motion computation, the producer lookup, packet resync
// and the elementary stream parser on streams encoded on the spot, on layer headers written bit by
// bit and on short byte arrays. Most tests take a state from fresh_state, feed it bytes and then
// read its fields. That state carries the layer and the clock from one packet to the next, so
// packets go in coding order and the one with the layer goes first. xvidcore's own decoder is the
// second opinion on picture types and counts. Log text gathers in one global string that
// LogCapture clears and hooks up for the length of a scope.
constexpr uint8_t identity_map[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                      16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

// A zeroed state as the decoder init leaves it for the header parser.
std::unique_ptr<MpegVideoState> fresh_state() {
    // The memset wipes whatever the default construction set, so a test depends on zero bytes plus
    // the three fields assigned below and on nothing else.
    auto s = std::make_unique<MpegVideoState>();
    std::memset(s.get(), 0, sizeof(MpegVideoState));
    // A starting width from before any layer; a layer replaces it, as the stream test sees when it
    // finds 5 instead of 4.
    s->time_increment_width = 4;
    s->quantiser_field_bits = 5;
    // The map has one entry per quantiser 0 to 31 and static storage, so the pointer stays valid
    // for as long as a test keeps the state.
    s->chroma_quantiser_map = identity_map;
    return s;
}

// Each call starts a new reader at the first byte, so only the first picture of a packet is
// reached; a test that needs later ones keeps its own reader. The result passes through unchanged:
// 0 for a picture, H263_HEADER_NO_PICTURE when none came, negative for a refusal. The reader check
// is an EXPECT because a fatal assertion cannot return from a function with a value.
int parse(MpegVideoState *s, const std::vector<uint8_t> &bytes) {
    BitReader br;
    EXPECT_EQ(bitreader_init(&br, bytes.data(), (int64_t)bytes.size()), 0);
    return mpeg4_decode_picture_header(s, &br);
}

// Messages logged while a test runs.
std::string g_log;
// The level is ignored and text beyond 511 characters is cut, which is enough for tests that
// search for a short fragment. The newline keeps a fragment from matching across two messages.
void capture(const void *, int, const char *format, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    g_log += text;
    g_log += '\n';
}
// Scoped hook: the log is emptied on entry, so a test sees only messages from its own scope. Do
// not nest two of these, because the inner destructor removes the callback while the outer one
// still expects it.
struct LogCapture {
    LogCapture() {
        g_log.clear();
        log_set_callback(capture);
    }
    ~LogCapture() { log_set_callback(nullptr); }
};

// The coding type of each picture xvidcore's decoder gives, in display order.
std::vector<int> xvid_vop_types(const std::vector<std::vector<uint8_t>> &packets) {
    // Feeds the packets to a separate xvidcore decoder and keeps only the types from its
    // statistics. The version field in each struct has to be set, since xvidcore checks it before
    // using the struct.
    xvid_gbl_init_t init{};
    init.version = XVID_VERSION;
    xvid_global(nullptr, XVID_GBL_INIT, &init, nullptr);
    xvid_dec_create_t create{};
    create.version = XVID_VERSION;
    std::vector<int> types;
    // If the decoder cannot be created the list comes back empty, which makes the caller's
    // comparison fail.
    if (xvid_decore(nullptr, XVID_DEC_CREATE, &create, nullptr) < 0) return types;
    for (const auto &packet : packets) {
        // The sixteen zero bytes after the copy give the decoder room to read ahead; the length
        // passed below leaves them out.
        std::vector<uint8_t> padded(packet);
        padded.resize(packet.size() + 16);
        int offset = 0;
        // A packed packet holds several VOPs and a call consumes one step of it, so the loop goes
        // on from the bytes used. The guard ends it after 16 calls if the decoder advances too
        // slowly.
        for (int guard = 0; offset < (int)packet.size() && guard < 16; ++guard) {
            xvid_dec_frame_t frame{};
            frame.version = XVID_VERSION;
            frame.bitstream = padded.data() + offset;
            frame.length = (int)packet.size() - offset;
            // No colour space is asked for, so the decoder writes no picture and needs no output
            // buffer.
            frame.output.csp = XVID_CSP_NULL;
            xvid_dec_stats_t stats{};
            stats.version = XVID_VERSION;
            const int used = xvid_decore(create.handle, XVID_DEC_DECODE, &frame, &stats);
            // xvidcore reports layers with a negative type and nothing to show with zero; positive
            // values are pictures.
            if (stats.type > 0) types.push_back(stats.type);
            if (used <= 0) break;
            offset += used;
        }
    }
    // A length of -1 flushes the decoder, which holds back the last reference picture to keep
    // display order. Without this call the list would be one type short.
    xvid_dec_frame_t flush{};
    flush.version = XVID_VERSION;
    flush.length = -1;
    flush.output.csp = XVID_CSP_NULL;
    xvid_dec_stats_t stats{};
    stats.version = XVID_VERSION;
    xvid_decore(create.handle, XVID_DEC_DECODE, &flush, &stats);
    if (stats.type > 0) types.push_back(stats.type);
    xvid_decore(create.handle, XVID_DEC_DESTROY, nullptr, nullptr);
    return types;
}

// The name becomes the suffix of the test name, so it has to be unique in the table and made of
// letters, digits and underscores.
struct StreamCase {
    const char *name;
    XvidSettings settings;
};

XvidSettings settings_with(int bframes, int vol_flags, int global_flags = 0) {
    XvidSettings s;
    // Both sides are multiples of 16, so the picture is 7 by 5 whole macroblocks.
    s.width = 112;
    s.height = 80;
    s.frames = 16;
    s.max_bframes = bframes;
    s.vol_flags = vol_flags;
    s.global_flags = global_flags;
    return s;
}

class XvidHeaderTest : public ::testing::TestWithParam<StreamCase> {};

// Every VOP of the stream parses; types follow xvidcore's decoder; the
// display times are the picture numbers, each once; B-VOPs lie strictly
// between their references.
TEST_P(XvidHeaderTest, VopsParseWithTypesAndTimes) {
    const XvidSettings &settings = GetParam().settings;
    XvidStream stream;
    std::string error;
    ASSERT_TRUE(xvid_encode(settings, &stream, &error)) << error;
    // One state for the whole stream: the layer may come only in the first packet, and the time of
    // a B-VOP is placed against references parsed earlier.
    auto s = fresh_state();
    // The map sorts types by display time, while the set notices a time that comes twice, which
    // the map would overwrite silently.
    std::map<int64_t, int> display;
    std::set<int64_t> times;
    for (const auto &packet : stream.packets) {
        BitReader br;
        ASSERT_EQ(bitreader_init(&br, packet.data(), (int64_t)packet.size()), 0);
        // A packed packet holds more than one VOP: parse on from the end of
        // each header (the macroblocks between hold no start code).
        for (int vops = 0; vops < 8; ++vops) {
            const int r = mpeg4_decode_picture_header(s.get(), &br);
            if (r == H263_HEADER_NO_PICTURE) {
                // A placeholder leaves bits to read, so the loop goes on with the same reader;
                // with no bits left the packet is done. Either way the turn counts towards the
                // limit of eight.
                if (bitreader_bits_left(&br) > 0) continue;  // a not-coded placeholder VOP
                break;
            }
            ASSERT_EQ(r, 0);
            EXPECT_EQ(s->width, settings.width);
            EXPECT_EQ(s->height, settings.height);
            EXPECT_EQ(s->time_increment_resolution, 25);
            // At 25 ticks a second the increment runs from 0 to 24, which takes 5 bits.
            EXPECT_EQ(s->time_increment_width, 5);
            EXPECT_EQ(s->quarter_sample_vectors, (settings.vol_flags & XVID_VOL_QUARTERPEL) ? 1 : 0);
            EXPECT_EQ(s->interlaced, (settings.vol_flags & XVID_VOL_INTERLACING) ? 1 : 0);
            EXPECT_EQ(s->mpeg_quantiser, (settings.vol_flags & XVID_VOL_MPEGQUANT) ? 1 : 0);
            EXPECT_GE(s->quantiser, 2);
            EXPECT_EQ(s->luma_dc_scale_table, mpeg4_luma_dc_scale_table);
            EXPECT_GT(s->xvid_build, 0) << "the XviD user data names its build";
            display[s->picture_time] = s->picture_type;
            EXPECT_TRUE(times.insert(s->picture_time).second) << "time " << s->picture_time << " twice";
            if (s->picture_type == PictureType::Bidirectional) {
                // With references three ticks apart, for example, the accepted distances are 1 and
                // 2; 0 or 3 would put the B-VOP on top of a reference.
                EXPECT_GT(s->backward_distance, 0);
                EXPECT_LT(s->backward_distance, s->reference_distance);
            }
        }
    }
    // Walking the map goes through ascending times, so types coded out of order line up with the
    // display order of xvid_vop_types. They are compared as plain numbers, so the PictureType
    // values have to equal xvidcore's.
    std::vector<int> types;
    for (const auto &entry : display) types.push_back(entry.second);
    EXPECT_EQ(types, xvid_vop_types(stream.packets));
    // xvidcore's packed mode drops the last picture of the input.
    ASSERT_GE((int)times.size(), settings.frames - ((settings.global_flags & XVID_GLOBAL_PACKED) ? 1 : 0));
    // Together with the count above, these bounds pin the times down: 16 distinct whole numbers
    // from 0 to 15 must be all of them. A packed stream may miss one.
    EXPECT_EQ(*times.begin(), 0);
    EXPECT_LE(*times.rbegin(), settings.frames - 1);
}

const StreamCase stream_cases[] = {
    {"plain", settings_with(0, 0)},
    {"bframes", settings_with(2, 0)},
    {"quarter_sample", settings_with(1, XVID_VOL_QUARTERPEL)},
    {"gmc", settings_with(0, XVID_VOL_GMC)},
    {"interlaced", [] {
         // A lambda called on the spot lets a row change a field that settings_with has no
         // parameter for.
         XvidSettings s = settings_with(1, XVID_VOL_INTERLACING);
         s.interlaced_scene = true;
         return s;
     }()},
    {"mpeg_quant", settings_with(1, XVID_VOL_MPEGQUANT)},
    {"packed", settings_with(2, 0, XVID_GLOBAL_PACKED)},
    {"closed_gop", [] {
         XvidSettings s = settings_with(2, 0, XVID_GLOBAL_CLOSED_GOP);
         // A key interval of 6 in a stream of 16 pictures lets more than one closed group occur.
         s.key_interval = 6;
         return s;
     }()},
};
INSTANTIATE_TEST_SUITE_P(Streams, XvidHeaderTest, ::testing::ValuesIn(stream_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Matrices of our own in the VOL are stored at their natural positions (the
// kit's permutation is the identity before it is built); without them the
// standard's defaults stand.
TEST(Mpeg4HeaderTest, QuantiserMatricesFromTheLayer) {
    for (bool custom : {false, true}) {
        XvidSettings settings = settings_with(0, XVID_VOL_MPEGQUANT);
        settings.frames = 2;
        settings.custom_matrices = custom;
        XvidStream stream;
        std::string error;
        ASSERT_TRUE(xvid_encode(settings, &stream, &error)) << error;
        auto s = fresh_state();
        ASSERT_EQ(parse(s.get(), stream.packets[0]), 0);
        for (int i = 0; i < 64; ++i) {
            // u is the column and v the row of natural position i. The inter formula weighs them
            // differently, so a transposed or unscanned matrix shows: position 1 holds 14 + 2 = 16
            // and position 8 holds 14 + 3 = 17. The intra formula is symmetric apart from its
            // fixed first entry of 8, and reaches 10 + 3 * 14 = 52 at position 63.
            const int u = i & 7, v = i >> 3;
            const int intra = custom ? (i == 0 ? 8 : 10 + 3 * (u + v)) : mpeg4_default_intra_matrix[i];
            const int inter = custom ? 14 + 2 * u + 3 * v : mpeg4_default_inter_matrix[i];
            EXPECT_EQ(s->intra_quant_matrix[i], intra) << "custom " << custom << " position " << i;
            EXPECT_EQ(s->inter_quant_matrix[i], inter) << "custom " << custom << " position " << i;
            EXPECT_EQ(s->chroma_intra_quant_matrix[i], s->intra_quant_matrix[i]);
        }
    }
    // The loop above compares the parser with these same tables, so an error in a table itself
    // would pass there; these fixed values anchor them.
    EXPECT_EQ(mpeg4_default_intra_matrix[0], 8);
    EXPECT_EQ(mpeg4_default_intra_matrix[63], 45);
    EXPECT_EQ(mpeg4_default_inter_matrix[63], 33);
}

// Every S-VOP of a panning, zooming scene: the decoded warp takes the VOP's
// corners (0, 0), (W, 0) and (0, H) to where the trajectories (half
// samples) put them, within the rounding of the standard's virtual points.
TEST(Mpeg4HeaderTest, GlobalMotionWarpMeetsTheTrajectories) {
    XvidSettings settings = settings_with(0, XVID_VOL_GMC);
    settings.width = 176;
    settings.height = 144;
    settings.frames = 14;
    XvidStream stream;
    std::string error;
    ASSERT_TRUE(xvid_encode(settings, &stream, &error)) << error;
    auto s = fresh_state();
    int sprites = 0;
    for (const auto &packet : stream.packets) {
        // Without B-VOPs each packet is expected to begin with a picture, so 0 is demanded and one
        // parse per packet is enough.
        ASSERT_EQ(parse(s.get(), packet), 0);
        if (s->picture_type != PictureType::Sprite) continue;
        ++sprites;
        ASSERT_GE(s->global_motion_points, 1);
        ASSERT_LE(s->global_motion_points, 3);
        // Units in one luma sample: 2 for accuracy 0 (half samples) up to 16 for accuracy 3.
        const double unit = 2 << s->global_motion_accuracy;
        const double w = settings.width, h = settings.height;
        auto warp = [&](double i, double j, double *x, double *y) {
            // One point describes a plain translation whose offsets are in units of the accuracy,
            // without the 16 extra bits the other case carries, and the deltas are not consulted.
            if (s->global_motion_points == 1) {
                *x = i + s->global_motion_offsets[0][0] / unit;
                *y = j + s->global_motion_offsets[0][1] / unit;
                return;
            }
            const double scale = unit * 65536.0;
            *x = (s->global_motion_offsets[0][0] + s->global_motion_deltas[0][0] * i +
                  s->global_motion_deltas[0][1] * j) / scale;
            *y = (s->global_motion_offsets[0][1] + s->global_motion_deltas[1][0] * i +
                  s->global_motion_deltas[1][1] * j) / scale;
        };
        // The first trajectory is absolute and the others are differences from it, so the second
        // and third corners below add d[0] to their own entry. A picture that only pans therefore
        // has zeros in d[1] and d[2].
        const auto &d = s->sprite_warping_points;
        // Each row holds a corner's position and then where it must land; halving turns
        // trajectories into samples.
        const double corners[3][4] = {
            {0, 0, d[0][0] / 2.0, d[0][1] / 2.0},
            {w, 0, w + (d[0][0] + d[1][0]) / 2.0, (d[0][1] + d[1][1]) / 2.0},
            {0, h, (d[0][0] + d[2][0]) / 2.0, h + (d[0][1] + d[2][1]) / 2.0},
        };
        // Only as many corners as the VOP has points are checked, because the others are not
        // transmitted and have no expected place.
        for (int k = 0; k < s->global_motion_points; ++k) {
            double x, y;
            warp(corners[k][0], corners[k][1], &x, &y);
            // An eighth of a sample is two units at accuracy 3, which leaves room for the rounding
            // of the deltas to whole numbers.
            EXPECT_NEAR(x, corners[k][2], 0.125) << "S-VOP " << sprites << " corner " << k;
            EXPECT_NEAR(y, corners[k][3], 0.125) << "S-VOP " << sprites << " corner " << k;
        }
    }
    // Without this check a stream with no S-VOP at all would pass, since the loop would have
    // compared nothing.
    EXPECT_GT(sprites, 0) << "xvidcore made no S-VOP of a panning scene";
}

// The warp of two and three points reproduces the standard's formula for the
// sample positions, here worked by hand for a 64x48 picture at sixteenth
// sample accuracy: a pure translation of (3, -2) samples given by every point.
TEST(Mpeg4HeaderTest, WarpOfTwoAndThreePointsIsTheTranslationTheyDescribe) {
    for (int points = 1; points <= 3; ++points) {
        auto s = fresh_state();
        s->width = 64;
        s->height = 48;
        s->global_motion_accuracy = 3;  // 1/16 sample
        s->sprite_point_count = points;
        // Only the first point is set. The others stay at zero from fresh_state, and as
        // differences that means they move exactly as the first does.
        s->sprite_warping_points[0][0] = 6;  // (3, -2) samples: trajectories are in half samples
        s->sprite_warping_points[0][1] = -4;
        ASSERT_EQ(mpeg4_compute_global_motion(s.get()), 0);
        ASSERT_EQ(s->global_motion_points, points);
        if (points == 1) {
            // Six half samples are 3 samples, times 16 gives 48; likewise -2 * 16 = -32. The
            // second pair is for chroma, whose planes have half the size, hence 24 and -16.
            EXPECT_EQ(s->global_motion_offsets[0][0], 48);
            EXPECT_EQ(s->global_motion_offsets[0][1], -32);
            EXPECT_EQ(s->global_motion_offsets[1][0], 24);
            EXPECT_EQ(s->global_motion_offsets[1][1], -16);
            continue;
        }
        // 16 fractions of a sample, 16 further bits: one sample is 1 << 20.
        EXPECT_EQ(s->global_motion_deltas[0][0], 1 << 20);
        // A translation neither turns nor shears, so a column must not affect y nor a row x.
        EXPECT_EQ(s->global_motion_deltas[0][1], 0);
        EXPECT_EQ(s->global_motion_deltas[1][0], 0);
        EXPECT_EQ(s->global_motion_deltas[1][1], 1 << 20);
        // Luma positions carry the standard's half-unit rounding term.
        EXPECT_EQ(s->global_motion_offsets[0][0] >> 16, 48);
        // The shift drops the 16 extra bits along with the rounding term. It rounds down, so -32
        // plus a small positive fraction still gives -32, where a division would give -31.
        EXPECT_EQ(s->global_motion_offsets[0][1] >> 16, -32);
        // Chroma: half the translation, from the chroma sample centres.
        EXPECT_EQ(s->global_motion_offsets[1][0] >> 16, 24);
        EXPECT_EQ(s->global_motion_offsets[1][1] >> 16, -16);
    }
}

// A zoom by two points: positions grow by the scale at every column.
TEST(Mpeg4HeaderTest, WarpOfTwoPointsScales) {
    auto s = fresh_state();
    s->width = 64;  // W' = W: the virtual point is the second point
    s->height = 64;
    s->global_motion_accuracy = 3;
    s->sprite_point_count = 2;
    // The second point moves 16 samples (32 half samples) right: a zoom of 80/64.
    s->sprite_warping_points[1][0] = 32;
    // The first point stays at zero, so the top left corner is fixed and the whole change comes
    // from the second point.
    ASSERT_EQ(mpeg4_compute_global_motion(s.get()), 0);
    // Per column 80/64 sample = 1.25 * 16 sixteenths, << 16.
    EXPECT_EQ(s->global_motion_deltas[0][0], (int)(1.25 * 16 * 65536));
    // The product is 1310720 exactly, so the conversion to int loses nothing and equality can be
    // asked for.
    EXPECT_EQ(s->global_motion_deltas[1][1], (int)(1.25 * 16 * 65536));  // two points keep the aspect
    // The second point moves along the row only, so there is no rotation for this term to carry.
    EXPECT_EQ(s->global_motion_deltas[0][1], 0);
}

// Expected fields after one string; zero stands for a number the string does not give, which is
// also what fresh_state leaves there.
struct ProducerCase {
    const char *text;
    int divx_version, divx_build, packed, xvid_build, other_build;
};

TEST(Mpeg4HeaderTest, ProducerIdentificationFromUserData) {
    // A trailing p marks packed pictures, and that letter is the whole difference between the
    // first two rows. Lavc versions are packed a byte per part: 52.123.0 becomes 3407872 + 31488 =
    // 3439360. The last rows have a known name without its number, or no known name, and must
    // leave every field at zero.
    const ProducerCase cases[] = {
        {"DivX503b1393p", 503, 1393, 1, 0, 0},
        {"DivX503b1393", 503, 1393, 0, 0, 0},
        {"DivX501Build20020416", 501, 20020416, 0, 0, 0},
        {"DivX999b000", 999, 0, 0, 0, 0},
        {"XviD0046", 0, 0, 0, 46, 0},
        {"XviD0073", 0, 0, 0, 73, 0},
        {"Lavc52.123.0", 0, 0, 0, 0, (52 << 16) + (123 << 8)},
        {"FFmpeg0.4.6b4652", 0, 0, 0, 0, 4652},
        {"FFmpeg v0.4.8 / libavcodec build: 4701", 0, 0, 0, 0, 4701},
        // Not producer strings.
        {"DivX", 0, 0, 0, 0, 0},
        {"DivXb12", 0, 0, 0, 0, 0},
        {"XviD", 0, 0, 0, 0, 0},
        {"Lavc52", 0, 0, 0, 0, 0},
        {"some encoder 4.2", 0, 0, 0, 0, 0},
        {"", 0, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        // A new state per row keeps a field set by one string from satisfying the next.
        auto s = fresh_state();
        mpeg4_identify_producer(s.get(), c.text, (int)std::strlen(c.text));
        EXPECT_EQ(s->divx_version, c.divx_version) << c.text;
        EXPECT_EQ(s->divx_build, c.divx_build) << c.text;
        EXPECT_EQ(s->packed_pictures, c.packed) << c.text;
        EXPECT_EQ(s->xvid_build, c.xvid_build) << c.text;
        EXPECT_EQ(s->other_encoder_build, c.other_build) << c.text;
    }
}

// xvidcore's packed bitstream announces itself in DivX-style user data.
TEST(Mpeg4HeaderTest, PackedStreamIsAnnounced) {
    XvidSettings settings = settings_with(1, 0, XVID_GLOBAL_PACKED);
    settings.frames = 3;
    XvidStream stream;
    std::string error;
    ASSERT_TRUE(xvid_encode(settings, &stream, &error)) << error;
    auto s = fresh_state();
    ASSERT_EQ(parse(s.get(), stream.packets[0]), 0);
    // The DivX-style string and the XviD one are both in this packet, so reading either must not
    // clear what the other gave.
    EXPECT_EQ(s->packed_pictures, 1);
    EXPECT_GT(s->divx_version, 0);
    EXPECT_GT(s->xvid_build, 0);
}

// Video object layer headers of our own, to refuse what is not decoded.
struct VolFields {
    // The defaults form a layer the parser accepts; a case changes only the fields that should get
    // it refused.
    int width = 64, height = 48;
    int shape = 0;
    int resolution = 25;
    // A verid other than 1 gives the sprite field two bits and brings in the newpred and reduced
    // resolution bits. make_vol writes those regardless, so a verid of 1 would put the fields
    // after them out of step.
    int verid = 2;
    int chroma_format = 1;
    int sprite = 0;
    int points = 0;
    int brightness = 0;
    int newpred = 0, reduced = 0, scalability = 0;
};

// Writes the layer in the order the syntax reads it. Values are not checked here, because illegal
// ones are the purpose; they still have to fit their field, such as 13 bits for a side.
std::vector<uint8_t> make_vol(const VolFields &f) {
    std::vector<uint8_t> out(256, 0);
    BitWriter w;
    bitwriter_init(&w, out.data(), (int64_t)out.size());
    bitwriter_put_bits(&w, 32, 0x120);
    bitwriter_put_bits(&w, 1, 0);  // random_accessible_vol
    bitwriter_put_bits(&w, 8, 17);  // Advanced Simple
    bitwriter_put_bits(&w, 1, 1);   // is_object_layer_identifier
    bitwriter_put_bits(&w, 4, f.verid);
    bitwriter_put_bits(&w, 3, 1);
    bitwriter_put_bits(&w, 4, 1);  // square samples
    // Must be 1, since the chroma format and low_delay are present only under this flag and the
    // tests set one and read the other.
    bitwriter_put_bits(&w, 1, 1);  // vol_control_parameters
    bitwriter_put_bits(&w, 2, f.chroma_format);
    bitwriter_put_bits(&w, 1, 1);  // low_delay
    bitwriter_put_bits(&w, 1, 0);  // no vbv parameters
    bitwriter_put_bits(&w, 2, f.shape);
    bitwriter_put_bits(&w, 1, 1);
    bitwriter_put_bits(&w, 16, f.resolution);
    bitwriter_put_bits(&w, 1, 1);
    bitwriter_put_bits(&w, 1, 0);  // fixed_vop_rate
    bitwriter_put_bits(&w, 1, 1);
    bitwriter_put_bits(&w, 13, f.width);
    bitwriter_put_bits(&w, 1, 1);
    bitwriter_put_bits(&w, 13, f.height);
    bitwriter_put_bits(&w, 1, 1);
    bitwriter_put_bits(&w, 1, 0);  // interlaced
    bitwriter_put_bits(&w, 1, 1);  // obmc_disable
    bitwriter_put_bits(&w, 2, f.sprite);
    // Warping points, accuracy and the brightness flag are present for GMC only; writing them for
    // a layer without sprites would shift the fields behind them.
    if (f.sprite == 2) {
        bitwriter_put_bits(&w, 6, f.points);
        bitwriter_put_bits(&w, 2, 3);
        bitwriter_put_bits(&w, 1, f.brightness);
    }
    bitwriter_put_bits(&w, 1, 0);  // not_8_bit
    bitwriter_put_bits(&w, 1, 0);  // quant_type
    bitwriter_put_bits(&w, 1, 0);  // quarter_sample
    bitwriter_put_bits(&w, 1, 1);  // complexity_estimation_disable
    bitwriter_put_bits(&w, 1, 1);  // resync_marker_disable
    bitwriter_put_bits(&w, 1, 0);  // data_partitioned
    bitwriter_put_bits(&w, 1, f.newpred);
    bitwriter_put_bits(&w, 1, f.reduced);
    bitwriter_put_bits(&w, 1, f.scalability);
    bitwriter_put_bits(&w, 32, 0);  // room for the refused tools' further fields
    bitwriter_flush(&w);
    out.resize((size_t)bitwriter_byte_count(&w));
    // The extra zeros let a reader run on past the last field without leaving the buffer, and they
    // contain no start code that could be taken for a further header.
    out.resize(out.size() + 8, 0);
    return out;
}

TEST(Mpeg4HeaderTest, RefusedLayersSayWhy) {
    // The message is a fragment looked for in the log, so rewording the parser's refusals can
    // break a row here.
    struct Case {
        const char *name;
        VolFields fields;
        const char *message;
    };
    auto with = [](auto change) {
        VolFields f;
        change(f);
        return f;
    };
    const Case cases[] = {
        {"zero width", with([](VolFields &f) { f.width = 0; }), "size"},
        {"zero height", with([](VolFields &f) { f.height = 0; }), "size"},
        {"binary shape", with([](VolFields &f) { f.shape = 1; }), "shape"},
        {"grayscale shape", with([](VolFields &f) { f.shape = 3; }), "shape"},
        {"time resolution 0", with([](VolFields &f) { f.resolution = 0; }), "resolution"},
        {"4:2:2", with([](VolFields &f) { f.chroma_format = 2; }), "chroma"},
        {"static sprite", with([](VolFields &f) { f.sprite = 1; }), "sprite"},
        {"four warping points", with([](VolFields &f) { f.sprite = 2, f.points = 4; }), "warping"},
        {"sprite brightness change", with([](VolFields &f) { f.sprite = 2, f.points = 2, f.brightness = 1; }), "brightness"},
        {"newpred", with([](VolFields &f) { f.newpred = 1; }), "NEWPRED"},
        {"reduced resolution", with([](VolFields &f) { f.reduced = 1; }), "reduced"},
        {"scalability", with([](VolFields &f) { f.scalability = 1; }), "scalab"},
    };
    {
        auto s = fresh_state();
        // The control case: if make_vol wrote a broken layer, every refusal below would prove
        // nothing. No VOP follows the layer, hence the no-picture result.
        ASSERT_EQ(parse(s.get(), make_vol(VolFields{})), H263_HEADER_NO_PICTURE) << "the plain layer is taken";
        EXPECT_EQ(s->width, 64);
        EXPECT_EQ(s->height, 48);
        EXPECT_EQ(s->low_delay, 1);
    }
    for (const auto &c : cases) {
        // Built anew in each turn so that a message from an earlier case cannot satisfy this one.
        LogCapture log;
        auto s = fresh_state();
        EXPECT_LT(parse(s.get(), make_vol(c.fields)), 0) << c.name;
        EXPECT_NE(g_log.find(c.message), std::string::npos) << c.name << ": " << g_log;
        EXPECT_EQ(s->width, 0) << c.name << ": nothing of a refused layer is kept";
    }
}

TEST(Mpeg4HeaderTest, VopBeforeAnyLayerIsRefused) {
    LogCapture log;
    auto s = fresh_state();
    // The top two bits of 0x10 make this an I-VOP, so it needs no reference picture and the
    // missing layer is what stands in its way.
    const std::vector<uint8_t> vop = {0, 0, 1, 0xB6, 0x10, 0x20, 0x30, 0x40, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_LT(parse(s.get(), vop), 0);
    EXPECT_NE(g_log.find("VOP before"), std::string::npos) << g_log;
}

// Flipped bytes and every cut of the headers: never a crash or overread
// (the sanitizer build checks), and a refused header leaves the state usable.
TEST(Mpeg4HeaderTest, DamagedHeadersAreSurvived) {
    // These tools together lengthen the headers with warping points and two matrices, giving the
    // damage more kinds of field to hit.
    XvidSettings settings = settings_with(1, XVID_VOL_GMC | XVID_VOL_QUARTERPEL | XVID_VOL_MPEGQUANT);
    settings.frames = 5;
    settings.custom_matrices = true;
    XvidStream stream;
    std::string error;
    ASSERT_TRUE(xvid_encode(settings, &stream, &error)) << error;
    LogCapture quiet;
    // A fixed seed makes a failing round repeatable.
    std::mt19937 random(18);
    const std::vector<uint8_t> &first = stream.packets[0];
    for (size_t cut = 0; cut < std::min<size_t>(first.size(), 200); ++cut) {
        auto s = fresh_state();
        // A copy of exactly this length ends where its allocation ends, so a read past the cut is
        // one the sanitizer can see. The first turn has no bytes at all, and the reader must
        // accept that too.
        std::vector<uint8_t> part(first.begin(), first.begin() + cut);
        BitReader br;
        ASSERT_EQ(bitreader_init(&br, part.data(), (int64_t)part.size()), 0);
        (void)mpeg4_decode_picture_header(s.get(), &br);
    }
    for (int round = 0; round < 2000; ++round) {
        // The state lives for the whole round, so later packets are parsed on top of whatever an
        // earlier damaged header left behind.
        auto s = fresh_state();
        for (size_t p = 0; p < stream.packets.size(); ++p) {
            std::vector<uint8_t> bytes = stream.packets[p];
            const int flips = 1 + (int)(random() % 4);
            // One to four single-bit flips, kept to the first 64 bytes because that is where the
            // headers lie.
            for (int k = 0; k < flips; ++k) bytes[random() % std::min<size_t>(bytes.size(), 64)] ^= 1 << (random() % 8);
            BitReader br;
            ASSERT_EQ(bitreader_init(&br, bytes.data(), (int64_t)bytes.size()), 0);
            const int r = mpeg4_decode_picture_header(s.get(), &br);
            if (r >= 0 && s->width > 0) {
                EXPECT_LE(s->width, MPEG_VIDEO_MAX_SIDE);
                EXPECT_GE(s->quantiser, 1);
                // Quantisers index tables of 32 entries such as identity_map, so 31 is the highest
                // that may get through.
                EXPECT_LE(s->quantiser, 31);
            }
        }
    }
}

// The parser cuts the elementary stream, fed in pieces of any size, at the
// VOPs xvidcore made, and takes the size and the picture types.
TEST(Mpeg4VideoParserTest, CutsTheStreamAtVops) {
    for (bool bframes : {false, true}) {
        XvidSettings settings = settings_with(bframes ? 2 : 0, XVID_VOL_QUARTERPEL);
        settings.frames = 12;
        XvidStream stream;
        std::string error;
        ASSERT_TRUE(xvid_encode(settings, &stream, &error)) << error;
        std::vector<uint8_t> data = stream.elementary;
        data.resize(data.size() + PARSER_INPUT_PADDING, 0);
        CodecSession *session = codec_session_alloc();
        ASSERT_NE(session, nullptr);
        ParserState state{};
        state.parser = &mpeg4_video_parser;
        // The test plays the part of the parser's owner: it supplies zeroed private storage of the
        // size the parser asks for, and has to keep it until close has run.
        std::vector<uint8_t> storage(mpeg4_video_parser.private_size, 0);
        state.private_state = storage.data();
        ASSERT_EQ(mpeg4_video_parser.init(&state), 0);
        std::mt19937 random(bframes);
        std::vector<std::vector<uint8_t>> frames;
        std::vector<int> coded_types;
        const int total = (int)stream.elementary.size();
        int offset = 0;
        for (int guard = 0; guard < 100000; ++guard) {
            // Pieces are 1 to 700 bytes long; an empty one after the last byte tells the parser
            // that the stream is over.
            const int piece = offset >= total ? 0 : std::min(total - offset, 1 + (int)(random() % 700));
            std::vector<uint8_t> input(data.begin() + offset, data.begin() + offset + piece);
            // The padding is zeros and not the bytes that really follow, so the parser cannot find
            // a frame end by peeking beyond the piece.
            input.resize(piece + PARSER_INPUT_PADDING, 0);
            const uint8_t *frame = nullptr;
            int frame_size = 0;
            const int used = mpeg4_video_parser.parse(&state, session, &frame, &frame_size, input.data(), piece);
            ASSERT_GE(used, 0);
            ASSERT_LE(used, piece);
            if (frame_size > 0) {
                // Copied at once, because the frame may point into the input, which is gone after
                // this turn, or into parser storage that the next call may reuse.
                frames.emplace_back(frame, frame + frame_size);
                coded_types.push_back(state.picture_type);
            }
            // Bytes not used are offered again: if 250 of 700 were taken, the next piece starts
            // 250 further on.
            offset += used;
            // The first empty input may still bring out the last frame, so the loop stops only
            // when an empty input yields nothing.
            if (piece == 0 && frame_size == 0) break;
        }
        mpeg4_video_parser.close(&state);
        EXPECT_EQ(session->width, settings.width);
        EXPECT_EQ(session->height, settings.height);
        memory_free(session);
        // Fatal, because the loop below indexes both lists by the same number.
        ASSERT_EQ(frames.size(), stream.packets.size());
        for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i], stream.packets[i]) << "frame " << i;
        // The types in coding order, as xvidcore's packets begin.
        std::vector<int> expected;
        for (const auto &packet : stream.packets) {
            // Each packet's type is read by a new state that has first parsed the packets before
            // it, since a later VOP cannot be parsed without the layer. Addresses are compared,
            // not contents, to find where to stop.
            auto s = fresh_state();
            for (const auto &earlier : stream.packets) {
                if (&earlier == &packet) break;
                (void)parse(s.get(), earlier);
            }
            ASSERT_EQ(parse(s.get(), packet), 0);
            expected.push_back(s->picture_type);
        }
        EXPECT_EQ(coded_types, expected);
        std::vector<int> sorted = coded_types;
        // Of 12 pictures with at most two B-VOPs in a row, references at 0, 3, 6, 9 and 11 leave
        // 1, 2, 4, 5, 7, 8 and 10, which are seven.
        EXPECT_EQ(std::count(sorted.begin(), sorted.end(), PictureType::Bidirectional), bframes ? 7 : 0);
    }
}

// A packed stream cut by the parser: each packed packet gives its two
// pictures as two frames, and the not-coded placeholder VOP that held the
// second picture's slot is dropped, so there is one frame per picture.
TEST(Mpeg4VideoParserTest, PackedStreamGivesOneFramePerPicture) {
    XvidSettings settings = settings_with(2, 0, XVID_GLOBAL_PACKED);
    settings.frames = 15;
    XvidStream stream;
    std::string error;
    ASSERT_TRUE(xvid_encode(settings, &stream, &error)) << error;
    std::vector<uint8_t> data = stream.elementary;
    data.resize(data.size() + PARSER_INPUT_PADDING, 0);
    CodecSession *session = codec_session_alloc();
    ASSERT_NE(session, nullptr);
    ParserState state{};
    state.parser = &mpeg4_video_parser;
    std::vector<uint8_t> storage(mpeg4_video_parser.private_size, 0);
    state.private_state = storage.data();
    ASSERT_EQ(mpeg4_video_parser.init(&state), 0);
    std::mt19937 random(7);
    int frames = 0;
    const int total = (int)stream.elementary.size();
    int offset = 0;
    for (int guard = 0; guard < 100000; ++guard) {
        const int piece = offset >= total ? 0 : std::min(total - offset, 1 + (int)(random() % 300));
        std::vector<uint8_t> input(data.begin() + offset, data.begin() + offset + piece);
        input.resize(piece + PARSER_INPUT_PADDING, 0);
        const uint8_t *frame = nullptr;
        int frame_size = 0;
        const int used = mpeg4_video_parser.parse(&state, session, &frame, &frame_size, input.data(), piece);
        ASSERT_GE(used, 0);
        if (frame_size > 0) {
            ++frames;
            // Frames after the first need not carry a layer, so each is parsed by a state that has
            // just read the first packet.
            auto s = fresh_state();
            (void)parse(s.get(), stream.packets[0]);  // the layer
            std::vector<uint8_t> bytes(frame, frame + frame_size);
            const int r = parse(s.get(), bytes);
            // A no-picture result is tolerated only with vop_coded set; a placeholder VOP clears
            // it and fails here.
            EXPECT_TRUE(r == 0 || (r == H263_HEADER_NO_PICTURE && s->vop_coded)) << "frame " << frames;
        }
        offset += used;
        if (piece == 0 && frame_size == 0) break;
    }
    mpeg4_video_parser.close(&state);
    memory_free(session);
    std::vector<PlanarFrame> reference;
    ASSERT_TRUE(xvid_decode(stream.packets, &reference, &error)) << error;
    // The count comes from xvidcore's decoder and not from settings.frames, because packed mode
    // drops the last picture of the input.
    EXPECT_EQ(frames, (int)reference.size());
}

// Frame ends are found across input boundaries, also inside a start code.
TEST(Mpeg4VideoParserTest, FrameEndAcrossInputs) {
    FrameAssembler a{};
    // All ones cannot be part of a start code. Zeros would look like the two zero bytes before
    // one, so an input starting 01 B6 would seem to open a VOP.
    a.recent_bytes = 0xFFFFFFFF;
    const uint8_t first[] = {0, 0, 1, 0xB6, 0x12, 0x34, 0, 0};
    const uint8_t second[] = {1, 0xB6, 0x55};
    EXPECT_EQ(mpeg4_find_frame_end(&a, first, sizeof first), FRAME_END_NOT_FOUND);
    // The two zeros at the end of the first input belong to the next start code. Its last byte is
    // the second one here, so the code began at 2 - 4 = -2.
    EXPECT_EQ(mpeg4_find_frame_end(&a, second, sizeof second), -2) << "the next VOP began two bytes earlier";
    FrameAssembler b{};
    b.recent_bytes = 0xFFFFFFFF;
    // The codes B0 and 20 come before any VOP and must not end a frame. The VOP opens at offset
    // 10, and the next code of any kind, B3 at offset 15, closes it.
    const uint8_t headers_then_vops[] = {0, 0, 1, 0xB0, 1, 0, 0, 1, 0x20, 9, 0, 0, 1, 0xB6, 7, 0, 0, 1, 0xB3, 0};
    EXPECT_EQ(mpeg4_find_frame_end(&b, headers_then_vops, sizeof headers_then_vops), 15)
        << "a group of VOPs ends the VOP before it";
}

// The frame end as a byte-by-byte walk with the last four bytes finds it.
int walked_frame_end(FrameAssembler *a, const uint8_t *buf, int size) {
    // The reference for the next test, kept simple enough to check by eye. The first loop waits
    // for a VOP start code, the second for any start code after it, and the last four bytes carry
    // over between calls so that a code may be split across inputs.
    uint32_t state = a->recent_bytes;
    int i = 0;
    while (!a->frame_started && i < size) {
        state = (state << 8) | buf[i++];
        if (state == 0x1B6) a->frame_started = 1;
    }
    if (!a->frame_started) {
        a->recent_bytes = state;
        return FRAME_END_NOT_FOUND;
    }
    // An empty input with a VOP open means the end of the stream, so the frame ends right here.
    if (size <= 0) return 0;
    while (i < size) {
        state = (state << 8) | buf[i++];
        // The mask ignores the last byte, so 00 00 01 followed by anything counts: 0x1B3 becomes
        // 0x100 just as 0x1B6 does.
        if ((state & 0xFFFFFF00) == 0x100) {
            a->frame_started = 0;
            // The code that ended the frame is expected to be fed again as the start of the next
            // one, so none of its bytes may linger here.
            a->recent_bytes = 0xFFFFFFFF;
            // i is already past the code's fourth byte, so i - 4 is its first. It goes down to -3
            // when only that fourth byte is in this input.
            return i - 4;
        }
    }
    a->recent_bytes = state;
    return FRAME_END_NOT_FOUND;
}

// Streams of VOPs and headers, coded-like, dense in zeros, or with start codes
// sharing bytes (00 00 01 00 00 01 B6), cut anywhere, even inside start codes:
// every call gives the walk's frame end and leaves the walk's state.
TEST(Mpeg4VideoParserTest, FrameEndsWhereverTheInputIsCut) {
    std::mt19937 rng(4711);
    for (int kind = 0; kind < 3; kind++) {
        for (int trial = 0; trial < 40; trial++) {
            std::vector<uint8_t> in;
            for (int unit = 0; unit < 30; unit++) {
                // VOPs take three of the eight places so that frames open often. The code 00 ends
                // in a zero that can double as the first zero of the code after it.
                static const uint8_t codes[] = {0xB6, 0xB6, 0xB6, 0xB3, 0xB0, 0x20, 0xB2, 0x00};
                const uint8_t code = codes[rng() % sizeof codes];
                in.insert(in.end(), {0, 0, 1, code});
                const int n = int(rng() % 200);
                for (int k = 0; k < n; k++) {
                    const uint32_t r = rng();
                    // Kind 0 uses bytes 1 to 255, so only the inserted codes exist. Kind 1 uses 0,
                    // 1 and 2, which form near misses and chance start codes. Kind 2 is all zeros,
                    // giving long runs before a code.
                    in.push_back(kind == 0 ? uint8_t(r % 255 + 1) : kind == 1 ? uint8_t(r % 3 == 0 ? 0 : r % 3) : 0);
                }
            }
            SCOPED_TRACE("kind " + std::to_string(kind) + ", trial " + std::to_string(trial));
            FrameAssembler got{}, want{};
            got.recent_bytes = want.recent_bytes = 0xFFFFFFFF;
            size_t at = 0;
            while (at < in.size()) {
                // Odd trials cut pieces of 1 to 7 bytes, so codes are often split; even ones go up
                // to 300 and give long scans within one input.
                const int size = int(std::min<size_t>(in.size() - at, 1 + rng() % (trial % 2 ? 7 : 300)));
                const int r = mpeg4_find_frame_end(&got, in.data() + at, size);
                const int w = walked_frame_end(&want, in.data() + at, size);
                ASSERT_EQ(r, w) << "at " << at;
                // The carried state is compared as well as the result, because a difference in it
                // might show only some inputs later.
                ASSERT_EQ(got.recent_bytes, want.recent_bytes) << "at " << at;
                ASSERT_EQ(got.frame_started, want.frame_started) << "at " << at;
                // Moves on by at least one byte, so a frame end at or before the start of the
                // input cannot stall the loop. Both searches get the same bytes, so skipping one
                // does not spoil the comparison.
                at += r == FRAME_END_NOT_FOUND ? size_t(size) : size_t(std::max(r, 0) + 1);
            }
        }
    }
}

}  // namespace

namespace {

// Video packets: after the resync marker (18 bits in a B-VOP even with both
// range codes 1, 17 in an I-VOP, 16 + f_code in a P-VOP) come the
// macroblock number, sized by the macroblock count, and the quantiser.
TEST(Mpeg4VideoPacketTest, ResyncFindsThePacketAndItsHeader) {
    struct Case {
        int type, forward, backward, marker_bits;
    };
    // The P-VOP row with code 3 needs 16 + 3 = 19 bits. The last row also has 19, because a B-VOP
    // goes by the larger of its two codes.
    const Case cases[] = {
        {PictureType::Intra, 1, 1, 17},
        {PictureType::Predicted, 1, 1, 17},
        {PictureType::Predicted, 3, 1, 19},
        {PictureType::Bidirectional, 1, 1, 18},
        {PictureType::Bidirectional, 1, 3, 19},
    };
    for (const auto &c : cases) {
        std::vector<uint8_t> bytes(64, 0);
        BitWriter w;
        bitwriter_init(&w, bytes.data(), (int64_t)bytes.size());
        bitwriter_put_bits(&w, 8, 0xA5);  // the end of the packet before, byte aligned
        // The value 1 in n bits is n - 1 zeros and a one, which is the marker itself.
        bitwriter_put_bits(&w, c.marker_bits, 1);
        bitwriter_put_bits(&w, 7, 57);  // QCIF: 99 macroblocks, 7 bits
        bitwriter_put_bits(&w, 5, 9);   // quant_scale
        bitwriter_put_bits(&w, 1, 0);   // no header extension
        // Ones stand in for macroblock data and cannot be mistaken for another marker.
        bitwriter_put_bits(&w, 16, 0xFFFF);
        bitwriter_flush(&w);
        auto s = fresh_state();
        // No header is parsed in this test, so everything resync needs to size the marker and the
        // macroblock number is set by hand.
        s->codec_id = CodecIdentifier::Mpeg4Part2;
        s->macroblock_columns = 11;
        s->macroblock_rows = 9;
        s->picture_type = c.type;
        s->forward_f_code = c.forward;
        s->backward_f_code = c.backward;
        ASSERT_EQ(bitreader_init(&s->bit_reader, bytes.data(), (int64_t)bytes.size()), 0);
        // The start of the slice is saved before the reader moves, and the skip then leaves the
        // position in the middle of a byte, as a decoding error would. Resync has to get from
        // there to the aligned marker.
        s->slice_start_reader = s->bit_reader;
        bitreader_skip(&s->bit_reader, 3);
        ASSERT_EQ(h263_resync(s.get()), 0) << "type " << c.type << " marker " << c.marker_bits;
        // 57 = 5 * 11 + 2, so column 2 of row 5.
        EXPECT_EQ(s->macroblock_x, 57 % 11);
        EXPECT_EQ(s->macroblock_y, 57 / 11);
        EXPECT_EQ(s->quantiser, 9);
    }
}

}  // namespace

namespace {

// A damaged stream's seconds pile up without overflowing the time base.
TEST(Mpeg4HeaderTest, TimeBaseNeverOverflows) {
    XvidSettings settings = settings_with(0, 0);
    settings.frames = 2;
    XvidStream stream;
    std::string error;
    ASSERT_TRUE(xvid_encode(settings, &stream, &error)) << error;
    auto s = fresh_state();
    ASSERT_EQ(parse(s.get(), stream.packets[0]), 0);
    // One step below the largest value, so adding two more seconds would overflow a 32-bit count.
    // It is set after the first parse, which supplies the layer and would otherwise have its own
    // say on the time base.
    s->time_base_count = INT32_MAX - 1;
    ASSERT_EQ(parse(s.get(), stream.packets[1]), 0);
    EXPECT_GE(s->time_base_count, 0);
    // The bound also rules out simply holding the count at its maximum: it has to come back to a
    // small value.
    EXPECT_LT(s->time_base_count, 3600);
    EXPECT_GE(s->picture_time, 0);
}

}  // namespace
