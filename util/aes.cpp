/*
 * Implements AES with 128, 192 and 256-bit keys, on whole 16-byte blocks, with optional CBC
 * chaining. Lookup tables built at compile time merge byte substitution and column mixing, so a
 * round is four lookups and XORs per column. aes_init must succeed first: it expands the key into
 * encryption and decryption schedules, and aes_crypt then only reads the context. One template
 * serves both directions, differing in tables, schedule and row shift.
 */
#include "util/aes.h"

#include <array>
#include <cstring>

#include "util/common.h"

namespace {

// Doubles in GF(2^8): when the top bit is shifted out, the field polynomial is folded back in, so
// 0x80 becomes 0x1B.
constexpr uint8_t gf_double(uint8_t x) { return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1B : 0)); }

// Shift-and-add multiplication with XOR as addition. For 3 * 3 the product becomes 3, a doubles to
// 6, and 3 ^ 6 gives 5.
constexpr uint8_t gf_multiply(uint8_t a, uint8_t b) {
    uint8_t product = 0;
    while (b) {
        if (b & 1) product ^= a;
        a = gf_double(a);
        b >>= 1;
    }
    return product;
}

struct AesTables {
    uint8_t sbox[256];
    uint8_t inverse_sbox[256];
    uint32_t encrypt[4][256];  // SubBytes and MixColumns of one byte, per row rotation
    uint32_t decrypt[4][256];  // InvSubBytes and InvMixColumns of one byte
};

constexpr uint32_t rotate_right(uint32_t v, int n) {
    n &= 31;
    // A count of 0 needs its own case, because v << 32 is undefined for a 32-bit value.
    return n ? (v >> n) | (v << (32 - n)) : v;
}

// Words hold a column with row 0 in the low byte.
constexpr AesTables make_tables() {
    AesTables t{};
    // Multiplicative inverses through log tables over the generator 3.
    uint8_t exp[256] = {}, log[256] = {};
    uint8_t x = 1;
    // The powers of 3 run through all 255 nonzero field elements, so each gets a logarithm; zero
    // has none.
    for (int i = 0; i < 255; i++) {
        exp[i] = x;
        log[x] = static_cast<uint8_t>(i);
        x = gf_multiply(x, 3);
    }
    for (int i = 0; i < 256; i++) {
        // The inverse of 3^n is 3^(255 - n). For i = 1 the log is 0, and the modulo maps 255 back
        // to exp[0] = 1 instead of the unfilled exp[255]. Zero is mapped to itself.
        uint8_t inv = i ? exp[(255 - log[i]) % 255] : 0;
        uint8_t s = inv;
        // XORs the inverse with its rotations by 1 to 4 bits. For i = 1 this gives 0x1F, and after
        // the constant 0x7C.
        for (int k = 1; k <= 4; k++) s ^= static_cast<uint8_t>((inv << k) | (inv >> (8 - k)));
        s ^= 0x63;
        t.sbox[i] = s;
        t.inverse_sbox[s] = static_cast<uint8_t>(i);
    }
    // Needs a loop of its own, since inverse_sbox is filled in the order of s and is complete only
    // after the loop above.
    for (int i = 0; i < 256; i++) {
        uint8_t s = t.sbox[i];
        uint32_t e = static_cast<uint32_t>(gf_multiply(s, 2)) | (static_cast<uint32_t>(s) << 8) |
                     (static_cast<uint32_t>(s) << 16) | (static_cast<uint32_t>(gf_multiply(s, 3)) << 24);
        uint8_t v = t.inverse_sbox[i];
        uint32_t d = static_cast<uint32_t>(gf_multiply(v, 14)) | (static_cast<uint32_t>(gf_multiply(v, 9)) << 8) |
                     (static_cast<uint32_t>(gf_multiply(v, 13)) << 16) |
                     (static_cast<uint32_t>(gf_multiply(v, 11)) << 24);
        for (int r = 0; r < 4; r++) {
            // Rotating right by 32 - 8 * r is rotating left by 8 * r, which moves the column to
            // row r. For r = 0 the count 32 is masked to 0.
            t.encrypt[r][i] = rotate_right(e, 32 - 8 * r);
            t.decrypt[r][i] = rotate_right(d, 32 - 8 * r);
        }
    }
    return t;
}

constexpr AesTables TABLES = make_tables();

