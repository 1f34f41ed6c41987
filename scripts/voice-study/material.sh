#!/usr/bin/env bash
# Makes the material of the voice front-end study (study.py) in the folder given (default
# build/voice-study): eight sentences of each of
#   - the 28 espeak-ng voices of the extractor's reference set (the study fits on them);
#   - 24 other espeak-ng variants that no test, evaluation or reference set uses (not miguel:
#     its vocal tract is michel's, so either is the other's voice);
#   - six festival voices of other languages, recorded from real people, that nothing else uses;
# each clean, through a telephone line (300-3400 Hz, 8 kHz mu-law), a laptop microphone, pink
# noise at 20 and 10 dB and a reverberant room (the evaluation's channels), then writes the
# analysis's frame measurements of every file beside it (build/tests/orvella_voice_frame_dump).
# Needs espeak-ng, festival with festvox-czech-dita, -czech-machac, -czech-ph, -italp16k,
# -itapc16k and -ca-ona-hts, sox, python3-numpy and python3-scipy, and a build with tests.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
out="${1:-$root/build/voice-study}"
dump="${DUMP:-$root/build/tests/orvella_voice_frame_dump}"
mkdir -p "$out"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

texts=(
  "A gentle breeze carried the smell of fresh bread across the market square while children chased pigeons near the fountain."
  "The engineer explained that every bridge must flex a little, otherwise the wind and the traffic would slowly crack it apart."
  "On Sunday evenings my grandmother told long stories about the harbour, the fishing boats and the storms of her youth."
  "Three small boats left the bay before sunrise, and by noon the whole village was waiting on the pier for their return."
  "Please remember to water the tomatoes twice a week, because the greenhouse gets very hot in the afternoon."
  "Our quarterly numbers look better than expected, although the shipping costs keep rising every single month."
  "He folded the old map carefully, slipped it into his coat pocket and walked out into the cold November rain."
  "If the train is late again tomorrow, we should probably ask the manager whether we can start the meeting at ten."
)
italian=(
  "Il treno per Milano parte alle otto e mezza dal binario tre, ma oggi ha quasi venti minuti di ritardo."
  "Mia nonna preparava la pasta fresca ogni domenica mattina, e tutta la famiglia veniva a pranzo da lei."
  "Domani andiamo al mare con gli amici, se il tempo resta bello e il vento non soffia troppo forte."
  "Il medico ha detto che devo camminare di piu e mangiare meno dolci, almeno fino alla prossima visita."
  "La biblioteca del paese chiude alle sette, quindi dobbiamo restituire i libri prima di cena."
  "Ho comprato una bicicletta nuova per andare al lavoro, perche il traffico in citta e diventato impossibile."
  "Quando ero piccolo passavo le estati in campagna, tra i campi di grano e gli alberi di ciliegie."
  "Il concerto di stasera comincia alle nove, ma conviene arrivare presto per trovare un buon posto."
)
czech=(
  "Vlak do Prahy odjizdi v osm hodin a tricet minut z tretiho nastupiste, ale dnes ma zpozdeni."
  "Moje babicka kazdou nedeli pekla buchty a cela rodina k ni chodila na obed."
  "Zitra pojedeme s prateli k rece, pokud bude hezke pocasi a nebude moc foukat."
  "Doktor rikal, ze musim vic chodit pesky a jist mene sladkosti, aspon do pristi prohlidky."
  "Knihovna v nasi obci zavira v sedm hodin, takze musime vratit knihy jeste pred veceri."
  "Koupil jsem si nove kolo, abych mohl jezdit do prace, protoze doprava ve meste je hrozna."
  "Kdyz jsem byl maly, travil jsem leto na venkove mezi poli a tresnovymi stromy."
  "Dnesni koncert zacina v devet hodin vecer, ale je lepsi prijit drive a najit dobre misto."
)
# Speaking rate (words a minute) and pitch (espeak-ng's 0...99) of each sentence.
rates=(160 140 180 160 150 170 145 175)
pitches=(50 40 50 60 45 55 50 42)
bases=(en en-us en-gb-x-rp en-gb-scotland en-029)
fitting=(m1 m2 m4 m5 m6 m8 f1 f3 f5 adam andy annie aunty belinda benjamin david ed edward john linda max michael paul robert steph travis victor zac)
unused=(Denis Diogo Gene Henrique Hugo Jacky Lee Marco Mario Mike Nguyen antonio boris gustave norbert pablo pedro quincy sandro grandma grandpa michel kaukovalta marcelo)
festival=(voice_czech_dita voice_czech_machac voice_czech_ph voice_lp_diphone voice_pc_diphone voice_upc_ca_ona_hts)

# Writes <name>.wav (16 kHz mono 16 bits) and its telephone-line and laptop copies from $work/raw.wav.
channels() {
  local name="$1"
  sox -R -D -G "$work/raw.wav" -r 16000 -c 1 -b 16 "$out/$name.wav"
  sox -R -D -G "$out/$name.wav" -r 8000 -e u-law "$work/line.wav" sinc 300-3400
  sox -R -D -G "$work/line.wav" -r 16000 -e signed -b 16 "$out/${name}_tel.wav"
  sox -R -D -G "$out/$name.wav" "$out/${name}_lap.wav" highpass -2 200 equalizer 800 1q -4 equalizer 3500 1.5q +7 lowpass -2 6500
}

espeak() { # number, variant list index, variant
  local v="$1" voice="${bases[$(($2 % ${#bases[@]}))]}+$3"
  for t in "${!texts[@]}"; do
    espeak-ng -v "$voice" -s "${rates[$t]}" -p "${pitches[$t]}" -w "$work/raw.wav" "${texts[$t]}"
    channels "v${v}_t$t"
  done
}
for i in "${!fitting[@]}"; do espeak "$i" "$i" "${fitting[$i]}"; done
for i in "${!unused[@]}"; do espeak "$((200 + i))" "$i" "${unused[$i]}"; done
for i in "${!festival[@]}"; do
  for t in "${!texts[@]}"; do
    case "${festival[$i]}" in *czech*) printf '%s' "${czech[$t]}" ;; *) printf '%s' "${italian[$t]}" ;; esac > "$work/text.txt"
    text2wave -eval "(${festival[$i]})" "$work/text.txt" -o "$work/raw.wav"
    channels "v$((100 + i))_t$t"
  done
done
python3 "$(dirname "$0")/conditions.py" "$out"
"$dump" "$out"/*.wav
echo "wrote $(ls "$out"/*.frames | wc -l) measured files to $out"
