// MPEG-4 Part 2 streams made in the test run by xvidcore through its API, and
// xvidcore's own decode of them as the reference: synthetic moving pictures
// in, the elementary stream and its packets out, planar 4:2:0 pictures in
// display order back.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct Codec;
struct CodecSession;
struct Picture;

struct PlanarFrame {
    int width = 0, height = 0;
    std::vector<uint8_t> planes[3];  // Y, Cb, Cr, rows packed (chroma (width + 1) / 2 wide)
};

struct XvidSettings {
    int width = 176, height = 144;
    int frames = 30;
    int max_bframes = 0;
    int vol_flags = 0;     // XVID_VOL_*
    int global_flags = 0;  // XVID_GLOBAL_*
    int vop_flags = 0;     // added to half-sample and four-vector search
    int motion_flags = 0;  // added to the default search
    int key_interval = 300;
    int quantiser = 4;
    int slices = 0;  // video packets (resync markers) per picture; 0 = one
    bool interlaced_scene = false;  // the two fields of a picture are half a period apart
    bool custom_matrices = false;   // MPEG quantisation with matrices of our own in the VOL
};

struct XvidStream {
    std::vector<uint8_t> elementary;            // the .m4v stream: every packet in order
    std::vector<std::vector<uint8_t>> packets;  // what each encode call gave (empty calls left out)
};

// Deterministic synthetic picture `index` of a scene with a panning and
// zooming textured background and moving shapes.
PlanarFrame make_scene_picture(int width, int height, int index, bool interlaced);

// Interlaced picture `index` whose fields part: the top field's content
// moves 3 samples right per picture, the bottom field's 3 left, so frame
// vectors cannot follow both and field vectors can.
PlanarFrame make_parting_fields_picture(int width, int height, int index);

// Adds a fine grain of +-amplitude to every sample, different for every
// index, so that coding the scene at a few hundred kbit/s is a real constraint.
void add_scene_grain(PlanarFrame &f, int index, int amplitude);

// Encodes settings.frames pictures of the scene; false with *error on failure.
bool xvid_encode(const XvidSettings &settings, XvidStream *stream, std::string *error);

// Decodes packets with xvidcore into pictures in display order (the delayed
// last picture included); false with *error on failure.
bool xvid_decode(const std::vector<std::vector<uint8_t>> &packets, std::vector<PlanarFrame> *frames,
                 std::string *error);

// A Picture over f's planes (rows packed), stamped pts, for an encoder's input.
Picture planar_picture(const PlanarFrame &f, int64_t pts);

// A decoded 4:2:0 picture of the given size, copied out of its planes.
PlanarFrame copy_picture(const Picture &picture, int width, int height);

// PSNR over all three planes of two pictures of the same size; 99 when equal.
double planar_psnr(const PlanarFrame &a, const PlanarFrame &b);

// Our decode through the codec layer: a new session of decoder gets each
// packet (what it leaves of one fed again, a few times at most), then the
// drain; take receives each picture in output order with the session. False
// when the session does not open.
bool decode_packets_with(const Codec *decoder, const std::vector<std::vector<uint8_t>> &packets,
                         const std::function<void(const Picture &, const CodecSession &)> &take);
