#!/usr/bin/env bash
# Builds the libFuzzer harnesses into build-fuzz/ (clang, ASan + UBSan), makes
# the seed corpus with independent tools and the converter's own muxers, and
# runs every target.
#   --smoke        a few seconds per target, every core (the CI run)
#   --time N       N seconds per target
#   --cpu N        until each target has used N seconds of processor time
#   --jobs J       targets run at once (default: the core count)
#   --only "A B"   only these targets (names as printed by fuzz_tool list)
#   --keep-going   go on past findings (libFuzzer's fork mode), collecting them all
#   --dir DIR      build and work in DIR instead of build-fuzz/
# Inputs that fail land in build-fuzz/fuzz-findings/TARGET/; the corpus grows in
# build-fuzz/fuzz-corpus/TARGET/. Exit status 1 when anything was found.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
seconds=5
jobs=$(nproc)
only=""
smoke=0
keep_going=0
cpu=0
build=$root/build-fuzz
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) smoke=1; seconds=5 ;;
    --time) seconds=$2; shift ;;
    --cpu) cpu=$2; seconds=$2; shift ;;
    --jobs) jobs=$2; shift ;;
    --only) only=$2; shift ;;
    --keep-going) keep_going=1 ;;
    --dir) build=$(realpath -m "$2"); shift ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DMEDIACONV_FUZZ=ON -DMEDIACONV_TESTS=OFF \
  -DMEDIACONV_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)"
tool=$build/tests/fuzz/fuzz_tool
"$tool" check

