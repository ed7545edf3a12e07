/*
 * Keeps one picture alive between packets through the session's callbacks. A null planes[0] means
 * nothing is held: init sets it, and release tests it and sets it again, so releasing twice is
 * harmless. Init must come first, and a picture must be obtained before its palette is written.
 */
#include "codecs/screen/rle_held_picture.h"

#include <cstring>

#include "codec/picture_pool.h"
#include "util/log.h"

void rle_hold_init(CodecSession *session, Picture *held) {
    picture_set_defaults(held);
    held->planes[0] = nullptr;
    session->coded_picture = held;
}

int rle_hold_reacquire(CodecSession *session, Picture *held, uint32_t hints, const char *codec_name) {
    held->is_reference = 1;
    held->reuse_hints = hints;
    if (session->reacquire_picture(session, held) != 0) {
        log_message(session, LogLevel::Error, "%s: no picture of %dx%d could be had\n", codec_name, session->width,
                    session->height);
        return -1;
    }
    return 0;
}

void rle_hold_release(CodecSession *session, Picture *held) {
    if (held->planes[0]) session->release_picture(session, held);
    held->planes[0] = nullptr;
}

void rle_take_palette(CodecSession *session, Picture *picture, bool fresh) {
    PaletteUpdate *update = session->palette_control;
    if (!update) {
        // 1024 bytes are 256 entries of 4 bytes; zeroing keeps uninitialised colours out of the
        // first picture.
        if (fresh) std::memset(picture->planes[1], 0, 1024);
        return;
    }
    std::memcpy(picture->planes[1], update->palette, 1024);
    update->palette_changed = 0;
}

void rle_hold_output(const Picture *held, Picture *out, int *got) {
    *out = *held;
    *got = int(sizeof(Picture));
}
