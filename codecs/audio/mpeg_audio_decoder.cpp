/*
 * Turns one MPEG audio frame per call into 16-bit samples. The packet routine searches the input
 * for a valid header, loads its fields into the session's private state and hands the frame on.
 * The routine for the frame's layer then fills subband_samples from the bit reader, and the
 * synthesis turns those into output, interleaved when there are two channels. Synthesis buffers,
 * dither state and the layer III reservoir live in that state and link each frame to the next, so
 * frames have to come in stream order. Init must run first, since it builds the tables shared by
 * the whole process.
 */
#include "codecs/audio/mpeg_audio_decoder.h"

#include <cstring>
#include <mutex>

#include "codec/codec.h"
#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/mpeg_audio_header.h"
#include "codecs/audio/mpeg_audio_synthesis.h"
#include "codecs/audio/mpeg_audio_tables.h"
#include "util/log.h"

SynthesisWindow mpeg_audio_synthesis_window;

namespace {

MpegAudioDecoderState *state_of(CodecSession *s) { return static_cast<MpegAudioDecoderState *>(s->private_state); }

uint32_t read_u32be(const uint8_t *p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Layer I/II sample of `bits` bits (2..16; bits - 1 = a) scaled by factor f.
inline int32_t unscale(int a, uint32_t v, int f) {
    // ms packs two things: its low two bits choose the multiplier, the rest is the right shift
    // that goes with it.
    int ms = mpeg_audio_scale_factor_modshift[f];
    int shift = (ms >> 2) + a;
    // Adding 1 - 2^a centres the code on zero: with a = 3, codes 0, 7 and 14 become -7, 0 and 7.
    // The product is 64 bits wide because a 16-bit sample times the multiplier could exceed 32.
    int64_t product = (int64_t)((int32_t)v + 1 - (1 << a)) * mpeg_audio_scale_factor_mult[a - 1][ms & 3];
    return (int32_t)((product + ((int64_t)1 << (shift - 1))) >> shift);
}

inline int32_t group_unscale(int steps, int v, int f) {
    int ms = mpeg_audio_scale_factor_modshift[f];
    // Centres the code as well: five steps give -2 to 2. The step counts 3, 5 and 9 shift down to
    // 0, 1 and 2, the row of the multiplier table.
    int32_t value = (v - (steps >> 1)) * mpeg_audio_scale_factor_mult2[steps >> 2][ms & 3];
    int shift = ms >> 2;
    // A zero shift has to skip the rounding, whose 1 << (shift - 1) would otherwise shift by -1.
    if (shift > 0) value = (value + (1 << (shift - 1))) >> shift;
    return value;
}

// Reads in stream order: all allocations, then the scale factors of the subbands in use, then
// twelve rounds of samples. The width of each read follows from earlier ones, so a wrong count
// anywhere displaces all that comes after.
int decode_layer1(MpegAudioDecoderState *st) {
    BitReader *br = &st->reader;
    const int nch = st->channels;
    // In mode 1, joint stereo, the subbands from bound up share one set of samples; a
    // mode_extension of 1 puts bound at 8. In other modes bound is 32 and the shared loops below
    // do not run.
    const int bound = st->mode == 1 ? (st->mode_extension + 1) * 4 : 32;
    uint8_t alloc[2][32];
    uint8_t sf[2][32];

    for (int i = 0; i < bound; i++)
        for (int ch = 0; ch < nch; ch++) alloc[ch][i] = (uint8_t)bitreader_read(br, 4);
    for (int i = bound; i < 32; i++) alloc[0][i] = alloc[1][i] = (uint8_t)bitreader_read(br, 4);

    // A subband without allocation has no scale factor in the stream; its sf entry stays unset and
    // is not read below.
    for (int i = 0; i < bound; i++)
        for (int ch = 0; ch < nch; ch++)
            if (alloc[ch][i]) sf[ch][i] = (uint8_t)bitreader_read(br, 6);
    for (int i = bound; i < 32; i++)
        if (alloc[0][i]) {
            sf[0][i] = (uint8_t)bitreader_read(br, 6);
            sf[1][i] = (uint8_t)bitreader_read(br, 6);
        }

    for (int j = 0; j < 12; j++) {
        for (int i = 0; i < bound; i++)
            for (int ch = 0; ch < nch; ch++) {
                // An allocation of a means samples of a + 1 bits, so 2 to 16. For zero nothing is
                // read, but silence must be stored, as the array still holds the last frame's
                // values.
                int a = alloc[ch][i];
                st->subband_samples[ch][j][i] = a ? unscale(a, bitreader_read(br, a + 1), sf[ch][i]) : 0;
            }
        for (int i = bound; i < 32; i++) {
            int a = alloc[0][i];
            if (a) {
                // Read once for both channels, which differ in scale factor alone; a second read
                // would take the next subband's bits.
                uint32_t v = bitreader_read(br, a + 1);
                st->subband_samples[0][j][i] = unscale(a, v, sf[0][i]);
                st->subband_samples[1][j][i] = unscale(a, v, sf[1][i]);
            } else {
                st->subband_samples[0][j][i] = st->subband_samples[1][j][i] = 0;
            }
        }
    }
    return 12;
}

// Three samples of one subband and channel, quantiser class q.
inline void layer2_triple(BitReader *br, int q, int f, int32_t *v) {
    int bits = mpeg_audio_quant_bits[q];
    // A negative width marks a grouped class: one code holds three values as digits in base steps,
    // lowest first. With 3 steps, code 14 gives 2, 1, 1. The remainder keeps each value below
    // steps even for a code no triple produces, such as 31.
    if (bits < 0) {
        int steps = mpeg_audio_quant_steps[q];
        uint32_t c = bitreader_read(br, -bits);
        for (int m = 0; m < 3; m++) {
            v[m] = group_unscale(steps, (int)(c % (uint32_t)steps), f);
            c /= (uint32_t)steps;
        }
    } else {
        for (int m = 0; m < 3; m++) v[m] = unscale(bits - 1, bitreader_read(br, bits), f);
    }
}

int decode_layer2(MpegAudioDecoderState *st) {
    BitReader *br = &st->reader;
    const int nch = st->channels;
    const int table = mpeg_audio_select_layer2_table(st->bit_rate / 1000, nch, st->sample_rate, st->lsf);
    const int sblimit = mpeg_audio_layer2_sblimits[table];
    const uint8_t *list = mpeg_audio_layer2_alloc_tables[table];
    int bound = sblimit;
    if (st->mode == 1) {
        bound = (st->mode_extension + 1) * 4;
        // A bound past the last coded subband means that none is shared.
        if (bound > sblimit) bound = sblimit;
    }

    uint8_t alloc[2][32];
    uint8_t scfsi[2][32];
    uint8_t sf[2][32][3];

    int j = 0;
    for (int i = 0; i < sblimit; i++) {
        // The list is a run of rows, one per subband: the first entry is the allocation's width n,
        // and entry b is the quantiser class for allocation b. A row takes 2^n entries, so n = 4
        // moves j on by 16.
        int n = list[j];
        if (i < bound) {
            for (int ch = 0; ch < nch; ch++) alloc[ch][i] = (uint8_t)bitreader_read(br, n);
        } else {
            alloc[0][i] = alloc[1][i] = (uint8_t)bitreader_read(br, n);
        }
        j += 1 << n;
    }

    // Subbands that share samples still carry a selector and scale factors per channel, so this
    // loop and the next ignore bound.
    for (int i = 0; i < sblimit; i++)
        for (int ch = 0; ch < nch; ch++)
            if (alloc[ch][i]) scfsi[ch][i] = (uint8_t)bitreader_read(br, 2);

    for (int i = 0; i < sblimit; i++)
        for (int ch = 0; ch < nch; ch++) {
            if (!alloc[ch][i]) continue;
            uint8_t *f = sf[ch][i];
            // Three scale factors are needed, one per twelve slots; the selector tells which are
            // sent and which repeat. Value 3, the last that two bits can hold, goes to default.
            switch (scfsi[ch][i]) {
            case 0:
                f[0] = (uint8_t)bitreader_read(br, 6);
                f[1] = (uint8_t)bitreader_read(br, 6);
                f[2] = (uint8_t)bitreader_read(br, 6);
                break;
            case 1:
                f[0] = f[1] = (uint8_t)bitreader_read(br, 6);
                f[2] = (uint8_t)bitreader_read(br, 6);
                break;
            case 2: f[0] = f[1] = f[2] = (uint8_t)bitreader_read(br, 6); break;
            default:
                f[0] = (uint8_t)bitreader_read(br, 6);
                f[1] = f[2] = (uint8_t)bitreader_read(br, 6);
                break;
            }
        }

    for (int k = 0; k < 3; k++) {
        for (int g = 0; g < 12; g += 3) {
            // k picks the scale factor and g the triple within its twelve slots: k = 1 and g = 6
            // fill slots 18 to 20.
            const int s0 = 12 * k + g;
            j = 0;
            for (int i = 0; i < sblimit; i++) {
                const int n = list[j];
                if (i < bound) {
                    for (int ch = 0; ch < nch; ch++) {
                        int b = alloc[ch][i];
                        int32_t v[3] = {0, 0, 0};
                        if (b) layer2_triple(br, list[j + b], sf[ch][i][k], v);
                        for (int m = 0; m < 3; m++) st->subband_samples[ch][s0 + m][i] = v[m];
                    }
                } else {
                    int b = alloc[0][i];
                    if (b) {
                        // One stream of values, each channel with its own scale factor.
                        int q = list[j + b];
                        // Reading and scaling are kept apart here: layer2_triple does both at
                        // once, and calling it per channel would read the stream twice.
                        int bits = mpeg_audio_quant_bits[q];
                        uint32_t raw[3];
                        if (bits < 0) {
                            uint32_t c = bitreader_read(br, -bits);
                            uint32_t steps = (uint32_t)mpeg_audio_quant_steps[q];
                            for (int m = 0; m < 3; m++) {
                                raw[m] = c % steps;
                                c /= steps;
                            }
                            for (int ch = 0; ch < 2; ch++)
                                for (int m = 0; m < 3; m++)
                                    st->subband_samples[ch][s0 + m][i] =
                                        group_unscale((int)steps, (int)raw[m], sf[ch][i][k]);
                        } else {
                            for (int m = 0; m < 3; m++) raw[m] = bitreader_read(br, bits);
                            for (int ch = 0; ch < 2; ch++)
                                for (int m = 0; m < 3; m++)
                                    st->subband_samples[ch][s0 + m][i] = unscale(bits - 1, raw[m], sf[ch][i][k]);
                        }
                    } else {
                        for (int ch = 0; ch < 2; ch++)
                            for (int m = 0; m < 3; m++) st->subband_samples[ch][s0 + m][i] = 0;
                    }
                }
                j += 1 << n;
            }
            // Subbands from sblimit up are not coded, yet the synthesis takes all 32, and the last
            // frame's values are still in the array.
            for (int ch = 0; ch < nch; ch++)
                for (int m = 0; m < 3; m++)
                    for (int i = sblimit; i < 32; i++) st->subband_samples[ch][s0 + m][i] = 0;
        }
    }
    return 36;
}

// A shift rather than a division, so that an overrun stays negative: -3 bits give -1, where
// dividing by 8 would give 0.
int reader_bytes_left(const BitReader *br) { return bitreader_bits_left(br) >> 3; }

// Keeps the frame's unread main data for the next frames' reach back.
void update_reservoir(MpegAudioDecoderState *st, const uint8_t *frame, int frame_bytes, bool failed) {
    st->reservoir_size = 0;
    // A frame reader still parked means that decoding ended inside the reservoir. The unread bytes
    // there come earlier in the stream, so they go to the front, before the frame's own.
    if (st->frame_reader.data) {
        bitreader_align(&st->reader);
        int r = reader_bytes_left(&st->reader);
        if (bitreader_bits_left(&st->reader) >= 0 && r <= MPEG_AUDIO_RESERVOIR_MAX) {
            // The source may lie in the reservoir itself and overlap the destination, which rules
            // out memcpy.
            std::memmove(st->reservoir, bitreader_byte_pointer(&st->reader), (size_t)r);
            st->reservoir_size = r;
        } else {
            log_message(st->session, LogLevel::Error, "mpeg audio: reservoir of %d bytes dropped\n", r);
        }
        // From here on the reader is the frame's own again, so the steps below handle both cases
        // alike.
        st->reader = st->frame_reader;
        st->frame_reader = BitReader{};
    }
    bitreader_align(&st->reader);
    int r = reader_bytes_left(&st->reader);
    if (bitreader_bits_left(&st->reader) < 0 || r > MPEG_AUDIO_RESERVOIR_MAX || failed) {
        if (!failed) log_message(st->session, LogLevel::Error, "mpeg audio: %d main data bytes left over\n", r);
        // Where the reader stopped cannot be relied on, so the frame's tail is kept instead,
        // without the 4 header bytes: 413 bytes of a 417-byte frame, the last 512 of a 1044-byte
        // one.
        r = frame_bytes - 4;
        if (r > MPEG_AUDIO_RESERVOIR_MAX) r = MPEG_AUDIO_RESERVOIR_MAX;
        if (r < 0) r = 0;
    }
    // Both parts are capped at MPEG_AUDIO_RESERVOIR_MAX, so together they fit the array, which has
    // room for two and the lookahead.
    std::memcpy(st->reservoir + st->reservoir_size, frame + frame_bytes - r, (size_t)r);
    st->reservoir_size += r;
}

// Decoders may open on several threads at once.
void build_tables() {
    static std::once_flag once;
    // A second opener waits here until the first has finished, so no session starts with
    // half-built tables.
    std::call_once(once, [] {
        mpeg_audio_scale_factor_tables_init();
        build_synthesis_window(&mpeg_audio_synthesis_window);
        mpeg_audio_layer3_tables_init();
    });
}

}  // namespace

int mpeg_audio_decode_header(MpegAudioDecoderState *st, uint32_t header) {
    MpegAudioHeader h;
    int r = mpeg_audio_header_decode(header, &h);
    if (r < 0) return -1;
    st->error_protection = h.error_protection;
    st->layer = h.layer;
    st->sample_rate = h.sample_rate;
    st->sample_rate_index = h.sample_rate_index;
    st->bit_rate = h.bit_rate;
    st->channels = h.channels;
    st->mode = h.mode;
    st->mode_extension = h.mode_extension;
    st->lsf = h.lsf;
    st->header_samples = h.samples_per_frame;
    // Free format has no frame size to store: the other fields are already set, and frame_size
    // keeps its old value until the caller changes it.
    if (r == 1) return 1;
    st->frame_size = h.frame_size;
    return 0;
}

int mpeg_audio_decode_frame(MpegAudioDecoderState *st, int16_t *out, const uint8_t *frame, int frame_bytes) {
    // The reader starts behind the 4-byte header: a 417-byte frame leaves 3304 bits.
    if (frame_bytes >= 4)
        bitreader_init_bits(&st->reader, frame + 4, (int64_t)frame_bytes * 8 - 32);
    else
        st->reader = BitReader{};
    // The 16-bit checksum is passed over, not compared.
    if (st->error_protection) bitreader_skip(&st->reader, 16);

    int slots;
    switch (st->layer) {
    case 1: slots = decode_layer1(st); break;
    case 2: slots = decode_layer2(st); break;
    default: {
        // Cleared first, so that update_reservoir can tell whether this very frame parked its
        // reader.
        st->frame_reader = BitReader{};
        slots = mpeg_audio_decode_layer3(st);
        if (!st->adu_mode && frame_bytes >= 4)
            update_reservoir(st, frame, frame_bytes, slots < 0);
        else
            st->frame_reader = BitReader{};
        // Returns after the reservoir update, so a failed frame still leaves data for later frames
        // to reach back into; the synthesis state is untouched.
        if (slots < 0) return -1;
        break;
    }
    }

    const int nch = st->channels;
    if (nch == 1) {
        synthesis_transform_blocks(st->subband_samples[0][0], slots);
        synthesize_transformed_blocks(st->synthesis_buffers[0], &st->synthesis_offsets[0],
                                      &mpeg_audio_synthesis_window, &st->dither_state, out, 1,
                                      st->subband_samples[0][0], slots);
        // Each slot gives 32 samples of 2 bytes.
        return slots * 64;
    }
    // Two channels are synthesised one after the other into blocks of 32
    // samples, then interleaved eight pairs at a time: stored straight into
    // every other sample, they would go out one at a time.
    int16_t planar[2][36 * 32];
    // With all 36 slots in use the two channels' blocks lie one after
    // another: one call transforms them in whole groups.
    const bool joined = slots == 36;
    // With fewer slots, unused rows lie between the channels' blocks, and each channel is
    // transformed on its own in the loop.
    if (joined) synthesis_transform_blocks(st->subband_samples[0][0], 2 * 36);
    for (int ch = 0; ch < 2; ch++) {
        if (!joined) synthesis_transform_blocks(st->subband_samples[ch][0], slots);
        synthesize_transformed_blocks(st->synthesis_buffers[ch], &st->synthesis_offsets[ch],
                                      &mpeg_audio_synthesis_window, &st->dither_state, planar[ch], 1,
                                      st->subband_samples[ch][0], slots);
    }
    // The alignment of 2 allows loads and stores at any sample, and may_alias allows access to
    // int16_t storage through the vector type.
    typedef int16_t Eight [[gnu::vector_size(16), gnu::aligned(2), gnu::may_alias]];
    // Shuffle indices 0-7 take from the first channel and 8-15 from the second. 32 * slots is a
    // multiple of 8, so no samples are left over.
    for (int i = 0; i < 32 * slots; i += 8) {
        const Eight a = *reinterpret_cast<const Eight *>(planar[0] + i);
        const Eight b = *reinterpret_cast<const Eight *>(planar[1] + i);
        *reinterpret_cast<Eight *>(out + 2 * i) = __builtin_shufflevector(a, b, 0, 8, 1, 9, 2, 10, 3, 11);
        *reinterpret_cast<Eight *>(out + 2 * i + 8) = __builtin_shufflevector(a, b, 4, 12, 5, 13, 6, 14, 7, 15);
    }
    return 2 * slots * 64;
}

int mpeg_audio_decoder_init(CodecSession *s) {
    MpegAudioDecoderState *st = state_of(s);
    s->sample_kind = SampleKind::S16;
    st->session = s;
    st->error_resilience = 0;
    st->antialias = mpeg_audio_antialias_fixed_apply;
    build_tables();
    // Makes mpeg_audio_decode_frame leave the reservoir alone, as such frames carry their main
    // data whole.
    if (s->codec_id == CodecIdentifier::Mp3Adu) st->adu_mode = 1;
    return 0;
}

int mpeg_audio_decoder_decode_packet(CodecSession *s, void *out, int *out_bytes, const uint8_t *in, int in_size) {
    MpegAudioDecoderState *st = state_of(s);
    *out_bytes = 0;
    // Bytes passed over while looking for a header are consumed with the
    // frame, so the caller does not offer them again.
    int skipped = 0;
    for (;;) {
        // Guards the 4-byte read below and ends the search when no header turns up.
        if (in_size - skipped < 4) return -1;
        uint32_t header = read_u32be(in + skipped);
        if (mpeg_audio_header_plausible(header)) {
            int r = mpeg_audio_decode_header(st, header);
            if (r == 1) {
                // Ends the call instead of searching on: the header was recognised, but without a
                // size the frame's end is unknown.
                st->frame_size = -1;
                log_message(s, LogLevel::Error, "mpeg audio: free-format frames are not supported\n");
                return -1;
            }
            if (r == 0) break;
        }
        log_message(s, LogLevel::Error, "mpeg audio: no frame header at byte %d\n", skipped);
        skipped++;
    }
    const uint8_t *frame = in + skipped;
    int size = in_size - skipped;

    // Set before the size check, so the caller learns the format even from a packet that is cut
    // short; sample_rate follows after a successful decode.
    s->channels = st->channels;
    s->bit_rate = st->bit_rate;
    s->variant_number = st->layer;
    s->samples_per_frame = st->header_samples;

    if (st->frame_size <= 0 || st->frame_size > size) {
        log_message(s, LogLevel::Error, "mpeg audio: frame of %d bytes in a packet of %d\n", st->frame_size, size);
        return -1;
    }
    if (st->frame_size < size) {
        log_message(s, LogLevel::Error, "mpeg audio: %d bytes after the frame left for the next call\n",
                    size - st->frame_size);
        // Limits what is reported as consumed: with 2 bytes skipped and a 417-byte frame in an
        // 840-byte packet, 419 is returned.
        size = st->frame_size;
    }

    int produced = mpeg_audio_decode_frame(st, static_cast<int16_t *>(out), frame, size);
    // A layer III failure still consumes the frame, with *out_bytes left at 0, so the caller moves
    // on to the next one.
    if (produced < 0) {
        log_message(s, LogLevel::Debug, "mpeg audio: frame not decoded\n");
    } else {
        *out_bytes = produced;
        s->sample_rate = st->sample_rate;
    }
    st->frame_size = 0;
    return skipped + size;
}

// After a jump in the stream, layer III must not join main data from before it to the frames after
// it. The synthesis and overlap buffers are kept.
void mpeg_audio_decoder_flush(CodecSession *s) {
    state_of(s)->reservoir_size = 0;
    state_of(s)->main_data_seen = 0;
}

// Differs from mp3_decoder in name and id alone.
Codec mp2_decoder = {
    .name = "mp2",
    .media_type = MediaType::Audio,
    .id = CodecIdentifier::Mp2,
    .private_size = (int32_t)sizeof(MpegAudioDecoderState),
    .init = mpeg_audio_decoder_init,
    .encode = nullptr,
    .close = nullptr,
    .decode = mpeg_audio_decoder_decode_packet,
    .capabilities = 0,
    .next = nullptr,
    .flush = mpeg_audio_decoder_flush,
    .frame_rates = nullptr,
    .pixel_layouts = nullptr,
};

Codec mp3_decoder = {
    .name = "mp3",
    .media_type = MediaType::Audio,
    .id = CodecIdentifier::Mp3,
    .private_size = (int32_t)sizeof(MpegAudioDecoderState),
    .init = mpeg_audio_decoder_init,
    .encode = nullptr,
    .close = nullptr,
    .decode = mpeg_audio_decoder_decode_packet,
    .capabilities = 0,
    .next = nullptr,
    .flush = mpeg_audio_decoder_flush,
    .frame_rates = nullptr,
    .pixel_layouts = nullptr,
};
