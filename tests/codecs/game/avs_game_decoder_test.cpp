// AVS game files written here frame by frame, read through the AVS demuxer;
// the writer draws every vector into its own picture and palette.
#include <gtest/gtest.h>

#include <cstring>

#include "codec/codec_calls.h"
#include "codec/codec_id.h"
#include "codec/codec_registry.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codecs/game/game_codec_helpers.h"
#include "codecs/game/game_decode_helpers.h"
#include "codecs/game/game_sample_helpers.h"
#include "codecs/game/game_seed_helpers.h"
#include "formats/game_formats.h"
#include "formats/memory_input.h"

namespace {

// Both vector widths (2 and 3) divide 318 and both heights divide 198, so every kind tiles the
// picture with nothing left over.
constexpr int W = 318, H = 198;

// The sub-type comes before the type, and the 16-bit length counts this 4-byte header: 10 data
// bytes are written as 14.
Bytes block(int type, int sub, const Bytes &data) {
    Bytes b = {uint8_t(sub), uint8_t(type)};
    put_le(b, data.size() + 4, 2);
    append(b, data);
    return b;
}

Bytes avs_file(const std::vector<std::vector<Bytes>> &frames, int width = W, int height = H) {
    Bytes b = {'w', 'W', 0x10, 0};
    for (int v : {width, height, 8, 15}) put_le(b, v, 2);
    put_le(b, frames.size(), 4);
    for (const auto &blocks : frames) {
        Bytes body;
        for (const Bytes &one : blocks) append(body, one);
        // The word 1 opens each frame and the 0 after the last one stands where the next would
        // open. The frame size counts its own two words as well as the blocks.
        put_le(b, 1, 2);
        put_le(b, body.size() + 4, 2);
        append(b, body);
    }
    put_le(b, 0, 2);
    return b;
}

// The demuxer makes its video stream as the first picture is met, so the
// packets are read before the decoder opens.
DecodeRun decode_avs(const Bytes &file) {
    DecodeRun run;
    keep_sample_file(file, "avsgame.avs");
    MemoryInput in(file, &avs_game_demuxer);
    // EXPECT is used because gtest's ASSERT macros need a function returning void; the plain
    // checks below do the early returns.
    EXPECT_EQ(in.result, 0);
    const std::vector<ReadPacket> packets = in.packets();
    CodecSession *s = in.c->stream_count ? in.c->streams[0]->codec_session : nullptr;
    EXPECT_TRUE(s && s->media_type == MediaType::Video);
    if (!s || s->media_type != MediaType::Video) return run;
    run.open_result = codec_session_open(s, codec_registry_find_decoder(s->codec_id));
    if (run.open_result < 0) return run;
    for (const ReadPacket &p : packets) {
        if (p.stream != 0) continue;
        Bytes payload = p.payload;
        Picture picture{};
        int got = 0;
        run.results.push_back(codec_session_decode_video(s, &picture, &got, payload.data(), int(payload.size())));
        // The result is stored before this test, so results has one entry per video packet, while
        // pictures has only those that gave a picture.
        if (run.results.back() < 0 || !got) continue;
        DecodedPicture d;
        d.width = s->width, d.height = s->height;
        for (int y = 0; y < H; y++)
            d.pixels.insert(d.pixels.end(), picture.planes[0] + ptrdiff_t(y) * picture.line_sizes[0],
                            picture.planes[0] + ptrdiff_t(y) * picture.line_sizes[0] + W);
        d.palette.resize(256);
        // For this palettised format the second plane holds 256 entries of 4 bytes, 1024 in all.
        std::memcpy(d.palette.data(), picture.planes[1], 1024);
        d.palette_has_changed = picture.palette_has_changed;
        d.is_key = picture.is_key;
        run.pictures.push_back(std::move(d));
    }
    (void)codec_session_close(s);
    return run;
}

// Writer and reference in one: each call returns a block's bytes and applies the same change to px
// and palette, which carry over between pictures. Blocks must therefore be made in the order they
// are decoded. The fixed seed makes every run write the same file.
struct Model {
    Bytes px = Bytes(W * H, 0);
    std::vector<uint32_t> palette = std::vector<uint32_t>(256, 0);
    uint32_t seed = 1;
    uint8_t next() { return uint8_t((seed = seed * 1103515245 + 12345) >> 16); }

