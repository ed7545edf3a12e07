/*
 * Decodes a frame made of one sound unit per channel into interleaved 16-bit samples. A unit
 * yields gain points, tonal components and a quantised spectrum; its four bands go through an
 * inverse MDCT, windowing and gain-controlled overlap, and two stages of synthesis filters then
 * join them into one signal. Overlap, filter delays and the last frame's gain points live in the
 * decoder state, so frames must be decoded in stream order. The lookup tables are shared by all
 * sessions and built by the first successful pass through the init checks.
 */
#include "codecs/audio/atrac3_decoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "codec/codec.h"
#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/vlc.h"
#include "codecs/audio/atrac3_tables.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

// Index width of the first code lookup. Building and reading must use the same value, or the
// entries found would belong to other codes.
constexpr int VLC_BITS = 9;
constexpr int UNIT_ID = 0x28;
// The length of the extra data alone tells the two layouts apart.
constexpr int EXTRA_WAV_SIZE = 14;
constexpr int EXTRA_RM_SIZE = 10;
// The only version and delay that init accepts. The 14-byte layout carries neither, so init fills
// in these values and both layouts pass through the same checks.
constexpr int RM_VERSION = 4;
constexpr int RM_DELAY = 0x88E;

// Written once under std::call_once and only read afterwards, which lets sessions share it without
// a lock. result is -1 when a code table could not be built.
struct Tables {
    float mdct_window[2 * ATRAC3_BAND_LINES];
    float qmf_window[ATRAC3_QMF_TAPS];
    float scale_factors[64];
    float gain_levels[16];
    float gain_steps[31];
    float max_quant[ATRAC3_SELECTORS];
    VlcTable spectral[ATRAC3_SELECTORS];
    int result;
};
Tables tables;

void build_tables() {
    const double pi = 3.14159265358979323846;
    for (int i = 0; i < ATRAC3_BAND_LINES; ++i) {
        auto e = [pi](int k) { return (std::sin(((k + 0.5) / 256 - 0.5) * pi) + 1) * 0.5; };
        // Dividing by the sum of squares makes e(i) x w(i) + e(255 - i) x w(255 - i) equal 1, so
        // overlapping halves add up to the original level when the signal was windowed with e
        // before the forward transform.
        const double w = e(i) / (e(i) * e(i) + e(255 - i) * e(255 - i));
        tables.mdct_window[i] = tables.mdct_window[511 - i] = (float)w;
    }
    // The 48 taps are symmetric, so half of them is stored and mirrored here.
    for (int i = 0; i < 24; ++i) tables.qmf_window[i] = tables.qmf_window[47 - i] = 2 * atrac3_qmf_prototype_half[i];
    // Three steps double the factor: index 15 is 1, index 18 is 2 and index 0 is 1/32.
    for (int j = 0; j < 64; ++j) tables.scale_factors[j] = (float)std::pow(2.0, (j - 15) / 3.0);
    // Level 4 is unity gain; level 0 is 16 and level 15 is 1/2048.
    for (int i = 0; i < 16; ++i) tables.gain_levels[i] = (float)std::pow(2.0, 4 - i);
    // Indexed by the level change plus 15. Eight multiplications by one entry cover the whole
    // change: going from level 4 to 6 uses 2^(-1/4), which after eight samples gives 1/4.
    for (int i = -15; i <= 15; ++i) tables.gain_steps[i + 15] = (float)std::pow(2.0, -i / 8.0);
    for (int k = 0; k < ATRAC3_SELECTORS; ++k) tables.max_quant[k] = k ? 1.0f / atrac3_quant_levels[k] : 0.0f;
    int r = 0;
    // Selector 0 codes no values and has no table.
    for (int k = 1; k < ATRAC3_SELECTORS; ++k) {
        const Atrac3SpectralCode &c = atrac3_spectral_codes[k];
        r |= vlc_table_build(&tables.spectral[k], VLC_BITS, c.count, &c.codes[0].length, sizeof(VlcCode), 1,
                             &c.codes[0].code, sizeof(VlcCode), 2, nullptr, 0, 0, VlcFlag::Static);
    }
    tables.result = r ? -1 : 0;
}

Atrac3DecoderState *state_of(CodecSession *s) { return static_cast<Atrac3DecoderState *>(s->private_state); }

