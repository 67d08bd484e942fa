// Park reasons this computer names itself; any other reason the engine reports passes on unchanged. The
// panel reads them back from the needs-you rows.
#pragma once

#include <string_view>

namespace ombrel::worker {

namespace park_reason {
inline constexpr std::string_view kResumeMissing = "resume_missing";
inline constexpr std::string_view kAccountWall = "account_wall";
inline constexpr std::string_view kEmailCodeWall = "email_code_wall";
inline constexpr std::string_view kNeedsAnswer = "needs_answer";
inline constexpr std::string_view kEngineError = "engine_error";
inline constexpr std::string_view kWindowClosed = "window_closed";
}  // namespace park_reason

}  // namespace ombrel::worker
