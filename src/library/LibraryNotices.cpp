#include "library/LibraryNotices.h"

#include "library/LibraryGuidance.h"
#include "platform/SymbolImage.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace orvella {

namespace {

QString tr(const char *text, const char *comment = nullptr) { return QCoreApplication::translate("LibraryNotices", text, comment); }

void styleBanner(QFrame *banner)
{
    banner->setFrameShape(QFrame::StyledPanel);
    banner->setAutoFillBackground(true);
    banner->setBackgroundRole(QPalette::AlternateBase);
    banner->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
}

} // namespace

LibrarySetupNotice::LibrarySetupNotice(LibraryGuidance *guidance, QWidget *parent)
    : QFrame(parent)
    , m_guidance(guidance)
{
    setObjectName(QStringLiteral("library-awaiting-initialization"));
    styleBanner(this);
    auto *layout = new QVBoxLayout(this);
    layout->setSpacing(12);
    m_text = new QLabel(this);
    m_text->setObjectName(QStringLiteral("library-awaiting-initialization-text"));
    m_text->setWordWrap(true);
    m_text->setTextFormat(Qt::PlainText);
    layout->addWidget(m_text);
    if (m_guidance) {
        m_button = new QPushButton(this);
        m_button->setObjectName(QStringLiteral("library-awaiting-initialization-button"));
        layout->addWidget(m_button, 0, Qt::AlignLeading);
        connect(m_button, &QPushButton::clicked, this, [this] {
            if (m_guidance)
                m_guidance->retryLibrarySetup();
        });
        connect(m_guidance, &LibraryGuidance::changed, this, &LibrarySetupNotice::refresh);
    }
    refresh();
}

void LibrarySetupNotice::refresh()
{
    const std::optional<QString> error = m_guidance ? m_guidance->libraryInitializationError() : std::nullopt;
    m_text->setText(error.value_or(tr("The encrypted library is not open yet.", "The library has not been opened yet")));
    setAccessibleName(m_text->text());
    if (!m_button)
        return;
    m_button->setText(error ? tr("Retry", "Retry opening the encrypted library") : tr("Continue", "Resume library encryption setup"));
    m_button->setAccessibleName(m_button->text());
    // While the set-up window is up its own button goes on: a second one of the same name here
    // would only be read out twice.
    m_button->setVisible(!m_guidance->librarySetupWindowShown());
}

QString LibraryRecoveryNotice::text(bool missingFolderKeys)
{
    // Our library keeps its folders in the encrypted index, without keys of their own: what is
    // missing is a readable folder tree, which the repair rebuilds.
    if (missingFolderKeys)
        return tr("Some folders could not be read. Available sessions are shown, but affected folders cannot be changed. "
                  "The original folder records have been kept.",
                  "Partial Library recovery when folder records cannot be read; affected folder changes remain blocked");
    return tr("Some library data is incomplete or unavailable. Available sessions are shown. The affected files have been kept.",
              "Persistent Library notice after partial storage recovery; original files are preserved");
}

LibraryRecoveryNotice::LibraryRecoveryNotice(LibraryGuidance *guidance, std::function<void()> openRepair, QWidget *parent)
    : QFrame(parent)
    , m_guidance(guidance)
    , m_openRepair(std::move(openRepair))
{
    setObjectName(QStringLiteral("library-recovery-notice"));
    styleBanner(this);
    auto *layout = new QHBoxLayout(this);
    layout->setSpacing(16);
    auto *icon = new QLabel(this);
    icon->setPixmap(symbolPixmap(QStringLiteral("exclamationmark.triangle"), palette().color(QPalette::WindowText), 16,
                                 devicePixelRatioF()));
    layout->addWidget(icon, 0, Qt::AlignTop);
    m_text = new QLabel(this);
    m_text->setObjectName(QStringLiteral("library-recovery-notice-text"));
    m_text->setWordWrap(true);
    m_text->setTextFormat(Qt::PlainText);
    m_text->setMaximumWidth(640);
    layout->addWidget(m_text, 0, Qt::AlignTop);
    layout->addStretch(1);
    m_repair = new QPushButton(tr("Repair Folders…"), this);
    m_repair->setObjectName(QStringLiteral("review-folder-repair"));
    m_repair->setAccessibleName(m_repair->text());
    layout->addWidget(m_repair, 0, Qt::AlignTop);
    connect(m_repair, &QPushButton::clicked, this, [this] {
        if (m_openRepair)
            m_openRepair();
    });
    if (m_guidance)
        connect(m_guidance, &LibraryGuidance::changed, this, &LibraryRecoveryNotice::refresh);
    refresh();
}

void LibraryRecoveryNotice::refresh()
{
    const bool missingKeys = m_guidance && m_guidance->libraryRecoveryHasMissingFolderKeys();
    m_text->setText(text(missingKeys));
    setAccessibleName(m_text->text());
    // The button exists only where a repair can be opened.
    m_repair->setVisible(missingKeys && m_openRepair != nullptr);
}

