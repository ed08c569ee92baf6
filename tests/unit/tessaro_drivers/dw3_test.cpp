// The "dw3" USB device controller driver against a scripted controller: the register
// sequences of the controller core, the control stages, transfers and events, and the
// device layer's standard requests answered byte for byte.
#include <gtest/gtest-spi.h>
#include <sys/prctl.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "driver_env.h"
#include "efi/protocols.h"
#include "tessaro/drivers/drivers.h"
#include "tessaro/drivers/dw3/xdci_core.h"
#include "unit/common/delay_clock.h"
#include "unit/common/dw3_double.h"

namespace {

using namespace dw3_test;

EFI_GUID device_mode_guid = USB_DEVICE_MODE_PROTOCOL_GUID;

// ---- the device object: the descriptors of the USB transport ----

#pragma pack(push, 1)
struct full_configuration {
  usb_config_descriptor config;
  usb_interface_descriptor interface;
  usb_endpoint_descriptor in;
  usb_endpoint_descriptor out;
};
#pragma pack(pop)

const bytes DEVICE_BYTES = {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x5A,
                            0x2F, 0xB0, 0x0F, 0x00, 0x01, 0x01, 0x02, 0x03, 0x01};
const bytes CONFIG_BYTES = {0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x04, 0xC0, 0x00,  // config
                            0x09, 0x04, 0x00, 0x00, 0x02, 0xFF, 0x42, 0x03, 0x05,  // interface
                            0x07, 0x05, 0x81, 0x02, 0x00, 0x02, 0x00,              // IN 0x81
                            0x07, 0x05, 0x02, 0x02, 0x00, 0x02, 0x00};             // OUT 0x02

struct device_fixture {
  usb_device_descriptor device;
  full_configuration full;
  usb_endpoint_object endpoints[2];
  usb_interface_object interface;
  usb_config_object config;
  usb_string_descriptor strings[6];
  const usb_string_descriptor* table[6];
  usb_device_object object;
};
device_fixture fx;

struct callbacks {
  std::vector<UINT8> configured;
  std::vector<bytes> setups;
  std::vector<usb_transfer_event> done;
};
callbacks seen;

EFI_STATUS EFIAPI on_config_set(UINT8 value) {
  seen.configured.push_back(value);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI on_setup(const UINT8* setup) {
  seen.setups.push_back(bytes(setup, setup + 8));
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI on_data_done(usb_transfer_event* event) {
  seen.done.push_back(*event);
  return EFI_SUCCESS;
}

void set_text(usb_string_descriptor* d, const char16_t* text) {
  size_t n = std::char_traits<char16_t>::length(text);
  d->bLength = static_cast<UINT8>(2 + 2 * n);
  d->bDescriptorType = 3;
  std::memcpy(d->text, text, 2 * n);
}

usb_device_object* make_device_object() {
  fx = device_fixture{};
  std::memcpy(&fx.device, DEVICE_BYTES.data(), sizeof(fx.device));
  std::memcpy(&fx.full, CONFIG_BYTES.data(), sizeof(fx.full));
  fx.endpoints[0] = {&fx.full.in, nullptr};
  fx.endpoints[1] = {&fx.full.out, nullptr};
  fx.interface = {&fx.full.interface, fx.endpoints};
  fx.config = {&fx.full.config, &fx.full, &fx.interface};
  fx.strings[0].bLength = 4;
  fx.strings[0].bDescriptorType = 3;
  fx.strings[0].text[0] = 0x0409;
  set_text(&fx.strings[1], u"Zepra Corporation");
  set_text(&fx.strings[2], u"Zepra Product");
  set_text(&fx.strings[3], u"ZEP123456");
  set_text(&fx.strings[4], u"USB-Update");
  set_text(&fx.strings[5], u"Fastboot");
  for (int i = 0; i < 6; i++) fx.table[i] = &fx.strings[i];
  fx.object = {&fx.device, &fx.config, fx.table, 6, on_config_set, on_setup, on_data_done};
  return &fx.object;
}

// Where the test puts transfer buffers: fixed addresses below 4 GiB that the scripted
// controller never touches (only the TRBs that point at them are checked).
void* fake_buffer(uintptr_t address) { return reinterpret_cast<void*>(address); }
constexpr uintptr_t FAR_BUFFER = 0x40000000;

class dw3_test : public testing::Test, protected driver_session {
 protected:
  void SetUp() override {
    st_ = driver_test::fresh_system_table();
    seen = callbacks{};
    ASSERT_EQ(tessaro::dw3_init(st_), EFI_SUCCESS);
    EFI_HANDLE handles[4];
    UINTN size = sizeof(handles);
    ASSERT_EQ(
        st_->BootServices->LocateHandle(ByProtocol, &device_mode_guid, nullptr, &size, handles),
        EFI_SUCCESS);
    ASSERT_EQ(size, sizeof(EFI_HANDLE));
    ASSERT_EQ(st_->BootServices->HandleProtocol(handles[0], &device_mode_guid,
                                                reinterpret_cast<void**>(&usb_)),
              EFI_SUCCESS);
  }
  void TearDown() override { EXPECT_EQ(tessaro::dw3_exit(st_), EFI_SUCCESS); }

  void bound_and_attached() {
    bring_up();
    ASSERT_EQ(usb_->bind(make_device_object()), EFI_SUCCESS);
    attach();
  }

  EFI_SYSTEM_TABLE* st_ = nullptr;
};

// ---- the scripted double itself ----

TEST(Dw3Double, FailsWhenAScriptedAccessIsNotMadeOrDiffers) {
  EXPECT_NONFATAL_FAILURE(
      {
        scripted_registers r("r");
        r.expect({rd(0x10, 1), wr(0x14, 2)});
        EXPECT_EQ(r.mmio_read(0x10, 4), 1u);
        r.verify();
      },
      "1 scripted accesses not made, first write of 0x2 to 0x14");
  EXPECT_NONFATAL_FAILURE(
      {
        scripted_registers r("r");
        r.expect({wr(0x14, 2)});
        r.mmio_write(0x14, 4, 3);
      },
      "unexpected write of 0x3 to 0x14");
  EXPECT_NONFATAL_FAILURE(
      {
        scripted_registers r("r");
        r.mmio_read(0x20, 4);
      },
      "unexpected read of 0x20");
}

// ---- the driver ----

TEST_F(dw3_test, DriverInstallsTheProtocolOnce) {
  EXPECT_EQ(tessaro::dw3_init(st_), EFI_ALREADY_STARTED);
  EXPECT_EQ(tessaro::dw3_init(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(tessaro::dw3_exit(nullptr), EFI_INVALID_PARAMETER);
  ASSERT_EQ(tessaro::dw3_exit(st_), EFI_SUCCESS);
  EFI_HANDLE handle;
  UINTN size = sizeof(handle);
  EXPECT_EQ(st_->BootServices->LocateHandle(ByProtocol, &device_mode_guid, nullptr, &size, &handle),
            EFI_NOT_FOUND);
  EXPECT_EQ(tessaro::dw3_exit(st_), EFI_SUCCESS);
  ASSERT_EQ(tessaro::dw3_init(st_), EFI_SUCCESS);
  // In the driver list between storage and reset.
  const tessaro::tessaro_driver* d = tessaro::TESSARO_DEFAULT_DRIVERS;
  while (d->name && std::string(d->name) != "dw3") d++;
  ASSERT_NE(d->name, nullptr);
  EXPECT_STREQ(d->description, "XDCI driver");
  EXPECT_EQ(d->init, tessaro::dw3_init);
  EXPECT_EQ(d->exit, tessaro::dw3_exit);
  EXPECT_STREQ((d - 1)->name, "storage_virtual_media");
  EXPECT_STREQ((d + 1)->name, "cf9");
}

// Without the controller on the bus nothing is programmed and the transport is told to
// try the next one.
TEST(Dw3Absent, InitControllerIsUnsupported) {
  EFI_SYSTEM_TABLE* st = driver_test::fresh_system_table();
  ASSERT_EQ(tessaro::dw3_init(st), EFI_SUCCESS);
  usb_device_mode_protocol* usb = nullptr;
  EFI_HANDLE handle;
  UINTN size = sizeof(handle);
  ASSERT_EQ(st->BootServices->LocateHandle(ByProtocol, &device_mode_guid, nullptr, &size, &handle),
            EFI_SUCCESS);
  ASSERT_EQ(
      st->BootServices->HandleProtocol(handle, &device_mode_guid, reinterpret_cast<void**>(&usb)),
      EFI_SUCCESS);
  EXPECT_EQ(usb->init_controller(nullptr), EFI_UNSUPPORTED);
  // The second function alone is not programmed either.
  pci_double second(dw3_pci::VENDOR_ID, dw3_pci::SECOND_FUNCTION_DEVICE_ID, 0x10000);
  scripted_registers second_regs("second function registers");
  ASSERT_TRUE(machine::pci_add(&second, 0x11, 1));
  ASSERT_TRUE(machine::mmio_register(second.window(), 0x10000, &second_regs));
  second.commands.clear();
  EXPECT_EQ(usb->init_controller(nullptr), EFI_UNSUPPORTED);
  EXPECT_TRUE(second.commands.empty());
  machine::mmio_unregister(&second_regs);
  machine::pci_remove(&second);
  EXPECT_EQ(usb->run(1), EFI_TIMEOUT);
  EXPECT_EQ(usb->connect(), EFI_DEVICE_ERROR);
  EXPECT_EQ(tessaro::dw3_exit(st), EFI_SUCCESS);
}

// ---- controller core: init ----

TEST_F(dw3_test, InitProgramsBothFunctionsAndTheController) {
  uint16_t controller_command = hw_.controller().command();
  uint16_t second_command = hw_.second().command();
  bring_up();
  // The controller becomes a bus master; the second function is opened for the one write
  // and closed again.
  ASSERT_EQ(hw_.controller().commands.size(), 1u);
  EXPECT_EQ(hw_.controller().commands[0], controller_command | 0x4);
  ASSERT_EQ(hw_.second().commands.size(), 2u);
  EXPECT_EQ(hw_.second().commands[0], second_command | 0x6);
  EXPECT_EQ(hw_.second().commands[1], second_command & ~0x6);
  EXPECT_EQ(tessaro::xdci_speed(), 4u);
  EXPECT_EQ(tessaro::xdci_ep_state(0), 0u);
}

// Each event buffer the hardware reports gets a ring of its own, programmed 4096 bytes
// apart; events are read from the ring of their buffer.
TEST_F(dw3_test, EveryEventBufferHasItsOwnRing) {
  struct scenario {
    uint32_t reported;
    unsigned programmed;
  };
  const scenario cases[] = {{0, 1}, {1, 1}, {3, 3}};
  for (const scenario& c : cases) {
    SCOPED_TRACE(c.reported);
    hw_.regs.expect(hw_.init(c.programmed, c.reported));
    hw_.second_regs.expect({wr(0x80D8, 0x01310800)});
    ASSERT_EQ(usb_->init_controller(nullptr), EFI_SUCCESS);
    hw_.regs.verify("init");
    hw_.second_regs.verify("init");
  }
  // A bus reset in buffer 2's ring: buffers 0 and 1 have nothing pending.
  hw_.push_events({BUS_RESET}, 2);
  script pass = {rd(event_count(0), 0), rd(event_count(1), 0), rd(event_count(2), 4)};
  pass += hw_.device_command(0, 0x40A) + hw_.start_transfer(0, resource(0)) +
          controller_double::set_address(0, 0);
  pass.push_back(wr(event_count(2), 4));
  hw_.regs.expect(pass);
  EXPECT_EQ(usb_->run(0), EFI_TIMEOUT);
  hw_.regs.verify("events of buffer 2");
  // A later init reuses the rings.
  uint32_t ring0 = hw_.event_rings[0];
  bring_up();
  EXPECT_EQ(hw_.event_rings[0], ring0);
}

// Every wait for the controller gives up after its bound with EFI_DEVICE_ERROR.
TEST_F(dw3_test, WaitsAreBounded) {
  // The driver's delays go to this clock: each wait below runs to its bound.
  test_support::delay_clock clock;
  {
    SCOPED_TRACE("soft reset");
    uint32_t control = controller_double::CONTROL_BEFORE;
    hw_.regs.expect(controller_double::rmw(DEVICE_CONTROL, control, control | bit(30)));
    hw_.regs.expect({rd(DEVICE_CONTROL, control | bit(30), 1000)});
    hw_.second_regs.expect({wr(0x80D8, 0x01310800)});
    hw_.regs.forget_reads();
    auto start = clock.now();
    EXPECT_EQ(usb_->init_controller(nullptr), EFI_DEVICE_ERROR);
    EXPECT_GE(clock.now() - start, std::chrono::milliseconds(1000));
    EXPECT_EQ(hw_.regs.reads_of(DEVICE_CONTROL), 1001u);
    hw_.regs.verify();
    hw_.second_regs.verify();
  }
  {
    SCOPED_TRACE("an endpoint command");
    script s = hw_.init(1, 1);
    // Cut the script at the first endpoint command and let it never finish.
    size_t at = 0;
    while (!(s[at].kind == 'w' && s[at].offset == ep_command(0))) at++;
    s.resize(at + 1);
    s.push_back(rd(ep_command(0), 0x409, 5000));
    hw_.regs.expect(s);
    hw_.second_regs.expect({wr(0x80D8, 0x01310800)});
    auto start = clock.now();
    EXPECT_EQ(usb_->init_controller(nullptr), EFI_DEVICE_ERROR);
    EXPECT_GE(clock.now() - start, std::chrono::milliseconds(5000));
    hw_.regs.verify();
    hw_.second_regs.verify();
  }
  bring_up();
  {
    SCOPED_TRACE("run");
    hw_.regs.expect(controller_double::rmw(DEVICE_CONTROL, 0, bit(31)));
    hw_.regs.expect({rd(DEVICE_STATUS, bit(22), 1000)});
    EXPECT_EQ(usb_->connect(), EFI_DEVICE_ERROR);
    hw_.regs.verify();
  }
  {
    SCOPED_TRACE("halt");
    hw_.regs.expect({rd(event_count(0), 0)});
    hw_.regs.expect(controller_double::rmw(DEVICE_CONTROL, bit(31) | bit(4), bit(4)));
    hw_.regs.expect({rd(DEVICE_STATUS, 0, 1000)});
    EXPECT_EQ(usb_->disconnect(), EFI_DEVICE_ERROR);
    hw_.regs.verify();
  }
}

// ---- connect, bus reset, connection done, disconnect ----

TEST_F(dw3_test, ConnectResetAndConnectionDoneAtEachSpeed) {
  struct scenario {
    uint32_t speed;
    uint32_t packet;
  };
  const scenario cases[] = {{4, 512}, {0, 64}, {1, 64}, {2, 8}, {5, 0}};
  for (const scenario& c : cases) {
    SCOPED_TRACE(c.speed);
    bring_up();
    attach(c.speed, c.packet);
    EXPECT_EQ(tessaro::xdci_speed(), c.speed);
  }
  // A connect that finds the controller running at once polls the status once.
  bring_up();
  hw_.regs.expect(hw_.connect(3));
  EXPECT_EQ(usb_->connect(), EFI_SUCCESS);
  hw_.regs.verify();
}

// After a bus reset the device address is 0 and the control endpoint waits for a setup
// packet; one that already waits is left alone.
TEST_F(dw3_test, BusResetWhileWaitingForSetup) {
  bring_up();
  attach();
  run_events({BUS_RESET},
             hw_.device_command(0, 0x40A) + controller_double::set_address(0x2A << 3, 0),
             "second reset");
  EXPECT_EQ(tessaro::xdci_ep_state(0), tessaro::XDCI_STATE_SETUP);
}

TEST_F(dw3_test, DisconnectDrainsEventsEndsTransfersAndHalts) {
  bound_and_attached();
  static UINT8 data[512];
  usb_transfer_request receive = {data, 512, fx.endpoints[1]};
  hw_.regs.expect(hw_.start_transfer(4, resource(4)));
  ASSERT_EQ(usb_->receive(&receive), EFI_SUCCESS);
  hw_.regs.verify("receive");
  // Pending events are handled first (a link state change), then every endpoint that
  // holds a transfer resource has its transfer ended, then the controller halts.
  hw_.push_events({device_event(3, 5 << 16)});
  script s = {rd(event_count(0), 4), rd(event_count(0), 4), wr(event_count(0), 4),
              rd(event_count(0), 0)};
  s += hw_.end_transfer(0, resource(0));
  s += hw_.end_transfer(4, resource(4));
  s += controller_double::rmw(DEVICE_CONTROL, bit(31) | bit(4), bit(4));
  s.push_back(rd(DEVICE_STATUS, 0, 2));
  s.push_back(rd(DEVICE_STATUS, bit(22)));
  hw_.regs.expect(s);
  EXPECT_EQ(usb_->disconnect(), EFI_SUCCESS);
  hw_.regs.verify("disconnect");
  for (int i = 0; i < 32 * 4; i++) EXPECT_EQ(hw_.trb(4, 0)[i], 0u) << i;
  EXPECT_TRUE(seen.done.empty());
  // The ended receive is not pending any more.
  hw_.regs.expect(hw_.start_transfer(4, resource(4)));
  EXPECT_EQ(usb_->receive(&receive), EFI_SUCCESS);
  hw_.regs.verify();
}

// ---- endpoints ----

TEST_F(dw3_test, EndpointConfiguration) {
  bring_up();
  using tessaro::xdci_ep_info;
  struct scenario {
    const char* name;
    xdci_ep_info ep;
    uint32_t param1;
    uint32_t param0;
    unsigned p;
  };
  const scenario cases[] = {
      {"bulk IN 0x81",
       {1, 1, 2, 512, 0, 0, 0, 0},
       0x06000700,
       (1 << 17) | (512 << 3) | (2 << 1),
       3},
      {"bulk OUT 0x02", {2, 0, 2, 512, 0, 0, 0, 0}, 0x08000700, (512 << 3) | (2 << 1), 4},
      {"interrupt IN 0x83, interval 4",
       {3, 1, 3, 64, 0, 0, 4, 0},
       0x0E030700,
       (3 << 17) | (64 << 3) | (3 << 1),
       7},
      {"SuperSpeed bulk OUT 0x01 with streams and bursts",
       {1, 0, 2, 1024, 4, 15, 0, 0},
       0x05000700,
       (15u << 22) | (1024 << 3) | (2 << 1),
       2},
  };
  for (const scenario& c : cases) {
    SCOPED_TRACE(c.name);
    hw_.regs.expect(hw_.endpoint_command(c.p, c.param1, c.param0, 0x401) +
                    hw_.endpoint_command(c.p, 0, 1, 0x402));
    EXPECT_EQ(tessaro::xdci_ep_config(c.ep), EFI_SUCCESS);
    hw_.regs.verify("config");
    hw_.regs.expect(controller_double::rmw(ACTIVE_ENDPOINTS, 0x3, 0x3 | bit(c.p)));
    EXPECT_EQ(tessaro::xdci_ep_enable(c.ep), EFI_SUCCESS);
    hw_.regs.verify("enable");
    // Changing a configured endpoint says so (bit 31).
    hw_.regs.expect(hw_.endpoint_command(c.p, c.param1, c.param0 | bit(31), 0x401) +
                    hw_.endpoint_command(c.p, 0, 1, 0x402));
    EXPECT_EQ(tessaro::xdci_ep_config(c.ep), EFI_SUCCESS);
    hw_.regs.verify("change");
    hw_.regs.expect(controller_double::rmw(ACTIVE_ENDPOINTS, 0xFF, 0xFF & ~bit(c.p)));
    EXPECT_EQ(tessaro::xdci_ep_disable(c.ep), EFI_SUCCESS);
    hw_.regs.verify("disable");
  }
  // Physical endpoints 16 and above do not exist: nothing is programmed.
  xdci_ep_info beyond = {8, 0, 2, 512, 0, 0, 0, 0};
  EXPECT_EQ(tessaro::xdci_ep_config(beyond), EFI_INVALID_PARAMETER);
  EXPECT_EQ(tessaro::xdci_ep_enable(beyond), EFI_INVALID_PARAMETER);
  tessaro::xdci_transfer_request r = {fake_buffer(FAR_BUFFER), 512, beyond, nullptr};
  EXPECT_EQ(tessaro::xdci_receive(r), EFI_INVALID_PARAMETER);
  EXPECT_EQ(tessaro::xdci_send(r), EFI_INVALID_PARAMETER);
}

TEST_F(dw3_test, HandlerSlots) {
  bring_up();
  auto handler = [](const tessaro::xdci_event&) {};
  for (UINT32 slot : {6u, 8u, 16u, 100u})
    EXPECT_EQ(tessaro::xdci_set_handler(slot, handler), EFI_INVALID_PARAMETER) << slot;
  for (UINT32 slot : {0u, 3u, 15u}) {
    EXPECT_EQ(tessaro::xdci_set_handler(slot, handler), EFI_SUCCESS) << slot;
    EXPECT_EQ(tessaro::xdci_set_handler(slot, nullptr), EFI_SUCCESS) << slot;
  }
}

// ---- transfers ----

// How a transfer is described: one TRB below 16 MiB, chained 15 MiB pieces and a last
// TRB above, and no more than 31 chained pieces.
TEST_F(dw3_test, TransferTrbs) {
  bring_up();
  constexpr uint32_t mib = 1 << 20;
  constexpr uint32_t piece = 15 * mib;
  struct scenario {
    const char* name;
    uint32_t length;
    uint32_t chained;  // 15 MiB pieces before the last TRB
    uint32_t last;
  };
  const scenario cases[] = {
      {"empty", 0, 0, 0},
      {"one packet", 512, 0, 512},
      {"just below 16 MiB", 16 * mib - 1, 0, 16 * mib - 1},
      {"16 MiB", 16 * mib, 1, mib},
      {"40 MiB", 40 * mib, 2, 10 * mib},
      {"31 pieces and the largest last", 31 * piece + 16 * mib - 1, 31, 16 * mib - 1},
  };
  for (bool send : {true, false}) {
    for (const scenario& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (send ? " send" : " receive"));
      tessaro::xdci_ep_info ep = {send ? 1u : 2u, send ? 1u : 0u, 2, 512, 0, 0, 0, 0};
      unsigned p = ep.number * 2 + ep.direction;
      tessaro::xdci_transfer_request r = {fake_buffer(FAR_BUFFER), c.length, ep, nullptr};
      hw_.regs.expect(hw_.start_transfer(p, resource(p)));
      EXPECT_EQ(send ? tessaro::xdci_send(r) : tessaro::xdci_receive(r), EFI_SUCCESS);
      hw_.regs.verify();
      for (uint32_t i = 0; i < c.chained; i++)
        expect_trb(p, i, uint32_t(FAR_BUFFER) + i * piece, piece, 0x415);
      expect_trb(p, c.chained, uint32_t(FAR_BUFFER) + c.chained * piece, c.last, 0x413);
      EXPECT_EQ(tessaro::xdci_ep_state(p), tessaro::XDCI_STATE_BUSY);
      for (uint32_t i = 0; i <= c.chained; i++) hw_.complete_trb(p, i, 0);
      run_events({transfer_complete(p)}, {}, "done");
    }
  }
  // One more piece than the ring holds is refused before anything is started, and a
  // refused receive is not pending.
  tessaro::xdci_ep_info out = {2, 0, 2, 512, 0, 0, 0, 0};
  tessaro::xdci_transfer_request r = {fake_buffer(FAR_BUFFER), 32 * piece + mib, out, nullptr};
  EXPECT_EQ(tessaro::xdci_receive(r), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(tessaro::xdci_send(r), EFI_OUT_OF_RESOURCES);
  r.length = 512;
  hw_.regs.expect(hw_.start_transfer(4, resource(4)));
  EXPECT_EQ(tessaro::xdci_receive(r), EFI_SUCCESS);
  hw_.regs.verify();
  // Buffers the controller cannot reach (above 4 GiB) are refused.
  UINT8 stack_byte = 0;
  r.buffer = &stack_byte;
  if (reinterpret_cast<uintptr_t>(&stack_byte) >= (uintptr_t(1) << 32)) {
    tessaro::xdci_ep_info in = {1, 1, 2, 512, 0, 0, 0, 0};
    r.ep = in;
    EXPECT_EQ(tessaro::xdci_send(r), EFI_INVALID_PARAMETER);
  }
}

// A send whose endpoint still holds an unfinished transfer ends it and flushes the
// transmit FIFO first.
TEST_F(dw3_test, SendEndsAnUnfinishedSend) {
  bring_up();
  tessaro::xdci_ep_info in = {1, 1, 2, 512, 0, 0, 0, 0};
  tessaro::xdci_transfer_request r = {fake_buffer(FAR_BUFFER), 16 << 20, in, nullptr};
  hw_.regs.expect(hw_.start_transfer(3, 7));
  ASSERT_EQ(tessaro::xdci_send(r), EFI_SUCCESS);
  hw_.regs.verify();
  EXPECT_EQ(hw_.trb(3, 1)[3], 0x413u);
  r.length = 64;
  hw_.regs.expect(hw_.end_transfer(3, 7) + hw_.device_command(0x20, 0x409) +
                  hw_.start_transfer(3, 8));
  ASSERT_EQ(tessaro::xdci_send(r), EFI_SUCCESS);
  hw_.regs.verify();
  expect_trb(3, 0, uint32_t(FAR_BUFFER), 64, 0x413);
  EXPECT_EQ(hw_.trb(3, 1)[3], 0u);  // the old transfer's second TRB was cleared
}

// A second receive while one is pending is refused without touching the controller; a
// completed one makes room again.
TEST_F(dw3_test, SecondReceiveWhilePending) {
  bound_and_attached();
  static UINT8 data[1024];
  usb_transfer_request receive = {data, 100, fx.endpoints[1]};
  hw_.regs.expect(hw_.start_transfer(4, resource(4)));
  ASSERT_EQ(usb_->receive(&receive), EFI_SUCCESS);
  hw_.regs.verify();
  expect_trb(4, 0, uint32_t(uintptr_t(data)), 512, 0x413);  // rounded up to the packet size
  EXPECT_EQ(usb_->receive(&receive), EFI_NOT_READY);
  hw_.complete_trb(4, 0, 512 - 10);
  run_events({transfer_complete(4)}, {}, "receive done");
  ASSERT_EQ(seen.done.size(), 1u);
  hw_.regs.expect(hw_.start_transfer(4, resource(4)));
  EXPECT_EQ(usb_->receive(&receive), EFI_SUCCESS);
  hw_.regs.verify();
}

// What a finished transfer reports: the 18-byte record with the bytes transferred.
TEST_F(dw3_test, TransferCompletion) {
  bound_and_attached();
  static UINT8 data[64 * 1024];
  struct scenario {
    const char* name;
    bool send;
    uint32_t length;             // asked for
    std::vector<uint32_t> left;  // what the controller leaves in each TRB
    uint32_t reported;
  };
  const scenario cases[] = {
      {"a short packet", false, 512, {502}, 10},
      {"all of it", false, 4096, {0}, 4096},
      {"a count larger than asked", false, 512, {0xFFFFFF}, 512},
      {"a send", true, 18, {0}, 18},
  };
  for (const scenario& c : cases) {
    SCOPED_TRACE(c.name);
    seen.done.clear();
    usb_transfer_request r = {data, c.length, fx.endpoints[c.send ? 0 : 1]};
    unsigned p = c.send ? 3 : 4;
    hw_.regs.expect(hw_.start_transfer(p, resource(p)));
    ASSERT_EQ(c.send ? usb_->send(&r) : usb_->receive(&r), EFI_SUCCESS);
    hw_.regs.verify();
    for (size_t i = 0; i < c.left.size(); i++) hw_.complete_trb(p, unsigned(i), c.left[i]);
    run_events({transfer_complete(p)}, {}, "done");
    ASSERT_EQ(seen.done.size(), 1u);
    const usb_transfer_event& e = seen.done[0];
    const UINT8* raw = reinterpret_cast<const UINT8*>(&e);
    uint32_t endpoint, length;
    uint64_t buffer;
    std::memcpy(&endpoint, raw, 4);
    std::memcpy(&length, raw + 6, 4);
    std::memcpy(&buffer, raw + 10, 8);
    EXPECT_EQ(endpoint, c.send ? 1u : 2u);
    EXPECT_EQ(raw[4], c.send ? 1 : 0);  // direction
    EXPECT_EQ(raw[5], 2);               // bulk
    EXPECT_EQ(length, c.reported);
    EXPECT_EQ(buffer, uint64_t(uintptr_t(data)));
    EXPECT_EQ(tessaro::xdci_ep_state(p), tessaro::XDCI_STATE_COMPLETED);
    // A second completion of the same transfer is not reported again.
    run_events({transfer_complete(p)}, {}, "again");
    EXPECT_EQ(seen.done.size(), 1u);
  }
}

// A chained transfer that a short packet ended in its second piece reports what came in
// both pieces.
TEST_F(dw3_test, ChainedReceiveEndedByAShortPacket) {
  bring_up();
  constexpr uint32_t piece = 15 << 20;
  static uint32_t reported;
  reported = 0;
  tessaro::xdci_ep_info out = {2, 0, 2, 512, 0, 0, 0, 0};
  tessaro::xdci_transfer_request r = {
      fake_buffer(FAR_BUFFER), 40u << 20, out,
      [](const tessaro::xdci_transfer_request&, UINT32 n) { reported = n; }};
  hw_.regs.expect(hw_.start_transfer(4, resource(4)));
  ASSERT_EQ(tessaro::xdci_receive(r), EFI_SUCCESS);
  hw_.regs.verify();
  hw_.complete_trb(4, 0, 0);
  hw_.complete_trb(4, 1, piece - 1000);
  hw_.trb(4, 2)[3] &= ~1u;  // the last piece saw nothing: its size stays as it was
  run_events({transfer_complete(4)}, {}, "short in the second piece");
  EXPECT_EQ(reported, piece + 1000);
}

usb_device_mode_protocol* current_usb;
UINT8 next_data[512];
EFI_STATUS EFIAPI receive_again(usb_transfer_event* event) {
  seen.done.push_back(*event);
  usb_transfer_request next = {next_data, 512, fx.endpoints[1]};
  return current_usb->receive(&next);
}

// The completion routine may queue the next receive on the same endpoint.
TEST_F(dw3_test, CompletionQueuesTheNextReceive) {
  bound_and_attached();
  current_usb = usb_;
  static UINT8 data[512];
  fx.object.data_done = receive_again;
  usb_transfer_request r = {data, 512, fx.endpoints[1]};
  hw_.regs.expect(hw_.start_transfer(4, resource(4)));
  ASSERT_EQ(usb_->receive(&r), EFI_SUCCESS);
  hw_.regs.verify();
  hw_.complete_trb(4, 0, 0);
  run_events({transfer_complete(4)}, hw_.start_transfer(4, resource(4)), "next receive");
  EXPECT_EQ(seen.done.size(), 1u);
  EXPECT_EQ(tessaro::xdci_ep_state(4), tessaro::XDCI_STATE_BUSY);
}

// A bus reset in the middle of transfers ends them: nothing is reported for them, and
// after the host enumerates again the endpoints take new transfers.
TEST_F(dw3_test, BusResetMidTransfer) {
  bound_and_attached();
  control(setup_packet(0x00, 9, 1, 0, 0), configure_bulk_pair());
  static UINT8 in[512], out[512];
  usb_transfer_request send = {in, 100, fx.endpoints[0]};
  usb_transfer_request receive = {out, 512, fx.endpoints[1]};
  hw_.regs.expect(hw_.start_transfer(3, resource(3)) + hw_.start_transfer(4, resource(4)));
  ASSERT_EQ(usb_->send(&send), EFI_SUCCESS);
  ASSERT_EQ(usb_->receive(&receive), EFI_SUCCESS);
  hw_.regs.verify();
  // The control endpoint waits for a setup packet: it keeps its transfer.
  run_events({BUS_RESET},
             hw_.device_command(0, 0x40A) + hw_.end_transfer(3, resource(3)) +
                 hw_.end_transfer(4, resource(4)) + controller_double::set_address(0x2A << 3, 0),
             "reset");
  EXPECT_TRUE(seen.done.empty());
  EXPECT_EQ(tessaro::xdci_ep_state(4), tessaro::XDCI_STATE_COMPLETED);
  // A stale completion of the ended receive is not reported.
  run_events({transfer_complete(4)}, {}, "stale");
  EXPECT_TRUE(seen.done.empty());
  // GET_CONFIGURATION has no answer until the host configures again.
  EXPECT_EQ(control(setup_packet(0x80, 8, 0, 0, 1)), bytes{});
  hw_.regs.expect(hw_.start_transfer(4, resource(4)));
  EXPECT_EQ(usb_->receive(&receive), EFI_SUCCESS);
  hw_.regs.verify();
}

// A bus reset while a control data stage is out ends it and waits for a setup packet.
TEST_F(dw3_test, BusResetMidControlTransfer) {
  bound_and_attached();
  std::memcpy(hw_.setup_buffer(), setup_packet(0x80, 6, 0x0100, 0, 64).data(), 8);
  hw_.complete_trb(0, 0, 0);
  run_events({transfer_complete(0)}, hw_.start_transfer(1, resource(1)), "setup");
  run_events({BUS_RESET},
             hw_.device_command(0, 0x40A) + hw_.end_transfer(1, resource(1)) +
                 hw_.start_transfer(0, resource(0)) + controller_double::set_address(0, 0),
             "reset");
  expect_trb(0, 0, setup_address(), 8, 0x423);
  EXPECT_EQ(control(setup_packet(0x80, 6, 0x0100, 0, 8)), prefix(DEVICE_BYTES, 8));
}

// ---- events ----

TEST_F(dw3_test, EventRing) {
  bring_up();
  static std::vector<std::pair<UINT32, UINT32>> calls;
  calls.clear();
  auto record = [](const tessaro::xdci_event& e) { calls.push_back({e.slot, e.value}); };
  tessaro::xdci_set_handler(3, record);
  tessaro::xdci_set_handler(14, record);
  // A 12-byte event is skipped whole, other device events (a disconnect among them) and
  // endpoint events of other kinds or of endpoints beyond 15 as 4 bytes; a link state
  // change reaches slot 3.
  uint32_t skipped_long = device_event(12);
  hw_.push_events({skipped_long, 0xDEADBEEF | 1, 0xFFFFFFFF, device_event(0), device_event(7),
                   ep_event(20, 1), ep_event(4, 7), device_event(3, 0x0B << 16)});
  hw_.regs.expect(hw_.events(32));
  EXPECT_EQ(usb_->run(0), EFI_TIMEOUT);
  hw_.regs.verify();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::pair<UINT32, UINT32>{3, 0x0B}));
  // The read position wraps at 256 bytes: fill the ring around its end.
  calls.clear();
  for (int round = 0; round < 70; round++) {
    hw_.push_events({device_event(3, (round & 0xF) << 16)});
    hw_.regs.expect(hw_.events(4));
    EXPECT_EQ(usb_->run(0), EFI_TIMEOUT);
    hw_.regs.verify();
  }
  ASSERT_EQ(calls.size(), 70u);
  EXPECT_EQ(calls[69].second, 69u & 0xF);
  // Transfer not ready on the control endpoint reports the control state to slot 14;
  // one that wants a data stage starts nothing.
  calls.clear();
  hw_.regs.expect(hw_.events(4));
  hw_.push_events({not_ready(0, 1)});
  EXPECT_EQ(usb_->run(0), EFI_TIMEOUT);
  hw_.regs.verify();
  hw_.push_events({not_ready(1, 2)});
  hw_.regs.expect(hw_.events(4));
  EXPECT_EQ(usb_->run(0), EFI_TIMEOUT);
  hw_.regs.verify();
  EXPECT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].first, 14u);
}

// A handler that polls the events again from inside the loop does nothing.
TEST_F(dw3_test, EventsAreNotProcessedFromInsideAHandler) {
  bring_up();
  static int nested;
  nested = 0;
  tessaro::xdci_set_handler(3, [](const tessaro::xdci_event&) {
    nested++;
    EXPECT_EQ(tessaro::xdci_process_events(), EFI_SUCCESS);
  });
  hw_.push_events({device_event(3), device_event(3)});
  hw_.regs.expect(hw_.events(8));
  EXPECT_EQ(usb_->run(0), EFI_TIMEOUT);
  hw_.regs.verify();
  EXPECT_EQ(nested, 2);
}

// run(1): one poll, 50 µs, a second poll; always EFI_TIMEOUT. stop succeeds.
TEST_F(dw3_test, RunPollsTwice) {
  bring_up();
  // Sleeps as long as asked, not rounded up by the kernel's timer slack.
  ASSERT_EQ(prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0), 0);
  hw_.regs.expect(hw_.events(0) + hw_.events(0));
  hw_.regs.forget_reads();
  EXPECT_EQ(usb_->run(1), EFI_TIMEOUT);
  hw_.regs.verify();
  auto times = hw_.regs.read_times(event_count(0));
  ASSERT_EQ(times.size(), 2u);
  EXPECT_GE(times[1] - times[0], std::chrono::microseconds(50));
  EXPECT_EQ(usb_->stop(), EFI_SUCCESS);
  hw_.regs.expect(hw_.events(0));
  EXPECT_EQ(usb_->run(0), EFI_TIMEOUT);
  hw_.regs.verify();
}

