// The ADTS writer's headers and the Musepack reader's walk over frames that
// start at any bit, built here from the two layouts.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "container/bytestream.h"
#include "container/container.h"
#include "container/input_open.h"
#include "container/output.h"
#include "container/seek.h"
#include "formats/audio_formats.h"
#include "formats/format_list.h"
#include "util/memory.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Writes packets of one audio stream through a muxer into memory; the write
// result of every packet is kept.
struct AudioOutput {
    Container *c = container_alloc();
    std::vector<int> results;
    AudioOutput(Muxer *muxer, int32_t codec, int rate, const Bytes &config = {}) {
        c->muxer = muxer;
        EXPECT_EQ(bytestream_open_dynamic(&c->byte_stream), 0);
        CodecSession *cs = container_add_stream(c, 0)->codec_session;
        cs->media_type = MediaType::Audio;
        cs->codec_id = codec;
        cs->sample_rate = rate;
        cs->channels = codec == CodecIdentifier::Aac ? 2 : 1;
        if (!config.empty()) {
            cs->extra_data = static_cast<uint8_t *>(memory_alloc_zeroed(config.size() + 8));
            std::memcpy(cs->extra_data, config.data(), config.size());
            cs->extra_data_size = static_cast<int>(config.size());
        }
    }
    void write(size_t size) { write(Bytes(size, 0x5A)); }
    void write(Bytes payload) {
        Packet p{};
        packet_init(&p);
        p.payload = payload.data();
        p.payload_size = static_cast<int>(payload.size());
        p.pts = p.dts = static_cast<int64_t>(results.size()) * 1024;
        results.push_back(container_write_packet(c, &p));
    }
    int trailer = 0;
    bool finished = false;
    Bytes finish() {
        trailer = container_write_trailer(c);
        finished = true;
        uint8_t *data = nullptr;
        int size = bytestream_close_dynamic(&c->byte_stream, &data);
        Bytes out(data, data + (size > 0 ? size : 0));
        memory_free(data);
        return out;
    }
    ~AudioOutput() {
        // An output refused before its end still holds its memory stream.
        if (!finished) {
            uint8_t *data = nullptr;
            (void)bytestream_close_dynamic(&c->byte_stream, &data);
            memory_free(data);
        }
        container_free(c);
    }
};

TEST(AdtsWriteTest, HeaderCarriesTheConfigurationAndFrameLength) {
    AudioOutput out(&adts_muxer, CodecIdentifier::Aac, 44100, {0x12, 0x10});  // AAC LC, 44.1 kHz, 2 channels
    ASSERT_EQ(container_write_header(out.c), 0);
    out.write(100);
    out.write(0);  // ignored
    const Bytes bytes = out.finish();
    ASSERT_EQ(bytes.size(), 107u);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 7), (Bytes{0xFF, 0xF1, 0x50, 0x80, 0x0D, 0x7F, 0xFC}));
}

// What the 2-bit profile, the 4-bit rate index, the 3-bit channel field and
// the 13-bit length cannot hold is refused, never written cut to the field.
TEST(AdtsWriteTest, ConfigurationsAndFramesTheHeaderCannotHoldAreRefused) {
    {
        AudioOutput out(&adts_muxer, CodecIdentifier::Aac, 44100, {0x2B, 0x92, 0x08, 0x00});  // object type 5 (SBR)
        EXPECT_LT(container_write_header(out.c), 0);
    }
    {
        AudioOutput out(&adts_muxer, CodecIdentifier::Aac, 44100, {0x17, 0x80, 0x56, 0x22, 0x10});  // rate index 15: an explicit 24-bit rate
        EXPECT_LT(container_write_header(out.c), 0);
    }
    AudioOutput out(&adts_muxer, CodecIdentifier::Aac, 44100, {0x12, 0x10});
    ASSERT_EQ(container_write_header(out.c), 0);
    out.write(8184);
    out.write(8185);
    EXPECT_EQ(out.results[0], 0);
    EXPECT_LT(out.results[1], 0);
}

// MSB-first bits packed into 32-bit words stored little-endian.
struct WordWriter {
    Bytes bytes;
    uint32_t word = 0;
    int used = 0;
    void put(uint32_t value, int bits) {
        for (int i = bits - 1; i >= 0; i--) {
            word = word << 1 | ((value >> i) & 1);
            if (++used == 32) flush();
        }
    }
    void flush() {
        if (used == 0) return;
        word <<= 32 - used;
        for (int i = 0; i < 4; i++) bytes.push_back(static_cast<uint8_t>(word >> (8 * i)));
        word = 0;
        used = 0;
    }
};

struct MemoryInput {
    Bytes data;
    Container *c = nullptr;
    int result;
    explicit MemoryInput(Bytes bytes, Demuxer *demuxer = &musepack_demuxer) : data(std::move(bytes)) {
        format_registry_register_all();
        ByteStream s{};
        EXPECT_EQ(bytestream_init_memory(&s, data.data(), static_cast<int>(data.size()), 0), 0);
        result = container_open_input_stream(&c, &s, "memory", demuxer, nullptr);
    }
    ~MemoryInput() { container_close_input(c); }
};

