/*
 * Builds a collapsible list of speech segments without a speaker and keeps its widgets in step
 * with the view model. Control runs in a circle: a click or keystroke calls the model, the model's
 * change signals run refresh, and refresh writes the model's state back into the widgets. The rows
 * are created once, in the constructor; refresh updates them but adds and removes none. Menus are
 * filled as they open, from a candidate list that refreshMenus caches under a revision number, so
 * a refresh stays cheap however many rows there are.
 */
#include "speakers/UnassignedSpeechSection.h"

#include "platform/PlainToolTip.h"
#include "platform/ReturnInField.h"
#include "platform/SymbolImage.h"
#include "speakers/SpeakerAttributionFormat.h"
#include "speakers/SpeakerAttributionViewModel.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace orvella {

namespace Format = SpeakerAttributionFormat;

UnassignedSpeechSection::UnassignedSpeechSection(SpeakerAttributionViewModel *model, QLocale locale, QWidget *parent)
    : QWidget(parent)
    , m_model(model)
    , m_locale(std::move(locale))
{
    setObjectName(QStringLiteral("speaker-attribution-unassigned"));
    setAccessibleName(tr("Unassigned speech"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(12, 12, 12, 12);

    m_disclosure = new QToolButton(this);
    m_disclosure->setObjectName(QStringLiteral("speaker-attribution-unassigned-toggle"));
    m_disclosure->setText(tr("Unassigned speech"));
    m_disclosure->setAccessibleName(m_disclosure->text());
    m_disclosure->setCheckable(true);
    m_disclosure->setAutoRaise(true);
    m_disclosure->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    // The click only tells the model; refresh shows or hides m_content from the model's value.
    connect(m_disclosure, &QToolButton::toggled, this, [this](bool expanded) { m_model->setShowUnassignedSpeech(expanded); });
    outer->addWidget(m_disclosure);

    m_content = new QWidget(this);
    m_content->setObjectName(QStringLiteral("speaker-attribution-unassigned-content"));
    auto *stack = new QVBoxLayout(m_content);
    stack->setContentsMargins(0, 8, 0, 0);
    stack->setSpacing(10);
    auto *instruction = new QLabel(tr("Select speech to assign a speaker or enter a new name."), m_content);
    instruction->setObjectName(QStringLiteral("speaker-attribution-unassigned-instruction"));
    instruction->setAccessibleName(instruction->text());
    instruction->setTextFormat(Qt::PlainText);
    // A copy of the palette with just the text colour changed; the rows' range labels use it too.
    QPalette secondary = instruction->palette();
    secondary.setColor(QPalette::WindowText, secondaryLabelColor(secondary));
    instruction->setPalette(secondary);
    stack->addWidget(instruction);

    const QColor text = palette().color(QPalette::ButtonText);
    for (const core::SpeakerSegment &segment : m_model->unassignedSegments()) {
        Row row;
        row.segmentId = segment.id;
        // Goes into the object names below, so that each row's widgets can be found by segment id.
        const QString key = segment.id.toString(QUuid::WithoutBraces);
        auto *line = new QHBoxLayout;
        row.check = new QCheckBox(m_content);
        row.check->setObjectName(QStringLiteral("unassigned-row-check-") + key);
        // Selecting is no edit: it writes the model's selection and records no undo step.
        connect(row.check, &QCheckBox::toggled, this, [this, id = segment.id](bool checked) {
            // Works on a copy of the whole set and hands it back, so the ticks of other rows are
            // kept.
            QSet<QUuid> selected = m_model->selectedUnassignedSegmentIDs();
            if (checked)
                selected.insert(id);
            else
                selected.remove(id);
            m_model->setSelectedUnassignedSegmentIDs(selected);
        });
        line->addWidget(row.check);
        row.range = new QLabel(Format::unassignedRange(segment.start, segment.end, m_locale), m_content);
        row.range->setObjectName(QStringLiteral("unassigned-row-range-") + key);
        row.range->setAccessibleName(row.range->text());
        row.range->setTextFormat(Qt::PlainText);
        row.range->setPalette(secondary);
        line->addWidget(row.range);
        line->addStretch(1);
        row.identify = new QToolButton(m_content);
        row.identify->setObjectName(QStringLiteral("unassigned-row-identify-") + key);
        row.identify->setText(tr("Identify"));
        // The time range is part of the spoken name, because "Identify" alone would sound the same
        // in each row.
        row.identify->setAccessibleName(tr("Identify") + QStringLiteral(", ") + row.range->text());
        row.identify->setIcon(symbolIcon(QStringLiteral("person.crop.circle"), text));
        row.identify->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        row.identify->setAutoRaise(true);
        row.identify->setPopupMode(QToolButton::InstantPopup);
        row.menu = new QMenu(row.identify);
        row.menu->setObjectName(QStringLiteral("unassigned-row-menu-") + key);
        row.menu->setAccessibleName(row.identify->accessibleName());
        row.identify->setMenu(row.menu);
        // The id is captured by value: row is a local that ends with this pass of the loop, while
        // the menu lives on.
        fillWhenShown(row.menu, [this, id = row.segmentId](const std::optional<SpeechAssignment> &target) { m_model->assignUnassigned(id, target); },
                      QStringLiteral("unassigned-row-entry-"));
        line->addWidget(row.identify);
        row.play = new QPushButton(symbolIcon(QStringLiteral("play.fill"), text), tr("Play"), m_content);
        row.play->setObjectName(QStringLiteral("unassigned-row-play-") + key);
        row.play->setAccessibleName(tr("Play") + QStringLiteral(", ") + row.range->text());
        row.play->setFlat(true);
        // The lambda holds its own copy of the segment, as the loop's reference does not outlive
        // the constructor.
        connect(row.play, &QPushButton::clicked, this, [this, segment] {
            auto playing = m_model->playSegment(segment);
            Q_UNUSED(playing); // runs until the preview ends; the model holds it
        });
        line->addWidget(row.play);
        stack->addLayout(line);
        // A Row holds plain pointers. The widgets belong to m_content through Qt's parent chain,
        // so copying a Row neither copies nor frees them.
        m_rows.append(row);
    }

    m_assignSelected = new QToolButton(m_content);
    m_assignSelected->setObjectName(QStringLiteral("speaker-attribution-assign-unassigned"));
    m_assignSelected->setText(tr("Assign selected to"));
    m_assignSelected->setAccessibleName(m_assignSelected->text());
    m_assignSelected->setPopupMode(QToolButton::InstantPopup);
    m_assignSelectedMenu = new QMenu(m_assignSelected);
    m_assignSelectedMenu->setObjectName(QStringLiteral("speaker-attribution-assign-unassigned-menu"));
    m_assignSelectedMenu->setAccessibleName(m_assignSelected->text());
    m_assignSelected->setMenu(m_assignSelectedMenu);
    // Unlike a row's menu this one passes no id: the model already holds the selection.
    fillWhenShown(m_assignSelectedMenu, [this](const std::optional<SpeechAssignment> &target) { m_model->assignSelectedUnassigned(target); },
                  QStringLiteral("unassigned-selection-entry-"));
    stack->addWidget(m_assignSelected);

    auto *nameRow = new QHBoxLayout;
    m_nameField = new QLineEdit(m_content);
    m_nameField->setObjectName(QStringLiteral("speaker-attribution-unassigned-name"));
    m_nameField->setPlaceholderText(tr("Enter name"));
    m_nameField->setAccessibleName(tr("Enter name"));
    // No submit action: Return assigns nothing, nor reaches the sheet's buttons.
    keepReturnInField(m_nameField);
    // textEdited fires for the user's typing but not for setText, so refresh can write the field
    // without calling back into the model.
    connect(m_nameField, &QLineEdit::textEdited, this, [this](const QString &name) { m_model->setNewUnassignedSpeakerName(name); });
    nameRow->addWidget(m_nameField, 1);
    m_useName = new QPushButton(tr("Use Name"), m_content);
    m_useName->setObjectName(QStringLiteral("speaker-attribution-use-name"));
    m_useName->setAccessibleName(m_useName->text());
    // A push button inside a dialog is auto-default unless told otherwise, and Return could then
    // press it.
    m_useName->setAutoDefault(false);
    connect(m_useName, &QPushButton::clicked, this, [this] { m_model->assignSelectedUnassignedToNewName(); });
    nameRow->addWidget(m_useName);
    stack->addLayout(nameRow);
    outer->addWidget(m_content);

    // One handler for all of these, since the enabled states depend on several of them at once.
    // The braced list needs signals of one type; a signal with other parameters would need a
    // connect of its own.
    for (auto signal : {&SpeakerAttributionViewModel::showUnassignedSpeechChanged,
                        &SpeakerAttributionViewModel::selectedUnassignedSegmentIDsChanged,
                        &SpeakerAttributionViewModel::unassignedSelectionsChanged, &SpeakerAttributionViewModel::sessionChanged,
                        &SpeakerAttributionViewModel::knownSpeakersChanged,
                        &SpeakerAttributionViewModel::newUnassignedSpeakerNameChanged,
                        &SpeakerAttributionViewModel::isSavingChanged})
        connect(m_model, signal, this, &UnassignedSpeechSection::refresh);
    // Sets the texts, ticks, arrow and enabled states left open above. It has to come last,
    // because refresh uses every widget built here.
    refresh();
}

void UnassignedSpeechSection::setLocked(bool locked)
{
    if (m_locked == locked)
        return;
    // Stored first, because refresh reads it to decide what is enabled.
    m_locked = locked;
    refresh();
}

// Rebuilds the menu from m_menuCandidates, which refreshMenus must have filled before. Each action
// reports its choice through assign, so rows and the whole selection share this code.
void UnassignedSpeechSection::fillMenu(QMenu *menu, const std::function<void(const std::optional<SpeechAssignment> &)> &assign,
                                       const QString &namePrefix)
{
    // Also deletes the old actions, which the menu owns, and their connections with them.
    menu->clear();
    QAction *unknown = menu->addAction(tr("Unknown"));
    unknown->setObjectName(namePrefix + QStringLiteral("unknown"));
    // "Unknown" is the choice of no target, passed on as an empty optional.
    connect(unknown, &QAction::triggered, this, [assign] { assign(std::nullopt); });
    int index = 0;
    for (const SpeechAssignmentCandidate &candidate : m_menuCandidates) {
        QAction *entry = menu->addAction(Format::menuText(candidate.name));
        // Numbered by position from 0, so an entry's object name can change when the candidates
        // do.
        entry->setObjectName(namePrefix + QString::number(index++));
        connect(entry, &QAction::triggered, this, [assign, id = candidate.id] { assign(id); });
    }
}

void UnassignedSpeechSection::refreshMenus()
{
    const QList<SpeechAssignmentCandidate> candidates = m_model->unassignedSpeakerCandidates();
    // The first call must get past this even with no candidates. An empty list equals the empty
    // cache, the revision would stay 0, and the menus would open without so much as "Unknown".
    if (m_candidatesRevision > 0 && candidates == m_menuCandidates)
        return;
    m_menuCandidates = candidates;
    ++m_candidatesRevision;
}

void UnassignedSpeechSection::fillWhenShown(QMenu *menu, std::function<void(const std::optional<SpeechAssignment> &)> assign,
                                            const QString &namePrefix)
{
    // Each menu lists every candidate: filled as it opens, not for every segment on each
    // keystroke that changes a candidate's name.
    connect(menu, &QMenu::aboutToShow, this, [this, menu, assign = std::move(assign), namePrefix] {
        // Each menu carries the revision it was filled at. One that was never filled has no such
        // property, which reads as 0 and differs from the first revision, 1; one filled at 2 is
        // rebuilt when it opens at 3.
        if (menu->property("candidatesRevision").toInt() == m_candidatesRevision)
            return;
        menu->setProperty("candidatesRevision", m_candidatesRevision);
        fillMenu(menu, assign, namePrefix);
    });
}

void UnassignedSpeechSection::refresh()
{
    const bool expanded = m_model->showUnassignedSpeech();
    {
        // Without the blocker, setChecked would emit toggled and send the value straight back to
        // the model.
        const QSignalBlocker blocker(m_disclosure);
        m_disclosure->setChecked(expanded);
    }
    m_disclosure->setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
    m_content->setVisible(expanded);
    refreshMenus();
    const QSet<QUuid> &selected = m_model->selectedUnassignedSegmentIDs();
    for (const Row &row : std::as_const(m_rows)) {
        // A segment without a chosen target shows the same word as the menu entry that clears it.
        const QString label = m_model->unassignedSelectionName(row.segmentId).value_or(tr("Unknown"));
        row.check->setText(Format::menuText(label));
        row.check->setAccessibleName(label + QStringLiteral(", ") + row.range->text());
        setPlainToolTip(row.check, label);
        {
            // Blocked for the same reason: the toggled handler would write the selection again in
            // the middle of a refresh.
            const QSignalBlocker blocker(row.check);
            row.check->setChecked(selected.contains(row.segmentId));
        }
        row.identify->setEnabled(!m_locked);
        // Playing changes no assignment, so it depends on retained audio and not on the lock.
        row.play->setEnabled(m_model->audioRetentionEnabled());
    }
    m_assignSelected->setEnabled(!selected.isEmpty() && !m_locked);
    // setText moves the cursor to the end, which would disturb someone typing in the middle of a
    // name, so equal text is left alone.
    if (m_nameField->text() != m_model->newUnassignedSpeakerName())
        m_nameField->setText(m_model->newUnassignedSpeakerName());
    // Read-only rather than disabled, so the text can still be selected and copied.
    m_nameField->setReadOnly(m_locked);
    // A name of blanks trims to nothing and keeps the button off.
    m_useName->setEnabled(!selected.isEmpty() && !m_model->newUnassignedSpeakerName().trimmed().isEmpty() && !m_locked);
}

} // namespace orvella
