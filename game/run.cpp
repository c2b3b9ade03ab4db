// The program run: prepare every image in text mode, switch to 320x200x256 and hook the keyboard, show
// the playfield, then alternate the figures' steps with the meeting test until Esc is held.
#include "game.h"
#include "keyboard.h"
#include "pictures.h"

Image* background;

namespace {

constexpr const char* spriteSheetFile = "a_sprita.pi1";
constexpr const char* playfieldFile = "a_ringen.pi1";
constexpr uint16_t workBufferBytes = 64000;

// Where each of the 18 images lies on the sprite sheet, in the order they are cut.
struct Cut {
    int16_t x1, y1, x2, y2;
    Figure* figure;
    int8_t look; // -1: the meeting picture
    Facing facing;
};
const Cut cutTable[18] = {
    {0, 0, 20, 20, &secondFigure, 0, Facing::Down},    {20, 0, 40, 20, &secondFigure, 0, Facing::Up},
    {40, 0, 60, 20, &secondFigure, 0, Facing::Right},  {60, 0, 80, 20, &secondFigure, 0, Facing::Left},
    {0, 20, 20, 40, &firstFigure, 1, Facing::Down},    {20, 20, 40, 40, &firstFigure, 1, Facing::Up},
    {40, 20, 60, 40, &firstFigure, 1, Facing::Left},   {60, 20, 80, 40, &firstFigure, 1, Facing::Right},
    {0, 60, 20, 80, &firstFigure, 0, Facing::Down},    {20, 60, 40, 80, &firstFigure, 0, Facing::Up},
    {40, 60, 60, 80, &firstFigure, 0, Facing::Left},   {60, 60, 80, 80, &firstFigure, 0, Facing::Right},
    {0, 40, 20, 60, &secondFigure, 1, Facing::Down},   {20, 40, 40, 60, &secondFigure, 1, Facing::Up},
    {40, 40, 60, 60, &secondFigure, 1, Facing::Right}, {60, 40, 80, 60, &secondFigure, 1, Facing::Left},
    {80, 0, 160, 80, &secondFigure, -1, Facing::Up},   {160, 0, 240, 80, &firstFigure, -1, Facing::Up},
};

} // namespace

void waitFrames(uint16_t n) {
    (void)biosWait(uint32_t{n} * 20000u);
}

void enterGameDisplay() {
    currentSurface = DisplayWindow;
    biosSetVideoMode(0x13);
    hookKeyboard();
}

void leaveGame() {
    unhookKeyboard();
    biosSetVideoMode(0x03);
    dosWriteLine(signOffLine);
    terminate(0);
}

void runGame() {
    const auto workBuffer = static_cast<Surface>(memAllocate(workBufferBytes));
    selectSurface(workBuffer);
    loadPicturePixels(spriteSheetFile);
    for (const Cut& cut : cutTable) {
        Image*& target = cut.look < 0 ? cut.figure->meetingPicture : cut.figure->looks[cut.look][cut.facing];
        grabImage(cut.x1, cut.y1, cut.x2, cut.y2, target);
    }
    selectSurface(DisplayWindow);
    memRelease(workBuffer, workBufferBytes);
    enterGameDisplay();
    loadPicturePalette(playfieldFile);
    loadPicturePixels(playfieldFile);
    saveScreen(background);

    firstFigure.facingImages = firstFigure.looks[0];
    secondFigure.facingImages = secondFigure.looks[0];
    firstFigure.x = 10;
    firstFigure.y = 10;
    firstFigure.facing = Facing::Right;
    firstFigure.currentImage = firstFigure.facingImages[Facing::Right];
    secondFigure.x = 280;
    secondFigure.y = 160;
    secondFigure.facing = Facing::Left;
    secondFigure.currentImage = secondFigure.facingImages[Facing::Left];

    do {
        stepFigure(firstFigure);
        checkMeeting();
        waitFrames(1);
        stepFigure(secondFigure);
        waitFrames(1);
        checkMeeting();
    } while (!isKeyDown(escScanCode));
    leaveGame();
}
