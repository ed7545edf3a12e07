// MPEG-1/2 encoder set-up and headers: the picture rate each time base is
// stated with, refusals, and buffer delays that follow the stated rate.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/codec_calls.h"
#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codecs/blockvideo/blockvideo_codecs.h"
#include "codecs/blockvideo/mpeg12_encoder.h"
#include "codecs/blockvideo/xvid_helpers.h"
#include "codecs/codec_list.h"
#include "util/memory.h"

namespace {

// Calls the frame rate search directly with a table of time bases, and otherwise drives real
// encoder sessions and inspects what they return. Those tests allocate a session, set its fields,
// open it, feed generated scene pictures and read bit fields out of the packets at the start
// codes. Fields must be set before the open, since that is where settings are accepted or refused.
// A session is closed only after a successful open but freed in either case. The quantiser test
// goes one step further and decodes the packets, comparing pictures instead of headers.
TEST(Mpeg12EncoderHeaders, TimeBasesTakeTheirFrameRateCodes) {
    struct Case {
        Ratio time_base;
        int compliance;
        bool mpeg2;
        int code, n, d;
        bool exact;
    };
    // The time base is seconds per picture, so its inverse is the rate looked for. With the MPEG-2
    // extension, {1, 15} becomes code 5 (30 per second) times (0 + 1) / (1 + 1), and {1, 100}
    // becomes code 6 (50 per second) times (1 + 1) / (0 + 1).
    const Case cases[] = {
        {{1001, 30000}, ComplianceLevel::Normal, false, 4, 0, 0, true},
        {{1, 25}, ComplianceLevel::Normal, true, 3, 0, 0, true},
        {{1, 24}, ComplianceLevel::Normal, false, 2, 0, 0, true},  // not 24000/1001
        {{1001, 60000}, ComplianceLevel::Normal, true, 7, 0, 0, true},
        {{1, 15}, ComplianceLevel::Normal, false, 1, 0, 0, false},      // refused at open
        {{1, 15}, ComplianceLevel::Unofficial, false, 10, 0, 0, true},  // MPEG-1's extra codes
        {{1, 12}, ComplianceLevel::Unofficial, false, 11, 0, 0, true},
        // MPEG-2 states them as a standard rate times (n + 1) / (d + 1).
        {{1, 15}, ComplianceLevel::Unofficial, true, 5, 0, 1, true},
        {{1001, 15000}, ComplianceLevel::Unofficial, true, 4, 0, 1, true},
        {{1, 12}, ComplianceLevel::Unofficial, true, 2, 0, 1, true},
        {{1, 100}, ComplianceLevel::Unofficial, true, 6, 1, 0, true},
        {{1, 7}, ComplianceLevel::Experimental, false, 13, 0, 0, false},  // the nearest, 5 per second
    };
    for (const Case &c : cases) {
        const Mpeg12FrameRate r = mpeg12_encoder_find_frame_rate(c.time_base, c.compliance, c.mpeg2);
        const std::string name = std::to_string(c.time_base.num) + "/" + std::to_string(c.time_base.den) +
                                 (c.mpeg2 ? " mpeg2" : " mpeg1") + " compliance " + std::to_string(c.compliance);
        EXPECT_EQ(r.code, c.code) << name;
        EXPECT_EQ(r.extension_n, c.n) << name;
        EXPECT_EQ(r.extension_d, c.d) << name;
        // A zero error means the stated rate equals the requested one. The inexact rows still get
        // a code, the nearest allowed one, so a caller has to look at the error as well.
        EXPECT_EQ(r.error == 0, c.exact) << name;
    }
}

// Hands out an unopened session that the caller owns. The codecs are registered first, and tests
// change fields on the result before opening it.
CodecSession *new_session(int width, int height, Ratio time_base) {
    codec_layer_register_all();
    CodecSession *s = codec_session_alloc_for_type(MediaType::Video);
    s->width = s->coded_width = width;
    s->height = s->coded_height = height;
    s->pixel_layout = 0;
    s->time_base = time_base;
    s->bit_rate = 800000;
    return s;
}

TEST(Mpeg12EncoderHeaders, OpenRefusesWhatTheHeadersCannotState) {
    struct Case {
        const char *name;
        const Codec *codec;
        int width, height;
        Ratio time_base;
        int profile, level;
        uint32_t flags2;
        bool opens;
        // The default lets most rows leave this out. The value counts bits above 8, so 2 asks for
        // 10-bit DC.
        int dc_precision = 0;
    };
    // A height of 2816 is 176 macroblock rows of 16 lines, one more than the 175 rows that slice
    // start codes 0x01 to 0xAF can number. A profile or level of -99 means none was chosen, which
    // is what makes the level 8 row a level without a profile.
    const Case cases[] = {
        {"25 per second", &mpeg2_video_encoder, 352, 288, {1, 25}, -99, -99, 0, true},
        {"15 per second", &mpeg2_video_encoder, 352, 288, {1, 15}, -99, -99, 0, false},
        {"level without profile", &mpeg2_video_encoder, 352, 288, {1, 25}, -99, 8, 0, false},
        {"drop frame at 25", &mpeg2_video_encoder, 352, 288, {1, 25}, -99, -99, CodecFlag2::DropFrameTimecode, false},
        {"drop frame at 30000/1001", &mpeg2_video_encoder, 352, 288, {1001, 30000}, -99, -99,
         CodecFlag2::DropFrameTimecode, true},
        // MPEG-1 has no slice row extension.
        {"mpeg1 taller than 2800", &mpeg1_video_encoder, 32, 2816, {1, 25}, -99, -99, 0, false},
        {"mpeg2 taller than 2800", &mpeg2_video_encoder, 32, 2816, {1, 25}, -99, -99, 0, true},
        {"mpeg1 with 10-bit DC", &mpeg1_video_encoder, 352, 288, {1, 25}, -99, -99, 0, false, 2},
        {"mpeg2 with 10-bit DC", &mpeg2_video_encoder, 352, 288, {1, 25}, -99, -99, 0, true, 2},
    };
    for (const Case &c : cases) {
        CodecSession *s = new_session(c.width, c.height, c.time_base);
        s->profile = c.profile;
        s->level = c.level;
        s->flags2 |= c.flags2;
        s->dc_precision = c.dc_precision;
        const int result = codec_session_open(s, c.codec);
        EXPECT_EQ(result >= 0, c.opens) << c.name;
        // Only an opened session is closed, while the free below runs for refused ones too.
        if (result >= 0) (void)codec_session_close(s);
        memory_free(s);
    }
}

// vbv_delay of the picture header in a packet, -1 when it has none.
int buffer_delay(const std::vector<uint8_t> &p) {
    // Eight bytes must remain, four of start code and four of header, so that p[i + 7] stays
    // inside the packet.
    for (size_t i = 0; i + 8 <= p.size(); i++)
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && p[i + 3] == 0) {
            const uint32_t bits = uint32_t(p[i + 4]) << 24 | uint32_t(p[i + 5]) << 16 | uint32_t(p[i + 6]) << 8 | p[i + 7];
            // The 10, 3 and 16 bits of the first three fields make 29 of the 32 loaded, which
            // leaves 3 to shift out.
            return int((bits >> 3) & 0xFFFF);  // after 10 bits of temporal reference and 3 of type
        }
    return -1;
}

