// The session header (date and facts) and the transport bar of the viewer.
#include "viewer/SessionViewerWindow.h"

#include "core/playback/AudioPlaybackEngine.h"
#include "core/ui/DateText.h"
#include "platform/SymbolImage.h"
#include "viewer/SessionViewerViewModel.h"
#include "viewer/ViewerClock.h"

#include <QFontDatabase>
#include <QRegularExpression>
#include <QHBoxLayout>
#include <QLocale>
#include <QMenu>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace orvella {

namespace {

// QSlider holds whole numbers, so a volume of 0 to 1 is mapped to 0 to 1000: position 330 is
// volume 0.33.
constexpr int kVolumeSteps = 1000;
constexpr int kTransportSpacing = 16;
constexpr int kNarrowTransportSpacing = 4;
constexpr int kVolumeSliderWidth = 100;
constexpr int kNarrowVolumeSliderWidth = 40;

// Keeps the transport's clock whole in a narrow detail column: when the bar is narrower than it
// would be with its usual gaps and volume slider, the gaps give way first, then the slider. The
// bar's minimum width is what it takes with both at their narrowest, so the layouts around it
// never give it less.
class TransportFitter : public QObject
{
public:
    // Being a child of the bar, the fitter is deleted with it, so the creator need not keep the
    // pointer.
    TransportFitter(QWidget *bar, QBoxLayout *row, QSlider *slider)
        : QObject(bar)
        , m_bar(bar)
        , m_row(row)
        , m_slider(slider)
    {
        bar->installEventFilter(this);
    }

    // Returning false lets the bar and its layout handle the event as usual. A LayoutRequest comes
    // when something inside the bar changes its size needs, such as a longer total time, so the
    // fit is worked out again even though the bar itself was not resized.
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest)
            fit();
        return false;
    }

private:
    // Works out both settings afresh from the usual values on each run rather than adjusting the
    // last result, so the gaps and the slider grow back when the bar gets wider.
    void fit()
    {
        const int gaps = std::max(0, m_row->count() - 1);
        const int spacingNow = m_row->spacing();
        // setFixedWidth sets the minimum and the maximum alike, so the minimum is the slider width
        // in force now.
        const int sliderNow = m_slider->minimumWidth();
        // The row's hint reflects the settings in force, so the differences to the usual ones are
        // added. A slider now at 60 adds 40, for example.
        const int usual = m_row->sizeHint().width() + gaps * (kTransportSpacing - spacingNow) + (kVolumeSliderWidth - sliderNow);
        const int narrowest = m_row->minimumSize().width() + gaps * (kNarrowTransportSpacing - spacingNow)
            + (kNarrowVolumeSliderWidth - sliderNow);
        if (m_bar->minimumWidth() != narrowest)
            m_bar->setMinimumWidth(narrowest);

        // Positive when the bar is too narrow for the usual look, zero or negative when there is
        // room.
        int excess = usual - m_bar->width();
        int spacing = kTransportSpacing;
        if (excess > 0 && gaps > 0) {
            // The division rounds up, so the gaps give at least the excess unless they reach their
            // limit of 12 each. With 8 gaps, an excess of 50 cuts 7 from each and leaves -6, so
            // the slider keeps its 100. An excess of 120 cuts the full 12, leaves 24 and brings
            // the slider down to 76.
            const int cut = std::min(kTransportSpacing - kNarrowTransportSpacing, (excess + gaps - 1) / gaps);
            spacing -= cut;
            excess -= cut * gaps;
        }
        const int sliderWidth = excess > 0 ? std::max(kNarrowVolumeSliderWidth, kVolumeSliderWidth - excess) : kVolumeSliderWidth;
        // Both setters make the layout ask for a new pass, which comes back here as a
        // LayoutRequest. Calling them only on a real change keeps an unchanged fit from setting
        // off another round.
        if (spacing != spacingNow)
            m_row->setSpacing(spacing);
        if (sliderWidth != sliderNow)
            m_slider->setFixedWidth(sliderWidth);
    }

    QWidget *m_bar;
    QBoxLayout *m_row;
    QSlider *m_slider;
};

// Only the point size comes from `base`; the family and the rest are those of the system's
// fixed-width font. Equal digit widths keep the clock from shifting as it counts.
QFont monospacedDigits(const QFont &base)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(base.pointSizeF());
    return font;
}

// Works on a copy, so the caller's palette stays as it was. The colour is set for the active,
// inactive and disabled groups alike, so the palette holds no greyed shade for a disabled
// transport.
QPalette withColor(QPalette palette, const QColor &color)
{
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    return palette;
}

