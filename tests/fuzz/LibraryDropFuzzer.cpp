// What a drop on the library reads: the data of a library drag under its type, and dropped audio
// data with the name it suggests. The input's first line is the drag type; the rest is the data,
// where "@origin@" stands for this process's mark (which the fuzzer cannot know), and, read as
// text, the suggested name. Checked:
// - a payload is accepted only in the form of its type and kind: every identifier canonical
//   (session identifiers valid, speakers and folders lower-case UUIDs), none twice, one folder;
//   and it reads back unchanged from what it writes;
// - the file name made of a suggested name is one plain, visible, bounded name that stays in the
//   folder it is put in;
// - dropped audio data is taken only under an audio type, unchanged.
#include "core/importing/MediaImportSourceResolver.h"
#include "core/library/LibraryDragPayload.h"
#include "core/library/SessionIdentifier.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QUuid>

#include <cstdlib>

namespace {

using namespace orvella::core;

const QByteArray &origin()
{
    static const QByteArray mark =
        QJsonDocument::fromJson(LibraryDragPayload::sessions({}).encoded()).object().value(QStringLiteral("origin")).toString().toUtf8();
    return mark;
}

QString typeOf(LibraryDragPayload::Kind kind)
{
    switch (kind) {
    case LibraryDragPayload::Kind::sessions: return LibraryDragTypes::sessions();
    case LibraryDragPayload::Kind::speakers: return LibraryDragTypes::speakers();
    case LibraryDragPayload::Kind::folder: break;
    }
    return LibraryDragTypes::folder();
}

void checkPayload(const QByteArray &data, const QString &type)
{
    const std::optional<LibraryDragPayload> payload = LibraryDragContract::decodePayload(data, type);
    if (!payload)
        return;
    if (payload->itemIds.isEmpty() || payload->itemIds.size() > LibraryDragPayload::maximumItemCount)
        std::abort();
    if (payload->kind == LibraryDragPayload::Kind::folder && payload->itemIds.size() != 1)
        std::abort();
    if (QSet<QString>(payload->itemIds.begin(), payload->itemIds.end()).size() != payload->itemIds.size())
        std::abort();
    for (const QString &id : payload->itemIds) {
        if (payload->kind == LibraryDragPayload::Kind::sessions) {
            if (!SessionIdentifier::isValid(id))
                std::abort();
        } else if (QUuid::fromString(id).toString(QUuid::WithoutBraces).toLower() != id || QUuid::fromString(id).isNull()) {
            std::abort();
        }
    }
    if (const auto descriptor = LibraryDragDescriptor::fromPasteboardType(type);
        descriptor && (descriptor->kind != payload->kind || descriptor->domain != payload->domain))
        std::abort();
    if (LibraryDragContract::decodePayload(payload->encoded(), typeOf(payload->kind)) != payload)
        std::abort();
}

void checkFileName(const QString &suggested)
{
    const QString name = MediaImportSourceResolver::sanitizedFileName(suggested);
    if (name.isEmpty() || name.size() > 80 || name.startsWith(QLatin1Char('.')))
        std::abort();
    for (const QChar c : name)
        if (!c.isPrint() || c == QLatin1Char('/') || c == QLatin1Char('\\') || c == QLatin1Char(':'))
            std::abort();
    const QString folder = QStringLiteral("/run/drops/holder");
    const QFileInfo placed(QDir(folder).filePath(name + QStringLiteral(".wav")));
    if (placed.absolutePath() != folder || placed.fileName() != name + QStringLiteral(".wav"))
        std::abort();
}

void checkAudioData(const QByteArray &data, const QString &type, const QString &suggested)
{
    const auto payload = MediaImportSourceResolver::pasteboardAudioPayload({{type, data}}, suggested);
    if (!payload)
        return;
    if (!MediaImportSourceResolver::audioDataTypes().contains(payload->typeIdentifier) || payload->typeIdentifier != type
        || payload->data != data || data.isEmpty() || payload->suggestedName != suggested)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    const qsizetype newline = input.indexOf('\n');
    const QString type = QString::fromUtf8(newline < 0 ? input : input.left(newline));
    QByteArray rest = newline < 0 ? QByteArray() : input.mid(newline + 1);
    const QString suggested = QString::fromUtf8(rest);
    rest.replace("@origin@", origin());
    checkPayload(rest, type);
    checkFileName(suggested);
    checkAudioData(rest, type, suggested);
    return 0;
}
