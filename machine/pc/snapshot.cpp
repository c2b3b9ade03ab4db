// The snapshot's slots, its hash, and the game's own stack with the switches to and from it.
#include "snapshot.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <unistd.h>
#include <vector>

#include "pc.h"

#ifdef __EMSCRIPTEN__
// The page's side of a snapshot's switch (snapshot.js): request 1 saves, 2 restores; returns 1 where a
// restore came back. `kept` is the slot's three words: stack pointer, stack bytes, unwound bytes.
extern "C" int ftf_snapshot_switch(int request, uint8_t* unwound, uint32_t unwoundRoom, uint8_t* stackCopy,
                                   uint32_t stackRoom, uint8_t* unwoundCopy, uint32_t stackBase,
                                   uint32_t* kept);
#endif

#ifdef __EMSCRIPTEN__
#include <emscripten/stack.h>
#else
#include <sys/mman.h>
#include <ucontext.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
#define FTF_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FTF_ADDRESS_SANITIZER 1
#endif
#endif
#ifdef FTF_ADDRESS_SANITIZER
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace pc::snapshot {

namespace {

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "machine fault: %s\n", what);
    attachedHost().finish(255);
    _exit(255);
}

constexpr size_t roundUp(size_t n) {
    return (n + 63) & ~size_t{63};
}

// --- the hash ------------------------------------------------------------------------------------------
// Four lanes of 64-bit words, each multiplied and turned (the round of a well-known fast hash), so that
// hashing a quarter of a megabyte at every wait costs about as much as copying it.
constexpr uint64_t prime1 = 0x9E3779B185EBCA87ull, prime2 = 0xC2B2AE3D27D4EB4Full,
                   prime3 = 0x165667B19E3779F9ull;

// No checks of the sanitizers' in the hash (below): its helpers carry the same attribute, without which
// they would not be inlined into it.
#define FTF_PLAIN_DATA __attribute__((no_sanitize("address", "undefined")))

