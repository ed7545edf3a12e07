// MXF (SMPTE 377M): KLV items; the header metadata's packages, tracks,
// sequences, clips and descriptors are resolved into streams, then every
// essence element is one packet. Encrypted triplets (SMPTE 429-6) are
// decrypted with AES-128 CBC when a key is given (-decryption_key).
#include <cstdio>
#include <cstring>
#include <array>
#include <memory>
#include <vector>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "container/bytestream.h"
#include "container/seek.h"
#include "formats/game_formats.h"
#include "util/aes.h"
#include "util/byte_order.h"
#include "util/log.h"
#include "util/mathematics.h"
#include "util/memory.h"

namespace {

using Uid = std::array<uint8_t, 16>;

// The last two key bytes are left out because they differ between partitions; the probe and the
// header search both compare these 14 bytes exactly.
constexpr uint8_t HEADER_PARTITION_PREFIX[14] = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x05, 0x01, 0x01,
                                                 0x0D, 0x01, 0x02, 0x01, 0x01, 0x02};
// Twelve bytes, not sixteen: the last four bytes of an essence key are the track number, which
// mxf_stream_for compares on its own.
constexpr uint8_t ESSENCE_ELEMENT_PREFIX[12] = {0x06, 0x0E, 0x2B, 0x34, 0x01, 0x02, 0x01, 0x01, 0x0D, 0x01, 0x03, 0x01};
constexpr uint8_t ENCRYPTED_TRIPLET[16] = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x04, 0x01, 0x07,
                                           0x0D, 0x01, 0x03, 0x01, 0x02, 0x7E, 0x01, 0x00};
constexpr uint8_t ENCRYPTED_CONTAINER[16] = {0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x07,
                                             0x0D, 0x01, 0x03, 0x01, 0x02, 0x0B, 0x01, 0x00};
// What the check block of an encrypted triplet must decrypt to when the key is right.
constexpr uint8_t CHECK_VALUE[16] = {'C', 'H', 'U', 'K', 'C', 'H', 'U', 'K', 'C', 'H', 'U', 'K', 'C', 'H', 'U', 'K'};
// Structural and descriptive sets: this prefix, then the set's own byte.
constexpr uint8_t SET_PREFIX[14] = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x53, 0x01, 0x01, 0x0D, 0x01, 0x01, 0x01, 0x01, 0x01};
constexpr uint8_t CRYPTO_CONTEXT_KEY[16] = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x53, 0x01, 0x01,
                                            0x0D, 0x01, 0x04, 0x01, 0x02, 0x02, 0x00, 0x00};
// A reference count at or above this is refused before any entry is read.
constexpr uint32_t MXF_MAX_REFERENCES = 0x0FFFFFFF;
constexpr int64_t D10_AES3_MAX = 61444;  // 4 + 8 channels x 4 bytes x 1920 samples

// The first value is 0, so mxf_set_kind can return a kind as an int and keep -1 for a key that
// names no set.
enum MxfSetKind {
    MxfContentStorage,
    MxfMaterialPackage,
    MxfSourcePackage,
    MxfTrack,
    MxfSequence,
    MxfSourceClip,
    MxfMultipleDescriptor,
    MxfDescriptor,
    MxfCryptoContext,
};

// Byte 14 tells the sets under SET_PREFIX apart; several descriptor types share one kind because
// they are read by the same tags.
struct SetKey {
    uint8_t byte14;
    MxfSetKind kind;
};
constexpr SetKey SET_KEYS[] = {
    {0x18, MxfContentStorage}, {0x36, MxfMaterialPackage}, {0x37, MxfSourcePackage}, {0x3B, MxfTrack},
    {0x3A, MxfTrack},  // static track
    {0x0F, MxfSequence},       {0x11, MxfSourceClip},      {0x44, MxfMultipleDescriptor},
    {0x42, MxfDescriptor},  // generic sound
    {0x28, MxfDescriptor},  // CDCI picture
    {0x29, MxfDescriptor},  // RGBA picture
    {0x51, MxfDescriptor},  // MPEG-2 video
    {0x48, MxfDescriptor},  // wave audio
    {0x47, MxfDescriptor},  // AES3 audio
    {0x27, MxfDescriptor},  // generic picture
};

// One flat record serves every kind of set. The kind decides which fields mxf_read_tag fills; the
// others keep their defaults, so code that uses a set first has to look it up by its kind.
struct MxfSet {
    MxfSetKind kind;
    Uid uid{};
    std::vector<Uid> references;  // tracks, components, sub-descriptors
    Uid package_uid{};            // source package; source clip: the package it names
    Uid descriptor{};
    Uid sequence{};
    // These tell a reference that was read from the all-zero default. Without them, a set that
    // states no uid of its own could match a reference that was never given.
    bool has_descriptor = false, has_sequence = false;
    uint32_t track_id = 0;
    // Kept as raw bytes, because they are compared with the last four bytes of an essence key and
    // not used as a number.
    uint8_t track_number[4] = {};
    // Either part at zero or below leaves the stream's time unit as container_add_stream made it.
    Ratio edit_rate{0, 0};
    Uid data_definition{};
    // -1 means that no duration was stated; mxf_add_track then leaves the stream's duration alone.
    int64_t duration = -1;
    uint32_t source_track_id = 0;
    int64_t start = 0;
    Uid container_label{}, coding_label{};
    // Picks one sub-descriptor out of a multiple descriptor; a package's single descriptor is
    // taken without looking at it.
    uint32_t linked_track_id = 0;
    int width = 0, height = 0, channels = 0, bits = 0;
    Ratio aspect{0, 0}, sample_rate{0, 0};
    std::vector<uint8_t> extra;
    Uid context_uid{}, source_container{};
};

