// Two-pass rate control: reading the first pass's log and planning every
// picture's quality so that the whole stream meets the bit rate.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codecs/blockvideo/rate_control.h"
#include "codecs/blockvideo/rate_control_internal.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

// Turns the first pass's text into a table of entries, then picks a quality for every picture so
// that the expected bits stay within the budget. rate_control_parse_log fills the table, indexed
// by display number. rate_control_plan_second_pass expects such a table in the state, adds its
// per-type totals to rc and searches for one rate factor that uses up as much of the budget as it
// can. The resulting qualities and running bit totals go back into the entries. Both return -1 on
// failure.
constexpr double LAMBDA = RATE_CONTROL_LAMBDA_PER_QUANTISER;

// Reads "key:number" after white space at *p (inside [*p, end)); the number
// must lie in [low, high].
bool read_field(const char **p, const char *end, const char *key, double low, double high, double *out) {
    const char *c = *p;
    while (c < end && (*c == ' ' || *c == '\t' || *c == '\n' || *c == '\r')) c++;
    const size_t n = std::strlen(key);
    // The length test leaves room for the colon at c[n], and the colon stops a key from matching
    // the start of a longer name.
    if (size_t(end - c) <= n || std::memcmp(c, key, n) != 0 || c[n] != ':') return false;
    c += n + 1;
    // The number ends before the segment's end: copy it out so strtod
    // cannot run past it.
    char digits[32];
    size_t k = 0;
    while (c < end && k + 1 < sizeof digits && (std::strchr("+-.0123456789eE", *c) != nullptr)) digits[k++] = *c++;
    // At most 31 characters fit before the terminator; a longer number is refused rather than cut
    // short.
    if (k == 0 || (c < end && k + 1 >= sizeof digits)) return false;
    digits[k] = '\0';
    char *stop = nullptr;
    errno = 0;
    const double v = std::strtod(digits, &stop);
    // strtod must use up every copied character, so "1-2" is refused. *p and *out change only on
    // success.
    if (stop != digits + k || errno == ERANGE || !std::isfinite(v) || v < low || v > high) return false;
    *out = v;
    *p = c;
    return true;
}

RateControlEntry default_entry(int index, int macroblock_count) {
    RateControlEntry e{};
    e.picture_type = PictureType::Predicted;
    e.display_number = e.coded_number = index;
    e.quality = float(2 * LAMBDA);
    e.other_bits = macroblock_count + 10;
    e.forward_f_code = e.backward_f_code = 1;
    return e;
}

}  // namespace