QColor orange()
{
    return QColor(0xff, 0x95, 0x00);
}

// A fact of the header: a symbol and a text, in one colour.
QWidget *factItem(QWidget *parent, const QString &objectName, const QString &symbol, const QString &text, const QColor &color,
                  QLabel **textLabel = nullptr, bool wraps = false)
{
    // The item belongs to `parent` but is not placed in any layout here; the caller has to add it
    // to one.
    auto *item = new QWidget(parent);
    item->setObjectName(objectName);
    auto *row = new QHBoxLayout(item);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    auto *icon = new QLabel(item);
    icon->setPixmap(symbolPixmap(symbol, color, 12, item->devicePixelRatioF()));
    icon->setAlignment(Qt::AlignTop);
    row->addWidget(icon);
    auto *label = new QLabel(text, item);
    // The label's name is built from the item's: "session-viewer-duration" gives
    // "session-viewer-duration-text".
    label->setObjectName(objectName + QStringLiteral("-text"));
    label->setTextFormat(Qt::PlainText);
    label->setPalette(withColor(label->palette(), color));
    label->setWordWrap(wraps);
    // A wrapping label takes all the spare width of the row, so its lines break only where the row
    // really ends.
    row->addWidget(label, wraps ? 1 : 0);
    // Set once from the initial text. Where the text changes later, refreshHeader must update this
    // name along with the label.
    item->setAccessibleName(text);
    if (textLabel)
        *textLabel = label;
    return item;
}

} // namespace

// ---- Formatters ------------------------------------------------------------------------------

const QList<double> &SessionViewerContent::playbackRates()
{
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid.
    static const QList<double> rates{0.5, 0.75, 1.0, 1.25, 1.5, 2.0};
    return rates;
}

QString SessionViewerContent::rateTitle(double rate)
{
    // Up to two decimals without trailing zeros: 1.25 reads "1.25x", not "1.2x".
    const double rounded = std::isfinite(rate) ? std::round(rate * 100) / 100 : 1.0;
    // Two decimals are always written first, so the pattern can only strip zeros after the point:
    // "1.00" becomes "1x", "1.50" becomes "1.5x" and "10.00" becomes "10x". A rate that is not
    // finite has become 1 above and reads "1x".
    return QString::number(rounded, 'f', 2).remove(QRegularExpression(QStringLiteral("\\.?0+$"))) + QLatin1Char('x');
}

// The limits are tested in rising order and belong to the step above: exactly 0.33 already shows
// the second wave and exactly 0.66 the third. Only a volume of exactly 0 shows the slash.
QString SessionViewerContent::volumeIcon(float volume)
{
    if (volume == 0.0f)
        return QStringLiteral("speaker.slash");
    if (volume < 0.33f)
        return QStringLiteral("speaker.wave.1");
    if (volume < 0.66f)
        return QStringLiteral("speaker.wave.2");
    return QStringLiteral("speaker.wave.3");
}

// ---- Clock -----------------------------------------------------------------------------------

PlaybackClockLabel::PlaybackClockLabel(SessionViewerViewModel *model, QWidget *parent)
    : QLabel(parent)
    , m_model(model)
{
    setObjectName(QStringLiteral("session-viewer-current-time"));
    setTextFormat(Qt::PlainText);
    setFont(monospacedDigits(font()));
    setPalette(withColor(palette(), secondaryLabelColor(palette())));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    // Runs before the early return, since refresh copes with a missing model by showing the time
    // 0.
    refresh();
    if (!model)
        return;
    // Both signals serve only as triggers: refresh asks the model for the time instead of taking
    // the value from the signal, so the two sources cannot show different clocks.
    if (core::AudioPlaybackEngine *engine = model->playbackEngine())
        connect(engine, &core::AudioPlaybackEngine::currentTimeChanged, this, &PlaybackClockLabel::refresh);
    connect(model, &SessionViewerViewModel::playbackClockTimeChanged, this, &PlaybackClockLabel::refresh);
}

void PlaybackClockLabel::refresh()
{
    showTime(m_model ? m_model->playbackClockTime() : 0);
}

void PlaybackClockLabel::showTime(double seconds)
{
    // The engine reports its position many times a second; the label changes once a second.
    const qint64 second = viewerclock::wholeSeconds(seconds);
    if (second == m_shownSecond)
        return;
    m_shownSecond = second;
    setText(viewerclock::formatClock(seconds));
    // Must follow setText, because it reads the label's new text.
    setAccessibleName(tr("Current time %1").arg(text()));
}

// ---- Header ----------------------------------------------------------------------------------

