// AC-3 headers and the AC-3 parser on syncframes built here from ATSC A/52:
// every sample rate and frame size code, enhanced AC-3 frames, garbage
// between frames and awkward packet sizes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "codec/ac3_parser.h"
#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/parser.h"
#include "parser_helpers.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Packs header fields most significant bit first. bits counts what has been put so far, and a new
// zero byte starts whenever that count is a multiple of 8, so the unfilled low bits of the last
// byte stay 0. On an empty writer put(5, 3) leaves one byte, 0xA0.
struct BitWriter {
    Bytes bytes;
    int bits = 0;
    void put(uint32_t value, int n) {
        for (int i = n - 1; i >= 0; i--) {
            if (bits % 8 == 0) bytes.push_back(0);
            // With bits at 3 the shift is 7 - 3 = 4, so the fourth bit of a byte lands on 0x10.
            bytes.back() |= uint8_t(((value >> i) & 1) << (7 - bits % 8));
            bits++;
        }
    }
};

// Payload bytes that never hold a sync word (no 0x0B), from a small generator.
struct Filler {
    uint32_t state;
    uint8_t next() {
        // Unsigned arithmetic wraps modulo 2^32, so one seed gives the same bytes on each run and
        // a failure can be repeated.
        state = state * 1103515245u + 12345u;
        uint8_t b = uint8_t(state >> 16);
        // 0x0B is the first byte of the sync word; replacing it means filler can never start a
        // false frame and upset the expected frame list.
        return b == 0x0B ? 0x0C : b;
    }
};

// Indexed by frmsizecod / 2, as two neighbouring codes share a bit rate: codes 8 and 9 both give
// 64. The 19 entries cover codes 0 to 37.
const int nominal_kbps[19] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 448, 512, 576, 640};
// Indexed by fscod; the two-bit value 3 has no entry and must not be used as an index.
const int sample_rates[3] = {48000, 44100, 32000};
// Channel count by acmod without the LFE channel, which callers add themselves; acmod 0 counts as
// two channels.
const int full_channels[8] = {2, 1, 2, 3, 3, 4, 4, 5};

// Words per syncframe (A/52 5.4.1.4): 1536 samples at the nominal bit rate,
// in 16-bit words; at 44.1 kHz rounded down, the odd codes one word longer.
int expected_words(int fscod, int frmsizecod) {
    // Code 9 at 44.1 kHz: 64000 * 1536 / 44100 is cut to 2229 bits, / 16 to 139 words, and the odd
    // code adds one for 140. Code 8 at 48 kHz gives 2048 bits, 128 words.
    int64_t bits = int64_t(nominal_kbps[frmsizecod / 2]) * 1000 * 1536;
    int words = int(bits / sample_rates[fscod] / 16);
    if (fscod == 1) words += frmsizecod & 1;
    return words;
}

// The first two members have no default and come first, so Ac3Fields{0, 8} sets fscod and
// frmsizecod and leaves a stereo frame without LFE.
struct Ac3Fields {
    int fscod, frmsizecod, bsid = 8, bsmod = 0, acmod = 2, cmix = 0, surmix = 0, dsurmod = 0, lfeon = 0;
};

// Writes the header as far as lfeon, then fills up to words * 2 bytes. The length is not derived
// from frmsizecod: the caller must pass the matching number, or the next frame in a stream won't
// start where the header says.
Bytes ac3_frame(const Ac3Fields &f, int words, uint32_t seed) {
    BitWriter w;
    w.put(0x0B77, 16);
    w.put(0x4321, 16);  // crc1, not checked by the parser
    w.put(uint32_t(f.fscod), 2);
    w.put(uint32_t(f.frmsizecod), 6);
    w.put(uint32_t(f.bsid), 5);
    w.put(uint32_t(f.bsmod), 3);
    w.put(uint32_t(f.acmod), 3);
    // The optional fields depend on acmod and move lfeon: mode 7 writes cmix and surmix, mode 2
    // only dsurmod, mode 1 none of them. Their order must stay as it is for the parser to find the
    // LFE bit.
    if ((f.acmod & 1) && f.acmod != 1) w.put(uint32_t(f.cmix), 2);
    if (f.acmod & 4) w.put(uint32_t(f.surmix), 2);
    if (f.acmod == 2) w.put(uint32_t(f.dsurmod), 2);
    w.put(uint32_t(f.lfeon), 1);
    Filler fill{seed};
    while (w.bits % 8) w.put(fill.next() & 1, 1);
    while (w.bytes.size() < size_t(words) * 2) w.bytes.push_back(fill.next());
    return w.bytes;
}

