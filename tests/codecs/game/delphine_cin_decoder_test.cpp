// Delphine CIN files written here and read through the CIN demuxer. The
// writer chooses each picture, packs its bottom-up bitmap with its own
// run-length, LZSS and nibble-code packers (of the difference to the picture
// before for the delta kinds), and keeps the pictures the decoder must show.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <map>

#include "codec/codec_calls.h"
#include "codec/codec_id.h"
#include "codec/codec_registry.h"
#include "codec/media_enums.h"
#include "codecs/codec_list.h"
#include "codecs/game/game_codec_helpers.h"
#include "codecs/game/game_decode_helpers.h"
#include "formats/game_formats.h"
#include "util/memory.h"

namespace {

constexpr int W = 24, H = 10, SIZE = W * H;

// Bitmap frame types.
enum Kind {
    RunLength = 9,
    RunLengthDelta = 34,
    NibblesRunLength = 35,
    NibblesRunLengthDelta = 36,
    Nibbles = 37,
    Lzss = 38,
    LzssDelta = 39,
    NoBitmap = 1,
};

struct Rng {
    uint32_t state = 99;
    int below(int n) {
        state = state * 1103515245u + 12345u;
        return int((state >> 16) % uint32_t(n));
    }
};

// Runs of a byte repeated (codes 128 and up) and copied stretches (below 128).
Bytes pack_run_length(const Bytes &in) {
    Bytes out;
    size_t i = 0;
    while (i < in.size()) {
        size_t run = 1;
        while (i + run < in.size() && run < 128 && in[i + run] == in[i]) run++;
        if (run >= 2) {
            out.push_back(uint8_t(127 + run));
            out.push_back(in[i]);
            i += run;
            continue;
        }
        size_t n = 1;
        while (i + n < in.size() && n < 128 && !(i + n + 1 < in.size() && in[i + n] == in[i + n + 1])) n++;
        out.push_back(uint8_t(n - 1));
        out.insert(out.end(), in.begin() + long(i), in.begin() + long(i + n));
        i += n;
    }
    return out;
}

// Greedy matches of 2 to 17 bytes at distances 1 to 4096, overlapping allowed.
Bytes pack_lzss(const Bytes &in) {
    Bytes out;
    size_t i = 0;
    while (i < in.size()) {
        const size_t flag_at = out.size();
        out.push_back(0);
        for (int bit = 0; bit < 8 && i < in.size(); bit++) {
            size_t best = 0, best_distance = 0;
            for (size_t d = 1; d <= 4096 && d <= i; d++) {
                size_t len = 0;
                while (len < 17 && i + len < in.size() && in[i + len] == in[i + len - d]) len++;
                if (len > best) best = len, best_distance = d;
            }
            if (best >= 2) {
                put_le(out, (best_distance - 1) << 4 | (best - 2), 2);
                i += best;
            } else {
                out[flag_at] |= uint8_t(1 << bit);
                out.push_back(in[i++]);
            }
        }
    }
    return out;
}

// The 15 most frequent bytes make the table; others are escaped.
Bytes pack_nibbles(const Bytes &in) {
    std::map<int, int> count;
    for (uint8_t v : in) count[v]++;
    std::vector<std::pair<int, int>> order;
    for (auto [v, c] : count) order.push_back({-c, v});
    std::sort(order.begin(), order.end());
    Bytes table(15, 0);
    for (size_t k = 0; k < 15 && k < order.size(); k++) table[k] = uint8_t(order[k].second);
    std::vector<int> nibbles;
    for (uint8_t v : in) {
        int k = 0;
        while (k < 15 && !(k < int(order.size()) && table[size_t(k)] == v)) k++;
        if (k < 15) {
            nibbles.push_back(k);
        } else {
            nibbles.push_back(15);
            nibbles.push_back(v >> 4);
            nibbles.push_back(v & 15);
        }
    }
    Bytes out = table;
    for (size_t k = 0; k < nibbles.size(); k += 2)
        out.push_back(uint8_t(nibbles[k] << 4 | (k + 1 < nibbles.size() ? nibbles[k + 1] : 0)));
    return out;
}

Bytes bottom_up(const Bytes &picture) {
    Bytes b;
    for (int y = H - 1; y >= 0; y--) b.insert(b.end(), picture.begin() + y * W, picture.begin() + (y + 1) * W);
    return b;
}

struct CinFrame {
    int kind;
    int palette_type;  // 0: triplets in order; 1: index and triplet
    Bytes palette;     // entry bytes
    int entries;
    Bytes bitmap;
    Bytes audio;
};

Bytes cin_file(const std::vector<CinFrame> &frames) {
    Bytes f;
    put_le(f, 0x55AA0000, 4);
    put_le(f, SIZE, 4);
    put_le(f, W, 2);
    put_le(f, H, 2);
    put_le(f, 22050, 4);
    f.push_back(16);
    f.push_back(0);
    put_le(f, 1470, 2);
    for (const CinFrame &fr : frames) {
        f.push_back(uint8_t(fr.kind));
        f.push_back(1);
        put_le(f, uint64_t(uint16_t(fr.palette_type ? -fr.entries : fr.entries)), 2);
        put_le(f, fr.bitmap.size(), 4);
        put_le(f, fr.audio.size(), 4);
        put_le(f, 0xAA55AA55, 4);
        append(f, fr.palette);
        append(f, fr.bitmap);
        append(f, fr.audio);
    }
    return f;
}

// The pictures shown so far and the palette; each frame is packed from the
// picture wanted.
struct Writer {
    std::vector<Bytes> shown;  // top-down pictures
    std::vector<CinFrame> frames;
    uint32_t palette[256] = {};
    std::vector<std::vector<uint32_t>> palettes;
    std::vector<int> results;  // per frame: its size, or -1 when refused

