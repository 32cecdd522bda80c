// Real text for the index benchmarks, so that word frequencies are those of
// real text (a few words in nearly every document, most words rare) rather
// than words drawn at random: English from the installed manual pages
// (/usr/share/man, roff markup left out), Hebrew from the installed Hebrew
// message catalogues (/usr/share/locale/he) with the words of the Hebrew
// word list (hunspell-he) as its long tail. Documents are runs of that text
// taken at random places; queries are runs of one to four of its words, as
// people type them.
#pragma once

#include <dirent.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace bench {

// The files of a folder whose names end with `suffix`, sorted.
inline std::vector<std::string> filesIn(const std::string& dir, const std::string& suffix) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.size() > suffix.size() && name.ends_with(suffix)) out.push_back(dir + "/" + name);
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// The words of a manual page's text: lines of roff requests and the escapes
// of fonts and special characters are left out.
inline void manWords(const std::string& page, std::vector<std::string>& out) {
  std::istringstream in(page);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '.' || line[0] == '\'') continue;
    std::string clean;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] != '\\' || i + 1 >= line.size()) {
        clean += line[i];
        continue;
      }
      char c = line[++i];
      if (c == 'f' && i + 1 < line.size()) {
        std::size_t close = line[i + 1] == '[' ? line.find(']', i) : i + 1;
        i = close == std::string::npos ? line.size() : close;
      } else if (c == '(' && i + 2 < line.size()) {
        i += 2;
      } else if (c == '-' || c == 'e') {
        clean += c == '-' ? '-' : '\\';
      }
    }
    std::istringstream words(clean);
    for (std::string w; words >> w;) out.push_back(w);
  }
}

// Up to `maxBytes` of the words of the English manual pages.
inline std::vector<std::string> englishWords(std::size_t maxBytes) {
  std::vector<std::string> out;
  std::size_t bytes = 0;
  for (const char* section : {"man1", "man3", "man5", "man7", "man8"}) {
    for (const auto& path : filesIn(std::string("/usr/share/man/") + section, ".gz")) {
      gzFile f = gzopen(path.c_str(), "rb");
      if (f == nullptr) continue;
      std::string page;
      char buf[1 << 15];
      for (int n; (n = gzread(f, buf, sizeof buf)) > 0;)
        page.append(buf, static_cast<std::size_t>(n));
      gzclose(f);
      std::size_t before = out.size();
      manWords(page, out);
      for (std::size_t i = before; i < out.size(); ++i) bytes += out[i].size() + 1;
      if (bytes >= maxBytes) return out;
    }
  }
  return out;
}

