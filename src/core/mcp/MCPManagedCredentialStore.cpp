/*
 * Keeps agent credentials in the keyring as one item per profile plus a list that gives the
 * profiles and their order. Saving writes the item and then the list, deleting removes the item
 * and then the list entry, and reading needs both to agree. The keyring calls are awaited, so the
 * read-change-write of the list runs under a process-wide coroutine lock that queues its waiters.
 * Keyring errors leave as MCPManagedCredentialError with the original attached.
 */
#include "core/mcp/MCPManagedCredentialStore.h"

#include "core/keys/KeychainStorage.h"
#include "platform/AppRuntimeIdentity.h"

#include <QAbstractEventDispatcher>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QPointer>

#include <coroutine>
#include <deque>

namespace orvella::core {

namespace {

using namespace MCPManagedCredentialItems;

QString idText(const QUuid &id) { return id.toString(QUuid::WithoutBraces).toLower(); }

MCPManagedCredentialError gone()
{
    return MCPManagedCredentialError(QStringLiteral("The agent's credentials are no longer in the keyring."));
}

// `what` is a participle that completes the sentence: "saved" gives "The agent credentials could
// not be saved."
MCPManagedCredentialError keyringFailure(const char *what, const KeychainStorageError &error)
{
    return MCPManagedCredentialError(QStringLiteral("The agent credentials could not be %1.").arg(QLatin1String(what)),
                                     std::make_shared<KeychainStorageError>(error));
}

// The profile list is read, changed and written back across keyring calls that suspend. Every
// store object of the process takes this one lock around that, so two saves (or a save and a
// delete) from two store objects never write lists that each miss the other's change. The lock
// is handed to waiters in their order, each resumed on its own thread's event loop.
class ProfileListLock
{
public:
    static ProfileListLock &instance()
    {
        static ProfileListLock lock;
        return lock;
    }

    struct Acquisition
    {
        ProfileListLock &lock;
        // Never ready, so that testing and taking m_held happen in one step under the mutex in
        // await_suspend().
        bool await_ready() const noexcept { return false; }
        bool await_suspend(std::coroutine_handle<> waiter)
        {
            QMutexLocker guard(&lock.m_mutex);
            if (!lock.m_held) {
                lock.m_held = true;
                // False means no suspension: the caller goes on at once as the holder.
                return false;
            }
            // The dispatcher has to be noted here, on the waiter's own thread, because release()
            // runs on the thread of the holder.
            lock.m_waiters.push_back({QPointer<QObject>(QAbstractEventDispatcher::instance()), waiter});
            return true;
        }
        void await_resume() const noexcept {}
    };

    // Releases the lock when the holder's coroutine leaves the scope, by return or by error.
    class Held
    {
    public:
        Held() = default;
        Held(const Held &) = delete;
        Held &operator=(const Held &) = delete;
        ~Held() { ProfileListLock::instance().release(); }
    };

    // Not recursive: a holder that awaited save() or deleteProfile() would wait for itself.
    // readList() and writeList() take no lock, so a holder can use them.
    Acquisition acquire() { return Acquisition{*this}; }

private:
    void release()
    {
        QMutexLocker guard(&m_mutex);
        // m_held stays true during a hand-over, so no newcomer slips in. With A holding and B and
        // C waiting, A's release queues B; a D that arrives before B resumes lines up behind C.
        // The queued call also keeps the waiter from running inside this function, where m_mutex
        // is still locked.
        while (!m_waiters.empty()) {
            const QPointer<QObject> dispatcher = m_waiters.front().first;
            const std::coroutine_handle<> waiter = m_waiters.front().second;
            m_waiters.pop_front();
            // The lock passes straight to the next waiter; one whose thread has gone is skipped.
            if (dispatcher && QMetaObject::invokeMethod(dispatcher, [waiter] { waiter.resume(); }, Qt::QueuedConnection))
                return;
        }
        m_held = false;
    }

