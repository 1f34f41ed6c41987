/*
 * Sends synthetic drag events to the sidebar outline and to the drop catcher of the content
 * column, and checks what is accepted, highlighted, moved or imported. Outline tests add their
 * folders, speakers and sessions first, then call makeOutline(), and call fromThisProgram() where
 * the drag must count as the program's own. hover() and drop() report only whether the outline
 * takes a drag; a move or an import may finish later, so the tests then wait on the model, the
 * importer or the outline's dropFinished signal. The column test needs no outline and sends its
 * events straight to a plain widget.
 */
#include "SidebarTestFixture.h"

#include "sidebar/LibraryImportDropCatcher.h"

#include <QDragEnterEvent>
#include <QMimeData>
#include <QSignalSpy>

using namespace orvella;
using namespace orvella::core;
using namespace orvella::test;

namespace {

// Adds an outline and the means to drag over it to the sidebar fixture, which supplies the model,
// the defaults and the importer.
class LibrarySidebarDragAndDropTest : public SidebarFixture
{
protected:
    void TearDown() override
    {
        // The synthetic drags end as a real one does, with a leave: an accepted enter made the
        // outline Qt's current drop target, to which the next test's drag moves would otherwise
        // still be sent after this outline is gone.
        if (outline) {
            QDragLeaveEvent leave;
            QApplication::sendEvent(outline->viewport(), &leave);
        }
        // The outline holds plain pointers to the model and the defaults, so it has to go before
        // the base class tears those down.
        outline.reset();
        SidebarFixture::TearDown();
    }
    // Call it after the folders and other items have been added, since load() runs at the start.
    // Its assertion leaves only this helper, not the calling test.
    void makeOutline()
    {
        load();
        outline = std::make_unique<LibrarySidebarOutline>(model.get(), defaults.get());
        // Tall enough to show the rows of these small libraries and still leave empty space below
        // the last one, which a test uses as a place without a target.
        outline->resize(320, 900);
        outline->setCatalogReady(true);
        outline->show();
        // Row positions are read from the view, so it has to be on screen and laid out before a
        // test asks for them.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(outline.get()));
    }
    // Drags from rows of this program (Qt knows the source of its own drags only, which a
    // synthetic event never has).
    void fromThisProgram()
    {
        outline->setDragSourceProbe([](const QDropEvent *) { return true; });
    }
    // In viewport coordinates, the same as the drag events use. An id without a row gives an empty
    // rectangle, so a test has to name a row that exists.
    QRect rowRect(const QString &id) const { return outline->visualRect(outline->outlineModel()->indexOf(id)); }

    // Moves a drag to `at` over the outline; returns the accepted action (IgnoreAction when
    // refused).
    Qt::DropAction hover(const QMimeData &data, QPoint at)
    {
        // An enter comes before the move, as in a real drag. The events go to the viewport because
        // that is where a scroll area receives its drags. Both actions are offered, so the one
        // returned is the outline's own choice.
        QDragEnterEvent enter(at, Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, {});
        QApplication::sendEvent(outline->viewport(), &enter);
        QDragMoveEvent move(at, Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, {});
        QApplication::sendEvent(outline->viewport(), &move);
        return move.isAccepted() ? move.dropAction() : Qt::IgnoreAction;
    }
    // Hovers, then drops; returns whether the drop was taken.
    bool drop(const QMimeData &data, QPoint at)
    {
        // The answer to the hover is not used: the drop is sent even after a refusal, so a test
        // can see that the drop handler refuses by itself too.
        hover(data, at);
        QDropEvent event(at, Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, {});
        QApplication::sendEvent(outline->viewport(), &event);
        return event.isAccepted();
    }
    // The type can be chosen apart from the payload because sessions and speakers travel under
    // types of their own; folders use the generic one. The caller owns the data and must keep it
    // alive during the events.
    static std::unique_ptr<QMimeData> payloadData(const LibraryDragPayload &payload, const QString &type = LibraryDragTypes::generic())
    {
        auto data = std::make_unique<QMimeData>();
        data->setData(type, payload.encoded());
        return data;
    }
    // Writes sixteen bytes that only look like the start of a WAV file. That is enough here, since
    // the tests check which file is handed on and not its sound. The file is closed on return.
    QString audioFile(const QString &name)
    {
        const QString path = defaultsDir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray("RIFF....WAVEfmt "));
        return path;
    }

