#pragma once
// The program's life: start-up (`run_app`) and the listener that answers later copies.
// The Qt-free part of the start-up lives in composition/startup.hpp.

#include "composition/startup.hpp"
#include "core/app_handle.hpp"

namespace lodera {

namespace platform {
class SingleInstance;
}
// Later copies' requests to show the window go to `app`, for as long as the process runs.
void serve_show_requests(platform::SingleInstance& instance, AppHandle& app);

// The executable's main routine; ends the process from inside the event loop.
[[noreturn]] void run_app();

} // namespace lodera
