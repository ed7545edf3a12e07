// Wing Commander III movies: an IFF FORM "MOVE" of even-sized big-endian
// chunks. The header chunks bring the size, title and palettes; SHOT picks
// the palette the following "VGA " pictures are drawn with.
#include <cstdio>
#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "container/bytestream.h"
#include "formats/game_formats.h"
#include "util/byte_order.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

// Reads a movie as one video and one audio stream. Opening walks the header chunks up to the first
// BRCH, collecting picture size, title and palettes, then creates both streams. Each packet
// request walks on from there: a SHOT copies a stored palette into the PaletteUpdate that the
// video codec session points to, and the next picture or sound chunk goes out as a packet. Both
// streams share one clock, which only sound chunks advance.
constexpr int WC3_PALETTE_SIZE = 768;
constexpr uint32_t WC3_MAX_PALETTES = 5592404;  // count * 768 stays below 2^32
constexpr int WC3_AUDIO_STEP = 6000;           // one audio chunk per 1/15 s
// Also the size of the stack buffer that a TEXT chunk is read into.
constexpr int WC3_MAX_TEXT = 1024;
constexpr int WC3_CLOCK = 90000;

// Being constexpr, the result can be a case label. The parameter type admits only four characters
// and a terminator.
constexpr uint32_t tag(const char (&t)[5]) { return fourcc_be(t); }

// Only the first palettes_read palettes can be used; palette_count is just the ceiling for further
// PALT chunks. The state owns the palettes memory, which wc3_demuxer_close frees.
struct Wc3DemuxerState {
    int32_t width;
    int32_t height;
    uint8_t *palettes;       // palettes_read * 768 bytes, 8-bit components
    uint32_t palette_count;  // as the header states
    uint32_t palettes_read;
    // In 1/90000 s: the time of the next sound chunk and of the pictures that come before it.
    int64_t pts;
    int32_t video_stream_index;
    int32_t audio_stream_index;
    // The video codec session holds a pointer to this, so it must stay in place while that session
    // is in use.
    PaletteUpdate palette;
};

struct Wc3Chunk {
    uint32_t tag;
    uint32_t size;  // rounded up to even
};

// Leaves the stream at the chunk's data. The pad byte of an odd size is counted in: 5 becomes 6,
// while 6 stays 6. Fewer than 8 bytes give false, which is how the callers meet the end of the
// file.
bool wc3_read_chunk(ByteStream *s, Wc3Chunk *chunk) {
    uint8_t h[8];
    if (bytestream_read_bytes(s, h, 8) != 8) return false;
    chunk->tag = load_be32(h);
    chunk->size = (load_be32(h + 4) + 1) & ~1u;
    return true;
}

// The file keeps 6-bit VGA components; rotating a byte left by two places
// turns them into 8-bit ones and keeps the two top bits of larger bytes.
uint8_t wc3_palette_component(uint8_t v) { return static_cast<uint8_t>(v << 2 | v >> 6); }

int wc3_demuxer_probe(const ProbeBuffer *probe) {
    if (!probe->data || probe->size < 12) return 0;
    return std::memcmp(probe->data, "FORM", 4) == 0 && std::memcmp(probe->data + 8, "MOVE", 4) == 0 ? 100 : 0;
}

// An unknown tag ends the reading, in the header and among the packets alike, rather than being
// skipped. Tags are loaded big-endian, so the top byte is the first character.
int wc3_unknown_chunk(Container *c, uint32_t t) {
    log_message(c, LogLevel::Error, "WC3 movie chunk %c%c%c%c (0x%08X) is not known\n", int(t >> 24 & 0xFF),
                int(t >> 16 & 0xFF), int(t >> 8 & 0xFF), int(t & 0xFF), t);
    return ResultCode::Invalid;
}

// Appends one palette to the array. The caller has already checked that the chunk holds 768 bytes.
int wc3_read_palette(Container *c, Wc3DemuxerState *st) {
    if (st->palettes_read >= st->palette_count) {
        log_message(c, LogLevel::Error, "WC3 movie has more palettes than it announced\n");
        return ResultCode::Invalid;
    }
    // Grown as palettes arrive: the stated count alone proves nothing.
    auto *grown = static_cast<uint8_t *>(
        memory_realloc(st->palettes, size_t(st->palettes_read + 1) * WC3_PALETTE_SIZE));
    if (!grown) return ResultCode::NoMemory;
    st->palettes = grown;
    uint8_t *p = grown + size_t(st->palettes_read) * WC3_PALETTE_SIZE;
    if (bytestream_read_bytes(&c->byte_stream, p, WC3_PALETTE_SIZE) != WC3_PALETTE_SIZE) return ResultCode::Io;
    // The highest 6-bit value, 63 (0x3F), becomes 0xFC, or 252.
    for (int i = 0; i < WC3_PALETTE_SIZE; i++) p[i] = wc3_palette_component(p[i]);
    // Counted only when read whole and converted, so a SHOT cannot select a palette that is partly
    // filled.
    st->palettes_read++;
    return 0;
}

