// QuickTime and MP4 writing: the boxes that depend on the codec or carry
// metadata: sample descriptions with their codec configuration, handlers,
// user data and the PSP profile and metadata boxes.
#include <cstdio>
#include <cstring>

#include "codec/codec.h"
#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "container/raw_palette.h"
#include "formats/avc_config.h"
#include "formats/mov.h"
#include "formats/mov_writer.h"
#include "util/log.h"

namespace {

// Our vendor code in QuickTime sample descriptions and configuration boxes.
constexpr char VENDOR_CODE[] = "MCNV";
// Used twice: as the encoder text of the user data, where a bit-exact session drops it, and as a
// text of the PSP metadata, which is written without asking about that flag.
constexpr char IDENTIFICATION[] = "mediaconv-1";
constexpr char REQUIREMENT_TEXT[] = "QuickTime 6.0 or greater";
// The same text goes into every PSP metadata box; it isn't taken from the clock or from the
// container.
constexpr char PSP_DATE_TEXT[] = "2006/04/01 11:11:11";
constexpr uint32_t PSP_IDENTIFIER_WORDS[3] = {0x21d24fce, 0xbb88695c, 0xfac9c740};

// The code holds its first character in the low byte, so writing it little-endian puts the four
// characters out in reading order, although the number fields around it are big-endian.
void write_tag(ByteStream *s, uint32_t tag) { bytestream_write_u32le(s, tag); }

void write_zeros(ByteStream *s, int count) {
    for (int i = 0; i < count; i++) bytestream_write_u8(s, 0);
}

// Bytes of the descriptor length form of n: 7 bits a byte.
int length_bytes(uint32_t n) {
    // A length of 200 needs two bytes and 127 still fits in one. The count stops at four, which
    // holds lengths below 2^28; write_descriptor relies on the same count, so sizes computed ahead
    // agree with what it writes.
    int k = 1;
    while (n >= 0x80 && k < 4) {
        n >>= 7;
        k++;
    }
    return k;
}

// Size of a descriptor with an n-byte body.
uint32_t descriptor_size(uint32_t n) { return n + 1 + uint32_t(length_bytes(n)); }

// Writes the tag and the length, high groups first, with the top bit set on each length byte but
// the last: 200 becomes 0x81 0x48. The body is left to the caller and must be exactly length
// bytes, since nothing here is patched later.
void write_descriptor(ByteStream *s, int tag, uint32_t length) {
    bytestream_write_u8(s, unsigned(tag));
    for (int i = length_bytes(length) - 1; i > 0; i--) bytestream_write_u8(s, ((length >> (7 * i)) & 0x7f) | 0x80);
    bytestream_write_u8(s, length & 0x7f);
}

// The box is closed on each path, so a missing or refused configuration is logged but the sizes of
// the enclosing boxes still hold.
void write_avc_config(ByteStream *s, QtMuxTrack *t) {
    const int64_t box = qt_box_start(s, "avcC");
    if (t->config_size > 6 && avc_write_config_record(s, t->config, t->config_size) < 0)
        log_message(nullptr, LogLevel::Error,
                    "track %d: the H.264 configuration lacks a sequence or picture parameter set\n", t->track_id);
    if (t->config_size <= 6)
        log_message(nullptr, LogLevel::Error, "track %d: H.264 without a configuration; players may not read it\n",
                    t->track_id);
    qt_box_end(s, box);
}

// Depth 8 and colour table id 0: the table follows (seed, flags, last
// index, then index and 16-bit red, green, blue per entry).
void write_colour_table(ByteStream *s, const QtMuxTrack *t) {
    // Starts as zeros, so entries that neither source fills come out black. A palette that arrived
    // in a packet takes precedence over the one in the extra data.
    uint32_t palette[256] = {};
    if (t->palette_known)
        std::memcpy(palette, t->palette, sizeof palette);
    else
        raw_palette_from_extra_data(t->codec, palette);
    bytestream_write_u16be(s, 8);
    bytestream_write_u16be(s, 0);
    bytestream_write_u32be(s, 0);
    bytestream_write_u16be(s, 0);
    bytestream_write_u16be(s, 255);
    for (unsigned i = 0; i < 256; i++) {
        bytestream_write_u16be(s, i);
        // Shifts 16, 8 and 0 pick red, green and blue; the top byte of the word is ignored.
        // Multiplying by 0x101 repeats the byte to fill 16 bits, so 0x80 becomes 0x8080 and 0xff
        // becomes 0xffff, full scale.
        for (int shift = 16; shift >= 0; shift -= 8) bytestream_write_u16be(s, ((palette[i] >> shift) & 0xff) * 0x101);
    }
}

// Writes the one entry of a video track: fixed fields first, then the boxes the codec needs, then
// the pixel shape. The fixed part must keep its length in both modes, because readers find the
// boxes after it by offset.
void write_video_entry(ByteStream *s, QtMuxTrack *t) {
    const CodecSession *cs = t->codec;
    const bool quicktime = t->mode == QtMuxMode::QuickTime;
    // The box is opened by hand since its type is a number and not a string; qt_box_end patches
    // the zero size below just as it does for qt_box_start.
    const int64_t entry = bytestream_tell(s);
    bytestream_write_u32be(s, 0);
    write_tag(s, t->tag);
    bytestream_write_u32be(s, 0);
    bytestream_write_u16be(s, 0);
    bytestream_write_u16be(s, 1);
    bytestream_write_u16be(s, 0);
    bytestream_write_u16be(s, 0);
    if (quicktime) {
        bytestream_write_chars(s, VENDOR_CODE);
        const bool raw = cs->codec_id == CodecIdentifier::RawVideo;
        bytestream_write_u32be(s, raw ? 0 : 512);
        bytestream_write_u32be(s, raw ? 1024 : 512);
    } else {
        // Twelve zero bytes stand in for the vendor code and the two words of the QuickTime
        // branch, so that width and height land at the same offset.
        bytestream_write_u32be(s, 0);
        bytestream_write_u32be(s, 0);
        bytestream_write_u32be(s, 0);
    }
    bytestream_write_u16be(s, unsigned(cs->width));
    bytestream_write_u16be(s, unsigned(cs->height));
    // Resolution in 16.16 fixed point: 72 dots an inch is 72 * 65536 = 0x480000, across and then
    // down.
    bytestream_write_u32be(s, 0x480000);
    bytestream_write_u32be(s, 0x480000);
    bytestream_write_u32be(s, 0);
    bytestream_write_u16be(s, 1);
    // A counted string in a fixed 32-byte field: one length byte and at most 31 characters, hence
    // the limit below. Outside QuickTime, or without a codec name, the field stays zero.
    uint8_t name[32] = {};
    if (quicktime && cs->codec && cs->codec->name) {
        const size_t n = strnlen(cs->codec->name, 31);
        name[0] = uint8_t(n);
        std::memcpy(name + 1, cs->codec->name, n);
    }
    bytestream_write_bytes(s, name, 32);
    // Both branches begin with a depth and a colour table id, 16 bits each; only the palette form
    // has a table after them, so the entry grows by 2056 bytes more there.
    if (raw_palette_stream(cs)) {
        write_colour_table(s, t);
    } else {
        bytestream_write_u16be(s, 24);
        bytestream_write_u16be(s, 0xffff);
    }

    switch (cs->codec_id) {
    case CodecIdentifier::Mpeg4Part2: qt_write_esds(s, t); break;
    case CodecIdentifier::H263:
        // 15 = 4 size + 4 type + 4 vendor + 3 single bytes. The size is written as a constant, so
        // a field added here has to change it too.
        bytestream_write_u32be(s, 15);
        bytestream_write_chars(s, "d263");
        bytestream_write_chars(s, VENDOR_CODE);
        bytestream_write_u8(s, 0);
        bytestream_write_u8(s, 10);
        bytestream_write_u8(s, 0);
        break;
    case CodecIdentifier::Svq3: {
        static const uint8_t header[5] = {0xe2, 0xc0, 0x21, 0x1d, 0xc0};
        // Declared 21 bytes; the four zero bytes after it stay in the entry.
        bytestream_write_u32be(s, 21);
        // The 21 covers size, type, the inner "SEQH" tag, its length word and the five header
        // bytes: 4 + 4 + 4 + 4 + 5.
        bytestream_write_chars(s, "SMI ");
        bytestream_write_chars(s, "SEQH");
        bytestream_write_u32be(s, 5);
        bytestream_write_bytes(s, header, 5);
        bytestream_write_u32be(s, 0);
        break;
    }
    case CodecIdentifier::H264: write_avc_config(s, t); break;
    default: break;
    }
    // Players take the shape of the pixels from here; square ones need none.
    const Ratio aspect = cs->pixel_aspect;
    // An unset ratio such as 0/1 fails the first tests and is treated like square pixels. Equal
    // terms count as square whatever their value, so 2/2 writes nothing.
    if (aspect.num > 0 && aspect.den > 0 && aspect.num != aspect.den) {
        bytestream_write_u32be(s, 16);
        bytestream_write_chars(s, "pasp");
        bytestream_write_u32be(s, uint32_t(aspect.num));
        bytestream_write_u32be(s, uint32_t(aspect.den));
    }
    // Measures from the entry's start to the current position, so the boxes added above are
    // included without any size arithmetic.
    qt_box_end(s, entry);
}

// Writes the one entry of a sound track. In QuickTime the codec configuration is wrapped in a
// "wave" box, in the other modes it follows the fixed fields directly.
void write_sound_entry(ByteStream *s, QtMuxTrack *t) {
    const CodecSession *cs = t->codec;
    const bool quicktime = t->mode == QtMuxMode::QuickTime;
    const int32_t id = cs->codec_id;
    const bool wide_pcm = id == CodecIdentifier::Pcm32Le || id == CodecIdentifier::Pcm24Le;
    // Version 1 adds four words after the rate. It is needed where the 16-bit size below can't
    // describe the data: variable-size packets, and 24 or 32-bit PCM, for which that field still
    // says 16.
    const int version = quicktime && (t->variable_audio || wide_pcm) ? 1 : 0;

    const int64_t entry = bytestream_tell(s);
    bytestream_write_u32be(s, 0);
    write_tag(s, t->tag);
    bytestream_write_u32be(s, 0);
    bytestream_write_u16be(s, 0);
    bytestream_write_u16be(s, 1);
    bytestream_write_u16be(s, unsigned(version));
    bytestream_write_u16be(s, 0);
    bytestream_write_u32be(s, 0);
    if (quicktime) {
        bytestream_write_u16be(s, unsigned(cs->channels));
        const bool bytes = id == CodecIdentifier::Pcm8Signed || id == CodecIdentifier::Pcm8Unsigned;
        bytestream_write_u16be(s, bytes ? 8 : 16);
        bytestream_write_u16be(s, t->variable_audio ? 0xfffe : 0);
    } else {
        // Readers take the channel count from here when the codec has no
        // configuration that states it (MP3): a mono track must not read as stereo.
        bytestream_write_u16be(s, cs->channels > 0 ? unsigned(cs->channels) : 2u);
        bytestream_write_u16be(s, 16);
        bytestream_write_u16be(s, 0);
    }
    bytestream_write_u16be(s, 0);
    // The 16.16 rate field cannot hold rates past 65535 Hz; the media
    // header's time scale carries the rate then.
    bytestream_write_u16be(s, t->time_scale <= 0xffff ? unsigned(t->time_scale) : 0);
    bytestream_write_u16be(s, 0);
    if (version == 1) {
        // Guards the division below against a session without a channel count.
        const int channels = cs->channels > 0 ? cs->channels : 1;
        int frame_size = cs->samples_per_frame > 0 ? cs->samples_per_frame : 1;
        // Bytes for one channel. For 24-bit stereo the sample size is 6, so the four words are 1,
        // 3, 6 and 2. Where the track's sample size is 0, as with codecs of longer frames, both
        // byte counts are 0.
        int packet_bytes = t->sample_size / channels;
        // MACE is read by its fixed packing: six samples a channel in two
        // bytes (3:1) or one (6:1).
        if (id == CodecIdentifier::Mace3 || id == CodecIdentifier::Mace6) {
            // Stereo at 3:1 gives the words 6, 2, 4 and 2; the track's own sample size plays no
            // part.
            frame_size = MACE_SAMPLES_PER_PACKET;
            packet_bytes = id == CodecIdentifier::Mace3 ? 2 : 1;
        }
        bytestream_write_u32be(s, uint32_t(frame_size));
        bytestream_write_u32be(s, uint32_t(packet_bytes));
        bytestream_write_u32be(s, uint32_t(packet_bytes * channels));
        bytestream_write_u32be(s, 2);
    }

    // MPEG audio in MP4 files is an MPEG-4 audio entry too.
    const bool aac = id == CodecIdentifier::Aac || (!quicktime && t->tag == codec_tag_make('m', 'p', '4', 'a'));
    const bool amr = id == CodecIdentifier::AmrNb;
    // Wide PCM comes here for its byte order, the other two for their decoder configuration.
    // Outside QuickTime wide PCM falls through both branches below and gets no extra box.
    if (quicktime && (wide_pcm || amr || aac)) {
        const int64_t wave = qt_box_start(s, "wave");
        // The original format goes first and repeats the entry's own code: 4 size + 4 type + 4
        // code = 12.
        bytestream_write_u32be(s, 12);
        bytestream_write_chars(s, "frma");
        write_tag(s, t->tag);
        if (wide_pcm) {
            bytestream_write_u32be(s, 10);
            bytestream_write_chars(s, "enda");
            // 1 says the samples are little-endian, which holds for both codecs that wide_pcm
            // admits.
            bytestream_write_u16be(s, 1);
        } else if (amr) {
            qt_write_amr_config(s, t);
        } else {
            bytestream_write_u32be(s, 12);
            bytestream_write_chars(s, "mp4a");
            bytestream_write_u32be(s, 0);
            qt_write_esds(s, t);
        }
        // An empty box with type 0 ends the list inside "wave".
        bytestream_write_u32be(s, 8);
        bytestream_write_u32be(s, 0);
        qt_box_end(s, wave);
    } else if (aac) {
        qt_write_esds(s, t);
    } else if (amr) {
        qt_write_amr_config(s, t);
    }
    qt_box_end(s, entry);
}

// Validates UTF-8 and counts its characters; -1 when it is not valid or
// holds a character past 16 bits.
int utf8_units(const char *text, size_t length) {
    // Counts 16-bit units, which equals characters here because four-byte sequences are refused.
    // The count sizes the PSP texts before anything is written.
    int count = 0;
    for (size_t i = 0; i < length;) {
        const uint8_t lead = uint8_t(text[i]);
        int extra = 0;
        uint32_t c = lead;
        if (lead < 0x80) {
            extra = 0;
        } else if ((lead & 0xe0) == 0xc0) {
            extra = 1;
            c = lead & 0x1f;
        } else if ((lead & 0xf0) == 0xe0) {
            extra = 2;
            c = lead & 0x0f;
        } else {
            // Reached by a stray continuation byte as well as by the lead of a four-byte sequence,
            // whose character would need two 16-bit units.
            return -1;
        }
        // Stops a sequence cut off by the end of the text, for instance a title truncated in its
        // array, before the loop reads past length.
        if (i + 1 + size_t(extra) > length) return -1;
        for (int k = 1; k <= extra; k++) {
            const uint8_t b = uint8_t(text[i + size_t(k)]);
            if (b < 0x80 || b > 0xbf) return -1;
            c = c << 6 | (b & 0x3f);
        }
        (void)c;
        i += 1 + size_t(extra);
        count++;
    }
    return count;
}

// Checks nothing: the text must have passed utf8_units with the same length, or the inner loop
// could read past the end. Both step through the text alike, so exactly the counted units are
// written. The bytes e2 82 ac become the single unit 0x20ac.
void write_utf16_units(ByteStream *s, const char *text, size_t length) {
    for (size_t i = 0; i < length;) {
        const uint8_t lead = uint8_t(text[i]);
        uint32_t c = lead;
        int extra = 0;
        if ((lead & 0xe0) == 0xc0) {
            extra = 1;
            c = lead & 0x1f;
        } else if ((lead & 0xf0) == 0xe0) {
            extra = 2;
            c = lead & 0x0f;
        }
        for (int k = 1; k <= extra; k++) c = c << 6 | (uint8_t(text[i + size_t(k)]) & 0x3f);
        bytestream_write_u16be(s, c);
        i += 1 + size_t(extra);
    }
}

// A PSP text entry; returns its size.
int write_psp_text(ByteStream *s, const char *text, size_t length, int units, uint32_t type, unsigned language) {
    // The 10 is size, type, language and one more field (2 + 4 + 2 + 2), and the extra unit is the
    // closing zero. The 11 characters of IDENTIFICATION give 12 * 2 + 10 = 34.
    const int size = (units + 1) * 2 + 10;
    bytestream_write_u16be(s, unsigned(size));
    bytestream_write_u32be(s, type);
    bytestream_write_u16be(s, language);
    bytestream_write_u16be(s, 1);
    write_utf16_units(s, text, length);
    bytestream_write_u16be(s, 0);
    return size;
}

// The four-character code and the three shared words make up the 16 bytes of the "uuid" box's
// identifier, so callers count 24 bytes for the whole header.
void write_psp_identifier(ByteStream *s, const char *code) {
    bytestream_write_chars(s, code);
    for (uint32_t w : PSP_IDENTIFIER_WORDS) bytestream_write_u32be(s, w);
}

// Only the first track's session decides for the file; a null session there counts as not
// bit-exact.
bool bit_exact(const QtMuxState *q) {
    const CodecSession *first = q->tracks[0].codec;
    return first && (first->flags & CodecFlag::BitExact);
}

}  // namespace

