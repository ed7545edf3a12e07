/*
 * Checks AES against published vectors for 128, 192 and 256-bit keys, first on single blocks
 * without chaining, then on four CBC blocks split over two calls. The tables keep keys and data as
 * hex text, which hex() turns into bytes for each case. A last test checks that other key sizes
 * are refused.
 */
#include "util/aes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/common.h"

namespace {

// Takes two digits per byte, so "6bc1" gives 0x6b, 0xc1. An odd last digit is dropped, and
// std::stoi throws if a pair does not start with a hex digit.
std::vector<uint8_t> hex(const std::string &text) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

// key_bits has to agree with the length of key, four bits per hex digit, because aes_init gets a
// bare pointer and no byte count.
struct BlockCase {
    int key_bits;
    const char *key;
    const char *plain;
    const char *cipher;
};

// FIPS-197 appendix C.
const BlockCase kFips197[] = {
    {128, "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {192, "000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
     "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {256, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "00112233445566778899aabbccddeeff",
     "8ea2b7ca516745bfeafc49904b496089"},
};

TEST(AesTest, Fips197BothDirections) {
    for (const BlockCase &c : kFips197) {
        SCOPED_TRACE(c.key_bits);
        auto key = hex(c.key), plain = hex(c.plain), cipher = hex(c.cipher);
        // Each context is used in both directions below, so either setup value must leave it able
        // to encrypt and decrypt.
        for (int init_decrypt : {0, 1}) {
            AesContext ctx;
            ASSERT_EQ(aes_init(&ctx, key.data(), c.key_bits, init_decrypt), 0);
            uint8_t out[16];
            // The fourth argument counts 16-byte blocks, the null one means no chaining, and the
            // last selects encryption (0) or decryption (1).
            aes_crypt(&ctx, out, plain.data(), 1, nullptr, 0);
            EXPECT_EQ(std::vector<uint8_t>(out, out + 16), cipher);
            aes_crypt(&ctx, out, cipher.data(), 1, nullptr, 1);
            EXPECT_EQ(std::vector<uint8_t>(out, out + 16), plain);
        }
    }
}

// NIST SP 800-38A F.2.1, F.2.3, F.2.5: CBC with four blocks.
const char kCbcPlain[] =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
const char kCbcIv[] = "000102030405060708090a0b0c0d0e0f";

const BlockCase kCbc[] = {
    {128, "2b7e151628aed2a6abf7158809cf4f3c", kCbcPlain,
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
    {192, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", kCbcPlain,
     "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
     "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
    {256, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", kCbcPlain,
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
};

TEST(AesTest, Sp800_38aCbcAcrossTwoCalls) {
    for (const BlockCase &c : kCbc) {
        SCOPED_TRACE(c.key_bits);
        auto key = hex(c.key), plain = hex(c.plain), cipher = hex(c.cipher);
        AesContext ctx;
        ASSERT_EQ(aes_init(&ctx, key.data(), c.key_bits, 0), 0);

        auto iv = hex(kCbcIv);
        std::vector<uint8_t> out(64);
        aes_crypt(&ctx, out.data(), plain.data(), 1, iv.data(), 0);
        EXPECT_EQ(iv, std::vector<uint8_t>(cipher.begin(), cipher.begin() + 16));  // iv advanced
        // Blocks two to four match only if chaining resumes from the first ciphertext block, now
        // held in iv.
        aes_crypt(&ctx, out.data() + 16, plain.data() + 16, 3, iv.data(), 0);
        EXPECT_EQ(out, cipher);

        // Decrypt in place, again in two calls.
        iv = hex(kCbcIv);
        std::vector<uint8_t> buffer = cipher;
        // In CBC each ciphertext block is also needed to decrypt the next one, so working in place
        // requires keeping it before it is overwritten.
        aes_crypt(&ctx, buffer.data(), buffer.data(), 3, iv.data(), 1);
        // After three blocks iv must hold the third ciphertext block, bytes 32 to 47. The
        // comparison uses cipher because buffer already holds plaintext there.
        EXPECT_EQ(iv, std::vector<uint8_t>(cipher.begin() + 32, cipher.begin() + 48));
        aes_crypt(&ctx, buffer.data() + 48, buffer.data() + 48, 1, iv.data(), 1);
        EXPECT_EQ(buffer, plain);
    }
}

TEST(AesTest, RejectsOtherKeySizes) {
    uint8_t key[32] = {};
    AesContext ctx;
    // 127 and 129 sit on either side of a valid size. 512 bits would need 64 bytes, twice what key
    // holds, so the size must be refused before the key is read.
    for (int bits : {0, 64, 127, 129, 160, 512}) EXPECT_EQ(aes_init(&ctx, key, bits, 0), ResultCode::Invalid) << bits;
}

}  // namespace
