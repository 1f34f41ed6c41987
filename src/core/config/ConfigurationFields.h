#pragma once

// Internal to the configuration store: the table of addressable fields.

#include "core/config/OrvellaConfiguration.h"

#include <QVariant>

namespace orvella::core::detail {

enum class AssignResult { ok, unknownPath, wrongType, outOfRange };

// Sets the field at `keyPath` from `value` when the value has the field's type and lies in
// its range; otherwise leaves `configuration` as it was.
AssignResult assignValue(OrvellaConfiguration &configuration, const QString &keyPath, const QVariant &value);

} // namespace orvella::core::detail
