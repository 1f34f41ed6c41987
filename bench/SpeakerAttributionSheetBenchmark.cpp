// The "Identify Speakers" sheet of a three-hour session (20 detected speakers, 4,000 segments)
// against a speaker memory of 500 known speakers in a real encrypted library, offscreen:
// from building the review to the sheet's first painted frame (the known speakers loaded, as
// the sheet does when it comes on screen), and from a keystroke in a name field to the
// repaint of that field.
#include "support/BenchmarkLibrary.h"

#include "core/speakers/SpeakerMatchingService.h"
#include "speakers/SpeakerAttributionView.h"
#include "speakers/SpeakerAttributionViewModel.h"
#include "speakers/SpeakerCardView.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QRandomGenerator>
#include <QStandardPaths>
#include "support/BenchmarkMain.h"

using namespace orvella;
using namespace orvella::core;
using orvella::bench::await;

namespace {

// Times two waits against one fixture, which is built on first use, outside every timed stretch.
// Each benchmark makes its own review model from that fixture, awaits the known speakers and puts
// a sheet over the model. It then runs the event loop in place until a counter installed on the
// watched widget has seen a paint. The elapsed time is handed over as manual time, so clean-up
// between iterations stays out of the figures. All of this needs a QApplication, which main
// creates before any benchmark runs.
constexpr int kSeconds = 3 * 3600;
constexpr int kSegments = 4000;
constexpr int kSpeakers = 20;
constexpr int kKnownSpeakers = 500;
constexpr int kDimension = 192;
const QString kExtractor = QStringLiteral("extractor-v1");

// Components fall in [-0.5, 0.5) and the vector is not normalised. The result depends on the
// generator's state, so reordering calls changes every later voice.
QList<float> randomVoice(QRandomGenerator &random)
{
    QList<float> voice(kDimension);
    for (auto &value : voice)
        value = float(random.generateDouble() - 0.5);
    return voice;
}

struct ReviewLibrary
{
    ReviewLibrary()
    {
        stores = LibraryStartup::openBlocking(dir.path(), *keys, memory.get());
        // The fixed seed gives the same voices on every run; only ids and timestamps differ.
        QRandomGenerator random(42);
        QList<QList<float>> voices;
        for (int i = 0; i < kKnownSpeakers; ++i) {
            StoredSpeaker speaker;
            speaker.id = QUuid::createUuid();
            speaker.name = QStringLiteral("Person %1").arg(i);
            speaker.createdAt = QDateTime::currentDateTimeUtc();
            speaker.lastSeenAt = speaker.createdAt;
            speaker.embedding = randomVoice(random);
            speaker.modelIdentifier = kExtractor;
            speaker.totalSpeechSeconds = 60;
            stores.sessionIndex->upsertSpeaker(speaker);
            voices.append(speaker.embedding);
        }
        bundle.sessionId = QStringLiteral("20260302-090000");
        for (int s = 0; s < kSpeakers; ++s) {
            SpeakerSessionData data;
            data.speakerId = QStringLiteral("S%1").arg(s + 1);
            // Speakers at even indices reuse a stored voice exactly (S1 that of Person 0, S3 that
            // of Person 14, up to Person 126 for S19), so ten have a perfect match and ten have a
            // fresh random voice.
            data.embedding = s % 2 == 0 ? voices.at(s * 7) : randomVoice(random);
            data.embeddingModelIdentifier = kExtractor;
            bundle.speakerData.append(data);
        }
        // 10,800 s / 4,000 gives 2.7 s per segment: 2.43 s of speech, then a 0.27 s gap.
        const double step = double(kSeconds) / kSegments;
        for (int i = 0; i < kSegments; ++i) {
            const int s = i % kSpeakers;
            const SpeakerSegment segment{QUuid::createUuid(), i * step, i * step + step * 0.9, QStringLiteral("words")};
            bundle.speakerData[s].segments.append(segment);
            bundle.speakerData[s].totalSpeechDuration += segment.duration();
            bundle.activityIntervals.append({segment.start, segment.end, SpeakerActivityKind::speaker,
                                             bundle.speakerData.at(s).speakerId, std::nullopt});
            // With 20 speakers in rotation this holds just for the first speaker's segments,
            // adding 200 unassigned intervals of 0.135 s, each inside the gap.
            if (i % 20 == 0)
                bundle.activityIntervals.append(
                    {segment.end, segment.end + step * 0.05, SpeakerActivityKind::unassigned, QString(), std::nullopt});
        }
        matching = std::make_shared<SpeakerMatchingService>(memory);
    }

