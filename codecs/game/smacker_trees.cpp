/*
 * Reads Smacker's Huffman trees and decodes values with them. A byte tree is read into codes and
 * lengths, then built into a lookup table; a big tree uses two such tables to read the low and
 * high bytes of its leaves and frees them afterwards. Big trees are walked bit by bit in a flat
 * array, where three entries serve as slots for recent values and change as values are read. A big
 * tree must have been read or put on standby before it is reset or decoded from, since those calls
 * use its entries unchecked.
 */
#include "codecs/game/smacker_trees.h"

#include <cstring>

#include "util/log.h"
#include "util/memory.h"

namespace {

// Codes are built with the first bit read lowest. For the bits 1, 0, leaf A, 0, leaf B, the
// recursion stores A with code 0 and the loop then stores B with code 1, both of length 1.
int read_byte_branch(BitReader *br, SmackerByteTree *tree, uint32_t prefix, int length, const void *log) {
    if (length > SMACKER_BYTE_CODE_MAX) {
        log_message(log, LogLevel::Error, "smacker: byte tree deeper than %d bits\n", SMACKER_BYTE_CODE_MAX);
        return -1;
    }
    // The 1-branch continues here one bit longer; only the 0-branch recurses.
    while (bitreader_read1_lsb(br)) {
        if (bitreader_overread(br)) break;
        if (read_byte_branch(br, tree, prefix, length + 1, log) != 0) return -1;
        // The 0-branch held a code of length + 1 bits, so length + 1 <= the maximum.
        prefix |= 1u << length;
        length++;
    }
    if (bitreader_overread(br)) {
        log_message(log, LogLevel::Error, "smacker: byte tree runs past its data\n");
        return -1;
    }
    if (tree->count > 255) {
        log_message(log, LogLevel::Error, "smacker: byte tree of more than 256 leaves\n");
        return -1;
    }
    const int i = tree->count;
    tree->codes[i] = length ? prefix : 0;
    tree->lengths[i] = length;
    tree->values[i] = int32_t(bitreader_read_lsb(br, 8));
    if (bitreader_overread(br)) {
        log_message(log, LogLevel::Error, "smacker: byte tree runs past its data\n");
        return -1;
    }
    // The leaf counts once its value is known to lie inside the data.
    tree->count++;
    if (length > tree->max_length) tree->max_length = length;
    return 0;
}

struct BigTreeReader {
    BitReader *br;
    SmackerBigTree *tree;
    int32_t room;  // entries the tree itself may take
    int32_t count = 0;
    const SmackerByteTable *low, *high;
    int escapes[3];
    const void *log;

    // Entries added, or -1.
    int branch(int length) {
        // A node comes first, its 0-branch straight after it and its 1-branch behind that; the
        // node stores the size of the 0-branch. Leaf A beside a node over B and C gives node 1, A,
        // node 1, B, C: five entries.
        int added = 0;
        while (bitreader_read1_lsb(br)) {
            if (++length > SMACKER_BIG_CODE_MAX) {
                log_message(log, LogLevel::Error, "smacker: big tree deeper than %d bits\n", SMACKER_BIG_CODE_MAX);
                return -1;
            }
            if (bitreader_overread(br)) return past_end();
            if (count >= room) return full();
            // The entry is taken before the recursion and filled after it. If the 0-branch fails,
            // it stays zero and reads as a leaf of 0.
            const int node = count++;
            const int zero = branch(length);
            if (zero < 0) return -1;
            tree->entries[node] = SMACKER_NODE + uint32_t(zero);
            added += zero + 1;
        }
        if (bitreader_overread(br)) return past_end();
        if (count >= room) return full();
        const int lo = smacker_byte_table_read(br, low);
        const int hi = smacker_byte_table_read(br, high);
        if (lo < 0 || hi < 0) {
            log_message(log, LogLevel::Error, "smacker: big tree leaf has no byte code\n");
            return -1;
        }
        if (bitreader_overread(br)) return past_end();
        int value = hi << 8 | lo;
        for (int k = 0; k < 3; k++)
            if (value == escapes[k]) {
                // A leaf that equals an escape becomes a recent slot: its index is kept and its
                // value starts at 0.
                tree->recent[k] = count;
                value = 0;
                break;
            }
        tree->entries[count++] = uint32_t(value);
        return added + 1;
    }
    int full() {
        log_message(log, LogLevel::Error, "smacker: big tree has more than %d entries\n", room);
        return -1;
    }
    int past_end() {
        log_message(log, LogLevel::Error, "smacker: big tree runs past its data\n");
        return -1;
    }
};

// A present byte tree and its table; an absent one gives 0 without bits.
int read_header_byte_table(BitReader *br, SmackerByteTable *t, const char *which, const void *log) {
    *t = SmackerByteTable{};
    if (!bitreader_read1_lsb(br)) {
        log_message(log, LogLevel::Error, "smacker: no %s byte tree\n", which);
        return 0;
    }
    SmackerByteTree tree;
    if (smacker_read_byte_tree(br, &tree, log) < 0) return -1;
    bitreader_skip(br, 1);
    return smacker_byte_table_build(t, &tree, log);
}

}  // namespace

