// H.264 decoding speed, whole process: 720p streams of 300 pictures made by
// libx264 (Baseline, and High profile with CAVLC, B-pictures, 8x8
// transforms and weighted prediction) and a 1080p High-profile CABAC stream
// with B-pictures, written as Annex B files, then decoded
// to nothing by the built converter (with the plain kit, -dsp_mask 0xffff,
// and with every processor feature) and by libopenh264 in a child process
// of this program that only reads the file and decodes it. The decoders take
// turns, seven runs each (H264_BENCH_RUNS); the best and the median wall
// time and the best processor time (user + system) of each, pictures per
// second and the ratios of all three: a busy machine only ever adds time, and
// the processor time suffers least from it. libopenh264 sits out the CABAC
// stream, whose B-pictures it decodes to other pictures than the encoder's.
// H264_BENCH_KEEP=DIR writes the streams to DIR and keeps them, for profiling.
//
//   h264_decode_bench [path of mediaconv] [pictures]
//   h264_decode_bench --openh264 FILE      (the child: decode FILE, print the picture count)
#include <sys/stat.h>
#include <unistd.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_process.h"
#include "codecs/h264/x264_helpers.h"

namespace {

const char *converter = MEDIACONV_BINARY;

std::vector<uint8_t> read_file(const char *path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The child: NAL unit by NAL unit into libopenh264, as a player would feed
// an Annex B file; returns the pictures it gave back.
int openh264_child(const char *path) {
    const std::vector<uint8_t> data = read_file(path);
    ISVCDecoder *decoder = nullptr;
    if (WelsCreateDecoder(&decoder) != 0 || !decoder) return -1;
    SDecodingParam param;
    std::memset(&param, 0, sizeof(param));
    param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    if (decoder->Initialize(&param) != 0) return -1;
    int pictures = 0;
    auto feed = [&](const uint8_t *p, int n) {
        uint8_t *planes[3] = {nullptr, nullptr, nullptr};
        SBufferInfo info;
        std::memset(&info, 0, sizeof(info));
        decoder->DecodeFrameNoDelay(p, n, planes, &info);
        if (info.iBufferStatus == 1) pictures++;
    };
    size_t start = 0;
    for (size_t i = 3; i + 1 < data.size(); i++) {
        if (data[i - 3] == 0 && data[i - 2] == 0 && data[i - 1] == 1 && i - 3 > start) {
            // A unit ends where the next start code's zeros begin.
            size_t end = i - 3;
            while (end > start && data[end - 1] == 0) end--;
            feed(data.data() + start, (int)(end - start));
            start = end;
        }
    }
    if (start < data.size()) feed(data.data() + start, (int)(data.size() - start));
    // Everything the decoder still holds back, one picture per call.
    for (int guard = 0; guard < 32; guard++) {
        int end_of_stream = 1;
        decoder->SetOption(DECODER_OPTION_END_OF_STREAM, &end_of_stream);
        const int before = pictures;
        feed(nullptr, 0);
        if (pictures == before) break;
    }
    decoder->Uninitialize();
    WelsDestroyDecoder(decoder);
    return pictures;
}

struct Contender {
    const char *name;
    const char *program;
    std::vector<std::string> args;
    std::vector<double> wall, cpu;

    double best_wall() const { return wall.empty() ? -1 : *std::min_element(wall.begin(), wall.end()); }
    double best_cpu() const { return cpu.empty() ? -1 : *std::min_element(cpu.begin(), cpu.end()); }
    double median_wall() const {
        if (wall.empty()) return -1;
        std::vector<double> sorted = wall;
        std::sort(sorted.begin(), sorted.end());
        const size_t m = sorted.size() / 2;
        return sorted.size() % 2 ? sorted[m] : (sorted[m - 1] + sorted[m]) / 2;
    }
};

// "a / b" as a speed ratio of times, or "-" when either failed.
void print_ratio(const char *what, double ours, double theirs) {
    if (ours > 0 && theirs > 0)
        std::printf(" %s %.2f", what, theirs / ours);
    else
        std::printf(" %s -", what);
}

bool write_stream(const std::string &path, const X264Settings &settings) {
    X264Stream stream;
    std::string error;
    if (!x264_encode(settings, &stream, &error)) {
        std::fprintf(stderr, "x264: %s\n", error.c_str());
        return false;
    }
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(stream.elementary.data()), (std::streamsize)stream.elementary.size());
    return (bool)out;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::strcmp(argv[1], "--openh264") == 0) {
        const int pictures = openh264_child(argv[2]);
        if (pictures < 0) return 1;
        std::printf("%d\n", pictures);
        return 0;
    }
    if (argc > 1) converter = argv[1];
    const int pictures = argc > 2 ? std::max(1, std::atoi(argv[2])) : 300;
    char dir_name[] = "/tmp/h264_decode_bench_XXXXXX";
    if (!mkdtemp(dir_name)) {
        std::perror("mkdtemp");
        return 1;
    }
    const char *keep = std::getenv("H264_BENCH_KEEP");
    const std::string dir = keep && *keep ? keep : dir_name;
    const char *runs_text = std::getenv("H264_BENCH_RUNS");
    const int runs = runs_text ? std::max(1, std::atoi(runs_text)) : 7;
    if (keep && *keep) mkdir(keep, 0777);  // may exist already
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    self[n] = 0;

