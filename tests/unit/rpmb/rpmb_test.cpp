// Secure storage over the software RPMB: frames and MAC, key selection, the response
// checks, the record layout on physical RPMB (virtio, eMMC, UFS) and on "teedata", the
// block limit, wiping, and the lock state kept across a restart.
#include "unit/rpmb/rpmb_model.h"
#include "unit/storage/storage_env.h"

#include "avb/lib/avb_sysdeps.h"
#include "avb/lib/uefi_avb_ops.h"
#include "libvantorel/rpmb/rpmb_private.h"
#include "libvantorel/security.h"

namespace rpmb_test {
namespace {

using storage_test::disk_double;
using storage_test::path_builder;

// These macros are brace initializers, and calls such as BS->LocateHandle and del_efi_variable
// take a pointer, so each GUID needs a named object.
EFI_GUID ext_scsi_guid = EFI_EXT_SCSI_PASS_THRU_PROTOCOL_GUID;
EFI_GUID sdio_guid = EFI_SDIO_PROTOCOL_GUID;
EFI_GUID card_info_guid = EFI_CARD_INFO_PROTOCOL_GUID;
EFI_GUID global_guid = EFI_GLOBAL_VARIABLE;

std::vector<UINT8> key_of(UINT8 fill) { return std::vector<UINT8>(32, fill); }

// Answers every query with the same state, whatever the instance. Together with the secure boot
// setting it makes production() select the physical store on eMMC and UFS.
EFI_STATUS EFIAPI end_of_manufacturing(life_cycle_interface*, UINT32* state) {
  *state = LIFE_CYCLE_END_OF_MANUFACTURING;
  return EFI_SUCCESS;
}
life_cycle_interface production_life_cycle = {LIFE_CYCLE_PROTOCOL_REVISION, end_of_manufacturing};

constexpr UINT64 MIB = 1048576;

// Builds one GPT entry request. The struct starts zeroed, so a label shorter than GPT_NAME_CHARS
// stays zero-padded. The tag only has to differ between partitions of one table: it makes the
// unique GUID distinct, with tag 2 giving 0x20202020 as the first field, while the type GUID is
// shared.
gpt_part_desc desc(INT32 mib, const char16_t* label, UINT8 tag) {
  gpt_part_desc d{};
  d.length_mib = mib;
  for (size_t i = 0; label[i] && i < GPT_NAME_CHARS; i++) d.label[i] = label[i];
  d.type_guid =
      EFI_GUID{0x0FC63DAF, 0x8483, 0x4772, {0x8E, 0x79, 0x3D, 0x69, 0xD8, 0x47, 0x7D, 0xE4}};
  d.unique_guid = EFI_GUID{0x10101010u * tag, 0x2222, 0x3333, {tag, 1, 2, 3, 4, 5, 6, 7}};
  return d;
}

// Decides which device path node the disk gets and which protocols boot_from() installs, and so
// which RPMB transport the code under test can find.
enum class medium { virtual_media, emmc, ufs };

// Fixture for the store tests. The usual order in a test is boot_from(), production() if wanted,
// candidates(), secure_store_select(), then secure_store_key_setup(). Assertions then look at the
// model or the raw disk directly, so they do not depend on the read path being tested.
class secure_store : public storage_test::env_test {
 protected:
  // The store and the lock state are kept in statics that outlive a test, so both are reset before
  // the first call as well as afterwards.
  void SetUp() override {
    env_test::SetUp();
    secure_store_exit();
    security_exit();
  }
  // The module state is dropped while the base environment still exists. SecureBoot is deleted so
  // that a test that called production() does not affect the next one.
  void TearDown() override {
    secure_store_exit();
    security_exit();
    del_efi_variable(&global_guid, W("SecureBoot"));
    env_test::TearDown();
  }

  // A boot disk of the given kind with a GPT (misc, and teedata when asked), the boot
  // storage found on it, and the RPMB transport of its kind over the model.
  void boot_from(medium kind, bool with_teedata = true, bool with_rpmb = true) {
    // 16 MiB in 512-byte sectors is 32768 sectors, ample for two 1 MiB partitions and the GPT
    // itself. The ASSERT macros in this helper return from the helper only, so after a failure
    // here the test body still runs on.
    disk = new_disk("disk.img", 16 * MIB / 512);
    path_builder p;
    p.pci(0, 3).controller(0);
    if (kind == medium::virtual_media) p.msg(DP_SUBTYPE_VIRTUAL_MEDIA);
    if (kind == medium::emmc) p.msg(DP_SUBTYPE_EMMC);
    if (kind == medium::ufs) p.ufs(0);
    disk_handle = add_disk(disk, p.end());
    // The eMMC protocols go on the disk's own handle, unlike the virtio pass-through below, which
    // gets a handle of its own.
    if (kind == medium::emmc) {
      install(&disk_handle, sdio_guid, &mmc.proto);
      card = EFI_CARD_INFO_PROTOCOL{1, CARD_TYPE_MMC, 1};
      install(&disk_handle, card_info_guid, &card);
    }
    if (kind == medium::ufs) {
      // UFS logical-unit checks ask the SCSI root for the path's LUN.
      install(&disk_handle, ext_scsi_guid, &ufs.proto);
      ufs.proto.GetTargetLun = &storage_test::scsi_double::get_target_lun;
    }
    // The boot storage has to be found before the table is built, because gpt_build_table() is
    // given only a logical unit and no disk.
    ASSERT_EQ(storage_find_boot_device(STORAGE_ANY), EFI_SUCCESS);
    // The order matters: "misc" takes LBA 2048 to 4095, so "teedata" starts at 4096, and teedata()
    // finds it by name.
    std::vector<gpt_part_desc> parts = {desc(1, u"misc", 1)};
    if (with_teedata) parts.push_back(desc(1, u"teedata", 2));
    ASSERT_EQ(gpt_build_table(nullptr, 0, 2048, parts.size(), parts.data(), LU_USER), EFI_SUCCESS);
    // with_rpmb has an effect for virtual media only. The null handle asks for a new one, so the
    // device is discovered by protocol rather than through the boot disk.
    if (kind == medium::virtual_media && with_rpmb) {
      EFI_HANDLE h = nullptr;
      install(&h, ext_scsi_guid, &virtio.proto);
    }
  }

  // Call this after boot_from() and before secure_store_select(), since the choice of store
  // depends on it. Without it an eMMC boot ends up on the simulated store, as
  // simulated_records_on_teedata shows.
  void production() {
    ASSERT_EQ(set_platform_secure_boot(1), EFI_SUCCESS);
    EFI_HANDLE h = nullptr;
    install(&h, life_cycle_protocol_guid, &production_life_cycle);
  }

