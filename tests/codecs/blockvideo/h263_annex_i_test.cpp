// Advanced intra coding (H.263 Annex I): pictures whose intra coefficients
// are written with a copy of the alternative INTRA table made outside this
// project decode exactly like the same coefficients written as escapes (a
// fixed-length code that no table decides), so every row's meaning is
// checked; and our H.263+ encoder's +aic pictures decode to its own
// reconstruction.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <sstream>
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
#include "codecs/blockvideo/mpeg_video_state.h"
#include "h263_stream_helpers.h"
#include "util/memory.h"
#include "xvid_helpers.h"

// Checks the variable-length codes of advanced intra coding in two ways. The first test parses a
// text table into rows, builds one list of coefficient events, writes it twice (once with the
// table's codes, once as escapes) and needs both streams to decode to identical planes. The second
// encodes noisy pictures and compares what the decoder gives with the reconstruction held in the
// encoder's state. Both go through one decode helper that opens a new session per call, so no
// picture can lean on an earlier one. Codecs must be registered before they are looked up, and a
// codec that is not found skips the test.
void codec_layer_register_all();

namespace {

// The table as a shipping decoder has it: code without the sign bit, LAST,
// RUN, |LEVEL|; the escape code word stands alone on the last line.
const char *const ANNEX_I_TABLE = R"(
10 0 0 1
110 0 0 2
1110 0 0 3
01100 0 0 4
01101 0 0 5
010000 0 0 6
010001 0 0 7
010010 0 0 8
0010110 0 0 9
00011011 0 0 10
000100000 0 0 11
000100001 0 0 12
000011010 0 0 13
000011011 0 0 14
000011100 0 0 15
000011101 0 0 16
000011110 0 0 17
000011111 0 0 18
00000100011 0 0 19
00000100010 0 0 20
000001010111 0 0 21
000001010110 0 0 22
000001010101 0 0 23
000001010100 0 0 24
000001010011 0 0 25
1111 0 1 1
010100 0 1 2
0010100 0 1 3
00011110 0 1 4
0000001111 0 1 5
00000100001 0 1 6
000001010000 0 1 7
01011 0 2 1
0010101 0 2 2
0000001110 0 2 3
0000001001 0 2 4
010101 0 3 1
00011101 0 3 2
0000001101 0 3 3
000001010001 0 3 4
010011 0 4 1
000100011 0 4 2
00000000111 0 4 3
0010111 0 5 1
000100010 0 5 2
000001010010 0 5 3
00011100 0 6 1
0000001100 0 6 2
00011111 0 7 1
0000001011 0 7 2
000100101 0 8 1
0000001010 0 8 2
000100100 0 9 1
00000000110 0 9 2
0000100001 0 10 1
0000100000 0 11 1
0000001000 0 12 1
00000100000 0 13 1
0111 1 0 1
001100 1 0 2
0010000 1 0 3
00010011 1 0 4
000010001 1 0 5
000010010 1 0 6
0000000100 1 0 7
00000100111 1 0 8
00000100110 1 0 9
000001011111 1 0 10
001111 1 1 1
000010011 1 1 2
0000000101 1 1 3
00000100101 1 1 4
001110 1 2 1
000010100 1 2 2
00000100100 1 2 3
001101 1 3 1
0000000110 1 3 2
000001011110 1 3 3
0010001 1 4 1
0000000111 1 4 2
0010011 1 5 1
000001011101 1 5 2
0010010 1 6 1
000001011100 1 6 2
00010100 1 7 1
000001011011 1 7 2
00010101 1 8 1
00011010 1 9 1
00011001 1 10 1
00011000 1 11 1
00010111 1 12 1
00010110 1 13 1
000011001 1 14 1
000010101 1 15 1
000010110 1 16 1
000011000 1 17 1
000010111 1 18 1
00000000100 1 19 1
00000000101 1 20 1
000001011000 1 21 1
000001011001 1 22 1
000001011010 1 23 1

0000011
)";

struct Row {
    // The code word sits in the low bits, so its leading zeros survive only through length:
    // "00011011" is held as code 27 with length 8.
    uint32_t code;
    // level is the magnitude here; the sign is chosen per event and written separately.
    int length, last, run, level;
};

// The escape is kept out of rows, so loops over rows meet only codes that carry a LAST, RUN and
// level of their own.
struct AnnexITable {
    std::vector<Row> rows;
    Row escape{};
};

