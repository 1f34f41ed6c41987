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

void styleBanner(QFrame *banner)
{
    banner->setFrameShape(QFrame::StyledPanel);
    banner->setAutoFillBackground(true);
    banner->setBackgroundRole(QPalette::AlternateBase);
    banner->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
}

void paintBannerSymbol(QLabel *icon, const QString &symbol)
{
    const QWidget *banner = icon->parentWidget();
    icon->setPixmap(symbolPixmap(symbol, banner->palette().color(QPalette::WindowText), 16, banner->devicePixelRatioF()));
}

// A notice of one line of text beside its symbol, with its buttons to the right: the banner is
// styled, and the text label (named `objectName`) is returned for the caller to fill. With
// `unpaintedSymbol` the symbol's label is handed back empty, for a banner that is hidden at first
// to paint once it shows (the first symbol read looks through the icon theme's folders).
QLabel *bannerText(QFrame *banner, QHBoxLayout *layout, const QString &symbol, const QString &objectName, const QString &text = {},
                   QLabel **unpaintedSymbol = nullptr)
{
    styleBanner(banner);
    layout->setSpacing(16);
    auto *icon = new QLabel(banner);
    if (unpaintedSymbol)
        *unpaintedSymbol = icon;
    else
        paintBannerSymbol(icon, symbol);
    layout->addWidget(icon, 0, Qt::AlignTop);
    auto *label = new QLabel(text, banner);
    label->setObjectName(objectName);
    label->setAccessibleName(text);
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    label->setMaximumWidth(640);
    // A wrapped label asks for little width, and a stretch beside it took every pixel the row had
    // left, so the text ran in a narrow column: the text takes the room up to its widest line,
    // and only what is left goes to the stretch that keeps the buttons at the end.
    label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    layout->addWidget(label, 1, Qt::AlignTop);
    layout->addStretch(0);
    return label;
}

QPushButton *bannerButton(QFrame *banner, QHBoxLayout *layout, const QString &text, const QString &objectName,
                          std::function<void()> action)
{
    auto *button = new QPushButton(text, banner);
    button->setObjectName(objectName);
    button->setAccessibleName(text);
    layout->addWidget(button, 0, Qt::AlignTop);
    QObject::connect(button, &QPushButton::clicked, banner, [action = std::move(action)] {
        if (action)
            action();
    });
    return button;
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
    auto *layout = new QHBoxLayout(this);
    m_text = bannerText(this, layout, QStringLiteral("exclamationmark.triangle"), QStringLiteral("library-recovery-notice-text"));
    m_repair = bannerButton(this, layout, tr("Repair Folders…"), QStringLiteral("review-folder-repair"), [this] {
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
    auto *layout = new QHBoxLayout(this);
    // Hidden while no save failed, which is every launch but a rare one: its symbol is painted
    // when it first shows.
    m_text = bannerText(this, layout, QStringLiteral("exclamationmark.triangle"), QStringLiteral("library-save-failure-notice-text"), {},
                        &m_symbol);
    m_retry = bannerButton(this, layout, tr("Retry Saving", "Try to save the recording again"),
                           QStringLiteral("library-save-failure-retry"), [this] {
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
    if (failure && m_symbol->pixmap().isNull())
        paintBannerSymbol(m_symbol, QStringLiteral("exclamationmark.triangle"));
    // Not yet in the window: shown with it (showing it now would make a window of its own).
    if (failure && !parentWidget())
        return;
    setVisible(failure.has_value());
}

LibraryClosedSessionNotice::LibraryClosedSessionNotice(const QString &text, std::function<void()> dismiss, QWidget *parent)
    : QFrame(parent)
{
    setObjectName(QStringLiteral("library-closed-session-notice"));
    auto *layout = new QHBoxLayout(this);
    m_text = bannerText(this, layout, QStringLiteral("info.circle"), QStringLiteral("library-closed-session-notice-text"), text);
    m_dismiss = bannerButton(this, layout, tr("Dismiss", "Dismiss the notice that the open session was deleted"),
                             QStringLiteral("library-closed-session-notice-dismiss"), std::move(dismiss));
    setAccessibleName(text);
}

LibrarySoundServerNotice::LibrarySoundServerNotice(const QString &text, std::function<void()> startListening,
                                                   std::function<void()> dismiss, QWidget *parent)
    : QFrame(parent)
{
    setObjectName(QStringLiteral("library-sound-server-notice"));
    auto *layout = new QHBoxLayout(this);
    m_text = bannerText(this, layout, QStringLiteral("exclamationmark.triangle.fill"), QStringLiteral("library-sound-server-notice-text"),
                        text);
    m_start = bannerButton(this, layout, tr("Start Listening", "Start a recording from the notice that no sound server runs"),
                           QStringLiteral("library-sound-server-notice-start"), std::move(startListening));
    m_dismiss = bannerButton(this, layout, tr("Dismiss", "Dismiss the notice about the sound server"),
                             QStringLiteral("library-sound-server-notice-dismiss"), std::move(dismiss));
    setAccessibleName(text);
}

} // namespace orvella
