/*
 * Builds a settings group whose controls drive one LegacyArchiveExportModel and mirror its state.
 * Clicks go into the model as start, cancel or reveal calls; the model answers through its changed
 * signal, and refresh() then redraws the controls from what it reports. The widgets hold no export
 * state of their own. The model sits behind a QPointer and may be null, in which case the section
 * still appears, with its export button disabled.
 */
#include "settings/LegacyArchiveSettingsSection.h"

#include "platform/SymbolImage.h"
#include "protection/LegacyArchiveExportModel.h"
#include "settings/SettingsForm.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace orvella {

// Creates the widgets, then the connections, and calls refresh() last, because refresh() uses
// widget pointers that are first assigned here. The notice row exists only if a notice was given
// and does not change afterwards.
LegacyArchiveSettingsSection::LegacyArchiveSettingsSection(LegacyArchiveExportModel *model,
                                                           std::optional<QString> legacyStorageNotice, QWidget *parent)
    : QGroupBox(tr("Older Libraries", "Settings section for libraries from before version 0.4"), parent)
    , m_model(model)
{
    setObjectName(QStringLiteral("settings-older-libraries"));
    setAccessibleName(title());
    auto *layout = new QVBoxLayout(this);
    layout->setSpacing(8);

    if (legacyStorageNotice) {
        auto *row = new QWidget(this);
        row->setObjectName(QStringLiteral("legacy-storage-notice"));
        auto *rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(0, 0, 0, 0);
        auto *icon = new QLabel(row);
        icon->setPixmap(symbolPixmap(QStringLiteral("externaldrive.badge.exclamationmark"), QColor(255, 149, 0), 18,
                                     devicePixelRatioF()));
        icon->setAccessibleName(QString()); // decorative
        auto *notice = new QLabel(row);
        notice->setObjectName(QStringLiteral("legacy-storage-notice-text"));
        // The text comes from the caller and is shown literally; under Qt's automatic format, text
        // that looks like HTML would be rendered as rich text.
        notice->setTextFormat(Qt::PlainText);
        notice->setText(*legacyStorageNotice);
        notice->setWordWrap(true);
        notice->setAccessibleName(*legacyStorageNotice);
        rowLayout->addWidget(icon, 0, Qt::AlignTop);
        rowLayout->addWidget(notice, 1);
        layout->addWidget(row);
    }

    const QString exportTitle = tr("Export Older Library…", "Export pre-0.4 history to a new portable archive folder");
    m_export = new QPushButton(exportTitle, this);
    m_export->setObjectName(QStringLiteral("legacy-archive-export"));
    m_export->setAccessibleName(exportTitle);
    m_export->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    layout->addWidget(m_export, 0, Qt::AlignLeft);
    layout->addWidget(settingCaption(
        tr("Export files from versions before 0.4 to an unencrypted archive. It may contain transcripts, speaker details, "
           "audio, and voice profiles. Keep the original files and this computer until you have checked the report.",
           "Explains older archive scope, plaintext contents and preservation"),
        QStringLiteral("legacy-archive-explanation"), this));

    auto *progressRow = new QHBoxLayout;
    const QString progressLabel = tr("Exporting Older Library", "Progress label during older library export");
    m_progress = new QProgressBar(this);
    m_progress->setObjectName(QStringLiteral("legacy-archive-progress"));
    m_progress->setAccessibleName(progressLabel);
    // The bar counts in thousandths, the scale refresh() multiplies the fraction by.
    m_progress->setRange(0, 1000);
    m_progress->setFormat(progressLabel);
    m_cancel = new QPushButton(tr("Cancel"), this);
    m_cancel->setObjectName(QStringLiteral("legacy-archive-cancel"));
    m_cancel->setAccessibleName(tr("Cancel"));
    progressRow->addWidget(m_progress, 1);
    progressRow->addWidget(m_cancel);
    layout->addLayout(progressRow);

    m_message = new QLabel(this);
    m_message->setObjectName(QStringLiteral("legacy-archive-result"));
    m_message->setTextFormat(Qt::PlainText);
    m_message->setWordWrap(true);
    layout->addWidget(m_message);
    m_reveal = new QPushButton(tr("Show in File Manager"), this);
    m_reveal->setObjectName(QStringLiteral("legacy-archive-reveal"));
    m_reveal->setAccessibleName(tr("Show in File Manager"));
    layout->addWidget(m_reveal, 0, Qt::AlignLeft);

    // The inner lambda captures nothing and takes the model as a parameter: a coroutine copies its
    // parameters into its frame, but not the captures of its closure, which is a temporary here
    // and gone long before an export ends.
    connect(m_export, &QPushButton::clicked, this, [this] {
        // The export runs on; the button returns at once.
        if (m_model)
            [](QPointer<LegacyArchiveExportModel> model) -> QCoro::Task<> {
                if (!model)
                    co_return;
                auto exporting = model->chooseAndExport();
                co_await std::move(exporting);
            }(m_model);
    });
    connect(m_cancel, &QPushButton::clicked, this, [this] {
        if (m_model)
            m_model->cancel();
    });
    connect(m_reveal, &QPushButton::clicked, this, [this] {
        if (m_model)
            m_model->revealResult();
    });
    if (m_model)
        connect(m_model, &LegacyArchiveExportModel::changed, this, &LegacyArchiveSettingsSection::refresh);
    refresh();
}

// Recomputes the whole section from the model, so it needs no knowledge of what changed. Without a
// model the state counts as idle, which hides the progress row, the message and the reveal button.
void LegacyArchiveSettingsSection::refresh()
{
    using State = LegacyArchiveExportModel::State;
    const bool present = !m_model.isNull();
    const State state = present ? m_model->state() : State::idle;
    const bool running = state == State::exporting || state == State::cancelling;
    m_export->setEnabled(present && !m_model->isBusy());
    m_progress->setVisible(running);
    m_cancel->setVisible(running);
    // While cancelling, the button stays visible but disabled, so a cancel already under way
    // cannot be requested twice.
    m_cancel->setEnabled(state != State::cancelling);
    // The cast drops the remainder: 0.9996 gives 999, not a full bar.
    if (present)
        m_progress->setValue(int(m_model->progress() * 1000));
    const QString message = present ? m_model->message() : QString();
    m_message->setText(message);
    m_message->setAccessibleName(message);
    m_message->setVisible(!message.isEmpty());
    m_reveal->setVisible(present && m_model->resultURL().has_value());
}

} // namespace orvella
