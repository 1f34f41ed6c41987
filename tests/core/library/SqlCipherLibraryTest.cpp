/*
 * Drives the SQLCipher bindings that sqlCipher() and SqlCipherLibrary::load supply as callable
 * function members. The first test writes a row into a keyed database through them, closes it and
 * searches the raw file bytes for the text. The second passes unsuitable library files to load and
 * checks that each is refused with a LibraryIndexError whose message names the cause.
 */
#include "core/library/SqlCipherLibrary.h"

#include "core/library/LibraryErrors.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <dlfcn.h>

using namespace orvella;
using namespace orvella::core;

TEST(SqlCipherLibraryTest, TheSystemLibraryIsLoadedOnceAndEncrypts)
{
    const SqlCipherLibrary &library = sqlCipher();
    EXPECT_EQ(&sqlCipher(), &library) << "one library for the whole process";

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("keyed.db")));
    // SQLCipher takes the x'...' form as a raw key: 32 bytes written as 64 hex digits, used
    // without deriving a key from a passphrase.
    const QByteArray key = "x'" + QByteArray(32, '\x5a').toHex() + "'";
    const QByteArray secret = "meeting notes that must not be readable";
    sqlite3 *db = nullptr;
    ASSERT_EQ(library.open_v2(path.constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
    // The key has to be set before the first statement touches the database. SQLITE_OK here does
    // not prove the key right, since nothing has been read or written yet.
    ASSERT_EQ(library.key(db, key.constData(), int(key.size())), SQLITE_OK);
    ASSERT_EQ(library.exec(db, "CREATE TABLE notes(text TEXT)", nullptr, nullptr, nullptr), SQLITE_OK);
    const QByteArray insert = "INSERT INTO notes VALUES('" + secret + "')";
    ASSERT_EQ(library.exec(db, insert.constData(), nullptr, nullptr, nullptr), SQLITE_OK) << library.errmsg(db);
    EXPECT_EQ(library.changes(db), 1);
    EXPECT_EQ(library.close(db), SQLITE_OK);

    // The calls reached the encrypting library: the file holds no readable text.
    QFile file(QFile::decodeName(path));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray stored = file.readAll();
    // An empty file would pass both of the checks below without proving anything.
    EXPECT_GT(stored.size(), 0);
    EXPECT_FALSE(stored.contains(secret));
    // An unencrypted SQLite database starts with this text.
    EXPECT_FALSE(stored.startsWith("SQLite format 3"));
}

TEST(SqlCipherLibraryTest, ALibraryThatCannotServeIsRefusedWithTheReason)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // A copy of the encrypting library under another name is a second library whose own calls
    // would be answered by the one the process has already loaded.
    Dl_info loaded{};
    // Unlike most C calls, dladdr returns 0 on failure. On success dli_fname holds the path of the
    // library file that open_v2 came from, which is what gets copied.
    ASSERT_NE(::dladdr(reinterpret_cast<void *>(sqlCipher().open_v2), &loaded), 0);
    ASSERT_NE(::dlsym(RTLD_DEFAULT, "sqlite3_open_v2"), nullptr) << "this test program links the library";
    const QString copy = dir.filePath(QStringLiteral("libsqlcipher-copy.so.0"));
    ASSERT_TRUE(QFile::copy(QFile::decodeName(loaded.dli_fname), copy)) << loaded.dli_fname;

    struct Case
    {
        const char *name;
        QString fileName;
        QStringList expected; // parts of the message
    };
    const Case cases[] = {
        {"missing file", QStringLiteral("libsqlcipher-orvella-missing.so.0"),
         {QStringLiteral("could not be loaded"), QStringLiteral("libsqlcipher-orvella-missing.so.0"), QStringLiteral("No such file")}},
        {"not a library", QStringLiteral("/etc/hostname"), {QStringLiteral("could not be loaded"), QStringLiteral("/etc/hostname")}},
        // Plain SQLite encrypts nothing: it lacks the key function.
        {"SQLite without encryption", QStringLiteral("libsqlite3.so.0"),
         {QStringLiteral("libsqlite3.so.0"), QStringLiteral("lacks sqlite3_key")}},
        {"a second copy", copy, {copy, QStringLiteral("cannot be used beside"), QStringLiteral("libsqlcipher.so.0")}},
    };
    // A load that returns is recorded as a failure and the loop goes on; an exception of another
    // type is not caught here and fails the test.
    for (const Case &c : cases) {
        try {
            SqlCipherLibrary::load(c.fileName);
            ADD_FAILURE() << c.name << ": loaded";
        } catch (const LibraryIndexError &error) {
            const QString message = error.localizedDescription();
            EXPECT_TRUE(message.startsWith(QStringLiteral("The library index cannot be opened"))) << c.name;
            for (const QString &part : c.expected)
                EXPECT_TRUE(message.contains(part)) << c.name << ": " << message.toStdString();
        }
    }
}
