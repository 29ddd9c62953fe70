// Command-line flags.
//
// A FlagSet holds named flags bound to variables and parses an argument list:
// a flag is written with one or two leading dashes ("-n", "--n"); its value
// follows as the next word or after "=" ("-n 5", "-n=5"); a switch (Bool)
// takes no value, or an explicit one after "=" ("-v", "-v=false"). Parsing
// stops at the first word that is not a flag, at a lone "-" (which stays a
// positional word) or after "--" (which is consumed); the remaining words are
// Args().
//
// "-h", "-help", "--h" and "--help", unless defined as flags, run the usage
// function and end parsing with ErrHelp(). A rejected flag writes its message
// and the usage to Output(). In kExitOnError mode the set then ends the
// process: status 0 for help, 2 for errors.

#ifndef TOLVENAR_CORE_FLAGS_H_
#define TOLVENAR_CORE_FLAGS_H_

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"

namespace tv {

// What Parse does when a flag is rejected or help is asked for.
enum class ErrorHandling {
  kContinue,     // Parse returns the error (ErrHelp() for help).
  kExitOnError,  // the exit function runs with 0 for help, 2 otherwise.
};

// "flag: help requested": what Parse returns when a help flag was met.
const Error& ErrHelp();

// One defined flag, as Lookup and Visit show it.
class Flag {
 public:
  const std::string& name() const { return name_; }
  const std::string& usage() const { return usage_; }
  // The default as text: "0", "false", "1m30s", or the string itself.
  const std::string& def_value() const { return def_value_; }
  // The current value as text, in the same form.
  std::string value() const;
  // True for a switch (a Bool flag), which takes no value word.
  bool is_bool() const { return std::holds_alternative<bool*>(target_); }

 private:
  friend class FlagSet;
  using Target = std::variant<std::string*, bool*, int*, int64_t*, std::chrono::nanoseconds*>;

  // Parses `text` into the bound variable; on failure the variable keeps its
  // value and the error is "parse error" or "value out of range".
  Status SetValue(std::string_view text) const;

  std::string name_;
  std::string usage_;
  std::string def_value_;
  Target target_;
};

class FlagSet {
 public:
  // `name` appears in the default usage ("Usage of <name>:").
  FlagSet(std::string name, ErrorHandling handling);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Define a flag bound to *p, which is set to `def` at once. Names are
  // unique within a set: defining one twice is a programming error that
  // prints "<set> flag redefined: <name>" and aborts.
  void String(std::string* p, std::string name, std::string def, std::string usage);
  void Bool(bool* p, std::string name, bool def, std::string usage);
  // Decimal, with an optional sign.
  void Int(int* p, std::string name, int def, std::string usage);
  void Int64(int64_t* p, std::string name, int64_t def, std::string usage);
  // Numbers with units: "90s", "1h30m", "250ms".
  void Duration(std::chrono::nanoseconds* p, std::string name, std::chrono::nanoseconds def, std::string usage);

  // Parses `args` (the words after the command name); see the file comment.
  Status Parse(const std::vector<std::string>& args);

  // The words left after the flags, and their number.
  const std::vector<std::string>& Args() const { return args_; }
  size_t NArg() const { return args_.size(); }

  // The flag of that name, or nullptr.
  const Flag* Lookup(std::string_view name) const;
  // Sets a flag as if given on the command line (it then counts as set).
  // Errors: "no such flag -<name>" or the value's parse error.
  Status Set(std::string_view name, std::string_view value);
  // True when the flag was given in Parse or through Set.
  bool IsSet(std::string_view name) const;
  // The flags that were set (VisitAll: all flags), in name order.
  void Visit(const std::function<void(const Flag&)>& fn) const;
  void VisitAll(const std::function<void(const Flag&)>& fn) const;

  // Where messages, usage and defaults are written; standard error when
  // null (the default).
  void SetOutput(FILE* out) { output_ = out; }
  FILE* Output() const { return output_ != nullptr ? output_ : stderr; }

  // Replaces the usage function, which Parse runs on help and on errors. The
  // default writes "Usage of <name>:\n" ("Usage:\n" without a name) and then
  // PrintDefaults().
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  void Usage() const;

  // Replaces the function that ends the process in kExitOnError mode
  // (std::exit by default). Should it return, Parse returns the error.
  void SetExit(std::function<void(int)> exit_fn) { exit_ = std::move(exit_fn); }

  // Lists every flag in name order, two lines each:
  //   "  -name word\n    \tusage (default ...)\n"
  // `word` is the back-quoted word of the usage text (written there without
  // its quotes), else the kind: "string", "int", "duration"; a switch has
  // none, and a one-letter switch keeps its usage on its line after a tab.
  // Defaults are shown when not the zero value, strings in %q form.
  void PrintDefaults() const;

 private:
  void Define(Flag::Target target, std::string name, std::string def_value, std::string usage);
  // Parses the word at args_[0]; false when flags end (with an error when
  // the word was rejected).
  Result<bool> ParseOne();
  // Writes the message and the usage and returns the message as an error.
  Error Failf(std::string msg);

  std::string name_;
  ErrorHandling handling_;
  std::map<std::string, Flag, std::less<>> formal_;
  std::map<std::string, const Flag*, std::less<>> actual_;
  std::vector<std::string> args_;
  FILE* output_ = nullptr;
  std::function<void()> usage_;
  std::function<void(int)> exit_;
};

}  // namespace tv

#endif  // TOLVENAR_CORE_FLAGS_H_
