#include "codecs/audio/ac3_decoder_wrapper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "codec/codec_calls.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codecs/audio/a52_helpers.h"
#include "codecs/audio/ac3_stream_helpers.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Decoded {
    std::vector<int16_t> samples;
    int channels = 0;  // the session's count after the last call
    int sample_rate = 0;
    int bit_rate = 0;
    int frames = 0;
    bool failed = false;  // a call returned a negative count
};

// Feeds the stream in packets of the given sizes (cycled; 0 = the rest at
// once), each packet in a buffer of exactly its size, and calls again on
// what a call left over, as the converter does.
Decoded decode(const Bytes &stream, int session_channels, const std::vector<size_t> &packet_sizes) {
    Decoded d;
    CodecSession *s = codec_session_alloc_for_type(MediaType::Audio);
    s->channels = session_channels;
    if (codec_session_open(s, &ac3_decoder) < 0) {
        std::free(s);
        d.failed = true;
        return d;
    }
    std::vector<int16_t> out(CODEC_MIN_AUDIO_OUTPUT_SIZE / 2);
    size_t at = 0;
    for (size_t k = 0; at < stream.size(); ++k) {
        size_t n = packet_sizes[k % packet_sizes.size()];
        if (n == 0 || n > stream.size() - at) n = stream.size() - at;
        const Bytes packet(stream.begin() + long(at), stream.begin() + long(at + n));
        at += n;
        size_t used = 0;
        for (int calls = 0; used < packet.size(); ++calls) {
            if (calls > 10000) {
                ADD_FAILURE() << "decoder does not move on";
                break;
            }
            int size = int(out.size() * 2);
            const int r = codec_session_decode_audio(s, out.data(), &size, packet.data() + used, int(packet.size() - used));
            if (r < 0) {
                d.failed = true;
                break;
            }
            EXPECT_LE(size_t(r), packet.size() - used);
            if (size > 0) {
                EXPECT_EQ(size, 6 * 256 * 2 * s->channels);
                d.samples.insert(d.samples.end(), out.begin(), out.begin() + size / 2);
                ++d.frames;
            } else if (r == 0) {
                break;  // nothing taken and nothing made: the rest is for no one
            }
            used += size_t(r);
        }
    }
    d.channels = s->channels;
    d.sample_rate = s->sample_rate;
    d.bit_rate = s->bit_rate;
    codec_session_close(s);
    std::free(s);
    return d;
}

Bytes stream_of(int acmod, bool lfe, int frames, int loudest = 4, uint32_t seed = 1) {
    Ac3NoiseStreamSettings settings;
    settings.acmod = acmod;
    settings.lfe = lfe;
    settings.frames = frames;
    settings.bit_rate = 384;
    settings.loudest = loudest;
    settings.seed = seed;
    return make_ac3_noise_stream(settings);
}