LibrarySaveFailureNotice::LibrarySaveFailureNotice(LibraryGuidance *guidance, QWidget *parent)
    : QFrame(parent)
    , m_guidance(guidance)
{
    setObjectName(QStringLiteral("library-save-failure-notice"));
    styleBanner(this);
    auto *layout = new QHBoxLayout(this);
    layout->setSpacing(16);
    auto *icon = new QLabel(this);
    icon->setPixmap(symbolPixmap(QStringLiteral("exclamationmark.triangle"), palette().color(QPalette::WindowText), 16,
                                 devicePixelRatioF()));
    layout->addWidget(icon, 0, Qt::AlignTop);
    m_text = new QLabel(this);
    m_text->setObjectName(QStringLiteral("library-save-failure-notice-text"));
    m_text->setWordWrap(true);
    m_text->setTextFormat(Qt::PlainText);
    m_text->setMaximumWidth(640);
    layout->addWidget(m_text, 0, Qt::AlignTop);
    layout->addStretch(1);
    m_retry = new QPushButton(tr("Retry Saving", "Try to save the recording again"), this);
    m_retry->setObjectName(QStringLiteral("library-save-failure-retry"));
    m_retry->setAccessibleName(m_retry->text());
    layout->addWidget(m_retry, 0, Qt::AlignTop);
    connect(m_retry, &QPushButton::clicked, this, [this] {
        if (m_guidance)
            m_guidance->retryRecordingSave();
    });
    if (m_guidance)
        connect(m_guidance, &LibraryGuidance::changed, this, &LibrarySaveFailureNotice::refresh);
    refresh();
}

void LibrarySaveFailureNotice::refresh()
{
    const std::optional<QString> failure = m_guidance ? m_guidance->recordingSaveFailure() : std::nullopt;
    m_text->setText(failure.value_or(QString()));
    m_text->setAccessibleName(m_text->text());
    setAccessibleName(m_text->text());
    // Not yet in the window: shown with it (showing it now would make a window of its own).
    if (failure && !parentWidget())
        return;
    setVisible(failure.has_value());
}

LibraryClosedSessionNotice::LibraryClosedSessionNotice(const QString &text, std::function<void()> dismiss, QWidget *parent)
    : QFrame(parent)
{
    setObjectName(QStringLiteral("library-closed-session-notice"));
    styleBanner(this);
    auto *layout = new QHBoxLayout(this);
    layout->setSpacing(16);
    auto *icon = new QLabel(this);
    icon->setPixmap(symbolPixmap(QStringLiteral("info.circle"), palette().color(QPalette::WindowText), 16, devicePixelRatioF()));
    layout->addWidget(icon, 0, Qt::AlignTop);
    m_text = new QLabel(text, this);
    m_text->setObjectName(QStringLiteral("library-closed-session-notice-text"));
    m_text->setAccessibleName(text);
    m_text->setWordWrap(true);
    m_text->setTextFormat(Qt::PlainText);
    m_text->setMaximumWidth(640);
    layout->addWidget(m_text, 0, Qt::AlignTop);
    layout->addStretch(1);
    m_dismiss = new QPushButton(tr("Dismiss", "Dismiss the notice that the open session was deleted"), this);
    m_dismiss->setObjectName(QStringLiteral("library-closed-session-notice-dismiss"));
    m_dismiss->setAccessibleName(m_dismiss->text());
    layout->addWidget(m_dismiss, 0, Qt::AlignTop);
    connect(m_dismiss, &QPushButton::clicked, this, [dismiss = std::move(dismiss)] {
        if (dismiss)
            dismiss();
    });
    setAccessibleName(text);
}

LibrarySoundServerNotice::LibrarySoundServerNotice(const QString &text, std::function<void()> startListening,
                                                   std::function<void()> dismiss, QWidget *parent)
    : QFrame(parent)
{
    setObjectName(QStringLiteral("library-sound-server-notice"));
    styleBanner(this);
    auto *layout = new QHBoxLayout(this);
    layout->setSpacing(16);
    auto *icon = new QLabel(this);
    icon->setPixmap(symbolPixmap(QStringLiteral("exclamationmark.triangle.fill"), palette().color(QPalette::WindowText), 16,
                                 devicePixelRatioF()));
    layout->addWidget(icon, 0, Qt::AlignTop);
    m_text = new QLabel(text, this);
    m_text->setObjectName(QStringLiteral("library-sound-server-notice-text"));
    m_text->setAccessibleName(text);
    m_text->setWordWrap(true);
    m_text->setTextFormat(Qt::PlainText);
    m_text->setMaximumWidth(640);
    layout->addWidget(m_text, 0, Qt::AlignTop);
    layout->addStretch(1);
    m_start = new QPushButton(tr("Start Listening", "Start a recording from the notice that no sound server runs"), this);
    m_start->setObjectName(QStringLiteral("library-sound-server-notice-start"));
    m_start->setAccessibleName(m_start->text());
    layout->addWidget(m_start, 0, Qt::AlignTop);
    connect(m_start, &QPushButton::clicked, this, [startListening = std::move(startListening)] {
        if (startListening)
            startListening();
    });
    m_dismiss = new QPushButton(tr("Dismiss", "Dismiss the notice about the sound server"), this);
    m_dismiss->setObjectName(QStringLiteral("library-sound-server-notice-dismiss"));
    m_dismiss->setAccessibleName(m_dismiss->text());
    layout->addWidget(m_dismiss, 0, Qt::AlignTop);
    connect(m_dismiss, &QPushButton::clicked, this, [dismiss = std::move(dismiss)] {
        if (dismiss)
            dismiss();
    });
    setAccessibleName(text);
}

} // namespace orvella
