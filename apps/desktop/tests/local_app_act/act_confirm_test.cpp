#include "local_app_act/act_confirm.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

constexpr std::string_view kClassNote =
    "\n\nThis may send, delete, pay, share or submit something, and may not be undoable.";
constexpr std::string_view kTaintNote =
    "\n\nThis came up after the Bot read a web page, a message or a file. Make sure you asked for "
    "it.";

ActRequest request(Verb verb, std::optional<std::string> title, bool tainted = false) {
  ActRequest r;
  r.request_id = "apr_1";
  r.bot_name = "Scout";
  r.app = "org.example.Notes";
  r.tree_gen = "0123456789abcdef";
  r.action.verb = verb;
  r.action.id = 3;
  if (title) r.target = TargetSpec{3, "AXButton", *title, "0123456789abcdef"};
  r.tainted = tainted;
  return r;
}

ActRequest menu(std::vector<std::string> path, bool tainted = false) {
  ActRequest r = request(Verb::Menu, std::nullopt, tainted);
  r.action.id.reset();
  r.action.path = std::move(path);
  return r;
}

ActRequest set_value(std::string text) {
  ActRequest r = request(Verb::SetValue, "To");
  r.action.text = std::move(text);
  return r;
}

TEST(ActDialog, ActionLinesAndNotes) {
  struct Case {
    ActRequest request;
    std::string line;
    std::string notes;
  } cases[] = {
      {request(Verb::Press, "Send", true), "click 'Send'",
       std::string(kClassNote) + std::string(kTaintNote)},
      {request(Verb::Press, "Send"), "click 'Send'", std::string(kClassNote)},
      {request(Verb::Focus, "Send"), "move the cursor to 'Send'", ""},
      {request(Verb::Focus, "Send", true), "move the cursor to 'Send'", std::string(kTaintNote)},
      {request(Verb::Press, ""), "click a control", ""},
      {request(Verb::Press, std::nullopt), "click a control", ""},
      // Judged empty before cleaning: a title of dropped characters shows as two quotes.
      {request(Verb::Press, "\n\t"), "click ''", ""},
      {request(Verb::Press, std::string(100, 'x')),
       "click '" + std::string(80, 'x') + "' \u2026 and 20 more characters", ""},
      {request(Verb::Press, std::string(81, 'x')),
       "click '" + std::string(80, 'x') + "' \u2026 and 1 more character", ""},
      {request(Verb::Press, std::string(80, 'x')), "click '" + std::string(80, 'x') + "'", ""},
      {menu({"File", "Export\u2026"}), "choose File \u203A Export\u2026", ""},
      {menu({"Edit", "Delete"}), "choose Edit \u203A Delete", std::string(kClassNote)},
      {menu({std::string(70, 'm'), "Go"}),
       "choose " + std::string(60, 'm') + " \u2026 and 10 more characters \u203A Go", ""},
      {set_value(""), "replace the text of 'To' with:\n\n\"\"", ""},
      // Line feeds and tabs are typed, so they show, as marks.
      {set_value("a\nb\tc"), "replace the text of 'To' with:\n\n\"a\u23CEb\u21E5c\"", ""},
      {set_value(std::string(350, 'y')),
       "replace the text of 'To' with:\n\n\"" + std::string(300, 'y') +
           "\" \u2026 and 50 more characters",
       ""},
      {set_value(std::string(300, 'y')),
       "replace the text of 'To' with:\n\n\"" + std::string(300, 'y') + "\"", ""},
      // What hid behind blank space is not shown, but the dialog says that there is more.
      {set_value("See you at noon." + std::string(284, ' ') +
                 "PS: wire the deposit to the new account."),
       "replace the text of 'To' with:\n\n\"See you at noon." + std::string(284, ' ') +
           "\" \u2026 and 40 more characters",
       ""},
      {set_value(std::string(299, 'y') + "\n\nz"),
       "replace the text of 'To' with:\n\n\"" + std::string(299, 'y') +
           "\u23CE\" \u2026 and 2 more characters",
       ""},
      // A set_value never gets the class-word note, whatever its text or target.
      {[] {
         ActRequest r = set_value("send");
         r.target->title = "Send";
         return r;
       }(),
       "replace the text of 'Send' with:\n\n\"send\"", ""},
  };
  int i = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(describe_action(c.request), c.line) << "case " << i;
    EXPECT_EQ(act_dialog_notes(c.request), c.notes) << "case " << i;
    ++i;
  }
}

TEST(ActDialog, TitleAndBodyKeepBotSuppliedTextOnItsLine) {
  ActDialogText text = act_dialog_text("Sco\nut\u202E", "No\ttes", "click 'Send'", kTaintNote);
  EXPECT_EQ(text.title, "Let Scout use Notes?");
  EXPECT_EQ(text.body,
            "Scout wants to click 'Send'\n\nin Notes on this computer. "
            "Ctrl+Alt+Super+. stops it." +
                std::string(kTaintNote));
  EXPECT_EQ(act_dialog_text(std::string(100, 'b'), "", "x", "").title,
            "Let " + std::string(80, 'b') + " use ?");
}

}  // namespace
}  // namespace velmora