    std::unique_ptr<LibrarySidebarOutline> outline;
};

} // namespace

TEST_F(LibrarySidebarDragAndDropTest, FolderRowsDragOneGenericPayloadThatReadsBack)
{
    const auto work = addFolder(QStringLiteral("Work"));
    makeOutline();
    // What a dragged folder row writes is what a drop reads back.
    const auto data = payloadData(LibraryDragPayload::folder(LibraryFolderDomain::sessions, work.id));
    // Exactly one format, so a dragged folder offers no text or file to other programs.
    EXPECT_EQ(data->formats(), QStringList{LibraryDragTypes::generic()});
    EXPECT_EQ(LibrarySidebarOutline::dragPayloads(data.get()),
              QList<LibraryDragPayload>{LibraryDragPayload::folder(LibraryFolderDomain::sessions, work.id)});
    // Only folder rows can be dragged.
    EXPECT_TRUE(outline->outlineModel()->flags(outline->outlineModel()->indexOf(folderRow(work.id))) & Qt::ItemIsDragEnabled);
    // Section headers and smart views are built in and must not start a drag.
    for (const QString &id : {QStringLiteral("section:sessions"), QStringLiteral("smart:sessions:all")})
        EXPECT_FALSE(outline->outlineModel()->flags(outline->outlineModel()->indexOf(id)) & Qt::ItemIsDragEnabled);
}

TEST_F(LibrarySidebarDragAndDropTest, LibraryDragsLandOnTheRowUnderThePointerAndHeadersRefuse)
{
    const auto work = addFolder(QStringLiteral("Work"));
    const auto archive = addFolder(QStringLiteral("Archive"));
    makeOutline();
    // Without this the outline would treat the drag as foreign and refuse its library type on
    // every row, and the refusals below would prove nothing.
    fromThisProgram();
    const auto data = payloadData(LibraryDragPayload::folder(LibraryFolderDomain::sessions, archive.id));

    // Held on the last pixel of the Work row, right at the gap to the next row: the row under
    // the pointer is the target, not the gap.
    const QRect workRect = rowRect(folderRow(work.id));
    // bottom() of a QRect is the last pixel still inside it, so this point belongs to the Work row
    // although the next pixel down does not.
    EXPECT_EQ(hover(*data, QPoint(workRect.center().x(), workRect.bottom())), Qt::MoveAction);
    EXPECT_EQ(outline->dropHighlightID(), folderRow(work.id));

    for (const QString &header : {QStringLiteral("section:sessions"), QStringLiteral("section:speakers")}) {
        EXPECT_EQ(hover(*data, rowRect(header).center()), Qt::IgnoreAction) << header.toStdString();
        // The highlight set by the hover over Work must be gone as well; a refused row must not
        // leave the earlier target marked.
        EXPECT_TRUE(outline->dropHighlightID().isEmpty());
    }
    // Below the last row there is no target.
    EXPECT_EQ(hover(*data, QPoint(20, outline->viewport()->height() - 3)), Qt::IgnoreAction);
    // A folder of the other domain, or onto itself, is refused by the model.
    EXPECT_EQ(hover(*data, rowRect(QStringLiteral("smart:speakers:all")).center()), Qt::IgnoreAction);
    // Archive is the dragged folder itself, so its own row is the case of a folder dropped onto
    // itself.
    EXPECT_EQ(hover(*data, rowRect(folderRow(archive.id)).center()), Qt::IgnoreAction);
}

