# The public-key blob that the loader's built-in verification key area holds: a build
# input. The blob (the vbmeta public-key layout, at most 4,096 bytes) is turned at
# configure time into the generated header avb_oem_key_blob.h, which target code of both
# builds includes as "avb_oem_key_blob.h":
#   AVB_OEM_KEY_BLOB[]      the blob bytes
#   AVB_OEM_KEY_BLOB_SIZE   their count
# The default is the development key of tests/fixtures/keys/; a product names its own.
set(VANTOREL_OEM_PUBLIC_KEY "${CMAKE_SOURCE_DIR}/tests/fixtures/keys/dev_rsa4096.pubkey.bin"
    CACHE FILEPATH "Public-key blob held by the built-in verification key area")

if(NOT EXISTS "${VANTOREL_OEM_PUBLIC_KEY}")
  message(FATAL_ERROR "VANTOREL_OEM_PUBLIC_KEY: ${VANTOREL_OEM_PUBLIC_KEY} does not exist")
endif()
file(SIZE "${VANTOREL_OEM_PUBLIC_KEY}" oem_key_size)
file(READ "${VANTOREL_OEM_PUBLIC_KEY}" oem_key_hex HEX)
if(oem_key_size LESS 8)
  message(FATAL_ERROR "VANTOREL_OEM_PUBLIC_KEY: ${oem_key_size} bytes is no public-key blob")
endif()
string(SUBSTRING "${oem_key_hex}" 0 8 oem_key_bits_hex)
math(EXPR oem_key_bits "0x${oem_key_bits_hex}")
math(EXPR oem_key_expected "8 + 2 * ${oem_key_bits} / 8")
if(NOT oem_key_bits MATCHES "^(2048|4096|8192)$" OR NOT oem_key_size EQUAL oem_key_expected)
  message(FATAL_ERROR "VANTOREL_OEM_PUBLIC_KEY: not a public-key blob "
                      "(${oem_key_bits} bits, ${oem_key_size} bytes)")
endif()
if(oem_key_size GREATER 4096)
  message(FATAL_ERROR "VANTOREL_OEM_PUBLIC_KEY: ${oem_key_size} bytes exceed the 4,096-byte key area")
endif()

string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," oem_key_list "${oem_key_hex}")
set(oem_key_header "${CMAKE_BINARY_DIR}/generated/avb_oem_key_blob.h")
file(CONFIGURE OUTPUT "${oem_key_header}" CONTENT
"// Generated from ${VANTOREL_OEM_PUBLIC_KEY} (VANTOREL_OEM_PUBLIC_KEY); do not edit.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint8_t AVB_OEM_KEY_BLOB[] = {
  ${oem_key_list}
};
inline constexpr size_t AVB_OEM_KEY_BLOB_SIZE = ${oem_key_size};
static_assert(sizeof(AVB_OEM_KEY_BLOB) == AVB_OEM_KEY_BLOB_SIZE, \"generated key blob\");
" @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${VANTOREL_OEM_PUBLIC_KEY}")
include_directories("${CMAKE_BINARY_DIR}/generated")
