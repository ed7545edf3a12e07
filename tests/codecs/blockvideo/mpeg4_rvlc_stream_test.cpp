// Whole MPEG-4 streams with data partitioning, resync markers and
// reversible-VLC texture (an I-VOP and a P-VOP of three video packets each),
// written by the test, decode through the codec layer to the same pictures
// as the same content written without reversible VLCs. With the middle of
// one packet's texture damaged, the macroblocks after the damage in that
// packet still come out as they should.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "codec/codec.h"
#include "codec/codec_id.h"
#include "codec/codec_registry.h"
#include "codec/codec_session.h"
#include "codecs/blockvideo/h263_tables.h"
#include "codecs/codec_list.h"
#include "mpeg4_rvlc_test_helpers.h"
#include "xvid_helpers.h"

void codec_layer_register_all();

namespace {

constexpr int COLUMNS = 5, ROWS = 4, COUNT = COLUMNS * ROWS, QUANTISER = 10;
const int PACKET_STARTS[] = {0, 8, 14, COUNT};

void put_vol(BitWriterVector &w, bool reversible) {
    w.put(32, 0x100);  // video object
    w.put(32, 0x120);  // video object layer
    w.bit(0);          // random_accessible_vol
    w.put(8, 1);       // simple object
    w.bit(0);          // no is_object_layer_identifier (verid 1)
    w.put(4, 1);       // square samples
    w.bit(0);          // vol_control_parameters
    w.put(2, 0);       // rectangular
    w.bit(1);
    w.put(16, 25);  // vop_time_increment_resolution
    w.bit(1);
    w.bit(0);  // fixed_vop_rate
    w.bit(1);
    w.put(13, 16 * COLUMNS);
    w.bit(1);
    w.put(13, 16 * ROWS);
    w.bit(1);
    w.bit(0);  // interlaced
    w.bit(1);  // obmc_disable
    w.bit(0);  // sprite_enable (verid 1: one bit)
    w.bit(0);  // not_8_bit
    w.bit(0);  // quant_type
    w.bit(1);  // complexity_estimation_disable
    w.bit(0);  // resync_marker_disable
    w.bit(1);  // data_partitioned
    w.bit(reversible);
    w.bit(0);  // scalability
    w.stuffing();
}

void put_vop(BitWriterVector &w, bool intra, int time) {
    w.put(32, 0x1B6);
    w.put(2, intra ? 0 : 1);
    w.bit(0);  // modulo_time_base
    w.bit(1);
    w.put(5, (uint32_t)time);
    w.bit(1);
    w.bit(1);  // vop_coded
    if (!intra) w.bit(0);  // rounding
    w.put(3, 0);           // intra_dc_vlc_thr: DCs always in the partitions
    w.put(5, QUANTISER);
    if (!intra) w.put(3, 1);  // fcode_forward
}

// One VOP of three packets; texture_starts of packet `watch` when given.
void put_picture(BitWriterVector &w, const std::vector<PartitionedMacroblock> &mbs, bool intra, int time,
                 const RvlcCodeBook *book, int watch = -1, std::vector<int> *texture_starts = nullptr) {
    put_vop(w, intra, time);
    for (int p = 0; p < 3; ++p) {
        if (p > 0) {
            w.put(17, 1);  // resync marker (I, or P with fcode 1)
            w.put(5, (uint32_t)PACKET_STARTS[p]);  // macroblock_number of 20
            w.put(5, QUANTISER);
            w.bit(0);  // header_extension_code
        }
        std::vector<PartitionedMacroblock> part(mbs.begin() + PACKET_STARTS[p], mbs.begin() + PACKET_STARTS[p + 1]);
        append_partitioned_packet(w, part, intra, book, p == watch ? texture_starts : nullptr);
    }
}

std::vector<PlanarFrame> decode(const std::vector<std::vector<uint8_t>> &packets) {
    codec_layer_register_all();
    std::vector<PlanarFrame> frames;
    const Codec *decoder = codec_registry_find_decoder(CodecIdentifier::Mpeg4Part2);
    if (!decoder) return frames;
    decode_packets_with(decoder, packets, [&](const Picture &p, const CodecSession &s) {
        frames.push_back(copy_picture(p, s.width, s.height));
    });
    return frames;
}

// Luma and chroma of macroblock i equal in both frames.
bool same_macroblock(const PlanarFrame &a, const PlanarFrame &b, int i) {
    const int mx = i % COLUMNS, my = i / COLUMNS;
    for (int c = 0; c < 3; ++c) {
        const int n = c ? 8 : 16, w = c ? a.width / 2 : a.width;
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x) {
                const size_t k = (size_t)(my * n + y) * w + mx * n + x;
                if (a.planes[c][k] != b.planes[c][k]) return false;
            }
    }
    return true;
}

struct Stream {
    std::vector<std::vector<uint8_t>> packets;
    std::vector<int> texture_starts;  // of the P-VOP's second packet, in its VOP's bits
};

