#pragma once

#include "core/exporting/ExportFormat.h"
#include "core/library/LibraryFolderEditing.h"
#include "core/library/LibraryWorkspaceLayout.h"

#include "sidebar/LibraryFolderEditorSheet.h"

#include <QMessageBox>
#include <QPointer>
#include <QWidget>

namespace orvella {

class LibrarySidebarOutline;
class UserDefaults;

namespace core {
class LibraryViewModel;
} // namespace core

// The product's mark and name at the top of the sidebar; one element for screen readers.
class LibraryBrandLockup : public QWidget
{
    Q_OBJECT
public:
    explicit LibraryBrandLockup(QWidget *parent = nullptr);
};

// The library window's sidebar column: the brand lockup, the outline of sections, smart views
// and folders, and the window's activity dock at the bottom. It owns the expanded folders and
// the column width (both remembered in the user defaults), presents the folder editor for the
// model's pending request and the alert for a folder delete the model refused, hands the
// outline's folder requests to the model, and keeps the selected folder's ancestors expanded.
//
// The window hands in the Ctrl-held flag, the Go menu's jump items, the density and whether the
// library has loaded (`catalogReady`); before it has, menus, drops and folder names are refused.
class LibrarySidebar : public QWidget
{
    Q_OBJECT
public:
    // `activityDock` (may be null) is placed at the bottom and owned by the sidebar from then on.
    // `defaults`: where the two remembered values live (the standard defaults when null).
    LibrarySidebar(core::LibraryViewModel *model, QWidget *activityDock = nullptr, UserDefaults *defaults = nullptr,
                   QWidget *parent = nullptr);
    ~LibrarySidebar() override;

    void setCommandHeld(bool held);
    void setJumpItems(const QList<core::LibrarySidebarItem> &items);
    void setDensity(core::LibraryDensity density);
    void setCatalogReady(bool ready);
    bool catalogReady() const { return m_catalogReady; }

    LibrarySidebarOutline *outline() const { return m_outline; }
    // The column width (pixels) the window should start the column with; follows the column.
    double sidebarWidth() const { return m_sidebarWidth; }

    // The blocked-delete alert's texts.
    QString blockedDeleteTitle() const;
    static QString blockedDeleteMessage(const core::LibraryFolderTarget &target);
    bool blockedDeletePresented() const;
    void setBlockedDeletePresented(bool presented);

    // Expands the ancestors of the model's selected folder and saves the expanded folders.
    void syncDisclosureStateWithSelection();

    // The sheet and the alert while they are shown (null otherwise).
    LibraryFolderEditorSheet *folderEditorSheet() const { return m_editorSheet; }
    QMessageBox *blockedDeleteAlert() const { return m_blockedAlert; }

Q_SIGNALS:
    void sidebarWidthChanged(double width);

protected:
    void showEvent(QShowEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void noteMeasuredWidth();
    void refreshFolderEditor();
    void refreshBlockedDelete();

    core::LibraryViewModel *m_model;
    UserDefaults *m_defaults;
    LibrarySidebarOutline *m_outline = nullptr;
    QPointer<LibraryFolderEditorSheet> m_editorSheet;
    QPointer<QMessageBox> m_blockedAlert;
    double m_sidebarWidth;
    bool m_catalogReady = false;
    bool m_hasAppeared = false;
};

} // namespace orvella
