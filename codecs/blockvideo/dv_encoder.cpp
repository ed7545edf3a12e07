// Pictures to DV frames. Each segment is one job: its 30 blocks are
// transformed and weighted once, the quantisation numbers of its five
// macroblocks are lowered until the codes fit the segment, and the codes are
// laid out in the block, macroblock and segment passes the decoder reads.
#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "codec/codec.h"
#include "codec/codec_id.h"
#include "codec/media_enums.h"
#include "codecs/blockvideo/dv_codec.h"
#include "util/log.h"

namespace {

// The six areas add up to 4 x 112 + 2 x 80 = 608 bits, the 76 bytes that follow the three identity
// bytes and the QNO byte of a DIF block.
constexpr int BLOCK_BITS[6] = {112, 112, 112, 112, 80, 80};
constexpr int HEADER_BITS = 12;
constexpr int END_OF_BLOCK_BITS = 4;
constexpr uint32_t END_OF_BLOCK = 0x6;
// Largest weighted magnitude of each class; the last covers every amplitude.
constexpr int CLASS_LIMITS[4] = {-1, 11, 23, INT_MAX};
// With this cap a signed level fits the nine-bit index of code_map: -1 becomes 511 and -255
// becomes 257, clear of the positive 1 to 255.
constexpr int MAX_LEVEL = 255;

// The kept coefficients are set once per block and stay as they are while quantise remakes the
// codes for each QNO tried. The written counters are only used in placement, after the QNOs are
// settled.
struct EncoderBlock {
    int mode;
    int class_number;
    int dc;
    // The kept coefficients in scan order: position, weighted magnitude, sign.
    int kept;
    uint8_t positions[63];
    uint8_t areas[63];
    uint16_t weighted[63];
    uint8_t negative[63];
    // Codes once quantised: code word and size; the last is the end of block.
    uint32_t codes[65];
    uint8_t sizes[65];
    // At most 64: one code for each of 63 coefficients, then the end of block.
    int code_count;
    int written_codes;  // codes fully written
    int written_bits;   // bits of the current code already written
    // Shifts and floor the codes were last made for (pairs of QNO share shifts).
    uint8_t made_shifts[4];
    int made_floor;
    int made_bits;
};

constexpr int area_of(int p) { return p < 6 ? 0 : p < 21 ? 1 : p < 43 ? 2 : 3; }
// Scan position of each natural index.
const auto scan_positions = [] {
    std::array<std::array<uint8_t, 64>, 2> a{};
    for (int p = 0; p < 64; p++) {
        a[0][dv_scan_88[p]] = (uint8_t)p;
        a[1][dv_scan_248[p]] = (uint8_t)p;
    }
    return a;
}();
const uint8_t *const scan_position_88 = scan_positions[0].data();
const uint8_t *const scan_position_248 = scan_positions[1].data();
constexpr auto dv_area_by_scan = [] {
    std::array<uint8_t, 64> a{};
    for (int p = 0; p < 64; p++) a[p] = (uint8_t)area_of(p);
    return a;
}();

// The block's codes at QNO qno, dropping levels below floor; returns the bits.
int quantise(const DvSharedTables *t, EncoderBlock *b, int qno, int floor) {
    const uint8_t *row = dv_quant_shifts[dv_class_offsets[b->class_number] + qno];
    // The floor is compared first because made_shifts holds nothing until the first call. When two
    // QNOs share a row of shifts, the codes and their cost stand unchanged.
    if (b->made_floor == floor && std::memcmp(b->made_shifts, row, 4) == 0) return b->made_bits;
    std::memcpy(b->made_shifts, row, 4);
    b->made_floor = floor;
    const int extra = b->class_number == 3;
    const int shifts[4] = {row[0] + extra, row[1] + extra, row[2] + extra, row[3] + extra};
    // last starts at 0, the DC position, so a coefficient at position 1 has a run of 0. The end of
    // block is paid for from the start.
    int last = 0, bits = END_OF_BLOCK_BITS;
    b->code_count = 0;
    for (int i = 0; i < b->kept; i++) {
        int level = b->weighted[i] >> shifts[b->areas[i]];
        // A dropped level does not move last, so its position joins the zero run of the next kept
        // one.
        if (level < floor || level == 0) continue;
        level = std::min(level, MAX_LEVEL);
        const int p = b->positions[i];
        // The first index is the number of zeros skipped. After a level at position 1, a level of
        // -3 at position 4 looks up run 2 and index 509.
        const DvCodeEntry &e = t->code_map[p - last - 1][b->negative[i] ? (-level) & 511 : level];
        b->codes[b->code_count] = e.code;
        b->sizes[b->code_count++] = e.size;
        bits += e.size;
        last = p;
    }
    b->codes[b->code_count] = END_OF_BLOCK;
    b->sizes[b->code_count++] = END_OF_BLOCK_BITS;
    return b->made_bits = bits;
}

// The six writers of a macroblock share one bytes pointer and differ only in their bit ranges, so
// position and end count from the same origin.
struct Writer {
    uint8_t *bytes;
    int position;  // bits written from bytes[0]
    int end;
};

// The DIF blocks are cleared before their codes are written, so bits are
// ORed into the bytes they cover (and no others: neighbouring segments are
// written at the same time). count is at most 32.
void put_bits(Writer *w, uint32_t value, int count) {
    // Without this, the mask below would shift a 32-bit value by 32, which is undefined.
    if (count == 0) return;
    const int offset = w->position & 7;
    uint8_t *p = w->bytes + (w->position >> 3);
    // The value is moved to the top of 64 bits, just behind the bits already used in its first
    // byte. With offset 3 and count 12 the shift is 49 and two bytes are touched.
    const uint64_t bits = (uint64_t)(value & (uint32_t)(0xFFFFFFFFu >> (32 - count))) << (64 - offset - count);
    const int bytes = (offset + count + 7) >> 3;
    for (int i = 0; i < bytes; i++) p[i] |= (uint8_t)(bits >> (56 - 8 * i));
    w->position += count;
}

// Writes the block's remaining codes into writers[first..count); returns the
// index of the writer it stopped in. A code split at a writer's end goes on
// in the next.
int place_codes(EncoderBlock *b, Writer *writers, int first, int count) {
    int w = first;
    while (b->written_codes < b->code_count && w < count) {
        Writer *out = &writers[w];
        const int room = out->end - out->position;
        if (room == 0) {
            w++;
            continue;
        }
        const int size = b->sizes[b->written_codes], left = size - b->written_bits;
        const int n = std::min(room, left);
        // Takes the highest n of the bits still owed. A 10-bit code meeting 4 bits of room gives
        // its top 4 here, and its low 6 on the next turn, from the next writer.
        const uint32_t bits = (b->codes[b->written_codes] >> (left - n)) & ((1u << n) - 1);
        put_bits(out, bits, n);
        b->written_bits += n;
        if (b->written_bits == size) {
            b->written_codes++;
            b->written_bits = 0;
        }
    }
    // When every writer is full, w has reached count. It is held at the last one so that the
    // result is still a valid index to start the next call from.
    return std::min(w, count - 1);
}

bool finished(const EncoderBlock &b) { return b.written_codes == b.code_count; }

typedef uint8_t ByteRow __attribute__((vector_size(8)));
typedef int16_t SampleRow __attribute__((vector_size(16)));

void fetch(const Picture *pic, int plane, int x, int y, int16_t *block) {
    const uint8_t *src = pic->planes[plane] + (ptrdiff_t)y * pic->line_sizes[plane] + x;
    for (int r = 0; r < 8; r++) {
        ByteRow row;
        std::memcpy(&row, src + (ptrdiff_t)r * pic->line_sizes[plane], sizeof row);
        const SampleRow samples = __builtin_convertvector(row, SampleRow);
        std::memcpy(block + 8 * r, &samples, sizeof samples);
    }
}

// Compares differences between adjacent lines with differences between lines two apart. When the
// lines of the two fields disagree, the first sum grows and mode 1 is chosen. Without the
// InterlacedDct flag the answer is 0.
int choose_mode(const CodecSession *s, const int16_t *p) {
    if (!(s->flags & CodecFlag::InterlacedDct)) return 0;
    // The absolute value, except that negative differences come out one smaller: 5 gives 5, -5
    // gives 4.
    auto f = [](int d) { return d ^ (d >> 31); };
    int score88 = 0, score248 = 0;
    for (int r = 0; r < 7; r++)
        for (int c = 0; c < 8; c++) score88 += f(p[8 * r + c] - p[8 * r + 8 + c]);
    for (int r = 0; r < 6; r++)
        for (int c = 0; c < 8; c++) score248 += f(p[8 * r + c] - p[8 * r + 16 + c]);
    // The margin leans towards mode 1: a flat block scores 0 on both sides and takes it.
    return score88 - score248 > -10;
}

// Jobs may run side by side: each reads the shared state but writes only to its own five DIF
// blocks, and leaves their first three bytes alone. The argument points to the segment number.
int encode_segment(CodecSession *s, void *argument) {
    auto *st = static_cast<DvCodecState *>(s->private_state);
    const DvSharedTables *t = st->tables;
    const DvCodecProfile *profile = st->profile;
    const Picture *pic = &st->picture;
    const int k = *static_cast<const int32_t *>(argument);
    uint8_t *segment = st->output_frame + dv_segment_offset(profile, k);

    EncoderBlock blocks[30];
    for (int m = 0; m < 5; m++) {
        const uint16_t place = profile->macroblock_places[5 * k + m];
        const int y = (place >> 8) * 8, x = (place & 0xFF) * 8;
        for (int j = 0; j < 6; j++) {
            alignas(16) int16_t pixels[64];
            // A 4:1:1 macroblock is normally 32 samples wide and 8 high. Past column 696 only the
            // last 16 of the 720 columns remain, so there it is 16 by 16, as in 4:2:0.
            const bool square = profile->pixel_layout == PixelLayout::Planar420 || x > 87 * 8;
            if (j < 4) {
                if (square)
                    fetch(pic, 0, x + (j & 1) * 8, y + (j >> 1) * 8, pixels);
                else
                    fetch(pic, 0, x + j * 8, y, pixels);
            } else {
                // The chroma planes are taken in reverse: block 4 comes from plane 2 and block 5
                // from plane 1.
                const int plane = j == 4 ? 2 : 1;
                if (profile->pixel_layout == PixelLayout::Planar420) {
                    fetch(pic, plane, x / 2, y / 2, pixels);
                } else if (x <= 87 * 8) {
                    fetch(pic, plane, x / 4, y, pixels);
                } else {
                    // Four columns by sixteen lines, the lower eight beside the upper.
                    const int stride = pic->line_sizes[plane];
                    const uint8_t *src = pic->planes[plane] + (ptrdiff_t)y * stride + x / 4;
                    for (int r = 0; r < 8; r++)
                        for (int c = 0; c < 4; c++) {
                            pixels[8 * r + c] = src[(ptrdiff_t)r * stride + c];
                            pixels[8 * r + 4 + c] = src[(ptrdiff_t)(r + 8) * stride + c];
                        }
                }
            }
            EncoderBlock &b = blocks[m * 6 + j];
            b.mode = choose_mode(s, pixels);
            (b.mode ? st->dsp_kit.forward_dct_second : st->dsp_kit.forward_dct)(pixels);
            // 1022 is 1024 less 2, the 2 rounding the division by four. A coefficient of 8192
            // gives 0, and one of 0 gives -256, stored in nine bits as 256.
            b.dc = (((pixels[0] >> 3) - 1022) >> 2) & 511;
            const uint8_t *scan = b.mode ? dv_scan_248 : dv_scan_88;
            // Weighted magnitudes in natural order, 0 for the coefficients
            // that are dropped. The product needs 34 bits; split at bit 9 of
            // the weight it is rounded exactly in 32.
            const int32_t *weights = t->weights_natural[b.mode];
            uint16_t levels[64];
            // Index 0 is the DC, which travels in the header. Its weight has to bring it to zero
            // here: the kept arrays have 63 places, and a coded position 0 would give quantise a
            // run of -1.
            for (int i = 0; i < 64; i++) {
                const int32_t magnitude = std::abs((int32_t)pixels[i]), w = weights[i];
                // Works out magnitude x weight / 2^22, rounded: 1000 with a weight of 2^20 gives
                // 250.
                const int32_t v = (magnitude * (w >> 9) + ((magnitude * (w & 511) + (1 << 21)) >> 9)) >> 13;
                // Magnitudes up to 15 are dropped before weighting counts, and the cap keeps the
                // result within 16 bits.
                levels[i] = (uint16_t)(magnitude > 15 ? std::min(v, 65535) : 0);
            }
            // The kept positions as bits in scan order, found four levels at
            // a time (most are zero), then gathered.
            const uint8_t *scan_of = b.mode ? scan_position_248 : scan_position_88;
            uint64_t kept_mask = 0;
            for (int i = 0; i < 64; i += 4) {
                if (!(levels[i] | levels[i + 1] | levels[i + 2] | levels[i + 3])) continue;
                for (int j = i; j < i + 4; j++) kept_mask |= (uint64_t)(levels[j] != 0) << scan_of[j];
            }
            int largest = -1, kept = 0;
            // Clearing the lowest set bit each turn yields the positions in ascending order, which
            // quantise needs for its runs.
            for (; kept_mask; kept_mask &= kept_mask - 1) {
                const int p = __builtin_ctzll(kept_mask), natural = scan[p], level = levels[natural];
                largest = std::max(largest, level);
                b.positions[kept] = (uint8_t)p;
                b.areas[kept] = dv_area_by_scan[p];
                b.weighted[kept] = (uint16_t)level;
                b.negative[kept++] = pixels[natural] < 0;
            }
            b.kept = kept;
            // Class 0 is left to blocks with nothing kept. A largest magnitude of 11 gives class
            // 1, 12 gives class 2 and 24 gives class 3.
            int cls = 0;
            if (largest >= 0)
                while (cls < 3 && CLASS_LIMITS[cls] < largest) cls++;
            // Chroma blocks with anything kept go one class higher, so a largest magnitude of 12
            // gives class 3 instead of 2.
            if (j >= 4 && cls > 0) cls = std::min(cls + 1, 3);
            b.class_number = cls;
            // No floor passed to quantise is negative, so this forces the first call to make the
            // codes.
            b.made_floor = -1;
        }
    }

    // Lower the macroblocks' QNO one at a time until the segment fits.
    int qno[5] = {15, 15, 15, 15, 15}, size[5];
    auto cost = [&](int m, int floor) {
        int bits = 0;
        for (int j = 0; j < 6; j++) bits += quantise(t, &blocks[m * 6 + j], qno[m], floor);
        return bits;
    };
    int total = 0;
    for (int m = 0; m < 5; m++) total += size[m] = cost(m, 1);
    // The steps go round the macroblocks in turn and stop as soon as the total fits, so QNOs end
    // at most one apart, for example 13, 13, 14, 14, 14.
    while (total > DV_SEGMENT_AC_BITS) {
        bool lowered = false;
        for (int m = 0; m < 5 && total > DV_SEGMENT_AC_BITS; m++) {
            if (qno[m] == 0) continue;
            qno[m]--;
            lowered = true;
            total -= size[m];
            total += size[m] = cost(m, 1);
        }
        // Every QNO is 0 and the codes are still too long; the floor below takes over.
        if (!lowered) break;
    }
    // Reached with work to do only when all QNOs are 0. Small levels are given up first, with
    // floors 2, 4, 8 and so on to 256. quantise compares the floor before it caps levels at 255,
    // so levels of 256 and more survive even the last one.
    for (int floor = 2; total > DV_SEGMENT_AC_BITS && floor <= 2 * MAX_LEVEL; floor *= 2) {
        total = 0;
        for (int m = 0; m < 5; m++) total += size[m] = cost(m, floor);
    }

    // Headers, then the three placement passes.
    Writer writers[30];
    for (int m = 0; m < 5; m++) {
        uint8_t *dif = segment + m * DV_DIF_BLOCK_BYTES;
        // put_bits only sets bits, so what the buffer held before must go. The three identity
        // bytes are left to write_fixed_blocks.
        std::memset(dif + 3, 0, DV_DIF_BLOCK_BYTES - 3);
        dif[3] = (uint8_t)qno[m];
        int bit = 0;
        for (int j = 0; j < 6; j++) {
            EncoderBlock &b = blocks[m * 6 + j];
            Writer &w = writers[m * 6 + j];
            w.bytes = dif + 4;
            w.position = bit;
            w.end = bit + BLOCK_BITS[j];
            // Nine bits of DC, one of mode and two of class: DC 5, mode 1 and class 2 make 46.
            put_bits(&w, (uint32_t)b.dc << 3 | b.mode << 2 | b.class_number, HEADER_BITS);
            b.written_codes = b.written_bits = 0;
            // First pass: with a single writer on offer, a block fills its own area and keeps the
            // rest of its codes, perhaps stopping inside one.
            place_codes(&b, &w, 0, 1);
            bit += BLOCK_BITS[j];
        }
    }
    // Second pass: leftovers go into the free room of the same macroblock. w carries over from
    // block to block because the writers before it are already full.
    for (int m = 0; m < 5; m++) {
        int w = 0;
        for (int j = 0; j < 6; j++)
            if (!finished(blocks[m * 6 + j])) w = place_codes(&blocks[m * 6 + j], &writers[m * 6], w, 6);
    }
    // Third pass: what is still left goes into free room anywhere in the segment, again in block
    // order and without turning back.
    int w = 0;
    bool overflow = false;
    for (int i = 0; i < 30; i++) {
        if (finished(blocks[i])) continue;
        w = place_codes(&blocks[i], writers, w, 30);
        overflow |= !finished(blocks[i]);
    }
    if (overflow) log_message(s, LogLevel::Error, "DV segment %d overflowed; its last codes are lost\n", k);
    return 0;
}

// The first profile with the same height and layout is used. A null result makes the encode call
// return -1.
const DvCodecProfile *profile_for(const CodecSession *s) {
    if (s->width != 720) return nullptr;
    for (const DvCodecProfile &p : dv_codec_profiles)
        if (p.height == s->height && p.pixel_layout == s->pixel_layout) return &p;
    return nullptr;
}

// Fills in everything around the coded macroblocks. A sequence has 150 DIF blocks: one header, two
// subcode, three auxiliary, and 135 video blocks with nine audio blocks among them.
void write_fixed_blocks(const CodecSession *s, const DvCodecProfile *p, uint8_t *frame) {
    const int apt = p->pixel_layout == PixelLayout::Planar420 ? 0 : 1;
    // Ten times the display aspect, cut to an integer. At 720 x 576 a pixel aspect of 64:45 gives
    // 17, which marks the picture as 16:9 below, while 16:15 gives 13. An unusable denominator or
    // height gives 0.
    const int64_t aspect = s->pixel_aspect.den > 0 && s->height > 0
                               ? (int64_t)10 * s->pixel_aspect.num * s->width / ((int64_t)s->pixel_aspect.den * s->height)
                               : 0;
    for (int c = 0; c < p->channel_count; c++) {
        for (int seq = 0; seq < p->sequence_count; seq++) {
            uint8_t *b = frame + (c * p->sequence_count + seq) * DV_SEQUENCE_BYTES;
            // Sequence in the high four bits, channel in bit 3, ones below: sequence 2 of channel
            // 1 gives 0x2F.
            const uint8_t id = (uint8_t)(seq << 4 | c << 3 | 7);
            std::memset(b, 0xFF, 6 * DV_DIF_BLOCK_BYTES);
            const uint8_t header[8] = {0x1F, id, 0, (uint8_t)(p->dsf ? 0xBF : 0x3F), (uint8_t)(0xF8 | apt),
                                       (uint8_t)(0x78 | apt), (uint8_t)(0x78 | apt), (uint8_t)(0x78 | apt)};
            std::memcpy(b, header, sizeof header);
            for (int n = 0; n < 2; n++) {
                uint8_t *sub = b + (1 + n) * DV_DIF_BLOCK_BYTES;
                sub[0] = 0x3F;
                sub[1] = id;
                sub[2] = (uint8_t)n;
                for (int i = 0; i < 6; i++) {
                    // The top bit is set in the first half of the sequences: with ten of them, 0
                    // to 4 carry 0x8F and 5 to 9 carry 0x0F.
                    sub[3 + 8 * i] = (uint8_t)((seq < p->sequence_count / 2) << 7 | 0x0F);
                    sub[4 + 8 * i] = (uint8_t)(0xF0 | i);
                    sub[5 + 8 * i] = 0xFF;
                }
            }
            for (int n = 0; n < 3; n++) {
                uint8_t *aux = b + (3 + n) * DV_DIF_BLOCK_BYTES;
                aux[0] = 0x56;
                aux[1] = id;
                aux[2] = (uint8_t)n;
                // Each five-byte pack is written twice, 45 bytes apart; the pack 0x61 follows
                // directly behind 0x60 in both places.
                for (int at : {3, 48}) {
                    const uint8_t pack[5] = {0x60, 0xFF, 0xFF, (uint8_t)(0xC0 | p->dsf << 5), 0xFF};
                    std::memcpy(aux + at, pack, 5);
                }
                for (int at : {8, 53}) {
                    const uint8_t pack[5] = {0x61, 0x3F, (uint8_t)(0xC8 | (aspect == 17 ? 2 : 0)), 0xFC, 0xFF};
                    std::memcpy(aux + at, pack, 5);
                }
            }
            uint8_t *rest = b + 6 * DV_DIF_BLOCK_BYTES;
            for (int n = 0; n < 135; n++) {
                // An audio block comes before every 15 video blocks, at n = 0, 15 and so on to
                // 120. Its payload stays 0xFF, so no sound is carried.
                if (n % 15 == 0) {
                    std::memset(rest, 0xFF, DV_DIF_BLOCK_BYTES);
                    rest[0] = 0x76;
                    rest[1] = id;
                    rest[2] = (uint8_t)(n / 15);
                    rest += DV_DIF_BLOCK_BYTES;
                }
                // Only the identity bytes are written, since the jobs have already put the QNO and
                // codes behind them.
                rest[0] = 0x96;
                rest[1] = id;
                rest[2] = (uint8_t)n;
                rest += DV_DIF_BLOCK_BYTES;
            }
        }
    }
}

}  // namespace

