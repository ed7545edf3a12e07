/*
 * Translates between codec identifiers and the tags RIFF files store, and reads and writes the
 * chunk framing and the bitmap and wave format records. Lookups are linear scans in which the
 * first match wins, so the order of rows in the two tables decides what is written and what is
 * read. The readers fill a CodecSession field by field from the stream and then resolve its codec
 * identifier through the tables; the writers take codec_tag from the session as it stands. A chunk
 * is written as riff_start_chunk, then its data, then riff_end_chunk with the position the first
 * call returned. Nothing is kept between calls except the stream's position and the session's
 * fields.
 */
#include "container/riff.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codec/raw_video.h"
#include "container/container.h"
#include "util/log.h"
#include "util/mathematics.h"
#include "util/memory.h"

namespace {

// The parameter type accepts a literal of exactly four characters and its terminator, so a code of
// another length does not compile. Case is kept as typed, since this is the value that gets
// written.
constexpr uint32_t tag(const char (&t)[5]) { return codec_tag_make(t[0], t[1], t[2], t[3]); }

using Id = CodecIdentifier;

}  // namespace

// The first row of an identifier is the one written; the first row of a tag
// (compared in upper case) is the one read. Codes of the system's own codecs
// (ZLV1, ZLVH, GLMR) are its own.
const CodecTagEntry riff_bitmap_codec_tags[] = {
    {Id::H264, tag("H264")},
    {Id::H264, tag("X264")},
    {Id::H264, tag("AVC1")},
    {Id::H264, tag("VSSH")},
    {Id::H263, tag("H263")},
    {Id::H263, tag("X263")},
    {Id::H263, tag("T263")},
    {Id::H263, tag("L263")},
    {Id::H263, tag("U263")},
    {Id::H263Plus, tag("H263")},  // written only: the tag reads back as H.263, whose decoder takes both
    {Id::IntelH263, tag("I263")},
    {Id::H261, tag("H261")},
    {Id::FlashH263, tag("FLV1")},
    {Id::Mpeg4Part2, tag("DIVX")},
    {Id::Mpeg4Part2, tag("XVID")},
    {Id::Mpeg4Part2, tag("DX50")},
    {Id::Mpeg4Part2, tag("MP4S")},
    {Id::Mpeg4Part2, tag("M4S2")},
    {Id::Mpeg4Part2, tag("MP4V")},
    {Id::Mpeg4Part2, tag("UMP4")},
    {Id::Mpeg4Part2, tag("3IV2")},
    {Id::Mpeg4Part2, tag("BLZ0")},
    {Id::Mpeg4Part2, tag("RMP4")},
    {Id::Mpeg4Part2, tag("SEDG")},
    {Id::Mpeg4Part2, tag("WV1F")},
    {Id::Mpeg4Part2, tag("FMP4")},
    {Id::Mpeg4Part2Library, tag("XVID")},
    {Id::MsMpeg4V3, tag("DIV3")},
    {Id::MsMpeg4V3, tag("MP43")},
    {Id::MsMpeg4V3, tag("MPG3")},
    {Id::MsMpeg4V3, tag("DIV4")},
    {Id::MsMpeg4V3, tag("DIV5")},
    {Id::MsMpeg4V3, tag("DIV6")},
    {Id::MsMpeg4V3, tag("AP41")},
    {Id::MsMpeg4V3, tag("COL1")},
    {Id::MsMpeg4V2, tag("MP42")},
    {Id::MsMpeg4V2, tag("DIV2")},
    {Id::MsMpeg4V1, tag("MPG4")},
    {Id::MsMpeg4V1, tag("MP41")},
    {Id::Wmv1, tag("WMV1")},
    {Id::Wmv2, tag("WMV2")},
    {Id::Wmv3, tag("WMV3")},
    {Id::Vc1, tag("WVC1")},
    {Id::Vc1, tag("WMVA")},
    {Id::DvVideo, tag("dvsd")},
    {Id::DvVideo, tag("dvhd")},
    {Id::DvVideo, tag("dvsl")},
    {Id::DvVideo, tag("dv25")},
    {Id::DvVideo, tag("dv50")},
    {Id::Mpeg1Video, tag("MPG1")},
    {Id::Mpeg1Video, tag("PIM1")},
    {Id::Mpeg2Video, tag("MPG2")},
    {Id::Mpeg2Video, tag("MPEG")},
    {Id::Mpeg2Video, tag("DVR ")},
    {Id::Mpeg2Video, tag("MMES")},
    {Id::Mjpeg, tag("MJPG")},
    {Id::Mjpeg, tag("AVRN")},
    {Id::Mjpeg, tag("ACDV")},
    {Id::Mjpeg, tag("QIVG")},
    {Id::Mjpeg, tag("SLMJ")},
    {Id::Mjpeg, tag("CJPG")},
    {Id::Mjpeg, tag("JPGL")},
    {Id::Mjpeg, tag("AVDJ")},
    {Id::LosslessJpeg, tag("LJPG")},
    {Id::JpegLs, tag("MJLS")},
    {Id::Sp5x, tag("SP5X")},
    {Id::HuffYuv, tag("HFYU")},
    {Id::Zlvhuff, tag("ZLVH")},
    {Id::Zlv1, tag("ZLV1")},
    {Id::Glimmer, tag("GLMR")},
    {Id::CreativeYuv, tag("CYUV")},
    // BI_RGB (0): uncompressed pictures are read and written as raw video.
    {Id::RawVideo, 0},
    {Id::RawVideo, tag("I420")},
    {Id::RawVideo, tag("IYUV")},
    {Id::RawVideo, tag("YV12")},
    {Id::RawVideo, tag("YUY2")},
    {Id::RawVideo, tag("UYVY")},
    {Id::RawVideo, tag("Y800")},
    {Id::RawVideo, RAW_VIDEO_TAG_PALETTE8},
    {Id::Indeo3, tag("IV31")},
    {Id::Indeo3, tag("IV32")},
    {Id::Indeo2, tag("RT21")},
    {Id::Vp3, tag("VP31")},
    {Id::Vp3, tag("VP30")},
    {Id::Vp5, tag("VP50")},
    {Id::Vp6, tag("VP60")},
    {Id::Vp6, tag("VP61")},
    {Id::Vp6, tag("VP62")},
    {Id::Vp6Flash, tag("VP6F")},
    {Id::FlashH263, tag("FLV1")},
    {Id::AsusV1, tag("ASV1")},
    {Id::AsusV2, tag("ASV2")},
    {Id::Vcr1, tag("VCR1")},
    {Id::Cljr, tag("CLJR")},
    {Id::Cinepak, tag("cvid")},
    {Id::XanWingCommander4, tag("Xxan")},
    // BI_RLE8 and BI_RLE4.
    {Id::MicrosoftRle, 1},
    {Id::MicrosoftRle, 2},
    {Id::MicrosoftRle, tag("mrle")},
    {Id::MsVideo1, tag("MSVC")},
    {Id::MsVideo1, tag("CRAM")},
    {Id::MsVideo1, tag("WHAM")},
    {Id::TrueMotion1, tag("DUCK")},
    {Id::TrueMotion2, tag("TM20")},
    {Id::LclMszh, tag("MSZH")},
    {Id::LclZlib, tag("ZLIB")},
    {Id::Tscc, tag("TSCC")},
    {Id::UltiMotion, tag("ULTI")},
    {Id::VideoXl, tag("VIXL")},
    {Id::VideoXl, tag("XIXL")},
    {Id::Qpeg, tag("QPEG")},
    {Id::Qpeg, tag("Q1.0")},
    {Id::Qpeg, tag("Q1.1")},
    {Id::Loco, tag("LOCO")},
    {Id::Wnv1, tag("WNV1")},
    {Id::Aasc, tag("AASC")},
    {Id::Fraps, tag("FPS1")},
    {Id::CamStudio, tag("CSCD")},
    {Id::Zmbv, tag("ZMBV")},
    {Id::Kmvc, tag("KMVC")},
    {Id::Vmnc, tag("VMnc")},
    {Id::Jpeg2000, tag("MJ2C")},
    {Id::Png, tag("MPNG")},
    {Id::Dnxhd, tag("AVdn")},
    {Id::None, 0},
};

