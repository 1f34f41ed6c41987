#pragma once

#include "library/LibraryViewFixture.h"

#include "core/library/AuditStore.h"
#include "core/library/GDPRComplianceService.h"
#include "core/library/SessionIdentifier.h"
#include "core/library/SessionIndex.h"
#include "speakerlibrary/SpeakerDetailView.h"
#include "speakerlibrary/SpeakerLibraryViews.h"
#include "speakerlibrary/SpeakerListView.h"
#include "speakerlibrary/SpeakerMergeSheet.h"
#include "speakerlibrary/SpeakerRenameSheet.h"

#include <QAction>
#include <QDialog>
#include <QListView>
#include <QMenu>
#include <QTest>

namespace orvella::test {

// The library window over a real encrypted library with the speaker pages installed as the
// application installs them. The pages' confirmations, panels and notices are answered by
// `pages`, the window's own alerts ("Library Error") by `dialogs`; "now" is the virtual clock.
class SpeakerLibraryFixture : public LibraryViewFixture
{
protected:
    void SetUp() override
    {
        LibraryViewFixture::SetUp();
        installSpeakerLibraryViews(factories, {&pages, &clock});
    }

    static core::LibrarySidebarItem allSpeakers()
    {
        return core::LibrarySidebarItem::smartView(core::LibrarySection::speakers, core::LibrarySmartViewKind::all);
    }

    // Builds, shows and loads the window on "All Speakers".
    void open()
    {
        makeView();
        showAndLoad();
        viewModel->setSelectedSidebarItem(allSpeakers());
        settle();
    }

    SpeakerListView *list() const { return view->findChild<SpeakerListView *>(); }
    SpeakerDetailView *detail() const { return view->findChild<SpeakerDetailView *>(); }

    QStringList rowNames() const
    {
        QStringList names;
        for (int row = 0; row < list()->rows()->rowCount(); ++row)
            names.append(list()->rows()->index(row).data().toString());
        return names;
    }

    QPoint rowCenter(const QUuid &id) const { return list()->list()->visualRect(list()->rows()->indexOf(id)).center(); }

    void clickRow(const QUuid &id, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QTest::mouseClick(list()->list()->viewport(), Qt::LeftButton, modifiers, rowCenter(id));
        settle();
    }

    // A right click at `point` of the list's viewport; the menu it opened, or null.
    QMenu *rightClick(QPoint point)
    {
        QTest::mousePress(list()->list()->viewport(), Qt::RightButton, Qt::NoModifier, point);
        QTest::mouseRelease(list()->list()->viewport(), Qt::RightButton, Qt::NoModifier, point);
        emit list()->list()->customContextMenuRequested(point);
        settle();
        return list()->contextMenu();
    }

    // The texts of a menu's entries, "-" for a divider; disabled items end in " (off)".
    static QStringList entries(const QMenu *menu)
    {
        QStringList texts;
        for (const QAction *action : menu->actions()) {
            if (action->isSeparator())
                texts.append(QStringLiteral("-"));
            else
                texts.append(action->text() + (action->isEnabled() ? QString() : QStringLiteral(" (off)")));
        }
        return texts;
    }

    static QAction *action(const QMenu *menu, const QString &objectName)
    {
        for (QAction *candidate : menu->actions()) {
            if (candidate->objectName() == objectName)
                return candidate;
        }
        return nullptr;
    }

    // The messages of the window's "Library Error" alerts so far.
    QStringList libraryErrors() const
    {
        QStringList texts;
        for (const auto &call : dialogs.calls())
            if (call.kind == ScriptedDialogPresenter::Kind::alert && call.title == QStringLiteral("Library Error"))
                texts.append(call.text);
        return texts;
    }

    ScriptedDialogPresenter pages;

    // The dialog of an open sheet with that object name.
    QDialog *sheet(const QString &objectName) const
    {
        for (QDialog *dialog : view->findChildren<QDialog *>(objectName)) {
            if (dialog->isVisible())
                return dialog;
        }
        return nullptr;
    }

    // The library's own data-rights service (the window's double cannot export).
    std::shared_ptr<core::GDPRComplianceService> realRights()
    {
        return std::make_shared<core::GDPRComplianceService>(stores.sessionIndex, memory,
                                                             std::make_shared<core::AuditStore>(stores.sessionIndex),
                                                             [this] { return service; });
    }

    // `count` sessions naming the speaker, written straight into the index (no content).
    QList<core::LibrarySession> insertHistory(const core::StoredSpeaker &speaker, int count)
    {
        QList<core::LibrarySession> records;
        for (int i = 0; i < count; ++i) {
            core::LibrarySession record;
            record.startedAt = at(1, 8).addSecs(i * 60);
            record.id = core::SessionIdentifier::format(record.startedAt);
            record.title = QStringLiteral("Meeting %1").arg(i + 1, 2, 10, QLatin1Char('0'));
            record.duration = 60;
            record.speakerLabels = {uuidLabel(speaker)};
            if (i % 2 == 0)
                record.audioSize = 1000;
            records.append(record);
        }
        insertRecords(dir.path(), keys->deriveKey(core::SessionIndex::keyContext()), records);
        return records;
    }

    // A session naming the speakers by identifier.
    core::LibrarySession addSessionWith(int day, const QString &title, const QList<core::StoredSpeaker> &speakers)
    {
        QStringList labels;
        for (const auto &speaker : speakers)
            labels.append(uuidLabel(speaker));
        return addSession(at(day), title, 60, labels);
    }
};

} // namespace orvella::test
