// Encodes and decodes a 300-picture CIF clip with Glimmer and prints pictures
// per second for each, with the size and luma PSNR; then codes the same clip
// with our MPEG-4 Part 2 encoder at Glimmer's bit rate for comparison.
//   glimmer_bench [pictures] [qscale]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/codec_calls.h"
#include "codec/codec_id.h"
#include "codec/codec_registry.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/picture_pool.h"
#include "codec/pixel_layout.h"
#include "codecs/glimmer/glimmer_codec_helpers.h"

// Compares two encoders on one synthetic clip at matched size. main builds the frames, encodes
// them with Glimmer at a fixed quality, decodes the packets and measures PSNR, then derives a bit
// rate from the bytes produced and sends the same frames through MPEG-4 at that rate. The order
// matters, since the second encoding depends on the size of the first. encode and decode each open
// and release their own session and report elapsed seconds through a pointer.
void codec_layer_register_all();

namespace {

using glimmer_test::Frame;

// A steady clock measures wall time and never steps backwards when the system time is adjusted.
double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Encodes with the named encoder; returns the packets, or none when it fails.
std::vector<std::vector<uint8_t>> encode(const char *name, const std::vector<Frame> &frames, int qscale, int bit_rate,
                                         double *elapsed) {
    std::vector<std::vector<uint8_t>> packets;
    CodecSession *s = codec_session_alloc_for_type(MediaType::Video);
    s->pixel_layout = PixelLayout::Planar420;
    s->time_base = Ratio{1, 25};
    s->compliance_level = ComplianceLevel::Experimental;
    s->key_interval = 12;
    // A nonzero bit_rate selects rate control and leaves qscale unused; zero selects fixed
    // quality, where qscale 4 gives 4 * 118 = 472.
    if (bit_rate) {
        s->bit_rate = bit_rate;
    } else {
        s->flags |= CodecFlag::FixedQuality;
        s->fixed_quality = qscale * 118;
    }
    codec_session_set_dimensions(s, frames[0].width, frames[0].height);
    if (codec_session_open(s, codec_registry_find_encoder_by_name(name)) < 0) {
        std::free(s);
        return packets;
    }
    // Four bytes per pixel plus the codec layer's minimum: for 352x288 that is 405504 bytes before
    // the minimum is added. The buffer is reused, so each packet is copied out before the next
    // call.
    std::vector<uint8_t> buf(size_t(frames[0].width) * frames[0].height * 4 + CODEC_MIN_VIDEO_OUTPUT_SIZE);
    // Opening the session is not timed, but copying the packets and draining the encoder are.
    const auto t0 = std::chrono::steady_clock::now();
    int64_t pts = 0;
    for (const Frame &f : frames) {
        Picture pic{};
        // Timestamps count in time_base units of 1/25 s, so picture 25 stands at one second.
        pic.pts = pts++;
        for (int p = 0; p < 3; p++) {
            pic.planes[p] = const_cast<uint8_t *>(f.planes[p].data());
            pic.line_sizes[p] = glimmer_test::plane_width(f.width, p);
        }
        // Fixed quality is set on every picture as well as on the session, with the same value.
        pic.quality = bit_rate ? 0 : qscale * 118;
        const int n = codec_session_encode_video(s, buf.data(), int(buf.size()), &pic);
        // An error ends the input early; the drain below still runs, and main notices a Glimmer
        // failure by the packet count.
        if (n < 0) break;
        packets.emplace_back(buf.begin(), buf.begin() + n);
    }
    // Pictures held back come out when the encoder is drained.
    for (int n; (n = codec_session_encode_video(s, buf.data(), int(buf.size()), nullptr)) > 0;)
        packets.emplace_back(buf.begin(), buf.begin() + n);
    *elapsed = seconds_since(t0);
    codec_session_close(s);
    std::free(s);
    return packets;
}

// Decodes and returns the mean luma PSNR against the source.
double decode(int codec_id, const std::vector<Frame> &frames, const std::vector<std::vector<uint8_t>> &packets,
              double *elapsed) {
    CodecSession *s = codec_session_alloc_for_type(MediaType::Video);
    codec_session_set_dimensions(s, frames[0].width, frames[0].height);
    if (codec_session_open(s, codec_registry_find_decoder(codec_id)) < 0) return 0;
    const int W = frames[0].width, H = frames[0].height;
    double psnr_sum = 0;
    size_t shown = 0;
    double decoding = 0;
    for (const auto &packet : packets) {
        std::vector<uint8_t> padded(packet);
        // 64 zero bytes follow the data while the size passed on stays that of the packet, so a
        // reader that fetches a little past the end stays within owned memory.
        padded.resize(packet.size() + 64, 0);
        Picture pic{};
        int got = 0;
        // Only the decode call is timed; padding the packet and computing the PSNR stay outside.
        const auto t0 = std::chrono::steady_clock::now();
        codec_session_decode_video(s, &pic, &got, padded.data(), int(packet.size()));
        decoding += seconds_since(t0);
        // Output pictures are paired with sources by counting them, so this relies on the decoder
        // giving them back in source order. A packet that yields no picture does not advance the
        // count.
        if (!got || shown >= frames.size()) continue;
        double sum = 0;
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                // The decoder's rows are line_sizes[0] apart, while the source rows are packed at
                // exactly W.
                const int d = pic.planes[0][x + ptrdiff_t(y) * pic.line_sizes[0]] - frames[shown].planes[0][x + y * W];
                sum += d * d;
            }
        // An identical picture has sum 0, which would divide by zero, so it counts as 99 dB. If
        // every sample is off by one, sum is W * H and the result is 10 * log10(65025), about
        // 48.13 dB.
        psnr_sum += sum ? 10 * std::log10(255.0 * 255.0 * W * H / sum) : 99;
        shown++;
    }
    *elapsed = decoding;
    codec_session_close(s);
    std::free(s);
    // This averages the PSNR values of the pictures rather than pooling their errors, and gives 0
    // when nothing was decoded.
    return shown ? psnr_sum / double(shown) : 0;
}

