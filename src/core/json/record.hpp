// The record mapper: a record declares its fields once, in order, and reads and writes by that.
// See json.hpp for how to declare one.
//
// Reading a record from an object: keys in any order; a key the record does not declare is
// skipped with its value; a declared key given twice refuses the whole value ("duplicate field");
// a required field that is absent refuses it ("missing field", the first in declared order).
// From an array: the values of the read fields in declared order; trailing fields that are not
// required may be left out; too few values give "invalid length", too many "trailing
// characters". A member of type std::optional takes null as "no value"; every other field refuses
// null. Absent fields: `optional` ones hold no value, `defaulted` ones keep the value the record
// started with (its member initialisers, or the start value given to json::read).
//
// Writing: an object with every field in declared order; an optional field without a value is
// written as null, or left out when the field says so.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/json/codec.hpp"

namespace ombrel::json {

enum class Presence : std::uint8_t {
  Required,   // must be given
  Defaulted,  // may be absent: keeps its starting value
  Optional,   // std::optional member; absent or null: no value
  WriteOnly,  // written, never read (a key of that name is skipped)
};

// `Coder` is the codec for the member's value (for std::optional<U>, for U); void selects Codec<>.
template <typename Object, typename Member, typename Coder>
struct Field {
  using object_type = Object;
  using member_type = Member;
  using coder_type = Coder;

  std::string_view key;
  Member Object::*member;
  Presence presence;
  bool omitted_when_empty = false;
  bool null_refused = false;

  // The key is left out of the written object when the optional holds no value.
  constexpr Field omit_when_empty() const {
    static_assert(is_optional_v<Member>, "only an optional field can be left out");
    Field copy = *this;
    copy.omitted_when_empty = true;
    return copy;
  }

  // Null is refused as the value's own codec refuses it: a record built in code may leave the member
  // empty, one read from JSON always fills it.
  constexpr Field refuse_null() const {
    static_assert(is_optional_v<Member>, "only an optional field takes null");
    Field copy = *this;
    copy.null_refused = true;
    return copy;
  }
};

template <typename Coder = void, typename Object, typename Member>
constexpr Field<Object, Member, Coder> required(std::string_view key, Member Object::*member) {
  return {key, member, Presence::Required};
}

template <typename Coder = void, typename Object, typename Member>
constexpr Field<Object, Member, Coder> defaulted(std::string_view key, Member Object::*member) {
  return {key, member, Presence::Defaulted};
}

template <typename Coder = void, typename Object, typename Member>
constexpr Field<Object, Member, Coder> optional(std::string_view key, Member Object::*member) {
  static_assert(is_optional_v<Member>, "an optional field needs a std::optional member");
  return {key, member, Presence::Optional};
}

template <typename Coder = void, typename Object, typename Member>
constexpr Field<Object, Member, Coder> write_only(std::string_view key, Member Object::*member) {
  return {key, member, Presence::WriteOnly};
}

template <typename Object, typename... Fields>
struct RecordDescription {
  std::string_view name;  // "PullPick": "struct PullPick" in refusals
  std::tuple<Fields...> fields;
};

template <typename First, typename... Rest>
constexpr auto record(std::string_view name, First first, Rest... rest) {
  using Object = typename First::object_type;
  static_assert((std::same_as<Object, typename Rest::object_type> && ...), "fields of one record");
  static_assert(1 + sizeof...(Rest) <= 64, "at most 64 fields");
  return RecordDescription<Object, First, Rest...>{name, {first, rest...}};
}

template <typename T>
concept MemberRecord = requires {
  T::json_record();
};
template <typename T>
concept FreeRecord = requires {
  json_record(tag<T>{});
};
template <typename T>
concept Record = MemberRecord<T> || FreeRecord<T>;

namespace detail {

template <typename Coder, typename Value>
using CoderFor = std::conditional_t<std::is_void_v<Coder>, Codec<Value>, Coder>;

template <typename Coder, typename Member>
bool read_member(Reader& in, Member& member) {
  if constexpr (is_optional_v<Member>) {
    using Value = typename Member::value_type;
    return OptionalCodec<Value, CoderFor<Coder, Value>>::read(in, member);
  } else {
    return CoderFor<Coder, Member>::read(in, member);
  }
}

template <typename Coder, typename Member>
void write_member(Writer& out, const Member& member) {
  if constexpr (is_optional_v<Member>) {
    using Value = typename Member::value_type;
    OptionalCodec<Value, CoderFor<Coder, Value>>::write(out, member);
  } else {
    CoderFor<Coder, Member>::write(out, member);
  }
}

template <typename T>
constexpr auto description_of() {
  if constexpr (MemberRecord<T>) {
    return T::json_record();
  } else {
    return json_record(tag<T>{});
  }
}

template <typename T>
struct RecordTraits {
  static constexpr auto kDescription = description_of<T>();
  static constexpr std::size_t kFieldCount = std::tuple_size_v<decltype(kDescription.fields)>;

  static constexpr auto kPresence = std::apply(
      [](const auto&... field) { return std::array<Presence, sizeof...(field)>{field.presence...}; },
      kDescription.fields);
  static constexpr auto kKeys = std::apply(
      [](const auto&... field) { return std::array<std::string_view, sizeof...(field)>{field.key...}; },
      kDescription.fields);
  static constexpr std::size_t kReadCount = [] {
    std::size_t count = 0;
    for (Presence presence : kPresence) count += presence != Presence::WriteOnly;
    return count;
  }();
  // The tuple index of each read field, in declared order.
  static constexpr auto kReadOrder = [] {
    std::array<std::size_t, kReadCount> order{};
    std::size_t next = 0;
    for (std::size_t i = 0; i < kFieldCount; ++i) {
      if (kPresence[i] != Presence::WriteOnly) order[next++] = i;
    }
    return order;
  }();

