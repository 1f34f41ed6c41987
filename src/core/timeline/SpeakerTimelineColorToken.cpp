#include "core/timeline/SpeakerTimelineColorToken.h"

#include <QCryptographicHash>
#include <QtEndian>

#include <array>

namespace orvella::core {

namespace {

// Distinct at a glance on light and dark backgrounds, and apart from the local user's blue
// and the unassigned grey.
constexpr std::array<QRgb, SpeakerTimelineColorToken::kPaletteSize> kPalette = {
    0xffe07a2f, // orange
    0xff2f9e6e, // green
    0xff9b59d0, // violet
    0xffd64570, // raspberry
    0xff2aa7b8, // teal
    0xffc9a227, // mustard
    0xff6c7ae0, // periwinkle
    0xff8f6b4e, // brown
    0xff5fae3a, // leaf
    0xffcf5cc2, // orchid
};
constexpr QRgb kLocalUser = 0xff3478f6;
constexpr QRgb kUnassigned = 0xff8e8e93;
constexpr QRgb kUnallocated = 0xffb0b0b5;

// A digest rather than qHash: qHash is seeded per process, and a speaker must keep its colour
// from one run to the next.
int stablePaletteIndex(const QByteArray &key)
{
    const QByteArray digest = QCryptographicHash::hash(key, QCryptographicHash::Sha256);
    return int(qFromBigEndian<quint32>(digest.constData()) % quint32(SpeakerTimelineColorToken::kPaletteSize));
}

} // namespace

SpeakerTimelineColorToken SpeakerTimelineColorToken::palette(int index)
{
    const int size = kPaletteSize;
    return SpeakerTimelineColorToken(Kind::palette, ((index % size) + size) % size);
}

SpeakerTimelineColorToken SpeakerTimelineColorToken::token(const SpeakerTimelineIdentity &identity)
{
    switch (identity.kind()) {
    case SpeakerTimelineIdentity::Kind::storedSpeaker:
        return palette(stablePaletteIndex(identity.speakerId().toRfc4122()));
    case SpeakerTimelineIdentity::Kind::sessionLabel:
        return palette(stablePaletteIndex(QByteArrayLiteral("label:") + identity.label().toUtf8()));
    case SpeakerTimelineIdentity::Kind::unassigned:
        return unassigned();
    case SpeakerTimelineIdentity::Kind::localUser:
        return localUser();
    }
    return unallocated();
}

QColor SpeakerTimelineColorToken::color() const
{
    switch (m_kind) {
    case Kind::palette:
        return QColor::fromRgba(kPalette[size_t(m_index)]);
    case Kind::localUser:
        return QColor::fromRgba(kLocalUser);
    case Kind::unassigned:
        return QColor::fromRgba(kUnassigned);
    case Kind::unallocated:
        break;
    }
    return QColor::fromRgba(kUnallocated);
}

} // namespace orvella::core