// The vector owns each set through its own pointer, so a set keeps its address while the vector
// grows. That matters because every stream's format_state points at a source track in it, and the
// sets must therefore live as long as packets are read.
struct MxfDemuxState {
    std::vector<Uid> *packages;
    std::vector<std::unique_ptr<MxfSet>> *sets;
    AesContext *aes;
};

// position is the offset of the key's first byte. After mxf_read_klv the stream stands on the
// first byte of the value, which is length bytes long.
struct Klv {
    int64_t position;
    uint8_t key[16];
    int64_t length;
};

// Compares the first n bytes except byte 7. With n = 13, bytes 0 to 6 and 8 to 12 must agree, and
// whatever follows in either label is ignored.
bool same_label(const uint8_t *a, const uint8_t *b, int n) {
    for (int i = 0; i < n; i++)
        if (i != 7 && a[i] != b[i]) return false;  // byte 7 is the label's version
    return true;
}

// The prefix is searched through the buffer and not expected at offset 0, since mxf_read_header
// also accepts other bytes ahead of the header partition.
int mxf_demuxer_probe(const ProbeBuffer *probe) {
    if (!probe->data || probe->size < 14) return 0;
    for (int i = 0; i + 14 < probe->size; i++)
        if (std::memcmp(probe->data + i, HEADER_PARTITION_PREFIX, 14) == 0) return 100;
    return 0;
}

// A first byte below 0x80 is the length itself. Otherwise its low seven bits count the big-endian
// bytes that follow: 83 00 01 00 gives 256. The result is -1 at the end of input, for more than
// eight length bytes, or for a value that does not fit a signed 64-bit integer, so callers need to
// test just for a negative number.
int64_t mxf_read_ber(ByteStream *s) {
    const int first = bytestream_read_u8_or_eof(s);
    if (first < 0) return -1;
    if (first < 0x80) return first;
    const int n = first & 0x7F;
    if (n > 8) return -1;
    uint64_t v = 0;
    for (int i = 0; i < n; i++) {
        const int b = bytestream_read_u8_or_eof(s);
        if (b < 0) return -1;
        v = v << 8 | uint64_t(b);
    }
    return v > uint64_t(INT64_MAX) ? -1 : int64_t(v);
}

// Finds the next key by its first four bytes and reads its length.
int mxf_read_klv(Klv *klv, ByteStream *s) {
    // The window holds the last four bytes read, so a key is found at any byte offset. Stray bytes
    // between items are passed over, and reading can resume after a seek that landed inside an
    // item.
    uint32_t window = 0;
    for (;;) {
        const int b = bytestream_read_u8_or_eof(s);
        if (b < 0) return -1;
        window = window << 8 | uint32_t(b);
        if (window == 0x060E2B34) break;
    }
    // The stream is four bytes past the key's start once the window matches.
    klv->position = bytestream_tell(s) - 4;
    klv->key[0] = 0x06, klv->key[1] = 0x0E, klv->key[2] = 0x2B, klv->key[3] = 0x34;
    if (bytestream_read_bytes(s, klv->key + 4, 12) != 12) return -1;
    klv->length = mxf_read_ber(s);
    return klv->length < 0 ? -1 : 0;
}

bool read_uid(ByteStream *s, Uid *uid) { return bytestream_read_bytes(s, uid->data(), 16) == 16; }

// A count, an item size and then 16-byte uids. The list is cleared first, so a repeated tag
// replaces the earlier entries. A count that is too large or a list cut short gives -1, which
// mxf_read_tag passes on and which ends the open.
int read_references(ByteStream *s, std::vector<Uid> *out) {
    const uint32_t count = bytestream_read_u32be(s);
    // This is the item size; it is skipped because entries are read as 16 bytes each.
    bytestream_skip(s, 4);
    if (count >= MXF_MAX_REFERENCES) return -1;
    out->clear();
    for (uint32_t i = 0; i < count; i++) {
        Uid u;
        if (!read_uid(s, &u)) return -1;  // the list grows only with bytes that are there
        out->push_back(u);
    }
    return 0;
}

// Two separate statements fix the order of the reads, numerator first; as arguments of one call
// their order would not be guaranteed. Zero or negative parts are passed through, so a user has to
// check them before dividing.
Ratio read_ratio(ByteStream *s) {
    const int32_t num = int32_t(bytestream_read_u32be(s));
    const int32_t den = int32_t(bytestream_read_u32be(s));
    return Ratio{num, den};
}