// WAVE format tags of the registry (mmreg), plus the codes in common use for
// DTS (0x2001) and AAC (0x706D).
const CodecTagEntry riff_wave_codec_tags[] = {
    {Id::Mp2, 0x0050},
    {Id::Mp3, 0x0055},
    {Id::Pcm16Le, 0x0001},
    {Id::Pcm8Unsigned, 0x0001},
    {Id::Pcm24Le, 0x0001},
    {Id::Pcm32Le, 0x0001},
    {Id::MicrosoftAdpcm, 0x0002},
    {Id::PcmALaw, 0x0006},
    {Id::PcmMuLaw, 0x0007},
    {Id::ImaAdpcmWav, 0x0011},
    {Id::YamahaAdpcm, 0x0020},
    {Id::TrueSpeech, 0x0022},
    {Id::MicrosoftGsm, 0x0031},
    {Id::G726Adpcm, 0x0045},
    {Id::G726Adpcm, 0x0064},
    {Id::ImaAdpcmDuck4, 0x0061},
    {Id::ImaAdpcmDuck3, 0x0062},
    {Id::Ac3, 0x2000},
    {Id::Ac3, 0x0092},
    {Id::Dts, 0x2001},
    {Id::Dts, 0x0008},
    {Id::Aac, 0x00FF},
    {Id::Aac, 0x1600},
    {Id::Aac, 0x706D},
    {Id::WmaV1, 0x0160},
    {Id::WmaV2, 0x0161},
    {Id::CreativeAdpcm, 0x0200},
    {Id::Atrac3, 0x0270},
    {Id::Imc, 0x0401},
    {Id::Vorbis, 0x674F},
    {Id::Vorbis, 0x6750},
    {Id::Vorbis, 0x6751},
    {Id::Vorbis, 0x676F},
    {Id::Vorbis, 0x6770},
    {Id::Vorbis, 0x6771},
    {Id::None, 0},
};

