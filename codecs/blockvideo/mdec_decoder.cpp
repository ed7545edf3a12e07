// PlayStation MDEC frames: every pair of bytes exchanged, then read most
// significant bit first; blocks go from coefficients straight to the picture
// through the store form of the inverse transform.
#include "codecs/blockvideo/mdec_decoder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "codec/codec.h"
#include "codec/codec_id.h"
#include "codec/media_enums.h"
#include "codec/picture_pool.h"
#include "codec/pixel_layout.h"
#include "codecs/blockvideo/blockvideo_codecs.h"
#include "codecs/blockvideo/mpeg12_tables.h"
#include "codecs/blockvideo/mpeg_video_core.h"
#include "dsp/dsp_tables.h"
#include "util/log.h"
#include "util/memory.h"

namespace {

// Coded order of the six blocks: Cr, Cb, then the four luma blocks.
constexpr int CODED_SLOTS[6] = {5, 4, 0, 1, 2, 3};
// Fewest bits a block can take (a two-bit DC size code and the two-bit end
// of block); a packet below this for its macroblocks cannot be whole.
constexpr int MIN_BLOCK_BITS = 4;
// Coefficients stay inside the inverse transform's input range.
constexpr int COEFFICIENT_MIN = -2048, COEFFICIENT_MAX = 2047;
// DC predictors are held here so that damaged frames of any size cannot
// overflow them; real frames stay far inside.
constexpr int PREDICTOR_LIMIT = 1 << 20;

// Takes 64 bits because the products in decode_block can pass 32: a 16-bit quantiser times an
// escape level of up to 512 times a matrix entry is only narrowed here, after the clamp.
int16_t clamp_coefficient(int64_t v) { return (int16_t)std::clamp<int64_t>(v, COEFFICIENT_MIN, COEFFICIENT_MAX); }

// Rounds up to whole macroblocks, so a coded width of 330 gives 21 columns. The size is remembered
// so that the packet decoder can tell when the counts are stale.
void set_geometry(MdecDecoderState *m, const CodecSession *s) {
    m->macroblock_columns = (s->coded_width + 15) / 16;
    m->macroblock_rows = (s->coded_height + 15) / 16;
    m->built_width = s->coded_width;
    m->built_height = s->coded_height;
}

// dct_dc_differential of the given size.
int dc_differential(BitReader *br, int size) {
    // Size 0 carries no further bits, and must return before the shift by size - 1 below.
    if (size == 0) return 0;
    const int v = (int)bitreader_read(br, size);
    // A leading 1 bit marks a positive value, a leading 0 a negative one. With size 3, bits 101
    // give 5, while 010 gives 2 - 7 = -5.
    return (v >> (size - 1)) ? v : v - ((1 << size) - 1);
}

// One block into slot; 0, or -1 (logged) for a code that runs past the
// block or bits beyond the packet.
int decode_block(MdecDecoderState *m, int slot) {
    BitReader *br = &m->bit_reader;
    int16_t *block = m->blocks[slot];
    if (m->version == MDEC_FIXED_DC_VERSION) {
        // The ten signed bits span -512 to 511, which become 0 to 2046. This form leaves the
        // predictors untouched.
        block[0] = clamp_coefficient(2 * bitreader_read_signed(br, 10) + 1024);
    } else {
        const VlcTable *table = slot < 4 ? &mpeg12_dc_size_luma_vlc : &mpeg12_dc_size_chroma_vlc;
        const int size = bitreader_read_vlc<2>(br, table->entries, MPEG12_DC_VLC_BITS);
        if (size < 0) {
            log_message(m->session, LogLevel::Error, "damaged DC size code at macroblock %d,%d\n", m->macroblock_x,
                        m->macroblock_y);
            return -1;
        }
        // The four luma slots share predictor 0; slots 4 and 5 use 1 and 2. Each carries on from
        // block to block in coded order, so blocks cannot be decoded on their own or in another
        // order.
        int32_t &predictor = m->dc_predictors[slot < 4 ? 0 : slot - 3];
        predictor = std::clamp(predictor + dc_differential(br, size), -PREDICTOR_LIMIT, PREDICTOR_LIMIT);
        block[0] = clamp_coefficient(int64_t{predictor} * 8);
    }

    const RunLevelVlcEntry *codes = mpeg1_run_level_table.level_vlc[0];
    // Held in 64 bits so that the dequantising products below are computed at that width.
    const int64_t q = m->quantiser;
    int i = 0;
    // i is the scan position of the last coefficient placed, starting at the DC. Both branches
    // advance it and test it before it indexes the 64-entry tables; the error is reported after
    // the loop.
    for (;;) {
        int level, run;
        bitreader_read_run_level(br, codes, RUN_LEVEL_VLC_BITS, &level, &run);
        if (level == MPEG12_LEVEL_END_OF_BLOCK) break;
        int64_t value;
        // Level 0 is the escape: a 6-bit count of skipped zeros, then a signed 10-bit level. The
        // added 1 steps from the skipped zeros onto the coefficient itself.
        if (level == 0) {
            i += (int)bitreader_read(br, 6) + 1;
            level = bitreader_read_signed(br, 10);
            if (i > 63) break;
            const int64_t magnitude = (q * std::abs(level) * mpeg1_default_intra_matrix[dsp_zigzag_direct[i]]) >> 3;
            // Makes an even magnitude odd by moving it one towards zero. With quantiser 2, level
            // -3 and matrix entry 16, 96 >> 3 is 12, which becomes 11 and then -11. The table
            // branch below has no such step and would keep 12.
            value = (magnitude - 1) | 1;
            if (level < 0) value = -value;
        } else {
            i += run;
            if (i > 63) break;
            value = (q * level * mpeg1_default_intra_matrix[dsp_zigzag_direct[i]]) >> 3;
            // The sign bit follows the code and is applied after the shift, so both signs round
            // towards zero.
            if (bitreader_read1(br)) value = -value;
        }
        // The matrix is looked up by the plain zig-zag position, but the coefficient is stored
        // where the kit's transform expects it.
        block[m->scan.permutated[i]] = clamp_coefficient(value);
    }
    // Tested once per block rather than per code, and ahead of the position test, so a truncated
    // packet is reported as such even if the bits read past its end also ran i beyond 63.
    if (bitreader_overread(br)) {
        log_message(m->session, LogLevel::Error, "frame ends inside macroblock %d,%d\n", m->macroblock_x,
                    m->macroblock_y);
        return -1;
    }
    if (i > 63) {
        log_message(m->session, LogLevel::Error, "coefficients run past the block at macroblock %d,%d\n",
                    m->macroblock_x, m->macroblock_y);
        return -1;
    }
    // Stays 0 for a block with nothing but its DC.
    m->last_coded_position[slot] = i;
    return 0;
}

// Writes whole macroblocks, so the planes must extend to the next multiple of 16 beyond the coded
// size.
void store_macroblock(MdecDecoderState *m) {
    Picture *p = &m->picture;
    const int x = m->macroblock_x, y = m->macroblock_y;
    const int ls = p->line_sizes[0];
    uint8_t *luma = p->planes[0] + (ptrdiff_t)16 * y * ls + 16 * x;
    m->dsp_kit.inverse_dct_store(luma, ls, m->blocks[0]);
    m->dsp_kit.inverse_dct_store(luma + 8, ls, m->blocks[1]);
    m->dsp_kit.inverse_dct_store(luma + (ptrdiff_t)8 * ls, ls, m->blocks[2]);
    m->dsp_kit.inverse_dct_store(luma + (ptrdiff_t)8 * ls + 8, ls, m->blocks[3]);
    // Chroma is still decoded in gray mode, since its bits come before the luma in each
    // macroblock; only the store is skipped.
    if (m->session->flags & CodecFlag::Gray) return;
    m->dsp_kit.inverse_dct_store(p->planes[1] + (ptrdiff_t)8 * y * p->line_sizes[1] + 8 * x, p->line_sizes[1],
                                 m->blocks[4]);
    m->dsp_kit.inverse_dct_store(p->planes[2] + (ptrdiff_t)8 * y * p->line_sizes[2] + 8 * x, p->line_sizes[2],
                                 m->blocks[5]);
}

}  // namespace

