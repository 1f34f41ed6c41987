// Makes the seed corpus of every fuzz target: one folder per target below the folder given,
// each holding valid inputs (and a few damaged ones) for the reader that target exercises.
//
//   orvella_fuzz_seeds OUTPUT_FOLDER MEDIA_FIXTURE...
#include "FuzzSupport.h"

#include "core/compression/AudioPayloadFormat.h"
#include "core/config/OrvellaConfiguration.h"
#include "core/exporting/TranscriptBundle.h"
#include "core/library/LibraryWorkspaceNavigation.h"
#include "core/library/SessionSpeakerCorrections.h"
#include "core/library/SessionSpeakerRecord.h"
#include "core/keys/LibraryKeyEnvelope.h"
#include "core/keys/RecoveryKey.h"
#include "core/library/EnvelopeCrypto.h"
#include "core/library/SessionTimelineSplit.h"
#include "core/mcp/MCPManagedCredentialItems.h"
#include "core/mcp/MCPTokenRecords.h"
#include "core/models/WhisperModelCatalogDocument.h"
#include "core/recording/TranscriptJournal.h"
#include "os/SingleInstanceRequest.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtEndian>

#include <cmath>
#include <cstdio>
#include <vector>

using namespace orvella;

namespace {

// The folder that receives one subfolder per target. main sets it from its first argument before
// the first seed is written, and write reads it on each call, so no seed may be written earlier:
// with an empty root the path would start at "/" and the target's name.
QString g_root;

// Puts one seed at root/target/name. A failure ends the program with status 1, so callers have no
// result to check and an incomplete corpus is not reported as success. A second seed with the same
// target and name replaces the first, so names have to differ within a target.
void write(const QString &target, const QString &name, const QByteArray &bytes)
{
    const QString folder = g_root + QLatin1Char('/') + target;
    // Succeeds as well when the folder is already there. A folder that could not be made shows up
    // as a failed open just below.
    QDir().mkpath(folder);
    QFile file(folder + QLatin1Char('/') + name);
    // QFile::write returns the number of bytes it took, or -1, so one comparison catches both an
    // error and a short write.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size()) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(file.fileName()));
        std::exit(1);
    }
}