// ------------------------------------------------------------ tag lookups

uint32_t codec_tag_find_tag(const CodecTagEntry *table, int32_t codec_id) {
    if (!table) return 0;
    // The table's end is recognised by its identifier and not by its tag, because 0 is also a real
    // tag: RawVideo's first bitmap row has it. A result of 0 can therefore mean either "no row" or
    // uncompressed video.
    for (; table->codec_id != Id::None; table++)
        if (table->codec_id == codec_id) return table->tag;
    return 0;
}

int32_t codec_tag_find_id(const CodecTagEntry *table, uint32_t t) {
    if (!table) return Id::None;
    // Both sides are folded, so "avc1" finds the AVC1 row and "DVSD" the dvsd row. Numeric wave
    // tags pass through the same folding: 0x0161 is compared as 0x0141 on both sides and still
    // matches. A new numeric row has to stay distinct from the others after folding, or the
    // earlier one hides it.
    uint32_t wanted = codec_tag_upper(t);
    for (; table->codec_id != Id::None; table++)
        if (codec_tag_upper(table->tag) == wanted) return table->codec_id;
    return Id::None;
}

uint32_t codec_tag_find_tag_in_lists(const CodecTagEntry *const *lists, int32_t codec_id) {
    if (!lists) return 0;
    for (; *lists; lists++) {
        uint32_t t = codec_tag_find_tag(*lists, codec_id);
        // A zero tag counts as not found, so for RawVideo the bitmap table yields nothing here and
        // the search moves on to the next table.
        if (t) return t;
    }
    return 0;
}

int32_t codec_tag_find_id_in_lists(const CodecTagEntry *const *lists, uint32_t t) {
    if (!lists) return Id::None;
    for (; *lists; lists++) {
        int32_t id = codec_tag_find_id(*lists, t);
        // Table order is the priority: when two tables know the same tag, the earlier one decides
        // the codec.
        if (id != Id::None) return id;
    }
    return Id::None;
}

uint32_t riff_find_bitmap_tag(int32_t codec_id) { return codec_tag_find_tag(riff_bitmap_codec_tags, codec_id); }
int32_t riff_find_bitmap_id(uint32_t t) { return codec_tag_find_id(riff_bitmap_codec_tags, t); }
// The four PCM widths share tag 0x0001, so the tag alone does not bring the width back;
// riff_find_wave_codec_id needs the bits per sample for that.
uint32_t riff_find_wave_tag(int32_t codec_id) { return codec_tag_find_tag(riff_wave_codec_tags, codec_id); }
int32_t riff_find_wave_id(uint32_t t) { return codec_tag_find_id(riff_wave_codec_tags, t); }

int32_t riff_find_wave_codec_id(uint32_t format_tag, int bits_per_sample) {
    int32_t id = riff_find_wave_id(format_tag);
    // Pcm16Le is the first row with tag 1, so it stands for PCM of any width at this point. Tag 1
    // with 24 bits becomes Pcm24Le, while a width not listed here, such as 12 or 0, stays Pcm16Le.
    if (id == Id::Pcm16Le) {
        if (bits_per_sample == 8) return Id::Pcm8Unsigned;
        if (bits_per_sample == 24) return Id::Pcm24Le;
        if (bits_per_sample == 32) return Id::Pcm32Le;
    }
    return id;
}