    // The bitmap a frame unpacks over: the one shown two frames before.
    Bytes under() const { return shown.size() >= 2 ? bottom_up(shown[shown.size() - 2]) : Bytes(SIZE, 0); }
    Bytes before() const { return shown.empty() ? Bytes(SIZE, 0) : bottom_up(shown.back()); }

    void add(int kind, const Bytes &picture, int palette_type = 0, const std::vector<std::array<int, 4>> &entries = {},
             const Bytes &audio = {}, size_t cut = 0) {
        CinFrame fr{kind, palette_type, {}, int(entries.size()), {}, audio};
        for (size_t i = 0; i < entries.size(); i++) {
            const auto &e = entries[i];  // index (type 1), blue, green, red
            if (palette_type) fr.palette.push_back(uint8_t(e[0]));
            append(fr.palette, {uint8_t(e[1]), uint8_t(e[2]), uint8_t(e[3])});
            const size_t at = palette_type ? size_t(e[0]) : i;
            if (at < 256) palette[at] = uint32_t(e[3]) << 16 | uint32_t(e[2]) << 8 | uint32_t(e[1]);
        }
        Bytes bitmap = picture.empty() ? Bytes(SIZE, 0) : bottom_up(picture);
        const bool delta = kind == RunLengthDelta || kind == NibblesRunLengthDelta || kind == LzssDelta;
        if (delta) {
            const Bytes prev = before();
            for (int i = 0; i < SIZE; i++) bitmap[size_t(i)] = uint8_t(bitmap[size_t(i)] - prev[size_t(i)]);
        }
        switch (kind) {
        case RunLength:
        case RunLengthDelta: fr.bitmap = pack_run_length(bitmap); break;
        case NibblesRunLength:
        case NibblesRunLengthDelta: fr.bitmap = pack_nibbles(pack_run_length(bitmap)); break;
        case Nibbles: fr.bitmap = pack_nibbles(bitmap); break;
        case Lzss:
        case LzssDelta: fr.bitmap = pack_lzss(bitmap); break;
        default: fr.bitmap = {1, 2, 3};
        }
        // A type that names no kind shows what lies underneath.
        Bytes result = kind == NoBitmap ? under() : bottom_up(picture);
        if (cut) {
            // Data that end before the bitmap is whole are refused; the next
            // frame must cover the whole bitmap again.
            ASSERT_EQ(kind, RunLength);
            fr.bitmap = pack_run_length(Bytes(bitmap.begin(), bitmap.begin() + long(cut)));
            frames.push_back(fr);
            results.push_back(-1);
            return;
        }
        shown.push_back(bottom_up(result));  // back to top-down
        frames.push_back(fr);
        results.push_back(int(4 + fr.palette.size() + fr.bitmap.size()));
        palettes.emplace_back(palette, palette + 256);
    }
};

Bytes picture_of(Rng &rng, int colours, int longest_run) {
    Bytes p;
    while (p.size() < SIZE) {
        const uint8_t v = uint8_t(17 * rng.below(colours) + 3);
        for (int n = 1 + rng.below(longest_run); n > 0 && p.size() < SIZE; n--) p.push_back(v);
    }
    return p;
}

std::vector<std::array<int, 4>> triplets(int count, int seed) {
    std::vector<std::array<int, 4>> out;
    for (int i = 0; i < count; i++)
        out.push_back({i, (i * 3 + seed) & 255, (i * 5 + seed) & 255, (i * 7 + seed) & 255});
    return out;
}

void expect_shown(const DecodeRun &run, const Writer &w) {
    EXPECT_EQ(run.results, w.results);
    ASSERT_EQ(run.pictures.size(), w.shown.size());
    for (size_t k = 0; k < w.shown.size(); k++) {
        EXPECT_EQ(run.pictures[k].pixels, w.shown[k]) << "picture " << k;
        EXPECT_EQ(run.pictures[k].palette, w.palettes[k]) << "picture " << k;
        EXPECT_EQ(run.pictures[k].palette_has_changed, 1) << "picture " << k;
    }
}

TEST(DelphineCinDecoderTest, EveryFrameKindAndPaletteFormGivesTheWrittenPictures) {
    Rng rng;
    Writer w;
    w.add(RunLength, picture_of(rng, 6, 40), 0, triplets(256, 1));
    w.add(RunLengthDelta, picture_of(rng, 5, 30), 1, {{5, 0x10, 0x20, 0x30}, {200, 1, 2, 3}, {0, 9, 9, 9}});
    w.add(Nibbles, picture_of(rng, 20, 3));  // more than 15 values: some escaped
    w.add(NibblesRunLength, picture_of(rng, 8, 20), 0, triplets(10, 50));
    w.add(NibblesRunLengthDelta, picture_of(rng, 4, 50));
    w.add(Lzss, picture_of(rng, 3, 6), 1, {{255, 4, 5, 6}});
    w.add(LzssDelta, picture_of(rng, 3, 9));
    w.add(NoBitmap, {});
    w.add(RunLength, picture_of(rng, 7, 12), 0, {}, {}, 100);  // refused: the data end early
    w.add(Lzss, Bytes(SIZE, 0x42));                            // one long run: distance 1 copies
    w.add(NoBitmap, {});
    const DecodeRun run = decode_file(cin_file(w.frames), &delphine_cin_demuxer);
    ASSERT_EQ(run.open_result, 0);
    expect_shown(run, w);
    EXPECT_EQ(w.palettes[1][5], 0x302010u);
}

// Only 256 entries exist; the bitmap still begins after all 300 triplets
// (the entries past 255 used to be written past the palette).
TEST(DelphineCinDecoderTest, PaletteOfMoreThan256TripletsKeepsTheFirst256) {
    Rng rng;
    Writer w;
    w.add(RunLength, picture_of(rng, 6, 10), 0, triplets(300, 7));
    w.add(Lzss, picture_of(rng, 6, 10), 0, triplets(1000, 9));
    const DecodeRun run = decode_file(cin_file(w.frames), &delphine_cin_demuxer);
    ASSERT_EQ(run.open_result, 0);
    expect_shown(run, w);
}

Bytes packet(int kind, const Bytes &bitmap_data) {
    Bytes p{0, 0, 0, uint8_t(kind)};
    append(p, bitmap_data);
    return p;
}

// The stages on hand-made data, each on a picture one row of exactly the
// bytes it should give; data that end early or point before the bitmap
// leave it unfinished, and such a packet is refused.
TEST(DelphineCinDecoderTest, StageCodesAndDamagedData) {
    Bytes table;
    for (int k = 0; k < 15; k++) table.push_back(uint8_t(0xA0 + k));
    auto with_table = [&](const Bytes &codes) {
        Bytes d = table;
        append(d, codes);
        return d;
    };
    Bytes counting;
    for (int i = 0; i < 128; i++) counting.push_back(uint8_t(i));
    struct Case {
        const char *name;
        int kind;
        Bytes data;
        Bytes bitmap;  // empty: refused
        int width = 0;
    };
    const Case cases[] = {
        {"run-length 0x80 once", RunLength, {0x80, 7, 0x00, 8}, {7, 8}},
        {"run-length 0xFF 128 times", RunLength, {0xFF, 6, 0x00, 9}, Bytes(128, 6)},
        {"run-length 0x7F copies 128", RunLength,
         [&] {
             Bytes d{0x7F};
             append(d, counting);
             return d;
         }(),
         counting},
        {"run-length literal past the data", RunLength, {0x05, 1, 2}, {}, 4},
        {"run-length repeat without its byte", RunLength, {0x00, 4, 0x85}, {}, 2},
        {"lzss 0x0010: two bytes from two back", Lzss, {0x03, 1, 2, 0x10, 0x00}, {1, 2, 1, 2}},
        {"lzss 0x000F: seventeen of the last byte", Lzss, {0x01, 5, 0x0F, 0x00}, Bytes(18, 5)},
        {"lzss distance before the bitmap", Lzss, {0x01, 5, 0x20, 0x00, 0xFF}, {}, 3},
        {"lzss word cut", Lzss, {0x01, 5, 0x10}, {}, 2},
        {"nibble escape, then codes", Nibbles, with_table({0xF4, 0x13, 0x20}), {0x41, 0xA3, 0xA2, 0xA0}},
        {"nibble escape cut", Nibbles, with_table({0x1F}), {}, 2},
        {"nibbles: fewer than 16 bytes", Nibbles, table, {}, 1},
        {"nibbles then run-length", NibblesRunLength, with_table({0xF8, 0x2F, 0x09, 0xF0, 0x03}), {9, 9, 9, 0xA3}},
    };
    for (const Case &c : cases) {
        const int width = c.bitmap.empty() ? c.width : int(c.bitmap.size());
        game_test::VideoDecoder decoder(CodecIdentifier::DelphineCinVideo, width, 1);
        ASSERT_TRUE(decoder.opened());
        game_test::DecodedPicture picture;
        int got = 0;
        const Bytes p = packet(c.kind, c.data);
        EXPECT_EQ(decoder.decode(p, &picture, &got), c.bitmap.empty() ? -1 : int(p.size())) << c.name;
        EXPECT_EQ(got != 0, !c.bitmap.empty()) << c.name;
        if (got) {
            EXPECT_EQ(picture.planes[0].samples, c.bitmap) << c.name;
        }
    }
}

// Every cut of every kind's packet and random damage, each packet ending at
// an unreadable page: never a read past it; palettes that do not fit the
// packet and bitmaps left unfinished are refused.
TEST(DelphineCinDecoderTest, CutAndDamagedPacketsStayInsideThePacket) {
    Rng rng;
    Writer w;
    for (int kind : {RunLength, RunLengthDelta, Nibbles, NibblesRunLength, NibblesRunLengthDelta, Lzss, LzssDelta})
        w.add(kind, picture_of(rng, 9, 8), kind & 1, triplets(4, kind));
    game_test::VideoDecoder decoder(CodecIdentifier::DelphineCinVideo, W, H);
    ASSERT_TRUE(decoder.opened());
    for (const CinFrame &f : w.frames) {
        Bytes whole{uint8_t(f.palette_type), uint8_t(f.entries), 0, uint8_t(f.kind)};
        append(whole, f.palette);
        append(whole, f.bitmap);
        for (size_t cut = 0; cut <= whole.size(); cut++) {
            int got = 0;
            const int r = decoder.decode(Bytes(whole.begin(), whole.begin() + long(cut)), nullptr, &got);
            if (cut == whole.size()) {
                EXPECT_EQ(r, int(cut));
            } else if (cut < 4 + f.palette.size()) {
                EXPECT_EQ(r, cut ? -1 : 0) << cut;
            } else {
                EXPECT_TRUE(r == -1 || r == int(cut)) << cut;
            }
        }
        for (int round = 0; round < 50; round++) {
            Bytes damaged = whole;
            for (int k = 0; k < 6; k++) damaged[size_t(rng.below(int(damaged.size())))] = uint8_t(rng.below(256));
            int got = 0;
            (void)decoder.decode(damaged, nullptr, &got);
        }
    }
}

#if !defined(__SANITIZE_ADDRESS__)
// In a child: 0 when the open of a session whose bitmaps do not fit the
// address space left fails, 1 when it opens.
[[noreturn]] void open_without_memory() {
    constexpr int SIDE = 14000;  // 196 MB per bitmap
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0;
    statm >> pages;
    const rlim_t room = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t(300) << 20);
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = room;
    setrlimit(RLIMIT_AS, &limit);
    game_test::VideoDecoder decoder(CodecIdentifier::DelphineCinVideo, SIDE, SIDE);
    if (!decoder.opened()) std::exit(0);
    int got = 0;
    decoder.decode(packet(RunLength, {0x80, 1}), nullptr, &got);
    std::exit(1);
}
#endif

