// Bulk transfers through the controller model: TRB chains read from guest memory, packets
// that span TRBs, short and zero-length packets, transfers longer than the TRBs queued,
// transfer-not-ready and transfer-complete events, a cable pulled in the middle of a
// transfer, and a full event buffer.
#include "usb_env.h"

namespace usb_test {
namespace {

constexpr unsigned EP_IN = 3;   // physical endpoint of 0x81
constexpr unsigned EP_OUT = 4;  // physical endpoint of 0x02

std::vector<uint8_t> pattern(size_t n, unsigned seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + seed + (i >> 9));
  return v;
}

class transfers : public usb_model {
 protected:
  void SetUp() override {
    usb_model::SetUp();
    bound_ = std::make_unique<transport_descriptors>(true);
    enumerate(bound_->device());
  }
  void TearDown() override {
    EXPECT_TRUE(controller_->violations().empty()) << controller_->violations().front();
    usb_model::TearDown();
    bound_.reset();
  }
  // Starts a host OUT transfer of data (at most the host's staging).
  void host_sends(const std::vector<uint8_t>& data) {
    ASSERT_TRUE(host_->out_begin(0x02, data.size()));
    size_t room = 0;
    uint8_t* at = host_->out_buffer(&room);
    ASSERT_GE(room, data.size());
    if (!data.empty()) std::memcpy(at, data.data(), data.size());
    host_->out_commit(data.size());
  }
  bool out_over() {
    return pump([&] { return host_->out_status() != usb_transfer_status::pending; });
  }
  bool in_over() {
    return pump([&] { return host_->in_status() != usb_transfer_status::pending; });
  }
  std::unique_ptr<transport_descriptors> bound_;
};

TEST_F(transfers, OutTransfersLandInTheTrbChain) {
  struct out_case {
    const char* name;
    size_t host_length;
    std::vector<uint32_t> trbs;
    uint32_t status;                  // of the transfer-complete event
    std::vector<uint32_t> remaining;  // size fields written back, TRB by TRB
    std::vector<bool> owned;          // owned bits afterwards
  };
  const uint32_t short_last = EPEVT_STATUS_SHORT | EPEVT_STATUS_LAST;
  const out_case cases[] = {
      {"one full packet", 512, {512}, EPEVT_STATUS_LAST, {0}, {false}},
      {"short packet", 1000, {4096}, short_last, {3096}, {false}},
      {"zero-length packet", 0, {512}, short_last, {512}, {false}},
      {"packets across chained TRBs",
       1536,
       {1000, 24, 512},
       EPEVT_STATUS_LAST,
       {0, 0, 0},
       {false, false, false}},
      {"a packet across three TRBs",
       1024,
       {500, 6, 6, 512},
       EPEVT_STATUS_LAST,
       {0, 0, 0, 0},
       {false, false, false, false}},
      {"short packet in the second TRB", 700, {512, 512}, short_last, {0, 324}, {false, false}},
      // The TRBs of the chain after a short packet keep their owned bit.
      {"short packet across TRBs",
       300,
       {256, 256, 256},
       EPEVT_STATUS_SHORT,
       {0, 212, 256},
       {false, false, true}},
  };
  for (const out_case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t total = 0;
    for (uint32_t n : c.trbs) total += n;
    guest_buffer buffer(total + 64, 0xEE);
    driver_->completions.clear();
    ASSERT_EQ((driver_->transfer(EP_OUT, buffer.data(), c.trbs) >> 12) & 0xF, 0u);
    std::vector<uint8_t> data = pattern(c.host_length, 3);
    host_sends(data);
    ASSERT_TRUE(out_over());
    EXPECT_EQ(host_->out_status(), usb_transfer_status::done);
    ASSERT_TRUE(pump([&] { return !driver_->completions.empty(); }));
    EXPECT_EQ(driver_->completions[0].status, c.status);
    for (size_t i = 0; i < c.trbs.size(); ++i) {
      EXPECT_EQ(driver_->trb_word(EP_OUT, unsigned(i), 2) & 0xFFFFFF, c.remaining[i])
          << "TRB " << i;
      EXPECT_EQ((driver_->trb_word(EP_OUT, unsigned(i), 3) & 1) != 0, c.owned[i]) << "TRB " << i;
    }
    EXPECT_EQ(std::vector<uint8_t>(buffer.data(), buffer.data() + data.size()), data);
    for (size_t i = data.size(); i < total + 64; ++i) ASSERT_EQ(buffer.data()[i], 0xEE) << i;
    EXPECT_FALSE(controller_->transfer_active(EP_OUT));
    host_->out_reset();
  }
}

TEST_F(transfers, InTransfersComeFromTheTrbChain) {
  struct in_case {
    const char* name;
    std::vector<uint32_t> trbs;
    size_t room;
    usb_transfer_status status;
    size_t got;
  };
  const in_case cases[] = {
      {"an answer shorter than a packet", {64}, 64, usb_transfer_status::done, 64},
      {"a full packet and a short one", {1000}, 4096, usb_transfer_status::done, 1000},
      {"as many bytes as the host asked", {1024}, 1024, usb_transfer_status::done, 1024},
      {"a packet across chained TRBs", {100, 412, 300}, 4096, usb_transfer_status::done, 812},
      {"a packet across three TRBs", {100, 12, 400, 300}, 4096, usb_transfer_status::done, 812},
      {"a zero-length packet", {0}, 512, usb_transfer_status::done, 0},
      {"a packet larger than the host's room", {600}, 24, usb_transfer_status::babble, 0},
  };
  for (const in_case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t total = 0;
    for (uint32_t n : c.trbs) total += n;
    std::vector<uint8_t> data = pattern(total, 5);
    guest_buffer buffer(total);
    if (total != 0) std::memcpy(buffer.data(), data.data(), total);
    driver_->completions.clear();
    ASSERT_EQ((driver_->transfer(EP_IN, buffer.data(), c.trbs) >> 12) & 0xF, 0u);
    ASSERT_TRUE(host_->in_begin(0x81, c.room));
    ASSERT_TRUE(in_over());
    EXPECT_EQ(host_->in_status(), c.status);
    EXPECT_EQ(host_->in_data().size(), c.got);
    EXPECT_EQ(host_->in_data(), std::vector<uint8_t>(data.begin(), data.begin() + c.got));
    if (c.status == usb_transfer_status::done) {
      ASSERT_TRUE(pump([&] { return !driver_->completions.empty(); }));
      EXPECT_EQ(driver_->completions[0].remaining, 0u);
      EXPECT_FALSE(controller_->transfer_active(EP_IN));
    } else {
      // Nothing was taken: the transfer still holds its bytes.
      EXPECT_TRUE(controller_->transfer_active(EP_IN));
      driver_->command(EP_IN, EP_END_TRANSFER | 0x800 | (driver_->resource_[EP_IN] << 16));
    }
    host_->in_reset();
  }
}

TEST_F(transfers, TransferNotReadyOnceUntilATransferStarts) {
  std::vector<uint8_t> data = pattern(3000, 1);
  host_sends(data);
  pump([] { return false; }, 20);
  EXPECT_EQ(driver_->count_endpoint(EP_OUT, EPEVT_TRANSFER_NOT_READY), 1u);
  EXPECT_EQ(host_->out_status(), usb_transfer_status::pending);

  // A transfer shorter than the host's: it ends full at its size, the rest waits for the
  // next one, which brings another not-ready event first.
  guest_buffer first(1024, 0xEE), second(2048, 0xEE);
  driver_->receive(EP_OUT, first.data(), 1024);
  ASSERT_TRUE(pump([&] { return driver_->completions.size() == 1; }));
  EXPECT_EQ(driver_->completions[0].status, EPEVT_STATUS_LAST);
  EXPECT_EQ(driver_->completions[0].remaining, 0u);
  EXPECT_EQ(host_->out_sent(), 1024u);
  pump([] { return false; }, 20);
  EXPECT_EQ(driver_->count_endpoint(EP_OUT, EPEVT_TRANSFER_NOT_READY), 2u);
  driver_->receive(EP_OUT, second.data(), 2048);
  ASSERT_TRUE(out_over());
  ASSERT_TRUE(pump([&] { return driver_->completions.size() == 2; }));
  EXPECT_EQ(driver_->completions[1].status, EPEVT_STATUS_SHORT | EPEVT_STATUS_LAST);
  EXPECT_EQ(driver_->completions[1].remaining, 2048u - 1976u);
  EXPECT_EQ(std::vector<uint8_t>(first.data(), first.data() + 1024),
            std::vector<uint8_t>(data.begin(), data.begin() + 1024));
  EXPECT_EQ(std::vector<uint8_t>(second.data(), second.data() + 1976),
            std::vector<uint8_t>(data.begin() + 1024, data.end()));
  EXPECT_EQ(driver_->count_endpoint(EP_OUT, EPEVT_TRANSFER_NOT_READY), 2u);
}

TEST_F(transfers, AHostTransferLongerThanAFullRingWaitsForTheNextOne) {
  // All 32 TRBs of the ring, chained, 512 bytes each; the host sends one packet more.
  const unsigned trbs = scripted_driver::RING_TRBS;
  guest_buffer buffer(trbs * 512 + 512, 0xEE);
  driver_->transfer(EP_OUT, buffer.data(), std::vector<uint32_t>(trbs, 512));
  std::vector<uint8_t> data = pattern(trbs * 512 + 512, 9);
  host_sends(data);
  ASSERT_TRUE(pump([&] { return driver_->completions.size() == 1; }));
  EXPECT_EQ(driver_->completions[0].status, EPEVT_STATUS_LAST);
  for (unsigned i = 0; i < trbs; ++i) EXPECT_EQ(driver_->trb_word(EP_OUT, i, 3) & 1, 0u);
  EXPECT_EQ(host_->out_sent(), trbs * 512u);
  for (size_t i = trbs * 512; i < buffer.size(); ++i) ASSERT_EQ(buffer.data()[i], 0xEE) << i;
  driver_->receive(EP_OUT, buffer.data() + trbs * 512, 512);
  ASSERT_TRUE(out_over());
  EXPECT_EQ(host_->out_status(), usb_transfer_status::done);
  EXPECT_EQ(std::vector<uint8_t>(buffer.data(), buffer.data() + data.size()), data);
}

TEST_F(transfers, ChainedPiecesOfFifteenMebibytes) {
  // A 16 MiB send as the driver cuts it: 15 MiB chained, then the last 1 MiB.
  const uint32_t piece = 0xF00000, rest = 0x100000;
  std::vector<uint8_t> data = pattern(piece + rest, 11);
  guest_buffer buffer(data.size());
  std::memcpy(buffer.data(), data.data(), data.size());
  driver_->transfer(EP_IN, buffer.data(), {piece, rest});
  ASSERT_TRUE(host_->in_begin(0x81, data.size()));
  ASSERT_TRUE(in_over());
  EXPECT_EQ(host_->in_status(), usb_transfer_status::done);
  EXPECT_TRUE(host_->in_data() == data);
  ASSERT_TRUE(pump([&] { return driver_->completions.size() == 1; }));
  EXPECT_EQ(driver_->trb_word(EP_IN, 0, 2), 0u);
  EXPECT_EQ(driver_->trb_word(EP_IN, 1, 2), 0u);
}

TEST_F(transfers, ACablePulledMidTransferLeavesTheTransferToTheDriver) {
  guest_buffer buffer(4096, 0xEE), next(512, 0xEE);
  driver_->receive(EP_OUT, buffer.data(), 4096);
  std::vector<uint8_t> data = pattern(1024, 2);
  ASSERT_TRUE(host_->out_begin(0x02, 4096));
  size_t room = 0;
  std::memcpy(host_->out_buffer(&room), data.data(), data.size());
  host_->out_commit(data.size());
  ASSERT_TRUE(pump([&] { return host_->out_sent() == 1024; }));
  host_->unplug();
  EXPECT_EQ(host_->out_status(), usb_transfer_status::gone);
  driver_->process_events();
  EXPECT_EQ(driver_->count_device(DEVT_DISCONNECT), 1u);
  // The hardware does not end transfers by itself: the TRB is still the controller's.
  EXPECT_TRUE(controller_->transfer_active(EP_OUT));
  EXPECT_EQ(driver_->trb_word(EP_OUT, 0, 3) & 1, 1u);
  EXPECT_TRUE(driver_->completions.empty());

  // Plugged in again: enumerated again; configuring the endpoint afresh forgets the old
  // transfer, and a new one takes the next host transfer.
  host_->out_reset();
  host_->plug();
  ASSERT_TRUE(pump([&] { return host_->current() == usb_host::state::configured; }));
  EXPECT_EQ(driver_->count_device(DEVT_RESET), 2u);
  EXPECT_FALSE(controller_->transfer_active(EP_OUT));
  EXPECT_EQ((driver_->receive(EP_OUT, next.data(), 512) >> 12) & 0xF, 0u);
  std::vector<uint8_t> command = {'g', 'e', 't', 'v', 'a', 'r'};
  host_sends(command);
  ASSERT_TRUE(out_over());
  ASSERT_TRUE(pump([&] { return driver_->completions.size() == 1; }));
  EXPECT_EQ(driver_->completions[0].remaining, 512u - 6u);
  EXPECT_EQ(std::memcmp(next.data(), "getvar", 6), 0);
}

TEST_F(transfers, EventsWaitWhileTheEventBufferIsFull) {
  // A fresh enumeration into an event buffer of two events: the controller holds back what
  // does not fit and answers the bus with NAKs meanwhile; nothing is lost or reordered.
  host_->unplug();
  driver_->process_events();
  driver_->events.clear();
  driver_->init(true, 8);
  driver_->connect();
  host_->plug();
  uint32_t most = 0;
  size_t held = 0;
  for (int round = 0; round < 5000 && host_->current() != usb_host::state::configured; ++round) {
    host_->tick();
    most = std::max(most, driver_->read(GEVNTCOUNT) & 0xFFFF);
    held = std::max(held, controller_->events_waiting());
    driver_->process_events();
  }
  ASSERT_EQ(host_->current(), usb_host::state::configured) << host_->failure();
  EXPECT_EQ(most, 8u);
  EXPECT_GT(held, 0u);
  EXPECT_EQ(driver_->count_device(DEVT_RESET), 1u);
  EXPECT_EQ(driver_->count_device(DEVT_CONNECT_DONE), 1u);
  EXPECT_EQ(driver_->events[0], 0x101u);
  EXPECT_EQ(driver_->events[1], 0x201u);
  EXPECT_EQ(driver_->setups.size(), 2u * 14u);  // this enumeration's requests, all seen
  EXPECT_EQ(controller_->events_waiting(), 0u);
}

}  // namespace
}  // namespace usb_test
