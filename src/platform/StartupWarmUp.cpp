#include "platform/StartupWarmUp.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImageReader>

namespace orvella {

StartupWarmUp::StartupWarmUp(std::function<void()> firstRead)
{
    // The font database needs the platform's; without an application object there is none.
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        if (firstRead)
            m_worker = std::thread(std::move(firstRead));
        return;
    }
    // A font of its own made like the application font's: a copy would share the application
    // font's private part, which holds the engines of the thread that last used it.
    QFont font;
    font.fromString(QGuiApplication::font().toString());
    m_worker = std::thread([font, firstRead = std::move(firstRead)] {
        // The program's own read first: the main thread meets it within a few steps of the
        // start, long before its first text or picture.
        if (firstRead)
            firstRead();
        // The plugins first: the window's menu bar reads the style's first picture before any
        // text is laid out. Listing the readable formats loads every image format plugin once.
        [[maybe_unused]] const QList<QByteArray> formats = QImageReader::supportedImageFormats();
        // Asking for the families fills the database: fontconfig reads its configuration and
        // the font list, most of what a first text layout costs.
        [[maybe_unused]] const QStringList families = QFontDatabase::families();
        // Laying a line out in the application font: a family that names no font file (the
        // generic "Sans Serif" of a desktop without a theme) is resolved through its fallback
        // families, which fontconfig finds by sorting every font once for the family, style and
        // script. The list is kept for the whole process; the font engines made here are this
        // thread's own and go with it.
        [[maybe_unused]] const int width = QFontMetrics(font).horizontalAdvance(QStringLiteral("Library"));
    });
}

StartupWarmUp::~StartupWarmUp()
{
    if (m_worker.joinable())
        m_worker.join();
}

} // namespace orvella
