/*
 * Turns a VMD sound packet into one block of 16-bit samples. vmd_audio_decode takes the chunk kind
 * from the 16-byte header, works out where the samples start and checks both sizes before
 * load_samples writes. The delta predictors carry over from packet to packet, so 16-bit sound has
 * to be decoded in order; 8-bit sound keeps no such state.
 */
#include <algorithm>
#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codecs/game/vmd.h"
#include "codecs/game/vmd_audio_delta_table.h"
#include "util/log.h"

namespace {

constexpr int HEADER_SIZE = 16;
enum ChunkKind { Audio = 1, AudioAfterMask = 2, Silence = 3 };

struct VmdAudioState {
    CodecSession *session;
    int32_t channels;
    // Selects the coding, not the input width: both codings use one byte a sample, 16 meaning
    // delta codes and 8 plain samples.
    int32_t bits;
    // Input bytes and output samples of a block, all channels together.
    int32_t block_align;
    // The last output of each channel; mono uses only the first.
    int32_t predictors[2];
};

int vmd_audio_init(CodecSession *session) {
    auto *s = static_cast<VmdAudioState *>(session->private_state);
    s->session = session;
    s->channels = session->channels;
    s->bits = session->bits_per_sample;
    s->block_align = session->block_align;
    log_message(session, LogLevel::Debug, "vmd: %d channels, %d bits, blocks of %d, %d Hz\n", s->channels, s->bits,
                s->block_align, session->sample_rate);
    if (s->channels != 1 && s->channels != 2) {
        log_message(session, LogLevel::Error, "vmd: sound of %d channels (1 or 2 are decoded)\n", s->channels);
        return -1;
    }
    if (s->bits != 8 && s->bits != 16) {
        log_message(session, LogLevel::Error, "vmd: sound of %d bits (8 or 16 are decoded)\n", s->bits);
        return -1;
    }
    if (s->block_align <= 0) {
        log_message(session, LogLevel::Error, "vmd: sound blocks of %d bytes\n", s->block_align);
        return -1;
    }
    return 0;
}

// One block into out: block_align samples; data null for silence.
void load_samples(VmdAudioState *s, int16_t *out, const uint8_t *data) {
    const int n = s->block_align;
    // Silence leaves the predictors alone, so later deltas go on from the last decoded sample.
    if (!data) {
        std::memset(out, 0, size_t(n) * 2);
    } else if (s->bits == 16) {
        for (int i = 0; i < n; i++) {
            const int c = data[i];
            // The top bit is a sign and the rest a table index: 0x05 adds entry 5, 0x85 subtracts
            // it.
            const int delta = c & 0x80 ? -int(VMD_AUDIO_DELTA_TABLE[c & 0x7F]) : VMD_AUDIO_DELTA_TABLE[c];
            // Stereo samples alternate, even positions going to the first channel.
            int32_t &predictor = s->predictors[s->channels == 2 ? i & 1 : 0];
            predictor = std::clamp(predictor + delta, -32768, 32767);
            out[i] = int16_t(predictor);
        }
    } else {
        for (int i = 0; i < n; i++) {
            // Input is unsigned around 128. The shifted byte fills both halves of the sample, so
            // 255 gives 0x7F7F (32639), 128 gives 0 and 0 gives -32640.
            const uint16_t v = uint8_t(data[i] - 128);
            out[i] = int16_t(uint16_t(v << 8 | v));
        }
    }
}

int vmd_audio_decode(CodecSession *session, void *out, int *out_size, const uint8_t *data, int size) {
    auto *s = static_cast<VmdAudioState *>(session->private_state);
    // *out_size brings in the room in bytes and takes back the bytes written, so it must be read
    // before it is cleared.
    const int room = *out_size;
    *out_size = 0;
    if (size < HEADER_SIZE) return size;
    const int kind = data[6];
    const uint8_t *samples = nullptr;
    int start = 0;
    if (kind == Audio) {
        start = 16;
    } else if (kind == AudioAfterMask) {
        // A bare header becomes silence; otherwise four more bytes lie between the header and the
        // samples.
        start = size == HEADER_SIZE ? 0 : 20;
    } else if (kind != Silence) {
        return size;
    }
    // Computed in 64 bits so that doubling a large block size cannot overflow.
    const int64_t bytes = int64_t(s->block_align) * 2;
    if (bytes > room) {
        log_message(session, LogLevel::Error, "vmd: a sound block of %lld bytes does not fit %d bytes of room\n",
                    static_cast<long long>(bytes), room);
        return -1;
    }
    // A start of 0 leaves samples null, which load_samples takes as silence.
    if (start) {
        if (size - start < s->block_align) {
            log_message(session, LogLevel::Error, "vmd: a sound packet of %d bytes cannot hold a block of %d\n", size,
                        s->block_align);
            return -1;
        }
        samples = data + start;
    }
    load_samples(s, static_cast<int16_t *>(out), samples);
    *out_size = int(bytes);
    return size;
}

}  // namespace

Codec vmd_audio_decoder = {"vmdaudio", MediaType::Audio, CodecIdentifier::SierraVmdAudio,
                           int32_t(sizeof(VmdAudioState)), vmd_audio_init, nullptr, nullptr,
                           vmd_audio_decode, 0, nullptr, nullptr, nullptr, nullptr};
