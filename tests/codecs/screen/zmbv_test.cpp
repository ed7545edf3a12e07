// ZMBV: streams written here from the format's description (every pixel
// format, stored and zlib payloads, several block sizes, vectors reaching
// outside the picture, XOR corrections, palette changes) decode to the
// pictures they were made from; damaged, cut and oversized payloads are
// refused; our encoder round-trips bit-exactly and keeps its stream intact
// when a frame fails.
#include <gtest/gtest.h>

#include <random>

#include "codec/codec_id.h"
#include "codec/pixel_layout.h"
#include "zlibscreen_helpers.h"

namespace {

using namespace zscreen;

// Format 4 holds one palette index per pixel, format 8 four bytes, and the 16-bit formats 5 and 6
// two; the writer and expected_rgb both step through frames by this size.
int format_bytes(int format) { return format == 4 ? 1 : format == 8 ? 4 : 2; }

// The RGB24 picture a frame of the format stands for, by the format's table.
Image expected_rgb(const Bytes &frame, int format, const uint8_t *palette, int w, int h) {
    Image im;
    im.width = w, im.height = h, im.layout = PixelLayout::Rgb24, im.bytes_per_pixel = 3;
    const int bpp = format_bytes(format);
    for (int i = 0; i < w * h; i++) {
        const uint8_t *p = &frame[size_t(i) * bpp];
        uint8_t r, g, b;
        // The little-endian 16-bit value is needed for formats 5 and 6 alone; with other pixel
        // sizes v stays 0 and is not read.
        const unsigned v = bpp == 2 ? p[0] | unsigned(p[1]) << 8 : 0;
        if (format == 4) {
            r = palette[3 * p[0]], g = palette[3 * p[0] + 1], b = palette[3 * p[0] + 2];
        } else if (format == 5) {
            // Each 5-bit field ends at bit 7 of its byte with the low three bits zero, and the top
            // bit of the pixel is masked away. 0x1234 gives r 32, g 136, b 160; the cast to
            // uint8_t drops what v << 3 pushes above blue.
            r = uint8_t((v & 0x7C00) >> 7), g = uint8_t((v & 0x3E0) >> 2), b = uint8_t(v << 3);
        } else if (format == 6) {
            // Green has six bits here, so it is widened by two places instead of three: 0x1234
            // gives r 16, g 68, b 160.
            r = uint8_t((v & 0xF800) >> 8), g = uint8_t((v & 0x7E0) >> 3), b = uint8_t(v << 3);
        } else {
            // 32-bit pixels store blue first; the fourth byte has no effect on the picture.
            r = p[2], g = p[1], b = p[0];
        }
        im.pixels.insert(im.pixels.end(), {r, g, b});
    }
    return im;
}

// Writes ZMBV packets from pictures in the stream's pixel format.
struct ZmbvWriter {
    ZmbvWriter(int format_, int compression_, int bw_, int bh_, int w_, int h_)
        : format(format_), compression(compression_), bw(bw_), bh(bh_), w(w_), h(h_) {}
    int format, compression, bw, bh, w, h;
    // One deflate stream runs through the packets from key frame to key frame, so compressed
    // packets must be decoded in the order they were written.
    SyncDeflater deflater{9};
    // The last frame written, in the stream's own pixel format. inter() predicts from it, so key()
    // has to run first or a test has to fill it by hand.
    Bytes previous;
    // The palette in force after the latest packet, as RGB triples. Tests hand it to expected_rgb
    // after each packet.
    uint8_t palette[768] = {};
    // The fixed seed makes every run choose the same vectors. Copying the generator into another
    // writer makes that one choose the same vectors too.
    std::mt19937 rng{5};

    int bpp() const { return format_bytes(format); }

    // The header stays outside the deflate stream; the payload alone is compressed and ends in a
    // sync flush, so the decoder can unpack it without waiting for the next packet. Neither
    // previous nor palette changes here, which lets tests send hand-made payloads without moving
    // the reference frame.
    Bytes finish(Bytes header, const Bytes &payload) {
        const Bytes body = compression ? deflater.flush(payload) : payload;
        header.insert(header.end(), body.begin(), body.end());
        return header;
    }