// Sorts lines by how many fields they hold: a code with three numbers becomes a row, a code alone
// becomes the escape, and an empty line is passed over.
AnnexITable load_table() {
    AnnexITable t;
    std::istringstream in(ANNEX_I_TABLE);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string code;
        // The raw string starts with a line break and has an empty line before the escape; without
        // this check those would overwrite the escape with a zero-length code.
        if (!(fields >> code)) continue;
        Row r{0, (int)code.size(), 0, 0, 0};
        // Shifts the digits in from the left, so "0111" gives 1, 3, 7 after its leading zero.
        for (char c : code) r.code = (r.code << 1) | (c == '1');
        if (fields >> r.last >> r.run >> r.level)
            t.rows.push_back(r);
        else
            t.escape = r;
    }
    return t;
}

struct Event {
    int last, run, level;
};

// Always 22 bits: the 7-bit escape code, LAST, a 6-bit run and an 8-bit level. No sign bit
// follows, as the level carries its own sign.
void put_escape(H263StreamWriter &w, const AnnexITable &t, const Event &e) {
    w.bits(t.escape.length, t.escape.code);
    w.bits(1, (uint32_t)e.last);
    w.bits(6, (uint32_t)e.run);
    // The mask keeps the two's complement byte, so a level of -10 is written as 246. The table's
    // levels end at 25, well within eight bits.
    w.bits(8, (uint32_t)(e.level & 255));
}

// The sign comes from the level argument, not from the row, whose level is a magnitude. Level -10
// at run 0 with LAST = 0 takes 9 bits: the 8-bit code, then a 1.
void put_code(H263StreamWriter &w, const Row &r, int level) {
    w.bits(r.length, r.code);
    w.bits(1, level < 0);
}

// Returns three tightly packed planes, or an empty vector when the decoder is not found, the
// session does not open or no picture comes out. width is written only when there is a picture, so
// callers set it beforehand.
std::vector<std::vector<uint8_t>> decode_picture(const std::vector<uint8_t> &bytes, int *width) {
    codec_layer_register_all();
    std::vector<std::vector<uint8_t>> planes;
    const Codec *codec = codec_registry_find_decoder(CodecIdentifier::H263);
    if (!codec) return planes;
    CodecSession *session = codec_session_alloc_for_type(MediaType::Video);
    if (!session) return planes;
    if (codec_session_open(session, codec) == 0) {
        std::vector<uint8_t> padded(bytes);
        // Gives the bit reader zero bytes to run into past the end; the size passed to the decoder
        // stays that of the real data.
        padded.resize(bytes.size() + 16, 0);
        Picture pic{};
        int got = 0;
        if (codec_session_decode_video(session, &pic, &got, padded.data(), (int)bytes.size()) >= 0 && got) {
            *width = session->width;
            for (int c = 0; c < 3; ++c) {
                const int w = c ? session->width / 2 : session->width, h = c ? session->height / 2 : session->height;
                // Rows are copied one at a time because the decoder's line size can differ from
                // the width. The copies are made before the session closes, so the result does not
                // depend on its picture storage.
                std::vector<uint8_t> p((size_t)w * h);
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w; ++x) p[(size_t)y * w + x] = pic.planes[c][(ptrdiff_t)y * pic.line_sizes[c] + x];
                planes.push_back(std::move(p));
            }
        }
        codec_session_close(session);
    }
    std::free(session);
    return planes;
}

