#include "frontend/packet_process.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/codec.h"
#include "codec/codec_calls.h"
#include "codec/codec_id.h"
#include "codec/codec_registry.h"
#include "codec/codec_session.h"
#include "codec/codec_util.h"
#include "codec/image.h"
#include "codec/media_enums.h"
#include "codec/packet_filter.h"
#include "codec/parser.h"
#include "codec/picture_pool.h"
#include "codec/pixel_layout.h"
#include "codec/raw_video.h"
#include "codec/subtitle.h"
#include "container/container.h"
#include "container/output.h"
#include "container/raw_palette.h"
#include "frontend/audio_output.h"
#include "frontend/converter_state.h"
#include "frontend/frame_hooks.h"
#include "frontend/report.h"
#include "frontend/settings.h"
#include "frontend/terminal.h"
#include "scaler/image_scaler.h"
#include "util/log.h"
#include "util/mathematics.h"
#include "util/memory.h"

int16_t *converter_decoded_audio = nullptr;
uint32_t converter_decoded_audio_capacity = 0;
uint8_t *converter_subtitle_buffer = nullptr;

int64_t converter_video_bytes = 0;
int64_t converter_audio_bytes = 0;
int32_t converter_dropped_frames = 0;
int32_t converter_duplicated_frames = 0;

int32_t converter_write_failures = 0;
int32_t converter_first_write_error = 0;

