// A small UEFI double for the loader's base library: a system table whose variable
// services keep variables in a list, a Serial I/O protocol that records its output,
// the handle services gnu-efi's LibLocateProtocol uses, pool memory, and an SMBIOS entry
// in the configuration table. Every service can be made to fail.
#pragma once

// The C library first: the UEFI wrapper redeclares its memory routines.
#include <cstring>

#include "efi/efi.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace test {

struct variable {
  std::u16string name;
  EFI_GUID guid;
  UINT32 attributes;
  std::vector<uint8_t> data;
};

enum class var_op { get, set, del, next };

// One variable-service call as the double saw it.
struct var_call {
  var_op op;
  std::u16string name;
  UINT32 attributes;
  UINTN size;
};

class uefi_double {
 public:
  uefi_double();
  ~uefi_double();
  uefi_double(const uefi_double&) = delete;
  uefi_double& operator=(const uefi_double&) = delete;

  // Makes this double the one the loader sees (gnu-efi's ST, BS, RT).
  void install();

  // ---- variables, in creation order; enumeration walks them in that order ----
  std::vector<variable> variables;
  std::vector<var_call> calls;
  variable* find(const std::u16string& name, const EFI_GUID& guid);
  void put(const std::u16string& name, const EFI_GUID& guid, UINT32 attributes,
           std::vector<uint8_t> data);
  void put_text(const std::u16string& name, const EFI_GUID& guid, UINT32 attributes,
                const std::string& ascii_with_nul);
  void put_text16(const std::u16string& name, const EFI_GUID& guid, UINT32 attributes,
                  const std::u16string& text);  // stored with its NUL
  // Called before each variable service; a non-success status is returned instead.
  std::function<EFI_STATUS(var_op, const std::u16string& name)> var_fail;
  size_t count(var_op op) const;

  // ---- serial port ----
  bool serial_present = true;
  std::string serial_output;
  EFI_STATUS attributes_status = EFI_SUCCESS;
  EFI_STATUS reset_status = EFI_SUCCESS;
  EFI_STATUS write_status = EFI_SUCCESS;
  // When set, the port reports this many bytes written instead of the request.
  std::function<UINTN(UINTN requested)> write_report;
  int attribute_calls = 0;
  int reset_calls = 0;
  UINT64 baud = 0;
  UINT32 fifo = 0, timeout = 0, data_bits = 0;
  EFI_PARITY_TYPE parity = DefaultParity;
  EFI_STOP_BITS_TYPE stop_bits = DefaultStopBits;

  // ---- pool ----
  // Returns true to make an allocation of that size fail.
  std::function<bool(UINTN size)> alloc_fail;
  long live_allocations = 0;

  // ---- SMBIOS ----
  struct smbios_structure {
    uint8_t type;
    std::vector<uint8_t> formatted;  // after the 4-byte header
    std::vector<std::string> strings;
  };
  // Publishes an SMBIOS entry point whose structure table length field holds
  // table_length (the structure count unless told otherwise).
  void set_smbios(const std::vector<smbios_structure>& structures, int table_length = -1);
  void clear_smbios();

  EFI_SYSTEM_TABLE st{};
  EFI_BOOT_SERVICES bs{};
  EFI_RUNTIME_SERVICES rt{};
  EFI_SERIAL_IO_PROTOCOL serial{};
  SERIAL_IO_MODE serial_mode{};

 private:
  std::vector<uint8_t> smbios_entry_;
  std::vector<uint8_t> smbios_table_;
  EFI_CONFIGURATION_TABLE config_{};
};

// The double in use; set by install().
uefi_double* current();

std::string ascii(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> bytes(const std::string& text);

}  // namespace test
