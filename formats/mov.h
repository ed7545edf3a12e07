// QuickTime and ISO base media (MP4, 3GPP, 3GPP2, PSP) definitions the reader
// and the writer share: box types, the sample-entry and object-type tag
// tables, and the QuickTime language codes.
#pragma once

#include <cstdint>

#include "container/container.h"
#include "container/riff.h"

// Box types as four-character codes (first character in the low byte).
inline constexpr uint32_t QT_BOX_MOOV = codec_tag_make('m', 'o', 'o', 'v');
inline constexpr uint32_t QT_BOX_MDAT = codec_tag_make('m', 'd', 'a', 't');
inline constexpr uint32_t QT_BOX_FTYP = codec_tag_make('f', 't', 'y', 'p');
inline constexpr uint32_t QT_BOX_FREE = codec_tag_make('f', 'r', 'e', 'e');
inline constexpr uint32_t QT_BOX_SKIP = codec_tag_make('s', 'k', 'i', 'p');
inline constexpr uint32_t QT_BOX_WIDE = codec_tag_make('w', 'i', 'd', 'e');
inline constexpr uint32_t QT_BOX_JUNK = codec_tag_make('j', 'u', 'n', 'k');
inline constexpr uint32_t QT_BOX_PICT = codec_tag_make('p', 'i', 'c', 't');
inline constexpr uint32_t QT_BOX_EDIW = codec_tag_make('e', 'd', 'i', 'w');
inline constexpr uint32_t QT_BOX_PNOT = codec_tag_make('p', 'n', 'o', 't');
inline constexpr uint32_t QT_BOX_UUID = codec_tag_make('u', 'u', 'i', 'd');
inline constexpr uint32_t QT_BOX_UDTA = codec_tag_make('u', 'd', 't', 'a');
inline constexpr uint32_t QT_BOX_JP2_SIGNATURE = codec_tag_make('j', 'P', ' ', ' ');
inline constexpr uint32_t QT_BOX_CMOV = codec_tag_make('c', 'm', 'o', 'v');
inline constexpr uint32_t QT_BOX_DCOM = codec_tag_make('d', 'c', 'o', 'm');
inline constexpr uint32_t QT_BOX_CMVD = codec_tag_make('c', 'm', 'v', 'd');
inline constexpr uint32_t QT_BOX_MVHD = codec_tag_make('m', 'v', 'h', 'd');
inline constexpr uint32_t QT_BOX_TRAK = codec_tag_make('t', 'r', 'a', 'k');
inline constexpr uint32_t QT_BOX_TKHD = codec_tag_make('t', 'k', 'h', 'd');
inline constexpr uint32_t QT_BOX_EDTS = codec_tag_make('e', 'd', 't', 's');
inline constexpr uint32_t QT_BOX_ELST = codec_tag_make('e', 'l', 's', 't');
inline constexpr uint32_t QT_BOX_MDIA = codec_tag_make('m', 'd', 'i', 'a');
inline constexpr uint32_t QT_BOX_MDHD = codec_tag_make('m', 'd', 'h', 'd');
inline constexpr uint32_t QT_BOX_HDLR = codec_tag_make('h', 'd', 'l', 'r');
inline constexpr uint32_t QT_BOX_MINF = codec_tag_make('m', 'i', 'n', 'f');
inline constexpr uint32_t QT_BOX_VMHD = codec_tag_make('v', 'm', 'h', 'd');
inline constexpr uint32_t QT_BOX_SMHD = codec_tag_make('s', 'm', 'h', 'd');
inline constexpr uint32_t QT_BOX_DINF = codec_tag_make('d', 'i', 'n', 'f');
inline constexpr uint32_t QT_BOX_DREF = codec_tag_make('d', 'r', 'e', 'f');
inline constexpr uint32_t QT_BOX_STBL = codec_tag_make('s', 't', 'b', 'l');
inline constexpr uint32_t QT_BOX_STSD = codec_tag_make('s', 't', 's', 'd');
inline constexpr uint32_t QT_BOX_STTS = codec_tag_make('s', 't', 't', 's');
inline constexpr uint32_t QT_BOX_CTTS = codec_tag_make('c', 't', 't', 's');
inline constexpr uint32_t QT_BOX_STSC = codec_tag_make('s', 't', 's', 'c');
inline constexpr uint32_t QT_BOX_STSZ = codec_tag_make('s', 't', 's', 'z');
inline constexpr uint32_t QT_BOX_STZ2 = codec_tag_make('s', 't', 'z', '2');
inline constexpr uint32_t QT_BOX_STSS = codec_tag_make('s', 't', 's', 's');
inline constexpr uint32_t QT_BOX_STCO = codec_tag_make('s', 't', 'c', 'o');
inline constexpr uint32_t QT_BOX_CO64 = codec_tag_make('c', 'o', '6', '4');
inline constexpr uint32_t QT_BOX_ESDS = codec_tag_make('e', 's', 'd', 's');
inline constexpr uint32_t QT_BOX_AVCC = codec_tag_make('a', 'v', 'c', 'C');
inline constexpr uint32_t QT_BOX_WAVE = codec_tag_make('w', 'a', 'v', 'e');
inline constexpr uint32_t QT_BOX_ENDA = codec_tag_make('e', 'n', 'd', 'a');
inline constexpr uint32_t QT_BOX_PASP = codec_tag_make('p', 'a', 's', 'p');
inline constexpr uint32_t QT_BOX_FRMA = codec_tag_make('f', 'r', 'm', 'a');
inline constexpr uint32_t QT_BOX_SVQ3_EXTENSION = codec_tag_make('S', 'M', 'I', ' ');
inline constexpr uint32_t QT_BOX_GLBL = codec_tag_make('g', 'l', 'b', 'l');
inline constexpr uint32_t QT_BOX_ALAC = codec_tag_make('a', 'l', 'a', 'c');
inline constexpr uint32_t QT_BOX_DAMR = codec_tag_make('d', 'a', 'm', 'r');
inline constexpr uint32_t QT_BOX_D263 = codec_tag_make('d', '2', '6', '3');
inline constexpr uint32_t QT_BOX_IODS = codec_tag_make('i', 'o', 'd', 's');

