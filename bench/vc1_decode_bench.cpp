// Decodes a 1280x720 main-profile VC-1 stream (one I picture, then P
// pictures of one-vector macroblocks with residuals) made by the test-side
// writer, repeatedly, and prints pictures per second.
//   vc1_decode_bench [pictures] [rounds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "codec/codec_calls.h"
#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/picture_pool.h"
#include "codecs/vc1/vc1_decoder.h"
#include "util/memory.h"
#include "vc1_writer.h"

namespace {

using namespace vc1_test;

// Builds a VC-1 stream from pseudo-random macroblocks and then decodes it from memory several
// times. All content comes from this one seed through next(), so the order of the calls decides
// the stream; adding or moving a draw changes everything after it. The packets are finished and
// padded before the clock starts, and each round decodes them from the first picture in a new
// session.
uint32_t g_seed = 12345;
// Returns a value from lo to hi, both included; hi must not be below lo. The low eight bits are
// dropped because they repeat quickly in a generator of this kind. For -8 to 8 the remainder is 0
// to 16, shifted down by 8.
int next(int lo, int hi) {
    g_seed = g_seed * 1664525u + 1013904223u;
    return lo + int((g_seed >> 8) % uint32_t(hi - lo + 1));
}

// The sign is drawn before the magnitude, and the magnitude starts at 1, so no event has a zero
// level.
std::vector<Coef> events(int count, int max_level) {
    std::vector<Coef> ev;
    for (int i = 0; i < count; i++) ev.push_back({next(0, 2), next(0, 1) ? next(1, max_level) : -next(1, max_level), 0});
    return ev;
}

}  // namespace

int main(int argc, char **argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 30;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    SequenceParams seq;
    seq.width = 1280;
    seq.height = 720;
    seq.vstransform = 1;
    Vc1Model model(seq);
    // 80 * 45 = 3600 macroblocks; both dimensions divide by 16 without remainder.
    const int mbs = (seq.width / 16) * (seq.height / 16);
    std::vector<std::vector<uint8_t>> packets;
    for (int n = 0; n < count; n++) {
        PictureDesc p;
        p.kind = n ? KindP : KindI;
        p.pqindex = 6;
        p.mbs.resize(size_t(mbs));
        for (MbDesc &m : p.mbs) {
            if (!n) {
                // Six blocks per macroblock: four of luma and two of chroma.
                for (int k = 0; k < 6; k++) {
                    m.block[k].dc = next(-8, 8);
                    m.block[k].ac = events(next(1, 8), 4);
                }
                continue;
            }
            m.dmv[0][0] = next(-6, 6);
            m.dmv[0][1] = next(-6, 6);
            m.skipped = next(0, 9) == 0;
            // Each block has one chance in three of a residual, about two blocks per macroblock on
            // average.
            for (int k = 0; k < 6; k++)
                if (next(0, 2) == 0) m.block[k].part[0] = events(next(1, 4), 3);
        }
        packets.push_back(model.write_picture(p));
        if (!model.error.empty()) {
            std::fprintf(stderr, "writer: %s\n", model.error.c_str());
            return 1;
        }
    }
    std::vector<uint8_t> extra = model.extra_data();
    extra.resize(extra.size() + 16, 0);
    // Padding is added only after the stream is written, and the decode call subtracts it again.
    for (auto &p : packets) p.resize(p.size() + 64, 0);
    long pictures = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; r++) {
        CodecSession *s = codec_session_alloc_for_type(MediaType::Video);
        // Codec id, size and extra data are set before opening, when the decoder sets itself up
        // from them.
        s->codec_id = CodecIdentifier::Wmv3;
        codec_session_set_dimensions(s, seq.width, seq.height);
        s->extra_data = extra.data();
        s->extra_data_size = int(extra.size() - 16);
        if (codec_session_open(s, &wmv3_decoder) != 0) return 1;
        for (const auto &p : packets) {
            Picture picture{};
            int got = 0;
            codec_session_decode_video(s, &picture, &got, p.data(), int(p.size() - 64));
            // Counts pictures handed out, not packets fed in.
            pictures += got != 0;
        }
        codec_session_close(s);
        memory_free(s);
    }
    // Wall time over all rounds, including opening and closing the sessions.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("vc1 1280x720: %ld pictures in %.3f s, %.1f pictures per second\n", pictures, seconds,
                pictures / seconds);
    return 0;
}
