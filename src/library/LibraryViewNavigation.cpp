// Where the user is in the library window: the navigation record kept in step with the library
// model, its snapshot stored and restored once per window, routes handed in from outside, the
// way back from a session opened in a speaker's history, and leaving the settings.
#include "library/LibraryView.h"

#include "core/library/LibraryViewModel.h"
#include "library/LibraryAppState.h"
#include "platform/UserDefaults.h"

#include <QScopedValueRollback>

namespace orvella {

using core::LibraryWorkspaceNavigation;
using core::LibraryWorkspaceSelection;

namespace {

// Applies the navigation's primary selection, selection set and inspector flag to the model.
void applyLibraryWorkspaceSelection(const LibraryWorkspaceNavigation &navigation, core::LibraryViewModel &model)
{
    if (!navigation.primarySelection) {
        model.clearSessionSelection();
        model.setSelectedSpeakerIds({});
    } else if (navigation.primarySelection->isSpeaker()) {
        model.clearSessionSelection();
        QSet<QUuid> speakers;
        for (const LibraryWorkspaceSelection &item : navigation.selectedItems) {
            if (item.isSpeaker())
                speakers.insert(item.speakerId());
        }
        speakers.insert(navigation.primarySelection->speakerId());
        model.setSelectedSpeakerIds(speakers);
    } else {
        model.setSelectedSpeakerIds({});
        const QString primary = navigation.primarySelection->sessionId();
        QStringList ids{primary};
        for (const LibraryWorkspaceSelection &item : navigation.selectedItems) {
            if (item.isSession() && item.sessionId() != primary)
                ids.append(item.sessionId());
        }
        model.selectSessions(ids);
    }
    model.setShowInspector(navigation.showsInspector);
}

} // namespace

QString LibraryView::librarySearchQuery() const
{
    return m_model->selectedSection() == core::LibrarySection::speakers ? m_model->speakerSearchText() : m_model->sessionSearchText();
}

void LibraryView::storeRestorationSnapshot()
{
    // Every search keystroke synchronises the navigation while the stored part stays as it was,
    // and each write rewrites the settings file on the main thread: an unchanged snapshot is not
    // written again.
    core::LibraryWorkspaceRestorationSnapshot snapshot = m_workspaceNavigation.restorationSnapshot();
    if (m_storedRestorationSnapshot == snapshot)
        return;
    m_defaults->setValue(QLatin1String(restorationKey), snapshot.encoded());
    m_storedRestorationSnapshot = std::move(snapshot);
}

void LibraryView::syncWorkspaceNavigationFromViewModel()
{
    // While a navigation is applied the model passes through states that are neither the old
    // nor the new one; the synchronisation waits for the whole change.
    if (m_syncHeld)
        return;
    // Before the stored navigation is restored, the model's initial state would be stored over
    // it (the focus placed as the window appears comes first) and the restoration lost.
    if (!m_hasRestoredWorkspace)
        return;
    LibraryWorkspaceNavigation next = m_workspaceNavigation;
    const core::LibrarySidebarItem &item = m_model->selectedSidebarItem();
    if (item.pane() == core::LibraryWorkspacePane::settings) {
        next.sidebarItem = item;
        next.visibleColumns = columnVisibility();
    } else {
        std::optional<LibraryWorkspaceSelection> primary;
        QSet<LibraryWorkspaceSelection> selection;
        if (m_model->selectedSection() == core::LibrarySection::speakers) {
            const QSet<QUuid> &ids = m_model->selectedSpeakerIds();
            if (!ids.isEmpty())
                primary = LibraryWorkspaceSelection::speaker(*ids.cbegin());
            for (const QUuid &id : ids)
                selection.insert(LibraryWorkspaceSelection::speaker(id));
        } else {
            if (const std::optional<QString> &id = m_model->primarySessionId())
                primary = LibraryWorkspaceSelection::session(*id);
            for (const QString &id : m_model->selectedSessionIds())
                selection.insert(LibraryWorkspaceSelection::session(id));
        }
        next.sidebarItem = item;
        next.lastLibraryItem = item;
        next.primarySelection = primary;
        next.selectedItems = selection;
        next.anchorSelection = primary;
        next.showsInspector = m_model->showInspector();
        next.visibleColumns = columnVisibility();
        next.searchQuery = librarySearchQuery();
        next.transcriptQuery = m_transcriptSearchText;
    }
    const bool changed = next != m_workspaceNavigation;
    m_workspaceNavigation = std::move(next);
    storeRestorationSnapshot();
    if (changed)
        emit workspaceNavigationChanged();
}

void LibraryView::setTranscriptFocused(bool focused)
{
    // Told apart from the synchronisation's own changes: the search field follows it.
    const bool changed = m_workspaceNavigation.transcriptFocused != focused;
    m_workspaceNavigation.transcriptFocused = focused;
    syncWorkspaceNavigationFromViewModel();
    if (changed)
        emit workspaceNavigationChanged();
}

void LibraryView::applyWorkspaceNavigationToViewModel()
{
    // Applied from a copy with the synchronisation held: each step below changes the model,
    // whose change signals would otherwise copy its old selection back into the navigation
    // before the new one is applied. One synchronisation follows the whole change.
    const LibraryWorkspaceNavigation navigation = m_workspaceNavigation;
    {
        const QScopedValueRollback<bool> hold(m_syncHeld, true);
        m_model->setSelectedSidebarItem(navigation.sidebarItem);
        setSplitVisibility(librarySplitVisibility(navigation.visibleColumns));
        setTranscriptSearchText(navigation.transcriptQuery);
        if (m_model->selectedSection() == core::LibrarySection::speakers)
            m_model->setSpeakerSearchText(navigation.searchQuery);
        else
            m_model->setSessionSearchText(navigation.searchQuery);
        applyLibraryWorkspaceSelection(navigation, *m_model);
    }
    // The keyboard focus may have moved meanwhile (leaving the settings puts it into the
    // sidebar): what it wrote is the truth now, not the value copied before.
    const bool transcriptFocused = m_workspaceNavigation.transcriptFocused;
    m_workspaceNavigation = navigation;
    m_workspaceNavigation.transcriptFocused = transcriptFocused;
    syncWorkspaceNavigationFromViewModel();
    emit workspaceNavigationChanged();
}

void LibraryView::restoreWorkspaceIfNeeded()
{
    if (m_hasRestoredWorkspace)
        return;
    m_hasRestoredWorkspace = true;
    const QByteArray data = m_defaults->value(QLatin1String(restorationKey)).toByteArray();
    m_workspaceNavigation = LibraryWorkspaceNavigation::restored(data, std::nullopt);
    applyWorkspaceNavigationToViewModel();
}

bool LibraryView::applyRouteDelivery()
{
    restoreWorkspaceIfNeeded();
    if (!m_routeDelivery)
        return false;
    LibraryRouteDelivery delivery = m_routeDelivery();
    if (!delivery.route)
        return false;
    const LibraryWorkspaceNavigation next = m_workspaceNavigation.applying(*delivery.route);
    delivery.route.reset();
    // A delivered route wins over the identification's route of the same moment. Without
    // speaker identification there is no revision to take, and the one kept stays.
    if (m_appState && m_appState->hasSpeakerIdentification())
        delivery.consumedAttributionRevision = m_appState->speakerAttributionPresentation().routeRevision;
    if (m_setRouteDelivery)
        m_setRouteDelivery(delivery);
    m_workspaceNavigation = next;
    applyWorkspaceNavigationToViewModel();
    storeRestorationSnapshot();
    return true;
}

void LibraryView::applyAttributionRoute()
{
    restoreWorkspaceIfNeeded();
    if (!m_appState || !m_appState->hasSpeakerIdentification() || !m_routeDelivery)
        return;
    const core::SpeakerAttributionPresentation presentation = m_appState->speakerAttributionPresentation();
    LibraryRouteDelivery delivery = m_routeDelivery();
    if (!presentation.route || !isNewerLibraryRevision(presentation.routeRevision, delivery.consumedAttributionRevision))
        return;
    const LibraryWorkspaceNavigation next = m_workspaceNavigation.applying(*presentation.route);
    delivery.consumedAttributionRevision = presentation.routeRevision;
    if (m_setRouteDelivery)
        m_setRouteDelivery(delivery);
    m_workspaceNavigation = next;
    applyWorkspaceNavigationToViewModel();
    storeRestorationSnapshot();
}

void LibraryView::routeDeliveryDidChange()
{
    if (!m_routeDelivery)
        return;
    const quint64 revision = m_routeDelivery().revision;
    if (revision == m_lastRouteRevision)
        return;
    m_lastRouteRevision = revision;
    applyRouteDelivery();
}

void LibraryView::noteTranscriptFocusChange(bool focused)
{
    if (!focused)
        return;
    setTranscriptFocused(true);
}

void LibraryView::openSpeakerHistorySession(const QString &sessionId, const core::StoredSpeaker &speaker)
{
    const QUuid anchor = m_speakerListScrollAnchor.value_or(speaker.id);
    LibraryWorkspaceNavigation start;
    start.sidebarItem = m_model->selectedSidebarItem();
    if (!start.sidebarItem.isSettings())
        start.lastLibraryItem = start.sidebarItem;
    LibraryWorkspaceNavigation next = start.selectingPrimary(LibraryWorkspaceSelection::speaker(speaker.id));
    next.anchorSelection = LibraryWorkspaceSelection::speaker(anchor);
    next = next.selectingPrimary(LibraryWorkspaceSelection::session(sessionId));
    m_workspaceNavigation = next;
    // The model's changes below synchronise the navigation (and store it) as they happen.
    m_model->clearAllFilters();
    m_model->setSelectedSidebarItem(next.sidebarItem);
    m_model->selectSessions({sessionId});
    emit workspaceNavigationChanged();
}

void LibraryView::goBackToSpeaker()
{
    const LibraryWorkspaceNavigation previous = m_workspaceNavigation.goingBack();
    if (!previous.primarySelection || !previous.primarySelection->isSpeaker())
        return;
    const QUuid id = previous.primarySelection->speakerId();
    m_workspaceNavigation = previous;
    m_model->setSelectedSidebarItem(previous.sidebarItem);
    m_model->clearSessionSelection();
    m_model->setSelectedSpeakerIds({id});
    const std::optional<LibraryWorkspaceSelection> &anchor = previous.anchorSelection;
    setSpeakerListScrollAnchor(anchor && anchor->isSpeaker() ? anchor->speakerId() : id);
    emit workspaceNavigationChanged();
}

void LibraryView::exitSettings()
{
    if (pane() != core::LibraryWorkspacePane::settings)
        return;
    m_workspaceNavigation = m_workspaceNavigation.exitingSettings();
    applyWorkspaceNavigationToViewModel();
    storeRestorationSnapshot();
}

void LibraryView::setTranscriptSearchText(const QString &text)
{
    if (text == m_transcriptSearchText)
        return;
    m_transcriptSearchText = text;
    emit transcriptSearchTextChanged();
}

void LibraryView::setSpeakerListScrollAnchor(const std::optional<QUuid> &anchor)
{
    if (anchor == m_speakerListScrollAnchor)
        return;
    m_speakerListScrollAnchor = anchor;
    emit speakerListScrollAnchorChanged();
}

} // namespace orvella