int64_t qt_write_sample_descriptions(ByteStream *s, QtMuxTrack *t) {
    const int64_t box = qt_box_start(s, "stsd");
    bytestream_write_u32be(s, 0);
    const int32_t type = t->codec->media_type;
    const bool described = type == MediaType::Video || type == MediaType::Audio;
    // The count has to match what is written below: a track that is neither video nor audio gets a
    // table of no entries, 16 bytes in all.
    bytestream_write_u32be(s, described ? 1 : 0);
    if (type == MediaType::Video)
        write_video_entry(s, t);
    else if (type == MediaType::Audio)
        write_sound_entry(s, t);
    return qt_box_end(s, box);
}

// Nested descriptors state their length before their body, so the sizes are worked out from the
// inside out. With a 2-byte configuration d is 4, the decoder part has a body of 17 and takes 19
// bytes, and the outer length is 3 + 19 + 3 = 25.
int64_t qt_write_esds(ByteStream *s, QtMuxTrack *t) {
    const CodecSession *cs = t->codec;
    const uint32_t k = t->config_size > 0 ? uint32_t(t->config_size) : 0;
    // Stays 0 without a configuration, which leaves out the header as well as the body; the test
    // before descriptor 5 has to agree with this.
    const uint32_t d = k > 0 ? descriptor_size(k) : 0;
    const int64_t box = qt_box_start(s, "esds");
    bytestream_write_u32be(s, 0);

    write_descriptor(s, 3, 3 + descriptor_size(13 + d) + descriptor_size(1));
    bytestream_write_u16be(s, unsigned(t->track_id));
    bytestream_write_u8(s, 0);

    // The fixed 13 bytes are two single bytes, a 3-byte buffer size and two 4-byte rates; the
    // configuration's descriptor nests after them.
    write_descriptor(s, 4, 13 + d);
    uint32_t object_type = codec_tag_find_tag(mp4_object_type_tags, cs->codec_id);
    // MPEG audio of the half rates is MPEG-2 audio, which has its own type.
    const bool mpeg_audio = cs->codec_id == CodecIdentifier::Mp2 || cs->codec_id == CodecIdentifier::Mp3;
    // 24000 Hz turns into 0x69, while 32000 and 44100 keep the table's value, as does an unknown
    // rate of 0.
    if (mpeg_audio && cs->sample_rate > 0 && cs->sample_rate < 32000) object_type = 0x69;
    bytestream_write_u8(s, object_type);
    bytestream_write_u8(s, cs->media_type == MediaType::Audio ? 0x15 : 0x11);
    const uint32_t buffer = uint32_t(cs->rate_buffer_size);
    // The buffer size is kept in bits and stored as 24 bits of bytes: shifting by 3 divides by 8,
    // by 19 also drops the low 16 bits. 1835008 bits are 229376 bytes, 0x038000, written as 0x03
    // and 0x8000.
    bytestream_write_u8(s, buffer >> 19);
    bytestream_write_u16be(s, (buffer >> 3) & 0xffff);
    // Takes the larger of the two, so a session with only an average rate still states a maximum.
    const int32_t max_rate = cs->bit_rate > cs->max_bit_rate ? cs->bit_rate : cs->max_bit_rate;
    bytestream_write_u32be(s, uint32_t(max_rate));
    const bool constant = cs->max_bit_rate == cs->min_bit_rate && cs->min_bit_rate != 0;
    // An average is stated only when minimum and maximum agree and aren't zero; otherwise 0 is
    // written, even if bit_rate is set.
    bytestream_write_u32be(s, constant ? uint32_t(cs->max_bit_rate) : 0);

    if (k > 0) {
        write_descriptor(s, 5, k);
        bytestream_write_bytes(s, t->config, int(k));
    }
    write_descriptor(s, 6, 1);
    bytestream_write_u8(s, 2);
    return qt_box_end(s, box);
}

