// Test-side helpers for the AVS video decoder: splitting a raw stream into
// one packet per picture, a decoder session that gives the cropped I420
// bytes of each picture it hands out, and the reference samples.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codec/codec_session.h"

namespace cavstest {

using Bytes = std::vector<uint8_t>;

// Packets of a raw stream: each picture with the units before it.
std::vector<Bytes> split_pictures(const Bytes &stream);

struct Decoder {
    CodecSession *s = nullptr;
    Decoder();
    ~Decoder();
    // Appends each handed-out picture as width x height I420 bytes; returns
    // the decode call's result.
    int decode(const Bytes &packet, std::vector<Bytes> *pictures);
    // Drains until nothing more comes out (at most 4 calls).
    void drain(std::vector<Bytes> *pictures);
};

std::string md5_hex(const Bytes &data);

// The AVS sample folder (MEDIACONV_SAMPLES, else the shared samples), with
// a trailing slash.
std::string samples_dir();
bool read_file(const std::string &path, Bytes *out);
// Per-picture MD5s of the reference decode, in output order.
std::vector<std::string> reference_md5s(const std::string &path);

}  // namespace cavstest