// ---- the control stages ----

TEST_F(dw3_test, ControlStages) {
  bound_and_attached();
  // A request with a data stage: data on physical endpoint 1, the status stage when the
  // controller asks for it, then the next setup stage (all in control()).
  EXPECT_EQ(control(setup_packet(0x80, 6, 0x0100, 0, 64)), DEVICE_BYTES);
  // A data stage that ends short starts the setup stage at once.
  std::memcpy(hw_.setup_buffer(), setup_packet(0x80, 6, 0x0100, 0, 64).data(), 8);
  hw_.complete_trb(0, 0, 0);
  run_events({transfer_complete(0)}, hw_.start_transfer(1, resource(1)), "setup");
  hw_.complete_trb(1, 0, 10, 2);
  run_events({transfer_complete(1)}, hw_.start_transfer(0, resource(0)), "short data stage");
  expect_trb(0, 0, setup_address(), 8, 0x423);
  // The controller's wish for a status stage is not followed while the setup TRB is out.
  run_events({not_ready(0, 2)}, {}, "status wanted");
  EXPECT_EQ(tessaro::xdci_ep_state(0), tessaro::XDCI_STATE_SETUP);
  // A request to the host without data stage (wLength 0) is over with its status stage
  // to the host: the setup stage is queued at once, and the next request is served.
  std::memcpy(hw_.setup_buffer(), setup_packet(0x80, 8, 0, 0, 0).data(), 8);
  hw_.complete_trb(0, 0, 0);
  run_events({transfer_complete(0)},
             hw_.start_transfer(1, resource(1)) + hw_.start_transfer(0, resource(0)),
             "GET_CONFIGURATION, wLength 0");
  expect_trb(1, 0, setup_address(), 0, 0x433);
  expect_trb(0, 0, setup_address(), 8, 0x423);
  hw_.complete_trb(1, 0, 0);
  run_events({transfer_complete(1)}, {}, "its status stage");
  EXPECT_EQ(control(setup_packet(0x80, 6, 0x0100, 0, 18)), DEVICE_BYTES);
  // A request without data stage from the host: the two-stage status on physical
  // endpoint 1 and the setup stage again at once.
  EXPECT_EQ(control(setup_packet(0x00, 5, 7, 0, 0), controller_double::set_address(0, 7)), bytes{});
}