int64_t qt_write_amr_config(ByteStream *s, QtMuxTrack *t) {
    // 17 = 4 size + 4 type + 4 vendor + 1 + 2 + 1 + 1, the value that is also returned. Only the
    // box type differs between the modes.
    bytestream_write_u32be(s, 17);
    bytestream_write_chars(s, t->mode == QtMuxMode::QuickTime ? "samr" : "damr");
    bytestream_write_chars(s, VENDOR_CODE);
    bytestream_write_u8(s, 0);
    bytestream_write_u16be(s, 0x81ff);
    bytestream_write_u8(s, 0);
    bytestream_write_u8(s, 1);
    return 17;
}

int64_t qt_write_handler(ByteStream *s, QtMuxTrack *t) {
    const int64_t box = qt_box_start(s, "hdlr");
    bytestream_write_u32be(s, 0);
    const char *subtype;
    const char *name;
    // The data handler has no track to ask for its mode, so it carries "dhlr" in MP4 files too.
    if (!t) {
        bytestream_write_chars(s, "dhlr");
        subtype = "url ";
        name = "DataHandler";
    } else {
        if (t->mode == QtMuxMode::QuickTime)
            bytestream_write_chars(s, "mhlr");
        else
            bytestream_write_u32be(s, 0);
        const bool video = t->codec->media_type == MediaType::Video;
        subtype = video ? "vide" : "soun";
        name = video ? "VideoHandler" : "SoundHandler";
    }
    bytestream_write_chars(s, subtype);
    bytestream_write_u32be(s, 0);
    bytestream_write_u32be(s, 0);
    bytestream_write_u32be(s, 0);
    // The name is a counted string: a length byte, then the characters with no closing zero.
    bytestream_write_u8(s, unsigned(std::strlen(name)));
    bytestream_write_chars(s, name);
    return qt_box_end(s, box);
}

