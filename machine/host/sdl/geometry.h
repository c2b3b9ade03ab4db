// Where the picture goes: the window's size from the player's scale or the screen's, and where the
// 320x200 frame lies in an output of any size, as a VGA monitor shows mode 13h on a 4:3 screen. Pure
// arithmetic, nothing of SDL.
#pragma once

#include <optional>

namespace host {

inline constexpr int screenWidth = 320, screenHeight = 240; // 4:3
inline constexpr int preferredScale = 3;
inline constexpr int maxWindowScale = 16;

// How the window shows the picture; the player's choice on the command line.
struct WindowOptions {
    bool fullscreen = false; // start in desktop fullscreen (Alt+Enter and F11 toggle it)
    int scale = 0;           // a window of scale times 320x240; 0 picks 3, or less on a small screen
    bool integer = false;    // frame pixels a whole number of screen pixels wide and high, bars around
};

struct ScreenSize {
    int w, h;
    friend bool operator==(const ScreenSize&, const ScreenSize&) = default;
};

// The window's size at a scale: scale times 320x240, or with `integer` frame pixels `scale` screen pixels
// wide and the whole number nearest 1.2 times that high (960x800 at 3, 1600x1200 at 5), so that the
// picture fills it as near to 4:3 as whole pixels allow.
ScreenSize windowSize(int scale, bool integer);

// The window's scale: the player's, or the preferred one, made smaller until the window fits the usable
// part of the screen (when it is known). A window is never larger than the screen it opens on.
int windowScale(int askedScale, bool integer, std::optional<ScreenSize> usable);

// Where the 320x200 frame goes in an output of the given size: a 4:3 picture as large as fits, centred,
// or with `integer`, pixels a whole number of screen pixels wide and high, as near to 4:3 as that
// allows, centred. What is left over is black.
struct PictureRect {
    int x, y, w, h;
    friend bool operator==(const PictureRect&, const PictureRect&) = default;
};
PictureRect pictureRect(int outputWidth, int outputHeight, bool integer);

// Nearest-pixel scaling, as SDL's and the replay's GIFs do it: screen pixel d of `screen` shows the frame
// pixel under its middle, of `frame` across the same length.
constexpr int sourceOf(int d, int screen, int frame) {
    return (2 * d + 1) * frame / (2 * screen);
}

// The first screen pixel that shows frame pixel f or one after it.
constexpr int firstShowing(int f, int screen, int frame) {
    const int over = 2 * screen * f - frame; // (2d + 1) frame >= 2 screen f
    return over <= 0 ? 0 : (over + 2 * frame - 1) / (2 * frame);
}

} // namespace host
