/*
 * Unpacks one Smacker audio packet into 16-bit samples, with no state kept between packets. The
 * packet gives the unpacked size, three flag bits, one to four byte trees and the starting values,
 * in that order, and then deltas coded with those trees, each added to its channel's running
 * value. The output size is set once all samples are decoded; on an error it stays 0 and the call
 * returns -1.
 */
#include <cstring>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/media_enums.h"
#include "codecs/game/smacker.h"
#include "codecs/game/smacker_trees.h"
#include "util/byte_order.h"
#include "util/log.h"

namespace {

// Starts zeroed and frees all four tables on any return, so a failure part way through the trees
// needs no cleanup of its own.
struct Tables {
    SmackerByteTable t[4] = {};
    ~Tables() {
        for (SmackerByteTable &x : t) smacker_byte_table_free(&x);
    }
};

// A present byte tree and its table; an absent one gives 0 without bits.
int read_table(BitReader *br, SmackerByteTable *out, const void *log) {
    if (!bitreader_read1_lsb(br)) return 0;
    SmackerByteTree tree;
    if (smacker_read_byte_tree(br, &tree, log) < 0) return -1;
    // The bit after the tree is passed over, so that the next read starts at the following field.
    bitreader_skip(br, 1);
    return smacker_byte_table_build(out, &tree, log);
}

int smacker_audio_decode(CodecSession *session, void *out, int *out_size, const uint8_t *data, int size) {
    const int room = *out_size;
    *out_size = 0;
    if (size < 5) {
        log_message(session, LogLevel::Error, "smacker audio: packet of %d bytes, at least 5 needed\n", size);
        return -1;
    }
    // Read as signed, so a size of 2 GiB or more turns negative and is refused below.
    const int64_t unpacked = int32_t(load_le32(data));
    BitReader br;
    bitreader_init(&br, data + 4, size - 4);
    if (!bitreader_read1_lsb(&br)) {
        log_message(session, LogLevel::Info, "smacker audio: packet without data\n");
        return size;
    }
    const int stereo = int(bitreader_read1_lsb(&br));
    const bool wide = bitreader_read1_lsb(&br);
    // Samples decoded: unpacked bytes of 16-bit samples, or one per byte.
    const int64_t samples = unpacked < 0 ? -1 : wide ? unpacked / 2 : unpacked;
    if (samples < 0 || 2 * samples > room) {
        log_message(session, LogLevel::Error, "smacker audio: %lld unpacked bytes do not fit %d bytes of room\n",
                    static_cast<long long>(unpacked), room);
        return -1;
    }
    Tables tables;
    // One table per channel and per byte of a sample: 8-bit mono has 1, 16-bit stereo has 4, where
    // channel c uses 2 * c for low bytes and 2 * c + 1 for high ones.
    const int tree_count = 1 << (stereo + wide);
    for (int i = 0; i < tree_count; i++)
        if (read_table(&br, &tables.t[i], session) < 0) return -1;

    auto *pcm = static_cast<int16_t *>(out);
    const int channels = stereo + 1;
    int pred[2] = {0, 0};
    // In stereo, channel 1 comes first; in 16 bits, the high byte comes before the low one.
    for (int c = stereo; c >= 0; c--) {
        if (wide) {
            const int hi = int(bitreader_read_lsb(&br, 8));
            pred[c] = int(int16_t(uint16_t(hi << 8 | bitreader_read_lsb(&br, 8))));
        } else {
            pred[c] = int(bitreader_read_lsb(&br, 8));
        }
    }
    // The initial values are the first sample of each channel, so the
    // deltas start with channel 0 again and the count stays as stated.
    int64_t i = 0;
    if (stereo) {
        for (; i < channels && i < samples; i++)
            pcm[i] = wide ? int16_t(pred[i]) : int16_t((pred[i] - 128) * 256);
    }
    for (; i < samples; i++) {
        const int c = int(i & stereo);
        if (wide) {
            const int lo = smacker_byte_table_read(&br, &tables.t[2 * c]);
            const int hi = smacker_byte_table_read(&br, &tables.t[2 * c + 1]);
            if (lo < 0 || hi < 0) break;
            pred[c] = int(int16_t(uint16_t(pred[c] + int(int16_t(uint16_t(hi << 8 | lo))))));
            pcm[i] = int16_t(pred[c]);
        } else {
            const int delta = smacker_byte_table_read(&br, &tables.t[c]);
            if (delta < 0) break;
            // Wraps in 8 bits before scaling: 250 plus a delta of 10 gives 4, written as (4 - 128)
            // * 256 = -31744.
            pred[c] = (pred[c] + int(int8_t(uint8_t(delta)))) & 0xFF;
            pcm[i] = int16_t((pred[c] - 128) * 256);
        }
        // Leaves before i is counted, so a sample made from bits past the end is missing from the
        // count tested below.
        if (bitreader_overread(&br)) break;
    }
    if (i < samples || bitreader_overread(&br)) {
        log_message(session, LogLevel::Error, "smacker audio: the data ends at sample %lld of %lld\n",
                    static_cast<long long>(i), static_cast<long long>(samples));
        return -1;
    }
    *out_size = int(2 * samples);
    return size;
}

}  // namespace

Codec smacker_audio_decoder = {"smackaud",
                               MediaType::Audio,
                               CodecIdentifier::SmackerAudio,
                               0,
                               nullptr,
                               nullptr,
                               nullptr,
                               smacker_audio_decode,
                               0,
                               nullptr,
                               nullptr,
                               nullptr,
                               nullptr};
