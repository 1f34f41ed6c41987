#include "app/AppState.h"

#include "core/library/LegacyHistoryArchive.h"
#include "platform/DialogPresenter.h"
#include "protection/LegacyArchiveExportModel.h"

#include <QApplication>
#include <QDir>
#include <QPointer>

namespace orvella {

void AppState::setupLegacyStorage()
{
    // The export asks through the application's dialogs once it has them; before that (and in
    // a state without an application object) through its own panels.
    QPointer<AppState> self(this);
    auto chooseSources = [self](LegacyArchiveExportModel::OpenPanelConfiguration configuration)
        -> QCoro::Task<std::optional<QStringList>> {
        if (!self || !self->m_legacyArchiveDialogs) {
            auto panel = LegacyArchiveExportModel::chooseSourcesWithPanel(std::move(configuration));
            co_return co_await std::move(panel);
        }
        // Several folders at once, and none made in the panel: the sources already exist.
        auto choosing = self->m_legacyArchiveDialogs->openFolders(QApplication::activeWindow(), configuration.title,
                                                                  configuration.message, configuration.directory);
        const QStringList folders = co_await std::move(choosing);
        if (folders.isEmpty())
            co_return std::nullopt;
        co_return folders;
    };
    auto chooseDestination = [self](LegacyArchiveExportModel::SavePanelConfiguration configuration)
        -> QCoro::Task<std::optional<QString>> {
        if (!self || !self->m_legacyArchiveDialogs) {
            auto panel = LegacyArchiveExportModel::chooseDestinationWithPanel(std::move(configuration));
            co_return co_await std::move(panel);
        }
        const QString suggested = QDir::home().filePath(configuration.nameFieldStringValue);
        auto saving = self->m_legacyArchiveDialogs->saveFile(QApplication::activeWindow(), configuration.title, suggested, {},
                                                             configuration.message);
        co_return co_await std::move(saving);
    };
    m_legacyArchiveExport = new LegacyArchiveExportModel(core::LegacyHistoryArchive(), std::move(chooseSources),
                                                         std::move(chooseDestination), {}, {}, this);
    updateLegacyStorageNotice();
}

void AppState::setLegacyArchiveDialogPresenter(DialogPresenter *presenter) { m_legacyArchiveDialogs = presenter; }

void AppState::updateLegacyStorageNotice()
{
    std::optional<QString> notice;
    if (core::LegacyHistoryArchive::hasLegacyData()) {
        // The path is put in whole; it is never read as a format.
        notice = tr("An older library folder was found at %1.", "Notice about an older library folder")
                     .replace(QLatin1String("%1"), QDir::toNativeSeparators(core::LegacyHistoryArchive::legacyData()));
    }
    if (notice == m_legacyStorageNotice)
        return;
    m_legacyStorageNotice = notice;
    emit legacyStorageNoticeChanged();
}

} // namespace orvella
