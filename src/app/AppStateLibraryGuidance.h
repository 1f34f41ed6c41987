/*
 * Adapts AppState to the LibraryGuidance interface, with one answer, whether a setup window is
 * shown, supplied by a callback instead.
 */
#pragma once

#include "library/LibraryGuidance.h"

#include <QPointer>

#include <functional>

namespace orvella {

class AppState;

// The library window's notices and onboarding over the application state.
class AppStateLibraryGuidance : public LibraryGuidance
{
    Q_OBJECT
public:
    explicit AppStateLibraryGuidance(AppState *state, QObject *parent = nullptr);

    std::optional<QString> libraryInitializationError() const override;
    void retryLibrarySetup() override;
    // False until a callback is set; after that the callback runs on each query, so whatever it
    // captures has to stay valid as long as this object can be asked.
    bool librarySetupWindowShown() const override { return m_setupWindowShown && m_setupWindowShown(); }
    // Whether a library-key window is open; the owner emits changed() when that changes.
    void setSetupWindowShown(std::function<bool()> shown) { m_setupWindowShown = std::move(shown); }
    bool libraryRecoveryNeedsAttention() const override;
    bool libraryRecoveryHasMissingFolderKeys() const override;
    int permissionStatus() const override;
    QString permissionGuidance() const override;
    bool transcriptionModelAvailable() const override;
    int transcriptionModelSizeMB() const override;
    void startListening() override;
    void showPermissions() override;
    void downloadTranscriptionModel() override;
    std::optional<QString> recordingSaveFailure() const override;
    void retryRecordingSave() override;

private:
    // Not owned; the pointer turns null when the state is destroyed, which the methods check
    // before use.
    QPointer<AppState> m_state;
    std::function<bool()> m_setupWindowShown;
};

} // namespace orvella
