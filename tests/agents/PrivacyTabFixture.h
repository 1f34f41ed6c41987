#pragma once

// The AI Apps category over the application's real state: its agent server on a socket in a
// temporary folder, its permission records in temporary user defaults (seeded before the state
// starts) and its client tokens in an in-memory keyring.
#include "app/AgentServerLibraryFixture.h"

#include "support/TestGate.h"

#include "agents/PrivacyTab.h"
#include "app/AppStateAgentsModel.h"
#include "core/mcp/MCPClientIdentity.h"
#include "core/mcp/MCPPermissionManager.h"
#include "core/mcp/MCPService.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFrame>
#include <QLayout>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMessageBox>
#include <QTest>

#include <gtest/gtest.h>

namespace orvella::test {

// The keyring's reads and writes pass one gate each, in order, while gates are queued.
class GatedReadKeychain : public InMemoryKeychainStorage
{
public:
    QList<std::shared_ptr<TestGate>> readGates;

    QCoro::Task<std::optional<QByteArray>> read(QString key) override
    {
        std::shared_ptr<TestGate> gate = readGates.isEmpty() ? nullptr : readGates.takeFirst();
        if (gate) {
            auto passing = gate->pass();
            co_await std::move(passing);
        }
        auto reading = InMemoryKeychainStorage::read(key);
        co_return co_await std::move(reading);
    }

    QList<std::shared_ptr<TestGate>> writeGates;

    QCoro::Task<> write(QString key, QByteArray data) override
    {
        std::shared_ptr<TestGate> gate = writeGates.isEmpty() ? nullptr : writeGates.takeFirst();
        if (gate) {
            auto passing = gate->pass();
            co_await std::move(passing);
        }
        auto writing = InMemoryKeychainStorage::write(key, data);
        co_await std::move(writing);
    }
};

// A permission record as the user defaults keep it.
inline QJsonObject permissionRecord(const QString &level, const QString &storedName = {}, const QString &createdAt = {})
{
    QJsonObject record{{"accessLevel", level}, {"storedName", storedName}};
    if (!createdAt.isEmpty())
        record.insert(QStringLiteral("createdAt"), createdAt);
    return record;
}

class PrivacyTabFixture : public ::testing::Test
{
protected:
    void TearDown() override
    {
        delete tab;
        delete agents;
        server.close();
        for (QWidget *window : QApplication::topLevelWidgets())
            window->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Starts the application state over these permission records, then shows the tab.
    void open(const QJsonObject &records = {})
    {
        {
            UserDefaults seed(server.folder.filePath(QStringLiteral("defaults.ini")));
            seed.setValue(core::MCPPermissionManager::defaultsKey(),
                          QString::fromUtf8(QJsonDocument(records).toJson(QJsonDocument::Compact)));
            seed.sync();
        }
        server.keychain = keychain;
        server.open();
        ASSERT_TRUE(server.opened);
        state = server.state.get();
        agents = new AppStateAgentsModel(state);
        showTab();
    }

    void showTab(PrivacyTab::Environment environment = {})
    {
        delete tab;
        tab = new PrivacyTab(agents, std::move(environment));
        tab->resize(720, 1000);
        tab->show();
        ASSERT_TRUE(settled());
    }

    // The reload started by the last event has stored its result.
    bool settled()
    {
        QFuture<void> reload = tab->reloadClientPermissions();
        return QTest::qWaitFor([&] { return reload.isFinished(); }, 20000);
    }

    bool serverRuns() const { return state->mcpService() && state->mcpService()->isRunning(); }
    static bool eventually(const std::function<bool()> &condition) { return QTest::qWaitFor(condition, 20000); }

    template<typename T> T *find(const QString &name, QWidget *in = nullptr) const
    {
        // Rows and dialogs that went are hidden before they are deleted.
        for (T *widget : (in ? in : tab)->findChildren<T *>(name))
            if (!widget->isHidden() || qobject_cast<QMessageBox *>(widget) || qobject_cast<QDialog *>(widget))
                return widget;
        return nullptr;
    }
    bool shown(const QString &name) const
    {
        QWidget *widget = tab->findChild<QWidget *>(name);
        return widget && widget->isVisibleTo(tab);
    }
    // The rows shown, in the list's order (a row kept across reloads keeps its place among
    // the children, not in the list).
    QList<QFrame *> rows() const
    {
        QList<QFrame *> shownRows;
        QLayout *list = tab->findChild<QWidget *>(QStringLiteral("mcpClientRows"))->layout();
        for (int index = 0; index < list->count(); ++index) {
            auto *row = qobject_cast<QFrame *>(list->itemAt(index)->widget());
            if (row && row->objectName() == QStringLiteral("mcpClientRow") && !row->isHidden())
                shownRows.append(row);
        }
        return shownRows;
    }
    QStringList rowNames() const
    {
        QStringList names;
        for (QFrame *row : rows())
            names.append(row->findChild<QLabel *>(QStringLiteral("mcpClientName"))->text());
        return names;
    }
    QFrame *row(const QString &id) const
    {
        for (QFrame *candidate : rows())
            if (candidate->property("rowIdentifier").toString() == id)
                return candidate;
        return nullptr;
    }
    QString rowText(const QString &id, const QString &label) const
    {
        QFrame *frame = row(id);
        QLabel *text = frame ? frame->findChild<QLabel *>(label) : nullptr;
        return text ? text->text() : QString();
    }
    std::optional<core::MCPClientAccessLevel> storedLevel(const QString &id) const
    {
        const auto records = state->mcpPermissionManager()->allClientPermissions();
        if (!records.contains(id))
            return std::nullopt;
        return records.value(id).accessLevel;
    }
    void click(const QString &name, QWidget *in = nullptr)
    {
        auto *button = find<QAbstractButton>(name, in);
        ASSERT_NE(button, nullptr) << qPrintable(name);
        button->click();
    }
    // The open confirmation of that name, once the tab has shown it.
    QMessageBox *confirmation(const QString &name)
    {
        QMessageBox *dialog = nullptr;
        eventually([&] {
            dialog = find<QMessageBox>(name);
            return dialog && dialog->isVisible();
        });
        return dialog;
    }

    static QString signingKey(const QString &bundle, const QString &team = QStringLiteral("TEAM1"))
    {
        return bundle + QStringLiteral("|") + team + QStringLiteral("|signing-identity");
    }
    static QString tokenKey(const QString &clientID)
    {
        return core::MCPClientIdentity::token(clientID, QString())->rowIdentifier();
    }

    std::shared_ptr<GatedReadKeychain> keychain = std::make_shared<GatedReadKeychain>();
    AgentServerLibrary server;
    AppState *state = nullptr;
    AppStateAgentsModel *agents = nullptr;
    PrivacyTab *tab = nullptr;
};

} // namespace orvella::test