    // The payload is the 768-byte palette (format 4 only) followed by the raw pixels. Other
    // formats never read new_palette, so it may be null for them.
    Bytes key(const Bytes &frame, const uint8_t *new_palette) {
        Bytes payload;
        if (format == 4) {
            std::copy(new_palette, new_palette + 768, palette);
            payload.assign(palette, palette + 768);
        }
        payload.insert(payload.end(), frame.begin(), frame.end());
        previous = frame;
        // The reset has to come before finish() compresses the payload: a key frame starts a new
        // zlib stream, and back references into older packets would make it undecodable on its
        // own.
        if (compression) deflater.reset();
        // The seven header bytes are the key flag, version 0 and 1, compression, pixel format,
        // block width and block height. An inter frame has the flag byte alone.
        return finish({1, 0, 1, uint8_t(compression), uint8_t(format), uint8_t(bw), uint8_t(bh)}, payload);
    }

    // Random vectors (now and then far outside the picture), corrections
    // where the moved block differs, and sometimes a needless one.
    Bytes inter(const Bytes &frame, const uint8_t *palette_xor) {
        Bytes payload;
        uint8_t flags = 0;
        if (format == 4 && palette_xor) {
            flags = 2;
            payload.assign(palette_xor, palette_xor + 768);
            // Applying the same XOR to the writer's copy keeps it equal to what the decoder should
            // hold after this packet.
            for (int i = 0; i < 768; i++) palette[i] ^= palette_xor[i];
        }
        // Rounded up, so partial blocks at the right and bottom count too: a width of 17 with
        // 16-pixel blocks gives 2 across.
        const int across = (w + bw - 1) / bw, down = (h + bh - 1) / bh;
        const size_t table_at = payload.size();
        // Two bytes per block, padded to a multiple of four: three blocks need 6 bytes and take 8.
        // The corrections start after the padding, so leaving it out would shift them all.
        payload.resize(table_at + ((2 * across * down + 3) & ~3), 0);
        // Corrections are gathered apart from the table because they follow the whole of it, in
        // block order.
        Bytes corrections;
        const int b = bpp();
        for (int by = 0; by < down; by++)
            for (int bx = 0; bx < across; bx++) {
                const int x = bx * bw, y = by * bh;
                // Blocks at the right and bottom edges are cut to the picture, and their
                // corrections cover just the pixels that exist.
                const int rows = std::min(bh, h - y), cols = std::min(bw, w - x);
                const unsigned pick = rng() % 8;
                int dx = int(rng() % 7) - 3, dy = int(rng() % 7) - 3;
                // -64 and 63 are the ends of what a signed 7-bit vector can hold; in the small
                // test pictures they point outside the previous frame.
                if (pick == 0) dx = -64, dy = 63;
                if (pick == 1) dx = dy = 0;
                Bytes xr;
                bool differs = false;
                for (int r = 0; r < rows; r++)
                    for (int j = 0; j < cols; j++) {
                        const int sx = x + j + dx, sy = y + r + dy;
                        for (int k = 0; k < b; k++) {
                            // A source pixel outside the previous frame counts as zero, so its
                            // correction is the new pixel itself. The test is made per pixel,
                            // since a block can lie partly outside.
                            const uint8_t moved =
                                sx < 0 || sx >= w || sy < 0 || sy >= h ? 0 : previous[(size_t(sy) * w + sx) * b + k];
                            const uint8_t v = frame[(size_t(y + r) * w + x + j) * b + k] ^ moved;
                            differs |= v != 0;
                            xr.push_back(v);
                        }
                    }
                // Pick 2 sends corrections even when they are all zero, which the decoder has to
                // accept and consume like others.
                const bool flag = differs || pick == 2;
                // The vector fills the upper seven bits and the correction flag bit 0: dx -3 with
                // corrections is -6 + 1 = -5, stored as 0xFB. The second byte has dy in the same
                // place.
                payload[table_at + 2 * (by * across + bx)] = uint8_t(dx * 2 + (flag ? 1 : 0));
                // Bit 0 of the second byte announces nothing in this stream; pick 3 sets it, and
                // the picture must come out the same.
                payload[table_at + 2 * (by * across + bx) + 1] = uint8_t(dy * 2 + (pick == 3 ? 1 : 0));
                // A block without the flag adds no bytes, so a decoder that misreads one flag
                // would take the corrections of later blocks from the wrong place.
                if (flag) corrections.insert(corrections.end(), xr.begin(), xr.end());
            }
        payload.insert(payload.end(), corrections.begin(), corrections.end());
        // The reference moves on only after every block has been predicted from the old frame.
        previous = frame;
        return finish({flags}, payload);
    }
};

// Pictures in the format: screen-like content that moves from frame to frame.
Bytes make_frame(int format, int w, int h, unsigned seed) {
    // Formats 5 and 6 both start from Rgb555 pictures; their bytes are simply read as the format
    // in use.
    const int layout = format == 4 ? PixelLayout::Palette8 : format == 8 ? PixelLayout::Argb32 : PixelLayout::Rgb555;
    // Seeds 2, 5, 8 and so on give noise, which motion vectors predict badly and which therefore
    // needs many corrections.
    Image im = make_image(layout, w, h, seed, seed % 3 == 2 ? Content::Noise : Content::Screen);
    // Odd offsets are the high bytes of little-endian pixels. Seed 1 XORs them with 0x91 and so
    // flips bit 15, which format 5 must ignore; seed 0 leaves them alone.
    if (format == 6 || format == 5)  // every 16-bit value, the top bit too
        for (size_t i = 1; i < im.pixels.size(); i += 2) im.pixels[i] ^= uint8_t(seed * 0x91);
    return im.pixels;
}

void make_palette(uint8_t *p, unsigned seed) {
    // The red bytes of neighbouring entries differ by 3 * 37 = 111, modulo 256. As 111 is odd, no
    // two of the 256 entries share a red value, and a wrong index shows as a wrong colour.
    for (int i = 0; i < 768; i++) p[i] = uint8_t(i * 37 + seed * 11);
}

TEST(ZmbvDecoder, WrittenStreamsOfEveryFormatAndBlockSizeDecode) {
    const int formats[] = {4, 5, 6, 8};
    // 1x1 gives every pixel its own vector, 3x5 leaves partial blocks at the edges, and 255x7 is
    // wider than any of the pictures: on 70x33 it makes 1 x 5 blocks, a table of 10 bytes padded
    // to 12.
    const int blocks[][2] = {{16, 16}, {8, 4}, {3, 5}, {1, 1}, {255, 7}};
    const int sizes[][2] = {{1, 1}, {17, 13}, {70, 33}};
    for (int format : formats)
        for (int compression : {0, 1})
            for (auto &bs : blocks)
                for (auto &sz : sizes) {
                    const int w = sz[0], h = sz[1];
                    SCOPED_TRACE(testing::Message() << "format " << format << " compression " << compression
                                                    << " block " << bs[0] << "x" << bs[1] << " size " << w << "x" << h);
                    ZmbvWriter wr{format, compression, bs[0], bs[1], w, h};
                    std::vector<Bytes> packets;
                    std::vector<Image> expected;
                    uint8_t palette[768];
                    // Frames 0 and 4 are key frames, the second with a new palette; frame 2
                    // carries a palette change, which inter() ignores unless the format is 4.
                    for (unsigned i = 0; i < 6; i++) {
                        const Bytes frame = make_frame(format, w, h, i);
                        if (i == 0 || i == 4) {
                            make_palette(palette, i);
                            packets.push_back(wr.key(frame, palette));
                        } else {
                            uint8_t change[768] = {};
                            // Steps of five bytes land on red, blue and green in turn (entry 0,
                            // entry 1, entry 3), so single channels change as well as whole
                            // tables.
                            if (i == 2)
                                for (int k = 0; k < 768; k += 5) change[k] = uint8_t(k + 1);
                            packets.push_back(wr.inter(frame, i == 2 ? change : nullptr));
                        }
                        // This must follow the key() or inter() call, which brings wr.palette up
                        // to date for this frame.
                        expected.push_back(expected_rgb(frame, format, wr.palette, w, h));
                    }
                    DecodeOptions o;
                    o.codec_id = CodecIdentifier::Zmbv, o.width = w, o.height = h;
                    const Decoded d = decode(o, packets);
                    ASSERT_EQ(d.error, "");
                    ASSERT_EQ(d.frames.size(), expected.size());
                    EXPECT_EQ(d.layout, PixelLayout::Rgb24);
                    for (size_t i = 0; i < expected.size(); i++) {
                        // A decoded packet reports its full length as consumed, header included.
                        EXPECT_EQ(d.results[i], int(packets[i].size()));
                        EXPECT_EQ(compare(expected[i], d.frames[i]), "") << "frame " << i;
                        EXPECT_EQ(d.key[i], i == 0 || i == 4);
                    }
                }
}

DecodeOptions options(int w, int h) {
    DecodeOptions o;
    o.codec_id = CodecIdentifier::Zmbv, o.width = w, o.height = h;
    return o;
}

TEST(ZmbvDecoder, SixteenBitPixelsWidenByShiftingAlone) {
    for (int format : {5, 6}) {
        ZmbvWriter wr{format, 0, 16, 16, 2, 1};
        // 0x7FFF and 0xFFFF: the largest of each.
        const Bytes frame = format == 5 ? Bytes{0xFF, 0x7F, 0xFF, 0x7F} : Bytes{0xFF, 0xFF, 0xFF, 0xFF};
        const Decoded d = decode(options(2, 1), {wr.key(frame, nullptr)});
        ASSERT_EQ(d.frames.size(), 1u);
        // The wanted bytes are written out here, independent of expected_rgb. Five set bits
        // shifted up by three give 248 and six shifted by two give 252; filling the low bits by
        // repetition would give 255.
        const Bytes want = format == 5 ? Bytes{248, 248, 248, 248, 248, 248} : Bytes{248, 252, 248, 248, 252, 248};
        EXPECT_EQ(d.frames[0].pixels, want) << format;
    }
}

// For tests that care about the return values alone: a packet's size when decoded, -1 when
// refused, 0 for an empty packet.
std::vector<int> results_of(const std::vector<Bytes> &packets, int w, int h) {
    DecodeOptions o;
    o.codec_id = CodecIdentifier::Zmbv, o.width = w, o.height = h;
    return decode(o, packets).results;
}

TEST(ZmbvDecoder, FramesThatCannotBeDecodedAreRefused) {
    const int w = 20, h = 10;
    uint8_t palette[768];
    make_palette(palette, 1);
    const Bytes frame = make_frame(4, w, h, 1);
    {
        SCOPED_TRACE("an inter frame before any key frame");
        ZmbvWriter wr{4, 1, 16, 16, w, h};
        // inter() reads the previous frame, which key() would normally have set. The packet itself
        // is well formed; what the decoder lacks is a key frame.
        wr.previous.assign(frame.size(), 0);
        EXPECT_EQ(results_of({wr.inter(frame, nullptr)}, w, h), std::vector<int>{-1});
    }
    {
        SCOPED_TRACE("a 24-bit key frame, then inter frames until the next key frame");
        ZmbvWriter wr{4, 1, 16, 16, w, h};
        std::vector<Bytes> p = {wr.key(frame, palette), wr.inter(frame, nullptr)};
        Bytes bad = p[0];
        // Byte 4 of the header is the pixel format. The packet is a copy, so the writer's deflate
        // stream is not touched and the inter frame after it is an intact continuation, yet it has
        // to be refused because the latest key frame was.
        bad[4] = 7;
        p.push_back(bad);
        p.push_back(wr.inter(frame, nullptr));
        p.push_back(wr.key(frame, palette));
        p.push_back(wr.inter(frame, nullptr));
        const std::vector<int> want = {int(p[0].size()), int(p[1].size()), -1, -1, int(p[4].size()), int(p[5].size())};
        EXPECT_EQ(results_of(p, w, h), want);
    }
    for (const auto &header : std::vector<Bytes>{{1, 1, 1, 1, 4, 16, 16},  // version 1.1
                                                 {1, 0, 1, 2, 4, 16, 16},  // compression 2
                                                 {1, 0, 1, 1, 4, 0, 16},   // no block width
                                                 {1, 0, 1, 1, 4, 16, 0},   // no block height
                                                 {1, 0, 1, 1, 4}}) {       // cut header
        SCOPED_TRACE(testing::Message() << "key header " << int(header[3]) << " " << int(header.back()));
        Bytes packet = header;
        packet.resize(packet.size() + 800 + w * h, 0);
        EXPECT_EQ(results_of({packet}, w, h), std::vector<int>{-1});
    }
    EXPECT_EQ(results_of({Bytes{}}, w, h), std::vector<int>{0});  // empty: nothing to decode
}

// A stored payload longer than any frame would have run past the work
// buffer.
TEST(ZmbvDecoder, OversizedStoredPayloadIsRefused) {
    const int w = 2, h = 2;
    // The limit for this size is (4 * 2 + 1020) * (2 + 64) = 67848 bytes. The packet also has 7
    // header bytes, which do not count towards it.
    const int work = (4 * w + 1020) * (h + 64);
    Bytes packet = {1, 0, 1, 0, 4, 16, 16};
    packet.resize(packet.size() + work + 5000, 0x11);
    EXPECT_EQ(results_of({packet}, w, h), std::vector<int>{-1});
    // The largest payload that fits is accepted.
    packet.resize(7 + work);
    // A 2x2 picture of format 4 needs 768 + 4 payload bytes; the surplus up to the limit is passed
    // over and still counted as consumed.
    EXPECT_EQ(results_of({packet}, w, h), std::vector<int>{int(packet.size())});
}

// Payloads shorter than their pictures, vector tables or corrections were
// read past their end.
TEST(ZmbvDecoder, ShortPayloadsAreRefusedAndThePreviousFrameStays) {
    const int w = 40, h = 20;
    uint8_t palette[768];
    make_palette(palette, 3);
    for (int compression : {0, 1}) {
        SCOPED_TRACE(compression);
        // Seeds 2 and 5 make noise, so the inter frames to f1 and f2 carry corrections rather than
        // vectors alone.
        const Bytes f0 = make_frame(4, w, h, 0), f1 = make_frame(4, w, h, 2), f2 = make_frame(4, w, h, 5);
        {
            // Key frame one pixel short.
            ZmbvWriter wr{4, compression, 16, 16, w, h};
            // Built by hand and passed to finish(), since key() would write the full frame: 768 +
            // 799 bytes where 768 + 800 are needed.
            Bytes key_payload(palette, palette + 768);
            key_payload.insert(key_payload.end(), f0.begin(), f0.end() - 1);
            const Bytes packet = wr.finish({1, 0, 1, uint8_t(compression), 4, 16, 16}, key_payload);
            EXPECT_EQ(results_of({packet}, w, h), std::vector<int>{-1});
        }
        // Inter frames cut in the corrections and in the vector table, each
        // a complete zlib flush of its own.
        for (size_t keep : {size_t(20), size_t(2)}) {
            // A picture of 40x20 has 3 x 2 blocks and a table of 12 bytes. Keeping 20 bytes leaves
            // the table and 8 bytes of corrections; keeping 2 leaves a single vector.
            ZmbvWriter wr{4, compression, 16, 16, w, h};
            ZmbvWriter shadow{4, compression, 16, 16, w, h};
            std::vector<Bytes> p = {wr.key(f0, palette)};
            shadow.key(f0, palette);
            // The whole inter frame's payload, uncompressed, from a stored twin.
            ZmbvWriter stored{4, 0, 16, 16, w, h};
            // The twin needs the same key frame first, because inter() predicts from it, and the
            // same generator state, so that it picks the vectors wr would pick.
            stored.key(f0, palette);
            stored.rng = wr.rng;
            Bytes whole = stored.inter(f1, nullptr);
            // The flag byte belongs to the header, and finish() adds it again below.
            whole.erase(whole.begin());
            const Bytes cut(whole.begin(), whole.begin() + long(std::min(keep, whole.size())));
            // The cut is made before compression, so the zlib data is intact and the refusal has
            // to come from the length of the unpacked payload.
            p.push_back(wr.finish({0}, cut));
            const std::vector<int> r = results_of(p, w, h);
            ASSERT_EQ(r.size(), 2u);
            EXPECT_EQ(r[1], -1) << "kept " << keep;
        }
        // After a refused inter frame, the next one is decoded against the
        // last good frame.
        ZmbvWriter wr{4, compression, 16, 16, w, h};
        std::vector<Bytes> p = {wr.key(f0, palette)};
        // Ten bytes are fewer than the 12-byte table. The compressed case goes through wr's own
        // deflater, because the next packet continues that stream; wr.previous stays f0 either
        // way.
        p.push_back(compression ? wr.finish({0}, Bytes(10, 0)) : Bytes{0, 0, 0});
        p.push_back(wr.inter(f2, nullptr));
        DecodeOptions o;
        o.codec_id = CodecIdentifier::Zmbv, o.width = w, o.height = h;
        const Decoded d = decode(o, p);
        ASSERT_EQ(d.results.size(), 3u);
        EXPECT_EQ(d.results[1], -1);
        ASSERT_EQ(d.frames.size(), 2u);
        // The refused packet gives no picture, so frames[1] belongs to the third packet. It
        // matches only if the decoder kept f0 as its reference.
        EXPECT_EQ(compare(d.frames[1], expected_rgb(f2, 4, palette, w, h)), "");
    }
}

// The inflate result was not looked at: damaged zlib data gave a picture of
// whatever the work buffer held.
TEST(ZmbvDecoder, DamagedZlibDataIsRefusedUntilTheNextKeyFrame) {
    const int w = 33, h = 17;
    uint8_t palette[768];
    make_palette(palette, 4);
    for (bool tail_only : {false, true}) {
        SCOPED_TRACE(tail_only ? "a whole payload, then an invalid block" : "damaged throughout");
        ZmbvWriter wr{4, 1, 16, 16, w, h};
        std::vector<Bytes> p = {wr.key(make_frame(4, w, h, 0), palette)};
        Bytes damaged = wr.inter(make_frame(4, w, h, 1), nullptr);
        // In the tail case the payload unpacks completely before the error, so the length looks
        // right and the inflate result alone reveals the damage. The other case starts at index 1
        // to leave the flag byte valid.
        if (tail_only)
            damaged.insert(damaged.end(), {0xFF, 0xFF});  // a final block of the reserved type
        else
            for (size_t i = 1; i < damaged.size(); i++) damaged[i] = uint8_t(0xFF - i);
        p.push_back(damaged);
        // This packet is intact but continues a zlib stream the decoder has lost, and its
        // reference frame was never decoded. The key frame after it starts both afresh.
        p.push_back(wr.inter(make_frame(4, w, h, 2), nullptr));
        const Bytes f3 = make_frame(4, w, h, 3);
        p.push_back(wr.key(f3, palette));
        const Decoded d = decode(options(w, h), p);
        const std::vector<int> want = {int(p[0].size()), -1, -1, int(p[3].size())};
        EXPECT_EQ(d.results, want);
        ASSERT_EQ(d.frames.size(), 2u);
        EXPECT_EQ(compare(d.frames[1], expected_rgb(f3, 4, palette, w, h)), "");
    }
}

// ------------------------------------------------------------ encoder

Stream encode_zmbv(int w, int h, const std::vector<Image> &frames, int min_key_interval = 25, int range = 0,
                   std::vector<int> out_sizes = {}) {
    EncodeOptions o;
    o.name = "zmbv", o.layout = PixelLayout::Palette8, o.width = w, o.height = h;
    o.min_key_interval = min_key_interval, o.motion_range = range, o.out_sizes = out_sizes;
    return encode(o, frames);
}

// ASSERT macros return from this helper only; the calling test carries on after a failure here.
void expect_round_trip(int w, int h, const std::vector<Image> &frames, const Stream &s) {
    ASSERT_EQ(s.error, "");
    ASSERT_FALSE(s.overran);
    DecodeOptions o;
    o.codec_id = CodecIdentifier::Zmbv, o.width = w, o.height = h;
    // Packets of failed frames are left out, and which maps the rest back to their source
    // pictures. The remaining packets must form a decodable stream by themselves.
    std::vector<Bytes> good;
    std::vector<size_t> which;
    for (size_t i = 0; i < s.packets.size(); i++)
        if (s.results[i] > 0) good.push_back(s.packets[i]), which.push_back(i);
    const Decoded d = decode(o, good);
    ASSERT_EQ(d.frames.size(), good.size());
    for (size_t k = 0; k < good.size(); k++)
        EXPECT_EQ(compare(to_rgb24(frames[which[k]]), d.frames[k]), "") << "frame " << which[k];
}

TEST(ZmbvEncoder, RoundTripsBitExactlyOverSizesAndContents) {
    const int sizes[][2] = {{1, 1}, {17, 13}, {16, 16}, {330, 190}, {640, 480}};
    for (auto &sz : sizes)
        for (Content content : {Content::Screen, Content::Natural}) {
            SCOPED_TRACE(testing::Message() << sz[0] << "x" << sz[1] << " content " << int(content));
            std::vector<Image> frames;
            for (unsigned i = 0; i < 5; i++)
                frames.push_back(make_image(PixelLayout::Palette8, sz[0], sz[1], i, content));
            // With an interval of 3, frames 0 and 3 of the five are key frames, so both kinds are
            // covered at each size.
            expect_round_trip(sz[0], sz[1], frames, encode_zmbv(sz[0], sz[1], frames, 3));
        }
}

struct Unpacked {
    std::vector<uint8_t> flags;
    std::vector<Bytes> payloads;
};

// Undoes the zlib layer of an encoder's stream so tests can look at tables and corrections. It
// reads the first byte of every packet, so the stream must not contain failed, empty ones.
Unpacked unpack(const Stream &s) {
    Unpacked u;
    SyncInflater inflater;
    for (const Bytes &p : s.packets) {
        u.flags.push_back(p[0]);
        const size_t header = (p[0] & 1) ? 7 : 1;
        // Key frames start a new zlib stream; inter frames continue the current one and need the
        // inflater's history.
        if (p[0] & 1) inflater.reset();
        u.payloads.push_back(inflater.inflate(Bytes(p.begin() + long(header), p.end())));
    }
    return u;
}

TEST(ZmbvEncoder, PacketsFollowTheFormat) {
    const int w = 50, h = 40;  // 4 x 3 blocks, a table of 24 bytes
    Image a = make_image(PixelLayout::Palette8, w, h, 1, Content::Noise);
    // b: a moved 3 right and 2 down, everything else the same colour.
    Image b = a;
    // Pixel (x, y) of b comes from (x - 3, y - 2) of a, clamped, so the first columns and rows
    // repeat the edge of a.
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            b.pixels[size_t(y) * w + x] = a.pixels[size_t(std::max(0, y - 2)) * w + std::max(0, x - 3)];
    Image c = b;
    // Entry 7 changes by 0x10 in red, 0x20 in green and 0x30 in blue, while the pixel indices stay
    // those of b.
    c.palette[7] ^= 0x00102030;
    const Stream s = encode_zmbv(w, h, {a, a, b, c}, 10);
    ASSERT_EQ(s.error, "");
    const Bytes key_header = {1, 0, 1, 1, 4, 16, 16};
    EXPECT_EQ(Bytes(s.packets[0].begin(), s.packets[0].begin() + 7), key_header);
    const Unpacked u = unpack(s);
    ASSERT_EQ(u.payloads[0].size(), 768u + w * h);
    EXPECT_EQ(u.payloads[0][3 * 7], uint8_t(a.palette[7] >> 16));
    // Unchanged: flag 0, a zero table and nothing else.
    EXPECT_EQ(u.flags[1], 0);
    EXPECT_EQ(u.payloads[1], Bytes(24, 0));
    // The middle block (16, 16) is found 3 left and 2 up, exactly.
    EXPECT_EQ(u.flags[2], 0);
    // Row 1, column 1 of a table four blocks wide is entry 5, at byte 10. Vectors -3 and -2 are
    // stored as 0xFA and 0xFC, with bit 0 clear because the match is exact and needs no
    // corrections.
    const size_t middle = 2 * (1 * 4 + 1);
    EXPECT_EQ(u.payloads[2][middle], uint8_t(-3 * 2));
    EXPECT_EQ(u.payloads[2][middle + 1], uint8_t(-2 * 2));
    // A palette change: flag 2 and the 768-byte XOR first.
    EXPECT_EQ(u.flags[3], 2);
    ASSERT_GE(u.payloads[3].size(), 768u + 24);
    // Bytes 21, 22 and 23 belong to entry 7 and hold 0x10, 0x20 and 0x30; the rest of the palette
    // XOR is zero.
    for (int i = 0; i < 768; i++) EXPECT_EQ(u.payloads[3][i], i / 3 == 7 ? uint8_t(0x10 + 0x10 * (i % 3)) : 0) << i;
    EXPECT_EQ(Bytes(u.payloads[3].begin() + 768, u.payloads[3].end()), Bytes(24, 0));
    expect_round_trip(w, h, {a, a, b, c}, s);
}

TEST(ZmbvEncoder, OneBlockRowHasNoSearchRows) {
    const int w = 40, h = 16;
    const Image a = make_image(PixelLayout::Palette8, w, h, 0);
    Image b = a;
    for (int y = 0; y < h; y++)
        for (int x = 16; x < 32; x++) b.pixels[size_t(y) * w + x] ^= uint8_t(x + y);  // the middle block changes
    const Stream s = encode_zmbv(w, h, {a, b});
    const Unpacked u = unpack(s);
    const Bytes table(u.payloads[1].begin(), u.payloads[1].begin() + 8);
    // Three blocks take 6 bytes, padded to 8. Byte 2 belongs to the middle block: vector 0 with
    // the correction flag set. Its 16 x 16 XOR bytes follow the table, and the unchanged blocks
    // add nothing.
    EXPECT_EQ(table, (Bytes{0, 0, 1, 0, 0, 0, 0, 0}));
    EXPECT_EQ(u.payloads[1].size(), 8u + 16 * 16);
    expect_round_trip(w, h, {a, b}, s);
}

TEST(ZmbvEncoder, KeyFramesFallOnTheKeyInterval) {
    const int w = 20, h = 20;
    std::vector<Image> frames;
    for (unsigned i = 0; i < 9; i++) frames.push_back(make_image(PixelLayout::Palette8, w, h, i));
    const Stream every4 = encode_zmbv(w, h, frames, 4);
    // An interval of 0 leaves the first frame as the only key frame.
    const Stream once = encode_zmbv(w, h, frames, 0);
    for (size_t i = 0; i < frames.size(); i++) {
        EXPECT_EQ(every4.key[i], i % 4 == 0) << i;
        EXPECT_EQ(every4.packets[i][0] & 1, i % 4 == 0) << i;
        EXPECT_EQ(once.key[i], i == 0) << i;
    }
    expect_round_trip(w, h, frames, every4);
}

// Vectors hold -64..63: a wider search would have stored displacements the
// decoder reads as others.
TEST(ZmbvEncoder, WideSearchRangesKeepVectorsInTheirSevenBits) {
    const int w = 300, h = 120;
    Image a = make_image(PixelLayout::Palette8, w, h, 2, Content::Noise);
    Image b = a;  // a moved 100 left: the best match lies beyond 63
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) b.pixels[size_t(y) * w + x] = a.pixels[size_t(y) * w + std::min(w - 1, x + 100)];
    // The true displacement is +100. Doubled to 200 in one signed byte it would read back as -56,
    // a vector of -28, and the round trip would fail.
    const Stream s = encode_zmbv(w, h, {a, b}, 25, 127);
    expect_round_trip(w, h, {a, b}, s);
}

