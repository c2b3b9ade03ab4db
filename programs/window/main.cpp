// facetoface: the game in a window, with the keyboard of the machine it runs on, in real time.
// The pictures "a_sprita.pi1" and "a_ringen.pi1" are read from the current directory. The command line
// is the window's, never the game's: with no arguments this is exactly the game.
//
// --record FILE keeps the game as a replay script and --trace FILE writes the replay tool's trace, both
// on the replay tool's clock. Both files are opened before the window: one that cannot be written ends
// the program with status 73 before anything shows.
//
// --online URL plays one seat of a game for two machines through a server of rooms: the rollback host
// wraps the window's (rollback_seat.h), so that the player's own keys show at once, and the game runs on
// a stack of its own, so that a snapshot can take it back to an earlier wait. The recording and the trace
// are made of the waits both seats have confirmed, never of a guess.
//
// --watch LINK watches a room's game through the lockstep host, in its watcher's mode: both seats' bytes
// from the server, none sent, the game caught up at full speed and then shown live; the recorder, when
// asked for, wraps it.
//
// A seat is kept in a file of the user's own (kept_seats.h): --online with the same room's link, run again
// after the window was closed or crashed in the game, takes the seat back from the start, the catch-up
// host (catch_up_host.h) between the window and the rollback seat playing the game again at full speed on
// the messages the server kept, up to where the partner is; run again after a game ended by Esc, it comes
// back to the same seat for another game in the room.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <unistd.h>

#include "catch_up_host.h"
#include "command_line.h"
#include "controls.h"
#include "game.h"
#include "kept_seats.h"
#include "layout.h"
#include "lockstep_host.h"
#include "online_play.h"
#include "output_file.h"
#include "pictures_guard.h"
#include "recorder.h"
#include "rollback_seat.h"
#include "run_time.h"
#include "script_recording.h"
#include "sdl_host.h"
#include "shown_name.h"
#include "trace.h"

namespace {

host::WindowOptions windowOptions;
std::string recordPath, tracePath;
host::RecordingHost recorder;
replay::ScriptRecording recording;
trace::TraceFile traceFile;
bool playOnline = false, watching = false;
online::ServerAddress onlineAddress;
uint32_t maxAhead_waits = 8;
bool maxAheadGiven = false;

// "facetoface 1.2.0, recorded 2026-05-01 18:30:00 UTC"
std::string recordingComment() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    char date[32] = "an unknown date";
    if (gmtime_r(&now, &utc)) std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S UTC", &utc);
    return std::string("facetoface ") + cli::version() + ", recorded " + date;
}

// Opens the recording and the trace; false once a message has said why one cannot be written.
bool openKeptFiles() {
    const auto refuse = [](const char* kind, const std::string& path, const std::string& why) {
        std::fprintf(stderr, "facetoface: cannot write %s%s%s: %s\n", kind, path.empty() ? "" : " ",
                     text::shownName(path).c_str(), why.c_str());
        return false;
    };
    // Both are put in place as the game starts, the trace last: one name for both would lose the recording.
    const guard::Refusal refusal = guard::refuseOutputs(
        {{"recording", recordPath, false, ""}, {"trace", tracePath, true, ""}}, guard::pictures());
    if (refusal) return refuse(refusal.kind, refusal.path, refusal.why);
    // A named pipe no program reads yet is waited on, as any writer to it would, but not in silence.
    const auto waitingFor = [](const char* kind, const std::string& path) {
        return [kind, path] {
            std::fprintf(stderr, "facetoface: the %s %s is a named pipe: waiting for a program to read it\n",
                         kind, text::shownName(path).c_str());
        };
    };
    std::string error;
    if (!recordPath.empty() &&
        !recording.record(recordPath, recordingComment(), error, waitingFor("recording", recordPath)))
        return refuse("recording", recordPath, error);
    if (!tracePath.empty() && !traceFile.open(tracePath, true, error, waitingFor("trace", tracePath)))
        return refuse("trace", tracePath, error);
    return true;
}

