/*
 * Builds the card's widgets once, then writes each new set of values into them, while the user's
 * actions leave through the callbacks. The constructor wires the controls and ends with a first
 * render; setValues replaces the stored values and renders again. The name and remember handlers
 * compare a control's state with m_values to tell a user's change from render's own writes, so
 * m_values has to be replaced before any widget is touched. The Identify menu stays off this path:
 * setValues only marks it stale, and it is rebuilt when it opens or when identifyMenu asks for it.
 */
#include "speakers/SpeakerCardView.h"

#include "core/timeline/SpeakerResolver.h"
#include "platform/PlainToolTip.h"
#include "platform/ReturnInField.h"
#include "platform/SymbolImage.h"
#include "speakers/SpeakerAttributionFormat.h"

#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace orvella {

namespace Format = SpeakerAttributionFormat;

namespace {

// Plain text matters because some of these labels show names and transcript text: left to detect
// the format itself, a QLabel would render a sample such as "<b>hi</b>" as markup instead of
// showing it as it stands.
QLabel *plainLabel(const QString &objectName, const QString &accessibleName, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setObjectName(objectName);
    label->setAccessibleName(accessibleName);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// Works on a copy, so the widget's own font is unchanged. A 10 point font gives 8.5 points.
QFont captionFont(const QWidget *widget)
{
    QFont font = widget->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    return font;
}

// Changes only the WindowText role, the one a label draws its text with, and leaves the rest of
// the palette alone. The colour is derived from the palette the widget has at the time of the
// call.
void setSecondary(QWidget *widget)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, secondaryLabelColor(palette));
    widget->setPalette(palette);
}

// The transparent fill comes first because a new QPixmap holds undefined pixels, which would show
// in the corners around the circle.
QIcon dot(const QColor &color, int extent)
{
    QPixmap pixmap(extent, extent);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawEllipse(QRectF(0, 0, extent, extent));
    return QIcon(pixmap);
}

} // namespace

