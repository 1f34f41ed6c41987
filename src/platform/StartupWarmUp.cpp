#include "platform/StartupWarmUp.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QImageReader>

namespace orvella {

StartupWarmUp::StartupWarmUp()
{
    // The font database needs the platform's; without an application object there is none.
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return;
    m_worker = std::thread([] {
        // The plugins first: the window's menu bar reads the style's first picture before any
        // text is laid out. Listing the readable formats loads every image format plugin once.
        [[maybe_unused]] const QList<QByteArray> formats = QImageReader::supportedImageFormats();
        // Asking for the families fills the database: fontconfig reads its configuration and
        // the font list, most of what a first text layout costs.
        [[maybe_unused]] const QStringList families = QFontDatabase::families();
    });
}

StartupWarmUp::~StartupWarmUp()
{
    if (m_worker.joinable())
        m_worker.join();
}

} // namespace orvella
