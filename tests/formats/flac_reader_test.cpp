// The native FLAC reader over hand-made files: metadata to the stream's
// configuration, frames one to a packet at their first sample, and the
// metadata it must refuse.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "formats/raw_formats.h"
#include "memory_input.h"
#include "util/crc.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t crc_of(int bits, uint32_t polynomial, const Bytes &data) {
    static uint32_t tables[2][CRC_TABLE_BYTES / 4];
    uint32_t *t = tables[bits == 16];
    EXPECT_EQ(crc_table_init(t, 0, bits, polynomial, CRC_TABLE_BYTES), 0);
    const uint32_t crc = crc_compute(t, 0, data.data(), data.size());
    // The 16-bit register holds its two bytes exchanged.
    return bits == 16 ? ((crc & 0xFF) << 8 | (crc >> 8 & 0xFF)) : crc;
}

// STREAMINFO: 44100 Hz, one channel, 16 bits.
Bytes streaminfo(int min_block, int max_block, int64_t total) {
    Bytes b(34, 0);
    b[0] = uint8_t(min_block >> 8), b[1] = uint8_t(min_block);
    b[2] = uint8_t(max_block >> 8), b[3] = uint8_t(max_block);
    const int rate = 44100, channels = 1, bits = 16;
    b[10] = uint8_t(rate >> 12), b[11] = uint8_t(rate >> 4);
    b[12] = uint8_t((rate & 15) << 4 | (channels - 1) << 1 | (bits - 1) >> 4);
    b[13] = uint8_t(((bits - 1) & 15) << 4 | (total >> 32 & 15));
    for (int i = 0; i < 4; i++) b[size_t(14 + i)] = uint8_t(total >> (24 - 8 * i));
    return b;
}

