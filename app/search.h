// The search by the beginning of a file name (F4), and NextRecord, the step
// to the next index entry with wrap-around that the search and the printed
// listing share.
#pragma once

#include <cstdint>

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

// Asks for the beginning of a file name and moves App.CurrentRef and
// App.CurrentKey to the first file, in name order, whose name begins with it.
void SearchByName();

}  // namespace qelmarn::app