long total_bytes(const std::vector<std::vector<uint8_t>> &packets) {
    long n = 0;
    for (const auto &p : packets) n += long(p.size());
    return n;
}

}  // namespace

int main(int argc, char **argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 300;
    const int qscale = argc > 2 ? std::atoi(argv[2]) : 4;
    codec_layer_register_all();
    std::vector<Frame> frames;
    for (int t = 0; t < count; t++) frames.push_back(glimmer_test::make_clip_frame(352, 288, t));
    double enc = 0, dec = 0;
    const auto glimmer = encode("glimmer", frames, qscale, 0, &enc);
    // Glimmer must give exactly one packet per picture, or the rate computed from its size would
    // describe a different clip.
    if (glimmer.size() != frames.size()) {
        std::fprintf(stderr, "glimmer encoding failed\n");
        return 1;
    }
    const double glimmer_psnr = decode(CodecIdentifier::Glimmer, frames, glimmer, &dec);
    const long bytes = total_bytes(glimmer);
    std::printf(
        "glimmer  %d pictures 352x288 qscale %d: encode %.1f pictures/s, decode %.1f pictures/s, %ld bytes, "
        "luma PSNR %.2f dB\n",
        count, qscale, count / enc, count / dec, bytes, glimmer_psnr);
    // Average bits per second at 25 pictures a second: 1500000 bytes over 300 pictures give
    // 1500000 * 8 * 25 / 300 = 1000000. The product is formed in double so that it cannot overflow
    // an integer.
    const int rate = int(double(bytes) * 8 * 25 / count);
    // The nonzero rate makes the qscale of 0 irrelevant. enc and dec are overwritten from here on,
    // so Glimmer's line has to be printed first.
    const auto mpeg4 = encode("mpeg4", frames, 0, rate, &enc);
    const double mpeg4_psnr = decode(CodecIdentifier::Mpeg4Part2, frames, mpeg4, &dec);
    std::printf("mpeg4    at %d bit/s: encode %.1f pictures/s, decode %.1f pictures/s, %ld bytes, luma PSNR %.2f dB\n",
                rate, count / enc, count / dec, total_bytes(mpeg4), mpeg4_psnr);
    return 0;
}