// At a constant rate, each picture's buffer delay follows from the one
// before: the buffer gains a picture period's bits at the rate and loses the
// picture. The period is the one the sequence header states, also where the
// time base is only near it.
TEST(Mpeg12EncoderHeaders, BufferDelaysFollowTheStatedPictureRate) {
    struct Case {
        const char *name;
        const Codec *codec;
        Ratio time_base;
        int compliance;
        // Kept apart from the time base because the two can differ: {1, 7} asks for 7 pictures per
        // second but the header says 5.
        double stated_rate;
    };
    const Case cases[] = {
        {"mpeg2 25", &mpeg2_video_encoder, {1, 25}, ComplianceLevel::Normal, 25.0},
        {"mpeg1 30000/1001", &mpeg1_video_encoder, {1001, 30000}, ComplianceLevel::Normal, 30000.0 / 1001},
        {"mpeg2 15 by extension", &mpeg2_video_encoder, {1, 15}, ComplianceLevel::Unofficial, 15.0},
        {"mpeg1 7 stated as 5", &mpeg1_video_encoder, {1, 7}, ComplianceLevel::Experimental, 5.0},
    };
    const int rate = 600000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CodecSession *s = new_session(176, 144, c.time_base);
        s->compliance_level = c.compliance;
        // Equal minimum, maximum and average rates make the stream constant rate, which the delay
        // formula below relies on.
        s->bit_rate = s->max_bit_rate = s->min_bit_rate = rate;
        // These 327680 bits take 49152 ticks of 90 kHz to arrive at 600000 bits per second, so a
        // full buffer's delay still fits the 16-bit field.
        s->rate_buffer_size = 8 * 40960;
        ASSERT_GE(codec_session_open(s, c.codec), 0);
        std::vector<uint8_t> buffer(1 << 20);
        std::vector<std::vector<uint8_t>> packets;
        for (int i = 0; i <= 16; i++) {
            const PlanarFrame f = make_scene_picture(176, 144, i, false);
            Picture p = planar_picture(f, i);
            // The seventeenth call passes no picture, to fetch output the encoder may still hold.
            // A result of 0 means no packet came out of this call.
            const int n = codec_session_encode_video(s, buffer.data(), int(buffer.size()), i < 16 ? &p : nullptr);
            ASSERT_GE(n, 0);
            if (n > 0) packets.emplace_back(buffer.begin(), buffer.begin() + n);
        }
        (void)codec_session_close(s);
        memory_free(s);
        ASSERT_GE(packets.size(), 10u);
        // Delays count 90 kHz ticks: 25 per second gives 3600 a picture. For the last row the
        // stated 5 gives 18000, while the time base's 7 would give about 12857, far outside the
        // tolerance.
        const double period = 90000.0 / c.stated_rate;
        int checked = 0;
        for (size_t i = 1; i < packets.size(); i++) {
            const int before = buffer_delay(packets[i - 1]), now = buffer_delay(packets[i]);
            if (before < 0 || now < 0) continue;
            // The packet's bits are turned into ticks at the constant rate. A packet of 3000 bytes
            // is 24000 bits or 3600 ticks, so at 25 per second it would leave the delay unchanged.
            const double expected = before + period - double(packets[i].size()) * 8 * 90000 / rate;
            EXPECT_NEAR(now, expected, 3.0) << "picture " << i;
            checked++;
        }
        // Pairs without a picture header are skipped above, so this keeps the test from passing
        // with hardly anything compared.
        EXPECT_GE(checked, 8);
    }
}