cli::CommandLine commandLine() {
    cli::CommandLine line;
    line.program = "facetoface";
    line.about = std::string("Plays Face to Face, a game for two at one keyboard, in a window, with the\n"
                             "pictures ") +
                 layout::spriteSheetFile + " and " + layout::playfieldFile +
                 " of the current folder; installed, with\n"
                 "the pictures installed with it where the current folder does not hold both.\n";
    const auto flag = [](bool& option) {
        return [&option](const std::string&) {
            option = true;
            return std::string();
        };
    };
    line.options = {
        {"--fullscreen", "", "start in fullscreen", flag(windowOptions.fullscreen)},
        {"--scale", "N",
         "a window of N times 320x240, N from 1 to " + std::to_string(host::maxWindowScale) +
             " (3 by default); never larger than the screen: cut down to the largest that fits",
         [](const std::string& value) {
             const bool digitsOnly = !value.empty() && value.size() <= 2 &&
                                     value.find_first_not_of("0123456789") == std::string::npos;
             const int n = digitsOnly ? std::stoi(value) : 0;
             if (n < 1 || n > host::maxWindowScale)
                 return "--scale wants a whole number from 1 to " + std::to_string(host::maxWindowScale) +
                        ", got " + text::quoted(value);
             windowOptions.scale = n;
             return std::string();
         }},
        {"--integer", "",
         "scale by whole numbers only, the window sized as near to 4:3 as that allows (960x800 at scale "
         "3), black bars around in fullscreen",
         flag(windowOptions.integer)},
        {"--record", "FILE", "keep the game in FILE as a script for facetoface-replay",
         [](const std::string& value) {
             if (value.empty()) return std::string("--record needs a file name");
             recordPath = value;
             return std::string();
         }},
        {"--trace", "FILE", "write facetoface-replay's trace of the game to FILE",
         [](const std::string& value) {
             if (value.empty()) return std::string("--trace needs a file name");
             tracePath = value;
             return std::string();
         }},
        {"--online", "URL",
         "play with a partner on another machine through the server at URL (ws://, wss://, http:// or "
         "https://): join the room its ?room= names, or make one and print its link and its watch link; "
         "the room's link run again within 30 s of the window going takes its seat back in the game, and "
         "after a game ended by Esc, run again by both, plays another game in the room, in the same seats "
         "(the room waits 10 minutes)",
         [](const std::string& value) {
             std::string error;
             if (!online::parseServerAddress(value, onlineAddress, error))
                 return "--online wants a server's address: " + error + ", got " + text::quoted(value);
             if (!onlineAddress.watch.empty())
                 return "--online takes a room's link, and " + text::quoted(value) +
                        " is a link to watch a game: watch it with --watch";
             if (watching) return std::string("--online and --watch cannot go together");
             playOnline = true;
             return std::string();
         }},
        {"--watch", "LINK",
         "watch a game played online, from its beginning and then live, by the watch link the room's "
         "maker was given (http://HOST:PORT/?watch=CODE); no key but Esc does anything",
         [](const std::string& value) {
             std::string error;
             if (!online::parseServerAddress(value, onlineAddress, error))
                 return "--watch wants a watch link: " + error + ", got " + text::quoted(value);
             if (onlineAddress.watch.empty())
                 return "--watch wants a watch link, which names the game by ?watch=CODE, got " +
                        text::quoted(value);
             if (playOnline) return std::string("--online and --watch cannot go together");
             watching = true;
             return std::string();
         }},
        {"--max-ahead", "N",
         "online: run at most N waits of 20 ms (1 to " + std::to_string(lockstep::maxDelay_waits) +
             ", 8 by default) past the last one whose keys both players' games know, then wait for the "
             "partner",
         [](const std::string& value) {
             const bool digitsOnly = !value.empty() && value.size() <= 2 &&
                                     value.find_first_not_of("0123456789") == std::string::npos;
             const int n = digitsOnly ? std::stoi(value) : 0;
             if (n < 1 || n > static_cast<int>(lockstep::maxDelay_waits))
                 return "--max-ahead wants a whole number from 1 to " +
                        std::to_string(lockstep::maxDelay_waits) + ", got " + text::quoted(value);
             maxAhead_waits = static_cast<uint32_t>(n);
             maxAheadGiven = true;
             return std::string();
         }},
    };
    line.within = {{"--max-ahead", "--online"}};
    line.more = "Keys:\n"
                "  W A S D            steer the figure wearing the gold crown\n"
                "  arrow keys         steer the figure wearing the green cap (keypad 8 4 6 2 too)\n"
                "  Esc (hold)         end the game; closing the window does the same\n"
                "  Alt+Enter, F11     fullscreen and back\n"
                "  game controllers   the first to press a button steers as W A S D, the second\n"
                "                     as the arrow keys: d-pad or left stick; Start or Back\n"
                "                     (hold) as Esc\n"
                "\n"
                "Exit status: 0 after Esc or closing the window; 1 no window could be opened, or\n"
                "it was destroyed; 64 bad usage; 71 the installed pictures need a copy (they\n"
                "cannot be opened for writing) and no folder can take one; 73 the recording or\n"
                "the trace cannot be written; 255 interrupted (Ctrl-C, SIGTERM, SIGHUP); a\n"
                "picture that cannot be read ends the game with \"Runtime error NNN at SSSS:OOOO.\"\n"
                "and NNN as status: 2 file not found, 3 path not found, 4 no file handle free, 5\n"
                "access denied, 100 file too short, 101 disk full, 150-162 device error, 203 out\n"
                "of memory.\n"
                "Online: 69 the partner left (\"your partner left the game\"), their connection\n"
                "broke and they did not come back within 30 s, the server went away or refused\n"
                "(\"the server refused: ...\", a protocol version mismatch among them), ours broke\n"
                "and could not be made again within 30 s; 70 the two games went apart (\"... went\n"
                "apart at wait N (desync ...)\"). A connection that breaks in the game is made\n"
                "again by itself. Esc held by either player ends the game for both with 0.\n"
                "Watching: Esc or closing the window stops with 0; the game's end by Esc ends\n"
                "it with 0 too, and so does \"the game is over\" (the players have gone); 69 the\n"
                "server went away, refused (\"too many watchers\", a wrong code) or the players'\n"
                "game stood still for 35 s; 70 this window's game went apart from theirs.\n";
    return line;
}

