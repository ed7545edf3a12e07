#include "codecs/audio/aac_decoder_wrapper.h"

#include <algorithm>
#include <cstring>

#include <neaacdec.h>

#include "codec/codec.h"
#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "util/log.h"

namespace {

constexpr int ADTS_HEADER_SIZE = 7;

AacDecoderWrapperState *state_of(CodecSession *s) { return static_cast<AacDecoderWrapperState *>(s->private_state); }

// Adaptors from the stored entry points to the library's own types.
void *library_open() { return NeAACDecOpen(); }
void *library_get_configuration(void *decoder) { return NeAACDecGetCurrentConfiguration(decoder); }
unsigned char library_set_configuration(void *decoder, void *configuration) {
    return NeAACDecSetConfiguration(decoder, static_cast<NeAACDecConfigurationPtr>(configuration));
}
void *library_decode(void *decoder, void *info, unsigned char *data, unsigned long size) {
    return NeAACDecDecode(decoder, static_cast<NeAACDecFrameInfo *>(info), data, size);
}

// Length of the ADTS frame whose header is at p (7 bytes), or 0 when no
// plausible header starts there.
int adts_frame_length(const uint8_t *p) {
    if (p[0] != 0xFF || (p[1] & 0xF6) != 0xF0) return 0;  // syncword, layer 0
    if (((p[2] >> 2) & 0x0F) > 12) return 0;               // sampling frequency index
    const int length = ((p[3] & 0x03) << 11) | (p[4] << 3) | (p[5] >> 5);
    const int header = (p[1] & 0x01) ? ADTS_HEADER_SIZE : ADTS_HEADER_SIZE + 2;
    return length > header ? length : 0;
}

// Place of a library channel position in the WAV channel order; unknown
// positions go last, in the library's order.
int wav_rank(unsigned char position) {
    switch (position) {
        case FRONT_CHANNEL_LEFT: return 0;
        case FRONT_CHANNEL_RIGHT: return 1;
        case FRONT_CHANNEL_CENTER: return 2;
        case LFE_CHANNEL: return 3;
        case BACK_CHANNEL_LEFT: return 4;
        case BACK_CHANNEL_RIGHT: return 5;
        case BACK_CHANNEL_CENTER: return 6;
        case SIDE_CHANNEL_LEFT: return 7;
        case SIDE_CHANNEL_RIGHT: return 8;
        default: return 9;
    }
}

void reset_frame(AacDecoderWrapperState *st) {
    st->held = 0;
    st->frame_size = 0;
}

// A library decoder with our output format and defaults; false when the
// library gives none.
bool open_library_decoder(CodecSession *s, AacDecoderWrapperState *st) {
    st->decoder = st->entry_points.open();
    if (!st->decoder) {
        log_message(s, LogLevel::Error, "FAAD2 could not set up a decoder\n");
        return false;
    }
    auto *config = static_cast<NeAACDecConfigurationPtr>(st->entry_points.get_configuration(st->decoder));
    if (config) {
        config->outputFormat = (unsigned char)st->library_format;
        config->defSampleRate = s->sample_rate > 0 ? (unsigned long)s->sample_rate : 44100;
        config->defObjectType = LC;
        // A session opened for one or two channels gets more than two mixed
        // down to stereo by the library (as faad -d does).
        config->downMatrix = st->mix_down ? 1 : 0;
        st->entry_points.set_configuration(st->decoder, config);
    }
    return true;
}

// Takes the library's configuration from an ADTS header or, for raw
// frames whose configuration failed, from the defaults set at init.
bool initialise_from(CodecSession *s, AacDecoderWrapperState *st, uint8_t *data, int size) {
    unsigned long rate = 0;
    unsigned char channels = 0;
    if (st->entry_points.init(st->decoder, data, (unsigned long)size, &rate, &channels) < 0) {
        log_message(s, LogLevel::Error, "FAAD2 could not read the stream's configuration\n");
        // The library keeps what a failed configuration allocated and loses
        // it to the next attempt: the next one starts on a fresh decoder.
        st->entry_points.close(st->decoder);
        st->decoder = nullptr;
        open_library_decoder(s, st);
        return false;
    }
    s->sample_rate = int32_t(rate);
    s->channels = channels;
    st->initialised = 1;
    return true;
}

// Decodes one frame of size bytes at data (followed by readable zeros) into
// out; bytes written, or -1. *used: the bytes the library took.
int decode_frame(CodecSession *s, AacDecoderWrapperState *st, uint8_t *data, int size, void *out, int room,
                 int *used) {
    NeAACDecFrameInfo info;
    std::memset(&info, 0, sizeof info);
    void *samples = st->entry_points.decode(st->decoder, &info, data, (unsigned long)size);
    *used = info.bytesconsumed < (unsigned long)size ? int(info.bytesconsumed) : size;
    if (info.error != 0) {
        log_message(s, LogLevel::Error, "FAAD2: %s\n", st->entry_points.error_message(info.error));
        return -1;
    }
    if (info.samples == 0 || !samples) return 0;
    if (info.channels == 0 || info.channels > 64 || info.samples % info.channels != 0 ||
        info.samples > (unsigned long)(room / st->bytes_per_sample)) {
        log_message(s, LogLevel::Error, "AAC frame of %lu samples does not fit the output room of %d bytes\n",
                    info.samples, room);
        return -1;
    }
    const int count = int(info.samples);
    const int channels = info.channels;
    // The library puts the centre first; files and players want the WAV
    // order (front left, right, centre, LFE, back, side), as faad writes.
    int order[64];
    for (int ch = 0; ch < channels; ++ch) order[ch] = ch;
    if (channels > 2) {
        std::stable_sort(order, order + channels, [&](int a, int b) {
            return wav_rank(info.channel_position[a]) < wav_rank(info.channel_position[b]);
        });
    }
    if (st->library_format == FAAD_FMT_16BIT) {
        const auto *in = static_cast<const int16_t *>(samples);
        auto *o = static_cast<int16_t *>(out);
        if (channels <= 2) {
            std::memcpy(o, in, size_t(count) * 2);
        } else {
            for (int i = 0; i < count; i += channels)
                for (int ch = 0; ch < channels; ++ch) o[i + ch] = in[i + order[ch]];
        }
    } else {
        // 24-bit samples come right-aligned in 32-bit words: they leave
        // here as full-scale 32-bit samples, the 32-bit ones as they are.
        const int shift = st->library_format == FAAD_FMT_24BIT ? 8 : 0;
        const auto *in = static_cast<const int32_t *>(samples);
        auto *o = static_cast<int32_t *>(out);
        for (int i = 0; i < count; i += channels)
            for (int ch = 0; ch < channels; ++ch) o[i + ch] = int32_t(uint32_t(in[i + order[ch]]) << shift);
    }
    // The library knows the true layout and rate (implicit SBR doubles it).
    if (info.samplerate > 0) s->sample_rate = int32_t(info.samplerate);
    s->channels = info.channels;
    return count * st->bytes_per_sample;
}

int decode_adts(CodecSession *s, AacDecoderWrapperState *st, void *out, int room, const uint8_t *in, int in_size,
                int *written) {
    int consumed = 0;
    while (in_size > 0) {
        const int wanted = st->frame_size ? st->frame_size : ADTS_HEADER_SIZE;
        const int take = wanted - st->held < in_size ? wanted - st->held : in_size;
        std::memcpy(st->frame_buffer + st->held, in, size_t(take));
        st->held += take;
        in += take;
        in_size -= take;
        consumed += take;
        if (st->held < wanted) break;
        if (st->frame_size == 0) {
            const int length = adts_frame_length(st->frame_buffer);
            if (length == 0) {
                // No header here: slide on by one byte.
                std::memmove(st->frame_buffer, st->frame_buffer + 1, ADTS_HEADER_SIZE - 1);
                st->held--;
            } else {
                st->frame_size = length;
            }
            if (st->frame_size == 0 || st->held < st->frame_size) continue;
        }
        const int size = st->frame_size;
        std::memset(st->frame_buffer + size, 0, AAC_WRAPPER_READ_MARGIN);
        reset_frame(st);
        if (!st->initialised && !initialise_from(s, st, st->frame_buffer, size)) return -1;
        int used = 0;
        const int bytes = decode_frame(s, st, st->frame_buffer, size, out, room, &used);
        if (bytes < 0) return -1;
        if (bytes > 0) {
            // One frame per call: the rest waits for the next one.
            *written = bytes;
            return consumed;
        }
    }
    return consumed;
}

}  // namespace

