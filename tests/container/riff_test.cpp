// RIFF chunks, BITMAPINFOHEADER and WAVEFORMATEX writers and readers, and the
// codec tag tables. Expected bytes are laid out by hand from the Microsoft
// structure definitions; wave headers are also checked against sox's files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "container/bytestream.h"
#include "container/riff.h"
#include "util/memory.h"
#include "support/test_files.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Id = CodecIdentifier;

// Little-endian byte builder for hand-made records.
struct Le {
    // Left public so that a chain can end in `.b` and yield the bytes themselves, as in
    // `Le{}.u16(1).b`.
    Bytes b;
    // Keeps the low eight bits only; it returns the builder, like the other writers, so calls can
    // be chained.
    Le &u8(unsigned v) {
        b.push_back(uint8_t(v));
        return *this;
    }
    // Low byte first: 44100 is 0xAC44 and goes out as 0x44, 0xAC. The shift binds tighter than the
    // mask, so the high byte is masked after shifting.
    Le &u16(unsigned v) { return u8(v & 0xFF).u8(v >> 8 & 0xFF); }
    Le &u32(uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
    // Stops at the terminating zero and does not write it, so "fmt " adds exactly four bytes.
    Le &chars(const char *t) {
        while (*t) u8(uint8_t(*t++));
        return *this;
    }
    Le &bytes(const Bytes &x) {
        b.insert(b.end(), x.begin(), x.end());
        return *this;
    }
};

// Runs fn against a growing-memory writer and returns what it wrote.
template <typename Fn>
Bytes written(Fn fn) {
    // fn gets the stream by pointer and reports its own results through captured variables, since
    // only the bytes are returned here.
    ByteStream s;
    EXPECT_EQ(bytestream_open_dynamic(&s), 0);
    fn(&s);
    uint8_t *data = nullptr;
    // Closing hands the finished buffer to this function, which copies it and then releases it
    // with memory_free. A count of zero or below gives an empty vector, so a writer that refuses
    // its input shows up as empty output.
    int n = bytestream_close_dynamic(&s, &data);
    Bytes out(data, data + (n > 0 ? n : 0));
    memory_free(data);
    return out;
}

// A zeroed session that frees its extra data.
struct Session {
    CodecSession s{};
    // This object frees whatever extra_data points at. A test that lends it the storage of a
    // vector must set the pointer back to null before the session goes out of scope, or the same
    // memory would be released twice.
    ~Session() { memory_free(s.extra_data); }
    CodecSession *operator->() { return &s; }
    CodecSession *get() { return &s; }
};

// ------------------------------------------------------------------ chunks

TEST(RiffChunk, SizePatchedOnSeekableOutput) {
    // Both start at -1, which no correct run produces, so a value that is not set inside the
    // lambda fails the checks below.
    int64_t after = -1, end_result = -1;
    Bytes out = written([&](ByteStream *s) {
        int64_t riff = riff_start_chunk(s, "RIFF");
        // The returned position is that of the payload: four bytes of tag plus four bytes of size
        // put it at 8. riff_end_chunk needs this value to find the size field just in front of it.
        EXPECT_EQ(riff, 8);
        bytestream_write_chars(s, "WAVE");
        int64_t fmt = riff_start_chunk(s, "fmt ");
        for (int i = 0; i < 10; i++) bytestream_write_u8(s, i);
        // Nested chunks are closed from the inside out, so that the outer size covers the whole
        // inner chunk.
        end_result = riff_end_chunk(s, fmt);
        after = bytestream_tell(s);
        riff_end_chunk(s, riff);
    });
    // 30 is 8 bytes of RIFF header, 4 of "WAVE", 8 of "fmt " header and 10 of payload.
    EXPECT_EQ(end_result, 30);
    EXPECT_EQ(after, 30);  // the stream stays where it was
    // The outer size counts everything behind its own header: 4 + 8 + 10 = 22. The inner one
    // counts only its 10 payload bytes.
    Bytes expected = Le{}.chars("RIFF").u32(22).chars("WAVE").chars("fmt ").u32(10).b;
    for (int i = 0; i < 10; i++) expected.push_back(uint8_t(i));
    EXPECT_EQ(out, expected);
}

// A pipe: the bytes go out as they are, with no seeking back.
struct PipeSink {
    Bytes data;
    // Takes every byte it is offered and reports the full size, so the stream sees no short write.
    static int write(void *o, const uint8_t *buf, int size) {
        auto *p = static_cast<PipeSink *>(o);
        p->data.insert(p->data.end(), buf, buf + size);
        return size;
    }
    // Refuses every request, so a size patch that went through the backend would fail rather than
    // change data already delivered.
    static int64_t seek(void *, int64_t, int) { return ResultCode::NotSeekable; }
};

TEST(RiffChunk, ProvisionalSizeKeptOnStreamedOutput) {
    PipeSink sink;
    // The buffer holds the whole chunk, so a patch inside it would go unnoticed
    // by the backend: the streamed flag alone must prevent it.
    uint8_t buffer[256];
    ByteStream s;
    // &sink comes back as the first argument of both callbacks. There is no read callback because
    // this stream is only written to.
    ASSERT_EQ(bytestream_init(&s, buffer, sizeof buffer, 1, &sink, nullptr, PipeSink::write, PipeSink::seek), 0);
    // Must be set before the chunk is opened and closed, since it is what tells the writer not to
    // go back.
    s.streamed = 1;
    int64_t start = riff_start_chunk(&s, "LIST");
    bytestream_write_chars(&s, "abcdef");
    // The end position is still reported without patching: 8 bytes of header plus 6 of payload.
    EXPECT_EQ(riff_end_chunk(&s, start), 14);
    // The 14 bytes fit in the 256-byte buffer, so the sink may hold nothing until the flush.
    // Comparing sink.data earlier would miss them.
    bytestream_flush(&s);
    EXPECT_EQ(bytestream_get_error(&s), 0);
    // The size field stays 0 although the payload has 6 bytes.
    EXPECT_EQ(sink.data, Le{}.chars("LIST").u32(0).chars("abcdef").b);
}

// -------------------------------------------------------- wave header writing

struct WaveWriteCase {
    const char *name;
    int32_t codec_id;
    uint32_t tag;
    int channels, sample_rate, bit_rate, block_align, samples_per_frame;
    // Lent to the session as its extra data; empty leaves the session's pointer null.
    Bytes extra;
    // The number of header bytes written, or -1 when the writer refuses the session, in which case
    // expected is empty.
    int result;
    Bytes expected;
};

// The rows with bit rate and block align 0 show what the writer derives for PCM. For 16-bit stereo
// the align is 2 channels * 2 bytes = 4 and the byte rate 44100 * 4 = 176400; for 24-bit stereo at
// 48000 they are 6 and 288000. Compressed codecs take the byte rate from the session's bit rate
// instead, so mp3 at 128000 gives 16000, and MicrosoftAdpcm with bit rate 0 gives 0.
std::vector<WaveWriteCase> wave_write_cases() {
    // A header without extension is 16 bytes. With one it is 18 plus the extension, whose length
    // stands in the last two of those 18: mp3 gives 18 + 12 = 30, mp2 gives 18 + 22 = 40, and
    // ImaAdpcmWav gives 18 + 2 = 20. Three bytes of extra data are followed by a zero, so the
    // result is 22 while the length field still says 3. The extra data of 65536 bytes is one more
    // than that 16-bit field can express.
    return {
        {"pcm16 stereo",
         Id::Pcm16Le,
         1,
         2,
         44100,
         0,
         0,
         0,
         {},
         16,
         Le{}.u16(1).u16(2).u32(44100).u32(176400).u16(4).u16(16).b},
        {"pcm8 mono",
         Id::Pcm8Unsigned,
         1,
         1,
         8000,
         0,
         0,
         0,
         {},
         16,
         Le{}.u16(1).u16(1).u32(8000).u32(8000).u16(1).u16(8).b},
        {"pcm24 stereo",
         Id::Pcm24Le,
         1,
         2,
         48000,
         0,
         0,
         0,
         {},
         16,
         Le{}.u16(1).u16(2).u32(48000).u32(288000).u16(6).u16(24).b},
        {"mu-law keeps the bit rate",
         Id::PcmMuLaw,
         7,
         1,
         8000,
         64000,
         0,
         0,
         {},
         16,
         Le{}.u16(7).u16(1).u32(8000).u32(8000).u16(1).u16(8).b},
        {"mp3",
         Id::Mp3,
         0x55,
         2,
         44100,
         128000,
         0,
         1152,
         {},
         30,
         Le{}.u16(0x55)
             .u16(2)
             .u32(44100)
             .u32(16000)
             .u16(1152)
             .u16(0)
             .u16(12)
             .u16(1)
             .u32(2)
             .u16(1152)
             .u16(1)
             .u16(1393)
             .b},
        {"mp2 stereo",
         Id::Mp2,
         0x50,
         2,
         48000,
         192000,
         0,
         1152,
         {},
         40,
         Le{}.u16(0x50)
             .u16(2)
             .u32(48000)
             .u32(24000)
             .u16(1152)
             .u16(0)
             .u16(22)
             .u16(2)
             .u32(192000)
             .u16(1)
             .u16(0)
             .u16(1)
             .u16(16)
             .u32(0)
             .u32(0)
             .b},
        {"mp2 mono",
         Id::Mp2,
         0x50,
         1,
         32000,
         64000,
         0,
         1152,
         {},
         40,
         Le{}.u16(0x50)
             .u16(1)
             .u32(32000)
             .u32(8000)
             .u16(1152)
             .u16(0)
             .u16(22)
             .u16(2)
             .u32(64000)
             .u16(8)
             .u16(0)
             .u16(1)
             .u16(16)
             .u32(0)
             .u32(0)
             .b},
        {"ima adpcm",
         Id::ImaAdpcmWav,
         0x11,
         1,
         8000,
         32440,
         256,
         505,
         {},
         20,
         Le{}.u16(0x11).u16(1).u32(8000).u32(4055).u16(256).u16(4).u16(2).u16(505).b},
        {"gsm: 65-byte blocks of 320 samples",
         Id::MicrosoftGsm,
         0x31,
         1,
         8000,
         13000,
         0,
         320,
         {},
         20,
         Le{}.u16(0x31).u16(1).u32(8000).u32(1625).u16(65).u16(0).u16(2).u16(320).b},
        {"g726 block align 1",
         Id::G726Adpcm,
         0x45,
         1,
         8000,
         32000,
         0,
         0,
         {},
         16,
         Le{}.u16(0x45).u16(1).u32(8000).u32(4000).u16(1).u16(4).b},
        {"odd extra data padded",
         Id::WmaV2,
         0x161,
         2,
         44100,
         128000,
         2973,
         0,
         {9, 8, 7},
         22,
         Le{}.u16(0x161).u16(2).u32(44100).u32(16000).u16(2973).u16(16).u16(3).u8(9).u8(8).u8(7).u8(0).b},
        {"even extra data",
         Id::MicrosoftAdpcm,
         2,
         1,
         22050,
         0,
         512,
         0,
         {1, 2},
         20,
         Le{}.u16(2).u16(1).u32(22050).u32(0).u16(512).u16(4).u16(2).u8(1).u8(2).b},
        {"tag 0 refused", Id::Pcm16Le, 0, 2, 44100, 0, 0, 0, {}, -1, {}},
        {"tag above 16 bits refused", Id::Pcm16Le, 0x10000, 2, 44100, 0, 0, 0, {}, -1, {}},
        {"extra data beyond 16 bits refused", Id::WmaV2, 0x161, 2, 44100, 0, 0, 0, Bytes(65536, 1), -1, {}},
    };
}

TEST(RiffWaveHeader, WritesRecordsByCodec) {
    for (const WaveWriteCase &c : wave_write_cases()) {
        SCOPED_TRACE(c.name);
        Session session;
        session->codec_id = c.codec_id;
        session->codec_tag = c.tag;
        session->channels = c.channels;
        session->sample_rate = c.sample_rate;
        session->bit_rate = c.bit_rate;
        session->block_align = c.block_align;
        session->samples_per_frame = c.samples_per_frame;
        // A local copy, because the case is const while extra_data needs a pointer to writable
        // bytes.
        Bytes extra = c.extra;
        if (!extra.empty()) {
            session->extra_data = extra.data();
            session->extra_data_size = int(extra.size());
        }
        int result = 0;
        // The header size travels out through the captured result, and the bytes come back from
        // written().
        Bytes out = written([&](ByteStream *s) { result = riff_write_wave_header(s, session.get()); });
        // Ends the loan before the session's destructor would try to free the vector's storage.
        session->extra_data = nullptr;
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(out, c.expected);
        // Refused cases return -1, which cannot be compared with a byte count; for them the check
        // against the empty expected vector is enough.
        if (c.result > 0) {
            EXPECT_EQ(int(out.size()), c.result);
        }
    }
}

// -------------------------------------------------------- wave header reading

struct WaveReadCase {
    const char *name;
    // The raw chunk payload, without the "fmt " tag and size in front of it.
    Bytes chunk;
    int64_t size;  // the size the caller hands over (the chunk's length)
    int result;
    uint32_t codec_tag;
    int32_t codec_id;
    int bits, channels, sample_rate, bit_rate, block_align;
    // What must be left in extra_data after parsing, which is not always the whole extension in
    // the chunk.
    Bytes extra;
};

// The 16-byte base record: 2 + 2 + 4 + 4 + 2 + 2. The fourth argument is in bytes per second,
// while the session stores bits per second.
Bytes fmt16(unsigned tag, unsigned channels, uint32_t rate, uint32_t byte_rate, unsigned align, unsigned bits) {
    return Le{}.u16(tag).u16(channels).u32(rate).u32(byte_rate).u16(align).u16(bits).b;
}

// Builds 40 bytes: the 16-byte base, the 2-byte extension length, then 22 bytes made of the valid
// bits (2), a 32-bit field (4) and the 16-byte subformat. The plain wave tag sits in the first
// four bytes of the subformat. extension is written as given and adds no bytes, so a caller that
// passes more than 22 has to append the rest itself.
Bytes extensible(unsigned channels, uint32_t rate, unsigned align, unsigned container_bits, unsigned extension,
                 unsigned valid_bits, uint32_t sub_tag) {
    return Le{}
        .bytes(fmt16(0xFFFE, channels, rate, rate * align, align, container_bits))
        .u16(extension)
        .u16(valid_bits)
        .u32(3)
        .u32(sub_tag)
        .u16(0x0000)
        .u16(0x0010)
        .u8(0x80)
        .u8(0)
        .u8(0)
        .u8(0xAA)
        .u8(0)
        .u8(0x38)
        .u8(0x9B)
        .u8(0x71)
        .b;
}

// n must not exceed b.size(), as nothing checks it.
Bytes head(const Bytes &b, size_t n) { return Bytes(b.begin(), b.begin() + long(n)); }

// The expected bit rate is eight times the stored byte rate: 176400 gives 1411200. Without a
// readable bit count the reader assumes 8 bits, so the 14- and 15-byte PCM chunks come out as
// Pcm8Unsigned. The extension is limited by the chunk: with 22 bytes and a claimed length of 100,
// only 22 - 18 = 4 bytes are kept. If the claim is smaller than the room, the remainder is
// skipped.
std::vector<WaveReadCase> wave_read_cases() {
    // For tag 0xFFFE the reader takes 22 bytes of the extension for itself, and only what follows
    // becomes extra data: a length of 24 leaves 2 bytes. The valid bits replace the container's
    // bit count, so 24 of 32 gives Pcm24Le with a block align of 8. In the 30-byte chunk just 12
    // extension bytes remain, too few to interpret, so they are kept raw, the bit count stays 16
    // and the codec stays None.
    Bytes pcm = fmt16(1, 2, 44100, 176400, 4, 16);
    return {
        {"waveformat 14 bytes: 8 bits", head(pcm, 14), 14, 0, 1, Id::Pcm8Unsigned, 8, 2, 44100, 1411200, 4, {}},
        {"15 bytes: no room for the bit count",
         Le{}.bytes(head(pcm, 14)).u8(0x55).b,
         15,
         0,
         1,
         Id::Pcm8Unsigned,
         8,
         2,
         44100,
         1411200,
         4,
         {}},
        {"16 bytes", pcm, 16, 0, 1, Id::Pcm16Le, 16, 2, 44100, 1411200, 4, {}},
        {"17 bytes: tail skipped", Le{}.bytes(pcm).u8(0x77).b, 17, 0, 1, Id::Pcm16Le, 16, 2, 44100, 1411200, 4, {}},
        {"18 bytes, no extension", Le{}.bytes(pcm).u16(0).b, 18, 0, 1, Id::Pcm16Le, 16, 2, 44100, 1411200, 4, {}},
        {"extension size beyond an 18-byte chunk",
         Le{}.bytes(pcm).u16(10).b,
         18,
         0,
         1,
         Id::Pcm16Le,
         16,
         2,
         44100,
         1411200,
         4,
         {}},
        {"extension of 2",
         Le{}.bytes(fmt16(0x11, 1, 8000, 4055, 256, 4)).u16(2).u16(505).b,
         20,
         0,
         0x11,
         Id::ImaAdpcmWav,
         4,
         1,
         8000,
         32440,
         256,
         {0xF9, 0x01}},
        {"extension size cut to the chunk",
         Le{}.bytes(fmt16(2, 1, 8000, 4096, 256, 4)).u16(100).u32(0x04030201).b,
         22,
         0,
         2,
         Id::MicrosoftAdpcm,
         4,
         1,
         8000,
         32768,
         256,
         {1, 2, 3, 4}},
        {"extension shorter than the chunk: rest skipped",
         Le{}.bytes(fmt16(2, 1, 8000, 4096, 256, 4)).u16(2).u16(0x0201).u32(0).b,
         24,
         0,
         2,
         Id::MicrosoftAdpcm,
         4,
         1,
         8000,
         32768,
         256,
         {1, 2}},
        {"extensible 24 of 32 bits",
         extensible(2, 48000, 8, 32, 22, 24, 1),
         40,
         0,
         0xFFFE,
         Id::Pcm24Le,
         24,
         2,
         48000,
         3072000,
         8,
         {}},
        {"extensible 16-bit six channels",
         extensible(6, 8000, 12, 16, 22, 16, 1),
         40,
         0,
         0xFFFE,
         Id::Pcm16Le,
         16,
         6,
         8000,
         768000,
         12,
         {}},
        {"extensible with bytes behind the subformat",
         Le{}.bytes(extensible(1, 8000, 2, 16, 24, 16, 1)).u16(0xBEEF).b,
         42,
         0,
         0xFFFE,
         Id::Pcm16Le,
         16,
         1,
         8000,
         128000,
         2,
         {0xEF, 0xBE}},
        {"extensible cut short by the chunk",
         head(extensible(1, 8000, 2, 16, 22, 24, 1), 30),
         30,
         0,
         0xFFFE,
         Id::None,
         16,
         1,
         8000,
         128000,
         2,
         {24, 0, 3, 0, 0, 0, 1, 0, 0, 0, 0, 0}},
        {"shorter than 14 refused", head(pcm, 12), 12, ResultCode::Invalid, 0, 0, 0, 0, 0, 0, 0, {}},
    };
}

TEST(RiffWaveHeader, ReadsHandMadeHeadersAndConsumesTheChunk) {
    // Stands right behind the chunk, so reading one byte too many or too few shows up when it is
    // read back.
    const Bytes sentinel = {'N', 'E', 'X', 'T'};
    for (const WaveReadCase &c : wave_read_cases()) {
        SCOPED_TRACE(c.name);
        Bytes file = c.chunk;
        file.insert(file.end(), sentinel.begin(), sentinel.end());
        ByteStream s;
        ASSERT_EQ(bytestream_init_memory(&s, file.data(), int(file.size()), 0), 0);
        Session session;
        // c.size excludes the sentinel: the reader must stop by the size it is given and not by
        // the end of the input.
        EXPECT_EQ(riff_read_wave_header(&s, session.get(), c.size), c.result);
        // A chunk that is too short is refused before anything is consumed, so the stream is still
        // at 0. The session was not filled in, and the remaining checks do not apply.
        if (c.result < 0) {
            EXPECT_EQ(bytestream_tell(&s), 0);
            continue;
        }
        EXPECT_EQ(bytestream_tell(&s), c.size);
        // codec_tag_make puts its first character in the lowest byte, which matches a
        // little-endian read of the same four characters.
        EXPECT_EQ(bytestream_read_u32le(&s), codec_tag_make('N', 'E', 'X', 'T'));
        EXPECT_EQ(session->media_type, MediaType::Audio);
        EXPECT_EQ(session->codec_tag, c.codec_tag);
        EXPECT_EQ(session->codec_id, c.codec_id);
        EXPECT_EQ(session->bits_per_sample, c.bits);
        EXPECT_EQ(session->channels, c.channels);
        EXPECT_EQ(session->sample_rate, c.sample_rate);
        EXPECT_EQ(session->bit_rate, c.bit_rate);
        EXPECT_EQ(session->block_align, c.block_align);
        // With no extension this is a null pointer plus 0, which gives an empty vector.
        Bytes extra(session->extra_data, session->extra_data + session->extra_data_size);
        EXPECT_EQ(extra, c.extra);
        // The buffer extends past extra_data_size by at least eight zero bytes, which are not
        // counted in the size. An allocation of exactly extra_data_size bytes would break this.
        if (session->extra_data) {
            for (int i = 0; i < 8; i++) EXPECT_EQ(session->extra_data[session->extra_data_size + i], 0);
        }
    }
}

TEST(RiffWaveHeader, ExtensionPastTheInputReadsNoFurther) {
    // A chunk that claims 60 bytes of extension but the file ends after 3.
    Bytes file = Le{}.bytes(fmt16(2, 1, 8000, 4096, 256, 4)).u16(60).u8(1).u8(2).u8(3).b;
    ByteStream s;
    ASSERT_EQ(bytestream_init_memory(&s, file.data(), int(file.size()), 0), 0);
    Session session;
    // 78 is the 18-byte header plus the claimed 60. The call still succeeds, and the size is
    // lowered to the 3 bytes that were really read.
    EXPECT_EQ(riff_read_wave_header(&s, session.get(), 78), 0);
    EXPECT_EQ(session->extra_data_size, 3);
    EXPECT_EQ(Bytes(session->extra_data, session->extra_data + 3), (Bytes{1, 2, 3}));
}

TEST(RiffWaveHeader, RoundTrip) {
    // A block align is not among the fields, so every header here depends on the writer deriving
    // one for the codec.
    struct Case {
        int32_t id;
        int channels, rate, bit_rate, spf;
        Bytes extra;
    };
    const Case cases[] = {
        {Id::Pcm16Le, 2, 44100, 0, 0, {}},
        {Id::Pcm24Le, 1, 96000, 0, 0, {}},
        {Id::Pcm32Le, 2, 48000, 0, 0, {}},
        {Id::Pcm8Unsigned, 1, 11025, 0, 0, {}},
        {Id::PcmALaw, 2, 8000, 128000, 0, {}},
        {Id::Mp3, 2, 44100, 128000, 1152, {}},
        {Id::Mp2, 1, 48000, 64000, 1152, {}},
        {Id::ImaAdpcmWav, 2, 22050, 176400, 1017, {}},
        {Id::WmaV1, 2, 44100, 64000, 0, {1, 2, 3, 4, 5}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        Session in;
        in->codec_id = c.id;
        // Going through the table ties the two directions together: the id found when reading must
        // be the one whose tag was written.
        in->codec_tag = riff_find_wave_tag(c.id);
        in->channels = c.channels;
        in->sample_rate = c.rate;
        in->bit_rate = c.bit_rate;
        in->samples_per_frame = c.spf;
        Bytes extra = c.extra;
        if (!extra.empty()) {
            in->extra_data = extra.data();
            in->extra_data_size = int(extra.size());
        }
        int size = 0;
        Bytes out = written([&](ByteStream *s) { size = riff_write_wave_header(s, in.get()); });
        in->extra_data = nullptr;
        // A refused header returns -1, and its size could not be passed on as a chunk length
        // below.
        ASSERT_GT(size, 0);
        ByteStream s;
        ASSERT_EQ(bytestream_init_memory(&s, out.data(), int(out.size()), 0), 0);
        Session back;
        // The size returned by the writer serves as the chunk length for the reader, so the two
        // must agree on whether padding counts.
        ASSERT_EQ(riff_read_wave_header(&s, back.get(), size), 0);
        // The bit rate is not compared: the PCM rows start from 0, while the reader fills in eight
        // times the written byte rate.
        EXPECT_EQ(back->codec_id, c.id);
        EXPECT_EQ(back->codec_tag, in->codec_tag);
        EXPECT_EQ(back->channels, c.channels);
        EXPECT_EQ(back->sample_rate, c.rate);
        // For the five bytes of WmaV1 this is 18 + 5 + 1 = 24, so the pad byte is consumed too.
        EXPECT_EQ(bytestream_tell(&s), size);
        if (!c.extra.empty()) {
            // The odd pad byte written behind the extra data is not part of it.
            ASSERT_GE(back->extra_data_size, int(c.extra.size()));
            EXPECT_EQ(Bytes(back->extra_data, back->extra_data + c.extra.size()), c.extra);
        }
    }
}

// A stream copied from an extensible header keeps tag 0xFFFE, which has no
// meaning without the extension this writer never adds: the plain tag of the
// codec is written instead.
TEST(RiffWaveHeader, ExtensibleTagIsWrittenAsThePlainOne) {
    Session session;
    session->codec_tag = 0xFFFE;
    session->codec_id = Id::Pcm24Le;
    session->channels = 2;
    session->sample_rate = 48000;
    session->block_align = 6;
    session->bits_per_sample = 24;
    int size = 0;
    Bytes out = written([&](ByteStream *s) { size = riff_write_wave_header(s, session.get()); });
    EXPECT_EQ(size, 16);
    // Tag 1 with 24 bits, and a byte rate of 48000 * 6 = 288000.
    EXPECT_EQ(out, Le{}.u16(1).u16(2).u32(48000).u32(288000).u16(6).u16(24).b);

    session->codec_id = Id::None;  // no plain tag to fall back on
    out = written([&](ByteStream *s) { size = riff_write_wave_header(s, session.get()); });
    EXPECT_EQ(size, -1);
    // The refusal comes before the first byte, so no partial header is left in the output.
    EXPECT_TRUE(out.empty());
}

// Finds the "fmt " chunk of a RIFF WAVE file; empty when there is none.
Bytes fmt_chunk(const Bytes &file) {
    // Skips "RIFF", the file size and "WAVE", four bytes each.
    size_t pos = 12;
    // The eight bytes of tag and size must fit before they are read.
    while (pos + 8 <= file.size()) {
        // The top byte is widened to uint32_t before the shift, because as a plain int a value of
        // 0x80 or more would reach the sign bit.
        uint32_t size = file[pos + 4] | file[pos + 5] << 8 | file[pos + 6] << 16 | uint32_t(file[pos + 7]) << 24;
        // The chunk is returned only if its whole payload lies within the file; the payload starts
        // 8 bytes behind pos.
        if (std::memcmp(&file[pos], "fmt ", 4) == 0 && pos + 8 + size <= file.size())
            return Bytes(file.begin() + long(pos) + 8, file.begin() + long(pos + 8 + size));
        // RIFF chunks begin at even offsets, so an odd size is followed by one pad byte it does
        // not count: a size of 5 advances by 8 + 5 + 1 = 14.
        pos += 8 + size + (size & 1);
    }
    return {};
}

struct SoxCase {
    // The sox format options, placed in front of the output path.
    const char *options;
    uint32_t codec_tag;
    int32_t codec_id;
    int bits, channels, block_align;
    int extra_size;
    bool same_when_written;  // our writer gives sox's bytes back
    int samples_per_frame;   // what our writer needs for that
};

TEST(RiffWaveHeader, ReadsAndWritesHeadersLikeSox) {
    if (!test_support::have_program("sox")) GTEST_SKIP() << "sox is not installed";
    // The rows with tag 0xFFFE expect no extra data, since the reader consumes their 22-byte
    // extension. A false in same_when_written only skips the writing half of the test; it does not
    // claim that the bytes differ.
    const SoxCase cases[] = {
        {"-b 16 -e signed -c 2", 1, Id::Pcm16Le, 16, 2, 4, 0, true, 0},
        {"-b 8 -e unsigned -c 1", 1, Id::Pcm8Unsigned, 8, 1, 1, 0, true, 0},
        {"-b 24 -e signed -c 2", 0xFFFE, Id::Pcm24Le, 24, 2, 6, 0, false, 0},
        {"-b 32 -e signed -c 1", 0xFFFE, Id::Pcm32Le, 32, 1, 4, 0, false, 0},
        {"-b 16 -e signed -c 6", 0xFFFE, Id::Pcm16Le, 16, 6, 12, 0, false, 0},
        {"-e u-law -c 1", 7, Id::PcmMuLaw, 8, 1, 1, 0, false, 0},
        {"-e a-law -c 2", 6, Id::PcmALaw, 8, 2, 2, 0, false, 0},
        {"-e ima-adpcm -c 1", 0x11, Id::ImaAdpcmWav, 4, 1, 256, 2, true, 505},
        {"-e ms-adpcm -c 2", 2, Id::MicrosoftAdpcm, 4, 2, 512, 32, false, 0},
        {"-e gsm -c 1", 0x31, Id::MicrosoftGsm, 0, 1, 65, 2, true, 320},
    };
    const std::string dir = test_support::make_temp_dir("riff_sox");
    ASSERT_FALSE(dir.empty());
    for (const SoxCase &c : cases) {
        SCOPED_TRACE(c.options);
        std::string path = dir + "/t.wav";
        // -n makes sox generate its own input, here 0.05 s of a 440 Hz sine at 8000 Hz. Each round
        // overwrites the same file.
        std::string command = std::string("sox -n -r 8000 ") + c.options + " " + path +
                              " synth 0.05 sine 440 2>/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0);
        Bytes file = test_support::read_file(path);
        Bytes fmt = fmt_chunk(file);
        // An empty result means no complete "fmt " chunk was found, which leaves nothing to parse.
        ASSERT_FALSE(fmt.empty());

        ByteStream s;
        ASSERT_EQ(bytestream_init_memory(&s, fmt.data(), int(fmt.size()), 0), 0);
        Session session;
        ASSERT_EQ(riff_read_wave_header(&s, session.get(), int64_t(fmt.size())), 0);
        // Even for headers with an extension, the whole chunk must be consumed.
        EXPECT_EQ(bytestream_tell(&s), int64_t(fmt.size()));
        EXPECT_EQ(session->codec_tag, c.codec_tag);
        EXPECT_EQ(session->codec_id, c.codec_id);
        EXPECT_EQ(session->bits_per_sample, c.bits);
        EXPECT_EQ(session->channels, c.channels);
        EXPECT_EQ(session->sample_rate, 8000);
        EXPECT_EQ(session->block_align, c.block_align);
        EXPECT_EQ(session->extra_data_size, c.extra_size);

        if (c.same_when_written) {
            // Needed for the extension: 505 for ImaAdpcmWav and 320 for MicrosoftGsm are the
            // values written into its two bytes.
            session->samples_per_frame = c.samples_per_frame;
            // Remembers the buffer allocated by the reader, since the pointer may be cleared for
            // the write below.
            uint8_t *extra = session->extra_data;
            int extra_size = session->extra_data_size;
            // Our writer derives the fixed extensions itself.
            if (c.samples_per_frame) session->extra_data = nullptr, session->extra_data_size = 0;
            Bytes ours = written([&](ByteStream *w) { riff_write_wave_header(w, session.get()); });
            // Puts the buffer back so that the session's destructor frees it.
            session->extra_data = extra;
            session->extra_data_size = extra_size;
            EXPECT_EQ(ours, fmt);
        }
    }
    // The file goes first, because a directory can only be removed once it is empty.
    std::remove((dir + "/t.wav").c_str());
    std::remove(dir.c_str());
}

// ------------------------------------------------------------ bitmap header

TEST(RiffBitmapHeader, WritesTheRecordAndPadsOddExtraData) {
    // bits_per_sample is left at 0, for which the writer puts 24 into the record.
    Session session;
    session->width = 320;
    session->height = 240;
    session->codec_tag = codec_tag_make('X', 'V', 'I', 'D');
    Bytes extra = {0xA, 0xB, 0xC};
    session->extra_data = extra.data();
    session->extra_data_size = 3;
    Bytes out = written([&](ByteStream *s) { riff_write_bitmap_header(s, session.get()); });
    session->extra_data = nullptr;
    // The header size is 40 + 3 = 43 and leaves out the zero added behind the odd extra data, so
    // 44 bytes are written. The image size follows from the 24 bits: 320 * 240 pixels of 3 bytes.
    Bytes expected = Le{}.u32(43)
                         .u32(320)
                         .u32(240)
                         .u16(1)
                         .u16(24)
                         .chars("XVID")
                         .u32(320 * 240 * 3)
                         .u32(0)
                         .u32(0)
                         .u32(0)
                         .u32(0)
                         .u8(0xA)
                         .u8(0xB)
                         .u8(0xC)
                         .u8(0)
                         .b;
    EXPECT_EQ(out, expected);

    // An explicit bit count is written as it is. With no extra data, both the record and its size
    // field shrink to 40.
    session->bits_per_sample = 12;
    session->extra_data_size = 0;
    out = written([&](ByteStream *s) { riff_write_bitmap_header(s, session.get()); });
    EXPECT_EQ(out.size(), 40u);
    EXPECT_EQ(out[0], 40);
    // The bit count starts at offset 14, behind size, width and height (4 each) and the 2-byte
    // plane count.
    EXPECT_EQ(out[14], 12);
}

TEST(RiffBitmapHeader, RoundTripWithExtraData) {
    Session in;
    in->width = 176;
    in->height = 144;
    in->bits_per_sample = 8;
    in->codec_tag = codec_tag_make('c', 'v', 'i', 'd');
    Bytes extra = {1, 2, 3, 4, 5, 6};
    in->extra_data = extra.data();
    in->extra_data_size = int(extra.size());
    Bytes out = written([&](ByteStream *s) { riff_write_bitmap_header(s, in.get()); });
    in->extra_data = nullptr;
    // The record is 40 + 6 = 46 bytes, even and so without padding, which puts the marker directly
    // behind it.
    out.insert(out.end(), {'N', 'E', 'X', 'T'});
    ByteStream s;
    ASSERT_EQ(bytestream_init_memory(&s, out.data(), int(out.size()), 0), 0);
    Session back;
    // The chunk length is what makes the last 6 bytes extra data: 46 - 40.
    ASSERT_EQ(riff_read_bitmap_header(&s, back.get(), 46), 0);
    EXPECT_EQ(back->media_type, MediaType::Video);
    EXPECT_EQ(back->width, 176);
    EXPECT_EQ(back->height, 144);
    EXPECT_EQ(back->bits_per_sample, 8);
    EXPECT_EQ(back->codec_tag, in->codec_tag);
    EXPECT_EQ(back->codec_id, Id::Cinepak);
    EXPECT_EQ(Bytes(back->extra_data, back->extra_data + back->extra_data_size), extra);
    // As with wave headers, zero bytes follow the extra data and are not counted in its size.
    for (int i = 0; i < 8; i++) EXPECT_EQ(back->extra_data[6 + i], 0);
    EXPECT_EQ(bytestream_read_u32le(&s), codec_tag_make('N', 'E', 'X', 'T'));
}

// The 2000 in the record has no influence on the result; the chunk size passed by the caller
// decides how much is read.
TEST(RiffBitmapHeader, UntrustedSizes) {
    // The record claims 2000 bytes of header; the chunk holds 44.
    Bytes record = Le{}.u32(2000)
                       .u32(64)
                       .u32(48)
                       .u16(1)
                       .u16(24)
                       .chars("MJPG")
                       .u32(0)
                       .u32(0)
                       .u32(0)
                       .u32(0)
                       .u32(0)
                       .u8(1)
                       .u8(2)
                       .u8(3)
                       .u8(4)
                       .chars("NEXT")
                       .b;
    // position is where the stream must stand afterwards; -1 means that it is not checked.
    struct Case {
        const char *name;
        int64_t chunk;
        int result;
        int extra;
        int64_t position;
    };
    // The input is 48 bytes long: 40 of record, 4 of extra data and the 4 of "NEXT". A chunk of
    // 200 would need 160 bytes of extra data where only 8 are left, and is refused rather than
    // shortened, unlike the wave reader. A size of 2^40 does not fit in an int and must be refused
    // before it is narrowed.
    const Case cases[] = {
        {"chunk decides the extra data", 44, 0, 4, 44},
        {"no extra data", 40, 0, 0, 40},
        {"shorter than the record", 39, ResultCode::Invalid, 0, 0},
        {"extra data past the input", 200, ResultCode::Invalid, 0, -1},
        {"absurd chunk size", int64_t{1} << 40, ResultCode::Invalid, 0, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ByteStream s;
        ASSERT_EQ(bytestream_init_memory(&s, record.data(), int(record.size()), 0), 0);
        Session session;
        EXPECT_EQ(riff_read_bitmap_header(&s, session.get(), c.chunk), c.result);
        // Holds for failures too: a refused header leaves a size of 0 and a null pointer, never a
        // size without a buffer.
        EXPECT_EQ(session->extra_data_size, c.extra);
        if (c.extra == 0) {
            EXPECT_EQ(session->extra_data, nullptr);
        }
        if (c.position >= 0) {
            EXPECT_EQ(bytestream_tell(&s), c.position);
        }
        // The other fields are only meaningful after success.
        if (c.result == 0) {
            EXPECT_EQ(session->codec_id, Id::Mjpeg);
            EXPECT_EQ(session->width, 64);
        }
    }
}

// -------------------------------------------------------------- tag tables

TEST(RiffTags, TablesStartWithTheirStatedRows) {
    EXPECT_EQ(riff_bitmap_codec_tags[0].codec_id, Id::H264);
    EXPECT_EQ(riff_wave_codec_tags[0].codec_id, Id::Mp2);
    int pcm16_rows = 0;
    // A row with codec id 0 ends the table. The comparison adds 1 for each matching row.
    for (const CodecTagEntry *e = riff_wave_codec_tags; e->codec_id; e++) pcm16_rows += e->codec_id == Id::Pcm16Le;
    EXPECT_EQ(pcm16_rows, 1);
    // Reading PCM gives the 16-bit codec, whatever other PCM rows follow.
    EXPECT_EQ(riff_find_wave_id(1), Id::Pcm16Le);
}

TEST(RiffTags, Lookups) {
    struct IdCase {
        uint32_t tag;
        int32_t bitmap_id;
    };
    // Matching ignores case in both directions: 'h264' finds an upper-case row and 'DVSD' a
    // lower-case one. Where several rows share a tag, the first one wins. Tag 0 is a real entry
    // here and means RawVideo, while an unknown tag gives None.
    const IdCase id_cases[] = {
        {codec_tag_make('H', '2', '6', '4'), Id::H264},
        {codec_tag_make('h', '2', '6', '4'), Id::H264},
        {codec_tag_make('x', 'v', 'i', 'd'), Id::Mpeg4Part2},  // before the library encoder's row
        {codec_tag_make('D', 'V', 'S', 'D'), Id::DvVideo},     // table row in lower case
        {codec_tag_make('d', 'i', 'v', '3'), Id::MsMpeg4V3},
        {codec_tag_make('C', 'V', 'I', 'D'), Id::Cinepak},
        {codec_tag_make('D', 'V', 'R', ' '), Id::Mpeg2Video},
        {0, Id::RawVideo},
        {1, Id::MicrosoftRle},
        {codec_tag_make('Q', 'Q', 'Q', 'Q'), Id::None},
        // The H.263 family and MPEG-4 Part 2 under the codes their producers write.
        {codec_tag_make('X', 'V', 'I', 'D'), Id::Mpeg4Part2},
        {codec_tag_make('D', 'I', 'V', 'X'), Id::Mpeg4Part2},
        {codec_tag_make('d', 'x', '5', '0'), Id::Mpeg4Part2},
        {codec_tag_make('M', 'P', '4', 'V'), Id::Mpeg4Part2},
        {codec_tag_make('F', 'M', 'P', '4'), Id::Mpeg4Part2},
        {codec_tag_make('3', 'I', 'V', '2'), Id::Mpeg4Part2},
        {codec_tag_make('H', '2', '6', '3'), Id::H263},
        {codec_tag_make('U', '2', '6', '3'), Id::H263},
        {codec_tag_make('I', '2', '6', '3'), Id::IntelH263},
        {codec_tag_make('F', 'L', 'V', '1'), Id::FlashH263},
        {codec_tag_make('H', '2', '6', '1'), Id::H261},
    };
    // The failing tag is printed in hex, where its character codes can be recognised.
    for (const IdCase &c : id_cases) EXPECT_EQ(riff_find_bitmap_id(c.tag), c.bitmap_id) << std::hex << c.tag;

    EXPECT_EQ(riff_find_bitmap_tag(Id::H264), codec_tag_make('H', '2', '6', '4'));
    // The mapping is not reversible: this codec shares 'XVID' with Mpeg4Part2, and reading that
    // tag gives Mpeg4Part2.
    EXPECT_EQ(riff_find_bitmap_tag(Id::Mpeg4Part2Library), codec_tag_make('X', 'V', 'I', 'D'));
    // 0 is the answer for a codec the bitmap table cannot name, although 0 is also accepted as a
    // tag in the other direction.
    EXPECT_EQ(riff_find_bitmap_tag(Id::Vorbis), 0u);
    EXPECT_EQ(riff_find_wave_tag(Id::Mp3), 0x55u);
    // Every PCM width is written under tag 1, so the tag alone cannot bring Pcm24Le back; that
    // takes the bit count as well.
    EXPECT_EQ(riff_find_wave_tag(Id::Pcm24Le), 1u);
    EXPECT_EQ(riff_find_wave_tag(Id::Ac3), 0x2000u);
    EXPECT_EQ(riff_find_wave_id(0x2000), Id::Ac3);
    // The extensible tag has no row of its own. The codec has to come from the subformat inside
    // the header.
    EXPECT_EQ(riff_find_wave_id(0xFFFE), Id::None);

    struct WaveCase {
        uint32_t tag;
        int bits;
        int32_t id;
    };
    // The bit count refines the result only for PCM: tag 1 with 24 gives Pcm24Le, but 0x55 with 8
    // is still Mp3. A bit count of 0 leaves the plain table answer, Pcm16Le.
    const WaveCase wave_cases[] = {
        {1, 8, Id::Pcm8Unsigned}, {1, 16, Id::Pcm16Le}, {1, 24, Id::Pcm24Le},       {1, 32, Id::Pcm32Le},
        {1, 0, Id::Pcm16Le},      {0x55, 0, Id::Mp3},   {0x11, 4, Id::ImaAdpcmWav}, {0x55, 8, Id::Mp3},
    };
    for (const WaveCase &c : wave_cases) EXPECT_EQ(riff_find_wave_codec_id(c.tag, c.bits), c.id);
}

TEST(RiffTags, ListsTakeTheFirstNonZeroTag) {
    // The two Mp3 rows, one with tag 0 and one with 0x99, separate the two search directions. The
    // row with Id::None ends the table.
    static const CodecTagEntry own[] = {{Id::H264, codec_tag_make('a', 'v', 'c', '1')},
                                        {Id::Mp3, 0},
                                        {Id::Mp3, 0x99},
                                        {Id::None, 0}};
    // Lists are searched in this order, and the null pointer ends them.
    const CodecTagEntry *const lists[] = {own, riff_bitmap_codec_tags, riff_wave_codec_tags, nullptr};
    // The bitmap table has 'H264' for this codec, but the own table comes first.
    EXPECT_EQ(codec_tag_find_tag_in_lists(lists, Id::H264), codec_tag_make('a', 'v', 'c', '1'));
    // Only the first Mp3 row of a table counts: its 0 sends the search on.
    EXPECT_EQ(codec_tag_find_tag_in_lists(lists, Id::Mp3), 0x55u);
    // Neither of the first two lists gives a tag, so the answer comes from the wave table.
    EXPECT_EQ(codec_tag_find_tag_in_lists(lists, Id::Vorbis), 0x674Fu);
    EXPECT_EQ(codec_tag_find_tag_in_lists(lists, Id::Flac), 0u);
    // A null list pointer is accepted and treated as holding no tables.
    EXPECT_EQ(codec_tag_find_tag_in_lists(nullptr, Id::H264), 0u);
    EXPECT_EQ(codec_tag_find_id_in_lists(lists, codec_tag_make('A', 'V', 'C', '1')), Id::H264);
    EXPECT_EQ(codec_tag_find_id_in_lists(lists, 0x55), Id::Mp3);
    // Searching by tag looks at every row, so the second Mp3 row is found here although the search
    // by codec above passes it over.
    EXPECT_EQ(codec_tag_find_id_in_lists(lists, 0x99), Id::Mp3);
    EXPECT_EQ(codec_tag_find_id_in_lists(lists, 0x12345), Id::None);
    EXPECT_EQ(codec_tag_find_id_in_lists(nullptr, 0x55), Id::None);
}

// ------------------------------------------------------------- rate/scale

TEST(RiffRateScale, ByKindOfStream) {
    // The last three fields are the expected outputs; tb_num and tb_den are only set for video.
    struct Case {
        const char *name;
        int32_t media_type;
        int spf, sample_rate, block_align, bit_rate, tb_num, tb_den;
        int rate, sample_size, scale;
    };
    // scale / rate is the duration of one unit in seconds, in lowest terms. An mp3 frame lasts
    // 1152 / 44100 s, and dividing both by 36 gives 32 / 1225. PCM runs at 1411200 / 8 = 176400
    // bytes per second, which in blocks of 4 is 44100 / 1, with the block as sample size. A sample
    // size of 0 is expected for video, for audio with a frame length and when no block align is
    // known. Video uses its time base, so 2 / 50 becomes 1 / 25.
    const Case cases[] = {
        {"frame-sized audio", MediaType::Audio, 1152, 44100, 0, 128000, 0, 0, 1225, 0, 32},
        {"pcm by block align", MediaType::Audio, 0, 44100, 4, 1411200, 0, 0, 44100, 4, 1},
        {"no block align", MediaType::Audio, 0, 8000, 0, 64000, 0, 0, 8000, 0, 1},
        {"video time base", MediaType::Video, 0, 0, 0, 0, 1001, 30000, 30000, 0, 1001},
        {"video time base reduced", MediaType::Video, 0, 0, 0, 0, 2, 50, 25, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Session session;
        session->media_type = c.media_type;
        session->samples_per_frame = c.spf;
        session->sample_rate = c.sample_rate;
        session->block_align = c.block_align;
        session->bit_rate = c.bit_rate;
        session->time_base = Ratio{c.tb_num, c.tb_den};
        // None of the expected values is -1, so an output the function leaves untouched is caught.
        int rate = -1, sample_size = -1, scale = -1;
        riff_compute_rate_scale(session.get(), &rate, &sample_size, &scale);
        EXPECT_EQ(rate, c.rate);
        EXPECT_EQ(sample_size, c.sample_size);
        EXPECT_EQ(scale, c.scale);
    }
}

}  // namespace