QWidget *SessionViewerContent::buildHeader()
{
    // Builds the widgets and their fixed texts only. The title, duration and speaker count stay
    // empty, and no badge is hidden, until refreshHeader has run, which uses the pointers stored
    // here.
    auto *header = new QWidget(this);
    header->setObjectName(QStringLiteral("session-viewer-header"));
    auto *row = new QHBoxLayout(header);
    row->setContentsMargins(16, 8, 16, 8);
    m_headerInfo = new QWidget(header);
    auto *column = new QVBoxLayout(m_headerInfo);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);

    m_title = new QLabel(m_headerInfo);
    m_title->setObjectName(QStringLiteral("session-viewer-title"));
    m_title->setTextFormat(Qt::PlainText);
    QFont headline = m_title->font();
    headline.setBold(true);
    headline.setPointSizeF(headline.pointSizeF() + 1);
    m_title->setFont(headline);
    column->addWidget(m_title);

    auto *facts = new QWidget(m_headerInfo);
    facts->setObjectName(QStringLiteral("session-viewer-facts"));
    auto *factsRow = new QHBoxLayout(facts);
    factsRow->setContentsMargins(0, 0, 0, 0);
    factsRow->setSpacing(12);
    const QColor secondary = secondaryLabelColor(palette());
    // The duration and the speaker count hand back their labels because their texts change with
    // the session. The other facts have fixed texts and are only shown or hidden.
    m_durationItem = factItem(facts, QStringLiteral("session-viewer-duration"), QStringLiteral("clock"), QString(), secondary,
                              &m_durationText);
    m_speakersItem = factItem(facts, QStringLiteral("session-viewer-speaker-count"), QStringLiteral("person.2"), QString(),
                              secondary, &m_speakersText);
    m_audioItem = factItem(facts, QStringLiteral("session-viewer-audio"), QStringLiteral("speaker.wave.2"),
                           tr("Audio", "Audio available indicator"), secondary);
    m_systemAudioItem = factItem(facts, QStringLiteral("session-viewer-system-audio-incomplete"),
                                 QStringLiteral("exclamationmark.triangle.fill"),
                                 tr("System audio incomplete", "Viewer badge when system audio capture was incomplete"), orange());
    for (QWidget *item : {m_durationItem, m_speakersItem, m_audioItem, m_systemAudioItem})
        factsRow->addWidget(item);
    factsRow->addStretch();
    column->addWidget(facts);

    // Placed under the facts row rather than in it: this text may wrap and needs the full width of
    // the column.
    m_transcriptionItem = factItem(m_headerInfo, QStringLiteral("session-viewer-transcription-incomplete"),
                                   QStringLiteral("exclamationmark.bubble.fill"), tr("Transcription may be incomplete"), orange(),
                                   nullptr, true);
    column->addWidget(m_transcriptionItem);

    row->addWidget(m_headerInfo, 1);
    return header;
}

void SessionViewerContent::refreshHeader()
{
    const std::optional<core::LibrarySession> session = m_model ? m_model->session() : std::nullopt;
    // Without a session the whole block is hidden and the old texts stay in the labels. They are
    // written again before anything uses them, once a session is back.
    m_headerInfo->setVisible(session.has_value());
    if (!session)
        return;
    m_title->setText(core::mediumDateShortTimeText(session->startedAt));
    m_title->setAccessibleName(m_title->text());
    m_durationText->setText(viewerclock::formatDuration(m_model->activeDuration()));
    m_durationItem->setAccessibleName(m_durationText->text());
    const std::optional<core::SessionSpeakerRegistry> registry = m_model->speakerRegistry();
    // A missing registry counts as nobody identified, which hides the speaker fact instead of
    // showing a zero.
    const int people = registry ? int(registry->identifiedPeople().size()) : 0;
    m_speakersItem->setVisible(people > 0);
    // The count passed to tr replaces %n and also picks the plural form of the translation.
    m_speakersText->setText(tr("%n speakers", "Speaker count", people));
    m_speakersItem->setAccessibleName(m_speakersText->text());
    m_audioItem->setVisible(m_model->hasAudio());
    m_systemAudioItem->setVisible(session->systemAudioCaptureIncomplete);
    m_transcriptionItem->setVisible(session->transcriptionIncomplete);
}

// ---- Transport -------------------------------------------------------------------------------