// ---------------------------------------------------------------- chunks

int64_t riff_start_chunk(ByteStream *s, const char *tag_text) {
    // A shorter text is padded with spaces, as four-character codes are.
    uint8_t code[4] = {' ', ' ', ' ', ' '};
    // The copy stops at the terminator and leaves the spaces behind it: "fmt" is written as "fmt
    // ". A null text gives four spaces.
    for (int i = 0; i < 4 && tag_text && tag_text[i]; i++) code[i] = uint8_t(tag_text[i]);
    bytestream_write_bytes(s, code, 4);
    // Placeholder for the length, which riff_end_chunk finds again four bytes before the position
    // returned here.
    bytestream_write_u32le(s, 0);
    return bytestream_tell(s);
}

int64_t riff_end_chunk(ByteStream *s, int64_t start) {
    int64_t current = bytestream_tell(s);
    // A pipe cannot be patched: the provisional length stays.
    if (s->streamed || current < 0) return current;
    // The length field lies in the four bytes before start, so a smaller start would seek before
    // the beginning of the output, and one past the current position would give a negative length.
    if (start < 4 || start > current) return ResultCode::Invalid;
    int64_t r = bytestream_seek(s, start - 4, 0);
    if (r < 0) return r;
    // The length covers the data alone, without the eight bytes of code and length. With start 20
    // and current 56, the value 36 is written at position 16. No padding byte is added here for an
    // odd length.
    bytestream_write_u32le(s, static_cast<uint32_t>(current - start));
    // Goes back to the end of the data, so that the next write follows the chunk and does not
    // overwrite it.
    return bytestream_seek(s, current, 0);
}

// ---------------------------------------------------------- bitmap header

static bool has_extra_data(const CodecSession *session) { return session->extra_data && session->extra_data_size > 0; }

void riff_write_colour_table(ByteStream *s, const uint32_t palette[256]) {
    // The mask clears the top byte, which the format keeps at zero. Little-endian order then puts
    // blue first: 0xFF102030 is written as 30 20 10 00. The table takes 1024 bytes in all.
    for (int i = 0; i < 256; i++) bytestream_write_u32le(s, palette[i] & 0xFFFFFF);
}

int64_t riff_write_palette_bitmap_header(ByteStream *s, const CodecSession *session, const uint32_t palette[256]) {
    // Bitmap rows are padded to a multiple of four bytes; at one byte per pixel a width of 10
    // gives a row of 12.
    const uint32_t row = (uint32_t(session->width) + 3) & ~3u;
    // The record's size is that of the fixed 40 bytes; the colour table behind it is not counted.
    bytestream_write_u32le(s, 40);
    bytestream_write_u32le(s, static_cast<uint32_t>(session->width));
    bytestream_write_u32le(s, static_cast<uint32_t>(session->height));
    bytestream_write_u16le(s, 1);
    bytestream_write_u16le(s, 8);
    bytestream_write_u32le(s, 0);
    // Picture size with the row padding included: 10 by 7 pixels give 12 * 7 = 84 bytes.
    bytestream_write_u32le(s, row * uint32_t(session->height));
    bytestream_write_u32le(s, 0);
    bytestream_write_u32le(s, 0);
    bytestream_write_u32le(s, 256);
    bytestream_write_u32le(s, 0);
    // Taken before the table is written, so a caller can seek back here and call
    // riff_write_colour_table again when the palette changes.
    const int64_t table = bytestream_tell(s);
    riff_write_colour_table(s, palette);
    return table;
}

