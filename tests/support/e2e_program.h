// End-to-end runs of the real program: each case gets a fresh directory with
// a writer-made allfiles fileblock (subdirectory DB, named by Vazizare.dat as
// "DB\"), and the program build/qelmarn runs there in its own tmux session at
// 80 x 25 with TERM=xterm-256color and LANG=C.UTF-8. The shell around it
// prints BEFORE and AFTER on the normal screen and keeps the exit code and
// the terminal modes before and after in files, so a test can see both the
// code and the terminal the program left.
//
// The expected screen rows and printed lines are computed here from the
// catalogue entries, independently of the program's own formatting code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "isam/keystring.h"
#include "tests/support/tempdir.h"
#include "tests/support/tmux_session.h"
#include "testkit/mkdb/catalogue.h"

namespace qelmarn::testing {

// The DOS attributes of the colour set.
constexpr int kNormal = 0x1E;     // list rows, values
constexpr int kHighlight = 0x3E;  // cursor row, title and help boxes, edited field
constexpr int kColumnHead = 0x4E;
constexpr int kDetail = 0x17;
constexpr int kFrame = 0x1F;      // header, frame, status line

// n entries of the random catalogue of this seed with distinct names (a
// later entry whose name is taken is skipped). Every name is upper case, so
// that the name order is plain byte order of the names.
std::vector<mkdb::CatalogueEntry> DistinctEntries(size_t n, uint64_t seed);

// A catalogue as written: the entries, the RecordRef of each, and the two
// orders of the list as indices into entries.
struct Catalogue {
  std::vector<mkdb::CatalogueEntry> entries;
  std::vector<isam::RecordRef> refs;
  std::vector<size_t> nameOrder;
  std::vector<size_t> areaOrder;
  const mkdb::CatalogueEntry& ByName(size_t i) const { return entries[nameOrder[i]]; }
  const mkdb::CatalogueEntry& ByArea(size_t i) const { return entries[areaOrder[i]]; }
  // Position of the entry in the name or area order.
  size_t NamePosition(size_t entry) const;
  size_t AreaPosition(size_t entry) const;
  size_t size() const { return entries.size(); }
};

// Writes dir/DB/allfiles.{DAT,IX} and dir/Vazizare.dat (naming "DB\").
// Deleted slots (options.deleted) are spread among the records.
bool WriteCatalogue(const std::string& dir, const std::vector<mkdb::CatalogueEntry>& entries,
                    const mkdb::AllfilesOptions& options, Catalogue* out, std::string* error);
// The orders of entries (stable: equal names keep the order of entries).
void OrderCatalogue(Catalogue* c);

// "mm/dd/yy", or two blanks, "/", two blanks, "/", two blanks for no date.
std::string ExpectedDate(catalogue::DayNumber n);
// The 90-character list row of an entry (code page 437).
std::string ExpectedListRow(const mkdb::CatalogueEntry& e);
// The row text of an entry whose record another station holds locked.
std::string Placeholder();
extern const char kExpectedColumnHeading[];
// What screen columns 2..79 show of a text at a shift: 78 characters from
// text column shift + 1, blanks past its end.
std::string ShiftedView(const std::string& text, int shift);
// The 80-character printed line of an entry and the whole listing in the
// given order (heading and lines, each ended by CR LF), code page 437.
std::string ExpectedPrintLine(const mkdb::CatalogueEntry& e);
std::string ExpectedListing(const Catalogue& c, const std::vector<size_t>& order);
std::string Utf8(const std::string& cp437);

// Checks the list area of a screen: the column heading on row 3 in its
// attribute, rows 4 to 23 showing rowTexts (code page 437 row texts, at
// most 20; the rest blank) at the shift, the cursor row highlighted and the
// others in the normal attribute, the frame's sides beside them. Returns ""
// when everything agrees, else what differs first.
std::string ListMismatch(const Screen& s, const std::vector<std::string>& rowTexts, int cursorRow, int shift = 0);
// The row texts of count entries of an order from position first on.
std::vector<std::string> PageOf(const Catalogue& c, const std::vector<size_t>& order, size_t first,
                                size_t count = 20);

// The program in a tmux session of its own.
class ProgramRun {
 public:
  // program: the binary; dir: the case directory (the program's current
  // directory); the socket and the exit file go there too, named after tag.
  ProgramRun(std::string program, std::string dir, std::string tag = "run");
  ~ProgramRun() = default;

  // Starts build/qelmarn with args and extra environment (NAME=VALUE).
  bool Start(const std::vector<std::string>& args, const std::vector<std::string>& env = {});
  TmuxSession& tmux() { return tmux_; }
  Screen Capture() const { return tmux_.Capture(); }
  // The program's exit code once it ended (-1 when it does not end in ms).
  int ExitCode(int ms = 10000) const;
  bool Ended() const;
  // After the end: the terminal's modes (stty -g) are those from before.
  bool TerminalModesRestored() const;
  // The program's process id (found below the pane's shell), 0 when it does
  // not run.
  int Pid() const;
  // The pane's text as it shows now, lines that wrapped joined again (after
  // the end: the normal screen with what the program wrote to it).
  std::string PaneText() const;

 private:
  std::string program_;
  std::string dir_;
  std::string tag_;
  TmuxSession tmux_;
};

// The binaries of the build that the test belongs to (the macro is defined
// for test programs only, hence inline here).
#ifdef QELMARN_BUILD_DIR
inline std::string ProgramPath() { return std::string(QELMARN_BUILD_DIR) + "/qelmarn"; }
inline std::string ToolPath(const std::string& name) { return std::string(QELMARN_BUILD_DIR) + "/" + name; }
#endif
std::string ReadFile(const std::string& path);

// The first lock another open of the file holds on it, as "start+len type
// pid", or "" when there is none: on its first length bytes, or anywhere
// when length is 0 (the station bytes lie far past the end).
std::string LockHeldOn(const std::string& path, int64_t length = 0);

}  // namespace qelmarn::testing
