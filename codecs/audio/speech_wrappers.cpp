// AMR and GSM 06.10 through their outside libraries. The libraries trust the
// frame-type byte of a frame and read as many bytes as it promises, so every
// frame is checked against its length and handed over from a zero-filled
// copy that holds the longest frame.
#include "codecs/audio/speech_wrappers.h"

#include <gsm.h>
#include <opencore-amrnb/interf_dec.h>
#include <opencore-amrnb/interf_enc.h>
#include <opencore-amrwb/dec_if.h>
#include <vo-amrwbenc/enc_if.h>

#include <cstring>

#include "codec/codec.h"
#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

// An AMR frame spans 20 ms: 160 samples at 8000 Hz, 320 at 16000 Hz. GSM 06.10 also works on 160
// samples at 8000 Hz.
constexpr int AMR_NB_FRAME_SAMPLES = 160;
constexpr int AMR_WB_FRAME_SAMPLES = 320;
constexpr int GSM_FRAME_SAMPLES = 160;

// Bytes after the frame-type byte of each AMR-NB frame type (RFC 4867):
// the eight speech modes, the comfort-noise frame, then types without
// payload.
constexpr uint8_t amr_nb_payload_sizes[16] = {12, 13, 15, 17, 19, 20, 26, 31, 5, 0, 0, 0, 0, 0, 0, 0};
// Whole AMR-WB frames, frame-type byte included: nine speech modes, the
// comfort-noise frame, then types without payload (14 speech lost, 15 no data).
constexpr uint8_t amr_wb_frame_sizes[16] = {18, 24, 33, 37, 41, 47, 51, 59, 61, 6, 1, 1, 1, 1, 1, 1};

// Pairs of bit rate and library mode. The mode is also the index into the payload sizes: 12200
// bit/s is mode 7, 244 bits in 20 ms, which fill 31 bytes.
constexpr int amr_nb_mode_rates[8][2] = {
    {4750, 0}, {5150, 1}, {5900, 2}, {6700, 3}, {7400, 4}, {7950, 5}, {10200, 6}, {12200, 7},
};
// Laid out as for AMR-NB. 23850 bit/s is mode 8: 477 bits in 20 ms fill 60 bytes, and the
// frame-type byte makes the 61 listed above.
constexpr int amr_wb_mode_rates[9][2] = {
    {6600, 0}, {8850, 1}, {12650, 2}, {14250, 3}, {15850, 4}, {18250, 5}, {19850, 6}, {23050, 7}, {23850, 8},
};

// Frames are copied here before the library reads them; the tail stays zero.
constexpr int AMR_SCRATCH_SIZE = 64;
// Leaves at least one zero byte behind the longest AMR-WB frame. The longest AMR-NB frame in the
// table, 31 + 1 = 32 bytes, fits as well.
static_assert(AMR_SCRATCH_SIZE >= AMR_WB_MAX_FRAME_SIZE + 1);

int set_amr_decoder_defaults(CodecSession *session, bool wide) {
    // Only unknown values are filled in; a rate or channel count that the session already has is
    // kept.
    if (session->sample_rate == 0) session->sample_rate = wide ? 16000 : 8000;
    if (session->channels == 0) session->channels = 1;
    session->samples_per_frame = wide ? AMR_WB_FRAME_SAMPLES : AMR_NB_FRAME_SAMPLES;
    session->sample_kind = SampleKind::S16;
    // Checked after the default is applied, so an unknown count passes as mono and only a real
    // multichannel request is refused.
    if (session->channels > 1) {
        log_message(session, LogLevel::Error, "AMR carries one channel, not %d\n", session->channels);
        return -1;
    }
    return 0;
}

