// The tools' one way out and their one reading of --mode: an Outcome goes on
// or ends with its exit status, passed up unchanged by each step; D and M in
// either case are the modes, nothing else is.
#include <gtest/gtest.h>

#include <string>

#include "cli/cli.h"

namespace qelmarn {
namespace {

using cli::Outcome;

// A step that ends with status (or goes on for -1), and the steps after it
// that must not run once one ended.
Outcome Step(int status, int* ran) {
  ++*ran;
  return status < 0 ? Outcome() : Outcome::End(status);
}

Outcome ThreeSteps(int first, int second, int third, int* ran) {
  QELMARN_RETURN_IF_ENDED(Step(first, ran));
  QELMARN_RETURN_IF_ENDED(Step(second, ran));
  QELMARN_RETURN_IF_ENDED(Step(third, ran));
  return {};
}

TEST(CliOutcome, TheFirstStepThatEndsGivesTheStatusAndNothingAfterItRuns) {
  struct Case {
    int first, second, third;
    bool ended;
    int status, ran;
  } cases[] = {
      {-1, -1, -1, false, 0, 3},  // every step went on
      {2, -1, -1, true, 2, 1},    // bad usage at the first
      {-1, 1, 3, true, 1, 2},     // a failure at the second, the third not run
      {-1, -1, 3, true, 3, 3},
      {-1, 0, 1, true, 0, 2},     // an end with 0 (--help) is an end all the same
      {-1, 143, -1, true, 143, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + " " + std::to_string(c.second) + " " + std::to_string(c.third));
    int ran = 0;
    Outcome out = ThreeSteps(c.first, c.second, c.third, &ran);
    EXPECT_EQ(out.ended(), c.ended);
    EXPECT_EQ(out.status(), c.status);
    EXPECT_EQ(ran, c.ran);
  }
  EXPECT_EQ(cli::Terminated(15).status(), 143);
  EXPECT_FALSE(Outcome().ended());
  EXPECT_EQ(Outcome().status(), 0);
}

TEST(CliOutcome, TheModeIsDOrMInEitherCase) {
  struct Case {
    const char* text;
    bool ok, network;
  } cases[] = {
      {"D", true, false}, {"d", true, false}, {"M", true, true},  {"m", true, true},
      {"", false, false}, {"X", false, false}, {"DM", false, false}, {"D ", false, false},
      {" M", false, false}, {"single", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("'") + c.text + "'");
    bool network = !c.network;  // left alone on a bad value
    const bool was = network;
    EXPECT_EQ(cli::ParseMode(c.text, &network), c.ok);
    EXPECT_EQ(network, c.ok ? c.network : was);
  }
}

}  // namespace
}  // namespace qelmarn
