#pragma once

#include "core/importing/MediaImportSource.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QUrl>

#include <functional>
#include <optional>

class QDropEvent;
class QMimeData;
class QWidget;

namespace orvella {

namespace core {
class LibraryViewModel;
} // namespace core

// Audio data that another program put on a drag, captured while the drop's data still exists.
class LibraryImportPasteboard
{
public:
    LibraryImportPasteboard() = delete;
    // Every offered type with data; the core decides whether it holds importable audio (none
    // when it does not). The desktop has no type for a suggested file name, so there is none.
    static std::optional<core::PasteboardAudioPayload> capturedAudioPayload(const QMimeData *data);
};

// Lets audio and video files, or audio data from another program, be dropped anywhere over the
// library window's content and detail columns to import them. It filters the drag events of
// the widgets it is installed on (which it makes accept drops) and leaves every other event, and
// every drag the core does not accept, to them, so clicks, scrolling and hovering reach the
// columns untouched. A widget inside them that accepts drops itself keeps its own drops.
//
// A drop is tried in order: the importable local files among its file URLs, then raw audio
// data. Main thread only.
class LibraryImportDropCatcher : public QObject
{
    Q_OBJECT
public:
    struct Callbacks
    {
        // True while an acceptable drag is over a watched widget.
        std::function<void(bool)> setTargeted;
        // The sources of a drop, in order.
        std::function<void(QList<core::MediaImportSource>)> importSources;
        // A drop was taken but none of it could be imported.
        std::function<void()> nothingImportable;
        // Whether drops are taken at all right now; unset: always. While false every drag passes
        // to the watched widgets as if the catcher were not there.
        std::function<bool()> isActive;
    };

    explicit LibraryImportDropCatcher(Callbacks callbacks, QObject *parent = nullptr);
    // Drops over the watched widgets are imported by the model with no destination folder; the
    // model's drop-targeted flag follows the drag and a drop with nothing importable is reported
    // in its `errorMessage`.
    static Callbacks modelCallbacks(core::LibraryViewModel *model);

    // Watches `widget` (and accepts drops on it) until it or the catcher goes away.
    void watch(QWidget *widget);

    // Whether the core accepts what the drag offers: the concrete local files, or the offered
    // types themselves.
    static bool canAccept(const QMimeData *data);
    static QList<QUrl> concreteFileURLs(const QMimeData *data);
    // The sources of a drop in the catcher's order: importable files, else the captured audio.
    static QList<core::MediaImportSource> resolveSources(const QList<QUrl> &fileURLs,
                                                         const std::optional<core::PasteboardAudioPayload> &pasteboard);

    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    bool handleDrop(QDropEvent *event);
    void setTargeted(bool targeted);
    bool isActive() const;

    Callbacks m_callbacks;
    QList<QPointer<QWidget>> m_watched;
};

} // namespace orvella
