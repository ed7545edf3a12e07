// Start-code and length-prefixed H.264, and the decoder configuration record.
#include "formats/avc_config.h"

#include <cstring>

#include "util/memory.h"

namespace {

bool is_start_code(const uint8_t *p) { return p[0] == 0 && p[1] == 0 && p[2] == 1; }

// Calls visit(unit, length) for every non-empty unit of a start-code buffer.
template <class Visit>
void for_each_unit(const uint8_t *data, int size, Visit visit) {
    if (!data || size <= 0) return;
    const uint8_t *end = data + size;
    const uint8_t *code = avc_find_start_code(data, end);
    while (code < end) {
        const uint8_t *unit = code + 3;
        const uint8_t *next = avc_find_start_code(unit, end);
        // A unit never ends in a zero byte; zeros there are the next start
        // code's long form or padding.
        const uint8_t *unit_end = next;
        while (unit_end > unit && unit_end[-1] == 0) unit_end--;
        if (unit_end > unit) visit(unit, int(unit_end - unit));
        code = next;
    }
}

void put_u32be(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

}  // namespace

const uint8_t *avc_find_start_code(const uint8_t *p, const uint8_t *end) {
    if (!p || end - p < 3) return end;
    // Single bytes up to a word boundary.
    while ((reinterpret_cast<uintptr_t>(p) & 3) != 0 && end - p >= 3) {
        if (is_start_code(p)) return p;
        p++;
    }
    // Whole words: a start code that begins inside the word puts a zero byte
    // in it. The checks read up to p[5], so the loop keeps six bytes in hand.
    while (end - p >= 6) {
        uint32_t x;
        std::memcpy(&x, p, 4);
        if (((x - 0x01010101u) & ~x & 0x80808080u) != 0) {
            for (int k = 0; k < 4; k++)
                if (is_start_code(p + k)) return p + k;
        }
        p += 4;
    }
    for (; end - p >= 3; p++)
        if (is_start_code(p)) return p;
    return end;
}

bool avc_starts_with_start_code(const uint8_t *data, int size) {
    if (!data || size < 3) return false;
    if (is_start_code(data)) return true;
    return size >= 4 && data[0] == 0 && is_start_code(data + 1);
}

int64_t avc_length_prefixed_size(const uint8_t *data, int size) {
    int64_t total = 0;
    for_each_unit(data, size, [&](const uint8_t *, int length) { total += 4 + int64_t{length}; });
    return total;
}

int avc_write_length_prefixed(const uint8_t *data, int size, uint8_t *out) {
    uint8_t *p = out;
    for_each_unit(data, size, [&](const uint8_t *unit, int length) {
        put_u32be(p, uint32_t(length));
        std::memcpy(p + 4, unit, size_t(length));
        p += 4 + length;
    });
    return int(p - out);
}

int qt_avc_convert_start_codes(uint8_t **data, int *size) {
    ByteStream s;
    int r = bytestream_open_dynamic(&s);
    if (r < 0) return r;
    for_each_unit(*data, *size, [&](const uint8_t *unit, int length) {
        bytestream_write_u32be(&s, uint32_t(length));
        bytestream_write_bytes(&s, unit, length);
    });
    uint8_t *converted = nullptr;
    int n = bytestream_close_dynamic(&s, &converted);
    if (n < 0) return n;
    memory_free(*data);
    *data = converted;
    *size = n;
    return 0;
}

int avc_extract_parameter_sets(const uint8_t *data, int size, uint8_t **out) {
    *out = nullptr;
    int64_t total = 0;
    for_each_unit(data, size, [&](const uint8_t *unit, int length) {
        const int type = unit[0] & 0x1f;
        if (type == 7 || type == 8) total += 4 + int64_t{length};
    });
    if (total == 0) return 0;
    auto *buffer = static_cast<uint8_t *>(memory_alloc(size_t(total)));
    if (!buffer) return ResultCode::NoMemory;
    uint8_t *p = buffer;
    for_each_unit(data, size, [&](const uint8_t *unit, int length) {
        const int type = unit[0] & 0x1f;
        if (type != 7 && type != 8) return;
        put_u32be(p, 1);
        std::memcpy(p + 4, unit, size_t(length));
        p += 4 + length;
    });
    *out = buffer;
    return int(total);
}

int avc_parameter_set_kinds(const uint8_t *data, int size) {
    int kinds = 0;
    for_each_unit(data, size, [&](const uint8_t *unit, int) {
        const int type = unit[0] & 0x1f;
        if (type == 7) kinds |= 1;
        if (type == 8) kinds |= 2;
    });
    return kinds;
}

int avc_write_config_record(ByteStream *s, const uint8_t *config, int size) {
    if (!avc_starts_with_start_code(config, size)) {
        if (config && size > 0) bytestream_write_bytes(s, config, size);
        return size > 0 ? size : 0;
    }
    const uint8_t *sps = nullptr, *pps = nullptr;
    int sps_size = 0, pps_size = 0;
    for_each_unit(config, size, [&](const uint8_t *unit, int length) {
        const int type = unit[0] & 0x1f;
        if (type == 7) {
            sps = unit;
            sps_size = length;
        } else if (type == 8) {
            pps = unit;
            pps_size = length;
        }
    });
    // The record copies three bytes after the SPS's first and stores 16-bit lengths.
    if (!sps || !pps || sps_size < 4 || sps_size > 0xffff || pps_size > 0xffff) return -1;
    bytestream_write_u8(s, 1);
    bytestream_write_bytes(s, sps + 1, 3);
    bytestream_write_u8(s, 0xff);
    bytestream_write_u8(s, 0xe1);
    bytestream_write_u16be(s, unsigned(sps_size));
    bytestream_write_bytes(s, sps, sps_size);
    bytestream_write_u8(s, 1);
    bytestream_write_u16be(s, unsigned(pps_size));
    bytestream_write_bytes(s, pps, pps_size);
    return 11 + sps_size + pps_size;
}
