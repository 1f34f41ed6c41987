/*
 * Turns a symbol name into a picture from the icon theme, or from the widget style where the theme
 * has none, and tints it when it has a single colour. A request runs from symbolIcon through
 * symbolPixmap to resolve, which finds the name in a fixed table and tries its theme names in
 * order. deferredSymbolIcon puts the same path behind an icon engine that runs it when a picture
 * is first needed. The application object must exist before the first look-up, because the choice
 * of a fallback theme is made once and its answer kept for the process.
 */
#include "platform/SymbolImage.h"

#include <QApplication>
#include <QFileInfo>
#include <QHash>
#include <QIconEngine>
#include <QImage>
#include <QPainter>
#include <QSet>
#include <QStandardPaths>
#include <QStyle>

#include <algorithm>
#include <optional>

namespace orvella {

namespace {

// One row of the table. The rows are brace-initialised by position, so a field added or moved here
// changes the meaning of every row below.
struct Symbol
{
    // Icon theme names, best first: the symbolic form, then the coloured one, then a near
    // relative where the common themes lack the first.
    QStringList themeNames;
    // The style's own picture where no theme has any of them; none where every picture the
    // style has would say something else (the control then shows its text alone).
    std::optional<QStyle::StandardPixmap> fallback;
};

// Maps the symbol names the program uses to what the desktop can show for them. Callers get
// references into this table, which stay valid because it is never changed once built.
const QHash<QString, Symbol> &symbols()
{
    // Built on the first call and kept. The list is inserted in order, so for a key given twice
    // the later row replaces the earlier one.
    static const QHash<QString, Symbol> table{
        // Recording, permissions and states.
        {QStringLiteral("mic.badge.plus"),
         {{QStringLiteral("audio-input-microphone-symbolic"), QStringLiteral("audio-input-microphone")}, QStyle::SP_MediaVolume}},
        // Sound being taken in: a microphone reads as recording where a note would say music.
        {QStringLiteral("waveform"),
         {{QStringLiteral("audio-input-microphone-symbolic"), QStringLiteral("audio-input-microphone"),
           QStringLiteral("audio-x-generic-symbolic")},
          QStyle::SP_MediaVolume}},
        {QStringLiteral("waveform.slash"),
         {{QStringLiteral("audio-volume-muted-symbolic"), QStringLiteral("audio-volume-muted")}, QStyle::SP_MediaVolumeMuted}},
        {QStringLiteral("checkmark"),
         {{QStringLiteral("object-select-symbolic"), QStringLiteral("emblem-ok-symbolic")}, QStyle::SP_DialogApplyButton}},
        {QStringLiteral("checkmark.circle"),
         {{QStringLiteral("emblem-ok-symbolic"), QStringLiteral("emblem-default-symbolic"), QStringLiteral("emblem-default")},
          QStyle::SP_DialogApplyButton}},
        {QStringLiteral("checkmark.circle.fill"),
         {{QStringLiteral("emblem-default-symbolic"), QStringLiteral("emblem-ok-symbolic"), QStringLiteral("emblem-default")},
          QStyle::SP_DialogApplyButton}},
        {QStringLiteral("questionmark.circle"),
         {{QStringLiteral("help-about-symbolic"), QStringLiteral("dialog-question-symbolic"), QStringLiteral("help-about")},
          QStyle::SP_MessageBoxQuestion}},
        {QStringLiteral("info.circle"),
         {{QStringLiteral("dialog-information-symbolic"), QStringLiteral("dialog-information")},
          QStyle::SP_MessageBoxInformation}},
        {QStringLiteral("exclamationmark.triangle"),
         {{QStringLiteral("dialog-warning-symbolic"), QStringLiteral("dialog-warning")}, QStyle::SP_MessageBoxWarning}},
        {QStringLiteral("exclamationmark.triangle.fill"),
         {{QStringLiteral("dialog-warning-symbolic"), QStringLiteral("dialog-warning")}, QStyle::SP_MessageBoxWarning}},
        {QStringLiteral("exclamationmark.bubble.fill"),
         {{QStringLiteral("dialog-warning-symbolic"), QStringLiteral("dialog-warning")}, QStyle::SP_MessageBoxWarning}},
        {QStringLiteral("xmark"),
         {{QStringLiteral("window-close-symbolic"), QStringLiteral("window-close")}, QStyle::SP_DialogCloseButton}},
        {QStringLiteral("xmark.circle"),
         {{QStringLiteral("dialog-error-symbolic"), QStringLiteral("dialog-error")}, QStyle::SP_MessageBoxCritical}},
        {QStringLiteral("xmark.circle.fill"),
         {{QStringLiteral("window-close-symbolic"), QStringLiteral("edit-clear")}, QStyle::SP_LineEditClearButton}},
        {QStringLiteral("clock"),
         {{QStringLiteral("preferences-system-time-symbolic"), QStringLiteral("alarm-symbolic"), QStringLiteral("clock")},
          std::nullopt}},
        {QStringLiteral("clock.badge.xmark"),
         {{QStringLiteral("appointment-missed-symbolic"), QStringLiteral("appointment-missed")}, QStyle::SP_BrowserStop}},
        {QStringLiteral("calendar"),
         {{QStringLiteral("x-office-calendar-symbolic"), QStringLiteral("x-office-calendar")}, QStyle::SP_FileDialogListView}},
        // Library window: toolbar, sidebar, search and inspector.
        {QStringLiteral("chevron.backward"),
         {{QStringLiteral("go-previous-symbolic"), QStringLiteral("go-previous")}, QStyle::SP_ArrowBack}},
        {QStringLiteral("folder"), {{QStringLiteral("folder-symbolic"), QStringLiteral("folder")}, QStyle::SP_DirIcon}},
        {QStringLiteral("folder.badge.plus"),
         {{QStringLiteral("folder-new-symbolic"), QStringLiteral("folder-new")}, QStyle::SP_FileDialogNewFolder}},
        {QStringLiteral("trash"), {{QStringLiteral("user-trash-symbolic"), QStringLiteral("user-trash")}, QStyle::SP_TrashIcon}},
        {QStringLiteral("sidebar.right"),
         {{QStringLiteral("sidebar-show-right-symbolic"), QStringLiteral("view-right-pane")}, QStyle::SP_FileDialogDetailedView}},
        {QStringLiteral("line.3.horizontal.decrease.circle"),
         {{QStringLiteral("view-filter-symbolic"), QStringLiteral("view-filter"), QStringLiteral("view-sort-descending-symbolic"),
           QStringLiteral("view-sort-descending")},
          QStyle::SP_FileDialogListView}},
        {QStringLiteral("line.3.horizontal.decrease.circle.fill"),
         {{QStringLiteral("view-filter-symbolic"), QStringLiteral("view-filter"), QStringLiteral("view-sort-descending-symbolic"),
           QStringLiteral("view-sort-descending")},
          QStyle::SP_FileDialogListView}},
        {QStringLiteral("tray.full"),
         {{QStringLiteral("mail-inbox-symbolic"),
           QStringLiteral("folder-documents-symbolic"), QStringLiteral("folder-documents")},
          QStyle::SP_DriveHDIcon}},
        {QStringLiteral("tray"),
         {{QStringLiteral("inbox-symbolic"), QStringLiteral("folder-open-symbolic"), QStringLiteral("folder-open")},
          QStyle::SP_DirOpenIcon}},
        {QStringLiteral("clock.arrow.circlepath"),
         {{QStringLiteral("document-open-recent-symbolic"), QStringLiteral("document-open-recent")}, QStyle::SP_BrowserReload}},
        {QStringLiteral("square.and.arrow.down"),
         {{QStringLiteral("folder-download-symbolic"), QStringLiteral("document-save-symbolic"), QStringLiteral("go-down")},
          QStyle::SP_ArrowDown}},
        {QStringLiteral("square.and.arrow.up"),
         {{QStringLiteral("document-send-symbolic"), QStringLiteral("document-send"), QStringLiteral("send-to-symbolic")},
          QStyle::SP_DialogSaveButton}},
        {QStringLiteral("doc.text"),
         {{QStringLiteral("text-x-generic-symbolic"), QStringLiteral("text-x-generic")}, QStyle::SP_FileIcon}},
        {QStringLiteral("doc.on.doc"),
         {{QStringLiteral("edit-copy-symbolic"), QStringLiteral("edit-copy")}, QStyle::SP_FileIcon}},
        {QStringLiteral("doc.on.doc.fill"),
         {{QStringLiteral("edit-copy-symbolic"), QStringLiteral("edit-copy")}, QStyle::SP_FileIcon}},
        {QStringLiteral("text.bubble"),
         {{QStringLiteral("edit-comment-symbolic"),
           QStringLiteral("chat-message-new-symbolic"), QStringLiteral("document-edit-symbolic")},
          std::nullopt}},
        // People.
        {QStringLiteral("person.2"), {{QStringLiteral("system-users-symbolic"), QStringLiteral("system-users")}, std::nullopt}},
        {QStringLiteral("person.crop.circle"),
         {{QStringLiteral("avatar-default-symbolic"), QStringLiteral("avatar-default"), QStringLiteral("user-identity")},
          std::nullopt}},
        {QStringLiteral("person.badge.plus"),
         {{QStringLiteral("contact-new-symbolic"), QStringLiteral("contact-new"), QStringLiteral("list-add-user")},
          std::nullopt}},
        {QStringLiteral("person.crop.circle.badge.plus"),
         {{QStringLiteral("contact-new-symbolic"), QStringLiteral("contact-new"), QStringLiteral("list-add-user")},
          std::nullopt}},
        {QStringLiteral("person.wave.2"),
         {{QStringLiteral("audio-input-microphone-symbolic"), QStringLiteral("audio-input-microphone")}, QStyle::SP_MediaVolume}},
        {QStringLiteral("person.2.wave.2"),
         {{QStringLiteral("system-users-symbolic"), QStringLiteral("system-users")}, std::nullopt}},
        {QStringLiteral("plus.circle.fill"), {{QStringLiteral("list-add-symbolic"), QStringLiteral("list-add")}, std::nullopt}},
        // The speaker pages.
        {QStringLiteral("person.crop.circle.fill"),
         {{QStringLiteral("avatar-default-symbolic"), QStringLiteral("avatar-default"), QStringLiteral("user-identity")},
          std::nullopt}},
        {QStringLiteral("person.crop.circle.badge.questionmark"),
         {{QStringLiteral("avatar-default-symbolic"), QStringLiteral("dialog-question-symbolic")}, QStyle::SP_MessageBoxQuestion}},
        {QStringLiteral("person.crop.circle.badge.minus"),
         {{QStringLiteral("list-remove-symbolic"), QStringLiteral("list-remove")}, std::nullopt}},
        {QStringLiteral("pencil"), {{QStringLiteral("document-edit-symbolic"), QStringLiteral("document-edit")}, std::nullopt}},
        {QStringLiteral("ellipsis.circle"), {{QStringLiteral("view-more-symbolic"), QStringLiteral("open-menu-symbolic")}, std::nullopt}},
        {QStringLiteral("text.alignleft"),
         {{QStringLiteral("format-justify-left-symbolic"), QStringLiteral("format-justify-left")}, QStyle::SP_FileDialogContentsView}},
        {QStringLiteral("chevron.forward"), {{QStringLiteral("go-next-symbolic"), QStringLiteral("go-next")}, QStyle::SP_ArrowForward}},
        {QStringLiteral("largecircle.fill.circle"),
         {{QStringLiteral("radio-checked-symbolic"), QStringLiteral("emblem-ok-symbolic")}, QStyle::SP_DialogApplyButton}},
        {QStringLiteral("circle"), {{QStringLiteral("radio-symbolic"), QStringLiteral("media-record-symbolic")}, std::nullopt}},
        // Playback.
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
        {QStringLiteral("speaker.wave.2.fill"),
         {{QStringLiteral("audio-volume-medium-symbolic"), QStringLiteral("audio-volume-medium")}, QStyle::SP_MediaVolume}},
        {QStringLiteral("speaker.wave.3"),
         {{QStringLiteral("audio-volume-high-symbolic"), QStringLiteral("audio-volume-high")}, QStyle::SP_MediaVolume}},
        // Transcript, picker and speaker timeline.
        {QStringLiteral("arrow.up"), {{QStringLiteral("go-up-symbolic"), QStringLiteral("go-up")}, QStyle::SP_ArrowUp}},
        {QStringLiteral("arrow.down"), {{QStringLiteral("go-down-symbolic"), QStringLiteral("go-down")}, QStyle::SP_ArrowDown}},
        {QStringLiteral("return"),
         {{QStringLiteral("keyboard-enter-symbolic"), QStringLiteral("key-enter")}, QStyle::SP_DialogOkButton}},
        {QStringLiteral("location.fill"),
         {{QStringLiteral("find-location-symbolic"), QStringLiteral("go-jump")}, QStyle::SP_ArrowDown}},
        {QStringLiteral("scissors"), {{QStringLiteral("edit-cut-symbolic"), QStringLiteral("edit-cut")}, std::nullopt}},
        {QStringLiteral("arrow.left.to.line"),
         {{QStringLiteral("go-first-symbolic"), QStringLiteral("go-first")}, QStyle::SP_MediaSkipBackward}},
        {QStringLiteral("arrow.right.to.line"),
         {{QStringLiteral("go-last-symbolic"), QStringLiteral("go-last")}, QStyle::SP_MediaSkipForward}},
        {QStringLiteral("delete.left"),
         {{QStringLiteral("edit-clear-symbolic"), QStringLiteral("edit-delete")}, QStyle::SP_TrashIcon}},
        {QStringLiteral("crop"),
         {{QStringLiteral("transform-crop-symbolic"),
           QStringLiteral("transform-crop"), QStringLiteral("edit-select-all-symbolic")},
          std::nullopt}},
        {QStringLiteral("chevron.left"),
         {{QStringLiteral("go-previous-symbolic"), QStringLiteral("go-previous")}, QStyle::SP_ArrowLeft}},
        {QStringLiteral("chevron.right"),
         {{QStringLiteral("go-next-symbolic"), QStringLiteral("go-next")}, QStyle::SP_ArrowRight}},
        {QStringLiteral("minus.magnifyingglass"),
         {{QStringLiteral("zoom-out-symbolic"), QStringLiteral("zoom-out")}, QStyle::SP_ArrowDown}},
        {QStringLiteral("plus.magnifyingglass"),
         {{QStringLiteral("zoom-in-symbolic"), QStringLiteral("zoom-in")}, QStyle::SP_ArrowUp}},
        // Library key windows.
        {QStringLiteral("lock"),
         {{QStringLiteral("changes-prevent-symbolic"), QStringLiteral("system-lock-screen-symbolic")}, std::nullopt}},
        {QStringLiteral("lock.open"), {{QStringLiteral("changes-allow-symbolic")}, std::nullopt}},
        {QStringLiteral("lock.shield"), {{QStringLiteral("security-high-symbolic")}, std::nullopt}},
        {QStringLiteral("checkmark.shield"), {{QStringLiteral("security-high-symbolic")}, QStyle::SP_DialogApplyButton}},
        {QStringLiteral("exclamationmark.shield"),
         {{QStringLiteral("security-medium-symbolic"), QStringLiteral("security-low-symbolic")}, QStyle::SP_MessageBoxWarning}},
        {QStringLiteral("key.horizontal"),
         {{QStringLiteral("dialog-password-symbolic"), QStringLiteral("dialog-password")}, std::nullopt}},
        {QStringLiteral("lock.rotation"),
         {{QStringLiteral("view-refresh-symbolic"), QStringLiteral("view-refresh")}, QStyle::SP_BrowserReload}},
        {QStringLiteral("arrow.triangle.2.circlepath"),
         {{QStringLiteral("view-refresh-symbolic"), QStringLiteral("view-refresh")}, QStyle::SP_BrowserReload}},
        {QStringLiteral("arrow.clockwise"),
         {{QStringLiteral("view-refresh-symbolic"), QStringLiteral("view-refresh")}, QStyle::SP_BrowserReload}},
        {QStringLiteral("checklist"),
         {{QStringLiteral("view-list-symbolic"), QStringLiteral("view-list-bullet-symbolic")},
          QStyle::SP_FileDialogDetailedView}},
        {QStringLiteral("text.grid"), {{QStringLiteral("view-grid-symbolic")}, QStyle::SP_FileDialogListView}},
        {QStringLiteral("text.badge.checkmark"), {{QStringLiteral("document-edit-symbolic")}, QStyle::SP_FileDialogContentsView}},
        {QStringLiteral("text.cursor"), {{QStringLiteral("insert-text-symbolic")}, QStyle::SP_FileDialogContentsView}},
        {QStringLiteral("books.vertical"),
         {{QStringLiteral("folder-documents-symbolic"), QStringLiteral("folder-documents")}, QStyle::SP_DirIcon}},
        {QStringLiteral("externaldrive.badge.exclamationmark"),
         {{QStringLiteral("drive-harddisk-symbolic"), QStringLiteral("drive-harddisk")}, QStyle::SP_DriveHDIcon}},
        // Settings categories and controls.
        {QStringLiteral("gearshape"),
         {{QStringLiteral("preferences-system-symbolic"), QStringLiteral("preferences-system")}, QStyle::SP_ComputerIcon}},
        {QStringLiteral("gear"),
         {{QStringLiteral("emblem-system-symbolic"), QStringLiteral("preferences-system")}, QStyle::SP_ComputerIcon}},
        {QStringLiteral("waveform.circle"),
         {{QStringLiteral("audio-input-microphone-symbolic"), QStringLiteral("audio-card")}, QStyle::SP_MediaVolume}},
        {QStringLiteral("clock.arrow.circlepath"),
         {{QStringLiteral("document-open-recent-symbolic"), QStringLiteral("document-open-recent")}, QStyle::SP_BrowserReload}},
        {QStringLiteral("cpu"), {{QStringLiteral("cpu-symbolic"), QStringLiteral("computer-symbolic")}, QStyle::SP_ComputerIcon}},
        {QStringLiteral("keyboard"),
         {{QStringLiteral("input-keyboard-symbolic"), QStringLiteral("input-keyboard")}, QStyle::SP_DesktopIcon}},
        {QStringLiteral("link"), {{QStringLiteral("insert-link-symbolic"), QStringLiteral("insert-link")}, QStyle::SP_DriveNetIcon}},
        {QStringLiteral("arrow.triangle.2.circlepath"),
         {{QStringLiteral("view-refresh-symbolic"), QStringLiteral("view-refresh")}, QStyle::SP_BrowserReload}},
        {QStringLiteral("chevron.up.chevron.down"),
         {{QStringLiteral("pan-down-symbolic"), QStringLiteral("go-down")}, QStyle::SP_ArrowDown}},
        {QStringLiteral("icloud"),
         {{QStringLiteral("emblem-synchronizing-symbolic"), QStringLiteral("network-server-symbolic")}, QStyle::SP_DriveNetIcon}},
        {QStringLiteral("icloud.and.arrow.down"),
         {{QStringLiteral("folder-download-symbolic"), QStringLiteral("go-down")}, QStyle::SP_ArrowDown}},
        // The speaker review's Undo and Redo and its uncertain-match badge.
        {QStringLiteral("arrow.uturn.backward"), {{QStringLiteral("edit-undo-symbolic"), QStringLiteral("edit-undo")}, QStyle::SP_ArrowBack}},
        {QStringLiteral("arrow.uturn.forward"), {{QStringLiteral("edit-redo-symbolic"), QStringLiteral("edit-redo")}, QStyle::SP_ArrowForward}},
        // The uncertain-match badge; at a help button's size its diamond reads as a missing glyph,
        // so help buttons keep "questionmark.circle".
        {QStringLiteral("questionmark.diamond"),
         {{QStringLiteral("dialog-question-symbolic"), QStringLiteral("help-about-symbolic")}, QStyle::SP_MessageBoxQuestion}},
    };
    return table;
}

// A name the table lacks still shows something, the neutral information symbol.
const Symbol &unknownSymbol()
{
    // Carries a style picture as well as theme names, so an unmapped name is treated like any row
    // with a fallback: DeferredSymbolEngine::isNull answers false for it without drawing.
    static const Symbol symbol{{QStringLiteral("dialog-information-symbolic"), QStringLiteral("dialog-information")},
                               QStyle::SP_MessageBoxInformation};
    return symbol;
}

// Never fails: a name outside the table gets the unknown symbol's row. The returned reference
// points into static data, so callers may hold on to it.
const Symbol &symbolFor(const QString &systemImage)
{
    const auto &table = symbols();
    const auto found = table.constFind(systemImage);
    if (found != table.cend())
        return *found;
    // Warn once per name for the whole process. Icons are looked up again and again as windows are
    // built, and the same missing row would otherwise fill the log.
    static QSet<QString> reported;
    if (!reported.contains(systemImage)) {
        reported.insert(systemImage);
        qWarning("No icon is mapped for the symbol \"%s\"", qPrintable(systemImage));
    }
    return unknownSymbol();
}

// What a look-up found, in one of three forms: an icon with the theme name that gave it, a style
// picture with an empty name, or a null icon with an empty name when neither source had anything.
struct Resolved
{
    QIcon icon;
    QString themeName;
};

// Goes from the best source to the last resort. For "trash" it tries "user-trash-symbolic", then
// "user-trash", then the style's SP_TrashIcon. For "pencil", which has no style picture, it ends
// with a null icon after its two theme names.
Resolved resolve(const QString &systemImage)
{
    // Has to come before the first fromTheme below: in a session without a theme of its own, the
    // names would otherwise be looked for before the fallback theme is in place. Later calls only
    // read the stored answer.
    installFallbackIconTheme();
    const Symbol &symbol = symbolFor(systemImage);
    for (const QString &name : symbol.themeNames) {
        QIcon icon = QIcon::fromTheme(name);
        // The first name the theme knows wins, and its name goes back with it so that
        // symbolThemeName can report which one was used.
        if (!icon.isNull())
            return {std::move(icon), name};
    }
    // The style belongs to the application, so without an application object there is no style to
    // ask and the result stays null.
    if (symbol.fallback && qApp)
        return {QApplication::style()->standardIcon(*symbol.fallback), {}};
    return {};
}

// A symbolic picture is drawn in one colour (with soft edges); a coloured picture, which the
// style and some themes offer, would be filled into a blob by tinting and keeps its colours.
bool isSingleColour(const QPixmap &pixmap)
{
    // The conversion to ARGB32 takes the alpha back out of the colour channels. In a premultiplied
    // image a half-transparent white edge reads as mid grey and would widen the spread of a
    // one-colour symbol.
    const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
    // Start with the range inside out, so that the first counted pixel sets both ends. A picture
    // with no pixel that counts keeps -255 as its spread and passes as single-coloured; tinting it
    // leaves it just as transparent.
    int low[3] = {255, 255, 255};
    int high[3] = {0, 0, 0};
    for (int y = 0; y < image.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            // Soft edges are left out: at low alpha the colour values are too coarse to say
            // anything about the symbol's own colour.
            if (qAlpha(line[x]) < 128)
                continue;
            const int channels[3] = {qRed(line[x]), qGreen(line[x]), qBlue(line[x])};
            for (int c = 0; c < 3; ++c) {
                low[c] = std::min(low[c], channels[c]);
                high[c] = std::max(high[c], channels[c]);
            }
        }
    }
    // Each channel is compared with itself, not with the others, so a plain red symbol is one
    // colour too. Greys from 60 to 100 spread by 40 and pass; white next to the red (200, 30, 30)
    // spreads by 225 in green and blue and does not.
    constexpr int kSpread = 48;
    return high[0] - low[0] <= kSpread && high[1] - low[1] <= kSpread && high[2] - low[2] <= kSpread;
}

// The icon of `symbolIcon`, drawn the first time a picture of it is asked for. Reading the
// icon theme's index and drawing its pictures is most of what a window's first toolbar
// costs; a button the toolbar hides until it applies never needs its picture.
class DeferredSymbolEngine final : public QIconEngine
{
public:
    // Only stores what drawing will need later. Neither the table nor the theme is touched here,
    // which is what keeps making such an icon cheap.
    DeferredSymbolEngine(QString systemImage, QColor color, int extent)
        : m_systemImage(std::move(systemImage))
        , m_color(std::move(color))
        , m_extent(extent)
    {
    }

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State state) override
    {
        // The drawn icon may be smaller than the rectangle a control offers, so it is centred
        // there.
        drawn().paint(painter, rect, Qt::AlignCenter, mode, state);
    }
    QSize actualSize(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        // Asking for a size draws the symbol as well, since only the finished icon knows what it
        // can offer. A layout that measures the icon therefore pays the cost at that moment.
        return drawn().actualSize(size, mode, state);
    }
    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        return drawn().pixmap(size, mode, state);
    }
    QPixmap scaledPixmap(const QSize &size, QIcon::Mode mode, QIcon::State state, qreal scale) override
    {
        return drawn().pixmap(size, scale, mode, state);
    }
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override
    {
        return drawn().availableSizes(mode, state);
    }
    bool isNull() override
    {
        // A symbol the style has a picture for always has one: that is known without drawing.
        if (!m_drawn && symbolFor(m_systemImage).fallback)
            return false;
        // Reached once the symbol has been drawn, or when the style has nothing for it. "pencil"
        // is such a case: whether it has a picture depends on the theme alone, so it has to be
        // looked up here.
        return drawn().isNull();
    }
    // The same for every symbol: it tells the kind of engine, not which picture it holds, so it
    // cannot serve to tell two icons apart.
    QString key() const override { return QStringLiteral("orvella-deferred-symbol"); }
    // The copy takes over the drawn icon if there is one. A copy made earlier draws its own when
    // first asked, and the two do not learn of each other's result.
    QIconEngine *clone() const override { return new DeferredSymbolEngine(*this); }

