/*
 * Opens and closes codec sessions and passes decode and encode calls on to the codec's function
 * pointers once state, media type and sizes have been checked. Open allocates the private state
 * and stores the codec in the session; a non-null session->codec then marks the session as open,
 * which the calls test and close undoes as its last step. A shared counter refuses an open or
 * close nested inside another. Decode and encode calls leave that counter alone and hand back the
 * codec's own result.
 */
#include "codec/codec_calls.h"

#include <cstdint>

#include "codec/codec.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/picture_pool.h"
#include "platform/cpu_features.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

// Not a lock: it catches a codec's init or close opening or closing another
// session, which the layer does not support. Single-threaded by contract.
int32_t g_entry_count = 0;

// Balances the counter on every way out of open and close.
class EntryGuard {
public:
    // The count goes up even when entry is refused, because the destructor runs either way: an
    // open made from a codec's init takes it from 1 to 2, is refused, and puts it back to 1.
    explicit EntryGuard(const CodecSession *session) : entered_(++g_entry_count == 1) {
        if (!entered_)
            log_message(session, LogLevel::Error, "codec opened or closed while another open or close runs\n");
    }
    ~EntryGuard() { --g_entry_count; }
    // A copy would decrement a second time without having incremented.
    EntryGuard(const EntryGuard &) = delete;
    EntryGuard &operator=(const EntryGuard &) = delete;
    bool entered() const { return entered_; }

private:
    bool entered_;
};

bool has_delayed_output(const CodecSession *session) {
    return (session->codec->capabilities & CodecCapability::DelayedOutput) != 0;
}

// Both zero is the size of an audio or subtitle session.
int check_coded_size(const CodecSession *session) {
    // Only the pair of zeros skips the test; 0x480 still goes through it.
    if (session->coded_width == 0 && session->coded_height == 0) return 0;
    return image_check_dimensions(session, session->coded_width, session->coded_height);
}

// Codecs may point coded_picture into their private state; it must not
// outlive that state.
void release_private_state(CodecSession *session, const Codec *codec) {
    // The codec comes as a parameter because open can fail before session->codec is set. The range
    // is half open: with a private_size of 1000, a coded_picture at offset 0 to 999 is cleared and
    // one at offset 1000 is kept. A null codec skips the test but the state is still freed.
    auto *start = static_cast<uint8_t *>(session->private_state);
    auto *picture = reinterpret_cast<uint8_t *>(session->coded_picture);
    if (start && picture && codec && codec->private_size > 0 && picture >= start &&
        picture < start + codec->private_size)
        session->coded_picture = nullptr;
    memory_free_and_clear(&session->private_state);
}

// Each call hands the codec a buffer of its own media type (a picture record,
// a sample buffer, a subtitle): a codec of another type would write past it.
// A demuxer may well pair a media type with a codec of another.
bool callable(const CodecSession *session, bool decoder, int media_type) {
    // A closed session has a null codec, and a codec that only encodes has a null decode, so one
    // test covers both.
    const Codec *codec = session->codec;
    if (!codec || !(decoder ? codec->decode != nullptr : codec->encode != nullptr)) {
        log_message(session, LogLevel::Error, "codec session is not open for %s\n", decoder ? "decoding" : "encoding");
        return false;
    }
    if (codec->media_type != media_type) {
        log_message(session, LogLevel::Error, "codec %s does not code the media type of the call\n",
                    codec->name ? codec->name : "?");
        return false;
    }
    return true;
}

bool input_size_valid(const CodecSession *session, int in_size) {
    // Zero passes here; each decode call decides for itself what an empty packet means.
    if (in_size >= 0) return true;
    log_message(session, LogLevel::Error, "negative input size %d\n", in_size);
    return false;
}