TEST_F(LibrarySidebarDragAndDropTest, PrivateTypesFromAnotherProcessAndUnknownIdentifiersAreRefused)
{
    const auto work = addFolder(QStringLiteral("Work"));
    const auto archive = addFolder(QStringLiteral("Archive"));
    addFiledSession(QStringLiteral("one"), std::nullopt);
    makeOutline();
    const QPoint onWork = rowRect(folderRow(work.id)).center();

    // No source widget: not a drag of this program, and library types are nothing to import.
    const auto folderData = payloadData(LibraryDragPayload::folder(LibraryFolderDomain::sessions, archive.id));
    EXPECT_EQ(hover(*folderData, onWork), Qt::IgnoreAction);
    EXPECT_FALSE(drop(*folderData, onWork));
    // The same drag would be a valid move if it came from this program, so an empty Work folder
    // shows that its origin alone stopped it.
    EXPECT_TRUE(model->folders(LibraryFolderDomain::sessions, work.id).isEmpty());

    // From this program, but naming a session the library does not hold (well formed): the
    // model refuses it in validation, and the drop is refused as well rather than taken and
    // then left undone.
    fromThisProgram();
    // The library holds one session, but under another id, so the refusal comes from the unknown
    // id and not from an empty library.
    const auto unknown = payloadData(LibraryDragPayload::sessions({QStringLiteral("20200101-000000")}), LibraryDragTypes::sessions());
    EXPECT_EQ(hover(*unknown, onWork), Qt::IgnoreAction);
    EXPECT_FALSE(drop(*unknown, onWork));
    EXPECT_EQ(model->folderCount(LibraryFolderDomain::sessions, work.id), 0);
}

TEST_F(LibrarySidebarDragAndDropTest, FolderDroppedOnAFolderIsMovedRevealedSavedAndSelected)
{
    const auto work = addFolder(QStringLiteral("Work"));
    const auto archive = addFolder(QStringLiteral("Archive"));
    makeOutline();
    fromThisProgram();
    ASSERT_TRUE(drop(*payloadData(LibraryDragPayload::folder(LibraryFolderDomain::sessions, archive.id)),
                     rowRect(folderRow(work.id)).center()));
    // The drop only tells that it was taken. The move itself is waited for, with the selection of
    // the moved folder as the sign that it is done.
    ASSERT_TRUE(spinUntil([&] { return model->selectedSidebarItem() == LibrarySidebarItem::folder(LibraryFolderDomain::sessions, archive.id); }));
    EXPECT_EQ(model->folderAncestorIds(LibraryFolderDomain::sessions, archive.id), QStringList{work.id});
    // Work had to be opened to reveal the folder, and that is stored too, so the branch would be
    // open again on the next start.
    EXPECT_EQ(storedDisclosure(), QStringList{work.id});
    EXPECT_TRUE(outline->isExpanded(outline->outlineModel()->indexOf(folderRow(work.id))));
    const auto rows = outline->selectionModel()->selectedRows();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows.first().data(LibrarySidebarOutlineModel::NodeIDRole).toString(), folderRow(archive.id));

    // Back to the top level through a smart view: selection and disclosure stay as they were.
    model->setSelectedSidebarItem(LibrarySidebarItem());
    defaults->remove(QLatin1String(LibrarySidebarPreferences::disclosureStateKey));
    // The selection is expected not to change this time, so it cannot serve as the sign of the
    // end; the signal can. The spy is in place before the drop so that it cannot miss it.
    QSignalSpy finished(outline.get(), &LibrarySidebarOutline::dropFinished);
    ASSERT_TRUE(drop(*payloadData(LibraryDragPayload::folder(LibraryFolderDomain::sessions, archive.id)),
                     rowRect(QStringLiteral("smart:sessions:unfiled")).center()));
    ASSERT_TRUE(spinUntil([&] { return finished.count() == 1; }));
    EXPECT_TRUE(model->folderAncestorIds(LibraryFolderDomain::sessions, archive.id).isEmpty());
    // Work and Archive are both at the top level again.
    EXPECT_EQ(model->folders(LibraryFolderDomain::sessions, std::nullopt).size(), 2);
    EXPECT_EQ(model->selectedSidebarItem(), LibrarySidebarItem());
    EXPECT_EQ(storedDisclosure(), QStringList{"<none>"});
}

