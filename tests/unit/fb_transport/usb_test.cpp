// The USB device transport over a scripted device-mode protocol.
#include <cstdint>

#include "transport_env.h"

namespace fbt {
namespace {

struct usb_double {
  EFI_STATUS init_status = EFI_SUCCESS, bind_status = EFI_SUCCESS, receive_status = EFI_SUCCESS;
  std::vector<std::string> calls;
  usb_device_object* bound = nullptr;
  std::vector<usb_transfer_request> receives, sends;
};
usb_double dbl;

EFI_STATUS EFIAPI d_init(void*) {
  dbl.calls.push_back("init");
  return dbl.init_status;
}
EFI_STATUS EFIAPI d_connect() {
  dbl.calls.push_back("connect");
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI d_disconnect() {
  dbl.calls.push_back("disconnect");
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI d_send(usb_transfer_request* r) {
  dbl.sends.push_back(*r);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI d_receive(usb_transfer_request* r) {
  dbl.receives.push_back(*r);
  return dbl.receive_status;
}
EFI_STATUS EFIAPI d_bind(usb_device_object* d) {
  dbl.calls.push_back("bind");
  dbl.bound = d;
  return dbl.bind_status;
}
EFI_STATUS EFIAPI d_unbind() {
  dbl.calls.push_back("unbind");
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI d_run(UINT32 count) {
  dbl.calls.push_back("run " + std::to_string(count));
  return EFI_TIMEOUT;
}
EFI_STATUS EFIAPI d_stop() {
  dbl.calls.push_back("stop");
  return EFI_DEVICE_ERROR;
}

usb_device_mode_protocol protocol = {d_init, d_connect, d_disconnect, d_send, d_receive,
                                     d_bind, d_unbind,  d_run,        d_stop};

// An SMBIOS table with one baseboard structure (type 2) whose manufacturer (offset 4) and
// product (offset 5) are the given strings ("" leaves the field without a string). Kept
// below 4 GiB: the entry point holds a 32-bit address.
alignas(16) UINT8 smbios_area[1024];
SMBIOS_STRUCTURE_TABLE smbios_entry;

class usb_test : public transport_test {
 protected:
  void SetUp() override {
    transport_test::SetUp();
    dbl = usb_double{};
  }
  void TearDown() override {
    if (saved_table_) *saved_table_ = saved_value_;
    transport_test::TearDown();
  }

  void install_protocol() { install(&usb_device_mode_guid, &protocol); }

  void set_baseboard(const std::string& manufacturer, const std::string& product) {
    memset(smbios_area, 0, sizeof(smbios_area));
    UINT8* s = smbios_area;
    s[0] = 2;
    s[1] = 8;
    UINT8 number = 1;
    std::string strings;
    if (!manufacturer.empty()) {
      s[4] = number++;
      strings += manufacturer + '\0';
    }
    if (!product.empty()) {
      s[5] = number++;
      strings += product + '\0';
    }
    if (strings.empty()) strings = std::string(1, '\0');
    memcpy(s + 8, strings.data(), strings.size());  // a second NUL follows (zeroed area)
    ASSERT_LT(reinterpret_cast<uintptr_t>(smbios_area), uintptr_t(1) << 32);
    smbios_entry = {};
    smbios_entry.TableAddress = static_cast<UINT32>(reinterpret_cast<uintptr_t>(smbios_area));
    smbios_entry.TableLength = 1;
    for (UINTN i = 0; i < ST->NumberOfTableEntries; i++) {
      EFI_CONFIGURATION_TABLE* t = &ST->ConfigurationTable[i];
      if (CompareGuid(&t->VendorGuid, &SMBIOSTableGuid) == 0) {
        saved_table_ = &t->VendorTable;
        saved_value_ = t->VendorTable;
        t->VendorTable = &smbios_entry;
        return;
      }
    }
    FAIL() << "the layer publishes no SMBIOS table";
  }

  std::u16string string_text(UINT8 index) {
    const usb_string_descriptor* d = dbl.bound->string_table[index];
    EXPECT_EQ(d->bDescriptorType, 3);
    EXPECT_EQ(d->bLength % 2, 0);
    return std::u16string(reinterpret_cast<const char16_t*>(d->text), (d->bLength - 2) / 2);
  }

  // Sends a transfer completion as the controller driver would.
  EFI_STATUS complete(UINT8 direction, void* buffer, UINT32 length) {
    usb_transfer_event event = {};
    event.direction = direction;
    event.length = length;
    event.buffer = buffer;
    return dbl.bound->data_done(&event);
  }

  void** saved_table_ = nullptr;
  void* saved_value_ = nullptr;
};

TEST_F(usb_test, StartBindsTheDescriptors) {
  install_protocol();
  ASSERT_EQ(fastboot_usb_start(engine_start, engine_rx, engine_tx), EFI_SUCCESS);
  EXPECT_EQ(dbl.calls, (std::vector<std::string>{"init", "bind", "connect"}));
  ASSERT_NE(dbl.bound, nullptr);
  const usb_device_object* d = dbl.bound;
  EXPECT_EQ(d->string_count, 6);
  EXPECT_EQ(d->device_descriptor->bLength, 18);
  EXPECT_EQ(d->device_descriptor->bcdUSB, 0x0200);
  EXPECT_EQ(d->device_descriptor->bMaxPacketSize0, 64);
  EXPECT_EQ(d->device_descriptor->iSerialNumber, 3);
  EXPECT_EQ(d->device_descriptor->bNumConfigurations, 1);
  const usb_config_object& c = d->configs[0];
  EXPECT_EQ(c.descriptor->wTotalLength, 32);
  EXPECT_EQ(c.descriptor->bConfigurationValue, 1);
  EXPECT_EQ(c.descriptor->bmAttributes, 0xC0);
  const usb_interface_descriptor* i = c.interfaces[0].descriptor;
  EXPECT_EQ(i->bInterfaceClass, 0xFF);
  EXPECT_EQ(i->bInterfaceSubClass, 0x42);
  EXPECT_EQ(i->bInterfaceProtocol, 3);
  EXPECT_EQ(c.interfaces[0].endpoints[0].descriptor->bEndpointAddress, 0x81);
  EXPECT_EQ(c.interfaces[0].endpoints[1].descriptor->bEndpointAddress, 0x02);
  EXPECT_EQ(c.interfaces[0].endpoints[1].descriptor->wMaxPacketSize, 512);
  EXPECT_EQ(c.interfaces[0].endpoints[0].companion, nullptr);
  // The full configuration is the four descriptors back to back.
  const UINT8* full = static_cast<const UINT8*>(c.full_config);
  EXPECT_EQ(memcmp(full, c.descriptor, 9), 0);
  EXPECT_EQ(memcmp(full + 9, i, 9), 0);
  EXPECT_EQ(full[18 + 2], 0x81);
  EXPECT_EQ(full[25 + 2], 0x02);
  // Language table, then the texts.
  EXPECT_EQ(d->string_table[0]->bLength, 4);
  const UINT16 language = d->string_table[0]->text[0];  // packed: read, not bound
  EXPECT_EQ(language, 0x0409);
  EXPECT_EQ(string_text(4), u"USB-Update");
  EXPECT_EQ(string_text(5), u"Fastboot");
  EXPECT_EQ(string_text(1), u"zepra");  // the layer's SMBIOS baseboard texts
  EXPECT_EQ(string_text(2), u"quilvane_ref");
  EXPECT_EQ(usb_stop(), EFI_SUCCESS);  // a failed protocol stop is only logged

  dbl.calls.clear();
  ASSERT_EQ(adb_usb_start(engine_start, engine_rx, engine_tx), EFI_SUCCESS);
  EXPECT_EQ(dbl.bound->configs[0].interfaces[0].descriptor->bInterfaceProtocol, 1);
  EXPECT_EQ(string_text(4), u"ADB");
  EXPECT_EQ(string_text(5), u"ADB Interface");
  EXPECT_EQ(usb_run(), EFI_TIMEOUT);
  EXPECT_EQ(usb_stop(), EFI_SUCCESS);
  EXPECT_EQ(dbl.calls, (std::vector<std::string>{"init", "bind", "connect", "run 1", "stop",
                                                 "disconnect", "unbind"}));
  EXPECT_TRUE(logged("Failed to Stop USB: Device Error\r\n"));
}

TEST_F(usb_test, SmbiosStrings) {
  const std::string longest(61, 'm'), too_long(62, 'm');
  struct scenario {
    const char* name;
    std::string manufacturer, product;
    std::u16string want_manufacturer, want_product;
    std::vector<std::string> messages;
  };
  const scenario cases[] = {
      {"taken", "Maker", "Board", u"Maker", u"Board", {}},
      {"61 characters fit", longest, "Board", std::u16string(61, u'm'), u"Board", {}},
      {"62 characters are too long",
       too_long,
       "Board",
       u"Zepra Corporation",
       u"Board",
       {"String number from SMBIOS table is too long.\r\n"}},
      {"missing",
       "",
       "",
       u"Zepra Corporation",
       u"Zepra Product",
       {"SMBIOS Manufacturer value unavailable\r\n", "SMBIOS ProductName value unavailable\r\n"}},
  };
  install_protocol();
  for (const scenario& c : cases) {
    SCOPED_TRACE(c.name);
    serial_text().clear();
    set_baseboard(c.manufacturer, c.product);
    ASSERT_EQ(fastboot_usb_start(engine_start, engine_rx, engine_tx), EFI_SUCCESS);
    EXPECT_EQ(string_text(1), c.want_manufacturer);
    EXPECT_EQ(string_text(2), c.want_product);
    EXPECT_EQ(dbl.bound->string_table[1]->bLength, c.want_manufacturer.size() * 2 + 2);
    for (const std::string& m : c.messages) EXPECT_TRUE(logged(m)) << serial_text();
    EXPECT_EQ(usb_stop(), EFI_SUCCESS);
  }
}

TEST_F(usb_test, StartFailures) {
  // No protocol: unsupported, so the registry goes on.
  EXPECT_EQ(fastboot_usb_start(engine_start, engine_rx, engine_tx), EFI_UNSUPPORTED);
  EXPECT_TRUE(logged("Failed to locate usb device protocol\r\n"));
  install_protocol();
  EXPECT_EQ(usb_start(0x42, 3, nullptr, W("x"), engine_start, engine_rx, engine_tx),
            EFI_INVALID_PARAMETER);
  dbl.init_status = EFI_DEVICE_ERROR;
  EXPECT_EQ(fastboot_usb_start(engine_start, engine_rx, engine_tx), EFI_DEVICE_ERROR);
  EXPECT_TRUE(logged("Init XDCI failed: Device Error\r\n"));
  // A driver without its controller: unsupported too, and no error (the log is not saved).
  dbl.init_status = EFI_UNSUPPORTED;
  ASSERT_EQ(del_efi_variable(&loader_guid, W("VantorelLogs")), EFI_SUCCESS);
  EXPECT_EQ(fastboot_usb_start(engine_start, engine_rx, engine_tx), EFI_UNSUPPORTED);
  EXPECT_TRUE(logged("Init XDCI failed: Unsupported\r\n"));
  UINTN size = 0;
  void* saved = nullptr;
  EXPECT_EQ(get_efi_variable(&loader_guid, W("VantorelLogs"), &size, &saved, nullptr),
            EFI_NOT_FOUND);
  dbl.init_status = EFI_SUCCESS;
  dbl.bind_status = EFI_OUT_OF_RESOURCES;
  EXPECT_EQ(fastboot_usb_start(engine_start, engine_rx, engine_tx), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(logged("Failed to initialize USB Device driver layer: Out of Resources\r\n"));

  // Through the registry: a failing controller stops the search before TCP.
  dbl.init_status = EFI_DEVICE_ERROR;
  serial_text().clear();
  ASSERT_EQ(transport_register(FASTBOOT_TRANSPORTS, FASTBOOT_TRANSPORT_COUNT), EFI_SUCCESS);
  EXPECT_EQ(transport_start(engine_start, engine_rx, engine_tx), EFI_DEVICE_ERROR);
  EXPECT_TRUE(logged("Failed to initialize USB for fastboot transport layer: Device Error\r\n"));
  EXPECT_FALSE(logged("TCP"));
}

TEST_F(usb_test, ReceiveLengths) {
  install_protocol();
  ASSERT_EQ(fastboot_usb_start(engine_start, engine_rx, engine_tx), EFI_SUCCESS);
  std::vector<UINT8> big(21 << 20);
  struct scenario {
    UINT32 length;
    UINT32 queued;
    bool own_packet;  // received into the transport's packet buffer
  };
  const scenario cases[] = {
      {100, 512, true},
      {511, 512, true},
      {512, 512, false},
      {1024, 1024, false},
      // The whole packets first; the rest follows once they came.
      {1025, 1024, false},
      {20u << 20, 8u << 20, false},
  };
  for (const scenario& c : cases) {
    SCOPED_TRACE(c.length);
    dbl.receives.clear();
    ASSERT_EQ(fastboot_usb_read(big.data(), c.length), EFI_SUCCESS);
    ASSERT_EQ(dbl.receives.size(), 1u);
    EXPECT_EQ(dbl.receives[0].length, c.queued);
    EXPECT_EQ(dbl.receives[0].buffer == big.data(), !c.own_packet);
    EXPECT_EQ(dbl.receives[0].endpoint.descriptor->bEndpointAddress, 0x02);
  }
  // ADB reads are not capped.
  dbl.receives.clear();
  ASSERT_EQ(usb_read(big.data(), 20u << 20), EFI_SUCCESS);
  EXPECT_EQ(dbl.receives[0].length, 20u << 20);

  dbl.receive_status = EFI_NOT_READY;
  EXPECT_EQ(usb_read(big.data(), 64), EFI_NOT_READY);
  EXPECT_TRUE(logged("failed to queue Rx request: Not Ready\r\n"));
}

// A read that is no whole number of packets: its packets land in the engine's buffer, the
// rest in the transport's packet buffer, and no byte is written beyond the length asked
// for, whatever the host sends. One receive callback reports the read.
TEST_F(usb_test, ReadsEndingInsideAPacket) {
  install_protocol();
  ASSERT_EQ(fastboot_usb_start(engine_start, engine_rx, engine_tx), EFI_SUCCESS);
  struct scenario {
    const char* name;
    UINT32 length;
    std::vector<UINT32> host;  // what each queued receive brings
    std::vector<UINT32> queued;
    UINT32 delivered;
  };
  const scenario cases[] = {
      {"the host fills the last packet", 1000, {512, 512}, {512, 512}, 1000},
      {"the host ends with a short packet", 1000, {512, 488}, {512, 512}, 1000},
      {"a short packet among the whole ones", 1000, {300}, {512}, 300},
      {"a download's end", 3 * 512 + 7, {3 * 512, 7}, {3 * 512, 512}, 3 * 512 + 7},
  };
  for (const scenario& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is a new host: nothing of the last case's transfers is waited for.
    ASSERT_EQ(dbl.bound->config_set(1), EFI_SUCCESS);
    engine().received.clear();
    dbl.receives.clear();
    std::vector<UINT8> area(c.length + 1024, 0xEE);
    UINT8* buffer = area.data();
    ASSERT_EQ(fastboot_usb_read(buffer, c.length), EFI_SUCCESS);
    UINT8 fill = 1;
    for (size_t i = 0; i < c.host.size(); i++) {
      ASSERT_EQ(dbl.receives.size(), i + 1);
      const usb_transfer_request& r = dbl.receives[i];
      EXPECT_EQ(r.length, c.queued[i]);
      // The controller writes what the host sent, at most the receive's length.
      memset(r.buffer, fill++, c.host[i]);
      EXPECT_EQ(complete(0, r.buffer, c.host[i]), EFI_SUCCESS);
    }
    EXPECT_EQ(dbl.receives.size(), c.host.size());
    ASSERT_EQ(engine().received.size(), 1u);
    EXPECT_EQ(engine().received[0].buffer, buffer);
    EXPECT_EQ(engine().received[0].length, c.delivered);
    UINT32 first = c.host[0] < c.length ? c.host[0] : c.length;
    for (UINT32 i = 0; i < first; i++) ASSERT_EQ(buffer[i], 1) << i;
    for (UINT32 i = first; i < c.delivered; i++) ASSERT_EQ(buffer[i], 2) << i;
    for (size_t i = c.length; i < area.size(); i++) ASSERT_EQ(area[i], 0xEE) << i;
  }
  // The rest's receive failing reports what came.
  engine().received.clear();
  dbl.receives.clear();
  std::vector<UINT8> area(2048);
  ASSERT_EQ(fastboot_usb_read(area.data(), 600), EFI_SUCCESS);
  dbl.receive_status = EFI_DEVICE_ERROR;
  EXPECT_EQ(complete(0, area.data(), 512), EFI_SUCCESS);
  ASSERT_EQ(engine().received.size(), 1u);
  EXPECT_EQ(engine().received[0].length, 512u);
  EXPECT_TRUE(logged("failed to queue Rx request: Device Error\r\n"));
  EXPECT_EQ(usb_stop(), EFI_SUCCESS);
}

// A transfer longer than its read (a command beyond the engine's 64 bytes, data beyond a
// download's size) is cut, and when the cut packet was full, the rest of that transfer up
// to its short packet is dropped: it never becomes the next command.
TEST_F(usb_test, TheRestOfAnOverLongTransferIsDropped) {
  install_protocol();
  ASSERT_EQ(fastboot_usb_start(engine_start, engine_rx, engine_tx), EFI_SUCCESS);
  const struct {
    const char* name;
    std::vector<UINT32> rest;  // the packets of the transfer after its first, cut one
  } cases[] = {
      {"a short packet ends it", {100}},
      {"full packets, then a short one", {512, 512, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(dbl.bound->config_set(1), EFI_SUCCESS);
    engine().received.clear();
    dbl.receives.clear();
    char command[64];
    ASSERT_EQ(fastboot_usb_read(command, sizeof(command)), EFI_SUCCESS);
    ASSERT_EQ(dbl.receives.size(), 1u);
    // A full packet: "oem setvar X AAAA..." with more packets to come.
    memset(dbl.receives[0].buffer, 'A', 512);
    EXPECT_EQ(complete(0, dbl.receives[0].buffer, 512), EFI_SUCCESS);
    ASSERT_EQ(engine().received.size(), 1u);
    EXPECT_EQ(engine().received[0].length, 64u);
    // The engine's next read first takes the rest of the transfer, and drops it.
    ASSERT_EQ(fastboot_usb_read(command, sizeof(command)), EFI_SUCCESS);
    for (UINT32 packet : c.rest) {
      const usb_transfer_request r = dbl.receives.back();
      memcpy(r.buffer, "erase:vbmeta_b", 14);
      EXPECT_EQ(complete(0, r.buffer, packet), EFI_SUCCESS);
      EXPECT_EQ(engine().received.size(), 1u) << "a dropped packet reached the engine";
    }
    // The next transfer is the next command.
    const usb_transfer_request r = dbl.receives.back();
    memcpy(r.buffer, "getvar:version", 14);
    EXPECT_EQ(complete(0, r.buffer, 14), EFI_SUCCESS);
    ASSERT_EQ(engine().received.size(), 2u);
    EXPECT_EQ(std::string(command, engine().received[1].length), "getvar:version");
  }
  // A cut packet that was short ended its transfer: nothing is dropped after it.
  engine().received.clear();
  dbl.receives.clear();
  char command[64];
  ASSERT_EQ(fastboot_usb_read(command, sizeof(command)), EFI_SUCCESS);
  EXPECT_EQ(complete(0, dbl.receives[0].buffer, 300), EFI_SUCCESS);
  ASSERT_EQ(fastboot_usb_read(command, sizeof(command)), EFI_SUCCESS);
  memcpy(dbl.receives.back().buffer, "getvar:all", 10);
  EXPECT_EQ(complete(0, dbl.receives.back().buffer, 10), EFI_SUCCESS);
  ASSERT_EQ(engine().received.size(), 2u);
  EXPECT_EQ(engine().received[1].length, 10u);
  EXPECT_EQ(usb_stop(), EFI_SUCCESS);
}

TEST_F(usb_test, TransferEvents) {
  install_protocol();
  ASSERT_EQ(fastboot_usb_start(engine_start, engine_rx, engine_tx), EFI_SUCCESS);

  // Configuration 2 is refused and the engine is not started; 1 starts it.
  EXPECT_EQ(dbl.bound->config_set(2), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(logged("invalid configuration value: 0x2\r\n"));
  EXPECT_EQ(engine().starts, 0);
  EXPECT_EQ(dbl.bound->config_set(1), EFI_SUCCESS);
  EXPECT_EQ(engine().starts, 1);
  EXPECT_EQ(dbl.bound->setup_request(nullptr), EFI_SUCCESS);

  // A 64-byte command buffer: the packet lands in the transport's buffer and reaches
  // the engine in its own buffer, cut to what it asked for.
  UINT8 command[64];
  ASSERT_EQ(fastboot_usb_read(command, sizeof(command)), EFI_SUCCESS);
  auto* packet = static_cast<UINT8*>(dbl.receives.back().buffer);
  memcpy(packet, "getvar:version", 14);
  EXPECT_EQ(complete(0, packet, 14), EFI_SUCCESS);
  ASSERT_EQ(engine().received.size(), 1u);
  EXPECT_EQ(engine().received[0].buffer, command);
  EXPECT_EQ(engine().received[0].length, 14u);
  EXPECT_EQ(memcmp(command, "getvar:version", 14), 0);

  ASSERT_EQ(fastboot_usb_read(command, sizeof(command)), EFI_SUCCESS);
  packet = static_cast<UINT8*>(dbl.receives.back().buffer);
  EXPECT_EQ(complete(0, packet, 100), EFI_SUCCESS);
  EXPECT_EQ(engine().received.back().length, 64u);

  // A send completes to the transmit callback with the exact length.
  char answer[] = "OKAY";
  ASSERT_EQ(usb_write(answer, 4), EFI_SUCCESS);
  EXPECT_EQ(dbl.sends.back().length, 4u);
  EXPECT_EQ(dbl.sends.back().endpoint.descriptor->bEndpointAddress, 0x81);
  EXPECT_EQ(complete(1, answer, 4), EFI_SUCCESS);
  ASSERT_EQ(engine().sent.size(), 1u);
  EXPECT_EQ(engine().sent[0].buffer, answer);

  // Empty events do not reach the engine.
  EXPECT_EQ(complete(0, nullptr, 4), EFI_INVALID_PARAMETER);
  EXPECT_EQ(complete(1, answer, 0), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(logged("Received an unexpected NULL or zero length buffer\r\n"));
  EXPECT_EQ(engine().received.size(), 2u);
  EXPECT_EQ(engine().sent.size(), 1u);
  EXPECT_EQ(usb_stop(), EFI_SUCCESS);
}

// Sends posted while one is on the wire wait their turn and go out in order, one per
// completion; a new host connection forgets them.
TEST_F(usb_test, SendsWaitTheirTurn) {
  install_protocol();
  ASSERT_EQ(adb_usb_start(engine_start, engine_rx, engine_tx), EFI_SUCCESS);
  ASSERT_EQ(dbl.bound->config_set(1), EFI_SUCCESS);
  static char messages[17][8];
  // The buffer of send i (the requests are packed: read the pointer by value).
  auto sent = [](size_t i) -> void* { return dbl.sends[i].buffer; };
  for (int i = 0; i < 16; i++) ASSERT_EQ(usb_write(messages[i], 8), EFI_SUCCESS) << i;
  EXPECT_EQ(usb_write(messages[16], 8), EFI_NOT_READY);
  EXPECT_TRUE(logged("failed to queue Tx request: Not Ready\r\n"));
  ASSERT_EQ(dbl.sends.size(), 1u);
  EXPECT_EQ(sent(0), messages[0]);
  for (int i = 0; i < 16; i++) {
    ASSERT_EQ(dbl.sends.size(), size_t(i + 1));
    EXPECT_EQ(sent(i), messages[i]);
    EXPECT_EQ(complete(1, messages[i], 8), EFI_SUCCESS);
    ASSERT_EQ(engine().sent.size(), size_t(i + 1));
    EXPECT_EQ(engine().sent[i].buffer, messages[i]);
  }
  EXPECT_EQ(dbl.sends.size(), 16u);
  // All went out: the next send goes at once, the one after it waits.
  ASSERT_EQ(usb_write(messages[0], 8), EFI_SUCCESS);
  ASSERT_EQ(usb_write(messages[1], 8), EFI_SUCCESS);
  EXPECT_EQ(dbl.sends.size(), 17u);
  // The host went away with messages[0] on the wire; the next one finds the link free.
  ASSERT_EQ(dbl.bound->config_set(1), EFI_SUCCESS);
  ASSERT_EQ(usb_write(messages[2], 8), EFI_SUCCESS);
  ASSERT_EQ(dbl.sends.size(), 18u);
  EXPECT_EQ(sent(17), messages[2]);
  EXPECT_EQ(usb_stop(), EFI_SUCCESS);
}

}  // namespace
}  // namespace fbt
