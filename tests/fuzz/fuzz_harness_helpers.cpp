/*
 * Feeds one byte string to a demuxer, decoder, parser or packet filter and traps when a result
 * breaks its contract. run registers everything once and chooses a routine by target kind. A demux
 * input is a fixed header and a file image, served from memory or through g_source by two
 * protocols. The other kinds share parse_session_input and fill_session, which build a codec
 * session from header, extra data and separated packets. make_session_seed writes that same layout
 * from a media file, so header offsets and flag bits must change in both places together.
 */
#include "fuzz/fuzz_harness.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "codec/codec.h"
#include "codec/codec_calls.h"
#include "codec/codec_id.h"
#include "codec/codec_registry.h"
#include "codec/codec_session.h"
#include "codec/codec_util.h"
#include "codec/media_enums.h"
#include "codec/packet_filter.h"
#include "codec/parser.h"
#include "container/bytestream.h"
#include "container/container.h"
#include "container/format_registry.h"
#include "container/input_open.h"
#include "container/protocol.h"
#include "container/read_frame.h"
#include "container/seek.h"
#include "container/stream_info.h"
#include "formats/format_list.h"
#include "util/log.h"
#include "util/memory.h"

namespace fuzz {

namespace {

using Bytes = std::vector<uint8_t>;

// Enough for every demuxer and decoder of the kinds covered; more is left to
// the time-outs, which report a hang.
constexpr int MAX_FRAMES = 20000;
// Applies to each seek on its own: three seeks add at most 900 frames to the first pass.
constexpr int MAX_FRAMES_AFTER_SEEK = 300;
// Bounds draining, so a decoder or parser that keeps returning output without input cannot hold up
// the run.
constexpr int MAX_DRAIN_CALLS = 16;

// The order of names inside a member string matters: the selector byte of an input is an index
// into it, so reordering or inserting names makes stored inputs reach other members. Names that
// are not registered are dropped before that index is applied.
const std::vector<Target> g_targets = {
    {"probe", Kind::Probe, ""},
    {"demux_raw", Kind::Demux, "aac ac3 cavs dts flac h261 h263 h264 ingenient m4v mjpeg mpegvideo rawvideo shn vc1"},
    {"demux_pcm", Kind::Demux,
     "alaw mulaw s16be s16le s24be s24le s32be s32le s8 u16be u16le u24be u24le u32be u32le u8"},
    {"demux_dv", Kind::Demux, "dv"},
    {"demux_wav", Kind::Demux, "wav"},
    {"demux_yuv4mpeg", Kind::Demux, "yuv4mpeg"},
    {"demux_avi", Kind::Demux, "avi avifile"},
    {"demux_mov", Kind::Demux, "mov,mp4,m4a,3gp,3g2,mj2,psp"},
    {"demux_mpeg", Kind::Demux, "mpeg"},
    {"demux_mpegts", Kind::Demux, "mpegts mpegtsraw"},
    {"demux_matroska", Kind::Demux, "matroska"},
    {"demux_qrx", Kind::Demux, "qrx"},
    {"demux_mp3", Kind::Demux, "mp3"},
    {"demux_ogg", Kind::Demux, "ogg"},
    {"demux_nut", Kind::Demux, "nut libnut"},
    {"demux_asf", Kind::Demux, "asf"},
    {"demux_rm", Kind::Demux, "rm"},
    {"demux_nsv", Kind::Demux, "nsv"},
    {"demux_flv", Kind::Demux, "flv"},
    {"demux_swf", Kind::Demux, "swf"},
    {"demux_audio_files", Kind::Demux, "aiff amr apc au daud mmf mpc sol tta voc wv"},
    {"demux_image_sequence", Kind::Demux, "image2pipe image2"},
    {"demux_mxf", Kind::Demux, "mxf gxf"},
    {"demux_gif", Kind::Demux, "gif"},
    {"demux_game_files", Kind::Demux, "nuv roq ipmovie wsaud wsvqa wc3movie flic smk 4xm ea dxa film_cpk thp psxstr idcin cine avs vid c93 mm mtv tiertexseq vmd txd"},
    {"decode_flac", Kind::Decode, "flac"},
    {"decode_mpegaudio", Kind::Decode, "mp2 mp3 mp3adu mp3on4"},
    {"decode_pcm", Kind::Decode,
     "pcm_alaw pcm_mulaw pcm_s16be pcm_s16le pcm_s24be pcm_s24daud pcm_s24le pcm_s32be pcm_s32le pcm_s8 "
     "pcm_u16be pcm_u16le pcm_u24be pcm_u24le pcm_u32be pcm_u32le pcm_u8"},
    {"decode_rawvideo", Kind::Decode, "rawvideo"},
    {"decode_h261", Kind::Decode, "h261"},
    {"decode_h263", Kind::Decode, "h263"},
    {"decode_h263i", Kind::Decode, "h263i"},
    {"decode_flv", Kind::Decode, "flv"},
    {"decode_mpeg4", Kind::Decode, "mpeg4"},
    {"decode_mpeg1video", Kind::Decode, "mpeg1video"},
    {"decode_mpeg2video", Kind::Decode, "mpeg2video"},
    {"decode_h264", Kind::Decode, "h264"},
    {"decode_cavs", Kind::Decode, "cavs"},
    {"decode_mdec", Kind::Decode, "mdec"},
    {"decode_dvvideo", Kind::Decode, "dvvideo"},
    {"decode_mjpeg", Kind::Decode, "mjpeg thp"},
    {"decode_sp5x", Kind::Decode, "sp5x"},
    {"decode_mjpegb", Kind::Decode, "mjpegb"},
    {"decode_alac", Kind::Decode, "alac"},
    {"decode_atrac3", Kind::Decode, "atrac3"},
    {"decode_mpc7", Kind::Decode, "mpc7"},
    {"decode_ac3", Kind::Decode, "ac3"},
    {"decode_dca", Kind::Decode, "dca"},
    {"decode_amr", Kind::Decode, "amr_nb amr_wb"},
    {"decode_gsm", Kind::Decode, "gsm gsm_ms"},
    {"decode_aac", Kind::Decode, "aac"},
    {"decode_jpegls", Kind::Decode, "jpegls"},
    {"decode_ljpeg", Kind::Decode, "ljpeg"},
    {"decode_png", Kind::Decode, "png"},
    {"decode_pnm", Kind::Decode, "pgm pgmyuv ppm pbm pam"},
    {"decode_bmp", Kind::Decode, "bmp"},
    {"decode_tiff", Kind::Decode, "tiff"},
    {"decode_gif", Kind::Decode, "gif"},
    {"decode_sgi", Kind::Decode, "sgi"},
    {"decode_targa", Kind::Decode, "targa"},
    {"decode_ptx", Kind::Decode, "ptx"},
    {"decode_qdraw", Kind::Decode, "qdraw"},
    {"decode_txd", Kind::Decode, "txd"},
    {"decode_huffyuv", Kind::Decode, "huffyuv zlvhuff"},
    {"decode_zlv1", Kind::Decode, "zlv1"},
    {"decode_glimmer", Kind::Decode, "glimmer"},
    {"decode_zmbv", Kind::Decode, "zmbv"},
    {"decode_lcl", Kind::Decode, "mszh zlib"},
    {"decode_flashsv", Kind::Decode, "flashsv"},
    {"decode_tscc", Kind::Decode, "tscc"},
    {"decode_camstudio", Kind::Decode, "camstudio"},
    {"decode_cinepak", Kind::Decode, "cinepak"},
    {"decode_msvideo1", Kind::Decode, "msvideo1"},
    {"decode_rpza", Kind::Decode, "rpza"},
    {"decode_smc", Kind::Decode, "smc"},
    {"decode_qtrle", Kind::Decode, "qtrle"},
    {"decode_msrle", Kind::Decode, "msrle"},
    {"decode_aasc", Kind::Decode, "aasc"},
    {"decode_fraps", Kind::Decode, "fraps"},
    {"decode_8bps", Kind::Decode, "8bps"},
    {"decode_cljr", Kind::Decode, "cljr"},
    {"decode_cyuv", Kind::Decode, "cyuv"},
    {"decode_vcr1", Kind::Decode, "vcr1"},
    {"decode_vmnc", Kind::Decode, "vmnc"},
    // Decoders that refuse to open: the fuzzer only checks that they do so cleanly.
    {"decode_refused", Kind::Decode, "loco vixl wnv1"},
    // The Theora headers come in the extra data, so this target also covers their reader.
    {"decode_theora", Kind::Decode, "theora"},
    {"decode_vp3", Kind::Decode, "vp3"},
    // The sequence header (and for vc1 the entry point) come in the extra data.
    {"decode_vc1", Kind::Decode, "vc1"},
    {"decode_wmv3", Kind::Decode, "wmv3"},
    {"decode_roqvideo", Kind::Decode, "roqvideo"},
    {"decode_idcinvideo", Kind::Decode, "idcinvideo"},
    {"decode_vqavideo", Kind::Decode, "vqavideo"},
    {"decode_smackvid", Kind::Decode, "smackvid"},
    {"decode_smackaud", Kind::Decode, "smackaud"},
    {"decode_flic", Kind::Decode, "flic"},
    {"decode_dxa", Kind::Decode, "dxa"},
    {"decode_kmvc", Kind::Decode, "kmvc"},
    {"decode_c93", Kind::Decode, "c93"},
    {"decode_mve", Kind::Decode, "interplaymvevideo"},
    {"decode_delphinecin", Kind::Decode, "delphinecinvideo delphinecinaudio"},
    {"decode_mm", Kind::Decode, "lasergamesmmvideo"},
    {"decode_avsgamevideo", Kind::Decode, "avsgamevideo"},
    {"decode_bethesdavid", Kind::Decode, "bethesdavid"},
    {"decode_tiertexseqvideo", Kind::Decode, "tiertexseqvideo"},
    {"decode_vmdvideo", Kind::Decode, "vmdvideo"},
    {"decode_vmdaudio", Kind::Decode, "vmdaudio"},
    {"parse_mpegaudio", Kind::Parse, "mp2"},
    {"parse_ac3", Kind::Parse, "ac3"},
    {"parse_aac", Kind::Parse, "aac"},
    {"parse_dts", Kind::Parse, "dts"},
    {"parse_mpegvideo", Kind::Parse, "mpeg1video"},
    {"parse_h264", Kind::Parse, "h264"},
    {"parse_h261", Kind::Parse, "h261"},
    {"parse_cavs", Kind::Parse, "avsvideo"},
    {"parse_vc1", Kind::Parse, "vc1"},
    {"parse_h263", Kind::Parse, "h263"},
    {"parse_mpeg4video", Kind::Parse, "mpeg4part2"},
    {"parse_mjpeg", Kind::Parse, "mjpeg"},
    {"parse_png", Kind::Parse, "png"},
    {"parse_pnm", Kind::Parse, "ppm"},
    {"parse_bmp", Kind::Parse, "bmp"},
    {"filter_h264_mp4toannexb", Kind::Filter, "h264_mp4toannexb"},
};

// Cuts a list at the separator and skips empty pieces, so an empty string gives an empty list.
// Demuxer names may contain commas and are therefore split at spaces, while extension lists are
// split at commas.
std::vector<std::string> split_members(const char *members, char separator = ' ') {
    std::vector<std::string> out;
    std::string item;
    // The loop has no end condition because the terminator must still pass through the body, where
    // it pushes the last item.
    for (const char *p = members;; p++) {
        if (*p == separator || *p == '\0') {
            if (!item.empty()) out.push_back(item);
            item.clear();
            if (*p == '\0') break;
        } else {
            item += *p;
        }
    }
    return out;
}

// Compares whole names, so "mp3" is not found in a list that holds only "mp3adu".
bool has_member(const Target &t, const char *name) {
    for (const std::string &m : split_members(t.members))
        if (m == name) return true;
    return false;
}

// These read little-endian values whatever the host's byte order: the bytes 44 AC give 0xAC44, or
// 44100. Each byte is widened to 32 bits before the shift, so a high top byte in le32 does not run
// into the sign bit of an int.
uint32_t le16(const uint8_t *p) { return p[0] | uint32_t{p[1]} << 8; }
uint32_t le24(const uint8_t *p) { return le16(p) | uint32_t{p[2]} << 16; }
uint32_t le32(const uint8_t *p) { return le24(p) | uint32_t{p[3]} << 24; }

// Every log line is formatted, as the console would, then dropped.
void quiet_log(const void *, int, const char *format, va_list args) {
    char line[1024];
    // Formatting reads every argument the message names, so a bad pointer or string in a log call
    // shows up here. Longer lines are cut at the buffer's size.
    std::vsnprintf(line, sizeof line, format, args);
}

// ------------------------------------------------------------ byte sources

// The input of the current run, served by two protocols: one that seeks and
// reports its size like a regular file, one that reads like a pipe in chunks
// of chosen size.
struct Source {
    // Borrowed from the file copy in run_demux, which has to live until the container is closed.
    const uint8_t *data = nullptr;
    size_t size = 0;
    int chunk = 0;  // 0: as much as asked
};
// Protocol callbacks receive only a handle, so they find the input through this global. Each
// run_demux call replaces it, which rules out two demux runs at once in one process.
Source g_source;

// Every open gets its own position, so several handles can read the same bytes independently.
struct SourceCursor {
    int64_t position;
};

// Ignores the name, so whatever a demuxer opens under this protocol yields the same bytes. Flags
// other than plain reading are refused. The cursor starts at 0 and belongs to the handle until
// source_close frees it.
int source_open(ProtocolHandle *handle, const char *, int flags) {
    if (flags != ProtocolOpenFlag::Read) return ResultCode::Invalid;
    auto *cursor = static_cast<SourceCursor *>(memory_alloc_zeroed(sizeof(SourceCursor)));
    if (!cursor) return ResultCode::NoMemory;
    handle->private_state = reinterpret_cast<intptr_t>(cursor);
    return 0;
}

int pipe_source_open(ProtocolHandle *handle, const char *url, int flags) {
    int r = source_open(handle, url, flags);
    // Marks the handle as a stream that cannot seek. source_read also looks at this mark to decide
    // whether the chunk size applies.
    handle->streamed = 1;
    return r;
}

SourceCursor *cursor_of(ProtocolHandle *handle) { return reinterpret_cast<SourceCursor *>(handle->private_state); }

// Returns the smallest of the request, the bytes left and, on a pipe, the chunk size. With 100
// bytes, position 90 and a request for 32, the file source gives 10 and a pipe with chunk 4 gives
// 4. A result of 0 means the end.
int source_read(ProtocolHandle *handle, uint8_t *buffer, int size) {
    SourceCursor *c = cursor_of(handle);
    // source_seek allows positions beyond the end, so this test also keeps the subtraction below
    // from going negative.
    if (c->position >= int64_t(g_source.size) || size <= 0) return 0;
    int64_t n = std::min<int64_t>(size, int64_t(g_source.size) - c->position);
    if (g_source.chunk > 0 && handle->streamed) n = std::min<int64_t>(n, g_source.chunk);
    std::memcpy(buffer, g_source.data + c->position, size_t(n));
    c->position += n;
    return int(n);
}

// A failed seek leaves the position as it was. With 100 bytes, SEEK_END and -10 lead to 90, while
// SEEK_END and -101 are refused.
int64_t source_seek(ProtocolHandle *handle, int64_t offset, int whence) {
    SourceCursor *c = cursor_of(handle);
    // Asking for the size does not move the cursor.
    if (whence == PROTOCOL_SEEK_SIZE) return int64_t(g_source.size);
    int64_t base = whence == SEEK_SET   ? 0
                   : whence == SEEK_CUR ? c->position
                   : whence == SEEK_END ? int64_t(g_source.size)
                                        : -1;
    // Positions and sizes are never negative, so a negative base can only come from an unknown
    // whence.
    if (base < 0) return ResultCode::Invalid;
    int64_t target;
    if (__builtin_add_overflow(base, offset, &target) || target < 0) return ResultCode::Invalid;
    c->position = target;
    return target;
}

int source_close(ProtocolHandle *handle) {
    memory_free(cursor_of(handle));
    return 0;
}

// The two entries differ in their open function and in the seek slot, which is null for the pipe.
// They are globals because initialise puts their addresses in the protocol list.
Protocol g_file_source = {"fuzzfile", source_open, source_read, nullptr, source_seek, source_close, nullptr, nullptr};
Protocol g_pipe_source = {"fuzzpipe", pipe_source_open, source_read, nullptr, nullptr, source_close, nullptr, nullptr};

// ------------------------------------------------------------ decoding

struct Decoding {
    Bytes audio;  // output room, grown as the front end grows it
};

// Decodes one packet (null and 0 drain) the way the conversion loop does.
// Returns false when the decoder gave up on it.
bool decode_one(CodecSession *s, Decoding &d, const uint8_t *data, int size) {
    if (s->media_type == MediaType::Audio) {
        // Twice the packet size, but at least the codec layer's minimum, and always a whole number
        // of 16-bit samples. The buffer only grows and is reused between packets.
        size_t room = std::max<size_t>(2 * size_t(size), CODEC_MIN_AUDIO_OUTPUT_SIZE) & ~size_t(1);
        if (d.audio.size() < room) d.audio.resize(room);
        int remaining = size;
        // Each round that goes on has taken at least one byte, so size rounds are enough. The
        // extra one gives an empty draining call its single round.
        for (int calls = 0; calls < 1 + size; calls++) {
            // The decoder is told the room worked out for this packet, not the buffer's length,
            // which may be larger after an earlier packet.
            int produced = int(room);
            int consumed =
                codec_session_decode_audio(s, reinterpret_cast<int16_t *>(d.audio.data()), &produced, data, remaining);
            if (consumed < 0) return false;
            if (produced < 0 || produced > int(room)) __builtin_trap();  // claims more than it had room for
            if (remaining == 0) return produced > 0;                     // draining: false once dry
            // Nothing taken from a packet with bytes left would repeat forever, so the rest is
            // dropped and the packet counts as handled.
            if (consumed == 0) return true;
            // A decoder may report more than it was given; clamping keeps the data pointer inside
            // the packet.
            consumed = std::min(consumed, remaining);
            data += consumed;
            remaining -= consumed;
            if (remaining == 0) return true;
        }
        return true;
    }
    if (s->media_type == MediaType::Video) {
        // A picture given with none of the input taken (the B picture of a
        // PB frame) asks for the same input again.
        bool any = false;
        for (int calls = 0; calls < 4; calls++) {
            Picture picture;
            picture_set_defaults(&picture);
            int got = 0;
            int r = codec_session_decode_video(s, &picture, &got, data, size);
            if (r < 0) return false;
            if (got && s->width > 0 && s->height > 0 && picture.planes[0]) {
                // Touch the first and last luma rows, as any consumer would.
                volatile uint8_t sink = picture.planes[0][0];
                // The offset is computed in 64 bits, since line size times height can exceed an
                // int. With a line size of 64, width 50 and height 4 it is 64 × 3 + 49 = 241. The
                // volatile variable keeps the compiler from dropping the reads.
                sink = picture.planes[0][int64_t(picture.line_sizes[0]) * (s->height - 1) + s->width - 1];
                (void)sink;
            }
            any = any || got;
            // Another round happens only when a picture came out, no input was taken and there was
            // input to give.
            if (!got || r != 0 || size == 0) break;
        }
        // A real packet succeeds whenever no error was returned, with or without a picture. A
        // draining call succeeds only if a picture came out, which is what ends the loop in drain.
        return size > 0 || any;
    }
    return false;
}

// Sends empty packets until the decoder fails or has nothing left, or the limit is reached.
void drain(CodecSession *s, Decoding &d) {
    for (int i = 0; i < MAX_DRAIN_CALLS; i++)
        if (!decode_one(s, d, nullptr, 0)) break;
}

// ------------------------------------------------------------ demuxing

// The member a selector byte picks, for targets over several.
template <class T>
const T *pick(const std::vector<const T *> &list, uint8_t selector) {
    // Wraps the selector, so every byte value is valid: 7 with three members picks index 1. The
    // empty list is handled first because the modulo would divide by zero.
    return list.empty() ? nullptr : list[selector % list.size()];
}

std::vector<const Demuxer *> demuxers_of(const Target &t) {
    std::vector<const Demuxer *> out;
    for (const std::string &name : split_members(t.members))
        if (const Demuxer *d = demuxer_find_by_name(name.c_str())) out.push_back(d);
    return out;
}

// Extensions of every demuxer, for the name a probed input carries.
const std::vector<std::string> &known_extensions() {
    // Built once, on the first call, so the demuxers must be registered before then; run takes
    // care of that through initialise.
    static std::vector<std::string> list = [] {
        std::vector<std::string> out;
        for (const Demuxer *d = demuxer_list_head; d; d = d->next)
            if (d->extensions)
                for (const std::string &e : split_members(d->extensions, ',')) out.push_back(e);
        return out;
    }();
    return list;
}

// Only sessions with a codec set are open and need closing. This has to happen before the
// container is closed, since the sessions are reached through its streams.
void close_decoders(Container *c) {
    for (uint32_t i = 0; i < c->stream_count && i < CONTAINER_MAX_STREAMS; i++) {
        CodecSession *s = c->streams[i] ? c->streams[i]->codec_session : nullptr;
        if (s && s->codec) codec_session_close(s);
    }
}

int read_frames(Container *c, int limit, bool decode, Decoding &d) {
    int frames = 0;
    // Failures are counted over the whole call and never reset by a good packet, so the 64th bad
    // read ends the loop even when good frames came between.
    for (int failures = 0; frames < limit && failures < 64;) {
        Packet p;
        packet_init(&p);
        int r = container_read_frame(c, &p);
        if (r < 0) {
            // Invalid packets may be followed by good ones; anything else ends the input.
            if (r != ResultCode::Invalid && r != ResultCode::TryAgain) break;
            failures++;
            continue;
        }
        frames++;
        if (p.stream_number < 0 || uint32_t(p.stream_number) >= c->stream_count || p.payload_size < 0 ||
            (p.payload_size > 0 && !p.payload))
            __builtin_trap();  // the reader promises a packet of one of its streams
        if (p.payload_size > 0) {
            // Readers promise the padding.
            volatile uint8_t last = p.payload[p.payload_size + PACKET_PADDING_SIZE - 1];
            (void)last;
        }
        CodecSession *s = c->streams[p.stream_number]->codec_session;
        if (decode && s) {
            // A decoder is opened at the first packet of its stream, and only if the session has
            // none yet. If opening fails the codec stays null, so the next packet tries again.
            if (!s->codec) {
                const Codec *codec = codec_registry_find_decoder(s->codec_id);
                // A session that does not open keeps no codec and is not decoded.
                if (codec) (void)codec_session_open(s, codec);
            }
            // The result is ignored: a packet the decoder rejects does not stop the reading of
            // later ones.
            if (s->codec) decode_one(s, d, p.payload, p.payload_size);
        }
        // Released only now, because the decoder reads straight from the payload.
        packet_release(&p);
    }
    return frames;
}

// The control byte holds the byte source in bits 0 and 1, decoding in bit 2, generated timestamps
// in bit 3, the number of seeks in bits 4 and 5, and ignoring the index in bit 6. For example,
// 0x25 means the seekable source, decoding and two seeks.
int run_demux(const Target &t, const uint8_t *data, size_t size) {
    if (size < DEMUX_HEADER_SIZE) return 0;
    const uint8_t control = data[0], selector = data[1];
    // Variant 0 reads from memory but needs a forced demuxer, so a probe input with 0 goes to the
    // pipe. Variant 1 is the seekable source; 2 and 3 are both the pipe.
    const int variant = control & 3;
    const bool decode = control & 4;
    const int seeks = (control >> 4) & 3;

    const Demuxer *demuxer = nullptr;
    std::string name = "fuzz";
    if (t.kind == Kind::Demux) {
        demuxer = pick(demuxers_of(t), selector);
        if (!demuxer) return 0;
    } else {
        const auto &extensions = known_extensions();
        // Remainder 0 leaves the name without an extension and remainder k takes entry k - 1. With
        // four extensions, selector 7 gives 7 % 5 = 2 and so the second one.
        if (selector % (extensions.size() + 1) != 0) name += "." + extensions[selector % (extensions.size() + 1) - 1];
    }

    // Copies the file part into a buffer of exactly its own length, so a memory checker can notice
    // reads past its end. The copy may be empty.
    Bytes file(data + DEMUX_HEADER_SIZE, data + size);
    // A zero byte means no chunk limit; other values give 1 to 4096. For 200 the sum is 1 + 7400 %
    // 4096 = 3305.
    g_source = {file.data(), file.size(), data[3] ? 1 + data[3] * 37 % 4096 : 0};

    // Twelve bytes, 16 to 27, in the order the header comment lists them. They are passed on
    // unchecked, so zero rates and zero denominators reach the demuxers.
    const uint8_t *given = data + 16;
    ContainerParameters parameters{};
    parameters.sample_rate = int32_t(le24(given));
    parameters.channels = given[3];
    parameters.width = int32_t(le16(given + 4));
    parameters.height = int32_t(le16(given + 6));
    parameters.pixel_layout = int8_t(given[8]);
    parameters.time_unit = Ratio{given[9], int32_t(le16(given + 10))};
    Container *c = nullptr;
    int r;
    if (variant == 0 && demuxer) {
        ByteStream s{};
        r = bytestream_init_memory(&s, file.data(), int(file.size()), 0);
        if (r < 0) return 0;
        r = container_open_input_stream(&c, &s, name.c_str(), demuxer, &parameters);
        // After a failed open the stream is still open and has to be closed here.
        if (r < 0) bytestream_close(&s);
    } else {
        std::string url = (variant == 1 ? "fuzzfile:" : "fuzzpipe:") + name;
        r = container_open_input_file(&c, url.c_str(), demuxer, data[2] * 256, &parameters);
    }
    if (r < 0 || !c) return 0;
    // Both flags are set before container_find_stream_info, so they already apply to the packets
    // it reads.
    if (control & 8) c->input_flags |= ContainerInputFlag::GeneratePts;
    if (control & 0x40) c->input_flags |= ContainerInputFlag::IgnoreIndex;

    Decoding d;
    // Damaged input may leave streams unprobed; reading goes on regardless.
    (void)container_find_stream_info(c);
    read_frames(c, MAX_FRAMES, decode, d);
    for (int i = 0; i < seeks; i++) {
        // Request i takes four bytes from offset 4 + 4i: one of options and a 24-bit position. In
        // the option byte the low three bits are seek flags, bit 3 asks for a particular stream
        // and the top four bits choose it.
        const uint8_t *q = data + 4 + 4 * i;
        const uint32_t fraction = le24(q + 1);
        int flags = q[0] & 7;
        int stream = -1;
        int64_t target;
        if (flags & SeekFlag::Byte) {
            // Scales the position to 0 up to the file size inclusive. With 999 bytes and 0x800000,
            // half of the range, the result is 1000 / 2 = 500.
            target = int64_t(uint64_t(file.size() + 1) * fraction >> 24);
        } else if (q[0] & 8 && c->stream_count > 0) {
            stream = (q[0] >> 4) % int(c->stream_count);
            // The position is in the stream's own units, from -1000 up, so targets before the
            // start are tried as well.
            target = int64_t(fraction) * 100 - 1000;
        } else {
            // Without a known duration, ten seconds are assumed so that the position still has a
            // range to scale.
            int64_t duration = c->duration_us != TIMESTAMP_NONE && c->duration_us > 0 ? c->duration_us : 10000000;
            // The product is formed in 128 bits because a damaged file can declare a duration that
            // would overflow 64. Half of ten seconds gives 5,000,000 - 1000 = 4,999,000.
            target = int64_t((__int128)duration * fraction >> 24) - 1000;
        }
        // The result is not checked: reading goes on after a failed seek too.
        container_seek(c, stream, target, flags);
        // Drops what the decoders still hold from the old position before they see packets from
        // the new one.
        for (uint32_t k = 0; decode && k < c->stream_count; k++)
            if (c->streams[k]->codec_session && c->streams[k]->codec_session->codec)
                codec_session_flush(c->streams[k]->codec_session);
        read_frames(c, MAX_FRAMES_AFTER_SEEK, decode, d);
    }
    for (uint32_t k = 0; decode && k < c->stream_count; k++) {
        CodecSession *s = c->streams[k]->codec_session;
        if (s && s->codec) drain(s, d);
    }
    close_decoders(c);
    container_close_input(c);
    return 0;
}

// ------------------------------------------------------------ sessions

struct SessionInput {
    // Owns the memory the session points into, namely the extra data and the palette, and so has
    // to outlive the session.
    uint8_t selector = 0, flags = 0;
    Bytes extra;
    std::vector<Bytes> packets;  // each followed by PACKET_PADDING_SIZE zero bytes
    PaletteUpdate palette{};
};

bool parse_session_input(const uint8_t *data, size_t size, SessionInput &in, const uint8_t **header) {
    if (size < SESSION_HEADER_SIZE) return false;
    *header = data;
    in.selector = data[0];
    in.flags = data[1];
    // The declared length is cut to what is there: an input of 30 bytes claiming 100 of extra data
    // gets 8, since 22 are header.
    size_t extra = std::min<size_t>(le16(data + 20), size - SESSION_HEADER_SIZE);
    const uint8_t *p = data + SESSION_HEADER_SIZE;
    in.extra.assign(p, p + extra);
    p += extra;
    const uint8_t *end = data + size;
    // Equality is allowed on purpose: with nothing after the extra data, or after a final
    // separator, one empty packet is still added. The list is therefore never empty.
    while (p <= end) {
        const uint8_t *next = std::search(p, end, PACKET_SEPARATOR, PACKET_SEPARATOR + PACKET_SEPARATOR_SIZE);
        Bytes packet(p, next);
        // The padding is part of each vector's length, so every user subtracts PACKET_PADDING_SIZE
        // to get the real packet size.
        packet.resize(packet.size() + PACKET_PADDING_SIZE, 0);
        in.packets.push_back(std::move(packet));
        if (next == end) break;
        p = next + PACKET_SEPARATOR_SIZE;
    }
    return true;
}

// Session parameters as a demuxer would hand them over: from untrusted fields.
void fill_session(CodecSession *s, const uint8_t *h, SessionInput &in) {
    s->sample_rate = int32_t(le32(h + 2));
    s->channels = int32_t(le16(h + 6));
    s->bits_per_sample = h[8];
    s->pixel_layout = int8_t(h[9]);
    s->block_align = int32_t(le16(h + 10));
    // Width and height each reach 65,535. The limit below keeps the width and cuts the height:
    // 65,535 × 65,535 becomes 65,535 × 512.
    s->width = int32_t(le16(h + 12));
    s->height = int32_t(le16(h + 14));
    // A container may declare a picture of hundreds of megapixels, which a
    // decoder rightly allocates and fills: more than the fuzzer's memory
    // limit, and nothing a smaller picture does not also exercise.
    if (s->width > 0 && int64_t(s->width) * s->height > (int64_t(1) << 25)) s->height = int32_t((1 << 25) / s->width);
    s->codec_tag = le32(h + 16);
    // Palettised decoders also meet the palette a demuxer hands over.
    if (in.flags & 0x10) {
        // Gives every index a different value, so a decoder that uses the palette produces
        // distinct entries.
        for (int i = 0; i < 256; i++) in.palette.palette[i] = uint32_t(i) * 0x010203u;
        in.palette.palette_changed = 1;
        s->palette_control = &in.palette;
    }
    // Without this flag the extra bytes are still removed from the input, but the session never
    // sees them.
    if (in.flags & 1) {
        // The padding must be added before the pointer is taken, since resizing can move the
        // vector. The session gets the size without it.
        in.extra.resize(in.extra.size() + PACKET_PADDING_SIZE, 0);
        s->extra_data = in.extra.data();
        s->extra_data_size = int32_t(in.extra.size() - PACKET_PADDING_SIZE);
    }
}

// Flag bit 1 marks all packets as key frames; otherwise only the first is one.
bool key_packet(const SessionInput &in, size_t index) { return (in.flags & 2) || index == 0; }

// Keeps the order of the member string, because make_session_seed stores an index into this list
// as the selector.
std::vector<const Codec *> decoders_of(const Target &t) {
    std::vector<const Codec *> out;
    for (const std::string &name : split_members(t.members))
        if (const Codec *c = codec_registry_find_decoder_by_name(name.c_str())) out.push_back(c);
    return out;
}

int run_decode(const Target &t, const uint8_t *data, size_t size) {
    SessionInput in;
    const uint8_t *h;
    if (!parse_session_input(data, size, in, &h)) return 0;
    const Codec *codec = pick(decoders_of(t), in.selector);
    if (!codec) return 0;
    CodecSession *s = codec_session_alloc_for_type(codec->media_type);
    if (!s) return 0;
    s->media_type = codec->media_type;
    s->codec_id = codec->id;
    // Has to come before opening, so that the decoder finds its dimensions, extra data and palette
    // when it is set up.
    fill_session(s, h, in);
    if (codec_session_open(s, codec) == 0) {
        Decoding d;
        for (size_t i = 0; i < in.packets.size(); i++) {
            const Bytes &p = in.packets[i];
            decode_one(s, d, p.data(), int(p.size() - PACKET_PADDING_SIZE));
            // Flushes once, after the middle packet, so decoding has to resume from a cleared
            // state. With five packets this falls after the third.
            if ((in.flags & 8) && i == in.packets.size() / 2) codec_session_flush(s);
        }
        if (in.flags & 4) drain(s, d);
        codec_session_close(s);
    }
    // Frees only the session; extra data and palette belong to the input object and go with it.
    memory_free(s);
    return 0;
}

// Returns the first registered parser that serves a codec named in the target, and sets the
// identifier only on success. Zero entries in a parser's list are empty slots.
const Parser *parser_of(const Target &t, int32_t *codec_id) {
    for (const Parser *p = parser_list_head(); p; p = p->next)
        for (int32_t id : p->codec_ids) {
            const char *name = id ? codec_identifier_name(id) : nullptr;
            if (name && has_member(t, name)) {
                *codec_id = id;
                return p;
            }
        }
    return nullptr;
}

int run_parse(const Target &t, const uint8_t *data, size_t size) {
    SessionInput in;
    const uint8_t *h;
    if (!parse_session_input(data, size, in, &h)) return 0;
    int32_t id = 0;
    const Parser *parser = parser_of(t, &id);
    if (!parser) return 0;
    // The selector picks among the identifiers the parser serves.
    std::vector<int32_t> ids;
    for (int32_t i : parser->codec_ids)
        if (i) ids.push_back(i);
    // The list cannot be empty, since parser_of matched a nonzero identifier of this very parser.
    id = ids[in.selector % ids.size()];
    const Codec *decoder = codec_registry_find_decoder(id);
    CodecSession *s = codec_session_alloc_for_type(decoder ? decoder->media_type : MediaType::Video);
    if (!s) return 0;
    s->media_type = decoder ? decoder->media_type : MediaType::Video;
    s->codec_id = id;
    fill_session(s, h, in);
    ParserState *state = parser_open(id);
    if (state) {
        // In this mode the parser is told that every packet is already a whole frame.
        if (in.flags & 4) state->flags |= ParserFlag::CompleteFrames;
        int64_t time = 0;
        for (size_t i = 0; i < in.packets.size(); i++) {
            const Bytes &p = in.packets[i];
            const uint8_t *input = p.data();
            int remaining = int(p.size() - PACKET_PADDING_SIZE);
            // Not every parser has a split function, so it is tested before the call.
            if (parser->split && (in.flags & 0x10)) parser->split(s, input, remaining);
            if (in.flags & 0x20) {
                const uint8_t *out = nullptr;
                int out_size = 0;
                // A positive result means that a new buffer was allocated, which the caller has to
                // free.
                if (parser_adjust_headers(state, s, &out, &out_size, input, remaining, key_packet(in, i)) > 0)
                    memory_free(const_cast<uint8_t *>(out));
            }
            // A parser may return a frame without taking input, so a round without progress is
            // allowed; the limit stops one that never advances.
            for (int calls = 0; remaining > 0 && calls < 100000; calls++) {
                const uint8_t *frame = nullptr;
                int frame_size = 0;
                int used = parser_parse(state, s, &frame, &frame_size, input, remaining, time, time);
                // A count outside 0 to remaining would move the input pointer out of the packet.
                if (used < 0 || used > remaining) __builtin_trap();
                if (frame_size > 0) {
                    // A frame is followed by padding that may be read.
                    volatile uint8_t last = frame[frame_size + PARSER_INPUT_PADDING - 1];
                    (void)last;
                }
                input += used;
                remaining -= used;
            }
            time += 3003;
        }
        // Empty input makes the parser hand over what it still holds; the first call without a
        // frame ends this.
        for (int i = 0; i < MAX_DRAIN_CALLS; i++) {
            const uint8_t *frame = nullptr;
            int frame_size = 0;
            parser_parse(state, s, &frame, &frame_size, nullptr, 0, TIMESTAMP_NONE, TIMESTAMP_NONE);
            if (frame_size <= 0) break;
            volatile uint8_t last = frame[frame_size + PARSER_INPUT_PADDING - 1];
            (void)last;
        }
        parser_close(state);
    }
    memory_free(s);
    return 0;
}

int run_filter(const Target &t, const uint8_t *data, size_t size) {
    SessionInput in;
    const uint8_t *h;
    if (!parse_session_input(data, size, in, &h)) return 0;
    CodecSession *s = codec_session_alloc_for_type(MediaType::Video);
    if (!s) return 0;
    s->codec_id = CodecIdentifier::H264;
    fill_session(s, h, in);
    // A filter target has a single member, so the whole string is the filter's name. If no filter
    // opens, the loop below does not run.
    PacketFilterState *state = bitstream_filter_open(t.members);
    for (size_t i = 0; state && i < in.packets.size(); i++) {
        const Bytes &p = in.packets[i];
        const uint8_t *out = nullptr;
        int out_size = 0;
        int r = bitstream_filter_apply(state, s, nullptr, &out, &out_size, p.data(),
                                       int(p.size() - PACKET_PADDING_SIZE), key_packet(in, i));
        // Checked before the padding read below, which relies on a valid pointer and size.
        if (out_size < 0 || (out_size > 0 && !out)) __builtin_trap();
        if (out_size > 0) {
            volatile uint8_t last = out[out_size + PARSER_INPUT_PADDING - 1];
            (void)last;
        }
        // A nonzero result means the output is a buffer of its own; with zero there is nothing to
        // free.
        if (r != 0) memory_free(const_cast<uint8_t *>(out));
    }
    bitstream_filter_close(state);
    memory_free(s);
    return 0;
}

}  // namespace

const std::vector<Target> &targets() { return g_targets; }

const Target *find_target(const char *name) {
    for (const Target &t : g_targets)
        if (std::strcmp(t.name, name) == 0) return &t;
    return nullptr;
}

std::vector<std::string> members_of(const Target &t) { return split_members(t.members); }

void initialise() {
    static std::once_flag once;
    // Runs once however often run is called, since a repeat would append the same two protocol
    // objects to the list again.
    std::call_once(once, [] {
        format_registry_register_all();
        protocol_list_append(&g_file_source);
        protocol_list_append(&g_pipe_source);
        log_set_callback(quiet_log);
        // The lowest levels are let through so that their messages are formatted in quiet_log too.
        log_set_level(LogLevel::Debug);
    });
}

int run(const Target &t, const uint8_t *data, size_t size) {
    initialise();
    switch (t.kind) {
    case Kind::Demux:
    case Kind::Probe: return run_demux(t, data, size);
    case Kind::Decode: return run_decode(t, data, size);
    case Kind::Parse: return run_parse(t, data, size);
    case Kind::Filter: return run_filter(t, data, size);
    }
    return 0;
}

std::vector<std::string> uncovered_registry_entries() {
    initialise();
    // The kind has to match as well as the name: the h264 entry of the raw demuxers does not cover
    // the h264 decoder.
    auto covered = [](Kind kind, const char *name) {
        for (const Target &t : g_targets)
            if (t.kind == kind && has_member(t, name)) return true;
        return false;
    };
    std::vector<std::string> missing;
    for (const Demuxer *d = demuxer_list_head; d; d = d->next)
        if (!covered(Kind::Demux, d->name)) missing.push_back(std::string("demuxer ") + d->name);
    // Codecs without a decode function are skipped, as no decode target could run them.
    for (const Codec *c = codec_registry_head(); c; c = c->next)
        if (c->decode && !covered(Kind::Decode, c->name)) missing.push_back(std::string("decoder ") + c->name);
    // One covered identifier is enough for a parser, because run_parse can select any of the
    // others it serves.
    for (const Parser *p = parser_list_head(); p; p = p->next) {
        bool any = false;
        for (int32_t id : p->codec_ids) {
            const char *name = id ? codec_identifier_name(id) : nullptr;
            any = any || (name && covered(Kind::Parse, name));
        }
        if (!any) missing.push_back(std::string("parser of ") + codec_identifier_name(p->codec_ids[0]));
    }
    for (const PacketFilter *f = bitstream_filter_list_head(); f; f = f->next)
        if (!covered(Kind::Filter, f->name)) missing.push_back(std::string("filter ") + f->name);
    return missing;
}

std::vector<uint8_t> make_session_seed(const Target &t, const char *media_file, size_t max_bytes) {
    initialise();
    Container *c = nullptr;
    if (container_open_input_file(&c, media_file, nullptr, 0, nullptr) < 0 || !c) return {};
    // Parsers are fed the demuxer's packets from the start; decoders and
    // filters get whole frames and the parameters the trial decoding found.
    if (t.kind != Kind::Parse) (void)container_find_stream_info(c);  // what it could not find, decoding meets too
    // The stream and the selector byte that picks its codec in the target.
    int stream = -1;
    uint8_t selector = 0;
    // Stops at the first stream that fits; later ones of the same codec are not used.
    for (uint32_t i = 0; i < c->stream_count && stream < 0; i++) {
        const CodecSession *s = c->streams[i]->codec_session;
        if (t.kind == Kind::Decode) {
            std::vector<const Codec *> list = decoders_of(t);
            // Compares identifiers, not names. If two members share one, the later index is kept.
            for (size_t k = 0; k < list.size(); k++)
                if (list[k]->id == s->codec_id) {
                    stream = int(i);
                    selector = uint8_t(k);
                }
        } else if (t.kind == Kind::Parse) {
            int32_t id = 0;
            const Parser *parser = parser_of(t, &id);
            if (!parser) break;
            // Counts only the nonzero identifiers, which matches the list that run_parse indexes
            // with the selector.
            int k = 0;
            for (int32_t served : parser->codec_ids)
                if (served) {
                    if (served == s->codec_id) {
                        stream = int(i);
                        selector = uint8_t(k);
                    }
                    k++;
                }
        } else if (t.kind == Kind::Filter && s->codec_id == CodecIdentifier::H264) {
            stream = int(i);
        }
    }
    Bytes out;
    if (stream >= 0) {
        const CodecSession *s = c->streams[stream]->codec_session;
        out.resize(SESSION_HEADER_SIZE);
        // Writes little-endian, the reverse of le16 and le32: 44100 in four bytes becomes 44 AC 00
        // 00.
        auto put = [&](size_t at, uint32_t v, int bytes) {
            for (int b = 0; b < bytes; b++) out[at + b] = uint8_t(v >> (8 * b));
        };
        // Cut to 65,535 because the header has two bytes for the length.
        int extra = s->extra_data_size > 0 && s->extra_data ? std::min(s->extra_data_size, 0xffff) : 0;
        out[0] = selector;
        // Bit 0 tells fill_session to use the extra data. Bit 2 is always set: it drains a decoder
        // at the end and puts a parser in complete-frame mode.
        out[1] = uint8_t((extra ? 1 : 0) | 4);
        put(2, uint32_t(s->sample_rate), 4);
        put(6, uint32_t(s->channels), 2);
        out[8] = uint8_t(s->bits_per_sample);
        out[9] = uint8_t(s->pixel_layout);
        put(10, uint32_t(s->block_align), 2);
        put(12, uint32_t(s->width), 2);
        put(14, uint32_t(s->height), 2);
        put(16, s->codec_tag, 4);
        put(20, uint32_t(extra), 2);
        out.insert(out.end(), s->extra_data, s->extra_data + extra);
        bool first = true;
        // The size is tested before each packet, so the last one may go past max_bytes. The limit
        // of 5000 counts packets of all streams, not just the chosen one.
        for (int n = 0; n < 5000 && out.size() < max_bytes; n++) {
            Packet p;
            packet_init(&p);
            int r = t.kind == Kind::Parse ? container_read_raw_packet(c, &p) : container_read_frame(c, &p);
            if (r < 0) break;
            if (p.stream_number == stream && p.payload_size > 0) {
                // Goes between packets only; one before the first would be read back as an empty
                // leading packet.
                if (!first) out.insert(out.end(), PACKET_SEPARATOR, PACKET_SEPARATOR + PACKET_SEPARATOR_SIZE);
                first = false;
                out.insert(out.end(), p.payload, p.payload + p.payload_size);
            }
            packet_release(&p);
        }
    }
    // Closes any decoder still open on the streams before the container goes.
    close_decoders(c);
    container_close_input(c);
    return out;
}

}  // namespace fuzz
