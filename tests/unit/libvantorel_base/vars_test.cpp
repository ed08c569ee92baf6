// The variable helpers and the settings kept in EFI variables.
#include <string>

#include "fixture.h"

namespace {

using test::var_op;

// Belongs to neither the loader nor fastboot, so variables under it must survive the erase test.
EFI_GUID other_guid = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

// Reads are left out because their number depends on whether the probe buffer was large enough.
// What remains is the order of deletions and writes.
std::vector<var_op> ops_after_probe(const test::uefi_double& d) {
  std::vector<var_op> ops;
  for (const auto& c : d.calls)
    if (c.op != var_op::get) ops.push_back(c.op);
  return ops;
}

// The double refuses a write whose attributes differ from the stored ones, so a helper that
// skipped the deletion would fail on the status as well as on the recorded operations.
TEST_F(base_test, SetVariableDeletesFirstOnlyWhenAttributesChange) {
  struct attr_case {
    const char* name;
    int existing;  // attributes of the stored variable, -1 for none
    size_t existing_size;
    BOOLEAN non_volatile, runtime;
    std::vector<var_op> ops;
  };
  const attr_case cases[] = {
      {"new variable", -1, 0, TRUE, FALSE, {var_op::set}},
      {"same attributes", BS_ATTR | NV_ATTR, 4, TRUE, FALSE, {var_op::set}},
      {"non-volatile to volatile",
       BS_ATTR | NV_ATTR | RT_ATTR,
       4,
       FALSE,
       TRUE,
       {var_op::del, var_op::set}},
      {"runtime added", BS_ATTR, 4, FALSE, TRUE, {var_op::del, var_op::set}},
      // Larger than the 1024-byte probe: the read is retried with the reported size.
      {"large old value", BS_ATTR, 3000, TRUE, TRUE, {var_op::del, var_op::set}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    d.variables.clear();
    d.calls.clear();
    if (c.existing >= 0)
      d.put(u"Setting", fastboot_guid, static_cast<UINT32>(c.existing),
            std::vector<uint8_t>(c.existing_size, 0xAA));
    // sizeof counts the NUL, so four bytes are written. The expected value below is built with an
    // explicit length of 4, since a std::string made from the bare literal would drop that NUL.
    const char value[] = "new";
    ASSERT_EQ(set_efi_variable(&fastboot_guid, W("Setting"), sizeof(value), value, c.non_volatile,
                               c.runtime),
              EFI_SUCCESS);
    EXPECT_EQ(ops_after_probe(d), c.ops);
    test::variable* v = d.find(u"Setting", fastboot_guid);
    ASSERT_NE(v, nullptr);
    // Boot-service access is expected in every case, with the two flags adding to it: FALSE and
    // TRUE give BS_ATTR | RT_ATTR.
    EXPECT_EQ(v->attributes, BS_ATTR | (c.non_volatile ? NV_ATTR : 0) | (c.runtime ? RT_ATTR : 0));
    EXPECT_EQ(v->data, test::bytes(std::string("new", 4)));
    // The old value is read into pool memory to learn its attributes, and that buffer must be gone
    // again, also after the retry for 3000 bytes.
    EXPECT_EQ(d.live_allocations, 0);
  }
}

// The stored attributes are chosen so that the failing step is reached. Lacking NV, they force a
// deletion in the delete case; in the write case they equal the requested ones, so no deletion
// comes first and the old value can survive.
TEST_F(base_test, SetVariableFailures) {
  const char value[] = "v";
  struct fail_case {
    const char* name;
    var_op failing;
    EFI_STATUS status;
    bool logged;
    UINT32 existing;  // the write asks for BS | NV | RT
  };
  const fail_case cases[] = {
      // A read error other than "not found" stops before any write.
      {"attribute read fails", var_op::get, EFI_DEVICE_ERROR, false, BS_ATTR | RT_ATTR},
      {"delete fails", var_op::del, EFI_WRITE_PROTECTED, true, BS_ATTR | RT_ATTR},
      {"write fails", var_op::set, EFI_OUT_OF_RESOURCES, false, BS_ATTR | NV_ATTR | RT_ATTR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_exit();
    d.variables.clear();
    d.calls.clear();
    d.serial_output.clear();
    d.put_text(u"Setting", loader_guid, c.existing, "old");
    d.var_fail = [&](var_op op, const std::u16string& name) {
      // Failing one operation on one name leaves the helper's other calls, such as the attribute
      // read before a delete, working as usual.
      return op == c.failing && name == u"Setting" ? c.status : EFI_SUCCESS;
    };
    EXPECT_EQ(set_efi_variable(&loader_guid, W("Setting"), sizeof(value), value, TRUE, TRUE),
              c.status);
    // The lambda refers to this iteration's c, so it must not stay installed beyond it.
    d.var_fail = nullptr;
    ASSERT_NE(d.find(u"Setting", loader_guid), nullptr);
    EXPECT_EQ(test::ascii(d.find(u"Setting", loader_guid)->data), "old");
    EXPECT_EQ(d.serial_output.find("Couldn't clear EFI variable: ") != std::string::npos, c.logged);
    // Without the old attributes the helper cannot tell whether a deletion is needed, so neither a
    // deletion nor a write may have been sent.
    if (c.failing == var_op::get) EXPECT_EQ(ops_after_probe(d), std::vector<var_op>{});
  }

  // 1024 is the size of the first probe buffer, so just that allocation is refused.
  d.alloc_fail = [](UINTN size) { return size == 1024; };
  EXPECT_EQ(set_efi_variable(&loader_guid, W("Setting"), sizeof(value), value, TRUE, TRUE),
            EFI_OUT_OF_RESOURCES);
  d.alloc_fail = nullptr;
  // Null data with a non-zero size is an error, whereas null data with size 0 is a deletion
  // request, as SizeZeroDeletes shows.
  EXPECT_EQ(set_efi_variable(&loader_guid, W("Setting"), 4, nullptr, TRUE, TRUE),
            EFI_INVALID_PARAMETER);
}

// One variable has the requested attributes and the other does not, so the deletion is checked
// both with and without an attribute change.
TEST_F(base_test, SizeZeroDeletes) {
  const char value[] = "v";
  d.put_text(u"Same", loader_guid, BS_ATTR, "x");
  d.put_text(u"Other", loader_guid, BS_ATTR | NV_ATTR, "x");
  EXPECT_EQ(set_efi_variable(&loader_guid, W("Same"), 0, value, FALSE, FALSE), EFI_SUCCESS);
  EXPECT_EQ(set_efi_variable(&loader_guid, W("Other"), 0, value, FALSE, FALSE), EFI_SUCCESS);
  EXPECT_EQ(d.find(u"Same", loader_guid), nullptr);
  EXPECT_EQ(d.find(u"Other", loader_guid), nullptr);
  // The double rejects a write of zero bytes through a non-null pointer, so the helper has to turn
  // size 0 into a call with null data even though the caller passed a value.
  EXPECT_EQ(d.count(var_op::set), 0u);
  EXPECT_EQ(set_efi_variable(&loader_guid, W("Absent"), 0, nullptr, FALSE, FALSE), EFI_NOT_FOUND);
}

TEST_F(base_test, StringForms) {
  ASSERT_EQ(set_efi_variable_str(&loader_guid, W("Text"), FALSE, TRUE, W("ab")), EFI_SUCCESS);
  test::variable* v = d.find(u"Text", loader_guid);
  ASSERT_NE(v, nullptr);
  // Two UTF-16 units, low byte first, and a two-byte terminator make six bytes.
  EXPECT_EQ(v->data, (std::vector<uint8_t>{'a', 0, 'b', 0, 0, 0}));
  EXPECT_EQ(v->attributes, BS_ATTR | RT_ATTR);
  CHAR16* text = get_efi_variable_str16(&loader_guid, W("Text"));
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(StrCmp(text, W("ab")), 0);
  // The reader returns pool memory that belongs to the caller.
  FreePool(text);
  // A null string deletes the variable instead of storing an empty text.
  ASSERT_EQ(set_efi_variable_str(&loader_guid, W("Text"), FALSE, TRUE, nullptr), EFI_SUCCESS);
  EXPECT_EQ(d.find(u"Text", loader_guid), nullptr);
}

TEST_F(base_test, GetEfiVariableHandsOutACopy) {
  // 2000 bytes do not fit the 1024-byte probe, so the copy comes from the second read; checking
  // byte 1999 shows that it reaches the end.
  d.put(u"Blob", fastboot_guid, BS_ATTR | NV_ATTR, std::vector<uint8_t>(2000, 7));
  UINTN size = 0;
  void* data = nullptr;
  UINT32 attributes = 0;
  ASSERT_EQ(get_efi_variable(&fastboot_guid, W("Blob"), &size, &data, &attributes), EFI_SUCCESS);
  EXPECT_EQ(size, 2000u);
  EXPECT_EQ(attributes, BS_ATTR | NV_ATTR);
  EXPECT_EQ(static_cast<UINT8*>(data)[1999], 7);
  FreePool(data);
  // Callers may leave out the attributes. The double insists on a non-null pointer for them, so
  // the helper has to supply its own.
  ASSERT_EQ(get_efi_variable(&fastboot_guid, W("Blob"), &size, &data, nullptr), EFI_SUCCESS);
  FreePool(data);
  // The GUID is part of a variable's identity: the same name under another GUID is not found. The
  // leak check after it covers this failed read too.
  EXPECT_EQ(get_efi_variable(&loader_guid, W("Blob"), &size, &data, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(d.live_allocations, 0);
}

TEST_F(base_test, StringReadersCheckTheStoredForm) {
  struct str_case {
    const char* name;
    std::vector<uint8_t> stored;  // empty vector with present=false: absent
    bool present;
    const char16_t* ascii_reader;  // get_efi_variable_str, null for nothing
    const char16_t* wide_reader;   // get_efi_variable_str16
  };
  // The wide reader wants an even number of bytes ending in a 16-bit zero. 'h' 0 'i' 0 0 has five
  // bytes and is refused, while the ASCII reader sees a final zero byte and returns "h".
  const str_case cases[] = {
      {"ascii with NUL", {'h', 'i', 0}, true, u"hi", nullptr},
      {"ascii without NUL", {'h', 'i'}, true, nullptr, nullptr},
      {"empty value", {}, true, nullptr, nullptr},
      {"absent", {}, false, nullptr, nullptr},
      // The ASCII reader only asks for a final NUL byte: it stops at the first NUL.
      {"wide with NUL", {'h', 0, 'i', 0, 0, 0}, true, u"h", u"hi"},
      {"wide odd size", {'h', 0, 'i', 0, 0}, true, u"h", nullptr},
      {"wide without NUL", {'h', 0, 'i', 0}, true, u"h", nullptr},
      {"wide just NUL", {0, 0}, true, u"", u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    d.variables.clear();
    // A stored value of size 0 and a missing variable differ inside the double, yet both must read
    // as null.
    if (c.present) d.put(u"S", loader_guid, BS_ATTR, c.stored);
    for (int wide = 0; wide < 2; wide++) {
      // Both readers return CHAR16 text, so the ASCII one has to widen its bytes and the same
      // comparison serves for both.
      CHAR16* got = wide ? get_efi_variable_str16(&loader_guid, W("S"))
                         : get_efi_variable_str(&loader_guid, W("S"));
      const char16_t* want = wide ? c.wide_reader : c.ascii_reader;
      if (!want) {
        EXPECT_EQ(got, nullptr) << "wide=" << wide;
      } else {
        ASSERT_NE(got, nullptr) << "wide=" << wide;
        EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(got)), want) << "wide=" << wide;
      }
      if (got) FreePool(got);
    }
  }
  EXPECT_EQ(d.live_allocations, 0);
}

TEST_F(base_test, ByteReaderAndDelete) {
  UINT8 byte = 0;
  // Two bytes are stored to show that the reader takes the first and accepts a longer value.
  d.put(u"B", fastboot_guid, BS_ATTR, {9, 8});
  EXPECT_EQ(get_efi_variable_byte(&fastboot_guid, W("B"), &byte), EFI_SUCCESS);
  EXPECT_EQ(byte, 9);
  // An empty value has no first byte and is reported like a missing variable.
  d.put(u"B", fastboot_guid, BS_ATTR, {});
  EXPECT_EQ(get_efi_variable_byte(&fastboot_guid, W("B"), &byte), EFI_NOT_FOUND);
  EXPECT_EQ(get_efi_variable_byte(&fastboot_guid, W("None"), &byte), EFI_NOT_FOUND);

  EXPECT_EQ(del_efi_variable(&fastboot_guid, W("B")), EFI_SUCCESS);
  EXPECT_EQ(d.find(u"B", fastboot_guid), nullptr);
  // Deleting a variable that is already gone counts as success here, unlike set_efi_variable with
  // size 0, which reports EFI_NOT_FOUND.
  EXPECT_EQ(del_efi_variable(&fastboot_guid, W("B")), EFI_SUCCESS);
  d.put(u"B", fastboot_guid, BS_ATTR, {1});
  // Errors other than "not found" must still reach the caller.
  d.var_fail = [](var_op op, const std::u16string&) {
    return op == var_op::del ? EFI_WRITE_PROTECTED : EFI_SUCCESS;
  };
  EXPECT_EQ(del_efi_variable(&fastboot_guid, W("B")), EFI_WRITE_PROTECTED);
}

TEST_F(base_test, BooleanSettingsParseOnlyExactValues) {
  struct bool_case {
    const char* name;
    bool present;
    std::vector<uint8_t> stored;
    BOOLEAN off_mode_charge;   // default true
    BOOLEAN disable_watchdog;  // default false
  };
  // The two settings have opposite defaults, so a rejected value is told apart from a parsed one:
  // '2' 0 gives TRUE and FALSE, whereas '1' 0 gives TRUE twice and '0' 0 gives FALSE twice.
  // Accepted values are exactly two bytes long.
  const bool_case cases[] = {
      {"absent", false, {}, TRUE, FALSE},
      {"one", true, {'1', 0}, TRUE, TRUE},
      {"zero", true, {'0', 0}, FALSE, FALSE},
      {"zero without NUL", true, {'0'}, TRUE, FALSE},
      {"one without NUL", true, {'1'}, TRUE, FALSE},
      {"other digit", true, {'2', 0}, TRUE, FALSE},
      {"second byte not NUL", true, {'0', '0'}, TRUE, FALSE},
      {"three bytes", true, {'1', 0, 0}, TRUE, FALSE},
      {"empty", true, {}, TRUE, FALSE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the cached settings; otherwise the getters would answer with the previous case's
    // values.
    vars_exit();
    d.variables.clear();
    if (c.present) {
      d.put(u"off-mode-charge", fastboot_guid, BS_ATTR | NV_ATTR, c.stored);
      d.put(u"DisableWatchdog", loader_guid, BS_ATTR, c.stored);
    }
    EXPECT_EQ(get_off_mode_charge(), c.off_mode_charge);
    EXPECT_EQ(get_disable_watchdog(), c.disable_watchdog);
    // The value is cached: a changed variable is not read again.
    d.variables.clear();
    // An empty log after the second pair of reads proves that no variable service was called.
    d.calls.clear();
    EXPECT_EQ(get_off_mode_charge(), c.off_mode_charge);
    EXPECT_EQ(get_disable_watchdog(), c.disable_watchdog);
    EXPECT_TRUE(d.calls.empty());
  }
}

TEST_F(base_test, BooleanWritersStoreDigitAndRefreshTheCache) {
  // Fills the cache with the default TRUE, so the FALSE read further down can only come from the
  // setter having updated it.
  EXPECT_TRUE(get_off_mode_charge());
  ASSERT_EQ(set_off_mode_charge(FALSE), EFI_SUCCESS);
  test::variable* v = d.find(u"off-mode-charge", fastboot_guid);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->data, (std::vector<uint8_t>{'0', 0}));
  EXPECT_EQ(v->attributes, BS_ATTR | NV_ATTR);
  d.calls.clear();
  EXPECT_FALSE(get_off_mode_charge());
  EXPECT_TRUE(d.calls.empty());

  struct writer_case {
    const char16_t* name;
    EFI_STATUS (*set)(BOOLEAN);
  };
  // These setters share one signature and store the same form under fastboot_guid. off-mode-charge
  // already holds '0' at this point, so its write replaces a value while the others create one.
  const writer_case writers[] = {{u"CrashEventMenu", set_crash_event_menu},
                                 {u"SlotFallback", set_slot_fallback},
                                 {u"off-mode-charge", set_off_mode_charge}};
  for (const auto& w : writers) {
    ASSERT_EQ(w.set(TRUE), EFI_SUCCESS);
    test::variable* stored = d.find(w.name, fastboot_guid);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->data, (std::vector<uint8_t>{'1', 0}));
    EXPECT_EQ(stored->attributes, BS_ATTR | NV_ATTR);
  }

  // Stored as the raw byte 7, not as the digit '7' with a NUL.
  ASSERT_EQ(set_watchdog_counter_max(7), EFI_SUCCESS);
  EXPECT_EQ(d.find(u"WatchdogCounterMax", fastboot_guid)->data, std::vector<uint8_t>{7});
  EXPECT_EQ(d.find(u"WatchdogCounterMax", fastboot_guid)->attributes, BS_ATTR | NV_ATTR);
}

TEST_F(base_test, FailedBooleanWriteLogsAndKeepsTheCache) {
  // Puts TRUE into the cache before the write fails.
  EXPECT_TRUE(get_off_mode_charge());
  d.var_fail = [](var_op op, const std::u16string&) {
    return op == var_op::set ? EFI_DEVICE_ERROR : EFI_SUCCESS;
  };
  EXPECT_EQ(set_off_mode_charge(FALSE), EFI_DEVICE_ERROR);
  EXPECT_NE(d.serial_output.find(crlf("Failed to set off-mode-charge variable: Device Error\n")),
            std::string::npos);
  // A setter that updated the cache before checking the write's status would answer FALSE here.
  EXPECT_TRUE(get_off_mode_charge());
  EXPECT_EQ(set_watchdog_counter_max(3), EFI_DEVICE_ERROR);
}

TEST_F(base_test, RebootReason) {
  // The missing variable gives null, and that result must not stick: the same getter has to find
  // the reason written next.
  EXPECT_EQ(get_reboot_reason(), nullptr);

  ASSERT_EQ(set_reboot_reason(W("watchdog")), EFI_SUCCESS);
  test::variable* v = d.find(u"LoaderEntryRebootReason", loader_guid);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->attributes, BS_ATTR);
  // Eight characters and the NUL make nine UTF-16 units, or 18 bytes.
  EXPECT_EQ(v->data.size(), 18u);
  const CHAR16* reason = get_reboot_reason();
  ASSERT_NE(reason, nullptr);
  EXPECT_EQ(StrCmp(reason, W("watchdog")), 0);
  // Cached: a later change is not seen.
  d.put_text16(u"LoaderEntryRebootReason", loader_guid, BS_ATTR, u"other");
  EXPECT_EQ(StrCmp(get_reboot_reason(), W("watchdog")), 0);
}

// The lengths straddle the limit: 63 characters pass unchanged, while 64 and 70 are both cut to 63
// and logged.
TEST_F(base_test, LongRebootReasonIsTruncatedTo63) {
  struct length_case {
    size_t length;
    size_t kept;
    bool logged;
  };
  for (const auto& c :
       {length_case{63, 63, false}, length_case{64, 63, true}, length_case{70, 63, true}}) {
    SCOPED_TRACE(c.length);
    // The reason is cached after its first read, so the next length would not be seen without
    // this.
    vars_exit();
    d.serial_output.clear();
    std::u16string text;
    // The letters run through the alphabet and start again after 26, so a shifted or missing
    // character shows up in the comparison.
    for (size_t i = 0; i < c.length; i++) text.push_back(u'a' + i % 26);
    d.put_text16(u"LoaderEntryRebootReason", loader_guid, BS_ATTR, text);
    const CHAR16* reason = get_reboot_reason();
    ASSERT_NE(reason, nullptr);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(reason)), text.substr(0, c.kept));
    EXPECT_EQ(d.serial_output.find(crlf("Reboot reason string is too long, truncating\n")) !=
                  std::string::npos,
              c.logged);
  }
}

