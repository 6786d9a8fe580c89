// End-to-end runs of the program, and the expected rows and listing lines
// made from the catalogue on their own.
#include "tests/support/e2e_program.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "platform/base/cp437.h"

namespace qelmarn::testing {

// Draws until n different names have turned up, so n must not exceed the number of names the
// generator can give, or the loop would not end.
std::vector<mkdb::CatalogueEntry> DistinctEntries(size_t n, uint64_t seed) {
  mkdb::RandomCatalogue random(seed);
  std::vector<mkdb::CatalogueEntry> out;
  std::set<std::string> names;
  while (out.size() < n) {
    mkdb::CatalogueEntry e = random.Next();
    if (!names.insert(e.name).second) continue;
    out.push_back(e);
  }
  return out;
}

// A linear search; an entry that is not in the order gives the order's size, not an error.
size_t Catalogue::NamePosition(size_t entry) const {
  return static_cast<size_t>(std::find(nameOrder.begin(), nameOrder.end(), entry) - nameOrder.begin());
}
size_t Catalogue::AreaPosition(size_t entry) const {
  return static_cast<size_t>(std::find(areaOrder.begin(), areaOrder.end(), entry) - areaOrder.begin());
}

// Sorts indices and leaves the entries where they are, so that refs[i] still belongs to
// entries[i].
void OrderCatalogue(Catalogue* c) {
  // Key 1 packs each character of 21..5F hexadecimal into its own 6-bit code
  // in the same order, and an end of name into code 0: for upper-case names
  // the key order is the byte order of the names. Equal keys stand in the
  // order of their references, which is the order of the entries.
  c->nameOrder.resize(c->entries.size());
  for (size_t i = 0; i < c->entries.size(); ++i) c->nameOrder[i] = i;
  c->areaOrder = c->nameOrder;
  const auto& e = c->entries;
  // Names that agree in their first 12 characters count as equal here, and the stable sort then
  // leaves them in entry order.
  std::stable_sort(c->nameOrder.begin(), c->nameOrder.end(),
                   [&](size_t a, size_t b) { return e[a].name.substr(0, 12) < e[b].name.substr(0, 12); });
  std::stable_sort(c->areaOrder.begin(), c->areaOrder.end(), [&](size_t a, size_t b) {
    // Areas compare as numbers, so area 9 comes before area 10; the name decides within one area.
    if (e[a].area != e[b].area) return e[a].area < e[b].area;
    return e[a].name.substr(0, 12) < e[b].name.substr(0, 12);
  });
}

// The names are checked before anything is written, so a refused name leaves the directory
// untouched. A later failure can leave files behind and *out partly filled.
bool WriteCatalogue(const std::string& dir, const std::vector<mkdb::CatalogueEntry>& entries,
                    const mkdb::AllfilesOptions& options, Catalogue* out, std::string* error) {
  for (const auto& e : entries)
    for (unsigned char ch : e.name)
      if (ch < 0x21 || ch > 0x5F) {
        *error = "the end-to-end catalogue needs upper-case names: " + e.name;
        return false;
      }
  std::filesystem::create_directories(dir + "/DB");
  mkdb::FileBlockLayout layout;
  if (!mkdb::WriteAllfiles(dir + "/DB/allfiles", options, entries, &layout, error)) return false;
  if (!mkdb::WriteVazizareConfig(dir + "/Vazizare.dat", "DB\\", error)) return false;
  out->entries = entries;
  out->refs.clear();
  // Slots count from 1 and the deleted ones are passed over: with 5 slots of which 2 and 4 are
  // deleted, entries 0, 1 and 2 get references 1, 3 and 5.
  std::set<isam::RecordRef> deleted(layout.data.deletedChain.begin(), layout.data.deletedChain.end());
  for (isam::RecordRef r = 1; r <= layout.data.slotCount; ++r)
    if (!deleted.count(r)) out->refs.push_back(r);
  // Without equal counts the pairing of entries and references by index would not hold.
  if (out->refs.size() != entries.size()) {
    *error = "record references do not match the entries";
    return false;
  }
  OrderCatalogue(out);
  return true;
}

namespace {

// Gives exactly w bytes, cutting as well as filling: "12345" at width 4 becomes "1234". The input
// is code page 437, so a byte is a screen column.
std::string Pad(const std::string& s, size_t w) {
  std::string r = s.substr(0, w);
  r.resize(w, ' ');
  return r;
}

}  // namespace

std::string ExpectedDate(catalogue::DayNumber n) {
  if (n == 65535) return "  /  /  ";
  using namespace std::chrono;
  // Day 0 is 1 January 1900, so day 31 gives "02/01/00". The century is dropped.
  year_month_day d{sys_days{year{1900} / January / 1} + days{n}};
  char buf[16];
  snprintf(buf, sizeof buf, "%02u/%02u/%02d", static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()),
           static_cast<int>(d.year()) % 100);
  return buf;
}