TEST_F(LibrarySidebarDragAndDropTest, SpeakersAreFiledAlsoFromTheModelsCachedPayload)
{
    const auto team = addFolder(QStringLiteral("Team"), std::nullopt, LibraryFolderDomain::speakers);
    addFiledSpeaker(QStringLiteral("Ann"), std::nullopt, 0.2f);
    addFiledSpeaker(QStringLiteral("Bob"), std::nullopt, 0.8f);
    makeOutline();
    fromThisProgram();
    // Speaker ids go into the payload in lower case and without braces. The names are only labels:
    // the checks count members, so it does not matter which speaker comes first.
    const QString ann = model->speakers().at(0).id.toString(QUuid::WithoutBraces).toLower();
    const QString bob = model->speakers().at(1).id.toString(QUuid::WithoutBraces).toLower();
    const QPoint onTeam = rowRect(folderRow(team.id, LibraryFolderDomain::speakers)).center();

    const auto data = payloadData(LibraryDragPayload::speakers({ann}), LibraryDragTypes::speakers());
    // Speaker folders take speakers as a move, like folders in the test above.
    EXPECT_EQ(hover(*data, rowRect(folderRow(team.id, LibraryFolderDomain::speakers)).center()), Qt::MoveAction);
    // Speakers never go into a session folder's place.
    EXPECT_EQ(hover(*data, rowRect(QStringLiteral("smart:sessions:unfiled")).center()), Qt::IgnoreAction);
    ASSERT_TRUE(drop(*data, onTeam));
    ASSERT_TRUE(spinUntil([&] { return model->folderCount(LibraryFolderDomain::speakers, team.id) == 1; }));

    // A speaker drag whose data is missing: the model's remembered drag stands in for it.
    model->itemProvider(LibraryDragPayload::speakers({bob}));
    QMimeData empty;
    // The type is there but holds no bytes, so the outline can tell that speakers are being
    // dragged but not which ones.
    empty.setData(LibraryDragTypes::speakers(), QByteArray());
    QSignalSpy finished(outline.get(), &LibrarySidebarOutline::dropFinished);
    ASSERT_TRUE(drop(empty, onTeam));
    ASSERT_TRUE(spinUntil([&] { return finished.count() == 1; }));
    // One speaker from the readable payload and one from the remembered drag make two.
    EXPECT_EQ(model->folderCount(LibraryFolderDomain::speakers, team.id), 2);
    EXPECT_FALSE(model->cachedDragPayload(LibraryFolderDomain::speakers, LibraryDragPayload::Kind::speakers))
        << "the remembered drag is cleared once the model has answered";
}

