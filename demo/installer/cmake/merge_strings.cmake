# cmake -DOUT=file -DINPUTS=a|b|c -P merge_strings.cmake
# One .strings table from several UTF-8 ones, in order; byte-order marks are dropped, so none
# is left inside the merged text.
string(REPLACE "|" ";" inputs "${INPUTS}")
set(merged "")
foreach(in IN LISTS inputs)
  file(READ "${in}" head LIMIT 3 HEX)
  if(head STREQUAL "efbbbf")
    file(READ "${in}" text OFFSET 3)
  else()
    file(READ "${in}" text)
  endif()
  string(APPEND merged "${text}\n")
endforeach()
file(WRITE "${OUT}.tmp" "${merged}")
file(RENAME "${OUT}.tmp" "${OUT}")
