// AAC encoder over the libfaac interface.
#include "codecs/audio/aac_encoder_wrapper.h"

#include <cstdlib>
#include <cstring>

#include "codec/codec.h"
#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codecs/audio/faac_layer.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

// Session fixed quality is in quantiser x 118 units.
constexpr int QUALITY_SCALE = 118;
// A session profile with this value gets the low-complexity object type, just as profile 1 does;
// values other than this and 0 to 3 make setup fail.
constexpr int PROFILE_NOT_SET = -99;

faacEncHandle handle_of(CodecSession *session) {
    return static_cast<FaacWrapperState *>(session->private_state)->handle;
}

// Undoes a setup that fails after the encoder was opened, and returns -1 so that the caller can
// return its result directly. The handle is closed without a null check, so call it only once
// faacEncOpen has succeeded. Clearing the handle keeps a later aac_wrapper_release from closing it
// a second time.
int refuse(CodecSession *session) {
    auto *s = static_cast<FaacWrapperState *>(session->private_state);
    faacEncClose(s->handle);
    s->handle = nullptr;
    memory_free_and_clear(&session->coded_picture);
    memory_free_and_clear(&session->extra_data);
    session->extra_data_size = 0;
    return -1;
}

}  // namespace

int aac_wrapper_setup(CodecSession *session) {
    auto *s = static_cast<FaacWrapperState *>(session->private_state);
    // This check must stay ahead of the divisions by the channel count below.
    if (session->channels < 1 || session->channels > 6) {
        log_message(session, LogLevel::Error, "the AAC encoder takes 1 to 6 channels, not %d\n", session->channels);
        return -1;
    }
    unsigned long input_samples = 0, max_output_bytes = 0;
    s->handle = faacEncOpen(static_cast<unsigned long>(session->sample_rate), unsigned(session->channels),
                            &input_samples, &max_output_bytes);
    if (!s->handle) {
        log_message(session, LogLevel::Error, "the AAC encoder cannot open %d Hz with %d channels\n",
                    session->sample_rate, session->channels);
        return -1;
    }
    faacEncConfiguration *c = faacEncGetCurrentConfiguration(s->handle);
    // Checked before any field is written, because another version may lay the structure out
    // differently.
    if (c->version != FAAC_CFG_VERSION) {
        log_message(session, LogLevel::Error, "AAC encoder configuration version %d expected, %d found\n",
                    FAAC_CFG_VERSION, c->version);
        return refuse(session);
    }
    switch (session->profile) {
    case 0: c->aacObjectType = FAAC_MAIN; break;
    case 1: c->aacObjectType = FAAC_LOW; break;
    case 2: c->aacObjectType = FAAC_SSR; break;
    case 3: c->aacObjectType = FAAC_LTP; break;
    case PROFILE_NOT_SET: c->aacObjectType = FAAC_LOW; break;
    default:
        log_message(session, LogLevel::Error, "AAC profile %d is unknown\n", session->profile);
        return refuse(session);
    }
    c->mpegVersion = FAAC_MPEG4;
    c->allowMidside = 1;
    c->useTns = 0;
    // The library takes the rate per channel: 128000 bit/s in stereo becomes 64000 here.
    c->bitRate = static_cast<unsigned long>(session->bit_rate / session->channels);
    // The session asks no bandwidth: the library's own choice from the bit rate.
    c->bandWidth = 0;
    // Fixed quality replaces the bit rate set above. The division drops the remainder: 11800 gives
    // 100, 11799 gives 99.
    if (session->flags & CodecFlag::FixedQuality) {
        c->bitRate = 0;
        c->quantqual = static_cast<unsigned long>(session->fixed_quality / QUALITY_SCALE);
    }
    // ADTS is the starting choice; it changes to raw frames below only once the decoder
    // configuration has been stored in the extra data.
    c->outputFormat = 1;
    c->inputFormat = FAAC_INPUT_16BIT;

    // The library counts samples over all channels: 2048 in stereo make 1024 per channel.
    session->samples_per_frame = int(input_samples) / session->channels;
    session->sample_kind = SampleKind::S16;
    session->coded_picture = picture_alloc();
    if (!session->coded_picture) return refuse(session);
    session->coded_picture->is_key = 1;
    session->extra_data_size = 0;

    if (session->flags & CodecFlag::GlobalHeader) {
        unsigned char *info = nullptr;
        unsigned long size = 0;
        if (faacEncGetDecoderSpecificInfo(s->handle, &info, &size) == 0 && size < 65536) {
            // The 8 extra bytes are zero padding and are not counted in extra_data_size: a 2-byte
            // configuration takes 10 bytes.
            session->extra_data = static_cast<uint8_t *>(memory_alloc_zeroed(size + 8));
            if (session->extra_data) {
                std::memcpy(session->extra_data, info, size);
                session->extra_data_size = int(size);
                c->outputFormat = 0;
            }
        }
        // The library allocates this block and leaves it to the caller to free; it is still null
        // if nothing was delivered, which free accepts.
        std::free(info);
    }
    // Comes last because the global header step may still change outputFormat. Zero means refusal
    // here, whereas faacEncGetDecoderSpecificInfo returns zero for success.
    if (!faacEncSetConfiguration(s->handle, c)) {
        log_message(session, LogLevel::Error,
                    "the AAC encoder refuses its configuration (object type %u, %d bit/s, %d channels)\n",
                    c->aacObjectType, session->bit_rate, session->channels);
        return refuse(session);
    }
    return 0;
}