// Stores one tag's value in the set. The kind is switched on first because a tag is looked up
// within its own kind of set. A case may leave bytes unread or ignore the tag, since mxf_read_set
// moves to the tag's end afterwards. Only a bad reference list returns -1.
int mxf_read_tag(MxfDemuxState *st, MxfSet *set, ByteStream *s, int tag, int size) {
    switch (set->kind) {
        case MxfContentStorage:
            // The package list goes straight into the shared state, not into this set, and
            // find_package later walks it.
            if (tag == 0x1901) return read_references(s, st->packages);
            return 0;
        case MxfMaterialPackage:
        case MxfSourcePackage:
            if (tag == 0x4403) return read_references(s, &set->references);
            if (tag == 0x4401 && size >= 32) {
                // The package identifier takes 32 bytes and just its second half is kept. The
                // source clip below skips the same half, so that the two values can be compared in
                // find_package.
                bytestream_skip(s, 16);
                read_uid(s, &set->package_uid);
            }
            if (tag == 0x4701 && size >= 16) set->has_descriptor = read_uid(s, &set->descriptor);
            return 0;
        case MxfTrack:
            if (tag == 0x4801) set->track_id = bytestream_read_u32be(s);
            if (tag == 0x4803 && size >= 16) set->has_sequence = read_uid(s, &set->sequence);
            if (tag == 0x4804 && size >= 4) bytestream_read_bytes(s, set->track_number, 4);
            if (tag == 0x4B01 && size >= 8) set->edit_rate = read_ratio(s);
            return 0;
        case MxfSequence:
            if (tag == 0x0201 && size >= 16) read_uid(s, &set->data_definition);
            if (tag == 0x0202) set->duration = int64_t(bytestream_read_u64be(s));
            if (tag == 0x1001) return read_references(s, &set->references);
            return 0;
        case MxfSourceClip:
            if (tag == 0x0202) set->duration = int64_t(bytestream_read_u64be(s));
            if (tag == 0x1101 && size >= 32) {
                bytestream_skip(s, 16);
                read_uid(s, &set->package_uid);
            }
            if (tag == 0x1102) set->source_track_id = bytestream_read_u32be(s);
            if (tag == 0x1201) set->start = int64_t(bytestream_read_u64be(s));
            return 0;
        // Both kinds read the same tags. The references are what a multiple descriptor is used
        // for; the remaining fields matter for a descriptor that mxf_describe receives.
        case MxfMultipleDescriptor:
        case MxfDescriptor:
            switch (tag) {
                case 0x3F01: return read_references(s, &set->references);
                case 0x3004: read_uid(s, &set->container_label); break;
                case 0x3006: set->linked_track_id = bytestream_read_u32be(s); break;
                // The picture and the sound coding tag fill the same field, as one table serves
                // both when the codec is looked up.
                case 0x3201:
                case 0x3D06: read_uid(s, &set->coding_label); break;
                // The mask keeps the value within 0 to 65535, so the conversion to int cannot turn
                // negative.
                case 0x3203: set->width = int(bytestream_read_u32be(s) & 0xFFFF); break;
                case 0x3202: set->height = int(bytestream_read_u32be(s) & 0xFFFF); break;
                case 0x320E: set->aspect = read_ratio(s); break;
                case 0x3D03: set->sample_rate = read_ratio(s); break;
                case 0x3D07: set->channels = int(bytestream_read_u32be(s) & 0xFFFF); break;
                case 0x3D01: set->bits = int(bytestream_read_u32be(s) & 0xFF); break;
                case 0x3401:
                    // The pixel layout is a run of pairs, a component code and its depth, ended by
                    // code 0 or by the tag's size. The depths of R, G and B are added up: R 8, G
                    // 8, B 8 gives 24 bits. Other components, such as alpha, do not count.
                    for (int i = 0; i + 2 <= size; i += 2) {
                        const int code = bytestream_read_u8_or_eof(s), depth = bytestream_read_u8_or_eof(s);
                        if (code <= 0) break;
                        if (code == 'R' || code == 'G' || code == 'B') set->bits += depth;
                    }
                    break;
                case 0x8201:
                    set->extra.resize(size_t(size));
                    // Codec data that is cut short is dropped whole, so mxf_describe sees either
                    // the complete bytes or an empty vector.
                    if (bytestream_read_bytes(s, set->extra.data(), size) != size) set->extra.clear();
                    break;
                default: break;
            }
            return 0;
        case MxfCryptoContext:
            if (tag == 0xFFFE) read_uid(s, &set->context_uid);
            if (tag == 0xFFFD) read_uid(s, &set->source_container);
            return 0;
    }
    return 0;
}

// The crypto context is tested first because its key departs from SET_PREFIX at byte 10 and would
// be turned down below. Any key that is not a known set gives -1, and the header loop then steps
// over the item by its length.
int mxf_set_kind(const uint8_t key[16]) {
    if (std::memcmp(key, CRYPTO_CONTEXT_KEY, 16) == 0) return MxfCryptoContext;
    if (!same_label(key, SET_PREFIX, 14) || key[15] != 0) return -1;
    for (const SetKey &k : SET_KEYS)
        if (k.byte14 == key[14]) return k.kind;
    return -1;
}

// Walks the set's local tags, each a 16-bit tag, a 16-bit size and a value. The set is stored once
// its whole walk has succeeded; a failure returns -1 and the partly filled set is freed with its
// unique_ptr.
int mxf_read_set(Container *c, MxfDemuxState *st, MxfSetKind kind, int64_t length) {
    ByteStream *s = &c->byte_stream;
    auto set = std::make_unique<MxfSet>();
    set->kind = kind;
    const int64_t end = bytestream_tell(s) + length;
    // More than four bytes must remain, since a tag and its size take four and a value needs at
    // least one more.
    while (bytestream_tell(s) + 4 < end) {
        const int tag = bytestream_read_u16be(s), size = bytestream_read_u16be(s);
        if (bytestream_is_at_end(s)) return -1;
        const int64_t tag_end = bytestream_tell(s) + size;
        // There is no value to step over here, and the stream already stands on the next tag.
        if (size == 0) {
            log_message(c, LogLevel::Error, "MXF local tag 0x%04X of size 0\n", tag);
            continue;
        }
        // The set's own uid has the same tag in every kind, so it is handled here and not in
        // mxf_read_tag. It is what other sets' references name.
        if (tag == 0x3C0A)
            read_uid(s, &set->uid);
        else if (mxf_read_tag(st, set.get(), s, tag, size) < 0)
            return -1;
        // Moves to the tag's stated end whatever was read, so that unknown tags and partly read
        // values cannot shift the tags after them.
        bytestream_seek(s, tag_end, SEEK_SET);
    }
    // Nothing refers to a content storage set once its package list sits in the state, so it is
    // not kept.
    if (kind != MxfContentStorage) st->sets->push_back(std::move(set));
    return 0;
}

