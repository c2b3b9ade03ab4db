// The meeting: two figures face to face with their images exactly 20 pixels apart turn round, change key
// sets and looks, and one of the two meeting pictures shows for a second before the playfield returns.
#include "game.h"

void checkMeeting() {
    const Figure& a = firstFigure;
    const Figure& b = secondFigure;
    bool meet = false;
    switch (a.facing) {
    case Facing::Down:
        meet = b.facing == Facing::Up && b.y == offset16(a.y, 20) && b.x == a.x;
        break;
    case Facing::Up:
        meet = b.facing == Facing::Down && b.y == offset16(a.y, -20) && b.x == a.x;
        break;
    case Facing::Right:
        meet = b.facing == Facing::Left && b.x == offset16(a.x, 20) && b.y == a.y;
        break;
    case Facing::Left:
        meet = b.facing == Facing::Right && b.x == offset16(a.x, -20) && b.y == a.y;
        break;
    }
    if (meet) exchangeRoles();
}

void exchangeRoles() {
    const Facing f = firstFigure.facing;
    firstFigure.facing = secondFigure.facing;
    secondFigure.facing = f;

    if (arrangement == 0) {
        arrangement = 1;
        firstFigure.facingImages = firstFigure.looks[1];
        secondFigure.facingImages = secondFigure.looks[1];
        alignFacingImages();
        putImage(135, 75, secondFigure.meetingPicture);
    } else {
        arrangement = 0;
        firstFigure.facingImages = firstFigure.looks[0];
        secondFigure.facingImages = secondFigure.looks[0];
        alignFacingImages();
        putImage(135, 75, firstFigure.meetingPicture);
    }
    waitFrames(50);
    restoreScreen(background);
}

void alignFacingImages() {
    switch (firstFigure.facing) {
    case Facing::Down:
        firstFigure.currentImage = firstFigure.facingImages[Facing::Down];
        secondFigure.currentImage = secondFigure.facingImages[Facing::Up];
        break;
    case Facing::Up:
        firstFigure.currentImage = firstFigure.facingImages[Facing::Up];
        secondFigure.currentImage = secondFigure.facingImages[Facing::Down];
        break;
    case Facing::Right:
        firstFigure.currentImage = firstFigure.facingImages[Facing::Right];
        secondFigure.currentImage = secondFigure.facingImages[Facing::Left];
        break;
    case Facing::Left:
        firstFigure.currentImage = firstFigure.facingImages[Facing::Left];
        secondFigure.currentImage = secondFigure.facingImages[Facing::Right];
        break;
    }
}
