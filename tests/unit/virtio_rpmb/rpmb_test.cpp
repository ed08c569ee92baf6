// The RPMB through the layer's driver and the machine's device, on temporary files: key
// programming, the write counter, authenticated writes and reads, persistence, and the
// refusal of malformed sequence buffers.
#include <fcntl.h>
#include <unistd.h>

#include <functional>

#include "libvantorel/storage.h"
#include "machine/config.h"
#include "rpmb_env.h"

namespace rpmb_test {
namespace {

// Runs RPMB requests end to end: frames built here go through the pass-through interface, the
// driver's ring and the machine's device into a file, and the answers are checked against a MAC
// computed in the test. The fixture's request helpers all go through exchange(), which packs the
// frames into one sequence buffer, sends it and cuts the response out of its tail. The backing
// file outlives the environment, so a test can restart it and meet the same key, counter and
// blocks. A key must be programmed before other requests succeed, and a write must carry the
// device's current counter.
constexpr uint16_t RESP_KEY = 0x0100;
constexpr uint16_t RESP_COUNTER = 0x0200;
constexpr uint16_t RESP_WRITE = 0x0300;
constexpr uint16_t RESP_READ = 0x0400;

// The bytes run from 0xA0 to 0xBF without a repeat, so a shifted or cut copy of the key cannot
// pass for the right one.
key_bytes test_key() {
  key_bytes k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(0xA0 + i);
  return k;
}

// Sixteen consecutive values from seed * 7, cut to a byte: seed 200 gives 1400, which starts the
// nonce at 0x78. Neighbouring seeds differ by 7 in each position.
std::array<uint8_t, 16> nonce(uint8_t seed) {
  std::array<uint8_t, 16> n;
  for (size_t i = 0; i < n.size(); ++i) n[i] = uint8_t(seed * 7 + i);
  return n;
}

// Two different seeds give blocks that differ in every byte, since the seed is XORed over the same
// i * 3 sequence. One block can therefore not be taken for another, even in part.
std::array<uint8_t, 256> block_data(uint8_t seed) {
  std::array<uint8_t, 256> d;
  for (size_t i = 0; i < d.size(); ++i) d[i] = uint8_t(seed ^ (i * 3));
  return d;
}

// Each test starts with a disk, an RPMB and a running driver. A fatal failure in SetUp keeps the
// test body from running, but one in a later start() call returns from start() alone.
class rpmb_test : public testing::Test {
 protected:
  void SetUp() override { start(); }
  void TearDown() override { env_.reset(); }
  void start(bool with_rpmb = true) {
    // The old environment must be gone before the next one is built on the same files. Assigning
    // directly would construct the new driver and devices while the old ones still existed.
    env_.reset();
    env_ = std::make_unique<rpmb_env>(dir_.file("disk.img"), rpmb_path_, with_rpmb);
    ASSERT_EQ(env_->status(), EFI_SUCCESS);
  }

  // One exchange: the request frames (flags), optionally a result-read request, and n
  // response frames back.
  std::vector<frame> exchange(const std::vector<frame>& req, uint32_t flags, bool result_read,
                              size_t n, EFI_STATUS expect = EFI_SUCCESS) {
    // A write becomes three commands: flags 3 with the signed frame, flags 1 with the result-read
    // request, flags 0 with room for the answer. That buffer is 8 + 16 * 4 + 3 * 512 = 1608 bytes,
    // and the answer is its last 512. Counter and data reads skip the middle command.
    std::vector<command> commands = {{flags, req}};
    if (result_read) commands.push_back({1, {request(0x0005)}});
    // These zero frames reserve the space the device fills; their number is how many frames are
    // asked for.
    commands.push_back({0, std::vector<frame>(n)});
    std::vector<uint8_t> buffer = sequence(commands);
    // EXPECT and not ASSERT, because a function that returns a value cannot use ASSERT. After a
    // failure the caller still gets n frames, holding whatever is in the buffer.
    EXPECT_EQ(env_->send(&buffer), expect);
    return response_frames(buffer, n);
  }

