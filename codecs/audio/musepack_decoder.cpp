/*
 * Decodes one packet per call into interleaved 16-bit stereo. Init must succeed first: it reads
 * the stream flags and has the code tables, shared by all sessions, built once. A packet is copied
 * into a padded buffer, the side information of all bands is read ahead of any values, and the
 * scaled values go slot by slot through synthesize_subbands. Damage is only noted on the way and
 * judged after synthesis. Scale indexes, noise generator and synthesis rings carry over between
 * packets, so packets must come in stream order, with a flush at a jump.
 */
#include "codecs/audio/musepack_decoder.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "codec/bit_reader.h"
#include "codec/codec.h"
#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/picture_pool.h"
#include "codec/vlc.h"
#include "codecs/audio/musepack_tables.h"
#include "util/byte_order.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

constexpr int HEADER_BYTES = 4;
// Two channels of two bytes, 4608 bytes in all. Decoding writes the full frame even when fewer
// samples, or none, are reported, so the caller's room is checked against this size.
constexpr int OUTPUT_BYTES = MUSEPACK_FRAME_SAMPLES * 2 * 2;
constexpr int VLC_BITS = 9;

struct Tables {
    SynthesisWindow window;
    VlcTable scfi, dscf, hdr;
    VlcTable quant[MUSEPACK_QUANT_TABLES][2];
    int result;  // 0, or negative when a table failed to build
};

// Written only by build_tables, under the once flag in init; after that sessions just read it, so
// they can share it without a lock.
Tables tables;

int build(CodecSession *s, VlcTable *t, int bits, int count, const MusepackCode *codes, const char *name, int number,
          int member) {
    // Lengths and code words come from one array: each starts at its own field of the first entry
    // and steps by a whole MusepackCode.
    const int r = vlc_table_build(t, bits, count, &codes[0].length, sizeof *codes, 2, &codes[0].code, sizeof *codes, 2,
                                  nullptr, 0, 0, VlcFlag::Static);
    if (r != 0) {
        if (number < 0)
            log_message(s, LogLevel::Error, "musepack: cannot build the %s table\n", name);
        else
            log_message(s, LogLevel::Error, "musepack: cannot build quantiser table %d, set %d\n", number, member);
    }
    return r;
}

void build_tables(CodecSession *s) {
    log_message(s, LogLevel::Debug, "musepack: building code tables\n");
    build_synthesis_window(&tables.window);
    // Results are or-ed together, so one failed table neither stops the others from being built
    // and logged nor gets lost.
    int r = build(s, &tables.scfi, 3, MUSEPACK_SCFI_CODES, musepack_scfi_codes, "pattern", -1, 0);
    r |= build(s, &tables.dscf, 6, MUSEPACK_DSCF_CODES, musepack_dscf_codes, "scale index", -1, 0);
    r |= build(s, &tables.hdr, VLC_BITS, MUSEPACK_HDR_CODES, musepack_hdr_codes, "resolution", -1, 0);
    for (int i = 0; i < MUSEPACK_QUANT_TABLES; ++i)
        for (int j = 0; j < 2; ++j)
            r |= build(s, &tables.quant[i][j], VLC_BITS, musepack_quant_sizes[i], musepack_quant_codes[i][j], "", i, j);
    tables.result = r ? -1 : 0;
}

MusepackDecoderState *state_of(CodecSession *s) { return static_cast<MusepackDecoderState *>(s->private_state); }


// The per-frame side information of one band.
struct Band {
    // Per channel: -1 is noise, 0 an empty band, 1 to 7 are coded values and 8 to 17 raw ones.
    int resolution[2];
    int mid_side;
    int pattern[2];
    // One scale index for each third of the frame, 12 slots apiece.
    int scale[2][3];
};

// One code, or `fallback` (and the frame marked damaged) where the bits
// start none: a table with holes would leave the reader where it was.
int read_code(BitReader *br, const VlcTable *t, bool *damaged, int fallback) {
    const int v = bitreader_read_vlc(br, t);
    if (v < 0) {
        *damaged = true;
        return fallback;
    }
    return v;
}

// Symbols 0 to 15 stand for differences -7 to 8. With previous = 20, symbol 5 gives 18; symbol 15
// is the escape, and six raw bits then replace the index outright. The fallback symbol 7 means no
// change.
int read_scale(BitReader *br, int previous, bool *damaged) {
    const int d = read_code(br, &tables.dscf, damaged, 7) - 7;
    return d == 8 ? (int)bitreader_read(br, 6) : previous + d;
}

