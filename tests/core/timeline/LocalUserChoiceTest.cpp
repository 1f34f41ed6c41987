/*
 * Checks what happens when the user says that the selected speech is their own.
 * LocalUserChoice::resolve takes the selected speakers and the current binding and returns one of
 * four outcomes: bind a stored speaker, mark the microphone person, ask to confirm a merge, or
 * report the choice as ambiguous.
 */
#include "core/timeline/LocalUserChoice.h"

#include <gtest/gtest.h>

using namespace orvella::core;

TEST(LocalUserChoiceTest, OutcomesBySelectedSpeakersAndBinding)
{
    const QUuid x = QUuid::createUuid();
    const QUuid y = QUuid::createUuid();
    const auto stored = [](const QUuid &id) { return SpeakerTimelineIdentity::storedSpeaker(id); };
    const auto label = SpeakerTimelineIdentity::sessionLabel(QStringLiteral("Speaker 2"));
    const auto nobody = SpeakerTimelineIdentity::unassigned();
    const auto local = SpeakerTimelineIdentity::localUser();
    const auto unbound = LocalUserBinding::unbound();
    const auto boundX = LocalUserBinding::boundSpeaker(x);
    const auto boundY = LocalUserBinding::boundSpeaker(y);

    struct Case
    {
        const char *what;
        QList<SpeakerTimelineIdentity> selected;
        LocalUserBinding current;
        LocalUserChoice expected;
    };
    // Only distinct stored speakers count, so x listed twice is still one, and labels, unassigned
    // speech and the local user are passed over. Two stored speakers are ambiguous even if one is
    // already bound. With none selected, the existing binding decides: it is kept if there is one,
    // otherwise the microphone person is marked.
    const Case cases[] = {
        {"one stored speaker, nobody bound", {stored(x), label, stored(x)}, unbound, LocalUserChoice::bindStoredSpeaker(x)},
        {"the bound speaker again", {stored(x), nobody}, boundX, LocalUserChoice::bindStoredSpeaker(x)},
        {"another speaker than the bound one", {stored(x), local}, boundY, LocalUserChoice::confirmMerge()},
        {"two stored speakers", {stored(x), label, stored(y)}, unbound, LocalUserChoice::ambiguous()},
        {"two stored speakers, one bound", {stored(x), stored(y)}, boundX, LocalUserChoice::ambiguous()},
        {"labels only, nobody bound", {label, nobody}, unbound, LocalUserChoice::markMicrophonePerson()},
        {"labels only, someone bound", {label, nobody, local}, boundY, LocalUserChoice::bindStoredSpeaker(y)},
        {"already the local user's", {local, local}, boundX, LocalUserChoice::bindStoredSpeaker(x)},
        {"already the microphone person's", {local}, unbound, LocalUserChoice::markMicrophonePerson()},
    };
    for (const Case &c : cases)
        EXPECT_EQ(LocalUserChoice::resolve(c.selected, c.current), c.expected) << c.what;
}
