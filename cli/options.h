// The command line of a tool, read the way GNU tools read theirs:
//
//   --name value  and  --name=value   the same option with its value
//   --                                ends the options: every argument after
//                                     it is an operand, even one that starts
//                                     with '-'
//   -                                 an operand (standard input or output
//                                     where a tool takes it)
//   --help, -h, --version             answered at once (cli.h)
//
// A tool walks its arguments with Next() and takes an option's value with
// Value(). Next() is false at the end of the arguments and where the run
// ends: after an info option, or when an option that takes no value was
// given one ("--counts=1", bad usage). Outcome() then tells which:
//
//   cli::OptionScanner scan(kDump, argc, argv);
//   while (scan.Next()) {
//     std::string_view a = scan.Arg();
//     if (scan.IsOperand()) {
//       fileblock = scan.Operand();
//     } else if (a == "--key") {
//       const char* v = scan.Value();
//       if (!v || !ParseKey(v)) return cli::BadUsage(kDump, "--key needs a whole number");
//     } else {
//       return scan.Unknown();
//     }
//   }
//   QELMARN_RETURN_IF_ENDED(scan.Outcome());
#pragma once

#include <string>
#include <string_view>

#include "cli/cli.h"

namespace qelmarn::cli {

class OptionScanner {
 public:
  OptionScanner(const Command& cmd, int argc, char** argv) : cmd_(cmd), argc_(argc), argv_(argv) {}

  // Moves to the next argument; false when there is none left or the run
  // has ended (see Outcome()).
  bool Next();
  // The option's name ("--key", also for "--key=2"), or the operand.
  std::string_view Arg() const { return arg_; }
  bool IsOperand() const { return operand_; }
  // The operand as the argument vector holds it (alive as long as argv).
  const char* Operand() const { return argv_[i_]; }
  // The option's value: the text after '=', else the next argument; null
  // when there is none (bad usage, which the tool words).
  const char* Value();
  // "unknown option --x": bad usage.
  cli::Outcome Unknown() const;
  // Once Next() was false: the run ends (an info option answered, or bad
  // usage told), or goes on.
  cli::Outcome Outcome() const { return outcome_; }

 private:
  const Command& cmd_;
  int argc_;
  char** argv_;
  int i_ = 0;
  bool optionsEnded_ = false;
  bool operand_ = false;
  std::string arg_;
  bool hasInline_ = false;  // "--name=value" whose value was not taken
  cli::Outcome outcome_;
};

}  // namespace qelmarn::cli
