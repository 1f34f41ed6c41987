#pragma once

#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

namespace orvella {

// A place in the library window that shows one view at a time. The view is kept while the
// key it was made for stays the same and made anew (the old one deleted) when the key changes,
// so a view's own state lives as long as what it shows.
class LibraryContentSlot : public QWidget
{
    Q_OBJECT
public:
    explicit LibraryContentSlot(const QString &objectName, QWidget *parent = nullptr);

    // Shows the view for `key`, made by `factory` when the key differs from the current one.
    // A null view (or no factory) leaves the place empty.
    void show(const QString &key, const std::function<QWidget *()> &factory);
    void clear() { show(QString(), {}); }

    const std::optional<QString> &key() const { return m_key; }
    QWidget *view() const { return m_view; }

Q_SIGNALS:
    // A new view (or none) took the place.
    void viewChanged();

private:
    std::optional<QString> m_key;
    QWidget *m_view = nullptr;
};

} // namespace orvella