    QMutex m_mutex;
    bool m_held = false;
    std::deque<std::pair<QPointer<QObject>, std::coroutine_handle<>>> m_waiters;
};

} // namespace

// Writing, reading and removing an item all build its key here, so a change to the form of the id
// would leave stored items out of reach.
QString MCPManagedCredentialStore::profileKey(const QUuid &profileID)
{
    return QStringLiteral("agent-setup-profile.") + idText(profileID);
}

MCPManagedCredentialStore::MCPManagedCredentialStore(const AppRuntimeIdentity &runtimeIdentity)
    : m_keychain(std::make_shared<KeychainStorage>(runtimeIdentity.mcpKeychainService))
{
}

MCPManagedCredentialStore::MCPManagedCredentialStore(std::shared_ptr<KeychainStoring> keychain)
    : m_keychain(std::move(keychain))
{
}

QCoro::Task<QList<MCPManagedCredentialProfile>> MCPManagedCredentialStore::readList()
{
    std::optional<QByteArray> stored;
    try {
        auto reading = m_keychain->read(profileListKey());
        stored = co_await std::move(reading);
    } catch (const KeychainStorageError &error) {
        throw keyringFailure("read", error);
    }
    // No list item yet means no profiles, which is not an error; a list that exists but is damaged
    // throws from decodeProfileList().
    if (!stored)
        co_return QList<MCPManagedCredentialProfile>();
    co_return decodeProfileList(*stored);
}

QCoro::Task<> MCPManagedCredentialStore::writeList(QList<MCPManagedCredentialProfile> profiles)
{
    const QByteArray bytes = encodeProfileList(profiles);
    try {
        auto writing = m_keychain->write(profileListKey(), bytes);
        co_await std::move(writing);
    } catch (const KeychainStorageError &error) {
        throw keyringFailure("saved", error);
    }
}

QCoro::Task<QList<MCPManagedCredentialProfile>> MCPManagedCredentialStore::listProfiles()
{
    auto reading = readList();
    co_return co_await std::move(reading);
}

// The arguments are taken by value because the coroutine uses them after suspending, when a
// caller's temporaries may be gone.
QCoro::Task<QUuid> MCPManagedCredentialStore::save(QString token, QString clientID, QString client)
{
    if (token.isEmpty() || clientID.isEmpty() || !isKnownClient(client))
        throw MCPManagedCredentialError(QStringLiteral("An agent credential needs a token, a client and a known agent."));
    co_await ProfileListLock::instance().acquire();
    // Stands right after the acquisition, so that each later exit, a throw included, passes the
    // lock on.
    const ProfileListLock::Held held;
    // The list is read before anything is written: when it is damaged or unreadable, save() fails
    // with no token stored.
    auto reading = readList();
    QList<MCPManagedCredentialProfile> profiles = co_await std::move(reading);

    const MCPManagedCredentialProfile profile{QUuid::createUuid(), clientID, client};
    try {
        auto writing = m_keychain->write(profileKey(profile.id), encodeCredential({profile, token}));
        co_await std::move(writing);
    } catch (const KeychainStorageError &error) {
        throw keyringFailure("saved", error);
    }
    profiles.append(profile);
    // The error is carried out of the handler because C++ does not allow co_await inside a catch
    // block, and the clean-up below has to await.
    std::exception_ptr listFailure;
    try {
        auto listing = writeList(profiles);
        co_await std::move(listing);
    } catch (const MCPManagedCredentialError &) {
        listFailure = std::current_exception();
    }
    if (listFailure) {
        // An item no list names would keep the token in the keyring for good.
        try {
            auto removing = m_keychain->remove(profileKey(profile.id));
            co_await std::move(removing);
        } catch (const KeychainStorageError &) {
        }
        // The caller gets the list error even when removing the item failed too.
        std::rethrow_exception(listFailure);
    }
    const QUuid id = profile.id;
    co_return id;
}

QCoro::Task<MCPManagedCredentialStore::Credential> MCPManagedCredentialStore::credential(QUuid profileID)
{
    // Read without the list lock, so a delete may fall between the two reads; the missing item
    // then ends in gone().
    auto reading = readList();
    const QList<MCPManagedCredentialProfile> profiles = co_await std::move(reading);
    const auto listed = std::find_if(profiles.cbegin(), profiles.cend(),
                                     [&](const MCPManagedCredentialProfile &profile) { return profile.id == profileID; });
    if (listed == profiles.cend())
        throw gone();
    std::optional<QByteArray> stored;
    try {
        auto itemReading = m_keychain->read(profileKey(profileID));
        stored = co_await std::move(itemReading);
    } catch (const KeychainStorageError &error) {
        throw keyringFailure("read", error);
    }
    if (!stored)
        throw gone();
    const std::optional<Credential> readItem = decodeCredential(*stored);
    // The item must repeat the listed profile exactly. One that differs in any field, or does not
    // decode, counts as gone.
    if (!readItem || readItem->profile != *listed)
        throw gone();
    co_return *readItem;
}

QCoro::Task<> MCPManagedCredentialStore::authorizeSession(QUuid profileID)
{
    auto reading = credential(profileID);
    co_await std::move(reading);
}

QCoro::Task<> MCPManagedCredentialStore::deleteProfile(QUuid profileID)
{
    // The item goes first, so a failure after this step leaves a listed profile without a token:
    // credential() reports it as gone, and a repeated delete can still clear the list entry.
    try {
        auto removing = m_keychain->remove(profileKey(profileID));
        co_await std::move(removing);
    } catch (const KeychainStorageError &error) {
        throw keyringFailure("removed", error);
    }
    co_await ProfileListLock::instance().acquire();
    const ProfileListLock::Held held;
    auto reading = readList();
    QList<MCPManagedCredentialProfile> profiles = co_await std::move(reading);
    // Not in the list, so nothing is written back.
    if (profiles.removeIf([&](const MCPManagedCredentialProfile &profile) { return profile.id == profileID; }) == 0)
        co_return;
    auto writing = writeList(profiles);
    co_await std::move(writing);
}

} // namespace orvella::core
