// Motion JPEG decoder: one packet holding a JPEG interchange stream (or one
// field of a frame) becomes one picture. The same state serves THP video, the
// SP5X and format B front ends, and the lossless and JPEG-LS scan decoders,
// which the frame header inside the stream chooses.
//
// The segment readers take the state and read from MjpegDecoderState.bit_reader,
// which the caller places at the segment's 16-bit length field (for SOS: at the
// unescaped scan segment); they return 0 or -1.
#pragma once

#include <cstdint>

#include "codec/bit_reader.h"
#include "codec/codec.h"
#include "codec/codec_session.h"
#include "codec/vlc.h"
#include "codecs/blockvideo/mpeg_video_state.h"
#include "dsp/dsp_kit.h"

inline constexpr int MJPEG_HUFFMAN_INDEX_BITS = 9;
inline constexpr int MJPEG_MAX_COMPONENTS = 4;
// Slot of an AC table for symbol 0x00 (end of block) and 0xF0 (sixteen zeros).
inline constexpr int MJPEG_AC_END_OF_BLOCK = 16;
inline constexpr int MJPEG_AC_ZERO_RUN = 256;

// The sequential DCT scan decoder looks this many stream bits up at once: a
// short code and the magnitude bits behind it come out of one entry.
inline constexpr int MJPEG_FAST_BITS = 10;
struct MjpegFastEntry {
    int16_t value;   // coefficient or DC difference, sign-extended
    uint8_t step;    // AC: run + 1, 0 for the end of block; DC: 1
    uint8_t length;  // code and magnitude bits; 0 when the full decoder must look
};

struct MjpegDecoderState {
    CodecSession *session;
    BitReader bit_reader;      // the current segment, or the unescaped scan data
    int32_t start_code;        // marker being handled; -1 after init
    int32_t scan_buffer_size;  // capacity of scan_buffer (8 spare bytes beyond)
    uint8_t *scan_buffer;      // unescaped scan data; grows, never shrinks
    int16_t quantiser_matrices[4][64];  // [table][permutated position]
    VlcTable huffman_tables[2][4];      // [0]: DC / lossless difference, [1]: AC (slot = symbol + 16)
    int32_t quantiser_scale[4];         // quality figure per quantiser table
    int32_t container_height;           // session coded_height at init
    int32_t first_picture;              // cleared by the first frame header that sets a size
    int32_t interlaced;                 // each JPEG picture is one field of a frame
    int32_t bottom_field;               // the field being decoded is the bottom one
    int32_t lossless, jpeg_ls, progressive;             // kind of the last frame header
    int32_t rgb, reversible_transform, ljif_transform;  // lossless colour handling
    int32_t bits;                                       // sample precision
    int32_t ls_max_value, ls_thresholds[3], ls_reset;   // from LSE (T1, T2, T3); 0 = default
    int32_t width, height;                              // last frame header (field height when interlaced)
    int32_t unit_columns, unit_rows;                    // coding units of the current scan
    int32_t component_count;                            // frame components, 1-4
    // Per frame component: identifier - 1, sampling factors, quantiser table.
    int32_t component_ids[MJPEG_MAX_COMPONENTS];
    int32_t horizontal_factors[MJPEG_MAX_COMPONENTS];
    int32_t vertical_factors[MJPEG_MAX_COMPONENTS];
    int32_t quantiser_index[MJPEG_MAX_COMPONENTS];
    // Per scan component (scan_components[i] = its frame component index).
    int32_t scan_components[MJPEG_MAX_COMPONENTS];
    int32_t dc_table_index[MJPEG_MAX_COMPONENTS];
    int32_t ac_table_index[MJPEG_MAX_COMPONENTS];
    int32_t blocks_per_unit[MJPEG_MAX_COMPONENTS];
    int32_t scan_horizontal_factors[MJPEG_MAX_COMPONENTS];
    int32_t scan_vertical_factors[MJPEG_MAX_COMPONENTS];
    int32_t max_horizontal_factor, max_vertical_factor;
    int32_t dc_predictors[MJPEG_MAX_COMPONENTS];
    Picture picture;        // being decoded; its buffer comes from the session
    int32_t line_sizes[4];  // picture line sizes shifted left by interlaced
    uint8_t *quantiser_row;  // (width + 15) / 16 bytes, reallocated at each size change
    alignas(16) int16_t block[64];
    CoefficientScan scan;  // zig-zag order through the kit's permutation
    DspKit dsp;
    int32_t restart_interval, restart_count;  // from DRI; units left before the next restart marker
    int32_t frame_ends_with_scan;  // a picture is complete at its scan (sticky)
    int32_t limited_range;         // frames get the limited-range layouts (sticky)
    int32_t bottom_field_first;    // from the session extra data
    int32_t bytes_before_scan_data;  // skipped after the scan header (format B)
    int32_t ls_scan_number;          // JPEG-LS scans since the last EOI
    // Scan parameters of the current scan header, for the scan decoders.
    int32_t scan_component_count;
    int32_t spectral_start, spectral_end;  // Ss (predictor, NEAR), Se (JPEG-LS interleave)
    int32_t approximation_high, approximation_low;  // Ah, Al (point transform)
    // The frame components that have planes (the rest are decoded and dropped).
    int32_t plane_components;
    // A frame header was accepted and the picture was laid out for it; scans
    // are refused until then.
    int32_t frame_ready;
    // Sampling factors of the frame the picture was laid out for: the second
    // field of a pair must have the same.
    int32_t layout_pattern;
    int32_t layout_component_count;
    // Lookahead of each Huffman table, built with it ([class][index]).
    MjpegFastEntry fast_tables[2][4][1 << MJPEG_FAST_BITS];
    // What each Huffman table was last built from by a DHT segment (counts
    // of lengths 1-16, then the symbols; size 0: not from one), so that a
    // stream repeating its tables in every picture does not rebuild them.
    uint8_t huffman_sources[2][4][16 + 256];
    int32_t huffman_source_sizes[2][4];
    // Progressive frames: the quantised coefficients of every block of the
    // frame (64 per block in zig-zag order, components one after another,
    // each a grid of whole units), gathered over the scans.
    int16_t *coefficients;
    int64_t coefficient_bytes;  // allocated; grows, never shrinks
    int64_t coefficient_offsets[MJPEG_MAX_COMPONENTS];
    int32_t block_columns[MJPEG_MAX_COMPONENTS], block_rows[MJPEG_MAX_COMPONENTS];
    int32_t component_coded[MJPEG_MAX_COMPONENTS];           // some scan carried the component
    int16_t component_quantisers[MJPEG_MAX_COMPONENTS][64];  // as at the component's first scan
    int32_t coefficients_ready;                              // laid out for the current frame and not yet transformed
};