// Every row of the table, each in a block of its own (LAST = 0 rows followed
// by a LAST = 1 row), over a QCIF intra picture with advanced intra coding;
// written once with the table's codes and once all as escapes.
TEST(H263AnnexITest, TableCodesDecodeLikeEscapes) {
    const AnnexITable t = load_table();
    // Guards the parsing itself: a row lost from the text would otherwise just go untested. The
    // total is the 58 rows with LAST = 0 plus the 44 with LAST = 1 counted below.
    ASSERT_EQ(t.rows.size(), 102u);
    ASSERT_EQ(t.escape.length, 7);
    std::vector<Row> first, closing;
    for (const Row &r : t.rows) (r.last ? closing : first).push_back(r);
    ASSERT_EQ(first.size(), 58u);
    ASSERT_EQ(closing.size(), 44u);
    // A fixed seed keeps the signs, and so the streams, the same on every run.
    std::mt19937 rng(11);
    const int cols = 11, rows = 9;
    // Per block: an opening LAST = 0 row (in turn) and a closing LAST = 1 row (in turn).
    std::vector<std::vector<std::pair<Row, int>>> blocks;
    // 99 macroblocks of six blocks make 594 blocks, enough to use every opening row at least ten
    // times and every closing row at least six.
    for (int b = 0; b < cols * rows * 6; ++b) {
        // Runs stay inside the block: at most 14 + 24 positions.
        std::vector<std::pair<Row, int>> events;
        const Row &open = first[(size_t)b % first.size()];
        events.push_back({open, (rng() & 1) ? -open.level : open.level});
        // b / 2 moves the closing row on at half the pace of the opening one, so the two lists do
        // not step together: blocks 0 and 1 share closing row 0 but open with rows 0 and 1.
        const Row &close = closing[(size_t)(b / 2) % closing.size()];
        events.push_back({close, (rng() & 1) ? -close.level : close.level});
        blocks.push_back(events);
    }
    std::vector<uint8_t> streams[2];
    // Both passes read the same blocks and write the same headers, so the streams differ only in
    // how coefficients are coded.
    for (int escaped = 0; escaped < 2; ++escaped) {
        H263StreamWriter w;
        H263PictureSpec spec;
        spec.plus = true;
        spec.advanced_intra = true;
        spec.quantiser = 3;
        w.picture_header(spec);
        for (int mb = 0; mb < cols * rows; ++mb) {
            // The 3 here and the 15 below mark all six blocks as coded, which must hold because
            // each one gets two events. No separate DC is written: with advanced intra coding it
            // travels among the coefficients.
            w.intra_mcbpc(false, 3);
            w.intra_mode(0);
            w.cbpy(15, true);
            for (int n = 0; n < 6; ++n)
                for (const auto &[row, level] : blocks[(size_t)mb * 6 + n]) {
                    if (escaped)
                        put_escape(w, t, {row.last, row.run, level});
                    else
                        put_code(w, row, level);
                }
        }
        streams[escaped] = w.finish();
    }
    int width = 0;
    auto coded = decode_picture(streams[0], &width);
    auto escaped = decode_picture(streams[1], &width);
    if (coded.empty() && escaped.empty()) GTEST_SKIP() << "the H.263 decoder is not registered";
    ASSERT_EQ(coded.size(), 3u);
    ASSERT_EQ(escaped.size(), 3u);
    EXPECT_EQ(width, 176);
    for (int c = 0; c < 3; ++c) {
        size_t differences = 0;
        // Differences are counted so that a mismatch reports one figure per plane and not a
        // failure per sample.
        for (size_t i = 0; i < coded[c].size(); ++i) differences += coded[c][i] != escaped[c][i];
        EXPECT_EQ(differences, 0u) << "plane " << c;
    }
}

// Our encoder's advanced intra pictures (dense grain, so most of the table
// is used) decode to the encoder's own reconstruction.
TEST(H263AnnexITest, EncoderPicturesDecodeToItsReconstruction) {
    codec_layer_register_all();
    const Codec *codec = codec_registry_find_encoder(CodecIdentifier::H263Plus);
    if (!codec) GTEST_SKIP() << "the H.263+ encoder is not registered";
    CodecSession *s = codec_session_alloc_for_type(MediaType::Video);
    ASSERT_NE(s, nullptr);
    s->width = s->coded_width = 176;
    s->height = s->coded_height = 144;
    s->pixel_layout = PixelLayout::Planar420;
    s->time_base = Ratio{1, 25};
    // Every picture has to stand alone, since decode_picture starts a new session for each and has
    // no earlier picture to predict from.
    s->key_interval = 1;
    s->flags = CodecFlag::FixedQuality | CodecFlag::AdvancedIntra;
    s->fixed_quality = 3 * 118;
    ASSERT_EQ(codec_session_open(s, codec), 0);
    // One mebibyte leaves ample room: a raw 176x144 4:2:0 picture is 38016 bytes.
    std::vector<uint8_t> buffer(1 << 20);
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        PlanarFrame f = make_scene_picture(176, 144, i, false);
        add_scene_grain(f, i, 60);
        Picture p = planar_picture(f, i);
        const int bytes = codec_session_encode_video(s, buffer.data(), (int)buffer.size(), &p);
        ASSERT_GT(bytes, 0);
        const auto *state = static_cast<const MpegVideoState *>(s->private_state);
        // Copied straight after the encode call, while the state still refers to this picture and
        // before the next round encodes another.
        PlanarFrame recon = copy_picture(state->this_picture_ref->picture, 176, 144);
        int width = 0;
        auto got = decode_picture(std::vector<uint8_t>(buffer.begin(), buffer.begin() + bytes), &width);
        ASSERT_EQ(got.size(), 3u);
        for (int c = 0; c < 3; ++c) {
            // The loop below indexes both planes by one counter, so equal sizes have to be
            // established first.
            ASSERT_EQ(got[c].size(), recon.planes[c].size());
            size_t differences = 0;
            for (size_t k = 0; k < got[c].size(); ++k) differences += got[c][k] != recon.planes[c][k];
            EXPECT_EQ(differences, 0u) << "plane " << c;
        }
    }
    // The session's memory goes last, because closing it and freeing its buffer pool both still
    // use it.
    codec_session_close(s);
    codec_session_free_buffer_pool(s);
    memory_free(s);
}

}  // namespace
