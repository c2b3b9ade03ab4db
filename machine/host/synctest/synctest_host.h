// The SyncTest host, for tests: it wraps the host the game runs on and, as every wait begins, saves the
// whole machine, puts it back as it was `rollback` waits before and runs those waits again, handing the
// game the same clock and keyboard bytes as the first time (from its own log; the host beneath sees
// nothing of a re-run), and compares the hash of the machine as the re-run reaches the wait again with
// the first run's. A snapshot that leaves out a piece of state shows as a re-run that comes out otherwise:
// the host names the pieces that differ, or the first call on the host that the re-run made
// otherwise, on standard error, and ends the run with status 1.
//
// The snapshots come from the program (it alone knows the machine and the game); they need rollback + 1
// slots, and the game on a stack of its own.
#pragma once

#include <cstdint>
#include <vector>

#include "host.h"
#include "snapshots.h"

namespace host {

class SyncTestHost : public Host {
  public:
    SyncTestHost(Host& inner, uint32_t rollback_waits);
    // Given once the machine is up, before the game's first wait.
    void use(Snapshots& snapshots);

    void attach(const Display& display) override;
    uint64_t now_us() override;
    void waitForKeyboard(uint64_t deadline_us, KeyBytes& arrived) override;
    uint64_t waitBegins(uint32_t duration_us) override;
    void waitEnds(uint64_t end_us) override;
    void modeChanged() override;
    void finish(int status) override;

    // Waits begun on the host beneath, re-runs made, and the waits run again in them.
    uint64_t waits() const { return waits_; }
    uint64_t reruns() const { return reruns_; }
    uint64_t rerunWaits() const { return rerunWaits_; }

  private:
    // One call the game made on the host between the beginning of a wait and of the next, and its answer.
    struct Call {
        enum Kind : uint8_t { Clock, Keyboard } kind;
        uint64_t deadline_us; // of a Keyboard call
        uint64_t now_us;      // the clock it gave, or after it returned
        uint32_t firstByte, bytes;
    };
    struct Segment {
        uint64_t began_us = 0; // what the host beneath answered as the wait began
        std::vector<Call> calls;
        std::vector<KeyByte> bytes;
    };
    Segment& live();
    const Call& replayed(Call::Kind kind, uint64_t deadline_us);
    void compareWithFirstRun();
    [[noreturn]] void fail();

    Host& inner_;
    Snapshots* snapshots_ = nullptr;
    uint32_t rollback_;
    Display display_;
    std::vector<Segment> segments_;     // by wait number modulo the slots
    std::vector<uint64_t> hashes_;      // the first run's, by slot
    std::vector<uint64_t> pieceHashes_; // the first run's, pieces() a slot
    std::vector<uint64_t> rerunHashes_; // pieces() of them
    uint64_t waits_ = 0, reruns_ = 0, rerunWaits_ = 0;
    bool replaying_ = false;
    uint64_t replayWait_ = 0, target_ = 0, from_ = 0;
    size_t cursor_ = 0;
};

} // namespace host