  frame program_key(const key_bytes& key) {
    frame f = request(0x0001);
    // The key travels in the MAC field, bytes 196 to 227, and the frame is not signed: there is no
    // shared key yet to sign it with.
    std::memcpy(&f[196], key.data(), 32);
    return exchange({f}, 3, true, 1)[0];
  }

  frame read_counter(const std::array<uint8_t, 16>& n) {
    frame f = request(0x0002);
    // The nonce fills bytes 484 to 499. The request carries no MAC; the answer's MAC covers the
    // echoed nonce and so ties the answer to this request.
    std::memcpy(&f[484], n.data(), 16);
    return exchange({f}, 1, false, 1)[0];
  }

  frame write_block(const key_bytes& key, uint32_t counter, uint16_t address,
                    const std::array<uint8_t, 256>& data) {
    std::vector<frame> req = {request(0x0003)};
    put_be32(&req[0][500], counter);
    put_be16(&req[0][504], address);
    put_be16(&req[0][506], 1);
    std::memcpy(&req[0][228], data.data(), 256);
    // Signing comes last because the MAC covers bytes 228 to 511: data, nonce, counter, address,
    // block count, result and type. A field changed afterwards would make the device refuse the
    // write.
    sign(key, &req);
    return exchange(req, 3, true, 1)[0];
  }

  // The request frame does not say how many blocks are wanted; the count is given by the number of
  // response frames in the last command.
  std::vector<frame> read_blocks(const std::array<uint8_t, 16>& n, uint16_t address, size_t count) {
    frame f = request(0x0004);
    std::memcpy(&f[484], n.data(), 16);
    put_be16(&f[504], address);
    return exchange({f}, 1, false, count);
  }

  // This check is a counter-read exchange of its own, so it also counts towards an active fault on
  // counter reads. The MAC comparison proves which key the device holds, as well as the value.
  void expect_counter(const key_bytes& key, uint32_t value) {
    frame r = read_counter(nonce(9));
    EXPECT_EQ(type_of(r), RESP_COUNTER);
    EXPECT_EQ(result_of(r), 0);
    EXPECT_EQ(counter_of(r), value);
    EXPECT_EQ(mac_of(r), expected_mac(key, {r}));
  }

