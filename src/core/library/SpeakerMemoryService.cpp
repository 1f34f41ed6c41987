/*
 * Keeps speaker records and their voice samples in a session index and derives one averaged voice
 * vector for a speaker from its samples. Operations take the attached index first and throw
 * LibraryNotOpenError when there is none; the tasks then pass the index work to startBlocking with
 * their own shared pointer, so a later attach does not take the index away from them. New samples
 * go through checkVoiceSample, then withProfile works out the vector. Where a task calls
 * noteSpeakersChanged, it does so after the index work has finished.
 */
#include "core/library/SpeakerMemoryService.h"

#include "core/library/BlockingWork.h"
#include "core/library/LibraryErrors.h"
#include "core/library/SessionIndex.h"
#include "core/library/WithdrawnSpeakerName.h"
#include "core/timeline/SpeakerTimelineColorToken.h"

#include <QCryptographicHash>
#include <QMutexLocker>

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace orvella::core {

namespace {

QDateTime nowInStoredPrecision()
{
    // Stored with millisecond precision; round now so a returned record equals the stored one.
    return QDateTime::fromMSecsSinceEpoch(QDateTime::currentMSecsSinceEpoch());
}

// Compares a stored name with an already trimmed one. The hash is consulted only for a withdrawn
// record, so an active speaker whose name happens to begin with the prefix is still compared as
// plain text, ignoring case.
bool sameName(const StoredSpeaker &speaker, const QString &trimmedName)
{
    if (speaker.isWithdrawn && isWithdrawnNameDigest(speaker.name))
        return withdrawnNameMatches(speaker.name, trimmedName);
    return speaker.name.trimmed().compare(trimmedName, Qt::CaseInsensitive) == 0;
}

const QString withdrawnPrefix = QStringLiteral("withdrawn:");
constexpr int saltBytes = 16;

// Trimming and case folding make " Anna " and "anna" hash alike, just as they count as the same
// name in plain text. Stored hashes depend on both steps and on the salt coming first, so a change
// here would stop existing digests from matching.
QByteArray nameHash(const QByteArray &salt, const QString &name)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(salt);
    hash.addData(name.trimmed().toCaseFolded().toUtf8());
    return hash.result();
}

// A speaker's colour follows from its identifier wherever it is shown. A new speaker's
// identifier is drawn until its colour is the one the stored speakers use least (the first of
// those in palette order), so that speakers listed together look apart while the palette lasts.
QUuid identifierInFreeColour(const QList<StoredSpeaker> &existing)
{
    const auto colourOf = [](const QUuid &id) {
        return SpeakerTimelineColorToken::token(SpeakerTimelineIdentity::storedSpeaker(id)).paletteIndex();
    };
    std::array<int, SpeakerTimelineColorToken::kPaletteSize> uses{};
    for (const StoredSpeaker &speaker : existing) {
        if (!speaker.isWithdrawn)
            ++uses[size_t(colourOf(speaker.id))];
    }
    // min_element returns the first of equal counts: with uses 2, 1, 1 at the start and nothing
    // lower after them, index 1 is wanted. Withdrawn speakers were not counted, so their colours
    // are free again.
    const int wanted = int(std::min_element(uses.cbegin(), uses.cend()) - uses.cbegin());
    QUuid id = QUuid::createUuid();
    // One draw in ten has the colour: a thousand draws all miss it with a chance of 1e-46.
    for (int attempt = 0; attempt < 1000 && colourOf(id) != wanted; ++attempt)
        id = QUuid::createUuid();
    return id;
}

} // namespace

// Builds the prefix, 32 hex digits of salt, a colon and 64 hex digits of SHA-256. The salt is
// drawn afresh on each call, so two digests of one name differ as text and have to be compared
// through withdrawnNameMatches.
QString withdrawnNameDigest(const QString &name)
{
    if (sodium_init() < 0)
        throw OrvellaError(QStringLiteral("The system's random numbers are not available."));
    QByteArray salt(saltBytes, Qt::Uninitialized);
    randombytes_buf(salt.data(), size_t(salt.size()));
    return withdrawnPrefix + QString::fromLatin1(salt.toHex()) + QLatin1Char(':') + QString::fromLatin1(nameHash(salt, name).toHex());
}

bool isWithdrawnNameDigest(const QString &storedName) { return storedName.startsWith(withdrawnPrefix); }

