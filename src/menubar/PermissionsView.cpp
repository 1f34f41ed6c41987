/*
 * Shows the microphone and system-audio permissions as rows and runs the sequence that asks for
 * each one. A click on a row's button starts a coroutine that brings the application forward, asks
 * the permission manager, waits, and has it check again. The rows are not updated by these
 * sequences: the manager's change signal leads to a redraw from its combined status. The sequences
 * can outlive the view, so they hold guarded pointers and test them after each suspension.
 * Activation policy is the shared state here: regular while asking, accessory once everything is
 * granted.
 */
#include "menubar/PermissionsView.h"

#include "platform/SymbolImage.h"
#include "platform/ActivationPolicy.h"
#include "platform/Clock.h"
#include "platform/PermissionManaging.h"

#include <QCoroTask>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

using namespace std::chrono_literals;

namespace orvella {

namespace {

// Positions of the permission manager's combined status.
constexpr int kAllGranted = 0;
constexpr int kMicrophoneMissing = 1;
// These two values each name the one thing that is missing, which means the other permission is
// granted. The two functions below rely on that.
constexpr int kScreenRecordingMissing = 2;

// Status 2 means only screen recording is missing, so the microphone counts as granted. Any status
// outside the three constants, such as the -1 used when there is no manager, makes both functions
// return false.
bool microphoneGranted(int status) { return status == kAllGranted || status == kScreenRecordingMissing; }
bool screenRecordingGranted(int status) { return status == kAllGranted || status == kMicrophoneMissing; }

QColor secondaryColor(const QWidget *widget) { return secondaryLabelColor(widget->palette()); }

void setTextColor(QLabel *label, const QColor &color)
{
    // Written to all three colour groups so that the text keeps its colour when the window is
    // inactive or disabled.
    QPalette palette = label->palette();
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        palette.setColor(group, QPalette::WindowText, color);
    label->setPalette(palette);
}

QLabel *plainPermissionLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

// A pause of a grant sequence; a cancelled pause ends early and the sequence goes on.
QCoro::Task<> pause(Clock &clock, std::chrono::milliseconds duration)
{
    // The empty token means the sequence itself never cancels the wait. Only a cancellation error
    // is swallowed; any other exception goes on to the awaiting sequence.
    try {
        auto wait = clock.sleep(duration, CancellationToken::none());
        co_await std::move(wait);
    } catch (const CancellationError &) {
    }
}

// Runs as a coroutine whose parameters are copied into its frame, so it can go on after the view
// is gone. The clock is the exception: it is held by reference and must outlive every running
// sequence.
QCoro::Task<> microphoneGrantSequence(QPointer<PermissionManaging> permissions,
                                      QPointer<ActivationPolicyState> policy, Clock &clock,
                                      std::function<void()> activate)
{
    activate();
    co_await pause(clock, 800ms);
    // The manager may be destroyed while the coroutine is suspended, so the pointer is tested
    // again after each wait before it is used.
    if (!permissions)
        co_return;
    auto request = permissions->requestMicrophonePermission();
    const bool granted = co_await std::move(request);
    co_await pause(clock, 1000ms);
    if (!permissions)
        co_return;
    // The status read below is only as fresh as the last check, so the check must finish before
    // the decisions about settings and policy.
    auto check = permissions->checkPermissions();
    co_await std::move(check);
    if (!permissions)
        co_return;
    // Settings help only when the microphone is the one thing missing; with both missing the
    // sound server itself is the problem.
    if (!granted && permissions->status() == kMicrophoneMissing)
        permissions->openSystemSettings();
    // Undoes the regular policy set at the start, but only once nothing is missing. Otherwise the
    // application stays regular so the user can continue with the other row.
    if (permissions->status() == kAllGranted && policy)
        policy->setPolicy(ActivationPolicy::Accessory);
}

// Differs from the microphone sequence in that the request yields no awaited answer. The settings
// are therefore opened every time, and the outcome is learned only from the check after the pause.
QCoro::Task<> screenRecordingGrantSequence(QPointer<PermissionManaging> permissions, QPointer<ActivationPolicyState> policy,
                                           Clock &clock, std::function<void()> activate)
{
    activate();
    co_await pause(clock, 800ms);
    if (!permissions)
        co_return;
    permissions->requestScreenRecordingPermission();
    permissions->openSystemSettings();
    co_await pause(clock, 1000ms);
    if (!permissions)
        co_return;
    auto check = permissions->checkPermissions();
    co_await std::move(check);
    // Tests the manager again because the check just awaited was another suspension. The policy
    // pointer is tested separately, as the two objects can go away independently.
    if (permissions && permissions->status() == kAllGranted && policy)
        policy->setPolicy(ActivationPolicy::Accessory);
}

} // namespace

// Creates both the check mark and the button, then lets setGranted decide which of them shows.
PermissionRow::PermissionRow(const QString &title, const QString &description, const QString &grantName, QWidget *parent)
    : QWidget(parent)
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);

    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    QLabel *titleLabel = plainPermissionLabel(title, this);
    QFont bold = titleLabel->font();
    bold.setBold(true);
    titleLabel->setFont(bold);
    QLabel *descriptionLabel = plainPermissionLabel(description, this);
    QFont caption = descriptionLabel->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    descriptionLabel->setFont(caption);
    descriptionLabel->setWordWrap(true);
    setTextColor(descriptionLabel, secondaryColor(this));
    texts->addWidget(titleLabel);
    texts->addWidget(descriptionLabel);
    layout->addLayout(texts, 1);

    m_check = new QLabel(this);
    // The name is derived from the button's, so "microphoneGrant" gives "microphoneGrantCheck".
    m_check->setObjectName(grantName + QStringLiteral("Check"));
    m_check->setPixmap(symbolPixmap(QStringLiteral("checkmark.circle.fill"), QColor(0x34, 0xC7, 0x59), 18, devicePixelRatioF()));
    m_check->setAccessibleName(tr("Permission granted", "VoiceOver label for green checkmark indicating permission is granted"));
    layout->addWidget(m_check);

    m_grant = new QPushButton(tr("Grant"), this);
    m_grant->setObjectName(grantName);
    m_grant->setAccessibleName(tr("Grant"));
    m_grant->setAccessibleDescription(
        tr("Opens system dialog to grant this permission", "VoiceOver hint for Grant permission button"));
    connect(m_grant, &QPushButton::clicked, this, &PermissionRow::grantRequested);
    layout->addWidget(m_grant);

    // Brings the widgets in line with the initial flag; without it both the check and the button
    // would be visible.
    setGranted(false);
}