void riff_write_bitmap_header(ByteStream *s, const CodecSession *session) {
    int extra = has_extra_data(session) ? session->extra_data_size : 0;
    // The stored size includes the extra data but not the padding byte: 5 bytes of extra data
    // store 45, while 46 bytes are written. The sum is formed in 64 bits so that a large extra
    // data size cannot overflow an int.
    bytestream_write_u32le(s, static_cast<uint32_t>(40 + int64_t{extra}));
    bytestream_write_u32le(s, static_cast<uint32_t>(session->width));
    bytestream_write_u32le(s, static_cast<uint32_t>(session->height));
    bytestream_write_u16le(s, 1);
    bytestream_write_u16le(s, session->bits_per_sample ? unsigned(session->bits_per_sample) : 24);
    bytestream_write_u32le(s, session->codec_tag);
    // Counts three bytes per pixel whatever bits_per_sample says, without row padding: 320 by 240
    // gives 230400.
    bytestream_write_u32le(s, uint32_t(session->width) * uint32_t(session->height) * 3);
    // Horizontal and vertical resolution, colours used and important colours, all left at zero.
    for (int i = 0; i < 4; i++) bytestream_write_u32le(s, 0);
    if (extra > 0) {
        bytestream_write_bytes(s, session->extra_data, extra);
        if (extra & 1) bytestream_write_u8(s, 0);
    }
}

// Largest extra data taken from a file's header.
static constexpr int64_t RIFF_MAX_EXTRA_DATA = (int64_t{1} << 30) - 1;

// Replaces the session's extra data with size bytes read from s (zero padding
// behind). The buffer grows with the bytes that actually arrive, so a size
// claimed by a damaged file allocates no more than the input holds. Returns 0,
// ResultCode::Invalid when the input ends first, or ResultCode::NoMemory.
static int read_extra_data(ByteStream *s, CodecSession *session, int64_t size) {
    // The old data goes first, so every failure below leaves the session with no extra data and no
    // stale pointer or size.
    memory_free_and_clear(&session->extra_data);
    session->extra_data_size = 0;
    if (size <= 0) return 0;
    // The limit keeps the capacity plus padding and the size stored in the session within 32-bit
    // signed range, which the casts below rely on.
    if (size > RIFF_MAX_EXTRA_DATA) return ResultCode::Invalid;
    // Starts at no more than 64 KiB and doubles on demand up to size: 200000 bytes are read with
    // capacities of 65536, 131072 and 200000.
    int64_t capacity = std::min<int64_t>(size, 1 << 16);
    uint8_t *data = static_cast<uint8_t *>(memory_alloc(static_cast<size_t>(capacity + PACKET_PADDING_SIZE)));
    if (!data) return ResultCode::NoMemory;
    int64_t have = 0;
    while (have < size) {
        // Growing only when the buffer is full guarantees that the read below asks for at least
        // one byte, since have is still less than size.
        if (have == capacity) {
            capacity = std::min(size, capacity * 2);
            auto *grown =
                static_cast<uint8_t *>(memory_realloc(data, static_cast<size_t>(capacity + PACKET_PADDING_SIZE)));
            // A failed reallocation leaves the old block in place, so it has to be freed here.
            if (!grown) {
                memory_free(data);
                return ResultCode::NoMemory;
            }
            data = grown;
        }
        int n = bytestream_read_bytes(s, data + have, static_cast<int>(capacity - have));
        // A short read is not an error and the loop asks again; zero or a negative result ends it,
        // and the check below turns missing bytes into ResultCode::Invalid.
        if (n <= 0) break;
        have += n;
    }
    if (have < size) {
        memory_free(data);
        return ResultCode::Invalid;
    }
    // When the loop has read everything, capacity equals size, so the padding lies exactly within
    // the allocation.
    std::memset(data + size, 0, PACKET_PADDING_SIZE);
    // The session takes ownership only once the data is complete; until then each error path frees
    // the local buffer.
    session->extra_data = data;
    session->extra_data_size = static_cast<int32_t>(size);
    return 0;
}

