// The progress line, the final report and the texts for failed opens.
#include "frontend/report.h"

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "container/bytestream.h"
#include "container/container.h"
#include "container/format_registry.h"
#include "container/input_open.h"
#include "frontend/converter_state.h"
#include "frontend/packet_process.h"
#include "frontend/settings.h"
#include "util/common.h"
#include "util/text.h"
#include "util/text_escape.h"

// Shared by successive progress calls. A final report neither tests nor moves it.
int64_t converter_last_report_us = -1;
// A report adds at most one count, and the counts run on for the life of the process;
// converter_settings_reset leaves them alone.
int32_t converter_quality_counts[52];

namespace {

constexpr int64_t REPORT_INTERVAL_US = 500000;
constexpr double DEFAULT_QUALITY = -1.0;  // shown while an encoder has coded nothing
constexpr double FPS_ROUNDING = 0.5;
constexpr double CHROMA_FACTOR = 0.25;   // samples of one 4:2:0 chroma plane per luma sample
constexpr double PSNR_NO_ERROR = 99.99;  // shown for an error of 0
constexpr double KILOBYTE = 1024.0;
constexpr double MINIMUM_TIME = 0.01;  // seconds
constexpr double NO_TIME = 1e30;       // above every real position

// Bounded appends into the line; a full line is cut, never overrun.
struct Line {
    // The length counts the characters before the terminator and stays at 1023 or below, so the
    // terminator keeps its place.
    char text[1024];
    size_t length;

    void append(const char *format, ...) __attribute__((format(printf, 2, 3))) {
        if (length >= sizeof text - 1) return;
        va_list args;
        va_start(args, format);
        int n = std::vsnprintf(text + length, sizeof text - length, format, args);
        va_end(args);
        // vsnprintf returns the length the whole text would have had, not what it stored. With
        // length 1000 there are 24 bytes left: a 40-character text stores 23 characters and
        // returns 40, so length must grow by 23, to 1023. Adding 40 would start the next append
        // outside the buffer.
        if (n > 0)
            length += static_cast<size_t>(n) < sizeof text - length ? static_cast<size_t>(n) : sizeof text - 1 - length;
    }
};

double psnr(double error, double norm) {
    if (norm <= 0.0 || error <= 0.0) return PSNR_NO_ERROR;
    return -10.0 * std::log10(error / norm) + 0.0;  // + 0.0: a ratio of 1 shows as 0.00, not -0.00
}

// Converts a position in ticks to seconds: 900000 ticks of 1/90000 give 10.0. The product is
// formed in double, so a large position cannot overflow an integer. The 0.0 for a missing time
// unit reads to the caller as a stream that has not moved.
double stream_seconds(const ContainerStream *stream) {
    if (stream->time_unit.den == 0) return 0.0;
    return static_cast<double>(stream->pts_whole) * stream->time_unit.num / stream->time_unit.den;
}

}  // namespace

int64_t converter_clock_us() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

void converter_print_report(int final_report, Container **output_files, OutputStreamState **table, int count) {
    converter_print_report_at(final_report, output_files, table, count, converter_clock_us());
}

