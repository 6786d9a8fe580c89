// The build without the test libraries, and what `make install` and `make
// uninstall` do with it: a fresh build directory configured without
// GoogleTest and Google Benchmark, installed into a temporary DESTDIR, every
// program run from there, every manual page read with man -l, then removed
// again.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/e2e_program.h"
#include "tests/support/tempdir.h"
#include "tests/support/tmux_session.h"

namespace qelmarn::testing {
namespace {

const char* const kPrograms[] = {"qelmarn",        "qelmarn-dump",    "qelmarn-report", "qelmarn-check",
                                 "qelmarn-mkdb",   "qelmarn-station", "qelmarn-web"};

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Runs a shell command line; its standard output (standard error only as
// the line redirects it).
std::string Shell(const std::string& line, int* code) {
  int status = 0;
  std::string out = RunCommand({"/bin/sh", "-c", line}, &status);
  *code = ExitCodeOf(status);
  return out;
}

// The long options a --help text names.
std::set<std::string> OptionsOf(const std::string& help) {
  std::set<std::string> options;
  static const std::regex kOption("(^|[\\s\\[])(--[a-z][a-z0-9-]*)");
  for (std::sregex_iterator it(help.begin(), help.end(), kOption), end; it != end; ++it) options.insert((*it)[2]);
  return options;
}

TEST(Install, WithoutTestLibrariesThenInstallAndUninstall) {
#ifdef QELMARN_SANITIZED_BUILD
  GTEST_SKIP() << "a build of its own; the normal test run covers it";
#endif
  TempDir dir;
  const std::string build = dir.File("build"), dest = dir.File("dest");
  // A make of its own, not a part of one that may run the tests.
  const std::string make = "env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make --no-print-directory -C " +
                           ShellQuote(QELMARN_SOURCE_DIR) +
                           " BUILD=" + ShellQuote(build) + " DESTDIR=" + ShellQuote(dest) + " PREFIX=/usr";
  int code = -1;
  std::string log = Shell(make + " JOBS=6 CMAKE_ARGS='-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON "
                                 "-DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON' install 2>&1",
                          &code);
  ASSERT_EQ(code, 0) << log;
  // The build went on without them and said so once each.
  EXPECT_EQ(Count(log, "GoogleTest not found"), 1u) << log;
  EXPECT_EQ(Count(log, "Google Benchmark not found"), 1u) << log;
  EXPECT_FALSE(std::filesystem::exists(build + "/tests/dump_test"));
  EXPECT_EQ(log.find("warning:"), std::string::npos) << log;

  for (const std::string name : kPrograms) {
    SCOPED_TRACE(name);
    const std::string program = dest + "/usr/bin/" + name, page = dest + "/usr/share/man/man1/" + name + ".1";
    struct stat st {};
    ASSERT_EQ(stat(program.c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR);
    ASSERT_TRUE(std::filesystem::exists(page));
    EXPECT_NE(ReadFile(page).find("\"Qelmarn " QELMARN_VERSION "\""), std::string::npos) << "the page's version";

    std::string text = Shell("LC_ALL=C MANWIDTH=80 man --warnings -l " + ShellQuote(page) + " 2>" +
                                 ShellQuote(dir.File("man.err")),
                             &code);
    EXPECT_EQ(code, 0) << text;
    EXPECT_EQ(ReadFile(dir.File("man.err")), "") << "warnings of man";
    EXPECT_NE(text.find("NAME"), std::string::npos) << text;
    EXPECT_TRUE(std::regex_search(text, std::regex("NAME\\s+" + name + "\\s+-\\s"))) << text;
    EXPECT_NE(text.find("EXIT STATUS"), std::string::npos) << text;

    if (name == "qelmarn") {
      // The program's own usage text, and the page naming its options.
      std::string usage = Shell(ShellQuote(program) + " /? 2>&1", &code);
      EXPECT_EQ(code, 0) << usage;
      EXPECT_NE(usage.find("/D"), std::string::npos) << usage;
      for (const char* option : {"/D", "/M", "/?"}) EXPECT_NE(text.find(option), std::string::npos) << option;
      continue;
    }
    std::string version = Shell(ShellQuote(program) + " --version", &code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(version, name + " (Qelmarn) " QELMARN_VERSION "\n");
    std::string help = Shell(ShellQuote(program) + " --help", &code);
    EXPECT_EQ(code, 0);
    std::set<std::string> options = OptionsOf(help);
    EXPECT_FALSE(options.empty()) << help;
    for (const std::string& option : options) {
      EXPECT_TRUE(std::regex_search(text, std::regex("(^|[\\s\\[])" + option + "($|[\\s\\],])")))
          << option << " of --help is not in the manual page";
    }
  }

  // Beside the programs and pages: the completions, the web service's unit
  // naming the installed program, and its settings in /etc for the prefix /usr.
  for (const std::string name : kPrograms) {
    EXPECT_TRUE(std::filesystem::exists(dest + "/usr/share/bash-completion/completions/" + name)) << name;
  }
  EXPECT_NE(ReadFile(dest + "/usr/lib/systemd/system/qelmarn-web.service").find("ExecStart=/usr/bin/qelmarn-web "),
            std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(dest + "/etc/default/qelmarn-web"));

  log = Shell(make + " uninstall 2>&1", &code);
  EXPECT_EQ(code, 0) << log;
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dest))
    if (!e.is_directory()) left.push_back(e.path().string());
  EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
}

}  // namespace
}  // namespace qelmarn::testing
