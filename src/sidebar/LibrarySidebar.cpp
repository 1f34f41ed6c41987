/*
 * Assembles the library's side column from a brand header, a folder outline and an optional
 * activity dock, and presents the dialogs the model asks for. Requests from the outline go to the
 * model, which answers by changing its pending editor or blocked delete; the refresh methods then
 * open, update or close a dialog to match. A dialog dismissed by the user clears the matching
 * state in the model. The column also remembers its width and opens the folders leading to the
 * selected one.
 */
#include "sidebar/LibrarySidebar.h"

#include "core/library/LibraryViewModel.h"
#include "platform/AppRuntimeIdentity.h"
#include "platform/Logger.h"
#include "sidebar/LibraryFolderEditorSheet.h"
#include "sidebar/LibrarySidebarOutline.h"
#include "sidebar/LibrarySidebarPreferences.h"

#include <QCoroTask>
#include <QFrame>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QPainter>
#include <QVBoxLayout>

// Q_INIT_RESOURCE declares an external function and so cannot be used inside a namespace, which is
// why this helper stands outside orvella.
static void initSidebarResources() { Q_INIT_RESOURCE(orvella_sidebar_resources); }

namespace orvella {

using namespace core;

namespace {

const Logger &log()
{
    static const Logger logger(QStringLiteral("LibrarySidebar"));
    return logger;
}

// Runs a model operation nobody awaits; the model reports its own failures.
QCoro::Task<> detached(QCoro::Task<> task)
{
    try {
        // The task is a by-value parameter, so it lives in this coroutine's frame until it is
        // done. Callers discard the result, which is why failures have to be caught and logged
        // here.
        co_await std::move(task);
    } catch (const std::exception &error) {
        log().error(QStringLiteral("A sidebar request failed: ") + QString::fromUtf8(error.what()));
    } catch (...) {
        log().error(QStringLiteral("A sidebar request failed"));
    }
}

// The product name, read once per process.
const QString &productName()
{
    static const QString name = AppRuntimeIdentity::current().productName;
    return name;
}

// The mark is read through the image format plugin for SVG, which the start-up warm-up has
// loaded beside the main thread (with the SVG library behind it), so the program links no SVG
// library of its own. Transparent where the mark cannot be read.
QPixmap brandMark(int extent, qreal devicePixelRatio)
{
    // Has to run before the reader opens the ":/" path, which exists only once the resource is
    // registered.
    initSidebarResources();
    // The mark is rendered at device pixels and then tagged with the ratio: an extent of 44 at
    // ratio 2 gives an 88 by 88 image that is still laid out as 44 by 44, and stays sharp.
    const QSize pixels = QSize(extent, extent) * devicePixelRatio;
    QImageReader reader(QStringLiteral(":/sidebar/LibraryBrandMark.svg"), "svg");
    reader.setScaledSize(pixels);
    QPixmap pixmap = QPixmap::fromImage(reader.read());
    if (pixmap.isNull()) {
        pixmap = QPixmap(pixels);
        pixmap.fill(Qt::transparent);
    }
    pixmap.setDevicePixelRatio(devicePixelRatio);
    return pixmap;
}

} // namespace

LibraryBrandLockup::LibraryBrandLockup(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("library-brand-lockup"));
    setAccessibleName(productName());
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 10, 12, 10);
    layout->setSpacing(10);
    auto *mark = new QLabel(this);
    mark->setObjectName(QStringLiteral("library-brand-mark"));
    mark->setPixmap(brandMark(44, devicePixelRatioF()));
    mark->setFixedSize(44, 44);
    // The lockup is read as one element: its name.
    mark->setAccessibleName(QString());
    layout->addWidget(mark);
    auto *name = new QLabel(this);
    name->setObjectName(QStringLiteral("library-brand-name"));
    name->setTextFormat(Qt::PlainText);
    name->setText(productName());
    name->setAccessibleName(productName());
    QFont font = name->font();
    // pointSizeF() is -1 for a font sized in pixels, in which case 10 stands in and gives 15
    // points. A 12-point font becomes 18.
    font.setPointSizeF((font.pointSizeF() > 0 ? font.pointSizeF() : 10) * 1.5);
    font.setWeight(QFont::DemiBold);
    name->setFont(font);
    layout->addWidget(name);
    layout->addStretch(1);
}

