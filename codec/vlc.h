// Lookup tables for variable-length (prefix) codes.
//
// A table is read by indexing its entries with the next index_bits bits of
// the stream. An entry of length n >= 1 is a whole code of n bits; an entry
// of length -n marks a sub-table of n further bits that starts at
// entries + symbol: the reader consumes the bits it indexed with and looks
// again there; entries of a sub-table hold the code's remaining length. An
// index that starts no code holds symbol -1 and length 0, so a failed lookup
// consumes nothing at its level. A sub-table start is read as an unsigned
// 16-bit number. The readers are in codec/bit_reader.h
// (bitreader_read_vlc, bitreader_read_vlc_lsb).
#pragma once

#include <cstdint>

// One code of a table as a writer needs it.
struct VlcCode {
    uint16_t code;  // right-aligned code word
    uint8_t length;
};

// A code typed as a standard prints it: '0' and '1' characters, spaces
// ignored ("0000 0011 01").
constexpr VlcCode vlc_code_from_text(const char *text) {
    VlcCode c{0, 0};
    for (; *text; ++text) {
        if (*text == ' ') continue;
        c.code = (uint16_t)((c.code << 1) | (*text == '1'));
        ++c.length;
    }
    return c;
}

struct VlcEntry {
    int16_t symbol;  // decoded value, or (as uint16) the start of a sub-table when length < 0
    int16_t length;  // code bits left at this level, -(sub-table bits), 0 when no code
};

struct VlcTable {
    int32_t index_bits;      // bits of the first lookup
    VlcEntry *entries;       // null while not built
    int32_t table_size;      // entries in use, first level and sub-tables
    int32_t allocated_size;  // entries allocated
    int32_t max_depth;       // lookups the longest code needs (1: a single lookup)
    int32_t is_static;       // built with VlcFlag::Static: vlc_table_free leaves it alone
};

// Flags of vlc_table_build.
struct VlcFlag {
    enum : int32_t {
        // Built once into process-wide storage, never freed; a later build of
        // a table that has entries returns 0 at once.
        Static = 1,
        // Codes are read least-significant bit first: bit 0 of a code word
        // is its first bit in the stream (see bitreader_read_vlc_lsb).
        LsbFirst = 2,
    };
};

// Largest first-level width; wider tables would need unbounded memory.
inline constexpr int VLC_MAX_INDEX_BITS = 20;
// Longest code.
inline constexpr int VLC_MAX_CODE_BITS = 32;

// Builds the table of count codes. Code i has the length read from
// lengths + i * length_wrap (an unsigned integer of length_size bytes: 1, 2
// or 4), the code word read likewise from codes (right-aligned, below
// 2^length) and the symbol read from symbols (1 byte unsigned, 2 or 4 bytes
// signed; it must fit int16); null symbols give code i the symbol i. Codes
// of length 0 are not codes. index_bits is the first level's width
// (1..VLC_MAX_INDEX_BITS); sub-tables are at most as wide.
//
// The code set must be prefix-free: a code that is a prefix of another, a
// duplicate, or (what follows from either) an over-subscribed set of
// lengths, is refused. An incomplete set is accepted; its unused indexes
// hold symbol -1, length 0.
//
// Result: 0; ResultCode::Invalid for bad arguments, a length above 32, a
// code word wider than its length, a conflicting code, a symbol outside
// int16, or a table whose sub-tables would start beyond entry 65535;
// ResultCode::NoMemory. On failure the table is left empty (entries null).
[[nodiscard]] int vlc_table_build(VlcTable *table, int index_bits, int count, const void *lengths, int length_wrap,
                                  int length_size, const void *codes, int code_wrap, int code_size, const void *symbols,
                                  int symbol_wrap, int symbol_size, int flags);

// Releases a table built without VlcFlag::Static and clears it; a cleared
// or never built table, and a static one, are left as they are.
void vlc_table_free(VlcTable *table);
