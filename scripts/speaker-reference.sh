#!/usr/bin/env bash
# Regenerates src/core/speakers/SpeakerReferenceTransform.h, the fixed transform and the score
# calibration of the built-in voice-embedding extractor. The reference set is synthetic: the 28
# espeak-ng voice variants below, each on one of five English base voices, speaking the four
# texts below at several rates and pitches, each heard clean, through a bass and a treble
# equaliser (±8 dB) and through a telephone band (the fitting tool adds a pink-noise copy of each
# clean recording). None of these voice variants or texts appears in any test or in the
# held-out evaluation (tests/core/speakers/SpeakerEvaluation.h), so the evaluation never scores
# voices the transform or the calibration has seen.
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
  "Three small boats left the bay before sunrise, and by noon the whole village was waiting on the pier for their return."
)
# Speaking rate (words a minute) and pitch (espeak-ng's 0...99, 50 by default) of each text.
rates=(160 140 180 160)
pitches=(50 40 50 60)
bases=(en en-us en-gb-x-rp en-gb-scotland en-029)
variants=(m1 m2 m4 m5 m6 m8 f1 f3 f5 adam andy annie aunty belinda benjamin david ed edward john linda max michael paul robert steph travis victor zac)

files=()
for i in "${!variants[@]}"; do
  voice="${bases[$((i % ${#bases[@]}))]}+${variants[$i]}"
  for t in "${!texts[@]}"; do
    espeak-ng -v "$voice" -s "${rates[$t]}" -p "${pitches[$t]}" -w "$work/raw.wav" "${texts[$t]}"
    for channel in clean bass treble telephone; do
      case "$channel" in
        clean) effects=() ;;
        bass) effects=(gain -10 bass +8 treble -8) ;;
        treble) effects=(gain -10 bass -8 treble +8) ;;
        telephone) effects=(sinc 300-3400) ;;
      esac
      out="$work/$voice.$channel.$t.wav"
      sox -R -D "$work/raw.wav" -r 16000 -c 1 -b 16 "$out" "${effects[@]}" 2>/dev/null
      files+=("$out")
    done
  done
done
"$tool" "${files[@]}" > "$work/transform.h"
mv "$work/transform.h" "$root/src/core/speakers/SpeakerReferenceTransform.h"
echo "wrote src/core/speakers/SpeakerReferenceTransform.h from ${#files[@]} recordings of ${#variants[@]} voices"
