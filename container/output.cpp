/*
 * Picks a muxer by scoring the registered ones, then carries packets from the caller to it.
 * container_write_header checks the streams, calls the muxer and starts a fractional clock per
 * stream; each written packet then has its timestamps completed and checked against that clock. On
 * the interleaved path packets wait in the container's packet_queue, sorted by decoding time,
 * until they may leave. container_write_trailer drains that queue before the muxer ends its
 * output, and container_close_output closes the byte stream and frees what is left. The clock and
 * the private format state belong to the header step, so the header must come before packets.
 */
#include "container/output.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "codec/codec_session.h"
#include "codec/codec_util.h"
#include "codec/media_enums.h"
#include "container/format_registry.h"
#include "container/frame_number.h"
#include "container/read_frame.h"
#include "container/riff.h"
#include "util/log.h"
#include "util/mathematics.h"
#include "util/memory.h"
#include "util/timestamp.h"

// ------------------------------------------------------------ muxer choice

static ImageSequenceCodecLookup image_sequence_lookup = nullptr;

ImageSequenceCodecLookup muxer_set_image_sequence_lookup(ImageSequenceCodecLookup lookup) {
    ImageSequenceCodecLookup previous = image_sequence_lookup;
    image_sequence_lookup = lookup;
    return previous;
}

// Also 0 while no lookup is installed or without a file name, so callers fall back to their
// ordinary choice.
static int32_t image_sequence_codec(const char *file_name) {
    return image_sequence_lookup && file_name ? image_sequence_lookup(file_name) : 0;
}

// Entries longer than this are compared by their first characters only.
static constexpr size_t EXTENSION_ENTRY_MAX = 31;

// Walks the comma-separated list and compares whole entries ignoring case. For "JPEG" in
// "jpg,jpeg", the first entry has length 3 and differs, list moves past the comma, and "jpeg"
// matches.
static bool extension_listed(const char *extension, const char *list) {
    while (*list) {
        const char *end = std::strchr(list, ',');
        size_t length = end ? static_cast<size_t>(end - list) : std::strlen(list);
        char entry[EXTENSION_ENTRY_MAX + 1];
        size_t kept = std::min(length, EXTENSION_ENTRY_MAX);
        std::memcpy(entry, list, kept);
        entry[kept] = '\0';
        if (strcasecmp(entry, extension) == 0) return true;
        // The last entry has no comma behind it, so there is no next start to compute from end.
        if (!end) break;
        list = end + 1;
    }
    return false;
}

// The weights rank the evidence: a name match (100) outweighs MIME type and extension together (10
// + 5), and a MIME match outweighs an extension match. A muxer matching both MIME type and
// extension scores 15 and beats one matching the MIME type alone.
Muxer *muxer_guess(const char *short_name, const char *file_name, const char *mime_type) {
    // A numbered file name with a known image extension goes to the image-sequence muxer before
    // any scoring, but an explicit short name prevents this. The inner call passes no file name,
    // so it cannot come back here.
    if (!short_name && file_name && file_name_test_frame_number(file_name) && image_sequence_codec(file_name))
        return muxer_guess(MUXER_IMAGE_SEQUENCE_NAME, nullptr, nullptr);

    const char *extension = nullptr;
    if (file_name) {
        const char *dot = std::strrchr(file_name, '.');
        if (dot) extension = dot + 1;
    }
    Muxer *best = nullptr;
    int best_score = 0;
    for (Muxer *m = muxer_list_head; m; m = m->next) {
        int score = 0;
        if (short_name && m->name && std::strcmp(m->name, short_name) == 0) score += 100;
        if (mime_type && m->mime_type && std::strcmp(m->mime_type, mime_type) == 0) score += 10;
        if (extension && m->extensions && extension_listed(extension, m->extensions)) score += 5;
        // The strict comparison keeps the earlier muxer on a tie and never accepts a score of 0.
        if (score > best_score) {
            best_score = score;
            best = m;
        }
    }
    return best;
}

