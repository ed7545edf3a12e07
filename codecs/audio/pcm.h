// Uncompressed audio: one decoder and one encoder per PCM identifier, from
// CodecIdentifier::Pcm16Le up to CodecIdentifier::PcmDcinema24 in identifier
// order, named pcm_s16le, pcm_s16be, pcm_u16le, pcm_u16be, pcm_s8, pcm_u8,
// pcm_mulaw, pcm_alaw, pcm_s32le, pcm_s32be, pcm_u32le, pcm_u32be, pcm_s24le,
// pcm_s24be, pcm_u24le, pcm_u24be and pcm_s24daud.
//
// Samples travel as interleaved 16-bit values. Wider words carry the sample in
// their top 16 bits (lower bits written as zero) and decode by truncation to
// those top bits; 8-bit words keep the top 8 bits of a sample (truncated) and
// decode to value << 8; unsigned kinds are offset by half their range. The
// D-Cinema kind stores 20-bit samples in 24-bit big-endian words in AES3 bit
// order: the sample's bits least significant first in the top 20 bits, the
// four validity, user, channel-status and parity bits below (written as zero,
// ignored on reading); a 16-bit sample fills the 16 most significant sample
// bits. A-law and mu-law follow G.711 (codecs/audio/g711.h).
#pragma once

#include <cstdint>

struct Codec;
struct CodecSession;

inline constexpr int PCM_CODEC_COUNT = 17;

// Index i serves CodecIdentifier::Pcm16Le + i.
extern Codec pcm_decoders[PCM_CODEC_COUNT];
extern Codec pcm_encoders[PCM_CODEC_COUNT];

// Most channels a PCM session takes: one 16-bit sample of each must fit the
// smallest room a decode call may give.
inline constexpr int PCM_MAX_CHANNELS = 96000;

// Refuses (-1) channel counts outside 1..PCM_MAX_CHANNELS and identifiers
// that are not PCM. Decoders give SampleKind::S16.
int pcm_decoder_init(CodecSession *session);
// Decodes the whole sample frames (one sample per channel) that are in the
// packet and fit the room *size, and returns the bytes they took; *size
// becomes the bytes written. A packet shorter than one frame is consumed
// whole without output, so a consume-until-empty loop ends. -1 when the room
// holds no frame.
int pcm_decode(CodecSession *session, void *out, int *size, const uint8_t *in, int in_size);

// As the decoder init; also samples_per_frame 1 (the caller encodes any
// number of samples at once), block_align and bits_per_sample of the kind,
// and a key coded picture.
int pcm_encoder_init(CodecSession *session);
// in holds interleaved 16-bit samples: samples_per_frame frames when that is
// above 1, else as many whole frames as out_size holds, all of which are
// read. Bytes written, or -1 when samples_per_frame frames do not fit.
int pcm_encode(CodecSession *session, uint8_t *out, int out_size, const void *in);
