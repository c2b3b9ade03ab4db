// Surfaces, images and clipped placement.
#include "drawing.h"

Surface currentSurface = nullptr;
Surface placementTarget = DisplayWindow;

void selectSurface(Surface surface) {
    currentSurface = surface;
    setPlacementTarget(surface);
}

void setPlacementTarget(Surface surface) {
    placementTarget = surface;
}

uint8_t readPixel(int16_t x, int16_t y) {
    return currentSurface[pixelIndex(x, y)];
}

Image* newImage(uint16_t width, uint16_t height) {
    auto* image =
        static_cast<Image*>(memAllocate(static_cast<uint16_t>(uint32_t{width} * height + sizeof(Image))));
    image->width = width;
    image->height = height;
    return image;
}

void copyFromSurface(int16_t x, int16_t y, Image* image) {
    const uint16_t width = image->width;
    uint8_t* row = image->pixels();
    for (uint16_t r = 0; r < image->height; ++r, row += width) {
        const uint16_t start = pixelIndex(x, static_cast<int16_t>(y + r));
        // A row that runs past the last byte of the window continues at its first, as the 16-bit
        // offset of the copy does.
        const uint32_t beforeWrap = 65536u - start;
        if (width <= beforeWrap) {
            copyBytes(currentSurface + start, row, width);
        } else {
            copyBytes(currentSurface + start, row, static_cast<uint16_t>(beforeWrap));
            copyBytes(currentSurface, row + beforeWrap, static_cast<uint16_t>(width - beforeWrap));
        }
    }
}

void grabImage(int16_t x1, int16_t y1, int16_t x2, int16_t y2, Image*& image) {
    const auto width = static_cast<uint16_t>(x2 - x1 + 1);
    const auto height = static_cast<uint16_t>(y2 - y1 + 1);
    image = newImage(width, height);
    copyFromSurface(x1, y1, image);
}

void saveScreen(Image*& image) {
    grabImage(0, 0, 319, 199, image);
}

void putImage(int16_t x, int16_t y, const Image* image) {
    placeClipped(x, y, image);
}

void restoreScreen(const Image* image) {
    putImage(0, 0, image);
}

void placeClipped(int16_t x, int16_t y, const Image* image) {
    const int w = image->width;
    const int h = image->height;
    const uint8_t* source = image->pixels();

    // Rows, from the top row alone.
    int rows;
    int targetY = y;
    if (y < 0) {
        if (y <= -h) return;
        // No image is taller than the frame, but should one be, it still stops at the bottom row.
        rows = h + y < 200 ? h + y : 200;
        source += static_cast<long>(-y) * w;
        targetY = 0;
    } else {
        if (y >= 200) return;
        rows = h < 200 - y ? h : 200 - y;
    }

    // Columns, from the left column alone.
    if (x <= -w || x >= 320) return;
    uint8_t* destination = placementTarget + targetY * 320;
    if (x == 0 && w == 320 && (source + rows * 320 <= destination || destination + rows * 320 <= source)) {
        // Rows as wide as the frame lie end to end in both: one copy makes the same pixels as a copy a row,
        // unless the two overlap.
        copyBytes(source, destination, static_cast<uint16_t>(rows * 320));
    } else if (x == 0 && w <= 320) {
        // Whole rows.
        copyRows(source, static_cast<uint16_t>(w), destination, 320, static_cast<uint16_t>(w),
                 static_cast<uint16_t>(rows));
    } else if (x < 0) {
        // Clipped on the left: both positions step over the hidden columns first.
        const int hidden = -x;
        const int columns = w + x < 320 ? w + x : 320;
        copyRows(source + hidden, static_cast<uint16_t>(w), destination, 320, static_cast<uint16_t>(columns),
                 static_cast<uint16_t>(rows));
    } else {
        // Clipped on the right, or whole: the source steps over what lies beyond column 319.
        const int columns = w < 320 - x ? w : 320 - x;
        copyRows(source, static_cast<uint16_t>(w), destination + x, 320, static_cast<uint16_t>(columns),
                 static_cast<uint16_t>(rows));
    }
}