bool withdrawnNameMatches(const QString &storedName, const QString &name)
{
    if (!isWithdrawnNameDigest(storedName) || name.trimmed().isEmpty())
        return false;
    const QStringList parts = storedName.mid(withdrawnPrefix.size()).split(QLatin1Char(':'));
    if (parts.size() != 2)
        return false;
    const QByteArray expected = QByteArray::fromHex(parts[1].toLatin1());
    const QByteArray actual = nameHash(QByteArray::fromHex(parts[0].toLatin1()), name);
    // The sizes are compared first because sodium_memcmp reads the given number of bytes from both
    // buffers; a cut-off hash would otherwise be read past its end.
    return expected.size() == actual.size() && sodium_memcmp(expected.constData(), actual.constData(), size_t(actual.size())) == 0;
}

std::optional<StoredSpeaker> speakerNamed(const QList<StoredSpeaker> &speakers, const QString &name)
{
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    for (const auto &speaker : speakers) {
        if (!speaker.isWithdrawn && sameName(speaker, trimmed))
            return speaker;
    }
    return std::nullopt;
}

SpeakerMemoryService::SpeakerMemoryService(std::optional<VoiceModel> voiceModel)
    : m_voiceModel(std::move(voiceModel))
{
}

std::shared_ptr<SessionIndex> SpeakerMemoryService::requireIndex() const
{
    auto store = index();
    if (!store)
        throw LibraryNotOpenError();
    return store;
}

// Throws for the first rule a sample breaks and returns normally otherwise. The length is checked
// only for the service's own voice model; a sample of another model, or a service without a model,
// passes with any non-empty length. Zero seconds of speech is allowed, and withProfile gives such
// a sample a small weight.
void SpeakerMemoryService::checkVoiceSample(const QList<float> &embedding, const QString &modelIdentifier,
                                            double speechSeconds) const
{
    if (embedding.isEmpty())
        throw VoiceSampleRejectedError(QStringLiteral("The voice sample is empty."));
    bool allZero = true;
    for (float value : embedding) {
        if (!std::isfinite(value))
            throw VoiceSampleRejectedError(QStringLiteral("The voice sample holds a value that is not a number."));
        allZero = allZero && value == 0.0f;
    }
    if (allZero)
        throw VoiceSampleRejectedError(QStringLiteral("The voice sample is silent (all of its values are zero)."));
    if (m_voiceModel && modelIdentifier == m_voiceModel->identifier && embedding.size() != m_voiceModel->dimension)
        throw VoiceSampleRejectedError(QStringLiteral("The voice sample has %1 values; the voice model %2 makes %3.")
                                           .arg(embedding.size())
                                           .arg(modelIdentifier)
                                           .arg(m_voiceModel->dimension));
    if (!std::isfinite(speechSeconds) || speechSeconds < 0)
        throw VoiceSampleRejectedError(QStringLiteral("The length of the speech is not valid."));
}

// Rebuilds the profile from the full list of contributions, so the result does not depend on the
// profile passed in. The first pass picks one model: the preferred one if it has a vector, else
// that of the last usable contribution in the list. The second averages only that model's vectors.
// Without a usable vector, embedding and modelIdentifier both end up empty.
StoredSpeaker SpeakerMemoryService::withProfile(StoredSpeaker speaker, const QList<VoiceContribution> &contributions,
                                                const QString &preferredModelIdentifier)
{
    const QString placeholder = placeholderModelIdentifier();
    double total = 0;
    bool hasPreferred = false;
    QString latestOther;
    for (const auto &contribution : contributions) {
        // Added before the checks below, so placeholder samples and other models count towards the
        // speaker's total speech although they stay out of the average.
        total += contribution.speechSeconds;
        if (contribution.modelIdentifier == placeholder || contribution.embedding.isEmpty())
            continue;
        if (!preferredModelIdentifier.isEmpty() && contribution.modelIdentifier == preferredModelIdentifier)
            hasPreferred = true;
        else
            latestOther = contribution.modelIdentifier;
    }
    const QString model = hasPreferred ? preferredModelIdentifier : latestOther;
    speaker.totalSpeechSeconds = total;
    speaker.embedding.clear();
    speaker.modelIdentifier.clear();
    if (model.isEmpty())
        return speaker;

    // Sums in double precision; each contribution weighs by its speech (at least a little, so
    // one without recorded seconds still counts). Vectors of another length than the first
    // cannot be averaged with it and are left out.
    QList<double> sum;
    double weights = 0;
    for (const auto &contribution : contributions) {
        if (contribution.modelIdentifier != model || contribution.embedding.isEmpty())
            continue;
        if (sum.isEmpty())
            sum.fill(0.0, contribution.embedding.size());
        if (contribution.embedding.size() != sum.size())
            continue;
        const double weight = std::max(contribution.speechSeconds, 1e-3);
        for (qsizetype i = 0; i < sum.size(); ++i)
            sum[i] += weight * double(contribution.embedding[i]);
        weights += weight;
    }
    bool allZero = true;
    for (double value : sum)
        allZero = allZero && value == 0.0;
    // Opposite vectors can cancel out; a zero vector is no voice and is not kept.
    if (allZero)
        return speaker;
    speaker.embedding.resize(sum.size());
    // The weighted mean: values 0.2 from 10 seconds and 0.6 from 30 seconds give (2 + 18) / 40 =
    // 0.5. The divisor cannot be zero, since a chosen model has at least one vector with a weight
    // of 0.001 or more.
    for (qsizetype i = 0; i < sum.size(); ++i)
        speaker.embedding[i] = float(sum[i] / weights);
    speaker.modelIdentifier = model;
    return speaker;
}