// Our output equals liba52's own decoding through the harness, sample for
// sample, every frame of the stream included, whatever the packets are.
TEST(Ac3DecoderWrapperTest, EqualsLiba52ForEveryLayoutAndPacketisation) {
    struct Case {
        const char *what;
        int acmod;
        bool lfe;
        int session_channels;
        int layout;           // asked of liba52 by the harness
        int harness_planes;   // 0: all of the layout
        int channels;         // out
        int loudest;
    };
    const Case cases[] = {
        {"stereo", 2, false, 2, A52_LAYOUT_STEREO, 0, 2, 4},
        {"mono", 1, false, 1, A52_LAYOUT_MONO, 0, 1, 4},
        {"5.1 as it is", 7, true, 6, -1, 0, 6, 4},
        {"5.1 loud enough to clip", 7, true, 6, -1, 0, 6, 0},
        {"5.1 taking its own count", 7, true, 0, -1, 0, 6, 4},
        {"5.1 mixed to stereo", 7, true, 2, A52_LAYOUT_STEREO, 0, 2, 4},
        {"5.1 mixed to mono", 7, true, 1, A52_LAYOUT_MONO, 0, 1, 4},
        {"5.1 cut to four planes", 7, true, 4, -1, 4, 4, 4},
        {"3/1 mixed to stereo", 5, false, 2, A52_LAYOUT_STEREO, 0, 2, 4},
        {"stereo asked for six", 2, false, 6, A52_LAYOUT_STEREO, 0, 2, 4},
    };
    const std::vector<std::vector<size_t>> packetisations = {{0}, {1536}, {1}, {7, 1000, 3, 2000}, {1535, 1537}};
    for (const Case &c : cases) {
        const Bytes stream = stream_of(c.acmod, c.lfe, 5, c.loudest);
        ASSERT_FALSE(stream.empty()) << c.what;
        A52DecodeOptions options;
        options.layout = c.layout;
        options.channels = c.harness_planes;
        const A52Decoding reference = a52_decode(stream, options);
        ASSERT_TRUE(reference.clean()) << c.what;
        ASSERT_EQ(reference.channels, c.channels) << c.what;
        if (c.loudest == 0) {
            int clipped = 0;
            for (int16_t v : reference.samples16) clipped += v == 32767 || v == -32768;
            EXPECT_GT(clipped, 0) << "the loud case must reach both limits";
        }
        for (const auto &packets : packetisations) {
            SCOPED_TRACE(testing::Message() << c.what << ", first packet " << packets[0]);
            const Decoded d = decode(stream, c.session_channels, packets);
            EXPECT_FALSE(d.failed);
            EXPECT_EQ(d.channels, c.channels);
            EXPECT_EQ(d.sample_rate, 48000);
            EXPECT_EQ(d.bit_rate, 384000);
            EXPECT_EQ(d.frames, 5);
            // The stream's own layout comes out in the WAV order.
            const bool own_layout = c.layout == -1 && c.harness_planes == 0 && c.channels > 2;
            const std::vector<int16_t> expected =
                own_layout ? a52_in_wav_order(reference.samples16, reference.frames[0].flags) : reference.samples16;
            ASSERT_EQ(d.samples.size(), expected.size());
            EXPECT_TRUE(d.samples == expected);
        }
    }
}

