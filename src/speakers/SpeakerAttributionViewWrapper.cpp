/*
 * Hosts the speaker review in a sheet and stores its outcome. It shows a loading placeholder, and
 * on first display reads the session as the viewer shows it, builds the view model and swaps in
 * the review. When the model reports completion, the result is kept in members and stored; a
 * failed store can be retried from there without saving through the model again. Storing and
 * recording a skip work on a copied context and a weak pointer at most, since the sheet may close
 * while they run. An installer at the end gives the library window a factory for this widget.
 */
#include "speakers/SpeakerAttributionViewWrapper.h"

#include "core/library/LibraryErrors.h"
#include "core/library/SessionIndex.h"
#include "core/library/SpeakerMemoryService.h"
#include "library/LibraryAppState.h"
#include "library/LibrarySpeakerAttributionCoordinator.h"
#include "library/LibraryView.h"
#include "platform/AudioPlaybackProviding.h"
#include "platform/DialogPresenter.h"
#include "platform/NotificationCenter.h"
#include "platform/OrvellaError.h"
#include "platform/SessionServiceProtocol.h"
#include "speakers/SpeakerAttributionLog.h"
#include "speakers/SpeakerAttributionView.h"
#include "speakers/SpeakerAttributionViewModel.h"

#include <QGuiApplication>
#include <QLabel>
#include <QProgressBar>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace orvella {

namespace {

// Shared by the message inside an open sheet and the alert shown once the sheet is gone. The
// translation context is spelled out because a free function has no tr of its own.
QString saveFailureTitle()
{
    return QCoreApplication::translate("SpeakerAttributionSaveCompletion", "Couldn’t finish saving speaker attribution.",
                                       "Alert title for speaker attribution post-save failure");
}

} // namespace

