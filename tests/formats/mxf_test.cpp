// MXF files built here from the SMPTE 377M layout: header metadata sets that
// chain a material track to a source track and its descriptor, essence
// elements, D-10 eight-channel sound and an encrypted triplet.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "formats/game_formats.h"
#include "formats/memory_input.h"
#include "support/test_files.h"
#include "util/aes.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Uid = std::array<uint8_t, 16>;

void append(Bytes &b, const Bytes &more) { b.insert(b.end(), more.begin(), more.end()); }
// Writes the low bytes of v, highest first, and silently drops what does not fit: put_be(b,
// 0x3C0A, 2) pushes 3C, then 0A.
void put_be(Bytes &b, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; i--) b.push_back(uint8_t(v >> (8 * i)));
}
// All sixteen bytes are the same number, so two sets are told apart only if their numbers differ.
// A number used twice would make a reference ambiguous.
Uid uid(uint8_t n) {
    Uid u{};
    u.fill(n);
    return u;
}

// Key, length and value in one run. The length always takes the long form, even for short values:
// 40 bytes are written as 83 00 00 28. Three length bytes limit the value to 0xFFFFFF bytes.
Bytes klv(const Bytes &key, const Bytes &value) {
    Bytes b = key;
    b.push_back(0x83);  // a 3-byte BER length
    put_be(b, value.size(), 3);
    append(b, value);
    return b;
}

// Only the fifteenth byte tells the kinds of set apart. The 0x53 in the sixth byte announces local
// sets with two-byte tags and two-byte lengths, the form that tag() writes, so the two must change
// together.
Bytes set_key(uint8_t kind) {
    return {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x53, 0x01, 0x01, 0x0D, 0x01, 0x01, 0x01, 0x01, 0x01, kind, 0x00};
}

// The length has two bytes, so a value may have at most 65535 bytes; a longer one would be written
// with a wrapped length.
void tag(Bytes &b, int t, const Bytes &value) {
    put_be(b, uint64_t(t), 2);
    put_be(b, value.size(), 2);
    append(b, value);
}
Bytes u32(uint32_t v) {
    Bytes b;
    put_be(b, v, 4);
    return b;
}
Bytes u64(uint64_t v) {
    Bytes b;
    put_be(b, v, 8);
    return b;
}
Bytes of(const Uid &u) { return Bytes(u.begin(), u.end()); }
// A batch: the count, the size of one item, then the items. One reference gives 4 + 4 + 16 = 24
// bytes, and an empty list still gives the eight-byte head.
Bytes refs(const std::vector<Uid> &list) {
    Bytes b = u32(uint32_t(list.size()));
    append(b, u32(16));
    for (const Uid &u : list) append(b, of(u));
    return b;
}
// A package id of 32 bytes with the uid in its second half. The clip's reference and the source
// package's own id both come from here, so they match byte for byte.
Bytes umid(const Uid &package) {
    Bytes b(16, 0);
    append(b, of(package));
    return b;
}

const Bytes PICTURE_DEFINITION = {0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x01, 0x01, 0x03, 0x02, 0x02, 0x01, 0, 0, 0};
// Differs from the picture definition only in the thirteenth byte, 02 instead of 01.
const Bytes SOUND_DEFINITION = {0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x01, 0x01, 0x03, 0x02, 0x02, 0x02, 0, 0, 0};
const Bytes MPEG_ES_CONTAINER = {0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x02, 0x0D, 0x01, 0x03, 0x01, 0x02, 0x04, 0x60, 0x01};
const Bytes D10_SOUND_CONTAINER = {0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x01, 0x0D, 0x01, 0x03, 0x01, 0x02, 0x01, 0x01, 0x01};
// Stands in the descriptors in place of the real container label when a file is encrypted, so the
// codec can then be found only through the label in the cryptographic context set.
const Bytes ENCRYPTED_CONTAINER = {0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x07, 0x0D, 0x01, 0x03, 0x01, 0x02, 0x0B, 0x01, 0x00};

// Twelve fixed bytes and the four-byte track number. The source track stores the same number under
// tag 0x4804, which is how an element finds its track.
Bytes essence_key(const Bytes &number) {
    Bytes k = {0x06, 0x0E, 0x2B, 0x34, 0x01, 0x02, 0x01, 0x01, 0x0D, 0x01, 0x03, 0x01};
    append(k, number);
    return k;
}

