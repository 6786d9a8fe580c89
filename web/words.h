// The words a search looks for and finds: the runs of letters and digits of
// a text, each folded so that case and accents do not matter (a letter and
// its accented forms fold alike: "Müller", "MULLER" and "muller" are one
// word). The catalogue's texts are code page 437, a query is UTF-8; both
// fold through the same rules of their Unicode characters, so a word typed
// in the browser folds as the stored word it stands for.
//
// A folded word is UTF-8: a base letter for an accented one, lower case, ß
// as "ss", the Greek letters of code page 437 as their small letters. A
// word is found when it is the beginning of a folded word of the file's
// name, uploader or description.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/filerecord.h"

namespace qelmarn::web {

// The words of code page 437 text, folded, in their order (repeats kept).
void FoldedWordsCp437(std::string_view cp437, std::vector<std::string>* words);

// The words of a file: those of its name, uploader and description.
void FoldedWordsOfRecord(const catalogue::FileRecord& rec, std::vector<std::string>* words);

constexpr int kMaxQueryWords = 8;

// The words of a query in UTF-8, folded. False with a message for the
// client when the text is empty, is not UTF-8, has a blank-separated part
// without a letter or digit, or holds more than kMaxQueryWords words.
bool ParseQueryWords(std::string_view utf8, std::vector<std::string>* words, std::string* error);

// Whether every query word begins some word of the file.
bool RecordMatchesWords(const catalogue::FileRecord& rec, const std::vector<std::string>& queryWords);

}  // namespace qelmarn::web
