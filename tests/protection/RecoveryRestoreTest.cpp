/*
 * Tests getting a library's master key back from its 24 recovery words, from the splitting of the
 * phrase up to the window's status text. Most tests put a phrase into the editor, click restore
 * and wait on the view's model, because the result arrives through the event loop. Two of them run
 * the real migration service over a temporary library folder; the view tests use a scripted one
 * that can fail or hold a restore on demand. The view works on a pointer to the service, and the
 * real service on a pointer to the key store, so each is declared after what it points to.
 */
#include "core/keys/EnvelopeMigrationService.h"
#include "core/keys/KeyErrors.h"
#include "core/keys/LibraryKeyEnvelope.h"
#include "core/keys/MasterKeyStore.h"
#include "core/keys/RecoveryKey.h"
#include "protection/RecoveryRestoreView.h"

#include "support/InMemoryMasterKeyStore.h"
#include "support/ScriptedMigrationService.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

using namespace orvella;
using orvella::test::InMemoryMasterKeyStore;
using orvella::test::ScriptedMigrationService;

namespace {

// 32 bytes (64 hex digits), which the recovery key spells as 24 words. The two keys must differ:
// the second stands for another library's key or for one already in the keyring.
const QByteArray kKey = QByteArray::fromHex("68a79eaca2324873eacc50cb9c6eca8cc68ea5d936f98787c60c7ebc74e6ce7c");
const QByteArray kOtherKey = QByteArray::fromHex("9f6a2878b2520799a44ef18bc7df394e7061a224d2c33cd015b157d746869863");

QString phraseOf(const QByteArray &key) { return core::RecoveryKey::wordsForKey(key).join(QLatin1Char(' ')); }

// Reads the accessible name and not the label's text, so the checks cover what a screen reader is
// told.
QString statusText(RecoveryRestoreView &view)
{
    return view.findChild<QWidget *>(QStringLiteral("recovery-restore-status"))->accessibleName();
}

} // namespace

