/*
 * Makes synthetic planar pictures and uses libtheora and libogg to encode them, to an Ogg file or
 * to lists of packets, and to decode an Ogg file back into pictures. Both encoding routes share
 * encode_with, which sets up the encoder and passes headers, then frame packets, to a sink that
 * decides where they go. A picture is one buffer holding luma and then two chroma planes, packed
 * without padding. Encoding places it inside a frame rounded up to multiples of 16, and decoding
 * crops that frame again.
 */
#include "codecs/theora/theora_helpers.h"

#include <ogg/ogg.h>
#include <theora/theoradec.h>
#include <theora/theoraenc.h>

#include <cmath>
#include <cstdio>
#include <cstring>

namespace theora_reference {

std::vector<Frame> make_frames(int width, int height, int count, Chroma chroma) {
    std::vector<Frame> frames;
    const int cw = chroma_width(chroma, width), ch = chroma_height(chroma, height);
    // The generator starts from the same seed in every call, so equal arguments give identical
    // pictures.
    uint32_t seed = 12345;
    for (int f = 0; f < count; f++) {
        Frame fr(size_t(width) * height + 2 * size_t(cw) * ch);
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++) {
                seed = seed * 1103515245u + 12345u;
                const int noise = int((seed >> 16) & 15);
                // A chequerboard of 9x7 cells that moves 3 pixels left and 1 up per frame; its
                // cells do not line up with 8x8 blocks. With noise up to 15 and texture up to 31,
                // luma peaks at 180 + 15 + 31 = 226 and never wraps.
                const int moving = ((x + 3 * f) / 9 + (y + f) / 7) & 1 ? 180 : 60;
                fr[size_t(y) * width + x] = uint8_t(moving + noise + ((x * y + f * 5) & 31));
            }
        uint8_t *u = fr.data() + size_t(width) * height, *v = u + size_t(cw) * ch;
        for (int y = 0; y < ch; y++)
            for (int x = 0; x < cw; x++) {
                // x - f goes negative in later frames and % keeps the sign, so the term runs from
                // -57 to 57 and the sample from 41 to 155.
                u[size_t(y) * cw + x] = uint8_t(128 + ((x - f) * 3 % 60) - 30);
                v[size_t(y) * cw + x] = uint8_t(100 + ((y + 2 * f) * 5 % 80));
            }
        frames.push_back(std::move(fr));
    }
    return frames;
}

std::vector<Frame> make_block_motion_frames(int width, int height, int count, Chroma chroma) {
    const int cw = chroma_width(chroma, width), ch = chroma_height(chroma, height);
    auto texture = [](double x, double y) {
        // The amplitudes add up to 100, so values stay within 28..228 and the conversion to a byte
        // cannot overflow.
        return 128 + 60 * std::sin(x * 0.35) * std::cos(y * 0.27) + 40 * std::sin((x + 2 * y) * 0.11);
    };
    // Each 8x8 luma block moves by its own (dx, dy) a frame, -3..3 by -2..2.
    auto at = [&](int f, int x, int y) {
        // b picks the block's motion: the block at x 16, y 0 has b = 34, so 34 % 7 - 3 = 3 across
        // and (34 / 7) % 5 - 2 = 2 down per frame. In frame 0 the offsets vanish and the texture
        // is continuous.
        const int b = (y / 8) * 31 + (x / 8) * 17;
        return texture(x - ((b % 7) - 3) * f, y - (((b / 7) % 5) - 2) * f);
    };
    std::vector<Frame> frames;
    for (int f = 0; f < count; f++) {
        Frame fr(size_t(width) * height + 2 * size_t(cw) * ch);
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++) fr[size_t(y) * width + x] = uint8_t(at(f, x, y));
        // Chroma samples the same moving texture at the matching luma position, the second plane
        // 50 pixels further along. Halving and adding 64 keeps it within 78..178.
        for (int p = 0; p < 2; p++)
            for (int y = 0; y < ch; y++)
                for (int x = 0; x < cw; x++)
                    fr[size_t(width) * height + size_t(p) * cw * ch + size_t(y) * cw + x] =
                        uint8_t(at(f, x * width / cw + 50 * p, y * height / ch) * 0.5 + 64);
        frames.push_back(std::move(fr));
    }
    return frames;
}