// A linear search in file order; the first set with the uid and the kind wins. Testing the kind as
// well lets callers try a reference that may name something else and simply get null.
const MxfSet *find_set(const MxfDemuxState *st, const Uid &uid, MxfSetKind kind) {
    for (const auto &set : *st->sets)
        if (set->kind == kind && set->uid == uid) return set.get();
    return nullptr;
}

// Labels of the codecs and containers this reader knows; compared without
// their version byte, over the given number of bytes.
struct LabelRow {
    uint8_t label[16];
    // Initialisers shorter than 16 bytes leave zeros at the label's end, and this length keeps
    // those out of the comparison.
    int length;
    int32_t codec;
    // Makes mxf_describe choose SplitFrames, overriding the mode it set earlier for the media
    // type.
    bool split;
};

// Tried before the container tables. The PCM row names the 16-bit codec as a starting point, which
// mxf_describe changes for 24 or 32 bits.
constexpr LabelRow CODING_LABELS[] = {
    {{0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x03, 0x04, 0x01, 0x02, 0x02, 0x01, 0x01}, 13, CodecIdentifier::Mpeg2Video, false},
    {{0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x0A, 0x04, 0x01, 0x02, 0x02, 0x01, 0x31}, 14, CodecIdentifier::H264, false},
    {{0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x01, 0x04, 0x01, 0x02, 0x02, 0x02, 0x01}, 13, CodecIdentifier::DvVideo, false},
    {{0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x01, 0x04, 0x01, 0x02, 0x01, 0x7F}, 13, CodecIdentifier::RawVideo, false},
    {{0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x01, 0x04, 0x02, 0x02, 0x01, 0x7F}, 13, CodecIdentifier::Pcm16Le, false},
    {{0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x01, 0x04, 0x02, 0x02, 0x02, 0x03, 0x02, 0x01}, 15, CodecIdentifier::Ac3, false},
    {{0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x01, 0x04, 0x02, 0x02, 0x02, 0x03, 0x02, 0x05}, 15, CodecIdentifier::Mp2, false},
};
// Gives a codec when the coding label gave none; the split flag of the matching row applies in
// either case.
constexpr LabelRow PICTURE_CONTAINERS[] = {
    {{0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x02, 0x0D, 0x01, 0x03, 0x01, 0x02, 0x04, 0x60}, 15, CodecIdentifier::Mpeg2Video, true},
    {{0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x01, 0x0D, 0x01, 0x03, 0x01, 0x02, 0x01}, 14, CodecIdentifier::Mpeg2Video, false},
    {{0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x01, 0x0D, 0x01, 0x03, 0x01, 0x02, 0x02}, 14, CodecIdentifier::DvVideo, false},
};
// As with the pictures, the codec here is a fallback. The big-endian row is the one whose packets
// mxf_read_d10_audio can produce, as it writes the high byte of a sample first.
constexpr LabelRow SOUND_CONTAINERS[] = {
    {{0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x01, 0x0D, 0x01, 0x03, 0x01, 0x02, 0x06, 0x01}, 15, CodecIdentifier::Pcm16Le, false},
    {{0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x01, 0x0D, 0x01, 0x03, 0x01, 0x02, 0x06, 0x03}, 15, CodecIdentifier::Pcm16Le, false},
    {{0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x01, 0x0D, 0x01, 0x03, 0x01, 0x02, 0x01, 0x01}, 15, CodecIdentifier::Pcm16Be, false},
    {{0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x02, 0x0D, 0x01, 0x03, 0x01, 0x02, 0x04, 0x40}, 15, CodecIdentifier::Mp2, true},
};
// The picture and the sound definition differ in byte 12 alone, so all 13 bytes have to be
// compared. Anything matching neither becomes a data stream.
constexpr uint8_t PICTURE_DEFINITION[13] = {0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x01, 0x01, 0x03, 0x02, 0x02, 0x01};
constexpr uint8_t SOUND_DEFINITION[13] = {0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x01, 0x01, 0x03, 0x02, 0x02, 0x02};

// The row that matches over the most bytes: a family's short row (MPEG-2
// pictures) is a prefix of a member's longer one (H.264), which must win.
template <size_t N>
const LabelRow *find_label(const LabelRow (&table)[N], const Uid &label) {
    // A label with 0x31 in byte 13 matches the MPEG-2 row over 13 bytes and the H.264 row over 14,
    // and the longer one is returned. With another value there, just the MPEG-2 row matches.
    // Between rows of equal length the earlier stays.
    const LabelRow *best = nullptr;
    for (const LabelRow &row : table)
        if (same_label(row.label, label.data(), row.length) && (!best || row.length > best->length)) best = &row;
    return best;
}