struct Track {
    // Used as it is by the source track, the clip and the descriptor; the material track gets 100
    // more, so a reader that mixes up the two kinds of track finds no match.
    uint32_t id;
    Bytes number;
    bool sound;
    Bytes container;
    Bytes coding = {};  // the descriptor's essence coding label, when given
};

// Material package -> material track -> sequence -> clip -> source package
// -> source track -> descriptor, for each track.
Bytes mxf_header(const std::vector<Track> &tracks, bool encrypted = false) {
    const Uid material = uid(0x10), source = uid(0x20), package_id = uid(0x21), multiple = uid(0x22);
    std::vector<Uid> material_tracks, source_tracks, descriptors;
    // The sets are collected apart from the file because the partition pack stands in front of
    // them and holds their total size.
    Bytes sets;
    for (size_t i = 0; i < tracks.size(); i++) {
        const Track &t = tracks[i];
        // Each track takes six uids from here: the first 0x30 to 0x35, the second 0x40 to 0x45. A
        // fourth track would start at 0x60 and collide with the preface and content storage uids
        // below, so three tracks are the limit.
        const uint8_t n = uint8_t(0x30 + 16 * i);
        const Uid mt = uid(n), ms = uid(n + 1), clip = uid(n + 2), st = uid(n + 3), ss = uid(n + 4), d = uid(n + 5);
        material_tracks.push_back(mt);
        source_tracks.push_back(st);
        descriptors.push_back(d);
        Bytes v;
        tag(v, 0x3C0A, of(mt));
        tag(v, 0x4801, u32(100 + t.id));
        tag(v, 0x4803, of(ms));
        // The edit rate is numerator, then denominator: 25/1, which the reader turns into a time
        // unit of 1/25 second.
        Bytes rate = u32(25);
        append(rate, u32(1));
        tag(v, 0x4B01, rate);
        append(sets, klv(set_key(0x3B), v));
        v.clear();
        tag(v, 0x3C0A, of(ms));
        tag(v, 0x0201, t.sound ? SOUND_DEFINITION : PICTURE_DEFINITION);
        tag(v, 0x1001, refs({clip}));
        append(sets, klv(set_key(0x0F), v));
        v.clear();
        tag(v, 0x3C0A, of(clip));
        // The clip's length in edit units, which the first test expects back as the stream's
        // duration.
        tag(v, 0x0202, u64(3));
        tag(v, 0x1101, umid(package_id));
        tag(v, 0x1102, u32(t.id));
        tag(v, 0x1201, u64(0));
        append(sets, klv(set_key(0x11), v));
        v.clear();
        tag(v, 0x3C0A, of(st));
        tag(v, 0x4801, u32(t.id));
        tag(v, 0x4803, of(ss));
        tag(v, 0x4804, t.number);
        append(sets, klv(set_key(0x3B), v));
        v.clear();
        tag(v, 0x3C0A, of(ss));
        tag(v, 0x0201, t.sound ? SOUND_DEFINITION : PICTURE_DEFINITION);
        append(sets, klv(set_key(0x0F), v));
        v.clear();
        tag(v, 0x3C0A, of(d));
        tag(v, 0x3004, encrypted ? ENCRYPTED_CONTAINER : t.container);
        // Ties the descriptor to its source track by track id. The source package points only to
        // the multiple descriptor, so without this link nothing would say which descriptor belongs
        // to which track.
        tag(v, 0x3006, u32(t.id));
        // Sound and picture descriptors carry the coding label under different tags. Without a
        // label the tag is left out, and the container label has to decide the codec.
        if (!t.coding.empty()) tag(v, t.sound ? 0x3D06 : 0x3201, t.coding);
        if (t.sound) {
            Bytes r = u32(48000);
            append(r, u32(1));
            tag(v, 0x3D03, r);
            // The descriptor says two channels for every sound track. The D-10 test still expects
            // eight, which shows that the count there does not come from this value.
            tag(v, 0x3D07, u32(2));
            tag(v, 0x3D01, u32(24));
        } else {
            tag(v, 0x3203, u32(720));
            tag(v, 0x3202, u32(576));
        }
        append(sets, klv(set_key(t.sound ? 0x47 : 0x51), v));
    }
    Bytes v;
    tag(v, 0x3C0A, of(material));
    tag(v, 0x4403, refs(material_tracks));
    append(sets, klv(set_key(0x36), v));
    v.clear();
    tag(v, 0x3C0A, of(multiple));
    // Gathers the descriptors of all tracks under one set, since a source package has room for a
    // single descriptor reference.
    tag(v, 0x3F01, refs(descriptors));
    append(sets, klv(set_key(0x44), v));
    v.clear();
    tag(v, 0x3C0A, of(source));
    tag(v, 0x4401, umid(package_id));
    tag(v, 0x4403, refs(source_tracks));
    tag(v, 0x4701, of(multiple));
    append(sets, klv(set_key(0x37), v));
    v.clear();
    tag(v, 0x3C0A, of(uid(0x61)));
    tag(v, 0x1901, refs({material, source}));
    append(sets, klv(set_key(0x18), v));
    if (encrypted) {
        v.clear();
        tag(v, 0x3C0A, of(uid(0x70)));
        // Only the first track's label is recorded, so an encrypted file needs at least one track,
        // and any further track has its real container label nowhere in the file.
        tag(v, 0xFFFD, tracks[0].container);
        append(sets, klv({0x06, 0x0E, 0x2B, 0x34, 0x02, 0x53, 0x01, 0x01, 0x0D, 0x01, 0x04, 0x01, 0x02, 0x02, 0x00, 0x00}, v));
    }
    // A preface naming the operational pattern and the essence containers,
    // and a partition pack that counts the header's bytes: enough for a
    // reader that walks from the preface, as mediainfo does.
    const Bytes op1a = {0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x01, 0x0D, 0x01, 0x02, 0x01, 0x01, 0x01, 0x09, 0x00};
    Bytes containers = u32(uint32_t(tracks.size()));
    append(containers, u32(16));
    for (const Track &t : tracks) append(containers, encrypted ? ENCRYPTED_CONTAINER : t.container);
    v.clear();
    tag(v, 0x3C0A, of(uid(0x60)));
    tag(v, 0x3B03, of(uid(0x61)));
    tag(v, 0x3B09, op1a);
    tag(v, 0x3B0A, containers);
    // The preface goes before the other sets and refers ahead to the content storage by its uid,
    // 0x61.
    Bytes header = klv(set_key(0x2F), v);
    append(header, sets);
    Bytes pack;
    put_be(pack, 1, 2);  // version 1.2
    put_be(pack, 2, 2);
    put_be(pack, 1, 4);                              // KAG
    for (int k = 0; k < 3; k++) put_be(pack, 0, 8);  // this, previous and footer partition
    // Counts the preface and all sets, but not the pack itself, so it can be written only once the
    // header is complete.
    put_be(pack, header.size(), 8);
    put_be(pack, 0, 8);  // no index
    put_be(pack, 0, 4);
    put_be(pack, 0, 8);  // body offset
    put_be(pack, 1, 4);  // body stream
    append(pack, op1a);
    append(pack, containers);
    Bytes b =
        klv({0x06, 0x0E, 0x2B, 0x34, 0x02, 0x05, 0x01, 0x01, 0x0D, 0x01, 0x02, 0x01, 0x01, 0x02, 0x04, 0x00}, pack);
    append(b, header);
    return b;
}

