// The emulated PC: memory, interrupt flag, the devices behind the ports and the BIOS stand-ins.
#include "pc.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <unistd.h>
#include <vector>

#include "snapshot.h"

#ifndef __EMSCRIPTEN__
extern "C" const char __executable_start;
#endif

// The PC's memory: the vector table at 0000:0000 and the video window at A000:0000.
uint8_t vectorTable[1024];
uint8_t videoWindow[65536];
static_assert(sizeof videoWindow == host::videoWindow_bytes);

namespace pc {

namespace {

// --- VGA -------------------------------------------------------------------------------------------
struct Vga {
    uint8_t dac[768] = {};
    uint8_t writeIndex = 0, readIndex = 0, writeComponent = 0, readComponent = 0;
    bool graphics = false;
    uint32_t windowWrites = 0, dacWrites = 0;
    bool watched = false; // the host tells frames apart by windowWrites

    void resetPalette() {
        ++dacWrites;
        // The sixteen colours of the text attributes, then a grey ramp; the game programs its own.
        static constexpr uint8_t ega[16][3] = {{0, 0, 0},    {0, 0, 42},   {0, 42, 0},   {0, 42, 42},
                                               {42, 0, 0},   {42, 0, 42},  {42, 21, 0},  {42, 42, 42},
                                               {21, 21, 21}, {21, 21, 63}, {21, 63, 21}, {21, 63, 63},
                                               {63, 21, 21}, {63, 21, 63}, {63, 63, 21}, {63, 63, 63}};
        std::memset(dac, 0, sizeof dac);
        for (int i = 0; i < 16; ++i)
            for (int c = 0; c < 3; ++c)
                dac[i * 3 + c] = ega[i][c];
        for (int i = 0; i < 16; ++i)
            for (int c = 0; c < 3; ++c)
                dac[(16 + i) * 3 + c] = static_cast<uint8_t>(i * 63 / 15);
        writeIndex = readIndex = writeComponent = readComponent = 0;
    }
    void writeData(uint8_t v) {
        ++dacWrites;
        dac[writeIndex * 3 + writeComponent] = v & 0x3F;
        if (++writeComponent == 3) {
            writeComponent = 0;
            ++writeIndex;
        }
    }
    uint8_t readData() {
        const uint8_t v = dac[readIndex * 3 + readComponent];
        if (++readComponent == 3) {
            readComponent = 0;
            ++readIndex;
        }
        return v;
    }
};

// --- 8259A interrupt controller ----------------------------------------------------------------------
struct Pic {
    uint8_t requested = 0, inService = 0, mask = 0;

    // The lowest line number is the highest priority; a line in service holds back itself and below.
    int nextDeliverable() const {
        const uint8_t pending = requested & static_cast<uint8_t>(~mask);
        for (int line = 0; line < 8; ++line) {
            if (inService & (1u << line)) return -1;
            if (pending & (1u << line)) return line;
        }
        return -1;
    }
    void endOfInterrupt() {
        for (int line = 0; line < 8; ++line)
            if (inService & (1u << line)) {
                inService = static_cast<uint8_t>(inService & ~(1u << line));
                return;
            }
    }
};

// --- keyboard controller -----------------------------------------------------------------------------
// Bytes in arrival order. The storage grows to the longest backlog and is then reused, so that a run
// allocates nothing in play however many keys it is given.
class ByteQueue {
  public:
    ByteQueue() { bytes_.reserve(64); }
    bool empty() const { return head_ == bytes_.size(); }
    void push(uint8_t byte) {
        // Taken bytes are dropped from the front only when they are the larger part, so that a backlog
        // that never quite empties cannot grow the storage for ever.
        if (head_ > 64 && head_ * 2 > bytes_.size()) {
            bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
        bytes_.push_back(byte);
    }
    uint8_t take() {
        const uint8_t byte = bytes_[head_++];
        if (empty()) {
            bytes_.clear();
            head_ = 0;
        }
        return byte;
    }
    size_t waiting() const { return bytes_.size() - head_; }
    const uint8_t* first() const { return bytes_.data() + head_; }
    // A backlog a snapshot kept: never longer than one the storage has held, so it takes no new memory.
    void replace(const uint8_t* bytes, size_t count) {
        bytes_.assign(bytes, bytes + count);
        head_ = 0;
    }

  private:
    std::vector<uint8_t> bytes_;
    size_t head_ = 0;
};

struct KeyboardController {
    ByteQueue arriving; // bytes from the keyboard not yet latched
    uint8_t latched = 0;
    bool waitingForService = false; // the latched byte's interrupt is raised or being serviced
    bool outputBufferFull = false;  // the latched byte has not been read from port 60h yet
};

// --- 8254 interval timer, channel 0 ------------------------------------------------------------------
struct Timer {
    uint32_t reload = 65536;
    uint64_t nextFire_count = 65536; // absolute time in timer input clock counts
    uint8_t pendingLow = 0;
    enum { Idle, Low, High } expecting = Idle;

