# Post-link checks of the linked UEFI image SO (an ELF shared object, before conversion to
# PE). A gnu-efi image runs nothing before efi_main and has no dynamic loader, so:
# - every symbol must be defined inside the image;
# - no constructor or destructor tables may be present (they would never run);
# - every dynamic relocation must be one gnu-efi's self-relocation can apply.
# On failure SO and the converted image EFI are deleted, so that no stale image survives.

function(fail)
  string(CONCAT what ${ARGN})
  file(REMOVE ${SO} ${EFI})
  message(FATAL_ERROR "vantorel.efi: ${what}")
endfunction()

execute_process(COMMAND nm -u ${SO} OUTPUT_VARIABLE undef RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  fail("nm failed on ${SO}")
endif()
string(STRIP "${undef}" undef)
if(undef)
  execute_process(COMMAND nm -u -C ${SO} OUTPUT_VARIABLE undef_c)
  fail("undefined symbols (the freestanding image cannot call the C or C++ library):\n${undef_c}")
endif()

execute_process(COMMAND readelf -W -S ${SO} OUTPUT_VARIABLE sections RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  fail("readelf failed on ${SO}")
endif()
string(REPLACE "\n" ";" lines "${sections}")
foreach(line ${lines})
  # [Nr] Name Type Address Off Size ...
  if(line MATCHES "\\] +(\\.init_array|\\.preinit_array|\\.fini_array|\\.ctors|\\.dtors)[^ ]* +[A-Z_]+ +[0-9a-f]+ +[0-9a-f]+ +([0-9a-f]+)")
    set(name ${CMAKE_MATCH_1})
    set(size ${CMAKE_MATCH_2})
    if(NOT size MATCHES "^0+$")
      fail("section ${name} is not empty: static constructors or destructors never run in a "
           "UEFI image (make the object constexpr or initialise it explicitly)")
    endif()
  endif()
endforeach()

execute_process(COMMAND readelf -W -r ${SO} OUTPUT_VARIABLE relocs RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  fail("readelf -r failed on ${SO}")
endif()
string(REGEX MATCHALL "R_X86_64_[A-Z0-9_]+" types "${relocs}")
list(REMOVE_DUPLICATES types)
list(REMOVE_ITEM types R_X86_64_RELATIVE R_X86_64_NONE)
if(types)
  fail("dynamic relocations gnu-efi cannot apply: ${types}\n${relocs}")
endif()
