/*
 * Turns a group of dragged library items into compact JSON and back, and decides from type names
 * alone whether a drag may land on a sidebar item. While a drag hovers, only its types are needed:
 * fromPasteboardType makes descriptors from them and canHandle judges these against the item. On a
 * drop, decodePayload reads the bytes that encoded wrote and checks them again in full. Both ends
 * share one random mark per process, so a payload is read back only by the process that wrote it.
 */
#include "core/library/LibraryDragPayload.h"

#include "core/library/SessionIdentifier.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QUuid>

namespace orvella::core {

namespace {

// Marks payloads written by this process; another process cannot know it.
const QString &processMark()
{
    // Made on the first call and then kept until the process ends, so encoded and decodePayload
    // compare the same text. The array starts uninitialized because four 32-bit values overwrite
    // all 16 bytes; in hex they give 32 characters.
    static const QString mark = [] {
        QByteArray bytes(16, Qt::Uninitialized);
        QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), 4);
        return QString::fromLatin1(bytes.toHex());
    }();
    return mark;
}

// Payload data larger than this is not a drag of this application.
constexpr qsizetype maximumPayloadBytes = 8 * 1024 * 1024;

// The type without parameters, and its "domain" parameter when it has one.
QString baseType(const QString &type) { return type.section(QLatin1Char(';'), 0, 0).trimmed(); }

// Part 0 is the type itself, so the search starts at 1. In "…;domain=speakers" the prefix
// "domain=" has 7 characters, and mid(7) leaves "speakers". The first domain parameter decides;
// later ones are not looked at.
std::optional<LibraryFolderDomain> domainParameter(const QString &type)
{
    const QStringList parts = type.split(QLatin1Char(';'));
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QString part = parts.at(i).trimmed();
        if (part.startsWith(QLatin1String("domain=")))
            return libraryFolderDomainFromWord(part.mid(7));
    }
    return std::nullopt;
}

// Parameters are cut off first, so a folder type with a domain still matches the plain name in the
// list. The comparison is case-sensitive.
bool isLibraryType(const QString &type) { return LibraryDragTypes::all().contains(baseType(type)); }

std::optional<LibraryDragPayload::Kind> kindFromWord(const QString &word)
{
    if (word == QLatin1String("sessions"))
        return LibraryDragPayload::Kind::sessions;
    if (word == QLatin1String("speakers"))
        return LibraryDragPayload::Kind::speakers;
    if (word == QLatin1String("folder"))
        return LibraryDragPayload::Kind::folder;
    return std::nullopt;
}

// The identifier in its canonical form, or none when it does not have the form of its kind.
std::optional<QString> canonicalId(LibraryDragPayload::Kind kind, const QString &id)
{
    if (kind == LibraryDragPayload::Kind::sessions)
        return SessionIdentifier::isValid(id) ? std::optional<QString>(id) : std::nullopt;
    // A malformed text and the all-zero UUID both come out as null and are refused. Rewriting the
    // rest without braces and in lower case lets two spellings of one UUID count as the same item.
    const QUuid uuid = QUuid::fromString(id);
    if (uuid.isNull())
        return std::nullopt;
    return uuid.toString(QUuid::WithoutBraces).toLower();
}

} // namespace

namespace LibraryDragTypes {
QString generic() { return QStringLiteral("application/x-orvella-library-item"); }
QString sessions() { return QStringLiteral("application/x-orvella-library-sessions"); }
QString speakers() { return QStringLiteral("application/x-orvella-library-speakers"); }
QString folder() { return QStringLiteral("application/x-orvella-library-folder"); }
QStringList all() { return {generic(), sessions(), speakers(), folder()}; }
} // namespace LibraryDragTypes

LibraryDragPayload LibraryDragPayload::sessions(QStringList sessionIds)
{
    // The domain is set to match the kind, because decodePayload refuses a session or speaker
    // payload with any other domain. Identifiers are not checked here, only when decoding.
    return {Kind::sessions, LibraryFolderDomain::sessions, std::move(sessionIds)};
}

LibraryDragPayload LibraryDragPayload::speakers(QStringList speakerIds)
{
    return {Kind::speakers, LibraryFolderDomain::speakers, std::move(speakerIds)};
}

LibraryDragPayload LibraryDragPayload::folder(LibraryFolderDomain domain, QString folderId)
{
    return {Kind::folder, domain, QStringList{std::move(folderId)}};
}

QString LibraryDragPayload::kindWord(Kind kind)
{
    switch (kind) {
    case Kind::sessions: return QStringLiteral("sessions");
    case Kind::speakers: return QStringLiteral("speakers");
    case Kind::folder: break;
    }
    return QStringLiteral("folder");
}

