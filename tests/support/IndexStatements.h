#pragma once
// Statements run on the library's index database over a connection of their own, with the
// index's real key, as a damaged or foreign write would reach it. For the test programs that
// link SQLCipher (core, library, app).
#include "core/library/SessionIndex.h"

#include <gtest/gtest.h>

#ifndef SQLITE_HAS_CODEC
#define SQLITE_HAS_CODEC 1
#endif
#include <sqlcipher/sqlite3.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

namespace orvella::test {

inline void executeOnIndex(const QString &dataDirectory, const QByteArray &indexKey, const QByteArray &sql)
{
    sqlite3 *db = nullptr;
    const QByteArray path = QFile::encodeName(QDir(dataDirectory).filePath(core::SessionIndex::databaseFileName()));
    if (sqlite3_open_v2(path.constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "the index " << path.constData() << " could not be opened";
        sqlite3_close(db);
        return;
    }
    const QByteArray key = "x'" + indexKey.toHex() + "'";
    sqlite3_key(db, key.constData(), int(key.size()));
    sqlite3_exec(db, "PRAGMA cipher_page_size = 4096", nullptr, nullptr, nullptr);
    char *error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.constData(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

} // namespace orvella::test
