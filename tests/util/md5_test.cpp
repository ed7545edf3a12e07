// MD5 against the RFC 1321 test suite, fed in chunks of several sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "util/md5.h"

namespace {

std::string hex(const uint8_t *d, int n) {
    std::string s;
    // Two hex digits and the terminator. The digits are lower case, as in the expected digests.
    char b[3];
    for (int i = 0; i < n; i++) {
        std::snprintf(b, sizeof b, "%02x", d[i]);
        s += b;
    }
    return s;
}

TEST(Md5, PublishedVectorsInAnyChunks) {
    struct Case {
        std::string text, digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case &c : cases) {
        // Sizes 1 and 7 leave partly filled 64-byte blocks between calls, 64 hands over a whole
        // block, and 1000 passes each text in one call. The 80-byte text also crosses a block
        // boundary.
        for (size_t chunk : {(size_t)1, (size_t)7, (size_t)64, (size_t)1000}) {
            Md5 m;
            md5_init(&m);
            // For the empty text the loop body never runs, so the digest is taken straight after
            // md5_init.
            for (size_t at = 0; at < c.text.size(); at += chunk)
                md5_update(&m, reinterpret_cast<const uint8_t *>(c.text.data()) + at,
                           std::min(chunk, c.text.size() - at));
            uint8_t d[16];
            md5_digest(&m, d);
            EXPECT_EQ(hex(d, 16), c.digest) << '"' << c.text << "\" in chunks of " << chunk;
        }
    }
}

}  // namespace
