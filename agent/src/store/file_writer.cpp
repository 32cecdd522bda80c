/*
 * Small outputs go straight to the sink on the caller's thread; larger ones pass through two
 * buffers, one filled by Write while a background thread writes the other. handOver swaps them
 * under mu_, and busy_ marks the pending one as the thread's. The thread's errors surface at a
 * later handOver or at Close.
 */
#include "store/file_writer.h"

#include <cstring>

namespace quillo::store {

FileWriter::FileWriter(int fd) : own_(FdStream(fd)), out_(&*own_) {}

FileWriter::FileWriter(Writer& out) : out_(&out) {}

FileWriter::~FileWriter() {
  // Still joinable only without a prior Close: a buffer already handed over gets written, but
  // bytes left in fill_ are dropped.
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
}

Result<void> FileWriter::Write(const void* buf, std::size_t n) {
  if (closed_) return Fail("write after close");
  if (!fill_) {
    // With a limit of 100, writes of 60 and 30 go direct; a further 20 switches to the buffers for
    // good.
    if (written_ + n <= kSyncLimit) {
      written_ += n;
      return out_->Write(buf, n);
    }
    fill_.reset(new std::uint8_t[kBufSize]);
    pending_.reset(new std::uint8_t[kBufSize]);
  }
  const auto* p = static_cast<const std::uint8_t*>(buf);
  while (n > 0) {
    std::size_t k = std::min(n, kBufSize - used_);
    std::memcpy(fill_.get() + used_, p, k);
    used_ += k;
    p += k;
    n -= k;
    if (used_ == kBufSize) {
      if (auto r = handOver(); !r) return r;
    }
  }
  return Ok();
}

Result<void> FileWriter::handOver() {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [&] { return !busy_; });
  // err_ is never cleared, so later handovers fail too.
  if (err_) return Fail(*err_);
  std::swap(fill_, pending_);
  pendingLen_ = used_;
  used_ = 0;
  busy_ = true;
  if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
  l.unlock();
  cv_.notify_all();
  return Ok();
}

void FileWriter::loop() {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    cv_.wait(l, [&] { return busy_ || stop_; });
    // A buffer handed over before the stop is still written, as busy_ outranks stop_.
    if (!busy_) return;
    std::size_t n = pendingLen_;
    l.unlock();
    // Only this thread touches pending_ while busy_ is set.
    auto r = out_->Write(pending_.get(), n);
    l.lock();
    if (!r && !err_) err_ = r.error();
    busy_ = false;
    cv_.notify_all();
  }
}

Result<void> FileWriter::Close() {
  if (closed_) return Ok();
  closed_ = true;
  std::optional<Error> err;
  if (thread_.joinable()) {
    {
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait(l, [&] { return !busy_; });
      stop_ = true;
      err = err_;
    }
    cv_.notify_all();
    thread_.join();
  }
  // After a failed background write the remainder is withheld, since it would follow a gap.
  if (err) return Fail(*err);
  // The last part is written by the caller's thread.
  if (used_ > 0) {
    if (auto r = out_->Write(fill_.get(), used_); !r) return r;
    used_ = 0;
  }
  return Ok();
}

}  // namespace quillo::store