// Serialises without added white space. QJsonObject keeps its keys sorted, so equal objects give
// equal bytes whatever the order they were filled in.
QByteArray json(const QJsonObject &object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

// Mono float samples of a tone, as the library stores audio.
QByteArray tone(int samples, double frequency)
{
    // Left uninitialized because the loop below fills it whole: four bytes for each sample, so
    // 40000 samples take 160000 bytes.
    QByteArray pcm(samples * qsizetype(sizeof(float)), Qt::Uninitialized);
    auto *out = reinterpret_cast<float *>(pcm.data());
    // Sample i lies at i / 16000 seconds, so 8000 samples last half a second and 40000 last 2.5.
    // The factor 0.3 keeps the tone well inside the range -1 to 1. The floats stay in the
    // machine's own byte order, unlike those of wave.
    for (int i = 0; i < samples; ++i)
        out[i] = float(0.3 * std::sin(2.0 * M_PI * frequency * i / 16000.0));
    return pcm;
}

// A RIFF WAVE file of a tone with the given layout.
QByteArray wave(int rate, int channels, int bitsPerSample, bool floatingPoint, double seconds)
{
    // The cast drops a fraction of a frame: 16000 Hz for 0.25 seconds gives 4000 frames, 8000 Hz
    // for 0.01 seconds gives 80.
    const int frames = int(rate * seconds);
    QByteArray samples;
    for (int i = 0; i < frames; ++i) {
        const double value = 0.3 * std::sin(2.0 * M_PI * 440.0 * i / rate);
        // Channels are interleaved: each frame holds the same value once per channel before the
        // next frame starts.
        for (int c = 0; c < channels; ++c) {
            char bytes[4];
            // floatingPoint is asked first and writes four bytes whatever bitsPerSample says,
            // while the header below is worked out from bitsPerSample. A caller asking for floats
            // must therefore pass 32, or header and samples disagree.
            if (floatingPoint) {
                qToLittleEndian(float(value), bytes);
                samples.append(bytes, 4);
            } else if (bitsPerSample == 16) {
                // Full scale is 32767, so a peak of 0.3 becomes 9830 after the cast drops the
                // fraction.
                qToLittleEndian(qint16(value * 32767), bytes);
                samples.append(bytes, 2);
            } else {
                // Eight-bit WAVE samples are unsigned with silence at 128, so this tone stays
                // between 89 and 166. Without floatingPoint, each depth other than 16 ends up
                // here, so 8 is the one other value a caller may pass.
                samples.append(char(quint8(128 + value * 127)));
            }
        }
    }
    QByteArray file = "RIFF";
    char field[4];
    // The RIFF size leaves out its own first 8 bytes: 36 bytes of header remain, plus the samples.
    // For 4000 mono 16-bit frames that is 36 + 8000 = 8036, in a file of 8044 bytes. WAVE numbers
    // are little-endian, hence the conversion for each field.
    qToLittleEndian(quint32(36 + samples.size()), field);
    file.append(field, 4).append("WAVEfmt ");
    // The length of the format chunk's body, which is the 16-byte array filled below; the two must
    // change together.
    qToLittleEndian(quint32(16), field);
    file.append(field, 4);
    char format[16];
    // WAVE's format tags: 3 is IEEE floating point, 1 is integer PCM.
    qToLittleEndian(quint16(floatingPoint ? 3 : 1), format);
    qToLittleEndian(quint16(channels), format + 2);
    qToLittleEndian(quint32(rate), format + 4);
    // Bytes per second, followed by bytes per frame. For 44100 Hz, two channels and 32 bits these
    // are 352800 and 8.
    qToLittleEndian(quint32(rate * channels * bitsPerSample / 8), format + 8);
    qToLittleEndian(quint16(channels * bitsPerSample / 8), format + 12);
    qToLittleEndian(quint16(bitsPerSample), format + 14);
    file.append(format, 16).append("data");
    // The data chunk's size counts the samples alone. No pad byte is written after them, so they
    // should come to an even number of bytes, as the 2000 of the 8-bit seed do.
    qToLittleEndian(quint32(samples.size()), field);
    return file.append(field, 4).append(samples);
}

// What the library keeps about one session, as the stores write it: the speaker analysis,
// the record with the review's attribution, the corrections and an exported bundle, each
// prefixed with the stored-JSON target's format byte; and the library window's saved place.
void storedJson(const QString &session)
{
    // Fixed ids keep the seeds the same from run to run. alice is the same person in the analysis,
    // the attribution, the corrections, the exported bundle and the window's selection, so the
    // seeds agree with each other.
    const QUuid alice = QUuid::fromString(QStringLiteral("6f1c2f1e-8f5e-4f7a-9d0e-1b2c3d4e5f60"));
    const QUuid bob = QUuid::fromString(QStringLiteral("0b5e5a7c-3a53-4c55-8f8e-3f1f0f0a1b2c"));
    core::SessionSpeakerBundle bundle;
    bundle.sessionId = session;
    bundle.analyzedDuringRecording = true;
    bundle.usedVoiceTurns = true;
    core::SpeakerSessionData first;
    first.speakerId = QStringLiteral("speaker-1");
    // Sums of powers of two, which a float holds without rounding.
    first.embedding = {0.125f, -0.5f, 0.75f, 0.3125f};
    first.totalSpeechDuration = 12.5;
    first.knownSpeakerId = alice;
    first.matchScore = 0.91;
    first.embeddingModelIdentifier = QStringLiteral("multilingual-v1");
    first.source = core::AudioSource::microphone;
    // The segment's times are those of the first activity interval below, and of the exported
    // entry: start 0.5 plus duration 3.75 is 4.25.
    first.segments = {{QUuid::fromString(QStringLiteral("11111111-2222-4333-8444-555555555555")), 0.5, 4.25,
                       QStringLiteral("Good morning, everyone")}};
    first.knownSpeakerMatch = core::KnownSpeakerMatch{alice, QStringLiteral("Alice"), 0.91f, true};
    // This speaker has no known person, match or segments set, so the bundle holds a speaker with
    // these fields filled and one without.
    core::SpeakerSessionData second;
    second.speakerId = QStringLiteral("speaker-2");
    second.embedding = {0.5f, 0.5f, -0.5f, 0.5f};
    second.totalSpeechDuration = 3;
    second.source = core::AudioSource::systemAudio;
    second.isUnconfirmed = true;
    bundle.speakerData = {first, second};
    // The first interval names its speaker; the second is unassigned and so carries an empty id.
    // Its length, 7.5 - 4.5, equals the second speaker's 3 seconds of speech.
    bundle.activityIntervals = {{0.5, 4.25, core::SpeakerActivityKind::speaker, QStringLiteral("speaker-1"), core::AudioSource::microphone},
                                {4.5, 7.5, core::SpeakerActivityKind::unassigned, QString(), core::AudioSource::systemAudio}};
    // The format byte is built with a count because a QByteArray made from the plain literal "\0"
    // would stop at the zero and be empty. The same holds wherever a zero byte leads a seed.
    write(QStringLiteral("stored_json"), QStringLiteral("speaker-bundle"), QByteArray(1, '\0') + core::encodeSpeakerBundle(bundle));

    core::SessionSpeakerRecord record;
    // The record takes the same bundle that was just written alone, so this seed and the bare one
    // below carry the same analysis under the same format byte.
    record.replaceAnalysis(bundle);
    core::AttributedSpeaker attributed;
    attributed.sessionSpeakerId = QStringLiteral("speaker-1");
    attributed.name = QStringLiteral("Alice");
    attributed.rememberVoice = true;
    attributed.knownSpeakerId = alice;
    attributed.segments = first.segments;
    attributed.isLocalUser = true;
    // This id has to be one of the bundle's speakers; it names the second one.
    attributed.mergedSpeakerIds = {QStringLiteral("speaker-2")};
    record.attribution = QList<core::AttributedSpeaker>{attributed};
    write(QStringLiteral("stored_json"), QStringLiteral("speaker-record"), QByteArray(1, '\1') + record.encode());
    // The earlier form of a record: the analysis alone.
    write(QStringLiteral("stored_json"), QStringLiteral("speaker-record-bare"), QByteArray(1, '\1') + core::encodeSpeakerBundle(bundle));

    core::SessionSpeakerCorrections corrections;
    // One segment is given to a person and the other to nobody, so both forms of the optional
    // value are encoded.
    corrections.segmentSpeakers = {{3, bob}, {7, std::nullopt}};
    corrections.localUser = alice;
    corrections.microphonePersonSegments = {2, 9};
    corrections.mergedSpeakers = {{bob, alice}};
    write(QStringLiteral("stored_json"), QStringLiteral("corrections"), QByteArray(1, '\2') + corrections.encode());

    core::TranscriptBundle exported;
    exported.appVersion = QStringLiteral("1.4.0");
    exported.metadata = {session, QStringLiteral("Weekly planning"),
                         QDateTime(QDate(2024, 3, 5), QTime(9, 30), Qt::UTC), 7.5, QStringLiteral("Room 2")};
    core::TranscriptEntry entry;
    entry.id = 1;
    entry.source = core::AudioSource::microphone;
    entry.phase = core::TranscriptEntryPhase::final;
    entry.start = 0.5;
    entry.duration = 3.75;
    // Half a second after the session's start in the metadata, in step with the entry's start of
    // 0.5.
    entry.timestamp = QDateTime(QDate(2024, 3, 5), QTime(9, 30, 0, 500), Qt::UTC);
    entry.text = QStringLiteral("Good morning, everyone");
    entry.words = {{QStringLiteral("Good"), 0.5, 0.8}, {QStringLiteral("morning,"), 0.85, 1.3}, {QStringLiteral("everyone"), 1.4, 2.1}};
    entry.speaker = core::SessionSpeakerCorrections::speakerLabel(alice);
    // A copy, so what is not set below, such as the final phase and the duration, carries over
    // from the first entry.
    core::TranscriptEntry reply = entry;
    reply.id = 2;
    reply.source = core::AudioSource::systemAudio;
    reply.start = 4.5;
    reply.text = QStringLiteral("Morning!");
    // The copied words belong to the other text. Clearing them, and the speaker below, also puts
    // an entry with neither into the bundle.
    reply.words.clear();
    reply.speaker.reset();
    exported.entries = {entry, reply};
    // The key is the label that the first entry carries, so a reader can get from the entry to the
    // speaker's name. entry.speaker is set above, which the dereference needs.
    exported.speakers.insert(*entry.speaker, {*entry.speaker, QStringLiteral("Alice"), alice});
    write(QStringLiteral("stored_json"), QStringLiteral("transcript-bundle"), QByteArray(1, '\3') + exported.toJson());

    core::LibraryWorkspaceRestorationSnapshot place;
    place.sidebarItem = core::LibrarySidebarItem::folder(core::LibraryFolderDomain::sessions, bob.toString(QUuid::WithoutBraces));
    place.lastLibraryItem = core::LibrarySidebarItem::smartView(core::LibrarySection::speakers, core::LibrarySmartViewKind::unfiled);
    place.primarySelection = core::LibraryWorkspaceSelection::session(session);
    // The primary selection is among the selected items, as the first of three. It was assigned on
    // the line above, so it can be dereferenced. Sessions and a speaker are mixed on purpose of
    // covering both kinds.
    place.selectedItems = {*place.primarySelection, core::LibraryWorkspaceSelection::session(QStringLiteral("20240306-141500")),
                           core::LibraryWorkspaceSelection::speaker(alice)};
    place.anchorSelection = place.primarySelection;
    place.visibleColumns.showsDetail = false;
    place.transcriptFocused = true;
    write(QStringLiteral("stored_json"), QStringLiteral("window-place"), QByteArray(1, '\4') + place.encoded());
    // Well-formed JSON with unfit values, so it gets past the parser to the checks on each field:
    // a number as the session id, text inside an embedding, a bare 3 among the speakers, and
    // 1e300, which a double holds but a float, ending near 3.4e38, does not.
    write(QStringLiteral("stored_json"), QStringLiteral("speaker-bundle-damaged"),
          QByteArray(1, '\0')
              + R"({"sessionId":7,"speakerData":[{"embedding":[1e300,"x"],"knownSpeakerMatch":{"score":1e300}},3],)"
                R"("activityIntervals":[{"start":"a","end":-1e308,"kind":9,"source":2}]})");
}

// The secrets' items as the stores write them, each prefixed with the stored-secrets target's
// format byte: the token store's, the credential profiles' list and a profile's item, and
// key envelopes of the library's master key and of another key.
void storedSecrets()
{
    const QString target = QStringLiteral("stored_secrets");
    core::MCPTokenRecords tokens;
    // The lengths come from the token records' own constants, so the seed stays valid in length if
    // these change.
    tokens.hashKey = QByteArray(core::MCPTokenRecords::kHashKeyBytes, char(0x33));
    // The last field is an optional date: the first record leaves it empty and the second sets it,
    // so both forms are encoded.
    tokens.records = {{QStringLiteral("2f6c7a0e-3b1d-4c8e-9a55-7d1e0f2a4b6c"), QStringLiteral("Claude on the laptop"),
                       QDateTime(QDate(2024, 3, 5), QTime(9, 30, 0), Qt::UTC), QByteArray(core::MCPTokenRecords::kHashBytes, char(0x11)),
                       std::nullopt},
                      {QStringLiteral("8d2e4f60-1a3b-4c5d-8e9f-0a1b2c3d4e5f"), QStringLiteral("Scripts"),
                       QDateTime(QDate(2024, 3, 6), QTime(14, 15, 0), Qt::UTC), QByteArray(core::MCPTokenRecords::kHashBytes, char(0x22)),
                       QDateTime(QDate(2024, 3, 7), QTime(8, 0, 0), Qt::UTC)}};
    write(target, QStringLiteral("token-records"), QByteArray(1, '\0') + tokens.encode());
    // The item parses as JSON, but its clients are unfit: one has an empty id and neither name nor
    // date, the other a number as its name and a date in month 13, on day 45, at hour 99.
    write(target, QStringLiteral("token-records-damaged"),
          QByteArray(1, '\0')
              + R"({"version":1,"hashKey":"MzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzM=","clients":[{"clientID":"","tokenHash":"AA=="},)"
                R"({"clientID":"x","name":7,"createdAt":"2024-13-45T99:00:00.123+14:00","tokenHash":"ERERERERERERERERERERERERERERERERERERERERERE=","revokedAt":null}]})");

    // The second field of each profile repeats the id of a token record above, so the two stores'
    // seeds name the same clients.
    const QList<core::MCPManagedCredentialProfile> profiles{
        {QUuid::fromString(QStringLiteral("6f1c2f1e-8f5e-4f7a-9d0e-1b2c3d4e5f60")), QStringLiteral("2f6c7a0e-3b1d-4c8e-9a55-7d1e0f2a4b6c"),
         QStringLiteral("claude")},
        {QUuid::fromString(QStringLiteral("0b5e5a7c-3a53-4c55-8f8e-3f1f0f0a1b2c")), QStringLiteral("8d2e4f60-1a3b-4c5d-8e9f-0a1b2c3d4e5f"),
         QStringLiteral("cursor")}};
    write(target, QStringLiteral("profile-list"), QByteArray(1, '\1') + core::MCPManagedCredentialItems::encodeProfileList(profiles));
    write(target, QStringLiteral("profile-item"),
          QByteArray(1, '\2') + core::MCPManagedCredentialItems::encodeCredential({profiles.first(), QStringLiteral("orvmcp_c2VjcmV0LXRva2Vu")}));
    // Written by hand to get the first profile's id in another spelling, in upper case and braces.
    // QUuid reads both spellings as the same id.
    write(target, QStringLiteral("profile-item-braced"),
          QByteArray(1, '\2')
              + R"({"id":"{6F1C2F1E-8F5E-4F7A-9D0E-1B2C3D4E5F60}","clientID":"c","client":"chatgpt","token":"t"})");

    write(target, QStringLiteral("envelope"), QByteArray(1, '\3') + core::LibraryKeyEnvelope::seal(fuzz::masterKey()));
    write(target, QStringLiteral("envelope-other-key"), QByteArray(1, '\3') + core::LibraryKeyEnvelope::seal(fuzz::dataKey()));
}

// What the program reads as it starts, each prefixed with the start-up target's format byte:
// a transcript journal whose last line was cut by the interruption, journals of a split and
// a join, the catalog shipped with the application, and later launches' requests.
void startUpInput()
{
    const QString target = QStringLiteral("start_up_input");
    core::TranscriptEntry entry;
    entry.id = 1;
    entry.source = core::AudioSource::microphone;
    entry.phase = core::TranscriptEntryPhase::final;
    entry.start = 0.5;
    entry.duration = 3.75;
    entry.timestamp = QDateTime(QDate(2024, 3, 5), QTime(9, 30, 0, 500), Qt::UTC);
    entry.text = QStringLiteral("Good morning, everyone");
    entry.words = {{QStringLiteral("Good"), 0.5, 0.8}, {QStringLiteral("morning,"), 0.85, 1.3}};
    entry.speaker = QStringLiteral("speaker-1");
    core::TranscriptEntry reply = entry;
    reply.id = 2;
    reply.source = core::AudioSource::systemAudio;
    reply.phase = core::TranscriptEntryPhase::live;
    reply.start = 4.5;
    // Line feeds separate the journal's entries, so a text with one inside shows whether the
    // encoding keeps an entry on a single line.
    reply.text = QStringLiteral("Morning!\nAll here?");
    reply.words.clear();
    reply.speaker.reset();
    // Encoded once and used twice below, so the cut line is an exact beginning of the whole one
    // before it.
    const QByteArray second = core::TranscriptJournal::encodeEntry(reply);
    // Two whole lines, each ended by a line feed, then the first half of the second entry with no
    // line feed after it.
    write(target, QStringLiteral("transcript-journal"),
          QByteArray(1, '\0') + core::TranscriptJournal::encodeEntry(entry) + '\n' + second + '\n' + second.left(second.size() / 2));

    write(target, QStringLiteral("split-journal"),
          QByteArray(1, '\1')
              + core::SessionTimelineJournal::encode({core::SessionTimelineJournal::Entry::Kind::split, QStringLiteral("20240305-101500"),
                                                      {QStringLiteral("transcript.sealed"), QStringLiteral("speakers.sealed")}}));
    write(target, QStringLiteral("join-journal"),
          QByteArray(1, '\1')
              + core::SessionTimelineJournal::encode({core::SessionTimelineJournal::Entry::Kind::join, QStringLiteral("20240305-101500"),
                                                      {QStringLiteral("transcript.sealed")}}));
    // The JSON is sound and only the names are unfit: some lead out of the folder, others are
    // hidden, nested, empty or not text. The plain "ok" comes last, so a reader has to get past
    // all the others to reach it.
    write(target, QStringLiteral("journal-hostile-names"),
          QByteArray(1, '\1') + R"({"version":1,"change":"join","other":"../x","files":["../index.db",".hidden","a/b","..","",7,"ok"]})");

    write(target, QStringLiteral("catalog"), QByteArray(1, '\2') + core::builtInModelCatalogDocument());
    // The second model's file has a SHA-1 digest, 40 hexadecimal digits, and a plain http address;
    // the next seed has a SHA-256 digest of 64 digits and https.
    write(target, QStringLiteral("catalog-sha1"),
          QByteArray(1, '\2')
              + R"({"models":[{"id":"b","builtIn":true,"directory":"/usr/share/b","engine":"whisper","modelFile":"m.bin"},)"
                R"({"id":"d","engine":"whisper","modelFile":"m.bin","sizeMB":1,"files":[{"path":"m.bin","url":"http://e.org/m","size":12,)"
                R"("sha1":"0123456789abcdef0123456789abcdef01234567"}]}]})");
    // 1e300 is a valid JSON number and fits a double, but lies far beyond a 64-bit integer, which
    // ends near 9.2e18. Converting such a double to an integer without a range check is undefined
    // in C++.
    write(target, QStringLiteral("catalog-size-1e300"),
          QByteArray(1, '\2')
              + R"({"models":[{"id":"b","builtIn":true,"directory":"/usr/share/b","engine":"whisper","modelFile":"m.bin"},)"
                R"({"id":"d","engine":"whisper","modelFile":"m.bin","files":[{"path":"m.bin","url":"https://e.org/m","size":1e300,)"
                R"("sha256":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"}]}]})");

    // Three kinds of path that are easily garbled on the way: one with spaces, one with a line
    // feed in its name, and a relative one with letters outside ASCII.
    write(target, QStringLiteral("request"),
          QByteArray(1, '\3')
              + os::SingleInstanceRequest::encode({QStringLiteral("/home/me/Meeting notes.m4a"), QStringLiteral("/tmp/a\nb.wav"),
                                                   QStringLiteral("relative \u00e9t\u00e9.mp3")}));
    // A launch without files: the list is empty, yet the request is still encoded.
    write(target, QStringLiteral("request-empty"), QByteArray(1, '\3') + os::SingleInstanceRequest::encode({}));
}

} // namespace