// Packets of `frames` scene pictures through a fresh session of codec.
std::vector<std::vector<uint8_t>> encode_scene(const Codec *codec, int frames, void (*setup)(CodecSession *)) {
    CodecSession *s = new_session(176, 144, {1, 25});
    setup(s);
    std::vector<std::vector<uint8_t>> packets;
    if (codec_session_open(s, codec) < 0) {
        // A refused open shows up as an empty list, which callers have to check for.
        memory_free(s);
        return packets;
    }
    std::vector<uint8_t> buffer(1 << 20);
    // The extra 8 rounds pass null to drain delayed pictures. The loop ends early at the first of
    // them that gives no packet, whereas an empty result while pictures still go in does not stop
    // it.
    for (int i = 0; i < frames + 8; i++) {
        const PlanarFrame f = make_scene_picture(176, 144, i, false);
        Picture p = planar_picture(f, i);
        const int n = codec_session_encode_video(s, buffer.data(), int(buffer.size()), i < frames ? &p : nullptr);
        if (n > 0) packets.emplace_back(buffer.begin(), buffer.begin() + n);
        if (n <= 0 && i >= frames) break;
    }
    (void)codec_session_close(s);
    memory_free(s);
    return packets;
}

// The non-linear scale only changes how the quantiser is sent: at the same
// quantisers the pictures decode exactly as with the linear one.
TEST(Mpeg12EncoderHeaders, NonLinearScaleCodesTheSameSteps) {
    auto fixed = [](CodecSession *s) {
        s->flags |= CodecFlag::FixedQuality;
        s->fixed_quality = 6 * 118;
        s->max_quantiser = 12;
        s->max_consecutive_b_frames = 1;
    };
    const auto linear = encode_scene(&mpeg2_video_encoder, 12, fixed);
    // The setup parameter is a plain function pointer, so a lambda that captured the first one
    // could not be passed. The settings are therefore repeated and must stay equal to those above,
    // with the scale flag as the only difference.
    const auto nonlinear = encode_scene(&mpeg2_video_encoder, 12, [](CodecSession *s) {
        s->flags |= CodecFlag::FixedQuality;
        s->fixed_quality = 6 * 118;
        s->max_quantiser = 12;
        s->max_consecutive_b_frames = 1;
        s->flags2 |= CodecFlag2::NonLinearQuant;
    });
    ASSERT_FALSE(linear.empty());
    ASSERT_FALSE(nonlinear.empty());
    std::vector<PlanarFrame> a, b;
    ASSERT_TRUE(decode_packets_with(&mpeg2_video_decoder, linear,
                                    [&](const Picture &p, const CodecSession &) { a.push_back(copy_picture(p, 176, 144)); }));
    ASSERT_TRUE(decode_packets_with(&mpeg2_video_decoder, nonlinear,
                                    [&](const Picture &p, const CodecSession &) { b.push_back(copy_picture(p, 176, 144)); }));
    ASSERT_EQ(a.size(), 12u);
    ASSERT_EQ(b.size(), a.size());
    // The test takes 99.0 as the score of identical pictures, so it demands equality here and not
    // just closeness.
    for (size_t i = 0; i < a.size(); i++) EXPECT_EQ(planar_psnr(a[i], b[i]), 99.0) << "picture " << i;
}