// Checks one frame of the packet; its length, or -1 after a log line.
int amr_checked_frame(CodecSession *session, int size, const int *out_bytes, int samples, int in_size) {
    // size comes from the first byte of the packet, so it is a claim about the data until it is
    // compared with in_size. The callers copy that many bytes right after this check.
    if (in_size < size) {
        log_message(session, LogLevel::Error, "AMR packet of %d bytes is shorter than its %d-byte frame\n", in_size,
                    size);
        return -1;
    }
    // out_bytes still holds the room in bytes here, so callers must not overwrite it before this
    // check. 160 samples need 320 bytes.
    if (*out_bytes < samples * 2) {
        log_message(session, LogLevel::Error, "no room for %d decoded samples\n", samples);
        return -1;
    }
    return size;
}

int allocate_key_picture(CodecSession *session) {
    // The picture belongs to the session from here on. The release functions free it, and a setup
    // that fails later has to free it itself.
    session->coded_picture = picture_alloc();
    if (!session->coded_picture) return -1;
    session->coded_picture->is_key = 1;
    return 0;
}

int amr_mode(CodecSession *session, const int (*rates)[2], int count, const char *name) {
    // Exact match only: a rate between two modes is refused, not rounded. count has to be the
    // number of rows in the table passed, as the pointer does not carry it.
    for (int i = 0; i < count; i++)
        if (rates[i][0] == session->bit_rate) return rates[i][1];
    log_message(session, LogLevel::Error, "%s has no mode of %d bit/s\n", name, session->bit_rate);
    return -1;
}

}  // namespace

int amr_nb_mode_of_rate(int bit_rate) {
    // The same lookup as amr_mode, but without a session to log to, so an unknown rate is reported
    // by the return value alone.
    for (const auto &r : amr_nb_mode_rates)
        if (r[0] == bit_rate) return r[1];
    return -1;
}

int amr_wb_mode_of_rate(int bit_rate) {
    for (const auto &r : amr_wb_mode_rates)
        if (r[0] == bit_rate) return r[1];
    return -1;
}

// The type sits in bits 6..3 of the first byte. 0x3C gives type 7, so 31 + 1 = 32 bytes; the added
// one is the type byte itself. The mask keeps the index within the 16 entries whatever the byte
// holds.
int amr_nb_frame_size(uint8_t first_byte) { return amr_nb_payload_sizes[(first_byte >> 3) & 0x0F] + 1; }
// Nothing is added here because the table already counts the type byte: 0x44 gives type 8 and 61
// bytes.
int amr_wb_frame_size(uint8_t first_byte) { return amr_wb_frame_sizes[(first_byte >> 3) & 0x0F]; }

// ------------------------------------------------------------------ AMR-NB

int amr_nb_decoder_setup(CodecSession *session) {
    auto *s = static_cast<AmrNbState *>(session->private_state);
    s->frame_count = 0;
    s->decoder_state = Decoder_Interface_init();
    if (!s->decoder_state) {
        log_message(session, LogLevel::Error, "the AMR-NB decoder could not be created\n");
        return -1;
    }
    // The library decoder already exists at this point, so a refusal has to destroy it and clear
    // the pointer, or a later release would destroy it a second time.
    if (set_amr_decoder_defaults(session, session->codec_id == CodecIdentifier::AmrWb) < 0) {
        Decoder_Interface_exit(s->decoder_state);
        s->decoder_state = nullptr;
        return -1;
    }
    return 0;
}

int amr_nb_decoder_decode_packet(CodecSession *session, int16_t *samples, int *out_bytes, const uint8_t *in,
                                 int in_size) {
    auto *s = static_cast<AmrNbState *>(session->private_state);
    if (in_size <= 0) {
        *out_bytes = 0;
        return 0;
    }
    // in[0] may be read because empty packets have returned above. The result is the length of the
    // first frame only, not of the packet.
    const int size = amr_checked_frame(session, amr_nb_frame_size(in[0]), out_bytes, AMR_NB_FRAME_SAMPLES, in_size);
    if (size < 0) return -1;
    uint8_t frame[AMR_SCRATCH_SIZE] = {};
    std::memcpy(frame, in, size_t(size));
    s->frame_count++;
    // The final 0 marks the frame as good; a nonzero value would tell the decoder to conceal it as
    // damaged. The decoder carries history from frame to frame, so frames have to arrive in stream
    // order.
    Decoder_Interface_Decode(s->decoder_state, frame, samples, 0);
    *out_bytes = AMR_NB_FRAME_SAMPLES * 2;
    // Returning one frame's length lets the caller call again for the next frame when a packet
    // holds several.
    return size;
}