// Returns the number of bytes written, or -1 when no profile matches or out is too small; both are
// checked before anything is written to out.
int dv_encoder_encode_picture(CodecSession *s, uint8_t *out, int out_size, const Picture *picture) {
    auto *st = static_cast<DvCodecState *>(s->private_state);
    st->profile = profile_for(s);
    if (!st->profile) return -1;
    if (st->profile->frame_size > out_size) return -1;
    st->picture = *picture;
    st->picture.is_key = 1;
    st->picture.picture_type = PictureType::Intra;
    st->output_frame = out;
    // The profile, picture and output_frame must be in place by now, as encode_segment reads them
    // from the state. There is one job for each segment of the frame.
    s->run_jobs(s, encode_segment, const_cast<void **>(st->tables->job_arguments), nullptr,
                DV_SEGMENTS_PER_SEQUENCE * st->profile->sequence_count * st->profile->channel_count);
    write_fixed_blocks(s, st->profile, out);
    return st->profile->frame_size;
}

// The encoder holds no picture of its own.
int dv_encoder_close(CodecSession *) { return 0; }

static const int32_t dv_encoder_layouts[] = {PixelLayout::Planar411, PixelLayout::Planar420, PixelLayout::None};

Codec dv_encoder = {
    .name = "dvvideo",
    .media_type = MediaType::Video,
    .id = CodecIdentifier::DvVideo,
    .private_size = sizeof(DvCodecState),
    .init = dv_codec_setup,
    .encode =
        [](CodecSession *session, uint8_t *out, int out_size, const void *in) {
            return dv_encoder_encode_picture(session, out, out_size, static_cast<const Picture *>(in));
        },
    .close = dv_encoder_close,
    .decode = nullptr,
    .capabilities = 0,
    .next = nullptr,
    .flush = nullptr,
    .frame_rates = nullptr,
    .pixel_layouts = dv_encoder_layouts,
};
