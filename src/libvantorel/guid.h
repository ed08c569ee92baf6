// GUID text: the canonical 36-character 8-4-4-4-12 form.
#pragma once

#include "efi/efi.h"

// Characters of the canonical form, without a NUL.
constexpr UINTN GUID_TEXT_LENGTH = 36;

// Parses the canonical form (hexadecimal digits of either case): the first three fields as
// little-endian numbers as UEFI stores them, the last two groups byte by byte. Exactly 36
// characters; anything else gives EFI_INVALID_PARAMETER and leaves *guid unchanged.
EFI_STATUS stra_to_guid(const char* text, EFI_GUID* guid);

// Writes the canonical lower-case form and a NUL into text (37 bytes).
// EFI_INVALID_PARAMETER for a null argument.
EFI_STATUS guid_to_stra(const EFI_GUID* guid, char text[37]);

// True when both GUIDs hold the same 16 bytes (null pointers are never equal).
bool guid_equal(const EFI_GUID* a, const EFI_GUID* b);
