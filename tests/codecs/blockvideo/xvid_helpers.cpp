/*
 * Paints synthetic 4:2:0 pictures, runs them through xvidcore's encoder and decoder, and carries
 * planar pictures to and from the codec layer. xvid_encode draws its own input from the scene, one
 * picture per index, and leaves packets that either xvid_decode or decode_packets_with turns back
 * into pictures, which planar_psnr can then compare. Picture content is computed from size, index
 * and mode alone, so the source of a stream can be drawn again for comparison instead of being
 * kept. Each codec path creates its handle or session, feeds it, drains the delayed pictures and
 * only then releases it.
 */
#include "codecs/blockvideo/xvid_helpers.h"

#include <xvid.h>

#include <cmath>
#include <cstring>

#include "codec/codec_calls.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/parser.h"
#include "util/memory.h"

namespace {

// Rounds up so that an odd last column or row still has chroma: 175 and 176 both give 88.
int chroma_size(int v) { return (v + 1) / 2; }

PlanarFrame blank_frame(int width, int height) {
    PlanarFrame f;
    f.width = width;
    f.height = height;
    f.planes[0].assign((size_t)width * height, 0);
    f.planes[1].assign((size_t)chroma_size(width) * chroma_size(height), 0);
    f.planes[2].assign((size_t)chroma_size(width) * chroma_size(height), 0);
    return f;
}

// The range is tested before rounding, so what reaches lround already lies in 0 to 255 and the
// cast cannot wrap.
uint8_t clamp8(double v) { return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : std::lround(v)); }

// Scene sample at a (possibly fractional) time t: the background pans and
// zooms slowly about the centre; a square and a disc cross it.
double scene_luma(double x, double y, double t, int width, int height) {
    const double cx = width / 2.0, cy = height / 2.0;
    const double zoom = 1.0 + 0.004 * t;
    // Maps the output sample back into the texture: at t = 25 the zoom is 1.1, so a sample 11 from
    // the centre reads the texture 10 from it, plus the pan. As the reading point moves right, the
    // texture appears to move left.
    const double bx = (x - cx) / zoom + cx + 1.3 * t, by = (y - cy) / zoom + cy + 0.6 * t;
    double v = 110 + 45 * std::sin(bx / 9.0) * std::cos(by / 13.0) + 30 * std::sin((bx + by) / 23.0) + 0.25 * bx -
               0.15 * by;
    const double sx = 20 + 2.7 * t, sy = 30 + 1.1 * t;
    if (x >= sx && x < sx + 36 && y >= sy && y < sy + 28) v = 200 - 2.0 * (x - sx) + 1.5 * (y - sy);
    // The disc starts 40 samples from the right edge, drifts left and bobs by up to 20 rows.
    // Tested last, it covers the square where they meet. Its luma runs from 40 at the centre to
    // nearly 94 at the radius of 18.
    const double dx = x - (width - 40 - 1.9 * t), dy = y - (height / 2.0 + 20 * std::sin(t / 6.0));
    if (dx * dx + dy * dy < 18 * 18) v = 40 + 3 * std::sqrt(dx * dx + dy * dy);
    return v;
}

}  // namespace

PlanarFrame make_scene_picture(int width, int height, int index, bool interlaced) {
    PlanarFrame f = blank_frame(width, height);
    for (int y = 0; y < height; ++y) {
        // Interlaced material: the bottom field is sampled half a picture later.
        const double t = index + (interlaced && (y & 1) ? 0.5 : 0.0);
        for (int x = 0; x < width; ++x) f.planes[0][(size_t)y * width + x] = clamp8(scene_luma(x, y, t, width, height));
    }
    const int cw = chroma_size(width), ch = chroma_size(height);
    for (int y = 0; y < ch; ++y)
        for (int x = 0; x < cw; ++x) {
            // Chroma uses the picture's own time on every row, even for interlaced material; only
            // luma carries the half-picture offset between fields.
            const double t = index;
            // Samples the scene in the middle of the 2x2 luma block this chroma sample covers
            // (column 5 reads x = 10.5), so the shapes show in chroma too.
            const double l = scene_luma(2 * x + 0.5, 2 * y + 0.5, t, width, height);
            f.planes[1][(size_t)y * cw + x] = clamp8(128 + 0.3 * (l - 110) + 20 * std::sin((x + 0.8 * t) / 7.0));
            f.planes[2][(size_t)y * cw + x] = clamp8(128 - 0.25 * (l - 110) + 15 * std::cos((y + 0.5 * t) / 5.0));
        }
    return f;
}

