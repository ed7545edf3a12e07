// FLV reading: streams from the header flags, codec parameters from each
// tag's flag byte and from the onMetaData event (AMF0), the duration from
// the last tag of the file. H.264 and AAC tags carry their decoder
// configuration in a sequence-header tag, which becomes the extra data.
#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/picture_pool.h"
#include "codecs/h264/h264_nal.h"
#include "container/bytestream.h"
#include "container/input_damage.h"
#include "container/riff.h"
#include "container/seek.h"
#include "formats/flv.h"
#include "util/float_bits.h"
#include "util/log.h"
#include "util/mathematics.h"
#include "util/memory.h"

namespace {

// Turns an FLV input into packets for at most one video and one audio stream. Opening creates the
// streams and leaves the input on the 4-byte size field in front of the first tag; the packet
// loop, the packets' byte positions and the seek index use the same kind of position, so a seek
// can resume the loop directly. Codec parameters gather in each stream's CodecSession as tags
// pass: metadata and configuration tags are consumed inside the loop, and only media data is
// returned. The format state only remembers that the file's size and tail were already looked at.
constexpr int FLV_AUDIO_FORMAT_ID = 1;
constexpr int FLV_VIDEO_FORMAT_ID = 0;
constexpr char METADATA_EVENT[] = "onMetaData";
// Counts the characters without the closing zero, because AMF0 strings carry a length and no
// terminator.
constexpr int METADATA_EVENT_LENGTH = 10;
// Sizes the key buffer of the AMF parser, which holds one byte more for the closing zero.
constexpr int AMF_MAX_STRING = 255;
constexpr int FLV_AUDIO_CODEC_8KHZ = 5;
// Indexed by the 4-bit rate index of an AudioSpecificConfig. The index can be 13 to 15 as well, so
// it must be checked before the lookup.
constexpr int AAC_SAMPLE_RATES[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                      22050, 16000, 12000, 11025, 8000,  7350};

FlvReaderState *state_of(Container *c) { return static_cast<FlvReaderState *>(c->format_state); }

// Six bytes are needed because the test reaches d[5], the top byte of the big-endian header size;
// it is 0 for any header shorter than 16 MB.
int flv_reader_probe(const ProbeBuffer *probe) {
    if (!probe->data || probe->size < 6) return 0;
    const uint8_t *d = probe->data;
    return d[0] == 'F' && d[1] == 'L' && d[2] == 'V' && d[3] <= 4 && d[5] == 0 ? 100 : 0;
}

// Returns null when the header did not announce that kind of stream. The packet loop then skips
// the tag, and the metadata code leaves out the keys of that stream.
ContainerStream *stream_with_format_id(Container *c, int id) {
    for (unsigned i = 0; i < c->stream_count; i++)
        if (c->streams[i]->format_id == id) return c->streams[i];
    return nullptr;
}

// Reached from the audio tag's flag byte and from the metadata key audiocodecid. An unknown number
// is kept in codec_tag, which also tells the packet loop that the codec was already looked at.
void set_audio_codec(Container *c, ContainerStream *st, int codec, int bits) {
    CodecSession *cs = st->codec_session;
    // MP3 tags need not hold whole frames, wherever the codec was named.
    if (codec == 2) st->parse_mode = StreamParseMode::SplitFrames;
    switch (codec) {
    // Codec numbers 0 and 3 cover both sample sizes, so the bit depth has to be known to choose
    // between them. A depth of 0, not yet stated, counts as 16 bits here.
    case 0: cs->codec_id = bits == 8 ? CodecIdentifier::Pcm8Unsigned : CodecIdentifier::Pcm16Be; break;
    case 1: cs->codec_id = CodecIdentifier::FlashAdpcm; break;
    case 2: cs->codec_id = CodecIdentifier::Mp3; break;
    // 8-bit FLV samples are unsigned whatever the codec number's byte order.
    case 3: cs->codec_id = bits == 8 ? CodecIdentifier::Pcm8Unsigned : CodecIdentifier::Pcm16Le; break;
    case FLV_AUDIO_CODEC_AAC: cs->codec_id = CodecIdentifier::Aac; break;
    default:
        log_message(c, LogLevel::Info, "audio codec %d is not known\n", codec);
        cs->codec_tag = static_cast<uint32_t>(codec);
        break;
    }
}

void set_video_codec(Container *c, CodecSession *cs, int codec) {
    // The table ends with a None row, and None is also the answer for a number without an entry.
    // In that case codec_id keeps its former value and only codec_tag changes.
    const int32_t id = codec_tag_find_id(flv_video_codec_tags, static_cast<uint32_t>(codec));
    if (id != CodecIdentifier::None) {
        cs->codec_id = id;
    } else {
        log_message(c, LogLevel::Info, "video codec %d is not known\n", codec);
        cs->codec_tag = static_cast<uint32_t>(codec);
    }
}

// A number or boolean value of the metadata applied by its key.
void apply_metadata(Container *c, ContainerStream *ast, ContainerStream *vst, const char *key, int type,
                    double number, int boolean) {
    // Either stream may be absent; its keys then fall through the tests below without effect.
    CodecSession *acs = ast ? ast->codec_session : nullptr;
    CodecSession *vcs = vst ? vst->codec_session : nullptr;
    if (type == AmfType::Boolean) {
        if (acs && std::strcmp(key, "stereo") == 0) acs->channels = boolean > 0 ? 2 : 1;
        return;
    }
    if (type != AmfType::Number) return;
    // Values outside what the fields hold are left alone (NaN included).
    if (!(number >= 0 && number < 2147483647.0)) return;
    if (std::strcmp(key, "duration") == 0) {
        // The metadata gives seconds and the container wants microseconds: 12.5 becomes 12500000.
        // Once this is set, the packet loop no longer probes the file's tail.
        c->duration_us = static_cast<int64_t>(number * 1000000);
    } else if (acs && std::strcmp(key, "audiocodecid") == 0) {
        set_audio_codec(c, ast, static_cast<int>(number), acs->bits_per_sample);
    } else if (vcs && std::strcmp(key, "videocodecid") == 0) {
        set_video_codec(c, vcs, static_cast<int>(number));
    } else if (acs && std::strcmp(key, "audiosamplesize") == 0) {
        acs->bits_per_sample = static_cast<int32_t>(number);
        // The keys can come in either order. If audiocodecid 3 came first, with no depth known,
        // the codec was set to Pcm16Le; a sample size of 8 arriving afterwards corrects it to
        // Pcm8Unsigned.
        if (acs->bits_per_sample == 8 &&
            (acs->codec_id == CodecIdentifier::Pcm16Le || acs->codec_id == CodecIdentifier::Pcm16Be))
            acs->codec_id = CodecIdentifier::Pcm8Unsigned;
    } else if (acs && std::strcmp(key, "audiosamplerate") == 0) {
        const int v = static_cast<int>(number);
        // Rounded rates are mapped to the exact ones that the tag's two rate bits stand for, such
        // as 22000 to 22050. Other values are taken as they are.
        acs->sample_rate = v == 44000 ? 44100 : v == 22000 ? 22050 : v == 11000 ? 11025 : v == 5000 ? 5512 : v;
    }
}

// Reads one AMF0 value ending before end; at depth 1 with a key its number
// or boolean is applied. 0, or -1 at the first value that cannot be read.
int flv_amf_parse_value(Container *c, ContainerStream *ast, ContainerStream *vst, const char *key, int64_t end,
                        int depth) {
    ByteStream *s = &c->byte_stream;
    // A tag may claim more bytes than the file holds: stop at the file's end
    // too, or an array's count of millions walks on reading nothing.
    if (depth > AMF_MAX_DEPTH || bytestream_tell(s) >= end || bytestream_is_at_end(s)) return -1;
    const int type = bytestream_read_u8(s);
    double number = 0;
    int boolean = 0;
    char name[AMF_MAX_STRING + 1];
    switch (type) {
    // The value is only stored here; it is applied after the error and range checks at the bottom,
    // so a number cut off by the end of the tag changes nothing.
    case AmfType::Number: number = bits_to_double(bytestream_read_u64be(s)); break;
    case AmfType::Boolean: boolean = bytestream_read_u8(s); break;
    case AmfType::String: {
        const unsigned length = bytestream_read_u16be(s);
        if (length > AMF_MAX_STRING) {
            bytestream_skip(s, length);
            return -1;
        }
        // String values are stepped over, since no string key is used.
        bytestream_skip(s, length);
        break;
    }
    case AmfType::Object:
    case AmfType::MixedArray: {
        if (type == AmfType::MixedArray) bytestream_skip(s, 4);  // the count is only a hint
        // At least three bytes must remain: the 2-byte empty key and the end byte that close an
        // object. This bound, not the count, ends an array that lacks its end mark.
        while (bytestream_tell(s) < end - 2 && !bytestream_is_at_end(s)) {
            const unsigned length = bytestream_read_u16be(s);
            // An empty key announces the end; the end byte itself is read and checked behind the
            // loop.
            if (length == 0) break;
            if (length > AMF_MAX_STRING) {
                bytestream_skip(s, length);
                break;
            }
            if (bytestream_read_bytes(s, reinterpret_cast<uint8_t *>(name), static_cast<int>(length)) !=
                static_cast<int>(length))
                return -1;
            name[length] = 0;
            // Each nesting level adds one to the depth. The event's own value is parsed at depth
            // 0, so its direct members arrive at depth 1 and are the ones applied.
            if (flv_amf_parse_value(c, ast, vst, name, end, depth + 1) < 0) return -1;
        }
        if (bytestream_read_u8(s) != AmfType::ObjectEnd) return -1;
        break;
    }
    case AmfType::StrictArray: {
        // The count comes from the file and may be huge, so the loop also stops at the end of the
        // tag. Elements get no key and no streams, which keeps them from being applied as
        // metadata.
        const uint32_t count = bytestream_read_u32be(s);
        for (uint32_t i = 0; i < count && bytestream_tell(s) < end - 1; i++)
            if (flv_amf_parse_value(c, nullptr, nullptr, nullptr, end, depth + 1) < 0) return -1;
        break;
    }
    // A date is an 8-byte double followed by a 2-byte time zone.
    case AmfType::Date: bytestream_skip(s, 10); break;
    case AmfType::Null:
    case AmfType::Undefined:
    case AmfType::Unsupported: break;
    default: return -1;
    }
    // A value that ran past its tag is refused even if the bytes could be read, because they
    // belong to the next tag.
    if (bytestream_get_error(s) < 0 || bytestream_tell(s) > end) return -1;
    // The depth test keeps a member of a nested object, say a "duration" two levels down, from
    // overwriting the file's own.
    if (depth == 1 && key) apply_metadata(c, ast, vst, key, type, number, boolean);
    return 0;
}

// Creates the streams from bit 0 (video) and bit 2 (audio) of the flag byte. Codecs stay unset
// here, since only the tags and the metadata name them.
int flv_reader_read_header(Container *c, const ContainerParameters *) {
    ByteStream *s = &c->byte_stream;
    // Steps over the three signature letters and the version byte.
    bytestream_skip(s, 4);
    int flags = bytestream_read_u8(s);
    if (flags == 0) {
        log_message(c, LogLevel::Info, "the header names no streams; looking for both\n");
        // 5 is 1 | 4, so both branches below run. A stream that never gets a tag simply yields no
        // packets.
        flags = 5;
    }
    if (flags & 1) {
        ContainerStream *st = container_add_stream(c, FLV_VIDEO_FORMAT_ID);
        if (!st) return ResultCode::NoMemory;
        st->codec_session->media_type = MediaType::Video;
        // Tag timestamps are 32-bit milliseconds, so they can go into packets without conversion.
        container_stream_set_time_unit(st, 32, 1, 1000);
    }
    if (flags & 4) {
        ContainerStream *st = container_add_stream(c, FLV_AUDIO_FORMAT_ID);
        if (!st) return ResultCode::NoMemory;
        st->codec_session->media_type = MediaType::Audio;
        container_stream_set_time_unit(st, 32, 1, 1000);
    }
    const uint32_t header_size = bytestream_read_u32be(s);
    // The nine bytes read so far are the shortest header; a smaller size would send the seek back
    // into the header itself.
    if (bytestream_is_at_end(s) || header_size < 9) return ResultCode::Io;
    // Follows the stated size, so a longer header is skipped whole. The input now stands on the
    // size field in front of the first tag, where the packet loop expects to start.
    bytestream_seek(s, header_size, 0);
    c->start_us = 0;
    return 0;
}

// The duration from the last tag's timestamp, when the size behind it
// matches that tag's data size. Looked for once, and only inside the file.
void probe_tail_duration(Container *c) {
    FlvReaderState *state = state_of(c);
    ByteStream *s = &c->byte_stream;
    // Set before any of the returns below, so a file whose tail tells nothing is not probed again
    // for each packet.
    state->tail_probed = 1;
    // The caller is in the middle of a tag, just behind the flag byte, and has to find the input
    // there again.
    const int64_t here = bytestream_tell(s);
    const int64_t size = bytestream_get_size(s);
    if (size < 9 + 4 + FLV_TAG_HEADER_SIZE) return;
    if (bytestream_seek(s, size - 4, 0) < 0) return;
    const int64_t d = bytestream_read_u32be(s);
    // The tag begins at size - 4 - d, and its data size sits one byte later, behind the type. With
    // a size of 1000 and d = 111 the tag begins at 885 and the data size at 886, which must then
    // hold 100 (111 - 11).
    const int64_t data_size_position = size - d - 3;
    if (d >= FLV_TAG_HEADER_SIZE && data_size_position >= 9 + 4 + 1 && bytestream_seek(s, data_size_position, 0) >= 0) {
        const unsigned data_size = bytestream_read_u24be(s);
        if (d == int64_t{data_size} + FLV_TAG_HEADER_SIZE) {
            // The timestamp's low 24 bits come first, then a byte with bits 24 to 31.
            uint32_t ts = bytestream_read_u24be(s);
            ts |= static_cast<uint32_t>(bytestream_read_u8(s)) << 24;
            if (bytestream_get_error(s) >= 0 && !bytestream_is_at_end(s)) c->duration_us = int64_t{ts} * 1000;
        }
    }
    bytestream_seek(s, here, 0);
}

// Replaces the stream's extra data by size bytes read from the input; the
// old data stays when they are the same.
int read_extra_data(ByteStream *s, CodecSession *cs, int size) {
    auto *data = static_cast<uint8_t *>(memory_alloc_zeroed(static_cast<size_t>(size) + PACKET_PADDING_SIZE));
    if (!data) return ResultCode::NoMemory;
    // A short read leaves the session's present extra data untouched.
    if (bytestream_read_bytes(s, data, size) != size) {
        memory_free(data);
        return ResultCode::Io;
    }
    if (cs->extra_data && cs->extra_data_size == size && std::memcmp(cs->extra_data, data, size) == 0) {
        memory_free(data);
        return 0;
    }
    // The session owns its extra data, so the old block is freed here and the new one handed over.
    memory_free(cs->extra_data);
    cs->extra_data = data;
    cs->extra_data_size = size;
    return 0;
}

// Rate and channels of an AudioSpecificConfig, when it names them.
void apply_audio_config(CodecSession *cs) {
    // The shortest useful configuration takes 5 + 4 + 4 bits, which needs two bytes.
    if (cs->extra_data_size < 2) return;
    uint64_t bits = 0;
    // The first eight bytes are packed with the first one on top, and missing bytes count as 0.
    // The fields below take at most 44 bits, so the 64 never run out.
    for (int i = 0; i < 8; i++) bits = bits << 8 | (i < cs->extra_data_size ? cs->extra_data[i] : 0);
    int at = 64;
    auto take = [&](int n) {
        at -= n;
        return static_cast<int>((bits >> at) & ((uint64_t{1} << n) - 1));
    };
    // Bytes 0x12 0x10 read as type 2 (00010), rate index 4 (0100, 44100 Hz) and 2 channels (0010);
    // the next bit is 0, so frames hold 1024 samples.
    int object_type = take(5);
    // 31 is an escape: six more bits give the type, counted from 32.
    if (object_type == 31) object_type = 32 + take(6);
    const int index = take(4);
    int rate = 0;
    if (index == 15)
        rate = take(24);
    else if (index < 13)
        rate = AAC_SAMPLE_RATES[index];
    const int channels = take(4);
    // FLV states no frame length: an AAC frame holds 1024 samples, or 960
    // when the general configuration's first bit says so.
    const bool short_frames = object_type != 5 && object_type != 29 && take(1) == 1;
    // Types 5 and 29 have a second rate index at the place of that first bit, so none is taken for
    // them and 1024 is used. A frame length already set is kept.
    if (cs->samples_per_frame == 0) cs->samples_per_frame = short_frames ? 960 : 1024;
    // Rate indexes 13 and 14 leave rate at 0, and the sample rate from the tag or the metadata
    // stays.
    if (rate > 0) cs->sample_rate = rate;
    // Configuration 7 means eight channels (7.1). 0 and values above 7 give no usable count here,
    // so the earlier one stays.
    if (channels >= 1 && channels <= 7) cs->channels = channels == 7 ? 8 : channels;
}

// Picture size, frame rate and sample shape from the first sequence
// parameter set of an H.264 configuration record: nothing else in the file
// need state them, and a copy must not depend on the stream decoding here
// (4:4:4 does not).
void apply_video_config(CodecSession *cs) {
    bool first = true;
    h264_for_each_config_record_unit(cs->extra_data, cs->extra_data_size, [&](const uint8_t *unit, int n) {
        if (!first || h264_nal_type(unit[0]) != H264NalType::Sps) return;
        // Cleared before parsing, so when the first set cannot be read no later one is tried and
        // the session keeps its values.
        first = false;
        H264Sps sps;
        if (h264_parse_sps(unit, n, &sps) < 0) return;
        codec_session_set_dimensions(cs, sps.width, sps.height);
        // Two ticks make a frame; FLV's own times are whole milliseconds.
        int num = 0, den = 0;
        if (sps.tick > 0 && sps.time_scale > 0)
            ratio_reduce(&num, &den, int64_t{sps.tick} * 2, sps.time_scale, 1 << 30);
        // A tick of 1001 at a time scale of 60000 gives 2002/60000, reduced to 1001/30000, or
        // 29.97 frames a second. Without timing in the parameter set the time base is left alone.
        if (num > 0 && den > 0) cs->time_base = Ratio{num, den};
        if (sps.sample_aspect.num > 0 && sps.sample_aspect.den > 0)
            ratio_reduce(&cs->pixel_aspect.num, &cs->pixel_aspect.den, sps.sample_aspect.num, sps.sample_aspect.den,
                         0xFFFF);
    });
}

// Loops over tags until one yields media data. Each path that drops a tag goes to the absolute
// position next, so it does not matter how much of the tag was already read.
int flv_reader_read_packet(Container *c, Packet *packet) {
    FlvReaderState *state = state_of(c);
    ByteStream *s = &c->byte_stream;
    for (;;) {
        // Points at the size field before the tag, not at the tag. The seek index and the packet
        // store this value, and a seek to it lets the next pass read its 15 bytes correctly.
        const int64_t pos = bytestream_tell(s);
        // The previous tag's size, then the tag header. A seek clears the
        // end-of-input state, so the header is read whole or not at all.
        uint8_t h[4 + FLV_TAG_HEADER_SIZE];
        const int got = bytestream_read_bytes(s, h, sizeof h);
        if (got != static_cast<int>(sizeof h)) {
            // The last tag's size alone, or nothing, is the clean end.
            if (got > 4 && !bytestream_get_error(s)) container_note_cut_short(c, "tag", pos + 4);
            return ResultCode::Io;
        }
        const int type = h[4];
        const int size = h[5] << 16 | h[6] << 8 | h[7];
        // The fourth timestamp byte is the highest one: 00 00 01 followed by 01 is 0x01000001, or
        // 16777217 ms. The three stream id bytes behind it are not used.
        const uint32_t timestamp = static_cast<uint32_t>(h[11]) << 24 | h[8] << 16 | h[9] << 8 | h[10];
        // An empty tag has not even a flag byte, and the input already stands on the size field
        // behind it.
        if (size == 0) continue;
        const int64_t next = bytestream_tell(s) + size;
        if (!state->size_asked) {
            state->size_asked = 1;
            state->file_size = s->streamed ? -1 : bytestream_get_size(s);
        }
        // Only a note: the tag is still processed, so whatever data the file does hold can be
        // delivered.
        if (state->file_size >= 0 && next > state->file_size) container_note_cut_short(c, "tag", pos + 4);

        ContainerStream *st = nullptr;
        int flags = 0;
        if (type == FLV_TAG_AUDIO || type == FLV_TAG_VIDEO) {
            flags = bytestream_read_u8(s);
            st = stream_with_format_id(c, type == FLV_TAG_AUDIO ? FLV_AUDIO_FORMAT_ID : FLV_VIDEO_FORMAT_ID);
            if (!st) log_message(c, LogLevel::Error, "%s tag of a stream the header does not name\n",
                                 type == FLV_TAG_AUDIO ? "audio" : "video");
        } else if (type == FLV_TAG_SCRIPT) {
            // The type byte, the 2-byte length and the ten letters make 13 bytes, so more than 13
            // are needed for a value to follow the name.
            if (size > 13 && bytestream_read_u8(s) == AmfType::String) {
                const unsigned length = bytestream_read_u16be(s);
                char name[METADATA_EVENT_LENGTH + 1] = {};
                if (length == METADATA_EVENT_LENGTH &&
                    bytestream_read_bytes(s, reinterpret_cast<uint8_t *>(name), METADATA_EVENT_LENGTH) ==
                        METADATA_EVENT_LENGTH &&
                    std::memcmp(name, METADATA_EVENT, METADATA_EVENT_LENGTH) == 0) {
                    ContainerStream *ast = stream_with_format_id(c, FLV_AUDIO_FORMAT_ID);
                    ContainerStream *vst = stream_with_format_id(c, FLV_VIDEO_FORMAT_ID);
                    (void)flv_amf_parse_value(c, ast, vst, METADATA_EVENT, next, 0);
                }
            }
        } else {
            log_message(c, LogLevel::Error, "tag of type %d (%d bytes) is not known\n", type, size);
        }
        // Script tags end up here too, as they never set a stream. The seek also puts right
        // whatever the metadata parser left unread or gave up on.
        if (!st) {
            if (bytestream_seek(s, next, 0) < 0) return ResultCode::Io;
            continue;
        }

        const bool video = type == FLV_TAG_VIDEO;
        const int frame_type = flags >> 4;
        // Higher levels include the lower ones. Frame type 1 is a key frame and 3 a disposable
        // one; audio is only dropped at DropAll.
        if (st->discard_level >= DiscardLevel::DropAll ||
            (video && st->discard_level >= DiscardLevel::KeyFramesOnly && frame_type != 1) ||
            (video && st->discard_level >= DiscardLevel::DropDisposable && frame_type == 3)) {
            bytestream_seek(s, next, 0);
            continue;
        }
        // The index grows as tags are read, so seeking can only use key frames already passed,
        // unless rows come from elsewhere.
        if (video && frame_type == 1) seek_index_add(st, pos, timestamp, size, 0, PacketFlag::Key);
        // Done at the first media tag that is kept, as the metadata normally precedes it and may
        // have set the duration.
        if (!state->tail_probed && !s->streamed && c->duration_us == TIMESTAMP_NONE) probe_tail_duration(c);

        CodecSession *cs = st->codec_session;
        int header = 1;  // the flag byte
        int64_t composition = 0;
        bool config = false;
        if (!video) {
            const int codec = flags >> 4;
            // While any of the three is missing, all are taken from the flag byte; once complete,
            // values from the metadata or the AAC configuration are not overwritten.
            if (!cs->sample_rate || !cs->bits_per_sample || (!cs->codec_id && !cs->codec_tag)) {
                cs->channels = flags & 1 ? 2 : 1;
                // The two rate bits select 5512, 11025, 22050 or 44100. Flag byte 0x2F has rate
                // bits 3, so 44100 << 3 >> 3 gives 44100, with codec 2, 16 bits and stereo.
                cs->sample_rate = codec == FLV_AUDIO_CODEC_8KHZ ? 8000 : (44100 << ((flags >> 2) & 3)) >> 3;
                cs->bits_per_sample = flags & 2 ? 16 : 8;
                set_audio_codec(c, st, codec, cs->bits_per_sample);
            }
            if (codec == FLV_AUDIO_CODEC_AAC) {
                if (size < 2) {
                    log_message(c, LogLevel::Error, "AAC tag of %d bytes holds no packet type\n", size);
                    bytestream_seek(s, next, 0);
                    continue;
                }
                header = 2;
                config = bytestream_read_u8(s) == 0;
            }
        } else {
            const int codec = flags & 15;
            set_video_codec(c, cs, codec);
            if (codec == FLV_VIDEO_CODEC_VP6) {
                // The adjustment byte comes before the frame.
                if (size < 2) {
                    log_message(c, LogLevel::Error, "VP6 tag of %d bytes holds no frame\n", size);
                    bytestream_seek(s, next, 0);
                    continue;
                }
                if (!cs->extra_data) {
                    cs->extra_data = static_cast<uint8_t *>(memory_alloc_zeroed(1 + PACKET_PADDING_SIZE));
                    if (!cs->extra_data) return ResultCode::NoMemory;
                    cs->extra_data_size = 1;
                }
                // Refreshed with every VP6 tag, so the extra data matches the frame about to be
                // returned.
                cs->extra_data[0] = static_cast<uint8_t>(bytestream_read_u8(s));
                header = 2;
            } else if (codec == FLV_VIDEO_CODEC_H264) {
                if (size < 5) {
                    log_message(c, LogLevel::Error, "H.264 tag of %d bytes holds no packet type\n", size);
                    bytestream_seek(s, next, 0);
                    continue;
                }
                const int packet_type = bytestream_read_u8(s);
                // The composition time is a signed 24-bit number. Shifting it to the top and back
                // copies the sign: 0xFFFFD8 becomes -40.
                int32_t offset = static_cast<int32_t>(bytestream_read_u24be(s) << 8) >> 8;
                header = 5;
                if (packet_type == 2) {  // end of sequence
                    bytestream_seek(s, next, 0);
                    continue;
                }
                config = packet_type == 0;
                composition = offset;
            }
        }
        const int payload_size = size - header;
        if (config) {
            if (payload_size > 0) {
                const int r = read_extra_data(s, cs, payload_size);
                // Only lack of memory ends reading. A configuration cut short is ignored, and the
                // loop goes on to the next tag.
                if (r == ResultCode::NoMemory) return r;
                if (r == 0 && !video) apply_audio_config(cs);
                if (r == 0 && video && cs->codec_id == CodecIdentifier::H264) apply_video_config(cs);
            }
            bytestream_seek(s, next, 0);
            continue;
        }
        if (payload_size <= 0) {
            bytestream_seek(s, next, 0);
            continue;
        }
        const int count = packet_read_from_bytestream(s, packet, payload_size);
        if (count <= 0) return ResultCode::Io;
        packet->dts = timestamp;
        // The tag carries the decoding time. At 1000 with a composition time of 80 the frame is
        // shown at 1080; other codecs leave composition at 0.
        packet->pts = timestamp + composition;
        packet->stream_number = st->index;
        if (!video || frame_type == 1) packet->flags |= PacketFlag::Key;
        packet->byte_position = pos;
        return count;
    }
}

// The state holds only plain numbers, so there is nothing to release.
int flv_reader_close(Container *) { return 0; }

int flv_reader_seek(Container *c, int stream_index, int64_t timestamp, int flags) {
    if (stream_index < 0 || static_cast<unsigned>(stream_index) >= c->stream_count) return -1;
    const ContainerStream *st = c->streams[stream_index];
    // Rows are added above for video key frames only, so a stream without rows from any source
    // cannot be sought and gives -1.
    const int row = seek_index_search(st, timestamp, flags);
    if (row < 0) return -1;
    return bytestream_seek(&c->byte_stream, st->seek_index[row].position, 0) < 0 ? -1 : 0;
}

}  // namespace

// clang-format off
Demuxer flv_demuxer = {
    "flv", "Flash video", sizeof(FlvReaderState), flv_reader_probe, flv_reader_read_header, flv_reader_read_packet,
    flv_reader_close, flv_reader_seek, nullptr, 0, "flv", 0, nullptr, nullptr, nullptr,
};
// clang-format on
