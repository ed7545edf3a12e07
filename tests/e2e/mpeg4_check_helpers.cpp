/*
 * Makes y4m clips of generated scene pictures and measures a coded MPEG-4 file against two
 * references. The check runs the converter twice on one input, to decode it and to copy out its
 * elementary stream, which is cut into packets for xvidcore. The converter's pictures are then
 * compared one by one with xvidcore's and with the scene's. Converter failures and unequal picture
 * counts come back as text in the result, not as test assertions, so callers look there before
 * using the figures.
 */
#include "mpeg4_check_helpers.h"

#include <algorithm>
#include <map>

#include "codecs/blockvideo/xvid_helpers.h"
#include "e2e_helpers.h"

namespace e2e {

namespace {

std::string bytes_of(const std::vector<uint8_t> &v) { return std::string(v.begin(), v.end()); }
std::string picture_bytes(const PlanarFrame &f) {
    return bytes_of(f.planes[0]) + bytes_of(f.planes[1]) + bytes_of(f.planes[2]);
}

}  // namespace

const std::string &scene_y4m(const std::string &name, int width, int height, int frames) {
    static std::map<std::string, std::string> made;
    auto found = made.find(name);
    // The name alone is the key: a later call with the same name gets the first file, whatever
    // size or frame count it asks for.
    if (found != made.end()) return found->second;
    std::string y4m = "YUV4MPEG2 W" + std::to_string(width) + " H" + std::to_string(height) +
                      " F25:1 Ip A1:1 C420jpeg\n";
    for (int n = 0; n < frames; n++) y4m += "FRAME\n" + picture_bytes(make_scene_picture(width, height, n, false));
    const std::string p = work_path(name + ".y4m");
    write_file(p, y4m);
    // Map nodes do not move, so the returned reference stays valid while further names are added.
    return made.emplace(name, p).first->second;
}

std::vector<std::vector<uint8_t>> split_mpeg4_pictures(const std::string &es) {
    std::vector<std::vector<uint8_t>> packets;
    size_t start = 0;
    bool seen_picture = false;
    for (size_t i = 0; i + 4 <= es.size(); i++) {
        if (es[i] || es[i + 1] || es[i + 2] != 1 || uint8_t(es[i + 3]) != 0xB6) continue;
        // The first start code does not cut, which leaves the headers before it in the first
        // packet. With codes at 30, 500 and 900 the packets begin at 0, 500 and 900.
        if (seen_picture) {
            packets.emplace_back(es.begin() + long(start), es.begin() + long(i));
            start = i;
        }
        seen_picture = true;
    }
    if (start < es.size()) packets.emplace_back(es.begin() + long(start), es.end());
    return packets;
}

Mpeg4Check check_mpeg4_both_ways(const std::string &coded, const std::string &name, int width, int height) {
    Mpeg4Check c;
    const std::string ours_path = work_path(name + "-ours.y4m");
    RunResult r = run_converter({"-i", coded, "-y", ours_path});
    if (r.status != 0) {
        c.error = "decode: " + r.messages;
        return c;
    }
    const Y4m ours = parse_y4m(read_file(ours_path));
    const std::string es_path = work_path(name + "-copy.m4v");
    r = run_converter({"-i", coded, "-vcodec", "copy", "-y", es_path});
    if (r.status != 0) {
        c.error = "copy: " + r.messages;
        return c;
    }
    std::vector<PlanarFrame> xvid;
    if (!xvid_decode(split_mpeg4_pictures(read_file(es_path)), &xvid, &c.error)) return c;
    c.pictures = ours.frames.size();
    // The loop below indexes both lists with one counter, so the counts must agree first.
    if (xvid.size() != ours.frames.size()) {
        c.error = "xvidcore gives " + std::to_string(xvid.size()) + " pictures, ours " +
                  std::to_string(ours.frames.size());
        return c;
    }
    for (size_t i = 0; i < ours.frames.size(); i++) {
        c.lowest_between = std::min(c.lowest_between, psnr(ours.frames[i], picture_bytes(xvid[i])));
        // Picture i is generated again with the arguments scene_y4m uses, so the coded clip has to
        // start at scene picture 0 and keep every picture in order.
        c.lowest_source = std::min(
            c.lowest_source, psnr(ours.frames[i], picture_bytes(make_scene_picture(width, height, int(i), false))));
    }
    return c;
}

}  // namespace e2e
