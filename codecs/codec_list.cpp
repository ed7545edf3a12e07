// The fixed registration sequence of the codecs, parsers and packet filters.
#include "codecs/codec_list.h"

#include <mutex>

#include "codec/codec.h"
#include "codec/codec_registry.h"
#include "codec/packet_filter.h"
#include "codec/parser.h"
#include "codec/raw_video.h"
#include "codecs/audio/aac_decoder_wrapper.h"
#include "codecs/audio/aac_encoder_wrapper.h"
#include "codecs/audio/ac3_decoder_wrapper.h"
#include "codecs/audio/ac3_encoder.h"
#include "codecs/audio/alac_decoder.h"
#include "codecs/audio/atrac3_decoder.h"
#include "codecs/audio/flac_decoder.h"
#include "codecs/audio/flac_encoder.h"
#include "codecs/audio/lame_wrapper.h"
#include "codecs/audio/dca_decoder.h"
#include "codecs/audio/mpeg_audio_decoder.h"
#include "codecs/audio/mpeg_audio_layer2_encoder.h"
#include "codecs/audio/musepack_decoder.h"
#include "codecs/audio/pcm.h"
#include "codecs/audio/speech_wrappers.h"
#include "codecs/blockvideo/blockvideo_codecs.h"
#include "codecs/game/idcin.h"
#include "codecs/game/roq.h"
#include "codecs/game/vqa.h"
#include "codecs/game/c93_decoder.h"
#include "codecs/game/dxa_decoder.h"
#include "codecs/game/flic_decoder.h"
#include "codecs/game/kmvc_decoder.h"
#include "codecs/game/mve_decoder.h"
#include "codecs/game/delphine_cin.h"
#include "codecs/game/mm_decoder.h"
#include "codecs/game/avs_game_decoder.h"
#include "codecs/game/bethesda_vid_decoder.h"
#include "codecs/game/tiertex_seq_decoder.h"
#include "codecs/game/vmd.h"
#include "codecs/glimmer/glimmer_codecs.h"
#include "codecs/h264/h264_annexb_filter.h"
#include "codecs/h264/h264_codecs.h"
#include "codecs/h264/h264_x264_encoder.h"
#include "codecs/game/cinepak.h"
#include "codecs/game/msvideo1.h"
#include "codecs/game/rpza.h"
#include "codecs/game/smacker.h"
#include "codecs/game/smc.h"
#include "codecs/image/gif.h"
#include "codecs/image/image_parsers.h"
#include "codecs/image/jpegls_encoder.h"
#include "codecs/image/mjpeg_encoder.h"
#include "codecs/image/sp5x_decoder.h"
#include "codecs/image/tiff.h"
#include "codecs/image/mjpeg_decoder.h"
#include "codecs/image/png_codec.h"
#include "codecs/image/pnm_codec.h"
#include "codecs/image/bmp_codec.h"
#include "codecs/image/ptx_decoder.h"
#include "codecs/image/qdraw_decoder.h"
#include "codecs/image/sgi_codec.h"
#include "codecs/image/targa_codec.h"
#include "codecs/image/txd_decoder.h"
#include "codecs/lossless/huffyuv.h"
#include "codecs/lossless/zlv1.h"
#include "codecs/screen/camstudio.h"
#include "codecs/screen/flashsv.h"
#include "codecs/screen/lcl.h"
#include "codecs/screen/tscc.h"
#include "codecs/screen/zmbv.h"
#include "codecs/screen/cljr.h"
#include "codecs/screen/cyuv.h"
#include "codecs/screen/fraps.h"
#include "codecs/screen/msrle.h"
#include "codecs/screen/planar_rgb.h"
#include "codecs/screen/qtrle.h"
#include "codecs/screen/refused_decoders.h"
#include "codecs/screen/vcr1.h"
#include "codecs/screen/vmnc.h"
#include "codecs/theora/theora_encoder_wrapper.h"
#include "codecs/theora/vp3_decoder.h"
#include "codecs/vc1/vc1_decoder.h"
#include "codecs/vc1/vc1_parser.h"

