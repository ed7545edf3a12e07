// The VC-1 decoder's own units (start codes, unescaping, bit planes, the
// quantiser syntax) and whole streams made with the test-side writer for the
// cases the writer's own comparison does not reach.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "codec/codec.h"
#include "codec/codec_calls.h"
#include "codec/codec_id.h"
#include "codec/codec_registry.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/picture_pool.h"
#include "codec/parser.h"
#include "codecs/vc1/vc1_parser.h"
#include "codecs/vc1/vc1_state.h"
#include "codecs/vc1/vc1_stream.h"
#include "dsp/vc1_dsp.h"
#include "vc1_writer.h"

// Checks the VC-1 decoder at three levels: small units fed with hand-written bit strings, whole
// packets decoded through a codec session, and the parser that cuts a raw stream into pictures.
// For whole streams a Vc1Model writes the packets and, once finished, gives the pictures they
// stand for; run() pushes the packets through a fresh session and collects return values and
// pictures to compare. Syntax the tests set by hand is made by turning a unit into a text of 0s
// and 1s, editing it, then packing and escaping it again. One test writes seed files instead, and
// only when an environment variable names a directory.
void codec_layer_register_all();

namespace {

using namespace vc1_test;

// ---------------------------------------------------------------- bit strings

std::vector<uint8_t> pack(const std::string &bits) {
    // The eight spare bytes are cut off again below, so the result is just the bits rounded up to
    // whole bytes, first bit in the top position, with zeros filling the last byte: "010" gives
    // the single byte 0x40.
    std::vector<uint8_t> out((bits.size() + 7) / 8 + 8, 0);
    for (size_t i = 0; i < bits.size(); i++)
        if (bits[i] == '1') out[i / 8] |= uint8_t(0x80 >> (i % 8));
    out.resize((bits.size() + 7) / 8);
    return out;
}

// The reverse of pack(), but the text length is a multiple of 8, so zero bits that filled the last
// byte come back as part of it.
std::string unpack(const std::vector<uint8_t> &bytes) {
    std::string s;
    for (uint8_t b : bytes)
        for (int i = 7; i >= 0; i--) s += (b >> i) & 1 ? '1' : '0';
    return s;
}

std::vector<uint8_t> unescape(const std::vector<uint8_t> &in) {
    // The output has to be allocated before the final length is known. Unescaping only removes
    // bytes, so the input size is enough, and the vector is then cut to the length the call
    // returns.
    std::vector<uint8_t> out(in.size() + 8);
    out.resize(size_t(vc1_unescape(in.data(), int(in.size()), out.data())));
    return out;
}

// ---------------------------------------------------------------- units

TEST(Vc1StreamTest, UnescapeDropsOnlyPreventionBytes) {
    // A 3 is dropped only when two zeros stand before it and the byte after it is 3 or less. That
    // is why {0, 0, 3, 4} keeps its 3, and why a 3 with nothing after it stays too.
    struct Case {
        std::vector<uint8_t> in, out;
    } cases[] = {
        {{0, 0, 3, 1}, {0, 0, 1}},
        {{0, 0, 3, 4}, {0, 0, 3, 4}},
        {{3, 0, 0, 3}, {3, 0, 0, 3}},               // a 3 in the last byte stays
        {{0, 3, 0, 0}, {0, 3, 0, 0}},               // a 3 at index 1 stays
        {{0, 0, 3, 0, 0, 3, 2}, {0, 0, 0, 0, 2}},   // two in a row
        {{0, 0, 3, 0, 3, 1}, {0, 0, 0, 3, 1}},      // the zero after an escape starts a new count
        {{1, 2, 3}, {1, 2, 3}},
    };
    for (const Case &c : cases) EXPECT_EQ(unescape(c.in), c.out);
}

TEST(Vc1StreamTest, StartCodesAreFoundWithTheirCodeByte) {
    const uint8_t data[] = {9, 0, 0, 1, 0x0D, 5, 0, 0, 1};
    EXPECT_EQ(vc1_find_start_code(data, data + sizeof(data)), data + 1);
    // Starting at data + 2 leaves one zero before the 1, so the first code is no longer matched,
    // and the 0 0 1 at the very end has no byte to name its unit. "Not found" is reported as the
    // end pointer, which lets callers use it directly as a unit's end.
    EXPECT_EQ(vc1_find_start_code(data + 2, data + sizeof(data)), data + sizeof(data));  // no code byte left
    EXPECT_EQ(vc1_find_start_code(data, data + 3), data + 3);
}

// ---------------------------------------------------------------- bit planes

struct PlaneFixture {
    // The state is set up by hand instead of by opening a session. Its reader works on the bytes
    // vector, so the two have to live together; copying a fixture would leave the copy's reader on
    // the first one's bytes.
    Vc1State s;
    std::vector<uint8_t> bytes;
    PlaneFixture(int w, int h, const std::string &bits) {
        s.tables = vc1_code_tables();
        s.mb_cols = w;
        s.mb_rows = h;
        bytes = pack(bits);
        bytes.resize(bytes.size() + 8, 0);
        // The reader's limit is the exact number of bits in the text, not the padded buffer size.
        // A test can therefore ask for zero bits left to prove that a mode read neither too little
        // nor too much.
        bitreader_init_bits(&s.br, bytes.data(), int64_t(bits.size()));
    }
};

std::string plane_text(const std::vector<uint8_t> &p, int w) {
    // Rows are joined with slashes, so a 3x2 plane prints as 101/000 and a failed comparison shows
    // where the wrong flag sits.
    std::string t;
    for (size_t i = 0; i < p.size(); i++) {
        if (i && i % size_t(w) == 0) t += '/';
        t += char('0' + p[i]);
    }
    return t;
}

// The bit text starts with the invert bit and the mode code, followed by the mode's own data. The
// expected result holds the mode with the invert bit as its lowest bit: row skip gives 10 plain
// and 11 inverted.
struct PlaneCase {
    const char *name;
    int w, h;
    std::string bits;
    const char *plane;
    int result;
};

TEST(Vc1BitplaneTest, ModesFillThePlane) {
    // The first case traced: invert 0, mode 10, then nine flags. An odd count starts with one
    // plain bit, 1; the pair codes 11, 100, 101 and 0 stand for 11, 10, 01 and 00. In a row that
    // is 111100100, which splits into 111/100/100.
    const PlaneCase cases[] = {
        // NORM-2 on 3x3: one plain bit, then pairs that run across the rows.
        {"norm2 3x3", 3, 3, "0" "10" "1" "11" "100" "101" "0", "111/100/100", 2},
        // DIFF-2 with invert on an all-zero coded plane: the first flag is
        // the invert bit, the rest follow the differential rule.
        {"diff2 inverted", 2, 2, "1" "001" "0" "0", "11/11", 5},
        // NORM-6 on 4x3: two 2x3 tiles, nothing left over.
        {"norm6 4x3", 4, 3, "0" "11" "0010" "1", "1000/0000/0000", 6},
        // NORM-6 on 6x3: 3x2 tiles over rows 1 and 2, row 0 by row skip.
        {"norm6 6x3", 6, 3, "0" "11" "0010" "1" "1" "010101", "010101/100000/000000", 6},
        // NORM-6 on 5x6: 2x3 tiles from column 1, column 0 by column skip.
        {"norm6 5x6", 5, 6, "0" "11" "1" "1" "0011" "1" "1" "101010", "10000/00000/10000/00100/10000/00000", 6},
        {"rowskip", 3, 2, "0" "010" "1" "101" "0", "101/000", 10},
        {"colskip", 2, 3, "0" "011" "0" "1" "011", "00/01/01", 12},
        {"rowskip inverted", 3, 2, "1" "010" "1" "111" "1" "111", "000/000", 11},
    };
    for (const PlaneCase &c : cases) {
        PlaneFixture f(c.w, c.h, c.bits);
        // The plane is exactly the flags: no spare byte a row to spill into.
        std::vector<uint8_t> plane(size_t(c.w) * c.h, 0);
        // Starts as true so that the check below proves the call cleared it, not that it was left
        // alone.
        bool raw = true;
        EXPECT_EQ(vc1_decode_bitplane(&f.s, plane, &raw), c.result) << c.name;
        EXPECT_FALSE(raw) << c.name;
        EXPECT_EQ(plane_text(plane, c.w), c.plane) << c.name;
        EXPECT_EQ(plane.size(), size_t(c.w) * c.h) << c.name;
        EXPECT_EQ(bitreader_bits_left(&f.s.br), 0) << c.name;
    }
}

TEST(Vc1BitplaneTest, RawModeLeavesThePlaneAndAnInvalidTileFails) {
    PlaneFixture raw_case(3, 3, "1" "0000");
    // Filled with 7, a value no decoded flag has, so any write to the plane would show. In raw
    // mode the flags are not in the plane's own data, and the call returns 1 here: mode 0 with the
    // invert bit set.
    std::vector<uint8_t> plane(9, 7);
    bool raw = false;
    EXPECT_EQ(vc1_decode_bitplane(&raw_case.s, plane, &raw), 1);
    EXPECT_TRUE(raw);
    EXPECT_EQ(plane, std::vector<uint8_t>(9, 7));
    // 0001100001111 starts no NORM-6 code.
    PlaneFixture bad(3, 2, "0" "11" "0001100001111");
    std::vector<uint8_t> p2(6, 0);
    EXPECT_LT(vc1_decode_bitplane(&bad.s, p2, &raw), 0);
}

// ---------------------------------------------------------------- quantisers

struct QuantFixture {
    Vc1State s;
    std::vector<uint8_t> bytes;
    QuantFixture(int dquant, int pq, const std::string &bits) {
        // A picture of 4 x 3 macroblocks is the smallest wide one with both an edge all round and
        // two inner macroblocks, (1,1) and (2,1), which the edge rule must leave alone.
        s.dquant = dquant;
        s.pq = pq;
        s.mb_cols = 4;
        s.mb_rows = 3;
        bytes = pack(bits);
        bytes.resize(bytes.size() + 8, 0);
        bitreader_init_bits(&s.br, bytes.data(), int64_t(bits.size()));
    }
    // Each call may read syntax from the shared reader, so the order of calls matters and asking
    // twice for the same position can give two different answers. The position decides whether the
    // macroblock counts as an edge one.
    int at(int x, int y) {
        s.mb_x = x;
        s.mb_y = y;
        return vc1_read_macroblock_quantiser(&s);
    }
};

TEST(Vc1QuantiserTest, DquantTwoGivesTheEdgeMacroblocksTheAlternateQuantiser) {
    // The alternate quantiser is pq + PQDIFF + 1, here 5 + 2 + 1 = 8. The three bits are all the
    // data there is, so the macroblocks get their quantiser from their position alone.
    QuantFixture f(2, 5, "010");  // PQDIFF 2: ALTPQUANT 8
    vc1_read_picture_dquant(&f.s);
    EXPECT_EQ(f.s.alt_pq, 8);
    const char *want[3] = {"8888", "8558", "8888"};
    for (int y = 0; y < 3; y++)
        for (int x = 0; x < 4; x++) EXPECT_EQ(f.at(x, y), want[y][x] - '0') << x << "," << y;
}

TEST(Vc1QuantiserTest, MacroblockQuantisersStayInRange) {
    // All macroblocks, not bi-level: MQDIFF 6 on pq 31 is 37; ABSMQ 0.
    QuantFixture f(1, 31, "1" "11" "0" "110" "111" "00000");
    // The picture level takes the first four bits: DQUANTFRM 1, profile 11 for all macroblocks,
    // and bi-level 0. What follows belongs to the macroblocks.
    vc1_read_picture_dquant(&f.s);
    // Two reads at one position take the two codes in turn. 110 is a difference of 6, and 31 + 6
    // is held at 31; 111 announces a five-bit absolute value, and its 0 is raised to 1.
    EXPECT_EQ(f.at(1, 1), 31);
    EXPECT_EQ(f.at(1, 1), 1);
    // PQDIFF 6 on pq 30 gives 37 for the alternate quantiser too.
    QuantFixture g(1, 30, "1" "00" "110");
    vc1_read_picture_dquant(&g.s);
    // 30 + 6 + 1 = 37 is over the top of the range and is held at 31. Macroblock (0,0) lies on the
    // edge, so it takes this alternate value.
    EXPECT_EQ(g.s.alt_pq, 31);
    EXPECT_EQ(g.at(0, 0), 31);
}

// ---------------------------------------------------------------- streams

struct Output {
    // When this is false the other two are empty. Otherwise results has one entry per packet,
    // while frames may be shorter, as a refused packet gives no picture; the final drain can add a
    // picture but adds no result.
    bool opened = false;
    std::vector<int> results;
    std::vector<Frame> frames;
};

// Opens a session, decodes the packets in order, drains it once and closes it. The container's
// width and height are set before opening, since the Wmv3 tests rely on the size coming from
// there.
Output run(int codec_id, int width, int height, const std::vector<uint8_t> &extra,
           const std::vector<std::vector<uint8_t>> &packets) {
    codec_layer_register_all();
    Output o;
    CodecSession *s = codec_session_alloc_for_type(MediaType::Video);
    codec_session_set_dimensions(s, width, height);
    // The session is given a pointer into this vector, so it has to stay alive and unchanged until
    // the session is closed. The zero padding is not counted in the size passed on.
    std::vector<uint8_t> ex(extra);
    ex.resize(extra.size() + 16, 0);
    s->extra_data = ex.data();
    s->extra_data_size = int(extra.size());
    if (codec_session_open(s, codec_registry_find_decoder(codec_id)) < 0) {
        // A failed open leaves only the allocation to release; closing is kept for sessions that
        // did open.
        std::free(s);
        return o;
    }
    o.opened = true;
    // Copies the picture row by row because a line in the decoder's buffer may be longer than the
    // picture is wide. The size is read from the session at this moment, so pictures after a
    // change of coded size are copied with their own size.
    auto take = [&](const Picture &pic) {
        Frame f;
        f.width = s->width;
        f.height = s->height;
        for (int p = 0; p < 3; p++) {
            const int w = p ? f.width / 2 : f.width, h = p ? f.height / 2 : f.height;
            for (int y = 0; y < h; y++) {
                const uint8_t *row = pic.planes[p] + ptrdiff_t(y) * pic.line_sizes[p];
                f.planes[p].insert(f.planes[p].end(), row, row + w);
            }
        }
        o.frames.push_back(f);
    };
    for (const auto &pk : packets) {
        std::vector<uint8_t> padded(pk);
        // Zeros behind the packet give the bit reader room to look ahead; the size passed to the
        // decoder is still that of the packet itself.
        padded.resize(pk.size() + 64, 0);
        Picture pic{};
        int got = 0;
        o.results.push_back(codec_session_decode_video(s, &pic, &got, padded.data(), int(pk.size())));
        if (got) take(pic);
    }
    Picture pic{};
    int got = 0;
    // No data means the end of the stream. A picture held back for display order comes out here,
    // so without this call the last picture of a stream with B pictures would be lost.
    codec_session_decode_video(s, &pic, &got, nullptr, 0);
    if (got) take(pic);
    codec_session_close(s);
    std::free(s);
    return o;
}

SequenceParams advanced(int w, int h) {
    SequenceParams s;
    s.profile = 3;
    s.width = w;
    s.height = h;
    return s;
}

// The count has to match the picture size in 16x16 macroblocks: 4 for 32x32, 6 for 48x32, 16 for
// 64x64. The seed makes pictures differ from one another while staying the same from run to run.
PictureDesc intra_picture(int mbs, int seed) {
    PictureDesc p;
    p.kind = KindI;
    p.pqindex = 6;
    p.mbs.resize(size_t(mbs));
    for (int i = 0; i < mbs; i++)
        for (int k = 0; k < 6; k++) {
            // Values run from -5 to 5. For macroblock 1, block 2 and seed 3 the sum is 7 + 6 + 3 =
            // 16, which leaves 5 and so gives 0.
            p.mbs[size_t(i)].block[k].dc = ((i * 7 + k * 3 + seed) % 11) - 5;
            // The first level is 1 to 3 and the second is -1, so neither can be zero, which a
            // coded coefficient may not be.
            p.mbs[size_t(i)].block[k].ac = {{0, (seed + k) % 3 + 1, 0}, {2, -1, 0}};
        }
    return p;
}

// The units of a start-code buffer: (code, whole unit with its start code).
std::vector<std::pair<int, std::vector<uint8_t>>> units_of(const std::vector<uint8_t> &buf) {
    std::vector<std::pair<int, std::vector<uint8_t>>> out;
    const uint8_t *end = buf.data() + buf.size();
    // A start code is found only if its code byte is there too, so p[3] can be read and p + 4 is
    // at most the end. Searching on from p + 4 skips the unit's own start code; without that the
    // loop would stay on the same unit. Bytes before the first start code are dropped.
    for (const uint8_t *p = vc1_find_start_code(buf.data(), end); p < end;) {
        const uint8_t *next = vc1_find_start_code(p + 4, end);
        out.push_back({p[3], std::vector<uint8_t>(p, next)});
        p = next;
    }
    return out;
}

// Gives the first unit with this code, start code included, or an empty vector if there is none.
// Callers that want the payload skip the first four bytes.
std::vector<uint8_t> unit_of(const std::vector<uint8_t> &buf, int code) {
    for (auto &u : units_of(buf))
        if (u.first == code) return u.second;
    return {};
}

std::vector<uint8_t> join(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<uint8_t> with_start_code(int code, const std::vector<uint8_t> &raw) {
    // Only the payload is escaped. The prefix must stay as it is to be recognised, while a 0 0 1
    // that arises in edited payload bits must not look like the start of another unit.
    std::vector<uint8_t> out = {0, 0, 1, uint8_t(code)};
    for (uint8_t b : escape_bytes(raw)) out.push_back(b);
    return out;
}

TEST(Vc1DecoderTest, SkippedPictureWithoutReferenceIsGrey) {
    Vc1Model m(advanced(32, 32));
    // 0xF0 begins with 1111, the picture type of a skipped picture in the advanced profile. It
    // asks for a repeat of the picture before, and there is none yet. The model is used only for
    // its headers.
    const std::vector<uint8_t> skipped = {0, 0, 1, 0x0D, 0xF0};
    const Output o = run(CodecIdentifier::Vc1, 32, 32, m.extra_data(), {skipped, skipped});
    ASSERT_TRUE(o.opened);
    ASSERT_EQ(o.frames.size(), 2u);
    for (const Frame &f : o.frames)
        for (int p = 0; p < 3; p++)
            for (uint8_t v : f.planes[p]) ASSERT_EQ(v, 128);
}

TEST(Vc1DecoderTest, EntryPointsThatChangeTheCodedSizeResizeThePictures) {
    // The sequence allows 64x64; entry points switch to 32x32 and back.
    SequenceParams big = advanced(64, 64), small = advanced(32, 32);
    // With the flag set on both, each entry point carries its own coded size, which is what makes
    // the switch possible without a new sequence header.
    big.coded_size_flag = small.coded_size_flag = 1;
    Vc1Model mb(big), ms(small);
    const std::vector<uint8_t> extra = mb.extra_data();
    const std::vector<uint8_t> small_entry = unit_of(ms.extra_data(), 0x0E);
    const std::vector<uint8_t> big_entry = unit_of(extra, 0x0E);
    const std::vector<uint8_t> p_small = ms.write_picture(intra_picture(4, 1));
    const std::vector<uint8_t> p_big = mb.write_picture(intra_picture(16, 2));
    ASSERT_TRUE(ms.error.empty() && mb.error.empty());
    ms.finish();
    mb.finish();
    const Output o = run(CodecIdentifier::Vc1, 64, 64, extra,
                         {join({small_entry, p_small}), join({big_entry, p_big})});
    ASSERT_TRUE(o.opened);
    ASSERT_EQ(o.frames.size(), 2u);
    EXPECT_EQ(o.frames[0].width, 32);
    EXPECT_EQ(o.frames[0].planes[0], ms.output()[0].planes[0]);
    EXPECT_EQ(o.frames[0].planes[1], ms.output()[0].planes[1]);
    EXPECT_EQ(o.frames[1].width, 64);
    EXPECT_EQ(o.frames[1].planes[0], mb.output()[0].planes[0]);
    EXPECT_EQ(o.frames[1].planes[2], mb.output()[0].planes[2]);
}

TEST(Vc1DecoderTest, EntryPointLargerThanTheSequenceIsRefused) {
    SequenceParams big = advanced(64, 64), small = advanced(32, 32);
    big.coded_size_flag = 1;
    Vc1Model mb(big), ms(small);
    const std::vector<uint8_t> p_big = mb.write_picture(intra_picture(16, 2));
    // The headers say 32x32, so opening succeeds, and the 64x64 entry point arrives only with the
    // packet. The refusal must therefore come from decoding, not from opening.
    const Output o = run(CodecIdentifier::Vc1, 32, 32, ms.extra_data(), {join({unit_of(mb.extra_data(), 0x0E), p_big})});
    ASSERT_TRUE(o.opened);
    EXPECT_LT(o.results[0], 0);
}

TEST(Vc1DecoderTest, PanScanWindowsAreSkipped) {
    Vc1Model m(advanced(32, 32));
    const std::vector<uint8_t> frame = m.write_picture(intra_picture(4, 3));
    m.finish();
    ASSERT_TRUE(m.error.empty());
    // PANSCAN_FLAG on in the entry point (its third bit).
    std::vector<uint8_t> extra = m.extra_data();
    std::vector<uint8_t> entry = unit_of(extra, 0x0E);
    // Flags can be reached by their index only after the start code is cut off and the escapes are
    // removed; edited bits go back through pack() and with_start_code() for the same reason.
    std::string entry_bits = unpack(unescape(std::vector<uint8_t>(entry.begin() + 4, entry.end())));
    entry_bits[2] = '1';
    extra = join({unit_of(extra, 0x0F), with_start_code(0x0E, pack(entry_bits))});
    // PS_PRESENT and one window (offsets 18 + 18 bits, size 14 + 14) after PTYPE 110.
    std::string bits = unpack(unescape(std::vector<uint8_t>(frame.begin() + 4, frame.end())));
    // Makes sure that the type code is the first three bits, as the window is inserted right after
    // it.
    ASSERT_EQ(bits.substr(0, 3), "110");
    // One present bit and 18 + 18 + 14 + 14 = 64 window bits. The mixed pattern 011011... would be
    // read as picture data if the decoder skipped the wrong number of bits, and the planes would
    // no longer match.
    std::string window = "1";
    for (int i = 0; i < 64; i++) window += i % 3 ? '1' : '0';
    bits.insert(3, window);
    const Output o = run(CodecIdentifier::Vc1, 32, 32, extra, {with_start_code(0x0D, pack(bits))});
    ASSERT_TRUE(o.opened);
    ASSERT_EQ(o.frames.size(), 1u);
    // The model wrote the picture without a window, so equal planes show that the window was
    // passed over and had no effect on the samples.
    for (int p = 0; p < 3; p++) EXPECT_EQ(o.frames[0].planes[p], m.output()[0].planes[p]) << p;
}

TEST(Vc1DecoderTest, UnusableSizesAndHeadersAreRefused) {
    Vc1Model main_profile(SequenceParams{});
    // A coded size from the container that is zero or beyond what is decoded.
    EXPECT_FALSE(run(CodecIdentifier::Wmv3, 0, 32, main_profile.extra_data(), {}).opened);
    EXPECT_FALSE(run(CodecIdentifier::Wmv3, 20000, 32, main_profile.extra_data(), {}).opened);
    // No extra data, or only three bytes of a start code.
    EXPECT_FALSE(run(CodecIdentifier::Wmv3, 32, 32, {}, {}).opened);
    EXPECT_FALSE(run(CodecIdentifier::Vc1, 32, 32, {0, 0, 1}, {}).opened);
    // An advanced header without its entry point.
    Vc1Model adv(advanced(32, 32));
    EXPECT_FALSE(run(CodecIdentifier::Vc1, 32, 32, unit_of(adv.extra_data(), 0x0F), {}).opened);
}

TEST(Vc1DecoderTest, PicturesCutShortStillDecodeWithoutReadingOn) {
    SequenceParams seq;
    seq.width = 256;
    seq.height = 256;
    Vc1Model m(seq);
    std::vector<uint8_t> pic = m.write_picture(intra_picture(256, 4));
    ASSERT_TRUE(m.error.empty());
    // Two thirds of the macroblock data is gone. A cut picture is still expected to come out, and
    // the same packet is sent twice so that the second decode starts from the state the first one
    // left.
    pic.resize(pic.size() / 3);
    const Output o = run(CodecIdentifier::Wmv3, 256, 256, m.extra_data(), {pic, pic});
    ASSERT_TRUE(o.opened);
    EXPECT_EQ(o.frames.size(), 2u);
}

// Declared ahead because the seed writer uses it before its definition. The unnamed namespace
// blocks of one source file are the same namespace, so both name the same function.
std::vector<std::vector<uint8_t>> ipb_stream(Vc1Model &m);
SequenceParams mixed_advanced_sequence() {
    SequenceParams adv = advanced(48, 32);
    adv.vstransform = 1;
    adv.overlap = 1;
    adv.dquant = 1;
    return adv;
}

// Advanced profile I, P, P, B and BI pictures with vectors, four-vector,
// direct and interpolated macroblocks and variable transforms.
std::vector<std::vector<uint8_t>> mixed_advanced_stream(Vc1Model &ma) {
    std::vector<std::vector<uint8_t>> packets = {ma.write_picture(intra_picture(6, 20))};
    for (int kind : {KindP, KindP, KindB, KindBI}) {
        // The BI picture is coded as intra macroblocks, so it starts from intra_picture() and
        // skips the loop below; the P and B pictures start empty and are filled there.
        PictureDesc p = kind == KindBI ? intra_picture(6, 21) : PictureDesc{};
        p.kind = kind;
        p.pqindex = 7;
        p.ttmbf = 0;
        if (kind == KindP) p.mvmode = MvMixed;
        p.mbs.resize(6);
        for (int i = 0; i < 6 && kind != KindBI; i++) {
            MbDesc &mb = p.mbs[size_t(i)];
            mb.dmv[0][0] = i - 2;
            mb.dmv[0][1] = 3 - i;
            mb.dmv[1][0] = 1 - i;
            mb.dmv[1][1] = i;
            // Macroblock 4 of the P pictures has one vector per luma block, and macroblock 1 of
            // the B picture is direct. The others cycle through the prediction types and
            // transforms by their index.
            mb.four_mv = kind == KindP && i == 4;
            for (int b = 0; b < 4; b++) mb.dmv4[b][0] = b - i, mb.dmv4[b][1] = i - b;
            mb.direct = kind == KindB && i == 1;
            mb.btype = i % 3;
            mb.ttmb_transform = i % 4;
            // The macroblock index also picks the block, so macroblock 0 has its residual in block
            // 0 and macroblock 5 in block 5. Across the six macroblocks every luma and chroma
            // position is covered once.
            mb.block[i].transform = i % 4;
            mb.block[i].part[0] = {{0, 2, 0}, {1, -1, 0}};
        }
        packets.push_back(ma.write_picture(p));
    }
    return packets;
}


// Seed inputs of the decode_vc1 and decode_wmv3 fuzz targets, written when
// VC1_FUZZ_SEEDS names a directory.
void write_seed(const std::string &path, int width, int height, const std::vector<uint8_t> &extra,
                const std::vector<std::vector<uint8_t>> &packets) {
    // A fixed 22-byte head comes first, with width, height and the extra data's size as 16-bit
    // values, low byte first: a width of 48 is stored as 48, 0. The extra data has to be shorter
    // than 65536 bytes to fit. The packets follow with a separator between them, none before the
    // first or after the last.
    std::vector<uint8_t> out(22, 0);
    out[1] = 1 | 4;
    out[12] = uint8_t(width), out[13] = uint8_t(width >> 8);
    out[14] = uint8_t(height), out[15] = uint8_t(height >> 8);
    out[20] = uint8_t(extra.size()), out[21] = uint8_t(extra.size() >> 8);
    out.insert(out.end(), extra.begin(), extra.end());
    for (size_t i = 0; i < packets.size(); i++) {
        if (i) out.insert(out.end(), {'F', 'U', 'Z', 'Z', '-', 'T', 'A', 'G'});
        out.insert(out.end(), packets[i].begin(), packets[i].end());
    }
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(out.data()), std::streamsize(out.size()));
}

TEST(Vc1DecoderTest, FuzzSeeds) {
    const char *dir = std::getenv("VC1_FUZZ_SEEDS");
    // Without the variable the test is reported as skipped and writes nothing.
    if (!dir) GTEST_SKIP() << "VC1_FUZZ_SEEDS not set";
    for (int profile : {0, 1, 3}) {
        SequenceParams seq = profile == 3 ? advanced(48, 32) : SequenceParams{};
        seq.profile = profile;
        seq.width = 48;
        seq.height = 32;
        seq.overlap = profile != 0;
        seq.fastuvmc = profile == 0;
        Vc1Model m(seq);
        std::vector<std::vector<uint8_t>> packets;
        for (int i = 0; i < 2; i++) {
            PictureDesc p = intra_picture(6, i);
            p.pqindex = i ? 12 : 4;
            packets.push_back(m.write_picture(p));
        }
        // A skipped picture at the end, after two coded ones, so here it has a picture to repeat.
        if (profile == 3) packets.push_back({0, 0, 1, 0x0D, 0xF0});
        ASSERT_TRUE(m.error.empty()) << m.error;
        // Opening a file does not create directories, so decode_vc1, decode_wmv3 and parse_vc1
        // must already exist under the named one.
        write_seed(std::string(dir) + (profile == 3 ? "/decode_vc1/intra_advanced" : "/decode_wmv3/intra_profile") +
                       (profile == 3 ? "" : std::to_string(profile)),
                   48, 32, m.extra_data(), packets);
    }
    SequenceParams seq;
    seq.maxbframes = 1;
    Vc1Model m(seq);
    write_seed(std::string(dir) + "/decode_wmv3/ipb_main", 32, 32, m.extra_data(), ipb_stream(m));
    Vc1Model ma(mixed_advanced_sequence());
    const std::vector<std::vector<uint8_t>> packets = mixed_advanced_stream(ma);
    ASSERT_TRUE(ma.error.empty()) << ma.error;
    write_seed(std::string(dir) + "/decode_vc1/ippbbi_advanced", 48, 32, ma.extra_data(), packets);
    // Headers and pictures can simply be put one after the other, because in the advanced profile
    // each unit carries its own start code.
    std::vector<uint8_t> raw = ma.extra_data();
    for (const auto &p : packets) raw.insert(raw.end(), p.begin(), p.end());
    std::ofstream(std::string(dir) + "/parse_vc1/raw_advanced", std::ios::binary)
        .write(reinterpret_cast<const char *>(raw.data()), std::streamsize(raw.size()));
}

}  // namespace

