// Length-prefixed H.264 into start-code form: the configuration record's
// length size and parameter sets, sets in front of key and IDR packets only,
// none added where the packet carries its own, and malformed records and
// packets left untouched without overreads.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "codec/codec_session.h"
#include "codec/packet_filter.h"
#include "codec/parser.h"
#include "codecs/h264/h264_annexb_filter.h"
#include "util/memory.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Expected outputs below use this four-byte start code throughout, so a three-byte one in the
// filter's output would fail the comparison.
const Bytes SC = {0, 0, 0, 1};
// The low five bits of a unit's first byte are its type: 0x67 is 7 (sequence set), 0x68 is 8
// (picture set), 0x65 is 5 (IDR), 0x41 is 1 (other slice) and 0x06 is 6 (SEI).
const Bytes SPS_A = {0x67, 0x42, 0xC0, 0x1E, 0xAB};
const Bytes SPS_B = {0x67, 0x64, 0x00, 0x28};
const Bytes PPS_A = {0x68, 0xCE, 0x3C, 0x80};
const Bytes PPS_B = {0x68, 0xEE};
const Bytes IDR = {0x65, 0x88, 0x84, 0x00, 0x33};
const Bytes SLICE = {0x41, 0x9A, 0x02};
const Bytes SEI = {0x06, 0x05, 0x01, 0x80};

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Record written byte by byte as the format lays it out.
Bytes record(int length_size, const std::vector<Bytes> &sps, const std::vector<Bytes> &pps) {
    // Byte 4 stores the length size minus one in its low two bits, so 2 gives 0xFD and 4 gives
    // 0xFF. Byte 5 holds the sequence set count in its low five bits, so two sets give 0xE2.
    Bytes r = {
        1, 0x42, 0xC0, 0x1E, static_cast<uint8_t>(0xFC | (length_size - 1)), static_cast<uint8_t>(0xE0 | sps.size())};
    // Each set follows a big-endian 16-bit length, 00 05 for SPS_A. The comma keeps both inserts
    // inside the loop body.
    for (const Bytes &s : sps)
        r.insert(r.end(), {uint8_t(s.size() >> 8), uint8_t(s.size())}), r.insert(r.end(), s.begin(), s.end());
    r.push_back(static_cast<uint8_t>(pps.size()));
    for (const Bytes &s : pps)
        r.insert(r.end(), {uint8_t(s.size() >> 8), uint8_t(s.size())}), r.insert(r.end(), s.begin(), s.end());
    return r;
}

