// Records that share one object shape and are told apart by a tag key inside the object
// ({"kind": "workshop_file", ...}), held as a std::variant of records.
//
//   using WorkshopTask = std::variant<WorkshopText, WorkshopFile>;
//   constexpr auto json_variant(json::tag<WorkshopTask>) {
//     return json::tagged<WorkshopTask>("WorkshopTask", "kind", {"workshop_text", "workshop_file"});
//   }
//
// Reading looks ahead for the tag (it may stand anywhere among the keys), then reads the whole
// object as the tagged record, which skips the tag key like any unknown key. A missing tag is
// "missing field", an unknown one "unknown variant". Writing puts the tag first.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "core/json/record.hpp"

namespace ombrel::json {

template <typename Variant, std::size_t N>
struct VariantTable {
  std::string_view name;
  std::string_view tag_key;
  std::array<std::string_view, N> tags;  // one per alternative, in order
};

template <typename Variant, std::size_t N>
constexpr VariantTable<Variant, N> tagged(std::string_view name, std::string_view tag_key,
                                          const std::string_view (&tags)[N]) {
  static_assert(std::variant_size_v<Variant> == N, "one tag per alternative");
  VariantTable<Variant, N> table{name, tag_key, {}};
  for (std::size_t i = 0; i < N; ++i) table.tags[i] = tags[i];
  return table;
}

template <typename Variant>
concept TaggedVariant = requires {
  json_variant(tag<Variant>{});
};

template <TaggedVariant Variant>
struct Codec<Variant> {
  static constexpr auto kTable = json_variant(tag<Variant>{});

  static bool read(Reader& in, Variant& out) {
    static const std::string expecting = fmt::format("internally tagged enum {}", kTable.name);
    switch (in.peek()) {
      case Next::Object:
        break;
      default:
        return in.fail_invalid_type(expecting);
    }
    const Reader::Mark start = in.mark();
    if (!in.begin_object(expecting)) return false;
    std::size_t chosen = kTable.tags.size();
    std::string_view key;
    for (;;) {
      const Step step = in.next_key(key);
      if (step == Step::Failed) return false;
      if (step == Step::End) break;
      if (key != kTable.tag_key) {
        if (!in.skip_value()) return false;
        continue;
      }
      if (chosen != kTable.tags.size()) return in.fail_duplicate_field(key);
      std::string_view name;
      if (!in.read_string_view(name)) return false;
      for (chosen = 0; chosen < kTable.tags.size() && kTable.tags[chosen] != name; ++chosen) {
      }
      if (chosen == kTable.tags.size()) {
        return in.fail(fmt::format("unknown variant `{}`, expected {}", found_text(name),
                                   one_of(kTable.tags.data(), kTable.tags.size())));
      }
    }
    if (chosen == kTable.tags.size()) return in.fail_missing_field(kTable.tag_key);
    in.rewind(start);
    return read_alternative(in, out, chosen, std::make_index_sequence<kTable.tags.size()>{});
  }

  static void write(Writer& out, const Variant& value) {
    std::visit(
        [&out, &value](const auto& alternative) {
          using Alternative = std::remove_cvref_t<decltype(alternative)>;
          out.begin_object();
          out.key(kTable.tag_key);
          out.string(kTable.tags[value.index()]);
          detail::RecordTraits<Alternative>::write_members(out, alternative);
          out.end_object();
        },
        value);
  }

 private:
  template <std::size_t... I>
  static bool read_alternative(Reader& in, Variant& out, std::size_t chosen, std::index_sequence<I...>) {
    bool ok = false;
    (void)((chosen == I &&
            (ok = Codec<std::variant_alternative_t<I, Variant>>::read(in, out.template emplace<I>()),
             true)) ||
           ...);
    return ok;
  }
};

}  // namespace ombrel::json
