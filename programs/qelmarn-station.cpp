// qelmarn-station: a second network station on a shared fileblock, for the
// tests and for trying the program by hand. It is a peer of its own, not a
// user of the engine's network code, so that tests can hold the engine to
// what another station does: it claims a station number, holds the locks it
// is asked to hold, and changes the fileblock the way the BBS does (under the
// locks of every other station's slot, then marking what changed in their
// change bitmaps, or leaving a save log in the DIA file).
//
//   qelmarn-station [OPTIONS] FILEBLOCK
//
// FILEBLOCK is the host path without extension; BASE.DAT, BASE.IX and
// BASE.DIA are taken by exact name, else the first directory entry equal to
// it ignoring case. The whole option list is kUsage in
// testkit/station/options.cpp.
//
// Order of work: open the files; under the open lock (as a station's open)
// read the data header, claim a station number ("station S" on stdout) and
// --prepare; the change (--rewrite-*, --delete-name, --add-random), read and
// made under the locks of every other slot, with its marks or --save-log; --set-bits; --set-bits-of; --print-area; then
// the held locks. Once every held lock is taken it prints "ready" (flushed)
// and holds them for --hold SECONDS, or without --hold until stdin reaches
// its end or brings a line "stop", or a SIGTERM/SIGINT/SIGHUP arrives. With
// --hold a line "stop" also ends the hold early. It then releases everything
// and exits 0. A run without any action holds its station number alone.
//
// Locks are open file description locks (fcntl F_OFD_SETLK, exclusive) on
// the DIA file and the data file, so they conflict with every other open of
// the file, in another process or this one, and vanish when the process dies.
// The lock targets, the DIA file's station area and change bitmaps, the save
// log and the data file header it reads and writes: docs/FORMAT.md ("Locks",
// "The DIA file", "The save log", "The data file"); the offsets themselves
// come from testkit/mkdb/dia.h, apart from the engine's.
//
// Exit status: 0 success, 1 other failures (files, damaged headers), 2 bad
// usage, 3 a lock refused or no station number free.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "testkit/station/station.h"

namespace qelmarn::station {

int Run(int argc, char** argv) {
  Options o = ParseCommandLine(argc, argv);
  InstallSignals();
  Station st;
  st.datPath = FindFile(o.base, "DAT");
  if (st.datPath.empty()) Fail("no data file " + o.base + ".DAT");
  st.ixPath = FindFile(o.base, "IX");
  st.diaPath = FindFile(o.base, "DIA");
  bool readOnly = o.OnlyPrints();
  st.dat = OpenFile(st.datPath, readOnly ? O_RDONLY : O_RDWR);

  if (st.diaPath.empty()) {
    if (!o.prepare) Fail("no DIA file " + o.base + ".DIA (--prepare makes one)");
    st.diaPath = o.base + ".DIA";
    int fd = OpenFile(st.diaPath, O_RDWR | O_CREAT | O_EXCL, "cannot create ");
    char marker = 0;
    bool ok = ::write(fd, &marker, 1) == 1;
    ::close(fd);
    if (!ok) Fail(Errno("cannot write " + st.diaPath));
  }
  st.dia = OpenFile(st.diaPath, readOnly ? O_RDONLY : O_RDWR);

  // Like a station's open: the data header is read under the open lock,
  // which a station changing the fileblock holds with every other slot, and
  // the number is claimed and the DIA file prepared before it is let go. A
  // run that only prints reads without locks (it opens read-only).
  if (!readOnly && !LockWaited(st.dia, kOpenLockByte, 1, o.Wait(kOpenLockWaitMs)))
    Refused("the open lock of " + st.diaPath + " is held by another station");
  st.header = ReadDataHeader(st.dat, st.datPath);
  if (st.header.keyCount < 0 || st.header.keyCount > 10)
    Fail(st.datPath + " declares " + std::to_string(st.header.keyCount) + " keys (at most 10)");
  st.B = static_cast<uint16_t>(DiaSlotSize(st.header.keyCount));
  if (!readOnly) {
    ClaimStation(st, o);
    if (o.prepare) Prepare(st);
    Unlock(st.dia, kOpenLockByte, 1);
  }
  if (o.change != Change::kNone || o.log != LogKind::kNone) ApplyChange(st, o);
  if (o.setBits) SetBitsEverywhere(st, o);
  if (o.bitsOfStation != 0) SetBitsOf(st, o);
  if (o.printArea) PrintArea(st);
  if (o.Holds()) {
    TakeHeldLocks(st, o);
    Say("ready");
    Hold(o);
  }
  // Closing the files releases every lock of this station.
  ::close(st.dia);
  ::close(st.dat);
  return 0;
}

}  // namespace qelmarn::station

int main(int argc, char** argv) {
  try {
    return qelmarn::station::Run(argc, argv);
  } catch (const qelmarn::station::Exit& e) {
    return e.code;
  }
}
