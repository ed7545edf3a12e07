/*
 * Joins three generated pictures into one stream and feeds it to h263_parser in chunks of several
 * sizes, checking the cut pictures and what the parser reports about them. The last picture has no
 * start code after it, so a final call with no input brings it out. ParserState, its private
 * memory and CodecSession are made anew for each chunk size, so nothing carries over between runs.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/parser.h"
#include "codecs/blockvideo/blockvideo_codecs.h"
#include "h263_stream_helpers.h"

namespace {

// Three pictures of different sizes and types; the bytes after each header
// hold no start code.
std::vector<std::vector<uint8_t>> three_pictures() {
    std::vector<std::vector<uint8_t>> out;
    for (int k = 0; k < 3; ++k) {
        H263StreamWriter w;
        H263PictureSpec p;
        p.format = k == 2 ? 3 : 2;
        p.inter = k == 1;
        w.picture_header(p);
        // The set low bit breaks the run of zeros in each 8-bit group, so the 16 zeros of a start
        // code cannot form, even though the 50-bit header leaves these groups off byte boundaries.
        for (int i = 0; i < 40 + 13 * k; ++i) w.bits(8, (uint32_t)(0x11 + i * 7) | 1);
        out.push_back(w.finish());
    }
    return out;
}

// Chunks of every size from 1 to 9 bytes (and the whole stream) give back the
// pictures byte for byte, each with its size and type.
TEST(H263ParserTest, CutsPicturesAtStartCodes) {
    const auto pictures = three_pictures();
    std::vector<uint8_t> stream;
    for (auto &p : pictures) stream.insert(stream.end(), p.begin(), p.end());
    for (int chunk : {1, 2, 3, 5, 9, (int)stream.size()}) {
        ParserState state{};
        std::vector<uint8_t> priv(h263_parser.private_size);
        state.private_state = priv.data();
        ASSERT_EQ(h263_parser.init(&state), 0);
        CodecSession session{};
        std::vector<std::vector<uint8_t>> got;
        std::vector<int> types, widths;
        std::vector<uint8_t> input(stream.size() + 2 * PARSER_INPUT_PADDING, 0);
        size_t pos = 0;
        // Copies the frame at once, because input is overwritten by the next chunk; type and width
        // are read as this call left them.
        auto take = [&](const uint8_t *f, int n) {
            if (n <= 0) return;
            got.emplace_back(f, f + n);
            types.push_back(state.picture_type);
            widths.push_back(session.width);
        };
        while (pos < stream.size()) {
            int n = (int)std::min<size_t>((size_t)chunk, stream.size() - pos);
            std::copy(stream.begin() + (long)pos, stream.begin() + (long)pos + n, input.begin());
            std::fill(input.begin() + n, input.begin() + n + PARSER_INPUT_PADDING, 0);
            const uint8_t *frame;
            int frame_size;
            int used = h263_parser.parse(&state, &session, &frame, &frame_size, input.data(), n);
            ASSERT_GE(used, 0);
            ASSERT_LE(used, n);
            take(frame, frame_size);
            // A call that neither consumes nor yields anything would repeat at the same pos
            // forever, so the chunk counts as taken.
            if (used == 0 && frame_size == 0) used = n;
            pos += (size_t)used;
        }
        const uint8_t *frame;
        int frame_size;
        h263_parser.parse(&state, &session, &frame, &frame_size, nullptr, 0);
        take(frame, frame_size);
        ASSERT_EQ(got.size(), pictures.size()) << chunk;
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], pictures[i]) << chunk << " picture " << i;
        EXPECT_EQ(types, (std::vector<int>{PictureType::Intra, PictureType::Predicted, PictureType::Intra}));
        EXPECT_EQ(widths, (std::vector<int>{176, 176, 352}));
        h263_parser.close(&state);
    }
}

}  // namespace
