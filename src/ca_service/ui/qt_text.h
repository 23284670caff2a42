#pragma once

// Our text (UTF-8 std::string) as Qt text.

#include <string>

#include <QString>

namespace ca_service::ui {

inline QString q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace ca_service::ui
