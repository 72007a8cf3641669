/*
 * Tests the INI reader and writer, the file lock and a few shared helpers against real files in a
 * per-test temporary directory. The fixture points path_ at host.conf inside that directory. Write
 * replaces the whole file and Read returns it, so expectations compare exact saved text. The
 * locking test forks processes that each lock, load, increment a counter and save, then checks
 * that the final count equals every increment made. The helper tests check mask-to-prefix
 * conversion, interface-name rules and the command runner's captured streams and exit status.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hostsim/hs.h"
#include "tests/support/temp_dir.h"

namespace {

class HsIni : public ::testing::Test {
 protected:
  // Runs before each test, after temp_ is constructed, so dir_ and path_ name a directory that
  // belongs to this test alone.
  void SetUp() override {
    dir_ = temp_.Path().string();
    path_ = dir_ + "/host.conf";
  }
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before the next load reads it.
  void Write(const std::string& text) { std::ofstream(path_) << text; }
  // Returns the whole file as one string, so tests can compare the saved layout byte for byte.
  std::string Read() {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  testsupport::TempDir temp_;
  std::string dir_, path_;
};

// The input mixes a '#' comment, a key before any section, blanks around key and value, a CRLF
// line end, a ';' comment, a value that holds '=' and an empty value. The expectations show that
// values are trimmed, that only the first '=' splits a line, and that the stray key belongs to no
// section.
TEST_F(HsIni, ReadsSectionsKeysWithBlanksAndValuesWithEquals) {
  Write(
      "# comment\nstray = outside any section\n[Network]\n  IP Security =  1 \r\n; note\n"
      "[br1]\njson = {\"a\":\"b=c\"}\nip =\n[Network]\nLate = yes\n");
  hs_ini ini;
  ASSERT_EQ(hs_ini_load(path_.c_str(), &ini), 0);
  EXPECT_STREQ(hs_ini_get(&ini, "Network", "IP Security"), "1");
  EXPECT_STREQ(hs_ini_get(&ini, "Network", "Late"), "yes");  // a repeated section continues
  EXPECT_STREQ(hs_ini_get(&ini, "br1", "json"), "{\"a\":\"b=c\"}");
  EXPECT_STREQ(hs_ini_get(&ini, "br1", "ip"), "");
  EXPECT_EQ(hs_ini_get(&ini, "br1", "stray"), nullptr);
  EXPECT_EQ(hs_ini_get(&ini, "eth0", "ip"), nullptr);
  // Only two sections exist, so the second [Network] header adds no third one.
  EXPECT_EQ(ini.n, 2u);
  hs_ini_free(&ini);
}

TEST_F(HsIni, SavesWhatItLoadsAndDropsDeletedSections) {
  hs_ini ini;
  EXPECT_EQ(hs_ini_load(path_.c_str(), &ini), 1);  // no file yet: empty
  hs_section* a = hs_ini_add_section(&ini, "a");
  hs_ini_set(a, "k", "v");
  hs_ini_set(a, "empty", "");
  hs_ini_set(hs_ini_add_section(&ini, "b"), "x", "1");
  hs_ini_set(hs_ini_add_section(&ini, "a"), "k", "w");  // same section, value replaced
  hs_ini_del_section(&ini, "b");
  ASSERT_EQ(hs_ini_save(path_.c_str(), &ini), 0);
  hs_ini_free(&ini);
  // The saved text puts one blank on each side of '=' and writes an empty value as "empty =" with
  // no trailing blank; section b is gone entirely.
  EXPECT_EQ(Read(), "[a]\nk = w\nempty =\n");
  ASSERT_EQ(hs_ini_load(path_.c_str(), &ini), 0);
  EXPECT_STREQ(hs_ini_get(&ini, "a", "empty"), "");
  hs_ini_free(&ini);
}

// Processes that each add to a counter in the file lose none of each other's additions.
TEST_F(HsIni, LockedReadModifyWritesOfManyProcessesLoseNothing) {
  // With 6 processes of 40 rounds each, the file must end at n = 240; any lost update leaves a
  // smaller number.
  constexpr int kProcesses = 6, kRounds = 40;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; p++) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int r = 0; r < kRounds; r++) {
        // A timeout of -1 waits without limit. The lock is held from load to save, which is what
        // keeps one process's increment from being overwritten by another. _exit skips the atexit
        // handlers and stdio buffers inherited from the parent, and the codes 1 to 3 tell which
        // step failed.
        int lock = hs_lock(path_.c_str(), -1);
        if (lock < 0) _exit(1);
        hs_ini ini;
        // A missing file makes load return 1, so the first round starts with no count; only a
        // negative result is a failure.
        if (hs_ini_load(path_.c_str(), &ini) < 0) _exit(2);
        const char* before = hs_ini_get(&ini, "count", "n");
        std::string next = std::to_string((before ? std::atoi(before) : 0) + 1);
        hs_ini_set(hs_ini_add_section(&ini, "count"), "n", next.c_str());
        if (hs_ini_save(path_.c_str(), &ini) != 0) _exit(3);
        hs_ini_free(&ini);
        hs_unlock(lock);
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(Read(), "[count]\nn = " + std::to_string(kProcesses * kRounds) + "\n");
}

// With a timeout of 0, a second lock on a held file fails at once with EWOULDBLOCK and succeeds
// after the unlock. A path in a missing directory fails with ENOENT even with an unlimited wait.
TEST_F(HsIni, LockWaitsAtMostTheGivenTime) {
  int held = hs_lock(path_.c_str(), 0);
  ASSERT_GE(held, 0);
  // errno is cleared so that the check that follows can only see the value set by this call.
  errno = 0;
  EXPECT_EQ(hs_lock(path_.c_str(), 0), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  hs_unlock(held);
  int again = hs_lock(path_.c_str(), 0);
  EXPECT_GE(again, 0);
  hs_unlock(again);

  errno = 0;
  EXPECT_EQ(hs_lock((dir_ + "/missing/host.conf").c_str(), -1), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(HsHelpers, MasksAndInterfaceNames) {
  EXPECT_EQ(hs_mask_bits("255.255.255.0"), 24);
  EXPECT_EQ(hs_mask_bits("255.255.255.255"), 32);
  EXPECT_EQ(hs_mask_bits("0.0.0.0"), 0);
  EXPECT_EQ(hs_mask_bits("255.0.255.0"), -1);
  EXPECT_EQ(hs_mask_bits("24"), -1);
  EXPECT_TRUE(hs_valid_ifname("br-1.2_x"));
  EXPECT_FALSE(hs_valid_ifname(""));
  EXPECT_FALSE(hs_valid_ifname("a234567890123456"));
  EXPECT_FALSE(hs_valid_ifname("../x"));
  EXPECT_FALSE(hs_valid_ifname("br 1"));
  EXPECT_FALSE(hs_valid_ifname(".."));
}

// The shell's exit 3 becomes the result, and each stream is captured separately. A program that
// cannot be run gives -1, and null buffers are accepted.
TEST(HsHelpers, RunCapturesBothStreamsAndTheStatus) {
  const char* argv[] = {"sh", "-c", "echo out; echo err >&2; exit 3", nullptr};
  hs_buf out = {}, err = {};
  EXPECT_EQ(hs_run(argv, &out, &err), 3);
  EXPECT_STREQ(out.p, "out\n");
  EXPECT_STREQ(err.p, "err\n");
  hs_buf_free(&out);
  hs_buf_free(&err);
  const char* missing[] = {"/nonexistent/program", nullptr};
  EXPECT_EQ(hs_run(missing, nullptr, nullptr), -1);
}

}  // namespace
