#pragma once

#include <QString>

#include <optional>

namespace orvella {

// A session's comment is one line of at most this many user-perceived characters.
inline constexpr int sessionCommentCharacterLimit = 120;

// One line: each CR LF pair, then each remaining LF, then each remaining CR becomes one space;
// then whitespace is trimmed at both ends. Nothing else changes (inner runs of spaces stay).
QString normalizedComment(const QString &text);

// User-perceived characters (extended grapheme clusters): an emoji with its skin tone, or a
// letter with combining accents, counts once.
int commentCharacterCount(const QString &text);

// The first `count` user-perceived characters of the text.
QString commentPrefix(const QString &text, int count);

// Whether the editor's draft may be saved over the stored comment: not while a save runs, not
// over the limit, and only when the first 120 characters of the normalised texts differ
// (compared up to canonical equivalence, so a precomposed and a decomposed "é" are equal).
bool canSaveComment(const QString &draft, const std::optional<QString> &storedComment, bool isSaving);

} // namespace orvella
