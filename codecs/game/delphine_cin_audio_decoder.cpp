/*
 * Turns packets of delta bytes into 16-bit samples, each the clipped sum of the sample before and
 * a table step. The running sample sits in the session's private state and carries over from
 * packet to packet, so packets must arrive in stream order. After init, the first packet accepted
 * opens with two bytes that hold a whole sample, and everything later builds on it. Decoding
 * returns the bytes it used, which can be fewer than it was given.
 */
#include "codecs/game/delphine_cin.h"

#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "util/byte_order.h"
#include "util/log.h"

namespace {

// Added to the last sample for each input byte; bytes 0-18 and 237-255 add
// nothing in the only table known.
// clang-format off
constexpr int16_t CIN_AUDIO_DELTAS[256] = {
    0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, -30210, -27853, -25680, -23677, -21829,
    -20126, -18556, -17108, -15774, -14543, -13408, -12362, -11398,
    -10508, -9689, -8933, -8236, -7593, -7001, -6455, -5951,
    -5487, -5059, -4664, -4300, -3964, -3655, -3370, -3107,
    -2865, -2641, -2435, -2245, -2070, -1908, -1759, -1622,
    -1495, -1379, -1271, -1172, -1080, -996, -918, -847,
    -781, -720, -663, -612, -564, -520, -479, -442,
    -407, -376, -346, -319, -294, -271, -250, -230,
    -212, -196, -181, -166, -153, -141, -130, -120,
    -111, -102, -94, -87, -80, -74, -68, -62,
    -58, -53, -49, -45, -41, -38, -35, -32,
    -30, -27, -25, -23, -21, -20, -18, -17,
    -15, -14, -13, -12, -11, -10, -9, -8,
    -7, -6, -5, -4, -3, -2, -1, 0,
    0, 1, 2, 3, 4, 5, 6, 7,
    8, 9, 10, 11, 12, 13, 14, 15,
    17, 18, 20, 21, 23, 25, 27, 30,
    32, 35, 38, 41, 45, 49, 53, 58,
    62, 68, 74, 80, 87, 94, 102, 111,
    120, 130, 141, 153, 166, 181, 196, 212,
    230, 250, 271, 294, 319, 346, 376, 407,
    442, 479, 520, 564, 612, 663, 720, 781,
    847, 918, 996, 1080, 1172, 1271, 1379, 1495,
    1622, 1759, 1908, 2070, 2245, 2435, 2641, 2865,
    3107, 3370, 3655, 3964, 4300, 4664, 5059, 5487,
    5951, 6455, 7001, 7593, 8236, 8933, 9689, 10508,
    11398, 12362, 13408, 14543, 15774, 17108, 18556, 20126,
    21829, 23677, 25680, 27853, 30210, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0,
};
// clang-format on

struct CinAudioState {
    CodecSession *session;
    int32_t initial_decode_frame;  // the next packet starts with a raw sample
    // Clipping keeps this within 16 bits, so adding a table step, at most 30210 either way, cannot
    // overflow an int.
    int32_t delta;                 // the last sample
};

int cin_audio_init(CodecSession *session) {
    auto *s = static_cast<CinAudioState *>(session->private_state);
    s->session = session;
    // Without the flag the two bytes of the starting sample would be taken for two deltas.
    s->initial_decode_frame = 1;
    s->delta = 0;
    return 0;
}

int cin_audio_decode(CodecSession *session, void *out, int *size, const uint8_t *data, int data_size) {
    auto *s = static_cast<CinAudioState *>(session->private_state);
    // The size comes in as bytes of room and goes to zero at once, so the error returns below
    // report no output.
    const int room = *size / 2;
    *size = 0;
    auto *samples = static_cast<int16_t *>(out);
    int used = 0, produced = 0;
    if (s->initial_decode_frame) {
        if (data_size < 2) {
            log_message(session, LogLevel::Error, "cin audio: a first packet of %d bytes holds no starting sample\n",
                        data_size);
            return -1;
        }
        if (room < 1) {
            log_message(session, LogLevel::Error, "cin audio: no room for the starting sample\n");
            return -1;
        }
        // The flag falls only after both checks pass, so a rejected packet leaves the next one to
        // supply the starting sample. Bytes 0x18 0xFC load as 0xFC18, which the cast turns into
        // -1000.
        s->delta = int16_t(load_le16(data));
        s->initial_decode_frame = 0;
        samples[produced++] = int16_t(s->delta);
        used = 2;
    }
    // What does not fit the room is left for the caller to hand over again.
    for (; used < data_size && produced < room; used++) {
        int v = s->delta + CIN_AUDIO_DELTAS[data[used]];
        // The clipped value is also the base for the next byte. From 32000, byte 224 adds 11398
        // and gives 32767 instead of 43398; byte 126 then subtracts 1 from 32767.
        v = v < -32768 ? -32768 : v > 32767 ? 32767 : v;
        s->delta = v;
        samples[produced++] = int16_t(v);
    }
    *size = 2 * produced;
    // A first packet of 5 bytes yields 4 samples and returns 5; with room for only 3 samples it
    // returns 4.
    return used;
}

}  // namespace

// The close slot stays null because the state owns no memory.
Codec delphine_cin_audio_decoder = {"delphinecinaudio",
                                    MediaType::Audio,
                                    CodecIdentifier::DelphineCinAudio,
                                    int32_t(sizeof(CinAudioState)),
                                    cin_audio_init,
                                    nullptr,
                                    nullptr,
                                    cin_audio_decode,
                                    0,
                                    nullptr,
                                    nullptr,
                                    nullptr,
                                    nullptr};