// The caller's room was never compared with the packet, and a failed frame
// had already advanced the encoder: later packets did not decode.
TEST(ZmbvEncoder, AFrameWithoutRoomFailsAndTheStreamGoesOn) {
    const int w = 200, h = 150;
    std::vector<Image> frames;
    for (unsigned i = 0; i < 7; i++)
        frames.push_back(make_image(PixelLayout::Palette8, w, h, i, i % 3 == 0 ? Content::Noise : Content::Screen));
    // Frame 0 (a key frame) and frame 3 (an inter frame of noise) get too
    // little room; 1 then becomes the key frame.
    const Stream s = encode_zmbv(w, h, frames, 25, 0, {2000, 0, 0, 2000, 0, 0, 0});
    ASSERT_EQ(s.results.size(), frames.size());
    EXPECT_FALSE(s.overran);
    EXPECT_EQ(s.results[0], -1);
    EXPECT_EQ(s.results[3], -1);
    // The failed frame 0 does not count as sent, so the next one must be a key frame for a decoder
    // to start from.
    EXPECT_EQ(s.key[1], 1);
    EXPECT_EQ(s.key[2], 0);
    // Losing an inter frame forces no key frame: frame 4 is predicted from frame 2, the last one
    // delivered, and the round trip checks that the zlib stream also goes on from there.
    EXPECT_EQ(s.key[4], 0);
    expect_round_trip(w, h, frames, s);
}

TEST(ZmbvEncoder, CompressionLevelAboveNineIsRefused) {
    EncodeOptions o;
    o.name = "zmbv", o.layout = PixelLayout::Palette8, o.width = 8, o.height = 8, o.compression_level = 10;
    EXPECT_EQ(encode(o, {}).error, "open failed");
    // With the level back at its default, the layout is now what gets refused, as the encoder
    // takes palette pictures.
    o.layout = PixelLayout::Rgb24, o.compression_level = -1;
    EXPECT_EQ(encode(o, {}).error, "open failed");
}

}  // namespace