int64_t qt_write_text_item(ByteStream *s, const char *type, const char *text, int item_form) {
    // Writing nothing for an absent text lets callers list all their texts without testing each
    // one.
    if (!text || !text[0]) return 0;
    const size_t length = std::strlen(text);
    const int64_t box = qt_box_start(s, type);
    // "Demo" takes 28 bytes in the item form (8 for the outer box, 8 for "data", two words, 4
    // characters) and 16 in the other, where a 16-bit length and a zero word precede the text.
    if (item_form) {
        const int64_t data = qt_box_start(s, "data");
        bytestream_write_u32be(s, 1);
        bytestream_write_u32be(s, 0);
        bytestream_write_bytes(s, reinterpret_cast<const uint8_t *>(text), int(length));
        qt_box_end(s, data);
    } else {
        bytestream_write_u16be(s, unsigned(length));
        bytestream_write_u16be(s, 0);
        bytestream_write_bytes(s, reinterpret_cast<const uint8_t *>(text), int(length));
    }
    return qt_box_end(s, box);
}

int64_t qt_write_user_data(ByteStream *s, QtMuxState *q, Container *c) {
    // Texts of the Container are fixed arrays; cut them at their size.
    char title[sizeof c->title], author[sizeof c->author], album[sizeof c->album], comment[sizeof c->comment],
        genre[sizeof c->genre];
    std::snprintf(title, sizeof title, "%.*s", int(sizeof c->title - 1), c->title);
    std::snprintf(author, sizeof author, "%.*s", int(sizeof c->author - 1), c->author);
    std::snprintf(album, sizeof album, "%.*s", int(sizeof c->album - 1), c->album);
    std::snprintf(comment, sizeof comment, "%.*s", int(sizeof c->comment - 1), c->comment);
    std::snprintf(genre, sizeof genre, "%.*s", int(sizeof c->genre - 1), c->genre);
    char year[8] = "";
    // Reduced to four digits to fit the field: 33 gives "0033", 12024 gives "2024" and a negative
    // remainder gives "0000". Year 0 leaves the text empty, so no date item is written.
    if (c->year) std::snprintf(year, sizeof year, "%.4d", c->year % 10000 < 0 ? 0 : c->year % 10000);
    const char *encoder = bit_exact(q) ? nullptr : IDENTIFICATION;

    // The box is written even when nothing goes into it, as 8 bytes.
    const int64_t box = qt_box_start(s, "udta");
    // The encoder text isn't tested here, so it never brings about a metadata box by itself; it
    // only joins one that has other content.
    if (title[0] || author[0] || album[0] || c->year || comment[0] || genre[0] || c->track) {
        const int64_t meta = qt_box_start(s, "meta");
        bytestream_write_u32be(s, 0);
        const int64_t hdlr = qt_box_start(s, "hdlr");
        bytestream_write_u32be(s, 0);
        bytestream_write_u32be(s, 0);
        bytestream_write_chars(s, "mdir");
        bytestream_write_chars(s, "appl");
        bytestream_write_u32be(s, 0);
        bytestream_write_u32be(s, 0);
        bytestream_write_u16be(s, 0);
        qt_box_end(s, hdlr);
        const int64_t ilst = qt_box_start(s, "ilst");
        // The octal escape matters: it ends after three digits, while a hexadecimal one would take
        // the "a" of names like "alb" as another digit.
        qt_write_text_item(s, "\251nam", title, 1);
        qt_write_text_item(s, "\251ART", author, 1);
        qt_write_text_item(s, "\251wrt", author, 1);
        qt_write_text_item(s, "\251alb", album, 1);
        qt_write_text_item(s, "\251day", year, 1);
        qt_write_text_item(s, "\251too", encoder, 1);
        qt_write_text_item(s, "\251cmt", comment, 1);
        qt_write_text_item(s, "\251gen", genre, 1);
        if (c->track) {
            const int64_t trkn = qt_box_start(s, "trkn");
            const int64_t data = qt_box_start(s, "data");
            bytestream_write_u32be(s, 0);
            bytestream_write_u32be(s, 0);
            bytestream_write_u16be(s, 0);
            // Only the low 16 bits of the track number fit; the zero after it leaves the total
            // unstated.
            bytestream_write_u16be(s, unsigned(c->track) & 0xffff);
            bytestream_write_u16be(s, 0);
            bytestream_write_u16be(s, 0);
            qt_box_end(s, data);
            qt_box_end(s, trkn);
        }
        qt_box_end(s, ilst);
        qt_box_end(s, meta);
    }
    if (q->mode == QtMuxMode::QuickTime) {
        // Only tracks that received packets count, so an announced but empty AAC or MPEG-4 track
        // doesn't raise the stated requirement.
        bool mpeg4 = false;
        for (int i = 0; i < q->track_count && i < CONTAINER_MAX_STREAMS; i++) {
            const QtMuxTrack &t = q->tracks[i];
            if (t.entry_count > 0 && t.codec &&
                (t.codec->codec_id == CodecIdentifier::Aac || t.codec->codec_id == CodecIdentifier::Mpeg4Part2))
                mpeg4 = true;
        }
        if (mpeg4) qt_write_text_item(s, "\251req", REQUIREMENT_TEXT, 0);
        // The QuickTime texts repeat the item list in the older form and under partly different
        // types. They don't depend on the test above, so the encoder text can appear here alone.
        qt_write_text_item(s, "\251nam", title, 0);
        qt_write_text_item(s, "\251aut", author, 0);
        qt_write_text_item(s, "\251alb", album, 0);
        qt_write_text_item(s, "\251day", year, 0);
        qt_write_text_item(s, "\251enc", encoder, 0);
        qt_write_text_item(s, "\251des", comment, 0);
        qt_write_text_item(s, "\251gen", genre, 0);
    }
    return qt_box_end(s, box);
}

