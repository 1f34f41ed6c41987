#pragma once

#include "core/audio/SampleBuffer.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace orvella::core {

// The text and the audio of selected transcript segments, for copying and sharing.
class SnippetShareBuilder
{
public:
    // One segment as it is shared: its place on the active timeline, its speaker and its text.
    struct Segment
    {
        double start = 0;    // seconds
        double duration = 0; // seconds
        std::optional<QString> speakerName;
        QString text;

        bool operator==(const Segment &) const = default;
    };

    // One line per segment, in the given order: "[m:ss] Speaker: text" ("[h:mm:ss]" from an
    // hour on; without a speaker name just the time and the text).
    static QString shareText(const QList<Segment> &segments);

    // The audio the segments span, gaps included (from the earliest start to the latest end,
    // clamped to the samples), as a WAV file of mono 32-bit float samples; none when the span
    // holds no sample.
    static std::optional<QByteArray> wavData(const SampleBuffer &samples, const QList<Segment> &segments, int sampleRate);

    // Writes `wavData` as `fileName` into a new private folder (SecureTemporaryDirectory) under
    // `root` and returns the file's path; none when there is nothing to write. Throws when the
    // file cannot be written.
    static std::optional<QString> wavFileURL(const SampleBuffer &samples, const QList<Segment> &segments,
                                             const QString &fileName, const QString &root);
};

} // namespace orvella::core