// Frames of the given lengths (in bits), each a 20-bit length and then its
// bits, the first starting at bit 8 of its word.
Bytes musepack_file(const std::vector<uint32_t> &lengths, uint32_t stated_frames) {
    Bytes file = {'M', 'P', '+', 0x17};
    for (int i = 0; i < 4; i++) file.push_back(static_cast<uint8_t>(stated_frames >> (8 * i)));
    Bytes header(16, 0);
    header[2] = 1;  // 48 kHz
    file.insert(file.end(), header.begin(), header.end());
    WordWriter w;
    w.put(0xAB, 8);
    for (size_t f = 0; f < lengths.size(); f++) {
        w.put(lengths[f], 20);
        for (uint32_t b = 0; b < lengths[f]; b++) w.put((b * 7 + f) % 3 == 0, 1);
    }
    w.flush();
    file.insert(file.end(), w.bytes.begin(), w.bytes.end());
    return file;
}

TEST(MusepackReadTest, FramesAtAnyBitArriveWithTheirStartAndWords) {
    const std::vector<uint32_t> lengths = {1000, 37, 4, 600, 2000, 12};
    MemoryInput in(musepack_file(lengths, static_cast<uint32_t>(lengths.size())));
    ASSERT_EQ(in.result, 0);
    const CodecSession *cs = in.c->streams[0]->codec_session;
    EXPECT_EQ(cs->codec_id, CodecIdentifier::Musepack7);
    EXPECT_EQ(cs->sample_rate, 48000);
    EXPECT_EQ(cs->extra_data_size, 16);

    int offset = 8;
    for (size_t f = 0; f < lengths.size(); f++) {
        SCOPED_TRACE(f);
        Packet p{};
        ASSERT_EQ(container_read_raw_packet(in.c, &p), 0);
        const int words = (lengths[f] + offset + 20 + 31) / 32;
        EXPECT_EQ(p.payload_size, 4 + 4 * words);
        EXPECT_EQ(p.payload[0], offset + 20);
        EXPECT_EQ(p.payload[1], f + 1 == lengths.size());
        EXPECT_EQ(p.pts, static_cast<int64_t>(f));
        // The length field read back from the packet's words.
        uint64_t bits = 0;
        for (int i = 0; i < 8 && i < 4 * words; i++) {
            const int word = i / 4, byte = 3 - i % 4;
            bits = bits << 8 | p.payload[4 + word * 4 + byte];
        }
        if (4 * words < 8) bits <<= 32;
        EXPECT_EQ((bits >> (44 - offset)) & 0xFFFFF, lengths[f]);
        offset = (offset + 20 + lengths[f]) & 31;
        packet_release(&p);
    }
    Packet p{};
    EXPECT_LT(container_read_raw_packet(in.c, &p), 0);
}

// The file's frame count decides nothing about memory: a count near the limit
// opens without a table of that size, and reading ends with the data.
TEST(MusepackReadTest, StatedFrameCountBeyondTheDataReadsToTheEnd) {
    MemoryInput in(musepack_file({100, 200}, 0x0FFFFFFF));
    ASSERT_EQ(in.result, 0);
    int packets = 0;
    for (;;) {
        Packet p{};
        if (container_read_raw_packet(in.c, &p) < 0) break;
        packet_release(&p);
        ASSERT_LT(++packets, 10);
    }
    EXPECT_GE(packets, 2);
    MemoryInput refused(musepack_file({100}, 0x10000000));
    EXPECT_LT(refused.result, 0);
}

// A seek lands up to 32 frames before its target, so the decoder settles;
// the frames before the target are marked as priming and the rest are not,
// whether the reader has seen the target yet or has gone past it.
TEST(MusepackReadTest, SeekMarksTheFramesBeforeItsTarget) {
    struct Case {
        int read_first;  // frames read before the seek
        int target;
        int landing;
    };
    const Case cases[] = {{0, 50, 18}, {80, 50, 18}, {80, 10, 0}, {5, 10, 0}, {80, 0, 0}, {0, 32, 0}};
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::Message() << "read " << k.read_first << ", target " << k.target);
        MemoryInput in(musepack_file(std::vector<uint32_t>(100, 300), 100));
        ASSERT_EQ(in.result, 0);
        for (int i = 0; i < k.read_first; i++) {
            Packet p{};
            ASSERT_EQ(container_read_raw_packet(in.c, &p), 0);
            packet_release(&p);
        }
        ASSERT_EQ(in.c->demuxer->seek(in.c, 0, k.target, SeekFlag::Backward), 0);
        for (int f = k.landing; f < k.target + 3; f++) {
            Packet p{};
            ASSERT_EQ(container_read_raw_packet(in.c, &p), 0);
            EXPECT_EQ(p.pts, f);
            EXPECT_EQ(p.payload[2], f < k.target) << "frame " << f;
            packet_release(&p);
        }
    }
}

