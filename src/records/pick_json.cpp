/*
 * Gives picks and résumé kits one shared way in and one way out, both driven by the json::Codec of
 * the record type, so the key rules stay with the records.
 */
#include "records/pick_json.hpp"

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

namespace ombrel::records {
namespace {

template <typename T>
std::expected<T, json::Error> read_whole(std::string_view text) {
  T value{};
  json::Reader reader(text);
  // finish() runs only after a good value, so the error belongs to the first step that failed. A
  // partly filled value is never returned.
  if (!json::Codec<T>::read(reader, value) || !reader.finish()) return std::unexpected(reader.error());
  return value;
}

template <typename T>
std::string write_compact(const T& value) {
  std::string out;
  json::Writer writer(out);
  json::Codec<T>::write(writer, value);
  return out;
}

}  // namespace

std::expected<PullPick, json::Error> read_pull_pick(std::string_view text) {
  return read_whole<PullPick>(text);
}

std::string write_pull_pick(const PullPick& pick) { return write_compact(pick); }

std::expected<std::vector<ResumeRendition>, json::Error> read_resume_kit(std::string_view text) {
  return read_whole<std::vector<ResumeRendition>>(text);
}

std::string write_resume_kit(const std::vector<ResumeRendition>& kit) { return write_compact(kit); }

}  // namespace ombrel::records
