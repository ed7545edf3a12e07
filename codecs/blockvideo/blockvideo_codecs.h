// Descriptors of the block-video decoders and their parsers, for the codec list
// (the registry links them, so they are not const).
#pragma once

#include "codec/codec.h"
#include "codec/parser.h"

extern Codec h261_decoder;
extern Codec h263_decoder;        // H.263 and H.263+ ("h263")
extern Codec intel_h263_decoder;  // "h263i"
extern Codec flash_h263_decoder;  // Sorenson Spark ("flv")
extern Codec mpeg4_decoder;       // MPEG-4 Part 2 ("mpeg4")
extern Codec mdec_decoder;        // PlayStation MDEC frames ("mdec")
extern Codec cavs_decoder;        // AVS (GB/T 20090.2) video, Jizhun profile ("cavs")
extern Codec dv_decoder;          // DV 25 Mbit/s video ("dvvideo")
extern Codec dv_encoder;
extern Codec libxvid_encoder;     // MPEG-4 Part 2 through xvidcore ("libxvid")
// Encoders of the shared block-video encoder.
extern Codec h261_encoder;        // "h261"
extern Codec h263_encoder;        // "h263"
extern Codec h263_plus_encoder;   // H.263+ ("h263p")
extern Codec mpeg4_encoder;       // MPEG-4 Part 2, Simple and Advanced Simple ("mpeg4")
extern Codec flash_h263_encoder;  // Sorenson Spark ("flv")
extern Codec mpeg1_video_encoder; // "mpeg1video"
extern Codec mpeg2_video_encoder; // "mpeg2video": main, high and 4:2:2 profiles

extern Parser h261_parser;
extern Parser cavs_parser;       // raw AVS (GB/T 20090.2) video, one picture per frame
extern Parser h263_parser;
extern Parser mpeg4_video_parser;
extern Parser mpeg_video_parser;  // MPEG-1 and MPEG-2 video

extern Codec mpeg1_video_decoder;
extern Codec mpeg2_video_decoder;