SpeakerCardView::SpeakerCardView(Values values, Callbacks callbacks, QWidget *parent)
    : QFrame(parent)
    , m_values(std::move(values))
    , m_callbacks(std::move(callbacks))
{
    // The id enters the object name here only. setValues does not rename the card, so a card given
    // another speaker's values would still be found under the first speaker's id.
    setObjectName(QStringLiteral("speaker-card-") + m_values.speaker.id);
    setFrameShape(QFrame::StyledPanel);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(8, 8, 8, 8);
    column->setSpacing(8);

    // Header row.
    auto *header = new QHBoxLayout;
    m_title = plainLabel(QStringLiteral("speaker-card-title"), QString(), this);
    QFont headline = font();
    headline.setBold(true);
    m_title->setFont(headline);
    header->addWidget(m_title);
    m_unconfirmed = plainLabel(QStringLiteral("speaker-card-unconfirmed"), tr("Unconfirmed speech"), this);
    m_unconfirmed->setText(tr("Unconfirmed speech"));
    setPlainToolTip(m_unconfirmed, tr("The speaker is unconfirmed. Assign this speech to a speaker."));
    m_unconfirmed->setFont(captionFont(this));
    setSecondary(m_unconfirmed);
    header->addWidget(m_unconfirmed);
    // The badge is a picture without text, so the accessible name is what a screen reader has to
    // announce; the tooltip reuses the same words.
    m_recognized = plainLabel(QStringLiteral("speaker-card-recognized"),
                              tr("Recognized from previous sessions", "Help text for recognized speaker badge"), this);
    m_recognized->setPixmap(symbolPixmap(QStringLiteral("checkmark.circle.fill"), QColor(Qt::darkGreen), 12));
    setPlainToolTip(m_recognized, m_recognized->accessibleName());
    header->addWidget(m_recognized);
    m_identify = new QToolButton(this);
    m_identify->setObjectName(QStringLiteral("speaker-card-identify"));
    m_identify->setText(tr("Identify", "Button to identify or merge this speaker"));
    m_identify->setAccessibleName(m_identify->text());
    m_identify->setIcon(symbolIcon(QStringLiteral("person.crop.circle.badge.questionmark"), palette().color(QPalette::ButtonText), 12));
    m_identify->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_identify->setAutoRaise(true);
    m_identify->setPopupMode(QToolButton::InstantPopup);
    setPlainToolTip(m_identify, tr("Choose who this speaker is, including you", "Help text for the speaker identity menu"));
    // QToolButton::setMenu does not take ownership, so the button is made the menu's parent here
    // and the menu is deleted with it.
    m_menu = new QMenu(m_identify);
    m_menu->setObjectName(QStringLiteral("speaker-card-identify-menu"));
    m_menu->setAccessibleName(m_identify->text());
    m_identify->setMenu(m_menu);
    // Built when it opens: with hundreds of known speakers, rebuilding every card's menu on
    // each keystroke (another card's name is one of its entries) would stall the typing.
    connect(m_menu, &QMenu::aboutToShow, this, [this] {
        if (!m_menuBuilt)
            rebuildMenu();
    });
    header->addWidget(m_identify);
    header->addStretch(1);
    m_dot = new QLabel(this);
    m_dot->setObjectName(QStringLiteral("speaker-card-dot"));
    m_dot->setAccessibleName(QString()); // filled below; hidden from assistive technologies by role
    // The same 12 by 12 extent as the pixmap render draws, so the circle fills the label.
    m_dot->setFixedSize(12, 12);
    header->addWidget(m_dot);
    column->addLayout(header);

    // Sample block.
    m_sample = new QWidget(this);
    m_sample->setObjectName(QStringLiteral("speaker-card-sample"));
    auto *sample = new QVBoxLayout(m_sample);
    sample->setContentsMargins(0, 0, 0, 0);
    sample->setSpacing(4);
    m_sampleText = plainLabel(QStringLiteral("speaker-card-sample-text"), QString(), m_sample);
    m_sampleText->setWordWrap(true);
    setSecondary(m_sampleText);
    sample->addWidget(m_sampleText);
    auto *playRow = new QHBoxLayout;
    m_play = new QPushButton(m_sample);
    m_play->setObjectName(QStringLiteral("speaker-card-play"));
    m_play->setFlat(true);
    connect(m_play, &QPushButton::clicked, this, [this] {
        // The segment is looked up at the click, not captured when the card is built, so it
        // belongs to the latest values. It is a local copy and stays valid even if the callback
        // replaces m_values through setValues.
        const auto segment = m_values.speaker.sampleSegment();
        if (segment && m_callbacks.onPlay)
            m_callbacks.onPlay(*segment);
    });
    playRow->addWidget(m_play);
    m_sampleRange = plainLabel(QStringLiteral("speaker-card-sample-range"), QString(), m_sample);
    m_sampleRange->setFont(captionFont(this));
    setSecondary(m_sampleRange);
    playRow->addWidget(m_sampleRange);
    playRow->addStretch(1);
    sample->addLayout(playRow);
    m_audioNote = plainLabel(QStringLiteral("speaker-card-audio-note"),
                             tr("Audio playback unavailable (audio retention disabled)", "Message when audio playback is not available"),
                             m_sample);
    m_audioNote->setText(m_audioNote->accessibleName());
    m_audioNote->setFont(captionFont(this));
    setSecondary(m_audioNote);
    sample->addWidget(m_audioNote);
    column->addWidget(m_sample);

    auto *divider = new QFrame(this);
    divider->setObjectName(QStringLiteral("speaker-card-divider"));
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    column->addWidget(divider);

    // Local user, or name row and toggle.
    m_localUser = plainLabel(QStringLiteral("speaker-card-local-user"), QString(), this);
    column->addWidget(m_localUser);
    m_nameRow = new QWidget(this);
    m_nameRow->setObjectName(QStringLiteral("speaker-card-name-row"));
    auto *nameRow = new QHBoxLayout(m_nameRow);
    nameRow->setContentsMargins(0, 0, 0, 0);
    auto *nameLabel = plainLabel(QStringLiteral("speaker-card-name-label"), tr("Name:", "Label for speaker name input"), m_nameRow);
    nameLabel->setText(nameLabel->accessibleName());
    nameRow->addWidget(nameLabel);
    m_nameField = new QLineEdit(m_nameRow);
    m_nameField->setObjectName(QStringLiteral("speaker-card-name"));
    m_nameField->setPlaceholderText(tr("Enter name", "Placeholder for speaker name input"));
    nameLabel->setBuddy(m_nameField);
    // QLineEdit has no signal for gaining focus, so eventFilter watches the field's focus events
    // instead.
    m_nameField->installEventFilter(this);
    // Return adds nothing: the other cards' names are still to come.
    keepReturnInField(m_nameField);
    // Every change the user makes, typing or the field's own undo; not the model's own.
    connect(m_nameField, &QLineEdit::textChanged, this, [this](const QString &text) {
        // Two guards keep the model's own updates from being reported back. m_followingModel
        // covers the setText in render; the comparison drops text the model already has, with a
        // missing name counting as empty. With "Ann" stored, typing one more letter reports
        // "Anna", while an empty field for an unnamed speaker reports nothing.
        if (!m_followingModel && text != m_values.speaker.name.value_or(QString()) && m_callbacks.onNameChange)
            m_callbacks.onNameChange(text);
    });
    nameRow->addWidget(m_nameField, 1);
    column->addWidget(m_nameRow);

    m_savedNote = new QWidget(this);
    m_savedNote->setObjectName(QStringLiteral("speaker-card-saved-note"));
    auto *saved = new QHBoxLayout(m_savedNote);
    saved->setContentsMargins(0, 0, 0, 0);
    auto *savedIcon = new QLabel(m_savedNote);
    savedIcon->setObjectName(QStringLiteral("speaker-card-saved-icon"));
    savedIcon->setPixmap(symbolPixmap(QStringLiteral("checkmark.circle.fill"), QColor(Qt::darkGreen), 12));
    saved->addWidget(savedIcon);
    auto *savedText = plainLabel(QStringLiteral("speaker-card-saved-text"),
                                 tr("Voice profile already saved", "Label indicating speaker is already enrolled"), m_savedNote);
    savedText->setText(savedText->accessibleName());
    savedText->setFont(captionFont(this));
    setSecondary(savedText);
    savedIcon->setAccessibleName(savedText->text());
    m_savedNote->setAccessibleName(savedText->text());
    saved->addWidget(savedText);
    saved->addStretch(1);
    column->addWidget(m_savedNote);

    m_remember = new QCheckBox(this);
    m_remember->setObjectName(QStringLiteral("speaker-card-remember"));
    // The model decides the new state; the box only reports the change. Toggled, not clicked:
    // assistive technologies toggle the box without a click.
    connect(m_remember, &QCheckBox::toggled, this, [this](bool checked) {
        // Setting the box from code emits toggled as well. By then m_values holds the new state,
        // so the two agree and nothing is reported.
        if (checked == Format::rememberToggleChecked(m_values.speaker))
            return; // following the model
        if (m_callbacks.onRememberToggle)
            m_callbacks.onRememberToggle();
        // Puts the box back in line with m_values after the callback. If the model was off and the
        // user ticks the box, the callback runs; should m_values still say off, the box is
        // unticked here, which emits toggled(false), and the check above ends that second call. If
        // setValues has already turned it on, this line changes nothing.
        m_remember->setChecked(Format::rememberToggleChecked(m_values.speaker));
    });
    column->addWidget(m_remember);
    m_rememberDetail = plainLabel(QStringLiteral("speaker-card-remember-detail"),
                                  tr("Voice profile stored securely on this device", "Description of voice profile storage"), this);
    m_rememberDetail->setText(m_rememberDetail->accessibleName());
    m_rememberDetail->setFont(captionFont(this));
    m_rememberDetail->setIndent(24);
    setSecondary(m_rememberDetail);
    column->addWidget(m_rememberDetail);

    // Has to come last: render writes to the widgets created above without checking their
    // pointers, and fills in the titles, texts and visibility left open so far.
    render(true);
}

