# Our own code builds with warnings as errors; third-party headers come in as system headers.
function(ov_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wno-unused-parameter
    # g++ 12 reports std::string concatenation at -O3 as a false -Wrestrict.
    $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>)
endfunction()
