// The boot-loader manifest ("\manifest.txt" of an image): its lines as load options.
#include "fastboot/bootloader_update.h"
#include "fastboot/flash_targets.h"
#include "libvantorel/text.h"

namespace {

// The options read so far.
struct manifest_options {
  load_option* options;
  UINTN count;
};

void free_option(load_option* option) {
  if (option->description) FreePool(option->description);
  if (option->path) FreePool(option->path);
  if (option->arguments) FreePool(option->arguments);
}

// Adds one option (texts given as ASCII; arguments may be null). On failure the whole
// list is released.
EFI_STATUS append_option(manifest_options* list, const char* description, const char* path,
                         const char* arguments) {
  pool_ptr<load_option> grown = pool_ptr<load_option>::allocate(list->count + 1, true);
  load_option added{stra_to_str_dup(description), stra_to_str_dup(path),
                    arguments ? stra_to_str_dup(arguments) : nullptr};
  if (!grown || !added.description || !added.path || (arguments && !added.arguments)) {
    free_option(&added);
    free_load_options(list->options, list->count);
    list->options = nullptr;
    list->count = 0;
    return EFI_OUT_OF_RESOURCES;
  }
  if (list->count) CopyMem(grown.get(), list->options, list->count * sizeof(load_option));
  grown[list->count] = added;
  if (list->options) FreePool(list->options);
  list->options = grown.release();
  list->count++;
  return EFI_SUCCESS;
}

// One manifest line: DESCRIPTION=PATH or DESCRIPTION=PATH;ARGUMENTS.
EFI_STATUS manifest_line(char* line, void* context) {
  manifest_options* list = static_cast<manifest_options*>(context);
  char* equals = line;
  while (*equals && *equals != '=') equals++;
  if (!*equals) return EFI_INVALID_PARAMETER;
  *equals = '\0';
  char* path = equals + 1;
  char* arguments = path;
  while (*arguments && *arguments != ';') arguments++;
  if (*arguments) {
    *arguments++ = '\0';
  } else {
    arguments = nullptr;
  }
  if (!line[0] || !path[0]) return EFI_INVALID_PARAMETER;
  if (arguments && !arguments[0]) arguments = nullptr;
  return append_option(list, line, path, arguments);
}

}  // namespace

EFI_STATUS parse_load_options(const void* text, UINTN size, load_option** options, UINTN* count) {
  if (!options || !count || (!text && size)) return EFI_INVALID_PARAMETER;
  manifest_options list{nullptr, 0};
  EFI_STATUS status = parse_text_buffer(text, size, manifest_line, &list);
  if (EFI_ERROR(status)) {
    free_load_options(list.options, list.count);
    list = {nullptr, 0};
  }
  *options = list.options;
  *count = list.count;
  return status;
}

void free_load_options(load_option* options, UINTN count) {
  if (!options) return;
  for (UINTN i = 0; i < count; i++) free_option(&options[i]);
  FreePool(options);
}
