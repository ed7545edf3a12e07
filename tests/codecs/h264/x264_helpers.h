// H.264 streams made in the test run by libx264 through its API, with the
// encoder's own reconstructed pictures as the bit-exact reference, and
// libopenh264's decode of a stream as a second, independent decoder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codecs/blockvideo/xvid_helpers.h"

struct X264Settings {
    int width = 176, height = 144;
    int frames = 30;
    const char *preset = "medium";
    const char *profile = "baseline";  // baseline, main, high, high444 (the lossless rows)
    int qp = 26;                       // constant quantiser; 0 gives transform-bypass lossless coding
    int bframes = 0;
    int b_pyramid = 0;           // X264_B_PYRAMID_*
    int direct = 1;              // X264_DIRECT_PRED_*
    int references = 1;          // i_frame_reference
    int weighted_p = 0;          // X264_WEIGHTP_* (explicit weights)
    bool weighted_b = false;     // implicit bi-prediction weights
    bool transform8x8 = false;
    bool custom_matrices = false;  // scaling lists of our own in the picture parameter set
    int slices = 0;                // slices per picture by count; 0 = one
    int slice_max_bytes = 0;       // slices cut by size; 0 = not
    int slice_max_macroblocks = 0;  // slices cut by macroblock count; 0 = not
    int key_interval = 250;
    bool deblock = true;
    bool fade = false;  // the scene darkens picture by picture, which weighted prediction follows
    bool partitions_all = true;  // every partition size the profile allows, 4x4 inter included
    int interlaced = 0;          // macroblock-adaptive frames: 1 top field first, 2 bottom field first
    bool fake_interlaced = false;  // progressive frames marked as interlaced (picture timing SEI)
    bool cabac = false;              // entropy_coding_mode_flag (Main and High only)
    int cabac_init_idc = 0;          // the context model of P and B slices, 0-2
    bool constrained_intra = false;  // constrained_intra_pred_flag
};

struct X264Stream {
    std::vector<uint8_t> elementary;            // Annex B: every access unit in order
    std::vector<std::vector<uint8_t>> packets;  // one access unit per encoded picture, headers in the first
    std::vector<PlanarFrame> reconstructed;     // x264's own reconstruction, display order
    std::vector<PlanarFrame> source;            // what was encoded, display order
};

// Encodes settings.frames scene pictures; false with *error on failure.
bool x264_encode(const X264Settings &settings, X264Stream *stream, std::string *error);

// Reads `frames` planar 4:2:0 pictures of a psz_dump_yuv file; false with *error when it holds fewer.
bool read_reconstruction(const std::string &path, int width, int height, int frames, std::vector<PlanarFrame> *out,
                         std::string *error);

// Decodes Annex B access units with libopenh264 (pictures as it returns them,
// then what it still holds); false with *error on failure.
bool openh264_decode(const std::vector<std::vector<uint8_t>> &packets, std::vector<PlanarFrame> *frames,
                     std::string *error);

// Index of the first sample where two pictures differ, with its plane; -1 when equal.
struct SampleDifference {
    int plane = -1, x = 0, y = 0, ours = 0, theirs = 0;
};
SampleDifference first_difference(const PlanarFrame &ours, const PlanarFrame &theirs);