int amr_nb_decoder_release(CodecSession *session) {
    auto *s = static_cast<AmrNbState *>(session->private_state);
    // Copes with a missing private state and with a decoder that was never created; clearing the
    // pointer below makes a second call do nothing.
    if (s && s->decoder_state) Decoder_Interface_exit(s->decoder_state);
    if (s) s->decoder_state = nullptr;
    return 0;
}

int amr_nb_encoder_setup(CodecSession *session) {
    auto *s = static_cast<AmrNbState *>(session->private_state);
    s->frame_count = 0;
    // Nothing has been allocated yet, so this refusal and the next can return without cleaning up.
    if (session->sample_rate != 8000) {
        log_message(session, LogLevel::Error, "AMR-NB is coded at 8000 Hz only, not %d\n", session->sample_rate);
        return -1;
    }
    if (session->channels != 1) {
        log_message(session, LogLevel::Error, "AMR-NB codes one channel only, not %d\n", session->channels);
        return -1;
    }
    session->samples_per_frame = AMR_NB_FRAME_SAMPLES;
    session->sample_kind = SampleKind::S16;
    if (allocate_key_picture(session) < 0) return -1;
    // The 0 turns discontinuous transmission off, so silence is coded as ordinary speech frames.
    s->encoder_state = Encoder_Interface_init(0);
    if (!s->encoder_state) {
        log_message(session, LogLevel::Error, "the AMR-NB encoder could not be created\n");
        memory_free_and_clear(&session->coded_picture);
        return -1;
    }
    s->mode = amr_mode(session, amr_nb_mode_rates, 8, "AMR-NB");
    // An unsupported bit rate is found only after the picture and the encoder exist, so both are
    // given up here.
    if (s->mode < 0) {
        Encoder_Interface_exit(s->encoder_state);
        s->encoder_state = nullptr;
        memory_free_and_clear(&session->coded_picture);
        return -1;
    }
    return 0;
}

int amr_nb_encoder_encode_samples(CodecSession *session, uint8_t *out, int out_size, const int16_t *samples) {
    auto *s = static_cast<AmrNbState *>(session->private_state);
    // Looked up again for each frame, so a bit rate changed between calls takes effect at the next
    // frame. An unsupported new rate fails that call before the encoder is touched.
    s->mode = amr_mode(session, amr_nb_mode_rates, 8, "AMR-NB");
    if (s->mode < 0) return -1;
    // The library writes a whole frame without being told the room.
    if (out_size < AMR_NB_MAX_FRAME_SIZE) {
        log_message(session, LogLevel::Error, "output room of %d bytes is below an AMR-NB frame\n", out_size);
        return -1;
    }
    // The library filters and scales its input in place, through the const
    // pointer: it gets a copy, and the caller's samples stay as they were.
    int16_t speech[AMR_NB_FRAME_SAMPLES];
    // Reads a full 160 samples regardless of how many the caller has, so a short last frame must
    // be padded before the call.
    std::memcpy(speech, samples, sizeof speech);
    // Returns the library's own byte count, which follows the mode: 13 bytes at 4750 bit/s, 32 at
    // 12200.
    return Encoder_Interface_Encode(s->encoder_state, static_cast<Mode>(s->mode), speech, out, 0);
}

int amr_nb_encoder_release(CodecSession *session) {
    auto *s = static_cast<AmrNbState *>(session->private_state);
    // The encoder has its own exit function and its own field in the state, apart from
    // decoder_state.
    if (s && s->encoder_state) Encoder_Interface_exit(s->encoder_state);
    if (s) s->encoder_state = nullptr;
    // Done even without a private state, as the picture hangs on the session and not on the state.
    memory_free_and_clear(&session->coded_picture);
    return 0;
}

