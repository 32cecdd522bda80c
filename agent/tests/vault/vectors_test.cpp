// The public age v1 conformance vectors (X25519 subset), read where they lie
// in the shared folder beside the project.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "vault/age.h"
#include "vault_test_util.h"

namespace quillo::vault {
namespace {

using testing::Drain;
using testing::Sha256Hex;
using testing::StringReader;

const std::filesystem::path kVectorDir = QUILLO_SHARED_DIR "/testdata/age-vectors";

struct Vector {
  std::string name;
  std::string expect;
  std::string payload;  // hex SHA-256 of the released plaintext, or empty
  std::vector<std::string> identities;
  std::string file;
};

std::string Inflate(const std::string& in) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return {};
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[1 << 16];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&z);
  EXPECT_EQ(rc, Z_STREAM_END);
  return out;
}

// Parses one vector file; nullopt for one with header keys we do not know.
std::optional<Vector> Load(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string all = ss.str();
  auto split = all.find("\n\n");
  if (split == std::string::npos) return std::nullopt;
  Vector v;
  v.name = path.filename().string();
  bool compressed = false;
  std::istringstream head(all.substr(0, split));
  for (std::string line; std::getline(head, line);) {
    auto colon = line.find(": ");
    if (colon == std::string::npos) return std::nullopt;
    std::string key = line.substr(0, colon), value = line.substr(colon + 2);
    if (key == "expect") {
      v.expect = value;
    } else if (key == "payload") {
      v.payload = value;
    } else if (key == "identity") {
      v.identities.push_back(value);
    } else if (key == "compressed" && value == "zlib") {
      compressed = true;
    } else if (key != "file key" && key != "comment") {
      return std::nullopt;
    }
  }
  v.file = all.substr(split + 2);
  if (compressed) v.file = Inflate(v.file);
  return v;
}

std::vector<Vector> LoadAll() {
  std::vector<Vector> out;
  for (const auto& e : std::filesystem::directory_iterator(kVectorDir)) {
    if (!e.is_regular_file() || e.path().filename() == "README.md") continue;
    if (auto v = Load(e.path())) out.push_back(std::move(*v));
  }
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.name < b.name; });
  return out;
}

struct Outcome {
  bool opened = false;
  std::optional<Error> err;
  std::string released;
};

// Tries each X25519 identity of the vector in turn, as age does; other kinds
// of identity are not ours to use.
Outcome Decrypt(const Vector& v, const std::vector<std::size_t>& sourceReads,
                std::size_t readSize) {
  Outcome o;
  for (const auto& text : v.identities) {
    auto id = X25519Identity::Parse(text);
    if (!id) continue;
    StringReader src(v.file, sourceReads);
    auto dec = AgeDecryptor::Open(src, *id);
    if (!dec) {
      o.err = dec.error();
      if (dec.error().Is(ErrNoIdentityMatch())) continue;
      return o;
    }
    o.opened = true;
    auto d = Drain(**dec, readSize);
    o.released = std::move(d.data);
    o.err = d.err;
    return o;
  }
  return o;
}

TEST(AgeVectors, AllPass) {
  if (!std::filesystem::is_directory(kVectorDir)) {
    GTEST_SKIP() << "no test vectors at " << kVectorDir;
  }
  auto vectors = LoadAll();
  ASSERT_GT(vectors.size(), 50u);

  // Whole reads, then short reads at odd offsets with small and large
  // destination buffers (plaintext staged, and decrypted in place).
  const struct {
    std::vector<std::size_t> sourceReads;
    std::size_t readSize;
  } ways[] = {
      {{SIZE_MAX}, 1 << 16},
      {{1, 13, 517, 4096, 70001}, 1000},
      {{65552, 3}, 100000},
  };
  const std::string emptyHash = Sha256Hex("");
  for (const auto& v : vectors) {
    for (const auto& way : ways) {
      SCOPED_TRACE(v.name + " (" + v.expect + "), reads of " + std::to_string(way.readSize));
      Outcome o = Decrypt(v, way.sourceReads, way.readSize);
      bool success = o.opened && !o.err;
      EXPECT_EQ(success, v.expect == "success") << (o.err ? o.err->Text() : "");
      if (v.expect == "payload failure" || v.expect == "success") {
        EXPECT_TRUE(o.opened) << (o.err ? o.err->Text() : "");
      } else {
        // Header, MAC and key failures all stop before any plaintext.
        EXPECT_FALSE(o.opened);
        EXPECT_EQ(o.released, "");
      }
      if (o.err) {
        EXPECT_EQ(o.err->Is(ErrNoIdentityMatch()), v.expect == "no match") << o.err->Text();
      }
      if (!v.payload.empty()) {
        EXPECT_EQ(Sha256Hex(o.released), v.payload);
      }
    }
  }
}

}  // namespace
}  // namespace quillo::vault
