#!/usr/bin/env bash
# Remakes the Microsoft ADPCM golden files: speech at three sample rates, encoded by sox
# (which picks a block size by rate and uses all seven predictor pairs), and sox's own
# decoding of each to raw signed 16-bit PCM. Needs espeak-ng and sox; the tests only read
# the files this writes.
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
espeak-ng -w "$tmp/speech.wav" "Every resource holds plain samples now, exact to the byte."
for rate in 8000 22050 44100; do
  sox "$tmp/speech.wav" -r "$rate" -c 1 -b 16 "$tmp/pcm-$rate.wav" trim 0 1.2
  sox "$tmp/pcm-$rate.wav" -e ms-adpcm "speech-$rate.wav"
  sox "speech-$rate.wav" -t raw -e signed -b 16 -L "speech-$rate.raw"
done
