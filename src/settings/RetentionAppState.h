#pragma once

#include "core/retention/RetentionService.h"

#include <QLocale>
#include <QObject>
#include <QString>

#include <QCoroTask>

#include <memory>

namespace orvella {

namespace core {
class ConfigurationManager;
class SessionIndex;
} // namespace core

// What the Output tab asks of the application beyond the configuration: the open library, its
// session records, its folder of sessions and the transcript cleanup. The application's state
// implements it (`AppStateRetentionModel`); tests use one over a real library. Main thread.
class RetentionAppState : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // True once the library is open.
    virtual bool libraryIsReady() const = 0;
    // The open library's index; none until it opens.
    virtual std::shared_ptr<core::SessionIndex> sessionIndex() const = 0;
    // Every session record of the open library, page by page, read off the main thread as the
    // transcript cleanup reads them.
    virtual core::RetentionService::SessionRecordsProvider sessionRecordsProvider() const = 0;
    // The folder of session folders.
    virtual QString sessionsDirectory() const = 0;
    // The store the audio limit is read from.
    virtual core::ConfigurationManager &configurationStore() const = 0;
    // One pass of the transcript cleanup under the stored period.
    virtual QCoro::Task<> runTranscriptCleanup() = 0;
    // The locale of the interface language, for dates.
    virtual QLocale currentLocale() const = 0;

Q_SIGNALS:
    void libraryIsReadyChanged();
};

} // namespace orvella
