// The log: serial set-up, formatting limits, the ring and its save into "VantorelLogs".
#include <string>

#include "fixture.h"

namespace {

using test::var_op;

// The output of one message of exactly n bytes (its "\r\n" included), tagged with its
// number.
std::string message(int number, size_t n) {
  std::string text = "m" + std::to_string(number) + " ";
  text.resize(n - 2, 'x');
  return text + "\r\n";
}

// Prints text with "%s", its "\r\n" given as "\n" as the loader's messages are.
void print(const std::string& text) {
  std::u16string wide;
  for (char c : text)
    if (c != '\r') wide.push_back(static_cast<char16_t>(c));
  log_printf(W("%s"), reinterpret_cast<const CHAR16*>(wide.c_str()));
}

TEST_F(base_test, FirstMessageSetsUpTheSerialPortOnce) {
  log_printf(W("hello %d %a\n"), 42, "world");
  log_printf(W("again\n"));
  EXPECT_EQ(d.serial_output, crlf("hello 42 world\nagain\n"));
  EXPECT_EQ(d.attribute_calls, 1);
  EXPECT_EQ(d.reset_calls, 1);
  EXPECT_EQ(d.baud, 115200u);
  EXPECT_EQ(d.fifo, 1u);
  EXPECT_EQ(d.timeout, 1u);
  EXPECT_EQ(d.parity, NoParity);
  EXPECT_EQ(d.data_bits, 8u);
  EXPECT_EQ(d.stop_bits, OneStopBit);
}

TEST_F(base_test, MessagesBeforeASerialPortAreLost) {
  d.serial_present = false;
  log_printf(W("lost\n"));
  d.serial_present = true;
  log_printf(W("kept\n"));
  EXPECT_EQ(d.serial_output, crlf("kept\n"));
  ASSERT_EQ(log_flush_to_var(TRUE), EFI_SUCCESS);
  EXPECT_EQ(saved_log(), crlf("kept\n"));
}

// A failed attribute or reset step loses the message that found the port; the port
// stays known and the step is not tried again.
TEST_F(base_test, FailedPortSetUpIsTriedOnce) {
  struct step_case {
    const char* name;
    EFI_STATUS attributes;
    EFI_STATUS reset;
    int reset_calls;
  };
  const step_case cases[] = {
      {"attributes fail", EFI_DEVICE_ERROR, EFI_SUCCESS, 0},
      {"reset fails", EFI_SUCCESS, EFI_DEVICE_ERROR, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::uefi_double fresh;
    fresh.install();
    log_exit();
    fresh.attributes_status = c.attributes;
    fresh.reset_status = c.reset;
    log_printf(W("first\n"));
    log_printf(W("second\n"));
    EXPECT_EQ(fresh.serial_output, crlf("second\n"));
    EXPECT_EQ(fresh.attribute_calls, 1);
    EXPECT_EQ(fresh.reset_calls, c.reset_calls);
  }
  d.install();
}

TEST_F(base_test, LongMessageIsCutTo127Characters) {
  print(std::string(200, 'a'));
  EXPECT_EQ(d.serial_output, std::string(127, 'a'));
  ASSERT_EQ(log_flush_to_var(TRUE), EFI_SUCCESS);
  EXPECT_EQ(saved_log(), std::string(127, 'a'));
}

TEST_F(base_test, NonAsciiMessageIsDroppedEntirely) {
  log_printf(W("before\n"));
  const CHAR16 accented[] = {'c', 'a', 'f', 0xE9, '\n', 0};
  log_printf(W("%s"), accented);
  log_printf(W("after\n"));
  EXPECT_EQ(d.serial_output, crlf("before\nafter\n"));
  ASSERT_EQ(log_flush_to_var(TRUE), EFI_SUCCESS);
  EXPECT_EQ(saved_log(), crlf("before\nafter\n"));
}

TEST_F(base_test, FailedOrOverreportedWriteKeepsMessageOutOfTheRing) {
  log_printf(W("one\n"));
  d.write_status = EFI_DEVICE_ERROR;
  log_printf(W("two\n"));
  d.write_status = EFI_SUCCESS;
  // A port that claims more than it was given: there is nothing to copy beyond the text.
  d.write_report = [](UINTN) -> UINTN { return 5000; };
  log_printf(W("three\n"));
  d.write_report = [](UINTN requested) { return requested - 1; };
  log_printf(W("four\n"));
  d.write_report = nullptr;
  ASSERT_EQ(log_flush_to_var(TRUE), EFI_SUCCESS);
  // The ring keeps what the port reports as written.
  EXPECT_EQ(saved_log(), "one\r\nfour\r");
}

TEST_F(base_test, RingWrapsAtTheMessageThatWouldReach4096) {
  // 63 messages of 64 bytes fill 4032 bytes without a wrap.
  for (int i = 1; i <= 63; i++) print(message(i, 64));
  ASSERT_EQ(log_flush_to_var(TRUE), EFI_SUCCESS);
  std::string expected;
  for (int i = 1; i <= 63; i++) expected += message(i, 64);
  EXPECT_EQ(saved_log(), expected);

  // The 64th would reach exactly 4096: it goes to the start and overwrites the first.
  print(message(64, 64));
  ASSERT_EQ(log_flush_to_var(TRUE), EFI_SUCCESS);
  expected.clear();
  for (int i = 2; i <= 64; i++) expected += message(i, 64);
  EXPECT_EQ(saved_log().size(), 4032u);
  EXPECT_EQ(saved_log(), expected);
}

TEST_F(base_test, NewTextBeyondTheOldWrapIsSavedAlone) {
  // 40 messages of 100 bytes, then the 41st wraps (4100 >= 4096): wrap length 4000.
  for (int i = 1; i <= 41; i++) print(message(i, 100));
  // 31 messages of 127 bytes bring the write position to 4037, past the wrap length.
  std::string expected = message(41, 100);
  for (int i = 100; i < 131; i++) {
    print(message(i, 127));
    expected += message(i, 127);
  }
  ASSERT_EQ(log_flush_to_var(TRUE), EFI_SUCCESS);
  EXPECT_EQ(saved_log(), expected);
}

TEST_F(base_test, SaveAttributesFollowTheFlag) {
  log_printf(W("text\n"));
  ASSERT_EQ(log_flush_to_var(TRUE), EFI_SUCCESS);
  ASSERT_NE(d.find(u"VantorelLogs", loader_guid), nullptr);
  EXPECT_EQ(d.find(u"VantorelLogs", loader_guid)->attributes, BS_ATTR | RT_ATTR | NV_ATTR);
  // The volatile save before the kernel starts: deleted and written again.
  d.calls.clear();
  ASSERT_EQ(log_flush_to_var(FALSE), EFI_SUCCESS);
  EXPECT_EQ(d.find(u"VantorelLogs", loader_guid)->attributes, BS_ATTR | RT_ATTR);
  EXPECT_EQ(saved_log(), crlf("text\n"));
  EXPECT_EQ(d.count(var_op::del), 1u);
}

// A loader that keeps saving (an error logged again and again) writes the store only when
// there is something new to save.
TEST_F(base_test, SaveWithNothingNewWritesNothing) {
  log_printf(W("text\n"));
  ASSERT_EQ(log_flush_to_var(TRUE), EFI_SUCCESS);
  d.calls.clear();
  ASSERT_EQ(log_flush_to_var(TRUE), EFI_SUCCESS);
  EXPECT_TRUE(d.calls.empty());
  // New text, or the other kind of save, is written.
  log_printf(W("more\n"));
  ASSERT_EQ(log_flush_to_var(TRUE), EFI_SUCCESS);
  EXPECT_FALSE(d.calls.empty());
  EXPECT_EQ(saved_log(), crlf("text\nmore\n"));
  d.calls.clear();
  ASSERT_EQ(log_flush_to_var(FALSE), EFI_SUCCESS);
  EXPECT_FALSE(d.calls.empty());
  EXPECT_EQ(d.find(u"VantorelLogs", loader_guid)->attributes, BS_ATTR | RT_ATTR);
  // A save that failed is tried again.
  d.calls.clear();
  d.var_fail = [](var_op op, const std::u16string&) {
    return op == var_op::set ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
  };
  EXPECT_NE(log_flush_to_var(TRUE), EFI_SUCCESS);
  d.var_fail = nullptr;
  d.calls.clear();
  ASSERT_EQ(log_flush_to_var(TRUE), EFI_SUCCESS);
  EXPECT_FALSE(d.calls.empty());
}

TEST_F(base_test, EmptyLogSaveDeletesTheVariable) {
  d.put_text(u"VantorelLogs", loader_guid, BS_ATTR | RT_ATTR | NV_ATTR, "old log");
  EXPECT_EQ(log_flush_to_var(TRUE), EFI_SUCCESS);
  EXPECT_EQ(saved_log(), "<absent>");
}

TEST_F(base_test, ErrorInsideTheSaveDoesNotRecurse) {
  log_printf(W("first\n"));
  // A volatile copy exists, so the non-volatile save must delete it, and that fails.
  d.put_text(u"VantorelLogs", loader_guid, BS_ATTR | RT_ATTR, "volatile");
  d.var_fail = [](var_op op, const std::u16string&) {
    return op == var_op::del ? EFI_WRITE_PROTECTED : EFI_SUCCESS;
  };
  EXPECT_EQ(log_flush_to_var(TRUE), EFI_WRITE_PROTECTED);
  EXPECT_NE(d.serial_output.find(crlf("Couldn't clear EFI variable: Write Protected\n")),
            std::string::npos);
  // The inner save of log_error stopped at the busy flag: one delete attempt in all.
  EXPECT_EQ(d.count(var_op::del), 1u);
  EXPECT_EQ(saved_log(), "volatile");
  // The flag is clear again afterwards.
  d.var_fail = nullptr;
  EXPECT_EQ(log_flush_to_var(TRUE), EFI_SUCCESS);
  EXPECT_EQ(saved_log(), crlf("first\nCouldn't clear EFI variable: Write Protected\n"));
}

TEST_F(base_test, WrappedSaveWithoutMemory) {
  for (int i = 1; i <= 64; i++) print(message(i, 64));
  d.alloc_fail = [](UINTN size) { return size == 4032; };
  EXPECT_EQ(log_flush_to_var(TRUE), EFI_OUT_OF_RESOURCES);
  d.alloc_fail = nullptr;
  EXPECT_EQ(log_flush_to_var(TRUE), EFI_SUCCESS);
  EXPECT_EQ(saved_log().size(), 4032u);
  EXPECT_EQ(d.live_allocations, 0);
}

TEST_F(base_test, LogErrorPrintsAndSaves) {
  log_error(W("Failed to set %s variable: %r\n"), W("x"), EFI_NOT_FOUND);
  EXPECT_EQ(saved_log(), crlf("Failed to set x variable: Not Found\n"));
  EXPECT_EQ(d.find(u"VantorelLogs", loader_guid)->attributes, BS_ATTR | RT_ATTR | NV_ATTR);
}

}  // namespace
