#pragma once

// The window run mode: builds the application and the window over what start-up built, hands
// the window to the sign pipeline's app_ref, and runs until the window is closed.

#include "ca_service/app/service.h"

namespace ca_service::ui {

// Runs on the main thread; returns 0 when the window was closed. Throws std::runtime_error when
// no window can be created (no display), so start-up runs headless instead. SIGINT and SIGTERM
// close the window.
int run_window(ServiceContext& ctx);

}  // namespace ca_service::ui
