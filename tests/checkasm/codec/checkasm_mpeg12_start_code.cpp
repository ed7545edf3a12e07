// Checks the members of the MPEG-1/2 start-code prefix slot beside the plain
// routine: coded-like data, sparse and dense zeros, runs of zeros and every
// 00 00 01 planted at every alignment, at the range's first place (its two
// zeros before the range) and last, must give the same first prefix end for
// every range length; each range is also set against inaccessible pages, so
// that a member reading before q - 2 or at last stops the process. The scan
// that carries its state across calls must find, with each member, the same
// start codes wherever the input is cut. Run with every feature and with
// none (MEDIACONV_CPU_MASK); --expect-plain fails unless the plain routine
// is the one chosen.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codecs/blockvideo/mpeg12_start_code.h"
#include "tests/checkasm/fenced_pages.h"
#include "platform/cpu_features.h"

namespace {

using Member = CpuVariant<StartCodePrefixRoutine>;

// Bytes of the given kind: 0 coded-like (zeros now and then, no pairs),
// 1 random, 2 mostly zeros and ones, 3 all zeros, 4 zeros with sparse ones.
void fill(std::mt19937_64 &rng, int kind, uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; i++) {
        const uint32_t r = uint32_t(rng());
        switch (kind) {
        case 0: p[i] = (r & 31) == 0 ? 0 : uint8_t(2 + (r >> 8) % 254); break;
        case 1: p[i] = uint8_t(r); break;
        case 2: p[i] = uint8_t(r % 3 == 0 ? 1 : r % 3 == 1 ? 0 : r >> 8); break;
        case 3: p[i] = 0; break;
        default: p[i] = (r & 15) == 0 ? 1 : 0; break;
        }
    }
}

// The reference: the first q in [q, last) ending 00 00 01.
const uint8_t *reference_prefix_end(const uint8_t *q, const uint8_t *last) {
    for (; q < last; q++)
        if (q[-2] == 0 && q[-1] == 0 && q[0] == 1) return q;
    return nullptr;
}

std::string where(const uint8_t *found, const uint8_t *q) {
    return found ? std::to_string(found - q) : std::string("none");
}

struct Checker {
    bool ok = true;
    void compare(const Member &m, const uint8_t *q, const uint8_t *last, const char *what) {
        const uint8_t *want = reference_prefix_end(q, last);
        const uint8_t *plain = mpeg_video_find_prefix_end_plain(q, last);
        const uint8_t *got = m.routine(q, last);
        if (ok && (got != want || plain != want)) {
            std::printf("  mpeg12_find_prefix_end %-6s FAILED: %s, %d bytes: found %s, plain %s, expected %s\n", m.name,
                        what, int(last - q), where(got, q).c_str(), where(plain, q).c_str(), where(want, q).c_str());
            ok = false;
        }
    }
};

// Ranges of every length up to 300 at every alignment of a 64-byte line,
// with prefixes planted in them and around their edges.
void check_ranges(const Member &m, std::mt19937_64 &rng, Checker &c) {
    std::vector<uint8_t> buf(512);
    for (int trial = 0; trial < 4000 && c.ok; trial++) {
        const int kind = trial % 5;
        const int length = trial < 301 ? trial : int(rng() % 301);
        const int offset = 4 + int(rng() % 64);
        fill(rng, kind, buf.data(), buf.size());
        uint8_t *q = buf.data() + offset;
        uint8_t *last = q + length;
        const int plants = trial % 7 == 6 ? 0 : 1 + int(rng() % 3);
        for (int k = 0; k < plants; k++) {
            // Places from q - 2 (two zeros before the range) to last + 1
            // (a prefix ending on last, just outside).
            const int at = int(rng() % uint64_t(length + 4)) - 2;
            uint8_t *p = q + at - 2;
            p[0] = 0, p[1] = 0, p[2] = 1;
        }
        if (trial % 11 == 0 && length) {
            // A run of zeros ending in a one somewhere.
            const int from = int(rng() % uint64_t(length)), run = 1 + int(rng() % 80);
            for (int i = from - 2; i < from + run && q + i < buf.data() + buf.size(); i++) q[i] = 0;
            if (from + run < length) q[from + run] = 1;
        }
        c.compare(m, q, last, ("kind " + std::to_string(kind) + ", offset " + std::to_string(offset)).c_str());
    }
    // One prefix at each place of a longer coded-like range.
    for (int length : {16, 31, 32, 33, 63, 64, 65, 127, 128, 129, 200}) {
        for (int at = 0; at < length && c.ok; at++) {
            fill(rng, 0, buf.data(), buf.size());
            uint8_t *q = buf.data() + 2 + (at & 31);
            q[at - 2] = 0, q[at - 1] = 0, q[at] = 1;
            c.compare(m, q, q + length, ("one prefix at " + std::to_string(at)).c_str());
        }
    }
}

