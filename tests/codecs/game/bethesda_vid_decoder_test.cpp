// Bethesda VID files written here, read through the VID demuxer; runs go on
// from row to row, so the writer draws them into its picture as one line.
#include <gtest/gtest.h>

#include "codec/codec_id.h"
#include "codec/media_enums.h"
#include "codecs/game/game_codec_helpers.h"
#include "codecs/game/game_decode_helpers.h"
#include "codecs/game/game_seed_helpers.h"
#include "formats/game_formats.h"

namespace {

constexpr int W = 40, H = 30;

Bytes vid_file(const std::vector<Bytes> &blocks, int width = W, int height = H) {
    Bytes b = {'V', 'I', 'D', 0, 1};
    for (int v : {int(blocks.size()), width, height, 6, 0}) put_le(b, v, 2);
    for (const Bytes &one : blocks) append(b, one);
    b.push_back(20);
    return b;
}

struct Model {
    Bytes px = Bytes(W * H, 0);
    std::vector<uint32_t> palette = std::vector<uint32_t>(256, 0);
    uint32_t seed = 5;
    uint8_t next() { return uint8_t((seed = seed * 1103515245 + 12345) >> 16); }

    Bytes palette_block() {
        Bytes b = {2};
        for (int i = 0; i < 256; i++) {
            uint32_t v = 0;
            for (int c = 0; c < 3; c++) {
                b.push_back(next());
                v = v << 8 | b.back();
            }
            palette[i] = v << 2;
        }
        return b;
    }

    // A picture block: type, delay, the row of type 4, runs.
    struct Frame {
        int type, at;
        Bytes b;
        Model &m;
        Frame(Model &model, int t, int row = 0) : type(t), at(row * W), m(model) {
            b = {uint8_t(t), 0, 0};
            if (t == 4) put_le(b, row, 2);
        }
        void literal(int n) {
            b.push_back(uint8_t(n));
            for (int i = 0; i < n; i++, at++) {
                b.push_back(m.next());
                if (at < W * H) m.px[at] = b.back();
            }
        }
        void fill(int n) {
            const uint8_t c = m.next();
            b.push_back(uint8_t(0x80 | n));
            b.push_back(c);
            for (int i = 0; i < n; i++, at++)
                if (at < W * H) m.px[at] = c;
        }
        void skip(int n) {
            b.push_back(uint8_t(0x80 | n));
            at += n;
        }
        Bytes end() {
            b.push_back(0);
            return b;
        }
    };
};

TEST(BethesdaVidDecoderTest, LiteralFillAndSkipRunsAcrossRowsGiveTheWrittenPictures) {
    Model m;
    std::vector<Bytes> blocks;
    std::vector<Bytes> pictures;
    std::vector<std::vector<uint32_t>> palettes;
    blocks.push_back(m.palette_block());
    {
        // Intra: fills and literals of every length over the whole picture,
        // many crossing a row end; it ends with the picture, without an end code.
        Model::Frame f(m, 3);
        for (int i = 0; f.at < W * H; i++) {
            const int left = W * H - f.at, n = std::min(left, 1 + (i * 37) % 127);
            if (i % 2) f.fill(n);
            else f.literal(n);
        }
        blocks.push_back(f.b);
        pictures.push_back(m.px);
        palettes.push_back(m.palette);
    }
    {
        Model::Frame f(m, 1);  // skips and literals, then the end code
        for (int i = 0; i < 30; i++) {
            if (i % 3) f.skip(1 + (i * 13) % 40);
            else f.literal(1 + (i * 11) % 20);
        }
        blocks.push_back(f.end());
        pictures.push_back(m.px);
        palettes.push_back(m.palette);
    }
    blocks.push_back(m.palette_block());
    {
        Model::Frame f(m, 4, 17);  // from row 17; the last literal passes the picture's end
        f.skip(W - 3);
        f.literal(100);
        while (f.at < W * H - 50) f.skip(120);
        f.literal(90);
        blocks.push_back(f.end());
        pictures.push_back(m.px);
        palettes.push_back(m.palette);
    }
    const Bytes file = vid_file(blocks);
    write_game_fuzz_seed(file, &bethesda_vid_demuxer, MediaType::Video, "decode_bethesdavid", "every-run");
    const DecodeRun run = decode_file(file, &bethesda_vid_demuxer);
    ASSERT_EQ(run.open_result, 0);
    // Packets carry the type and the runs, not the delay.
    EXPECT_EQ(run.results, (std::vector<int>{0, int(blocks[1].size()) - 2, int(blocks[2].size()) - 2, 0,
                                             int(blocks[4].size()) - 2}));
    ASSERT_EQ(run.pictures.size(), pictures.size());
    for (size_t i = 0; i < pictures.size(); i++) {
        EXPECT_EQ(run.pictures[i].pixels, pictures[i]) << "frame " << i;
        EXPECT_EQ(run.pictures[i].palette, palettes[i]) << "frame " << i;
        EXPECT_EQ(run.pictures[i].palette_has_changed, i != 1) << i;
        EXPECT_EQ(run.pictures[i].is_key, i == 0) << i;
    }
}

TEST(BethesdaVidDecoderTest, FirstRowsOutsideThePictureAndCutRunsFail) {
    game_test::VideoDecoder d(CodecIdentifier::BethesdaVideo, W, H);
    ASSERT_TRUE(d.opened());
    game_test::DecodedPicture picture;
    int got = 0;
    for (const auto &[row, result] : {std::pair{H - 1, 6}, std::pair{H, -1}, std::pair{0xFFFF, -1}}) {
        const Bytes packet = {4, uint8_t(row), uint8_t(row >> 8), 0x02, 1, 2, 0};
        EXPECT_EQ(d.decode(Bytes(packet.begin(), packet.end() - 1), &picture, &got), -1) << row;  // no end code
        EXPECT_EQ(d.decode(packet, &picture, &got), result == 6 ? int(packet.size()) : -1) << row;
    }
    Model m;
    Model::Frame f(m, 3);
    while (f.at < W * H) f.fill(std::min(W * H - f.at, 77)), f.literal(std::min(std::max(W * H - f.at, 0), 9));
    const Bytes whole(f.b.begin() + 2, f.b.end());  // the packet carries no delay
    Bytes packet = whole;
    packet[0] = 3;
    for (size_t cut = 1; cut < packet.size(); cut += 3)
        EXPECT_EQ(d.decode(Bytes(packet.begin(), packet.begin() + long(cut)), &picture, &got), -1) << cut;
    EXPECT_EQ(d.decode(Bytes{2, 1, 2, 3}, &picture, &got), -1);  // a palette of 3 bytes
}

}  // namespace
