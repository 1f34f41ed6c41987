#include "platform/UserDefaults.h"

#include <QCoreApplication>
#include <QStandardPaths>

namespace orvella {

UserDefaults::UserDefaults(const QString &filePath)
    : m_settings(std::make_unique<QSettings>(filePath, QSettings::IniFormat))
{
}

UserDefaults &UserDefaults::standard()
{
    static UserDefaults defaults(QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation)
                                 + QStringLiteral("/defaults.ini"));
    return defaults;
}

QVariant UserDefaults::value(const QString &key, const QVariant &fallback) const
{
    return m_settings->value(key, fallback);
}

bool UserDefaults::contains(const QString &key) const { return m_settings->contains(key); }

void UserDefaults::setValue(const QString &key, const QVariant &value)
{
    m_settings->setValue(key, value);
    m_settings->sync();
}

void UserDefaults::remove(const QString &key)
{
    m_settings->remove(key);
    m_settings->sync();
}

void UserDefaults::sync() { m_settings->sync(); }

QString UserDefaults::filePath() const { return m_settings->fileName(); }

} // namespace orvella