QWidget *SessionViewerContent::buildTransport()
{
    m_transport = new QWidget(this);
    m_transport->setObjectName(QStringLiteral("session-viewer-transport"));
    m_transport->setAccessibleName(tr("Playback"));
    m_transport->setMinimumHeight(48);
    m_transport->setAutoFillBackground(true);
    auto *row = new QHBoxLayout(m_transport);
    row->setContentsMargins(20, 10, 20, 10);
    row->setSpacing(kTransportSpacing);
    // May be null without a model or engine; the signals are then not connected and the total time
    // starts from 0.
    core::AudioPlaybackEngine *engine = m_model ? m_model->playbackEngine() : nullptr;
    const QColor symbolColor = palette().color(QPalette::ButtonText);

    struct Skip
    {
        // The sign gives the direction: negative skips back, positive skips forward.
        double seconds;
        const char *symbol;
        QString help;
        const char *name;
    };
    const Skip skips[] = {
        {-30, "gobackward.30", tr("Skip back 30 seconds", "Transport skip back 30 seconds help"), "session-viewer-skip-back-30"},
        {-5, "gobackward.5", tr("Skip back 5 seconds", "Transport skip back 5 seconds help"), "session-viewer-skip-back-5"},
        {5, "goforward.5", tr("Skip forward 5 seconds", "Transport skip forward 5 seconds help"), "session-viewer-skip-forward-5"},
        {30, "goforward.30", tr("Skip forward 30 seconds", "Transport skip forward 30 seconds help"),
         "session-viewer-skip-forward-30"},
    };
    auto skipButton = [&](const Skip &skip) {
        auto *button = new QToolButton(m_transport);
        button->setObjectName(QLatin1String(skip.name));
        button->setAutoRaise(true);
        button->setIcon(symbolIcon(QLatin1String(skip.symbol), symbolColor, 20));
        button->setIconSize(QSize(20, 20));
        button->setToolTip(skip.help);
        button->setAccessibleName(skip.help);
        // Copied out because the click handler outlives this function, while `skip` refers to an
        // array that ends with it.
        const double seconds = skip.seconds;
        connect(button, &QToolButton::clicked, this, [this, seconds] {
            if (m_model)
                m_model->skipPlayback(seconds);
        });
        row->addWidget(button);
    };
    // The row fills from left to right in the order of the calls, so the two back buttons come
    // before play and the two forward buttons after it.
    skipButton(skips[0]);
    skipButton(skips[1]);
    m_playPause = new QToolButton(m_transport);
    m_playPause->setObjectName(QStringLiteral("session-viewer-play-pause"));
    m_playPause->setAutoRaise(true);
    m_playPause->setIconSize(QSize(28, 28));
    connect(m_playPause, &QToolButton::clicked, this, [this] {
        if (m_model)
            m_model->togglePlayback();
    });
    row->addWidget(m_playPause);
    skipButton(skips[2]);
    skipButton(skips[3]);

    // The clock: "current / total", never cut.
    auto *clock = new QWidget(m_transport);
    clock->setObjectName(QStringLiteral("session-viewer-clock"));
    auto *clockRow = new QHBoxLayout(clock);
    clockRow->setContentsMargins(0, 0, 0, 0);
    clockRow->setSpacing(4);
    clockRow->addWidget(new PlaybackClockLabel(m_model, clock));
    auto *slash = new QLabel(QStringLiteral("/"), clock);
    const QColor tertiary = [this] {
        QColor color = palette().color(QPalette::WindowText);
        color.setAlphaF(0.35f);
        return color;
    }();
    slash->setPalette(withColor(slash->palette(), tertiary));
    clockRow->addWidget(slash);
    m_totalTime = new QLabel(clock);
    m_totalTime->setObjectName(QStringLiteral("session-viewer-total-time"));
    m_totalTime->setTextFormat(Qt::PlainText);
    m_totalTime->setFont(monospacedDigits(m_totalTime->font()));
    m_totalTime->setPalette(withColor(m_totalTime->palette(), tertiary));
    clockRow->addWidget(m_totalTime);
    // A fixed policy holds the clock at its hinted width, so a narrow bar takes space from
    // elsewhere.
    clock->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    row->addWidget(clock);
    // Takes up the free space, which pushes the speed menu and the volume to the right edge.
    row->addStretch();

    m_speedMenu = new QToolButton(m_transport);
    m_speedMenu->setObjectName(QStringLiteral("session-viewer-speed"));
    m_speedMenu->setPopupMode(QToolButton::InstantPopup);
    m_speedMenu->setAutoRaise(true);
    m_speedMenu->setFont(monospacedDigits(m_speedMenu->font()));
    auto *menu = new QMenu(m_speedMenu);
    menu->setObjectName(QStringLiteral("session-viewer-speed-menu"));
    for (double rate : playbackRates()) {
        QAction *action = menu->addAction(rateTitle(rate));
        // Only tells the engine. The button's label follows through playbackRateChanged, so it
        // also stays right when the rate is changed from elsewhere.
        connect(action, &QAction::triggered, this, [this, rate] {
            if (m_model)
                m_model->playbackEngine()->setPlaybackRate(float(rate));
        });
    }
    m_speedMenu->setMenu(menu);
    row->addWidget(m_speedMenu);

    auto *volume = new QWidget(m_transport);
    auto *volumeRow = new QHBoxLayout(volume);
    volumeRow->setContentsMargins(0, 0, 0, 0);
    volumeRow->setSpacing(4);
    m_volumeIcon = new QLabel(volume);
    m_volumeIcon->setObjectName(QStringLiteral("session-viewer-volume-icon"));
    volumeRow->addWidget(m_volumeIcon);
    m_volumeSlider = new QSlider(Qt::Horizontal, volume);
    m_volumeSlider->setObjectName(QStringLiteral("session-viewer-volume"));
    m_volumeSlider->setAccessibleName(tr("Volume"));
    m_volumeSlider->setRange(0, kVolumeSteps);
    m_volumeSlider->setFixedWidth(kVolumeSliderWidth);
    connect(m_volumeSlider, &QSlider::valueChanged, this, [this](int value) {
        // The flag is set while refreshVolume moves the slider, so only a change that did not come
        // from the engine is sent to it.
        if (!m_settingVolumeSlider && m_model)
            m_model->playbackEngine()->setVolume(float(value) / float(kVolumeSteps));
    });
    volumeRow->addWidget(m_volumeSlider);
    row->addWidget(volume);
    new TransportFitter(m_transport, row, m_volumeSlider);

    if (engine) {
        connect(engine, &core::AudioPlaybackEngine::playingChanged, this, &SessionViewerContent::refreshPlayButton);
        connect(engine, &core::AudioPlaybackEngine::durationChanged, this,
                [this](double seconds) { m_totalTime->setText(viewerclock::formatClock(seconds)); });
        connect(engine, &core::AudioPlaybackEngine::playbackRateChanged, this, &SessionViewerContent::refreshRateLabel);
        connect(engine, &core::AudioPlaybackEngine::volumeChanged, this, &SessionViewerContent::refreshVolume);
    }
    // The signals report only later changes, so the present state is drawn once here. These calls
    // use the play button, speed menu, volume icon and slider and must come after all of them
    // exist.
    m_totalTime->setText(viewerclock::formatClock(engine ? engine->duration() : 0));
    refreshPlayButton();
    refreshRateLabel();
    refreshVolume();
    return m_transport;
}