// ---- standard requests, byte for byte ----

TEST_F(dw3_test, StandardRequests) {
  bound_and_attached();
  const bytes languages = {0x04, 0x03, 0x09, 0x04};
  const bytes serial = string_bytes(u"ZEP123456");
  struct scenario {
    const char* name;
    bytes setup;
    bytes answer;
  };
  const std::vector<scenario> cases = {
      {"device descriptor, wLength 64", setup_packet(0x80, 6, 0x0100, 0, 64), DEVICE_BYTES},
      {"device descriptor, wLength 8", setup_packet(0x80, 6, 0x0100, 0, 8),
       prefix(DEVICE_BYTES, 8)},
      {"configuration, wLength 9", setup_packet(0x80, 6, 0x0200, 0, 9), prefix(CONFIG_BYTES, 9)},
      {"configuration, wLength 255", setup_packet(0x80, 6, 0x0200, 0, 255), CONFIG_BYTES},
      {"configuration 1 of one", setup_packet(0x80, 6, 0x0201, 0, 255), {}},
      {"language table", setup_packet(0x80, 6, 0x0300, 0, 255), languages},
      {"language table, wLength 2", setup_packet(0x80, 6, 0x0300, 0, 2), prefix(languages, 2)},
      {"serial number in 0x0409", setup_packet(0x80, 6, 0x0303, 0x0409, 255), serial},
      {"serial number, wLength 4", setup_packet(0x80, 6, 0x0303, 0x0409, 4), prefix(serial, 4)},
      {"manufacturer", setup_packet(0x80, 6, 0x0301, 0x0409, 255),
       string_bytes(u"Zepra Corporation")},
      {"interface string", setup_packet(0x80, 6, 0x0305, 0x0409, 255), string_bytes(u"Fastboot")},
      {"serial number in 0x0407", setup_packet(0x80, 6, 0x0303, 0x0407, 255), {}},
      {"string 6 of 6", setup_packet(0x80, 6, 0x0306, 0x0409, 255), {}},
      {"device qualifier", setup_packet(0x80, 6, 0x0600, 0, 10), {}},
      {"descriptor to the interface", setup_packet(0x81, 6, 0x0100, 0, 64), {}},
      {"descriptor, wLength 0", setup_packet(0x80, 6, 0x0100, 0, 0), {}},
      {"device status", setup_packet(0x80, 0, 0, 0, 2), {0x01, 0x00}},
      {"device status, wLength 1", setup_packet(0x80, 0, 0, 0, 1), {}},
      {"interface status", setup_packet(0x81, 0, 0, 0, 2), {}},
      {"endpoint status", setup_packet(0x82, 0, 0, 0x81, 2), {}},
      {"configuration before one was set", setup_packet(0x80, 8, 0, 0, 1), {}},
      {"unknown request", setup_packet(0x80, 0x33, 0, 0, 8), {}},
      {"SET_FEATURE", setup_packet(0x00, 3, 1, 0, 0), {}},
      {"SET_ADDRESS to the interface", setup_packet(0x01, 5, 3, 0, 0), {}},
      {"SET_ADDRESS 128", setup_packet(0x00, 5, 128, 0, 0), {}},
      {"SET_CONFIGURATION from the device", setup_packet(0x80, 9, 1, 0, 0), {}},
  };
  for (const scenario& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(control(c.setup), c.answer);
  }
  EXPECT_TRUE(seen.configured.empty());
  EXPECT_TRUE(seen.setups.empty());
}

