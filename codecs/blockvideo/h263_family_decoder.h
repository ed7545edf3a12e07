// The picture-level decoder of the H.263 family (H.263 and H.263+, the Intel
// and Flash header variants, MPEG-4 Part 2): packets into whole pictures,
// state re-creation on size changes, producer-defect workarounds, skipping,
// the slice walk and the picture returned. Syntax and reconstruction belong
// to the routines of h263_syntax.h and mpeg_video_core.h.
#pragma once

#include <cstdint>

#include "codecs/blockvideo/mpeg_video_state.h"

struct CodecSession;

// Codec.init: 0, or -1 for an identifier the family does not decode or a
// failed allocation.
int h263_family_decoder_init(CodecSession *session);
// Codec.decode: input bytes consumed (0..size) or -1. *got_picture is set to
// sizeof(Picture) only when a picture is returned. A picture returned with
// none of the input consumed came from what the decoder held (the B picture
// of a PB frame goes out first, its P picture with the next call): the
// caller gives the same input again. size 0 drains: a picture still held
// (truncated input, a packed second picture, the delayed reference) comes
// out one per call.
int h263_family_decoder_decode_packet(CodecSession *session, void *out, int *got_picture, const uint8_t *buf, int size);
int h263_family_decoder_close(CodecSession *session);
// Codec.flush: forgets references, held bytes and the pending picture.
void h263_family_decoder_flush(CodecSession *session);
// From the current macroblock to the end of the slice: 0, or -1 with the
// damaged range reported to error resilience.
int h263_family_decoder_decode_slice(MpegVideoState *s);