Bytes block(int type, bool last, const Bytes &body) {
    Bytes b = {uint8_t(type | (last ? 0x80 : 0)), uint8_t(body.size() >> 16), uint8_t(body.size() >> 8),
               uint8_t(body.size())};
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// A mono 16-bit frame of one constant value; number is the frame number
// (fixed block size) or the first sample (variable), below 128.
Bytes frame(bool variable, int number, int block_size, uint16_t value) {
    Bytes f = {0xFF,
               uint8_t(0xF8 | (variable ? 1 : 0)),
               0x70,
               0x08,
               uint8_t(number),
               uint8_t((block_size - 1) >> 8),
               uint8_t(block_size - 1)};
    f.push_back(uint8_t(crc_of(8, 0x07, f)));
    f.insert(f.end(), {0x00, uint8_t(value >> 8), uint8_t(value)});  // a constant subframe
    const uint32_t crc = crc_of(16, 0x8005, f);
    f.insert(f.end(), {uint8_t(crc >> 8), uint8_t(crc)});
    return f;
}

Bytes operator+(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes head(const Bytes &b, size_t n) { return Bytes(b.begin(), b.begin() + long(n)); }

const Bytes MARKER = {'f', 'L', 'a', 'C'};

TEST(FlacReader, MetadataConfigureTheStreamAndFramesComeWhole) {
    // The constant 0xFFF8 puts a sync code inside each frame.
    const Bytes frames[] = {frame(false, 0, 1000, 0xFFF8), frame(false, 1, 1000, 0x1234), frame(false, 2, 300, 0xFFF9)};
    const Bytes info = streaminfo(1000, 1000, 2300);
    const Bytes id3 = {'I', 'D', '3', 4, 0, 0, 0, 0, 0, 5, 1, 2, 3, 4, 5};
    const Bytes file = id3 + MARKER + block(0, false, info) + block(4, false, Bytes(9, 'c')) +
                       block(1, true, Bytes(300, 0)) + frames[0] + frames[1] + Bytes{0xFF, 0xF8, 0x00} + frames[2];
    MemoryInput in(file, &raw_flac_demuxer);
    ASSERT_EQ(in.result, 0);
    const ContainerStream *st = in.c->streams[0];
    const CodecSession *cs = st->codec_session;
    EXPECT_EQ(cs->codec_id, CodecIdentifier::Flac);
    ASSERT_EQ(cs->extra_data_size, 34);
    EXPECT_EQ(Bytes(cs->extra_data, cs->extra_data + 34), info);
    EXPECT_EQ(cs->sample_rate, 44100);
    EXPECT_EQ(cs->channels, 1);
    EXPECT_EQ(st->time_unit.num, 1);
    EXPECT_EQ(st->time_unit.den, 44100);
    EXPECT_EQ(st->duration, 2300);
    EXPECT_EQ(st->parse_mode, StreamParseMode::Off);
    int end = 0;
    const std::vector<ReadPacket> packets = in.packets(&end);
    EXPECT_EQ(end, ResultCode::Io);
    ASSERT_EQ(packets.size(), 3u);
    // Bytes between frames that start no frame of this stream go with the frame before.
    EXPECT_EQ(packets[0].payload, frames[0]);
    const Bytes stray = {0xFF, 0xF8, 0x00};
    EXPECT_EQ(packets[1].payload, frames[1] + stray);
    EXPECT_EQ(packets[2].payload, frames[2]);
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(packets[i].pts, int64_t(1000 * i));
        EXPECT_EQ(packets[i].dts, int64_t(1000 * i));
        EXPECT_TRUE(packets[i].key());
    }
}

TEST(FlacReader, VariableBlockFramesAreTimedByTheirFirstSample) {
    const Bytes frames[] = {frame(true, 0, 100, 1), frame(true, 100, 20, 2), frame(true, 120, 90, 3)};
    // Bytes before the first frame header are skipped.
    const Bytes file = MARKER + block(0, true, streaminfo(16, 100, 0)) + Bytes{1, 2, 3, 0xFF} + frames[0] + frames[1] +
                       frames[2];
    MemoryInput in(file, &raw_flac_demuxer);
    ASSERT_EQ(in.result, 0);
    EXPECT_EQ(in.c->streams[0]->duration, TIMESTAMP_NONE);  // no total stated
    const std::vector<ReadPacket> packets = in.packets();
    ASSERT_EQ(packets.size(), 3u);
    const int64_t starts[] = {0, 100, 120};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(packets[i].payload, frames[i]);
        EXPECT_EQ(packets[i].pts, starts[i]);
    }
}

TEST(FlacReader, UnusableMetadataAreRefused) {
    const Bytes info = streaminfo(4096, 4096, 0);
    struct Case {
        const char *name;
        Bytes file;
    };
    const Case cases[] = {
        {"metadata cut short", MARKER + head(block(0, true, info), 20)},
        {"a last block's length past the end", MARKER + block(0, false, info) + Bytes{0x81, 0, 1, 0}},
        {"no STREAMINFO first", MARKER + block(4, false, Bytes(8, 0)) + block(0, true, info)},
        {"STREAMINFO too short", MARKER + block(0, true, head(info, 30))},
        {"no maximum block size", MARKER + block(0, true, streaminfo(4096, 0, 0))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MemoryInput in(c.file, &raw_flac_demuxer);
        EXPECT_EQ(in.result, ResultCode::Invalid);
    }
}

// Without the marker the stream is handed on in chunks for the decoder, as it comes.
TEST(FlacReader, BytesWithoutTheMarkerAreChunked) {
    const Bytes file = frame(false, 0, 1000, 7) + frame(false, 1, 1000, 8);
    MemoryInput in(file, &raw_flac_demuxer);
    ASSERT_EQ(in.result, 0);
    EXPECT_EQ(in.c->streams[0]->parse_mode, StreamParseMode::SplitFrames);
    EXPECT_EQ(in.c->streams[0]->codec_session->extra_data_size, 0);
    const std::vector<ReadPacket> packets = in.packets();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].payload, file);
}

}  // namespace
