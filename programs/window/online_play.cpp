// Online play from the window, up to the first wait.
#include "online_play.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "board.h"
#include "layout.h"
#include "output_file.h"
#include "pictures.h"
#include "shown_name.h"

namespace online {
namespace {

constexpr const char* pictureNames[2] = {layout::spriteSheetFile, layout::playfieldFile};
// How often the window is looked at while the server is awaited.
constexpr uint64_t pumpStep_us = 5'000;
// The start and the partner's pictures come within this after the partner has joined, or never.
constexpr uint64_t startTime_us = 30'000'000;
// The count down's clock frames and summary, on the link's clock.
constexpr uint64_t clockEvery_us = uint64_t{protocol::clockEvery_ms} * 1'000;
constexpr uint64_t clocksEnd_us = uint64_t{protocol::clocksEnd_ms} * 1'000;
constexpr uint64_t summaryBefore_us = uint64_t{protocol::summaryBefore_ms} * 1'000;
constexpr uint8_t escapePress = 0x01;
constexpr const char* cannotRead = "the server sent a message this game cannot read";
// What cannot be written here, as every program of the game says it.
constexpr int localFailureStatus = 73;

// The window's picture until the game begins; it lasts as long as the window shows it.
board::Board& shownBoard() {
    static board::Board b;
    return b;
}

// Seat 2's folder and the two pictures in it, named before anything is written there, so that a signal
// handler can remove them without building a path.
char partnerFolder[PATH_MAX];
char partnerFiles[2][PATH_MAX];
volatile sig_atomic_t partnerFolderMade = 0;

// What the game will fail on in the partner's pictures, if anything: the status and the words.
struct PictureFault {
    int status = 0;
    std::string words;
    bool empty() const { return status == 0; }
};
PictureFault partnerPictureFault;

struct Meeting {
    host::SdlHost& window;
    std::unique_ptr<ServerLink> link;

    // What the window says in its title, and in its picture for a player who sees no title.
    void say(const std::string& title, const std::vector<board::Line>& lines) {
        window.setTitle(title);
        shownBoard().show(lines);
        window.showBeforeRun(shownBoard().display());
    }

    [[noreturn]] void fail(const std::string& message, int status = goneStatus) {
        // The server's words among ours reach the terminal escaped: a reason cannot fake a line.
        std::fprintf(stderr, "facetoface: %s\n", text::shownText(message).c_str());
        if (link) link->close();
        window.finish(status);
        removePartnerPictures();
        _exit(status);
    }

    [[noreturn]] void leave() {
        std::fprintf(stderr, "facetoface: the window was closed before the game began\n");
        if (link) link->close();
        window.finish(0);
        removePartnerPictures();
        _exit(0);
    }

    // The window stays alive while the server is awaited; a key other than Esc counts for nothing yet.
    void pump(uint64_t until = 0) {
        until = until ? std::min(until, window.now_us() + pumpStep_us) : window.now_us() + pumpStep_us;
        for (;;) {
            host::KeyBytes got;
            window.waitForKeyboard(until, got);
            if (got.empty()) return;
            for (const host::KeyByte& k : got)
                if (k.byte == escapePress) leave();
        }
    }

    // The next event within timeout_us; nullopt when none came.
    std::optional<ServerEvent> await(uint64_t timeout_us) {
        const uint64_t until = window.now_us() + timeout_us;
        for (;;) {
            if (std::optional<ServerEvent> e = link->next(0)) return e;
            if (window.now_us() >= until) return std::nullopt;
            pump();
        }
    }

    // The server closed before the game began.
    [[noreturn]] void closed(const ServerEvent& e) {
        switch (e.code) {
        case protocol::partnerLeft.code:
            fail("your partner left before the game began");
        case protocol::partnerLost.code:
            fail("the connection to your partner was lost before the game began");
        case 0:
        case protocol::abnormalClosure:
            fail("the connection to the server was lost: " + e.reason);
        case protocol::shuttingDown.code:
            fail("the server stopped before the game began: " + (e.reason.empty() ? "going away" : e.reason));
        default:
            fail("the server refused: " +
                 (e.reason.empty() ? "close code " + std::to_string(e.code) : e.reason));
        }
    }