namespace {

bool write_pages(ogg_stream_state *os, FILE *out, bool flush) {
    ogg_page page;
    // Without flush, libogg gives out a page once enough data has gathered; with it, whatever is
    // pending becomes a page. The page points into the stream's own buffers, so it is written
    // before the next call.
    while (flush ? ogg_stream_flush(os, &page) : ogg_stream_pageout(os, &page)) {
        if (fwrite(page.header, 1, size_t(page.header_len), out) != size_t(page.header_len) ||
            fwrite(page.body, 1, size_t(page.body_len), out) != size_t(page.body_len))
            return false;
    }
    return true;
}

}  // namespace

namespace {

template <typename Sink>
bool encode_with(const EncodeSettings &st, const std::vector<Frame> &frames, Sink sink, std::string &error) {
    th_info info;
    th_info_init(&info);
    // The offset is part of the sum, so the frame covers the whole picture: offset 5 and width 100
    // make 105, rounded up to 112.
    info.frame_width = uint32_t((st.picture_x + st.width + 15) & ~15);
    info.frame_height = uint32_t((st.picture_y + st.height + 15) & ~15);
    info.pic_width = uint32_t(st.width);
    info.pic_height = uint32_t(st.height);
    info.pic_x = uint32_t(st.picture_x);
    info.pic_y = uint32_t(st.picture_y);
    info.colorspace = TH_CS_UNSPECIFIED;
    info.pixel_fmt = st.chroma == Chroma::C444 ? TH_PF_444 : st.chroma == Chroma::C422 ? TH_PF_422 : TH_PF_420;
    info.target_bitrate = st.bit_rate;
    // Quality counts only when no bit rate is set; a nonzero bit rate selects rate control.
    info.quality = st.bit_rate ? 0 : st.quality;
    info.fps_numerator = uint32_t(st.rate_num);
    info.fps_denominator = uint32_t(st.rate_den);
    info.aspect_numerator = 1;
    info.aspect_denominator = 1;
    // Finds the smallest shift with 1 << shift at least the key interval: 12 gives 4, 64 gives 6.
    // The low bits of a granule position count frames since the last key frame and need that much
    // room.
    int shift = 0;
    while ((1 << shift) < st.key_interval) shift++;
    info.keyframe_granule_shift = shift;
    th_enc_ctx *enc = th_encode_alloc(&info);
    th_info_clear(&info);
    if (!enc) {
        error = "th_encode_alloc refused the settings";
        return false;
    }
    int interval = st.key_interval;
    th_encode_ctl(enc, TH_ENCCTL_SET_KEYFRAME_FREQUENCY_FORCE, &interval, sizeof interval);
    if (st.vp3_compatible) {
        int on = 1;
        th_encode_ctl(enc, TH_ENCCTL_SET_VP3_COMPATIBLE, &on, sizeof on);
    }
    th_comment comment;
    th_comment_init(&comment);
    ogg_packet op;
    bool first = true, ok = true;
    // Every header has to be fetched before the first frame goes in. first marks the
    // identification header, which the Ogg sink gives a page of its own.
    while (th_encode_flushheader(enc, &comment, &op) > 0) {
        ok &= sink(op, true, first);
        first = false;
    }
    th_comment_clear(&comment);
    const uint32_t fw = (uint32_t(st.picture_x + st.width) + 15) & ~15u;
    const uint32_t fh = (uint32_t(st.picture_y + st.height) + 15) & ~15u;
    std::vector<uint8_t> planes[3];
    th_ycbcr_buffer buf;
    // 4:2:0 halves both chroma directions, 4:2:2 the width only, and 4:4:4 neither.
    const int xs = st.chroma == Chroma::C444 ? 0 : 1, ys = st.chroma == Chroma::C420 ? 1 : 0;
    for (int p = 0; p < 3; p++) {
        buf[p].width = int(p ? fw >> xs : fw);
        buf[p].height = int(p ? fh >> ys : fh);
        buf[p].stride = buf[p].width;
        // Filling with 128 gives the area outside the picture a constant value. The frame loop
        // overwrites the picture area alone, so this border stays the same in each frame.
        planes[p].assign(size_t(buf[p].width) * buf[p].height, 128);
        buf[p].data = planes[p].data();
    }
    const int cw = chroma_width(st.chroma, st.width), ch = chroma_height(st.chroma, st.height);
    for (size_t f = 0; f < frames.size() && ok; f++) {
        const uint8_t *src = frames[f].data();
        for (int y = 0; y < st.height; y++)
            memcpy(planes[0].data() + size_t(st.picture_y + y) * fw + st.picture_x, src + size_t(y) * st.width,
                   size_t(st.width));
        for (int p = 1; p < 3; p++) {
            const uint8_t *c = src + size_t(st.width) * st.height + size_t(p - 1) * cw * ch;
            for (int y = 0; y < ch; y++)
                memcpy(planes[p].data() + size_t((st.picture_y >> ys) + y) * (fw >> xs) + (st.picture_x >> xs),
                       c + size_t(y) * cw, size_t(cw));
        }
        // The count applies to the next frame submitted, so it is set before th_encode_ycbcr_in.
        // Frames beyond the end of the list get no duplicates.
        if (f < st.duplicates.size() && st.duplicates[f] > 0) {
            int dup = st.duplicates[f];
            if (th_encode_ctl(enc, TH_ENCCTL_SET_DUP_COUNT, &dup, sizeof dup) != 0) {
                error = "the encoder refused a duplicate count";
                ok = false;
                break;
            }
        }
        if (th_encode_ycbcr_in(enc, buf) != 0) {
            error = "th_encode_ycbcr_in failed";
            ok = false;
            break;
        }
        // last lets the encoder mark the end of the stream. Packets are drained in a loop because
        // a frame with duplicates gives more than one.
        const int last = f + 1 == frames.size();
        while (th_encode_packetout(enc, last, &op) > 0) ok &= sink(op, false, false);
    }
    th_encode_free(enc);
    if (!ok && error.empty()) error = "writing the packets failed";
    return ok;
}

}  // namespace

