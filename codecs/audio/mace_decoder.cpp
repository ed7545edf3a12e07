/*
 * Expands packed 3-, 2- and 3-bit codes into interleaved 16-bit samples, one channel after the
 * other. For each code, step looks up a signed level in the row chosen by the channel's index and
 * then moves the index; output_3 or output_6 adds that level to a decaying running level and
 * writes through the channel's out pointer. The session's codec id selects the 3:1 or 6:1 path,
 * which also differ in the order of codes within a byte. A single channel state serves all
 * channels and is cleared before each, and the output size is checked before the first sample is
 * written.
 */
#include "codecs/audio/mace_decoder.h"

#include "codec/codec.h"
#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "util/log.h"

namespace {

// Index increments per code; codes of opposite sign mirror each other.
constexpr int16_t INDEX_STEPS_3[8] = {-13, 8, 76, 222, 222, 76, 8, -13};
// As in the 3-bit table, the inner codes (0 and 3, small levels) lower the index and the outer
// ones (1 and 2, large levels) raise it, so the step size follows the loudness of the signal.
constexpr int16_t INDEX_STEPS_2[4] = {-18, 140, 140, -18};

// The positive halves of the level tables, one row per index step of 16.
// Code c >= half gives -1 - level[2 * half - 1 - c]. Every column grows by
// the same factor (about 1.0446) a row, up to the 16-bit limit.
constexpr int16_t LEVELS_3[128][4] = {
    {37, 116, 206, 330}, {39, 121, 216, 346}, {41, 127, 225, 361}, {42, 132, 235, 377},
    {44, 137, 245, 392}, {46, 144, 256, 410}, {48, 150, 267, 428}, {51, 157, 280, 449},
    {53, 165, 293, 470}, {55, 172, 306, 490}, {58, 179, 319, 511}, {60, 187, 333, 534},
    {63, 195, 348, 557}, {66, 205, 364, 583}, {69, 214, 380, 609}, {72, 223, 396, 635},
    {75, 233, 414, 663}, {79, 244, 433, 694}, {82, 254, 453, 725}, {86, 265, 472, 756},
    {90, 278, 495, 792}, {94, 290, 516, 826}, {98, 303, 538, 862}, {102, 316, 562, 901},
    {107, 331, 588, 942}, {112, 345, 614, 983}, {117, 361, 641, 1027}, {122, 377, 670, 1074},
    {127, 394, 701, 1123}, {133, 411, 732, 1172}, {139, 430, 764, 1224}, {145, 449, 799, 1280},
    {152, 469, 835, 1337}, {159, 490, 872, 1397}, {166, 512, 911, 1459}, {173, 535, 951, 1523},
    {181, 558, 993, 1590}, {189, 584, 1038, 1663}, {197, 610, 1085, 1738}, {206, 637, 1133, 1815},
    {215, 665, 1183, 1895}, {225, 695, 1237, 1980}, {235, 726, 1291, 2068}, {246, 759, 1349, 2161},
    {257, 792, 1409, 2257}, {268, 828, 1472, 2357}, {280, 865, 1538, 2463}, {293, 903, 1606, 2572},
    {306, 944, 1678, 2688}, {319, 986, 1753, 2807}, {334, 1030, 1832, 2933}, {349, 1076, 1914, 3065},
    {364, 1124, 1999, 3202}, {380, 1174, 2088, 3344}, {398, 1227, 2182, 3494}, {415, 1281, 2278, 3649},
    {434, 1339, 2380, 3811}, {453, 1398, 2486, 3982}, {473, 1461, 2598, 4160}, {495, 1526, 2714, 4346},
    {517, 1594, 2835, 4540}, {540, 1665, 2961, 4741}, {564, 1740, 3093, 4953}, {589, 1818, 3232, 5175},
    {615, 1898, 3375, 5405}, {643, 1984, 3527, 5647}, {671, 2072, 3683, 5898}, {701, 2164, 3848, 6161},
    {733, 2261, 4020, 6438}, {766, 2362, 4199, 6724}, {800, 2467, 4386, 7024}, {836, 2578, 4583, 7339},
    {873, 2692, 4786, 7664}, {912, 2813, 5001, 8008}, {952, 2938, 5223, 8364}, {995, 3070, 5457, 8739},
    {1039, 3207, 5701, 9129}, {1086, 3350, 5956, 9537}, {1134, 3499, 6220, 9960}, {1185, 3655, 6497, 10404},
    {1238, 3818, 6788, 10869}, {1293, 3989, 7091, 11355}, {1351, 4166, 7407, 11861}, {1411, 4352, 7738, 12390},
    {1474, 4547, 8084, 12946}, {1540, 4750, 8444, 13522}, {1609, 4962, 8821, 14126}, {1680, 5183, 9215, 14756},
    {1756, 5415, 9626, 15415}, {1834, 5657, 10057, 16104}, {1916, 5909, 10505, 16822}, {2001, 6173, 10975, 17574},
    {2091, 6448, 11463, 18356}, {2184, 6736, 11974, 19175}, {2282, 7037, 12510, 20032}, {2383, 7351, 13068, 20926},
    {2490, 7679, 13652, 21861}, {2601, 8021, 14260, 22834}, {2717, 8380, 14897, 23854}, {2838, 8753, 15561, 24918},
    {2965, 9144, 16256, 26031}, {3097, 9553, 16982, 27193}, {3236, 9979, 17740, 28407}, {3380, 10424, 18532, 29675},
    {3531, 10890, 19359, 31000}, {3688, 11375, 20222, 32382}, {3853, 11883, 21125, 32767}, {4025, 12414, 22069, 32767},
    {4205, 12967, 23053, 32767}, {4392, 13546, 24082, 32767}, {4589, 14151, 25157, 32767}, {4793, 14783, 26280, 32767},
    {5007, 15442, 27452, 32767}, {5231, 16132, 28678, 32767}, {5464, 16851, 29957, 32767}, {5708, 17603, 31294, 32767},
    {5963, 18389, 32691, 32767}, {6229, 19210, 32767, 32767}, {6507, 20067, 32767, 32767}, {6797, 20963, 32767, 32767},
    {7101, 21899, 32767, 32767}, {7418, 22876, 32767, 32767}, {7749, 23897, 32767, 32767}, {8095, 24964, 32767, 32767},
    {8456, 26078, 32767, 32767}, {8833, 27242, 32767, 32767}, {9228, 28457, 32767, 32767}, {9639, 29727, 32767, 32767},
};
constexpr int16_t LEVELS_2[128][2] = {
    {64, 216}, {67, 226}, {70, 236}, {74, 246}, {77, 257}, {80, 268}, {84, 280}, {88, 294},
    {92, 307}, {96, 321}, {100, 334}, {104, 350}, {109, 365}, {114, 382}, {119, 399}, {124, 416},
    {130, 434}, {136, 454}, {142, 475}, {148, 495}, {155, 519}, {162, 541}, {169, 564}, {176, 590},
    {185, 617}, {193, 644}, {201, 673}, {210, 703}, {220, 735}, {230, 767}, {240, 801}, {251, 838},
    {262, 876}, {274, 914}, {286, 955}, {299, 997}, {312, 1041}, {326, 1089}, {341, 1138}, {356, 1188},
    {372, 1241}, {388, 1297}, {406, 1354}, {424, 1415}, {443, 1478}, {463, 1544}, {483, 1613}, {505, 1684},
    {527, 1760}, {551, 1838}, {576, 1921}, {601, 2007}, {628, 2097}, {656, 2190}, {686, 2288}, {716, 2389},
    {748, 2496}, {781, 2607}, {816, 2724}, {853, 2846}, {891, 2973}, {930, 3104}, {972, 3243}, {1016, 3389},
    {1061, 3539}, {1108, 3698}, {1158, 3862}, {1209, 4035}, {1264, 4216}, {1320, 4403}, {1379, 4599}, {1441, 4806},
    {1505, 5021}, {1572, 5245}, {1642, 5477}, {1715, 5722}, {1792, 5978}, {1872, 6245}, {1955, 6522}, {2043, 6814},
    {2134, 7118}, {2229, 7436}, {2329, 7767}, {2432, 8114}, {2541, 8477}, {2655, 8855}, {2773, 9250}, {2897, 9663},
    {3026, 10094}, {3162, 10546}, {3303, 11016}, {3450, 11508}, {3604, 12020}, {3765, 12556}, {3933, 13118}, {4108, 13703},
    {4292, 14315}, {4483, 14953}, {4683, 15621}, {4892, 16318}, {5111, 17046}, {5339, 17807}, {5577, 18602}, {5826, 19433},
    {6086, 20300}, {6358, 21205}, {6642, 22152}, {6938, 23141}, {7248, 24173}, {7571, 25252}, {7909, 26380}, {8262, 27557},
    {8631, 28786}, {9016, 30072}, {9419, 31413}, {9839, 32767}, {10278, 32767}, {10737, 32767}, {11216, 32767}, {11717, 32767},
    {12240, 32767}, {12786, 32767}, {13356, 32767}, {13953, 32767}, {14576, 32767}, {15226, 32767}, {15906, 32767}, {16615, 32767},
};

MaceDecoderState *state_of(CodecSession *s) { return static_cast<MaceDecoderState *>(s->private_state); }

// Reads the positive half directly and mirrors the rest by one's complement. With Half = 4, code 5
// in row 0 takes column 2 and gives -1 - 206 = -207. The largest entry, 32767, mirrors to -32768,
// so the result always fits 16 bits.
template <int Half>
int16_t level(const int16_t (&table)[128][Half], int row, int code) {
    return code < Half ? table[row][code] : (int16_t)(-1 - table[row][2 * Half - 1 - code]);
}

// The table value of one code, and the index step after it.
int16_t step(MaceChannelState *ch, int code, bool three_bit) {
    // The mask keeps the row within 0..127 whatever the index is. The level is read from this row
    // before the index moves, so a code affects the step size only from the next code on.
    const int row = (ch->index & 0x7F0) >> 4;
    const int16_t v = three_bit ? level(LEVELS_3, row, code) : level(LEVELS_2, row, code);
    // The index leaks by 1/32 of itself before the increment is added. With index 320, 3-bit code
    // 3 reads 792 from row 20 and moves the index to 320 - 10 + 222 = 532, which is row 33. From
    // 7104 on the leak cancels even the largest increment, so the index stays well within 16 bits;
    // below, it is held at 0.
    const int index = ch->index - (ch->index >> 5) + (three_bit ? INDEX_STEPS_3[code] : INDEX_STEPS_2[code]);
    ch->index = (int16_t)(index < 0 ? 0 : index);
    return v;
}

// Leaky sum: the sample is the level plus what is kept of the earlier ones, and seven eighths of
// it carry over. A level of 800 on a kept 80 writes 880 and keeps 880 - 110 = 770.
void output_3(MaceChannelState *ch, int16_t v, int stride) {
    const int s = v + ch->level_3;
    if (s > 32767) {
        *ch->out = 32767;
        // After clipping, the kept level is set to about seven eighths of full scale, the same
        // share as in the normal case, so the sum leaves the limit as soon as the codes allow.
        ch->level_3 = 0x7000;
    } else if (s < -32768) {
        *ch->out = -32767;
        ch->level_3 = -0x6FFF;
    } else {
        *ch->out = (int16_t)s;
        ch->level_3 = (int16_t)(s - (s >> 3));
    }
    ch->out += stride;
}

// Produces two samples per code by interpolating between half-scale values. From a cleared state,
// a level of 330 gives h = 165 and a correction of -42, so the samples are 42 and 123. The output
// therefore trails the codes, because each pair also uses the two preceding values.
void output_6(MaceChannelState *ch, int16_t v, int stride) {
    // The sign bit of the exclusive or is set when the new level and the previous value differ in
    // sign. Agreement raises the share of the sum that is kept and disagreement lowers it. The
    // thresholds are placed so that the plain addition or subtraction never leaves 16 bits.
    if ((int16_t)(v ^ ch->previous) < 0) {
        ch->factor = ch->factor < -32454 ? -32767 : (int16_t)(ch->factor - 314);
    } else {
        ch->factor = ch->factor >= 32262 ? 32767 : (int16_t)(ch->factor + 506);
    }
    int s = v + ch->level_6;
    // h is half the sum and lies within -0x4000..0x3FFF, also after clipping. Two such halves
    // added together fit a 16-bit sample, and so does their difference, which is why the sums
    // below need no clipping of their own.
    int h;
    if (s > 32767) {
        s = 32767;
        h = 0x3FFF;
    } else if (s < -32768) {
        s = -32767;
        h = -0x4000;
    } else {
        h = s >> 1;
    }
    // factor is a signed fraction of 32768. The product of two 16-bit values fits an int, and the
    // kept level uses the factor just adapted, not the one from the previous code.
    ch->level_6 = (int16_t)((s * ch->factor) >> 15);
    // A quarter of the way from h to the value two codes back. The first sample becomes previous
    // plus a 3:1 mix of prev2 and h, the second previous plus a 1:3 mix.
    const int16_t correction = (int16_t)((int16_t)(ch->prev2 - h) >> 2);
    *ch->out = (int16_t)(ch->previous + ch->prev2 - correction);
    ch->out += stride;
    *ch->out = (int16_t)(h + ch->previous + correction);
    ch->out += stride;
    // The history must shift in this order, or prev2 would receive the new value.
    ch->prev2 = ch->previous;
    ch->previous = (int16_t)h;
}

// Takes two adjacent bytes per channel and then skips those of the other channel: in stereo, left
// uses bytes 0, 1, 4, 5 and right 2, 3, 6, 7. Codes are read from the low bits up, so 0x2B gives
// 3, 1, 1.
void decode_3(MaceChannelState *ch, const uint8_t *in, int groups, int stride) {
    for (int g = 0; g < groups; ++g, in += 2 * stride) {
        for (int k = 0; k < 2; ++k) {
            const uint8_t b = in[k];
            output_3(ch, step(ch, b & 7, true), stride);
            output_3(ch, step(ch, (b >> 3) & 3, false), stride);
            output_3(ch, step(ch, b >> 5, true), stride);
        }
    }
}

// Channels alternate byte by byte here, and codes are read from the high bits down: 0x2B gives 1,
// 1, 3, the reverse of decode_3.
void decode_6(MaceChannelState *ch, const uint8_t *in, int bytes, int stride) {
    for (int i = 0; i < bytes; ++i, in += stride) {
        const uint8_t b = *in;
        output_6(ch, step(ch, b >> 5, true), stride);
        output_6(ch, step(ch, (b >> 3) & 3, false), stride);
        output_6(ch, step(ch, b & 7, true), stride);
    }
}

}  // namespace