    X264Settings baseline;
    baseline.width = 1280;
    baseline.height = 720;
    baseline.frames = pictures;
    baseline.preset = "veryfast";
    baseline.profile = "baseline";
    baseline.references = 3;
    baseline.partitions_all = false;
    X264Settings high = baseline;
    high.profile = "high";
    high.bframes = 3;
    high.b_pyramid = 2;
    high.transform8x8 = true;
    high.weighted_p = 2;
    high.weighted_b = true;
    high.direct = 1;

    X264Settings high_cabac = high;
    high_cabac.width = 1920;
    high_cabac.height = 1080;
    high_cabac.cabac = true;

    // libopenh264 decodes CABAC B-pictures to other pictures than the
    // encoder's: beside that stream only our figures stand.
    struct Row {
        const char *label;
        X264Settings settings;
        bool with_openh264;
    };
    int status = 0;
    for (const Row &row :
         {Row{"baseline", baseline, true}, Row{"high_cavlc", high, true}, Row{"high_cabac_1080p", high_cabac, false}}) {
        const char *label = row.label;
        const X264Settings &settings = row.settings;
        const std::string stream = dir + "/" + label + ".264";
        if (!write_stream(stream, settings)) {
            status = 1;
            continue;
        }
        std::vector<Contender> contenders = {
            {"mediaconv (plain kit)",
             converter,
             {"-dsp_mask", "0xffff", "-i", stream, "-f", "rawvideo", "-y", "/dev/null"},
             {},
             {}},
            {"mediaconv", converter, {"-i", stream, "-f", "rawvideo", "-y", "/dev/null"}, {}, {}},
        };
        if (row.with_openh264) contenders.push_back({"libopenh264", self, {"--openh264", stream}, {}, {}});
        for (int run = 0; run < runs; run++)
            for (Contender &c : contenders) {
                const BenchRunTimes t = bench_timed_run_times(c.program, c.args);
                if (t.wall < 0) continue;
                c.wall.push_back(t.wall);
                c.cpu.push_back(t.cpu);
            }
        std::printf("%s: %dx%d, %d pictures, %d runs (wall best / median, processor best)\n", label, settings.width,
                    settings.height, pictures, runs);
        for (const Contender &c : contenders) {
            if (c.wall.empty()) {
                std::printf("  %-22s failed\n", c.name);
                status = 1;
                continue;
            }
            std::printf("  %-22s %7.3f s %7.3f s %7.3f s  %7.1f pictures/s (best wall)\n", c.name, c.best_wall(),
                        c.median_wall(), c.best_cpu(), pictures / c.best_wall());
        }
        if (!row.with_openh264) {
            std::printf("  %-22s not compared: it does not decode this stream's B-pictures as coded\n", "libopenh264");
            continue;
        }
        const int openh264_pictures = openh264_child(stream.c_str());
        if (openh264_pictures != pictures)
            std::printf("  %-22s gave back %d of the %d pictures\n", "libopenh264", openh264_pictures, pictures);
        for (int k = 0; k < 2; k++) {
            std::printf("  %s / libopenh264 speed:", k == 0 ? "plain kit" : "mediaconv");
            print_ratio("best", contenders[k].best_wall(), contenders[2].best_wall());
            print_ratio("median", contenders[k].median_wall(), contenders[2].median_wall());
            print_ratio("processor", contenders[k].best_cpu(), contenders[2].best_cpu());
            std::printf("\n");
        }
    }
    if (!(keep && *keep)) {
        const std::string cleanup = "rm -rf " + dir;
        if (std::system(cleanup.c_str()) != 0) status = 1;
    } else {
        rmdir(dir_name);
    }
    return status;
}
