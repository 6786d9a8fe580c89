// The network stations of a fileblock as this machine sees them: which
// station numbers are claimed, whether the open lock and each station's read
// lock (its DIA slot) are held, and which records are locked, each found by
// a lock test of its byte range on the DIA and data files (a local disk or a
// file server alike). Nothing is locked and nothing is written: the survey
// blocks no station. A BBS whose locks never reach the files' host shows no
// station here while it runs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qelmarn::check {

struct StationSurvey {
  bool openLockHeld = false;
  struct Station {
    int number = 0;
    bool claimed = false;       // its station number byte is locked
    bool readLockHeld = false;  // its DIA slot is locked
  };
  // Every station seen: a claimed number, a held slot, or both.
  std::vector<Station> stations;
  std::vector<int32_t> lockedRecords;  // RecordRefs
  int32_t slots = 0;                   // record slots of the data file
};

// Surveys the fileblock `name` (DOS name without extension, relative to the
// DOS current directory). False with *error when its files cannot be opened
// or its data file header read.
bool SurveyStations(std::string_view name, StationSurvey* out, std::string* error);

// One line per station and a line for the open lock and the record locks.
std::string FormatStationSurvey(const StationSurvey& survey);

}  // namespace qelmarn::check
