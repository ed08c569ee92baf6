// The one way target code includes gnu-efi: UEFI types, GUIDs, protocol layouts and the
// gnu-efi library (Print/VSPrint formatting, LibLocateProtocol, device paths).
//
// Text: UEFI strings are CHAR16 (UCS-2). Write literals as W("text"): a u"" literal seen
// as CHAR16. The cast folds to an address constant, so W() is safe in static tables.
#pragma once

#ifndef GNU_EFI_USE_MS_ABI
#define GNU_EFI_USE_MS_ABI 1
#endif

extern "C" {
#include <efi.h>
#include <efilib.h>
}

#include <cstddef>
#include <cstdint>

// The four memory routines target code may call (the compiler emits them anyway). The
// freestanding build has no C library headers to declare them (noexcept, as the C
// library declares them, so either may come first); the UEFI image gets memset
// and memcpy from gnu-efi and memmove and memcmp from efi-app/.
extern "C" {
void* memcpy(void* dest, const void* src, size_t n) noexcept;
void* memmove(void* dest, const void* src, size_t n) noexcept;
void* memset(void* dest, int value, size_t n) noexcept;
int memcmp(const void* a, const void* b, size_t n) noexcept;
}

#define W(s) (reinterpret_cast<const CHAR16*>(u"" s))

// gnu-efi declares these with non-const pointers in places; these keep call sites clean.
namespace efi {

inline bool is_error(EFI_STATUS status) { return EFI_ERROR(status); }

}  // namespace efi
