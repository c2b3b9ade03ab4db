// The window's geometry.
#include "geometry.h"

#include "frame.h"

namespace host {

int windowScale(int askedScale, std::optional<ScreenSize> usable) {
    if (askedScale > 0) return askedScale;
    int scale = preferredScale;
    if (usable)
        while (scale > 1 && (screenWidth * scale > usable->w || screenHeight * scale > usable->h))
            --scale;
    return scale;
}

PictureRect pictureRect(int outputWidth, int outputHeight, bool integer) {
    if (integer) {
        // The columns' width a, and the rows' height the whole number nearest to 1.2 a (a 320x200 frame on
        // a 4:3 screen), or the one below it when that does not fit.
        for (int a = outputWidth / frameWidth; a >= 1; --a) {
            const int nearest = (a * 6 + 2) / 5, below = a * 6 / 5;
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