TEST(RecoveryRestoreWordsTest, PhraseIsLoweredAndSplitAtAnyWhiteSpace)
{
    struct Case
    {
        QString phrase;
        QStringList words;
    };
    // Runs of blanks and blanks at the ends give no empty words, and U+2028, U+0085 and U+00A0
    // split like a space. Punctuation does not split, so "alpha,beta" stays one word. Lowering
    // reaches beyond ASCII, and a blank phrase gives an empty list.
    const Case cases[] = {
        {QStringLiteral("alpha beta"), {QStringLiteral("alpha"), QStringLiteral("beta")}},
        {QStringLiteral("  \tAlpha \n\n  BETA\r\n"), {QStringLiteral("alpha"), QStringLiteral("beta")}},
        {QStringLiteral("alpha\u2028beta\u0085gamma\u00a0delta"),
         {QStringLiteral("alpha"), QStringLiteral("beta"), QStringLiteral("gamma"), QStringLiteral("delta")}},
        {QStringLiteral("alpha,beta gamma."), {QStringLiteral("alpha,beta"), QStringLiteral("gamma.")}},
        {QStringLiteral("ÉCOLE"), {QStringLiteral("école")}},
        {QStringLiteral(" \n\t "), {}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(RecoveryRestoreModel::wordsFromPhrase(c.phrase), c.words) << c.phrase.toStdString();
}

// Every refusal of the real service reaches the window as its own text, and nothing changes.
TEST(RecoveryRestoreErrorsTest, EachRefusalOfTheServiceShowsItsText)
{
    const QStringList valid = core::RecoveryKey::wordsForKey(kKey);
    // One word of a valid phrase is replaced, so the count stays 24 and the refusal can come from
    // that word alone.
    QStringList unknown = valid;
    unknown[5] = QStringLiteral("notaword");
    // Right count and known words, so that the refusal comes from the checksum.
    QStringList checksum(24, QStringLiteral("abandon"));

    struct Case
    {
        const char *name;
        QString phrase;
        std::optional<QByteArray> keyring; // what the keyring holds
        std::optional<QByteArray> library; // the key the library's envelope was made with
        bool locked;
        QString expected;
    };
    // The first four rows fail on the words themselves. The last three use a valid phrase and fail
    // on the surroundings: an envelope made with another key, a different key in the keyring with
    // no envelope to test the new one against, and a locked keyring.
    const Case cases[] = {
        {"23 words", QStringList(valid.mid(0, 23)).join(QLatin1Char(' ')), {}, {}, false,
         QStringLiteral("A recovery key has exactly 24 words.")},
        {"25 words", (valid + QStringList{QStringLiteral("abandon")}).join(QLatin1Char(' ')), {}, {}, false,
         QStringLiteral("A recovery key has exactly 24 words.")},
        {"unknown word", unknown.join(QLatin1Char(' ')), {}, {}, false,
         QStringLiteral("One or more words are not recognized. Check your recovery key.")},
        {"checksum", checksum.join(QLatin1Char(' ')), {}, {}, false,
         QStringLiteral("That combination of words is not a valid recovery key.")},
        {"other library", phraseOf(kKey), {}, kOtherKey, false,
         QStringLiteral("This recovery key does not match this library.")},
        {"unprovable replacement", phraseOf(kKey), kOtherKey, {}, false,
         QStringLiteral("This computer already has a key, but no library data can verify a replacement. Nothing changed.")},
        {"locked keyring", phraseOf(kKey), {}, {}, true,
         QStringLiteral("The recovery key could not be restored. Nothing changed.")},
    };
    for (const Case &c : cases) {
        // A new folder for each row, so that an envelope written for one row cannot decide the
        // next.
        QTemporaryDir data;
        if (c.library)
            core::LibraryKeyEnvelope::write(data.path(), *c.library);
        InMemoryMasterKeyStore keys(c.keyring);
        keys.locked = c.locked;
        core::EnvelopeMigrationService service(&keys, data.path());
        int restoredCalls = 0;
        RecoveryRestoreView view(&service, [&] { ++restoredCalls; });
        auto *editor = view.findChild<QPlainTextEdit *>(QStringLiteral("recovery-phrase-editor"));
        editor->setPlainText(c.phrase);
        view.findChild<QPushButton *>(QStringLiteral("recovery-restore-button"))->click();
        // An assertion, since without an error the status line still holds an earlier text and the
        // checks below would mislead.
        ASSERT_TRUE(QTest::qWaitFor([&] { return view.model()->errorMessage().has_value(); }, 3000)) << c.name;
        EXPECT_EQ(statusText(view), c.expected) << c.name;
        EXPECT_EQ(editor->toPlainText(), c.phrase) << c.name << ": the words stay for correction";
        EXPECT_EQ(restoredCalls, 0) << c.name;
        keys.locked = false;
        // An empty keyring must still be empty and a filled one must hold its old key, so both a
        // stray write and a deletion would show here.
        EXPECT_EQ(keys.keyringContent(), c.keyring) << c.name << ": the stored key changed";
        // The refusal never quotes what was typed.
        EXPECT_FALSE(statusText(view).contains(QStringLiteral("notaword"))) << c.name;
    }
}

TEST(RecoveryRestoreViewTest, RestoreIsOfferedOnlyForAVisiblePhraseAndTheEditorTakesFocus)
{
    ScriptedMigrationService service;
    RecoveryRestoreView view(&service, [] {});
    // The view has to be on screen here, because a hidden widget does not get the keyboard focus.
    view.resize(500, 400);
    view.show();
    auto *editor = view.findChild<QPlainTextEdit *>(QStringLiteral("recovery-phrase-editor"));
    auto *restore = view.findChild<QPushButton *>(QStringLiteral("recovery-restore-button"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return editor->hasFocus(); }, 2000));
    EXPECT_EQ(statusText(view), QStringLiteral("Nothing changes until the recovery key is verified."));
    // The blank phrases with characters in them show that the button follows the visible text, not
    // the length.
    for (const QString &blank : {QString(), QStringLiteral("   "), QStringLiteral("\n\t \r\n")}) {
        editor->setPlainText(blank);
        EXPECT_FALSE(restore->isEnabled()) << blank.toStdString();
    }
    QTest::keyClicks(editor, QStringLiteral("word"));
    EXPECT_TRUE(restore->isEnabled());
}

TEST(RecoveryRestoreViewTest, OneRestoreAtATimeAndSuccessClearsThePhraseAndCallsBackOnce)
{
    ScriptedMigrationService service;
    int restoredCalls = 0;
    RecoveryRestoreView view(&service, [&] { ++restoredCalls; });
    auto *editor = view.findChild<QPlainTextEdit *>(QStringLiteral("recovery-phrase-editor"));
    auto *restore = view.findChild<QPushButton *>(QStringLiteral("recovery-restore-button"));

    // A failure first, then a success replaces the red line by the green one.
    service.failRestore = std::make_exception_ptr(core::RecoveryKeyError::checksumMismatch());
    // The capitals and the double space are there for the check on the received words below. The
    // phrase is set once: the second attempt relies on the failure having left it in place.
    editor->setPlainText(QStringLiteral("First  Second"));
    restore->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.model()->errorMessage().has_value(); }, 3000));
    service.failRestore = nullptr;

    // Keeps the second restore pending until release(), which gives the test time to ask for
    // further ones.
    service.holdRestore = true;
    restore->click();
    EXPECT_FALSE(restore->isEnabled()) << "a running restore offers no second one";
    // Goes past the disabled button, so the model itself has to refuse a second run.
    view.model()->restore();
    restore->click();
    service.release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return view.model()->restored(); }, 3000));

    // The failed attempt and the held one; a request let through in between would add a third.
    EXPECT_EQ(service.restoredWords.size(), 2);
    EXPECT_EQ(service.restoredWords.last(), (QStringList{QStringLiteral("first"), QStringLiteral("second")}));
    EXPECT_EQ(restoredCalls, 1);
    EXPECT_FALSE(view.model()->errorMessage());
    EXPECT_EQ(statusText(view), QStringLiteral("Recovery key accepted. Your library is unlocked."));
    EXPECT_TRUE(editor->toPlainText().isEmpty());
    EXPECT_TRUE(view.model()->phrase().isEmpty());
    EXPECT_FALSE(restore->isEnabled());
}

