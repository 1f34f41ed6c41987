#include "menubar/SupportBundleCommands.h"
#include "menubar/SupportDiagnosticsEmail.h"

#include "support/AwaitTask.h"
#include "support/ScriptedDialogPresenter.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QFile>
#include <QTemporaryDir>

#include <sodium.h>

using namespace orvella;
using DialogKind = ScriptedDialogPresenter::Kind;

TEST(SupportDiagnosticsEmailTest, LinkEncodesOnlyOutsideTheUnreservedCharacters)
{
    // The colon and the spaces are encoded, while the unreserved characters - . _ ~ stay as they
    // are. Each \n in the body becomes a carriage return and line feed, so the empty line turns
    // into %0D%0A%0D%0A.
    const auto url = SupportDiagnosticsEmail::draftURL(QStringLiteral("Orvella diagnostics"),
                                                       QStringLiteral("What happened:\n\nSteps: a-b.c_d~e"),
                                                       QStringLiteral("help@orvella.test"));
    ASSERT_TRUE(url);
    EXPECT_EQ(url->toEncoded(), QByteArray("mailto:help@orvella.test?subject=Orvella%20diagnostics"
                                           "&body=What%20happened%3A%0D%0A%0D%0ASteps%3A%20a-b.c_d~e"));

    struct Case { const char *text; const char *encoded; };
    // A raw & or = would be read as part of the query's structure, and a raw % as the start of an
    // escape, so each is encoded. Encoding works on UTF-8 bytes, which is why the single character
    // ü gives two escapes, %C3%BC.
    for (const Case c : {Case{"a b", "a%20b"}, Case{"x:y", "x%3Ay"}, Case{"AZaz09-._~", "AZaz09-._~"},
                         Case{"100%&=?", "100%25%26%3D%3F"}, Case{"ü", "%C3%BC"}, Case{"/#+", "%2F%23%2B"}})
        EXPECT_EQ(SupportDiagnosticsEmail::percentEncodeUnreserved(QString::fromUtf8(c.text)), QByteArray(c.encoded)) << c.text;

    // Every kind of line break gives the same link.
    const auto lf = SupportDiagnosticsEmail::draftURL(QStringLiteral("s"), QStringLiteral("a\nb\n"));
    // A \r\n pair has to count as one break and a lone \r as one too, even when both occur in the
    // same text. Replacing \r and \n separately would double the breaks of the second body.
    for (const QString &body : {QStringLiteral("a\rb\r"), QStringLiteral("a\r\nb\r\n"), QStringLiteral("a\r\nb\r")}) {
        const auto other = SupportDiagnosticsEmail::draftURL(QStringLiteral("s"), body);
        ASSERT_TRUE(lf && other);
        EXPECT_EQ(other->toEncoded(), lf->toEncoded());
    }
    // The comparisons above only show that the links agree; this fixes what they agree on.
    EXPECT_TRUE(lf->toEncoded().endsWith("&body=a%0D%0Ab%0D%0A"));
}

namespace {

// Holds everything the commands act upon. The platform made by make() points into this object, so
// the commands must not outlive it; the tests keep them in local variables.
class SupportBundleCommandsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        // Has to come before the key pair is made. It returns 0 the first time and 1 when the
        // library is already initialised, so the setup of later tests passes as well.
        ASSERT_GE(sodium_init(), 0);
        // Both buffers get their full size first, because crypto_box_keypair writes raw bytes into
        // them.
        publicKey.resize(crypto_box_PUBLICKEYBYTES);
        secretKey.resize(crypto_box_SECRETKEYBYTES);
        crypto_box_keypair(reinterpret_cast<unsigned char *>(publicKey.data()),
                           reinterpret_cast<unsigned char *>(secretKey.data()));
        destination = folder.filePath(QStringLiteral("chosen/Orvella-diagnostics.pgp"));
        // The folder must exist for a save to succeed; the failing write further down relies on a
        // folder that was never created.
        QDir(folder.path()).mkpath(QStringLiteral("chosen"));
    }

    // Builds the commands around the given public key. An empty key stands for a build without the
    // support key.
    std::unique_ptr<SupportBundleCommands> make(QByteArray key)
    {
        SupportBundleCommands::Platform platform;
        platform.dialogs = &dialogs;
        platform.revealInFileManager = [this](const QString &path) { revealed.append(path); };
        platform.openUrl = [this](const QUrl &url) {
            opened.append(url);
            // Read when a link is opened, not when the platform is built, so a test may change it
            // after calling make().
            return mailHandlerWorks;
        };
        platform.makeExporter = [key] { return std::make_unique<core::SupportBundleExporter>(key); };
        platform.diagnostics = &diagnostics;
        platform.supportEmail = QStringLiteral("help@orvella.test");
        platform.saveFolder = folder.path();
        // The lambda captures nothing, so the coroutine does not depend on the lambda object
        // staying alive while it runs.
        platform.securityHistoryStatus = []() -> QCoro::Task<QString> { co_return QStringLiteral("readable, 3 recent events"); };
        return std::make_unique<SupportBundleCommands>(platform);
    }

    // Skips the file's leading magic by its length and opens the rest as a libsodium sealed box.
    // This succeeds only if the content is intact and was sealed for this test's public key.
    bool opensWithSupportKey(const QString &path) const
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return false;
        const QByteArray sealed = file.readAll().mid(core::SupportBundleExporter::fileMagic().size());
        // A sealed box is always crypto_box_SEALBYTES longer than its plain text. Anything shorter
        // cannot be one and would give the buffer below a negative size.
        if (sealed.size() < qsizetype(crypto_box_SEALBYTES))
            return false;
        QByteArray plain(sealed.size() - qsizetype(crypto_box_SEALBYTES), Qt::Uninitialized);
        return crypto_box_seal_open(reinterpret_cast<unsigned char *>(plain.data()),
                                    reinterpret_cast<const unsigned char *>(sealed.constData()), quint64(sealed.size()),
                                    reinterpret_cast<const unsigned char *>(publicKey.constData()),
                                    reinterpret_cast<const unsigned char *>(secretKey.constData()))
               == 0;
    }

    QTemporaryDir folder;
    QByteArray publicKey;
    QByteArray secretKey;
    QString destination;
    // Declared before the diagnostics, which are initialised from it.
    DiagnosticsRecorder recorder;
    core::SupportDiagnostics diagnostics{recorder};
    ScriptedDialogPresenter dialogs;
    QStringList revealed;
    QList<QUrl> opened;
    bool mailHandlerWorks = true;
};

} // namespace

