// Opening, flushing and closing the H.264 decoder, and its descriptor.
#include <cstring>
#include <mutex>

#include "codec/codec.h"
#include "codec/codec_id.h"
#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "codecs/blockvideo/mpeg_video_core.h"
#include "codecs/h264/h264_codecs.h"
#include "codecs/h264/h264_internal.h"
#include "util/log.h"
#include "util/memory.h"

// Sets up, resets and tears down one session's H.264 decoding state, and publishes these steps
// together with packet decoding as one codec descriptor. The functions share the H264DecoderState
// reached through the session, whose leading MpegVideoState is what the core routines work on.
// Opening fills in defaults and looks at just the first byte of the extra data. Flushing drops
// pictures and partial input but keeps parameter sets and tables, which closing then frees.
int init_h264_decoder(CodecSession *session) {
    H264DecoderState *h = h264_state(session);
    MpegVideoState *s = &h->s;
    s->session = session;
    s->output_format = MpegVideoFormat::H264;
    mpeg_video_defaults_for_decoding(s);
    s->width = session->width;
    s->height = session->height;
    s->codec_id = session->codec ? session->codec->id : CodecIdentifier::H264;
    h264_fill_intra_predictors(h->intra4x4_predictors, h->intra8x8_predictors, h->chroma_predictors,
                               h->intra16x16_predictors);
    h->dequant_pps_id = -1;
    s->unrestricted_vectors = 1;
    s->reconstruct = 1;
    // The matrices are byte arrays, so each element becomes 16, the flat matrix that weights all
    // coefficients alike.
    std::memset(h->active_pps.scaling_matrix4, 16, sizeof h->active_pps.scaling_matrix4);
    std::memset(h->active_pps.scaling_matrix8, 16, sizeof h->active_pps.scaling_matrix8);
    s->no_reordering = 1;
    s->workaround_flags = session->encoder_defect_workarounds;
    session->pixel_layout = PixelLayout::Planar420;
    s->parse_state.recent_bytes = 0xFFFFFFFF;

    static std::once_flag tables_built;
    static int tables_result = 0;
    // The tables serve all sessions. A build that returns an error is not run again, so its stored
    // result makes later opens fail too.
    std::call_once(tables_built, [] { tables_result = build_h264_cavlc_tables(); });
    if (tables_result < 0) {
        log_message(session, LogLevel::Error, "the CAVLC code tables could not be built\n");
        return -1;
    }
    // Size and pointer are tested before the byte is read. A configuration record begins with
    // version 1, whereas start-code data such as 00 00 00 01 begins with 0 and leaves this 0.
    h->length_prefixed = session->extra_data_size > 0 && session->extra_data && session->extra_data[0] == 1;
    h->configuration_read = 0;
    return 0;
}

void flush_h264_decoder(CodecSession *session) {
    H264DecoderState *h = h264_state(session);
    // Every waiting picture (the list holds up to 17), the one handed out last, every reference.
    for (CodecPicture *&p : h->delayed_pictures) {
        // One picture can sit in several of these lists; clearing its mark again changes nothing.
        if (p) p->picture.is_reference = 0;
        p = nullptr;
    }
    if (h->delayed_output_picture) h->delayed_output_picture->picture.is_reference = 0;
    h->delayed_output_picture = nullptr;
    for (CodecPicture *&p : h->long_term_references) {
        if (p) p->picture.is_reference = 0;
        p = nullptr;
    }
    for (CodecPicture *&p : h->short_term_references) {
        if (p) p->picture.is_reference = 0;
        p = nullptr;
    }
    h->long_term_count = h->short_term_count = 0;
    if (h->s.this_picture_ref) h->s.this_picture_ref->picture.is_reference = 0;
    if (h->first_field) h->first_field->picture.is_reference = 0;
    h->first_field = nullptr;
    // Bytes of a cut picture held for truncated input belong to the old position.
    h->s.parse_state.fill = 0;
    h->s.parse_state.overread = 0;
    h->s.parse_state.frame_started = 0;
    // All ones holds no zero byte, so bytes from before the flush cannot complete a start code
    // with those after it.
    h->s.parse_state.recent_bytes = 0xFFFFFFFF;
    h->frame_end_scan = H264FrameEndScan{};
}

int close_h264_decoder(CodecSession *session) {
    H264DecoderState *h = h264_state(session);
    memory_free_and_clear(&h->unescaped_buffers[0]);
    memory_free_and_clear(&h->unescaped_buffers[1]);
    h->unescaped_buffer_sizes[0] = h->unescaped_buffer_sizes[1] = 0;
    free_h264_tables(h);
    // Only the stored sets are separate allocations; the active ones are copies inside the state.
    for (SequenceParameterSet *&p : h->sequence_parameter_sets) memory_free_and_clear(&p);
    for (PictureParameterSet *&p : h->picture_parameter_sets) memory_free_and_clear(&p);
    mpeg_video_release(&h->s);
    session->picture_buffer_width = session->picture_buffer_height = 0;
    return 0;
}

namespace {

int decode(CodecSession *session, void *out, int *got, const uint8_t *in, int in_size) {
    return h264_decoder_decode_packet(session, static_cast<Picture *>(out), got, in, in_size);
}

}  // namespace

Codec h264_decoder = Codec{
    .name = "h264",
    .media_type = MediaType::Video,
    .id = CodecIdentifier::H264,
    .private_size = int32_t(sizeof(H264DecoderState)),
    .init = init_h264_decoder,
    .encode = nullptr,
    .close = close_h264_decoder,
    .decode = decode,
    .capabilities = CodecCapability::DelayedOutput,
    .next = nullptr,
    .flush = flush_h264_decoder,
    .frame_rates = nullptr,
    .pixel_layouts = nullptr,
};