// The 14-byte extra data is little-endian and the 10-byte form big-endian, hence both sets of
// readers.
uint32_t le16(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8; }
uint32_t le32(const uint8_t *p) { return le16(p) | le16(p + 2) << 16; }
uint32_t be16(const uint8_t *p) { return (uint32_t)p[0] << 8 | p[1]; }
uint32_t be32(const uint8_t *p) { return be16(p) << 16 | be16(p + 2); }

// Gain-control points of bands 0..bands_coded: -1 when locations do not rise.
int read_gain_control(BitReader *br, Atrac3GainInfo *gains, int bands_coded) {
    for (int b = 0; b < ATRAC3_BANDS; ++b) {
        Atrac3GainInfo &g = gains[b];
        // These blocks are reused from two frames back, so the count is cleared first. A band that
        // is not coded then has no points and is treated as unity gain.
        g.point_count = 0;
        if (b > bands_coded) continue;
        g.point_count = (int32_t)bitreader_read(br, 3);
        for (int k = 0; k < g.point_count; ++k) {
            g.levels[k] = (int32_t)bitreader_read(br, 4);
            g.locations[k] = (int32_t)bitreader_read(br, 5);
            // gain_compensate walks forward through the samples once, so equal or falling
            // locations could not be applied in order.
            if (k > 0 && g.locations[k] <= g.locations[k - 1]) return -1;
        }
    }
    return 0;
}

// The tonal components of a unit: their count, or -1 for a bad mode or
// quantiser selector or more components than a unit holds.
int read_tonal_components(BitReader *br, Atrac3ChannelUnit *unit) {
    const int groups = (int)bitreader_read(br, 5);
    if (groups == 0) return 0;
    const int mode = (int)bitreader_read(br, 2);
    if (mode == 2) return -1;
    // Mode 0 uses variable-length codes throughout and mode 1 fixed-length ones; mode 3 chooses
    // per group further down.
    int fixed_length = mode & 1;
    int count = 0;
    const int bands = unit->bands_coded + 1;
    for (int g = 0; g < groups; ++g) {
        int band_flags[ATRAC3_BANDS] = {};
        for (int b = 0; b < bands; ++b) band_flags[b] = (int)bitreader_read1(br);
        const int values_per_component = (int)bitreader_read(br, 3) + 1;
        const int selector = (int)bitreader_read(br, 3);
        // With selectors 0 and 1 excluded, atrac3_read_coefficients reads one value per code.
        // Selector 1 reads pairs and would drop the last value of an odd count.
        if (selector <= 1) return -1;
        if (mode == 3) fixed_length = (int)bitreader_read1(br);
        for (int j = 0; j < 4 * bands; ++j) {
            if (!band_flags[j / 4]) continue;
            const int components = (int)bitreader_read(br, 3);
            for (int c = 0; c < components; ++c) {
                // The field widths allow far more components than the array holds, so this is
                // tested before each one is stored.
                if (count >= ATRAC3_MAX_TONAL_COMPONENTS) return -1;
                Atrac3TonalComponent &t = unit->components[count++];
                const int scale = (int)bitreader_read(br, 6);
                t.position = 64 * j + (int)bitreader_read(br, 6);
                // A component near the top of the spectrum is cut short, and only the values kept
                // are present in the bitstream: at position 1020 at most 4 are read. The count
                // stays at least 1.
                t.coefficient_count = std::min(values_per_component, ATRAC3_FRAME_SAMPLES - t.position);
                int values[8] = {};
                atrac3_read_coefficients(br, selector, fixed_length, values, t.coefficient_count);
                const float step = tables.scale_factors[scale] * tables.max_quant[selector];
                for (int i = 0; i < t.coefficient_count; ++i) t.coefficients[i] = (float)values[i] * step;
            }
        }
    }
    return count;
}

// The spectrum of a unit into unit->spectrum; the number of subbands coded.
int read_spectrum(BitReader *br, float *spectrum) {
    const int subbands = (int)bitreader_read(br, 5) + 1;
    const int fixed_length = (int)bitreader_read1(br);
    int selectors[ATRAC3_SUBBANDS], scales[ATRAC3_SUBBANDS] = {};
    // The stream holds the selectors of all coded subbands, then scale factors for those with a
    // nonzero selector, then the values. The passes cannot be merged.
    for (int i = 0; i < subbands; ++i) selectors[i] = (int)bitreader_read(br, 3);
    for (int i = 0; i < subbands; ++i)
        if (selectors[i]) scales[i] = (int)bitreader_read(br, 6);
    // Must hold the widest subband.
    int values[ATRAC3_BAND_LINES / 2];
    for (int i = 0; i < subbands; ++i) {
        const int first = atrac3_subband_bounds[i], lines = atrac3_subband_bounds[i + 1] - first;
        if (!selectors[i]) {
            std::fill(spectrum + first, spectrum + first + lines, 0.0f);
            continue;
        }
        atrac3_read_coefficients(br, selectors[i], fixed_length, values, lines);
        const float step = tables.scale_factors[scales[i]] * tables.max_quant[selectors[i]];
        for (int k = 0; k < lines; ++k) spectrum[first + k] = (float)values[k] * step;
    }
    // Together with the loop above this overwrites the entire spectrum, so tonal components added
    // in the last frame do not linger.
    std::fill(spectrum + atrac3_subband_bounds[subbands], spectrum + ATRAC3_FRAME_SAMPLES, 0.0f);
    return subbands;
}