Stream write_stream(const std::vector<PartitionedMacroblock> &i_mbs, const std::vector<PartitionedMacroblock> &p_mbs,
                    const RvlcCodeBook *book) {
    Stream s;
    BitWriterVector first;
    put_vol(first, book != nullptr);
    put_picture(first, i_mbs, true, 0, book);
    s.packets.push_back(first.bytes());
    BitWriterVector second;
    put_picture(second, p_mbs, false, 1, book, 1, &s.texture_starts);
    s.packets.push_back(second.bytes());
    return s;
}

TEST(Mpeg4RvlcStreamTest, ReversibleStreamsDecodeLikeThePlainOnes) {
    const RvlcCodeBook book;
    ASSERT_TRUE(book.complete());
    std::mt19937 rng(3);
    for (int trial = 0; trial < 6; ++trial) {
        SCOPED_TRACE(trial);
        const auto i_mbs = random_partitioned_macroblocks(rng, book, true, COUNT);
        const auto p_mbs = random_partitioned_macroblocks(rng, book, false, COUNT);
        const auto plain = decode(write_stream(i_mbs, p_mbs, nullptr).packets);
        if (plain.empty()) GTEST_SKIP() << "no mpeg4 decoder is registered";
        const auto reversible = decode(write_stream(i_mbs, p_mbs, &book).packets);
        ASSERT_EQ(plain.size(), 2u);
        ASSERT_EQ(reversible.size(), 2u);
        for (int f = 0; f < 2; ++f)
            for (int i = 0; i < COUNT; ++i) EXPECT_TRUE(same_macroblock(plain[f], reversible[f], i)) << f << " " << i;
    }
}

TEST(Mpeg4RvlcStreamTest, DamagedPacketKeepsTheMacroblocksAfterTheDamage) {
    const RvlcCodeBook book;
    std::mt19937 rng(9);
    int checked = 0, lost_whole = 0;
    for (int trial = 0; trial < 12; ++trial) {
        SCOPED_TRACE(trial);
        const auto i_mbs = random_partitioned_macroblocks(rng, book, true, COUNT);
        auto p_mbs = random_partitioned_macroblocks(rng, book, false, COUNT);
        // Inter macroblocks with texture in the watched packet: nothing there
        // predicts from a lost neighbour.
        for (int i = PACKET_STARTS[1]; i < PACKET_STARTS[2]; ++i) {
            p_mbs[i].not_coded = false;
            p_mbs[i].mode = H263MacroblockMode::Inter;
            if (!p_mbs[i].cbp()) p_mbs[i].cbpy = 1;
        }
        p_mbs = [&] {
            // Events for the blocks that were not coded before.
            std::vector<PartitionedMacroblock> fresh = random_partitioned_macroblocks(rng, book, false, COUNT);
            for (int i = PACKET_STARTS[1]; i < PACKET_STARTS[2]; ++i)
                for (int n = 0; n < 6; ++n)
                    if ((p_mbs[i].cbp() & (32 >> n)) && p_mbs[i].blocks[n].empty())
                        p_mbs[i].blocks[n] = fresh[i].blocks[n].empty() ? std::vector<RvlcEvent>{{1, 0, 1}}
                                                                        : fresh[i].blocks[n];
            return p_mbs;
        }();
        Stream intact = write_stream(i_mbs, p_mbs, &book);
        const auto want = decode(intact.packets);
        if (want.empty()) GTEST_SKIP() << "no mpeg4 decoder is registered";
        ASSERT_EQ(want.size(), 2u);
        // Clear a byte of the second macroblock's texture, between bytes that are not zero.
        const std::vector<int> &t = intact.texture_starts;
        Stream damaged = intact;
        std::vector<uint8_t> &bytes = damaged.packets[1];
        int byte = -1;
        for (int k = t[1] / 8 + 1; (k + 1) * 8 <= t[2] && byte < 0; ++k)
            if (bytes[k - 1] && bytes[k + 1]) byte = k;
        if (byte < 0) continue;
        bytes[byte] = 0;
        const auto got = decode(damaged.packets);
        ASSERT_EQ(got.size(), 2u);
        // The first and last packets, and the watched packet's last macroblock.
        for (int i = 0; i < COUNT; ++i)
            if (i < PACKET_STARTS[1] || i >= PACKET_STARTS[2]) {
                EXPECT_TRUE(same_macroblock(got[1], want[1], i)) << i;
            }
        const bool noticed = !same_macroblock(got[1], want[1], PACKET_STARTS[1] + 1);
        int kept = 0;
        for (int i = PACKET_STARTS[1]; i < PACKET_STARTS[2]; ++i) kept += same_macroblock(got[1], want[1], i);
        if (noticed && kept == 0) {
            // Both reads ran through the damage without noticing: nothing of it can be trusted.
            ++lost_whole;
        } else if (noticed) {
            ++checked;
            EXPECT_TRUE(same_macroblock(got[1], want[1], PACKET_STARTS[2] - 1));
        }
    }
    EXPECT_GE(checked, 6);
    EXPECT_LE(lost_whole, 2);
}

}  // namespace