namespace {

TEST(Vc1ParserTest, RawStreamIsCutIntoPicturesWithItsHeadersAsExtraData) {
    codec_layer_register_all();
    Vc1Model m(advanced(32, 32));
    const std::vector<uint8_t> extra = m.extra_data();
    std::vector<std::vector<uint8_t>> pictures;
    for (int i = 0; i < 3; i++) pictures.push_back(m.write_picture(intra_picture(4, i)));
    ASSERT_TRUE(m.error.empty());
    // An entry point repeated in front of the third picture goes with it.
    pictures[2] = join({unit_of(extra, 0x0E), pictures[2]});
    std::vector<uint8_t> stream = join({extra, pictures[0], pictures[1], pictures[2]});
    // split() gives the length of the headers in front of the first picture, and 0 when the data
    // starts with a picture.
    EXPECT_EQ(vc1_parser.split(nullptr, stream.data(), int(stream.size())), int(extra.size()));
    EXPECT_EQ(vc1_parser.split(nullptr, pictures[0].data(), int(pictures[0].size())), 0);

    ParserState *ps = parser_open(CodecIdentifier::Vc1);
    ASSERT_NE(ps, nullptr);
    std::vector<std::vector<uint8_t>> frames;
    // Chunks of 5 bytes, each with the padding the parser may read.
    for (size_t at = 0; at <= stream.size();) {
        // Five bytes are less than a start code and a little payload, so codes fall across chunk
        // borders and the parser has to remember what it saw. At the end of the stream n is 0 and
        // the call passes a null pointer, which asks for what is still held.
        const size_t n = std::min<size_t>(5, stream.size() - at);
        std::vector<uint8_t> chunk(stream.begin() + ptrdiff_t(at), stream.begin() + ptrdiff_t(at + n));
        chunk.resize(n + PARSER_INPUT_PADDING, 0);
        const uint8_t *frame = nullptr;
        int frame_size = 0;
        const int used = parser_parse(ps, nullptr, &frame, &frame_size, n ? chunk.data() : nullptr, int(n), 0, 0);
        // Copied at once, because the chunk is gone after this pass of the loop.
        if (frame_size > 0) frames.emplace_back(frame, frame + frame_size);
        // The parser may take less than it was offered, for example when it finds a picture's end,
        // and the rest is offered again in the next pass.
        at += size_t(used);
        // The flush is repeated until it yields nothing, so the last picture, which no later start
        // code ends, is still collected.
        if (n == 0 && frame_size == 0) break;
    }
    parser_close(ps);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0], join({extra, pictures[0]}));
    EXPECT_EQ(frames[1], pictures[1]);
    EXPECT_EQ(frames[2], pictures[2]);
}

}  // namespace

