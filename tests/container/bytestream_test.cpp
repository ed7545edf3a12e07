// Byte streams over a counting in-memory backend and over growing memory.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "container/bytestream.h"
#include "util/memory.h"

namespace {

// A seekable (or not) file in memory that counts every call made to it.
struct FakeFile {
    // Grows when a write lands past its end, so after a writing test it holds the bytes that
    // reached the backend, without those still in the stream's buffer.
    std::vector<uint8_t> data;
    // The one position shared by read, write and seek. It may lie past the end of data after a
    // seek.
    int64_t pos = 0;
    // A call that fails is counted too, so a test can tell a refused call from one that was never
    // made.
    int reads = 0, writes = 0, seeks = 0;
    int last_read_request = 0;
    int max_chunk = INT_MAX;   // largest count one read returns
    int fail_write_call = -1;  // index of the write call that fails (and every later one)
    int fail_read_after = -1;  // bytes served before reads fail
    int write_error = ResultCode::Io;
    bool answers_size = true;  // false: the size query is refused

    // Returns 0 at the end of data and an error once fail_read_after is reached. The bytes before
    // that limit are still served first: with the limit at 20 and pos at 16, a request for 8
    // returns 4, and the next call fails.
    static int read(void *o, uint8_t *buf, int size) {
        auto *f = static_cast<FakeFile *>(o);
        f->reads++;
        f->last_read_request = size;
        if (f->fail_read_after >= 0 && f->pos >= f->fail_read_after) return ResultCode::Io;
        int64_t left = static_cast<int64_t>(f->data.size()) - f->pos;
        // A seek may have left pos beyond the data, which makes left negative. Clamping it to 0
        // turns that into an end of input instead of a negative count.
        int n = static_cast<int>(std::min<int64_t>({size, f->max_chunk, std::max<int64_t>(left, 0)}));
        if (f->fail_read_after >= 0) n = static_cast<int>(std::min<int64_t>(n, f->fail_read_after - f->pos));
        memcpy(buf, f->data.data() + f->pos, static_cast<size_t>(n));
        f->pos += n;
        return n;
    }
    static int write(void *o, const uint8_t *buf, int size) {
        auto *f = static_cast<FakeFile *>(o);
        // The index is taken before the failure test, so fail_write_call = 1 lets one call through
        // and refuses every later one, while writes goes on counting.
        int call = f->writes++;
        if (f->fail_write_call >= 0 && call >= f->fail_write_call) return f->write_error;
        // Grows but never shrinks, so overwriting in the middle keeps the tail. A gap left by a
        // seek is filled with zeros: with 10 bytes stored and pos at 50, a one-byte write gives
        // size 51 and zeros at 10 to 49.
        if (f->data.size() < static_cast<size_t>(f->pos + size)) f->data.resize(static_cast<size_t>(f->pos + size), 0);
        memcpy(f->data.data() + f->pos, buf, static_cast<size_t>(size));
        f->pos += size;
        return size;
    }
    // The size query answers without moving pos, yet it counts as a seek. A whence other than 0, 1
    // or the size query is measured from the end. A target past the end is accepted as it is, and
    // a negative one leaves pos untouched.
    static int64_t seek(void *o, int64_t offset, int whence) {
        auto *f = static_cast<FakeFile *>(o);
        f->seeks++;
        if (whence == PROTOCOL_SEEK_SIZE)
            return f->answers_size ? static_cast<int64_t>(f->data.size()) : int64_t{ResultCode::Invalid};
        int64_t target = whence == 0   ? offset
                         : whence == 1 ? f->pos + offset
                                       : static_cast<int64_t>(f->data.size()) + offset;
        if (target < 0) return ResultCode::Invalid;
        f->pos = target;
        return target;
    }
};

// The same seed gives the same bytes on every call, and a shorter result is a prefix of a longer
// one, so a test can rebuild its expected data instead of keeping a copy.
std::vector<uint8_t> pattern(size_t n, uint32_t seed = 1) {
    std::vector<uint8_t> v(n);
    for (auto &b : v) {
        seed = seed * 1103515245u + 12345u;
        // Takes bits 16 to 23 because the lowest bits of such a generator repeat after a short
        // period.
        b = static_cast<uint8_t>(seed >> 16);
    }
    return v;
}

// Order-sensitive running checksum, so that a missing, doubled or moved byte shows.
uint32_t poly_checksum(uint32_t c, const uint8_t *data, unsigned size) {
    // Adding 1 makes zero bytes count as well: starting from 0, one zero byte gives 1 and two give
    // 32.
    for (unsigned i = 0; i < size; i++) c = c * 31 + data[i] + 1;
    return c;
}
// Computes the expected value in one call. The stream may feed the same bytes in pieces and must
// reach the same result, since c is the only state carried between calls.
uint32_t poly_of(const uint8_t *data, size_t n, uint32_t initial) {
    return poly_checksum(initial, data, static_cast<unsigned>(n));
}

// A reading stream together with the backend and buffer it points to. The stream is given the
// addresses of file and buffer, so a Reader has to stay where it was constructed and must not be
// copied or moved.
struct Reader {
    FakeFile file;
    std::vector<uint8_t> buffer;
    ByteStream s{};
    Reader(std::vector<uint8_t> data, int buffer_size, bool seekable = true, bool streamed = false)
        : buffer(buffer_size) {
        // Filled before the stream is set up, so the very first refill already finds the data.
        file.data = std::move(data);
        EXPECT_EQ(bytestream_init(&s, buffer.data(), buffer_size, 0, &file, FakeFile::read, nullptr,
                                  seekable ? FakeFile::seek : nullptr),
                  0);
        s.streamed = streamed;
    }
};

// The writing counterpart of Reader, with the same rule about staying in place. It has no
// destructor that closes the stream, so a test must flush or close before it looks at file.data.
struct Writer {
    FakeFile file;
    std::vector<uint8_t> buffer;
    ByteStream s{};
    // The 0xEE fill marks buffer bytes that were never written, so they stand out if they reach
    // the output.
    explicit Writer(int buffer_size, bool seekable = true) : buffer(buffer_size, 0xEE) {
        EXPECT_EQ(bytestream_init(&s, buffer.data(), buffer_size, 1, &file, nullptr, FakeFile::write,
                                  seekable ? FakeFile::seek : nullptr),
                  0);
    }
};

// The eight bytes all differ, so any swapped, skipped or repeated byte changes the value. A case
// of width n uses the first n of them.
const uint8_t kIntBytes[8] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0};

