/*
 * Exercises the codec helper routines through their public functions. Tables of inputs feed the
 * parsers and lookups, while the description tests fill in a session, render it to text and
 * compare the line. SessionHolder owns the session those tests edit, and describe() adds an
 * overrun check to the renderings that go through it. The flush counter and the list of captured
 * errors are shared by the whole program, so the test that reads one resets it before acting. The
 * logger is shared too, so a test that changes its level or callback sets it again before it ends.
 */
#include "codec/codec_util.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "codec/codec.h"
#include "codec/codec_id.h"
#include "codec/codec_registry.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "codecs/codec_list.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

TEST(CodecUtilTest, VersionAndBuildNumbers) {
    EXPECT_EQ(codec_layer_version(), 0x332804u);
    EXPECT_EQ(codec_layer_build(), 0x332804u);
    // 0x332804 holds one number per byte: 0x33 is 51 and 0x28 is 40, which leaves 4 in the lowest
    // byte.
    EXPECT_EQ(codec_layer_version() >> 16, 51u);
    EXPECT_EQ((codec_layer_version() >> 8) & 0xff, 40u);
}

TEST(CodecUtilTest, PictureTypeLetters) {
    // Only 1 to 6 have a letter. The rows -1, 7 and 1000 lie outside on both sides, so the lookup
    // has to check both bounds before it picks a letter.
    const struct {
        int type;
        char letter;
    } cases[] = {{-1, '?'}, {0, '?'}, {1, 'I'}, {2, 'P'}, {3, 'B'},
                 {4, 'S'},  {5, 'i'}, {6, 'p'}, {7, '?'}, {1000, '?'}};
    for (const auto &c : cases) EXPECT_EQ(picture_type_letter(c.type), c.letter) << c.type;
}

TEST(CodecUtilTest, LacingWritesRunsOf255ThenRemainder) {
    // A size is written as one 255 for each full 255 it contains, then the remainder. The
    // remainder is written even when it is 0: 510 gives 255, 255, 0, and without that last byte a
    // reader could not tell that the run had ended.
    const struct {
        unsigned size;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {0, {0}}, {100, {100}}, {254, {254}}, {255, {255, 0}}, {510, {255, 255, 0}}, {511, {255, 255, 1}},
    };
    for (const auto &c : cases) {
        uint8_t out[8];
        // The filler makes a stray write visible. The longest case takes 3 bytes, so out[n] below
        // stays inside the array.
        memset(out, 0xAA, sizeof out);
        int n = lacing_write_size(out, c.size);
        // Has to stop the test on a mismatch, because n is used as a length and an index right
        // after.
        ASSERT_EQ(n, static_cast<int>(c.bytes.size())) << c.size;
        EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.bytes) << c.size;
        EXPECT_EQ(out[n], 0xAA) << "wrote past the lacing of " << c.size;
    }
}

TEST(CodecUtilTest, ImageSizeParse) {
    const struct {
        const char *text;
        int result;
        int width;
        int height;
    } cases[] = {
        {"640x480", 0, 640, 480},
        {"640:480", 0, 640, 480},  // any one separator
        {"640", -1, 0, 0},         // the height reads 0
        {"-1x5", -1, 0, 0},
        {"5x-1", -1, 0, 0},
        {"0x0", -1, 0, 0},
        {"", -1, 0, 0},
        {"x480", -1, 0, 0},
        {"VGA", -1, 0, 0},  // names compare exactly
        {"2147483647x1", 0, 2147483647, 1},
        {"2147483648x1", -1, 0, 0},  // does not wrap to a negative width
        {"99999999999999999999x480", -1, 0, 0},
        {"640x4294967776", -1, 0, 0},  // 2^32 + 480 must not become 480
        {"ntsc", 0, 720, 480},
        {"pal", 0, 720, 576},
        {"sqcif", 0, 128, 96},
        {"qcif", 0, 176, 144},
        {"cif", 0, 352, 288},
        {"4cif", 0, 704, 576},
        {"vga", 0, 640, 480},
        {"hd480", 0, 852, 480},
        {"hd720", 0, 1280, 720},
        {"hd1080", 0, 1920, 1080},
    };
    for (const auto &c : cases) {
        // Start values that no row expects, so a failed parse that still stored something is
        // noticed. Both outputs must stay as they were even when only one of the two dimensions is
        // bad, as in "5x-1".
        int width = 12345, height = 6789;
        EXPECT_EQ(image_size_parse(&width, &height, c.text), c.result) << c.text;
        if (c.result == 0) {
            EXPECT_EQ(width, c.width) << c.text;
            EXPECT_EQ(height, c.height) << c.text;
        } else {
            EXPECT_EQ(width, 12345) << "stored on failure: " << c.text;
            EXPECT_EQ(height, 6789) << "stored on failure: " << c.text;
        }
    }
}