// May leave the stream anywhere in the chunk, since wc3_read_header seeks to its end afterwards.
// The numbers inside the chunks are little-endian, unlike the chunk sizes.
int wc3_read_header_chunk(Container *c, Wc3DemuxerState *st, const Wc3Chunk &chunk) {
    ByteStream *s = &c->byte_stream;
    switch (chunk.tag) {
        case tag("SOND"):
        case tag("INDX"): return 0;
        case tag("SIZE"): {
            uint8_t d[8];
            if (chunk.size < 8 || bytestream_read_bytes(s, d, 8) != 8) return ResultCode::Io;
            st->width = int32_t(load_le32(d));
            st->height = int32_t(load_le32(d + 4));
            return 0;
        }
        case tag("BNAM"): {
            // One byte is kept for the terminator, so a longer title is cut.
            const int n = chunk.size < sizeof c->title - 1 ? int(chunk.size) : int(sizeof c->title - 1);
            const int got = bytestream_read_bytes(s, reinterpret_cast<uint8_t *>(c->title), n);
            // A failed or empty read leaves an empty title and does not fail the open.
            c->title[got > 0 ? got : 0] = 0;
            return 0;
        }
        case tag("_PC_"): {
            uint8_t d[12];
            if (chunk.size < 12 || bytestream_read_bytes(s, d, 12) != 12) return ResultCode::Io;
            const uint32_t count = load_le32(d + 8);
            // An excessive count becomes 0, so that the next PALT chunk is refused.
            st->palette_count = count > WC3_MAX_PALETTES ? 0 : count;
            return 0;
        }
        case tag("PALT"): return chunk.size < WC3_PALETTE_SIZE ? ResultCode::Invalid : wc3_read_palette(c, st);
        default: return wc3_unknown_chunk(c, chunk.tag);
    }
}

int wc3_read_header(Container *c) {
    auto *st = static_cast<Wc3DemuxerState *>(c->format_state);
    ByteStream *s = &c->byte_stream;
    // This picture size holds unless a SIZE chunk replaces it.
    st->width = 320;
    st->height = 165;
    // The FORM tag, the form's size and the MOVE tag, which are not checked again here.
    bytestream_skip(s, 12);
    for (;;) {
        Wc3Chunk chunk;
        if (!wc3_read_chunk(s, &chunk)) return ResultCode::Io;
        // BRCH ends the header. Its size is not used: the next chunk header is read directly after
        // these 8 bytes.
        if (chunk.tag == tag("BRCH")) break;
        // Computed before the handler moves the stream, and in 64 bits so that a large chunk size
        // cannot overflow it.
        const int64_t end = bytestream_tell(s) + chunk.size;
        const int r = wc3_read_header_chunk(c, st, chunk);
        if (r < 0) return r;
        // Whatever a chunk holds beyond the fields read is passed over.
        if (bytestream_seek(s, end, SEEK_SET) < 0) return ResultCode::Io;
    }
    // SIZE fields above 0x7FFFFFFF have turned negative in the cast to int32_t, and are caught
    // here too.
    if (st->width <= 0 || st->height <= 0 || st->width > 4096 || st->height > 4096) {
        log_message(c, LogLevel::Error, "WC3 movie picture size %dx%d is not usable\n", st->width, st->height);
        return ResultCode::Invalid;
    }
    ContainerStream *vs = container_add_stream(c, 0);
    if (!vs) return ResultCode::NoMemory;
    container_stream_set_time_unit(vs, 33, 1, WC3_CLOCK);
    st->video_stream_index = vs->index;
    CodecSession *v = vs->codec_session;
    v->media_type = MediaType::Video;
    v->codec_id = CodecIdentifier::XanWingCommander3;
    v->width = st->width;
    v->height = st->height;
    v->palette_control = &st->palette;
    // 90000 / 6000 = 15 pictures per second, one for each step of the clock.
    vs->base_frame_rate = Ratio{WC3_CLOCK / WC3_AUDIO_STEP, 1};
    // Made whether or not the movie has sound, as the header chunks read do not tell.
    ContainerStream *as = container_add_stream(c, 0);
    if (!as) return ResultCode::NoMemory;
    container_stream_set_time_unit(as, 33, 1, WC3_CLOCK);
    st->audio_stream_index = as->index;
    CodecSession *a = as->codec_session;
    a->media_type = MediaType::Audio;
    a->codec_tag = 1;
    a->codec_id = CodecIdentifier::Pcm16Le;
    a->channels = 1;
    a->bits_per_sample = 16;
    a->sample_rate = 22050;
    // 22050 samples * 16 bits * 1 channel.
    a->bit_rate = 352800;
    a->block_align = 16;
    return 0;
}

