// The art generator's pieces: reading the readable sources in assets/ (palette, figure drawings, meeting
// pictures, playfield map) and turning them into the two pictures. Kept apart from main.cpp so that the
// tests can read the same sources the build does.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "pi1_codec.h"

namespace artgen {

// Every fault in a source, with the file and line it was found at.
struct SourceError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Colour {
    char letter = 0;
    uint8_t red = 0, green = 0, blue = 0; // 0..7 each
    std::string name;
};

struct Palette {
    std::array<Colour, 16> colours{};
    std::map<char, uint8_t> indexOf; // drawing letter -> palette index

    std::array<uint16_t, 16> words() const;
};

// A drawing: rows of palette indexes, as read from a grid of letters.
struct Grid {
    int width = 0, height = 0;
    std::vector<uint8_t> pixels;
    uint8_t at(int x, int y) const { return pixels[static_cast<size_t>(y * width + x)]; }
};

Palette readPalette(const std::string& path);

// One figure's file: eight 21x21 images ("look L FACING") and one 81x81 meeting picture ("meeting").
struct FigureArt {
    std::map<std::string, Grid> images; // key "0 Up", "1 Left", ...
    Grid meeting;
    std::string path;
};
FigureArt readFigure(const std::string& path, const Palette& palette);

// The playfield: a map of 10x10 cells, wall kinds painted with tiles.
struct WallKind {
    char symbol = 0;
    std::string name;
    Grid tile;
    int outline = -1, light = -1, shade = -1; // palette indexes, -1 for none
    int round = 0;                            // corner radius, 0 for square corners
};
struct PlayfieldArt {
    std::map<char, WallKind> kinds;
    std::vector<std::string> map; // 20 rows of 32 cells; '.' is floor
};
PlayfieldArt readPlayfield(const std::string& path, const Palette& palette);

// The sheet: each image at its place in the cut table; neighbouring cells share their border lines, so
// two drawings that disagree about a shared pixel are an error.
pi1::Picture makeSheet(const FigureArt& first, const FigureArt& second, const Palette& palette);
pi1::Picture makePlayfield(const PlayfieldArt& art, const Palette& palette);

// Reads every source in the assets directory and writes a_sprita.pi1 and a_ringen.pi1 into outDir.
void generate(const std::string& assetsDir, const std::string& outDir);

} // namespace artgen
