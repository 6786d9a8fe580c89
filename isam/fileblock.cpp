// Opening and closing fileblocks. The open builds the three paths from the
// fileblock name, brings the DIA file into order (replaying a save log it
// carries), opens the data and index files and checks their headers; a
// failed open undoes its own work from the level it had reached down and
// reports the code that started the clean-up:
//
//   level 4  network mode: free the NetInfo
//   level 3  close the fileblock's files as the close does (page buffers,
//            index and data file, descriptors, open list, the record)
//   level 2  network mode: unlock the DIA file's open lock
//   level 1  close the DIA file if it is open
//   level 0  delete the DIA file if this open created it
//
// In single-user mode no DIA file stays: the open deletes the one it found.
// In network mode the DIA file stays open for the life of the fileblock.
#include <new>
#include <string>

#include "isam/datafile.h"
#include "isam/diafile.h"
#include "isam/indexfile.h"
#include "isam/netlock.h"
#include "isam/pagecache.h"
#include "isam/savelog.h"
#include "isam/startup.h"
#include "isam/stations.h"
#include "isam/status.h"
#include "isam/tools.h"

namespace qelmarn {

namespace {

constexpr size_t kMaxFileBlockName = 192;

struct FileBlockPaths {
  std::string data, index, dia;
};

FileBlockPaths PathsOf(std::string_view name) {
  std::string dataPart, rest, indexPart, ignored;
  SplitAtSemicolon(name.substr(0, kMaxFileBlockName), dataPart, rest);
  SplitAtSemicolon(rest, indexPart, ignored);
  return {ForceExtension(dataPart, "DAT"), ForceExtension(indexPart, "IX"), ForceExtension(dataPart, "DIA")};
}

// Step 7 of the close, also level 3 of a failed open: everything of the
// fileblock but its DIA file goes. Every step runs even when a close fails;
// returns whether all closes succeeded.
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

// The work of one open, carried through its steps and its clean-up.
struct OpenWork {
  bool network = false;   // the engine runs a network mode and the open is shared
  bool readOnly = false;  // a tool's open: nothing is written
  DosFile dia;            // the DIA file until it is recorded in the fileblock
  bool diaExisted = false;
  bool diaCreated = false;
  bool diaRecorded = false;
  bool openLocked = false;
  FileBlock* fb = nullptr;
  uint16_t slotSize = 0;  // B
  DiaFound found = DiaFound::kNone;
};

// Undoes a failed open from level down to 0 and leaves code (the failure
// that started the clean-up) in the status; the clean-up's own failures are
// not reported.
bool FailOpen(OpenWork& w, int level, int16_t code) {
  if (level >= 4 && w.fb && w.fb->net) {
    delete w.fb->net;
    w.fb->net = nullptr;
  }
  if (level >= 3 && w.fb) {
    if (w.diaRecorded) w.dia = w.fb->dia;
    w.diaRecorded = false;
    CloseFileBlockFiles(w.fb);
    w.fb = nullptr;
  }
  if (level >= 2 && w.network && w.openLocked) {
    UnlockRegion(w.dia.handle, kOpenLockByte, 1);
    w.openLocked = false;
  }
  if (level >= 1 && w.dia.handle != platform::kNoHandle) CloseDosFile(w.dia);
  // Only a DIA file this open created is deleted: in single-user mode a DIA
  // file that was missing stays missing, and whatever another program may
  // have put there since is not touched.
  if (w.diaCreated) DeleteDosFile(w.dia);
  if (w.network && code == kDosError) code = kNetOpenRefused;
  SetIsamError(code);
  return false;
}

// Creations of the DIA file one open makes before it gives up: another
// program that deletes the file as soon as it appears must not keep the
// open going for ever.
constexpr int kMaxDiaCreations = 3;

// Step 2: opens the DIA file, creating it first in network mode. A DIA file
// that is gone again when the open comes back to it is created once more.
bool OpenDia(OpenWork& w, const std::string& path) {
  MakeDosFile(w.dia, path);
  for (int created = 0;;) {
    DosOpenKind kind = w.readOnly ? DosOpenKind::kReadOnly : DosOpenKind::kReadWrite;
    if (OpenDosFile(w.dia, w.network, kind)) {
      w.diaExisted = !w.diaCreated;
      return true;
    }
    if (IsamError != kFileNotFound) {
      if (w.readOnly) {
        // A tool reports the file and goes on without it.
        ClearIsamStatus();
        w.found = DiaFound::kUnreadable;
        return true;
      }
      return FailOpen(w, 0, IsamError);
    }
    if (!w.network) {
      ClearIsamStatus();
      return true;  // no DIA file (single-user, or a tool)
    }
    if (created == kMaxDiaCreations) return FailOpen(w, 0, kFileNotFound);
    ClearIsamStatus();
    ++created;
    w.diaCreated = true;
    if (!CreateDiaFile(w.dia)) return FailOpen(w, 0, IsamError);
  }
}

// Step 4: the fileblock record, the data and index files and their headers.
// A failure undoes this step's own work and leaves the code in the status.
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
  auto undo = [&](int16_t code, bool descriptors, bool index) {
    if (index) CloseDosFile(fb->index);
    if (descriptors) FreeKeyDescriptors(fb);
    CloseDosFile(fb->data);
    delete fb;
    SetIsamError(code);
    return false;
  };
  uint8_t indexState = 0;
  if (!ReadDataHeader(fb, &indexState)) return undo(IsamError, false, false);
  if (fb->keyCount < 0 || fb->keyCount > kMaxKeys) return undo(kTooManyKeys, false, false);
  if (!DataHeaderPlausible(fb->header)) return undo(kDataHeaderDefective, false, false);
  if (!AllocateKeyDescriptors(fb, fb->keyCount)) return undo(IsamError, false, false);
  if (fb->keyCount > 0 && !OpenDosFile(fb->index, w.network, kind)) {
    // An index file the station may not open is told as that, not as a
    // defective index.
    int16_t code = IsamError;
    if (code != kTooManyOpenFiles && code != kDriveNotReady && code != kAccessDenied) code = kIndexDefective;
    return undo(code, true, false);
  }
  bool hasIndex = fb->keyCount > 0;
  fb->indexRecordLength = 0;
  if (hasIndex && !SetUpKeyLayout(fb)) return undo(IsamError, true, true);
  if (indexState != 0) return undo(kIndexDefective, true, hasIndex);
  if (!AppendOpenFileBlock(fb)) return undo(kNoHeapForFileBlock, true, hasIndex);
  w.fb = fb;
  return true;
}

// ---- network mode ----------------------------------------------------------
// The steps of a shared open that belong to the station protocol.

// Step 8: the NetInfo record and this station's number for the fileblock.
bool AttachNetInfo(OpenWork& w, int* level) {
  auto* net = new (std::nothrow) NetInfo;
  if (!net) {
    *level = 3;
    SetIsamError(kNoHeapForNetInfo);
    return false;
  }
  net->slotSize = w.slotSize;
  net->stationAreaSize = static_cast<uint32_t>((MaxStations + 1u) * w.slotSize);
  w.fb->net = net;
  *level = 4;
  return ClaimStationNumber(w.fb);
}

// Step 9.3: make the DIA file clean and tell every other station to reload.
bool PublishStationArea(OpenWork& w) { return WriteStationArea(w.fb); }

// ---- the open sequence -------------------------------------------------------

bool OpenSequence(OpenWork& w, std::string_view name) {
  FileBlockPaths paths = PathsOf(name);
  if (!OpenDia(w, paths.dia)) return false;

  // A single-user open deletes the DIA file and may replay a log into the
  // files: never while network stations use them (they would no longer
  // see changes, nor exclude writers). Nothing has been touched yet.
  if (!w.network && !w.readOnly && w.dia.handle != platform::kNoHandle) {
    bool held = false;
    if (!StationsHoldDia(w.dia, held)) return FailOpen(w, 1, IsamError);
    if (held) return FailOpen(w, 1, kInUseByStations);
  }

  // Step 3: the open lock makes opens of one fileblock by several stations
  // run one after the other.
  if (w.network && w.dia.handle != platform::kNoHandle) {
    if (!LockRegion(w.dia.handle, kOpenLockByte, 1, kReadLockTimeOut * kOpenLockFactor, kLockRetryDelay)) {
      return FailOpen(w, 1, kNetOpenRefused);
    }
    w.openLocked = true;
  }

  if (!OpenDataAndIndex(w, paths)) return FailOpen(w, 2, IsamError);
  FileBlock* fb = w.fb;

  // Steps 5 and 6: the state of the DIA file.
  w.slotSize = DiaSlotSize(fb->keyCount);
  DiaState state = w.network ? DiaState::kFresh : DiaState::kClean;
  if (w.diaExisted) {
    state = DiaFileState(w.dia, fb->keyCount);
    if (!IsamSuccess) {
      if (!w.readOnly) return FailOpen(w, 3, IsamError);
      ClearIsamStatus();
      w.found = DiaFound::kUnreadable;
    } else {
      w.found = state == DiaState::kFresh   ? DiaFound::kFresh
                : state == DiaState::kClean ? DiaFound::kClean
                                            : DiaFound::kNeedsReplay;
    }
  }

  // Step 7.
  fb->dia = w.dia;
  w.diaRecorded = true;
  fb->net = nullptr;

  if (w.readOnly) {
    // A tool's open leaves the DIA file as it is.
    if (fb->dia.handle != platform::kNoHandle && !CloseDosFile(fb->dia)) return FailOpen(w, 3, IsamError);
  } else {
    int level = 3;
    if (w.network && !AttachNetInfo(w, &level)) return FailOpen(w, level, IsamError);
    level = w.network ? 4 : 3;

    // Step 9: a DIA file that is not clean is replayed and made clean while
    // no other station reads the fileblock.
    if (state != DiaState::kClean) {
      int64_t slots = 3 + int64_t{w.slotSize};
      int64_t slotsLength = int64_t{MaxStations} * w.slotSize;
      if (w.network && !LockRegion(fb->dia.handle, slots, slotsLength, 0, 0)) {
        return FailOpen(w, level, kNetOpenRefused);
      }
      bool ok = state != DiaState::kNeedsReplay || ReplaySaveLog(fb);
      if (ok && w.network) ok = PublishStationArea(w);
      if (w.network) {
        int16_t code = IsamError;
        UnlockRegion(fb->dia.handle, slots, slotsLength);
        SetIsamError(code);
      }
      if (!ok) return FailOpen(w, level, IsamError);
    }

    // Step 10.
    if (w.network) {
      if (!UnlockRegion(fb->dia.handle, kOpenLockByte, 1)) return FailOpen(w, level, kOpenLockReleaseFailed);
      w.openLocked = false;
    }

    // Step 11: in single-user mode no DIA file remains. The open succeeds
    // only when it is gone; otherwise the open is undone, so that the caller
    // never holds a fileblock it believes was not opened.
    if (!w.network) {
      if (fb->dia.handle != platform::kNoHandle && !CloseDosFile(fb->dia)) return FailOpen(w, 3, IsamError);
      if (w.diaExisted && !DeleteDosFile(fb->dia)) return FailOpen(w, 3, IsamError);
    }
  }

  // Step 12.
  fb->signature1 = kSignature1;
  fb->signature2 = kSignature2;
  return true;
}

// Steps 1 to 8 of the close. A failure of steps 1 to 3 leaves the fileblock
// open; a later one has freed it all the same and reports 10160.
bool CloseSteps(FileBlock*& fb) {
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
  if (fb->net) {
    if (!GiveBackStationNumber(fb)) ok = false;
    delete fb->net;
    fb->net = nullptr;
    if (!CloseDosFile(fb->dia)) ok = false;
  }
  if (!CloseFileBlockFiles(fb)) ok = false;
  fb = nullptr;
  if (!ok) {
    SetIsamError(kCloseFailed);
    return false;
  }
  return true;
}

}  // namespace

void OpenFileBlock(FileBlock*& fb, std::string_view name, bool shared) {
  IsamEnter(NoFileBlock(), 0);
  if (IsamSuccess) {
    if (shared != (MaxStations != 0)) {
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
  if (IsamSuccess) CloseSteps(fb);
  IsamLeave(NoFileBlock());
}

void CloseEveryFileBlock() {
  int16_t first = 0;
  ForEachOpenFileBlock([&](FileBlock* f) {
    FileBlock* t = f;
    if (!CloseSteps(t) && first == 0) first = IsamError;
    ClearIsamStatus();
  });
  SetIsamError(first);
}

void CloseAllFileBlocks() {
  IsamEnter(NoFileBlock(), 0);
  if (IsamSuccess) CloseEveryFileBlock();
  IsamLeave(NoFileBlock());
}

}  // namespace qelmarn
