/*
 * Turns the packets of a demuxer into frames with usable times. container_read_frame_internal
 * keeps one pending packet in the container, hands it on whole or lets the stream's parser cut it
 * into frames, and passes each result through container_fix_read_timestamps, which fills in
 * durations, missing times and key flags from clocks kept in the stream. These clocks advance with
 * every frame, so frames must pass in stream order and once each. container_read_frame sits on top
 * and, when presentation times are to be generated, queues frames until a later one supplies the
 * time. After a jump in the input, container_flush_read_state has to drop all this state.
 */
#include "container/read_frame.h"

#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/codec_util.h"
#include "codec/media_enums.h"
#include "codec/parser.h"
#include "container/chunk_read.h"
#include "container/seek.h"
#include "util/log.h"
#include "util/mathematics.h"
#include "util/memory.h"
#include "util/timestamp.h"

namespace {

// Video codings whose every frame is a key frame, for identifiers 8..70.
constexpr int32_t INTRA_ONLY_FIRST = CodecIdentifier::Mjpeg;
constexpr int32_t INTRA_ONLY_LAST = CodecIdentifier::Zlvhuff;
constexpr int32_t INTRA_ONLY_IDS[] = {
    CodecIdentifier::Mjpeg,        CodecIdentifier::MjpegB,
    CodecIdentifier::LosslessJpeg, CodecIdentifier::Sp5x,
    CodecIdentifier::JpegLs,       CodecIdentifier::RawVideo,
    CodecIdentifier::DvVideo,      CodecIdentifier::HuffYuv,
    CodecIdentifier::CreativeYuv,  CodecIdentifier::AsusV1,
    CodecIdentifier::AsusV2,       CodecIdentifier::Vcr1,
    CodecIdentifier::Cljr,         CodecIdentifier::PlayStationMdec,
    CodecIdentifier::PlanarRgb,    CodecIdentifier::LclMszh,
    CodecIdentifier::LclZlib,      CodecIdentifier::QuickDraw,
    CodecIdentifier::VideoXl,      CodecIdentifier::Png,
    CodecIdentifier::Ppm,          CodecIdentifier::Pbm,
    CodecIdentifier::Pgm,          CodecIdentifier::PgmYuv,
    CodecIdentifier::Pam,          CodecIdentifier::Zlvhuff,
};

// Built at compile time from the list above. An identifier outside FIRST..LAST would index past
// the array, which a constant expression turns into a build error.
struct IntraOnlyTable {
    bool entry[INTRA_ONLY_LAST - INTRA_ONLY_FIRST + 1] = {};
    constexpr IntraOnlyTable() {
        for (int32_t id : INTRA_ONLY_IDS) entry[id - INTRA_ONLY_FIRST] = true;
    }
};
constexpr IntraOnlyTable intra_only_table;
// Identifiers 8 to 70 inclusive make 70 - 8 + 1 = 63 entries; renumbering that changes the span
// stops the build here.
static_assert(sizeof(intra_only_table.entry) == 63);

bool is_intra_only_video(int32_t codec_id) {
    return codec_id >= INTRA_ONLY_FIRST && codec_id <= INTRA_ONLY_LAST &&
           intra_only_table.entry[codec_id - INTRA_ONLY_FIRST];
}

// Timestamps are never moved from NONE, and a sum that would leave the range
// saturates short of NONE.
int64_t timestamp_add(int64_t ts, int64_t delta) {
    if (ts == TIMESTAMP_NONE) return ts;
    int64_t sum;
    // A sum overflows only when both terms have the same sign, so the sign of delta tells which
    // end was passed.
    if (__builtin_add_overflow(ts, delta, &sum)) return delta > 0 ? INT64_MAX : INT64_MIN + 1;
    return sum == TIMESTAMP_NONE ? INT64_MIN + 1 : sum;
}

// |a - b| with a saturated result, for the one-frame-early check.
int64_t distance_between(int64_t a, int64_t b) {
    // The difference of two 64-bit values can need 65 bits, so it is formed in 128.
    __int128 d = static_cast<__int128>(a) - b;
    if (d < 0) d = -d;
    return d > INT64_MAX ? INT64_MAX : static_cast<int64_t>(d);
}

// Bounds the loops and checks on the stream table, whatever count the container states.
uint32_t used_streams(const Container *c) {
    return c->stream_count < CONTAINER_MAX_STREAMS ? c->stream_count : CONTAINER_MAX_STREAMS;
}

// The value congruent to ts modulo 2^bits nearest above current - half.
int64_t unwrap_timestamp(int64_t ts, int64_t current, int bits) {
    if (ts == TIMESTAMP_NONE || bits <= 0 || bits >= 64) return ts;
    const int64_t mask = timestamp_wrap_mask(bits);
    // With 8 bits (mask 255) and current 1000, base is 873. A ts of 5 gives 873 + 156 = 1029, a
    // step forward over the wrap, and 230 gives 998, a small step back. Results lie between
    // current - 127 and current + 128.
    const __int128 base = static_cast<__int128>(current) - mask / 2;
    const __int128 value = base + ((static_cast<__int128>(ts) - base) & mask);
    // A result that does not fit, or would equal INT64_MIN, is given up and the time stays as the
    // container stored it.
    if (value <= INT64_MIN || value > INT64_MAX) return ts;
    return static_cast<int64_t>(value);
}

// Duration of one frame as num/den seconds, or 0/0 when it cannot be known.
void frame_duration_fraction(const ContainerStream *st, const ParserState *parser, const Packet *pkt, int64_t *num,
                             int64_t *den) {
    const CodecSession *session = st->codec_session;
    *num = 0;
    *den = 0;
    if (session->media_type == MediaType::Video) {
        const Ratio unit = st->time_unit;
        const Ratio base = session->time_base;
        // True for units longer than a millisecond: 1/25 passes, while 1/1000 and 1/90000 are mere
        // clock ticks and leave the question to the codec's time base.
        if (static_cast<int64_t>(unit.num) * 1000 > unit.den) {
            // A unit this coarse is the picture period: a frame of whole
            // repeated pictures (an H.263 PB frame) lasts that many units.
            *num = unit.num;
            *den = unit.den;
            if (parser && parser->repeat_pictures > 0 && parser->repeat_pictures % 2 == 0)
                *num *= 1 + static_cast<int64_t>(parser->repeat_pictures / 2);
        } else if (static_cast<int64_t>(base.num) * 1000 > base.den) {
            *num = base.num;
            *den = base.den;
            // Here repeats count half pictures: one repeat gives (2 + 1) / 2, a frame lasting one
            // and a half periods.
            if (parser && parser->repeat_pictures > 0) {
                *num *= 2 + static_cast<int64_t>(parser->repeat_pictures);
                *den *= 2;
            }
        }
    } else if (session->media_type == MediaType::Audio) {
        // Stays negative when no rule below applies, which leaves the fraction at 0/0.
        int64_t samples = -1;
        const int bits = codec_id_get_sample_bits(session->codec_id);
        if (session->samples_per_frame > 1) {
            samples = session->samples_per_frame;
        } else if (bits > 0) {
            // 4096 bytes of 16-bit stereo are 4096 * 8 / (16 * 2) = 1024 samples.
            if (session->channels > 0)
                samples = static_cast<int64_t>(pkt->payload_size) * 8 /
                          (static_cast<int64_t>(bits) * session->channels);
        } else if (session->bit_rate != 0) {
            // An estimate from the average rate: 1000 bytes at 48000 Hz and 128000 bit/s count as
            // 3000 samples. The product is formed in 128 bits to avoid overflow.
            const __int128 s = static_cast<__int128>(pkt->payload_size) * session->sample_rate * 8 / session->bit_rate;
            if (s >= 0 && s <= INT64_MAX) samples = static_cast<int64_t>(s);
        }
        if (samples < 0) return;
        *num = samples;
        *den = session->sample_rate;
    }
}

void log_timestamps(const Container *c, const CodecSession *session, const char *what, const Packet *pkt) {
    if (!(session->debug_flags & DebugFlag::Timestamps)) return;
    log_message(c, LogLevel::Debug, "%s stream=%d pts=%lld dts=%lld size=%d\n", what, pkt->stream_number,
                static_cast<long long>(pkt->pts), static_cast<long long>(pkt->dts), pkt->payload_size);
}

// A frame the parser put out: fills out and completes it.
void take_parsed_frame(Container *c, ContainerStream *st, const uint8_t *data, int size, Packet *out) {
    // The frame is only lent to out, as its release routine says; whoever keeps it past the next
    // read needs a copy, which packet_queue_append obtains. Its byte position is that of the
    // container packet, not of the frame within it.
    ParserState *parser = st->parser_state;
    out->payload = const_cast<uint8_t *>(data);
    out->payload_size = size;
    out->duration = 0;
    out->byte_position = c->pending_packet.byte_position;
    out->stream_number = st->index;
    out->release = packet_release_borrowed;
    out->pts = parser->pts;
    out->dts = parser->dts;
    // Has to come before the index test, since it settles both the key flag and the decoding time
    // that the entry records.
    container_fix_read_timestamps(c, st, parser, out);
    if (c->demuxer && (c->demuxer->flags & FormatFlag::GenericIndex) && (out->flags & PacketFlag::Key))
        seek_index_add(st, parser->frame_position, out->dts, 0, 0, PacketFlag::Key);
}

}  // namespace