// frmsiz, fscod and code have no defaults. code holds the two bits after fscod, which select the
// samples per frame, or the reduced sample rate when fscod is 3.
struct Eac3Fields {
    int strmtyp = 0, substreamid = 0, frmsiz, fscod, code, acmod = 2, lfeon = 0, bsid = 16;
};

// Builds an enhanced AC-3 frame whose length follows from its own header: frmsiz is the word count
// less one, so 767 gives 768 words or 1536 bytes.
Bytes eac3_frame(const Eac3Fields &f, uint32_t seed) {
    BitWriter w;
    w.put(0x0B77, 16);
    w.put(uint32_t(f.strmtyp), 2);
    w.put(uint32_t(f.substreamid), 3);
    w.put(uint32_t(f.frmsiz), 11);
    w.put(uint32_t(f.fscod), 2);
    w.put(uint32_t(f.code), 2);
    w.put(uint32_t(f.acmod), 3);
    w.put(uint32_t(f.lfeon), 1);
    w.put(uint32_t(f.bsid), 5);
    Filler fill{seed};
    while (w.bits % 8) w.put(fill.next() & 1, 1);
    while (w.bytes.size() < size_t(f.frmsiz + 1) * 2) w.bytes.push_back(fill.next());
    // The header takes 45 bits, padded to 6 bytes, so this cuts something off only when frmsiz is
    // below 2.
    w.bytes.resize(size_t(f.frmsiz + 1) * 2);
    return w.bytes;
}

TEST(Ac3Header, FortyEightKilohertzSixtyFourKilobits) {
    Ac3Fields f{0, 8};
    // Mode 7 is chosen because it carries both mix levels; with different values in each field, a
    // swapped or shifted read shows up.
    f.acmod = 7;
    f.cmix = 1;
    f.surmix = 2;
    f.lfeon = 1;
    f.bsmod = 5;
    Bytes frame = ac3_frame(f, 128, 1);
    Ac3Header h;
    ASSERT_EQ(ac3_header_parse(frame.data(), &h), 0);
    EXPECT_EQ(h.sync_word, 0x0B77);
    EXPECT_EQ(h.crc1, 0x4321);
    EXPECT_EQ(h.fscod, 0);
    EXPECT_EQ(h.frame_size_code, 8);
    EXPECT_EQ(h.bsid, 8);
    EXPECT_EQ(h.bsmod, 5);
    EXPECT_EQ(h.acmod, 7);
    EXPECT_EQ(h.center_mix_level, 1);
    EXPECT_EQ(h.surround_mix_level, 2);
    EXPECT_EQ(h.lfe_on, 1);
    EXPECT_EQ(h.rate_shift, 0);
    EXPECT_EQ(h.sample_rate, 48000);
    EXPECT_EQ(h.bit_rate, 64000u);
    // Five full channels for acmod 7 plus the LFE channel.
    EXPECT_EQ(h.channels, 6);
    EXPECT_EQ(h.frame_length, 256);  // 128 words
}

