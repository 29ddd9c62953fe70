/*
 * Binds named flags to variables the caller owns, turns command-line words into their values and
 * prints usage text. The typed definers store the default in the variable and hand its text to
 * Define, which files a Flag in formal_. Parse copies the words into args_ and calls ParseOne
 * until that reports the end or an error. An accepted value goes through SetValue into the
 * variable, and the flag is then recorded in actual_, which points into formal_. Flags must be
 * defined before Parse, and their variables must outlive the set's use of them.
 */
#include "core/flags.h"

#include <charconv>
#include <cstdlib>

#include "core/text.h"
#include "core/timefmt.h"

namespace tv {
namespace {

const Error& ErrParse() {
  static const Error e("parse error");
  return e;
}

const Error& ErrRange() {
  static const Error e("value out of range");
  return e;
}

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return Fail(ErrParse());
}

// A decimal integer with an optional sign.
template <class T>
Result<T> ParseDecimal(std::string_view s) {
  std::string_view digits = s;
  // The sign comes off before the digit check, so a second one fails there: "+-5" leaves "-5", and
  // a lone "-" leaves nothing.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return Fail(ErrParse());
  for (char c : digits) {
    if (c < '0' || c > '9') return Fail(ErrParse());
  }
  // from_chars takes a leading '-' but not '+'.
  std::string_view text = s[0] == '+' ? digits : s;
  T v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Well-formed text that does not fit T gets its own error: "3000000000" is out of range for a
  // 32-bit int but fine for int64_t.
  if (ec == std::errc::result_out_of_range) return Fail(ErrRange());
  if (ec != std::errc() || end != text.data() + text.size()) return Fail(ErrParse());
  return v;
}

std::string ValueText(const std::variant<std::string*, bool*, int*, int64_t*, std::chrono::nanoseconds*>& t) {
  struct Visitor {
    std::string operator()(std::string* p) const { return *p; }
    std::string operator()(bool* p) const { return *p ? "true" : "false"; }
    std::string operator()(int* p) const { return std::to_string(*p); }
    std::string operator()(int64_t* p) const { return std::to_string(*p); }
    std::string operator()(std::chrono::nanoseconds* p) const { return FormatDuration(*p); }
  };
  return std::visit(Visitor{}, t);
}

}  // namespace

const Error& ErrHelp() {
  static const Error e("flag: help requested");
  return e;
}

std::string Flag::value() const { return ValueText(target_); }

// The type held by target_ picks the parser. The variable is written only once parsing has
// succeeded, except that a string takes any text, the empty one included.
Status Flag::SetValue(std::string_view text) const {
  struct Visitor {
    std::string_view text;
    Status operator()(std::string* p) const {
      *p = std::string(text);
      return Ok();
    }
    Status operator()(bool* p) const {
      TV_ASSIGN_OR_RETURN(*p, ParseBool(text));
      return Ok();
    }
    Status operator()(int* p) const {
      TV_ASSIGN_OR_RETURN(*p, ParseDecimal<int>(text));
      return Ok();
    }
    Status operator()(int64_t* p) const {
      TV_ASSIGN_OR_RETURN(*p, ParseDecimal<int64_t>(text));
      return Ok();
    }
    Status operator()(std::chrono::nanoseconds* p) const {
      auto d = ParseDuration(text);
      // Whatever error ParseDuration gave is replaced, so a duration flag never reports "value out
      // of range".
      if (!d) return Fail(ErrParse());
      *p = *d;
      return Ok();
    }
  };
  return std::visit(Visitor{text}, target_);
}

FlagSet::FlagSet(std::string name, ErrorHandling handling)
    : name_(std::move(name)), handling_(handling), exit_([](int status) { std::exit(status); }) {}

// Keeps the raw pointer in target_ and the default as text, since the variable itself will change.
void FlagSet::Define(Flag::Target target, std::string name, std::string def_value, std::string usage) {
  if (formal_.contains(name)) {
    std::string msg = name_.empty() ? "flag redefined: " + name : name_ + " flag redefined: " + name;
    std::fprintf(Output(), "%s\n", msg.c_str());
    std::abort();
  }
  Flag f;
  // Copied, not moved, because name is still needed as the map key below.
  f.name_ = name;
  f.usage_ = std::move(usage);
  f.def_value_ = std::move(def_value);
  f.target_ = target;
  formal_.emplace(std::move(name), std::move(f));
}

void FlagSet::String(std::string* p, std::string name, std::string def, std::string usage) {
  *p = def;
  Define(p, std::move(name), std::move(def), std::move(usage));
}

void FlagSet::Bool(bool* p, std::string name, bool def, std::string usage) {
  *p = def;
  Define(p, std::move(name), def ? "true" : "false", std::move(usage));
}

void FlagSet::Int(int* p, std::string name, int def, std::string usage) {
  *p = def;
  Define(p, std::move(name), std::to_string(def), std::move(usage));
}

void FlagSet::Int64(int64_t* p, std::string name, int64_t def, std::string usage) {
  *p = def;
  Define(p, std::move(name), std::to_string(def), std::move(usage));
}

void FlagSet::Duration(std::chrono::nanoseconds* p, std::string name, std::chrono::nanoseconds def, std::string usage) {
  *p = def;
  Define(p, std::move(name), FormatDuration(def), std::move(usage));
}

// The pointer stays good as long as the set does: formal_ is a std::map, whose entries do not
// move, and none are erased.
const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

