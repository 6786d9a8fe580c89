// The tools' command-line scanner (see options.h).
#include "cli/options.h"

namespace qelmarn::cli {

bool OptionScanner::Next() {
  if (outcome_.ended()) return false;
  if (hasInline_) {
    outcome_ = BadUsage(cmd_, arg_ + " takes no value");
    return false;
  }
  for (;;) {
    if (++i_ >= argc_) return false;
    std::string_view a = argv_[i_];
    if (!optionsEnded_ && a == "--") {
      optionsEnded_ = true;
      continue;
    }
    operand_ = optionsEnded_ || a.size() < 2 || a[0] != '-';
    if (operand_) {
      arg_ = a;
      return true;
    }
    if (size_t eq = a.find('='); a.substr(0, 2) == "--" && eq != std::string_view::npos) {
      arg_ = a.substr(0, eq);
      hasInline_ = true;
      // "--help=x" is still the help's option, given a value it takes not.
      if (IsInfoOption(arg_)) {
        outcome_ = BadUsage(cmd_, arg_ + " takes no value");
        return false;
      }
      return true;
    }
    arg_ = a;
    outcome_ = InfoOption(cmd_, a);
    return !outcome_.ended();
  }
}

const char* OptionScanner::Value() {
  if (hasInline_) {
    hasInline_ = false;
    // The value stays alive in argv: it starts after the '='.
    return argv_[i_] + arg_.size() + 1;
  }
  if (i_ + 1 >= argc_) return nullptr;
  return argv_[++i_];
}

cli::Outcome OptionScanner::Unknown() const { return BadUsage(cmd_, "unknown option " + arg_); }

}  // namespace qelmarn::cli
