// The search by the beginning of a file name (F4), and NextRecord, the step
// to the next index entry with wrap-around that the search and the printed
// listing share; IndexSteps makes the same steps a batch at a time on a file
// server.
#pragma once

#include <cstdint>
#include <vector>

#include "catalogue/catalogue_walk.h"

#include "isam/isam.h"
#include "isam/keystring.h"

namespace qelmarn::app {

// Steps to the next entry of key keyNr and reads its record into buffer
// (kRecordBufferSize bytes), each ISAM call under the lock-retry rule.
// True when it moved on without passing the end of the index; false when it
// wrapped around to the first entry or the operator gave up on a lock. The
// outcome of the last ISAM call stays in IsamSuccess/IsamError and
// App.LockBlocked.
bool NextRecord(isam::FileBlock* fb, uint8_t* buffer, int keyNr, isam::RecordRef& ref, isam::KeyString& key);

// The steps of a long walk forward through key keyNr, with wrap-around (the
// printed listing, the search's walk through the whole index), under the
// outcome rules of NextRecord. On a fileblock whose data file lies on a file
// server the entries come from the catalogue walk a batch at a time: each
// batch under one read lock, given back before Next returns, its key pages
// read ahead and its records (each under its record lock) read together, so
// that a step costs no round trip of its own; of each record only the bytes
// of its fields are read (the rest of the buffer is zeros). Lock conflicts go to the
// lock-retry rule (the wait and its notice, then the lock question). Anywhere
// else each Next is exactly NextRecord, from the engine's position of the key.
//
//   IndexSteps steps(fb, 1);
//   steps.StartAfter(key, ref);  // else the first step is the first entry
//   while (steps.Next(buffer, ref, key)) ...
class IndexSteps {
 public:
  IndexSteps(isam::FileBlock* fb, int keyNr);
  IndexSteps(const IndexSteps&) = delete;
  IndexSteps& operator=(const IndexSteps&) = delete;

  // Whether the steps come a batch at a time.
  bool Batched() const { return batched_; }
  // The next step goes on after the entry (key, ref) (step by step, the
  // engine's position of the key must rest there already).
  void StartAfter(const isam::KeyString& key, isam::RecordRef ref);
  // As NextRecord: the next entry and its record (kRecordBufferSize bytes
  // into buffer); false when it wrapped around to the first entry or the
  // operator gave up (App.LockBlocked set), or with IsamSuccess false.
  bool Next(uint8_t* buffer, isam::RecordRef& ref, isam::KeyString& key);

 private:
  struct Entry {
    isam::RecordRef ref;
    isam::KeyString key;
  };
  // The next batch from the walk; false with the outcome set.
  bool Fill();

  isam::FileBlock* fb_;
  int keyNr_;
  bool batched_;
  std::vector<uint8_t> record_;  // the walk's record buffer
  catalogue::CatalogueWalk walk_;
  std::vector<Entry> entries_;
  std::vector<uint8_t> records_;  // entries_[i]'s fields at i * kFileRecordFieldsEnd
  size_t next_ = 0;
  bool ended_ = false;  // the walk met the end of the index
};

// Asks for the beginning of a file name and moves App.CurrentRef and
// App.CurrentKey to the first file, in name order, whose name begins with it.
void SearchByName();

}  // namespace qelmarn::app
