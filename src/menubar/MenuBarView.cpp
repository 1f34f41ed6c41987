#include "menubar/MenuBarView.h"

#include "menubar/MenuBarModel.h"
#include "platform/AppRuntimeIdentity.h"
#include "platform/SymbolImage.h"
#include "platform/Logger.h"
#include "platform/OrvellaError.h"
#include "platform/PermissionManaging.h"

#include <QCoroTask>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QWidgetAction>

namespace orvella {

namespace {

constexpr int kTextRowWidth = 280;

enum class TextFont { headline, subheadline, caption };
enum class TextColor { primary, secondary, orange, red };

QColor orangeColor() { return QColor(0xFF, 0x95, 0x00); }

// A text row of the menu: shown as a label inside the menu, and carried as the action's own
// (disabled) text where the desktop draws the menu itself.
struct TextRow
{
    QString text;
    TextFont font = TextFont::caption;
    TextColor color = TextColor::primary;
    QString objectName;
    QString accessibleName;
    QString symbol;        // leading symbol image, if any
    bool wraps = false;
    bool elidesMiddle = false;
};

// A symbol drawn in its own colour also inside a disabled row, where a label would grey it.
class SymbolView final : public QWidget
{
public:
    explicit SymbolView(QPixmap pixmap)
        : m_pixmap(std::move(pixmap))
    {
        setFixedSize(sizeHint());
    }
    QSize sizeHint() const override { return (QSizeF(m_pixmap.size()) / m_pixmap.devicePixelRatio()).toSize(); }

protected:
    void paintEvent(QPaintEvent *) override { QPainter(this).drawPixmap(0, 0, m_pixmap); }

private:
    QPixmap m_pixmap;
};

QAction *addTextRow(QMenu *menu, const TextRow &row)
{
    auto *action = new QWidgetAction(menu);
    action->setObjectName(row.objectName);
    action->setText(row.text);
    action->setEnabled(false);

    auto *host = new QWidget;
    auto *layout = new QHBoxLayout(host);
    layout->setContentsMargins(12, 4, 12, 4);
    layout->setSpacing(4);

    auto *label = new QLabel;
    label->setObjectName(row.objectName + QStringLiteral("-text"));
    label->setTextFormat(Qt::PlainText);
    QFont font = menu->font();
    switch (row.font) {
    case TextFont::headline:
        font.setBold(true);
        break;
    case TextFont::subheadline:
        font.setPointSizeF(font.pointSizeF() * 0.92);
        break;
    case TextFont::caption:
        font.setPointSizeF(font.pointSizeF() * 0.85);
        break;
    }
    label->setFont(font);

    QPalette palette = menu->palette();
    QColor color = palette.color(QPalette::Active, QPalette::WindowText);
    switch (row.color) {
    case TextColor::primary:
        break;
    case TextColor::secondary:
        color = secondaryLabelColor(palette);
        break;
    case TextColor::orange:
        color = orangeColor();
        break;
    case TextColor::red:
        color = QColor(0xFF, 0x3B, 0x30);
        break;
    }
    // The row is a text, not a command: it keeps its colour although the action is disabled.
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        palette.setColor(group, QPalette::WindowText, color);
    label->setPalette(palette);

    if (row.wraps) {
        label->setWordWrap(true);
        label->setFixedWidth(kTextRowWidth);
        label->setText(row.text);
    } else if (row.elidesMiddle) {
        label->setText(QFontMetrics(font).elidedText(row.text, Qt::ElideMiddle, kTextRowWidth));
        label->setToolTip(row.text);
    } else {
        label->setText(row.text);
    }
    if (!row.accessibleName.isEmpty())
        label->setAccessibleName(row.accessibleName);
    label->setAccessibleDescription(row.text);

    if (!row.symbol.isEmpty()) {
        auto *icon = new SymbolView(symbolPixmap(row.symbol, color, QFontMetrics(font).height(), menu->devicePixelRatioF()));
        icon->setAccessibleName(row.accessibleName);
        layout->addWidget(icon);
    }
    layout->addWidget(label, 1);
    action->setDefaultWidget(host);
    menu->addAction(action);
    return action;
}

QAction *addButton(QMenu *menu, const QString &title, const QString &objectName, const QString &hint,
                   std::function<void()> handler)
{
    QAction *action = menu->addAction(title);
    action->setObjectName(objectName);
    if (!hint.isEmpty()) {
        // Assistive technologies read a menu item's "what's this" as its description.
        action->setWhatsThis(hint);
        action->setStatusTip(hint);
    }
    QObject::connect(action, &QAction::triggered, action, [handler = std::move(handler)] {
        if (handler)
            handler();
    });
    return action;
}

void call(const std::function<void()> &action)
{
    if (action)
        action();
}

// Runs the user's stop on its own, after the menu has returned; a failed save becomes the
// service's error state.
QCoro::Task<> runStopTask(QPointer<MenuBarModel> model)
{
    if (!model)
        co_return;
    model->beginManualRecordingStop();
    std::optional<QString> failure;
    try {
        auto stop = model->performActiveOrPendingSessionStop();
        co_await std::move(stop);
    } catch (const OrvellaError &error) {
        failure = error.localizedDescription();
    } catch (const std::exception &error) {
        failure = QString::fromUtf8(error.what());
    }
    if (failure && model)
        model->setServiceState(core::ServiceState::error(*failure));
}

} // namespace

MenuBarView::MenuBarView(MenuBarModel *model, Actions actions, QObject *parent, FirstRows firstRows)
    : QObject(parent)
    , m_model(model)
    , m_actions(std::move(actions))
    , m_menu(std::make_unique<QMenu>())
    , m_rowsWaiting(firstRows == FirstRows::whenShown)
{
    m_menu->setObjectName(QStringLiteral("menu-bar-menu"));
    // The tray's menu is announced by the program's name (a window's menu bar renames it).
    m_menu->setAccessibleName(AppRuntimeIdentity::current().productName);
    m_menu->setToolTipsVisible(true);
    // Rows still waiting are built by the model's first change too: from then on the closed
    // menu carries its rows for assistive technologies, as one built at once does.
    if (m_model)
        connect(m_model, &MenuBarModel::changed, this, &MenuBarView::rebuild);
    // Facts without a change signal of their own (a start still pending, say) are read afresh
    // each time the menu opens.
    connect(m_menu.get(), &QMenu::aboutToShow, this, &MenuBarView::rebuild);
    if (!m_rowsWaiting)
        rebuild();
}

MenuBarView::~MenuBarView() = default;

QMenu *MenuBarView::menu()
{
    if (m_rowsWaiting)
        rebuild();
    return m_menu.get();
}

void MenuBarView::rebuild()
{
    m_rowsWaiting = false;
    if (!m_model) {
        replaceRows({});
        return;
    }
    m_menu->setLocale(m_model->locale());
    QMenu staging;
    staging.setLocale(m_menu->locale());
    m_target = &staging;
    addImportBlock();
    addPermissionBlock();
    addStatusBlock();
    staging.addSeparator();
    addRecordingControl();
    staging.addSeparator();
    addButton(&staging, titleWithShortcut(tr("Show Library…", "Button to open the Library window"), QStringLiteral("openLibrary")),
              QStringLiteral("menu-bar-show-library"),
              tr("Opens the session and speaker library", "VoiceOver hint for Show Library button"),
              [this] { call(m_actions.openLibraryWindow); });
    addSpeakerIdentificationRows();
    staging.addSeparator();
    addCommands();
    m_target = nullptr;

    // The state announces many changes that leave the menu as it is (the running duration
    // ticks every second, its text every minute): an open menu keeps its rows and highlight
    // then.
    const QList<QAction *> rows = staging.actions();
    if (rowSignature(rows) == rowSignature(m_menu->actions()))
        return;
    for (QAction *action : rows) {
        staging.removeAction(action);
        action->setParent(m_menu.get());
    }
    replaceRows(rows);
}

QStringList MenuBarView::rowSignature(const QList<QAction *> &rows)
{
    QStringList signature;
    for (const QAction *action : rows) {
        signature << (action->isSeparator() ? QStringLiteral("---")
                                            : action->objectName() + QLatin1Char('\n') + action->text() + QLatin1Char('\n')
                          + action->toolTip() + QLatin1Char('\n') + (action->isEnabled() ? u'1' : u'0')
                          + (action->isVisible() ? u'1' : u'0'));
    }
    return signature;
}

void MenuBarView::replaceRows(const QList<QAction *> &rows)
{
    // A row's own action may be what changed the model: its action is released only once
    // control has returned to the event loop.
    const QList<QAction *> previous = m_menu->actions();
    for (QAction *action : previous) {
        m_menu->removeAction(action);
        if (action->parent() == m_menu.get())
            action->deleteLater();
    }
    m_menu->addActions(rows);
}

QString MenuBarView::titleWithShortcut(const QString &title, const QString &shortcutName) const
{
    const std::optional<QString> shortcut = m_model->shortcutDisplayText(shortcutName);
    if (!shortcut || shortcut->isEmpty())
        return title;
    return title + QStringLiteral(" (") + *shortcut + QLatin1Char(')');
}

void MenuBarView::addImportBlock()
{
    if (!m_model->hasImportProgressSnapshots())
        return;
    addTextRow(m_target, {tr("Importing Audio", "Menu bar section title for active audio imports"), TextFont::headline,
                              TextColor::primary, QStringLiteral("menu-bar-importing-audio")});
    TextRow progress{m_model->importProgressLabel(), TextFont::caption, TextColor::secondary,
                     QStringLiteral("menu-bar-import-progress")};
    progress.elidesMiddle = true;
    addTextRow(m_target, progress);
    QPointer<MenuBarModel> model = m_model;
    QAction *cancel = addButton(m_target, tr("Cancel Import", "Menu bar button for cancelling the active import batch"),
                                QStringLiteral("menu-bar-cancel-import"), {}, [model] {
                                    if (model)
                                        model->cancelActiveImportBatch();
                                });
    QFont caption = cancel->font();
    caption.setPointSizeF(m_target->font().pointSizeF() * 0.85);
    cancel->setFont(caption);
    m_target->addSeparator();
}

void MenuBarView::addPermissionBlock()
{
    PermissionManaging *permissions = m_model->permissionManager();
    if (!permissions)
        return;
    const int status = permissions->status();
    // Everything granted (first case) and a status that is not yet a warning (sixth case)
    // show no block.
    if (status == 0 || status == 5)
        return;
    TextRow title{tr("Permissions Required", "Title for permission warning section"), TextFont::headline, TextColor::orange,
                  QStringLiteral("menu-bar-permissions-required"),
                  tr("Warning: Permissions Required", "VoiceOver label for permission warning icon and title")};
    title.symbol = QStringLiteral("exclamationmark.triangle.fill");
    addTextRow(m_target, title);
    TextRow guidance{permissions->guidanceText(), TextFont::caption, TextColor::secondary,
                     QStringLiteral("menu-bar-permission-guidance")};
    guidance.wraps = true;
    addTextRow(m_target, guidance);
    QPointer<MenuBarModel> model = m_model;
    addButton(m_target, tr("Grant Permissions", "Button to request system permissions"),
              QStringLiteral("menu-bar-grant-permissions"),
              tr("Opens permissions setup window", "VoiceOver hint for Grant Permissions button"), [model] {
                  if (model)
                      model->setShouldShowPermissions(true);
              });
    m_target->addSeparator();
}

void MenuBarView::addStatusBlock()
{
    const bool warning = m_model->captureWarningText().has_value();
    addTextRow(m_target, {m_model->statusText(), TextFont::headline, warning ? TextColor::orange : TextColor::primary,
                              QStringLiteral("menu-bar-status"),
                              tr("Status", "VoiceOver label prefix for transcription status")});
    if (m_model->serviceState().isRunning()) {
        addTextRow(m_target, {m_model->sessionDurationText(), TextFont::subheadline, TextColor::secondary,
                                  QStringLiteral("menu-bar-session-duration"),
                                  tr("Session duration", "VoiceOver label for session duration display")});
    }
}

void MenuBarView::addRecordingControl()
{
    QMenu *menu = m_target;
    if (m_model->serviceState().isRunning()) {
        addButton(menu, titleWithShortcut(tr("Stop Listening", "Button to stop transcription session"), QStringLiteral("stopListening")),
                  QStringLiteral("menu-bar-stop-listening"),
                  tr("Pauses the current transcription session", "VoiceOver hint for Stop Listening button"),
                  [this] { startStopTask(); });
        QPointer<MenuBarModel> model = m_model;
        addButton(menu,
                  titleWithShortcut(tr("New Session", "Button to end current session and start a new one"), QStringLiteral("newSession")),
                  QStringLiteral("menu-bar-new-session"),
                  tr("Ends current session and starts a new one", "VoiceOver hint for New Session button"), [model] {
                      if (model)
                          model->startNewSession();
                  });
    } else if (m_model->hasOutstandingRecordingActivity()) {
        // A session that is still being started or saved can only be stopped (and so saved).
        addButton(menu, tr("Retry Saving"), QStringLiteral("menu-bar-retry-saving"), {}, [this] { startStopTask(); });
    } else {
        addButton(menu,
                  titleWithShortcut(tr("Start Listening", "Button to start transcription session"), QStringLiteral("startListening")),
                  QStringLiteral("menu-bar-start-listening"),
                  tr("Begins transcribing audio from microphone and system", "VoiceOver hint for Start Listening button"),
                  [this] { startListening(); });
    }
}

void MenuBarView::startListening()
{
    // The model looks at the permissions again before it decides: the status the menu shows
    // may be old (it is watched only while recording).
    if (m_model)
        m_model->startListening();
}

void MenuBarView::startStopTask()
{
    runStopTask(m_model);
}

void MenuBarView::addSpeakerIdentificationRows()
{
    QMenu *menu = m_target;
    const bool preparing = m_model->isPreparingSpeakerAttribution();
    const std::optional<QString> prepareError = m_model->speakerAttributionPrepareError();
    if (m_model->hasPendingSpeakerIdentification() || preparing || prepareError) {
        const int count = m_model->pendingSpeakerIdentificationCount();
        const QString title = count == 1
            ? tr("Identify Speakers", "Menu item to identify speakers (singular)")
            : tr("Identify Speakers (%1)", "Menu item to identify speakers with count").arg(count);
        QAction *identify = addButton(menu, title, QStringLiteral("menu-bar-identify-speakers"),
                                      tr("Opens speaker identification for sessions with unknown speakers",
                                         "VoiceOver hint for identify speakers menu item"),
                                      [this] { identifySpeakers(); });
        identify->setIcon(symbolIcon(QStringLiteral("person.badge.plus"), menu->palette().color(QPalette::WindowText)));
        identify->setEnabled(!preparing);
        identify->setIconText(tr("Identify Speakers", "VoiceOver label for identify speakers menu item"));
        identify->setToolTip(preparing ? tr("Analyzing speakers…", "Diarization progress indicator")
                                       : tr("%n sessions pending", "VoiceOver value for pending session count", count));
    }
    if (preparing) {
        addTextRow(menu, {tr("Analyzing speakers…"), TextFont::caption, TextColor::secondary,
                          QStringLiteral("menu-bar-analyzing-speakers")});
    } else if (prepareError) {
        TextRow row{*prepareError, TextFont::caption, TextColor::red, QStringLiteral("menu-bar-speaker-prepare-error")};
        row.wraps = true;
        addTextRow(menu, row);
    }
    if (const std::optional<QString> refinement = m_model->speakerRefinementLabel()) {
        addTextRow(menu, {*refinement, TextFont::caption, TextColor::secondary, QStringLiteral("menu-bar-speaker-refinement")});
    }
}

void MenuBarView::identifySpeakers()
{
    if (!m_model || m_model->isPreparingSpeakerAttribution())
        return;
    if (m_model->pendingSpeakerIdentificationCount() > 0)
        m_model->openFirstPendingSpeakerAttribution();
    else if (m_model->speakerAttributionPrepareError())
        m_model->setSpeakerAttributionPrepareError(std::nullopt);
}

void MenuBarView::addCommands()
{
    QMenu *menu = m_target;
    QPointer<MenuBarModel> model = m_model;
    addButton(menu, tr("Settings…", "Button to open app settings"), QStringLiteral("menu-bar-settings"), {}, [model] {
        if (model)
            model->openGeneralSettings();
    });
    addButton(menu, tr("About Orvella", "Button to open About window"), QStringLiteral("menu-bar-about"), {},
              [this] { call(m_actions.openAboutWindow); });
    // A build without a feedback service offers no composer.
    if (m_actions.openFeedbackWindow)
        addButton(menu, tr("Send Feedback…", "Button to open feedback composer"), QStringLiteral("menu-bar-send-feedback"),
                  tr("Opens the feedback composer", "VoiceOver hint for Send Feedback button"),
                  [this] { call(m_actions.openFeedbackWindow); });
    menu->addSeparator();
    QAction *updates = addButton(menu, tr("Check for Updates…", "Button to check for app updates"),
                                 QStringLiteral("menu-bar-check-for-updates"),
                                 tr("Checks for available app updates", "VoiceOver hint for Check for Updates button"), [model] {
                                     if (model && model->canCheckForUpdates())
                                         model->checkForUpdates();
                                 });
    updates->setEnabled(m_model->canCheckForUpdates());
    // A build that never checks does not offer the item (the Updates settings say why); one
    // that is only busy shows it disabled.
    updates->setVisible(!m_model->updateCheckUnavailableReason());
    menu->addSeparator();
    // No key of its own: a tray menu has no keyboard focus to take one, Ctrl+Q belongs to the
    // library window's File › Quit (also where this menu sits in that window), and the only
    // shortcuts the menu shows are the global ones, in their rows' titles.
    addButton(menu, tr("Quit", "Button to quit the application"), QStringLiteral("menu-bar-quit"),
              tr("Quits Orvella completely", "VoiceOver hint for Quit button"), [this] { call(m_actions.requestExplicitQuit); });
}

} // namespace orvella