TEST_F(LibrarySidebarDragAndDropTest, ExternalAudioIsImportedOnSessionsRowsOnly)
{
    const auto work = addFolder(QStringLiteral("Work"));
    const auto team = addFolder(QStringLiteral("Team"), std::nullopt, LibraryFolderDomain::speakers);
    // fromThisProgram() is left out on purpose: a file dragged in from outside must be taken
    // without it.
    makeOutline();
    QMimeData file;
    file.setUrls({QUrl::fromLocalFile(audioFile(QStringLiteral("interview.wav")))});

    // The rows of the speakers section and a header refuse audio both while it hovers and when it
    // is dropped, so the importer must still be empty after the loop.
    for (const QString &id : {QStringLiteral("smart:speakers:all"), QStringLiteral("smart:speakers:unfiled"),
                              folderRow(team.id, LibraryFolderDomain::speakers), QStringLiteral("section:sessions")}) {
        EXPECT_EQ(hover(file, rowRect(id).center()), Qt::IgnoreAction) << id.toStdString();
        EXPECT_FALSE(drop(file, rowRect(id).center())) << id.toStdString();
    }
    EXPECT_TRUE(importer->batches.isEmpty());

    // Audio is copied, not moved as library items are, so the source is not told to remove its
    // file.
    EXPECT_EQ(hover(file, rowRect(QStringLiteral("smart:sessions:all")).center()), Qt::CopyAction);
    ASSERT_TRUE(drop(file, rowRect(folderRow(work.id)).center()));
    ASSERT_TRUE(spinUntil([&] { return importer->batches.size() == 1; }));
    // The folder row under the pointer becomes the destination of the import.
    EXPECT_EQ(importer->batches.first().destinationFolderId, work.id);
    ASSERT_EQ(importer->batches.first().sources.size(), 1);
    EXPECT_EQ(importer->batches.first().sources.first().fileUrl.fileName(), QStringLiteral("interview.wav"));

    // A file type the library cannot import is refused.
    QMimeData text;
    const QString notes = defaultsDir.filePath(QStringLiteral("notes.txt"));
    // The temporary QFile creates an empty file and closes it at once. The file has to exist so
    // that the refusal comes from its type and not from its absence.
    QFile(notes).open(QIODevice::WriteOnly);
    text.setUrls({QUrl::fromLocalFile(notes)});
    EXPECT_EQ(hover(text, rowRect(folderRow(work.id)).center()), Qt::IgnoreAction);
}

TEST_F(LibrarySidebarDragAndDropTest, RawAudioDataIsImportedAndADropWithNothingImportableIsReported)
{
    makeOutline();
    const QPoint onUnfiled = rowRect(QStringLiteral("smart:sessions:unfiled")).center();
    QMimeData audio;
    // The length is given because the header contains zero bytes; without it the array would end
    // at the first of them, after 5 bytes instead of 16.
    audio.setData(QStringLiteral("audio/wav"), QByteArray("RIFF\x24\x00\x00\x00WAVEfmt ", 16));
    ASSERT_TRUE(drop(audio, onUnfiled));
    ASSERT_TRUE(spinUntil([&] { return importer->batches.size() == 1; }));
    const auto &batch = importer->batches.first();
    // The unfiled view stands for no folder, so the batch carries no destination.
    EXPECT_FALSE(batch.destinationFolderId);
    ASSERT_EQ(batch.sources.size(), 1);
    // Raw data has no file of its own, so it arrives as a temporary file marked as managed. Its
    // content must match the offered bytes, zeros included.
    EXPECT_TRUE(batch.sources.first().isManagedTemporary);
    QFile kept(batch.sources.first().fileUrl.toLocalFile());
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), audio.data(QStringLiteral("audio/wav")));

    // Offered as audio, but nothing arrives: taken, and said so.
    QMimeData empty;
    empty.setData(QStringLiteral("audio/wav"), QByteArray());
    QSignalSpy finished(outline.get(), &LibrarySidebarOutline::dropFinished);
    ASSERT_TRUE(drop(empty, onUnfiled));
    ASSERT_TRUE(spinUntil([&] { return finished.count() == 1; }));
    EXPECT_EQ(model->errorMessage(), QStringLiteral("None of the dropped items can be imported."));
    // Still only the batch from the first drop; the empty one reaches the model as a message and
    // not the importer.
    EXPECT_EQ(importer->batches.size(), 1);
}