SpeakerCardView::~SpeakerCardView()
{
    // The child widgets are deleted later, by the base class destructor, when this class's
    // eventFilter can no longer run. Without this call a card removed while its name was being
    // edited would leave the owner believing the field still has focus.
    if (m_nameFocused && m_callbacks.onNameFocusChange)
        m_callbacks.onNameFocusChange(false);
}

bool SpeakerCardView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_nameField && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
        const bool focused = event->type() == QEvent::FocusIn;
        // Reports changes only, so repeated events of the same kind make one call. m_nameFocused
        // is updated before the callback and is also what the destructor reads.
        if (focused != m_nameFocused) {
            m_nameFocused = focused;
            if (m_callbacks.onNameFocusChange)
                m_callbacks.onNameFocusChange(focused);
        }
    }
    // The event is passed on, not consumed, so the field still handles its own focus.
    return QFrame::eventFilter(watched, event);
}

void SpeakerCardView::setValues(Values values)
{
    // Compares before the move below overwrites the old values. These four are what the menu's
    // entries depend on, so playback state or this speaker's own typed name leaves the built menu
    // in use. A new field read by rebuildMenu must be added here, or the menu would go on showing
    // old entries.
    const bool menuChanged = values.mergeCandidates != m_values.mergeCandidates
        || values.knownSpeakerCandidates != m_values.knownSpeakerCandidates
        || values.speaker.isLocalUser != m_values.speaker.isLocalUser || values.locked != m_values.locked;
    m_values = std::move(values);
    if (menuChanged)
        m_menuBuilt = false;
    render(false);
}

