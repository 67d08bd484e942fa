/*
 * Keeps logged records in a vector behind one mutex, and puts such a sink into the process-wide
 * facade for the lifetime of a scope object.
 */
#include "core/log/capture_sink.hpp"

namespace ombrel::log {

bool CaptureSink::enabled(Level /*level*/, std::string_view /*target*/) const { return true; }

void CaptureSink::write(const Record& record) {
  std::scoped_lock lock(mutex_);
  // The record holds only views, so target and message are copied into strings that outlast the
  // call.
  records_.push_back(CapturedRecord{record.level, std::string(record.target), std::string(record.message)});
}

std::vector<CapturedRecord> CaptureSink::records() const {
  std::scoped_lock lock(mutex_);
  return records_;
}

bool CaptureSink::contains(std::string_view text) const {
  std::scoped_lock lock(mutex_);
  for (const auto& record : records_) {
    if (record.message.find(text) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> CaptureSink::messages(Level level) const {
  std::scoped_lock lock(mutex_);
  std::vector<std::string> found;
  for (const auto& record : records_) {
    if (record.level == level) found.push_back(record.message);
  }
  return found;
}

void CaptureSink::clear() {
  std::scoped_lock lock(mutex_);
  records_.clear();
}

ScopedCapture::ScopedCapture()
    : sink_(std::make_shared<CaptureSink>()), previous_(installed_sink()), previous_level_(max_level()) {
  install(sink_);
  set_max_level(Level::Trace);
}

ScopedCapture::~ScopedCapture() {
  // Nested captures must end in reverse order, since each puts back the sink and level it found
  // when constructed.
  install(previous_);
  set_max_level(previous_level_);
}

}  // namespace ombrel::log
