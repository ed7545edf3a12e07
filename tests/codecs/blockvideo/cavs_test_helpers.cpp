/*
 * Turns a raw stream into flat picture bytes that tests can compare with reference lists.
 * split_pictures cuts the stream, Decoder passes each packet to a codec session it owns, and both
 * decode and drain flatten the results through append_picture. That function takes its dimensions
 * from the session, so it runs right after the call that gave the picture. Drain comes last, once
 * all packets are in.
 */
#include "codecs/blockvideo/cavs_test_helpers.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <memory>

#include "codec/codec_calls.h"
#include "codec/codec_id.h"
#include "codec/media_enums.h"
#include "codecs/blockvideo/blockvideo_codecs.h"
#include "util/md5.h"
#include "util/memory.h"

namespace cavstest {

// Codes 0xB3 and 0xB6 mark a picture, and codes below 0xB0 are slices that stay with it. Units B0
// B3 00 01 B6 00 thus give two packets: B0 B3 00 01 and B6 00. Joined together, the packets equal
// the stream, including bytes before the first start code; an empty stream gives none.
std::vector<Bytes> split_pictures(const Bytes &stream) {
    std::vector<Bytes> packets;
    size_t start = 0;
    bool has_picture = false;
    for (size_t i = 0; i + 3 < stream.size(); i++) {
        if (stream[i] || stream[i + 1] || stream[i + 2] != 1) continue;
        const int code = stream[i + 3];
        if (code < 0xB0) continue;
        // A non-slice unit after a picture closes that picture's packet.
        if (has_picture) {
            packets.emplace_back(stream.begin() + (long)start, stream.begin() + (long)i);
            start = i;
            has_picture = false;
        }
        if (code == 0xB3 || code == 0xB6) has_picture = true;
    }
    if (start < stream.size()) packets.emplace_back(stream.begin() + (long)start, stream.end());
    return packets;
}

Decoder::Decoder() {
    s = codec_session_alloc_for_type(MediaType::Video);
    s->codec_id = CodecIdentifier::AvsVideo;
    if (codec_session_open(s, &cavs_decoder) != 0) {
        // A session that did not open is freed here and set to null, so the destructor does not
        // close it.
        memory_free(s);
        s = nullptr;
    }
}

Decoder::~Decoder() {
    if (!s) return;
    codec_session_close(s);
    memory_free(s);
}

static void append_picture(const CodecSession *s, const Picture &p, std::vector<Bytes> *pictures) {
    Bytes out;
    for (int c = 0; c < 3; c++) {
        const int w = c ? (s->width + 1) / 2 : s->width, h = c ? (s->height + 1) / 2 : s->height;
        for (int y = 0; y < h; y++) {
            // Rows lie line_sizes apart, which may exceed the width; copying only w bytes leaves
            // the padding out.
            const uint8_t *row = p.planes[c] + (ptrdiff_t)y * p.line_sizes[c];
            out.insert(out.end(), row, row + w);
        }
    }
    pictures->push_back(std::move(out));
}

int Decoder::decode(const Bytes &packet, std::vector<Bytes> *pictures) {
    // An exact-size copy so that the sanitizer build sees any overread.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[packet.size() ? packet.size() : 1]);
    if (!packet.empty()) std::memcpy(exact.get(), packet.data(), packet.size());
    Picture picture{};
    int got = 0;
    const int r = codec_session_decode_video(s, &picture, &got, exact.get(), (int)packet.size());
    if (r >= 0 && got && pictures) append_picture(s, picture, pictures);
    return r;
}

void Decoder::drain(std::vector<Bytes> *pictures) {
    // The bound ends the loop even if the decoder keeps reporting pictures.
    for (int i = 0; i < 4; i++) {
        Picture picture{};
        int got = 0;
        if (codec_session_decode_video(s, &picture, &got, nullptr, 0) < 0 || !got) return;
        if (pictures) append_picture(s, picture, pictures);
    }
}

std::string md5_hex(const Bytes &data) {
    Md5 m;
    md5_init(&m);
    md5_update(&m, data.data(), data.size());
    uint8_t d[16];
    md5_digest(&m, d);
    char text[33];
    // Size 3 holds two digits and a terminator, which the next round overwrites; the last one
    // lands in text[32].
    for (int i = 0; i < 16; i++) std::snprintf(text + 2 * i, 3, "%02x", d[i]);
    return text;
}

std::string samples_dir() {
    const char *env = std::getenv("MEDIACONV_SAMPLES");
    return std::string(env && *env ? env : "/work/shared/samples") + "/avs/";
}

bool read_file(const std::string &path, Bytes *out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

std::vector<std::string> reference_md5s(const std::string &path) {
    std::ifstream in(path);
    std::vector<std::string> md5s;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string index, type, structure, qp, md5;
        // The MD5 is the fifth field; a line with fewer fields is skipped.
        if (fields >> index >> type >> structure >> qp >> md5) md5s.push_back(md5);
    }
    return md5s;
}

}  // namespace cavstest
