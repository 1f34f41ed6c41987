#pragma once

#include "core/keys/EncryptionMigrationExitCoordinator.h"
#include "platform/EnvelopeMigrationServicing.h"
#include "protection/EncryptionMigrationModel.h"

#include <QPointer>
#include <QWidget>

class QGridLayout;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace orvella {

namespace keywindow {
class SymbolLabel;
}

// The grid of the 24 recovery words: 4 columns, or 2 when narrower than 400. Reports its
// width to the model, which decides the column count.
class RecoveryWordGrid : public QWidget
{
    Q_OBJECT
public:
    RecoveryWordGrid(QStringList words, EncryptionMigrationModel *model, QWidget *parent = nullptr);
    int columns() const { return m_columns; }
    void relayout();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    EncryptionMigrationModel *m_model;
    QGridLayout *m_grid;
    QList<QWidget *> m_cells;
    int m_columns = 0;
};

// Content of the "encryption-migration" window.
class EncryptionMigrationView : public QWidget
{
    Q_OBJECT
public:
    // `newLibrary`: nothing older waits to move; the library is set up for the first time.
    EncryptionMigrationView(EnvelopeMigrationServicing *migrationService,
                            core::EncryptionMigrationExitCoordinator exitCoordinator, bool newLibrary = false,
                            QWidget *parent = nullptr);
    // Renders a model made elsewhere; the view hands it back with windowClosed() when it goes.
    explicit EncryptionMigrationView(EncryptionMigrationModel *model, QWidget *parent = nullptr);
    ~EncryptionMigrationView() override;

    EncryptionMigrationModel *model() const { return m_model; }

    // Texts of the string catalogue whose wording is the application's own.
    static QString introAssurance();
    static QString newLibraryAssurance();
    static QString progressAssurance();
    static QString failureGuidance();

private:
    void rebuild();
    void refresh();
    void announce(const QString &text);
    QWidget *buildIntro();
    QWidget *buildRecoveryWords();
    QWidget *buildConfirmWords();
    QWidget *buildMigrating();
    QWidget *buildDone();
    QWidget *buildFailed();

    QPointer<EncryptionMigrationModel> m_model;
    QWidget *m_content = nullptr;
    // Controls of the current step that change without a rebuild.
    QPointer<QPushButton> m_continueButton;
    QPointer<QPushButton> m_confirmButton;
    QPointer<keywindow::SymbolLabel> m_feedbackLabel;
    QPointer<keywindow::SymbolLabel> m_confirmationNotice;
    QPointer<QProgressBar> m_progress;
    QPointer<RecoveryWordGrid> m_grid;
    QList<QPointer<QLineEdit>> m_fields;
};

} // namespace orvella
