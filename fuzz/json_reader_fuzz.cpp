// Feeds arbitrary bytes to the strict reader, as a free-form value and as records. Whatever it
// accepts must write and read back to the same thing; whatever it refuses carries a position.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json/free_value.hpp"
#include "core/json/json.hpp"

namespace {

using namespace ombrel;

// Serves as the map value type inside Reply, so a record nested under arbitrary keys is exercised
// as well.
struct Window {
  std::int64_t window_seconds = 1200;
  bool stateless = false;
  static constexpr auto json_record() {
    return json::record("Window", json::defaulted("window_seconds", &Window::window_seconds),
                        json::defaulted("stateless", &Window::stateless));
  }
};

// Mixes the three kinds of member: one required, two optional and one defaulted. As `confidence`
// is marked omit_when_empty, what is written may lack it, and that shorter text must still read
// back.
struct Hold {
  std::string hold_id;
  std::optional<std::string> pick_id;
  std::uint32_t refill_count = 0;
  std::optional<double> confidence;
  static constexpr auto json_record() {
    return json::record("Hold", json::required("hold_id", &Hold::hold_id),
                        json::optional("pick_id", &Hold::pick_id),
                        json::defaulted("refill_count", &Hold::refill_count),
                        json::optional("confidence", &Hold::confidence).omit_when_empty());
  }
};

// Puts records inside a map and a list and adds a free-form member, so one input can reach nested
// readers. None of its own members is required, unlike `hold_id` in Hold.
struct Reply {
  bool paused = false;
  std::optional<std::string> pace_profile;
  std::map<std::string, Window> windows;
  std::vector<Hold> holds;
  std::unordered_map<std::string, std::int32_t> counts;
  nlohmann::json extra;
  static constexpr auto json_record() {
    return json::record("Reply", json::defaulted("paused", &Reply::paused),
                        json::optional("pace_profile", &Reply::pace_profile),
                        json::defaulted("windows", &Reply::windows), json::defaulted("holds", &Reply::holds),
                        json::defaulted("counts", &Reply::counts), json::defaulted("extra", &Reply::extra));
  }
};

// Aborts instead of using assert, so the check also holds in builds with NDEBUG, and the fuzzer
// records the input as a crash.
void require(bool condition) {
  if (!condition) std::abort();
}

void check_refusal(const json::Error& error) { require(!error.message.empty() && error.line >= 1); }

// The same document, whatever the order of its object members (unordered maps write in any order).
bool same_document(const std::string& a, const std::string& b) {
  // A side that can't be read makes the result false, so unreadable output fails the check instead
  // of being skipped. {"a":1,"b":2} equals {"b":2,"a":1} here, though the strings differ.
  auto first = json::read<nlohmann::json>(a);
  auto second = json::read<nlohmann::json>(b);
  return first && second && *first == *second;
}

template <typename T>
void round_trip(std::string_view text) {
  auto value = json::read<T>(text);
  if (!value) return check_refusal(value.error());
  // The first write is the reference for both later comparisons. The input itself can't be, since
  // the same value can be spelled with other spacing.
  const std::string compact = json::write(*value);
  auto again = json::read<T>(compact);
  // has_value() comes first, so an empty result aborts before `*again` is read.
  require(again.has_value() && same_document(json::write(*again), compact));
  auto pretty = json::read<T>(json::write_pretty(*value));
  require(pretty.has_value() && same_document(json::write(*pretty), compact));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = json::read<nlohmann::json>(text);
  if (value) {
    auto again = json::read<nlohmann::json>(json::write(*value));
    require(again.has_value() && *again == *value);
  } else {
    check_refusal(value.error());
  }
  // These run even when the free-form read refused the bytes, so the typed readers' refusals are
  // checked too.
  round_trip<Reply>(text);
  round_trip<json::NumberMap>(text);
  return 0;
}
