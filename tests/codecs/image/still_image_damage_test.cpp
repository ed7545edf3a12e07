// Damaged PNG, Netpbm and BMP files: each damage either gives a clean error or
// a picture of the file's own size, never a read outside the packet (run
// under the sanitizer build); damage that leaves no whole picture is refused.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codec/codec_id.h"
#include "e2e/e2e_helpers.h"
#include "still_image_helpers.h"

namespace {

using e2e::have_program;
using e2e::run_bash;

std::vector<uint8_t> made(const std::string &command, int w, int h) {
    const std::string dir = still_image::make_sources(w, h);
    const auto r = run_bash("cd " + dir + " && " + command);
    if (r.status != 0) return {};
    return std::vector<uint8_t>(r.output.begin(), r.output.end());
}

// Overwrites four bytes in place, highest first: 65536 becomes 00 01 00 00. The index is not
// checked, so at + 4 must not pass the end.
void put_be32(std::vector<uint8_t> &f, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) f[at + i] = uint8_t(v >> (24 - 8 * i));
}
void put_le32(std::vector<uint8_t> &f, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) f[at + i] = uint8_t(v >> (8 * i));
}

struct Whole {
    const char *name;
    int codec_id;
    const char *command;
};

const Whole wholes[] = {
    {"png_rgba_adam7", CodecIdentifier::Png, "pnmtopng -force -interlace -paeth -alpha=alpha.pgm rgb.ppm"},
    {"png_palette2", CodecIdentifier::Png, "pnmtopng -alpha=alpha3.pgm colours4.ppm"},
    {"png_grey16", CodecIdentifier::Png, "pnmtopng -sub grey16.pgm"},
    {"ppm", CodecIdentifier::Ppm, "cat rgb.ppm"},
    {"pgm_plain", CodecIdentifier::Pgm, "pnmtopnm -plain grey4.pgm"},
    {"pam_alpha", CodecIdentifier::Pam, "/usr/bin/convert rgb.ppm alpha.pgm -compose CopyOpacity -composite pam:-"},
    {"bmp24", CodecIdentifier::Bmp, "ppmtobmp rgb.ppm"},
    {"bmp4", CodecIdentifier::Bmp, "ppmtobmp -bpp 4 colours16.ppm"},
    {"bmp32", CodecIdentifier::Bmp, "/usr/bin/convert rgb.ppm alpha.pgm -compose CopyOpacity -composite bmp:-"},
};

class Damaged : public ::testing::TestWithParam<Whole> {};

