#include "platform/SymbolImage.h"

#include <QApplication>
#include <QHash>
#include <QPainter>
#include <QStyle>

namespace orvella {

namespace {

struct Symbol
{
    QStringList themeNames;
    QStyle::StandardPixmap fallback;
};

Symbol symbolFor(const QString &systemImage)
{
    static const QHash<QString, Symbol> symbols{
        {QStringLiteral("mic.badge.plus"),
         {{QStringLiteral("audio-input-microphone-symbolic"), QStringLiteral("audio-input-microphone")}, QStyle::SP_MediaVolume}},
        {QStringLiteral("checkmark.circle.fill"),
         {{QStringLiteral("emblem-ok-symbolic"), QStringLiteral("emblem-default")}, QStyle::SP_DialogApplyButton}},
        {QStringLiteral("exclamationmark.triangle.fill"),
         {{QStringLiteral("dialog-warning-symbolic"), QStringLiteral("dialog-warning")}, QStyle::SP_MessageBoxWarning}},
        {QStringLiteral("person.badge.plus"),
         {{QStringLiteral("contact-new-symbolic"), QStringLiteral("list-add-user")}, QStyle::SP_FileDialogNewFolder}},
        {QStringLiteral("xmark.circle.fill"),
         {{QStringLiteral("window-close-symbolic"), QStringLiteral("edit-clear")}, QStyle::SP_LineEditClearButton}},
        {QStringLiteral("square.and.arrow.down"),
         {{QStringLiteral("folder-download-symbolic"), QStringLiteral("document-save-symbolic"), QStringLiteral("go-down")},
          QStyle::SP_ArrowDown}},
        {QStringLiteral("exclamationmark.triangle"),
         {{QStringLiteral("dialog-warning-symbolic"), QStringLiteral("dialog-warning")}, QStyle::SP_MessageBoxWarning}},
        {QStringLiteral("exclamationmark.bubble.fill"),
         {{QStringLiteral("dialog-warning-symbolic"), QStringLiteral("dialog-warning")}, QStyle::SP_MessageBoxWarning}},
        {QStringLiteral("clock"), {{QStringLiteral("alarm-symbolic"), QStringLiteral("clock")}, QStyle::SP_BrowserReload}},
        {QStringLiteral("person.2"),
         {{QStringLiteral("system-users-symbolic"), QStringLiteral("system-users")}, QStyle::SP_DirHomeIcon}},
        {QStringLiteral("play.fill"),
         {{QStringLiteral("media-playback-start-symbolic"), QStringLiteral("media-playback-start")}, QStyle::SP_MediaPlay}},
        {QStringLiteral("pause.fill"),
         {{QStringLiteral("media-playback-pause-symbolic"), QStringLiteral("media-playback-pause")}, QStyle::SP_MediaPause}},
        {QStringLiteral("gobackward.30"),
         {{QStringLiteral("media-seek-backward-symbolic"), QStringLiteral("media-seek-backward")}, QStyle::SP_MediaSeekBackward}},
        {QStringLiteral("gobackward.5"),
         {{QStringLiteral("media-skip-backward-symbolic"), QStringLiteral("media-skip-backward")}, QStyle::SP_MediaSkipBackward}},
        {QStringLiteral("goforward.5"),
         {{QStringLiteral("media-skip-forward-symbolic"), QStringLiteral("media-skip-forward")}, QStyle::SP_MediaSkipForward}},
        {QStringLiteral("goforward.30"),
         {{QStringLiteral("media-seek-forward-symbolic"), QStringLiteral("media-seek-forward")}, QStyle::SP_MediaSeekForward}},
        {QStringLiteral("speaker.slash"),
         {{QStringLiteral("audio-volume-muted-symbolic"), QStringLiteral("audio-volume-muted")}, QStyle::SP_MediaVolumeMuted}},
        {QStringLiteral("speaker.wave.1"),
         {{QStringLiteral("audio-volume-low-symbolic"), QStringLiteral("audio-volume-low")}, QStyle::SP_MediaVolume}},
        {QStringLiteral("speaker.wave.2"),
         {{QStringLiteral("audio-volume-medium-symbolic"), QStringLiteral("audio-volume-medium")}, QStyle::SP_MediaVolume}},
        {QStringLiteral("speaker.wave.3"),
         {{QStringLiteral("audio-volume-high-symbolic"), QStringLiteral("audio-volume-high")}, QStyle::SP_MediaVolume}},
        {QStringLiteral("person.crop.circle"),
         {{QStringLiteral("avatar-default-symbolic"), QStringLiteral("user-identity")}, QStyle::SP_DirHomeIcon}},
        {QStringLiteral("plus.circle.fill"),
         {{QStringLiteral("list-add-symbolic"), QStringLiteral("list-add")}, QStyle::SP_FileDialogNewFolder}},
        {QStringLiteral("info.circle"),
         {{QStringLiteral("dialog-information-symbolic"), QStringLiteral("dialog-information")}, QStyle::SP_MessageBoxInformation}},
        {QStringLiteral("arrow.up"), {{QStringLiteral("go-up-symbolic"), QStringLiteral("go-up")}, QStyle::SP_ArrowUp}},
        {QStringLiteral("arrow.down"), {{QStringLiteral("go-down-symbolic"), QStringLiteral("go-down")}, QStyle::SP_ArrowDown}},
        {QStringLiteral("return"),
         {{QStringLiteral("keyboard-enter-symbolic"), QStringLiteral("key-enter")}, QStyle::SP_DialogOkButton}},
        {QStringLiteral("location.fill"),
         {{QStringLiteral("find-location-symbolic"), QStringLiteral("go-jump")}, QStyle::SP_ArrowDown}},
        // The speaker timeline and its edits.
        {QStringLiteral("scissors"), {{QStringLiteral("edit-cut-symbolic"), QStringLiteral("edit-cut")}, QStyle::SP_DialogDiscardButton}},
        {QStringLiteral("arrow.left.to.line"),
         {{QStringLiteral("go-first-symbolic"), QStringLiteral("go-first")}, QStyle::SP_MediaSkipBackward}},
        {QStringLiteral("arrow.right.to.line"),
         {{QStringLiteral("go-last-symbolic"), QStringLiteral("go-last")}, QStyle::SP_MediaSkipForward}},
        {QStringLiteral("delete.left"),
         {{QStringLiteral("edit-clear-symbolic"), QStringLiteral("edit-delete")}, QStyle::SP_TrashIcon}},
        {QStringLiteral("crop"), {{QStringLiteral("transform-crop"), QStringLiteral("edit-select-all")}, QStyle::SP_FileDialogContentsView}},
        {QStringLiteral("chevron.left"), {{QStringLiteral("go-previous-symbolic"), QStringLiteral("go-previous")}, QStyle::SP_ArrowLeft}},
        {QStringLiteral("chevron.right"), {{QStringLiteral("go-next-symbolic"), QStringLiteral("go-next")}, QStyle::SP_ArrowRight}},
        {QStringLiteral("minus.magnifyingglass"), {{QStringLiteral("zoom-out-symbolic"), QStringLiteral("zoom-out")}, QStyle::SP_ArrowDown}},
        {QStringLiteral("plus.magnifyingglass"), {{QStringLiteral("zoom-in-symbolic"), QStringLiteral("zoom-in")}, QStyle::SP_ArrowUp}},
        {QStringLiteral("person.wave.2"),
         {{QStringLiteral("audio-input-microphone-symbolic"), QStringLiteral("audio-input-microphone")}, QStyle::SP_MediaVolume}},
        {QStringLiteral("person.2.wave.2"),
         {{QStringLiteral("system-users-symbolic"), QStringLiteral("system-users")}, QStyle::SP_DirHomeIcon}},
        {QStringLiteral("waveform.slash"),
         {{QStringLiteral("audio-volume-muted-symbolic"), QStringLiteral("audio-volume-muted")}, QStyle::SP_MediaVolumeMuted}},
        {QStringLiteral("clock.badge.xmark"), {{QStringLiteral("alarm-symbolic"), QStringLiteral("clock")}, QStyle::SP_BrowserStop}},
        {QStringLiteral("checkmark"),
         {{QStringLiteral("object-select-symbolic"), QStringLiteral("emblem-ok-symbolic")}, QStyle::SP_DialogApplyButton}},
    };
    return symbols.value(systemImage, Symbol{{QStringLiteral("dialog-information-symbolic")}, QStyle::SP_MessageBoxInformation});
}

QIcon baseIcon(const QString &systemImage)
{
    const Symbol symbol = symbolFor(systemImage);
    for (const QString &name : symbol.themeNames) {
        const QIcon icon = QIcon::fromTheme(name);
        if (!icon.isNull())
            return icon;
    }
    return QApplication::style()->standardIcon(symbol.fallback);
}

} // namespace

QPixmap symbolPixmap(const QString &systemImage, const QColor &color, int extent, qreal devicePixelRatio)
{
    const QSize size(extent, extent);
    QPixmap source = baseIcon(systemImage).pixmap(size, devicePixelRatio);
    // A theme without the large size hands out a smaller picture; the symbol keeps its extent.
    const QSize devicePixels = size * devicePixelRatio;
    if (!source.isNull() && source.size() != devicePixels) {
        source = source.scaled(devicePixels, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        source.setDevicePixelRatio(devicePixelRatio);
    }
    QPixmap tinted(source.size());
    tinted.setDevicePixelRatio(source.devicePixelRatio());
    tinted.fill(Qt::transparent);
    QPainter painter(&tinted);
    painter.drawPixmap(0, 0, source);
    // Keep the symbol's shape, give it the one colour.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(QRect(QPoint(0, 0), source.size()), color);
    painter.end();
    return tinted;
}

QColor secondaryLabelColor(const QPalette &palette)
{
    QColor color = palette.color(QPalette::Active, QPalette::WindowText);
    color.setAlphaF(0.6);
    return color;
}

QIcon symbolIcon(const QString &systemImage, const QColor &color, int extent)
{
    return QIcon(symbolPixmap(systemImage, color, extent, qApp ? qApp->devicePixelRatio() : 1.0));
}

} // namespace orvella
