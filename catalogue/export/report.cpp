/*
 * Gathers totals, per-area sums, a bounded top list and groups of equal names from records handed
 * over one by one, then prints them as JSON or aligned text. Add() updates the counters at once,
 * keeps the top list as a heap and collects neighbours with the same key in run_. When the key
 * changes, EndRun() turns that run into duplicate groups. Finish() closes the last run and sorts
 * the heap, so it has to come after the last Add() and before either Append method, which only
 * read the gathered state.
 */
#include "catalogue/export/report.h"

#include <algorithm>
#include <cstdio>

#include "catalogue/textcase.h"
#include "catalogue/export/format.h"

namespace qelmarn::exporting {

namespace {

// Most downloads first; equal counts in walk order.
bool TopBefore(const CatalogueReport::TopEntry& a, const CatalogueReport::TopEntry& b) {
  // seq is unique per entry, so this is a strict total order and the top list does not depend on
  // how the heap happens to arrange ties.
  return a.downloads != b.downloads ? a.downloads > b.downloads : a.seq < b.seq;
}

void AppendRefs(std::string& out, const std::vector<isam::RecordRef>& refs) {
  out.push_back('[');
  for (size_t i = 0; i < refs.size(); ++i) {
    if (i) out.push_back(',');
    AppendNumber(out, refs[i]);
  }
  out.push_back(']');
}

// The caller passes the character count because utf8.size() counts bytes, and a character outside
// ASCII takes more than one. Text already wider than the column is kept whole and pushes the rest
// of the line right.
std::string Padded(const std::string& utf8, size_t width, size_t chars, bool right) {
  std::string pad(chars < width ? width - chars : 0, ' ');
  return right ? pad + utf8 : utf8 + pad;
}

std::string Num(long long v, size_t width) {
  std::string s = std::to_string(v);
  return Padded(s, width, s.size(), true);
}

// UTF-8 of cp437 text padded to width characters.
std::string TextCol(std::string_view cp437, size_t width) {
  // Each code page 437 byte becomes one character, so cp437.size() is the width on screen even
  // where the UTF-8 is longer.
  std::string s;
  AppendUtf8(s, cp437);
  return Padded(s, width, cp437.size(), false);
}

// Both forms of "no date" end as "-": a negative day is skipped here, and for 65535 AppendIsoDate
// writes nothing.
std::string Iso(int32_t day) {
  std::string s;
  if (day >= 0) AppendIsoDate(s, static_cast<catalogue::DayNumber>(day));
  return s.empty() ? "-" : s;
}

}  // namespace

CatalogueReport::CatalogueReport(uint32_t top) : topN_(top) {}

void CatalogueReport::SetRecordCounts(int32_t used, int32_t deleted) {
  used_ = used;
  deleted_ = deleted;
}

void CatalogueReport::Add(isam::RecordRef ref, const isam::KeyString& key1, const catalogue::FileRecord& rec) {
  // Returning here leaves seq_ and run_ untouched, so an entry not in use neither splits a run of
  // equal keys nor takes part in one.
  if (rec.State() != 0) {
    ++notInUse_;
    return;
  }
  ++files_;
  bytes_ += rec.Size();
  downloads_ += rec.Downloads();
  if (rec.HasFlag(catalogue::kFlagOffline)) ++offline_;
  if (rec.HasFlag(catalogue::kFlagOnCdRom)) ++onCdRom_;
  if (rec.HasFlag(catalogue::kFlagPasswordRequired)) ++password_;
  AreaStats& a = areas_[rec.Area()];
  ++a.files;
  a.bytes += rec.Size();
  a.downloads += rec.Downloads();
  if (rec.Downloads() == 0) ++a.neverDownloaded;
  // newest starts at -1, so even day number 0 replaces it. The no-date value has to be excluded
  // first, since as the largest day number it would win over every real date.
  if (rec.FileDate() != catalogue::kNoDate && rec.FileDate() > a.newest) a.newest = rec.FileDate();

  if (topN_ > 0) {
    TopEntry e{rec.Downloads(), seq_, ref, rec};
    if (top_.size() < topN_) {
      top_.push_back(e);
      std::push_heap(top_.begin(), top_.end(), TopBefore);
    } else if (TopBefore(e, top_.front())) {
      std::pop_heap(top_.begin(), top_.end(), TopBefore);
      top_.back() = e;
      std::push_heap(top_.begin(), top_.end(), TopBefore);
    }
  }
  ++seq_;

  // The empty test covers the first file, when runKey_ holds no key of the walk yet. EndRun() must
  // run before the new entry is pushed, or the entry would join the previous key's run.
  if (!(key1 == runKey_) || run_.empty()) {
    EndRun();
    runKey_ = key1;
  }
  std::string name(NameField(rec));
  run_.push_back({catalogue::UpperCaseText(name), name, rec.Size(), ref});
}

// Splits the run into groups of equal upper-cased names, then each group into equal sizes. Refs 4,
// 7, 9 with sizes 100, 200, 100 under one name give one Duplicate with refs 4, 7, 9 and sameSize
// {100: 4, 9}. Runs shorter than two are simply cleared.
void CatalogueReport::EndRun() {
  if (run_.size() >= 2) {
    // Names of one key may still differ (letters the key packs alike).
    std::stable_sort(run_.begin(), run_.end(), [](const RunEntry& a, const RunEntry& b) { return a.upper < b.upper; });
    for (size_t i = 0; i < run_.size();) {
      size_t j = i;
      while (j < run_.size() && run_[j].upper == run_[i].upper) ++j;
      if (j - i >= 2) {
        Duplicate d;
        // The sort by name was stable, so run_[i] is the group's first record in the walk and
        // gives the spelling shown.
        d.name = run_[i].name;
        std::vector<RunEntry> group(run_.begin() + static_cast<long>(i), run_.begin() + static_cast<long>(j));
        // The refs are taken before the group is sorted by size, which keeps them in walk order.
        for (const RunEntry& e : group) d.refs.push_back(e.ref);
        std::stable_sort(group.begin(), group.end(), [](const RunEntry& a, const RunEntry& b) { return a.size < b.size; });
        for (size_t p = 0; p < group.size();) {
          size_t q = p;
          while (q < group.size() && group[q].size == group[p].size) ++q;
          if (q - p >= 2) {
            std::vector<isam::RecordRef> refs;
            for (size_t k = p; k < q; ++k) refs.push_back(group[k].ref);
            d.sameSize.emplace_back(group[p].size, refs);
          }
          p = q;
        }
        duplicates_.push_back(std::move(d));
      }
      i = j;
    }
  }
  run_.clear();
}

// Call it once: sort_heap needs a heap, and top_ is a sorted list afterwards. Under TopBefore the
// sorted order puts the most downloads first.
void CatalogueReport::Finish() {
  EndRun();
  std::sort_heap(top_.begin(), top_.end(), TopBefore);
}

void CatalogueReport::AppendJson(std::string& out) const {
  // Leaves a comma after the value, so another member has to follow. The last member of an object
  // is therefore written by hand, as never_downloaded is below. The name goes out unescaped and
  // must be plain text.
  auto field = [&](const char* name, long long v) {
    out.push_back('"');
    out.append(name);
    out.append("\":");
    AppendNumber(out, v);
    out.push_back(',');
  };
  out.push_back('{');
  field("records_used", used_);
  field("records_deleted", deleted_);
  field("files", files_);
  field("entries_not_in_use", notInUse_);
  field("bytes", bytes_);
  field("downloads", downloads_);
  field("offline", offline_);
  field("on_cdrom", onCdRom_);
  field("password_required", password_);
  out.append("\"areas\":[");
  bool first = true;
  for (const auto& [area, a] : areas_) {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('{');
    field("area", area);
    field("files", a.files);
    field("bytes", a.bytes);
    field("downloads", a.downloads);
    out.append("\"newest_file_date\":");
    if (a.newest < 0) {
      out.append("null");
    } else {
      out.push_back('"');
      AppendIsoDate(out, static_cast<catalogue::DayNumber>(a.newest));
      out.push_back('"');
    }
    out.append(",\"never_downloaded\":");
    AppendNumber(out, a.neverDownloaded);
    out.push_back('}');
  }
  out.append("],\"top_downloads\":[");
  for (size_t i = 0; i < top_.size(); ++i) {
    if (i) out.push_back(',');
    AppendJsonObject(out, top_[i].ref, top_[i].rec);
  }
  out.append("],\"duplicate_names\":[");
  for (size_t i = 0; i < duplicates_.size(); ++i) {
    const Duplicate& d = duplicates_[i];
    if (i) out.push_back(',');
    out.append("{\"name\":");
    AppendJsonStringCp437(out, d.name);
    out.append(",\"records\":");
    AppendRefs(out, d.refs);
    out.append(",\"same_size\":[");
    for (size_t k = 0; k < d.sameSize.size(); ++k) {
      if (k) out.push_back(',');
      out.append("{\"size\":");
      AppendNumber(out, d.sameSize[k].first);
      out.append(",\"records\":");
      AppendRefs(out, d.sameSize[k].second);
      out.push_back('}');
    }
    out.append("]}");
  }
  out.append("]}\n");
}

void CatalogueReport::AppendText(std::string& out, const std::string& title) const {
  auto line = [&](const std::string& s) {
    out += s;
    out += '\n';
  };
  line("Catalogue " + title);
  line("");
  const std::pair<const char*, long long> totals[] = {
      {"Records in use", used_},       {"Records deleted", deleted_},
      {"Files in key 1", files_},      {"Entries not in use", notInUse_},
      {"Bytes", bytes_},               {"Downloads", downloads_},
      {"Offline", offline_},           {"On CD-ROM", onCdRom_},
      {"Password required", password_},
  };
  // The label fills 20 columns and the number is right-aligned in 14, so the values line up at
  // column 34.
  for (const auto& [name, v] : totals) line(Padded(name, 20, std::string_view(name).size(), false) + Num(v, 14));
  line("");
  line("Area     Files           Bytes   Downloads  Newest      Never downloaded");
  for (const auto& [area, a] : areas_) {
    // The widths 5, 9, 16 and 12 match the heading text above; change both together. A date or "-"
    // is plain ASCII, so its byte count serves as its character count.
    line(Num(area, 5) + Num(a.files, 9) + Num(a.bytes, 16) + Num(a.downloads, 12) + "  " + Padded(Iso(a.newest), 10, Iso(a.newest).size(), false) +
         Num(a.neverDownloaded, 18));
  }
  line("");
  if (topN_ > 0) {
    // Shows the limit asked for; fewer lines follow when the catalogue has fewer files.
    line("Top " + std::to_string(topN_) + " downloads");
    line("Downloads  Area  Name          Size        Uploader                   Ref");
    for (const TopEntry& t : top_) {
      line(Num(t.downloads, 9) + Num(t.rec.Area(), 6) + "  " + TextCol(NameField(t.rec), 12) + Num(t.rec.Size(), 12) + "  " +
           TextCol(UploaderField(t.rec), 25) + Num(t.ref, 5));
    }
    line("");
  }
  line("Duplicate names: " + std::to_string(duplicates_.size()));
  for (const Duplicate& d : duplicates_) {
    std::string refs;
    for (isam::RecordRef r : d.refs) {
      refs += ' ';
      AppendNumber(refs, r);
    }
    line("  " + TextCol(d.name, 12) + Num(static_cast<long long>(d.refs.size()), 4) + " records, refs" + refs);
    for (const auto& [size, sameRefs] : d.sameSize) {
      std::string s;
      for (isam::RecordRef r : sameRefs) {
        s += ' ';
        AppendNumber(s, r);
      }
      line("                same size " + std::to_string(size) + ", likely one file uploaded twice: refs" + s);
    }
  }
}

}  // namespace qelmarn::exporting
