// The parked-pick commands: answering a parked pick's open question, giving a parked pick up, and the
// account's needs-you rows as they stand on the backend. Each makes one user-session call (a refused
// session is minted again and the call made once more); the two that change something bring the
// worker's needs-you list up to date and push. A failure is the call's error code and changes nothing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "panel/command_support.hpp"

namespace ombrel::panel {

// The longest answer sent, in UTF-8 bytes after trimming.
inline constexpr std::size_t kMaxAnswerBytes = 2000;
inline constexpr std::string_view kBadRequest = "E_BAD_REQUEST";

// The answer as it is sent: without white space (Unicode) at either end; nothing when it is then empty
// or longer than kMaxAnswerBytes.
std::optional<std::string_view> answer_text(std::string_view value);

Reply answer_parked_question(const app::AppHandle& app, std::string_view pick_id, std::string_view value,
                             const std::optional<std::string>& question_id);
Reply skip_pick(const app::AppHandle& app, std::string_view pick_id);
Reply needs_you_list(const app::AppHandle& app);

}  // namespace ombrel::panel
