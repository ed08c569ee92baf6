# Fails when the archive LIB refers to the C++ runtime (operator new/delete, exceptions,
# RTTI, guard variables, the standard library's out-of-line code).
execute_process(COMMAND nm -u -C ${LIB} OUTPUT_VARIABLE undef RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REGEX MATCHALL "[^\n]*(operator new|operator delete|__cxa_|__gxx_personality|typeinfo|std::|_Unwind_)[^\n]*" bad "${undef}")
if(bad)
  list(REMOVE_DUPLICATES bad)
  string(REPLACE ";" "\n" bad "${bad}")
  message(FATAL_ERROR "${LIB} needs the C++ runtime, which target code may not use:\n${bad}")
endif()
