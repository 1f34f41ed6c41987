/*
 * Builds the merge sheet's widgets and keeps them in step with the library model. Two paths redraw
 * it: changes to the set of speakers, or to the chosen primary, rebuild the rows, while changes to
 * the merge's progress or error only refresh the status labels and the button. The choice lives in
 * the sheet alone until merge() hands it to the model. From then on results come back through the
 * model's signals, so the coroutine that waits for the merge reports nothing itself.
 */
#include "speakerlibrary/SpeakerMergeSheet.h"

#include "core/library/LibraryViewModel.h"
#include "platform/SymbolImage.h"
#include "speakerlibrary/SpeakerLibraryTexts.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace orvella {

namespace {

// Speaker names are user text, and a QLabel left on its default format would render a name such as
// "<b>Ann</b>" as bold markup instead of showing it literally.
QLabel *plainMergeLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

QFrame *mergeDivider(QWidget *parent)
{
    auto *line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

} // namespace

SpeakerMergeSheet::SpeakerMergeSheet(core::LibraryViewModel *model, std::function<void()> dismiss, QWidget *parent)
    : QWidget(parent)
    , m_model(model)
    , m_dismiss(std::move(dismiss))
{
    setObjectName(QStringLiteral("speaker-merge-sheet"));
    setFixedWidth(400);
    auto *layout = new QVBoxLayout(this);
    layout->setSpacing(16);

    auto *title = plainMergeLabel(tr("Merge Speakers", "Merge sheet title"), this);
    title->setObjectName(QStringLiteral("speaker-merge-title"));
    title->setAlignment(Qt::AlignHCenter);
    // Bolding a copy of the label's own font keeps the family and size the label already has.
    QFont headline = title->font();
    headline.setBold(true);
    title->setFont(headline);
    layout->addWidget(title);
    auto *description = plainMergeLabel(
        tr("Select the primary speaker to keep. Other speakers will be merged into this one.", "Merge sheet description"), this);
    description->setObjectName(QStringLiteral("speaker-merge-description"));
    description->setAlignment(Qt::AlignHCenter);
    description->setWordWrap(true);
    description->setForegroundRole(QPalette::PlaceholderText);
    layout->addWidget(description);
    layout->addWidget(mergeDivider(this));

    m_rows = new QVBoxLayout;
    m_rows->setSpacing(8);
    m_rows->setContentsMargins(12, 0, 12, 0);
    layout->addLayout(m_rows);

    m_progress = plainMergeLabel(tr("Merging…", "Merge progress"), this);
    m_progress->setObjectName(QStringLiteral("speaker-merge-progress"));
    m_progress->setForegroundRole(QPalette::PlaceholderText);
    layout->addWidget(m_progress);
    m_error = plainMergeLabel(QString(), this);
    m_error->setObjectName(QStringLiteral("speaker-merge-error"));
    m_error->setWordWrap(true);
    // WindowText is the palette role a QLabel draws its text with, so changing that one colour
    // leaves the rest of the palette alone.
    QPalette red = m_error->palette();
    red.setColor(QPalette::WindowText, Qt::red);
    m_error->setPalette(red);
    layout->addWidget(m_error);
    layout->addWidget(mergeDivider(this));

    auto *buttons = new QHBoxLayout;
    auto *cancel = new QPushButton(tr("Cancel", "Cancel button"), this);
    cancel->setObjectName(QStringLiteral("speaker-merge-cancel"));
    cancel->setAccessibleName(cancel->text());
    // Push buttons in a dialog are auto-default, so a focused Cancel would otherwise take Return
    // away from Merge.
    cancel->setAutoDefault(false);
    buttons->addWidget(cancel);
    buttons->addStretch(1);
    m_mergeButton = new QPushButton(tr("Merge", "Merge button"), this);
    m_mergeButton->setObjectName(QStringLiteral("speaker-merge-confirm"));
    m_mergeButton->setAccessibleName(m_mergeButton->text());
    m_mergeButton->setDefault(true);
    buttons->addWidget(m_mergeButton);
    layout->addLayout(buttons);

    connect(cancel, &QPushButton::clicked, this, [this] {
        if (m_dismiss)
            m_dismiss();
    });
    connect(m_mergeButton, &QPushButton::clicked, this, &SpeakerMergeSheet::merge);
    // The default choice is made before the first rebuildRows(), which needs it to mark the
    // primary row. Without a model the sheet still builds, with no rows and Merge disabled.
    if (m_model) {
        connect(m_model, &core::LibraryViewModel::isMergingChanged, this, &SpeakerMergeSheet::refresh);
        connect(m_model, &core::LibraryViewModel::mergeErrorChanged, this, &SpeakerMergeSheet::refresh);
        connect(m_model, &core::LibraryViewModel::speakersToMergeChanged, this, &SpeakerMergeSheet::rebuildRows);
        m_selectedPrimaryId = defaultMergePrimary(m_model->speakersToMerge());
    }
    // Must come last: it fills m_rows and, through refresh(), sets the first state of the progress
    // label, the error label and the Merge button, so all of them have to exist.
    rebuildRows();
}

// Choosing the current primary again returns early, which spares a rebuild. The choice is not sent
// to the model here.
void SpeakerMergeSheet::setSelectedPrimaryId(const QUuid &id)
{
    if (m_selectedPrimaryId == id)
        return;
    m_selectedPrimaryId = id;
    rebuildRows();
}

// Throws away every row and builds new ones from the model's current speakers, so the mark, badge
// and accessible name can't disagree about which is primary.
void SpeakerMergeSheet::rebuildRows()
{
    // takeAt(0) returns null once the layout is empty, which ends the loop. A layout item doesn't
    // own its widget, so both are deleted; the row takes its labels and inner layout with it.
    while (QLayoutItem *item = m_rows->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    if (m_model) {
        for (const core::StoredSpeaker &speaker : m_model->speakersToMerge()) {
            const bool primary = m_selectedPrimaryId == speaker.id;
            // A flat button: a click anywhere on the row, its empty middle too, chooses it.
            auto *row = new QPushButton(this);
            row->setObjectName(QStringLiteral("speaker-merge-row-") + speaker.id.toString(QUuid::WithoutBraces));
            row->setFlat(true);
            row->setAutoDefault(false);
            row->setCheckable(true);
            row->setChecked(primary);
            // The button has no text of its own, only child labels, so assistive tools need the
            // whole row spelled out: name, enrolled speech and, on the chosen row, "Primary".
            row->setAccessibleName(speaker.name + QStringLiteral(", ") + speakerEnrolledText(speaker.totalSpeechSeconds)
                                   + (primary ? QStringLiteral(", ") + tr("Primary", "Primary speaker badge") : QString()));
            auto *rowLayout = new QHBoxLayout(row);
            rowLayout->setContentsMargins(4, 4, 4, 4);
            auto *mark = new QLabel(row);
            mark->setObjectName(QStringLiteral("speaker-merge-mark"));
            const QColor markColor = primary ? QColor(0x00, 0x7a, 0xff) : secondaryLabelColor(palette());
            mark->setPixmap(symbolPixmap(primary ? QStringLiteral("largecircle.fill.circle") : QStringLiteral("circle"), markColor,
                                         16, devicePixelRatioF()));
            mark->setProperty("selected", primary);
            rowLayout->addWidget(mark);
            auto *texts = new QVBoxLayout;
            texts->setSpacing(0);
            auto *name = plainMergeLabel(speaker.name, row);
            name->setObjectName(QStringLiteral("speaker-merge-name"));
            texts->addWidget(name);
            auto *enrolled = plainMergeLabel(speakerEnrolledText(speaker.totalSpeechSeconds), row);
            enrolled->setObjectName(QStringLiteral("speaker-merge-enrolled"));
            enrolled->setForegroundRole(QPalette::PlaceholderText);
            texts->addWidget(enrolled);
            rowLayout->addLayout(texts);
            rowLayout->addStretch(1);
            if (primary) {
                auto *badge = plainMergeLabel(tr("Primary", "Primary speaker badge"), row);
                badge->setObjectName(QStringLiteral("speaker-merge-primary-badge"));
                badge->setContentsMargins(6, 2, 6, 2);
                // The mark's blue again (0, 122, 255), at an alpha of 26 out of 255, about 10
                // percent.
                badge->setStyleSheet(QStringLiteral("background: rgba(0, 122, 255, 26); border-radius: 8px;"));
                rowLayout->addWidget(badge);
            }
            // QPushButton computes its size hint from its own text and icon and ignores a layout
            // placed inside it. Without this minimum the row could be squeezed below the height of
            // its two lines of text.
            row->setMinimumHeight(rowLayout->sizeHint().height());
            // The id is copied into the handler because the click comes long after the loop's
            // speaker reference has gone.
            connect(row, &QPushButton::clicked, this, [this, id = speaker.id] {
                // Deferred: the click's button is among the rows that the choice rebuilds.
                QMetaObject::invokeMethod(this, [this, id] { setSelectedPrimaryId(id); }, Qt::QueuedConnection);
            });
            m_rows->addWidget(row);
        }
    }
    refresh();
}

// Takes everything from the model's present state, so it can run at any time and in any order with
// the signals. An absent error hides the label and empties its text.
void SpeakerMergeSheet::refresh()
{
    const bool merging = m_model && m_model->isMerging();
    const std::optional<QString> error = m_model ? m_model->mergeError() : std::nullopt;
    m_progress->setVisible(merging);
    m_error->setVisible(error.has_value());
    m_error->setText(error.value_or(QString()));
    m_mergeButton->setEnabled(m_selectedPrimaryId.has_value() && !merging);
}

void SpeakerMergeSheet::merge()
{
    // merge() is public, so the disabled button alone can't guard it. runMerge() relies on these
    // checks, as it uses the model without testing it.
    if (!m_selectedPrimaryId || !m_model || m_model->isMerging())
        return;
    runMerge(*m_selectedPrimaryId);
}

// The id is taken by value so that it lives in the coroutine. Nothing after the co_await touches
// the sheet, which may be closed while the merge is still running.
QCoro::Task<> SpeakerMergeSheet::runMerge(QUuid primaryId)
{
    // The model owns the outcome: it closes the sheet on success and keeps a failure's text.
    QPointer<core::LibraryViewModel> model = m_model;
    auto merging = model->executeMerge(primaryId);
    co_await std::move(merging);
}

} // namespace orvella
