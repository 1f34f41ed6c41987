/*
 * Checks the rules that decide which drag data the library accepts and where it may be dropped. A
 * payload is encoded to JSON, possibly altered in one field, and decoded under a type name;
 * decoding gives the whole payload or nothing. Two further checks do without the payload: one
 * judges a drag by its type names and whether it has a source, the other compares kind and domain
 * with a sidebar item. Most cases sit in tables, so a new rule is usually a new row.
 */
#include "core/library/LibraryDragPayload.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using namespace orvella::core;

namespace {

// Well-formed identifiers of each kind. Being valid, they leave the altered field as the one
// reason for a refusal in the tests below.
const QString sessionId = QStringLiteral("20250303-140500");
const QString speakerId = QStringLiteral("6f1c2a9e-3b7d-4e51-9a0c-2d8e4f6a1b3c");
const QString folderId = QStringLiteral("0b5e8c1d-7a2f-4c93-8e61-5d4a3b2c1f0e");

// The payload's JSON with one field replaced.
QByteArray withField(const LibraryDragPayload &payload, const QString &key, const QJsonValue &value)
{
    // Starts from a payload this process encoded, so the origin and the remaining fields stay
    // right. Inserting replaces a key that exists and adds one that does not.
    QJsonObject object = QJsonDocument::fromJson(payload.encoded()).object();
    object.insert(key, value);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace

TEST(LibraryDragContractTest, PayloadsOfThisProcessDecodeUnderTheirTypes)
{
    const auto sessions = LibraryDragPayload::sessions({sessionId});
    // Passed in upper case on purpose; the last check of this test expects it back in lower case.
    const auto speakers = LibraryDragPayload::speakers({speakerId.toUpper()});
    const auto folder = LibraryDragPayload::folder(LibraryFolderDomain::speakers, folderId);
    struct Case
    {
        LibraryDragPayload payload;
        QString type;
        bool accepted;
    };
    // The generic type takes sessions and folders alike, while a specific type takes its own kind.
    // The folder type may add a domain, which then has to agree with the payload: a speakers
    // folder passes with domain=speakers and fails with domain=sessions. A text type is refused
    // even though the bytes are a valid payload.
    const Case cases[] = {
        {sessions, LibraryDragTypes::generic(), true},
        {sessions, LibraryDragTypes::sessions(), true},
        {sessions, LibraryDragTypes::speakers(), false},
        {speakers, LibraryDragTypes::speakers(), true},
        {speakers, LibraryDragTypes::folder(), false},
        {folder, LibraryDragTypes::generic(), true},
        {folder, LibraryDragTypes::folder(), true},
        {folder, LibraryDragTypes::folder() + QStringLiteral(";domain=speakers"), true},
        {folder, LibraryDragTypes::folder() + QStringLiteral(";domain=sessions"), false},
        {sessions, QStringLiteral("text/plain"), false},
        {sessions, QStringLiteral("text/uri-list"), false},
    };
    for (const auto &c : cases) {
        const auto decoded = LibraryDragContract::decodePayload(c.payload.encoded(), c.type);
        EXPECT_EQ(decoded.has_value(), c.accepted) << c.type.toStdString() << " " << c.payload.encoded().toStdString();
    }
    // Speaker identifiers come back in their canonical lower-case form.
    EXPECT_EQ(LibraryDragContract::decodePayload(speakers.encoded(), LibraryDragTypes::speakers())->itemIds, QStringList{speakerId});
}

TEST(LibraryDragContractTest, ForeignOrMalformedDataIsRefusedAsAWhole)
{
    // Two good identifiers, where the altered rows pair a good one with a bad one: a single bad
    // entry must sink the whole list and not just be dropped from it.
    const auto sessions = LibraryDragPayload::sessions({sessionId, QStringLiteral("20250304-091000")});
    // An origin that differs or is null is refused although all else is intact. Identifiers must
    // be a non-empty array of strings in the form their kind requires, so a bare string or a
    // number fails. The kind must be known and the domain must fit it. A folder payload with a
    // second identifier is refused too, even one shaped like the first.
    const QByteArray cases[] = {
        withField(sessions, QStringLiteral("origin"), QStringLiteral("00112233445566778899aabbccddeeff")),
        withField(sessions, QStringLiteral("origin"), QJsonValue()),
        withField(sessions, QStringLiteral("ids"), QJsonArray{sessionId, QStringLiteral("../../etc/passwd")}),
        withField(sessions, QStringLiteral("ids"), QJsonArray{sessionId, 42}),
        withField(sessions, QStringLiteral("ids"), QJsonArray{}),
        withField(sessions, QStringLiteral("ids"), QStringLiteral("20250303-140500")),
        withField(sessions, QStringLiteral("kind"), QStringLiteral("everything")),
        withField(sessions, QStringLiteral("domain"), QStringLiteral("speakers")),
        withField(LibraryDragPayload::speakers({speakerId}), QStringLiteral("ids"), QJsonArray{speakerId, QStringLiteral("bob")}),
        withField(LibraryDragPayload::folder(LibraryFolderDomain::sessions, folderId), QStringLiteral("ids"),
                  QJsonArray{folderId, folderId.toUpper().replace(QLatin1Char('0'), QLatin1Char('1'))}),
        withField(LibraryDragPayload::folder(LibraryFolderDomain::sessions, folderId), QStringLiteral("ids"),
                  QJsonArray{QStringLiteral("'; DROP TABLE folders; --")}),
        QByteArray("not json"),
        QByteArray(),
    };
    // Decoded under the generic type, which accepts intact payloads of these kinds, so a refusal
    // here comes from the data and not from the type.
    for (const auto &data : cases)
        EXPECT_FALSE(LibraryDragContract::decodePayload(data, LibraryDragTypes::generic())) << data.toStdString();
}

TEST(LibraryDragContractTest, OnlyDragsFromThisApplicationCountAsLibraryDrags)
{
    // The library type may appear in either set of names, as the two accepted cases show, but the
    // last argument must be true as well. File types alone fail even when it is.
    const QSet<QString> library{LibraryDragTypes::speakers()};
    const QSet<QString> files{QStringLiteral("text/uri-list")};
    EXPECT_TRUE(LibraryDragContract::isTrustedLibraryDrag(library, {}, true));
    EXPECT_TRUE(LibraryDragContract::isTrustedLibraryDrag(files, {LibraryDragTypes::generic()}, true));
    EXPECT_FALSE(LibraryDragContract::isTrustedLibraryDrag(library, {}, false)) << "no source: from another application";
    EXPECT_FALSE(LibraryDragContract::isTrustedLibraryDrag(files, files, true));
}

TEST(LibraryDragContractTest, DescriptorsDecideWhereAKindMayGo)
{
    const auto sessionsAll = LibrarySidebarItem::smartView(LibrarySection::sessions, LibrarySmartViewKind::all);
    const auto sessionsUnfiled = LibrarySidebarItem::smartView(LibrarySection::sessions, LibrarySmartViewKind::unfiled);
    const auto speakersUnfiled = LibrarySidebarItem::smartView(LibrarySection::speakers, LibrarySmartViewKind::unfiled);
    // Both folder items use the same identifier, so the domain is all that tells them apart when a
    // drop is judged.
    const auto sessionFolder = LibrarySidebarItem::folder(LibraryFolderDomain::sessions, folderId);
    const auto speakerFolder = LibrarySidebarItem::folder(LibraryFolderDomain::speakers, folderId);
    const LibraryDragDescriptor sessions{LibraryDragPayload::Kind::sessions, LibraryFolderDomain::sessions};
    const LibraryDragDescriptor speakers{LibraryDragPayload::Kind::speakers, LibraryFolderDomain::speakers};
    const LibraryDragDescriptor sessionFolderKind{LibraryDragPayload::Kind::folder, LibraryFolderDomain::sessions};
    struct Case
    {
        QList<LibraryDragDescriptor> descriptors;
        LibrarySidebarItem item;
        bool accepted;
    };
    // Sessions and speakers may go to a folder of their own domain or to its unfiled view.
    // Sessions are refused by the view of all sessions, yet a session folder is accepted there. A
    // mixed drag is refused even where one of its kinds would fit, and so are an empty one and the
    // settings item.
    const Case cases[] = {
        {{sessions}, sessionFolder, true},
        {{sessions}, sessionsUnfiled, true},
        {{sessions}, sessionsAll, false},
        {{sessions}, speakerFolder, false},
        {{speakers}, speakerFolder, true},
        {{speakers}, speakersUnfiled, true},
        {{speakers}, sessionFolder, false},
        {{sessionFolderKind}, sessionFolder, true},
        {{sessionFolderKind}, sessionsAll, true},
        {{sessionFolderKind}, speakerFolder, false},
        {{sessions, speakers}, sessionFolder, false},
        {{}, sessionFolder, false},
        {{sessions}, LibrarySidebarItem::settings(), false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(LibraryDragContract::canHandle(c.descriptors, c.item), c.accepted) << c.item.identifier().toStdString();

    // A descriptor is read from the type name alone, without decoding any data, so the name has to
    // give both kind and domain. The generic type gives neither and the bare folder type lacks the
    // domain, so both yield nothing.
    EXPECT_EQ(LibraryDragDescriptor::fromPasteboardType(LibraryDragTypes::sessions()), sessions);
    EXPECT_EQ(LibraryDragDescriptor::fromPasteboardType(LibraryDragTypes::folder() + QStringLiteral(";domain=sessions")),
              sessionFolderKind);
    EXPECT_FALSE(LibraryDragDescriptor::fromPasteboardType(LibraryDragTypes::generic()));
    EXPECT_FALSE(LibraryDragDescriptor::fromPasteboardType(LibraryDragTypes::folder()));
    EXPECT_FALSE(LibraryDragDescriptor::fromPasteboardType(QStringLiteral("public.file-url")));
}