    // In 128 bits: a script may run the clock far beyond what the 64-bit products could hold.
    static uint64_t countAt(uint64_t t_us) {
        return static_cast<uint64_t>(static_cast<unsigned __int128>(t_us) * timerClock_Hz / 1'000'000);
    }
    static uint64_t usAt(uint64_t count) {
        return static_cast<uint64_t>((static_cast<unsigned __int128>(count) * 1'000'000 + timerClock_Hz - 1) /
                                     timerClock_Hz);
    }
    uint64_t nextFire_us() const { return usAt(nextFire_count); }
    void program(uint16_t value, uint64_t now_us) {
        reload = value == 0 ? 65536u : value;
        nextFire_count = countAt(now_us) + reload;
    }
};

// --- the whole PC ------------------------------------------------------------------------------------
// Every device and what the CPU holds, in one record, so that power-on is one fresh record: nothing a
// test or an earlier run left behind survives it.
struct Machine {
    host::Host* host = nullptr;
    host::Display display;
    bool interruptFlag = true;
    PortWatcher portWatcher = nullptr;
    std::map<uint32_t, Handler> code; // far address -> the code that lies there
    Vga vga;
    Pic pic;
    KeyboardController keyboard;
    Timer timer;
    std::vector<uint8_t> biosKeys; // what the BIOS keyboard stand-in took
    uint32_t biosTicks = 0;        // what the BIOS time-of-day stand-in counted
};
Machine machine;

uint32_t linear(FarPointer p) {
    return static_cast<uint32_t>(p.segment) << 16 | p.offset;
}

[[noreturn]] void machineFault(const char* what, FarPointer where) {
    std::fprintf(stderr, "machine fault: %s %04X:%04X, where no code lies\n", what, where.segment,
                 where.offset);
    if (machine.host) machine.host->finish(255);
    _exit(255);
}

[[noreturn]] void snapshotFault(const char* what) {
    std::fprintf(stderr, "machine fault: a snapshot has no room for %s\n", what);
    if (machine.host) machine.host->finish(255);
    _exit(255);
}

// --- BIOS stand-ins ----------------------------------------------------------------------------------

constexpr FarPointer biosKeyboardAddress{0xE987, 0xF000};
constexpr FarPointer biosTimerAddress{0xFEA5, 0xF000};
constexpr FarPointer biosIretAddress{0xFF53, 0xF000};

void biosKeyboardInterrupt() {
    machine.biosKeys.push_back(in(0x60));
    out(0x20, 0x20);
}
void biosTimerInterrupt() {
    ++machine.biosTicks;
    out(0x20, 0x20);
}
void biosIret() {}

void writeVector(uint8_t n, FarPointer p) {
    uint8_t* v = vectorTable + 4 * n;
    v[0] = static_cast<uint8_t>(p.offset);
    v[1] = static_cast<uint8_t>(p.offset >> 8);
    v[2] = static_cast<uint8_t>(p.segment);
    v[3] = static_cast<uint8_t>(p.segment >> 8);
}

void dispatch(uint8_t vector) {
    callFar(readVector(vector));
}

// Latches the next keyboard byte once the previous one has been taken, and delivers what the
// interrupt controller lets through.
void serviceInterrupts() {
    for (;;) {
        // The controller sends its next byte once the last one has been read and its interrupt served.
        if (!machine.keyboard.waitingForService && !machine.keyboard.outputBufferFull &&
            !machine.keyboard.arriving.empty()) {
            machine.keyboard.latched = machine.keyboard.arriving.take();
            machine.keyboard.waitingForService = true;
            machine.keyboard.outputBufferFull = true;
            machine.pic.requested |= 0x02;
        }
        if (!machine.interruptFlag) return;
        const int line = machine.pic.nextDeliverable();
        if (line < 0) return;
        machine.pic.requested = static_cast<uint8_t>(machine.pic.requested & ~(1u << line));
        machine.pic.inService = static_cast<uint8_t>(machine.pic.inService | (1u << line));
        dispatch(static_cast<uint8_t>(8 + line));
        if (line == 1) machine.keyboard.waitingForService = false;
    }
}

} // namespace

void powerOn(host::Host& h, void (*endRun)(int status), const uint8_t* keyTable) {
    snapshot::stop();
    machine = Machine{};
    machine.host = &h;
    machine.code[linear(biosKeyboardAddress)] = biosKeyboardInterrupt;
    machine.code[linear(biosTimerAddress)] = biosTimerInterrupt;
    machine.code[linear(biosIretAddress)] = biosIret;
    for (int n = 0; n < 256; ++n)
        writeVector(static_cast<uint8_t>(n), biosIretAddress);
    writeVector(0x08, biosTimerAddress);
    writeVector(0x09, biosKeyboardAddress);
    std::memset(videoWindow, 0, sizeof videoWindow);
    machine.vga.resetPalette();
    machine.timer.program(0, h.now_us());
    machine.display.frame = videoWindow;
    machine.display.keyTable = keyTable;
    machine.display.dac = machine.vga.dac;
    machine.display.graphicsMode = &machine.vga.graphics;
    machine.display.windowWrites = &machine.vga.windowWrites;
    machine.display.dacWrites = &machine.vga.dacWrites;
    machine.display.watchWindow = [] { machine.vga.watched = true; };
    machine.display.endRun = endRun;
    h.attach(machine.display);
}

host::Host& attachedHost() {
    return *machine.host;
}

void disableInterrupts() {
    machine.interruptFlag = false;
}
void enableInterrupts() {
    machine.interruptFlag = true;
    serviceInterrupts();
}
bool interruptsEnabled() {
    return machine.interruptFlag;
}

void callFar(FarPointer target) {
    const auto it = machine.code.find(linear(target));
    if (it == machine.code.end()) machineFault("control passed to", target);
    const bool flags = machine.interruptFlag;
    machine.interruptFlag = false;
    it->second();
    machine.interruptFlag = flags;
}

uintptr_t codeStart() {
#ifdef __EMSCRIPTEN__
    return 0;
#else
    return reinterpret_cast<uintptr_t>(&__executable_start);
#endif
}

FarPointer codeAddress(Handler handler) {
    const auto offset = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handler) - codeStart());
    const FarPointer p{static_cast<uint16_t>(offset & 0xFFFF), static_cast<uint16_t>(offset >> 16)};
    machine.code[linear(p)] = handler;
    return p;
}

