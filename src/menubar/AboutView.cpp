#include "menubar/AboutView.h"

#include "BuildConfig.h"
#include "platform/ActivationPolicy.h"
#include "platform/AppRuntimeIdentity.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

namespace orvella {

namespace {

// A QLabel otherwise guesses whether its text is rich, so a name holding markup would be rendered
// instead of shown as written.
QLabel *plainLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setAlignment(Qt::AlignHCenter);
    return label;
}

// Labels draw with WindowText and buttons with ButtonText, so both roles are set and either kind
// of widget can be passed. The colour is copied now, for all colour groups.
void setSecondary(QWidget *widget)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
    palette.setColor(QPalette::ButtonText, palette.color(QPalette::PlaceholderText));
    widget->setPalette(palette);
}

void setPointSizeDelta(QWidget *widget, qreal delta, bool bold = false)
{
    QFont font = widget->font();
    font.setPointSizeF(font.pointSizeF() + delta);
    font.setBold(bold);
    widget->setFont(font);
}

// A theme without the name yields a null icon; the style's own pixmap then keeps the button from
// going bare.
QIcon themedIcon(const QString &name, QStyle::StandardPixmap fallback, QWidget *widget)
{
    const QIcon icon = QIcon::fromTheme(name);
    return icon.isNull() ? widget->style()->standardIcon(fallback) : icon;
}

QPushButton *linkButton(const QIcon &icon, const QString &text, QWidget *parent)
{
    auto *button = new QPushButton(icon, text, parent);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    QPalette palette = button->palette();
    palette.setColor(QPalette::ButtonText, QColor(0x00, 0x64, 0xd2));
    button->setPalette(palette);
    setPointSizeDelta(button, -0.5);
    return button;
}

} // namespace

// Passes an empty `Platform`, which the other constructor completes with its defaults.
AboutView::AboutView(QString supportEmail, QString copyrightYears, QWidget *parent)
    : AboutView(std::move(supportEmail), std::move(copyrightYears), Platform{}, parent)
{
}

AboutView::AboutView(QString supportEmail, QString copyrightYears, Platform platform, QWidget *parent)
    : QWidget(parent)
    , m_supportEmail(std::move(supportEmail))
    , m_copyrightYears(std::move(copyrightYears))
    , m_platform(std::move(platform))
{
    if (!m_platform.openUrl)
        m_platform.openUrl = [](const QUrl &url) { return QDesktopServices::openUrl(url); };
    // The lookup can still come back null, so the icon label below and `configureWindow()` each
    // check again.
    if (m_platform.applicationIcon.isNull())
        m_platform.applicationIcon = QIcon::fromTheme(QGuiApplication::desktopFileName());
    if (!m_platform.activationPolicy)
        m_platform.activationPolicy = &ActivationPolicyState::shared();
    if (m_platform.websiteUrl.isEmpty())
        m_platform.websiteUrl = QStringLiteral(ORVELLA_WEBSITE_URL);

    setObjectName(QStringLiteral("about-view"));
    setFixedSize(300, 440);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24 + 16, 24, 24);
    layout->setSpacing(16);
    layout->addStretch(1);

    if (!m_platform.applicationIcon.isNull()) {
        auto *icon = new QLabel(this);
        icon->setObjectName(QStringLiteral("about-icon"));
        icon->setPixmap(m_platform.applicationIcon.pixmap(128, 128));
        icon->setFixedSize(128, 128);
        // An icon may supply a pixmap smaller than the 128 asked for; scaling makes it fill the
        // label anyway.
        icon->setScaledContents(true);
        icon->setAccessibleName(tr("Orvella app icon", "VoiceOver label for app icon in About window"));
        layout->addWidget(icon, 0, Qt::AlignHCenter);
    }

    auto *name = plainLabel(AppRuntimeIdentity::current().productName, this);
    name->setObjectName(QStringLiteral("about-product-name"));
    setPointSizeDelta(name, 8, true);
    layout->addWidget(name);

    auto *version = plainLabel(tr("Version %1", "App version display").arg(appVersion()), this);
    version->setObjectName(QStringLiteral("about-version"));
    setSecondary(version);
    layout->addWidget(version);

    auto *tag = plainLabel(tagline(), this);
    tag->setObjectName(QStringLiteral("about-tagline"));
    tag->setWordWrap(true);
    tag->setContentsMargins(0, 4, 0, 0);
    setSecondary(tag);
    layout->addWidget(tag);

    auto *divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    auto *dividerRow = new QHBoxLayout;
    // The side margins shorten the line: 300 less 2 × 24 for the panel and 2 × 40 here leaves 172
    // pixels.
    dividerRow->setContentsMargins(40, 0, 40, 0);
    dividerRow->addWidget(divider);
    layout->addLayout(dividerRow);

    auto *links = new QHBoxLayout;
    links->setSpacing(8);
    links->addStretch(1);
    const QUrl website(m_platform.websiteUrl, QUrl::StrictMode);
    // An address written without a scheme parses as a bare path with no host. The button is then
    // left out, since its caption is the host, and support stands alone in the row.
    if (website.isValid() && !website.host().isEmpty()) {
        auto *site = linkButton(themedIcon(QStringLiteral("applications-internet"), QStyle::SP_DriveNetIcon, this),
                                website.host(), this);
        site->setObjectName(QStringLiteral("about-website"));
        site->setAccessibleName(tr("Orvella website", "VoiceOver label for website link"));
        site->setAccessibleDescription(
            tr("Opens the Orvella website in your browser", "VoiceOver hint for website link"));
        // `website` is captured by value because the local is gone by the time of a click.
        connect(site, &QPushButton::clicked, this, [this, website] { m_platform.openUrl(website); });
        links->addWidget(site);
    }
    auto *support = linkButton(themedIcon(QStringLiteral("mail-message-new"), QStyle::SP_FileDialogContentsView, this),
                               m_supportEmail, this);
    support->setObjectName(QStringLiteral("about-support"));
    support->setAccessibleName(tr("Contact support", "VoiceOver label for support email button"));
    support->setAccessibleDescription(
        tr("Opens an email to Orvella support", "VoiceOver hint for support email button"));
    connect(support, &QPushButton::clicked, this, [this] { openMailTo(m_supportEmail); });
    links->addWidget(support);
    links->addStretch(1);
    layout->addLayout(links);

    auto *copyright = plainLabel(copyrightNotice(m_copyrightYears), this);
    copyright->setObjectName(QStringLiteral("about-copyright"));
    copyright->setWordWrap(true);
    setPointSizeDelta(copyright, -1.5);
    setSecondary(copyright);
    layout->addWidget(copyright);
    layout->addStretch(1);

    // A window of its own that a keyboard user leaves as any dialog: Escape, or Close.
    m_close = new QPushButton(tr("Close", "Button closing the About window"), this);
    m_close->setObjectName(QStringLiteral("about-close"));
    m_close->setAccessibleName(m_close->text());
    // Outside a QDialog, a push button answers Return only if marked default, and then only while
    // focused; `configureWindow()` gives it that focus.
    m_close->setDefault(true);
    connect(m_close, &QPushButton::clicked, this, &AboutView::closeWindow);
    layout->addWidget(m_close, 0, Qt::AlignHCenter);
    auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    escape->setObjectName(QStringLiteral("about-escape"));
    // Escape works whichever widget in the window has the focus.
    escape->setContext(Qt::WindowShortcut);
    connect(escape, &QShortcut::activated, this, &AboutView::closeWindow);
}

