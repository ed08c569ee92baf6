# gnu-efi: headers for both builds; its library links into both. The hosted build gets a
# copy of libefi.a whose own memset/memcpy are renamed, so that the C library's versions
# serve the rest of the program (gnu-efi's are byte loops).
set(GNU_EFI_INCLUDE /usr/include/efi)
set(GNU_EFI_INCLUDES ${GNU_EFI_INCLUDE} ${GNU_EFI_INCLUDE}/x86_64 ${GNU_EFI_INCLUDE}/protocol)
set(GNU_EFI_LIB /usr/lib/libefi.a)
set(GNU_EFI_GNUEFI_LIB /usr/lib/libgnuefi.a)
set(GNU_EFI_CRT0 /usr/lib/crt0-efi-x86_64.o)
set(GNU_EFI_LDS /usr/lib/elf_x86_64_efi.lds)
foreach(f ${GNU_EFI_LIB} ${GNU_EFI_CRT0} ${GNU_EFI_LDS} ${GNU_EFI_INCLUDE}/efi.h)
  if(NOT EXISTS ${f})
    message(FATAL_ERROR "gnu-efi is missing (${f}); run scripts/setup")
  endif()
endforeach()

set(GNU_EFI_HOSTED_LIB ${CMAKE_BINARY_DIR}/gnu-efi/libefi_hosted.a)
add_custom_command(
  OUTPUT ${GNU_EFI_HOSTED_LIB}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/gnu-efi
  COMMAND objcopy --redefine-sym memset=gnuefi_memset --redefine-sym memcpy=gnuefi_memcpy
          ${GNU_EFI_LIB} ${GNU_EFI_HOSTED_LIB}
  DEPENDS ${GNU_EFI_LIB}
  COMMENT "Preparing gnu-efi for the hosted build")
add_custom_target(gnu_efi_hosted_lib DEPENDS ${GNU_EFI_HOSTED_LIB})
add_library(gnu_efi_hosted STATIC IMPORTED GLOBAL)
set_target_properties(gnu_efi_hosted PROPERTIES IMPORTED_LOCATION ${GNU_EFI_HOSTED_LIB})
add_dependencies(gnu_efi_hosted gnu_efi_hosted_lib)

add_library(gnu_efi_headers INTERFACE)
target_include_directories(gnu_efi_headers SYSTEM INTERFACE ${GNU_EFI_INCLUDES})
target_compile_definitions(gnu_efi_headers INTERFACE GNU_EFI_USE_MS_ABI=1)

# gnu-efi's library is a node of the module graph (cmake/target_rules.cmake): a module that
# uses it must depend on vt_efi.
set_target_properties(gnu_efi_hosted PROPERTIES VANTOREL_BUILT_BY gnu_efi_hosted_lib)
set_property(GLOBAL APPEND PROPERTY VANTOREL_GRAPH_LIBRARIES gnu_efi_hosted)
