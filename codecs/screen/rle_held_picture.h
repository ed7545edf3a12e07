// What the decoders that draw each packet over the previous picture share:
// re-obtaining the held picture with its content, taking the container's
// palette, handing the picture out.
#pragma once

#include <cstdint>

#include "codec/codec_session.h"

// Points the session's coded picture at the held one, which starts empty.
void rle_hold_init(CodecSession *session, Picture *held);
// Re-obtains the held picture writable with its previous content (a fresh
// one the first time). -1 after an error naming codec_name.
int rle_hold_reacquire(CodecSession *session, Picture *held, uint32_t hints, const char *codec_name);
// Gives the held picture back.
void rle_hold_release(CodecSession *session, Picture *held);
// Copies the container's palette into plane 1 when there is one and clears
// its changed flag; without one the plane keeps what it held (cleared when
// fresh: the picture was just acquired, its palette plane uninitialised).
void rle_take_palette(CodecSession *session, Picture *picture, bool fresh);
// Copies the held picture to the caller.
void rle_hold_output(const Picture *held, Picture *out, int *got);
