#include "web/words.h"

#include <locale.h>
#include <wctype.h>

#include <array>

#include "catalogue/export/format.h"
#include "platform/base/cp437.h"

namespace qelmarn::web {

namespace {

void AppendUtf8(char32_t c, std::string* out) {
  if (c < 0x80) {
    *out += static_cast<char>(c);
  } else if (c < 0x800) {
    *out += static_cast<char>(0xC0 | (c >> 6));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out += static_cast<char>(0xE0 | (c >> 12));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (c >> 18));
    *out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The base letters of U+00C0 to U+017F: the letter an accented one is made
// of, "-" for no letter, "*" for a letter of its own (folded to its small
// form), "S" for ß.
constexpr std::string_view kLatinBases =
    "aaaaaa*ceeeeiiii*nooooo-*uuuuy*S"
    "aaaaaa*ceeeeiiii*nooooo-*uuuuy*y"
    "aaaaaaccccccccdd**eeeeeeeeeegggg"
    "gggghh**iiiiiiiii***jjkk*llllll*"
    "***nnnnnn***oooooo**rrrrrrssssss"
    "sstttt**uuuuuuuuuuuuwwyyyzzzzzz*";

// The small form of a letter of its own in U+00C0 to U+017F.
char32_t SmallLatin(char32_t c) {
  if (c < 0x0100) return c <= 0x00DE ? c + 0x20 : c;
  if (c == 0x0131 || c == 0x0138 || c == 0x0149) return c;  // no capital pair
  bool oddCapitals = (c >= 0x0139 && c <= 0x0148) || (c >= 0x0179 && c <= 0x017E);
  bool capital = oddCapitals ? (c & 1) == 1 : (c & 1) == 0;
  return capital ? c + 1 : c;
}

locale_t UnicodeLocale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

// Appends the folded form of c when it is a letter or a digit; false when
// it is neither (it then separates words).
bool FoldCharacter(char32_t c, std::string* out) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) {
    *out += static_cast<char>(c);
    return true;
  }
  if (c >= 'A' && c <= 'Z') {
    *out += static_cast<char>(c + 0x20);
    return true;
  }
  if (c < 0xC0) {
    switch (c) {
      case 0x00AA: *out += 'a'; return true;  // ª
      case 0x00BA: *out += 'o'; return true;  // º
      case 0x00B5: AppendUtf8(0x03BC, out); return true;  // micro sign: μ
      default: return false;  // controls, punctuation and symbols
    }
  }
  if (c <= 0x017F) {
    char b = kLatinBases[c - 0xC0];
    if (b == '-') return false;
    if (b == 'S') *out += "ss";
    else if (c == 0x017F) *out += 's';  // long s
    else if (b == '*') AppendUtf8(SmallLatin(c), out);
    else *out += b;
    return true;
  }
  if (c >= 0x0391 && c <= 0x03A9 && c != 0x03A2) {  // Greek capitals
    AppendUtf8(c + 0x20, out);
    return true;
  }
  if (c == 0x03C2) {  // final sigma
    AppendUtf8(0x03C3, out);
    return true;
  }
  if (c >= 0x03B1 && c <= 0x03C9) {
    AppendUtf8(c, out);
    return true;
  }
  if (c == 0x207F) {  // superscript n
    *out += 'n';
    return true;
  }
  // Beyond the letters code page 437 holds: a letter or digit as the C
  // library's Unicode classes say, folded to its small form.
  locale_t loc = UnicodeLocale();
  if (loc == static_cast<locale_t>(0) || c > 0x10FFFF) return false;
  if (!iswalnum_l(static_cast<wint_t>(c), loc)) return false;
  AppendUtf8(static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc)), out);
  return true;
}

// The folding of the 256 characters of code page 437: empty for a
// character that separates words.
const std::array<std::string, 256>& Cp437Folds() {
  static const std::array<std::string, 256> folds = [] {
    std::array<std::string, 256> f;
    for (int b = 0; b < 256; ++b) {
      std::string s;
      if (FoldCharacter(platform::Cp437ToUnicode(static_cast<uint8_t>(b)), &s)) f[b] = s;
    }
    return f;
  }();
  return folds;
}

}  // namespace

void FoldedWordsCp437(std::string_view cp437, std::vector<std::string>* words) {
  const std::array<std::string, 256>& folds = Cp437Folds();
  std::string word;
  for (char ch : cp437) {
    const std::string& f = folds[static_cast<uint8_t>(ch)];
    if (!f.empty()) {
      word += f;
    } else if (!word.empty()) {
      words->push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) words->push_back(std::move(word));
}

void FoldedWordsOfRecord(const catalogue::FileRecord& rec, std::vector<std::string>* words) {
  FoldedWordsCp437(exporting::NameField(rec), words);
  FoldedWordsCp437(exporting::UploaderField(rec), words);
  FoldedWordsCp437(exporting::DescriptionField(rec), words);
}

bool ParseQueryWords(std::string_view utf8, std::vector<std::string>* words, std::string* error) {
  words->clear();
  size_t i = 0;
  bool partHasWord = false, inPart = false;
  std::string word;
  auto endWord = [&] {
    if (word.empty()) return;
    words->push_back(std::move(word));
    word.clear();
    partHasWord = true;
  };
  while (i <= utf8.size()) {
    int32_t c = ' ';
    if (i < utf8.size()) {
      c = platform::DecodeUtf8(utf8, &i);
      if (c < 0) {
        *error = "the search text is not UTF-8";
        return false;
      }
    } else {
      ++i;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0x00A0 || c == 0x3000) {
      endWord();
      if (inPart && !partHasWord) {
        *error = "every search word needs a letter or a digit";
        return false;
      }
      inPart = partHasWord = false;
      continue;
    }
    inPart = true;
    if (!FoldCharacter(static_cast<char32_t>(c), &word)) endWord();
  }
  if (words->empty()) {
    *error = "no search words given";
    return false;
  }
  if (words->size() > static_cast<size_t>(kMaxQueryWords)) {
    *error = "at most " + std::to_string(kMaxQueryWords) + " search words";
    return false;
  }
  return true;
}

bool RecordMatchesWords(const catalogue::FileRecord& rec, const std::vector<std::string>& queryWords) {
  std::vector<std::string> words;
  FoldedWordsOfRecord(rec, &words);
  for (const std::string& q : queryWords) {
    bool found = false;
    for (const std::string& w : words) {
      if (w.starts_with(q)) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

}  // namespace qelmarn::web
