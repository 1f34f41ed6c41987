#pragma once

#include "core/library/LibraryViewModelFixture.h"
#include "support/FakeLibraryAppState.h"
#include "support/ScriptedDialogPresenter.h"
#include "support/TestSession.h"

#include "library/LibraryActivityPublisher.h"
#include "library/LibraryContentSlot.h"
#include "library/LibraryView.h"
#include "platform/UserDefaults.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace orvella::test {

// A library window over a real encrypted library in a temporary home, with the library model
// of the window's own, the application state's double, scripted alerts, a virtual clock and
// defaults in a temporary file. The column factories make labelled stand-ins whose object
// names say what they show, so a test reads which view each column holds.
class LibraryViewFixture : public LibraryViewModelFixture
{
protected:
    void SetUp() override
    {
        LibraryViewModelFixture::SetUp();
        store = std::make_shared<GatedSessionStore>(service);
        // The window's model reads through the gated store, so a test can hold a load.
        model = std::make_unique<core::LibraryViewModel>(store, keys, keys, stores.sessionIndex, memory, rights, diarization,
                                                         audio, importer, &clock);
        defaults = std::make_unique<UserDefaults>(dir.filePath(QStringLiteral("defaults.ini")));
        state.index = stores.sessionIndex;
        state.sessionKeys = keys;
        state.derivationKeys = keys;
        state.memory = memory;
        state.rights = rights;
        state.audio = audio;
        state.importer = importer;
        state.sessionServiceFactory = [this] { return store; };
        // Speaker identification is its own subsystem: absent unless a test turns it on.
        state.identificationAvailable = false;
        installStandIns();
    }

    void TearDown() override
    {
        delete host;
        host = nullptr;
        // What the window's sheets left running (a sample still playing polls every 20 ms and
        // ends at its next turn once cancelled) finishes here, not after the last event loop.
        drainPendingWork();
        LibraryViewModelFixture::TearDown();
    }

