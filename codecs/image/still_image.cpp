/*
 * Keeps one picture per codec state through its cycle of reset, acquire, copy out and release. A
 * non-null planes[0] marks a picture as held, so each path that gives it up clears that pointer.
 */
#include "codecs/image/still_image.h"

#include "codec/media_enums.h"
#include "codec/picture_pool.h"
#include "util/log.h"

void still_image_init(CodecSession *session, Picture *held) {
    picture_set_defaults(held);
    held->planes[0] = nullptr;
    session->coded_picture = held;
}

void still_image_release(CodecSession *session, Picture *held) {
    if (held->planes[0]) session->release_picture(session, held);
    held->planes[0] = nullptr;
}

int still_image_acquire(CodecSession *session, Picture *held, int width, int height, const char *codec_name) {
    if (image_check_dimensions(session, width, height) < 0) return -1;
    if (width != session->width || height != session->height) codec_session_set_dimensions(session, width, height);
    // The old picture goes back first, since acquiring overwrites held.
    still_image_release(session, held);
    held->is_reference = 0;
    if (session->acquire_picture(session, held) < 0) {
        log_message(session, LogLevel::Error, "%s: no picture of %dx%d could be had\n", codec_name, width, height);
        // Stops a later release from giving back a picture that was never had.
        held->planes[0] = nullptr;
        return -1;
    }
    held->picture_type = PictureType::Intra;
    held->is_key = 1;
    return 0;
}

void still_image_output(const Picture *held, Picture *out, int *got) {
    *out = *held;
    *got = int(sizeof(Picture));
}