// pkt->duration from the codec's frame size or rate; left 0 when unknown or
// when it does not fit.
void container_fill_packet_duration(const ContainerStream *st, const ParserState *parser, Packet *pkt) {
    int64_t num, den;
    frame_duration_fraction(st, parser, pkt, &num, &den);
    if (num == 0 || den == 0) return;
    // Seconds divided by the stream's unit: 1/25 s in units of 1/90000 is 90000 / 25 = 3600. The
    // products are checked in 128 bits because rescale takes 64-bit terms.
    const __int128 b = static_cast<__int128>(num) * st->time_unit.den;
    const __int128 c = static_cast<__int128>(den) * st->time_unit.num;
    if (b <= 0 || c <= 0 || b > INT64_MAX || c > INT64_MAX) return;
    const int64_t duration = rescale(1, static_cast<int64_t>(b), static_cast<int64_t>(c));
    if (duration > 0 && duration <= INT32_MAX) pkt->duration = static_cast<int32_t>(duration);
}

// The steps build on each other: wrapped times are extended first, then the duration is found,
// then times the parser can derive, and last whatever the stream's clocks must supply. Both times
// may still be missing on entry. current_dts is the decoding time expected next.
void container_fix_read_timestamps(Container *, ContainerStream *st, ParserState *parser, Packet *pkt) {
    const CodecSession *session = st->codec_session;

    // Without a running clock there is nothing to unwrap against, so the first times of a stream
    // are taken as they are.
    if (st->current_dts != TIMESTAMP_NONE) {
        pkt->pts = unwrap_timestamp(pkt->pts, st->current_dts, st->timestamp_bits);
        pkt->dts = unwrap_timestamp(pkt->dts, st->current_dts, st->timestamp_bits);
    }

    // A duration the demuxer supplied wins over the computed one.
    if (pkt->duration == 0) container_fill_packet_duration(st, parser, pkt);

    // Containers that store decoding times only (AVI), and pictures inside a
    // PES packet timed by an earlier one, lose the presentation of reordered
    // pictures; the parser knows it from the stream. A muxer that shows its
    // pictures later than their reordering needs (esmerge: half a second)
    // states that on the packets it times, and the untimed ones keep it.
    const bool parser_times = parser && parser->presentation_delay >= 0 && pkt->duration > 0;
    // Reads pkt->dts at the moment of the call, so it follows the changes made to it further down.
    auto parser_presentation = [&] {
        return timestamp_add(pkt->dts, int64_t{parser->presentation_delay} * pkt->duration);
    };
    // With dts 0, a delay of 1, a duration of 3600 and pts 48600, the parser expects 3600 and the
    // lead becomes 45000.
    if (parser_times && pkt->pts != TIMESTAMP_NONE && pkt->dts != TIMESTAMP_NONE)
        st->presentation_lead = timestamp_add(pkt->pts, -parser_presentation());
    // Fills a missing pts only, so it can be called again after each step that may have supplied a
    // dts.
    auto presentation_from_parser = [&] {
        if (parser_times && pkt->pts == TIMESTAMP_NONE && pkt->dts != TIMESTAMP_NONE)
            pkt->pts = timestamp_add(parser_presentation(), st->presentation_lead);
    };
    // A container's time without a presentation time counts output slots:
    // the n-th picture shown is due at slot n, while decoding runs ahead by
    // the reorder depth. Otherwise the first picture would come that depth
    // late against the file's start and the other streams.
    if (parser && parser->reorder_depth > 0 && parser->presentation_delay >= 0 && pkt->pts == TIMESTAMP_NONE &&
        pkt->dts != TIMESTAMP_NONE && pkt->duration > 0) {
        // With a depth of 2 and a duration of 1, slot 0 is decoded at -2; a first picture with a
        // presentation delay of 2 is then shown at 0, if the lead is 0.
        pkt->dts = timestamp_add(pkt->dts, -int64_t{parser->reorder_depth} * pkt->duration);
        presentation_from_parser();
    }
    presentation_from_parser();

    if (parser && st->parse_mode == StreamParseMode::InterpolateTimestamps && pkt->payload_size != 0) {
        // For a parsed frame payload_size is the frame's own size, so the quotient counts the
        // frames before it: a 400-byte frame starting at byte 800 with duration 1024 lies 2048
        // later.
        const int64_t offset = rescale(parser->frame_start_in_packet, pkt->duration, pkt->payload_size);
        if (offset != TIMESTAMP_NONE) {
            pkt->pts = timestamp_add(pkt->pts, offset);
            pkt->dts = timestamp_add(pkt->dts, offset);
        }
    }

    if (session->media_type == MediaType::Audio ||
        (session->media_type == MediaType::Video && is_intra_only_video(session->codec_id)))
        pkt->flags |= PacketFlag::Key;

    // A session may claim more reordered frames than the buffer holds.
    int delay = session->has_reordered_frames;
    // delay is also the highest index used in reorder_pts below, hence the clamp at both ends.
    if (delay < 0) delay = 0;
    if (delay > READ_MAX_REORDER_DELAY) delay = READ_MAX_REORDER_DELAY;

    // In a reordered stream, pictures other than bidirectional ones are shown later than decoded.
    // A dts below the pts proves the same without a parser.
    bool delayed = delay > 0 && parser && parser->picture_type != PictureType::Bidirectional;
    if (pkt->dts != TIMESTAMP_NONE && pkt->pts != TIMESTAMP_NONE && pkt->dts < pkt->pts) delayed = true;

    // Starts the clock as many frames before zero as the stream reorders, so that decoding runs
    // ahead of the first presentation.
    if (st->current_dts == TIMESTAMP_NONE) st->current_dts = -static_cast<int64_t>(delay) * pkt->duration;

    if (delay <= 1) {
        if (delayed) {
            // A reference picture is decoded when the previous reference is shown: after one with
            // pts 3, the next gets dts 3. For a picture without its own pts the lead is taken off,
            // because presentation_from_parser adds it again.
            if (pkt->dts == TIMESTAMP_NONE)
                pkt->dts = st->reference_pts == TIMESTAMP_NONE ? st->current_dts
                           : pkt->pts == TIMESTAMP_NONE ? timestamp_add(st->reference_pts, -st->presentation_lead)
                                                        : st->reference_pts;
            presentation_from_parser();
            if (st->reference_duration == 0) st->reference_duration = pkt->duration;
            // The slot starting at this dts shows the previous reference, so the clock moves by
            // that one's duration; the new duration is stored only afterwards. For the first
            // reference its own duration stands in.
            st->current_dts = timestamp_add(pkt->dts, st->reference_duration);
            st->reference_duration = pkt->duration;
            st->reference_pts = pkt->pts;
        } else if (pkt->pts == TIMESTAMP_NONE && parser_times && st->presentation_lead != 0) {
            // Shown later than decoded by the lead the timed packets gave.
            if (pkt->dts == TIMESTAMP_NONE) pkt->dts = st->current_dts;
            presentation_from_parser();
            st->current_dts = timestamp_add(pkt->dts, pkt->duration);
        } else if (pkt->pts != TIMESTAMP_NONE || pkt->dts != TIMESTAMP_NONE || pkt->duration != 0) {
            if (pkt->pts == TIMESTAMP_NONE) {
                // Without reordering both times are equal, so the dts serves as pts, or the clock
                // when the packet has neither.
                pkt->pts = pkt->dts != TIMESTAMP_NONE ? pkt->dts : st->current_dts;
            } else if (pkt->duration != 0) {
                // A packet stamped one frame early is moved onto the running clock.
                const int64_t d = pkt->duration;
                // With the clock at 3600, a duration of 3600 and pts 100, the distances are 100
                // and 3500. As 100 is below an eighth of a frame (450), the pts becomes 3700.
                const int64_t old_diff = distance_between(timestamp_add(st->current_dts, -d), pkt->pts);
                const int64_t new_diff = distance_between(st->current_dts, pkt->pts);
                if (old_diff < new_diff && old_diff < (d >> 3)) pkt->pts = timestamp_add(pkt->pts, d);
            }
            // This also replaces a dts the packet brought along, which at this point can only be
            // equal to the pts or later.
            pkt->dts = pkt->pts;
            st->current_dts = timestamp_add(pkt->pts, pkt->duration);
        }
    } else if (pkt->pts == TIMESTAMP_NONE && pkt->dts == TIMESTAMP_NONE && pkt->duration != 0) {
        // Deeper reordering (H.264 B-pyramids) in a stream without times:
        // decoding times run on the stream's clock, the parser gives the presentation.
        pkt->dts = st->current_dts;
        presentation_from_parser();
        st->current_dts = timestamp_add(pkt->dts, pkt->duration);
    } else if (pkt->dts != TIMESTAMP_NONE && pkt->duration != 0) {
        // Untimed frames after a timed one decode after it.
        const int64_t next = timestamp_add(pkt->dts, pkt->duration);
        // The clock only steps forward here, so a packet timed earlier does not pull it back.
        if (st->current_dts == TIMESTAMP_NONE || next > st->current_dts) st->current_dts = next;
    }

    if (pkt->pts != TIMESTAMP_NONE) {
        // reorder_pts keeps the delay + 1 largest recent presentation times in ascending order,
        // and the smallest is the decoding time. The new pts takes slot 0, whose value the
        // previous frame has used. With delay 2 and duration 1, presentation times 0, 4, 2, 1, 3
        // yield decoding times -2, -1, 0, 1, 2.
        int64_t *buffer = st->reorder_pts;
        buffer[0] = pkt->pts;
        if (delay > 0 && buffer[1] == TIMESTAMP_NONE) {
            // Fills the empty slots with times before zero, -2 and -1 in that example, so the
            // first frames have something to decode at.
            for (int i = 1; i <= delay && buffer[i] == TIMESTAMP_NONE; i++)
                buffer[i] = static_cast<int64_t>(i - delay - 1) * pkt->duration;
        }
        // One insertion pass is enough, because the slots from 1 on are already sorted.
        for (int i = 0; i < delay && buffer[i] > buffer[i + 1]; i++) {
            const int64_t t = buffer[i];
            buffer[i] = buffer[i + 1];
            buffer[i + 1] = t;
        }
        if (pkt->dts == TIMESTAMP_NONE) pkt->dts = buffer[0];
        if (pkt->dts > st->current_dts) st->current_dts = pkt->dts;
    }

    // With a parser the picture type has the last word: this replaces all flags, the key flag set
    // above included.
    if (parser) pkt->flags = parser->picture_type == PictureType::Intra ? uint32_t{PacketFlag::Key} : 0u;
}

