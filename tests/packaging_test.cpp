// What a sysop installs: the Debian packages built from a copy of the tree
// (their files, their maintainer scripts that start nothing, lintian), the
// web service's unit (systemd-analyze verify, and its command line run as
// the service manager would), and the bash completion of every program.
// Each part is skipped where its tools are missing.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/tempdir.h"
#include "tests/support/tmux_session.h"
#include "tests/support/web_support.h"

namespace qelmarn::testing {
namespace {

// Goes through /bin/sh so that callers can use pipes, redirections and variable assignments in one
// string. For a pipeline the shell reports the status of the last command only, so *code says
// nothing direct about the earlier ones. code must point to a real int, as it is written on each
// call.
std::string Shell(const std::string& line, int* code) {
  int status = 0;
  std::string out = RunCommand({"/bin/sh", "-c", line}, &status);
  *code = ExitCodeOf(status);
  return out;
}

// "command -v" is built into the shell, so this has to go through Shell rather than be run as a
// program of its own. Only the exit code counts; the path it prints is thrown away.
bool Have(const std::string& program) {
  int code = -1;
  Shell("command -v " + ShellQuote(program) + " >/dev/null", &code);
  return code == 0;
}

// A file that cannot be opened reads as an empty string, just like an empty file. Callers that
// need the file must check for that, as the Service fixture does with its assertions.
std::string ReadAllOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Newlines are dropped, and one at the very end adds no empty line: "a\n\nb\n" gives "a", "" and
// "b". Empty text gives no lines at all.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The files (not folders) of a .deb, without the leading ".".
std::set<std::string> FilesOf(const std::string& deb) {
  int code = -1;
  // The code checked below is tar's, the last command of the pipe.
  std::string list = Shell("dpkg-deb --fsys-tarfile " + ShellQuote(deb) + " | tar -t", &code);
  EXPECT_EQ(code, 0) << list;
  std::set<std::string> files;
  for (const std::string& line : Lines(list)) {
    // tar lists folders with a trailing slash, which is how they are told from files. The test for
    // an empty line must come first, since back() needs at least one character.
    if (line.empty() || line.back() == '/') continue;
    // "./usr/bin/qelmarn" becomes "/usr/bin/qelmarn", the form ExpectedFiles uses.
    files.insert(line.substr(line[0] == '.' ? 1 : 0));
  }
  return files;
}

// Each name here and in the testkit list stands for three installed files: the program, its man
// page and its completion. The packages are compared with the exact sets made from these lists, so
// a program added to a package must be added here too.
const std::vector<std::string> kUserPrograms = {"qelmarn", "qelmarn-check", "qelmarn-dump", "qelmarn-report",
                                                "qelmarn-web"};
const std::vector<std::string> kTestkitPrograms = {"qelmarn-mkdb", "qelmarn-station"};

// Two documentation files for the package plus three for each program: 2 + 5 * 3 = 17 for the user
// package, to which the test adds the unit and its settings, and 2 + 2 * 3 = 8 for the testkit.
std::set<std::string> ExpectedFiles(const std::string& package, const std::vector<std::string>& programs) {
  std::set<std::string> files = {"/usr/share/doc/" + package + "/copyright",
                                 "/usr/share/doc/" + package + "/changelog.gz"};
  for (const std::string& p : programs) {
    files.insert("/usr/bin/" + p);
    files.insert("/usr/share/man/man1/" + p + ".1.gz");
    files.insert("/usr/share/bash-completion/completions/" + p);
  }
  return files;
}

TEST(Package, TwoPackagesBuiltFromACopyOfTheTreeWithTheirFilesAndNoLintianError) {
#ifdef QELMARN_SANITIZED_BUILD
  GTEST_SKIP() << "a build of its own; the normal test run covers it";
#endif
  for (const char* tool : {"dpkg-buildpackage", "dh", "lintian", "dpkg-deb"}) {
    if (!Have(tool)) GTEST_SKIP() << tool << " is not installed (make test installs it)";
  }
  TempDir dir;
  // dpkg-buildpackage writes its results into the parent of the source folder. With the copy one
  // level down, the packages and the .changes file land in the temporary folder itself.
  const std::string src = dir.File("src");
  int code = -1;
  // The copy: the tree without its build folders and its history.
  std::string log = Shell("mkdir -p " + ShellQuote(src) + " && tar -C " + ShellQuote(QELMARN_SOURCE_DIR) +
                              " --exclude='./build*' --exclude=./.git -cf - . | tar -C " + ShellQuote(src) +
                              " -xf - 2>&1",
                          &code);
  ASSERT_EQ(code, 0) << log;
  // The test may itself be run by make, and the make variables it would hand down could upset the
  // make inside the package build, so they are unset. "nocheck" asks the build not to run the test
  // suite, and -us -uc leave the results unsigned, so no key is needed.
  log = Shell("cd " + ShellQuote(src) +
                  " && env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL DEB_BUILD_OPTIONS='parallel=6 nocheck' "
                  "dpkg-buildpackage -us -uc -b 2>&1",
              &code);
  ASSERT_EQ(code, 0) << log;

  std::string arch = Shell("dpkg --print-architecture", &code);
  // Cuts the newline dpkg prints: in "amd64\n" the last other character is at 4, so everything
  // from 5 on goes. If there were only newlines, npos + 1 wraps to 0 and the string ends up empty.
  arch.erase(arch.find_last_not_of('\n') + 1);
  const std::string debPath = dir.File("qelmarn_" QELMARN_VERSION "_" + arch + ".deb");
  const std::string testkitPath = dir.File("qelmarn-testkit_" QELMARN_VERSION "_" + arch + ".deb");
  ASSERT_TRUE(std::filesystem::exists(debPath)) << log;
  ASSERT_TRUE(std::filesystem::exists(testkitPath)) << log;

  std::set<std::string> expected = ExpectedFiles("qelmarn", kUserPrograms);
  expected.insert("/lib/systemd/system/qelmarn-web.service");
  expected.insert("/etc/default/qelmarn-web");
  // Whole sets are compared, so a file too many fails as surely as a missing one.
  EXPECT_EQ(FilesOf(debPath), expected);
  EXPECT_EQ(FilesOf(testkitPath), ExpectedFiles("qelmarn-testkit", kTestkitPrograms));

  // The settings are a conffile; the maintainer scripts start nothing and
  // enable the unit only where the sysop had enabled it before (an upgrade).
  const std::string control = dir.File("control");
  Shell("dpkg-deb -e " + ShellQuote(debPath) + " " + ShellQuote(control), &code);
  ASSERT_EQ(code, 0);
  EXPECT_EQ(ReadAllOf(control + "/conffiles"), "/etc/default/qelmarn-web\n");
  // A package need not have all four scripts. A missing one reads as empty text and passes the
  // checks below.
  for (const char* script : {"preinst", "postinst", "prerm", "postrm"}) {
    SCOPED_TRACE(script);
    const std::string text = ReadAllOf(control + "/" + script);
    // "[^\n]*" keeps the command and its verb on one line, so a verb further down the script does
    // not count. "deb-systemd-helper enable" is not matched, as that helper is not among the
    // commands listed; it is judged separately below.
    static const std::regex kStarts(
        "(deb-systemd-invoke|systemctl|invoke-rc\\.d)[^\n]*\\b(start|restart|try-restart|reload-or-restart|"
        "enable)\\b");
    EXPECT_FALSE(std::regex_search(text, kStarts)) << text;
    // Looks backwards from the first "enable" for both guards. "was-enabled" alone is not enough,
    // because the helper also answers yes for a unit it has no record of; "debian-installed" is
    // what rules out a first install. Only the order in the text is checked, not the nesting of
    // the shell conditions.
    const size_t enable = text.find("deb-systemd-helper enable");
    if (enable != std::string::npos) {
      const size_t before = text.rfind("was-enabled", enable);
      EXPECT_NE(before, std::string::npos) << text;
      EXPECT_NE(text.rfind("debian-installed", enable), std::string::npos) << "enabled on a first install:\n"
                                                                            << text;
    }
  }

  // The .changes file names the packages of the build, so one lintian run covers both.
  std::string lint = Shell("lintian " + ShellQuote(dir.File("qelmarn_" QELMARN_VERSION "_" + arch + ".changes")) +
                               " 2>&1",
                           &code);
  EXPECT_EQ(code, 0) << lint;
  for (const std::string& line : Lines(lint)) EXPECT_NE(line.rfind("E: ", 0), 0u) << line;

  // The build left the tree it was copied from as it was.
  for (const char* left : {"debian/.debhelper", "debian/qelmarn", "debian/tmp", "debian/files", "obj-x86_64-linux-gnu"}) {
    EXPECT_FALSE(std::filesystem::exists(std::string(QELMARN_SOURCE_DIR) + "/" + left)) << left;
  }
}

// ---- the service ------------------------------------------------------------

class Service : public ::testing::Test {
 protected:
  // Installs into a staging folder through DESTDIR, so no root rights are needed and the machine
  // stays untouched. It runs anew for each test, and a skip or failed assertion here keeps the
  // test body from running.
  void SetUp() override {
#ifdef QELMARN_SANITIZED_BUILD
    GTEST_SKIP() << "the normal test run covers it";
#endif
    dest_ = dir_.File("dest");
    int code = -1;
    std::string log = Shell("DESTDIR=" + ShellQuote(dest_) + " cmake --install " + ShellQuote(QELMARN_BUILD_DIR) +
                                " --prefix /usr --component qelmarn 2>&1",
                            &code);
    ASSERT_EQ(code, 0) << log;
    // The install puts the unit under /usr/lib, whereas the package test expects it under /lib.
    unit_ = ReadAllOf(dest_ + "/usr/lib/systemd/system/qelmarn-web.service");
    ASSERT_FALSE(unit_.empty()) << log;
    settings_ = ReadAllOf(dest_ + "/etc/default/qelmarn-web");
    ASSERT_FALSE(settings_.empty()) << log;
  }

