/*
 * Converts between JSON text and nlohmann::json trees by recursion, one call per value. Reading
 * picks a branch from the kind that peek reports, then lets the Reader consume and check the
 * value; a false result travels straight up through the element and member callbacks. Writing
 * switches on the stored type and emits matching Writer calls, so each begin is paired with its
 * end around the nested writes.
 */
#include "core/json/free_value.hpp"

namespace ombrel::json {

bool Codec<nlohmann::json>::read(Reader& in, nlohmann::json& out) {
  switch (in.peek()) {
    case Next::Invalid:
      return false;
    case Next::Null:
      out = nullptr;
      return in.read_null();
    case Next::True:
    case Next::False: {
      bool value = false;
      if (!in.read_bool(value)) return false;
      out = value;
      return true;
    }
    case Next::Number: {
      Number number;
      if (!in.read_number(number, "any valid JSON value")) return false;
      // The three kinds stay apart so that integers keep all their 64 bits: 5 is stored as
      // unsigned, -5 as signed and 5.0 as a double.
      switch (number.kind) {
        case Number::Kind::Unsigned:
          out = number.unsigned_value;
          break;
        case Number::Kind::Signed:
          out = number.signed_value;
          break;
        case Number::Kind::Float:
          out = number.float_value;
          break;
      }
      return true;
    }
    case Next::String: {
      std::string text;
      if (!in.read_string(text)) return false;
      out = std::move(text);
      return true;
    }
    case Next::Array: {
      out = nlohmann::json::array();
      // Elements go straight into the array held by out, so a refusal midway leaves the ones
      // already read in it.
      auto& elements = out.get_ref<nlohmann::json::array_t&>();
      return in.read_each_element("a sequence", [&] {
        nlohmann::json element;
        if (!read(in, element)) return false;
        elements.push_back(std::move(element));
        return true;
      });
    }
    case Next::Object: {
      out = nlohmann::json::object();
      auto& members = out.get_ref<nlohmann::json::object_t&>();
      return in.read_each_member("a map", [&](std::string key) {
        nlohmann::json value;
        if (!read(in, value)) return false;
        // A repeated key replaces the earlier value: {"a":1,"a":2} ends with a = 2.
        members.insert_or_assign(std::move(key), std::move(value));
        return true;
      });
    }
  }
  return false;
}

void Codec<nlohmann::json>::write(Writer& out, const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::discarded:
      out.null();
      return;
    case Type::boolean:
      out.boolean(value.get<bool>());
      return;
    case Type::number_integer:
      out.integer(value.get<std::int64_t>());
      return;
    // Needs its own branch because values above the signed maximum, such as 18446744073709551615,
    // do not fit std::int64_t.
    case Type::number_unsigned:
      out.integer(value.get<std::uint64_t>());
      return;
    case Type::number_float:
      out.number(value.get<double>());
      return;
    case Type::string:
      out.string(value.get_ref<const std::string&>());
      return;
    // Bytes become a list of integers, so {1, 255} is written as [1,255] and would read back as an
    // array.
    case Type::binary:
      out.begin_array();
      for (std::uint8_t byte : value.get_binary()) out.integer(byte);
      out.end_array();
      return;
    case Type::array:
      out.begin_array();
      for (const auto& element : value.get_ref<const nlohmann::json::array_t&>()) write(out, element);
      out.end_array();
      return;
    case Type::object:
      // std::map orders its keys by their bytes.
      out.begin_object();
      for (const auto& [key, member] : value.get_ref<const nlohmann::json::object_t&>()) {
        out.key(key);
        write(out, member);
      }
      out.end_object();
      return;
  }
}

}  // namespace ombrel::json
