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

Outcome Run(int argc, char** argv) {
  Options o;
  QELMARN_RETURN_IF_ENDED(ParseCommandLine(argc, argv, &o));
  QELMARN_RETURN_IF_ENDED(InstallSignals());
  Station st;
  st.datPath = FindFile(o.base, "DAT");
  if (st.datPath.empty()) return Fail("no data file " + o.base + ".DAT");
  st.ixPath = FindFile(o.base, "IX");
  st.diaPath = FindFile(o.base, "DIA");
  bool readOnly = o.OnlyPrints();
  QELMARN_RETURN_IF_ENDED(OpenFile(st.datPath, readOnly ? O_RDONLY : O_RDWR, &st.dat));

  if (st.diaPath.empty()) {
    if (!o.prepare) return Fail("no DIA file " + o.base + ".DIA (--prepare makes one)");
    st.diaPath = o.base + ".DIA";
    int fd = -1;
    QELMARN_RETURN_IF_ENDED(OpenFile(st.diaPath, O_RDWR | O_CREAT | O_EXCL, &fd, "cannot create "));
    char marker = 0;
    bool ok = ::write(fd, &marker, 1) == 1;
    ::close(fd);
    if (!ok) return Fail(Errno("cannot write " + st.diaPath));
  }
  QELMARN_RETURN_IF_ENDED(OpenFile(st.diaPath, readOnly ? O_RDONLY : O_RDWR, &st.dia));

  // Like a station's open: the data header is read under the open lock,
  // which a station changing the fileblock holds with every other slot, and
  // the number is claimed and the DIA file prepared before it is let go. A
  // run that only prints reads without locks (it opens read-only).
  if (!readOnly) {
    bool granted = false;
    QELMARN_RETURN_IF_ENDED(LockWaited(st.dia, kOpenLockByte, 1, o.Wait(kOpenLockWaitMs), &granted));
    if (!granted) return Refused("the open lock of " + st.diaPath + " is held by another station");
  }
  QELMARN_RETURN_IF_ENDED(ReadDataHeader(st.dat, st.datPath, &st.header));
  if (st.header.keyCount < 0 || st.header.keyCount > 10)
    return Fail(st.datPath + " declares " + std::to_string(st.header.keyCount) + " keys (at most 10)");
  st.B = static_cast<uint16_t>(DiaSlotSize(st.header.keyCount));
  if (!readOnly) {
    QELMARN_RETURN_IF_ENDED(ClaimStation(st, o));
    if (o.prepare) QELMARN_RETURN_IF_ENDED(Prepare(st));
    QELMARN_RETURN_IF_ENDED(Unlock(st.dia, kOpenLockByte, 1));
  }
  if (o.change != Change::kNone || o.log != LogKind::kNone) QELMARN_RETURN_IF_ENDED(ApplyChange(st, o));
  if (o.setBits) QELMARN_RETURN_IF_ENDED(SetBitsEverywhere(st, o));
  if (o.bitsOfStation != 0) QELMARN_RETURN_IF_ENDED(SetBitsOf(st, o));
  if (o.printArea) QELMARN_RETURN_IF_ENDED(PrintArea(st));
  if (o.Holds()) {
    QELMARN_RETURN_IF_ENDED(TakeHeldLocks(st, o));
    Say("ready");
    QELMARN_RETURN_IF_ENDED(Hold(o));
  }
  // Closing the files releases every lock of this station.
  ::close(st.dia);
  ::close(st.dat);
  return {};
}

}  // namespace qelmarn::station

int main(int argc, char** argv) { return qelmarn::station::Run(argc, argv).status(); }
