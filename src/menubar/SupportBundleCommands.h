#pragma once

#include "core/support/SupportBundleExporter.h"
#include "core/support/SupportDiagnostics.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QUrl>

#include <functional>
#include <memory>

class QAction;
class QWidget;

namespace orvella {

class DialogPresenter;

// The Help menu's "Submit Diagnostics…" and "Export Diagnostics…": an encrypted
// diagnostics file saved where the user chooses and shown in the file manager; the first also
// opens a prepared support e-mail to which the user attaches the file.
class SupportBundleCommands : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool isExporting READ isExporting NOTIFY isExportingChanged)
public:
    struct Platform
    {
        DialogPresenter *dialogs = nullptr;                         // required
        std::function<QWidget *()> dialogParent;                    // empty: no parent
        std::function<void(const QString &)> revealInFileManager;   // empty: the desktop's file manager
        std::function<bool(const QUrl &)> openUrl;                  // empty: the desktop's default handler
        std::function<std::unique_ptr<core::SupportBundleExporter>()> makeExporter; // empty: the build's key
        core::SupportDiagnostics *diagnostics = nullptr;            // null: the shared collector
        QString supportEmail;                                       // empty: the build's address
        QString saveFolder;                                         // empty: the documents folder
        // Whether the security history can be read, in a few words; taken into the snapshot.
        std::function<QCoro::Task<QString>()> securityHistoryStatus;
    };

    explicit SupportBundleCommands(Platform platform, QObject *parent = nullptr);

    bool isExporting() const { return m_isExporting; }
    QAction *submitAction() const { return m_submitAction; }
    QAction *exportAction() const { return m_exportAction; }

    // One flow; returns at once while another runs.
    QCoro::Task<> presentExport(bool submit);

    static QString proposedFileName() { return QStringLiteral("Orvella-diagnostics.pgp"); }
    static QString confirmationText();
    static QString submitConfirmationText(const QString &supportEmail);
    static QString emailSubject();
    static QString emailBody();
    // Why the items cannot export in a build without the support key.
    static QString unavailableText();

signals:
    void isExportingChanged(bool exporting);

private:
    void setExporting(bool exporting);
    QWidget *dialogParent() const;

    Platform m_platform;
    bool m_isExporting = false;
    QAction *m_submitAction = nullptr;
    QAction *m_exportAction = nullptr;
};

} // namespace orvella
