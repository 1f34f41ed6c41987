#pragma once

#include <QCoroTask>
#include <QObject>
#include <QStringList>

#include <functional>
#include <optional>

namespace orvella::core {

// Copy, save and proceed for the recovery words on screen. The platform operations come in
// as callbacks, so the object holds the words only for as long as the window that made it.
class RecoveryPhraseActions : public QObject
{
    Q_OBJECT
public:
    enum class Feedback { copied, copyFailed, saved, saveFailed };
    enum class SaveOutcome { completed, cancelled };

    // Puts the text on the clipboard; answers whether the clipboard took it.
    using WriteToPasteboard = std::function<bool(const QString &text)>;
    // Asks where to save, proposing the file name; none when the user declined.
    using ChooseSaveDestination = std::function<QCoro::Task<std::optional<QString>>(QString suggestedFilename)>;
    // Writes the text to the path; the integer is the file mode the key file should have.
    // Throws on failure.
    using WriteFile = std::function<void(const QString &text, const QString &path, int mode)>;

    static constexpr int kFileMode = 0600;

    RecoveryPhraseActions(QStringList words, QString suggestedFilename, WriteToPasteboard writeToPasteboard,
                          ChooseSaveDestination chooseSaveDestination, WriteFile writeFile,
                          std::function<void()> proceedToConfirmation, QObject *parent = nullptr);
    ~RecoveryPhraseActions() override;

    const QStringList &words() const { return m_words; }
    const QString &suggestedFilename() const { return m_suggestedFilename; }
    std::optional<Feedback> feedback() const { return m_feedback; }

    // The text that is copied and saved: the words numbered one per line.
    static QString recoveryKeyText(const QStringList &words);

    void copy();
    // A dismissed save panel leaves the feedback as it was and answers `cancelled`.
    QCoro::Task<SaveOutcome> save();
    void proceedToConfirmation();

signals:
    void feedbackChanged();

private:
    void setFeedback(Feedback feedback);

    QStringList m_words;
    QString m_suggestedFilename;
    WriteToPasteboard m_writeToPasteboard;
    ChooseSaveDestination m_chooseSaveDestination;
    WriteFile m_writeFile;
    std::function<void()> m_proceedToConfirmation;
    std::optional<Feedback> m_feedback;
};

} // namespace orvella::core
