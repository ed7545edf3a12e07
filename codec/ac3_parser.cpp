// AC-3 headers and the AC-3 parser, which finds syncframes by their sync word
// and assembles each whole frame with the frame assembler.
#include "codec/ac3_parser.h"

#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/dts_header.h"
#include "codec/parser.h"

const uint16_t ac3_sample_rate_table[3] = {48000, 44100, 32000};

const uint16_t ac3_bit_rate_table[19] = {32,  40,  48,  56,  64,  80,  96,  112, 128, 160,
                                         192, 224, 256, 320, 384, 448, 512, 576, 640};

// ATSC A/52 Table 5.18, words per syncframe for 48, 44.1 and 32 kHz.
const uint16_t ac3_frame_size_table[38][3] = {
    {64, 69, 96},       {64, 70, 96},       {80, 87, 120},      {80, 88, 120},      {96, 104, 144},
    {96, 105, 144},     {112, 121, 168},    {112, 122, 168},    {128, 139, 192},    {128, 140, 192},
    {160, 174, 240},    {160, 175, 240},    {192, 208, 288},    {192, 209, 288},    {224, 243, 336},
    {224, 244, 336},    {256, 278, 384},    {256, 279, 384},    {320, 348, 480},    {320, 349, 480},
    {384, 417, 576},    {384, 418, 576},    {448, 487, 672},    {448, 488, 672},    {512, 557, 768},
    {512, 558, 768},    {640, 696, 960},    {640, 697, 960},    {768, 835, 1152},   {768, 836, 1152},
    {896, 975, 1344},   {896, 976, 1344},   {1024, 1114, 1536}, {1024, 1115, 1536}, {1152, 1253, 1728},
    {1152, 1254, 1728}, {1280, 1393, 1920}, {1280, 1394, 1920},
};

const uint8_t ac3_channel_count_table[8] = {2, 1, 2, 3, 3, 4, 4, 5};

namespace {

// The first AC3_HEADER_SIZE bytes, most significant first; field(o, w) is
// the w bits starting o bits into the header.
struct HeaderBits {
    uint64_t v = 0;
    explicit HeaderBits(const uint8_t *bytes) {
        for (int i = 0; i < AC3_HEADER_SIZE; i++) v = (v << 8) | bytes[i];
    }
    unsigned field(int offset, int width) const {
        return static_cast<unsigned>(v >> (AC3_HEADER_SIZE * 8 - offset - width)) & ((1u << width) - 1);
    }
};

constexpr uint8_t EAC3_BLOCK_COUNTS[4] = {1, 2, 3, 6};

}  // namespace

int ac3_header_parse(const uint8_t *bytes, Ac3Header *h) {
    std::memset(h, 0, sizeof(*h));
    HeaderBits b(bytes);
    h->sync_word = static_cast<uint16_t>(b.field(0, 16));
    if (h->sync_word != 0x0B77) return -1;
    h->bsid = static_cast<uint8_t>(b.field(40, 5));
    if (h->bsid > 10) return -2;
    h->crc1 = static_cast<uint16_t>(b.field(16, 16));
    h->fscod = static_cast<uint8_t>(b.field(32, 2));
    if (h->fscod == 3) return -3;
    h->frame_size_code = static_cast<uint8_t>(b.field(34, 6));
    if (h->frame_size_code > 37) return -4;
    h->bsmod = static_cast<uint8_t>(b.field(45, 3));
    h->acmod = static_cast<uint8_t>(b.field(48, 3));
    int offset = 51;
    if ((h->acmod & 1) && h->acmod != 1) {
        h->center_mix_level = static_cast<uint8_t>(b.field(offset, 2));
        offset += 2;
    }
    if (h->acmod & 4) {
        h->surround_mix_level = static_cast<uint8_t>(b.field(offset, 2));
        offset += 2;
    }
    if (h->acmod == 2) {
        h->surround_mode = static_cast<uint8_t>(b.field(offset, 2));
        offset += 2;
    }
    h->lfe_on = static_cast<uint8_t>(b.field(offset, 1));

    h->rate_shift = static_cast<uint8_t>((h->bsid > 8 ? h->bsid : 8) - 8);
    h->sample_rate = static_cast<uint16_t>(ac3_sample_rate_table[h->fscod] >> h->rate_shift);
    h->bit_rate = (uint32_t{ac3_bit_rate_table[h->frame_size_code >> 1]} * 1000) >> h->rate_shift;
    h->channels = static_cast<uint8_t>(ac3_channel_count_table[h->acmod] + h->lfe_on);
    h->frame_length = static_cast<uint16_t>(ac3_frame_size_table[h->frame_size_code][h->fscod] * 2);
    return 0;
}

