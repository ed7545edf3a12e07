/*
 * Makes synthetic RGB pictures, runs them through libdv's encoder and decoder, and converts
 * between planar pictures and the packed 4:2:2 layout used at libdv's interface. The planar
 * encoder repeats chroma samples to fill that layout, and the decoder picks the first copy of each
 * again, so the two index mappings must stay inverse to each other. Each call creates and frees
 * its own libdv object, and coded frames are simply joined end to end in a string.
 */
#include "libdv_helpers.h"

#include <libdv/dv.h>

#include <cmath>
#include <cstring>

namespace libdvtest {

std::vector<uint8_t> natural_rgb(int width, int height, int n) {
    std::vector<uint8_t> rgb((size_t)width * height * 3);
    // The seed is fixed and restarts on each call, so equal arguments give equal pictures; the
    // noise at a given pixel index is also the same for every n, while the gradients move.
    uint32_t seed = 12345;
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) {
            seed = seed * 1103515245u + 12345u;
            // Four bits of the generator give 0 to 15, centred here to -7.5 to 7.5.
            const double noise = ((seed >> 16) & 15) - 7.5;
            const double xs = x + 3.0 * n, ys = y + 1.5 * n;
            const double sky = 120 + 60 * std::sin(xs / 90.0) * std::cos(ys / 70.0);
            const double ripple = 25 * std::sin((xs + 2 * ys) / 9.0) * std::sin(ys / 23.0);
            // A disc of radius 110 with a hard edge, moving 4 pixels to the right per frame.
            const bool disc = (x - 360 - 4 * n) * (x - 360 - 4 * n) + (y - 240) * (y - 240) < 110 * 110;
            double v[3] = {sky + ripple + noise, sky * 0.8 + 30 + noise, 200 - sky * 0.6 + ripple * 0.5};
            if (disc) v[0] = 220, v[1] = 90 + 40 * std::sin(x / 11.0), v[2] = 60;
            for (int c = 0; c < 3; c++)
                rgb[((size_t)y * width + x) * 3 + c] = (uint8_t)std::lround(std::fmin(255, std::fmax(0, v[c])));
        }
    }
    return rgb;
}

std::string libdv_encode(bool pal, const std::vector<std::vector<uint8_t>> &rgb, int force_dct) {
    dv_encoder_t *e = dv_encoder_new(0, 0, 0);
    e->isPAL = pal;
    e->vlc_encode_passes = 3;
    e->static_qno = 0;
    e->force_dct = force_dct;
    std::string out;
    // 144000 bytes is a PAL frame and 120000 an NTSC one, so this buffer holds either; only the
    // part that belongs to the system is appended.
    std::vector<uint8_t> frame(144000);
    for (const auto &picture : rgb) {
        std::vector<uint8_t> copy = picture;
        uint8_t *in[3] = {copy.data(), nullptr, nullptr};
        // A failure ends the loop and the frames coded so far are returned, so a caller notices it
        // by the length of the string.
        if (dv_encode_full_frame(e, in, e_dv_color_rgb, frame.data()) < 0) break;
        out.append((const char *)frame.data(), pal ? 144000 : 120000);
    }
    dv_encoder_free(e);
    return out;
}

std::string libdv_encode_planar(bool pal, const std::vector<Planes> &pictures) {
    dv_encoder_t *e = dv_encoder_new(0, 0, 0);
    e->isPAL = pal;
    e->vlc_encode_passes = 3;
    e->force_dct = -1;
    std::string out;
    std::vector<uint8_t> frame(144000);
    for (const Planes &p : pictures) {
        std::vector<uint8_t> yuy2((size_t)p.width * p.height * 2);
        // Chroma as tall as luma is taken as 4:1:1, anything else as 4:2:0.
        const bool is411 = p.chroma_height == p.height;
        for (int y = 0; y < p.height; y++)
            for (int x = 0; x < p.width / 2; x++) {
                const int cy = is411 ? y : (y / 4) * 2 + (y & 1), cx = is411 ? x / 2 : x;
                // Two pixels take four bytes, in the order Y, Cb, Y, Cr.
                uint8_t *d = &yuy2[((size_t)y * p.width + 2 * x) * 2];
                d[0] = p.y[(size_t)y * p.width + 2 * x];
                d[1] = p.cb[(size_t)cy * p.chroma_width + cx];
                d[2] = p.y[(size_t)y * p.width + 2 * x + 1];
                d[3] = p.cr[(size_t)cy * p.chroma_width + cx];
            }
        uint8_t *in[3] = {yuy2.data(), nullptr, nullptr};
        if (dv_encode_full_frame(e, in, e_dv_color_yuv, frame.data()) < 0) break;
        out.append((const char *)frame.data(), pal ? 144000 : 120000);
    }
    dv_encoder_free(e);
    return out;
}

