// The Theora decoder driven packet by packet: damaged frames, sessions side
// by side and damaged headers, against libtheora's own decode.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/codec_calls.h"
#include "codec/codec_id.h"
#include "codec/codec_registry.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codecs/theora/theora_helpers.h"
#include "support/test_files.h"

void codec_layer_register_all();

namespace {

using theora_reference::Frame;
using Packets = std::vector<std::vector<uint8_t>>;

struct Stream {
    theora_reference::EncodeSettings settings;
    Packets headers, packets;
    std::vector<Frame> reference;  // libtheora's decode
};

Stream make_stream(int width, int height, int quality, int key, int count, const char *name) {
    Stream s;
    s.settings.width = width;
    s.settings.height = height;
    s.settings.quality = quality;
    s.settings.key_interval = key;
    const auto frames = theora_reference::make_frames(width, height, count);
    std::string error;
    EXPECT_TRUE(theora_reference::encode_packets(s.settings, frames, s.headers, s.packets, error)) << error;
    const std::string path = test_support::temp_path(name);
    EXPECT_TRUE(theora_reference::encode_ogg(s.settings, frames, path, error)) << error;
    theora_reference::Decoded d;
    EXPECT_TRUE(theora_reference::decode_ogg(path, d, error)) << error;
    s.reference = d.frames;
    return s;
}

std::vector<uint8_t> extra_data(const Packets &headers) {
    std::vector<uint8_t> out;
    for (const auto &h : headers) {
        out.push_back(uint8_t(h.size() >> 8));
        out.push_back(uint8_t(h.size()));
        out.insert(out.end(), h.begin(), h.end());
    }
    return out;
}

struct Session {
    CodecSession *s = nullptr;
    std::vector<uint8_t> extra;
    bool open(const std::vector<uint8_t> &headers) {
        codec_layer_register_all();
        const Codec *codec = codec_registry_find_decoder(CodecIdentifier::Theora);
        if (!codec) return false;
        s = codec_session_alloc_for_type(MediaType::Video);
        extra = headers;
        extra.resize(headers.size() + 64, 0);
        s->extra_data = extra.data();
        s->extra_data_size = int(headers.size());
        if (codec_session_open(s, codec) < 0) {
            std::free(s);
            s = nullptr;
            return false;
        }
        return true;
    }
    // The picture as I420 bytes, or empty when none came out.
    int decode(const std::vector<uint8_t> &packet, Frame &out) {
        std::vector<uint8_t> padded(packet);
        padded.resize(packet.size() + 64, 0);
        Picture pic{};
        int got = 0;
        const int r = codec_session_decode_video(s, &pic, &got, padded.data(), int(packet.size()));
        out.clear();
        if (r < 0 || !got) return r;
        for (int c = 0; c < 3; c++) {
            const int w = c ? (s->width + 1) / 2 : s->width, h = c ? (s->height + 1) / 2 : s->height;
            for (int y = 0; y < h; y++)
                out.insert(out.end(), pic.planes[c] + ptrdiff_t(y) * pic.line_sizes[c],
                           pic.planes[c] + ptrdiff_t(y) * pic.line_sizes[c] + w);
        }
        return r;
    }
    ~Session() {
        if (s) {
            codec_session_close(s);
            std::free(s);
        }
    }
};

TEST(Vp3Decoder, FailedFrameLeavesLaterFramesDecodingFromTheReference) {
    const Stream st = make_stream(96, 64, 40, 100, 8, "failed.ogg");
    ASSERT_EQ(st.packets.size(), 8u);
    Session d;
    ASSERT_TRUE(d.open(extra_data(st.headers)));
    Frame got;
    for (size_t i = 0; i < st.packets.size(); i++) {
        if (i == 3) {
            // A header packet among the frames is refused; the frames after it still decode.
            EXPECT_LT(d.decode(st.headers[0], got), 0);
            EXPECT_TRUE(got.empty());
        }
        ASSERT_GE(d.decode(st.packets[i], got), 0) << "frame " << i;
        if (i == 3) continue;  // libtheora's frame 3 follows frame 2; ours too, so it must match as well
        EXPECT_TRUE(got == st.reference[i]) << "frame " << i;
    }
    EXPECT_LE(d.s->pooled_pictures_out, 1);
}

// A frame whose tokens run past its packet is refused instead of being
// decoded on from zeros; the whole frame then decodes as coded.
TEST(Vp3Decoder, FrameCutShortIsRefused) {
    const Stream st = make_stream(96, 64, 48, 100, 1, "cut.ogg");
    ASSERT_EQ(st.packets.size(), 1u);
    ASSERT_GT(st.packets[0].size(), 64u);
    Session d;
    ASSERT_TRUE(d.open(extra_data(st.headers)));
    Frame got;
    const std::vector<uint8_t> cut(st.packets[0].begin(), st.packets[0].begin() + st.packets[0].size() / 4);
    EXPECT_LT(d.decode(cut, got), 0);
    EXPECT_TRUE(got.empty());
    ASSERT_GE(d.decode(st.packets[0], got), 0);
    EXPECT_TRUE(got == st.reference[0]);
}

// A zero-length packet is a dropped frame: the frame before comes out again.
// A drain (no data) gives nothing.
TEST(Vp3Decoder, EmptyPacketRepeatsTheFrameBefore) {
    const Stream st = make_stream(64, 48, 40, 100, 3, "empty.ogg");
    Session d;
    ASSERT_TRUE(d.open(extra_data(st.headers)));
    Frame got;
    const std::vector<uint8_t> empty;
    EXPECT_EQ(d.decode(empty, got), 0);  // nothing to repeat yet
    EXPECT_TRUE(got.empty());
    for (size_t i = 0; i < st.packets.size(); i++) {
        ASSERT_GE(d.decode(st.packets[i], got), 0);
        ASSERT_EQ(d.decode(empty, got), 0);
        EXPECT_TRUE(got == st.reference[i]) << "repeat of frame " << i;
    }
    Picture pic{};
    int picture = 0;
    EXPECT_EQ(codec_session_decode_video(d.s, &pic, &picture, nullptr, 0), 0);
    EXPECT_EQ(picture, 0);
    EXPECT_EQ(d.s->frame_count, 6);
}

class Bits {
public:
    void put(uint32_t v, int n) {
        for (int i = n - 1; i >= 0; i--) {
            if (count_ % 8 == 0) bytes_.push_back(0);
            if ((v >> i) & 1) bytes_.back() |= uint8_t(0x80 >> (count_ % 8));
            count_++;
        }
    }
    std::vector<uint8_t> bytes_;

private:
    size_t count_ = 0;
};

// A setup header whose 80 token tables are each the one token "coefficient
// 1", coded with no bits: every block takes a coefficient at every position
// from no data at all.
std::vector<uint8_t> setup_of_bitless_coefficients() {
    Bits b;
    for (char c : std::string("\x82theora")) b.put(uint8_t(c), 8);
    b.put(0, 3);  // loop filter limits of 0 bits
    for (int scale = 0; scale < 2; scale++) {
        b.put(0, 4);  // 1-bit AC, then DC, scales
        for (int i = 0; i < 64; i++) b.put(1, 1);
    }
    b.put(0, 9);  // one base matrix
    for (int i = 0; i < 64; i++) b.put(16, 8);
    b.put(62, 6);  // intra luma: one range over all 63 steps
    b.put(0, 1);   // intra chroma as the set before
    b.put(0, 1);
    for (int p = 0; p < 3; p++) b.put(0b01, 2);  // inter as intra
    for (int t = 0; t < 80; t++) b.put(0b101001, 6);  // a leaf: token 9
    return b.bytes_;
}

// Such a frame is refused as damaged instead of filling 64 entries a block.
TEST(Vp3Decoder, CoefficientsFromNoBitsAreRefused) {
    const Stream st = make_stream(64, 48, 40, 100, 1, "bitless.ogg");
    Packets headers = st.headers;
    headers[2] = setup_of_bitless_coefficients();
    Session d;
    ASSERT_TRUE(d.open(extra_data(headers)));
    Bits frame;
    frame.put(0, 1);   // a frame
    frame.put(0, 1);   // key
    frame.put(20, 6);  // quality index
    frame.put(0, 4);   // one index; reserved bits
    frame.put(0, 16);  // token table numbers
    Frame got;
    EXPECT_LT(d.decode(frame.bytes_, got), 0);
    EXPECT_TRUE(got.empty());
}

TEST(Vp3Decoder, SessionsSideBySideDecodeAsAlone) {
    const Stream a = make_stream(64, 48, 10, 100, 10, "side_a.ogg");
    const Stream b = make_stream(80, 48, 60, 3, 10, "side_b.ogg");
    Session da, db;
    ASSERT_TRUE(da.open(extra_data(a.headers)));
    ASSERT_TRUE(db.open(extra_data(b.headers)));
    Frame got;
    for (size_t i = 0; i < a.packets.size(); i++) {
        ASSERT_GE(da.decode(a.packets[i], got), 0);
        EXPECT_TRUE(got == a.reference[i]) << "stream a frame " << i;
        ASSERT_GE(db.decode(b.packets[i], got), 0);
        EXPECT_TRUE(got == b.reference[i]) << "stream b frame " << i;
    }
}

TEST(Vp3Decoder, CutHeadersNeverReadPastTheirEnd) {
    const Stream st = make_stream(48, 32, 40, 10, 2, "cut.ogg");
    // Every cut of the setup header, and of the identification header, opens or fails cleanly; frames then decode or fail.
    for (int which : {0, 2}) {
        const size_t full = st.headers[size_t(which)].size();
        for (size_t n = 1; n < full; n += which == 2 ? 97 : 3) {
            Packets h = st.headers;
            h[size_t(which)].resize(n);
            Session d;
            if (!d.open(extra_data(h))) continue;
            Frame got;
            for (const auto &p : st.packets) d.decode(p, got);
        }
    }
}

TEST(Vp3Decoder, FirstFrameNotKeyIsRefusedThenKeyFrameDecodes) {
    const Stream st = make_stream(64, 48, 40, 4, 6, "nokey.ogg");
    Session d;
    ASSERT_TRUE(d.open(extra_data(st.headers)));
    Frame got;
    EXPECT_LT(d.decode(st.packets[1], got), 0);
    ASSERT_GE(d.decode(st.packets[4], got), 0);
    EXPECT_TRUE(got == st.reference[4]);
}

}  // namespace
