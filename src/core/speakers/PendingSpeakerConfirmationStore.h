#pragma once

#include "core/library/SessionSpeakerBundle.h"

#include <QCoroTask>
#include <QHash>
#include <QMutex>
#include <QPromise>
#include <QSet>
#include <QString>

#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace orvella::core {

// The speaker bundles that wait for the user's identification, in memory for the life of the
// process, with a mark for each session whose background speaker pass is in flight and a
// tombstone for each session deleted during the run. Thread-safe.
//
// A session's in-flight mark clears when its pass ends one way or another: a bundle is stored
// for it, it is discarded (alone or with all others) or it is tombstoned. Waiters for the pass
// return then. A tombstoned session takes no bundle and no mark again.
class PendingSpeakerConfirmationStore
{
public:
    // What a request for the session's speakers should do.
    struct Decision
    {
        struct Present
        {
            SessionSpeakerBundle bundle;
            bool operator==(const Present &) const = default;
        };
        // A background pass will bring a newer bundle: wait for it first.
        struct BackgroundPassInFlight
        {
            bool operator==(const BackgroundPassInFlight &) const = default;
        };
        // Nothing in memory: load the session's stored analysis or analyse afresh.
        struct NoBundle
        {
            bool operator==(const NoBundle &) const = default;
        };
        // The session was deleted during this run.
        struct SessionDeleted
        {
            bool operator==(const SessionDeleted &) const = default;
        };
        std::variant<Present, BackgroundPassInFlight, NoBundle, SessionDeleted> value;

        static Decision present(SessionSpeakerBundle bundle) { return {Present{std::move(bundle)}}; }
        static Decision backgroundPassInFlight() { return {BackgroundPassInFlight{}}; }
        static Decision noBundle() { return {NoBundle{}}; }
        static Decision sessionDeleted() { return {SessionDeleted{}}; }

        const SessionSpeakerBundle *bundle() const
        {
            const auto *present = std::get_if<Present>(&value);
            return present ? &present->bundle : nullptr;
        }
        bool isBackgroundPassInFlight() const { return std::holds_alternative<BackgroundPassInFlight>(value); }
        bool operator==(const Decision &) const = default;
    };

    PendingSpeakerConfirmationStore() = default;
    ~PendingSpeakerConfirmationStore();
    PendingSpeakerConfirmationStore(const PendingSpeakerConfirmationStore &) = delete;
    PendingSpeakerConfirmationStore &operator=(const PendingSpeakerConfirmationStore &) = delete;

    // Keeps the bundle as its session's pending confirmation (replacing an earlier one) and
    // ends the session's background pass. Ignored for a tombstoned session.
    void store(SessionSpeakerBundle bundle);
    // Forgets the session's bundle and ends its background pass.
    void discard(const QString &sessionId);
    // Forgets every bundle and ends every background pass; tombstones stay.
    void discardAll();
    // The session was deleted: its bundle and pass end, and nothing is kept for it again.
    void tombstone(const QString &sessionId);
    // The session's background pass is in flight. Ignored for a tombstoned session.
    void rememberInFlight(const QString &sessionId);

    std::optional<SessionSpeakerBundle> storedBundle(const QString &sessionId) const;
    bool isInFlight(const QString &sessionId) const;
    bool isTombstoned(const QString &sessionId) const;

    // The rules, in this order:
    //   tombstoned                                    -> sessionDeleted
    //   background pass in flight                     -> backgroundPassInFlight
    //   bundle kept and the session awaits the user   -> present(bundle)
    //   bundle kept, session no longer pending        -> noBundle (the kept bundle is stale:
    //                                                    the stored analysis is the truth)
    //   nothing kept                                  -> noBundle
    // `isPendingConfirmation`: whether the pending identification list holds the session.
    Decision decision(const QString &sessionId, bool isPendingConfirmation) const;

    // Returns once the session's background pass is no longer in flight (at once when it is
    // not). Never fails; may be awaited on any thread with an event loop.
    QCoro::Task<> waitForBackgroundPass(QString sessionId);

private:
    using Waiter = std::shared_ptr<QPromise<void>>;
    // With the lock held: clears the mark and hands back its waiters to release.
    std::vector<Waiter> endPassLocked(const QString &sessionId);
    static void release(std::vector<Waiter> waiters);

    mutable QMutex m_mutex;
    QHash<QString, SessionSpeakerBundle> m_bundles;
    QSet<QString> m_inFlight;
    QSet<QString> m_tombstones;
    QHash<QString, std::vector<Waiter>> m_waiters;
};

} // namespace orvella::core
