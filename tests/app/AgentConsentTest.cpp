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

// The rule read from the table: a recording that nobody or an agent owns may be stopped even at
// level disabled. One started by hand or by the detector is refused at disabled, put to the user
// at enabled and stopped without a question at trusted.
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

// The outcome of one question, shared between the test and the coroutine that waits for it. The
// answer means something only once done is true: until then it holds its initial value, declined.
struct Asked
{
    bool done = false;
    AgentConsentPrompt::Answer answer = AgentConsentPrompt::Answer::declined;
};

// Starts a question and returns at once, so the test can click, cancel or advance the clock while
// it is open. The prompt is passed by pointer and must outlive the question.
std::shared_ptr<Asked> ask(AgentConsentPrompt &prompt, const QString &message = QStringLiteral("“Helper” wants to delete “Budget”."),
                           const QString &clientId = {}, CancellationToken cancellation = CancellationToken::none())
{
    auto asked = std::make_shared<Asked>();
    // The lambda captures nothing and takes its values as parameters, because a coroutine keeps
    // its parameters in its own frame, while captures would vanish with this temporary lambda at
    // the first suspension. The shared pointer likewise keeps the result alive until the answer is
    // in.
    [](AgentConsentPrompt *prompt, QString message, QString clientId, CancellationToken cancellation,
       std::shared_ptr<Asked> asked) -> QCoro::Task<> {
        auto asking = prompt->ask(message, QStringLiteral("It is deleted for good."), clientId, cancellation);
        asked->answer = co_await std::move(asking);
        // Set after the answer, so that whoever sees done also sees the final answer.
        asked->done = true;
    }(&prompt, message, clientId, cancellation, asked);
    return asked;
}

// Finds a visible alert among the top-level windows, or null. Visibility matters because a closed
// box can stay in that list until it is deleted. With two alerts open it may return either one.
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
    // The button is the index the scripted user picks: 1 allows, 0 declines, and -1, which is no
    // button, counts as declined too. The answer is laid down before the question starts, since
    // the scripted presenter has no window to click.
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
    // Three calls for the three cases above: the question asked without a presenter did not reach
    // the scripted one.
    EXPECT_EQ(dialogs.calls().size(), 3);
}

// The application's own dialog: "Don't Allow" is the default, "Allow" allows, and a question
// left for its time closes by itself and declines.
TEST(AgentConsentTest, TheApplicationsAlertAllowsOnlyOnAllowAndClosesItselfWhenItsTimeIsUp)
{
    // Time moves only through advance(), so the first three questions below cannot run out however
    // slow the machine is.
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
    // The object name carries the button's index, the same 1 that means Allow for the scripted
    // presenter.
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
    // Closes the box without a click on either button, as Escape does; this counts as declined,
    // not as unanswered.
    box->reject();
    ASSERT_TRUE(waitUntil([&] { return closed->done; }));
    EXPECT_EQ(closed->answer, AgentConsentPrompt::Answer::declined);

    auto unanswered = ask(prompt);
    ASSERT_TRUE(waitUntil([&] { return openQuestion() != nullptr; }));
    // The clock has stood still since the question was asked, so this leaves exactly one second.
    // settle() gives a question that ended too early the chance to show it before the checks; the
    // last second then reaches the limit.
    clock.advance(AgentConsentPrompt::kTimeout - std::chrono::seconds(1));
    settle();
    EXPECT_FALSE(unanswered->done);
    EXPECT_TRUE(openQuestion());
    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(waitUntil([&] { return unanswered->done; }));
    EXPECT_EQ(unanswered->answer, AgentConsentPrompt::Answer::unanswered);
    EXPECT_TRUE(waitUntil([&] { return openQuestion() == nullptr; })) << "the question is gone once it stopped waiting";
}