// One integer format. The function pointers give all widths the same signature, so that one loop
// can run over every case.
struct IntCase {
    const char *name;
    uint64_t (*read)(ByteStream *);
    void (*write)(ByteStream *, uint64_t);
    int width;
    uint64_t value;  // of kIntBytes read in that order
};

// Captureless lambdas convert to plain function pointers, which is what the table stores. The
// little-endian values put the first byte lowest: 0x12, 0x34, 0x56 read as u24le give 0x12 + (0x34
// << 8) + (0x56 << 16) = 0x563412.
const IntCase kIntCases[] = {
    {"u16be", [](ByteStream *s) -> uint64_t { return bytestream_read_u16be(s); },
     [](ByteStream *s, uint64_t v) { bytestream_write_u16be(s, unsigned(v)); }, 2, 0x1234},
    {"u16le", [](ByteStream *s) -> uint64_t { return bytestream_read_u16le(s); },
     [](ByteStream *s, uint64_t v) { bytestream_write_u16le(s, unsigned(v)); }, 2, 0x3412},
    {"u24be", [](ByteStream *s) -> uint64_t { return bytestream_read_u24be(s); },
     [](ByteStream *s, uint64_t v) { bytestream_write_u24be(s, unsigned(v)); }, 3, 0x123456},
    {"u24le", [](ByteStream *s) -> uint64_t { return bytestream_read_u24le(s); },
     [](ByteStream *s, uint64_t v) { bytestream_write_u24le(s, unsigned(v)); }, 3, 0x563412},
    {"u32be", [](ByteStream *s) -> uint64_t { return bytestream_read_u32be(s); },
     [](ByteStream *s, uint64_t v) { bytestream_write_u32be(s, uint32_t(v)); }, 4, 0x12345678},
    {"u32le", [](ByteStream *s) -> uint64_t { return bytestream_read_u32le(s); },
     [](ByteStream *s, uint64_t v) { bytestream_write_u32le(s, uint32_t(v)); }, 4, 0x78563412},
    {"u64be", [](ByteStream *s) -> uint64_t { return bytestream_read_u64be(s); },
     [](ByteStream *s, uint64_t v) { bytestream_write_u64be(s, v); }, 8, 0x123456789abcdef0ull},
    {"u64le", [](ByteStream *s) -> uint64_t { return bytestream_read_u64le(s); },
     [](ByteStream *s, uint64_t v) { bytestream_write_u64le(s, v); }, 8, 0xf0debc9a78563412ull},
};

}  // namespace

// Every width and order against bytes written down from the definition, with
// the value starting at every offset of small buffers so that it straddles refills.
TEST(ByteStreamIntegers, ReadersMatchHandEncodedBytes) {
    for (const IntCase &c : kIntCases) {
        for (int buffer_size : {1, 2, 3, 5, 7, 64}) {
            // The lead bytes shift the value against the buffer edge. With buffer 5, lead 3 and
            // width 4, two bytes of the value come from the first fill and two from the next.
            for (int lead = 0; lead < 8; lead++) {
                std::vector<uint8_t> data(static_cast<size_t>(lead), 0xAA);
                data.insert(data.end(), kIntBytes, kIntBytes + c.width);
                // A marker behind the value: reading it back as 0x5A shows that the reader
                // consumed exactly its width.
                data.push_back(0x5A);
                Reader r(data, buffer_size);
                for (int i = 0; i < lead; i++) ASSERT_EQ(bytestream_read_u8(&r.s), 0xAA);
                EXPECT_EQ(c.read(&r.s), c.value) << c.name << " buffer " << buffer_size << " lead " << lead;
                EXPECT_EQ(bytestream_read_u8(&r.s), 0x5A) << c.name;
                EXPECT_EQ(bytestream_tell(&r.s), lead + c.width + 1);
            }
        }
        ByteStream m;
        uint8_t copy[8];
        memcpy(copy, kIntBytes, sizeof copy);
        // Here the stream ends right after the value and has no backend to refill from, so the
        // reader must manage with exactly width bytes.
        EXPECT_EQ(bytestream_init_memory(&m, copy, c.width, 0), 0);
        EXPECT_EQ(c.read(&m), c.value) << c.name << " over memory";
    }
}

TEST(ByteStreamIntegers, WritersProduceHandEncodedBytes) {
    for (const IntCase &c : kIntCases) {
        for (int buffer_size : {1, 2, 3, 5, 7, 64}) {
            for (int lead = 0; lead < 8; lead++) {
                Writer w(buffer_size);
                for (int i = 0; i < lead; i++) bytestream_write_u8(&w.s, 0xAA);
                c.write(&w.s, c.value);
                // The position counts bytes that are still in the buffer, so it is right before
                // anything has been flushed.
                EXPECT_EQ(bytestream_tell(&w.s), lead + c.width);
                // Has to come before the comparison, because up to a buffer's worth of bytes may
                // not have reached the file yet.
                EXPECT_EQ(bytestream_close(&w.s), 0);
                std::vector<uint8_t> expected(static_cast<size_t>(lead), 0xAA);
                expected.insert(expected.end(), kIntBytes, kIntBytes + c.width);
                EXPECT_EQ(w.file.data, expected) << c.name << " buffer " << buffer_size << " lead " << lead;
            }
        }
    }
    // The examples written out in full.
    ByteStream d;
    ASSERT_EQ(bytestream_open_dynamic(&d), 0);
    bytestream_write_u24le(&d, 0x123456);
    bytestream_write_u24be(&d, 0x123456);
    bytestream_write_u16le(&d, 0xABCD);
    bytestream_write_u8(&d, 0x1FF);  // low byte only
    uint8_t *out = nullptr;
    // 3 + 3 + 2 + 1 bytes make 9. Closing hands the memory to the caller, who releases it with
    // memory_free.
    ASSERT_EQ(bytestream_close_dynamic(&d, &out), 9);
    const uint8_t expected[9] = {0x56, 0x34, 0x12, 0x12, 0x34, 0x56, 0xCD, 0xAB, 0xFF};
    EXPECT_EQ(memcmp(out, expected, 9), 0);
    memory_free(out);
}

