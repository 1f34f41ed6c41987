#pragma once

#include "core/config/OrvellaConfiguration.h"
#include "core/timeline/SessionSpeakerRegistry.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <optional>

namespace orvella {

class LibraryView;
struct LibraryViewFactories;

// What the session views need of the application.
struct SessionViewsEnvironment
{
    // The output format of the settings, read whenever an export menu is built.
    std::function<core::OutputFormat()> configuredOutputFormat;
    // Opens a window by its identifier ("recovery-restore").
    std::function<void(const QString &identifier)> openWindow;
};

// Sets the library window's factories of the session list, the inspector, its placeholders, the
// comment editor and the delete confirmation.
void installSessionViews(LibraryViewFactories &factories, SessionViewsEnvironment environment);

// The speakers of the session open in a window's viewer, as the viewer publishes them; follows
// the viewer model as the window replaces it.
class ViewerSpeakerRegistrySource : public QObject
{
    Q_OBJECT
public:
    explicit ViewerSpeakerRegistrySource(LibraryView &window, QObject *parent = nullptr);

    const std::optional<core::SessionSpeakerRegistry> &registry() const { return m_registry; }

Q_SIGNALS:
    void registryChanged();

private:
    void followViewerModel();
    void refresh();

    QPointer<LibraryView> m_window;
    QMetaObject::Connection m_connections[4];
    std::optional<core::SessionSpeakerRegistry> m_registry;
};

} // namespace orvella