namespace {

constexpr Ratio kMicroseconds{1, 1000000};
constexpr Ratio kMilliseconds{1, 1000};
// Shortest output time the statistics line divides by, in seconds.
constexpr double kStatsMinimumTime = 0.01;
// PSNR shown for a picture coded without any error.
constexpr double kPsnrOfExactPicture = 99.99;

int64_t to_microseconds(int64_t timestamp, Ratio unit) {
    if (timestamp == TIMESTAMP_NONE) return TIMESTAMP_NONE;
    return rescale_ratio(timestamp, unit, kMicroseconds);
}

int64_t from_microseconds(int64_t us, Ratio unit) {
    if (us == TIMESTAMP_NONE) return TIMESTAMP_NONE;
    return rescale_ratio(us, kMicroseconds, unit);
}

// Nothing goes out before the start time given for the outputs, nor before
// the one of an input that could not seek to it.
bool reached_start(const InputStreamState *ist) {
    if (converter_start_time != 0 && ist->pts_us < converter_start_time) return false;
    const int f = ist->file_index;
    return f < 0 || f >= CONVERTER_MAX_FILES || ist->pts_us >= converter_input_start_drops[f];
}

int64_t input_offset(int file_index) {
    return (file_index >= 0 && file_index < CONVERTER_MAX_FILES) ? converter_input_offsets[file_index] : 0;
}

Container *output_file(const OutputStreamState *ost) {
    if (ost->file_index < 0 || ost->file_index >= converter_output_file_count) return nullptr;
    return converter_output_files[ost->file_index];
}

// A copied stream's session points at a key-flag picture of its own, which
// the reports read for as long as the session lives.
struct CopyPicture {
    const OutputStreamState *ost;
    CodecSession *session;
    Picture *picture;
};
std::vector<CopyPicture> g_copy_pictures;

Picture *copy_picture_for(const OutputStreamState *ost, CodecSession *session) {
    for (const CopyPicture &entry : g_copy_pictures)
        if (entry.ost == ost && entry.session == session) return entry.picture;
    Picture *picture = picture_alloc();
    if (!picture) return nullptr;
    g_copy_pictures.push_back({ost, session, picture});
    return picture;
}

// The audio path carries 16-bit samples: a deeper source loses its low bits,
// which is said once per stream (the decoder knows the depth once it decoded).
void report_depth_reduction(InputStreamState *ist, const CodecSession *dec) {
    if (ist->depth_reported || dec->bits_per_sample <= 16) return;
    ist->depth_reported = 1;
    if (converter_verbosity >= 0)
        fprintf(stderr,
                "Input stream #%d.%d: samples of %d bits are reduced to 16 bits (audio is converted as "
                "16-bit samples)\n",
                ist->file_index, ist->stream_index, dec->bits_per_sample);
}

PacketFilterState *output_stream_filter(const OutputStreamState *ost);

// A copied palette stream whose input changed its palette (the demuxer's
// PaletteUpdate, read as its packets come) hands the new palette on behind
// this packet's payload, to an output that keeps palette changes; the
// palette thus stays with its packet through the interleaving queue.
// 0, or negative without memory (out is then as it was).
int attach_changed_palette(const Container *output, OutputStreamState *ost, const CodecSession *dec, Packet *out) {
    const PaletteUpdate *update = dec->palette_control;
    if (!update || dec->media_type != MediaType::Video || !output->muxer ||
        !(output->muxer->flags & FormatFlag::PaletteChanges) || output_stream_filter(ost))
        return 0;
    if (ost->copied_palette_sent && std::memcmp(ost->copied_palette, update->palette, sizeof ost->copied_palette) == 0)
        return 0;
    const int size = std::max(out->payload_size, 0);
    if (size > INT_MAX - RAW_PALETTE_BYTES - PACKET_PADDING_SIZE) return 0;
    Packet with_palette;
    if (packet_alloc_payload(&with_palette, size + RAW_PALETTE_BYTES) < 0) return ResultCode::NoMemory;
    if (size > 0) std::memcpy(with_palette.payload, out->payload, size_t(size));
    std::memcpy(with_palette.payload + size, update->palette, RAW_PALETTE_BYTES);
    std::memcpy(ost->copied_palette, update->palette, sizeof ost->copied_palette);
    ost->copied_palette_sent = 1;
    if (out->release == packet_free_payload) packet_release(out);
    out->payload = with_palette.payload;
    out->payload_size = with_palette.payload_size;
    out->release = packet_free_payload;
    out->flags |= PacketFlag::Palette;
    return 0;
}

// Feeds one packet to a copied output stream. unit_start_us is the input
// clock before this packet advanced it: the decoding time of a packet that
// came without one, so that it never lies past the packet's pts. With
// take_payload (the packet's last reader) a payload the packet owns moves to
// the output untouched instead of being copied by the interleaving queue.
void stream_copy(OutputStreamState *ost, InputStreamState *ist, Packet *packet, int64_t unit_start_us,
                 bool take_payload) {
    Container *output = output_file(ost);
    if (!output) return;
    CodecSession *enc = ost->stream->codec_session;
    const ContainerStream *in_stream = ist->stream;

    Picture *key_picture = copy_picture_for(ost, enc);
    if (key_picture) {
        picture_set_defaults(key_picture);
        key_picture->is_key = (packet->flags & PacketFlag::Key) ? 1 : 0;
        enc->coded_picture = key_picture;
    }

    const int size = std::max(packet->payload_size, 0);
    if (enc->media_type == MediaType::Audio) {
        converter_audio_bytes += size;
    } else if (enc->media_type == MediaType::Video) {
        converter_video_bytes += size;
        ost->sync_position += 1;
    }

    const int64_t offset = input_offset(ist->file_index);
    const Ratio out_unit = ost->stream->time_unit;
    Packet out;
    packet_init(&out);
    out.stream_number = ost->stream_index;
    const int64_t pts_us = to_microseconds(packet->pts, in_stream->time_unit);
    out.pts = pts_us == TIMESTAMP_NONE ? TIMESTAMP_NONE : from_microseconds(pts_us + offset, out_unit);
    int64_t dts_us = to_microseconds(packet->dts, in_stream->time_unit);
    if (dts_us == TIMESTAMP_NONE) dts_us = unit_start_us;
    out.dts = dts_us == TIMESTAMP_NONE ? TIMESTAMP_NONE : from_microseconds(dts_us + offset, out_unit);
    out.flags = packet->flags;
    // A duration the input states goes along: some outputs end a stream by it.
    if (packet->duration > 0) {
        const int64_t duration = rescale_ratio(packet->duration, in_stream->time_unit, out_unit);
        if (duration > 0 && duration <= INT32_MAX) out.duration = static_cast<int32_t>(duration);
    }

    const uint8_t *data = nullptr;
    int data_size = 0;
    const int adjusted = parser_adjust_headers(in_stream->parser_state, enc, &data, &data_size, packet->payload, size,
                                               (packet->flags & PacketFlag::Key) ? 1 : 0);
    if (adjusted < 0) {
        log_message(nullptr, LogLevel::Error, "no memory for a copied packet of output stream %d:%d\n", ost->file_index,
                    ost->stream_index);
        return;
    }
    out.payload = const_cast<uint8_t *>(data);
    out.payload_size = data_size;
    if (adjusted > 0) {
        out.release = packet_free_payload;
    } else if (take_payload && packet->release == packet_free_payload && data == packet->payload) {
        out.release = packet_free_payload;
        packet->release = packet_release_borrowed;
    }
    if (attach_changed_palette(output, ost, in_stream->codec_session, &out) < 0) {
        log_message(nullptr, LogLevel::Error, "no memory for a copied packet of output stream %d:%d\n", ost->file_index,
                    ost->stream_index);
        packet_release(&out);
        return;
    }
    converter_write_output_packet(output, ost, &out);

    enc->frame_count += 1;
    ost->frame_count += 1;
}

void append_pass_log(OutputStreamState *ost, const CodecSession *enc) {
    if (ost->pass_log && enc->pass_statistics_out) fputs(enc->pass_statistics_out, ost->pass_log);
}

void write_video_stats(OutputStreamState *ost, int frame_size) {
    if (!converter_video_stats_name || frame_size == 0) return;
    if (!converter_video_stats_file) {
        converter_video_stats_file = fopen(converter_video_stats_name, "w");
        if (!converter_video_stats_file) {
            perror("cannot open the video statistics file");
            exit(1);
        }
    }
    const CodecSession *enc = ost->stream->codec_session;
    const Picture *coded = enc->coded_picture;
    FILE *f = converter_video_stats_file;
    fprintf(f, "frame= %5d q= %2.1f ", ost->frame_count,
            coded ? double(coded->quality) / CONVERTER_QUALITY_SCALE : 0.0);
    if ((enc->flags & CodecFlag::Psnr) && coded) {
        const double error = double(coded->error_measure[0]);
        const double pixels = double(enc->width) * double(enc->height);
        double psnr = kPsnrOfExactPicture;
        if (error > 0 && pixels > 0) psnr = -10.0 * std::log10(error / (pixels * 255.0 * 255.0));
        fprintf(f, "PSNR= %6.2f ", psnr);
    }
    const double time_base = enc->time_base.den ? double(enc->time_base.num) / enc->time_base.den : 0.0;
    const double ti = std::max(double(ost->sync_position) * time_base, kStatsMinimumTime);
    const double bit_rate = time_base > 0 ? frame_size * 8.0 / time_base / 1000.0 : 0.0;
    const double average = double(converter_video_bytes) * 8.0 / ti / 1000.0;
    fprintf(f, "f_size= %6d s_size= %8.0fkB time= %0.3f br= %7.1fkbits/s avg_br= %7.1fkbits/s type= %c\n", frame_size,
            double(converter_video_bytes) / 1024.0, ti, bit_rate, average,
            picture_type_letter(coded ? coded->picture_type : 0));
}

// How many times this picture goes to the encoder, from the sync stream's
// clock and the picture's own duration; updates the sync position for
// pass-through sync.
int64_t video_repeat_count(OutputStreamState *ost, const InputStreamState *sync, const InputStreamState *ist,
                           const CodecSession *enc) {
    if (sync->pts_us == TIMESTAMP_NONE || enc->time_base.num <= 0 || enc->time_base.den <= 0) return 1;
    const double units_per_second = double(enc->time_base.den) / enc->time_base.num;
    const double seconds = double(input_offset(sync->file_index) - converter_start_time + sync->pts_us) / 1000000.0;
    const double t = seconds * units_per_second;
    if (converter_video_sync_method == 0) {
        ost->sync_position = std::lrintf(float(t));
        return 1;
    }
    // The picture takes every slot whose time falls inside its own interval,
    // so it goes out at its own time and the last one keeps its length.
    // Slot edges round to the nearest slot, which absorbs timestamp jitter;
    // the tiny term settles edges that land on a half slot the same way every time.
    const double duration =
        ist->picture_duration_us > 0 ? double(ist->picture_duration_us) / 1000000.0 * units_per_second : 1.0;
    if (ost->frame_count == 0 && ost->sync_position == 0)
        ost->sync_shift = t > 0 && t <= CONVERTER_VIDEO_START_TOLERANCE ? t : 0;
    double end = std::floor(t - ost->sync_shift + duration + 0.5 + 1e-6);
    // A long picture does not run past the recording time.
    if (converter_recording_duration > 0)
        end = std::min(end, std::ceil(double(converter_recording_duration) / 1000000.0 * units_per_second - 1e-6));
    const double d = end - double(ost->sync_position);
    const int64_t n = d <= 0 ? 0 : int64_t(std::min(d, double(INT32_MAX - 1)));
    if (n == 0) {
        converter_dropped_frames += 1;
        if (converter_verbosity > 2) log_message(nullptr, LogLevel::Info, "*** dropping a picture\n");
    } else if (n > 1) {
        converter_duplicated_frames += int32_t(std::min<int64_t>(n - 1, INT32_MAX));
        if (converter_verbosity > 2)
            log_message(nullptr, LogLevel::Info, "*** %lld duplicate pictures\n", static_cast<long long>(n - 1));
    }
    return n;
}

// The padding colour in the range of the layout: YUV layouts other than the
// full-range ones keep black at 16 and white at 235, as the scaler's own
// colours do, so that the asked colour matches what the picture shows.
void pad_colour_for_layout(int32_t layout, int colour[3]) {
    const PixelLayoutInfo *info = pixel_layout_info(layout);
    const bool studio = info && info->colour_type == ColourType::Yuv;
    for (int i = 0; i < 3; i++) {
        const int c = std::clamp(converter_pad_colour[i], 0, 255);
        colour[i] = !studio ? c
                    : i == 0 ? 16 + int(std::lround(c * 219.0 / 255.0))
                             : 128 + int(std::lround((c - 128) * 224.0 / 255.0));
    }
}

// The first packet filter of an output stream, or null.
PacketFilterState *output_stream_filter(const OutputStreamState *ost) {
    if (ost->file_index < 0 || ost->file_index >= CONVERTER_MAX_FILES || ost->stream_index < 0 ||
        ost->stream_index >= CONVERTER_MAX_STREAMS_PER_FILE)
        return nullptr;
    return converter_stream_filters[ost->file_index][ost->stream_index];
}

// One decoded picture into one converted video output stream.
void video_output(OutputStreamState *ost, InputStreamState *ist, const Picture *decoded) {
    Container *output = output_file(ost);
    if (!output) return;
    CodecSession *enc = ost->stream->codec_session;
    CodecSession *dec = ist->stream->codec_session;
    const InputStreamState *sync = ost->sync_source ? ost->sync_source : ist;

    int64_t n = video_repeat_count(ost, sync, ist, enc);
    n = std::min<int64_t>(n, int64_t(converter_max_frames[MediaType::Video]) - ost->frame_count);
    int frame_size = 0;
    if (n <= 0) {
        write_video_stats(ost, frame_size);
        return;
    }

    if (ost->source_width > 0 && (dec->width != ost->source_width || dec->height != ost->source_height ||
                                  dec->pixel_layout != ost->source_layout)) {
        if (!ost->source_change_notice_given)
            log_message(nullptr, LogLevel::Error,
                        "input picture size changed from %dx%d to %dx%d; such pictures are left out\n",
                        ost->source_width, ost->source_height, dec->width, dec->height);
        ost->source_change_notice_given = 1;
        return;
    }

    const Picture *final_picture = decoded;
    Picture crop_view;
    if (ost->cropping) {
        picture_set_defaults(&crop_view);
        if (image_crop_view(reinterpret_cast<ImagePlanes *>(&crop_view), reinterpret_cast<const ImagePlanes *>(decoded),
                            dec->pixel_layout, ost->crop_top, ost->crop_left) < 0) {
            log_message(nullptr, LogLevel::Error, "cannot crop the picture\n");
            return;
        }
        final_picture = &crop_view;
    }
    const auto *source = reinterpret_cast<const ImagePlanes *>(final_picture);
    auto *work = reinterpret_cast<ImagePlanes *>(&ost->work_picture);
    int pad_colour[3];
    pad_colour_for_layout(enc->pixel_layout, pad_colour);
    if (ost->padding || ost->resizing) {
        if (ost->padding && ost->resizing) {
            Picture pad_view;
            picture_set_defaults(&pad_view);
            auto *window = reinterpret_cast<ImagePlanes *>(&pad_view);
            if (image_crop_view(window, work, enc->pixel_layout, ost->pad_top, ost->pad_left) < 0) {
                log_message(nullptr, LogLevel::Error, "cannot make the padding window\n");
                return;
            }
            if (image_scaler_scale(ost->scaler, source->planes, source->line_sizes, 0, ost->scaled_rows, window->planes,
                                   window->line_sizes) < 0 ||
                image_pad(work, nullptr, enc->height, enc->width, enc->pixel_layout, ost->pad_top, ost->pad_bottom,
                          ost->pad_left, ost->pad_right, pad_colour) < 0) {
                log_message(nullptr, LogLevel::Error, "cannot scale and pad the picture\n");
                return;
            }
        } else if (ost->padding) {
            if (image_pad(work, source, enc->height, enc->width, enc->pixel_layout, ost->pad_top, ost->pad_bottom,
                          ost->pad_left, ost->pad_right, pad_colour) < 0) {
                log_message(nullptr, LogLevel::Error, "cannot pad the picture\n");
                return;
            }
        } else if (image_scaler_scale(ost->scaler, source->planes, source->line_sizes, 0, ost->scaled_rows,
                                      work->planes, work->line_sizes) < 0) {
            log_message(nullptr, LogLevel::Error, "cannot scale the picture\n");
            return;
        }
        final_picture = &ost->work_picture;
    }

    const bool raw_picture = output->muxer && (output->muxer->flags & FormatFlag::RawPicture);
    // A record is written before the next picture reuses its planes only
    // when no other stream's packets can hold it back in the interleaver
    // and no filter rewrites the payload.
    const bool picture_rows = !raw_picture && output->muxer && (output->muxer->flags & FormatFlag::PictureRows) &&
                              enc->codec == &raw_video_encoder && output->stream_count == 1 &&
                              !output->muxer->interleave && !output_stream_filter(ost);
    const CodecSession *holder = converter_option_holders[MediaType::Video];
    const bool interlaced_coding = holder && (holder->flags & (CodecFlag::InterlacedDct | CodecFlag::InterlacedMotion));
    for (int64_t i = 0; i < n; i++) {
        Packet packet;
        if (raw_picture) {
            // The muxer takes the picture record itself; the decoder's coded
            // picture gives the timestamp and key flag, the decoded picture
            // its field order (which a YUV4MPEG2 header states).
            Picture shown{};
            shown.pts = TIMESTAMP_NONE;
            if (dec->coded_picture) shown = *dec->coded_picture;
            shown.interlaced = decoded->interlaced && !converter_deinterlace;
            shown.top_field_first =
                converter_top_field_first == -1 ? decoded->top_field_first : converter_top_field_first;
            Picture *saved = enc->coded_picture;
            enc->coded_picture = &shown;
            converter_init_output_packet(ost, &packet);
            packet.payload = reinterpret_cast<uint8_t *>(const_cast<Picture *>(final_picture));
            packet.payload_size = int(sizeof(ImagePlanes));
            converter_write_output_packet(output, ost, &packet);
            enc->coded_picture = saved;
        } else {
            Picture picture = *final_picture;
            picture.interlaced = decoded->interlaced;
            if (interlaced_coding)
                picture.top_field_first = converter_top_field_first == -1 ? decoded->top_field_first
                                                                          : converter_top_field_first;
            picture.quality = int(converter_same_quality ? ist->stream->quality : ost->stream->quality);
            if (!converter_motion_reuse_threshold) picture.picture_type = 0;
            picture.pts = ost->sync_position;
            // Raw video whose writer takes the rows from the picture itself
            // is not packed into the buffer first.
            int result = picture_rows ? raw_video_encode_in_place(enc, &picture) : -1;
            const bool record = result > 0;
            if (!record)
                result = codec_session_encode_video(enc, converter_video_buffer, converter_video_buffer_size, &picture);
            if (result == -1) {
                fprintf(stderr, "video encoding failed\n");
                exit(1);
            }
            if (result > 0) {
                converter_init_output_packet(ost, &packet);
                if (record) {
                    packet.payload = reinterpret_cast<uint8_t *>(&picture);
                    packet.payload_size = int(sizeof(ImagePlanes));
                    packet.flags |= PacketFlag::PictureRecord;
                } else {
                    packet.payload = converter_video_buffer;
                    packet.payload_size = result;
                }
                converter_write_output_packet(output, ost, &packet);
                append_pass_log(ost, enc);
                // Every packet counts, duplicates too; the statistics show the last.
                converter_video_bytes += result;
                frame_size = result;
            } else {
                // A first pass that writes no bitstream still hands out statistics.
                append_pass_log(ost, enc);
            }
        }
        ost->sync_position += 1;
        ost->frame_count += 1;
    }
    write_video_stats(ost, frame_size);
}

void subtitle_output(OutputStreamState *ost, InputStreamState *ist, const Subtitle *subtitle, const Packet *packet) {
    Container *output = output_file(ost);
    if (!output) return;
    if (!packet || packet->pts == TIMESTAMP_NONE) {
        fprintf(stderr, "a subtitle packet without a presentation time is not encoded\n");
        return;
    }
    if (!converter_subtitle_buffer) {
        converter_subtitle_buffer = static_cast<uint8_t *>(memory_alloc(CONVERTER_SUBTITLE_BUFFER_SIZE));
        if (!converter_subtitle_buffer) {
            log_message(nullptr, LogLevel::Error, "no memory for the subtitle buffer\n");
            return;
        }
    }
    CodecSession *enc = ost->stream->codec_session;
    const int64_t pts_us = to_microseconds(packet->pts, ist->stream->time_unit) + input_offset(ist->file_index);
    // DVB subtitles go out as two packets: one shows the picture, one clears it.
    const bool dvb = enc->codec_id == CodecIdentifier::DvbSubtitle;
    const int count = dvb ? 2 : 1;
    for (int i = 0; i < count; i++) {
        const int size =
            codec_session_encode_subtitle(enc, converter_subtitle_buffer, CONVERTER_SUBTITLE_BUFFER_SIZE, subtitle);
        if (size < 0) {
            log_message(nullptr, LogLevel::Error, "subtitle encoding failed for output stream %d:%d\n", ost->file_index,
                        ost->stream_index);
            return;
        }
        Packet out;
        packet_init(&out);
        out.stream_number = ost->stream_index;
        out.payload = converter_subtitle_buffer;
        out.payload_size = size;
        int64_t display_us = pts_us;
        if (dvb) {
            const int64_t ms = i == 0 ? subtitle->start_display_time : subtitle->end_display_time;
            display_us += rescale_ratio(ms, kMilliseconds, kMicroseconds);
        }
        out.pts = from_microseconds(display_us, ost->stream->time_unit);
        converter_write_output_packet(output, ost, &out);
    }
}

void drain_encoders(int ist_index, OutputStreamState **table, int table_count) {
    for (int k = 0; k < table_count; k++) {
        OutputStreamState *ost = table[k];
        if (!ost || ost->source_index != ist_index || !ost->encoding_needed) continue;
        Container *output = output_file(ost);
        if (!output) continue;
        CodecSession *enc = ost->stream->codec_session;
        if (enc->media_type == MediaType::Audio) converter_drain_resampler(output, ost);
        if (enc->media_type == MediaType::Audio && enc->samples_per_frame <= 1) continue;
        if (enc->media_type == MediaType::Video && output->muxer && (output->muxer->flags & FormatFlag::RawPicture))
            continue;
        if (enc->media_type != MediaType::Audio && enc->media_type != MediaType::Video) continue;
        if (!converter_video_buffer || converter_video_buffer_size <= 0) continue;

        for (;;) {
            int result = 0;
            bool key = false;
            if (enc->media_type == MediaType::Video) {
                result = codec_session_encode_video(enc, converter_video_buffer, converter_video_buffer_size, nullptr);
                if (result > 0) {
                    converter_video_bytes += result;
                    key = enc->coded_picture && enc->coded_picture->is_key;
                }
            } else {
                const int frame_bytes = 2 * std::max(enc->channels, 1);
                const int held = byte_fifo_size(&ost->sample_fifo) / frame_bytes * frame_bytes;
                const bool small_last = enc->codec && (enc->codec->capabilities & CodecCapability::SmallLastFrame);
                if (held > 0 && small_last) {
                    auto *grown = static_cast<int16_t *>(
                        buffer_grow(converter_decoded_audio, &converter_decoded_audio_capacity, uint32_t(held)));
                    if (grown) {
                        converter_decoded_audio = grown;
                        byte_fifo_read(&ost->sample_fifo, converter_decoded_audio, held);
                        const int32_t samples_per_frame = enc->samples_per_frame;
                        enc->samples_per_frame = held / frame_bytes;
                        result = codec_session_encode_audio(enc, converter_video_buffer, converter_video_buffer_size,
                                                            converter_decoded_audio);
                        enc->samples_per_frame = samples_per_frame;
                    }
                }
                if (result <= 0)
                    result =
                        codec_session_encode_audio(enc, converter_video_buffer, converter_video_buffer_size, nullptr);
                if (result > 0) converter_audio_bytes += result;
                key = true;
            }
            if (result <= 0) {
                // The call that ends the drain may still carry statistics of the
                // last picture coded (an encoder reports them a call late).
                if (result == 0 && enc->media_type == MediaType::Video) append_pass_log(ost, enc);
                break;
            }
            Packet packet;
            converter_init_output_packet(ost, &packet);
            if (key) packet.flags |= PacketFlag::Key;
            packet.payload = converter_video_buffer;
            packet.payload_size = result;
            converter_write_output_packet(output, ost, &packet);
            if (enc->media_type == MediaType::Video) append_pass_log(ost, enc);
        }
    }
}

void apply_volume(int16_t *samples, int count) {
    const int64_t volume = converter_audio_volume;
    for (int i = 0; i < count; i++) {
        const int64_t v = (int64_t(samples[i]) * volume + 128) >> 8;
        samples[i] = int16_t(std::clamp<int64_t>(v, INT16_MIN, INT16_MAX));
    }
}

void pace_reading(InputStreamState *ist, const CodecSession *dec) {
    if (!dec->rate_emulation) return;
    if (dec->time_base.den > 0) {
        const int64_t target =
            rescale(int64_t(dec->time_base.num) * ist->emulation_frames, 1000000, dec->time_base.den);
        const int64_t elapsed = converter_clock_us() - ist->emulation_start_us;
        if (elapsed < target) converter_sleep_ms((target - elapsed) / 1000);
    }
    ist->emulation_frames += 1;
}

}  // namespace