    std::unique_ptr<SpeakerAttributionViewModel> model()
    {
        return std::make_unique<SpeakerAttributionViewModel>(SessionSpeakerAttribution::fromBundle(bundle), bundle, memory,
                                                             matching, nullptr, true);
    }

    // Declared first, hence destroyed last: the directory has to outlast the stores opened in it.
    QTemporaryDir dir;
    std::shared_ptr<bench::BenchmarkKeys> keys = std::make_shared<bench::BenchmarkKeys>();
    std::shared_ptr<SpeakerMemoryService> memory = std::make_shared<SpeakerMemoryService>();
    EncryptedLibraryStores stores;
    std::shared_ptr<SpeakerMatchingService> matching;
    SessionSpeakerBundle bundle;
};

ReviewLibrary &library()
{
    // Built once and shared by both benchmarks, which call this before starting a timer.
    static ReviewLibrary shared;
    return shared;
}

// Counts the paint events a widget receives.
class PaintCounter : public QObject
{
public:
    explicit PaintCounter(QWidget *watched)
    {
        watched->installEventFilter(this);
    }
    int paints = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        // Returning false lets the event go on to the widget, so counting does not suppress the
        // painting.
        return false;
    }
};

// Polls without sleeping, which would add to the measured latency. There is no time limit, so the
// condition must come true through events processed on this thread.
void spinUntil(const std::function<bool()> &done)
{
    while (!done())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

void BM_OpenSheetToFirstPaint(benchmark::State &state)
{
    ReviewLibrary &lib = library();
    qsizetype cards = 0;
    for (auto _ : state) {
        // Started before the model is made, so building the review and loading the speakers count
        // too.
        QElapsedTimer timer;
        timer.start();
        auto model = lib.model();
        await(model->loadKnownSpeakers());
        SpeakerAttributionView sheet(model.get(), {}, nullptr, QLocale(QLocale::English, QLocale::UnitedStates));
        sheet.resize(700, 800);
        // Installed before show() so that the first paint cannot be missed.
        PaintCounter painted(&sheet);
        sheet.show();
        // A paint alone does not stop the clock; the sheet must also have built at least one card.
        spinUntil([&] { return painted.paints > 0 && !sheet.builtCards().isEmpty(); });
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
        cards = sheet.builtCards().size();
        sheet.hide();
    }
    state.counters["cards_built"] = double(cards);
}

void BM_KeystrokeToRepaint(benchmark::State &state)
{
    ReviewLibrary &lib = library();
    auto model = lib.model();
    await(model->loadKnownSpeakers());
    SpeakerAttributionView sheet(model.get(), {}, nullptr, QLocale(QLocale::English, QLocale::UnitedStates));
    sheet.resize(700, 800);
    sheet.show();
    spinUntil([&] { return !sheet.builtCards().isEmpty(); });
    // constFirst() needs a non-empty list, which the wait above ensures.
    QLineEdit *field = sheet.builtCards().constFirst()->nameField();
    PaintCounter painted(field);
    int round = 0;
    for (auto _ : state) {
        const int before = painted.paints;
        // Cycles through a to z: round 0 types "a", round 25 "z" and round 26 "a" again.
        const Qt::Key key = Qt::Key(Qt::Key_A + (round++ % 26));
        QElapsedTimer timer;
        timer.start();
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, QString(QChar(u'a' + (key - Qt::Key_A))));
        // Delivered synchronously to the field, so its key handling falls inside the timed
        // stretch; the repaint follows from the event loop.
        QCoreApplication::sendEvent(field, &press);
        spinUntil([&] { return painted.paints > before; });
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
        // Keeps the text short so that later keystrokes cost about the same; the time has already
        // been recorded.
        if (field->text().size() > 40)
            field->clear();
    }
}

} // namespace

BENCHMARK(BM_OpenSheetToFirstPaint)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_KeystrokeToRepaint)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

int main(int argc, char **argv)
{
    // Must precede the QApplication, whose constructor picks the platform plugin. A value already
    // set in the environment wins.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    QStandardPaths::setTestModeEnabled(true);
    return runRegisteredBenchmarks(argc, argv);
}
