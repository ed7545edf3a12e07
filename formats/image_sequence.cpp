// Image sequences and the image pipe, both directions.
#include "formats/image_sequence.h"

#include <array>
#include <climits>
#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/parser.h"
#include "codec/pixel_layout.h"
#include "container/bytestream.h"
#include "container/bytestream_peek.h"
#include "container/frame_number.h"
#include "container/protocol.h"
#include "util/log.h"
#include "util/text.h"

namespace {

// Reads and writes pictures either as numbered files or as one continuous byte stream. The NoFile
// flag of the registered demuxer or muxer decides which, and open or write_header stores that
// choice in is_pipe with the path, so they must run before any packet call. In file mode reading
// first finds the range of existing numbers, then settles the codec from the caller, the extension
// or the first bytes, and then returns one packet per image. Raw video is spread over three files,
// one per plane, which the packet functions join on reading and split on writing.
struct ExtensionRow {
    // 0 ends the table, so a real row needs a nonzero codec.
    int32_t codec_id;  // CodecIdentifier
    // Written without the dot; lookups ignore case.
    const char *extension;
    // A name without a frame number and this extension is one still image.
    // Off for the names of files that hold a stream of pictures, which their
    // own readers and writers take.
    bool single_image;
};

// Looked up in order; the first row of a codec is its extension on writing.
constexpr ExtensionRow EXTENSIONS[] = {
    {CodecIdentifier::Mjpeg, "jpeg", true},    {CodecIdentifier::Mjpeg, "jpg", true},
    {CodecIdentifier::Mjpeg, "mjpeg", false},  {CodecIdentifier::Png, "png", true},
    {CodecIdentifier::Ppm, "ppm", true},       {CodecIdentifier::Pgm, "pgm", true},
    {CodecIdentifier::Pbm, "pbm", true},       {CodecIdentifier::Pam, "pam", true},
    {CodecIdentifier::PgmYuv, "pgmyuv", true}, {CodecIdentifier::Bmp, "bmp", true},
    {CodecIdentifier::Tiff, "tif", true},      {CodecIdentifier::Tiff, "tiff", true},
    {CodecIdentifier::Gif, "gif", false},       {CodecIdentifier::Sgi, "sgi", true},
    {CodecIdentifier::Sgi, "rgb", false},      {CodecIdentifier::Sgi, "rgba", true},
    {CodecIdentifier::Sgi, "bw", true},        {CodecIdentifier::Targa, "tga", true},
    {CodecIdentifier::Ptx, "ptx", true},       {CodecIdentifier::QuickDraw, "pict", true},
    {CodecIdentifier::QuickDraw, "pct", true}, {CodecIdentifier::TxdTexture, "txd", true},
    {CodecIdentifier::RawVideo, "y", false},   {0, nullptr, false},
};

// The single-image extensions as a muxer's comma-separated list, so that
// "out.png" is written as one image.
constexpr auto SINGLE_IMAGE_EXTENSIONS = [] {
    // Built at compile time, so a list that outgrew the array would stop the build instead of
    // overrunning it. The result begins "jpeg,jpg,png,ppm": the mjpeg row is left out because it
    // is not a single image.
    std::array<char, 256> list{};
    size_t n = 0;
    for (const ExtensionRow &row : EXTENSIONS) {
        if (!row.extension || !row.single_image) continue;
        // The comma goes before each entry except the first, so none trails at the end.
        if (n) list[n++] = ',';
        for (const char *p = row.extension; *p; p++) list[n++] = *p;
    }
    list[n] = '\0';
    return list;
}();

// Folds ASCII letters only and does not depend on the locale.
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool same_text_ignoring_case(const char *a, const char *b) {
    for (; *a && *b; a++, b++)
        if (upper(*a) != upper(*b)) return false;
    // The loop stops at the end of the shorter text, so this holds only when both ended together:
    // "tif" against "tiff" compares '\0' with 'f' and fails.
    return *a == *b;
}

// Matches what follows the last dot of the whole path, so "dir.png/frame" yields "png/frame" and
// finds no row. Returns null for a null name, a name without a dot or an unknown extension.
const ExtensionRow *row_for(const char *file_name) {
    if (!file_name) return nullptr;
    const char *dot = std::strrchr(file_name, '.');
    if (!dot) return nullptr;
    for (const ExtensionRow *row = EXTENSIONS; row->codec_id; row++)
        if (same_text_ignoring_case(dot + 1, row->extension)) return row;
    return nullptr;
}

// Common picture sizes, for raw planes that come without one.
constexpr int RAW_SIZES[9][2] = {
    {640, 480}, {720, 480}, {720, 576}, {352, 288}, {352, 240}, {160, 128}, {512, 384}, {640, 352}, {640, 240},
};

// Room for any expansion of a kept path: a result that fills it may have
// lost characters and is not used.
constexpr int NAME_SIZE = IMAGE_SEQUENCE_PATH_SIZE + 32;

// The file name of image number into name. A path without a frame number
// names image 1 only. False when there is no such name.
bool name_of(const ImageSequenceState *state, int number, char *name) {
    // Zero means the number was expanded into the name.
    if (file_name_expand_frame_number(name, NAME_SIZE, state->path, number) == 0)
        return std::strlen(name) < static_cast<size_t>(NAME_SIZE - 1);
    // Reached when expansion failed. "out.png" is a valid name for image 1 and for no other
    // number, which is how the muxer notices a second picture; a path that does have a pattern is
    // refused here.
    if (number != 1 || file_name_test_frame_number(state->path)) return false;
    text_copy_bounded(name, state->path, NAME_SIZE);
    return true;
}

// Name of a raw chroma file: the luma file's name with its last character
// replaced.
void chroma_name(char *name, char plane) {
    // "frame001.Y" becomes "frame001.U" or "frame001.V". The length is kept, so the buffer cannot
    // overflow, and an empty name is left alone.
    size_t length = std::strlen(name);
    if (length) name[length - 1] = plane;
}

// Sets named apart from the result, so that callers can tell a missing file from a number the path
// cannot express.
bool image_exists(const ImageSequenceState *state, int number, bool *named) {
    char name[NAME_SIZE];
    *named = name_of(state, number, name);
    return *named && protocol_check_url_exists(name);
}

// First and last image numbers of the pattern: the first of 0 to 4 that
// exists, then forward in doubling steps, so that gaps of fewer images than
// a step are passed over.
int find_range(Container *c, ImageSequenceState *state) {
    // A plain name counts as a sequence of one image, numbered 1 to agree with name_of.
    if (!file_name_test_frame_number(state->path)) {
        bool named;
        if (!image_exists(state, 1, &named)) {
            log_message(c, LogLevel::Error, "image '%s' cannot be opened\n", state->path);
            return ResultCode::Io;
        }
        state->first_number = state->last_number = 1;
        return 0;
    }
    int first = -1;
    for (int number = 0; number < 5 && first < 0; number++) {
        bool named;
        if (image_exists(state, number, &named)) first = number;
        // If one number cannot be named there is no point in trying the next; the error below then
        // reports the failure.
        if (!named) break;
    }
    if (first < 0) {
        log_message(c, LogLevel::Error, "no image of the pattern '%s' exists (numbers 0 to 4 tried)\n", state->path);
        return ResultCode::Io;
    }
    // Each outer pass starts again at step 1 from the furthest image found. With images 1 to 10,
    // the first pass finds 2, 3, 5 and 9 and misses 17, so last becomes 9; the second finds 10 and
    // misses 11; the third misses 11 at once and ends the search.
    int last = first;
    for (;;) {
        int64_t step = 1;
        int64_t found = 0;
        for (;;) {
            // The sum is taken in 64 bits, so it cannot overflow, and the cast to int below is
            // exact. Reaching the limit ends the pass like a missing image.
            if (int64_t{last} + step > INT_MAX) break;
            bool named;
            if (!image_exists(state, static_cast<int>(last + step), &named)) {
                // A name that cannot be formed is an error, since treating it as a missing image
                // would quietly cut the sequence short.
                if (!named) {
                    log_message(c, LogLevel::Error, "the pattern '%s' cannot name image %lld\n", state->path,
                                static_cast<long long>(last + step));
                    return ResultCode::Io;
                }
                break;
            }
            found = step;
            step *= 2;
            // A pass whose next step would reach the limit gives up with an error, although images
            // were found.
            if (step >= IMAGE_SEQUENCE_MAX_STEP) {
                log_message(c, LogLevel::Error, "the sequence '%s' has too many images\n", state->path);
                return ResultCode::Io;
            }
        }
        // Nothing was found even one number ahead, so last is final.
        if (!found) break;
        last += static_cast<int>(found);
    }
    state->first_number = first;
    state->last_number = last;
    return 0;
}

// Compares the byte size of one chroma plane with the luma plane. For 307200 bytes of luma, chroma
// of 76800 means 4:2:0, 153600 means 4:2:2 and 307200 means 4:4:4; for other ratios the given
// layout is kept.
int32_t layout_of_planes(int64_t luma, int64_t chroma, int32_t given) {
    if (chroma * 4 == luma) return PixelLayout::Planar420;
    if (chroma * 2 == luma) return PixelLayout::Planar422;
    if (chroma == luma) return PixelLayout::Planar444;
    return given;
}

// Codec of an image from its first bytes; 0 when they are none of these.
constexpr int SNIFF_SIZE = 8;
// Each test checks size before it touches the bytes, so a shorter read is fine and simply matches
// fewer formats.
int32_t codec_of_signature(const uint8_t *b, int size) {
    if (size >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return CodecIdentifier::Mjpeg;
    if (size >= 8 && std::memcmp(b, "\x89PNG\r\n\x1a\n", 8) == 0) return CodecIdentifier::Png;
    if (size >= 2 && b[0] == 'B' && b[1] == 'M') return CodecIdentifier::Bmp;
    // The whitespace after the digit is required, because "P" and a digit alone could easily begin
    // other data.
    if (size >= 3 && b[0] == 'P' && (b[2] == ' ' || b[2] == '\n' || b[2] == '\r' || b[2] == '\t')) {
        switch (b[1]) {
        case '4': return CodecIdentifier::Pbm;
        case '5': return CodecIdentifier::Pgm;
        case '6': return CodecIdentifier::Ppm;
        case '7': return CodecIdentifier::Pam;
        default: break;
        }
    }
    return 0;
}

// The codec of a name without a known extension, from the first image.
int32_t sniff_codec(Container *c, const ImageSequenceState *state) {
    // The pipe is peeked at, not read, because the same bytes must still reach the first packet.
    if (state->is_pipe) {
        const uint8_t *bytes = nullptr;
        const int count = bytestream_peek(&c->byte_stream, SNIFF_SIZE, &bytes);
        return count > 0 ? codec_of_signature(bytes, count) : 0;
    }
    char name[NAME_SIZE];
    ByteStream file{};
    // Needs first_number, so find_range must have run. A failure to name, open or read the image
    // gives 0, which open reports as an unknown codec.
    if (!name_of(state, state->first_number, name) || bytestream_open_url(&file, name, ProtocolOpenFlag::Read) < 0)
        return 0;
    uint8_t bytes[SNIFF_SIZE];
    const int count = bytestream_read_partial(&file, bytes, SNIFF_SIZE);
    bytestream_close(&file);
    return count > 0 ? codec_of_signature(bytes, count) : 0;
}

// Zero entries in a parser's codec list are skipped, so codec 0 does not count as having a
// splitter.
bool has_splitter(int32_t codec_id) {
    for (const Parser *p = parser_list_head(); p; p = p->next)
        for (int32_t id : p->codec_ids)
            if (id && id == codec_id) return true;
    return false;
}

// Needs stream 0 to exist; the muxer checks that before calling.
bool is_raw(const Container *c) { return c->streams[0]->codec_session->codec_id == CodecIdentifier::RawVideo; }

}  // namespace

int32_t image_sequence_codec_for_extension(const char *file_name) {
    const ExtensionRow *row = row_for(file_name);
    return row ? row->codec_id : 0;
}

// Looks for an exact product: 101376 bytes gives 352x288. The products in the table all differ, so
// the order of its rows does not matter. Without a match width and height are left untouched.
bool image_sequence_raw_size(int64_t size, int *width, int *height) {
    for (const auto &pair : RAW_SIZES) {
        if (int64_t{pair[0]} * pair[1] == size) {
            *width = pair[0];
            *height = pair[1];
            return true;
        }
    }
    return false;
}

// Judges by the name alone and ignores the data. "img%03d.gif" scores 100, "photo.png" 50 and
// "clip.gif" 0, since a plain gif name is not marked as a single image.
int image_sequence_demuxer_probe(const ProbeBuffer *probe) {
    if (!probe->file_name || !*probe->file_name) return 0;
    const ExtensionRow *row = row_for(probe->file_name);
    if (!row) return 0;
    if (file_name_test_frame_number(probe->file_name)) return 100;
    return row->single_image ? 50 : 0;
}

int image_sequence_demuxer_open(Container *c, const ContainerParameters *parameters) {
    static const ContainerParameters cleared{};
    if (!parameters) parameters = &cleared;
    auto *state = static_cast<ImageSequenceState *>(c->format_state);

    c->discovery_flags |= 1;
    ContainerStream *stream = container_add_stream(c, 0);
    if (!stream) return ResultCode::NoMemory;
    CodecSession *session = stream->codec_session;

    // A result as large as the buffer means the path was cut, and a cut pattern would name other
    // files.
    if (text_copy_bounded(state->path, c->file_name, sizeof state->path) >= sizeof state->path) {
        log_message(c, LogLevel::Error, "file name pattern too long\n");
        return ResultCode::Invalid;
    }
    state->number = 0;
    state->count = 0;
    state->is_pipe = !(c->demuxer->flags & FormatFlag::NoFile);
    // Pipe packets are chunks cut without regard to picture borders, so frames have to be split
    // out of them afterwards.
    if (state->is_pipe) stream->parse_mode = StreamParseMode::SplitFrames;

    // A zero numerator means that no frame duration was given, and 1/25 s is used.
    const Ratio unit = parameters->time_unit;
    if (unit.num != 0) {
        if (unit.num < 0 || unit.den <= 0) {
            log_message(c, LogLevel::Error, "unusable frame duration %d/%d\n", unit.num, unit.den);
            return ResultCode::Invalid;
        }
        container_stream_set_time_unit(stream, 60, unit.num, unit.den);
    } else {
        container_stream_set_time_unit(stream, 60, 1, 25);
    }
    // Taken only as a pair; with one of them missing, a raw sequence guesses its size from the
    // first luma file.
    if (parameters->width > 0 && parameters->height > 0) {
        session->width = parameters->width;
        session->height = parameters->height;
    }

    // Must come before the codec is chosen, since sniffing opens the first image of this range.
    if (!state->is_pipe) {
        int r = find_range(c, state);
        if (r < 0) return r;
        state->number = state->first_number;
        stream->first_timestamp = 0;
        // One time unit lasts one image, so the duration is the count of numbers in the range:
        // images 3 to 12 give 10. Numbers in gaps are counted too.
        stream->duration = int64_t{state->last_number} - state->first_number + 1;
    }

    // A codec named by the caller wins over the extension, and the extension over the signature.
    if (parameters->video_codec) {
        session->media_type = MediaType::Video;
        session->codec_id = parameters->video_codec;
    } else if (parameters->audio_codec) {
        session->media_type = MediaType::Audio;
        session->codec_id = parameters->audio_codec;
        // Audio leaves here, so the splitter and pixel layout steps below concern video only.
        return 0;
    } else {
        session->media_type = MediaType::Video;
        session->codec_id = image_sequence_codec_for_extension(state->path);
        if (!session->codec_id) session->codec_id = sniff_codec(c, state);
        if (!session->codec_id) {
            log_message(c, LogLevel::Error,
                        "neither the name '%s' nor the first image tells the image codec (give it with -vcodec)\n",
                        state->path);
            return ResultCode::Invalid;
        }
    }
    // The pipe hands its bytes to the codec's splitter; without one the
    // decoder would get pieces of pictures.
    if (state->is_pipe && session->media_type == MediaType::Video && !has_splitter(session->codec_id)) {
        log_message(c, LogLevel::Error, "the image pipe cannot cut %s pictures apart\n",
                    codec_identifier_name(session->codec_id) ? codec_identifier_name(session->codec_id) : "these");
        return ResultCode::NotSupported;
    }
    // Image decoders give each picture's layout; only raw planes need one
    // from outside.
    if (session->codec_id == CodecIdentifier::RawVideo && parameters->pixel_layout >= 0 &&
        parameters->pixel_layout < PixelLayout::Count)
        session->pixel_layout = parameters->pixel_layout;
    return 0;
}

int image_sequence_demuxer_next_packet(Container *c, Packet *packet) {
    auto *state = static_cast<ImageSequenceState *>(c->format_state);
    if (state->is_pipe) {
        // Running out of memory is passed on as it is; an empty read and other errors all become
        // Io.
        int count = packet_read_from_bytestream(&c->byte_stream, packet, IMAGE_SEQUENCE_PIPE_CHUNK);
        if (count == ResultCode::NoMemory) return count;
        if (count <= 0) return ResultCode::Io;
        packet->stream_number = 0;
        return 0;
    }

    // When looping, the number wraps just before the end check, so the last image is followed by
    // the first.
    if (c->input_loop && state->number > state->last_number) state->number = state->first_number;
    if (state->number > state->last_number) return ResultCode::Io;
    const bool raw = is_raw(c);
    const int parts = raw ? 3 : 1;
    char names[3][NAME_SIZE];
    if (!name_of(state, state->number, names[0])) return ResultCode::Io;
    if (raw) {
        for (int i = 1; i < 3; i++) {
            std::memcpy(names[i], names[0], NAME_SIZE);
            chroma_name(names[i], i == 1 ? 'U' : 'V');
        }
    }

    ByteStream files[3]{};
    int64_t sizes[3]{};
    int64_t total = 0;
    // Counts the files open at any moment, so that close_all closes exactly those on each way out.
    int opened = 0;
    auto close_all = [&]() {
        for (int i = 0; i < opened; i++) bytestream_close(&files[i]);
    };
    for (; opened < parts; opened++) {
        if (bytestream_open_url(&files[opened], names[opened], ProtocolOpenFlag::Read) < 0) {
            log_message(c, LogLevel::Error, "image '%s' cannot be opened\n", names[opened]);
            close_all();
            return ResultCode::Io;
        }
        sizes[opened] = bytestream_get_size(&files[opened + 0]);
        if (sizes[opened] < 0) {
            log_message(c, LogLevel::Error, "size of image '%s' unknown\n", names[opened]);
            // The loop has not yet counted this file, though it is open; without this step
            // close_all would miss it.
            opened++;
            close_all();
            return ResultCode::Io;
        }
        total += sizes[opened];
    }
    // Keeps total plus the padding within an int, as the allocation takes one.
    if (total > INT_MAX - PACKET_PADDING_SIZE) {
        log_message(c, LogLevel::Error, "image '%s' too large (%lld bytes)\n", names[0], static_cast<long long>(total));
        close_all();
        return ResultCode::Invalid;
    }

    CodecSession *session = c->streams[0]->codec_session;
    if (raw) {
        // The guessed size is stored in the session, so later images reuse it and skip the guess.
        if (session->width <= 0 || session->height <= 0) {
            int width, height;
            if (!image_sequence_raw_size(sizes[0], &width, &height)) {
                log_message(c, LogLevel::Error, "raw plane of %lld bytes: give the picture size\n",
                            static_cast<long long>(sizes[0]));
                close_all();
                return ResultCode::Invalid;
            }
            session->width = width;
            session->height = height;
        }
        if (sizes[1] != sizes[2]) {
            log_message(c, LogLevel::Error, "chroma planes of %lld and %lld bytes differ\n",
                        static_cast<long long>(sizes[1]), static_cast<long long>(sizes[2]));
            close_all();
            return ResultCode::Invalid;
        }
        // Worked out anew for each image from its own file sizes.
        session->pixel_layout = layout_of_planes(sizes[0], sizes[1], session->pixel_layout);
    }

    if (packet_alloc_payload(packet, static_cast<int>(total)) < 0) {
        close_all();
        return ResultCode::NoMemory;
    }
    packet->stream_number = 0;
    packet->flags |= PacketFlag::Key;
    // From here payload_size is the write position: each plane lands right behind the bytes
    // actually read before it, in the order Y, U, V.
    packet->payload_size = 0;
    bool failed = false;
    for (int i = 0; i < parts; i++) {
        int want = static_cast<int>(sizes[i]);
        int got = want > 0 ? bytestream_read_bytes(&files[i], packet->payload + packet->payload_size, want) : 0;
        if (got > 0) packet->payload_size += got;
        // An empty chroma file is accepted, but an empty first file or a read error in any of them
        // fails the image.
        if ((i == 0 && got <= 0) || got < 0) failed = true;
    }
    close_all();
    if (failed) {
        // The packet was already allocated, so it is released here before the error is returned.
        packet_release(packet);
        return ResultCode::Io;
    }
    // The padding follows the bytes read, which may be fewer than the sizes promised.
    std::memset(packet->payload + packet->payload_size, 0, PACKET_PADDING_SIZE);
    // Both counters move only after success, so a failed call leaves the same image number in
    // place.
    state->count++;
    state->number++;
    return 0;
}

int image_sequence_muxer_write_header(Container *c) {
    auto *state = static_cast<ImageSequenceState *>(c->format_state);
    // Output starts at 1, the one number a path without a pattern accepts.
    state->number = 1;
    if (text_copy_bounded(state->path, c->file_name, sizeof state->path) >= sizeof state->path) {
        log_message(c, LogLevel::Error, "file name pattern too long\n");
        return ResultCode::Invalid;
    }
    state->is_pipe = !(c->muxer->flags & FormatFlag::NoFile);
    return 0;
}

int image_sequence_muxer_write_packet(Container *c, Packet *packet) {
    auto *state = static_cast<ImageSequenceState *>(c->format_state);
    const bool raw = c->stream_count > 0 && c->streams[0] && is_raw(c);
    const int parts = raw ? 3 : 1;
    int sizes[3] = {packet->payload_size, 0, 0};
    if (raw) {
        const CodecSession *session = c->streams[0]->codec_session;
        // Computed in 64 bits and compared with the payload first, so the later cast to int keeps
        // the value.
        const int64_t luma = int64_t{session->width} * session->height;
        if (session->width <= 0 || session->height <= 0 || luma > packet->payload_size) {
            log_message(c, LogLevel::Error, "raw picture of %d bytes is smaller than its %dx%d luma plane\n",
                        packet->payload_size, session->width, session->height);
            return ResultCode::Io;
        }
        sizes[0] = static_cast<int>(luma);
        // What remains after luma is halved between the chroma planes: a 640x480 picture of 460800
        // bytes has 307200 of luma and two planes of 76800.
        sizes[1] = sizes[2] = (packet->payload_size - sizes[0]) / 2;
    }

    // The pipe takes the payload whole, so the plane sizes matter only for files. Flushing after
    // each picture hands it on without waiting for the next one.
    if (state->is_pipe) {
        bytestream_write_bytes(&c->byte_stream, packet->payload, packet->payload_size);
        bytestream_flush(&c->byte_stream);
        state->number++;
        return bytestream_get_error(&c->byte_stream) < 0 ? ResultCode::Io : 0;
    }

    char names[3][NAME_SIZE];
    if (!name_of(state, state->number, names[0])) {
        // Said once: every later picture meets the same name.
        if (!state->single_name_told)
            log_message(c, LogLevel::Error,
                        "the name '%s' holds one picture only: the first was written, later ones are not (a "
                        "frame number pattern such as %%03d names one file per picture; -vframes 1 asks for one)\n",
                        state->path);
        state->single_name_told = 1;
        return ResultCode::Io;
    }
    for (int i = 1; i < parts; i++) {
        std::memcpy(names[i], names[0], NAME_SIZE);
        chroma_name(names[i], i == 1 ? 'U' : 'V');
    }
    int offset = 0;
    for (int i = 0; i < parts; i++) {
        ByteStream file{};
        if (bytestream_open_url(&file, names[i], ProtocolOpenFlag::WriteOnly) < 0) {
            log_message(c, LogLevel::Error, "image '%s' cannot be made\n", names[i]);
            return ResultCode::Io;
        }
        bytestream_write_bytes(&file, packet->payload + offset, sizes[i]);
        offset += sizes[i];
        // The write above reports nothing here, so the result of closing is where a failed write
        // is noticed.
        if (bytestream_close(&file) < 0) {
            log_message(c, LogLevel::Error, "image '%s' cannot be written\n", names[i]);
            return ResultCode::Io;
        }
    }
    // Moves on once all planes are written; after an error the next packet gets the same number.
    state->number++;
    return 0;
}

namespace {

// Image files are opened and closed within a single packet call, so none stays open between calls.
int nothing_to_close(Container *) { return 0; }
int nothing_to_end(Container *) { return 0; }

// Both demuxers share the open and packet functions; what sets them apart is the probe and the
// flags, from which open derives is_pipe.
constexpr Demuxer demuxer_of(const char *name, const char *long_name, int (*probe)(const ProbeBuffer *),
                             uint32_t flags) {
    return Demuxer{name,
                   long_name,
                   static_cast<int32_t>(sizeof(ImageSequenceState)),
                   probe,
                   image_sequence_demuxer_open,
                   image_sequence_demuxer_next_packet,
                   nothing_to_close,
                   nullptr,
                   nullptr,
                   flags,
                   nullptr,
                   0,
                   nullptr,
                   nullptr,
                   nullptr};
}

// NoTimestamps is added for both muxers, as pictures are numbered in the order they arrive and
// packet times are not used.
constexpr Muxer muxer_of(const char *name, const char *long_name, const char *extensions, uint32_t flags) {
    return Muxer{name,
                 long_name,
                 nullptr,
                 extensions,
                 static_cast<int32_t>(sizeof(ImageSequenceState)),
                 CodecIdentifier::None,
                 CodecIdentifier::Mjpeg,
                 image_sequence_muxer_write_header,
                 image_sequence_muxer_write_packet,
                 nothing_to_end,
                 flags | FormatFlag::NoTimestamps,
                 nullptr,
                 nullptr,
                 nullptr,
                 nullptr};
}

}  // namespace

Demuxer image_sequence_demuxer =
    demuxer_of("image2", "image sequence", image_sequence_demuxer_probe, FormatFlag::NoFile);
// Has no probe, and without NoFile among its flags open takes the pipe path.
Demuxer image_sequence_pipe_demuxer = demuxer_of("image2pipe", "piped image sequence", nullptr, 0);
// The list is a constexpr array at namespace scope, so the pointer stays valid for the whole run.
Muxer image_sequence_muxer = muxer_of("image2", "image sequence", SINGLE_IMAGE_EXTENSIONS.data(), FormatFlag::NoFile);
Muxer image_sequence_pipe_muxer = muxer_of("image2pipe", "piped image sequence", nullptr, 0);
