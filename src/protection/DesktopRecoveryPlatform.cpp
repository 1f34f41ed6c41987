/*
 * Supplies the three callables the recovery step uses: put the key on the clipboard, ask for a
 * text file path, and write the file. platform() binds them to a parent window for its dialogs.
 */
#include "protection/DesktopRecoveryPlatform.h"

#include "core/keys/RecoveryPhraseFileWriter.h"

#include <QClipboard>
#include <QCoroSignal>
#include <QDir>
#include <QFileDialog>
#include <QGuiApplication>
#include <QMimeData>
#include <QPointer>
#include <QStandardPaths>

namespace orvella::desktoprecovery {

bool writeSecretToClipboard(const QString &text)
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    if (!clipboard)
        return false;
    // Emptied first, so that an earlier copy of the same text is not what the comparison below
    // finds.
    clipboard->clear();
    auto *mime = new QMimeData;
    mime->setText(text);
    mime->setData(QString::fromLatin1(kPasswordManagerHintFormat), QByteArrayLiteral("secret"));
    // The clipboard takes ownership of `mime`; it must not be deleted or used after this.
    clipboard->setMimeData(mime);
    const QMimeData *placed = clipboard->mimeData();
    return placed && placed->text() == text;
}

QCoro::Task<std::optional<QString>> chooseTextFileDestination(QWidget *parent, QString suggestedFilename)
{
    QPointer<QFileDialog> dialog = new QFileDialog(parent);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setNameFilter(QFileDialog::tr("Text (*.txt)"));
    dialog->setDefaultSuffix(QStringLiteral("txt"));
    dialog->setDirectory(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation));
    dialog->selectFile(suggestedFilename);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->open();
    // The dialog deletes itself on close and may also go with its parent, so after the wait the
    // QPointer is tested before anything is read from it.
    const int result = co_await qCoro(dialog.data(), &QDialog::finished);
    if (!dialog || result != QDialog::Accepted || dialog->selectedFiles().isEmpty())
        co_return std::nullopt;
    co_return dialog->selectedFiles().constFirst();
}

EncryptionMigrationModel::RecoveryPlatform platform(QWidget *dialogParent)
{
    // A parent destroyed before the user saves reads as null here, and the dialog then opens
    // without a parent.
    QPointer<QWidget> parent(dialogParent);
    return EncryptionMigrationModel::RecoveryPlatform{
        &writeSecretToClipboard,
        [parent](QString name) { return chooseTextFileDestination(parent.data(), std::move(name)); },
        [](const QString &text, const QString &path, int) { core::RecoveryPhraseFileWriter::write(text, path); },
    };
}

} // namespace orvella::desktoprecovery
