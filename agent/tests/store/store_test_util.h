// Small helpers shared by the store's tests: a temporary folder, a cache key,
// and whole-file access for tests that damage entries on purpose.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "store/store.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "vault/vault.h"

namespace quillo::store::testing {

using quillo::testing::readFile;
using quillo::testing::writeFile;

using quillo::testing::TempDir;

// A fresh cache key, or nothing (with a test failure) when it cannot be made.
inline std::optional<vault::Vault> NewVault() {
  auto key = vault::Generate();
  if (!key) {
    ADD_FAILURE() << key.error().Text();
    return std::nullopt;
  }
  auto v = vault::Vault::New(*key);
  if (!v) {
    ADD_FAILURE() << v.error().Text();
    return std::nullopt;
  }
  return *v;
}

// A store in a fresh folder under a fresh key.
class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    v = NewVault();
    ASSERT_TRUE(v.has_value());
    root = dir.path() + "/cache";
    auto st = Store::Open(root, *v);
    ASSERT_TRUE(st) << st.error().Text();
    s.emplace(*st);
  }

  TempDir dir;
  std::optional<vault::Vault> v;  // never moves: the store points at it
  std::string root;
  std::optional<Store> s;
};

inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A body whose bytes depend on their position and on `seed`.
inline std::string Pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

inline Time FixedTime() { return *Time::Parse("2024-01-02T03:04:05.5Z"); }

}  // namespace quillo::store::testing
