// rollback_game: the game on the pictures in the current directory, played as seat 1 (the letters) under
// the rollback host over the script host, against a partner (the arrows) whose bytes were recorded wait by
// wait and come late: each wait's LATE waits after the seat began it, or a random 0 to LATE with --seed,
// or at once while the seat waits for them. What the rollback host confirms is written out: the trace of
// the confirmed waits, and a replay script of the bytes each was given at its end, which a plain replay of
// the same keys must trace alike.
//
//   rollback_game OWN.script PARTNER.keys LATE TRACE_OUT SCRIPT_OUT [--delay D] [--ahead N] [--seed S]
//                 [--wrong-guesses] [--show-guesses]
//
// PARTNER.keys: lines "WAIT HH HH ...", the set-1 bytes the partner's keys gave that wait (waits not
// listed gave none). --wrong-guesses guesses an arrow's byte for a wait not yet known, now and then, so
// that a guess is often wrong; --show-guesses shows every frame, the meeting made on a guess included.
//
// When the run ends it reports on standard error, a line each: status, waits, predicted, rollbacks,
// rerun-waits, longest-rollback, stalls, held-frames, meetings-guessed (the meeting begun live), and
// meetings-seen (a meeting picture reaching the host beneath: the box it is drawn in changed as a
// second-long wait began), last-wait (the wait the game ended in) and own-through (the last wait whose
// own bytes were handed out to be sent, as a partner awaits them).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "game.h"
#include "rollback_host.h"
#include "run_time.h"
#include "script.h"
#include "trace.h"

namespace {

constexpr uint32_t meetingWait_us = 1'000'000;

uint64_t ownThrough = 0;

int usage() {
    std::fprintf(stderr, "usage: rollback_game OWN.script PARTNER.keys LATE TRACE_OUT SCRIPT_OUT [--delay D] "
                         "[--ahead N] [--seed S] [--wrong-guesses] [--show-guesses]\n");
    return 64;
}

// The recorded partner, late.
class LatePartner : public host::PartnerBytes {
  public:
    std::map<uint64_t, std::vector<uint8_t>> keys;
    uint32_t late_waits = 0;
    bool randomLate = false;
    std::mt19937 random{1};
    host::RollbackHost* rollback = nullptr;
    uint64_t next_ = 0;

    bool next(uint64_t& wait, std::vector<uint8_t>& bytes) override {
        if (!drawn_) {
            late_ = randomLate ? static_cast<uint32_t>(random() % (late_waits + 1)) : late_waits;
            drawn_ = true;
        }
        // A seat that waits for the partner is sent what it waits for, and no more.
        const bool awaited = rollback->stalling() && next_ <= rollback->liveWait();
        if (!awaited && rollback->liveWait() < next_ + late_) return false;
        wait = next_++;
        const auto found = keys.find(wait);
        bytes.clear();
        if (found != keys.end()) bytes = found->second;
        drawn_ = false;
        return true;
    }

  private:
    bool drawn_ = false;
    uint32_t late_ = 0;
};

struct Outputs : host::ConfirmedWaits {
    std::string tracePath, scriptPath, trace, script;
    std::vector<std::string> lines = std::vector<std::string>(256);
    std::vector<Arrangement> arrangements = std::vector<Arrangement>(256);
    Arrangement confirmedArrangement = 0;
    bool failed = false;

    void waitBegins(uint64_t wait, uint64_t now_us, uint32_t duration_us) override {
        lines[wait % lines.size()] = trace::line(now_us, duration_us);
        arrangements[wait % arrangements.size()] = arrangement;
    }
    void confirmed(uint64_t wait, uint64_t end_us, const std::vector<uint8_t>& bytes) override {
        const std::string& line = lines[wait % lines.size()];
        trace += line;
        confirmedArrangement = arrangements[wait % arrangements.size()];
        if (!bytes.empty() && end_us % 1000 != 0) {
            std::fprintf(stderr, "rollback_game: wait %llu ends between milliseconds\n",
                         static_cast<unsigned long long>(wait));
            failed = true;
        }
        for (uint8_t b : bytes) {
            char text[40];
            std::snprintf(text, sizeof text, "%llu byte %02x\n",
                          static_cast<unsigned long long>(end_us / 1000), b);
            script += text;
        }
    }
};

// What reaches the host beneath: a meeting picture is seen when the box it is drawn in changes as a
// second-long wait begins.
struct Watcher : host::ScriptObserver {
    host::ScriptHost* inner = nullptr;
    host::RollbackHost* rollback = nullptr;
    Outputs* outputs = nullptr;
    std::vector<uint8_t> box, lastBox;
    uint64_t meetingsSeen = 0, meetingsGuessed = 0;

