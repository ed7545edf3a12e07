// Building prefix-code lookup tables.
//
// The codes are sorted by their bits (left-aligned, shorter first), which
// both exposes conflicts (a code that is a prefix of another is then a
// prefix of its successor) and keeps the codes that share a first-level
// index next to each other. Each level is filled from its run of codes;
// a run of codes longer than the level gets a sub-table as wide as its
// longest remaining code, at most index_bits wide. Least-significant-bit-
// first tables are built the same way from the bit-reversed codes, with each
// level's indexes bit-reversed, since such a reader sees a field's first bit
// at bit 0.
#include "codec/vlc.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "codec/tracked_alloc.h"
#include "util/common.h"
#include "util/memory.h"

namespace {

// Largest entry index a sub-table may start at: it is kept in the 16 bits of
// the symbol.
constexpr int MAX_SUB_TABLE_START = UINT16_MAX;
constexpr int MAX_CODES = 1 << 16;

struct Code {
    uint32_t left;  // the code's bits, first bit at bit 31
    int len;
    int16_t symbol;
};

bool element_size_ok(int size) { return size == 1 || size == 2 || size == 4; }

uint32_t read_unsigned(const void *base, int index, int wrap, int size) {
    const uint8_t *p = static_cast<const uint8_t *>(base) + (size_t)index * (size_t)wrap;
    switch (size) {
    case 1: return *p;
    case 2: {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return v;
    }
    default: {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
    }
}

int64_t read_symbol(const void *base, int index, int wrap, int size) {
    const uint8_t *p = static_cast<const uint8_t *>(base) + (size_t)index * (size_t)wrap;
    switch (size) {
    case 1: return *p;
    case 2: {
        int16_t v;
        std::memcpy(&v, p, 2);
        return v;
    }
    default: {
        int32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
    }
}

// The low n bits of v in reverse order (n = 1..32).
uint32_t reverse_bits(uint32_t v, int n) {
    v = ((v >> 1) & 0x55555555u) | ((v & 0x55555555u) << 1);
    v = ((v >> 2) & 0x33333333u) | ((v & 0x33333333u) << 2);
    v = ((v >> 4) & 0x0F0F0F0Fu) | ((v & 0x0F0F0F0Fu) << 4);
    v = __builtin_bswap32(v);
    return v >> (32 - n);
}

class Builder {
public:
    Builder(const std::vector<Code> &codes, int index_bits, bool lsb)
        : codes_(codes), index_bits_(index_bits), lsb_(lsb) {}

    // Fills the level of k bits for codes [lo, hi), which share their first
    // `consumed` bits; its start index, or -1 when the table cannot be laid out.
    int level(size_t lo, size_t hi, int consumed, int k, int depth) {
        size_t start = entries.size();
        if (depth > 1 && start > (size_t)MAX_SUB_TABLE_START) return -1;
        entries.resize(start + ((size_t)1 << k), VlcEntry{-1, 0});
        max_depth = std::max(max_depth, depth);
        size_t i = lo;
        while (i < hi) {
            const Code &c = codes_[i];
            int rem = c.len - consumed;
            uint32_t index = next_bits(c, consumed, k);
            if (rem <= k) {
                uint32_t span = 1u << (k - rem);
                for (uint32_t j = 0; j < span; ++j)
                    entries[start + slot(index + j, k)] = VlcEntry{c.symbol, (int16_t)rem};
                ++i;
                continue;
            }
            size_t j = i + 1;
            int longest = c.len;
            while (j < hi && next_bits(codes_[j], consumed, k) == index) {
                longest = std::max(longest, codes_[j].len);
                ++j;
            }
            int n = std::min(longest - consumed - k, index_bits_);
            int sub = level(i, j, consumed + k, n, depth + 1);
            if (sub < 0) return -1;
            entries[start + slot(index, k)] = VlcEntry{(int16_t)(uint16_t)sub, (int16_t)-n};
            i = j;
        }
        return (int)start;
    }

    std::vector<VlcEntry> entries;
    int max_depth = 1;

private:
    // The k code bits after the first `consumed` (zeros past the code's end).
    static uint32_t next_bits(const Code &c, int consumed, int k) {
        uint64_t aligned = (uint64_t)c.left << 32 << consumed;
        return (uint32_t)(aligned >> (64 - k));
    }

    uint32_t slot(uint32_t msb_index, int k) const { return lsb_ ? reverse_bits(msb_index, k) : msb_index; }

    const std::vector<Code> &codes_;
    int index_bits_;
    bool lsb_;
};

void clear_table(VlcTable *table) { std::memset(table, 0, sizeof *table); }

}  // namespace

int vlc_table_build(VlcTable *table, int index_bits, int count, const void *lengths, int length_wrap, int length_size,
                    const void *codes, int code_wrap, int code_size, const void *symbols, int symbol_wrap,
                    int symbol_size, int flags) {
    if (!table) return ResultCode::Invalid;
    bool is_static = (flags & VlcFlag::Static) != 0;
    if (is_static && table->entries) return ResultCode::Ok;
    clear_table(table);

    if ((flags & ~(VlcFlag::Static | VlcFlag::LsbFirst)) != 0 || index_bits < 1 || index_bits > VLC_MAX_INDEX_BITS ||
        count < 0 || count > MAX_CODES)
        return ResultCode::Invalid;
    if (count > 0) {
        if (!lengths || !codes || length_wrap < 1 || code_wrap < 1 || !element_size_ok(length_size) ||
            !element_size_ok(code_size))
            return ResultCode::Invalid;
        if (symbols && (symbol_wrap < 1 || !element_size_ok(symbol_size))) return ResultCode::Invalid;
    }
    bool lsb = (flags & VlcFlag::LsbFirst) != 0;

    try {
        std::vector<Code> list;
        list.reserve((size_t)count);
        for (int i = 0; i < count; ++i) {
            uint32_t len = read_unsigned(lengths, i, length_wrap, length_size);
            if (len == 0) continue;
            if (len > (uint32_t)VLC_MAX_CODE_BITS) return ResultCode::Invalid;
            uint32_t word = read_unsigned(codes, i, code_wrap, code_size);
            if (len < 32 && (word >> len) != 0) return ResultCode::Invalid;
            int64_t symbol = symbols ? read_symbol(symbols, i, symbol_wrap, symbol_size) : i;
            if (symbol < INT16_MIN || symbol > INT16_MAX) return ResultCode::Invalid;
            if (lsb) word = reverse_bits(word, (int)len);
            list.push_back(Code{word << (32 - len), (int)len, (int16_t)symbol});
        }
        std::sort(list.begin(), list.end(),
                  [](const Code &a, const Code &b) { return a.left != b.left ? a.left < b.left : a.len < b.len; });
        for (size_t i = 1; i < list.size(); ++i) {
            const Code &a = list[i - 1];
            const Code &b = list[i];
            if ((a.left >> (32 - a.len)) == (b.left >> (32 - a.len))) return ResultCode::Invalid;
        }

        Builder builder(list, index_bits, lsb);
        if (builder.level(0, list.size(), 0, index_bits, 1) < 0) return ResultCode::Invalid;

        size_t size = builder.entries.size();
        size_t bytes = size * sizeof(VlcEntry);
        VlcEntry *storage =
            static_cast<VlcEntry *>(is_static ? tracked_alloc_zeroed((uint32_t)bytes) : memory_alloc(bytes));
        if (!storage) return ResultCode::NoMemory;
        std::memcpy(storage, builder.entries.data(), bytes);
        table->index_bits = index_bits;
        table->table_size = (int32_t)size;
        table->allocated_size = (int32_t)size;
        table->max_depth = builder.max_depth;
        table->is_static = is_static;
        table->entries = storage;
        return ResultCode::Ok;
    } catch (const std::bad_alloc &) {
        clear_table(table);
        return ResultCode::NoMemory;
    }
}

void vlc_table_free(VlcTable *table) {
    if (!table || !table->entries || table->is_static) return;
    memory_free(table->entries);
    clear_table(table);
}