    static void settle()
    {
        for (int i = 0; i < 10; ++i)
            QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    static QWidget *standIn(const QString &name)
    {
        auto *label = new QLabel(name);
        label->setObjectName(name);
        return label;
    }

    void installStandIns()
    {
        factories.sessionList = [](LibraryView &) { return standIn(QStringLiteral("stand-in-session-list")); };
        factories.speakerList = [](LibraryView &) { return standIn(QStringLiteral("stand-in-speaker-list")); };
        factories.settingsCategories = [](LibraryView &) { return standIn(QStringLiteral("stand-in-settings-categories")); };
        factories.settingsDetail = [](LibraryView &) { return standIn(QStringLiteral("stand-in-settings-detail")); };
        factories.noSessionSelected = [](LibraryView &) { return standIn(QStringLiteral("stand-in-no-session")); };
        factories.emptyLibraryOnboarding = [](LibraryView &) { return standIn(QStringLiteral("stand-in-onboarding")); };
        factories.emptyCatalogPlaceholder = [](LibraryView &) { return standIn(QStringLiteral("stand-in-empty-catalog")); };
        factories.noSpeakerSelected = [](LibraryView &) { return standIn(QStringLiteral("stand-in-no-speaker")); };
        factories.setupNotice = [](LibraryView &) { return standIn(QStringLiteral("stand-in-setup-notice")); };
        factories.recoveryNotice = [](LibraryView &) { return standIn(QStringLiteral("stand-in-recovery-notice")); };
        factories.multipleSessionsSelected = [](LibraryView &, int count, qint64 size) {
            return standIn(QStringLiteral("stand-in-multiple-%1-%2").arg(count).arg(size));
        };
        factories.speakerDetail = [](LibraryView &, const core::StoredSpeaker &speaker) {
            return standIn(QStringLiteral("stand-in-speaker-") + speaker.name);
        };
        factories.sessionInspector = [](LibraryView &, const core::LibrarySession &session) {
            return standIn(QStringLiteral("stand-in-inspector-") + session.title.value_or(QString()));
        };
        factories.makeSessionViewerModel = [this](const LibraryViewerModelInputs &inputs) {
            auto viewerModel = std::make_unique<QObject>();
            viewerModel->setObjectName(inputs.sessionId);
            viewerModels.append(viewerModel.get());
            return viewerModel;
        };
        // The viewer: a text field, a button and a publisher of its running work.
        factories.sessionViewer = [this](LibraryView &, QObject *viewerModel, const QString &sessionId) -> QWidget * {
            auto *viewer = new QWidget;
            viewer->setObjectName(QStringLiteral("stand-in-viewer"));
            viewer->setProperty("sessionId", sessionId);
            viewer->setProperty("modelName", viewerModel ? viewerModel->objectName() : QString());
            auto *layout = new QVBoxLayout(viewer);
            auto *field = new QLineEdit(viewer);
            field->setObjectName(QStringLiteral("stand-in-viewer-field"));
            layout->addWidget(field);
            auto *button = new QPushButton(QStringLiteral("Play"), viewer);
            button->setObjectName(QStringLiteral("stand-in-viewer-button"));
            layout->addWidget(button);
            viewerPublisher = new LibraryActivityPublisher(viewer);
            return viewer;
        };
    }

    // Builds the window (not yet shown) in a host that stands for the scene's window.
    LibraryView *makeView(bool ready = true)
    {
        state.ready = ready;
        LibraryView::Inputs inputs;
        inputs.model = std::move(model);
        inputs.sessionService = store;
        inputs.audioProvider = audio;
        inputs.libraryReady = ready;
        inputs.appState = &state;
        inputs.routeDelivery = [this] { return delivery; };
        inputs.setRouteDelivery = [this](const LibraryRouteDelivery &value) {
            delivery = value;
            ++deliveryWrites;
        };
        inputs.notificationCenter = &notifications;
        inputs.dialogs = windowDialogs ? windowDialogs : &dialogs;
        inputs.defaults = defaults.get();
        inputs.clock = &clock;
        host = new QWidget;
        host->setObjectName(QStringLiteral("library"));
        auto *layout = new QVBoxLayout(host);
        layout->setContentsMargins(0, 0, 0, 0);
        view = new LibraryView(std::move(inputs), factories, host);
        layout->addWidget(view);
        viewModel = view->model();
        QObject::connect(view, &LibraryView::libraryReadyTaskFinished, view, [this] { ++readyRuns; });
        return view;
    }

    // Shows the window and waits for its library-ready task.
    void showAndLoad()
    {
        const int before = readyRuns;
        host->resize(1300, 800);
        host->show();
        ASSERT_TRUE(spinUntil([&] { return readyRuns > before; }));
        settle();
    }

    void deliver(const core::LibraryWorkspaceRoute &route)
    {
        delivery = delivery.delivering(route);
        if (view)
            view->routeDeliveryDidChange();
    }

    QWidget *slotView(const char *slotName) const
    {
        auto *slot = view->findChild<LibraryContentSlot *>(QLatin1String(slotName));
        return slot ? slot->view() : nullptr;
    }
    QString slotViewName(const char *slotName) const
    {
        QWidget *shown = slotView(slotName);
        return shown ? shown->objectName() : QString();
    }

    std::shared_ptr<GatedSessionStore> store;
    std::unique_ptr<UserDefaults> defaults;
    FakeLibraryAppState state;
    ScriptedDialogPresenter dialogs;
    // The window's presenter when not `dialogs` (a test of the real alerts).
    DialogPresenter *windowDialogs = nullptr;
    LibraryViewFactories factories;
    LibraryRouteDelivery delivery;
    int deliveryWrites = 0;
    int readyRuns = 0;
    QList<QPointer<QObject>> viewerModels;
    QPointer<LibraryActivityPublisher> viewerPublisher;
    QWidget *host = nullptr;
    LibraryView *view = nullptr;
    core::LibraryViewModel *viewModel = nullptr;
};

} // namespace orvella::test
