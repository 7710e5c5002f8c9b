/*
 * Turns the compiled-in act rule documents into one read-only ActRules and answers the browser and
 * class-word questions from it. The JSON is first read into an ActFile, then converted into
 * lower-cased word sets and compiled PCRE2 expressions, and act_rules() builds this once and ends
 * the process on any error. Regex wraps PCRE2: find_checked does the matching, while find and
 * search differ only in whether an engine failure counts as no match or as a match. The word
 * helpers cut text into Unicode letter and number runs and look them up in the class-word sets.
 */
#include "local_app_act/act_rules.hpp"

// The width must be defined before pcre2.h is included so that the plain names such as
// pcre2_compile and pcre2_code mean the 8-bit variants, matching the pcre2_real_code_8 the header
// declares.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <unicode/uchar.h>

#include "core/json.hpp"
#include "core/random.hpp"
#include "local_app/never_list.hpp"
#include "local_app/text_rules.hpp"
#include "rules/rules_data.hpp"

namespace velmora {

// ---- regular expressions ---------------------------------------------------------------------

namespace {

// pcre2_get_error_message returns the message length, or a negative value for an unknown code or a
// too-small buffer; the fallback then keeps at least the numeric code.
std::string pcre2_message(int code) {
  PCRE2_UCHAR buffer[256];
  const int n = pcre2_get_error_message(code, buffer, sizeof buffer);
  if (n < 0) return "regular expression error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

struct MatchDataFree {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

}  // namespace

void Regex::Free::operator()(pcre2_real_code_8* code) const {
  pcre2_code_free(code);
}

Result<Regex> Regex::compile(std::string_view pattern, bool ignore_case) {
  // UCP gives \d, \s, \w and \b their Unicode meaning; MATCH_INVALID_UTF makes ill-formed
  // subjects safe to match instead of an error.
  std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (ignore_case) options |= PCRE2_CASELESS;
  int error = 0;
  PCRE2_SIZE error_offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   options, &error, &error_offset, nullptr);
  if (code == nullptr) {
    return Error{pcre2_message(error) + " at offset " + std::to_string(error_offset)};
  }
  // Ownership passes here, so Free releases the code when the Regex is destroyed.
  Regex regex(code);
  // Without JIT support the interpreter matches the same way, only slower.
  (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  return regex;
}

Result<std::optional<RegexMatch>> Regex::find_checked(std::string_view subject,
                                                      std::size_t offset) const {
  // A byte of the form 10xxxxxx continues a UTF-8 character, so skipping them moves an offset
  // inside a character to the next lead byte: in "é" (two bytes), offset 1 becomes 2, the end.
  while (offset < subject.size() && (static_cast<unsigned char>(subject[offset]) & 0xC0) == 0x80) {
    ++offset;
  }
  // An offset equal to the size still runs, since an empty match can occur at the end; only one
  // past it returns no match, instead of letting PCRE2 report a bad offset.
  if (offset > subject.size()) return std::optional<RegexMatch>{};
  // One pair of offsets is all a match needs; the data is per call so threads share nothing.
  std::unique_ptr<pcre2_match_data, MatchDataFree> data(pcre2_match_data_create(1, nullptr));
  if (!data) return Error{"out of memory for regular expression match"};
  // An empty view may carry a null pointer, which the engine refuses.
  const char* bytes = subject.data() != nullptr ? subject.data() : "";
  const int rc = pcre2_match(m_code.get(), reinterpret_cast<PCRE2_SPTR>(bytes), subject.size(),
                             offset, 0, data.get(), nullptr);
  if (rc == PCRE2_ERROR_NOMATCH) return std::optional<RegexMatch>{};
  if (rc < 0) return Error{pcre2_message(rc)};
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
  // Slots 0 and 1 of the ovector are the start and end of the whole match.
  return std::optional<RegexMatch>{RegexMatch{ovector[0], ovector[1]}};
}

std::optional<RegexMatch> Regex::find(std::string_view subject, std::size_t offset) const {
  auto found = find_checked(subject, offset);
  // An engine failure is an Error, which tests false here and becomes no match.
  if (!found) return std::nullopt;
  return *found;
}

bool Regex::search(std::string_view subject) const {
  auto found = find_checked(subject, 0);
  // `!found` is the engine failure, counted as a match; otherwise the optional says whether
  // anything matched.
  return !found || found->has_value();
}

// ---- the document ----------------------------------------------------------------------------

namespace {

constexpr std::string_view kInvalidDocument = "local-app-act.json is valid";
constexpr std::string_view kInvalidBrowsersDocument = "linux-browsers.json is valid";

// A browser list document: its key `browsers`, a list of ids.
Result<std::vector<std::string>> parse_browser_file(std::string_view document) {
  const json::Value root = TRY(json::parse(document));
  std::vector<std::string> browsers;
  // The `true` marks `browsers` as required, so a document without it fails.
  TRY(json::read_fields(root, {{"browsers", true, [&](const json::Value& v) -> Result<void> {
                                  browsers = TRY(read_string_list(v));
                                  return {};
                                }}}));
  return browsers;
}

Result<ShapeSpec> read_shape_spec(const json::Value& v) {
  ShapeSpec shape;
  TRY(json::read_fields(v, {
                               json::field("kind", true, shape.kind, json::read_string),
                               json::field("re", true, shape.re, json::read_string),
                               json::field("i", false, shape.i, json::read_bool),
                           }));
  return shape;
}

Result<void> read_class_words(const json::Value& v, ActFile& file) {
  if (!v.is_object()) return Error{"invalid type: " + v.describe() + ", expected an object"};
  for (const auto& [name, words] : v.members()) {
    auto list = read_string_list(words);
    if (!list) return Error{"`" + name + "`: " + list.error().message};
    // A class given twice keeps its last list.
    file.class_words.insert_or_assign(name, std::move(list).value());
  }
  return {};
}

Result<void> read_shapes(const json::Value& v, ActFile& file) {
  if (!v.is_array()) return Error{"invalid type: " + v.describe() + ", expected an array"};
  for (std::size_t n = 0; n < v.items().size(); ++n) {
    auto shape = read_shape_spec(v.items()[n]);
    if (!shape) return Error{"item " + std::to_string(n) + ": " + shape.error().message};
    file.secret_shapes.push_back(std::move(shape).value());
  }
  return {};
}

}  // namespace

Result<ActFile> parse_act_file(std::string_view document) {
  const json::Value root = TRY(json::parse(document));
  ActFile file;
  // Each handler receives the field's value and fills `file` directly; all three keys are
  // required.
  TRY(json::read_fields(
      root,
      {
          {"browsers", true,
           [&](const json::Value& v) -> Result<void> {
             file.browsers = TRY(read_string_list(v));
             return {};
           }},
          {"classWords", true, [&](const json::Value& v) { return read_class_words(v, file); }},
          {"secretShapes", true, [&](const json::Value& v) { return read_shapes(v, file); }},
      }));
  return file;
}

// ---- the rule object -------------------------------------------------------------------------

Result<ActRules> ActRules::create(std::string_view document) {
  auto parsed = parse_act_file(document);
  if (!parsed) return Error{std::string(kInvalidDocument) + ": " + parsed.error().message};
  const ActFile& file = *parsed;

  // Classes are looked up in kActionClasses order, so class_words[c] belongs to kActionClasses[c].
  // A missing class fails, and classes the array does not name are ignored.
  std::array<WordSet, kActionClasses.size()> class_words;
  for (std::size_t c = 0; c < kActionClasses.size(); ++c) {
    const auto found = file.class_words.find(kActionClasses[c]);
    if (found == file.class_words.end()) {
      return Error{"classWords." + std::string(kActionClasses[c])};
    }
    class_words[c].reserve(found->second.size());
    // Words are stored lower-cased, so every lookup must lower-case too, as is_browser and
    // text_has_class_word do.
    for (const std::string& word : found->second) class_words[c].insert(to_lower(word));
  }

  WordSet browsers;
  browsers.reserve(file.browsers.size());
  for (const std::string& id : file.browsers) browsers.insert(to_lower(id));

  std::vector<SecretShape> shapes;
  shapes.reserve(file.secret_shapes.size());
  for (const ShapeSpec& spec : file.secret_shapes) {
    auto regex = Regex::compile(spec.re, spec.i);
    // The shape's kind names the failing expression, so a bad pattern can be traced to its entry.
    if (!regex) return Error{"secret shape " + spec.kind + ": " + regex.error().message};
    shapes.push_back(SecretShape{spec.kind, std::move(regex).value()});
  }

  // Compiled without ignoring case; the pattern has no letters for case to change.
  auto card = Regex::compile(kCardPattern, false);
  if (!card) return Error{"card regex: " + card.error().message};

  return ActRules{std::move(class_words), std::move(browsers), std::move(shapes),
                  std::move(card).value()};
}

Result<ActRules> ActRules::create(std::string_view document, std::string_view browsers_document) {
  ActRules rules = TRY(create(document));
  auto more = parse_browser_file(browsers_document);
  if (!more) {
    return Error{std::string(kInvalidBrowsersDocument) + ": " + more.error().message};
  }
  // Ids from the second document merge into the same set; an id listed in both collapses to one
  // entry.
  for (const std::string& id : *more) rules.browsers.insert(to_lower(id));
  return rules;
}

const ActRules& act_rules() {
  // A function-local static is initialised once, and concurrent first callers wait for it.
  static const ActRules kRules = [] {
    auto built = ActRules::create(act_rules_document(), linux_browsers_document());
    // Stopping here means no caller ever sees rules that were only partly built.
    if (!built) fatal(built.error().message);
    return std::move(built).value();
  }();
  return kRules;
}

bool is_browser(std::string_view bundle_id) {
  // Only whole ids match: "  Firefox " finds "firefox", but a longer id that merely begins with a
  // browser id does not.
  const std::string key = to_lower(trim_white_space(bundle_id));
  return act_rules().browsers.contains(key);
}

bool any_browser(std::string_view bundle_id, const std::vector<std::string>& other_ids) {
  if (is_browser(bundle_id)) return true;
  for (const std::string& id : other_ids) {
    if (is_browser(id)) return true;
  }
  return false;
}

namespace {

bool is_word_char(char32_t cp) {
  // Below 0x80 only ASCII letters and digits count, so an underscore or hyphen cuts a word. Above
  // it, the Alphabetic property or the Nd, Nl or No category decides.
  if (cp < 0x80) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
  }
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Calls `on_word` with each word of `text` in order, as views into `text`.
template <class OnWord>
void for_each_word(std::string_view text, OnWord&& on_word) {
  std::size_t start = 0;
  bool in_word = false;
  for (Utf8Char c : Utf8Chars(text)) {
    if (is_word_char(c.code_point)) {
      // `start` matters only while in_word; the word ends at the offset of the first non-word
      // character after it.
      if (!in_word) start = c.offset, in_word = true;
    } else if (in_word) {
      on_word(text.substr(start, c.offset - start));
      in_word = false;
    }
  }
  // A word that runs to the end of the text has no cutting character after it, so it is emitted
  // here.
  if (in_word) on_word(text.substr(start));
}

}  // namespace

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  for_each_word(text, [&](std::string_view word) { words.emplace_back(word); });
  return words;
}

bool text_has_class_word(std::string_view text) {
  // The text is lower-cased once; the views in `words` point into `lower`, which must outlive
  // them.
  const std::string lower = to_lower(text);
  std::vector<std::string_view> words;
  for_each_word(lower, [&](std::string_view word) { words.push_back(word); });
  if (words.empty()) return false;
  // Classes are tried in order, but any hit returns true, so the answer does not say which class
  // matched.
  for (const WordSet& set : act_rules().class_words) {
    for (std::string_view word : words) {
      if (set.contains(word)) return true;
    }
  }
  return false;
}

bool action_has_class_word(const ActRequest& request) {
  switch (request.action.verb) {
    case Verb::Press:
      // A press with no target has no title to check and never counts.
      return request.target.has_value() && text_has_class_word(request.target->title);
    case Verb::Focus:
    case Verb::SetValue:
      return false;
    case Verb::Menu: {
      // Menu items are joined by single spaces, so {"File", "Delete All"} yields the words file,
      // delete, all. A menu action with no path joins to an empty string, which has no words and
      // answers false.
      std::string joined;
      if (request.action.path) {
        const std::vector<std::string>& items = *request.action.path;
        for (std::size_t n = 0; n < items.size(); ++n) {
          if (n > 0) joined += ' ';
          joined += items[n];
        }
      }
      return text_has_class_word(joined);
    }
  }
  // Reached only for a verb value outside the four the switch names.
  return false;
}

}  // namespace velmora