// The variant is looked up by name alone, so the file name and MIME type cannot pull in another
// muxer: for a muxer named "abc" only "abc_stream" will do. A muxer without a name is returned as
// found.
Muxer *muxer_guess_streaming(const char *short_name, const char *file_name, const char *mime_type) {
    Muxer *found = muxer_guess(short_name, file_name, mime_type);
    if (!found || !found->name) return found;
    char name[64];
    std::snprintf(name, sizeof name, MUXER_STREAMING_NAME_PATTERN, found->name);
    Muxer *streaming = muxer_guess(name, nullptr, nullptr);
    return streaming ? streaming : found;
}

int32_t muxer_choose_default_codec(const Muxer *muxer, const char *, const char *file_name, const char *,
                                   int32_t media_type) {
    if (!muxer) return 0;
    if (media_type == MediaType::Audio) return muxer->audio_codec;
    if (media_type != MediaType::Video) return 0;
    if (muxer->name && (std::strcmp(muxer->name, MUXER_IMAGE_SEQUENCE_NAME) == 0 ||
                        std::strcmp(muxer->name, MUXER_IMAGE_SEQUENCE_PIPE_NAME) == 0)) {
        // One image-sequence muxer serves many picture codecs, so the file's extension decides
        // first; an unknown extension leaves the muxer's own default.
        int32_t id = image_sequence_codec(file_name);
        if (id) return id;
    }
    return muxer->video_codec;
}

// ------------------------------------------------------------------ header

// Streams in use; a corrupted count never walks past the table.
static uint32_t used_streams(const Container *c) { return std::min<uint32_t>(c->stream_count, CONTAINER_MAX_STREAMS); }

// A non-null result guarantees that the stream number is in range and that the stream and its
// codec session exist. Later code indexes c->streams with the packet's number and relies on this
// check having been made.
static ContainerStream *packet_stream(Container *c, const Packet *packet) {
    int32_t n = packet->stream_number;
    if (n < 0 || static_cast<uint32_t>(n) >= used_streams(c) || !c->streams[n] || !c->streams[n]->codec_session) {
        log_message(c, LogLevel::Error, "packet for stream %d, but the output has %u streams\n", n, c->stream_count);
        return nullptr;
    }
    return c->streams[n];
}

// Keeps a state that already exists, so what configure stored there survives until
// container_write_header calls this again. A muxer with a state_size of 0 or less runs without
// one.
static int alloc_format_state(Container *c) {
    if (c->format_state || c->muxer->state_size <= 0) return 0;
    c->format_state = memory_alloc_zeroed(static_cast<size_t>(c->muxer->state_size));
    return c->format_state ? 0 : ResultCode::NoMemory;
}

int container_set_output_parameters(Container *c, const ContainerParameters *parameters) {
    if (!c->muxer) return ResultCode::Invalid;
    // A second call starts the private state afresh rather than leaking it.
    memory_free_and_clear(&c->format_state);
    int r = alloc_format_state(c);
    if (r < 0) return r;
    if (c->muxer->configure) {
        r = c->muxer->configure(c, parameters);
        if (r < 0) return r;
    }
    return 0;
}