TEST_F(dw3_test, SetAddress) {
  bound_and_attached();
  EXPECT_EQ(control(setup_packet(0x00, 5, 0x7F, 0, 0), controller_double::set_address(0x3FC, 0x7F)),
            bytes{});
  EXPECT_EQ(control(setup_packet(0x00, 5, 12, 0, 0), controller_double::set_address(0x3FC, 12)),
            bytes{});
}

// Class and vendor requests go to the device object untouched and get no data.
TEST_F(dw3_test, ClassAndVendorRequests) {
  bound_and_attached();
  const bytes class_out = setup_packet(0x21, 0x22, 1, 0, 0);
  const bytes vendor_in = setup_packet(0xC0, 0x51, 0, 0, 16);
  EXPECT_EQ(control(class_out), bytes{});
  EXPECT_EQ(control(vendor_in), bytes{});
  ASSERT_EQ(seen.setups.size(), 2u);
  EXPECT_EQ(seen.setups[0], class_out);
  EXPECT_EQ(seen.setups[1], vendor_in);
}

TEST_F(dw3_test, SetConfiguration) {
  bound_and_attached();
  // 0 and 2 are refused but still get their status stage.
  EXPECT_EQ(control(setup_packet(0x00, 9, 0, 0, 0)), bytes{});
  EXPECT_EQ(control(setup_packet(0x00, 9, 2, 0, 0)), bytes{});
  EXPECT_TRUE(seen.configured.empty());
  EXPECT_EQ(control(setup_packet(0x80, 8, 0, 0, 1)), bytes{});
  // 1 enables endpoints 0x81 and 0x02 (physical 3 and 4) and tells the device object once.
  script enable = configure_bulk_pair();
  EXPECT_EQ(control(setup_packet(0x00, 9, 0x0101, 0, 0), enable), bytes{});  // low byte only
  EXPECT_EQ(seen.configured, std::vector<UINT8>{1});
  EXPECT_EQ(control(setup_packet(0x80, 8, 0, 0, 1)), bytes{0x01});
  EXPECT_EQ(control(setup_packet(0x80, 8, 0, 0, 0)), bytes{});
  // Setting it again changes the configured endpoints.
  script change =
      hw_.endpoint_command(3, 0x06000700, 0x21004 | bit(31), 0x401) +
      hw_.endpoint_command(3, 0, 1, 0x402) + controller_double::rmw(ACTIVE_ENDPOINTS, 0x1B, 0x1B) +
      hw_.endpoint_command(4, 0x08000700, 0x1004 | bit(31), 0x401) +
      hw_.endpoint_command(4, 0, 1, 0x402) + controller_double::rmw(ACTIVE_ENDPOINTS, 0x1B, 0x1B);
  EXPECT_EQ(control(setup_packet(0x00, 9, 1, 0, 0), change), bytes{});
  EXPECT_EQ(seen.configured, (std::vector<UINT8>{1, 1}));
  // 0 is refused even when a configuration carries that value.
  fx.full.config.bConfigurationValue = 0;
  EXPECT_EQ(control(setup_packet(0x00, 9, 0, 0, 0)), bytes{});
  EXPECT_EQ(seen.configured, (std::vector<UINT8>{1, 1}));
}