namespace {

// A picture one macroblock wide: the reference area of a vector (19 samples,
// 9 for chroma) is wider than the picture's rows.
TEST(Vc1DecoderTest, OneMacroblockWidePredictionMatchesTheReference) {
    codec_layer_register_all();
    SequenceParams seq;
    seq.width = 16;
    seq.height = 32;
    Vc1Model m(seq);
    std::vector<std::vector<uint8_t>> packets = {m.write_picture(intra_picture(2, 5))};
    PictureDesc p;
    p.kind = KindP;
    p.pqindex = 5;
    p.mbs.resize(2);
    // The vectors point left, right, up and down from a picture just 16 samples wide, so the
    // prediction needs samples from beyond its borders.
    p.mbs[0].dmv[0][0] = 3;
    p.mbs[0].dmv[0][1] = -5;
    p.mbs[1].dmv[0][0] = -7;
    p.mbs[1].dmv[0][1] = 6;
    packets.push_back(m.write_picture(p));
    ASSERT_TRUE(m.error.empty()) << m.error;
    m.finish();
    const Output o = run(CodecIdentifier::Wmv3, 16, 32, m.extra_data(), packets);
    ASSERT_TRUE(o.opened);
    ASSERT_EQ(o.frames.size(), m.output().size());
    for (size_t i = 0; i < o.frames.size(); i++)
        for (int c = 0; c < 3; c++) EXPECT_EQ(o.frames[i].planes[c], m.output()[i].planes[c]) << i << " " << c;
}

}  // namespace

