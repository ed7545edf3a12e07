// The shared run-length row coder: rows we code in each scheme are wrapped in
// the smallest file of that scheme's format and read by independent tools
// (tgatoppm, sgitopnm, tifftopnm), which must give back exactly the rows;
// our reader gives them back too, and stays inside its buffer on every cut.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codecs/image/run_length.h"
#include "support/test_files.h"

namespace {

using test_support::have_program;
using test_support::run_bash;
using test_support::temp_path;

struct RowCase {
    const char *name;
    int width, height, unit;  // unit: bytes per pixel
    int kind;                 // 0 noise, 1 flat, 2 pairs, 3 long runs between noise, 4 few values
};

const RowCase kCases[] = {
    {"1x1", 1, 1, 1, 0},         {"noise 33x7", 33, 7, 1, 0},     {"flat 300x3", 300, 3, 1, 1},
    {"pairs 17x13", 17, 13, 1, 2}, {"runs 401x5", 401, 5, 1, 3},  {"few 129x4", 129, 4, 1, 4},
    {"rgb 1x1", 1, 1, 3, 0},     {"rgb noise 33x7", 33, 7, 3, 0}, {"rgb flat 260x2", 260, 2, 3, 1},
    {"rgb pairs 17x13", 17, 13, 3, 2}, {"rgb runs 300x4", 300, 4, 3, 3}, {"rgb few 128x3", 128, 3, 3, 4},
};

std::vector<uint8_t> make_pixels(const RowCase &c) {
    std::mt19937 rng(uint32_t(c.width * 131 + c.height * 7 + c.unit + c.kind * 1000));
    const int n = c.width * c.height;
    std::vector<uint8_t> px(size_t(n) * c.unit);
    for (int i = 0; i < n; i++) {
        uint8_t *p = &px[size_t(i) * c.unit];
        for (int b = 0; b < c.unit; b++) {
            int v = 0;
            switch (c.kind) {
            case 0: v = int(rng() & 255); break;
            case 1: v = 77 + b; break;
            case 2: v = ((i / 2) * 37 + b * 11) & 255; break;
            case 3: v = (i % 190) < 150 ? 200 + b : int(rng() & 255); break;
            case 4: v = (rng() % 3) * 100 + b; break;
            }
            p[b] = uint8_t(v);
        }
    }
    return px;
}

// Codes each row separately; fails the test when a row does not fit room
// twice its size.
std::vector<std::vector<uint8_t>> code_rows(RleScheme scheme, const RowCase &c, const std::vector<uint8_t> &px) {
    std::vector<std::vector<uint8_t>> rows;
    const int row_bytes = c.width * c.unit;
    for (int y = 0; y < c.height; y++) {
        std::vector<uint8_t> out(size_t(row_bytes) * 2 + 8);
        int n = rle_encode_row(scheme, out.data(), int(out.size()), &px[size_t(y) * row_bytes], c.unit, c.width);
        EXPECT_GT(n, 0);
        out.resize(n > 0 ? size_t(n) : 0);
        rows.push_back(out);
    }
    return rows;
}

void put_le(std::vector<uint8_t> &b, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; i++) b.push_back(uint8_t(v >> (8 * i)));
}
void put_be(std::vector<uint8_t> &b, uint32_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; i--) b.push_back(uint8_t(v >> (8 * i)));
}

// Targa, top row first: grey (type 11) or BGR (type 10).
std::vector<uint8_t> targa_file(const RowCase &c, const std::vector<std::vector<uint8_t>> &rows) {
    std::vector<uint8_t> f = {0, 0, uint8_t(c.unit == 1 ? 11 : 10), 0, 0, 0, 0, 0, 0, 0, 0, 0};
    put_le(f, uint32_t(c.width), 2);
    put_le(f, uint32_t(c.height), 2);
    f.push_back(uint8_t(8 * c.unit));
    f.push_back(0x20);
    for (auto &r : rows) f.insert(f.end(), r.begin(), r.end());
    return f;
}

// SGI, one channel per byte of the unit, rows bottom-up; each of our rows
// codes one channel of one picture row here (unit 1 per sample).
std::vector<uint8_t> sgi_file(const RowCase &c, const std::vector<uint8_t> &px) {
    const int channels = c.unit;
    std::vector<std::vector<uint8_t>> coded;  // table order
    for (int k = 0; k < channels; k++)
        for (int y = c.height - 1; y >= 0; y--) {
            std::vector<uint8_t> samples(size_t(c.width));
            for (int x = 0; x < c.width; x++) samples[size_t(x)] = px[(size_t(y) * c.width + x) * channels + k];
            std::vector<uint8_t> out(size_t(c.width) * 2 + 8);
            int n = rle_encode_row(RleScheme::Sgi, out.data(), int(out.size()), samples.data(), 1, c.width);
            EXPECT_GT(n, 0);
            out.resize(n > 0 ? size_t(n) : 0);
            out.push_back(0);
            coded.push_back(out);
        }
    std::vector<uint8_t> f;
    put_be(f, 474, 2);
    f.push_back(1);
    f.push_back(1);
    put_be(f, channels == 1 ? 2 : 3, 2);
    put_be(f, uint32_t(c.width), 2);
    put_be(f, uint32_t(c.height), 2);
    put_be(f, uint32_t(channels), 2);
    put_be(f, 0, 4);
    put_be(f, 255, 4);
    f.resize(512, 0);
    uint32_t offset = uint32_t(512 + 8 * coded.size());
    for (auto &r : coded) put_be(f, offset, 4), offset += uint32_t(r.size());
    for (auto &r : coded) put_be(f, uint32_t(r.size()), 4);
    for (auto &r : coded) f.insert(f.end(), r.begin(), r.end());
    return f;
}

