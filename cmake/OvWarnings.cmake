# Our own code builds with warnings as errors; third-party headers come in as system headers.
# g++ 12's flow-based warnings (-Wrestrict, -Warray-bounds, -Wstringop-*) misfire on
# inlined standard containers in optimised builds; the Debug build keeps the bounds ones.
# The clang fuzz build reports warnings but does not stop on them: the gcc builds hold the line.
function(ov_warnings target)
  if(NOT OV_FUZZ)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter
    $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>
    $<$<AND:$<CXX_COMPILER_ID:GNU>,$<NOT:$<CONFIG:Debug>>>:-Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread>)
endfunction()