FarPointer readVector(uint8_t number) {
    const uint8_t* v = vectorTable + 4 * number;
    return FarPointer{static_cast<uint16_t>(v[0] | v[1] << 8), static_cast<uint16_t>(v[2] | v[3] << 8)};
}

void out(uint16_t port, uint8_t value) {
    if (machine.portWatcher) machine.portWatcher(port, value);
    switch (port) {
    case 0x20:
        if (value == 0x20) machine.pic.endOfInterrupt();
        break;
    case 0x21:
        machine.pic.mask = value;
        break;
    case 0x43:
        // Only channel 0 in low-then-high access is wired; other control bytes are taken and ignored.
        machine.timer.expecting = (value & 0xF0) == 0x30 ? Timer::Low : Timer::Idle;
        break;
    case 0x40:
        if (machine.timer.expecting == Timer::Low) {
            machine.timer.pendingLow = value;
            machine.timer.expecting = Timer::High;
        } else if (machine.timer.expecting == Timer::High) {
            machine.timer.program(static_cast<uint16_t>(value << 8 | machine.timer.pendingLow),
                                  machine.host->now_us());
            machine.timer.expecting = Timer::Low;
        }
        break;
    case 0x3C7:
        machine.vga.readIndex = value;
        machine.vga.readComponent = 0;
        break;
    case 0x3C8:
        machine.vga.writeIndex = value;
        machine.vga.writeComponent = 0;
        break;
    case 0x3C9:
        machine.vga.writeData(value);
        break;
    default:
        break;
    }
}

