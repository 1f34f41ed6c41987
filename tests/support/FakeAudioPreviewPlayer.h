#pragma once

#include "platform/AudioPreviewPlaying.h"

#include <QByteArray>
#include <QList>

#include <memory>

namespace orvella::test {

// Preview players that play nothing: each remembers the WAV data it was given and plays until
// the test ends it (`finish`) or the model stops it. The log outlives the players.
class FakeAudioPreviewPlayers
{
public:
    struct Record
    {
        QByteArray wav;
        bool playing = false;
        bool stopped = false;
        bool destroyed = false;
    };

    class Player : public AudioPreviewPlaying
    {
    public:
        explicit Player(std::shared_ptr<Record> record)
            : m_record(std::move(record))
        {
        }
        ~Player() override { m_record->destroyed = true; }
        void play(const QByteArray &wavData) override
        {
            m_record->wav = wavData;
            m_record->playing = true;
        }
        bool isPlaying() const override { return m_record->playing; }
        void stop() override
        {
            m_record->playing = false;
            m_record->stopped = true;
        }

    private:
        std::shared_ptr<Record> m_record;
    };

    AudioPreviewPlayerFactory factory()
    {
        return [records = m_records] {
            auto record = std::make_shared<Record>();
            records->append(record);
            return std::make_unique<Player>(record);
        };
    }

    // The players made so far, oldest first.
    const QList<std::shared_ptr<Record>> &players() const { return *m_records; }
    // The sound of the newest player ends by itself.
    void finishLatest() { m_records->last()->playing = false; }

private:
    std::shared_ptr<QList<std::shared_ptr<Record>>> m_records = std::make_shared<QList<std::shared_ptr<Record>>>();
};

} // namespace orvella::test
