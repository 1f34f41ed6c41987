// The sheets and alerts over the library window, the speaker-identification sheet with its
// bookkeeping, the speaker removal confirmation, and the reload after `sessionDataDidChange`.
#include "library/LibraryView.h"

#include "core/library/LibraryViewModel.h"
#include "library/LibraryAppState.h"
#include "platform/DialogPresenter.h"
#include "platform/Logger.h"
#include "platform/OrvellaError.h"

#include <QCoreApplication>
#include <QDialog>
#include <QTimer>
#include <QWindow>
#include <QVBoxLayout>

#include <algorithm>
#include <optional>

namespace orvella {

namespace Coordinator = LibrarySpeakerAttributionCoordinator;

namespace {
const Logger &log()
{
    static const Logger logger(QStringLiteral("LibraryView"));
    return logger;
}

// Keeps a sheet at least as tall as its content needs at its width, wrapped texts included
// (Qt's minimum size of a layout leaves the wrapping out), growing it when its content changes.
class SheetFitter : public QObject
{
public:
    explicit SheetFitter(QDialog *sheet)
        : QObject(sheet)
        , m_sheet(sheet)
    {
        sheet->installEventFilter(this);
        m_askAgain.setSingleShot(true);
        m_askAgain.setInterval(std::chrono::milliseconds(250));
        connect(&m_askAgain, &QTimer::timeout, this, &SheetFitter::askForTheSizeAgain);
    }

    bool eventFilter(QObject *, QEvent *event) override
    {
        // After the layout has taken the request. A resize below the minimum is the window
        // manager answering an earlier request late (as a busy desktop does): the sheet
        // is grown again, or its buttons would stay cut off.
        const bool belowMinimum = event->type() == QEvent::Resize
            && (m_sheet->height() < m_sheet->minimumHeight() || m_sheet->width() < m_sheet->minimumWidth());
        // A resize the program made (the sheet's own content sizing it) is the size to keep
        // asking for; one from the window system may be that answer, or a late answer to an
        // earlier request.
        if (event->type() == QEvent::Resize && !event->spontaneous()) {
            m_requested = m_sheet->size();
            m_timesAskedAgain = 0;
        }
        if (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Show || belowMinimum)
            QMetaObject::invokeMethod(this, &SheetFitter::fit, Qt::QueuedConnection);
        else if (event->type() == QEvent::Resize)
            m_askAgain.start();
        return false;
    }

private:
    void fit()
    {
        applyMinimum();
        // On a busy desktop the window manager can answer resize requests out of turn or not
        // at all, and the window system never says so; a layout can also be measured while
        // its content is still being filled. Once the content has settled and the window
        // manager has had time to answer, the sheet is measured and its size asked for again
        // (the same size again changes nothing where it was granted).
        m_askAgain.start();
    }

    void applyMinimum()
    {
        QLayout *layout = m_sheet->layout();
        if (!layout)
            return;
        const QSize minimum = layout->totalMinimumSize();
        int height = minimum.height();
        if (layout->hasHeightForWidth())
            height = std::max(height, layout->totalHeightForWidth(std::max(m_sheet->width(), minimum.width())));
        // What the content's own layout placed below the sheet's edge: its measure can lag
        // behind a change of its texts while the box layout already places them.
        for (QWidget *content : m_sheet->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
            if (!content->isVisible() || content->isWindow())
                continue;
            const QRect children = content->childrenRect();
            if (children.isEmpty())
                continue;
            const QLayout *contentLayout = content->layout();
            const int bottomMargin = contentLayout ? contentLayout->contentsMargins().bottom() : 0;
            height = std::max(height, content->y() + children.bottom() + 1 + bottomMargin);
        }
        const QSize needed(minimum.width(), height);
        if (m_sheet->minimumSize() != needed) {
            m_regrowths = 0;
            m_timesAskedAgain = 0;
            // Qt grows a sheet smaller than its new minimum to that minimum: that is not a size
            // the content asked for, and the one it did ask for stays the one to keep.
            const std::optional<QSize> asked = m_requested;
            m_sheet->setMinimumSize(needed);
            m_requested = asked;
        }
        // A window manager that keeps refusing the size is not asked forever.
        const QSize size = m_sheet->size();
        if ((size.width() < needed.width() || size.height() < needed.height()) && m_regrowths < 3) {
            ++m_regrowths;
            // Grown back to at least what was last asked for and not yet granted: the size the
            // window system reported may be a late answer to an earlier, smaller request.
            m_sheet->resize((m_requested ? *m_requested : size).expandedTo(needed));
        }
    }

