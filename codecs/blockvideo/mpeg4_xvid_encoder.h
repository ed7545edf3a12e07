// MPEG-4 Part 2 encoding through the outside library xvidcore ("libxvid"):
// the session's settings become the library's creation record and picture
// flags; two-pass encoding writes its first-pass statistics through a plug-in
// of our own and feeds them back to the library's second-pass plug-in.
#pragma once

#include <cstdint>

#include "codec/codec_session.h"
#include "codecs/blockvideo/mpeg_video_state.h"

// Room of each first-pass text buffer: the plug-in's two comment lines and
// the lines of the pictures coded by one encode call (a call may code a held
// B-picture beside its own).
inline constexpr int MPEG4_WRAPPER_PASS_LOG_SIZE = 4096;

// More than the library ever holds back (B-pictures and its threads).
inline constexpr int MPEG4_WRAPPER_MAX_PENDING = 128;

struct Mpeg4WrapperState {
    void *encoder_handle;  // null until the library instance exists
    int32_t width, height;
    uint32_t vop_flags, vol_flags, motion_flags;  // handed over with every picture
    int32_t fixed_quality;
    int32_t global_header;
    Picture coded_picture;  // CodecSession.coded_picture points here
    char *pass_log;         // first pass: the plug-in appends here; null otherwise
    char *pass_log_spare;   // exchanged with pass_log after every call that gave bytes
    char *pass2_file_name;  // temporary file holding the first-pass text in the second pass
    uint8_t *intra_matrix;  // 64 entries in raster order for the library, or null
    uint8_t *inter_matrix;
    int32_t pass_log_overflow;  // a line did not fit: the first pass fails
    int32_t drained;            // the library reported the end of its held pictures
    // Timestamps of the last pictures handed in, by input number: a packet
    // takes the one of the picture its VOP time shows (B-pictures leave
    // after the reference that follows them).
    int64_t input_pts[MPEG4_WRAPPER_MAX_PENDING];
    int64_t input_count;
    MpegVideoState headers;  // only the header fields: reads the VOP times of our own packets
};

// The plug-in's parameter in the library's plug-in list.
struct Mpeg4WrapperPluginLink {
    int32_t version;
    Mpeg4WrapperState *state;
};

int mpeg4_wrapper_setup(CodecSession *session);
// picture null drains the pictures the library holds for B-pictures: 0 when none is left.
int mpeg4_wrapper_encode_picture(CodecSession *session, uint8_t *out, int out_size, const Picture *picture);
int mpeg4_wrapper_close(CodecSession *session);
// The first-pass plug-in, called by the library inside its create, encode and destroy operations.
int mpeg4_wrapper_two_pass_plugin(void *handle, int event, void *record, void *out);
// Brings time_base within the library's 65000 limit on both terms.
void mpeg4_wrapper_fix_time_base(CodecSession *session);
// Moves the configuration headers in front of the first picture start code of
// a key packet into the session's extra data (first time only; zero padded)
// and returns the packet's new size.
int mpeg4_wrapper_take_stream_headers(CodecSession *session, uint8_t *packet, int size);