private:
    // The one gate to the picture: every method that needs it comes through here, so the look-up
    // and the drawing run at most once per engine.
    const QIcon &drawn()
    {
        // Tests whether drawing was tried, not whether it gave a picture. A null icon is kept like
        // any other, so a symbol that nobody has is not searched for on every repaint.
        if (!m_drawn)
            m_drawn = symbolIcon(m_systemImage, m_color, m_extent);
        return *m_drawn;
    }

    QString m_systemImage;
    QColor m_color;
    // Side length in device-independent pixels; symbolIcon multiplies it by the screen's pixel
    // ratio when it draws.
    int m_extent;
    // Empty until the first request. Once set it is a fixed picture in the colour given at
    // construction, so a change of palette or theme needs a new icon.
    std::optional<QIcon> m_drawn;
};

} // namespace

bool installFallbackIconTheme()
{
    // The function body runs on the first call and every later call returns that answer, false
    // included. A first call made before the application object exists therefore settles on false
    // for the rest of the process.
    static const bool installed = [] {
        if (!qApp)
            return false;
        // A desktop that names its theme (or its own fallback) keeps it; "hicolor" is the
        // base every theme builds on, which is what a bare session reports.
        const QString theme = QIcon::themeName();
        const QString fallback = QIcon::fallbackThemeName();
        const auto unnamed = [](const QString &name) { return name.isEmpty() || name == QLatin1String("hicolor"); };
        // Both names must be missing or "hicolor" to go on. Theme "hicolor" with an empty fallback
        // continues; a named theme, or "hicolor" with a named fallback, is left as the desktop set
        // it.
        if (!unnamed(theme) || !unnamed(fallback))
            return false;
        // Some platform plugins (offscreen, minimal) search no folder at all: the themes live
        // in the data folders' "icons", as toolkits without a desktop look for them.
        QStringList paths = QIcon::themeSearchPaths();
        // Found folders go behind the ones already searched, and a folder already present is not
        // added twice, so the existing order of preference holds.
        for (const QString &folder :
             QStandardPaths::locateAll(QStandardPaths::GenericDataLocation, QStringLiteral("icons"),
                                       QStandardPaths::LocateDirectory)) {
            if (!paths.contains(folder))
                paths.append(folder);
        }
        // A theme counts as installed when one of the folders holds its index file. The check
        // works on the local list, so leaving below with false has changed none of Qt's settings.
        const bool available = std::any_of(paths.cbegin(), paths.cend(), [](const QString &folder) {
            return QFileInfo::exists(folder + QLatin1Char('/') + QLatin1String(kFallbackIconTheme) +
                                     QStringLiteral("/index.theme"));
        });
        if (!available)
            return false;
        // Setting the folders also drops what earlier look-ups found (or did not find).
        QIcon::setThemeSearchPaths(paths);
        // The fallback theme is searched first, as toolkits without a desktop do, "hicolor"
        // after it: looking in "hicolor" first reads its long index (thousands of folders)
        // before the first symbol is drawn, when the symbols are all found in the fallback.
        QIcon::setThemeName(QLatin1String(kFallbackIconTheme));
        // Naming it as the fallback too keeps its pictures within reach if the theme name is set
        // to something else later on.
        QIcon::setFallbackThemeName(QLatin1String(kFallbackIconTheme));
        return true;
    }();
    return installed;
}

