// Build step of quillo-desktop: turns the shell's configuration file, its
// capability files and the front-end folder into one C++ source that the
// program compiles in (the application context).
//
//   quillo-make-context --config shell/quillo.conf.json
//       --capabilities shell/capabilities --out generated_context.cpp
//
// The front-end files are compressed with Brotli; each script's SHA-256 digest
// is recorded as a content-security-policy source ('sha256-<base64>'), so the
// policy always names the scripts that are built in. The app's commands give
// two permissions each (allow-<name>, deny-<name>, with "_" written "-"); the
// capability files grant them to windows; what they grant is resolved here
// into the tables of allowed and denied calls. Any fault in the input stops the
// build with a message naming it.
#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "make_context: %s\n", what.c_str());
  std::exit(1);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) die("can't read " + p.string());
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

json read_json(const fs::path& p) {
  try {
    return json::parse(read_file(p));
  } catch (const std::exception& e) {
    die(p.string() + ": " + e.what());
  }
}

std::string brotli(const std::string& in) {
  std::size_t size = BrotliEncoderMaxCompressedSize(in.size());
  if (size == 0) size = in.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, in.size(),
                             reinterpret_cast<const uint8_t*>(in.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    die("brotli failed");
  out.resize(size);
  return out;
}

std::string sha256_source(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return std::string("'sha256-") + b64 + "'";
}

// A C++ string literal holding exactly `bytes`.
std::string literal(const std::string& bytes) {
  std::string out = "std::string_view(\"";
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  out += "\", " + std::to_string(bytes.size()) + ")";
  return out;
}

std::string text_of(const json& doc, const char* key, const fs::path& file) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) die(file.string() + ": \"" + key + "\" must be a text");
  return it->get<std::string>();
}

std::string permission_name(std::string_view verb, const std::string& command) {
  std::string name(verb);
  name += '-';
  for (char c : command) name += c == '_' ? '-' : c;
  return name;
}

struct Rule {
  std::string command;
  std::vector<std::string> windows;
  std::vector<std::string> remote;
};