// Builds the placeholder only. Reading the session and making the model wait for the first show
// event.
SpeakerAttributionViewWrapper::SpeakerAttributionViewWrapper(Inputs inputs, QWidget *parent)
    : QWidget(parent)
    , m_inputs(std::move(inputs))
{
    setObjectName(QStringLiteral("speaker-attribution-host"));
    setAccessibleName(tr("Identify Speakers", "Title for speaker attribution window"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_placeholder = new QWidget(this);
    m_placeholder->setObjectName(QStringLiteral("speaker-attribution-loading"));
    m_placeholder->setFixedSize(400, 200);
    auto *loading = new QVBoxLayout(m_placeholder);
    loading->addStretch(1);
    auto *progress = new QProgressBar(m_placeholder);
    progress->setObjectName(QStringLiteral("speaker-attribution-loading-progress"));
    // An equal minimum and maximum makes Qt draw a busy indicator without a percentage.
    progress->setRange(0, 0);
    progress->setAccessibleName(tr("Loading…"));
    loading->addWidget(progress);
    auto *label = new QLabel(tr("Loading…"), m_placeholder);
    label->setObjectName(QStringLiteral("speaker-attribution-loading-label"));
    label->setAccessibleName(label->text());
    label->setAlignment(Qt::AlignCenter);
    loading->addWidget(label);
    loading->addStretch(1);
    m_placeholder->setAccessibleName(label->text());
    layout->addWidget(m_placeholder, 0, Qt::AlignCenter);
}

// Model and view both get this widget as parent, and the model is made first, so leaving them to
// Qt's own child cleanup could destroy the model while the view still refers to it.
SpeakerAttributionViewWrapper::~SpeakerAttributionViewWrapper()
{
    // The sheet goes before the model it shows.
    delete m_view;
    m_view = nullptr;
}

void SpeakerAttributionViewWrapper::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (m_setUpStarted)
        return;
    // Set before the timer fires, so a second show event in between, or a later hide and show,
    // cannot start another setup. The timer is tied to this widget and lapses if the widget is
    // destroyed first.
    m_setUpStarted = true;
    // After the window finished presenting the sheet, as a task started when the content
    // comes on screen.
    QTimer::singleShot(0, this, [this] {
        auto settingUp = setupViewModel();
        Q_UNUSED(settingUp); // holds the host weakly
    });
}

// Gathers by value what storing and skipping need, so that they can finish after this widget is
// gone. m_replacement is filled in by setupViewModel, so the context is complete only after setup.
SpeakerAttributionViewWrapper::Context SpeakerAttributionViewWrapper::context() const
{
    Context context;
    context.sessionId = m_inputs.sheet.bundle.sessionId;
    context.bundle = m_inputs.sheet.bundle;
    context.replacement = m_replacement;
    context.appState = m_inputs.appState;
    context.notificationCenter = m_inputs.notificationCenter;
    context.dialogs = m_inputs.dialogs;
    context.window = m_inputs.window;
    context.dismiss = m_inputs.sheet.dismiss;
    return context;
}

// Reads the names and the lines, builds the model and the view, and replaces the placeholder.
// Whether the sheet is still wanted is asked before the reads and again after them, because the
// library can change while they are suspended; if the answer is no, the sheet is dismissed.
QCoro::Task<> SpeakerAttributionViewWrapper::setupViewModel()
{
    QPointer<SpeakerAttributionViewWrapper> self(this);
    LibraryAppState *state = m_inputs.appState;
    const QString sessionId = m_inputs.sheet.bundle.sessionId;
    if (!state || !LibrarySpeakerAttributionCoordinator::shouldSetUpSheet(sessionId, *state)) {
        if (m_inputs.sheet.dismiss)
            m_inputs.sheet.dismiss();
        co_return;
    }
    const core::SessionSpeakerBundle bundle = m_inputs.sheet.bundle;
    // The revision the preview would replace, as it was when the model was built.
    const std::optional<core::SpeakerAnalysisRevision> replacement = state->speakerAttributionPresentation().replacementRevision;

    // The names and the lines as the viewer shows them. A fresh analysis under preview has
    // voices of its own, which the session's lines were never given to.
    QHash<QUuid, QString> storedNames;
    std::optional<core::SessionSpeakerPresentationSnapshot> shown;
    const std::shared_ptr<core::SpeakerMemoryService> memory = state->speakerMemoryService();
    const std::shared_ptr<SessionServiceProtocol> sessions = state->makeWindowSessionService();
    // Neither read is essential. If the speaker list fails, both inputs stay empty and the
    // snapshot is not fetched; if only the snapshot fails, the names already collected are still
    // used.
    try {
        if (memory && memory->isAttached()) {
            const QList<core::StoredSpeaker> speakers = co_await memory->listSpeakers();
            for (const core::StoredSpeaker &speaker : speakers) {
                // Withdrawn speakers are left out, so their stored names do not reach the review.
                if (!speaker.isWithdrawn)
                    storedNames.insert(speaker.id, speaker.name);
            }
        }
        if (sessions && !replacement)
            shown = co_await sessions->fetchSpeakerPresentationSnapshot(sessionId);
    } catch (...) {
        speakerAttributionLog().error(QStringLiteral("Session %1 could not be read as shown; its speakers are shown as analysed: %2")
                                          .arg(sessionId, errorDescription(std::current_exception())));
    }
    if (!self)
        co_return;
    // Read again from the inputs: the plain pointer taken before the waits may no longer be valid.
    state = m_inputs.appState;
    if (!state || !LibrarySpeakerAttributionCoordinator::shouldSetUpSheet(sessionId, *state)) {
        if (m_inputs.sheet.dismiss)
            m_inputs.sheet.dismiss();
        co_return;
    }
    std::shared_ptr<AudioPlaybackProviding> audio = state->audioPlaybackProvider();
    auto *model = new SpeakerAttributionViewModel(
        core::SessionSpeakerAttribution::asShown(bundle, shown, storedNames, m_inputs.sessionDuration), bundle,
        state->speakerMemoryService(), state->speakerMatchingService(), audio, state->retainsAudio(), m_inputs.previewPlayers, this);
    // Kept as a member so that the context made at completion carries the same revision the
    // preview was opened against.
    m_replacement = replacement;
    if (m_replacement) {
        const QPointer<LibraryAppState> appState(state);
        const core::SpeakerAnalysisRevision replacement = *m_replacement;
        // The captures live in the closure and not in the coroutine's frame, so whoever calls the
        // hook must keep it alive until the task ends; saveAttributions does so with its local
        // copy. The hook holds the library weakly and does not use this widget.
        model->setValidateBeforeSaving([appState, sessionId, replacement]() -> QCoro::Task<> {
            if (!appState)
                throw core::SpeakerAnalysisChangedError();
            const std::shared_ptr<SessionServiceProtocol> store = appState->makeWindowSessionService();
            const core::SpeakerAnalysisRevision current = co_await store->currentSpeakerAnalysisRevision(sessionId);
            // The stored analysis was replaced by another while the user was reviewing. Throwing
            // here stops the save before voices are enrolled and leaves the newer analysis in
            // place.
            if (current != replacement)
                throw core::SpeakerAnalysisChangedError();
        });
    }
    model->setIsAnalysisPreview(m_replacement.has_value());
    // True only for a step from an analysis without compressed audio to one made from it. If both
    // used compressed audio, or nothing is being replaced, it is false.
    model->setReplacesOriginalPCMAnalysis(m_replacement && !m_replacement->analyzedCompressedAudio && bundle.analyzedCompressedAudio);
    model->setOnComplete([self](const core::SpeakerAttributionResult &result) {
        if (self)
            self->complete(result);
    });
    delete m_model;
    m_model = model;

    // No retained audio, no re-analysis.
    std::function<void()> rerun;
    if (audio && audio->hasAudio(sessionId))
        rerun = m_inputs.sheet.rerunAnalysis;
    m_view = new SpeakerAttributionView(m_model, std::move(rerun), m_inputs.dialogs, m_inputs.locale, this);
    // The model has ended its review and would refuse another save, so a retry sends the kept
    // result again. That also avoids enrolling the voices a second time.
    m_view->onRetryStore = [self] {
        if (self)
            self->startStore();
    };
    // After a failed store the review is over; leaving keeps the session pending.
    m_view->onLeave = [self] {
        if (self && self->m_inputs.sheet.dismiss)
            self->m_inputs.sheet.dismiss();
    };
    // Deleting the placeholder takes it out of the layout too, which leaves the place to the view.
    delete m_placeholder;
    m_placeholder = nullptr;
    layout()->addWidget(m_view);
    // Once the cards have their places, and again once those in view are built at their
    // real heights.
    QTimer::singleShot(0, this, [self] {
        if (!self)
            return;
        self->fitSheet();
        QTimer::singleShot(0, self.data(), [self] {
            if (self)
                self->fitSheet();
        });
    });
}

// Resizes and moves the window around this widget. When the widget is its own window there is no
// sheet to fit. The sheet must have a layout.
void SpeakerAttributionViewWrapper::fitSheet()
{
    QWidget *sheet = window();
    if (sheet == this)
        return;
    // The sheet came up around the placeholder: it grows to show the cards, within the
    // screen, over the middle of the library window.
    sheet->layout()->activate();
    const QScreen *screen = sheet->screen() ? sheet->screen() : QGuiApplication::primaryScreen();
    const QRect available = screen ? screen->availableGeometry() : QRect(QPoint(0, 0), sheet->sizeHint());
    // Takes the title bar and borders off the screen space. For a 400x200 window with a 416x239
    // frame, a 1920x1040 area leaves 1904x1001.
    const QSize room = available.size() - (sheet->frameGeometry().size() - sheet->size());
    // The order matters: the hint is cut to the room, then raised to the minimum and the current
    // size, so the sheet never shrinks. A hint of 900x1200 in a room of 1904x1001 gives 900x1001
    // for a smaller sheet.
    const QSize wanted = sheet->sizeHint().boundedTo(room).expandedTo(sheet->minimumSize()).expandedTo(sheet->size());
    QRect placed(QPoint(0, 0), wanted);
    const QWidget *over = sheet->parentWidget() ? sheet->parentWidget()->window() : nullptr;
    placed.moveCenter(over && over->isVisible() ? over->frameGeometry().center() : available.center());
    // QRect's right() is left plus width minus one, hence the + 1: on a 1920 wide area starting at
    // 0, a 900 wide sheet may start at 1020 at most. A 2000 wide sheet would give -80; the max
    // lifts that to 0, because std::clamp needs an upper bound not below the lower one.
    placed.moveLeft(std::clamp(placed.left(), available.left(), std::max(available.left(), available.right() - wanted.width() + 1)));
    placed.moveTop(std::clamp(placed.top(), available.top(), std::max(available.top(), available.bottom() - wanted.height() + 1)));
    sheet->setGeometry(placed);
    sheet->raise();
    sheet->activateWindow();
}

// Handles the model's outcome. A completed review leaves the sheet open until store has succeeded,
// while a skip or cancel closes it at once.
void SpeakerAttributionViewWrapper::complete(const core::SpeakerAttributionResult &result)
{
    // Taken before anything else, since dismissing may destroy this widget.
    const Context shared = context();
    if (result.isCompleted()) {
        // Both are kept as members, because a retry after a failed store has to send them again.
        m_result = result.speakers();
        m_unremembered = m_model ? m_model->unrememberedVoiceNames() : QStringList();
        startStore();
        return;
    }
    if (result.isSkipped() && !m_replacement) {
        auto skipping = recordSkip(shared);
        Q_UNUSED(skipping); // outlives the sheet
    }
    // A skipped preview and a cancel store nothing.
    if (shared.dismiss)
        shared.dismiss();
}

// Starts the first store and each retry. It does nothing without a kept result or while a store is
// running, so two stores from one sheet cannot overlap. The previous failure text is cleared
// before the new attempt.
void SpeakerAttributionViewWrapper::startStore()
{
    if (!m_result || (m_view && m_view->isStoring()))
        return;
    if (m_view) {
        m_view->setStoreFailure(std::nullopt);
        m_view->setStoring(true);
    }
    auto storing = store(context(), *m_result, m_unremembered, QPointer<SpeakerAttributionViewWrapper>(this));
    Q_UNUSED(storing); // outlives the sheet if the window closes it meanwhile
}

// Writes the attributions and then tells the application. The parameters are values held in the
// coroutine's frame, and the widget is reached only through host, which turns null when the sheet
// is destroyed.
QCoro::Task<> SpeakerAttributionViewWrapper::store(Context context, QList<core::AttributedSpeaker> speakers,
                                                    QStringList unremembered, QPointer<SpeakerAttributionViewWrapper> host)
{
    std::exception_ptr failure;
    try {
        // A closed library is reported by throwing, so that it takes the same path as a failed
        // write.
        if (!context.appState)
            throw core::SessionServiceError(QStringLiteral("The library is closed."));
        const std::shared_ptr<SessionServiceProtocol> sessions = context.appState->makeWindowSessionService();
        if (!sessions)
            throw core::LibraryNotOpenError();
        bool stored = false;
        // A previewed analysis is stored together with its bundle and the revision it is meant to
        // replace; otherwise the session's existing analysis only receives the names.
        if (context.replacement)
            stored = co_await sessions->saveReanalyzedSpeakerAttributions(context.bundle, *context.replacement, speakers);
        else
            stored = co_await sessions->saveSpeakerAttributions(context.sessionId, speakers);
        // The service can also report failure by returning false, which is treated like an
        // exception.
        if (!stored)
            throw core::SessionNotFoundError(context.sessionId);
        // The speaker marked "This is me" is the session's local user, where the session's
        // transcript reads who is at the microphone. Only a stored speaker can be bound.
        for (const core::AttributedSpeaker &speaker : std::as_const(speakers)) {
            // A local user without a stored id is passed over, and then nothing is bound. Binding
            // comes after the save, so if it throws, the attributions are already stored; the
            // whole store still counts as failed, and a retry writes them again.
            if (speaker.isLocalUser && !speaker.isManualAssignment && speaker.knownSpeakerId) {
                co_await sessions->bindLocalUser(context.sessionId, *speaker.knownSpeakerId);
                break;
            }
        }
    } catch (...) {
        // Carried out of the handler because C++ does not allow co_await inside a catch block, and
        // the failure path below may wait for an alert.
        failure = std::current_exception();
    }
    if (failure) {
        const QString description = errorDescription(failure);
        speakerAttributionLog().error(QStringLiteral("Storing the speaker attribution of session ") + context.sessionId
                                      + QStringLiteral(" failed"));
        // Announced on failure too, since the attributions may have been written before the
        // binding failed. No session id is passed in this case.
        if (context.notificationCenter)
            context.notificationCenter->post(NotificationNames::sessionDataDidChange());
        if (host && host->m_view) {
            // The sheet is still open: the names stay, the reason shows, Save Names retries.
            host->m_view->setStoring(false);
            host->m_view->setStoreFailure(saveFailureTitle() + QLatin1Char(' ') + description);
        } else {
            co_await presentSaveErrorAlert(context, description);
        }
        co_return;
    }
    // The change is announced and the session marked before the sheet closes. After dismiss the
    // host may be gone, so from there on only the context is used.
    if (context.notificationCenter)
        context.notificationCenter->post(NotificationNames::sessionDataDidChange(), context.sessionId);
    if (context.appState)
        context.appState->markSessionIdentified(context.sessionId);
    if (host && host->m_view)
        host->m_view->setStoring(false);
    if (context.dismiss)
        context.dismiss();
    // Enrolment failures did not stop the save, so they are reported here, after the names are
    // stored. The alert belongs to the library window because the sheet has been dismissed.
    if (!unremembered.isEmpty() && context.dialogs) {
        const QString title = QCoreApplication::translate("SpeakerAttributionSaveCompletion", "Some voices weren’t remembered");
        const QString text = QCoreApplication::translate("SpeakerAttributionSaveCompletion",
                                                         "The names were saved, but these voices could not be remembered:")
            + QLatin1Char(' ') + unremembered.join(QStringLiteral(", "));
        // The buttons are made before the await: GCC cannot keep a braced list across it.
        const QStringList buttons{QCoreApplication::translate("SpeakerAttributionSaveCompletion", "OK")};
        co_await context.dialogs->alert(context.window, title, text, buttons);
    }
}

// Records the skip while the sheet is already closing, so a failure can only be shown as an alert.
// The session is marked as identified only when the skip was stored.
QCoro::Task<> SpeakerAttributionViewWrapper::recordSkip(Context context)
{
    std::exception_ptr failure;
    try {
        if (!context.appState)
            throw core::SessionServiceError(QStringLiteral("The library is closed."));
        const std::shared_ptr<SessionServiceProtocol> sessions = context.appState->makeWindowSessionService();
        if (!sessions)
            throw core::LibraryNotOpenError();
        co_await sessions->skipSpeakerAttribution(context.sessionId);
    } catch (...) {
        // Kept for after the catch block, where waiting for the alert is allowed.
        failure = std::current_exception();
    }
    if (failure) {
        co_await presentSaveErrorAlert(context, errorDescription(failure));
        co_return;
    }
    if (context.appState)
        context.appState->markSessionIdentified(context.sessionId);
}

// For failures that have no open sheet to appear in. Without a dialog presenter it returns and
// shows nothing.
QCoro::Task<> SpeakerAttributionViewWrapper::presentSaveErrorAlert(Context context, QString description)
{
    if (!context.dialogs)
        co_return;
    const QStringList buttons{QCoreApplication::translate("SpeakerAttributionSaveCompletion", "OK",
                                                          "Dismiss button title for speaker attribution error alert")};
    co_await context.dialogs->alert(context.window, saveFailureTitle(), description, buttons);
}

namespace {

// The session's length as its record gives it (a small read of the index), 0 when unknown.
double recordedDuration(LibraryAppState *state, const QString &sessionId)
{
    // A missing library state, a missing index, an unknown session and an OrvellaError all end in
    // 0, so the sheet opens without a known length. Other exceptions pass on to the caller.
    const std::shared_ptr<core::SessionIndex> index = state ? state->sessionIndex() : nullptr;
    if (!index)
        return 0;
    try {
        if (const std::optional<core::LibrarySession> session = index->session(sessionId))
            return session->duration;
    } catch (const OrvellaError &error) {
        speakerAttributionLog().error(QStringLiteral("Session %1 could not be read: %2").arg(sessionId, error.localizedDescription()));
    }
    return 0;
}

} // namespace

// Registers the function that makes the sheet's content. The player factory is captured by value
// because the lambda is called long after this function has returned.
void installSpeakerAttributionSheet(LibraryViewFactories &factories, AudioPreviewPlayerFactory previewPlayers)
{
    factories.speakerAttributionSheet = [previewPlayers](LibraryView &window, const LibrarySpeakerAttributionSheetInputs &sheet) -> QWidget * {
        SpeakerAttributionViewWrapper::Inputs inputs;
        inputs.sheet = sheet;
        inputs.appState = window.appState();
        inputs.notificationCenter = window.notificationCenter();
        inputs.dialogs = window.dialogs();
        inputs.window = &window;
        // Without a library state the default locale is used; setupViewModel will dismiss such a
        // sheet anyway.
        inputs.locale = window.appState() ? window.appState()->locale() : QLocale();
        inputs.previewPlayers = previewPlayers;
        inputs.sessionDuration = recordedDuration(window.appState(), sheet.bundle.sessionId);
        // Created without a parent, so the caller takes over the widget and has to place it in a
        // window.
        return new SpeakerAttributionViewWrapper(std::move(inputs));
    };
}

} // namespace orvella
