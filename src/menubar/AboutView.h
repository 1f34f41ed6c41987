#pragma once

#include <QIcon>
#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <optional>

QT_FORWARD_DECLARE_CLASS(QPushButton)

namespace orvella {

class ActivationPolicyState;

// The About window's content: icon, product name, version, tagline, links to the website and
// to support, and the copyright notice. Fixed at 300 by 440.
class AboutView : public QWidget
{
    Q_OBJECT
public:
    struct Platform
    {
        // Opens a link in the user's browser or mail application; answers whether it did.
        // Empty: the desktop's default handler.
        std::function<bool(const QUrl &)> openUrl;
        // The application's icon; null: the desktop theme's icon for this application.
        QIcon applicationIcon;
        ActivationPolicyState *activationPolicy = nullptr; // null: the shared state
        QString websiteUrl;                                // empty: the build's website
    };

    AboutView(QString supportEmail, QString copyrightYears, QWidget *parent = nullptr);
    AboutView(QString supportEmail, QString copyrightYears, Platform platform, QWidget *parent = nullptr);

    const QString &supportEmail() const { return m_supportEmail; }
    const QString &copyrightYears() const { return m_copyrightYears; }

    // The application object's version when set, else the build's version.
    static QString appVersion();
    // "mailto:" and the address unchanged, when that forms a valid address.
    static std::optional<QUrl> mailToUrl(const QString &address);
    void openMailTo(const QString &address);

    static QString copyrightNotice(const QString &years);
    static QString tagline();

protected:
    void showEvent(QShowEvent *event) override;

private:
    void configureWindow();
    void closeWindow();

    QString m_supportEmail;
    QString m_copyrightYears;
    Platform m_platform;
    bool m_windowConfigured = false;
    QPushButton *m_close = nullptr;
};

} // namespace orvella
