// The registry: the order of the start attempts, the skip and stop rules and forwarding.
#include "transport_env.h"

namespace fbt {
namespace {

// One scripted transport: what its start answers, and how often each callback ran. start_status
// comes first so that fake{status} sets the answer and leaves the counters at zero.
struct fake {
  EFI_STATUS start_status = EFI_SUCCESS;
  int starts = 0, stops = 0, runs = 0, reads = 0, writes = 0;
};
fake fakes[3];
// The counters in fakes can't show which entry was tried first, so each start also appends its
// index here.
std::vector<int> start_order;

// The callbacks have no context argument, so the index is a template parameter: each N gives a
// distinct function bound to fakes[N].
template <int N>
EFI_STATUS fake_start(transport_start_cb, transport_data_cb, transport_data_cb) {
  fakes[N].starts++;
  start_order.push_back(N);
  return fakes[N].start_status;
}
template <int N>
EFI_STATUS fake_stop() {
  fakes[N].stops++;
  return EFI_DEVICE_ERROR;  // the selection is forgotten anyway
}
template <int N>
EFI_STATUS fake_run() {
  fakes[N].runs++;
  // Differs from both EFI_SUCCESS and the registry's own EFI_NOT_STARTED, so a caller that sees it
  // knows the status came from the fake.
  return EFI_TIMEOUT;
}
template <int N>
EFI_STATUS fake_read(void*, UINT32) {
  fakes[N].reads++;
  return EFI_SUCCESS;
}
template <int N>
EFI_STATUS fake_write(void*, UINT32) {
  fakes[N].writes++;
  return EFI_SUCCESS;
}

// The initializers are positional: name, start, stop, run, read, write.
#define FAKE(N, name) \
  { name, fake_start<N>, fake_stop<N>, fake_run<N>, fake_read<N>, fake_write<N> }
const transport TABLE[] = {FAKE(0, "first"), FAKE(1, "second"), FAKE(2, "third")};

class registry_test : public transport_test {
 protected:
  void SetUp() override {
    transport_test::SetUp();
    for (fake& f : fakes) f = fake{};
    start_order.clear();
    transport_exit();  // nothing registered or selected by an earlier test
  }
};

TEST_F(registry_test, RegisterRefusesAnEmptyTable) {
  EXPECT_EQ(transport_register(nullptr, 2), EFI_INVALID_PARAMETER);
  EXPECT_EQ(transport_register(TABLE, 0), EFI_INVALID_PARAMETER);
  // With a valid table registered, the refusals below can only come from the missing callback, not
  // from an empty registry, which answers EFI_NOT_READY.
  EXPECT_EQ(transport_register(TABLE, 3), EFI_SUCCESS);
  EXPECT_EQ(transport_start(nullptr, engine_rx, engine_tx), EFI_INVALID_PARAMETER);
  EXPECT_EQ(transport_start(engine_start, nullptr, engine_tx), EFI_INVALID_PARAMETER);
  EXPECT_EQ(transport_start(engine_start, engine_rx, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(start_order.empty());
}

// Each scenario scripts the three start answers, then checks the result, the exact entries tried,
// the log and where later calls go. For {EFI_UNSUPPORTED, EFI_DEVICE_ERROR, EFI_SUCCESS}, tried is
// {0, 1}: the third entry would start, but the error at the second ends the search.
TEST_F(registry_test, StartRules) {
  struct scenario {
    const char* name;
    EFI_STATUS statuses[3];
    EFI_STATUS result;
    std::vector<int> tried;
    int selected;  // -1: none
    // Texts that must appear in the log; others may appear too, and their order is not checked
    // here.
    std::vector<std::string> messages;
  };
  const scenario cases[] = {
      {"first starts",
       {EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS},
       EFI_SUCCESS,
       {0},
       0,
       {"first transport layer selected\r\n"}},
      {"unsupported is skipped",
       {EFI_UNSUPPORTED, EFI_SUCCESS, EFI_SUCCESS},
       EFI_SUCCESS,
       {0, 1},
       1,
       {"first transport layer is not supported, skipping\r\n",
        "second transport layer selected\r\n"}},
      {"another error stops the search",
       {EFI_UNSUPPORTED, EFI_DEVICE_ERROR, EFI_SUCCESS},
       EFI_DEVICE_ERROR,
       {0, 1},
       -1,
       {"Failed to initialize second transport layer: Device Error\r\n"}},
      {"all unsupported",
       {EFI_UNSUPPORTED, EFI_UNSUPPORTED, EFI_UNSUPPORTED},
       EFI_UNSUPPORTED,
       {0, 1, 2},
       -1,
       {"third transport layer is not supported, skipping\r\n"}},
  };
  for (const scenario& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 3; i++) fakes[i] = fake{c.statuses[i]};
    start_order.clear();
    // Scenarios share some messages, so text left from an earlier round could satisfy this one's
    // checks.
    serial_text().clear();
    ASSERT_EQ(transport_register(TABLE, 3), EFI_SUCCESS);
    EXPECT_EQ(transport_start(engine_start, engine_rx, engine_tx), c.result);
    EXPECT_EQ(start_order, c.tried);
    for (const std::string& m : c.messages) EXPECT_TRUE(logged(m)) << serial_text();

    char byte;
    // Must come before the forwarding checks, which use selected as an index into fakes.
    if (c.selected < 0) {
      EXPECT_EQ(transport_run(), EFI_NOT_STARTED);
      continue;
    }
    EXPECT_EQ(transport_run(), EFI_TIMEOUT);
    EXPECT_EQ(transport_read(&byte, 1), EFI_SUCCESS);
    EXPECT_EQ(transport_write(&byte, 1), EFI_SUCCESS);
    // All fakes return the same statuses, so only the counters prove that the calls reached the
    // selected entry, and once each.
    EXPECT_EQ(fakes[c.selected].runs, 1);
    EXPECT_EQ(fakes[c.selected].reads, 1);
    EXPECT_EQ(fakes[c.selected].writes, 1);
    // The stop's failure is passed on and the selection is gone.
    EXPECT_EQ(transport_stop(), EFI_DEVICE_ERROR);
    EXPECT_EQ(fakes[c.selected].stops, 1);
    EXPECT_EQ(transport_stop(), EFI_NOT_STARTED);
  }
}

// Relies on SetUp's transport_exit to clear what an earlier test registered.
TEST_F(registry_test, NothingSelected) {
  char byte = 0;
  EXPECT_EQ(transport_read(&byte, 1), EFI_NOT_STARTED);
  EXPECT_EQ(transport_write(&byte, 1), EFI_NOT_STARTED);
  EXPECT_EQ(transport_run(), EFI_NOT_STARTED);
  EXPECT_EQ(transport_stop(), EFI_NOT_STARTED);
  // Nothing registered either.
  EXPECT_EQ(transport_start(engine_start, engine_rx, engine_tx), EFI_NOT_READY);
  for (const fake& f : fakes) EXPECT_EQ(f.reads + f.writes + f.runs + f.stops, 0);
}

// The module's exit forgets the table and the selection, as at load, and stops nothing.
TEST_F(registry_test, ExitForgetsTableAndSelection) {
  ASSERT_EQ(transport_register(TABLE, 3), EFI_SUCCESS);
  ASSERT_EQ(transport_start(engine_start, engine_rx, engine_tx), EFI_SUCCESS);
  transport_exit();
  EXPECT_EQ(transport_run(), EFI_NOT_STARTED);
  EXPECT_EQ(transport_stop(), EFI_NOT_STARTED);
  EXPECT_EQ(transport_start(engine_start, engine_rx, engine_tx), EFI_NOT_READY);
  // Still one: the start after the exit was refused without reaching the old table.
  EXPECT_EQ(fakes[0].starts, 1);
  EXPECT_EQ(fakes[0].stops + fakes[0].runs, 0);
}

// With neither a device-mode protocol nor a TCP4 service, both fastboot entries are
// skipped in order.
TEST_F(registry_test, FastbootTableWithoutHardware) {
  ASSERT_EQ(transport_register(FASTBOOT_TRANSPORTS, FASTBOOT_TRANSPORT_COUNT), EFI_SUCCESS);
  EXPECT_EQ(transport_start(engine_start, engine_rx, engine_tx), EFI_UNSUPPORTED);
  // Positions in one copy of the log give the order of the two skips.
  std::string log = serial_text();
  size_t usb = log.find("USB for fastboot transport layer is not supported, skipping\r\n");
  size_t tcp = log.find("TCP for fastboot transport layer is not supported, skipping\r\n");
  // npos is the largest size_t, so a missing TCP message would still pass the order check below;
  // both finds are therefore checked first.
  EXPECT_NE(usb, std::string::npos) << log;
  EXPECT_NE(tcp, std::string::npos) << log;
  EXPECT_LT(usb, tcp);
  EXPECT_TRUE(logged("Failed to locate usb device protocol\r\n"));
  EXPECT_TRUE(logged("Failed to locate TCP service binding protocol\r\n"));
  // The adb table is checked for its size and the order of its names only; nothing in it is
  // started.
  EXPECT_EQ(ADB_TRANSPORT_COUNT, 2u);
  EXPECT_STREQ(ADB_TRANSPORTS[0].name, "USB for adb");
  EXPECT_STREQ(ADB_TRANSPORTS[1].name, "TCP for adb");
}

}  // namespace
}  // namespace fbt