// ------------------------------------------------------------------ AMR-WB

int amr_wb_decoder_setup(CodecSession *session) {
    auto *s = static_cast<AmrWbState *>(session->private_state);
    s->frame_count = 0;
    // Decoder and encoder both keep their handle in library_state. Which one it is depends on the
    // setup that ran, so each has to be paired with the release of the same direction.
    s->library_state = D_IF_init();
    if (!s->library_state) {
        log_message(session, LogLevel::Error, "the AMR-WB decoder could not be created\n");
        return -1;
    }
    // As in the AMR-NB setup, a refusal has to take down the decoder that was just made.
    if (set_amr_decoder_defaults(session, session->codec_id == CodecIdentifier::AmrWb) < 0) {
        D_IF_exit(s->library_state);
        s->library_state = nullptr;
        return -1;
    }
    return 0;
}

int amr_wb_decoder_decode_packet(CodecSession *session, int16_t *samples, int *out_bytes, const uint8_t *in,
                                 int in_size) {
    auto *s = static_cast<AmrWbState *>(session->private_state);
    if (in_size <= 0) {
        *out_bytes = 0;
        return 0;
    }
    // The room needed here is 320 * 2 = 640 bytes, twice that of AMR-NB.
    const int size = amr_checked_frame(session, amr_wb_frame_size(in[0]), out_bytes, AMR_WB_FRAME_SAMPLES, in_size);
    if (size < 0) return -1;
    uint8_t frame[AMR_SCRATCH_SIZE] = {};
    std::memcpy(frame, in, size_t(size));
    s->frame_count++;
    // The 0 again marks a good frame. Types without payload are passed on too: their single byte
    // plus the zero tail still yields 320 samples.
    D_IF_decode(s->library_state, frame, samples, 0);
    *out_bytes = AMR_WB_FRAME_SAMPLES * 2;
    return size;
}

int amr_wb_decoder_release(CodecSession *session) {
    auto *s = static_cast<AmrWbState *>(session->private_state);
    // Has to be D_IF_exit, the partner of the D_IF_init in the decoder setup.
    if (s && s->library_state) D_IF_exit(s->library_state);
    if (s) s->library_state = nullptr;
    return 0;
}

int amr_wb_encoder_setup(CodecSession *session) {
    auto *s = static_cast<AmrWbState *>(session->private_state);
    s->frame_count = 0;
    if (session->sample_rate != 16000) {
        log_message(session, LogLevel::Error, "AMR-WB is coded at 16000 Hz only, not %d\n", session->sample_rate);
        return -1;
    }
    if (session->channels != 1) {
        log_message(session, LogLevel::Error, "AMR-WB codes one channel only, not %d\n", session->channels);
        return -1;
    }
    // Unlike AMR-NB, the mode is settled before anything is allocated, so this failure needs no
    // cleaning up.
    s->mode = amr_mode(session, amr_wb_mode_rates, 9, "AMR-WB");
    if (s->mode < 0) return -1;
    session->samples_per_frame = AMR_WB_FRAME_SAMPLES;
    session->sample_kind = SampleKind::S16;
    if (allocate_key_picture(session) < 0) return -1;
    s->library_state = E_IF_init();
    // The picture is the only thing acquired so far, so it is all that has to be released.
    if (!s->library_state) {
        log_message(session, LogLevel::Error, "the AMR-WB encoder could not be created\n");
        memory_free_and_clear(&session->coded_picture);
        return -1;
    }
    // Passed to the library with each frame; 0 keeps discontinuous transmission off.
    s->allow_dtx = 0;
    return 0;
}

