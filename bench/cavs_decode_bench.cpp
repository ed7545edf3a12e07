// Decodes a CIF AVS sample stream repeatedly and prints pictures per second.
//   cavs_decode_bench [stream.avs] [rounds]
// The default stream is the I/P/B sample of the shared sample folder
// (MEDIACONV_SAMPLES overrides the folder).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codec/codec_calls.h"
#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codecs/blockvideo/blockvideo_codecs.h"
#include "util/memory.h"

namespace {

// Cuts the stream into packets of one picture each, together with the headers in front of it.
// Start codes are 00 00 01 followed by a code byte; codes below 0xB0 belong to slices and never
// cut. The first higher code after a picture start (0xB3 or 0xB6) ends the packet. The codes B0 B3
// 00 01 B6 00 thus give two packets: B0 B3 00 01 and B6 00.
std::vector<std::vector<uint8_t>> split_pictures(const std::vector<uint8_t> &s) {
    std::vector<std::vector<uint8_t>> out;
    size_t start = 0;
    bool picture = false;
    for (size_t i = 0; i + 3 < s.size(); i++) {
        if (s[i] || s[i + 1] || s[i + 2] != 1 || s[i + 3] < 0xB0) continue;
        if (picture) {
            out.emplace_back(s.begin() + (long)start, s.begin() + (long)i);
            start = i;
            picture = false;
        }
        if (s[i + 3] == 0xB3 || s[i + 3] == 0xB6) picture = true;
    }
    // No start code follows the last picture, so the remainder is added here.
    out.emplace_back(s.begin() + (long)start, s.end());
    return out;
}

}  // namespace

int main(int argc, char **argv) {
    const char *env = std::getenv("MEDIACONV_SAMPLES");
    const std::string path =
        argc > 1 ? argv[1] : std::string(env && *env ? env : "/work/shared/samples") + "/avs/avs_cif_ipbb_2ref.avs";
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) {
        std::fprintf(stderr, "cannot open %s\n", path.c_str());
        return 1;
    }
    std::vector<uint8_t> stream;
    uint8_t buf[65536];
    // The whole file is in memory before the clock starts, which keeps disk reads out of the
    // figure.
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) stream.insert(stream.end(), buf, buf + n);
    std::fclose(f);
    const auto packets = split_pictures(stream);
    long pictures = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; r++) {
        // A new session every round, so no round inherits reference pictures from the one before.
        // Opening and closing it are inside the measured time.
        CodecSession *s = codec_session_alloc_for_type(MediaType::Video);
        s->codec_id = CodecIdentifier::AvsVideo;
        if (codec_session_open(s, &cavs_decoder) != 0) return 1;
        for (const auto &p : packets) {
            Picture picture{};
            int got = 0;
            codec_session_decode_video(s, &picture, &got, p.data(), (int)p.size());
            // A packet may yield no picture, so output is counted rather than packets.
            pictures += got != 0;
        }
        Picture picture{};
        int got = 0;
        // An empty packet after the last one asks for a picture the decoder still holds back.
        codec_session_decode_video(s, &picture, &got, nullptr, 0);
        pictures += got != 0;
        codec_session_close(s);
        memory_free(s);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%s: %ld pictures in %.3f s, %.1f pictures per second\n", path.c_str(), pictures, seconds,
                pictures / seconds);
    return 0;
}
