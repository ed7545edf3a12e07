// The ADTS header and the AAC parser: header values worked out by hand from
// ISO/IEC 13818-7 and 14496-3, and a stream cut into packets of awkward
// sizes coming out as exactly the frames it holds.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codec/adts_header.h"
#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/parser.h"
#include "parser_helpers.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(AdtsHeader, ReadsTheFieldsAndGivesTheirConfiguration) {
    // AAC LC (profile 1), 44.1 kHz (index 4), 2 channels, 107 bytes with the
    // header, no CRC, one raw data block.
    const uint8_t lc[7] = {0xFF, 0xF1, 0x50, 0x80, 0x0D, 0x7F, 0xFC};
    AdtsHeader h;
    ASSERT_TRUE(adts_header_parse(lc, 7, &h));
    EXPECT_EQ(h.object_type, 2);
    EXPECT_EQ(h.rate_index, 4);
    EXPECT_EQ(h.sample_rate, 44100);
    EXPECT_EQ(h.channel_configuration, 2);
    EXPECT_EQ(h.frame_length, 107);
    EXPECT_EQ(h.header_size, 7);
    EXPECT_EQ(h.blocks, 1);
    uint8_t config[2];
    adts_audio_specific_config(h, config);
    EXPECT_EQ(config[0], 0x12);
    EXPECT_EQ(config[1], 0x10);

    // MPEG-2 ID, with a CRC (9-byte header), 48 kHz mono, two raw data blocks.
    const uint8_t crc[7] = {0xFF, 0xF8, 0x4C, 0x40, 0x20, 0x1F, 0xFD};
    ASSERT_TRUE(adts_header_parse(crc, 7, &h));
    EXPECT_EQ(h.header_size, 9);
    EXPECT_EQ(h.sample_rate, 48000);
    EXPECT_EQ(h.channel_configuration, 1);
    EXPECT_EQ(h.frame_length, 256);
    EXPECT_EQ(h.blocks, 2);

    // A reserved rate index, layer bits set, a length shorter than the
    // header, and too few bytes are no header.
    const uint8_t bad_rate[7] = {0xFF, 0xF1, 0x74, 0x80, 0x0D, 0x7F, 0xFC};
    const uint8_t bad_layer[7] = {0xFF, 0xF3, 0x50, 0x80, 0x0D, 0x7F, 0xFC};
    const uint8_t short_length[7] = {0xFF, 0xF1, 0x50, 0x80, 0x00, 0xDF, 0xFC};
    EXPECT_FALSE(adts_header_parse(bad_rate, 7, &h));
    EXPECT_FALSE(adts_header_parse(bad_layer, 7, &h));
    EXPECT_FALSE(adts_header_parse(short_length, 7, &h));
    EXPECT_FALSE(adts_header_parse(lc, 6, &h));
    EXPECT_FALSE(adts_header_parse(nullptr, 7, &h));
}

TEST(AdtsHeader, IsWrittenFromTheConfiguration) {
    const uint8_t config[2] = {0x12, 0x10};
    AdtsHeader f;
    ASSERT_TRUE(adts_fields_of_config(config, 2, &f));
    uint8_t out[7];
    ASSERT_TRUE(adts_header_write(f, 100, out));
    const uint8_t expected[7] = {0xFF, 0xF1, 0x50, 0x80, 0x0D, 0x7F, 0xFC};
    EXPECT_EQ(0, std::memcmp(out, expected, 7));
    // 8191 bytes with the header is the largest frame.
    EXPECT_TRUE(adts_header_write(f, 8184, out));
    EXPECT_FALSE(adts_header_write(f, 8185, out));
    // Object types past 4, an explicit rate (index 15) and more than 7
    // channels have no ADTS form; one byte is no configuration.
    const uint8_t he[2] = {0x2A, 0x10}, explicit_rate[2] = {0x17, 0x90}, many[2] = {0x12, 0x40};
    EXPECT_FALSE(adts_fields_of_config(he, 2, &f));
    EXPECT_FALSE(adts_fields_of_config(explicit_rate, 2, &f));
    EXPECT_FALSE(adts_fields_of_config(many, 2, &f));
    EXPECT_FALSE(adts_fields_of_config(config, 1, &f));
}

// Frames of the given sizes (headers included) with distinct contents.
Bytes stream_of(const std::vector<int> &sizes, std::vector<Bytes> *frames) {
    const uint8_t config[2] = {0x12, 0x10};
    AdtsHeader f;
    adts_fields_of_config(config, 2, &f);
    Bytes s;
    for (size_t i = 0; i < sizes.size(); i++) {
        Bytes frame(size_t(sizes[i]));
        adts_header_write(f, sizes[i] - 7, frame.data());
        for (size_t k = 7; k < frame.size(); k++) frame[k] = uint8_t(i * 31 + k);
        frames->push_back(frame);
        s.insert(s.end(), frame.begin(), frame.end());
    }
    return s;
}

TEST(AacParser, CutsAnyPacketingIntoTheFrames) {
    std::vector<Bytes> frames;
    Bytes stream = stream_of({107, 300, 9, 2000, 64, 8191, 500}, &frames);
    // Leading bytes that are no header are passed over.
    stream.insert(stream.begin(), {0x00, 0xFF, 0x12, 0x34});
    for (const std::vector<size_t> &packets : std::vector<std::vector<size_t>>{{1}, {5, 7, 1}, {4096}, {100000}}) {
        CodecSession session;
        std::memset(&session, 0, sizeof session);
        session.codec_id = CodecIdentifier::Aac;
        parser_register_once(&aac_parser);
        ParserState *state = parser_open(CodecIdentifier::Aac);
        ASSERT_NE(state, nullptr);
        std::vector<Bytes> out;
        feed_parser(state, &session, stream, packets, [&](const uint8_t *f, int n) { out.emplace_back(f, f + n); });
        parser_close(state);
        // A frame goes out once its header's length is in, the last one too.
        EXPECT_EQ(out.size(), frames.size()) << packets[0];
        EXPECT_TRUE(out == frames) << packets[0];
        EXPECT_EQ(session.samples_per_frame, 1024);
        EXPECT_EQ(session.sample_rate, 44100);
        EXPECT_EQ(session.channels, 0) << "the channel count is the decoder's";
    }
}

TEST(AacParser, KeepsTheRateADecoderFoundAndCountsItsSamples) {
    std::vector<Bytes> frames;
    const Bytes stream = stream_of({107, 107, 107}, &frames);
    CodecSession session;
    std::memset(&session, 0, sizeof session);
    session.codec_id = CodecIdentifier::Aac;
    session.sample_rate = 88200;  // implicit SBR doubled the header's 44.1 kHz
    parser_register_once(&aac_parser);
    ParserState *state = parser_open(CodecIdentifier::Aac);
    ASSERT_NE(state, nullptr);
    int count = 0;
    feed_parser(state, &session, stream, {50}, [&](const uint8_t *, int) { count++; });
    parser_close(state);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(session.sample_rate, 88200);
    EXPECT_EQ(session.samples_per_frame, 2048);
}

}  // namespace
