# The panel page (page/): its npm packages from the lock file, its esbuild build into the build tree, and
# its test suite. Node.js and npm come from scripts/setup.sh.
#
#   ombrel_page(<asset table target>)   builds the page and embeds it as the asset table "panel"
#   ombrel_page_tests()                 registers the page's test suite with CTest

set(OMBREL_PAGE_DIR "${CMAKE_SOURCE_DIR}/page")
set(OMBREL_PAGE_DIST "${CMAKE_BINARY_DIR}/page/dist")

function(ombrel_page target)
  find_program(OMBREL_NODE node REQUIRED)
  find_program(OMBREL_NPM npm REQUIRED)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${OMBREL_PAGE_DIR}/src/*" "${OMBREL_PAGE_DIR}/assets/*")
  add_custom_command(
    OUTPUT "${OMBREL_PAGE_DIST}/index.html"
    COMMAND bash "${OMBREL_PAGE_DIR}/scripts/install-deps.sh"
    COMMAND "${OMBREL_NODE}" "${OMBREL_PAGE_DIR}/scripts/build.mjs" --out "${OMBREL_PAGE_DIST}"
    DEPENDS ${sources} "${OMBREL_PAGE_DIR}/package.json" "${OMBREL_PAGE_DIR}/package-lock.json"
            "${OMBREL_PAGE_DIR}/scripts/build.mjs" "${OMBREL_PAGE_DIR}/scripts/install-deps.sh"
    COMMENT "Building the panel page"
    VERBATIM)
  ombrel_asset_table(${target} panel "${OMBREL_PAGE_DIST}" DEPENDS "${OMBREL_PAGE_DIST}/index.html")
endfunction()

function(ombrel_page_tests)
  # Unit tests of the page's helpers and browser tests in Chromium against a mocked bridge. Screenshots
  # of the main states land in the build tree.
  add_test(NAME page COMMAND "${OMBREL_NPM}" test --silent WORKING_DIRECTORY "${OMBREL_PAGE_DIR}")
  set_tests_properties(page PROPERTIES
    TIMEOUT 900
    ENVIRONMENT "OMBREL_PAGE_DIST=${OMBREL_PAGE_DIST};OMBREL_PAGE_ARTIFACTS=${CMAKE_BINARY_DIR}/page/artifacts")
endfunction()