// Needs the video stream at index 0 and the audio stream at index 1, both with a session; neither
// is checked here.
void qt_write_psp_profile(ByteStream *s, Container *c) {
    const CodecSession *video = c->streams[0]->codec_session;
    const CodecSession *audio = c->streams[1]->codec_session;
    const int32_t audio_kbps = audio->bit_rate / 1000;
    int32_t video_kbps = video->bit_rate / 1000;
    // Audio and video share a budget of 800 kbit/s: with 128 for audio, a 768 kbit/s video is
    // stated as 672.
    if (video_kbps > 800 - audio_kbps) video_kbps = 800 - audio_kbps;
    uint32_t frame_rate = 0;
    // Frames a second in 16.16: a time base of 1001/30000 gives 30000 * 65536 / 1001 = 1964115,
    // about 29.97. The product is taken in 64 bits because denominators from 32768 up would
    // overflow 32. A zero numerator leaves the rate at 0.
    if (video->time_base.num > 0) frame_rate = uint32_t(int64_t{video->time_base.den} * 0x10000 / video->time_base.num);

    // All sizes here are constants: 32 bytes of header and the parts of 20, 44 and 52 make 148. A
    // field added to one part changes its size and this one.
    bytestream_write_u32be(s, 148);
    bytestream_write_chars(s, "uuid");
    write_psp_identifier(s, "PROF");
    bytestream_write_u32be(s, 0);
    bytestream_write_u32be(s, 3);

    bytestream_write_u32be(s, 20);
    bytestream_write_chars(s, "FPRF");
    write_zeros(s, 12);

    bytestream_write_u32be(s, 44);
    bytestream_write_chars(s, "APRF");
    bytestream_write_u32be(s, 0);
    bytestream_write_u32be(s, 2);
    bytestream_write_chars(s, "mp4a");
    bytestream_write_u32be(s, 0x20f);
    bytestream_write_u32be(s, 0);
    bytestream_write_u32be(s, uint32_t(audio_kbps));
    bytestream_write_u32be(s, uint32_t(audio_kbps));
    bytestream_write_u32be(s, uint32_t(audio->sample_rate));
    bytestream_write_u32be(s, uint32_t(audio->channels));

    bytestream_write_u32be(s, 52);
    bytestream_write_chars(s, "VPRF");
    bytestream_write_u32be(s, 0);
    bytestream_write_u32be(s, 1);
    if (video->codec_id == CodecIdentifier::H264) {
        bytestream_write_chars(s, "avc1");
        bytestream_write_u16be(s, 0x014d);
        bytestream_write_u16be(s, 0x0015);
    } else {
        bytestream_write_chars(s, "mp4v");
        // Both codec branches write the same 8 bytes, so the 52 of this part holds for either.
        bytestream_write_u16be(s, 0x0000);
        bytestream_write_u16be(s, 0x0103);
    }
    bytestream_write_u32be(s, 0);
    bytestream_write_u32be(s, uint32_t(video_kbps));
    bytestream_write_u32be(s, uint32_t(video_kbps));
    bytestream_write_u32be(s, frame_rate);
    bytestream_write_u32be(s, frame_rate);
    bytestream_write_u16be(s, unsigned(video->width));
    bytestream_write_u16be(s, unsigned(video->height));
    bytestream_write_u32be(s, 0x00010001);
}