void SessionViewerContent::refreshTransportEnabled()
{
    // Disabled as a whole (menu and slider too) until the audio can be played.
    m_transport->setEnabled(m_model && m_model->canControlPlaybackTransport());
}

void SessionViewerContent::refreshPlayButton()
{
    // The button shows what a click will do, not the current state: pause while playing, play
    // otherwise.
    const bool playing = m_model && m_model->playbackEngine()->isPlaying();
    m_playPause->setIcon(symbolIcon(playing ? QStringLiteral("pause.fill") : QStringLiteral("play.fill"),
                                    palette().color(QPalette::ButtonText), 28));
    m_playPause->setAccessibleName(playing ? tr("Pause") : tr("Play"));
}

void SessionViewerContent::refreshRateLabel()
{
    // Without a model the label falls back to normal speed and reads "1x".
    const float rate = m_model ? m_model->playbackEngine()->playbackRate() : 1.0f;
    m_speedMenu->setText(rateTitle(rate));
    m_speedMenu->setAccessibleName(tr("Playback speed %1").arg(m_speedMenu->text()));
}

void SessionViewerContent::refreshVolume()
{
    const float volume = m_model ? m_model->playbackEngine()->volume() : 1.0f;
    m_volumeIcon->setPixmap(symbolPixmap(volumeIcon(volume), secondaryLabelColor(palette()), 14, devicePixelRatioF()));
    // A pixmap does not tell which symbol it was drawn from, so the name is kept beside it as a
    // property.
    m_volumeIcon->setProperty("symbol", volumeIcon(volume));
    // setValue emits valueChanged before it returns. Without the flag the slider's rounded
    // position would be written back to the engine: a volume of 0.3333 lands on 333 and would come
    // back as 0.333.
    m_settingVolumeSlider = true;
    // Rounds instead of cutting off, because a float often lies just under its decimal value: 0.7
    // times 1000 comes to slightly less than 700 and would otherwise give 699.
    m_volumeSlider->setValue(int(std::lround(double(volume) * kVolumeSteps)));
    m_settingVolumeSlider = false;
}

} // namespace orvella
