#pragma once

#include <QString>

namespace orvella {

// The user's settings files hold what others on the machine have no business reading (session
// times, the AI clients' names and levels): each lies in folders only its owner can enter
// (mode 0700) and is itself readable only by its owner (0600). Files and folders of an earlier
// version that are open to others are narrowed when the program next uses them.
namespace PrivateFiles {

// Makes the folder that holds `filePath` exist and be private; so too every folder between it
// and the user's configuration folder (the application's own folders there), never that
// folder itself. A missing folder is made private from the start. Why a folder could not be
// made or narrowed; empty when all is well. Links are followed: a folder kept elsewhere by
// the user is narrowed where it lies.
QString prepareFolderOf(const QString &filePath);

// Narrows `filePath` to mode 0600 when it exists and is open to others. Why it could not be
// narrowed; empty when all is well.
QString narrowFile(const QString &filePath);

} // namespace PrivateFiles

} // namespace orvella
