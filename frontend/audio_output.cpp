/*
 * Takes decoded 16-bit blocks through three stages: the start of a block is trimmed or padded
 * until it fits the input clock, the result is mixed or resampled where the encoder needs another
 * format, and encode_samples turns it into packets. converter_drain_resampler joins at the last
 * stage with what the resampler still held. The output streams share the three buffers below, so
 * their contents last only within one call, and growing a buffer may move it. ost->sync_position
 * plus the frames waiting in ost->sample_fifo gives the output position of the next sample, which
 * is what the clock is compared with.
 */
#include "frontend/audio_output.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "codec/codec.h"
#include "codec/codec_calls.h"
#include "codec/codec_id.h"
#include "codec/codec_session.h"
#include "codec/picture_pool.h"
#include "codec/resampler.h"
#include "container/container.h"
#include "frontend/converter_state.h"
#include "frontend/packet_process.h"
#include "frontend/settings.h"
#include "util/byte_fifo.h"
#include "util/log.h"
#include "util/memory.h"

uint8_t *converter_audio_input_buffer = nullptr;
uint32_t converter_audio_input_capacity = 0;
uint8_t *converter_audio_output_buffer = nullptr;
uint32_t converter_audio_output_capacity = 0;
uint8_t *converter_silence_buffer = nullptr;
uint32_t converter_silence_capacity = 0;

namespace {

// Makes *buffer hold at least needed bytes; false (buffer kept) when memory is short.
bool ensure_capacity(uint8_t **buffer, uint32_t *capacity, int64_t needed) {
    // needed is 64-bit so that callers can multiply frames by frame size without overflow; sizes
    // beyond INT32_MAX are refused because the code here counts block bytes in int.
    if (needed < 0 || needed > INT32_MAX) return false;
    if (*buffer && *capacity >= uint64_t(needed)) return true;
    void *grown = buffer_grow(*buffer, capacity, uint32_t(needed));
    if (!grown) return false;
    *buffer = static_cast<uint8_t *>(grown);
    return true;
}

// Room for stored + incoming bytes in the sample FIFO (a ring of L bytes holds L - 1).
bool ensure_fifo_room(ByteFifo *fifo, int incoming) {
    if (byte_fifo_space(fifo) >= incoming) return true;
    const int64_t needed = int64_t(byte_fifo_size(fifo)) + incoming + 1;
    const int64_t length = fifo->end - fifo->buffer;
    // At least doubling keeps a slowly filling FIFO from being reallocated for each block: with
    // 260000 bytes stored in a ring of 262144, 10000 more need 270001, and the ring grows to
    // 524288.
    const int64_t grown = std::max(needed, 2 * length);
    if (grown > INT32_MAX) return false;
    return byte_fifo_realloc(fifo, int(grown)) == 0;
}

// The encoded bytes must already lie in converter_audio_output_buffer: the packet points at them
// without a copy, and the next encode overwrites them. The key flag is added to whatever flags the
// packet was initialised with.
void write_audio_packet(Container *output, OutputStreamState *ost, int size) {
    Packet packet;
    converter_init_output_packet(ost, &packet);
    packet.flags |= PacketFlag::Key;
    packet.payload = converter_audio_output_buffer;
    packet.payload_size = size;
    converter_write_output_packet(output, ost, &packet);
}

void report_encode_failure(const OutputStreamState *ost, int result) {
    log_message(nullptr, LogLevel::Error, "audio encoding failed for output stream %d:%d (%d)\n", ost->file_index,
                ost->stream_index, result);
}

// Encodes size bytes of samples already in the output's rate and channels:
// through the sample FIFO for encoders of whole frames, as they are for
// sample-by-sample encoders.
void encode_samples(Container *output, OutputStreamState *ost, const uint8_t *block, int size) {
    CodecSession *enc = ost->stream->codec_session;
    const int out_frame_bytes = 2 * enc->channels;
    if (enc->samples_per_frame > 1) {
        // With 1152 samples per frame and two channels a frame is 1152 * 4 = 4608 bytes.
        const int64_t frame_bytes = int64_t(enc->samples_per_frame) * out_frame_bytes;
        // The block may sit in the input buffer, so it goes into the FIFO
        // before that buffer can move.
        if (!ensure_fifo_room(&ost->sample_fifo, size)) {
            log_message(nullptr, LogLevel::Error, "no room for the samples of output stream %d:%d\n", ost->file_index,
                        ost->stream_index);
            return;
        }
        byte_fifo_write(&ost->sample_fifo, block, size);
        if (!ensure_capacity(&converter_audio_input_buffer, &converter_audio_input_capacity, frame_bytes)) {
            log_message(nullptr, LogLevel::Error, "no room for the samples of output stream %d:%d\n", ost->file_index,
                        ost->stream_index);
            return;
        }
        // Less than a whole frame stays in the FIFO for the next call: 10000 bytes at 4608 per
        // frame give two frames and leave 784.
        while (byte_fifo_size(&ost->sample_fifo) >= frame_bytes) {
            byte_fifo_read(&ost->sample_fifo, converter_audio_input_buffer, int(frame_bytes));
            // The room passed here is the constant, not the buffer's capacity, so both callers of
            // encode_samples first make the output buffer at least that large.
            const int result =
                codec_session_encode_audio(enc, converter_audio_output_buffer, CONVERTER_AUDIO_OUTPUT_BUFFER_SIZE,
                                           reinterpret_cast<const int16_t *>(converter_audio_input_buffer));
            if (result > 0) {
                converter_audio_bytes += result;
                write_audio_packet(output, ost, result);
            } else if (result < 0) {
                report_encode_failure(ost, result);
            }
            // The position moves even when the encoder returned nothing or failed, because it
            // counts samples taken out of the FIFO, not bytes written.
            ost->sync_position += enc->samples_per_frame;
        }
        return;
    }

    // Sample-by-sample encoders take the whole block; the room is exactly
    // what the block encodes to, since such encoders read as many samples as
    // the room holds.
    ost->sync_position += size / out_frame_bytes;
    const int32_t codec_id = enc->codec ? enc->codec->id : enc->codec_id;
    const int room = converter_audio_encode_room(codec_id, size);
    // An empty block gives 0 and one whose encoded size would pass INT32_MAX gives -1; neither
    // reaches the encoder.
    if (room <= 0) return;
    if (!ensure_capacity(&converter_audio_output_buffer, &converter_audio_output_capacity, room)) {
        log_message(nullptr, LogLevel::Error, "no memory to encode %d bytes of samples\n", size);
        return;
    }
    const int result =
        codec_session_encode_audio(enc, converter_audio_output_buffer, room, reinterpret_cast<const int16_t *>(block));
    if (result > 0) {
        converter_audio_bytes += result;
        write_audio_packet(output, ost, result);
    } else if (result < 0) {
        report_encode_failure(ost, result);
    }
}

}  // namespace

