// "oemvars" files: the line parser (GUID lines, attribute blocks, names and %-encoded
// values) and the target that writes what it finds as EFI variables.
//
//   GUID = 4a67b082-0a4c-41cf-b6c7-440b29bb8c4f   # the loader's GUID, also the default
//   [d] RawName %01%02                             # raw data: no terminator is added
//   Name value text
//   Deleted                                        # no value: the variable is deleted
#include "fastboot/flash_targets.h"
#include "libvantorel/guid.h"
#include "libvantorel/log.h"
#include "libvantorel/text.h"
#include "libvantorel/vars.h"

namespace {

// A line "GUID = <guid>": sets the current GUID and is true. Any other text (a GUID that
// does not parse included) is false and leaves the GUID as it was.
bool guid_line(char* p, EFI_GUID* current) {
  if (stra_ncmp(p, "GUID", 4) != 0) return false;
  p = text_skip_blanks(p + 4);
  if (*p != '=') return false;
  char* text = text_skip_blanks(p + 1);
  char* end = text;
  while (*end && !text_is_blank(*end)) end++;
  if (*text_skip_blanks(end)) return false;  // more than the GUID on the line
  char saved = *end;
  *end = '\0';
  EFI_STATUS status = stra_to_guid(text, current);
  *end = saved;
  return !EFI_ERROR(status);
}

// Reads the letters of an attribute block whose '[' is at *p; *p moves behind ']'.
EFI_STATUS read_attributes(char** p, UINT32* attributes, bool* raw_data) {
  char* close = *p + 1;
  while (*close && *close != ']') close++;
  if (!*close) {
    log_error(W("Unclosed attributes specification\n"));
    log_error(W("Invalid attribute specification\n"));
    return EFI_INVALID_PARAMETER;
  }
  for (char* c = *p + 1; c < close; c++) {
    switch (*c) {
      case 'a':
        *attributes |= EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
        break;
      case 'b':
        *attributes &= ~UINT32(EFI_VARIABLE_RUNTIME_ACCESS);
        break;
      case 'd':
        if (*raw_data) {
          log_error(W("multiple oem var types specified\n"));
          log_error(W("Invalid attribute specification\n"));
          return EFI_INVALID_PARAMETER;
        }
        *raw_data = true;
        break;
      default:
        log_error(W("Unknown attribute code '%c'\n"), UINT32(UINT8(*c)));
        log_error(W("Invalid attribute specification\n"));
        return EFI_INVALID_PARAMETER;
    }
  }
  *p = close + 1;
  return EFI_SUCCESS;
}

// Replaces every '%' followed by two hexadecimal digits by that byte, in place; other
// characters (a lone '%' included) stay. Returns the decoded length.
UINTN decode_value(char* value) {
  char* out = value;
  for (char* in = value; *in;) {
    int high = in[0] == '%' ? ascii_digit_value(in[1]) : -1;
    int low = high >= 0 && high < 16 ? ascii_digit_value(in[2]) : -1;
    if (high >= 0 && high < 16 && low >= 0 && low < 16) {
      *out++ = char(high << 4 | low);
      in += 3;
    } else {
      *out++ = *in++;
    }
  }
  *out = '\0';
  return UINTN(out - value);
}

struct oemvars_context {
  oemvars_parser parser;
  bool ignore_errors;
};

// One line of an "oemvars" file: parsed, then written.
EFI_STATUS oemvars_line(char* line, void* opaque) {
  oemvars_context* context = static_cast<oemvars_context*>(opaque);
  bool is_variable = false;
  oemvars_variable variable;
  EFI_STATUS status = oemvars_parse_line(&context->parser, line, &is_variable, &variable);
  if (EFI_ERROR(status) || !is_variable) return status;

  pool_ptr<CHAR16> wide(stra_to_str_dup(variable.name));
  if (!wide) {
    log_error(W("Failed to convert varname string.\n"));
    return EFI_INVALID_PARAMETER;
  }
  if (guid_equal(&variable.guid, &fastboot_guid)) {
    log_error(W("fastboot GUID is reserved for Vantorel use\n"));
    return EFI_ACCESS_DENIED;
  }
  status = RT->SetVariable(wide.get(), &variable.guid, variable.attributes, variable.size,
                           variable.value);
  if (!EFI_ERROR(status)) return EFI_SUCCESS;
  if (!variable.value && status == EFI_NOT_FOUND) return EFI_SUCCESS;
  if (context->ignore_errors) return EFI_SUCCESS;
  log_error(W("EFI variable setting failed: %r\n"), status);
  return status;
}

}  // namespace

EFI_STATUS oemvars_parse_line(oemvars_parser* parser, char* line, bool* is_variable,
                              oemvars_variable* variable) {
  if (!parser || !line || !is_variable || !variable) return EFI_INVALID_PARAMETER;
  *is_variable = false;
  for (char* c = line; *c; c++) {
    if (*c == '#') {
      *c = '\0';
      break;
    }
  }
  char* p = text_skip_blanks(line);
  if (guid_line(p, &parser->current)) return EFI_SUCCESS;
  // Lines of another GUID are not looked at, their attribute blocks included.
  if (parser->filter && !guid_equal(&parser->current, parser->filter)) return EFI_SUCCESS;

  UINT32 attributes = OEMVARS_DEFAULT_ATTRIBUTES;
  bool raw_data = false;
  if (*p == '[') {
    EFI_STATUS status = read_attributes(&p, &attributes, &raw_data);
    if (EFI_ERROR(status)) return status;
  }
  p = text_skip_blanks(p);
  if (!*p) return EFI_SUCCESS;

  char* name = p;
  while (*p && !text_is_blank(*p)) p++;
  char* value = nullptr;
  if (*p) {
    *p = '\0';
    value = text_skip_blanks(p + 1);
    if (!*value) value = nullptr;
  }
  UINTN size = 0;
  if (value) size = decode_value(value) + (raw_data ? 0 : 1);
  *variable = {parser->current, attributes, name, value, size};
  *is_variable = true;
  return EFI_SUCCESS;
}

EFI_STATUS flash_oemvars(const void* data, UINTN size) {
  oemvars_context context = {{loader_guid, nullptr}, false};
  return parse_text_buffer(data, size, oemvars_line, &context);
}

EFI_STATUS flash_oemvars_filtered(const void* data, UINTN size, const EFI_GUID* guid) {
  if (!guid) return EFI_INVALID_PARAMETER;
  oemvars_context context = {{loader_guid, guid}, true};
  return parse_text_buffer(data, size, oemvars_line, &context);
}

EFI_STATUS flash_target_oemvars(const void* data, UINTN size) { return flash_oemvars(data, size); }
