// Multipart JPEG: a MIME multipart stream as served to browsers, each part
// one JPEG picture that replaces the one before.
#include <cstdio>

#include "codec/codec_id.h"
#include "container/bytestream.h"
#include "formats/game_formats.h"

namespace {

// Must equal the boundary named in the MIME type of the muxer table below, because the receiver
// splits the parts by it.
constexpr char MPJPEG_BOUNDARY[] = "mediaconvboundary";

// Writes the boundary that opens the first part; each packet then writes the one that follows it.
int mpjpeg_muxer_write_header(Container *c) {
    char line[256];
    std::snprintf(line, sizeof line, "--%s\r\n", MPJPEG_BOUNDARY);
    bytestream_write_chars(&c->byte_stream, line);
    bytestream_flush(&c->byte_stream);
    return 0;
}

int mpjpeg_muxer_write_packet(Container *c, Packet *packet) {
    ByteStream *s = &c->byte_stream;
    char line[256];
    std::snprintf(line, sizeof line, "Content-Type: image/jpeg\r\n\r\n");
    bytestream_write_chars(s, line);
    bytestream_write_bytes(s, packet->payload, packet->payload_size);
    // Sending the next boundary right behind the picture, and flushing, lets a receiver see that
    // the part is complete without waiting for another picture.
    std::snprintf(line, sizeof line, "\r\n--%s\r\n", MPJPEG_BOUNDARY);
    bytestream_write_chars(s, line);
    bytestream_flush(s);
    return 0;
}

// The last packet has already written its closing boundary.
int mpjpeg_muxer_write_trailer(Container *) { return 0; }

}  // namespace

// clang-format off
Muxer mpjpeg_muxer = {
    "mpjpeg", "multipart JPEG (MIME)", "multipart/x-mixed-replace;boundary=mediaconvboundary", "mpjpeg", 0,
    CodecIdentifier::None, CodecIdentifier::Mjpeg, mpjpeg_muxer_write_header, mpjpeg_muxer_write_packet,
    mpjpeg_muxer_write_trailer, 0, nullptr, nullptr, nullptr, nullptr,
};
// clang-format on
