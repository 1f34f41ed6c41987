#pragma once

#include <QSettings>
#include <QString>
#include <QVariant>

#include <memory>

namespace orvella {

// Small user-interface states that live outside the configuration (launch history, the
// interface language, shortcut migration, ...), over QSettings. Keys are used verbatim.
class UserDefaults
{
public:
    // Defaults stored in the given INI file (tests use a temporary file).
    explicit UserDefaults(const QString &filePath);

    // The process-wide defaults in the user's configuration folder (the test location in
    // test mode).
    static UserDefaults &standard();

    QVariant value(const QString &key, const QVariant &fallback = {}) const;
    bool contains(const QString &key) const;
    void setValue(const QString &key, const QVariant &value);
    void remove(const QString &key);
    void sync();
    QString filePath() const;

    QString string(const QString &key) const { return value(key).toString(); }
    bool boolValue(const QString &key, bool fallback = false) const { return value(key, fallback).toBool(); }

private:
    std::unique_ptr<QSettings> m_settings;
};

} // namespace orvella
