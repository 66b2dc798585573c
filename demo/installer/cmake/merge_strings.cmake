# cmake -DOUT=file -DINPUTS=a|b|c -P merge_strings.cmake
# One .strings table from several UTF-8 ones, in order; later tables lose their byte-order mark.
string(REPLACE "|" ";" inputs "${INPUTS}")
set(merged "")
foreach(in IN LISTS inputs)
  file(READ "${in}" text)
  string(REGEX REPLACE "^\xEF\xBB\xBF" "" text "${text}")
  string(APPEND merged "${text}\n")
endforeach()
file(WRITE "${OUT}.tmp" "${merged}")
file(RENAME "${OUT}.tmp" "${OUT}")
