# Page files built into the program.
#
#   ombrel_asset_table(<target> <name> <folder> [DEPENDS <file>...])
#
# At build time, turns every file under <folder> into a generated source of <target> that defines
#   const ombrel::platform::AssetTable& ombrel::assets::<name>();
# with each file's path (from "/"), media type and bytes. The table is regenerated whenever a file changes,
# or one of DEPENDS does (for a folder that another build step writes).
#
# The same file, run with `cmake -P`, is the generator itself.

if(CMAKE_SCRIPT_MODE_FILE)
  function(ombrel_media_type path out)
    get_filename_component(ext "${path}" LAST_EXT)
    string(TOLOWER "${ext}" ext)
    set(types
      ".html=text/html\\; charset=utf-8" ".htm=text/html\\; charset=utf-8"
      ".js=text/javascript\\; charset=utf-8" ".mjs=text/javascript\\; charset=utf-8"
      ".css=text/css\\; charset=utf-8" ".json=application/json" ".map=application/json"
      ".txt=text/plain\\; charset=utf-8" ".svg=image/svg+xml" ".png=image/png" ".jpg=image/jpeg"
      ".jpeg=image/jpeg" ".gif=image/gif" ".webp=image/webp" ".ico=image/x-icon" ".woff2=font/woff2"
      ".woff=font/woff" ".ttf=font/ttf" ".otf=font/otf" ".wasm=application/wasm")
    set(type "application/octet-stream")
    foreach(entry IN LISTS types)
      string(FIND "${entry}" "=" eq)
      string(SUBSTRING "${entry}" 0 ${eq} key)
      math(EXPR start "${eq} + 1")
      string(SUBSTRING "${entry}" ${start} -1 value)
      if(key STREQUAL ext)
        set(type "${value}")
      endif()
    endforeach()
    set(${out} "${type}" PARENT_SCOPE)
  endfunction()

  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${FOLDER}" "${FOLDER}/*")
  list(SORT files)
  set(data "")
  set(rows "")
  set(index 0)
  foreach(rel IN LISTS files)
    file(READ "${FOLDER}/${rel}" hex HEX)
    file(SIZE "${FOLDER}/${rel}" size)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
    # Lines of 64 bytes keep the generated file readable by tools.
    string(REGEX REPLACE "((\\\\x[0-9a-f][0-9a-f]){64})" "\\1\"\n    \"" escaped "${escaped}")
    string(APPEND data "constexpr std::string_view kFile${index}{\n    \"${escaped}\",\n    ${size}};\n")
    ombrel_media_type("${rel}" type)
    string(REPLACE "\\" "\\\\" path "/${rel}")
    string(REPLACE "\"" "\\\"" path "${path}")
    string(APPEND rows "    {\"${path}\", \"${type}\", kFile${index}},\n")
    math(EXPR index "${index} + 1")
  endforeach()
  if(index EQUAL 0)
    message(FATAL_ERROR "asset table ${NAME}: no files in ${FOLDER}")
  endif()
  set(source "// Generated from ${FOLDER} by cmake/AssetTable.cmake; do not edit.
#include <string_view>

#include \"platform/asset_table.hpp\"

namespace ombrel::assets {

const platform::AssetTable& ${NAME}();

namespace {
${data}
constexpr platform::Asset kAssets[] = {
${rows}};
}  // namespace

const platform::AssetTable& ${NAME}() {
  static constexpr platform::AssetTable table(kAssets);
  return table;
}

}  // namespace ombrel::assets
")
  file(WRITE "${OUTPUT}.tmp" "${source}")
  file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${OUTPUT}.tmp")
  return()
endif()

set(OMBREL_ASSET_TABLE_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")

function(ombrel_asset_table target name folder)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "" "DEPENDS")
  file(GLOB_RECURSE files CONFIGURE_DEPENDS "${folder}/*")
  set(output "${CMAKE_CURRENT_BINARY_DIR}/generated/assets/${name}.cpp")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" -DNAME=${name} -DFOLDER=${folder} -DOUTPUT=${output} -P "${OMBREL_ASSET_TABLE_SCRIPT}"
    DEPENDS ${files} ${arg_DEPENDS} "${OMBREL_ASSET_TABLE_SCRIPT}"
    COMMENT "Generating the asset table ${name} from ${folder}"
    VERBATIM)
  target_sources(${target} PRIVATE "${output}")
  # A file's bytes are one string literal, longer than the 65,536 characters a compiler must accept; the
  # compilers we build with take it.
  set_source_files_properties("${output}" PROPERTIES COMPILE_OPTIONS -Wno-overlength-strings)
endfunction()