// Damaged streams: the converter never crashes, reads only what it is given
// (each packet sits in a buffer of its own size, the sanitizer build
// watches) and decodes exactly the frames liba52 decodes of the same bytes.
TEST(Ac3DecoderWrapperTest, DamagedStreamsDecodeAsLiba52DecodesThem) {
    const Bytes clean = stream_of(7, true, 6);
    const size_t frame = size_t(ac3_frame_bytes(384, 48000));
    ASSERT_EQ(clean.size(), 6 * frame);
    struct Case {
        const char *what;
        int kind;  // 0 xor 0xFF at `at`, 1 insert garbage at `at`, 2 cut at `at`, 3 zero from `at` for len
        size_t at;
        size_t len;
    };
    const Case cases[] = {
        {"frame size code of frame 1", 0, frame + 4, 0},
        {"layout of frame 2", 0, 2 * frame + 6, 0},
        {"exponents of frame 0", 0, 30, 0},
        {"allocation of frame 3", 0, 3 * frame + 200, 0},
        {"garbage with a false syncword", 1, frame, 0},
        {"cut inside a header", 2, 3 * frame + 3, 0},
        {"cut inside a frame", 2, 4 * frame + 500, 0},
        {"zeroed middle", 3, frame + 100, frame},
        {"syncword only", 3, 2 * frame + 2, frame - 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes s = clean;
        if (c.kind == 0) s[c.at] ^= 0xFF;
        if (c.kind == 1) s.insert(s.begin() + long(c.at), {0x0B, 0x77, 0x0B, 0x77, 0x10, 0x0B, 0x77, 0x00, 0x2C});
        if (c.kind == 2) s.resize(c.at);
        if (c.kind == 3) std::fill(s.begin() + long(c.at), s.begin() + long(c.at + c.len), 0);
        // Mixed to stereo, every frame comes out as two channels unless
        // damage made one mono, which lowers the session's count for good.
        const A52Decoding reference = a52_decode(s, {.layout = A52_LAYOUT_STEREO});
        size_t comparable = 0;
        for (const A52FrameInfo &f : reference.frames) {
            if (a52_layout_channels(f.flags) < 2) break;
            comparable += f.decode_ok ? 2 * 1536 : 0;
        }
        for (const auto &packets : std::vector<std::vector<size_t>>{{0}, {1536}, {5}}) {
            const Decoded d = decode(s, 2, packets);
            EXPECT_FALSE(d.failed);
            EXPECT_LE(d.frames, 7);
            if (comparable == reference.samples16.size()) {
                EXPECT_TRUE(d.samples == reference.samples16)
                    << d.samples.size() << " samples against liba52's " << reference.samples16.size();
            } else {
                ASSERT_GE(d.samples.size(), comparable);
                EXPECT_TRUE(std::equal(reference.samples16.begin(), reference.samples16.begin() + long(comparable),
                                       d.samples.begin()));
            }
        }
    }
}

// A frame whose syntax asks for far more than its length holds (every
// mantissa at the widest allocation and the longest skip fields) makes the
// library read on behind it; what it finds there is zeros, the same as in
// the harness, and never memory beyond the decoder's own.
TEST(Ac3DecoderWrapperTest, FramesAskingForMoreThanTheyHoldStayInside) {
    Ac3NoiseStreamSettings settings;
    settings.acmod = 7;
    settings.lfe = true;
    settings.bit_rate = 640;
    settings.sample_rate = 32000;
    settings.frames = 3;
    settings.greedy = true;
    const Bytes greedy = make_ac3_noise_stream(settings);
    ASSERT_FALSE(greedy.empty());
    // A full frame first, so stale bytes would lie behind the short ones.
    Ac3NoiseStreamSettings small = settings;
    small.greedy = true;
    small.bit_rate = 32;
    small.sample_rate = 48000;
    small.acmod = 1;
    small.lfe = false;
    const Bytes short_frames = make_ac3_noise_stream(small);
    ASSERT_FALSE(short_frames.empty());
    Bytes s = stream_of(7, true, 1);
    s.insert(s.end(), greedy.begin(), greedy.end());
    s.insert(s.end(), short_frames.begin(), short_frames.end());
    const A52Decoding reference = a52_decode(s, {.layout = A52_LAYOUT_MONO});
    const Decoded d = decode(s, 1, {1536});
    EXPECT_EQ(d.frames, 7);
    EXPECT_FALSE(d.failed);
    EXPECT_TRUE(d.samples == reference.samples16);
}

// The container layer's AC-3 parser writes every header's channel count
// into the session before the packet reaches the decoder: the count the
// caller asked for when decoding began must hold all the same.
TEST(Ac3DecoderWrapperTest, DownmixHoldsWhenTheSessionCountIsRewritten) {
    const Bytes stream = stream_of(7, true, 4);
    const A52Decoding reference = a52_decode(stream, {.layout = A52_LAYOUT_STEREO});
    CodecSession *s = codec_session_alloc_for_type(MediaType::Audio);
    s->channels = 2;
    ASSERT_EQ(codec_session_open(s, &ac3_decoder), 0);
    const size_t frame = size_t(ac3_frame_bytes(384, 48000));
    std::vector<int16_t> out(CODEC_MIN_AUDIO_OUTPUT_SIZE / 2);
    std::vector<int16_t> all;
    // Half frames, so headers and frame ends fall in different calls.
    for (size_t at = 0; at < stream.size(); at += frame / 2) {
        if (at > 0) s->channels = 6;  // as the parser leaves it
        int size = int(out.size() * 2);
        const int r = codec_session_decode_audio(s, out.data(), &size, stream.data() + at, int(frame / 2));
        ASSERT_EQ(r, int(frame / 2));
        EXPECT_EQ(s->channels, 2);
        all.insert(all.end(), out.begin(), out.begin() + size / 2);
    }
    EXPECT_TRUE(all == reference.samples16) << all.size() << " against " << reference.samples16.size();
    codec_session_close(s);
    std::free(s);
}

TEST(Ac3DecoderWrapperTest, RefusesTooLittleRoom) {
    const Bytes stream = stream_of(7, true, 1);
    CodecSession *s = codec_session_alloc_for_type(MediaType::Audio);
    s->channels = 6;
    ASSERT_EQ(codec_session_open(s, &ac3_decoder), 0);
    std::vector<int16_t> out(6 * 256 * 6);
    int size = int(out.size() * 2) - 2;  // one sample short; called directly, past the session's check
    EXPECT_LT(ac3_decoder_wrapper_decode_packet(s, out.data(), &size, stream.data(), int(stream.size())), 0);
    EXPECT_EQ(size, 0);
    codec_session_close(s);
    std::free(s);
}

}  // namespace