TEST_F(SupportBundleCommandsTest, SubmitSavesRevealsAndOpensTheDraft)
{
    auto commands = make(publicKey);
    // An alert is answered with the index of a choice: 0 is "Export" and 1 is "Cancel", in the
    // order checked below.
    dialogs.answerAlert(0);
    dialogs.answerFile(destination);
    orvella::test::awaitTask(commands->presentExport(true));
    // The text returned by the platform's coroutine has to have reached the diagnostics by the
    // time the flow ends.
    EXPECT_EQ(diagnostics.snapshot().securityHistoryStatus, QStringLiteral("readable, 3 recent events"));

    ASSERT_EQ(dialogs.calls().size(), 2);
    const auto &confirmation = dialogs.calls().at(0);
    EXPECT_EQ(confirmation.title, QStringLiteral("Submit Diagnostics…"));
    // Submitting adds a paragraph about the mail draft to the shared confirmation text; a plain
    // export shows that text alone.
    EXPECT_TRUE(confirmation.text.startsWith(SupportBundleCommands::confirmationText() + QStringLiteral("\n\n")));
    EXPECT_TRUE(confirmation.text.contains(QStringLiteral("a draft to help@orvella.test. Attach the encrypted file")));
    EXPECT_EQ(confirmation.choices, (QStringList{QStringLiteral("Export"), QStringLiteral("Cancel")}));
    const auto &panel = dialogs.calls().at(1);
    EXPECT_EQ(panel.kind, DialogKind::saveFile);
    EXPECT_EQ(panel.title, QStringLiteral("Export Diagnostics…"));
    // Only the end is compared, since the folder part of the suggested path is temporary and
    // differs on every run.
    EXPECT_TRUE(panel.text.endsWith(QStringLiteral("/Orvella-diagnostics.pgp")));

    EXPECT_TRUE(opensWithSupportKey(destination));
    EXPECT_EQ(revealed, QStringList{destination});
    ASSERT_EQ(opened.size(), 1);
    EXPECT_TRUE(opened.first().toEncoded().startsWith("mailto:help@orvella.test?subject=Orvella%20diagnostics&body=What%20happened%3A%0D%0A"));
    EXPECT_FALSE(commands->isExporting());
    EXPECT_TRUE(commands->submitAction()->isEnabled());
}

TEST_F(SupportBundleCommandsTest, WhenNoMailHandlerTakesTheLinkTheFileStaysAndTheUserIsTold)
{
    auto commands = make(publicKey);
    mailHandlerWorks = false;
    dialogs.answerAlert(0);
    dialogs.answerFile(destination);
    // Dismisses the message that appears after the link was refused, the third dialog of this
    // flow.
    dialogs.answerAlert(0);
    orvella::test::awaitTask(commands->presentExport(true));

    ASSERT_EQ(dialogs.calls().size(), 3);
    EXPECT_EQ(dialogs.calls().at(2).title, QStringLiteral("Could Not Open Email"));
    EXPECT_TRUE(dialogs.calls().at(2).text.endsWith(QStringLiteral("Attach it to an email to help@orvella.test.")));
    // The file is written and revealed in spite of the failed link, so the user can attach it by
    // hand.
    EXPECT_TRUE(opensWithSupportKey(destination));
    EXPECT_EQ(revealed, QStringList{destination});
}