PlanarFrame make_parting_fields_picture(int width, int height, int index) {
    PlanarFrame f = blank_frame(width, height);
    for (int y = 0; y < height; ++y) {
        // The scene is read at x - shift with its time held at 0, so the fields' shifts are the
        // only luma motion. At index 2 the even rows sit 6 samples right and the odd rows 6 left;
        // at index 0 the fields line up. scene_luma is defined for every x, so no edge handling is
        // needed.
        const double shift = (y & 1) ? -3.0 * index : 3.0 * index;
        for (int x = 0; x < width; ++x)
            f.planes[0][(size_t)y * width + x] = clamp8(scene_luma(x - shift, y, 0, width, height));
    }
    // Chroma of the frame moves with neither field: a slow pan.
    const int cw = chroma_size(width), ch = chroma_size(height);
    for (int y = 0; y < ch; ++y)
        for (int x = 0; x < cw; ++x) {
            f.planes[1][(size_t)y * cw + x] = clamp8(128 + 20 * std::sin((x + 0.5 * index) / 7.0));
            f.planes[2][(size_t)y * cw + x] = clamp8(128 + 15 * std::cos((y + 0.5 * index) / 5.0));
        }
    return f;
}

bool xvid_encode(const XvidSettings &settings, XvidStream *stream, std::string *error) {
    xvid_gbl_init_t init{};
    // xvidcore checks the version field of the structures it is handed, so each one is zeroed and
    // stamped before its call.
    init.version = XVID_VERSION;
    xvid_global(nullptr, XVID_GBL_INIT, &init, nullptr);

    xvid_enc_create_t create{};
    create.version = XVID_VERSION;
    create.profile = XVID_PROFILE_AS_L4;
    create.width = settings.width;
    create.height = settings.height;
    create.max_bframes = settings.max_bframes;
    create.global = settings.global_flags;
    create.fincr = 1;
    create.fbase = 25;
    create.max_key_interval = settings.key_interval;
    // In hundredths: between reference pictures at quantiser 4, a B-VOP gets 4 * 1.5 + 1 = 7.
    create.bquant_ratio = 150;
    create.bquant_offset = 100;
    create.num_slices = settings.slices;
    for (int i = 0; i < 3; ++i) {
        create.min_quant[i] = 2;
        create.max_quant[i] = 31;
    }
    if (xvid_encore(nullptr, XVID_ENC_CREATE, &create, nullptr) < 0) {
        *error = "xvid_encore create failed";
        return false;
    }
    // Quantiser matrices of our own, natural order: steeper than the defaults.
    unsigned char intra[64], inter[64];
    // u is the column and v the row. Intra runs from 8 to 10 + 3 * 14 = 52, inter from 14 to 49.
    // Inter weighs rows more than columns, so swapping the two when reading the matrix gives
    // different values.
    for (int i = 0; i < 64; ++i) {
        const int u = i & 7, v = i >> 3;
        intra[i] = (unsigned char)(i == 0 ? 8 : 10 + 3 * (u + v));
        inter[i] = (unsigned char)(14 + 2 * u + 3 * v);
    }
    std::vector<uint8_t> buffer((size_t)settings.width * settings.height * 4 + 65536);
    // Cleared only once the encoder exists: a failed create leaves *stream as it was, while a
    // failed encode leaves the packets gathered so far.
    stream->elementary.clear();
    stream->packets.clear();
    bool ok = true;
    for (int n = 0;; ++n) {
        // Once all pictures are in, further calls carry no input and only draw out those the
        // encoder still holds for B-VOP reordering.
        const bool flushing = n >= settings.frames;
        // Declared outside the branch that fills it because the encode call below reads the planes
        // through raw pointers.
        PlanarFrame picture;
        xvid_enc_frame_t frame{};
        frame.version = XVID_VERSION;
        frame.vol_flags = settings.vol_flags;
        if (settings.custom_matrices) {
            frame.quant_intra_matrix = intra;
            frame.quant_inter_matrix = inter;
        }
        frame.par = XVID_PAR_11_VGA;
        frame.vop_flags = XVID_VOP_HALFPEL | XVID_VOP_INTER4V | XVID_VOP_HQACPRED | settings.vop_flags;
        frame.motion = XVID_ME_ADVANCEDDIAMOND16 | XVID_ME_HALFPELREFINE16 | XVID_ME_EXTSEARCH16 |
                       XVID_ME_HALFPELREFINE8 | XVID_ME_CHROMA_PVOP | XVID_ME_CHROMA_BVOP | settings.motion_flags;
        // The VOL flag only declares quarter-sample vectors; the motion search needs its own flags
        // to look for them. The same goes for global motion below.
        if (settings.vol_flags & XVID_VOL_QUARTERPEL)
            frame.motion |= XVID_ME_QUARTERPELREFINE16 | XVID_ME_QUARTERPELREFINE8;
        if (settings.vol_flags & XVID_VOL_GMC) frame.motion |= XVID_ME_GME_REFINE;
        if (flushing) {
            frame.input.csp = XVID_CSP_NULL;
        } else {
            picture = make_scene_picture(settings.width, settings.height, n, settings.interlaced_scene);
            frame.input.csp = XVID_CSP_PLANAR;
            frame.input.plane[0] = picture.planes[0].data();
            frame.input.plane[1] = picture.planes[1].data();
            frame.input.plane[2] = picture.planes[2].data();
            frame.input.stride[0] = settings.width;
            frame.input.stride[1] = frame.input.stride[2] = chroma_size(settings.width);
        }
        frame.type = XVID_TYPE_AUTO;
        frame.quant = settings.quantiser;
        frame.bitstream = buffer.data();
        frame.length = (int)buffer.size();
        xvid_enc_stats_t stats{};
        stats.version = XVID_VERSION;
        const int size = xvid_encore(create.handle, XVID_ENC_ENCODE, &frame, &stats);
        // XVID_ERR_END is the normal end of flushing, not a failure. Both cases leave by break, so
        // the handle is still destroyed.
        if (size < 0) {
            if (size != XVID_ERR_END) {
                *error = "xvid_encore encode failed: " + std::to_string(size);
                ok = false;
            }
            break;
        }
        // Zero means the encoder kept the picture for later, so a call need not yield a packet.
        // The buffer is reused on the next pass, hence the copies.
        if (size > 0) {
            stream->packets.emplace_back(buffer.begin(), buffer.begin() + size);
            stream->elementary.insert(stream->elementary.end(), buffer.begin(), buffer.begin() + size);
        }
        if (flushing && size == 0) break;
        // Bounds the flush in case output never stops: with 30 pictures the loop ends at n = 95 at
        // the latest.
        if (n > settings.frames + 64) break;
    }
    xvid_encore(create.handle, XVID_ENC_DESTROY, nullptr, nullptr);
    return ok;
}

