// A small stand-in for the Windows AVI-file interface (avifil32), offering the
// calls and record layouts the "avifile" demuxer makes, backed by this
// system's own AVI reader. Files are opened by name; samples are video frames
// or audio sample blocks, read by number from a per-stream table of chunk
// positions built by one pass over the file when it is opened.
#pragma once

#include <cstdint>

struct AviFileHandle;
struct AviStreamHandle;

// AVIFILEINFOA, 108 bytes.
struct AviFileInfoA {
    uint32_t max_bytes_per_second;
    uint32_t flags;
    uint32_t caps;
    uint32_t streams;
    uint32_t suggested_buffer_size;
    uint32_t width;
    uint32_t height;
    uint32_t scale;
    uint32_t rate;
    uint32_t length;
    uint32_t edit_count;
    char file_type[64];
};
static_assert(sizeof(AviFileInfoA) == 108);

// AVISTREAMINFOA, 140 bytes.
struct AviStreamInfoA {
    uint32_t type;  // "vids", "auds" as little-endian four-character codes
    uint32_t handler;
    uint32_t flags;
    uint32_t caps;
    uint16_t priority;
    uint16_t language;
    uint32_t scale;
    uint32_t rate;
    uint32_t start;
    uint32_t length;  // in samples
    uint32_t initial_frames;
    uint32_t suggested_buffer_size;
    uint32_t quality;
    uint32_t sample_size;  // 0: samples of varying size (video frames)
    int32_t frame[4];
    uint32_t edit_count;
    uint32_t format_change_count;
    char name[64];
};
static_assert(sizeof(AviStreamInfoA) == 140);

inline constexpr uint32_t AVI_STREAM_TYPE_VIDEO = 0x73646976;  // "vids"
inline constexpr uint32_t AVI_STREAM_TYPE_AUDIO = 0x73647561;  // "auds"
// Results: 0 on success, else one of these.
inline constexpr int AVI_ERROR_FILE_OPEN = -1;
inline constexpr int AVI_ERROR_NO_DATA = -2;
inline constexpr int AVI_ERROR_BAD_PARAMETER = -3;
inline constexpr int AVI_ERROR_BUFFER_TOO_SMALL = -4;
inline constexpr int AVI_ERROR_MEMORY = -5;
inline constexpr int AVI_ERROR_READ = -6;

void AVIFileInit();
void AVIFileExit();
// 0, or an AVI_ERROR_* result. Mode and handler are accepted as the interface takes them.
int AVIFileOpenA(AviFileHandle **file, const char *name, uint32_t mode, void *handler);
int AVIFileInfoA(AviFileHandle *file, AviFileInfoA *info, int size);
// type 0 takes any stream; number counts the file's streams from 0.
int AVIFileGetStream(AviFileHandle *file, AviStreamHandle **stream, uint32_t type, int number);
int AVIStreamInfoA(AviStreamHandle *stream, AviStreamInfoA *info, int size);
// Audio: a WAVEFORMATEX (18 bytes); video: a BITMAPINFOHEADER (40 bytes) and
// room for colours. *size holds the room on entry and the bytes written on return.
int AVIStreamReadFormat(AviStreamHandle *stream, int position, void *format, int *size);
// Reads samples from start on; a null buffer only reports the bytes needed.
int AVIStreamRead(AviStreamHandle *stream, int start, int samples, void *buffer, int buffer_size, int *bytes,
                  int *samples_read);
int AVIStreamRelease(AviStreamHandle *stream);
int AVIFileRelease(AviFileHandle *file);