// The kinds are told apart by ranges of identifiers, so an identifier added inside a range takes
// on that range's ratio. For 4096 bytes, which are 2048 samples, the results are 6144 for the
// 24-bit range, 8192 for the 32-bit range, 4096 for the 16-bit range and 2048 for anything else.
int converter_audio_encode_room(int32_t codec_id, int size) {
    if (size <= 0) return 0;
    const int64_t bytes = size;
    int64_t room;
    if (codec_id >= CodecIdentifier::Pcm24Le && codec_id <= CodecIdentifier::PcmDcinema24)
        room = bytes / 2 * 3;
    else if (codec_id >= CodecIdentifier::Pcm32Le && codec_id <= CodecIdentifier::PcmU32Be)
        room = bytes * 2;
    else if (codec_id >= CodecIdentifier::Pcm16Le && codec_id <= CodecIdentifier::PcmU16Be)
        room = bytes;
    else
        room = bytes / 2;
    return room > INT32_MAX ? -1 : int(room);
}

void converter_output_audio(Container *output, OutputStreamState *ost, InputStreamState *ist, const int16_t *samples,
                            int size) {
    if (!ensure_capacity(&converter_audio_input_buffer, &converter_audio_input_capacity,
                         CONVERTER_AUDIO_INPUT_BUFFER_SIZE) ||
        !ensure_capacity(&converter_audio_output_buffer, &converter_audio_output_capacity,
                         CONVERTER_AUDIO_OUTPUT_BUFFER_SIZE))
        return;
    CodecSession *enc = ost->stream->codec_session;
    const CodecSession *dec = ist->stream->codec_session;
    const int enc_channels = enc->channels;
    const int dec_channels = dec->channels;
    // The channel counts are divisors further down, so zero must stop here. An empty block may
    // come with null samples and still goes on, since silence can be owed before it.
    if (size < 0 || (size > 0 && !samples) || enc_channels <= 0 || dec_channels <= 0) return;
    // A decoder may give another channel count than the conversion was
    // prepared for (the AC-3 decoder lowers it to what the stream has): mix
    // from the count it gives now, or the samples would be read as frames
    // of the wrong width.
    const int prepared_channels = ost->resampling && ost->resampler ? ost->resampler->input_channels : enc_channels;
    if (dec_channels != prepared_channels) {
        audio_resampler_free(ost->resampler);
        // Mixing alone is enough at equal rates, except that a sync method above 1 corrects drift
        // through the resampler's core and so needs a full resampler.
        const bool mix_only = enc->sample_rate == dec->sample_rate && converter_audio_sync_method <= 1;
        ost->resampler = mix_only ? audio_channel_mixer_create(enc_channels, dec_channels)
                                  : audio_resampler_create(enc_channels, dec_channels, enc->sample_rate, dec->sample_rate);
        ost->resampling = ost->resampler != nullptr;
        if (!ost->resampler) {
            log_message(nullptr, LogLevel::Error, "cannot convert audio of %d channels to %d channels\n", dec_channels,
                        enc_channels);
            return;
        }
    }
    const int in_frame_bytes = 2 * dec_channels;
    const int out_frame_bytes = 2 * enc_channels;

    const uint8_t *block = reinterpret_cast<const uint8_t *>(samples);
    // A separate sync source lends only its clock; whether the start has been aligned is still
    // kept in ist.
    const InputStreamState *sync = ost->sync_source ? ost->sync_source : ist;
    // Frames in the FIFO are not yet counted in sync_position, so they are added wherever the
    // output's position is compared with the clock.
    const int waiting = byte_fifo_size(&ost->sample_fifo) / out_frame_bytes;

    // Without a clock there is nothing to keep in step with.
    if (sync->pts_us != TIMESTAMP_NONE) {
        const int64_t offset = (sync->file_index >= 0 && sync->file_index < CONVERTER_MAX_FILES)
                                   ? converter_input_offsets[sync->file_index]
                                   : 0;
        // Input time on the output's time line, in seconds: pts_us 2500000 with offset 0 and start
        // time 500000 gives 2.0, which is sample 96000 at 48 kHz.
        const double t = double(offset - converter_start_time + sync->pts_us) / 1000000.0;
        // Without sync, the samples of an input given a time offset still
        // start at their time once; they would otherwise begin at the
        // output's start whatever the offset.
        const bool offset_given = sync->file_index >= 0 && sync->file_index < CONVERTER_MAX_FILES &&
                                  converter_input_offset_given[sync->file_index];
        const bool aligning_start =
            converter_audio_sync_method == 0 && offset_given && !ost->start_gap_closed && ist->at_start;
        // Here the samples stay as they are and the position follows the clock instead. At 2.0 s,
        // 48 kHz and 500 waiting frames it becomes 95500, so that position plus waiting frames is
        // 96000 again. Marking the gap closed keeps later blocks on this branch.
        if (converter_audio_sync_method == 0 && !aligning_start) {
            ost->start_gap_closed = 1;
            ost->sync_position = std::lrintf(float(enc->sample_rate * t)) - waiting;
        } else {
            // Positive when the clock is ahead of the output, which calls for silence, and
            // negative when the output is ahead, which calls for dropping. Clock 96000, position
            // 95000 and 400 waiting give 600.
            const double delta = enc->sample_rate * t - double(ost->sync_position) - waiting;
            if (aligning_start && std::fabs(delta) <= CONVERTER_AUDIO_SYNC_THRESHOLD) ost->start_gap_closed = 1;
            if (std::fabs(delta) > CONVERTER_AUDIO_SYNC_THRESHOLD) {
                if (ist->at_start && enc->sample_rate > 0) {
                    // Input frames for the gap, bounded first so that no
                    // conversion below can overflow: dropping stops at the
                    // block, silence at the padded-block limit.
                    double frames = std::trunc(dec->sample_rate * delta / enc->sample_rate);
                    // A delta of 4800 frames at 48 kHz is 4410 input frames at 44.1 kHz. Each
                    // bound lies one frame beyond what can be used, so a cut-off gap still shows
                    // as too large: for stereo, 32769 frames are 131076 bytes, above the 131072
                    // limit, and closed becomes false below.
                    frames = std::clamp(frames, -double(size / in_frame_bytes) - 1.0,
                                        double(CONVERTER_PADDED_BLOCK_LIMIT / in_frame_bytes) + 1.0);
                    int64_t gap = int64_t(frames) * in_frame_bytes;
                    if (gap < 0) {
                        gap = std::max<int64_t>(gap, -int64_t(size));
                        if (converter_verbosity > 2)
                            log_message(nullptr, LogLevel::Info, "dropping %lld samples\n",
                                        static_cast<long long>(std::trunc(-delta)));
                        // With the whole block dropped, at_start stays set, so trimming goes on.
                        // If the output is 3000 frames ahead at equal rates, successive blocks of
                        // 1152 frames lose 1152, 1152 and then 696.
                        if (gap == -int64_t(size)) return;
                        block += -gap;
                        size += int(gap);
                        ist->at_start = 0;
                    } else {
                        // A block that alone reaches the limit may still take a
                        // limit's worth of silence, so the gap closes anyway.
                        const int64_t limit = size < CONVERTER_PADDED_BLOCK_LIMIT
                                                  ? CONVERTER_PADDED_BLOCK_LIMIT
                                                  : int64_t(size) + CONVERTER_PADDED_BLOCK_LIMIT;
                        int64_t silence = gap;
                        bool closed = true;
                        // For 4608 bytes of samples and a gap of 200000, silence is cut to 126464
                        // bytes. at_start then stays set, and the next block's smaller delta
                        // brings the remainder.
                        if (gap + size > limit) {
                            silence = limit - size;
                            closed = false;
                        }
                        // Whole sample frames only, or the channels would change places.
                        silence -= silence % in_frame_bytes;
                        if (!ensure_capacity(&converter_silence_buffer, &converter_silence_capacity, silence + size))
                            return;
                        std::memset(converter_silence_buffer, 0, size_t(silence));
                        if (size > 0) std::memcpy(converter_silence_buffer + silence, block, size_t(size));
                        // The padded copy has its own buffer because the resampler below reads
                        // block while it writes to converter_audio_input_buffer.
                        block = converter_silence_buffer;
                        size += int(silence);
                        if (closed) ist->at_start = 0;
                        if (converter_verbosity > 2)
                            log_message(nullptr, LogLevel::Info, "adding %lld samples of silence\n",
                                        static_cast<long long>(std::trunc(delta)));
                    }
                } else if (!ist->at_start && converter_audio_sync_method > 1) {
                    const int limit = converter_audio_sync_method;
                    // Clamping comes before the conversion to int, so a huge delta cannot overflow
                    // it. With a method of 1000, a delta of -2500 becomes -1000 and one of 300.7
                    // becomes 300.
                    const int comp = int(std::clamp(std::trunc(delta), -double(limit), double(limit)));
                    if (converter_verbosity > 2)
                        log_message(nullptr, LogLevel::Info, "drift %f, compensating %d samples at %d Hz\n", delta,
                                    comp, enc->sample_rate);
                    if (ost->resampler && ost->resampler->core && enc->sample_rate > 0)
                        polyphase_resampler_set_compensation(ost->resampler->core, comp, enc->sample_rate);
                }
            }
        }
    }

    if (ost->resampling && ost->resampler) {
        AudioResampler *resampler = ost->resampler;
        // The resampler's own channel counts decide what it reads and writes.
        const int frames = size / (2 * std::max(resampler->input_channels, 1));
        const int room = audio_resampler_output_room(resampler, frames);
        const int64_t bytes = int64_t(room) * 2 * resampler->output_channels;
        if (room < 0 || !ensure_capacity(&converter_audio_input_buffer, &converter_audio_input_capacity, bytes)) {
            log_message(nullptr, LogLevel::Error, "no room to resample %d samples\n", frames);
            return;
        }
        const int produced = block ? audio_resampler_convert(resampler,
                                                             reinterpret_cast<int16_t *>(converter_audio_input_buffer),
                                                             reinterpret_cast<const int16_t *>(block), frames)
                                   : 0;
        block = converter_audio_input_buffer;
        size = 2 * resampler->output_channels * produced;
    }

    encode_samples(output, ost, block, size);
}