TEST(CodecUtilTest, FrameRateParse) {
    // Unlike the image size, the terms are stored on failure too: "25/0" gives -1 but leaves 25
    // and 0 in the ratio. Both terms must be positive for success. Decimal text becomes a reduced
    // fraction: 23.976 is 23976/1000, and dividing both by 8 gives 2997/125.
    const struct {
        const char *text;
        int result;
        int num;
        int den;
    } cases[] = {
        {"30000/1001", 0, 30000, 1001},
        {"25:1", 0, 25, 1},
        {"29.97", 0, 2997, 100},
        {"23.976", 0, 2997, 125},
        {"25", 0, 25, 1},
        {"0/1", -1, 0, 1},
        {"/25", -1, 0, 25},  // empty numerator reads 0
        {"25/0", -1, 25, 0},
        {"abc", -1, 0, 1},
        {"ntsc", 0, 30000, 1001},
        {"pal", 0, 25, 1},
        {"qntsc", 0, 30000, 1001},
        {"film", 0, 24, 1},
        {"ntsc-film", 0, 24000, 1001},
        // Terms beyond an int read as 0 instead of wrapping into a valid rate.
        {"4294967321/1", -1, 0, 1},
        {"25/4294967297", -1, 25, 0},
    };
    for (const auto &c : cases) {
        // Negative start values show that both fields are written in every row, including the rows
        // that fail.
        Ratio rate{-7, -7};
        EXPECT_EQ(frame_rate_parse(&rate, c.text), c.result) << c.text;
        EXPECT_EQ(rate.num, c.num) << c.text;
        EXPECT_EQ(rate.den, c.den) << c.text;
    }
}

TEST(CodecUtilTest, FrameRateOfHugeOrNonFiniteRealsStaysBounded) {
    Ratio rate;
    EXPECT_EQ(frame_rate_parse(&rate, "1e300"), 0);
    EXPECT_GT(rate.num, 0);
    // Only a range is fixed for the numerator, since no int can hold 1e300. What matters is a
    // positive, bounded rate over 1 instead of an overflowed conversion.
    EXPECT_LE(rate.num, 1001000);
    EXPECT_EQ(rate.den, 1);
    EXPECT_EQ(frame_rate_parse(&rate, "nan"), -1);
    EXPECT_EQ(frame_rate_parse(&rate, "inf"), -1);
    // Looks at what the "inf" call left behind; the ratio after "nan" is not examined.
    EXPECT_EQ(rate.den, 0);
}

TEST(CodecUtilTest, SampleBits) {
    // The answer goes by exact id, not by range: 0x1100D lies between 0x1100C and 0x1100F, which
    // both give 4, and still gives 0. Ids without a fixed sample size give 0 as well.
    const struct {
        int32_t id;
        int bits;
    } cases[] = {
        {0x10000, 16}, {0x10003, 16}, {0x10004, 8}, {0x10007, 8}, {0x10008, 32}, {0x1000B, 32},
        {0x1000C, 24}, {0x10010, 24}, {0x10011, 0}, {0x1100C, 4}, {0x1100F, 4},  {0x11010, 3},
        {0x11011, 2},  {0x11001, 0},  {0x1100D, 0}, {0x11012, 0}, {0, 0},        {0x15001, 0},
    };
    for (const auto &c : cases) EXPECT_EQ(codec_id_get_sample_bits(c.id), c.bits) << std::hex << c.id;
}

// --- the description line -------------------------------------------------

struct SessionHolder {
    // Owns one session for the length of a test and releases it in the destructor, so a test left
    // early by a failed ASSERT does not leak it. Pass holders by reference or use the raw pointer:
    // a copied holder would free the same session a second time.
    CodecSession *session;
    explicit SessionHolder(int media_type) : session(codec_session_alloc_for_type(media_type)) {
        // Set by hand so that the description tests do not depend on what the allocator leaves in
        // this field.
        session->media_type = media_type;
    }
    ~SessionHolder() { memory_free(session); }
};