// Identifies a sample by its model, seconds and vector. contributedAt is left out, so the same
// sample handed in again later gives the same digest. The numbers go in as raw bytes, so even a
// tiny difference in a value gives another digest.
QByteArray SpeakerMemoryService::contributionDigest(const VoiceContribution &contribution)
{
    crypto_generichash_state state;
    QByteArray digest(32, Qt::Uninitialized);
    crypto_generichash_init(&state, nullptr, 0, size_t(digest.size()));
    const QByteArray model = contribution.modelIdentifier.toUtf8();
    // The length ahead of the text marks where the identifier ends; without it, differently
    // divided inputs could form the same byte sequence. The vector comes last and needs no such
    // mark.
    const quint64 modelLength = quint64(model.size());
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char *>(&modelLength), sizeof modelLength);
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char *>(model.constData()), size_t(model.size()));
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char *>(&contribution.speechSeconds),
                              sizeof contribution.speechSeconds);
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char *>(contribution.embedding.constData()),
                              size_t(contribution.embedding.size()) * sizeof(float));
    crypto_generichash_final(&state, reinterpret_cast<unsigned char *>(digest.data()), size_t(digest.size()));
    return digest;
}

QCoro::Task<StoredSpeaker> SpeakerMemoryService::createSpeaker(QString name)
{
    auto store = requireIndex();
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty())
        throw SessionServiceError(QStringLiteral("A speaker needs a name."));
    StoredSpeaker speaker;
    speaker.id = QUuid::createUuid();
    speaker.name = trimmed;
    speaker.createdAt = nowInStoredPrecision();
    speaker.lastSeenAt = speaker.createdAt;
    auto future = detail::startBlocking([store, speaker, trimmed]() mutable {
        // Replaces the identifier set above, because the colour choice needs the stored speakers,
        // which are read only inside the blocking work.
        speaker.id = identifierInFreeColour(store->speakers());
        // An active speaker with the same name counts as a match, so "anna" gives back the record
        // of "Anna". A withdrawn one does not, which lets its name be used again for a record
        // without a voice sample.
        return store->findOrInsertSpeaker(speaker, [&](const StoredSpeaker &existing) {
            return !existing.isWithdrawn && sameName(existing, trimmed);
        });
    });
    const auto [stored, inserted] = (co_await future).take();
    if (inserted)
        noteSpeakersChanged();
    co_return stored;
}

QCoro::Task<> SpeakerMemoryService::accumulateSpeech(QUuid speakerId, QList<float> embedding, QString modelIdentifier,
                                                     double speechDuration)
{
    auto store = requireIndex();
    checkVoiceSample(embedding, modelIdentifier, speechDuration);
    VoiceContribution contribution{std::move(embedding), speechDuration, std::move(modelIdentifier), nowInStoredPrecision()};
    const QString preferred = preferredModelIdentifier();
    auto future = detail::startBlocking([store, speakerId, contribution, preferred] {
        const QByteArray digest = contributionDigest(contribution);
        return store->addVoiceContribution(
            speakerId, contribution, digest, [&](const StoredSpeaker &speaker, const QList<VoiceContribution> &all) {
                // The withdrawal check sits in the callback so that it looks at the record the
                // index supplies for this update, not at one read earlier.
                if (speaker.isWithdrawn)
                    throw SpeakerWithdrawnError();
                StoredSpeaker updated = withProfile(speaker, all, preferred);
                // withProfile leaves the dates alone, so the last sighting is set here from the
                // sample's own time.
                updated.lastSeenAt = contribution.contributedAt;
                return updated;
            });
    });
    const bool added = (co_await future).take();
    if (added)
        noteSpeakersChanged();
}

