// The host-firmware driver "hfw": SMBIOS strings from host parameters, and the forwarding
// of the reboot target ("LoaderEntryOneShot") and of firmware-update requests
// ("IfwiCapsuleUpdate") to the host firmware.
#pragma once

#include "efi/efi.h"
#include "tessaro/tessaro.h"

namespace tessaro {

// The HECI interface of the platform's security engine, installed by a component outside
// this program under HECI_PROTOCOL_GUID. Only the first and the ninth operation are used;
// the others keep their places.
#define HECI_PROTOCOL_GUID                                                         \
  {                                                                                \
    0xcfb33810, 0x6e87, 0x4284, { 0xb2, 0x03, 0xa6, 0x6a, 0xbe, 0x07, 0xf6, 0xe8 } \
  }

struct heci_interface {
  // Sends length bytes of buffer and waits for the reply, which comes back in the same
  // buffer; *reply_length is the room for it on entry and its length on return.
  EFI_STATUS(EFIAPI* heci_send_with_ack)
  (void* buffer, UINT32 length, UINT32* reply_length, UINT8 host_address, UINT8 engine_address);
  void* other_operations[7];
  EFI_STATUS(EFIAPI* heci_get_sec_mode)(UINT32* mode);
};

// The set hook of the variable store: forwards "LoaderEntryOneShot" to set_reboot_target
// and "IfwiCapsuleUpdate" to capsule_store; other variables succeed untouched.
// EFI_INVALID_PARAMETER for a null variable or a one-shot target without data,
// EFI_OUT_OF_RESOURCES when the value cannot be copied; else the action's status.
EFI_STATUS hfw_variable_set_hook(env_variable* variable);

// Writes the CMOS reboot record for a boot target name. "" and "boot" write nothing and
// succeed; an unknown name prints an error and gives EFI_INVALID_PARAMETER.
EFI_STATUS set_reboot_target(const CHAR16* name);

// The 14-byte CMOS record for a target code, with its CRC-32C.
constexpr UINTN HFW_REBOOT_RECORD_SIZE = 14;
void hfw_build_reboot_record(UINT8 code, UINT8 record[HFW_REBOOT_RECORD_SIZE]);
// CRC-32C (reflected 0x82F63B78, initial value 0xFFFFFFFF, no final inversion).
UINT32 hfw_crc32c(const UINT8* bytes, UINTN size);

// Hands a firmware-update request ("<letter><digit>:@<block>") to the security engine.
// EFI_INVALID_PARAMETER for a null value or a location that is not a block number,
// EFI_OUT_OF_RESOURCES without memory; success otherwise, even when the engine cannot be
// reached (that is only printed).
EFI_STATUS capsule_store(const char* value);

}  // namespace tessaro
