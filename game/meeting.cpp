// The meeting: two figures face to face with their images exactly 20 pixels apart turn round, change key
// sets and looks, and one of the two meeting pictures shows for a second before the playfield returns.
#include "game.h"

void checkMeeting() {
    const Figure& a = firstFigure;
    const Figure& b = secondFigure;
    // The second figure must face back at the first, and stand meetingDistance ahead of it along the
    // first one's facing, level with it; all in 16 bits, as exact equalities.
    const layout::FacingGeometry& way = layout::geometry(a.facing);
    const auto ahead = [](int16_t v, int16_t move) {
        return offset16(v, static_cast<int16_t>(move * layout::meetingDistance));
    };
    if (b.facing == way.opposite && b.x == ahead(a.x, way.move.dx) && b.y == ahead(a.y, way.move.dy))
        exchangeRoles();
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
        putImage(layout::meetingPictureAt.dx, layout::meetingPictureAt.dy, secondFigure.meetingPicture);
    } else {
        arrangement = 0;
        firstFigure.facingImages = firstFigure.looks[0];
        secondFigure.facingImages = secondFigure.looks[0];
        alignFacingImages();
        putImage(layout::meetingPictureAt.dx, layout::meetingPictureAt.dy, firstFigure.meetingPicture);
    }
    waitFrames(50);
    restoreScreen(background);
}

// Both images follow the first figure's facing: the second figure, facing away from it, takes the
// opposite one.
void alignFacingImages() {
    const Facing f = firstFigure.facing;
    firstFigure.currentImage = firstFigure.facingImages[f];
    secondFigure.currentImage = secondFigure.facingImages[layout::geometry(f).opposite];
}
