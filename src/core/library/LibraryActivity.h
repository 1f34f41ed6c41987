#pragma once

#include <QString>

#include <optional>

namespace orvella::core {

// One piece of running work shown in the library window's activity footer.
struct LibraryActivity
{
    enum class Kind : quint8 { session, audio, playback, history, merge, analysis, audioImport, library, refinement };

    Kind kind = Kind::session;
    QString label;
    std::optional<double> fraction; // 0...1, none for work without a measurable progress
    std::optional<QString> detail;

    bool operator==(const LibraryActivity &) const = default;
};

} // namespace orvella::core
