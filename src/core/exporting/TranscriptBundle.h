#pragma once

#include "core/exporting/SessionExportTypes.h"

#include <QByteArray>

namespace orvella::core {

// The transcript bundle: one JSON document holding a session's metadata, its entries with
// word times and its speakers, marked with a format name and a version so that it can be read
// back by this and later versions of the application.
struct TranscriptBundle
{
    static constexpr int currentVersion = 1;
    static QString formatName() { return QStringLiteral("orvella.transcript-bundle"); }

    SessionMetadata metadata;
    QList<TranscriptEntry> entries;
    BundleSpeakerMap speakers;
    QString appVersion; // the version of the application that wrote it

    QByteArray toJson() const;
    // Throws ExportError when the bytes are not a bundle, or one of a newer version.
    static TranscriptBundle fromJson(const QByteArray &bytes);
};

} // namespace orvella::core
