/*
 * Converts between interleaved native 16-bit samples and the raw or companded byte layouts of the
 * PCM identifiers. Each layout is a small type giving a byte width and a get/put pair for one
 * sample; decode_run and encode_run turn such a type into a loop over many samples, and KINDS
 * lists those loops in identifier order. Init looks up the entry once and stores its loops, the
 * channel count and the frame size in PcmState. The decode and encode calls then only work out how
 * many whole frames to convert and make one indirect call, so init must have succeeded first.
 */
#include "codecs/audio/pcm.h"

#include <bit>
#include <cstring>

#include "codec/codec.h"
#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/codec_util.h"
#include "codec/media_enums.h"
#include "codecs/audio/g711.h"
#include "util/log.h"

namespace {

using DecodeRun = void (*)(const uint8_t *in, int16_t *out, int count);
using EncodeRun = void (*)(const int16_t *in, uint8_t *out, int count);

// Filled by init_state and only read by pcm_decode and pcm_encode. Both directions share the
// layout, so a decoder also carries an encode_run that it does not call, and the other way round.
struct PcmState {
    DecodeRun decode_run;
    EncodeRun encode_run;
    int32_t channels;  // as opened; later changes to the session do not reach us
    int32_t sample_bytes;
    // Counted in coded bytes, not decoded ones: stereo pcm_s24le takes 2 * 3 = 6 bytes per frame,
    // while the same frame decoded takes 4.
    int32_t frame_bytes;  // one sample of every channel
    // Used by the encoder alone. session->coded_picture points at it, so it lives as long as the
    // private state and must not be freed separately.
    Picture coded_picture;
};

// The cast wraps values from 0x8000 up into the negative half: bytes 0xFF and 0xFE give -2.
constexpr int16_t from_top(unsigned high, unsigned low) { return static_cast<int16_t>((high << 8) | low); }
// Going through uint16_t first keeps the sign from being shifted in: -2 gives 0xFF, not a value
// with all upper bits set.
constexpr unsigned top_byte(int16_t s) { return static_cast<uint16_t>(s) >> 8; }
constexpr unsigned low_byte(int16_t s) { return static_cast<uint16_t>(s) & 0xFF; }

// Bit order of a 16-bit word reversed.
constexpr unsigned reverse16(unsigned v) {
    // Swaps neighbouring bits, then pairs, nibbles and bytes: 0x0001 becomes 0x0002, 0x0008,
    // 0x0080 and finally 0x8000. Applying it twice gives the input back, which is why Dcinema uses
    // it for both directions.
    v = ((v >> 1) & 0x5555) | ((v & 0x5555) << 1);
    v = ((v >> 2) & 0x3333) | ((v & 0x3333) << 2);
    v = ((v >> 4) & 0x0F0F) | ((v & 0x0F0F) << 4);
    return ((v >> 8) & 0x00FF) | ((v & 0x00FF) << 8);
}

// One routine pair per kind: Flip is the sign-bit offset of unsigned kinds.
template <unsigned Flip>
struct Le16 {
    static constexpr int bytes = 2;
    // Flip >> 8 is 0x80 for unsigned kinds and 0 for signed ones. The XOR moves the unsigned
    // midpoint to zero: bytes 00 80 decode to 0, and 00 00 to -32768. The same XOR in put undoes
    // it.
    static int16_t get(const uint8_t *p) { return from_top(p[1] ^ (Flip >> 8), p[0]); }
    static void put(uint8_t *p, int16_t s) { p[0] = low_byte(s), p[1] = top_byte(s) ^ (Flip >> 8); }
};
template <unsigned Flip>
struct Be16 {
    static constexpr int bytes = 2;
    static int16_t get(const uint8_t *p) { return from_top(p[0] ^ (Flip >> 8), p[1]); }
    static void put(uint8_t *p, int16_t s) { p[0] = top_byte(s) ^ (Flip >> 8), p[1] = low_byte(s); }
};
template <unsigned Flip>
struct Le24 {
    static constexpr int bytes = 3;
    // The lowest byte, p[0], is not read, so two words that differ only there decode alike.
    static int16_t get(const uint8_t *p) { return from_top(p[2] ^ (Flip >> 8), p[1]); }
    static void put(uint8_t *p, int16_t s) { p[0] = 0, p[1] = low_byte(s), p[2] = top_byte(s) ^ (Flip >> 8); }
};
template <unsigned Flip>
struct Be24 {
    static constexpr int bytes = 3;
    static int16_t get(const uint8_t *p) { return from_top(p[0] ^ (Flip >> 8), p[1]); }
    static void put(uint8_t *p, int16_t s) { p[0] = top_byte(s) ^ (Flip >> 8), p[1] = low_byte(s), p[2] = 0; }
};
template <unsigned Flip>
struct Le32 {
    static constexpr int bytes = 4;
    static int16_t get(const uint8_t *p) { return from_top(p[3] ^ (Flip >> 8), p[2]); }
    // The signed sample 0x1234 is written as 00 00 34 12; the unsigned kind changes only the last
    // byte, to 92.
    static void put(uint8_t *p, int16_t s) { p[0] = 0, p[1] = 0, p[2] = low_byte(s), p[3] = top_byte(s) ^ (Flip >> 8); }
};
template <unsigned Flip>
struct Be32 {
    static constexpr int bytes = 4;
    static int16_t get(const uint8_t *p) { return from_top(p[0] ^ (Flip >> 8), p[1]); }
    static void put(uint8_t *p, int16_t s) { p[0] = top_byte(s) ^ (Flip >> 8), p[1] = low_byte(s), p[2] = 0, p[3] = 0; }
};
template <unsigned Flip>
struct Linear8 {
    static constexpr int bytes = 1;
    static int16_t get(const uint8_t *p) { return from_top(p[0] ^ (Flip >> 8), 0); }
    // The low byte is dropped without rounding, so a round trip is lossy: -1 is stored as 0xFF by
    // the signed kind and reads back as -256.
    static void put(uint8_t *p, int16_t s) { p[0] = static_cast<uint8_t>(top_byte(s) ^ (Flip >> 8)); }
};
struct MuLaw {
    static constexpr int bytes = 1;
    static int16_t get(const uint8_t *p) { return g711_mulaw_decode(p[0]); }
    static void put(uint8_t *p, int16_t s) { p[0] = g711_mulaw_encode(s); }
};
struct ALaw {
    static constexpr int bytes = 1;
    static int16_t get(const uint8_t *p) { return g711_alaw_decode(p[0]); }
    static void put(uint8_t *p, int16_t s) { p[0] = g711_alaw_encode(s); }
};
// AES3 order: sample bits least significant first from bit 23, the 16 kept
// ones in bits 19..4; bits 23..20 hold the 4 lowest of 20 and 3..0 the flags.
struct Dcinema {
    static constexpr int bytes = 3;
    static int16_t get(const uint8_t *p) {
        const unsigned word = unsigned(p[0]) << 16 | unsigned(p[1]) << 8 | p[2];
        // The shift drops the four flag bits and the mask drops the four lowest sample bits,
        // leaving 16 bits in reversed order.
        return static_cast<int16_t>(reverse16((word >> 4) & 0xFFFF));
    }
    static void put(uint8_t *p, int16_t s) {
        // Sample 1 reverses to 0x8000 and shifts to 0x080000, so the bytes are 08 00 00; get
        // brings that back to 1.
        const unsigned word = reverse16(static_cast<uint16_t>(s)) << 4;
        p[0] = static_cast<uint8_t>(word >> 16), p[1] = static_cast<uint8_t>(word >> 8),
        p[2] = static_cast<uint8_t>(word);
    }
};

template <typename Kind>
void decode_run(const uint8_t *in, int16_t *out, int count) {
    // count is in samples over all channels, not in frames. Zero or a negative count converts
    // nothing.
    for (int i = 0; i < count; i++, in += Kind::bytes) out[i] = Kind::get(in);
}

template <typename Kind>
void encode_run(const int16_t *in, uint8_t *out, int count) {
    for (int i = 0; i < count; i++, out += Kind::bytes) Kind::put(out, in[i]);
}

// Signed 16-bit little-endian samples are the host's own on a little-endian
// host: a copy, not a byte at a time.
template <>
void decode_run<Le16<0>>(const uint8_t *in, int16_t *out, int count) {
    // This specialization and the encoding one have to be declared before KINDS, whose initializer
    // would otherwise instantiate the generic loop.
    if constexpr (std::endian::native == std::endian::little) {
        // Without the guard a negative count would turn into a huge size_t, while the loop it
        // replaces would simply do nothing.
        if (count > 0) std::memcpy(out, in, sizeof(int16_t) * static_cast<size_t>(count));
    } else {
        for (int i = 0; i < count; i++, in += 2) out[i] = Le16<0>::get(in);
    }
}

template <>
void encode_run<Le16<0>>(const int16_t *in, uint8_t *out, int count) {
    if constexpr (std::endian::native == std::endian::little) {
        if (count > 0) std::memcpy(out, in, sizeof(int16_t) * static_cast<size_t>(count));
    } else {
        for (int i = 0; i < count; i++, out += 2) Le16<0>::put(out, in[i]);
    }
}

struct PcmKind {
    const char *name;
    DecodeRun decode;
    EncodeRun encode;
};

template <typename Kind>
constexpr PcmKind kind(const char *name) {
    // Naming the two function templates here instantiates both loops for the kind, so a new layout
    // needs only its type and a KINDS entry.
    return {name, decode_run<Kind>, encode_run<Kind>};
}

constexpr unsigned SIGNED = 0, UNSIGNED = 0x8000;

// In identifier order from CodecIdentifier::Pcm16Le.
constexpr PcmKind KINDS[PCM_CODEC_COUNT] = {
    kind<Le16<SIGNED>>("pcm_s16le"),   kind<Be16<SIGNED>>("pcm_s16be"),
    kind<Le16<UNSIGNED>>("pcm_u16le"), kind<Be16<UNSIGNED>>("pcm_u16be"),
    kind<Linear8<SIGNED>>("pcm_s8"),   kind<Linear8<UNSIGNED>>("pcm_u8"),
    kind<MuLaw>("pcm_mulaw"),          kind<ALaw>("pcm_alaw"),
    kind<Le32<SIGNED>>("pcm_s32le"),   kind<Be32<SIGNED>>("pcm_s32be"),
    kind<Le32<UNSIGNED>>("pcm_u32le"), kind<Be32<UNSIGNED>>("pcm_u32be"),
    kind<Le24<SIGNED>>("pcm_s24le"),   kind<Be24<SIGNED>>("pcm_s24be"),
    kind<Le24<UNSIGNED>>("pcm_u24le"), kind<Be24<UNSIGNED>>("pcm_u24be"),
    kind<Dcinema>("pcm_s24daud"),
};

// Ties the length of KINDS to the identifier range. It does not check the order inside the range,
// so a moved table entry would still compile and silently pair an identifier with another layout.
static_assert(CodecIdentifier::Pcm16Le + PCM_CODEC_COUNT - 1 == CodecIdentifier::PcmDcinema24);

const PcmKind *kind_of(int32_t codec_id) {
    // Widened to 64 bits so that the subtraction cannot overflow for a very small identifier.
    const int64_t index = int64_t(codec_id) - CodecIdentifier::Pcm16Le;
    return index >= 0 && index < PCM_CODEC_COUNT ? &KINDS[index] : nullptr;
}

constexpr Codec decoder(int index) {
    return Codec{
        .name = KINDS[index].name,
        .media_type = MediaType::Audio,
        .id = CodecIdentifier::Pcm16Le + index,
        .private_size = sizeof(PcmState),
        .init = pcm_decoder_init,
        .encode = nullptr,
        .close = nullptr,
        .decode = pcm_decode,
        .capabilities = 0,
        .next = nullptr,
        .flush = nullptr,
        .frame_rates = nullptr,
        .pixel_layouts = nullptr,
    };
}

constexpr Codec encoder(int index) {
    // Starting from the decoder entry gives both directions the same name, identifier and private
    // size.
    Codec codec = decoder(index);
    codec.init = pcm_encoder_init;
    codec.decode = nullptr;
    codec.encode = pcm_encode;
    return codec;
}

// Shared set-up of both directions; the session's private state exists.
int init_state(CodecSession *session) {
    const PcmKind *kind = kind_of(session->codec_id);
    const int bits = codec_id_get_sample_bits(session->codec_id);
    if (!kind || bits % 8 != 0 || bits < 8 || bits > 32) {
        log_message(session, LogLevel::Error, "not a PCM coding: %d\n", session->codec_id);
        return -1;
    }
    // Besides refusing bad input, this keeps frame_bytes above zero for the divisions in decode
    // and encode, and at most 4 * 96000 = 384000.
    if (session->channels <= 0 || session->channels > PCM_MAX_CHANNELS) {
        log_message(session, LogLevel::Error, "PCM with %d channels is not supported (1 to %d)\n", session->channels,
                    PCM_MAX_CHANNELS);
        return -1;
    }
    auto *state = static_cast<PcmState *>(session->private_state);
    state->decode_run = kind->decode;
    state->encode_run = kind->encode;
    state->channels = session->channels;
    // Has to equal the bytes constant of the kind: the buffer checks count with this value, while
    // the loops step by the constant.
    state->sample_bytes = bits / 8;
    state->frame_bytes = state->sample_bytes * session->channels;
    session->sample_kind = SampleKind::S16;
    return 0;
}

}  // namespace

