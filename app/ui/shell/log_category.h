#pragma once

#include <QLoggingCategory>

namespace velk {

// Developer diagnostics of the widgets ("velk.ui"), off by default.
Q_DECLARE_LOGGING_CATEGORY(lcUi)

} // namespace velk