// On Ctrl-C or a signal: nothing half-written, and nothing of the partner's, is left behind.
void removeLeftovers() {
    files::removeUnfinished();
    online::removePartnerPictures();
    online::forgetHeldSeat();
}

// The partner met, or the seat kept for this room taken back or seated again for another game.
online::Partnered meet(host::SdlHost& window) {
    if (watching) return online::watchGame(window, onlineAddress);
    return online::meetPartner(window, onlineAddress);
}

online::Partnered& partnered(host::SdlHost& window) {
    static online::Partnered partner = meet(window);
#ifdef FTF_TEST_HOOKS
    // Test builds only: an input delay of the test's choosing (both sides must be given the same).
    if (const char* delay = std::getenv("FACETOFACE_TEST_INPUT_DELAY"))
        partner.delay_waits = static_cast<uint32_t>(std::strtoul(delay, nullptr, 10));
#endif
    return partner;
}

bool hostStatsWanted() {
    const char* stats = std::getenv("FACETOFACE_HOST_STATS");
    return stats && *stats && std::string(stats) != "0";
}

// A watcher: the lockstep host in its watcher's mode over the window.
host::Host& watchingHost(host::SdlHost& window) {
    static online::Partnered& partner = partnered(window);
    static lockstep::LockstepHost lockstepHost(window, *partner.link, lockstep::LockstepHost::Watching{},
                                               partner.delay_waits);
    static host::SdlHost* shown = &window;
    lockstepHost.onStall = [](bool waiting) {
        shown->setTitle(waiting ? online::watchWaitingTitle : online::watchingTitle);
    };
    lockstepHost.onEnding = online::tellWatchEnding;
    lockstepHost.stopWanted = breakRequested;
    lockstepHost.onFinish = [](int status) {
        online::removePartnerPictures();
        online::tellPartnerPictureFault(status);
        if (!hostStatsWanted()) return;
        const lockstep::LockstepStats& s = lockstepHost.stats();
        std::fprintf(
            stderr,
            "facetoface: online: %u waits, %u waited for the partner (%.3f ms in all, longest %.3f "
            "ms); the others ended at most %.3f ms late (wait %u); %u ended more than 5 ms late; input "
            "delay %u\n",
            s.waits, s.stalledWaits, static_cast<double>(s.stalled_us) / 1000,
            static_cast<double>(s.maxStall_us) / 1000, static_cast<double>(s.maxLate_us) / 1000,
            s.maxLateWait, s.over5ms, partner.delay_waits);
    };
    return lockstepHost;
}