# ---------------------------------------------------------------- media
media=$build/fuzz-media
seeds=$build/fuzz-seeds
rm -rf "$media" "$seeds"
mkdir -p "$media" "$seeds"
export ASAN_OPTIONS=detect_leaks=0
quiet() { "$@" >/dev/null 2>&1 || echo "seed step failed (skipped): $*" >&2; }
(
  cd "$media"
  quiet sox -n -r 44100 -c 2 -b 16 tone.wav synth 0.4 sine 440 sine 660
  quiet sox -n -r 8000 -c 1 -b 8 -e unsigned-integer tone8.wav synth 0.3 sine 300
  quiet sox -n -r 22050 -c 1 -e u-law ulaw.wav synth 0.2 sine 500
  quiet sox -n -r 48000 -c 2 -b 24 tone24.wav synth 0.1 sine 1000
  quiet sox tone.wav -t raw tone.s16le
  quiet sox tone.wav tone.aiff
  quiet sox tone.wav -b 16 tone.aifc
  quiet sox tone.wav tone.au
  quiet sox tone8.wav tone.voc
  quiet sox tone.wav -b 16 tone16.voc
  quiet wavpack -q -y --blocksize=4000 tone.wav -o tone.wv
  quiet oggenc -Q -o tone.ogg tone.wav
  quiet flac -s -f --ogg -o tone_flac.ogg tone.wav
  quiet gst-launch-1.0 -q videotestsrc num-buffers=8 ! video/x-raw,width=64,height=48,framerate=25/1 \
    ! theoraenc ! oggmux name=m ! filesink location=theora.ogg audiotestsrc num-buffers=8 ! vorbisenc ! m.
  quiet gst-launch-1.0 -q videotestsrc pattern=ball num-buffers=10 ! video/x-raw,width=72,height=40,framerate=25/1,format=I420 \
    ! theoraenc quality=20 keyframe-force=4 ! oggmux ! filesink location=theora420.ogg
  { printf 'TTA1\001\000\002\000\020\000\104\254\000\000\000\040\000\000%04d\000\002\000\000%04d' 0 0
    head -c 512 tone.s16le; } > tone.tta
  # Formats no tool here writes: a few frames by hand.
  printf '#!AMR\n\074%031d\074%031d\044%020d' 0 0 0 > tone.amr
  printf '#!AMR-WB\n\004%017d\014%023d' 0 0 > tone_wb.amr
  { printf '\215\014SOL\000\042\126\021\000\020\000\000\000'; head -c 4096 tone.s16le; } > tone.sol
  { printf 'CRYO_APC1.20\000\020\000\000\042\126\000\000%08d\001\000\000\000' 0; head -c 4096 tone.s16le; } > tone.apc
  { printf 'MP+\027\003\000\000\000%016d' 0; head -c 600 tone.s16le; } > tone.mpc
  { printf '\000\044\000\000'; head -c 36 tone.s16le; printf '\000\022\000\000'; head -c 18 tone.s16le; } > tone.302
  quiet /usr/bin/convert -delay 10 -size 9x7 xc:red -size 9x7 xc:blue -dispose background -delay 5 -size 5x3 xc:green anim.gif
  quiet /usr/bin/convert -delay 10 -size 12x9 xc:red -size 12x9 gradient:blue-yellow -interlace GIF -layers optimize anim2.gif
  # Game movies: headers and a few chunks of each layout.
  { printf 'NuppelVideo\0000.06\000\000\000\000\140\001\000\000\360\000\000\000%08d' 0
    printf 'P\000\000\000\000\000\000\000\000\000\360\077\000\000\000\000\000\000\071\100'
    printf '\001\000\000\000\001\000\000\000%08d' 0
    printf 'DR\000\000\000\000\000\000\020\000\000\000'; head -c 16 tone.s16le
    printf 'V1\000\000\050\000\000\000\040\000\000\000'; head -c 32 tone.s16le
    printf 'A0\000\000\050\000\000\000\040\000\000\000'; head -c 32 tone.s16le; } > movie.nuv
  { printf '\204\020\377\377\377\377\036\000\001\020\010\000\000\000\000\000\100\001\310\000%04d' 0
    printf '\002\020\020\000\000\000\000\000'; head -c 16 tone.s16le
    printf '\021\020\040\000\000\000\000\000'; head -c 32 tone.s16le
    printf '\040\020\040\000\000\000\000\000'; head -c 32 tone.s16le; } > movie.roq
  { printf 'Interplay MVE File\032\000\032\000\000\001\063\021'
    printf '\026\000\002\000\006\000\002\000\250\004\001\000\001\000\010\000\005\002\050\000\031\000%04d' 0
    printf '\016\000\000\000\012\000\003\000\000\000\003\000\042\126%04d' 0
    printf '\046\000\003\000\016\000\010\000'; head -c 14 tone.s16le
    printf '\004\000\017\000'; head -c 4 tone.s16le; printf '\010\000\021\000'; head -c 8 tone.s16le
    printf '\000\000\004\000'; } > movie.mve
  { printf '\042\126%08d\003\143' 0; for k in 1 2; do printf '\040\000\200\000\257\336\000\000'; head -c 32 tone.s16le; done; } > movie.aud
  { printf 'FORM\000\000\000\000WVQAVQHD\000\000\000\052\002\000\000\000\000\000\100\000\060\000%014d\042\126\001' 0
    printf '%015d' 0 | tr 0 '\000'; printf 'FINF\000\000\000\010'; head -c 8 tone.s16le
    printf 'SND2\000\000\000\040'; head -c 32 tone.s16le; printf 'VQFR\000\000\000\041'; head -c 34 tone.s16le; } > movie.vqa
  { printf 'FORM\000\000\000\000MOVE_PC_\000\000\000\014'; printf '%08d' 0 | tr 0 '\000'; printf '\001\000\000\000'
    printf 'PALT\000\000\003\000'; head -c 768 tone.s16le; printf 'BRCH\000\000\000\000SHOT\000\000\000\004\000\000\000\000'
    printf 'VGA \000\000\000\040'; head -c 32 tone.s16le; printf 'AUDI\000\000\000\040'; head -c 32 tone.s16le; } > movie.wc3
  { printf '\200\000\000\000\022\257\002\000\100\000\060\000\010\000\000\000\102\000\000\000'
    printf '%0108d' 0 | tr 0 '\000'
    for k in 1 2; do printf '\046\000\000\000\372\361'; head -c 32 tone.s16le; done; } > movie.flc
  { printf 'SMK2\040\000\000\000\020\000\000\000\001\000\000\000\050\000\000\000'; printf '%032d' 0 | tr 0 '\000'
    printf '\012\000\000\000\001\000\000\000\002\000\000\000\003\000\000\000\004\000\000\000\042\126\000\200'
    printf '%028d' 0 | tr 0 '\000'; printf '\045\000\000\000\003'; head -c 10 tone.s16le
    printf '\002\077\001\002\101\000\200\200\030\000\000\000'; head -c 24 tone.s16le; } > movie.smk
  z() { printf "%0${1}d" 0 | tr 0 '\000'; }
  { printf 'RIFF\360\000\000\0004XMVLIST\224\000\000\000HEADstd_\014\000\000\000'; z 4; printf '\000\000\160\101'; z 4
    printf 'vtrk\104\000\000\000'; z 28; printf '\100\000\000\000\060\000\000\000'; z 32
    printf 'strk\050\000\000\000'; z 4; printf '\001\000\000\000'; z 20; printf '\002\000\000\000\042\126\000\000\020\000\000\000'
    printf 'LIST\110\000\000\000MOVILIST\074\000\000\000FRAMifrm\020\000\000\000'; head -c 16 tone.s16le
    printf 'snd_\030\000\000\000'; z 4; printf '\100\000\000\000'; head -c 16 tone.s16le; } > movie.4xm
  { printf 'SCHl\035\000\000\000PT\000\000\200\001\005\375\202\001\002\203\001\007\205\002\020\000\212\000\377'
    printf 'SCDl\050\000\000\000'; head -c 32 tone.s16le; printf 'SCEl\010\000\000\000'; } > movie.ea
  { printf 'DEXA\000\000\002\000\000\000\050\000\100\000\060FRAM\002\000\000\000\020'; head -c 16 tone.s16le
    printf 'NULL'; } > movie.dxa
  { printf 'FILM\000\000\000\140\061\056\060\071\000\000\000\000FDSC\000\000\000\040cvid\000\000\000\060\000\000\000\100\030\002\020\000\126\042'
    z 6; printf 'STAB\000\000\000\060\000\000\002\130\000\000\000\002\000\000\000\000\000\000\000\040\000\000\000\000'; z 4
    printf '\000\000\000\040\000\000\000\020\377\377\377\377'; z 4; head -c 48 tone.s16le; } > movie.cpk
  { printf 'THP\000\000\001\000\000'; z 8; printf '\101\357\302\217\000\000\000\002\000\000\000\050'; z 4
    printf '\000\000\000\060'; z 4; printf '\000\000\000\140'; z 4
    printf '\000\000\000\002\000\001\377\377\377\377\377\377\377\377\377\377\377\377\377\377\000\000\000\100\000\000\000\060'
    printf '\000\000\000\002\000\000\175\000'
    for k in 1 2; do printf '\000\000\000\050'; z 4; printf '\000\000\000\020\000\000\000\010'; head -c 24 tone.s16le; done
  } > movie.thp
  { printf '\100\000\000\000\060\000\000\000\042\126\000\000\001\000\000\000\001\000\000\000'
    head -c 65536 /dev/zero | tr '\000' '\007'
    for k in 1 2; do printf '\000\000\000\000\016\000\000\000'; z 4; head -c 10 tone.s16le; head -c 1575 tone.s16le; done
    printf '\002\000\000\000'; } > movie.idcin
  { printf '\000\000\252\125\350\003\000\000\100\000\060\000\042\126\000\000\020\000\276\005'
    printf '\011\001\360\377\024\000\000\000\040\000\000\000\125\252\125\252'; head -c 84 tone.s16le; head -c 32 tone.s16le
  } > movie.cine
  { printf 'wW\020\000\076\001\306\000\010\000\017\000\001\000\000\000\001\000\036\000\000\001\014\000'; head -c 8 tone.s16le
    printf '\000\002\016\000\001\006\000\000\323\000'; head -c 4 tone.s16le; printf '\000\000'; } > movie.avs
  { printf 'VID\000\001\002\000\002\000\002\000\006\000\000\000\003\000\000\204\125\000\175\004\000'; head -c 4 tone.s16le
    printf '\024'; } > movie.vid
  { printf '\000\000\030\000\000\000\012\000\017\000\000\000\010\000\010\000'; z 14
    printf '\014\000\012\000\000\000'; head -c 10 tone.s16le; printf '\025\000\010\000\000\000'; head -c 8 tone.s16le
  } > movie.mm
  { printf 'AMV'; z 43; printf '\310\000\000\000\000\020\002\000\001\000\004\000'; z 4; printf '\002\000'; z 448
    for k in 1 2; do z 12; head -c 500 tone.s16le; done; head -c 4 tone.s16le; } > movie.mtv
  quiet flac -s -f --blocksize=1152 -o tone.flac tone.wav
  quiet flac -s -f -8 -o tone24.flac tone24.wav
  quiet lame --quiet -b 64 tone.wav tone.mp3
  quiet lame --quiet -V 5 -m m --resample 22.05 tone8.wav lsf.mp3
  quiet twolame --quiet -b 128 tone.wav tone.mp2
  quiet gst-launch-1.0 -q videotestsrc num-buffers=6 ! video/x-raw,width=64,height=48,framerate=25/1,format=I420 \
    ! y4menc ! filesink location=small.y4m
  # mjpegtools want the chroma siting spelled out.
  sed '1s/C420 /C420jpeg /' small.y4m > jpeg.y4m
  quiet sh -c 'mpeg2enc -f 3 -b 500 -o small.m2v < jpeg.y4m'
  quiet sh -c 'mpeg2enc -f 0 -b 300 -o small.m1v < jpeg.y4m'
  rm -f jpeg.y4m
  quiet mplex -f 3 -o small.mpg small.m2v tone.mp2
  quiet ps2ts -q small.mpg small.ts
  quiet gst-launch-1.0 -q videotestsrc num-buffers=12 ! video/x-raw,width=64,height=48,framerate=25/1 \
    ! x264enc bframes=2 key-int-max=6 ! video/x-h264,stream-format=byte-stream ! filesink location=small.h264
  quiet gst-launch-1.0 -q videotestsrc num-buffers=12 ! video/x-raw,width=64,height=48,framerate=25/1 \
    ! x264enc bframes=2 key-int-max=6 ! mp4mux ! filesink location=small.mp4
  # CAVLC, several slices, weighted prediction and 8x8 transforms: what the H.264 decoder reads.
  quiet gst-launch-1.0 -q videotestsrc pattern=ball num-buffers=12 ! video/x-raw,width=80,height=48,framerate=25/1 \
    ! x264enc cabac=false bframes=3 b-pyramid=true ref=3 weightb=true key-int-max=8 \
      option-string=slices=3:weightp=2:8x8dct=1:direct=temporal \
    ! video/x-h264,stream-format=byte-stream,profile=high ! filesink location=cavlc.h264
  # CABAC with the same tools, I_PCM-free but with every partition and both direct modes.
  quiet gst-launch-1.0 -q videotestsrc pattern=ball num-buffers=12 ! video/x-raw,width=80,height=48,framerate=25/1 \
    ! x264enc cabac=true bframes=3 b-pyramid=true ref=4 weightb=true key-int-max=8 \
      option-string=slices=2:weightp=2:8x8dct=1:direct=spatial:partitions=all \
    ! video/x-h264,stream-format=byte-stream,profile=high ! filesink location=cabac.h264
  # MBAFF frames of interlaced input: field and frame macroblock pairs under both entropy coders.
  quiet gst-launch-1.0 -q videotestsrc pattern=ball num-buffers=12 \
    ! "video/x-raw,width=80,height=64,framerate=25/1,interlace-mode=interleaved,field-order=top-field-first" \
    ! x264enc cabac=false bframes=2 ref=2 key-int-max=8 option-string=8x8dct=1:weightp=2 \
    ! video/x-h264,stream-format=byte-stream,profile=high ! filesink location=mbaff_cavlc.h264
  quiet gst-launch-1.0 -q videotestsrc pattern=ball num-buffers=12 \
    ! "video/x-raw,width=80,height=64,framerate=25/1,interlace-mode=interleaved,field-order=bottom-field-first" \
    ! x264enc cabac=true bframes=2 ref=3 key-int-max=8 option-string=direct=temporal \
    ! video/x-h264,stream-format=byte-stream,profile=high ! filesink location=mbaff_cabac.h264
  quiet gst-launch-1.0 -q videotestsrc num-buffers=8 ! video/x-raw,width=64,height=48,framerate=25/1 \
    ! x264enc ! qtmux name=m ! filesink location=small.mov audiotestsrc num-buffers=8 ! lamemp3enc ! m.
  quiet gst-launch-1.0 -q videotestsrc num-buffers=8 ! video/x-raw,width=64,height=48,framerate=25/1 \
    ! jpegenc ! avimux name=m ! filesink location=small.avi audiotestsrc num-buffers=8 ! audio/x-raw,format=S16LE ! m.
  quiet gst-launch-1.0 -q videotestsrc num-buffers=8 ! video/x-raw,width=64,height=48,framerate=25/1 \
    ! x264enc ! matroskamux name=m ! filesink location=small.mkv audiotestsrc num-buffers=8 ! flacenc ! m.
  # JPEG pictures with restart markers, optimised tables, 4:2:2, grey and progressive scans.
  python3 -c 'import sys; sys.stdout.buffer.write(b"P6\n40 24\n255\n" + bytes((x * 7 + y * 3 + c * 50) & 255 for y in range(24) for x in range(40) for c in range(3)))' > small.ppm
  quiet sh -c 'cjpeg -restart 1 -optimize -sample 2x1 small.ppm > restart.mjpeg'
  quiet sh -c 'cjpeg -progressive -quality 60 small.ppm > progressive.mjpeg'
  quiet sh -c 'cjpeg -grayscale -restart 2B small.ppm > grey.mjpeg'
  # Still images, single and concatenated as the image pipe carries them.
  quiet sh -c '/usr/bin/convert small.ppm -resize 17x13 still.png && /usr/bin/convert small.ppm -resize 9x7 still.pgm'
  quiet sh -c '/usr/bin/convert small.ppm -resize 5x3 bmp3:still.bmp && cjpeg small.ppm > still.jpg'
  quiet sh -c '/usr/bin/convert small.ppm -resize 7x5 pam:- > still.pam'
  quiet sh -c 'cat still.png still.png > pngs.imgpipe && cat still.pgm small.ppm still.pam > pnms.imgpipe'
  quiet sh -c 'cat still.bmp still.bmp > bmps.imgpipe && cat still.jpg still.jpg > jpegs.imgpipe'
  rm -f small.ppm
  quiet mkvmerge -q -o merged.mkv small.h264 tone.mp3
  quiet mkvmerge -q -o audio.mkv tone.flac tone.mp2
  # Small committed streams of codecs no tool here encodes (MPEG-4 Part 2 from
  # xvidcore, H.263 from the tests' writer).
  cp "$root"/tests/fuzz/media/* .
  # DTS from the shared encoder-made streams, when present: a few frames of
  # the 16-bit surround and the 14-bit stereo forms.
  dts_samples=$root/../../shared/samples/dts
  if [ -d "$dts_samples" ]; then
    head -c 4032 "$dts_samples/dts_5.1_48k_754k5.dts" > small_51.dts
    head -c 4096 "$dts_samples/dts_2.0_44k1_705k6_14bit_le.dts" > small_14bit.dts
  fi
  # AAC in MP4 from the committed ADTS streams (written as MPEG-4 AAC).
  quiet gst-launch-1.0 -q filesrc location=small_51.aac ! aacparse ! mp4mux ! filesink location=aac_51.m4a
  # The converter's own muxers.
  conv=$build/mediaconv
  quiet "$conv" -y -i small.avi -vcodec copy -acodec copy own.qrx
  quiet "$conv" -y -i tone.wav -acodec mp2 own_mp2.qrx
  quiet "$conv" -y -i small.mp4 -vcodec copy own_h264.ts
  quiet "$conv" -y -i small.mpg -vcodec copy -acodec copy own_ps.mpg
  quiet "$conv" -y -i small.mp4 -vcodec copy own_h264.avi
  quiet "$conv" -y -i small.mpg -vcodec copy -acodec copy own.mp4
  quiet "$conv" -y -i tone.wav -acodec flac own.flac
  quiet sox -n -r 8000 -c 1 -b 16 speech8k.wav synth 0.4 sine 200-1200
  quiet sox -n -r 16000 -c 1 -b 16 speech16k.wav synth 0.4 sine 200-3000
  quiet "$conv" -y -i speech8k.wav -acodec libgsm_ms -ab 13000 own_gsm_ms.wav
  quiet "$conv" -y -i speech8k.wav -acodec libopencore_amrnb -ab 7950 own_amrnb.3gp
  quiet "$conv" -y -i speech16k.wav -acodec libvo_amrwbenc -ab 23850 own_amrwb.3gp
  quiet "$conv" -y -i tone.wav -acodec pcm_u8 own.wav
  quiet "$conv" -y -i small.y4m -vcodec rawvideo own_raw.avi
  # Glimmer needs 64 x 64 for its five wavelet levels: key and predicted
  # pictures with quarter-sample 4MV blocks and two references, and lossless ones.
  quiet gst-launch-1.0 -q videotestsrc pattern=ball num-buffers=5 ! video/x-raw,width=96,height=64,framerate=25/1,format=I420 \
    ! y4menc ! filesink location=glimmer.y4m
  quiet "$conv" -y -i glimmer.y4m -vcodec glimmer -strict -2 -qscale 4 -g 3 -flags +qpel+mv4 -refs 2 own_glimmer.avi
  quiet "$conv" -y -i glimmer.y4m -vcodec glimmer -strict -2 -pred 1 -qscale 0.001 -g 2 own_glimmer_lossless.avi
  quiet "$conv" -y -i small.y4m own.y4m
  quiet "$conv" -y -i small.y4m -f rawvideo own.yuv
  # JPEG-LS (lossless and near-lossless, colour and grey) and lossless JPEG from our encoders.
  quiet "$conv" -y -i small.y4m -vcodec jpegls own_jpegls.avi
  quiet "$conv" -y -i small.y4m -vcodec jpegls -pred 3 -pix_fmt gray own_jpegls_near.avi
  quiet "$conv" -y -i small.y4m -vcodec ljpeg own_ljpeg.avi
  quiet "$conv" -y -i tone.wav -f s24le own.s24le
  quiet "$conv" -y -i tone.wav -f mulaw own.ulaw
  quiet "$conv" -y -i small.m4v -vcodec copy own_m4v.avi
  quiet "$conv" -y -i small.m4v -vcodec copy own_m4v.mp4
  quiet "$conv" -y -i small.avi -vcodec copy -acodec copy own.nut
  quiet "$conv" -y -i small.mp4 -vcodec copy own_h264.nut
  quiet "$conv" -y -i small.m4v -i tone.wav -vcodec copy -acodec mp2 own.asf
  quiet "$conv" -y -i tone.wav -acodec pcm_s16le own.wma
  quiet "$conv" -y -i tone.wav -acodec ac3 own_ac3.rm
  # NSV, which no tool here writes: a sync header, a frame with an auxiliary
  # block, a sync-word frame.
  { printf 'NSVsVP62MP3 \240\000\170\000\031\000\000'
    printf '\021\002\000\020\000\007\000AUX1'; head -c 7 tone.s16le; head -c 20 small.m4v; head -c 16 tone.mp3
    printf '\357\276\000\002\000\020\000'; head -c 32 small.m4v; head -c 16 tone.mp3; } > small.nsv
  # FLV sound is 5.5, 11, 22 or 44 kHz: the 24 kHz MP3 tone does not fit.
  quiet "$conv" -y -i small.y4m -i tone.wav -vcodec flv -acodec libmp3lame -ar 22050 own.flv
  quiet "$conv" -y -i small.y4m -vcodec libx264 -bf 2 own_h264.flv
  quiet "$conv" -y -i small.y4m -i tone.wav -vcodec flv -acodec libmp3lame -ar 22050 own.swf
  quiet "$conv" -y -i small.y4m -vcodec mjpeg own_mjpeg.swf
  quiet gst-launch-1.0 -q audiotestsrc num-buffers=20 ! lamemp3enc ! mpegaudioparse ! flvmux ! filesink location=gst_mp3.flv
)

# ---------------------------------------------------------------- seeds
# Demux and probe seeds: the 28-byte control header, then the file cut to
# 100 KB. The header asks for decoding and one seek; the stream variant
# (memory, file, pipe) follows the file's place in the list. Headerless PCM
# gets 44.1 kHz stereo and raw video 64 x 48 pictures of layout 0 at 25 Hz.
cut=102400
demux_seed() {  # target selector file index
  local out=$seeds/$1
  mkdir -p "$out"
  local variant=$(($4 % 3))
  local control=$((variant | 4 | 16))
  { printf "\\x$(printf %02x $control)\\x$(printf %02x "$2")\\x00\\x00\\x00\\x00\\x80\\x00"
    printf '\x00\x00\x00\x00\x00\x00\x00\x00'
    printf '\x44\xac\x00\x02\x40\x00\x30\x00\x00\x01\x19\x00'; head -c $cut "$3"; } > "$out/$(basename "$3")"
}
member_index() {  # target name -> position of name among its members
  "$tool" members "$1" | awk -v n="$2" '$0 == n { print NR - 1; exit }'
}
files=()
for f in "$media"/*; do
  files+=("$f")
done
i=0
for f in "${files[@]}"; do
  demux_seed probe $((i % 7)) "$f" $i
  i=$((i + 1))
done
for f in "${files[@]}"; do
  base=$(basename "$f")
  case "$base" in
    *.wav) demux_seed demux_wav 0 "$f" $i ;;
    *.y4m) demux_seed demux_yuv4mpeg 0 "$f" $i ;;
    *.avi) demux_seed demux_avi 0 "$f" $i ;;
    *.mp4|*.mov) demux_seed demux_mov 0 "$f" $i ;;
    *.mpg) demux_seed demux_mpeg 0 "$f" $i ;;
    *.ts) demux_seed demux_mpegts 0 "$f" $i; demux_seed demux_mpegts 1 "$f" $((i + 1)) ;;
    *.mkv) demux_seed demux_matroska 0 "$f" $i ;;
    *.qrx) demux_seed demux_qrx 0 "$f" $i ;;
    *.mp3|*.mp2) demux_seed demux_mp3 0 "$f" $i ;;
    *.dv) demux_seed demux_dv 0 "$f" $i ;;
    *.aiff|*.aifc) demux_seed demux_audio_files "$(member_index demux_audio_files aiff)" "$f" $i ;;
    *.au) demux_seed demux_audio_files "$(member_index demux_audio_files au)" "$f" $i ;;
    *.voc) demux_seed demux_audio_files "$(member_index demux_audio_files voc)" "$f" $i ;;
    *.amr) demux_seed demux_audio_files "$(member_index demux_audio_files amr)" "$f" $i ;;
    *.sol) demux_seed demux_audio_files "$(member_index demux_audio_files sol)" "$f" $i ;;
    *.apc) demux_seed demux_audio_files "$(member_index demux_audio_files apc)" "$f" $i ;;
    *.ogg) demux_seed demux_ogg 0 "$f" $i ;;
    *.nut) demux_seed demux_nut 0 "$f" $i; demux_seed demux_nut 1 "$f" $((i + 1)) ;;
    *.asf|*.wma) demux_seed demux_asf 0 "$f" $i ;;
    *.rm) demux_seed demux_rm 0 "$f" $i ;;
    *.nsv) demux_seed demux_nsv 0 "$f" $i ;;
    *.flv) demux_seed demux_flv 0 "$f" $i ;;
    *.swf) demux_seed demux_swf 0 "$f" $i ;;
    *.wv) demux_seed demux_audio_files "$(member_index demux_audio_files wv)" "$f" $i ;;
    *.tta) demux_seed demux_audio_files "$(member_index demux_audio_files tta)" "$f" $i ;;
    *.mpc) demux_seed demux_audio_files "$(member_index demux_audio_files mpc)" "$f" $i ;;
    *.302) demux_seed demux_audio_files "$(member_index demux_audio_files daud)" "$f" $i ;;
    *.gif) demux_seed demux_gif 0 "$f" $i ;;
    *.nuv) demux_seed demux_game_files "$(member_index demux_game_files nuv)" "$f" $i ;;
    *.roq) demux_seed demux_game_files "$(member_index demux_game_files roq)" "$f" $i ;;
    *.mve) demux_seed demux_game_files "$(member_index demux_game_files ipmovie)" "$f" $i ;;
    *.aud) demux_seed demux_game_files "$(member_index demux_game_files wsaud)" "$f" $i ;;
    *.vqa) demux_seed demux_game_files "$(member_index demux_game_files wsvqa)" "$f" $i ;;
    *.wc3) demux_seed demux_game_files "$(member_index demux_game_files wc3movie)" "$f" $i ;;
    *.flc) demux_seed demux_game_files "$(member_index demux_game_files flic)" "$f" $i ;;
    *.smk) demux_seed demux_game_files "$(member_index demux_game_files smk)" "$f" $i ;;
    *.4xm) demux_seed demux_game_files "$(member_index demux_game_files 4xm)" "$f" $i ;;
    *.ea) demux_seed demux_game_files "$(member_index demux_game_files ea)" "$f" $i ;;
    *.dxa) demux_seed demux_game_files "$(member_index demux_game_files dxa)" "$f" $i ;;
    *.cpk) demux_seed demux_game_files "$(member_index demux_game_files film_cpk)" "$f" $i ;;
    *.thp) demux_seed demux_game_files "$(member_index demux_game_files thp)" "$f" $i ;;
    *.idcin) demux_seed demux_game_files "$(member_index demux_game_files idcin)" "$f" $i ;;
    *.cine) demux_seed demux_game_files "$(member_index demux_game_files cine)" "$f" $i ;;
    *.avs) demux_seed demux_game_files "$(member_index demux_game_files avs)" "$f" $i ;;
    *.vid) demux_seed demux_game_files "$(member_index demux_game_files vid)" "$f" $i ;;
    *.mm) demux_seed demux_game_files "$(member_index demux_game_files mm)" "$f" $i ;;
    *.mtv) demux_seed demux_game_files "$(member_index demux_game_files mtv)" "$f" $i ;;
    *.flac) demux_seed demux_raw "$(member_index demux_raw flac)" "$f" $i ;;
    *.ac3) demux_seed demux_raw "$(member_index demux_raw ac3)" "$f" $i ;;
    *.dts) demux_seed demux_raw "$(member_index demux_raw dts)" "$f" $i ;;
    *.aac) demux_seed demux_raw "$(member_index demux_raw aac)" "$f" $i ;;
    *.h264) demux_seed demux_raw "$(member_index demux_raw h264)" "$f" $i ;;
    *.yuv) demux_seed demux_raw "$(member_index demux_raw rawvideo)" "$f" $i ;;
    *.m1v|*.m2v) demux_seed demux_raw "$(member_index demux_raw mpegvideo)" "$f" $i ;;
    *.m4v) demux_seed demux_raw "$(member_index demux_raw m4v)" "$f" $i ;;
    *.263) demux_seed demux_raw "$(member_index demux_raw h263)" "$f" $i ;;
    *.mjpeg) demux_seed demux_raw "$(member_index demux_raw mjpeg)" "$f" $i ;;
    *.imgpipe) demux_seed demux_image_sequence "$(member_index demux_image_sequence image2pipe)" "$f" $i ;;
    *.s16le) demux_seed demux_pcm "$(member_index demux_pcm s16le)" "$f" $i ;;
    *.s24le) demux_seed demux_pcm "$(member_index demux_pcm s24le)" "$f" $i ;;
    *.ulaw) demux_seed demux_pcm "$(member_index demux_pcm mulaw)" "$f" $i ;;
  esac
  i=$((i + 1))
done
# Decoder, parser and filter seeds: the first stream each target serves,
# read by the container layer from every media file that has one.
# One target per job: every call starts a sanitizer build, so the targets
# times the files take minutes one after another.
printf '%s\n' "${files[@]}" > "$seeds/.files"
seed_target() {
  local t=$1 f
  mkdir -p "$seeds/$t"
  while IFS= read -r f; do
    "$tool" seed "$t" "$f" "$seeds/$t/$(basename "$f")" 65536 >/dev/null 2>&1 || true
  done < "$seeds/.files"
}
export -f seed_target
export tool seeds
"$tool" list | grep -E '^(decode|parse|filter)_' | xargs -P "$jobs" -I{} bash -c 'seed_target "$@"' _ {}
rm -f "$seeds/.files"
# Committed seeds of targets whose streams no media file here carries.
for d in "$root"/tests/fuzz/seeds/*/; do
  [ -d "$d" ] || continue
  t=$(basename "$d")
  mkdir -p "$seeds/$t"
  cp "$d"* "$seeds/$t/"
done
# Video decoders and parsers get no stream from an audio file: an empty seed
# keeps every corpus non-empty.
for t in $("$tool" list); do
  mkdir -p "$seeds/$t"
  [ -n "$(ls -A "$seeds/$t")" ] || head -c 64 /dev/zero > "$seeds/$t/empty"
done

# ---------------------------------------------------------------- runs
findings=$build/fuzz-findings
corpus=$build/fuzz-corpus
rm -rf "$findings"
mkdir -p "$findings" "$corpus"
list=$("$tool" list)
if [ -n "$only" ]; then list=$only; fi
export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_one() {
  local t=$1 seconds=$2 smoke=$3
  local bin=$build/tests/fuzz/fuzz_$t
  local regressions=$root/tests/fuzz/regressions/$t
  mkdir -p "$findings/$t" "$corpus/$t"
  local log=$findings/$t.log
  local extra=()
  [ "$smoke" = 1 ] && extra=(-seed=1)
  [ "$keep_going" = 1 ] && extra=(-fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
  # The committed reproducers first, one by one.
  if [ -d "$regressions" ] && [ -n "$(ls -A "$regressions")" ]; then
    if ! "$bin" -rss_limit_mb=2048 -timeout=10 "$regressions"/* >"$log.regressions" 2>&1; then
      echo "FAIL $t: a committed regression input fails again (see $log.regressions)"
      return 1
    fi
  fi
  # Processor time as the kernel counts it, the fuzzer's children included; a
  # loaded machine stretches the wall time, not the work done.
  local used=0 start=$SECONDS
  : >"$log"
  while :; do
    /usr/bin/time -f "%U %S" -o "$log.time" \
      "$bin" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -max_len=131072 -print_final_stats=1 \
      -artifact_prefix="$findings/$t/" "${extra[@]}" "$corpus/$t" "$seeds/$t" >>"$log" 2>&1 || true
    used=$(awk -v u="$used" 'END { printf "%d", u + $1 + $2 }' "$log.time")
    [ "$cpu" -gt 0 ] && [ "$used" -lt "$cpu" ] && [ $((SECONDS - start)) -lt $((4 * cpu)) ] || break
    seconds=$(( cpu - used < 30 ? 30 : cpu - used ))
  done
  echo "$t $used" >>"$findings/cpu-seconds.txt"
  local runs
  runs=$(awk '/stat::number_of_executed_units/ { n += $2 } /^#[0-9]+:/ { f = substr($1, 2) + 0 }
              END { print (n > 0 ? n : f + 0) }' "$log")
  if [ -n "$(find "$findings/$t" -type f)" ]; then
    echo "FAIL $t: $runs runs, ${used}s of processor time, findings in $findings/$t (log $log)"
    return 1
  fi
  echo "ok   $t: $runs runs, ${used}s of processor time"
}
export -f run_one
export build root findings corpus seeds keep_going cpu
status=0
printf '%s\n' $list | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} "$seconds" "$smoke" || status=1
exit $status