int check_audio_room(CodecSession *session, int room, int in_size) {
    // Widened to 64 bits before multiplying, so large counts do not wrap in int. 1152 samples in 2
    // channels need 1152 * 2 * 2 = 4608 bytes. An unset samples_per_frame gives 0 and leaves only
    // the in_size comparison.
    const int64_t frame_bytes = int64_t(session->samples_per_frame) * session->channels * 2;
    if (frame_bytes < 0 || room < frame_bytes || in_size > room) {
        log_message(session, LogLevel::Error, "audio output buffer of %d bytes is too small\n", room);
        return -1;
    }
    return 0;
}

}  // namespace

int codec_session_entry_count() { return g_entry_count; }

int codec_session_open(CodecSession *session, const Codec *codec) {
    EntryGuard guard(session);
    // An open session is refused before anything is written, so its private state is not
    // overwritten and lost.
    if (!guard.entered() || session->codec || !codec) return -1;

    if (codec->private_size > 0) {
        session->private_state = memory_alloc_zeroed(static_cast<size_t>(codec->private_size));
        if (!session->private_state) return -1;
    } else {
        session->private_state = nullptr;
    }

    // A complete coded size takes precedence over width and height. A pair with a zero side is
    // ignored, so a session with neither pair complete goes on to the size check unchanged.
    if (session->coded_width && session->coded_height)
        codec_session_set_dimensions(session, session->coded_width, session->coded_height);
    else if (session->width && session->height)
        codec_session_set_dimensions(session, session->width, session->height);

    if (check_coded_size(session) < 0) {
        release_private_state(session, codec);
        return -1;
    }

    // From here the session counts as open, so init already sees its codec and codec_id. The size
    // check comes earlier, which lets its failure path leave session->codec null.
    session->frame_count = 0;
    session->codec = codec;
    session->codec_id = codec->id;

    if (codec->init) {
        const int result = codec->init(session);
        // The codec's close is not called after a failed init: only the private state block is
        // freed here, so init must itself release whatever else it acquired before returning a
        // negative value.
        if (result < 0) {
            release_private_state(session, codec);
            session->codec = nullptr;
            return result;
        }
    }
    return 0;
}

int codec_session_close(CodecSession *session) {
    EntryGuard guard(session);
    if (!guard.entered()) return -1;

    // The codec's close runs first, while its private state and the picture pool still exist. A
    // session that was never opened skips it, and the call still returns 0.
    const Codec *codec = session->codec;
    if (codec && codec->close) codec->close(session);
    if (session->picture_pool) {
        codec_session_free_buffer_pool(session);
        session->picture_pool = nullptr;
        session->pooled_pictures_out = 0;
    }
    // Needs the codec's private_size, so the local copy is used and session->codec is cleared only
    // afterwards.
    release_private_state(session, codec);
    session->codec = nullptr;
    return 0;
}

int codec_session_decode_video(CodecSession *session, Picture *picture, int *got_picture, const uint8_t *in,
                               int in_size) {
    *got_picture = 0;
    if (!callable(session, true, MediaType::Video) || !input_size_valid(session, in_size)) return -1;
    // Repeated on each call, since the size fields in the session can change after open.
    if (check_coded_size(session) < 0) return -1;
    // A null input with size 0 is not an empty packet, even for a codec with EmptyPackets; it gets
    // through only as a drain call under DelayedOutput.
    const bool empty_packet = in && (session->codec->capabilities & CodecCapability::EmptyPackets);
    if (in_size == 0 && !has_delayed_output(session) && !empty_packet) return 0;

    const int result = session->codec->decode(session, picture, got_picture, in, in_size);
    cpu_clear_multimedia_state();
    // Counts pictures delivered, not packets: a codec that takes three packets before its first
    // picture has a count of 1 after the third.
    if (*got_picture) session->frame_count++;
    return result;
}