// Each turn of the loop either delivers a frame from the pending packet or reads the next packet
// and goes round again. On success out holds one frame; a negative result means none.
int container_read_frame_internal(Container *c, Packet *out) {
    packet_init(out);
    out->payload = nullptr;
    out->payload_size = 0;
    out->user_word = 0;
    ContainerStream *done = nullptr;
    for (;;) {
        ContainerStream *st = c->pending_stream;
        if (st) {
            // Without a parser the packet goes out whole, together with its release routine, so
            // ownership moves to out and the pending fields are cleared without releasing
            // anything.
            if (st->parse_mode == StreamParseMode::Off || !st->parser_state) {
                *out = c->pending_packet;
                container_fix_read_timestamps(c, st, nullptr, out);
                c->pending_stream = nullptr;
                c->pending_data = nullptr;
                c->pending_size = 0;
                done = st;
                break;
            }
            bool produced = false;
            // The packet stays pending while bytes remain, so one packet can serve several calls.
            // Streams set to DropAll skip parsing and fall through to the release.
            while (c->pending_size > 0 && st->discard_level < DiscardLevel::DropAll) {
                const uint8_t *frame = nullptr;
                int frame_size = 0;
                const int used = parser_parse(st->parser_state, st->codec_session, &frame, &frame_size, c->pending_data,
                                              c->pending_size, c->pending_packet.pts, c->pending_packet.dts);
                // The packet's times go with the first frame only.
                c->pending_packet.pts = TIMESTAMP_NONE;
                c->pending_packet.dts = TIMESTAMP_NONE;
                c->pending_data += used;
                c->pending_size -= used;
                // The parser took the bytes but has no complete frame yet. The loop relies on each
                // such call consuming something.
                if (frame_size == 0) continue;
                take_parsed_frame(c, st, frame, frame_size, out);
                produced = true;
                break;
            }
            if (produced) {
                done = st;
                break;
            }
            // The packet is released on the call after its last frame, not with it, because that
            // frame may point into the payload.
            container_release_parsed_packet(c);
            c->pending_stream = nullptr;
            c->pending_data = nullptr;
            c->pending_size = 0;
        }

        Packet *pkt = &c->pending_packet;
        packet_init(pkt);
        pkt->payload = nullptr;
        pkt->payload_size = 0;
        pkt->user_word = 0;
        c->chunk_lent = nullptr;
        const int result = c->demuxer && c->demuxer->read_packet ? c->demuxer->read_packet(c, pkt)
                                                                 : int{ResultCode::NotSupported};
        if (result < 0) {
            // TryAgain is not the end: flushing now would cut frames whose remaining bytes are
            // still to come.
            if (result == ResultCode::TryAgain || used_streams(c) == 0) return result;
            // End of input: what the parsers still hold comes out first.
            for (uint32_t i = 0; i < used_streams(c); i++) {
                ContainerStream *s = c->streams[i];
                if (!s || !s->parser_state || s->parse_mode == StreamParseMode::Off) continue;
                const uint8_t *frame = nullptr;
                int frame_size = 0;
                // No data and size 0 ask the parser for what it holds. One frame leaves per call;
                // the next call asks the demuxer again and, when that fails too, goes on flushing.
                parser_parse(s->parser_state, s->codec_session, &frame, &frame_size, nullptr, 0, TIMESTAMP_NONE,
                             TIMESTAMP_NONE);
                if (frame_size > 0) {
                    take_parsed_frame(c, s, frame, frame_size, out);
                    log_timestamps(c, s->codec_session, "frame", out);
                    return 0;
                }
            }
            return result;
        }

        // Every later step indexes the stream table with this number and
        // walks the payload: a demuxer's slip must not reach them.
        const int32_t number = pkt->stream_number;
        // The sign is tested before the cast, which would turn a negative number into a large one.
        if (number < 0 || static_cast<uint32_t>(number) >= used_streams(c) || !c->streams[number] ||
            pkt->payload_size < 0 || (pkt->payload_size > 0 && !pkt->payload)) {
            log_message(c, LogLevel::Error, "dropped a packet of stream %d with size %d (the input has %u streams)\n",
                        number, pkt->payload_size, used_streams(c));
            packet_release(pkt);
            packet_init(pkt);
            return ResultCode::Invalid;
        }
        st = c->streams[number];
        log_timestamps(c, st->codec_session, "packet", pkt);
        c->pending_stream = st;
        c->pending_data = pkt->payload;
        c->pending_size = pkt->payload_size;

        // Parsers are opened at a stream's first packet, and so again after a flush. If the codec
        // has none, parsing is switched off and this packet already goes out whole on the next
        // turn.
        if (st->parse_mode != StreamParseMode::Off && !st->parser_state) {
            st->parser_state = parser_open(st->codec_session->codec_id);
            if (!st->parser_state) {
                st->parse_mode = StreamParseMode::Off;
            } else {
                if (st->parse_mode == StreamParseMode::HeadersOnly)
                    st->parser_state->flags |= ParserFlag::CompleteFrames;
                // Seeds the parser's byte positions from the first packet, since the index entries
                // made in take_parsed_frame record the frame position it derives.
                if (c->demuxer->flags & FormatFlag::GenericIndex) {
                    st->parser_state->input_offset = pkt->byte_position;
                    st->parser_state->next_frame_position = pkt->byte_position;
                }
            }
        }
    }
    log_timestamps(c, done->codec_session, "frame", out);
    return 0;
}