void converter_init_output_packet(OutputStreamState *ost, Packet *packet) {
    packet_init(packet);
    packet->stream_number = ost->stream_index;
    const CodecSession *enc = ost->stream->codec_session;
    const Picture *coded = enc->coded_picture;
    if (coded && coded->pts != TIMESTAMP_NONE)
        packet->pts = rescale_ratio(coded->pts, enc->time_base, ost->stream->time_unit);
    if (coded && coded->is_key) packet->flags |= PacketFlag::Key;
}

int converter_write_output_packet(Container *output, OutputStreamState *ost, Packet *packet) {
    CodecSession *enc = ost->stream->codec_session;
    // The payload's own allocation, when the packet owns one. A filter may
    // move the payload inside it, so it is kept apart from the pointer.
    uint8_t *owned = packet->release == packet_free_payload ? packet->payload : nullptr;
    for (PacketFilterState *filter = output_stream_filter(ost); filter; filter = filter->next) {
        const uint8_t *data = nullptr;
        int size = 0;
        const int fresh = bitstream_filter_apply(filter, enc, nullptr, &data, &size, packet->payload,
                                                 packet->payload_size, (packet->flags & PacketFlag::Key) ? 1 : 0);
        if (fresh) {
            memory_free(owned);
            owned = const_cast<uint8_t *>(data);
        }
        packet->payload = const_cast<uint8_t *>(data);
        packet->payload_size = size;
    }
    const bool whole = owned && packet->payload == owned;
    packet->release = whole ? packet_free_payload : packet_release_borrowed;

    // An empty audio packet is skipped by the container layer, not written.
    const bool counts = packet->payload_size > 0 || enc->media_type != MediaType::Audio;
    const int result = container_write_interleaved(output, packet);
    if (result >= 0 && counts) ost->packets_written += 1;
    packet_release(packet);
    if (owned && !whole) memory_free(owned);
    if (result < 0) {
        if (converter_write_failures == 0) {
            converter_first_write_error = result;
            log_message(nullptr, LogLevel::Error, "writing a packet of output stream %d:%d failed (%d)\n",
                        ost->file_index, ost->stream_index, result);
        }
        converter_write_failures += 1;
    }
    return result;
}