Codec pcm_decoders[PCM_CODEC_COUNT] = {
    decoder(0), decoder(1),  decoder(2),  decoder(3),  decoder(4),  decoder(5),  decoder(6),  decoder(7),  decoder(8),
    decoder(9), decoder(10), decoder(11), decoder(12), decoder(13), decoder(14), decoder(15), decoder(16),
};

Codec pcm_encoders[PCM_CODEC_COUNT] = {
    encoder(0), encoder(1),  encoder(2),  encoder(3),  encoder(4),  encoder(5),  encoder(6),  encoder(7),  encoder(8),
    encoder(9), encoder(10), encoder(11), encoder(12), encoder(13), encoder(14), encoder(15), encoder(16),
};

int pcm_decoder_init(CodecSession *session) { return init_state(session); }

int pcm_decode(CodecSession *session, void *out, int *size, const uint8_t *in, int in_size) {
    const auto *state = static_cast<const PcmState *>(session->private_state);
    // The room has to be read before size is zeroed; zeroing it early makes every failing return
    // report no output.
    const int room = *size;
    *size = 0;
    if (in_size < 0 || (in_size > 0 && !in)) return -1;
    const int channels = state->channels;
    const int room_frames = room > 0 ? room / (2 * channels) : 0;
    const int in_frames = in_size / state->frame_bytes;
    // Covers an empty packet too, which returns 0. Trailing bytes that form no whole frame are
    // dropped here, not kept for the next packet.
    if (in_frames == 0) {
        if (in_size > 0)
            log_message(session, LogLevel::Debug, "PCM packet of %d bytes holds no whole sample frame\n", in_size);
        return in_size;
    }
    if (room_frames == 0) {
        log_message(session, LogLevel::Error, "PCM output room of %d bytes holds no sample frame\n", room);
        return -1;
    }
    // With stereo pcm_s24le, 20 bytes in and 8 bytes of room, 20 / 6 = 3 frames are present but 8
    // / 4 = 2 fit: 8 bytes are written and 12 reported as consumed. The caller passes the rest in
    // again.
    const int frames = in_frames < room_frames ? in_frames : room_frames;
    state->decode_run(in, static_cast<int16_t *>(out), frames * channels);
    *size = frames * channels * 2;
    return frames * state->frame_bytes;
}

