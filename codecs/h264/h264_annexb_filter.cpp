/*
 * Rewrites length-prefixed H.264 packets with start codes, one packet per call. The unit length
 * size and the parameter sets are settled first, from the session's extra data or from a size
 * stored in the filter's private state. The packet is then walked twice: once without output to
 * validate and measure it, and once to write into a buffer allocated for the measured size.
 * Parameter sets go in front when the packet is key or holds an IDR slice and brings no sequence
 * set itself. Configuration records are measured and written by the same two-pass scheme.
 */
#include "codecs/h264/h264_annexb_filter.h"

#include <climits>
#include <cstring>

#include "codec/codec_session.h"
#include "codec/packet_filter.h"
#include "codecs/h264/h264_nal.h"
#include "util/log.h"

namespace {

constexpr int START_CODE_SIZE = 4;
constexpr uint8_t START_CODE[START_CODE_SIZE] = {0, 0, 0, 1};

struct AnnexbState {
    int32_t length_size;  // 0 until a record was given
};

// Walks a length-prefixed packet. Returns the start-code size of its units
// (or -1 when a length runs past the end or the total would overflow) and
// whether one of them is an IDR slice or a sequence set; writes them when out
// is not null.
int64_t convert_units(const uint8_t *in, int size, int length_size, uint8_t *out, bool *has_idr, bool *has_sps) {
    int64_t total = 0;
    bool overflow = false;
    const bool whole = h264_for_each_length_prefixed_unit(in, size, length_size, [&](const uint8_t *unit, int n) {
        if (overflow) return;
        const int type = h264_nal_type(unit[0]);
        if (type == H264NalType::Idr && has_idr) *has_idr = true;
        if (type == H264NalType::Sps && has_sps) *has_sps = true;
        if (out) {
            std::memcpy(out + total, START_CODE, START_CODE_SIZE);
            std::memcpy(out + total + START_CODE_SIZE, unit, size_t(n));
        }
        // Output can outgrow the input: with 1-byte lengths, a 1-byte unit grows from 2 bytes to
        // 5. The 64-bit sum lets the limit be tested after the addition, and once it is passed the
        // remaining units are skipped.
        total += START_CODE_SIZE + int64_t{n};
        overflow = total > INT_MAX;
    });
    return whole && !overflow ? total : -1;
}

// Returns 1 with a new buffer in output, or 0 with output and output_size untouched, which lets
// the packet through as it is.
int annexb_filter(PacketFilterState *state, CodecSession *session, const char *, const uint8_t **output,
                  int *output_size, const uint8_t *input, int input_size, int key) {
    if (!input || input_size <= 0 || !session) return 0;
    auto *own = static_cast<AnnexbState *>(state->private_state);
    const uint8_t *extra = session->extra_data;
    const int extra_size = extra ? session->extra_data_size : 0;

    // The stored size, or 4, is a starting value; a valid record in the extra data replaces it
    // below.
    int length_size = own && own->length_size ? own->length_size : 4;
    int sets_size = 0;
    bool record = false;
    if (h264_is_config_record(extra, extra_size)) {
        sets_size = h264_config_record_to_start_codes(extra, extra_size, nullptr, &length_size);
        if (sets_size < 0) {
            log_message(session, LogLevel::Error, "H.264 configuration record is malformed; packet left as it is\n");
            return 0;
        }
        record = true;
    } else if (extra_size > 0 && extra_size >= START_CODE_SIZE && std::memcmp(extra, START_CODE, 3) == 0) {
        sets_size = extra_size;
    } else if (!(own && own->length_size)) {
        return 0;  // nothing says the packets are length-prefixed
    }

    bool has_idr = false, has_sps = false;
    const int64_t units = convert_units(input, input_size, length_size, nullptr, &has_idr, &has_sps);
    if (units < 0) {
        log_message(session, LogLevel::Error,
                    "H.264 packet of %d bytes has a unit length past its end; passed through unchanged\n", input_size);
        return 0;
    }
    // Encoders that repeat the sets in band need no second copy.
    const bool with_sets = (key || has_idr) && !has_sps && sets_size > 0;
    // Units and sets each fit an int, but their sum may not, so it is formed in 64 bits and tested
    // before the cast.
    const int64_t total = units + (with_sets ? sets_size : 0);
    if (total > INT_MAX) return 0;
    uint8_t *out = bitstream_filter_alloc_output(static_cast<int>(total));
    if (!out) {
        log_message(session, LogLevel::Error, "no memory for an H.264 packet of %lld bytes\n",
                    static_cast<long long>(total));
        return 0;
    }
    int at = 0;
    if (with_sets) {
        if (record)
            h264_config_record_to_start_codes(extra, extra_size, out, nullptr);
        else
            std::memcpy(out, extra, static_cast<size_t>(sets_size));
        at = sets_size;
    }
    // Same input and length size as in the measuring pass, so exactly the measured number of bytes
    // follows the sets.
    convert_units(input, input_size, length_size, out + at, nullptr, nullptr);
    *output = out;
    *output_size = static_cast<int>(total);
    return 1;
}

}  // namespace

PacketFilter h264_annexb_filter = {"h264_mp4toannexb", static_cast<int32_t>(sizeof(AnnexbState)), annexb_filter,
                                   nullptr};

int h264_config_record_to_start_codes(const uint8_t *record, int size, uint8_t *out, int *length_size) {
    int total = 0;
    const bool whole = h264_for_each_config_record_unit(record, size, [&](const uint8_t *unit, int n) {
        if (out) {
            std::memcpy(out + total, START_CODE, START_CODE_SIZE);
            std::memcpy(out + total + START_CODE_SIZE, unit, size_t(n));
        }
        total += START_CODE_SIZE + n;
    });
    // By now out may already hold the units before the damage, so callers measure with a null out
    // first. *length_size is left alone on failure.
    if (!whole) return -1;
    if (length_size) *length_size = h264_config_record_length_size(record);
    return total;
}

int h264_annexb_filter_set_record(PacketFilterState *state, const uint8_t *record, int size) {
    int length_size = 0;
    // The measuring call doubles as validation; a refused record leaves the size stored earlier in
    // place.
    if (!state || !state->private_state || h264_config_record_to_start_codes(record, size, nullptr, &length_size) < 0)
        return -1;
    static_cast<AnnexbState *>(state->private_state)->length_size = length_size;
    return 0;
}
