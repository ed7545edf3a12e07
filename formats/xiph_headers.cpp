/*
 * Converts between one block of codec extra data and the separate header packets inside it.
 * Splitting tries the laced form first and the 16-bit size form second, and takes a result only if
 * its first packet starts with the expected byte. Each attempt fills a scratch list, so the
 * caller's list stays empty on failure. Lacing is the reverse of the first form.
 */
#include "formats/xiph_headers.h"

#include <cstddef>

namespace {

bool split_laced(const uint8_t *data, int size, std::vector<std::vector<uint8_t>> &out) {
    if (size < 1) return false;
    // The count byte holds the number of packets less one. The last packet has no stored size and
    // takes what remains.
    const int count = data[0] + 1;
    int at = 1;
    std::vector<int64_t> sizes;
    int64_t total = 0;
    for (int i = 0; i + 1 < count; i++) {
        int64_t n = 0;
        while (at < size && data[at] == 255) n += data[at++];
        // The byte that ends a size must exist. Sizes are sums: 255, 45 means 300, and an exact
        // 255 is written 255, 0.
        if (at >= size) return false;
        n += data[at++];
        sizes.push_back(n);
        total += n;
    }
    if (total > size - at) return false;
    sizes.push_back(size - at - total);
    for (int64_t n : sizes) {
        out.emplace_back(data + at, data + at + n);
        at += static_cast<int>(n);
    }
    return true;
}

bool split_sized(const uint8_t *data, int size, std::vector<std::vector<uint8_t>> &out) {
    int at = 0;
    while (at + 2 <= size) {
        const int n = data[at] << 8 | data[at + 1];
        at += 2;
        if (n > size - at) return false;
        out.emplace_back(data + at, data + at + n);
        at += n;
    }
    // The sizes must use up the data exactly; a single leftover byte rejects this form.
    return at == size && !out.empty();
}

bool first_is(const std::vector<std::vector<uint8_t>> &packets, uint8_t first_byte) {
    return !packets.empty() && !packets[0].empty() && packets[0][0] == first_byte;
}

}  // namespace

bool xiph_headers_split(const uint8_t *data, int size, uint8_t first_byte, std::vector<std::vector<uint8_t>> &out) {
    out.clear();
    if (!data || size <= 0) return false;
    // The identification header's type byte tells the forms apart.
    std::vector<std::vector<uint8_t>> packets;
    if (split_laced(data, size, packets) && first_is(packets, first_byte)) {
        out = std::move(packets);
        return true;
    }
    packets.clear();
    if (split_sized(data, size, packets) && first_is(packets, first_byte)) {
        out = std::move(packets);
        return true;
    }
    return false;
}

std::vector<uint8_t> xiph_headers_lace(const std::vector<std::vector<uint8_t>> &packets) {
    std::vector<uint8_t> out;
    if (packets.empty() || packets.size() > 256) return out;
    out.push_back(static_cast<uint8_t>(packets.size() - 1));
    for (size_t i = 0; i + 1 < packets.size(); i++) {
        // The closing byte below 255 is written even when it is 0, since the splitter reads on
        // until it meets one.
        size_t n = packets[i].size();
        for (; n >= 255; n -= 255) out.push_back(255);
        out.push_back(static_cast<uint8_t>(n));
    }
    for (const std::vector<uint8_t> &p : packets) out.insert(out.end(), p.begin(), p.end());
    return out;
}
