#pragma once

#include "platform/DialogPresenter.h"

namespace orvella {

// A presenter that shows destructive confirmations (delete, forget, remove, clear, revoke) as
// such: the first button confirms, the last is the safe choice ("Cancel") and the default, so
// Return never confirms what cannot be undone.
class DestructiveAlertPresenting
{
public:
    virtual ~DestructiveAlertPresenting() = default;
    // `buttons` as for DialogPresenter::alert. Returns the chosen button's index, or -1.
    virtual QCoro::Task<int> destructiveAlert(QWidget *parent, QString title, QString text, QStringList buttons) = 0;
};

// Asks a destructive confirmation through `dialogs`: as one where the presenter shows them (the
// application's does), else as its ordinary alert (a scripted one in a test).
inline QCoro::Task<int> askDestructive(DialogPresenter *dialogs, QWidget *parent, QString title, QString text, QStringList buttons)
{
    if (auto *destructive = dynamic_cast<DestructiveAlertPresenting *>(dialogs))
        co_return co_await destructive->destructiveAlert(parent, std::move(title), std::move(text), std::move(buttons));
    co_return co_await dialogs->alert(parent, std::move(title), std::move(text), std::move(buttons));
}

} // namespace orvella
