// Ogg pages built here: packets across pages, pages whose packet start was
// never seen, bitstreams nothing reads, and the writer's bitstreams.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "container/bytestream.h"
#include "container/container.h"
#include "container/input_open.h"
#include "container/output.h"
#include "formats/format_list.h"
#include "formats/ogg.h"
#include "util/memory.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Appends the low bytes of v, least significant first, the order in which Ogg and Vorbis store
// their numbers: put_le(b, 8000, 4) adds 40 1F 00 00.
void put_le(Bytes &b, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// One page holding the given packet pieces; the last piece is left open
// (its packet goes on on the next page) when open_end is set.
Bytes page(uint32_t serial, int flags, uint64_t granule, const std::vector<Bytes> &pieces, bool open_end = false) {
    Bytes lacing, body;
    for (size_t i = 0; i < pieces.size(); i++) {
        size_t n = pieces[i].size();
        const bool last_open = open_end && i + 1 == pieces.size();
        // Each full run of 255 bytes gets a lacing value of 255, and a value below 255 ends the
        // packet: 300 bytes give 255, 45, and 510 bytes give 255, 255, 0. Without that 0 the
        // packet would run on into the next one.
        while (n >= 255) {
            lacing.push_back(255);
            n -= 255;
        }
        // An open piece gets no closing value, so its size has to be a multiple of 255. With 300
        // bytes, the last 45 would sit in the body with no lacing value to account for them.
        if (!last_open) lacing.push_back(static_cast<uint8_t>(n));
        body.insert(body.end(), pieces[i].begin(), pieces[i].end());
    }
    // The fixed header is 27 bytes: granule position at offset 6, serial number at 14, page
    // sequence number at 18, checksum at 22 and lacing count at 26. The sequence number and the
    // checksum are left 0.
    Bytes p = {'O', 'g', 'g', 'S', 0, static_cast<uint8_t>(flags)};
    put_le(p, granule, 8);
    put_le(p, serial, 4);
    put_le(p, 0, 4);
    put_le(p, 0, 4);
    // The count is a single byte, so a page takes at most 255 lacing values, which is 65,025 bytes
    // of body.
    p.push_back(static_cast<uint8_t>(lacing.size()));
    p.insert(p.end(), lacing.begin(), lacing.end());
    p.insert(p.end(), body.begin(), body.end());
    return p;
}

// The three Vorbis headers of a 8000 Hz mono stream (the setup header's
// content does not matter to the reader).
std::vector<Bytes> vorbis_headers() {
    Bytes id = {1, 'v', 'o', 'r', 'b', 'i', 's', 0, 0, 0, 0, 1};
    put_le(id, 8000, 4);
    put_le(id, 0, 4);
    put_le(id, 16000, 4);
    put_le(id, 0, 4);
    id.push_back(0x88);  // block sizes 256 and 256
    id.push_back(1);
    Bytes comment = {3, 'v', 'o', 'r', 'b', 'i', 's'};
    // An empty vendor string, then one comment of 11 bytes. The 11 is the length of the text below
    // and has to change with it.
    put_le(comment, 0, 4);
    put_le(comment, 1, 4);
    put_le(comment, 11, 4);
    for (char ch : std::string("title=Hello")) comment.push_back(static_cast<uint8_t>(ch));
    comment.push_back(1);
    Bytes setup = {5, 'v', 'o', 'r', 'b', 'i', 's', 0, 0, 0, 1};
    return {id, comment, setup};
}

// Makes a payload that depends on seed, so a packet delivered in another's place shows. n must be
// at least 1 because byte 0 is masked: an odd first byte marks a Vorbis header, and with seed 1
// the 13 there becomes 12.
Bytes filled(size_t n, int seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(i * 7 + seed * 13);
    b[0] &= 0xFE;  // an audio packet
    return b;
}

// Opens the Ogg demuxer over bytes it holds itself. The destructor body closes the container
// before data is destroyed, so the stream's memory outlives its reader. A constructor cannot use
// ASSERT, so the outcome is left in result, to be checked before c is used.
struct MemoryOgg {
    Bytes data;
    Container *c = nullptr;
    int result;
    explicit MemoryOgg(Bytes bytes) : data(std::move(bytes)) {
        format_registry_register_all();
        ByteStream s{};
        EXPECT_EQ(bytestream_init_memory(&s, data.data(), static_cast<int>(data.size()), 0), 0);
        result = container_open_input_stream(&c, &s, "memory", &ogg_demuxer, nullptr);
    }
    ~MemoryOgg() { container_close_input(c); }
    // Reads to the end of the input and keeps one stream's payloads, copied before their packet is
    // released. Packets of other streams are dropped, so a second call cannot fetch another
    // stream's packets.
    std::vector<Bytes> packets(int stream) {
        std::vector<Bytes> out;
        for (;;) {
            Packet p{};
            if (container_read_raw_packet(c, &p) < 0) break;
            if (p.stream_number == stream) out.emplace_back(p.payload, p.payload + p.payload_size);
            packet_release(&p);
        }
        return out;
    }
};

TEST(OggReadTest, PacketsAcrossPagesArriveWholeAndOrphanedPiecesAreDropped) {
    const auto headers = vorbis_headers();
    const Bytes big = filled(1000, 1), small = filled(40, 2), orphan = filled(300, 3);
    // Flag 2 marks the first page of a bitstream; the identification header has that page to
    // itself.
    Bytes file = page(7, 2, 0, {headers[0]});
    const auto rest = page(7, 0, 0, {headers[1], headers[2]});
    file.insert(file.end(), rest.begin(), rest.end());
    // 1000 bytes over three pages, then a packet after it on the third.
    // Pieces a packet goes on from fill whole 255-byte lacing values.
    const Bytes part1(big.begin(), big.begin() + 255), part2(big.begin() + 255, big.begin() + 765),
        part3(big.begin() + 765, big.end());
    // Flag 1 says that a page's first piece continues a packet. The pieces are 255, 510 and 235
    // bytes long, so the lacing reads 255, then 255 255, then 235 40.
    for (const Bytes &p : {page(7, 0, 0, {part1}, true), page(7, 1, 0, {part2}, true),
                           page(7, 1, 100, {part3, small})})
        file.insert(file.end(), p.begin(), p.end());
    // A page continuing a packet whose start is lost (its page is missing):
    // the orphan part goes.
    Bytes lost = page(7, 1, 300, {Bytes(orphan.begin(), orphan.begin() + 50), small});
    file.insert(file.end(), lost.begin(), lost.end());

    MemoryOgg in(file);
    ASSERT_EQ(in.result, 0);
    EXPECT_STREQ(in.c->title, "Hello");
    EXPECT_EQ(in.c->streams[0]->codec_session->codec_id, CodecIdentifier::Vorbis);
    const std::vector<Bytes> packets = in.packets(0);
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[0], big);
    EXPECT_EQ(packets[1], small);
    EXPECT_EQ(packets[2], small);
}