// The translations of the Hebrew message catalogues, as words.
inline std::vector<std::string> hebrewWords() {
  std::vector<std::string> out;
  for (const auto& path : filesIn("/usr/share/locale/he/LC_MESSAGES", ".mo")) {
    std::ifstream f(path, std::ios::binary);
    std::string mo((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto u32 = [&](std::size_t at) {
      std::uint32_t v = 0;
      if (at + 4 <= mo.size()) std::memcpy(&v, mo.data() + at, 4);
      return v;
    };
    if (u32(0) != 0x950412de) continue;  // catalogues of the other byte order are rare
    std::uint32_t n = u32(8), table = u32(16);
    for (std::uint32_t i = 0; i < n; ++i) {
      std::uint32_t len = u32(table + 8 * i), off = u32(table + 8 * i + 4);
      if (static_cast<std::size_t>(off) + len > mo.size()) break;
      std::istringstream words(mo.substr(off, len));
      for (std::string w; words >> w;) out.push_back(w);
    }
  }
  return out;
}

// The words of the Hebrew word list, without their affix flags.
inline std::vector<std::string> hebrewList() {
  std::vector<std::string> out;
  std::ifstream f("/usr/share/hunspell/he_IL.dic");
  std::string line;
  std::getline(f, line);  // the count
  while (std::getline(f, line)) {
    auto slash = line.find('/');
    if (slash != std::string::npos) line.resize(slash);
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

class Corpus {
 public:
  // Fails (ok() false) when the manual pages or the Hebrew texts are missing.
  explicit Corpus(std::size_t englishBytes = 48 << 20)
      : english_(englishWords(englishBytes)), hebrew_(hebrewWords()), hebrewList_(hebrewList()) {}
  bool ok() const {
    return english_.size() > 1000 && hebrew_.size() > 1000 && !hebrewList_.empty();
  }
  std::string sizes() const {
    return std::to_string(english_.size()) + " English words, " + std::to_string(hebrew_.size()) +
           " Hebrew words and a list of " + std::to_string(hebrewList_.size());
  }

  // A word of the text of one language at a random place: Hebrew takes one
  // word in four from the word list, whose words the catalogues are too
  // small to hold.
  const std::string& word(std::mt19937_64& rng, bool hebrew, std::size_t at) const {
    if (!hebrew) return english_[at % english_.size()];
    if (rng() % 4 == 0) return hebrewList_[rng() % hebrewList_.size()];
    return hebrew_[at % hebrew_.size()];
  }

  // About `bytes` of text: runs of a few hundred words at random places, in
  // English or (one run in three) Hebrew.
  std::string text(std::mt19937_64& rng, std::size_t bytes) const {
    std::string s;
    while (s.size() < bytes) {
      bool hebrew = rng() % 3 == 0;
      std::size_t at = rng();
      for (int n = 0; n < 200 && s.size() < bytes; ++n) {
        s += word(rng, hebrew, at + static_cast<std::size_t>(n));
        s += ' ';
      }
    }
    return s;
  }

  // One to `most` words in a row of the text, stop words and all, in lower
  // case and without punctuation, as people type a search.
  std::string query(std::mt19937_64& rng, int most) const {
    bool hebrew = rng() % 3 == 0;
    std::size_t at = rng();
    int n = 1 + static_cast<int>(rng() % static_cast<std::uint64_t>(most));
    std::string q;
    for (int k = 0; k < n * 3 && static_cast<int>(std::count(q.begin(), q.end(), ' ')) < n; ++k) {
      std::string w = clean(word(rng, hebrew, at + static_cast<std::size_t>(k)));
      if (!w.empty()) q += w + ' ';
    }
    return q;
  }

  // A query while it is typed: a run of words whose last is cut to its
  // first one to three letters.
  std::string prefixQuery(std::mt19937_64& rng) const {
    std::string q = query(rng, 2);
    while (!q.empty() && q.back() == ' ') q.pop_back();
    auto space = q.rfind(' ');
    std::size_t start = space == std::string::npos ? 0 : space + 1;
    std::size_t letters = 1 + rng() % 3, end = start;
    for (std::size_t k = 0; k < letters && end < q.size(); ++k) {
      do ++end;
      while (end < q.size() && (static_cast<unsigned char>(q[end]) & 0xC0) == 0x80);
    }
    return q.substr(0, end);
  }

  // The most frequent words of the English text.
  std::vector<std::string> commonWords(std::size_t n) const {
    std::vector<std::pair<std::string, int>> counts;
    {
      std::vector<std::string> sorted;
      for (std::size_t i = 0; i < english_.size(); i += 7) sorted.push_back(clean(english_[i]));
      std::sort(sorted.begin(), sorted.end());
      for (std::size_t i = 0; i < sorted.size();) {
        std::size_t j = i;
        while (j < sorted.size() && sorted[j] == sorted[i]) ++j;
        if (!sorted[i].empty()) counts.emplace_back(sorted[i], static_cast<int>(j - i));
        i = j;
      }
    }
    std::sort(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second > b.second; });
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n && i < counts.size(); ++i) out.push_back(counts[i].first);
    return out;
  }

 private:
  // Letters, digits and the bytes of other scripts; ASCII in lower case.
  static std::string clean(const std::string& w) {
    std::string out;
    for (char c : w) {
      auto u = static_cast<unsigned char>(c);
      if (u >= 0x80 || std::isalnum(u)) out += static_cast<char>(std::tolower(u));
    }
    return out;
  }

  std::vector<std::string> english_, hebrew_, hebrewList_;
};

}  // namespace bench