// ---- the protocol's send, receive, bind and unbind ----

TEST_F(dw3_test, SendAndReceive) {
  bound_and_attached();
  static UINT8 data[2048];
  // A receive is rounded up to whole packets; a send goes out with its exact length.
  struct scenario {
    bool send;
    uint32_t length;
    uint32_t programmed;
  };
  const scenario cases[] = {{false, 100, 512}, {false, 512, 512}, {false, 513, 1024},
                            {false, 0, 0},     {true, 100, 100},  {true, 0, 0}};
  for (const scenario& c : cases) {
    SCOPED_TRACE(c.length);
    usb_transfer_request r = {data, c.length, fx.endpoints[c.send ? 0 : 1]};
    unsigned p = c.send ? 3 : 4;
    hw_.regs.expect(hw_.start_transfer(p, resource(p)));
    EXPECT_EQ(c.send ? usb_->send(&r) : usb_->receive(&r), EFI_SUCCESS);
    hw_.regs.verify();
    expect_trb(p, 0, uint32_t(uintptr_t(data)), c.programmed, 0x413);
    hw_.complete_trb(p, 0, 0);
    run_events({transfer_complete(p)}, {}, "done");
  }
  // Wrong requests.
  usb_transfer_request wrong = {data, 64, fx.endpoints[1]};
  EXPECT_EQ(usb_->send(&wrong), EFI_INVALID_PARAMETER);  // an OUT endpoint
  wrong.endpoint = fx.endpoints[0];
  EXPECT_EQ(usb_->receive(&wrong), EFI_INVALID_PARAMETER);  // an IN endpoint
  EXPECT_EQ(usb_->send(nullptr), EFI_INVALID_PARAMETER);
  wrong.endpoint.descriptor = nullptr;
  EXPECT_EQ(usb_->receive(&wrong), EFI_INVALID_PARAMETER);
  usb_endpoint_descriptor no_packets = fx.full.out;
  no_packets.wMaxPacketSize = 0;
  wrong.endpoint = {&no_packets, nullptr};
  EXPECT_EQ(usb_->receive(&wrong), EFI_DEVICE_ERROR);
  usb_endpoint_descriptor big = fx.full.out;
  wrong.endpoint = {&big, nullptr};
  wrong.length = 0xFFFFFFFFu;
  EXPECT_EQ(usb_->receive(&wrong), EFI_OUT_OF_RESOURCES);
}