size_t find(const Bytes &b, const char *tag) {
    for (size_t i = 0; i + 4 <= b.size(); i++)
        if (std::memcmp(&b[i], tag, 4) == 0) return i;
    return b.size();
}

// The file we write reads back to the same audio; its track and sequence say
// the rate and the length as SMAF players read them.
TEST(MmfTest, WrittenFileReadsBackWithItsRateAndGateTime) {
    Bytes audio(10000);
    for (size_t i = 0; i < audio.size(); i++) audio[i] = static_cast<uint8_t>(i * 11 + 3);
    AudioOutput out(&mmf_muxer, CodecIdentifier::YamahaAdpcm, 8000);
    ASSERT_EQ(container_write_header(out.c), 0);
    out.write(Bytes(audio.begin(), audio.begin() + 6000));
    out.write(Bytes(audio.begin() + 6000, audio.end()));
    const Bytes file = out.finish();
    ASSERT_EQ(out.trailer, 0);
    const size_t track = find(file, "ATR\0"), sequence = find(file, "Atsq");
    ASSERT_LT(track, file.size());
    ASSERT_LT(sequence, file.size());
    EXPECT_EQ(file[track + 10], 0x11);  // mono 4-bit ADPCM, 8000 Hz
    // 10000 bytes at 8000 Hz last 625 gate units: 0x83 0x71 as a variable-length value.
    EXPECT_EQ(Bytes(file.begin() + sequence + 8, file.begin() + sequence + 14),
              (Bytes{0x00, 0x01, 0x83, 0x71, 0x83, 0x71}));

    MemoryInput in(file, &mmf_demuxer);
    ASSERT_EQ(in.result, 0);
    EXPECT_EQ(in.c->streams[0]->codec_session->sample_rate, 8000);
    Bytes read;
    for (;;) {
        Packet p{};
        if (container_read_raw_packet(in.c, &p) < 0) break;
        read.insert(read.end(), p.payload, p.payload + p.payload_size);
        packet_release(&p);
    }
    EXPECT_EQ(read, audio);
}

TEST(MmfTest, RatesAndLengthsSmafCannotStateAreRefused) {
    {
        AudioOutput out(&mmf_muxer, CodecIdentifier::YamahaAdpcm, 16000);
        EXPECT_LT(container_write_header(out.c), 0);
    }
    {
        AudioOutput out(&mmf_muxer, CodecIdentifier::YamahaAdpcm, 22050);
        ASSERT_EQ(container_write_header(out.c), 0);
        // 16512 gate units at 22050 Hz is one past the longest stated length.
        out.write(16512 * 22050 / 500 + 1);
        out.finish();
        EXPECT_LT(out.trailer, 0);
    }
}

void put_le(Bytes &b, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A TTA file at 44100 Hz (frames of 46080 samples) with frames of the given
// sizes, each filled with its own number.
Bytes tta_file(uint32_t samples, const std::vector<uint32_t> &sizes) {
    Bytes f = {'T', 'T', 'A', '1'};
    put_le(f, 1, 2);
    put_le(f, 2, 2);
    put_le(f, 16, 2);
    put_le(f, 44100, 4);
    put_le(f, samples, 4);
    put_le(f, 0, 4);
    for (uint32_t size : sizes) put_le(f, size, 4);
    put_le(f, 0, 4);
    for (size_t i = 0; i < sizes.size(); i++) f.insert(f.end(), sizes[i], static_cast<uint8_t>(i + 1));
    return f;
}

TEST(TtaReadTest, OnePacketPerTableRowAndTheHeaderAsExtraData) {
    // 46081 samples make a second frame of one sample.
    MemoryInput in(tta_file(46081, {300, 7}), &tta_demuxer);
    ASSERT_EQ(in.result, 0);
    const CodecSession *cs = in.c->streams[0]->codec_session;
    EXPECT_EQ(cs->codec_id, CodecIdentifier::Tta);
    EXPECT_EQ(cs->extra_data_size, 22 + 2 * 4 + 4);
    EXPECT_EQ(in.c->streams[0]->seek_index_count, 2);
    std::vector<Bytes> packets;
    for (;;) {
        Packet p{};
        if (container_read_raw_packet(in.c, &p) < 0) break;
        packets.emplace_back(p.payload, p.payload + p.payload_size);
        packet_release(&p);
        ASSERT_LT(packets.size(), 5u);
    }
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0], Bytes(300, 1));
    EXPECT_EQ(packets[1], Bytes(7, 2));
}

// Counts the file cannot hold are refused before anything is reserved for them.
TEST(TtaReadTest, TablesLongerThanTheFileAreRefused) {
    // Two billion samples state a table of 46603 rows the file does not hold.
    MemoryInput in(tta_file(0x7FFFFFF8u, {}), &tta_demuxer);
    EXPECT_LT(in.result, 0);
    Bytes whole = tta_file(46080 * 3, {10, 10, 10});
    MemoryInput cut(Bytes(whole.begin(), whole.begin() + 30), &tta_demuxer);
    EXPECT_LT(cut.result, 0);
}

}  // namespace
