/*
 * Manages a single Picture that stays alive between packets, using planes[0] as the sign of
 * whether it is held: null means nothing is. The session's callbacks supply and take back the
 * pixel memory, while the Picture struct itself belongs to the caller. held_picture_init has to
 * come first, since the later calls test planes[0]. held_picture_follow_size belongs before
 * held_picture_reacquire, so that a picture of the old size is gone by the time one is asked for.
 */
#include "codec/held_picture.h"

#include <cstring>

#include "codec/picture_pool.h"
#include "util/log.h"

void held_picture_init(CodecSession *session, Picture *held) {
    picture_set_defaults(held);
    held->planes[0] = nullptr;
    session->coded_picture = held;
}

int held_picture_reacquire(CodecSession *session, Picture *held, uint32_t hints, const char *codec_name) {
    held->is_reference = 1;
    held->reuse_hints = hints;
    if (session->reacquire_picture(session, held) != 0) {
        log_message(session, LogLevel::Error, "%s: no picture of %dx%d could be had\n", codec_name, session->width,
                    session->height);
        return -1;
    }
    return 0;
}

int held_picture_renew(CodecSession *session, Picture *held, const char *codec_name) {
    held_picture_release(session, held);
    if (session->acquire_picture(session, held) != 0) {
        log_message(session, LogLevel::Error, "%s: no picture of %dx%d could be had\n", codec_name, session->width,
                    session->height);
        held->planes[0] = nullptr;
        return -1;
    }
    return 0;
}

int held_picture_follow_size(CodecSession *session, Picture *held, int *width, int *height) {
    // The recorded size is compared only while a picture is held, so *width and *height may be
    // unset before the first one. After a change from 320x240 to 640x480 the release empties
    // planes[0], and the block below then checks and records 640x480.
    if (held->planes[0] && (*width != session->width || *height != session->height))
        held_picture_release(session, held);
    if (!held->planes[0]) {
        if (image_check_dimensions(session, session->width, session->height) < 0) return -1;
        *width = session->width;
        *height = session->height;
    }
    return 0;
}

void held_picture_release(CodecSession *session, Picture *held) {
    if (held->planes[0]) session->release_picture(session, held);
    held->planes[0] = nullptr;
}

void held_picture_take_palette(CodecSession *session, Picture *picture, bool fresh) {
    PaletteUpdate *update = session->palette_control;
    if (!update) {
        if (fresh) std::memset(picture->planes[1], 0, 1024);
        return;
    }
    std::memcpy(picture->planes[1], update->palette, 1024);
    update->palette_changed = 0;
}

void held_picture_keep_palette(CodecSession *session, uint32_t kept[256], Picture *picture) {
    // The held picture still carries the flag from the previous packet, so it is reset before the
    // container's flag is looked at.
    picture->palette_has_changed = 0;
    if (PaletteUpdate *update = session->palette_control) {
        std::memcpy(kept, update->palette, 1024);
        if (update->palette_changed) {
            picture->palette_has_changed = 1;
            update->palette_changed = 0;
        }
    }
    std::memcpy(picture->planes[1], kept, 1024);
}

// Only the struct is copied: the caller's planes point at the same pixels as the held picture.
void held_picture_output(const Picture *held, Picture *out, int *got) {
    *out = *held;
    *got = int(sizeof(Picture));
}
