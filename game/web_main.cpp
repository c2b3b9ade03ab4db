// The game in a web page: the page makes a module, puts the two pictures into its file system as
// "a_sprita.pi1" and "a_ringen.pi1", and calls this main; the web host shows the frame in the page's
// canvas and takes the page's keys. Standard output is the page's terminal.
#include "game.h"
#include "run_time.h"
#include "web_host.h"

int main() {
    catchBreakSignals();
    holdClosedStandardHandles();
    static host::WebHost page;
    startRunTime(page);
    runGame();
}
