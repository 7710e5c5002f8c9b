// The rules for acting on another app, from local-app-act.json (compiled into the shell): which
// apps are browsers (read, never driven), which words make a press or a menu choice a payment,
// deletion, sending, sharing or submission, and which shapes of typed text count as secrets.
// The document is parsed once, on first use, into a read-only `ActRules` that lives until the
// process ends. Also home of `Regex`, the small PCRE2 wrapper the secret scan matches with.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/result.hpp"
#include "local_app/records.hpp"

struct pcre2_real_code_8;

namespace velmora {

// ---- regular expressions ---------------------------------------------------------------------

// A match as byte offsets into the subject: [begin, end).
struct RegexMatch {
  std::size_t begin;
  std::size_t end;
};

// A compiled PCRE2 expression over UTF-8 with Unicode classes: `\d` is any decimal digit, `\s`
// any white space, `\w` and `\b` use Unicode letters and digits. Matches are leftmost-first.
// Compiled once, then matched from any number of threads at once (each match has its own
// match data). Ill-formed UTF-8 in a subject never matches a character and is not an error.
class Regex {
 public:
  // The engine's message (and the offset of the fault in the pattern) on failure.
  static Result<Regex> compile(std::string_view pattern, bool ignore_case);

  // The leftmost match that starts at or after byte `offset`. Assertions such as `\b` see the
  // text before `offset`, so a search resumed where a match ended behaves as one scan. An
  // `offset` inside a character moves on to the next character; past the end there is no match.
  // Fails only when the engine gives up (a resource limit), with its message.
  Result<std::optional<RegexMatch>> find_checked(std::string_view subject,
                                                 std::size_t offset = 0) const;

  // find_checked, with an engine failure counted as no match.
  std::optional<RegexMatch> find(std::string_view subject, std::size_t offset = 0) const;

  // Whether the expression matches anywhere in `subject`; an engine failure counts as a match,
  // so that a scan for forbidden text never lets text through because the engine gave up.
  bool search(std::string_view subject) const;

 private:
  struct Free {
    void operator()(pcre2_real_code_8* code) const;
  };
  explicit Regex(pcre2_real_code_8* code) : m_code(code) {}
  std::unique_ptr<pcre2_real_code_8, Free> m_code;
};

// ---- the document ----------------------------------------------------------------------------

// One secret shape as written.
struct ShapeSpec {
  std::string kind;
  std::string re;
  bool i = false;  // ignore letter case
};

// The act rules document as written. A class given twice in `classWords` keeps its last list.
struct ActFile {
  std::vector<std::string> browsers;
  std::map<std::string, std::vector<std::string>, std::less<>> class_words;
  std::vector<ShapeSpec> secret_shapes;
};

// Reads an act rules document. Other keys are ignored; a missing required key, a repeated key or
// a value of another type fails.
Result<ActFile> parse_act_file(std::string_view document);

// ---- the rule object -------------------------------------------------------------------------

// The five action classes, in the order they are tested.
inline constexpr std::array<std::string_view, 5> kActionClasses = {"pay", "delete", "send", "share",
                                                                   "submit"};

// Numbers of 13 to 19 digits, with an optional space or hyphen after each but the last, between
// word boundaries: `\b(?:\d[ -]?){12,18}\d\b` with `\b` as Unicode defines it (UTS #18), where
// the word characters are the Alphabetic ones, marks, decimal digits, connector punctuation and
// the join controls. The engine's own `\b` counts every number (² ¹ ½) as a word character and
// marks as none, so the boundaries are spelled out: the match begins and ends with a digit, a
// word character, so a boundary there is "no word character on the other side".
inline constexpr std::string_view kCardPattern =
    R"((?<![\p{Alphabetic}\p{M}\p{Nd}\p{Pc}\x{200C}\x{200D}]))"
    R"((?:\d[ -]?){12,18}\d)"
    R"((?![\p{Alphabetic}\p{M}\p{Nd}\p{Pc}\x{200C}\x{200D}]))";

// Hashing that looks up a std::string_view without building a std::string.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using WordSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;

struct SecretShape {
  std::string kind;
  Regex regex;
};

struct ActRules {
  // Builds the rules from a document. Errors: "local-app-act.json is valid: <why>",
  // "classWords.<class>" for a missing class, "secret shape <kind>: <engine message>", and
  // "card regex: <engine message>".
  static Result<ActRules> create(std::string_view document);
  // The same, with the browsers of a browser list document (linux-browsers.json: key
  // `browsers`) added; its errors read "linux-browsers.json is valid: <why>".
  static Result<ActRules> create(std::string_view document, std::string_view browsers_document);

  std::array<WordSet, kActionClasses.size()> class_words;  // lower-cased, in class order
  WordSet browsers;                                        // lower-cased
  std::vector<SecretShape> secret_shapes;                  // in document order
  Regex card_pattern;
};

// The compiled-in rules (local-app-act.json, with the browsers of linux-browsers.json added),
// built on first use (any thread; concurrent first uses see one build).
// A document that does not parse, a missing class or an expression that does not compile stops
// the process with the error text.
const ActRules& act_rules();

// True when the bundle id, trimmed and lower-cased, is one of the browsers (whole ids only).
bool is_browser(std::string_view bundle_id);

// True when any of the ids is a browser (an app that answers to several ids, as Linux apps do).
bool any_browser(std::string_view bundle_id, const std::vector<std::string>& other_ids);

// The words of a text: the runs of characters that are Unicode Alphabetic or numeric (decimal
// digits, letter numbers, other numbers); every other character cuts and is dropped.
std::vector<std::string> split_words(std::string_view text);

// True when a word of the lower-cased text is one of the class words (whole words, exact).
bool text_has_class_word(std::string_view text);

// True when the text the action names holds a class word: a press's target title, or a menu
// choice's whole path joined with spaces (menu titles included). Focus and set_value never do.
bool action_has_class_word(const ActRequest& request);

}  // namespace velmora