  temp_dir dir_;
  // Declared after dir_, which its initialiser uses, and before env_, so the environment is
  // destroyed before the directory.
  std::string rpmb_path_ = dir_.file("rpmb.bin");
  std::unique_ptr<rpmb_env> env_;
};

TEST_F(rpmb_test, pass_through_interface_on_its_own_handle) {
  EFI_HANDLE handle = nullptr;
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL* p = env_->pass_thru(&handle);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(handle, tessaro::virtio_rpmb_handle());
  EXPECT_NE(handle, tessaro::virtual_media_handle());
  // Only the pass-through operation is filled.
  EXPECT_EQ(p->Mode, nullptr);
  EXPECT_NE(p->PassThru, nullptr);
  EXPECT_EQ(p->GetNextTargetLun, nullptr);
  EXPECT_EQ(p->BuildDevicePath, nullptr);
  EXPECT_EQ(p->GetTargetLun, nullptr);
  EXPECT_EQ(p->ResetChannel, nullptr);
  EXPECT_EQ(p->ResetTargetLun, nullptr);
  EXPECT_EQ(p->GetNextTarget, nullptr);
  // The handle carries nothing else: no device path, no Block I/O.
  EFI_GUID path_guid = EFI_DEVICE_PATH_PROTOCOL_GUID;
  EFI_GUID block_guid = EFI_BLOCK_IO_PROTOCOL_GUID;
  void* other = nullptr;
  EXPECT_EQ(env_->st()->BootServices->HandleProtocol(handle, &path_guid, &other), EFI_NOT_FOUND);
  EXPECT_EQ(env_->st()->BootServices->HandleProtocol(handle, &block_guid, &other), EFI_NOT_FOUND);
  ASSERT_NE(tessaro::virtio_rpmb_device(), nullptr);
  // Stored low byte first, the value is 52 50 4D 42 in memory, which spells the name in reading
  // order.
  EXPECT_EQ(tessaro::virtio_rpmb_device()->signature, 0x424D5052u);  // "RPMB"
}

TEST_F(rpmb_test, boot_storage_discovery_ignores_the_rpmb_handle) {
  InitializeLib(nullptr, env_->st());
  storage_exit();
  ASSERT_EQ(storage_find_boot_device(STORAGE_ANY), EFI_SUCCESS);
  storage_type type = STORAGE_ANY;
  ASSERT_EQ(storage_boot_type(&type), EFI_SUCCESS);
  // The disk's handle and the RPMB's are both present during the search, so this type shows that
  // the disk was the one chosen.
  EXPECT_EQ(type, STORAGE_VIRTUAL);
  storage_exit();
}

TEST_F(rpmb_test, without_the_device_no_interface_and_no_message) {
  // Capturing begins before start() because a message would be printed while the driver starts.
  // SetUp has already run one environment with the RPMB; start(false) replaces it.
  console_capture console;
  start(false);
  EXPECT_EQ(tessaro::virtio_rpmb_device(), nullptr);
  EXPECT_EQ(tessaro::virtio_rpmb_handle(), nullptr);
  EXPECT_EQ(env_->pass_thru(), nullptr);
  EXPECT_EQ(console.text().find("Rpmb"), std::string::npos) << console.text();
}

TEST_F(rpmb_test, key_is_programmed_once) {
  key_bytes key = test_key();
  // A blank RPMB answers every authenticated request with result 7.
  frame blank = read_counter(nonce(1));
  EXPECT_EQ(type_of(blank), RESP_COUNTER);
  EXPECT_EQ(result_of(blank), 7);

  frame first = program_key(key);
  EXPECT_EQ(type_of(first), RESP_KEY);
  EXPECT_EQ(result_of(first), 0);
  expect_counter(key, 0);

  // The second attempt uses a different key, so the MAC check at the end can tell which of the two
  // the device kept.
  key_bytes other = key;
  other[0] ^= 0xFF;
  frame second = program_key(other);
  EXPECT_EQ(type_of(second), RESP_KEY);
  EXPECT_EQ(result_of(second), 1);  // general failure
  expect_counter(key, 0);           // the first key stays
}

TEST_F(rpmb_test, counter_read_echoes_the_nonce_under_a_valid_mac) {
  key_bytes key = test_key();
  ASSERT_EQ(result_of(program_key(key)), 0);
  for (uint8_t seed : {1, 2, 200}) {
    frame r = read_counter(nonce(seed));
    EXPECT_EQ(type_of(r), RESP_COUNTER);
    EXPECT_EQ(result_of(r), 0);
    EXPECT_EQ(0, std::memcmp(&r[484], nonce(seed).data(), 16));
    EXPECT_EQ(mac_of(r), expected_mac(key, {r}));
    key_bytes wrong = key;
    // One flipped bit in the last key byte must change the MAC; this shows that the comparison
    // above really depends on the key to its end.
    wrong[31] ^= 1;
    EXPECT_NE(mac_of(r), expected_mac(wrong, {r}));
  }
}

TEST_F(rpmb_test, authenticated_write_moves_the_counter_and_reads_back) {
  key_bytes key = test_key();
  ASSERT_EQ(result_of(program_key(key)), 0);
  for (uint32_t k = 0; k < 3; ++k) {
    // Each write gives the counter as it stands and the answer shows it one higher: k = 0 sends 0
    // to address 100 and gets 1 back, k = 2 sends 2 to address 102 and gets 3.
    frame r = write_block(key, k, uint16_t(100 + k), block_data(uint8_t(k + 1)));
    EXPECT_EQ(type_of(r), RESP_WRITE);
    EXPECT_EQ(result_of(r), 0);
    EXPECT_EQ(counter_of(r), k + 1);
    EXPECT_EQ(address_of(r), 100 + k);
    EXPECT_EQ(mac_of(r), expected_mac(key, {r}));
  }
  expect_counter(key, 3);

  // A read of 3 blocks: 2 commands, the 3 response frames land in the caller's buffer.
  std::vector<frame> back = read_blocks(nonce(4), 100, 3);
  ASSERT_EQ(back.size(), 3u);
  for (size_t i = 0; i < back.size(); ++i) {
    EXPECT_EQ(type_of(back[i]), RESP_READ);
    EXPECT_EQ(result_of(back[i]), 0);
    EXPECT_EQ(0, std::memcmp(&back[i][228], block_data(uint8_t(i + 1)).data(), 256))
        << "block " << i;
  }
  // For a read of several blocks, the nonce and MAC are checked in the last frame. That MAC runs
  // over all three frames in order, 3 * 284 = 852 bytes, so a swapped or altered earlier block
  // would break it.
  EXPECT_EQ(0, std::memcmp(&back[2][484], nonce(4).data(), 16));
  EXPECT_EQ(mac_of(back[2]), expected_mac(key, back));

  // The file holds the block where the format puts it.
  std::vector<uint8_t> raw = virtio_test::read_file(rpmb_path_, 4096 + 101 * 256, 256);
  EXPECT_EQ(0, std::memcmp(raw.data(), block_data(2).data(), 256));
}

// Each row spoils one property of an otherwise correct write to a device whose counter is 2.
struct refused_write_case {
  const char* name;
  int mac_flip;        // byte of the MAC to flip, or -1
  int counter_offset;  // added to the device's counter
  uint16_t address;
  uint16_t expected_result;
};

TEST_F(rpmb_test, refused_writes_change_nothing) {
  key_bytes key = test_key();
  ASSERT_EQ(result_of(program_key(key)), 0);
  ASSERT_EQ(result_of(write_block(key, 0, 7, block_data(0x11))), 0);
  // A second write to the same block leaves the counter at 2 and 0x22 as the current data, so
  // falling back to the older 0x11 would also be noticed.
  ASSERT_EQ(result_of(write_block(key, 1, 7, block_data(0x22))), 0);

  const refused_write_case cases[] = {
      {"wrong MAC", 5, 0, 7, 2},
      {"stale counter", -1, -1, 7, 3},
      {"counter ahead", -1, +1, 7, 3},
      {"address past the end", -1, 0, 16384, 4},
  };
  for (const refused_write_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<frame> req = {request(0x0003)};
    // An offset of -1 sends 1, a counter already used, and +1 sends 3, which the device has not
    // reached.
    put_be32(&req[0][500], uint32_t(2 + c.counter_offset));
    put_be16(&req[0][504], c.address);
    put_be16(&req[0][506], 1);
    std::memcpy(&req[0][228], block_data(0x33).data(), 256);
    sign(key, &req);
    // The flip comes after signing. In the other rows the MAC is valid, so the refusal must come
    // from the counter or address check itself.
    if (c.mac_flip >= 0) req[0][196 + c.mac_flip] ^= 0x40;
    frame r = exchange(req, 3, true, 1)[0];
    EXPECT_EQ(type_of(r), RESP_WRITE);
    EXPECT_EQ(result_of(r), c.expected_result);
    // A refusal still reports the unchanged counter and carries a valid MAC, so the caller can
    // trust the reason it is given.
    EXPECT_EQ(counter_of(r), 2u);
    EXPECT_EQ(mac_of(r), expected_mac(key, {r}));
    expect_counter(key, 2);
    std::vector<frame> back = read_blocks(nonce(5), 7, 1);
    EXPECT_EQ(0, std::memcmp(&back[0][228], block_data(0x22).data(), 256));
  }
}

TEST_F(rpmb_test, reads_past_the_end_give_an_address_failure) {
  key_bytes key = test_key();
  ASSERT_EQ(result_of(program_key(key)), 0);
  // Block 16383 exists and the one after it does not, so the range fails although its start is
  // valid. Both response frames still come back: the result is read from the first and the nonce
  // from the last.
  std::vector<frame> back = read_blocks(nonce(6), 16383, 2);
  EXPECT_EQ(type_of(back[0]), RESP_READ);
  EXPECT_EQ(result_of(back[0]), 4);
  EXPECT_EQ(0, std::memcmp(&back[1][484], nonce(6).data(), 16));
}

TEST_F(rpmb_test, key_counter_and_blocks_persist_across_a_new_device) {
  key_bytes key = test_key();
  ASSERT_EQ(result_of(program_key(key)), 0);
  ASSERT_EQ(result_of(write_block(key, 0, 42, block_data(0x5A))), 0);
  start();  // the driver and both devices anew, the RPMB from the same file
  expect_counter(key, 1);
  EXPECT_EQ(result_of(program_key(key)), 1);  // still programmed
  std::vector<frame> back = read_blocks(nonce(7), 42, 1);
  EXPECT_EQ(result_of(back[0]), 0);
  EXPECT_EQ(0, std::memcmp(&back[0][228], block_data(0x5A).data(), 256));
  EXPECT_EQ(mac_of(back[0]), expected_mac(key, back));

  struct stat st {};
  ASSERT_EQ(::stat(rpmb_path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The file has its full size after a single write: the 4096-byte header plus 16384 * 256 bytes,
  // 4198400 in all.
  EXPECT_EQ(uint64_t(st.st_size), 4096u + (4u << 20));
}

TEST_F(rpmb_test, an_expired_counter_refuses_writes) {
  key_bytes key = test_key();
  ASSERT_EQ(result_of(program_key(key)), 0);
  // The device is released before its file is patched, so the next start() has to load the counter
  // from the file.
  env_.reset();
  int fd = ::open(rpmb_path_.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  uint32_t last = 0xFFFFFFFFu;
  // The counter is the four bytes at offset 16 of the header. With all bits set the value is the
  // same in either byte order.
  ASSERT_EQ(::pwrite(fd, &last, 4, 16), 4);
  ::close(fd);
  start();
  expect_counter(key, 0xFFFFFFFFu);
  frame r = write_block(key, 0xFFFFFFFFu, 1, block_data(1));
  // In the JEDEC result coding, bit 0x80 says that the write counter has expired and 5 is a write
  // failure. The counter must not wrap to 0, since old signed writes would then become valid
  // again.
  EXPECT_EQ(result_of(r), 0x0085);
  expect_counter(key, 0xFFFFFFFFu);
}

// The machine's injected RPMB faults (--fault): the exchange they meet is not carried out
// and its answer is spoilt in the one field they name, the rest (MAC included) being what
// the device would have sent; the exchanges after it are served as usual.
struct rpmb_fault_case {
  const char* fault;
  uint16_t exchange;  // the request type of the exchange that meets it
  uint16_t result;    // of the spoilt answer
  int counter_step;   // its counter against the device's (write: the counter given)
  bool mac_valid;
  bool nonce_echoed;  // counter and read answers
};

// GoogleTest finds this by argument-dependent lookup and names a failing case by its fault string
// instead of dumping the struct's bytes.
void PrintTo(const rpmb_fault_case& c, std::ostream* os) { *os << c.fault; }

// Adds fault injection to the fixture. The faults live in the machine-wide config, so the saved
// one is put back in TearDown, before the environment goes, and later tests run without them.
class rpmb_faults : public rpmb_test, public testing::WithParamInterface<rpmb_fault_case> {
 protected:
  void TearDown() override {
    machine::set_config(saved_);
    rpmb_test::TearDown();
  }
  void use_faults(const std::string& list) {
    // Starting from the saved config means that a new list replaces the faults of an earlier call
    // and does not add to them.
    machine::config c = saved_;
    std::string error;
    ASSERT_TRUE(machine::parse_faults(list, &c.faults, &error)) << error;
    machine::set_config(c);
    machine::faults_start();
  }
  machine::config saved_ = machine::current_config();
};

TEST_P(rpmb_faults, spoil_one_answer_and_carry_nothing_out) {
  const rpmb_fault_case& c = GetParam();
  key_bytes key = test_key();
  ASSERT_EQ(result_of(program_key(key)), 0);
  ASSERT_EQ(result_of(write_block(key, 0, 9, block_data(0x11))), 0);
  // Faults are set after the key and the first block are in place. The @1 in a case therefore
  // means the first matching exchange from here on, although a block has been written before.
  use_faults(c.fault);

  testing::internal::CaptureStderr();
  std::vector<frame> answer;
  std::array<uint8_t, 16> sent = nonce(3);
  switch (c.exchange) {
    case 0x0002:
      answer = {read_counter(sent)};
      break;
    case 0x0003:
      answer = {write_block(key, 1, 9, block_data(0x22))};
      break;
    case 0x0004:
      answer = read_blocks(sent, 9, 1);
      break;
    default:
      FAIL() << "no exchange " << c.exchange;
  }
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(std::string("vantorel-vm: fault: ") + c.fault), std::string::npos) << err;

  const frame& last = answer.back();
  // An answer's type is the request's type moved up one byte: 0x0003 is answered by 0x0300.
  EXPECT_EQ(type_of(last), c.exchange << 8);
  EXPECT_EQ(result_of(last), c.result);
  // The set-up write left the counter at 1. A stale counter read thus shows 0, and a write that
  // pretends to have worked shows 2 while the device stays at 1. Read answers are not checked for
  // a counter.
  if (c.exchange != 0x0004) EXPECT_EQ(counter_of(last), uint32_t(1 + c.counter_step));
  // Both directions are checked: a bad-mac fault must break the MAC, and the other faults must
  // leave it valid over the spoilt field, so that the receiver has to look at the field itself.
  EXPECT_EQ(mac_of(last) == expected_mac(key, answer), c.mac_valid);
  if (c.exchange != 0x0003)
    EXPECT_EQ(std::memcmp(&last[484], sent.data(), 16) == 0, c.nonce_echoed);
  // A read whose spoilt field is not the result still brings the stored block.
  if (c.exchange == 0x0004 && c.result == 0)
    EXPECT_EQ(0, std::memcmp(&last[228], block_data(0x11).data(), 256));

  // Nothing was written, and the next exchanges are served as usual.
  expect_counter(key, 1);
  std::vector<frame> back = read_blocks(nonce(4), 9, 1);
  EXPECT_EQ(result_of(back[0]), 0);
  EXPECT_EQ(0, std::memcmp(&back[0][228], block_data(0x11).data(), 256));
  // Sending counter 1 again works because the faulted write did not use it up.
  EXPECT_EQ(result_of(write_block(key, 1, 9, block_data(0x33))), 0);
  expect_counter(key, 2);
}

// In a fault string the word after the colon picks the kind of exchange, @1 its occurrence, and =N
// the result code to put into the answer. The nonce column of the write rows is not looked at, as
// write answers are not checked for one.
INSTANTIATE_TEST_SUITE_P(
    device, rpmb_faults,
    testing::Values(rpmb_fault_case{"rpmb-bad-mac:counter@1", 0x0002, 0, 0, false, true},
                    rpmb_fault_case{"rpmb-stale-counter:counter@1", 0x0002, 0, -1, true, true},
                    rpmb_fault_case{"rpmb-bad-nonce:counter@1", 0x0002, 0, 0, true, false},
                    rpmb_fault_case{"rpmb-result:counter@1=1", 0x0002, 1, 0, true, true},
                    rpmb_fault_case{"rpmb-bad-mac:read@1", 0x0004, 0, 0, false, true},
                    rpmb_fault_case{"rpmb-bad-nonce@1", 0x0004, 0, 0, true, false},
                    rpmb_fault_case{"rpmb-result:read@1=6", 0x0004, 6, 0, true, true},
                    // A write that is not carried out answers as if it had been.
                    rpmb_fault_case{"rpmb-bad-mac:write@1", 0x0003, 0, +1, false, false},
                    rpmb_fault_case{"rpmb-stale-counter:write@1", 0x0003, 0, 0, true, false},
                    rpmb_fault_case{"rpmb-result:write@1=5", 0x0003, 5, +1, true, false}));

// A plain TEST_F on the parameterised fixture: it uses use_faults() and the restoring TearDown,
// but must not call GetParam().
TEST_F(rpmb_faults, count_only_their_own_exchanges) {
  key_bytes key = test_key();
  use_faults("rpmb-result:key@1=5,rpmb-bad-mac@2");
  testing::internal::CaptureStderr();
  EXPECT_EQ(result_of(program_key(key)), 5);
  // This unauthenticated answer is also the first exchange that bad-mac counts, so the counting
  // does not depend on a successful result.
  EXPECT_EQ(result_of(read_counter(nonce(1))), 7);  // the key was not programmed
  EXPECT_EQ(result_of(program_key(key)), 0);        // key programming: not bad-mac's to count
  frame second = read_counter(nonce(2));            // bad-mac's second exchange
  EXPECT_EQ(result_of(second), 0);
  EXPECT_NE(mac_of(second), expected_mac(key, {second}));
  frame third = read_counter(nonce(3));  // each fault fires once
  EXPECT_EQ(mac_of(third), expected_mac(key, {third}));
  testing::internal::GetCapturedStderr();
}

struct malformed_case {
  const char* name;
  std::function<void(std::vector<uint8_t>*)> spoil;
};

TEST_F(rpmb_test, malformed_sequence_buffers_are_refused_loudly) {
  // Offsets in the buffer used below: command count at 0, first command's flags at 8 and frame
  // count at 12, second command's flags at 24 and frame count at 28.
  auto put64 = [](std::vector<uint8_t>* b, size_t at, uint64_t v) {
    std::memcpy(&(*b)[at], &v, 8);
  };
  auto put32 = [](std::vector<uint8_t>* b, size_t at, uint32_t v) {
    std::memcpy(&(*b)[at], &v, 4);
  };
  const malformed_case cases[] = {
      {"no command", [&](std::vector<uint8_t>* b) { put64(b, 0, 0); }},
      {"five commands", [&](std::vector<uint8_t>* b) { put64(b, 0, 5); }},
      {"huge command count", [&](std::vector<uint8_t>* b) { put64(b, 0, 1ull << 60); }},
      {"frames past the end", [&](std::vector<uint8_t>* b) { put32(b, 12, 2); }},
      {"frame count overflowing", [&](std::vector<uint8_t>* b) { put32(b, 28, 0xFFFFFFFFu); }},
      {"unknown flags", [&](std::vector<uint8_t>* b) { put32(b, 8, 2); }},
      {"first command takes frames back", [&](std::vector<uint8_t>* b) { put32(b, 8, 0); }},
      {"last command sends frames", [&](std::vector<uint8_t>* b) { put32(b, 24, 1); }},
      {"cut short", [&](std::vector<uint8_t>* b) { b->resize(b->size() - 1); }},
      {"shorter than the count", [&](std::vector<uint8_t>* b) { b->resize(7); }},
  };
  uint64_t requests = env_->rpmb()->device().requests();
  for (const malformed_case& c : cases) {
    SCOPED_TRACE(c.name);
    // A good counter read of 8 + 16 * 3 + 2 * 512 = 1080 bytes, built afresh so that each case
    // carries one defect.
    std::vector<uint8_t> buffer = sequence({{1, {request(0x0002)}}, {0, {frame{}}}});
    c.spoil(&buffer);
    // Copied after the defect is put in: a refused buffer must come back exactly as it was sent.
    std::vector<uint8_t> before = buffer;
    console_capture console;
    EXPECT_EQ(env_->send(&buffer), EFI_INVALID_PARAMETER);
    EXPECT_NE(console.text().find("tessaro: VirtioRpmb: "), std::string::npos) << console.text();
    EXPECT_EQ(buffer, before);
  }
  EXPECT_EQ(env_->rpmb()->device().requests(), requests);  // the device saw none of them
  // The device still serves a good request.
  EXPECT_EQ(result_of(read_counter(nonce(3))), 7);
}

TEST_F(rpmb_test, pass_through_argument_rules) {
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL* p = env_->pass_thru();
  ASSERT_NE(p, nullptr);
  uint64_t requests = env_->rpmb()->device().requests();
  std::vector<uint8_t> buffer = sequence({{1, {request(0x0002)}}, {0, {frame{}}}});
  EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET packet{};
  packet.InDataBuffer = buffer.data();
  packet.InTransferLength = 0;
  EXPECT_EQ(p->PassThru(p, nullptr, 0, &packet, nullptr), EFI_SUCCESS);  // nothing to do
  // One byte more than 4 MiB, while the packet still points at the small buffer: the length must
  // be refused before anything is read up to it.
  packet.InTransferLength = (4u << 20) + 1;
  EXPECT_EQ(p->PassThru(p, nullptr, 0, &packet, nullptr), EFI_INVALID_PARAMETER);
  packet.InDataBuffer = nullptr;
  packet.InTransferLength = uint32_t(buffer.size());
  EXPECT_EQ(p->PassThru(p, nullptr, 0, &packet, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(p->PassThru(p, nullptr, 0, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(env_->rpmb()->device().requests(), requests);
}

TEST_F(rpmb_test, pass_through_without_the_device_is_refused) {
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL* p = env_->pass_thru();
  ASSERT_NE(p, nullptr);
  // The interface is removed with the driver, so p must not be used after the reset. The copy
  // keeps the function pointer, and the call then has to notice by itself that there is no device.
  EFI_EXT_SCSI_PASS_THRU_PROTOCOL copy = *p;
  env_.reset();  // the driver stops: interface removed, device released
  ASSERT_EQ(tessaro::virtio_rpmb_device(), nullptr);
  std::vector<uint8_t> buffer = sequence({{1, {request(0x0002)}}, {0, {frame{}}}});
  EFI_EXT_SCSI_PASS_THRU_SCSI_REQUEST_PACKET packet{};
  packet.InDataBuffer = buffer.data();
  packet.InTransferLength = uint32_t(buffer.size());
  EXPECT_EQ(copy.PassThru(&copy, nullptr, 0, &packet, nullptr), EFI_INVALID_PARAMETER);
}

// A chain built directly on the driver's ring with a command code the device does not
// know: the device refuses it in the header's result and stays usable.
TEST_F(rpmb_test, device_refuses_an_unknown_command_code) {
  tessaro::virtio_rpmb_dev* dev = tessaro::virtio_rpmb_device();
  ASSERT_NE(dev, nullptr);
  std::vector<uint8_t> buffer = sequence({{1, {request(0x0002)}}, {0, {frame{}}}});
  alignas(8) uint8_t header[12] = {};
  uint32_t code = 0x12345678;
  std::memcpy(header, &code, 4);
  // 72 bytes are the count plus four entries of 16 bytes, a fixed size whatever number of commands
  // is used.
  std::vector<uint8_t> table(buffer.begin(), buffer.begin() + 72);
  uint64_t first = reinterpret_cast<uintptr_t>(&buffer[40]);
  uint64_t second = first + FRAME;
  // The second half of an entry holds its frame address: entry 0 starts at 8, so its address is at
  // 16, and entry 1 starts at 24, so its address is at 32.
  std::memcpy(&table[16], &first, 8);
  std::memcpy(&table[32], &second, 8);
  // The chain runs header, table, request frame, response frame. The last descriptor ends it by
  // having no NEXT flag, and its WRITE flag lets the device fill that frame.
  UINT16 head = tessaro::VirtioPrepare(&dev->ring);
  tessaro::VirtioAppendDesc(&dev->ring, reinterpret_cast<uintptr_t>(header), 12,
                            tessaro::VRING_DESC_F_NEXT);
  tessaro::VirtioAppendDesc(&dev->ring, reinterpret_cast<uintptr_t>(table.data()), 72,
                            tessaro::VRING_DESC_F_NEXT);
  tessaro::VirtioAppendDesc(&dev->ring, first, FRAME, tessaro::VRING_DESC_F_NEXT);
  tessaro::VirtioAppendDesc(&dev->ring, second, FRAME, tessaro::VRING_DESC_F_WRITE);
  testing::internal::CaptureStderr();
  // Success here means that the device gave the chain back, not that it accepted the command; the
  // refusal is in the header.
  EXPECT_EQ(tessaro::VirtioFlush(dev->transport, 0, &dev->ring, head, nullptr), EFI_SUCCESS);
  std::string err = testing::internal::GetCapturedStderr();
  uint32_t result = 0;
  // The header was zeroed beforehand, so a non-zero value at offset 4 can only have come from the
  // device.
  std::memcpy(&result, header + 4, 4);
  EXPECT_NE(result, 0u);
  EXPECT_NE(err.find("vantorel-vm: virtio-rpmb: malformed sequence refused"), std::string::npos)
      << err;
  ASSERT_EQ(env_->rpmb()->device().refused().size(), 1u);
  EXPECT_FALSE(env_->rpmb()->device().needs_reset());
  // An ordinary exchange on the same ring still completes; result 7 is the normal answer while no
  // key is programmed.
  EXPECT_EQ(result_of(read_counter(nonce(2))), 7);
}

}  // namespace
}  // namespace rpmb_test