TEST(ByteStreamRead, ShortInputReadsAsZeros) {
    Reader r({0xAB, 0xCD}, 16);
    // The two missing bytes count as zeros in the places they would have had, so AB CD becomes
    // 0xABCD0000 and not 0x0000ABCD.
    EXPECT_EQ(bytestream_read_u32be(&r.s), 0xABCD0000u);
    EXPECT_TRUE(bytestream_is_at_end(&r.s));
    // At the end this returns 0, which looks the same as a stored zero byte. A caller who must
    // tell them apart uses the variant that returns -1.
    EXPECT_EQ(bytestream_read_u8(&r.s), 0);
    EXPECT_EQ(bytestream_read_u8_or_eof(&r.s), -1);
    // Running out of input is not an error; the error stays 0 while the end flag is set.
    EXPECT_EQ(bytestream_get_error(&r.s), 0);
}

TEST(ByteStreamRead, LargeReadBypassesBufferUnlessChecksumRuns) {
    auto data = pattern(1000);
    Reader r(data, 16);
    std::vector<uint8_t> out(1000);
    // The buffer is empty and the request is larger than its 16 bytes, so the backend is asked
    // once for all 100.
    EXPECT_EQ(bytestream_read_bytes(&r.s, out.data(), 100), 100);
    EXPECT_EQ(r.file.reads, 1);
    EXPECT_EQ(r.file.last_read_request, 100);
    EXPECT_EQ(bytestream_tell(&r.s), 100);
    bytestream_start_checksum(&r.s, poly_checksum, 7);
    EXPECT_EQ(bytestream_read_bytes(&r.s, out.data() + 100, 100), 100);
    // With a checksum running the bytes have to pass through the buffer, so the backend sees
    // requests of the buffer's size again.
    EXPECT_EQ(r.file.last_read_request, 16);
    EXPECT_EQ(bytestream_end_checksum(&r.s), poly_of(data.data() + 100, 100, 7));
    // 200 of the 1000 bytes are gone already, so a request for 900 comes back short with 800.
    EXPECT_EQ(bytestream_read_bytes(&r.s, out.data() + 200, 900), 800);
    EXPECT_EQ(out, data);
    EXPECT_TRUE(bytestream_is_at_end(&r.s));
}

TEST(ByteStreamRead, ReaderErrorIsKeptAndCountSoFarReturned) {
    Reader r(pattern(100), 8);
    r.file.fail_read_after = 20;
    uint8_t out[64];
    // The 20 bytes read before the failure are returned as a short count. The failure itself shows
    // only in the stored error, so a short count alone does not tell an error from the end of
    // input.
    EXPECT_EQ(bytestream_read_bytes(&r.s, out, 30), 20);
    EXPECT_EQ(bytestream_get_error(&r.s), ResultCode::Io);
    EXPECT_TRUE(bytestream_is_at_end(&r.s));
    EXPECT_EQ(bytestream_read_u8_or_eof(&r.s), -1);
}

TEST(ByteStreamRead, PartialReadAndInvalidSizes) {
    auto data = pattern(40);
    Reader r(data, 16);
    uint8_t out[64];
    // The two calls differ on a negative size: the partial read returns -1, the full read returns
    // 0 as if nothing had been asked for.
    EXPECT_EQ(bytestream_read_partial(&r.s, out, -1), -1);
    EXPECT_EQ(bytestream_read_bytes(&r.s, out, -5), 0);
    EXPECT_EQ(bytestream_read_bytes(&r.s, out, 0), 0);
    EXPECT_EQ(bytestream_read_partial(&r.s, out, 64), 16);  // one refill at most
    // Continues at byte 16, so out now holds the first 20 bytes without a gap.
    EXPECT_EQ(bytestream_read_partial(&r.s, out + 16, 4), 4);
    EXPECT_EQ(memcmp(out, data.data(), 20), 0);
    Writer w(8);
    bytestream_write_bytes(&w.s, out, -3);
    EXPECT_EQ(bytestream_tell(&w.s), 0);
}

// The size bounds what is stored, not what is consumed. With size 4, "abc" and its zero are
// stored, yet all seven bytes up to and including the stream's zero are used up, so the next byte
// is 'X' in every case.
TEST(ByteStreamRead, StringsKeepWhatFitsAndConsumeToTheZero) {
    struct Case {
        int size;
        const char *stored;  // null: the buffer is left alone
    } cases[] = {{4, "abc"}, {1, ""}, {0, nullptr}, {7, "abcdef"}, {100, "abcdef"}};
    for (const Case &c : cases) {
        const char text[] = "abcdef\0XY";
        ByteStream s;
        // Leaving out the literal's own closing zero gives nine bytes: six letters, the embedded
        // zero, 'X' and 'Y'.
        EXPECT_EQ(bytestream_init_memory(&s, (uint8_t *)text, sizeof text - 1, 0), 0);
        char buffer[100];
        memset(buffer, '#', sizeof buffer);
        bytestream_read_string(&s, buffer, c.size);
        if (c.stored)
            EXPECT_STREQ(buffer, c.stored) << c.size;
        else
            EXPECT_EQ(buffer[0], '#');
        EXPECT_EQ(bytestream_read_u8(&s), 'X') << c.size;
    }
    // No zero byte: everything to the end.
    ByteStream s;
    char text[] = "xyz";
    EXPECT_EQ(bytestream_init_memory(&s, (uint8_t *)text, 3, 0), 0);
    char buffer[8];
    bytestream_read_string(&s, buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "xyz");
    EXPECT_TRUE(bytestream_is_at_end(&s));
}

