// Theora decoding speed: a 1280x720 stream of 300 pictures made by libtheora
// (quality 40, a key frame every 60), decoded in memory by our "theora"
// decoder and by libtheora's own. Prints pictures per second of the thread's
// processor time, best of five runs each, and the ratio.
//
//   theora_decode_bench [pictures]
#include <theora/theoradec.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_process.h"
#include "codec/codec.h"
#include "codec/codec_calls.h"
#include "codec/codec_registry.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codecs/codec_list.h"
#include "codecs/theora/theora_helpers.h"
#include "util/memory.h"

namespace {

// Encodes a test stream once and feeds the same packets to two Theora decoders in turn. Each
// decode function sets up a new decoder from the header packets, times only the loop over the
// picture packets and returns the seconds used. main() keeps the smallest time of each side over
// these rounds, which reduces the effect of disturbances, and turns it into a rate.
constexpr int RUNS = 5;
using Packets = std::vector<std::vector<uint8_t>>;

double decode_ours(const Packets &headers, const Packets &packets) {
    const Codec *codec = codec_registry_find_decoder_by_name("theora");
    CodecSession *session = codec_session_alloc_for_type(MediaType::Video);
    if (!codec || !session) return -1;
    std::vector<uint8_t> extra;
    // Joins the headers into one block, each preceded by its size as two bytes, high byte first. A
    // header of 300 bytes is preceded by 1 and 44.
    for (const auto &h : headers) {
        extra.push_back(uint8_t(h.size() >> 8));
        extra.push_back(uint8_t(h.size()));
        extra.insert(extra.end(), h.begin(), h.end());
    }
    extra.resize(extra.size() + 64, 0);
    // The session is given a pointer into extra, so the vector must stay alive and unresized while
    // the session is in use. The 64 padding bytes are not part of the stated size.
    session->extra_data = extra.data();
    session->extra_data_size = int(extra.size() - 64);
    if (codec_session_open(session, codec) < 0) {
        memory_free(session);
        return -1;
    }
    // The clock starts after opening, so header parsing and table setup are not timed.
    const double start = bench_thread_seconds();
    for (const auto &p : packets) {
        Picture picture{};
        int got = 0;
        if (codec_session_decode_video(session, &picture, &got, p.data(), int(p.size())) < 0) break;
    }
    const double t = bench_thread_seconds() - start;
    codec_session_close(session);
    memory_free(session);
    return t;
}

double decode_libtheora(const Packets &headers, const Packets &packets) {
    th_info info;
    th_comment comment;
    th_setup_info *setup = nullptr;
    th_info_init(&info);
    th_comment_init(&comment);
    for (size_t i = 0; i < headers.size(); i++) {
        ogg_packet op{};
        // ogg_packet holds a non-const pointer, hence the cast on data that is only read.
        op.packet = const_cast<unsigned char *>(headers[i].data());
        op.bytes = long(headers[i].size());
        // Only the first header is marked as the beginning of the stream.
        op.b_o_s = i == 0;
        op.packetno = ogg_int64_t(i);
        if (th_decode_headerin(&info, &comment, &setup, &op) < 0) return -1;
    }
    th_dec_ctx *dec = th_decode_alloc(&info, setup);
    const double start = bench_thread_seconds();
    // Theora has three header packets, numbered 0 to 2, so the picture packets continue from 3.
    ogg_int64_t n = 3;
    for (const auto &p : packets) {
        ogg_packet op{};
        op.packet = const_cast<unsigned char *>(p.data());
        op.bytes = long(p.size());
        op.packetno = n++;
        th_decode_packetin(dec, &op, nullptr);
        th_ycbcr_buffer buf;
        // Fetches the picture after each packet, as the other decoder does in its decode call.
        // libtheora fills buf with pointers to its own planes, so no pixels are copied here.
        th_decode_ycbcr_out(dec, buf);
    }
    const double t = bench_thread_seconds() - start;
    th_decode_free(dec);
    th_setup_free(setup);
    th_comment_clear(&comment);
    th_info_clear(&info);
    return t;
}

}  // namespace

int main(int argc, char **argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 300;
    codec_layer_register_all();
    theora_reference::EncodeSettings st;
    st.width = 1280;
    st.height = 720;
    st.quality = 40;
    st.key_interval = 60;
    Packets headers, packets;
    std::string error;
    if (!theora_reference::encode_packets(st, theora_reference::make_frames(st.width, st.height, count), headers,
                                          packets, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    // A start value above any real time, so the first round replaces it.
    double ours = 1e30, theirs = 1e30;
    for (int r = 0; r < RUNS; r++) {
        ours = std::min(ours, decode_ours(headers, packets));
        theirs = std::min(theirs, decode_libtheora(headers, packets));
    }
    std::printf("theora %dx%d, %d pictures\n", st.width, st.height, count);
    std::printf("ours       %8.1f pictures/s\n", count / ours);
    std::printf("libtheora  %8.1f pictures/s\n", count / theirs);
    // Times are inverted to give a ratio of speeds: 2 s for ours against 3 s for libtheora prints
    // 1.50, and above 1 ours is faster.
    std::printf("ratio ours/libtheora %.2f\n", theirs / ours);
    return 0;
}