int aac_decoder_wrapper_init(CodecSession *s) {
    AacDecoderWrapperState *st = state_of(s);
    st->entry_points.open = library_open;
    st->entry_points.get_configuration = library_get_configuration;
    st->entry_points.set_configuration = library_set_configuration;
    st->entry_points.init = NeAACDecInit;
    st->entry_points.init2 = NeAACDecInit2;
    st->entry_points.decode = library_decode;
    st->entry_points.error_message = NeAACDecGetErrorMessage;
    st->entry_points.close = NeAACDecClose;
    if (s->bits_per_sample == 8) {
        // The library has no 8-bit output; refused rather than decoding to nothing.
        log_message(s, LogLevel::Error, "AAC cannot be decoded to %d-bit samples\n", 8);
        return -1;
    }
    st->library_format = s->bits_per_sample == 24 ? FAAD_FMT_24BIT
                         : s->bits_per_sample == 32 ? FAAD_FMT_32BIT
                                                    : FAAD_FMT_16BIT;
    st->bytes_per_sample = st->library_format == FAAD_FMT_16BIT ? 2 : 4;
    st->mix_down = s->channels == 1 || s->channels == 2;
    s->sample_kind = st->library_format == FAAD_FMT_16BIT ? SampleKind::S16 : SampleKind::S32;
    if (!open_library_decoder(s, st)) return -1;
    st->adts = 1;
    if (s->extra_data && s->extra_data_size > 0) {
        st->adts = 0;
        unsigned long rate = 0;
        unsigned char channels = 0;
        const char r = st->entry_points.init2(st->decoder, s->extra_data, (unsigned long)s->extra_data_size, &rate,
                                              &channels);
        if (r < 0) {
            log_message(s, LogLevel::Error, "FAAD2 refused the AAC configuration (%d; %lu Hz, %d channels, %d bytes)\n",
                        int(r), rate, int(channels), int(s->extra_data_size));
            // A fresh decoder for the first packet's attempt (see initialise_from).
            st->entry_points.close(st->decoder);
            if (!open_library_decoder(s, st)) return -1;
        } else {
            s->sample_rate = int32_t(rate);
            s->channels = channels;
            st->initialised = 1;
        }
    }
    reset_frame(st);
    return 0;
}

