// What the decoders that keep one picture across packets share: holding it,
// re-obtaining it with its previous content (or a new one in its place),
// following the session's size, taking the container's palette, handing the
// picture out.
#pragma once

#include <cstdint>

#include "codec/codec_session.h"

// Points the session's coded picture at the held one, which starts empty.
void held_picture_init(CodecSession *session, Picture *held);
// Re-obtains the held picture writable with its previous content (a fresh
// one the first time). -1 after an error naming codec_name.
int held_picture_reacquire(CodecSession *session, Picture *held, uint32_t hints, const char *codec_name);
// Gives the held picture back and takes a new one in its place, for the
// decoders that draw every pixel of every packet. -1 after an error naming
// codec_name; nothing is held then.
int held_picture_renew(CodecSession *session, Picture *held, const char *codec_name);
// Gives back a held picture taken at another size than the session's, so
// that every block written lies inside the picture it is written to. Before
// a new one is taken checks the session's size and records it in *width and
// *height (-1 when it is refused).
int held_picture_follow_size(CodecSession *session, Picture *held, int *width, int *height);
// Gives the held picture back; nothing when none is held.
void held_picture_release(CodecSession *session, Picture *held);
// Copies the container's palette into plane 1 when there is one and clears
// its changed flag; without one the plane keeps what it held (cleared when
// fresh: the picture was just acquired, its palette plane uninitialised).
void held_picture_take_palette(CodecSession *session, Picture *picture, bool fresh);
// Keeps the container's palette in kept when it offers one, marks the picture
// changed when the container says so, and writes kept into plane 1: without
// a container palette the last one taken stays.
void held_picture_keep_palette(CodecSession *session, uint32_t kept[256], Picture *picture);
// Copies the held picture to the caller.
void held_picture_output(const Picture *held, Picture *out, int *got);
