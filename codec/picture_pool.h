// Default picture buffers of a codec session, the other default session
// routines, and the size helpers every codec uses.
#pragma once

#include <cstdint>

struct CodecSession;
struct Picture;

inline constexpr int PICTURE_POOL_ENTRIES = 40;  // the H.264 decoder may hold 36
// Samples of border around every plane of a pooled picture, so motion
// compensation may read outside the picture.
inline constexpr int PICTURE_POOL_BORDER = 16;

struct PooledPictureBuffer {
    uint32_t age;        // pool counter when last handed out; 0xC0000000 when freshly built
    uint8_t *blocks[4];  // each plane's allocation, as it is freed
    uint8_t *bases[4];   // start of each plane (the border's first byte), at most 31 bytes into its block
    uint8_t *data[4];    // first picture sample of each plane, inside the border
    int32_t line_sizes[4];
    // Geometry the memory was built for; an entry whose geometry differs from
    // the session's is rebuilt instead of re-used.
    int32_t built_width;
    int32_t built_height;
    int32_t built_layout;         // PixelLayout
    int32_t built_without_edges;  // CodecFlag::EmulatedEdges was set
};

struct PictureBufferPool {
    PooledPictureBuffer entries[PICTURE_POOL_ENTRIES];  // handed-out entries first
    uint32_t picture_counter;                           // incremented on every default acquire
};

// Default session routines, installed by the session defaults.
int codec_session_default_acquire_picture(CodecSession *s, Picture *p);
void codec_session_default_release_picture(CodecSession *s, Picture *p);
int codec_session_default_reacquire_picture(CodecSession *s, Picture *p);
// layouts: PixelLayout values ending with -1; returns the first.
int32_t codec_session_default_choose_layout(CodecSession *s, const int32_t *layouts);
// Job i gets args[i], in order; results: null or count ints receiving each
// job's result. Returns 0.
int codec_session_default_run_jobs(CodecSession *s, int (*job)(CodecSession *, void *), void **args, int *results,
                                   int count);
// Releases all pooled memory and the pool; nothing when there is no pool.
void codec_session_free_buffer_pool(CodecSession *s);

// Coded size from a header; width and height become it divided by
// 2^lowres_factor, rounding up.
void codec_session_set_dimensions(CodecSession *s, int width, int height);
// Rounds up to the alignment the session's layout and codec need.
void codec_session_round_dimensions(CodecSession *s, int *width, int *height);
// Alignment (width, height) used by codec_session_round_dimensions.
void codec_session_dimension_alignment(const CodecSession *s, int *align_w, int *align_h);

// 0 when both are positive and (w + 128) * (h + 128) <= 0x1FFFFFFE, else
// logs an error on log_context (may be null) and returns -1.
int image_check_dimensions(const void *log_context, int width, int height);

// Returns buffer unchanged when *capacity > needed; otherwise reallocates to
// needed * 17 / 16 + 32 bytes and records that capacity. Null on failure, the
// old buffer still allocated and *capacity unchanged.
void *buffer_grow(void *buffer, uint32_t *capacity, uint32_t needed);