// Renders a session into a buffer that has one byte more than the routine is told about. That last
// '#' must survive, which catches an overrun by one. The result is read up to the first zero byte,
// so size must be at least 1 and the routine must terminate its text.
std::string describe(const CodecSession *session, int encoding, int size = 256) {
    std::vector<char> buffer(static_cast<size_t>(size) + 1, '#');
    codec_session_describe(buffer.data(), size, session, encoding);
    EXPECT_EQ(buffer[static_cast<size_t>(size)], '#') << "wrote past the buffer";
    return buffer.data();
}

TEST(CodecUtilTest, DescribePcmStereoShowsComputedBitRate) {
    SessionHolder holder(MediaType::Audio);
    CodecSession *s = holder.session;
    s->codec_id = CodecIdentifier::Pcm16Le;
    s->sample_rate = 44100;
    s->channels = 2;
    // With no stored rate the line has to compute one: 44100 samples x 2 channels x 16 bits =
    // 1411200 b/s, shown as 1411 kb/s with the fraction dropped.
    s->bit_rate = 0;
    std::string line = describe(s, 0);
    EXPECT_NE(line.find("Audio: "), std::string::npos) << line;
    EXPECT_NE(line.find("44100 Hz, stereo"), std::string::npos) << line;
    EXPECT_NE(line.find("1411 kb/s"), std::string::npos) << line;
}

TEST(CodecUtilTest, DescribeChannelTexts) {
    // Counts with a layout text of their own are shown by it; 4 has none here and falls back to
    // the plain number.
    const struct {
        int channels;
        const char *text;
    } cases[] = {{1, "mono"}, {2, "stereo"}, {6, "5:1"}, {4, "4 channels"}};
    for (const auto &c : cases) {
        SessionHolder holder(MediaType::Audio);
        holder.session->sample_rate = 48000;
        holder.session->channels = c.channels;
        std::string line = describe(holder.session, 0);
        EXPECT_NE(line.find(c.text), std::string::npos) << line;
    }
}

TEST(CodecUtilTest, DescribePcmBitRateOfAbsurdHeaderDoesNotOverflow) {
    SessionHolder holder(MediaType::Audio);
    CodecSession *s = holder.session;
    s->codec_id = CodecIdentifier::Pcm32Le;
    s->sample_rate = 2000000000;
    s->channels = 2000000000;
    // 4e18 samples/s x 32 bits = 1.28e20 b/s: beyond 64 bits before the division.
    std::string line = describe(s, 0);
    // Divided by 1000 this is 1.28e17, which fits in 64 bits although the product does not. The
    // leading comma pins the first digit, so a longer number cannot match by its tail.
    EXPECT_NE(line.find(", 128000000000000000 kb/s"), std::string::npos) << line;
}

TEST(CodecUtilTest, DescribeVideoOfRegisteredCodec) {
    // Registration comes before the first description, because the expected lines name the codec.
    codec_layer_register_all();
    SessionHolder holder(MediaType::Video);
    CodecSession *s = holder.session;
    s->codec_id = CodecIdentifier::RawVideo;
    s->pixel_layout = PixelLayout::Planar420;
    s->width = 320;
    s->height = 240;
    s->bit_rate = 1000000;
    s->macroblock_decision = 0;
    // Not in lowest terms on purpose: the debug line below must show it as 1/25.
    s->time_base = Ratio{2, 50};
    s->min_quantiser = 2;
    s->max_quantiser = 31;
    s->flags = CodecFlag::Pass1 | CodecFlag::Pass2;
    // The level changes the text, since the time base appears only at debug level. It is fixed to
    // Info first so that the result does not depend on the level in force before, and restored
    // afterwards for the other tests.
    int saved_level = log_get_level();
    log_set_level(LogLevel::Info);
    EXPECT_EQ(describe(s, 0), "Video: rawvideo, yuv420p, 320x240, 1000 kb/s");
    // A nonzero encoding argument adds the quantiser range and the pass numbers; the other fields
    // read the same as above.
    EXPECT_EQ(describe(s, 1), "Video: rawvideo, yuv420p, 320x240, q=2-31, pass 1, pass 2, 1000 kb/s");
    log_set_level(LogLevel::Debug);
    EXPECT_EQ(describe(s, 0), "Video: rawvideo, yuv420p, 320x240, 1/25, 1000 kb/s");
    log_set_level(saved_level);
    // A nonzero decision adds "(hq)". Without a pixel layout that part vanishes, and a zero width
    // drops the whole size even though the height is still 240.
    s->macroblock_decision = 1;
    s->pixel_layout = PixelLayout::None;
    s->width = 0;
    EXPECT_EQ(describe(s, 0), "Video: rawvideo (hq), 1000 kb/s");
}