bool encode_ogg(const EncodeSettings &st, const std::vector<Frame> &frames, const std::string &path,
                std::string &error) {
    FILE *out = fopen(path.c_str(), "wb");
    if (!out) {
        error = "cannot write " + path;
        return false;
    }
    ogg_stream_state os;
    ogg_stream_init(&os, 0x7468);
    bool ok = encode_with(
        st, frames,
        [&](ogg_packet &op, bool header, bool first) {
            // libogg copies the packet here, which matters because its data belongs to the encoder
            // and is valid only until the next encoder call.
            ogg_stream_packetin(&os, &op);
            // The identification header has a page of its own, the other headers end theirs.
            return first || (header && op.packetno == 2) ? write_pages(&os, out, true) : write_pages(&os, out, false);
        },
        error);
    // The final flush writes the packets still waiting for a full page. The steps from here on run
    // after a failure too, so the stream and file are always released.
    ok &= write_pages(&os, out, true);
    ogg_stream_clear(&os);
    // Buffered data may reach the disk only at fclose, so its result counts as a write result.
    ok &= fclose(out) == 0;
    return ok;
}

bool encode_packets(const EncodeSettings &st, const std::vector<Frame> &frames,
                    std::vector<std::vector<uint8_t>> &headers, std::vector<std::vector<uint8_t>> &packets,
                    std::string &error) {
    // The sink copies each packet into its own vector, because op.packet does not outlive the next
    // encoder call. Headers and frame packets go to separate lists, both in coding order.
    return encode_with(
        st, frames,
        [&](ogg_packet &op, bool header, bool) {
            (header ? headers : packets).emplace_back(op.packet, op.packet + op.bytes);
            return true;
        },
        error);
}



