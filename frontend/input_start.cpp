// A pipe cannot go back, so its seek reads on to the packet that holds the
// start time. A file of the same format may land elsewhere: on the exact
// sample block (PCM), or, when it cannot seek at all, on the first frame at
// or after the start, as what is before it is dropped after decoding.
#include "frontend/input_start.h"

#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "container/container.h"
#include "container/read_frame.h"
#include "formats/raw_formats.h"
#include "formats/wav.h"
#include "util/mathematics.h"

namespace {

bool is_pipe(const Container *c) {
    return c && c->demuxer && c->byte_stream.streamed && !(c->demuxer->flags & FormatFlag::NoFile);
}

// The formats whose file seek goes to the sample block of the target.
bool seeks_by_blocks(const Container *c) {
    const auto seek = c->demuxer->seek;
    if (seek == pcm_seek_by_blocks) return true;
    if (seek != wav_demuxer_seek || c->stream_count < 1) return false;
    // Compressed frames in a WAV file are not cut by blocks.
    const int32_t id = c->streams[0]->codec_session->codec_id;
    return id != CodecIdentifier::Mp2 && id != CodecIdentifier::Mp3 && id != CodecIdentifier::Ac3 &&
           id != CodecIdentifier::Dts;
}

// Most payload bytes read ahead to find whether the reader indexes its frames.
constexpr int64_t kLookAheadBytes = int64_t{32} << 20;

// Whether the stream's seek index has rows once a packet of it has been read:
// a reader that indexes its own frames has added one by then. The packets
// read for this go back in front of what is queued. True when it cannot tell
// (the input ends, or runs long without a packet of the stream).
bool stream_indexed_when_read(Container *c, int index) {
    const ContainerStream *st = c->streams[index];
    PacketListNode *read = nullptr;
    int64_t bytes = 0;
    bool indexed = true;
    for (;;) {
        if (st->seek_index_count > 0) break;
        Packet pkt;
        if (container_read_frame(c, &pkt) < 0) break;
        const bool ours = pkt.stream_number == index;
        bytes += pkt.payload_size > 0 ? pkt.payload_size : 0;
        if (packet_queue_append(&read, &pkt) < 0) {
            packet_release(&pkt);
            break;
        }
        packet_release(&pkt);
        if (ours) {
            indexed = st->seek_index_count > 0;
            break;
        }
        if (bytes > kLookAheadBytes) break;
    }
    if (read) {
        PacketListNode *tail = read;
        while (tail->next) tail = tail->next;
        tail->next = c->packet_queue;
        c->packet_queue = read;
    }
    return indexed;
}

}  // namespace

bool input_start_pipe_cannot_seek(Container *input) {
    if (!is_pipe(input)) return false;
    const Demuxer *d = input->demuxer;
    if (d->seek || d->timestamp_at || (d->flags & FormatFlag::GenericIndex)) return false;
    const int index = container_find_default_stream(input);
    if (index < 0 || static_cast<uint32_t>(index) >= input->stream_count) return false;
    return !stream_indexed_when_read(input, index);
}

void input_start_pipe_cut_to_block(Container *input, int64_t start_us) {
    if (!is_pipe(input) || input->stream_count < 1 || !seeks_by_blocks(input)) return;
    if (container_find_default_stream(input) != 0) return;
    const ContainerStream *stream = input->streams[0];
    const CodecSession *session = stream->codec_session;
    const int64_t block_align = pcm_block_align(session);
    const int64_t byte_rate = session->bit_rate > 0 ? session->bit_rate / 8 : block_align * session->sample_rate;
    const Ratio unit = stream->time_unit;
    if (block_align <= 0 || byte_rate <= 0 || unit.num <= 0 || unit.den <= 0) return;

    // The block a file lands on, by the seek's own arithmetic.
    const int64_t ts = rescale(start_us, unit.den, static_cast<int64_t>(unit.num) * 1000000);
    int64_t rate_per_unit, units;
    if (ts == TIMESTAMP_NONE || __builtin_mul_overflow(byte_rate, int64_t{unit.num}, &rate_per_unit) ||
        __builtin_mul_overflow(block_align, int64_t{unit.den}, &units))
        return;
    int64_t block = rescale_rounded(ts, rate_per_unit, units, RoundingMode::Down);
    if (block < 0) block = 0;
    int64_t position, target;
    if (__builtin_mul_overflow(block, block_align, &position) ||
        __builtin_add_overflow(position, input->first_packet_position, &target))
        return;

    PacketListNode **link = &input->packet_queue;
    Packet *p = nullptr;
    int64_t cut = 0;
    for (;;) {
        while (*link && (*link)->packet.stream_number != 0) link = &(*link)->next;
        PacketListNode *node = *link;
        if (!node) return;
        p = &node->packet;
        if (p->byte_position < 0 || !p->payload || target <= p->byte_position) return;
        cut = target - p->byte_position;
        if (cut < p->payload_size) break;
        // All of it is before the block (a start past the end): a file
        // lands after it.
        *link = node->next;
        node->next = nullptr;
        packet_queue_free(&node);
    }
    const int left = p->payload_size - static_cast<int>(cut);
    std::memmove(p->payload, p->payload + cut, static_cast<size_t>(left));
    std::memset(p->payload + left, 0, PACKET_PADDING_SIZE);
    p->payload_size = left;
    p->byte_position = target;
    p->pts = p->dts = rescale(position, unit.den, rate_per_unit);
    if (p->duration > 0) p->duration = static_cast<int32_t>(rescale(left, unit.den, rate_per_unit));
}