// The way back in on a computer whose keyring lost the key: the real keyring of the test
// session, an encrypted library made with the key, and the 24 words.
TEST(RecoveryRestoreKeyringTest, RestoringFromTheWordsOnAnEmptyKeyringOpensTheLibrary)
{
    QTemporaryDir data;
    core::LibraryKeyEnvelope::write(data.path(), kKey);
    // A random name keeps the test's entry apart from those of other runs and from a key the user
    // may have.
    core::MasterKeyStore keys(QStringLiteral("com.orvella.app.qa.test.%1").arg(QUuid::createUuid().toString(QUuid::WithoutBraces)));
    core::EnvelopeMigrationService service(&keys, data.path());
    // The starting point has to be a library waiting for its key; otherwise a restore would prove
    // nothing.
    ASSERT_EQ(QCoro::waitFor(service.bootstrapDecision(false)), core::FreshRecoveryBootstrapDecision::masterKeyWaitRequired);

    int restoredCalls = 0;
    {
        RecoveryRestoreView view(&service, [&] { ++restoredCalls; });
        // Capitals, line breaks and leading blanks, as in a phrase pasted from a note; the same
        // key must come out.
        view.findChild<QPlainTextEdit *>(QStringLiteral("recovery-phrase-editor"))
            ->setPlainText(QStringLiteral("  ") + phraseOf(kKey).toUpper().replace(QLatin1Char(' '), QStringLiteral("\n")));
        view.findChild<QPushButton *>(QStringLiteral("recovery-restore-button"))->click();
        // Waits for either outcome, so that a refusal ends the test at once with its text and not
        // after ten seconds.
        ASSERT_TRUE(QTest::qWaitFor([&] { return view.model()->restored() || view.model()->errorMessage(); }, 10000));
        ASSERT_FALSE(view.model()->errorMessage()) << view.model()->errorMessage()->toStdString();
    }
    EXPECT_EQ(restoredCalls, 1);
    EXPECT_EQ(QCoro::waitFor(keys.readMasterKey()), kKey);
    EXPECT_EQ(QCoro::waitFor(service.bootstrapDecision(true)), core::FreshRecoveryBootstrapDecision::libraryReady);
    QCoro::waitFor(service.requireMasterKeyPossession());
    // The entry lies in the session's keyring and not in the temporary folder, so it has to be
    // removed by hand.
    QCoro::waitFor(keys.deleteMasterKey());
}
