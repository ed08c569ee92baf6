// The fixed identity strings of the build and the device-information variables.
#include "fastboot/info.h"

#include "fastboot/fastboot.h"
#include "libvantorel/log.h"
#include "libvantorel/security.h"
#include "libvantorel/vars.h"

namespace {

// SMBIOS structure types and string fields.
constexpr UINT8 SMBIOS_BIOS = 0;
constexpr UINT8 SMBIOS_SYSTEM = 1;
constexpr UINT8 SMBIOS_BASEBOARD = 2;
constexpr UINT8 FIELD_4 = 4;
constexpr UINT8 FIELD_5 = 5;
constexpr UINT8 FIELD_6 = 6;

// The joined texts' buffers (publishing copies the value).
constexpr UINTN FIRMWARE_TEXT_SIZE = 127;
constexpr UINTN BOARD_TEXT_SIZE = 128;

// A failed read gives "unknown" instead of an error, so a missing boot state doesn't stop the
// variables published after it.
const char* boot_state_text() {
  static const char* const names[] = {"GREEN", "YELLOW", "ORANGE", "RED"};
  UINT8 value = 0;
  if (EFI_ERROR(get_efi_variable_byte(&fastboot_guid, W("BootState"), &value))) return "unknown";
  // Bounds the index before the lookup: names needs one entry, in value order, for each state up
  // to BOOT_STATE_RED.
  if (value > BOOT_STATE_RED) return "unknown";
  return names[value];
}

// Joins the texts with blanks into out (size bytes). False when they do not fit.
bool join_texts(char* out, UINTN size, const char* const* texts, UINTN count) {
  // n stays below size, which must be at least 1 because the end mark is written even when count
  // is 0.
  UINTN n = 0;
  for (UINTN i = 0; i < count; i++) {
    // A null text counts as empty but keeps its blank: "A", null, "C" gives "A", two blanks and
    // "C".
    const char* text = texts[i] ? texts[i] : "";
    if (i > 0) {
      if (n + 1 >= size) return false;
      out[n++] = ' ';
    }
    for (; *text; text++) {
      // Keeps one byte for the end mark. With size 4, "a" and "b" fit as "a b"; with "ab" and "c",
      // n is 3 at the 'c' and the join fails, leaving out without an end mark.
      if (n + 1 >= size) return false;
      out[n++] = *text;
    }
  }
  out[n] = 0;
  return true;
}

}  // namespace

const char* get_bootloader_version_string() { return VANTOREL_BOOTLOADER_VERSION; }
const char* get_baseband_version_string() { return "N/A"; }
const char* get_variant_string() { return "N/A"; }
const char* get_product_string() { return VANTOREL_PRODUCT_NAME; }
const char* get_hw_revision_string() { return smbios_get_string(SMBIOS_SYSTEM, FIELD_6); }

// Runs at start-up and again after some OEM toggles, so the values are read afresh each time. A
// failure leaves the variables before it published.
EFI_STATUS publish_device_info_vars() {
  EFI_STATUS status =
      fastboot_publish("secureboot", is_platform_secure_boot_enabled() ? "yes" : "no");
  if (EFI_ERROR(status)) return status;
  status = fastboot_publish("product-name", smbios_get_string(SMBIOS_SYSTEM, FIELD_5));
  if (EFI_ERROR(status)) return status;

  // Both texts come from SMBIOS; one too long for the buffer cannot be a value either.
  const char* firmware[] = {smbios_get_string(SMBIOS_BIOS, FIELD_4),
                            smbios_get_string(SMBIOS_BIOS, FIELD_5)};
  char firmware_text[FIRMWARE_TEXT_SIZE];
  if (!join_texts(firmware_text, sizeof(firmware_text), firmware, 2)) {
    log_error(W("name or value too long for variable '%a'\n"), "firmware");
    return EFI_BUFFER_TOO_SMALL;
  }
  status = fastboot_publish("firmware", firmware_text);
  if (EFI_ERROR(status)) return status;

  status = fastboot_publish("boot-state", boot_state_text());
  if (EFI_ERROR(status)) return status;
  status = fastboot_publish("device-state", get_current_state_string());
  if (EFI_ERROR(status)) return status;

  const char* board[] = {smbios_get_string(SMBIOS_BASEBOARD, FIELD_4),
                         smbios_get_string(SMBIOS_BASEBOARD, FIELD_5),
                         smbios_get_string(SMBIOS_BASEBOARD, FIELD_6)};
  // Two blanks and the end mark leave 125 characters for the three texts, as many as the firmware
  // buffer leaves for its two.
  char board_text[BOARD_TEXT_SIZE];
  if (!join_texts(board_text, sizeof(board_text), board, 3)) {
    log_error(W("name or value too long for variable '%a'\n"), "board");
    return EFI_BUFFER_TOO_SMALL;
  }
  status = fastboot_publish("board", board_text);
  if (EFI_ERROR(status)) return status;

  const char* serial = get_serial_number();
  // Null is tested before the first character is read; a null or empty serial number is published
  // as "N/A".
  return fastboot_publish("serialno", serial && *serial ? serial : "N/A");
}
