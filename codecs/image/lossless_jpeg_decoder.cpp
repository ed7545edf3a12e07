// Predictive (lossless) JPEG scans. Not decoded yet: such scans are refused.
#include "codecs/image/mjpeg_decoder.h"
#include "util/log.h"

int mjpeg_decode_lossless_scan(MjpegDecoderState *s, int, int) {
    log_message(s->session, LogLevel::Error, "lossless JPEG scans are not decoded yet\n");
    return -1;
}

int mjpeg_decode_lossless_rgb_scan(MjpegDecoderState *s, int, int) {
    log_message(s->session, LogLevel::Error, "lossless JPEG scans are not decoded yet\n");
    return -1;
}