namespace {

// I, P, B in decoding order (main profile, one B picture allowed): the P
// picture's macroblocks are all skipped, so it copies the I picture; the B
// picture's are all direct and skipped, so it averages two copies of it.
std::vector<std::vector<uint8_t>> ipb_stream(Vc1Model &m) {
    std::vector<std::vector<uint8_t>> packets = {m.write_picture(intra_picture(4, 9))};
    PictureDesc p;
    p.kind = KindP;
    p.pqindex = 4;
    p.mbs.resize(4);
    // A skipped macroblock has no vector difference and no residual, so with a still picture
    // around it the prediction is a plain copy.
    for (MbDesc &mb : p.mbs) mb.skipped = 1;
    packets.push_back(m.write_picture(p));
    // FRMCNT, PTYPE B, BFRACTION 1/2, PQINDEX 4, HALFQP, MVMODE quarter,
    // direct and skip planes inverted row skip with empty rows, MVTAB,
    // CBPTAB, TRANSACFRM, TRANSDCTAB.
    packets.push_back(pack("00" "00" "000" "00100" "0" "1" "1010" "00" "1010" "00" "00" "00" "0" "0"));
    return packets;
}

TEST(Vc1DecoderTest, DirectSkippedBPictureAveragesItsReferences) {
    codec_layer_register_all();
    SequenceParams seq;
    seq.maxbframes = 1;
    Vc1Model m(seq);
    const auto packets = ipb_stream(m);
    ASSERT_TRUE(m.error.empty()) << m.error;
    m.finish();
    const Output o = run(CodecIdentifier::Wmv3, 32, 32, m.extra_data(), packets);
    ASSERT_TRUE(o.opened);
    // A successful decode returns the number of bytes used, and here each packet is used up to its
    // last byte.
    ASSERT_EQ(o.results, (std::vector<int>{int(packets[0].size()), int(packets[1].size()), int(packets[2].size())}));
    ASSERT_EQ(o.frames.size(), 3u);
    for (const Frame &f : o.frames)
        for (int c = 0; c < 3; c++) EXPECT_EQ(f.planes[c], m.output()[0].planes[c]) << c;
}

TEST(Vc1DecoderTest, BPictureWithoutTwoReferencesIsRefused) {
    codec_layer_register_all();
    SequenceParams seq;
    seq.maxbframes = 1;
    Vc1Model m(seq);
    const auto packets = ipb_stream(m);
    const Output o = run(CodecIdentifier::Wmv3, 32, 32, m.extra_data(), {packets[0], packets[2]});
    ASSERT_TRUE(o.opened);
    EXPECT_GT(o.results[0], 0);
    EXPECT_LT(o.results[1], 0);
}

}  // namespace