// Builds the whole line in memory from the output streams, then prints it in one call. Each of the
// count table entries must have a stream with a codec session, since both are used without a test;
// output_files may be null or start with null.
void converter_print_report_at(int final_report, Container **output_files, OutputStreamState **table, int count,
                               int64_t now_us) {
    if (!final_report) {
        if (converter_last_report_us == -1) {
            converter_last_report_us = now_us;
            return;
        }
        // After a report at 1000000, a call at 1400000 returns here and one at 1500000 prints. The
        // last time is left alone on return, so frequent calls cannot postpone the next report.
        if (now_us - converter_last_report_us < REPORT_INTERVAL_US) return;
        converter_last_report_us = now_us;
    }

    int64_t total_size = 0;
    // An output that writes files of its own (an image sequence) has no one
    // byte stream whose size could be set against the payload.
    bool size_known = false;
    if (output_files && output_files[0]) {
        Container *first = output_files[0];
        if (!(first->muxer && (first->muxer->flags & FormatFlag::NoFile))) {
            size_known = true;
            total_size = bytestream_get_size(&first->byte_stream);
            // A negative size means the stream cannot tell it, so the current position stands in.
            // If that is negative too, 0 keeps the size and bit rate from going below zero.
            if (total_size < 0) total_size = bytestream_tell(&first->byte_stream);
            if (total_size < 0) total_size = 0;
        }
    }

    // Zeroed so that the text is a valid empty string before the first append.
    Line line = {};
    bool first_video = true;
    double time_reached = NO_TIME;
    for (int i = 0; i < count; i++) {
        OutputStreamState *ost = table[i];
        CodecSession *encoder = ost->stream->codec_session;
        const Picture *coded = encoder->coded_picture;
        double quality = coded ? static_cast<double>(coded->quality) / CONVERTER_QUALITY_SCALE : DEFAULT_QUALITY;
        if (encoder->media_type == MediaType::Video) {
            if (!first_video) {
                line.append("q=%2.1f ", quality);
            } else {
                first_video = false;
                double elapsed = static_cast<double>(now_us - converter_loop_start_us) / 1000000.0;
                // During the first second the rate shows as 0, which also keeps a zero elapsed
                // time out of the division. Later it is rounded to nearest: 50 frames in 2.1
                // seconds are 23.8, shown as 24.
                int fps = elapsed > 1.0 ? static_cast<int>(ost->frame_count / elapsed + FPS_ROUNDING) : 0;
                line.append("frame=%5d fps=%3d q=%3.1f ", ost->frame_count, fps, quality);
                if (final_report) line.append("(end) ");
                if (converter_quality_histogram && coded) {
                    long quantiser = std::lround(quality);
                    // The bounds test protects the array index, because the quality comes from the
                    // encoder and is not limited here.
                    if (quantiser >= 0 && quantiser < 52) converter_quality_counts[quantiser]++;
                    // Prints rounded base-2 logarithms in hexadecimal, so that large counts stay
                    // short: a count of 0 gives 0, 1 gives 1, 7 gives 3 and 100 gives 7. The added
                    // 1 avoids the logarithm of 0.
                    for (int q = 0; q < 32; q++)
                        line.append("%X",
                                    static_cast<unsigned>(std::lround(std::log2(converter_quality_counts[q] + 1.0))));
                    line.append(" ");
                }
                // A progress line reads the errors of the coded picture and so needs one. The
                // final report uses the session's sums and can do without.
                if ((encoder->flags & CodecFlag::Psnr) && (coded || final_report)) {
                    static const char planes[3] = {'Y', 'U', 'V'};
                    // The largest squared error of a luma plane, 255 squared per sample. The cast
                    // comes first because the product outgrows 32 bits early: 352x288 already
                    // gives 6591974400.
                    double area = static_cast<double>(encoder->width) * encoder->height * 255.0 * 255.0;
                    double error_total = 0.0, norm_total = 0.0;
                    line.append("PSNR=");
                    for (int p = 0; p < 3; p++) {
                        double error, norm;
                        if (final_report) {
                            error = static_cast<double>(encoder->error_sums[p]);
                            // The session's sums cover the whole run, so the norm grows with the
                            // frame count to match.
                            norm = area * ost->frame_count;
                        } else {
                            error = static_cast<double>(coded->error_measure[p]);
                            norm = area;
                        }
                        if (p > 0) norm *= CHROMA_FACTOR;
                        error_total += error;
                        norm_total += norm;
                        line.append("%c:%2.2f ", planes[p], psnr(error, norm));
                    }
                    // Computed from the pooled errors over 1.5 times the luma norm, not as the
                    // mean of the three plane values.
                    line.append("*:%2.2f ", psnr(error_total, norm_total));
                }
            }
        }
        double seconds = stream_seconds(ost->stream);
        // Keeps the smallest position above zero over all streams, not just video. Positions of
        // 4.0, 3.5 and 0 give 3.5: a stream without output yet must not pull the time to zero.
        if (seconds > 0.0 && seconds < time_reached) time_reached = seconds;
    }

    // No stream has moved yet: the time is not known, and neither is a bit rate.
    bool time_known = time_reached < NO_TIME;
    if (!time_known)
        time_reached = 0.0;
    else if (time_reached < MINIMUM_TIME)
        time_reached = MINIMUM_TIME;

    if (final_report || converter_verbosity != 0) {
        // Sizes count 1024 bytes to the kB, while the bit rate below counts 1000 bits to the kbit:
        // 1000000 bytes in 10 seconds give 800.0.
        line.append("size=%8.0fkB time=%0.2f ", static_cast<double>(total_size) / KILOBYTE, time_reached);
        if (time_known)
            line.append("bitrate=%6.1fkbit/s", static_cast<double>(total_size) * 8.0 / time_reached / 1000.0);
        else
            line.append("bitrate=   N/A");
        if (converter_verbosity > 1)
            line.append(" dup=%d drop=%d", converter_duplicated_frames, converter_dropped_frames);
        // The carriage return lets the next line overwrite this one, and the trailing spaces wipe
        // the end of a slightly longer predecessor.
        if (converter_verbosity >= 0) std::fprintf(stderr, "%s    \r", line.text);
        std::fflush(stderr);
    }

    if (final_report && converter_verbosity >= 0) {
        int64_t payload = converter_video_bytes + converter_audio_bytes + converter_extra_data_bytes;
        std::fprintf(stderr, "\nvideo:%1.0fkB audio:%1.0fkB global headers:%1.0fkB ",
                     static_cast<double>(converter_video_bytes) / KILOBYTE,
                     static_cast<double>(converter_audio_bytes) / KILOBYTE,
                     static_cast<double>(converter_extra_data_bytes) / KILOBYTE);
        // Overhead is relative to the payload, which must not be 0: a file of 1050000 bytes with
        // 1000000 of payload shows 5%.
        if (payload > 0 && size_known)
            std::fprintf(stderr, "muxing overhead %f%%\n",
                         static_cast<double>(total_size - payload) * 100.0 / static_cast<double>(payload));
        else
            std::fprintf(stderr, "muxing overhead unknown\n");
    }
}

