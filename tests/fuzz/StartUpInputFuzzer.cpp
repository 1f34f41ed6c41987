// What the program reads as it starts or is started again: the lines of a recording's
// transcript journal, the journal of an interrupted split or join, the model catalog, and the
// request a later launch sends the running instance. The input's first byte picks the format;
// the rest is the file or line. Checked:
// - damage is refused with the reader's own error (or none read), never with anything else;
// - what is read is written again in a form that reads back to the same value and writes the
//   same bytes again; a journal entry and a request are still one line when written;
// - every file an interrupted change names lies directly in the session's folder, and every
//   file and folder of an accepted catalog inside the models folder, fetched over HTTP(S) and
//   checked by a digest of its algorithm's length.
#include "core/library/SessionTimelineSplit.h"
#include "core/models/WhisperModel.h"
#include "core/recording/TranscriptJournal.h"
#include "core/library/LibraryErrors.h"
#include "os/SingleInstanceRequest.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>

#include <cstdio>
#include <cstdlib>

namespace {

using namespace orvella::core;

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "start-up input: %s\n", what);
    std::abort();
}

void transcriptJournal(const QByteArray &journal)
{
    for (const QByteArray &line : journal.split('\n')) {
        std::optional<TranscriptEntry> first;
        try {
            first = TranscriptJournal::decodeEntry(line);
        } catch (...) {
            fail("a journal line threw instead of being refused");
        }
        if (!first)
            continue;
        const QByteArray written = TranscriptJournal::encodeEntry(*first);
        if (written.contains('\n'))
            fail("a journal entry is written over more than one line");
        const std::optional<TranscriptEntry> second = TranscriptJournal::decodeEntry(written);
        if (second != first)
            fail("a journal entry, written again, reads back as something else");
        if (TranscriptJournal::encodeEntry(*second) != written)
            fail("a journal entry is written with other bytes");
    }
}

// Whether `name` in `folder` is a file directly in it.
bool liesDirectlyIn(const QString &folder, const QString &name)
{
    const QString path = QDir::cleanPath(folder + QLatin1Char('/') + name);
    return QFileInfo(path).path() == folder && QFileInfo(path).fileName() == name;
}

void timelineJournal(const QByteArray &journal)
{
    std::optional<SessionTimelineJournal::Entry> first;
    try {
        first = SessionTimelineJournal::decode(journal);
    } catch (const SessionServiceError &) {
        return;
    } catch (...) {
        fail("an interrupted change's journal was refused with an error that is not the store's own");
    }
    const QString folder = QStringLiteral("/library/Sessions/20240305-093000");
    for (const QString &name : first->files)
        if (!liesDirectlyIn(folder, name) || !liesDirectlyIn(folder, name + SessionTimelineJournal::stagedSuffix()))
            fail("an interrupted change names a file outside its session's folder");
    const QByteArray written = SessionTimelineJournal::encode(*first);
    std::optional<SessionTimelineJournal::Entry> second;
    try {
        second = SessionTimelineJournal::decode(written);
    } catch (...) {
        fail("an interrupted change's journal, written again, is refused");
    }
    if (second != first)
        fail("an interrupted change's journal, written again, reads back as something else");
    if (SessionTimelineJournal::encode(*second) != written)
        fail("an interrupted change's journal is written with other bytes");
}

// Whether `path` (relative) stays strictly inside `folder`.
bool staysInside(const QString &folder, const QString &path)
{
    const QString cleaned = QDir::cleanPath(folder + QLatin1Char('/') + path);
    return cleaned.startsWith(folder + QLatin1Char('/')) && cleaned.size() > folder.size() + 1;
}

void modelCatalog(const QByteArray &document)
{
    const QString models = QStringLiteral("/data/Models");
    std::optional<WhisperModelCatalog> catalog;
    try {
        catalog = WhisperModelCatalog::fromJson(document, models);
    } catch (const orvella::OrvellaError &) {
        return;
    } catch (...) {
        fail("a damaged catalog was refused with an error that is not the catalog's own");
    }
    if (catalog->entries().isEmpty() || !catalog->entries().front().builtIn)
        fail("a catalog was accepted without the built-in model first");
    QSet<QString> identifiers;
    for (const WhisperModelEntry &entry : catalog->entries()) {
        if (identifiers.contains(entry.identifier))
            fail("a catalog was accepted with a model listed twice");
        identifiers.insert(entry.identifier);
        if (!staysInside(models, entry.identifier) || entry.identifier.contains(QLatin1Char('/')))
            fail("a model's folder is not a folder of the models folder");
        const QString folder = models + QLatin1Char('/') + entry.identifier;
        const QStringList engineFiles = entry.engine == SpeechEngineKind::pocketSphinx
                                            ? QStringList{entry.acousticModel, entry.languageModel, entry.dictionary}
                                            : QStringList{entry.modelFile};
        for (const QString &path : engineFiles)
            if (!staysInside(folder, path))
                fail("a model's engine file lies outside its folder");
        if (!entry.builtIn && entry.files.isEmpty())
            fail("a downloadable model was accepted without files");
        for (const WhisperModelFile &file : entry.files) {
            if (!staysInside(folder, file.path))
                fail("a model's download lies outside its folder");
            const QString scheme = file.url.scheme();
            if (!file.url.isValid() || (scheme != QLatin1String("https") && scheme != QLatin1String("http")))
                fail("a model's download is not fetched over HTTP(S)");
            if (file.size < 0)
                fail("a model's download has a negative size");
            if (file.digest.size() != QCryptographicHash::hashLength(file.digestAlgorithm) * 2
                || QByteArray::fromHex(file.digest).toHex() != file.digest)
                fail("a model's download has no digest of its algorithm");
        }
    }
}

void instanceRequest(const QByteArray &line)
{
    std::optional<QStringList> first;
    try {
        first = orvella::os::SingleInstanceRequest::decode(line);
    } catch (...) {
        fail("a later launch's request threw instead of being refused");
    }
    if (!first)
        return;
    const QByteArray written = orvella::os::SingleInstanceRequest::encode(*first);
    if (written.indexOf('\n') != written.size() - 1)
        fail("a request is not written as exactly one line");
    const std::optional<QStringList> second = orvella::os::SingleInstanceRequest::decode(written);
    if (second != first)
        fail("a request, written again, reads back as something else");
    if (orvella::os::SingleInstanceRequest::encode(*second) != written)
        fail("a request is written with other bytes");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray input(reinterpret_cast<const char *>(data) + 1, qsizetype(size - 1));
    switch (data[0] % 4) {
    case 0:
        transcriptJournal(input);
        break;
    case 1:
        timelineJournal(input);
        break;
    case 2:
        modelCatalog(input);
        break;
    default:
        instanceRequest(input);
        break;
    }
    return 0;
}