TEST(MxfTest, TracksResolveToStreamsAndEssenceToPackets) {
    const Bytes video_number = {0x15, 0x01, 0x05, 0x01}, sound_number = {0x06, 0x01, 0x10, 0x00};
    Bytes file = mxf_header({{2, video_number, false, MPEG_ES_CONTAINER}, {3, sound_number, true, D10_SOUND_CONTAINER}});
    Bytes picture(40);
    for (size_t i = 0; i < picture.size(); i++) picture[i] = uint8_t(i * 3);
    append(file, klv(essence_key(video_number), picture));
    // D-10 sound: a 4-byte head, then one 32-bit word per channel sample.
    Bytes sound = {0, 0, 0, 0};
    // The 24-bit sample sits in bits 4 to 27 of the word. 0x0ABCDEF0 is stored as F0 DE BC 0A and
    // must come out big-endian as AB CD EF; the outer four bits at each end are dropped.
    const uint32_t w = 0x0ABCDEF0;
    for (int i = 0; i < 8; i++) append(sound, {uint8_t(w), uint8_t(w >> 8), uint8_t(w >> 16), uint8_t(w >> 24)});
    append(file, klv(essence_key(sound_number), sound));
    // A second picture after the sound shows that reading goes on at the right place once a D-10
    // element has been unpacked.
    append(file, klv(essence_key(video_number), Bytes(7, 9)));
    MemoryInput in(file, &mxf_demuxer);
    ASSERT_EQ(in.result, 0);
    ASSERT_EQ(in.c->stream_count, 2u);
    const ContainerStream *video = in.c->streams[0];
    EXPECT_EQ(video->codec_session->codec_id, CodecIdentifier::Mpeg2Video);
    EXPECT_EQ(video->codec_session->width, 720);
    EXPECT_EQ(video->time_unit.num, 1);
    EXPECT_EQ(video->time_unit.den, 25);
    EXPECT_EQ(video->duration, 3);
    const CodecSession *audio = in.c->streams[1]->codec_session;
    EXPECT_EQ(audio->codec_id, CodecIdentifier::Pcm24Be);
    EXPECT_EQ(audio->channels, 8);
    EXPECT_EQ(audio->sample_rate, 48000);
    int end = 0;
    const auto packets = in.packets(&end);
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[0].payload, picture);
    EXPECT_EQ(packets[1].stream, 1);
    // One sample for each of eight channels at three bytes makes 24, from an element of 4 + 8 x 4
    // = 36 bytes.
    ASSERT_EQ(packets[1].payload.size(), 24u);
    EXPECT_EQ(packets[1].payload[0], uint8_t(w >> 20));
    EXPECT_EQ(packets[1].payload[1], uint8_t(w >> 12));
    EXPECT_EQ(packets[1].payload[2], uint8_t(w >> 4));
    EXPECT_EQ(end, ResultCode::Io);
}