QList<VoiceContribution> SpeakerMemoryService::contributionsBlocking(QUuid speakerId) const
{
    return requireIndex()->voiceContributions(speakerId);
}

QCoro::Task<QList<VoiceContribution>> SpeakerMemoryService::contributions(QUuid speakerId)
{
    auto store = requireIndex();
    auto future = detail::startBlocking([store, speakerId] { return store->voiceContributions(speakerId); });
    co_return (co_await future).take();
}

void SpeakerMemoryService::attach(std::shared_ptr<SessionIndex> index)
{
    {
        QMutexLocker lock(&m_mutex);
        m_index = std::move(index);
    }
    // Sent after the lock is released, so code that reacts by asking for the index can take the
    // same mutex. It also goes out for a null index, after which calls that need the library throw
    // LibraryNotOpenError.
    noteSpeakersChanged();
}

bool SpeakerMemoryService::isAttached() const { return index() != nullptr; }

std::shared_ptr<SessionIndex> SpeakerMemoryService::index() const
{
    QMutexLocker lock(&m_mutex);
    return m_index;
}

QCoro::Task<QList<StoredSpeaker>> SpeakerMemoryService::listSpeakers()
{
    auto store = index();
    if (!store)
        throw LibraryNotOpenError();
    auto future = detail::startBlocking([store] { return store->speakers(); });
    co_return (co_await future).take();
}

QList<StoredSpeaker> SpeakerMemoryService::listSpeakersBlocking() const
{
    auto store = index();
    if (!store)
        throw LibraryNotOpenError();
    return store->speakers();
}

// Creates a record together with its first voice sample. With a single contribution the average is
// that vector itself; a sample of the placeholder model leaves the profile empty but still counts
// its seconds.
QCoro::Task<StoredSpeaker> SpeakerMemoryService::enrollSpeaker(QString name, QList<float> embedding,
                                                               QString modelIdentifier, double speechDuration)
{
    auto store = requireIndex();
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty())
        throw SessionServiceError(QStringLiteral("A speaker needs a name."));
    checkVoiceSample(embedding, modelIdentifier, speechDuration);
    StoredSpeaker speaker;
    speaker.id = QUuid::createUuid();
    speaker.name = trimmed;
    speaker.createdAt = nowInStoredPrecision();
    speaker.lastSeenAt = speaker.createdAt;
    const VoiceContribution contribution{std::move(embedding), speechDuration, std::move(modelIdentifier), speaker.createdAt};
    speaker = withProfile(speaker, {contribution}, preferredModelIdentifier());
    auto future = detail::startBlocking([store, speaker, contribution, trimmed]() mutable {
        // A withdrawn person's voice is not collected again under a new record.
        const QList<StoredSpeaker> stored = store->speakers();
        for (const auto &existing : stored) {
            if (existing.isWithdrawn && sameName(existing, trimmed))
                throw SpeakerWithdrawnError();
        }
        speaker.id = identifierInFreeColour(stored);
        store->insertSpeaker(speaker, contribution, contributionDigest(contribution));
        return speaker;
    });
    speaker = (co_await future).take();
    noteSpeakersChanged();
    co_return speaker;
}

QCoro::Task<> SpeakerMemoryService::removeSpeaker(QUuid speakerId)
{
    auto store = index();
    if (!store)
        throw LibraryNotOpenError();
    auto future = detail::startBlocking([store, speakerId] { return store->deleteSpeaker(speakerId); });
    const bool removed = (co_await future).take();
    if (!removed)
        throw SpeakerNotFoundError();
    noteSpeakersChanged();
}

QCoro::Task<> SpeakerMemoryService::renameSpeaker(QUuid speakerId, QString name)
{
    auto store = index();
    if (!store)
        throw LibraryNotOpenError();
    auto future = detail::startBlocking([store, speakerId, name] { store->renameSpeaker(speakerId, name); });
    (co_await future).take();
    noteSpeakersChanged();
}