// Looks through the content storage's list, so a package must be listed there to be found. A null
// package_uid accepts the first package of the kind, which is how the material package is chosen.
const MxfSet *find_package(const MxfDemuxState *st, MxfSetKind kind, const Uid *package_uid) {
    for (const Uid &ref : *st->packages) {
        const MxfSet *p = find_set(st, ref, kind);
        if (p && (!package_uid || p->package_uid == *package_uid)) return p;
    }
    return nullptr;
}

// Fills the stream's codec fields from its descriptor. The order counts: an encrypted container
// label is replaced before any table is searched, the coding label goes before the container
// label, and the PCM depth is applied once a codec is known. mxf_add_track must have set the media
// type already, because it selects the container table.
void mxf_describe(Container *c, const MxfDemuxState *st, ContainerStream *cst, const MxfSet *descriptor) {
    CodecSession *cs = cst->codec_session;
    Uid container = descriptor->container_label;
    if (same_label(container.data(), ENCRYPTED_CONTAINER, 16)) {
        log_message(c, LogLevel::Info, "MXF stream %d is encrypted\n", cst->index);
        // An encrypted track carries a general label that matches no container row. The first
        // crypto context supplies the label to use instead; with none in the file, the codec can
        // come from the coding label alone.
        for (const auto &set : *st->sets)
            if (set->kind == MxfCryptoContext) {
                container = set->source_container;
                break;
            }
    }
    if (const LabelRow *row = find_label(CODING_LABELS, descriptor->coding_label)) cs->codec_id = row->codec;
    if (!descriptor->extra.empty()) {
        // The zeroed padding behind the data is not counted in extra_data_size. If the allocation
        // fails, the stream is kept without codec data.
        cs->extra_data = static_cast<uint8_t *>(memory_alloc_zeroed(descriptor->extra.size() + PACKET_PADDING_SIZE));
        if (cs->extra_data) {
            std::memcpy(cs->extra_data, descriptor->extra.data(), descriptor->extra.size());
            cs->extra_data_size = int(descriptor->extra.size());
        }
    }
    const LabelRow *row = nullptr;
    if (cs->media_type == MediaType::Video) {
        row = find_label(PICTURE_CONTAINERS, container);
        // The container decides only when the coding label has not.
        if (cs->codec_id == CodecIdentifier::None && row) cs->codec_id = row->codec;
        cs->width = descriptor->width;
        cs->height = descriptor->height;
        cs->bits_per_sample = descriptor->bits;
        cst->parse_mode = StreamParseMode::HeadersOnly;
    } else if (cs->media_type == MediaType::Audio) {
        row = find_label(SOUND_CONTAINERS, container);
        if (cs->codec_id == CodecIdentifier::None && row) cs->codec_id = row->codec;
        cs->channels = descriptor->channels;
        cs->bits_per_sample = descriptor->bits;
        // The test keeps a missing rate of 0/0 from dividing by zero. The division drops any
        // fraction; 48000/1 gives 48000.
        if (descriptor->sample_rate.den > 0) cs->sample_rate = descriptor->sample_rate.num / descriptor->sample_rate.den;
        // The tables name the 16-bit codec for PCM, and the descriptor's depth corrects it here:
        // Pcm16Le with 24 bits becomes Pcm24Le. Other depths keep the 16-bit codec.
        if (cs->codec_id == CodecIdentifier::Pcm16Le) {
            if (cs->bits_per_sample == 24) cs->codec_id = CodecIdentifier::Pcm24Le;
            if (cs->bits_per_sample == 32) cs->codec_id = CodecIdentifier::Pcm32Le;
        } else if (cs->codec_id == CodecIdentifier::Pcm16Be) {
            if (cs->bits_per_sample == 24) cs->codec_id = CodecIdentifier::Pcm24Be;
            if (cs->bits_per_sample == 32) cs->codec_id = CodecIdentifier::Pcm32Be;
            // The D-10 sound label has 0x01 in byte 13. Its elements hold eight channels, so this
            // count replaces the descriptor's.
            if (container[13] == 0x01) cs->channels = 8;
        } else if (cs->codec_id == CodecIdentifier::Mp2) {
            cst->parse_mode = StreamParseMode::SplitFrames;
        }
    }
    // Done last, so that it wins over the HeadersOnly set for video above.
    if (row && row->split) cst->parse_mode = StreamParseMode::SplitFrames;
}

// A package names either one descriptor, returned whatever track it is linked to, or a multiple
// descriptor, whose sub-descriptors are matched by the linked track id. Null means that nothing
// fits, and the stream is then kept without codec details.
const MxfSet *mxf_descriptor_for(Container *c, const MxfDemuxState *st, const MxfSet *package, uint32_t track_id) {
    if (!package->has_descriptor) return nullptr;
    if (const MxfSet *d = find_set(st, package->descriptor, MxfDescriptor)) return d;
    const MxfSet *multiple = find_set(st, package->descriptor, MxfMultipleDescriptor);
    if (!multiple) return nullptr;
    for (const Uid &ref : multiple->references) {
        const MxfSet *sub = find_set(st, ref, MxfDescriptor);
        // A reference that leads nowhere is logged and passed over, as a later one may still match
        // the track.
        if (!sub) {
            log_message(c, LogLevel::Error, "MXF sub-descriptor not found\n");
            continue;
        }
        if (sub->linked_track_id == track_id) return sub;
    }
    return nullptr;
}