// All streams are checked before the muxer is called, so a bad stream is refused before
// write_header has run. The clocks come last because they read time_unit, which the header routine
// may still set.
int container_write_header(Container *c) {
    if (!c->muxer) return ResultCode::Invalid;
    const uint32_t count = used_streams(c);
    for (uint32_t i = 0; i < count; i++) {
        ContainerStream *st = c->streams[i];
        if (!st || !st->codec_session) return ResultCode::Invalid;
        CodecSession *cs = st->codec_session;
        if (cs->media_type == MediaType::Video) {
            if (cs->time_base.num <= 0 || cs->time_base.den <= 0) {
                log_message(c, LogLevel::Error, "stream %u: the video time base %d/%d is not valid\n", i,
                            cs->time_base.num, cs->time_base.den);
                return -1;
            }
            if (cs->width <= 0 || cs->height <= 0) {
                log_message(c, LogLevel::Error, "stream %u: the picture size %dx%d is not valid\n", i, cs->width,
                            cs->height);
                return -1;
            }
        } else if (cs->media_type == MediaType::Audio) {
            if (cs->sample_rate <= 0) {
                log_message(c, LogLevel::Error, "stream %u: the sample rate %d is not valid\n", i, cs->sample_rate);
                return -1;
            }
        }
        // Only a tag of 0 is filled in; one chosen by the caller stays.
        if (c->muxer->codec_tags && cs->codec_tag == 0)
            cs->codec_tag = codec_tag_find_tag_in_lists(c->muxer->codec_tags, cs->codec_id);
    }

    int r = alloc_format_state(c);
    if (r < 0) return r;
    if (c->muxer->write_header) {
        r = c->muxer->write_header(c);
        if (r < 0) return r;
    }

    for (uint32_t i = 0; i < count; i++) {
        ContainerStream *st = c->streams[i];
        const CodecSession *cs = st->codec_session;
        int64_t rate;
        if (cs->media_type == MediaType::Video)
            rate = cs->time_base.den;
        else if (cs->media_type == MediaType::Audio)
            rate = cs->sample_rate;
        else
            continue;
        // The clock counts in time units, with a fraction over this divisor. Video at 1/25 with a
        // time unit of 1/1000 gets 25 * 1 = 25; each frame later adds 1 * 1000, and 1000 / 25 is
        // 40 units.
        int64_t divisor = rate * st->time_unit.num;
        if (divisor <= 0) return ResultCode::Invalid;
        st->pts_whole = 0;
        // Starting at half a unit makes the whole part round to nearest instead of down.
        st->pts_remainder = divisor / 2;
        st->pts_divisor = divisor;
    }
    return 0;
}

// ---------------------------------------------------------- packet clock

// Samples in an audio packet as the read path counts them; -1 when unknown.
static int64_t audio_frame_samples(const CodecSession *cs, int payload_size) {
    if (cs->samples_per_frame > 1) return cs->samples_per_frame;
    int bits = codec_id_get_sample_bits(cs->codec_id);
    // Codecs with a fixed sample width give an exact count: 4096 bytes of 16-bit stereo are 4096 *
    // 8 / (16 * 2) = 1024 samples.
    if (bits > 0) {
        if (cs->channels == 0) return -1;
        return int64_t{payload_size} * 8 / (int64_t{bits} * cs->channels);
    }
    if (cs->bit_rate == 0) return -1;
    // Otherwise the count is estimated from the bit rate: 417 bytes at 44100 Hz and 128000 bit/s
    // give 1149. The product can exceed 64 bits, hence the wider type.
    __int128 samples = static_cast<__int128>(payload_size) * cs->sample_rate * 8 / cs->bit_rate;
    return static_cast<int64_t>(std::clamp<__int128>(samples, INT64_MIN, INT32_MAX));
}