// 26 pieces of five characters make 130, and the cut to 128 takes two blanks off the last one.
std::string Placeholder() {
  std::string s;
  while (s.size() < 128) s += "**   ";
  return s.substr(0, 128);
}

// The widths and gaps add up to 90. A value wider than its column loses its end: 12345 downloads
// show as 1234.
std::string ExpectedListRow(const mkdb::CatalogueEntry& e) {
  std::string row = Pad(std::to_string(e.area), 5) + " " + Pad(e.name, 15) + " " + Pad(std::to_string(e.size), 10) +
                    " " + Pad(ExpectedDate(e.fileDate), 12) + " " + Pad(ExpectedDate(e.lastAccessed), 9) + "   " +
                    Pad(std::to_string(e.downloads), 4) + "   " + Pad(e.uploader, 25);
  return row;
}

const char kExpectedColumnHeading[] =
    "Area  FileName        Size       File Date    Last Acc.  D/L's   Uploader          ";

// The test for a shift past the end is needed because substr throws there. A 90-character text at
// shift 20 gives its last 70 characters and 8 blanks.
std::string ShiftedView(const std::string& text, int shift) {
  std::string view = static_cast<size_t>(shift) < text.size() ? text.substr(static_cast<size_t>(shift)) : "";
  return Pad(view, 78);
}

// The columns are narrower than those of the list row: an area has 4 characters here, so 12345
// prints as 1234.
std::string ExpectedPrintLine(const mkdb::CatalogueEntry& e) {
  return Pad(std::to_string(e.area), 4) + " " + Pad(e.name, 14) + " " + Pad(std::to_string(e.size), 8) + " " +
         Pad(ExpectedDate(e.fileDate), 10) + " " + Pad(e.description, 40);
}

std::string ExpectedListing(const Catalogue& c, const std::vector<size_t>& order) {
  const std::string rule(79, '-');
  std::string out = rule + "\r\n" +
                    "Area FileName       Size     File Date  Description                        \r\n" + rule +
                    "\r\n";
  for (size_t i : order) out += ExpectedPrintLine(c.entries[i]) + "\r\n";
  return out;
}

std::string Utf8(const std::string& cp437) { return platform::Cp437ToUtf8(cp437); }

// The last page may be short: of 45 entries, 20 from position 40 on give 5 rows, and a start past
// the end gives none.
std::vector<std::string> PageOf(const Catalogue& c, const std::vector<size_t>& order, size_t first, size_t count) {
  std::vector<std::string> rows;
  for (size_t i = first; i < order.size() && rows.size() < count; ++i)
    rows.push_back(ExpectedListRow(c.entries[order[i]]));
  return rows;
}

// Texts are shifted and cut in code page 437 and turned into UTF-8 afterwards; cutting UTF-8 by
// bytes could split a character and would miscount columns.
std::string ListMismatch(const Screen& s, const std::vector<std::string>& rowTexts, int cursorRow, int shift) {
  std::string heading = Utf8(ShiftedView(kExpectedColumnHeading, shift));
  if (s.Text(3, 2, 78) != heading) return "row 3 shows [" + s.Text(3, 2, 78) + "], wanted [" + heading + "]";
  std::string m = s.AttrMismatch(3, 2, 78, kColumnHead);
  if (!m.empty()) return m;
  for (int r = 1; r <= 20; ++r) {
    // List row 1 is screen row 4. cursorRow counts list rows too, so 0 means that no row should be
    // highlighted.
    int row = r + 3;
    std::string want =
        Utf8(ShiftedView(static_cast<size_t>(r) <= rowTexts.size() ? rowTexts[static_cast<size_t>(r - 1)] : "", shift));
    if (s.Text(row, 2, 78) != want)
      return "row " + std::to_string(row) + " shows [" + s.Text(row, 2, 78) + "], wanted [" + want + "]";
    m = s.AttrMismatch(row, 2, 78, r == cursorRow ? kHighlight : kNormal);
    if (!m.empty()) return m;
    if (s.Text(row, 1, 1) != "\u2502" || s.Text(row, 80, 1) != "\u2502")
      return "row " + std::to_string(row) + " has no frame sides";
    m = s.AttrMismatch(row, 1, 1, kFrame) + s.AttrMismatch(row, 80, 1, kFrame);
    if (!m.empty()) return m;
  }
  return "";
}

// A file that cannot be opened reads as an empty string, which ExitCode and TerminalModesRestored
// test for.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

namespace {

// The process named qelmarn below pid (the pane's shell runs the program).
int ProgramBelow(int pid) {
  namespace fs = std::filesystem;
  // Goes down at most four generations, looking through /proc for children of pid at each. If none
  // is named qelmarn, the search goes on below the last child seen.
  for (int depth = 0; depth < 4; ++depth) {
    int child = 0;
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(e.path() / "stat");
      std::string line;
      // A process may end between the directory listing and this read; it is then passed over.
      if (!std::getline(in, line)) continue;
      // The command name stands in parentheses and may itself hold blanks or a closing one, hence
      // the search for the last. The state and the parent's id follow it.
      size_t open = line.find('('), close = line.rfind(')');
      if (open == std::string::npos || close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      std::string state;
      int ppid = 0;
      rest >> state >> ppid;
      if (ppid != pid) continue;
      if (line.substr(open + 1, close - open - 1) == "qelmarn") return std::stoi(name);
      child = std::stoi(name);
    }
    if (child == 0) return 0;
    pid = child;
  }
  return 0;
}

}  // namespace

