#include "platform/posix/unpack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "base/io.h"
#include "platform/logging.h"

namespace quillo::platform::posix {
namespace {

constexpr std::size_t kBlock = 512;
// A long name or a pax header is small; longer ones are no package of ours.
constexpr std::uint64_t kMaxMetaBytes = 1 << 20;

// The gzip members read from a descriptor, decompressed.
class GzipSource {
 public:
  explicit GzipSource(int fd) : fd_(fd) {
    std::memset(&z_, 0, sizeof z_);
    ok_ = inflateInit2(&z_, 15 + 16) == Z_OK;
  }
  ~GzipSource() {
    if (ok_) inflateEnd(&z_);
  }
  GzipSource(const GzipSource&) = delete;
  GzipSource& operator=(const GzipSource&) = delete;

  // Up to n bytes; 0 at the end of the last member.
  Result<std::size_t> read(char* out, std::size_t n) {
    if (!ok_) return Fail("can't unpack the update package: no memory");
    z_.next_out = reinterpret_cast<Bytef*>(out);
    z_.avail_out = static_cast<uInt>(n);
    while (z_.avail_out == n) {
      if (z_.avail_in == 0 && !eof_) {
        ssize_t got = ::read(fd_, in_.data(), in_.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return Fail(Error::FromErrno("can't read the update package", errno));
        if (got == 0) eof_ = true;
        z_.next_in = reinterpret_cast<Bytef*>(in_.data());
        z_.avail_in = static_cast<uInt>(got);
      }
      if (z_.avail_in == 0 && eof_) {
        if (!ended_) return Fail("the update package is cut short");
        break;
      }
      if (ended_) {
        // Another member follows the one that ended.
        if (inflateReset(&z_) != Z_OK) return Fail("the update package is no gzip file");
        ended_ = false;
      }
      int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        ended_ = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return Fail("the update package is no gzip file");
      }
    }
    return n - z_.avail_out;
  }

 private:
  int fd_;
  z_stream z_;
  bool ok_ = false;
  bool eof_ = false;
  bool ended_ = false;
  std::array<char, 64 * 1024> in_{};
};

// The archive's bytes, in whole reads.
class TarStream {
 public:
  explicit TarStream(int fd) : gz_(fd) {}
  // Exactly n bytes; `at_end` tells whether the stream ended before the first.
  Result<void> read(char* out, std::size_t n, bool* at_end = nullptr) {
    std::size_t have = 0;
    while (have < n) {
      auto got = gz_.read(out + have, n - have);
      if (!got) return Fail(got.error());
      if (*got == 0) {
        if (have == 0 && at_end) {
          *at_end = true;
          return Ok();
        }
        return Fail("the update package is cut short");
      }
      have += *got;
    }
    return Ok();
  }
  Result<void> skip(std::uint64_t n) {
    char buf[kBlock * 16];
    while (n > 0) {
      std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof buf));
      if (auto r = read(buf, k); !r) return r;
      n -= k;
    }
    return Ok();
  }

 private:
  GzipSource gz_;
};

std::uint64_t padded(std::uint64_t size) { return (size + kBlock - 1) / kBlock * kBlock; }

std::string_view field(const char* header, std::size_t at, std::size_t size) {
  std::string_view f(header + at, size);
  return f.substr(0, f.find('\0'));
}

// An octal number field (blanks and NULs around it); none when it is not one.
std::optional<std::uint64_t> octal(const char* header, std::size_t at, std::size_t size) {
  std::string_view f(header + at, size);
  std::size_t i = 0;
  while (i < f.size() && f[i] == ' ') ++i;
  std::uint64_t v = 0;
  std::size_t digits = 0;
  for (; i < f.size() && f[i] >= '0' && f[i] <= '7'; ++i, ++digits) {
    if (v >> 60) return std::nullopt;
    v = v * 8 + static_cast<std::uint64_t>(f[i] - '0');
  }
  for (; i < f.size(); ++i)
    if (f[i] != ' ' && f[i] != '\0') return std::nullopt;
  if (digits == 0) return std::nullopt;
  return v;
}

