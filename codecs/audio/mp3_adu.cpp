// MP3 application data units (each packet carries its own main data) and
// multichannel MP3 in MP4 (one packet: several frames in a row, one per
// sub-stream, each with a 12-bit length in place of its sync field).
#include <cstring>

#include "codec/codec.h"
#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/mpeg_audio_header.h"
#include "codecs/audio/mpeg_audio_decoder.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

// Matches the largest entry of mp3_in_mp4_frame_counts, which configuration 7 needs.
constexpr int MP3_IN_MP4_MAX_FRAMES = 5;

// One complete MPEG audio decoder per sub-stream, since each carries its own history from packet
// to packet. The decoders are allocated by init and freed by close; scratch takes one decoded
// frame of up to two channels before it is spread over the output.
struct Mp3InMp4DecoderState {
    int32_t frames;
    int32_t channel_config;
    MpegAudioDecoderState *decoders[MP3_IN_MP4_MAX_FRAMES];
    int16_t scratch[2 * 1152];
};

// By MPEG-4 channel configuration: sub-streams (0 = not supported), output
// channels, and the first output channel of each sub-stream. 1: mono; 2:
// stereo; 3: C + L/R; 4: C + L/R + rear C; 5: C + L/R + Ls/Rs; 6: 5 plus LFE;
// 7: C + L/R + Ls/Rs + outer L/R + LFE.
const int32_t mp3_in_mp4_frame_counts[16] = {0, 1, 1, 2, 3, 3, 4, 5, 0, 0, 0, 0, 0, 0, 0, 0};
const int32_t mp3_in_mp4_channel_counts[16] = {0, 1, 2, 3, 4, 5, 6, 8, 0, 0, 0, 0, 0, 0, 0, 0};
// Rows 8 to 15 are zero and unused, because init refuses those configurations. In row 6 the mono
// first sub-stream goes to channel 2, the stereo pairs to 0 and 4, and the last one to channel 3.
const int32_t mp3_in_mp4_channel_offsets[16][5] = {
    {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {2, 0, 0, 0, 0},
    {2, 0, 3, 0, 0}, {2, 0, 3, 0, 0}, {2, 0, 4, 3, 0}, {2, 6, 4, 0, 3},
};

uint32_t read_u32be(const uint8_t *p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

}  // namespace

// Decodes one unit per packet. A packet that is too short or has an unusable header is reported as
// consumed with no output, so the caller moves on to the next one.
int mp3_adu_decoder_decode_packet(CodecSession *s, void *out, int *out_bytes, const uint8_t *in, int in_size) {
    auto *st = static_cast<MpegAudioDecoderState *>(s->private_state);
    *out_bytes = 0;
    if (in_size < 4) return in_size;
    // The 11 sync bits are forced on, as they need not hold the sync pattern here while the header
    // check expects it.
    uint32_t header = read_u32be(in) | 0xffe00000u;
    if (!mpeg_audio_header_plausible(header)) return in_size;
    int len = in_size < MPEG_AUDIO_FRAME_MAX ? in_size : MPEG_AUDIO_FRAME_MAX;
    if (mpeg_audio_decode_header(st, header) < 0) return in_size;
    // Copied for every packet, so the session follows a stream whose format changes.
    s->sample_rate = st->sample_rate;
    s->channels = st->channels;
    s->bit_rate = st->bit_rate;
    s->variant_number = st->layer;
    // The packet size, not the header's bit rate, gives the length of the unit, so this is set
    // once the header has been decoded.
    st->frame_size = len;
    s->samples_per_frame = len;
    int produced = mpeg_audio_decode_frame(st, static_cast<int16_t *>(out), in, len);
    *out_bytes = produced > 0 ? produced : 0;
    return in_size;
}

int mp3_in_mp4_decoder_init(CodecSession *s) {
    auto *st = static_cast<Mp3InMp4DecoderState *>(s->private_state);
    if (!s->extra_data || s->extra_data_size < 2) {
        log_message(s, LogLevel::Error, "mp3 in mp4: decoder configuration missing\n");
        return -1;
    }
    // The channel configuration follows 5 bits of object type and 4 bits of sample rate index, so
    // it sits in bits 6 to 3 of the second byte. 0x30 there gives 6: four sub-streams and six
    // channels.
    st->channel_config = (s->extra_data[1] >> 3) & 15;
    st->frames = mp3_in_mp4_frame_counts[st->channel_config];
    if (st->frames == 0) {
        log_message(s, LogLevel::Error, "mp3 in mp4: channel configuration %d not supported\n", st->channel_config);
        return -1;
    }
    s->channels = mp3_in_mp4_channel_counts[st->channel_config];

    for (int i = 0; i < st->frames; i++) {
        st->decoders[i] = static_cast<MpegAudioDecoderState *>(memory_alloc_zeroed(sizeof(MpegAudioDecoderState)));
        if (!st->decoders[i]) {
            log_message(s, LogLevel::Error, "mp3 in mp4: out of memory\n");
            // Only the decoders before i exist at this point.
            for (int j = 0; j < i; j++) memory_free_and_clear(reinterpret_cast<void **>(&st->decoders[j]));
            return -1;
        }
    }
    void *own = s->private_state;
    // The common init works on the session's private state, so the first decoder is put in its
    // place for the call. The own state must be put back before returning, since the packet
    // decoder and close read it from there.
    s->private_state = st->decoders[0];
    mpeg_audio_decoder_init(s);
    s->private_state = own;
    st->decoders[0]->adu_mode = 1;
    // The other decoders do not run the init; they get the mode, the session and the antialias
    // setting of the first.
    for (int i = 1; i < st->frames; i++) {
        st->decoders[i]->adu_mode = 1;
        st->decoders[i]->session = s;
        st->decoders[i]->antialias = st->decoders[0]->antialias;
    }
    return 0;
}

// Decodes the sub-streams in order and interleaves them by the offset table. If any sub-frame
// lacks a header or has an unusable one, the whole packet yields no output, because *out_bytes
// stays 0 even when some channels were already written.
int mp3_in_mp4_decoder_decode_packet(CodecSession *s, void *out_void, int *out_bytes, const uint8_t *in, int in_size) {
    auto *st = static_cast<Mp3InMp4DecoderState *>(s->private_state);
    auto *out = static_cast<int16_t *>(out_void);
    *out_bytes = 0;
    if (in_size < 4) return in_size;
    const int n = s->channels;
    int total = 0;
    int remaining = in_size;
    int position = 0;
    int bit_rate = 0;
    for (int f = 0; f < st->frames; f++) {
        MpegAudioDecoderState *dec = st->decoders[f];
        if (remaining < 4) {
            *out_bytes = 0;
            return in_size;
        }
        const uint8_t *p = in + position;
        // The length field covers the 12 top bits, so all of them are set to restore a sync
        // pattern. The fields from bit 19 down are untouched.
        uint32_t header = read_u32be(p) | 0xfff00000u;
        if (!mpeg_audio_header_plausible(header) || mpeg_audio_decode_header(dec, header) < 0) {
            *out_bytes = 0;
            return in_size;
        }
        // Twelve bits, big-endian: 0x1A 0x2B gives 0x1A2, or 418 bytes, counted from the start of
        // this header.
        int length = (p[0] << 4) | (p[1] >> 4);
        // The next sub-frame starts after this one's length, but never
        // beyond the packet.
        if (length > remaining) length = remaining;
        remaining -= length;
        position += length;
        int decode_length = length < MPEG_AUDIO_FRAME_MAX ? length : MPEG_AUDIO_FRAME_MAX;
        // The decoder's result is not examined, so clearing first turns a frame it could not fill
        // into silence instead of a repeat of the preceding sub-stream.
        std::memset(st->scratch, 0, sizeof(st->scratch));
        mpeg_audio_decode_frame(dec, st->scratch, p, decode_length);
        bit_rate += dec->bit_rate;
        const int sub_channels = dec->channels;
        // 1152 samples of 2 bytes for each channel: a mono and a stereo sub-stream add up to 6912.
        total += sub_channels * 2304;
        if (st->frames == 1) {
            std::memcpy(out, st->scratch, sizeof(int16_t) * 1152 * (size_t)sub_channels);
            continue;
        }
        const int o = mp3_in_mp4_channel_offsets[st->channel_config][f];
        // A sub-stream with more channels than its place allows would write into the next sample
        // group or past the last one, so it is left out.
        if (o + sub_channels > n) continue;
        for (int i = 0; i < 1152; i++) {
            // With six channels and offset 4, sample 1 of a stereo pair lands at out[10] and
            // out[11].
            out[o + i * n] = st->scratch[i * sub_channels];
            if (sub_channels == 2) out[o + 1 + i * n] = st->scratch[2 * i + 1];
        }
    }
    // The sample rate is taken from the first sub-stream alone, while the bit rate is the sum over
    // all of them.
    s->sample_rate = st->decoders[0]->sample_rate;
    s->samples_per_frame = in_size;
    s->bit_rate = bit_rate;
    *out_bytes = total;
    return in_size;
}

// The second bound keeps the loop inside the array whatever frames holds. After an init that
// refused the configuration, frames is 0 and nothing is freed.
int mp3_in_mp4_decoder_close(CodecSession *s) {
    auto *st = static_cast<Mp3InMp4DecoderState *>(s->private_state);
    for (int i = 0; i < st->frames && i < MP3_IN_MP4_MAX_FRAMES; i++)
        memory_free_and_clear(reinterpret_cast<void **>(&st->decoders[i]));
    return 0;
}

Codec mp3_adu_decoder = {
    .name = "mp3adu",
    .media_type = MediaType::Audio,
    .id = CodecIdentifier::Mp3Adu,
    .private_size = (int32_t)sizeof(MpegAudioDecoderState),
    .init = mpeg_audio_decoder_init,
    .encode = nullptr,
    .close = nullptr,
    .decode = mp3_adu_decoder_decode_packet,
    .capabilities = 0,
    .next = nullptr,
    .flush = mpeg_audio_decoder_flush,
    .frame_rates = nullptr,
    .pixel_layouts = nullptr,
};

// Unlike the single-stream entry, this one needs a close function, because its decoders are
// separate allocations outside the private state.
Codec mp3_in_mp4_decoder = {
    .name = "mp3on4",
    .media_type = MediaType::Audio,
    .id = CodecIdentifier::Mp3InMp4Multichannel,
    .private_size = (int32_t)sizeof(Mp3InMp4DecoderState),
    .init = mp3_in_mp4_decoder_init,
    .encode = nullptr,
    .close = mp3_in_mp4_decoder_close,
    .decode = mp3_in_mp4_decoder_decode_packet,
    .capabilities = 0,
    .next = nullptr,
    .flush = nullptr,
    .frame_rates = nullptr,
    .pixel_layouts = nullptr,
};
