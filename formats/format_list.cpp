// The one registration routine and the fixed sequence of formats. The
// sequence decides probing and muxer-guessing ties: earlier formats win.
#include "formats/format_list.h"

#include <mutex>

#include "codecs/codec_list.h"
#include "container/format_registry.h"
#include "container/output.h"
#include "container/protocol.h"
#include "formats/asf.h"
#include "formats/audio_formats.h"
#include "formats/avi.h"
#include "formats/checksum_muxers.h"
#include "formats/avi_writer.h"
#include "formats/dv.h"
#include "formats/feed.h"
#include "formats/flac_muxer.h"
#include "formats/flv.h"
#include "formats/image_sequence.h"
#include "formats/game_formats.h"
#include "formats/matroska.h"
#include "formats/mov.h"
#include "formats/mov_writer.h"
#include "formats/mp3.h"
#include "formats/mpeg_ps.h"
#include "formats/mpeg_ts.h"
#include "formats/nut.h"
#include "formats/nsv.h"
#include "formats/ogg.h"
#include "formats/raw_formats.h"
#include "formats/rm.h"
#include "formats/voc.h"
#include "formats/wav.h"
#include "formats/yuv4mpeg.h"

namespace {

// Fills the shared lists of demuxers, muxers and protocols by passing a pointer to one descriptor
// after another, each an object defined with its own format. The codec layer is set up first, then
// come raw streams, headerless PCM, the container formats and finally the protocols. The public
// entry point runs the whole sequence through a once flag, because a second pass would append
// everything again. Moving a line can change which format is picked for a file, even though
// nothing else refers to its place.
void register_formats() {
    // Codecs and their shared tables first: probing may trial-decode.
    codec_layer_register_all();

    // Raw elementary streams.
    demuxer_list_append(&raw_ac3_demuxer);
    // Demuxers and muxers are different types on separate lists. Only the order among demuxers and
    // the order among muxers count; how the two kinds alternate here has no effect.
    muxer_list_append(&raw_ac3_muxer);
    demuxer_list_append(&raw_dts_demuxer);
    muxer_list_append(&raw_dts_muxer);
    demuxer_list_append(&raw_aac_demuxer);
    demuxer_list_append(&raw_flac_demuxer);
    muxer_list_append(&flac_muxer);
    demuxer_list_append(&raw_shorten_demuxer);
    demuxer_list_append(&raw_cavs_demuxer);
    demuxer_list_append(&raw_vc1_demuxer);
    demuxer_list_append(&raw_h261_demuxer);
    muxer_list_append(&raw_h261_muxer);
    demuxer_list_append(&raw_h263_demuxer);
    muxer_list_append(&raw_h263_muxer);
    demuxer_list_append(&raw_mpeg4_video_demuxer);
    muxer_list_append(&raw_mpeg4_video_muxer);
    demuxer_list_append(&raw_h264_demuxer);
    muxer_list_append(&raw_h264_muxer);
    demuxer_list_append(&raw_mpeg_video_demuxer);
    muxer_list_append(&raw_mpeg1_video_muxer);
    // At a tie between the two MPEG video writers the MPEG-1 one is taken, as it was appended just
    // before.
    muxer_list_append(&raw_mpeg2_video_muxer);
    demuxer_list_append(&raw_mjpeg_demuxer);
    muxer_list_append(&raw_mjpeg_muxer);
    demuxer_list_append(&raw_tagged_jpeg_demuxer);
    demuxer_list_append(&raw_video_demuxer);
    muxer_list_append(&raw_video_muxer);

    // Headerless PCM, one demuxer and muxer per sample coding.
    for (int i = 0; i < PCM_FORMAT_COUNT; i++) {
        // Both arrays need at least PCM_FORMAT_COUNT elements, or the loop would register
        // addresses past their end. The array order becomes the list order, so index 0 wins a tie
        // among the PCM codings.
        demuxer_list_append(&pcm_demuxers[i]);
        muxer_list_append(&pcm_muxers[i]);
    }

    // Later formats are appended here, in this one fixed sequence.
    demuxer_list_append(&dv_demuxer);
    muxer_list_append(&dv_muxer);
    demuxer_list_append(&wav_demuxer);
    muxer_list_append(&wav_muxer);
    demuxer_list_append(&yuv4mpeg_demuxer);
    muxer_list_append(&yuv4mpeg_muxer);
    demuxer_list_append(&image_sequence_demuxer);
    demuxer_list_append(&image_sequence_pipe_demuxer);
    muxer_list_append(&gif_animation_muxer);  // before the image writer: .gif outputs are animations
    muxer_list_append(&image_sequence_muxer);
    muxer_list_append(&image_sequence_pipe_muxer);
    // Installs a function instead of appending a descriptor, so its place among these lines does
    // not influence which format wins a tie.
    muxer_set_image_sequence_lookup(image_sequence_codec_for_extension);
    demuxer_list_append(&avi_demuxer);
    demuxer_list_append(&avi_file_demuxer);
    muxer_list_append(&avi_muxer);
    demuxer_list_append(&mov_demuxer);
    muxer_list_append(&mp4_muxer);
    // One demuxer stands against five muxers here, from mp4_muxer to psp_muxer. Where several
    // score alike for an output, mp4_muxer is the first in line.
    muxer_list_append(&mov_muxer);
    muxer_list_append(&mobile3gpp_muxer);
    muxer_list_append(&mobile3gpp2_muxer);
    muxer_list_append(&psp_muxer);
    demuxer_list_append(&mpeg_ps_demuxer);
    muxer_list_append(&mpeg1_system_muxer);
    muxer_list_append(&mpeg_vcd_muxer);
    muxer_list_append(&mpeg2_program_muxer);
    muxer_list_append(&mpeg_svcd_muxer);
    muxer_list_append(&mpeg_dvd_muxer);
    demuxer_list_append(&mpeg_ts_demuxer);
    demuxer_list_append(&mpeg_ts_raw_demuxer);
    muxer_list_append(&mpeg_ts_muxer);
    demuxer_list_append(&matroska_demuxer);
    muxer_list_append(&matroska_muxer);
    demuxer_list_append(&qrx_demuxer);
    muxer_list_append(&qrx_muxer);
    demuxer_list_append(&asf_demuxer);
    muxer_list_append(&asf_muxer);
    muxer_list_append(&asf_stream_muxer);
    demuxer_list_append(&mp3_demuxer);
    muxer_list_append(&mp2_muxer);
    muxer_list_append(&mp3_muxer);
    demuxer_list_append(&aiff_demuxer);
    muxer_list_append(&aiff_muxer);
    demuxer_list_append(&au_demuxer);
    muxer_list_append(&au_muxer);
    demuxer_list_append(&amr_demuxer);
    muxer_list_append(&amr_muxer);
    demuxer_list_append(&apc_demuxer);
    demuxer_list_append(&sol_demuxer);
    demuxer_list_append(&voc_demuxer);
    muxer_list_append(&voc_muxer);
    muxer_list_append(&checksum_muxer);
    muxer_list_append(&frame_checksum_muxer);
    demuxer_list_append(&daud_demuxer);
    // ADTS is a framing for AAC, whose raw demuxer was appended far above among the elementary
    // streams.
    muxer_list_append(&adts_muxer);
    demuxer_list_append(&musepack_demuxer);
    demuxer_list_append(&mmf_demuxer);
    muxer_list_append(&mmf_muxer);
    demuxer_list_append(&tta_demuxer);
    demuxer_list_append(&wavpack_demuxer);
    demuxer_list_append(&ogg_demuxer);
    muxer_list_append(&ogg_muxer);
    demuxer_list_append(&nut_demuxer);
    // Placed behind nut_demuxer, so this one is chosen only if it scores higher.
    demuxer_list_append(&nut_library_demuxer);
    muxer_list_append(&nut_muxer);
    demuxer_list_append(&rm_demuxer);
    muxer_list_append(&rm_muxer);
    demuxer_list_append(&nsv_demuxer);
    demuxer_list_append(&flv_demuxer);
    muxer_list_append(&flv_muxer);
    demuxer_list_append(&swf_demuxer);
    muxer_list_append(&swf_muxer);
    // From here to txd_demuxer the formats can only be read: no muxer is appended for them.
    demuxer_list_append(&nuv_demuxer);
    demuxer_list_append(&roq_demuxer);
    demuxer_list_append(&mve_demuxer);
    demuxer_list_append(&wsaud_demuxer);
    demuxer_list_append(&wsvqa_demuxer);
    demuxer_list_append(&wc3_demuxer);
    demuxer_list_append(&flic_demuxer);
    demuxer_list_append(&smacker_demuxer);
    // Its probe gives 100 for "RIFF" with "4XMV" at byte 8 and 0 for anything else, so the late
    // place matters only against a demuxer that also gives such a file 100.
    demuxer_list_append(&fourxm_demuxer);
    demuxer_list_append(&ea_demuxer);
    demuxer_list_append(&dxa_demuxer);
    demuxer_list_append(&film_demuxer);
    demuxer_list_append(&thp_demuxer);
    demuxer_list_append(&str_demuxer);
    demuxer_list_append(&idcin_demuxer);
    demuxer_list_append(&delphine_cin_demuxer);
    demuxer_list_append(&avs_game_demuxer);
    demuxer_list_append(&bethesda_vid_demuxer);
    demuxer_list_append(&sector_video_demuxer);
    demuxer_list_append(&mm_demuxer);
    demuxer_list_append(&mtv_demuxer);
    demuxer_list_append(&tiertex_seq_demuxer);
    demuxer_list_append(&vmd_demuxer);
    demuxer_list_append(&txd_demuxer);
    // For GIF the reading order is the reverse of the writing order: this demuxer comes after
    // image_sequence_demuxer and loses ties to it. Its probe gives 100 to files with a disposal
    // method or a looping extension, and 50 to other GIF files.
    demuxer_list_append(&gif_animation_demuxer);
    demuxer_list_append(&mxf_demuxer);
    demuxer_list_append(&gxf_demuxer);
    muxer_list_append(&gxf_muxer);
    muxer_list_append(&mpjpeg_muxer);

    // Protocols have a list of their own, so coming last does not rank them below the formats.
    protocol_list_append(&file_protocol);
    protocol_list_append(&pipe_protocol);
}

}  // namespace

void format_registry_register_all() {
    // Threads that arrive during the first call wait until it has finished, so no caller returns
    // to half-filled lists. Nothing reached from register_formats may call this function again, as
    // it would wait for itself.
    static std::once_flag once;
    std::call_once(once, register_formats);
}
