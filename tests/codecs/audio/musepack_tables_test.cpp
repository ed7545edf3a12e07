// The SV7 code books and constants agree, entry by entry, with the published
// lists kept on this machine (skipped where they are not), and every code
// book is a complete prefix code.
#include "codecs/audio/musepack_tables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// File names are appended directly, so the trailing slash is needed.
const std::string TABLES = "/work/shared/tables/musepack-sv7/";

using Rows = std::vector<std::vector<std::string>>;

// The rows of each "# table:" section of a file.
std::map<std::string, Rows> read_tables(const std::string &name) {
    // Rows that share a section name collect under one key in file order, even if the section
    // appears twice.
    std::map<std::string, Rows> out;
    std::ifstream in(TABLES + name);
    std::string line, current;
    while (std::getline(in, line)) {
        // This test must come before the '#' skip below, which would otherwise swallow the section
        // headers. The eight characters dropped are the marker itself, so "# table: hdr" makes hdr
        // the current section.
        if (line.rfind("# table:", 0) == 0) {
            std::istringstream t(line.substr(8));
            t >> current;
            continue;
        }
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::vector<std::string> row;
        for (std::string f; fields >> f;) row.push_back(f);
        out[current].push_back(row);
    }
    return out;
}

std::string bits_of(const MusepackCode &c) {
    std::string s;
    // Highest bit first, with leading zeros kept: code 1 of length 3 gives "001", not "1".
    for (int i = c.length - 1; i >= 0; --i) s += (c.code >> i & 1) ? '1' : '0';
    return s;
}

// Code of each symbol as the list gives it.
void expect_codes(const Rows &rows, const MusepackCode *codes, int count, const std::string &what) {
    // A failed ASSERT returns from this helper only, so the caller goes on to the next book. A
    // section absent from the file arrives as an empty list and fails here.
    ASSERT_EQ((int)rows.size(), count) << what;
    for (const auto &row : rows) {
        // Each row names its own symbol, so the list may be in any order.
        const int symbol = std::stoi(row[1]);
        ASSERT_TRUE(symbol >= 0 && symbol < count) << what;
        EXPECT_EQ(bits_of(codes[symbol]), row[0]) << what << " symbol " << symbol;
    }
}

// One file stands for the whole directory: if another list is absent, the tests fail on it instead
// of skipping.
bool have_tables() { return std::ifstream(TABLES + "hdr_codes.txt").good(); }

TEST(MusepackTables, CodeBooksAreThePublishedOnes) {
    if (!have_tables()) GTEST_SKIP() << TABLES << " is not on this machine";
    expect_codes(read_tables("hdr_codes.txt")["hdr"], musepack_hdr_codes, MUSEPACK_HDR_CODES, "hdr");
    expect_codes(read_tables("scfi_codes.txt")["scfi"], musepack_scfi_codes, MUSEPACK_SCFI_CODES, "scfi");
    expect_codes(read_tables("dscf_codes.txt")["dscf"], musepack_dscf_codes, MUSEPACK_DSCF_CODES, "dscf");
    for (int t = 0; t < MUSEPACK_QUANT_TABLES; ++t) {
        // Files and sections count from 1, the arrays from 0: t = 0 reads quant_q1_codes.txt,
        // sections q1_book0 and q1_book1.
        auto books = read_tables("quant_q" + std::to_string(t + 1) + "_codes.txt");
        for (int b = 0; b < 2; ++b) {
            const std::string name = "q" + std::to_string(t + 1) + "_book" + std::to_string(b);
            expect_codes(books[name], musepack_quant_codes[t][b], musepack_quant_sizes[t], name);
        }
    }
}

