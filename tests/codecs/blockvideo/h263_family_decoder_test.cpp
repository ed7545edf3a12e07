// The H.263-family decoder driver on streams xvidcore makes in the run: the
// drain of truncated input, the packed second picture across a size change,
// consumed counts of whole and skipped pictures, headers from extra data only,
// and the picture order with and without B-pictures.
#include <gtest/gtest.h>
#include <xvid.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/codec_calls.h"
#include "codec/codec_registry.h"
#include "codec/codec_session.h"
#include "codec/picture_pool.h"
#include "codec/codec_util.h"
#include "codec/media_enums.h"
#include "codec/parser.h"
#include "codecs/blockvideo/h263_stream_helpers.h"
#include "codecs/blockvideo/h263_tables.h"
#include "codecs/blockvideo/mpeg_video_state.h"
#include "codecs/blockvideo/xvid_helpers.h"
#include "codecs/codec_list.h"
#include "util/memory.h"

namespace {

using Packets = std::vector<std::vector<uint8_t>>;

XvidSettings settings(int width, int height, int frames, int bframes, int global_flags = 0) {
    XvidSettings s;
    s.width = width;
    s.height = height;
    s.frames = frames;
    s.max_bframes = bframes;
    s.global_flags = global_flags;
    s.vol_flags = XVID_VOL_QUARTERPEL;
    return s;
}

XvidStream encode(const XvidSettings &s) {
    XvidStream stream;
    std::string error;
    EXPECT_TRUE(xvid_encode(s, &stream, &error)) << error;
    return stream;
}

std::vector<PlanarFrame> reference_decode(const Packets &packets) {
    std::vector<PlanarFrame> frames;
    std::string error;
    EXPECT_TRUE(xvid_decode(packets, &frames, &error)) << error;
    return frames;
}

// One open "mpeg4" decoder session; every call's consumed count is checked
// against the input it was given.
struct Decoder {
    CodecSession *session = nullptr;
    std::vector<PlanarFrame> frames;
    std::vector<int> consumed;  // per call with input

    explicit Decoder(uint32_t flags = 0, const std::vector<uint8_t> *extra = nullptr, const char *name = "mpeg4",
                     uint32_t tag = 0) {
        codec_layer_register_all();
        const Codec *codec = codec_registry_find_decoder_by_name(name);
        session = codec_session_alloc_for_type(MediaType::Video);
        if (!codec || !session) return;
        session->flags |= flags;
        session->codec_tag = tag;
        if (extra) {
            // Exactly the header bytes: no padding behind them.
            session->extra_data = const_cast<uint8_t *>(extra->data());
            session->extra_data_size = int(extra->size());
        }
        if (codec_session_open(session, codec) < 0) {
            memory_free(session);
            session = nullptr;
        }
    }
    ~Decoder() {
        if (!session) return;
        (void)codec_session_close(session);
        memory_free(session);
    }
    bool ok() const { return session != nullptr; }