bool xvid_decode(const std::vector<std::vector<uint8_t>> &packets, std::vector<PlanarFrame> *frames,
                 std::string *error) {
    xvid_gbl_init_t init{};
    init.version = XVID_VERSION;
    xvid_global(nullptr, XVID_GBL_INIT, &init, nullptr);
    xvid_dec_create_t create{};
    create.version = XVID_VERSION;
    if (xvid_decore(nullptr, XVID_DEC_CREATE, &create, nullptr) < 0) {
        *error = "xvid_decore create failed";
        return false;
    }
    frames->clear();
    // Serves as decode target and as state: a width of 0 means that no VOL header has given the
    // picture size yet.
    PlanarFrame out;
    auto call = [&](const uint8_t *data, int length) {
        xvid_dec_frame_t frame{};
        frame.version = XVID_VERSION;
        frame.bitstream = const_cast<uint8_t *>(data);
        frame.length = length;
        if (out.width > 0) {
            frame.output.csp = XVID_CSP_PLANAR;
            for (int i = 0; i < 3; ++i) frame.output.plane[i] = out.planes[i].data();
            frame.output.stride[0] = out.width;
            frame.output.stride[1] = frame.output.stride[2] = chroma_size(out.width);
        } else {
            frame.output.csp = XVID_CSP_NULL;
        }
        xvid_dec_stats_t stats{};
        stats.version = XVID_VERSION;
        const int used = xvid_decore(create.handle, XVID_DEC_DECODE, &frame, &stats);
        // A VOL result reports the size but no picture, so the target is allocated here and the
        // bytes after the header are decoded by the next call. Pictures are pushed as copies
        // because the target is reused.
        if (stats.type == XVID_TYPE_VOL) {
            out = blank_frame(stats.data.vol.width, stats.data.vol.height);
        } else if (stats.type > 0 && out.width > 0) {
            frames->push_back(out);
        }
        return used;
    };
    for (const auto &packet : packets) {
        std::vector<uint8_t> padded(packet);
        // The bit reader may look past the last byte, so zeros follow the packet; the length
        // passed on leaves them out.
        padded.resize(packet.size() + 16, 0);
        int offset = 0;
        const int size = (int)packet.size();
        // A packet holding a VOL header and a picture takes more than one call, each starting
        // where the last one stopped.
        for (int guard = 0; offset < size && guard < 16; ++guard) {
            const int used = call(padded.data() + offset, size - offset);
            // A decode error drops only the rest of this packet, and the function still returns
            // true, so callers must check the number of pictures.
            if (used <= 0) break;
            offset += used;
        }
    }
    // Flush the picture held back for B-VOPs.
    call(nullptr, -1);
    xvid_decore(create.handle, XVID_DEC_DESTROY, nullptr, nullptr);
    return true;
}

