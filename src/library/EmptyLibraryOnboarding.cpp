/*
 * Builds the page shown for an empty library: a fixed column with symbol, title, description and
 * start button, and below it a container of facts about what is missing. The constructor lays out
 * the column once, while refresh() throws the facts away and builds them anew from the guidance,
 * at first and on each change it signals. Each fact comes from makeFact() and carries one button
 * that calls back into the guidance. The guidance is held through a QPointer, so the view also
 * works when there is none or it has been destroyed. A plain label without any button serves as
 * the second, simpler placeholder.
 */
#include "library/EmptyLibraryOnboarding.h"

#include "library/LibraryGuidance.h"
#include "platform/SymbolImage.h"
#include "platform/NotificationCenter.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace orvella {

namespace {

QString tr(const char *text, const char *comment) { return QCoreApplication::translate("EmptyLibraryOnboarding", text, comment); }

// Builds one fact: a bold heading, an optional detail text and a button that runs `action`. The
// child names derive from `name`, so "library-empty-onboarding-download" gives a button named
// "library-empty-onboarding-download-button". The fact's own name is what permissionsFact() and
// downloadFact() search for.
QWidget *makeFact(QWidget *parent, const char *name, const QString &title, const QString &detail, const QString &actionTitle,
                  std::function<void()> action)
{
    auto *fact = new QWidget(parent);
    fact->setObjectName(QLatin1String(name));
    fact->setAccessibleName(title);
    auto *layout = new QVBoxLayout(fact);
    layout->setSpacing(8);
    auto *heading = new QLabel(title, fact);
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    heading->setAlignment(Qt::AlignCenter);
    layout->addWidget(heading);
    if (!detail.isEmpty()) {
        auto *text = new QLabel(detail, fact);
        text->setObjectName(QLatin1String(name) + QStringLiteral("-detail"));
        // The detail may come from the guidance, so characters that look like markup are shown as
        // they are.
        text->setTextFormat(Qt::PlainText);
        text->setWordWrap(true);
        text->setAlignment(Qt::AlignCenter);
        text->setForegroundRole(QPalette::PlaceholderText);
        layout->addWidget(text);
    }
    auto *button = new QPushButton(actionTitle, fact);
    button->setObjectName(QLatin1String(name) + QStringLiteral("-button"));
    button->setAccessibleName(actionTitle);
    // With the fact as context, the connection and the captured action go away when refresh()
    // deletes the fact.
    QObject::connect(button, &QPushButton::clicked, fact, std::move(action));
    layout->addWidget(button, 0, Qt::AlignCenter);
    return fact;
}

} // namespace