// Little-endian TIFF with one PackBits strip of all rows; grey or RGB.
std::vector<uint8_t> tiff_file(const RowCase &c, const std::vector<std::vector<uint8_t>> &rows) {
    std::vector<uint8_t> strip;
    for (auto &r : rows) strip.insert(strip.end(), r.begin(), r.end());
    const bool rgb = c.unit == 3;
    struct Entry {
        uint16_t tag, type;
        uint32_t count, value;
    };
    const uint32_t entries = 10;
    const uint32_t ifd = 8;
    const uint32_t bits_at = ifd + 2 + entries * 12 + 4;
    const uint32_t strip_at = bits_at + 8;
    std::vector<Entry> e = {
        {256, 3, 1, uint32_t(c.width)},
        {257, 3, 1, uint32_t(c.height)},
        {258, 3, uint32_t(c.unit), rgb ? bits_at : 8},
        {259, 3, 1, 32773},
        {262, 3, 1, rgb ? 2u : 1u},
        {273, 4, 1, strip_at},
        {277, 3, 1, uint32_t(c.unit)},
        {278, 3, 1, uint32_t(c.height)},
        {279, 4, 1, uint32_t(strip.size())},
        {284, 3, 1, 1},
    };
    std::vector<uint8_t> f = {'I', 'I', 42, 0};
    put_le(f, ifd, 4);
    put_le(f, entries, 2);
    for (auto &x : e) {
        put_le(f, x.tag, 2);
        put_le(f, x.type, 2);
        put_le(f, x.count, 4);
        put_le(f, x.value, 4);
    }
    put_le(f, 0, 4);
    for (int i = 0; i < 4; i++) put_le(f, 8, 2);
    f.insert(f.end(), strip.begin(), strip.end());
    return f;
}

// The pixel bytes of a PNM file (8-bit P5 or P6 only).
std::vector<uint8_t> pnm_pixels(const std::string &bytes) {
    size_t pos = 2;
    int fields = 0;
    while (fields < 3 && pos < bytes.size()) {
        while (pos < bytes.size() && isspace(uint8_t(bytes[pos]))) pos++;
        if (pos < bytes.size() && bytes[pos] == '#') {
            while (pos < bytes.size() && bytes[pos] != '\n') pos++;
            continue;
        }
        while (pos < bytes.size() && isdigit(uint8_t(bytes[pos]))) pos++;
        fields++;
    }
    pos++;
    if (pos > bytes.size()) return {};
    return std::vector<uint8_t>(bytes.begin() + long(pos), bytes.end());
}

// Runs a tool on the file and returns the PNM it writes, converted to PGM
// or PPM so the channels match.
std::vector<uint8_t> tool_pixels(const std::string &tool, const std::string &path, bool rgb) {
    auto r = run_bash(tool + " " + path + (rgb ? " | ppmtoppm" : " | ppmtopgm"));
    EXPECT_EQ(r.status, 0) << tool << ": " << r.messages;
    return pnm_pixels(r.output);
}

TEST(RunLength, RowsWeCodeDecodeInIndependentTools) {
    for (const char *tool : {"tgatoppm", "sgitopnm", "tifftopnm", "ppmtopgm"})
        if (!have_program(tool)) GTEST_SKIP() << tool << " not installed";
    for (const RowCase &c : kCases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> px = make_pixels(c);
        const bool rgb = c.unit == 3;
        // TIFF PackBits codes bytes, whatever the pixel size.
        const RowCase bytewise = {c.name, c.width * c.unit, c.height, 1, c.kind};
        // Targa stores B, G, R: our "pixels" are taken as stored bytes, so
        // compare against them reversed per pixel.
        std::vector<uint8_t> expected_tga = px;
        if (rgb)
            for (size_t i = 0; i < px.size(); i += 3) std::swap(expected_tga[i], expected_tga[i + 2]);
        struct Target {
            const char *tool, *ext;
            std::vector<uint8_t> file;
            const std::vector<uint8_t> *expected;
        } targets[] = {
            {"tgatoppm", "tga", targa_file(c, code_rows(RleScheme::Targa, c, px)), &expected_tga},
            {"sgitopnm", "sgi", sgi_file(c, px), &px},
            {"tifftopnm", "tif", tiff_file(c, code_rows(RleScheme::PackBits, bytewise, px)), &px},
        };
        for (auto &t : targets) {
            SCOPED_TRACE(t.tool);
            std::string path = temp_path(std::string("rle.") + t.ext);
            ASSERT_TRUE(test_support::write_file(path, t.file));
            std::vector<uint8_t> got = tool_pixels(t.tool, path, rgb);
            EXPECT_TRUE(got == *t.expected) << "got " << got.size() << " bytes, want " << t.expected->size();
        }
    }
}

