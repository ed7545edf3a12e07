// Demuxers of game and legacy movie formats. Each reads packets for the
// format's own video and audio codecs and leaves decoding to them.
#pragma once

#include "container/container.h"

extern Demuxer nuv_demuxer;  // NuppelVideo / MythTV recordings
extern Demuxer roq_demuxer;  // id RoQ
extern Demuxer mve_demuxer;  // Interplay MVE
extern Demuxer wsaud_demuxer;  // Westwood Studios AUD
extern Demuxer wsvqa_demuxer;  // Westwood Studios VQA
extern Demuxer wc3_demuxer;    // Wing Commander III movies
extern Demuxer flic_demuxer;   // Autodesk FLI/FLC
extern Demuxer smacker_demuxer;
extern Demuxer fourxm_demuxer;  // 4X Technologies
extern Demuxer ea_demuxer;      // Electronic Arts audio streams
extern Demuxer dxa_demuxer;
extern Demuxer film_demuxer;  // Sega FILM / CPK
extern Demuxer thp_demuxer;   // Nintendo THP
extern Demuxer str_demuxer;   // PlayStation STR
extern Demuxer idcin_demuxer;          // id Software cinematics
extern Demuxer delphine_cin_demuxer;   // Delphine Software CIN
extern Demuxer avs_game_demuxer;       // AVS game movies ("wW")
extern Demuxer bethesda_vid_demuxer;   // Bethesda VID
extern Demuxer sector_video_demuxer;   // Interplay C93
extern Demuxer mm_demuxer;             // American Laser Games MM
extern Demuxer mtv_demuxer;            // MTV player files
extern Demuxer tiertex_seq_demuxer;
extern Demuxer vmd_demuxer;            // Sierra VMD
extern Demuxer txd_demuxer;            // RenderWare texture dictionaries
extern Muxer mpjpeg_muxer;             // multipart JPEG (MIME)
extern Demuxer gif_animation_demuxer;  // animated GIF as RGB24 screens
extern Muxer gif_animation_muxer;
extern Demuxer mxf_demuxer;  // Material eXchange Format
extern Demuxer gxf_demuxer;  // General eXchange Format
extern Muxer gxf_muxer;
