// A sink that keeps every record in memory, for tests.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/log/log.hpp"

namespace ombrel::log {

struct CapturedRecord {
  Level level;
  std::string target;
  std::string message;
};

class CaptureSink final : public Sink {
 public:
  bool enabled(Level level, std::string_view target) const override;
  void write(const Record& record) override;
  void flush() override {}

  std::vector<CapturedRecord> records() const;
  // Whether any record's message contains the text.
  bool contains(std::string_view text) const;
  // The messages of the records at this level, in order.
  std::vector<std::string> messages(Level level) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<CapturedRecord> records_;
};

// Installs a capture sink for the scope of a test (level trace) and restores the earlier sink after.
class ScopedCapture {
 public:
  ScopedCapture();
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  CaptureSink& sink() { return *sink_; }

 private:
  std::shared_ptr<CaptureSink> sink_;
  std::shared_ptr<Sink> previous_;
  Level previous_level_;
};

}  // namespace ombrel::log