// One material track: the clip's source track becomes a stream. -1 ends the open.
int mxf_add_track(Container *c, MxfDemuxState *st, const MxfSet *material_track) {
    // The lookup alone is not enough: without has_sequence the uid is all zero and could match a
    // sequence that states no uid. Both are therefore tested.
    const MxfSet *sequence = find_set(st, material_track->sequence, MxfSequence);
    if (!material_track->has_sequence || !sequence) {
        log_message(c, LogLevel::Error, "MXF material track %u has no sequence\n", material_track->track_id);
        return -1;
    }
    // Components that are not source clips are passed over. The first clip decides the outcome,
    // since each path after it returns; clips behind it add no further stream.
    for (const Uid &component : sequence->references) {
        const MxfSet *clip = find_set(st, component, MxfSourceClip);
        if (!clip) continue;
        const MxfSet *package = find_package(st, MxfSourcePackage, &clip->package_uid);
        if (!package) {
            log_message(c, LogLevel::Error, "MXF material track %u names no source package\n", material_track->track_id);
            // Returning 0 leaves this track out and lets the remaining tracks open, unlike -1.
            return 0;
        }
        const MxfSet *source_track = nullptr;
        // The loop does not stop at a match, so every reference has to lead to a track, and if
        // several carry the wanted id the last one is taken.
        for (const Uid &ref : package->references) {
            const MxfSet *t = find_set(st, ref, MxfTrack);
            if (!t) {
                log_message(c, LogLevel::Error, "MXF source package track not found\n");
                return -1;
            }
            if (t->track_id == clip->source_track_id) source_track = t;
        }
        if (!source_track) {
            log_message(c, LogLevel::Error, "MXF material track %u has no source track\n", material_track->track_id);
            return 0;
        }
        const MxfSet *source_sequence = find_set(st, source_track->sequence, MxfSequence);
        if (!source_sequence) {
            log_message(c, LogLevel::Error, "MXF source track %u has no sequence\n", source_track->track_id);
            return -1;
        }
        ContainerStream *cst = container_add_stream(c, int(source_track->track_id));
        if (!cst) return -1;
        // mxf_stream_for reads the track number through this pointer. The set still belongs to the
        // demuxer state, so the stream must not free it.
        cst->format_state = const_cast<MxfSet *>(source_track);
        if (clip->duration != -1) cst->duration = clip->duration;
        cst->first_timestamp = clip->start;
        const Ratio rate = material_track->edit_rate;
        // The time unit is the inverse of the edit rate: 30000/1001 gives units of 1001/30000
        // second. The clip's start and duration are counted in the same edit units and need no
        // conversion.
        if (rate.num > 0 && rate.den > 0) container_stream_set_time_unit(cst, 64, rate.den, rate.num);
        CodecSession *cs = cst->codec_session;
        // The definition comes from the source track's sequence, not from the material track's.
        cs->media_type = same_label(source_sequence->data_definition.data(), PICTURE_DEFINITION, 13) ? MediaType::Video
                         : same_label(source_sequence->data_definition.data(), SOUND_DEFINITION, 13) ? MediaType::Audio
                                                                                                      : MediaType::Data;
        const MxfSet *descriptor = mxf_descriptor_for(c, st, package, source_track->track_id);
        if (!descriptor) {
            log_message(c, LogLevel::Info, "MXF track %u (stream %d) has no descriptor\n", source_track->track_id, cst->index);
            return 0;
        }
        mxf_describe(c, st, cst, descriptor);
        return 0;
    }
    return 0;
}

// Runs after the header sets are collected, because a reference may name a set that stands later
// in the file. A material track that is not found is skipped, while a failure inside mxf_add_track
// ends the open.
int mxf_resolve(Container *c, MxfDemuxState *st) {
    const MxfSet *material = find_package(st, MxfMaterialPackage, nullptr);
    if (!material) {
        log_message(c, LogLevel::Error, "MXF file without a material package\n");
        return -1;
    }
    for (const Uid &ref : material->references) {
        const MxfSet *track = find_set(st, ref, MxfTrack);
        if (!track) {
            log_message(c, LogLevel::Error, "MXF material track not found\n");
            continue;
        }
        if (mxf_add_track(c, st, track) < 0) return -1;
    }
    return 0;
}

// Compares exactly, version byte included, unlike same_label.
bool is_essence(const uint8_t key[16]) { return std::memcmp(key, ESSENCE_ELEMENT_PREFIX, 12) == 0; }
bool is_triplet(const uint8_t key[16]) { return std::memcmp(key, ENCRYPTED_TRIPLET, 16) == 0; }

