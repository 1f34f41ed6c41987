#pragma once

// The application as the Output tab sees it, over a real library the test opened: its index,
// its folder of sessions and a real transcript cleanup. The record listing is the cleanup's own
// unless a test puts another in its place.

#include "core/config/ConfigurationManager.h"
#include "core/library/SessionIndex.h"
#include "core/retention/RetentionService.h"
#include "settings/RetentionAppState.h"

#include <functional>
#include <memory>

namespace orvella::test {

class FakeRetentionAppState final : public RetentionAppState
{
public:
    FakeRetentionAppState(core::ConfigurationManager &store, std::shared_ptr<core::SessionIndex> index, core::RetentionService *cleanup)
        : index(std::move(index))
        , m_store(store)
        , m_cleanup(cleanup)
    {
    }

    bool libraryIsReady() const override { return ready; }
    std::shared_ptr<core::SessionIndex> sessionIndex() const override { return index; }
    core::RetentionService::SessionRecordsProvider sessionRecordsProvider() const override
    {
        if (recordsProvider)
            return recordsProvider;
        const std::shared_ptr<core::SessionIndex> current = index;
        return core::RetentionService::sessionIndexRecordsProvider([current] { return current; });
    }
    QString sessionsDirectory() const override { return index ? index->sessionsDirectory() : directory; }
    core::ConfigurationManager &configurationStore() const override { return m_store; }
    QCoro::Task<> runTranscriptCleanup() override
    {
        ++cleanupRuns;
        if (!m_cleanup)
            co_return;
        auto cleaning = m_cleanup->runCleanup();
        co_await std::move(cleaning);
    }
    QLocale currentLocale() const override { return QLocale(QLocale::English); }

    void setReady(bool value)
    {
        ready = value;
        emit libraryIsReadyChanged();
    }

    bool ready = true;
    std::shared_ptr<core::SessionIndex> index;
    QString directory; // the sessions folder while no index is open
    core::RetentionService::SessionRecordsProvider recordsProvider;
    int cleanupRuns = 0;

private:
    core::ConfigurationManager &m_store;
    core::RetentionService *m_cleanup;
};

} // namespace orvella::test