namespace {

// The sequence runs in stages that must keep their order: shared tables, codecs, parsers, packet
// filters. It has no guard of its own against a second run and is reached through
// codec_layer_register_all. It returns nothing, so a caller learns of no failure from here. A new
// codec needs its header among the includes and a line below; without the line the program still
// builds, but this sequence does not offer the codec.
void register_codecs() {
    // Shared tables first: codecs read them from their first open.
    codec_layer_init_tables();

    // Where two codecs share an identifier and a direction, the default one goes first.
    codec_registry_add(&raw_video_decoder);
    // A format that is both read and written has two Codec objects, each added by its own call.
    // They differ in direction, so the order inside such a pair decides no default; the order
    // matters between codecs that agree in both identifier and direction.
    codec_registry_add(&raw_video_encoder);
    // One index walks both arrays, so pcm_decoders and pcm_encoders must each hold at least
    // PCM_CODEC_COUNT entries. The registry receives decoder 0, encoder 0, decoder 1, encoder 1
    // and so on. A format added to one array alone would leave the other short of the shared
    // count.
    for (int i = 0; i < PCM_CODEC_COUNT; i++) {
        codec_registry_add(&pcm_decoders[i]);
        codec_registry_add(&pcm_encoders[i]);
    }
    codec_registry_add(&flac_decoder);
    codec_registry_add(&vp3_decoder);
    codec_registry_add(&roq_video_decoder);
    codec_registry_add(&roq_video_encoder);
    codec_registry_add(&idcin_video_decoder);
    codec_registry_add(&vqa_video_decoder);
    // Picture and sound are separate entries here, as they are for delphine_cin and vmd further
    // down: adding one does not bring in the other, so both lines are needed.
    codec_registry_add(&smacker_video_decoder);
    codec_registry_add(&smacker_audio_decoder);
    codec_registry_add(&theora_decoder);
    codec_registry_add(&wmv3_decoder);
    codec_registry_add(&vc1_decoder);
    codec_registry_add(&libtheora_encoder);
    codec_registry_add(&atrac3_decoder);
    codec_registry_add(&alac_decoder);
    codec_registry_add(&musepack7_decoder);
    // Neighbours with related names are still separate entries. Should some of them carry the same
    // identifier, the first one added is the default, so sorting these lines by name could change
    // which decoder is picked.
    codec_registry_add(&mp3_decoder);
    codec_registry_add(&mp2_decoder);
    codec_registry_add(&mp3_adu_decoder);
    codec_registry_add(&mp3_in_mp4_decoder);
    codec_registry_add(&mp2_encoder);
    codec_registry_add(&ac3_decoder);
    codec_registry_add(&dca_decoder);
    codec_registry_add(&aac_decoder);
    codec_registry_add(&flac_encoder);
    codec_registry_add(&mp3_lame_encoder);
    // The order of this line and the next decides the default if both encoders carry one
    // identifier: aac_encoder stands first and wins over libfaac_encoder. The decoder above has
    // the other direction and does not compete with them.
    codec_registry_add(&aac_encoder);
    codec_registry_add(&libfaac_encoder);
    codec_registry_add(&amr_nb_decoder);
    codec_registry_add(&amr_nb_encoder);
    codec_registry_add(&amr_wb_decoder);
    codec_registry_add(&amr_wb_encoder);
    codec_registry_add(&gsm_decoder);
    codec_registry_add(&gsm_encoder);
    codec_registry_add(&gsm_ms_decoder);
    codec_registry_add(&gsm_ms_encoder);
    codec_registry_add(&ac3_encoder);
    codec_registry_add(&mpeg1_video_decoder);
    codec_registry_add(&mpeg2_video_decoder);
    codec_registry_add(&h261_decoder);
    codec_registry_add(&h263_decoder);
    codec_registry_add(&intel_h263_decoder);
    codec_registry_add(&flash_h263_decoder);
    codec_registry_add(&h264_decoder);
    codec_registry_add(&cavs_decoder);  // Chinese AVS video, apart from the Argonaut game "AVS" codec
    codec_registry_add(&mpeg4_decoder);
    codec_registry_add(&h261_encoder);
    codec_registry_add(&h263_encoder);
    codec_registry_add(&h263_plus_encoder);
    codec_registry_add(&flash_h263_encoder);
    codec_registry_add(&mpeg4_encoder);
    codec_registry_add(&mpeg1_video_encoder);
    codec_registry_add(&mpeg2_video_encoder);
    codec_registry_add(&mjpeg_encoder);
    codec_registry_add(&lossless_jpeg_encoder);
    codec_registry_add(&libxvid_encoder);
    codec_registry_add(&libx264_encoder);
    codec_registry_add(&mdec_decoder);
    codec_registry_add(&dv_decoder);
    codec_registry_add(&dv_encoder);
    // As with the audio group, moving a decoder ahead of another that shares its identifier would
    // make it the default, so a new variant belongs after the decoder that is to stay the usual
    // choice.
    codec_registry_add(&mjpeg_decoder);
    codec_registry_add(&thp_decoder);
    codec_registry_add(&sp5x_decoder);
    codec_registry_add(&mjpeg_b_decoder);
    codec_registry_add(&ljpeg_decoder);
    codec_registry_add(&jpegls_decoder);
    codec_registry_add(&jpegls_encoder);
    codec_registry_add(&png_decoder);
    codec_registry_add(&png_encoder);
    codec_registry_add(&pgm_decoder);
    codec_registry_add(&pgm_encoder);
    codec_registry_add(&pgmyuv_decoder);
    codec_registry_add(&pgmyuv_encoder);
    codec_registry_add(&ppm_decoder);
    codec_registry_add(&ppm_encoder);
    codec_registry_add(&pbm_decoder);
    codec_registry_add(&pbm_encoder);
    codec_registry_add(&pam_decoder);
    codec_registry_add(&pam_encoder);
    codec_registry_add(&bmp_decoder);
    codec_registry_add(&bmp_encoder);
    codec_registry_add(&tiff_decoder);
    codec_registry_add(&tiff_encoder);
    codec_registry_add(&gif_decoder);
    codec_registry_add(&gif_encoder);
    codec_registry_add(&sgi_decoder);
    codec_registry_add(&sgi_encoder);
    codec_registry_add(&targa_decoder);
    codec_registry_add(&targa_encoder);
    codec_registry_add(&ptx_decoder);
    codec_registry_add(&qdraw_decoder);
    codec_registry_add(&txd_decoder);
    codec_registry_add(&huffyuv_decoder);
    codec_registry_add(&huffyuv_encoder);
    codec_registry_add(&zlvhuff_decoder);
    codec_registry_add(&zlvhuff_encoder);
    codec_registry_add(&zlv1_decoder);
    codec_registry_add(&zlv1_encoder);
    codec_registry_add(&glimmer_decoder);
    codec_registry_add(&glimmer_encoder);
    codec_registry_add(&zmbv_decoder);
    codec_registry_add(&zmbv_encoder);
    // No encoder of this name follows, unlike the zlib variant below, which is added in both
    // directions. An entry without a counterpart is normal in this list: the registry is filled
    // call by call and nothing here checks for pairs.
    codec_registry_add(&lcl_mszh_decoder);
    codec_registry_add(&lcl_zlib_decoder);
    codec_registry_add(&lcl_zlib_encoder);
    codec_registry_add(&flashsv_decoder);
    codec_registry_add(&flashsv_encoder);
    codec_registry_add(&tscc_decoder);
    codec_registry_add(&camstudio_decoder);
    // The decoders for Cinepak, C93, Argonaut AVS and Bethesda VID each carry an identifier of
    // their own, so their places relative to one another choose no default. They are added for
    // decoding alone.
    codec_registry_add(&cinepak_decoder);
    codec_registry_add(&msvideo1_decoder);
    codec_registry_add(&rpza_decoder);
    codec_registry_add(&smc_decoder);
    codec_registry_add(&qtrle_decoder);
    codec_registry_add(&qtrle_encoder);
    codec_registry_add(&msrle_decoder);
    codec_registry_add(&aasc_decoder);
    codec_registry_add(&fraps_decoder);
    codec_registry_add(&planar_rgb_decoder);
    codec_registry_add(&cljr_decoder);
    codec_registry_add(&cyuv_decoder);
    codec_registry_add(&vcr1_decoder);
    codec_registry_add(&vmnc_decoder);
    codec_registry_add(&loco_decoder);
    codec_registry_add(&videoxl_decoder);
    codec_registry_add(&wnv1_decoder);
    codec_registry_add(&flic_decoder);
    codec_registry_add(&dxa_decoder);
    codec_registry_add(&kmvc_decoder);
    codec_registry_add(&c93_decoder);
    codec_registry_add(&mve_video_decoder);
    codec_registry_add(&delphine_cin_video_decoder);
    codec_registry_add(&delphine_cin_audio_decoder);
    codec_registry_add(&mm_video_decoder);
    codec_registry_add(&avs_game_decoder);
    codec_registry_add(&bethesda_vid_decoder);
    codec_registry_add(&tiertex_seq_decoder);
    codec_registry_add(&vmd_video_decoder);
    codec_registry_add(&vmd_audio_decoder);

    // Parsers and packet filters go at the head of their lists, so the last
    // registered is met first.
    parser_register_once(&mpeg_audio_parser);
    // Adding at the head turns the codec rule round: of two parsers that could claim the same
    // stream, the preferred one must be registered later. After this call ac3_parser is met before
    // mpeg_audio_parser, and once the whole run is done the search order is bmp, pnm, png, mjpeg
    // and so on back to mpeg_audio_parser, which comes last.
    parser_register_once(&ac3_parser);
    parser_register_once(&aac_parser);
    parser_register_once(&dts_parser);
    parser_register_once(&mpeg_video_parser);
    // Placed after mpeg_video_parser, this one is met before it. Likewise mpeg4_video_parser below
    // is met before h263_parser. Moving a line therefore changes which of the two is asked first,
    // even though both stay registered.
    parser_register_once(&h264_parser);
    parser_register_once(&h261_parser);
    parser_register_once(&cavs_parser);
    parser_register_once(&vc1_parser);
    parser_register_once(&h263_parser);
    parser_register_once(&mpeg4_video_parser);
    parser_register_once(&mjpeg_parser);
    parser_register_once(&png_parser);
    parser_register_once(&pnm_parser);
    parser_register_once(&bmp_parser);

    // Packet filters, after the parsers.
    bitstream_filter_register(&h264_annexb_filter);
}

}  // namespace

// May be called from several places and threads without any agreement on who comes first, since
// the once flag picks the one call that does the work. When any call returns normally, the
// registration is complete.
void codec_layer_register_all() {
    // The flag is static so that all calls share it. A plain local flag would be new on each call
    // and the lists would be filled again.
    static std::once_flag once;
    // Callers that arrive while the first is still registering wait here until it ends, so none
    // goes on with a half-filled registry. If register_codecs left by an exception, the flag would
    // stay unset and the next call would try again. Nothing inside register_codecs may call this
    // function, as it would wait for itself.
    std::call_once(once, register_codecs);
}
