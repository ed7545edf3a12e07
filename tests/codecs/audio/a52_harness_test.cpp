// The liba52 harness is what the AC-3 encoder's and decoder's tests trust:
// it must see every frame, and count every damaged one.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "codecs/audio/a52_helpers.h"
#include "codecs/audio/ac3_stream_helpers.h"

namespace {

// Writes a short noise stream for each case, decodes it through the harness and demands a clean
// result. It then checks the reported header values against the case and the samples for content,
// so a harness that lost frames or returned silence would fail here.
TEST(A52HarnessTest, WrittenStreamsDecodeCleanInEveryLayoutAndRate) {
    struct Case {
        int acmod;
        bool lfe;
        int sample_rate;
        int bit_rate;
        int channels;  // LFE included
    };
    const Case cases[] = {
        {1, false, 48000, 96, 1},  {2, false, 44100, 192, 2}, {2, false, 32000, 128, 2}, {3, false, 48000, 192, 3},
        {4, true, 44100, 256, 4},  {5, false, 32000, 256, 4}, {6, true, 48000, 320, 5},  {7, true, 48000, 448, 6},
        {7, false, 44100, 384, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "acmod " << c.acmod << " lfe " << c.lfe << " " << c.sample_rate);
        Ac3NoiseStreamSettings settings;
        settings.acmod = c.acmod;
        settings.lfe = c.lfe;
        settings.sample_rate = c.sample_rate;
        settings.bit_rate = c.bit_rate;
        settings.frames = 5;
        const std::vector<uint8_t> stream = make_ac3_noise_stream(settings);
        ASSERT_FALSE(stream.empty());
        const A52Decoding d = a52_decode(stream);
        EXPECT_TRUE(d.clean()) << d.sync_losses << " " << d.skipped_bytes << " " << d.crc_errors << " "
                               << d.decode_errors;
        ASSERT_EQ(d.frames.size(), 5u);
        EXPECT_EQ(d.frames[1].size, ac3_frame_bytes(c.bit_rate, c.sample_rate));
        EXPECT_EQ(d.sample_rate, c.sample_rate);
        // The cases and the generator count in kbit/s, liba52 in bits per second: 96 must come
        // back as 96000.
        EXPECT_EQ(d.bit_rate, c.bit_rate * 1000);
        EXPECT_EQ(d.stream_channels, c.channels);
        EXPECT_EQ(d.channels, c.channels);
        // A frame liba52 refuses adds no samples, so 5 x 1536 = 7680 periods also proves that each
        // frame was decoded in full.
        EXPECT_EQ(d.periods(), 5u * 1536u);
        // Dither under the exponents: every full-bandwidth channel carries
        // signal (the LFE channel has no dither), and the 16-bit output is
        // the float output rounded.
        int sounding = 0;
        for (int ch = 0; ch < d.channels; ++ch) {
            double energy = 0;
            // The samples are interleaved, so channel ch starts at index ch and recurs every
            // d.channels entries.
            for (size_t i = size_t(ch); i < d.samples.size(); i += size_t(d.channels)) {
                energy += double(d.samples[i]) * d.samples[i];
            }
            sounding += energy > 0;
        }
        // For acmod 7 with LFE this expects 5 sounding channels out of 6. Only the number is
        // checked, not which channel is the silent one.
        EXPECT_EQ(sounding, c.channels - (c.lfe ? 1 : 0));
        for (size_t i = 0; i < d.samples.size(); ++i) {
            const float v = d.samples[i] * 32768.0f;
            // Values at or beyond the 16-bit limits are clipped in samples16 and would differ, so
            // they are left out. The rest must match exactly, which holds only if every float is a
            // whole multiple of 1/32768.
            if (v > -32768.0f && v < 32767.0f) {
                ASSERT_EQ(float(d.samples16[i]), v) << i;
            }
        }
    }
}

// Each case damages a fresh copy of one clean stream in a single place and compares the counters
// exactly. Damage inside a frame must show up as a CRC error, and missing or extra bytes as a sync
// loss with the exact number of bytes skipped.
TEST(A52HarnessTest, DamageIsCountedWhereItIs) {
    Ac3NoiseStreamSettings settings;
    settings.frames = 4;
    const std::vector<uint8_t> clean = make_ac3_noise_stream(settings);
    const size_t frame = size_t(ac3_frame_bytes(settings.bit_rate, settings.sample_rate));
    // The offsets below take k * frame as the start of frame k, counted from 0, which needs four
    // frames of equal size.
    ASSERT_EQ(clean.size(), 4 * frame);
    struct Case {
        const char *what;
        size_t at;        // byte changed (xor 0x10), or cut / insertion point
        int kind;         // 0 flip, 1 insert 3 garbage bytes, 2 cut the stream there
        size_t frames;    // frames a52_syncinfo accepts
        int crc_errors;
        int sync_losses;
        size_t skipped;
    };
    const Case cases[] = {
        {"first part of frame 1", frame + 20, 0, 4, 1, 0, 0},
        {"second part of frame 2", 3 * frame - 5, 0, 4, 1, 0, 0},
        {"crc2 of the last frame", 4 * frame - 1, 0, 4, 1, 0, 0},
        {"garbage before the stream", 0, 1, 4, 0, 1, 3},
        {"garbage between frames", 2 * frame, 1, 4, 0, 1, 3},
        {"last frame cut short", 4 * frame - 100, 2, 3, 0, 1, frame - 100},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> s = clean;
        // A single flipped bit always changes a CRC-16. The offsets used lie behind the frame
        // header, so the frame is still found and the count stays at 4.
        if (c.kind == 0) s[c.at] ^= 0x10;
        // The garbage starts with 0x0B, the first byte of the AC-3 syncword 0x0B77, so half a
        // syncword must not pass for a frame. Its three bytes are one sync loss.
        if (c.kind == 1) s.insert(s.begin() + long(c.at), {0x0B, 0x00, 0x55});
        if (c.kind == 2) s.resize(c.at);
        const A52Decoding d = a52_decode(s);
        EXPECT_EQ(d.frames.size(), c.frames);
        EXPECT_EQ(d.crc_errors, c.crc_errors);
        EXPECT_EQ(d.sync_losses, c.sync_losses);
        EXPECT_EQ(d.skipped_bytes, c.skipped);
        // decode_errors is not compared, since liba52 may or may not refuse a frame with damaged
        // content. The stream must count as not clean either way.
        EXPECT_FALSE(d.clean());
    }
}

}  // namespace
