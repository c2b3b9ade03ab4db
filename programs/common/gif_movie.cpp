// A run as an animated GIF, encoded with giflib as the run goes and handed on a megabyte at a time.
#include "gif_movie.h"

#include <algorithm>
#include <cstring>
#include <gif_lib.h>

#include "frame.h"

namespace replay {
namespace {

using host::frameHeight;
using host::frameWidth;
// Fills the canvas at the start, so that every pixel of the first frame counts as changed and is
// stored.
constexpr uint32_t nothingShown = 0xFF000000; // never a colour: colours are 24-bit
// A GIF delay is an unsigned 16-bit field.
constexpr uint64_t maxDelay_cs = 65535;

uint64_t centiseconds(uint64_t t_us) {
    return t_us / 10000;
}

// The smallest number of bits, at least one, that indexes this many entries: 3 entries need 2
// bits, 256 need 8.
int tableBits(size_t entries) {
    int bits = 1;
    while ((size_t{1} << bits) < entries)
        ++bits;
    return bits;
}

// Colours in the order they first appear; at most 256.
struct ColourTable {
    // A colour's position is its index in the GIF's colour map, so entries are never moved once
    // pixels refer to them.
    std::vector<uint32_t> colours;
    int transparent = NO_TRANSPARENT_COLOR;
    // Neighbouring pixels often share a colour, so the last one found is tried first. It is
    // mutable because find() is const.
    mutable size_t lastHit = 0;

    int find(uint32_t c) const {
        if (lastHit < colours.size() && colours[lastHit] == c) return static_cast<int>(lastHit);
        for (size_t i = 0; i < colours.size(); ++i)
            if (colours[i] == c) {
                lastHit = i;
                return static_cast<int>(i);
            }
        return -1;
    }
    void add(uint32_t c) {
        if (find(c) < 0) colours.push_back(c);
    }
    // Keeps the entry after the colours for the pixels a frame leaves as they are, when there is one.
    void reserveTransparent() {
        // Call this after the last add(): the index is the one just past the colours, and another
        // colour would take it.
        transparent = colours.size() < 256 ? static_cast<int>(colours.size()) : NO_TRANSPARENT_COLOR;
    }
    // giflib accepts only map sizes that are powers of two, so the unused entries are padded with
    // black. The caller frees the map.
    ColorMapObject* makeMap() const {
        const size_t entries = colours.size() + (transparent == NO_TRANSPARENT_COLOR ? 0 : 1);
        const int bits = tableBits(entries);
        std::vector<GifColorType> map(size_t{1} << bits, GifColorType{0, 0, 0});
        for (size_t i = 0; i < colours.size(); ++i)
            map[i] =
                GifColorType{static_cast<GifByteType>(colours[i] >> 16),
                             static_cast<GifByteType>(colours[i] >> 8), static_cast<GifByteType>(colours[i])};
        return GifMakeMapObject(1 << bits, map.data());
    }
};

// giflib's write callback. UserData is the vector handed to EGifOpen, and a return below length
// would tell giflib that the write failed.
int appendBytes(GifFileType* gif, const GifByteType* data, int length) {
    auto* bytes = static_cast<std::vector<uint8_t>*>(gif->UserData);
    bytes->insert(bytes->end(), data, data + length);
    return length;
}

} // namespace

// The path of the output: emit() calls giflib, giflib appends to bytes through appendBytes, and
// drain() passes them to the sink. giflib holds the address of bytes, so an Encoder must not move
// while the file is open.
struct GifMovie::Encoder {
    GifFileType* gif = nullptr;
    Sink sink;
    std::vector<uint8_t> bytes; // made and not yet handed to the sink
    // What a viewer has on screen after the frames written so far; emit() compares each new frame
    // with it.
    std::vector<uint32_t> canvas = std::vector<uint32_t>(frameWidth * frameHeight, nothingShown);
    ColourTable global;
    bool started = false;
    // The first failure stays here and stops all further output until finish() reports it.
    std::string error;