// A kept name counts only together with its own GUID: OEMLock under fastboot_guid and VantorelLogs
// under loader_guid stay, while the same names with those GUIDs swapped are erased.
TEST_F(base_test, EraseLoaderVariablesKeepsLockAndLog) {
  const std::u16string long_name(40, u'L');  // 82 bytes with its NUL: the buffer grows
  d.put_text(u"OEMLock", fastboot_guid, BS_ATTR | NV_ATTR, "1");
  d.put_text(u"Keep", other_guid, BS_ATTR, "1");
  d.put_text(u"off-mode-charge", fastboot_guid, BS_ATTR | NV_ATTR, "1");
  d.put_text(u"VantorelLogs", loader_guid, BS_ATTR | NV_ATTR | RT_ATTR, "log");
  d.put_text(u"OEMLock", loader_guid, BS_ATTR, "1");
  d.put_text(long_name, loader_guid, BS_ATTR, "1");
  d.put_text(u"VantorelLogs", fastboot_guid, BS_ATTR, "1");
  d.put_text(u"OEMLock", other_guid, BS_ATTR, "1");

  // The double loses its place when the variable used as cursor is deleted, so the walk must not
  // go on from a name it has just erased.
  ASSERT_EQ(erase_loader_variables(), EFI_SUCCESS);
  std::vector<std::pair<std::u16string, bool>> left;
  // The flag tells whether an entry belongs to other_guid. It cannot tell the loader's GUID from
  // fastboot's, which is why the two kept variables are also looked up by GUID below.
  for (const auto& v : d.variables)
    left.push_back({v.name, memcmp(&v.guid, &other_guid, sizeof(EFI_GUID)) == 0});
  const std::vector<std::pair<std::u16string, bool>> expected = {
      {u"OEMLock", false}, {u"Keep", true}, {u"VantorelLogs", false}, {u"OEMLock", true}};
  EXPECT_EQ(left, expected);
  ASSERT_NE(d.find(u"OEMLock", fastboot_guid), nullptr);
  ASSERT_NE(d.find(u"VantorelLogs", loader_guid), nullptr);
  EXPECT_EQ(d.live_allocations, 0);
}