int ac3_parser_sync(const uint8_t *bytes, int *channels, int *sample_rate, int *bit_rate, int *samples) {
    HeaderBits b(bytes);
    if (b.field(0, 16) != 0x0B77) return 0;
    unsigned bsid = b.field(40, 5);
    if (bsid <= 10) {
        Ac3Header h;
        if (ac3_header_parse(bytes, &h) != 0) return 0;
        *channels = h.channels;
        *sample_rate = h.sample_rate;
        *bit_rate = static_cast<int>(h.bit_rate);
        *samples = 1536;
        return h.frame_length;
    }
    if (bsid > 16) return 0;

    // Enhanced AC-3: strmtyp, substreamid, frmsiz, fscod, fscod2 or
    // numblkscod, acmod, lfeon.
    if (b.field(16, 2) != 0 || b.field(18, 3) != 0) return 0;
    unsigned frame_words = b.field(21, 11) + 1;
    unsigned fscod = b.field(32, 2);
    unsigned code = b.field(34, 2);
    int rate;
    int blocks;
    if (fscod == 3) {
        if (code == 3) return 0;
        rate = ac3_sample_rate_table[code] / 2;
        blocks = 6;
    } else {
        rate = ac3_sample_rate_table[fscod];
        blocks = EAC3_BLOCK_COUNTS[code];
    }
    *samples = blocks * 256;
    *sample_rate = rate;
    *bit_rate = static_cast<int>(int64_t{rate} * 16 * frame_words / *samples);
    *channels = ac3_channel_count_table[b.field(36, 3)] + static_cast<int>(b.field(39, 1));
    return static_cast<int>(frame_words * 2);
}

namespace {

using Ac3SyncRoutine = int (*)(const uint8_t *bytes, int *channels, int *sample_rate, int *bit_rate, int *samples);

struct Ac3ParserState {
    FrameAssembler assembler;  // the frame being assembled, from its sync word on
    uint8_t *header_pointer;   // -> header_buffer
    int32_t header_size;
    Ac3SyncRoutine sync;
    int32_t frame_size;  // 0 while looking for a sync word
    int32_t frame_max;   // longest frame the sync routine may give
    uint8_t header_buffer[16];
};

// Assembles whole syncframes. While searching, at most header_size - 1 bytes
// are held (the start of a possible header); once a header is accepted the
// assembler holds the frame's first bytes and gathers the rest.
int ac3_parser_parse(ParserState *state, CodecSession *session, const uint8_t **frame, int *frame_size,
                     const uint8_t *input, int input_size) {
    auto *s = static_cast<Ac3ParserState *>(state->private_state);
    FrameAssembler *a = &s->assembler;
    *frame = nullptr;
    *frame_size = 0;
    if (input_size <= 0) {
        // An unfinished frame at the end cannot be decoded; start afresh.
        a->fill = 0;
        s->frame_size = 0;
        return 0;
    }

    int pos = 0;
    while (s->frame_size == 0) {
        int held = a->fill;
        if (held + (input_size - pos) < s->header_size) {
            const uint8_t *rest = input + pos;
            int rest_size = input_size - pos;
            frame_assembler_combine(a, FRAME_END_NOT_FOUND, &rest, &rest_size);
            return input_size;
        }
        // Header bytes: the held ones, then the input's.
        if (held) std::memcpy(s->header_pointer, a->buffer, static_cast<size_t>(held));
        std::memcpy(s->header_pointer + held, input + pos, static_cast<size_t>(s->header_size - held));
        int channels = 0, sample_rate = 0, bit_rate = 0, samples = 0;
        int length = s->sync(s->header_pointer, &channels, &sample_rate, &bit_rate, &samples);
        if (length < s->header_size || length > s->frame_max) {
            if (held > 0) {
                std::memmove(a->buffer, a->buffer + 1, static_cast<size_t>(held - 1));
                a->fill--;
            } else {
                pos++;
            }
            continue;
        }
        session->sample_rate = sample_rate;
        session->channels = channels;
        session->bit_rate = bit_rate;
        session->samples_per_frame = samples;
        s->frame_size = length;
    }

    const uint8_t *rest = input + pos;
    int rest_size = input_size - pos;
    int needed = s->frame_size - a->fill;
    if (needed > rest_size) {
        int expected = a->fill + rest_size;
        frame_assembler_combine(a, FRAME_END_NOT_FOUND, &rest, &rest_size);
        // Out of memory the assembler gives up its bytes: search afresh.
        if (a->fill != expected) s->frame_size = 0;
        return input_size;
    }
    s->frame_size = 0;
    if (frame_assembler_combine(a, needed, &rest, &rest_size) != 0) return pos + needed;
    *frame = rest;
    *frame_size = rest_size;
    return pos + needed;
}

}  // namespace

int ac3_parser_init(ParserState *state) {
    auto *s = static_cast<Ac3ParserState *>(state->private_state);
    s->header_pointer = s->header_buffer;
    s->header_size = AC3_HEADER_SIZE;
    s->sync = ac3_parser_sync;
    s->frame_max = AC3_FRAME_MAX;
    return 0;
}

// DTS core frames are cut the same way: a sync word in one of the four word
// forms, a header giving the frame's length, the frame gathered whole.
int dts_parser_init(ParserState *state) {
    auto *s = static_cast<Ac3ParserState *>(state->private_state);
    s->header_pointer = s->header_buffer;
    s->header_size = DTS_HEADER_SIZE;
    s->sync = dts_parser_sync;
    s->frame_max = DTS_FRAME_MAX;
    return 0;
}

Parser ac3_parser = {
    {CodecIdentifier::Ac3, 0, 0, 0, 0},
    static_cast<int32_t>(sizeof(Ac3ParserState)),
    ac3_parser_init,
    ac3_parser_parse,
    parser_close_assembler,
    nullptr,
    nullptr,
};

Parser dts_parser = {
    {CodecIdentifier::Dts, 0, 0, 0, 0},
    static_cast<int32_t>(sizeof(Ac3ParserState)),
    dts_parser_init,
    ac3_parser_parse,
    parser_close_assembler,
    nullptr,
    nullptr,
};
