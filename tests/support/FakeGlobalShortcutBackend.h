#pragma once

#include "platform/GlobalShortcutBackend.h"

#include <QList>

namespace orvella::test {

// A desktop whose key grabs always succeed (or that has none) and whose keys the test releases.
class FakeGlobalShortcutBackend final : public GlobalShortcutBackend
{
    Q_OBJECT
public:
    explicit FakeGlobalShortcutBackend(bool available = true)
        : m_available(available)
    {
    }

    bool isAvailable() const override { return m_available; }
    QString unavailableReason() const override { return m_available ? QString() : QStringLiteral("no global shortcuts here"); }
    bool grab(QKeyCombination combination) override
    {
        grabbed.append(combination);
        return true;
    }
    void ungrab(QKeyCombination combination) override { grabbed.removeAll(combination); }

    // The user releases a combination; only grabbed ones reach the application.
    void release(QKeyCombination combination)
    {
        if (grabbed.contains(combination))
            emit released(combination);
    }

    QList<QKeyCombination> grabbed;

private:
    bool m_available;
};

} // namespace orvella::test