int amr_wb_encoder_encode_samples(CodecSession *session, uint8_t *out, int out_size, const int16_t *samples) {
    auto *s = static_cast<AmrWbState *>(session->private_state);
    s->mode = amr_mode(session, amr_wb_mode_rates, 9, "AMR-WB");
    if (s->mode < 0) return -1;
    // Checked against the longest frame even in a low mode: at 6600 bit/s a frame is only 18
    // bytes, yet the full room is still required.
    if (out_size < AMR_WB_MAX_FRAME_SIZE) {
        log_message(session, LogLevel::Error, "output room of %d bytes is below an AMR-WB frame\n", out_size);
        return -1;
    }
    // A copy, as for AMR-NB: the caller's samples are not the library's to change.
    int16_t speech[AMR_WB_FRAME_SAMPLES];
    // Takes 320 samples, or 640 bytes, from the caller on each call.
    std::memcpy(speech, samples, sizeof speech);
    return E_IF_encode(s->library_state, int16_t(s->mode), speech, out, s->allow_dtx);
}

int amr_wb_encoder_release(CodecSession *session) {
    auto *s = static_cast<AmrWbState *>(session->private_state);
    // Pairs with E_IF_init. The decoder's D_IF_exit must not be given this handle, although both
    // directions use the same field.
    if (s && s->library_state) E_IF_exit(s->library_state);
    if (s) s->library_state = nullptr;
    memory_free_and_clear(&session->coded_picture);
    return 0;
}

// ------------------------------------------------------------------ GSM 06.10

namespace {

// gsm is itself a pointer type, so the private state is the library handle and not a struct that
// contains one.
gsm gsm_state_of(CodecSession *session) { return static_cast<gsm>(session->private_state); }

// In the WAV49 layout libgsm alternates between the two halves of a block on
// its own; each block starts again from its first half, so one bad block
// cannot shift the halves of every later one.
void gsm_start_block(CodecSession *session) {
    // Plain GSM frames are whole by themselves and have no half to keep track of.
    if (session->codec_id != CodecIdentifier::MicrosoftGsm) return;
    int index = 0;
    // Index 0 makes the next library call treat its data as the first half. Only the position is
    // reset; the speech history of the codec carries on.
    gsm_option(gsm_state_of(session), GSM_OPT_FRAME_INDEX, &index);
}

}  // namespace

int gsm_wrapper_setup(CodecSession *session) {
    // A container may not say what GSM always is: a decoder takes an
    // unknown rate and bit rate as GSM's.
    if (session->codec && session->codec->decode) {
        if (session->sample_rate == 0) session->sample_rate = 8000;
        if (session->bit_rate == 0) session->bit_rate = 13000;
    }
    if (session->channels > 1) {
        log_message(session, LogLevel::Error, "GSM 06.10 carries one channel, not %d\n", session->channels);
        return -1;
    }
    if (session->sample_rate != 8000) {
        log_message(session, LogLevel::Error, "GSM 06.10 is coded at 8000 Hz only, not %d\n", session->sample_rate);
        return -1;
    }
    if (session->bit_rate != 13000) {
        log_message(session, LogLevel::Error, "GSM 06.10 is coded at 13000 bit/s only, not %d (give -ab 13000)\n",
                    session->bit_rate);
        return -1;
    }
    const bool ms = session->codec_id == CodecIdentifier::MicrosoftGsm;
    // Zero channels passes the check above and means mono, for encoders as well.
    if (session->channels == 0) session->channels = 1;
    gsm g = gsm_create();
    if (!g) return -1;
    // WAV49 has to be switched on before the first frame, since it changes how the library packs
    // the bits and where the halves lie.
    if (ms) {
        int one = 1;
        gsm_option(g, GSM_OPT_WAV49, &one);
    }
    // A WAV49 block joins two frames, so callers deal in 320 samples at a time instead of 160.
    session->samples_per_frame = ms ? 2 * GSM_FRAME_SAMPLES : GSM_FRAME_SAMPLES;
    session->block_align = ms ? GSM_MS_BLOCK_SIZE : GSM_FRAME_SIZE;
    session->sample_kind = SampleKind::S16;
    // The handle is not yet in the session at this point, so a release could not find it; it has
    // to be destroyed here.
    if (allocate_key_picture(session) < 0) {
        gsm_destroy(g);
        return -1;
    }
    // Stored last, so a failed setup leaves no destroyed handle behind in the session.
    session->private_state = g;
    return 0;
}