// Fills the 36 slots of one band and channel, reading exactly the bits its resolution calls for.
// Noise takes no bits but advances the generator, so the order of calls matters there too.
// Resolution 0 and values outside -1 to 17 read nothing and leave q as the caller cleared it.
void read_values(MusepackDecoderState *st, BitReader *br, int resolution, int32_t *q, bool *damaged) {
    switch (resolution) {
    case -1:
        // The format's noise: the sum of the four bytes of a random word,
        // centred. Its spread is what the noise coefficient is made for.
        for (int k = 0; k < MUSEPACK_SLOTS; ++k) {
            const uint32_t w = random_next(&st->noise_generator);
            q[k] = (int32_t)((w & 0xFF) + (w >> 8 & 0xFF) + (w >> 16 & 0xFF) + (w >> 24)) - 510;
        }
        break;
    case 1: {
        // One bit picks the code set for the whole band; twelve codes then fill the 36 slots,
        // three at a time.
        const VlcTable *t = &tables.quant[0][bitreader_read1(br)];
        for (int k = 0; k < MUSEPACK_SLOTS; k += 3) {
            const int v = read_code(br, t, damaged, 13);
            q[k] = musepack_triples[0][v];
            q[k + 1] = musepack_triples[1][v];
            q[k + 2] = musepack_triples[2][v];
        }
        break;
    }
    case 2: {
        const VlcTable *t = &tables.quant[1][bitreader_read1(br)];
        for (int k = 0; k < MUSEPACK_SLOTS; k += 2) {
            const int v = read_code(br, t, damaged, 12);
            q[k] = musepack_pairs[0][v];
            q[k + 1] = musepack_pairs[1][v];
        }
        break;
    }
    case 3:
    case 4:
    case 5:
    case 6:
    case 7: {
        const VlcTable *t = &tables.quant[resolution - 1][bitreader_read1(br)];
        const int offset = musepack_quant_offsets[resolution - 1];
        // Passing the offset as the fallback symbol turns an unreadable code into the value 0.
        for (int k = 0; k < MUSEPACK_SLOTS; ++k) q[k] = read_code(br, t, damaged, offset) - offset;
        break;
    }
    default:
        if (resolution >= 8 && resolution <= 17) {
            const int bits = resolution - 1;
            // Centres the raw value: resolution 8 reads 7 bits, and 0 to 127 less 63 becomes -63
            // to 64.
            const int32_t offset = (1 << (resolution - 2)) - 1;
            for (int k = 0; k < MUSEPACK_SLOTS; ++k) q[k] = (int32_t)bitreader_read(br, bits) - offset;
        }
        break;
    }
}

}  // namespace

int musepack_decoder_init(CodecSession *s) {
    MusepackDecoderState *st = state_of(s);
    if (s->extra_data_size < 16 || !s->extra_data) {
        log_message(s, LogLevel::Error, "musepack: stream header of %d bytes, 16 needed\n", s->extra_data_size);
        return -1;
    }
    static std::once_flag once;
    // The outcome is kept with the tables: if the build fails, each later init fails as well,
    // without a second try.
    std::call_once(once, build_tables, s);
    if (tables.result < 0) return -1;
    std::memset(st->previous_scale_indexes, 0, sizeof st->previous_scale_indexes);
    random_init(0xDEADBEEFu, &st->noise_generator);
    dsp_kit_init(&st->dsp, s);
    const uint32_t w0 = load_le32(s->extra_data);
    const uint32_t w3 = load_le32(s->extra_data + 12);
    st->intensity_stereo = (int32_t)(w0 >> 31);
    st->mid_side = (int32_t)(w0 >> 30 & 1);
    // This is the index of the highest band, not a count, so 31 is the largest accepted. A first
    // word of 0x5D000000 gives mid/side 1 and band 29.
    st->max_band = (int32_t)(w0 >> 24 & 0x3F);
    if (st->max_band >= MUSEPACK_BANDS) {
        log_message(s, LogLevel::Error, "musepack: %d bands, at most %d\n", st->max_band + 1, MUSEPACK_BANDS);
        return -1;
    }
    st->gapless = (int32_t)(w3 >> 31);
    // Eleven bits can say up to 2047, more than a frame holds; the decoder limits the value when
    // it uses it.
    st->last_frame_length = (int32_t)(w3 >> 20 & 0x7FF);
    log_message(s, LogLevel::Debug, "musepack: intensity stereo %d, mid/side %d, max band %d\n", st->intensity_stereo,
                st->mid_side, st->max_band);
    log_message(s, LogLevel::Debug, "musepack: gapless %d, last frame %d samples\n", st->gapless,
                st->last_frame_length);
    st->frames_to_skip = 0;
    s->channels = 2;
    s->samples_per_frame = MUSEPACK_FRAME_SAMPLES;
    return 0;
}

int musepack_decoder_close(CodecSession *s) {
    MusepackDecoderState *st = state_of(s);
    memory_free_and_clear(&st->bits);
    // Cleared along with the pointer, so that the recorded capacity never describes a freed
    // buffer.
    st->bits_capacity = 0;
    return 0;
}

