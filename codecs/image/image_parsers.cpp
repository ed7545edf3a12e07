// Cutting concatenated PNG, Netpbm/PAM and BMP files into one file per frame.
// Each format walks its own structure: a step routine looks at the header
// bytes gathered so far and asks for more, or says how many bytes to pass over
// (the body of a chunk, the samples) and whether the image ends behind them.
#include "codecs/image/image_parsers.h"

#include <climits>
#include <cstring>

#include "codec/codec_id.h"

namespace {

// What a step routine decides from the header bytes held.
enum class Step { More, Skip, Bad };

// An image larger than this cannot be a packet.
constexpr int64_t FRAME_LIMIT = INT_MAX - 64;

uint32_t read_u32be(const uint8_t *p) { return uint32_t{p[0]} << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
uint32_t read_u32le(const uint8_t *p) { return uint32_t{p[3]} << 24 | p[2] << 16 | p[1] << 8 | p[0]; }

void reset(ImageSplitState *s, int first_need) {
    s->in_frame = 0;
    s->junk = 0;
    s->phase = 0;
    s->ending = 0;
    s->skip = 0;
    s->frame_bytes = 0;
    s->fill = 0;
    s->need = first_need;
}

// Header gathering starts again behind count bytes of body.
Step skip_body(ImageSplitState *s, int64_t count, bool ending, int next_need) {
    s->frame_bytes += s->fill + count;
    if (s->frame_bytes > FRAME_LIMIT) return Step::Bad;
    s->skip = count;
    s->ending = ending;
    s->fill = 0;
    s->need = next_need;
    return Step::Skip;
}

using StepRoutine = Step (*)(ImageSplitState *s);

int find_frame_end(FrameAssembler *a, const uint8_t *buf, int size, uint8_t start_byte, int first_need,
                   StepRoutine step) {
    auto *s = reinterpret_cast<ImageSplitState *>(a);
    if (size <= 0) {
        // The end of the input ends whatever is held.
        reset(s, first_need);
        return FRAME_END_NOT_FOUND;
    }
    if (s->need <= 0) reset(s, first_need);  // a fresh state
    int i = 0;
    while (i < size) {
        if (s->junk) {
            if (buf[i] == start_byte) {
                reset(s, first_need);
                return i;
            }
            i++;
            continue;
        }
        if (s->skip > 0) {
            const int64_t n = s->skip < size - i ? s->skip : size - i;
            i += static_cast<int>(n);
            s->skip -= n;
            if (s->skip == 0 && s->ending) {
                reset(s, first_need);
                return i;
            }
            continue;
        }
        if (!s->in_frame && buf[i] != start_byte) {
            s->in_frame = 1;
            s->junk = 1;
            i++;
            continue;
        }
        s->in_frame = 1;
        s->header[s->fill++] = buf[i++];
        if (s->fill < s->need) continue;
        const Step decided = step(s);
        if (decided == Step::Bad) {
            s->junk = 1;
        } else if (decided == Step::Skip && s->skip == 0 && s->ending) {
            reset(s, first_need);
            return i;
        } else if (decided == Step::More && (s->need > IMAGE_SPLIT_HEADER_MAX || s->need <= s->fill)) {
            s->junk = 1;
        }
    }
    return FRAME_END_NOT_FOUND;
}

// ---------------------------------------------------------------- PNG

constexpr uint8_t PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr int CHUNK_HEADER = 8;  // length, type
constexpr int CHUNK_CRC = 4;

Step png_step(ImageSplitState *s) {
    if (s->phase == 0) {
        if (std::memcmp(s->header, PNG_SIGNATURE, sizeof PNG_SIGNATURE) != 0) return Step::Bad;
        s->phase = 1;
        return skip_body(s, 0, false, CHUNK_HEADER);
    }
    const uint32_t length = read_u32be(s->header);
    if (length > 0x7FFFFFFF) return Step::Bad;
    const bool end = std::memcmp(s->header + 4, "IEND", 4) == 0;
    return skip_body(s, int64_t{length} + CHUNK_CRC, end, CHUNK_HEADER);
}

// ---------------------------------------------------------------- BMP

constexpr int BMP_FILE_HEADER = 14;
constexpr int BMP_SMALLEST_INFO = 12;
constexpr int BMP_FIRST_NEED = 6;  // signature and file size

Step bmp_step(ImageSplitState *s) {
    if (s->header[1] != 'M') return Step::Bad;
    const uint32_t size = read_u32le(s->header + 2);
    if (size < BMP_FILE_HEADER + BMP_SMALLEST_INFO || size > FRAME_LIMIT) return Step::Bad;
    return skip_body(s, int64_t{size} - s->fill, true, BMP_FIRST_NEED);
}

// ---------------------------------------------------------------- Netpbm

constexpr int PNM_FIRST_NEED = 2;  // magic

bool is_space(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Numbers of a P4, P5 or P6 header: after the magic, width, height and
// (not P4) the largest sample, separated by white space and comments; the
// header ends with the one white-space byte behind the last number.
// Returns the number of values found complete, -1 for anything else.
int pnm_numbers(const uint8_t *h, int n, int wanted, int64_t *values, bool *ended) {
    int found = 0;
    int i = 2;
    *ended = false;
    while (i < n && found < wanted) {
        if (is_space(h[i])) {
            i++;
        } else if (h[i] == '#') {
            while (i < n && h[i] != '\n' && h[i] != '\r') i++;
        } else if (h[i] >= '0' && h[i] <= '9') {
            int64_t v = 0;
            while (i < n && h[i] >= '0' && h[i] <= '9') {
                v = v * 10 + (h[i] - '0');
                if (v > INT_MAX) return -1;
                i++;
            }
            if (i == n) return found;  // the number may go on
            if (!is_space(h[i])) return -1;
            values[found++] = v;
            if (found == wanted) {
                *ended = i + 1 == n;
                return i + 1 <= n ? found : -1;
            }
            i++;
        } else {
            return -1;
        }
    }
    return found;
}

// PAM header lines up to ENDHDR; false for a header that cannot be used,
// *done when it is complete.
bool pam_header(const uint8_t *h, int n, int64_t *size, bool *done) {
    *done = false;
    int64_t width = 0, height = 0, depth = 0, maxval = 0;
    int i = 3;  // behind "P7\n"
    while (i < n) {
        int line_end = i;
        while (line_end < n && h[line_end] != '\n') line_end++;
        if (line_end == n) return true;  // the line is not complete yet
        const uint8_t *line = h + i;
        const int length = line_end - i;
        auto keyword = [&](const char *word, int64_t *out) {
            const int k = static_cast<int>(std::strlen(word));
            if (length <= k || std::memcmp(line, word, static_cast<size_t>(k)) != 0 || !is_space(line[k])) return false;
            int64_t v = 0;
            int j = k;
            while (j < length && is_space(line[j])) j++;
            if (j == length) return false;
            const int digits_start = j;
            for (; j < length && line[j] >= '0' && line[j] <= '9'; j++) {
                v = v * 10 + (line[j] - '0');
                if (v > INT_MAX) return false;
            }
            while (j < length && is_space(line[j])) j++;
            if (j == digits_start || j != length) return false;
            *out = v;
            return true;
        };
        if (length == 6 && std::memcmp(line, "ENDHDR", 6) == 0) {
            if (width <= 0 || height <= 0 || depth <= 0 || maxval <= 0 || maxval > 65535) return false;
            *size = width * height * depth * (maxval > 255 ? 2 : 1);
            *done = true;
            return *size <= FRAME_LIMIT;
        }
        if (!(keyword("WIDTH", &width) || keyword("HEIGHT", &height) || keyword("DEPTH", &depth) ||
              keyword("MAXVAL", &maxval))) {
            // Comments, TUPLTYPE and empty lines carry no size.
            if (length > 0 && line[0] != '#' && !(length >= 8 && std::memcmp(line, "TUPLTYPE", 8) == 0)) return false;
        }
        i = line_end + 1;
    }
    return true;
}

Step pnm_step(ImageSplitState *s) {
    const uint8_t *h = s->header;
    if (s->fill == 2 && (h[1] < '4' || h[1] > '7')) return Step::Bad;  // text samples have no known end
    if (s->fill < 3) {
        s->need = s->fill + 1;
        return Step::More;
    }
    int64_t size = 0;
    bool done = false;
    if (h[1] == '7') {
        if (h[2] != '\n' || !pam_header(h, s->fill, &size, &done)) return Step::Bad;
    } else {
        const int wanted = h[1] == '4' ? 2 : 3;
        int64_t values[3];
        bool ended;
        int found = pnm_numbers(h, s->fill, wanted, values, &ended);
        if (found < 0 || (found == wanted && !ended)) return Step::Bad;
        if (found == wanted) {
            const int64_t width = values[0], height = values[1];
            const int64_t maxval = wanted == 3 ? values[2] : 1;
            if (width <= 0 || height <= 0 || maxval <= 0 || maxval > 65535) return Step::Bad;
            const int64_t sample_bytes = maxval > 255 ? 2 : 1;
            if (h[1] == '4') size = (width + 7) / 8 * height;
            if (h[1] == '5') size = width * height * sample_bytes;
            if (h[1] == '6') size = width * height * 3 * sample_bytes;
            if (size > FRAME_LIMIT) return Step::Bad;
            done = true;
        }
    }
    if (!done) {
        s->need = s->fill + 1;
        return Step::More;
    }
    return skip_body(s, size, true, PNM_FIRST_NEED);
}

}  // namespace

int png_find_frame_end(FrameAssembler *a, const uint8_t *buf, int size) {
    return find_frame_end(a, buf, size, PNG_SIGNATURE[0], sizeof PNG_SIGNATURE, png_step);
}

int pnm_find_frame_end(FrameAssembler *a, const uint8_t *buf, int size) {
    return find_frame_end(a, buf, size, 'P', PNM_FIRST_NEED, pnm_step);
}

int bmp_find_frame_end(FrameAssembler *a, const uint8_t *buf, int size) {
    return find_frame_end(a, buf, size, 'B', BMP_FIRST_NEED, bmp_step);
}

namespace {

template <ParserFrameEndRoutine find_end>
int split_images(ParserState *state, CodecSession *session, const uint8_t **frame, int *frame_size,
                 const uint8_t *input, int input_size) {
    return parser_split_at_frame_ends(state, session, frame, frame_size, input, input_size, find_end, nullptr);
}

}  // namespace

Parser png_parser = {
    {CodecIdentifier::Png, 0, 0, 0, 0},
    static_cast<int32_t>(sizeof(ImageSplitState)),
    nullptr,
    split_images<png_find_frame_end>,
    parser_close_assembler,
    nullptr,
    nullptr,
};

Parser pnm_parser = {
    {CodecIdentifier::Ppm, CodecIdentifier::Pgm, CodecIdentifier::Pbm, CodecIdentifier::Pam, CodecIdentifier::PgmYuv},
    static_cast<int32_t>(sizeof(ImageSplitState)),
    nullptr,
    split_images<pnm_find_frame_end>,
    parser_close_assembler,
    nullptr,
    nullptr,
};

Parser bmp_parser = {
    {CodecIdentifier::Bmp, 0, 0, 0, 0},
    static_cast<int32_t>(sizeof(ImageSplitState)),
    nullptr,
    split_images<bmp_find_frame_end>,
    parser_close_assembler,
    nullptr,
    nullptr,
};
