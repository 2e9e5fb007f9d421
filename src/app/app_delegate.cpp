/*
 * Holds the setup until the first launch call, creates the launcher window from it once, and shows
 * it; bringToFront does nothing before then.
 */
#include "app/app_delegate.h"

#include <QApplication>
#include <QGuiApplication>

#include <utility>

namespace velmora {

AppDelegate::AppDelegate(LauncherWindowController::Setup setup) : setup_(std::move(setup)) {}

void AppDelegate::applicationDidFinishLaunching() {
    // Closing the last window ends the event loop.
    QGuiApplication::setQuitOnLastWindowClosed(true);
    if (!windowController_) {
        windowController_ = LauncherWindowController::create(setup_);
    }
    bringToFront();
}

void AppDelegate::bringToFront() {
    if (!windowController_) {
        return;
    }
    // Only the minimised flag is cleared, so a maximised window stays maximised.
    windowController_->setWindowState(windowController_->windowState() & ~Qt::WindowMinimized);
    windowController_->show();
    windowController_->raise();
    windowController_->activateWindow();
    // An alert stays above the window it belongs to.
    if (QWidget* modal = QApplication::activeModalWidget(); modal != nullptr && modal != windowController_.get()) {
        modal->raise();
        modal->activateWindow();
    }
}

}  // namespace velmora
