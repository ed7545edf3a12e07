// MPEG-4 Part 2 speed as a user meets it: whole processes, raced side by side.
//
//   decode  the CIF Advanced Simple stream of 300 pictures (two B-pictures
//           between references, quarter-sample vectors) made by xvidcore,
//           decoded by `mediaconv -i f.m4v -f rawvideo -y /dev/null` and by
//           this program's xvidcore mode, which decodes the same file to
//           planar 4:2:0 on /dev/null;
//   encode  the panning scene with grain (300 CIF pictures from a Y4M file) at
//           800 kbit/s by mediaconv's "mpeg4" and by its "libxvid" (xvidcore
//           behind the same front end), at default settings and with
//           rate-distortion decision, trellis and two B-pictures.
//
// Each pair runs in turn, the order swapped every run, so both meet the same
// load. Prints processor (user + system) and wall seconds, the least of the
// runs, the ratios (their time / ours: above 1 we are faster), and for the
// encodes the rate and the PSNR of the coded clip (decoded by mediaconv),
// with the load average before and after.
//
//   mpeg4_process_bench [runs] [rows: any of decode,encode,rd]
//   mpeg4_process_bench --xvid-decode file.m4v    (the xvidcore decoder side)
//   MPEG4_BENCH_DIR=dir keeps the files there instead of a temporary folder.
#include <unistd.h>
#include <xvid.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_process.h"
#include "codecs/blockvideo/xvid_helpers.h"

namespace {

constexpr int WIDTH = 352, HEIGHT = 288, PICTURES = 300;
const char *converter = MEDIACONV_BINARY;

bool read_file(const char *path, std::vector<uint8_t> *data) {
    FILE *f = std::fopen(path, "rb");
    if (!f) return false;
    uint8_t chunk[1 << 16];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) data->insert(data->end(), chunk, chunk + n);
    std::fclose(f);
    return true;
}

bool write_file(const std::string &path, const std::vector<uint8_t> &data) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    return std::fclose(f) == 0 && ok;
}

// xvidcore's decoder over a whole .m4v file, each picture written out as
// planar 4:2:0, as the converter writes its raw video.
int xvid_decode_file(const char *path) {
    std::vector<uint8_t> data;
    if (!read_file(path, &data)) return 1;
    data.resize(data.size() + 64, 0);
    const int size = int(data.size()) - 64;
    xvid_gbl_init_t init{};
    init.version = XVID_VERSION;
    xvid_global(nullptr, XVID_GBL_INIT, &init, nullptr);
    xvid_dec_create_t create{};
    create.version = XVID_VERSION;
    if (xvid_decore(nullptr, XVID_DEC_CREATE, &create, nullptr) < 0) return 1;
    std::vector<uint8_t> picture(size_t(WIDTH) * HEIGHT * 3 / 2);
    int pictures = 0;
    auto call = [&](uint8_t *bits, int length) {
        xvid_dec_frame_t frame{};
        frame.version = XVID_VERSION;
        frame.bitstream = bits;
        frame.length = length;
        frame.output.csp = XVID_CSP_I420;
        frame.output.plane[0] = picture.data();
        frame.output.stride[0] = WIDTH;
        xvid_dec_stats_t stats{};
        stats.version = XVID_VERSION;
        const int used = xvid_decore(create.handle, XVID_DEC_DECODE, &frame, &stats);
        if (stats.type > 0) {
            pictures++;
            if (std::fwrite(picture.data(), 1, picture.size(), stdout) != picture.size()) return -1;
        }
        return used;
    };
    int offset = 0;
    while (offset < size) {
        const int used = call(data.data() + offset, size - offset);
        if (used <= 0) break;
        offset += used;
    }
    for (int i = 0; i < 2; i++) call(nullptr, -1);
    xvid_decore(create.handle, XVID_DEC_DESTROY, nullptr, nullptr);
    return pictures > 0 ? 0 : 1;
}

std::string load_average() {
    double l[3] = {0, 0, 0};
    if (getloadavg(l, 3) != 3) return "?";
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %.2f %.2f", l[0], l[1], l[2]);
    return text;
}

struct Contender {
    std::string name;
    std::string program;
    std::vector<std::string> args;
    BenchRunTimes best{};
    bool failed = false;
};

// Runs a and b in turn `runs` times, swapping the order each run, keeping
// each one's least processor and least wall time.
void race(Contender &a, Contender &b, int runs) {
    for (int run = 0; run < runs; run++) {
        Contender *order[2] = {&a, &b};
        if (run & 1) std::swap(order[0], order[1]);
        for (Contender *c : order) {
            const BenchRunTimes t = bench_timed_run_times(c->program.c_str(), c->args);
            if (t.wall < 0) {
                c->failed = true;
                continue;
            }
            if (c->best.cpu < 0 || t.cpu < c->best.cpu) c->best.cpu = t.cpu;
            if (c->best.wall < 0 || t.wall < c->best.wall) c->best.wall = t.wall;
        }
    }
}

void print_race(const char *row, const Contender &ours, const Contender &theirs) {
    std::printf("%s\n", row);
    for (const Contender *c : {&ours, &theirs}) {
        if (c->failed)
            std::printf("  %-26s failed\n", c->name.c_str());
        else
            std::printf("  %-26s processor %7.3f s   wall %7.3f s\n", c->name.c_str(), c->best.cpu, c->best.wall);
    }
    if (!ours.failed && !theirs.failed)
        std::printf("  ratio (theirs / ours): processor %.2f, wall %.2f\n", theirs.best.cpu / ours.best.cpu,
                    theirs.best.wall / ours.best.wall);
}