void musepack_decoder_flush(CodecSession *s) {
    MusepackDecoderState *st = state_of(s);
    // Scale indexes are coded as differences from the packet before, which after a jump is no
    // longer the right one. The synthesis rings stay as they are: a single frame pushes 36 blocks
    // through the 16 that a ring holds.
    std::memset(st->previous_scale_indexes, 0, sizeof st->previous_scale_indexes);
    st->frames_to_skip = MUSEPACK_FLUSH_SKIP;
}

int musepack_decoder_decode_packet(CodecSession *s, void *out, int *out_bytes, const uint8_t *in, int in_size) {
    MusepackDecoderState *st = state_of(s);
    // The room is read before the count is cleared, so that each early return below reports no
    // output.
    const int room = *out_bytes;
    *out_bytes = 0;
    if (!in || in_size <= HEADER_BYTES) {
        log_message(s, LogLevel::Error, "musepack: packet of %d bytes is too short\n", in_size);
        return -1;
    }
    if (room < OUTPUT_BYTES) {
        log_message(s, LogLevel::Error, "musepack: output room of %d bytes, %d needed\n", room, OUTPUT_BYTES);
        return -1;
    }
    // The frame words in reading order: a part word at the end is padded
    // with zero bytes, and zeros follow, so every read stays in this buffer
    // and sees only the packet's bytes or zeros.
    const int payload = in_size - HEADER_BYTES;
    // A payload of 10 bytes makes 3 words and a buffer of 20 bytes, the last 10 of them zero.
    const int words = (payload + 3) / 4;
    const uint32_t needed = (uint32_t)words * 4 + 8;
    void *grown = buffer_grow(st->bits, &st->bits_capacity, needed);
    if (!grown) {
        log_message(s, LogLevel::Error, "musepack: out of memory\n");
        return -1;
    }
    st->bits = static_cast<uint8_t *>(grown);
    std::memcpy(st->bits, in + HEADER_BYTES, (size_t)payload);
    std::memset(st->bits + payload, 0, needed - (uint32_t)payload);
    // The swap works in place and must follow the padding, since it also covers a part word at the
    // end.
    st->dsp.swap_bytes_32(reinterpret_cast<uint32_t *>(st->bits), reinterpret_cast<const uint32_t *>(st->bits),
                          words);
    const int64_t available = (int64_t)payload * 8;
    BitReader reader;
    bitreader_init_bits(&reader, st->bits, available);
    BitReader *br = &reader;
    bitreader_skip(br, in[0]);

    bool damaged = false;
    Band bands[MUSEPACK_BANDS] = {};
    int last = 0;
    // Side information lies in the stream as three runs over the bands: resolutions, then
    // patterns, then scale indexes. Each needs the one before it, so these loops cannot be merged.
    for (int b = 0; b <= st->max_band; ++b) {
        Band &band = bands[b];
        for (int ch = 0; ch < 2; ++ch) {
            if (b == 0) {
                band.resolution[ch] = (int)bitreader_read(br, 4);
            } else {
                const int t = read_code(br, &tables.hdr, &damaged, 5) - 5;
                // Differences refer to the same channel one band lower. Four raw bits reach only 0
                // to 15; 16, 17 and the noise value -1 arise through differences.
                band.resolution[ch] = t == 4 ? (int)bitreader_read(br, 4) : bands[b - 1].resolution[ch] + t;
            }
        }
        if (band.resolution[0] || band.resolution[1]) {
            // Ends as the highest band with content in either channel, or 0 when there is none;
            // the later loops stop reading side information there.
            last = b;
            if (st->mid_side) band.mid_side = (int)bitreader_read1(br);
        }
    }
    for (int b = 0; b <= last; ++b)
        for (int ch = 0; ch < 2; ++ch)
            if (bands[b].resolution[ch]) bands[b].pattern[ch] = read_code(br, &tables.scfi, &damaged, 0);
    for (int b = 0; b <= last; ++b) {
        for (int ch = 0; ch < 2; ++ch) {
            if (!bands[b].resolution[ch]) continue;
            int *sc = bands[b].scale[ch];
            sc[0] = read_scale(br, st->previous_scale_indexes[ch][b], &damaged);
            // The pattern tells which thirds share an index. With a previous index of 10, pattern
            // 1 and differences +2 and -3 give 12, 9, 9.
            switch (bands[b].pattern[ch]) {
            case 0:
                sc[1] = read_scale(br, sc[0], &damaged);
                sc[2] = read_scale(br, sc[1], &damaged);
                break;
            case 1:
                sc[1] = read_scale(br, sc[0], &damaged);
                sc[2] = sc[1];
                break;
            case 2:
                sc[1] = sc[0];
                sc[2] = read_scale(br, sc[1], &damaged);
                break;
            default:
                sc[1] = sc[2] = sc[0];
                break;
            }
            // The last third is the reference for this band in the next packet. Bands without
            // content skip this and keep their older index.
            st->previous_scale_indexes[ch][b] = sc[2];
        }
    }

    // Needed for each packet: skipped bands are not written below, and synthesis has used the
    // array as working space.
    std::memset(st->subband_samples, 0, sizeof st->subband_samples);
    int32_t q[MUSEPACK_SLOTS];
    for (int b = 0; b < MUSEPACK_BANDS; ++b) {
        for (int ch = 0; ch < 2; ++ch) {
            const int r = bands[b].resolution[ch];
            std::memset(q, 0, sizeof q);
            // Values are read before any test that may skip the band, so an unusable scale index
            // still consumes its bits and the next band starts at the right place.
            read_values(st, br, r, q, &damaged);
            // Resolutions and scale indexes outside the tables are silence.
            if (b > last || r == 0 || r < -1 || r > 17) continue;
            for (int p = 0; p < 3; ++p) {
                const int si = bands[b].scale[ch][p];
                if (si < MUSEPACK_MIN_SCALE_INDEX || si > MUSEPACK_MAX_SCALE_INDEX) continue;
                // The + 1 makes room for noise, resolution -1, at entry 0. The product is
                // converted to an integer by dropping its fraction.
                const long double m = (long double)musepack_res_scale[r + 1] *
                                      musepack_scale_factors[si - MUSEPACK_MIN_SCALE_INDEX];
                for (int k = 12 * p; k < 12 * p + 12; ++k)
                    st->subband_samples[ch][k][b] = (int32_t)(m * q[k]);
            }
        }
        if (bands[b].mid_side && b <= last) {
            for (int k = 0; k < MUSEPACK_SLOTS; ++k) {
                const int32_t a = st->subband_samples[0][k][b];
                const int32_t c = st->subband_samples[1][k][b];
                // Sum and difference restore left and right: 100 and 30 become 130 and 70.
                // Unsigned arithmetic makes an overflow wrap, where signed overflow would be
                // undefined.
                st->subband_samples[0][k][b] = (int32_t)((uint32_t)a + (uint32_t)c);
                st->subband_samples[1][k][b] = (int32_t)((uint32_t)a - (uint32_t)c);
            }
        }
    }

    int16_t *samples = static_cast<int16_t *>(out);
    // The carry starts at zero in each packet and runs through all of channel 0, then channel 1;
    // exchanging the loops below would alter the rounding.
    int32_t remainder = 0;
    for (int ch = 0; ch < 2; ++ch)
        for (int k = 0; k < MUSEPACK_SLOTS; ++k)
            synthesize_subbands(st->synthesis_buffers[ch], &st->synthesis_offsets[ch], &tables.window, &remainder,
                                samples + ch + 64 * k, 2, st->subband_samples[ch][k]);

    const int64_t used = bitreader_position(br);
    const bool final_frame = in[1] != 0;
    // Apart from the last frame, the reader must end within the final 32 bits of the payload. Of
    // 800 bits, 769 to 800 used are accepted; 768 or 801 is an error. By now a rejected frame has
    // already moved the rings and scale indexes on.
    if (damaged || (!final_frame && (used > available || used + 32 <= available))) {
        log_message(s, LogLevel::Error, "musepack: frame used %lld of %lld bits\n", (long long)used,
                    (long long)available);
        return -1;
    }
    // Only accepted frames count down, including those marked as priming, because this test comes
    // first. The packet is reported as consumed with no output.
    if (st->frames_to_skip > 0) {
        st->frames_to_skip--;
        return in_size;
    }
    if (in[2]) return in_size;  // a frame that only primes the decoder
    // A last-frame length above the frame would report samples never written.
    const int length = final_frame ? std::min<int>(st->last_frame_length, MUSEPACK_FRAME_SAMPLES) : MUSEPACK_FRAME_SAMPLES;
    *out_bytes = 4 * length;
    return in_size;
}

// private_size must match MusepackDecoderState, because state_of casts the session's private state
// to that type.
Codec musepack7_decoder = {
    .name = "mpc7",
    .media_type = MediaType::Audio,
    .id = CodecIdentifier::Musepack7,
    .private_size = (int32_t)sizeof(MusepackDecoderState),
    .init = musepack_decoder_init,
    .encode = nullptr,
    .close = musepack_decoder_close,
    .decode = musepack_decoder_decode_packet,
    .capabilities = 0,
    .next = nullptr,
    .flush = musepack_decoder_flush,
    .frame_rates = nullptr,
    .pixel_layouts = nullptr,
};
