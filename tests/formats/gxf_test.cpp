// GXF files built here from the SMPTE 360M packet layout.
#include <gtest/gtest.h>

#include <vector>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "container/seek.h"
#include "formats/game_formats.h"
#include "formats/memory_input.h"

namespace {

using Bytes = std::vector<uint8_t>;

// more must not be b itself: growing a vector invalidates the iterators of the range being
// inserted.
void append(Bytes &b, const Bytes &more) { b.insert(b.end(), more.begin(), more.end()); }
void put_be(Bytes &b, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; i--) b.push_back(uint8_t(v >> (8 * i)));
}
// Only the field locator packets are little-endian: 1200 in four bytes is B0 04 00 00, while
// put_be would give 00 00 04 B0.
void put_le(Bytes &b, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; i++) b.push_back(uint8_t(v >> (8 * i)));
}

Bytes gxf_packet(int type, const Bytes &payload) {
    Bytes b = {0, 0, 0, 0, 1, uint8_t(type)};
    // The size counts the whole packet, header included: 6 bytes so far, these 4 and 6 closing
    // ones make 16, so an empty payload writes 16.
    put_be(b, payload.size() + 16, 4);
    append(b, {0, 0, 0, 0, 0xE1, 0xE2});
    append(b, payload);
    return b;
}

Bytes tag4(int t, uint32_t v) {
    Bytes b = {uint8_t(t), 4};
    put_be(b, v, 4);
    return b;
}

// Each track is a (type, id) pair. Both lengths stand before the bytes they count, so the parts
// are built in vectors of their own first. The pair {12, 1} is written as 8C C1, while media()
// writes the same track as plain 0C 01.
Bytes map(const std::vector<std::pair<int, int>> &tracks, int rate_tag, int fields) {
    // These two values are what the first test gets back: first timestamp 10 and duration 70 - 10
    // = 60.
    Bytes material = tag4(0x41, 10);
    append(material, tag4(0x42, 70));
    append(material, {0x40, 3, 'a', 'b', 0});
    Bytes section;
    for (const auto &[type, id] : tracks) {
        Bytes tags = tag4(0x50, uint32_t(rate_tag));
        append(tags, tag4(0x52, uint32_t(fields)));
        append(section, {uint8_t(0x80 | type), uint8_t(0xC0 | id)});
        put_be(section, tags.size(), 2);
        append(section, tags);
    }
    Bytes p = {0xE0, 0xFF};
    put_be(p, material.size(), 2);
    append(p, material);
    put_be(p, section.size(), 2);
    append(p, section);
    return gxf_packet(0xBC, p);
}

Bytes media(int type, int id, uint32_t field, const Bytes &essence) {
    Bytes p = {uint8_t(type), uint8_t(id)};
    put_be(p, field, 4);
    put_be(p, 0, 4);
    put_be(p, field, 4);
    append(p, {1, 0});
    append(p, essence);
    return gxf_packet(0xBF, p);
}

TEST(GxfTest, MapTracksMediaPacketsAndFieldClock) {
    struct Case {
        int rate_tag, fields;
        Ratio unit;
    };
    // The last case has 0 for both tags and still expects fields of 1/50 s.
    for (const Case &k : {Case{6, 2, {1, 50}}, Case{5, 2, {1001, 60000}}, Case{0, 0, {1, 50}}}) {
        Bytes file = map({{12, 1}, {10, 2}}, k.rate_tag, k.fields);
        Bytes locator;
        put_le(locator, 2, 4);
        put_le(locator, 1, 4);
        put_le(locator, 0, 4);
        append(file, gxf_packet(0xFC, locator));
        append(file, media(12, 1, 10, Bytes(30, 1)));
        append(file, media(10, 2, 10, Bytes(20, 2)));
        append(file, media(9, 5, 12, Bytes(9, 3)));  // a track the map did not name
        append(file, gxf_packet(0xFB, {}));
        MemoryInput in(file, &gxf_demuxer);
        ASSERT_EQ(in.result, 0);
        // Not an exact count: the map names two tracks, and the third stream comes from the media
        // packet of track 5, which is looked at only after reading.
        ASSERT_GE(in.c->stream_count, 2u);
        EXPECT_EQ(in.c->streams[0]->codec_session->codec_id, CodecIdentifier::Mpeg2Video);
        EXPECT_EQ(in.c->streams[1]->codec_session->codec_id, CodecIdentifier::Pcm16Le);
        EXPECT_EQ(in.c->streams[0]->time_unit.num, k.unit.num);
        EXPECT_EQ(in.c->streams[0]->time_unit.den, k.unit.den);
        EXPECT_EQ(in.c->streams[0]->first_timestamp, 10);
        EXPECT_EQ(in.c->streams[0]->duration, 60);
        int end = 0;
        const auto packets = in.packets(&end);
        ASSERT_EQ(packets.size(), 3u);
        EXPECT_EQ(packets[0].payload, Bytes(30, 1));
        EXPECT_EQ(packets[1].stream, 1);
        EXPECT_EQ(in.c->streams[2]->codec_session->codec_id, CodecIdentifier::Pcm24Le);
        EXPECT_EQ(end, ResultCode::Io);
    }
    Bytes media_first = media(12, 1, 0, Bytes(4, 0));
    ProbeBuffer probe{"x.gxf", media_first.data(), int(media_first.size())};
    EXPECT_EQ(gxf_demuxer.probe(&probe), 0);
}

TEST(GxfTest, FieldLocatorTablesAreBoundedAndDamageEndsCleanly) {
    Bytes file = map({{12, 1}}, 6, 2);
    Bytes locator;
    put_le(locator, 2, 4);
    put_le(locator, 1200, 4);
    for (int i = 0; i < 1200; i++) put_le(locator, uint32_t(i), 4);
    append(file, gxf_packet(0xFC, locator));
    for (uint32_t f = 0; f < 5; f++) append(file, media(12, 1, f * 2, Bytes(50, uint8_t(f))));
    {
        MemoryInput in(file, &gxf_demuxer);
        ASSERT_EQ(in.result, 0);
        EXPECT_EQ(in.c->streams[0]->seek_index_count, 1001);
    }
    // The file has 5289 bytes, so the cuts run from 0 to 5238. From 97 on, one byte a third of the
    // way in is changed as well, which leaves only the empty file undamaged. Nothing is asserted:
    // getting through the loop is the check.
    for (size_t cut = 0; cut <= file.size(); cut += 97) {
        Bytes part(file.begin(), file.begin() + long(cut));
        if (cut > 60) part[cut / 3] ^= 0x24;
        MemoryInput in(part, &gxf_demuxer);
        if (in.result == 0) in.packets(nullptr, 1000);
    }
}

}  // namespace