// The range set against an inaccessible page after last and one before q - 2.
void check_edges(const Member &m, std::mt19937_64 &rng, Checker &c) {
    const FencedPages area;
    if (!area.ok()) return;
    std::fflush(stdout);  // a fault here leaves the slot's name on the output
    for (int length = 0; length <= 260 && c.ok; length++) {
        for (int kind = 0; kind < 5; kind++) {
            fill(rng, kind, area.begin(), area.size());
            uint8_t *const last = area.end();
            c.compare(m, last - length, last, "against the page after the range");
            uint8_t *const q = area.begin() + 2;
            c.compare(m, q, q + length, "against the page before the range");
        }
    }
}

// The scan carrying its state: every start code of the input, with the
// position after it, wherever the input is cut into calls.
std::vector<std::pair<long, uint32_t>> scan_all(StartCodePrefixRoutine find, const std::vector<uint8_t> &in,
                                                const std::vector<size_t> &cuts) {
    std::vector<std::pair<long, uint32_t>> found;
    uint32_t state = 0xFFFFFFFF;
    size_t from = 0;
    for (size_t cut : cuts) {
        const uint8_t *p = in.data() + from, *end = in.data() + cut;
        while (p < end) {
            p = mpeg_video_next_start_code(find, p, end, &state);
            if ((state & 0xFFFFFF00) == 0x100) {
                found.emplace_back(long(p - in.data()), state);
                state = 0xFFFFFFFF;
            }
        }
        from = cut;
    }
    return found;
}

// The same by bytes: each 00 00 01 and its code byte, the search going on after it.
std::vector<std::pair<long, uint32_t>> reference_scan(const std::vector<uint8_t> &in) {
    std::vector<std::pair<long, uint32_t>> found;
    for (size_t i = 0; i + 3 < in.size(); i++) {
        if (in[i] == 0 && in[i + 1] == 0 && in[i + 2] == 1) {
            found.emplace_back(long(i + 4), 0x100u | in[i + 3]);
            i += 3;
        }
    }
    return found;
}

void check_carried(const Member &m, std::mt19937_64 &rng, Checker &c) {
    for (int trial = 0; trial < 300 && c.ok; trial++) {
        std::vector<uint8_t> in(64 + rng() % 2000);
        fill(rng, trial % 5 == 3 ? 4 : trial % 5, in.data(), in.size());
        for (int k = int(rng() % 12); k > 0; k--) {
            const size_t at = rng() % in.size();
            const uint8_t code[4] = {0, 0, 1, uint8_t(rng())};
            for (size_t i = 0; i < 4 && at + i < in.size(); i++) in[at + i] = code[i];
        }
        std::vector<size_t> whole{in.size()}, cuts;
        for (size_t at = 0; at < in.size(); at += 1 + rng() % (trial % 3 == 0 ? 5 : 300)) cuts.push_back(at);
        cuts.push_back(in.size());
        const auto want = reference_scan(in);
        if (scan_all(m.routine, in, cuts) != want || scan_all(m.routine, in, whole) != want) {
            std::printf("  mpeg12_find_prefix_end %-6s FAILED: the carried scan differs (%d bytes, kind %d)\n", m.name,
                        int(in.size()), trial % 5);
            c.ok = false;
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    const bool expect_plain = argc > 1 && !std::strcmp(argv[1], "--expect-plain");
    const uint32_t usable = cpu_features_usable(0);
    const StartCodePrefixRoutine chosen = mpeg_video_choose_prefix_end(usable);
    int failures = 0;
    if (expect_plain && (chosen != mpeg_video_find_prefix_end_plain ||
                         mpeg_video_process_prefix_end() != mpeg_video_find_prefix_end_plain)) {
        std::printf("FAILED: a member other than plain chosen under MEDIACONV_CPU_MASK %d\n",
                    cpu_features_environment_mask());
        failures++;
    }
    std::mt19937_64 rng(0x6d7067313273);
    for (const Member &member : mpeg_video_find_prefix_end_variants) {
        if ((member.needs & usable) != member.needs) {
            std::printf("  mpeg12_find_prefix_end %-6s skipped (not usable here)\n", member.name);
            continue;
        }
        Checker c;
        check_ranges(member, rng, c);
        check_edges(member, rng, c);
        check_carried(member, rng, c);
        if (c.ok)
            std::printf("  mpeg12_find_prefix_end %-6s ok%s\n", member.name,
                        member.routine == chosen ? " (chosen)" : "");
        failures += c.ok ? 0 : 1;
    }
    return failures ? 1 : 0;
}