// Closes the recording and the trace once a seat's run is over: 73 when either could not be written.
void closeKeptFiles() {
    bool written = true;
    if (!recordPath.empty() && !recording.finished()) {
        std::fprintf(stderr, "facetoface: cannot write recording %s: %s\n",
                     text::shownName(recordPath).c_str(), recording.failure().c_str());
        written = false;
    }
    if (traceFile.isOpen() && !traceFile.close()) {
        std::fprintf(stderr, "facetoface: cannot write trace %s: %s\n", text::shownName(tracePath).c_str(),
                     traceFile.failure().c_str());
        written = false;
    }
    if (!written) _exit(73);
}

// A seat: the partner met, the rollback host that plays it over the window.
// A seat taken back from the start plays over the catch-up host and link, which play the game again at
// full speed up to where the partner is.
std::optional<lockstep::CatchUpLink> catchUpLink;
std::optional<lockstep::CatchUpHost> catchUpHost;

void catchUpIfTakenBack(host::SdlHost& window) {
    static online::Partnered& partner = partnered(window);
    if (!partner.own) return;
    catchUpLink.emplace(*partner.link, *partner.own);
    catchUpHost.emplace(window, *partner.own, [] { return catchUpLink->partnerWaits(); });
    static host::SdlHost* shown = &window;
    catchUpHost->onCaughtUp = [] {
        shown->setTitle(online::playingTitle(partner));
        std::printf("Back in the game\n");
        std::fflush(stdout);
    };
}

lockstep::RollbackSeat& seatPlay(host::SdlHost& window) {
    static online::Partnered& partner = partnered(window);
    catchUpIfTakenBack(window);
    static lockstep::RollbackSeat seat(
        catchUpHost ? static_cast<host::Host&>(*catchUpHost) : window,
        catchUpLink ? static_cast<lockstep::Link&>(*catchUpLink) : *partner.link, partner.seat,
        lockstep::RollbackSeat::Setup{partner.delay_waits, maxAhead_waits,
                                      std::strtod(partner.roundTrip.c_str(), nullptr), escScanCode, true,
                                      [] { return uint16_t{arrangement}; }});
    // The recording and the trace are of confirmed waits, on the game's clock; a trace's line is of the
    // game as its wait began.
    if (!tracePath.empty())
        seat.traceLine = [](uint64_t begin_us, uint32_t duration_us) {
            return traceFile.isOpen() ? trace::line(begin_us, duration_us) : std::string();
        };
    seat.onConfirmed = [](const lockstep::ConfirmedWait& c) {
        static bool started = false;
        if (!started && !recordPath.empty()) recording.started();
        started = true;
        if (!tracePath.empty() && traceFile.isOpen()) traceFile.add(c.traceLine);
        // On the replay's clock a wait's bytes belong to it when they come at its end.
        if (!recordPath.empty())
            for (uint8_t b : c.bytes)
                recording.byte(c.end_us / 1000, b);
    };
    static host::SdlHost* shown = &window;
    seat.onStall = [](bool waiting) {
        shown->setTitle(waiting ? online::waitingTitle : online::playingTitle(partner));
    };
    seat.onEnding = online::tellEnding;
    seat.stopWanted = breakRequested;
    seat.onFinish = [](int status) {
        online::removePartnerPictures();
        // A game ended by Esc leaves the room waiting for another, in the same seats; any other ending
        // leaves no seat to come back to.
        if (status != 0) online::forgetHeldSeat();
        online::tellPartnerPictureFault(status);
        if (hostStatsWanted()) {
            const lockstep::RollbackSeatStats& s = seat.stats();
            const host::RollbackStats& r = seat.rollbackStats();
            std::fprintf(
                stderr,
                "facetoface: online: %llu waits, %llu waited for the partner (%.3f ms in all, longest "
                "%.3f ms); the others ended at most %.3f ms late (wait %llu); %llu ended more than 5 ms "
                "late; input delay %u; %llu guessed, %llu rollbacks (%llu waits run again, longest "
                "%llu), %llu slowed, %llu meetings held back, %llu waits for the partner at the end\n",
                static_cast<unsigned long long>(r.waits), static_cast<unsigned long long>(r.stalls),
                static_cast<double>(s.stalled_us) / 1000, static_cast<double>(s.longestStall_us) / 1000,
                static_cast<double>(s.latestBegin_us) / 1000,
                static_cast<unsigned long long>(s.latestBeginWait),
                static_cast<unsigned long long>(s.over5ms), seat.delay(),
                static_cast<unsigned long long>(r.predicted), static_cast<unsigned long long>(r.rollbacks),
                static_cast<unsigned long long>(r.rerunWaits),
                static_cast<unsigned long long>(r.longestRollback),
                static_cast<unsigned long long>(s.slowedWaits), static_cast<unsigned long long>(r.heldFrames),
                static_cast<unsigned long long>(r.endingStalls));
        }
        closeKeptFiles();
    };
#ifdef FTF_TEST_HOOKS
    // Test builds only: this side's hash at the wait named is made to differ, as two games gone apart
    // would have it.
    if (const char* at = std::getenv("FACETOFACE_TEST_DESYNC_AT")) {
        static const uint64_t wait = std::strtoull(at, nullptr, 10);
        static std::function<uint64_t(uint64_t)> real = seat.stateHash;
        seat.stateHash = [](uint64_t w) { return real(w) ^ (w == wait ? 1 : 0); };
    }
    // Test builds only: the partner's keys guessed wrong at random (a press or release of one of its
    // keys every few waits, from the seed given), so that rollbacks are many.
    if (const char* seed = std::getenv("FACETOFACE_TEST_WRONG_GUESSES")) {
        static uint64_t state = std::strtoull(seed, nullptr, 10) * 2 + 1;
        static const lockstep::Seat other =
            partner.seat == lockstep::Seat::First ? lockstep::Seat::Second : lockstep::Seat::First;
        seat.predict() = [](uint64_t, std::vector<uint8_t>& guess) {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            const uint32_t draw = static_cast<uint32_t>(state >> 33);
            if (draw % 4 != 0) return;
            // The first key set's W A S D and the arrows, pressed and let go.
            static const uint8_t letters[] = {0x11, 0x1F, 0x1E, 0x20}, arrows[] = {0x48, 0x50, 0x4B, 0x4D};
            const uint8_t code = (other == lockstep::Seat::First ? letters : arrows)[draw / 4 % 4];
            guess.push_back(static_cast<uint8_t>(draw / 16 % 2 ? code | 0x80 : code));
        };
    }
#endif
    return seat;
}

} // namespace