// Finds the header partition, reads sets until the first essence element or triplet, then turns
// them into streams. Both vectors are created before anything can fail, and mxf_demuxer_open frees
// them through the close function when this returns a negative value.
int mxf_read_header(Container *c) {
    auto *st = static_cast<MxfDemuxState *>(c->format_state);
    st->packages = new std::vector<Uid>();
    st->sets = new std::vector<std::unique_ptr<MxfSet>>();
    ByteStream *s = &c->byte_stream;
    // The header partition pack, found byte by byte.
    int matched = 0;
    for (;;) {
        const int b = bytestream_read_u8_or_eof(s);
        if (b < 0) {
            log_message(c, LogLevel::Error, "MXF header partition not found\n");
            return -1;
        }
        // After a mismatch the byte can still be the start of a new match. 0x06 occurs only at the
        // front of the prefix, so falling back to 1 for it and to 0 for other bytes misses no
        // occurrence.
        matched = b == HEADER_PARTITION_PREFIX[matched] ? matched + 1 : (b == 0x06 ? 1 : 0);
        if (matched == 14) break;
    }
    // Back to the key's first byte, so the loop below reads the partition pack as an ordinary item
    // and steps over it by its length.
    bytestream_seek(s, -14, SEEK_CUR);
    while (!bytestream_is_at_end(s)) {
        Klv klv;
        if (mxf_read_klv(&klv, s) < 0) break;
        if (is_triplet(klv.key) || is_essence(klv.key)) {
            // Returns to the element's key, so that the first call for a packet reads this very
            // element.
            bytestream_seek(s, klv.position, SEEK_SET);
            break;
        }
        const int64_t value = bytestream_tell(s);
        const int kind = mxf_set_kind(klv.key);
        if (kind >= 0 && mxf_read_set(c, st, MxfSetKind(kind), klv.length) < 0) return -1;
        // Each item ends where its length says, whatever its set read.
        if (bytestream_seek(s, value + klv.length, SEEK_SET) < 0) break;
    }
    return mxf_resolve(c, st);
}

// Also runs after a failed open, when some pointers may still be null; deleting null does nothing.
// The streams' format_state points into the sets freed here, so no packet may be read afterwards.
int mxf_demuxer_close(Container *c) {
    auto *st = static_cast<MxfDemuxState *>(c->format_state);
    delete st->packages;
    delete st->sets;
    memory_free(st->aes);
    st->packages = nullptr;
    st->sets = nullptr;
    st->aes = nullptr;
    return 0;
}

int mxf_demuxer_open(Container *c, const ContainerParameters *) {
    const int r = mxf_read_header(c);
    if (r < 0) mxf_demuxer_close(c);  // a failed open is not closed
    return r;
}

// Finds the stream whose source track number equals the key's last four bytes; the first match
// wins. A file with one stream gets that stream even when the numbers differ. With several streams
// and no match the result is null.
ContainerStream *mxf_stream_for(Container *c, const uint8_t key[16]) {
    for (uint32_t i = 0; i < c->stream_count; i++) {
        const auto *track = static_cast<const MxfSet *>(c->streams[i]->format_state);
        if (track && std::memcmp(track->track_number, key + 12, 4) == 0) return c->streams[i];
    }
    return c->stream_count == 1 ? c->streams[0] : nullptr;
}

// Eight-channel AES3 of D-10: 32-bit words carrying 24 or 16 bits each.
int mxf_read_d10_audio(ByteStream *s, ContainerStream *cst, int64_t length, Packet *packet) {
    // At least the four bytes ahead of the samples must be there; a length of exactly 4 yields an
    // empty packet.
    if (length > D10_AES3_MAX || length < 4) return -1;
    std::vector<uint8_t> raw(static_cast<size_t>(length));
    if (bytestream_read_bytes(s, raw.data(), int(length)) != int(length)) return -1;
    const bool wide = cst->codec_session->bits_per_sample == 24;
    // The longest element, 61444 bytes, holds 15360 words. They become 46080 bytes at 24 bits or
    // 30720 bytes at 16.
    const int words = int((length - 4) / 4);
    if (packet_alloc_payload(packet, words * (wide ? 3 : 2)) < 0) return ResultCode::NoMemory;
    uint8_t *out = packet->payload;
    for (int i = 0; i < words; i++) {
        // The sample sits in bits 4 to 27 and is written high byte first. The word 0x01234560
        // gives 12 34 56 at 24 bits, and 12 34 at 16, where the low byte is dropped.
        const uint32_t w = load_le32(raw.data() + 4 + 4 * i);
        *out++ = uint8_t(w >> 20);
        *out++ = uint8_t(w >> 12);
        if (wide) *out++ = uint8_t(w >> 4);
    }
    return 0;
}