FTF_PLAIN_DATA inline uint64_t turn(uint64_t v, int by) {
    return v << by | v >> (64 - by);
}
FTF_PLAIN_DATA inline uint64_t mix(uint64_t lane, uint64_t word) {
    return turn(lane + word * prime2, 31) * prime1;
}
FTF_PLAIN_DATA inline uint64_t word(const uint8_t* p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// Reads only the bytes a piece names, as plain data, with shifts and products that wrap on purpose.
FTF_PLAIN_DATA uint64_t hashBytes(const uint8_t* p, size_t n) {
    uint64_t a = prime1 + prime2, b = prime2, c = 0, d = 0 - prime1;
    const uint64_t length = n;
    for (; n >= 32; p += 32, n -= 32) {
        a = mix(a, word(p));
        b = mix(b, word(p + 8));
        c = mix(c, word(p + 16));
        d = mix(d, word(p + 24));
    }
    uint64_t h = turn(a, 1) + turn(b, 7) + turn(c, 12) + turn(d, 18) + length;
    for (; n >= 8; p += 8, n -= 8)
        h = turn(h ^ mix(0, word(p)), 27) * prime1 + prime3;
    for (; n > 0; ++p, --n)
        h = turn(h ^ (*p * prime3), 11) * prime1;
    h ^= h >> 33;
    h *= prime2;
    h ^= h >> 29;
    h *= prime3;
    return h ^ (h >> 32);
}

// --- the game's own stack ------------------------------------------------------------------------------
#ifndef __EMSCRIPTEN__
// Room for the deepest call the game makes, and for a sanitizer's report made from there.
constexpr size_t ownStack_bytes = size_t{1} << 20;

struct OwnStack {
    uint8_t* base = nullptr; // the lowest address; a page below it is kept inaccessible
    ucontext_t game{}, keeper{};
    void (*program)() = nullptr;
    bool running = false;
    enum Request { None, Save, Restore, Returned } request = None;
    size_t slot = 0;
    bool restored = false; // the save returning now returns from a restore
    uintptr_t low = 0;     // at or below every frame live in the game's last switch to the keeper
#ifdef FTF_ADDRESS_SANITIZER
    const void* keeperBottom = nullptr;
    size_t keeperSize = 0;
#endif
    uintptr_t top() const {
        return reinterpret_cast<uintptr_t>(base) + ownStack_bytes;
    }
};
OwnStack own;

// An address below the frame of the function calling this one.
[[gnu::noinline]] uintptr_t stackHere() {
    return reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
}

// Saves the registers in `from` and resumes `to` (stack bottom and size given for the sanitizer); returns
// when something resumes `from`. `low`, when given, is set at or below this call's own frame, the deepest
// one live while the caller is suspended here. A context resumed by setcontext comes back from getcontext
// a second time: `back` (in memory, so that a restored frame holds it too) tells the two returns apart.
[[gnu::noinline]] void switchTo(ucontext_t* from, const ucontext_t* to, const void* bottom, size_t size,
                                uintptr_t* low, bool leaving = false) {
    volatile bool back = false;
    if (low) *low = (stackHere() - 256) & ~uintptr_t{63};
#ifdef FTF_ADDRESS_SANITIZER
    void* fakeStack = nullptr;
    __sanitizer_start_switch_fiber(leaving ? nullptr : &fakeStack, bottom, size);
#else
    (void)bottom, (void)size, (void)leaving;
#endif
    getcontext(from);
    if (!back) {
        back = true;
        setcontext(to);
    }
#ifdef FTF_ADDRESS_SANITIZER
    __sanitizer_finish_switch_fiber(fakeStack, nullptr, nullptr);
#endif
}

// From the game's stack to the keeper's, which serves own.request.
void toKeeper() {
#ifdef FTF_ADDRESS_SANITIZER
    switchTo(&own.game, &own.keeper, own.keeperBottom, own.keeperSize, &own.low);
#else
    switchTo(&own.game, &own.keeper, nullptr, 0, &own.low);
#endif
}

void programOnItsStack() {
#ifdef FTF_ADDRESS_SANITIZER
    __sanitizer_finish_switch_fiber(nullptr, &own.keeperBottom, &own.keeperSize);
#endif
    own.program();
    own.request = OwnStack::Returned;
#ifdef FTF_ADDRESS_SANITIZER
    switchTo(&own.game, &own.keeper, own.keeperBottom, own.keeperSize, nullptr, true);
#else
    switchTo(&own.game, &own.keeper, nullptr, 0, nullptr, true);
#endif
}

bool onOwnStack() {
    const uintptr_t here = stackHere();
    return own.running && here >= reinterpret_cast<uintptr_t>(own.base) && here < own.top();
}

#ifdef FTF_ADDRESS_SANITIZER
// Reads and writes what the sanitizer itself would refuse: the red zones of live frames, and the shadow
// that marks them. Volatile, so that no compiler makes a call of the checked memcpy of it.
__attribute__((no_sanitize("address"))) void rawCopy(void* to, const void* from, size_t bytes) {
    auto* d = static_cast<volatile uint64_t*>(to);
    const auto* s = static_cast<const volatile uint64_t*>(from);
    for (size_t i = 0; i < bytes / 8; ++i)
        d[i] = s[i];
}

uint8_t* shadowOf(uintptr_t address) {
    size_t scale = 0, offset = 0;
    __asan_get_shadow_mapping(&scale, &offset);
    return reinterpret_cast<uint8_t*>((address >> scale) + offset);
}
#endif
#endif

#ifdef __EMSCRIPTEN__
// --- the game's execution state in WebAssembly -------------------------------------------------------
// WebAssembly keeps its call stack out of reach; the game's frames are set aside by unwinding them
// (ASYNCIFY), as every sleep of the page does. A save unwinds the whole module into `unwound`, which then
// holds every live frame's locals and where each call stood, and the module's own stack in linear memory
// (from the stack pointer to its base) holds what the frames keep there; snapshot.js copies both into the
// slot and rewinds at once, which brings the game back into the save. A restore unwinds what runs now, puts
// the slot's copies back (the stack pointer too) and rewinds from them, which resumes the game in the save
// that filled the slot. Nothing else is read by a rewind: the module's other globals are constants, and
// the unwound data holds its own header (where it ends and which export to call again).
constexpr size_t unwound_bytes = 16 * 1024;
// Room for the module's stack as it stands at a wait: the game and the hosts over it use a few kilobytes.
constexpr size_t wasmStack_bytes = 64 * 1024;

// What a save kept of the execution state, as snapshot.js reads and writes it (four-byte words).
struct Execution {
    uint32_t stackPointer = 0;
    uint32_t stackBytes = 0;   // from stackPointer to the stack's base; UINT32_MAX had they no room
    uint32_t unwoundBytes = 0; // of `unwound`, its header included
};
static_assert(sizeof(Execution) == 12);

alignas(16) uint8_t unwound[unwound_bytes];
#endif

// --- the slots -----------------------------------------------------------------------------------------
struct Slot {
    std::unique_ptr<uint8_t[]> bytes; // each piece at its offset
    std::vector<size_t> used;         // bytes of each piece
    bool filled = false;
#ifdef __EMSCRIPTEN__
    std::unique_ptr<uint8_t[]> stack, unwound; // the module's stack and the unwound frames
    Execution execution;
#else
    std::unique_ptr<uint8_t[]> stack; // the game's stack from `low` to its top, at the same offsets
    uintptr_t low = 0;
    ucontext_t context{};
#ifdef FTF_ADDRESS_SANITIZER
    std::unique_ptr<uint8_t[]> shadow;
#endif
#endif
};

#ifdef __EMSCRIPTEN__
int switchExecution(int request, Slot& s) {
    return ftf_snapshot_switch(request, unwound, unwound_bytes, s.stack.get(), wasmStack_bytes,
                               s.unwound.get(), static_cast<uint32_t>(emscripten_stack_get_base()),
                               &s.execution.stackPointer);
}
#endif

class Keeper final : public host::Snapshots {
  public:
    void start(size_t slots, std::span<const Piece> more) {
        pieces_.clear();
        for (const Piece& p : pcPieces())
            pieces_.push_back(p);
        for (const Piece& p : more)
            pieces_.push_back(p);
        offsets_.clear();
        size_t bytes = 0;
        for (const Piece& p : pieces_) {
            offsets_.push_back(bytes);
            bytes += roundUp(p.room);
        }
        left_.assign(pieces_.size(), false);
        slots_.clear();
        slots_.resize(slots);
        // Pages of a slot come from the system untouched, so a heap's unused room costs no memory.
        for (Slot& s : slots_) {
            s.bytes.reset(new uint8_t[bytes]);
            s.used.assign(pieces_.size(), 0);
#ifdef __EMSCRIPTEN__
            s.stack.reset(new uint8_t[wasmStack_bytes]);
            s.unwound.reset(new uint8_t[unwound_bytes]);
#else
            s.stack.reset(new uint8_t[ownStack_bytes]);
#ifdef FTF_ADDRESS_SANITIZER
            s.shadow.reset(new uint8_t[ownStack_bytes / 8]);
#endif
#endif
        }
        scratch_.reset(new uint8_t[bytes]);
        started_ = true;
    }
    void stop() {
        started_ = false;
        slots_.clear();
        pieces_.clear();
    }
    bool leaveOut(const char* name) {
        for (size_t i = 0; i < pieces_.size(); ++i)
            if (std::strcmp(pieces_[i].name, name) == 0) return left_[i] = true;
        return false;
    }

    size_t slots() const override {
        return slots_.size();
    }

    bool save(size_t slot) override {
        Slot& s = at(slot);
        for (size_t i = 0; i < pieces_.size(); ++i)
            if (!left_[i]) s.used[i] = copyOut(pieces_[i], s.bytes.get() + offsets_[i]);
#ifdef __EMSCRIPTEN__
        const bool restored = switchExecution(1, s) != 0;
        if (s.execution.stackBytes == UINT32_MAX) fault("a snapshot has no room for the call stack");
        s.filled = true;
        return restored;
#else
        if (!onOwnStack()) fault("a snapshot is taken only of a program on its own stack");
        s.filled = true;
        own.request = OwnStack::Save;
        own.slot = slot;
        own.restored = false;
        toKeeper();
        const bool restored = own.restored;
        own.restored = false;
        return restored;
#endif
    }

    void restore(size_t slot) override {
        Slot& s = at(slot);
        if (!s.filled) fault("a restore of a snapshot never saved");
        for (size_t i = 0; i < pieces_.size(); ++i)
            if (!left_[i]) copyIn(pieces_[i], s.bytes.get() + offsets_[i], s.used[i]);
#ifdef __EMSCRIPTEN__
        switchExecution(2, s);
        fault("a restored snapshot came back to its restore");
#else
        if (!onOwnStack()) fault("a snapshot is restored only from a program on its own stack");
        own.request = OwnStack::Restore;
        own.slot = slot;
        toKeeper();
        fault("a restored snapshot came back to its restore");
#endif
    }

    size_t savedBytes(size_t slot) const override {
        if (slot >= slots_.size()) return 0;
        const Slot& s = slots_[slot];
        size_t bytes = 0;
        for (size_t i = 0; i < pieces_.size(); ++i)
            if (!left_[i]) bytes += s.used[i];
#ifdef __EMSCRIPTEN__
        if (s.filled) bytes += s.execution.stackBytes + s.execution.unwoundBytes;
#else
        if (s.filled) bytes += own.top() - s.low;
#endif
        return bytes;
    }

    size_t pieces() const override {
        return pieces_.size();
    }
    const char* pieceName(size_t piece) const override {
        return pieces_.at(piece).name;
    }

    uint64_t hash(uint64_t* pieceHashes) const override {
        uint64_t all = 0;
        for (size_t i = 0; i < pieces_.size(); ++i) {
            uint64_t h = 0;
            if (!left_[i]) {
                const Piece& p = pieces_[i];
                if (p.write) {
                    const size_t n = p.write(scratch_.get());
                    h = hashBytes(scratch_.get(), n);
                } else {
                    h = hashBytes(static_cast<const uint8_t*>(p.at), p.inUse ? p.inUse() : p.room);
                }
            }
            if (pieceHashes) pieceHashes[i] = h;
            all = turn(all ^ h, 23) * prime1 + prime3;
        }
        return all;
    }

#ifndef __EMSCRIPTEN__
    // On the keeper's stack, the game suspended in toKeeper.
    void keepStack() {
        Slot& s = slots_[own.slot];
        const size_t offset = own.low - reinterpret_cast<uintptr_t>(own.base);
        s.low = own.low;
        s.context = own.game;
#ifdef FTF_ADDRESS_SANITIZER
        rawCopy(s.stack.get() + offset, reinterpret_cast<const void*>(own.low), ownStack_bytes - offset);
        rawCopy(s.shadow.get() + offset / 8, shadowOf(own.low), (ownStack_bytes - offset) / 8);
#else
        std::memcpy(s.stack.get() + offset, reinterpret_cast<const void*>(own.low), ownStack_bytes - offset);
#endif
    }
    void putBackStack() {
        const Slot& s = slots_[own.slot];
        const size_t offset = s.low - reinterpret_cast<uintptr_t>(own.base);
#ifdef FTF_ADDRESS_SANITIZER
        // Frames below the saved ones are gone; the saved ones get their red zones back.
        ASAN_UNPOISON_MEMORY_REGION(own.base, ownStack_bytes);
        std::memcpy(reinterpret_cast<void*>(s.low), s.stack.get() + offset, ownStack_bytes - offset);
        rawCopy(shadowOf(s.low), s.shadow.get() + offset / 8, (ownStack_bytes - offset) / 8);
#else
        std::memcpy(reinterpret_cast<void*>(s.low), s.stack.get() + offset, ownStack_bytes - offset);
#endif
        // The registers go back into the very record they were saved from, which getcontext pointed at.
        own.game = s.context;
        own.restored = true;
    }
#endif

  private:
    Slot& at(size_t slot) {
        if (!started_) fault("a snapshot before the snapshots started");
        if (slot >= slots_.size()) fault("a snapshot slot past the last");
        return slots_[slot];
    }
    static size_t copyOut(const Piece& p, uint8_t* into) {
        if (p.write) return p.write(into);
        const size_t n = p.inUse ? p.inUse() : p.room;
        if (n) std::memcpy(into, p.at, n);
        return n;
    }
    static void copyIn(const Piece& p, const uint8_t* from, size_t bytes) {
        if (p.read)
            p.read(from, bytes);
        else if (bytes)
            std::memcpy(p.at, from, bytes);
    }

    bool started_ = false;
    std::vector<Piece> pieces_;
    std::vector<size_t> offsets_;
    std::vector<bool> left_;
    std::vector<Slot> slots_;
    std::unique_ptr<uint8_t[]> scratch_;
};

// Made by the first start: one made with the program would bring every function of the snapshots along
// into a program that never takes one (the web page, which only powers the PC on).
Keeper* keeper = nullptr;

} // namespace

