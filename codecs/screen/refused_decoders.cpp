/*
 * Defines three codec entries whose init functions log which table is lacking and return -1, so
 * opening any of them fails. None touches private state, which is why the entries give its size as
 * 0 and have no close function.
 */
#include "codecs/screen/refused_decoders.h"

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "util/log.h"

namespace {

int loco_init(CodecSession *session) {
    log_message(session, LogLevel::Error,
                "loco: LOCO video cannot be decoded: the table that maps its modes to plane arrangements is not "
                "known to this program\n");
    return -1;
}

int videoxl_init(CodecSession *session) {
    log_message(session, LogLevel::Error,
                "vixl: Miro VideoXL video cannot be decoded: its table of 32 delta values is not known to this "
                "program\n");
    return -1;
}

int wnv1_init(CodecSession *session) {
    log_message(session, LogLevel::Error,
                "wnv1: Winnov WNV1 video cannot be decoded: its table of 16 codes is not known to this program\n");
    return -1;
}

// Fills the decode slot of all three entries, so a call made despite the failed init also returns
// an error, without touching its output arguments.
int no_decode(CodecSession *, void *, int *, const uint8_t *, int) { return -1; }

}  // namespace

Codec loco_decoder = {"loco", MediaType::Video, CodecIdentifier::Loco, 0, loco_init, nullptr, nullptr, no_decode, 0,
                      nullptr, nullptr, nullptr, nullptr};
Codec videoxl_decoder = {"vixl", MediaType::Video, CodecIdentifier::VideoXl, 0, videoxl_init, nullptr, nullptr,
                         no_decode, 0, nullptr, nullptr, nullptr, nullptr};
Codec wnv1_decoder = {"wnv1", MediaType::Video, CodecIdentifier::Wnv1, 0, wnv1_init, nullptr, nullptr, no_decode, 0,
                      nullptr, nullptr, nullptr, nullptr};
