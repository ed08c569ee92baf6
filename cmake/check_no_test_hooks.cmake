# Fails when FILE (a target library or the linked UEFI image) defines a test hook: a
# function that exists for tests to reset or replace a part of the loader. Tests reach
# target code through its module exits and through link seams (tests/unit/seams/), which
# never enter what ships. On failure the files in REMOVE (if any; separated by "|") are
# deleted, so that no image with a hook survives.
set(hook_pattern "(_for_test|for_testing|_use_transports|set_slot_verify|set_lock_record_ops|test_hook)")
execute_process(COMMAND nm -C ${FILE} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc ERROR_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${FILE}")
endif()
string(REGEX MATCHALL "[^\n]*${hook_pattern}[^\n]*" hooks "${symbols}")
if(hooks)
  list(REMOVE_DUPLICATES hooks)
  string(REPLACE ";" "\n" hooks "${hooks}")
  if(REMOVE)
    string(REPLACE "|" ";" REMOVE "${REMOVE}")
    file(REMOVE ${REMOVE})
  endif()
  message(FATAL_ERROR "${FILE} holds test hooks, which may not ship:\n${hooks}")
endif()
