// What every one-packet-one-picture decoder does around its own parsing:
// hold one Picture in its state, give it back before taking the next, hand
// it out whole.
#pragma once

#include <cstdint>

#include "codec/codec_session.h"

// Resets the held picture and points the session's coded picture at it.
void still_image_init(CodecSession *session, Picture *held);
// Checks width x height (logging a refusal), makes it the session's size,
// gives a held picture back and acquires a fresh intra key picture for the
// session's layout. -1 on refusal or a failed acquire (logged).
int still_image_acquire(CodecSession *session, Picture *held, int width, int height, const char *codec_name);
// Gives a held picture back.
void still_image_release(CodecSession *session, Picture *held);
// Copies the held picture to the caller.
void still_image_output(const Picture *held, Picture *out, int *got);