uint8_t in(uint16_t port) {
    switch (port) {
    case 0x60:
        machine.keyboard.outputBufferFull = false;
        return machine.keyboard.latched;
    case 0x21:
        return machine.pic.mask;
    case 0x3C9:
        return machine.vga.readData();
    default:
        return 0xFF;
    }
}

void windowWritten() {
    ++machine.vga.windowWrites;
}

bool windowWatched() {
    return machine.vga.watched;
}

void setVideoMode(uint8_t mode) {
    ++machine.vga.windowWrites;
    const uint8_t number = mode & 0x7F;
    if (number == 0x13) {
        if (!(mode & 0x80)) std::memset(videoWindow, 0, sizeof videoWindow);
        machine.vga.graphics = true;
    } else {
        machine.vga.graphics = false;
    }
    machine.vga.resetPalette();
    machine.host->modeChanged();
}

void wait_us(uint32_t duration_us) {
    host::Host& h = *machine.host;
    const uint64_t deadline = h.waitBegins(duration_us) + duration_us;
    h.waitEnds(deadline);
    for (;;) {
        serviceInterrupts();
        const uint64_t fire = machine.timer.nextFire_us();
        const uint64_t limit = std::min(deadline, fire);
        host::KeyBytes arrived;
        h.waitForKeyboard(limit, arrived);
        if (!arrived.empty()) {
            // Each byte in its turn, as a keyboard sends them: latched and raised as interrupt 9, its
            // handler run, before the next comes. A limit never lies past the timer's next tick, so none
            // of them comes after a tick that is due.
            for (const host::KeyByte& k : arrived) {
                machine.keyboard.arriving.push(k.byte);
                serviceInterrupts();
            }
            continue;
        }
        if (fire <= limit) {
            machine.timer.nextFire_count += machine.timer.reload;
            machine.pic.requested |= 0x01;
            continue;
        }
        break;
    }
    serviceInterrupts();
}

bool graphicsMode() {
    return machine.vga.graphics;
}
const uint8_t* dac() {
    return machine.vga.dac;
}
uint32_t timerReload() {
    return machine.timer.reload;
}
uint8_t picInService() {
    return machine.pic.inService;
}
uint32_t biosTimeOfDay() {
    return machine.biosTicks;
}
const std::vector<uint8_t>& biosKeyboardBuffer() {
    return machine.biosKeys;
}
FarPointer biosTimerHandler() {
    return biosTimerAddress;
}
FarPointer biosKeyboardHandler() {
    return biosKeyboardAddress;
}
void watchPortWrites(PortWatcher watcher) {
    machine.portWatcher = watcher;
}

} // namespace pc

