// A UEFI double for the loader's entry, target and device-state tests: variables kept in a
// list, pool memory from malloc, a protocol registry that gnu-efi's LibLocateProtocol
// searches, a Serial I/O port that records the log, and Stall and ResetSystem calls
// recorded in one ordered event list. ResetSystem leaves the code under test through a
// longjmp to the test (see runs_to_reset), because the loader never returns from a reset.
#pragma once

// The C library first: the UEFI wrapper redeclares its memory routines.
#include <cstring>

#include "efi/efi.h"

#include <functional>
#include <string>
#include <vector>

namespace loader_test {

struct variable {
  std::u16string name;
  EFI_GUID guid;
  UINT32 attributes;
  std::vector<uint8_t> data;
};

struct reset_call {
  EFI_RESET_TYPE type;
  EFI_STATUS status;
  UINTN data_size;
  const void* data;
};

class uefi_double {
 public:
  uefi_double();
  ~uefi_double();
  uefi_double(const uefi_double&) = delete;
  uefi_double& operator=(const uefi_double&) = delete;

  // Makes this double the one the loader sees and forgets the loader's caches.
  void install();

  // ---- variables ----
  std::vector<variable> variables;
  variable* find(const std::u16string& name, const EFI_GUID& guid);
  void put(const std::u16string& name, const EFI_GUID& guid, UINT32 attributes,
           std::vector<uint8_t> data);
  // A non-success status makes SetVariable of that name fail.
  std::function<EFI_STATUS(const std::u16string& name)> set_fail;

  // ---- protocols ----
  void add_protocol(const EFI_GUID& guid, void* interface);
  void remove_protocol(const EFI_GUID& guid);

  // ---- what happened, in order: "set <name>", "stall <us>", "reset <type>" ----
  std::vector<std::string> events;
  std::vector<UINTN> stalls;
  std::vector<reset_call> resets;
  void** reset_jump = nullptr;  // a __builtin_setjmp buffer of five words

  // ---- the log as the serial port received it ----
  std::string serial_output;
  // The same without carriage returns (the formatter writes "\r\n" for "\n").
  std::string log_text() const;

  EFI_SYSTEM_TABLE st{};
  EFI_BOOT_SERVICES bs{};
  EFI_RUNTIME_SERVICES rt{};
  EFI_SERIAL_IO_PROTOCOL serial{};
  SERIAL_IO_MODE serial_mode{};

  struct protocol_entry {
    EFI_GUID guid;
    void* interface;
    char handle_tag;
  };
  std::vector<protocol_entry*> protocols;
};

uefi_double* current();

// Runs f; true when it ended in ResetSystem (which the double turns into a jump back).
bool runs_to_reset(const std::function<void()>& f);

std::u16string u16(const CHAR16* text);
const CHAR16* c16(const std::u16string& text);

}  // namespace loader_test
