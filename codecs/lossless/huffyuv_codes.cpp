// HuffYUV's code tables: the run form of the length tables, code words made
// from lengths, and code lengths made from symbol counts.
#include <cstdint>
#include <cstring>

#include "codecs/lossless/huffyuv.h"
#include "util/log.h"

int huffyuv_read_length_table(uint8_t lengths[256], const uint8_t *data, int size) {
    int pos = 0, filled = 0;
    while (filled < 256) {
        if (pos >= size) return -1;
        int repeat = data[pos] >> 5;
        const int length = data[pos++] & 31;
        if (repeat == 0) {
            if (pos >= size) return -1;
            repeat = data[pos++];
        }
        if (repeat > 256 - filled) return -1;
        std::memset(lengths + filled, length, size_t(repeat));
        filled += repeat;
    }
    return pos;
}

int huffyuv_write_length_table(uint8_t *out, const uint8_t lengths[256]) {
    int pos = 0;
    for (int i = 0; i < 256;) {
        const int value = lengths[i];
        int repeat = 1;
        while (i + repeat < 256 && lengths[i + repeat] == value && repeat < 255) repeat++;
        if (repeat > 7) {
            out[pos++] = uint8_t(value);
            out[pos++] = uint8_t(repeat);
        } else {
            out[pos++] = uint8_t(value | repeat << 5);
        }
        i += repeat;
    }
    return pos;
}

// Longest lengths first, each length's symbols in index order. The counter
// must stay even (a complete level) and, once halved down to length 0, the
// code space must not be over-full: a table of 256 lengths of 1 passes the
// evenness test alone but gives code words wider than their lengths.
int huffyuv_make_codes(uint32_t codes[256], const uint8_t lengths[256]) {
    uint64_t kraft = 0;
    for (int i = 0; i < 256; i++) {
        if (lengths[i] > 31) {
            log_message(nullptr, LogLevel::Error, "huffyuv: a code length of %d bits\n", lengths[i]);
            return -1;
        }
        if (lengths[i]) kraft += uint64_t(1) << (31 - lengths[i]);
    }
    if (kraft > (uint64_t(1) << 31)) {
        log_message(nullptr, LogLevel::Error, "huffyuv: the code lengths over-fill the code space\n");
        return -1;
    }
    uint32_t counter = 0;
    for (int length = 32; length >= 1; length--) {
        for (int i = 0; i < 256; i++)
            if (lengths[i] == length) codes[i] = counter++;
        if (counter & 1) {
            log_message(nullptr, LogLevel::Error, "huffyuv: the code lengths leave a gap at %d bits\n", length);
            return -1;
        }
        counter >>= 1;
    }
    for (int i = 0; i < 256; i++)
        if (!lengths[i]) codes[i] = 0;
    return 0;
}

namespace {

struct HeapEntry {
    uint64_t value;
    int name;
};

void sift_down(HeapEntry *heap, int root, int size) {
    for (int child = 2 * root + 1; child < size; child = 2 * root + 1) {
        if (child + 1 < size && heap[child].value > heap[child + 1].value) child++;
        if (heap[root].value <= heap[child].value) return;
        HeapEntry t = heap[root];
        heap[root] = heap[child];
        heap[child] = t;
        root = child;
    }
}

}  // namespace

// Huffman lengths by merging the two least values; offset breaks ties and
// lifts zero counts, doubling until no length passes the 5-bit field.
void huffyuv_build_code_lengths(uint8_t lengths[256], const uint64_t counts[256], int size) {
    HeapEntry heap[256];
    int parent[512];
    uint8_t depth[512];
    for (uint64_t offset = 1;; offset *= 2) {
        for (int i = 0; i < size; i++) heap[i] = {counts[i] * 256 + offset, i};
        for (int i = size / 2 - 1; i >= 0; i--) sift_down(heap, i, size);
        for (int node = size; node < 2 * size - 1; node++) {
            const uint64_t m = heap[0].value;
            parent[heap[0].name] = node;
            heap[0].value = INT64_MAX;
            sift_down(heap, 0, size);
            parent[heap[0].name] = node;
            heap[0].name = node;
            heap[0].value += m;
            sift_down(heap, 0, size);
        }
        depth[2 * size - 2] = 0;
        for (int node = 2 * size - 3; node >= size; node--) depth[node] = uint8_t(depth[parent[node]] + 1);
        bool fits = true;
        for (int i = 0; i < size; i++) {
            const int len = depth[parent[i]] + 1;
            lengths[i] = uint8_t(len);
            if (len > 31) fits = false;
        }
        if (fits) return;
    }
}
