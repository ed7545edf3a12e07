// Descriptors of the Motion JPEG and lossless JPEG encoders: both open the
// shared block-video encoder with the JPEG writers hooked in.
#include "codec/codec_id.h"
#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "codecs/image/mjpeg_encoder.h"

namespace {

int jpeg_encoder_init(CodecSession *session) {
    auto *s = static_cast<MpegVideoState *>(session->private_state);
    if (!s) return -1;
    s->jpeg_hooks = &mjpeg_encoder_hooks;
    return block_video_encoder_init(session);
}

int mjpeg_encode_entry(CodecSession *session, uint8_t *out, int out_size, const void *in) {
    return block_video_encoder_encode_picture(session, out, out_size, static_cast<const Picture *>(in));
}

int lossless_encode_entry(CodecSession *session, uint8_t *out, int out_size, const void *in) {
    return lossless_jpeg_encoder_encode_picture(session, out, out_size, static_cast<const Picture *>(in));
}

// Full-range samples by default; the limited-range layouts open only at
// ComplianceLevel::Unofficial or below.
const int32_t MJPEG_LAYOUTS[] = {PixelLayout::FullRange420, PixelLayout::FullRange422, -1};
const int32_t LJPEG_LAYOUTS[] = {PixelLayout::FullRange420, PixelLayout::FullRange422, PixelLayout::Argb32, -1};

using EncodeEntry = int (*)(CodecSession *, uint8_t *, int, const void *);

// The private state is the block encoder's MpegVideoState.
constexpr Codec jpeg_encoder(const char *name, int32_t id, EncodeEntry encode, const int32_t *layouts) {
    return Codec{name,    MediaType::Video, id,      int32_t(sizeof(MpegVideoState)), jpeg_encoder_init, encode,
                 block_video_encoder_close, nullptr, 0, nullptr, nullptr, nullptr, layouts};
}

}  // namespace

Codec mjpeg_encoder = jpeg_encoder("mjpeg", CodecIdentifier::Mjpeg, mjpeg_encode_entry, MJPEG_LAYOUTS);
Codec lossless_jpeg_encoder =
    jpeg_encoder("ljpeg", CodecIdentifier::LosslessJpeg, lossless_encode_entry, LJPEG_LAYOUTS);