TEST_F(base_test, EraseLoaderVariablesFailures) {
  // A delete that fails is logged and the walk goes on past it.
  d.put_text(u"Stuck", loader_guid, BS_ATTR, "1");
  // Created after "Stuck" and so enumerated after it; its removal shows that the walk went on.
  d.put_text(u"Gone", loader_guid, BS_ATTR, "1");
  d.var_fail = [](var_op op, const std::u16string& name) {
    return op == var_op::del && name == u"Stuck" ? EFI_WRITE_PROTECTED : EFI_SUCCESS;
  };
  // A failed deletion is logged but does not change the overall status.
  EXPECT_EQ(erase_loader_variables(), EFI_SUCCESS);
  EXPECT_NE(d.find(u"Stuck", loader_guid), nullptr);
  EXPECT_EQ(d.find(u"Gone", loader_guid), nullptr);
  EXPECT_NE(d.serial_output.find(crlf("Failed to delete Stuck:4A67B082-0A4C-41CF-B6C7-440B29BB8C4F "
                                      "EFI variable: Write Protected\n")),
            std::string::npos)
      << d.serial_output;

  d.var_fail = [](var_op op, const std::u16string&) {
    return op == var_op::next ? EFI_DEVICE_ERROR : EFI_SUCCESS;
  };
  // An enumeration error other than the end of the list stops the walk and is returned.
  EXPECT_EQ(erase_loader_variables(), EFI_DEVICE_ERROR);
  EXPECT_NE(d.serial_output.find(crlf("GetNextVariableName failed: Device Error\n")),
            std::string::npos);
  d.var_fail = nullptr;

  // 64 is the size in bytes of the first name buffer.
  d.alloc_fail = [](UINTN size) { return size == 64; };
  EXPECT_EQ(erase_loader_variables(), EFI_OUT_OF_RESOURCES);
  EXPECT_NE(d.serial_output.find(crlf("Failed to allocate variable name buffer\n")),
            std::string::npos);

  // This name needs 82 bytes, more than the first 64, so refusing an allocation of 82 hits the
  // step that enlarges the buffer.
  d.put_text(std::u16string(40, u'L'), loader_guid, BS_ATTR, "1");
  d.alloc_fail = [](UINTN size) { return size == 82; };
  EXPECT_EQ(erase_loader_variables(), EFI_OUT_OF_RESOURCES);
  EXPECT_NE(d.serial_output.find(crlf("Failed to re-allocate variable name buffer\n")),
            std::string::npos);
  d.alloc_fail = nullptr;
  // The first name buffer has to be released even when enlarging it fails.
  EXPECT_EQ(d.live_allocations, 0);
}

}  // namespace
