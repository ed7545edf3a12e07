// DTS core decoder: instance set-up, the word forms of a packet, and the
// packet routine that runs the frame block by block.
#include "codecs/audio/dca_decoder.h"

#include <cstring>

#include "codec/codec.h"
#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "util/log.h"

namespace {

// Turns one packet into interleaved 16-bit samples. The packet is first rewritten as 16-bit
// big-endian data in the state's stream buffer, and the header read from there fixes the channel
// count and number of blocks. Each block then passes through decoding, synthesis, LFE
// interpolation, conversion and interleaving, with the subframe and subsubframe counters in the
// state telling every step where it is. Filter history also lives in that state, so packets of a
// stream must arrive in order, after a successful init.
DcaDecoderState *state_of(CodecSession *s) { return static_cast<DcaDecoderState *>(s->private_state); }

uint32_t be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

// The low 14 bits of each 16-bit container, packed most significant first.
int pack_14bit(uint8_t *dst, const uint8_t *in, int in_size, bool little_endian) {
    // An odd size rounds up, and the missing second byte of the last container reads as 0.
    const int containers = (in_size + 1) / 2;
    uint64_t acc = 0;
    int bits = 0, out = 0;
    for (int i = 0; i < containers; i++) {
        const uint8_t b0 = in[2 * i];
        const uint8_t b1 = 2 * i + 1 < in_size ? in[2 * i + 1] : 0;
        const unsigned word = little_endian ? (unsigned)b1 << 8 | b0 : (unsigned)b0 << 8 | b1;
        // Fewer than 8 bits are left over from the last turn, so at most 21 are live and older
        // ones may fall off the top. Containers 1FFF E800 give 14 bits, then 28: bytes 7F FE 80
        // come out and four zero bits wait for the next container.
        acc = acc << 14 | (word & 0x3FFF);
        bits += 14;
        while (bits >= 8) {
            bits -= 8;
            dst[out++] = (uint8_t)(acc >> bits);
        }
    }
    // Leftover bits move to the top of a final byte, padded with zeros below.
    if (bits > 0) dst[out++] = (uint8_t)(acc << (8 - bits));
    return out;
}

}  // namespace

int dca_normalise_frame(uint8_t *dst, const uint8_t *in, int in_size) {
    if (!in || in_size < 4) return -1;
    // The sync word shows both word size and byte order, so the first four bytes alone select the
    // conversion.
    switch (be32(in)) {
    case 0x7FFE8001u:
        std::memcpy(dst, in, (size_t)in_size);
        return in_size;
    case 0xFE7F0180u:
        for (int i = 0; i < in_size; i += 2) {
            // With an odd size the last byte has no partner to swap with: a 0 takes its place and
            // the size is unchanged.
            dst[i] = i + 1 < in_size ? in[i + 1] : 0;
            if (i + 1 < in_size) dst[i + 1] = in[i];
        }
        return in_size;
    case 0x1FFFE800u: return pack_14bit(dst, in, in_size, false);
    case 0xFF1F00E8u: return pack_14bit(dst, in, in_size, true);
    default: return -1;
    }
}

int dca_decoder_init(CodecSession *s) {
    DcaDecoderState *st = state_of(s);
    st->owner = s;
    dca_build_code_books();
    // The packet routine converts samples through this kit, so a failure here must fail the init.
    if (dsp_kit_init(&st->dsp, s) != 0) return -1;
    return 0;
}

