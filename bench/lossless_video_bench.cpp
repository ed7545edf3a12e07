// Pictures per second of the lossless video encoders and decoders at 1080p,
// 4:2:0, 4:2:2 and RGB32, on a picture of gradients, flat areas and noise.
// HuffYUV 4:2:2 is decoded with every predictor, with the encoder's tables
// and with the built-in ("classic") ones.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "codec/codec.h"
#include "codec/codec_calls.h"
#include "codec/codec_id.h"
#include "codec/codec_registry.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/picture_pool.h"
#include "codec/pixel_layout.h"
#include "codecs/lossless/huffyuv.h"
#include "codecs/lossless/huffyuv_tables.h"

// Registers one Google Benchmark case per codec setup and times single-picture encoding or
// decoding in each. Source builds a repeatable picture, open_encoder configures a session from a
// Setup, and encode_bench and decode_bench run the timed loops. Decoding cases first encode a
// packet themselves; for the classic variants recode_classic rewrites it with the built-in Huffman
// tables, and the decoder then gets no extra data. Registration happens during static
// initialisation, before the main function that the last line supplies. Any setup that fails
// aborts the program rather than yielding a meaningless figure.
void codec_layer_register_all();

namespace {

constexpr int W = 1920, H = 1080;

// Owns the sample planes, while picture holds bare pointers into them. A copy's picture would
// still point at the original's buffers, so a Source is built in place and kept alive while its
// picture is in use.
struct Source {
    std::vector<uint8_t> planes[3];
    Picture picture{};
    explicit Source(int layout) {
        const bool rgb = layout == PixelLayout::Argb32;
        int sx = 0, sy = 0;
        if (!rgb) pixel_layout_chroma_shift(layout, &sx, &sy);
        uint32_t r = 7;
        for (int p = 0; p < (rgb ? 1 : 3); p++) {
            // RGB32 is one plane of four bytes a pixel. For planar layouts the shifts shrink only
            // planes 1 and 2: 4:2:2 has sx = 1 and sy = 0, giving 960x1080 chroma.
            const int w = rgb ? 4 * W : p ? W >> sx : W, h = p ? H >> sy : H;
            planes[p].resize(size_t(w) * h);
            for (int y = 0; y < h; y++)
                for (int x = 0; x < w; x++) {
                    // A linear congruential generator with a fixed seed; unsigned arithmetic
                    // wraps, so every run gets the same noise.
                    r = r * 1664525u + 1013904223u;
                    // Three columns by two rows of zones: 0, 1, 2 along the top and 1, 2, 0 below.
                    // Zone 0 is a smooth ramp, zone 1 is flat, and zone 2 is a steep ramp with
                    // noise of 0 to 3 from the top two bits of r.
                    const int zone = (x * 3 / w + y * 2 / h) % 3;
                    planes[p][size_t(y) * w + x] =
                        uint8_t(zone == 0 ? x + y + p * 30 : zone == 1 ? 90 + p : (x * 7 + y * 3 + (r >> 30)) & 255);
                }
            picture.planes[p] = planes[p].data();
            picture.line_sizes[p] = w;
        }
    }
};

struct Setup {
    const char *name;
    // For HuffYUV, predictor 0 is left, 1 is plane and 2 is median. The zlv1 entries use coder 0
    // for Golomb and 1 for range coding, and context 1 for the large set.
    int id, layout, predictor, context, coder;
    bool classic = false;  // HuffYUV 4:2:2: re-coded with the built-in tables
};

// Bits of a HuffYUV packet: 32-bit words, first bit at the top, each stored
// as a little-endian word.
struct WordBits {
    const uint8_t *data;
    size_t pos = 0;
    uint32_t bit() {
        uint32_t w;
        // Loads the whole word that holds bit pos; memcpy copes with any alignment, and the result
        // is right on a little-endian host. For pos = 37 the word starts at byte 4 and the shift
        // below is 31 - 5 = 26. Nothing here checks for the end, so the caller has to know how
        // many symbols to read.
        std::memcpy(&w, data + pos / 32 * 4, 4);
        const uint32_t b = (w >> (31 - pos % 32)) & 1;
        pos++;
        return b;
    }
};
// The counterpart of WordBits: it gathers bits from the top down and appends a word to out
// whenever 32 are complete. finish must be called before out is read, or the last partial word is
// missing.
struct WordWriter {
    std::vector<uint8_t> out;
    uint64_t acc = 0;
    int n = 0;
    void put(uint32_t code, int len) {
        for (int i = len - 1; i >= 0; i--) {
            // Goes from the highest of the len bits to the lowest, so put(5, 3) appends 1, 0, 1. A
            // code may straddle two words, because the flush happens between bits.
            acc = acc << 1 | ((code >> i) & 1);
            if (++n == 32) flush();
        }
    }
    void flush() {
        const uint32_t w = uint32_t(acc);
        const size_t at = out.size();
        out.resize(at + 4);
        std::memcpy(out.data() + at, &w, 4);
        acc = 0, n = 0;
    }
    void finish() {
        // Zero bits fill the last word: with n = 20, twelve are added and the 32nd bit triggers
        // the flush. On a word boundary nothing is added.
        if (n) put(0, 32 - n);
    }
};

// The 4:2:2 packet coded again with the built-in tables: the same symbols
// (Y, U, Y, V codes after four plain bytes), other code words.
std::vector<uint8_t> recode_classic(const std::vector<uint8_t> &packet, const uint8_t *extra, int extra_size) {
    uint8_t lengths[3][256];
    uint32_t codes[3][256];
    std::unordered_map<uint64_t, int> symbols[3];
    // The encoder's extra data has four bytes ahead of its three length tables, which follow one
    // another in the order Y, U, V. Each read returns the bytes it used, and that moves pos to the
    // next table.
    int pos = 4;
    for (int t = 0; t < 3; t++) {
        const int n = huffyuv_read_length_table(lengths[t], extra + pos, extra_size - pos);
        if (n < 0 || huffyuv_make_codes(codes[t], lengths[t]) < 0) std::abort();
        pos += n;
        // The key combines length and code, since codes of different lengths can have the same
        // numeric value: 01 and 001 are both 1, but their keys differ in the upper half.
        for (int i = 0; i < 256; i++) symbols[t][uint64_t(lengths[t][i]) << 32 | codes[t][i]] = i;
    }
    WordBits in{packet.data()};
    WordWriter out;
    // The first four samples are stored as plain bytes, so their 32 bits pass through unchanged.
    for (int i = 0; i < 32; i++) out.put(in.bit(), 1);
    // A 4:2:2 picture has 2 * W * H samples, here 4147200, and four of them were just copied.
    for (int64_t k = 0; k < int64_t(2) * W * H - 4; k++) {
        // Even k is luma; odd k alternates between the chroma tables, so k = 0, 1, 2, 3 gives
        // tables 0, 1, 0, 2.
        const int t = k & 1 ? 1 + (k >> 1 & 1) : 0;
        uint32_t code = 0;
        int len = 0, sym = -1;
        while (sym < 0) {
            code = code << 1 | in.bit();
            // Codes grow one bit at a time until one matches; as no code is a prefix of another,
            // the first match is the right one. Passing 31 bits without a match means the stream
            // and tables disagree.
            if (++len > 31) std::abort();
            const auto it = symbols[t].find(uint64_t(len) << 32 | code);
            if (it != symbols[t].end()) sym = it->second;
        }
        if (t == 0)
            out.put(huffyuv_classic_luma_code_words[sym], huffyuv_classic_luma_lengths[sym]);
        else
            out.put(huffyuv_classic_chroma_code_words[sym], huffyuv_classic_chroma_lengths[sym]);
    }
    out.finish();
    return out.out;
}

// The caller closes and frees the session. It stays open after encoding because decode_bench still
// reads its extra data and bits per sample.
CodecSession *open_encoder(const Setup &s) {
    CodecSession *e = codec_session_alloc_for_type(MediaType::Video);
    e->pixel_layout = s.layout;
    e->time_base = Ratio{1, 25};
    e->lossless_predictor = s.predictor;
    e->context_set = s.context;
    e->coder_kind = s.coder;
    // Without extra data a decoder takes pictures this tall as interlaced.
    if (s.classic) e->flags |= CodecFlag::InterlacedMotion;
    codec_session_set_dimensions(e, W, H);
    if (codec_session_open(e, codec_registry_find_encoder_by_name(s.name)) < 0) std::abort();
    return e;
}

std::vector<uint8_t> encode_once(CodecSession *e, const Source &src) {
    std::vector<uint8_t> out(size_t(W) * H * 8 + CODEC_MIN_VIDEO_OUTPUT_SIZE);
    const int n = codec_session_encode_video(e, out.data(), int(out.size()), &src.picture);
    if (n <= 0) std::abort();
    out.resize(size_t(n) + 64);
    out.resize(size_t(n));
    return out;
}

void encode_bench(benchmark::State &state, Setup s) {
    // Google Benchmark may call this function several times while it settles on an iteration
    // count, so registration is repeated and has to tolerate that.
    codec_layer_register_all();
    const Source src(s.layout);
    CodecSession *e = open_encoder(s);
    std::vector<uint8_t> out(size_t(W) * H * 8 + CODEC_MIN_VIDEO_OUTPUT_SIZE);
    // One session codes the same picture on every iteration, and only this loop is timed, not the
    // building of the source or the opening of the encoder.
    for (auto _ : state) benchmark::DoNotOptimize(codec_session_encode_video(e, out.data(), int(out.size()), &src.picture));
    // kIsRate divides the iteration count by the measured time, and one iteration is one picture.
    state.counters["pictures/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    codec_session_close(e);
    std::free(e);
}

void decode_bench(benchmark::State &state, Setup s) {
    codec_layer_register_all();
    const Source src(s.layout);
    CodecSession *e = open_encoder(s);
    std::vector<uint8_t> packet = encode_once(e, src);
    // Copied now because the extra data belongs to the encoder session, which is closed before the
    // decoder opens.
    std::vector<uint8_t> extra(e->extra_data, e->extra_data + e->extra_data_size);
    int bps = e->bits_per_sample;
    if (s.classic) {
        packet = recode_classic(packet, e->extra_data, e->extra_data_size);
        extra.clear();
        // The bits per sample name the predictor: 16 left, 19 plane, 20 median.
        bps = 16 + (s.predictor == 1 ? 3 : s.predictor == 2 ? 4 : 0);
    }
    codec_session_close(e);
    std::free(e);
    // The zero padding is part of the vector but not of the packet, so every decode call below
    // passes packet.size() - 64.
    packet.resize(packet.size() + 64, 0);
    CodecSession *d = codec_session_alloc_for_type(MediaType::Video);
    codec_session_set_dimensions(d, W, H);
    extra.resize(extra.size() + 16, 0);
    // With 16 bytes of padding added, a larger size means there was real extra data. In the
    // classic case it was cleared, so the decoder's pointer stays unset.
    if (extra.size() > 16) {
        // The session borrows this vector's memory, so extra must not be resized or destroyed
        // while d is in use.
        d->extra_data = extra.data();
        d->extra_data_size = int(extra.size() - 16);
    }
    d->bits_per_sample = bps;
    if (codec_session_open(d, codec_registry_find_decoder(s.id)) < 0) std::abort();
    // A timed stream that decodes to anything but its source times nothing.
    if (s.layout == PixelLayout::Planar422) {
        Picture pic{};
        int got = 0;
        if (codec_session_decode_video(d, &pic, &got, packet.data(), int(packet.size() - 64)) < 0 || !got)
            std::abort();
        // Rows are compared one by one because the decoder's line size may exceed the visible
        // width. Chroma rows are W / 2 = 960 bytes and, in 4:2:2, as many as the luma rows.
        for (int p = 0; p < 3; p++)
            for (int y = 0; y < H; y++)
                if (std::memcmp(pic.planes[p] + size_t(y) * pic.line_sizes[p],
                                src.planes[p].data() + size_t(y) * (p ? W / 2 : W), p ? W / 2 : W))
                    std::abort();
    }
    // The same packet is decoded each time; it is the first one of its encoder, so it depends on
    // no earlier picture.
    for (auto _ : state) {
        Picture pic{};
        int got = 0;
        benchmark::DoNotOptimize(codec_session_decode_video(d, &pic, &got, packet.data(), int(packet.size() - 64)));
    }
    state.counters["pictures/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    codec_session_close(d);
    std::free(d);
}

const Setup kSetups[] = {
    {"huffyuv", CodecIdentifier::HuffYuv, PixelLayout::Planar422, 2, 0, 0},
    {"huffyuv", CodecIdentifier::HuffYuv, PixelLayout::Argb32, 1, 0, 0},
    {"zlvhuff", CodecIdentifier::Zlvhuff, PixelLayout::Planar420, 2, 0, 0},
    {"zlv1", CodecIdentifier::Zlv1, PixelLayout::Planar420, 0, 0, 0},
    {"zlv1", CodecIdentifier::Zlv1, PixelLayout::Planar420, 0, 0, 1},
    {"zlv1", CodecIdentifier::Zlv1, PixelLayout::Argb32, 0, 1, 1},
};
// Names match kSetups by position, so an entry added to one needs its partner in the other and a
// new bound in the registration loop.
const char *kNames[] = {"huffyuv_422_median", "huffyuv_rgb32_plane", "zlvhuff_420_median",
                        "zlv1_420_golomb_small", "zlv1_420_range_small", "zlv1_rgb32_range_large"};

// Decoding only: every 4:2:2 predictor with either kind of table.
const Setup kHuffYuv422[] = {
    {"huffyuv", CodecIdentifier::HuffYuv, PixelLayout::Planar422, 0, 0, 0, false},
    {"huffyuv", CodecIdentifier::HuffYuv, PixelLayout::Planar422, 1, 0, 0, false},
    {"huffyuv", CodecIdentifier::HuffYuv, PixelLayout::Planar422, 0, 0, 0, true},
    {"huffyuv", CodecIdentifier::HuffYuv, PixelLayout::Planar422, 1, 0, 0, true},
    {"huffyuv", CodecIdentifier::HuffYuv, PixelLayout::Planar422, 2, 0, 0, true},
};
// Paired by position with kHuffYuv422. Median with the encoder's own tables is absent because
// kSetups already has it as its first entry.
const char *kHuffYuv422Names[] = {"huffyuv_422_left", "huffyuv_422_plane", "huffyuv_422_left_classic",
                                  "huffyuv_422_plane_classic", "huffyuv_422_median_classic"};

// The variable exists only for its initialiser: the lambda runs before main and registers every
// case. The bounds 5 and 6 are the lengths of the two setup arrays and must change with them.
int register_all = [] {
    for (int i = 0; i < 5; i++)
        benchmark::RegisterBenchmark((std::string("decode/") + kHuffYuv422Names[i]).c_str(), decode_bench,
                                     kHuffYuv422[i])
            ->Unit(benchmark::kMillisecond);
    for (int i = 0; i < 6; i++) {
        benchmark::RegisterBenchmark((std::string("encode/") + kNames[i]).c_str(), encode_bench, kSetups[i])
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("decode/") + kNames[i]).c_str(), decode_bench, kSetups[i])
            ->Unit(benchmark::kMillisecond);
    }
    return 0;
}();

}  // namespace

// Expands to a main that runs the registered cases; the "encode/" and "decode/" prefixes let
// --benchmark_filter pick one side.
BENCHMARK_MAIN();