// One file per essence coding label, under a generic container label that
// names no codec, so that only the coding label can decide (the H.264 labels
// share their first thirteen bytes with the MPEG-2 ones). mediainfo, which
// knows the label register, names the same coding in the same file.
TEST(MxfTest, EachCodingLabelGivesItsCodec) {
    const Bytes generic_container = {0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x03,
                                     0x0D, 0x01, 0x03, 0x01, 0x02, 0x7F, 0x01, 0x00};
    struct Case {
        const char *name;
        bool sound;
        Bytes label;
        int32_t codec;
        const char *mediainfo_format;
    };
    const Case cases[] = {
        {"MPEG-2 video, main profile at main level",
         false,
         {0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x03, 0x04, 0x01, 0x02, 0x02, 0x01, 0x01, 0x11, 0x00},
         CodecIdentifier::Mpeg2Video,
         "MPEG Video"},
        {"H.264, high profile",
         false,
         {0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x0A, 0x04, 0x01, 0x02, 0x02, 0x01, 0x31, 0x10, 0x01},
         CodecIdentifier::H264,
         "AVC"},
        {"DV, IEC 625/50",
         false,
         {0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x01, 0x04, 0x01, 0x02, 0x02, 0x02, 0x01, 0x02, 0x00},
         CodecIdentifier::DvVideo,
         "DV"},
        {"uncompressed pictures",
         false,
         {0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x01, 0x04, 0x01, 0x02, 0x01, 0x7F, 0x00, 0x00, 0x00},
         CodecIdentifier::RawVideo,
         "RV24"},
        {"uncompressed sound",
         true,
         {0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x01, 0x04, 0x02, 0x02, 0x01, 0x7F, 0x00, 0x00, 0x00},
         CodecIdentifier::Pcm24Le,
         "PCM"},
        {"AC-3",
         true,
         {0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x01, 0x04, 0x02, 0x02, 0x02, 0x03, 0x02, 0x01, 0x00},
         CodecIdentifier::Ac3,
         "AC-3"},
        {"MPEG-1 layer II",
         true,
         {0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x01, 0x04, 0x02, 0x02, 0x02, 0x03, 0x02, 0x05, 0x00},
         CodecIdentifier::Mp2,
         "MPEG-1 Audio Layer 2 or 3"},
    };
    // Sound and picture cases can share this number because each file has one track and its
    // element carries the same number. The kind of stream comes from the header sets, not from
    // here.
    const Bytes number = {0x15, 0x01, 0x05, 0x01};
    const bool have_mediainfo = test_support::have_program("mediainfo");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes file = mxf_header({{2, number, c.sound, generic_container, c.label}});
        append(file, klv(essence_key(number), Bytes(64, 0)));
        MemoryInput in(file, &mxf_demuxer);
        ASSERT_EQ(in.result, 0);
        ASSERT_EQ(in.c->stream_count, 1u);
        EXPECT_EQ(in.c->streams[0]->codec_session->codec_id, c.codec);
        // A label changed in its thirteenth byte names nothing.
        Bytes other = c.label;
        // The flip always changes the byte, 01 into 41 for example, and leaves the other fifteen
        // alone. A reader that compared only the first twelve bytes would still name the codec and
        // fail the check below.
        other[12] ^= 0x40;
        // No essence is added, since opening needs only the header to set the codec.
        Bytes changed = mxf_header({{2, number, c.sound, generic_container, other}});
        MemoryInput in_changed(changed, &mxf_demuxer);
        ASSERT_EQ(in_changed.result, 0);
        ASSERT_EQ(in_changed.c->stream_count, 1u);
        EXPECT_NE(in_changed.c->streams[0]->codec_session->codec_id, c.codec);
        // Without the tool the label checks above still count; only the comparison with its answer
        // is left out.
        if (!have_mediainfo) continue;
        // The case's index makes the file name unique. It is a pointer difference, so the loop has
        // to go over the cases by reference.
        const std::string path = test_support::temp_path("coding_" + std::to_string(&c - cases) + ".mxf");
        ASSERT_TRUE(test_support::write_file(path, file));
        test_support::RunResult r = test_support::run(
            {"mediainfo", std::string("--Inform=") + (c.sound ? "Audio" : "Video") + ";%Format%", path});
        ASSERT_EQ(r.status, 0) << r.messages;
        // Cuts the line end from the output. If the output is empty, find_last_not_of gives npos,
        // npos + 1 wraps to 0, and the comparison fails on an empty string instead of throwing.
        EXPECT_EQ(r.output.substr(0, r.output.find_last_not_of("\r\n") + 1), c.mediainfo_format);
    }
}