int aac_wrapper_encode_samples(CodecSession *session, uint8_t *out, int out_size, const int16_t *samples) {
    // A negative size would turn into a huge room in the unsigned cast below.
    if (!samples || out_size < 0) return 0;
    // A short last frame is padded with silence by the library layer.
    const long count = long(session->channels) * session->samples_per_frame;
    if (count < 0) return -1;
    // The pointer type is only what the interface asks for: the samples stay 16-bit, as
    // inputFormat declared in setup. The count covers all channels, so 2 channels of 1024 samples
    // pass 2048.
    const int r = faacEncEncode(handle_of(session), reinterpret_cast<int32_t *>(const_cast<int16_t *>(samples)),
                                unsigned(count), out, unsigned(out_size));
    if (r < 0) log_message(session, LogLevel::Error, "AAC encoding failed (%d bytes of room)\n", out_size);
    return r;
}

// Also works after a failed setup or a second time, since a null handle is skipped.
int aac_wrapper_release(CodecSession *session) {
    auto *s = static_cast<FaacWrapperState *>(session->private_state);
    memory_free_and_clear(&session->coded_picture);
    memory_free_and_clear(&session->extra_data);
    session->extra_data_size = 0;
    if (s && s->handle) faacEncClose(s->handle);
    if (s) s->handle = nullptr;
    return 0;
}

namespace {

int encode_entry(CodecSession *session, uint8_t *out, int out_size, const void *in) {
    return aac_wrapper_encode_samples(session, out, out_size, static_cast<const int16_t *>(in));
}

// The values follow the member order of Codec, so a new or moved member there must be matched
// here. The null after aac_wrapper_release is the decode entry.
constexpr Codec aac_descriptor(const char *name) {
    return Codec{name,
                 MediaType::Audio,
                 CodecIdentifier::Aac,
                 sizeof(FaacWrapperState),
                 aac_wrapper_setup,
                 encode_entry,
                 aac_wrapper_release,
                 nullptr,
                 CodecCapability::SmallLastFrame,
                 nullptr,
                 nullptr,
                 nullptr,
                 nullptr};
}

}  // namespace

// Two objects are needed because each Codec holds a single name and its own next pointer.
Codec aac_encoder = aac_descriptor("aac");
Codec libfaac_encoder = aac_descriptor("libfaac");
