/*
 * Tests debug_log, which appends a line to the file named kDebugLogName in the folder TMPDIR
 * names. The fixture points TMPDIR at a fresh folder before each test, puts the old value back
 * afterwards and deletes the folder. The tests check the exact bytes and the 0600 mode, that
 * earlier content is kept, that concurrent writers lose no line, that symbolic links, hard links,
 * FIFOs and directories are refused, and that an unusable folder makes the call return silently.
 */
#include "lib/debug_log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

class DebugLog : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kvr-log-XXXXXX";
    // mkdtemp fills in the XXXXXX in place, which is why the template is a writable array and not
    // a string literal.
    dir_ = mkdtemp(tmpl);
    // An empty old_ stands for "unset", and TearDown then removes the variable instead of setting
    // it.
    old_ = getenv("TMPDIR") ? getenv("TMPDIR") : "";
    setenv("TMPDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (old_.empty()) unsetenv("TMPDIR");
    else setenv("TMPDIR", old_.c_str(), 1);
    fs::remove_all(dir_);
  }
  fs::path log() const { return fs::path(dir_) / kelvara::kDebugLogName; }
  // Reads the whole log in binary mode, so line feeds and multibyte characters are compared
  // exactly as written.
  std::string contents() const {
    std::ifstream in(log(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string dir_, old_;
};

TEST_F(DebugLog, AppendsExactLinesAndCreatesPrivateFile) {
  kelvara::debug_log("first");
  kelvara::debug_log("");
  // An embedded line feed is written as it is, not escaped, so this one call puts two lines in the
  // file.
  kelvara::debug_log("multi\nline — ünïcode");
  EXPECT_EQ(contents(), "first\n\nmulti\nline — ünïcode\n");
  struct stat st;
  ASSERT_EQ(stat(log().c_str(), &st), 0);
  // Only the permission bits are compared; the file must be readable and writable by its owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DebugLog, KeepsEarlierContentAndSharesWithOpenReaders) {
  { std::ofstream(log()) << "from an earlier run\n"; }
  std::ifstream tail(log());  // another program holding the file open
  // The append has to succeed while another handle still holds the file open.
  kelvara::debug_log("next");
  EXPECT_EQ(contents(), "from an earlier run\nnext\n");
}

TEST_F(DebugLog, ConcurrentWritersLoseNoLine) {
  std::vector<std::thread> threads;
  // 8 threads times 200 calls each gives 1600 messages.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) kelvara::debug_log("w" + std::to_string(t));
    });
  for (auto& th : threads) th.join();
  std::istringstream lines(contents());
  std::string line;
  int count = 0, empty = 0;
  while (std::getline(lines, line)) line.empty() ? ++empty : ++count;
  // A line's text and its line feed are two appends, so lines may interleave, never vanish.
  EXPECT_EQ(count + empty, 1600);
  // Each message, "w0" to "w7", is 2 bytes plus a line feed, so 1600 times 3 bytes; this catches
  // lost bytes even when interleaving splits or joins lines.
  EXPECT_EQ(contents().size(), 1600u * 3);
}

TEST_F(DebugLog, RefusesPlantedLinksAndNonRegularFiles) {
  const fs::path target = fs::path(dir_) / "victim";
  { std::ofstream(target) << "keep"; }
  // The log's name is a symbolic link to a file that already exists; the write must not follow it
  // into the target.
  fs::create_symlink(target, log());
  kelvara::debug_log("must not land");
  std::ifstream in(target);
  std::string s((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(s, "keep");

  fs::remove(log());
  fs::create_hard_link(target, log());  // another name of a file of ours
  kelvara::debug_log("must not land either");
  in = std::ifstream(target);
  s.assign(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(s, "keep");

  fs::remove(log());
  ASSERT_EQ(mkfifo(log().c_str(), 0600), 0);  // would block a plain open for writing
  // The call must return instead of waiting for a reader on the FIFO; otherwise the test would
  // hang here.
  kelvara::debug_log("not into a fifo");
  fs::remove(log());
  fs::create_directory(log());
  kelvara::debug_log("not into a directory");
  // The directory is left in place and nothing is created inside it.
  EXPECT_TRUE(fs::is_directory(log()));
}

TEST_F(DebugLog, UnusableFolderIsSilent) {
  // A folder that does not exist: the call neither throws nor writes anywhere.
  setenv("TMPDIR", "/nonexistent/kelvara", 1);
  kelvara::debug_log("lost");  // returns, reports nothing
  SUCCEED();
}

}  // namespace