int gsm_wrapper_decode_packet(CodecSession *session, int16_t *samples, int *out_bytes, const uint8_t *in,
                              int in_size) {
    const bool ms = session->codec_id == CodecIdentifier::MicrosoftGsm;
    const int block = ms ? GSM_MS_BLOCK_SIZE : GSM_FRAME_SIZE;
    // In bytes: 160 * 2 = 320 for a plain frame and 640 for a WAV49 block.
    const int produced = (ms ? 2 : 1) * GSM_FRAME_SAMPLES * 2;
    const int room = *out_bytes;
    *out_bytes = 0;
    if (in_size <= 0) return 0;
    // A short packet is logged but reported as fully consumed with no output, so a loop over the
    // packet ends instead of offering the same bytes again.
    if (in_size < block) {
        log_message(session, LogLevel::Error, "GSM packet of %d bytes is shorter than a %d-byte %s\n", in_size, block,
                    ms ? "block" : "frame");
        return in_size;
    }
    if (room < produced) {
        log_message(session, LogLevel::Error, "no room for %d decoded samples\n", produced / 2);
        return -1;
    }
    gsm g = gsm_state_of(session);
    // libgsm takes the frame through a pointer to non-const bytes.
    gsm_byte frame[GSM_MS_BLOCK_SIZE];
    std::memcpy(frame, in, size_t(block));
    // Needed before each block: if the first half fails to decode, the second is not attempted,
    // and the library would be left in mid-block.
    gsm_start_block(session);
    if (gsm_decode(g, frame, samples) != 0) return -1;
    // When decoding, the second half starts at byte 33, unlike the encoder's byte 32: the library
    // kept the shared byte's other nibble from the first call. out_bytes stays 0 if either half
    // fails.
    if (ms && gsm_decode(g, frame + GSM_FRAME_SIZE, samples + GSM_FRAME_SAMPLES) != 0) return -1;
    *out_bytes = produced;
    return block;
}

int gsm_wrapper_encode_samples(CodecSession *session, uint8_t *out, int out_size, const int16_t *samples) {
    const bool ms = session->codec_id == CodecIdentifier::MicrosoftGsm;
    const int block = ms ? GSM_MS_BLOCK_SIZE : GSM_FRAME_SIZE;
    // Too little room or no input gives 0 bytes and no log line, not an error.
    if (out_size < block || !samples) return 0;
    gsm g = gsm_state_of(session);
    gsm_signal frame[2 * GSM_FRAME_SAMPLES];
    // Copies 160 or 320 samples depending on the layout, so the caller must supply a full frame or
    // block.
    std::memcpy(frame, samples, sizeof(int16_t) * size_t(ms ? 2 : 1) * GSM_FRAME_SAMPLES);
    gsm_start_block(session);
    gsm_encode(g, frame, out);
    // The first half of a WAV49 block is 32 and a half bytes: libgsm keeps
    // its last nibble and writes it with the second half, from byte 32.
    if (ms) gsm_encode(g, frame + GSM_FRAME_SAMPLES, out + GSM_FRAME_SIZE - 1);
    return block;
}

int gsm_wrapper_release(CodecSession *session) {
    // The handle came from gsm_create and has to go back through gsm_destroy. Clearing the field
    // afterwards keeps it from being freed again as ordinary memory.
    if (session->private_state) gsm_destroy(gsm_state_of(session));
    session->private_state = nullptr;
    memory_free_and_clear(&session->coded_picture);
    return 0;
}

// ------------------------------------------------------------------ descriptors

