// Sierra VMD files written here, read through the VMD demuxer: pictures
// drawn by every row method, plain and LZ-packed with and without the marker,
// into the writer's own pictures; sound of 8-bit samples and 16-bit delta
// codes against samples worked out from the delta table's description.
#include <gtest/gtest.h>

#include <algorithm>

#include "codec/codec_calls.h"
#include "codec/codec_id.h"
#include "codec/codec_registry.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codecs/game/game_codec_helpers.h"
#include "codecs/game/game_decode_helpers.h"
#include "codecs/game/game_seed_helpers.h"
#include "formats/game_formats.h"
#include "formats/memory_input.h"

namespace {

// Each test keeps the answer beside the input: Model draws into its own pixels while it writes the
// coded rows, lz_pack compresses those rows, and vmd_file joins head and data records into a
// complete file. The file goes through the demuxer and decoder, and the output is compared with
// the writer's copy. Pictures build on one another, since skipped pixels come from the previous
// one, so records must be decoded in the order they were drawn. The random generator and the
// packing counters are shared by the whole program, so the data a test draws depends on which
// tests ran before it.
constexpr int W = 64, H = 48;

// The head is the 16 bytes that go in the file's table and the data is stored apart from it. The
// head's size field stays zero here because vmd_file fills it in.
struct Record {
    Bytes head = Bytes(16, 0);
    Bytes data;
};

// The default of rate 0 and block 0 is what the picture tests use. One code byte makes one sample
// at either bit depth, so a block of 300 means 300 code bytes, shared between the channels when
// there are two.
struct Sound {
    int rate = 0, block = 0, bits = 8, channels = 1;
};

// Blocks of one record each; the first sound record only carries the
// silence mask of the buffers played ahead, here one silent buffer.
Bytes vmd_file(const std::vector<Record> &records, const Bytes &palette, uint32_t unpack_size, Sound sound = {}) {
    // Layout: the 816-byte header with the palette at 28, one 6-byte entry per record, the 16-byte
    // heads, then all the data end to end in the same order.
    Bytes h(816, 0);
    h[0] = 0x2E, h[1] = 0x03;
    h[6] = uint8_t(records.size()), h[7] = uint8_t(records.size() >> 8);
    h[12] = W, h[14] = H, h[18] = 1;
    std::copy(palette.begin(), palette.end(), h.begin() + 28);
    for (int k = 0; k < 4; k++) h[800 + k] = uint8_t(unpack_size >> (8 * k));
    h[804] = uint8_t(sound.rate), h[805] = uint8_t(sound.rate >> 8);
    // Samples of 16 bits are signalled by storing the block size as a negative 16-bit number: 300
    // becomes 0x10000 - 300 = 65236, or 0xFED4.
    const int block = sound.bits == 16 ? 0x10000 - sound.block : sound.block;
    h[806] = uint8_t(block), h[807] = uint8_t(block >> 8);
    h[808] = 2;
    h[811] = sound.channels == 2 ? 0x80 : 0;
    h[812] = uint8_t(816 & 255), h[813] = uint8_t(816 >> 8);
    Bytes file = h;
    // Data starts after the header and both tables, at 22 bytes a record: with two records the
    // first offset is 816 + 44 = 860. Each offset then grows by the size of the data before it.
    uint32_t at = uint32_t(816 + records.size() * (6 + 16));
    for (const Record &r : records) {
        put_le(file, 0, 2);
        put_le(file, at, 4);
        at += uint32_t(r.data.size());
    }
    for (const Record &r : records) {
        Bytes head = r.head;
        // The size is written into a copy of the head, from the data as it is now, so a test may
        // change a record's data after making it and still get a consistent file.
        for (int k = 0; k < 4; k++) head[2 + k] = uint8_t(r.data.size() >> (8 * k));
        append(file, head);
    }
    for (const Record &r : records) append(file, r.data);
    return file;
}

// A fixed seed makes a given selection of tests repeatable. Adding a draw anywhere changes all the
// data drawn after it.
uint32_t lcg = 77;
// Counted across all calls of lz_pack and never reset, so that a test can prove its data really
// used long references and references to the unwritten ring.
int lz_references = 0, lz_long_references = 0, lz_ring_references = 0;
uint8_t next() { return uint8_t((lcg = lcg * 1103515245 + 12345) >> 16); }

// LZ packing: greedy matches in the last 256 bytes written (overlapping
// allowed), runs of spaces taken from the ring's unwritten start.
Bytes lz_pack(const Bytes &data, bool marker) {
    Bytes out;
    put_le(out, data.size(), 4);
    if (marker) put_le(out, 0x56781234, 4);
    // A length nibble holds 3 to 18. With the marker, nibble 15 instead announces one more byte,
    // so the longest match is 18 + 255 = 273. The marker also moves the place in the 4096-byte
    // ring where the first byte lands.
    const int start = marker ? 0x111 : 0xFEE, longest = marker ? 273 : 18;
    const int n = int(data.size());
    // Returns the best length at j, or 0 when it is below 3, the shortest length a reference can
    // hold. The offset means something only when the result is not 0.
    auto match = [&](int j, int *offset, bool *ring) {
        *ring = false;
        int best = 0;
        for (int i = std::max(0, j - 256); i < j; i++) {
            int l = 0;
            while (l < longest && j + l < n && data[size_t(i + l)] == data[size_t(j + l)]) l++;
            // Data byte i lies at ring position start + i, wrapped to 12 bits: without the marker
            // byte 20 is at 0xFEE + 20 = 0x1002, which becomes 2. On equal lengths the earliest
            // match stays.
            if (l > best) best = l, *offset = (start + i) & 0xFFF;
        }
        int spaces = 0;
        while (spaces < longest && j + spaces < n && data[size_t(j + spaces)] == 0x20) spaces++;
        // The source is 100 places ahead of the write position, so the copy never catches up with
        // it. Keeping its end below 4096 ensures the ring has not wrapped round onto those places,
        // which therefore still hold spaces.
        if (spaces > best && j + 100 + spaces < 4096) best = spaces, *offset = (start + j + 100) & 0xFFF, *ring = true;
        return best >= 3 ? best : 0;
    };
    int j = 0;
    while (j < n) {
        int dummy;
        // Eight positions without a match go out as tag 0xFF and eight raw bytes. Asking for more
        // than eight remaining bytes leaves the tail to the item loop, which can stop in the
        // middle of a group.
        bool plain = n - j > 8, ring = false;
        for (int k = 0; k < 8 && plain; k++) plain = !match(j + k, &dummy, &ring);
        if (plain) {
            out.push_back(0xFF);
            out.insert(out.end(), data.begin() + j, data.begin() + j + 8);
            j += 8;
            continue;
        }
        // The tag comes before its items but is known only after them, so its place is kept and
        // the bits are set later. A set bit means a raw byte, a clear one a reference; bits of
        // items after the end of the data stay clear.
        const size_t tag = out.size();
        out.push_back(0);
        for (int item = 0; item < 8 && j < n; item++) {
            int offset = 0;
            const int l = match(j, &offset, &ring);
            if (!l) {
                out[tag] |= uint8_t(1 << item);
                out.push_back(data[size_t(j++)]);
                continue;
            }
            out.push_back(uint8_t(offset));
            lz_references++;
            lz_ring_references += ring;
            // Offset 0xABC with length 18 becomes BC AF 00 with the marker. Length 17 still fits
            // the nibble as 14, so it takes the two-byte form BC AE.
            if (marker && l >= 18) {
                lz_long_references++;
                out.push_back(uint8_t((offset >> 4 & 0xF0) | 15));
                out.push_back(uint8_t(l - 18));
            } else {
                out.push_back(uint8_t((offset >> 4 & 0xF0) | (l - 3)));
            }
            j += l;
        }
    }
    return out;
}

// The picture and palette as they should be after the last record drawn. Both carry over to the
// next record, so use one Model for a whole file.
struct Model {
    Bytes px = Bytes(W * H, 0);
    std::vector<uint32_t> palette = std::vector<uint32_t>(256, 0);

