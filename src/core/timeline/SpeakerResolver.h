#pragma once

#include <QString>

namespace orvella::core {

namespace SpeakerResolver {

// The name shown for the person at this computer's microphone.
QString microphoneDisplayName();

// The name shown for a voice nobody has named yet: "Speaker n", n counted from 1.
QString unnamedSpeakerName(int number);

// The name shown for a speaker label of a session: the analysis' own labels ("speaker-2")
// read as the unnamed voice they stand for ("Speaker 2"); any other label as it stands.
QString sessionLabelDisplayName(const QString &label);

// Whether `label` is the analysis' own label of a voice ("speaker-2"), which names nobody.
bool isUnnamedVoiceLabel(const QString &label);

} // namespace SpeakerResolver
} // namespace orvella::core