host::Snapshots& start(size_t slots, std::span<const Piece> more) {
    static Keeper made;
    keeper = &made;
    keeper->start(slots, more);
    return *keeper;
}

void stop() {
    if (keeper) keeper->stop();
}

bool leaveOut(const char* name) {
    return keeper && keeper->leaveOut(name);
}

void runOnOwnStack(void (*program)()) {
#ifdef __EMSCRIPTEN__
    program();
#else
    if (own.running) {
        program();
        return;
    }
    if (!own.base) {
        const long page = sysconf(_SC_PAGESIZE);
        const size_t guard = page > 0 ? static_cast<size_t>(page) : 4096;
        void* mapped = mmap(nullptr, ownStack_bytes + guard, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (mapped == MAP_FAILED) fault("no memory for the program's own stack");
        // An overflow lands on the guard page below, not in whatever lies there.
        mprotect(mapped, guard, PROT_NONE);
        own.base = static_cast<uint8_t*>(mapped) + guard;
    }
#ifdef FTF_ADDRESS_SANITIZER
    if (__asan_get_current_fake_stack())
        fault("a snapshot cannot keep frames that detect_stack_use_after_return moves off the stack");
    ASAN_UNPOISON_MEMORY_REGION(own.base, ownStack_bytes);
#endif
    getcontext(&own.game);
    own.game.uc_stack.ss_sp = own.base;
    own.game.uc_stack.ss_size = ownStack_bytes;
    own.game.uc_link = nullptr;
    makecontext(&own.game, programOnItsStack, 0);
    own.program = program;
    own.running = true;
    for (;;) {
        switchTo(&own.keeper, &own.game, own.base, ownStack_bytes, nullptr);
        switch (own.request) {
        case OwnStack::Save:
            keeper->keepStack();
            break;
        case OwnStack::Restore:
            keeper->putBackStack();
            break;
        case OwnStack::Returned:
            own.running = false;
            return;
        case OwnStack::None:
            fault("the program left its own stack unasked");
        }
        own.request = OwnStack::None;
    }
#endif
}

} // namespace pc::snapshot
