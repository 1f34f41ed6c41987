#pragma once

#include <QObject>
#include <QString>

#include <optional>

namespace orvella {

// What the library window's notices and its empty-library onboarding read of the application
// and ask of it: whether the library opened, what a partial recovery left, a recording that
// could not be saved, the recording permissions and the transcription model. The application state implements it
// (`AppStateLibraryGuidance`); tests use a double. Main thread.
class LibraryGuidance : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // ---- Opening the library ---------------------------------------------------------------------
    // The last failure to open the encrypted library; none while no failure is known.
    virtual std::optional<QString> libraryInitializationError() const = 0;
    // Asks the application to open the library again (the key-wait window is put away first).
    virtual void retryLibrarySetup() = 0;
    // A window that sets up or unlocks the library is on screen: the notice does not offer its
    // action a second time.
    virtual bool librarySetupWindowShown() const { return false; }

    // ---- Partial recovery -------------------------------------------------------------------------
    virtual bool libraryRecoveryNeedsAttention() const = 0;
    // Some folders could not be read.
    virtual bool libraryRecoveryHasMissingFolderKeys() const = 0;

    // ---- Recording prerequisites ------------------------------------------------------------------
    // The combined permission status: 0 = every permission granted, 5 = not checked yet.
    virtual int permissionStatus() const = 0;
    virtual QString permissionGuidance() const = 0;
    // Whether the configured transcription model can be used now, and its download size.
    virtual bool transcriptionModelAvailable() const = 0;
    virtual int transcriptionModelSizeMB() const = 0;
    // "Start Listening": the application looks at the permissions again, then starts a
    // recording (and checks the model), or shows what is missing.
    virtual void startListening() = 0;
    // Opens the permissions window.
    virtual void showPermissions() = 0;
    // Prepares the configured model's download, shows the models settings and opens the
    // download window; no recording follows the download.
    virtual void downloadTranscriptionModel() = 0;

    // ---- The recording's save ----------------------------------------------------------------------
    // Why the last recording could not be saved, in the user's words; none while no save failed.
    virtual std::optional<QString> recordingSaveFailure() const = 0;
    // Tries to save it again, as the menu's "Retry Saving" does.
    virtual void retryRecordingSave() = 0;

    static constexpr int permissionsGranted = 0;
    static constexpr int permissionsNotDetermined = 5;

Q_SIGNALS:
    // Any of the facts above changed.
    void changed();
};

} // namespace orvella