int pcm_encoder_init(CodecSession *session) {
    if (init_state(session) < 0) return -1;
    auto *state = static_cast<PcmState *>(session->private_state);
    // A value of 1 makes pcm_encode take its frame count from the output size; a caller that
    // raises it later gets that fixed number of frames instead.
    session->samples_per_frame = 1;
    session->block_align = state->frame_bytes;
    session->bits_per_sample = state->sample_bytes * 8;
    picture_set_defaults(&state->coded_picture);
    state->coded_picture.picture_type = PictureType::Intra;
    session->coded_picture = &state->coded_picture;
    return 0;
}

int pcm_encode(CodecSession *session, uint8_t *out, int out_size, const void *in) {
    const auto *state = static_cast<const PcmState *>(session->private_state);
    // Nothing is held back between calls, so a call without input has nothing to flush.
    if (!in) return 0;
    if (out_size < 0 || !out) return -1;
    // The output size also decides how much input is read: 160 bytes of room for mono pcm_mulaw
    // read 160 samples, or 320 bytes. The caller must not offer more room than its samples fill.
    int frames = out_size / state->frame_bytes;
    if (session->samples_per_frame > 1) {
        if (session->samples_per_frame > frames) {
            log_message(session, LogLevel::Error, "PCM output of %d bytes cannot hold %d sample frames\n", out_size,
                        session->samples_per_frame);
            return -1;
        }
        frames = session->samples_per_frame;
    }
    state->encode_run(static_cast<const int16_t *>(in), out, frames * state->channels);
    return frames * state->frame_bytes;
}
