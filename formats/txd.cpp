// RenderWare texture dictionaries: a tree of chunks; each texture's data
// chunk is one picture for the TXD texture decoder, five to the second.
#include <cstdio>
#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "container/bytestream.h"
#include "formats/game_formats.h"
#include "util/byte_order.h"
#include "util/log.h"

namespace {

constexpr uint32_t TXD_VERSION_A = 0x1803FFFF;
constexpr uint32_t TXD_VERSION_B = 0x1003FFFF;
// File and texture chunks hold further chunks and are entered; an info chunk may be a picture; an
// extra chunk is skipped.
constexpr uint32_t TXD_FILE = 22, TXD_TEXTURE = 21, TXD_INFO = 1, TXD_EXTRA = 3;
// Info chunks up to this size are skipped as too small for a picture; 101 bytes is the smallest
// that becomes a packet.
constexpr uint32_t TXD_SMALLEST_TEXTURE = 100;

// Checks the first chunk's kind and version, the first and third words of its header; the size
// between them is not looked at.
int txd_demuxer_probe(const ProbeBuffer *probe) {
    if (!probe->data || probe->size < 12) return 0;
    const uint32_t marker = load_le32(probe->data + 8);
    return load_le32(probe->data) == TXD_FILE && (marker == TXD_VERSION_A || marker == TXD_VERSION_B) ? 100 : 0;
}

// Takes nothing from the stream, so the first chunk header is still unread when packets are asked
// for. Picture dimensions are not set here.
int txd_demuxer_open(Container *c, const ContainerParameters *) {
    ContainerStream *st = container_add_stream(c, 0);
    if (!st) return ResultCode::NoMemory;
    container_stream_set_time_unit(st, 33, 1, 5);
    CodecSession *cs = st->codec_session;
    cs->media_type = MediaType::Video;
    cs->codec_id = CodecIdentifier::TxdTexture;
    cs->time_base = Ratio{1, 5};
    return 0;
}

// Walks the tree without a stack: a container's header is read and its contents are simply the
// next chunks. For example, the file chunk is entered, a 4-byte info chunk skipped, a texture
// entered, and its 5000-byte info chunk returned as a packet. The stream position is the only
// state kept between calls.
int txd_demuxer_next_packet(Container *c, Packet *packet) {
    ByteStream *s = &c->byte_stream;
    for (;;) {
        uint8_t h[12];
        // The end of the file is met here, as an incomplete header, and gives the same Io as a cut
        // one.
        if (bytestream_read_bytes(s, h, 12) != 12) return ResultCode::Io;
        const uint32_t id = load_le32(h), size = load_le32(h + 4), marker = load_le32(h + 8);
        if (marker != TXD_VERSION_A && marker != TXD_VERSION_B) {
            log_message(c, LogLevel::Error, "TXD chunk of unknown version 0x%08X\n", marker);
            return ResultCode::Io;
        }
        switch (id) {
            case TXD_INFO:
                if (size > TXD_SMALLEST_TEXTURE) {
                    // Sizes are unsigned 32-bit while packet lengths are int, so larger ones are
                    // refused before the cast.
                    if (size > 0x7FFFFFFF) return ResultCode::Invalid;
                    const int r = packet_read_from_bytestream(s, packet, int(size));
                    if (r <= 0) return r < 0 ? r : ResultCode::Io;
                    packet->stream_number = 0;
                    return 0;
                }
                bytestream_skip(s, size);
                break;
            case TXD_EXTRA: bytestream_skip(s, size); break;
            case TXD_FILE:
            case TXD_TEXTURE: break;  // their contents are chunks
            default: log_message(c, LogLevel::Error, "TXD chunk of unknown kind %u\n", id); return ResultCode::Io;
        }
    }
}

int txd_demuxer_close(Container *) { return 0; }

}  // namespace

// clang-format off
Demuxer txd_demuxer = {
    "txd", "RenderWare texture dictionary", 0, txd_demuxer_probe, txd_demuxer_open, txd_demuxer_next_packet,
    txd_demuxer_close, nullptr, nullptr, 0, "txd", 0, nullptr, nullptr, nullptr,
};
// clang-format on
