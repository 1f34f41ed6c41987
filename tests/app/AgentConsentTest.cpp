// The question whether an agent may go ahead: its decision rule for recordings, and the alert
// itself, shown for real (offscreen) by the application's dialog presenter and by the
// scripted one, on a virtual clock.
#include "AppStateRecordingFixture.h"
#include "support/ScriptedDialogPresenter.h"
#include "support/TestSession.h"
#include "support/VirtualClock.h"

#include "app/AgentConsent.h"
#include "platform/WidgetDialogPresenter.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

using namespace orvella;
using orvella::test::launch;
using orvella::test::settle;
using orvella::test::waitUntil;

namespace {

const core::MeetingContext kMeeting{QStringLiteral("us.zoom.xos:call-1")};

TEST(AgentConsentTest, AnAgentsStopDependsOnWhoseRecordingItIsAndTheAgentsLevel)
{
    using Level = core::MCPClientAccessLevel;
    struct Case
    {
        MeetingRecordingOwner owner;
        Level level;
        AgentStopDecision decision;
    };
    const QList<Case> cases{
        {MeetingRecordingOwner::none(), Level::disabled, AgentStopDecision::stop},
        {MeetingRecordingOwner::mcp(), Level::disabled, AgentStopDecision::stop},
        {MeetingRecordingOwner::manual(), Level::disabled, AgentStopDecision::refuse},
        {MeetingRecordingOwner::detector(kMeeting), Level::disabled, AgentStopDecision::refuse},
        {MeetingRecordingOwner::none(), Level::enabled, AgentStopDecision::stop},
        {MeetingRecordingOwner::mcp(), Level::enabled, AgentStopDecision::stop},
        {MeetingRecordingOwner::manual(), Level::enabled, AgentStopDecision::askUser},
        {MeetingRecordingOwner::detector(kMeeting), Level::enabled, AgentStopDecision::askUser},
        {MeetingRecordingOwner::mcp(), Level::trusted, AgentStopDecision::stop},
        {MeetingRecordingOwner::manual(), Level::trusted, AgentStopDecision::stop},
        {MeetingRecordingOwner::detector(kMeeting), Level::trusted, AgentStopDecision::stop},
    };
    for (const Case &c : cases)
        EXPECT_EQ(agentStopDecision(c.owner, c.level), c.decision)
            << c.owner.debugDescription().toStdString() << " at " << core::mcpClientAccessLevelRawValue(c.level).toStdString();
}

struct Asked
{
    bool done = false;
    AgentConsentPrompt::Answer answer = AgentConsentPrompt::Answer::declined;
};

std::shared_ptr<Asked> ask(AgentConsentPrompt &prompt, const QString &message = QStringLiteral("“Helper” wants to delete “Budget”."))
{
    auto asked = std::make_shared<Asked>();
    [](AgentConsentPrompt *prompt, QString message, std::shared_ptr<Asked> asked) -> QCoro::Task<> {
        auto asking = prompt->ask(message, QStringLiteral("It is deleted for good."));
        asked->answer = co_await std::move(asking);
        asked->done = true;
    }(&prompt, message, asked);
    return asked;
}

QMessageBox *openQuestion()
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        auto *box = qobject_cast<QMessageBox *>(widget);
        if (box && box->objectName() == QLatin1String("alert") && box->isVisible())
            return box;
    }
    return nullptr;
}

TEST(AgentConsentTest, TheScriptedAnswersMapToAllowedDeclinedAndUnanswered)
{
    VirtualClock clock;
    ScriptedDialogPresenter dialogs;
    AgentConsentPrompt prompt(clock);
    using Answer = AgentConsentPrompt::Answer;
    struct Case
    {
        int button;
        Answer answer;
    };
    for (const Case &c : {Case{1, Answer::allowed}, Case{0, Answer::declined}, Case{-1, Answer::declined}}) {
        prompt.setDialogPresenter(&dialogs);
        dialogs.answerAlert(c.button);
        auto asked = ask(prompt);
        ASSERT_TRUE(waitUntil([&] { return asked->done; }));
        EXPECT_EQ(asked->answer, c.answer) << c.button;
    }
    // Without a way to ask, nothing is allowed.
    prompt.setDialogPresenter(nullptr);
    auto unasked = ask(prompt);
    ASSERT_TRUE(waitUntil([&] { return unasked->done; }));
    EXPECT_EQ(unasked->answer, Answer::unanswered);
    EXPECT_EQ(dialogs.calls().size(), 3);
}

// The application's own dialog: "Don't Allow" is the default, "Allow" allows, and a question
// left for a minute closes by itself and declines.
TEST(AgentConsentTest, TheApplicationsAlertAllowsOnlyOnAllowAndClosesItselfAfterAMinute)
{
    VirtualClock clock;
    WidgetDialogPresenter dialogs;
    AgentConsentPrompt prompt(clock);
    prompt.setDialogPresenter(&dialogs);

    auto allowed = ask(prompt);
    QMessageBox *box = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (box = openQuestion()) != nullptr; }));
    EXPECT_EQ(box->text(), QStringLiteral("“Helper” wants to delete “Budget”."));
    EXPECT_EQ(box->informativeText(), QStringLiteral("It is deleted for good."));
    ASSERT_TRUE(box->defaultButton());
    EXPECT_EQ(box->defaultButton()->text(), QStringLiteral("Don't Allow"));
    auto *allow = box->findChild<QPushButton *>(QStringLiteral("alertButton1"));
    ASSERT_TRUE(allow);
    EXPECT_EQ(allow->text(), QStringLiteral("Allow"));
    allow->click();
    ASSERT_TRUE(waitUntil([&] { return allowed->done; }));
    EXPECT_EQ(allowed->answer, AgentConsentPrompt::Answer::allowed);

    auto declined = ask(prompt);
    ASSERT_TRUE(waitUntil([&] { return (box = openQuestion()) != nullptr; }));
    box->defaultButton()->click();
    ASSERT_TRUE(waitUntil([&] { return declined->done; }));
    EXPECT_EQ(declined->answer, AgentConsentPrompt::Answer::declined);

    auto closed = ask(prompt);
    ASSERT_TRUE(waitUntil([&] { return (box = openQuestion()) != nullptr; }));
    box->reject();
    ASSERT_TRUE(waitUntil([&] { return closed->done; }));
    EXPECT_EQ(closed->answer, AgentConsentPrompt::Answer::declined);

    auto unanswered = ask(prompt);
    ASSERT_TRUE(waitUntil([&] { return openQuestion() != nullptr; }));
    clock.advance(AgentConsentPrompt::kTimeout - std::chrono::seconds(1));
    settle();
    EXPECT_FALSE(unanswered->done);
    EXPECT_TRUE(openQuestion());
    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(waitUntil([&] { return unanswered->done; }));
    EXPECT_EQ(unanswered->answer, AgentConsentPrompt::Answer::unanswered);
    EXPECT_TRUE(waitUntil([&] { return openQuestion() == nullptr; })) << "the question is gone once it stopped waiting";
}

} // namespace