  // Joins the 32-byte keys into the flat list that rpmb_derived_keys_store() expects. The order is
  // significant, because a blank device is programmed with the first one.
  void candidates(const std::vector<std::vector<UINT8>>& keys) {
    std::vector<UINT8> list;
    for (const auto& k : keys) list.insert(list.end(), k.begin(), k.end());
    // An empty vector may return a null data(), and a null list is refused as a bad parameter.
    // Pointing at a dummy byte lets the empty list itself be stored with length and count 0.
    UINT8 none = 0;
    ASSERT_EQ(rpmb_derived_keys_store(list.empty() ? &none : list.data(), list.size(),
                                      UINT8(keys.size())),
              EFI_SUCCESS);
  }

  // Bytes of "teedata" (the second partition, 1 MiB after the first at LBA 2048).
  std::vector<UINT8> teedata(UINT64 offset, size_t length) {
    // The partition is located through the GPT, but the bytes come straight from the disk double,
    // so the result shows what was really written.
    gpt_part_ref ref{};
    EXPECT_EQ(gpt_lookup_partition(W("teedata"), &ref, LU_USER), EFI_SUCCESS);
    return disk->read(ref.part.starting_lba * 512 + offset, length);
  }

  // The whole log, informational lines included (log_error alone saves it).
  std::string full_log() {
    log_flush_to_var(TRUE);
    return saved_log();
  }

  // Copies bytes out of a 256-byte block of the model with no MAC or counter involved, so it works
  // even while a fault is set.
  std::vector<UINT8> model_bytes(UINT16 block, size_t at, size_t length) {
    const UINT8* b = model.block(block) + at;
    return std::vector<UINT8>(b, b + length);
  }