// Bounds the drain of one decoder at the end, against one that never stops giving.
constexpr int CONVERTER_MAX_DRAIN_PASSES = 1 << 16;
// Bounds the pictures one input gives without being taken, against a decoder
// that keeps giving while it takes nothing.
constexpr int CONVERTER_MAX_PICTURES_PER_INPUT = 16;

namespace {

// Microseconds from one decoded picture to the next: the codec's time base,
// unless that is a container's clock (finer than 1/101 s: the milliseconds of
// ASF, FLV and Matroska), whose tick is no picture period; the stream's frame
// rate is then. A tick put the picture a drain gives one millisecond after the
// last, where the frame-rate sync dropped it.
int64_t picture_period_us(const ContainerStream *stream, const CodecSession *dec) {
    const Ratio tb = dec->time_base;
    const Ratio rate = stream->base_frame_rate;
    const bool clock = tb.num > 0 && int64_t(tb.num) * 101 <= tb.den;
    if (clock && rate.num > 0 && rate.den > 0) return int64_t(1000000) * rate.den / rate.num;
    if (tb.num != 0 && tb.den != 0) return int64_t(1000000) * tb.num / tb.den;
    return 0;
}

// How long the packet's picture is shown, from the duration the input gives
// (an animation's own delays); 0 when it gives none. Longer than a timestamp
// jump the loop would correct, it is not believed: one picture could
// otherwise be repeated without bound.
int64_t picture_duration_us(const ContainerStream *stream, const Packet *packet) {
    if (packet->duration <= 0) return 0;
    const int64_t us = rescale_ratio(packet->duration, stream->time_unit, kMicroseconds);
    const int64_t limit = int64_t(std::max(converter_timestamp_gap_limit, 1)) * 1000000;
    return us > 0 && us <= limit ? us : 0;
}

// Decoding times put the pictures of a stream whose decoding times run ahead
// of its display (a broadcast recording) at the wrong moment: a picture is
// shown at the earliest presentation time of the packets still waiting for
// theirs.
void remember_presentation_time(InputStreamState *ist, int64_t pts_us) {
    if (pts_us == TIMESTAMP_NONE) return;
    if (ist->pending_pts_count >= CONVERTER_MAX_PENDING_PTS) {
        // The earliest is long overdue: its picture never came.
        int earliest = 0;
        for (int i = 1; i < ist->pending_pts_count; i++)
            if (ist->pending_pts_us[i] < ist->pending_pts_us[earliest]) earliest = i;
        ist->pending_pts_us[earliest] = ist->pending_pts_us[--ist->pending_pts_count];
    }
    ist->pending_pts_us[ist->pending_pts_count++] = pts_us;
}

void forget_presentation_time(InputStreamState *ist, int64_t pts_us) {
    for (int i = ist->pending_pts_count - 1; i >= 0; i--) {
        if (ist->pending_pts_us[i] != pts_us) continue;
        ist->pending_pts_us[i] = ist->pending_pts_us[--ist->pending_pts_count];
        return;
    }
}

void take_presentation_time(InputStreamState *ist, int64_t period_us) {
    if (ist->timed_by_pts < 0) return;
    if (ist->pending_pts_count == 0) {
        // Pictures beyond the packets' times (several from one packet, the
        // repeat an empty packet stands for) follow the one before.
        if (ist->timed_by_pts > 0 && period_us > 0) {
            ist->last_picture_pts_us += period_us;
            ist->pts_us = ist->last_picture_pts_us;
        }
        return;
    }
    int earliest = 0;
    for (int i = 1; i < ist->pending_pts_count; i++)
        if (ist->pending_pts_us[i] < ist->pending_pts_us[earliest]) earliest = i;
    ist->pts_us = ist->last_picture_pts_us = ist->pending_pts_us[earliest];
    ist->pending_pts_us[earliest] = ist->pending_pts_us[--ist->pending_pts_count];
    ist->timed_by_pts = 1;
}

bool empty_packet_is_picture(const CodecSession *dec) {
    if (dec->media_type != MediaType::Video) return false;
    const Codec *decoder = dec->codec ? dec->codec : codec_registry_find_decoder(dec->codec_id);
    return decoder && (decoder->capabilities & CodecCapability::EmptyPackets);
}

}  // namespace