QCoro::Task<> SpeakerMemoryService::assignSpeakers(QSet<QUuid> speakerIds, std::optional<QString> folderId)
{
    auto store = index();
    if (!store)
        throw LibraryNotOpenError();
    auto future = detail::startBlocking([store, speakerIds, folderId] { store->assignSpeakers(speakerIds, folderId); });
    (co_await future).take();
}

// Folds the other speakers into a copy of the primary, which keeps its identifier and name. Only
// vectors of the merged record's model and of equal length are averaged; the seconds and the
// earliest and latest dates take in all the speakers, whether or not their vectors fit.
StoredSpeaker SpeakerMemoryService::mergedSpeaker(const StoredSpeaker &primary, const QList<StoredSpeaker> &others)
{
    StoredSpeaker merged = primary;
    // Sums in double precision; each profile weighs by its enrolled speech (at least a little,
    // so a profile without recorded seconds still counts).
    QList<double> sum;
    double weights = 0;
    auto add = [&](const StoredSpeaker &speaker) {
        if (speaker.embedding.isEmpty() || speaker.modelIdentifier != merged.modelIdentifier)
            return;
        if (!sum.isEmpty() && speaker.embedding.size() != sum.size())
            return;
        if (sum.isEmpty())
            sum.fill(0.0, speaker.embedding.size());
        const double weight = std::max(speaker.totalSpeechSeconds, 1e-3);
        for (qsizetype i = 0; i < sum.size(); ++i)
            sum[i] += weight * double(speaker.embedding[i]);
        weights += weight;
    };
    // A primary without a profile adopts the extractor of the first other speaker that has one.
    if (merged.embedding.isEmpty()) {
        for (const auto &other : others) {
            if (!other.embedding.isEmpty()) {
                merged.modelIdentifier = other.modelIdentifier;
                break;
            }
        }
    }
    // The primary goes first, so its vector, if it has one, sets the length, and its weight is
    // read before the loop adds the others' seconds to merged.totalSpeechSeconds.
    add(merged);
    for (const auto &other : others) {
        add(other);
        merged.totalSpeechSeconds += other.totalSpeechSeconds;
        if (other.createdAt.isValid() && (!merged.createdAt.isValid() || other.createdAt < merged.createdAt))
            merged.createdAt = other.createdAt;
        if (other.lastSeenAt.isValid() && (!merged.lastSeenAt.isValid() || other.lastSeenAt > merged.lastSeenAt))
            merged.lastSeenAt = other.lastSeenAt;
    }
    // Scales the sum to length 1 instead of dividing by the weights, which only tell here that a
    // vector took part. A primary (1, 0) with 3 seconds and another (0, 1) with 4 give the sum (3,
    // 4), its length 5 and the result (0.6, 0.8).
    if (weights > 0) {
        double norm = 0;
        for (double value : sum)
            norm += value * value;
        norm = std::sqrt(norm);
        merged.embedding.resize(sum.size());
        for (qsizetype i = 0; i < sum.size(); ++i)
            merged.embedding[i] = float(norm > 0 ? sum[i] / norm : 0.0);
    }
    return merged;
}

QCoro::Task<StoredSpeaker> SpeakerMemoryService::mergeSpeakers(QUuid primaryId, QSet<QUuid> otherIds)
{
    auto store = index();
    if (!store)
        throw LibraryNotOpenError();
    auto future = detail::startBlocking([store, primaryId, otherIds] {
        const QList<StoredSpeaker> all = store->speakers();
        std::optional<StoredSpeaker> primary;
        QList<StoredSpeaker> others;
        for (const auto &speaker : all) {
            // The primary is tested first, so its identifier may also be in otherIds without the
            // record being merged into itself or removed. Identifiers in otherIds that no stored
            // speaker has are passed over.
            if (speaker.id == primaryId)
                primary = speaker;
            else if (otherIds.contains(speaker.id))
                others.append(speaker);
        }
        if (!primary)
            throw SpeakerNotFoundError();
        const StoredSpeaker merged = mergedSpeaker(*primary, others);
        QSet<QUuid> removed;
        for (const auto &other : others)
            removed.insert(other.id);
        store->replaceSpeakers(merged, removed);
        return merged;
    });
    StoredSpeaker merged = (co_await future).take();
    noteSpeakersChanged();
    co_return merged;
}

} // namespace orvella::core