// Time codes of the group-of-pictures headers in a stream, as
// "drop hh:mm:ss.pp" (drop 0 or 1) and the closed_gop bit.
std::vector<std::string> time_codes(const std::vector<std::vector<uint8_t>> &packets) {
    std::vector<std::string> out;
    for (const auto &p : packets)
        for (size_t i = 0; i + 8 <= p.size(); i++)
            if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && p[i + 3] == 0xB8) {
                // From the top bit down: drop flag 1, hours 5, minutes 6, a marker bit that is
                // skipped, seconds 6, pictures 6, closed_gop 1. For example, 0x04080C40 reads as
                // "0 01:00:00.24 closed 1".
                const uint32_t b = uint32_t(p[i + 4]) << 24 | uint32_t(p[i + 5]) << 16 | uint32_t(p[i + 6]) << 8 | p[i + 7];
                char text[40];
                std::snprintf(text, sizeof text, "%u %02u:%02u:%02u.%02u closed %u", b >> 31, (b >> 26) & 31,
                              (b >> 20) & 63, (b >> 13) & 63, (b >> 7) & 63, (b >> 6) & 1);
                out.push_back(text);
            }
    return out;
}

TEST(Mpeg12EncoderHeaders, GroupsCarryTheirTimeCodes) {
    struct Case {
        const char *name;
        Ratio time_base;
        int64_t start;
        bool drop_frame, closed;
        std::vector<std::string> expected;
    };
    // Twelve pictures with a key interval of 6 make two groups, at the start number and 6 later.
    // Start 90024 at 25 per second is one hour and picture 24, and 90030 is one second and picture
    // 5 past the hour. With drop frame, 1800 is counted as 1802, hence 00:01:00.02.
    const Case cases[] = {
        {"25 per second", {1, 25}, 0, false, false, {"0 00:00:00.00 closed 0", "0 00:00:00.06 closed 0"}},
        {"from an hour on", {1, 25}, 25 * 3600 + 24, false, true, {"0 01:00:00.24 closed 1", "0 01:00:01.05 closed 1"}},
        // A minute of 30000/1001 pictures: its first two picture numbers are dropped.
        {"drop frame", {1001, 30000}, 1800, true, false, {"1 00:01:00.02 closed 0", "1 00:01:00.08 closed 0"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CodecSession *s = new_session(176, 144, c.time_base);
        s->key_interval = 6;
        s->timecode_frame_start = c.start;
        if (c.drop_frame) s->flags2 |= CodecFlag2::DropFrameTimecode;
        if (c.closed) {
            s->flags |= CodecFlag::ClosedGop;
            // A threshold this high keeps scene changes from starting groups of their own, so the
            // key interval alone decides where the time codes fall.
            s->scene_change_threshold = 1000000000;
        }
        ASSERT_GE(codec_session_open(s, &mpeg2_video_encoder), 0);
        std::vector<uint8_t> buffer(1 << 20);
        std::vector<std::vector<uint8_t>> packets;
        // No drain follows, because the group headers looked for come with pictures 0 and 6, well
        // before the end.
        for (int i = 0; i < 12; i++) {
            const PlanarFrame f = make_scene_picture(176, 144, i, false);
            Picture p = planar_picture(f, i);
            const int n = codec_session_encode_video(s, buffer.data(), int(buffer.size()), &p);
            ASSERT_GE(n, 0);
            if (n > 0) packets.emplace_back(buffer.begin(), buffer.begin() + n);
        }
        (void)codec_session_close(s);
        memory_free(s);
        // Whole lists are compared, so a surplus or absent group header fails as well as a wrong
        // time code.
        EXPECT_EQ(time_codes(packets), c.expected);
    }
}

}  // namespace
