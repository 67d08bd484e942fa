// Where the engine's files are: the bundled interpreter, the adapter script, the engine folder and the two
// résumé scripts. Scripts run only from the application's resources or an explicit environment override;
// the fallbacks into the build's source tree and the working folder exist only in developer builds.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace ombrel::sidecar {

// RESOURCES/sidecar/python/bin/python3 as text (invalid UTF-8 replaced); empty without a resource folder.
// Not tested for existence.
std::string interpreter_path(const std::optional<std::filesystem::path>& resources);

// OMBREL_EXTRACT_TEXT, else RESOURCES/sidecar/extract_text.py when it is a regular file, else (developer
// builds) the copy in the source tree.
std::filesystem::path extract_text_script(const std::optional<std::filesystem::path>& resources);
// OMBREL_APPLY_DOCX, else RESOURCES/sidecar/apply_docx.py, the same way.
std::filesystem::path apply_docx_script(const std::optional<std::filesystem::path>& resources);

// OMBREL_ADAPTER, else RESOURCES/sidecar/adapter.py when it exists, else (developer builds) the copy in
// the source tree.
std::string adapter_path(const std::optional<std::filesystem::path>& resources);

// OMBREL_ENGINE_DIR, else RESOURCES/sidecar/engine or RESOURCES/engine (the first holding gate.py), else
// (developer builds) the source tree's engine folder, else the relative "engine".
std::filesystem::path engine_dir(const std::optional<std::filesystem::path>& resources);

// The folder fixed at build time whose parent holds the source tree's "sidecar" and "engine" folders;
// nothing outside developer builds.
std::optional<std::filesystem::path> build_source_dir();

}  // namespace ombrel::sidecar
