// The game's geometry, the one place it is written down: where the 18 images lie on the sprite sheet,
// where the figures start, how a stride moves and where it probes, how far apart two figures meet, and
// the names of the two pictures.
// The game reads it, and so do the tools that draw and check pictures (the art generator, `pi1 check`),
// so that a picture made or passed by them fits the game by construction. Plain constexpr data; nothing
// here touches the machine.
#pragma once

#include <cstdint>

enum class Facing : uint8_t { Up = 0, Down = 1, Left = 2, Right = 3 };

namespace layout {

// Figure images are 21x21 and meeting pictures 81x81; the cells on the sheet lie 20 pixels apart, so
// neighbouring cuts share their border row or column.
inline constexpr int16_t figureSize = 21;
inline constexpr int16_t meetingPictureSize = 81;

enum class Who : uint8_t { FirstFigure, SecondFigure };

// One cut: an inclusive rectangle of the sheet, and what it becomes.
struct Cut {
    int16_t x1, y1, x2, y2;
    Who figure;
    int8_t look;   // 0 or 1; -1 for the figure's meeting picture
    Facing facing; // of a figure image
};
inline constexpr int8_t meetingPictureLook = -1;

// In the order the start-up cuts them. In the second figure's rows Right comes before Left.
inline constexpr Cut cutTable[18] = {
    {0, 0, 20, 20, Who::SecondFigure, 0, Facing::Down},
    {20, 0, 40, 20, Who::SecondFigure, 0, Facing::Up},
    {40, 0, 60, 20, Who::SecondFigure, 0, Facing::Right},
    {60, 0, 80, 20, Who::SecondFigure, 0, Facing::Left},
    {0, 20, 20, 40, Who::FirstFigure, 1, Facing::Down},
    {20, 20, 40, 40, Who::FirstFigure, 1, Facing::Up},
    {40, 20, 60, 40, Who::FirstFigure, 1, Facing::Left},
    {60, 20, 80, 40, Who::FirstFigure, 1, Facing::Right},
    {0, 60, 20, 80, Who::FirstFigure, 0, Facing::Down},
    {20, 60, 40, 80, Who::FirstFigure, 0, Facing::Up},
    {40, 60, 60, 80, Who::FirstFigure, 0, Facing::Left},
    {60, 60, 80, 80, Who::FirstFigure, 0, Facing::Right},
    {0, 40, 20, 60, Who::SecondFigure, 1, Facing::Down},
    {20, 40, 40, 60, Who::SecondFigure, 1, Facing::Up},
    {40, 40, 60, 60, Who::SecondFigure, 1, Facing::Right},
    {60, 40, 80, 60, Who::SecondFigure, 1, Facing::Left},
    // Shown when the arrangement goes from 0 to 1, and from 1 to 0.
    {80, 0, 160, 80, Who::SecondFigure, meetingPictureLook, Facing::Up},
    {160, 0, 240, 80, Who::FirstFigure, meetingPictureLook, Facing::Up},
};

struct Start {
    int16_t x, y;
    Facing facing;
};
inline constexpr Start firstStart{10, 10, Facing::Right};
inline constexpr Start secondStart{280, 160, Facing::Left};

// A stride is this many one-pixel moves, so between strides a figure stays on the grid of its start.
inline constexpr int16_t stride = 10;

struct Offset {
    int16_t dx, dy;
};

// Per facing: the one-pixel move, the two probe points from the image's top left (5 pixels beyond its
// edge in that direction, a quarter and three quarters along it: the middle of the strip the stride
// enters), and the opposite facing, which a figure may never turn to in one step.
struct FacingGeometry {
    Offset move;
    Offset probes[2];
    Facing opposite;
};
inline constexpr FacingGeometry facingGeometry[4] = {
    {{0, -1}, {{5, -5}, {15, -5}}, Facing::Down},  // Up
    {{0, 1}, {{5, 25}, {15, 25}}, Facing::Up},     // Down
    {{-1, 0}, {{-5, 5}, {-5, 15}}, Facing::Right}, // Left
    {{1, 0}, {{25, 5}, {25, 15}}, Facing::Left},   // Right
};
constexpr const FacingGeometry& geometry(Facing f) {
    return facingGeometry[static_cast<uint8_t>(f)];
}

// Where a probe of facing f lies in the image once the stride is made: the points of an image that
// the other figure's probes can read.
constexpr Offset probeInImage(Facing f, int probe) {
    const FacingGeometry& g = geometry(f);
    return {static_cast<int16_t>(g.probes[probe].dx - stride * g.move.dx),
            static_cast<int16_t>(g.probes[probe].dy - stride * g.move.dy)};
}

// Two figures meet facing each other with their images this far apart along the first one's facing.
inline constexpr int16_t meetingDistance = 20;
// The meeting picture's top left on the display.
inline constexpr Offset meetingPictureAt{135, 75};

constexpr const char* facingName(Facing f) {
    constexpr const char* names[4] = {"Up", "Down", "Left", "Right"};
    return names[static_cast<uint8_t>(f)];
}

// The two pictures, read by bare name from the current directory: the sprite sheet, whose cuts the table
// above takes, and the playfield, whose palette both are shown in.
inline constexpr const char* spriteSheetFile = "a_sprita.pi1";
inline constexpr const char* playfieldFile = "a_ringen.pi1";

} // namespace layout