TEST_F(LibrarySidebarDragAndDropTest, DropCatcherTakesImportableDragsOverItsColumnsOnly)
{
    load();
    QWidget column;
    column.setObjectName(QStringLiteral("content-column"));
    column.resize(300, 300);
    // The callbacks tie the catcher to the model, so its effects can be read from the model and
    // the importer without a window around the column.
    LibraryImportDropCatcher catcher(LibraryImportDropCatcher::modelCallbacks(model.get()));
    catcher.watch(&column);
    column.show();
    // watch() must have turned drops on, because Qt delivers real drags only to widgets that
    // accept them.
    ASSERT_TRUE(column.acceptDrops());

    // Sent to the column and not to the catcher: the catcher sees them as an event filter, as it
    // would with real drags.
    const auto send = [&](QEvent &event) { QApplication::sendEvent(&column, &event); };
    QMimeData unsupported;
    unsupported.setData(QStringLiteral("text/plain"), "hello");
    QDragEnterEvent refused(QPoint(10, 10), Qt::CopyAction, &unsupported, Qt::LeftButton, {});
    send(refused);
    EXPECT_FALSE(refused.isAccepted());
    // A refused drag must not raise the import banner either.
    EXPECT_FALSE(model->isImportDropTargeted());

    QMimeData files;
    const QString first = defaultsDir.filePath(QStringLiteral("a.wav"));
    const QString second = defaultsDir.filePath(QStringLiteral("b.mp4"));
    for (const QString &path : {first, second}) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("x");
    }
    // The middle file is never created, so the list mixes importable files with one that cannot be
    // read.
    files.setUrls({QUrl::fromLocalFile(first), QUrl::fromLocalFile(defaultsDir.filePath(QStringLiteral("missing.wav"))),
                   QUrl::fromLocalFile(second)});
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &files, Qt::LeftButton, {});
    send(enter);
    EXPECT_TRUE(enter.isAccepted());
    EXPECT_TRUE(model->isImportDropTargeted());
    QDragLeaveEvent leave;
    send(leave);
    EXPECT_FALSE(model->isImportDropTargeted());

    // The same event object is sent again and still carries its accepted flag from the first time,
    // so only the model's state is checked after it.
    send(enter);
    EXPECT_TRUE(model->isImportDropTargeted());
    QDropEvent dropped(QPointF(10, 10), Qt::CopyAction, &files, Qt::LeftButton, {});
    send(dropped);
    EXPECT_TRUE(dropped.isAccepted());
    EXPECT_FALSE(model->isImportDropTargeted()) << "the banner goes before the import starts";
    // The import starts after the drop event has returned, so the batch is waited for.
    ASSERT_TRUE(spinUntil([&] { return importer->batches.size() == 1; }));
    QStringList names;
    for (const auto &source : importer->batches.first().sources)
        names.append(source.fileUrl.fileName());
    EXPECT_EQ(names, (QStringList{"a.wav", "b.mp4"})) << "in drop order, without what cannot be imported";
    // The content column is not a folder, so the files go in without a destination.
    EXPECT_FALSE(importer->batches.first().destinationFolderId);

    // Clicks still reach the column.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::LeftButton, {});
    // A filter that returns false lets the event continue to the widget; true would swallow the
    // click.
    EXPECT_FALSE(catcher.eventFilter(&column, &press));

    QMimeData empty;
    // The audio type is offered with no bytes behind it, so the enter is accepted on the type
    // alone and the failure shows only at the drop.
    empty.setData(QStringLiteral("audio/ogg"), QByteArray());
    QDragEnterEvent offered(QPoint(10, 10), Qt::CopyAction, &empty, Qt::LeftButton, {});
    send(offered);
    EXPECT_TRUE(offered.isAccepted()) << "audio is offered";
    QDropEvent nothing(QPointF(10, 10), Qt::CopyAction, &empty, Qt::LeftButton, {});
    send(nothing);
    EXPECT_TRUE(nothing.isAccepted());
    // The message is already set when the drop event returns; nothing is waited for here, unlike
    // in the outline's test of the same case.
    EXPECT_EQ(model->errorMessage(), QStringLiteral("None of the dropped items can be imported."));
}
