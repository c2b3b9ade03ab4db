// The game in a web page: the page makes a module, puts the two pictures into its file system as
// "a_sprita.pi1" and "a_ringen.pi1", and calls this main; the web host shows the frame in the page's
// canvas and takes the page's keys. Standard output is the page's terminal.
//
// Online (the page hands the module a link, see online.js and online_link.js) a seat plays through the
// rollback host over the web host (rollback_seat.h): the player's own keys show at once, on a guess of
// the partner's that is put right when theirs come, the game put back and run forward again from a
// snapshot of the whole machine. It keeps the confirmed waits of the game both played, with its trace,
// in the module's files /tmp/online.txt and /tmp/online.trace.jsonl, for the page to offer and tests to
// read. One who watches plays no seat and guesses nothing: the lockstep host takes both seats' keys from
// the link and sends nothing, and the recorder keeps the game watched as it keeps one played.
// A page reloaded in a game takes its seat back from the start: the catch-up host beneath the rollback
// host plays the game again at full speed, its own waits' keys from what the server kept of them, until
// it stands where the partner does.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <unistd.h>

#include "catch_up_host.h"
#include "controls.h"
#include "game.h"
#include "lockstep_host.h"
#include "recorder.h"
#include "rgb_picture.h"
#include "rollback_seat.h"
#include "run_time.h"
#include "script_recording.h"
#include "trace.h"
#include "web_host.h"

// The page's side of the link (online_link.js).
extern "C" {
int ftf_link_seat();
int ftf_link_watching();
int ftf_link_delay();
double ftf_link_round_trip_ms();
void ftf_link_send(const uint8_t* bytes, uint32_t length);
int ftf_link_poll(uint8_t* into, uint32_t room);
int ftf_link_closed(char* reason, uint32_t room);
void ftf_link_close();
void ftf_link_stalled(int waiting);
void ftf_link_ended(const char* text);
int ftf_link_rejoined();
int ftf_link_own(uint8_t* into, uint32_t room);
void ftf_link_caught_up();
void ftf_link_rollbacks(double waits, double predicted, double rollbacks, double longest, double stalls,
                        double heldFrames);
}

namespace {

constexpr int goneStatus = 69, desyncStatus = 70;

class PageLink : public lockstep::Link {
  public:
    void send(const std::vector<uint8_t>& frame) override {
        ftf_link_send(frame.data(), static_cast<uint32_t>(frame.size()));
    }
    std::optional<lockstep::LinkEvent> poll() override {
        const int n = ftf_link_poll(buffer_, sizeof buffer_);
        if (n == -1) return std::nullopt;
        lockstep::LinkEvent e;
        if (n == -2 || n == -5) {
            char reason[128] = {};
            e.kind = lockstep::LinkEvent::Closed;
            e.code = static_cast<uint16_t>(ftf_link_closed(reason, sizeof reason));
            e.reason = reason;
            e.gaveUp = n == -5;
            return e;
        }
        if (n == -3 || n == -4) {
            e.kind = n == -3 ? lockstep::LinkEvent::Away : lockstep::LinkEvent::Back;
            return e;
        }
        // A frame too large for any of the game's keeps its length, which the lockstep refuses it by.
        const auto whole = std::min(static_cast<size_t>(n), lockstep::maxPicturesFrame_bytes + 1);
        e.frame.assign(buffer_, buffer_ + std::min(whole, sizeof buffer_));
        e.frame.resize(whole);
        return e;
    }
    void close() override { ftf_link_close(); }

