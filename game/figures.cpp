// Figures: steering from the held keys, and the stride of 10 one-pixel moves into colour 0 only.
#include <bit>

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

    // Only one key of the set acts (no key, or two or more, end the step); its bit number is the
    // direction: 1 Up, 2 Down, 4 Left, 8 Right.
    if (mask > 8 || !std::has_single_bit(mask)) return;
    const auto d = static_cast<Facing>(std::countr_zero(mask));
    const layout::FacingGeometry& way = layout::geometry(d);
    if (figure.facing == way.opposite) return;

    const uint8_t probe1 =
        readPixel(offset16(figure.x, way.probes[0].dx), offset16(figure.y, way.probes[0].dy));
    const uint8_t probe2 =
        readPixel(offset16(figure.x, way.probes[1].dx), offset16(figure.y, way.probes[1].dy));
    if (probe1 != 0 || probe2 != 0) return;

    figure.currentImage = figure.facingImages[d];
    figure.facing = d;
    for (int move = 0; move < layout::stride; ++move) {
        figure.x = offset16(figure.x, way.move.dx);
        figure.y = offset16(figure.y, way.move.dy);
        putImage(figure.x, figure.y, figure.currentImage);
    }
}