namespace {

// A range-reduced picture is predicted from its reference brought to the
// reduced range and is shown expanded again; a full-range picture after it
// predicts from the reduced picture brought back up.
TEST(Vc1DecoderTest, RangeReducedPicturesAreShownExpanded) {
    codec_layer_register_all();
    SequenceParams seq;
    seq.rangered = 1;
    Vc1Model m(seq);
    std::vector<std::vector<uint8_t>> packets = {m.write_picture(intra_picture(4, 11))};
    // The reduced picture comes first and the full-range one second, so both directions of the
    // range change are used on a reference.
    for (int rr = 1; rr >= 0; rr--) {
        PictureDesc p;
        p.kind = KindP;
        p.pqindex = 4;
        p.rangeredfrm = rr;
        p.mbs.resize(4);
        for (MbDesc &mb : p.mbs) mb.skipped = 1;
        packets.push_back(m.write_picture(p));
    }
    ASSERT_TRUE(m.error.empty()) << m.error;
    m.finish();
    const Output o = run(CodecIdentifier::Wmv3, 32, 32, m.extra_data(), packets);
    ASSERT_EQ(o.frames.size(), 3u);
    const Frame &intra = m.output()[0];
    for (int c = 0; c < 3; c++) {
        std::vector<uint8_t> round_trip(intra.planes[c]);
        // Halving and doubling around 128 loses the lowest bit: 131 becomes 129 in the reduced
        // range and is shown as 130. An even sample such as 200 comes back unchanged. The last
        // picture keeps this loss because it is predicted from the reduced one.
        for (uint8_t &v : round_trip) v = uint8_t(std::clamp((((v - 128) >> 1) + 128 - 128) * 2 + 128, 0, 255));
        EXPECT_EQ(o.frames[0].planes[c], intra.planes[c]) << c;
        EXPECT_EQ(o.frames[1].planes[c], round_trip) << c;
        EXPECT_EQ(o.frames[2].planes[c], round_trip) << c;
    }
}

}  // namespace

