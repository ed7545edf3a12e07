// The NAL unit layer on hand-made units: framing by start codes and by
// length prefixes, emulation-prevention removal with its zero padding, SEI
// user data; and the flush of the output lists.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codec/bit_writer.h"
#include "codec/codec.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codecs/h264/h264_codecs.h"
#include "codecs/h264/h264_internal.h"
#include "codecs/h264/h264_nal.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

struct Decoder {
    CodecSession *session = codec_session_alloc_for_type(MediaType::Video);
    H264DecoderState *h = nullptr;
    Decoder() {
        session->codec = &h264_decoder;
        session->private_state = memory_alloc_zeroed(sizeof(H264DecoderState));
        h = h264_state(session);
        EXPECT_EQ(init_h264_decoder(session), 0);
        log_set_level(-1);
    }
    ~Decoder() {
        close_h264_decoder(session);
        memory_free(session->private_state);
        memory_free(session);
        log_set_level(LogLevel::Info);
    }
};

// A baseline sequence parameter set payload (after its header byte) of w x h macroblocks.
std::vector<uint8_t> sps_payload(int w_mbs, int h_mbs) {
    std::vector<uint8_t> buf(64);
    BitWriter bw;
    bitwriter_init(&bw, buf.data(), int64_t(buf.size()));
    bitwriter_put_bits(&bw, 8, 66);
    bitwriter_put_bits(&bw, 8, 0);
    bitwriter_put_bits(&bw, 8, 30);
    bitwriter_put_ue(&bw, 0);      // id
    bitwriter_put_ue(&bw, 0);      // log2_max_frame_num - 4
    bitwriter_put_ue(&bw, 2);      // poc type 2
    bitwriter_put_ue(&bw, 1);      // refs
    bitwriter_put_bit(&bw, 0);
    bitwriter_put_ue(&bw, w_mbs - 1);
    bitwriter_put_ue(&bw, h_mbs - 1);
    bitwriter_put_bit(&bw, 1);
    bitwriter_put_bit(&bw, 1);
    bitwriter_put_bit(&bw, 0);     // no crop
    bitwriter_put_bit(&bw, 0);     // no VUI
    bitwriter_put_bit(&bw, 1);     // stop bit
    bitwriter_flush(&bw);
    buf.resize(size_t(bitwriter_byte_count(&bw)));
    return buf;
}