// Keeps the flag and the two widgets in agreement: exactly one of check and button is unhidden at
// any time.
void PermissionRow::setGranted(bool isGranted)
{
    m_isGranted = isGranted;
    m_check->setVisible(isGranted);
    m_grant->setVisible(!isGranted);
}

// The manager and the policy may be null or disappear later, as guarded pointers track them. The
// clock is stored as a reference, so it must outlive the view.
PermissionsView::PermissionsView(PermissionManaging *permissionManager, ActivationPolicyState *activationPolicy,
                                 Clock &clock, std::function<void()> onDone, QWidget *parent)
    : QWidget(parent)
    , m_permissions(permissionManager)
    , m_activationPolicy(activationPolicy)
    , m_clock(clock)
    , m_onDone(std::move(onDone))
{
    setObjectName(QStringLiteral("permissions-view"));
    setMinimumWidth(420);
    auto *layout = new QVBoxLayout(this);
    layout->setSpacing(20);
    layout->setContentsMargins(30, 30, 30, 30);

    auto *icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("permissions-icon"));
    icon->setPixmap(symbolPixmap(QStringLiteral("mic.badge.plus"), QColor(0x00, 0x7A, 0xFF), 48, devicePixelRatioF()));
    icon->setAccessibleName(tr("Microphone setup", "VoiceOver label for microphone icon in permissions view"));
    layout->addWidget(icon, 0, Qt::AlignHCenter);

    auto *header = new QVBoxLayout;
    header->setSpacing(8);
    QLabel *title = plainPermissionLabel(tr("Permissions Required"), this);
    title->setObjectName(QStringLiteral("permissions-title"));
    QFont headline = title->font();
    headline.setBold(true);
    title->setFont(headline);
    title->setAlignment(Qt::AlignHCenter);
    QLabel *explanation = plainPermissionLabel(
        tr("Orvella needs your permission to access the microphone and record system audio for transcription."), this);
    explanation->setObjectName(QStringLiteral("permissions-explanation"));
    explanation->setWordWrap(true);
    explanation->setAlignment(Qt::AlignHCenter);
    setTextColor(explanation, secondaryColor(this));
    header->addWidget(title);
    header->addWidget(explanation);
    header->setContentsMargins(8, 0, 8, 0);
    layout->addLayout(header);

    auto *card = new QFrame(this);
    card->setObjectName(QStringLiteral("permissions-card"));
    // The selector matches the object name set just above, so the background applies to the card
    // and not to the rows inside it. Renaming the card means changing both.
    card->setStyleSheet(QStringLiteral("#permissions-card { background-color: palette(base); border-radius: 8px; }"));
    auto *cardLayout = new QVBoxLayout(card);
    cardLayout->setSpacing(12);
    cardLayout->setContentsMargins(12, 12, 12, 12);
    m_microphoneRow = new PermissionRow(tr("Microphone"), tr("Required to transcribe your speech."),
                                        QStringLiteral("microphoneGrant"), card);
    m_microphoneRow->setObjectName(QStringLiteral("permission-row-microphone"));
    m_systemAudioRow = new PermissionRow(tr("System Audio"), tr("Required for system audio capture."),
                                             QStringLiteral("systemAudioGrant"), card);
    m_systemAudioRow->setObjectName(QStringLiteral("permission-row-system-audio"));
    cardLayout->addWidget(m_microphoneRow);
    cardLayout->addWidget(m_systemAudioRow);
    layout->addWidget(card);
    connect(m_microphoneRow, &PermissionRow::grantRequested, this, &PermissionsView::grantMicrophone);
    connect(m_systemAudioRow, &PermissionRow::grantRequested, this, &PermissionsView::grantScreenRecording);

    m_done = new QPushButton(tr("Done"), this);
    m_done->setObjectName(QStringLiteral("done"));
    m_done->setDefault(true);
    m_done->setAccessibleName(tr("Done"));
    connect(m_done, &QPushButton::clicked, this, &PermissionsView::done);
    layout->addWidget(m_done, 0, Qt::AlignHCenter);

    if (m_permissions)
        connect(m_permissions, &PermissionManaging::permissionsChanged, this, &PermissionsView::handleStatusChange);
    // Calls refresh rather than handleStatusChange, so opening the view with everything granted
    // does not move the focus.
    refresh();
}

