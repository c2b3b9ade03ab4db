// A run as an animated GIF: one frame for each change of the display, each shown for as long as the game
// showed it, through the DAC palette, in the 4:3 shape of the window and with sharp pixels.
//
// GIF delays are hundredths of a second. A frame's delay is the difference of its end and its start, each
// counted in whole hundredths from the start of the run, so the remainders carry over and the delays add
// up to the run's length: the game's 20 ms waits come out exact. A frame shown for less than a hundredth
// falls between two counts and is left out; one longer than a GIF delay can hold goes on in frames that
// change nothing.
//
// Each frame after the first stores only the rectangle that changed, with the pixels in it that did not
// change left transparent, and is left in place for the next (disposal 1).
//
// The 320x200 display is drawn 320N x 240N at scale N: columns N times, and rows 1.2N times, output row y
// showing display row (2y + 1) * 200 / (480N), as a nearest-pixel stretch samples pixel centres.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "frame_watch.h"
#include "host.h"

namespace replay {

inline constexpr int gifMinScale = 1, gifMaxScale = 4;

// The display row that output row y shows at this scale.
constexpr int gifSourceRow(int y, int scale) {
    return (2 * y + 1) * 200 / (480 * scale);
}

class GifMovie {
  public:
    // Where the file's bytes go as they are made, a megabyte or so at a time: false, with the reason, when
    // they cannot be written.
    using Sink = std::function<bool(const uint8_t* bytes, size_t size, std::string& error)>;
    GifMovie(int scale, Sink sink);
    ~GifMovie();
    GifMovie(const GifMovie&) = delete;
    GifMovie& operator=(const GifMovie&) = delete;

    // The display as it stands from t_us on; call it whenever the display may have changed, with times
    // that never go backwards.
    void show(const host::Display& display, uint64_t t_us);
    // The run ends at t_us with the display as it stands then: the rest of the file goes to the sink.
    // False, with the reason, when the file could not be made or written, now or before.
    bool finish(const host::Display& display, uint64_t t_us, std::string& error);

  private:
    struct Encoder;
    void emit(const std::vector<uint32_t>& frame, uint64_t delay_cs);
    // Writes the frame on show, now that it ends at t_us.
    void endPending(uint64_t t_us);

    int scale_;
    std::unique_ptr<Encoder> encoder_;
    // The display as last looked at, to tell cheaply that nothing changed.
    host::FrameWatch looked_;
    // The display as looked at now, kept from look to look so that looking allocates nothing.
    std::vector<uint8_t> rgb_;
    std::vector<uint32_t> looking_;
    // The frame on show since pendingStart_us_, not yet written: its delay is not known yet.
    std::vector<uint32_t> pending_;
    uint64_t pendingStart_us_ = 0;
};

} // namespace replay
