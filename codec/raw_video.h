// Uncompressed video: the decoder lays a packet out as a picture without
// copying; the encoder packs a picture into a packet.
#pragma once

#include <cstdint>

struct Codec;
struct CodecSession;
struct Picture;

// Both named "rawvideo", CodecIdentifier::RawVideo.
extern Codec raw_video_decoder;
extern Codec raw_video_encoder;

// Four-character code (first character in the low byte) of a layout; 0 when
// the layout has none.
uint32_t raw_video_tag_for_layout(int32_t layout);

// Code of palette pictures in containers that name raw layouts by a code
// ('P', 'A', 'L', 8, in the style of the 'RGB'/'BGR' codes): indices, then the
// palette in each packet. Only read by the decoder; the encoder leaves such
// pictures untagged, as AVI and QuickTime name them by their depth.
inline constexpr uint32_t RAW_VIDEO_TAG_PALETTE8 = uint32_t('P') | uint32_t('A') << 8 | uint32_t('L') << 16 | 8u << 24;

int raw_video_decoder_init(CodecSession *session);
// out is a Picture whose planes point into in. Returns in_size, or -1 when
// the packet is shorter than one picture.
int raw_video_decode(CodecSession *session, void *out, int *got_picture, const uint8_t *in, int in_size);
int raw_video_close(CodecSession *session);
int raw_video_encoder_init(CodecSession *session);
// in is a Picture. Bytes written, or -1 when out_size cannot hold the picture.
int raw_video_encode(CodecSession *session, uint8_t *out, int out_size, const void *in);
// The encoding of a picture its writer takes as it is, rows from its planes
// (FormatFlag::PictureRows): the coded picture takes its time as
// raw_video_encode gives it, and the result is the size raw_video_encode
// would pack, or -1 when the picture must be packed (a palette, a missing
// plane, another encoder).
int raw_video_encode_in_place(CodecSession *session, const Picture *picture);
