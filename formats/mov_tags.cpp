// Sample-entry codes, object type indications and language codes of QuickTime
// and MP4 files.
#include <cstring>

#include "codec/codec_id.h"
#include "formats/mov.h"

namespace {
// Taking the literal as an array of exactly five chars makes the compiler reject any code that is
// not four characters long, so shorter codes need their padding spaces, as in "raw " or "rle ".
constexpr uint32_t tag(const char (&t)[5]) { return codec_tag_make(t[0], t[1], t[2], t[3]); }
}  // namespace

// Several codes can lead to one codec: Mpeg4Part2 is listed under mp4v, DIVX, XVID, 3IV2 and FMP4.
// Going from codec to code is therefore ambiguous, and a scan from the top meets mp4v first, so
// the order of the rows matters. The None row with code 0 marks the end and has to stay last.
const CodecTagEntry qt_video_codec_tags[] = {
    {CodecIdentifier::H264, tag("avc1")},         {CodecIdentifier::Mpeg4Part2, tag("mp4v")},
    {CodecIdentifier::Mpeg4Part2, tag("DIVX")},   {CodecIdentifier::Mpeg4Part2, tag("XVID")},
    {CodecIdentifier::Mpeg4Part2, tag("3IV2")},   {CodecIdentifier::H263, tag("h263")},
    {CodecIdentifier::H263, tag("s263")},         {CodecIdentifier::H261, tag("h261")},
    {CodecIdentifier::Mjpeg, tag("jpeg")},        {CodecIdentifier::Mjpeg, tag("mjpa")},
    {CodecIdentifier::Mjpeg, tag("AVDJ")},        {CodecIdentifier::Mjpeg, tag("dmb1")},
    {CodecIdentifier::MjpegB, tag("mjpb")},       {CodecIdentifier::Svq1, tag("SVQ1")},
    {CodecIdentifier::Svq1, tag("svqi")},         {CodecIdentifier::Svq3, tag("SVQ3")},
    {CodecIdentifier::DvVideo, tag("dvc ")},      {CodecIdentifier::DvVideo, tag("dvcp")},
    {CodecIdentifier::DvVideo, tag("dvpp")},      {CodecIdentifier::DvVideo, tag("dv5n")},
    {CodecIdentifier::DvVideo, tag("dv5p")},      {CodecIdentifier::RawVideo, tag("raw ")},
    {CodecIdentifier::RawVideo, tag("yuv2")},     {CodecIdentifier::RawVideo, tag("2vuy")},
    {CodecIdentifier::Mpeg1Video, tag("mpeg")},   {CodecIdentifier::Mpeg2Video, tag("hdv1")},
    {CodecIdentifier::Mpeg2Video, tag("hdv2")},   {CodecIdentifier::Mpeg2Video, tag("hdv3")},
    {CodecIdentifier::AppleRpza, tag("rpza")},    {CodecIdentifier::Cinepak, tag("cvid")},
    {CodecIdentifier::PlanarRgb, tag("8BPS")},    {CodecIdentifier::QuickTimeSmc, tag("smc ")},
    {CodecIdentifier::QuicktimeRle, tag("rle ")}, {CodecIdentifier::QuickDraw, tag("qdrw")},
    {CodecIdentifier::Png, tag("png ")},          {CodecIdentifier::Vp3, tag("VP31")},
    {CodecIdentifier::Targa, tag("tga ")},        {CodecIdentifier::Tiff, tag("tiff")},
    {CodecIdentifier::Jpeg2000, tag("mjp2")},     {CodecIdentifier::Dnxhd, tag("AVdn")},
    {CodecIdentifier::Gif, tag("gif ")},          {CodecIdentifier::Mpeg4Part2, tag("FMP4")},
    {CodecIdentifier::None, 0},
};

