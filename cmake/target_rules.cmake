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

# vantorel_module(NAME
#                 [SOURCES pattern...] [DIRS dir...] [EXCLUDE regex] [UNCLAIMED] [HOST]
#                 [PUBLIC dep...] [PRIVATE dep...])
#
# One module: one static library of the sources the patterns name (file globs relative to
# the current folder; DIRS takes every source under a folder; EXCLUDE drops the paths
# matching a regular expression), with the modules it uses declared. PUBLIC dependencies
# are those its headers need, PRIVATE ones only its own files. Files named *_efi.* belong
# to the UEFI image (efi-app/) and are left out here.
#
# UNCLAIMED keeps only sources that no module defined before took (a folder's catch-all
# module, defined last). A source taken by two modules stops the configuration, and so does
# a source under src/ that no module takes (vantorel_check_module_sources).
#
# Target modules get the target rules (freestanding flags) and the post-build checks (no
# C++ runtime, no test hooks); HOST modules (the machine) are plain host code. Without
# sources the module is an interface library (headers, or a seam).
#
# Every module is a node of the module graph, which vantorel_module_graph_check checks
# against the symbols the libraries really use.
function(vantorel_module name)
  cmake_parse_arguments(PARSE_ARGV 1 m "UNCLAIMED;HOST" "EXCLUDE" "SOURCES;DIRS;PUBLIC;PRIVATE")
  if(m_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "vantorel_module(${name}): unknown arguments ${m_UNPARSED_ARGUMENTS}")
  endif()
  set(srcs)
  foreach(pattern ${m_SOURCES})
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${pattern})
    list(APPEND srcs ${found})
  endforeach()
  foreach(dir ${m_DIRS})
    get_filename_component(at ${dir} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${at}/*.cpp ${at}/*.c ${at}/*.S)
    list(APPEND srcs ${found})
  endforeach()
  list(FILTER srcs EXCLUDE REGEX "_efi\\.(cpp|c|S)$")
  if(m_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${m_EXCLUDE}")
  endif()
  if(srcs)
    list(REMOVE_DUPLICATES srcs)
  endif()

  get_property(claimed GLOBAL PROPERTY VANTOREL_MODULE_SOURCES)
  if(m_UNCLAIMED AND srcs AND claimed)
    list(REMOVE_ITEM srcs ${claimed})
  endif()
  foreach(src ${srcs})
    if(src IN_LIST claimed)
      get_property(owner SOURCE ${src} PROPERTY VANTOREL_MODULE)
      message(FATAL_ERROR "${src} is taken by two modules: ${owner} and ${name}")
    endif()
    set_property(SOURCE ${src} PROPERTY VANTOREL_MODULE ${name})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY VANTOREL_MODULE_SOURCES ${srcs})
  set_property(GLOBAL APPEND PROPERTY VANTOREL_MODULES ${name})

  if(NOT srcs)
    if(m_SOURCES OR m_DIRS OR m_PRIVATE)
      message(FATAL_ERROR "vantorel_module(${name}): no sources")
    endif()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${m_PUBLIC})
  else()
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${m_PUBLIC} PRIVATE ${m_PRIVATE})
    if(m_HOST)
      target_compile_options(${name} PRIVATE -Wall -Wextra)
    else()
      target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${VANTOREL_TARGET_FLAGS}>)
      vantorel_check_no_cxx_runtime(${name})
      vantorel_check_no_test_hooks(${name})
    endif()
  endif()
  set_property(TARGET ${name} PROPERTY VANTOREL_MODULE_DEPS ${m_PUBLIC} ${m_PRIVATE})
endfunction()

# vantorel_module_seam(NAME BACKEND REGEX): the interface module NAME is a seam whose
# implementation is the module BACKEND, chosen by the build; through it, the modules that
# depend on NAME may use only the BACKEND symbols whose mangled names match REGEX.
function(vantorel_module_seam name backend regex)
  target_link_libraries(${name} INTERFACE ${backend})
  set_property(TARGET ${name} APPEND PROPERTY VANTOREL_MODULE_DEPS ${backend})
  set_property(TARGET ${name} PROPERTY VANTOREL_SEAM_SYMBOLS "${regex}")
endfunction()

# Fails the configuration when a source under src/ belongs to no module: it would be built
# nowhere in the hosted build.
function(vantorel_check_module_sources)
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*.cpp ${CMAKE_SOURCE_DIR}/src/*.c
       ${CMAKE_SOURCE_DIR}/src/*.S)
  list(FILTER all EXCLUDE REGEX "_efi\\.(cpp|c|S)$")
  get_property(claimed GLOBAL PROPERTY VANTOREL_MODULE_SOURCES)
  if(claimed)
    list(REMOVE_ITEM all ${claimed})
  endif()
  if(all)
    string(REPLACE ";" "\n  " all "${all}")
    message(FATAL_ERROR "Sources that no module takes (add them to a module's patterns):\n  ${all}")
  endif()
endfunction()

# The module-graph check, run at the end of the configuration: writes the graph (every
# module, its library file and the modules it declares) and adds a build step that fails
# when the graph has a cycle or when a module uses a symbol of a module it does not
# depend on (cmake/check_module_graph.py). Libraries that are graph nodes without being
# modules (gnu-efi) are named in VANTOREL_GRAPH_LIBRARIES.
function(vantorel_module_graph_check)
  find_package(Python3 COMPONENTS Interpreter QUIET)
  if(NOT Python3_Interpreter_FOUND)
    message(STATUS "module graph: no python3, not checked")
    return()
  endif()
  get_property(modules GLOBAL PROPERTY VANTOREL_MODULES)
  get_property(libraries GLOBAL PROPERTY VANTOREL_GRAPH_LIBRARIES)
  set(lines)
  set(files)
  set(builders)
  foreach(m ${modules} ${libraries})
    get_target_property(type ${m} TYPE)
    set(file "-")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      set(file "$<TARGET_FILE:${m}>")
      list(APPEND files ${file})
      get_target_property(imported ${m} IMPORTED)
      get_target_property(builder ${m} VANTOREL_BUILT_BY)
      if(NOT imported)
        list(APPEND builders ${m})
      elseif(builder)
        list(APPEND builders ${builder})
      endif()
    endif()
    get_target_property(deps ${m} VANTOREL_MODULE_DEPS)
    get_target_property(seam ${m} VANTOREL_SEAM_SYMBOLS)
    if(NOT deps)
      set(deps "")
    endif()
    if(NOT seam)
      set(seam "-")
    endif()
    string(REPLACE ";" "," deps "${deps}")
    string(APPEND lines "${m}|${file}|${seam}|${deps}\n")
  endforeach()
  set(graph ${CMAKE_BINARY_DIR}/module_graph.txt)
  file(GENERATE OUTPUT ${graph} CONTENT "${lines}")
  set(stamp ${CMAKE_BINARY_DIR}/module_graph.checked)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/check_module_graph.py --nm ${CMAKE_NM}
            ${graph}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${graph} ${files} ${CMAKE_SOURCE_DIR}/cmake/check_module_graph.py
    VERBATIM
    COMMENT "Checking the module graph against the symbols the modules use")
  add_custom_target(module_graph_check ALL DEPENDS ${stamp})
  add_dependencies(module_graph_check ${builders})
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
