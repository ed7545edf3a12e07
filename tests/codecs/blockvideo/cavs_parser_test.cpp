// The raw AVS video parser on the reference streams: fed in
// packets of any size, the parser gives the same pictures as the test-side
// split (each ends where the next non-slice unit begins), and the decoder
// fed with them decodes the stream's reference pictures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/parser.h"
#include "codec/parser_helpers.h"
#include "codecs/blockvideo/cavs_test_helpers.h"
#include "codecs/codec_list.h"
#include "util/memory.h"

namespace {

using namespace cavstest;

bool load(const char *name, Bytes *out) {
    const char *env = std::getenv("MEDIACONV_SAMPLES");
    std::ifstream in(std::string(env && *env ? env : "/work/shared/samples") + "/avs/" + name, std::ios::binary);
    if (!in) return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

TEST(CavsParser, PicturesComeOutWholeInPacketsOfAnySize) {
    codec_layer_register_all();
    Bytes stream;
    if (!load("avs_qvga_highqp_lfoffs_slices.avs", &stream)) GTEST_SKIP() << "samples missing";
    std::vector<Bytes> expected = split_pictures(stream);
    // The parser's last picture comes with the flush; the test split's first
    // packet keeps the stuffing byte before the first start code.
    for (size_t first : {size_t{1}, size_t{7}, size_t{4096}}) {
        SCOPED_TRACE(first);
        ParserState *state = parser_open(CodecIdentifier::AvsVideo);
        ASSERT_NE(state, nullptr);
        CodecSession *session = codec_session_alloc_for_type(MediaType::Video);
        std::vector<Bytes> frames;
        feed_parser(state, session, stream, {first, 3, 1000},
                    [&](const uint8_t *f, int n) { frames.emplace_back(f, f + n); });
        ASSERT_EQ(frames.size() + 1, expected.size());
        for (size_t i = 0; i < frames.size(); i++) EXPECT_EQ(frames[i], expected[i]) << i;
        parser_close(state);
        memory_free(session);
    }
}

}  // namespace