// Callers must print the result through %s, never as a format, since one text contains a literal
// %d. The platform texts share one static buffer, so such a result holds only until the next call
// that fills it.
const char *converter_open_error_text(int error_code) {
    switch (error_code) {
    case ResultCode::NotFound: return "no such file or directory";
    case ResultCode::Io: return "input/output error";
    case ResultCode::NoMemory: return "not enough memory";
    case ResultCode::Invalid: return "invalid data or parameters";
    case ResultCode::NoFramePattern: return "the name needs a frame number pattern such as %d";
    case ResultCode::UnknownFormat: return "unknown format";
    // Shares its number with ELOOP here, but a writer refusing what it cannot
    // hold is what reaches this far; a symbolic-link loop is rare.
    case ResultCode::NotSupported: return "not supported by this format";
    default: break;
    }
    // The other reasons opening a file gives keep the platform's own text.
    static const int platform_reasons[] = {EACCES,  EBUSY,  EDQUOT,       EEXIST, EFBIG,   EISDIR,
                                           EMFILE, ENAMETOOLONG, ENFILE, ENODEV,  ENOSPC,
                                           ENOTDIR, ENXIO,  EOVERFLOW,    EROFS,  ETXTBSY, EAGAIN};
    for (int reason : platform_reasons)
        if (error_code == -reason) {
            static char text[128];
            text_copy_bounded(text, std::strerror(reason), sizeof text);
            // The text follows a file name and a colon, so a leading ASCII capital is lowered:
            // "Permission denied" becomes "permission denied".
            if (text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
            return text;
        }
    return "could not be opened";
}

void converter_report_input_end(Container *input) {
    if (!input || input->damage_reported || converter_verbosity < 0) return;
    const int error = bytestream_get_error(&input->byte_stream);
    // Returns before the flag is set, so an input with nothing to report yet can still be reported
    // by a later call.
    if (!input->damage[0] && error >= 0) return;
    input->damage_reported = 1;
    char shown[1200];
    text_escape_controls(shown, input->file_name, sizeof shown);
    // The demuxer's own note wins over the read error when both are present.
    if (input->damage[0])
        std::fprintf(stderr, "%s: %s\n", shown, input->damage);
    else
        std::fprintf(stderr, "%s: reading stopped: %s\n", shown, converter_open_error_text(error));
}

void command_line_print_open_error(const char *file_name, int error_code) {
    char shown[1200];
    text_escape_controls(shown, file_name, sizeof shown);
    // A file named as one format whose start matches none: say which it claims to be.
    const Demuxer *named = nullptr;
    // Takes the first demuxer in list order whose extensions match, passing over those that read
    // no file of their own. The match uses the raw name, not the escaped copy.
    if (error_code == ResultCode::UnknownFormat)
        for (const Demuxer *d = demuxer_list_head; d && !named; d = d->next)
            if (!(d->flags & FormatFlag::NoFile) && file_name_match_extension(file_name, d->extensions)) named = d;
    if (named)
        std::fprintf(stderr, "%s: unknown format (the name says %s, but the file does not start as one)\n", shown,
                     named->long_name ? named->long_name : named->name);
    else
        std::fprintf(stderr, "%s: %s\n", shown, converter_open_error_text(error_code));
}