int riff_read_bitmap_header(ByteStream *s, CodecSession *session, int64_t chunk_size) {
    // Checked before the first read, so a refused chunk leaves both the stream position and the
    // session as they were.
    if (chunk_size < 40) {
        log_message(session, LogLevel::Error, "bitmap header of %lld bytes is shorter than 40\n",
                    static_cast<long long>(chunk_size));
        return ResultCode::Invalid;
    }
    bytestream_read_u32le(s);  // its own size: the chunk's is the one trusted
    session->width = static_cast<int32_t>(bytestream_read_u32le(s));
    session->height = static_cast<int32_t>(bytestream_read_u32le(s));
    bytestream_read_u16le(s);  // planes
    session->bits_per_sample = static_cast<int32_t>(bytestream_read_u16le(s));
    uint32_t compression = bytestream_read_u32le(s);
    // Skips image size, both resolutions, colours used and important colours, the remaining 20 of
    // the 40 bytes.
    for (int i = 0; i < 5; i++) bytestream_read_u32le(s);
    session->media_type = MediaType::Video;
    session->codec_tag = compression;
    // An unknown code is no error: the identifier becomes 0 and codec_tag keeps the code for the
    // caller. Compression 0 gives RawVideo.
    session->codec_id = riff_find_bitmap_id(compression);

    // Everything behind the record counts, colour tables included: a chunk of 1064 bytes leaves
    // 1024 bytes of extra data.
    int64_t extra = chunk_size - 40;
    if (extra > RIFF_MAX_EXTRA_DATA) {
        log_message(session, LogLevel::Error, "bitmap header claims %lld bytes of extra data\n",
                    static_cast<long long>(extra));
        return ResultCode::Invalid;
    }
    // Called even when extra is 0, which clears whatever extra data the session held. On failure
    // the fields set above remain, so only the result tells the caller that the header is
    // incomplete.
    int r = read_extra_data(s, session, extra);
    if (r == ResultCode::Invalid)
        log_message(session, LogLevel::Error, "bitmap header extra data of %lld bytes runs past the input\n",
                    static_cast<long long>(extra));
    return r;
}

// ------------------------------------------------------------ wave header

int riff_write_wave_header(ByteStream *s, const CodecSession *session) {
    uint32_t format_tag = session->codec_tag;
    // The field is 16 bits wide and 0 means no tag. This and the other refusals come before the
    // first write, so -1 leaves the output untouched.
    if (format_tag < 1 || format_tag > 65535) return -1;
    const int32_t id = session->codec_id;
    // A copied stream keeps the extensible header's tag, but no extensible
    // extension is written here: that tag alone makes a header readers refuse.
    if (format_tag == 0xFFFE) {
        // The identifier supplies the plain tag instead: a Pcm24Le stream copied with 0xFFFE is
        // written with 0x0001.
        format_tag = riff_find_wave_tag(id);
        if (format_tag == 0) return -1;
    }
    const bool extra = has_extra_data(session);
    // These codecs get an extension built from constants and session fields further down. Their
    // extra data is not written, so its length does not matter.
    const bool fixed_extension = id == Id::Mp3 || id == Id::Mp2 || id == Id::MicrosoftGsm || id == Id::ImaAdpcmWav;
    // The extension size field holds 16 bits: a longer extra data would
    // write a header that reads back wrong.
    if (!fixed_extension && extra && session->extra_data_size > 65535) {
        log_message(session, LogLevel::Error, "%d bytes of extra data do not fit a wave header\n",
                    session->extra_data_size);
        return -1;
    }

    // The width follows from the codec and not from the session; a differing session value is only
    // logged. 0 marks codecs without a fixed sample width and also selects their block align
    // below.
    int bits;
    if (id == Id::Pcm8Unsigned || id == Id::PcmMuLaw || id == Id::PcmALaw)
        bits = 8;
    else if (id == Id::Mp2 || id == Id::Mp3 || id == Id::MicrosoftGsm)
        bits = 0;
    else if (id == Id::ImaAdpcmWav || id == Id::MicrosoftAdpcm || id == Id::G726Adpcm || id == Id::YamahaAdpcm)
        bits = 4;
    else if (id == Id::Pcm24Le)
        bits = 24;
    else if (id == Id::Pcm32Le)
        bits = 32;
    else
        bits = 16;
    if (session->bits_per_sample != 0 && session->bits_per_sample != bits)
        log_message(session, LogLevel::Info, "bits per sample %d written as %d\n", session->bits_per_sample, bits);

    // Order matters: GSM also has 0 bits and must be caught before the general case, which uses
    // the samples per frame for MP2 and MP3. Without a block align in the session it is derived,
    // so 16 bits and 2 channels give 4 bytes.
    uint32_t block_align;
    if (id == Id::MicrosoftGsm)
        // Microsoft's GSM 6.10 packs two 160-sample frames into 65 bytes; a
        // block align of its 320 samples would make readers cut it wrong.
        block_align = 65;
    else if (bits == 0)
        block_align = static_cast<uint32_t>(session->samples_per_frame);
    else if (id == Id::G726Adpcm)
        block_align = 1;
    else if (session->block_align)
        block_align = static_cast<uint32_t>(session->block_align);
    else
        block_align = static_cast<uint32_t>(int64_t{bits} * session->channels / 8);

    // For these PCM codecs the rate follows from the block align, 4 * 44100 = 176400, so it agrees
    // with the header even when bit_rate is unset. Other codecs use the bit rate: 128000 gives
    // 16000.
    uint32_t byte_rate;
    if (id == Id::Pcm8Unsigned || id == Id::Pcm24Le || id == Id::Pcm32Le || id == Id::Pcm16Le)
        byte_rate = block_align * static_cast<uint32_t>(session->sample_rate);
    else
        byte_rate = static_cast<uint32_t>(session->bit_rate / 8);

    // These six fields make up the 16 bytes common to all variants; the sizes returned below start
    // from them.
    bytestream_write_u16le(s, format_tag);
    bytestream_write_u16le(s, static_cast<unsigned>(session->channels));
    bytestream_write_u32le(s, static_cast<uint32_t>(session->sample_rate));
    bytestream_write_u32le(s, byte_rate);
    bytestream_write_u16le(s, block_align);
    bytestream_write_u16le(s, static_cast<unsigned>(bits));

    if (id == Id::Mp3) {
        // MPEGLAYER3WAVEFORMAT: id, flags, block size, frames per block, codec delay.
        bytestream_write_u16le(s, 12);
        bytestream_write_u16le(s, 1);
        bytestream_write_u32le(s, 2);
        bytestream_write_u16le(s, 1152);
        bytestream_write_u16le(s, 1);
        bytestream_write_u16le(s, 1393);
        // 16 common bytes, 2 for the extension size and 12 of extension.
        return 30;
    }
    if (id == Id::Mp2) {
        // MPEG1WAVEFORMAT: layer 2, bit rate, stereo or single channel, no
        // mode extension, no emphasis, MPEG-1 flag, no presentation time.
        bytestream_write_u16le(s, 22);
        bytestream_write_u16le(s, 2);
        bytestream_write_u32le(s, static_cast<uint32_t>(session->bit_rate));
        bytestream_write_u16le(s, session->channels == 2 ? 1 : 8);
        bytestream_write_u16le(s, 0);
        bytestream_write_u16le(s, 1);
        bytestream_write_u16le(s, 16);
        bytestream_write_u32le(s, 0);
        bytestream_write_u32le(s, 0);
        // 16 common bytes, 2 for the extension size and 22 of extension.
        return 40;
    }
    // The extension is a single field, the samples in one block, which a reader needs to turn
    // blocks into time: 16 + 2 + 2 = 20 bytes.
    if (id == Id::MicrosoftGsm || id == Id::ImaAdpcmWav) {
        bytestream_write_u16le(s, 2);
        bytestream_write_u16le(s, static_cast<unsigned>(session->samples_per_frame));
        return 20;
    }
    // Without extra data the extension size field is left out altogether, and
    // riff_read_wave_header accepts such a 16-byte record.
    if (!extra) return 16;
    int size = session->extra_data_size;
    bytestream_write_u16le(s, static_cast<unsigned>(size));
    bytestream_write_bytes(s, session->extra_data, size);
    // The size field keeps the true length while the returned count includes the padding: 5 bytes
    // of extra data store 5 and return 24.
    if (size & 1) {
        bytestream_write_u8(s, 0);
        size++;
    }
    return 18 + size;
}

