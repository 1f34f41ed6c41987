#pragma once

#include <QLabel>
#include <QPointer>
#include <QWidget>

class QPushButton;
class QVBoxLayout;

namespace orvella {

class LibraryGuidance;
class NotificationCenter;

// The detail column of an empty library: "No Sessions Yet" with "Start Listening", and, when
// something stands in the way, what is missing with a button that fixes it (the recording
// permissions, the transcription model's download). Follows the application's guidance while
// shown. Without guidance, "Start Listening" posts the start-listening notification.
class EmptyLibraryOnboardingView : public QWidget
{
    Q_OBJECT
public:
    EmptyLibraryOnboardingView(LibraryGuidance *guidance, NotificationCenter *notifications, QWidget *parent = nullptr);

    QPushButton *startListeningButton() const { return m_start; }
    // Null while the fact is not shown.
    QWidget *permissionsFact() const;
    QWidget *downloadFact() const;

    // "To capture speech, a one-time download of 0.5 GB is needed." for 486 MB.
    static QString modelDownloadMessage(int sizeMB);

private:
    void refresh();

    QPointer<LibraryGuidance> m_guidance;
    NotificationCenter *m_notifications = nullptr;
    QPushButton *m_start = nullptr;
    QWidget *m_facts = nullptr;
    QVBoxLayout *m_factsLayout = nullptr;
};

// The detail column of an empty library whose recovery needs attention: "No Sessions Yet",
// without a button.
class EmptyLibraryCatalogPlaceholder : public QLabel
{
    Q_OBJECT
public:
    explicit EmptyLibraryCatalogPlaceholder(QWidget *parent = nullptr);
};

} // namespace orvella