TEST(MxfTest, OneTrackTakesElementsNumberedZeroAndOversizedD10IsRefused) {
    const Bytes number = {0x15, 0x01, 0x05, 0x01};
    Bytes file = mxf_header({{2, number, false, MPEG_ES_CONTAINER}});
    // The element's number matches no track, yet with a single track there is no doubt where it
    // belongs, so it must still give a packet.
    append(file, klv(essence_key({0, 0, 0, 0}), Bytes(5, 1)));
    MemoryInput in(file, &mxf_demuxer);
    ASSERT_EQ(in.result, 0);
    EXPECT_EQ(in.packets().size(), 1u);

    const Bytes sound_number = {0x06, 0x01, 0x10, 0x00};
    Bytes big = mxf_header({{3, sound_number, true, D10_SOUND_CONTAINER}});
    // At 48000 Hz and 25 frames a second, a frame has 1920 samples per channel, or 4 + 1920 x 8 x
    // 4 = 61444 bytes. This element is one byte longer.
    append(big, klv(essence_key(sound_number), Bytes(61445, 0)));
    MemoryInput refused(big, &mxf_demuxer);
    // The header is in order, so opening succeeds; the refusal comes only when the element is
    // read, as -1 and no packet.
    ASSERT_EQ(refused.result, 0);
    int end = 0;
    EXPECT_TRUE(refused.packets(&end).empty());
    EXPECT_EQ(end, -1);

    // Every byte equals the first byte of a key, but no full key ever follows, so opening has to
    // give up at the end of the data.
    MemoryInput nothing(Bytes(100, 0x06), &mxf_demuxer);
    EXPECT_EQ(nothing.result, -1);
}

