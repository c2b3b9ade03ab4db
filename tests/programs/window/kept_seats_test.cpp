// The seats the window keeps for a run after it: only in a folder of the user's alone (the session's, else
// the home's cache), each file whole and its owner's alone to read; the seat played in this folder taken
// first, a seat another window holds passed over for the next, one of another server, of a file others
// may read or a day old never taken, and a seat forgotten gone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "kept_seats.h"
#include "support.h"

namespace {

const std::string server = "127.0.0.1:8080", room = "k2m3n4p5q6r7";
const std::string token1 = "abcdefghijkmnpqrstuvwxyz23", token2 = "23456789abcdefghijkmnpqrst";

class KeptSeats : public ::testing::Test {
  protected:
    testing_support::ScratchDir runtime;
    std::string seats = runtime.file("facetoface");
    void SetUp() override {
        chmod(runtime.path().c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    }
    void TearDown() override { unsetenv("XDG_RUNTIME_DIR"); }
};

TEST_F(KeptSeats, AreKeptOnlyInAFolderOfTheUsersAlone) {
    std::string error;
    // Without a session folder, the home's cache.
    unsetenv("XDG_RUNTIME_DIR");
    const char* home = std::getenv("HOME");
    const std::string homeWas = home ? home : "";
    testing_support::ScratchDir otherHome;
    setenv("HOME", otherHome.path().c_str(), 1);
    ASSERT_TRUE(online::keepSeat(server, room, 1, token1, error)) << error;
    EXPECT_TRUE(std::filesystem::exists(otherHome.file(".cache/facetoface/seat-" + room + "-1")));
    unsetenv("HOME");
    EXPECT_FALSE(online::keepSeat(server, room, 1, token1, error));
    EXPECT_NE(error.find("XDG_RUNTIME_DIR"), std::string::npos) << error;
    setenv("XDG_RUNTIME_DIR", "relative/folder", 1);
    EXPECT_FALSE(online::keepSeat(server, room, 1, token1, error));
    if (!homeWas.empty()) setenv("HOME", homeWas.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    ASSERT_EQ(mkdir(seats.c_str(), 0775), 0);
    chmod(seats.c_str(), 0775);
    EXPECT_FALSE(online::keepSeat(server, room, 1, token1, error));
    EXPECT_EQ(error, seats + " is not a folder of this user's alone");
    ASSERT_EQ(rmdir(seats.c_str()), 0);
    ASSERT_EQ(symlink(runtime.path().c_str(), seats.c_str()), 0);
    EXPECT_FALSE(online::keepSeat(server, room, 1, token1, error));
    EXPECT_FALSE(online::takeKeptSeat(server, room));
    ASSERT_EQ(unlink(seats.c_str()), 0);
    ASSERT_TRUE(online::keepSeat(server, room, 1, token1, error)) << error;
    struct stat status {};
    ASSERT_EQ(stat(seats.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    const std::string file = seats + "/seat-" + room + "-1";
    ASSERT_EQ(stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(testing_support::readText(file), "facetoface seat\nserver " + server + "\nseat 1\nfolder " +
                                                   std::filesystem::current_path().string() + "\ntoken " +
                                                   token1 + "\n");
    // Nothing half-written beside it.
    size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(seats))
        ++files;
    EXPECT_EQ(files, 1u);
}

TEST_F(KeptSeats, TheSeatPlayedInThisFolderIsTakenFirst) {
    ASSERT_EQ(mkdir(seats.c_str(), 0700), 0);
    const auto put = [&](int seat, const std::string& token, const std::string& folder, mode_t mode = 0600) {
        const std::string text = "facetoface seat\nserver " + server + "\nseat " + std::to_string(seat) +
                                 "\n" + folder + "token " + token + "\n";
        const std::string path = seats + "/seat-" + room + "-" + std::to_string(seat);
        testing_support::writeBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
        chmod(path.c_str(), mode);
    };
    put(1, token1, "folder /elsewhere\n");
    put(2, token2, "folder " + std::filesystem::current_path().string() + "\n");
    auto taken = online::takeKeptSeat(server, room);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->seat, 2);
    online::forgetKeptSeat(*taken);
    put(2, token2, "", 0644);
    taken = online::takeKeptSeat(server, room);
    ASSERT_TRUE(taken) << "a seat of another folder, when none is of this one and one others may read";
    EXPECT_EQ(taken->seat, 1);
    EXPECT_EQ(taken->room(), room);
    online::forgetKeptSeat(*taken);
    EXPECT_FALSE(online::takeKeptSeat(server, room)) << "a file others may read is not trusted";
}

TEST_F(KeptSeats, ASeatAnotherWindowHoldsIsPassedOverAndOneOfAnotherServerOrADayOldIsNeverTaken) {
    // Another window plays seat 1, holding its file, until the test lets it go.
    int go[2], kept[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(kept), 0);
    const pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        // Let go also when the test ends early: the pipe's end then closes with the test's process.
        close(go[1]);
        std::string error;
        const char ok = online::keepSeat(server, room, 1, token1, error) ? 'y' : 'n';
        if (write(kept[1], &ok, 1) != 1) _exit(1);
        char done = 0;
        if (read(go[0], &done, 1) < 0) _exit(1);
        _exit(0);
    }
    char ok = 0;
    ASSERT_EQ(read(kept[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');
    std::string error;
    ASSERT_TRUE(online::keepSeat(server, room, 2, token2, error)) << error;
    // This process's own seat 2 is its to take again; seat 1 is the other window's.
    auto taken = online::takeKeptSeat(server, room);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->seat, 2);
    EXPECT_EQ(taken->token, token2);
    EXPECT_FALSE(online::takeKeptSeat("127.0.0.1:9090", room)) << "another server's room of the same code";
    EXPECT_TRUE(online::takeKeptSeat(server, room)) << "still held after a look for another server's";
    EXPECT_FALSE(online::takeKeptSeat(server, "other"));
    online::forgetKeptSeat(*taken);
    EXPECT_FALSE(std::filesystem::exists(seats + "/seat-" + room + "-2"));
    EXPECT_FALSE(online::takeKeptSeat(server, room)) << "seat 1 is held";

    ASSERT_EQ(write(go[1], "x", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(other, &status, 0), other);
    taken = online::takeKeptSeat(server, room);
    ASSERT_TRUE(taken) << "let go when its window ended";
    EXPECT_EQ(taken->seat, 1);
    EXPECT_EQ(taken->token, token1);

    // A seat kept two days ago is of a room long gone: never taken, and removed by the next seat kept.
    const std::string old = seats + "/seat-oldroom-1";
    const std::string text = "facetoface seat\nserver " + server + "\nseat 1\ntoken " + token1 + "\n";
    testing_support::writeBytes(old, std::vector<uint8_t>(text.begin(), text.end()));
    chmod(old.c_str(), 0600);
    const timespec twoDaysAgo[2] = {{time(nullptr) - 2 * 86400, 0}, {time(nullptr) - 2 * 86400, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, old.c_str(), twoDaysAgo, 0), 0);
    EXPECT_FALSE(online::takeKeptSeat(server, "oldroom"));
    ASSERT_TRUE(online::keepSeat(server, "newroom", 2, token2, error)) << error;
    EXPECT_FALSE(std::filesystem::exists(old));
    for (int fd : {go[0], go[1], kept[0], kept[1]})
        close(fd);
}

} // namespace