// Only the channel count is checked. Nothing is allocated, which is why the codec entries have no
// close function.
int mace_decoder_init(CodecSession *s) {
    if (s->channels > 2) return -1;
    if (s->channels < 1) {
        log_message(s, LogLevel::Error, "mace: %d channels\n", s->channels);
        return -1;
    }
    return 0;
}

// On entry *out_bytes is the room in bytes, on return the bytes written; it is cleared first so
// that every early return reports no samples. A decoded packet counts as consumed in full,
// including a trailing part unit.
int mace_decoder_decode_packet(CodecSession *s, void *samples, int *out_bytes, const uint8_t *in, int in_size) {
    const int room = *out_bytes;
    *out_bytes = 0;
    const int id = s->codec ? s->codec->id : -1;
    if (id != CodecIdentifier::Mace3 && id != CodecIdentifier::Mace6) return -1;
    if (!in || in_size <= 0) return 0;
    const int channels = s->channels;
    if (channels < 1 || channels > 2) {
        log_message(s, LogLevel::Error, "mace: %d channels\n", channels);
        return -1;
    }
    const bool three = id == CodecIdentifier::Mace3;
    // Whole units only (two bytes a channel for 3:1, one for 6:1): a
    // trailing part unit gives no samples.
    const int units = three ? in_size / 2 / channels : in_size / channels;
    // A unit is six samples per channel in both modes: two bytes of three codes, or one byte of
    // three codes with two samples each. A stereo 3:1 packet of 10 bytes has 2 units and gives 48
    // bytes. The product is 64-bit because it can exceed an int for large packets.
    const int64_t bytes = (int64_t)units * channels * 6 * 2;
    if (bytes > room) {
        log_message(s, LogLevel::Error, "mace: %lld bytes of samples do not fit the room of %d\n", (long long)bytes,
                    room);
        return -1;
    }
    // Each channel runs through the whole packet before the next starts, writing every channels-th
    // sample from its own offset.
    MaceChannelState *ch = &state_of(s)->channel;
    for (int c = 0; c < channels; ++c) {
        *ch = MaceChannelState{};
        ch->out = static_cast<int16_t *>(samples) + c;
        if (three)
            decode_3(ch, in + 2 * c, units, channels);
        else
            decode_6(ch, in + c, units, channels);
    }
    *out_bytes = (int)bytes;
    return in_size;
}

// Both entries share the same functions; the id is what makes the packet decoder choose between
// the two formats.
Codec mace3_decoder = {
    .name = "mace3",
    .media_type = MediaType::Audio,
    .id = CodecIdentifier::Mace3,
    .private_size = (int32_t)sizeof(MaceDecoderState),
    .init = mace_decoder_init,
    .encode = nullptr,
    .close = nullptr,
    .decode = mace_decoder_decode_packet,
    .capabilities = 0,
    .next = nullptr,
    .flush = nullptr,
    .frame_rates = nullptr,
    .pixel_layouts = nullptr,
};

Codec mace6_decoder = {
    .name = "mace6",
    .media_type = MediaType::Audio,
    .id = CodecIdentifier::Mace6,
    .private_size = (int32_t)sizeof(MaceDecoderState),
    .init = mace_decoder_init,
    .encode = nullptr,
    .close = nullptr,
    .decode = mace_decoder_decode_packet,
    .capabilities = 0,
    .next = nullptr,
    .flush = nullptr,
    .frame_rates = nullptr,
    .pixel_layouts = nullptr,
};