    // Returns the 768 bytes for the file and sets the expected colours from them, so calling it
    // commits the model to that palette.
    Bytes new_palette() {
        Bytes p;
        for (int i = 0; i < 768; i++) p.push_back(next());
        for (int i = 0; i < 256; i++) {
            uint32_t v = 0;
            // Only the low six bits of a byte count, scaled by four: 200 % 64 * 4 gives 32. The
            // first byte of three ends up in the highest place, as 0xRRGGBB.
            for (int c = 0; c < 3; c++) v = v << 8 | uint32_t(p[size_t(3 * i + c)] % 64 * 4);
            palette[size_t(i)] = v;
        }
        return p;
    }

    // One picture: the rectangle's rows by the method, with the data drawn
    // here as the decoder should draw it.
    Record picture(int left, int top, int right, int bottom, int method, int packing, bool with_palette) {
        Record r;
        r.head[0] = 2;
        // The corners are inclusive, and only the low byte of each two-byte field is written, so
        // coordinates must stay below 256.
        for (int k = 0, v[4] = {left, top, right, bottom}; k < 4; k++) r.head[size_t(6 + 2 * k)] = uint8_t(v[k]);
        r.head[15] = with_palette ? 2 : 0;
        // The palette comes before the method byte and is never packed. Without it, the method
        // byte is data[0].
        if (with_palette) {
            put_le(r.data, 0, 2);
            append(r.data, new_palette());
        }
        const int w = right - left + 1;
        int h = bottom - top + 1;
        Bytes d;
        // Skipped pixels must come from here and not from px, because a pair-coded run can already
        // have written over pixels that lie ahead of x.
        const Bytes before = px;
        // The random bytes only give the decoder something to read. With h at 0 the model's pixels
        // stay as they were, so the previous picture is expected again.
        if (method < 1 || method > 3) {  // draws nothing
            for (int i = 0; i < 100; i++) d.push_back(next());
            h = 0;
        }
        for (int row = 0; row < h; row++) {
            uint8_t *to = px.data() + (top + row) * W + left;
            // Row by row this is plain pixel data. The repeated rows matter for packing: at most
            // 64 bytes separate a row from its copy, well inside the packer's 256-byte window, so
            // they become long references.
            if (method == 2) {
                // Spaces first, as the ring starts; odd rows repeat the row above.
                for (int x = 0; x < w; x++)
                    d.push_back(to[x] = row % 2 ? to[x - W] : row == 0 && x < 20 ? 0x20 : next());
                continue;
            }
            int x = 0;
            while (x < w) {
                const int kind = next() % 3, room = w - x;
                if (kind == 2 && method == 3 && room >= 12) {
                    // Pair-run coded: after an odd pixel, pieces until the
                    // running count reaches half the run's nominal length.
                    const int n = 4 + next() % std::min(room - 3, 20), half = n / 2;
                    // The 0xFF after the run length is what marks the run as pair-coded.
                    Bytes run = {uint8_t(0x80 | (n - 1)), 0xFF};
                    Bytes pixels;
                    if (n & 1) run.push_back(next()), pixels.push_back(run.back());
                    const bool pair_first = next() & 1;
                    int i = 0;
                    auto literals = [&](int k) {
                        run.push_back(uint8_t(0x80 | k));
                        for (int t = 0; t < 2 * k; t++) run.push_back(next()), pixels.push_back(run.back());
                        i += 2 * k;
                    };
                    auto pairs = [&](int l) {
                        const uint8_t a = next(), b = next();
                        run.insert(run.end(), {uint8_t(l), a, b});
                        for (int t = 0; t < l; t++) pixels.insert(pixels.end(), {a, b});
                        // The count is set here, not added to, so pairs that follow literals must
                        // reach half by themselves. With half = 10, one literal pair and five
                        // pairs write 12 pixels and leave the count at 10.
                        i = 2 * l;
                    };
                    if (pair_first) {
                        pairs(std::max(1, (half - 1) / 2));
                        if (i < half) literals((half - i + 1) / 2);
                    } else {
                        // With half = 2 a literal pair would already reach the end and the pairs
                        // would never be read, so it is left out.
                        if (half > 2) literals(1);
                        if (i < half) pairs((half + 1) / 2);
                    }
                    // A run too wide for the row is dropped before the data or the picture has
                    // been touched, and another kind is drawn.
                    if (int(pixels.size()) > room) continue;
                    append(d, run);
                    std::copy(pixels.begin(), pixels.end(), to + x);
                    // This differs from the pixels written. For n = 20 with pairs first, 10 pixels
                    // are written from 8 bytes, less the 2 leading ones, so x moves by 6 and the
                    // next piece overwrites 4 pixels. For n = 4, x moves by 3 past only 2 written
                    // pixels, and the third keeps its old value.
                    x += int(run.size() - 2) & 0xFF;  // the row moves on by the data consumed
                } else if (kind == 1 || kind == 2) {
                    const int n = 1 + next() % std::min(room, 128);
                    d.push_back(uint8_t(0x80 | (n - 1)));
                    // The remainder by 255 keeps this byte at 0 to 254, since 0xFF here would turn
                    // the raw run into a pair-coded one.
                    if (method == 3) d.push_back(uint8_t(next() % 255));
                    for (int t = 0; t < n; t++) d.push_back(to[x + t] = next());
                    x += n;
                } else {
                    const int n = 1 + next() % std::min(room, 128);
                    d.push_back(uint8_t(n - 1));  // the previous picture's pixels
                    std::copy_n(before.begin() + (top + row) * W + left + x, n, to + x);
                    x += n;
                }
            }
        }
        r.data.push_back(uint8_t(method | (packing ? 0x80 : 0)));
        append(r.data, packing ? lz_pack(d, packing == 2) : d);
        return r;
    }
};

Bytes palette_bytes(Model &m) { return m.new_palette(); }

TEST(VmdVideoDecoderTest, EveryRowMethodPlainAndPackedGivesTheWrittenPictures) {
    Model m;
    const Bytes initial = palette_bytes(m);
    std::vector<Record> records;
    std::vector<Bytes> pictures;
    std::vector<std::vector<uint32_t>> palettes;
    // left, top, right, bottom, method, packing (1 LZ, 2 LZ with the marker), palette
    const std::vector<std::array<int, 7>> plan = {
        {0, 0, W - 1, H - 1, 2, 0, 0}, {5, 3, 40, 20, 1, 0, 1},      {0, 10, W - 1, 30, 3, 0, 0},
        {0, 0, W - 1, H - 1, 2, 1, 0}, {9, 2, W - 1, H - 1, 1, 2, 1}, {3, 0, 50, H - 1, 3, 1, 0},
        {1, 1, 62, 46, 3, 2, 0},       {7, 7, 60, 30, 2, 2, 1},       {7, 7, 7, 7, 2, 0, 0},
        {0, 0, 10, 10, 5, 0, 0},
    };
    // Pixels and palette are copied after each record, because the next one draws over the same
    // model.
    for (const auto &p : plan) {
        records.push_back(m.picture(p[0], p[1], p[2], p[3], p[4], p[5], p[6]));
        pictures.push_back(m.px);
        palettes.push_back(m.palette);
    }
    // Without these checks the packed cases could pass while hardly using the reference forms they
    // are meant to cover.
    EXPECT_GT(lz_references, 20);
    EXPECT_GT(lz_long_references, 5);
    EXPECT_GT(lz_ring_references, 0);
    const Bytes file = vmd_file(records, initial, 16384);
    write_game_fuzz_seed(file, &vmd_demuxer, MediaType::Video, "decode_vmdvideo", "every-method");
    const DecodeRun run = decode_file(file, &vmd_demuxer);
    ASSERT_EQ(run.open_result, 0);
    ASSERT_EQ(run.pictures.size(), pictures.size());
    for (size_t i = 0; i < pictures.size(); i++) {
        const auto diff = std::mismatch(pictures[i].begin(), pictures[i].end(), run.pictures[i].pixels.begin());
        EXPECT_TRUE(diff.first == pictures[i].end())
            << "picture " << i << " differs first at (" << (diff.first - pictures[i].begin()) % W << ", "
            << (diff.first - pictures[i].begin()) / W << ")";
        EXPECT_EQ(run.pictures[i].palette, palettes[i]) << "picture " << i;
        // The first record brings no palette, so the one in the file header must set the colours
        // without being reported as a change.
        EXPECT_EQ(run.pictures[i].palette_has_changed, plan[i][6]) << i;
    }
}

TEST(VmdVideoDecoderTest, RectanglesOutsideThePictureAreRefused) {
    Model m;
    const Bytes palette = palette_bytes(m);
    for (const auto &[left, top, right, bottom, ok] :
         {std::tuple{0, 0, W - 1, H - 1, true}, std::tuple{0, 0, W, H - 1, false}, std::tuple{0, 0, W - 1, H, false},
          std::tuple{60, 0, 200, 5, false}, std::tuple{10, 0, 9, 5, false}, std::tuple{0, 9, 5, 8, false}}) {
        Model draw;
        // The data is enough for the whole picture, and only the corners are changed afterwards,
        // so a refusal comes from the rectangle and not from missing pixels. Corners are
        // inclusive, which makes right = 64 one column too far.
        Record r = draw.picture(0, 0, W - 1, H - 1, 2, 0, false);
        for (int k = 0, v[4] = {left, top, right, bottom}; k < 4; k++) r.head[size_t(6 + 2 * k)] = uint8_t(v[k]);
        const DecodeRun run = decode_file(vmd_file({r}, palette, 16384), &vmd_demuxer);
        ASSERT_EQ(run.results.size(), 1u);
        EXPECT_EQ(run.results[0] > 0, ok) << left << "," << top << "-" << right << "," << bottom;
    }
}

// Drawing reads only what the LZ stream unpacked, however large the
// rectangle and the buffer.
TEST(VmdVideoDecoderTest, PackedDataShorterThanTheRectangleIsRefused) {
    Model m;
    const Bytes palette = palette_bytes(m);
    Record whole = m.picture(0, 0, 15, 3, 2, 1, false);  // 64 bytes unpacked
    Record short_count = whole;
    // Byte 0 is the method, so byte 1 is the low byte of the stream's 32-bit count. It goes from
    // 64 to 40 while the packed bytes stay whole, leaving the rectangle 24 pixels short.
    short_count.data[1] = 40;  // the stream's count: 40 bytes
    const Bytes first = vmd_file({whole, short_count}, palette, 16384);
    const DecodeRun run = decode_file(first, &vmd_demuxer);
    EXPECT_EQ(run.results, (std::vector<int>{int(whole.data.size() + 16), -1}));
    // A buffer of 32 bytes holds half the rectangle.
    const DecodeRun small = decode_file(vmd_file({whole}, palette, 32), &vmd_demuxer);
    EXPECT_EQ(small.results, (std::vector<int>{-1}));
}

TEST(VmdVideoDecoderTest, ShortAndCutPacketsAndOtherExtraData) {
    Model m;
    Bytes extra(816, 0);
    extra[801] = 0x40;  // an unpack buffer of 16384 bytes
    game_test::VideoDecoder d(CodecIdentifier::SierraVmdVideo, W, H, extra);
    ASSERT_TRUE(d.opened());
    game_test::DecodedPicture picture;
    // Starts at 1 so that the check below shows the decoder clearing it. A packet shorter than the
    // 16-byte head is consumed and gives no picture.
    int got = 1;
    EXPECT_EQ(d.decode(Bytes(12, 0), &picture, &got), 12);
    EXPECT_FALSE(got);
    for (int method = 1; method <= 3; method++)
        for (int packing = 0; packing <= 2; packing++) {
            const Record r = m.picture(2, 2, 60, 40, method, packing, method == 2);
            Bytes packet = r.head;
            append(packet, r.data);
            EXPECT_EQ(d.decode(packet, &picture, &got), int(packet.size()));
            // The first cut leaves the head and a single byte of data; the later ones fall in the
            // palette, the packed stream or the rows. Only return values are checked here, not
            // pixels.
            for (size_t cut = 17; cut < packet.size(); cut += 29)
                EXPECT_EQ(d.decode(Bytes(packet.begin(), packet.begin() + long(cut)), &picture, &got), -1)
                    << method << " " << packing << " " << cut;
        }
    EXPECT_FALSE(game_test::VideoDecoder(CodecIdentifier::SierraVmdVideo, W, H, Bytes(815, 0)).opened());
}

// The delta table as its description gives it: 0, 8, then steps of 16 to
// 512, of 8 to 1016, of 64 from 1024 to 1984, of 256 from 2048 to 3840, then
// 4096, 5120, 6144, 7168, 8192, 12288, 16384.
std::vector<int> described_deltas() {
    // The parts hold 2, 32, 63, 16, 8 and 7 values, 128 in all, one for each value of a code's low
    // seven bits.
    std::vector<int> t = {0, 8};
    for (int v = 16; v <= 512; v += 16) t.push_back(v);
    for (int v = 520; v <= 1016; v += 8) t.push_back(v);
    for (int v = 1024; v <= 1984; v += 64) t.push_back(v);
    for (int v = 2048; v <= 3840; v += 256) t.push_back(v);
    for (int v : {4096, 5120, 6144, 7168, 8192, 12288, 16384}) t.push_back(v);
    return t;
}

// Results and blocks have one entry per sound packet, in file order, including packets that were
// refused.
struct Sounds {
    int open_result = 0;
    std::vector<int> results;
    std::vector<std::vector<int16_t>> blocks;
};

Sounds decode_sound(const Bytes &file) {
    Sounds out;
    MemoryInput in(file, &vmd_demuxer);
    EXPECT_EQ(in.result, 0);
    EXPECT_EQ(in.c->stream_count, 2u);
    if (in.c->stream_count != 2) return out;
    CodecSession *s = in.c->streams[1]->codec_session;
    out.open_result = codec_session_open(s, codec_registry_find_decoder(s->codec_id));
    if (out.open_result < 0) return out;
    std::vector<int16_t> samples(CODEC_MIN_AUDIO_OUTPUT_SIZE / 2);
    for (const ReadPacket &p : in.packets()) {
        if (p.stream != 1) continue;
        // Holds the room in bytes before the call and the bytes made after it, so it must be set
        // again for each packet. Halving it gives the number of 16-bit samples.
        int size = CODEC_MIN_AUDIO_OUTPUT_SIZE;
        game_test::GuardedBytes guarded(p.payload);
        out.results.push_back(codec_session_decode_audio(s, samples.data(), &size, guarded.data(), guarded.size()));
        out.blocks.emplace_back(samples.begin(), samples.begin() + std::max(size, 0) / 2);
    }
    (void)codec_session_close(s);
    return out;
}

Record sound(int kind, const Bytes &codes) {
    Record r;
    r.head[0] = 1;
    r.head[6] = uint8_t(kind);
    if (kind == 2) r.data = {9, 9, 9, 9};  // the four bytes before the codes
    append(r.data, codes);
    return r;
}

TEST(VmdAudioDecoderTest, DeltaCodesAndSamplesGiveTheExpectedSound) {
    const std::vector<int> deltas = described_deltas();
    ASSERT_EQ(deltas.size(), 128u);
    for (const auto &[bits, channels] : {std::pair{16, 2}, std::pair{16, 1}, std::pair{8, 1}, std::pair{8, 2}}) {
        const int block = 300;
        std::vector<Record> records = {sound(2, {0, 0, 0, 1})};  // silence mask: the buffer ahead is silent
        std::vector<std::vector<int16_t>> expected = {std::vector<int16_t>(block, 0)};
        // One running value per channel, carried from block to block. The silent record at k = 3
        // leaves it alone, so the block at k = 4 goes on from where k = 2 ended.
        int predictor[2] = {0, 0};
        for (int k = 0; k < 5; k++) {
            if (k == 3) {
                records.push_back(sound(3, {1, 2, 3, 4}));
                expected.emplace_back(block, 0);
                continue;
            }
            Bytes codes;
            std::vector<int16_t> want;
            for (int i = 0; i < block; i++) {
                // Runs of large deltas one way, to reach both clamps.
                const uint8_t c = k == 1 ? uint8_t(0x7F - i % 3) : k == 2 ? uint8_t(0xFF - i % 2) : next();
                codes.push_back(c);
                if (bits == 8) {
                    // Moves unsigned samples to signed and repeats the byte in both halves: 0x80
                    // gives 0, 0xFF gives 0x7F7F = 32639 and 0 gives 0x8080 = -32640.
                    const uint8_t v = uint8_t(c - 128);
                    want.push_back(int16_t(uint16_t(v << 8 | v)));
                } else {
                    int &p = predictor[channels == 2 ? i % 2 : 0];
                    // The top bit is the sign and the rest the table index. From 0, codes 0x7F,
                    // 0x7E and 0x7D add 16384, 12288 and 8192; the sum of 36864 is held at 32767,
                    // and later codes start from that held value.
                    p = std::clamp(p + (c & 0x80 ? -deltas[c & 0x7F] : deltas[c]), -32768, 32767);
                    want.push_back(int16_t(p));
                }
            }
            records.push_back(sound(k == 4 ? 2 : 1, codes));
            expected.push_back(want);
        }
        Sound s{22050, block, bits, channels};
        const Bytes file = vmd_file(records, Bytes(768, 0), 0, s);
        if (bits == 16 && channels == 2)
            write_game_fuzz_seed(file, &vmd_demuxer, MediaType::Audio, "decode_vmdaudio", "deltas-stereo");
        if (bits == 8 && channels == 1)
            write_game_fuzz_seed(file, &vmd_demuxer, MediaType::Audio, "decode_vmdaudio", "samples-mono");
        const Sounds run = decode_sound(file);
        ASSERT_EQ(run.open_result, 0);
        ASSERT_EQ(run.blocks.size(), expected.size()) << bits << " " << channels;
        for (size_t i = 0; i < expected.size(); i++) {
            EXPECT_EQ(run.results[i] > 0, true) << i;
            EXPECT_EQ(run.blocks[i], expected[i]) << bits << " bits, " << channels << " channels, block " << i;
        }
    }
}

TEST(VmdAudioDecoderTest, PacketsShorterThanTheirBlockAreRefused) {
    // The third record has 298 codes after its four leading bytes, 302 in all, so it is refused
    // only if those four are not counted towards the block. The full record after it shows that a
    // refusal does not stop the stream.
    const Sound s{22050, 300, 16, 1};
    const Bytes file = vmd_file({sound(2, {0, 0, 0, 1}), sound(1, Bytes(299, 5)), sound(2, Bytes(298, 5)),
                                 sound(1, Bytes(300, 5)), sound(7, Bytes(10, 5))},
                                Bytes(768, 0), 0, s);
    const Sounds run = decode_sound(file);
    ASSERT_EQ(run.open_result, 0);
    ASSERT_EQ(run.results.size(), 5u);
    EXPECT_GT(run.results[0], 0);
    EXPECT_EQ(run.results[1], -1);
    EXPECT_EQ(run.results[2], -1);
    EXPECT_GT(run.results[3], 0);
    EXPECT_GT(run.results[4], 0);  // a chunk kind of no sound: consumed, nothing made
    EXPECT_TRUE(run.blocks[4].empty());
}

}  // namespace