// A bitstream of a codec no parser knows keeps nothing, and the buffer of a
// read one holds only what is not yet delivered, however long the file.
TEST(OggReadTest, BuffersStayBoundedOverLongFiles) {
    const auto headers = vorbis_headers();
    Bytes file = page(7, 2, 0, {headers[0]});
    const Bytes unknown_first = {'?', 'u', 'n', 'k', 'n', 'o', 'w', 'n'};
    for (const Bytes &p : {page(9, 2, 0, {unknown_first}), page(7, 0, 0, {headers[1], headers[2]})})
        file.insert(file.end(), p.begin(), p.end());
    // The rounds put 680,000 payload bytes into bitstream 7 and 600,000 into bitstream 9, many
    // times the 65,307 bytes an Ogg page can have, so a buffer that kept old data would have to
    // grow.
    for (int i = 0; i < 400; i++) {
        const Bytes a = page(7, 0, 1000 + i, {filled(900, i), filled(800, i + 1)});
        const Bytes b = page(9, 0, 1000 + i, {filled(1500, i)});
        file.insert(file.end(), a.begin(), a.end());
        file.insert(file.end(), b.begin(), b.end());
    }
    MemoryOgg in(file);
    ASSERT_EQ(in.result, 0);
    EXPECT_EQ(in.packets(0).size(), 800u);
    // The state is looked at only after the whole file has been read, while the container still
    // owns it.
    const auto *state = static_cast<const OggReaderState *>(in.c->format_state);
    ASSERT_EQ(state->stream_count, 2);
    for (int i = 0; i < 2; i++) EXPECT_EQ(state->streams[i].buffer_size, OGG_MAX_PAGE_SIZE) << "stream " << i;
}

// Refusal here does not fail the open: result is 0 and stream 0 exists, but its sample rate stays
// 0.
TEST(OggReadTest, OgmHeadersWithoutATimeUnitAreRefused) {
    Bytes header = {1, 'a', 'u', 'd', 'i', 'o', 0, 0, 0, '0', '0', '0', '1'};
    put_le(header, 52, 4);
    put_le(header, 0, 8);  // time unit 0
    put_le(header, 1, 8);
    header.resize(53, 0);
    Bytes file = page(3, 2, 0, {header});
    const Bytes data = page(3, 0, 10, {Bytes{0, 1, 2, 3}});
    file.insert(file.end(), data.begin(), data.end());
    MemoryOgg in(file);
    ASSERT_EQ(in.result, 0);
    EXPECT_EQ(in.c->streams[0]->codec_session->sample_rate, 0);
}