// One band's 256 samples from its 512 windowed transform values x and the
// overlap m of the last frame, under the last frame's gain points (previous)
// and this frame's first level (current); m then takes the second half of x.
void gain_compensate(const float *x, float *m, const Atrac3GainInfo &previous, const Atrac3GainInfo &current,
                     float *out) {
    // The new half is scaled by this frame's first level, while the ramps below apply the last
    // frame's points to the sum of both halves.
    const float g1 = current.point_count ? tables.gain_levels[current.levels[0]] : 1.0f;
    int n = 0;
    if (previous.point_count) {
        // A copy is taken to add an end marker: the last ramp needs a following level, and level 4
        // returns the gain to unity. With up to 7 points the marker can be the eighth entry.
        Atrac3GainInfo p = previous;
        p.levels[p.point_count] = 4;
        p.locations[p.point_count] = 32;
        for (int k = 0; k < p.point_count; ++k) {
            // Locations count in units of 8 samples. A single point of level 6 at location 3
            // scales samples 0 to 23 by 1/4, ramps from 24 to 31 by 2^(1/4) per sample, and leaves
            // the rest to the unity loop after this one. Rising locations guarantee that a ramp
            // ends before the next one starts.
            const int start = 8 * p.locations[k];
            float g2 = tables.gain_levels[p.levels[k]];
            const float step = tables.gain_steps[p.levels[k + 1] - p.levels[k] + 15];
            for (; n < start; ++n) out[n] = (x[n] * g1 + m[n]) * g2;
            for (; n < start + 8; ++n) {
                out[n] = (x[n] * g1 + m[n]) * g2;
                g2 *= step;
            }
        }
    }
    for (; n < ATRAC3_BAND_LINES; ++n) out[n] = x[n] * g1 + m[n];
    // Done last, since the loops above still need the old overlap.
    std::memcpy(m, x + ATRAC3_BAND_LINES, sizeof(float) * ATRAC3_BAND_LINES);
}

}  // namespace

// Selector 1 packs two values into a code, so count is halved to count codes and should be even.
// The values are unscaled integers; callers multiply them by their own step.
void atrac3_read_coefficients(BitReader *br, int selector, int fixed_length, int *values, int count) {
    if (selector == 1) count /= 2;
    if (fixed_length) {
        const int bits = atrac3_clc_lengths[selector];
        // A selector without a fixed-length code yields zeros and consumes no bits.
        if (bits == 0) {
            std::fill(values, values + (selector == 1 ? 2 * count : count), 0);
            return;
        }
        for (int i = 0; i < count; ++i) {
            if (selector == 1) {
                const uint32_t c = bitreader_read(br, bits);
                // The upper bits of the code pick the first value and the low two bits the second.
                values[2 * i] = atrac3_pair_values[c >> 2];
                values[2 * i + 1] = atrac3_pair_values[c & 3];
            } else {
                values[i] = bitreader_read_signed(br, bits);
            }
        }
        return;
    }
    const VlcTable &t = tables.spectral[selector];
    for (int i = 0; i < count; ++i) {
        // The code sets are complete: every index starts a code.
        const int s = std::max(0, bitreader_read_vlc<3>(br, t.entries, VLC_BITS));
        if (selector == 1) {
            values[2 * i] = atrac3_vlc_pair_values[s][0];
            values[2 * i + 1] = atrac3_vlc_pair_values[s][1];
        } else {
            // Code indices alternate in sign: 0, 1, 2, 3 and 4 become 0, 1, -1, 2 and -2.
            const int v = s + 1;
            values[i] = v & 1 ? -(v >> 1) : v >> 1;
        }
    }
}