int riff_read_wave_header(ByteStream *s, CodecSession *session, int64_t size) {
    if (size < 14) {
        log_message(session, LogLevel::Error, "wave header of %lld bytes is shorter than 14\n",
                    static_cast<long long>(size));
        return ResultCode::Invalid;
    }
    uint32_t format_tag = bytestream_read_u16le(s);
    session->media_type = MediaType::Audio;
    session->codec_tag = format_tag;
    session->channels = static_cast<int32_t>(bytestream_read_u16le(s));
    // The file's value is unsigned; clamping keeps it from turning negative in the session's
    // signed field.
    session->sample_rate = static_cast<int32_t>(std::min<uint32_t>(bytestream_read_u32le(s), INT32_MAX));
    // The header holds bytes per second. Multiplying in 64 bits and clamping afterwards turns
    // 600000000 into INT32_MAX instead of a wrapped value.
    int64_t bit_rate = int64_t{bytestream_read_u32le(s)} * 8;
    session->bit_rate = static_cast<int32_t>(std::min<int64_t>(bit_rate, INT32_MAX));
    session->block_align = static_cast<int32_t>(bytestream_read_u16le(s));
    int64_t consumed = 14;

    // WAVEFORMAT (14 bytes, and a 15th that cannot hold the bit count) has
    // 8-bit samples.
    int bits = 8;
    if (size >= 16) {
        bits = static_cast<int>(bytestream_read_u16le(s));
        consumed = 16;
    }

    // Kept apart from session->codec_tag, which holds the tag as read. For an extensible header
    // the session therefore keeps 0xFFFE, the case riff_write_wave_header replaces.
    uint32_t lookup_tag = format_tag;
    int r = 0;
    if (size >= 18) {
        int64_t extension = bytestream_read_u16le(s);
        consumed = 18;
        // An extension claiming 100 bytes in a chunk of 40 is cut to 22, so reading cannot run
        // into the next chunk.
        extension = std::min(extension, size - 18);
        if (extension >= 22 && format_tag == RIFF_WAVE_FORMAT_EXTENSIBLE) {
            bits = static_cast<int>(bytestream_read_u16le(s));
            bytestream_read_u32le(s);  // channel mask
            // The subformat is a 16-byte GUID whose first four bytes carry the format tag; the
            // other 12 are skipped. With the bit count and channel mask that makes the 22 bytes
            // taken off the extension.
            lookup_tag = bytestream_read_u32le(s);
            bytestream_skip(s, 12);
            extension -= 22;
            consumed = 40;
        }
        if (extension > 0) {
            // Cleared before the result of the allocation is looked at, so a failure leaves the
            // session without extra data.
            memory_free_and_clear(&session->extra_data);
            session->extra_data_size = 0;
            auto *data =
                static_cast<uint8_t *>(memory_alloc_zeroed(static_cast<size_t>(extension + PACKET_PADDING_SIZE)));
            if (data) {
                // An input that ends early leaves zeros behind what it held.
                int n = bytestream_read_bytes(s, data, static_cast<int>(extension));
                session->extra_data = data;
                session->extra_data_size = n > 0 ? n : 0;
            } else {
                // Remembered and not returned at once, so that the rest of the chunk is still
                // skipped and the fields below are still set.
                r = ResultCode::NoMemory;
            }
            consumed += extension;
            if (!data) bytestream_skip(s, extension);
        }
    }
    // Drops what the extension did not claim, including the odd byte of a 15-byte or 17-byte
    // chunk, so the stream ends up at the chunk's end.
    if (size > consumed) bytestream_skip(s, size - consumed);

    session->bits_per_sample = bits;
    session->codec_id = riff_find_wave_codec_id(lookup_tag, bits);
    // Left without a codec, the samples would be guessed at from their bytes.
    if (lookup_tag == RIFF_WAVE_FORMAT_IEEE_FLOAT && r == 0) {
        // Refused only after the chunk has been consumed, so the caller can go on with the next
        // one. An earlier ResultCode::NoMemory takes precedence.
        log_message(session, LogLevel::Error, "%d-bit IEEE float samples are not supported\n", bits);
        return ResultCode::NotSupported;
    }
    return r;
}