void SpeakerCardView::render(bool first)
{
    const core::UnidentifiedSpeaker &speaker = m_values.speaker;
    const QString title = Format::cardTitle(speaker);
    m_title->setText(title);
    m_title->setAccessibleName(title);
    setPlainToolTip(m_title, title);
    m_unconfirmed->setVisible(Format::showsUnconfirmedCaption(speaker));
    m_recognized->setVisible(speaker.isConfidentlyRecognized());
    // Speech that does not stand for a person gets the neutral secondary colour, so its dot does
    // not look like one of the speakers' colours.
    const QColor dotColor = speaker.representsPerson() ? speaker.color.color() : secondaryLabelColor(palette());
    m_dot->setPixmap(dot(dotColor, 12).pixmap(12, 12));
    m_identify->setEnabled(!m_values.locked);
    const std::optional<core::SpeakerSegment> sample = speaker.sampleSegment();
    m_sample->setVisible(sample.has_value());
    if (sample) {
        // The quotation marks are for the eye only; the accessible name carries the bare text.
        m_sampleText->setText(QLatin1Char('"') + sample->text + QLatin1Char('"'));
        m_sampleText->setAccessibleName(sample->text);
        const QString range = Format::sampleRange(sample->start, sample->end);
        m_sampleRange->setText(range);
        m_sampleRange->setAccessibleName(range);
    }
    const QString playTitle = m_values.isPlaying ? tr("Playing…", "Button label while audio is playing") : tr("Play", "Button to play audio sample");
    m_play->setText(playTitle);
    m_play->setAccessibleName(playTitle);
    m_play->setIcon(symbolIcon(m_values.isPlaying ? QStringLiteral("speaker.wave.2") : QStringLiteral("play.fill"),
                               palette().color(QPalette::ButtonText)));
    // Depends on audio being available, not on isPlaying, so a click during playback still reaches
    // onPlay and its effect is the owner's decision.
    m_play->setEnabled(m_values.audioEnabled);
    m_play->setAccessibleDescription(m_values.audioEnabled ? tr("Plays a sample of this speaker's voice", "VoiceOver hint for play button")
                                                           : tr("Audio playback unavailable", "VoiceOver hint when audio is disabled"));
    m_audioNote->setVisible(!m_values.audioEnabled);

    const bool local = speaker.isLocalUser;
    m_localUser->setVisible(local);
    if (local) {
        m_localUser->setText(core::SpeakerResolver::microphoneDisplayName());
        m_localUser->setAccessibleName(m_localUser->text());
    }
    // Hiding the row while its field has focus makes Qt move the focus away, so
    // onNameFocusChange(false) can be called from here, in the middle of a render.
    m_nameRow->setVisible(!local);
    // The local user gets neither block. Everyone else gets exactly one: the saved note, or the
    // remember box with its detail line.
    const bool savedNote = !local && Format::showsSavedVoiceNote(speaker);
    m_savedNote->setVisible(savedNote);
    m_remember->setVisible(!local && !savedNote);
    m_rememberDetail->setVisible(!local && !savedNote);

    // The field follows the model's name only when that name changed, so the user's typing
    // (which the model stores as typed) is never rewritten under the cursor.
    if (first || speaker.name != m_shownName) {
        // Recorded even when the field already shows this text, which is the usual case while
        // typing: "Anna" comes back from the model, matches the field, and setText is skipped.
        // Calling it would move the cursor to the end and clear the field's undo history.
        m_shownName = speaker.name;
        const QString text = speaker.name.value_or(QString());
        if (m_nameField->text() != text) {
            // setText emits textChanged before it returns, so the flag needs to be up only around
            // this one call.
            m_followingModel = true;
            m_nameField->setText(text);
            m_followingModel = false;
        }
    }
    m_nameField->setReadOnly(m_values.locked);
    // Named after the voice, not after what is typed into it: a screen reader reads the typed
    // text as the field's value, and a name that changed with every key would be read again.
    m_nameField->setAccessibleName(
        tr("Name of %1").replace(QLatin1String("%1"), core::SpeakerResolver::unnamedSpeakerName(speaker.speakerIndex + 1)));

    const QString rememberLabel = Format::rememberToggleLabel(speaker);
    m_remember->setText(Format::menuText(rememberLabel));
    m_remember->setAccessibleName(rememberLabel);
    m_remember->setAccessibleDescription(m_rememberDetail->text());
    // Emits toggled when the state differs; the handler finds it equal to m_values and returns
    // without calling onRememberToggle.
    m_remember->setChecked(Format::rememberToggleChecked(speaker));
    m_remember->setEnabled(speaker.canRememberVoice() && !m_values.locked);
}

