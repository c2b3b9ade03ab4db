// facetoface: the game in a window, with the keyboard of the machine it runs on, in real time.
// The pictures "a_sprita.pi1" and "a_ringen.pi1" are read from the current directory.
#include "game.h"
#include "host/sdl/sdl_host.h"
#include "platform.h"

int main() {
    catchBreakSignals();
    holdClosedStandardHandles();
    static std::unique_ptr<host::SdlHost> window = host::SdlHost::open();
    if (!window) return 1;
    startRunTime(*window);
    runGame();
}