  private:
    uint8_t buffer_[4096];
};

PageLink link;

// An ending as one who watches is told it: no partner of theirs, only the players.
std::string watchingWords(const lockstep::Ending& ending) {
    using lockstep::Ending;
    switch (ending.kind) {
    case Ending::PartnerSilent:
        return "the players' game has not gone on for " + std::to_string(lockstep::awaitAway_us / 1'000'000) +
               " seconds";
    case Ending::Desync:
        return "this page's game went apart from the players' at wait " + std::to_string(ending.wait) +
               " (desync: the same keys no longer give the same picture)";
    case Ending::BadFrame:
    case Ending::ForeignKey:
        return "a player's game sent something this page cannot read";
    default:
        return lockstep::endingMessage(ending);
    }
}

// An ending as a player is told it on the page, where the window's report line and exit status say
// nothing to anyone: what happened, in the player's words. Standard error keeps the report.
std::string playersWords(const lockstep::Ending& ending) {
    using lockstep::Ending;
    switch (ending.kind) {
    case Ending::PartnerLeft:
        return "your partner left the game";
    case Ending::PartnerLost:
        return "your partner's connection was lost";
    case Ending::PartnerSilent:
        return "your partner's game stopped answering: their connection was lost";
    case Ending::PartnerNotBack:
        return "your partner left and did not come back";
    case Ending::ServerClosed:
        return "the server closed the room (" + ending.reason + ")";
    case Ending::ConnectionLost:
        return "the connection to the server was lost";
    case Ending::NotBack:
        return "your connection to the server broke and could not be made again" +
               (ending.reason.empty() ? std::string(" within 30 seconds") : " (" + ending.reason + ")");
    case Ending::Desync:
        return "your game and your partner's went apart (the same keys no longer gave the same picture, at "
               "wait " +
               std::to_string(ending.wait) + ")";
    case Ending::WentSilent:
        return "this page's game was stopped for " +
               std::to_string((ending.silent_us + 500'000) / 1'000'000) +
               " seconds (a tab in the background?), and your partner stopped waiting for it";
    default:
        return lockstep::endingMessage(ending);
    }
}

// A seat taken back from the start: its own messages the server kept, as the page was handed them.
lockstep::OwnKept ownKept() {
    lockstep::OwnKept own;
    std::vector<uint8_t> frame(lockstep::maxPicturesFrame_bytes + 1);
    for (int n; (n = ftf_link_own(frame.data(), static_cast<uint32_t>(frame.size()))) >= 0;) {
        const std::vector<uint8_t> message(
            frame.begin(), frame.begin() + std::min<size_t>(static_cast<size_t>(n), frame.size()));
        if (std::optional<lockstep::Ending> wrong = own.take(message)) {
            const std::string words = lockstep::endingMessage(*wrong);
            std::fprintf(stderr, "facetoface: %s; the game ends\n", words.c_str());
            ftf_link_ended(words.c_str());
            ftf_link_close();
            _exit(goneStatus);
        }
    }
    return own;
}

// How far a seat runs on guesses past the last wait both seats have confirmed, before it waits for the
// partner as lockstep does.
constexpr uint32_t maxAhead_waits = 8;

bool watching = false;

int endingStatus(const lockstep::Ending& ending) {
    const std::string message = watching ? watchingWords(ending) : lockstep::endingMessage(ending);
    std::fprintf(stderr, "facetoface: %s; the game ends\n", message.c_str());
    ftf_link_ended(watching ? message.c_str() : playersWords(ending).c_str());
    if (watching && ending.kind == lockstep::Ending::GameOver) return 0;
    return ending.kind == lockstep::Ending::Desync ? desyncStatus : goneStatus;
}

replay::ScriptRecording recording;
trace::TraceFile traceFile;

void keepTheGame(const std::string& what) {
    std::string error;
    if (!recording.record("/tmp/online.txt", "facetoface page, " + what, error) ||
        !traceFile.open("/tmp/online.trace.jsonl", true, error))
        std::fprintf(stderr, "facetoface: the game is not kept: %s\n", error.c_str());
}

[[noreturn]] void watchOnline(host::WebHost& page) {
    watching = true;
    page.keepEveryWaitOnTime();
    static lockstep::LockstepHost watcher(page, link, lockstep::LockstepHost::Watching{},
                                          static_cast<uint32_t>(ftf_link_delay()));
    watcher.onStall = [](bool waiting) { ftf_link_stalled(waiting ? 1 : 0); };
    watcher.onEnding = endingStatus;
    static host::RecordingHost recorder(watcher);
    recorder.keepIn(recording);
    keepTheGame("watching online");
    recorder.onWaitBegins = [](uint64_t replay_us, uint32_t wait_us) {
        if (traceFile.isOpen()) traceFile.waitBegins(replay_us, wait_us);
    };
    recorder.onFinish = [](int, bool) { traceFile.close(); };
    startRunTime(recorder);
    runGame();
}

[[noreturn]] void playOnline(host::WebHost& page, int seat) {
    page.keepEveryWaitOnTime();
    static const lockstep::Seat played = seat == 1 ? lockstep::Seat::First : lockstep::Seat::Second;
    static const uint32_t delay = static_cast<uint32_t>(ftf_link_delay());
    static const bool takenBack = ftf_link_rejoined() != 0;
    static std::optional<lockstep::OwnKept> own;
    static std::optional<lockstep::CatchUpLink> catchUpLink;
    static std::optional<lockstep::CatchUpHost> catchUp;
    if (takenBack) {
        own.emplace(ownKept());
        catchUpLink.emplace(link, *own);
        catchUp.emplace(page, *own, [] { return catchUpLink->partnerWaits(); });
        catchUp->onCaughtUp = [] { ftf_link_caught_up(); };
    }
    static lockstep::RollbackSeat player(
        catchUp ? static_cast<host::Host&>(*catchUp) : page,
        catchUpLink ? static_cast<lockstep::Link&>(*catchUpLink) : link, played,
        lockstep::RollbackSeat::Setup{delay, maxAhead_waits, ftf_link_round_trip_ms(), escScanCode, false,
                                      [] { return arrangement; }});
    player.onStall = [](bool waiting) { ftf_link_stalled(waiting ? 1 : 0); };
    player.onEnding = endingStatus;
    static const auto tellStats = [] {
        const host::RollbackStats& s = player.rollbackStats();
        const auto d = [](uint64_t n) { return static_cast<double>(n); };
        ftf_link_rollbacks(d(s.waits), d(s.predicted), d(s.rollbacks), d(s.longestRollback), d(s.stalls),
                           d(s.heldFrames));
    };
    keepTheGame("online as seat " + std::to_string(seat));
    // The recording and the trace take the place of what was there as the game's first wait begins, as
    // the recorder's do, even should the game end before a wait is confirmed; they hold confirmed waits.
    player.onFirstWait = [] {
        recording.started();
        traceFile.add({});
    };
    player.traceLine = [](uint64_t begin_us, uint32_t duration_us) {
        return traceFile.isOpen() ? trace::line(begin_us, duration_us) : std::string();
    };
    player.onConfirmed = [](const lockstep::ConfirmedWait& c) {
        traceFile.add(c.traceLine);
        // Given as the wait ended, as the recorder times a byte that came at the deadline.
        for (uint8_t b : c.bytes)
            recording.byte(host::RecordingHost::byteTime_ms(c.begin_us, c.duration_us, c.duration_us), b);
        if (c.wait % lockstep::hashEvery_waits == 0) tellStats();
    };
    player.onFinish = [](int) {
        tellStats();
        recording.finished();
        traceFile.close();
    };
    startRunTime(player.host());
    player.use(startSnapshots(maxAhead_waits + 1, programVariables()));
    runOnOwnStack(runGame);
    std::exit(1);
}

} // namespace

// For the page's own-pictures control, before main: the RGBA pixels the browser decoded from a PNG
// become a picture file by the very conversion of "pi1 frompng", numbered by our playfield's palette.
// Returns 1 with the 32,034 bytes in `file`, or 0 with the reason, cut to fit, in `refusal`.
extern "C" int ftf_picture_from_rgba(const uint8_t* rgba, uint32_t width, uint32_t height, uint8_t* file,
                                     char* refusal, uint32_t refusalSize) {
    const pi1::PictureFromRgb picture = pi1::pictureFromRgb(rgba, width, height, 4);
    if (!picture.refusal.empty() || picture.file.size() != 32034) {
        if (refusalSize == 0) return 0;
        const size_t n = std::min<size_t>(picture.refusal.size(), refusalSize - 1);
        std::memcpy(refusal, picture.refusal.data(), n);
        refusal[n] = '\0';
        return 0;
    }
    std::memcpy(file, picture.file.data(), picture.file.size());
    return 1;
}

int main() {
    catchBreakSignals();
    holdClosedStandardHandles();
    static host::WebHost page(controls::forHosts());
    if (ftf_link_watching()) watchOnline(page);
    if (const int seat = ftf_link_seat()) playOnline(page, seat);
    startRunTime(page);
    runGame();
}
