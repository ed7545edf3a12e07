// LCL encoding of BGR24 pictures: RGB24 frames, no prediction, one part,
// each frame its own zlib stream of the rows from the bottom up.
#include <climits>
#include <cstring>

#include "codec/codec_id.h"
#include "codec/media_enums.h"
#include "codec/picture_pool.h"
#include "codec/pixel_layout.h"
#include "codecs/screen/lcl.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

// Goes both into the extra data and to deflateInit, so the level announced is the one used.
constexpr int LEVEL = 6;

// Fills in the extra data that a decoder needs and prepares one deflate stream and one output
// buffer for all pictures. On -1 the wrapper lcl_encoder_setup frees what was set up so far.
int lcl_encoder_setup_steps(CodecSession *session) {
    auto *c = static_cast<LclState *>(session->private_state);
    c->session = session;
    std::memset(&c->stream, 0, sizeof c->stream);
    // The session's extra data is allocated here and given back in lcl_encoder_close.
    session->extra_data = static_cast<uint8_t *>(memory_alloc_zeroed(8));
    if (!session->extra_data) {
        log_message(session, LogLevel::Error, "lcl: no memory for the extra data\n");
        return -1;
    }
    c->compression = LEVEL;
    c->flags = 0;
    session->coded_picture = &c->picture;
    if (session->pixel_layout != PixelLayout::Bgr24) {
        log_message(session, LogLevel::Error, "lcl: pixel layout %d cannot be coded, only BGR24\n",
                    session->pixel_layout);
        return -1;
    }
    const int w = session->width, h = session->height;
    if (image_check_dimensions(session, w, h) < 0) return -1;
    c->image_type = LclImageType::Rgb24;
    const int64_t n = lcl_frame_size(c->image_type, w, h);
    // Room for the worst case, so that a frame which does not compress still fits. For 640x480, n
    // = 921600 and the buffer gets 921600 + 115200 + 14400 + 11 = 1051211 bytes.
    const int64_t packed = n + (n + 7) / 8 + (n + 63) / 64 + 11;
    if (packed > INT32_MAX) {
        log_message(session, LogLevel::Error, "lcl: pictures of %dx%d are too large\n", w, h);
        return -1;
    }
    c->decoded_size = int32_t(n);
    session->bits_per_sample = 24;
    // Bytes 4 to 7 are what lcl_decoder_setup_steps reads back: image type, compression, flags and
    // the zlib check value 3.
    const uint8_t extra[8] = {4, 0, 0, 0, uint8_t(c->image_type), uint8_t(c->compression), uint8_t(c->flags), 3};
    std::memcpy(session->extra_data, extra, 8);
    session->extra_data_size = 8;
    const int r = deflateInit(&c->stream, LEVEL);
    if (r != Z_OK) {
        log_message(session, LogLevel::Error, "lcl: the deflate stream could not be started (%d)\n", r);
        return -1;
    }
    // Set before the buffer is allocated, so that a failure there still ends the deflate stream.
    c->stream_ready = 1;
    c->packed_size = int32_t(packed);
    c->packed = static_cast<uint8_t *>(memory_alloc(size_t(packed)));
    if (!c->packed) {
        log_message(session, LogLevel::Error, "lcl: no memory for %d bytes of output\n", c->packed_size);
        return -1;
    }
    return 0;
}

// Compresses into packed first and copies to out only once the whole frame is known to fit.
// Returns the byte count, or -1 on failure.
int lcl_encoder_encode_picture(CodecSession *session, uint8_t *out, int out_size, const void *in) {
    auto *c = static_cast<LclState *>(session->private_state);
    const auto *p = static_cast<const Picture *>(in);
    // Nothing is held back between calls, so a call without a picture has no bytes to give.
    if (!p) return 0;
    // session->coded_picture points at this copy, which is where the key and intra marks become
    // visible; the caller's picture is const.
    c->picture = *p;
    c->picture.picture_type = PictureType::Intra;
    c->picture.is_key = 1;
    if (session->pixel_layout != PixelLayout::Bgr24) {
        log_message(session, LogLevel::Error, "lcl: only BGR24 pictures can be coded\n");
        return -1;
    }
    z_stream *zs = &c->stream;
    // A fresh stream for each picture lets every frame be decoded alone, which is why all are
    // marked as key pictures.
    int r = deflateReset(zs);
    if (r != Z_OK) {
        log_message(session, LogLevel::Error, "lcl: the deflate stream could not be reset (%d)\n", r);
        return -1;
    }
    zs->next_out = c->packed;
    zs->avail_out = uInt(c->packed_size);
    const int w = session->width, h = session->height;
    for (int y = h - 1; y >= 0; y--) {
        // Rows are fed singly so that padding between the end of a row and the next line is left
        // out.
        zs->next_in = p->planes[0] + ptrdiff_t(y) * p->line_sizes[0];
        zs->avail_in = uInt(3 * w);
        r = deflate(zs, Z_NO_FLUSH);
        if (r != Z_OK) {
            log_message(session, LogLevel::Error, "lcl: a row could not be deflated (%d)\n", r);
            return -1;
        }
    }
    // Z_STREAM_END means that everything was written out; Z_OK would mean that packed was too
    // small.
    r = deflate(zs, Z_FINISH);
    if (r != Z_STREAM_END) {
        log_message(session, LogLevel::Error, "lcl: the frame could not be finished (%d)\n", r);
        return -1;
    }
    // A negative out_size counts as 0; cast directly to unsigned it would look like a very large
    // buffer.
    if (zs->total_out > uLong(out_size > 0 ? out_size : 0)) {
        log_message(session, LogLevel::Error, "lcl: the frame of %lu bytes does not fit in %d\n", zs->total_out,
                    out_size);
        return -1;
    }
    std::memcpy(out, c->packed, zs->total_out);
    return int(zs->total_out);
}

int lcl_encoder_close(CodecSession *session) {
    auto *c = static_cast<LclState *>(session->private_state);
    memory_free_and_clear(&session->extra_data);
    session->extra_data_size = 0;
    memory_free_and_clear(&c->packed);
    // deflateEnd is due only if deflateInit succeeded, which may not be so after a failed setup.
    if (c->stream_ready) deflateEnd(&c->stream);
    c->stream_ready = 0;
    return 0;
}

// A failed open is not closed by the codec layer: what it set up goes here.
int lcl_encoder_setup(CodecSession *session) {
    const int r = lcl_encoder_setup_steps(session);
    if (r < 0) lcl_encoder_close(session);
    return r;
}

// A list ended by -1, naming the one layout that the encoder accepts.
constexpr int32_t layouts[] = {PixelLayout::Bgr24, -1};

}  // namespace

// Shares name and id with lcl_zlib_decoder; here the encode slot is filled and the decode slot is
// null.
Codec lcl_zlib_encoder = {"zlib",
                          MediaType::Video,
                          CodecIdentifier::LclZlib,
                          int32_t(sizeof(LclState)),
                          lcl_encoder_setup,
                          lcl_encoder_encode_picture,
                          lcl_encoder_close,
                          nullptr,
                          0,
                          nullptr,
                          nullptr,
                          nullptr,
                          layouts};
