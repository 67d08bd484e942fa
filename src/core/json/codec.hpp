// How each C++ type reads from and writes to JSON: `Codec<T>`.
//
// Built in: bool, integers (range-checked, named "u32", "i64", ...), floating point, std::string,
// std::optional (null is "no value"), std::vector ("a sequence"), maps from text keys ("a map",
// a repeated key keeps the later value; std::map writes its keys in ascending byte order),
// std::pair ("a tuple of size 2"), enums with a name table, and records (record.hpp).
//
// A type of our own gets a codec by specialising:
//
//   template <>
//   struct json::Codec<core::Uuid> {
//     static bool read(json::Reader& in, core::Uuid& out);   // false after in.fail...(...)
//     static void write(json::Writer& out, const core::Uuid& value);
//   };
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

namespace ombrel::json {

template <typename T>
struct Codec;

// Names a type in declarations found by argument-dependent lookup (json_record, json_enum).
template <typename T>
struct tag {};

template <typename T>
inline constexpr bool is_optional_v = false;
template <typename T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

template <>
struct Codec<bool> {
  static bool read(Reader& in, bool& out) { return in.read_bool(out); }
  static void write(Writer& out, bool value) { out.boolean(value); }
};

template <typename Int>
requires(std::integral<Int> && !std::same_as<Int, bool> && !std::same_as<Int, char>) struct Codec<Int> {
  static bool read(Reader& in, Int& out) { return in.read_integer(out, integer_name<Int>()); }
  static void write(Writer& out, Int value) { out.integer(value); }
};

template <std::floating_point Float>
struct Codec<Float> {
  static bool read(Reader& in, Float& out) {
    double value = 0;
    if (!in.read_double(value, sizeof(Float) == 4 ? "f32" : "f64")) return false;
    out = static_cast<Float>(value);
    return true;
  }
  static void write(Writer& out, Float value) { out.number(static_cast<double>(value)); }
};

template <>
struct Codec<std::string> {
  static bool read(Reader& in, std::string& out) { return in.read_string(out); }
  static void write(Writer& out, std::string_view value) { out.string(value); }
};

// An optional value: null is none, anything else a value read and written by `ValueCodec`.
template <typename T, typename ValueCodec = Codec<T>>
struct OptionalCodec {
  static bool read(Reader& in, std::optional<T>& out) {
    switch (in.peek()) {
      case Next::Null:
        out.reset();
        return in.read_null();
      case Next::Invalid:
        return false;
      default:
        out.emplace();
        return ValueCodec::read(in, *out);
    }
  }
  static void write(Writer& out, const std::optional<T>& value) {
    if (value) {
      ValueCodec::write(out, *value);
    } else {
      out.null();
    }
  }
};

template <typename T>
struct Codec<std::optional<T>> : OptionalCodec<T> {};

template <typename T, typename Allocator>
struct Codec<std::vector<T, Allocator>> {
  static bool read(Reader& in, std::vector<T, Allocator>& out) {
    out.clear();
    return in.read_each_element("a sequence", [&] {
      T element{};
      if (!Codec<T>::read(in, element)) return false;
      out.push_back(std::move(element));
      return true;
    });
  }
  static void write(Writer& out, const std::vector<T, Allocator>& values) {
    out.begin_array();
    for (const auto& value : values) Codec<T>::write(out, value);
    out.end_array();
  }
};

// Maps from text keys: every member of the object is an entry; a key given twice keeps the
// later value.
template <typename Map>
struct MapCodec {
  using Value = typename Map::mapped_type;
  static bool read(Reader& in, Map& out) {
    out.clear();
    return in.read_each_member("a map", [&](std::string key) {
      Value value{};
      if (!Codec<Value>::read(in, value)) return false;
      out.insert_or_assign(std::move(key), std::move(value));
      return true;
    });
  }
  static void write(Writer& out, const Map& map) {
    out.begin_object();
    for (const auto& [key, value] : map) {
      out.key(key);
      Codec<Value>::write(out, value);
    }
    out.end_object();
  }
};

template <typename Value, typename Compare, typename Allocator>
struct Codec<std::map<std::string, Value, Compare, Allocator>>
    : MapCodec<std::map<std::string, Value, Compare, Allocator>> {};

template <typename Value, typename Hash, typename Equal, typename Allocator>
struct Codec<std::unordered_map<std::string, Value, Hash, Equal, Allocator>>
    : MapCodec<std::unordered_map<std::string, Value, Hash, Equal, Allocator>> {};

// The two kinds of map file: all values text, or all values whole numbers.
using TextMap = std::map<std::string, std::string>;
using NumberMap = std::map<std::string, std::int64_t>;

template <typename First, typename Second>
struct Codec<std::pair<First, Second>> {
  static bool read(Reader& in, std::pair<First, Second>& out) {
    static constexpr std::string_view kExpecting = "a tuple of size 2";
    if (!in.begin_array(kExpecting)) return false;
    for (std::size_t index = 0; index < 2; ++index) {
      switch (in.next_element()) {
        case Step::End:
          return in.fail_invalid_length(index, kExpecting);
        case Step::Failed:
          return false;
        case Step::Item:
          break;
      }
      const bool read = index == 0 ? Codec<First>::read(in, out.first) : Codec<Second>::read(in, out.second);
      if (!read) return false;
    }
    return in.end_fixed_array();
  }
  static void write(Writer& out, const std::pair<First, Second>& value) {
    out.begin_array();
    Codec<First>::write(out, value.first);
    Codec<Second>::write(out, value.second);
    out.end_array();
  }
};

// ---- Enums written as their names ----

template <typename Enum, std::size_t N>
struct EnumTable {
  std::string_view name;  // "NoticeKind": "enum NoticeKind" in refusals
  std::array<std::string_view, N> names;
  std::array<Enum, N> values;
};

// Names in the order of the enumerators, which count from 0:
//   constexpr auto json_enum(json::tag<NoticeSeverity>) {
//     return json::enumeration<NoticeSeverity>("NoticeSeverity", {"needs_you", "info"});
//   }
template <typename Enum, std::size_t N>
constexpr EnumTable<Enum, N> enumeration(std::string_view name, const std::string_view (&names)[N]) {
  EnumTable<Enum, N> table{name, {}, {}};
  for (std::size_t i = 0; i < N; ++i) {
    table.names[i] = names[i];
    table.values[i] = static_cast<Enum>(i);
  }
  return table;
}

template <typename Enum>
concept NamedEnum = std::is_enum_v<Enum> && requires {
  json_enum(tag<Enum>{});
};

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"
std::string one_of(const std::string_view* names, std::size_t count);

template <NamedEnum Enum>
constexpr std::string_view enum_name(Enum value) {
  constexpr auto table = json_enum(tag<Enum>{});
  for (std::size_t i = 0; i < table.values.size(); ++i) {
    if (table.values[i] == value) return table.names[i];
  }
  return {};
}

template <NamedEnum Enum>
struct Codec<Enum> {
  static constexpr auto kTable = json_enum(tag<Enum>{});
  static bool read(Reader& in, Enum& out) {
    static const std::string expecting = fmt::format("enum {}", kTable.name);
    std::string_view text;
    if (!in.read_string_view(text, expecting)) return false;
    for (std::size_t i = 0; i < kTable.names.size(); ++i) {
      if (kTable.names[i] == text) {
        out = kTable.values[i];
        return true;
      }
    }
    return in.fail(fmt::format("unknown variant `{}`, expected {}", found_text(text),
                               one_of(kTable.names.data(), kTable.names.size())));
  }
  static void write(Writer& out, Enum value) { out.string(enum_name(value)); }
};

}  // namespace ombrel::json
