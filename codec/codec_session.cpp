/*
 * Creates and resets session and picture records and supplies the session's class for logging and
 * options. The alloc functions only add memory to the matching reset, so a fresh record and a
 * reused one start out the same.
 */
#include "codec/codec_session.h"

#include <cstring>

#include "codec/codec.h"
#include "codec/media_enums.h"
#include "codec/picture_pool.h"
#include "util/memory.h"

const char codec_session_default_rate_expression[] = "tex^qComp";

static const char session_placeholder_name[] = "NULL";

// Handles a null or closed session and a codec without a name, so the result is never null.
const char *codec_session_item_name(void *record) {
    const CodecSession *session = static_cast<const CodecSession *>(record);
    if (!session || !session->codec || !session->codec->name) return session_placeholder_name;
    return session->codec->name;
}

const ObjectClass codec_session_class = {"CodecSession", codec_session_item_name, codec_session_options};

static int option_mask_for_type(int media_type) {
    switch (media_type) {
    case MediaType::Video: return OptionFlag::Video;
    case MediaType::Audio: return OptionFlag::Audio;
    case MediaType::Subtitle: return OptionFlag::Subtitle;
    default: return 0;  // every row
    }
}

// The order matters: the memset wipes the record, object_class is set before the option code is
// handed the record, and the fixed values come last so that no table row overrides them.
static void reset_session(CodecSession *session, int mask) {
    std::memset(session, 0, sizeof *session);
    session->object_class = &codec_session_class;
    option_set_defaults(session, mask, mask);

    // Fixed defaults win over whatever the table says.
    session->rate_expression = codec_session_default_rate_expression;
    session->time_base = Ratio{0, 1};
    session->acquire_picture = codec_session_default_acquire_picture;
    session->release_picture = codec_session_default_release_picture;
    session->choose_layout = codec_session_default_choose_layout;
    session->run_jobs = codec_session_default_run_jobs;
    session->reacquire_picture = codec_session_default_reacquire_picture;
    session->pixel_aspect = Ratio{0, 1};
    // No layout is -1, so the zero left by the memset would not do.
    session->pixel_layout = -1;
    session->sample_kind = SampleKind::S16;
    session->palette_control = nullptr;
}

void codec_session_set_defaults_for_type(CodecSession *session, int media_type) {
    reset_session(session, option_mask_for_type(media_type));
}

// The 0 is a row mask, not a media type: it selects the rows of every type.
void codec_session_set_defaults(CodecSession *session) { reset_session(session, 0); }

CodecSession *codec_session_alloc_for_type(int media_type) {
    // The block needs no zeroing here, as the reset clears it in full.
    CodecSession *session = static_cast<CodecSession *>(memory_alloc(sizeof(CodecSession)));
    if (session) codec_session_set_defaults_for_type(session, media_type);
    return session;
}

CodecSession *codec_session_alloc() {
    CodecSession *session = static_cast<CodecSession *>(memory_alloc(sizeof(CodecSession)));
    if (session) codec_session_set_defaults(session);
    return session;
}

// Plane pointers are overwritten, not released, so a picture that still holds buffers must give
// them back first.
void picture_set_defaults(Picture *picture) {
    std::memset(picture, 0, sizeof *picture);
    // Zero is a valid time, so an unknown one needs its own value.
    picture->pts = TIMESTAMP_NONE;
    picture->is_key = 1;
}

Picture *picture_alloc() {
    Picture *picture = static_cast<Picture *>(memory_alloc(sizeof(Picture)));
    if (picture) picture_set_defaults(picture);
    return picture;
}

// Picture routines take a Picture as ImagePlanes.
static_assert(offsetof(Picture, planes) == offsetof(ImagePlanes, planes));
static_assert(offsetof(Picture, line_sizes) == offsetof(ImagePlanes, line_sizes));
// Equal offsets alone would still let the arrays differ in length, and a routine could then index
// past the shorter one.
static_assert(sizeof(Picture::planes) == sizeof(ImagePlanes::planes));
static_assert(sizeof(Picture::line_sizes) == sizeof(ImagePlanes::line_sizes));
