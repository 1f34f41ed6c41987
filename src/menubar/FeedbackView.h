#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace orvella {

class FeedbackComposer;

// The feedback window's content: message, optional reply address, the versions switch, the
// privacy note, the status of the last send and the Send button. It edits the composer in
// place and keeps nothing of its own.
class FeedbackView : public QWidget
{
    Q_OBJECT
public:
    // `dismiss` closes the window; empty: the view's own window closes.
    FeedbackView(FeedbackComposer *composer, QString supportEmail, std::function<void()> dismiss = {},
                 QWidget *parent = nullptr);

    QSize sizeHint() const override { return {480, 540}; }

    // The privacy note for a support address.
    // Where a message goes: the support address, through the service at `service` (a host).
    static QString privacyDisclosure(const QString &supportEmail, const QString &service);

protected:
    void showEvent(QShowEvent *event) override;

private:
    void render();
    void sendIfPossible();

    QPointer<FeedbackComposer> m_composer;
    std::function<void()> m_dismiss;
    QPlainTextEdit *m_message = nullptr;
    QLineEdit *m_replyTo = nullptr;
    QLabel *m_replyError = nullptr;
    QCheckBox *m_includeVersions = nullptr;
    QLabel *m_sentStatus = nullptr;
    QLabel *m_failedStatus = nullptr;
    QPushButton *m_send = nullptr;
    QPushButton *m_close = nullptr;
};

} // namespace orvella
