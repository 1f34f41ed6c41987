/*
 * Tidies what the recognisers return: one function reduces a raw word to its plain text, the other
 * tells a token sequence that merely loops.
 */
#include "core/transcription/RecognizedText.h"

namespace orvella::core {

QString cleanRecognizedWord(const QString &word)
{
    QString text = word.trimmed();
    if (text.isEmpty() || text.startsWith(QLatin1Char('<')) || text.startsWith(QLatin1Char('['))
        || text.startsWith(QLatin1String("++")))
        return {};
    // "read(2)" becomes "read"; a word that opens with the bracket is kept whole, as cutting there
    // would leave nothing.
    const int alternative = text.indexOf(QLatin1Char('('));
    if (alternative > 0 && text.endsWith(QLatin1Char(')')))
        text.truncate(alternative);
    return text;
}

bool isRepeatedTokenRun(std::span<const int> tokens)
{
    const size_t count = tokens.size();
    constexpr size_t kMinimumCovered = 8;
    if (count < kMinimumCovered)
        return false;
    for (size_t period = 1; period <= count / 3; ++period) {
        size_t run = 0; // positions i with tokens[i] == tokens[i + period], back to back
        // Ten tokens 1 2 1 2 1 2 1 2 3 4 with period 2 match at six positions in a row, which
        // covers 8 tokens, just four fifths.
        for (size_t i = 0; i + period < count; ++i) {
            run = tokens[i] == tokens[i + period] ? run + 1 : 0;
            const size_t covered = run + period;
            if (covered >= 3 * period && covered >= kMinimumCovered && covered * 5 >= count * 4)
                return true;
        }
    }
    return false;
}

} // namespace orvella::core