TEST(RunLength, ReaderGivesBackOurRowsAndTargaRunsCrossRows) {
    for (const RowCase &c : kCases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> px = make_pixels(c);
        for (RleScheme scheme : {RleScheme::PackBits, RleScheme::Sgi, RleScheme::Targa}) {
            SCOPED_TRACE(int(scheme));
            // Whole picture as one "row" where the scheme allows runs that long
            // to cross rows (Targa); row by row otherwise.
            auto rows = code_rows(scheme, c, px);
            std::vector<uint8_t> all;
            for (auto &r : rows) {
                all.insert(all.end(), r.begin(), r.end());
                if (scheme == RleScheme::Sgi) all.push_back(0);
            }
            std::vector<uint8_t> got(px.size(), 0xEE);
            RleReader r;
            rle_reader_init(&r, scheme, c.unit, all.data(), int(all.size()));
            for (int y = 0; y < c.height; y++) {
                ASSERT_EQ(rle_read(&r, &got[size_t(y) * c.width * c.unit], c.width, c.unit), c.width);
                if (scheme == RleScheme::Sgi) {
                    ASSERT_TRUE(rle_reader_end_row(&r));
                    r.ended = false;
                }
            }
            EXPECT_EQ(r.position, int(all.size()));
            EXPECT_FALSE(r.truncated);
            EXPECT_TRUE(got == px);
        }
    }
    // A Targa repeat packet of 5 starting 2 pixels before a row end carries
    // 3 pixels into the next row; a literal packet likewise.
    const uint8_t packets[] = {0x84, 9, 0x02, 1, 2, 3, 0x00, 4};
    RleReader r;
    rle_reader_init(&r, RleScheme::Targa, 1, packets, sizeof packets);
    uint8_t rows[3][4] = {};
    // Rows of 2, 4 and 4 pixels: the repeat starts 2 before the first row's
    // end, and the third row gets only the 3 pixels left.
    const int widths[3] = {2, 4, 4}, expect[3] = {2, 4, 3};
    for (int i = 0; i < 3; i++) ASSERT_EQ(rle_read(&r, rows[i], widths[i], 1), expect[i]) << "row " << i;
    const uint8_t want[3][4] = {{9, 9, 0, 0}, {9, 9, 9, 1}, {2, 3, 4, 0}};
    EXPECT_EQ(std::memcmp(rows, want, sizeof want), 0);
    EXPECT_TRUE(r.truncated);  // the third row wanted a fourth pixel
}

// Every cut of a coded row and every too small output buffer: the reader
// stays inside its (exactly sized, heap) buffer and says it was cut; the
// coder returns -1 without writing past its room.
TEST(RunLength, CutInputAndShortOutputStayInBounds) {
    for (const RowCase &c : kCases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> px = make_pixels(c);
        for (RleScheme scheme : {RleScheme::PackBits, RleScheme::Sgi, RleScheme::Targa}) {
            SCOPED_TRACE(int(scheme));
            std::vector<uint8_t> row = code_rows(scheme, c, px)[0];
            for (size_t cut = 0; cut < row.size(); cut++) {
                std::unique_ptr<uint8_t[]> data(new uint8_t[cut ? cut : 1]);
                std::memcpy(data.get(), row.data(), cut);
                std::vector<uint8_t> got(size_t(c.width) * c.unit);
                RleReader r;
                rle_reader_init(&r, scheme, c.unit, data.get(), int(cut));
                int n = rle_read(&r, got.data(), c.width, c.unit);
                EXPECT_LT(n, c.width) << "cut " << cut;
                EXPECT_TRUE(r.truncated);
                EXPECT_LE(r.position, int(cut));
                EXPECT_EQ(std::memcmp(got.data(), px.data(), size_t(n) * c.unit), 0);
            }
            for (int room = 0; room < int(row.size()); room++) {
                std::vector<uint8_t> out(size_t(room) + 16, 0xA5);
                EXPECT_EQ(rle_encode_row(scheme, out.data(), room, px.data(), c.unit, c.width), -1) << room;
                for (size_t i = size_t(room); i < out.size(); i++) ASSERT_EQ(out[i], 0xA5) << "room " << room;
            }
        }
    }
}

}  // namespace