int aac_decoder_wrapper_close(CodecSession *s) {
    AacDecoderWrapperState *st = state_of(s);
    if (st->decoder) st->entry_points.close(st->decoder);
    st->decoder = nullptr;
    return 0;
}

void aac_decoder_wrapper_flush(CodecSession *s) { reset_frame(state_of(s)); }

int aac_decoder_wrapper_decode_packet(CodecSession *s, void *out, int *out_size, const uint8_t *in, int in_size) {
    AacDecoderWrapperState *st = state_of(s);
    const int room = *out_size;
    *out_size = 0;
    if (!in || in_size <= 0) return 0;
    if (!st->decoder && !open_library_decoder(s, st)) return -1;
    if (st->adts) {
        int written = 0;
        const int consumed = decode_adts(s, st, out, room, in, in_size, &written);
        *out_size = written;
        return consumed;
    }
    // Raw frames, one per packet: decoded from our own copy with zeros behind it.
    const int size = in_size < AAC_WRAPPER_MAX_FRAME_SIZE ? in_size : AAC_WRAPPER_MAX_FRAME_SIZE;
    std::memcpy(st->frame_buffer, in, size_t(size));
    std::memset(st->frame_buffer + size, 0, AAC_WRAPPER_READ_MARGIN);
    if (!st->initialised && !initialise_from(s, st, st->frame_buffer, size)) return -1;
    int used = 0;
    const int bytes = decode_frame(s, st, st->frame_buffer, size, out, room, &used);
    if (bytes < 0) return -1;
    *out_size = bytes;
    // A packet the library takes nothing of is used up all the same, or a
    // caller would offer it again for ever.
    return used > 0 ? used : in_size;
}

Codec aac_decoder = {
    .name = "aac",
    .media_type = MediaType::Audio,
    .id = CodecIdentifier::Aac,
    .private_size = (int32_t)sizeof(AacDecoderWrapperState),
    .init = aac_decoder_wrapper_init,
    .encode = nullptr,
    .close = aac_decoder_wrapper_close,
    .decode = aac_decoder_wrapper_decode_packet,
    .capabilities = 0,
    .next = nullptr,
    .flush = aac_decoder_wrapper_flush,
    .frame_rates = nullptr,
    .pixel_layouts = nullptr,
};