// Closes the enclosing window, not just this view, which would leave an empty frame behind.
void AboutView::closeWindow()
{
    if (QWidget *top = window())
        top->close();
}

// A version set on the application at run time wins over the one built in.
QString AboutView::appVersion()
{
    const QString version = QCoreApplication::applicationVersion();
    return version.isEmpty() ? QStringLiteral(ORVELLA_VERSION) : version;
}

QString AboutView::tagline()
{
    return tr("Private meeting transcripts that never leave your computer.", "Marketing tagline shared with the website.");
}

QString AboutView::copyrightNotice(const QString &years)
{
    return tr("Copyright © %1 Orvella. All rights reserved.", "Copyright line in the About window").arg(years);
}

// Strict parsing refuses an address with, say, a space in it. An empty address still gives a valid
// `mailto:` URL, hence the separate check for an empty path.
std::optional<QUrl> AboutView::mailToUrl(const QString &address)
{
    const QUrl url(QStringLiteral("mailto:") + address, QUrl::StrictMode);
    if (!url.isValid() || url.path().isEmpty())
        return std::nullopt;
    return url;
}

void AboutView::openMailTo(const QString &address)
{
    if (const std::optional<QUrl> url = mailToUrl(address))
        m_platform.openUrl(*url);
}

void AboutView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (m_windowConfigured)
        return;
    // Set before the timer fires, so hiding and showing again neither queues a second setup nor
    // recentres a window the user has moved.
    m_windowConfigured = true;
    // Once the view sits in its window.
    QTimer::singleShot(0, this, &AboutView::configureWindow);
}

void AboutView::configureWindow()
{
    QWidget *top = window();
    // Without a host window the view is its own top level, and none of the steps below apply.
    if (!top || top == this)
        return;
    top->setWindowTitle(tr("About Orvella", "Title for About window"));
    // Takes the larger value in each direction: a hint of 280 × 470 against the view's 300 × 440
    // gives 300 × 470. It comes before the centring, which depends on the size.
    top->setFixedSize(top->sizeHint().expandedTo(size()));
    if (const QScreen *screen = top->screen()) {
        // The frame includes the title bar, and `move()` places the frame's corner, so the two
        // agree. A 300 × 440 frame on a 1920 × 1040 available area lands at (810, 300).
        QRect frame = top->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        top->move(frame.topLeft());
    }
    if (m_platform.activationPolicy)
        m_platform.activationPolicy->setPolicy(ActivationPolicy::Regular);
    // Applies to the whole application: other windows with no icon of their own take it too.
    if (!m_platform.applicationIcon.isNull())
        QApplication::setWindowIcon(m_platform.applicationIcon);
    top->raise();
    top->activateWindow();
    m_close->setFocus(Qt::ActiveWindowFocusReason);
}

} // namespace orvella