// Asks the table alone: no theme is read, no warning is printed, and a name for which symbolFor
// would give the unknown symbol is reported as false.
bool isMappedSymbol(const QString &systemImage) { return symbols().contains(systemImage); }

// Empty when the picture came from the style or when there is none. An unmapped name gives the
// theme name of the information symbol that stands in for it, so a non-empty answer does not prove
// that the symbol is mapped.
QString symbolThemeName(const QString &systemImage) { return resolve(systemImage).themeName; }

// The icon as the theme or style supplies it, neither tinted nor brought to a size. It may be
// null.
QIcon symbolSourceIcon(const QString &systemImage) { return resolve(systemImage).icon; }

// The extent is in device-independent pixels, the returned picture in device pixels with its ratio
// set. An extent of 16 at ratio 2 gives a picture of 32 by 32 that still takes up 16 by 16 in a
// layout. Null when no source has a picture.
QPixmap symbolPixmap(const QString &systemImage, const QColor &color, int extent, qreal devicePixelRatio)
{
    const QSize size(extent, extent);
    QPixmap source = resolve(systemImage).icon.pixmap(size, devicePixelRatio);
    if (source.isNull())
        return source;
    // A theme without the large size hands out a smaller picture; the symbol keeps its extent.
    const QSize devicePixels = size * devicePixelRatio;
    // QPixmap::size counts device pixels, so it is compared with the multiplied size. With 32
    // wanted, a 24 by 24 picture grows to 32 by 32, while one of 24 by 12 becomes 32 by 16,
    // because the proportions are kept.
    if (source.size() != devicePixels) {
        source = source.scaled(devicePixels, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        // The smaller picture may carry a ratio that suited its old size. Without the requested
        // one, the 32 pixels of the example would not be shown as 16.
        source.setDevicePixelRatio(devicePixelRatio);
    }
    // Decided on the scaled picture, the one that would be tinted. Coloured pictures leave here
    // and ignore the colour asked for.
    if (!isSingleColour(source))
        return source;
    QPixmap tinted(source.size());
    // With equal ratios the source is copied pixel for pixel; a different ratio here would make
    // the painter scale it.
    tinted.setDevicePixelRatio(source.devicePixelRatio());
    // A new pixmap has undefined contents, and the fill further down keeps whatever alpha it
    // finds, so leftovers would show up as coloured specks.
    tinted.fill(Qt::transparent);
    QPainter painter(&tinted);
    painter.drawPixmap(0, 0, source);
    // Keep the symbol's shape, give it the one colour.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    // SourceIn multiplies the colour's alpha by the alpha already there: with a colour of alpha
    // 0.6 a solid pixel ends at 0.6 and an edge pixel of 0.5 at 0.3. The rectangle takes device
    // pixels as logical units, so at ratio 2 it reaches past the picture and is clipped.
    painter.fillRect(QRect(QPoint(0, 0), source.size()), color);
    // The painter has to let go of the pixmap before it is handed to the caller.
    painter.end();
    return tinted;
}

QColor secondaryLabelColor(const QPalette &palette)
{
    // Always the active group's colour, so the label does not change its shade when its window
    // loses the focus.
    QColor color = palette.color(QPalette::Active, QPalette::WindowText);
    // Replaces the palette colour's own alpha. Black text on white then shows as a grey of about
    // 102, and on a dark window light text is dimmed towards the background in the same way.
    color.setAlphaF(0.6);
    return color;
}

QIcon symbolIcon(const QString &systemImage, const QColor &color, int extent)
{
    // The application's ratio is the highest among its screens, so the picture is sharp on the
    // finest one and is scaled down on the others. Without an application object the ratio is 1.
    const QPixmap pixmap = symbolPixmap(systemImage, color, extent, qApp ? qApp->devicePixelRatio() : 1.0);
    // The icon holds this one picture and no link to the theme. Where there is no picture it is
    // null, which is also what DeferredSymbolEngine::isNull reports after drawing.
    return pixmap.isNull() ? QIcon() : QIcon(pixmap);
}

QIcon deferredSymbolIcon(const QString &systemImage, const QColor &color, int extent)
{
    // QIcon takes ownership of the engine, and copies of the icon share it until one of them is
    // modified, so a picture drawn for one copy serves the others too.
    return QIcon(new DeferredSymbolEngine(systemImage, color, extent));
}

} // namespace orvella
