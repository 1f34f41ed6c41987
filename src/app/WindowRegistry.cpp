/*
 * Creates, shows and tracks one top-level window for each registered scene. A scene has to be
 * registered before open() can build its window; open() then has create() assemble frame, content,
 * size and position, and enters the result in m_windows. A window leaves that table through its
 * accepted close event or through its destruction, and whichever comes first emits the closing
 * signals. Geometry goes through the settings: written on close and at quit, read back by
 * create().
 */
#include "app/WindowRegistry.h"

#include "menubar/WindowRoleAccessor.h"
#include "platform/Logger.h"
#include "platform/UserDefaults.h"

#include <QApplication>
#include <QCloseEvent>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>

namespace orvella {

namespace {

const Logger &log()
{
    static const Logger logger(QStringLiteral("Windows"));
    return logger;
}

// A scene's top-level window; tells the registry when a close has been accepted.
class SceneWindow : public QWidget
{
public:
    SceneWindow()
        : QWidget(nullptr, Qt::Window)
    {
        setAttribute(Qt::WA_DeleteOnClose);
    }

    std::function<void()> onClosed;

protected:
    void closeEvent(QCloseEvent *event) override
    {
        QWidget::closeEvent(event);
        if (event->isAccepted() && onClosed)
            onClosed();
    }
};

// Centres the window in the part of its screen that panels and docks leave free. moveCenter()
// shifts the frame without resizing it: an 800x600 frame in an available area of 1920x1040 at the
// origin gets its centre at (959, 519) and so lands at (560, 220).
void centre(QWidget *window)
{
    QScreen *screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    QRect frame = window->frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    window->move(frame.topLeft());
}

} // namespace

WindowRegistry::WindowRegistry(UserDefaults *defaults, QObject *parent)
    : QObject(parent)
    , m_defaults(defaults ? defaults : &UserDefaults::standard())
{
    // A quit does not close the windows, so their geometry is kept here as well.
    connect(qApp, &QCoreApplication::aboutToQuit, this, &WindowRegistry::saveOpenGeometries);
}

// Deletes the windows that are still open, as they have no parent to do it. The table is emptied
// and each window disconnected first, so no closing signal goes out while the registry is being
// destroyed. Deletion does not run onClosed, so no geometry is saved here.
WindowRegistry::~WindowRegistry()
{
    const auto windows = m_windows;
    m_windows.clear();
    for (const QPointer<QWidget> &window : windows) {
        if (window) {
            window->disconnect(this);
            delete window.data();
        }
    }
}

void WindowRegistry::registerScene(Scene scene)
{
    // Copied before the scene is moved from, since it serves as the key. Registering an identifier
    // again replaces its scene but keeps its place in m_order, and a window already open stays as
    // it was built.
    const QString identifier = scene.identifier;
    if (!m_scenes.contains(identifier))
        m_order.append(identifier);
    m_scenes.insert(identifier, std::move(scene));
}

const WindowRegistry::Scene *WindowRegistry::scene(const QString &identifier) const
{
    auto it = m_scenes.constFind(identifier);
    return it == m_scenes.constEnd() ? nullptr : &it.value();
}

void WindowRegistry::setContentFactory(const QString &identifier, ContentFactory factory)
{
    auto it = m_scenes.find(identifier);
    if (it != m_scenes.end())
        it->content = std::move(factory);
}

QWidget *WindowRegistry::open(const QString &identifier)
{
    auto sceneIt = m_scenes.constFind(identifier);
    if (sceneIt == m_scenes.constEnd()) {
        log().error(QStringLiteral("No window with the identifier \"%1\"").arg(identifier));
        return nullptr;
    }
    QWidget *window = m_windows.value(identifier);
    if (!window) {
        window = create(sceneIt.value());
        // The entry is made before show() and windowOpened, so a slot that asks for the window or
        // for openWindows() already finds it.
        m_windows.insert(identifier, window);
        window->show();
        emit windowOpened(identifier);
    } else {
        if (window->isMinimized())
            window->showNormal();
        else
            window->show();
    }
    window->raise();
    // Without a window manager nothing keeps a sheet above the window it belongs to.
    for (QWidget *child : window->findChildren<QWidget *>()) {
        if (child->isWindow() && child->isVisible() && child->isModal())
            child->raise();
    }
    if (QWidget *sheet = frontSheet(window))
        sheet->raise();
    return window;
}

QWidget *WindowRegistry::frontSheet(const QWidget *window)
{
    QWidget *front = nullptr;
    for (QWidget *child : window->findChildren<QWidget *>()) {
        if (child->isWindow() && child->isVisible() && child->isModal())
            front = child;
    }
    return front;
}

QWidget *WindowRegistry::window(const QString &identifier) const
{
    return m_windows.value(identifier);
}

QStringList WindowRegistry::openWindows() const
{
    QStringList open;
    for (const QString &identifier : m_order) {
        if (m_windows.value(identifier))
            open.append(identifier);
    }
    return open;
}

QString WindowRegistry::geometryKey(const QString &identifier)
{
    return QStringLiteral("windowGeometry.") + identifier;
}

QWidget *WindowRegistry::create(const Scene &scene)
{
    const QString identifier = scene.identifier;
    auto *window = new SceneWindow();
    window->onClosed = [this, identifier, window] { windowDidClose(identifier, window); };
    // A window deleted without closing is no longer open either.
    const QObject *created = window;
    connect(window, &QObject::destroyed, this, [this, identifier, created] {
        // After an ordinary close the entry is already removed, or belongs to a window opened
        // since then at another address; both cases return below, so the signals are not sent
        // twice for one window. An entry whose QPointer has turned null is taken to be this
        // window's.
        auto it = m_windows.find(identifier);
        // Compared by address only: the window is being destroyed.
        if (it == m_windows.end() || (!it->isNull() && static_cast<const QObject *>(it->data()) != created))
            return;
        m_windows.erase(it);
        emit windowClosed(identifier);
        if (openWindows().isEmpty())
            emit lastWindowClosed();
    });
    window->setObjectName(identifier);
    window->setWindowTitle(scene.title);

    auto *layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    QWidget *content = scene.content ? scene.content() : nullptr;
    if (!content)
        content = new QWidget;
    layout->addWidget(content);

    if (scene.sizeFollowsContent) {
        layout->setSizeConstraint(QLayout::SetFixedSize);
    } else {
        layout->setSizeConstraint(QLayout::SetMinimumSize);
        // The default size gives way to the content: a default of 400x300 with a minimum hint of
        // 500x200 gives 500x300.
        if (scene.defaultSize.isValid())
            window->resize(scene.defaultSize.expandedTo(window->minimumSizeHint()));
    }

    if (m_preparer)
        m_preparer(identifier, window);

    bool restored = false;
    if (scene.restoresGeometry && isWindowRestorable(window)) {
        const QByteArray geometry = m_defaults->value(geometryKey(identifier)).toByteArray();
        restored = !geometry.isEmpty() && window->restoreGeometry(geometry);
    }
    if (!restored && scene.centred) {
        // The window needs its final size before it can be centred. adjustSize() goes by the size
        // hint and so undoes the resize above, which is why the default size is applied again.
        window->adjustSize();
        if (!scene.sizeFollowsContent && scene.defaultSize.isValid())
            window->resize(scene.defaultSize.expandedTo(window->minimumSizeHint()));
        centre(window);
    }
    return window;
}

void WindowRegistry::windowDidClose(const QString &identifier, QWidget *window)
{
    // A second close of the same window, or a late one after the identifier was opened again, no
    // longer matches the entry and is ignored.
    if (m_windows.value(identifier) != window)
        return;
    saveGeometry(identifier, window);
    // The entry goes before the signal, so slots see the window as closed and may open a new one.
    // The check for the last window comes after them, so a window reopened in a slot holds
    // lastWindowClosed back.
    m_windows.remove(identifier);
    emit windowClosed(identifier);
    if (openWindows().isEmpty())
        emit lastWindowClosed();
}

void WindowRegistry::saveGeometry(const QString &identifier, QWidget *window)
{
    const Scene *closing = scene(identifier);
    if (!closing || !closing->restoresGeometry || !isWindowRestorable(window))
        return;
    m_defaults->setValue(geometryKey(identifier), window->saveGeometry());
}

void WindowRegistry::saveOpenGeometries()
{
    for (auto it = m_windows.constBegin(); it != m_windows.constEnd(); ++it) {
        if (it.value())
            saveGeometry(it.key(), it.value());
    }
}

QList<core::UserFacingWindowFacts> WindowRegistry::applicationWindowFacts()
{
    QList<core::UserFacingWindowFacts> facts;
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (const QWidget *window : windows)
        facts.append(windowFacts(window));
    return facts;
}

core::UserFacingWindowFacts WindowRegistry::windowFacts(const QWidget *window)
{
    const Qt::WindowType type = window->windowType();
    const bool normalType = type == Qt::Window || type == Qt::Dialog;
    // The class name of a registry window reads QWidget, since SceneWindow declares no Q_OBJECT
    // and so has its base's meta object.
    return core::UserFacingWindowFacts{
        window->isVisible(),
        window->windowTitle(),
        normalType && !window->windowFlags().testFlag(Qt::WindowStaysOnTopHint),
        QString::fromLatin1(window->metaObject()->className()),
        QString(),
    };
}

} // namespace orvella
