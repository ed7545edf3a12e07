// JPEG-LS scans and parameter segments. Not decoded yet: refused.
#include "codecs/image/mjpeg_decoder.h"
#include "util/log.h"

int read_jpegls_lse(MjpegDecoderState *s) {
    log_message(s->session, LogLevel::Error, "JPEG-LS parameter segments are not read yet\n");
    return -1;
}

int decode_jpegls_scan(MjpegDecoderState *s, int, int, int) {
    log_message(s->session, LogLevel::Error, "JPEG-LS scans are not decoded yet\n");
    return -1;
}