// File type brands.
inline constexpr uint32_t QT_BRAND_QUICKTIME = codec_tag_make('q', 't', ' ', ' ');

// Component types and subtypes of the handler box.
inline constexpr uint32_t QT_HANDLER_MEDIA = codec_tag_make('m', 'h', 'l', 'r');
inline constexpr uint32_t QT_HANDLER_DATA = codec_tag_make('d', 'h', 'l', 'r');
inline constexpr uint32_t QT_HANDLER_VIDEO = codec_tag_make('v', 'i', 'd', 'e');
inline constexpr uint32_t QT_HANDLER_SOUND = codec_tag_make('s', 'o', 'u', 'n');
inline constexpr uint32_t QT_HANDLER_MPEG1_AUDIO = codec_tag_make('m', '1', 'a', ' ');
inline constexpr uint32_t QT_HANDLER_SUBPICTURE = codec_tag_make('s', 'u', 'b', 'p');
inline constexpr uint32_t QT_HANDLER_ALIAS = codec_tag_make('a', 'l', 'i', 's');

// Sample-entry codes of video and sound; the first row of an identifier is
// the code a writer uses for it.
extern const CodecTagEntry qt_video_codec_tags[];
extern const CodecTagEntry qt_audio_codec_tags[];
// MPEG-4 object type indications (one byte) of the elementary stream
// descriptor; the first row of an identifier is the one written.
extern const CodecTagEntry mp4_object_type_tags[];

// ISO 639-2 letters indexed by the Macintosh language code; empty rows have
// no letters.
inline constexpr int QT_LANGUAGE_TABLE_SIZE = 139;
extern const char qt_language_table[QT_LANGUAGE_TABLE_SIZE][4];
// Letters a writer gives a track without a language.
inline constexpr char QT_DEFAULT_LANGUAGE[] = "und";

// Language code of a media header into letters: codes above 138 are packed
// ISO 639-2 (three 5-bit letters, out[3] left as it is), others a Macintosh
// code. 1 when letters were stored, 0 for an empty row.
int qt_lang_code_to_iso(unsigned code, char out[4]);
// Letters into a language code. iso_form 0: the Macintosh code (0 when the
// table does not hold the text); 1: the packed form, an empty or null text
// taken as QT_DEFAULT_LANGUAGE, 0 when a letter is outside 0x60..0x7f.
int qt_lang_iso_to_code(const char *text, int iso_form);

// The reader of every member of the family ("mov,mp4,m4a,3gp,3g2,mj2,psp").
extern Demuxer mov_demuxer;