namespace {

// Above quantiser 8 an advanced I picture sends no CONDOVER and every edge
// is smoothed: the picture is the unsmoothed one with every block edge
// filtered, vertical edges first.
TEST(Vc1DecoderTest, AdvancedIntraPicturesAboveQuantiserEightAreSmoothed) {
    codec_layer_register_all();
    SequenceParams plain = advanced(32, 32), smoothed = advanced(32, 32);
    smoothed.overlap = 1;
    Vc1Model m(plain);
    PictureDesc p = intra_picture(4, 12);
    p.pqindex = 12;
    const std::vector<uint8_t> packet = m.write_picture(p);
    ASSERT_TRUE(m.error.empty()) << m.error;
    m.finish();
    Vc1Model ms(smoothed);
    // The packet was written for a sequence without overlap but is decoded with headers that turn
    // it on. This works because above quantiser 8 the picture header is the same either way.
    const Output o = run(CodecIdentifier::Vc1, 32, 32, ms.extra_data(), {packet});
    ASSERT_EQ(o.frames.size(), 1u);
    Frame want = m.output()[0];
    // The passes are outermost, so all vertical edges of a plane are done before its first
    // horizontal edge; samples near block corners are changed by both and depend on that order.
    // Filtering starts from clamped samples here, which is right only while no sample went out of
    // range before clamping.
    for (int pass = 0; pass < 2; pass++)
        for (int c = 0; c < 3; c++) {
            const int w = c ? 16 : 32;
            uint8_t *plane = want.planes[c].data();
            for (int y = 0; y < w; y += 8)
                for (int x = 0; x < w; x += 8) {
                    if (pass == 0 && x > 0) vc1_overlap_vertical_edge_plain(plane + y * w + x, w);
                    if (pass == 1 && y > 0) vc1_overlap_horizontal_edge_plain(plane + y * w + x, w);
                }
        }
    for (int c = 0; c < 3; c++) EXPECT_EQ(o.frames[0].planes[c], want.planes[c]) << c;
    // Guards against a test that passes because smoothing changed nothing.
    EXPECT_NE(o.frames[0].planes[0], m.output()[0].planes[0]);
}

}  // namespace