int converter_process_packet(InputStreamState *ist, int ist_index, OutputStreamState **table, int table_count,
                             Packet *packet) {
    ContainerStream *stream = ist->stream;
    CodecSession *dec = stream->codec_session;

    const uint8_t *data = nullptr;
    int remaining = 0;
    if (!packet) {
        ist->pts_us = ist->next_pts_us;
    } else {
        if (packet->dts != TIMESTAMP_NONE)
            ist->next_pts_us = ist->pts_us = to_microseconds(packet->dts, stream->time_unit);
        data = packet->payload;
        remaining = data ? std::max(packet->payload_size, 0) : 0;
        if (ist->decoding_needed && dec->media_type == MediaType::Video && remaining > 0 && ist->timed_by_pts >= 0) {
            // A bare elementary stream has only the times its parser guessed;
            // and a reordering decoder's pictures are left to decoding
            // times, which the container layer completes with the reorder
            // delay (a guessed presentation time there would move them).
            const Container *input = converter_input_files[ist->file_index];
            if (packet->pts == TIMESTAMP_NONE || !input || !input->demuxer ||
                (input->demuxer->flags & FormatFlag::GenericIndex) || dec->has_reordered_frames > 0) {
                ist->timed_by_pts = -1;
                ist->pending_pts_count = 0;
            } else {
                remember_presentation_time(ist, to_microseconds(packet->pts, stream->time_unit));
            }
        }
    }
    // An empty packet is a frame of its own to a decoder that says so (a
    // repeat of the frame before): it gets one pass, with data to tell it
    // from a drain.
    static const uint8_t no_bytes[8] = {};
    bool empty_frame = packet && remaining == 0 && ist->decoding_needed && dec->media_type == MediaType::Video &&
                       dec->codec && (dec->codec->capabilities & CodecCapability::EmptyPackets);
    if (empty_frame && !data) data = no_bytes;

    // Drained pictures keep the length of the last packet's.
    const int64_t packet_duration_us = packet ? picture_duration_us(stream, packet) : ist->picture_duration_us;
    bool first_pass = true;
    // A drain call gives at most one frame or picture; a decoder may hold
    // many (FLAC keeps whole packets), so draining goes on while it gives.
    bool drain_more = false;
    int drain_passes = 0;
    int64_t unit_start_us = ist->next_pts_us;
    // A failed decode ends the passes: the rest of the packet is dropped for
    // the converted outputs, and the caller is told.
    int status = 0;
    // A picture given with none of the input taken came from what the
    // decoder held (the P picture of a PB frame after its B picture, a
    // picture the frame assembler completed): the same input goes in again,
    // its picture a picture period later.
    bool same_input_again = false;
    int repeat_passes = 0;
    while (remaining > 0 || empty_frame || (!packet && (first_pass || drain_more))) {
        empty_frame = false;
        if (first_pass) unit_start_us = ist->next_pts_us;
        // Each further picture of one input, or of a drain, is a picture
        // period after the one before.
        if (same_input_again || (!packet && !first_pass)) ist->pts_us = ist->next_pts_us;
        first_pass = false;
        drain_more = false;
        same_input_again = false;

        int16_t *samples = nullptr;
        int decoded_size = 0;
        Picture picture;
        bool have_picture = false;
        Subtitle subtitle{};
        bool have_subtitle = false;

        if (!ist->decoding_needed) {
            // Only copied: the clock moves by one unit and the whole packet goes at once.
            if (ist->next_pts_us != TIMESTAMP_NONE) {
                if (dec->media_type == MediaType::Video) {
                    if (dec->time_base.num != 0 && dec->time_base.den != 0)
                        ist->next_pts_us += int64_t(1000000) * dec->time_base.num / dec->time_base.den;
                } else if (dec->media_type == MediaType::Audio) {
                    if (dec->sample_rate > 0)
                        ist->next_pts_us += int64_t(1000000) * dec->samples_per_frame / dec->sample_rate;
                }
            }
            data += remaining;
            remaining = 0;
        } else if (dec->media_type == MediaType::Audio) {
            const uint32_t needed = uint32_t(
                std::min<int64_t>(std::max<int64_t>(2 * int64_t(remaining), CODEC_MIN_AUDIO_OUTPUT_SIZE), INT32_MAX));
            auto *grown =
                static_cast<int16_t *>(buffer_grow(converter_decoded_audio, &converter_decoded_audio_capacity, needed));
            if (!grown) {
                log_message(nullptr, LogLevel::Error, "no memory for decoded audio\n");
                status = -1;
                break;
            }
            converter_decoded_audio = grown;
            const int room = int(std::min<uint32_t>(converter_decoded_audio_capacity, INT32_MAX)) & ~1;
            int produced = room;
            int consumed = codec_session_decode_audio(dec, converter_decoded_audio, &produced, data, remaining);
            if (consumed < 0) {
                status = -1;
                break;
            }
            consumed = std::min(consumed, remaining);
            if (consumed == 0 && remaining > 0) {
                // A decoder that takes nothing would be handed the same bytes for ever.
                log_message(nullptr, LogLevel::Error,
                            "audio decoder of input stream %d:%d used no data; %d bytes dropped\n", ist->file_index,
                            ist->stream_index, remaining);
                consumed = remaining;
            }
            if (data) data += consumed;
            remaining -= consumed;
            produced = std::clamp(produced, 0, room) & ~1;
            if (produced == 0) continue;
            if (!packet && ++drain_passes < CONVERTER_MAX_DRAIN_PASSES) drain_more = true;
            const int64_t per_second = int64_t(dec->channels) * dec->sample_rate;
            if (ist->next_pts_us != TIMESTAMP_NONE && per_second > 0)
                ist->next_pts_us += int64_t(produced) * 500000 / per_second;
            samples = converter_decoded_audio;
            report_depth_reduction(ist, dec);
            decoded_size = produced;
        } else if (dec->media_type == MediaType::Video) {
            picture_set_defaults(&picture);
            int got = 0;
            const int decoded = codec_session_decode_video(dec, &picture, &got, data, remaining);
            stream->quality = float(picture.quality);
            if (decoded < 0) {
                status = -1;
                break;
            }
            if (!got) {
                // More packets waiting than the decoder holds back: this one
                // gave no picture and never will (a damaged or skipped
                // picture); its time would shift the rest.
                if (packet && packet->pts != TIMESTAMP_NONE && ist->pending_pts_count > dec->has_reordered_frames)
                    forget_presentation_time(ist, to_microseconds(packet->pts, stream->time_unit));
                break;
            }
            have_picture = true;
            if (!packet && ++drain_passes < CONVERTER_MAX_DRAIN_PASSES) drain_more = true;
            const int64_t period = picture_period_us(stream, dec);
            take_presentation_time(ist, period);
            if (ist->next_pts_us != TIMESTAMP_NONE) ist->next_pts_us += period;
            // A packet's length is shared by its pictures: those given before
            // its last (a PB frame's B picture) take a picture period each.
            const int64_t before = int64_t(repeat_passes) * period;
            if (decoded == 0 && remaining > 0 && repeat_passes + 1 < CONVERTER_MAX_PICTURES_PER_INPUT) {
                repeat_passes++;
                same_input_again = true;
                ist->picture_duration_us = period;
            } else {
                remaining = 0;
                ist->picture_duration_us =
                    packet_duration_us > before && period > 0 ? packet_duration_us - before : packet_duration_us;
                if (ist->picture_duration_us <= 0) ist->picture_duration_us = period;
            }
        } else if (dec->media_type == MediaType::Subtitle) {
            int got = 0;
            if (codec_session_decode_subtitle(dec, &subtitle, &got, data, remaining) < 0) {
                subtitle_free_rects(&subtitle);
                status = -1;
                break;
            }
            if (!got) {
                subtitle_free_rects(&subtitle);
                break;
            }
            have_subtitle = true;
            remaining = 0;
        } else {
            status = -1;
            break;
        }

        // Pictures pass through deinterlacing and the filter hooks.
        uint8_t *temporary = nullptr;
        if (have_picture) {
            auto *planes = reinterpret_cast<ImagePlanes *>(&picture);
            const int32_t layout = dec->pixel_layout;
            if (converter_deinterlace || converter_frame_hooks_active) {
                const int bytes = image_get_size(layout, dec->width, dec->height);
                if (bytes > 0) temporary = static_cast<uint8_t *>(memory_alloc(size_t(bytes)));
                if (temporary) {
                    ImagePlanes copy;
                    image_fill_planes(&copy, temporary, layout, dec->width, dec->height);
                    bool ready = true;
                    if (converter_deinterlace) {
                        if (image_deinterlace(&copy, planes, layout, dec->width, dec->height) < 0) {
                            memory_free_and_clear(&temporary);
                            ready = false;
                        }
                    } else {
                        image_copy(&copy, planes, layout, dec->width, dec->height);
                    }
                    ImagePlanes *target = ready ? &copy : planes;
                    frame_hook_process_all(target, layout, dec->width, dec->height, ist->pts_us);
                    if (ready) *planes = copy;
                }
            } else {
                frame_hook_process_all(planes, layout, dec->width, dec->height, ist->pts_us);
            }
        }
        if (samples && converter_audio_volume != 256) apply_volume(samples, decoded_size / 2);

        pace_reading(ist, dec);

        if (reached_start(ist)) {
            for (int k = 0; k < table_count; k++) {
                OutputStreamState *ost = table[k];
                if (!ost || ost->source_index != ist_index || !ost->encoding_needed) continue;
                const int32_t type = ost->stream->codec_session->media_type;
                if (type == MediaType::Video && have_picture) {
                    video_output(ost, ist, &picture);
                } else if (type == MediaType::Audio && samples) {
                    Container *output = output_file(ost);
                    if (output) converter_output_audio(output, ost, ist, samples, decoded_size);
                } else if (type == MediaType::Subtitle && have_subtitle) {
                    subtitle_output(ost, ist, &subtitle, packet);
                }
            }
        }

        memory_free(temporary);
        if (have_subtitle) subtitle_free_rects(&subtitle);
    }

    // Copies take the packet's own bytes once, whatever the decoding passes
    // gave. An empty packet goes along where it is a picture of its own (a
    // repeat of the one before), or the copy would lose that picture.
    const bool copied = packet && (packet->payload_size > 0 || empty_packet_is_picture(dec));
    if (copied && reached_start(ist)) {
        int last = -1;
        for (int k = 0; k < table_count; k++)
            if (table[k] && table[k]->source_index == ist_index && !table[k]->encoding_needed) last = k;
        for (int k = 0; k <= last; k++) {
            OutputStreamState *ost = table[k];
            if (ost && ost->source_index == ist_index && !ost->encoding_needed)
                stream_copy(ost, ist, packet, unit_start_us, k == last);
        }
    }

    if (!packet) drain_encoders(ist_index, table, table_count);
    return status;
}

void converter_packet_buffers_free() {
    memory_free_and_clear(&converter_decoded_audio);
    converter_decoded_audio_capacity = 0;
    memory_free_and_clear(&converter_subtitle_buffer);
    for (CopyPicture &entry : g_copy_pictures) {
        if (entry.session && entry.session->coded_picture == entry.picture) entry.session->coded_picture = nullptr;
        memory_free(entry.picture);
    }
    g_copy_pictures.clear();
    g_copy_pictures.shrink_to_fit();
}