// On entry *out_size is the room in out, in bytes; on success it is the number of bytes written.
// Returns in_size, 0 for an empty packet, or -1 for a refused one.
int dca_decoder_decode_packet(CodecSession *s, void *out, int *out_size, const uint8_t *in, int in_size) {
    DcaDecoderState *st = state_of(s);
    if (!in || in_size <= 0) {
        *out_size = 0;
        return 0;
    }
    // This must come before normalising, which writes into the fixed-size stream buffer without a
    // bound of its own.
    if (in_size > DCA_MAX_PACKET) {
        log_message(nullptr, LogLevel::Error, "dca: packet of %d bytes is too large\n", in_size);
        log_message(s, LogLevel::Error, "dca: not a valid DTS frame\n");
        st->stream_size = -1;
        return -1;
    }
    const int size = dca_normalise_frame(st->stream, in, in_size);
    if (size < 0) {
        st->stream_size = -1;
        log_message(s, LogLevel::Error, "dca: not a valid DTS frame\n");
        return -1;
    }
    // Clears what an earlier, longer packet may have left just past the data; the buffer has the
    // extra bytes for it.
    std::memset(st->stream + size, 0, 8);
    st->stream_size = size;
    // The frame size is unknown until the header is parsed, so the reader first covers the whole
    // packet.
    bitreader_init(&st->reader, st->stream, size);
    if (dca_parse_frame_header(st) != 0) {
        *out_size = 0;
        return -1;
    }
    // Reads stop at the frame's end: the rest of the packet is not the frame.
    const int position = bitreader_position(&st->reader);
    bitreader_init(&st->reader, st->stream, st->frame_size);
    bitreader_seek(&st->reader, position);

    st->current_subframe = 0;
    st->current_subsubframe = 0;
    s->sample_rate = st->sample_rate;
    s->bit_rate = st->bit_rate;
    const int available = st->output_channels;
    // Zero means no channel count was asked for, so the frame's own is taken.
    if (s->channels == 0) s->channels = available;
    if (s->channels > available) {
        log_message(s, LogLevel::Info, "dca: the frame has only %d channels\n", available);
        s->channels = available;
    }
    if (s->channels < available) {
        log_message(s, LogLevel::Error,
                    "dca: %d channels asked of a %d-channel frame: the DTS downmix is not available (its gain "
                    "table and default coefficients are missing)\n",
                    s->channels, available);
        return -1;
    }
    const int channels = available;
    // A block is 8 samples in each of 32 subbands, so 256 output samples per channel: 16 sample
    // blocks make 2 blocks.
    const int blocks = st->sample_blocks / 8;
    // 256 samples of 2 bytes are 512 bytes. Two blocks of six channels need 6144, checked once
    // here so that the loop can write freely.
    if ((int64_t)blocks * channels * 512 > *out_size) return -1;
    *out_size = 0;

    // Output order: WAV order for the 3/2 arrangement, whose coded order is
    // C L R SL SR (then the LFE); other arrangements go out as coded.
    int order[DCA_MAX_CHANNELS + 1];
    for (int c = 0; c < channels; c++) order[c] = c;
    if (st->amode == 9 && st->primary_channels == 5) {
        // Each entry is the coded channel for that output slot: slot 0 (L) takes coded channel 1,
        // slot 3 takes the LFE from 5.
        const int with_lfe[6] = {1, 2, 0, 5, 3, 4}, without_lfe[5] = {1, 2, 0, 3, 4};
        for (int c = 0; c < channels; c++) order[c] = st->lfe ? with_lfe[c] : without_lfe[c];
    }
    int16_t *dst = static_cast<int16_t *>(out);
    bool damaged = false;
    for (int b = 0; b < blocks; b++) {
        // Once set, the flag holds to the end of the frame, so the output keeps its full length.
        if (!damaged && st->current_subframe >= st->subframes) {
            log_message(s, LogLevel::Debug, "dca: block beyond subframe %d of %d\n", st->current_subframe,
                        st->subframes);
            damaged = true;
        }
        // Side information comes once per subframe, ahead of its first subsubframe, and must be
        // read before that is decoded.
        if (!damaged && st->current_subsubframe == 0 && dca_parse_subframe_header(st) != 0) {
            // Side information the decoder cannot hold refuses the frame.
            *out_size = 0;
            return -1;
        }
        if (!damaged) {
            float block[DCA_MAX_CHANNELS][32][8];
            dca_decode_subsubframe(st, block);
            dca_synthesise(st, block);
            // The interpolation finds its input by current_subsubframe, so it has to run before
            // the counter moves on.
            dca_interpolate_lfe(st);
            if (++st->current_subsubframe == st->subsubframes) {
                st->current_subsubframe = 0;
                st->current_subframe++;
                dca_finish_subframe(st);
            }
        } else {
            // A block the frame does not carry is silent.
            for (int c = 0; c < channels; c++)
                for (int i = 0; i < 256; i++) st->samples[c][i] = DCA_SAMPLE_BIAS;
        }
        for (int c = 0; c < channels; c++) st->dsp.biased_floats_to_samples(st->pcm[c], st->samples[c], 256);
        // Up to here the channels are separate and in coded order; reordering happens only while
        // interleaving.
        for (int j = 0; j < 256; j++)
            for (int c = 0; c < channels; c++) *dst++ = st->pcm[order[c]][j];
        *out_size += channels * 512;
    }
    return in_size;
}

Codec dca_decoder = {
    .name = "dca",
    .media_type = MediaType::Audio,
    .id = CodecIdentifier::Dts,
    .private_size = (int32_t)sizeof(DcaDecoderState),
    .init = dca_decoder_init,
    .encode = nullptr,
    .close = nullptr,
    .decode = dca_decoder_decode_packet,
    .capabilities = 0,
    .next = nullptr,
    .flush = nullptr,
    .frame_rates = nullptr,
    .pixel_layouts = nullptr,
};