TEST(CodecUtilTest, DescribeNamesWithoutCodec) {
    // Walks through the fallbacks for the name in order: a name known for the id, then the
    // session's own codec_name, then the tag. Each step removes the source used before it.
    SessionHolder holder(MediaType::Data);
    CodecSession *s = holder.session;
    s->bit_rate = 0;
    s->codec_id = CodecIdentifier::MpegTsData;
    EXPECT_EQ(describe(s, 0), "Data: mpeg2ts");

    s->codec_id = 0x7ffffff0;  // served by no codec
    s->media_type = MediaType::Subtitle;
    snprintf(s->codec_name, sizeof s->codec_name, "fancysub");
    EXPECT_EQ(describe(s, 0), "Subtitle: fancysub");

    s->codec_name[0] = '\0';
    // The first character sits in the lowest byte, so the text reads DIVX while the number,
    // highest byte first, reads 58 56 49 44.
    s->codec_tag = 'D' | 'I' << 8 | 'V' << 16 | static_cast<uint32_t>('X') << 24;
    EXPECT_EQ(describe(s, 0), "Subtitle: DIVX / 0x58564944");
    // Bytes 0 and 1 are not printable, so only the number is shown, padded to four hex digits.
    s->codec_tag = 0x00000001;
    EXPECT_EQ(describe(s, 0), "Subtitle: 0x0001");
    s->codec_tag = 0x1b5b3241;  // contains ESC: shown as a number only
    EXPECT_EQ(describe(s, 0), "Subtitle: 0x1b5b3241");

    // For an unknown media type the line stops after the message: the 64000 b/s set here must not
    // be appended.
    s->media_type = 7;
    s->bit_rate = 64000;
    EXPECT_EQ(describe(s, 0), "Invalid codec type 7");
}

TEST(CodecUtilTest, DescribeEscapesControlCharactersOfFileNames) {
    SessionHolder holder(MediaType::Audio);
    CodecSession *s = holder.session;
    s->codec_id = 0x7ffffff0;
    s->bit_rate = 0;
    // A name as a file could give it: escape sequences and a fake log line,
    // filling the whole field without a terminator.
    const char evil[] = "x\x1b[2J\nError: fake\x7f!!!!!!!!!!!!!!!";
    // Guarantees that the copy below reads only inside evil and leaves no zero byte in the field,
    // so the routine must stop at the field's size by itself.
    static_assert(sizeof evil - 1 >= sizeof s->codec_name);
    memcpy(s->codec_name, evil, sizeof s->codec_name);
    std::string line = describe(s, 0);
    for (unsigned char c : line)
        EXPECT_TRUE(c >= 32 && c != 127) << "control byte " << static_cast<int>(c) << " in " << line;
    // Each control byte turns into a backslash, an x and two hex digits, so the newline becomes
    // \x0a and the line stays a single line. The field's size decides how many of the '!' are
    // left.
    EXPECT_EQ(line, "Audio: x\\x1b[2J\\x0aError: fake\\x7f!!!!!!!!!!!!!!");
}

TEST(CodecUtilTest, DescribeIsCutAtTheBufferSize) {
    SessionHolder holder(MediaType::Audio);
    CodecSession *s = holder.session;
    s->codec_id = CodecIdentifier::Pcm16Le;
    s->sample_rate = 44100;
    s->channels = 2;
    std::string full = describe(s, 0);
    // One byte is reserved for the terminator: size 10 keeps 9 characters, and size 1 gives an
    // empty string.
    for (int size : {1, 2, 10, 20}) {
        std::string cut = describe(s, 0, size);
        EXPECT_EQ(cut, full.substr(0, static_cast<size_t>(size - 1))) << size;
    }
    char untouched = '#';
    // With size 0 not even a terminator may be written. The routine is called directly because
    // describe() needs a terminated string to return.
    codec_session_describe(&untouched, 0, s, 0);
    EXPECT_EQ(untouched, '#');
}

int g_flush_calls = 0;
void count_flush(CodecSession *) { ++g_flush_calls; }
int fake_decode(CodecSession *, void *, int *, const uint8_t *, int) { return 0; }

