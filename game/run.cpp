// The program run: prepare every image in text mode, switch to 320x200x256 and hook the keyboard, show
// the playfield, then alternate the figures' steps with the meeting test until Esc is held.
#include "game.h"
#include "keyboard.h"
#include "pictures.h"

// Runs the game from start to exit. The sprite sheet is decoded into a work buffer and cut into
// the figures' images, which the step and meeting code then draws. The playfield is saved to
// background before any figure is drawn, so restoring it after a meeting wipes the figures too.
// The figures, arrangement and surface pointers are globals, which resetProgramState returns to
// their starting values.
Image* background;

namespace {

constexpr uint16_t workBufferBytes = 64000;

Figure& figureOf(layout::Who who) {
    return who == layout::Who::FirstFigure ? firstFigure : secondFigure;
}

void placeAtStart(Figure& figure, const layout::Start& start) {
    figure.x = start.x;
    figure.y = start.y;
    figure.facing = start.facing;
    figure.currentImage = figure.facingImages[start.facing];
}

} // namespace

// Widened to 32 bits before multiplying: the meeting's 50 frames make 1,000,000 microseconds, too
// much for 16 bits.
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

void resetProgramState() {
    firstFigure = Figure{};
    secondFigure = Figure{};
    arrangement = 0;
    background = nullptr;
    currentSurface = nullptr;
    placementTarget = DisplayWindow;
    pictureRecord = PictureRecord{};
}

std::span<const NamedMemory> programVariables() {
    // Static, so the span handed out stays valid after the return.
    static const NamedMemory variables[] = {
        {"firstFigure", &firstFigure, sizeof firstFigure},
        {"secondFigure", &secondFigure, sizeof secondFigure},
        {"arrangement", &arrangement, sizeof arrangement},
        {"background", &background, sizeof background},
        {"currentSurface", &currentSurface, sizeof currentSurface},
        {"placementTarget", &placementTarget, sizeof placementTarget},
        {"pictureRecord", &pictureRecord, sizeof pictureRecord},
    };
    return variables;
}

void runGame() {
    const auto workBuffer = static_cast<Surface>(memAllocate(workBufferBytes));
    selectSurface(workBuffer);
    loadPicturePixels(layout::spriteSheetFile);
    for (const layout::Cut& cut : layout::cutTable) {
        Figure& figure = figureOf(cut.figure);
        // A reference to the figure's own pointer, so grabImage fills in that slot.
        Image*& target = cut.look == layout::meetingPictureLook ? figure.meetingPicture
                                                                : figure.looks[cut.look][cut.facing];
        grabImage(cut.x1, cut.y1, cut.x2, cut.y2, target);
    }
    // Drawing must leave the work buffer before its memory is released.
    selectSurface(DisplayWindow);
    memRelease(workBuffer, workBufferBytes);
    enterGameDisplay();
    loadPicturePalette(layout::playfieldFile);
    loadPicturePixels(layout::playfieldFile);
    saveScreen(background);

    firstFigure.facingImages = firstFigure.looks[0];
    secondFigure.facingImages = secondFigure.looks[0];
    // placeAtStart reads facingImages, so the looks have to be chosen first.
    placeAtStart(firstFigure, layout::firstStart);
    placeAtStart(secondFigure, layout::secondStart);

    do {
        stepFigure(firstFigure);
        checkMeeting();
        waitFrames(1);
        stepFigure(secondFigure);
        // The second figure's step stays on show for a frame before its meeting test; the first's
        // is tested at once.
        waitFrames(1);
        checkMeeting();
    } while (!isKeyDown(escScanCode));
    leaveGame();
}
