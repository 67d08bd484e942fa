# Strict warnings on our own code only (library headers come in as SYSTEM). They are errors in the presets
# that CI and developers build with; a plain build (someone building a release with their own compiler)
# reports them and goes on, since a new compiler may warn where the one we test with does not.
option(OMBREL_WARNINGS_AS_ERRORS "Treat compiler warnings as errors (the presets turn it on)" OFF)

function(ombrel_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-qual -Wformat=2
    -Wimplicit-fallthrough -Wmissing-declarations
    $<$<BOOL:${OMBREL_WARNINGS_AS_ERRORS}>:-Werror>
    # clang flags libstdc++ 12's own use of the deprecated get_temporary_buffer (inside std::stable_sort)
    # at our call; g++ builds still report every deprecation.
    $<$<CXX_COMPILER_ID:Clang>:-Wno-deprecated-declarations>)
endfunction()