    // A control message that is not the one awaited: a partner gone is passed over (the close that
    // follows says which), anything else came out of turn or is none of the server's.
    void passOver(const std::string& text, std::optional<ServerSays> awaited) {
        const std::optional<Message> m = parseMessage(text);
        if (!m) fail(cannotRead);
        std::string misfit;
        const ServerSays says = typeOf(*m, misfit);
        if (says == ServerSays::PartnerGone) return;
        if (says == ServerSays::Seated) misfit = "a second \"seated\"";
        if (says == ServerSays::Start)
            misfit = awaited == ServerSays::Seated ? "\"start\" before \"seated\"" : "a second \"start\"";
        fail(std::string(cannotRead) + ": " + misfit);
    }

    // The text of the next control message, which must be of the type given.
    std::string expect(ServerSays type, uint64_t timeout_us) {
        for (;;) {
            const std::optional<ServerEvent> e = await(timeout_us);
            if (!e) fail("the server did not answer in time");
            if (e->kind == ServerEvent::Closed) closed(*e);
            if (e->kind == ServerEvent::Binary) fail("the server sent a frame before the game began");
            const std::optional<Message> m = parseMessage(e->text);
            std::string misfit;
            if (m && typeOf(*m, misfit) == type) return e->text;
            passOver(e->text, type);
        }
    }
};

std::optional<std::vector<uint8_t>> readPicture(const char* name) {
    const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // The game reads one record of a picture file: the rest never counts, and both records fit a frame.
    std::vector<uint8_t> bytes(sizeof(PictureRecord));
    size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    struct stat status {};
    const bool regular = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    ::close(fd);
    if (!regular) return std::nullopt;
    bytes.resize(got);
    return bytes;
}

bool writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t put = 0;
    while (put < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + put, bytes.size() - put);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        put += static_cast<size_t>(n);
    }
    return ::close(fd) == 0 && put == bytes.size();
}

// A folder of the partner's pictures is named by the process that plays them and by whose process ids
// those are (this machine, its boot, its pid namespace: the temporary folder may be shared):
// facetoface-online-PID-MARK-XXXXXX.
constexpr std::string_view folderPrefix = "facetoface-online-";

std::string folderOwner() {
    char text[32];
    std::snprintf(text, sizeof text, "%ld-%08x", static_cast<long>(getpid()), files::ownerMark());
    return text;
}

// The pid a folder's name gives when it is one of ours, of this machine's processes; 0 otherwise.
pid_t folderPid(std::string_view name) {
    if (!name.starts_with(folderPrefix)) return 0;
    const std::string rest(name.substr(folderPrefix.size()));
    long pid = 0;
    unsigned mark = 0;
    char random[7] = "";
    if (std::sscanf(rest.c_str(), "%ld-%8x-%6[A-Za-z0-9]", &pid, &mark, random) != 3) return 0;
    // Read back as it was written, or it is no name of ours.
    char expected[64];
    std::snprintf(expected, sizeof expected, "%ld-%08x-%s", pid, mark, random);
    if (rest != expected || std::strlen(random) != 6 || mark != files::ownerMark() || pid <= 0 ||
        pid > INT_MAX)
        return 0;
    return static_cast<pid_t>(pid);
}

