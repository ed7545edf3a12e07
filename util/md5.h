// MD5 (RFC 1321), fed in chunks of any size.
#pragma once

#include <cstddef>
#include <cstdint>

struct Md5 {
    uint32_t state[4];
    uint64_t length;  // bytes taken
    uint8_t pending[64];
};

void md5_init(Md5 *m);
void md5_update(Md5 *m, const uint8_t *data, size_t size);
// The digest of everything taken so far; m itself can go on taking data.
void md5_digest(const Md5 *m, uint8_t digest[16]);
