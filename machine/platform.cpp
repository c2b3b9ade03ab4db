// The platform operations over the emulated PC and the POSIX calls that stand in for DOS.
#include "platform.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "keyboard.h"
#include "machine_support.h"
#include "pc.h"
#include "run_time.h"
#include "snapshot.h"
#include "tick.h"

namespace {

volatile sig_atomic_t breakPending = 0;
volatile sig_atomic_t runTimeRunning = 0;

struct FreeBlock {
    uint32_t offset, size;
};

struct FreeArena {
    void operator()(uint8_t* arena) const { std::free(arena); }
};

// The run-time's own state, in one record: its start-up puts a fresh one in place, so that every run and
// every test begins as a new process does, whatever ran before it in this one.
struct RunTime {
    host::Host* host = nullptr;
    RunTimeCounters counters;
    FarPointer savedVectors[sizeof runTimeVectors];
    // The heap: first fit over a free list kept in address order; a block is exactly the size asked and
    // never moves, so a released block is reused only by a request that fits in it. Zeroed by calloc, whose
    // pages of a large heap come from the system untouched, so a heap costs memory only as it is used.
    std::unique_ptr<uint8_t[], FreeArena> heapArena;
    uint32_t heap_bytes = 0;
    uint32_t heapHighWater_bytes = 0; // the end of the highest block ever given out
    std::vector<FreeBlock> freeList;
};
RunTime runTime;

// --- ending the run ------------------------------------------------------------------------------------
void giveBackHooks() {
    if (keyboardHooked()) unhookKeyboard();
    if (tickHooked()) unhookTick();
}

void runTimeTermination() {
    for (size_t i = 0; i < sizeof runTimeVectors; ++i)
        setVector(runTimeVectors[i], runTime.savedVectors[i]);
}

[[noreturn]] void exitProcess(int status) {
    if (runTime.host) runTime.host->finish(status);
    _exit(status);
}

[[noreturn]] void endRun(int status) {
    giveBackHooks();
    runTimeTermination();
    exitProcess(status);
}

void hexWord(char* out, uint16_t v) {
    static constexpr char digits[] = "0123456789ABCDEF";
    for (int i = 3; i >= 0; --i) {
        out[i] = digits[v & 0xF];
        v = static_cast<uint16_t>(v >> 4);
    }
}

// The failure report names the place just after the failing call, counted from the start of the
// program's code, as segment:offset of a 32-bit distance.
[[noreturn]] void runTimeError(uint16_t code, const void* returnAddress) {
    giveBackHooks();
    runTimeTermination();
    const auto where = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(returnAddress) - pc::codeStart());
    char report[] = "Runtime error 000 at 0000:0000.\r\n";
    report[14] = static_cast<char>('0' + code / 100 % 10);
    report[15] = static_cast<char>('0' + code / 10 % 10);
    report[16] = static_cast<char>('0' + code % 10);
    hexWord(report + 21, static_cast<uint16_t>(where >> 16));
    hexWord(report + 26, static_cast<uint16_t>(where & 0xFFFF));
    for (const char* c = report; *c; ++c)
        writeChar(*c);
    exitProcess(code);
}

// DOS notices a Ctrl-C when the program calls on it.
void checkBreak() {
    if (breakPending) endRun(255);
}

void (*volatile cleanUpBeforeRunTime)() = nullptr;

void onBreakSignal(int) {
    if (!runTimeRunning) {
        if (cleanUpBeforeRunTime) cleanUpBeforeRunTime();
        _exit(255);
    }
    breakPending = 1;
}

// The run-time's own handlers: divide error, Ctrl-Break, critical error and the overlay manager's vector.
// Nothing in the game reaches them; they exist so that termination has something of its own to undo.
void runTimeDivideError() {}
void runTimeCtrlBreak() {
    breakPending = 1;
}
void runTimeCriticalError() {}
void runTimeOverlay() {}

} // namespace

void outPort(uint16_t port, uint8_t value) {
    pc::out(port, value);
}
uint8_t inPort(uint16_t port) {
    return pc::in(port);
}
void disableInterrupts() {
    pc::disableInterrupts();
}
void enableInterrupts() {
    pc::enableInterrupts();
}
void callFar(FarPointer target) {
    pc::callFar(target);
}
FarPointer codeAddress(void (*routine)()) {
    return pc::codeAddress(routine);
}

void biosSetVideoMode(uint8_t mode) {
    copyService::changeTold = !pc::windowWatched();
    pc::setVideoMode(mode);
}

bool biosWait(uint32_t delay_us) {
    checkBreak();
    copyService::changeTold = !pc::windowWatched();
    pc::wait_us(delay_us);
    checkBreak();
    return true;
}

[[gnu::noinline]] void* memAllocate(uint16_t size) {
    checkBreak();
    ++runTime.counters.allocations;
    const uint32_t need = size;
    for (auto it = runTime.freeList.begin(); it != runTime.freeList.end(); ++it) {
        if (it->size < need) continue;
        uint8_t* block = runTime.heapArena.get() + it->offset;
        it->offset += need;
        runTime.heapHighWater_bytes = std::max(runTime.heapHighWater_bytes, it->offset);
        it->size -= need;
        if (it->size == 0) runTime.freeList.erase(it);
        return block;
    }
    runTimeError(203, __builtin_return_address(0));
}

