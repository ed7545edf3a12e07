/*
 * Encodes generated scene pictures with libx264 and collects the Annex B bytes, both per packet
 * and joined, beside the source pictures and the encoder's own reconstruction. The reconstruction
 * travels through a temporary file that x264 fills while encoding, so it is read only after the
 * delayed pictures are drained and the encoder is closed. The comparison at the end finds where a
 * decoded picture departs from such a reference. Failures come back as false with a message in
 * *error.
 */
#include "codecs/h264/x264_helpers.h"

#include <x264.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace {

// Rounds up, so an odd luma size keeps its last chroma column or row: 17 gives 9.
int chroma_size(int v) { return (v + 1) / 2; }

// Scaling lists of our own: steeper than the flat list towards high
// frequencies, different for intra and inter, luma and chroma, so that
// every list the picture parameter set carries is exercised.
void fill_matrix(uint8_t *m, int n, int base, int slope) {
    // With n 4, base 6 and slope 4 the entries run from 6 at the corner to 30 at (3, 3). The last
    // term breaks the symmetry, so a transposed list shows: (x 1, y 0) gives 13 but (x 0, y 1)
    // gives 11.
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) m[y * n + x] = (uint8_t)std::min(255, base + slope * (x + y) + ((x * 3 + y) & 3));
}

void darken(PlanarFrame *f, int index) {
    // Luma fades towards black, chroma towards grey: a plain weight-and-offset
    // change that explicit weighted prediction models.
    const double gain = std::max(0.35, 1.0 - 0.03 * index);
    // The gain is 0.7 at picture 10, so luma 200 becomes 140; from picture 22 on it stays at 0.35.
    for (uint8_t &v : f->planes[0]) v = (uint8_t)std::lround(v * gain);
    // Chroma is scaled about its neutral value 128, so samples below it rise: at gain 0.7, 28
    // becomes 58.
    for (int p = 1; p < 3; ++p)
        for (uint8_t &v : f->planes[p]) v = (uint8_t)std::lround(128 + (v - 128) * gain);
}


void append_nals(const x264_nal_t *nals, int count, std::vector<uint8_t> *out) {
    // With b_annexb set each payload already begins with its start code, so plain joining gives a
    // valid stream.
    for (int i = 0; i < count; ++i) out->insert(out->end(), nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
}

}  // namespace

// The file is raw Y, Cb and Cr planes back to back with no header, so the caller's size alone
// decides where a picture ends. Pictures are appended as they are read; on a short file the
// complete ones stay in *out.
bool read_reconstruction(const std::string &path, int width, int height, int frames, std::vector<PlanarFrame> *out,
                         std::string *error) {
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) {
        *error = "no reconstruction written at " + path;
        return false;
    }
    const int cw = chroma_size(width), ch = chroma_size(height);
    for (int i = 0; i < frames; ++i) {
        PlanarFrame frame;
        frame.width = width;
        frame.height = height;
        frame.planes[0].resize((size_t)width * height);
        frame.planes[1].resize((size_t)cw * ch);
        frame.planes[2].resize((size_t)cw * ch);
        bool ok = true;
        for (int p = 0; p < 3; ++p)
            ok = ok && std::fread(frame.planes[p].data(), 1, frame.planes[p].size(), f) == frame.planes[p].size();
        if (!ok) {
            std::fclose(f);
            *error = "reconstruction holds " + std::to_string(i) + " pictures, not " + std::to_string(frames);
            return false;
        }
        out->push_back(std::move(frame));
    }
    std::fclose(f);
    return true;
}