    // Feeds bytes until all are taken, as a caller of whole packets or of
    // arbitrary pieces does.
    void feed(const uint8_t *data, int size) {
        std::vector<uint8_t> padded(data, data + size);
        padded.resize(size_t(size) + PARSER_INPUT_PADDING, 0);
        int offset = 0;
        for (int calls = 0; offset < size && calls < 64; calls++) {
            Picture picture{};
            int got = 0;
            const int used = codec_session_decode_video(session, &picture, &got, padded.data() + offset, size - offset);
            if (got) frames.push_back(copy_picture(picture, session->width, session->height));
            consumed.push_back(used);
            EXPECT_GE(used, -1);  // -1: refused
            EXPECT_LE(used, size - offset);
            // Nothing taken but a picture given: the picture ended in bytes
            // held from before, and this input comes next.
            if (used < 0 || (used == 0 && !got)) break;
            offset += used;
        }
    }
    void feed(const std::vector<uint8_t> &packet) { feed(packet.data(), int(packet.size())); }
    void drain() {
        for (int i = 0; i < 8; i++) {
            Picture picture{};
            int got = 0;
            (void)codec_session_decode_video(session, &picture, &got, nullptr, 0);
            if (!got) break;
            frames.push_back(copy_picture(picture, session->width, session->height));
        }
    }
};

void expect_same_pictures(const std::vector<PlanarFrame> &ours, const std::vector<PlanarFrame> &reference) {
    ASSERT_EQ(ours.size(), reference.size());
    for (size_t i = 0; i < ours.size(); i++) {
        ASSERT_EQ(ours[i].width, reference[i].width) << "picture " << i;
        ASSERT_EQ(ours[i].height, reference[i].height) << "picture " << i;
        EXPECT_GE(planar_psnr(ours[i], reference[i]), 45.0) << "picture " << i;
    }
}

// Truncated input: the stream arrives in pieces that cut pictures anywhere;
// the frame assembler joins them, and the drain decodes the picture it still
// holds at the end (it used to be dropped, as was the delayed reference behind it).
TEST(H263FamilyDecoderTest, TruncatedPiecesDecodeEveryPictureAndTheDrainGivesTheLast) {
    const XvidStream stream = encode(settings(176, 144, 20, 2));
    const std::vector<PlanarFrame> reference = reference_decode(stream.packets);
    for (int piece : {1000, 333, 4096}) {
        SCOPED_TRACE(piece);
        Decoder d(CodecFlag::Truncated);
        ASSERT_TRUE(d.ok());
        const std::vector<uint8_t> &es = stream.elementary;
        for (size_t at = 0; at < es.size(); at += size_t(piece))
            d.feed(es.data() + at, int(std::min(es.size() - at, size_t(piece))));
        d.drain();
        expect_same_pictures(d.frames, reference);
    }
}

// The same for H.263: pictures of intra and inter macroblocks with coded
// blocks, cut into pieces, decode as the whole pictures do.
TEST(H263FamilyDecoderTest, TruncatedH263PiecesDecodeEveryPicture) {
    std::vector<uint8_t> stream;
    Packets pictures;
    for (int index = 0; index < 6; index++) {
        H263StreamWriter w;
        H263PictureSpec spec;
        spec.format = 1;  // 128x96
        spec.temporal_reference = index;
        spec.inter = index % 3 != 0;
        w.picture_header(spec);
        for (int mb = 0; mb < 48; mb++) {
            if (!spec.inter) {
                w.intra_mcbpc(false, 0);
                w.cbpy(mb % 16, true);
                for (int b = 0; b < 6; b++) {
                    w.intra_dc(17 + 2 * ((mb * 7 + b * 13 + index) % 110));
                    if (b < 4 && (((mb % 16) >> (3 - b)) & 1)) w.coefficient(true, b, mb % 2 ? 2 : -3);
                }
            } else if ((mb + index) % 3 == 0) {
                w.cod(true);
            } else {
                w.cod(false);
                w.inter_mcbpc(H263MacroblockMode::Inter, 0);
                w.cbpy(0, false);
                w.mvd(mb % 3 - 1);
                w.mvd(0);
            }
        }
        pictures.push_back(w.finish());
        stream.insert(stream.end(), pictures.back().begin(), pictures.back().end());
    }
    Decoder whole(0, nullptr, "h263");
    ASSERT_TRUE(whole.ok());
    for (const auto &p : pictures) whole.feed(p);
    ASSERT_EQ(whole.frames.size(), pictures.size());
    for (int piece : {100, 37}) {
        SCOPED_TRACE(piece);
        Decoder d(CodecFlag::Truncated, nullptr, "h263");
        ASSERT_TRUE(d.ok());
        for (size_t at = 0; at < stream.size(); at += size_t(piece))
            d.feed(stream.data() + at, int(std::min(stream.size() - at, size_t(piece))));
        d.drain();
        ASSERT_EQ(d.frames.size(), whole.frames.size());
        for (size_t i = 0; i < d.frames.size(); i++) EXPECT_EQ(planar_psnr(d.frames[i], whole.frames[i]), 99) << i;
    }
}

// A Flash H.263 intra picture of 64x48 flat blocks; a height of 0 makes its header one to refuse.
std::vector<uint8_t> flash_intra_picture(int height) {
    H263StreamWriter w;
    w.bits(17, 1);
    w.bits(5, 1);  // version
    w.bits(8, 0);
    w.bits(3, 0);  // size in 8 bits each
    w.bits(8, 64);
    w.bits(8, uint32_t(height));
    w.bits(2, 0);  // intra
    w.bits(1, 0);
    w.bits(5, 6);
    w.bits(1, 0);
    for (int mb = 0; mb < 12; mb++) {
        w.intra_mcbpc(false, 0);
        w.cbpy(0, true);
        for (int b = 0; b < 6; b++) w.intra_dc(20 + 17 * ((mb + b) % 12));
    }
    return w.finish();
}

// A refused header must not leave its size in the state: the next
// allocation (after a flush) would take it while the session's pictures keep
// the old one, and the tables and the planes would disagree.
TEST(H263FamilyDecoderTest, RefusedHeaderKeepsTheSizeOfTheDecodedPictures) {
    Decoder d(0, nullptr, "flv");
    ASSERT_TRUE(d.ok());
    const std::vector<uint8_t> good = flash_intra_picture(48), refused = flash_intra_picture(0);
    d.feed(good);
    ASSERT_EQ(d.frames.size(), 1u);
    d.feed(refused);
    EXPECT_EQ(d.consumed.back(), -1);
    const auto *state = static_cast<const MpegVideoState *>(d.session->private_state);
    EXPECT_EQ(state->width, 64);
    EXPECT_EQ(state->height, 48);
    codec_session_flush(d.session);
    d.feed(good);
    ASSERT_EQ(d.frames.size(), 2u);
    EXPECT_EQ(planar_psnr(d.frames[0], d.frames[1]), 99);
}

// Producers named only by the four-character code (the stream's user data
// removed): an XviD tag of unknown build gets every XviD workaround and the
// padding evidence that tolerates bits left at picture ends; a DivX tag counts only
// without object-layer control values, which xvidcore writes; other tags
// change nothing.
TEST(H263FamilyDecoderTest, TagsNameTheProducerWhenTheStreamDoesNot) {
    XvidSettings plain = settings(176, 144, 4, 0);
    plain.vol_flags = 0;
    XvidStream stream = encode(plain);
    std::vector<uint8_t> &first = stream.packets[0];
    for (size_t k = 0; k + 3 < first.size(); k++) {
        if (first[k] || first[k + 1] || first[k + 2] != 1 || first[k + 3] != 0xB2) continue;
        size_t end = k + 4;
        while (end + 2 < first.size() && (first[end] || first[end + 1] || first[end + 2] != 1)) end++;
        first.erase(first.begin() + ptrdiff_t(k), first.begin() + ptrdiff_t(end));
        break;
    }
    const uint32_t xvid_bits = EncoderDefect::QuarterSampleChroma | EncoderDefect::EdgePosition | EncoderDefect::DcClip;
    struct TagCase {
        const char *tag;
        uint32_t bits;
        bool padding;
    };
    for (const TagCase &c : {TagCase{"XVID", xvid_bits, true}, TagCase{"xvid", xvid_bits, true},
                             TagCase{"XVIX", xvid_bits | EncoderDefect::XvidInterlace, true}, TagCase{"DIVX", 0, false},
                             TagCase{"MP4V", 0, false}}) {
        SCOPED_TRACE(c.tag);
        const uint32_t tag = uint32_t(uint8_t(c.tag[0])) | uint32_t(uint8_t(c.tag[1])) << 8 |
                             uint32_t(uint8_t(c.tag[2])) << 16 | uint32_t(uint8_t(c.tag[3])) << 24;
        Decoder d(0, nullptr, "mpeg4", tag);
        ASSERT_TRUE(d.ok());
        for (const auto &p : stream.packets) d.feed(p);
        const auto *state = static_cast<const MpegVideoState *>(d.session->private_state);
        const uint32_t named = EncoderDefect::XvidInterlace | xvid_bits | EncoderDefect::DirectBlockSize |
                               EncoderDefect::FieldChromaHalfSample;
        EXPECT_EQ(state->workaround_flags & named, c.bits);
        // The evidence that tolerates bits left at a picture's end (judged
        // only where a picture ends before its slice says so).
        EXPECT_EQ(state->slice_padding_evidence > 0x3FFF0000, c.padding);
        EXPECT_EQ(d.frames.size(), stream.packets.size());
    }
}

// Two packed streams of different sizes, the first cut right after a packet
// that carries two pictures. The second stream's first packet is read while
// the first stream's B-picture is decoded in its place, so its header (with
// the new size) is decoded from the pending bytes: the release for the new
// size must keep them, or that key picture is lost.
TEST(H263FamilyDecoderTest, PackedPendingPictureSurvivesASizeChange) {
    const XvidStream first = encode(settings(176, 144, 10, 2, XVID_GLOBAL_PACKED));
    const XvidStream second = encode(settings(128, 96, 10, 2, XVID_GLOBAL_PACKED));
    // Cut the first stream after its last packet holding two picture starts.
    size_t cut = 0;
    for (size_t i = 0; i < first.packets.size(); i++) {
        const auto &p = first.packets[i];
        int starts = 0;
        for (size_t k = 0; k + 3 < p.size(); k++)
            starts += p[k] == 0 && p[k + 1] == 0 && p[k + 2] == 1 && p[k + 3] == 0xB6;
        if (starts == 2) cut = i + 1;
    }
    ASSERT_GT(cut, 1u);
    Decoder d;
    ASSERT_TRUE(d.ok());
    for (size_t i = 0; i < cut; i++) d.feed(first.packets[i]);
    for (const auto &p : second.packets) d.feed(p);
    d.drain();

    std::vector<PlanarFrame> ours_second;
    for (const PlanarFrame &f : d.frames)
        if (f.width == 128) ours_second.push_back(f);
    expect_same_pictures(ours_second, reference_decode(second.packets));
}

// A parser on the same session takes a new layer's size into the session
// before the decoder sees that layer: the decoder still makes its pictures
// again at the new size (it used to keep the old tables and write past them).
TEST(H263FamilyDecoderTest, SizeTakenIntoTheSessionAheadOfTheDecoderStillRebuildsIt) {
    const XvidStream first = encode(settings(176, 144, 6, 0));
    const XvidStream second = encode(settings(80, 480, 6, 0));
    Decoder d;
    ASSERT_TRUE(d.ok());
    for (const auto &p : first.packets) d.feed(p);
    codec_session_set_dimensions(d.session, 80, 480);
    for (const auto &p : second.packets) d.feed(p);
    d.drain();
    std::vector<PlanarFrame> ours_second;
    for (const PlanarFrame &f : d.frames)
        if (f.width == 80) ours_second.push_back(f);
    expect_same_pictures(ours_second, reference_decode(second.packets));
}

// A P-picture with fewer bits than macroblocks has lost most of itself: it is
// left out (its packet used up), not concealed whole, and decoding goes on.
TEST(H263FamilyDecoderTest, PictureShorterThanItsMacroblocksIsLeftOut) {
    const XvidStream stream = encode(settings(176, 144, 3, 0));
    ASSERT_GE(stream.packets.size(), 3u);
    Decoder d;
    ASSERT_TRUE(d.ok());
    d.feed(stream.packets[0]);
    const size_t after_intra = d.frames.size();
    // The P-VOP's header and a few bytes: far fewer bits than its 99 macroblocks.
    const std::vector<uint8_t> cut(stream.packets[1].begin(), stream.packets[1].begin() + 10);
    d.feed(cut);
    EXPECT_EQ(d.frames.size(), after_intra);
    ASSERT_FALSE(d.consumed.empty());
    EXPECT_EQ(d.consumed.back(), int(cut.size()));
    d.feed(stream.packets[2]);
    d.drain();
    ASSERT_GT(d.frames.size(), after_intra);
    EXPECT_EQ(d.frames.back().width, 176);
}

// A skipped picture is consumed whole: a caller that feeds the rest of a
// packet back must not get the picture's macroblock data as a new picture.
TEST(H263FamilyDecoderTest, SkippedPicturesConsumeTheirWholePacket) {
    const XvidStream stream = encode(settings(176, 144, 16, 2));
    const std::vector<PlanarFrame> reference = reference_decode(stream.packets);
    struct SkipCase {
        int urgency, discard;
    };
    for (const SkipCase c : {SkipCase{1, 0}, SkipCase{0, 8}}) {
        Decoder d;
        ASSERT_TRUE(d.ok());
        d.session->decode_urgency = c.urgency;
        d.session->picture_discard_level = c.discard;
        for (const auto &p : stream.packets) {
            const size_t calls = d.consumed.size();
            d.feed(p);
            ASSERT_EQ(d.consumed.size(), calls + 1) << "a packet was taken in pieces";
            EXPECT_EQ(d.consumed.back(), int(p.size()));
        }
        d.drain();
        // Every picture that is not a B-picture, in order: the references of
        // xvidcore's display-order decode.
        size_t matched = 0;
        for (const PlanarFrame &f : reference)
            if (matched < d.frames.size() && planar_psnr(f, d.frames[matched]) >= 45.0) matched++;
        EXPECT_EQ(matched, d.frames.size());
        EXPECT_LT(d.frames.size(), reference.size());
        EXPECT_GE(d.frames.size(), reference.size() / 3);
    }
}

// Intra-only and discard-all settings: only key pictures, then nothing.
TEST(H263FamilyDecoderTest, DiscardLevelsKeepKeyPicturesOrNothing) {
    XvidSettings s = settings(176, 144, 12, 0);
    s.key_interval = 4;
    const XvidStream stream = encode(s);
    size_t key_pictures = 0;
    for (const auto &p : stream.packets)
        for (size_t k = 0; k + 4 < p.size(); k++)
            if (p[k] == 0 && p[k + 1] == 0 && p[k + 2] == 1 && p[k + 3] == 0xB6) {
                key_pictures += (p[k + 4] >> 6) == 0;
                break;
            }
    ASSERT_GE(key_pictures, 3u);
    for (const int discard : {32, 48}) {
        Decoder d;
        ASSERT_TRUE(d.ok());
        d.session->picture_discard_level = discard;
        for (const auto &p : stream.packets) d.feed(p);
        d.drain();
        EXPECT_EQ(d.frames.size(), discard == 32 ? key_pictures : 0u) << discard;
    }
}

// The stream headers only in the session's extra data (as MP4 and AVI carry
// them), exactly sized: the pictures decode as from the whole stream.
TEST(H263FamilyDecoderTest, HeadersFromExtraDataOnly) {
    const XvidStream stream = encode(settings(176, 144, 12, 2));
    const std::vector<PlanarFrame> reference = reference_decode(stream.packets);
    Packets packets = stream.packets;
    std::vector<uint8_t> &first = packets[0];
    size_t vop = 0;
    while (vop + 3 < first.size() &&
           !(first[vop] == 0 && first[vop + 1] == 0 && first[vop + 2] == 1 && first[vop + 3] == 0xB6))
        vop++;
    ASSERT_LT(vop + 3, first.size());
    const std::vector<uint8_t> extra(first.begin(), first.begin() + ptrdiff_t(vop));
    first.erase(first.begin(), first.begin() + ptrdiff_t(vop));
    const std::vector<uint8_t> extra_before = extra;
    {
        Decoder d(0, &extra);
        ASSERT_TRUE(d.ok());
        for (const auto &p : packets) d.feed(p);
        d.drain();
        expect_same_pictures(d.frames, reference);
    }
    EXPECT_EQ(extra, extra_before);
}

// Display order: with B-pictures the first call returns nothing and the last
// reference comes from the drain; a second drain gives nothing more.
TEST(H263FamilyDecoderTest, ReorderedOutputAndDrain) {
    for (const int bframes : {0, 2}) {
        SCOPED_TRACE(bframes);
        const XvidStream stream = encode(settings(176, 144, 10, bframes));
        const std::vector<PlanarFrame> reference = reference_decode(stream.packets);
        Decoder d;
        ASSERT_TRUE(d.ok());
        d.feed(stream.packets[0]);
        EXPECT_EQ(d.frames.size(), bframes ? 0u : 1u);
        for (size_t i = 1; i < stream.packets.size(); i++) d.feed(stream.packets[i]);
        d.drain();
        expect_same_pictures(d.frames, reference);
        Picture picture{};
        int got = 0;
        EXPECT_EQ(codec_session_decode_video(d.session, &picture, &got, nullptr, 0), 0);
        EXPECT_EQ(got, 0);
    }
}

}  // namespace
