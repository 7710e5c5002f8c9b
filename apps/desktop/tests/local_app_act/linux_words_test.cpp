// What the user reads names this computer and its keys: no Mac, no Mac key names or symbols, in
// the dialogs, the busy title and the settings page.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "local_app/settings_commands.hpp"
#include "local_app/stop_shortcut.hpp"
#include "local_app_act/act_confirm.hpp"

namespace velmora {
namespace {

// The list is built once, on first call, and every check shares it, so a word added here is
// searched in each dialog text, the busy title and the three web files. Matching is a plain
// case-sensitive substring search, which is why both spellings of the bundle phrase are listed.
const std::vector<std::string>& mac_words() {
  static const std::vector<std::string> kWords = {
      "Mac",    "Control-Option", "Command-period", "Option-Command", "\u2303",
      "\u2325", "\u2318",         "Bundle id",      "bundle id"};
  return kWords;
}

// There is one EXPECT per word, so every forbidden word present is reported, each tagged with
// where it was found.
void expect_linux_words(const std::string& text, const std::string& where) {
  for (const std::string& word : mac_words()) {
    EXPECT_EQ(text.find(word), std::string::npos) << where << " names '" << word << "'";
  }
}

// The bytes are read unchanged. A file that cannot be opened fails the test here but still yields
// an empty string, which would pass the word checks.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(LinuxWords, DialogsAndBusyTitle) {
  expect_linux_words(std::string(kTurnOnTitle), "turn-on title");
  expect_linux_words(std::string(kTurnOnBody), "turn-on body");
  // Besides lacking the forbidden words, the body must name the stop combination in Linux
  // spelling.
  EXPECT_NE(std::string(kTurnOnBody).find("Ctrl+Alt+Super+."), std::string::npos);
  const std::string busy = busy_title("Notes");
  expect_linux_words(busy, "busy title");
  EXPECT_EQ(busy, "velmora is using Notes \u00B7 Ctrl+Alt+Super+. to stop");
  const ActDialogText act = act_dialog_text("Scout", "Notes", "click 'Send'", "");
  expect_linux_words(act.title + act.body, "action dialog");
  EXPECT_NE(act.body.find("on this computer. Ctrl+Alt+Super+. stops it."), std::string::npos);
}

TEST(LinuxWords, SettingsPage) {
  // VELMORA_WEB_DIR is a path given at build time. The page's label must read "App id".
  const std::string page = read_file(VELMORA_WEB_DIR "/index.html");
  expect_linux_words(page, "index.html");
  EXPECT_NE(page.find(">App id</label>"), std::string::npos);
  EXPECT_NE(page.find("Ctrl+Alt+Super+. stops"), std::string::npos);
  for (const char* script : {"/settings.js", "/velmora.js"}) {
    expect_linux_words(read_file(std::string(VELMORA_WEB_DIR) + script), script);
  }
}

}  // namespace
}  // namespace velmora