void converter_drain_resampler(Container *output, OutputStreamState *ost) {
    AudioResampler *resampler = ost->resampler;
    if (!ost->resampling || !resampler || !resampler->core) return;
    CodecSession *enc = ost->stream->codec_session;
    // encode_samples reads frames of the encoder's width, so samples of another channel count must
    // not reach it.
    if (enc->channels != resampler->output_channels) return;
    const int64_t bytes = int64_t(audio_resampler_drain_room(resampler)) * 2 * resampler->output_channels;
    if (bytes <= 0 || !ensure_capacity(&converter_audio_input_buffer, &converter_audio_input_capacity, bytes) ||
        !ensure_capacity(&converter_audio_output_buffer, &converter_audio_output_capacity,
                         CONVERTER_AUDIO_OUTPUT_BUFFER_SIZE))
        return;
    const int produced = audio_resampler_drain(resampler, reinterpret_cast<int16_t *>(converter_audio_input_buffer));
    // Samples that do not fill a whole encoder frame remain in the FIFO after this.
    if (produced > 0)
        encode_samples(output, ost, converter_audio_input_buffer, 2 * resampler->output_channels * produced);
}

// Each capacity returns to zero with its pointer, so ensure_capacity starts afresh if audio is
// converted again.
void converter_audio_buffers_free() {
    memory_free_and_clear(&converter_audio_input_buffer);
    converter_audio_input_capacity = 0;
    memory_free_and_clear(&converter_audio_output_buffer);
    converter_audio_output_capacity = 0;
    memory_free_and_clear(&converter_silence_buffer);
    converter_silence_capacity = 0;
}
