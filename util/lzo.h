// LZO1X decompression.
#pragma once

// Flags of a decode that did not end at the stream's end marker.
struct Lzo1xResult {
    enum : int {
        InputDepleted = 1,         // the input ended first
        OutputFull = 2,            // the output room ended first
        InvalidBackreference = 4,  // a match reached before the start of the output
    };
};

// Decodes *in_size bytes of in into out, which has *out_size bytes of room.
// 0 when the end marker was reached; otherwise Lzo1xResult flags. Both
// counts are decreased by what was used (input after the end marker is left
// counted), and everything written stays valid. Nothing outside the two
// buffers is read or written.
int lzo1x_decode(void *out, int *out_size, const void *in, int *in_size);
