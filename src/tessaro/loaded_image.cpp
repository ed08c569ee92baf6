// The loader's loaded-image record. Its load options are the host's words joined by one
// blank, each byte widened to a CHAR16.
#include "runtime/runtime.h"
#include "tessaro/core.h"

namespace tessaro {
namespace {

EFI_LOADED_IMAGE the_loaded_image;

}  // namespace

EFI_LOADED_IMAGE* loaded_image() { return &the_loaded_image; }

EFI_STATUS load_options_build(int count, char** words) {
  load_options_free();
  the_loaded_image.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  the_loaded_image.SystemTable = system_table();
  if (count <= 0 || !words) return EFI_SUCCESS;

  // Characters: every word, a blank between two words, the final NUL.
  UINTN characters = static_cast<UINTN>(count);
  for (int i = 0; i < count; ++i) {
    UINTN length = 0;
    while (words[i] && words[i][length]) ++length;
    if (__builtin_add_overflow(characters, length, &characters)) return EFI_OUT_OF_RESOURCES;
  }
  UINTN bytes = 0;
  if (__builtin_mul_overflow(characters, sizeof(CHAR16), &bytes)) return EFI_OUT_OF_RESOURCES;
  auto* options = static_cast<CHAR16*>(rt::malloc(bytes));
  if (!options) return EFI_OUT_OF_RESOURCES;

  CHAR16* out = options;
  for (int i = 0; i < count; ++i) {
    if (i > 0) *out++ = ' ';
    for (const char* c = words[i]; c && *c; ++c) *out++ = static_cast<UINT8>(*c);
  }
  *out = 0;
  the_loaded_image.LoadOptions = options;
  return EFI_SUCCESS;
}

void load_options_free() {
  rt::free(the_loaded_image.LoadOptions);
  the_loaded_image.LoadOptions = nullptr;
}

}  // namespace tessaro
