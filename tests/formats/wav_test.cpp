/*
 * Checks the WAV demuxer and muxer from both ends: the reading tests build files byte by byte and
 * compare what the demuxer returns, while the writing tests run the muxer and compare its bytes
 * with hand-built ones. Input passes through MemoryWav, a pipe-like callback or a real file, then
 * read_all drains it. Output passes through WavOutput, either seekable, where sizes can be patched
 * afterwards, or streamed, where they cannot. The last group exchanges files with sox and
 * GStreamer and is skipped without sox. On output the order is stream setup, header, packets,
 * trailer, then collecting or closing.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "container/bytestream.h"
#include "container/container.h"
#include "container/format_registry.h"
#include "container/input_open.h"
#include "container/output.h"
#include "container/protocol.h"
#include "container/read_frame.h"
#include "container/seek.h"
#include "formats/format_list.h"
#include "formats/wav.h"
#include "util/memory.h"
#include "support/test_files.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Id = CodecIdentifier;

// Low byte first, whatever the host's byte order: put_le(b, 0x1234, 2) appends 34 12. Bits above
// the requested width are dropped without notice.
void put_le(Bytes &b, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Takes exactly four characters and no terminator, so short names carry their blank, as in "fmt ".
void put_tag(Bytes &b, const char *tag) {
    for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(tag[i]));
}
// Does no range check: at + 3 must lie inside b. The casts come before the shifts because a byte
// of 0x80 or more, promoted to int, would reach the sign bit when shifted by 24.
uint32_t le32(const Bytes &b, size_t at) {
    return b[at] | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
unsigned le16(const Bytes &b, size_t at) { return b[at] | unsigned(b[at + 1]) << 8; }

// Adding i >> 8 keeps the pattern from repeating every 256 bytes: byte 0 is 0 but byte 256 is 1.
// Audio that is dropped, doubled or shifted by 256 bytes therefore still shows up in a comparison.
Bytes numbered(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(i * 13 + (i >> 8));
    return b;
}

// The defaults agree with each other: 2 channels of 16 bits make a block of 4 bytes. Tests also
// fill it positionally as {tag, channels, rate, block_align, bits}, so the order of the members
// matters.
struct Fmt {
    unsigned tag = 1, channels = 2;
    uint32_t rate = 44100;
    unsigned block_align = 4, bits = 16;
};

// The 16 bytes of a wave header, cut or extended to size (the bytes behind
// the bit count are zeros).
Bytes fmt_body(const Fmt &f, int size = 16) {
    Bytes b;
    put_le(b, f.tag, 2);
    put_le(b, f.channels, 2);
    put_le(b, f.rate, 4);
    // Byte rate, multiplied in 64 bits and stored in 32: 44100 * 4 = 176400.
    put_le(b, uint64_t{f.rate} * f.block_align, 4);
    put_le(b, f.block_align, 2);
    put_le(b, f.bits, 2);
    // The bit count sits at bytes 14 and 15, so a size of 14 drops it and a size of 10 ends inside
    // the byte rate. A size of 18 adds a zero extension length.
    b.resize(size, 0);
    return b;
}

// A chunk with its pad byte when its size is odd (unless pad is false).
void put_chunk(Bytes &b, const char *tag, const Bytes &body, bool pad = true, int64_t stated = -1) {
    put_tag(b, tag);
    // A stated size changes the header alone; the whole body is still written, and the pad byte
    // follows the real body length. That is how a chunk gets a size that does not match its
    // contents.
    put_le(b, stated >= 0 ? uint64_t(stated) : body.size(), 4);
    b.insert(b.end(), body.begin(), body.end());
    if (pad && (body.size() & 1)) b.push_back(0);
}

Bytes riff(const Bytes &chunks, int64_t stated = -1) {
    Bytes b;
    put_tag(b, "RIFF");
    // The RIFF size counts "WAVE" and the chunks but not its own 8 bytes of tag and size. With 100
    // audio bytes in simple_wav the chunks take 24 + 108 = 132 bytes, the field says 136 and the
    // file has 144.
    put_le(b, stated >= 0 ? uint64_t(stated) : chunks.size() + 4, 4);
    put_tag(b, "WAVE");
    b.insert(b.end(), chunks.begin(), chunks.end());
    return b;
}

// Gives the fixed layout that other tests index into: fmt at 12, sample rate at 24, data size at
// 40, audio from 44.
Bytes simple_wav(const Fmt &f, const Bytes &audio) {
    Bytes chunks;
    put_chunk(chunks, "fmt ", fmt_body(f));
    put_chunk(chunks, "data", audio);
    return riff(chunks);
}

// An input over memory, opened with the WAV demuxer.
struct MemoryWav {
    // The byte stream reads straight from this vector, so it must stay unchanged for as long as c
    // is open. The destructor body closes c before the members are destroyed.
    Bytes data;
    Container *c = nullptr;
    // 0 when the file opened, negative when it was refused. Check it before touching c or
    // session(), since a refused file leaves c null.
    int result;
    explicit MemoryWav(Bytes bytes) : data(std::move(bytes)) {
        ByteStream s{};
        EXPECT_EQ(bytestream_init_memory(&s, data.data(), static_cast<int>(data.size()), 0), 0);
        result = container_open_input_stream(&c, &s, "memory", &wav_demuxer, nullptr);
    }
    ~MemoryWav() { container_close_input(c); }
    CodecSession *session() { return c->streams[0]->codec_session; }
};

// Every packet the demuxer gives, with the sizes.
Bytes read_all(Container *c, std::vector<int> *sizes = nullptr) {
    // Reads from the current position, so after a seek it returns just the rest of the audio.
    // Running out must be reported as ResultCode::Io; another error also ends the loop but fails
    // the test. Each packet is copied out before it is released.
    Bytes out;
    for (;;) {
        Packet p{};
        int r = container_read_raw_packet(c, &p);
        if (r < 0) {
            EXPECT_EQ(r, ResultCode::Io);
            break;
        }
        EXPECT_EQ(p.stream_number, 0);
        if (sizes) sizes->push_back(p.payload_size);
        out.insert(out.end(), p.payload, p.payload + p.payload_size);
        packet_release(&p);
    }
    return out;
}

int probe(const Bytes &bytes) {
    Bytes padded = bytes;
    // The probe may look past the end, so zeros follow the data, while the size handed over still
    // counts the real bytes alone.
    padded.resize(bytes.size() + PROBE_PADDING_SIZE, 0);
    ProbeBuffer p{"", padded.data(), static_cast<int>(bytes.size())};
    return wav_demuxer_probe(&p);
}

TEST(WavProbeTest, SignatureInMoreThan32Bytes) {
    Bytes wav = simple_wav(Fmt{}, Bytes(100, 1));
    // These two sit on either side of the limit: 33 bytes are enough for a score, 32 are not,
    // although both hold the full RIFF and WAVE signature.
    Bytes head32(wav.begin(), wav.begin() + 32), head33(wav.begin(), wav.begin() + 33);
    Bytes avi = wav;
    // Offset 8 holds the form type, so this is a valid RIFF file of another kind.
    std::memcpy(avi.data() + 8, "AVI ", 4);
    EXPECT_EQ(probe(wav), 100);
    EXPECT_EQ(probe(head33), 100);
    EXPECT_EQ(probe(head32), 0);
    EXPECT_EQ(probe(avi), 0);
    EXPECT_EQ(probe(Bytes(64, 0)), 0);
}

// ---------------------------------------------------------------- reading hand-made files

TEST(WavReadTest, HeaderFieldsAndChunkWalk) {
    // The odd length makes the 8-bit cases carry a pad byte behind the audio, which must not come
    // back as a sample. The 16-bit cases use 1000 bytes, or 250 whole blocks of 4.
    const Bytes audio = numbered(1001);
    Bytes list_body = {'I', 'N', 'F', 'O', 'x'};  // odd: padded
    struct Case {
        const char *what;
        Bytes file;
        int32_t codec;
        int bits;
        size_t audio_bytes;  // of audio read back from the start
    };
    std::vector<Case> cases;
    // At 14 the bit count is absent and at 15 only its low byte is there, yet 8 bits are expected
    // each time. The odd sizes 15 and 17 also put a pad byte between fmt and data.
    for (int size : {14, 15, 16, 17, 18}) {
        Fmt f;
        f.channels = 1;
        f.block_align = 1;
        f.bits = 8;
        Bytes chunks;
        put_chunk(chunks, "fmt ", fmt_body(f, size));
        put_chunk(chunks, "data", audio);
        cases.push_back({"fmt sizes 14 to 18", riff(chunks), Id::Pcm8Unsigned, 8, audio.size()});
    }
    {
        // Chunks between fmt and data; the odd LIST keeps its pad byte.
        Bytes chunks;
        put_chunk(chunks, "fmt ", fmt_body(Fmt{}));
        put_chunk(chunks, "fact", {1, 0, 0, 0});
        put_chunk(chunks, "LIST", list_body);
        put_chunk(chunks, "data", Bytes(audio.begin(), audio.begin() + 1000));
        cases.push_back({"fact and LIST before data", riff(chunks), Id::Pcm16Le, 16, 1000});
    }
    {
        // A writer that left out the pad byte of an odd chunk is read too.
        Bytes chunks;
        put_chunk(chunks, "fmt ", fmt_body(Fmt{}));
        // Without the pad, the data tag starts one byte earlier than the even-size rule says, so
        // the walk has to find it at an odd offset.
        put_chunk(chunks, "LIST", list_body, false);
        put_chunk(chunks, "data", Bytes(audio.begin(), audio.begin() + 1000));
        cases.push_back({"odd chunk without its pad byte", riff(chunks), Id::Pcm16Le, 16, 1000});
    }
    {
        // Open sizes: 0xFFFFFFFF and 0 (a writer on a pipe) run to the end.
        for (int64_t stated : {int64_t{0xFFFFFFFF}, int64_t{0}, int64_t{0x7FFFFFF0}}) {
            Bytes chunks;
            put_chunk(chunks, "fmt ", fmt_body(Fmt{}));
            put_chunk(chunks, "data", Bytes(audio.begin(), audio.begin() + 1000), true, stated);
            // The RIFF size is 0 here as well, so neither header field tells where the audio ends.
            cases.push_back({"open or oversized data size", riff(chunks, 0), Id::Pcm16Le, 16, 1000});
        }
    }
    {
        // Two data chunks, the first odd with its pad byte, a LIST between them.
        Fmt f;
        f.channels = 1;
        f.block_align = 1;
        f.bits = 8;
        Bytes chunks;
        put_chunk(chunks, "fmt ", fmt_body(f));
        put_chunk(chunks, "data", Bytes(audio.begin(), audio.begin() + 501));
        put_chunk(chunks, "LIST", list_body);
        // The chunks hold 501 and 500 bytes. Read back they must join into the original 1001, with
        // neither the pad byte nor the LIST body in between.
        put_chunk(chunks, "data", Bytes(audio.begin() + 501, audio.end()));
        cases.push_back({"two data chunks", riff(chunks), Id::Pcm8Unsigned, 8, audio.size()});
    }
    {
        // Extensible: 20 valid bits in 3-byte containers read as 24-bit.
        Fmt f;
        f.tag = 0xFFFE;
        f.block_align = 6;
        f.bits = 24;
        Bytes body = fmt_body(f, 18);
        // Low byte of the extension length: 18 + 22 = 40, the size the body gets below. The 22
        // bytes are 2 for the valid bits, 4 for the mask and 16 for the subformat, of which the
        // first 4 are written and the rest are zeros.
        body[16] = 22;
        put_le(body, 20, 2);  // valid bits
        put_le(body, 3, 4);   // channel mask
        put_le(body, 1, 4);   // subformat: PCM
        body.resize(40, 0);
        Bytes chunks;
        put_chunk(chunks, "fmt ", body);
        // 996 bytes are 166 whole blocks of 6.
        put_chunk(chunks, "data", Bytes(audio.begin(), audio.begin() + 996));
        cases.push_back({"20 bits in 24", riff(chunks), Id::Pcm24Le, 20, 996});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MemoryWav in(c.file);
        ASSERT_EQ(in.result, 0);
        ASSERT_EQ(in.c->stream_count, 1u);
        ContainerStream *st = in.c->streams[0];
        EXPECT_EQ(st->codec_session->media_type, MediaType::Audio);
        EXPECT_EQ(st->codec_session->codec_id, c.codec);
        EXPECT_EQ(st->codec_session->bits_per_sample, c.bits);
        EXPECT_EQ(st->parse_mode, StreamParseMode::SplitFrames);
        EXPECT_EQ(st->format_id, 0);
        EXPECT_EQ(st->time_unit.num, 1);
        // The sample rate is at byte 24 (12 of RIFF header, 8 of chunk header, 4 into fmt) because
        // every case puts fmt first. One tick of the stream's clock is one sample.
        EXPECT_EQ(st->time_unit.den, int(le32(c.file, 24)));
        EXPECT_EQ(st->timestamp_bits, 64);
        EXPECT_EQ(read_all(in.c), Bytes(audio.begin(), audio.begin() + c.audio_bytes));
    }
}

// The expected packet is the largest multiple of the block that fits in 4096 bytes: for block 6
// that is 682 * 6 = 4092. A block above 4096 is still kept whole, and a block of 0 leaves the
// packet at 4096. For PCM, a block of 0 or one that splits samples is replaced by channels * bits
// / 8, as in 2 * 24 / 8 = 6.
TEST(WavReadTest, PacketsHoldWholeBlocks) {
    struct Case {
        const char *what;
        Fmt fmt;
        int block;  // expected session block align
        int packet;
    };
    const Case cases[] = {
        {"16-bit stereo", {1, 2, 8000, 4, 16}, 4, 4096},
        {"24-bit stereo, block 6", {1, 2, 8000, 6, 24}, 6, 4092},
        {"16-bit mono, block 8192", {1, 1, 8000, 8192, 16}, 8192, 8192},
        {"block align 0 from the sample width", {1, 2, 8000, 0, 24}, 6, 4092},
        {"block align 3 splits 16-bit stereo samples", {1, 2, 8000, 3, 16}, 4, 4096},
        {"ADPCM block 1024", {0x11, 1, 8000, 1024, 4}, 1024, 4096},
        {"MP3 block 0", {0x55, 2, 44100, 0, 0}, 0, 4096},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes audio = numbered(20000);
        MemoryWav in(simple_wav(c.fmt, audio));
        ASSERT_EQ(in.result, 0);
        EXPECT_EQ(in.session()->block_align, c.block);
        std::vector<int> sizes;
        EXPECT_EQ(read_all(in.c, &sizes), audio);
        ASSERT_GE(sizes.size(), 2u);
        // The last packet is left out because it holds the remainder: 20000 bytes are four packets
        // of 4096 and one of 3616. The size check before it makes sure that at least one full
        // packet is compared.
        for (size_t i = 0; i + 1 < sizes.size(); i++) EXPECT_EQ(sizes[i], c.packet);
    }
}

TEST(WavReadTest, BrokenHeadersAreRefused) {
    auto with_fmt = [](const Bytes &fmt, bool data = true) {
        Bytes chunks;
        put_chunk(chunks, "fmt ", fmt);
        if (data) put_chunk(chunks, "data", Bytes(64, 7));
        return riff(chunks);
    };
    Fmt no_channels, no_rate;
    no_channels.channels = 0;
    no_rate.rate = 0;
    Bytes not_wave = simple_wav(Fmt{}, Bytes(64, 1));
    std::memcpy(not_wave.data() + 8, "AVI ", 4);
    Bytes no_fmt;
    put_chunk(no_fmt, "data", Bytes(64, 1));
    Bytes truncated_fmt = with_fmt(fmt_body(Fmt{}, 16));
    // Keeps the RIFF header, the fmt chunk header and 6 of the 16 bytes it promises, so the file
    // ends inside the sample rate.
    truncated_fmt.resize(12 + 8 + 6);
    Bytes huge_fmt;
    // The header claims almost 4 GiB while 16 bytes follow.
    put_chunk(huge_fmt, "fmt ", fmt_body(Fmt{}), true, 0xFFFFFF00);
    struct Case {
        const char *what;
        Bytes file;
        int expected;
    };
    const Case cases[] = {
        {"not a WAVE form", not_wave, -1},
        {"empty", {}, -1},
        {"no fmt chunk", riff(no_fmt), -1},
        {"no data chunk", with_fmt(fmt_body(Fmt{}), false), -1},
        {"fmt of 10 bytes", with_fmt(fmt_body(Fmt{}, 10)), -1},
        {"no channels", with_fmt(fmt_body(no_channels)), -1},
        {"sample rate 0", with_fmt(fmt_body(no_rate)), -1},
        {"fmt cut by the end of the file", truncated_fmt, -1},
        {"fmt larger than the file", riff(huge_fmt), -1},
    };
    for (const Case &c : cases) {
        MemoryWav in(c.file);
        EXPECT_EQ(in.result, c.expected) << c.what;
        // A refused open must leave no container behind; the MemoryWav destructor then runs with c
        // null.
        EXPECT_EQ(in.c, nullptr) << c.what;
    }
}

// Over a pipe nothing can be sought: chunks are passed over by reading.
struct PipeSource {
    Bytes data;
    size_t at = 0;
    // Hands out at most what is left and returns 0 once everything has been read, which ends the
    // stream.
    static int read(void *backend, uint8_t *buffer, int size) {
        auto *self = static_cast<PipeSource *>(backend);
        size_t n = std::min<size_t>(size_t(size), self->data.size() - self->at);
        std::memcpy(buffer, self->data.data() + self->at, n);
        self->at += n;
        return static_cast<int>(n);
    }
};

TEST(WavReadTest, ReadsFromAPipe) {
    const Bytes audio = numbered(30001);
    Fmt f{1, 1, 8000, 1, 8};
    Bytes chunks;
    put_chunk(chunks, "fmt ", fmt_body(f));
    put_chunk(chunks, "LIST", Bytes(3001, 'x'));
    // With a stated size of 0 the audio runs to the end of the input, so each byte behind it would
    // count as sound.
    put_chunk(chunks, "data", audio, true, 0);  // the size a streamed writer leaves
    PipeSource source{riff(chunks, 0)};
    // put_chunk padded the 30001 audio bytes. Left in place, that zero would be read back as one
    // more sample, as nothing in the header marks it off.
    source.data.pop_back();  // and no pad byte
    uint8_t buffer[4096];
    ByteStream s{};
    EXPECT_EQ(bytestream_init(&s, buffer, sizeof buffer, 0, &source, PipeSource::read, nullptr, nullptr), 0);
    // Must be set before the container is opened, since the header parser already has to pass over
    // the 3001-byte LIST and there is no seek callback.
    s.streamed = 1;
    Container *c = nullptr;
    ASSERT_EQ(container_open_input_stream(&c, &s, "pipe:", &wav_demuxer, nullptr), 0);
    EXPECT_EQ(read_all(c), audio);
    container_close_input(c);
}

// Cut anywhere or with bytes changed, a file opens or is refused and then
// reads to an end; nothing is read outside it (checked by the sanitizer run).
TEST(WavReadTest, DamagedFilesEndCleanly) {
    Fmt f{0xFFFE, 2, 8000, 6, 24};
    Bytes body = fmt_body(f, 18);
    // Extension length 30 is the usual 22 plus 8 extra bytes, which with the first 18 makes the 48
    // of the resize below.
    body[16] = 30;
    put_le(body, 24, 2);
    put_le(body, 3, 4);
    put_le(body, 1, 4);
    body.resize(48, 0x5A);  // 8 bytes of extra data
    Bytes chunks;
    put_chunk(chunks, "fmt ", body);
    put_chunk(chunks, "LIST", Bytes(9, 'i'));
    put_chunk(chunks, "data", numbered(301));
    put_chunk(chunks, "data", numbered(50));
    const Bytes good = riff(chunks);
    // Either outcome of the open is accepted. When it succeeds, read_all still demands that the
    // packets belong to stream 0 and that reading ends with ResultCode::Io.
    auto exercise = [](const Bytes &file) {
        MemoryWav in(file);
        if (in.result < 0) return;
        read_all(in.c);
    };
    for (size_t n = 0; n <= good.size(); n++) exercise(Bytes(good.begin(), good.begin() + n));
    // A fixed start value makes each run damage the same bytes, so a failure can be repeated.
    uint32_t seed = 12345;
    for (int i = 0; i < 2000; i++) {
        Bytes bad = good;
        for (int k = 0; k < 3; k++) {
            seed = seed * 1664525u + 1013904223u;
            // The first 120 bytes cover the headers: 12 for RIFF, 56 for fmt, 18 for LIST and the
            // data header up to byte 94. Changes there hit sizes, tags and format fields, not just
            // sound.
            size_t at = (seed >> 8) % 120;
            bad[at] = static_cast<uint8_t>(seed >> 24);
        }
        exercise(bad);
    }
}

TEST(WavReadTest, TimestampsCountSamples) {
    // 10000 bytes split into 4096, 4096 and 1808, hence the three timestamps expected below.
    MemoryWav in(simple_wav(Fmt{}, numbered(10000)));
    ASSERT_EQ(in.result, 0);
    std::vector<int64_t> dts;
    for (;;) {
        Packet p{};
        if (container_read_frame(in.c, &p) < 0) break;
        dts.push_back(p.dts);
        EXPECT_EQ(p.pts, p.dts);
        EXPECT_TRUE(p.flags & PacketFlag::Key);
        packet_release(&p);
    }
    // 4096-byte packets of 16-bit stereo hold 1024 samples each.
    EXPECT_EQ(dts, (std::vector<int64_t>{0, 1024, 2048}));
}

// ---------------------------------------------------------------- seeking

TEST(WavSeekTest, CompressedDataIsLeftToGenericSeeking) {
    for (unsigned tag : {0x50u, 0x55u, 0x2000u, 0x2001u}) {
        Fmt f{tag, 2, 44100, 1, 0};
        MemoryWav in(simple_wav(f, Bytes(5000, 0xFF)));
        ASSERT_EQ(in.result, 0);
        // The files open normally; it is the demuxer's own seek that returns -1 for these tags,
        // even for a position within the data.
        EXPECT_EQ(wav_demuxer_seek(in.c, 0, 1000, 0), -1) << tag;
    }
}

TEST(WavSeekTest, LandsOnBlocksAndStopsAtTheAudioEnd) {
    Fmt f{1, 2, 8000, 4, 16};
    const Bytes audio = numbered(8000);
    Bytes chunks;
    put_chunk(chunks, "fmt ", fmt_body(f));
    put_chunk(chunks, "data", audio);
    // Behind the audio: a chunk whose bytes look like a data chunk header.
    Bytes tail = {'d', 'a', 't', 'a', 4, 0, 0, 0, 9, 9, 9, 9};
    put_chunk(chunks, "LIST", tail);
    // Done before a file is opened by name; the tests over memory and callbacks pass their stream
    // directly and go without it.
    format_registry_register_all();
    const std::string name = test_support::temp_path("wav_seek.wav");
    ASSERT_TRUE(test_support::write_file(name, riff(chunks)));
    Container *in = nullptr;
    ASSERT_EQ(container_open_input_file(&in, name.c_str(), &wav_demuxer, 0, nullptr), 0);
    // On POSIX the open file stays readable after its name is gone, so nothing is left behind when
    // a later assertion ends the test.
    unlink(name.c_str());

    ASSERT_EQ(wav_demuxer_seek(in, 0, 1000, SeekFlag::Backward), 0);
    EXPECT_EQ(in->streams[0]->current_dts, 1000);
    // Sample 1000 with blocks of 4 bytes is byte 4000 of the audio.
    EXPECT_EQ(read_all(in), Bytes(audio.begin() + 4000, audio.end()));

    // Into the LIST chunk: nothing of it is audio.
    ASSERT_EQ(wav_demuxer_seek(in, 0, 2002, 0), 0);
    Packet p{};
    EXPECT_EQ(container_read_raw_packet(in, &p), ResultCode::Io);

    // And back to the start.
    ASSERT_EQ(wav_demuxer_seek(in, 0, 0, SeekFlag::Backward), 0);
    // Having reached the end must not stick: after seeking back the whole audio is read again.
    EXPECT_EQ(read_all(in), audio);
    container_close_input(in);
}

// ---------------------------------------------------------------- writing

// Bytes a streamed writer hands on: no seeking back.
struct Sink {
    Bytes bytes;
    // Returns the full size, which tells the byte stream that everything was taken.
    static int write(void *backend, const uint8_t *data, int size) {
        auto *self = static_cast<Sink *>(backend);
        self->bytes.insert(self->bytes.end(), data, data + size);
        return size;
    }
};

// A container set up for the WAV muxer with its output kept in memory. In streamed mode the byte
// stream is given the addresses of buffer and sink, so the object must stay where it was built.
struct WavOutput {
    Container *c = container_alloc();
    Sink sink;
    uint8_t buffer[4096];
    explicit WavOutput(bool streamed) {
        c->muxer = &wav_muxer;
        if (streamed) {
            EXPECT_EQ(bytestream_init(&c->byte_stream, buffer, sizeof buffer, 1, &sink, nullptr, Sink::write, nullptr),
                      0);
            c->byte_stream.streamed = 1;
        } else {
            // A growing memory buffer that can be sought, which lets the trailer go back and fill
            // in the sizes.
            EXPECT_EQ(bytestream_open_dynamic(&c->byte_stream), 0);
        }
    }
    // Sets just what a caller has to supply. Bit count, block align and byte rate are left for the
    // library to work out, and the header tests check the results. Call it before the header is
    // written.
    CodecSession *add(int32_t codec, int rate, int channels) {
        ContainerStream *st = container_add_stream(c, 0);
        CodecSession *cs = st->codec_session;
        cs->media_type = MediaType::Audio;
        cs->codec_id = codec;
        cs->sample_rate = rate;
        cs->channels = channels;
        return cs;
    }
    // The argument must be the same as the one given to the constructor, because it selects how
    // the bytes are collected. Call it after the trailer.
    Bytes finish(bool streamed) {
        if (streamed) {
            // Bytes still waiting in the 4096-byte buffer have not reached the sink; without the
            // flush the end of the file would be missing.
            bytestream_flush(&c->byte_stream);
            return sink.bytes;
        }
        uint8_t *data = nullptr;
        int size = bytestream_close_dynamic(&c->byte_stream, &data);
        // A size of zero or less gives an empty result. The buffer now belongs to this method, so
        // it is copied and then freed.
        Bytes out(data, data + (size > 0 ? size : 0));
        memory_free(data);
        return out;
    }
    // An output never finished still gives back its memory.
    ~WavOutput() {
        // The byte stream is a member of the container, so it has to be closed before the
        // container is freed.
        bytestream_close(&c->byte_stream);
        container_free(c);
    }
};

// The packet only borrows the payload: the vector must live until the call returns, and no release
// follows. The const_cast is there because Packet has a non-const pointer.
int write_packet(Container *c, const Bytes &payload, int64_t pts, int duration = 0) {
    Packet p{};
    packet_init(&p);
    p.payload = const_cast<uint8_t *>(payload.data());
    p.payload_size = static_cast<int>(payload.size());
    p.pts = pts;
    p.duration = duration;
    return container_write_packet(c, &p);
}

TEST(WavWriteTest, PcmHeaderBytesAndSizes) {
    // Both modes write the same packets and may differ in the two size fields alone.
    for (bool streamed : {false, true}) {
        SCOPED_TRACE(streamed ? "streamed" : "seekable");
        WavOutput out(streamed);
        out.add(Id::Pcm16Le, 44100, 2);
        ASSERT_EQ(container_set_output_parameters(out.c, nullptr), 0);
        ASSERT_EQ(container_write_header(out.c), 0);
        EXPECT_EQ(out.c->streams[0]->time_unit.num, 1);
        EXPECT_EQ(out.c->streams[0]->time_unit.den, 44100);
        const Bytes audio = numbered(4000);
        ASSERT_EQ(write_packet(out.c, Bytes(audio.begin(), audio.begin() + 2000), TIMESTAMP_NONE), 0);
        ASSERT_EQ(write_packet(out.c, Bytes(audio.begin() + 2000, audio.end()), TIMESTAMP_NONE), 0);
        ASSERT_EQ(container_write_trailer(out.c), 0);
        Bytes file = out.finish(streamed);

        // By hand: RIFF, WAVE, fmt of 16 (tag 1, 2 channels, 44100 Hz,
        // 176400 bytes/s, block 4, 16 bits), then data; no fact for PCM.
        Fmt f{1, 2, 44100, 4, 16};
        Bytes expected;
        put_chunk(expected, "fmt ", fmt_body(f));
        put_chunk(expected, "data", audio);
        expected = riff(expected);
        if (streamed) {
            // Nothing can be patched: the sizes are left all ones (unknown),
            // which readers such as sox take to the end of the data.
            std::memset(expected.data() + 4, 0xFF, 4);
            std::memset(expected.data() + 40, 0xFF, 4);
        }
        EXPECT_EQ(file, expected);
    }
}

TEST(WavWriteTest, OddDataIsPaddedAndCodecsWithoutTagRefused) {
    WavOutput out(false);
    out.add(Id::Pcm8Unsigned, 8000, 1);
    ASSERT_EQ(container_write_header(out.c), 0);
    ASSERT_EQ(write_packet(out.c, Bytes(101, 0x80), TIMESTAMP_NONE), 0);
    ASSERT_EQ(container_write_trailer(out.c), 0);
    Bytes file = out.finish(false);
    ASSERT_EQ(file.size(), 44u + 102u);
    // The RIFF size counts the pad byte and the data size does not: the file has 44 + 101 + 1 =
    // 146 bytes, so the fields say 138 and 101.
    EXPECT_EQ(le32(file, 4), file.size() - 8);
    EXPECT_EQ(le32(file, 40), 101u);
    EXPECT_EQ(le16(file, 32), 1u);  // block align
    EXPECT_EQ(le16(file, 34), 8u);
    // The audio is all 0x80, so a final 0 can only be the pad byte.
    EXPECT_EQ(file.back(), 0);

    WavOutput video(false);
    ContainerStream *st = container_add_stream(video.c, 0);
    st->codec_session->media_type = MediaType::Video;
    EXPECT_EQ(wav_muxer_write_header(video.c), -1);

    WavOutput untagged(false);
    untagged.add(Id::RawVideo, 8000, 1);  // no wave format tag
    EXPECT_EQ(container_write_header(untagged.c), -1);
}

// The count is the end of the last packet minus the start of the first: 2304 + 1152 - 0 = 3456,
// and 2304 + 1152 - 1152 = 2304 when starting late. Packets without timestamps give 0 although
// they have durations, which shows that durations alone are not added up.
TEST(WavWriteTest, FactChunkCountsSamplesFromTimestamps) {
    struct Case {
        const char *what;
        std::vector<int64_t> pts;
        uint32_t samples;
    };
    const Case cases[] = {
        {"three frames", {0, 1152, 2304}, 3456},
        {"starting late", {1152, 2304}, 2304},
        {"no timestamps", {TIMESTAMP_NONE, TIMESTAMP_NONE}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        WavOutput out(false);
        CodecSession *cs = out.add(Id::Mp3, 44100, 2);
        cs->bit_rate = 128000;
        cs->samples_per_frame = 1152;
        ASSERT_EQ(container_write_header(out.c), 0);
        for (int64_t pts : c.pts) {
            // Straight to the muxer: the timestamps as given.
            Packet p{};
            packet_init(&p);
            Bytes frame(417, 0xFF);
            p.payload = frame.data();
            p.payload_size = 417;
            p.pts = pts;
            p.duration = 1152;
            ASSERT_EQ(wav_muxer_write_packet(out.c, &p), 0);
        }
        ASSERT_EQ(wav_muxer_write_trailer(out.c), 0);
        Bytes file = out.finish(false);
        // fmt of 30 bytes (MPEG layer-3 record), then the fact chunk.
        ASSERT_EQ(le32(file, 16), 30u);
        // The fact chunk starts at 12 + 8 + 30 = 50 and takes 12 bytes: tag, size 4 and the count
        // at 58. That puts data at 62 and its size at 66.
        ASSERT_EQ(std::memcmp(file.data() + 50, "fact", 4), 0);
        EXPECT_EQ(le32(file, 54), 4u);
        EXPECT_EQ(le32(file, 58), c.samples);
        ASSERT_EQ(std::memcmp(file.data() + 62, "data", 4), 0);
        EXPECT_EQ(le32(file, 66), 417u * c.pts.size());
        // Three frames are 1251 bytes, an odd number, so this also checks that the RIFF size
        // includes the pad byte.
        EXPECT_EQ(le32(file, 4), file.size() - 8);
    }

    // A pipe gets no fact chunk, since its count could never be filled in.
    WavOutput piped(true);
    CodecSession *cs = piped.add(Id::Mp3, 44100, 2);
    cs->samples_per_frame = 1152;
    ASSERT_EQ(container_write_header(piped.c), 0);
    ASSERT_EQ(container_write_trailer(piped.c), 0);
    Bytes file = piped.finish(true);
    // No packet was written, so these are headers only: 58 bytes, with data at 50 where the
    // seekable file has its fact chunk.
    ASSERT_EQ(file.size(), 12u + 8u + 30u + 8u);
    EXPECT_EQ(std::memcmp(file.data() + 50, "data", 4), 0);
}

// A data chunk past 4 GiB cannot state its size: all ones, which readers take
// for "to the end of the file". The file is sparse.
TEST(WavWriteTest, DataBeyondFourGigabytesKeepsOpenSizes) {
    format_registry_register_all();
    const std::string big = test_support::temp_path("wav_big.wav");
    const char *pattern = big.c_str();
    Container *c = container_alloc();
    c->muxer = &wav_muxer;
    ContainerStream *st = container_add_stream(c, 0);
    CodecSession *cs = st->codec_session;
    cs->media_type = MediaType::Audio;
    cs->codec_id = Id::Pcm16Le;
    cs->sample_rate = 48000;
    cs->channels = 2;
    ASSERT_EQ(bytestream_open_url(&c->byte_stream, pattern, ProtocolOpenFlag::WriteOnly), 0);
    ASSERT_EQ(container_write_header(c), 0);
    // Just past what 32 bits can hold. With the 400 bytes written there, the audio from byte 44 on
    // is 2^32 + 1356 bytes long; cut to 32 bits that would read as a believable 1356.
    const int64_t far = (int64_t{1} << 32) + 1000;
    ASSERT_EQ(bytestream_seek(&c->byte_stream, far, 0), far);
    ASSERT_EQ(write_packet(c, Bytes(400, 1), TIMESTAMP_NONE), 0);
    ASSERT_EQ(container_write_trailer(c), 0);
    // Closing comes before the file is opened again for reading, so that everything written has
    // reached it.
    EXPECT_EQ(container_close_output(c), 0);

    FILE *f = fopen(pattern, "rb");
    ASSERT_NE(f, nullptr);
    Bytes head(44);
    ASSERT_EQ(fread(head.data(), 1, 44, f), 44u);
    fclose(f);
    unlink(pattern);
    EXPECT_EQ(le32(head, 4), 0xFFFFFFFFu);
    EXPECT_EQ(le32(head, 40), 0xFFFFFFFFu);
}

// ---------------------------------------------------------------- against sox and GStreamer

class WavToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running. GStreamer is not required here; the
        // tests that use it look for it themselves.
        if (!test_support::have_program("sox")) GTEST_SKIP() << "sox is not installed";
        format_registry_register_all();
        dir_ = test_support::make_temp_dir("wav_tools");
        ASSERT_FALSE(dir_.empty());
    }
    // GoogleTest runs this even after SetUp has skipped, in which case dir_ was never set.
    void TearDown() override { test_support::remove_tree(dir_); }
    // Every command gets a shell of its own, so the change of directory has to be repeated. The
    // result is the status from std::system, 0 for success.
    int run(const std::string &command) { return std::system(("cd '" + dir_ + "' && " + command).c_str()); }
    // Drops error output and strips newlines and blanks from the end, so that the text can be
    // compared directly with a number or name.
    std::string output(const std::string &command) {
        std::string text = test_support::shell_output("cd '" + dir_ + "' && " + command + " 2>/dev/null");
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        return text;
    }
    Bytes file(const std::string &name) { return test_support::read_file(dir_ + "/" + name); }
    std::string path(const std::string &name) { return dir_ + "/" + name; }
    std::string dir_;
};

TEST_F(WavToolTest, ReadsWhatSoxWrites) {
    struct Case {
        const char *make;  // sox output options
        int32_t codec;
        // The tag as it stands in the file. For 0xFFFE it stays that value while the codec is
        // taken from the rest of the header, so both are checked.
        uint32_t tag;
        int channels, rate, block;
    };
    const Case cases[] = {
        {"-r 8000 -c 1 -b 8 -e unsigned", Id::Pcm8Unsigned, 1, 1, 8000, 1},
        {"-r 44100 -c 2 -b 16 -e signed", Id::Pcm16Le, 1, 2, 44100, 4},
        {"-r 48000 -c 2 -b 24 -e signed", Id::Pcm24Le, 0xFFFE, 2, 48000, 6},
        {"-r 48000 -c 2 -b 32 -e signed", Id::Pcm32Le, 0xFFFE, 2, 48000, 8},
        {"-r 96000 -c 6 -b 24 -e signed", Id::Pcm24Le, 0xFFFE, 6, 96000, 18},
        {"-r 22050 -c 3 -b 16 -e signed", Id::Pcm16Le, 0xFFFE, 3, 22050, 6},
        {"-r 8000 -c 2 -b 24 -e signed -t wavpcm", Id::Pcm24Le, 1, 2, 8000, 6},
        {"-r 8000 -c 1 -e mu-law", Id::PcmMuLaw, 7, 1, 8000, 1},
        {"-r 8000 -c 1 -e a-law", Id::PcmALaw, 6, 1, 8000, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.make);
        ASSERT_EQ(run(std::string("sox -n ") + c.make + " in.wav synth 0.3 sine 440 sine 555 2>/dev/null"), 0);
        // sox decodes the same file to raw samples, which serve as the reference for the demuxer's
        // packets.
        ASSERT_EQ(run("sox in.wav -t raw in.raw"), 0);
        Container *in = nullptr;
        // No demuxer is named, so the format has to be detected from the file; the next check
        // confirms the choice.
        ASSERT_EQ(container_open_input_file(&in, path("in.wav").c_str(), nullptr, 0, nullptr), 0);
        EXPECT_EQ(in->demuxer, &wav_demuxer);
        const CodecSession *cs = in->streams[0]->codec_session;
        EXPECT_EQ(cs->codec_id, c.codec);
        EXPECT_EQ(cs->codec_tag, c.tag);
        EXPECT_EQ(cs->channels, c.channels);
        EXPECT_EQ(cs->sample_rate, c.rate);
        EXPECT_EQ(cs->block_align, c.block);
        std::vector<int> sizes;
        EXPECT_EQ(read_all(in, &sizes), file("in.raw"));
        // Here the last packet is included, since sox writes whole blocks.
        for (int size : sizes) EXPECT_EQ(size % c.block, 0);

        // A seek lands where sox's trimmed tail begins.
        ASSERT_EQ(run(std::string("sox in.wav -t raw tail.raw trim ") + std::to_string(c.rate / 10) + "s"), 0);
        ASSERT_EQ(wav_demuxer_seek(in, 0, c.rate / 10, SeekFlag::Backward), 0);
        EXPECT_EQ(in->streams[0]->current_dts, c.rate / 10);
        EXPECT_EQ(read_all(in), file("tail.raw"));
        container_close_input(in);
    }
}

// Writes a WAV file of the given stream from samples.raw, through the file
// protocol, packets of 1000 bytes.
void write_wav(const std::string &name, int32_t codec, int rate, int channels, const Bytes &samples) {
    Container *c = container_alloc();
    // The muxer is picked from the file name, so the name must end in .wav and the formats must
    // have been registered.
    c->muxer = muxer_guess(nullptr, name.c_str(), nullptr);
    ASSERT_EQ(c->muxer, &wav_muxer);
    ContainerStream *st = container_add_stream(c, 0);
    CodecSession *cs = st->codec_session;
    cs->media_type = MediaType::Audio;
    cs->codec_id = codec;
    cs->sample_rate = rate;
    cs->channels = channels;
    ASSERT_EQ(container_set_output_parameters(c, nullptr), 0);
    ASSERT_EQ(bytestream_open_url(&c->byte_stream, name.c_str(), ProtocolOpenFlag::WriteOnly), 0);
    ASSERT_EQ(container_write_header(c), 0);
    // 1200 is a multiple of every block size the caller uses (1, 4 and 6), so no packet splits a
    // block. The last packet takes what is left.
    for (size_t at = 0; at < samples.size(); at += 1200) {
        size_t n = std::min<size_t>(1200, samples.size() - at);
        Packet p{};
        packet_init(&p);
        p.payload = const_cast<uint8_t *>(samples.data() + at);
        p.payload_size = static_cast<int>(n);
        ASSERT_EQ(container_write_interleaved(c, &p), 0);
    }
    ASSERT_EQ(container_write_trailer(c), 0);
    EXPECT_EQ(container_close_output(c), 0);
}

TEST_F(WavToolTest, SoxAndGStreamerReadWhatWeWrite) {
    struct Case {
        int32_t codec;
        const char *raw;  // sox options describing the samples
        int rate, channels, bits;
        const char *encoding;  // soxi -e
    };
    const Case cases[] = {
        {Id::Pcm16Le, "-e signed -b 16", 44100, 2, 16, "Signed Integer PCM"},
        {Id::Pcm8Unsigned, "-e unsigned -b 8", 11025, 1, 8, "Unsigned Integer PCM"},
        {Id::Pcm24Le, "-e signed -b 24", 48000, 2, 24, "Signed Integer PCM"},
        {Id::Pcm32Le, "-e signed -b 32", 8000, 1, 32, "Signed Integer PCM"},
        {Id::PcmMuLaw, "-e mu-law -b 8", 8000, 1, 8, "u-law"},
    };
    const bool have_gst = test_support::have_program("gst-launch-1.0");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.raw);
        // Describes the samples once for both directions: sox creates samples.raw and later
        // back.raw in the same layout, so the two can be compared byte for byte. The -L asks for
        // little-endian, as the codecs store them.
        const std::string raw_format = std::string("-t raw -r ") + std::to_string(c.rate) + " -c " +
                                       std::to_string(c.channels) + " " + c.raw + " -L";
        ASSERT_EQ(run("sox -n " + raw_format + " samples.raw synth 0.25 sine 300 sine 800 2>/dev/null"), 0);
        const Bytes samples = file("samples.raw");
        write_wav(path("out.wav"), c.codec, c.rate, c.channels, samples);

        EXPECT_EQ(output("soxi -r out.wav"), std::to_string(c.rate));
        EXPECT_EQ(output("soxi -c out.wav"), std::to_string(c.channels));
        EXPECT_EQ(output("soxi -b out.wav"), std::to_string(c.bits));
        EXPECT_EQ(output("soxi -e out.wav"), c.encoding);
        // soxi -s counts samples per channel. A quarter second at 44100 Hz in 16-bit stereo is
        // 44100 bytes, and 44100 * 8 / 16 / 2 = 11025.
        EXPECT_EQ(output("soxi -s out.wav"), std::to_string(samples.size() * 8 / c.bits / c.channels));
        ASSERT_EQ(run("sox out.wav " + raw_format + " back.raw 2>/dev/null"), 0);
        EXPECT_EQ(file("back.raw"), samples);
        // The wavparse comparison covers the linear PCM cases; mu-law is checked with sox alone.
        if (have_gst && c.codec != Id::PcmMuLaw) {
            // wavparse takes the header and hands on every sample.
            ASSERT_EQ(run("gst-launch-1.0 -q filesrc location=out.wav ! wavparse ! filesink location=gst.raw"), 0);
            EXPECT_EQ(file("gst.raw"), samples);
        }
    }
}

// A file written to a pipe keeps unknown (all ones) sizes in its headers;
// this reader, GStreamer's wavparse and sox take the audio to the end.
TEST_F(WavToolTest, StreamedOutputReadsBack) {
    ASSERT_EQ(run("sox -n -t raw -r 8000 -c 1 -e signed -b 16 -L samples.raw synth 0.2 sine 500 2>/dev/null"), 0);
    const Bytes samples = file("samples.raw");
    WavOutput out(true);
    out.add(Id::Pcm16Le, 8000, 1);
    ASSERT_EQ(container_write_header(out.c), 0);
    ASSERT_EQ(write_packet(out.c, samples, TIMESTAMP_NONE), 0);
    ASSERT_EQ(container_write_trailer(out.c), 0);
    Bytes piped = out.finish(true);
    // Makes sure the file really has open sizes, since otherwise the readers below would not be
    // tested on them.
    EXPECT_EQ(le32(piped, 4), 0xFFFFFFFFu);
    EXPECT_EQ(le32(piped, 40), 0xFFFFFFFFu);
    FILE *f = fopen(path("piped.wav").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(piped.data(), 1, piped.size(), f);
    // Closed before reading, because bytes may still be waiting in the stdio buffer.
    fclose(f);

    Container *in = nullptr;
    ASSERT_EQ(container_open_input_file(&in, path("piped.wav").c_str(), nullptr, 0, nullptr), 0);
    EXPECT_EQ(read_all(in), samples);
    container_close_input(in);
    if (test_support::have_program("gst-launch-1.0")) {
        ASSERT_EQ(run("gst-launch-1.0 -q filesrc location=piped.wav ! wavparse ! filesink location=gst.raw"), 0);
        EXPECT_EQ(file("gst.raw"), samples);
    }
    // Going through cat gives sox a pipe instead of a file, so it cannot learn the length by
    // seeking. With "-" there is no extension to go by, hence -t wav.
    ASSERT_EQ(run("cat piped.wav | sox -V1 -t wav - -t raw sox.raw"), 0);
    EXPECT_EQ(file("sox.raw"), samples);
}

}  // namespace