// Adds as unsigned because signed overflow is undefined; extreme timestamps wrap around instead.
static int64_t wrapping_add(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// Adds increment to the fraction and carries full units into pts_whole, leaving the remainder from
// 0 to divisor - 1. The divisor must be positive, which the caller checks.
static void advance_clock(ContainerStream *st, int64_t increment) {
    const int64_t divisor = st->pts_divisor;
    int64_t r = st->pts_remainder + increment;
    if (r < 0) {
        st->pts_whole = wrapping_add(st->pts_whole, r / divisor);
        r %= divisor;
        // Division truncates towards zero, so a negative remainder borrows one more unit: -7 over
        // 5 gives -1 and -2, which becomes -2 and 3.
        if (r < 0) {
            st->pts_whole = wrapping_add(st->pts_whole, -1);
            r += divisor;
        }
    } else if (r >= divisor) {
        st->pts_whole = wrapping_add(st->pts_whole, r / divisor);
        r %= divisor;
    }
    st->pts_remainder = r;
}

// The steps depend on each other: the duration feeds the guessed reorder times, those give dts,
// and only a dts that passes the checks moves the clock. A refused packet leaves current_dts and
// the clock alone, though its pts may already sit in reorder_pts.
int container_fix_write_timestamps(ContainerStream *st, Packet *pkt) {
    const CodecSession *cs = st->codec_session;
    int delay = cs->has_reordered_frames;
    if (cs->max_consecutive_b_frames && delay < 1) delay = 1;
    // The limit also bounds the indexes into reorder_pts, which run from 0 to delay.
    delay = std::clamp(delay, 0, READ_MAX_REORDER_DELAY);

    if (pkt->duration == 0) container_fill_packet_duration(st, nullptr, pkt);

    // Without reordering both times come from the clock, which stands where the previous packet
    // ended. A pts of 0 counts as missing here when dts is missing too.
    if ((pkt->pts == 0 || pkt->pts == TIMESTAMP_NONE) && pkt->dts == TIMESTAMP_NONE && delay == 0)
        pkt->pts = pkt->dts = st->pts_whole;

    // Derives dts as the smallest of the last delay + 1 presentation times. With delay 1 and
    // duration 40, pts 0, 120, 40, 80 yield dts -40, 0, 40, 80: increasing, and never after the
    // pts. Empty slots are first filled with times before zero, here -40. The other slots are
    // already sorted, so one pass of swaps puts the new pts in place.
    if (pkt->pts != TIMESTAMP_NONE && pkt->dts == TIMESTAMP_NONE) {
        int64_t *reorder = st->reorder_pts;
        reorder[0] = pkt->pts;
        for (int i = 1; i <= delay && reorder[i] == TIMESTAMP_NONE; i++)
            reorder[i] = int64_t{i - delay - 1} * pkt->duration;
        for (int i = 0; i < delay && reorder[i] > reorder[i + 1]; i++) std::swap(reorder[i], reorder[i + 1]);
        pkt->dts = reorder[0];
    }

    // Nothing can be checked or clocked without a decoding time; the clock
    // keeps its value rather than taking "none" into its arithmetic.
    if (pkt->dts == TIMESTAMP_NONE) {
        log_message(nullptr, LogLevel::Error, "stream %d: packet without a decoding timestamp\n", st->index);
        return -1;
    }
    // Equal times are refused as well as falling ones.
    if (st->current_dts != 0 && st->current_dts != TIMESTAMP_NONE && pkt->dts <= st->current_dts) {
        log_message(nullptr, LogLevel::Error, "decoding timestamps do not increase: %lld, then %lld\n",
                    static_cast<long long>(st->current_dts), static_cast<long long>(pkt->dts));
        return -1;
    }
    if (pkt->pts != TIMESTAMP_NONE && pkt->pts < pkt->dts) {
        log_message(nullptr, LogLevel::Error, "presentation timestamp before the decoding timestamp\n");
        return -1;
    }

    st->current_dts = pkt->dts;
    // The clock restarts from the packet's real dts, so a caller's own timestamps correct it and
    // the advance below predicts the next packet.
    st->pts_whole = pkt->dts;

    // A stream whose header gave it no clock does not advance.
    if (st->pts_divisor <= 0) return 0;
    if (cs->media_type == MediaType::Video) {
        advance_clock(st, int64_t{cs->time_base.num} * st->time_unit.den);
    } else if (cs->media_type == MediaType::Audio) {
        int64_t samples = audio_frame_samples(cs, pkt->payload_size);
        // An empty audio packet at the very start takes no time, even for a codec with a fixed
        // frame size.
        bool at_start = st->pts_whole == 0 && st->pts_remainder == st->pts_divisor / 2;
        if (samples > 0 && !(pkt->payload_size == 0 && at_start))
            advance_clock(st, std::min<int64_t>(samples, INT32_MAX) * st->time_unit.den);
    }
    return 0;
}

// ------------------------------------------------------------ interleaving

// Decoding time of a queued packet compared across time units, exactly.
static bool later_than(const Container *c, const Packet &a, const Packet &b) {
    Ratio ua = c->streams[a.stream_number]->time_unit;
    Ratio ub = c->streams[b.stream_number]->time_unit;
    // Cross-multiplying avoids division and rounding: dts 40 at 1/1000 against 1800 at 1/90000
    // compares 3600000 with 1800000, so the first is later. The products can exceed 64 bits.
    __int128 ta = static_cast<__int128>(a.dts) * ua.num * ub.den;
    __int128 tb = static_cast<__int128>(b.dts) * ub.num * ua.den;
    return ta > tb;
}

int container_interleave_by_dts(Container *c, Packet *out, Packet *in, int flush) {
    if (in) {
        // Checked before queueing, because sorting looks up the time unit of each queued packet's
        // stream.
        if (!packet_stream(c, in)) return ResultCode::Invalid;
        // With one stream and nothing queued the packet leaves at once: hand it
        // straight back instead of copying a payload it does not own (a whole
        // raw picture per packet when decoding to raw video).
        if (c->stream_count == 1 && !c->packet_queue) {
            *out = *in;
            // Ownership moves to out; leaving the routine on in as well would free the payload
            // twice.
            if (in->release == packet_free_payload) in->release = nullptr;
            return 1;
        }
        auto *node = static_cast<PacketListNode *>(memory_alloc_zeroed(sizeof(PacketListNode)));
        if (!node) return ResultCode::NoMemory;
        node->packet = *in;
        if (in->release == packet_free_payload) {
            in->release = nullptr;
        } else {
            // A lent payload may be reused by its owner before this packet's turn comes, so the
            // queue keeps its own copy.
            int r = packet_make_payload_owned(&node->packet);
            if (r < 0) {
                memory_free(node);
                return r;
            }
        }
        // The new packet goes behind those with an equal time, so ties keep their order of
        // arrival.
        PacketListNode **link = &c->packet_queue;
        while (*link && !later_than(c, (*link)->packet, node->packet)) link = &(*link)->next;
        node->next = *link;
        *link = node;
    }

    // Counts distinct streams, not packets. Once each stream has a packet queued, and since times
    // within a stream increase, nothing earlier than the head can still arrive. Flushing skips
    // that wait because no more input follows.
    bool waiting[CONTAINER_MAX_STREAMS] = {};
    uint32_t streams_waiting = 0;
    for (PacketListNode *n = c->packet_queue; n; n = n->next) {
        int32_t s = n->packet.stream_number;
        if (s >= 0 && s < CONTAINER_MAX_STREAMS && !waiting[s]) {
            waiting[s] = true;
            streams_waiting++;
        }
    }
    if (c->packet_queue && (streams_waiting == c->stream_count || flush)) {
        PacketListNode *first = c->packet_queue;
        *out = first->packet;
        c->packet_queue = first->next;
        memory_free(first);
        return 1;
    }
    packet_init(out);
    return 0;
}

// ----------------------------------------------------------------- writing

static void mask_timestamps(const Container *c, Packet *pkt) {
    int bits = c->streams[pkt->stream_number]->timestamp_bits;
    // 64 bits and more keep every bit; a stream without a width is left as it is.
    if (bits <= 0 || bits >= 64) return;
    // Timestamps are cut to the stream's width only just before the muxer sees them; the order
    // check and the queue need the full values, since cut ones wrap around.
    int64_t mask = timestamp_wrap_mask(bits);
    if (pkt->pts != TIMESTAMP_NONE) pkt->pts &= mask;
    if (pkt->dts != TIMESTAMP_NONE) pkt->dts &= mask;
}

// A muxer's own routine must keep the default's result convention: positive with a packet in out,
// 0 for none yet, negative on error. The loops below stop on it.
static int interleave(Container *c, Packet *out, Packet *in, int flush) {
    return c->muxer->interleave ? c->muxer->interleave(c, out, in, flush)
                                : container_interleave_by_dts(c, out, in, flush);
}

// Hands one released packet to the muxer and gives it back. 0, the muxer's
// negative result, or the byte stream's sticky error.
static int write_released(Container *c, Packet *out) {
    // A muxer's own interleaver may hand back anything; the table is indexed below.
    if (!packet_stream(c, out)) {
        packet_release(out);
        return ResultCode::Invalid;
    }
    mask_timestamps(c, out);
    int r = c->muxer->write_packet ? c->muxer->write_packet(c, out) : 0;
    // Released before the result is looked at, so a failed write does not leak the payload.
    packet_release(out);
    if (r < 0) return r;
    return bytestream_get_error(&c->byte_stream);
}

int container_write_interleaved(Container *c, Packet *pkt) {
    if (!c->muxer) return ResultCode::Invalid;
    ContainerStream *st = packet_stream(c, pkt);
    if (!st) return ResultCode::Invalid;
    // Empty audio packets are accepted and dropped before they can touch the clock.
    if (st->codec_session->media_type == MediaType::Audio && pkt->payload_size == 0) return 0;

    int r = container_fix_write_timestamps(st, pkt);
    // Muxers flagged NoTimestamps tolerate times out of order, but a packet without dts is refused
    // even there, as the queue could not place it.
    if ((r < 0 && !(c->muxer->flags & FormatFlag::NoTimestamps)) || pkt->dts == TIMESTAMP_NONE) return -1;

    Packet *in = pkt;
    // The packet is handed in once; further rounds only collect what it set free. With 0, 40 and
    // 80 queued for one stream, a 60 from the only other stream, in the same time unit, releases
    // 0, 40 and 60, and 80 stays.
    for (;;) {
        Packet out;
        r = interleave(c, &out, in, 0);
        in = nullptr;
        if (r <= 0) return r;
        r = write_released(c, &out);
        if (r < 0) return r;
    }
}

int container_write_packet(Container *c, Packet *pkt) {
    if (!c->muxer) return ResultCode::Invalid;
    ContainerStream *st = packet_stream(c, pkt);
    if (!st) return ResultCode::Invalid;
    int r = container_fix_write_timestamps(st, pkt);
    if (r < 0 && !(c->muxer->flags & FormatFlag::NoTimestamps)) return r;
    // Changes the caller's packet in place, so its timestamps come back cut to the stream's width.
    mask_timestamps(c, pkt);
    r = c->muxer->write_packet ? c->muxer->write_packet(c, pkt) : 0;
    if (r != 0) return r;
    return bytestream_get_error(&c->byte_stream);
}

// The muxer must be set; callers check that first.
static bool has_open_byte_stream(const Container *c) {
    return !(c->muxer->flags & FormatFlag::NoFile) && c->byte_stream.buffer && c->byte_stream.writing;
}

// Pointers are cleared as they are freed, so closing after the trailer finds nothing left to free.
static void free_format_states(Container *c) {
    for (uint32_t i = 0, count = used_streams(c); i < count; i++)
        if (c->streams[i]) memory_free_and_clear(&c->streams[i]->format_state);
    memory_free_and_clear(&c->format_state);
}

// Each round flushes one packet; only when the queue is empty does the muxer write its trailer. An
// error while draining skips the trailer. The format states are freed after the loop on success
// and failure alike, since write_trailer may still use them.
int container_write_trailer(Container *c) {
    if (!c->muxer) return ResultCode::Invalid;
    int result;
    for (;;) {
        Packet out;
        int r = interleave(c, &out, nullptr, 1);
        if (r < 0) {
            result = r;
            break;
        }
        if (r == 0) {
            result = c->muxer->write_trailer ? c->muxer->write_trailer(c) : 0;
            if (result == 0) {
                // The last buffered bytes go out here, so that a failing
                // final write is this call's result and not only the close's.
                if (has_open_byte_stream(c)) bytestream_flush(&c->byte_stream);
                result = bytestream_get_error(&c->byte_stream);
            }
            break;
        }
        r = write_released(c, &out);
        if (r < 0) {
            result = r;
            break;
        }
    }
    free_format_states(c);
    return result;
}

int container_close_output(Container *c) {
    if (!c) return 0;
    int r = 0;
    // The byte stream is a member of the container, so it is closed, and its result kept, before
    // the container is freed.
    if (c->muxer && has_open_byte_stream(c)) r = bytestream_close(&c->byte_stream);
    free_format_states(c);
    container_free(c);
    return r;
}
