#pragma once

#include <QString>

#include <exception>
#include <memory>

namespace orvella {

// Base of every error the application and the core throw. `localizedDescription()` is the
// text meant for the user; `underlying()` is the error that caused this one, if any.
class OrvellaError : public std::exception
{
public:
    explicit OrvellaError(QString description = {}, std::shared_ptr<const OrvellaError> underlying = {})
        : m_description(std::move(description))
        , m_underlying(std::move(underlying))
    {
    }
    ~OrvellaError() override = default;

    virtual QString localizedDescription() const { return m_description; }
    const std::shared_ptr<const OrvellaError> &underlying() const { return m_underlying; }

    // The description followed by every underlying description, outermost first.
    QString fullDescription() const
    {
        QString text = localizedDescription();
        for (auto cause = m_underlying; cause; cause = cause->underlying())
            text += QStringLiteral(": ") + cause->localizedDescription();
        return text;
    }

    const char *what() const noexcept override
    {
        if (m_what.isEmpty())
            m_what = localizedDescription().toUtf8();
        return m_what.constData();
    }

private:
    QString m_description;
    std::shared_ptr<const OrvellaError> m_underlying;
    mutable QByteArray m_what;
};

// Thrown by a cancelled task at its next suspension point.
class CancellationError : public OrvellaError
{
public:
    CancellationError()
        : OrvellaError(QStringLiteral("The operation was cancelled."))
    {
    }
};

// The text to show or log for whatever an operation threw: an OrvellaError's localized
// description, a standard exception's text, or `fallback` for anything else (or no error).
inline QString errorDescription(const std::exception_ptr &error, const QString &fallback = QStringLiteral("Unknown error"))
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const OrvellaError &e) {
        return e.localizedDescription();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
    }
    return fallback;
}

} // namespace orvella