    Bytes palette_block(int first, int count) {
        Bytes d;
        put_le(d, first, 2);
        put_le(d, count, 2);
        for (int i = 0; i < count; i++) {
            uint8_t c[3];
            for (uint8_t &v : c) d.push_back(v = next() & 63);
            // Components are 6-bit and are scaled by 4 into 0x00RRGGBB: 63, 0, 1 becomes 0xFC0004.
            // first + count must not pass 256, the size of the model's palette.
            palette[first + i] = uint32_t(c[0]) * 4 << 16 | uint32_t(c[1]) * 4 << 8 | uint32_t(c[2]) * 4;
        }
        return block(3, 0, d);
    }

    // change: percentage of vectors drawn in a predicted picture.
    Bytes video_block(int sub, int change) {
        // Sub-types 0 and 1 use 3x3 vectors, 2 uses 2x2, and 3 uses vectors 2 wide and 3 high.
        const int w = sub == 2 || sub == 3 ? 2 : 3, h = sub == 2 ? 2 : 3;
        Bytes table, map, indexes;
        // Every picture brings its full codebook of 256 vectors, 2304 bytes for 3x3, so no vectors
        // carry over from earlier pictures.
        for (int i = 0; i < 256 * w * h; i++) table.push_back(next());
        for (int y = 0; y + h <= H; y += h) {
            int bits = 0, count = 0;
            for (int x = 0; x + w <= W; x += w) {
                // Sub-type 0 draws every vector and writes no map. For the others, change 0 draws
                // none and 100 draws all.
                const bool drawn = sub == 0 || next() % 100 < change;
                if (sub) {
                    // Flags fill each map byte from the top bit down, so the leftmost vector of a
                    // group of eight is bit 7.
                    bits = bits << 1 | drawn;
                    if (++count == 8) map.push_back(uint8_t(bits)), bits = count = 0;
                }
                if (!drawn) continue;
                const uint8_t v = next();
                indexes.push_back(v);
                // Vector v starts at v * w * h in the codebook and is stored row by row: number 5
                // of the 2x3 kind begins at byte 30.
                for (int j = 0; j < h; j++)
                    for (int i = 0; i < w; i++) px[(y + j) * W + x + i] = table[v * w * h + j * w + i];
            }
            // Each row of vectors ends on a whole map byte. 106 vectors across leave 2 flags in
            // the 14th byte, moved up by 6; 159 leave 7, moved up by 1.
            if (count) map.push_back(uint8_t(bits << (8 - count)));
        }
        Bytes d = table;
        append(d, map);
        append(d, indexes);
        return block(1, sub, d);
    }
};

TEST(AvsGameDecoderTest, EveryVectorKindAndPaletteChangeGivesTheWrittenPictures) {
    Model m;
    std::vector<std::vector<Bytes>> frames;
    std::vector<Bytes> pictures;
    std::vector<std::vector<uint32_t>> palettes;
    // Pairs of sub-type and change percentage. The first picture draws everything, giving the
    // predicted ones a known base; 0 and 100 cover an empty and a full map.
    const std::vector<std::pair<int, int>> plan = {{0, 0}, {1, 40}, {2, 0}, {3, 60}, {2, 30}, {1, 100}};
    for (size_t f = 0; f < plan.size(); f++) {
        std::vector<Bytes> blocks;
        if (f == 0) blocks.push_back(m.palette_block(0, 254));  // as much as one palette block holds
        if (f == 1) blocks.push_back(m.palette_block(16, 16));
        if (f == 4) blocks.push_back(m.palette_block(254, 2));
        blocks.push_back(m.video_block(plan[f].first, plan[f].second));
        frames.push_back(blocks);
        // Snapshots, since the next block goes on drawing into the same model.
        pictures.push_back(m.px);
        palettes.push_back(m.palette);
    }
    const Bytes file = avs_file(frames);
    write_game_fuzz_seed(file, &avs_game_demuxer, MediaType::Video, "decode_avsgamevideo", "every-kind");
    const DecodeRun run = decode_avs(file);
    ASSERT_EQ(run.open_result, 0);
    ASSERT_EQ(run.pictures.size(), pictures.size());
    for (size_t i = 0; i < pictures.size(); i++) {
        EXPECT_EQ(run.pictures[i].pixels, pictures[i]) << "frame " << i;
        // Entries 254 and 255 must read as zero until picture 4 sets them, and the other entries
        // must survive the partial changes.
        EXPECT_EQ(run.pictures[i].palette, palettes[i]) << "frame " << i;
        EXPECT_EQ(run.pictures[i].is_key, i == 0 ? 1 : 0) << i;
        EXPECT_EQ(run.pictures[i].palette_has_changed, i == 0 || i == 1 || i == 4 ? 1 : 0) << i;
    }
    // The 2x2 picture with an empty change map kept the one before it.
    EXPECT_EQ(pictures[2], pictures[1]);
}

TEST(AvsGameDecoderTest, PalettesPastEntry255AreRefused) {
    // 250 + 6 ends exactly at 256 and 250 + 7 is one too many. 65535 + 2 would wrap to 1 in 16
    // bits and look in range, so it tests the width of the sum.
    for (const auto &[first, count, result] : {std::tuple{250, 6, 1}, std::tuple{250, 7, -1}, std::tuple{65535, 2, -1}}) {
        Model m;
        // Starts from an empty block and patches its header, because palette_block would itself
        // write outside the model's palette for these ranges. Bytes 2, 4 to 5 and 6 are the low
        // length byte, the first entry and the low count byte.
        Bytes pal = m.palette_block(0, 0);
        pal[4] = uint8_t(first), pal[5] = uint8_t(first >> 8), pal[6] = uint8_t(count);
        pal[2] = uint8_t(8 + 3 * count);
        pal.resize(8 + 3 * size_t(count), 7);
        const DecodeRun run = decode_avs(avs_file({{pal, m.video_block(0, 0)}}));
        ASSERT_EQ(run.results.size(), 1u);
        EXPECT_EQ(run.results[0] < 0 ? -1 : 1, result) << first << "+" << count;
    }
}

// The vectors cover 318x198 whatever the file's header says: other sizes do not open.
TEST(AvsGameDecoderTest, HeadersOfOtherPictureSizesAreRefused) {
    Model m;
    const std::vector<std::vector<Bytes>> frames = {{m.video_block(0, 0)}};
    EXPECT_EQ(decode_avs(avs_file(frames)).open_result, 0);
    // The frame data is the same in all three files, so only the header can cause the refusal.
    EXPECT_LT(decode_avs(avs_file(frames, 160, 100)).open_result, 0);
    EXPECT_LT(decode_avs(avs_file(frames, 320, 200)).open_result, 0);
}

TEST(AvsGameDecoderTest, CutAndDamagedPacketsFailWithoutReadingPastThem) {
    Model m;
    Bytes packet = m.palette_block(3, 40);
    append(packet, m.video_block(0, 0));
    Bytes predicted = m.video_block(3, 50);
    game_test::VideoDecoder d(CodecIdentifier::AvsGameVideo, W, H);
    ASSERT_TRUE(d.opened());
    game_test::DecodedPicture picture;
    int got = 0;
    // The uncut packet must decode first, which shows that the failures below come from the cuts.
    EXPECT_EQ(d.decode(packet, &picture, &got), int(packet.size()));
    EXPECT_TRUE(got);
    for (const Bytes *whole : {&packet, &predicted})
        for (size_t cut = 1; cut < whole->size(); cut += 97) {
            EXPECT_EQ(d.decode(Bytes(whole->begin(), whole->begin() + long(cut)), &picture, &got), -1) << cut;
        }
    Bytes unknown = predicted;
    unknown[0] = 4;  // no such sub-type
    EXPECT_EQ(d.decode(unknown, &picture, &got), -1);
    unknown = predicted;
    unknown[1] = 2;  // a sound block where the picture belongs
    EXPECT_EQ(d.decode(unknown, &picture, &got), -1);
}

}  // namespace