std::string rules_source(const char* name, const std::vector<Rule>& rules) {
  std::string out;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    out +=
        "const std::string_view " + std::string(name) + "_windows_" + std::to_string(i) + "[] = {";
    for (const auto& w : rules[i].windows) out += literal(w) + ", ";
    out += "};\n";
    out +=
        "const std::string_view " + std::string(name) + "_remote_" + std::to_string(i) + "[] = {";
    for (const auto& r : rules[i].remote) out += literal(r) + ", ";
    if (rules[i].remote.empty()) out += "std::string_view()";
    out += "};\n";
  }
  out += "const GeneratedRule " + std::string(name) + "[] = {\n";
  for (std::size_t i = 0; i < rules.size(); ++i) {
    std::string idx = std::to_string(i);
    out += "  {" + literal(rules[i].command) + ", " + name + "_windows_" + idx + ", std::span(" +
           name + "_remote_" + idx + ", " + std::to_string(rules[i].remote.size()) + ")},\n";
  }
  if (rules.empty()) out += "  {},\n";
  out += "};\n";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path config_path, capabilities_dir, out_path;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--config")
      config_path = argv[i + 1];
    else if (a == "--capabilities")
      capabilities_dir = argv[i + 1];
    else if (a == "--out")
      out_path = argv[i + 1];
    else
      die("unknown option " + a);
  }
  if (config_path.empty() || capabilities_dir.empty() || out_path.empty())
    die("usage: --config FILE --capabilities DIR --out FILE");
  if (sodium_init() < 0) die("libsodium failed to start");

  json config = read_json(config_path);
  std::string product = text_of(config, "product_name", config_path);
  std::string version = text_of(config, "version", config_path);
  std::string identifier = text_of(config, "identifier", config_path);
  std::string csp = config.at("security").at("csp").get<std::string>();
  const json& package = config.at("package");
  fs::path ui = config_path.parent_path() / text_of(config, "frontend_dist", config_path);
  if (!config.value("windows", json::array()).empty()) die("windows are made in code");
  if (config.contains("tray_icon") && !config["tray_icon"].is_null())
    die("the tray icon is made in code");

  // The front-end files, by path with a leading slash, in byte order.
  std::map<std::string, std::string> files;
  std::vector<std::string> digests;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(ui, ec); !ec && it != fs::end(it); ++it) {
    if (!it->is_regular_file()) continue;
    std::string rel = "/" + fs::relative(it->path(), ui).generic_string();
    files[rel] = read_file(it->path());
  }
  if (ec) die("can't read " + ui.string() + ": " + ec.message());
  if (!files.contains("/index.html")) die(ui.string() + " holds no index.html");
  for (const auto& [path, bytes] : files)
    if (path.ends_with(".js") || path.ends_with(".mjs")) digests.push_back(sha256_source(bytes));

  // Permissions the app's commands give.
  std::map<std::string, std::pair<bool, std::string>> permissions;  // name -> (allow, command)
  for (const auto& c : config.at("commands")) {
    std::string command = c.get<std::string>();
    permissions[permission_name("allow", command)] = {true, command};
    permissions[permission_name("deny", command)] = {false, command};
  }

  // What the capability files grant, resolved.
  std::vector<Rule> allowed, denied;
  std::vector<fs::path> capability_files;
  for (const auto& e : fs::directory_iterator(capabilities_dir, ec))
    if (e.path().extension() == ".json") capability_files.push_back(e.path());
  if (ec) die("can't read " + capabilities_dir.string() + ": " + ec.message());
  std::sort(capability_files.begin(), capability_files.end());
  for (const auto& file : capability_files) {
    json cap = read_json(file);
    text_of(cap, "identifier", file);
    std::vector<std::string> windows = cap.at("windows").get<std::vector<std::string>>();
    std::vector<std::string> remote = cap.value("remote", std::vector<std::string>{});
    if (windows.empty()) die(file.string() + ": a capability names at least one window");
    for (const auto& p : cap.at("permissions")) {
      std::string name = p.get<std::string>();
      auto it = permissions.find(name);
      if (it == permissions.end()) die(file.string() + ": no permission " + name);
      Rule r{it->second.second, windows, remote};
      (it->second.first ? allowed : denied).push_back(r);
    }
  }

  json updater = config.at("plugins").at("updater");

  std::string src;
  src += "// Made by quillo-make-context from the shell's configuration; do not edit.\n";
  src += "#include \"core/generated.h\"\n\nnamespace quillo::shell {\nnamespace {\n\n";
  int n = 0;
  std::string table = "const GeneratedFile kFiles[] = {\n";
  for (const auto& [path, bytes] : files) {
    std::string var = "kFile" + std::to_string(n++);
    src += "constexpr std::string_view " + var + " = " + literal(brotli(bytes)) + ";\n";
    table += "  {" + literal(path) + ", " + var + ", " + std::to_string(bytes.size()) + "},\n";
  }
  src += table + "};\n";
  src += "const std::string_view kDigests[] = {";
  for (const auto& d : digests) src += literal(d) + ", ";
  if (digests.empty()) src += "std::string_view()";
  src += "};\n";
  std::vector<std::string> icons = config.at("bundle").at("icons").get<std::vector<std::string>>();
  std::vector<std::string> bins =
      config.at("bundle").at("external_bin").get<std::vector<std::string>>();
  src += "const std::string_view kIcons[] = {";
  for (const auto& i : icons) src += literal(i) + ", ";
  src += "};\nconst std::string_view kExternal[] = {";
  for (const auto& b : bins) src += literal(b) + ", ";
  src += "};\n";
  src += rules_source("kAllowed", allowed);
  src += rules_source("kDenied", denied);
  src += "\n}  // namespace\n\nconst Generated& generated() {\n  static const Generated g{\n";
  src += "      " + literal(product) + ",\n";
  src += "      " + literal(version) + ",\n";
  src += "      " + literal(identifier) + ",\n";
  src += "      " + literal(package.at("name").get<std::string>()) + ",\n";
  src += "      " + literal(package.at("authors").get<std::string>()) + ",\n";
  src += "      " + literal(package.at("description").get<std::string>()) + ",\n";
  src += "      " + literal(csp) + ",\n";
  src += "      " + literal(text_of(config, "frontend_dist", config_path)) + ",\n";
  src += "      std::span(kDigests, " + std::to_string(digests.size()) + "),\n";
  src += "      kFiles,\n      kIcons,\n      kExternal,\n";
  src += "      std::span(kAllowed, " + std::to_string(allowed.size()) + "),\n";
  src += "      std::span(kDenied, " + std::to_string(denied.size()) + "),\n";
  src += "      " + literal(updater.dump()) + ",\n";
  src += "  };\n  return g;\n}\n\n}  // namespace quillo::shell\n";

  fs::path tmp = out_path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << src;
    if (!out) die("can't write " + tmp.string());
  }
  fs::rename(tmp, out_path, ec);
  if (ec) die("can't write " + out_path.string() + ": " + ec.message());
  return 0;
}
