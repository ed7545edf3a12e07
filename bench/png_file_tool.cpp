// The PNG codecs as a whole process, for timing beside netpbm's tools:
//   png_file_tool decode in.png out.pam   (PNG -> PAM, as pngtopam)
//   png_file_tool encode in.ppm out.png   (raw PPM -> PNG, as pnmtopng)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/codec.h"
#include "codec/codec_calls.h"
#include "codec/codec_id.h"
#include "codec/codec_registry.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/picture_pool.h"
#include "codec/pixel_layout.h"

// Loads a picture file into memory, decodes it as one packet and encodes the result into another
// file. decode() fills the picture and returns the open session behind it, and encode() copies
// layout and size from that session into a second one, so main() closes the first only after
// encode() has returned. Both steps look their codec up in the registry, which is why registration
// comes before them.
void codec_layer_register_all();

namespace {

// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<uint8_t> read_all(const char *path) {
    std::vector<uint8_t> v;
    FILE *f = std::fopen(path, "rb");
    if (!f) return v;
    uint8_t buffer[1 << 16];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) v.insert(v.end(), buffer, buffer + n);
    std::fclose(f);
    return v;
}

bool write_all(const char *path, const uint8_t *data, size_t size) {
    FILE *f = std::fopen(path, "wb");
    if (!f) return false;
    const bool ok = std::fwrite(data, 1, size, f) == size;
    // fclose() stands first so that the file is closed even after a short write. Its result counts
    // because buffered bytes may fail to reach the disk only at this point.
    return std::fclose(f) == 0 && ok;
}

// Runs one packet through the decoder of id; the session stays open.
CodecSession *decode(int id, std::vector<uint8_t> &in, Picture *picture) {
    CodecSession *s = codec_session_alloc_for_type(MediaType::Video);
    const Codec *codec = codec_registry_find_decoder(id);
    if (!s || !codec || codec_session_open(s, codec) < 0) return nullptr;
    int got = 0;
    // Zero padding after the packet; the size passed to the decoder leaves these 64 bytes out.
    in.resize(in.size() + 64, 0);
    if (codec_session_decode_video(s, picture, &got, in.data(), int(in.size() - 64)) < 0 || !got) return nullptr;
    return s;
}

int encode(const char *name, const CodecSession *from, const Picture *picture, const char *path) {
    CodecSession *s = codec_session_alloc_for_type(MediaType::Video);
    const Codec *codec = codec_registry_find_encoder_by_name(name);
    if (!s || !codec) return 1;
    s->pixel_layout = from->pixel_layout;
    s->time_base = Ratio{1, 25};
    codec_session_set_dimensions(s, from->width, from->height);
    if (codec_session_open(s, codec) < 0) return 1;
    // The cast makes the product a size_t. A 100x100 picture gets 50000 + 1048576 = 1098576 bytes.
    std::vector<uint8_t> out(size_t(from->width) * from->height * 5 + (1 << 20));
    const int n = codec_session_encode_video(s, out.data(), int(out.size()), picture);
    if (n <= 0 || !write_all(path, out.data(), size_t(n))) return 1;
    codec_session_close(s);
    std::free(s);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s decode|encode in out\n", argv[0]);
        return 2;
    }
    codec_layer_register_all();
    std::vector<uint8_t> in = read_all(argv[2]);
    // Any word other than "decode" selects encoding.
    const bool decoding = !std::strcmp(argv[1], "decode");
    Picture picture{};
    CodecSession *s = decode(decoding ? CodecIdentifier::Png : CodecIdentifier::Ppm, in, &picture);
    if (!s) {
        std::fprintf(stderr, "%s does not decode\n", argv[2]);
        return 1;
    }
    const int r = encode(decoding ? "pam" : "png", s, &picture, argv[3]);
    codec_session_close(s);
    std::free(s);
    if (r) std::fprintf(stderr, "%s not written\n", argv[3]);
    return r;
}
