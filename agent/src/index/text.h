// The index's text handling: splitting text into words, the prefix-less
// variants of Hebrew words, the stop words, and the FTS5 match expressions
// that user queries become. Pure functions, safe on any thread.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace quillo::index {

// The maximal runs of Unicode letters (L) and numbers (N), in order. Every
// other code point separates words, combining marks and bytes that are not
// valid UTF-8 included, so every word is valid UTF-8.
std::vector<std::string> words(std::string_view text);

// Up to two variants of a word, made by removing a leading Hebrew prefix
// letter (one of "והבכלמש") while the word keeps at least three characters.
// The word itself is not in the list.
std::vector<std::string> stripped(std::string_view word);

// The distinct variants of all the text's words in order of first appearance,
// each followed by one blank; empty when no word has a variant.
std::string variants(std::string_view text);

// An FTS5 match expression for a user's query: one group per word, of the word
// and its variants as quoted prefix terms, the groups joined by `joiner`
// (" AND " or " OR "). With `dropStop`, stop words and words shorter than three
// characters are left out. Empty when no word is left. Nothing of the query
// other than its words reaches the expression, so no input changes its syntax.
std::string matchExpr(std::string_view query, std::string_view joiner, bool dropStop);

// A match expression with its shape: the number of terms of each group and
// each term's text (the alternative before it was quoted), in the order of
// the expression.
struct Match {
  std::string expr;
  std::vector<int> groups;
  std::vector<std::string> terms;
};
// What matchExpr gives, with the group sizes.
Match matchTerms(std::string_view query, std::string_view joiner, bool dropStop);

// One term of a match expression: the alternative quoted, as a prefix.
std::string quotedTerm(std::string_view alternative);

// The lower-case Hebrew and English words that an any-word search leaves out.
const std::unordered_set<std::string>& stopWords();

}  // namespace quillo::index
