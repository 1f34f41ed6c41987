#pragma once

#include <QGroupBox>
#include <QPointer>
#include <QString>

#include <optional>

class QLabel;
class QProgressBar;
class QPushButton;

namespace orvella {

class LegacyArchiveExportModel;

// The "Older Libraries" section: the notice of an older library folder (when given) and the
// export of older libraries into an archive, driven by the application's one export model.
class LegacyArchiveSettingsSection : public QGroupBox
{
    Q_OBJECT
public:
    LegacyArchiveSettingsSection(LegacyArchiveExportModel *model, std::optional<QString> legacyStorageNotice,
                                 QWidget *parent = nullptr);

private:
    void refresh();

    QPointer<LegacyArchiveExportModel> m_model;
    QPushButton *m_export;
    QProgressBar *m_progress;
    QPushButton *m_cancel;
    QLabel *m_message;
    QPushButton *m_reveal;
};

} // namespace orvella
