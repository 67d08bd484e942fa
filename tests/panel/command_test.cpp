// The binding of a table row: the declared arguments read in their order before the body runs, and what
// the body returns turned into the reply.
#include "panel/command.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ombrel::panel {
namespace {

// Every kind of argument, echoed back in the order the body takes them.
Reply echo(const app::AppHandle&, std::string_view text, bool flag, const std::optional<std::string>& note,
           const std::string& id, const core::ZeroingString& secret) {
  // An absent note prints as `-`, while an empty secret prints as nothing, so the two stay
  // distinct in the joined text.
  return fmt::format("{}|{}|{}|{}|{}", text, flag, note.value_or("-"), id, secret.view());
}

// The readers stand in the order of echo's parameters after the app handle, and that is also the
// order of reading: text, flag, note, id, code. The refusal cases below depend on it.
constexpr Prepare kEcho = prepare<echo, TextArg<"text">, Arg<"flag", bool>, OptionalArg<"note", std::string>,
                                  UuidArg<"id">, SecretArg<"code">>;

// Binds the arguments first and calls the body only if that succeeded. The `refused: ` prefix
// keeps a refused argument apart from an error the body itself returned. The app handle is null,
// so a body used here must not touch it.
Reply run(Prepare prepare_call, std::string_view command, std::string_view arguments) {
  auto body = prepare_call(nullptr, CommandArgs(command, arguments));
  if (!body) return std::unexpected("refused: " + body.error());
  return (*body)();
}

TEST(CommandBinding, ReadsTheDeclaredArgumentsInOrderAndTheFirstRefusalIsTheCalls) {
  struct Case {
    std::string arguments;
    Reply reply;
  };
  // Braced and with a capital A on purpose: the body must get the plain lowercase form, ending in
  // `00a`.
  const std::string id = R"("id":"{00000000-0000-4000-8000-00000000000A}")";
  // The refusal cases carry several bad arguments at once and put them right one at a time. With
  // text missing, flag a string and code a number, the answer names text; once text is there it
  // names flag, then note, then id, and code only when all before it are good.
  const Case cases[] = {
      {R"({"text":"a","flag":true,"code":"K7",)" + id + "}",
       "a|true|-|00000000-0000-4000-8000-00000000000a|K7"},
      {R"({"text":"b","flag":false,"note":"n","code":"",)" + id + "}",
       "b|false|n|00000000-0000-4000-8000-00000000000a|"},
      {R"({"text":"c","flag":true,"note":null,"code":"K7",)" + id + "}",
       "c|true|-|00000000-0000-4000-8000-00000000000a|K7"},
      {R"({"flag":"yes","code":7,"id":"x"})",
       std::unexpected("refused: command echo missing required key text")},
      {R"({"text":"a","flag":"yes","code":7,"id":"x"})",
       std::unexpected(
           R"(refused: invalid args `flag` for command `echo`: invalid type: string "yes", expected a boolean)")},
      {R"({"text":"a","flag":true,"note":1,"code":7,"id":"x"})",
       std::unexpected(
           "refused: invalid args `note` for command `echo`: invalid type: integer `1`, expected a string")},
      {R"({"text":"a","flag":true,"code":7,"id":"x"})",
       std::unexpected(
           R"(refused: invalid args `id` for command `echo`: invalid value: string "x", expected a UUID)")},
      {R"({"text":"a","flag":true,"code":7,)" + id + "}",
       std::unexpected(
           "refused: invalid args `code` for command `echo`: invalid type: integer `7`, expected a string")},
  };
  for (const auto& c : cases) EXPECT_EQ(run(kEcho, "echo", c.arguments), c.reply) << c.arguments;
}

// One body for each kind of return value the binding turns into a reply. A body with nothing to
// give, or an empty optional, answers JSON `null`.
void nothing(const app::AppHandle&) {}
std::expected<void, std::string> done(const app::AppHandle&) { return {}; }
std::expected<void, std::string> failed(const app::AppHandle&) { return std::unexpected("E_FAILED"); }
Reply error(const app::AppHandle&) { return error_reply("E_ERROR"); }
// A Reply is already JSON text and passes through untouched, so the quotes are part of the string
// here. The vector below is serialised instead.
Reply text(const app::AppHandle&) { return std::string("\"as it is\""); }
std::vector<std::string> rows(const app::AppHandle&) { return {"a", "b"}; }
std::optional<std::string> absent(const app::AppHandle&) { return std::nullopt; }

TEST(CommandBinding, WhatTheBodyReturnsBecomesTheReply) {
  const std::pair<Prepare, Reply> cases[] = {
      {prepare<nothing>, "null"},
      {prepare<done>, "null"},
      {prepare<failed>, std::unexpected("E_FAILED")},
      {prepare<error>, std::unexpected("E_ERROR")},
      {prepare<text>, R"("as it is")"},
      {prepare<rows>, R"(["a","b"])"},
      {prepare<absent>, "null"},
  };
  for (const auto& [prepare_call, reply] : cases) {
    EXPECT_EQ(run(prepare_call, "c", "{}"), reply) << (reply ? *reply : reply.error());
  }
}

}  // namespace
}  // namespace ombrel::panel