LibrarySidebar::LibrarySidebar(LibraryViewModel *model, QWidget *activityDock, UserDefaults *defaults, QWidget *parent)
    : QWidget(parent)
    , m_model(model)
    , m_defaults(defaults)
    , m_sidebarWidth(LibrarySidebarPreferences::initialWidth(defaults))
{
    setObjectName(QStringLiteral("library-sidebar"));
    setAccessibleName(tr("Sidebar", "Accessible name of the Library sidebar"));
    setMinimumWidth(int(LibrarySidebarPreferences::minimumWidth));
    setMaximumWidth(int(LibrarySidebarPreferences::maximumWidth));

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(new LibraryBrandLockup(this));
    auto *divider = new QFrame(this);
    divider->setObjectName(QStringLiteral("library-sidebar-divider"));
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    layout->addWidget(divider);
    layout->addSpacing(10);

    m_outline = new LibrarySidebarOutline(model, defaults, this);
    LibrarySidebarOutline::Requests requests;
    // Creating and renaming are plain calls, while deleting and exporting return tasks that run
    // detached. The lambdas hold a bare this, which works because the outline is a child of the
    // sidebar.
    requests.requestCreate = [this](LibraryFolderDomain domain, std::optional<QString> parent) {
        m_model->requestCreateFolder(domain, parent);
    };
    requests.requestRename = [this](LibraryFolderDomain domain, FolderTreeNode folder) {
        m_model->requestRenameFolder(domain, folder.id);
    };
    requests.requestDelete = [this](FolderTreeNode folder, LibraryFolderDomain domain) {
        detached(m_model->requestDeleteFolder(domain, folder.id));
    };
    requests.requestExportFolder = [this](std::optional<QString> folderId, ExportFormat format) {
        detached(m_model->exportFolder(folderId, format));
    };
    m_outline->setRequests(std::move(requests));
    layout->addWidget(m_outline, 1);
    if (activityDock) {
        activityDock->setParent(this);
        // The dock keeps its own height; the outline gives up room first.
        activityDock->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        layout->addWidget(activityDock, 0);
    }
    setFocusProxy(m_outline);

    connect(m_model, &LibraryViewModel::pendingFolderEditorChanged, this, &LibrarySidebar::refreshFolderEditor);
    connect(m_model, &LibraryViewModel::blockedFolderDeleteChanged, this, &LibrarySidebar::refreshBlockedDelete);
    connect(m_model, &LibraryViewModel::selectedSidebarItemChanged, this, &LibrarySidebar::syncDisclosureStateWithSelection);
    // The model may already hold a request from before the signals were connected, so both dialogs
    // are brought up to date once by hand.
    refreshFolderEditor();
    refreshBlockedDelete();
}

LibrarySidebar::~LibrarySidebar()
{
    // Both dialogs have the window as their parent, not the sidebar, and could outlive it. The
    // sheet's save callback captures this, so it must not remain after the sidebar is gone.
    if (m_editorSheet)
        delete m_editorSheet.data();
    if (m_blockedAlert)
        delete m_blockedAlert.data();
}

void LibrarySidebar::setCommandHeld(bool held) { m_outline->setCommandHeld(held); }
void LibrarySidebar::setJumpItems(const QList<LibrarySidebarItem> &items) { m_outline->setJumpItems(items); }
void LibrarySidebar::setDensity(LibraryDensity density) { m_outline->setDensity(density); }

void LibrarySidebar::setCatalogReady(bool ready)
{
    // Kept here as well as in the outline, because the folder editor's save callback tests it
    // before submitting a name.
    m_catalogReady = ready;
    m_outline->setCatalogReady(ready);
}

void LibrarySidebar::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The width and the open folders are set up on the first show only; showing the sidebar again
    // does not reopen folders the user has closed since.
    if (m_hasAppeared)
        return;
    m_hasAppeared = true;
    noteMeasuredWidth();
    syncDisclosureStateWithSelection();
}

void LibrarySidebar::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // Sizes given while the sidebar is hidden come from layout set-up and are not remembered;
    // showEvent() records the first real one.
    if (isVisible())
        noteMeasuredWidth();
}

void LibrarySidebar::noteMeasuredWidth()
{
    // A result comes back only when there is a new width to adopt, and only then is the signal
    // sent. The this-> is needed because the new variable hides the width() method within its own
    // initializer.
    if (const auto width = LibrarySidebarPreferences::rememberWidth(this->width(), m_sidebarWidth, m_defaults)) {
        m_sidebarWidth = *width;
        Q_EMIT sidebarWidthChanged(m_sidebarWidth);
    }
}

void LibrarySidebar::syncDisclosureStateWithSelection()
{
    const LibrarySidebarItem &item = m_model->selectedSidebarItem();
    // The domain is dereferenced below, so items that are not folders have to leave first.
    if (!item.isFolder())
        return;
    m_outline->expandFoldersAndSave(m_model->folderAncestorIds(*item.domain(), item.folderId()));
}

// ---- Folder editor -------------------------------------------------------------------------------