// A question belongs to its request: the request cancelled (or its agent gone) closes the
// question and nothing is allowed, even when the user's click comes too late; and one client
// has one question open at a time, however often it asks.
TEST(AgentConsentTest, AQuestionEndsWithItsRequestAndEachClientHasOneOpen)
{
    VirtualClock clock;
    WidgetDialogPresenter dialogs;
    AgentConsentPrompt prompt(clock);
    prompt.setDialogPresenter(&dialogs);
    using Answer = AgentConsentPrompt::Answer;

    // The handle stays in scope because its token is used twice: to cancel an open question, and
    // then to ask with a request that is already cancelled.
    TaskHandle request;
    auto cancelled = ask(prompt, QStringLiteral("“Helper” wants to delete “Budget”."), QStringLiteral("client-a"), request.token());
    ASSERT_TRUE(waitUntil([&] { return openQuestion() != nullptr; }));
    EXPECT_EQ(prompt.openQuestions(), 1);
    request.cancel();
    ASSERT_TRUE(waitUntil([&] { return cancelled->done; }));
    EXPECT_EQ(cancelled->answer, Answer::cancelled);
    EXPECT_TRUE(waitUntil([&] { return openQuestion() == nullptr; })) << "the question closed with its request";
    EXPECT_EQ(prompt.openQuestions(), 0);

    // Already cancelled: nobody is asked.
    auto late = ask(prompt, QStringLiteral("“Helper” wants to delete “Budget”."), QStringLiteral("client-a"), request.token());
    ASSERT_TRUE(waitUntil([&] { return late->done; }));
    EXPECT_EQ(late->answer, Answer::cancelled);
    // Lets pending work run first, so that a box opened late would be caught by the next check.
    settle();
    EXPECT_EQ(openQuestion(), nullptr);

    // A second question of the same client while the first is open is refused at once; another
    // client's is asked.
    TaskHandle first;
    auto open = ask(prompt, QStringLiteral("“Helper” wants to delete “Budget”."), QStringLiteral("client-a"), first.token());
    ASSERT_TRUE(waitUntil([&] { return openQuestion() != nullptr; }));
    QList<std::shared_ptr<Asked>> again;
    // Eight further tries of client-a while its first question waits. Each ends as busy without an
    // answer from the user and without time passing on the clock.
    for (int i = 0; i < 8; ++i)
        again.append(ask(prompt, QStringLiteral("“Helper” wants to delete “Budget”."), QStringLiteral("client-a"), TaskHandle().token()));
    for (const auto &refused : again) {
        ASSERT_TRUE(waitUntil([&] { return refused->done; }));
        EXPECT_EQ(refused->answer, Answer::busy);
    }
    // Counts visible message boxes of whatever name, so an extra one would not slip through
    // because it is called something other than "alert".
    int boxes = 0;
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (qobject_cast<QMessageBox *>(widget) && widget->isVisible())
            ++boxes;
    EXPECT_EQ(boxes, 1) << "one question on the desktop for one client";
    auto other = ask(prompt, QStringLiteral("“Other” wants to delete “Notes”."), QStringLiteral("client-b"), TaskHandle().token());
    // openQuestions() counts across clients: one for client-a and one for client-b. The temporary
    // handle behind client-b's token is gone by now, yet the question stays open, so losing the
    // handle does not count as cancelling.
    ASSERT_TRUE(waitUntil([&] { return prompt.openQuestions() == 2; }));
    EXPECT_FALSE(other->done);

    // The user allows the first, but its request ended just before: nothing is allowed.
    QMessageBox *box = nullptr;
    // Two boxes are open, and openQuestion() could return either. The text tells them apart:
    // client-a's speaks of “Budget”, client-b's of “Notes”.
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        auto *candidate = qobject_cast<QMessageBox *>(widget);
        if (candidate && candidate->isVisible() && candidate->text().contains(QStringLiteral("Budget")))
            box = candidate;
    }
    ASSERT_TRUE(box);
    // Cancel and click follow each other with no event loop run between them, so the box is still
    // there to take the click. The answer must be cancelled even so.
    first.cancel();
    box->findChild<QPushButton *>(QStringLiteral("alertButton1"))->click();
    ASSERT_TRUE(waitUntil([&] { return open->done; }));
    EXPECT_EQ(open->answer, Answer::cancelled);

    // Once answered, the client may ask again.
    clock.advance(AgentConsentPrompt::kTimeout);
    // Client-b's question is the one still waiting, and a full timeout ends it as unanswered.
    // Client-a's slot was freed when its cancelled question finished, so its next question is
    // shown again instead of being refused as busy.
    ASSERT_TRUE(waitUntil([&] { return other->done; }));
    EXPECT_EQ(other->answer, Answer::unanswered);
    auto next = ask(prompt, QStringLiteral("“Helper” wants to delete “Budget”."), QStringLiteral("client-a"), TaskHandle().token());
    ASSERT_TRUE(waitUntil([&] { return (box = openQuestion()) != nullptr; }));
    box->defaultButton()->click();
    ASSERT_TRUE(waitUntil([&] { return next->done; }));
    EXPECT_EQ(next->answer, Answer::declined);
}

} // namespace