int codec_session_decode_audio(CodecSession *session, int16_t *samples, int *size, const uint8_t *in, int in_size) {
    if (!callable(session, true, MediaType::Audio) || !input_size_valid(session, in_size)) return -1;
    // The room in *size is replaced by 0 here, since no samples were produced.
    if (in_size == 0 && !has_delayed_output(session)) {
        *size = 0;
        return 0;
    }
    // Signed: a negative room is refused here as well.
    const int room = *size;
    // The fixed minimum holds even when a frame needs far less: a room of 100000 is refused
    // although a 4608-byte frame would fit.
    if (room < CODEC_MIN_AUDIO_OUTPUT_SIZE) {
        log_message(session, LogLevel::Error, "audio output buffer too small\n");
        return -1;
    }
    if (check_audio_room(session, room, in_size) < 0) return -1;

    // *size still holds the caller's room at this point; the codec replaces it with the bytes
    // produced.
    const int result = session->codec->decode(session, samples, size, in, in_size);
    // Unlike the video call, this counts each call that reaches the codec, also one that fails or
    // yields no samples.
    session->frame_count++;
    return result;
}

// The incoming *size is ignored and overwritten, so samples must really have room for
// CODEC_MIN_AUDIO_OUTPUT_SIZE bytes. When a check fails, *size is left at that room and is not a
// byte count; look at the result first.
int codec_session_decode_audio_fixed(CodecSession *session, int16_t *samples, int *size, const uint8_t *in,
                                     int in_size) {
    *size = CODEC_MIN_AUDIO_OUTPUT_SIZE;
    if (!callable(session, true, MediaType::Audio) || !input_size_valid(session, in_size)) return -1;
    if (in_size == 0 && !has_delayed_output(session)) {
        *size = 0;
        return 0;
    }
    if (check_audio_room(session, CODEC_MIN_AUDIO_OUTPUT_SIZE, in_size) < 0) return -1;

    const int result = session->codec->decode(session, samples, size, in, in_size);
    session->frame_count++;
    return result;
}

int codec_session_decode_subtitle(CodecSession *session, Subtitle *subtitle, int *got_subtitle, const uint8_t *in,
                                  int in_size) {
    *got_subtitle = 0;
    // There is no shortcut for size 0: an empty packet reaches the codec whatever its
    // capabilities.
    if (!callable(session, true, MediaType::Subtitle) || !input_size_valid(session, in_size)) return -1;
    const int result = session->codec->decode(session, subtitle, got_subtitle, in, in_size);
    if (*got_subtitle) session->frame_count++;
    return result;
}

int codec_session_encode_video(CodecSession *session, uint8_t *out, int out_size, const Picture *picture) {
    if (!callable(session, false, MediaType::Video)) return -1;
    if (out_size < CODEC_MIN_VIDEO_OUTPUT_SIZE) {
        log_message(session, LogLevel::Error, "video output buffer too small\n");
        return -1;
    }
    // Tests the picture size, not the coded size, and without the exception for 0x0 that
    // check_coded_size makes.
    if (image_check_dimensions(session, session->width, session->height) < 0) return -1;
    if (!picture && !has_delayed_output(session)) return 0;

    // First-pass statistics are those of this call only.
    session->pass_statistics_out = nullptr;
    const int result = session->codec->encode(session, out, out_size, picture);
    // Drain calls and failed calls count too, so this can exceed the number of pictures given in.
    session->frame_count++;
    cpu_clear_multimedia_state();
    return result;
}

int codec_session_encode_audio(CodecSession *session, uint8_t *out, int out_size, const int16_t *samples) {
    if (!callable(session, false, MediaType::Audio)) return -1;
    // Unlike the video call, no minimum is set for out_size; it goes to the codec as given.
    if (!samples && !has_delayed_output(session)) return 0;
    const int result = session->codec->encode(session, out, out_size, samples);
    session->frame_count++;
    return result;
}

// A null subtitle is not treated as a drain and is passed on to the codec.
int codec_session_encode_subtitle(CodecSession *session, uint8_t *out, int out_size, const Subtitle *subtitle) {
    if (!callable(session, false, MediaType::Subtitle)) return -1;
    const int result = session->codec->encode(session, out, out_size, subtitle);
    session->frame_count++;
    return result;
}
