/*
 * Builds addresses on the app's own origin and decides whether a page may call a command. permits
 * tries the denied rules before the allowed ones and hands each to rule_matches, which compares
 * the command exactly, the window label through glob_match, and the page through is_app_origin or
 * the rule's remote patterns. No state is kept between calls, so a decision rests on the arguments
 * alone.
 */
#include "platform/app_scheme.h"

#include <fmt/format.h>

namespace quillo::platform {

std::string app_url(std::string_view path) {
  std::string url(kAppOrigin);
  url += path;
  return url;
}

bool is_app_origin(std::string_view url) {
  if (!url.starts_with(kAppOrigin)) return false;
  std::string_view rest = url.substr(kAppOrigin.size());
  // The host must end here: "quillo://localhost.evil/" is another origin, and
  // an explicit port makes another origin too.
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative match with one backtrack point: linear enough for short patterns.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // The star matches nothing at first; star and mark keep the place to come back to.
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last star takes one more character. For "a*c" on "abc", "c" fails
      // against "b", mark goes from 1 to 2, and "c" then matches.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

namespace {

bool rule_matches(const AccessRule& rule, std::string_view label, std::string_view url,
                  std::string_view command) {
  if (rule.command != command) return false;
  bool window = false;
  for (const auto& w : rule.windows) window = window || glob_match(w, label);
  // A rule with an empty window list matches no window.
  if (!window) return false;
  if (rule.local && is_app_origin(url)) return true;
  for (const auto& r : rule.remote)
    if (glob_match(r, url)) return true;
  return false;
}

}  // namespace

bool permits(const AccessTable& table, std::string_view window_label, std::string_view page_url,
             std::string_view command) {
  for (const auto& rule : table.denied)
    if (rule_matches(rule, window_label, page_url, command)) return false;
  for (const auto& rule : table.allowed)
    if (rule_matches(rule, window_label, page_url, command)) return true;
  // A call that no rule mentions is refused, so an empty table refuses everything.
  return false;
}

std::string command_not_allowed_text(std::string_view command) {
  return fmt::format("command {} not allowed", command);
}

std::string command_not_found_text(std::string_view command) {
  return fmt::format("command {} not found", command);
}

}  // namespace quillo::platform
