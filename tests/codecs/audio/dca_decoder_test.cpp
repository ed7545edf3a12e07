// DTS core decoder: frames from the test-side encoder, the refusal of values
// the decoder cannot hold, the 14-bit packing, and the zero point of every
// channel.
#include "codecs/audio/dca_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/codec_calls.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codecs/audio/dca_stream_helpers.h"
#include "codecs/codec_list.h"
#include "util/memory.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Samples = std::vector<int16_t>;

// Owns one codec session for its lifetime, so decoder state carries from one decode call to the
// next. The destructor frees the session through a raw pointer, so an object must not be copied.
class Decoder {
public:
    // The channel count has to be in the session before the open call. With 0 the tests expect
    // whatever count the frame holds.
    explicit Decoder(int channels = 0) {
        codec_layer_register_all();
        s_ = codec_session_alloc_for_type(MediaType::Audio);
        s_->channels = channels;
        open_result_ = codec_session_open(s_, &dca_decoder);
    }
    ~Decoder() {
        codec_session_close(s_);
        memory_free(s_);
    }
    int open_result() const { return open_result_; }
    CodecSession *session() { return s_; }
    // Result; out gets the samples reported.
    int decode(const uint8_t *data, int size, Samples *out) {
        // Eight zero bytes follow the packet, so a reader running slightly past its end stays
        // inside the vector; the size passed on does not count them.
        Bytes padded(data, data + size);
        padded.resize((size_t)size + 8);
        const int room = CODEC_MIN_AUDIO_OUTPUT_SIZE;
        // room counts bytes, the buffer counts samples. The 16 extra samples keep the guard check
        // below in range even if produced stays at room.
        Samples buffer((size_t)room / 2 + 16, 0x7A7A);
        int produced = room;
        const int used = codec_session_decode_audio(s_, buffer.data(), &produced, padded.data(), size);
        EXPECT_EQ(buffer[(size_t)std::max(produced, 0) / 2], 0x7A7A);  // nothing past the report
        // A failed call hands back no samples, whatever it left in produced.
        buffer.resize(used < 0 ? 0 : (size_t)std::max(produced, 0) / 2);
        *out = buffer;
        return used;
    }

private:
    CodecSession *s_ = nullptr;
    int open_result_ = -1;
};

// Exact only because make_dca_stream gives every frame the same size.
size_t frame_bytes(const Bytes &stream, int frames) { return stream.size() / (size_t)frames; }

// Decodes a stream frame by frame; results per frame.
std::vector<int> decode_all(Decoder &d, const Bytes &stream, int frames, Samples *all) {
    const size_t size = frame_bytes(stream, frames);
    std::vector<int> results;
    all->clear();
    for (int f = 0; f < frames; f++) {
        Samples out;
        // A refused frame adds its negative result but no samples, so all may end up shorter than
        // frames x 512 x channels.
        results.push_back(d.decode(stream.data() + f * size, (int)size, &out));
        all->insert(all->end(), out.begin(), out.end());
    }
    return results;
}

TEST(DcaDecoder, EncodedFramesDecodeToEveryChannel) {
    struct Case {
        const char *name;
        int amode, channels, lfe, sfreq;
    };
    const Case cases[] = {{"stereo_48k", 2, 2, 0, 13}, {"stereo_44k1", 2, 2, 0, 8}, {"five", 9, 5, 0, 13},
                          {"five_one", 9, 5, 2, 13}, {"five_one_128", 9, 5, 1, 13}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DcaStreamSettings settings;
        settings.amode = c.amode;
        settings.primary_channels = c.channels;
        settings.lfe = c.lfe;
        settings.sfreq_code = c.sfreq;
        const Bytes stream = make_dca_stream(settings);
        Decoder d;
        ASSERT_EQ(d.open_result(), 0);
        Samples all;
        const std::vector<int> results = decode_all(d, stream, settings.frames, &all);
        // Either LFE rate adds one output channel: five_one gives 5 + 1 = 6, so 6 frames must
        // yield 6 x 512 x 6 = 18432 samples.
        const int channels = c.channels + (c.lfe ? 1 : 0);
        for (int r : results) EXPECT_EQ(r, (int)frame_bytes(stream, settings.frames));
        EXPECT_EQ(d.session()->channels, channels);
        EXPECT_EQ(d.session()->sample_rate, c.sfreq == 13 ? 48000 : 44100);
        ASSERT_EQ(all.size(), (size_t)settings.frames * 512 * channels);
        // Every channel carries sound.
        for (int ch = 0; ch < channels; ch++) {
            int64_t energy = 0;
            // Samples are interleaved, so channel ch is every channels-th value from ch on. The
            // sum needs 64 bits: two full-scale squares of 2^30 already overflow an int.
            for (size_t i = ch; i < all.size(); i += channels) energy += (int64_t)all[i] * all[i];
            EXPECT_GT(energy / (int64_t)(all.size() / channels), 1000) << "channel " << ch;
        }
    }
}