QByteArray LibraryDragPayload::encoded() const
{
    // decodePayload reads these same four keys, so a renamed key or a changed word must change on
    // both sides.
    const QJsonObject object{{QStringLiteral("kind"), kindWord(kind)},
                             {QStringLiteral("domain"), libraryFolderDomainWord(domain)},
                             {QStringLiteral("ids"), QJsonArray::fromStringList(itemIds)},
                             {QStringLiteral("origin"), processMark()}};
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::optional<LibraryDragDescriptor> LibraryDragDescriptor::fromPasteboardType(const QString &typeIdentifier)
{
    const QString base = baseType(typeIdentifier);
    if (base == LibraryDragTypes::sessions())
        return LibraryDragDescriptor{LibraryDragPayload::Kind::sessions, LibraryFolderDomain::sessions};
    if (base == LibraryDragTypes::speakers())
        return LibraryDragDescriptor{LibraryDragPayload::Kind::speakers, LibraryFolderDomain::speakers};
    if (base == LibraryDragTypes::folder()) {
        // A folder type without a recognized domain falls through to none, as the generic type
        // does.
        if (const auto domain = domainParameter(typeIdentifier))
            return LibraryDragDescriptor{LibraryDragPayload::Kind::folder, *domain};
    }
    return std::nullopt;
}

namespace LibraryDragContract {

bool isTrustedLibraryDrag(const QSet<QString> &pasteboardTypes, const QSet<QString> &providerTypeIdentifiers,
                          bool hasDraggingSource)
{
    if (!hasDraggingSource)
        return false;
    for (const QString &type : pasteboardTypes)
        if (isLibraryType(type))
            return true;
    for (const QString &type : providerTypeIdentifiers)
        if (isLibraryType(type))
            return true;
    return false;
}

std::optional<LibraryDragPayload> decodePayload(const QByteArray &data, const QString &typeIdentifier)
{
    // The size is tested before parsing, so oversized data never reaches the JSON parser.
    if (!isLibraryType(typeIdentifier) || data.isEmpty() || data.size() > maximumPayloadBytes)
        return std::nullopt;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    if (object.value(QStringLiteral("origin")).toString() != processMark())
        return std::nullopt;
    const auto kind = kindFromWord(object.value(QStringLiteral("kind")).toString());
    const auto domain = libraryFolderDomainFromWord(object.value(QStringLiteral("domain")).toString());
    if (!kind || !domain)
        return std::nullopt;

    // The type must fit the kind (the generic type carries any), and sessions and speakers
    // belong to their own domain.
    const QString base = baseType(typeIdentifier);
    // The generic type appears in none of these tests, so it passes with any kind.
    if ((base == LibraryDragTypes::sessions() && *kind != LibraryDragPayload::Kind::sessions)
        || (base == LibraryDragTypes::speakers() && *kind != LibraryDragPayload::Kind::speakers)
        || (base == LibraryDragTypes::folder() && *kind != LibraryDragPayload::Kind::folder))
        return std::nullopt;
    if ((*kind == LibraryDragPayload::Kind::sessions && *domain != LibraryFolderDomain::sessions)
        || (*kind == LibraryDragPayload::Kind::speakers && *domain != LibraryFolderDomain::speakers))
        return std::nullopt;
    // The parameter is optional here, but when recognized it must agree with the JSON:
    // "domain=speakers" over a payload that says "sessions" is refused.
    if (base == LibraryDragTypes::folder()) {
        const auto typeDomain = domainParameter(typeIdentifier);
        if (typeDomain && *typeDomain != *domain)
            return std::nullopt;
    }

    const QJsonValue idsValue = object.value(QStringLiteral("ids"));
    if (!idsValue.isArray())
        return std::nullopt;
    const QJsonArray ids = idsValue.toArray();
    // The limit counts entries before duplicates are dropped, so 100001 copies of one identifier
    // are refused. For the same reason, a folder listed twice fails the next test.
    if (ids.isEmpty() || ids.size() > LibraryDragPayload::maximumItemCount)
        return std::nullopt;
    if (*kind == LibraryDragPayload::Kind::folder && ids.size() != 1)
        return std::nullopt;
    LibraryDragPayload payload;
    payload.kind = *kind;
    payload.domain = *domain;
    payload.itemIds.reserve(ids.size());
    for (const QJsonValue &value : ids) {
        if (!value.isString())
            return std::nullopt;
        // One bad identifier refuses the whole payload; no partial list is returned.
        const auto id = canonicalId(*kind, value.toString());
        if (!id)
            return std::nullopt;
        // Compares canonical forms and keeps the first position: A, B, A becomes A, B.
        if (!payload.itemIds.contains(*id))
            payload.itemIds.append(*id);
    }
    return payload;
}

bool canHandle(const QList<LibraryDragDescriptor> &descriptors, const LibrarySidebarItem &item)
{
    // Without this test an empty list would skip the loop and be accepted.
    if (descriptors.isEmpty() || item.isSettings())
        return false;
    // One descriptor that does not fit refuses the whole drop. Descriptors hold no identifiers, so
    // the answer cannot tell whether a folder is being dropped onto itself.
    for (const auto &descriptor : descriptors) {
        if (item.domain() != descriptor.domain)
            return false;
        if (descriptor.kind == LibraryDragPayload::Kind::folder)
            continue; // into a folder, or to the top level from either smart view
        // Reached only for sessions and speakers. A folder item passes, while among the smart
        // views only the unfiled one does.
        if (item.isSmartView() && item.smartViewKind() != LibrarySmartViewKind::unfiled)
            return false;
    }
    return true;
}

} // namespace LibraryDragContract

} // namespace orvella::core
