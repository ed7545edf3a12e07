// Test-side writer of data-partitioned MPEG-4 video packets whose texture is
// coded with reversible VLCs (from a copy of the tables made outside this
// project) or, for comparison, with fixed-length escapes only.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

struct RvlcEvent {
    int last, run, level;  // level signed
};

// The reversible code words by meaning, intra and inter.
class RvlcCodeBook {
public:
    RvlcCodeBook();
    // 169 code words in each table.
    bool complete() const { return rows_[0].size() == 169 && rows_[1].size() == 169; }
    // The code word (without sign) of (last, run, |level|), or null.
    const std::string *find(bool intra, int last, int run, int level) const;
    // A random event of the table with the given LAST.
    RvlcEvent pick(bool intra, int last, std::mt19937 &rng) const;

private:
    struct Row {
        std::string code;
        int last, run, level;
    };
    std::vector<Row> rows_[2];  // [0] intra, [1] inter
};

struct PartitionedMacroblock {
    bool not_coded = false;
    int mode = 0;  // H263MacroblockMode
    int cbpc = 0, cbpy = 0;
    bool ac_pred = false;
    int dquant = 0;  // two-bit code
    int dc_size[6] = {}, dc_bits[6] = {};
    int mvd[4][2] = {};  // f_code 1
    std::vector<RvlcEvent> blocks[6];
    bool intra() const;
    int cbp() const { return (cbpy << 2) | cbpc; }
};

// count macroblocks of an I or P packet; every coded block's events are
// drawn from the book's table, with now and then an event it has no code for.
std::vector<PartitionedMacroblock> random_partitioned_macroblocks(std::mt19937 &rng, const RvlcCodeBook &book,
                                                                  bool intra_picture, int count);

// The partitions of one packet (no header), ended by stuffing to a byte
// boundary; the texture with book's codes, or all as escapes without a book.
// texture_starts receives each macroblock's first texture bit and, last, the
// texture's end.
std::vector<uint8_t> write_partitioned_packet(const std::vector<PartitionedMacroblock> &mbs, bool intra_picture,
                                              const RvlcCodeBook *book, std::vector<int> *texture_starts = nullptr);

class BitWriterVector;
// The same, appended to w (positions in w's bits).
void append_partitioned_packet(BitWriterVector &w, const std::vector<PartitionedMacroblock> &mbs, bool intra_picture,
                               const RvlcCodeBook *book, std::vector<int> *texture_starts = nullptr);

class BitWriterVector {
public:
    void put(int n, uint32_t v) {
        for (int i = n - 1; i >= 0; --i) bit((v >> i) & 1);
    }
    void bit(int b) {
        if (bits_ % 8 == 0) bytes_.push_back(0);
        if (b) bytes_.back() |= (uint8_t)(0x80 >> (bits_ % 8));
        ++bits_;
    }
    void bits(const std::string &s) {
        for (char c : s) bit(c == '1');
    }
    // A 0 and 1s up to the byte boundary (a whole byte when aligned).
    void stuffing() {
        bit(0);
        while (bits_ % 8) bit(1);
    }
    int position() const { return bits_; }
    const std::vector<uint8_t> &bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
    int bits_ = 0;
};