int main(int argc, char** argv) {
    catchBreakSignals(removeLeftovers);
    holdClosedStandardHandles();
    const cli::CommandLine line = commandLine();
    line.parse(argc, argv);
    if (maxAheadGiven && !playOnline) line.refuse("--max-ahead is for --online only");
    // Seat 2 plays its partner's pictures in a folder of their own: the kept files are named from here.
    if (playOnline || watching) {
        std::error_code ignored;
        for (std::string* path : {&recordPath, &tracePath})
            if (!path->empty()) *path = std::filesystem::absolute(*path, ignored).string();
    }
    if (!openKeptFiles()) return 73;
    static std::unique_ptr<host::SdlHost> window = host::SdlHost::open(windowOptions, controls::forHosts());
    if (!window) return 1;
    if (playOnline) {
        lockstep::RollbackSeat& seat = seatPlay(*window);
#ifdef FTF_TEST_HOOKS
        // Test builds only: this seat begins its game late by the milliseconds given, so that its partner
        // runs ahead of it.
        if (const char* late = std::getenv("FACETOFACE_TEST_START_LATE_MS"))
            usleep(static_cast<useconds_t>(std::strtoul(late, nullptr, 10) * 1000));
#endif
        startRunTime(seat.host());
        seat.use(startSnapshots(size_t{maxAhead_waits} + 1, programVariables()));
        runOnOwnStack(runGame);
        return 1;
    }
    host::Host* played = window.get();
    if (watching) played = &watchingHost(*window);
    if (recordPath.empty() && tracePath.empty()) {
        startRunTime(*played);
    } else {
        recorder.wrap(*played);
        recorder.keepIn(recording);
        recorder.onWaitBegins = [](uint64_t replay_us, uint32_t wait_us) {
            if (traceFile.isOpen()) traceFile.waitBegins(replay_us, wait_us);
        };
        recorder.onFinish = [](int, bool recorded) {
            bool written = recorded;
            if (!recorded)
                std::fprintf(stderr, "facetoface: cannot write recording %s: %s\n",
                             text::shownName(recordPath).c_str(), recording.failure().c_str());
            if (traceFile.isOpen() && !traceFile.close()) {
                std::fprintf(stderr, "facetoface: cannot write trace %s: %s\n",
                             text::shownName(tracePath).c_str(), traceFile.failure().c_str());
                written = false;
            }
            if (!written) _exit(73);
        };
        startRunTime(recorder);
    }
    runGame();
}
