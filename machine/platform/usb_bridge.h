// The USB bridge (with --usb): lets the stock fastboot and adb clients drive the machine's
// USB device. The machine listens on two host ports (--usb-fastboot-port, default 25554;
// --usb-adb-port, default 25555, bound to --bind) for the clients' TCP protocols and
// carries every message to the device as USB bulk transfers, exactly as a USB host running
// the client would:
//
// - fastboot (`fastboot -s tcp:127.0.0.1:25554 ...`): the bridge answers the client's
//   "FB01" handshake itself; then each command is one OUT transfer, and after a "DATA"
//   answer the announced bytes go out as OUT transfers of at most the device's receive cap
//   (8 MiB) each, cut from the client's messages whatever their sizes. Every answer is read
//   as an IN transfer of at most 64 bytes and handed to the client as one message.
// - ADB (`adb connect 127.0.0.1:25555`): each 24-byte header and each payload is a transfer
//   of its own in both directions (the payload length is the header's).
//
// One client is served at a time (others wait in the listening queue); its connection is
// the USB cable. When a client connects, the bridge plugs the cable in: the host resets and
// enumerates the device (usb_host.h) and the session starts once the device shows the
// interface the client speaks (vendor class 0xFF, subclass 0x42, protocol 3 fastboot or 1
// ADB). When the client goes, even in the middle of a transfer, the bridge pulls the cable,
// so the next client finds a freshly enumerated device; when the device leaves the bus
// (reboot, end of the run) the bridge closes the client's connection. A device that does
// not enumerate, or offers the other protocol, is reported on stderr as
// "vantorel-vm: usb: ..." and the client's connection is closed.
//
// Everything happens in tick(), which the machine calls from its timer points (the loader's
// delays and clock reads), never in a thread of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "machine/config.h"
#include "machine/devices/usb_host.h"

struct _EFI_SYSTEM_TABLE;
typedef struct _EFI_SYSTEM_TABLE EFI_SYSTEM_TABLE;

namespace machine {

class usb_bridge {
 public:
  enum class protocol { fastboot, adb };
  // The largest OUT transfer of fastboot download data.
  static const uint32_t FASTBOOT_RECEIVE_CAP;

  // listeners: non-blocking listening sockets (or -1), borrowed.
  usb_bridge(usb_host* host, int fastboot_listener, int adb_listener);
  ~usb_bridge();
  usb_bridge(const usb_bridge&) = delete;
  usb_bridge& operator=(const usb_bridge&) = delete;

  // One polling step; true when anything moved. may_wait: after a while without anything
  // to do, the step waits up to 1 ms for the client instead of returning at once.
  bool tick(bool may_wait = true);
  bool serving() const { return session_ != nullptr; }

 private:
  struct session;
  bool accept_client();
  void end_session(const std::string& why);
  bool start_running();
  bool device_to_client();
  bool client_to_device();
  bool fastboot_from_client();
  bool adb_from_client();
  bool flush_client();
  // Receives into buffer up to n bytes; -1 when the client is gone.
  long receive(uint8_t* buffer, size_t n);

  usb_host* host_;
  int listeners_[2];
  std::unique_ptr<session> session_;
  uint64_t idle_since_ = 0;
  std::string last_message_;
};

// ---- the platform hooks (platform.cpp) ----
// Opens the bridge's listening sockets before the first boot (with --usb); every boot's
// child inherits them. false, with *error, when a port cannot be bound.
bool usb_bridge_open_listeners(const config& settings, std::string* error);
// Makes the bridge of a boot over its USB host port, and ends it.
void usb_bridge_install(EFI_SYSTEM_TABLE* system_table);
void usb_bridge_uninstall(EFI_SYSTEM_TABLE* system_table);
void usb_bridge_tick();

}  // namespace machine