// Rate in kbit/s of a coded file and the mean PSNR (all planes and luma) of
// its decode by the converter against the source clip.
void print_quality(const char *name, const std::string &coded, const std::string &raw,
                   const std::vector<PlanarFrame> &clip) {
    std::vector<uint8_t> bits, decoded;
    if (!read_file(coded.c_str(), &bits) ||
        bench_timed_run(converter, {"-i", coded, "-f", "rawvideo", "-pix_fmt", "yuv420p", "-y", raw}) < 0 ||
        !read_file(raw.c_str(), &decoded)) {
        std::printf("  %-26s no quality figures\n", name);
        return;
    }
    const size_t luma = size_t(WIDTH) * HEIGHT, frame = luma * 3 / 2;
    const size_t n = std::min(clip.size(), decoded.size() / frame);
    double all = 0, y = 0;
    for (size_t i = 0; i < n; i++) {
        const uint8_t *d = decoded.data() + i * frame;
        double e[2] = {0, 0};
        size_t k = 0;
        for (int p = 0; p < 3; p++)
            for (uint8_t s : clip[i].planes[p]) {
                const double diff = double(s) - double(d[k++]);
                e[0] += diff * diff;
                if (p == 0) e[1] += diff * diff;
            }
        auto psnr = [](double error, size_t count) {
            return error == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * double(count) / error);
        };
        all += psnr(e[0], frame);
        y += psnr(e[1], luma);
    }
    std::printf("  %-26s %8.1f kbit/s   PSNR %.2f dB (luma %.2f)%s\n", name,
                double(bits.size()) * 8 * 25 / PICTURES / 1000, n ? all / double(n) : 0.0, n ? y / double(n) : 0.0,
                n == clip.size() ? "" : "   (picture count differs)");
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::strcmp(argv[1], "--xvid-decode") == 0) return xvid_decode_file(argv[2]);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::string rows = argc > 2 ? argv[2] : "decode,encode,rd";
    char self[4096];
    const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    if (len <= 0) return 1;
    self[len] = 0;

    // MPEG4_BENCH_DIR keeps the files (stream, clip and codings) there, for profiling.
    const char *keep = std::getenv("MPEG4_BENCH_DIR");
    char dir_template[] = "/tmp/mpeg4_process_bench.XXXXXX";
    if (!keep && !mkdtemp(dir_template)) return 1;
    const std::string dir = keep ? keep : dir_template;
    const std::string stream = dir + "/stream.m4v", source = dir + "/clip.y4m";

    XvidSettings s;
    s.width = WIDTH;
    s.height = HEIGHT;
    s.frames = PICTURES;
    s.max_bframes = 2;
    s.vol_flags = XVID_VOL_QUARTERPEL;
    s.key_interval = 250;
    s.quantiser = 4;
    XvidStream coded;
    std::string error;
    if (!xvid_encode(s, &coded, &error) || !write_file(stream, coded.elementary)) {
        std::fprintf(stderr, "could not make the stream: %s\n", error.c_str());
        return 1;
    }
    std::vector<PlanarFrame> clip;
    std::vector<uint8_t> y4m;
    const std::string header = "YUV4MPEG2 W352 H288 F25:1 Ip A1:1 C420jpeg\n";
    y4m.insert(y4m.end(), header.begin(), header.end());
    for (int i = 0; i < PICTURES; i++) {
        clip.push_back(make_scene_picture(WIDTH, HEIGHT, i, false));
        add_scene_grain(clip.back(), i, 6);
        const char *mark = "FRAME\n";
        y4m.insert(y4m.end(), mark, mark + 6);
        for (const auto &plane : clip.back().planes) y4m.insert(y4m.end(), plane.begin(), plane.end());
    }
    if (!write_file(source, y4m)) return 1;

    std::printf("%d runs each, pairs alternating; load average before: %s\n", runs, load_average().c_str());
    if (rows.find("decode") != std::string::npos) {
        Contender ours{"mediaconv mpeg4", converter, {"-i", stream, "-f", "rawvideo", "-y", "/dev/null"}, {}, false};
        Contender theirs{"xvidcore xvid_decore", self, {"--xvid-decode", stream}, {}, false};
        race(ours, theirs, runs);
        print_race("decode: CIF, 300 pictures, B-pictures, quarter samples (xvidcore's stream)", ours, theirs);
    }
    struct EncodeRow {
        const char *key, *title;
        std::vector<std::string> options;
    };
    const EncodeRow encodes[] = {
        {"encode", "encode: CIF, 300 pictures, 800 kbit/s, default settings", {}},
        {"rd", "encode: CIF, 300 pictures, 800 kbit/s, -mbd rd -flags +trell -bf 2",
         {"-mbd", "rd", "-flags", "+trell", "-bf", "2"}},
    };
    for (const EncodeRow &row : encodes) {
        if (rows.find(row.key) == std::string::npos) continue;
        auto args = [&](const char *codec, const std::string &out) {
            std::vector<std::string> a = {"-i", source, "-vcodec", codec, "-b", "800000"};
            a.insert(a.end(), row.options.begin(), row.options.end());
            a.insert(a.end(), {"-f", "m4v", "-y", out});
            return a;
        };
        const std::string ours_out = dir + "/ours.m4v", theirs_out = dir + "/xvid.m4v";
        Contender ours{"mediaconv mpeg4", converter, args("mpeg4", ours_out), {}, false};
        Contender theirs{"mediaconv libxvid", converter, args("libxvid", theirs_out), {}, false};
        race(ours, theirs, runs);
        print_race(row.title, ours, theirs);
        print_quality("mediaconv mpeg4", ours_out, dir + "/decoded.yuv", clip);
        print_quality("mediaconv libxvid", theirs_out, dir + "/decoded.yuv", clip);
    }
    std::printf("load average after: %s\n", load_average().c_str());
    if (!keep) (void)std::system(("rm -rf '" + dir + "'").c_str());
    return 0;
}