// Two streams become two logical bitstreams, each with its own serial
// number, its headers first and an end mark.
TEST(OggWriteTest, EveryStreamIsItsOwnLogicalBitstream) {
    format_registry_register_all();
    Container *c = container_alloc();
    c->muxer = &ogg_muxer;
    ASSERT_EQ(bytestream_open_dynamic(&c->byte_stream), 0);
    const auto headers = vorbis_headers();
    // The three headers packed into one block: the number of packets less one, the sizes of the
    // first two, then the packets. The third size is what remains. One byte per size is enough
    // because the sizes, 30 and 31, are below 255.
    Bytes extra = {2, static_cast<uint8_t>(headers[0].size()), static_cast<uint8_t>(headers[1].size())};
    for (const Bytes &h : headers) extra.insert(extra.end(), h.begin(), h.end());
    for (int i = 0; i < 2; i++) {
        CodecSession *cs = container_add_stream(c, i)->codec_session;
        cs->media_type = MediaType::Audio;
        cs->codec_id = CodecIdentifier::Vorbis;
        cs->sample_rate = 8000;
        cs->channels = 1;
        cs->extra_data = static_cast<uint8_t *>(memory_alloc_zeroed(extra.size() + 8));
        std::memcpy(cs->extra_data, extra.data(), extra.size());
        cs->extra_data_size = static_cast<int>(extra.size());
    }
    ASSERT_EQ(container_write_header(c), 0);
    // Packets alternate between the streams, and each pair shares a timestamp: 0, 0, 32000, 32000
    // and so on. The payload belongs to the loop's vector, so the packet is not released here.
    for (int i = 0; i < 20; i++) {
        Bytes payload = filled(50 + i, i);
        Packet p{};
        packet_init(&p);
        p.payload = payload.data();
        p.payload_size = static_cast<int>(payload.size());
        p.stream_number = i % 2;
        p.pts = p.dts = (i / 2) * 32000;
        p.duration = 32000;
        ASSERT_EQ(container_write_packet(c, &p), 0);
    }
    ASSERT_EQ(container_write_trailer(c), 0);
    uint8_t *data = nullptr;
    const int size = bytestream_close_dynamic(&c->byte_stream, &data);
    Bytes file(data, data + size);
    memory_free(data);
    container_free(c);

    struct Seen {
        int pages = 0, bos = 0, eos = 0;
    };
    std::vector<std::pair<uint32_t, Seen>> serials;
    bool data_seen = false, header_after_data = false;
    // Steps from page to page: 27 header bytes, the lacing values, then a body as long as their
    // sum. A page with the single lacing value 50 takes 27 + 1 + 50 = 78 bytes.
    for (size_t at = 0; at + 27 <= file.size();) {
        ASSERT_EQ(std::memcmp(&file[at], "OggS", 4), 0);
        const int flags = file[at + 5];
        const uint32_t serial = file[at + 14] | file[at + 15] << 8 | file[at + 16] << 16 | uint32_t(file[at + 17]) << 24;
        int64_t granule = 0;
        std::memcpy(&granule, &file[at + 6], 8);
        const int segments = file[at + 26];
        size_t body = 0;
        for (int i = 0; i < segments; i++) body += file[at + 27 + i];
        Seen *seen = nullptr;
        // The entry is looked up afresh for each page, because push_back may move the vector's
        // elements and leave an older pointer dangling.
        for (auto &entry : serials)
            if (entry.first == serial) seen = &entry.second;
        if (!seen) {
            serials.push_back({serial, Seen{}});
            seen = &serials.back().second;
        }
        seen->pages++;
        seen->bos += (flags & 2) != 0;
        seen->eos += (flags & 4) != 0;
        // Header pages have granule 0, so a positive granule means that data has begun. A first
        // page (flag 2) after that would break Ogg's rule that grouped bitstreams all start before
        // any data.
        if (granule > 0) data_seen = true;
        if ((flags & 2) && data_seen) header_after_data = true;
        at += 27 + segments + body;
    }
    ASSERT_EQ(serials.size(), 2u);
    EXPECT_NE(serials[0].first, serials[1].first);
    for (const auto &entry : serials) {
        EXPECT_EQ(entry.second.bos, 1);
        EXPECT_EQ(entry.second.eos, 1);
    }
    EXPECT_FALSE(header_after_data);

    // And it reads back: ten packets of each stream.
    MemoryOgg in(file);
    ASSERT_EQ(in.result, 0);
    EXPECT_EQ(in.c->stream_count, 2u);
    EXPECT_EQ(in.packets(1).size(), 10u);
}

}  // namespace
