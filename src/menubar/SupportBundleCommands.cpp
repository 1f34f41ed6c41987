/*
 * Provides two menu actions that save an encrypted diagnostics file, one of which also prepares a
 * support email. Both run the same coroutine: confirm, choose a destination, collect the report,
 * write it, reveal the file, and for a submission open a draft. Dialogs, exporter, file manager
 * and URL opening are reached through a platform structure whose gaps the constructor fills with
 * defaults. An exporting flag admits one run at a time and is cleared however the run ends. As the
 * object may be destroyed during an await, the flow tests a guarded pointer before touching
 * members again.
 */
#include "menubar/SupportBundleCommands.h"

#include "BuildConfig.h"
#include "menubar/FeedbackComposer.h"
#include "menubar/SupportDiagnosticsEmail.h"
#include "os/FileManagerReveal.h"
#include "platform/AppRuntimeIdentity.h"
#include "platform/DialogPresenter.h"
#include "platform/Logger.h"

#include <QAction>
#include <QDesktopServices>
#include <QDir>
#include <QStandardPaths>

namespace orvella {

// Only the dialogs have no default, so the caller must supply them; the assertion checks this in
// debug builds. Every other empty hook or value is replaced here, so later code calls them without
// testing, apart from the dialog parent and the security history reader, which stay optional.
SupportBundleCommands::SupportBundleCommands(Platform platform, QObject *parent)
    : QObject(parent)
    , m_platform(std::move(platform))
{
    Q_ASSERT(m_platform.dialogs);
    if (!m_platform.revealInFileManager)
        m_platform.revealInFileManager = [](const QString &path) { os::revealInFileManager(path); };
    if (!m_platform.openUrl)
        m_platform.openUrl = [](const QUrl &url) { return QDesktopServices::openUrl(url); };
    if (!m_platform.makeExporter)
        m_platform.makeExporter = [] { return std::make_unique<core::SupportBundleExporter>(); };
    // Points to the shared instance without owning it, so a caller that passes its own must keep
    // it alive as long as this object.
    if (!m_platform.diagnostics)
        m_platform.diagnostics = &core::SupportDiagnostics::shared();
    if (m_platform.supportEmail.isEmpty())
        m_platform.supportEmail = QStringLiteral(ORVELLA_SUPPORT_EMAIL);
    if (m_platform.saveFolder.isEmpty())
        m_platform.saveFolder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);

    m_submitAction = new QAction(tr("Submit Diagnostics…", "Help menu: prepare a support email"), this);
    m_submitAction->setObjectName(QStringLiteral("help-submit-diagnostics"));
    // Both actions lead to one coroutine, and the flag only decides whether an email draft follows
    // the export. The returned task is dropped, as a QCoro task runs on without its handle.
    connect(m_submitAction, &QAction::triggered, this, [this] { presentExport(true); });
    m_exportAction = new QAction(tr("Export Diagnostics…", "Help menu: save encrypted support diagnostics"), this);
    m_exportAction->setObjectName(QStringLiteral("help-export-diagnostics"));
    connect(m_exportAction, &QAction::triggered, this, [this] { presentExport(false); });

    // A build without the support key cannot make a bundle: the items are not offered (a menu
    // shows no reason for a grey item); choosing one anyway, by its shortcut, explains it.
    const std::unique_ptr<core::SupportBundleExporter> exporter = m_platform.makeExporter();
    // This exporter serves only to test availability and is discarded; each run makes its own and
    // tests again.
    if (!exporter || !exporter->isAvailable()) {
        for (QAction *action : {m_submitAction, m_exportAction})
            action->setVisible(false);
    }
}

QString SupportBundleCommands::unavailableText()
{
    return tr("Encrypted diagnostics are not available in this build.", "Support export unavailable without the support key");
}

QString SupportBundleCommands::confirmationText()
{
    return tr("Includes app and system versions, security-history status, log counts, and timing checks for up to eight "
              "recently opened sessions. No transcript text, audio, names, session dates, file paths, or keys are "
              "included. Open the affected session first, even if it shows an error. The file is encrypted for Orvella "
              "support. Nothing is sent automatically.",
              "Explains support bundle contents, privacy, preparation and local-only export");
}

// Extends the plain confirmation with what happens after saving. The address is inserted between
// two separately translated pieces, so their surrounding spaces and punctuation belong to the
// translated strings.
QString SupportBundleCommands::submitConfirmationText(const QString &supportEmail)
{
    return confirmationText() + QStringLiteral("\n\n")
           + tr("After saving, your default email handler will open a draft to ",
                "Default email handler includes browser mail; attachment is manual")
           + supportEmail
           + tr(". Attach the encrypted file shown in the file manager, describe the problem, and review the email before "
                "sending.",
                "Default email handler includes browser mail; attachment is manual");
}

QString SupportBundleCommands::emailSubject() { return tr("Orvella diagnostics", "Support email subject"); }

QString SupportBundleCommands::emailBody()
{
    return tr("What happened:\n\nWhat I expected:\n\nSteps to reproduce:\n\nPlease attach the encrypted diagnostics file "
              "before sending.",
              "Editable support email template; never contains diagnostics or paths");
}

void SupportBundleCommands::setExporting(bool exporting)
{
    // Returns early on an unchanged value, so the signal is emitted only on real transitions.
    if (m_isExporting == exporting)
        return;
    m_isExporting = exporting;
    // Both actions are disabled together because they share the one flow; an export also blocks a
    // submission.
    m_submitAction->setEnabled(!exporting);
    m_exportAction->setEnabled(!exporting);
    emit isExportingChanged(exporting);
}

