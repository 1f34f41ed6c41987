#pragma once

#include "protection/EncryptionMigrationModel.h"

class QWidget;

namespace orvella {

// The desktop's clipboard, save panel and the owner-only file writer, for the recovery step.
namespace desktoprecovery {

// The clipboard entry carries the password managers' "secret" hint, so clipboard histories
// that honour it do not keep the recovery key.
inline constexpr const char *kPasswordManagerHintFormat = "x-kde-passwordManagerHint";

bool writeSecretToClipboard(const QString &text);
QCoro::Task<std::optional<QString>> chooseTextFileDestination(QWidget *parent, QString suggestedFilename);
EncryptionMigrationModel::RecoveryPlatform platform(QWidget *dialogParent);

} // namespace desktoprecovery

} // namespace orvella