// Squared errors are pooled over the planes, so luma has about two thirds of the weight. Every
// sample off by 1 gives 10 * log10(65025), about 48.1 dB; mismatched sizes give 0.
double planar_psnr(const PlanarFrame &a, const PlanarFrame &b) {
    if (a.width != b.width || a.height != b.height) return 0;
    double sum = 0;
    size_t count = 0;
    for (int p = 0; p < 3; ++p) {
        if (a.planes[p].size() != b.planes[p].size()) return 0;
        for (size_t i = 0; i < a.planes[p].size(); ++i) {
            const int d = a.planes[p][i] - b.planes[p][i];
            sum += d * d;
        }
        count += a.planes[p].size();
    }
    if (sum == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 * count / sum);
}

PlanarFrame copy_picture(const Picture &p, int width, int height) {
    PlanarFrame f;
    f.width = width;
    f.height = height;
    for (int plane = 0; plane < 3; ++plane) {
        const int w = plane ? (width + 1) / 2 : width, h = plane ? (height + 1) / 2 : height;
        f.planes[plane].resize((size_t)w * h);
        // Source rows are line_sizes apart, which may exceed the row width; the signed product
        // also allows a negative step.
        for (int y = 0; y < h; ++y)
            std::memcpy(&f.planes[plane][(size_t)y * w], p.planes[plane] + (ptrdiff_t)y * p.line_sizes[plane], w);
    }
    return f;
}

void add_scene_grain(PlanarFrame &f, int index, int amplitude) {
    // Adding 1 keeps index 0 from seeding with zero. The state runs on through all three planes,
    // so they do not share a pattern.
    uint32_t state = 0x9E3779B9u * uint32_t(index + 1);
    for (auto &plane : f.planes)
        for (uint8_t &v : plane) {
            state = state * 1664525u + 1013904223u;
            // Uses the top byte because the low bits of such a generator repeat quickly. Amplitude
            // 3 takes the remainder by 7, 0 to 6, down to -3 to 3. Amplitudes from 0 to 127 can
            // reach both ends.
            const int g = int((state >> 24) % uint32_t(2 * amplitude + 1)) - amplitude;
            const int x = int(v) + g;
            v = uint8_t(x < 0 ? 0 : x > 255 ? 255 : x);
        }
}

Picture planar_picture(const PlanarFrame &f, int64_t pts) {
    Picture p{};
    picture_set_defaults(&p);
    for (int i = 0; i < 3; i++) {
        // The Picture borrows f's storage: f must outlive it and keep its planes unresized, and a
        // write through it would change f.
        p.planes[i] = const_cast<uint8_t *>(f.planes[i].data());
        p.line_sizes[i] = i ? (f.width + 1) / 2 : f.width;
    }
    p.pts = pts;
    return p;
}

bool decode_packets_with(const Codec *decoder, const std::vector<std::vector<uint8_t>> &packets,
                         const std::function<void(const Picture &, const CodecSession &)> &take) {
    CodecSession *session = codec_session_alloc_for_type(MediaType::Video);
    if (!session) return false;
    if (codec_session_open(session, decoder) < 0) {
        memory_free(session);
        return false;
    }
    for (const auto &packet : packets) {
        std::vector<uint8_t> padded(packet);
        padded.resize(packet.size() + PARSER_INPUT_PADDING, 0);
        int offset = 0;
        for (int guard = 0; offset < (int)packet.size() && guard < 16; ++guard) {
            // Lives for one pass only, so take must copy whatever it wants to keep.
            Picture picture{};
            int got = 0;
            const int used = codec_session_decode_video(session, &picture, &got, padded.data() + offset,
                                                        (int)packet.size() - offset);
            if (got) take(picture, *session);
            // Nothing taken with a picture out: the same bytes go in again.
            if (used < 0 || (used == 0 && !got)) break;
            // A failed call ends only this packet; later packets are still decoded and the result
            // stays true.
            offset += used;
        }
    }
    // Empty input asks for delayed pictures one at a time until a call gives none, with 32 as the
    // upper bound.
    for (int drain = 0; drain < 32; ++drain) {
        Picture picture{};
        int got = 0;
        (void)codec_session_decode_video(session, &picture, &got, nullptr, 0);
        if (!got) break;
        take(picture, *session);
    }
    (void)codec_session_close(session);
    memory_free(session);
    return true;
}