  static const std::string& expecting() {
    static const std::string text = fmt::format("struct {}", kDescription.name);
    return text;
  }
  static const std::string& expecting_length() {
    static const std::string text =
        fmt::format("struct {} with {} element{}", kDescription.name, kReadCount, kReadCount == 1 ? "" : "s");
    return text;
  }

  // The tuple index of the read field with this key, or -1.
  static int find(std::string_view key) {
    for (std::size_t i = 0; i < kFieldCount; ++i) {
      if (kPresence[i] != Presence::WriteOnly && kKeys[i] == key) return static_cast<int>(i);
    }
    return -1;
  }

  template <std::size_t I>
  static bool read_field(Reader& in, T& out) {
    constexpr const auto& field = std::get<I>(kDescription.fields);
    using FieldType = std::remove_cvref_t<decltype(field)>;
    auto& member = out.*(field.member);
    if constexpr (is_optional_v<typename FieldType::member_type>) {
      using Value = typename FieldType::member_type::value_type;
      if (field.null_refused) {
        return CoderFor<typename FieldType::coder_type, Value>::read(in, member.emplace());
      }
    }
    return read_member<typename FieldType::coder_type>(in, member);
  }

  template <std::size_t... I>
  static bool read_at(std::size_t index, Reader& in, T& out, std::index_sequence<I...>) {
    bool ok = false;
    (void)((index == I && (ok = read_field<I>(in, out), true)) || ...);
    return ok;
  }
  static bool read_at(std::size_t index, Reader& in, T& out) {
    return read_at(index, in, out, std::make_index_sequence<kFieldCount>{});
  }

  template <std::size_t I>
  static void clear_if_optional(T& out) {
    constexpr const auto& field = std::get<I>(kDescription.fields);
    if constexpr (is_optional_v<typename std::remove_cvref_t<decltype(field)>::member_type>) {
      if (field.presence == Presence::Optional) (out.*(field.member)).reset();
    }
  }
  template <std::size_t... I>
  static void clear_unseen_optionals(T& out, std::uint64_t seen, std::index_sequence<I...>) {
    ((void)(((seen >> I) & 1U) != 0 || (clear_if_optional<I>(out), true)), ...);
  }

  static bool read_object(Reader& in, T& out) {
    if (!in.begin_object(expecting())) return false;
    std::uint64_t seen = 0;
    std::string_view key;
    for (;;) {
      const Step step = in.next_key(key);
      if (step == Step::Failed) return false;
      if (step == Step::End) break;
      const int index = find(key);
      if (index < 0) {
        if (!in.skip_value()) return false;
        continue;
      }
      const std::uint64_t bit = std::uint64_t{1} << index;
      if ((seen & bit) != 0) return in.fail_duplicate_field(key);
      seen |= bit;
      if (!read_at(static_cast<std::size_t>(index), in, out)) return false;
    }
    for (std::size_t i = 0; i < kFieldCount; ++i) {
      if (kPresence[i] == Presence::Required && (seen & (std::uint64_t{1} << i)) == 0) {
        return in.fail_missing_field(kKeys[i]);
      }
    }
    clear_unseen_optionals(out, seen, std::make_index_sequence<kFieldCount>{});
    return true;
  }

  static bool read_array(Reader& in, T& out) {
    if (!in.begin_array(expecting())) return false;
    std::uint64_t seen = 0;
    for (std::size_t position = 0; position < kReadCount; ++position) {
      const Step step = in.next_element();
      if (step == Step::Failed) return false;
      if (step == Step::End) {
        for (std::size_t rest = position; rest < kReadCount; ++rest) {
          if (kPresence[kReadOrder[rest]] == Presence::Required) {
            return in.fail_invalid_length(position, expecting_length());
          }
        }
        clear_unseen_optionals(out, seen, std::make_index_sequence<kFieldCount>{});
        return true;
      }
      if (!read_at(kReadOrder[position], in, out)) return false;
      seen |= std::uint64_t{1} << kReadOrder[position];
    }
    return in.end_fixed_array();
  }

  static bool read(Reader& in, T& out) {
    switch (in.peek()) {
      case Next::Object:
        return read_object(in, out);
      case Next::Array:
        return read_array(in, out);
      default:
        return in.fail_invalid_type(expecting());
    }
  }

  template <std::size_t I>
  static void write_field(Writer& writer, const T& value) {
    constexpr const auto& field = std::get<I>(kDescription.fields);
    using FieldType = std::remove_cvref_t<decltype(field)>;
    const auto& member = value.*(field.member);
    if constexpr (is_optional_v<typename FieldType::member_type>) {
      if (!member && field.omitted_when_empty) return;
    }
    writer.key(field.key);
    write_member<typename FieldType::coder_type>(writer, member);
  }
  template <std::size_t... I>
  static void write_fields(Writer& writer, const T& value, std::index_sequence<I...>) {
    (write_field<I>(writer, value), ...);
  }
  // The entries alone, inside an object the caller opened.
  static void write_members(Writer& writer, const T& value) {
    write_fields(writer, value, std::make_index_sequence<kFieldCount>{});
  }
  static void write(Writer& writer, const T& value) {
    writer.begin_object();
    write_members(writer, value);
    writer.end_object();
  }
};

}  // namespace detail

template <Record T>
struct Codec<T> {
  static bool read(Reader& in, T& out) { return detail::RecordTraits<T>::read(in, out); }
  static void write(Writer& out, const T& value) { detail::RecordTraits<T>::write(out, value); }
};

}  // namespace ombrel::json