// Four-character comment that makes every picture complete at its scan, and
// the comment that marks limited-range samples (the encoder writes it). Both
// match only the exact text.
extern const char mjpeg_single_scan_comment_text[5];
extern const char mjpeg_range_comment_text[10];

// Codec slots.
int mjpeg_decoder_init(CodecSession *session);
int mjpeg_decoder_close(CodecSession *session);
// Bytes of input used (0 or more) or -1; *got = sizeof(Picture) when a
// picture was handed out, untouched otherwise.
int decode_mjpeg_frame(CodecSession *session, Picture *out, int *got, const uint8_t *data, int size);
// Hands the state's picture out (the quality figures unless lossless), for
// the front ends that call the segment readers themselves.
void mjpeg_output_picture(MjpegDecoderState *s, Picture *out, int *got);

// Table segments.
int mjpeg_read_dqt(MjpegDecoderState *s);
int mjpeg_read_dht(MjpegDecoderState *s);
// counts has 17 entries ([0] ignored); slot_count = largest symbol + 1. AC
// tables give slot = symbol + 16. Result of the VLC builder (negative on
// failure, the table then left empty). fast (may be null) gets the table's
// lookahead, all unresolved when the table is refused.
int mjpeg_build_huffman_table(VlcTable *table, const uint8_t *counts, const uint8_t *symbols, int slot_count,
                              int is_static, int is_ac, MjpegFastEntry *fast = nullptr);
void mjpeg_load_default_huffman_tables(MjpegDecoderState *s);

// Frame and scan headers.
int mjpeg_read_sof(MjpegDecoderState *s);
int mjpeg_read_sos(MjpegDecoderState *s);

// Progressive frames: the coefficient store is laid out and cleared at the
// frame header (0, or -1 without memory); each scan adds to it (0 or -1, the
// coefficients decoded so far kept); at the end of the frame the picture is
// made from it. A component that no scan carried leaves its plane as it was.
int mjpeg_progressive_start(MjpegDecoderState *s);
int mjpeg_decode_progressive_scan(MjpegDecoderState *s, int n, int ss, int se, int ah, int al);
void mjpeg_progressive_finish(MjpegDecoderState *s);

// Scan decoders of lossless frames, called by mjpeg_read_sos with the scan
// parameters in the state (spectral_start = predictor, approximation_low =
// point transform); 0 or -1.
int mjpeg_decode_lossless_scan(MjpegDecoderState *s, int predictor, int point_transform);
int mjpeg_decode_lossless_rgb_scan(MjpegDecoderState *s, int predictor, int point_transform);
// JPEG-LS: the LSE segment and one scan.
int read_jpegls_lse(MjpegDecoderState *s);
int decode_jpegls_scan(MjpegDecoderState *s, int near, int point_transform, int interleave);

extern Codec mjpeg_decoder;
extern Codec thp_decoder;
// The same decoder under the lossless JPEG and JPEG-LS identifiers.
extern Codec ljpeg_decoder;
extern Codec jpegls_decoder;

// Raw Motion JPEG streams: a picture ends with its EOI marker.
struct FrameAssembler;
struct Parser;
int mjpeg_find_frame_end(FrameAssembler *assembler, const uint8_t *buf, int size);
extern Parser mjpeg_parser;
