// Smacker's Huffman trees, read least-significant bit first: byte trees
// (8-bit leaves, turned into lookup tables) and the video's big trees of
// 16-bit leaves built from two byte trees, three of whose leaves hold the
// values decoded most recently.
#pragma once

#include <cstdint>

#include "codec/bit_reader.h"
#include "codec/vlc.h"

// Longest code of a byte tree: what a lookup table can hold.
inline constexpr int SMACKER_BYTE_CODE_MAX = 32;
// Longest code of a big tree; deeper trees are refused rather than recursed into.
inline constexpr int SMACKER_BIG_CODE_MAX = 64;
// Largest size value of a big tree.
inline constexpr uint32_t SMACKER_BIG_SIZE_MAX = 0x0FFFFFFE;

struct SmackerByteTree {
    int32_t count;       // leaves read
    int32_t max_length;  // longest code seen
    uint32_t codes[256];
    int32_t lengths[256];
    int32_t values[256];
};

// A byte tree ready for decoding: a lookup table, or the one value of a tree
// of at most one leaf (0 for none), which costs no bits.
struct SmackerByteTable {
    VlcTable table;
    int32_t only_value;
};

// A byte tree from the reader into *tree (cleared first). 0, or -1 after an
// error message on log_context: too many leaves, codes too long, or the
// bits run out.
int smacker_read_byte_tree(BitReader *br, SmackerByteTree *tree, const void *log_context);
// 0, or -1 after an error message when the codes give no table.
int smacker_byte_table_build(SmackerByteTable *out, const SmackerByteTree *tree, const void *log_context);
// One value (0..255), or -1 when the bits start no code.
int smacker_byte_table_read(BitReader *br, const SmackerByteTable *t);
void smacker_byte_table_free(SmackerByteTable *t);

// Entries in prefix order: a leaf holds its value; a node holds the flag
// below plus the entry count of its 0-branch, which follows it, the
// 1-branch after that.
inline constexpr uint32_t SMACKER_NODE = 0x80000000u;

struct SmackerBigTree {
    uint32_t *entries;  // null while absent
    int32_t size;       // entries the walk may reach (the tree's room and the spare leaves)
    int32_t recent[3];  // leaves holding the recently decoded values
};

// Header tree of the given size value: two byte trees, three escape values
// and the big tree. -1 after an error message when no tree could be built
// (the size value is too large, a table fails, no memory); a big tree that
// breaks off midway is kept as far as it was read and gives 0.
int smacker_read_header_tree(BitReader *br, SmackerBigTree *tree, uint32_t size_value, const void *log_context);
// The tree of an absent header tree, which always gives 0. 0 or -1 (no memory).
int smacker_big_tree_standby(SmackerBigTree *tree);
// Clears the recent-value leaves, as every packet starts.
void smacker_big_tree_reset_recent(SmackerBigTree *tree);
// One value (0..65535) through the recent-value rule; -1 when a damaged
// tree leads the walk outside it.
int smacker_big_tree_read(BitReader *br, SmackerBigTree *tree);
void smacker_big_tree_free(SmackerBigTree *tree);