int64_t qt_write_psp_track_profile(ByteStream *s) {
    // 24 bytes of header and the inner 28 make 52; nothing in this box depends on the track.
    bytestream_write_u32be(s, 52);
    bytestream_write_chars(s, "uuid");
    write_psp_identifier(s, "USMT");
    bytestream_write_u32be(s, 28);
    bytestream_write_chars(s, "MTDT");
    bytestream_write_u32be(s, 0x00010012);
    bytestream_write_u32be(s, 10);
    bytestream_write_u32be(s, 0x55c40000);
    bytestream_write_u32be(s, 1);
    bytestream_write_u32be(s, 0);
    return 52;
}

int64_t qt_write_psp_metadata(ByteStream *s, Container *c) {
    const size_t title_length = strnlen(c->title, sizeof c->title - 1);
    // The title decides whether the box exists; the identification and the date are not written on
    // their own.
    if (title_length == 0) return 0;
    const size_t id_length = std::strlen(IDENTIFICATION), date_length = std::strlen(PSP_DATE_TEXT);
    // All three texts are measured before the first byte goes out, so giving up needs no rewinding
    // of the stream.
    const int title_units = utf8_units(c->title, title_length);
    const int id_units = utf8_units(IDENTIFICATION, id_length);
    const int date_units = utf8_units(PSP_DATE_TEXT, date_length);
    // A text that cannot be written drops the whole box: the sizes of a
    // half-written one would not hold.
    if (title_units < 0 || id_units < 0 || date_units < 0) {
        log_message(c, LogLevel::Error, "the title is not valid UTF-8 text; the PSP metadata is left out\n");
        return 0;
    }
    const int64_t start = bytestream_tell(s);
    bytestream_write_u32be(s, 0);
    bytestream_write_chars(s, "uuid");
    write_psp_identifier(s, "USMT");
    const int64_t meta = bytestream_tell(s);
    bytestream_write_u32be(s, 0);
    bytestream_write_chars(s, "MTDT");
    // Four entries: the 12-byte one written next, whose size includes its own two bytes, and the
    // three texts.
    bytestream_write_u16be(s, 4);
    bytestream_write_u16be(s, 12);
    bytestream_write_u32be(s, 11);
    bytestream_write_u16be(s, 0x55c4);
    bytestream_write_u16be(s, 0);
    bytestream_write_u16be(s, 0x21c);
    int texts = write_psp_text(s, IDENTIFICATION, id_length, id_units, 4, 0x15c7);
    texts += write_psp_text(s, c->title, title_length, title_units, 1, 0x15c7);
    texts += write_psp_text(s, PSP_DATE_TEXT, date_length, date_units, 3, 0x55c4);
    const int64_t end = bytestream_tell(s);
    bytestream_seek(s, start, 0);
    // 46 is the 24-byte outer header plus the 22 bytes from the inner size to the first text. A
    // five-character title gives texts of 34 + 22 + 50 = 106, so the sizes are 152 and 128.
    bytestream_write_u32be(s, uint32_t(texts + 46));
    bytestream_seek(s, meta, 0);
    bytestream_write_u32be(s, uint32_t(texts + 22));
    // Back to the end, or the next box would overwrite this one from the inner type onwards.
    bytestream_seek(s, end, 0);
    return end - start;
}
