/*
 * Pins down the text form of a session identifier: eight date digits, a hyphen and six time
 * digits, naming a real second in local time. The tests follow an identifier from the check of its
 * form, through formatting and reading back, to the search for a free one and its use as a folder
 * name. They share no fixture; the locale test alone changes process-wide state, and puts it back.
 */
#include "core/library/LibraryErrors.h"
#include "core/library/SessionIdentifier.h"
#include "core/library/TranscriptDirectories.h"

#include <gtest/gtest.h>

#include <QLocale>
#include <QSet>

using namespace orvella::core;

TEST(SessionIdentifierTest, AcceptsOnlyRealMomentsInTheExactForm)
{
    struct Case
    {
        // UTF-16 literals carry the non-ASCII digits into QString whatever the narrow encoding is.
        const char16_t *identifier;
        bool valid;
    };
    const Case cases[] = {
        {u"20240131-235959", true},
        {u"20240229-000000", true},  // leap day
        {u"00010101-000000", true},
        {u"20230229-120000", false}, // no leap day in 2023
        {u"20240230-120000", false},
        {u"20241301-120000", false},
        {u"20240101-240000", false},
        {u"20240101-126000", false},
        {u"20240101-120060", false}, // no leap seconds
        {u"00000101-000000", false}, // year 0
        {u"2024013-1235959", false},
        {u"20240131_235959", false},
        {u"20240131-23595", false},
        {u"20240131-2359599", false},
        {u" 20240131-23595", false},
        {u"", false},
        {u"../../etc/passwd", false},
        {u"20240131-../../x", false},
        {u"../20240131-1200", false},
        {u"20240131-235959/", false},
        {u"٢٠٢٤٠١٣١-٢٣٥٩٥٩", false}, // Arabic-Indic digits are not ASCII
        {u"２０２４０１３１-２３５９５９", false},
    };
    for (const auto &c : cases) {
        const QString identifier = QString::fromUtf16(c.identifier);
        EXPECT_EQ(SessionIdentifier::isValid(identifier), c.valid) << identifier.toStdString();
        // One table drives both functions, so validate() must throw for exactly the texts that
        // isValid() turns down.
        if (c.valid)
            EXPECT_NO_THROW(SessionIdentifier::validate(identifier));
        else
            EXPECT_THROW(SessionIdentifier::validate(identifier), InvalidSessionIdentifierError) << identifier.toStdString();
    }
}

TEST(SessionIdentifierTest, FormatsLocalTimeWithAsciiDigitsInAnyLocale)
{
    const QLocale previous;
    // This locale writes Arabic-Indic digits, which the table above rejects, so a format that
    // followed the default locale would yield invalid identifiers.
    QLocale::setDefault(QLocale(QLocale::Arabic, QLocale::Egypt));
    // The 999 ms must be cut off, not rounded up: 09:05:03.999 gives 090503.
    const QDateTime start(QDate(2026, 3, 7), QTime(9, 5, 3, 999), Qt::LocalTime);
    EXPECT_EQ(SessionIdentifier::format(start), QStringLiteral("20260307-090503"));
    // The same instant given in UTC must be converted back to local time before it is written.
    EXPECT_EQ(SessionIdentifier::format(start.toUTC()), QStringLiteral("20260307-090503"));
    QLocale::setDefault(previous);
    EXPECT_EQ(SessionIdentifier::startTime(QStringLiteral("20260307-090503")), QDateTime(QDate(2026, 3, 7), QTime(9, 5, 3), Qt::LocalTime));
    EXPECT_FALSE(SessionIdentifier::startTime(QStringLiteral("20260307-250503")).has_value());
}

TEST(SessionIdentifierTest, CollisionMovesToTheNextFreeSecond)
{
    const QDateTime start(QDate(2025, 12, 31), QTime(23, 59, 58, 500), Qt::LocalTime);
    // The start is cut to second 58; 58 and 59 are taken, so the third candidate wins.
    QSet<QString> taken{QStringLiteral("20251231-235958"), QStringLiteral("20251231-235959")};
    const QString id = SessionIdentifier::nextFree(start, [&](const QString &candidate) { return taken.contains(candidate); });
    EXPECT_EQ(id, QStringLiteral("20260101-000000")); // across midnight and the year
    EXPECT_EQ(SessionIdentifier::nextFree(start, [](const QString &) { return false; }), QStringLiteral("20251231-235958"));
    // With every candidate taken the search must end in an error instead of running on.
    EXPECT_THROW(SessionIdentifier::nextFree(start, [](const QString &) { return true; }), SessionServiceError);
}

TEST(SessionIdentifierTest, SessionFolderIsValidatedBeforeThePathIsBuilt)
{
    EXPECT_EQ(TranscriptDirectories::sessionFolder(QStringLiteral("/data/sessions"), QStringLiteral("20240101-101010")),
              QStringLiteral("/data/sessions/20240101-101010"));
    // Joined unchecked, this would resolve to /data/keys, outside the sessions folder.
    EXPECT_THROW(TranscriptDirectories::sessionFolder(QStringLiteral("/data/sessions"), QStringLiteral("../keys")),
                 InvalidSessionIdentifierError);
}