// A line longer than the target is cut and its rest dropped: six bytes hold "first" and a zero,
// and the next call starts at "xy". An empty line gives an empty string, while null means that no
// input was left. The three-byte stream buffer makes lines span refills.
TEST(ByteStreamRead, Lines) {
    const char text[] = "first line\nxy\n\nlast";
    Reader r(std::vector<uint8_t>(text, text + sizeof text - 1), 3);
    char buffer[6];
    EXPECT_STREQ(bytestream_read_line(&r.s, buffer, sizeof buffer), "first");
    EXPECT_STREQ(bytestream_read_line(&r.s, buffer, sizeof buffer), "xy");
    EXPECT_STREQ(bytestream_read_line(&r.s, buffer, sizeof buffer), "");
    EXPECT_STREQ(bytestream_read_line(&r.s, buffer, sizeof buffer), "last");
    EXPECT_EQ(bytestream_read_line(&r.s, buffer, sizeof buffer), nullptr);
}

TEST(ByteStreamSeek, InsideBufferNeverCallsSeeker) {
    auto data = pattern(100);
    Reader r(data, 16);
    // The first read fills the buffer with bytes 0 to 15; the seeks up to offset 15 then just move
    // the cursor.
    EXPECT_EQ(bytestream_read_u8(&r.s), data[0]);
    EXPECT_EQ(bytestream_seek(&r.s, 10, 0), 10);
    EXPECT_EQ(bytestream_read_u8(&r.s), data[10]);
    EXPECT_EQ(bytestream_seek(&r.s, -11, 1), 0);
    EXPECT_EQ(bytestream_seek(&r.s, 15, 0), 15);
    EXPECT_EQ(bytestream_skip(&r.s, 0), 15);
    EXPECT_EQ(r.file.seeks, 0);
    EXPECT_EQ(bytestream_seek(&r.s, 16, 0), 16);  // exactly the limit: asks the backend
    EXPECT_EQ(r.file.seeks, 1);
    EXPECT_EQ(bytestream_read_u8(&r.s), data[16]);
    EXPECT_EQ(bytestream_seek(&r.s, 50, 0), 50);
    // The top byte is made unsigned before the shift, because as an int a value of 0x80 or more
    // shifted by 24 would reach the sign bit.
    EXPECT_EQ(bytestream_read_u32le(&r.s), data[50] | data[51] << 8 | data[52] << 16 | uint32_t(data[53]) << 24);
    EXPECT_EQ(bytestream_seek(&r.s, 5, 2), ResultCode::Invalid);
    EXPECT_EQ(bytestream_seek(&r.s, -1, 0), ResultCode::Invalid);
    // The sum of 54 and INT64_MAX does not fit in 64 bits, so it must be refused and not wrap.
    // None of the three refused seeks moves the position, which stays at 50 + 4.
    EXPECT_EQ(bytestream_seek(&r.s, INT64_MAX, 1), ResultCode::Invalid);
    EXPECT_EQ(bytestream_tell(&r.s), 54);
}