void LibrarySidebar::refreshFolderEditor()
{
    const auto &request = m_model->pendingFolderEditor();
    // Requests are compared by id. The same id leaves the open sheet and its typed text alone, a
    // different id closes it and opens a new one further down, and no request just closes it.
    if (m_editorSheet && (!request || m_editorSheet->request().id != request->id)) {
        // Closed by the model (dealt with, or replaced by a newer request): not a dismissal.
        LibraryFolderEditorSheet *sheet = m_editorSheet;
        // The pointer is cleared and the connection cut before close(), which emits finished;
        // otherwise the handler would run as though the user had dismissed the sheet.
        m_editorSheet.clear();
        sheet->disconnect(this);
        sheet->close();
        sheet->deleteLater();
    }
    if (!request || m_editorSheet)
        return;
    // Copied because request refers to state inside the model, which may have changed by the time
    // the sheet finishes.
    const QUuid requestId = request->id;
    auto *sheet = new LibraryFolderEditorSheet(*request, [this](QString name) {
        // Before the library has loaded the name is dropped and the sheet stays open.
        if (!m_catalogReady)
            return;
        detached(m_model->submitFolderEditor(std::move(name)));
    }, window());
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    connect(sheet, &QDialog::finished, this, [this, requestId] {
        // Dismissed by the user: the model's request ends with it.
        const auto &pending = m_model->pendingFolderEditor();
        // The id check keeps a late finish of an old sheet from wiping out a newer request.
        if (pending && pending->id == requestId)
            m_model->setPendingFolderEditor(std::nullopt);
    });
    m_editorSheet = sheet;
    // open() returns at once, so the outcome arrives through the save callback or the finished
    // signal.
    sheet->open();
}

// ---- Blocked delete --------------------------------------------------------------------------------

QString LibrarySidebar::blockedDeleteTitle() const
{
    const auto &target = m_model->blockedFolderDelete();
    if (!target)
        return {};
    const QString format = tr("The folder \"%1\" can't be deleted.", "Blocked folder delete title");
    // The name is inserted as it stands and not scanned again, so a folder called "%1" is shown
    // correctly. Without a target the title is empty.
    return QString(format).replace(QStringLiteral("%1"), target->name);
}

QString LibrarySidebar::blockedDeleteMessage(const LibraryFolderTarget &target)
{
    const QString contents = target.domain == LibraryFolderDomain::sessions ? QStringLiteral("sessions or subfolders")
                                                                           : QStringLiteral("speakers or subfolders");
    const QString format = tr("Remove the %1 inside this folder, then try again.", "Blocked folder delete message");
    return QString(format).replace(QStringLiteral("%1"), contents);
}

bool LibrarySidebar::blockedDeletePresented() const { return m_model->blockedFolderDelete().has_value(); }

void LibrarySidebar::setBlockedDeletePresented(bool presented)
{
    // Only dismissal is passed on. Asking for true does nothing, since the alert appears when the
    // model sets a blocked folder.
    if (!presented)
        m_model->setBlockedFolderDelete(std::nullopt);
}

void LibrarySidebar::refreshBlockedDelete()
{
    const auto &target = m_model->blockedFolderDelete();
    if (!target) {
        if (m_blockedAlert) {
            QMessageBox *alert = m_blockedAlert;
            // Same order as for the folder editor: forget the alert and disconnect it first, so
            // that closing it does not report a dismissal back to the model.
            m_blockedAlert.clear();
            alert->disconnect(this);
            alert->close();
            alert->deleteLater();
        }
        return;
    }
    // An alert that is already open gets the new folder's texts instead of a second alert on top
    // of it.
    if (m_blockedAlert) {
        m_blockedAlert->setText(blockedDeleteTitle());
        m_blockedAlert->setInformativeText(blockedDeleteMessage(*target));
        return;
    }
    auto *alert = new QMessageBox(window());
    alert->setObjectName(QStringLiteral("library-blocked-delete-alert"));
    alert->setIcon(QMessageBox::Warning);
    // The folder's name is the user's own text: never read as markup.
    alert->setTextFormat(Qt::PlainText);
    alert->setText(blockedDeleteTitle());
    alert->setInformativeText(blockedDeleteMessage(*target));
    alert->setAccessibleName(blockedDeleteTitle());
    QPushButton *ok = alert->addButton(tr("OK", "Dismiss blocked delete alert"), QMessageBox::RejectRole);
    ok->setObjectName(QStringLiteral("blocked-delete-ok"));
    ok->setAccessibleName(ok->text());
    alert->setDefaultButton(ok);
    alert->setWindowModality(Qt::WindowModal);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    // However the alert is closed, the model's blocked folder is cleared, so a later blocked
    // delete starts from an empty state.
    connect(alert, &QDialog::finished, this, [this] { setBlockedDeletePresented(false); });
    m_blockedAlert = alert;
    alert->open();
}

} // namespace orvella
