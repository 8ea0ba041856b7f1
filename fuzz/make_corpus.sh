#!/usr/bin/env bash
# Regenerates the seed corpus of fuzz_avi_repair from tiny real recordings: whole files,
# copies cut at several points, and a recording killed while it was being written.
# Usage: fuzz/make_corpus.sh [output dir]   (default: fuzz/corpus beside this script)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/corpus}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

video="videotestsrc pattern=ball num-buffers=4 ! video/x-raw,width=32,height=24,framerate=30/1
  ! videoconvert ! video/x-raw,format=I420 ! jpegenc quality=30 ! queue"
audio="audiotestsrc num-buffers=4 samplesperbuffer=128
  ! audio/x-raw,format=S16LE,rate=8000,channels=1 ! queue"

record() {  # record <file> <pipeline description...>
  local file=$1
  shift
  timeout 30 gst-launch-1.0 -q -e "$@" avimux name=m ! filesink location="$file"
}

# The descriptions are split into pipeline words on purpose.
# shellcheck disable=SC2086
record "$work/av.avi" $video ! m. $audio ! m.
# shellcheck disable=SC2086
record "$work/v.avi" $video ! m.

# A live recording killed mid-way: the header still has the sizes written at its start.
live="videotestsrc is-live=true pattern=ball ! video/x-raw,width=32,height=24,framerate=30/1
  ! videoconvert ! video/x-raw,format=I420 ! jpegenc quality=30 ! queue ! avimux name=m
  ! filesink buffer-mode=unbuffered location=$work/killed.avi
  audiotestsrc is-live=true samplesperbuffer=128 ! audio/x-raw,format=S16LE,rate=8000,channels=1
  ! queue ! m."
# shellcheck disable=SC2086
gst-launch-1.0 -q $live &
pid=$!
for _ in $(seq 100); do
  [ "$(stat -c %s "$work/killed.avi" 2>/dev/null || echo 0)" -ge 4096 ] && break
  sleep 0.05
done
{
  kill -KILL "$pid"
  wait "$pid"
} 2>/dev/null || true

copy_cut() {  # copy_cut <source> <name> <size>
  head -c "$3" "$1" >"$out/$2"
}

mkdir -p "$out"
rm -f "$out"/*.avi
cp "$work/av.avi" "$out/av_complete.avi"
cp "$work/v.avi" "$out/v_complete.avi"
av_size=$(stat -c %s "$work/av.avi")
v_size=$(stat -c %s "$work/v.avi")
copy_cut "$work/av.avi" av_cut_in_header.avi 700
copy_cut "$work/av.avi" av_cut_mid_chunk.avi $((av_size * 2 / 3))
copy_cut "$work/av.avi" av_cut_in_index.avi $((av_size - 20))
copy_cut "$work/v.avi" v_cut_mid_chunk.avi $((v_size / 2))
copy_cut "$work/killed.avi" av_killed.avi 4096

# Damage inside a cut recording: a span of zeros, and one flipped bit in the first chunk's
# size (bit 16: its size is far below 64 KiB).
cp "$out/av_cut_mid_chunk.avi" "$out/av_zeroed.avi"
dd if=/dev/zero of="$out/av_zeroed.avi" bs=1 seek=$((av_size / 3)) count=512 conv=notrunc status=none
cp "$out/av_cut_mid_chunk.avi" "$out/av_flipped_size.avi"
printf '\001' | dd of="$out/av_flipped_size.avi" bs=1 seek=1444 conv=notrunc status=none

# Killed after the index was written but before the header was: the start header (same layout
# as the complete file's) in front of the complete body; then the same with an OpenDML part.
hdrl_size=$(od -An -tu4 -j16 -N4 "$work/av.avi" | tr -d ' ')
body=$((20 + hdrl_size + 12))
{
  head -c "$body" "$work/killed.avi"
  tail -c +$((body + 1)) "$work/av.avi"
} >"$out/av_index_without_sizes.avi"
{
  cat "$out/av_index_without_sizes.avi"
  printf 'RIFF\x14\x00\x00\x00AVIXLIST\x04\x00\x00\x00movi00db\x00\x00\x00\x00'
} >"$out/av_opendml_part.avi"
ls -l "$out"