// Here the ambiguity runs both ways. "twos" stands for 16-bit big-endian and for signed 8-bit
// samples, and "in24" and "in32" are each listed for both byte orders, so the code alone doesn't
// settle the sample format. A scan from the top meets the big-endian 16-, 24- and 32-bit rows
// first. The codes starting with 'm', 's' end in two numeric bytes, so they are built byte by
// byte.
const CodecTagEntry qt_audio_codec_tags[] = {
    {CodecIdentifier::Aac, tag("mp4a")},
    {CodecIdentifier::Pcm16Be, tag("twos")},
    {CodecIdentifier::Pcm8Signed, tag("twos")},
    {CodecIdentifier::Pcm16Be, tag("NONE")},
    {CodecIdentifier::Pcm16Le, tag("sowt")},
    {CodecIdentifier::Pcm8Unsigned, tag("raw ")},
    {CodecIdentifier::Pcm24Be, tag("in24")},
    {CodecIdentifier::Pcm24Le, tag("in24")},
    {CodecIdentifier::Pcm32Be, tag("in32")},
    {CodecIdentifier::Pcm32Le, tag("in32")},
    {CodecIdentifier::PcmMuLaw, tag("ulaw")},
    {CodecIdentifier::PcmALaw, tag("alaw")},
    {CodecIdentifier::ImaAdpcmQuickTime, tag("ima4")},
    {CodecIdentifier::Mp3, tag(".mp3")},
    {CodecIdentifier::Mp3, codec_tag_make('m', 's', 0x00, 0x55)},
    {CodecIdentifier::Mp2, tag(".mp2")},
    {CodecIdentifier::ImaAdpcmWav, codec_tag_make('m', 's', 0x00, 0x11)},
    {CodecIdentifier::MicrosoftAdpcm, codec_tag_make('m', 's', 0x00, 0x02)},
    {CodecIdentifier::Mace3, tag("MAC3")},
    {CodecIdentifier::Mace6, tag("MAC6")},
    {CodecIdentifier::AmrNb, tag("samr")},
    {CodecIdentifier::AmrWb, tag("sawb")},
    {CodecIdentifier::Alac, tag("alac")},
    {CodecIdentifier::Qdm2, tag("QDM2")},
    {CodecIdentifier::Qcelp, tag("Qclp")},
    {CodecIdentifier::Qcelp, tag("sqcp")},
    {CodecIdentifier::Gsm, tag("agsm")},
    {CodecIdentifier::DvAudio, tag("vdva")},
    {CodecIdentifier::DvAudio, tag("dvca")},
    {CodecIdentifier::Ac3, tag("ac-3")},
    {CodecIdentifier::None, 0},
};

// Object types 0x41..0x5a would compare equal to 0x61..0x7a (the lookup
// folds letters to upper case); none is used.
const CodecTagEntry mp4_object_type_tags[] = {
    {CodecIdentifier::Mpeg4Part2, 0x20}, {CodecIdentifier::H264, 0x21},
    {CodecIdentifier::Aac, 0x40},        {CodecIdentifier::Mpeg4Aac, 0x40},
    {CodecIdentifier::Mpeg2Video, 0x61},  // main profile
    {CodecIdentifier::Mpeg2Video, 0x60}, {CodecIdentifier::Mpeg2Video, 0x62},
    {CodecIdentifier::Mpeg2Video, 0x63}, {CodecIdentifier::Mpeg2Video, 0x64},
    {CodecIdentifier::Mpeg2Video, 0x65}, {CodecIdentifier::Aac, 0x66},  // MPEG-2 AAC profiles
    {CodecIdentifier::Aac, 0x67},        {CodecIdentifier::Aac, 0x68},
    {CodecIdentifier::Mp3, 0x6B},  // MPEG-1 audio; its parser tells the layer
    {CodecIdentifier::Mp3, 0x69},  // MPEG-2 audio (lower sample rates)
    {CodecIdentifier::Mpeg1Video, 0x6A}, {CodecIdentifier::Mp2, 0x6B},
    {CodecIdentifier::Mp2, 0x69},        {CodecIdentifier::Mjpeg, 0x6C},
    {CodecIdentifier::Png, 0x6D},        {CodecIdentifier::Ac3, 0xA5},
    {CodecIdentifier::Vorbis, 0xDD},     {CodecIdentifier::Qcelp, 0xE1},
    {CodecIdentifier::None, 0},
};

