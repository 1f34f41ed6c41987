#pragma once

#include <QString>
#include <QVariant>

#include <memory>

namespace orvella {

// Small user-interface states that live outside the configuration (launch history, the
// interface language, shortcut migration, ...), in an INI file. Keys are used verbatim.
//
// Values are held in memory and read from there; changes go to the file on a writer thread of
// the file's own, in the order they were made (a burst of changes is written once), so the
// calling thread never waits for the disk. Every instance over one file in the process shares
// the same values. Thread-safe.
class UserDefaults
{
public:
    // Defaults stored in the given INI file (tests use a temporary file).
    explicit UserDefaults(const QString &filePath);
    ~UserDefaults();

    UserDefaults(const UserDefaults &) = delete;
    UserDefaults &operator=(const UserDefaults &) = delete;

    // The process-wide defaults in the user's configuration folder (the test location in
    // test mode).
    static UserDefaults &standard();

    QVariant value(const QString &key, const QVariant &fallback = {}) const;
    bool contains(const QString &key) const;
    void setValue(const QString &key, const QVariant &value);
    // Removes the key and every key below it ("key/...").
    void remove(const QString &key);
    // Writes every change made so far, waiting until it is on disk, then reads the file again
    // so that changes other processes made to it show. For state that must be stored before
    // going on; the last instance over a file also writes what is pending when it goes.
    void sync();
    QString filePath() const;

    QString string(const QString &key) const { return value(key).toString(); }
    bool boolValue(const QString &key, bool fallback = false) const { return value(key, fallback).toBool(); }

    class Store;

private:
    QString m_filePath;
    std::shared_ptr<Store> m_store;
};

} // namespace orvella
