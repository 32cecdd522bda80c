// Tar archives of any entries a test wants (devices and links included,
// without making them on disk), gzip-compressed with zlib.
#pragma once

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace quillo::testing {

// tar_block() copies these fields into a header unchecked, so a test can describe names, links and
// types that an unpacker must refuse.
struct TarEntry {
  std::string name;
  char type = '0';  // '0' file, '5' folder, '2' symlink, '1' hard link, '3', '4', '6', 'L', 'x'
  std::string content;
  unsigned mode = 0644;
  std::string link;
};

inline TarEntry file(std::string name, std::string content, unsigned mode = 0644) {
  return {std::move(name), '0', std::move(content), mode, ""};
}
inline TarEntry folder(std::string name) { return {std::move(name), '5', "", 0755, ""}; }
inline TarEntry symlink(std::string name, std::string target) {
  return {std::move(name), '2', "", 0777, std::move(target)};
}
// A pax header of one record "<length> <key>=<value>\n" for the entry after it.
inline TarEntry pax(const std::string& key, const std::string& value) {
  const std::string rest = " " + key + "=" + value + "\n";
  // The length counts its own digits, so it is searched for upwards. For the key path and the
  // value bin/from-pax.txt the rest has 23 bytes: 24 fails, since 2 + 23 is 25, and 25 fits.
  std::size_t length = rest.size() + 1;
  while (std::to_string(length).size() + rest.size() != length) ++length;
  return {"PaxHeaders/x", 'x', std::to_string(length) + rest, 0644, ""};
}

// One ustar header and its padded content.
inline std::string tar_block(const TarEntry& e) {
  char h[512] = {0};
  // At most 99 bytes fit and a NUL ends the name early, so longer names and names with a NUL need
  // an 'L' or 'x' entry before this one.
  std::snprintf(h, 100, "%s", e.name.c_str());
  std::snprintf(h + 100, 8, "%07o", e.mode);
  std::snprintf(h + 108, 8, "%07o", 0);
  std::snprintf(h + 116, 8, "%07o", 0);
  std::snprintf(h + 124, 12, "%011llo", static_cast<unsigned long long>(e.content.size()));
  std::snprintf(h + 136, 12, "%011o", 0);
  h[156] = e.type;
  std::snprintf(h + 157, 100, "%s", e.link.c_str());
  std::memcpy(h + 257,
              "ustar\0"
              "00",
              8);
  // The checksum is taken with its own field full of spaces, so this comes after the other fields
  // are set and before the sum.
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h + 148, 8, "%06o", sum);
  std::string out(h, sizeof h);
  out += e.content;
  // Fills the last block: 7 bytes of content get 505 zeros, while 512 bytes or none get 0 thanks
  // to the outer remainder.
  out.append((512 - e.content.size() % 512) % 512, '\0');
  return out;
}

inline std::string tar(const std::vector<TarEntry>& entries, bool end = true) {
  std::string out;
  for (const auto& e : entries) out += tar_block(e);
  if (end) out.append(1024, '\0');
  return out;
}

inline std::string gzip(const std::string& bytes) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer.
  deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // The single deflate() call must finish the stream in one go, so the buffer is sized for the
  // worst case.
  std::string out(deflateBound(&z, bytes.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline std::string tar_gz(const std::vector<TarEntry>& entries, bool end = true) {
  return gzip(tar(entries, end));
}

}  // namespace quillo::testing