  // The three transport doubles below hold this object's address, so it is declared first. Tests
  // that need a blank RPMB assign a new rpmb_model to it, which replaces the contents and leaves
  // those pointers valid.
  rpmb_model model;
  pass_through_double virtio{&model};
  mmc_double mmc{&model};
  ufs_double ufs{&model};
  // Kept in the fixture because installing a protocol registers the address, which must stay valid
  // after boot_from() returns.
  EFI_CARD_INFO_PROTOCOL card{};
  disk_double* disk = nullptr;
  EFI_HANDLE disk_handle = nullptr;
};

// Expected image of a rollback record, lowest byte first: 42 becomes 2A followed by seven zero
// bytes.
std::vector<UINT8> le64(UINT64 v) {
  std::vector<UINT8> out(8);
  for (int i = 0; i < 8; i++) out[i] = UINT8(v >> (8 * i));
  return out;
}

// ---- frames and MAC ----

// Long runs take their chunk list from the pool: the layer is started.
class rpmb_frames : public storage_test::env_test {};

TEST_F(rpmb_frames, mac_covers_bytes_228_to_511_of_each_frame) {
  for (size_t n : {size_t(1), size_t(3), size_t(20)}) {
    std::vector<frame> frames(n);
    for (size_t i = 0; i < n; i++) {
      UINT8* f = reinterpret_cast<UINT8*>(&frames[i]);
      // The frame number is mixed into each byte, so frame 1 starts with 7 where frame 0 starts
      // with 0. Frames that were skipped, repeated or swapped would therefore change the MAC.
      for (size_t b = 0; b < 512; b++) f[b] = UINT8(i * 7 + b);
    }
    std::vector<UINT8> key = key_of(0x3C);
    UINT8 mac[32];
    ASSERT_EQ(rpmb_frames_mac(frames.data(), n, key.data(), mac), EFI_SUCCESS);
    EXPECT_EQ(std::vector<UINT8>(mac, mac + 32), hmac_frames(key.data(), frames.data(), n)) << n;

    // The check compares with bytes 196..227 of the last frame only.
    memcpy(frames[n - 1].key_mac, mac, 32);
    EXPECT_TRUE(rpmb_frames_mac_check(frames.data(), n, key.data()));
    frames[0].stuff[0] ^= 1;  // outside the covered bytes
    EXPECT_TRUE(rpmb_frames_mac_check(frames.data(), n, key.data()));
    frames[0].req_resp[1] ^= 1;  // the last covered byte of the first frame
    EXPECT_FALSE(rpmb_frames_mac_check(frames.data(), n, key.data()));
    // Undoes the flip so that the next check fails because of the stored MAC alone. The flipped
    // stuff byte can stay, as it is not covered.
    frames[0].req_resp[1] ^= 1;
    frames[n - 1].key_mac[31] ^= 1;
    EXPECT_FALSE(rpmb_frames_mac_check(frames.data(), n, key.data()));
    EXPECT_FALSE(rpmb_frames_mac_check(frames.data(), n, key_of(0x3D).data()));
  }
  // With no frames there is no last frame to carry a MAC. The pointer is valid, so the count of 0
  // is the only thing that can cause the refusal.
  frame one{};
  EXPECT_FALSE(rpmb_frames_mac_check(&one, 0, key_of(1).data()));
  UINT8 mac[32];
  EXPECT_EQ(rpmb_frames_mac(&one, 0, key_of(1).data(), mac), EFI_INVALID_PARAMETER);
}

TEST_F(rpmb_frames, big_endian_fields) {
  frame f{};
  // Each byte of the value is different, so a swapped order or a shifted field shows up. The
  // counter must fill bytes 500 to 503 and the type bytes 510 and 511, where 0x0200 is stored as
  // 02 00.
  bytes::put_be32(f.write_counter, 0x01020304);
  bytes::put_be16(f.req_resp, RPMB_RESPONSE_COUNTER_READ);
  const UINT8* b = reinterpret_cast<const UINT8*>(&f);
  EXPECT_EQ(b[500], 1);
  EXPECT_EQ(b[503], 4);
  EXPECT_EQ(b[510], 0x02);
  EXPECT_EQ(b[511], 0x00);
  EXPECT_EQ(bytes::be32(f.write_counter), 0x01020304u);
}

// ---- keys ----

TEST_F(secure_store, blank_device_gets_the_first_candidate_programmed) {
  boot_from(medium::virtual_media);
  // Two different keys, so that the checks below can tell that the first was taken and not merely
  // some candidate.
  candidates({key_of(0x11), key_of(0x22)});
  ASSERT_EQ(secure_store_select(), EFI_SUCCESS);
  ASSERT_EQ(secure_store_key_setup(), EFI_SUCCESS);
  EXPECT_TRUE(model.programmed);
  EXPECT_EQ(std::vector<UINT8>(model.key, model.key + 32), key_of(0x11));
  EXPECT_EQ(std::vector<UINT8>(rpmb_current_key(), rpmb_current_key() + 32), key_of(0x11));
  std::string log = full_log();
  EXPECT_NE(log.find("Init RPMB key successfully"), std::string::npos) << log;
  EXPECT_NE(log.find("key is not programmed, use the first derived key."), std::string::npos)
      << log;
  // The setup on virtual media cleared the simulated key in "teedata".
  EXPECT_EQ(teedata(0, 39), std::vector<UINT8>(39, 0));
}

TEST_F(secure_store, device_keyed_with_the_second_candidate) {
  boot_from(medium::virtual_media);
  // Programming the model directly stands for an earlier boot. Setup then has to find the matching
  // candidate by trying them, and key_programs staying 0 proves that it did not attempt to program
  // the device.
  model.program(key_of(0x22).data());
  candidates({key_of(0x11), key_of(0x22)});
  ASSERT_EQ(secure_store_select(), EFI_SUCCESS);
  ASSERT_EQ(secure_store_key_setup(), EFI_SUCCESS);
  EXPECT_EQ(model.key_programs, 0);
  EXPECT_EQ(std::vector<UINT8>(rpmb_current_key(), rpmb_current_key() + 32), key_of(0x22));
  // The key works: a state write is accepted by the device.
  EXPECT_EQ(secure_store_put_state(1), EFI_SUCCESS);
  // On virtual media the state record is in block 100: the marker byte 0xDC, then the state, where
  // 1 is unlocked and 0 is locked.
  EXPECT_EQ(model_bytes(100, 0, 2), (std::vector<UINT8>{0xDC, 1}));
}

TEST_F(secure_store, no_matching_candidate_or_none_at_all) {
  boot_from(medium::virtual_media);
  model.program(key_of(0x33).data());
  // No candidates have been stored yet, so setup fails on the missing list before any key can be
  // compared with the device.
  ASSERT_EQ(secure_store_select(), EFI_SUCCESS);
  EXPECT_EQ(secure_store_key_setup(), EFI_NOT_FOUND);
  EXPECT_NE(saved_log().find("get_rpmb_derived_key failed"), std::string::npos);

  candidates({key_of(0x11), key_of(0x22)});
  EXPECT_TRUE(EFI_ERROR(secure_store_key_setup()));
  EXPECT_NE(saved_log().find("All RPMB keys are not match!"), std::string::npos);
  // After a failed match the current key stays all zero, so neither rejected candidate is left
  // behind as if it were in use.
  EXPECT_EQ(std::vector<UINT8>(rpmb_current_key(), rpmb_current_key() + 32), key_of(0));

  // An empty list is a failure too: the loader would be left without a key.
  candidates({});
  EXPECT_EQ(secure_store_key_setup(), EFI_NOT_FOUND);
}

TEST_F(secure_store, candidate_list_checks_and_wipe) {
  std::vector<UINT8> list(11 * 32, 1);
  EXPECT_EQ(rpmb_derived_keys_store(nullptr, 32, 1), EFI_INVALID_PARAMETER);
  // 11 keys with the matching length of 352 bytes, so the count alone is at fault. The next line
  // is the reverse case: 2 keys need 64 bytes and 63 are given.
  EXPECT_EQ(rpmb_derived_keys_store(list.data(), list.size(), 11), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rpmb_derived_keys_store(list.data(), 63, 2), EFI_INVALID_PARAMETER);
  ASSERT_EQ(rpmb_derived_keys_store(list.data(), 64, 2), EFI_SUCCESS);
  UINT8* keys = nullptr;
  UINT8 count = 0;
  ASSERT_EQ(get_rpmb_derived_key(&keys, &count), EFI_SUCCESS);
  EXPECT_EQ(count, 2);
  // The current key is a separate buffer from the candidate list. Marking it shows that one
  // rpmb_keys_wipe() call clears both.
  rpmb_current_key()[0] = 9;
  rpmb_keys_wipe();
  EXPECT_EQ(get_rpmb_derived_key(&keys, &count), EFI_NOT_FOUND);
  EXPECT_EQ(rpmb_current_key()[0], 0);
}

// ---- response checks ----

struct refusal_case {
  const char* name;
  fault broken;
  UINT16 response;  // the response type that is broken
  // What set_current_state() must return while the fault is active.
  EFI_STATUS status;
};

// Takes the boot helpers from the fixture and the fault from the table, so every case runs against
// a freshly built device.
class refused_response : public secure_store, public testing::WithParamInterface<refusal_case> {};

TEST_P(refused_response, leaves_the_lock_state_alone) {
  const refusal_case& c = GetParam();
  boot_from(medium::virtual_media);
  candidates({key_of(0x44)});
  ASSERT_EQ(secure_store_select(), EFI_SUCCESS);
  ASSERT_EQ(secure_store_key_setup(), EFI_SUCCESS);
  // Starts from a recorded UNLOCKED state, so that a LOCKED write that slipped through would be
  // visible both in the cached state and in the block.
  ASSERT_EQ(set_current_state(UNLOCKED), EFI_SUCCESS);
  ASSERT_TRUE(device_is_unlocked());
  int writes = model.data_writes;

  // The fault is switched on only now, because setup and the first record need valid answers.
  // broken_type limits it to one response type, so the other exchanges of the same operation still
  // succeed.
  model.broken = c.broken;
  model.broken_type = c.response;
  EXPECT_EQ(set_current_state(LOCKED), EFI_ERROR(c.status) ? c.status : EFI_ABORTED) << c.name;
  EXPECT_TRUE(device_is_unlocked()) << "a refused write leaves the cached state";
  EXPECT_EQ(model.data_writes, writes);
  EXPECT_EQ(model_bytes(100, 0, 2), (std::vector<UINT8>{0xDC, 1}));

  // A refused read gives no state: the device counts as locked until it answers again.
  UINT8 state = 0x77;
  // Reading the state is the only operation here, so just the read faults can disturb it. The
  // value 0x77 is neither 0 nor 1 and shows that a failed read leaves the output untouched.
  if (c.response == RPMB_RESPONSE_AUTH_READ) {
    EXPECT_TRUE(EFI_ERROR(secure_store_get_state(&state)));
    EXPECT_EQ(state, 0x77);
  }
  // With the fault gone, the same device must return the old record, 1, which proves that the
  // refused write changed nothing.
  model.broken = fault::none;
  ASSERT_EQ(secure_store_get_state(&state), EFI_SUCCESS);
  EXPECT_EQ(state, 1);
}

// Covers the three exchanges of a record update, which are the counter read, the block read and
// the write. A bad MAC on the block read is the one case that reports EFI_INVALID_PARAMETER. The
// names become test names, so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    all, refused_response,
    testing::Values(
        refusal_case{"counter_bad_mac", fault::bad_mac, RPMB_RESPONSE_COUNTER_READ, EFI_ABORTED},
        refusal_case{"counter_bad_nonce", fault::bad_nonce, RPMB_RESPONSE_COUNTER_READ,
                     EFI_ABORTED},
        refusal_case{"counter_bad_type", fault::bad_type, RPMB_RESPONSE_COUNTER_READ, EFI_ABORTED},
        refusal_case{"counter_result", fault::result, RPMB_RESPONSE_COUNTER_READ, EFI_ABORTED},
        refusal_case{"read_bad_mac", fault::bad_mac, RPMB_RESPONSE_AUTH_READ,
                     EFI_INVALID_PARAMETER},
        refusal_case{"read_bad_nonce", fault::bad_nonce, RPMB_RESPONSE_AUTH_READ, EFI_ABORTED},
        refusal_case{"read_bad_type", fault::bad_type, RPMB_RESPONSE_AUTH_READ, EFI_ABORTED},
        refusal_case{"read_result", fault::result, RPMB_RESPONSE_AUTH_READ, EFI_ABORTED},
        refusal_case{"write_bad_type", fault::bad_type, RPMB_RESPONSE_AUTH_WRITE, EFI_ABORTED},
        refusal_case{"write_bad_mac", fault::bad_mac, RPMB_RESPONSE_AUTH_WRITE, EFI_ABORTED},
        refusal_case{"write_stuck_counter", fault::stuck_counter, RPMB_RESPONSE_AUTH_WRITE,
                     EFI_ABORTED},
        refusal_case{"write_result", fault::result, RPMB_RESPONSE_AUTH_WRITE, EFI_ABORTED}),
    [](const testing::TestParamInfo<refusal_case>& i) { return std::string(i.param.name); });

TEST_F(secure_store, stuck_counter_and_unexpected_type_are_reported) {
  boot_from(medium::virtual_media);
  candidates({key_of(0x44)});
  ASSERT_EQ(secure_store_select(), EFI_SUCCESS);
  ASSERT_EQ(secure_store_key_setup(), EFI_SUCCESS);
  // Nothing has been written to this device before, so its counter is still 0. With the counter
  // stuck it returns 0 again after the write, which is the number expected in the log line.
  model.broken = fault::stuck_counter;
  model.broken_type = RPMB_RESPONSE_AUTH_WRITE;
  EXPECT_EQ(secure_store_put_rollback(0, 5), EFI_ABORTED);
  EXPECT_NE(saved_log().find("RPMB write counter not incremeted returned counter is 0x00000000"),
            std::string::npos);
  // The model holds one fault at a time, so this replaces the stuck counter. The expected type
  // 0x0400 in the message is that of an authenticated read.
  model.broken = fault::bad_type;
  model.broken_type = RPMB_RESPONSE_AUTH_READ;
  UINT64 value = 0;
  EXPECT_EQ(secure_store_get_rollback(0, &value), EFI_ABORTED);
  EXPECT_NE(saved_log().find("The response is not expected, expected resp = 0x00000400"),
            std::string::npos);
}

// ---- the virtio sequence commands ----

TEST_F(secure_store, virtio_sequences_and_buffer_layout) {
  boot_from(medium::virtual_media);
  candidates({key_of(0x55)});
  ASSERT_EQ(secure_store_select(), EFI_SUCCESS);
  ASSERT_EQ(secure_store_key_setup(), EFI_SUCCESS);
  // Key programming: request (reliable), result read, one response.
  ASSERT_GE(virtio.calls.size(), 2u);
  // The last recorded call is the programming one, because setup asks the device first and
  // programs afterwards. This refers into virtio.calls, so it must not be used after the clear()
  // below.
  const sequence_call& program = virtio.calls.back();
  EXPECT_EQ(program.commands, 3u);
  EXPECT_EQ(program.flags_and_counts,
            (std::vector<std::pair<UINT32, UINT32>>{{3, 1}, {1, 1}, {0, 1}}));

  virtio.calls.clear();
  std::vector<UINT8> data(3 * 256);
  INT32 result = -1;
  ASSERT_EQ(rpmb_block_read(nullptr, 3, 100, data.data(), rpmb_current_key(), &result),
            EFI_SUCCESS);
  ASSERT_EQ(virtio.calls.size(), 1u);
  const sequence_call& read = virtio.calls[0];
  // Each pair is flags and frame count. A read sends one request frame with flag 1 and then
  // collects one response frame per block with flag 0, here 3, all in a single pass-through call.
  EXPECT_EQ(read.flags_and_counts, (std::vector<std::pair<UINT32, UINT32>>{{1, 1}, {0, 3}}));
  // Header, command table with its spare entry, then 4 frames.
  EXPECT_EQ(read.length, 8u + 16 * 3 + 4 * 512);
  EXPECT_EQ(read.buffer % 4096, 0u);

  virtio.calls.clear();
  // Storing one 8-byte index is a read-modify-write, because a 256-byte block holds 32 indexes and
  // the other 31 have to survive.
  ASSERT_EQ(secure_store_put_rollback(2, 7), EFI_SUCCESS);
  // Read the block, then the counter, then one write of three commands.
  ASSERT_EQ(virtio.calls.size(), 3u);
  EXPECT_EQ(virtio.calls[2].flags_and_counts,
            (std::vector<std::pair<UINT32, UINT32>>{{3, 1}, {1, 1}, {0, 1}}));
  // Three commands and one spare make 4 entries, and each command carries one frame: 8 + 64 + 1536
  // = 1608 bytes.
  EXPECT_EQ(virtio.calls[2].length, 8u + 16 * 4 + 3 * 512);

  // A pass-through failure is handed back.
  virtio.fail = EFI_DEVICE_ERROR;
  // The value differs from the stored 7, but the failure already hits the initial block read,
  // which is why the log names the read function.
  EXPECT_EQ(secure_store_put_rollback(2, 8), EFI_DEVICE_ERROR);
  EXPECT_NE(saved_log().find("virtual_rpmb_read_data: failed to send virtio data"),
            std::string::npos);
}

// ---- record layout ----

TEST_F(secure_store, virtual_media_records_and_block_limit) {
  boot_from(medium::virtual_media);
  candidates({key_of(0x66)});
  ASSERT_EQ(secure_store_select(), EFI_SUCCESS);
  ASSERT_EQ(secure_store_key_setup(), EFI_SUCCESS);
  UINT8 state = 0;
  // With no record and no note of one, the result is "not found", which callers can tell apart
  // from a device that fails to answer.
  EXPECT_EQ(secure_store_get_state(&state), EFI_NOT_FOUND);
  ASSERT_EQ(secure_store_put_state(0), EFI_SUCCESS);
  EXPECT_EQ(model_bytes(100, 0, 2), (std::vector<UINT8>{0xDC, 0}));
  // Rollback records start at block 101 on virtual media, with 32 of 8 bytes per block. Index 33
  // gives 33 / 32 = 1 remainder 1, so it is block 102, byte 8.
  ASSERT_EQ(secure_store_put_rollback(33, 0x1122334455667788ull), EFI_SUCCESS);
  EXPECT_EQ(model_bytes(102, 8, 8), le64(0x1122334455667788ull));
  UINT64 value = 0;
  ASSERT_EQ(secure_store_get_rollback(33, &value), EFI_SUCCESS);
  EXPECT_EQ(value, 0x1122334455667788ull);
  // Index 34 shares the block with 33 but was never written. Unlike the lock state, an unwritten
  // index is a success with value 0.
  ASSERT_EQ(secure_store_get_rollback(34, &value), EFI_SUCCESS);
  EXPECT_EQ(value, 0u);

  // The same value again: no write, the counter stays.
  UINT32 counter = model.counter;
  int writes = model.data_writes;
  ASSERT_EQ(secure_store_put_rollback(33, 0x1122334455667788ull), EFI_SUCCESS);
  EXPECT_EQ(model.counter, counter);
  EXPECT_EQ(model.data_writes, writes);

  std::vector<UINT8> block(256);
  INT32 result = 0;
  // Block 200, or 0xC8, is the first one past the limit on virtual media, and the read of 199
  // below shows that the last valid one is still accepted.
  EXPECT_EQ(rpmb_block_write(nullptr, 1, 200, block.data(), rpmb_current_key(), &result),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(result, RPMB_RES_ADDR_FAILURE);
  EXPECT_NE(
      saved_log().find("Cannot access address greater than 256KB for physical write, addr is 0xC8"),
      std::string::npos);
  // Cleared so that the address failure checked next must come from the read and not be left over
  // from the write.
  result = 0;
  EXPECT_EQ(rpmb_block_read(nullptr, 1, 200, block.data(), rpmb_current_key(), &result),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(result, RPMB_RES_ADDR_FAILURE);
  EXPECT_EQ(rpmb_block_read(nullptr, 1, 199, block.data(), rpmb_current_key(), &result),
            EFI_SUCCESS);
  // Index 3,168 would be block 200.
  EXPECT_EQ(secure_store_put_rollback(3168, 1), EFI_INVALID_PARAMETER);
}

TEST_F(secure_store, emmc_records_switch_to_the_rpmb_partition_and_back) {
  boot_from(medium::emmc);
  // Needed to get the physical store on eMMC. Otherwise the records would go to "teedata" and the
  // model would see no traffic.
  production();
  candidates({key_of(0x77)});
  ASSERT_EQ(secure_store_select(), EFI_SUCCESS);
  ASSERT_EQ(secure_store_key_setup(), EFI_SUCCESS);
  ASSERT_EQ(secure_store_put_state(1), EFI_SUCCESS);
  // eMMC uses the ordinary layout, with the state in block 2 and rollback records from block 3 on.
  // Index 33 is therefore block 3 + 1 = 4, byte 8.
  EXPECT_EQ(model_bytes(2, 0, 2), (std::vector<UINT8>{0xDC, 1}));
  ASSERT_EQ(secure_store_put_rollback(33, 42), EFI_SUCCESS);
  EXPECT_EQ(model_bytes(4, 8, 8), le64(42));

  // One counter read from the user area: EXT_CSD, SWITCH to 3, status poll, the request,
  // the response, SWITCH back to 0, status poll.
  mmc.commands.clear();
  INT32 result = -1;
  ASSERT_EQ(SECURE_STORE_PHYSICAL_OPS.read_counter(rpmb_current_key(), &result), EFI_SUCCESS);
  std::vector<std::pair<UINT16, UINT32>> seen;
  for (const mmc_command& c : mmc.commands) seen.push_back({c.index, c.argument});
  // The two SWITCH arguments differ only in the value byte, 03 to enter the RPMB partition and 00
  // to restore the previous one. Command 23 sets the block count to 1 before the write (25) and
  // again before the read (18).
  EXPECT_EQ(seen, (std::vector<std::pair<UINT16, UINT32>>{{8, 0x10000},
                                                          {6, 0x03B30300},
                                                          {13, 0x10000},
                                                          {23, 1},
                                                          {25, 0},
                                                          {23, 1},
                                                          {18, 0},
                                                          {6, 0x03B30000},
                                                          {13, 0x10000}}));
  EXPECT_EQ(mmc.partition_config, 0);

  // A data write is sent as a reliable write.
  mmc.commands.clear();
  ASSERT_EQ(secure_store_put_rollback(33, 43), EFI_SUCCESS);
  // Bit 31 of the command 23 argument requests a reliable write and the low part is the block
  // count. The counter read above sent a plain 1, so the bit belongs to the data write.
  bool reliable = false;
  for (const mmc_command& c : mmc.commands)
    reliable |= c.index == 23 && c.argument == (0x80000000u | 1);
  EXPECT_TRUE(reliable);

  // Already in partition 3: no switching.
  mmc.partition_config = 3;
  mmc.commands.clear();
  ASSERT_EQ(SECURE_STORE_PHYSICAL_OPS.read_counter(rpmb_current_key(), &result), EFI_SUCCESS);
  for (const mmc_command& c : mmc.commands) EXPECT_NE(c.index, 6);

  // Switching back fails: reported although the exchange itself succeeded.
  mmc.partition_config = 0;
  // Only a switch to partition 0 fails, so entering RPMB and the exchange itself work and the
  // error can come only from the restore. This comes last because it leaves the card in partition
  // 3.
  mmc.fail_switch_to = 0;
  EXPECT_EQ(SECURE_STORE_PHYSICAL_OPS.read_counter(rpmb_current_key(), &result), EFI_DEVICE_ERROR);
  EXPECT_NE(saved_log().find("Failed to switch emmc current partition"), std::string::npos);
}

TEST_F(secure_store, ufs_counter_read_cdbs_to_the_rpmb_well_known_unit) {
  boot_from(medium::ufs);
  production();
  candidates({key_of(0x88)});
  ASSERT_EQ(secure_store_select(), EFI_SUCCESS);
  ASSERT_EQ(secure_store_key_setup(), EFI_SUCCESS);
  // Drops the traffic of the key setup, so that the two requests counted below belong to this
  // counter read.
  ufs.requests.clear();
  INT32 result = -1;
  ASSERT_EQ(SECURE_STORE_PHYSICAL_OPS.read_counter(rpmb_current_key(), &result), EFI_SUCCESS);
  ASSERT_EQ(ufs.requests.size(), 2u);
  const ufs_request& out = ufs.requests[0];
  const ufs_request& in = ufs.requests[1];
  // Bytes 6 to 9 are the transfer length, high byte first: 00 00 02 00 is 512, one frame. The two
  // commands differ only in the opcode, B5 to send the request and A2 to fetch the response.
  EXPECT_EQ(out.cdb,
            (std::vector<UINT8>{0xB5, 0xEC, 0x00, 0x01, 0, 0, 0x00, 0x00, 0x02, 0x00, 0, 0}));
  EXPECT_EQ(in.cdb,
            (std::vector<UINT8>{0xA2, 0xEC, 0x00, 0x01, 0, 0, 0x00, 0x00, 0x02, 0x00, 0, 0}));
  // The request and the response must go to the same unit with an all-zero target, or the answer
  // would not belong to the question.
  for (const ufs_request* r : {&out, &in}) {
    EXPECT_EQ(r->lun, 0x44C1u);
    EXPECT_EQ(r->timeout, 10000u);
    EXPECT_EQ(r->target, std::vector<UINT8>(TARGET_MAX_BYTES, 0));
  }
  EXPECT_EQ(out.direction, EFI_EXT_SCSI_DATA_DIRECTION_WRITE);
  EXPECT_EQ(out.out_length, 512u);
  EXPECT_EQ(in.direction, EFI_EXT_SCSI_DATA_DIRECTION_READ);
  EXPECT_EQ(in.in_length, 512u);

  // Records on UFS use the ordinary layout and the 1024-block limit.
  ASSERT_EQ(secure_store_put_rollback(33, 9), EFI_SUCCESS);
  EXPECT_EQ(model_bytes(4, 8, 8), le64(9));
  std::vector<UINT8> block(256);
  // 1024 blocks of 256 bytes are 256 KiB. The last valid block here is 1023, against 199 on
  // virtual media.
  EXPECT_EQ(rpmb_block_write(nullptr, 1, 1024, block.data(), rpmb_current_key(), &result),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(result, RPMB_RES_ADDR_FAILURE);
}

// ---- the simulated store ----

TEST_F(secure_store, simulated_records_on_teedata) {
  boot_from(medium::emmc);  // not production: the simulated store
  candidates({key_of(0x99)});
  ASSERT_EQ(secure_store_select(), EFI_SUCCESS);
  ASSERT_EQ(secure_store_key_setup(), EFI_SUCCESS);
  // 43 bytes are the 7-byte marker, the 32-byte key and 4 further bytes that are still zero after
  // setup.
  std::vector<UINT8> header = teedata(0, 43);
  EXPECT_EQ(std::string(header.begin(), header.begin() + 7), "key_sim");
  EXPECT_EQ(std::vector<UINT8>(header.begin() + 7, header.begin() + 39), key_of(0x99));
  EXPECT_EQ(std::vector<UINT8>(header.begin() + 39, header.end()), std::vector<UINT8>(4, 0));
  EXPECT_TRUE(model.requests.empty()) << "no physical RPMB traffic";

  ASSERT_EQ(secure_store_put_state(1), EFI_SUCCESS);
  // The offsets follow the ordinary layout: block 2 × 256 = 512 for the state, and block 4 × 256 +
  // 8 = 1032 for index 33.
  EXPECT_EQ(teedata(512, 2), (std::vector<UINT8>{0xDC, 1}));
  ASSERT_EQ(secure_store_put_rollback(33, 0xABCDEF), EFI_SUCCESS);
  EXPECT_EQ(teedata(1032, 8), le64(0xABCDEF));
  UINT64 value = 0;
  ASSERT_EQ(secure_store_get_rollback(33, &value), EFI_SUCCESS);
  EXPECT_EQ(value, 0xABCDEFu);

  // Programming the simulated key twice.
  EXPECT_EQ(SECURE_STORE_SIMULATED_OPS.program_key(key_of(0x99).data()), EFI_ABORTED);

  // Another boot with the same candidate finds the key programmed.
  secure_store_exit();
  candidates({key_of(0x99)});
  ASSERT_EQ(secure_store_select(), EFI_SUCCESS);
  ASSERT_EQ(secure_store_key_setup(), EFI_SUCCESS);
  EXPECT_EQ(std::vector<UINT8>(rpmb_current_key(), rpmb_current_key() + 32), key_of(0x99));
  // A rollback index far outside "teedata" is refused, not wrapped.
  EXPECT_EQ(secure_store_put_rollback(UINTN(0x1FFFFFFF) << 3, 1), EFI_END_OF_MEDIA);
}

TEST_F(secure_store, simulated_store_without_teedata) {
  boot_from(medium::emmc, false);
  // Choosing the store succeeds even though there is nowhere to keep records, so the absence shows
  // up only when a record is accessed.
  ASSERT_EQ(secure_store_select(), EFI_SUCCESS);
  // Nowhere to keep the state: the write fails instead of reporting a record that does
  // not exist.
  EXPECT_EQ(secure_store_put_state(1), EFI_NOT_FOUND);
  EXPECT_NE(secure_store_check_writable(), EFI_SUCCESS);
  UINT8 state = 0;
  EXPECT_EQ(secure_store_get_state(&state), EFI_NOT_FOUND);
  EXPECT_NE(saved_log().find("Failed to read device state"), std::string::npos);
  // Starts at 5 so that the 0 below must have been written by the call. A missing "teedata" reads
  // as an unwritten index, whereas writing one is an error.
  UINT64 value = 5;
  EXPECT_EQ(secure_store_get_rollback(0, &value), EFI_SUCCESS);
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(secure_store_put_rollback(0, 1), EFI_NOT_FOUND);
}

// A disk without "teedata" (wiped, or a table without it) has no simulated key to clear;
// the physical key is still set up, so the lock record stays readable and writable.
TEST_F(secure_store, virtual_media_without_teedata_still_sets_the_key_up) {
  boot_from(medium::virtual_media, false);
  candidates({key_of(1)});
  ASSERT_EQ(secure_store_select(), EFI_SUCCESS);
  EXPECT_EQ(secure_store_key_setup(), EFI_SUCCESS);
  EXPECT_EQ(std::vector<UINT8>(rpmb_current_key(), rpmb_current_key() + 32), key_of(1));
  EXPECT_EQ(secure_store_check_writable(), EFI_SUCCESS);
  ASSERT_EQ(secure_store_put_state(1), EFI_SUCCESS);
  UINT8 state = 0;
  EXPECT_EQ(secure_store_get_state(&state), EFI_SUCCESS);
  EXPECT_EQ(state, 1);
  // The absence of a message is being tested, so the complete log is flushed first. A line that
  // had not been saved yet could otherwise be missed.
  EXPECT_EQ(full_log().find("Clear teedata flag failed"), std::string::npos);
}

// A teedata that fails otherwise still ends the setup.
TEST_F(secure_store, key_setup_stops_when_teedata_cannot_be_written) {
  boot_from(medium::virtual_media);
  candidates({key_of(1)});
  ASSERT_EQ(secure_store_select(), EFI_SUCCESS);
  // Set only after boot_from(), which has to write the GPT. A "teedata" that exists but cannot be
  // cleared is treated differently from one that is absent, as in the test above.
  disk->fail_disk_writes = true;
  EXPECT_NE(secure_store_key_setup(), EFI_SUCCESS);
  EXPECT_NE(saved_log().find("Clear teedata flag failed"), std::string::npos);
  disk->fail_disk_writes = false;
}

TEST_F(secure_store, virtual_media_without_rpmb_device_falls_back_to_teedata) {
  boot_from(medium::virtual_media, true, false);
  candidates({key_of(0x21)});
  // The error reports that no RPMB was found, but the simulated store has still been chosen, so
  // callers may carry on with key setup.
  EXPECT_EQ(secure_store_select(), EFI_NOT_FOUND);
  EXPECT_NE(saved_log().find("init virtual media rpmb using pass through failed"),
            std::string::npos);
  ASSERT_EQ(secure_store_key_setup(), EFI_SUCCESS);
  ASSERT_EQ(secure_store_put_state(1), EFI_SUCCESS);
  // The virtual-media layout: the state at 100 x 256.
  EXPECT_EQ(teedata(25600, 2), (std::vector<UINT8>{0xDC, 1}));
  ASSERT_EQ(secure_store_put_rollback(1, 4), EFI_SUCCESS);
  // Rollback records begin at block 101, 101 × 256 = 25856, and index 1 is the second 8-byte slot.
  EXPECT_EQ(teedata(25856 + 8, 8), le64(4));
}

// ---- the lock state through the secure store ----

TEST_F(secure_store, fresh_device_is_provisioning_and_a_lock_survives_a_restart) {
  boot_from(medium::virtual_media);
  candidates({key_of(DEVICE_SEC_INFO_KEY_FILL)});
  ASSERT_EQ(secure_store_select(), EFI_SUCCESS);
  ASSERT_EQ(secure_store_key_setup(), EFI_SUCCESS);
  // There is neither a record nor a note of one, so the device is taken as new: unlocked and
  // provisioning. Writing any state ends that.
  EXPECT_EQ(get_current_state(), UNLOCKED);
  EXPECT_TRUE(device_is_provisioning());
  ASSERT_EQ(set_current_state(LOCKED), EFI_SUCCESS);

  // The next boot: everything static is forgotten, the device keeps its blocks.
  secure_store_exit();
  security_exit();
  candidates({key_of(DEVICE_SEC_INFO_KEY_FILL)});
  ASSERT_EQ(secure_store_select(), EFI_SUCCESS);
  ASSERT_EQ(secure_store_key_setup(), EFI_SUCCESS);
  // The cached state was dropped by security_exit(), so LOCKED can only have been read back from
  // the device.
  EXPECT_EQ(get_current_state(), LOCKED);
  EXPECT_FALSE(device_is_provisioning());
}

// ---- the lock-state note ----

// The note in the last 512 bytes of "teedata": "VTLOCKNT", the store, its CRC-32.
std::vector<UINT8> note_bytes(UINT32 store) {
  // Layout is 8 bytes of tag, 4 of store number and 4 of CRC, 16 in total, with the numbers low
  // byte first. The CRC is taken while the vector holds just the first 12 bytes, so it does not
  // cover itself.
  std::vector<UINT8> note = {'V', 'T', 'L', 'O', 'C', 'K', 'N', 'T'};
  for (int i = 0; i < 4; i++) note.push_back(UINT8(store >> (8 * i)));
  UINT32 crc = 0;
  BS->CalculateCrc32(note.data(), 12, &crc);
  for (int i = 0; i < 4; i++) note.push_back(UINT8(crc >> (8 * i)));
  return note;
}

class lock_note : public secure_store {
 protected:
  // One boot: the store chosen and the key set up from the one candidate, the lock
  // state read afresh.
  void start(bool with_rpmb = true) {
    // Forgetting the old state comes first, then the device is removed if asked, because
    // secure_store_select() looks for it.
    secure_store_exit();
    security_exit();
    if (!with_rpmb) uninstall_virtio();
    candidates({key_of(0x44)});
    // The result is not checked, since without an RPMB it is an error although the fallback store
    // is in place. Key setup is the step that has to succeed.
    secure_store_select();
    ASSERT_EQ(secure_store_key_setup(), EFI_SUCCESS);
  }
  void uninstall_virtio() {
    EFI_HANDLE h = nullptr;
    UINTN size = sizeof(h);
    // The buffer has room for one handle, which is enough as the virtual-media tests here install
    // the protocol on one handle. If none is left the call fails and nothing is removed, so
    // calling this again does no harm.
    if (!EFI_ERROR(BS->LocateHandle(ByProtocol, &ext_scsi_guid, nullptr, &size, &h)))
      BS->UninstallProtocolInterface(h, &ext_scsi_guid, &virtio.proto);
  }
  // 1048576 - 512 = 1048064, counted from the start of the 1 MiB "teedata".
  static constexpr UINT64 NOTE_AT = MIB - 512;
};

TEST_F(lock_note, names_the_store_that_holds_the_record) {
  boot_from(medium::virtual_media);
  start();
  EXPECT_EQ(teedata(NOTE_AT, 16), std::vector<UINT8>(16, 0)) << "no note before a record";
  ASSERT_EQ(set_current_state(LOCKED), EFI_SUCCESS);
  EXPECT_EQ(teedata(NOTE_AT, 16), note_bytes(LOCK_STORE_RPMB));
  // A second record costs no second note write.
  int writes = disk->disk_writes;
  ASSERT_EQ(set_current_state(LOCKED), EFI_SUCCESS);
  EXPECT_EQ(disk->disk_writes, writes);
}

// The record gone while the note says it was made: locked and not provisioning, never
// the provisioning state that lock and unlock would leave without a wipe.
struct vanished_case {
  const char* name;
  bool blank_rpmb;    // the RPMB comes back blank (a new RPMB file)
  bool without_rpmb;  // the next boot has no RPMB (the simulated store is used)
  bool damaged_note;  // the note's CRC no longer matches
};
// Each case removes the record in its own way and must end in the same result.
class lock_note_vanished : public lock_note, public ::testing::WithParamInterface<vanished_case> {};

TEST_P(lock_note_vanished, reads_locked) {
  const vanished_case& c = GetParam();
  boot_from(medium::virtual_media);
  start();
  // Recorded as UNLOCKED on purpose: if LOCKED is read later, it cannot have come from the record.
  ASSERT_EQ(set_current_state(UNLOCKED), EFI_SUCCESS);
  // A new model has no key either, so the next start() programs it again and finds an empty state
  // block.
  if (c.blank_rpmb) model = rpmb_model{};
  if (c.damaged_note) {
    gpt_part_ref ref{};
    ASSERT_EQ(gpt_lookup_partition(W("teedata"), &ref, LU_USER), EFI_SUCCESS);
    std::vector<UINT8> note = teedata(NOTE_AT, 16);
    // Byte 15 is the last byte of the stored CRC, so the tag and the store number stay readable
    // but the check fails.
    note[15] ^= 0xFF;
    disk->write(ref.part.starting_lba * 512 + NOTE_AT, note);
    // A damaged note over a store that still holds its record changes nothing.
    start();
    EXPECT_EQ(get_current_state(), UNLOCKED);
    EXPECT_FALSE(device_is_provisioning());
    // The damaged-note case blanks the RPMB only here, after the check with the record intact,
    // which is why its blank_rpmb flag is false.
    model = rpmb_model{};
  }
  start(!c.without_rpmb);
  EXPECT_EQ(get_current_state(), LOCKED);
  EXPECT_FALSE(device_is_provisioning());
  EXPECT_NE(saved_log().find("The lock state was recorded in"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(all, lock_note_vanished,
                         ::testing::Values(vanished_case{"blank_rpmb", true, false, false},
                                           vanished_case{"no_rpmb", false, true, false},
                                           vanished_case{"damaged_note_and_blank_rpmb", false,
                                                         false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(lock_note, no_record_ever_made_stays_provisioning) {
  boot_from(medium::virtual_media);
  start();
  // The same losses as in the cases above, but no state was ever set, so no note exists and the
  // device still counts as new.
  model = rpmb_model{};
  start(false);
  EXPECT_EQ(get_current_state(), UNLOCKED);
  EXPECT_TRUE(device_is_provisioning());
}

TEST_F(lock_note, a_teedata_too_small_for_the_note_keeps_the_record_alone) {
  // Built by hand because desc() sizes partitions in whole MiB and this test needs a smaller one.
  disk = new_disk("disk.img", 16 * MIB / 512);
  path_builder p;
  p.pci(0, 3).controller(0).msg(DP_SUBTYPE_VIRTUAL_MEDIA);
  disk_handle = add_disk(disk, p.end());
  ASSERT_EQ(storage_find_boot_device(STORAGE_ANY), EFI_SUCCESS);
  // A 128 KiB "teedata" made from a raw table: room for the records, not for the note.
  std::vector<gpt_part_desc> parts = {desc(1, u"misc", 1), desc(1, u"teedata", 2)};
  ASSERT_EQ(gpt_build_table(nullptr, 0, 2048, parts.size(), parts.data(), LU_USER), EFI_SUCCESS);
  // LBA 1 holds the GPT header and the next 16384 bytes hold the entry array, so both are read in
  // one piece from byte 512.
  std::vector<UINT8> table = disk->read(512, 512 + 16384);
  gpt_header header{};
  memcpy(&header, table.data(), sizeof(header));
  gpt_entry* entries = reinterpret_cast<gpt_entry*>(table.data() + 512);
  // The last LBA is inclusive, so start + 255 is 256 sectors, or 128 KiB.
  entries[1].ending_lba = entries[1].starting_lba + 255;
  UINT32 crc = 0;
  // The order is fixed: the header stores the CRC of the entries, so that one comes first. The
  // header's own CRC is then calculated with its field set to 0, as GPT requires.
  BS->CalculateCrc32(entries, 16384, &crc);
  header.entries_crc32 = crc;
  header.header_crc32 = 0;
  BS->CalculateCrc32(&header, sizeof(header), &crc);
  header.header_crc32 = crc;
  memcpy(table.data(), &header, sizeof(header));
  ASSERT_EQ(gpt_build_table(table.data(), table.size(), 0, 0, nullptr, LU_USER), EFI_SUCCESS);
  EFI_HANDLE h = nullptr;
  install(&h, ext_scsi_guid, &virtio.proto);
  start();
  // The record goes to the RPMB, so having no place for the note must not make locking fail.
  EXPECT_EQ(set_current_state(LOCKED), EFI_SUCCESS);
  EXPECT_EQ(model_bytes(100, 0, 2), (std::vector<UINT8>{0xDC, 0}));
}

TEST_F(secure_store, no_store_chosen_reads_as_an_error) {
  UINT8 state = 0;
  UINT64 value = 0;
  EXPECT_EQ(secure_store_get_state(&state), EFI_NOT_READY);
  EXPECT_EQ(secure_store_put_state(1), EFI_NOT_READY);
  EXPECT_EQ(secure_store_get_rollback(0, &value), EFI_NOT_READY);
  EXPECT_EQ(secure_store_put_rollback(0, 1), EFI_NOT_READY);
  EXPECT_EQ(secure_store_wipe(), EFI_NOT_READY);
  // An error from the store is not the same as a missing record: the device is treated as locked
  // and not as a new, unlocked one.
  EXPECT_EQ(get_current_state(), LOCKED);
}

// ---- the verification library's rollback operations ----

TEST_F(secure_store, verification_rollback_operations_use_the_store) {
  boot_from(medium::virtual_media);
  candidates({key_of(0x31)});
  ASSERT_EQ(secure_store_select(), EFI_SUCCESS);
  ASSERT_EQ(secure_store_key_setup(), EFI_SUCCESS);
  AvbOps* ops = uefi_avb_ops_create();
  ASSERT_NE(ops, nullptr);
  // A value that is not 0, so that the 0 read for a never-written index must have been stored by
  // the call.
  uint64_t value = 99;
  EXPECT_EQ(ops->read_rollback_index(ops, 5, &value), IO_OK);
  EXPECT_EQ(value, 0u) << "never written";
  int writes = model.data_writes;
  EXPECT_EQ(ops->write_rollback_index(ops, 5, 0), IO_OK);
  EXPECT_EQ(model.data_writes, writes) << "0 is not written";
  EXPECT_EQ(ops->write_rollback_index(ops, 5, 12), IO_OK);
  // Index 5 is in the first rollback block, 101, at 5 × 8 = 40.
  EXPECT_EQ(model_bytes(101, 40, 8), le64(12));
  EXPECT_EQ(ops->read_rollback_index(ops, 5, &value), IO_OK);
  EXPECT_EQ(value, 12u);
  // A null output pointer is accepted and the call still reports success.
  EXPECT_EQ(ops->read_rollback_index(ops, 5, nullptr), IO_OK);
  model.broken = fault::bad_mac;
  // The verification library knows only its own result codes, so a refused exchange in either
  // direction arrives as IO_ERROR_IO.
  EXPECT_EQ(ops->read_rollback_index(ops, 5, &value), IO_ERROR_IO);
  EXPECT_EQ(ops->write_rollback_index(ops, 5, 13), IO_ERROR_IO);
  EXPECT_NE(saved_log().find("Couldn't write rollback index"), std::string::npos);
  avb_free(ops);
}

// ---- wiping ----

TEST_F(secure_store, wipe_clears_the_records_where_they_live) {
  boot_from(medium::virtual_media);
  candidates({key_of(0x12)});
  ASSERT_EQ(secure_store_select(), EFI_SUCCESS);
  ASSERT_EQ(secure_store_key_setup(), EFI_SUCCESS);
  ASSERT_EQ(secure_store_put_state(1), EFI_SUCCESS);
  ASSERT_EQ(secure_store_put_rollback(1, 3), EFI_SUCCESS);
  ASSERT_EQ(secure_store_wipe(), EFI_SUCCESS);
  // Blocks 98 to 107 are checked, which take in the state in block 100 and the block of index 1,
  // 101.
  EXPECT_EQ(model_bytes(98, 0, 10 * 256), std::vector<UINT8>(10 * 256, 0));
  // The note of the record stays: a record was made, so its absence is not "never
  // recorded".
  UINT8 state = 0;
  EXPECT_EQ(secure_store_get_state(&state), EFI_COMPROMISED_DATA);
}

TEST_F(secure_store, wipe_of_the_simulated_store) {
  boot_from(medium::emmc);
  candidates({key_of(0x13)});
  ASSERT_EQ(secure_store_select(), EFI_SUCCESS);
  ASSERT_EQ(secure_store_key_setup(), EFI_SUCCESS);
  ASSERT_EQ(secure_store_put_state(1), EFI_SUCCESS);
  // Index 223 is block 3 + 6 = 9, slot 31, so it fills bytes 2552 to 2559, the very end of the
  // range checked below.
  ASSERT_EQ(secure_store_put_rollback(223, 3), EFI_SUCCESS);
  ASSERT_EQ(secure_store_wipe(), EFI_SUCCESS);
  // 2560 bytes are blocks 0 to 9, so the marker and the simulated key at the start are erased
  // along with the records.
  EXPECT_EQ(teedata(0, 2560), std::vector<UINT8>(2560, 0));
}

}  // namespace
}  // namespace rpmb_test
