/*
 * Unpacks in a single pass, one operation per loop turn. Each operation is first reduced to a
 * length and one source, either an offset into the output, literal bytes or a fill value; shared
 * bounds checks and the write follow.
 */
#include "codecs/game/vqa.h"
#include "util/byte_order.h"
#include "util/log.h"

int vqa_lcw_unpack(const uint8_t *src, int src_size, uint8_t *dst, int dst_size, bool check) {
    int s = 0, d = 0;
    // Must be asked before an operation's bytes are read, while s still points at its first byte.
    auto need = [&](int bytes) {
        if (src_size - s >= bytes) return true;
        log_message(nullptr, LogLevel::Error, "vqa: LCW operation at %d passes the end of %d bytes\n", s, src_size);
        return false;
    };
    while (s < src_size) {
        const int op = src[s];
        if (op == 0x80) break;
        int count, from = -1;
        const uint8_t *literal = nullptr;
        int fill = -1;
        if (op == 0xFF) {
            if (!need(5)) break;
            count = load_le16(src + s + 1);
            from = load_le16(src + s + 3);
            s += 5;
        } else if (op == 0xFE) {
            if (!need(4)) break;
            count = load_le16(src + s + 1);
            fill = src[s + 3];
            s += 4;
        } else if (op >= 0xC0) {
            if (!need(3)) break;
            // 0xC5 copies 5 + 3 = 8 bytes from an absolute output position.
            count = (op & 0x3F) + 3;
            from = load_le16(src + s + 1);
            s += 3;
        } else if (op > 0x80) {
            count = op & 0x3F;
            if (!need(1 + count)) break;
            literal = src + s + 1;
            s += 1 + count;
        } else {
            if (!need(2)) break;
            count = ((op >> 4) & 7) + 3;
            // The distance back has 12 bits, the upper four from the operation byte: 0x21 0x04
            // copies 2 + 3 = 5 bytes from 0x104 = 260 back.
            from = d - (load_be16(src + s) & 0xFFF);
            s += 2;
        }
        if (d >= dst_size) {
            log_message(nullptr, LogLevel::Error, "vqa: LCW output full at %d of %d bytes\n", d, dst_size);
            break;
        }
        if (count > dst_size - d) {
            log_message(nullptr, LogLevel::Error, "vqa: LCW run passes the output's end\n");
            log_message(nullptr, LogLevel::Error, "vqa: %d + %d bytes into %d\n", d, count, dst_size);
            break;
        }
        // Copies may overlap what they write, but must start inside what is written.
        if (from >= 0 || (!literal && fill < 0)) {
            if (from < 0 || from >= d) {
                log_message(nullptr, LogLevel::Error, "vqa: LCW copy from %d with %d bytes written\n", from, d);
                break;
            }
            // Must run forward byte by byte: with from = d - 1 each step reads the byte just
            // written and repeats it, which memcpy or memmove would not do.
            for (int i = 0; i < count; i++) dst[d + i] = dst[from + i];
        } else if (literal) {
            for (int i = 0; i < count; i++) dst[d + i] = literal[i];
        } else {
            for (int i = 0; i < count; i++) dst[d + i] = uint8_t(fill);
        }
        d += count;
    }
    if (check && d < dst_size)
        log_message(nullptr, LogLevel::Error, "vqa: LCW gave %d of %d bytes\n", d, dst_size);
    return d;
}