namespace pc::snapshot {

namespace {

// The devices as a snapshot keeps them. The change counters stay out: they tell a host what it may have
// to show again, and a restore moves them on instead, since the window and the palette may now be other
// than what it last showed. The code at each far address stays too: an address always names the same code.
struct Devices {
    bool interruptFlag;
    Vga vga;
    Pic pic;
    uint8_t latched;
    bool waitingForService, outputBufferFull;
    Timer timer;
    uint32_t biosTicks;
    uint32_t backlog_bytes; // of the keyboard's bytes not yet latched, which follow
};

// A keyboard backlog forms only while the interrupt is held back; the game never lets one reach this.
constexpr size_t maxBacklog_bytes = 4096;
constexpr size_t maxBiosKeys_bytes = 4096;

size_t writeDevices(uint8_t* into) {
    // Zeroed padding and all: the record is hashed byte by byte, and `d{}` leaves a compiler free to keep
    // whatever the stack held between its fields (clang's WebAssembly does).
    Devices d;
    std::memset(static_cast<void*>(&d), 0, sizeof d);
    d.interruptFlag = machine.interruptFlag;
    d.vga = machine.vga;
    d.vga.windowWrites = d.vga.dacWrites = 0;
    d.vga.watched = false;
    d.pic = machine.pic;
    d.latched = machine.keyboard.latched;
    d.waitingForService = machine.keyboard.waitingForService;
    d.outputBufferFull = machine.keyboard.outputBufferFull;
    d.timer = machine.timer;
    d.biosTicks = machine.biosTicks;
    const size_t backlog = machine.keyboard.arriving.waiting();
    if (backlog > maxBacklog_bytes) snapshotFault("the keyboard's backlog");
    d.backlog_bytes = static_cast<uint32_t>(backlog);
    std::memcpy(into, &d, sizeof d);
    if (backlog) std::memcpy(into + sizeof d, machine.keyboard.arriving.first(), backlog);
    return sizeof d + backlog;
}

void readDevices(const uint8_t* from, size_t) {
    Devices d;
    std::memcpy(&d, from, sizeof d);
    machine.interruptFlag = d.interruptFlag;
    d.vga.windowWrites = machine.vga.windowWrites + 1;
    d.vga.dacWrites = machine.vga.dacWrites + 1;
    d.vga.watched = machine.vga.watched;
    machine.vga = d.vga;
    machine.pic = d.pic;
    machine.keyboard.latched = d.latched;
    machine.keyboard.waitingForService = d.waitingForService;
    machine.keyboard.outputBufferFull = d.outputBufferFull;
    machine.keyboard.arriving.replace(from + sizeof d, d.backlog_bytes);
    machine.timer = d.timer;
    machine.biosTicks = d.biosTicks;
}

size_t writeBiosKeys(uint8_t* into) {
    const size_t n = machine.biosKeys.size();
    if (n > maxBiosKeys_bytes) snapshotFault("the BIOS keyboard buffer");
    if (n) std::memcpy(into, machine.biosKeys.data(), n);
    return n;
}

void readBiosKeys(const uint8_t* from, size_t bytes) {
    machine.biosKeys.assign(from, from + bytes);
}

} // namespace

std::span<const Piece> pcPieces() {
    static const std::array<Piece, 4> pieces = {{
        {.name = "vector table", .at = vectorTable, .room = sizeof vectorTable},
        {.name = "video window", .at = videoWindow, .room = sizeof videoWindow},
        {.name = "devices",
         .room = sizeof(Devices) + maxBacklog_bytes,
         .write = writeDevices,
         .read = readDevices},
        {.name = "BIOS keyboard buffer",
         .room = maxBiosKeys_bytes,
         .write = writeBiosKeys,
         .read = readBiosKeys},
    }};
    return pieces;
}

} // namespace pc::snapshot
