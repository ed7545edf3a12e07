// The picture header of Flash H.263 (Sorenson Spark), version 1: its
// macroblocks are H.263's, with escapes of 7- or 11-bit levels.
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codecs/blockvideo/h263_encoder.h"

void flash_h263_encoder_write_picture_header(MpegVideoState *s, int) {
    BitWriter *w = &s->bit_writer;
    bitwriter_align(w);
    bitwriter_put_bits(w, 17, 1);  // picture start code
    bitwriter_put_bits(w, 5, 1);   // version
    const Ratio tb = s->session ? s->session->time_base : Ratio{1, 30};
    const int64_t tr = tb.den > 0 ? (int64_t)s->coded_picture_index * 30 * tb.num / tb.den : s->coded_picture_index;
    bitwriter_put_bits(w, 8, (uint32_t)(tr & 0xFF));
    // Sizes with a code of their own, else 8- or 16-bit width and height.
    static const int sizes[5][3] = {{2, 352, 288}, {3, 176, 144}, {4, 128, 96}, {5, 320, 240}, {6, 160, 120}};
    int format = -1;
    for (const auto &size : sizes)
        if (s->width == size[1] && s->height == size[2]) format = size[0];
    if (format >= 0) {
        bitwriter_put_bits(w, 3, (uint32_t)format);
    } else if (s->width <= 255 && s->height <= 255) {
        bitwriter_put_bits(w, 3, 0);
        bitwriter_put_bits(w, 8, (uint32_t)s->width);
        bitwriter_put_bits(w, 8, (uint32_t)s->height);
    } else {
        bitwriter_put_bits(w, 3, 1);
        bitwriter_put_bits(w, 16, (uint32_t)s->width);
        bitwriter_put_bits(w, 16, (uint32_t)s->height);
    }
    bitwriter_put_bits(w, 2, s->picture_type == PictureType::Intra ? 0 : 1);
    bitwriter_put_bits(w, 1, 0);  // no deblocking asked of the player
    bitwriter_put_bits(w, 5, (uint32_t)s->quantiser);
    bitwriter_put_bits(w, 1, 0);  // PEI
    s->flash_h263_version = 1;
    s->h263_temporal_reference = (int32_t)(tr & 0xFF);
}