// ------------------------------------------------------------- rate/scale

void riff_compute_rate_scale(const CodecSession *session, int *rate, int *sample_size, int *scale) {
    *sample_size = session->block_align;
    // 64-bit, so that block_align * 8 below cannot overflow.
    int64_t r, sc;
    // A known frame length is preferred: 1152 samples at 44100 Hz share the divisor 36, which
    // gives rate 1225 and scale 32, or about 38.28 frames per second.
    if (session->samples_per_frame && session->sample_rate) {
        sc = session->samples_per_frame;
        r = session->sample_rate;
    } else if (session->media_type != MediaType::Video) {
        // Without a frame length the unit is one block, counted in bits to match the bit rate:
        // block align 4 at 1411200 bits per second gives 44100 / 1. Without a block align the unit
        // is one byte.
        sc = session->block_align ? int64_t{session->block_align} * 8 : 8;
        r = session->bit_rate;
    } else {
        // The time base is the length of one tick, so it is inverted to a rate: 1/25 gives rate 25
        // and scale 1.
        sc = session->time_base.num;
        r = session->time_base.den;
    }
    int64_t divisor = gcd(r, sc);
    // The test also covers a divisor of 0, which would otherwise be divided by; the pair is then
    // stored unreduced.
    if (divisor > 1) {
        r /= divisor;
        sc /= divisor;
    }
    *rate = static_cast<int>(r);
    *scale = static_cast<int>(sc);
}