Bytes prefixed(int length_size, std::initializer_list<Bytes> units) {
    Bytes out;
    for (const Bytes &u : units) {
        // The most significant byte goes first, so the five-byte IDR gets 00 05 at length size 2.
        for (int i = length_size - 1; i >= 0; i--) out.push_back(static_cast<uint8_t>(u.size() >> (8 * i)));
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

// Owns a session, an open filter and the extra data for one test. The session only borrows the
// bytes of the extra member, so they have to live as long as it does.
struct Harness {
    CodecSession *session = codec_session_alloc();
    PacketFilterState *state = nullptr;
    Bytes extra;
    Harness(const Bytes &extra_data) : extra(extra_data) {
        bitstream_filter_register(&h264_annexb_filter);
        state = bitstream_filter_open("h264_mp4toannexb");
        session->extra_data = extra.empty() ? nullptr : extra.data();
        session->extra_data_size = static_cast<int32_t>(extra.size());
    }
    ~Harness() {
        // The vector owns these bytes, so the session lets go of the pointer before it is freed.
        session->extra_data = nullptr;
        memory_free(session);
        bitstream_filter_close(state);
    }
    // Runs a packet (copied into a padded buffer of its own size, so an
    // overread shows under the sanitizer); returns the output and whether it is new.
    Bytes run(const Bytes &packet, int key, bool *fresh = nullptr) {
        std::vector<uint8_t> *in = new std::vector<uint8_t>(packet);
        in->resize(packet.size() + PARSER_INPUT_PADDING, 0);
        const uint8_t *out = nullptr;
        // Both outputs are used whatever the result, so the filter has to set them even when it
        // passes a packet through.
        int size = -1;
        const int r = bitstream_filter_apply(state, session, nullptr, &out, &size, in->data(),
                                             static_cast<int>(packet.size()), key);
        Bytes got(out, out + size);
        // A nonzero result means a new buffer that the caller frees and that carries zeroed
        // padding after its size; zero means the output is the input pointer itself. The bytes
        // were copied before this because either buffer is gone by the time the method returns.
        if (r) {
            for (int i = 0; i < PARSER_INPUT_PADDING; i++) EXPECT_EQ(out[size + i], 0) << "padding byte " << i;
            memory_free(const_cast<uint8_t *>(out));
        } else {
            EXPECT_TRUE(out == in->data());
        }
        if (fresh) *fresh = r != 0;
        delete in;
        return got;
    }
};

TEST(H264AnnexbFilter, ConvertsEveryLengthSize) {
    for (int ls : {1, 2, 4}) {
        SCOPED_TRACE(ls);
        Harness h(record(ls, {SPS_A}, {PPS_A}));
        // The sets belong ahead of the whole packet, before the SEI, not directly before the IDR
        // unit.
        EXPECT_EQ(h.run(prefixed(ls, {SEI, IDR}), 1), cat({SC, SPS_A, SC, PPS_A, SC, SEI, SC, IDR}));
        EXPECT_EQ(h.run(prefixed(ls, {SLICE, SLICE}), 0), cat({SC, SLICE, SC, SLICE}));
    }
}

TEST(H264AnnexbFilter, SetsGoInFrontOfKeyOrIdrPackets) {
    Harness h(record(4, {SPS_A, SPS_B}, {PPS_A, PPS_B}));
    const Bytes sets = cat({SC, SPS_A, SC, SPS_B, SC, PPS_A, SC, PPS_B});
    struct Case {
        Bytes packet;
        int key;
        Bytes want;
    };
    // All rows run through one harness, so the sets are expected again at each qualifying packet,
    // not just the first.
    const Case cases[] = {
        {prefixed(4, {IDR}), 1, cat({sets, SC, IDR})},
        {prefixed(4, {IDR}), 0, cat({sets, SC, IDR})},      // IDR without the key flag
        {prefixed(4, {SLICE}), 1, cat({sets, SC, SLICE})},  // key flag without IDR
        {prefixed(4, {SLICE}), 0, cat({SC, SLICE})},
        {prefixed(4, {SEI, Bytes{}, SLICE}), 0, cat({SC, SEI, SC, SLICE})},           // empty unit dropped
        {prefixed(4, {SPS_B, PPS_B, IDR}), 1, cat({SC, SPS_B, SC, PPS_B, SC, IDR})},  // sets already in band
    };
    for (const Case &c : cases) EXPECT_EQ(h.run(c.packet, c.key), c.want);
}

TEST(H264AnnexbFilter, RecordWithoutSetsStillConverts) {
    // With both counts zero the record is just seven bytes, yet it still supplies the length size.
    Harness h(record(2, {}, {}));
    EXPECT_EQ(h.run(prefixed(2, {IDR}), 1), cat({SC, IDR}));
}

TEST(H264AnnexbFilter, MalformedPacketsPassThrough) {
    Harness h(record(4, {SPS_A}, {PPS_A}));
    Bytes past_end = prefixed(4, {IDR});
    // The length field goes from 00 00 00 05 to 00 00 00 06 while five bytes follow.
    past_end[3] += 1;  // one byte more than there is
    Bytes huge = {0xFF, 0xFF, 0xFF, 0xFF, 0x65, 0x00};
    // The second length has all bits set, which would be -1 in a signed int; the third packet is
    // shorter than a length field. The last has a valid slice before one stray byte, so a
    // half-converted result would be caught too.
    const Bytes cases[] = {past_end, huge, Bytes{0x00, 0x00}, cat({prefixed(4, {SLICE}), Bytes{0x00}})};
    for (const Bytes &c : cases) {
        bool fresh = true;
        EXPECT_EQ(h.run(c, 1, &fresh), c);
        EXPECT_FALSE(fresh);
    }
    bool fresh = true;
    EXPECT_TRUE(h.run(Bytes{}, 1, &fresh).empty());
    EXPECT_FALSE(fresh);
}

TEST(H264AnnexbFilter, MalformedRecordsAreRefused) {
    const Bytes good = record(4, {SPS_A}, {PPS_A});
    std::vector<Bytes> bad;
    // Takes each proper prefix of the 20-byte record, from no bytes up to 19, so the cut falls in
    // every field once.
    for (size_t n = 0; n < good.size(); n++) bad.emplace_back(good.begin(), good.begin() + static_cast<long>(n));
    Bytes too_many = good;
    // After SPS_A the next two bytes, 01 00, would be read as a set length of 256, far past the
    // end.
    too_many[5] = 0xE3;  // three sequence sets announced, one present
    bad.push_back(too_many);
    Bytes long_pps = good;
    // This is index 15, the low byte of the picture set's length, which now claims 64 bytes where
    // four remain.
    long_pps[good.size() - PPS_A.size() - 1] = 0x40;
    bad.push_back(long_pps);
    for (const Bytes &r : bad) {
        EXPECT_LT(h264_config_record_to_start_codes(r.data(), static_cast<int>(r.size()), nullptr, nullptr), 0)
            << r.size();
        Harness h(r);
        const Bytes packet = prefixed(4, {IDR});
        EXPECT_EQ(h.run(packet, 1), packet);
    }
}

TEST(H264AnnexbFilter, StartCodeExtraDataUsesRememberedLengthSize) {
    const Bytes rec = record(2, {SPS_A}, {PPS_A});
    const Bytes sets = cat({SC, SPS_A, SC, PPS_A});
    Harness h(sets);
    // Start-code extra data has no length size, so the record has to be handed over before the
    // first packet runs.
    ASSERT_EQ(h264_annexb_filter_set_record(h.state, rec.data(), static_cast<int>(rec.size())), 0);
    EXPECT_EQ(h.run(prefixed(2, {IDR}), 1), cat({sets, SC, IDR}));
    EXPECT_EQ(h.run(prefixed(2, {SLICE}), 0), cat({SC, SLICE}));
    int ls = 0;
    // The return value is the size of the start-code form, here 4 + 5 + 4 + 4 = 17, even with no
    // output buffer given.
    ASSERT_EQ(h264_config_record_to_start_codes(rec.data(), static_cast<int>(rec.size()), nullptr, &ls),
              static_cast<int>(sets.size()));
    EXPECT_EQ(ls, 2);
}

TEST(H264AnnexbFilter, NoRecordNoConversion) {
    Harness h(Bytes{});
    // Read as a length prefix, the start code would mean a one-byte unit, so the filter must not
    // assume a length size here.
    const Bytes packet = cat({SC, IDR});
    bool fresh = true;
    EXPECT_EQ(h.run(packet, 1, &fresh), packet);
    EXPECT_FALSE(fresh);
}

}  // namespace