TEST(DcaDecoder, EveryChannelIsSilentAtZero) {
    // Silent subbands and LFE samples give 0 in every channel once the
    // filters have flushed, the LFE channel included.
    DcaStreamSettings settings;
    settings.amode = 9;
    settings.primary_channels = 5;
    settings.lfe = 2;
    settings.silent = true;
    settings.prediction = false;
    const Bytes stream = make_dca_stream(settings);
    Decoder d;
    Samples all;
    decode_all(d, stream, settings.frames, &all);
    ASSERT_EQ(all.size(), (size_t)settings.frames * 512 * 6);
    for (int16_t v : all) ASSERT_EQ(v, 0);
}

TEST(DcaDecoder, LittleEndianWordsDecodeAsBigEndian) {
    DcaStreamSettings settings;
    const Bytes be = make_dca_stream(settings);
    // The seed is unchanged, so the two streams differ only in byte order. Each gets its own
    // decoder, because state from one would colour the other.
    settings.little_endian = true;
    const Bytes le = make_dca_stream(settings);
    Decoder a, b;
    Samples sa, sb;
    decode_all(a, be, settings.frames, &sa);
    decode_all(b, le, settings.frames, &sb);
    // Two decoders that both refused everything would also compare equal.
    ASSERT_FALSE(sa.empty());
    EXPECT_TRUE(sa == sb);
}

TEST(DcaDecoder, FourteenBitContainersPackIntoTheBitString) {
    // Eight big-endian containers, 112 bits: 14 bytes, the sync word first.
    const uint8_t in[16] = {0x1F, 0xFF, 0xE8, 0x00, 0x07, 0xF0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    uint8_t out[24] = {};
    // Each word gives its low 14 bits: 0x1FFF is 01111111111111 and 0xE800 is 10100000000000,
    // which join to 0x7F, 0xFE, 0x80 and four zero bits. The leading 0001 of the third word's 14
    // bits completes 0x01.
    ASSERT_EQ(dca_normalise_frame(out, in, 16), 14);
    EXPECT_EQ(out[0], 0x7F);
    EXPECT_EQ(out[1], 0xFE);
    EXPECT_EQ(out[2], 0x80);
    EXPECT_EQ(out[3], 0x01);
    // The same containers little-endian.
    uint8_t swapped[16];
    for (int i = 0; i < 16; i += 2) swapped[i] = in[i + 1], swapped[i + 1] = in[i];
    uint8_t out_le[24] = {};
    ASSERT_EQ(dca_normalise_frame(out_le, swapped, 16), 14);
    EXPECT_TRUE(std::equal(out, out + 14, out_le));
    // An odd 16-bit little-endian packet swaps (n + 1) / 2 words.
    const uint8_t odd[5] = {0xFE, 0x7F, 0x01, 0x80, 0x55};
    uint8_t out_odd[16] = {};
    // Five bytes make (5 + 1) / 2 = 3 words. The lone 0x55 is the low byte of the third, so index
    // 4 receives the missing high byte, 0, while the result stays 5.
    ASSERT_EQ(dca_normalise_frame(out_odd, odd, 5), 5);
    EXPECT_EQ(out_odd[4], 0x00);
    EXPECT_EQ(out_odd[3], 0x01);
}

TEST(DcaDecoder, ValuesTheDecoderCannotHoldRefuseTheFrame) {
    struct Case {
        const char *name;
        DcaStreamSettings settings;
    };
    std::vector<Case> cases;
    // Each case changes a fresh 5.1 baseline, so a refusal can be traced to that change.
    auto add = [&](const char *name, auto change) {
        DcaStreamSettings s;
        s.amode = 9;
        s.primary_channels = 5;
        s.lfe = 2;
        change(s);
        cases.push_back({name, s});
    };
    // Only the written count changes; the frame still carries data for five channels.
    add("six_primary_channels", [](DcaStreamSettings &s) { s.primary_channels_field = 6; });
    add("bit_allocation_book_7", [](DcaStreamSettings &s) { s.bit_allocation_book = 7; });
    add("scale_factor_book_7", [](DcaStreamSettings &s) { s.scale_factor_book = 7; });
    // Book 0 codes differences. write_frame aims at index 70 from a running 0, but a step is held
    // to 64, so the index a decoder reaches is 64.
    add("scale_index_leaves_table", [](DcaStreamSettings &s) {
        s.scale_factor_book = 0;
        s.scale_index_leaves_table = true;
    });
    add("joint_source_past_channels", [](DcaStreamSettings &s) {
        s.amode = 2;
        s.primary_channels = 2;
        s.lfe = 0;
        s.joint_intensity = 3;
    });
    // The header then claims 64 bytes more than the size passed to the decoder.
    add("frame_size_beyond_packet", [](DcaStreamSettings &s) { s.frame_size_excess = 64; });
    add("lfe_flag_3", [](DcaStreamSettings &s) { s.lfe_field = 3; });
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes stream = make_dca_stream(c.settings);
        Decoder d;
        Samples all;
        const std::vector<int> results = decode_all(d, stream, c.settings.frames, &all);
        // Only the first frame carries the fault. The same decoder takes the later ones, so a
        // refusal must not spoil its state.
        EXPECT_EQ(results[0], -1);
        // The frames after the faulty one decode.
        for (size_t f = 1; f < results.size(); f++) EXPECT_EQ(results[f], (int)frame_bytes(stream, c.settings.frames));
    }
}