TEST(Ac3Header, OptionalFieldsFollowTheChannelMode) {
    // Stereo carries only the surround mode; mono none; the LFE bit moves.
    Ac3Fields stereo{2, 20};
    stereo.dsurmod = 2;
    stereo.lfeon = 1;
    Ac3Header h;
    // The temporary frame lives until the end of the full expression, so its data pointer stays
    // valid throughout the parse. 576 words is code 20 at 32 kHz: 192000 * 1536 / 32000 / 16.
    ASSERT_EQ(ac3_header_parse(ac3_frame(stereo, 576, 2).data(), &h), 0);
    EXPECT_EQ(h.surround_mode, 2);
    // A stereo frame has no bits for this level, so it has to come out as 0.
    EXPECT_EQ(h.center_mix_level, 0);
    EXPECT_EQ(h.lfe_on, 1);
    EXPECT_EQ(h.channels, 3);
    EXPECT_EQ(h.sample_rate, 32000);
    EXPECT_EQ(h.frame_length, 1152);
    // Odd code at 44.1 kHz: 40000 * 1536 / 44100 / 16 is cut to 87 words, and the extra word makes
    // 88, or 176 bytes.
    Ac3Fields mono{1, 3};
    mono.acmod = 1;
    mono.lfeon = 1;
    ASSERT_EQ(ac3_header_parse(ac3_frame(mono, 88, 3).data(), &h), 0);
    EXPECT_EQ(h.lfe_on, 1);
    EXPECT_EQ(h.channels, 2);
    EXPECT_EQ(h.frame_length, 176);
}

TEST(Ac3Header, ReducedRatesAndErrors) {
    Ac3Fields f{1, 9};
    f.bsid = 10;  // quarter rate
    Ac3Header h;
    // A bsid of 10 shifts sample rate and bit rate right by two, 44100 to 11025 and 64000 to
    // 16000, while the frame length stays at 140 words.
    ASSERT_EQ(ac3_header_parse(ac3_frame(f, 140, 4).data(), &h), 0);
    EXPECT_EQ(h.rate_shift, 2);
    EXPECT_EQ(h.sample_rate, 11025);
    EXPECT_EQ(h.bit_rate, 16000u);
    EXPECT_EQ(h.frame_length, 280);

    Bytes bad = ac3_frame(Ac3Fields{0, 8}, 128, 5);
    // Damages only the second sync byte, so the whole word has to be compared.
    bad[1] = 0x78;
    EXPECT_EQ(ac3_header_parse(bad.data(), &h), -1);
    Ac3Fields eleven{0, 8};
    eleven.bsid = 11;
    EXPECT_EQ(ac3_header_parse(ac3_frame(eleven, 128, 6).data(), &h), -2);
    // The bsid is filled in even though the header was refused with -2.
    EXPECT_EQ(h.bsid, 11);
    EXPECT_EQ(ac3_header_parse(ac3_frame(Ac3Fields{3, 8}, 128, 7).data(), &h), -3);
    // Code 38 would be entry 19 of a 19-entry rate table, the first one past its end; 63 is the
    // largest value six bits can hold.
    EXPECT_EQ(ac3_header_parse(ac3_frame(Ac3Fields{0, 38}, 128, 8).data(), &h), -4);
    EXPECT_EQ(ac3_header_parse(ac3_frame(Ac3Fields{2, 63}, 128, 8).data(), &h), -4);
}

// One frame with the values expected from it; length is in bytes, samples is per channel and
// channels includes the LFE.
struct Eac3Case {
    Eac3Fields fields;
    int length, rate, samples, channels;
};

