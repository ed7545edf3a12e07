// H.264 encoding through the outside library libx264 ("libx264"): the
// session's settings become the library's parameter record, each picture is
// handed over as library input and the coded units leave as one packet.
#pragma once

#include <cstdarg>
#include <cstdint>

extern "C" {
#include <x264.h>
}

#include "codec/codec_session.h"

struct H264WrapperState {
    x264_param_t parameters;     // filled by h264_wrapper_set_parameters
    x264_t *encoder;             // null until opened
    x264_picture_t input_picture;  // reused for every call
    Picture coded_picture;       // CodecSession.coded_picture points here
    // Under a global header the stream's units are length-prefixed (4 bytes)
    // to go with the configuration record in the extra data.
    int32_t length_prefixed;
    // The library's SEI header unit, put in front of the first packet when
    // the parameter sets went into the extra data; null once written.
    uint8_t *pending_sei;
    int32_t pending_sei_size;
    int64_t next_pts;  // given to pictures without a timestamp
    // Two passes: the library writes and reads its statistics by file name;
    // the first pass's text leaves through the session when the drain ends.
    char *pass1_file_name;
    char *pass2_file_name;
    char *pass_text;
};


// The session's settings into *p (the library's defaults first); also sets
// the session's has_reordered_frames. No library instance is made.
void h264_wrapper_set_parameters(CodecSession *session, x264_param_t *p);
// Opens the library on the state's parameters and, under a global header,
// writes the configuration record into the extra data. 0 or -1.
int h264_wrapper_open(CodecSession *session);
// Both of the above: the codec's init.
int h264_wrapper_init(CodecSession *session);
// picture null asks for the pictures the library holds back: 0 bytes when none is left.
int h264_wrapper_encode_picture(CodecSession *session, uint8_t *buffer, int buffer_size, const Picture *picture);
int h264_wrapper_close(CodecSession *session);
// The library's log callback; session is the CodecSession.
void h264_wrapper_log(void *session, int level, const char *format, va_list args);
// The decoder configuration record (avcC) of one SPS and one PPS given as
// NAL units without prefix; bytes written, or -1 when it does not fit or a
// unit is unusable.
int h264_wrapper_write_config_record(uint8_t *out, int room, const uint8_t *sps, int sps_size, const uint8_t *pps,
                                     int pps_size);

extern Codec libx264_encoder;
