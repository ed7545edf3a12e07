// LCL: frames written here from the format's description (every image
// type, MSZH and zlib, stored, one and two parts, left prediction) decode to
// the BGR24 pictures the description gives; lengths that pass the packet
// and short stored frames are refused; our zlib encoder round-trips.
#include <gtest/gtest.h>

#include <random>

#include "codec/codec_id.h"
#include "codec/pixel_layout.h"
#include "codecs/screen/lcl.h"
#include "zlibscreen_helpers.h"

namespace {

using namespace zscreen;

// Types 3 and 5 fall to the default: three bytes for every two pixels, with the pixel count halved
// first, rounding down. So 17x13 gives 221 / 2 = 110 pairs and 330 bytes, and 1x1 gives 0, a size
// the callers have to skip.
int64_t frame_bytes(int type, int w, int h) {
    switch (type) {
    case 0:
    case 2: return int64_t(w) * h * 3;
    case 1:
    case 4: return int64_t(w) * h * 2;
    default: return (int64_t(w) * h / 2) * 3;
    }
}

uint8_t clamp_byte(int64_t v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

// Fixed-point conversion with 20 fraction bits: y is scaled by 2^20, u and v by ready-scaled
// factors, and 524288 is half a unit, so the shift rounds to nearest. With y 100 and u 10 blue is
// 100 + 17.72, stored as 118. The sums are 64-bit and can leave 0..255 on either side, hence the
// clamp before narrowing.
void bgr(uint8_t *o, int y, int u, int v) {
    o[0] = clamp_byte(((int64_t(y) << 20) + 1858076LL * u + 524288) >> 20);
    o[1] = clamp_byte(((int64_t(y) << 20) - 360857LL * u - 748830LL * v + 524288) >> 20);
    o[2] = clamp_byte(((int64_t(y) << 20) + 1470103LL * v + 524288) >> 20);
}

// A picture together with a mask of the pixels the frame data really covers. Columns or rows left
// over after the last whole group have no bytes in the frame, so nothing can be demanded of them.
struct Expected {
    Image picture;
    std::vector<bool> written;  // per pixel
};

// The picture an unpacked frame stands for, by the description: rows one
// after another from the bottom, whole groups only.
Expected expected_picture(const Bytes &f, int type, int w, int h) {
    Expected e;
    e.picture.width = w, e.picture.height = h, e.picture.layout = PixelLayout::Bgr24, e.picture.bytes_per_pixel = 3;
    e.picture.pixels.assign(size_t(w) * h * 3, 0);
    e.written.assign(size_t(w) * h, false);
    size_t s = 0;
    // Takes y counted from the top, as the picture is stored; the callers do the bottom-up turn.
    auto put = [&](int x, int y, int Y, int U, int V) {
        bgr(&e.picture.pixels[(size_t(y) * w + x) * 3], Y, U, V);
        e.written[size_t(y) * w + x] = true;
    };
    // Chroma bytes are signed: 0x80 reads as -128, while luma is taken unsigned straight from f.
    auto sb = [&](size_t i) { return int(int8_t(f[i])); };
    // Type 5 handles two picture rows per step, so an odd height leaves its last row out: h 13
    // gives 6 steps and picture row 12 stays unmarked.
    for (int r = 0; r < (type == 5 ? h / 2 : h); r++) {
        const int y = h - 1 - r;
        switch (type) {
        // Type 2 is BGR already, so its bytes are copied without conversion.
        case 2:
            for (int x = 0; x < w; x++, s += 3) {
                std::copy(&f[s], &f[s] + 3, &e.picture.pixels[(size_t(y) * w + x) * 3]);
                e.written[size_t(y) * w + x] = true;
            }
            break;
        case 0:
            for (int x = 0; x < w; x++, s += 3) put(x, y, f[s], sb(s + 1), sb(s + 2));
            break;
        // Eight bytes for four pixels: four Y, two U, two V. k / 2 gives pixels 0 and 1 the first
        // chroma pair and pixels 2 and 3 the second. With w 17 there are four groups and column 16
        // stays unmarked. s moves by whole groups only, so the next row's data follows directly
        // with no padding.
        case 1:
            for (int g = 0; g < w / 4; g++, s += 8)
                for (int k = 0; k < 4; k++) put(4 * g + k, y, f[s + k], sb(s + 4 + k / 2), sb(s + 6 + k / 2));
            break;
        // Six bytes for four pixels: four Y, then one U and one V shared by all four.
        case 3:
            for (int g = 0; g < w / 4; g++, s += 6)
                for (int k = 0; k < 4; k++) put(4 * g + k, y, f[s + k], sb(s + 4), sb(s + 5));
            break;
        // Four bytes for two pixels: two Y, then their shared U and V.
        case 4:
            for (int g = 0; g < w / 2; g++, s += 4)
                for (int k = 0; k < 2; k++) put(2 * g + k, y, f[s + k], sb(s + 2), sb(s + 3));
            break;
        case 5: {
            // Each group is a 2x2 block whose lower row comes first. With h 10, step 0 covers rows
            // 9 and 8 and step 4 rows 1 and 0. Both rows share the group's single U and V.
            const int lower = 2 * (h / 2 - 1 - r) + 1, upper = lower - 1;
            for (int g = 0; g < w / 2; g++, s += 6) {
                put(2 * g, lower, f[s], sb(s + 4), sb(s + 5));
                put(2 * g + 1, lower, f[s + 1], sb(s + 4), sb(s + 5));
                put(2 * g, upper, f[s + 2], sb(s + 4), sb(s + 5));
                put(2 * g + 1, upper, f[s + 3], sb(s + 4), sb(s + 5));
            }
            break;
        }
        }
    }
    return e;
}

// Returns an empty string on a match, otherwise a description of the first difference. The size
// check has to come first, because the index arithmetic below takes the expected width and three
// packed bytes per pixel for both pictures.
std::string compare_written(const Expected &e, const Image &got) {
    if (got.width != e.picture.width || got.height != e.picture.height) return "sizes differ";
    for (size_t i = 0; i < e.written.size(); i++)
        if (e.written[i])
            for (int k = 0; k < 3; k++)
                if (got.pixels[3 * i + k] != e.picture.pixels[3 * i + k])
                    return "differs at x " + std::to_string(i % got.width) + " y " + std::to_string(i / got.width);
    return "";
}

// An unpacked frame: smooth rows with steps and noise, so runs, matches
// and every value occur.
Bytes make_unpacked(int64_t size, unsigned seed) {
    Bytes f(static_cast<size_t>(size));
    std::mt19937 rng(seed);
    // The pattern repeats every 120 bytes: 80 bytes of ramp, then 40 of noise. In the ramp a value
    // holds for three bytes and each index divisible by 7 is raised by 90: with seed 1, byte 6 is
    // 4 and byte 7 is 94. The generator is seeded, so a failing case can be repeated exactly.
    for (size_t i = 0; i < f.size(); i++)
        f[i] = (i / 40) % 3 == 2 ? uint8_t(rng()) : uint8_t((i / 3) * (seed + 1) + (i % 7 == 0 ? 90 : 0));
    return f;
}

// The left prediction the decoder undoes: each byte stored as running -
// byte, the byte becoming the running value.
Bytes predict(const Bytes &f, int type, int w, int h) {
    // Starting from a copy matters: bytes that belong to no whole group are never listed below and
    // must stay as they are.
    Bytes p = f;
    // Differences are taken from f, not from p, so each step sees the true previous value. The
    // values 10, 12 become 246, 254; undoing it gives 0 - 246 = 10 and 10 - 254 = 12, modulo 256.
    // Each call starts again from 0.
    auto run = [&](std::vector<size_t> positions) {
        uint8_t running = 0;
        for (size_t i : positions) {
            p[i] = uint8_t(running - f[i]);
            running = f[i];
        }
    };
    std::vector<size_t> a, b, u, v;
    // Each of the four lists is predicted on its own, then emptied, so no running value is carried
    // into the next row. The loops below call this in their increment, once a row's positions are
    // complete.
    auto flush = [&] {
        run(a), run(b), run(u), run(v);
        a.clear(), b.clear(), u.clear(), v.clear();
    };
    switch (type) {
    case 5:
        for (int r = 0; r < h / 2; r++, flush())
            for (int g = 0; g < w / 2; g++) {
                // A step covers two picture rows, hence the stride of 3 * w bytes. The two luma
                // rows go to separate lists, a and b, so each is predicted along its own row.
                const size_t s = size_t(r) * 3 * w + 6 * g;
                a.insert(a.end(), {s, s + 1}), b.insert(b.end(), {s + 2, s + 3}), u.push_back(s + 4),
                    v.push_back(s + 5);
            }
        break;
    case 4:
        for (int r = 0; r < h; r++, flush())
            for (int g = 0; g < w / 2; g++) {
                const size_t s = size_t(r) * 2 * w + 4 * g;
                a.insert(a.end(), {s, s + 1}), u.push_back(s + 2), v.push_back(s + 3);
            }
        break;
    case 3:
        for (int r = 0; r < h; r++, flush())
            for (int g = 0; g < w / 4; g++) {
                // The pixel count before the row is halved and rounded down, then multiplied by 3.
                // With w 17 the rows start at 0, 24 and 51, while their groups cover 24 bytes
                // each, so a gap can open between rows.
                const size_t s = size_t(int64_t(r) * w / 2) * 3 + 6 * g;
                a.insert(a.end(), {s, s + 1, s + 2, s + 3}), u.push_back(s + 4), v.push_back(s + 5);
            }
        break;
    case 1:
        for (int r = 0; r < h; r++, flush())
            for (int g = 0; g < w / 4; g++) {
                // Rows start a full 2 * w bytes apart: 34 for w 17, of which the four groups cover
                // 32. The last two bytes of such a row are not predicted.
                const size_t s = size_t(r) * 2 * w + 8 * g;
                a.insert(a.end(), {s, s + 1, s + 2, s + 3}), u.insert(u.end(), {s + 4, s + 5}),
                    v.insert(v.end(), {s + 6, s + 7});
            }
        break;
    // Here the first pixel of a row is stored as it is and prediction begins at x = 1. U and V
    // form one 16-bit number with U as the low byte, so a borrow passes from U into V: from U 0, V
    // 1 to U 1, V 0 the difference is 0x0100 - 0x0001 = 0x00FF, stored as FF 00. Two separate byte
    // differences would give FF 01.
    case 0:
        for (int r = 0; r < h; r++) {
            const size_t s = size_t(r) * 3 * w;
            unsigned y = f[s], uv = f[s + 1] | unsigned(f[s + 2]) << 8;
            for (int x = 1; x < w; x++) {
                const size_t q = s + 3 * size_t(x);
                const unsigned cy = f[q], cuv = f[q + 1] | unsigned(f[q + 2]) << 8;
                p[q] = uint8_t(y - cy);
                const unsigned d = (uv - cuv) & 0xFFFF;
                p[q + 1] = uint8_t(d), p[q + 2] = uint8_t(d >> 8);
                y = cy, uv = cuv;
            }
        }
        break;
    // Type 2 comes back unchanged, so the predicted case expects the plain picture from it even
    // with the prediction flag set.
    default: break;
    }
    return p;
}

// MSZH from its description: greedy back-references (4..128 bytes in steps
// of 4, offsets to 2047), else 4 literals. Sizes are multiples of 4.
Bytes mszh_pack(const Bytes &f) {
    Bytes out;
    // An index rather than a pointer, since out may reallocate while the eight items of a control
    // byte are being added.
    size_t control_at = 0;
    int bit = 8;
    for (size_t p = 0; p < f.size();) {
        // One control byte announces eight items, top bit first. Starting with bit at 8 opens the
        // first one, and empty input opens none.
        if (bit == 8) {
            control_at = out.size();
            out.push_back(0);
            bit = 0;
        }
        size_t best = 0, best_offset = 0;
        // The offset never exceeds p, so a reference cannot start before the output. A match may
        // run into bytes it produces itself: offset 1 repeats the last byte. Only a strictly
        // longer match replaces the best one, so the nearest offset wins a tie.
        for (size_t off = 1; off <= std::min<size_t>(p, 2047); off++) {
            size_t n = 0;
            while (n < 128 && p + n < f.size() && f[p + n] == f[p + n - off]) n++;
            n = n / 4 * 4;
            if (n > best) best = n, best_offset = off;
        }
        if (best >= 4) {
            out[control_at] |= uint8_t(0x80 >> bit);
            // The second byte holds length / 4 - 1 in its top five bits and the offset's high
            // three bits below. Length 8 at offset 300 gives 0x2C, then 1 << 3 | 1 = 9. Length 128
            // at offset 2047 fills both bytes with 0xFF.
            const unsigned b1 = unsigned((best - 4) / 4) << 3 | unsigned(best_offset >> 8);
            out.push_back(uint8_t(best_offset)), out.push_back(uint8_t(b1));
            p += best;
        } else {
            // Takes four bytes without looking at what is left, which is why the input length has
            // to be a multiple of 4.
            out.insert(out.end(), f.begin() + long(p), f.begin() + long(p + 4));
            p += 4;
        }
        bit++;
    }
    return out;
}

// The eight bytes of set-up data: image type at 4, compression at 5, flags at 6. A compression of
// -1 is stored as 0xFF.
Bytes extra(int type, int compression, int flags, int check) {
    return {4, 0, 0, 0, uint8_t(type), uint8_t(compression), uint8_t(flags), uint8_t(check)};
}

// Little-endian, lowest byte first.
void put32(Bytes &b, uint32_t v) {
    for (int k = 0; k < 4; k++) b.push_back(uint8_t(v >> (8 * k)));
}

Decoded decode_lcl(int codec_id, int w, int h, const Bytes &extra_data, const std::vector<Bytes> &packets) {
    DecodeOptions o;
    o.codec_id = codec_id, o.width = w, o.height = h, o.extra_data = extra_data;
    return decode(o, packets);
}

enum class Kind { Mszh, MszhStored, MszhTwoParts, Zlib, ZlibPredicted, ZlibTwoParts, ZlibStoredRgb };

TEST(LclDecoder, WrittenFramesOfEveryImageTypeAndPackingDecode) {
    const int sizes[][2] = {{4, 4}, {20, 10}, {64, 48}, {1, 1}, {17, 13}, {6, 5}};
    for (int type = 0; type < 6; type++)
        for (Kind kind : {Kind::Mszh, Kind::MszhStored, Kind::MszhTwoParts, Kind::Zlib, Kind::ZlibPredicted,
                          Kind::ZlibTwoParts, Kind::ZlibStoredRgb})
            for (auto &sz : sizes) {
                const int w = sz[0], h = sz[1];
                const int64_t size = frame_bytes(type, w, h);
                const bool mszh = kind == Kind::Mszh || kind == Kind::MszhStored || kind == Kind::MszhTwoParts;
                // mszh_pack needs multiples of 4, and in two parts each half does, so the whole
                // must divide by 8. Type 2 at 17x13 is 663 bytes and runs only stored or through
                // zlib.
                if ((kind == Kind::Mszh && size % 4) || (kind == Kind::MszhTwoParts && size % 8)) continue;
                // Size 0 comes from types 3 and 5 at 1x1. An odd size cannot be cut into the two
                // equal halves used here.
                if (size == 0 || (kind == Kind::ZlibTwoParts && size % 2)) continue;
                if (kind == Kind::ZlibStoredRgb && type != 2) continue;
                SCOPED_TRACE(testing::Message() << "type " << type << " kind " << int(kind) << " " << w << "x" << h);
                const Bytes f = make_unpacked(size, unsigned(type * 10 + w));
                Bytes packet;
                int compression = mszh ? 0 : 6, flags = 0;
                switch (kind) {
                case Kind::Mszh: packet = mszh_pack(f); break;
                case Kind::MszhStored: packet = f, compression = 1; break;
                case Kind::Zlib: packet = zlib_compress(f); break;
                case Kind::ZlibPredicted: packet = zlib_compress(predict(f, type, w, h)), flags = 4; break;
                case Kind::ZlibStoredRgb: packet = f, compression = -1; break;
                case Kind::MszhTwoParts:
                case Kind::ZlibTwoParts: {
                    // Flag 1 marks two parts. The packet opens with the packed and the unpacked
                    // length of part one, then both parts follow. Part two's length is not
                    // written: it is whatever remains of the packet.
                    flags = 1;
                    const size_t n = f.size() / 2;
                    const Bytes a(f.begin(), f.begin() + long(n)), b(f.begin() + long(n), f.end());
                    const Bytes pa = mszh ? mszh_pack(a) : zlib_compress(a),
                                pb = mszh ? mszh_pack(b) : zlib_compress(b);
                    put32(packet, uint32_t(pa.size()));
                    put32(packet, uint32_t(n));
                    packet.insert(packet.end(), pa.begin(), pa.end());
                    packet.insert(packet.end(), pb.begin(), pb.end());
                    break;
                }
                }
                const int id = mszh ? CodecIdentifier::LclMszh : CodecIdentifier::LclZlib;
                // The same packet is sent twice, so anything left behind by the first frame would
                // show up in the second.
                const Decoded d = decode_lcl(id, w, h, extra(type, compression, flags, mszh ? 1 : 3), {packet, packet});
                ASSERT_EQ(d.error, "");
                ASSERT_EQ(d.frames.size(), 2u) << "results " << d.results[0];
                EXPECT_EQ(d.layout, PixelLayout::Bgr24);
                const Expected e = expected_picture(f, type, w, h);
                EXPECT_EQ(compare_written(e, d.frames[0]), "");
                EXPECT_EQ(compare_written(e, d.frames[1]), "");
            }
}

TEST(LclDecoder, ConversionClampsAtBothEnds) {
    // One 1:1:1 pixel Y 255, U 127, V 0 and one Y 0, U 0, V -128.
    const Bytes f = {255, 127, 0, 0, 0, 0x80};
    const Decoded d = decode_lcl(CodecIdentifier::LclMszh, 2, 1, extra(0, 1, 0, 1), {f});
    ASSERT_EQ(d.frames.size(), 1u);
    // 255 + 1.772 * 127 is about 480, cut to 255.
    EXPECT_EQ(d.frames[0].pixels[0], 255);  // B of the first pixel
    // Byte 5 is pixel 1, channel 2: 1.402 * -128 is about -179, cut to 0.
    EXPECT_EQ(d.frames[0].pixels[5], 0);    // R of the second
}

TEST(LclDecoder, StoredRgbIsShownOnlyAtTheExactSize) {
    const int w = 5, h = 3;
    const Bytes f = make_unpacked(w * h * 3, 9);
    const Expected e = expected_picture(f, 2, w, h);
    // The exact size is the picture itself; anything else is inflated.
    Decoded d = decode_lcl(CodecIdentifier::LclZlib, w, h, extra(2, -1, 0, 3), {f, zlib_compress(f)});
    // Both packets go through one set-up: 45 raw bytes match 5 * 3 * 3 and are taken as they are,
    // while the compressed one has another length and is inflated.
    ASSERT_EQ(d.frames.size(), 2u);
    EXPECT_EQ(compare_written(e, d.frames[0]), "");
    EXPECT_EQ(compare_written(e, d.frames[1]), "");
    Bytes longer = f;
    // At 46 bytes the frame is treated as zlib data and fails at the header: its first byte is 90,
    // or 0x5A, whose low four bits are 10 where zlib needs 8.
    longer.push_back(0);
    d = decode_lcl(CodecIdentifier::LclZlib, w, h, extra(2, -1, 0, 3), {longer});
    EXPECT_EQ(d.results, std::vector<int>{-1});
}

TEST(LclMszh, BackReferencesRepeatAndStopAtTheEnds) {
    uint8_t out[32] = {};
    // Literals "abcd", then offset 1 length 8: d eight times.
    const Bytes repeat = {0x40, 'a', 'b', 'c', 'd', 1, (8 / 4 - 1) << 3};
    // Control 0x40 is binary 01000000: the first item is a literal, the second a reference. The
    // result counts the bytes written, 4 + 8 = 12.
    EXPECT_EQ(lcl_mszh_unpack(repeat.data(), int(repeat.size()), out, out + 32), 12);
    EXPECT_EQ(std::string(out, out + 12), "abcddddddddd");
    // The same with room for 6: the reference is cut to the room.
    EXPECT_EQ(lcl_mszh_unpack(repeat.data(), int(repeat.size()), out, out + 6), 6);
    // A literal that does not fit ends the unpacking.
    EXPECT_EQ(lcl_mszh_unpack(repeat.data(), int(repeat.size()), out, out + 3), 0);
    // A reference before the start of the output ends it too.
    const Bytes before = {0x40, 'a', 'b', 'c', 'd', 9, 0};
    // Offset 9 with only 4 bytes written has no source. The literal before it still counts, so the
    // result is 4 and not an error.
    EXPECT_EQ(lcl_mszh_unpack(before.data(), int(before.size()), out, out + 32), 4);
    // Cut input: a reference missing its second byte.
    EXPECT_EQ(lcl_mszh_unpack(repeat.data(), int(repeat.size()) - 1, out, out + 32), 4);
}

TEST(LclDecoder, MismatchedPartsAndSizesAreRefused) {
    const int w = 8, h = 4;
    const Bytes f = make_unpacked(frame_bytes(2, w, h), 3);
    const size_t n = f.size() / 2;
    // Part two is 4 bytes short: 44 instead of 48. Part one and the header agree with each other,
    // so only the total gives the mismatch away.
    const Bytes a(f.begin(), f.begin() + long(n)), b(f.begin() + long(n), f.end() - 4);
    Bytes packet;
    const Bytes pa = zlib_compress(a), pb = zlib_compress(b);
    put32(packet, uint32_t(pa.size()));
    put32(packet, uint32_t(n));
    packet.insert(packet.end(), pa.begin(), pa.end());
    packet.insert(packet.end(), pb.begin(), pb.end());
    EXPECT_EQ(decode_lcl(CodecIdentifier::LclZlib, w, h, extra(2, 6, 1, 3), {packet}).results, std::vector<int>{-1});
    // A single-part frame that unpacks short.
    const Bytes short_frame = zlib_compress(Bytes(f.begin(), f.end() - 1));
    EXPECT_EQ(decode_lcl(CodecIdentifier::LclZlib, w, h, extra(2, 6, 0, 3), {short_frame}).results,
              std::vector<int>{-1});
    // Damaged zlib data.
    Bytes damaged = zlib_compress(f);
    // Byte 2 is the first after zlib's two-byte header, so the header stays valid and the deflate
    // data itself is hit.
    damaged[2] ^= 0xFF;
    EXPECT_EQ(decode_lcl(CodecIdentifier::LclZlib, w, h, extra(2, 6, 0, 3), {damaged}).results, std::vector<int>{-1});
    // Set-up refusals: short extra data, unknown image type or compression.
    EXPECT_EQ(decode_lcl(CodecIdentifier::LclZlib, w, h, Bytes(7, 0), {}).error, "open failed");
    // Each value lies just past the accepted ones: type 6 after 0..5, compression 10 after zlib's
    // highest level 9, and 2 for MSZH, which uses 0 and 1. No packets are given, so the error can
    // only come from opening.
    EXPECT_EQ(decode_lcl(CodecIdentifier::LclZlib, w, h, extra(6, 6, 0, 3), {}).error, "open failed");
    EXPECT_EQ(decode_lcl(CodecIdentifier::LclZlib, w, h, extra(2, 10, 0, 3), {}).error, "open failed");
    EXPECT_EQ(decode_lcl(CodecIdentifier::LclMszh, w, h, extra(2, 2, 0, 1), {}).error, "open failed");
}

// The first part's length was not compared with the packet: part one was
// read past its end, part two from before or after it.
TEST(LclDecoder, FirstPartLongerThanThePacketIsRefused) {
    const int w = 8, h = 4;
    const Bytes f = make_unpacked(frame_bytes(2, w, h), 5);
    const size_t n = f.size() / 2;
    for (bool mszh : {true, false}) {
        const Bytes a(f.begin(), f.begin() + long(n));
        const Bytes pa = mszh ? mszh_pack(a) : zlib_compress(a);
        // The first length passes the packet by a small step, the second is close to the largest
        // signed 32-bit value, and the third is -8 when read as signed, which added to the 8-byte
        // header gives 0, the packet's own start.
        for (uint32_t declared : {uint32_t(pa.size() + 30), 0x7FFFFFF0u, 0xFFFFFFF8u}) {
            SCOPED_TRACE(testing::Message() << (mszh ? "mszh " : "zlib ") << declared);
            Bytes packet;
            put32(packet, declared);
            put32(packet, uint32_t(n));
            packet.insert(packet.end(), pa.begin(), pa.end());
            const int id = mszh ? CodecIdentifier::LclMszh : CodecIdentifier::LclZlib;
            EXPECT_EQ(decode_lcl(id, w, h, extra(2, mszh ? 0 : 6, 1, mszh ? 1 : 3), {packet}).results,
                      std::vector<int>{-1});
        }
        // A two-part packet of fewer than 8 bytes.
        const int id = mszh ? CodecIdentifier::LclMszh : CodecIdentifier::LclZlib;
        EXPECT_EQ(decode_lcl(id, w, h, extra(2, mszh ? 0 : 6, 1, mszh ? 1 : 3), {Bytes{1, 0, 0}}).results,
                  std::vector<int>{-1});
    }
}

// A stored MSZH frame shorter than the picture was converted from past the
// packet's end.
TEST(LclDecoder, ShortStoredMszhFrameIsRefused) {
    for (int type = 0; type < 6; type++) {
        const int w = 16, h = 8;
        const Bytes f = make_unpacked(frame_bytes(type, w, h), 1);
        const Bytes cut(f.begin(), f.end() - 1);
        const Decoded d = decode_lcl(CodecIdentifier::LclMszh, w, h, extra(type, 1, 0, 1), {cut, f});
        // The complete frame after the refused one must still decode and report its full size, so
        // a refusal does not end the session.
        EXPECT_EQ(d.results, (std::vector<int>{-1, int(f.size())})) << type;
    }
}

// ------------------------------------------------------------ encoder

Stream encode_lcl(int w, int h, const std::vector<Image> &frames, std::vector<int> out_sizes = {}) {
    EncodeOptions o;
    // out_sizes gives the output room for each frame; left empty, no room is prescribed.
    o.name = "zlib", o.layout = PixelLayout::Bgr24, o.width = w, o.height = h, o.out_sizes = out_sizes;
    return encode(o, frames);
}

TEST(LclEncoder, RoundTripsBitExactlyOverSizes) {
    const int sizes[][2] = {{1, 1}, {17, 13}, {330, 190}, {640, 480}};
    for (auto &sz : sizes)
        for (Content content : {Content::Screen, Content::Natural, Content::Noise}) {
            const int w = sz[0], h = sz[1];
            SCOPED_TRACE(testing::Message() << w << "x" << h << " content " << int(content));
            std::vector<Image> frames;
            for (unsigned i = 0; i < 2; i++) frames.push_back(make_image(PixelLayout::Bgr24, w, h, i, content));
            const Stream s = encode_lcl(w, h, frames);
            ASSERT_EQ(s.error, "");
            // Image type 2, level 6 and no flags: one part, no prediction.
            EXPECT_EQ(s.extra_data, extra(2, 6, 0, 3));
            EXPECT_EQ(s.bits_per_sample, 24);
            const Decoded d = decode_lcl(CodecIdentifier::LclZlib, w, h, s.extra_data, s.packets);
            ASSERT_EQ(d.frames.size(), frames.size());
            for (size_t i = 0; i < frames.size(); i++) {
                // Each frame is compressed on its own, so every packet is a key frame.
                EXPECT_EQ(s.key[i], 1);
                EXPECT_EQ(compare(frames[i], d.frames[i]), "") << i;
                // One zlib stream of the rows from the bottom up.
                Bytes rows;
                // Copies 3 * w bytes per row through row(y), so the expected stream holds pixels
                // only, whatever the distance between rows in the image.
                for (int y = h - 1; y >= 0; y--) rows.insert(rows.end(), frames[i].row(y), frames[i].row(y) + 3 * w);
                EXPECT_EQ(zlib_uncompress(s.packets[i], rows.size()), rows);
            }
        }
}

// The caller's room was not compared with the frame's length.
TEST(LclEncoder, AFrameWithoutRoomFails) {
    const int w = 64, h = 64;
    const std::vector<Image> frames = {make_image(PixelLayout::Bgr24, w, h, 1, Content::Noise),
                                       make_image(PixelLayout::Bgr24, w, h, 2, Content::Noise)};
    // A raw frame is 64 * 64 * 3 = 12288 bytes and the first gets room for 3000. The 0 for the
    // second does not mean zero bytes of room, as that packet must decode below.
    const Stream s = encode_lcl(w, h, frames, {3000, 0});
    EXPECT_FALSE(s.overran);
    ASSERT_EQ(s.results.size(), 2u);
    EXPECT_EQ(s.results[0], -1);
    // The second packet decodes by itself, which shows that the encoder still works after the
    // failed frame.
    const Decoded d = decode_lcl(CodecIdentifier::LclZlib, w, h, s.extra_data, {s.packets[1]});
    ASSERT_EQ(d.frames.size(), 1u);
    EXPECT_EQ(compare(frames[1], d.frames[0]), "");
}

TEST(LclEncoder, OnlyBgr24IsAccepted) {
    EncodeOptions o;
    // Rgb24 also takes three bytes per pixel, so only the channel order sets it apart, and it has
    // to be refused at opening.
    o.name = "zlib", o.layout = PixelLayout::Rgb24, o.width = 4, o.height = 4;
    EXPECT_EQ(encode(o, {}).error, "open failed");
}

}  // namespace
