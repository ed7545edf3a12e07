/*
 * Writes picture headers, decodes them with the standard, alternate and variant header parsers,
 * and compares the fields left in MpegVideoState. parse() points the state's bit reader at the
 * bytes and runs the given parser; 0 means accepted, a negative result refused. It renews only the
 * reader, so a state used twice keeps what an earlier header set, which the carry-over test relies
 * on.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "codec/media_enums.h"
#include "codecs/blockvideo/h263_syntax.h"
#include "h263_stream_helpers.h"

namespace {

std::unique_ptr<MpegVideoState> fresh_state() {
    auto s = std::make_unique<MpegVideoState>();
    *s = MpegVideoState{};
    return s;
}

// The reader keeps a pointer into bytes. A temporary from finish() is enough only while nothing
// reads bits after the calling statement, where it dies.
int parse(MpegVideoState *s, const std::vector<uint8_t> &bytes, int (*parser)(MpegVideoState *)) {
    EXPECT_EQ(bitreader_init(&s->bit_reader, bytes.data(), (int64_t)bytes.size()), 0);
    return parser(s);
}

// The header to write, and the size and type it must give. The other expectations are read from
// spec itself, whose own width and height are written only for format 6.
struct HeaderCase {
    const char *name;
    H263PictureSpec spec;
    int width, height, type;
};

// Starts from the default spec (QCIF, intra, quantiser 8), so a table row names just its
// differences. The lambdas cannot capture, as f is a plain function pointer.
H263PictureSpec spec_with(void (*f)(H263PictureSpec &)) {
    H263PictureSpec p;
    f(p);
    return p;
}

TEST(H263PictureHeaderTest, HeadersGiveSizeTypeAndOptions) {
    const HeaderCase cases[] = {
        {"sub-QCIF intra", spec_with([](H263PictureSpec &p) { p.format = 1; }), 128, 96, PictureType::Intra},
        {"CIF inter, UMV and AP", spec_with([](H263PictureSpec &p) {
             p.format = 3;
             p.inter = true;
             p.umv = true;
             p.advanced_prediction = true;
             p.quantiser = 31;
         }),
         352, 288, PictureType::Predicted},
        {"PLUSPTYPE custom with all options", spec_with([](H263PictureSpec &p) {
             p.plus = true;
             p.format = 6;
             p.width = 200;
             p.height = 120;
             p.umv = p.uui_unlimited = true;
             p.advanced_intra = p.deblocking = p.slices = p.alternative_inter_vlc = p.modified_quantiser = true;
             p.custom_clock = true;
             p.rounding = true;
             p.inter = true;
             p.quantiser = 3;
         }),
         200, 120, PictureType::Predicted},
        {"PLUSPTYPE QCIF", spec_with([](H263PictureSpec &p) { p.plus = true; }), 176, 144, PictureType::Intra},
    };
    for (const HeaderCase &c : cases) {
        auto s = fresh_state();
        H263StreamWriter w;
        w.picture_header(c.spec);
        // Sixteen ones mark where the header must end. Its last bit is PEI, 0, so a parser
        // stopping one bit early would peek 0x7FFF.
        w.bits(16, 0xFFFF);                             // the first macroblock
        const std::vector<uint8_t> bytes = w.finish();  // the reader points into it
        ASSERT_EQ(parse(s.get(), bytes, h263_decode_picture_header), 0) << c.name;
        EXPECT_EQ(s->width, c.width) << c.name;
        EXPECT_EQ(s->height, c.height) << c.name;
        EXPECT_EQ(s->picture_type, c.type) << c.name;
        EXPECT_EQ(s->quantiser, c.spec.quantiser) << c.name;
        EXPECT_EQ(s->h263_unrestricted_vectors, c.spec.umv) << c.name;
        EXPECT_EQ(s->h263_unlimited_vectors, c.spec.uui_unlimited) << c.name;
        EXPECT_EQ(s->overlapped_compensation, c.spec.advanced_prediction) << c.name;
        EXPECT_EQ(s->advanced_intra, c.spec.advanced_intra) << c.name;
        EXPECT_EQ(s->h263_loop_filter, c.spec.deblocking) << c.name;
        EXPECT_EQ(s->h263_slices, c.spec.slices) << c.name;
        EXPECT_EQ(s->alternative_inter_vlc, c.spec.alternative_inter_vlc) << c.name;
        EXPECT_EQ(s->h263_modified_quantiser, c.spec.modified_quantiser) << c.name;
        EXPECT_EQ(s->rounding_down, c.spec.rounding) << c.name;
        EXPECT_EQ(s->h263_plus_format, c.spec.plus) << c.name;
        // The header ends where the macroblock layer begins.
        EXPECT_EQ(bitreader_peek(&s->bit_reader, 16), 0xFFFFu) << c.name;
    }
}

// A PLUSPTYPE picture without its options (UFEP 000) keeps the last ones.
TEST(H263PictureHeaderTest, OptionsCarryOverWithoutUfep) {
    auto s = fresh_state();
    H263PictureSpec first;
    first.plus = true;
    first.format = 6;
    first.width = 96;
    first.height = 64;
    first.modified_quantiser = first.deblocking = true;
    H263StreamWriter w1;
    w1.picture_header(first);
    ASSERT_EQ(parse(s.get(), w1.finish(), h263_decode_picture_header), 0);
    // The copy still holds format 6 and both options, but with options false the writer sends UFEP
    // 0 and leaves out the size and option bits. The 96x64 and the two flags checked below must
    // therefore come from the state the first header left.
    H263PictureSpec second = first;
    second.options = false;
    second.inter = true;
    second.quantiser = 12;
    H263StreamWriter w2;
    w2.picture_header(second);
    ASSERT_EQ(parse(s.get(), w2.finish(), h263_decode_picture_header), 0);
    EXPECT_EQ(s->width, 96);
    EXPECT_EQ(s->height, 64);
    EXPECT_EQ(s->picture_type, PictureType::Predicted);
    EXPECT_EQ(s->h263_modified_quantiser, 1);
    EXPECT_EQ(s->h263_loop_filter, 1);
    EXPECT_EQ(s->quantiser, 12);
    // Without a picture before it, such a header is refused.
    auto t = fresh_state();
    EXPECT_LT(parse(t.get(), w2.finish(), h263_decode_picture_header), 0);
}

// Damaged or unsupported headers are refused; every truncation of a good
// header is refused without reading outside it.
TEST(H263PictureHeaderTest, DamagedHeadersAreRefused) {
    // With these fields the header takes 99 bits, 13 bytes after padding. A cut to 5 bytes ends
    // inside UFEP, one to 11 bytes inside the 9-bit height code.
    H263PictureSpec p;
    p.plus = true;
    p.format = 6;
    p.width = 320;
    p.height = 240;
    p.umv = true;
    H263StreamWriter w;
    w.picture_header(p);
    std::vector<uint8_t> good = w.finish();
    for (size_t n = 0; n + 1 < good.size(); ++n) {
        std::vector<uint8_t> cut(good.begin(), good.begin() + (long)n);
        auto s = fresh_state();
        EXPECT_LT(parse(s.get(), cut, h263_decode_picture_header), 0) << n;
    }
    struct {
        const char *name;
        std::vector<uint8_t> bytes;
    } bad[] = {
        {"no start code", {0x12, 0x34, 0x56, 0x78, 0x9A}},
        {"source format 0", {0x00, 0x00, 0x80, 0x02, 0x00, 0x10, 0x00}},
        {"arithmetic coding", {0x00, 0x00, 0x80, 0x02, 0x08, 0x40, 0x80}},
        {"quantiser 0", {0x00, 0x00, 0x80, 0x02, 0x08, 0x00, 0x00, 0x00}},
    };
    for (auto &b : bad) {
        auto s = fresh_state();
        EXPECT_LT(parse(s.get(), b.bytes, h263_decode_picture_header), 0) << b.name;
    }
}

// Writes the alternate header: a 17-bit start code followed directly by the version. Explicit
// sizes follow only for format 0, in 8 bits each, and format 1, in 16 bits each; otherwise w and h
// are ignored and the format code alone gives the size. A width of 1000 needs format 1, as 8 bits
// end at 255.
std::vector<uint8_t> flash_header(int version, int format, int w, int h, int type, int quantiser) {
    H263StreamWriter s;
    s.bits(17, 1);
    s.bits(5, (uint32_t)version);
    s.bits(8, 7);
    s.bits(3, (uint32_t)format);
    if (format == 0) {
        s.bits(8, (uint32_t)w);
        s.bits(8, (uint32_t)h);
    } else if (format == 1) {
        s.bits(16, (uint32_t)w);
        s.bits(16, (uint32_t)h);
    }
    s.bits(2, (uint32_t)type);
    s.bits(1, 1);
    s.bits(5, (uint32_t)quantiser);
    s.bits(1, 0);
    return s.finish();
}

TEST(H263PictureHeaderTest, FlashHeaders) {
    struct {
        // The first five columns feed flash_header, the last four are what the parser must store.
        // Formats 5 and 4 carry no size and stand for 320x240 and 128x96. Type 2 decodes as
        // predicted too, but marked disposable.
        int version, format, w, h, type, width, height, picture_type, disposable;
    } cases[] = {
        {0, 0, 200, 100, 0, 200, 100, PictureType::Intra, 0},
        {1, 1, 1000, 40, 1, 1000, 40, PictureType::Predicted, 0},
        {0, 5, 0, 0, 2, 320, 240, PictureType::Predicted, 1},
        {1, 4, 0, 0, 1, 128, 96, PictureType::Predicted, 0},
    };
    for (auto &c : cases) {
        auto s = fresh_state();
        s->h263_alternate_header = 1;
        ASSERT_EQ(parse(s.get(), flash_header(c.version, c.format, c.w, c.h, c.type, 9),
                        h263_alternate_decode_picture_header),
                  0);
        EXPECT_EQ(s->width, c.width);
        EXPECT_EQ(s->height, c.height);
        EXPECT_EQ(s->picture_type, c.picture_type);
        EXPECT_EQ(s->disposable, c.disposable);
        EXPECT_EQ(s->flash_h263_version, c.version);
        EXPECT_EQ(s->quantiser, 9);
    }
    auto s = fresh_state();
    // Each of these headers has one field that must be refused: version 2, width 0 in format 0,
    // type 3. They can share a state because parse() restarts the reader.
    EXPECT_LT(parse(s.get(), flash_header(2, 2, 0, 0, 0, 9), h263_alternate_decode_picture_header), 0);
    EXPECT_LT(parse(s.get(), flash_header(0, 0, 0, 10, 0, 9), h263_alternate_decode_picture_header), 0);
    EXPECT_LT(parse(s.get(), flash_header(0, 2, 0, 0, 3, 9), h263_alternate_decode_picture_header), 0);
}

TEST(H263PictureHeaderTest, IntelHeaders) {
    // Plain: QCIF inter with UMV.
    {
        H263StreamWriter w;
        H263PictureSpec p;
        p.inter = true;
        p.umv = true;
        w.picture_header(p);
        auto s = fresh_state();
        ASSERT_EQ(parse(s.get(), w.finish(), h263_variant_decode_picture_header), 0);
        EXPECT_EQ(s->width, 176);
        EXPECT_EQ(s->picture_type, PictureType::Predicted);
        EXPECT_EQ(s->h263_unrestricted_vectors, 1);
    }
    // Extended format: CIF with the loop filter.
    {
        // Built by hand because picture_header() follows format 7 with UFEP, while this layout has
        // five flags and a second format field there. The 7 announces the extension; the real
        // format, 3, comes later.
        H263StreamWriter w;
        w.bits(22, 0x20);
        w.bits(8, 0);
        w.bits(2, 2);
        w.bits(3, 0);
        w.bits(3, 7);
        w.bits(5, 0);  // intra, no UMV, SAC, AP, PB
        w.bits(3, 3);  // CIF
        w.bits(2, 0);
        w.bits(1, 1);  // loop filter
        w.bits(1, 0);
        w.bits(1, 0);
        w.bits(5, 0);
        w.bits(5, 1);
        w.bits(5, 6);  // quantiser
        w.bits(1, 0);  // CPM
        w.bits(1, 0);  // PEI
        auto s = fresh_state();
        ASSERT_EQ(parse(s.get(), w.finish(), h263_variant_decode_picture_header), 0);
        EXPECT_EQ(s->width, 352);
        EXPECT_EQ(s->height, 288);
        EXPECT_EQ(s->h263_loop_filter, 1);
        EXPECT_EQ(s->quantiser, 6);
    }
}

}  // namespace