int main(int argc, char **argv)
{
    // Status 2 stands for wrong usage; a file that cannot be read or written gives 1. Fixtures are
    // optional, so the output folder alone is enough.
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_FOLDER [MEDIA_FIXTURE...]\n", argv[0]);
        return 2;
    }
    // Has to come before the first write, which builds its path from this.
    g_root = QString::fromLocal8Bit(argv[1]);
    // The sealed-content target takes its session from the same function. The seeds below are
    // bound to this id, so both sides must go on using it for the seeds to open.
    const QString session = QString::fromLatin1(fuzz::sessionId());

    // Five settings are altered and the rest keep their defaults, so the two valid seeds differ in
    // these alone.
    core::OrvellaConfiguration changed;
    changed.general.launchAtLogin = true;
    changed.general.interfaceLanguage = core::InterfaceLanguage::german;
    changed.general.meetingAutoRecordApps = {QStringLiteral("zoom"), QStringLiteral("teams")};
    changed.transcriptRetentionPeriod = core::RetentionPeriod::count(1440);
    changed.audioRetentionPeriod = core::AudioRetentionPeriod::days(30);
    write(QStringLiteral("configuration"), QStringLiteral("defaults.json"), json(core::OrvellaConfiguration{}.toJson()));
    write(QStringLiteral("configuration"), QStringLiteral("changed.json"), json(changed.toJson()));
    // Still valid JSON, so the reader gets as far as the single settings: wrong types, a negative
    // threshold, a fractional amount and a key it may not know.
    write(QStringLiteral("configuration"), QStringLiteral("damaged.json"),
          R"({"general": {"interfaceLanguage": 1e300, "launchAtLogin": "yes"}, "vadThreshold": -4,
              "audioRetentionPeriod": {"kind": "size", "value": 2.5}, "futureKey": [1, {"a": null}]})");

    // The target splits its text at spaces, so words joined by one space come back as the same
    // list, and the key made from them has to yield these words again.
    write(QStringLiteral("recovery_words"), QStringLiteral("zeros.txt"),
          core::RecoveryKey::wordsForKey(QByteArray(32, '\0')).join(QLatin1Char(' ')).toUtf8());
    write(QStringLiteral("recovery_words"), QStringLiteral("master.txt"),
          core::RecoveryKey::wordsForKey(fuzz::masterKey()).join(QLatin1Char(' ')).toUtf8());
    write(QStringLiteral("recovery_words"), QStringLiteral("unknown-word.txt"), "abandon zebra notaword");

    const QByteArray transcript = R"({"version":1,"entries":[{"id":1,"text":"hello world","start":0.5}]})";
    // Wrapped with the master key and session that the target unwraps with, so this seed gets
    // through the whole path and mutations start from there.
    write(QStringLiteral("sealed_content"), QStringLiteral("wrapped-key"),
          core::EnvelopeCrypto::wrapDataKey(fuzz::dataKey(), fuzz::masterKey(), session));
    // Key, purpose and session have to match those the target opens with. With another purpose in
    // the associated data the seed would only exercise the refusal.
    write(QStringLiteral("sealed_content"), QStringLiteral("sealed-transcript"),
          core::EnvelopeCrypto::seal(transcript, fuzz::dataKey(),
                                     core::EnvelopeCrypto::associatedData(QStringLiteral("transcript"), session)));
    // 2.5 seconds of audio, 160000 bytes before encryption, under the "audio" purpose that the
    // target passes to decryptStream.
    const QByteArray stream = core::encryptStream(tone(40000, 220), fuzz::dataKey(),
                                                  core::EnvelopeCrypto::associatedData(QStringLiteral("audio"), session));
    write(QStringLiteral("sealed_content"), QStringLiteral("audio-stream"), stream);
    // The first half of the same stream, so it breaks off before the end that encryptStream wrote.
    write(QStringLiteral("sealed_content"), QStringLiteral("audio-stream-cut"), stream.left(stream.size() / 2));

    // Each format encodes the same half second of tone, so these seeds differ by the coding alone.
    // The format's number goes into the file name, which keeps one from replacing another.
    for (const auto format : {core::AudioPayloadFormat::pcmInt16, core::AudioPayloadFormat::opusSpeech,
                              core::AudioPayloadFormat::opusNarrowband, core::AudioPayloadFormat::opusTransparent})
        write(QStringLiteral("audio_payload"), QStringLiteral("tone-%1").arg(int(format)),
              core::encodeAudioPayload(tone(8000, 440), format));

    // Serialised once and kept, because the signature below covers exactly these bytes; the
    // document has to carry the very same ones.
    const QByteArray feed = json(QJsonObject{
        {QStringLiteral("items"),
         QJsonArray{QJsonObject{{"version", "1.4.0"}, {"title", "Orvella 1.4"}, {"url", "https://orvella.app/releases/1.4.0"}},
                    QJsonObject{{"version", "1.5.0-beta.1"}, {"channel", "latest"}, {"title", "Beta"},
                                {"url", "https://orvella.app/releases/1.5.0"}}}}});
    // Feed and signature travel as base64 because a JSON string holds text and not raw bytes. The
    // signature is made over the feed itself, before base64.
    const QByteArray document = json(QJsonObject{{"appcast", QString::fromLatin1(feed.toBase64())},
                                                 {"signature", QString::fromLatin1(fuzz::signAppcastFeed(feed).toBase64())}});
    // The first byte tells the two seeds apart: 0 for the signed document, 1 for the bare feed.
    // The bare feed lets mutations reach the feed's reader without a matching signature.
    write(QStringLiteral("appcast"), QStringLiteral("signed-document"), QByteArray(1, '\0') + document);
    write(QStringLiteral("appcast"), QStringLiteral("feed"), QByteArray(1, '\1') + feed);

    // The second entry has no speaker, and starts at 1.5 where the first ends. Its end, 3.25, is
    // the duration given below.
    const QJsonArray entries{QJsonObject{{"speaker", "Me"}, {"text", "Hello"}, {"start", 0.0}, {"end", 1.5}, {"source", "microphone"}},
                             QJsonObject{{"text", "Hi there"}, {"start", 1.5}, {"end", 3.25}, {"source", "system"}}};
    write(QStringLiteral("legacy_transcript"), QStringLiteral("standup.json"),
          json(QJsonObject{{"title", "Standup"}, {"startedAt", "2024-03-05T09:30:00"}, {"duration", 3.25}, {"entries", entries}}));

    // A client's conversation with the agent server, as it arrives (the first byte: how the
    // stream is cut; 0 whole, otherwise pieces of 1 to 64 bytes).
    const QByteArray conversation =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"agent","version":"1.0"}}})"
        "\n"
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
        "\r\n"
        R"({"jsonrpc":"2.0","id":"list-2","method":"tools/list","params":{"cursor":"dG9vbHM6MjA"}})"
        "\n"
        R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"get_transcript","arguments":{"sessionId":"20240305-093000","limit":50,"names":["Alice","Bob"],"confirmed":true,"threshold":0.5}}})"
        "\n"
        R"({"jsonrpc":"2.0","id":4,"result":{}})"
        "\n";
    write(QStringLiteral("mcp_server_input"), QStringLiteral("conversation-whole"), QByteArray(1, '\0') + conversation);
    // The same conversation after another first byte, so a difference in behaviour between the two
    // seeds comes from the cutting alone.
    write(QStringLiteral("mcp_server_input"), QStringLiteral("conversation-in-pieces"), QByteArray(1, '\6') + conversation);
    // One fault to a line, so reading has to go on after each: a batch, a wrong version with a
    // fractional id, a call without a tool name, 600 bytes that are no JSON, the bytes C0 AF,
    // which UTF-8 does not allow, and a bare string.
    write(QStringLiteral("mcp_server_input"), QStringLiteral("damaged"),
          QByteArray(1, '\0')
              + R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])" "\n" R"({"jsonrpc":"1.0","id":1.5,"method":7})" "\n"
                R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"arguments":{"sessionId":"","extra":1,"limit":2.5}}})" "\n"
              + QByteArray(600, 'x') + "\n\xc0\xafnot utf-8\n\"just a string\"\n");

    // Agents' own configuration files (first byte: 0 JSON, 1 TOML), before the entry is merged.
    write(QStringLiteral("agent_configuration"), QStringLiteral("json-with-servers"),
          QByteArray(1, '\0') + R"({
    "theme": "dark",
    "mcpServers": {
        "files": {"command": "npx", "args": ["-y", "files-server", "/home/me"], "env": {}},
        "orvella": {"command": "/usr/lib/orvella/orvella-mcp-shim", "env": {"ORVELLA_MCP_TOKEN": "old"}}
    },
    "telemetry": false
})");
    // Nothing follows the format byte, so the configuration's text is empty, which is not valid
    // JSON.
    write(QStringLiteral("agent_configuration"), QStringLiteral("json-empty"), QByteArray(1, '\0'));
    // The servers are an array, which has no place for an entry under a name.
    write(QStringLiteral("agent_configuration"), QStringLiteral("json-servers-not-object"),
          QByteArray(1, '\0') + R"({"mcpServers": [1, 2]})");
    // The orvella table is written once with a quoted key and once with a bare one; in TOML both
    // name the same table. The comments, the array of tables, the literal string and the date
    // around it are content that a merge can easily damage.
    write(QStringLiteral("agent_configuration"), QStringLiteral("toml-with-servers"),
          QByteArray(1, '\1') + R"(# The agent's settings
model = "default"
approval_policy = "on-request"

[history]
persistence = "save-all"

[mcp_servers.files]
command = "npx"
args = ["-y", "files-server"]

[mcp_servers."orvella"]
command = "/usr/lib/orvella/orvella-mcp-shim"

[mcp_servers.orvella.env]
ORVELLA_MCP_TOKEN = "old" # replaced on setup

[[profiles]]
name = 'work'
started = 1979-05-27T07:32:00Z
)");
    // TOML closes an inline table at its brace: a later [mcp_servers.name] header may not add to
    // it, so an entry cannot simply be appended to this file.
    write(QStringLiteral("agent_configuration"), QStringLiteral("toml-inline-servers"),
          QByteArray(1, '\1') + "mcp_servers = { files = { command = \"npx\" } }\nkey = 'v'\n");
    write(QStringLiteral("agent_configuration"), QStringLiteral("toml-empty"), QByteArray(1, '\1'));

    // Drops on the library: the drag type, a line feed, the data ("@origin@": this process's mark).
    write(QStringLiteral("library_drop"), QStringLiteral("sessions"),
          "application/x-orvella-library-sessions\n"
          R"({"kind":"sessions","domain":"sessions","ids":["20240305-093000","20240306-141500","20240305-093000"],"origin":"@origin@"})");
    write(QStringLiteral("library_drop"), QStringLiteral("speakers"),
          "application/x-orvella-library-speakers\n"
          R"({"kind":"speakers","domain":"speakers","ids":["{6F1C2F1E-8F5E-4F7A-9D0E-1B2C3D4E5F60}"],"origin":"@origin@"})");
    // The domain stands twice, as a parameter of the drag type and in the JSON, and here both
    // agree.
    write(QStringLiteral("library_drop"), QStringLiteral("folder"),
          "application/x-orvella-library-folder;domain=speakers\n"
          R"({"kind":"folder","domain":"speakers","ids":["0b5e5a7c-3a53-4c55-8f8e-3f1f0f0a1b2c"],"origin":"@origin@"})");
    // The origin is a fixed text instead of the "@origin@" mark, so the drop does not claim to
    // come from this process.
    write(QStringLiteral("library_drop"), QStringLiteral("generic-foreign"),
          "application/x-orvella-library-item\n"
          R"({"kind":"sessions","domain":"sessions","ids":["20240305-093000"],"origin":"0123456789abcdef"})");
    // The line after the type is the file's name, followed by a small WAVE file of 80 frames. The
    // name holds path steps, both slashes, a colon, a right-to-left override and a control
    // character, all of which matter once it is used as a file name.
    write(QStringLiteral("library_drop"), QStringLiteral("audio-data"),
          "audio/wav\n../../.hidden Meeting: notes\\2024/03\u202e\a.wav\n" + wave(8000, 1, 16, false, 0.01));

    // These three depend on g_root and on nothing else written before, so their order does not
    // matter.
    storedJson(session);
    storedSecrets();
    startUpInput();

    // Folder exports (first line: the format, the exported folder; then "F" folders with their
    // parent's position plus one, and sessions with their folder's position plus one).
    const QByteArray library = QByteArrayLiteral("\4\0\n"
                                                 "F\0Clients\n" "F\1Acme: Q3/Q4 review\n" "F\1acme: q3/q4 review\n" "F\0..\n"
                                                 "F\4.hidden notes\n"
                                                 "\1Kick-off\n" "\2Budget \xe2\x80\xae" "cod.exe\n" "\2Budget \xe2\x80\xae" "cod.exe\n"
                                                 "\0-\n")
        + "\5" + QByteArray(300, 'x') + "\n\4\xf0\x9f\x8e\x99 Stand-up\tnotes\r\n\x09Orphan in an unknown folder\n";
    // Five folders: the second and third share a parent and differ only in case, and the fifth
    // lies in "..", the fourth. Two sessions in the second have equal names, one has 300 letters,
    // and the last names folder 9, which does not exist. QByteArrayLiteral takes its length from
    // the literal, so the zero bytes stay in; a plain conversion would stop at the first.
    write(QStringLiteral("export_paths"), QStringLiteral("library"), library);
    QByteArray folder = library;
    // Byte 1 of the first line is the exported folder. Writing to the copy leaves library as it
    // was, and the remaining bytes are the same in both seeds.
    folder[1] = '\1';
    write(QStringLiteral("export_paths"), QStringLiteral("folder"), folder);
    // Parents count from one, so A lies in B, B lies in A, and the third folder lies in itself.
    // Walking up from any of them never reaches the top, so a reader needs its own way to stop.
    write(QStringLiteral("export_paths"), QStringLiteral("cycle"),
          QByteArrayLiteral("\0\2\nF\2A\nF\1B\nF\3C/../..\n\1in A\n\2in B\n\3in C\n"));

    // The first file already has the 16 kHz rate that decoding ends in; the other two need
    // resampling, from 44100 and 8000 Hz, and start from other sample types.
    write(QStringLiteral("media_decoding"), QStringLiteral("pcm16-16k-mono.wav"), wave(16000, 1, 16, false, 0.25));
    write(QStringLiteral("media_decoding"), QStringLiteral("float-44k-stereo.wav"), wave(44100, 2, 32, true, 0.1));
    write(QStringLiteral("media_decoding"), QStringLiteral("u8-8k-mono.wav"), wave(8000, 1, 8, false, 0.25));
    // Fixtures start at argument 2, after the output folder. One that cannot be read ends the run
    // with status 1, and the seeds written so far stay on disk.
    for (int i = 2; i < argc; ++i) {
        QFile fixture(QString::fromLocal8Bit(argv[i]));
        if (!fixture.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "cannot read %s\n", argv[i]);
            return 1;
        }
        // Only the file's own name is kept, so two fixtures with equal names from different
        // folders would leave just the later one, and a fixture named like a generated file above
        // would replace it.
        write(QStringLiteral("media_decoding"), QFileInfo(fixture).fileName(), fixture.readAll());
    }
    return 0;
}
