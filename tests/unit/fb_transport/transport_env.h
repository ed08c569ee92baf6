// Shared set-up for the transport tests: a started layer (services, protocol registry,
// events) with the loader's gnu-efi globals pointing at it, a Serial I/O port that
// records the log, and recorders for the engine callbacks.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fastboot/transport/transport.h"
#include "libvantorel/log.h"
#include "libvantorel/vars.h"
#include "tessaro/tessaro.h"

namespace fbt {

// What the engine callbacks saw.
struct engine_record {
  int starts = 0;
  EFI_STATUS start_status = EFI_SUCCESS;
  struct data {
    void* buffer;
    UINT32 length;
  };
  std::vector<data> received;
  std::vector<data> sent;
};

engine_record& engine();
EFI_STATUS engine_start();
void engine_rx(void* buffer, UINT32 length);
void engine_tx(void* buffer, UINT32 length);

// The log as the serial port received it ("\r\n" line ends).
std::string& serial_text();

class transport_test : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  bool logged(const std::string& text) { return serial_text().find(text) != std::string::npos; }
  // Installs an interface on a new handle of the layer's registry.
  EFI_HANDLE install(EFI_GUID* guid, void* interface);

  std::vector<std::string> words_{"HFW.bdev=VIRTUAL", "quiet"};
  std::vector<char*> pointers_;
  EFI_SYSTEM_TABLE* st_ = nullptr;
  EFI_HANDLE image_ = nullptr;
  EFI_SERIAL_IO_PROTOCOL* layer_port_ = nullptr;
  EFI_SERIAL_WRITE layer_write_ = nullptr;
  struct installation {
    EFI_HANDLE handle;
    EFI_GUID* guid;
    void* interface;
  };
  std::vector<installation> installed_;
};

}  // namespace fbt