// ac3_parser_sync returns the frame length in bytes, or 0 for a header it doesn't accept, and
// hands the stream values back through its four pointers.
TEST(Ac3Sync, EnhancedAc3IndependentSubstreamZeroOnly) {
    const Eac3Case cases[] = {
        {{0, 0, 767, 0, 3, 2, 0}, 1536, 48000, 1536, 2}, {{0, 0, 3, 1, 0, 1, 0}, 8, 44100, 256, 1},
        {{0, 0, 383, 2, 1, 7, 1}, 768, 32000, 512, 6},   {{0, 0, 2047, 0, 2, 3, 1}, 4096, 48000, 768, 4},
        {{0, 0, 500, 3, 1, 0, 0}, 1002, 22050, 1536, 2},  // reduced rate: half of the second rate code
    };
    for (const Eac3Case &c : cases) {
        SCOPED_TRACE(c.fields.frmsiz);
        Bytes frame = eac3_frame(c.fields, 9);
        int channels = 0, rate = 0, bit_rate = 0, samples = 0;
        ASSERT_EQ(ac3_parser_sync(frame.data(), &channels, &rate, &bit_rate, &samples), c.length);
        EXPECT_EQ(rate, c.rate);
        EXPECT_EQ(samples, c.samples);
        EXPECT_EQ(channels, c.channels);
        // The frame's bits over its duration.
        EXPECT_EQ(bit_rate, int(int64_t(c.length) * 8 * c.rate / c.samples));
    }
    int a, b, c, d;
    Eac3Fields dependent{1, 0, 100, 0, 3};
    EXPECT_EQ(ac3_parser_sync(eac3_frame(dependent, 1).data(), &a, &b, &c, &d), 0);
    Eac3Fields other_substream{0, 1, 100, 0, 3};
    EXPECT_EQ(ac3_parser_sync(eac3_frame(other_substream, 1).data(), &a, &b, &c, &d), 0);
    // fscod 3 moves the choice of rate to the next two bits, where 3 selects none, so the frame is
    // refused.
    Eac3Fields no_rate{0, 0, 100, 3, 3};
    EXPECT_EQ(ac3_parser_sync(eac3_frame(no_rate, 1).data(), &a, &b, &c, &d), 0);
    Eac3Fields bsid17{0, 0, 100, 0, 3};
    bsid17.bsid = 17;
    EXPECT_EQ(ac3_parser_sync(eac3_frame(bsid17, 1).data(), &a, &b, &c, &d), 0);
    // Plain AC-3 goes through the header with 1536 samples.
    EXPECT_EQ(ac3_parser_sync(ac3_frame(Ac3Fields{0, 8}, 128, 1).data(), &a, &b, &c, &d), 256);
    EXPECT_EQ(b, 48000);
    EXPECT_EQ(c, 64000);
    EXPECT_EQ(d, 1536);
}

// ---- the parser ----

struct FrameValues {
    // Owns a copy of the frame bytes, next to the session values as they stood when that frame was
    // handed out.
    Bytes bytes;
    int sample_rate, bit_rate, channels, samples;
};

// Runs a whole stream through a newly opened parser in packets of packet_size. The session is
// shared by all frames, so its fields are copied inside the callback, before a later frame can
// change them.
std::vector<FrameValues> parse_stream(const Bytes &stream, size_t packet_size) {
    parser_register_once(&ac3_parser);
    std::vector<FrameValues> frames;
    ParserState *state = parser_open(CodecIdentifier::Ac3);
    EXPECT_NE(state, nullptr);
    // EXPECT_NE records a failure but doesn't leave the function, so a null parser has to be
    // stopped here.
    if (!state) return frames;
    CodecSession session{};
    feed_parser(state, &session, stream, {packet_size}, [&](const uint8_t *frame, int frame_size) {
        frames.push_back({Bytes(frame, frame + frame_size), session.sample_rate, session.bit_rate, session.channels,
                          session.samples_per_frame});
    });
    const uint8_t *frame;
    int frame_size;
    // An empty input at the end flushes the parser; a size of 0 shows that an unfinished frame
    // isn't handed out.
    parser_parse(state, &session, &frame, &frame_size, nullptr, 0, 0, 0);
    EXPECT_EQ(frame_size, 0);
    parser_close(state);
    return frames;
}

void append_garbage(Bytes &stream, size_t n, uint32_t seed) {
    Filler fill{seed};
    for (size_t i = 0; i < n; i++) stream.push_back(fill.next());
}