EmptyLibraryOnboardingView::EmptyLibraryOnboardingView(LibraryGuidance *guidance, NotificationCenter *notifications, QWidget *parent)
    : QWidget(parent)
    , m_guidance(guidance)
    , m_notifications(notifications ? notifications : &NotificationCenter::defaultCenter())
{
    setObjectName(QStringLiteral("library-empty-onboarding"));
    setAccessibleName(tr("No Sessions Yet", "Empty state title for sessions"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(20);
    // This stretch and the equal one at the end keep the column vertically centred.
    layout->addStretch(1);

    auto *symbol = new QLabel(this);
    symbol->setPixmap(symbolPixmap(QStringLiteral("waveform"), palette().color(QPalette::PlaceholderText), 48, devicePixelRatioF()));
    symbol->setAlignment(Qt::AlignCenter);
    layout->addWidget(symbol);
    auto *title = new QLabel(tr("No Sessions Yet", "Empty state title for sessions"), this);
    title->setObjectName(QStringLiteral("library-empty-onboarding-title"));
    QFont large = title->font();
    // Relative to the widget's font: a 10 point font gives a 15 point title.
    large.setPointSizeF(large.pointSizeF() * 1.5);
    large.setBold(true);
    title->setFont(large);
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);
    auto *description = new QLabel(tr("Start a transcription session to see your session history here.",
                                      "Empty state description for sessions"),
                                   this);
    description->setWordWrap(true);
    description->setAlignment(Qt::AlignCenter);
    layout->addWidget(description);
    m_start = new QPushButton(tr("Start Listening", "Button to start transcription from empty state"), this);
    m_start->setObjectName(QStringLiteral("library-empty-onboarding-start"));
    m_start->setAccessibleName(m_start->text());
    m_start->setDefault(true);
    layout->addWidget(m_start, 0, Qt::AlignCenter);
    connect(m_start, &QPushButton::clicked, this, [this] {
        // Also taken when the guidance existed at construction but has been destroyed since.
        if (!m_guidance) {
            m_notifications->post(NotificationNames::startListening());
            return;
        }
        // The application looks at the permissions again (what this view shows may be old)
        // and starts only with every one granted; otherwise it shows what is missing.
        m_guidance->startListening();
    });

    m_facts = new QWidget(this);
    m_facts->setMaximumWidth(420);
    m_factsLayout = new QVBoxLayout(m_facts);
    m_factsLayout->setSpacing(16);
    layout->addWidget(m_facts, 0, Qt::AlignHCenter);
    layout->addStretch(1);

    if (m_guidance)
        connect(m_guidance, &LibraryGuidance::changed, this, &EmptyLibraryOnboardingView::refresh);
    // The signal only reports later changes, so the first state is read here. The facts container
    // and its layout must already exist.
    refresh();
}

QWidget *EmptyLibraryOnboardingView::permissionsFact() const
{
    // The facts are direct children of m_facts, so the search need not go into their labels and
    // buttons. It gives null when refresh() added no such fact.
    return m_facts->findChild<QWidget *>(QStringLiteral("library-empty-onboarding-permissions"), Qt::FindDirectChildrenOnly);
}

QWidget *EmptyLibraryOnboardingView::downloadFact() const
{
    return m_facts->findChild<QWidget *>(QStringLiteral("library-empty-onboarding-download"), Qt::FindDirectChildrenOnly);
}

QString EmptyLibraryOnboardingView::modelDownloadMessage(int sizeMB)
{
    // Counts 1000 MB to the GB and rounds to one decimal: 1234 MB becomes 1.234 and reads "1.2".
    // asprintf writes a decimal point whatever the locale.
    return tr("To capture speech, a one-time download of %1 GB is needed.",
              "Required model download message with approximate total size in GB")
        .arg(QString::asprintf("%.1f", sizeMB / 1000.0));
}

// Rebuilds the facts from the guidance's present state, permissions before the download, and hides
// the container when neither is needed.
void EmptyLibraryOnboardingView::refresh()
{
    // A layout item does not own its widget, so both are deleted. A fact left behind would still
    // be found by its object name.
    while (QLayoutItem *item = m_factsLayout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    // Without guidance the permissions count as granted and no model is asked for, so no fact is
    // shown and only the start button remains.
    const int status = m_guidance ? m_guidance->permissionStatus() : LibraryGuidance::permissionsGranted;
    // Permissions not yet determined raise no fact; any status besides that and granted does.
    const bool needsPermissions = status != LibraryGuidance::permissionsGranted && status != LibraryGuidance::permissionsNotDetermined;
    const bool needsModel = m_guidance && !m_guidance->transcriptionModelAvailable();
    // The buttons capture this pointer instead of the view, and a click after the guidance is gone
    // does nothing.
    QPointer<LibraryGuidance> guidance = m_guidance;
    // True only when the guidance supplied the status, so m_guidance is not null inside.
    if (needsPermissions)
        m_factsLayout->addWidget(makeFact(m_facts, "library-empty-onboarding-permissions",
                                          tr("Permissions Required", "Title for permission warning section"),
                                          m_guidance->permissionGuidance(),
                                          tr("Grant Permissions", "Button to request system permissions"), [guidance] {
                                              if (guidance)
                                                  guidance->showPermissions();
                                          }));
    if (needsModel)
        m_factsLayout->addWidget(makeFact(m_facts, "library-empty-onboarding-download",
                                          tr("Download Required", "Title for required model download dialog"),
                                          modelDownloadMessage(m_guidance->transcriptionModelSizeMB()),
                                          tr("Download Now", "Button to start required model downloads"), [guidance] {
                                              if (guidance)
                                                  guidance->downloadTranscriptionModel();
                                          }));
    m_facts->setVisible(needsPermissions || needsModel);
}

EmptyLibraryCatalogPlaceholder::EmptyLibraryCatalogPlaceholder(QWidget *parent)
    : QLabel(QCoreApplication::translate("EmptyLibraryOnboarding", "No Sessions Yet", "Empty state title for sessions"), parent)
{
    setObjectName(QStringLiteral("library-empty-catalog-placeholder"));
    setAccessibleName(text());
    setAlignment(Qt::AlignCenter);
    QFont large = font();
    // A 10 point font becomes 14 points, a little smaller than the onboarding title.
    large.setPointSizeF(large.pointSizeF() * 1.4);
    setFont(large);
    setForegroundRole(QPalette::PlaceholderText);
    // The label fills the whole column, so the centred text sits in its middle.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

} // namespace orvella