    // Reached with an open file only when finish() did not close it. Closing may still append to
    // bytes, which is alive while this body runs.
    ~Encoder() {
        if (gif) EGifCloseFile(gif, nullptr);
    }
    // With 0 it hands on whatever there is. The bytes are dropped even when the sink fails, as
    // nothing is written after an error.
    void drain(size_t atLeast) {
        if (bytes.size() < atLeast || bytes.empty() || !error.empty()) return;
        std::string why;
        if (!sink(bytes.data(), bytes.size(), why)) error = why.empty() ? "write failed" : why;
        bytes.clear();
    }
    // False also when an earlier call failed, so a chain of calls stops at the first error and
    // keeps its reason.
    bool ok(int result) {
        if (result == GIF_ERROR && error.empty()) {
            const char* why = gif ? GifErrorString(gif->Error) : nullptr;
            error = why ? why : "GIF encoding failed";
        }
        return result != GIF_ERROR && error.empty();
    }
};

GifMovie::GifMovie(int scale, Sink sink)
    : scale_(std::clamp(scale, gifMinScale, gifMaxScale)), encoder_(std::make_unique<Encoder>()) {
    encoder_->sink = std::move(sink);
}

GifMovie::~GifMovie() = default;

void GifMovie::show(const host::Display& display, uint64_t t_us) {
    // Text mode shows black whatever the window and the DAC hold.
    if (!looked_.differs(display)) return;
    looked_.take(display, true);

    rgb_.resize(host::frameRgbBytes);
    host::renderFrame(display, rgb_.data());
    std::vector<uint32_t>& frame = looking_;
    frame.resize(frameWidth * frameHeight);
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = uint32_t{rgb_[i * 3]} << 16 | uint32_t{rgb_[i * 3 + 1]} << 8 | rgb_[i * 3 + 2];
    // The display's state can differ and still give the same picture; the frame on show then
    // simply goes on.
    if (frame == pending_) return;

    // The old frame must be written before the swap replaces it. The swap leaves its buffer in
    // looking_ for the next look.
    endPending(t_us);
    pending_.swap(frame);
    pendingStart_us_ = t_us;
}

void GifMovie::endPending(uint64_t t_us) {
    if (pending_.empty()) return;
    // Both times are cut to whole hundredths before subtracting: from 15,000 to 34,000 us gives 3
    // - 1 = 2, though the difference alone would give 1.
    uint64_t delay_cs = centiseconds(t_us) - centiseconds(pendingStart_us_);
    // A delay of 70,000 becomes frames of 65,535 and 4,465; the second finds the canvas already up
    // to date.
    for (; delay_cs > maxDelay_cs; delay_cs -= maxDelay_cs)
        emit(pending_, maxDelay_cs);
    // A frame of no length is skipped and leaves the canvas alone, so the next one is still
    // compared with what was really written.
    if (delay_cs > 0) emit(pending_, delay_cs);
    pendingStart_us_ = t_us;
}

bool GifMovie::finish(const host::Display& display, uint64_t t_us, std::string& error) {
    show(display, t_us);
    endPending(t_us);
    Encoder& e = *encoder_;
    // A run shorter than a hundredth still makes a picture.
    if (!e.started) emit(pending_, 0);
    if (e.gif) {
        int code = 0;
        const bool closed = EGifCloseFile(e.gif, &code) != GIF_ERROR;
        // giflib has released the file by now, so the destructor must not close it again. Closing
        // also writes the GIF's last byte, which is why the final drain comes after it.
        e.gif = nullptr;
        if (!closed && e.error.empty())
            e.error = GifErrorString(code) ? GifErrorString(code) : "GIF encoding failed";
    }
    e.drain(0);
    error = e.error;
    return e.error.empty();
}

void GifMovie::emit(const std::vector<uint32_t>& frame, uint64_t delay_cs) {
    Encoder& e = *encoder_;
    if (!e.error.empty()) return;
    const int width = frameWidth * scale_, height = 240 * scale_;
    if (!e.started) {
        e.started = true;
        int code = 0;
        e.gif = EGifOpen(&e.bytes, appendBytes, &code);
        if (!e.gif) {
            e.error = GifErrorString(code) ? GifErrorString(code) : "GIF encoding failed";
            return;
        }
        // The global map comes from the first frame alone; a later frame with other colours brings
        // a local map.
        for (uint32_t c : frame) {
            e.global.add(c);
            if (e.global.colours.size() == 256) break;
        }
        e.global.reserveTransparent();
        ColorMapObject* map = e.global.makeMap();
        // The delay, transparency and loop extensions belong to GIF89a, so the version is set
        // before the header is written.
        EGifSetGifVersion(e.gif, true);
        const bool described = e.ok(EGifPutScreenDesc(e.gif, width, height, 8, 0, map));
        GifFreeMapObject(map);
        if (!described) return;
        // Shown over and over.
        static const GifByteType netscape[] = "NETSCAPE2.0";
        // Sub-block 1 with a 16-bit loop count of 0, which means without end.
        static const GifByteType loopForever[] = {1, 0, 0};
        if (!e.ok(EGifPutExtensionLeader(e.gif, APPLICATION_EXT_FUNC_CODE)) ||
            !e.ok(EGifPutExtensionBlock(e.gif, 11, netscape)) ||
            !e.ok(EGifPutExtensionBlock(e.gif, 3, loopForever)) || !e.ok(EGifPutExtensionTrailer(e.gif)))
            return;
    }

    // The rectangle that changed, in display pixels; a frame that changes nothing stores one pixel.
    int left = frameWidth, right = -1, top = frameHeight, bottom = -1;
    for (int y = 0; y < frameHeight; ++y)
        for (int x = 0; x < frameWidth; ++x)
            if (frame[static_cast<size_t>(y * frameWidth + x)] !=
                e.canvas[static_cast<size_t>(y * frameWidth + x)]) {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
    // Nothing changed, as in the second part of a long delay: the top left pixel carries the
    // delay.
    if (right < 0) left = right = top = bottom = 0;

    ColourTable changed;
    for (int y = top; y <= bottom; ++y)
        for (int x = left; x <= right; ++x) {
            const size_t i = static_cast<size_t>(y * frameWidth + x);
            // Unchanged pixels will be transparent, so their colours need no entry.
            if (frame[i] != e.canvas[i]) changed.add(frame[i]);
        }
    // A global map filled by 256 colours has no transparent entry and therefore never serves;
    // every frame then gets a local one.
    const bool globalServes = e.global.transparent != NO_TRANSPARENT_COLOR &&
                              std::all_of(changed.colours.begin(), changed.colours.end(),
                                          [&](uint32_t c) { return e.global.find(c) >= 0; });
    ColourTable local;
    if (!globalServes) {
        local = changed;
        local.reserveTransparent();
        // With all 256 entries taken by changed colours, the unchanged pixels are written as they are,
        // and every colour in the rectangle is one of the frame's 256.
        if (local.transparent == NO_TRANSPARENT_COLOR) {
            local = ColourTable{};
            for (int y = top; y <= bottom; ++y)
                for (int x = left; x <= right; ++x)
                    local.add(frame[static_cast<size_t>(y * frameWidth + x)]);
        }
    }
    const ColourTable& table = globalServes ? e.global : local;

    GraphicsControlBlock control{};
    // The picture stays in place, or the transparent pixels would have nothing to show through to.
    control.DisposalMode = DISPOSE_DO_NOT;
    control.UserInputFlag = false;
    control.DelayTime = static_cast<int>(delay_cs);
    control.TransparentColor = table.transparent;
    GifByteType extension[4];
    const size_t extensionLength = EGifGCBToExtension(&control, extension);
    if (!e.ok(EGifPutExtension(e.gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(extensionLength), extension)))
        return;

    // Finds the output rows that show display rows top to bottom. At scale 1, output rows 2 and 3
    // both show display row 2, so a change in that row alone is stored as two rows.
    int firstRow = 0;
    while (gifSourceRow(firstRow, scale_) < top)
        ++firstRow;
    int lastRow = firstRow;
    while (lastRow + 1 < height && gifSourceRow(lastRow + 1, scale_) <= bottom)
        ++lastRow;
    const int imageLeft = left * scale_, imageWidth = (right - left + 1) * scale_;
    // Without a local map the viewer uses the global one.
    ColorMapObject* map = globalServes ? nullptr : local.makeMap();
    const bool described =
        e.ok(EGifPutImageDesc(e.gif, imageLeft, firstRow, imageWidth, lastRow - firstRow + 1, false, map));
    if (map) GifFreeMapObject(map);
    if (!described) return;

    std::vector<GifPixelType> line(static_cast<size_t>(imageWidth));
    for (int row = firstRow; row <= lastRow; ++row) {
        const int y = gifSourceRow(row, scale_);
        for (int x = left; x <= right; ++x) {
            const size_t i = static_cast<size_t>(y * frameWidth + x);
            // find() succeeds here: the table holds every changed colour, or every colour of the
            // rectangle when there is no transparent entry.
            const int index = table.transparent != NO_TRANSPARENT_COLOR && frame[i] == e.canvas[i]
                                  ? table.transparent
                                  : table.find(frame[i]);
            std::fill_n(line.begin() + (x - left) * scale_, scale_, static_cast<GifPixelType>(index));
        }
        if (!e.ok(EGifPutLine(e.gif, line.data(), imageWidth))) return;
    }
    // Only after all rows are written, since the loop above still compares with the old canvas.
    for (int y = top; y <= bottom; ++y)
        for (int x = left; x <= right; ++x)
            e.canvas[static_cast<size_t>(y * frameWidth + x)] =
                frame[static_cast<size_t>(y * frameWidth + x)];
    e.drain(size_t{1} << 20);
}

} // namespace replay