bool checksum_holds(const char* header) {
  auto stored = octal(header, 148, 8);
  if (!stored) return false;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i)
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(header[i]);
  return sum == *stored;
}

// The pax records "<length> <key>=<value>\n" that matter here.
Result<void> read_pax(std::string_view text, std::optional<std::string>& path,
                      std::optional<std::string>& link, std::optional<std::uint64_t>& size) {
  while (!text.empty()) {
    std::size_t space = text.find(' ');
    if (space == std::string_view::npos || space == 0 || space > 20)
      return Fail("the update package has a bad pax header");
    std::uint64_t len = 0;
    for (char c : text.substr(0, space)) {
      if (c < '0' || c > '9') return Fail("the update package has a bad pax header");
      len = len * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (len <= space + 1 || len > text.size() || text[len - 1] != '\n')
      return Fail("the update package has a bad pax header");
    std::string_view record = text.substr(space + 1, len - space - 2);
    text.remove_prefix(len);
    std::size_t eq = record.find('=');
    if (eq == std::string_view::npos) return Fail("the update package has a bad pax header");
    std::string_view key = record.substr(0, eq), value = record.substr(eq + 1);
    if (key == "path") path = std::string(value);
    if (key == "linkpath") link = std::string(value);
    if (key == "size") {
      std::uint64_t v = 0;
      if (value.empty() || value.size() > 19) return Fail("the update package has a bad pax size");
      for (char c : value) {
        if (c < '0' || c > '9') return Fail("the update package has a bad pax size");
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
      }
      size = v;
    }
  }
  return Ok();
}

// The parts of a path between its slashes, empty ones and "." left out.
std::vector<std::string_view> path_parts(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(at, slash - at);
    at = slash + 1;
    if (!part.empty() && part != ".") parts.push_back(part);
  }
  return parts;
}

