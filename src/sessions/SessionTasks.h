#pragma once

#include <QCoroTask>

namespace orvella {

// Runs a model operation that nobody awaits (a button's or menu item's action); the model
// reports its own failures, anything it throws is logged.
void runDetached(QCoro::Task<> task);
void runDetached(QCoro::Task<bool> task);

} // namespace orvella