// Inserts emulation prevention into a payload.
std::vector<uint8_t> escape(const std::vector<uint8_t> &raw) {
    std::vector<uint8_t> out;
    int zeros = 0;
    for (uint8_t b : raw) {
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

std::vector<uint8_t> start_code_unit(uint8_t header, const std::vector<uint8_t> &payload) {
    std::vector<uint8_t> u = {0, 0, 0, 1, header};
    auto e = escape(payload);
    u.insert(u.end(), e.begin(), e.end());
    return u;
}

TEST(H264NalUnits, PayloadExtentStopsAtStartCodesAndFindsEscapes) {
    struct Case {
        std::vector<uint8_t> bytes;
        int extent;
        bool escaped;
    } cases[] = {
        {{0x65, 0x88, 0x84}, 3, false},
        {{0x12, 0, 0, 1, 0x65}, 1, false},          // a following start code ends it
        {{0x12, 0x34, 0, 0, 0, 1}, 2, false},       // the four-byte form leaves no zero behind
        {{0x12, 0, 0, 2, 0x40}, 1, false},
        {{0x12, 0, 0, 3, 1, 0x40}, 6, true},        // 00 00 03 is an escape
        {{0, 0, 3, 0, 0, 1, 0x41}, 3, true},        // escape, then a start code
        {{0x12, 0x34, 0, 0, 3}, 5, true},           // ends in 00 00 03
        {{0x12, 0x34, 0x56, 0, 0}, 5, false},       // two trailing zeros only
    };
    for (const Case &c : cases) {
        bool escaped;
        EXPECT_EQ(h264_payload_extent(c.bytes.data(), int(c.bytes.size()), &escaped), c.extent);
        EXPECT_EQ(escaped, c.escaped);
    }
    const uint8_t in[] = {0x12, 0, 0, 3, 1, 0, 0, 3, 0, 7};
    uint8_t out[16];
    const uint8_t expected[] = {0x12, 0, 0, 1, 0, 0, 0, 7};
    ASSERT_EQ(h264_unescape_payload(in, int(sizeof in), out), int(sizeof expected));
    EXPECT_EQ(std::memcmp(out, expected, sizeof expected), 0);
}

// The first zero pair before a byte of 0-2 (a start code), escapes
// (00 00 03) passed over, byte by byte.
int plain_payload_extent(const uint8_t *src, int n, bool *escaped) {
    *escaped = false;
    for (int i = 0; i + 2 < n; i++) {
        if (src[i] != 0 || src[i + 1] != 0 || src[i + 2] > 3) continue;
        if (src[i + 2] != 3) return i;
        *escaped = true;
        i += 2;
    }
    return n;
}

TEST(H264NalUnits, PayloadExtentOfLongPayloadsMatchesAByteByByteSearch) {
    // Long runs without zeros are skipped a word at a time: every length and
    // offset of zeros, escapes and start codes around them.
    uint32_t seed = 7;
    auto next = [&seed]() {
        seed = seed * 1103515245 + 12345;
        return seed >> 16;
    };
    for (int round = 0; round < 3000; round++) {
        std::vector<uint8_t> b(size_t(next() % 80));
        const uint32_t density = 1 + next() % 40;
        for (uint8_t &x : b) x = next() % density == 0 ? uint8_t(next() % 4 == 0 ? next() % 4 : 0) : uint8_t(0x10 + next() % 200);
        bool escaped = false, plain_escaped = false;
        const int extent = h264_payload_extent(b.data(), int(b.size()), &escaped);
        ASSERT_EQ(extent, plain_payload_extent(b.data(), int(b.size()), &plain_escaped)) << "round " << round;
        ASSERT_EQ(escaped, plain_escaped) << "round " << round;
    }
}

// A payload copied without its escapes is followed by zeros, not by what a
// longer payload left in the buffer before it.
TEST(H264NalUnits, UnescapedPayloadsAreFollowedByZeroPadding) {
    Decoder d;
    // A long unit with escapes first, then a short one (filler units: unescaped, then skipped).
    std::vector<uint8_t> long_payload(300, 0xAB);
    for (int i = 0; i < 300; i += 10) long_payload[i] = long_payload[i + 1] = 0, long_payload[i + 2] = 1;
    auto stream = start_code_unit(0x0C, long_payload);
    const std::vector<uint8_t> short_payload = {0x11, 0, 0, 2, 0x22, 0x80};
    auto unit = start_code_unit(0x0C, short_payload);
    stream.insert(stream.end(), unit.begin(), unit.end());
    stream.resize(stream.size() + 8);
    ASSERT_GE(decode_h264_nal_units(d.h, stream.data(), int(stream.size())), 0);
    const uint8_t *buf = d.h->unescaped_buffers[0];
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(std::memcmp(buf, short_payload.data(), short_payload.size()), 0);
    for (size_t i = short_payload.size(); i < short_payload.size() + 8; i++)
        EXPECT_EQ(buf[i], 0) << "byte " << i << " past the payload";
}

TEST(H264NalUnits, LengthPrefixedUnitsAndBadLengths) {
    Decoder d;
    d.h->length_prefixed = 1;
    d.h->length_size = 4;
    auto sps = sps_payload(20, 10);
    std::vector<uint8_t> stream = {0, 0, 0, 1, 0xFF};  // a length of 1 skips one byte
    const uint32_t n = uint32_t(sps.size() + 1);
    const uint8_t len[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    stream.insert(stream.end(), len, len + 4);
    stream.push_back(0x67);
    stream.insert(stream.end(), sps.begin(), sps.end());
    const int good = int(stream.size());
    // A length past the end stops the walk where it stands.
    const uint8_t bad[4] = {0, 0, 1, 0};
    stream.insert(stream.end(), bad, bad + 4);
    stream.push_back(0x68);
    EXPECT_EQ(decode_h264_nal_units(d.h, stream.data(), int(stream.size())), good + 4);
    ASSERT_NE(d.h->sequence_parameter_sets[0], nullptr);
    EXPECT_EQ(d.h->sequence_parameter_sets[0]->mb_width, 20);
}

// SEI user data: the producer's build from the text after the identifier;
// a message that claims more bytes than its unit holds reads only those.
TEST(H264NalUnits, UserDataGivesTheProducersBuild) {
    struct Case {
        const char *text;
        int claimed_extra;  // bytes the size field claims beyond the text
        int build;
    } cases[] = {
        {"x264 - core 148 r2748 - H.264/MPEG-4 AVC codec", 0, 148},
        {"x264 - core 42", 400, 42},
        {"", 0, 0},  // 16 bytes: no text
        {"other encoder 7", 0, 0},
    };
    for (const Case &c : cases) {
        Decoder d;
        std::vector<uint8_t> payload;
        const int size = 16 + int(std::strlen(c.text)) + c.claimed_extra;
        payload.push_back(5);
        for (int s = size; s >= 0; s -= 255) payload.push_back(uint8_t(s >= 255 ? 255 : s));
        for (int i = 0; i < 16; i++) payload.push_back(uint8_t(0xA0 + i));
        for (const char *p = c.text; *p; p++) payload.push_back(uint8_t(*p));
        payload.push_back(0x80);
        auto unit = start_code_unit(0x06, payload);
        unit.resize(unit.size() + 8);
        ASSERT_GE(decode_h264_nal_units(d.h, unit.data(), int(unit.size())), 0);
        EXPECT_EQ(d.h->encoder_build, c.build) << c.text;
    }
}

// Flush empties the output list however full it is (17 pictures with a
// depth of 16), the picture handed out last and the references.
TEST(H264Flush, EveryWaitingPictureIsReleased) {
    Decoder d;
    std::vector<CodecPicture> pictures(20);
    for (int i = 0; i < 17; i++) {
        pictures[i].picture.is_reference = i % 2 ? 1 : 3;
        d.h->delayed_pictures[i] = &pictures[i];
    }
    pictures[17].picture.is_reference = 1;
    d.h->delayed_output_picture = &pictures[17];
    pictures[18].picture.is_reference = 3;
    d.h->short_term_references[0] = &pictures[18];
    d.h->short_term_count = 1;
    pictures[19].picture.is_reference = 3;
    d.h->long_term_references[2] = &pictures[19];
    d.h->long_term_count = 1;
    flush_h264_decoder(d.session);
    for (int i = 0; i < 20; i++) EXPECT_EQ(pictures[i].picture.is_reference, 0) << i;
    for (int i = 0; i < H264_MAX_DELAYED; i++) EXPECT_EQ(d.h->delayed_pictures[i], nullptr) << i;
    EXPECT_EQ(d.h->delayed_output_picture, nullptr);
    EXPECT_EQ(d.h->short_term_count + d.h->long_term_count, 0);
    EXPECT_EQ(d.h->short_term_references[0], nullptr);
    EXPECT_EQ(d.h->long_term_references[2], nullptr);
}

}  // namespace