// The open fails when the bitmaps cannot be had (it used to succeed and
// unpack into the missing ones).
TEST(DelphineCinDecoderTest, BitmapsThatCannotBeAllocatedFailTheOpen) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "an address-space limit does not mix with the sanitizer's shadow memory";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(open_without_memory(), testing::ExitedWithCode(0), "");
#endif
}

// Samples through the demuxer: the first packet starts with a raw sample,
// each later byte adds its table delta, clamped; the sum runs on across
// packets.
TEST(DelphineCinDecoderTest, AudioDeltasRunOnAcrossPacketsAndClamp) {
    Rng rng;
    Writer w;
    // Deltas of bytes as the table gives them: 129 +1, 150 +27, 200 +1622,
    // 236 +30210, 100 -41, 20 -27853, 19 -30210, 0..18, 127, 128, 237..255 0.
    w.add(RunLength, picture_of(rng, 4, 9), 0, {}, {0x10, 0x00, 129});  // 16, then 17
    w.add(RunLength, picture_of(rng, 4, 9), 0, {}, {150, 200, 236, 236, 100});
    w.add(RunLength, picture_of(rng, 4, 9), 0, {}, {19, 19, 19, 20, 0, 18, 127, 128, 237, 255, 129});
    const DecodeRun run = decode_file(cin_file(w.frames), &delphine_cin_demuxer, true);
    ASSERT_EQ(run.open_result, 0);
    const std::vector<int16_t> expected = {16,     17,     44,     1666,   31876,  32767,  32726,  2516,   -27694,
                                           -32768, -32768, -32768, -32768, -32768, -32768, -32768, -32768, -32767};
    EXPECT_EQ(run.samples, expected);
    EXPECT_EQ(run.audio_results, (std::vector<int>{3, 5, 11}));
}