TEST(MusepackTables, ConstantsAreThePublishedOnes) {
    if (!have_tables()) GTEST_SKIP() << TABLES << " is not on this machine";
    auto requant = read_tables("requant.txt");
    ASSERT_EQ(requant["res_scale"].size(), (size_t)MUSEPACK_RESOLUTIONS);
    for (const auto &row : requant["res_scale"]) {
        const int r = std::stoi(row[0]);
        // Resolutions start at -1, which sits in entry 0. Comparing the ratio with 1 makes the
        // tolerance relative, so small and large factors are held to the same precision.
        EXPECT_NEAR(musepack_res_scale[(size_t)(r + 1)] / std::stod(row[1]), 1.0, 1e-7) << "resolution " << r;
    }
    for (const auto &row : requant["quant_offsets"])
        EXPECT_EQ(musepack_quant_offsets[std::stoi(row[0])], std::stoi(row[2])) << "table " << row[0];
    // The published factors put index 1 at 1.0; ours at 256, the filter's scale.
    auto scale = read_tables("scale_factors.txt");
    // The guard rows and the main rows together must cover the whole array.
    Rows rows = scale["scale_factors_guard"];
    rows.insert(rows.end(), scale["scale_factors"].begin(), scale["scale_factors"].end());
    ASSERT_EQ(rows.size(), (size_t)MUSEPACK_SCALE_INDEXES);
    for (const auto &row : rows) {
        const int n = std::stoi(row[0]);
        // The lowest scale index, which may be negative, maps to entry 0.
        EXPECT_NEAR(musepack_scale_factors[(size_t)(n - MUSEPACK_MIN_SCALE_INDEX)] / (256.0 * std::stod(row[1])), 1.0,
                    1e-7)
            << "scale index " << n;
    }
    auto expansions = read_tables("triples_pairs.txt");
    // These rows carry no index column, so their order in the file is the first index and the
    // column is the second.
    for (int i = 0; i < 3; ++i)
        for (int s = 0; s < 27; ++s)
            EXPECT_EQ(musepack_triples[i][s], std::stoi(expansions["triples"][(size_t)i][(size_t)s]));
    for (int i = 0; i < 2; ++i)
        for (int s = 0; s < 25; ++s)
            EXPECT_EQ(musepack_pairs[i][s], std::stoi(expansions["pairs"][(size_t)i][(size_t)s]));
}

// A code book with a hole or an overlap would leave symbols unreadable or
// ambiguous: each must fill the code space exactly.
TEST(MusepackTables, EveryBookIsACompletePrefixCode) {
    // Nothing is read from the lists, so this runs on machines where the tests above skip.
    auto check = [](const MusepackCode *codes, int count, const std::string &what) {
        double kraft = 0;
        // A code of length L fills 2^-L of the code space: lengths 1, 2 and 2 give 0.5 + 0.25 +
        // 0.25 = 1.
        for (int i = 0; i < count; ++i) kraft += std::ldexp(1.0, -codes[i].length);
        EXPECT_DOUBLE_EQ(kraft, 1.0) << what;
        for (int i = 0; i < count; ++i)
            for (int j = 0; j < count; ++j) {
                // A longer code cannot be a prefix of a shorter one. Equal lengths are still
                // compared, which catches duplicates.
                if (i == j || codes[i].length > codes[j].length) continue;
                // Shifting keeps the leading bits of the longer code: 110 against a 2-bit code
                // leaves 11, so a book holding both 11 and 110 fails.
                EXPECT_NE(codes[j].code >> (codes[j].length - codes[i].length), codes[i].code)
                    << what << ": " << i << " is a prefix of " << j;
            }
    };
    check(musepack_hdr_codes, MUSEPACK_HDR_CODES, "hdr");
    check(musepack_scfi_codes, MUSEPACK_SCFI_CODES, "scfi");
    check(musepack_dscf_codes, MUSEPACK_DSCF_CODES, "dscf");
    for (int t = 0; t < MUSEPACK_QUANT_TABLES; ++t)
        for (int b = 0; b < 2; ++b)
            check(musepack_quant_codes[t][b], musepack_quant_sizes[t], "q" + std::to_string(t + 1));
}

}  // namespace