// The folders of the partner's pictures that games killed outright (SIGKILL, a crash) left in the
// temporary folder: each of this user's, named by a process that is gone, loses the two pictures and then
// itself. A folder holding anything else is not this game's to empty, and stays.
void removeStaleFolders(const std::string& tmp) {
    DIR* listing = opendir(tmp.c_str());
    if (!listing) return;
    while (const dirent* entry = readdir(listing)) {
        const pid_t pid = folderPid(entry->d_name);
        if (pid <= 0 || pid == getpid() || kill(pid, 0) == 0 || errno != ESRCH) continue;
        const int folder =
            openat(dirfd(listing), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (folder < 0) continue;
        struct stat status {};
        if (fstat(folder, &status) == 0 && status.st_uid == getuid()) {
            for (const char* picture : pictureNames)
                unlinkat(folder, picture, 0);
            unlinkat(dirfd(listing), entry->d_name, AT_REMOVEDIR);
        }
        ::close(folder);
    }
    closedir(listing);
}

// Seat 2 plays the partner's pictures from a folder of its own, so that nothing of the player's is
// overwritten; a picture the partner could not read is missing there too, and the game fails alike.
// The folder is this machine's, so a folder that cannot be made or written is a local failure.
std::string takePictures(Meeting& m, const lockstep::Pictures& pictures) {
    const char* tmpdir = std::getenv("TMPDIR");
    const bool named = tmpdir && *tmpdir;
    const std::string tmp = named ? tmpdir : "/tmp";
    const std::string where = named ? " (the temporary folder TMPDIR names)" : " (the temporary folder)";
    removeStaleFolders(tmp);
    std::string pattern = tmp + "/" + std::string(folderPrefix) + folderOwner() + "-XXXXXX";
    std::vector<char> path(pattern.begin(), pattern.end());
    path.push_back('\0');
    if (path.size() + std::strlen(pictureNames[0]) + 1 > sizeof partnerFiles[0])
        m.fail("cannot make a folder for the partner's pictures in " + tmp + where + ": the name " + pattern +
                   " is too long",
               localFailureStatus);
    if (!mkdtemp(path.data())) {
        const int error = errno;
        m.fail("cannot make the folder " + pattern + " for the partner's pictures in " + tmp + where + ": " +
                   std::strerror(error),
               localFailureStatus);
    }
    const std::string dir(path.data());
    std::snprintf(partnerFolder, sizeof partnerFolder, "%s", dir.c_str());
    for (int i = 0; i < 2; ++i)
        std::snprintf(partnerFiles[i], sizeof partnerFiles[i], "%s/%s", dir.c_str(), pictureNames[i]);
    partnerFolderMade = 1;
    const std::optional<std::vector<uint8_t>>* files[2] = {&pictures.spriteSheet, &pictures.playfield};
    // The game reads the sprite sheet first: the first of the two it cannot play is the one it fails on.
    const char* kinds[2] = {"sprite sheet", "playfield"};
    for (int i = 0; i < 2 && partnerPictureFault.empty(); ++i) {
        const std::string which = std::string("the partner's ") + kinds[i] + " " + pictureNames[i];
        if (!*files[i])
            partnerPictureFault = {2, which + " could not be read on the partner's machine"};
        else if ((*files[i])->size() < sizeof(PictureRecord))
            partnerPictureFault = {100, which + " is too short: a picture file is " +
                                            std::to_string(sizeof(PictureRecord)) + " bytes, theirs has " +
                                            std::to_string((*files[i])->size())};
    }
    for (int i = 0; i < 2; ++i)
        if (*files[i] && !writeFile(dir + "/" + pictureNames[i], **files[i])) {
            const int error = errno;
            m.fail("cannot keep the partner's pictures in " + dir + ": " + std::strerror(error),
                   localFailureStatus);
        }
    if (chdir(dir.c_str()) != 0) {
        const int error = errno;
        m.fail("cannot enter " + dir + ", the folder of the partner's pictures: " + std::strerror(error),
               localFailureStatus);
    }
    return dir;
}

std::string delayText(uint32_t delay_waits) {
    return "input delay " + std::to_string(delay_waits) + " (" + std::to_string(delay_waits * 20) + " ms)";
}

std::vector<board::Line> connectingLines(const ServerAddress& address, bool watching = false) {
    return {{watching ? "Watching" : "Face to Face", 2, board::Gold},
            {""},
            {"Connecting to " + hostAndPort(address), 1, board::White}};
}

std::vector<board::Line> measuringLines(const std::string& room) {
    return {{"Room " + room, 1, board::Grey}, {""}, {"Measuring the round trip", 2, board::White}};
}

std::vector<board::Line> countdownLines(uint64_t left_s, const Partnered& p) {
    return {
        {std::to_string(left_s), 8, board::Gold},
        {std::string("You steer with ") + (p.seat == lockstep::Seat::First ? "W A S D" : "the arrow keys"), 1,
         board::White},
        {""},
        {"Round trip " + p.roundTrip + " ms, " + delayText(p.delay_waits), 1, board::Grey}};
}

} // namespace