// Joins two bands of n samples into 2n at twice the rate. The inputs are fully consumed into
// scratch before out is written, so out may overlap low and high, as decode_packet relies on.
// scratch needs ATRAC3_QMF_DELAY + 2n entries, and delay must be kept from one call to the next
// for the same pair of bands.
void atrac3_inverse_qmf(const float *low, const float *high, int n, float *out, float *delay, float *scratch) {
    std::memcpy(scratch, delay, sizeof(float) * ATRAC3_QMF_DELAY);
    float *p = scratch + ATRAC3_QMF_DELAY;
    for (int i = 0; i < n; ++i) {
        p[2 * i] = low[i] + high[i];
        p[2 * i + 1] = low[i] - high[i];
    }
    const float *w = tables.qmf_window;
    for (int j = 0; j < n; ++j) {
        const float *s = scratch + 2 * j;
        float odd = 0, even = 0;
        // Even and odd taps form two separate sums, one for each of the two output samples; the
        // odd sum comes first in time.
        for (int k = 0; k < ATRAC3_QMF_TAPS; k += 2) {
            even += s[k] * w[k];
            odd += s[k + 1] * w[k + 1];
        }
        out[2 * j] = odd;
        out[2 * j + 1] = even;
    }
    std::memcpy(delay, scratch + 2 * n, sizeof(float) * ATRAC3_QMF_DELAY);
}

// Works in two phases: it parses the whole unit, then synthesises 4 bands of 256 samples into out,
// one band after another. Errors are found in the first phase, so a rejected unit leaves the
// overlap and gain_switch as they were.
int atrac3_decode_sound_unit(Atrac3DecoderState *st, BitReader *br, Atrac3ChannelUnit *unit, float *out) {
    const int id = (int)bitreader_read(br, 6);
    if (id != UNIT_ID) {
        log_message(nullptr, LogLevel::Error, "atrac3: sound unit starts with 0x%02x, not 0x%02x\n", id, UNIT_ID);
        return -1;
    }
    unit->bands_coded = (int32_t)bitreader_read(br, 2);
    // The two gain blocks swap roles after each decoded unit: one receives this frame's points
    // while the other still holds the last frame's.
    Atrac3GainInfo *current = unit->gain_blocks[unit->gain_switch];
    const Atrac3GainInfo *previous = unit->gain_blocks[1 - unit->gain_switch];
    if (read_gain_control(br, current, unit->bands_coded) < 0) {
        log_message(nullptr, LogLevel::Error, "atrac3: gain-control locations do not rise\n");
        return -1;
    }
    unit->component_count = read_tonal_components(br, unit);
    if (unit->component_count < 0) {
        log_message(nullptr, LogLevel::Error, "atrac3: bad tonal components\n");
        return -1;
    }
    const int subbands = read_spectrum(br, unit->spectrum);
    // One test after parsing covers all the reads above, and it must come before the overlap is
    // changed.
    if (bitreader_overread(br)) {
        log_message(nullptr, LogLevel::Error, "atrac3: sound unit runs past its %d bytes\n", br->bit_count / 8);
        return -1;
    }
    // Bands past the last coded line hold zeros and give zeros; tonal
    // components may reach further than the spectrum.
    int last_band = (atrac3_subband_bounds[subbands] - 1) >> 8;
    for (int i = 0; i < unit->component_count; ++i) {
        const Atrac3TonalComponent &t = unit->components[i];
        float *dst = unit->spectrum + t.position;
        // Components are added to the coded lines, and where components overlap they add up too.
        for (int k = 0; k < t.coefficient_count; ++k) dst[k] += t.coefficients[k];
        last_band = std::max(last_band, (t.position + t.coefficient_count - 1) >> 8);
    }
    for (int b = 0; b < ATRAC3_BANDS; ++b) {
        float *x = unit->transform_output;
        if (b <= last_band) {
            float *band = unit->spectrum + ATRAC3_BAND_LINES * b;
            // Splitting into bands mirrors the frequency order of the odd ones, so their lines are
            // put back in order before the transform.
            if (b & 1) std::reverse(band, band + ATRAC3_BAND_LINES);
            mdct_inverse(&st->mdct, x, band, st->transform_scratch);
            st->dsp.float_multiply(x, tables.mdct_window, 2 * ATRAC3_BAND_LINES);
        } else {
            // A silent band still goes through gain_compensate: the last frame's overlap has to be
            // played out and replaced by zeros.
            std::fill(x, x + 2 * ATRAC3_BAND_LINES, 0.0f);
        }
        gain_compensate(x, unit->overlap + ATRAC3_BAND_LINES * b, previous[b], current[b], out + ATRAC3_BAND_LINES * b);
    }
    unit->gain_switch ^= 1;
    return 0;
}