TEST(CodecUtilTest, DescribeMp3DecoderByLayer) {
    // Static, so the record still exists after this test in case the registry keeps the pointer.
    static Codec fake_mp3;
    memset(&fake_mp3, 0, sizeof fake_mp3);
    fake_mp3.name = "mp3";
    fake_mp3.media_type = MediaType::Audio;
    fake_mp3.id = CodecIdentifier::Mp3;
    fake_mp3.decode = fake_decode;
    // The stand-alone record is added only if no MP3 decoder is registered yet. Either way the
    // expected text takes its name from the decoder actually found.
    if (!codec_registry_find_decoder(CodecIdentifier::Mp3)) codec_registry_add(&fake_mp3);
    const Codec *decoder = codec_registry_find_decoder(CodecIdentifier::Mp3);
    ASSERT_NE(decoder, nullptr);
    std::string name = decoder->name;

    SessionHolder holder(MediaType::Audio);
    CodecSession *s = holder.session;
    s->codec_id = CodecIdentifier::Mp3;
    s->bit_rate = 0;
    // Variants 2 and 1 replace the decoder's name with mp2 and mp1; 3 and the unset value 0 keep
    // it.
    const struct {
        int variant;
        std::string text;
    } cases[] = {{2, "Audio: mp2"}, {1, "Audio: mp1"}, {3, "Audio: " + name}, {0, "Audio: " + name}};
    for (const auto &c : cases) {
        s->variant_number = c.variant;
        EXPECT_EQ(describe(s, 0), c.text) << c.variant;
    }
}

TEST(CodecUtilTest, FlushCallsTheCodecsRoutineOnly) {
    Codec with_flush;
    memset(&with_flush, 0, sizeof with_flush);
    with_flush.name = "flushing";
    with_flush.flush = count_flush;
    // Copied so that the two codecs differ in nothing but the flush pointer.
    Codec without_flush = with_flush;
    without_flush.flush = nullptr;

    SessionHolder holder(MediaType::Video);
    g_flush_calls = 0;
    holder.session->codec = &with_flush;
    codec_session_flush(holder.session);
    EXPECT_EQ(g_flush_calls, 1);
    holder.session->codec = &without_flush;
    codec_session_flush(holder.session);
    holder.session->codec = nullptr;
    codec_session_flush(holder.session);
    // Still 1: a codec without a flush routine and a session without a codec are both accepted and
    // call nothing.
    EXPECT_EQ(g_flush_calls, 1);
}

// --- temporary files --------------------------------------------------------

std::vector<std::string> g_errors;
// Formats at once, because the argument list is valid only during the callback. Other levels are
// dropped, so extra informational messages cannot upset the count of errors.
void capture_errors(const void *, int level, const char *format, va_list args) {
    char line[512];
    vsnprintf(line, sizeof line, format, args);
    if (level == LogLevel::Error) g_errors.push_back(line);
}

TEST(CodecUtilTest, TempFileIsNewPrivateAndReadWrite) {
    char *first = nullptr;
    char *second = nullptr;
    // The same prefix is used twice, so the names can differ only by what the routine adds.
    int fd1 = temp_file_open("mcpass", &first);
    int fd2 = temp_file_open("mcpass", &second);
    ASSERT_GE(fd1, 0);
    ASSERT_GE(fd2, 0);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_STRNE(first, second);
    EXPECT_NE(strstr(first, "mcpass"), nullptr) << first;

    struct stat info;
    ASSERT_EQ(fstat(fd1, &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // The mask covers the read, write and execute bits of group and others.
    EXPECT_EQ(info.st_mode & 077, 0u) << "other users can reach the file";
    EXPECT_EQ(info.st_size, 0);

    ASSERT_EQ(write(fd1, "stats", 5), 5);
    char back[8] = {};
    // Reads from offset 0 whatever the file position is, so no seek is needed after the write. The
    // zeroed array ends the five bytes as a string.
    ASSERT_EQ(pread(fd1, back, 5, 0), 5);
    EXPECT_STREQ(back, "stats");

    close(fd1);
    close(fd2);
    // Closing does not remove the files: the caller deletes them by name and then frees both name
    // strings.
    unlink(first);
    unlink(second);
    memory_free(first);
    memory_free(second);
}

TEST(CodecUtilTest, TempFileFailureLogsAndGivesMinusOne) {
    g_errors.clear();
    log_set_callback(capture_errors);
    // A non-null start value, never dereferenced, so finding nullptr afterwards proves that the
    // failing call cleared it.
    char *name = reinterpret_cast<char *>(1);
    int fd = temp_file_open("no/slash", &name);
    // Removed before the checks, because a failed ASSERT leaves the test at once and would keep
    // the callback installed.
    log_set_callback(nullptr);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(name, nullptr);
    ASSERT_EQ(g_errors.size(), 1u);
    EXPECT_NE(g_errors[0].find("no/slash"), std::string::npos) << g_errors[0];
}

}  // namespace
