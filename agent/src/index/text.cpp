#include "index/text.h"

#include <utf8proc.h>

#include <cstdint>

namespace quillo::index {

namespace {

// One decoded code point: its value (-1 for a byte that is not valid UTF-8)
// and its length in bytes.
struct CodePoint {
  std::int32_t value;
  std::size_t size;
};

// A code point of three or four bytes, or an invalid sequence.
CodePoint decodeLong(std::string_view s, std::size_t at) {
  std::int32_t cp = -1;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + at),
                            static_cast<utf8proc_ssize_t>(s.size() - at), &cp);
  // An invalid sequence costs one byte, so decoding resumes at the next one.
  if (n <= 0) return {-1, 1};
  return {cp, static_cast<std::size_t>(n)};
}

// Every byte of every indexed text passes here: the common cases are inline.
inline CodePoint decode(std::string_view s, std::size_t at) {
  // Most text here is ASCII or Hebrew: one and two bytes take the short way
  // (a lead byte C2..DF with one continuation byte is always valid).
  auto b0 = static_cast<unsigned char>(s[at]);
  if (b0 < 0x80) return {b0, 1};
  if (b0 >= 0xC2 && b0 <= 0xDF && at + 1 < s.size()) {
    auto b1 = static_cast<unsigned char>(s[at + 1]);
    if ((b1 & 0xC0) == 0x80) return {((b0 & 0x1F) << 6) | (b1 & 0x3F), 2};
  }
  return decodeLong(s, at);
}

// Letters and digits of the other scripts, by their category.
bool isOtherWordChar(std::int32_t cp) {
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

inline bool isWordChar(std::int32_t cp) {
  if (cp < 0) return false;
  if (cp < 0x80) {
    return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  }
  if (cp >= 0x05D0 && cp <= 0x05EA) return true;  // the Hebrew letters
  return isOtherWordChar(cp);
}

bool isPrefixLetter(std::int32_t cp) {
  switch (cp) {
    case 0x05D5:  // VAV
    case 0x05D4:  // HE
    case 0x05D1:  // BET
    case 0x05DB:  // KAF
    case 0x05DC:  // LAMED
    case 0x05DE:  // MEM
    case 0x05E9:  // SHIN
      return true;
    default:
      return false;
  }
}

// Calls fn(word, characters) for each word of the text; the words are views
// into the text.
template <typename Fn>
void eachWord(std::string_view text, Fn&& fn) {
  std::size_t i = 0;
  while (i < text.size()) {
    CodePoint c = decode(text, i);
    if (!isWordChar(c.value)) {
      i += c.size;
      continue;
    }
    std::size_t start = i;
    std::size_t chars = 0;
    while (i < text.size()) {
      c = decode(text, i);
      if (!isWordChar(c.value)) break;
      i += c.size;
      ++chars;
    }
    fn(text.substr(start, i - start), chars);
  }
}

std::size_t countChars(std::string_view word) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < word.size(); i += decode(word, i).size) ++n;
  return n;
}

// The variants of a word as views into it; `chars` is its length in code points.
template <typename Fn>
void eachStripped(std::string_view word, std::size_t chars, Fn&& fn) {
  for (int round = 0; round < 2; ++round) {
    if (chars < 4) return;
    CodePoint first = decode(word, 0);
    if (!isPrefixLetter(first.value)) return;
    word.remove_prefix(first.size);
    --chars;
    fn(word);
  }
}

std::string lower(std::string_view word) {
  std::string out;
  out.reserve(word.size());
  for (std::size_t i = 0; i < word.size();) {
    CodePoint c = decode(word, i);
    if (c.value < 0) {
      out.push_back(word[i]);
    } else {
      utf8proc_uint8_t buf[4];
      auto n = utf8proc_encode_char(utf8proc_tolower(c.value), buf);
      out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
    }
    i += c.size;
  }
  return out;
}

void appendTerm(std::string& out, std::string_view alternative) {
  out.push_back('"');
  for (char ch : alternative) {
    if (ch == '"') out.push_back('"');
    out.push_back(ch);
  }
  out += "\"*";
}

}  // namespace

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  eachWord(text, [&](std::string_view w, std::size_t) { out.emplace_back(w); });
  return out;
}

std::vector<std::string> stripped(std::string_view word) {
  std::vector<std::string> out;
  eachStripped(word, countChars(word), [&](std::string_view v) { out.emplace_back(v); });
  return out;
}

std::string variants(std::string_view text) {
  std::string out;
  std::unordered_set<std::string_view> seen;
  eachWord(text, [&](std::string_view w, std::size_t chars) {
    eachStripped(w, chars, [&](std::string_view v) {
      if (seen.insert(v).second) {
        out += v;
        out.push_back(' ');
      }
    });
  });
  return out;
}

std::string quotedTerm(std::string_view alternative) {
  std::string out;
  appendTerm(out, alternative);
  return out;
}

std::string matchExpr(std::string_view query, std::string_view joiner, bool dropStop) {
  return matchTerms(query, joiner, dropStop).expr;
}

Match matchTerms(std::string_view query, std::string_view joiner, bool dropStop) {
  Match m;
  std::string& out = m.expr;
  eachWord(query, [&](std::string_view w, std::size_t chars) {
    if (dropStop && (chars < 3 || stopWords().contains(lower(w)))) return;
    if (!m.groups.empty()) out += joiner;
    out.push_back('(');
    appendTerm(out, w);
    m.terms.emplace_back(w);
    int terms = 1;
    eachStripped(w, chars, [&](std::string_view v) {
      out += " OR ";
      appendTerm(out, v);
      m.terms.emplace_back(v);
      ++terms;
    });
    out.push_back(')');
    m.groups.push_back(terms);
  });
  return m;
}

const std::unordered_set<std::string>& stopWords() {
  static const std::unordered_set<std::string> set = {
      // Hebrew
      "של", "את", "על", "עם", "אם", "כל", "מה", "מי", "זה", "זאת", "הזה", "הזאת", "הוא", "היא",
      "הם", "הן", "אני", "אנחנו", "יש", "אין", "לא", "כן", "או", "גם", "רק", "עד", "אל", "בין",
      "כמה", "איזה", "איזו", "אילו", "איך", "למה", "מדוע", "מתי", "האם", "שלי", "שלנו", "שלו",
      "שלה", "היה", "היו", "להיות", "אפשר", "צריך", "יותר", "פחות",
      // English
      "the", "and", "for", "with", "what", "which", "when", "where", "who", "whom", "how", "why",
      "does", "did", "are", "was", "were", "have", "has", "had", "this", "that", "these", "those",
      "from", "about", "into", "than", "then", "there", "their", "your", "you", "our", "its", "any",
      "all", "can", "will", "would", "should", "could", "my", "me", "is", "of", "to", "in", "on",
      "at", "a", "an", "or", "do", "be", "been", "tell", "show", "find", "give", "list"};
  return set;
}

}  // namespace quillo::index
