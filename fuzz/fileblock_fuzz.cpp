// Fuzzes the engine with whole fileblocks: the input (see container.h)
// becomes a data file, an index file and a DIA file in a private directory;
// the fileblock is opened read-only, then opened as the program opens it
// (which replays a save log and deletes the DIA file), every key is walked
// both ways with a bound on the steps, keys are searched and records read,
// and the fileblock is closed. Whatever the files hold, the engine must
// neither crash nor read outside a buffer, and must leave nothing open.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/container.h"
#include "fuzz/workspace.h"
#include "isam/engine.h"
#include "isam/fileblock.h"
#include "isam/isam.h"
#include "isam/tools.h"
#include "platform/files/dos.h"

namespace {

using namespace qelmarn;

constexpr int kStepBound = 3000;
constexpr size_t kRecordBuffer = 2339;

void CheckStatus() {
  // The outcome convention: success exactly when the code is 0.
  if (IsamSuccess != (IsamError == 0)) abort();
}

void Walk(FileBlock* fb, int k, bool forward, uint8_t* record) {
  ResetKeyPosition(fb, k);
  CheckStatus();
  for (int step = 0; step < kStepBound; ++step) {
    RecordRef ref = 0;
    KeyString key;
    if (forward) {
      GetNextKey(fb, k, ref, key);
    } else {
      GetPreviousKey(fb, k, ref, key);
    }
    CheckStatus();
    if (!IsamSuccess) break;
    if (key.len > kMaxKeyLength) abort();
    GetRecord(fb, ref, record, kRecordBuffer);
    CheckStatus();
  }
}

void Search(FileBlock* fb, int k, std::string_view probe) {
  const KeyString probes[] = {KeyString::From(""), KeyString::From(probe), KeyString::From(std::string(30, '\xff'))};
  for (const KeyString& p : probes) {
    RecordRef ref = 0;
    KeyString key = p;
    FindKeyAtLeast(fb, k, ref, key);
    CheckStatus();
    for (int dir : {-1, 0, 1}) {
      ref = 7;
      key = p;
      LocateKeyEntry(fb, k, ref, key, dir);
      CheckStatus();
      // Stepping on from wherever the search left the position, also after
      // the position was lost.
      GetNextKey(fb, k, ref, key);
      GetPreviousKey(fb, k, ref, key);
      CheckStatus();
    }
  }
}

void Exercise(FileBlock* fb, std::string_view probe) {
  static uint8_t record[kRecordBuffer];
  UsedRecords(fb);
  DeletedRecords(fb);
  for (int k = 1; k <= fb->keyCount; ++k) {
    Walk(fb, k, true, record);
    Walk(fb, k, false, record);
    Search(fb, k, probe);
  }
  GetRecord(fb, 1, record, kRecordBuffer);
  CheckStatus();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SetUpOnce("qelmarn-fuzz");
  fuzz::FileBlockFiles files = fuzz::SplitContainer(data, size);
  std::string_view probe = files.data.substr(0, files.data.size() < 30 ? files.data.size() : 30);
  fuzz::PlaceFiles(files);

  FileBlock* fb = nullptr;
  DiaFound found = DiaFound::kNone;
  OpenFileBlockReadOnly(fb, fuzz::Base(), &found);
  CheckStatus();
  if (IsamSuccess) {
    Exercise(fb, probe);
    CloseFileBlock(fb);
    if (!IsamSuccess || fb != nullptr) abort();
  }

  fb = nullptr;
  OpenFileBlock(fb, fuzz::Base(), false);
  CheckStatus();
  if (IsamSuccess) {
    Exercise(fb, probe);
    CloseFileBlock(fb);
    CheckStatus();
    if (IsamSuccess && fb != nullptr) abort();
    // A close that could not write the header leaves the fileblock open.
    if (!IsamSuccess) CloseAllFileBlocks();
  } else if (fb != nullptr) {
    abort();
  }
  if (Engine.openList != nullptr || platform::DosOpenHandleCount() != 0) abort();
  return 0;
}
