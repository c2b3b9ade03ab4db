// The window's own picture while there is no game yet: lines of words on black in a 320x200 frame of
// palette indexes, drawn with a small bitmap font of the game's own, so that a player reads what the
// window waits for, the room's link and the count down where no title bar shows (fullscreen above all).
//
// A glyph is 5x7 pixels in a cell of 6x10 (a column and three rows between), drawn at a whole scale.
// Lines are centred across the frame and wrapped at its width, between words where they can be, and
// within a word (a link) too long for a line. The palette has four entries: black, white, gold, grey.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host.h"

namespace board {

inline constexpr int width = 320, height = 200;
inline constexpr int glyphWidth = 5, glyphHeight = 7, cellWidth = 6, cellHeight = 10;

enum Colour : uint8_t { Black = 0, White = 1, Gold = 2, Grey = 3 };

// A character's seven rows, top first, bit 4 the leftmost pixel. Printable ASCII has a glyph each; any
// other byte is drawn as a hollow box, so that nothing of a line goes missing unseen.
std::array<uint8_t, glyphHeight> glyph(char c);

// The text cut into lines of at most perLine characters: at spaces where it can (the spaces it breaks at
// are dropped), within a word longer than a line. No line is empty unless the text is.
std::vector<std::string> wrapped(std::string_view text, size_t perLine);

struct Line {
    std::string text;
    int scale = 1; // 1 to 8: each pixel of a glyph drawn as scale x scale
    Colour colour = White;
};

// The lines, wrapped and centred, the whole block centred down the frame; a block taller than the
// frame loses its last rows.
class Board {
  public:
    Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // Draws the lines in place of what was there; the display's counters move only when that changed
    // the picture.
    void show(const std::vector<Line>& lines);

    // What a host shows of it: graphics mode, the four colours. It lives as long as the board.
    const host::Display& display() const { return display_; }
    const uint8_t* frame() const { return frame_.data(); }

  private:
    std::vector<uint8_t> frame_;
    std::array<uint8_t, 256 * 3> dac_{};
    bool graphics_ = true;
    uint32_t writes_ = 0, dacWrites_ = 0;
    host::Display display_;
};

// What the room's maker's window shows while the partner is awaited: the room's link (and that it opens
// on this machine only, when it is on the loopback) and, where the server gave one, the watch link.
std::vector<Line> waitingLines(const std::string& link, const std::string& watch);

} // namespace board