TEST(Ac3Parser, EverySampleRateAndFrameSizeCode) {
    Bytes stream;
    std::vector<FrameValues> expected;
    append_garbage(stream, 3, 99);
    uint32_t seed = 1;
    for (int fscod = 0; fscod < 3; fscod++) {
        for (int code = 0; code < 38; code++) {
            Ac3Fields f{fscod, code};
            // The mode runs through all eight values and LFE is on for each third code, so the
            // optional header fields vary along with the lengths.
            f.acmod = code % 8;
            f.lfeon = code % 3 == 0;
            Bytes frame = ac3_frame(f, expected_words(fscod, code), seed++);
            stream.insert(stream.end(), frame.begin(), frame.end());
            expected.push_back(
                {frame, sample_rates[fscod], nominal_kbps[code / 2] * 1000, full_channels[f.acmod] + f.lfeon, 1536});
            // Adds as many junk bytes as the code, after codes 4, 9, 14 and so on up to 34; the
            // other frames follow each other directly.
            if (code % 5 == 4) append_garbage(stream, size_t(code), seed);
        }
    }
    // A frame cut short at the end is not handed out.
    Bytes last = ac3_frame(Ac3Fields{0, 30}, expected_words(0, 30), seed);
    // The full frame would be 1792 bytes, 896 words at code 30, so 500 bytes hold a valid header
    // but not its payload.
    stream.insert(stream.end(), last.begin(), last.begin() + 500);

    // One-byte packets split each header and sync word, the middle sizes cut frames at shifting
    // places, and the last one delivers the stream in a single call. The result must not depend on
    // the packet size.
    for (size_t packet : {size_t(1), size_t(7), size_t(413), size_t(4096), stream.size()}) {
        SCOPED_TRACE(packet);
        std::vector<FrameValues> frames = parse_stream(stream, packet);
        ASSERT_EQ(frames.size(), expected.size());
        for (size_t i = 0; i < frames.size(); i++) {
            SCOPED_TRACE(i);
            ASSERT_EQ(frames[i].bytes.size(), expected[i].bytes.size());
            ASSERT_EQ(frames[i].bytes, expected[i].bytes);
            EXPECT_EQ(frames[i].sample_rate, expected[i].sample_rate);
            EXPECT_EQ(frames[i].bit_rate, expected[i].bit_rate);
            EXPECT_EQ(frames[i].channels, expected[i].channels);
            EXPECT_EQ(frames[i].samples, 1536);
        }
    }
}

TEST(Ac3Parser, EnhancedAc3FramesOfManySizes) {
    Bytes stream;
    std::vector<Bytes> expected;
    uint32_t seed = 7;
    // These are frmsiz values, so frames run from 8 bytes up to 4096, the most that eleven bits
    // can express.
    const int sizes[] = {3, 4, 100, 255, 511, 767, 1023, 1500, 2047};
    for (int i = 0; i < 27; i++) {
        Eac3Fields f{0, 0, sizes[i % 9], i % 4, (i / 4) % 4, i % 8, i % 2};
        // This pair has no sample rate and would be refused; it comes up once, at i = 15.
        if (f.fscod == 3 && f.code == 3) f.code = 1;
        Bytes frame = eac3_frame(f, seed++);
        stream.insert(stream.end(), frame.begin(), frame.end());
        expected.push_back(frame);
        // Dependent substreams and frames too short to hold a header are
        // passed over; so is garbage.
        if (i % 4 == 1) {
            Bytes dependent = eac3_frame(Eac3Fields{1, 0, 200, 0, 3}, seed++);
            stream.insert(stream.end(), dependent.begin(), dependent.end());
        }
        if (i % 4 == 2) {
            // A frmsiz of 2 means 6 bytes, one word less than the smallest frame in sizes.
            Bytes tiny = eac3_frame(Eac3Fields{0, 0, 2, 0, 3}, seed++);
            stream.insert(stream.end(), tiny.begin(), tiny.end());
            append_garbage(stream, 17, seed);
        }
    }
    for (size_t packet : {size_t(1), size_t(7), size_t(413), size_t(4096), stream.size()}) {
        SCOPED_TRACE(packet);
        std::vector<FrameValues> frames = parse_stream(stream, packet);
        ASSERT_EQ(frames.size(), expected.size());
        for (size_t i = 0; i < frames.size(); i++) ASSERT_EQ(frames[i].bytes, expected[i]) << i;
    }
}

TEST(Ac3Parser, NothingFromGarbage) {
    Bytes stream;
    append_garbage(stream, 20000, 3);
    EXPECT_TRUE(parse_stream(stream, 413).empty());
    // Sync words whose headers are refused: fscod 3, frame size code 40.
    Bytes refused = ac3_frame(Ac3Fields{3, 8}, 128, 1);
    Bytes code40 = ac3_frame(Ac3Fields{0, 40}, 128, 2);
    refused.insert(refused.end(), code40.begin(), code40.end());
    EXPECT_TRUE(parse_stream(refused, 7).empty());
}

}  // namespace
