// Console in, console out, Serial I/O, the loaded image and the layer-version protocol
// as the loader finds them.
#include <cstring>

#include "core_env.h"

namespace {

using core_test::console_capture;
using core_test::u16;

// Checks the consoles, the serial port, the loaded image and the layer version through the same
// tables and protocol calls that the loader uses. Output tests capture the runtime console and
// compare its bytes. The image tests start the layer with the default words, no words or odd
// words, and read the joined text back from LoadOptions.
class consoles : public core_test::layer_test {};

TEST_F(consoles, ConsoleOutWritesEachCharacterAsAByte) {
  std::u16string text = u"fastboot: ready\r\n";
  text.push_back(char16_t(0x0141));  // taken as its low 8 bits: 'A'
  console_capture capture;
  EXPECT_EQ(st_->ConOut->OutputString(st_->ConOut, core_test::c16(text)), EFI_SUCCESS);
  // Longer than any internal chunk.
  std::u16string long_text(300, u'x');
  EXPECT_EQ(st_->ConOut->OutputString(st_->ConOut, core_test::c16(long_text)), EFI_SUCCESS);
  // One capture spans both calls, so the texts follow each other directly. The CR LF passes
  // through unchanged and no text is lost in the long string.
  EXPECT_EQ(capture.text(), "fastboot: ready\r\nA" + std::string(300, 'x'));
}

TEST_F(consoles, ConsoleOutAndInAnswers) {
  SIMPLE_TEXT_OUTPUT_INTERFACE* out = st_->ConOut;
  EXPECT_EQ(out->Reset(out, FALSE), EFI_SUCCESS);
  std::u16string text = u"x";
  EXPECT_EQ(out->TestString(out, core_test::c16(text)), EFI_SUCCESS);
  UINTN columns, rows;
  EXPECT_EQ(out->QueryMode(out, 0, &columns, &rows), EFI_UNSUPPORTED);
  EXPECT_EQ(out->SetMode(out, 0), EFI_UNSUPPORTED);
  EXPECT_EQ(out->SetAttribute(out, 0), EFI_UNSUPPORTED);
  EXPECT_EQ(out->ClearScreen(out), EFI_UNSUPPORTED);
  EXPECT_EQ(out->SetCursorPosition(out, 0, 0), EFI_UNSUPPORTED);
  EXPECT_EQ(out->EnableCursor(out, TRUE), EFI_UNSUPPORTED);
  ASSERT_NE(out->Mode, nullptr);
  // No text mode is on offer, in keeping with the refused QueryMode and SetMode calls, but the
  // Mode structure itself must exist for callers that read it.
  EXPECT_EQ(out->Mode->MaxMode, 0);

  SIMPLE_INPUT_INTERFACE* in = st_->ConIn;
  EXPECT_EQ(in->Reset(in, FALSE), EFI_SUCCESS);
  EFI_INPUT_KEY key;
  EXPECT_EQ(in->ReadKeyStroke(in, &key), EFI_NOT_FOUND);
  // There is no event to wait on, so a caller can only poll ReadKeyStroke.
  EXPECT_EQ(in->WaitForKey, nullptr);

  // Both are registered under their protocols on their own handles.
  void* found = nullptr;
  EFI_GUID input = SIMPLE_TEXT_INPUT_PROTOCOL, output = SIMPLE_TEXT_OUTPUT_PROTOCOL;
  EXPECT_EQ(bs_->HandleProtocol(st_->ConsoleInHandle, &input, &found), EFI_SUCCESS);
  EXPECT_EQ(found, in);
  EXPECT_EQ(bs_->HandleProtocol(st_->ConsoleOutHandle, &output, &found), EFI_SUCCESS);
  EXPECT_EQ(found, out);
  EXPECT_NE(st_->ConsoleInHandle, st_->ConsoleOutHandle);
}

TEST_F(consoles, SerialWritesToTheRuntimeConsole) {
  void* found = nullptr;
  EFI_GUID serial_guid = SERIAL_IO_PROTOCOL;
  ASSERT_EQ(LibLocateProtocol(&serial_guid, &found), EFI_SUCCESS);
  auto* serial = static_cast<EFI_SERIAL_IO_PROTOCOL*>(found);
  EXPECT_EQ(serial->Revision, 0x00010000u);
  EXPECT_EQ(serial->Reset(serial), EFI_SUCCESS);
  EXPECT_EQ(serial->SetAttributes(serial, 115200, 1, 1, NoParity, 8, OneStopBit), EFI_SUCCESS);

  char data[] = "abc\0def";
  // Counts the zero byte in the middle but not the literal's own terminator. Write must go by this
  // size and not stop at the zero.
  UINTN size = 7;
  console_capture capture;
  EXPECT_EQ(serial->Write(serial, &size, data), EFI_SUCCESS);
  EXPECT_EQ(size, 7u);
  UINTN zero = 0;
  EXPECT_EQ(serial->Write(serial, &zero, data), EFI_SUCCESS);
  // The explicit length 7 is needed here too, or the expected string would end after "abc". The
  // write of zero bytes adds nothing.
  EXPECT_EQ(capture.text(), std::string("abc\0def", 7));

  EXPECT_EQ(serial->Write(nullptr, &size, data), EFI_INVALID_PARAMETER);
  EXPECT_EQ(serial->Write(serial, nullptr, data), EFI_INVALID_PARAMETER);
  EXPECT_EQ(serial->Write(serial, &size, nullptr), EFI_INVALID_PARAMETER);
  UINT32 control;
  EXPECT_EQ(serial->SetControl(serial, 0), EFI_UNSUPPORTED);
  EXPECT_EQ(serial->GetControl(serial, &control), EFI_UNSUPPORTED);
  EXPECT_EQ(serial->Read(serial, &size, data), EFI_UNSUPPORTED);
}

TEST_F(consoles, LoadedImageCarriesTheJoinedWordsAndTheLayerVersion) {
  void* found = nullptr;
  EFI_GUID loaded_image_guid = LOADED_IMAGE_PROTOCOL;
  ASSERT_EQ(bs_->HandleProtocol(image_, &loaded_image_guid, &found), EFI_SUCCESS);
  auto* image = static_cast<EFI_LOADED_IMAGE*>(found);
  EXPECT_EQ(image->Revision, 0x1000u);
  EXPECT_EQ(image->ParentHandle, nullptr);
  EXPECT_EQ(image->SystemTable, st_);
  EXPECT_EQ(image->DeviceHandle, nullptr);
  EXPECT_EQ(image->FilePath, nullptr);
  // The size stays 0 although LoadOptions is set, so the text has to be read up to its terminating
  // zero, as u16 does.
  EXPECT_EQ(image->LoadOptionsSize, 0u);
  ASSERT_NE(image->LoadOptions, nullptr);
  EXPECT_EQ(u16(static_cast<CHAR16*>(image->LoadOptions)), u"HFW.bdev=VIRTUAL quiet");
  EXPECT_EQ(image->ImageBase, nullptr);
  EXPECT_EQ(image->ImageSize, 0u);

  EFI_GUID version_guid = tessaro::LAYER_VERSION_GUID;
  ASSERT_EQ(bs_->HandleProtocol(image_, &version_guid, &found), EFI_SUCCESS);
  auto* version = static_cast<tessaro::layer_version*>(found);
  EXPECT_EQ(version->major, 2u);
  EXPECT_EQ(version->minor, 2u);
}

class consoles_no_words : public core_test::layer_test {
 protected:
  // The empty list replaces the default words, so the layer is started with a word count of 0.
  consoles_no_words() : layer_test({}) {}
};

TEST_F(consoles_no_words, EmptyWordListLeavesNoLoadOptions) {
  void* found = nullptr;
  EFI_GUID loaded_image_guid = LOADED_IMAGE_PROTOCOL;
  ASSERT_EQ(bs_->HandleProtocol(image_, &loaded_image_guid, &found), EFI_SUCCESS);
  EXPECT_EQ(static_cast<EFI_LOADED_IMAGE*>(found)->LoadOptions, nullptr);
}

class consoles_odd_words : public core_test::layer_test {
 protected:
  consoles_odd_words() : layer_test({"", "a", "é"}) {}
};

TEST_F(consoles_odd_words, EveryByteIsWidenedAndEmptyWordsKeepTheirBlank) {
  void* found = nullptr;
  EFI_GUID loaded_image_guid = LOADED_IMAGE_PROTOCOL;
  ASSERT_EQ(bs_->HandleProtocol(image_, &loaded_image_guid, &found), EFI_SUCCESS);
  // Joining "", "a" and the two-byte UTF-8 word with single blanks gives a blank, "a", a blank,
  // then 0xC3 and 0xA9 as separate CHAR16 units. The text is not decoded as UTF-8.
  std::u16string expected = u" a ";
  expected += char16_t(0xC3);
  expected += char16_t(0xA9);
  EXPECT_EQ(u16(static_cast<CHAR16*>(static_cast<EFI_LOADED_IMAGE*>(found)->LoadOptions)),
            expected);
}

}  // namespace