int mdec_decoder_init(CodecSession *session) {
    auto *m = static_cast<MdecDecoderState *>(session->private_state);
    m->session = session;
    if (dsp_kit_init(&m->dsp_kit, session) < 0) return -1;
    if (session->lowres_factor) {
        log_message(session, LogLevel::Error, "MDEC frames are not decoded at a reduced size (lowres %d)\n",
                    session->lowres_factor);
        return ResultCode::NotSupported;
    }
    set_geometry(m, session);
    session->coded_picture = &m->picture;
    if (init_mpeg1_decoder_vlcs() < 0) {
        log_message(session, LogLevel::Error, "MPEG-1 code tables could not be built\n");
        return -1;
    }
    // Needs the permutation that dsp_kit_init set up above.
    coefficient_scan_init(&m->scan, m->dsp_kit.coefficient_permutation, dsp_zigzag_direct);
    session->pixel_layout = PixelLayout::Planar420;
    return 0;
}

int mdec_decoder_decode_packet(CodecSession *session, Picture *out, int *out_size, const uint8_t *in, int in_size) {
    auto *m = static_cast<MdecDecoderState *>(session->private_state);
    *out_size = 0;
    if (!in || in_size < MDEC_HEADER_BYTES) {
        log_message(session, LogLevel::Error, "MDEC frame of %d bytes is shorter than its header\n", in_size);
        return -1;
    }
    // The caller may give the session another size between packets; the
    // picture is acquired for the session's size, so the macroblocks follow it.
    if (session->coded_width != m->built_width || session->coded_height != m->built_height) set_geometry(m, session);
    if (session->width != session->coded_width || session->height != session->coded_height) {
        log_message(session, LogLevel::Error, "MDEC frames are decoded at their coded size only\n");
        return -1;
    }
    const int64_t macroblocks = int64_t{m->macroblock_columns} * m->macroblock_rows;
    // For 320x240 there are 300 macroblocks, so at least 7200 bits, or 900 bytes after the header.
    // Failing here leaves the previous picture in place.
    if ((int64_t{in_size} - MDEC_HEADER_BYTES) * 8 < macroblocks * 6 * MIN_BLOCK_BITS) {
        log_message(session, LogLevel::Error, "MDEC frame of %d bytes is too short for its %lld macroblocks\n",
                    in_size, (long long)macroblocks);
        return -1;
    }

    // The previous picture is kept until now because the caller's copy shares its planes. A
    // returned picture therefore lasts only until the next packet gets this far, or until close.
    if (m->picture.planes[0]) session->release_picture(session, &m->picture);
    m->picture.is_reference = 0;
    if (session->acquire_picture(session, &m->picture) < 0) {
        log_message(session, LogLevel::Error, "no picture buffer for the MDEC frame\n");
        return -1;
    }
    m->picture.picture_type = PictureType::Intra;
    m->picture.is_key = 1;
    // Restarting the predictors with each packet keeps frames independent of one another.
    m->dc_predictors[0] = m->dc_predictors[1] = m->dc_predictors[2] = 0;

    // Exchange the bytes of each pair into a buffer with zero padding; the
    // partner of an odd last byte is taken as zero.
    const uint32_t even_size = ((uint32_t)in_size + 1) & ~1u;
    uint8_t *buffer = static_cast<uint8_t *>(buffer_grow(m->buffer, &m->buffer_capacity, even_size + 8));
    if (!buffer) {
        log_message(session, LogLevel::Error, "no memory for an MDEC frame of %d bytes\n", in_size);
        return ResultCode::NoMemory;
    }
    m->buffer = buffer;
    // Puts the high byte of each little-endian word first, as the bit reader needs. For 9 bytes
    // this loop handles four pairs, and the last byte then goes to index 9 with a zero at index 8.
    for (int i = 0; i + 1 < in_size; i += 2) {
        buffer[i] = in[i + 1];
        buffer[i + 1] = in[i];
    }
    if (in_size & 1) {
        buffer[in_size - 1] = 0;
        buffer[in_size] = in[in_size - 1];
    }
    std::memset(buffer + even_size, 0, 8);
    bitreader_init(&m->bit_reader, buffer, even_size);

    BitReader *br = &m->bit_reader;
    // These reads consume exactly MDEC_HEADER_BYTES, which the length test at the top guarantees.
    bitreader_skip(br, 32);
    m->quantiser = (int)bitreader_read(br, 16);
    m->version = (int)bitreader_read(br, 16);

    // Columns are the outer loop, matching the coded order. The counters live in the state because
    // decode_block logs them and store_macroblock places blocks by them.
    for (m->macroblock_x = 0; m->macroblock_x < m->macroblock_columns; m->macroblock_x++) {
        for (m->macroblock_y = 0; m->macroblock_y < m->macroblock_rows; m->macroblock_y++) {
            // decode_block writes only the coefficients that are coded, so the rest must already
            // be zero.
            m->dsp_kit.clear_six_blocks(m->blocks[0]);
            // On failure the size reported to the caller is still 0, and the partly filled picture
            // stays held until the next packet or close releases it.
            for (int slot : CODED_SLOTS)
                if (decode_block(m, slot) < 0) return -1;
            store_macroblock(m);
        }
    }

    *out = m->picture;
    *out_size = 32;
    // Rounds the bit position, header included, up to whole 32-bit words: 1000 bits give 32 words,
    // so 128 bytes.
    return 4 * ((bitreader_position(br) + 31) / 32);
}

// Releases the last picture returned, so the caller must be done with its planes.
int mdec_decoder_close(CodecSession *session) {
    auto *m = static_cast<MdecDecoderState *>(session->private_state);
    if (m->picture.planes[0] && session->release_picture) session->release_picture(session, &m->picture);
    memory_free_and_clear(&m->buffer);
    m->buffer_capacity = 0;
    return 0;
}

Codec mdec_decoder = {
    .name = "mdec",
    .media_type = MediaType::Video,
    .id = CodecIdentifier::PlayStationMdec,
    .private_size = sizeof(MdecDecoderState),
    .init = mdec_decoder_init,
    .encode = nullptr,
    .close = mdec_decoder_close,
    .decode =
        [](CodecSession *session, void *out, int *got, const uint8_t *in, int in_size) {
            // The generic decode entry passes the output untyped; for this codec it must point to
            // a Picture.
            return mdec_decoder_decode_packet(session, static_cast<Picture *>(out), got, in, in_size);
        },
    .capabilities = 0,
    .next = nullptr,
    .flush = nullptr,
    .frame_rates = nullptr,
    .pixel_layouts = nullptr,
};
