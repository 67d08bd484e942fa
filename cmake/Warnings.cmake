# Strict warnings, as errors, on our own code only (library headers come in as SYSTEM).
function(ombrel_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-qual -Wformat=2
    -Wimplicit-fallthrough -Wmissing-declarations -Werror)
endfunction()
