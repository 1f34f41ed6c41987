#pragma once

#include "core/library/LibrarySidebarItem.h"

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

namespace orvella::core {

// The private MIME types of library drags inside the application, in the fixed order in which
// a drop looks for payload data: generic (any kind), sessions, speakers, folder. The folder
// type may name the folder's domain as a parameter ("…;domain=speakers").
namespace LibraryDragTypes {
QString generic();  // a payload of any kind (what a dragged folder row writes)
QString sessions(); // a session payload
QString speakers(); // a speaker payload
QString folder();   // a folder payload
QStringList all();  // the four types above, in that order
} // namespace LibraryDragTypes

// One dragged group of library items: sessions, speakers or one folder, with the folder domain
// they belong to and their identifiers (session identifiers, lower-case speaker UUIDs, or the
// folder's identifier).
class LibraryDragPayload
{
public:
    enum class Kind { sessions, speakers, folder };

    // Upper bound on the identifiers one payload may carry.
    static constexpr int maximumItemCount = 100000;

    Kind kind = Kind::sessions;
    LibraryFolderDomain domain = LibraryFolderDomain::sessions;
    QStringList itemIds;

    static LibraryDragPayload sessions(QStringList sessionIds);
    static LibraryDragPayload speakers(QStringList speakerIds);
    static LibraryDragPayload folder(LibraryFolderDomain domain, QString folderId);

    // "sessions", "speakers", "folder".
    static QString kindWord(Kind kind);

    // The JSON form, marked as coming from this process. Only `LibraryDragContract::decodePayload`
    // of the same process accepts it back.
    QByteArray encoded() const;

    bool operator==(const LibraryDragPayload &) const = default;
};

// What a drag type says about a drag before its data is read: the kind and the domain of its
// payload.
struct LibraryDragDescriptor
{
    LibraryDragPayload::Kind kind = LibraryDragPayload::Kind::sessions;
    LibraryFolderDomain domain = LibraryFolderDomain::sessions;

    // None for a type that is not a library drag type, and for the generic type and a folder
    // type without domain, which say nothing about the payload until it is read.
    static std::optional<LibraryDragDescriptor> fromPasteboardType(const QString &typeIdentifier);

    bool operator==(const LibraryDragDescriptor &) const = default;
    friend size_t qHash(const LibraryDragDescriptor &d, size_t seed = 0)
    {
        return ::qHash(int(d.kind) * 2 + int(d.domain), seed);
    }
};

// The rules of library drags. A payload is trusted only from this process: the drag must have
// started in this application, the data must carry this process's mark, and every identifier
// must have the form of its kind; anything else is refused as a whole.
namespace LibraryDragContract {

// Whether a drag is a library drag (rather than a possible import of outside files): it
// started in this application and offers at least one library type.
bool isTrustedLibraryDrag(const QSet<QString> &pasteboardTypes, const QSet<QString> &providerTypeIdentifiers,
                          bool hasDraggingSource);

// The payload that `data` carries under `typeIdentifier`, or none when the type is not a
// library type, the data is not a payload of this process, its kind does not fit the type, or
// an identifier is malformed (a session identifier failing the validator, a speaker or folder
// identifier that is not a UUID, a folder payload with other than one identifier).
std::optional<LibraryDragPayload> decodePayload(const QByteArray &data, const QString &typeIdentifier);

// Whether payloads of the described kinds may be dropped on `item`, judged without their data:
// every descriptor must share the item's domain; sessions and speakers go into a folder or onto
// the "unfiled" view (out of every folder); a folder goes into another folder or onto either
// smart view (to the top level). Nothing goes onto the settings item; no descriptor, no drop.
bool canHandle(const QList<LibraryDragDescriptor> &descriptors, const LibrarySidebarItem &item);

} // namespace LibraryDragContract

} // namespace orvella::core
