/*
 * Gives a test its own folder, local server, configuration store, updater and settings view, built
 * in stages. A test may first write a stored file or build the store itself; opening a tab then
 * creates whatever is still needed and shows the view on top. Widgets are reached by object name,
 * and results are read from the store, from the JSON on disk after a flush, or from the server's
 * request count. The parts are handed raw pointers to one another, so they come down from the view
 * to the store.
 */
#pragma once

// A settings view over a real configuration store in a temporary folder, the application
// state stood in for by a double that republishes the store's changes on the main thread as
// the application's state does.

#include "support/LocalHttpServer.h"

#include "core/config/ConfigurationManager.h"
#include "menubar/UpdaterController.h"
#include "platform/ActivationPolicy.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "protection/LegacyArchiveExportModel.h"
#include "settings/FakeSettingsAppState.h"
#include "settings/SettingsEditor.h"
#include "settings/SettingsView.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDir>
#include <QFileInfo>
#include <QPushButton>
#include <QApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>
#include <optional>

namespace orvella::test {

class SettingsFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        ASSERT_TRUE(server.start());
        server.serve(QStringLiteral("/appcast.json"), {.body = QByteArrayLiteral("{}")});
        defaults = std::make_unique<UserDefaults>(folder.filePath(QStringLiteral("defaults.ini")));
    }

    void TearDown() override
    {
        // Users go before what they point to: the view holds nothing alive, and the state was
        // given the export model's raw pointer. Resetting an empty pointer does nothing, so a test
        // may call this itself and build again.
        view.reset();
        updater.reset();
        state.reset();
        store.reset();
        exportModel.reset();
        // Objects waiting on deleteLater are destroyed now instead of lingering into the next
        // test.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    QString configurationPath() const { return folder.filePath(QStringLiteral("configuration.json")); }

    // Writes the stored file that the store will load.
    void storeFile(const QJsonObject &object)
    {
        // Call this before makeStore or open. The file is closed, and so fully written, when the
        // function returns.
        QFile file(configurationPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(object).toJson());
    }

    QJsonObject readFile()
    {
        // The flush puts pending changes on disk first, so a store must exist. An unreadable or
        // malformed file gives an empty object.
        store->flush();
        QFile file(configurationPath());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QJsonDocument::fromJson(file.readAll()).object();
    }

    // The store over the temporary folder (a managed policy when given), the state and the
    // update controller.
    void makeStore(const QJsonObject &managedPolicy = {})
    {
        core::ConfigurationManager::Options options{configurationPath(), {}};
        if (!managedPolicy.isEmpty()) {
            options.managedPolicyPath = folder.filePath(QStringLiteral("managed.json"));
            QFile file(options.managedPolicyPath);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(QJsonDocument(managedPolicy).toJson());
        }
        // The state and the updater take this store, so it comes first. Building again needs a
        // TearDown in between.
        store = std::make_unique<core::ConfigurationManager>(options);
        state = std::make_unique<FakeSettingsAppState>(*store);
        exportModel = std::make_unique<LegacyArchiveExportModel>();
        state->exportModel = exportModel.get();
        UpdaterController::Environment environment;
        environment.network = &network;
        environment.configuration = store.get();
        environment.notificationCenter = &notifications;
        environment.defaults = defaults.get();
        environment.activationPolicy = &policy;
        environment.updaterOptions.appcastUrl = server.url(QStringLiteral("/appcast.json"));
        environment.updaterOptions.currentVersion = QStringLiteral("1.4.0");
        environment.updaterOptions.allowLoopbackHttp = true;
        updater = std::make_unique<UpdaterController>(true, environment);
    }

    // The settings view on `tab`, shown.
    SettingsView *open(SettingsTab tab = SettingsTab::General)
    {
        // A test that wants a managed policy or its own shortcuts calls makeStore and fills in the
        // state beforehand; this then leaves them alone.
        if (!store)
            makeStore();
        state->setSelectedSettingsTab(tab);
        view = std::make_unique<SettingsView>(state.get(), updater.get());
        view->resize(640, 720);
        view->show();
        QCoreApplication::processEvents();
        return view.get();
    }

    // Looks inside the view first, then through visible top-level windows, and stops at the first
    // match. Returns null when nothing fits both name and type.
    template<typename T> T *find(const char *name) const
    {
        T *found = view ? view->findChild<T *>(QLatin1String(name)) : nullptr;
        if (!found) {
            // Sheets and alerts are windows of their own.
            for (QWidget *window : QApplication::topLevelWidgets()) {
                if (!found && window->isVisible())
                    found = window->objectName() == QLatin1String(name) ? qobject_cast<T *>(window)
                                                                        : window->findChild<T *>(QLatin1String(name));
            }
        }
        return found;
    }

    // Lets the store's republished change reach the view.
    void settle()
    {
        // Several rounds are run because handling one posted event can post another.
        store->flush();
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
    }

    int appcastRequests() const { return server.requestCount(QStringLiteral("/appcast.json")); }

    // Declared first and so destroyed last, after everything that uses files in it. The folder,
    // server and defaults also outlive a TearDown made in mid-test.
    QTemporaryDir folder;
    LocalHttpServer server;
    QNetworkAccessManager network;
    NotificationCenter notifications;
    ActivationPolicyState policy;
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<core::ConfigurationManager> store;
    std::unique_ptr<FakeSettingsAppState> state;
    std::unique_ptr<LegacyArchiveExportModel> exportModel;
    std::unique_ptr<UpdaterController> updater;
    std::unique_ptr<SettingsView> view;
};

} // namespace orvella::test