// The table's shape: antisymmetric around the middle, magnitudes growing.
TEST(DelphineCinDecoderTest, AudioDeltaTableIsAntisymmetricAndGrowing) {
    codec_layer_register_all();
    const Codec *codec = codec_registry_find_decoder(CodecIdentifier::DelphineCinAudio);
    ASSERT_NE(codec, nullptr);
    auto delta = [&](int b) {
        CodecSession *s = codec_session_alloc_for_type(MediaType::Audio);
        s->media_type = MediaType::Audio;
        s->codec_id = CodecIdentifier::DelphineCinAudio;
        s->channels = 1;
        s->sample_rate = 22050;
        int result = 0;
        if (codec_session_open(s, codec) == 0) {
            std::vector<int16_t> out(CODEC_MIN_AUDIO_OUTPUT_SIZE / 2);
            int size = CODEC_MIN_AUDIO_OUTPUT_SIZE;
            const uint8_t in[3] = {0, 0, uint8_t(b)};
            EXPECT_EQ(codec_session_decode_audio(s, out.data(), &size, in, 3), 3);
            EXPECT_EQ(size, 4);
            result = out[1];
            codec_session_close(s);
        }
        memory_free(s);
        return result;
    };
    int previous = 0;
    for (int b = 128; b < 256; b++) {
        const int d = delta(b);
        EXPECT_EQ(d, -delta(255 - b)) << b;
        if (b >= 129 && b <= 236) {
            EXPECT_GT(d, previous) << b;
        } else if (b > 236) {
            EXPECT_EQ(d, 0) << b;
        }
        previous = d;
    }
}

}  // namespace
