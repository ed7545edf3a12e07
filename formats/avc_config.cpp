// Start-code and length-prefixed H.264, and the decoder configuration record.
#include "formats/avc_config.h"

#include <cstring>

#include "codecs/h264/h264_nal.h"
#include "util/memory.h"

namespace {

// Repackages start-code H.264 as length-prefixed units, as parameter sets alone, or as a decoder
// configuration record. The public functions share one walker, which hands a lambda each unit's
// address and length without its start code. Where the result goes into a flat buffer, a first
// walk adds up the size and a second one fills it, so both walks must accept the same units.
void put_u32be(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

}  // namespace

int64_t avc_length_prefixed_size(const uint8_t *data, int size) {
    int64_t total = 0;
    // The result can outgrow its input, hence the 64-bit sum: 5 bytes behind a 3-byte start code
    // take 8 bytes before and 9 after.
    h264_for_each_start_code_unit(data, size, [&](const uint8_t *, int length) { total += 4 + int64_t{length}; });
    return total;
}

int avc_write_length_prefixed(const uint8_t *data, int size, uint8_t *out) {
    uint8_t *p = out;
    h264_for_each_start_code_unit(data, size, [&](const uint8_t *unit, int length) {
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
    h264_for_each_start_code_unit(*data, *size, [&](const uint8_t *unit, int length) {
        bytestream_write_u32be(&s, uint32_t(length));
        bytestream_write_bytes(&s, unit, length);
    });
    uint8_t *converted = nullptr;
    int n = bytestream_close_dynamic(&s, &converted);
    if (n < 0) return n;
    // The units point into the old buffer, so it has to live through the walk, and it is released
    // only once the replacement exists.
    memory_free(*data);
    *data = converted;
    *size = n;
    return 0;
}

int avc_extract_parameter_sets(const uint8_t *data, int size, uint8_t **out) {
    *out = nullptr;
    int64_t total = 0;
    h264_for_each_start_code_unit(data, size, [&](const uint8_t *unit, int length) {
        // Reading the first byte relies on the walker dropping empty units.
        const int type = h264_nal_type(unit[0]);
        if (type == H264NalType::Sps || type == H264NalType::Pps) total += 4 + int64_t{length};
    });
    if (total == 0) return 0;
    auto *buffer = static_cast<uint8_t *>(memory_alloc(size_t(total)));
    if (!buffer) return ResultCode::NoMemory;
    uint8_t *p = buffer;
    h264_for_each_start_code_unit(data, size, [&](const uint8_t *unit, int length) {
        const int type = h264_nal_type(unit[0]);
        // This must match the filter of the sizing walk, or the copies would run past the
        // allocation.
        if (type != H264NalType::Sps && type != H264NalType::Pps) return;
        // A big-endian 1 is the bytes 00 00 00 01, a long start code.
        put_u32be(p, 1);
        std::memcpy(p + 4, unit, size_t(length));
        p += 4 + length;
    });
    *out = buffer;
    return int(total);
}

int avc_parameter_set_kinds(const uint8_t *data, int size) {
    int kinds = 0;
    h264_for_each_start_code_unit(data, size, [&](const uint8_t *unit, int) {
        const int type = h264_nal_type(unit[0]);
        // Repeated sets leave the bits as they are; a buffer with both kinds gives 3.
        if (type == H264NalType::Sps) kinds |= 1;
        if (type == H264NalType::Pps) kinds |= 2;
    });
    return kinds;
}

int avc_write_config_record(ByteStream *s, const uint8_t *config, int size) {
    if (!h264_starts_with_start_code(config, size)) {
        if (config && size > 0) bytestream_write_bytes(s, config, size);
        return size > 0 ? size : 0;
    }
    const uint8_t *sps = nullptr, *pps = nullptr;
    int sps_size = 0, pps_size = 0;
    h264_for_each_start_code_unit(config, size, [&](const uint8_t *unit, int length) {
        const int type = h264_nal_type(unit[0]);
        if (type == H264NalType::Sps) {
            // Only the address is kept, so config must stay valid until the record is written, and
            // a later set replaces an earlier one.
            sps = unit;
            sps_size = length;
        } else if (type == H264NalType::Pps) {
            pps = unit;
            pps_size = length;
        }
    });
    // The record copies three bytes after the SPS's first and stores 16-bit lengths.
    if (!sps || !pps || sps_size < 4 || sps_size > 0xffff || pps_size > 0xffff) return -1;
    bytestream_write_u8(s, 1);
    bytestream_write_bytes(s, sps + 1, 3);
    // Six reserved one bits, then the length size minus one: 3 for 4-byte lengths.
    bytestream_write_u8(s, 0xff);
    // Three reserved one bits, then the count of sequence parameter sets, 1.
    bytestream_write_u8(s, 0xe1);
    bytestream_write_u16be(s, unsigned(sps_size));
    bytestream_write_bytes(s, sps, sps_size);
    bytestream_write_u8(s, 1);
    bytestream_write_u16be(s, unsigned(pps_size));
    bytestream_write_bytes(s, pps, pps_size);
    // The fixed fields take 1 + 3 + 1 + 1 + 2 + 1 + 2 = 11 bytes, so sets of 20 and 4 bytes give
    // 35.
    return 11 + sps_size + pps_size;
}