// An encrypted triplet of SMPTE 429-6 around one picture element.
Bytes triplet(const Bytes &number, const Bytes &plain, const uint8_t key[16]) {
    Bytes value;
    value.push_back(16);
    append(value, Bytes(16, 0x77));  // cryptographic context link
    value.push_back(8);
    append(value, u64(0));  // plaintext offset
    value.push_back(16);
    append(value, essence_key(number));
    value.push_back(8);
    // The size before padding, which lets the reader cut the padding off after decryption: 37
    // here, while 48 bytes are encrypted.
    append(value, u64(plain.size()));
    Bytes padded = plain;
    // Rounds up to whole cipher blocks: 37 becomes 52 / 16 * 16 = 48, and a multiple of 16 stays
    // as it is.
    padded.resize((plain.size() + 15) / 16 * 16, 0);
    uint8_t iv[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // The vector is copied into the body before encryption, so the file holds the starting value
    // whatever the cipher call does to its own array.
    Bytes body(iv, iv + 16);
    // A known block in front of the data, encrypted in the same run so that the data is chained to
    // it. The reader has to take it off again, as it is not part of the packet.
    Bytes check = {'C', 'H', 'U', 'K', 'C', 'H', 'U', 'K', 'C', 'H', 'U', 'K', 'C', 'H', 'U', 'K'};
    append(check, padded);
    AesContext aes;
    // EXPECT and not ASSERT, because a fatal assertion can be used only in a function that returns
    // void.
    EXPECT_EQ(aes_init(&aes, key, 128, 0), 0);
    // Works in place and counts in blocks: for 37 plain bytes, (16 + 48) / 16 = 4.
    aes_crypt(&aes, check.data(), check.data(), int(check.size() / 16), iv, 0);
    append(body, check);
    value.push_back(0x83);
    put_be(value, body.size(), 3);
    append(value, body);
    return klv({0x06, 0x0E, 0x2B, 0x34, 0x02, 0x04, 0x01, 0x07, 0x0D, 0x01, 0x03, 0x01, 0x02, 0x7E, 0x01, 0x00}, value);
}

TEST(MxfTest, EncryptedEssenceDecryptsWithTheKeyAndPassesThroughWithout) {
    const Bytes number = {0x15, 0x01, 0x05, 0x01};
    const uint8_t key[16] = {0x2B, 0x7E, 0x15, 0x16, 0x28, 0xAE, 0xD2, 0xA6, 0xAB, 0xF7, 0x15, 0x88, 0x09, 0xCF, 0x4F, 0x3C};
    // A length that is no multiple of 16, so padding left on the packet would show in the
    // comparison.
    Bytes plain(37);
    for (size_t i = 0; i < plain.size(); i++) plain[i] = uint8_t(200 - i);
    Bytes file = mxf_header({{2, number, false, MPEG_ES_CONTAINER}}, true);
    append(file, triplet(number, plain, key));
    {
        MemoryInput in(file, &mxf_demuxer);
        ASSERT_EQ(in.result, 0);
        EXPECT_EQ(in.c->streams[0]->codec_session->codec_id, CodecIdentifier::Mpeg2Video);  // from the crypto context
        // Set after opening, as the container exists only then, and before the first packet is
        // read. It points to the test's own array, which outlives this scope.
        in.c->decryption_key = const_cast<uint8_t *>(key);
        in.c->decryption_key_length = 16;
        const auto packets = in.packets();
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_EQ(packets[0].payload, plain);
    }
    // Without a key the element is still delivered and cut to the plain size, but its bytes stay
    // encrypted.
    MemoryInput without(file, &mxf_demuxer);
    ASSERT_EQ(without.result, 0);
    const auto packets = without.packets();
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].payload.size(), plain.size());
    EXPECT_NE(packets[0].payload, plain);
}

TEST(MxfTest, TruncationsNeverCrashOrHang) {
    const Bytes number = {0x15, 0x01, 0x05, 0x01};
    Bytes file = mxf_header({{2, number, false, MPEG_ES_CONTAINER}, {3, {0x16, 0, 0, 1}, true, D10_SOUND_CONTAINER}}, true);
    const uint8_t key[16] = {};
    append(file, triplet(number, Bytes(20, 1), key));
    append(file, klv(essence_key(number), Bytes(10, 2)));
    // Starts with an empty file and moves on by seven bytes, so the cuts fall inside keys, lengths
    // and values alike.
    for (size_t cut = 0; cut <= file.size(); cut += 7) {
        Bytes part(file.begin(), file.begin() + long(cut));
        // From here on the middle of the part is damaged as well as its end cut off. The place
        // moves with the cut, so one pass reaches many different fields.
        if (cut > 40) part[cut / 2] ^= 0x41;
        MemoryInput in(part, &mxf_demuxer);
        // Nothing is asserted about the result, since a damaged file may open or not; the test
        // passes by getting to its end.
        if (in.result == 0) in.packets(nullptr, 1000);
    }
}

}  // namespace
