#pragma once

#include <QString>

#include <span>

namespace orvella::core {

// Strips PocketSphinx's markers from a recognised word: fillers and silences ("<s>",
// "<sil>", "[NOISE]", "++...++") give an empty text, alternative pronunciations lose their
// "(2)" suffix.
QString cleanRecognizedWord(const QString &word);

// Whether a segment's tokens are one short run repeated over and over, which Whisper
// produces on silence and noise: a run of at most a third of the tokens, repeated at least
// three times back to back, covering at least four fifths of them and eight tokens or more.
bool isRepeatedTokenRun(std::span<const int> tokens);

} // namespace orvella::core
