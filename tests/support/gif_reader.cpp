// Reading an animated GIF back with giflib.
#include "gif_reader.h"

#include <gif_lib.h>

namespace testing_support {

::testing::AssertionResult readGif(const std::string& path, GifMovieRead& movie) {
    int error = 0;
    GifFileType* gif = DGifOpenFileName(path.c_str(), &error);
    if (!gif) return ::testing::AssertionFailure() << "cannot open " << path << ": " << GifErrorString(error);
    // Decodes the whole file into memory. From here on each way out has to close gif.
    if (DGifSlurp(gif) != GIF_OK) {
        DGifCloseFile(gif, &error);
        return ::testing::AssertionFailure() << "cannot decode " << path;
    }
    movie.width = gif->SWidth;
    movie.height = gif->SHeight;
    // One canvas lasts through all frames, so each frame draws over what the earlier ones left.
    std::vector<uint32_t> canvas(static_cast<size_t>(movie.width * movie.height), 0);
    for (int i = 0; i < gif->ImageCount; ++i) {
        const SavedImage& image = gif->SavedImages[i];
        GraphicsControlBlock control{};
        // A frame without a graphics control block keeps these defaults: no transparent colour, no
        // delay.
        control.TransparentColor = NO_TRANSPARENT_COLOR;
        DGifSavedExtensionToGCB(gif, i, &control);
        // A frame's own colour table takes precedence over the file's shared one.
        const ColorMapObject* map = image.ImageDesc.ColorMap ? image.ImageDesc.ColorMap : gif->SColorMap;
        const GifImageDesc& d = image.ImageDesc;
        // This check keeps the canvas writes below within bounds.
        if (!map || d.Left < 0 || d.Top < 0 || d.Left + d.Width > movie.width ||
            d.Top + d.Height > movie.height) {
            DGifCloseFile(gif, &error);
            return ::testing::AssertionFailure()
                   << "frame " << i << " lies outside the picture or has no colours";
        }
        for (int y = 0; y < d.Height; ++y)
            for (int x = 0; x < d.Width; ++x) {
                const int index = image.RasterBits[y * d.Width + x];
                // A transparent pixel lets the earlier frames' colour stand.
                if (index == control.TransparentColor) continue;
                if (index >= map->ColorCount) {
                    DGifCloseFile(gif, &error);
                    return ::testing::AssertionFailure()
                           << "frame " << i << " uses colour " << index << " of " << map->ColorCount;
                }
                const GifColorType& c = map->Colors[index];
                canvas[static_cast<size_t>((d.Top + y) * movie.width + d.Left + x)] =
                    uint32_t{c.Red} << 16 | uint32_t{c.Green} << 8 | c.Blue;
            }
        // Stores a copy of the whole canvas. The disposal mode is recorded but not applied to the
        // canvas. Frames are appended, so movie should come in empty; after a failure it holds the
        // frames decoded before it.
        movie.frames.push_back(GifFrame{canvas, control.DelayTime, control.DisposalMode});
    }
    DGifCloseFile(gif, &error);
    return ::testing::AssertionSuccess();
}

} // namespace testing_support
