/*
 * Helpers around codec sessions that turn text into numbers and session state into text. The
 * parsers for picture sizes and frame rates look in a table of abbreviations first and fall back
 * to reading numbers, where a part without digits comes out as 0 and is turned down at the end.
 * The session description picks a name from the registry, the session or the codec tag, then
 * appends piece by piece to a bounded line and derives the bit rate of PCM streams from their
 * sample size. Nothing here keeps state between calls.
 */
#include "codec/codec_util.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codec/codec.h"
#include "codec/codec_id.h"
#include "codec/codec_registry.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/pixel_layout.h"
#include "platform/temp_file.h"
#include "util/log.h"
#include "util/mathematics.h"
#include "util/text_escape.h"

namespace {

struct SizeAbbreviation {
    const char *name;
    int width;
    int height;
};

// Names are matched whole and in lower case. Some also occur among the frame rates below with an
// unrelated meaning: "film" is 352x240 here and 24 pictures per second there.
const SizeAbbreviation SIZE_ABBREVIATIONS[] = {
    {"ntsc", 720, 480},     {"pal", 720, 576},      {"qntsc", 352, 240},    {"qpal", 352, 288},
    {"sntsc", 640, 480},    {"spal", 768, 576},     {"film", 352, 240},     {"sqcif", 128, 96},
    {"qcif", 176, 144},     {"cif", 352, 288},      {"4cif", 704, 576},     {"16cif", 1408, 1152},
    {"qqvga", 160, 120},    {"qvga", 320, 240},     {"vga", 640, 480},      {"svga", 800, 600},
    {"xga", 1024, 768},     {"uxga", 1600, 1200},   {"qxga", 2048, 1536},   {"sxga", 1280, 1024},
    {"qsxga", 2560, 2048},  {"hsxga", 5120, 4096},  {"wvga", 852, 480},     {"wxga", 1366, 768},
    {"wsxga", 1600, 1024},  {"wuxga", 1920, 1200},  {"woxga", 2560, 1600},  {"wqsxga", 3200, 2048},
    {"wquxga", 3840, 2400}, {"whsxga", 6400, 4096}, {"whuxga", 7680, 4800}, {"cga", 320, 200},
    {"ega", 640, 350},      {"hd480", 852, 480},    {"hd720", 1280, 720},   {"hd1080", 1920, 1080},
};
// Fails the build when a row is added or lost without the count being changed too.
static_assert(sizeof SIZE_ABBREVIATIONS / sizeof SIZE_ABBREVIATIONS[0] == 36);

struct RateAbbreviation {
    const char *name;
    int num;
    int den;
};

// Rates are exact fractions, as 30000/1001 (about 29.97) has no finite decimal form.
const RateAbbreviation RATE_ABBREVIATIONS[] = {
    {"ntsc", 30000, 1001},  {"pal", 25, 1},  {"qntsc", 30000, 1001}, {"qpal", 25, 1},
    {"sntsc", 30000, 1001}, {"spal", 25, 1}, {"film", 24, 1},        {"ntsc-film", 24000, 1001},
};
static_assert(sizeof RATE_ABBREVIATIONS / sizeof RATE_ABBREVIATIONS[0] == 8);

// A decimal number as the C library reads it (leading blanks, a sign); false
// when the value does not fit an int. *end gets the text behind it.
bool read_int(const char *text, int *value, const char **end) {
    char *stop;
    // strtol sets errno on overflow but never clears it, so an old ERANGE would make a good number
    // look too large.
    errno = 0;
    // Text without digits gives 0 with stop left at the start, and that counts as success here;
    // callers have to reject the 0 themselves.
    long v = strtol(text, &stop, 10);
    *end = stop;
    // Both tests are needed: where long has 32 bits only ERANGE shows an overflow, and where it
    // has 64 bits a value such as 3000000000 passes strtol and is caught by the int limits. *value
    // stays untouched on failure, though *end is already set.
    if (errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
    *value = static_cast<int>(v);
    return true;
}

// Bounded appending of formatted pieces; the line is cut at the buffer's end.
struct LineWriter {
    char *buffer;
    size_t size;
    // Characters written so far, without the terminator. It stays below size, so buffer + used
    // always points at the terminating zero.
    size_t used;

    // The format is argument 2 for the attribute because the hidden this pointer counts as
    // argument 1.
    void append(const char *format, ...) __attribute__((format(printf, 2, 3))) {
        if (used + 1 >= size) return;
        va_list args;
        va_start(args, format);
        int n = vsnprintf(buffer + used, size - used, format, args);
        va_end(args);
        // vsnprintf returns the length the whole piece would have had, not what it wrote. With
        // size 10 and used 7, a piece of 4 characters gives 11, so used becomes 9, where the
        // terminator sits, and later calls return at once.
        if (n > 0) used = used + static_cast<size_t>(n) < size ? used + static_cast<size_t>(n) : size - 1;
    }
};

bool is_printable(unsigned c) { return c >= 32 && c < 127; }

}  // namespace

uint32_t codec_layer_version() { return 0x332804; }
uint32_t codec_layer_build() { return 0x332804; }

void codec_session_flush(CodecSession *session) {
    // The flush routine is optional; a codec without one is passed over silently.
    if (session && session->codec && session->codec->flush) session->codec->flush(session);
}

char picture_type_letter(int type) {
    switch (type) {
    case PictureType::Intra: return 'I';
    case PictureType::Predicted: return 'P';
    case PictureType::Bidirectional: return 'B';
    case PictureType::Sprite: return 'S';
    case PictureType::SwitchingIntra: return 'i';
    case PictureType::SwitchingPredicted: return 'p';
    default: return '?';
    }
}

// Writes a size as bytes that add up to it: 600 becomes 255, 255, 90. The caller must provide size
// / 255 + 1 bytes, and gets back the number written.
int lacing_write_size(uint8_t *out, unsigned size) {
    int n = 0;
    for (unsigned i = 0; i < size / 255; ++i) out[n++] = 255;
    // The last byte is written even when it is 0, because a byte below 255 is what ends the sum:
    // 510 becomes 255, 255, 0, and size 0 a single 0.
    out[n++] = static_cast<uint8_t>(size % 255);
    return n;
}

int image_size_parse(int *width, int *height, const char *text) {
    if (!text) return -1;
    // The table has to come before the numbers, since "4cif" starts with a digit: read as a number
    // it would give width 4, skip the "c" and find no height.
    for (const SizeAbbreviation &entry : SIZE_ABBREVIATIONS) {
        if (strcmp(entry.name, text) == 0) {
            *width = entry.width;
            *height = entry.height;
            return 0;
        }
    }
    int w = 0, h = 0;
    const char *p;
    if (!read_int(text, &w, &p)) return -1;
    // Any single character may separate the two numbers. The test keeps p from stepping over the
    // terminator: for "640" the height is read from the empty rest, gives 0 and is refused below.
    if (*p) ++p;
    if (!read_int(p, &h, &p)) return -1;
    if (w <= 0 || h <= 0) return -1;
    *width = w;
    *height = h;
    return 0;
}

// Unlike the size parser, this one writes *rate even when it returns -1, so callers must go by the
// return value.
int frame_rate_parse(Ratio *rate, const char *text) {
    if (!text) {
        *rate = Ratio{0, 0};
        return -1;
    }
    for (const RateAbbreviation &entry : RATE_ABBREVIATIONS) {
        if (strcmp(entry.name, text) == 0) {
            *rate = Ratio{entry.num, entry.den};
            return 0;
        }
    }
    const char *separator = strchr(text, '/');
    if (!separator) separator = strchr(text, ':');
    if (separator) {
        int num = 0, den = 0;
        const char *end;
        // A part that does not fit an int becomes 0, which the final test reports as failure.
        if (!read_int(text, &num, &end)) num = 0;
        if (!read_int(separator + 1, &den, &end)) den = 0;
        *rate = Ratio{num, den};
    } else {
        *rate = ratio_from_double(strtod(text, nullptr), 1001000);
    }
    return rate->num != 0 && rate->den != 0 ? 0 : -1;
}

int temp_file_open(const char *prefix, char **name_out) {
    int fd = platform_temp_file_create(prefix, name_out);
    // A negative result is an error number with its sign turned, hence strerror(-fd); the caller
    // only gets -1.
    if (fd < 0) {
        log_message(nullptr, LogLevel::Error, "cannot create a temporary file for '%s': %s\n", prefix ? prefix : "",
                    strerror(-fd));
        return -1;
    }
    return fd;
}

void codec_session_describe(char *buffer, int size, const CodecSession *session, int encoding) {
    if (!buffer || size <= 0) return;
    // Terminated before anything else, so that a null session leaves an empty string and not old
    // contents.
    buffer[0] = '\0';
    if (!session) return;
    LineWriter line{buffer, static_cast<size_t>(size), 0};

    const Codec *codec = encoding ? codec_registry_find_encoder(session->codec_id)
                                  : codec_registry_find_decoder(session->codec_id);
    char name[128];
    const char *raw_name = nullptr;
    if (codec) {
        raw_name = codec->name ? codec->name : "?";
        if (!encoding && session->codec_id == CodecIdentifier::Mp3) {
            if (session->variant_number == 2)
                raw_name = "mp2";
            else if (session->variant_number == 1)
                raw_name = "mp1";
        }
    } else if (session->codec_id == CodecIdentifier::MpegTsData) {
        raw_name = "mpeg2ts";
    } else if (session->codec_name[0]) {
        raw_name = session->codec_name;
    } else if (session->codec_id != CodecIdentifier::None) {
        // Streams we can copy but not yet decode still go by their codec's name.
        raw_name = codec_identifier_name(session->codec_id);
    }
    if (raw_name) {
        // The session's codec name may come from a file and need not be terminated.
        const size_t limit = raw_name == session->codec_name ? sizeof session->codec_name : SIZE_MAX;
        text_escape_controls_n(name, raw_name, limit, sizeof name);
    } else {
        uint32_t tag = session->codec_tag;
        // The tag holds its first character in the lowest byte: 0x34363248 prints as "H264 /
        // 0x34363248". One unprintable byte is enough to show the number alone.
        unsigned c0 = tag & 0xff, c1 = (tag >> 8) & 0xff, c2 = (tag >> 16) & 0xff, c3 = tag >> 24;
        if (is_printable(c0) && is_printable(c1) && is_printable(c2) && is_printable(c3))
            snprintf(name, sizeof name, "%c%c%c%c / 0x%04X", c0, c1, c2, c3, tag);
        else
            snprintf(name, sizeof name, "0x%04x", tag);
    }

    switch (session->media_type) {
    case MediaType::Video:
        line.append("Video: %s%s", name, session->macroblock_decision ? " (hq)" : "");
        if (session->pixel_layout != PixelLayout::None)
            line.append(", %s", pixel_layout_get_name(session->pixel_layout));
        if (session->width) {
            line.append(", %dx%d", session->width, session->height);
            const Ratio a = session->pixel_aspect;
            if (a.num > 0 && a.den > 0 && session->height > 0) {
                int dar_num = 0, dar_den = 0;
                // Display aspect is the picture size times the pixel aspect, reduced: 720x576 with
                // 16:15 gives 11520:8640, so 4:3. The products are formed in 64 bits because they
                // may exceed an int.
                ratio_reduce(&dar_num, &dar_den, int64_t{session->width} * a.num, int64_t{session->height} * a.den,
                             1024 * 1024);
                line.append(" [PAR %d:%d DAR %d:%d]", a.num, a.den, dar_num, dar_den);
            }
            if (log_get_level() > LogLevel::Info) {
                int64_t g = gcd(session->time_base.num, session->time_base.den);
                // The gcd is 0 when both parts of the time base are 0, and the divisions below
                // would then fail.
                if (g == 0) g = 1;
                line.append(", %lld/%lld", static_cast<long long>(session->time_base.num / g),
                            static_cast<long long>(session->time_base.den / g));
            }
        }
        if (encoding) line.append(", q=%d-%d", session->min_quantiser, session->max_quantiser);
        break;
    case MediaType::Audio:
        line.append("Audio: %s", name);
        if (session->sample_rate) {
            line.append(", %d Hz, ", session->sample_rate);
            switch (session->channels) {
            case 1: line.append("mono"); break;
            case 2: line.append("stereo"); break;
            case 6: line.append("5:1"); break;
            default: line.append("%d channels", session->channels); break;
            }
        }
        break;
    case MediaType::Data: line.append("Data: %s", name); break;
    case MediaType::Subtitle: line.append("Subtitle: %s", name); break;
    // Returns at once, so an unknown media type gets neither pass nor bit rate.
    default: line.append("Invalid codec type %d", session->media_type); return;
    }

    if (encoding) {
        if (session->flags & CodecFlag::Pass1) line.append(", pass 1");
        if (session->flags & CodecFlag::Pass2) line.append(", pass 2");
    }

    // Rate and channel count come from files and may be anything: the product
    // is divided by 1000 before the sample size multiplies it, exactly, so
    // that it cannot overflow.
    int64_t kilobits;
    bool has_bit_rate;
    // Relies on the PCM identifiers being numbered without a break. A new one inside the range
    // also needs a case in codec_id_get_sample_bits, or its rate shows as 0 kb/s.
    if (session->codec_id >= CodecIdentifier::Pcm16Le && session->codec_id <= CodecIdentifier::PcmDcinema24) {
        int64_t samples = static_cast<int64_t>(session->sample_rate) * session->channels;
        int bits = codec_id_get_sample_bits(session->codec_id);
        // For 44100 Hz stereo at 16 bits, samples is 88200: 88 * 16 = 1408, plus 200 * 16 / 1000 =
        // 3, makes 1411 kb/s.
        kilobits = samples / 1000 * bits + samples % 1000 * bits / 1000;
        has_bit_rate = samples != 0;
    } else {
        kilobits = session->bit_rate / 1000;
        // Tests the rate before division, so 500 bits/s still shows, as 0 kb/s, while an unset
        // rate shows nothing.
        has_bit_rate = session->bit_rate != 0;
    }
    if (has_bit_rate) line.append(", %lld kb/s", static_cast<long long>(kilobits));
}

// Gives the bits one coded sample takes, so the ADPCM kinds return 2 to 4 and not the depth after
// decoding. 0 means that no fixed size is known for the identifier.
int codec_id_get_sample_bits(int32_t codec_id) {
    switch (codec_id) {
    case CodecIdentifier::Pcm16Le:
    case CodecIdentifier::Pcm16Be:
    case CodecIdentifier::PcmU16Le:
    case CodecIdentifier::PcmU16Be: return 16;
    case CodecIdentifier::Pcm8Signed:
    case CodecIdentifier::Pcm8Unsigned:
    case CodecIdentifier::PcmMuLaw:
    case CodecIdentifier::PcmALaw: return 8;
    case CodecIdentifier::Pcm32Le:
    case CodecIdentifier::Pcm32Be:
    case CodecIdentifier::PcmU32Le:
    case CodecIdentifier::PcmU32Be: return 32;
    case CodecIdentifier::Pcm24Le:
    case CodecIdentifier::Pcm24Be:
    case CodecIdentifier::PcmU24Le:
    case CodecIdentifier::PcmU24Be:
    case CodecIdentifier::PcmDcinema24: return 24;
    case CodecIdentifier::CreativeAdpcm:
    case CodecIdentifier::SoundBlasterProAdpcm4: return 4;
    case CodecIdentifier::SoundBlasterProAdpcm3: return 3;
    case CodecIdentifier::SoundBlasterProAdpcm2: return 2;
    default: return 0;
    }
}
