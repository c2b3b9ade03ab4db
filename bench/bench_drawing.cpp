// How long the drawing work of one figure step, a meeting's restore and a picture decode take.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "drawing.h"
#include "pictures.h"
#include "run_time.h"
#include "script_host.h"

namespace {

void startMachine() {
    // Static, so the first benchmark to call this makes the host and the later ones start the
    // run-time on the same one.
    static host::ScriptHost host;
    startRunTime(host);
    selectSurface(DisplayWindow);
}

Image* filledImage(uint16_t w, uint16_t h) {
    Image* image = newImage(w, h);
    // Widened before multiplying, so the product is unsigned 32-bit; a 21x21 image gets 441 pixels
    // with values 0 to 15.
    for (uint32_t i = 0; i < uint32_t{w} * h; ++i)
        image->pixels()[i] = static_cast<uint8_t>(i % 16);
    return image;
}

void BM_StrideOfTenPlacements(benchmark::State& state) {
    startMachine();
    Image* figure = filledImage(21, 21);
    for (auto _ : state) {
        for (int16_t x = 100; x < 110; ++x)
            putImage(x, 50, figure);
        // Makes the compiler treat the pixels as read, so the stores can't be dropped.
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_StrideOfTenPlacements);

void BM_PlacementClippedAtCorner(benchmark::State& state) {
    startMachine();
    Image* figure = filledImage(21, 21);
    for (auto _ : state) {
        // Of 21 columns and rows, 11 each stay visible here, after 10 are skipped; at (310, 190)
        // the first 10 each do.
        putImage(-10, -10, figure);
        putImage(310, 190, figure);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_PlacementClippedAtCorner);

void BM_RestoreScreen(benchmark::State& state) {
    startMachine();
    Image* saved = nullptr;
    // Allocates the image and points saved at it; restoring needs this done first.
    saveScreen(saved);
    for (auto _ : state) {
        restoreScreen(saved);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 64000);
}
BENCHMARK(BM_RestoreScreen);

void BM_DecodePlanes(benchmark::State& state) {
    std::vector<uint8_t> planes(32000);
    // A fixed seed, so each run decodes the same planes.
    std::mt19937 random(1);
    for (auto& b : planes)
        b = static_cast<uint8_t>(random());
    std::vector<uint8_t> pixels(64000);
    for (auto _ : state) {
        decodePlanes(planes.data(), pixels.data());
        benchmark::DoNotOptimize(pixels.data());
    }
    // Counts the 32,000 bytes read, not the 64,000 pixels written.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 32000);
}
BENCHMARK(BM_DecodePlanes);

} // namespace

BENCHMARK_MAIN();
