// Sierra VMD: an 816-byte header (the decoders' extra data), a table of
// blocks and per-frame records; the packet table is built from them at open.
#include <cstdio>
#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "container/bytestream.h"
#include "container/input_damage.h"
#include "formats/game_formats.h"
#include "util/byte_order.h"
#include "util/log.h"
#include "util/mathematics.h"
#include "util/memory.h"

namespace {

// Opening builds one flat packet table, and reading then serves it in order. The header gives the
// picture size, the sound format and the place of the block table, behind which the frame records
// follow directly. The streams have to exist before the table is built, since entries carry their
// indices and the sound block size comes from the codec session. Each packet read seeks to its
// entry's data and puts the 16-byte record in front of it.
constexpr int VMD_HEADER = 816;
constexpr int VMD_RECORD = 16;
constexpr int VMD_TOC_ENTRY = 6;
constexpr uint32_t VMD_MAX_RECORDS = 76695843;
constexpr int VMD_AUDIO = 1, VMD_VIDEO = 2;

struct VmdPacketEntry {
    int32_t stream_index;
    int64_t position;
    uint32_t size;
    int64_t pts;
    uint8_t record[VMD_RECORD];
};

struct VmdDemuxerState {
    int32_t video_stream_index;
    int32_t audio_stream_index;  // -1 without sound
    uint32_t packet_count;
    uint32_t frames_per_block;
    VmdPacketEntry *packets;
    uint32_t current_packet;
    int32_t sample_rate;
    uint8_t header[VMD_HEADER];
};

// The first word must be 814, the header length without that word itself. Two matching bytes are
// weak evidence, hence 50 and not 100.
int vmd_demuxer_probe(const ProbeBuffer *probe) {
    if (!probe->data || probe->size < 2) return 0;
    return load_le16(probe->data) == VMD_HEADER - 2 ? 50 : 0;
}

// The sound stream; the step in both streams' time units per block.
int vmd_add_audio(Container *c, VmdDemuxerState *st, ContainerStream *vs, int64_t *step) {
    const uint8_t *h = st->header;
    const int rate = load_le16(h + 804);
    int block = load_le16(h + 806);
    int bits = 8;
    // Bit 15 marks 16-bit sound, and the size is then stored negated: 0xFC00 gives 0x10000 -
    // 0xFC00 = 1024.
    if (block & 0x8000) {
        bits = 16;
        block = 0x10000 - block;
    }
    const int channels = h[811] & 0x80 ? 2 : 1;
    if (block == 0) return ResultCode::Invalid;
    ContainerStream *as = container_add_stream(c, 0);
    if (!as) return ResultCode::NoMemory;
    st->audio_stream_index = as->index;
    CodecSession *a = as->codec_session;
    a->media_type = MediaType::Audio;
    a->codec_id = CodecIdentifier::SierraVmdAudio;
    a->channels = channels;
    a->sample_rate = rate;
    a->block_align = block;
    a->bits_per_sample = bits;
    a->bit_rate = bits * rate * channels;
    int num = 0, den = 0;
    // A block of 1024 at 22050 Hz mono reduces to 512/11025. The caller has ruled out a rate of 0,
    // so the divisor is at least 22050 / 22050 times the channel count and cannot be 0.
    ratio_reduce(&num, &den, block, int64_t{rate} * channels, INT32_MAX);
    // Replaces the 1/10 set in vmd_read_header, so that pictures and sound count in the same unit.
    container_stream_set_time_unit(vs, 33, num, den);
    container_stream_set_time_unit(as, 33, num, den);
    *step = num;
    return 0;
}

// Does not check for room: vmd_build_table must have grown the array beforehand.
void vmd_add_entry(VmdDemuxerState *st, int stream, int64_t position, uint32_t size, const uint8_t *record, int64_t pts) {
    VmdPacketEntry &e = st->packets[st->packet_count++];
    e.stream_index = stream;
    e.position = position;
    e.size = size;
    e.pts = pts;
    std::memcpy(e.record, record, VMD_RECORD);
}

int vmd_build_table(Container *c, VmdDemuxerState *st, int64_t step) {
    ByteStream *s = &c->byte_stream;
    const uint8_t *h = st->header;
    const uint32_t frames = load_le16(h + 6);
    const uint32_t sound_buffers = load_le16(h + 808);
    const int block_size = st->audio_stream_index >= 0 ? c->streams[st->audio_stream_index]->codec_session->block_align : 0;
    if (bytestream_seek(s, load_le32(h + 812), SEEK_SET) < 0) return ResultCode::Io;
    const uint64_t records = uint64_t{frames} * st->frames_per_block;
    if (records > VMD_MAX_RECORDS) {
        log_message(c, LogLevel::Error, "VMD table of %llu records is too large\n", static_cast<unsigned long long>(records));
        return -1;
    }
    // The extra byte keeps the request above zero when the header states no blocks.
    uint8_t *toc = static_cast<uint8_t *>(memory_alloc(size_t(frames) * VMD_TOC_ENTRY + 1));
    if (!toc) return ResultCode::NoMemory;
    const int64_t toc_position = bytestream_tell(s);
    if (bytestream_read_bytes(s, toc, int(frames * VMD_TOC_ENTRY)) != int(frames * VMD_TOC_ENTRY)) {
        memory_free(toc);
        return container_log_cut_short(c, "VMD block table", toc_position);
    }
    // Entries are added as records are read, so the table grows with the file.
    size_t room = 0;
    int64_t audio_pts = 0, video_pts = 0;
    int result = 0;
    for (uint32_t b = 0; b < frames && result == 0; b++) {
        // Bytes 2 to 5 of a block's entry say where its data starts. The records give only sizes,
        // so position is carried along from one record to the next.
        int64_t position = load_le32(toc + VMD_TOC_ENTRY * b + 2);
        for (uint32_t f = 0; f < st->frames_per_block; f++) {
            uint8_t record[VMD_RECORD];
            const int64_t record_position = bytestream_tell(s);
            if (bytestream_read_bytes(s, record, VMD_RECORD) != VMD_RECORD) {
                result = container_log_cut_short(c, "VMD frame record", record_position);
                break;
            }
            const uint32_t size = load_le32(record + 2);
            if (size == 0) continue;
            // The first sound record can add sound_buffers - 1 entries at once, so sound records
            // reserve for that case. With 2 entries so far and 5 buffers, need is 2 + 1 + 5 = 8
            // and room becomes 16.
            const size_t need = st->packet_count + 1 + (record[0] == VMD_AUDIO ? sound_buffers : 0);
            if (need > room) {
                room = need * 2;
                auto *grown = static_cast<VmdPacketEntry *>(memory_realloc(st->packets, room * sizeof(VmdPacketEntry)));
                if (!grown) {
                    result = ResultCode::NoMemory;
                    break;
                }
                st->packets = grown;
            }
            if (record[0] == VMD_VIDEO) {
                vmd_add_entry(st, st->video_stream_index, position, size, record, video_pts);
            } else if (record[0] == VMD_AUDIO && st->audio_stream_index >= 0) {
                // Once sound buffers have been added audio_pts is above 0, and each later sound
                // record becomes one entry.
                if (audio_pts) {
                    vmd_add_entry(st, st->audio_stream_index, position, size, record, audio_pts);
                    audio_pts += step;
                } else {
                    // The first sound record: silence mask, then the sound buffers ahead of play.
                    const int64_t here = bytestream_tell(s);
                    // The mask lies in the sound data, away from the records, so the place in the
                    // records is restored right after reading it.
                    if (bytestream_seek(s, position, SEEK_SET) < 0) {
                        result = ResultCode::Io;
                        break;
                    }
                    uint32_t mask = bytestream_read_u32le(s);
                    bytestream_seek(s, here, SEEK_SET);
                    log_message(c, LogLevel::Debug, "VMD silence mask 0x%08X over %u sound buffers\n", mask, sound_buffers);
                    int64_t at = position + 4;
                    // Comparing k + 1 ends the loop at once for 0 buffers, where sound_buffers - 1
                    // would wrap to 4294967295.
                    for (uint32_t k = 0; k + 1 < sound_buffers; k++) {
                        // The lowest mask bit speaks for the current buffer: set gives an entry of
                        // size 0, clear gives the block size rounded up to even, so 1023 becomes
                        // 1024.
                        const uint32_t chunk = mask & 1 ? 0 : uint32_t((block_size + 1) & ~1);
                        at += chunk;
                        vmd_add_entry(st, st->audio_stream_index, at, chunk, record, audio_pts);
                        audio_pts += step;
                        mask >>= 1;
                    }
                }
            }
            // Also runs for records that gave no entry, such as sound without a stream, since
            // their bytes still lie before the next record's data.
            position += size;
        }
        video_pts += step;
    }
    // The loops leave by break and not by return, so the block table is freed here after an error
    // too.
    memory_free(toc);
    st->current_packet = 0;
    return result;
}

int vmd_demuxer_close(Container *c) {
    auto *st = static_cast<VmdDemuxerState *>(c->format_state);
    memory_free(st->packets);
    st->packets = nullptr;
    return 0;
}

int vmd_read_header(Container *c) {
    auto *st = static_cast<VmdDemuxerState *>(c->format_state);
    ByteStream *s = &c->byte_stream;
    if (bytestream_seek(s, 0, SEEK_SET) < 0) return ResultCode::Io;
    if (bytestream_read_bytes(s, st->header, VMD_HEADER) != VMD_HEADER) return container_log_cut_short(c, "VMD header", 0);
    const uint8_t *h = st->header;
    st->audio_stream_index = -1;
    st->frames_per_block = load_le16(h + 18);
    ContainerStream *vs = container_add_stream(c, 0);
    if (!vs) return ResultCode::NoMemory;
    // Stays in force without sound: step is then 1, so blocks follow each other at ten a second.
    container_stream_set_time_unit(vs, 33, 1, 10);
    st->video_stream_index = vs->index;
    CodecSession *v = vs->codec_session;
    v->media_type = MediaType::Video;
    v->codec_id = CodecIdentifier::SierraVmdVideo;
    v->width = load_le16(h + 12);
    v->height = load_le16(h + 14);
    v->extra_data = static_cast<uint8_t *>(memory_alloc_zeroed(VMD_HEADER + PACKET_PADDING_SIZE));
    if (!v->extra_data) return ResultCode::NoMemory;
    std::memcpy(v->extra_data, h, VMD_HEADER);
    v->extra_data_size = VMD_HEADER;
    int64_t step = 1;
    st->sample_rate = load_le16(h + 804);
    if (st->sample_rate) {
        const int r = vmd_add_audio(c, st, vs, &step);
        if (r < 0) return r;
    }
    return vmd_build_table(c, st, step);
}

int vmd_demuxer_open(Container *c, const ContainerParameters *) {
    const int r = vmd_read_header(c);
    if (r < 0) vmd_demuxer_close(c);  // a failed open is not closed
    return r;
}

int vmd_demuxer_next_packet(Container *c, Packet *packet) {
    auto *st = static_cast<VmdDemuxerState *>(c->format_state);
    ByteStream *s = &c->byte_stream;
    if (st->current_packet >= st->packet_count) return ResultCode::Io;
    // Moves on before the read, so a packet that fails is passed over by the next call and not
    // tried again.
    const VmdPacketEntry &e = st->packets[st->current_packet++];
    if (bytestream_seek(s, e.position, SEEK_SET) < 0) return ResultCode::Io;
    // Leaves 16 bytes of headroom, so the size still fits an int with the record added.
    if (e.size > 0x7FFFFFFF - VMD_RECORD) return ResultCode::Invalid;
    int r = container_read_packet(c, packet, int(e.size), e.record[0] == VMD_VIDEO ? "video packet" : "sound packet");
    if (r < 0) return r;
    // The packet starts with the record: 1000 bytes of data make a packet of 1016.
    r = packet_prepend(packet, e.record, VMD_RECORD);
    if (r < 0) return r;
    packet->byte_position = e.position;
    packet->stream_number = e.stream_index;
    packet->pts = e.pts;
    log_message(c, LogLevel::Debug, "VMD %s packet of %d bytes at %lld\n", e.record[0] == VMD_VIDEO ? "video" : "audio",
                packet->payload_size, static_cast<long long>(e.pts));
    return 0;
}

}  // namespace

// clang-format off
Demuxer vmd_demuxer = {
    "vmd", "Sierra VMD", sizeof(VmdDemuxerState), vmd_demuxer_probe, vmd_demuxer_open, vmd_demuxer_next_packet,
    vmd_demuxer_close, nullptr, nullptr, 0, "vmd", 0, nullptr, nullptr, nullptr,
};
// clang-format on
