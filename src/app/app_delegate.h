#pragma once

#include <memory>

#include "app/launcher_window_controller.h"

namespace velmora {

// Owns the launcher window for the whole life of the application.
class AppDelegate {
public:
    explicit AppDelegate(LauncherWindowController::Setup setup);

    // Call once the event loop runs. Creates the window on the first call
    // only, and shows it. Closing that window quits the application, also
    // while a pipeline run is going on.
    void applicationDidFinishLaunching();

    // Shows the window on top, restored if it was minimised (another start
    // of the launcher asks for this).
    void bringToFront();

private:
    LauncherWindowController::Setup setup_;
    std::shared_ptr<LauncherWindowController> windowController_;
};

}  // namespace velmora
