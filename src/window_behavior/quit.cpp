#include "window_behavior/quit.hpp"

#include "updater/install.hpp"

#include <atomic>

namespace harbelle {
namespace {
std::atomic<bool> quitting{false};
}

bool quit_application(AppState* state, AppHandle& app) {
    if (quitting.exchange(true)) return false;
    // When the installer starts, the updater ends the process itself.
    if (state) install_on_close(*state, app);
    app.exit(0);
    return true;
}

}  // namespace harbelle