QSize PermissionsView::sizeHint() const
{
    // Prefers a width of 460 while letting the layout decide the height; the minimum width of 420
    // still allows narrowing.
    return QSize(460, QWidget::sizeHint().height());
}

void PermissionsView::refresh()
{
    // Without a manager the status is -1, which matches no constant: both rows offer their button
    // and Done stays disabled.
    const int status = m_permissions ? m_permissions->status() : -1;
    m_microphoneRow->setGranted(microphoneGranted(status));
    m_systemAudioRow->setGranted(screenRecordingGranted(status));
    const bool allGranted = status == kAllGranted;
    m_done->setEnabled(allGranted);
    m_done->setAccessibleDescription(allGranted ? tr("Closes permissions window", "VoiceOver hint for Done button when enabled")
                                                : tr("Grant all permissions to continue", "VoiceOver hint for Done button when disabled"));
}

void PermissionsView::handleStatusChange()
{
    // The redraw has to come first, because it enables Done and a disabled button cannot take the
    // focus.
    refresh();
    if (m_permissions && m_permissions->status() == kAllGranted)
        m_done->setFocus(Qt::OtherFocusReason);
}

void PermissionsView::activateApplication()
{
    // The policy is optional; the window is raised and activated even without it.
    if (m_activationPolicy)
        m_activationPolicy->setPolicy(ActivationPolicy::Regular);
    if (QWidget *top = window()) {
        top->raise();
        top->activateWindow();
    }
}

// The returned task is dropped on purpose: a QCoro task starts at once and keeps running without
// its handle. The activation callback captures a guarded pointer instead of the view itself, so it
// does nothing if the view has been destroyed.
void PermissionsView::grantMicrophone()
{
    QPointer<PermissionsView> self(this);
    microphoneGrantSequence(m_permissions, m_activationPolicy, m_clock, [self] {
        if (self)
            self->activateApplication();
    });
}

void PermissionsView::grantScreenRecording()
{
    QPointer<PermissionsView> self(this);
    screenRecordingGrantSequence(m_permissions, m_activationPolicy, m_clock, [self] {
        if (self)
            self->activateApplication();
    });
}

void PermissionsView::done()
{
    // Returns to the accessory policy before the callback runs. The callback closes the window, so
    // it comes last and no member is used after it.
    if (m_activationPolicy)
        m_activationPolicy->setPolicy(ActivationPolicy::Accessory);
    if (m_onDone)
        m_onDone();
}

} // namespace orvella