bool decode_ogg(const std::string &path, Decoded &out, std::string &error) {
    FILE *in = fopen(path.c_str(), "rb");
    if (!in) {
        error = "cannot read " + path;
        return false;
    }
    ogg_sync_state sync;
    ogg_sync_init(&sync);
    ogg_stream_state os;
    bool have_stream = false;
    th_info info;
    th_info_init(&info);
    th_comment comment;
    th_comment_init(&comment);
    th_setup_info *setup = nullptr;
    th_dec_ctx *dec = nullptr;
    int headers = 0;
    bool ok = true;
    for (;;) {
        ogg_page page;
        // Anything but 1 means no complete page is ready, so more of the file is read; the end of
        // the file ends the loop.
        if (ogg_sync_pageout(&sync, &page) != 1) {
            char *b = ogg_sync_buffer(&sync, 65536);
            const size_t n = fread(b, 1, 65536, in);
            if (n == 0) break;
            ogg_sync_wrote(&sync, long(n));
            continue;
        }
        // The first stream that begins in the file is the one decoded. Pages before its start are
        // skipped, and pages with another serial number are turned away by ogg_stream_pagein
        // below.
        if (!have_stream) {
            if (!ogg_page_bos(&page)) continue;
            ogg_stream_init(&os, ogg_page_serialno(&page));
            have_stream = true;
        }
        if (ogg_stream_pagein(&os, &page) != 0) continue;
        ogg_packet op;
        while (ogg_stream_packetout(&os, &op) == 1) {
            if (headers < 3) {
                if (th_decode_headerin(&info, &comment, &setup, &op) <= 0) {
                    error = "libtheora refused a header";
                    ok = false;
                    break;
                }
                // The decoder can be allocated only after the third header, when info and setup
                // are complete. Picture size and chroma format are taken over at the same point,
                // before any frame needs them.
                if (++headers == 3) {
                    dec = th_decode_alloc(&info, setup);
                    out.width = int(info.pic_width);
                    out.height = int(info.pic_height);
                    out.chroma = info.pixel_fmt == TH_PF_444   ? Chroma::C444
                                 : info.pixel_fmt == TH_PF_422 ? Chroma::C422
                                                               : Chroma::C420;
                }
                continue;
            }
            ogg_int64_t granule = -1;
            const int r = th_decode_packetin(dec, &op, &granule);
            // TH_DUPFRAME is a success: the packet repeats the previous picture, which is fetched
            // and stored again, so duplicates appear as frames of their own.
            if (r != 0 && r != TH_DUPFRAME) {
                error = "libtheora refused a frame";
                ok = false;
                break;
            }
            th_ycbcr_buffer buf;
            th_decode_ycbcr_out(dec, buf);
            Frame fr;
            const int w = out.width, h = out.height;
            const int px = int(info.pic_x), py = int(info.pic_y);
            const int xs = out.chroma == Chroma::C444 ? 0 : 1, ys = out.chroma == Chroma::C420 ? 1 : 0;
            // The decoder returns the full padded frame, so rows are copied from the picture
            // offset, using the stride rather than the width. The ptrdiff_t cast keeps the row
            // offset signed.
            for (int y = 0; y < h; y++)
                fr.insert(fr.end(), buf[0].data + ptrdiff_t(py + y) * buf[0].stride + px,
                          buf[0].data + ptrdiff_t(py + y) * buf[0].stride + px + w);
            for (int p = 1; p < 3; p++)
                for (int y = 0; y < chroma_height(out.chroma, h); y++) {
                    const uint8_t *row = buf[p].data + ptrdiff_t((py >> ys) + y) * buf[p].stride + (px >> xs);
                    fr.insert(fr.end(), row, row + chroma_width(out.chroma, w));
                }
            out.frames.push_back(std::move(fr));
            // Turns the granule position, which packs the key frame number and the distance from
            // it, into a plain frame index.
            out.frame_numbers.push_back(th_granule_frame(dec, granule));
        }
        // The breaks above leave just the packet loop; this one ends the page loop as well, so
        // that the cleanup still runs.
        if (!ok) break;
    }
    if (ok && headers < 3) {
        error = "no complete Theora headers";
        ok = false;
    }
    if (dec) th_decode_free(dec);
    th_setup_free(setup);
    th_comment_clear(&comment);
    th_info_clear(&info);
    // The Ogg stream is initialised on its first page, so there is nothing to clear if none was
    // found.
    if (have_stream) ogg_stream_clear(&os);
    ogg_sync_clear(&sync);
    fclose(in);
    return ok;
}

}  // namespace theora_reference
