// AMR-NB, AMR-WB and GSM 06.10 through the outside speech libraries:
// opencore-amrnb (decoding and encoding), opencore-amrwb (decoding),
// vo-amrwbenc (encoding) and libgsm. Mono 16-bit samples; one speech frame
// (GSM: one 33-byte frame, or one 65-byte block of two frames in the
// Microsoft WAV49 layout) per call.
#pragma once

#include <cstdint>

struct Codec;
struct CodecSession;

// Storage-format frame lengths with the frame-type byte: the largest speech
// frame of each (mode 7, 12.2 kbit/s; mode 8, 23.85 kbit/s).
inline constexpr int AMR_NB_MAX_FRAME_SIZE = 32;
inline constexpr int AMR_WB_MAX_FRAME_SIZE = 61;
inline constexpr int GSM_FRAME_SIZE = 33;
inline constexpr int GSM_MS_BLOCK_SIZE = 65;

struct AmrNbState {
    int32_t frame_count;  // frames handed to the library decoder
    void *decoder_state;
    void *encoder_state;
    int32_t mode;  // 0-7, -1 when the bit rate matched none
};

struct AmrWbState {
    int32_t frame_count;
    void *library_state;  // decoder or encoder
    int32_t mode;         // 0-8, or -1
    int16_t allow_dtx;    // always 0
};

// Mode of an exact bit rate, or -1.
int amr_nb_mode_of_rate(int bit_rate);
int amr_wb_mode_of_rate(int bit_rate);
// Storage-format length (frame-type byte included) of the frame whose first
// byte is given.
int amr_nb_frame_size(uint8_t first_byte);
int amr_wb_frame_size(uint8_t first_byte);

int amr_nb_decoder_setup(CodecSession *session);
int amr_nb_decoder_decode_packet(CodecSession *session, int16_t *samples, int *out_bytes, const uint8_t *in,
                                 int in_size);
int amr_nb_decoder_release(CodecSession *session);
int amr_nb_encoder_setup(CodecSession *session);
// One frame of 160 samples; out holds at least AMR_NB_MAX_FRAME_SIZE bytes.
int amr_nb_encoder_encode_samples(CodecSession *session, uint8_t *out, int out_size, const int16_t *samples);
int amr_nb_encoder_release(CodecSession *session);

int amr_wb_decoder_setup(CodecSession *session);
int amr_wb_decoder_decode_packet(CodecSession *session, int16_t *samples, int *out_bytes, const uint8_t *in,
                                 int in_size);
int amr_wb_decoder_release(CodecSession *session);
int amr_wb_encoder_setup(CodecSession *session);
// One frame of 320 samples; out holds at least AMR_WB_MAX_FRAME_SIZE bytes.
int amr_wb_encoder_encode_samples(CodecSession *session, uint8_t *out, int out_size, const int16_t *samples);
int amr_wb_encoder_release(CodecSession *session);

// GSM keeps the libgsm state itself in private_state (the descriptors ask
// for no private state).
int gsm_wrapper_setup(CodecSession *session);
// One frame or block per call. A packet shorter than that is consumed whole
// without output, so a caller that feeds until the packet is used up ends.
int gsm_wrapper_decode_packet(CodecSession *session, int16_t *samples, int *out_bytes, const uint8_t *in,
                              int in_size);
// 0 when out_size is below one frame or block.
int gsm_wrapper_encode_samples(CodecSession *session, uint8_t *out, int out_size, const int16_t *samples);
int gsm_wrapper_release(CodecSession *session);

extern Codec amr_nb_decoder;
extern Codec amr_nb_encoder;  // libopencore_amrnb
extern Codec amr_wb_decoder;
extern Codec amr_wb_encoder;  // libvo_amrwbenc
extern Codec gsm_decoder;
extern Codec gsm_ms_decoder;
extern Codec gsm_encoder;     // libgsm
extern Codec gsm_ms_encoder;  // libgsm_ms
