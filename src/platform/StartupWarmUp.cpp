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
        // Asking for the families fills the database: fontconfig reads its configuration and
        // the font list, most of what a first text layout costs.
        [[maybe_unused]] const QStringList families = QFontDatabase::families();
        // Listing the readable formats loads every image format plugin once.
        [[maybe_unused]] const QList<QByteArray> formats = QImageReader::supportedImageFormats();
    });
}

StartupWarmUp::~StartupWarmUp()
{
    if (m_worker.joinable())
        m_worker.join();
}

} // namespace orvella
