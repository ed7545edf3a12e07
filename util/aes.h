// AES block cipher (128-, 192- and 256-bit keys), ECB and CBC.
#pragma once

#include <cstdint>

struct AesContext {
    uint32_t encrypt_keys[60];  // round keys, 4 words per round
    uint32_t decrypt_keys[60];  // the same for the equivalent inverse cipher
    int rounds;                 // 10, 12 or 14
};

// Expands key (key_bits 128, 192 or 256). Both directions are prepared whatever
// decrypt says. 0, or ResultCode::Invalid for another key size.
[[nodiscard]] int aes_init(AesContext *context, const uint8_t *key, int key_bits, int decrypt);
// Encrypts or decrypts blocks 16-byte blocks from src to dest (they may be the
// same buffer). With iv (16 bytes) the blocks are chained (CBC) and iv is left
// holding the vector for the next call; without it each block stands alone (ECB).
void aes_crypt(const AesContext *context, uint8_t *dest, const uint8_t *src, int blocks, uint8_t *iv, int decrypt);
