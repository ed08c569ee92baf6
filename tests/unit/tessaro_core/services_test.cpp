// The system table and the two service tables: identity, header CRCs, the simple
// services, CRC-32 and events.
#include <cstring>
#include <functional>

#include "core_env.h"

namespace {

using core_test::header_crc_ok;
using core_test::u16;

// Checks the boot and runtime service tables by calling through their function pointers, as an EFI
// program would. The tests take the system table, both service tables and the image handle from
// the layer_test fixture. Table tests tie each header CRC to the table's current bytes, so a
// changed entry must be followed by a CRC update. The event tests pass record_notify a
// notify_record as context and read back from it whether, and with what arguments, the
// notification ran.
class services : public core_test::layer_test {};

TEST_F(services, TablesCarryTheirIdentityAndValidHeaderCrcs) {
  // Eight bytes are compared because the signature is a 64-bit field without a terminator.
  EXPECT_EQ(memcmp(&st_->Hdr.Signature, "IBI SYST", 8), 0);
  EXPECT_EQ(st_->Hdr.Revision, 0x0002001Fu);
  EXPECT_EQ(st_->Hdr.HeaderSize, 24u);
  // HeaderSize says 24, the header alone, so the length of the whole table, 120 bytes, is passed
  // to the CRC check separately.
  EXPECT_TRUE(header_crc_ok(&st_->Hdr, 120));
  EXPECT_EQ(u16(st_->FirmwareVendor), u"Zepra");
  EXPECT_EQ(st_->FirmwareRevision, 0u);
  EXPECT_NE(st_->ConIn, nullptr);
  EXPECT_NE(st_->ConsoleInHandle, nullptr);
  EXPECT_NE(st_->ConOut, nullptr);
  EXPECT_NE(st_->ConsoleOutHandle, nullptr);
  EXPECT_EQ(st_->StdErr, nullptr);
  EXPECT_EQ(st_->StandardErrorHandle, nullptr);

  struct {
    EFI_TABLE_HEADER* header;
    const char* signature;
    // Whole table length with 8-byte pointers: 24 + 44 * 8 = 376 for boot services and 24 + 14 * 8
    // = 136 for runtime services. A table that gains an entry needs a new number here.
    size_t crc_size;
  } tables[] = {{&bs_->Hdr, "BOOTSERV", 376}, {&rt_->Hdr, "RUNTSERV", 136}};
  for (auto& t : tables) {
    SCOPED_TRACE(t.signature);
    EXPECT_EQ(memcmp(&t.header->Signature, t.signature, 8), 0);
    EXPECT_EQ(t.header->Revision, 0x0002001Fu);
    EXPECT_EQ(t.header->HeaderSize, 24u);
    EXPECT_TRUE(header_crc_ok(t.header, t.crc_size));
  }
}

TEST_F(services, PatchedEntryGetsANewCrc) {
  // The real pointer is kept so that the table can be put back at the end of the test.
  auto saved = bs_->Stall;
  bs_->Stall = nullptr;
  EXPECT_FALSE(header_crc_ok(&bs_->Hdr, 376));
  tessaro::table_header_update_crc(&bs_->Hdr);
  EXPECT_TRUE(header_crc_ok(&bs_->Hdr, 376));
  // Restoring the pointer changes the table's bytes again, so the CRC just computed for the null
  // entry is stale until the second update.
  bs_->Stall = saved;
  tessaro::table_header_update_crc(&bs_->Hdr);
}

TEST_F(services, Crc32MatchesKnownVectors) {
  struct {
    std::string data;
    UINT32 crc;
  } vectors[] = {
      {"", 0},
      {"a", 0xE8B7BE43},
      {"123456789", 0xCBF43926},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339},
      {std::string(32, '\0'), 0x190A55AD},
  };
  for (auto& v : vectors) {
    // Starts at a value that no row expects. One row expects 0, and a zero-initialised variable
    // would pass there even if the call wrote nothing.
    UINT32 crc = 0x5A5A5A5A;
    EXPECT_EQ(bs_->CalculateCrc32(v.data.data(), v.data.size(), &crc), EFI_SUCCESS);
    EXPECT_EQ(crc, v.crc) << v.data;
  }
  UINT32 crc;
  char byte = 'a';
  EXPECT_EQ(bs_->CalculateCrc32(nullptr, 1, &crc), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs_->CalculateCrc32(&byte, 1, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(services, SimpleServices) {
  // The previous level is expected as 0, not as UEFI's TPL_APPLICATION value of 4, so the restore
  // names its level itself instead of passing the result back.
  EXPECT_EQ(bs_->RaiseTPL(TPL_NOTIFY), 0u);
  bs_->RestoreTPL(TPL_APPLICATION);
  // Stall counts microseconds, so this asks for 60,000 seconds, over 16 hours. The test can finish
  // only if the call returns without waiting that long.
  EXPECT_EQ(bs_->Stall(60ull * 1000 * 1000 * 1000), EFI_SUCCESS);
  // A timeout of 0 turns the watchdog off in UEFI and is accepted; a request to arm it for 300
  // seconds is refused.
  EXPECT_EQ(bs_->SetWatchdogTimer(0, 0, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(bs_->SetWatchdogTimer(300, 0, 0, nullptr), EFI_UNSUPPORTED);
  // Success does not end the boot services here: the pool and memory calls below go through the
  // same table afterwards.
  EXPECT_EQ(bs_->ExitBootServices(image_, 0), EFI_SUCCESS);

  void* pool = nullptr;
  ASSERT_EQ(bs_->AllocatePool(EfiLoaderData, 100, &pool), EFI_SUCCESS);
  ASSERT_NE(pool, nullptr);
  // EFI's SetMem takes the size before the value, the reverse of memset. Index 99 is the last of
  // the 100 bytes.
  bs_->SetMem(pool, 100, 0xA5);
  EXPECT_EQ(static_cast<UINT8*>(pool)[99], 0xA5);
  EXPECT_EQ(bs_->FreePool(pool), EFI_SUCCESS);
  EXPECT_EQ(bs_->AllocatePool(EfiLoaderData, 100, nullptr), EFI_INVALID_PARAMETER);
  // The largest UINTN. Adding any bookkeeping to it would wrap, for example plus 16 gives 15, so
  // it has to be refused and not rounded to a small block.
  EXPECT_EQ(bs_->AllocatePool(EfiLoaderData, ~UINTN{0}, &pool), EFI_OUT_OF_RESOURCES);

  // CopyMem copies overlapping ranges correctly.
  char text[] = "abcdef";
  // Source and destination overlap by three bytes. Moving "abcd" up by one gives "aabcdf", while a
  // plain forward byte loop would reread its own output and give "aaaaaf".
  bs_->CopyMem(text + 1, text, 4);
  EXPECT_STREQ(text, "aabcdf");
}

// Several calls pass null events or pointers and still expect EFI_UNSUPPORTED, so that answer
// takes precedence over argument errors. GetTime, SetTime and ResetSystem belong here because the
// fixture has started no driver that replaces them.
TEST_F(services, UnofferedServicesAnswerUnsupported) {
  EFI_GUID g = core_test::test_guid(1);
  EFI_PHYSICAL_ADDRESS address = 0;
  UINTN size = 0, key = 0, descriptor_size = 0, count = 0;
  UINT32 version = 0;
  UINT64 count64 = 0;
  EFI_TIME time = {};
  void* out = nullptr;
  // std::function gives calls with different signatures one type, so a single loop can run them.
  // The lambdas capture by reference and must not outlive the locals above.
  std::function<EFI_STATUS()> calls[] = {
      [&] { return bs_->AllocatePages(AllocateAnyPages, EfiLoaderData, 1, &address); },
      [&] { return bs_->FreePages(address, 1); },
      [&] { return bs_->GetMemoryMap(&size, nullptr, &key, &descriptor_size, &version); },
      [&] { return bs_->SetTimer(nullptr, TimerCancel, 0); },
      [&] { return bs_->WaitForEvent(0, nullptr, &count); },
      [&] { return bs_->CheckEvent(nullptr); },
      [&] { return bs_->InstallConfigurationTable(&g, nullptr); },
      [&] { return bs_->LoadImage(FALSE, image_, nullptr, nullptr, 0, &out); },
      [&] { return bs_->StartImage(image_, nullptr, nullptr); },
      [&] { return bs_->Exit(image_, EFI_SUCCESS, 0, nullptr); },
      [&] { return bs_->UnloadImage(image_); },
      [&] { return bs_->GetNextMonotonicCount(&count64); },
      [&] { return bs_->ConnectController(image_, nullptr, nullptr, FALSE); },
      [&] { return bs_->DisconnectController(image_, nullptr, nullptr); },
      [&] { return bs_->CloseProtocol(image_, &g, image_, nullptr); },
      [&] { return bs_->ProtocolsPerHandle(image_, nullptr, &count); },
      [&] { return bs_->LocateProtocol(&g, nullptr, &out); },
      [&] { return bs_->RegisterProtocolNotify(&g, nullptr, &out); },
      [&] { return bs_->InstallMultipleProtocolInterfaces(&out, nullptr); },
      [&] { return bs_->UninstallMultipleProtocolInterfaces(out, nullptr); },
      [&] { return bs_->CreateEventEx(0, 0, nullptr, nullptr, nullptr, &out); },
      [&] { return rt_->GetTime(&time, nullptr); },
      [&] { return rt_->SetTime(&time); },
      [&] { return rt_->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr); },
      [&] { return rt_->QueryVariableInfo(0, &count64, &count64, &count64); },
      [&] { return rt_->UpdateCapsule(nullptr, 0, 0); },
  };
  int index = 0;
  for (auto& call : calls) EXPECT_EQ(call(), EFI_UNSUPPORTED) << "call " << index++;
}

// ---- events ----

struct notify_record {
  int calls = 0;
  EFI_EVENT event = nullptr;
  void* context = nullptr;
};

// The context must point to a live notify_record. The count adds up over calls, while event and
// context keep the latest values.
VOID EFIAPI record_notify(EFI_EVENT event, VOID* context) {
  auto* record = static_cast<notify_record*>(context);
  ++record->calls;
  record->event = event;
  record->context = context;
}

// The count is read straight after SignalEvent, with no wait or TPL change between, so the
// notification must run inside that call.
TEST_F(services, SignalEventCallsTheNotifyAtOnce) {
  notify_record record;
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs_->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, record_notify, &record, &event),
            EFI_SUCCESS);
  EXPECT_EQ(record.calls, 0);
  EXPECT_EQ(bs_->SignalEvent(event), EFI_SUCCESS);
  EXPECT_EQ(record.calls, 1);
  EXPECT_EQ(record.event, event);
  EXPECT_EQ(record.context, &record);
  EXPECT_EQ(bs_->CloseEvent(event), EFI_SUCCESS);

  // Only a pure notify-signal event is notified.
  notify_record other;
  ASSERT_EQ(
      bs_->CreateEvent(EVT_NOTIFY_SIGNAL | EVT_TIMER, TPL_CALLBACK, record_notify, &other, &event),
      EFI_SUCCESS);
  // Signalling an event of a combined type still succeeds; it just leaves the record untouched.
  EXPECT_EQ(bs_->SignalEvent(event), EFI_SUCCESS);
  EXPECT_EQ(other.calls, 0);
  EXPECT_EQ(bs_->CloseEvent(event), EFI_SUCCESS);
  EXPECT_EQ(bs_->SignalEvent(nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(services, CreateEventArguments) {
  notify_record record;
  EFI_EVENT event = nullptr;
  struct {
    const char* name;
    UINT32 type;
    EFI_EVENT_NOTIFY notify;
    // False passes a null result pointer to CreateEvent, which tests that argument without a
    // second call site.
    bool out;
    EFI_STATUS status;
  } cases[] = {
      {"wait and signal together", EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL, record_notify, true,
       EFI_INVALID_PARAMETER},
      {"signal without notify", EVT_NOTIFY_SIGNAL, nullptr, true, EFI_INVALID_PARAMETER},
      {"wait without notify", EVT_NOTIFY_WAIT, nullptr, true, EFI_INVALID_PARAMETER},
      {"null out pointer", EVT_NOTIFY_SIGNAL, record_notify, false, EFI_INVALID_PARAMETER},
      {"plain event", 0, nullptr, true, EFI_SUCCESS},
      {"wait event", EVT_NOTIFY_WAIT, record_notify, true, EFI_SUCCESS},
  };
  for (auto& c : cases) {
    // Cleared for each row, so a non-null value below means that this row created an event which
    // must be closed.
    event = nullptr;
    EXPECT_EQ(bs_->CreateEvent(c.type, TPL_CALLBACK, c.notify, &record, c.out ? &event : nullptr),
              c.status)
        << c.name;
    if (event) {
      EXPECT_EQ(bs_->SignalEvent(event), EFI_SUCCESS);
      EXPECT_EQ(bs_->CloseEvent(event), EFI_SUCCESS);
    }
  }
  // Covers all rows at once. The wait event does carry record_notify and was signalled, yet
  // signalling must not call it.
  EXPECT_EQ(record.calls, 0);
}

}  // namespace