int smacker_read_byte_tree(BitReader *br, SmackerByteTree *tree, const void *log_context) {
    std::memset(tree, 0, sizeof *tree);
    return read_byte_branch(br, tree, 0, 0, log_context);
}

int smacker_byte_table_build(SmackerByteTable *out, const SmackerByteTree *tree, const void *log_context) {
    *out = SmackerByteTable{};
    // A lone leaf has a code of no bits, so its value is given without reading any.
    if (tree->count <= 1) {
        out->only_value = tree->values[0];
        return 0;
    }
    if (vlc_table_build(&out->table, 9, tree->count, tree->lengths, 4, 4, tree->codes, 4, 4, tree->values, 4, 4,
                        VlcFlag::LsbFirst) < 0) {
        log_message(log_context, LogLevel::Error, "smacker: the byte tree's %d codes give no table\n", tree->count);
        return -1;
    }
    return 0;
}

int smacker_byte_table_read(BitReader *br, const SmackerByteTable *t) {
    if (!t->table.entries) return t->only_value;
    return bitreader_read_vlc_lsb(br, &t->table);
}

void smacker_byte_table_free(SmackerByteTable *t) { vlc_table_free(&t->table); }

// Returns -1 with no entries allocated. A tree that fails part way still returns 0: the entries
// read so far are kept and the rest are zero.
int smacker_read_header_tree(BitReader *br, SmackerBigTree *tree, uint32_t size_value, const void *log_context) {
    if (size_value > SMACKER_BIG_SIZE_MAX) {
        log_message(log_context, LogLevel::Error, "smacker: tree size %u is too large\n", size_value);
        return -1;
    }
    SmackerByteTable low, high;
    if (read_header_byte_table(br, &low, "low", log_context) < 0) return -1;
    if (read_header_byte_table(br, &high, "high", log_context) < 0) {
        smacker_byte_table_free(&low);
        return -1;
    }
    BigTreeReader r{br, tree, 0, 0, &low, &high, {}, log_context};
    for (int &e : r.escapes) {
        e = int(bitreader_read_lsb(br, 8));
        e |= int(bitreader_read_lsb(br, 8)) << 8;
    }
    // Every entry takes at least one bit, so the bits left bound the room
    // whatever the size value claims.
    int64_t room = int64_t(size_value + 3) / 4 + 3;
    const int64_t bits = bitreader_bits_left(br);
    // For a size value of 100, room is 25 + 3 = 28; with 20 bits left it drops to 21.
    if (room > bits + 1) room = bits < 0 ? 1 : bits + 1;
    r.room = int32_t(room);
    // Three spare leaves past the tree's room for recent slots no escape
    // claims, so a tree that fills its room still has them.
    tree->entries = static_cast<uint32_t *>(memory_alloc_zeroed(size_t(room + 3) * sizeof(uint32_t)));
    if (!tree->entries) {
        log_message(log_context, LogLevel::Error, "smacker: no memory for a tree of %d entries\n", int(room));
        smacker_byte_table_free(&low);
        smacker_byte_table_free(&high);
        return -1;
    }
    tree->size = int32_t(room + 3);
    for (int &k : tree->recent) k = -1;
    (void)r.branch(0);
    bitreader_skip(br, 1);
    // With a count of 5 and one slot claimed, the other two get entries 5 and 6. The count cannot
    // pass room, so they stay inside size.
    int next = r.count;
    for (int &k : tree->recent)
        if (k < 0) k = next++;
    smacker_byte_table_free(&low);
    smacker_byte_table_free(&high);
    return 0;
}

// Entry 0 is a leaf of 0 that takes no bits, and entry 1 serves all three recent slots, so reads
// and resets need no special case.
int smacker_big_tree_standby(SmackerBigTree *tree) {
    tree->entries = static_cast<uint32_t *>(memory_alloc_zeroed(2 * sizeof(uint32_t)));
    if (!tree->entries) return -1;
    tree->size = 2;
    for (int &k : tree->recent) k = 1;
    return 0;
}

void smacker_big_tree_reset_recent(SmackerBigTree *tree) {
    for (int k : tree->recent) tree->entries[k] = 0;
}

int smacker_big_tree_read(BitReader *br, SmackerBigTree *tree) {
    uint32_t *e = tree->entries;
    int i = 0;
    while (e[i] & SMACKER_NODE) {
        // A tree cut short may hold a node whose branches were never read.
        const int64_t next = int64_t(i) + 1 + (bitreader_read1_lsb(br) ? int64_t(e[i] & ~SMACKER_NODE) : 0);
        // The index grows with each step, so the walk ends at a leaf or at this test.
        if (next >= tree->size) return -1;
        i = int(next);
    }
    const uint32_t v = e[i];
    const int *r = tree->recent;
    // A value equal to the newest leaves the slots alone; any other goes in front and the oldest
    // drops out. Slots 5, 7, 9 become 7, 5, 7 after the leaf holding 7 is read.
    if (v != e[r[0]]) {
        e[r[2]] = e[r[1]];
        e[r[1]] = e[r[0]];
        e[r[0]] = v;
    }
    return int(v);
}

void smacker_big_tree_free(SmackerBigTree *tree) {
    memory_free_and_clear(&tree->entries);
    tree->size = 0;
}