    void askForTheSizeAgain()
    {
        QWindow *window = m_sheet->windowHandle();
        // Granted, and no answer came for a while since: from now on a resize is the user's.
        // (The window manager may answer earlier requests after the last one, so a grant seen
        // in passing is not yet the end.)
        if (m_requested && m_sheet->size() == *m_requested)
            m_requested.reset();
        if (window && m_sheet->isVisible() && m_timesAskedAgain < 3) {
            ++m_timesAskedAgain;
            applyMinimum();
            // A late answer to an earlier request left the sheet at an older size: the size
            // last asked for is asked for again, not the one the window system reported.
            window->resize(m_requested ? m_requested->expandedTo(m_sheet->minimumSize()) : m_sheet->size());
        }
    }

    int m_regrowths = 0;
    int m_timesAskedAgain = 0;
    std::optional<QSize> m_requested;
    QTimer m_askAgain;

    QDialog *m_sheet;
};
} // namespace

// ---- Sheets ---------------------------------------------------------------------------------------

QDialog *LibraryView::presentSheet(QWidget *content, const QString &objectName, std::function<void()> onClosed)
{
    auto *dialog = new QDialog(this);
    dialog->setObjectName(objectName);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    auto *layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(0, 0, 0, 0);
    // Never smaller than its content needs, and grown as the content changes: a sheet moves
    // through states of different heights.
    new SheetFitter(dialog);
    if (content) {
        layout->addWidget(content);
        // The window is named after its content, for the window list and screen readers; a
        // content that only has an accessible name lends that.
        const auto title = [content] {
            return content->windowTitle().isEmpty() ? content->accessibleName() : content->windowTitle();
        };
        dialog->setWindowTitle(title());
        dialog->setAccessibleName(title());
        connect(content, &QWidget::windowTitleChanged, dialog, [dialog, title] {
            dialog->setWindowTitle(title());
            dialog->setAccessibleName(title());
        });
    }
    if (onClosed)
        connect(dialog, &QDialog::finished, this, [onClosed = std::move(onClosed)] { onClosed(); });
    dialog->show();
    return dialog;
}

void LibraryView::refreshModelSheets()
{
    core::LibraryViewModel &model = *m_model;
    auto closer = [](QPointer<QDialog> dialog) {
        return [dialog] {
            if (dialog)
                dialog->close();
        };
    };

    // The session deletion confirmation, while the model asks for it.
    if (model.showDeleteConfirmation() && !m_deleteSheet && m_factories.sessionDeleteConfirmation) {
        auto dismiss = std::make_shared<std::function<void()>>();
        QWidget *content = m_factories.sessionDeleteConfirmation(*this, [dismiss] { (*dismiss)(); });
        m_deleteSheet = presentSheet(content, QStringLiteral("library-session-delete-sheet"), [this] {
            if (m_model->showDeleteConfirmation())
                m_model->setShowDeleteConfirmation(false);
        });
        *dismiss = closer(m_deleteSheet);
    } else if (!model.showDeleteConfirmation() && m_deleteSheet) {
        m_deleteSheet->close();
    }

    // The comment editor of one session; another session replaces the sheet.
    const std::optional<core::LibrarySession> &commented = model.commentEditorSession();
    const QString commentedId = commented ? commented->id : QString();
    if (m_commentSheet && m_commentSheet->property("sessionId").toString() != commentedId) {
        // Closing it writes none back, unless another session's editor is already asked for.
        QPointer<QDialog> old = m_commentSheet;
        m_commentSheet = nullptr;
        old->setProperty("replaced", true);
        old->close();
    }
    if (commented && !m_commentSheet && m_factories.sessionCommentEditor) {
        auto dismiss = std::make_shared<std::function<void()>>();
        QWidget *content = m_factories.sessionCommentEditor(*this, *commented, [dismiss] { (*dismiss)(); });
        QPointer<QDialog> sheet;
        sheet = presentSheet(content, QStringLiteral("library-comment-sheet"), [this, id = commentedId] {
            const std::optional<core::LibrarySession> &current = m_model->commentEditorSession();
            if (current && current->id == id)
                m_model->setCommentEditorSession(std::nullopt);
        });
        sheet->setProperty("sessionId", commentedId);
        m_commentSheet = sheet;
        *dismiss = closer(sheet);
    }

    // The speaker merge.
    if (model.showMergeSheet() && !m_mergeSheet && m_factories.speakerMergeSheet) {
        auto dismiss = std::make_shared<std::function<void()>>();
        QWidget *content = m_factories.speakerMergeSheet(*this, [dismiss] { (*dismiss)(); });
        m_mergeSheet = presentSheet(content, QStringLiteral("library-merge-sheet"), [this] {
            if (m_model->showMergeSheet())
                m_model->setShowMergeSheet(false);
        });
        *dismiss = closer(m_mergeSheet);
    } else if (!model.showMergeSheet() && m_mergeSheet) {
        m_mergeSheet->close();
    }
}

// ---- Speaker identification -------------------------------------------------------------------------

void LibraryView::speakerIdentificationDidChange()
{
    if (!m_appState)
        return;
    const bool available = m_appState->hasSpeakerIdentification();
    // C3: the presentation's route revision.
    const std::optional<quint64> revision =
        available ? std::optional<quint64>(m_appState->speakerAttributionPresentation().routeRevision) : std::nullopt;
    if (revision != m_lastAttributionRevision) {
        m_lastAttributionRevision = revision;
        if (m_hasAppeared)
            applyAttributionRoute();
    }
    // The preparation error is mirrored into the model's analysis error (changes only).
    const std::optional<QString> prepareError = available ? m_appState->speakerAttributionPrepareError() : std::nullopt;
    if (prepareError != m_lastPrepareError) {
        m_lastPrepareError = prepareError;
        m_model->setDiarizationError(prepareError);
    }
    refreshAttributionSheet();
    presentAnalysisWarningIfNeeded();
    refreshActivityViews();
}

void LibraryView::refreshAttributionSheet()
{
    const bool available = m_appState && m_appState->hasSpeakerIdentification() && m_factories.speakerAttributionSheet;
    core::SpeakerAttributionPresentation presentation;
    if (available)
        presentation = m_appState->speakerAttributionPresentation();
    const bool presented = available && presentation.sessionID && presentation.isPresented && presentation.bundle;
    if (!available && m_appState && m_appState->hasSpeakerIdentification() && m_hasAppeared) {
        // No sheet content in this build: the request's route has shown the session, and the
        // presentation is let go so that nothing waits for a sheet that never opens (the
        // session stays on the pending list).
        const core::SpeakerAttributionPresentation shown = m_appState->speakerAttributionPresentation();
        if (shown.sessionID && shown.isPresented)
            m_appState->setSpeakerAttributionPresentation(shown.dismissing(*shown.sessionID));
    }
    if (!presented) {
        if (m_attributionSheet)
            m_attributionSheet->close();
        return;
    }
    const quint64 requestRevision = m_appState->speakerAttributionRequestRevision();
    if (m_attributionSheet && m_attributionSheetRevision == requestRevision)
        return;

    // The content's identity is the request revision: a new request builds a new content.
    m_attributionSheetSessionId = *presentation.sessionID;
    m_attributionSheetRevision = requestRevision;
    const core::SessionSpeakerBundle bundle = *presentation.bundle;
    QPointer<LibraryView> self(this);
    LibrarySpeakerAttributionSheetInputs inputs;
    inputs.bundle = bundle;
    inputs.requestRevision = requestRevision;
    inputs.rerunAnalysis = [self, sessionId = bundle.sessionId, requestRevision] {
        if (!self || !self->m_appState)
            return;
        std::optional<Coordinator::DeferredReanalysis> deferred =
            Coordinator::deferReanalysis(sessionId, requestRevision, *self->m_appState);
        // Dismissing the presentation may close the sheet at once, before the re-analysis was
        // kept: then it runs now, as the closed sheet would have run it.
        if (self && self->m_attributionSheet)
            self->m_pendingSpeakerReanalysis = std::move(deferred);
        else if (self && self->m_appState)
            Coordinator::finishDismissal(deferred, *self->m_appState);
    };
    inputs.dismiss = [self, sessionId = bundle.sessionId, requestRevision] {
        if (!self || !self->m_appState)
            return;
        LibraryAppState &state = *self->m_appState;
        if (requestRevision == state.speakerAttributionRequestRevision())
            state.setSpeakerAttributionPresentation(state.speakerAttributionPresentation().dismissing(sessionId));
    };
    QWidget *content = m_factories.speakerAttributionSheet(*this, inputs);
    if (m_attributionSheet) {
        if (m_attributionContent)
            delete m_attributionContent.data();
        if (content)
            m_attributionSheet->layout()->addWidget(content);
    } else {
        m_attributionSheet = presentSheet(content, QStringLiteral("library-speaker-attribution-sheet"),
                                          [this] { attributionSheetDidClose(); });
    }
    m_attributionContent = content;

    // The content came on screen: the focus leaves the columns, to come back afterwards.
    const core::SpeakerAttributionPresentation now = m_appState->speakerAttributionPresentation();
    if (requestRevision == m_appState->speakerAttributionRequestRevision() && now.isPresented && now.bundle
        && now.bundle->sessionId == bundle.sessionId) {
        setFocusedFieldState(std::nullopt);
        m_speakerAttributionFocusReturn = Coordinator::FocusReturn{bundle.sessionId, requestRevision};
    } else {
        m_speakerAttributionFocusReturn.reset();
    }
}

void LibraryView::attributionSheetDidClose()
{
    m_attributionSheet = nullptr;
    m_attributionContent = nullptr;
    if (!m_appState) {
        m_pendingSpeakerReanalysis.reset();
        m_speakerAttributionFocusReturn.reset();
        return;
    }
    LibraryAppState &state = *m_appState;
    // Closed by the user: the presentation binding writes false, for its own request only.
    if (m_attributionSheetRevision == state.speakerAttributionRequestRevision()
        && state.speakerAttributionPresentation().isPresented)
        state.setSpeakerAttributionPresentation(state.speakerAttributionPresentation().dismissing(m_attributionSheetSessionId));

    std::optional<QString> shownSession;
    if (m_libraryReady && pane() == core::LibraryWorkspacePane::sessions)
        shownSession = m_model->primarySessionId();
    std::optional<Coordinator::DeferredReanalysis> deferred = std::exchange(m_pendingSpeakerReanalysis, std::nullopt);
    const std::optional<Coordinator::FocusReturn> focusReturn = std::exchange(m_speakerAttributionFocusReturn, std::nullopt);
    Coordinator::finishDismissal(deferred, state);
    if (focusReturn && shownSession && *shownSession == focusReturn->sessionID
        && focusReturn->requestRevision == state.speakerAttributionRequestRevision()) {
        const core::SpeakerAttributionPresentation presentation = state.speakerAttributionPresentation();
        if (presentation.sessionID && *presentation.sessionID == focusReturn->sessionID && !presentation.isPresented
            && !state.isPreparingSpeakerAttribution())
            setFocusedField(LibraryFocusField::content);
    }
    m_pendingSpeakerReanalysis = deferred;
}

// ---- Alerts --------------------------------------------------------------------------------------------

void LibraryView::presentLibraryErrorIfNeeded()
{
    if (!m_model->errorMessage() || m_errorAlertShowing || !m_dialogs)
        return;
    runLibraryErrorAlert();
}

QCoro::Task<> LibraryView::runLibraryErrorAlert()
{
    QPointer<LibraryView> self(this);
    m_errorAlertShowing = true;
    while (self && m_model->errorMessage()) {
        const QString message = *m_model->errorMessage();
        const QString title = m_model->errorTitle().value_or(
            QCoreApplication::translate("LibraryView", "Library Error", "Title for Library error alert"));
        auto asking = m_dialogs->alert(window(), title, message,
                                       {QCoreApplication::translate("LibraryView", "OK", "Dismiss Library error alert")});
        co_await std::move(asking);
        if (!self)
            co_return;
        // "OK" clears the error it showed; a newer error is shown in turn.
        if (m_model->errorMessage() == message)
            m_model->setErrorMessage(std::nullopt);
    }
    if (self)
        m_errorAlertShowing = false;
}

void LibraryView::presentAnalysisWarningIfNeeded()
{
    if (!m_appState || !m_appState->hasSpeakerIdentification() || m_warningAlertShowing || !m_dialogs)
        return;
    const std::optional<QUuid> warning = m_appState->speakerAnalysisWarningId();
    // Shown only while the warning exists and the state says it is on screen.
    if (!warning || !m_appState->speakerAnalysisWarningPresented())
        return;
    runAnalysisWarningAlert(*warning);
}

QCoro::Task<> LibraryView::runAnalysisWarningAlert(QUuid warningId)
{
    QPointer<LibraryView> self(this);
    m_warningAlertShowing = true;
    auto asking = m_dialogs->alert(
        window(), QCoreApplication::translate("LibraryView", "Analyze Compressed Audio?"),
        QCoreApplication::translate("LibraryView", "This recording has been compressed. Speaker analysis may be less accurate than with "
                                                   "the original audio. Your saved analysis and speaker assignments stay unchanged "
                                                   "until you save the new results."),
        {QCoreApplication::translate("LibraryView", "Run Analysis"), QCoreApplication::translate("LibraryView", "Cancel")});
    const int answer = co_await std::move(asking);
    if (!self)
        co_return;
    m_warningAlertShowing = false;
    if (!m_appState)
        co_return;
    if (answer == 0)
        m_appState->respondToSpeakerAnalysisWarning(warningId, true);
    else if (answer == 1)
        m_appState->respondToSpeakerAnalysisWarning(warningId, false);
    // The alert is gone: the presentation binding writes false for the warning it showed.
    if (m_appState)
        m_appState->setSpeakerAnalysisWarningPresented(false, warningId);
}

// ---- Speaker removal ------------------------------------------------------------------------------------

void LibraryView::confirmDeleteForCurrentSection()
{
    if (m_model->selectedSection() != core::LibrarySection::speakers) {
        m_model->confirmDeleteSelectedSessions();
        return;
    }
    if (m_model->selectedSpeakerIds().isEmpty())
        return;
    m_speakerIdsPendingRemoval = m_model->selectedSpeakerIds();
    if (!m_removeConfirmationShowing)
        runSpeakerRemoveConfirmation();
}

QString LibraryView::speakerRemoveConfirmationTitle() const
{
    if (m_speakerIdsPendingRemoval.size() == 1) {
        for (const core::StoredSpeaker &speaker : m_model->speakers()) {
            if (m_speakerIdsPendingRemoval.contains(speaker.id))
                return QCoreApplication::translate("LibraryView", "Remove %1?", "Confirmation title for removing a single speaker")
                    .arg(speaker.name);
        }
    }
    return QCoreApplication::translate("LibraryView", "Remove %1 Speakers?", "Confirmation title for removing multiple speakers")
        .arg(m_speakerIdsPendingRemoval.size());
}

QCoro::Task<> LibraryView::runSpeakerRemoveConfirmation()
{
    if (!m_dialogs)
        co_return;
    QPointer<LibraryView> self(this);
    m_removeConfirmationShowing = true;
    const qsizetype count = m_speakerIdsPendingRemoval.size();
    const QString confirm = count == 1 ? QCoreApplication::translate("LibraryView", "Remove Speaker", "Confirm remove single speaker")
                                       : QCoreApplication::translate("LibraryView", "Remove %1 Speakers", "Confirm remove multiple speakers")
                                             .arg(count);
    auto asking = m_dialogs->destructiveAlert(window(), speakerRemoveConfirmationTitle(),
                                   QCoreApplication::translate("LibraryView",
                                                               "This will remove the speaker from your list and delete their voice "
                                                               "model. They can be re-enrolled later if they appear again.",
                                                               "Confirmation message for removing speakers"),
                                   {confirm, QCoreApplication::translate("LibraryView", "Cancel", "Cancel button")});
    const int answer = co_await std::move(asking);
    if (!self)
        co_return;
    m_removeConfirmationShowing = false;
    if (answer == 0) {
        auto removing = removeSelectedSpeakers();
        co_await std::move(removing);
    } else {
        m_speakerIdsPendingRemoval.clear();
    }
}

QCoro::Task<> LibraryView::removeSelectedSpeakers()
{
    QPointer<LibraryView> self(this);
    const QSet<QUuid> pending = std::exchange(m_speakerIdsPendingRemoval, {});
    // In the list's order, so that what the user sees first is tried first.
    QList<QUuid> ids;
    for (const core::StoredSpeaker &speaker : m_model->speakers()) {
        if (pending.contains(speaker.id))
            ids.append(speaker.id);
    }
    for (const QUuid &id : pending) {
        if (!ids.contains(id))
            ids.append(id);
    }
    for (const QUuid &id : std::as_const(ids)) {
        std::exception_ptr failure;
        try {
            auto removing = m_model->removeSpeaker(id);
            co_await std::move(removing);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self)
            co_return;
        // The next speaker is still removed; the last failure's text is shown.
        if (failure)
            m_model->setErrorMessage(errorDescription(failure));
    }
}

// ---- Reload on sessionDataDidChange ----------------------------------------------------------------------

void LibraryView::sessionDataDidChange()
{
    if (!m_libraryReady)
        return;
    // Posts that arrive while a reload runs make one more reload, not one each.
    if (m_reloadRunning) {
        m_reloadPending = true;
        return;
    }
    runReload();
}

QCoro::Task<> LibraryView::runReload()
{
    QPointer<LibraryView> self(this);
    const CancellationToken token = m_reloadTask.token();
    m_reloadRunning = true;
    do {
        m_reloadPending = false;
        if (!m_appState) {
            auto loading = m_model->loadData();
            co_await std::move(loading);
        } else if (m_appState->libraryIsReady()) {
            if (std::shared_ptr<core::SessionIndex> index = m_appState->sessionIndex()) {
                auto updating = m_model->updateV2Dependencies(m_appState->sessionKeyProvider(), index, m_appState->gdprService());
                co_await std::move(updating);
                if (!self || token.isCancelled())
                    co_return;
            }
            if (m_appState && m_appState->libraryIsReady()) {
                auto loading = m_model->loadData();
                co_await std::move(loading);
            }
        }
        if (!self || token.isCancelled())
            co_return;
    } while (m_reloadPending && m_libraryReady);
    m_reloadRunning = false;
    log().debug(QStringLiteral("Library reloaded after a change of its sessions"));
    emit reloadFinished();
}

} // namespace orvella