void memRelease(void* block, uint16_t size) {
    ++runTime.counters.releases;
    const auto offset = static_cast<uint32_t>(static_cast<uint8_t*>(block) - runTime.heapArena.get());
    const uint32_t length = size;
    auto it = runTime.freeList.begin();
    while (it != runTime.freeList.end() && it->offset < offset)
        ++it;
    it = runTime.freeList.insert(it, FreeBlock{offset, length});
    if (it + 1 != runTime.freeList.end() && it->offset + it->size == (it + 1)->offset) {
        it->size += (it + 1)->size;
        runTime.freeList.erase(it + 1);
    }
    if (it != runTime.freeList.begin() && (it - 1)->offset + (it - 1)->size == it->offset) {
        (it - 1)->size += it->size;
        runTime.freeList.erase(it);
    }
}

bool copyService::changeTold = false;

void copyService::windowChanged() {
    pc::windowWritten();
    changeTold = true;
}

uint16_t dosErrorCode(int e) {
    switch (e) {
    case ENOENT:
        return 2;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
        return 3;
    case EMFILE:
    case ENFILE:
        return 4;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
        return 5;
    case EBADF:
        return 6;
    case ENOMEM:
        return 8;
    case ENXIO:
    case ENODEV:
    case ENOMEDIUM:
        return 152; // drive not ready
    case EMEDIUMTYPE:
        return 157; // unknown media type
    case ESPIPE:
        return 156; // seek error
    default:
        return 162; // general failure, EIO among them
    }
}

uint16_t dosWriteErrorCode(int e) {
    switch (e) {
    case ENOSPC:
    case EFBIG:
    case EDQUOT:
        return 101; // the disk took less than was written
    case EPIPE:
        return 160; // write fault: nobody reads the other end
    default:
        return dosErrorCode(e);
    }
}

