/*
 * Brings up the layer for each test and captures what the code under test emits. Serial output
 * gathers in one string and engine callbacks in one record, both file-level and therefore emptied
 * by each SetUp. TearDown undoes the port redirection and the installed protocols before it stops
 * the layer.
 */
#include "transport_env.h"

namespace fbt {
namespace {

std::string serial_log;
EFI_SERIAL_IO_PROTOCOL serial_port;
SERIAL_IO_MODE serial_mode;

EFI_STATUS EFIAPI serial_reset(EFI_SERIAL_IO_PROTOCOL*) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI serial_attributes(EFI_SERIAL_IO_PROTOCOL*, UINT64, UINT32, UINT32,
                                    EFI_PARITY_TYPE, UINT8, EFI_STOP_BITS_TYPE) {
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI serial_write(EFI_SERIAL_IO_PROTOCOL*, UINTN* size, void* buffer) {
  // The buffer is counted, not NUL-terminated; leaving *size alone reports a full write.
  serial_log.append(static_cast<const char*>(buffer), *size);
  return EFI_SUCCESS;
}

engine_record record;

}  // namespace

engine_record& engine() { return record; }
EFI_STATUS engine_start() {
  // Counted even when start_status makes the start fail.
  record.starts++;
  return record.start_status;
}
// Keeps the pointer, not the bytes: the buffer must still be alive when a test reads through it.
void engine_rx(void* buffer, UINT32 length) { record.received.push_back({buffer, length}); }
void engine_tx(void* buffer, UINT32 length) { record.sent.push_back({buffer, length}); }
std::string& serial_text() { return serial_log; }

void transport_test::SetUp() {
  // These pointers refer into words_, so the strings must not change afterwards.
  for (std::string& w : words_) pointers_.push_back(w.data());
  ASSERT_EQ(tessaro::tessaro_layer_init(static_cast<int>(pointers_.size()), pointers_.data(), &st_,
                                        &image_),
            EFI_SUCCESS);
  // Sets the gnu-efi globals such as ST and BS, which LibLocateProtocol below relies on.
  InitializeLib(image_, st_);
  log_exit();
  vars_exit();
  serial_log.clear();
  record = engine_record{};
  // The log writes to the first Serial I/O port; the layer's own one, if it has one, is
  // redirected into the recorder.
  void* found = nullptr;
  if (!EFI_ERROR(LibLocateProtocol(&SerialIoProtocol, &found)) && found) {
    layer_port_ = static_cast<EFI_SERIAL_IO_PROTOCOL*>(found);
    layer_write_ = layer_port_->Write;
    layer_port_->Write = serial_write;
    return;
  }
  serial_port = {};
  serial_port.Revision = SERIAL_IO_INTERFACE_REVISION;
  serial_port.Reset = serial_reset;
  serial_port.SetAttributes = serial_attributes;
  serial_port.Write = serial_write;
  serial_port.Mode = &serial_mode;
  install(&SerialIoProtocol, &serial_port);
}

void transport_test::TearDown() {
  log_exit();
  // Null when SetUp installed its own port; the loop below removes that one.
  if (layer_port_) layer_port_->Write = layer_write_;
  // The registry outlives the layer's start and stop: take out what the test put in.
  for (auto it = installed_.rbegin(); it != installed_.rend(); ++it) {
    EXPECT_EQ(st_->BootServices->UninstallProtocolInterface(it->handle, it->guid, it->interface),
              EFI_SUCCESS);
  }
  installed_.clear();
  EXPECT_EQ(tessaro::tessaro_layer_exit(image_), EFI_SUCCESS);
}

EFI_HANDLE transport_test::install(EFI_GUID* guid, void* interface) {
  // A null handle makes the firmware call create a new one.
  EFI_HANDLE handle = nullptr;
  EXPECT_EQ(
      st_->BootServices->InstallProtocolInterface(&handle, guid, EFI_NATIVE_INTERFACE, interface),
      EFI_SUCCESS);
  installed_.push_back({handle, guid, interface});
  return handle;
}

}  // namespace fbt