// Adds the packet at the tail and takes over its payload. On failure the queue and the packet are
// unchanged and the caller still has to release the packet.
int packet_queue_append(PacketListNode **queue, Packet *packet) {
    auto *node = static_cast<PacketListNode *>(memory_alloc(sizeof(PacketListNode)));
    if (!node) return ResultCode::NoMemory;
    node->packet = *packet;
    if (packet_make_payload_owned(&node->packet) < 0) {
        memory_free(node);
        return ResultCode::NoMemory;
    }
    node->next = nullptr;
    // A borrowed payload stays with its lender; an owned one moved to the node.
    if (packet->release == packet_free_payload) {
        packet->payload = nullptr;
        packet->payload_size = 0;
    }
    // From here on releasing the caller's packet cannot free bytes that the node owns.
    packet->release = packet_release_borrowed;
    PacketListNode **tail = queue;
    while (*tail) tail = &(*tail)->next;
    *tail = node;
    return 0;
}

void packet_queue_free(PacketListNode **queue) {
    PacketListNode *node = *queue;
    while (node) {
        PacketListNode *next = node->next;
        packet_release(&node->packet);
        memory_free(node);
        node = next;
    }
    *queue = nullptr;
}

// Without GeneratePts this passes frames straight through once the queue is empty. With it, a
// frame that has a dts but no pts waits at the head of the queue while later ones are read behind
// it.
int container_read_frame(Container *c, Packet *out) {
    const bool generate_pts = (c->input_flags & ContainerInputFlag::GeneratePts) != 0;
    bool at_end = false;
    for (;;) {
        PacketListNode *node = c->packet_queue;
        if (node) {
            Packet *p = &node->packet;
            if (generate_pts && p->dts != TIMESTAMP_NONE) {
                // A reference picture is shown when the next one in its stream is decoded. With
                // dts 1 and no pts, followed by frames with equal times 2 and 3 and then one with
                // dts 4 and no pts, it gets pts 4.
                for (PacketListNode *q = node; q && p->pts == TIMESTAMP_NONE; q = q->next) {
                    const Packet &next = q->packet;
                    if (next.stream_number == p->stream_number && next.dts > p->dts && next.pts != next.dts)
                        p->pts = next.dts;
                }
            }
            if (p->pts != TIMESTAMP_NONE || p->dts == TIMESTAMP_NONE || !generate_pts || at_end) {
                *out = *p;
                // The payload now belongs to out, so only the node is freed, not the packet in it.
                c->packet_queue = node->next;
                memory_free(node);
                return 0;
            }
        }
        if (!generate_pts) return container_read_frame_internal(c, out);

        Packet pkt;
        const int result = container_read_frame_internal(c, &pkt);
        if (result < 0) {
            // No later frame can supply a time any more, so the queue is emptied as it stands,
            // missing times included. TryAgain leaves it waiting for the next call.
            if (c->packet_queue && result != ResultCode::TryAgain) {
                at_end = true;
                continue;
            }
            return result;
        }
        if (packet_queue_append(&c->packet_queue, &pkt) < 0) {
            packet_release(&pkt);
            return ResultCode::NoMemory;
        }
    }
}

// Needed after a change of input position. Parsers are closed so that bytes from before it are not
// joined to those after it, and with current_dts cleared the next frame restarts the clock without
// being unwrapped against the old one.
void container_flush_read_state(Container *c) {
    packet_queue_free(&c->packet_queue);
    if (c->pending_stream && c->pending_stream->parser_state) packet_release(&c->pending_packet);
    c->pending_stream = nullptr;
    c->pending_data = nullptr;
    c->pending_size = 0;
    for (uint32_t i = 0; i < used_streams(c); i++) {
        ContainerStream *st = c->streams[i];
        if (!st) continue;
        parser_close(st->parser_state);
        st->parser_state = nullptr;
        st->reference_pts = TIMESTAMP_NONE;
        st->current_dts = TIMESTAMP_NONE;
        // Presentation times of before the seek would otherwise become the
        // decoding times of the frames after it.
        for (int64_t &pts : st->reorder_pts) pts = TIMESTAMP_NONE;
    }
}
