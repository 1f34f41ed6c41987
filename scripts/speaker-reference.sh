#!/usr/bin/env bash
# Regenerates src/core/speakers/SpeakerReferenceTransform.h, the fixed transform of the
# built-in voice-embedding extractor. The reference set is synthetic: 28 espeak-ng voice
# variants, each speaking the three texts below at 160 words a minute. None of these voices
# or texts appears in any test, so the evaluation never scores voices the transform has seen.
# Needs espeak-ng, sox and a build with tests (build/tests/orvella_speaker_reference).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
tool="${1:-$root/build/tests/orvella_speaker_reference}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

texts=(
  "A gentle breeze carried the smell of fresh bread across the market square while children chased pigeons near the fountain."
  "The engineer explained that every bridge must flex a little, otherwise the wind and the traffic would slowly crack it apart."
  "On Sunday evenings my grandmother told long stories about the harbour, the fishing boats and the storms of her youth."
)
voices=(m1 m2 m4 m5 m6 m8 f1 f3 f5 adam andy annie aunty belinda benjamin david ed edward john linda max michael paul robert steph travis victor zac)

files=()
for t in "${!texts[@]}"; do
  for v in "${voices[@]}"; do
    espeak-ng -v "en+$v" -s 160 -w "$work/raw.wav" "${texts[$t]}"
    sox -R -D "$work/raw.wav" -r 16000 -c 1 -b 16 "$work/$v-$t.wav" 2>/dev/null
    files+=("$work/$v-$t.wav")
  done
done
"$tool" "${files[@]}" > "$root/src/core/speakers/SpeakerReferenceTransform.h"
echo "wrote src/core/speakers/SpeakerReferenceTransform.h from ${#files[@]} recordings"