  // The value of "NAME=" in the unit's [Service] lines (the first one).
  std::string Setting(const std::string& name) const {
    for (const std::string& line : Lines(unit_)) {
      // The "=" is part of what is compared, so a longer name with the same beginning does not
      // match, and neither does a commented line, which begins with "#". "DynamicUser=yes" gives
      // "yes"; an absent setting and an empty one both give "".
      if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1);
    }
    return "";
  }

  TempDir dir_;
  std::string dest_, unit_, settings_;
};

TEST_F(Service, TheUnitRunsHardenedAsItsOwnUserReadingItsSettingsAndSystemdAnalyzeAcceptsIt) {
  EXPECT_EQ(Setting("DynamicUser"), "yes");
  EXPECT_EQ(Setting("ProtectSystem"), "strict");
  EXPECT_EQ(Setting("NoNewPrivileges"), "yes");
  EXPECT_EQ(Setting("PrivateTmp"), "yes");
  EXPECT_EQ(Setting("ProtectHome"), "yes");
  EXPECT_EQ(Setting("ReadWritePaths"), "") << "the folder is writable only where network mode needs it";
  EXPECT_EQ(Setting("EnvironmentFile"), "/etc/default/qelmarn-web");
  EXPECT_EQ(Setting("ExecStart").rfind("/usr/bin/qelmarn-web ", 0), 0u);
  EXPECT_NE(std::find(Lines(settings_).begin(), Lines(settings_).end(), "QELMARN_WEB_MODE=D"),
            Lines(settings_).end())
      << "single-user mode by default";
  // Searches the whole text, comments included. Together with the empty Setting above, it asks for
  // the name to be mentioned without a value being in force.
  EXPECT_NE(unit_.find("ReadWritePaths="), std::string::npos) << "the comment on what network mode needs";

  // The checks of the text need no systemd, so the skip comes only after them.
  if (!Have("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  // The unit as installed, with its program where this install put it; its
  // Documentation= page found among the tree's pages.
  const std::string unitPath = dir_.File("qelmarn-web.service");
  {
    // systemd-analyze complains when the program of ExecStart does not exist, and on a test
    // machine it is only in the staging folder.
    std::string text = std::regex_replace(unit_, std::regex("/usr/bin/qelmarn-web"), dest_ + "/usr/bin/qelmarn-web");
    // The unnamed stream is closed at the end of the statement, so the file is complete before it
    // is verified.
    std::ofstream(unitPath) << text;
  }
  std::filesystem::create_directories(dir_.File("man/man1"));
  std::filesystem::copy_file(std::string(QELMARN_SOURCE_DIR) + "/man/qelmarn-web.1", dir_.File("man/man1/qelmarn-web.1"));
  int code = -1;
  std::string out = Shell("MANPATH=" + ShellQuote(dir_.File("man")) + " systemd-analyze verify " +
                              ShellQuote(unitPath) + " 2>&1",
                          &code);
  EXPECT_EQ(code, 0) << out;
  // Warnings can leave the exit code at 0, so the output must be empty as well.
  EXPECT_EQ(out, "");
}

// The unit's command line, its variables taken from the settings file as the
// service manager takes them, serves the fileblock the settings name and
// logs each request on standard output (the journal).
TEST_F(Service, TheUnitsCommandLineServesTheFileBlockOfTheSettings) {
  const std::string fb = dir_.File("allfiles");
  ToolRun made = RunToEnd({std::string(QELMARN_BUILD_DIR) + "/qelmarn-mkdb", "--random", "6", fb});
  ASSERT_EQ(made.exit, 0) << made.err;
  std::map<std::string, std::string> env;
  for (const std::string& line : Lines(settings_)) {
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    ASSERT_NE(eq, std::string::npos) << line;
    // Splits at the first "=", so a value may hold further ones. The rest is taken as written,
    // with no quotes removed.
    env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  // Must come before the two assignments below: those would create a missing entry and so hide
  // that the settings file lacks it.
  ASSERT_EQ(env.count("QELMARN_WEB_FILEBLOCK"), 1u);
  ASSERT_EQ(env.count("QELMARN_WEB_LISTEN"), 1u);
  env["QELMARN_WEB_FILEBLOCK"] = fb;
  // Port 0 lets the system choose a free port; the real one is read from the program's first line.
  env["QELMARN_WEB_LISTEN"] = "127.0.0.1:0";
  std::vector<std::string> argv;
  std::istringstream words(Setting("ExecStart"));
  for (std::string word; words >> word;) {
    static const std::regex kVariable("\\$\\{([A-Z_]+)\\}");
    std::smatch m;
    // Only a word that is a variable as a whole is replaced, and its value stays one argument even
    // if it holds spaces, as systemd treats "${NAME}" standing alone.
    if (std::regex_match(word, m, kVariable)) {
      ASSERT_EQ(env.count(m[1].str()), 1u) << m[1].str() << " is not in the settings";
      word = env[m[1].str()];
    }
    argv.push_back(word);
  }
  ASSERT_FALSE(argv.empty());
  // Runs the program just installed rather than one the machine may have in /usr/bin.
  argv[0] = dest_ + argv[0];
  ChildProcess web(argv);
  const std::string line = web.ReadLine(60000);
  const std::string prefix = "listening on http://127.0.0.1:";
  ASSERT_EQ(line.rfind(prefix, 0), 0u) << web.Output();
  HttpResponse status = HttpGet(std::atoi(line.c_str() + prefix.size()), "/api/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_NE(status.body.find("\"mode\":\"single-user\""), std::string::npos) << status.body;
  // The log line may come after the client already has its answer, so lines are read until it
  // turns up or the time is over.
  EXPECT_TRUE(WaitUntil([&] { return web.ReadLine(100).find("\"GET /api/status HTTP/1.1\" 200") != std::string::npos; },
                        10000))
      << web.Output();
  kill(web.pid(), SIGTERM);
  EXPECT_EQ(web.Finish(60000), 0);
}

// ---- bash completion -----------------------------------------------------------

// The completions bash offers for the words of a command line (the last one
// being completed), with the build's programs first on PATH.
std::vector<std::string> Complete(const std::string& cwd, const std::vector<std::string>& words) {
  std::string quoted;
  for (const std::string& w : words) {
    quoted += ' ';
    quoted += ShellQuote(w);
  }
  const std::string script = std::string(QELMARN_SOURCE_DIR) + "/packaging/qelmarn.bash-completion";
  // The outer shell passes the single-quoted script on untouched; in it $0 is the completion file
  // and $1 onwards are the words. "complete -p" prints the binding, from which the function's name
  // is cut, and the function is called as bash does: command, current word, previous word. For
  // "qelmarn-dump", "--mode", "" COMP_CWORD is 2 and the previous word "--mode". At least two
  // words are needed, and a program without a binding exits with 3.
  const std::string line =
      "cd " + ShellQuote(cwd) + " && PATH=" + ShellQuote(QELMARN_BUILD_DIR) + ":$PATH bash --norc --noprofile -c '"
      "source \"$0\"; COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); COMP_LINE=\"$*\"; COMP_POINT=${#COMP_LINE}; "
      "binding=$(complete -p \"$1\") || exit 3; fn=${binding#*-F }; fn=${fn%% *}; "
      "\"$fn\" \"$1\" \"${@: -1}\" \"${COMP_WORDS[COMP_CWORD-1]}\"; printf \"%s\\n\" \"${COMPREPLY[@]}\"' " +
      ShellQuote(script) + quoted;
  int code = -1;
  std::string out = Shell(line, &code);
  EXPECT_EQ(code, 0) << out;
  std::vector<std::string> got;
  // With no completions printf still prints one newline, so empty lines are dropped to give an
  // empty list.
  for (const std::string& l : Lines(out))
    if (!l.empty()) got.push_back(l);
  // Sorted because the result is compared as a whole; the lists expected in kCases must therefore
  // be in byte order too.
  std::sort(got.begin(), got.end());
  return got;
}

TEST(BashCompletion, EveryProgramIsCompletedWithItsOptionsValuesAndFileBlocks) {
  TempDir dir;
  std::filesystem::create_directories(dir.File("bbs/files"));
  ToolRun made = RunToEnd({std::string(QELMARN_BUILD_DIR) + "/qelmarn-mkdb", "--random", "3", dir.File("bbs/files/allfiles")});
  ASSERT_EQ(made.exit, 0) << made.err;
  // Two decoys beside the real fileblock: neither may be offered as a fileblock, yet notes.txt
  // must be offered where an option takes any file, as --access-log does.
  std::ofstream(dir.File("bbs/files/notes.txt")) << "not a fileblock\n";
  std::ofstream(dir.File("bbs/files/old.IX")) << "an index without its data file\n";

  int code = -1;
  for (const char* name : {"qelmarn", "qelmarn-dump", "qelmarn-report", "qelmarn-check", "qelmarn-web",
                                  "qelmarn-mkdb", "qelmarn-station"}) {
    std::string binding = Shell("bash --norc --noprofile -c 'source \"$0\"; complete -p \"$1\"' " +
                                 ShellQuote(std::string(QELMARN_SOURCE_DIR) + "/packaging/qelmarn.bash-completion") +
                                 " " + std::string(name),
                             &code);
    EXPECT_EQ(code, 0) << name;
    EXPECT_EQ(binding, std::string("complete -F _qelmarn_complete ") + name + "\n");
  }

  using Words = std::vector<std::string>;
  struct Case {
    Words words;
    Words offered;
  };
  const std::vector<Case> kCases = {
      {{"qelmarn", "/"}, {"/?", "/D", "/M"}},
      {{"qelmarn-dump", "--mo"}, {"--mode"}},
      {{"qelmarn-dump", "--mode", ""}, {"D", "M"}},
      {{"qelmarn-dump", "--key", ""}, {}},
      {{"qelmarn-report", "--format", ""}, {"json", "text"}},
      {{"qelmarn-check", "--k"}, {"--keys-of-allfiles"}},
      {{"qelmarn-web", "--access-log", "bbs/files/n"}, {"bbs/files/notes.txt"}},
      {{"qelmarn-mkdb", "--dia", ""}, {"clean", "fresh"}},
      {{"qelmarn-dump", "bb"}, {"bbs/"}},
      {{"qelmarn-dump", "bbs/files/"}, {"bbs/files/allfiles"}},
      {{"qelmarn-web", "--mode", "D", "bbs/files/a"}, {"bbs/files/allfiles"}},
      {{"qelmarn-check", "bbs/files/o"}, {}},
      {{"qelmarn-dump", "--", "--m"}, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    // The completion runs inside the temporary folder, which is why the cases can use relative
    // paths such as "bbs/files/".
    EXPECT_EQ(Complete(dir.path(), c.words), c.offered);
  }
  // The formats are those of the dump's help, whatever they are.
  Words formats = Complete(dir.path(), {"qelmarn-dump", "--format", ""});
  // Only these four are required; further formats in the list do not fail the test.
  for (const char* f : {"csv", "jsonl", "sqlite", "tsv"}) {
    EXPECT_NE(std::find(formats.begin(), formats.end(), f), formats.end()) << f;
  }
}

}  // namespace
}  // namespace qelmarn::testing
