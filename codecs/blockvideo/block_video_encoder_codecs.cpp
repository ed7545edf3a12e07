// Descriptors of the encoders built on the shared block-video encoder.
#include "codec/codec.h"
#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "codecs/blockvideo/block_video_encoder.h"
#include "codecs/blockvideo/blockvideo_codecs.h"
#include "codecs/blockvideo/h261_decoder.h"
#include "codecs/blockvideo/mpeg12_encoder.h"
#include "codecs/blockvideo/mpeg_video_state.h"

namespace {

int encode_entry(CodecSession *session, uint8_t *out, int out_size, const void *in) {
    return block_video_encoder_encode_picture(session, out, out_size, static_cast<const Picture *>(in));
}

const int32_t PLANAR_420_ONLY[] = {PixelLayout::Planar420, -1};
const int32_t PLANAR_420_422[] = {PixelLayout::Planar420, PixelLayout::Planar422, -1};

// The private state is an MpegVideoState, or the record that begins with one.
constexpr Codec encoder(const char *name, int32_t id, uint32_t capabilities, int32_t state_size) {
    return Codec{name,
                 MediaType::Video,
                 id,
                 state_size,
                 block_video_encoder_init,
                 encode_entry,
                 block_video_encoder_close,
                 nullptr,
                 capabilities,
                 nullptr,
                 nullptr,
                 nullptr,
                 PLANAR_420_ONLY};
}

}  // namespace

constexpr int32_t STATE = int32_t(sizeof(MpegVideoState));

// The H.261 writers keep their values in the H.261 record around the state.
Codec h261_encoder = encoder("h261", CodecIdentifier::H261, 0, int32_t(sizeof(H261State)));
Codec h263_encoder = encoder("h263", CodecIdentifier::H263, 0, STATE);
Codec h263_plus_encoder = encoder("h263p", CodecIdentifier::H263Plus, 0, STATE);
// B-pictures hold pictures back: the drain calls must reach the encoder.
Codec mpeg4_encoder = encoder("mpeg4", CodecIdentifier::Mpeg4Part2, CodecCapability::DelayedOutput, STATE);
Codec flash_h263_encoder = encoder("flv", CodecIdentifier::FlashH263, 0, STATE);

// MPEG-1/2 open through their own routine, which states the picture rate,
// profile and level; B-pictures hold pictures back.
constexpr Codec mpeg12_encoder(const char *name, int32_t id, const int32_t *layouts) {
    Codec c = encoder(name, id, CodecCapability::DelayedOutput, STATE);
    c.init = mpeg1_encoder_init;
    c.pixel_layouts = layouts;
    return c;
}
Codec mpeg1_video_encoder = mpeg12_encoder("mpeg1video", CodecIdentifier::Mpeg1Video, PLANAR_420_ONLY);
Codec mpeg2_video_encoder = mpeg12_encoder("mpeg2video", CodecIdentifier::Mpeg2Video, PLANAR_420_422);
