// Figures: steering from the held keys, and the stride of 10 one-pixel moves into colour 0 only.
#include "game.h"
#include "keyboard.h"

Figure firstFigure;
Figure secondFigure;
Arrangement arrangement;

namespace {

struct KeyCodes {
    uint8_t up, down, left, right;
};
constexpr KeyCodes keySetCodes[2] = {
    {0x48, 0x50, 0x4B, 0x4D}, // arrows (the keypad's 8, 2, 4, 6 share these codes)
    {0x11, 0x1F, 0x1E, 0x20}, // W, S, A, D
};

Facing opposite(Facing f) {
    switch (f) {
    case Facing::Up:
        return Facing::Down;
    case Facing::Down:
        return Facing::Up;
    case Facing::Left:
        return Facing::Right;
    case Facing::Right:
        break;
    }
    return Facing::Left;
}

} // namespace

SteerMask readSteering(KeySet keySet) {
    const auto set = static_cast<uint8_t>(keySet);
    if (set > 1) return 0;
    const KeyCodes& k = keySetCodes[set];
    SteerMask mask = 0;
    if (isKeyDown(k.up)) mask |= 1;
    if (isKeyDown(k.down)) mask |= 2;
    if (isKeyDown(k.left)) mask |= 4;
    if (isKeyDown(k.right)) mask |= 8;
    return mask;
}

void stepFigure(Figure& figure) {
    putImage(figure.x, figure.y, figure.currentImage);

    // The first figure answers to the letters in arrangement 0, the second to the arrows.
    const bool first = &figure == &firstFigure;
    const KeySet keySet = (first == (arrangement == 0)) ? KeySet::LetterKeys : KeySet::ArrowKeys;
    const SteerMask mask = readSteering(keySet);

    Facing d;
    int16_t dx = 0, dy = 0;
    int16_t p1x, p1y, p2x, p2y;
    const int16_t x = figure.x, y = figure.y;
    switch (mask) {
    case 1:
        d = Facing::Up;
        dy = -1;
        p1x = offset16(x, 5), p1y = offset16(y, -5), p2x = offset16(x, 15), p2y = offset16(y, -5);
        break;
    case 2:
        d = Facing::Down;
        dy = 1;
        p1x = offset16(x, 5), p1y = offset16(y, 25), p2x = offset16(x, 15), p2y = offset16(y, 25);
        break;
    case 4:
        d = Facing::Left;
        dx = -1;
        p1x = offset16(x, -5), p1y = offset16(y, 5), p2x = offset16(x, -5), p2y = offset16(y, 15);
        break;
    case 8:
        d = Facing::Right;
        dx = 1;
        p1x = offset16(x, 25), p1y = offset16(y, 5), p2x = offset16(x, 25), p2y = offset16(y, 15);
        break;
    default:
        return; // no key, or two or more keys of the set
    }
    if (figure.facing == opposite(d)) return;

    const uint8_t probe1 = readPixel(p1x, p1y);
    const uint8_t probe2 = readPixel(p2x, p2y);
    if (probe1 != 0 || probe2 != 0) return;

    figure.currentImage = figure.facingImages[d];
    figure.facing = d;
    for (int move = 0; move < 10; ++move) {
        figure.x = offset16(figure.x, dx);
        figure.y = offset16(figure.y, dy);
        putImage(figure.x, figure.y, figure.currentImage);
    }
}