TEST_F(dw3_test, BindAndUnbind) {
  bring_up();
  EXPECT_EQ(usb_->bind(nullptr), EFI_INVALID_PARAMETER);
  ASSERT_EQ(usb_->bind(make_device_object()), EFI_SUCCESS);
  ASSERT_EQ(usb_->bind(&fx.object), EFI_SUCCESS);  // again: the same answer buffer
  attach();
  EXPECT_EQ(control(setup_packet(0x80, 6, 0x0100, 0, 64)), DEVICE_BYTES);
  EXPECT_EQ(usb_->unbind(), EFI_SUCCESS);
  // Unbound: nothing is answered and nothing reaches the old device object.
  EXPECT_EQ(control(setup_packet(0x80, 6, 0x0100, 0, 64)), bytes{});
  EXPECT_EQ(control(setup_packet(0x21, 0x22, 0, 0, 0)), bytes{});
  EXPECT_TRUE(seen.setups.empty());
  EXPECT_EQ(usb_->unbind(), EFI_SUCCESS);
}

// A whole second session: disconnect, then init, bind and connect again serve as before.
TEST_F(dw3_test, ServesAgainAfterDisconnect) {
  bound_and_attached();
  EXPECT_EQ(control(setup_packet(0x80, 6, 0x0100, 0, 18)), DEVICE_BYTES);
  script s = {rd(event_count(0), 0)};
  s += hw_.end_transfer(0, resource(0));
  s += hw_.end_transfer(1, resource(1));
  s += controller_double::rmw(DEVICE_CONTROL, bit(31), 0);
  s.push_back(rd(DEVICE_STATUS, bit(22)));
  hw_.regs.expect(s);
  EXPECT_EQ(usb_->disconnect(), EFI_SUCCESS);
  hw_.regs.verify("disconnect");
  EXPECT_EQ(usb_->unbind(), EFI_SUCCESS);
  bound_and_attached();
  EXPECT_EQ(control(setup_packet(0x80, 6, 0x0100, 0, 18)), DEVICE_BYTES);
}

}  // namespace
