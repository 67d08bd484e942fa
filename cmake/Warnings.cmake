# Strict warnings, as errors, on our own code only (library headers come in as SYSTEM).
function(ombrel_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-qual -Wformat=2
    -Wimplicit-fallthrough -Wmissing-declarations -Werror
    # clang flags libstdc++ 12's own use of the deprecated get_temporary_buffer (inside std::stable_sort)
    # at our call; g++ builds still report every deprecation.
    $<$<CXX_COMPILER_ID:Clang>:-Wno-deprecated-declarations>)
endfunction()