namespace {

// The descriptor's function pointers take void samples. These entries adapt the typed functions,
// because calling one through a cast pointer of another type would be undefined.
int amr_nb_decode_entry(CodecSession *s, void *out, int *size, const uint8_t *in, int in_size) {
    return amr_nb_decoder_decode_packet(s, static_cast<int16_t *>(out), size, in, in_size);
}
int amr_wb_decode_entry(CodecSession *s, void *out, int *size, const uint8_t *in, int in_size) {
    return amr_wb_decoder_decode_packet(s, static_cast<int16_t *>(out), size, in, in_size);
}
int gsm_decode_entry(CodecSession *s, void *out, int *size, const uint8_t *in, int in_size) {
    return gsm_wrapper_decode_packet(s, static_cast<int16_t *>(out), size, in, in_size);
}
int amr_nb_encode_entry(CodecSession *s, uint8_t *out, int out_size, const void *in) {
    return amr_nb_encoder_encode_samples(s, out, out_size, static_cast<const int16_t *>(in));
}
int amr_wb_encode_entry(CodecSession *s, uint8_t *out, int out_size, const void *in) {
    return amr_wb_encoder_encode_samples(s, out, out_size, static_cast<const int16_t *>(in));
}
int gsm_encode_entry(CodecSession *s, uint8_t *out, int out_size, const void *in) {
    return gsm_wrapper_encode_samples(s, out, out_size, static_cast<const int16_t *>(in));
}

constexpr Codec decoder(const char *name, int32_t id, int32_t size, int (*init)(CodecSession *),
                        int (*decode)(CodecSession *, void *, int *, const uint8_t *, int),
                        int (*close)(CodecSession *)) {
    // The values follow the field order of Codec, with encode before close and decode after it, so
    // the null here is the encode slot.
    return Codec{name, MediaType::Audio, id, size, init, nullptr, close, decode, 0, nullptr, nullptr, nullptr, nullptr};
}
constexpr Codec encoder(const char *name, int32_t id, int32_t size, int (*init)(CodecSession *),
                        int (*encode)(CodecSession *, uint8_t *, int, const void *), int (*close)(CodecSession *)) {
    // The mirror image: encode is set and decode is null, which gsm_wrapper_setup relies on to
    // recognise an encoder.
    return Codec{name, MediaType::Audio, id, size, init, encode, close, nullptr, 0, nullptr, nullptr, nullptr, nullptr};
}

}  // namespace

// The private size covers the whole AmrNbState, which the setup uses without allocating it.
Codec amr_nb_decoder = decoder("amr_nb", CodecIdentifier::AmrNb, sizeof(AmrNbState), amr_nb_decoder_setup,
                               amr_nb_decode_entry, amr_nb_decoder_release);
Codec amr_nb_encoder = encoder("libopencore_amrnb", CodecIdentifier::AmrNb, sizeof(AmrNbState), amr_nb_encoder_setup,
                               amr_nb_encode_entry, amr_nb_encoder_release);
Codec amr_wb_decoder = decoder("amr_wb", CodecIdentifier::AmrWb, sizeof(AmrWbState), amr_wb_decoder_setup,
                               amr_wb_decode_entry, amr_wb_decoder_release);
Codec amr_wb_encoder = encoder("libvo_amrwbenc", CodecIdentifier::AmrWb, sizeof(AmrWbState), amr_wb_encoder_setup,
                               amr_wb_encode_entry, amr_wb_encoder_release);
// Private size 0, because gsm_wrapper_setup puts the library's own handle into private_state.
Codec gsm_decoder =
    decoder("gsm", CodecIdentifier::Gsm, 0, gsm_wrapper_setup, gsm_decode_entry, gsm_wrapper_release);
Codec gsm_ms_decoder =
    decoder("gsm_ms", CodecIdentifier::MicrosoftGsm, 0, gsm_wrapper_setup, gsm_decode_entry, gsm_wrapper_release);
Codec gsm_encoder =
    encoder("libgsm", CodecIdentifier::Gsm, 0, gsm_wrapper_setup, gsm_encode_entry, gsm_wrapper_release);
// Shares its functions with the plain GSM encoder; the identifier alone selects the WAV49 block
// layout at run time.
Codec gsm_ms_encoder =
    encoder("libgsm_ms", CodecIdentifier::MicrosoftGsm, 0, gsm_wrapper_setup, gsm_encode_entry, gsm_wrapper_release);