int wc3_demuxer_close(Container *c) {
    auto *st = static_cast<Wc3DemuxerState *>(c->format_state);
    memory_free(st->palettes);
    // Cleared so that another call cannot free the same memory twice.
    st->palettes = nullptr;
    return 0;
}

// A failed open is not closed: what the header read goes here.
int wc3_demuxer_open(Container *c, const ContainerParameters *) {
    const int r = wc3_read_header(c);
    if (r < 0) wc3_demuxer_close(c);
    return r;
}

int wc3_select_palette(Container *c, Wc3DemuxerState *st) {
    uint8_t d[4];
    if (bytestream_read_bytes(&c->byte_stream, d, 4) != 4) return ResultCode::Io;
    const uint32_t number = load_le32(d);
    // Compared with the palettes actually read, not the announced count, which may be higher. With
    // none read, every number is refused before the array is touched.
    if (number >= st->palettes_read) {
        log_message(c, LogLevel::Error, "WC3 movie shot asks for palette %u of %u\n", number, st->palettes_read);
        return ResultCode::Invalid;
    }
    const uint8_t *p = st->palettes + size_t(number) * WC3_PALETTE_SIZE;
    // Packs each three bytes as 0xRRGGBB: 252, 0, 128 becomes 0xFC0080.
    for (int i = 0; i < 256; i++)
        st->palette.palette[i] = uint32_t(p[3 * i]) << 16 | uint32_t(p[3 * i + 1]) << 8 | p[3 * i + 2];
    st->palette.palette_changed = 1;
    return 0;
}

// Subtitles: three strings, each after a length byte. Only logged.
void wc3_log_text(Container *c, const uint8_t *text, int size) {
    log_message(c, LogLevel::Debug, "WC3 movie subtitle:\n");
    int at = 0;
    // Needs at least one byte after the length byte, so text + start stays inside the buffer.
    for (int i = 0; i < 3 && at + 1 < size; i++) {
        const int length = text[at];
        const int start = at + 1;
        // A length running past the end is clipped: with 10 bytes in all, a first length of 20
        // shows 9. The position then lies beyond size, which ends the loop.
        const int shown = start + length <= size ? length : size - start;
        log_message(c, LogLevel::Debug, "  %.*s\n", shown, reinterpret_cast<const char *>(text + start));
        at = start + length;
    }
}

// Walks chunks until a picture or sound chunk yields a packet. A picture takes the clock as it
// stands; a sound chunk takes it and then moves it on. The order picture, sound, picture thus gets
// the times 0, 0 and 6000.
int wc3_demuxer_next_packet(Container *c, Packet *packet) {
    auto *st = static_cast<Wc3DemuxerState *>(c->format_state);
    ByteStream *s = &c->byte_stream;
    for (;;) {
        Wc3Chunk chunk;
        if (!wc3_read_chunk(s, &chunk)) return ResultCode::Io;
        const int64_t end = bytestream_tell(s) + chunk.size;
        switch (chunk.tag) {
            // This continues the outer loop past the seek below, so the next header is read
            // straight after this one, as at the end of the movie's header.
            case tag("BRCH"): continue;
            case tag("SHOT"): {
                const int r = wc3_select_palette(c, st);
                if (r < 0) return r;
                break;
            }
            case tag("VGA "):
            case tag("AUDI"): {
                const bool audio = chunk.tag == tag("AUDI");
                // Packet sizes are int; a larger value would not survive the cast below.
                if (chunk.size > 0x7FFFFFFF) return ResultCode::Invalid;
                const int size = int(chunk.size);
                const int r = packet_read_exact(s, packet, size);
                if (r < 0) return ResultCode::Io;
                packet->stream_number = audio ? st->audio_stream_index : st->video_stream_index;
                packet->pts = st->pts;
                if (audio) st->pts += WC3_AUDIO_STEP;
                // The exact read has already brought the stream to the chunk's end, so no seek is
                // needed.
                return 0;
            }
            case tag("TEXT"): {
                if (chunk.size <= WC3_MAX_TEXT) {
                    uint8_t text[WC3_MAX_TEXT];
                    const int got = bytestream_read_bytes(s, text, int(chunk.size));
                    if (got > 0) wc3_log_text(c, text, got);
                }
                break;  // a longer one is passed over
            }
            default: return wc3_unknown_chunk(c, chunk.tag);
        }
        // Reached after SHOT and TEXT, whose reads may have stopped short of the chunk's end.
        if (bytestream_seek(s, end, SEEK_SET) < 0) return ResultCode::Io;
    }
}

}  // namespace

// clang-format off
Demuxer wc3_demuxer = {
    "wc3movie", "Wing Commander III movie", sizeof(Wc3DemuxerState), wc3_demuxer_probe, wc3_demuxer_open,
    wc3_demuxer_next_packet, wc3_demuxer_close, nullptr, nullptr, 0, "mve", 0, nullptr, nullptr, nullptr,
};
// clang-format on