// ---- ProgramRun ------------------------------------------------------------

ProgramRun::ProgramRun(std::string program, std::string dir, std::string tag)
    : program_(std::move(program)), dir_(std::move(dir)), tag_(std::move(tag)), tmux_(dir_ + "/" + tag_ + ".sock") {}

// Builds two nested shell commands. The inner one uses exec, so the program takes over that
// shell's process and its exit code reaches the outer shell's $? directly. The words of env stand
// before the program because the env command takes them as settings only there.
bool ProgramRun::Start(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::string exitFile = dir_ + "/" + tag_ + ".exit";
  std::string inner = "exec env TERM=xterm-256color LANG=C.UTF-8 LC_ALL=C.UTF-8";
  auto word = [&inner](const std::string& w) {
    inner += ' ';
    inner += ShellQuote(w);
  };
  for (const auto& e : env) word(e);
  word(program_);
  for (const auto& a : args) word(a);
  // The outer shell saves the terminal modes before the run, then the exit code, then the modes
  // after it. Each result is written under a .tmp name and renamed, so a waiting test cannot read
  // half a file. The closing sleep keeps the pane alive for captures after the program has ended.
  std::string script = "unset TMUX NO_COLOR QELMARN_PRN QELMARN_PRN_ENCODING; ulimit -c 0; cd " + ShellQuote(dir_) +
                       " || exit; stty -g > " + ShellQuote(dir_ + "/" + tag_ + ".stty-before") +
                       "; printf 'BEFORE\\n'; sh -c " + ShellQuote(inner) + "; echo $? > " +
                       ShellQuote(exitFile + ".tmp") + "; mv " + ShellQuote(exitFile + ".tmp") + " " +
                       ShellQuote(exitFile) + "; stty -g > " + ShellQuote(dir_ + "/" + tag_ + ".stty-after.tmp") + "; mv " +
                       ShellQuote(dir_ + "/" + tag_ + ".stty-after.tmp") + " " +
                       ShellQuote(dir_ + "/" + tag_ + ".stty-after") + "; printf 'AFTER\\n'; exec sleep 600";
  return tmux_.Start(script);
}

// The shell writes the modes after the exit code, each into a file of its
// own that is renamed when complete: once the modes are there, the program
// has ended and the terminal is as it left it.
bool ProgramRun::Ended() const { return std::filesystem::exists(dir_ + "/" + tag_ + ".stty-after"); }

// -1 stands for a timeout as well as for an empty or absent exit file. A program killed by a
// signal shows the shell's code, 128 plus the signal number, such as 139 for signal 11.
int ProgramRun::ExitCode(int ms) const {
  if (!WaitUntil([&] { return Ended(); }, ms)) return -1;
  std::string text = ReadFile(dir_ + "/" + tag_ + ".exit");
  return text.empty() ? -1 : std::atoi(text.c_str());
}

bool ProgramRun::TerminalModesRestored() const {
  std::string before = ReadFile(dir_ + "/" + tag_ + ".stty-before");
  // Two absent files would compare equal, so an empty "before" counts as not restored.
  return !before.empty() && before == ReadFile(dir_ + "/" + tag_ + ".stty-after");
}

// Asks about a write lock, which conflicts with read and write locks alike, and places none.
// Failures also come back as text, so "" means that the query worked and found no lock.
std::string LockHeldOn(const std::string& path, int64_t length) {
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return "cannot open " + path;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = length;  // 0: to the end and beyond
  // The open file description commands require a zero here and otherwise fail with EINVAL.
  fl.l_pid = 0;
  std::string held;
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) {
    held = "F_OFD_GETLK failed";
  } else if (fl.l_type != F_UNLCK) {
    // The kernel has overwritten fl with the conflicting lock. A lock owned by an open file
    // description has no process and shows pid -1.
    held = std::to_string(fl.l_start) + "+" + std::to_string(fl.l_len) + (fl.l_type == F_WRLCK ? " write" : " read") +
           " pid " + std::to_string(fl.l_pid);
  }
  close(fd);
  return held;
}

std::string ProgramRun::PaneText() const { return tmux_.Tmux({"capture-pane", "-p", "-J", "-t", "main"}); }

// tmux reports the pane's shell, so the program has to be looked for among its descendants.
int ProgramRun::Pid() const { return ProgramBelow(std::atoi(tmux_.Show("#{pane_pid}").c_str())); }

}  // namespace qelmarn::testing
