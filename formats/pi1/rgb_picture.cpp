// RGB pixels to a picture file, numbered by a reference palette.
#include "rgb_picture.h"

#include <cstdlib>
#include <map>

#include "pi1_codec.h"

namespace pi1 {

// Repeats the three bits to fill eight: 5 is 101, giving 10110110, or 182. The mask drops higher
// bits, so callers may pass a palette word merely shifted.
uint8_t widenComponent(int component3) {
    const int c = component3 & 7;
    return static_cast<uint8_t>(c << 5 | c << 2 | c >> 1);
}

// The strict comparison leaves a tie with the lower component: 18 lies midway between 0 and 36 and
// gives 0, while 19 gives 1.
int nearestComponent(int value8) {
    int best = 0;
    for (int c = 1; c < 8; ++c)
        if (std::abs(widenComponent(c) - value8) < std::abs(widenComponent(best) - value8)) best = c;
    return best;
}

std::array<uint8_t, 3> rgbOf(uint16_t paletteWord) {
    return {widenComponent(paletteWord >> 8), widenComponent(paletteWord >> 4), widenComponent(paletteWord)};
}

// Undoes `rgbOf` for the bits in 0x0777; other colours round component by component, so (250, 10,
// 40) becomes 0x0701.
uint16_t wordOf(int red8, int green8, int blue8) {
    return static_cast<uint16_t>(nearestComponent(red8) << 8 | nearestComponent(green8) << 4 |
                                 nearestComponent(blue8));
}

namespace {

std::string pixelName(size_t i) {
    return "pixel (" + std::to_string(i % width) + ", " + std::to_string(i / width) + ")";
}

} // namespace

// Works in three passes: collect the distinct colours, give each a number, then write the numbers
// as pixels. Each refusal returns with `file` still empty.
PictureFromRgb pictureFromRgb(const uint8_t* pixels, uint32_t pixelsWide, uint32_t pixelsHigh, int channels,
                              const Palette& reference) {
    PictureFromRgb result;
    if (channels != 3 && channels != 4) {
        result.refusal = "pixels of " + std::to_string(channels) + " bytes; give 3 (RGB) or 4 (RGBA)";
        return result;
    }
    if (pixelsWide != static_cast<uint32_t>(width) || pixelsHigh != static_cast<uint32_t>(height)) {
        result.refusal =
            std::to_string(pixelsWide) + "x" + std::to_string(pixelsHigh) + " pixels; a picture is 320x200";
        return result;
    }
    const size_t count = static_cast<size_t>(width) * height;
    const auto step = static_cast<size_t>(channels);

    // Every distinct colour, as it first appears; more than 16 and the picture cannot hold them.
    std::map<uint32_t, size_t> colourOf; // 24-bit colour -> its place in `appearing`
    std::vector<uint32_t> appearing;
    // For each pixel, its colour's place in `appearing`, not yet its palette number.
    std::vector<uint8_t> colourAt(count);
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* p = pixels + i * step;
        if (channels == 4 && p[3] != 0xFF) {
            result.refusal = pixelName(i) + " is see-through; a picture has no transparency";
            return result;
        }
        const auto rgb = static_cast<uint32_t>(p[0] << 16 | p[1] << 8 | p[2]);
        auto found = colourOf.find(rgb);
        if (found == colourOf.end()) {
            found = colourOf.emplace(rgb, appearing.size()).first;
            appearing.push_back(rgb);
        }
        // Keeps the stored place within 0 to 15. The loop still runs on, so the refusal can give
        // the full count, and a see-through pixel further on is still the one reported.
        if (appearing.size() > 16) continue; // only counting from here on
        colourAt[i] = static_cast<uint8_t>(found->second);
    }
    // Counts exact 24-bit colours, before rounding: 17 shades are refused even if they would round
    // to fewer palette words.
    if (appearing.size() > 16) {
        result.refusal = std::to_string(appearing.size()) + " colours; a picture has at most 16";
        return result;
    }

    // Colours the reference holds claim their numbers first; the rest take what is left, in order.
    Picture picture;
    for (size_t n = 0; n < 16; ++n)
        picture.palette[n] = reference[n] & 0x0777;
    std::array<bool, 16> taken{};
    std::vector<int> numberOf(appearing.size(), -1);
    std::map<uint16_t, int> numberOfWord;
    // This pass must finish before free numbers are handed out, or a new colour could take a
    // number that a later one matches in the reference.
    for (size_t c = 0; c < appearing.size(); ++c) {
        const uint32_t rgb = appearing[c];
        const uint16_t word = wordOf(rgb >> 16 & 0xFF, rgb >> 8 & 0xFF, rgb & 0xFF);
        for (int n = 0; n < 16; ++n)
            if ((reference[static_cast<size_t>(n)] & 0x0777) == word) {
                numberOf[c] = n;
                taken[static_cast<size_t>(n)] = true;
                numberOfWord.emplace(word, n);
                break;
            }
    }
    int nextFree = 0;
    for (size_t c = 0; c < appearing.size(); ++c) {
        if (numberOf[c] >= 0) continue;
        const uint32_t rgb = appearing[c];
        const uint16_t word = wordOf(rgb >> 16 & 0xFF, rgb >> 8 & 0xFF, rgb & 0xFF);
        // Two colours the picture format cannot tell apart become one.
        if (const auto same = numberOfWord.find(word); same != numberOfWord.end()) {
            // Reds 254 and 255 both round to 7, so with equal green and blue they share a number
            // and use up no second one.
            numberOf[c] = same->second;
            continue;
        }
        // Stops by 15 at the latest: each of at most 16 colours takes at most one number, and this
        // one has none yet.
        while (taken[static_cast<size_t>(nextFree)])
            ++nextFree;
        taken[static_cast<size_t>(nextFree)] = true;
        picture.palette[static_cast<size_t>(nextFree)] = word;
        numberOfWord.emplace(word, nextFree);
        numberOf[c] = nextFree;
    }
    for (size_t i = 0; i < count; ++i)
        picture.pixels[i] = static_cast<uint8_t>(numberOf[colourAt[i]]);
    result.file = encode(picture);
    return result;
}

} // namespace pi1