namespace {

TEST(Vc1DecoderTest, MixedAdvancedStreamMatchesTheReference) {
    codec_layer_register_all();
    Vc1Model m(mixed_advanced_sequence());
    const auto packets = mixed_advanced_stream(m);
    ASSERT_TRUE(m.error.empty()) << m.error;
    m.finish();
    const Output o = run(CodecIdentifier::Vc1, 48, 32, m.extra_data(), packets);
    // Pictures are compared by index, so the decoder also has to put them out in the same order as
    // the model, with the B and BI pictures in their place.
    ASSERT_EQ(o.frames.size(), m.output().size());
    for (size_t i = 0; i < o.frames.size(); i++)
        for (int c = 0; c < 3; c++) EXPECT_EQ(o.frames[i].planes[c], m.output()[i].planes[c]) << i << " " << c;
}

}  // namespace

namespace {

// A sequence with INTERLACE set: progressive pictures (FCM 0, then UVSAMP
// after RNDCTRL) decode; frame- and field-interlaced pictures and field
// start codes are refused.
TEST(Vc1DecoderTest, InterlacedPicturesAreRefusedAndProgressiveOnesDecode) {
    codec_layer_register_all();
    Vc1Model m(advanced(32, 32));
    const std::vector<uint8_t> frame = m.write_picture(intra_picture(4, 13));
    ASSERT_TRUE(m.error.empty());
    m.finish();
    std::vector<uint8_t> extra = m.extra_data();
    const std::vector<uint8_t> seq_unit = unit_of(extra, 0x0F);
    std::string seq_bits = unpack(unescape(std::vector<uint8_t>(seq_unit.begin() + 4, seq_unit.end())));
    // The fields before the coded sizes take 16 bits and the two sizes 24, so PULLDOWN is bit 40
    // and INTERLACE bit 41.
    seq_bits[41] = '1';  // INTERLACE, after the 12-bit coded sizes and PULLDOWN
    extra = join({with_start_code(0x0F, pack(seq_bits)), unit_of(extra, 0x0E)});
    const std::string bits = unpack(unescape(std::vector<uint8_t>(frame.begin() + 4, frame.end())));
    ASSERT_EQ(bits.substr(0, 3), "110");
    std::string progressive = "0" + bits;
    // In the new text the frame mode is bit 0, the picture type bits 1 to 3 and RNDCTRL bit 4,
    // which puts UVSAMP at index 5.
    progressive.insert(5, "0");  // UVSAMP
    const std::string frame_interlaced = "10" + bits, field_interlaced = "11" + bits;
    // The data begins directly with the picture bits, where 0xC0 starts with the field mode 11,
    // and the second field follows behind its own 0x0C start code.
    const std::vector<uint8_t> field_pair = {0xC0, 0, 0, 0, 0, 1, 0x0C, 0, 0};
    const Output o = run(CodecIdentifier::Vc1, 32, 32, extra,
                         {with_start_code(0x0D, pack(frame_interlaced)), with_start_code(0x0D, pack(field_interlaced)),
                          field_pair, join({with_start_code(0x0D, pack(progressive)), {0, 0, 1, 0x0C, 0x55}}),
                          with_start_code(0x0D, pack(progressive))});
    ASSERT_TRUE(o.opened);
    EXPECT_LT(o.results[0], 0);
    EXPECT_LT(o.results[1], 0);
    EXPECT_LT(o.results[2], 0);
    EXPECT_LT(o.results[3], 0);
    EXPECT_GT(o.results[4], 0);
    // Only the last packet may give a picture. The fourth holds the same progressive picture, but
    // the field unit behind it makes the decoder refuse the whole packet.
    ASSERT_EQ(o.frames.size(), 1u);
    for (int c = 0; c < 3; c++) EXPECT_EQ(o.frames[0].planes[c], m.output()[0].planes[c]) << c;
}

}  // namespace