// Reads either extra data layout into the same fields, checks them together, then builds the
// shared tables and allocates. Memory is taken only after the checks, so the earlier failure
// returns have nothing to free.
int atrac3_decoder_init(CodecSession *s) {
    Atrac3DecoderState *st = state_of(s);
    if (s->channels != 1 && s->channels != 2) {
        log_message(s, LogLevel::Error, "atrac3: %d channels, 1 or 2 are decoded\n", s->channels);
        return -1;
    }
    st->channels = s->channels;
    st->bit_rate = s->bit_rate;
    st->sample_rate = s->sample_rate;
    const uint8_t *e = s->extra_data;
    const int e_size = e ? s->extra_data_size : 0;
    int mode_word = 0;
    if (e_size == EXTRA_WAV_SIZE) {
        log_message(s, LogLevel::Debug, "atrac3: extra data word 0x%04x\n", le16(e));
        st->samples_per_channel = (int32_t)le32(e + 2);
        mode_word = (int)le16(e + 6);
        st->coding_mode = mode_word ? Atrac3CodingMode::JointStereo : Atrac3CodingMode::Stereo;
        log_message(s, LogLevel::Debug, "atrac3: coding mode copy %u, word %u\n", le16(e + 8), le16(e + 12));
        st->frame_factor = (int32_t)le16(e + 10);
        st->samples_per_frame = ATRAC3_FRAME_SAMPLES * st->channels;
        st->version = RM_VERSION;
        st->delay = RM_DELAY;
        st->scrambled = 0;
        // With 2 channels and a factor of 1, the accepted block sizes are 192, 304 and 384 bytes.
        // A zero product is refused separately, since a block size of 0 would otherwise match.
        const int64_t unit = (int64_t)st->channels * st->frame_factor;
        const int64_t a = s->block_align;
        if (unit == 0 || (a != 96 * unit && a != 152 * unit && a != 192 * unit)) {
            log_message(s, LogLevel::Error, "atrac3: block size %d is not 96, 152 or 192 x %d channels x %d\n",
                        s->block_align, st->channels, st->frame_factor);
            return -1;
        }
    } else if (e_size == EXTRA_RM_SIZE) {
        st->version = (int32_t)be32(e);
        st->samples_per_frame = (int32_t)be16(e + 4);
        st->delay = (int32_t)be16(e + 6);
        st->coding_mode = (int32_t)be16(e + 8);
        st->samples_per_channel = st->samples_per_frame / st->channels;
        st->scrambled = 1;
    } else {
        log_message(nullptr, LogLevel::Error, "atrac3: extra data of %d bytes, 10 or 14 expected\n", e_size);
    }
    if (st->version != RM_VERSION) {
        log_message(s, LogLevel::Error, "atrac3: version %d, only %d is known\n", st->version, RM_VERSION);
        return -1;
    }
    if (st->samples_per_frame != 1024 && st->samples_per_frame != 2048) {
        log_message(s, LogLevel::Error, "atrac3: %d samples per frame\n", st->samples_per_frame);
        return -1;
    }
    if (st->delay != RM_DELAY) {
        log_message(s, LogLevel::Error, "atrac3: delay 0x%x, only 0x%x is known\n", st->delay, RM_DELAY);
        return -1;
    }
    if (st->coding_mode == Atrac3CodingMode::JointStereo) {
        // Undoing the joint-stereo matrix needs weights this decoder does
        // not have; output made without them would be wrong, so refuse.
        log_message(s, LogLevel::Error, "atrac3: joint-stereo streams are not supported\n");
        return -1;
    }
    if (st->coding_mode != Atrac3CodingMode::Stereo) {
        log_message(s, LogLevel::Error, "atrac3: unknown coding mode 0x%x\n", st->coding_mode);
        return -1;
    }
    // Each channel's unit has a byte-aligned half of the frame.
    if (s->block_align <= 0 || s->block_align >= 0x7FFFFFFF / 8 || s->block_align % st->channels) {
        log_message(s, LogLevel::Error, "atrac3: block size %d for %d channels\n", s->block_align, st->channels);
        return -1;
    }
    st->bytes_per_frame = s->block_align;
    // The bound checked above keeps this product inside 32 bits.
    st->bits_per_frame = s->block_align * 8;

    static std::once_flag once;
    std::call_once(once, build_tables);
    if (tables.result < 0) {
        log_message(s, LogLevel::Error, "atrac3: code tables could not be built\n");
        return -1;
    }
    // The size is rounded to a multiple of 4 with 9 to 12 spare bytes after the frame: 192 gives
    // 204 and 190 gives 200.
    st->work_buffer = static_cast<uint8_t *>(memory_alloc_zeroed((size_t)s->block_align + 12 - s->block_align % 4));
    if (!st->work_buffer || mdct_plan_init(&st->mdct, 9) < 0) {
        log_message(s, LogLevel::Error, "atrac3: out of memory\n");
        // Frees the buffer when it was the transform plan that failed.
        atrac3_decoder_close(s);
        return -1;
    }
    dsp_kit_init(&st->dsp, s);
    return 0;
}