Partnered meetPartner(host::SdlHost& window, const ServerAddress& address) {
    Meeting m{window, nullptr};
    // The display lost before the game begins ends the process from within the window, with no run
    // yet whose ending would remove the partner's pictures.
    window.tidyIfLostBeforeRun(removePartnerPictures);
    m.say("Face to Face - connecting to " + hostAndPort(address), connectingLines(address));
    std::string error;
    m.link = ServerLink::open(address, error);
    if (!m.link) m.fail("cannot reach the server: " + error);
    m.link->sendText(helloMessage(address.room, true));

    Seating seated;
    std::string misfit;
    if (!readSeated(m.expect(ServerSays::Seated, startTime_us), address.room, seated, misfit))
        m.fail(std::string(cannotRead) + ": " + misfit);
    Partnered p;
    p.seat = seated.seat == 2 ? lockstep::Seat::Second : lockstep::Seat::First;
    const std::string& room = seated.room;
    if (p.seat == lockstep::Seat::First) {
        std::printf("%s\n", roomLink(address, room).c_str());
        if (!seated.watch.empty()) std::printf("%s\n", watchLink(address, seated.watch).c_str());
        std::fflush(stdout);
        std::fprintf(stderr,
                     seated.watch.empty()
                         ? "facetoface: send your partner the link above; waiting for them to join\n"
                         : "facetoface: send your partner the first link above (the second watches the "
                           "game); waiting for them to join\n");
        m.say("Face to Face - room " + room + ": waiting for your partner to join",
              board::waitingLines(roomLink(address, room),
                                  seated.watch.empty() ? "" : watchLink(address, seated.watch)));
    } else {
        m.say("Face to Face - room " + room + ": measuring the round trip", measuringLines(room));
    }

    // A room with one player stays open for ten minutes.
    const Message start = *parseMessage(m.expect(ServerSays::Start, 11 * 60 * 1'000'000ULL));
    const auto number = [&](const char* key) {
        const auto it = start.find(key);
        char* end = nullptr;
        const double v = it == start.end() ? -1 : std::strtod(it->second.c_str(), &end);
        if (it == start.end() || end == it->second.c_str() || *end || v < 0)
            m.fail("the server's start cannot be read");
        return v;
    };
    const double delay = number("delay");
    const double countdown_ms = std::min(number("countdown_ms"), double{protocol::longestCountdown_ms});
    if (delay < 1 || delay > lockstep::maxDelay_waits ||
        delay != static_cast<double>(static_cast<uint32_t>(delay)))
        m.fail("the server asked for an input delay this game cannot keep");
    p.delay_waits = static_cast<uint32_t>(delay);
    number("rtt_ms");
    p.roundTrip = start.at("rtt_ms");
    std::printf("Round trip %s ms, %s\n", p.roundTrip.c_str(), delayText(p.delay_waits).c_str());
    std::fflush(stdout);

    if (p.seat == lockstep::Seat::First)
        m.link->send(lockstep::picturesFrame(readPicture(pictureNames[0]), readPicture(pictureNames[1])));

    // The count down: clock frames to align both starts, seat 1's pictures for seat 2. The partner's
    // first game frames may come before ours begins: they are kept for the game.
    const uint64_t go_us = linkClock_us() + static_cast<uint64_t>(countdown_ms * 1000);
    lockstep::StartAlignment alignment(go_us);
    uint64_t nextClock_us = 0;
    bool summarySent = false, pictured = p.seat == lockstep::Seat::First;
    std::deque<ServerEvent> kept;
    for (;;) {
        const uint64_t now = linkClock_us();
        const uint64_t startAt = alignment.start_us();
        if (now >= startAt && pictured) break;
        if (now >= startAt + startTime_us) m.fail("the partner's pictures did not come");
        if (!summarySent && now + clocksEnd_us < go_us && now >= nextClock_us) {
            m.link->send(alignment.clockFrame(now));
            nextClock_us = now + clockEvery_us;
        }
        if (!summarySent && now + summaryBefore_us >= go_us) {
            m.link->send(alignment.summaryFrame());
            summarySent = true;
        }
        const uint64_t left_s = now < go_us ? (go_us - now + 999'999) / 1'000'000 : 1;
        m.say("Face to Face - " + std::to_string(left_s) + " - round trip " + p.roundTrip + " ms, " +
                  delayText(p.delay_waits),
              countdownLines(left_s, p));
        while (std::optional<ServerEvent> e = m.link->next(0)) {
            if (e->kind == ServerEvent::Closed) m.closed(*e);
            if (e->kind == ServerEvent::Text) m.passOver(e->text, std::nullopt);
            if (e->kind != ServerEvent::Binary) continue;
            if (alignment.received(e->frame, e->arrived_us)) continue;
            if (!pictured) {
                lockstep::Pictures pictures;
                if (!lockstep::parsePicturesFrame(e->frame, pictures))
                    m.fail("the partner's pictures cannot be read");
                p.picturesDir = takePictures(m, pictures);
                pictured = true;
                continue;
            }
            // The partner can be no more than the input delay's waits ahead of a game not yet begun here,
            // each wait a keys frame and now and then a hash.
            if (e->frame.size() > lockstep::maxKeysFrame_bytes || kept.size() >= 2 * lockstep::maxDelay_waits)
                m.fail("your partner sent something this game cannot read (" +
                       std::to_string(e->frame.size()) + " bytes, frame " + std::to_string(kept.size() + 1) +
                       " before the game began)");
            kept.push_back(std::move(*e));
        }
        const uint64_t until = std::min(alignment.start_us(), now + pumpStep_us);
        m.pump(window.now_us() + (until > now ? until - now : 0));
    }
    m.link->unread(std::move(kept));
    if (!seated.token.empty()) m.link->keepSeat(room, seated.token);
    window.setTitle(playingTitle(p));
    p.link = std::move(m.link);
    return p;
}

Partnered watchGame(host::SdlHost& window, const ServerAddress& address) {
    Meeting m{window, nullptr};
    window.tidyIfLostBeforeRun(removePartnerPictures);
    m.say("Face to Face - watching: connecting to " + hostAndPort(address), connectingLines(address, true));
    std::string error;
    m.link = ServerLink::open(address, error);
    if (!m.link) m.fail("cannot reach the server: " + error);
    m.link->sendText(watchHelloMessage(address.watch));
    m.expect(ServerSays::Watching, startTime_us);
    m.say("Face to Face - watching: waiting for the players to begin",
          {{"Watching", 2, board::Gold},
           {""},
           {"Waiting for the players to begin", 1, board::White},
           {""},
           {"Esc stops watching", 1, board::Grey}});
    std::fprintf(stderr, "facetoface: watching; Esc or closing the window stops\n");
    // A room waits ten minutes for its second player.
    const Message start = *parseMessage(m.expect(ServerSays::Start, 11 * 60 * 1'000'000ULL));
    const auto delay = start.find("delay");
    char* end = nullptr;
    const double d = delay == start.end() ? -1 : std::strtod(delay->second.c_str(), &end);
    if (delay == start.end() || end == delay->second.c_str() || *end || d < 1 ||
        d > lockstep::maxDelay_waits || d != static_cast<double>(static_cast<uint32_t>(d)))
        m.fail("the server's start cannot be read");
    Partnered p;
    p.delay_waits = static_cast<uint32_t>(d);
    // The players' count down and seat 1's pictures come first; keys that come before the pictures are
    // kept for the game.
    std::deque<ServerEvent> kept;
    const uint64_t until_us = linkClock_us() + startTime_us;
    while (p.picturesDir.empty()) {
        if (linkClock_us() >= until_us) m.fail("the players' pictures did not come");
        std::optional<ServerEvent> e = m.link->next(0);
        if (!e) {
            m.pump();
            continue;
        }
        if (e->kind == ServerEvent::Closed) {
            if (e->code == protocol::gameOver.code) m.fail("the game is over", 0);
            m.closed(*e);
        }
        if (e->kind == ServerEvent::Text) m.passOver(e->text, std::nullopt);
        if (e->kind != ServerEvent::Binary) continue;
        const std::vector<uint8_t>& f = e->frame;
        const std::vector<uint8_t> frame(f.begin() + (f.empty() ? 0 : 1), f.end());
        if (f.empty() || (f[0] != 1 && f[0] != 2)) m.fail(cannotRead);
        if (lockstep::StartAlignment::isStartFrame(frame)) continue;
        if (f[0] == 1 && !frame.empty() && frame[0] == protocol::picturesTag) {
            lockstep::Pictures pictures;
            if (!lockstep::parsePicturesFrame(frame, pictures))
                m.fail("the players' pictures cannot be read");
            p.picturesDir = takePictures(m, pictures);
            continue;
        }
        if (kept.size() >=
            2 * lockstep::maxDelay_waits + 2 * lockstep::maxDelay_waits / lockstep::hashEvery_waits + 2)
            m.fail(std::string(cannotRead) + ": keys before the pictures");
        kept.push_back(std::move(*e));
    }
    m.link->unread(std::move(kept));
    window.setTitle(watchingTitle);
    p.link = std::move(m.link);
    return p;
}

std::string playingTitle(const Partnered& p) {
    return std::string("Face to Face - online, ") +
           (p.seat == lockstep::Seat::First ? "W A S D" : "arrow keys") + " - round trip " + p.roundTrip +
           " ms, " + delayText(p.delay_waits);
}

void removePartnerPictures() {
    if (!partnerFolderMade) return;
    partnerFolderMade = 0;
    for (const char* file : partnerFiles)
        unlink(file);
    rmdir(partnerFolder);
}

int tellWatchEnding(const lockstep::Ending& ending) {
    using lockstep::Ending;
    std::string words;
    int status = goneStatus;
    switch (ending.kind) {
    case Ending::GameOver:
        words = "the game is over";
        status = 0;
        break;
    case Ending::PartnerSilent:
        words = "the players' game has not gone on for " +
                std::to_string(lockstep::awaitAway_us / 1'000'000) + " seconds";
        break;
    case Ending::Desync:
        words = "this window's game went apart from the players' at wait " + std::to_string(ending.wait) +
                " (desync: the same keys no longer give the same picture)";
        status = desyncStatus;
        break;
    case Ending::BadFrame:
        words = std::string(cannotRead) + (ending.reason.empty() ? "" : " (" + ending.reason + ")");
        break;
    case Ending::ForeignKey:
        words = "a player's game sent a key that is not one of theirs, which this game refuses";
        break;
    default:
        words = lockstep::endingMessage(ending);
        break;
    }
    std::fprintf(stderr, "facetoface: %s; the watching ends\n", text::shownText(words).c_str());
    return status;
}

int tellEnding(const lockstep::Ending& ending) {
    std::fprintf(stderr, "facetoface: %s; the game ends\n",
                 text::shownText(lockstep::endingMessage(ending)).c_str());
    return ending.kind == lockstep::Ending::Desync ? desyncStatus : goneStatus;
}

void tellPartnerPictureFault(int status) {
    if (partnerPictureFault.empty() || status != partnerPictureFault.status) return;
    std::fprintf(stderr, "facetoface: the failure above is in the partner's pictures: %s\n",
                 partnerPictureFault.words.c_str());
}

} // namespace online