TEST(ByteStreamSeek, WithoutSeekerFailsOutsideBuffer) {
    const auto data = pattern(100);
    Reader r(data, 16, false);
    bytestream_read_u8(&r.s);
    EXPECT_EQ(bytestream_seek(&r.s, 17, 0), ResultCode::NotSeekable);
    // The end of what is buffered is where the next read starts.
    EXPECT_EQ(bytestream_seek(&r.s, 16, 0), 16);
    EXPECT_EQ(bytestream_read_u8(&r.s), data[16]);
    uint8_t memory[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ByteStream m;
    // A memory stream has no seeker, so the same rule applies: offsets 0 to 10 are reachable and
    // 11 is not.
    EXPECT_EQ(bytestream_init_memory(&m, memory, 10, 0), 0);
    EXPECT_EQ(bytestream_seek(&m, 9, 0), 9);
    EXPECT_EQ(bytestream_seek(&m, 10, 0), 10);  // its very end
    EXPECT_EQ(bytestream_read_u8_or_eof(&m), -1);
    EXPECT_EQ(bytestream_seek(&m, 11, 0), ResultCode::NotSeekable);
    // A refused seek keeps the data: seeking back still finds it.
    EXPECT_EQ(bytestream_seek(&m, 4, 0), 4);
    EXPECT_EQ(bytestream_read_u8(&m), 5);
    EXPECT_EQ(bytestream_get_size(&m), ResultCode::NotSeekable);
}

TEST(ByteStreamSeek, StreamedReaderReadsForwardWithinWindow) {
    auto data = pattern(200000);
    // No seeker, but marked as streamed, so a forward seek is carried out by reading and
    // discarding.
    Reader r(data, 16, false, true);
    bytestream_read_u8(&r.s);
    // Base 0, 16 bytes buffered: everything below 16 + 65536 is read forward.
    int64_t far = 16 + 65536 - 1;
    EXPECT_EQ(bytestream_seek(&r.s, far, 0), far);
    EXPECT_EQ(bytestream_read_u8(&r.s), data[far]);
    // Now at far + 1; the buffer start lies at a multiple of 16.
    int64_t base = (far / 16) * 16;
    // The buffer covers 65536 to 65551, so the window ends at 65552 + 65536 = 131088, which is the
    // first offset refused. The data is 200000 bytes long, so it is the window that refuses here
    // and not the end of input.
    EXPECT_EQ(bytestream_seek(&r.s, base + 16 + 65536, 0), ResultCode::NotSeekable);
    // The refused seek leaves a pipe where it was, its buffer whole.
    EXPECT_EQ(bytestream_read_u8(&r.s), data[far + 1]);
    Reader back(data, 16, false, true);
    // Reading forward to 40 leaves bytes 32 to 47 in the buffer. Offset 10 has been discarded, and
    // without a seeker there is no way to get it back.
    bytestream_seek(&back.s, 40, 0);
    EXPECT_EQ(bytestream_seek(&back.s, 10, 0), ResultCode::NotSeekable);  // before the buffer
    EXPECT_EQ(bytestream_tell(&back.s), 40);
    EXPECT_EQ(bytestream_read_u8(&back.s), data[40]);
}

TEST(ByteStreamSeek, StreamedReaderStopsAtEndOfInput) {
    auto data = pattern(100);
    Reader r(data, 16, false, true);
    bytestream_read_u8(&r.s);
    // 1000 lies inside the window, so the stream starts reading forward and runs out at 100. The
    // seek then fails, but unlike a refused one it has consumed the input.
    EXPECT_LT(bytestream_seek(&r.s, 1000, 0), 0);
    EXPECT_EQ(bytestream_tell(&r.s), 100);  // never beyond the data
    EXPECT_TRUE(bytestream_is_at_end(&r.s));
    EXPECT_LE(r.s.cursor, r.s.limit);
    EXPECT_EQ(bytestream_read_u8_or_eof(&r.s), -1);
}

TEST(ByteStreamChecksum, StartedMidBufferCoversExactlyTheBytesAfter) {
    auto data = pattern(1000);
    for (int buffer_size : {7, 16, 4096}) {
        Reader r(data, buffer_size);
        uint8_t skip[3];
        // Puts the start of the checksum at offset 3, inside a buffer that is already filled.
        // Those three bytes must stay out of the result.
        bytestream_read_bytes(&r.s, skip, 3);
        bytestream_start_checksum(&r.s, poly_checksum, 0x1234);
        std::vector<uint8_t> got(500);
        size_t n = 0;
        // Mixes the three ways of reading by n % 3: four bytes as an integer, 40 in a block, then
        // a single one, so n runs 0, 4, 44, 45 and so on. The blocks exceed the two smaller
        // buffers, where a read past the buffer would escape the checksum.
        while (n < 500) {
            if (n % 3 == 0 && n + 4 <= 500) {
                uint32_t v = bytestream_read_u32be(&r.s);
                // Splits the big-endian value back into its bytes, first byte from the top, so
                // that got can be compared with the data.
                for (int i = 0; i < 4; i++) got[n++] = uint8_t(v >> (24 - 8 * i));
            } else if (n % 3 == 1 && n + 40 <= 500) {
                n += static_cast<size_t>(bytestream_read_bytes(&r.s, got.data() + n, 40));
            } else {
                got[n++] = static_cast<uint8_t>(bytestream_read_u8(&r.s));
            }
        }
        EXPECT_EQ(bytestream_end_checksum(&r.s), poly_of(data.data() + 3, 500, 0x1234)) << buffer_size;
        EXPECT_EQ(0, memcmp(got.data(), data.data() + 3, 500));

        Writer w(buffer_size);
        bytestream_write_bytes(&w.s, data.data(), 3);
        bytestream_start_checksum(&w.s, poly_checksum, 0x1234);
        for (size_t i = 0; i < 500;) {
            // Piece sizes vary from 1 to 37, starting 1, 2, 4, 8, 16, so that pieces end at
            // changing places in the buffer.
            int piece = static_cast<int>(std::min<size_t>(1 + i % 37, 500 - i));
            bytestream_write_bytes(&w.s, data.data() + 3 + i, piece);
            i += static_cast<size_t>(piece);
            // A flush in the middle, first at i = 15, must neither feed bytes to the checksum
            // twice nor leave any out.
            if (i % 5 == 0) bytestream_flush(&w.s);
        }
        EXPECT_EQ(bytestream_end_checksum(&w.s), poly_of(data.data() + 3, 500, 0x1234)) << buffer_size;
        EXPECT_EQ(bytestream_close(&w.s), 0);
        EXPECT_EQ(w.file.data, std::vector<uint8_t>(data.begin(), data.begin() + 503));
    }
}

TEST(ByteStreamWrite, ErrorsAreStickyAndLaterWritesDropped) {
    Writer w(8);
    w.file.fail_write_call = 1;
    auto data = pattern(100);
    bytestream_write_bytes(&w.s, data.data(), 8);  // first flush succeeds
    bytestream_write_bytes(&w.s, data.data(), 8);  // second fails
    EXPECT_EQ(bytestream_get_error(&w.s), ResultCode::Io);
    // A different code from here on: had a later call reached the backend and replaced the first
    // error, the checks for Io below would fail.
    w.file.write_error = -28;
    int calls = w.file.writes;
    bytestream_write_bytes(&w.s, data.data(), 50);
    bytestream_flush(&w.s);
    EXPECT_EQ(w.file.writes, calls);  // the writer is not called again
    // Dropped bytes still advance the position: 8 + 8 + 50 = 66, although just 8 reached the file.
    // The position alone is therefore no proof that data was written.
    EXPECT_EQ(bytestream_tell(&w.s), 66);
    EXPECT_EQ(bytestream_get_error(&w.s), ResultCode::Io);
    EXPECT_EQ(bytestream_close(&w.s), ResultCode::Io);
    EXPECT_EQ(w.file.data.size(), 8u);
}

TEST(ByteStreamWrite, CloseFlushesAndReportsTheFailure) {
    Writer ok(64);
    bytestream_write_string(&ok.s, "abc");
    // A null string is written as an empty one, a single zero byte. The call after it writes its
    // characters without a closing zero.
    bytestream_write_string(&ok.s, nullptr);
    bytestream_write_chars(&ok.s, "RIFF");
    EXPECT_EQ(bytestream_close(&ok.s), 0);
    const uint8_t expected[] = {'a', 'b', 'c', 0, 0, 'R', 'I', 'F', 'F'};
    EXPECT_EQ(ok.file.data, std::vector<uint8_t>(expected, expected + sizeof expected));

    Writer bad(64);
    bad.file.fail_write_call = 0;
    bytestream_write_u32le(&bad.s, 1);
    EXPECT_EQ(bytestream_get_error(&bad.s), 0);  // nothing handed over yet
    // The four bytes fit in the 64-byte buffer, so the backend is first called on closing. A
    // caller who ignores the result of close would miss this failure.
    EXPECT_EQ(bytestream_close(&bad.s), ResultCode::Io);
}

TEST(ByteStreamWrite, PrintfCutsToItsTextSize) {
    Writer w(64);
    EXPECT_EQ(bytestream_printf(&w.s, "%d-%s", 42, "x"), 4);
    std::string big(5000, 'q');
    // Returns the full length of the formatted text, as snprintf does, and not the 4095 bytes that
    // went out. The result must not be added up as a count of bytes written.
    EXPECT_EQ(bytestream_printf(&w.s, "%s", big.c_str()), 5000);
    bytestream_close(&w.s);
    ASSERT_EQ(w.file.data.size(), 4u + 4095u);
    EXPECT_EQ(std::string(w.file.data.begin(), w.file.data.begin() + 4), "42-x");
}

// Write 100 bytes, go back to 10, write 5, flush: all 100 bytes reach the
// output with 10-14 replaced, and writing continues at 15.
TEST(ByteStreamWrite, SeekBackInsideBufferKeepsBytesUpToHighWaterMark) {
    auto data = pattern(100);
    const uint8_t patch[5] = {1, 2, 3, 4, 5};
    auto expected = data;
    memcpy(expected.data() + 10, patch, 5);
    // With a seeker the flush can write all 100 bytes and move the backend back to 15. Without one
    // it may send just the first 15, since the output could not return; the other 85 stay buffered
    // and follow on closing.
    for (bool seekable : {true, false}) {
        Writer w(4096, seekable);
        bytestream_write_bytes(&w.s, data.data(), 100);
        EXPECT_EQ(bytestream_seek(&w.s, 10, 0), 10);
        bytestream_write_bytes(&w.s, patch, 5);
        bytestream_flush(&w.s);
        if (seekable) {
            EXPECT_EQ(w.file.data, expected);
        } else {
            EXPECT_EQ(w.file.data, std::vector<uint8_t>(expected.begin(), expected.begin() + 15));
        }
        EXPECT_EQ(bytestream_tell(&w.s), 15);
        bytestream_write_u8(&w.s, 0x77);
        EXPECT_EQ(bytestream_close(&w.s), 0);
        expected[15] = 0x77;
        EXPECT_EQ(w.file.data, expected) << "seekable " << seekable;
        // Restores the shared expectation for the next round and for the part after the loop.
        expected[15] = data[15];
    }
    // The same without a flush: closing writes everything.
    Writer w(4096);
    bytestream_write_bytes(&w.s, data.data(), 100);
    bytestream_seek(&w.s, 10, 0);
    bytestream_write_bytes(&w.s, patch, 5);
    EXPECT_EQ(bytestream_seek(&w.s, 100, 0), 100);  // back to the end, still inside the buffer
    bytestream_write_u8(&w.s, 0x99);
    EXPECT_EQ(bytestream_close(&w.s), 0);
    auto longer = expected;
    longer.push_back(0x99);
    EXPECT_EQ(w.file.data, longer);
    // Both jumps stayed inside the buffer, so the whole output went out in order without moving
    // the backend.
    EXPECT_EQ(w.file.seeks, 0);
}

TEST(ByteStreamWrite, LargeBlockGoesOutInOneWriteAfterTheBufferedBytes) {
    // A chunk header, then a picture of many buffers' worth: the buffer is
    // topped up and flushed, the rest goes out in one call from the caller's
    // memory; a packet-sized backend still gets writes of at most its size.
    const auto header = pattern(8, 3), picture = pattern(10 * 256 + 123, 4);
    auto expected = header;
    expected.insert(expected.end(), picture.begin(), picture.end());
    expected.push_back(0x5A);
    for (int max_write : {0, 256}) {
        Writer w(256);
        w.s.max_write_size = max_write;
        bytestream_write_bytes(&w.s, header.data(), 8);
        bytestream_write_bytes(&w.s, picture.data(), static_cast<int>(picture.size()));
        if (max_write == 0) {
            // The first write is a full buffer, 8 header bytes and 248 of the picture. The second
            // carries the remaining 2683 - 248 = 2435 bytes.
            EXPECT_EQ(w.file.writes, 2);
        }
        EXPECT_EQ(bytestream_tell(&w.s), static_cast<int64_t>(expected.size() - 1));
        bytestream_write_u8(&w.s, 0x5A);
        EXPECT_EQ(bytestream_close(&w.s), 0);
        EXPECT_EQ(w.file.data, expected) << "max write " << max_write;
    }
    // After a seek back inside the buffer the large block overwrites from there on.
    Writer w(256);
    const auto start = pattern(100, 5);
    bytestream_write_bytes(&w.s, start.data(), 100);
    bytestream_seek(&w.s, 10, 0);
    bytestream_write_bytes(&w.s, picture.data(), static_cast<int>(picture.size()));
    EXPECT_EQ(bytestream_close(&w.s), 0);
    // The picture is longer than the 90 old bytes behind offset 10, so none of them survive.
    auto patched = std::vector<uint8_t>(start.begin(), start.begin() + 10);
    patched.insert(patched.end(), picture.begin(), picture.end());
    EXPECT_EQ(w.file.data, patched);
}

TEST(ByteStreamWrite, SeekPastWrittenBytesNeverWritesStaleBuffer) {
    Writer w(4096);  // its buffer is pre-filled with 0xEE
    uint8_t ten[10];
    memset(ten, 0x11, sizeof ten);
    bytestream_write_bytes(&w.s, ten, 10);
    // Offset 50 is inside the 4096-byte buffer but past the 10 bytes written. Treating it as a
    // plain cursor move would send the 0xEE filler out as data; the gap has to come from the
    // backend as zeros.
    EXPECT_EQ(bytestream_seek(&w.s, 50, 0), 50);
    bytestream_write_u8(&w.s, 0x22);
    EXPECT_EQ(bytestream_close(&w.s), 0);
    ASSERT_EQ(w.file.data.size(), 51u);
    for (size_t i = 10; i < 50; i++) EXPECT_EQ(w.file.data[i], 0) << i;
    EXPECT_EQ(w.file.data[50], 0x22);
}

TEST(ByteStreamWrite, SizeQueryAndFallback) {
    auto data = pattern(41);
    for (bool answers : {true, false}) {
        Writer w(16);
        w.file.answers_size = answers;
        bytestream_write_bytes(&w.s, data.data(), 40);
        EXPECT_EQ(bytestream_get_size(&w.s), 40);  // what reached the backend: a large block goes out whole
        bytestream_write_u8(&w.s, data[40]);
        EXPECT_EQ(bytestream_close(&w.s), 0);
        EXPECT_EQ(w.file.data, data) << answers;  // the fallback seeks back where it was
    }
    Reader r(pattern(50), 16);
    r.file.answers_size = false;
    bytestream_read_u8(&r.s);
    // The backend stands at 16 while the reader is at 1. Finding the size by seeking to the end
    // must restore the backend, or the refill after byte 15 would read from the wrong place.
    EXPECT_EQ(bytestream_get_size(&r.s), 50);
    EXPECT_EQ(bytestream_read_bytes(&r.s, data.data(), 30), 30);
    // One byte was read before, so these 30 are bytes 1 to 30 and the last is number 30.
    EXPECT_EQ(data[29], pattern(50)[30]);
}

TEST(ByteStreamDynamic, EmptyStreamClosesToZero) {
    ByteStream s;
    ASSERT_EQ(bytestream_open_dynamic(&s), 0);
    // Starts as a non-null pointer, so the null seen afterwards must have been stored by the
    // close.
    uint8_t *out = reinterpret_cast<uint8_t *>(&s);
    EXPECT_EQ(bytestream_close_dynamic(&s, &out), 0);
    EXPECT_EQ(out, nullptr);
    ASSERT_EQ(bytestream_open_dynamic_packets(&s, 16), 0);
    EXPECT_EQ(bytestream_close_dynamic(&s, &out), 0);
    memory_free(out);
    // The plain close releases growing memory (the sanitizer build sees a leak otherwise).
    ASSERT_EQ(bytestream_open_dynamic(&s), 0);
    bytestream_write_bytes(&s, reinterpret_cast<const uint8_t *>("0123456789"), 10);
    EXPECT_EQ(bytestream_close(&s), 0);
    EXPECT_EQ(s.buffer, nullptr);
}

TEST(ByteStreamDynamic, CollectsAcrossBuffersAndPatchesBack) {
    auto data = pattern(5000);
    ByteStream s;
    ASSERT_EQ(bytestream_open_dynamic(&s), 0);
    bytestream_write_bytes(&s, data.data(), 5000);
    EXPECT_EQ(bytestream_seek(&s, 4, 0), 4);  // far behind the buffer: through the seeker
    bytestream_write_u32be(&s, 0xDEADBEEF);
    EXPECT_EQ(bytestream_seek(&s, 5000, 0), 5000);
    bytestream_write_u8(&s, 0x42);
    uint8_t *out = nullptr;
    // The two seeks do not change the length: 5000 bytes with four replaced in place, plus one
    // appended.
    ASSERT_EQ(bytestream_close_dynamic(&s, &out), 5001);
    auto expected = data;
    const uint8_t be[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    memcpy(expected.data() + 4, be, 4);
    expected.push_back(0x42);
    EXPECT_EQ(0, memcmp(out, expected.data(), expected.size()));
    memory_free(out);
}

TEST(ByteStreamDynamic, SeekBackInsideBufferThenFlushKeepsAll) {
    auto data = pattern(100);
    const uint8_t patch[5] = {9, 8, 7, 6, 5};
    ByteStream s;
    ASSERT_EQ(bytestream_open_dynamic(&s), 0);
    bytestream_write_bytes(&s, data.data(), 100);
    bytestream_seek(&s, 10, 0);
    bytestream_write_bytes(&s, patch, 5);
    bytestream_flush(&s);
    EXPECT_EQ(bytestream_tell(&s), 15);
    uint8_t *out = nullptr;
    // The length comes from the furthest byte written, not from the cursor, which stands at 15.
    ASSERT_EQ(bytestream_close_dynamic(&s, &out), 100);
    auto expected = data;
    memcpy(expected.data() + 10, patch, 5);
    EXPECT_EQ(0, memcmp(out, expected.data(), 100));
    memory_free(out);

    // Packet mode: the patched bytes and the rest still form one record.
    ASSERT_EQ(bytestream_open_dynamic_packets(&s, 200), 0);
    bytestream_write_bytes(&s, data.data(), 100);
    bytestream_seek(&s, 10, 0);
    bytestream_write_bytes(&s, patch, 5);
    // The packet size of 200 leaves room for all 100 bytes in one record: a 4-byte length and the
    // data make 104. The length is big-endian, so out[3] is its low byte.
    ASSERT_EQ(bytestream_close_dynamic(&s, &out), 104);
    EXPECT_EQ(out[3], 100);
    EXPECT_EQ(0, memcmp(out + 4, expected.data(), 100));
    memory_free(out);
}

TEST(ByteStreamDynamic, PacketRecords) {
    ByteStream s;
    EXPECT_EQ(bytestream_open_dynamic_packets(&s, 0), -1);
    EXPECT_EQ(bytestream_open_dynamic_packets(&s, -5), -1);
    EXPECT_EQ(bytestream_open_dynamic_packets(&s, INT_MAX), -1);
    ASSERT_EQ(bytestream_open_dynamic_packets(&s, 4), 0);
    EXPECT_EQ(bytestream_get_max_write_size(&s), 4);
    const uint8_t ten[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    bytestream_write_bytes(&s, ten, 10);
    uint8_t *out = nullptr;
    // Ten bytes in packets of 4 make records of 4, 4 and 2, each behind a 4-byte length: 8 + 8 + 6
    // = 22. The last record is short and not padded.
    ASSERT_EQ(bytestream_close_dynamic(&s, &out), 22);
    const uint8_t expected[22] = {0, 0, 0, 4, 0, 1, 2, 3, 0, 0, 0, 4, 4, 5, 6, 7, 0, 0, 0, 2, 8, 9};
    EXPECT_EQ(0, memcmp(out, expected, 22));
    memory_free(out);
}

TEST(ByteStreamDynamic, CapAndRangeChecks) {
    DynamicBuffer d{};
    uint8_t byte = 1;
    EXPECT_EQ(dynamic_buffer_write(&d, &byte, -1), ResultCode::Invalid);
    EXPECT_EQ(dynamic_buffer_seek(&d, -1, 0), -1);
    EXPECT_EQ(dynamic_buffer_seek(&d, int64_t{INT32_MAX} + 1, 0), -1);
    EXPECT_EQ(dynamic_buffer_seek(&d, INT64_MAX, 1), -1);
    // This seek returns 0 on success, not the new position. Standing exactly at the cap is
    // allowed; it is the next byte that is refused.
    EXPECT_EQ(dynamic_buffer_seek(&d, DYNAMIC_BUFFER_MAX_SIZE, 0), 0);
    EXPECT_EQ(dynamic_buffer_write(&d, &byte, 1), -1);  // would pass the cap
    EXPECT_EQ(dynamic_buffer_seek(&d, DYNAMIC_BUFFER_MAX_SIZE - 4, 0), 0);
    // The four bytes left below the cap would hold the record's length but not its one byte of
    // data, so the header has to be counted in the check.
    EXPECT_EQ(dynamic_buffer_write_packet(&d, &byte, 1), -1);
    EXPECT_EQ(dynamic_buffer_seek(&d, 0x7ffffffc, 0), 0);
    // Even without data the header needs 4 bytes, and 0x7ffffffc + 4 is one more than a signed
    // 32-bit integer can hold.
    EXPECT_EQ(dynamic_buffer_write_packet(&d, &byte, 0), -1);
    EXPECT_EQ(d.data, nullptr);  // nothing allocated on the way
    EXPECT_EQ(dynamic_buffer_seek(&d, 0, 0), 0);
    EXPECT_EQ(dynamic_buffer_write(&d, &byte, 1), 1);
    EXPECT_EQ(dynamic_buffer_seek(&d, 5, 0), 0);
    // Writing at 5 after one byte at 0 fills the gap from 1 to 4 with zeros and makes the size 6.
    EXPECT_EQ(dynamic_buffer_write(&d, &byte, 1), 1);
    EXPECT_EQ(dynamic_buffer_seek(&d, 0, PROTOCOL_SEEK_SIZE), 6);  // size without moving
    EXPECT_EQ(d.position, 6);
    const uint8_t expected[6] = {1, 0, 0, 0, 0, 1};
    EXPECT_EQ(0, memcmp(d.data, expected, 6));
    memory_free(d.data);

    // A stream whose memory would pass the cap reports the failure when closed.
    ByteStream s;
    ASSERT_EQ(bytestream_open_dynamic(&s), 0);
    bytestream_write_u8(&s, 1);
    // Unlike the seek on the DynamicBuffer itself, the stream's seek returns the new position. The
    // four bytes written next would end 2 past the cap.
    EXPECT_EQ(bytestream_seek(&s, DYNAMIC_BUFFER_MAX_SIZE - 2, 0), DYNAMIC_BUFFER_MAX_SIZE - 2);
    bytestream_write_u32le(&s, 0);
    uint8_t *out = reinterpret_cast<uint8_t *>(&s);
    EXPECT_EQ(bytestream_close_dynamic(&s, &out), -1);
    EXPECT_EQ(out, nullptr);
}

TEST(ByteStreamSetup, MemoryStreams) {
    uint8_t memory[6] = {1, 2, 3, 4, 5, 6};
    ByteStream r;
    EXPECT_EQ(bytestream_init_memory(&r, memory, 6, 0), 0);
    EXPECT_FALSE(r.writing);
    EXPECT_EQ(bytestream_tell(&r), 0);
    EXPECT_EQ(bytestream_read_u16be(&r), 0x0102u);
    uint8_t out[6];
    // Two of the six bytes have been read, so a request for six returns the remaining four.
    EXPECT_EQ(bytestream_read_bytes(&r, out, 6), 4);
    EXPECT_TRUE(bytestream_is_at_end(&r));
    ByteStream w;
    for (int flags : {1, 2}) {
        EXPECT_EQ(bytestream_init_memory(&w, memory, 6, flags), 0);
        EXPECT_TRUE(w.writing);
        bytestream_write_u32be(&w, 0xA1A2A3A4);
        // Checked before closing: the stream uses the caller's memory as its buffer, so the bytes
        // are there without a flush.
        EXPECT_EQ(memory[0], 0xA1);
        EXPECT_EQ(memory[3], 0xA4);
        EXPECT_EQ(bytestream_close(&w), 0);
    }
    ByteStream empty;
    EXPECT_EQ(bytestream_init_memory(&empty, nullptr, 0, 1), 0);
    bytestream_write_u32le(&empty, 5);  // no room at all: dropped, no overrun
    bytestream_write_bytes(&empty, memory, 6);
    // Counts the 4 and 6 dropped bytes, as a stream with a failed backend does.
    EXPECT_EQ(bytestream_tell(&empty), 10);
    EXPECT_EQ(bytestream_init(&empty, memory, -1, 0, nullptr, nullptr, nullptr, nullptr), ResultCode::Invalid);
}