// Reads the triplet's fields in file order: context link, plaintext offset, source key, source
// length, then the encrypted value with its IV and check block. Each field has its own BER length
// in front. Without a 16-byte key the payload is delivered as it stands in the file.
int mxf_decrypt_triplet(Container *c, MxfDemuxState *st, const Klv &klv, Packet *packet) {
    ByteStream *s = &c->byte_stream;
    // Taken before any field is read, so the last seek can step over whatever follows the
    // encrypted value.
    const int64_t end = bytestream_tell(s) + klv.length;
    // The context is set up at the first triplet and reused for the later ones.
    if (!st->aes && c->decryption_key && c->decryption_key_length == 16) {
        st->aes = static_cast<AesContext *>(memory_alloc_zeroed(sizeof(AesContext)));
        if (!st->aes || aes_init(st->aes, c->decryption_key, 128, 1) < 0) return -1;
    }
    const int64_t link = mxf_read_ber(s);
    if (link < 0) return -1;
    bytestream_skip(s, link);
    if (mxf_read_ber(s) < 0) return -1;
    // The number of bytes at the front of the payload that were left unencrypted.
    const uint64_t plaintext = bytestream_read_u64be(s);
    if (mxf_read_ber(s) < 0) return -1;
    // The key the element had before encryption; its last four bytes choose the stream.
    uint8_t source_key[16];
    if (bytestream_read_bytes(s, source_key, 16) != 16 || !is_essence(source_key)) return -1;
    ContainerStream *cst = mxf_stream_for(c, source_key);
    if (!cst) return -1;
    if (mxf_read_ber(s) < 0) return -1;
    const uint64_t source_length = bytestream_read_u64be(s);
    if (source_length < plaintext) return -1;
    const int64_t encrypted = mxf_read_ber(s);
    // The 32 bytes are the IV and the check block. What remains must hold the source length plus
    // padding and fit an int: a source of 1000 bytes padded to 1008 needs an encrypted length of
    // 1040.
    if (encrypted < 32 || uint64_t(encrypted - 32) < source_length || encrypted - 32 > INT32_MAX) return -1;
    uint8_t iv[16], check[16];
    if (bytestream_read_bytes(s, iv, 16) != 16 || bytestream_read_bytes(s, check, 16) != 16) return -1;
    if (st->aes) {
        // The check block stands ahead of the payload and the same iv array serves both calls, so
        // it has to be decrypted first. A mismatch is logged and the packet is still delivered.
        aes_crypt(st->aes, check, check, 1, iv, 1);
        if (std::memcmp(check, CHECK_VALUE, 16) != 0) log_message(c, LogLevel::Error, "MXF decryption key does not fit\n");
    }
    const int size = int(encrypted - 32);
    const int r = packet_read_exact(s, packet, size);
    if (r < 0) return -1;
    if (st->aes && uint64_t(size) > plaintext) {
        // Whole 16-byte blocks behind the plaintext part: a size of 1124 with 100 plaintext bytes
        // gives 64 blocks, starting at offset 100.
        const int blocks = int((uint64_t(size) - plaintext) / 16);
        aes_crypt(st->aes, packet->payload + plaintext, packet->payload + plaintext, blocks, iv, 1);
    }
    // Cuts off the padding that filled the last block, after decryption has used it.
    packet->payload_size = int(source_length);
    packet->stream_number = cst->index;
    packet->byte_position = klv.position;
    bytestream_seek(s, end, SEEK_SET);
    return 0;
}

// Reads items until one yields a packet. Other items, such as partitions between the essence, are
// stepped over by their length. Packets get a stream number and a byte position here, but no
// timestamp.
int mxf_demuxer_next_packet(Container *c, Packet *packet) {
    auto *st = static_cast<MxfDemuxState *>(c->format_state);
    ByteStream *s = &c->byte_stream;
    while (!bytestream_is_at_end(s)) {
        Klv klv;
        if (mxf_read_klv(&klv, s) < 0) return bytestream_is_at_end(s) ? ResultCode::Io : -1;
        if (is_triplet(klv.key)) {
            if (mxf_decrypt_triplet(c, st, klv, packet) < 0) {
                log_message(c, LogLevel::Error, "MXF encrypted triplet cannot be read\n");
                return -1;
            }
            return 0;
        }
        if (is_essence(klv.key)) {
            ContainerStream *cst = mxf_stream_for(c, klv.key);
            if (!cst) {
                log_message(c, LogLevel::Error, "MXF essence element of no stream\n");
                // Moves past the element before failing, so the next call starts at the item
                // behind it.
                bytestream_skip(s, klv.length);
                return -1;
            }
            // These key bytes mark D-10 sound, whose words must be unpacked; other elements are
            // passed on as they are.
            if (klv.key[12] == 0x06 && klv.key[13] == 0x01 && klv.key[14] == 0x10) {
                const int r = mxf_read_d10_audio(s, cst, klv.length, packet);
                if (r < 0) {
                    log_message(c, LogLevel::Error, "MXF D-10 sound element of %lld bytes\n", static_cast<long long>(klv.length));
                    return r;
                }
            } else {
                if (klv.length > INT32_MAX) return -1;
                const int size = int(klv.length);
                // An empty element becomes an empty packet without a read, because a read result
                // of 0 is taken below to mean that the input has ended.
                const int r = size ? packet_read_from_bytestream(s, packet, size) : packet_alloc_payload(packet, 0);
                if (r < 0) return r;
                if (r == 0 && size) return ResultCode::Io;
            }
            packet->stream_number = cst->index;
            packet->byte_position = klv.position;
            return 0;
        }
        bytestream_skip(s, klv.length);
    }
    return ResultCode::Io;
}

// Estimates the byte offset from the total bit rate, in whole seconds. Timestamp 250 in units of
// 1/25 is 10 seconds; at 8000000 bits per second that is byte 10000000. The target usually lies
// inside an item, and mxf_read_klv then searches for the next key. An invalid stream index falls
// back to stream 0.
int mxf_demuxer_seek(Container *c, int stream_index, int64_t timestamp, int) {
    if (!c->total_bit_rate || c->stream_count == 0) return -1;
    const ContainerStream *st = c->streams[stream_index >= 0 && uint32_t(stream_index) < c->stream_count ? stream_index : 0];
    if (timestamp < 0) timestamp = 0;
    const int64_t seconds = rescale(timestamp, st->time_unit.num, st->time_unit.den);
    if (bytestream_seek(&c->byte_stream, seconds * c->total_bit_rate / 8, SEEK_SET) < 0) return -1;
    // The requested time is recorded, although the position reached is an estimate.
    container_set_current_dts(c, st, timestamp);
    return 0;
}

}  // namespace

// clang-format off
Demuxer mxf_demuxer = {
    "mxf", "Material eXchange Format", sizeof(MxfDemuxState), mxf_demuxer_probe, mxf_demuxer_open,
    mxf_demuxer_next_packet, mxf_demuxer_close, mxf_demuxer_seek, nullptr, 0, "mxf", 0, nullptr, nullptr, nullptr,
};
// clang-format on
