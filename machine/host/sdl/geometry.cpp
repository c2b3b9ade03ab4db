// The window's geometry.
#include "geometry.h"

#include "frame.h"

namespace host {

namespace {

// The rows' height for columns a screen pixels wide: the whole number nearest to 1.2 a (a 320x200 frame
// on a 4:3 screen).
int nearestRowHeight(int a) {
    return (a * 6 + 2) / 5;
}

} // namespace

ScreenSize windowSize(int scale, bool integer) {
    if (integer) return {frameWidth * scale, frameHeight * nearestRowHeight(scale)};
    return {screenWidth * scale, screenHeight * scale};
}

int windowScale(int askedScale, bool integer, std::optional<ScreenSize> usable) {
    int scale = askedScale > 0 ? askedScale : preferredScale;
    if (usable)
        while (scale > 1) {
            const ScreenSize size = windowSize(scale, integer);
            if (size.w <= usable->w && size.h <= usable->h) break;
            --scale;
        }
    return scale;
}

PictureRect pictureRect(int outputWidth, int outputHeight, bool integer) {
    if (integer) {
        // The columns' width a, and the rows' height the whole number nearest to 1.2 a (a 320x200 frame on
        // a 4:3 screen), or the one below it when that does not fit.
        for (int a = outputWidth / frameWidth; a >= 1; --a) {
            const int nearest = nearestRowHeight(a), below = a * 6 / 5;
            for (const int b : {nearest, below}) {
                const int w = frameWidth * a, h = frameHeight * b;
                if (w <= outputWidth && h <= outputHeight)
                    return {(outputWidth - w) / 2, (outputHeight - h) / 2, w, h};
            }
        }
    }
    int w = outputWidth, h = outputWidth * screenHeight / screenWidth;
    if (h > outputHeight) {
        h = outputHeight;
        w = outputHeight * screenWidth / screenHeight;
    }
    return {(outputWidth - w) / 2, (outputHeight - h) / 2, w, h};
}

} // namespace host
