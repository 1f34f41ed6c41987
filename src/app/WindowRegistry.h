#pragma once

#include "core/ui/UserFacingWindowPolicy.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QStringList>

#include <functional>

class QWidget;

namespace orvella {

class UserDefaults;

// The application's windows by identifier ("library", "about", ...). Each identifier has at
// most one window: opening creates it, or brings the open one to the front. A window is
// destroyed when it closes and made anew by the next opening.
class WindowRegistry : public QObject
{
    Q_OBJECT
public:
    // Builds a window's content; the registry puts it into the window.
    using ContentFactory = std::function<QWidget *()>;
    // Called with each new window after its content is in place and before it is shown.
    using WindowPreparer = std::function<void(const QString &identifier, QWidget *window)>;

    struct Scene
    {
        QString identifier;
        QString title;
        // Initial size of a resizable window; ignored when the size follows the content.
        QSize defaultSize;
        // The window takes its content's size and cannot be resized by the user; otherwise
        // the content gives the minimum size.
        bool sizeFollowsContent = false;
        bool centred = true;
        // The window's geometry is saved when it closes and restored when it is made again.
        bool restoresGeometry = false;
        ContentFactory content; // empty: an empty widget
    };

    // `defaults` keeps the geometry of restorable windows (the standard defaults when null).
    explicit WindowRegistry(UserDefaults *defaults = nullptr, QObject *parent = nullptr);
    ~WindowRegistry() override;

    void registerScene(Scene scene);
    bool hasScene(const QString &identifier) const { return m_scenes.contains(identifier); }
    QStringList identifiers() const { return m_order; }
    const Scene *scene(const QString &identifier) const;
    // Replaces the content factory of a registered scene; used by the screens that fill a
    // window. Takes effect at the next creation of that window.
    void setContentFactory(const QString &identifier, ContentFactory factory);
    void setWindowPreparer(WindowPreparer preparer) { m_preparer = std::move(preparer); }

    // Opens the window with that identifier: creates and shows it, or shows and raises the
    // open one, and its open sheets above it. Null for an unknown identifier.
    QWidget *open(const QString &identifier);
    // The window's open sheet in front (its newest modal dialog on screen), or null.
    static QWidget *frontSheet(const QWidget *window);
    // The open window with that identifier, or null.
    QWidget *window(const QString &identifier) const;
    // The identifiers of the open windows, in registration order.
    QStringList openWindows() const;

    // The settings key under which a window's geometry is kept.
    static QString geometryKey(const QString &identifier);

    // Facts about every top-level window of the application, for the tray-only decision.
    static QList<core::UserFacingWindowFacts> applicationWindowFacts();
    // The same facts about one top-level window.
    static core::UserFacingWindowFacts windowFacts(const QWidget *window);

signals:
    void windowOpened(const QString &identifier);
    // The window with that identifier is closing; it is no longer open.
    void windowClosed(const QString &identifier);
    // The last open window of the registry has closed.
    void lastWindowClosed();

private:
    QWidget *create(const Scene &scene);
    void windowDidClose(const QString &identifier, QWidget *window);
    void saveGeometry(const QString &identifier, QWidget *window);
    void saveOpenGeometries();

    UserDefaults *m_defaults;
    QHash<QString, Scene> m_scenes;
    QStringList m_order;
    QHash<QString, QPointer<QWidget>> m_windows;
    WindowPreparer m_preparer;
};

} // namespace orvella
