/*
 * Checks the state in which codec sessions and pictures start, and how option text reaches session
 * fields. Most session tests allocate a session, hold it in SessionPtr and compare its fields with
 * literal values; expect_fixed_defaults covers the part that must not vary with the media type.
 * The option table ties the rest together: its rows supply the defaults that depend on the type,
 * are checked for consistency, and are looked up by name to set fields. Some tests first fill a
 * record with a byte pattern, since a field the reset missed could otherwise pass as zero.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "codec/codec.h"
#include "codec/codec_session.h"
#include "codec/macroblock_decision.h"
#include "codec/media_enums.h"
#include "codec/picture_pool.h"
#include "util/memory.h"

namespace {

// Hands the record straight to memory_free without looking at codec or picture_pool. The tests
// point those fields at static and local objects, which the session does not own.
struct SessionDeleter {
    void operator()(CodecSession *s) const { memory_free(s); }
};
using SessionPtr = std::unique_ptr<CodecSession, SessionDeleter>;

// Holds only values that are the same for all media types; defaults that come from option rows
// belong in OptionDefaultsFollowTheMediaType. The callbacks are compared by address, so replacing
// a default function means changing this list too.
void expect_fixed_defaults(const CodecSession &s) {
    EXPECT_EQ(s.object_class, &codec_session_class);
    EXPECT_EQ(s.pixel_layout, -1);
    EXPECT_EQ(s.sample_kind, SampleKind::S16);
    EXPECT_EQ(s.time_base.num, 0);
    EXPECT_EQ(s.time_base.den, 1);
    EXPECT_EQ(s.pixel_aspect.num, 0);
    EXPECT_EQ(s.pixel_aspect.den, 1);
    EXPECT_EQ(s.codec, nullptr);
    EXPECT_EQ(s.private_state, nullptr);
    EXPECT_EQ(s.palette_control, nullptr);
    EXPECT_EQ(s.picture_pool, nullptr);
    EXPECT_EQ(s.rate_expression, codec_session_default_rate_expression);
    EXPECT_EQ(s.acquire_picture, codec_session_default_acquire_picture);
    EXPECT_EQ(s.release_picture, codec_session_default_release_picture);
    EXPECT_EQ(s.reacquire_picture, codec_session_default_reacquire_picture);
    EXPECT_EQ(s.choose_layout, codec_session_default_choose_layout);
    EXPECT_EQ(s.run_jobs, codec_session_default_run_jobs);
}

TEST(CodecSessionTest, FixedDefaultsForEveryType) {
    // The 7 is passed as a plain number next to the named types, to show that the fixed defaults
    // do not depend on a recognised type.
    for (int type : {int(MediaType::Video), int(MediaType::Audio), int(MediaType::Data), int(MediaType::Subtitle), 7}) {
        SCOPED_TRACE(type);
        SessionPtr s(codec_session_alloc_for_type(type));
        ASSERT_TRUE(s);
        expect_fixed_defaults(*s);
    }
    SessionPtr s(codec_session_alloc());
    ASSERT_TRUE(s);
    expect_fixed_defaults(*s);
}

// The row mask: a video-only row's default reaches video sessions and not
// audio or subtitle ones; untyped resets take every row.
TEST(CodecSessionTest, OptionDefaultsFollowTheMediaType) {
    struct Case {
        int type;
        int32_t bit_rate;
        int32_t key_interval;
        int32_t min_quantiser;
        float qcomp;
        int32_t worker_count;
        int32_t compliance_profile;  // profile
        uint32_t workarounds;
    };
    // Audio and video expect different values for the same field, such as a bit rate of 64000
    // against 200000. A zero means that no row for that type set the field, so it kept its cleared
    // value: subtitle sessions get 0 even for profile, where the others get -99.
    const Case cases[] = {
        {MediaType::Video, 200000, 12, 2, 0.5f, 1, -99, 1},
        {MediaType::Audio, 64000, 0, 0, 0.0f, 0, -99, 0},
        {MediaType::Subtitle, 0, 0, 0, 0.0f, 0, 0, 0},
        {MediaType::Data, 200000, 12, 2, 0.5f, 1, -99, 1},  // no mask: every row, the later "b" wins
        {99, 200000, 12, 2, 0.5f, 1, -99, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        SessionPtr s(codec_session_alloc_for_type(c.type));
        ASSERT_TRUE(s);
        EXPECT_EQ(s->bit_rate, c.bit_rate);
        EXPECT_EQ(s->key_interval, c.key_interval);
        EXPECT_EQ(s->min_quantiser, c.min_quantiser);
        EXPECT_FLOAT_EQ(s->rate_control_value_a, c.qcomp);
        EXPECT_EQ(s->worker_count, c.worker_count);
        EXPECT_EQ(s->profile, c.compliance_profile);
        EXPECT_EQ(s->encoder_defect_workarounds, c.workarounds);
    }
    // Allocation without a type must match the unmasked rows above, 200000 and 12 again.
    SessionPtr untyped(codec_session_alloc());
    ASSERT_TRUE(untyped);
    EXPECT_EQ(untyped->bit_rate, 200000);
    EXPECT_EQ(untyped->key_interval, 12);
    EXPECT_EQ(untyped->max_quantiser, 31);
}

TEST(CodecSessionTest, ResetClearsEverythingElse) {
    CodecSession s;
    // With every byte set to 0xAB, a field the reset skips keeps a visibly wrong value. The old
    // pointers are garbage as well, so the reset must not follow them.
    std::memset(&s, 0xAB, sizeof s);
    codec_session_set_defaults_for_type(&s, MediaType::Audio);
    expect_fixed_defaults(s);
    EXPECT_EQ(s.width, 0);
    EXPECT_EQ(s.height, 0);
    EXPECT_EQ(s.extra_data, nullptr);
    EXPECT_EQ(s.extra_data_size, 0);
    EXPECT_EQ(s.codec_tag, 0u);
    EXPECT_EQ(s.media_type, 0);
    EXPECT_EQ(s.flags, 0u);
    EXPECT_EQ(s.worker_pool, nullptr);
    EXPECT_EQ(s.coded_picture, nullptr);
    // The last characters of a partial clear would show in arrays, so elements of error_sums and
    // codec_name are checked beside the plain fields.
    EXPECT_EQ(s.error_sums[3], 0);
    EXPECT_EQ(s.codec_name[0], '\0');
    EXPECT_EQ(s.skip_compare_kind, 0);
}

// A reset of an open session drops its codec and pool pointers without
// releasing them (the sanitizer build would catch a release of these).
TEST(CodecSessionTest, ResetOfAnOpenSessionForgetsCodecAndPool) {
    SessionPtr s(codec_session_alloc_for_type(MediaType::Video));
    ASSERT_TRUE(s);
    static Codec codec{};
    codec.name = "fake";
    // Only the address of this int is used, as a non-null pool pointer; treating it as a real pool
    // would read beyond the int.
    static int not_a_pool;
    s->codec = &codec;
    s->picture_pool = reinterpret_cast<PictureBufferPool *>(&not_a_pool);
    // The count of pictures handed out has to return to 0 together with the pool pointer, or it
    // would refer to a pool the session no longer knows.
    s->pooled_pictures_out = 3;
    codec_session_set_defaults(s.get());
    EXPECT_EQ(s->codec, nullptr);
    EXPECT_EQ(s->picture_pool, nullptr);
    EXPECT_EQ(s->pooled_pictures_out, 0);
}

TEST(CodecSessionTest, ItemName) {
    // Copied into a string, so the later comparisons are by text and do not require the same
    // pointer each time.
    const std::string placeholder = codec_session_item_name(nullptr);
    EXPECT_FALSE(placeholder.empty());
    SessionPtr s(codec_session_alloc());
    ASSERT_TRUE(s);
    EXPECT_EQ(codec_session_item_name(s.get()), placeholder);
    Codec named{};
    named.name = "rawvideo";
    s->codec = &named;
    EXPECT_STREQ(codec_session_item_name(s.get()), "rawvideo");
    // A codec whose name is null is the third way to the placeholder, after a null session and a
    // session without a codec.
    Codec unnamed{};
    s->codec = &unnamed;
    EXPECT_EQ(codec_session_item_name(s.get()), placeholder);
    EXPECT_EQ(codec_session_class.item_name, codec_session_item_name);
    EXPECT_EQ(codec_session_class.options, codec_session_options);
}

// Every row of the table must be usable: fields inside the record, defaults
// inside their limits, constants linked to a valued row of their group.
TEST(CodecSessionTest, OptionTableIsConsistent) {
    int rows = 0;
    // A row with a null name ends the table, so a row without a name in the middle would hide all
    // rows behind it.
    for (const OptionRow *row = codec_session_options; row->name; row++, rows++) {
        SCOPED_TRACE(row->name);
        EXPECT_NE(row->flags & (OptionFlag::Encoding | OptionFlag::Decoding), 0);
        if (row->type == OptionType::Constant) {
            // A constant only names a value for another option and has no field of its own, hence
            // no positive offset.
            EXPECT_LE(row->field_offset, 0);
            // Has to stop the test here, because strcmp below would otherwise be given a null
            // group.
            ASSERT_NE(row->group, nullptr);
            bool has_owner = false;
            // Scans the whole table again, so a constant may stand before or after the row that
            // owns its group. Another constant of the same group does not count as the owner.
            for (const OptionRow *r = codec_session_options; r->name; r++)
                if (r->type != OptionType::Constant && r->group && !std::strcmp(r->group, row->group)) has_owner = true;
            EXPECT_TRUE(has_owner);
            continue;
        }
        EXPECT_GT(row->field_offset, 0);
        // Requires room for four bytes from the offset: in a record of 1000 bytes, 996 would be
        // the highest offset accepted.
        EXPECT_LE(static_cast<size_t>(row->field_offset) + 4, sizeof(CodecSession));
        // Text rows are left out since their value is not a number to hold against the limits.
        if (row->type != OptionType::Text) {
            EXPECT_GE(row->default_value, row->minimum);
            EXPECT_LE(row->default_value, row->maximum);
        }
        // Defaults of types the default routine skips would silently not apply.
        if (row->default_value != 0) {
            EXPECT_TRUE(row->type == OptionType::Int || row->type == OptionType::Flags ||
                        row->type == OptionType::Float || row->type == OptionType::Ratio);
        }
    }
    // An empty or prematurely ended table would pass the loop without a single check, so a minimum
    // row count is required.
    EXPECT_GT(rows, 40);
}

TEST(CodecSessionTest, OptionsSetFieldsByName) {
    SessionPtr s(codec_session_alloc_for_type(MediaType::Video));
    ASSERT_TRUE(s);
    struct Case {
        const char *name;
        const char *text;
    };
    // All the options go to one session and the fields are read only afterwards, so a setting that
    // overwrote another's field would be noticed. The texts cover plain numbers, named constants
    // such as "rd" and a combination of flags.
    const Case cases[] = {{"b", "1000000"},
                          {"g", "250"},
                          {"bf", "2"},
                          {"mbd", "rd"},
                          {"flags", "+gray+psnr"},
                          {"strict", "experimental"},
                          {"idct", "vp3"},
                          {"ar", "44100"},
                          {"ac", "2"},
                          {"threads", "4"},
                          {"qcomp", "0.7"}};
    // A non-null result means the option was accepted; the refused lowres call below returns null.
    for (const Case &c : cases) EXPECT_NE(option_set_from_text(s.get(), c.name, c.text), nullptr) << c.name;
    EXPECT_EQ(s->bit_rate, 1000000);
    EXPECT_EQ(s->key_interval, 250);
    EXPECT_EQ(s->max_consecutive_b_frames, 2);
    EXPECT_EQ(s->macroblock_decision, MacroblockDecision::RateDistortion);
    // The whole word is compared, so the two named flags must be set and no other bit may be.
    EXPECT_EQ(s->flags, uint32_t(CodecFlag::Gray | CodecFlag::Psnr));
    // Named constants end up as their numbers: "experimental" is stored as -2 and "vp3" as 12.
    EXPECT_EQ(s->compliance_level, -2);
    EXPECT_EQ(s->idct_choice, 12);
    EXPECT_EQ(s->sample_rate, 44100);
    EXPECT_EQ(s->channels, 2);
    EXPECT_EQ(s->worker_count, 4);
    EXPECT_FLOAT_EQ(s->rate_control_value_a, 0.7f);
    // Out of range: refused, field kept.
    EXPECT_EQ(option_set_int64(s.get(), "lowres", 4), nullptr);
    EXPECT_EQ(s->lowres_factor, 0);
}

TEST(PictureTest, DefaultsOfAFreshPicture) {
    // The caller owns the picture and releases it with memory_free, as done below.
    Picture *p = picture_alloc();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->pts, TIMESTAMP_NONE);
    EXPECT_EQ(p->is_key, 1);
    EXPECT_EQ(p->picture_type, 0);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(p->planes[i], nullptr);
        EXPECT_EQ(p->buffer_bases[i], nullptr);
        EXPECT_EQ(p->line_sizes[i], 0);
    }
    EXPECT_EQ(p->owner_data, nullptr);
    memory_free(p);

    Picture dirty;
    // The same defaults must hold for memory the caller supplies. With every byte at 0x5A, the
    // zero checks pass only if picture_set_defaults really writes those fields.
    std::memset(&dirty, 0x5A, sizeof dirty);
    picture_set_defaults(&dirty);
    EXPECT_EQ(dirty.pts, TIMESTAMP_NONE);
    EXPECT_EQ(dirty.is_key, 1);
    EXPECT_EQ(dirty.quality, 0);
    EXPECT_EQ(dirty.reuse_hints, 0u);
    EXPECT_EQ(dirty.planes[3], nullptr);
}

TEST(PictureTest, PictureIsUsableAsImagePlanes) {
    Picture p;
    picture_set_defaults(&p);
    uint8_t sample = 0;
    p.planes[2] = &sample;
    p.line_sizes[1] = -64;
    // The cast works only while planes and line_sizes have the same offsets and element types in
    // both structs; a new member placed ahead of them in Picture would break it. Elements 2 and 1
    // are used so that spacing is checked as well as the start, and -64 shows that line sizes keep
    // their sign.
    const ImagePlanes *planes = reinterpret_cast<const ImagePlanes *>(&p);
    EXPECT_EQ(planes->planes[2], &sample);
    EXPECT_EQ(planes->line_sizes[1], -64);
}

}  // namespace