// Assembles the bytes by shifts, so the word layout does not depend on the host's byte order.
uint32_t load_word(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

void store_word(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t sub_word(uint32_t w) {
    return static_cast<uint32_t>(TABLES.sbox[w & 0xFF]) | (static_cast<uint32_t>(TABLES.sbox[(w >> 8) & 0xFF]) << 8) |
           (static_cast<uint32_t>(TABLES.sbox[(w >> 16) & 0xFF]) << 16) |
           (static_cast<uint32_t>(TABLES.sbox[w >> 24]) << 24);
}

uint32_t inverse_mix_word(uint32_t w) {
    // InvMixColumns of a round key word: undo SubBytes first so the decrypt
    // table (which includes InvSubBytes) can be reused.
    return TABLES.decrypt[0][TABLES.sbox[w & 0xFF]] ^ TABLES.decrypt[1][TABLES.sbox[(w >> 8) & 0xFF]] ^
           TABLES.decrypt[2][TABLES.sbox[(w >> 16) & 0xFF]] ^ TABLES.decrypt[3][TABLES.sbox[w >> 24]];
}

// Encryption, and the equivalent inverse cipher with the same shape: its round
// keys are taken in reverse and passed through InvMixColumns, and its rows
// rotate the other way (Shift 3 instead of 1).
template <int Shift>
void cipher_block(const uint32_t *k, int rounds, const uint32_t (&round_tables)[4][256], const uint8_t (&last)[256],
                  uint8_t out[16], const uint8_t in[16]) {
    uint32_t s[4], n[4];
    for (int i = 0; i < 4; i++) s[i] = load_word(in + 4 * i) ^ k[i];
    for (int round = 1; round < rounds; round++) {
        k += 4;
        // Row r comes from column i + r * Shift modulo 4. With Shift 3 that equals i - r, the
        // inverse row shift.
        for (int i = 0; i < 4; i++)
            n[i] = round_tables[0][s[i] & 0xFF] ^ round_tables[1][(s[(i + Shift) & 3] >> 8) & 0xFF] ^
                   round_tables[2][(s[(i + 2 * Shift) & 3] >> 16) & 0xFF] ^
                   round_tables[3][s[(i + 3 * Shift) & 3] >> 24] ^ k[i];
        // The new columns are collected in n because each one reads all four old columns.
        memcpy(s, n, sizeof s);
    }
    k += 4;
    // The last round has no column mixing, so it uses the plain substitution box. The input was
    // fully loaded into s beforehand, which lets out and in be the same buffer.
    for (int i = 0; i < 4; i++) {
        uint32_t w = static_cast<uint32_t>(last[s[i] & 0xFF]) |
                     (static_cast<uint32_t>(last[(s[(i + Shift) & 3] >> 8) & 0xFF]) << 8) |
                     (static_cast<uint32_t>(last[(s[(i + 2 * Shift) & 3] >> 16) & 0xFF]) << 16) |
                     (static_cast<uint32_t>(last[s[(i + 3 * Shift) & 3] >> 24]) << 24);
        store_word(out + 4 * i, w ^ k[i]);
    }
}

void encrypt_block(const AesContext *c, uint8_t out[16], const uint8_t in[16]) {
    cipher_block<1>(c->encrypt_keys, c->rounds, TABLES.encrypt, TABLES.sbox, out, in);
}

void decrypt_block(const AesContext *c, uint8_t out[16], const uint8_t in[16]) {
    cipher_block<3>(c->decrypt_keys, c->rounds, TABLES.decrypt, TABLES.inverse_sbox, out, in);
}

}  // namespace

// Rejects other key sizes before touching the context. Both schedules are always built, so one
// context serves either direction.
int aes_init(AesContext *context, const uint8_t *key, int key_bits, int /*decrypt*/) {
    if (key_bits != 128 && key_bits != 192 && key_bits != 256) return ResultCode::Invalid;
    const int nk = key_bits / 32;
    const int rounds = nk + 6;
    // One 4-word key per round plus the initial one: 44 words for 128 bits (10 rounds) and 60 for
    // 256 bits (14 rounds).
    const int total = 4 * (rounds + 1);
    uint32_t *w = context->encrypt_keys;
    for (int i = 0; i < nk; i++) w[i] = load_word(key + 4 * i);
    uint8_t rcon = 1;
    for (int i = nk; i < total; i++) {
        uint32_t t = w[i - 1];
        if (i % nk == 0) {
            // Row 0 sits in the low byte, so rotating right by 8 moves each byte up one row, and
            // rcon lands in row 0.
            t = sub_word(rotate_right(t, 8)) ^ rcon;
            rcon = gf_double(rcon);
        } else if (nk > 6 && i % nk == 4) {
            t = sub_word(t);
        }
        w[i] = w[i - nk] ^ t;
    }
    uint32_t *d = context->decrypt_keys;
    for (int round = 0; round <= rounds; round++) {
        for (int i = 0; i < 4; i++) {
            uint32_t word = w[4 * (rounds - round) + i];
            // The order of rounds is reversed. The first and last keys stay unmixed because they
            // are applied outside the rounds that mix columns.
            d[4 * round + i] = (round == 0 || round == rounds) ? word : inverse_mix_word(word);
        }
    }
    context->rounds = rounds;
    return 0;
}

// With an iv the blocks are chained, and iv is left holding the last ciphertext block, so a long
// message can be split over several calls. With a null iv each block is processed independently.
void aes_crypt(const AesContext *context, uint8_t *dest, const uint8_t *src, int blocks, uint8_t *iv, int decrypt) {
    uint8_t block[16];
    for (int b = 0; b < blocks; b++, src += 16, dest += 16) {
        if (decrypt) {
            uint8_t cipher[16];
            memcpy(cipher, src, 16);  // src may be dest
            decrypt_block(context, block, cipher);
            if (iv) {
                for (int i = 0; i < 16; i++) block[i] ^= iv[i];
                // The saved ciphertext becomes the next chaining value; src can't be read again
                // after an in-place write.
                memcpy(iv, cipher, 16);
            }
        } else {
            memcpy(block, src, 16);
            if (iv)
                for (int i = 0; i < 16; i++) block[i] ^= iv[i];
            encrypt_block(context, block, block);
            if (iv) memcpy(iv, block, 16);
        }
        memcpy(dest, block, 16);
    }
}