namespace {

// Smoothing works on the reconstruction before it is clamped: bright blocks
// whose left columns overshoot 255 are smoothed from their unclamped values.
// Every luma block carries the same DC and first horizontal coefficient, every
// chroma block the same DC, so each block's unclamped samples are known.
TEST(Vc1DecoderTest, SmoothingWorksOnSamplesBeforeTheyAreClamped) {
    codec_layer_register_all();
    SequenceParams seq = advanced(32, 32);
    seq.overlap = 1;
    Vc1Model m(seq);
    PictureDesc p;
    p.kind = KindI;
    p.pqindex = 12;  // pq 9, non-uniform: the level 10 becomes 10 x 18 + 9
    p.mbs.resize(4);
    for (int i = 0; i < 4; i++)
        for (int k = 0; k < 6; k++) {
            // The DC is coded as a difference from its neighbours, so only the first luma block
            // and the first block of each chroma plane carry a value; the zeros elsewhere pass 80
            // or 60 on to the whole plane.
            p.mbs[size_t(i)].block[k].dc = i == 0 && (k == 0 || k >= 4) ? (k ? 60 : 80) : 0;
            if (k < 4) p.mbs[size_t(i)].block[k].ac = {{1, 10, 0}};
        }
    const std::vector<uint8_t> packet = m.write_picture(p);
    ASSERT_TRUE(m.error.empty()) << m.error;
    const Output o = run(CodecIdentifier::Vc1, 32, 32, m.extra_data(), {packet});
    ASSERT_EQ(o.frames.size(), 1u);
    // The DC step for pq 9 is 4 + 6 = 10, so the DC coefficients become 800 for luma and 600 for
    // chroma.
    const int dc_step = 9 / 2 + 6;
    std::vector<int> unclamped[3];
    for (int c = 0; c < 3; c++) {
        int16_t block[64] = {};
        block[0] = int16_t((c ? 60 : 80) * dc_step);
        if (!c) block[1] = 10 * 18 + 9;
        vc1_inverse_8x8_plain(block);
        const int w = c ? 16 : 32;
        unclamped[c].resize(size_t(w) * w);
        for (int y = 0; y < w; y++)
            for (int x = 0; x < w; x++) unclamped[c][size_t(y) * w + x] = block[(y & 7) * 8 + (x & 7)] + 128;
    }
    bool overshoots = false;
    for (int v : unclamped[0]) overshoots |= v > 255;
    // If no sample went over 255, clamping before or after smoothing would give the same picture
    // and the test would prove nothing.
    ASSERT_TRUE(overshoots);
    // Each row adds up to 8, so after the division by 8 a flat area keeps its value.
    static const int M[4][4] = {{7, 0, 0, 1}, {-1, 7, 1, 1}, {1, 1, 7, -1}, {1, 0, 0, 7}};
    auto smooth = [&](std::vector<int> &pl, int at, int step, int line) {
        // All four samples are read before one is written, since each result depends on the old
        // values. The step is 1 across a vertical edge and the line length across a horizontal
        // one. On an even line, 100 100 | 140 140 becomes 105 110 | 130 135.
        const int x[4] = {pl[size_t(at - 2 * step)], pl[size_t(at - step)], pl[size_t(at)], pl[size_t(at + step)]};
        // The rounding terms 4 and 3 change places from line to line, so that rounding does not
        // push the samples one way.
        const int r0 = line & 1 ? 3 : 4, r1 = 7 - r0;
        for (int k = 0; k < 4; k++) {
            int v = (k & 1) ? r1 : r0;
            for (int j = 0; j < 4; j++) v += M[k][j] * x[j];
            pl[size_t(at + (k - 2) * step)] = v >> 3;
        }
    };
    for (int c = 0; c < 3; c++) {
        const int w = c ? 16 : 32;
        for (int pass = 0; pass < 2; pass++)
            for (int edge = 8; edge < w; edge += 8)
                for (int i = 0; i < w; i++) {
                    if (pass == 0) smooth(unclamped[c], i * w + edge, 1, i & 7);
                    if (pass == 1) smooth(unclamped[c], edge * w + i, w, i & 7);
                }
        std::vector<uint8_t> want(unclamped[c].size());
        // Clamping comes last, after both passes, which is the order this test is about.
        for (size_t i = 0; i < want.size(); i++) want[i] = uint8_t(std::clamp(unclamped[c][i], 0, 255));
        EXPECT_EQ(o.frames[0].planes[c], want) << c;
    }
}

}  // namespace