TEST_F(SupportBundleCommandsTest, ExportStopsAtEachRefusalWithoutWritingAndEndsTheFlow)
{
    auto commands = make(publicKey);
    // Declined confirmation, then a cancelled panel.
    dialogs.answerAlert(1);
    // Declining the confirmation ends the flow before the panel, so the confirmation is still the
    // last dialog.
    orvella::test::awaitTask(commands->presentExport(false));
    EXPECT_EQ(dialogs.calls().last().title, QStringLiteral("Export Diagnostics…"));
    EXPECT_EQ(dialogs.calls().last().text, SupportBundleCommands::confirmationText());
    dialogs.answerAlert(0);
    dialogs.answerFile(std::nullopt);
    orvella::test::awaitTask(commands->presentExport(false));
    // One dialog from the declined run and two from the run with the cancelled panel.
    EXPECT_EQ(dialogs.calls().size(), 3);
    EXPECT_FALSE(QFile::exists(destination));
    EXPECT_TRUE(revealed.isEmpty());
    EXPECT_TRUE(opened.isEmpty());
    EXPECT_FALSE(commands->isExporting());

    // A plain export reveals the file and prepares no mail.
    dialogs.answerAlert(0);
    // The same object is used a third time, which shows that neither refusal left the flow
    // blocked.
    dialogs.answerFile(destination);
    orvella::test::awaitTask(commands->presentExport(false));
    EXPECT_TRUE(opensWithSupportKey(destination));
    EXPECT_EQ(revealed, QStringList{destination});
    EXPECT_TRUE(opened.isEmpty());
}

TEST_F(SupportBundleCommandsTest, AFailedWriteShowsTheFailureAndLogsOnlyAFixedLine)
{
    auto commands = make(publicKey);
    // The missing folder makes the write fail. The recognisable file name is there so that the log
    // checks below would catch a path finding its way into the message.
    const QString unwritable = folder.filePath(QStringLiteral("no-such-folder/secret-name.pgp"));
    dialogs.answerAlert(0);
    dialogs.answerFile(unwritable);
    dialogs.answerAlert(0);
    // This recorder is shared by the whole process, unlike the fixture's own, and may already hold
    // lines from other tests. Only the growth by one is therefore compared.
    const int before = int(DiagnosticsRecorder::shared().entries(QStringLiteral("SupportBundle")).size());
    orvella::test::awaitTask(commands->presentExport(true));

    EXPECT_EQ(dialogs.calls().last().title, QStringLiteral("Could Not Export Diagnostics"));
    EXPECT_EQ(dialogs.calls().last().text, QStringLiteral("The encrypted diagnostics file could not be saved. Please try again."));
    EXPECT_TRUE(revealed.isEmpty());
    EXPECT_TRUE(opened.isEmpty());
    const auto lines = DiagnosticsRecorder::shared().entries(QStringLiteral("SupportBundle"));
    ASSERT_EQ(lines.size(), before + 1);
    // Compared as a whole, so nothing about the file or the cause can be appended unnoticed.
    EXPECT_EQ(lines.last().message, QStringLiteral("Support bundle export failed"));
    EXPECT_EQ(lines.last().subsystem, QStringLiteral("com.orvella.app"));
    EXPECT_FALSE(commands->isExporting());
}

TEST_F(SupportBundleCommandsTest, ABuildWithoutTheSupportKeySaysTheExportIsUnavailable)
{
    // A menu shows no reason for a grey item: a build without the key does not offer them; one
    // with the key does. Reached anyway, the export says why.
    const auto withKey = make(publicKey);
    for (const QAction *item : {withKey->submitAction(), withKey->exportAction()})
        EXPECT_TRUE(item->isVisible()) << item->objectName().toStdString();
    auto commands = make(QByteArray());
    for (const QAction *item : {commands->submitAction(), commands->exportAction()})
        EXPECT_FALSE(item->isVisible()) << item->objectName().toStdString();
    // This answers the message about the missing feature. With no key no confirmation comes first,
    // so it is the only dialog.
    dialogs.answerAlert(0);
    orvella::test::awaitTask(commands->presentExport(false));
    ASSERT_EQ(dialogs.calls().size(), 1);
    EXPECT_EQ(dialogs.calls().first().text, QStringLiteral("Encrypted diagnostics are not available in this build."));
    EXPECT_FALSE(commands->isExporting());
}

TEST_F(SupportBundleCommandsTest, ASecondFlowWhileOneRunsReturnsAtOnce)
{
    auto commands = make(publicKey);
    // Only one answer is queued, and it declines the outer flow. The inner call must finish
    // without asking for another.
    dialogs.answerAlert(1);
    QList<bool> exporting;
    // The handler runs while the first flow is starting, which is the moment to try a second one
    // from inside it.
    QObject::connect(commands.get(), &SupportBundleCommands::isExportingChanged, [&](bool on) {
        exporting.append(on);
        if (on) {
            // Chosen again while the first flow runs: both items are off and a call does nothing.
            EXPECT_FALSE(commands->exportAction()->isEnabled());
            EXPECT_FALSE(commands->submitAction()->isEnabled());
            orvella::test::awaitTask(commands->presentExport(false));
        }
    });
    orvella::test::awaitTask(commands->presentExport(false));
    // The refused inner call must not signal either: with a flow of its own it would add a second
    // true and false to the list.
    EXPECT_EQ(exporting, (QList<bool>{true, false}));
    EXPECT_EQ(dialogs.calls().size(), 1);
    EXPECT_TRUE(commands->exportAction()->isEnabled());
}