TEST(DcaDecoder, FewerChannelsThanTheFrameAreRefused) {
    DcaStreamSettings settings;
    settings.amode = 9;
    settings.primary_channels = 5;
    settings.lfe = 2;
    const Bytes stream = make_dca_stream(settings);
    // 5 matches the primary channels alone, yet is refused too, since the LFE channel makes the
    // frame six wide.
    for (int asked : {1, 2, 5}) {
        SCOPED_TRACE(asked);
        Decoder d(asked);
        Samples out;
        EXPECT_EQ(d.decode(stream.data(), (int)frame_bytes(stream, settings.frames), &out), -1);
    }
    // More than the frame has gives what it has.
    Decoder d(8);
    Samples out;
    EXPECT_GT(d.decode(stream.data(), (int)frame_bytes(stream, settings.frames), &out), 0);
    EXPECT_EQ(d.session()->channels, 6);
    EXPECT_EQ(out.size(), 512u * 6);
}

// Results inside the two loops are ignored: those calls only have to return and leave the guard
// sample in Decoder::decode intact. The last two packets must be refused.
TEST(DcaDecoder, DamagedAndShortPacketsFailCleanly) {
    DcaStreamSettings settings;
    settings.amode = 9;
    settings.primary_channels = 5;
    settings.lfe = 1;
    const Bytes stream = make_dca_stream(settings);
    const size_t size = frame_bytes(stream, settings.frames);
    Decoder d;
    Samples out;
    // Cut anywhere: refused (the frame size exceeds the packet) or decoded.
    for (size_t cut = 0; cut < size; cut += 37) d.decode(stream.data(), (int)cut, &out);
    // Bytes flipped through the side information and samples.
    for (size_t at = 4; at < size; at += 11) {
        // Each round damages a fresh copy at one byte. Offsets start at 4, behind the sync word,
        // so the damage reaches the parser instead of failing at the sync.
        Bytes damaged(stream.begin(), stream.begin() + (long)size);
        damaged[at] ^= 0xA5;
        d.decode(damaged.data(), (int)size, &out);
    }
    // A good frame sits at the front, so the length, one byte over the limit, is the reason to
    // refuse.
    Bytes big(DCA_MAX_PACKET + 1, 0);
    std::copy(stream.begin(), stream.begin() + (long)size, big.begin());
    EXPECT_EQ(d.decode(big.data(), (int)big.size(), &out), -1);
    const uint8_t junk[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(d.decode(junk, 8, &out), -1);
}

}  // namespace