[[gnu::noinline]] uint16_t dosOpen(const char* name) {
    checkBreak();
    ++runTime.counters.fileOperations;
    const int fd = ::open(name, O_RDWR | O_CLOEXEC);
    if (fd < 0) runTimeError(dosErrorCode(errno), __builtin_return_address(0));
    // Opened for writing, a named pipe would have the game as its own writer and never reach its end:
    // a short picture would hang the run instead of ending it with 100. DOS has no such file.
    // A file that nobody may write is what DOS calls read-only, and DOS refuses to open it for writing
    // whoever asks; a POSIX superuser would be let through.
    struct stat status {};
    const bool known = fstat(fd, &status) == 0;
    const bool readOnly = S_ISREG(status.st_mode) && (status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
    if (known && (S_ISFIFO(status.st_mode) || readOnly)) {
        ::close(fd);
        runTimeError(5, __builtin_return_address(0));
    }
    return static_cast<uint16_t>(fd);
}

[[gnu::noinline]] void dosRead(uint16_t handle, void* buffer, uint16_t count) {
    checkBreak();
    ++runTime.counters.fileOperations;
    size_t got = 0;
    auto* bytes = static_cast<uint8_t*>(buffer);
    while (got < count) {
        const ssize_t n = ::read(handle, bytes + got, count - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) runTimeError(dosErrorCode(errno), __builtin_return_address(0));
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    if (got < count) runTimeError(100, __builtin_return_address(0));
}

[[gnu::noinline]] void dosClose(uint16_t handle) {
    checkBreak();
    ++runTime.counters.fileOperations;
    if (::close(handle) != 0 && errno != EINTR)
        runTimeError(dosErrorCode(errno), __builtin_return_address(0));
}

[[gnu::noinline]] void dosWriteLine(const char* text) {
    checkBreak();
    ++runTime.counters.fileOperations;
    const std::string line = std::string(text) + "\r\n";
    ssize_t n;
    do {
        n = ::write(1, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) runTimeError(dosWriteErrorCode(errno), __builtin_return_address(0));
    if (static_cast<size_t>(n) < line.size()) runTimeError(101, __builtin_return_address(0));
}

void writeChar(char c) {
    ssize_t n;
    do {
        n = ::write(1, &c, 1);
    } while (n < 0 && errno == EINTR);
}

void terminate(uint8_t status) {
    runTimeTermination();
    exitProcess(status);
}

void catchBreakSignals(void (*cleanUpEarly)()) {
    if (cleanUpEarly) cleanUpBeforeRunTime = cleanUpEarly;
    struct sigaction brk {};
    brk.sa_handler = onBreakSignal;
    brk.sa_flags = SA_RESTART;
    sigfillset(&brk.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction found {};
        sigaction(signal, nullptr, &found);
        if (signal == SIGHUP && found.sa_handler == SIG_IGN) continue;
        sigaction(signal, &brk, nullptr);
    }
}

void holdClosedStandardHandles() {
    // Each open takes the lowest free descriptor, which is the one being held.
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void startRunTime(host::Host& host, uint32_t heap_bytes) {
    breakPending = 0;
    runTime = RunTime{};
    runTime.host = &host;
    pc::powerOn(
        host, [](int status) { endRun(status); }, KeyTable);
    copyService::changeTold = !pc::windowWatched();
    resetKeyboardService();
    resetTickService();
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, nullptr);
    // A write cut short by a file-size limit is a short write (101), not the end of the process.
    sigaction(SIGXFSZ, &ignore, nullptr);
    catchBreakSignals();

    for (size_t i = 0; i < sizeof runTimeVectors; ++i)
        runTime.savedVectors[i] = getVector(runTimeVectors[i]);
    setVector(0x00, codeAddress(runTimeDivideError));
    setVector(0x23, codeAddress(runTimeCtrlBreak));
    setVector(0x24, codeAddress(runTimeCriticalError));
    setVector(0x3F, codeAddress(runTimeOverlay));

    // A heap the system cannot give is no heap: the program's first request then finds it exhausted, as
    // on a machine with too little memory, rather than the process ending before the program runs.
    runTime.heapArena.reset(heap_bytes > 0 ? static_cast<uint8_t*>(std::calloc(heap_bytes, 1)) : nullptr);
    if (runTime.heapArena) {
        runTime.heap_bytes = heap_bytes;
        runTime.freeList.push_back(FreeBlock{0, heap_bytes});
    }
    runTimeRunning = 1;
}

// --- snapshots -----------------------------------------------------------------------------------------
namespace {

// The run-time's own state and the services' flags, as a snapshot keeps them. Not the host, the heap's
// place or a break that is pending: a Ctrl-C is the player's, and no going back in time undoes it.
struct RunTimeState {
    RunTimeCounters counters;
    FarPointer savedVectors[sizeof runTimeVectors];
    uint32_t heapHighWater_bytes;
    uint32_t freeBlocks;
    bool changeTold, keyboardHooked, tickInstalled;
};
// The game's heap holds two free blocks at most; a free list is left so long only by a program that
// releases most of what it takes in small pieces.
constexpr size_t maxFreeBlocks = 1024;

size_t writeRunTime(uint8_t* into) {
    if (runTime.freeList.size() > maxFreeBlocks) {
        std::fprintf(stderr, "machine fault: a snapshot has no room for the heap's %zu free blocks\n",
                     runTime.freeList.size());
        exitProcess(255);
    }
    // Zeroed padding and all, as the devices' record: it is hashed byte by byte.
    RunTimeState state;
    std::memset(static_cast<void*>(&state), 0, sizeof state);
    state.counters = runTime.counters;
    std::copy(std::begin(runTime.savedVectors), std::end(runTime.savedVectors), state.savedVectors);
    state.heapHighWater_bytes = runTime.heapHighWater_bytes;
    state.freeBlocks = static_cast<uint32_t>(runTime.freeList.size());
    state.changeTold = copyService::changeTold;
    state.keyboardHooked = keyboardServiceHooked;
    state.tickInstalled = tickServiceInstalled;
    std::memcpy(into, &state, sizeof state);
    std::memcpy(into + sizeof state, runTime.freeList.data(), runTime.freeList.size() * sizeof(FreeBlock));
    return sizeof state + runTime.freeList.size() * sizeof(FreeBlock);
}

void readRunTime(const uint8_t* from, size_t) {
    RunTimeState state;
    std::memcpy(&state, from, sizeof state);
    runTime.counters = state.counters;
    std::copy(std::begin(state.savedVectors), std::end(state.savedVectors), runTime.savedVectors);
    runTime.heapHighWater_bytes = state.heapHighWater_bytes;
    // The list was this long once, so its storage holds it without growing.
    const auto* blocks = reinterpret_cast<const FreeBlock*>(from + sizeof state);
    runTime.freeList.assign(blocks, blocks + state.freeBlocks);
    copyService::changeTold = state.changeTold;
    keyboardServiceHooked = state.keyboardHooked;
    tickServiceInstalled = state.tickInstalled;
}

} // namespace

host::Snapshots& startSnapshots(size_t slots, std::span<const NamedMemory> program) {
    std::vector<pc::snapshot::Piece> pieces = {
        {.name = "run-time",
         .room = sizeof(RunTimeState) + maxFreeBlocks * sizeof(FreeBlock),
         .write = writeRunTime,
         .read = readRunTime},
        {.name = "heap",
         .at = runTime.heapArena.get(),
         .room = runTime.heap_bytes,
         .inUse = [] { return size_t{runTime.heapHighWater_bytes}; }},
        {.name = "keyboard and tick data", .at = &machineSupportData, .room = sizeof machineSupportData},
    };
    for (const NamedMemory& m : program)
        pieces.push_back({.name = m.name, .at = m.at, .room = m.bytes});
    return pc::snapshot::start(slots, pieces);
}

void runOnOwnStack(void (*program)()) {
    pc::snapshot::runOnOwnStack(program);
}

bool leaveOutOfSnapshots(const char* piece) {
    return pc::snapshot::leaveOut(piece);
}

bool breakRequested() {
    return breakPending != 0;
}

const RunTimeCounters& runTimeCounters() {
    return runTime.counters;
}
