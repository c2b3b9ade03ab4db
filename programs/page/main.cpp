// The game in a web page: the page makes a module, puts the two pictures into its file system as
// "a_sprita.pi1" and "a_ringen.pi1", and calls this main; the web host shows the frame in the page's
// canvas and takes the page's keys. Standard output is the page's terminal.
#include <algorithm>
#include <cstring>

#include "controls.h"
#include "game.h"
#include "rgb_picture.h"
#include "run_time.h"
#include "web_host.h"

// For the page's own-pictures control, before main: the RGBA pixels the browser decoded from a PNG
// become a picture file by the very conversion of "pi1 frompng", numbered by our playfield's palette.
// Returns 1 with the 32,034 bytes in `file`, or 0 with the reason, cut to fit, in `refusal`.
extern "C" int ftf_picture_from_rgba(const uint8_t* rgba, uint32_t width, uint32_t height, uint8_t* file,
                                     char* refusal, uint32_t refusalSize) {
    const pi1::PictureFromRgb picture = pi1::pictureFromRgb(rgba, width, height, 4);
    if (!picture.refusal.empty() || picture.file.size() != 32034) {
        if (refusalSize == 0) return 0;
        const size_t n = std::min<size_t>(picture.refusal.size(), refusalSize - 1);
        std::memcpy(refusal, picture.refusal.data(), n);
        refusal[n] = '\0';
        return 0;
    }
    std::memcpy(file, picture.file.data(), picture.file.size());
    return 1;
}

int main() {
    catchBreakSignals();
    holdClosedStandardHandles();
    static host::WebHost page(controls::forHosts());
    startRunTime(page);
    runGame();
}
