/*
 * Turns the compiled-in values of generated() into a Context that owns its strings, and writes the
 * content security policy of HTML pages. build_context checks the version first and the updater
 * section last, and returns at the first failure. html_policy is used later, when a page is
 * served, on the csp and digests stored here.
 */
#include "core/app_context.h"

#include <cctype>

#include <nlohmann/json.hpp>

#include "core/generated.h"
#include "platform/semver.h"

namespace quillo::shell {

AssetStore embedded_assets() {
  AssetStore store;
  // The bytes stay compressed until a file is served. Of two entries with the same path, emplace
  // keeps the first.
  for (const auto& f : generated().files) store.files.emplace(f.path, f.brotli);
  return store;
}

bool is_semver(std::string_view v) { return platform::parse_semver(v).has_value(); }

// Splits the policy at semicolons, trims the spaces and joins the parts again. With one digest D,
// "default-src 'self';script-src 'self'" becomes "default-src 'self'; script-src 'self' D;
// frame-src 'none'".
std::string html_policy(std::string_view csp, const std::vector<std::string>& digests) {
  std::vector<std::string> directives;
  bool script = false, frame = false;
  std::size_t start = 0;
  // start may equal the size, for an empty policy or one that ends in a semicolon: the last piece
  // is then empty and dropped, and the failed find ends the loop.
  while (start <= csp.size()) {
    std::size_t semi = csp.find(';', start);
    std::string_view d = csp.substr(start, semi == std::string_view::npos ? semi : semi - start);
    while (!d.empty() && d.front() == ' ') d.remove_prefix(1);
    while (!d.empty() && d.back() == ' ') d.remove_suffix(1);
    if (!d.empty()) {
      std::string text(d);
      // The space keeps script-src-elem and script-src-attr from matching.
      if (d.starts_with("script-src ") || d == "script-src") {
        script = true;
        for (const auto& h : digests) text += " " + h;
      }
      if (d.starts_with("frame-src")) frame = true;
      directives.push_back(std::move(text));
    }
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  // A script-src directive replaces the fallback to default-src for scripts, so the new one names
  // 'self' beside the digests.
  if (!script) {
    std::string text = "script-src 'self'";
    for (const auto& h : digests) text += " " + h;
    directives.push_back(std::move(text));
  }
  if (!frame) directives.push_back("frame-src 'none'");
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d;
  }
  return out;
}

namespace {

platform::AccessRule rule_of(const GeneratedRule& g) {
  platform::AccessRule r;
  r.command = g.command;
  for (auto w : g.windows) r.windows.emplace_back(w);
  for (auto u : g.remote)
    if (!u.empty()) r.remote.emplace_back(u);
  r.local = true;
  return r;
}

}  // namespace

Result<Context> build_context(AssetStore assets) {
  const Generated& g = generated();
  Context c;
  c.product_name = g.product_name;
  c.version = g.version;
  if (!is_semver(c.version)) return Fail("the version " + c.version + " is no semantic version");
  c.identifier = g.identifier;
  c.package = PackageInfo{c.product_name, c.version, std::string(g.authors),
                          std::string(g.description), std::string(g.package_name)};
  // The origin joins the source list of the policy's last directive, so the configured text has to
  // end in the directive meant to admit it, with no closing semicolon.
  c.csp = std::string(g.csp) + " " + std::string(platform::kIpcOrigin);
  for (auto d : g.script_digests)
    if (!d.empty()) c.script_digests.emplace_back(d);
  c.frontend_dist = g.frontend_dist;
  for (auto i : g.bundle_icons) c.bundle_icons.emplace_back(i);
  for (auto b : g.external_bin) c.external_bin.emplace_back(b);
  c.assets = std::move(assets);
  for (const auto& r : g.allowed)
    if (!r.command.empty()) c.access.allowed.push_back(rule_of(r));
  for (const auto& r : g.denied)
    if (!r.command.empty()) c.access.denied.push_back(rule_of(r));

  auto updater = nlohmann::json::parse(g.updater_json, nullptr, false);
  if (updater.is_discarded() || !updater.is_object())
    return Fail("the updater settings are no JSON object");
  // endpoints and pubkey are required: at() throws when they are missing. The others have defaults
  // for a missing key, but a value of the wrong type throws there too.
  try {
    c.updater.endpoints = updater.at("endpoints").get<std::vector<std::string>>();
    c.updater.pubkey = updater.at("pubkey").get<std::string>();
    c.updater.require_signed_version = updater.value("requireSignedVersion", false);
    c.updater.insecure_transport = updater.value("dangerousInsecureTransportProtocol", false);
    c.updater.install_mode = updater.value("windows", nlohmann::json::object())
                                 .value("installMode", std::string("passive"));
  } catch (const std::exception& e) {
    return Fail(std::string("the updater settings do not read: ") + e.what());
  }
  return c;
}

}  // namespace quillo::shell