QMenu *SpeakerCardView::identifyMenu()
{
    // A caller that reads the entries without opening the menu never triggers aboutToShow, so the
    // same staleness check is made here. The card keeps ownership, and the next rebuild replaces
    // the actions.
    if (!m_menuBuilt)
        rebuildMenu();
    return m_menu;
}

void SpeakerCardView::rebuildMenu()
{
    m_menuBuilt = true;
    // Deletes the previous actions together with their connections, so action pointers kept from
    // an earlier build become invalid.
    m_menu->clear();
    const QColor text = palette().color(QPalette::WindowText);
    QAction *me = m_menu->addAction(symbolIcon(m_values.speaker.isLocalUser ? QStringLiteral("checkmark") : QStringLiteral("person.crop.circle"), text),
                                    tr("This is me", "Mark this detected speaker as the microphone user"));
    me->setObjectName(QStringLiteral("speaker-card-this-is-me"));
    me->setToolTip(Format::tooltipText(tr("The microphone person and this speaker are the same",
                                          "Help text for marking the detected speaker as the local user")));
    connect(me, &QAction::triggered, this, [this] {
        if (m_callbacks.onMarkAsLocalUser)
            m_callbacks.onMarkAsLocalUser();
    });
    // Each section heading is added only with at least one entry below it; with both lists empty
    // the menu holds just the first entry.
    if (!m_values.mergeCandidates.isEmpty()) {
        QAction *section = m_menu->addSection(tr("This Session", "Menu section header for current session speakers"));
        section->setObjectName(QStringLiteral("speaker-card-section-this-session"));
        for (const core::UnidentifiedSpeaker &candidate : m_values.mergeCandidates) {
            const QString title = candidate.displayName() + QStringLiteral(" (") + Format::cardDuration(candidate.totalDuration())
                + QLatin1Char(')');
            QAction *row = m_menu->addAction(dot(candidate.color.color(), 8), Format::menuText(title));
            row->setObjectName(QStringLiteral("speaker-card-merge-") + candidate.id);
            // The candidate is captured by value because setValues may replace the list it came
            // from while the menu stays built. setValues only marks the menu stale and does not
            // clear it, so calling it from inside the callback leaves this action and its copy
            // alive.
            connect(row, &QAction::triggered, this, [this, candidate] {
                if (m_callbacks.onMerge)
                    m_callbacks.onMerge(candidate);
            });
        }
    }
    if (!m_values.knownSpeakerCandidates.isEmpty()) {
        QAction *section = m_menu->addSection(tr("Known Speakers", "Menu section header for enrolled speakers"));
        section->setObjectName(QStringLiteral("speaker-card-section-known"));
        for (const KnownSpeakerCandidate &candidate : m_values.knownSpeakerCandidates) {
            QIcon badge;
            // The score picks the icon, and a candidate without a badge keeps the null icon, so
            // its row shows none.
            switch (Format::matchBadge(candidate.similarityScore)) {
            case Format::MatchBadge::confident:
                badge = symbolIcon(QStringLiteral("checkmark.circle.fill"), QColor(Qt::darkGreen));
                break;
            case Format::MatchBadge::uncertain:
                badge = symbolIcon(QStringLiteral("questionmark.diamond"), QColor(255, 149, 0));
                break;
            case Format::MatchBadge::none:
                break;
            }
            // After the tab the menu sets the percentage flush right, where shortcuts go.
            QAction *row = m_menu->addAction(badge, Format::menuText(candidate.name) + QLatin1Char('\t')
                                                        + Format::matchPercent(candidate.similarityScore));
            row->setObjectName(QStringLiteral("speaker-card-known-") + candidate.id.toString(QUuid::WithoutBraces));
            connect(row, &QAction::triggered, this, [this, candidate] {
                if (m_callbacks.onIdentify)
                    m_callbacks.onIdentify(candidate);
            });
        }
    }
    // The section headings are separators and are left enabled; while locked, all other entries
    // are disabled. The disabled button does not cover this alone, since identifyMenu hands out
    // the menu in the locked state too. It runs after all entries are added so that none is
    // missed.
    for (QAction *action : m_menu->actions())
        action->setEnabled(!m_values.locked || action->isSeparator());
}

} // namespace orvella