    void waitBegins(uint64_t, uint32_t wait_us) override {
        const host::Display& d = inner->display();
        box.clear();
        for (int y = 0; y < layout::meetingPictureSize; ++y) {
            const uint8_t* row =
                d.frame + (layout::meetingPictureAt.dy + y) * 320 + layout::meetingPictureAt.dx;
            box.insert(box.end(), row, row + layout::meetingPictureSize);
        }
        if (wait_us == meetingWait_us) {
            ++meetingsGuessed;
            if (!lastBox.empty() && box != lastBox) ++meetingsSeen;
        }
        lastBox.swap(box);
    }
    void finished(int status) override {
        const host::RollbackStats& s = rollback->stats();
        std::ofstream trace(outputs->tracePath), script(outputs->scriptPath);
        trace << outputs->trace;
        script << outputs->script;
        if (!trace.flush() || !script.flush() || outputs->failed) {
            std::fprintf(stderr, "rollback_game: the outputs could not be written\n");
            status = 1;
        }
        std::fprintf(
            stderr,
            "status %d\nwaits %llu\npredicted %llu\nrollbacks %llu\nrerun-waits %llu\n"
            "longest-rollback %llu\nstalls %llu\nheld-frames %llu\nmeetings-guessed %llu\n"
            "meetings-seen %llu\nlast-wait %llu\nown-through %llu\n",
            status, static_cast<unsigned long long>(s.waits), static_cast<unsigned long long>(s.predicted),
            static_cast<unsigned long long>(s.rollbacks), static_cast<unsigned long long>(s.rerunWaits),
            static_cast<unsigned long long>(s.longestRollback), static_cast<unsigned long long>(s.stalls),
            static_cast<unsigned long long>(s.heldFrames), static_cast<unsigned long long>(meetingsGuessed),
            static_cast<unsigned long long>(meetingsSeen), static_cast<unsigned long long>(rollback->wait()),
            static_cast<unsigned long long>(ownThrough));
    }
    bool writeShot(const host::Display&, const std::string&, std::string&) override { return true; }
};

bool readText(const std::string& path, std::string& text) {
    std::ifstream file(path);
    std::ostringstream whole;
    whole << file.rdbuf();
    text = whole.str();
    return static_cast<bool>(file);
}

} // namespace

int main(int argc, char** argv) {
    catchBreakSignals();
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() < 5) return usage();
    uint32_t delay = 1, ahead = 8;
    bool wrongGuesses = false, showGuesses = false;
    static LatePartner partner;
    for (size_t i = 5; i < args.size(); ++i) {
        const bool valued = i + 1 < args.size();
        if (args[i] == "--delay" && valued)
            delay = static_cast<uint32_t>(std::strtoul(args[++i].c_str(), nullptr, 10));
        else if (args[i] == "--ahead" && valued)
            ahead = static_cast<uint32_t>(std::strtoul(args[++i].c_str(), nullptr, 10));
        else if (args[i] == "--seed" && valued) {
            partner.randomLate = true;
            partner.random.seed(static_cast<uint32_t>(std::strtoul(args[++i].c_str(), nullptr, 10)));
        } else if (args[i] == "--wrong-guesses")
            wrongGuesses = true;
        else if (args[i] == "--show-guesses")
            showGuesses = true;
        else
            return usage();
    }
    partner.late_waits = static_cast<uint32_t>(std::strtoul(args[2].c_str(), nullptr, 10));
    partner.next_ = delay;

    std::string own, keys;
    if (!readText(args[0], own) || !readText(args[1], keys)) {
        std::fprintf(stderr, "rollback_game: cannot read the keys\n");
        return 66;
    }
    std::istringstream keyLines(keys);
    for (std::string line; std::getline(keyLines, line);) {
        std::istringstream fields(line);
        uint64_t wait = 0;
        if (!(fields >> wait)) continue;
        for (std::string hex; fields >> hex;)
            partner.keys[wait].push_back(static_cast<uint8_t>(std::strtoul(hex.c_str(), nullptr, 16)));
    }
    std::istringstream in(own);
    replay::ParseResult script = replay::parseScript(in);
    if (script.errorLine) {
        std::fprintf(stderr, "rollback_game: the script's line %llu: %s\n",
                     static_cast<unsigned long long>(script.errorLine), script.error.c_str());
        return 64;
    }
    uint64_t last_us = 0;
    for (const host::ScriptEvent& e : script.events)
        last_us = e.time_us > last_us ? e.time_us : last_us;

    static Outputs outputs;
    outputs.tracePath = args[3];
    outputs.scriptPath = args[4];
    static Watcher watcher;
    static host::ScriptHost inner(std::move(script.events), &watcher);
    // Waiting for the partner moves the clock beneath on: allow for the longest of every wait's stall.
    inner.idleLimit_us = 4 * (last_us + replay::idleAllowance_us);
    static host::RollbackHost rollback(inner, partner, 1, delay, ahead);
    partner.rollback = &rollback;
    watcher.inner = &inner;
    watcher.rollback = &rollback;
    watcher.outputs = &outputs;
    rollback.observer = &outputs;
    rollback.endByte = escScanCode;
    rollback.onOwnBytes = [](uint64_t wait, const std::vector<uint8_t>&) { ownThrough = wait; };
    if (!showGuesses) rollback.unsureFrame = [] { return arrangement != outputs.confirmedArrangement; };
    static std::mt19937 guesses(7);
    if (wrongGuesses)
        rollback.predict = [](uint64_t, std::vector<uint8_t>& guess) {
            static const uint8_t arrows[] = {0x48, 0x50, 0x4B, 0x4D, 0xC8, 0xD0, 0xCB, 0xCD};
            if (guesses() % 3 == 0) guess.push_back(arrows[guesses() % 8]);
        };
    startRunTime(rollback);
    rollback.use(startSnapshots(ahead + 1, programVariables()));
    runOnOwnStack(runGame);
    return 1;
}