bool x264_encode(const X264Settings &s, X264Stream *stream, std::string *error) {
    // x264 writes its reconstruction to a file of ours, made unique here.
    const char *tmp = std::getenv("TMPDIR");
    std::string dump = std::string(tmp && *tmp ? tmp : "/tmp") + "/x264_recon_XXXXXX";
    // mkstemp replaces the X's in place, which is why it gets the string's writable buffer.
    const int fd = mkstemp(dump.data());
    if (fd < 0) {
        *error = "cannot make a file for the reconstruction";
        return false;
    }
    // Only the unique name is needed; x264 opens the file itself by that name.
    close(fd);

    x264_param_t p;
    // This fills the whole structure, so it has to come before every assignment below.
    if (x264_param_default_preset(&p, s.preset, nullptr) < 0) {
        *error = std::string("x264 has no preset ") + s.preset;
        return false;
    }
    p.i_log_level = X264_LOG_NONE;
    // One thread and deterministic mode make a row give the same stream on each run.
    p.i_threads = 1;
    p.i_lookahead_threads = 1;
    p.b_deterministic = 1;
    p.i_width = s.width;
    p.i_height = s.height;
    p.i_csp = X264_CSP_I420;
    p.i_fps_num = 25;
    p.i_fps_den = 1;
    p.b_annexb = 1;
    // The parameter sets go out with the key frames, so the first packet holds them without a
    // separate headers call.
    p.b_repeat_headers = 1;
    p.b_cabac = 0;
    p.i_keyint_max = s.key_interval;
    // Keeps the minimum from exceeding the maximum: 250 gives 25, 10 gives 10.
    p.i_keyint_min = std::min(s.key_interval, 25);
    p.rc.i_rc_method = X264_RC_CQP;
    p.rc.i_qp_constant = s.qp;
    p.rc.b_mb_tree = 0;
    p.i_bframe = s.bframes;
    p.i_bframe_pyramid = s.b_pyramid;
    p.i_bframe_adaptive = X264_B_ADAPT_NONE;  // the table's B-frame counts stay what the row asks for
    p.analyse.i_direct_mv_pred = s.direct;
    p.i_frame_reference = s.references;
    p.analyse.i_weighted_pred = s.weighted_p;
    p.analyse.b_weighted_bipred = s.weighted_b ? 1 : 0;
    p.analyse.b_transform_8x8 = s.transform8x8 ? 1 : 0;
    if (s.partitions_all)
        p.analyse.inter = X264_ANALYSE_I4x4 | X264_ANALYSE_I8x8 | X264_ANALYSE_PSUB16x16 | X264_ANALYSE_PSUB8x8 |
                          X264_ANALYSE_BSUB16x16;
    p.i_slice_count = s.slices;
    p.i_slice_max_size = s.slice_max_bytes;
    p.i_slice_max_mbs = s.slice_max_macroblocks;
    p.b_deblocking_filter = s.deblock ? 1 : 0;
    p.b_interlaced = s.interlaced != 0;
    p.b_tff = s.interlaced != 2;
    p.b_fake_interlaced = s.fake_interlaced ? 1 : 0;
    if (s.fake_interlaced) p.b_pic_struct = 1;
    p.psz_dump_yuv = const_cast<char *>(dump.c_str());
    if (s.custom_matrices) {
        p.i_cqm_preset = X264_CQM_CUSTOM;
        fill_matrix(p.cqm_4iy, 4, 6, 4);
        fill_matrix(p.cqm_4py, 4, 10, 5);
        fill_matrix(p.cqm_4ic, 4, 12, 3);
        fill_matrix(p.cqm_4pc, 4, 14, 6);
        fill_matrix(p.cqm_8iy, 8, 6, 3);
        fill_matrix(p.cqm_8py, 8, 9, 4);
        fill_matrix(p.cqm_8ic, 8, 12, 2);
        fill_matrix(p.cqm_8pc, 8, 16, 3);
    }
    // Comes after the settings because it switches off tools the profile lacks, such as B-frames
    // in baseline, and refuses what it cannot drop, such as quantiser 0 below high444.
    if (x264_param_apply_profile(&p, s.profile) < 0) {
        *error = std::string("x264 refuses profile ") + s.profile;
        return false;
    }
    // apply_profile turns CABAC off for baseline only; the rows choose it themselves.
    p.b_cabac = s.cabac ? 1 : 0;
    p.i_cabac_init_idc = s.cabac_init_idc;
    p.b_constrained_intra = s.constrained_intra ? 1 : 0;
    x264_t *encoder = x264_encoder_open(&p);
    if (!encoder) {
        *error = "x264_encoder_open failed";
        return false;
    }
    x264_picture_t in, out;
    if (x264_picture_alloc(&in, X264_CSP_I420, s.width, s.height) < 0) {
        x264_encoder_close(encoder);
        *error = "x264_picture_alloc failed";
        return false;
    }
    // A size of 0 means the encoder has only buffered the picture, and a negative one is an error;
    // neither adds a packet. Packets therefore follow coding order and can lag behind the input.
    auto take = [&](int size, x264_nal_t *nals, int count) {
        if (size <= 0) return;
        std::vector<uint8_t> packet;
        append_nals(nals, count, &packet);
        stream->elementary.insert(stream->elementary.end(), packet.begin(), packet.end());
        stream->packets.push_back(std::move(packet));
    };
    bool ok = true;
    for (int i = 0; i < s.frames && ok; ++i) {
        PlanarFrame f = make_scene_picture(s.width, s.height, i, s.interlaced != 0);
        if (s.fade) darken(&f, i);
        for (int plane = 0; plane < 3; ++plane) {
            const int w = plane ? chroma_size(s.width) : s.width, h = plane ? chroma_size(s.height) : s.height;
            // Copied row by row because x264's stride may be wider than the plane.
            for (int y = 0; y < h; ++y)
                std::memcpy(in.img.plane[plane] + (size_t)y * in.img.i_stride[plane], &f.planes[plane][(size_t)y * w],
                            w);
        }
        stream->source.push_back(std::move(f));
        in.i_pts = i;
        in.i_type = X264_TYPE_AUTO;
        x264_nal_t *nals = nullptr;
        int count = 0;
        const int size = x264_encoder_encode(encoder, &nals, &count, &in, &out);
        if (size < 0) ok = false;
        take(size, nals, count);
    }
    // A null picture asks for what the encoder still holds. Without this loop the last pictures
    // would be missing from both the packets and the reconstruction.
    while (ok && x264_encoder_delayed_frames(encoder) > 0) {
        x264_nal_t *nals = nullptr;
        int count = 0;
        const int size = x264_encoder_encode(encoder, &nals, &count, nullptr, &out);
        if (size < 0) ok = false;
        take(size, nals, count);
    }
    x264_picture_clean(&in);
    x264_encoder_close(encoder);
    if (!ok) {
        *error = "x264_encoder_encode failed";
        return false;
    }
    const bool read = read_reconstruction(dump, s.width, s.height, s.frames, &stream->reconstructed, error);
    std::remove(dump.c_str());
    return read;
}

// Planes are searched in the order Y, Cb, Cr, and an index becomes a position through the width of
// theirs: luma index 353 at width 176 is x 1, y 2.
SampleDifference first_difference(const PlanarFrame &ours, const PlanarFrame &theirs) {
    SampleDifference d;
    for (int p = 0; p < 3; ++p) {
        const int w = p ? chroma_size(theirs.width) : theirs.width;
        const size_t n = std::min(ours.planes[p].size(), theirs.planes[p].size());
        for (size_t i = 0; i < n; ++i)
            if (ours.planes[p][i] != theirs.planes[p][i]) {
                d.plane = p;
                d.x = (int)(i % w);
                d.y = (int)(i / w);
                d.ours = ours.planes[p][i];
                d.theirs = theirs.planes[p][i];
                return d;
            }
        // Reached only when the common samples agree; the plane is then set while position and
        // samples stay 0.
        if (ours.planes[p].size() != theirs.planes[p].size()) {
            d.plane = p;
            return d;
        }
    }
    return d;
}
