/*
 * Turns each record that passes the level check into one finished text line and uses spdlog only
 * to carry it to standard output, a size-limited file, both or neither.
 */
#include "platform/posix/logger.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <chrono>
#include <cstdio>

#include <spdlog/logger.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace quillo::platform::posix {

std::string format_record(std::chrono::system_clock::time_point time, Level level,
                          std::string_view target, std::string_view message) {
  // Whole seconds keep a fraction out of %S: 12:00:07.9 prints as 12:00:07.
  auto secs = std::chrono::floor<std::chrono::seconds>(time);
  return fmt::format("[{:%Y-%m-%d}][{:%H:%M:%S}][{}][{}] {}", secs, secs, target, level_name(level),
                     escape_log_text(message));
}

SpdLogger::SpdLogger(const LogSettings& settings) : level_(settings.level) {
  std::vector<spdlog::sink_ptr> sinks;
  if (settings.to_stdout) sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  if (settings.file) {
    try {
      // The error is dropped here because a missing folder makes the sink's constructor throw,
      // which is caught below.
      std::error_code ec;
      std::filesystem::create_directories(settings.file->parent_path(), ec);
      // max_files 0: at the limit the file is emptied and no older file kept.
      sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
          settings.file->string(), settings.max_file_bytes, 0));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "log file %s not opened: %s\n", settings.file->c_str(), e.what());
    }
  }
  out_ = std::make_shared<spdlog::logger>("quillo", sinks.begin(), sinks.end());
  // The line already has its time, target and level from format_record, so spdlog must add none.
  out_->set_pattern("%v");
  // write() filters by level and sends everything as info, so spdlog must let it all through.
  out_->set_level(spdlog::level::trace);
  // Info ranks above trace, so every line is flushed as written.
  out_->flush_on(spdlog::level::trace);
  // A failing sink (a full disk) must not end the shell.
  out_->set_error_handler([](const std::string&) {});
}

SpdLogger::~SpdLogger() { flush(); }

void SpdLogger::flush() {
  try {
    out_->flush();
  } catch (...) {
  }
}

void SpdLogger::write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level)) return;
  std::string line = format_record(std::chrono::system_clock::now(), level, target, message);
  try {
    out_->info(line);
  } catch (...) {
  }
}

}  // namespace quillo::platform::posix
