#pragma once

#include "platform/OrvellaError.h"

#include <QByteArray>
#include <QFile>
#include <QMutex>
#include <QString>

#include <cstddef>

namespace orvella::core {

// A spool file that cannot be made, written or read back. The description names what was
// being set aside.
class SpoolFileError : public OrvellaError
{
public:
    using OrvellaError::OrvellaError;
};

// Data set aside on disk instead of in memory while the program runs: each piece is sealed on
// its own with a key made for this file (held in memory only, wiped with the object), appended
// in the order it comes. The file has no name once it is open, so nothing of it outlives the
// process; it is emptied whenever no piece waits in it. Thread-safe.
class SealedSpoolFile
{
public:
    struct Place
    {
        qint64 offset = 0;
        qint64 bytes = 0;
    };

    // `what` names the contents ("waiting audio"): the file's name starts with it and the
    // errors name it. Throws SpoolFileError when the file cannot be made in `directory`.
    SealedSpoolFile(const QString &directory, QString what);
    ~SealedSpoolFile();
    SealedSpoolFile(const SealedSpoolFile &) = delete;
    SealedSpoolFile &operator=(const SealedSpoolFile &) = delete;

    // Throws SpoolFileError when the file cannot take it.
    Place write(const QByteArray &plain);
    // The piece written at `place`, which no longer waits here. Throws SpoolFileError.
    QByteArray take(Place place);
    // The piece at a place no longer waits (dropped unread).
    void forget();
    // Pieces written and neither taken nor forgotten, and the bytes the file holds.
    size_t waitingPieces() const;
    qint64 fileBytes() const;

private:
    QByteArray associatedData(qint64 offset) const;
    void forgetLocked();

    mutable QMutex m_mutex;
    const QString m_what;
    QByteArray m_key;
    QFile m_file;
    qint64 m_end = 0;
    size_t m_held = 0;
};

} // namespace orvella::core
