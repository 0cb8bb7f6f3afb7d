# Runs asn1c in the current folder without its report of every file it writes (some 380 lines on
# standard error): anything else it says is shown, and a failure shows all of it.
# Usage: cmake "-DCOMMAND=<asn1c>|<flag>|...|<module>|..." -P run-asn1c.cmake
string(REPLACE "|" ";" command "${COMMAND}")
execute_process(COMMAND ${command} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "asn1c failed (${rc}):\n${out}${err}")
endif()
string(REGEX REPLACE "(^|\n)(Compiled|Copied|Generated|Symlinked) [^\n]*" "" rest "${out}${err}")
string(STRIP "${rest}" rest)
if(rest)
  message("${rest}")
endif()