int atrac3_decoder_close(CodecSession *s) {
    Atrac3DecoderState *st = state_of(s);
    memory_free_and_clear(&st->work_buffer);
    mdct_plan_free(&st->mdct);
    return 0;
}

// Consumes one frame per call and returns its size, so a larger packet needs further calls. A
// packet shorter than a frame is consumed without output, and a damaged unit returns -1 with
// out_bytes at zero.
int atrac3_decoder_decode_packet(CodecSession *s, void *samples, int *out_bytes, const uint8_t *data, int size) {
    Atrac3DecoderState *st = state_of(s);
    *out_bytes = 0;
    if (size < st->bytes_per_frame) return size;
    const uint8_t *frame = data;
    if (st->scrambled) {
        // The 4-byte key repeats from the start of the frame. The input is const, so the result
        // goes to work_buffer.
        for (int k = 0; k < st->bytes_per_frame; ++k) st->work_buffer[k] = data[k] ^ atrac3_descramble_key[k & 3];
        frame = st->work_buffer;
    }
    const int unit_bytes = st->bytes_per_frame / st->channels;
    for (int c = 0; c < st->channels; ++c) {
        bitreader_init(&st->reader, frame + c * unit_bytes, unit_bytes);
        if (atrac3_decode_sound_unit(st, &st->reader, &st->units[c], st->samples + ATRAC3_FRAME_SAMPLES * c) < 0) {
            log_message(nullptr, LogLevel::Error, "atrac3: channel %d of the frame is damaged\n", c);
            return -1;
        }
    }
    // Runs only once every channel's unit has been decoded, so a damaged second channel produces
    // no partial output.
    for (int c = 0; c < st->channels; ++c) {
        float *p = st->samples + ATRAC3_FRAME_SAMPLES * c;
        float(*delay)[ATRAC3_QMF_DELAY] = st->units[c].qmf_delay;
        // Bands 0 and 1 form the lower 512 samples, bands 3 and 2 the upper, and the last call
        // joins both into 1024, in place. The upper pair is passed in reverse because the first
        // split mirrors the upper half. Each of the three filters keeps its own delay line, while
        // the scratch buffer can be shared.
        atrac3_inverse_qmf(p, p + 256, 256, p, delay[0], st->qmf_scratch);
        atrac3_inverse_qmf(p + 768, p + 512, 256, p + 512, delay[1], st->qmf_scratch);
        atrac3_inverse_qmf(p, p + 512, 512, p, delay[2], st->qmf_scratch);
    }
    int16_t *out = static_cast<int16_t *>(samples);
    for (int i = 0; i < ATRAC3_FRAME_SAMPLES; ++i)
        for (int c = 0; c < st->channels; ++c) {
            // Clamped before rounding, because a louder sample would wrap to the opposite sign in
            // the 16-bit cast.
            const float v = std::clamp(st->samples[ATRAC3_FRAME_SAMPLES * c + i], -32768.0f, 32767.0f);
            out[i * st->channels + c] = (int16_t)std::lrint(v);
        }
    *out_bytes = ATRAC3_FRAME_SAMPLES * st->channels * 2;
    return st->bytes_per_frame;
}

Codec atrac3_decoder = {
    .name = "atrac3",
    .media_type = MediaType::Audio,
    .id = CodecIdentifier::Atrac3,
    .private_size = (int32_t)sizeof(Atrac3DecoderState),
    .init = atrac3_decoder_init,
    .encode = nullptr,
    .close = atrac3_decoder_close,
    .decode = atrac3_decoder_decode_packet,
    .capabilities = 0,
    .next = nullptr,
    .flush = nullptr,
    .frame_rates = nullptr,
    .pixel_layouts = nullptr,
};