TEST_P(Damaged, CutAndFlippedFilesFailCleanly) {
    if (!have_program("pnmtopng") || !have_program("ppmtobmp")) GTEST_SKIP() << "netpbm missing";
    const Whole &w = GetParam();
    const std::vector<uint8_t> file = made(w.command, 17, 13);
    ASSERT_FALSE(file.empty());
    const still_image::Image whole = still_image::decode(w.codec_id, file);
    ASSERT_TRUE(whole.ok);
    // Every cut leaves too little for the picture: refused. (The CRC of IEND
    // is never read, and a plain file cut in its last number still has one.)
    for (size_t cut = 0; cut + 1 < file.size(); cut++) {
        const std::vector<uint8_t> part(file.begin(), file.begin() + cut);
        const still_image::Image d = still_image::decode(w.codec_id, part);
        // With 100 bytes the cuts run from 0 to 98. A PNG or Netpbm file cut at 96, 97 or 98 is
        // still decoded but its outcome is not judged, while a BMP must be refused there too.
        const bool tail = w.codec_id != CodecIdentifier::Bmp && cut + 4 >= file.size();
        if (!tail) {
            EXPECT_FALSE(d.ok) << "cut at " << cut;
        }
    }
    // Flipped bytes: any outcome but a crash; a picture keeps the file's size.
    for (size_t at = 0; at < file.size(); at += 3) {
        std::vector<uint8_t> bad = file;
        bad[at] ^= uint8_t(0x5A + at);
        const still_image::Image d = still_image::decode(w.codec_id, bad);
        // A flip may land in the header and change the size, so the pixels are counted against the
        // size the decoder reports, not against 17 x 13. A refusal is accepted as well.
        if (d.ok) {
            EXPECT_EQ(d.rgba.size(), (size_t)d.width * d.height * 4);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Files, Damaged, ::testing::ValuesIn(wholes),
                         [](const auto &info) { return std::string(info.param.name); });

// Single field damage that must be refused.
TEST(DamagedFields, ImpossibleHeaderValuesAreRefused) {
    if (!have_program("pnmtopng") || !have_program("ppmtobmp")) GTEST_SKIP() << "netpbm missing";
    const std::vector<uint8_t> png = made("pnmtopng -force rgb.ppm", 17, 13);
    const std::vector<uint8_t> bmp = made("ppmtobmp rgb.ppm", 17, 13);
    const std::vector<uint8_t> bmp32 =
        made("/usr/bin/convert rgb.ppm alpha.pgm -compose CopyOpacity -composite bmp:-", 17, 13);
    ASSERT_FALSE(png.empty());
    ASSERT_FALSE(bmp.empty());
    ASSERT_FALSE(bmp32.empty());
    struct Case {
        const char *name;
        int codec_id;
        std::vector<uint8_t> bytes;
    };
    std::vector<Case> cases;
    // Offsets count from the start of the file: 8 signature bytes, the IHDR length at 8, its type
    // at 12, width at 16, height at 20, bit depth at 24, colour type at 25, interlace at 28. With
    // its CRC the chunk ends before 33, where the next chunk's length begins.
    auto png_with = [&](const char *name, size_t at, uint32_t v) {
        std::vector<uint8_t> f = png;
        put_be32(f, at, v);
        cases.push_back({name, CodecIdentifier::Png, f});
    };
    png_with("png width 0", 16, 0);
    png_with("png width 2^31-1", 16, 0x7FFFFFFF);
    png_with("png height 2^31", 20, 0x80000000u);
    // The second write goes into the case just pushed. The product is 2^32 pixels, which becomes 0
    // in 32-bit arithmetic, so the size must be checked in a wider type or by division.
    png_with("png 65536 x 65536", 16, 65536), put_be32(cases.back().bytes, 20, 65536);
    png_with("png IHDR length 14", 8, 14);
    png_with("png chunk length with the top bit", 33, 0x80000010u);
    {
        std::vector<uint8_t> f = png;
        f[24] = 16;  // 16-bit palette does not exist
        f[25] = 3;
        cases.push_back({"png 16-bit palette", CodecIdentifier::Png, f});
        f = png;
        f[28] = 2;
        cases.push_back({"png interlace 2", CodecIdentifier::Png, f});
        // The IDAT chunk's length runs past the packet.
        f = png;
        // Steps from chunk to chunk: length, type and CRC take 12 bytes besides the n data bytes,
        // so IHDR at 8 leads to 8 + 12 + 13 = 33. The condition keeps the eight bytes read here
        // inside the file.
        for (size_t p = 8; p + 8 < f.size();) {
            const uint32_t n = uint32_t(f[p]) << 24 | f[p + 1] << 16 | f[p + 2] << 8 | f[p + 3];
            if (!std::memcmp(&f[p + 4], "IDAT", 4)) {
                put_be32(f, p, n + 1000);
                break;
            }
            p += 12 + n;
        }
        cases.push_back({"png IDAT past the end", CodecIdentifier::Png, f});
        // A second header after the first.
        f = png;
        // Bytes 8 to 32 are the whole IHDR chunk, so the copy is intact and its place is what is
        // wrong.
        f.insert(f.begin() + 33, png.begin() + 8, png.begin() + 33);
        cases.push_back({"png second IHDR", CodecIdentifier::Png, f});
        // The image data before the header.
        f.assign(png.begin(), png.begin() + 8);
        f.insert(f.end(), png.begin() + 33, png.end());
        cases.push_back({"png without IHDR", CodecIdentifier::Png, f});
    }
    // Works on a copy, so the base stays whole for the next case. The write is four bytes wide
    // even at 28, where the pixel depth has two, so the low half of the compression field at 30
    // becomes 0 there.
    auto bmp_with = [&](const char *name, const std::vector<uint8_t> &base, size_t at, uint32_t v) {
        std::vector<uint8_t> f = base;
        put_le32(f, at, v);
        cases.push_back({name, CodecIdentifier::Bmp, f});
    };
    bmp_with("bmp file size past the packet", bmp, 2, uint32_t(bmp.size() + 1));
    bmp_with("bmp offset past the file", bmp, 10, uint32_t(bmp.size()));
    bmp_with("bmp offset inside the header", bmp, 10, 40);
    // Adding the 14 bytes of the file header to this value wraps to 6 in 32 bits, which would look
    // like a small offset.
    bmp_with("bmp header size 2^32-8", bmp, 14, 0xFFFFFFF8u);
    bmp_with("bmp width 2^31-1", bmp, 18, 0x7FFFFFFF);
    bmp_with("bmp width -17", bmp, 18, uint32_t(-17));
    bmp_with("bmp height 1000", bmp, 22, 1000);
    // The magnitude of this height does not fit in a signed 32-bit integer, so it cannot be
    // negated to get a row count.
    bmp_with("bmp height -2^31", bmp, 22, 0x80000000u);
    bmp_with("bmp 2 bits a pixel", bmp, 28, 2);
    bmp_with("bmp run-length compression", bmp, 30, 1);
    {
        // Three equal masks name no colour order.
        std::vector<uint8_t> f = bmp32;
        // Compression 3 means that colour masks follow the 14-byte and 40-byte headers, at byte
        // 54. The writes below rely on that.
        ASSERT_EQ(f[30], 3);
        for (int i = 0; i < 3; i++) put_le32(f, 54 + 4 * i, 0x00FF0000u);
        cases.push_back({"bmp equal masks", CodecIdentifier::Bmp, f});
        // "BM" and a file size of 15 in 14 bytes.
        f = {'B', 'M', 15, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 0};
        cases.push_back({"bmp 14 bytes", CodecIdentifier::Bmp, f});
        // Masks asked for in a packet that ends before them.
        f.assign(bmp32.begin(), bmp32.begin() + 60);
        // The three masks would take bytes 54 to 65, so 60 bytes end inside the second. Size and
        // offset are made to fit the short packet, which leaves the masks as the reason for
        // refusal.
        put_le32(f, 2, 60);
        put_le32(f, 10, 59);
        cases.push_back({"bmp masks past the end", CodecIdentifier::Bmp, f});
    }
    auto text = [&](const char *name, int id, const std::string &s) {
        cases.push_back({name, id, std::vector<uint8_t>(s.begin(), s.end())});
    };
    text("ppm larger than its samples", CodecIdentifier::Ppm, "P6\n40000 40000\n255\n" + std::string(100, 'x'));
    text("ppm maxval 0", CodecIdentifier::Ppm, "P6\n2 2\n0\n" + std::string(12, 'x'));
    text("ppm maxval 65536", CodecIdentifier::Ppm, "P6\n2 2\n65536\n" + std::string(24, 'x'));
    // Four pixels of three 16-bit samples are exactly 24 bytes, so no data is lacking and the
    // sample depth is what must be refused.
    text("ppm 16-bit colour", CodecIdentifier::Ppm, "P6\n2 2\n65535\n" + std::string(24, 'x'));
    text("ppm size overflow", CodecIdentifier::Ppm, "P6\n99999999999 2\n255\n" + std::string(24, 'x'));
    text("pgm without a size", CodecIdentifier::Pgm, "P5\n#only a comment");
    text("pgm plain sample too few", CodecIdentifier::Pgm, "P2\n2 2\n255\n1 2 3");
    text("pgm plain sample not a number", CodecIdentifier::Pgm, "P2\n2 2\n255\n1 2 3 x");
    text("pam without ENDHDR", CodecIdentifier::Pam, "P7\nWIDTH 2\nHEIGHT 2\nDEPTH 3\nMAXVAL 255\n");
    text("pam depth 5", CodecIdentifier::Pam, "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 5\nMAXVAL 255\nENDHDR\nxxxxx");
    text("pam without width", CodecIdentifier::Pam, "P7\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nENDHDR\nx");
    // The height covers the luma rows plus half as many rows of chroma, hence the multiple of 3.
    // All 16 samples are present.
    text("pgmyuv height not a multiple of 3", CodecIdentifier::PgmYuv, "P5\n4 4\n255\n" + std::string(16, 'x'));
    text("pbm one byte short", CodecIdentifier::Pbm, "P4\n9 2\n" + std::string(3, 'x'));
    for (const Case &c : cases) {
        const still_image::Image d = still_image::decode(c.codec_id, c.bytes);
        EXPECT_FALSE(d.ok) << c.name;
        // A result of 0 without a picture is not enough. This also catches a decoder that was not
        // found, which leaves result at 0.
        EXPECT_LT(d.result, 0) << c.name;
    }
}

}  // namespace