Status FlagSet::Set(std::string_view name, std::string_view value) {
  auto it = formal_.find(name);
  if (it == formal_.end()) return Fail(fmt::format("no such flag -{}", name));
  TV_RETURN_IF_ERROR(it->second.SetValue(value));
  // Reached only after the value was accepted, so a failed Set does not make IsSet true.
  actual_[it->first] = &it->second;
  return Ok();
}

bool FlagSet::IsSet(std::string_view name) const { return actual_.find(name) != actual_.end(); }

void FlagSet::Visit(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, flag] : actual_) fn(*flag);
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, flag] : formal_) fn(flag);
}

// A custom function replaces the heading and the flag list alike; it has to call PrintDefaults
// itself to show the flags.
void FlagSet::Usage() const {
  if (usage_) {
    usage_();
    return;
  }
  if (name_.empty()) {
    std::fputs("Usage:\n", Output());
  } else {
    std::fprintf(Output(), "Usage of %s:\n", name_.c_str());
  }
  PrintDefaults();
}

void FlagSet::PrintDefaults() const {
  for (const auto& [name, flag] : formal_) {
    std::string line = "  -" + name;
    // A back-quoted word in the usage names the value; it stays in the text
    // without its quotes.
    std::string word;
    std::string usage = flag.usage_;
    size_t open = usage.find('`');
    // A lone back-quote leaves close at npos, so the text stays as written and the kind is used.
    size_t close = open == std::string::npos ? open : usage.find('`', open + 1);
    if (close != std::string::npos) {
      word = usage.substr(open + 1, close - open - 1);
      // The later quote goes first, so that open still points at its own. For "write to `file`
      // now", open is 9 and close 14, giving the word "file" and the text "write to file now".
      usage.erase(close, 1);
      usage.erase(open, 1);
    } else {
      struct Kind {
        std::string operator()(std::string*) const { return "string"; }
        std::string operator()(bool*) const { return ""; }
        std::string operator()(int*) const { return "int"; }
        std::string operator()(int64_t*) const { return "int"; }
        std::string operator()(std::chrono::nanoseconds*) const { return "duration"; }
      };
      word = std::visit(Kind{}, flag.target_);
    }
    // Added before the length test below: "  -v" has 4 characters and keeps its usage on the line,
    // while "  -n int" has 8 and does not.
    if (!word.empty()) line += " " + word;
    // Four spaces before the tab align for both 4- and 8-column tab stops.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) {
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line += c;
      }
    }
    const std::string& def = flag.def_value_;
    // Strings are tested apart because "0" or "false" is a real default for them; only the empty
    // string is left out.
    if (std::holds_alternative<std::string*>(flag.target_)) {
      if (!def.empty()) line += " (default " + Quote(def) + ")";
    } else {
      bool zero = def == "0" || def == "false" || def == "0s";
      if (!zero) line += " (default " + def + ")";
    }
    line += "\n";
    std::fputs(line.c_str(), Output());
  }
}

// Prints first and moves msg last, so the returned error carries the text the user saw.
Error FlagSet::Failf(std::string msg) {
  std::fprintf(Output(), "%s\n", msg.c_str());
  Usage();
  return Error(std::move(msg));
}

Result<bool> FlagSet::ParseOne() {
  if (args_.empty()) return false;
  // A copy, because the word is erased from args_ below while s and name are still in use.
  const std::string s = args_.front();
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the flags and is consumed
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(minuses);
  // Refuses "---x" and "-=5". The word is not yet erased, so it is still first in Args() after
  // this error.
  if (name.empty() || name[0] == '-' || name[0] == '=') return Fail(Failf("bad flag syntax: " + s));

  args_.erase(args_.begin());
  bool has_value = false;
  std::string value;
  // Splits at the first "=": "-n=a=b" gives n the value "a=b", and "-n=" gives an empty value that
  // still counts as given.
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    has_value = true;
  }

  auto it = formal_.find(name);
  // The help names are tried only after the lookup fails, which lets a set define its own "h" or
  // "help".
  if (it == formal_.end()) {
    if (name == "help" || name == "h") {
      Usage();
      return Fail(ErrHelp());
    }
    return Fail(Failf("flag provided but not defined: -" + name));
  }
  const Flag& flag = it->second;
  if (flag.is_bool()) {
    // A switch never takes the next word: in "-v false", v becomes true and "false" ends the flags
    // as a positional word.
    if (!has_value) value = "true";
    if (auto st = flag.SetValue(value); !st) {
      return Fail(Failf(fmt::format("invalid boolean value {} for -{}: {}", Quote(value), name, st.error().Message())));
    }
  } else {
    // The next word is taken whatever it looks like, so "-n -5" sets n to -5.
    if (!has_value && !args_.empty()) {
      value = args_.front();
      args_.erase(args_.begin());
      has_value = true;
    }
    if (!has_value) return Fail(Failf("flag needs an argument: -" + name));
    if (auto st = flag.SetValue(value); !st) {
      return Fail(Failf(fmt::format("invalid value {} for flag -{}: {}", Quote(value), name, st.error().Message())));
    }
  }
  // A repeated flag overwrites its variable and keeps one entry here, so the last value wins.
  actual_[it->first] = &flag;
  return true;
}

Status FlagSet::Parse(const std::vector<std::string>& args) {
  // Replaces the words of an earlier Parse, but actual_ is not cleared: flags set before still
  // count as set.
  args_ = args;
  while (true) {
    Result<bool> seen = ParseOne();
    if (seen && *seen) continue;
    if (seen) return Ok();
    // An exit function that returns falls through to the error below.
    if (handling_ == ErrorHandling::kExitOnError) exit_(Is(seen.error(), ErrHelp()) ? 0 : 2);
    return Fail(seen.error());
  }
}

}  // namespace tv
