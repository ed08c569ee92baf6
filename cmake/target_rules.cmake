# Rules for target code (everything under src/): it must also build freestanding for the
# UEFI application, so no exceptions, no RTTI and no C++ runtime library.
set(VANTOREL_TARGET_FLAGS -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -fno-asynchronous-unwind-tables -fno-stack-protector -Wall -Wextra)
set(VANTOREL_SAN_FLAGS)
if(VANTOREL_SANITIZE)
  set(VANTOREL_SAN_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer)
  add_compile_options(${VANTOREL_SAN_FLAGS})
  add_link_options(${VANTOREL_SAN_FLAGS})
endif()

# vantorel_target_library(NAME DIR...) builds every .cpp under the given directories into a
# static library with the target rules. Files named *_efi.cpp belong to the UEFI build only.
function(vantorel_target_library name)
  set(srcs)
  foreach(dir ${ARGN})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c ${dir}/*.S)
    list(APPEND srcs ${found})
  endforeach()
  list(FILTER srcs EXCLUDE REGEX "_efi\\.(cpp|c|S)$")
  if(NOT srcs)
    set(srcs ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${name} STATIC ${srcs})
  target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${VANTOREL_TARGET_FLAGS}>)
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC gnu_efi_headers)
endfunction()

# The C++ runtime check: a target library may not need anything from libstdc++ or libsupc++.
function(vantorel_check_no_cxx_runtime lib)
  add_custom_command(TARGET ${lib} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DLIB=$<TARGET_FILE:${lib}> -P ${CMAKE_SOURCE_DIR}/cmake/check_no_cxx_runtime.cmake
    VERBATIM)
endfunction()

# The test-hook check: a target library may hold no function that exists only for tests.
function(vantorel_check_no_test_hooks lib)
  add_custom_command(TARGET ${lib} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DFILE=$<TARGET_FILE:${lib}> -P ${CMAKE_SOURCE_DIR}/cmake/check_no_test_hooks.cmake
    VERBATIM)
endfunction()