QWidget *SupportBundleCommands::dialogParent() const
{
    // Asked anew for each dialog, so the parent is whichever window the hook names at that moment.
    // Without a hook the dialogs get a null parent.
    return m_platform.dialogParent ? m_platform.dialogParent() : nullptr;
}

QCoro::Task<> SupportBundleCommands::presentExport(bool submit)
{
    // There is no suspension between this test and setting the flag, so a second trigger on the
    // same thread cannot slip in between.
    if (m_isExporting)
        co_return;
    setExporting(true);
    QPointer<SupportBundleCommands> self(this);
    // Every way out of the flow ends the exporting state.
    struct Reset
    {
        // Lives in the coroutine frame, so its destructor runs on every return and also when an
        // exception leaves the coroutine. The guarded pointer makes it do nothing if the commands
        // object was destroyed in the meantime.
        QPointer<SupportBundleCommands> commands;
        ~Reset()
        {
            if (commands)
                commands->setExporting(false);
        }
    } reset{self};

    // Copied into the coroutine frame so that the steps below work with the same presenter and
    // address throughout the run.
    DialogPresenter *dialogs = m_platform.dialogs;
    const QString supportEmail = m_platform.supportEmail;
    const QString okButton = tr("OK", "Default alert button");

    // Held by the frame for the whole run, which keeps the exporter alive while its writing task
    // is awaited.
    std::unique_ptr<core::SupportBundleExporter> exporter = m_platform.makeExporter();
    if (!exporter || !exporter->isAvailable()) {
        // A build without the support key cannot make a file support could open.
        auto unavailable = dialogs->alert(dialogParent(), tr("Could Not Export Diagnostics", "Support bundle export failed title"),
                                          unavailableText(), {okButton});
        co_await std::move(unavailable);
        co_return;
    }

    const QString title = submit ? tr("Submit Diagnostics…", "Prepare a support email")
                                 : tr("Export Diagnostics…", "Support export confirmation title");
    const QString text = submit ? submitConfirmationText(supportEmail) : confirmationText();
    auto confirmation = dialogs->alert(dialogParent(), title, text,
                                       {tr("Export", "Confirm support bundle export"), tr("Cancel", "Cancel support bundle export")});
    const int answer = co_await std::move(confirmation);
    // The answer is the index of the button, and Export is first in the list: 0 continues,
    // anything else ends the run. The pointer is tested as well because the next lines read
    // members.
    if (!self || answer != 0)
        co_return;

    const QString suggested = QDir(m_platform.saveFolder).filePath(proposedFileName());
    auto panel = dialogs->saveFile(dialogParent(), tr("Export Diagnostics…", "Support bundle save panel title"), suggested,
                                   {tr("Encrypted diagnostics (*.pgp)", "Support bundle file type")});
    const std::optional<QString> destination = co_await std::move(panel);
    // A missing or an empty path both mean that no destination was chosen, so the run ends without
    // a message.
    if (!self || !destination || destination->isEmpty())
        co_return;

    if (m_platform.securityHistoryStatus) {
        auto reading = m_platform.securityHistoryStatus();
        const QString status = co_await std::move(reading);
        if (!self)
            co_return;
        // Stored before the snapshot below is taken, so the order of these two steps must stay.
        // Without a reader, the diagnostics keep whatever status they had.
        m_platform.diagnostics->setSecurityHistoryStatus(status);
    }
    // Built only after confirmation and choice of file, so the snapshot dates from the export and
    // not from the menu click.
    const core::SupportBundleReport report(applicationVersionString(), applicationBuildString(),
                                           m_platform.diagnostics->snapshot());
    // Carries the outcome out of the try block, because C++ does not allow co_await inside a catch
    // handler and the failure dialog has to be awaited.
    bool exported = false;
    try {
        auto writing = exporter->exportReport(report, *destination);
        co_await std::move(writing);
        exported = true;
    } catch (const std::exception &) {
        // Only a fixed line: the error could name the path.
        const Logger logger(QString::fromLatin1(kDiagnosticsLoggerSubsystem), QStringLiteral("SupportBundle"));
        logger.error(QStringLiteral("Support bundle export failed"));
    }
    // If the object went away during the write, the run ends silently, even when the file was
    // written.
    if (!self)
        co_return;
    if (!exported) {
        auto failure = dialogs->alert(dialogParent(), tr("Could Not Export Diagnostics", "Support bundle export failed title"),
                                      tr("The encrypted diagnostics file could not be saved. Please try again.",
                                         "Support export failure without revealing internal paths or errors"),
                                      {okButton});
        co_await std::move(failure);
        co_return;
    }

    // Done for both actions and before any draft opens, so the file to attach is already on
    // display when the email appears.
    m_platform.revealInFileManager(*destination);
    if (!submit)
        co_return;
    // The draft receives only the fixed subject, the template body and the address. The file's
    // path is not passed on, which is why the body asks the user to attach it.
    const std::optional<QUrl> mail = SupportDiagnosticsEmail::draftURL(emailSubject(), emailBody(), supportEmail);
    // The run ends here when the draft opened. If no URL could be built or the opener reports
    // failure, the dialog below gives the address so the user can write the email by hand; the
    // saved file is unaffected.
    if (mail && m_platform.openUrl(*mail))
        co_return;
    auto manual = dialogs->alert(dialogParent(), tr("Could Not Open Email", "Default mail handler failed"),
                                 tr("Your encrypted diagnostics file is saved and shown in the file manager. Attach it to an "
                                    "email to ",
                                    "Manual email fallback; the saved bundle remains available")
                                     + supportEmail + QStringLiteral("."),
                                 {okButton});
    co_await std::move(manual);
}

} // namespace orvella
