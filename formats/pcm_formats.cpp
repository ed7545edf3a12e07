// Uncompressed audio without a header: block-aligned reading and seeking, and
// one demuxer and muxer per sample coding.
#include <climits>

#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/codec_util.h"
#include "container/bytestream.h"
#include "container/seek.h"
#include "formats/raw_formats.h"
#include "util/mathematics.h"

// Cuts a bare run of samples into whole blocks, one block holding a sample for each channel. The
// packet reader and the seek function both take the block size from pcm_block_align, which prefers
// the session's own block_align and otherwise derives it: 16 bits and 2 channels give 4 bytes. It
// answers 0 without channels and -1 above INT_MAX, so a caller must check the result before
// dividing by it. The demuxer and muxer tables expand from one list, and their rows share the same
// functions, differing in names, extensions and codec.
int64_t pcm_block_align(const CodecSession *session) {
    if (session->block_align > 0) return session->block_align;
    if (session->channels <= 0) return 0;
    int64_t block = int64_t{codec_id_get_sample_bits(session->codec_id)} * session->channels / 8;
    return block > INT_MAX ? -1 : block;
}

int pcm_read_packet(Container *container, Packet *packet) {
    if (container->stream_count < 1) return ResultCode::Io;
    int64_t block = pcm_block_align(container->streams[0]->codec_session);
    if (block < 0 || block > PCM_MAX_BLOCK_ALIGN) return ResultCode::Invalid;
    int size = RAW_PCM_PACKET_SIZE;
    // Rounds the packet size up to a multiple of the block, so that a full read ends between
    // blocks: a base size of 1000 with 6-byte blocks would give 1005 / 6 * 6 = 1002. Blocks of 0
    // or 1 keep the base size, which also avoids a division by zero.
    if (block > 1) size = static_cast<int>((RAW_PCM_PACKET_SIZE + block - 1) / block * block);
    int count = packet_read_from_bytestream(&container->byte_stream, packet, size);
    if (count == ResultCode::NoMemory) return count;
    return count > 0 ? count : ResultCode::Io;
}

int pcm_seek_by_blocks(Container *container, int, int64_t timestamp, int flags) {
    if (container->stream_count < 1) return -1;
    ContainerStream *stream = container->streams[0];
    const CodecSession *session = stream->codec_session;
    const int64_t block_align = pcm_block_align(session);
    // A stated bit rate wins over the rate computed from the block size.
    const int64_t byte_rate = session->bit_rate > 0 ? session->bit_rate / 8 : block_align * session->sample_rate;
    const Ratio unit = stream->time_unit;
    // Also catches the 0 and -1 of pcm_block_align, before either becomes a divisor.
    if (block_align <= 0 || byte_rate <= 0 || unit.num <= 0 || unit.den <= 0) return -1;

    // The timestamp is multiplied only inside the exact division, where its
    // product with the byte rate cannot overflow.
    int64_t rate_per_unit;
    if (__builtin_mul_overflow(byte_rate, int64_t{unit.num}, &rate_per_unit)) return -1;
    const int rounding = (flags & SeekFlag::Backward) ? RoundingMode::Down : RoundingMode::Up;
    // Converts ticks to blocks, not bytes, so that the target falls on a block boundary. With
    // 4-byte blocks at 44100 Hz and a unit of 1/1000, timestamp 1 gives 176400 / 4000 = 44.1:
    // block 44 with the Backward flag, 45 without.
    int64_t block = rescale_rounded(timestamp, rate_per_unit, block_align * unit.den, rounding);
    // Before the first sample there is nothing else to land on.
    if (block < 0) block = 0;
    int64_t position;
    if (__builtin_mul_overflow(block, block_align, &position)) return -1;

    // Computed back from the rounded position, since the block reached may differ from the
    // timestamp asked for.
    stream->current_dts = rescale(position, unit.den, rate_per_unit);
    int64_t target;
    // Positions count from the first sample byte, while the stream seek is absolute.
    if (__builtin_add_overflow(position, container->first_packet_position, &target)) return -1;
    int64_t r = bytestream_seek(&container->byte_stream, target, 0);
    return r < 0 ? static_cast<int>(r) : 0;
}

namespace {

// There is no probe and no private state; sample rate and channels come from the caller's
// parameters at opening.
constexpr Demuxer pcm_demuxer(const char *name, const char *long_name, const char *extensions, int32_t codec) {
    return Demuxer{name,
                   long_name,
                   0,
                   nullptr,
                   raw_open_stream_from_parameters,
                   pcm_read_packet,
                   raw_do_nothing_c,
                   pcm_seek_by_blocks,
                   nullptr,
                   0,
                   extensions,
                   codec,
                   nullptr,
                   nullptr,
                   nullptr};
}

constexpr Muxer pcm_muxer(const char *name, const char *long_name, const char *extensions, int32_t codec) {
    return Muxer{name,
                 long_name,
                 nullptr,
                 extensions,
                 0,
                 codec,
                 CodecIdentifier::None,
                 raw_do_nothing_a,
                 raw_write_payload,
                 raw_do_nothing_b,
                 FormatFlag::NoTimestamps,
                 nullptr,
                 nullptr,
                 nullptr,
                 nullptr};
}

}  // namespace

// One row per sample layout; the extensions are the customary ones of headerless
// sample files.
#define PCM_KINDS(X) \
    X("s16le", "PCM signed 16-bit little-endian", "sw", Pcm16Le) \
    X("s16be", "PCM signed 16-bit big-endian", nullptr, Pcm16Be) \
    X("u16le", "PCM unsigned 16-bit little-endian", "uw", PcmU16Le) \
    X("u16be", "PCM unsigned 16-bit big-endian", nullptr, PcmU16Be) \
    X("s8", "PCM signed 8-bit", "sb", Pcm8Signed) \
    X("u8", "PCM unsigned 8-bit", "ub", Pcm8Unsigned) \
    X("mulaw", "PCM mu-law", "ul", PcmMuLaw) \
    X("alaw", "PCM A-law", "al", PcmALaw) \
    X("s32le", "PCM signed 32-bit little-endian", nullptr, Pcm32Le) \
    X("s32be", "PCM signed 32-bit big-endian", nullptr, Pcm32Be) \
    X("u32le", "PCM unsigned 32-bit little-endian", nullptr, PcmU32Le) \
    X("u32be", "PCM unsigned 32-bit big-endian", nullptr, PcmU32Be) \
    X("s24le", "PCM signed 24-bit little-endian", nullptr, Pcm24Le) \
    X("s24be", "PCM signed 24-bit big-endian", nullptr, Pcm24Be) \
    X("u24le", "PCM unsigned 24-bit little-endian", nullptr, PcmU24Le) \
    X("u24be", "PCM unsigned 24-bit big-endian", nullptr, PcmU24Be)

#define PCM_DEMUXER_ROW(name, long_name, extensions, codec) \
    pcm_demuxer(name, long_name, extensions, CodecIdentifier::codec),
// The comma ending each row lets the list expand straight into an array initializer.
#define PCM_MUXER_ROW(name, long_name, extensions, codec) \
    pcm_muxer(name, long_name, extensions, CodecIdentifier::codec),

// Both arrays expand the same list, so an index names the same coding in each. PCM_FORMAT_COUNT
// has to follow the number of rows: too small does not compile, too large leaves entries that no
// row filled.
Demuxer pcm_demuxers[PCM_FORMAT_COUNT] = {PCM_KINDS(PCM_DEMUXER_ROW)};
Muxer pcm_muxers[PCM_FORMAT_COUNT] = {PCM_KINDS(PCM_MUXER_ROW)};
