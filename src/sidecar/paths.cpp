/*
 * Finds the engine's files by trying, in order, an environment override, the resource folder and,
 * where build_source_dir names a folder, the source tree; interpreter_path looks only at the
 * resources. The first match wins. A returned path need not exist, since overrides and the last
 * fallbacks are not tested, so callers must handle a failed start or open.
 */
#include "sidecar/paths.hpp"

#include <cstdlib>
#include <string_view>
#include <system_error>

#include "core/encoding/utf8.hpp"

namespace ombrel::sidecar {
namespace {

// An override from the environment counts only when it is valid UTF-8; an empty value is kept.
std::optional<std::string> unicode_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !core::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// The error_code form makes a failed lookup, such as a folder that may not be read, count as no
// file instead of throwing.
bool is_file(const std::filesystem::path& path) {
  std::error_code ignored;
  return std::filesystem::is_regular_file(path, ignored);
}

bool entry_exists(const std::filesystem::path& path) {
  std::error_code ignored;
  return std::filesystem::exists(path, ignored);
}

// The build-time folder's parent, when it has one.
std::optional<std::filesystem::path> source_tree() {
  const auto folder = build_source_dir();
  // A bare root such as "/" has no relative part and is its own parent, so it yields nothing;
  // "/w/app/src" yields "/w/app".
  if (!folder || !folder->has_relative_path()) return std::nullopt;
  return folder->parent_path();
}

std::filesystem::path script_path(const char* variable, std::string_view file_name,
                                  const std::optional<std::filesystem::path>& resources) {
  // Wins without a look at the disk; a variable set to an empty value gives an empty path.
  if (auto value = unicode_env(variable)) return *value;
  // A folder of that name does not count here, whereas adapter_path accepts any existing entry.
  if (resources && is_file(*resources / "sidecar" / file_name)) return *resources / "sidecar" / file_name;
  if (build_source_dir()) {
    if (auto tree = source_tree()) return *tree / "sidecar" / file_name;
    return std::filesystem::path("sidecar") / file_name;
  }
  // Outside developer builds the missing resource shows when the caller starts it.
  return resources ? *resources / "sidecar" / file_name : std::filesystem::path();
}

}  // namespace

std::optional<std::filesystem::path> build_source_dir() {
#ifdef OMBREL_DEVELOPER_BUILD
  // The application's own source folder; its parent is the repository with "sidecar" and "engine".
  return std::filesystem::path(OMBREL_SOURCE_DIR) / "src";
#else
  return std::nullopt;
#endif
}

std::string interpreter_path(const std::optional<std::filesystem::path>& resources) {
  if (!resources) return {};
  // Replaced bytes change the text, so for a folder name that is not valid UTF-8 the result no
  // longer names the real file.
  return core::to_utf8_lossy((*resources / "sidecar" / "python" / "bin/python3").native());
}

std::filesystem::path extract_text_script(const std::optional<std::filesystem::path>& resources) {
  return script_path("OMBREL_EXTRACT_TEXT", "extract_text.py", resources);
}

std::filesystem::path apply_docx_script(const std::optional<std::filesystem::path>& resources) {
  return script_path("OMBREL_APPLY_DOCX", "apply_docx.py", resources);
}

std::string adapter_path(const std::optional<std::filesystem::path>& resources) {
  if (auto value = unicode_env("OMBREL_ADAPTER")) return *value;
  if (resources && entry_exists(*resources / "sidecar" / "adapter.py")) {
    return core::to_utf8_lossy((*resources / "sidecar" / "adapter.py").native());
  }
  if (build_source_dir()) {
    if (auto tree = source_tree()) return core::to_utf8_lossy((*tree / "sidecar" / "adapter.py").native());
    return "sidecar/adapter.py";
  }
  return resources ? core::to_utf8_lossy((*resources / "sidecar" / "adapter.py").native()) : std::string();
}

std::filesystem::path engine_dir(const std::optional<std::filesystem::path>& resources) {
  if (auto value = unicode_env("OMBREL_ENGINE_DIR")) return *value;
  if (resources) {
    // The folder alone is not enough: if sidecar/engine exists without gate.py, the search moves
    // on to RESOURCES/engine.
    if (entry_exists(*resources / "sidecar" / "engine" / "gate.py")) return *resources / "sidecar" / "engine";
    if (entry_exists(*resources / "engine" / "gate.py")) return *resources / "engine";
  }
  if (auto folder = build_source_dir()) {
    if (auto tree = source_tree(); tree && entry_exists(*tree / "engine" / "gate.py"))
      return *tree / "engine";
    return folder->parent_path().parent_path().parent_path() / "engine";
  }
  // Outside developer builds nothing is looked for in the working folder.
  return resources ? *resources / "sidecar" / "engine" : std::filesystem::path();
}

}  // namespace ombrel::sidecar