std::vector<Planes> libdv_decode(const std::string &dv, std::string *error) {
    std::vector<Planes> out;
    dv_decoder_t *d = dv_decoder_new(0, 0, 0);
    d->quality = DV_QUALITY_BEST;
    size_t pos = 0;
    while (pos + 120000 <= dv.size()) {
        // The system is known only after the header is parsed, so up to a PAL frame is taken and a
        // shorter rest is padded with zeros to the full size.
        std::vector<uint8_t> frame(dv.begin() + pos, dv.begin() + std::min(dv.size(), pos + 144000));
        frame.resize(144000);
        // A refused header stops the decoding, but the pictures decoded before it are still
        // returned.
        if (dv_parse_header(d, frame.data()) < 0) {
            if (error) *error = "libdv refused the header of frame " + std::to_string(out.size());
            break;
        }
        Planes p;
        p.width = d->width;
        p.height = d->height;
        const bool is411 = d->sampling != e_dv_sample_420;
        p.chroma_width = is411 ? p.width / 4 : p.width / 2;
        p.chroma_height = is411 ? p.height : p.height / 2;
        std::vector<uint8_t> yuy2((size_t)p.width * p.height * 2);
        uint8_t *pixels[3] = {yuy2.data(), nullptr, nullptr};
        int pitches[3] = {p.width * 2, 0, 0};
        dv_decode_full_frame(d, frame.data(), e_dv_color_yuv, pixels, pitches);
        p.y.resize((size_t)p.width * p.height);
        p.cb.resize((size_t)p.chroma_width * p.chroma_height);
        p.cr.resize(p.cb.size());
        for (int y = 0; y < p.height; y++)
            for (int x = 0; x < p.width; x++) p.y[(size_t)y * p.width + x] = yuy2[((size_t)y * p.width + x) * 2];
        // Each chroma sample was repeated over its columns (and, for 4:2:0,
        // its pair of field lines): take its first copy.
        for (int cy = 0; cy < p.chroma_height; cy++) {
            const int y = is411 ? cy : (cy / 2) * 4 + (cy & 1);
            for (int cx = 0; cx < p.chroma_width; cx++) {
                const int x = is411 ? 4 * cx : 2 * cx;
                // x is even in both layouts, so s points at the first Y of a pair, with Cb at s[1]
                // and Cr at s[3].
                const uint8_t *s = &yuy2[((size_t)y * p.width + x) * 2];
                p.cb[(size_t)cy * p.chroma_width + cx] = s[1];
                p.cr[(size_t)cy * p.chroma_width + cx] = s[3];
            }
        }
        out.push_back(std::move(p));
        // The step is the size found by the header parse, not the number of bytes copied, which
        // may reach into the next frame.
        pos += d->frame_size;
    }
    dv_decoder_free(d);
    return out;
}

std::vector<Planes> split_planar(const std::string &raw, int width, int height, bool is411) {
    std::vector<Planes> out;
    const int cw = is411 ? width / 4 : width / 2, ch = is411 ? height : height / 2;
    const size_t luma = (size_t)width * height, chroma = (size_t)cw * ch, size = luma + 2 * chroma;
    // An incomplete picture at the end is dropped. For 720x576 in 4:2:0 a picture takes 414720 + 2
    // * 103680 = 622080 bytes.
    for (size_t pos = 0; pos + size <= raw.size(); pos += size) {
        Planes p;
        p.width = width;
        p.height = height;
        p.chroma_width = cw;
        p.chroma_height = ch;
        const uint8_t *s = (const uint8_t *)raw.data() + pos;
        p.y.assign(s, s + luma);
        p.cb.assign(s + luma, s + luma + chroma);
        p.cr.assign(s + luma + chroma, s + size);
        out.push_back(std::move(p));
    }
    return out;
}

}  // namespace libdvtest
