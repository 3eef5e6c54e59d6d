// Opening addresses in the default browser, against a temporary desktop configuration.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "pane/webview.hpp"

namespace fs = std::filesystem;

namespace {

// A desktop with no handlers at all, or with one fake browser that records what it was given.
fs::path make_desktop(bool with_browser) {
  // The process id goes into the name so separate test processes use separate directories; any
  // leftover from an earlier run is removed first.
  fs::path root = fs::temp_directory_path() / ("pane-desktop-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "data/applications");
  fs::create_directories(root / "config");
  // The XDG data and config paths point at the temporary root, and the *_DIRS variables name a
  // directory that is never created, so only handlers written here can be found.
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("XDG_DATA_DIRS", (root / "none").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  setenv("XDG_CONFIG_DIRS", (root / "none").c_str(), 1);
  if (with_browser) {
    // The fake browser writes its first argument to opened.tmp and then renames it to opened, so
    // the poller never reads a half-written file.
    std::ofstream(root / "browser.sh") << "#!/bin/sh\nprintf '%s' \"$1\" > " << (root / "opened.tmp")
                                       << " && mv " << (root / "opened.tmp") << ' ' << (root / "opened") << "\n";
    fs::permissions(root / "browser.sh", fs::perms::owner_all);
    // Exec passes the address as %u, and mimeapps.list makes this entry the default for https.
    std::ofstream(root / "data/applications/fake-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Fake\nExec=" << (root / "browser.sh").string()
        << " %u\nMimeType=x-scheme-handler/https;\n";
    std::ofstream(root / "config/mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=fake-browser.desktop\n";
  }
  return root;
}

}  // namespace

TEST(DefaultBrowserDeathTest, NoHandlerIsARealError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Runs in a child process because it changes the environment. Exit 3 after printing the error
  // means the call failed as expected; exit 1 means it wrongly succeeded.
  EXPECT_EXIT(
      {
        make_desktop(false);
        auto r = pane::open_in_default_browser("https://example.test/a");
        if (r) std::_Exit(1);
        std::fprintf(stderr, "%s\n", r.error().what());
        std::_Exit(3);
      },
      testing::ExitedWithCode(3), "cannot open https://example.test/a: .+");
  EXPECT_EXIT(
      {
        make_desktop(false);
        // A huge address is named by its first 200 bytes, cut before a whole character.
        auto r = pane::open_in_default_browser("https://example.test/" + std::string(178, 'a') +
                                               "\xC3\xA9" + std::string(5000, 'b'));
        if (r) std::_Exit(1);
        const std::string text = r.error().what();
        std::fprintf(stderr, "%zu %s\n", text.find("a\xE2\x80\xA6: "), text.size() < 400 ? "short" : "long");
        std::_Exit(3);
      },
      testing::ExitedWithCode(3), "^210 short\n$");
  // An empty address fails in this process without needing any desktop setup.
  EXPECT_FALSE(pane::open_in_default_browser(""));
}

TEST(DefaultBrowserDeathTest, HandsTheAddressToTheHandler) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        fs::path root = make_desktop(true);
        const std::string url = "https://example.test/sign-in?state=a%20b&x=1";
        auto r = pane::open_in_default_browser(url);
        if (!r) {
          std::fprintf(stderr, "%s\n", r.error().what());
          std::_Exit(1);
        }
        for (int i = 0; i < 500 && !fs::exists(root / "opened"); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream in(root / "opened");
        std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        fs::remove_all(root);
        std::_Exit(got == url ? 0 : 2);
      },
      testing::ExitedWithCode(0), "");
}