// A NUL in a name or a link target (a pax value may hold one) would end it
// early for the system calls, which would then see another name than the one
// checked: "..\0" is no ".." here but is one to openat. A line feed or a
// carriage return would split the line that names the entry in the folder's
// list. No package of ours has any control character in a name.
bool has_control(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

// The components of an entry's name: no control character, no absolute name,
// no "..".
Result<std::vector<std::string>> components(const std::string& name) {
  if (name.empty()) return Fail("the update package holds an entry without a name");
  if (has_control(name))
    return Fail("the update package holds a name with a control character: " +
                escape_log_text(name));
  if (name.front() == '/') return Fail("the update package holds an absolute name: " + name);
  std::vector<std::string> parts;
  for (std::string_view part : path_parts(name)) {
    if (part == "..") return Fail("the update package holds a name with \"..\": " + name);
    parts.emplace_back(part);
  }
  return parts;
}

// Whether a link in a folder `depth` levels below the top, pointing at
// `target`, resolves inside the top: relative, its ".." only at its start and
// no more of them than `depth`. A name after the leading ".." can itself be a
// link only of this kind, so resolving never leaves the top.
bool link_stays_inside(std::size_t depth, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  std::size_t ups = 0;
  bool below = false;
  for (std::string_view part : path_parts(target)) {
    if (part == "..") {
      if (below) return false;
      ++ups;
    } else {
      below = true;
    }
  }
  return ups <= depth;
}

class Unpacker {
 public:
  Unpacker(int root, const UnpackLimits& limits, std::string skip)
      : root_(root), limits_(limits), skip_(std::move(skip)) {}

  Result<std::vector<std::string>> run(TarStream& in) {
    std::optional<std::string> long_name, long_link, pax_path, pax_link;
    std::optional<std::uint64_t> pax_size;
    std::size_t headers = 0;
    char header[kBlock];
    for (;;) {
      bool at_end = false;
      if (auto r = in.read(header, kBlock, &at_end); !r) return Fail(r.error());
      if (at_end) break;
      if (std::all_of(header, header + kBlock, [](char c) { return c == '\0'; })) break;
      // Headers of nothing (pax, long names) are bounded too.
      if (++headers > limits_.max_entries * 4)
        return Fail(
            fmt::format("the update package holds more than {} entries", limits_.max_entries));
      if (!checksum_holds(header)) return Fail("the update package is no tar archive");
      auto header_size = octal(header, 124, 12);
      if (!header_size) return Fail("the update package has an entry of a bad size");
      const char type = header[156];
      std::uint64_t size = *header_size;

      if (type == 'L' || type == 'K' || type == 'x' || type == 'g') {
        if (size > kMaxMetaBytes) return Fail("the update package has an oversized header");
        if (auto r = count_bytes(size); !r) return Fail(r.error());
        std::string text(static_cast<std::size_t>(size), '\0');
        if (auto r = in.read(text.data(), text.size()); !r) return Fail(r.error());
        if (auto r = in.skip(padded(size) - size); !r) return Fail(r.error());
        if (type == 'L') long_name = std::string(text.c_str());
        if (type == 'K') long_link = std::string(text.c_str());
        if (type == 'x') {
          if (auto r = read_pax(text, pax_path, pax_link, pax_size); !r) return Fail(r.error());
        }
        continue;
      }

      std::string name(field(header, 0, 100));
      if (field(header, 257, 5) == "ustar" && !field(header, 345, 155).empty())
        name = std::string(field(header, 345, 155)) + "/" + name;
      if (long_name) name = *long_name;
      if (pax_path) name = *pax_path;
      std::string link(field(header, 157, 100));
      if (long_link) link = *long_link;
      if (pax_link) link = *pax_link;
      if (pax_size) size = *pax_size;
      long_name.reset(), long_link.reset(), pax_path.reset(), pax_link.reset(), pax_size.reset();
      auto mode = octal(header, 100, 8).value_or(0644);

      auto made = make(in, type, name, link, size, mode);
      if (!made) return Fail(made.error());
    }
    return std::move(made_);
  }

 private:
  Result<void> count_entry() {
    if (made_.size() >= limits_.max_entries)
      return Fail(
          fmt::format("the update package holds more than {} entries", limits_.max_entries));
    return Ok();
  }
  Result<void> count_bytes(std::uint64_t size) {
    if (size > limits_.max_bytes - std::min(bytes_, limits_.max_bytes))
      return Fail("the update package unpacks to more than " + limit_text(limits_.max_bytes));
    bytes_ += size;
    return Ok();
  }

  // The folder of `parts` but the last, made where missing, never through a link.
  Result<Fd> parent_of(const std::vector<std::string>& parts, const std::string& name) {
    Fd dir(::fcntl(root_, F_DUPFD_CLOEXEC, 0));
    if (!dir.valid()) return Fail(Error::FromErrno("can't unpack the update", errno));
    std::string rel;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      rel += parts[i] + "/";
      int fd =
          ::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT) {
        if (auto c = count_entry(); !c) return Fail(c.error());
        if (::mkdirat(dir.get(), parts[i].c_str(), 0755) != 0)
          return Fail(Error::FromErrno("can't unpack " + name, errno));
        made_.push_back(rel);
        fd = ::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
      if (fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR)
          return Fail("the update package leads through a link or a file: " + name);
        return Fail(Error::FromErrno("can't unpack " + name, errno));
      }
      dir = Fd(fd);
    }
    return dir;
  }

  Result<void> make(TarStream& in, char type, const std::string& name, const std::string& link,
                    std::uint64_t size, std::uint64_t mode) {
    const bool file = type == '0' || type == '\0' || type == '7';
    if (!file && type != '5' && type != '2') {
      const char* kind = type == '1'   ? "hard link"
                         : type == '3' ? "character device"
                         : type == '4' ? "block device"
                         : type == '6' ? "FIFO"
                                       : "special entry";
      return Fail(
          fmt::format("the update package holds a {} ({}), which is not unpacked", kind, name));
    }
    auto parts = components(name);
    if (!parts) return Fail(parts.error());
    if (auto r = count_bytes(size); !r) return r;
    // The skipped name is the installer's to write. A link or a folder of the
    // package in its place would be read as that file if the install were
    // killed before writing it, so nothing at or below it is made.
    if (!parts->empty() && parts->front() == skip_) return in.skip(padded(size));
    if (!file) {
      if (auto r = in.skip(padded(size)); !r) return r;  // folders and links carry no bytes
      if (parts->empty()) return Ok();                   // the top folder itself
    } else if (parts->empty()) {
      return Fail("the update package holds a file without a name");
    }
    std::string rel;
    for (const auto& p : *parts) rel += (rel.empty() ? "" : "/") + p;
    auto dir = parent_of(*parts, name);
    if (!dir) return Fail(dir.error());
    const std::string& last = parts->back();

    if (type == '5') {
      if (::mkdirat(dir->get(), last.c_str(), 0755) != 0) {
        struct stat st {};
        if (errno != EEXIST || ::fstatat(dir->get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(st.st_mode))
          return Fail(Error::FromErrno("can't unpack " + name, errno));
        return Ok();  // named twice, or after its contents
      }
      if (auto c = count_entry(); !c) return c;
      ::fchmodat(dir->get(), last.c_str(), 0755, 0);
      made_.push_back(rel + "/");
      return Ok();
    }
    if (auto c = count_entry(); !c) return c;
    if (type == '2') {
      if (has_control(link))
        return Fail("the update package holds a link with a control character: " + name + " -> " +
                    escape_log_text(link));
      if (!link_stays_inside(parts->size() - 1, link))
        return Fail("the update package holds a link that leads outside its folder: " + name +
                    " -> " + link);
      if (::symlinkat(link.c_str(), dir->get(), last.c_str()) != 0)
        return Fail(Error::FromErrno("can't unpack " + name, errno));
      made_.push_back(rel);
      return Ok();
    }
    int fd = ::openat(dir->get(), last.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) return Fail("the update package holds " + name + " twice");
      return Fail(Error::FromErrno("can't unpack " + name, errno));
    }
    Fd out(fd);
    made_.push_back(rel);
    char buf[kBlock * 128];
    for (std::uint64_t left = size; left > 0;) {
      std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof buf));
      if (auto r = in.read(buf, k); !r) return r;
      FdStream stream(out.get());
      if (auto w = stream.Write(buf, k); !w)
        return Fail(Error::Prefix("can't unpack " + name + ": ", w.error()));
      left -= k;
    }
    if (auto r = in.skip(padded(size) - size); !r) return r;
    if (::fchmod(out.get(), (mode & 0111) ? 0755 : 0644) != 0)
      return Fail(Error::FromErrno("can't unpack " + name, errno));
    if (auto c = out.Close(); !c)
      return Fail(Error::Prefix("can't unpack " + name + ": ", c.error()));
    return Ok();
  }

  int root_;
  UnpackLimits limits_;
  std::string skip_;
  std::vector<std::string> made_;
  std::uint64_t bytes_ = 0;
};

}  // namespace

std::string limit_text(std::uint64_t bytes) {
  if (bytes % (1 << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  return fmt::format("{} bytes", bytes);
}

Result<std::vector<std::string>> unpack_archive(int fd, const std::filesystem::path& into,
                                                const UnpackLimits& limits,
                                                const std::string& skip) {
  int root = ::open(into.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (root < 0) return Fail(Error::FromErrno("can't open the folder for the update", errno));
  Fd owned(root);
  TarStream in(fd);
  return Unpacker(root, limits, skip).run(in);
}

}  // namespace quillo::platform::posix