// The position of a row is its numeric language code, so rows must not be removed or reordered,
// and the empty strings hold the places of codes without a language. Some languages occur twice,
// such as "dut" at 4 and 34 or "chi" at 19 and 33.
const char qt_language_table[QT_LANGUAGE_TABLE_SIZE][4] = {
    "eng", "fra", "ger", "ita", "dut", "swe", "spa", "dan", "por", "nor",  // 0
    "heb", "jpn", "ara", "fin", "gre", "ice", "mlt", "tur", "hrv", "chi",  // 10
    "urd", "hin", "tha", "kor", "lit", "pol", "hun", "est", "lav", "smi",  // 20
    "fao", "per", "rus", "chi", "dut", "gle", "alb", "rum", "cze", "slo",  // 30
    "slv", "yid", "srp", "mac", "bul", "ukr", "bel", "uzb", "kaz", "aze",  // 40
    "aze", "arm", "geo", "mol", "kir", "tgk", "tuk", "mon", "mon", "pus",  // 50
    "kur", "kas", "snd", "tib", "nep", "san", "mar", "ben", "asm", "guj",  // 60
    "pan", "ori", "mal", "kan", "tam", "tel", "sin", "bur", "khm", "lao",  // 70
    "vie", "ind", "tgl", "may", "may", "amh", "tir", "orm", "som", "swa",  // 80
    "kin", "run", "nya", "mlg", "epo", "",    "",    "",    "",    "",     // 90
    "",    "",    "",    "",    "",    "",    "",    "",    "",    "",     // 100
    "",    "",    "",    "",    "",    "",    "",    "",    "",    "",     // 110
    "",    "",    "",    "",    "",    "",    "",    "",    "wel", "baq",  // 120
    "cat", "lat", "que", "grn", "aym", "tat", "uig", "dzo", "jav",         // 130
};

// Codes up to 138 are positions in the language table; larger ones are read as three packed 5-bit
// letters. The two ranges don't meet for real letters, since even "aaa" packs to 1057.
int qt_lang_code_to_iso(unsigned code, char out[4]) {
    if (code > 138) {
        // Each group of five bits is a letter's distance from 0x60, first letter highest: 0x15C7
        // splits into 5, 14 and 7, giving "eng". Bits above the fifteenth are masked off, and the
        // groups are not checked to be letters.
        out[0] = char(((code >> 10) & 0x1f) + 0x60);
        out[1] = char(((code >> 5) & 0x1f) + 0x60);
        out[2] = char((code & 0x1f) + 0x60);
        return 1;
    }
    // A gap in the table, such as code 95, returns 0 and leaves out untouched.
    if (!qt_language_table[code][0]) return 0;
    std::memcpy(out, qt_language_table[code], 4);
    return 1;
}

// A result of 0 has two meanings in the table form: it is the code of "eng" and also the answer
// for null or unknown text.
int qt_lang_iso_to_code(const char *text, int iso_form) {
    if (!iso_form) {
        if (!text) return 0;
        // The first match wins, so "dut" gives 4 even if it came from code 34. Empty rows are
        // skipped, otherwise empty text would match the gap at 95.
        for (int i = 0; i < QT_LANGUAGE_TABLE_SIZE; i++)
            if (qt_language_table[i][0] && std::strcmp(qt_language_table[i], text) == 0) return i;
        return 0;
    }
    if (!text || !text[0]) text = QT_DEFAULT_LANGUAGE;
    int code = 0;
    for (int i = 0; i < 3; i++) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // This range leaves a value that fits five bits, so letters can't spill into each other.
        // Upper case is refused, and so is the terminator of a short string, which ends the loop
        // before it reads beyond the text.
        if (c < 0x60 || c > 0x7f) return 0;
        // For "eng" the code grows from 5 to 174 to 5575 (0x15C7), the value qt_lang_code_to_iso
        // unpacks again.
        code = code << 5 | (c - 0x60);
    }
    return code;
}
