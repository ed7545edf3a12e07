// The H.261 parser cuts raw streams into pictures whatever the packet sizes,
// with start codes on byte boundaries or inside bytes, and gives the bytes
// back exactly (a stream copy stays whole).
#include <gtest/gtest.h>

#include <vector>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/parser.h"
#include "codec/parser_helpers.h"
#include "codecs/blockvideo/h261_stream_helpers.h"
#include "codecs/codec_list.h"

namespace {

using h261test::PictureSpec;
using h261test::Writer;

// Pictures of a few intra macroblocks each; unaligned ones follow one another without padding.
std::vector<uint8_t> stream_of(int pictures, bool aligned, std::vector<size_t> *ends) {
    Writer w;
    for (int i = 0; i < pictures; i++) {
        PictureSpec p;
        p.tr = i;
        p.groups.push_back({1, 8, {}});
        for (int a = 1; a <= 1 + i % 5; a++) {
            auto &m = p.groups[0].macroblocks[a - 1];
            m.coded = true;
            m.dc = {uint8_t(16 + i), 40, 60, 80, 100, uint8_t(120 + a)};
        }
        if (i) ends->push_back((size_t)(aligned ? (w.bit_count() + 7) / 8 : w.bit_count() / 8));
        h261test::write_picture(w, p, aligned);
        // Some bits past the last macroblock so that the next start code falls at every offset.
        if (!aligned) w.bits(i % 8, 0x5A >> (8 - i % 8));
    }
    return w.bytes();
}

TEST(H261ParserTest, PicturesComeOutWholeAndInOrder) {
    codec_layer_register_all();
    struct Case {
        bool aligned;
        std::vector<size_t> packets;
    };
    const Case cases[] = {
        {true, {4096}}, {true, {1}}, {true, {3, 7, 2}}, {false, {4096}}, {false, {1}}, {false, {5, 2, 11}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "aligned " << c.aligned << " first packet " << c.packets[0]);
        std::vector<size_t> ends;
        const int pictures = 17;
        const std::vector<uint8_t> stream = stream_of(pictures, c.aligned, &ends);
        ParserState *state = parser_open(CodecIdentifier::H261);
        ASSERT_NE(state, nullptr);
        CodecSession session{};
        std::vector<std::vector<uint8_t>> frames;
        auto keep = [&](const uint8_t *f, int n) { frames.emplace_back(f, f + n); };
        feed_parser(state, &session, stream, c.packets, keep);
        const uint8_t *frame;
        int frame_size;
        parser_parse(state, &session, &frame, &frame_size, nullptr, 0, 0, 0);
        if (frame_size > 0) keep(frame, frame_size);
        parser_close(state);

        ASSERT_EQ(frames.size(), (size_t)pictures);
        std::vector<uint8_t> joined;
        for (const auto &f : frames) joined.insert(joined.end(), f.begin(), f.end());
        EXPECT_EQ(joined, stream);
        // Each picture ends at the byte its successor's start code begins in,
        // or one byte later when that byte also holds its own bits.
        size_t at = 0;
        for (int i = 0; i + 1 < pictures; i++) {
            at += frames[i].size();
            EXPECT_TRUE(at == ends[i] || at == ends[i] + 1) << "picture " << i << " ends at " << at;
        }
    }
}

}  // namespace
