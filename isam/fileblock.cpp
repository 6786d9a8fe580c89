// Opening and closing fileblocks. The open builds the three paths from the
// fileblock name, brings the DIA file into order (replaying a save log it
// carries), opens the data and index files and checks their headers. It runs
// as a row of phases (see "the open" below); a phase that fails undoes the
// open from the point it had reached (see Undo) and reports the code that
// started the clean-up, so that a failed open leaves nothing behind.
//
// In single-user mode no DIA file stays: the open deletes the one it found.
// In network mode the DIA file stays open for the life of the fileblock.
#include <new>
#include <string>

#include "isam/datafile.h"
#include "isam/diafile.h"
#include "isam/engine.h"
#include "isam/indexfile.h"
#include "isam/netlock.h"
#include "isam/pagecache.h"
#include "isam/savelog.h"
#include "isam/startup.h"
#include "isam/stations.h"
#include "isam/status.h"
#include "isam/tools.h"

namespace qelmarn::isam {

namespace {

// Frees everything of the fileblock but its DIA file: the last part of a
// close, and the undoing of a failed open that had opened the data and index
// files. Every part runs even when a close fails; returns whether all closes
// succeeded.
bool CloseFileBlockFiles(FileBlock* fb) {
  bool ok = true;
  DropFileBlockBuffers(fb);
  DropRecordMap(fb);
  if (fb->keyCount > 0 && fb->index.handle != platform::kNoHandle && !CloseDosFile(fb->index)) ok = false;
  if (fb->data.handle != platform::kNoHandle && !CloseDosFile(fb->data)) ok = false;
  FreeKeyDescriptors(fb);
  RemoveOpenFileBlock(fb);
  fb->signature1 = 0;
  fb->signature2 = 0;
  delete fb;
  return ok;
}

// How far a failed open is undone. Each level undoes its own work and then
// that of every level below it; a failing phase passes the level of the
// work the open had done before it.
enum class Undo {
  kDeleteCreatedDia,  // delete the DIA file if this open created it
  kCloseDia,          // ... and before that close the DIA file if it is open
  kReleaseOpenLock,   // ... and before that, in network mode, unlock the open lock
  kCloseFiles,        // ... and before that close the fileblock's files as the
                      //     close does (page buffers, index and data file,
                      //     descriptors, open list, the record)
  kFreeNetInfo,       // ... and before that, in network mode, free the NetInfo
};

// The work of one open, carried through its phases and its clean-up.
struct OpenWork {
  bool network = false;   // the engine runs a network mode and the open is shared
  bool readOnly = false;  // a tool's open: nothing is written
  bool reader = false;    // ... by a reader, which needs the save log replayed
  bool logWaiting = false;  // a reader's open found a save log
  DosFile dia;            // the DIA file until it is recorded in the fileblock
  bool diaExisted = false;
  bool diaCreated = false;
  bool diaRecorded = false;
  bool openLocked = false;
  FileBlock* fb = nullptr;
  uint16_t slotSize = 0;  // B
  DiaState state = DiaState::kClean;
  DiaFound found = DiaFound::kNone;
};

// Undoes a failed open from undo down and leaves code (the failure that
// started the clean-up) in the status; the clean-up's own failures are not
// reported. Returns false, for the phases to return.
bool FailOpen(OpenWork& w, Undo undo, int16_t code) {
  // Any lock conflict during a network open is told as the open refused.
  if (w.network && code == kDosError) code = kNetOpenRefused;
  SetIsamError(code);
  IsamStatusGuard keep;
  if (undo >= Undo::kFreeNetInfo && w.fb && w.fb->net) {
    delete w.fb->net;
    w.fb->net = nullptr;
  }
  if (undo >= Undo::kCloseFiles && w.fb) {
    if (w.diaRecorded) w.dia = w.fb->dia;
    w.diaRecorded = false;
    CloseFileBlockFiles(w.fb);
    w.fb = nullptr;
  }
  if (undo >= Undo::kReleaseOpenLock && w.network && w.openLocked) {
    Engine.UnlockRegion(w.dia.handle, kOpenLockByte, 1);
    w.openLocked = false;
  }
  if (undo >= Undo::kCloseDia && w.dia.handle != platform::kNoHandle) CloseDosFile(w.dia);
  // Only a DIA file this open created is deleted: in single-user mode a DIA
  // file that was missing stays missing, and whatever another program may
  // have put there since is not touched.
  if (w.diaCreated) DeleteDosFile(w.dia);
  return false;
}

// Creations of the DIA file one open makes before it gives up: another
// program that deletes the file as soon as it appears must not keep the
// open going for ever.
constexpr int kMaxDiaCreations = 3;

// Opens the DIA file, creating it first in network mode, where every station
// coordinates through it. A DIA file that is gone again when the open comes
// back to it is created once more. Without a DIA file (single-user, or a tool
// that cannot read it) the open goes on with none.
bool OpenDia(OpenWork& w, const std::string& path) {
  MakeDosFile(w.dia, path);
  for (int created = 0;;) {
    DosOpenKind kind = w.readOnly ? DosOpenKind::kReadOnly : DosOpenKind::kReadWrite;
    if (OpenDosFile(w.dia, w.network, kind)) {
      w.diaExisted = !w.diaCreated;
      return true;
    }
    if (IsamError != kFileNotFound) {
      if (w.readOnly && !w.reader) {
        // A tool reports the file and goes on without it.
        ClearIsamStatus();
        w.found = DiaFound::kUnreadable;
        return true;
      }
      return FailOpen(w, Undo::kDeleteCreatedDia, IsamError);
    }
    if (!w.network) {
      ClearIsamStatus();
      return true;  // no DIA file (single-user, or a tool)
    }
    if (created == kMaxDiaCreations) return FailOpen(w, Undo::kDeleteCreatedDia, kFileNotFound);
    ClearIsamStatus();
    ++created;
    w.diaCreated = true;
    if (!CreateDiaFile(w.dia)) return FailOpen(w, Undo::kDeleteCreatedDia, IsamError);
  }
}

// The fileblock record, the data and index files and their headers. A
// failure undoes this phase's own work, leaves the code in the status and
// returns false; the caller undoes the rest.
bool OpenDataAndIndex(OpenWork& w, const FileBlockPaths& paths) {
  DosOpenKind kind = w.readOnly ? DosOpenKind::kReadOnly : DosOpenKind::kReadWrite;
  auto* fb = new (std::nothrow) FileBlock;
  if (!fb) {
    SetIsamError(kNoHeapForFileBlock);
    return false;
  }
  fb->readOnly = w.readOnly;
  MakeDosFile(fb->data, paths.data);
  MakeDosFile(fb->index, paths.index);
  MakeDosFile(fb->dia, paths.dia);
  if (!OpenDosFile(fb->data, w.network, kind)) {
    delete fb;
    return false;
  }
  // Leaves code in the status; closing the files does not replace it.
  auto undo = [&](int16_t code, bool descriptors, bool index) {
    SetIsamError(code);
    IsamStatusGuard keep;
    if (index) CloseDosFile(fb->index);
    if (descriptors) FreeKeyDescriptors(fb);
    CloseDosFile(fb->data);
    delete fb;
    return false;
  };
  // On a file server the index file, opened ahead with the others, is taken
  // up before the data header is read, so that the header, the key headers
  // and, for a station, the DIA file's size and clean mark (what
  // ReadDiaState looks at next) go in one request. Its outcome is met where
  // the open comes to it below, as when it is opened there.
  const bool indexFirst = platform::DosOnFileServer(fb->data.handle);
  bool indexOpen = false;
  int16_t indexCode = 0;
  if (indexFirst) {
    indexOpen = OpenDosFile(fb->index, w.network, kind);
    if (!indexOpen) indexCode = IsamError;
    ClearIsamStatus();
    AheadBlock ahead[3] = {{&fb->data, 0, kDataHeaderSize, false}, {&fb->index, 0, kHeaderRecordRoom, false},
                           {&w.dia, 1, 2, true}};
    ReadAheadDosFiles(ahead, !indexOpen ? 1 : w.network && w.diaExisted && !w.reader ? 3 : 2);
  }
  uint8_t indexState = 0;
  if (!ReadDataHeader(fb, &indexState)) return undo(IsamError, false, indexOpen);
  if (fb->keyCount < 0 || fb->keyCount > kMaxKeys) return undo(kTooManyKeys, false, indexOpen);
  if (!DataHeaderPlausible(fb->header)) return undo(kDataHeaderDefective, false, indexOpen);
  if (!AllocateKeyDescriptors(fb, fb->keyCount)) return undo(IsamError, false, indexOpen);
  if (indexOpen && fb->keyCount == 0) {
    CloseDosFile(fb->index);  // not needed after all
    ClearIsamStatus();
    indexOpen = false;
  }
  if (fb->keyCount > 0 && !indexOpen && (indexFirst || !OpenDosFile(fb->index, w.network, kind))) {
    // An index file the station may not open is told as that, not as a
    // defective index.
    int16_t code = indexFirst ? indexCode : IsamError;
    if (code != kTooManyOpenFiles && code != kDriveNotReady && code != kAccessDenied) code = kIndexDefective;
    return undo(code, true, false);
  }
  bool hasIndex = fb->keyCount > 0;
  fb->indexRecordLength = 0;
  if (hasIndex && !indexFirst) {
    // The key headers and, for a station, the DIA file's size and clean mark
    // (what ReadDiaState looks at next): on a file server in one request.
    AheadBlock ahead[2] = {{&fb->index, 0, kHeaderRecordRoom, false}, {&w.dia, 1, 2, true}};
    ReadAheadDosFiles(ahead, w.network && w.diaExisted && !w.reader ? 2 : 1);
  }
  if (hasIndex && !SetUpKeyLayout(fb)) return undo(IsamError, true, true);
  if (indexState != 0) return undo(kIndexDefective, true, hasIndex);
  if (!AppendOpenFileBlock(fb)) return undo(kNoHeapForFileBlock, true, hasIndex);
  w.fb = fb;
  return true;
}

// ---- the open ----------------------------------------------------------------
// The phases of an open, in the order OpenSequence runs them. Each returns
// true when the open may go on; a failure has already undone the open
// through FailOpen and left its code in the status.

// A single-user open deletes the DIA file and may replay a log into the
// files: never while network stations use them (they would no longer see
// changes, nor exclude writers). Nothing has been touched yet.
bool RefuseWhileStationsHoldDia(OpenWork& w) {
  if (w.network || (w.readOnly && !w.reader) || w.dia.handle == platform::kNoHandle) return true;
  bool held = false;
  if (!StationsHoldDia(w.dia, held)) return FailOpen(w, Undo::kCloseDia, IsamError);
  if (held) return FailOpen(w, Undo::kCloseDia, kInUseByStations);
  return true;
}

// The open lock makes opens of one fileblock by several stations run one
// after the other: only one of them at a time brings the DIA file into order.
bool TakeOpenLock(OpenWork& w) {
  if (!w.network || w.dia.handle == platform::kNoHandle) return true;
  if (!Engine.LockRegion(w.dia.handle, kOpenLockByte, 1, kReadLockTimeOut * kOpenLockFactor, kLockRetryDelay)) {
    return FailOpen(w, Undo::kCloseDia, kNetOpenRefused);
  }
  w.openLocked = true;
  return true;
}

bool OpenFiles(OpenWork& w, const FileBlockPaths& paths) {
  if (!OpenDataAndIndex(w, paths)) return FailOpen(w, Undo::kReleaseOpenLock, IsamError);
  return true;
}

// What the DIA file holds, now that the key count is known: fresh (a network
// open created it, or another left it so), clean, or a save log to replay. A
// tool's open reports a DIA file it cannot read and goes on. A reader's open
// stops at a save log: it cannot replay it, and without the replay the files
// do not hold what the log's writer left.
bool ReadDiaState(OpenWork& w) {
  w.slotSize = DiaSlotSize(w.fb->keyCount);
  w.state = w.network ? DiaState::kFresh : DiaState::kClean;
  if (!w.diaExisted) return true;
  if (w.reader) {
    bool log = false;
    if (!DiaCarriesSaveLog(w.dia, log)) return FailOpen(w, Undo::kCloseFiles, IsamError);
    w.logWaiting = log;
    if (log) return FailOpen(w, Undo::kCloseFiles, kSaveLogNeedsWrite);
  }
  w.state = DiaFileState(w.dia, w.fb->keyCount);
  if (!IsamSuccess) {
    if (!w.readOnly) return FailOpen(w, Undo::kCloseFiles, IsamError);
    ClearIsamStatus();
    w.found = DiaFound::kUnreadable;
  } else {
    w.found = w.state == DiaState::kFresh   ? DiaFound::kFresh
              : w.state == DiaState::kClean ? DiaFound::kClean
                                            : DiaFound::kNeedsReplay;
  }
  return true;
}

// From here on the DIA file belongs to the fileblock record, and closing the
// fileblock's files is what undoes the open.
void RecordDia(OpenWork& w) {
  w.fb->dia = w.dia;
  w.diaRecorded = true;
  w.fb->net = nullptr;
}

// A tool's open leaves the DIA file as it found it and closes it.
bool CloseDiaForTool(OpenWork& w) {
  FileBlock* fb = w.fb;
  if (fb->dia.handle != platform::kNoHandle && !CloseDosFile(fb->dia)) return FailOpen(w, Undo::kCloseFiles, IsamError);
  return true;
}

// Network mode: the NetInfo record and this station's number for the
// fileblock, its claim on one station slot of the DIA file.
bool AttachStation(OpenWork& w) {
  if (!w.network) return true;
  auto* net = new (std::nothrow) NetInfo;
  if (!net) return FailOpen(w, Undo::kCloseFiles, kNoHeapForNetInfo);
  net->slotSize = w.slotSize;
  net->stationAreaSize = static_cast<uint32_t>((Engine.MaxStations() + 1u) * w.slotSize);
  w.fb->net = net;
  if (!ClaimStationNumber(w.fb)) return FailOpen(w, Undo::kFreeNetInfo, IsamError);
  return true;
}

// What a failure after the station is attached undoes.
Undo AttachedUndo(const OpenWork& w) { return w.network ? Undo::kFreeNetInfo : Undo::kCloseFiles; }

// A DIA file that is not clean is replayed and made clean while no other
// station reads the fileblock: in network mode under the locks of every
// station slot, and the clean station area then tells every other station to
// reload all it holds.
bool MakeDiaClean(OpenWork& w) {
  if (w.state == DiaState::kClean) return true;
  FileBlock* fb = w.fb;
  int64_t slots = 3 + int64_t{w.slotSize};
  int64_t slotsLength = int64_t{Engine.MaxStations()} * w.slotSize;
  if (w.network && !Engine.LockRegion(fb->dia.handle, slots, slotsLength, 0, 0)) {
    return FailOpen(w, AttachedUndo(w), kNetOpenRefused);
  }
  bool ok = w.state != DiaState::kNeedsReplay || ReplaySaveLog(fb);
  if (ok && w.network) ok = WriteStationArea(fb);
  if (w.network) {
    IsamStatusGuard keep;  // the replay's or the rewrite's outcome stands
    Engine.UnlockRegion(fb->dia.handle, slots, slotsLength);
  }
  if (!ok) return FailOpen(w, AttachedUndo(w), IsamError);
  return true;
}

// Network mode: the DIA file is in order; the next station may open.
bool ReleaseOpenLock(OpenWork& w) {
  if (!w.network) return true;
  if (!Engine.UnlockRegion(w.fb->dia.handle, kOpenLockByte, 1)) {
    return FailOpen(w, AttachedUndo(w), kOpenLockReleaseFailed);
  }
  w.openLocked = false;
  return true;
}

// In single-user mode no DIA file remains. The open succeeds only when it is
// gone; otherwise the open is undone, so that the caller never holds a
// fileblock it believes was not opened.
bool DropSingleUserDia(OpenWork& w) {
  if (w.network) return true;
  FileBlock* fb = w.fb;
  if (fb->dia.handle != platform::kNoHandle && !CloseDosFile(fb->dia)) return FailOpen(w, Undo::kCloseFiles, IsamError);
  if (w.diaExisted && !DeleteDosFile(fb->dia)) return FailOpen(w, Undo::kCloseFiles, IsamError);
  return true;
}

// The signatures make the record a fileblock the operations accept.
void MarkOpen(OpenWork& w) {
  w.fb->signature1 = kSignature1;
  w.fb->signature2 = kSignature2;
}

bool OpenSequence(OpenWork& w, std::string_view name) {
  FileBlockPaths paths = FileBlockPathsOf(name);
  // The three files are opened ahead, together, where that saves waits for
  // a file server; each is taken up, and its outcome met, where the open
  // comes to it below, in the same order and with the same checks.
  PreparedDosFileOpens ahead({paths.dia, paths.data, paths.index},
                             w.readOnly ? DosOpenKind::kReadOnly : DosOpenKind::kReadWrite);
  if (!OpenDia(w, paths.dia)) return false;
  if (!RefuseWhileStationsHoldDia(w)) return false;
  if (!TakeOpenLock(w)) return false;
  if (!OpenFiles(w, paths)) return false;
  if (!ReadDiaState(w)) return false;
  RecordDia(w);
  if (w.readOnly) {
    if (!CloseDiaForTool(w)) return false;
  } else {
    if (!AttachStation(w)) return false;
    if (!MakeDiaClean(w)) return false;
    if (!ReleaseOpenLock(w)) return false;
    if (!DropSingleUserDia(w)) return false;
  }
  MarkOpen(w);
  return true;
}

// ---- the close ---------------------------------------------------------------

// Closes one fileblock: gives back the read lock, writes the headers back
// (single-user), gives back the station number, closes the DIA file and then
// the fileblock's files. A failure up to the headers leaves the fileblock
// open; a later one has freed it all the same and reports kCloseFailed.
bool CloseOneFileBlock(FileBlock*& fb) {
  if (!IsFileBlockOpen(fb)) {
    SetIsamError(kNotInOpenList);
    return false;
  }
  if (fb->net && fb->net->readLockHeld) {
    if (!ReleaseReadLock(fb)) {
      SetIsamError(kReleaseFileBlockLockFailed);
      return false;
    }
    fb->net->readLockHeld = false;
  }
  if (!fb->net && !fb->readOnly) {
    // Single-user: the header goes back with the values in memory.
    if (fb->keyCount > 0) ReleaseFileBlockBuffers(fb);
    if (!WriteDataHeader(fb)) return false;
    for (int k = 1; k <= fb->keyCount; ++k) {
      if (!fb->keys[k].headerDirty) continue;
      if (!WriteKeyHeader(fb, k)) return false;
      fb->keys[k].headerDirty = false;
    }
  }
  bool ok = true;
  // A file server that stopped answering is told as such, not as a close
  // that failed: the station number it could not give back is the server's
  // silence, and the server lets it go with the lease.
  bool serverSilent = false;
  if (fb->net) {
    if (!GiveBackStationNumber(fb)) {
      ok = false;
      serverSilent = IsamError == kDriveNotReady;
    }
    delete fb->net;
    fb->net = nullptr;
    if (!CloseDosFile(fb->dia)) ok = false;
  }
  if (!CloseFileBlockFiles(fb)) ok = false;
  fb = nullptr;
  if (!ok) {
    SetIsamError(serverSilent ? int16_t{kDriveNotReady} : int16_t{kCloseFailed});
    return false;
  }
  return true;
}

}  // namespace

void OpenFileBlock(FileBlock*& fb, std::string_view name, bool shared) {
  IsamEnter(NoFileBlock(), 0);
  if (IsamSuccess) {
    if (shared != (Engine.MaxStations() != 0)) {
      // A shared open needs the engine in a network mode, and a network
      // engine opens shared only.
      SetIsamError(kNetModeUnavailable);
    } else {
      OpenWork w;
      w.network = shared;
      if (OpenSequence(w, name)) fb = w.fb;
    }
  }
  IsamLeave(NoFileBlock());
}

void OpenFileBlockToRead(FileBlock*& fb, std::string_view name, bool shared) {
  if (shared || Engine.MaxStations() != 0) {
    OpenFileBlock(fb, name, shared);
    return;
  }
  IsamEnter(NoFileBlock(), 0);
  if (IsamSuccess) {
    OpenWork w;
    w.readOnly = true;
    w.reader = true;
    if (OpenSequence(w, name)) {
      fb = w.fb;
    } else if (w.logWaiting) {
      // The updating open replays the log. Files it may not open for
      // writing stop it before the replay has written anything.
      ClearIsamStatus();
      OpenWork update;
      if (OpenSequence(update, name)) {
        fb = update.fb;
      } else if (IsamError == kAccessDenied || IsamError == kInvalidAccess) {
        SetIsamError(kSaveLogNeedsWrite);
      }
    }
  }
  IsamLeave(NoFileBlock());
}

void OpenFileBlockReadOnly(FileBlock*& fb, std::string_view name, DiaFound* dia) {
  IsamEnter(NoFileBlock(), 0);
  if (IsamSuccess) {
    OpenWork w;
    w.readOnly = true;
    if (OpenSequence(w, name)) {
      fb = w.fb;
      if (dia) *dia = w.found;
    }
  }
  IsamLeave(NoFileBlock());
}

void CloseFileBlock(FileBlock*& fb) {
  IsamEnter(fb, 0);
  if (IsamSuccess) CloseOneFileBlock(fb);
  IsamLeave(NoFileBlock());
}

void CloseEveryFileBlock() {
  int16_t first = 0;
  ForEachOpenFileBlock([&](FileBlock* f) {
    FileBlock* t = f;
    if (!CloseOneFileBlock(t) && first == 0) first = IsamError;
    ClearIsamStatus();
  });
  SetIsamError(first);
}

void CloseAllFileBlocks() {
  IsamEnter(NoFileBlock(), 0);
  if (IsamSuccess) CloseEveryFileBlock();
  IsamLeave(NoFileBlock());
}

}  // namespace qelmarn::isam