// Returns the number of entries, 0 with *entries null when the text holds no semicolon, or -1. On
// success the caller owns the table.
int rate_control_parse_log(const void *context, const char *text, int macroblock_count, RateControlEntry **entries) {
    *entries = nullptr;
    const char *end_of_text = text + std::strlen(text);
    long count = std::count(text, end_of_text, ';');
    if (count == 0) return 0;
    // Every picture takes a line of well over 8 bytes: a count beyond that
    // cannot come from the text, and the table stays below the text's size.
    if (count > (end_of_text - text) / 8 || count > 1 << 24) {
        log_message(context, LogLevel::Error, "first-pass statistics are damaged (too many entries)\n");
        return -1;
    }
    RateControlEntry *table = static_cast<RateControlEntry *>(memory_alloc(size_t(count) * sizeof(RateControlEntry)));
    if (!table) return -1;
    // Lines are placed by their "in" number, so a repeated number overwrites the earlier entry and
    // leaves another slot unfilled; that slot keeps these defaults.
    for (long i = 0; i < count; i++) table[i] = default_entry(int(i), macroblock_count);

    const double INT_LIMIT = 2147483647.0;
    const char *line = text;
    for (long n = 0; n < count; n++) {
        // Always found, as the loop runs once for each semicolon counted. Text after the last one
        // is ignored.
        const char *end = std::strchr(line, ';');
        const char *p = line;
        double f[16];
        static const char *const keys[] = {"in",   "out",   "type", "q",    "itex", "ptex",  "mv", "misc",
                                           "fcode", "bcode", "icount", "skip", "var", "mcvar"};
        // The first limit keeps the table index in bounds; the others keep the casts below in
        // range, 9e18 being under the int64_t maximum of about 9.22e18.
        const double highs[] = {double(count - 1), INT_LIMIT, 4, 1e7, INT_LIMIT, INT_LIMIT, INT_LIMIT,
                                INT_LIMIT,         7,         7, INT_LIMIT, INT_LIMIT, 9e18, 9e18};
        const double lows[] = {0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        bool ok = true;
        for (int k = 0; k < 14 && ok; k++) ok = read_field(&p, end, keys[k], lows[k], highs[k], &f[k]);
        if (ok) {
            while (p < end && (*p == ' ' || *p == '\t')) p++;
            ok = p == end;
        }
        if (!ok) {
            log_message(context, LogLevel::Error, "first-pass statistics: entry %ld is damaged or out of range\n", n);
            memory_free(table);
            return -1;
        }
        RateControlEntry &e = table[long(f[0])];
        e.display_number = int32_t(f[0]);
        e.coded_number = int32_t(f[1]);
        e.picture_type = int32_t(f[2]);
        e.quality = float(f[3]);
        e.intra_coefficient_bits = int32_t(f[4]);
        e.inter_coefficient_bits = int32_t(f[5]);
        e.vector_bits = int32_t(f[6]);
        e.other_bits = int32_t(f[7]);
        e.forward_f_code = f[8] >= 1 ? int32_t(f[8]) : 1;
        e.backward_f_code = f[9] >= 1 ? int32_t(f[9]) : 1;
        e.intra_macroblock_count = int32_t(f[10]);
        e.skipped_macroblock_count = int32_t(f[11]);
        e.source_variance = int64_t(f[12]);
        e.compensated_variance = int64_t(f[13]);
        line = end + 1;
    }
    *entries = table;
    return int(count);
}

// The totals are added to what rc already holds, so planning twice with the same rc would count
// the pictures twice.
int rate_control_plan_second_pass(MpegVideoState *s, RateControlState *rc) {
    const int n = s->rate_control_entry_count;
    RateControlEntry *entries = s->rate_control_entries;

    // The rate expression's averages are those of the whole first pass.
    double fixed_bits = 0;
    for (int i = 0; i < n; i++) {
        const RateControlEntry &e = entries[i];
        const int t = rate_control_type_index(e.picture_type);
        rc->intra_complexity[t] += double(e.intra_coefficient_bits) * e.quality;
        rc->inter_complexity[t] += double(e.inter_coefficient_bits) * e.quality;
        rc->vector_bits[t] += e.vector_bits;
        rc->quality_sum[t] += e.quality;
        rc->picture_count[t] += 1;
        fixed_bits += double(e.vector_bits) + e.other_bits;
    }
    const double available = rc->bits_per_picture * n;
    // Vector and other bits stay the same at every quality, so no rate factor could meet a budget
    // below them.
    if (available < fixed_bits) {
        log_message(s->session, LogLevel::Error,
                    "bit rate too low for the second pass: %.0f bits available, headers and vectors alone take %.0f\n",
                    available, fixed_bits);
        return -1;
    }

    // Work areas: the coding order (in which the bits are spent and the
    // buffer model runs), each picture's share, quality and smoothed quality.
    void *work = memory_alloc(size_t(n) * (sizeof(int) + 3 * sizeof(double)));
    if (!work) return -1;
    struct Release {
        void *p;
        ~Release() { memory_free(p); }
    } release_work{work};
    // The doubles come first and the ints last, so that each array is aligned for its type.
    double *shares = static_cast<double *>(work);
    double *q = shares + n;
    double *blurred = q + n;
    int *order = reinterpret_cast<int *>(blurred + n);
    for (int i = 0; i < n; i++) order[i] = i;
    std::stable_sort(order, order + n, [&](int a, int b) { return entries[a].coded_number < entries[b].coded_number; });

    for (int i = 0; i < n; i++) {
        shares[i] = rate_control_expression_value(s, rc, &entries[i]);
        // A NaN that reached the total would make the search's comparison false and keep every
        // step.
        if (!std::isfinite(shares[i])) {
            log_message(s->session, LogLevel::Error, "rate control expression \"%s\" gives no number\n",
                        s->session->rate_expression ? s->session->rate_expression : "");
            return -1;
        }
    }

    // Odd, so the window is symmetric: a blur of 0.5 gives 3, one neighbour on each side weighted
    // exp(-4), and a blur of 0 gives 1, the picture alone.
    const int filter = int(rc->blur * 4) | 1;
    const double start_fullness = s->rate_buffer_fullness;
    const double saved_last[RATE_CONTROL_TYPES] = {rc->last_quality[0], rc->last_quality[1], rc->last_quality[2],
                                                   rc->last_quality[3], rc->last_quality[4]};

    // Bits the plan spends at one rate factor (fills in the entries' plan).
    auto spend = [&](double rate_factor) {
        // Each trial starts from the same last qualities, so that none inherits state from the
        // trial before.
        std::memcpy(rc->last_quality, saved_last, sizeof saved_last);
        rc->last_reference_type = 0;
        for (int k = 0; k < n; k++) {
            const int i = order[k];
            q[i] = rate_control_quality_from_share(s, rc, &entries[i], shares[i] * rate_factor, i);
            q[i] = rate_control_limit_step(rc, &entries[i], q[i]);
        }
        // Smooth over neighbours of the same type, in display order.
        for (int i = 0; i < n; i++) {
            double sum = 0, weight = 0;
            for (int j = i - filter / 2; j <= i + filter / 2; j++) {
                if (j < 0 || j >= n || entries[j].picture_type != entries[i].picture_type) continue;
                const double d = j - i;
                const double c = rc->blur == 0 ? 1.0 : std::exp(-d * d / (double(rc->blur) * rc->blur));
                sum += q[j] * c;
                weight += c;
            }
            // The picture itself always counts with weight 1, so the divisor is never zero.
            blurred[i] = sum / weight;
        }
        double fullness = start_fullness, total = 0;
        for (int k = 0; k < n; k++) {
            const int i = order[k];
            RateControlEntry &e = entries[i];
            e.new_quality = rate_control_buffer_adjust(rc, &e, blurred[i], fullness, i, 1);
            double bits = rate_control_bits_at(&e, e.new_quality) + e.vector_bits + e.other_bits;
            int underflow;
            bits += 8.0 * rate_control_buffer_step(rc, &fullness, bits, &underflow);
            // The total before this picture, not its own bits: pictures of 100 and 50 bits get 0
            // and 100.
            e.expected_bits = total;
            total += bits;
        }
        return total;
    };

    double rate_factor = 0;
    // Binary search over 40 halving steps, which relies on spending not falling as the factor
    // rises. A step is kept only if the plan still fits: for a limit at factor 3, step 4 is
    // undone, then 2 and 1 are kept.
    for (double step = 65536; step > 1e-7; step *= 0.5) {
        rate_factor += step;
        if (spend(rate_factor) > available) rate_factor -= step;
    }
    // The last trial may have been an undone step, so the entries are filled again with the factor
    // that was kept.
    const double planned = spend(rate_factor);
    std::memcpy(rc->last_quality, saved_last, sizeof saved_last);
    rc->last_reference_type = 0;
    log_message(s->session, LogLevel::Info, "second pass: %d pictures, %.0f of %.0f bits planned\n", n, planned,
                available);
    return 0;
}
