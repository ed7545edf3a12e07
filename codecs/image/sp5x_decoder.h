// SP5X and Motion JPEG format B: decoders on the Motion JPEG decoder's state
// with frame routines of their own.
#pragma once

#include <cstdint>

#include "codec/codec.h"
#include "codec/codec_session.h"

// SP5X: the packet's bytes after its 14-byte header are the entropy-coded
// data of a baseline 4:2:0 picture of the session's coded size. Result of the
// Motion JPEG frame routine on the built stream, or -1 without a size.
int sp5x_decoder_decode_packet(CodecSession *session, Picture *out, int *got, const uint8_t *packet, int size);
// Format B: one or two fields, each behind a 40-byte header of segment
// offsets. The offset of the last field header read (0 for one field), 0
// without a picture when a tag is wrong, -1 when a frame header fails or an
// offset lies outside the packet.
int mjpeg_b_decoder_decode_packet(CodecSession *session, Picture *out, int *got, const uint8_t *packet, int size);

extern Codec sp5x_decoder;
extern Codec mjpeg_b_decoder;
