// The protocol registry through the boot-services table, as the loader and the drivers
// use it.
#include <algorithm>
#include <cstring>
#include <functional>

#include "core_env.h"

namespace {

using core_test::test_guid;

// Exercises the protocol registry through the boot-services table, along with the device path
// search and the template helpers built around it. Tests install addresses of dummy integers as
// interfaces and look them up again by handle, GUID or path. The fixture's install records each
// success in installed_, and TearDown removes what is recorded before the layer stops. A test that
// removes or replaces an interface itself has to bring installed_ into line.
class registry : public core_test::layer_test {
 protected:
  void TearDown() override {
    // Leave no test protocol behind for the layer's own exit.
    for (auto& [handle, guid, interface] : installed_) {
      // The status is ignored on purpose of clean-up only: an entry is removed just when handle,
      // GUID and interface all match.
      bs_->UninstallProtocolInterface(handle, &guid, interface);
    }
    layer_test::TearDown();
  }

  // A null handle asks for a new one. The parameter is a local copy that the call fills in, so
  // callers must use the returned value.
  EFI_HANDLE install(EFI_HANDLE handle, EFI_GUID guid, void* interface) {
    EXPECT_EQ(bs_->InstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, interface),
              EFI_SUCCESS);
    installed_.push_back({handle, guid, interface});
    return handle;
  }

  // Returns one element per protocol installed, so a handle with two protocols appears twice. The
  // size goes in as the capacity in bytes and comes back as the bytes used, hence the division.
  // The GUID does not filter this search but must not be null.
  std::vector<EFI_HANDLE> all_handles() {
    EFI_GUID any = test_guid(0);
    std::vector<EFI_HANDLE> handles(64);
    UINTN size = handles.size() * sizeof(EFI_HANDLE);
    EXPECT_EQ(bs_->LocateHandle(AllHandles, &any, nullptr, &size, handles.data()), EFI_SUCCESS);
    handles.resize(size / sizeof(EFI_HANDLE));
    return handles;
  }

  struct entry {
    EFI_HANDLE handle;
    EFI_GUID guid;
    void* interface;
  };
  std::vector<entry> installed_;
  int a = 1, b = 2, c = 3;
};

TEST_F(registry, InstallOnNewHandleThenSecondProtocolOnSameHandle) {
  EFI_GUID p = test_guid(1), q = test_guid(2);
  EFI_HANDLE h = install(nullptr, p, &a);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(install(h, q, &b), h);

  void* found = nullptr;
  EXPECT_EQ(bs_->HandleProtocol(h, &p, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &a);
  EXPECT_EQ(bs_->HandleProtocol(h, &q, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &b);

  // The same protocol twice on one handle is refused.
  EFI_HANDLE again = h;
  // The interface differs from the first one, so it is the pair of handle and GUID that is
  // refused, not a repeated pointer.
  EXPECT_EQ(bs_->InstallProtocolInterface(&again, &p, EFI_NATIVE_INTERFACE, &c),
            EFI_INVALID_PARAMETER);
}

TEST_F(registry, LocateByProtocolListsHandlesInSlotOrder) {
  EFI_GUID p = test_guid(1);
  EFI_HANDLE h1 = install(nullptr, p, &a);
  EFI_HANDLE h2 = install(nullptr, p, &b);
  EFI_HANDLE buffer[4] = {};
  UINTN size = sizeof(buffer);
  ASSERT_EQ(bs_->LocateHandle(ByProtocol, &p, nullptr, &size, buffer), EFI_SUCCESS);
  // The size shrinks from room for four handles to the two written.
  EXPECT_EQ(size, 2 * sizeof(EFI_HANDLE));
  EXPECT_EQ(buffer[0], h1);
  EXPECT_EQ(buffer[1], h2);
}

TEST_F(registry, AllHandlesListsAHandleOncePerProtocolAndReportsTheSizeNeeded) {
  // The layer has protocols of its own, so the test counts from here and not from zero.
  size_t before = all_handles().size();
  EFI_GUID p = test_guid(1), q = test_guid(2);
  EFI_HANDLE h = install(nullptr, p, &a);
  install(h, q, &b);

  std::vector<EFI_HANDLE> handles = all_handles();
  ASSERT_EQ(handles.size(), before + 2);
  EXPECT_EQ(std::count(handles.begin(), handles.end(), h), 2);

  // One handle fewer than needed.
  EFI_GUID any = test_guid(0);
  std::vector<EFI_HANDLE> small(handles.size() - 1);
  UINTN size = small.size() * sizeof(EFI_HANDLE);
  EXPECT_EQ(bs_->LocateHandle(AllHandles, &any, nullptr, &size, small.data()),
            EFI_BUFFER_TOO_SMALL);
  // On failure the size reports what the full list needs, so a caller can allocate that much and
  // try again.
  EXPECT_EQ(size, handles.size() * sizeof(EFI_HANDLE));
}

TEST_F(registry, LocateHandleSearchTypesAndAbsentProtocol) {
  EFI_GUID p = test_guid(1);
  EFI_HANDLE buffer[2];
  UINTN size = sizeof(buffer);
  EXPECT_EQ(bs_->LocateHandle(ByProtocol, &p, nullptr, &size, buffer), EFI_NOT_FOUND);
  EXPECT_EQ(bs_->LocateHandle(ByRegisterNotify, &p, nullptr, &size, buffer), EFI_UNSUPPORTED);
  // The value 3 is one past ByProtocol, the last search type, and is treated as a bad argument,
  // not as an unsupported search.
  EXPECT_EQ(bs_->LocateHandle(static_cast<EFI_LOCATE_SEARCH_TYPE>(3), &p, nullptr, &size, buffer),
            EFI_INVALID_PARAMETER);

  UINTN count = 0;
  EFI_HANDLE* list = nullptr;
  EXPECT_EQ(bs_->LocateHandleBuffer(ByProtocol, &p, nullptr, &count, &list), EFI_NOT_FOUND);
  EXPECT_EQ(bs_->LocateHandleBuffer(ByRegisterNotify, &p, nullptr, &count, &list), EFI_UNSUPPORTED);
  // Unlike LocateHandle, this call finds nothing for AllHandles when the GUID is absent, even
  // though the layer's own handles exist.
  EXPECT_EQ(bs_->LocateHandleBuffer(AllHandles, &p, nullptr, &count, &list), EFI_NOT_FOUND);

  EFI_HANDLE h1 = install(nullptr, p, &a);
  EFI_HANDLE h2 = install(nullptr, p, &b);
  ASSERT_EQ(bs_->LocateHandleBuffer(ByProtocol, &p, nullptr, &count, &list), EFI_SUCCESS);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(list[0], h1);
  EXPECT_EQ(list[1], h2);
  // The list is allocated for the caller, who has to free it.
  EXPECT_EQ(bs_->FreePool(list), EFI_SUCCESS);
}

TEST_F(registry, NullArgumentsAreRefused) {
  EFI_GUID p = test_guid(1);
  EFI_HANDLE h = install(nullptr, p, &a);
  EFI_HANDLE none = nullptr;
  void* out = nullptr;
  EFI_HANDLE buffer[2];
  UINTN size = sizeof(buffer);
  UINTN count = 0;
  EFI_HANDLE* list = nullptr;
  // A valid pointer to a null path, so that the last two rows tell a null argument from a null
  // path behind it.
  EFI_DEVICE_PATH* no_path = nullptr;
  struct {
    const char* name;
    std::function<EFI_STATUS()> call;
  } cases[] = {
      {"install null handle pointer",
       [&] { return bs_->InstallProtocolInterface(nullptr, &p, EFI_NATIVE_INTERFACE, &a); }},
      {"install null protocol",
       [&] { return bs_->InstallProtocolInterface(&none, nullptr, EFI_NATIVE_INTERFACE, &a); }},
      {"install non-native interface type",
       [&] {
         return bs_->InstallProtocolInterface(&none, &p, static_cast<EFI_INTERFACE_TYPE>(1), &a);
       }},
      {"reinstall null handle",
       [&] { return bs_->ReinstallProtocolInterface(nullptr, &p, &a, &b); }},
      {"reinstall null protocol",
       [&] { return bs_->ReinstallProtocolInterface(h, nullptr, &a, &b); }},
      {"uninstall null handle", [&] { return bs_->UninstallProtocolInterface(nullptr, &p, &a); }},
      {"uninstall null protocol", [&] { return bs_->UninstallProtocolInterface(h, nullptr, &a); }},
      {"handle protocol null handle", [&] { return bs_->HandleProtocol(nullptr, &p, &out); }},
      {"handle protocol null protocol", [&] { return bs_->HandleProtocol(h, nullptr, &out); }},
      {"handle protocol null out", [&] { return bs_->HandleProtocol(h, &p, nullptr); }},
      {"open protocol null out",
       [&] { return bs_->OpenProtocol(h, &p, nullptr, nullptr, nullptr, 0); }},
      {"locate handle null protocol even for all handles",
       [&] { return bs_->LocateHandle(AllHandles, nullptr, nullptr, &size, buffer); }},
      {"locate handle null size",
       [&] { return bs_->LocateHandle(ByProtocol, &p, nullptr, nullptr, buffer); }},
      {"locate handle null buffer",
       [&] { return bs_->LocateHandle(ByProtocol, &p, nullptr, &size, nullptr); }},
      {"locate handle buffer null protocol",
       [&] { return bs_->LocateHandleBuffer(ByProtocol, nullptr, nullptr, &count, &list); }},
      {"locate handle buffer null count",
       [&] { return bs_->LocateHandleBuffer(ByProtocol, &p, nullptr, nullptr, &list); }},
      {"locate handle buffer null buffer",
       [&] { return bs_->LocateHandleBuffer(ByProtocol, &p, nullptr, &count, nullptr); }},
      {"locate handle buffer bad type",
       [&] {
         return bs_->LocateHandleBuffer(static_cast<EFI_LOCATE_SEARCH_TYPE>(3), &p, nullptr, &count,
                                        &list);
       }},
      {"locate device path null protocol",
       [&] { return bs_->LocateDevicePath(nullptr, &no_path, &none); }},
      {"locate device path null pointer",
       [&] { return bs_->LocateDevicePath(&p, nullptr, &none); }},
      {"locate device path null path", [&] { return bs_->LocateDevicePath(&p, &no_path, &none); }},
  };
  // The calls are stored as lambdas and run only here, so one loop can check them all and name the
  // row that fails.
  for (auto& c : cases) EXPECT_EQ(c.call(), EFI_INVALID_PARAMETER) << c.name;
}

TEST_F(registry, AllThirtyTwoSlotsUsedRefusesTheNextInstallation) {
  EFI_GUID p = test_guid(1);
  EFI_GUID any = test_guid(0);
  EFI_HANDLE buffer[64];
  UINTN size = sizeof(buffer);
  ASSERT_EQ(bs_->LocateHandle(AllHandles, &any, nullptr, &size, buffer), EFI_SUCCESS);
  // AllHandles gives one element per occupied slot, so this is the number of slots taken. With 8
  // in use, for example, the loop below would install 24 more.
  size_t used = size / sizeof(EFI_HANDLE);
  ASSERT_LT(used, tessaro::PROTOCOL_SLOT_COUNT);

  std::vector<int> interfaces(tessaro::PROTOCOL_SLOT_COUNT);
  // The same GUID can be used throughout because each call makes a new handle; duplicates are
  // refused only within one handle.
  for (size_t k = used; k < tessaro::PROTOCOL_SLOT_COUNT; ++k) install(nullptr, p, &interfaces[k]);
  EFI_HANDLE h = nullptr;
  EXPECT_EQ(bs_->InstallProtocolInterface(&h, &p, EFI_NATIVE_INTERFACE, &a), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(h, nullptr);
}

TEST_F(registry, ReinstallMatchesHandleAndOldInterface) {
  EFI_GUID p = test_guid(1), q = test_guid(2);
  EFI_HANDLE h = install(nullptr, p, &a);
  void* found = nullptr;

  // The same interface as old and new: success, nothing changes.
  EXPECT_EQ(bs_->ReinstallProtocolInterface(h, &p, &a, &a), EFI_SUCCESS);
  EXPECT_EQ(bs_->HandleProtocol(h, &p, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &a);

  // c was never installed, so no slot has it as its old interface.
  EXPECT_EQ(bs_->ReinstallProtocolInterface(h, &p, &c, &b), EFI_NOT_FOUND);

  // The slot is found by handle and old interface; the GUID given is not compared.
  EXPECT_EQ(bs_->ReinstallProtocolInterface(h, &q, &a, &b), EFI_SUCCESS);
  // The interface is found under p although q was passed: the slot keeps its original GUID.
  EXPECT_EQ(bs_->HandleProtocol(h, &p, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &b);
  // TearDown removes by interface as well, so the record must name the new one or the protocol
  // would stay behind.
  installed_.back().interface = &b;
}

TEST_F(registry, UninstallNeedsHandleGuidAndInterface) {
  EFI_GUID p = test_guid(1), q = test_guid(2);
  EFI_HANDLE h = install(nullptr, p, &a);
  // This call and the next each get one of the three values wrong and must leave the protocol in
  // place for the third.
  EXPECT_EQ(bs_->UninstallProtocolInterface(h, &p, &b), EFI_NOT_FOUND);
  EXPECT_EQ(bs_->UninstallProtocolInterface(h, &q, &a), EFI_NOT_FOUND);
  EXPECT_EQ(bs_->UninstallProtocolInterface(h, &p, &a), EFI_SUCCESS);
  installed_.clear();
  void* found = nullptr;
  EXPECT_EQ(bs_->HandleProtocol(h, &p, &found), EFI_NOT_FOUND);
}

TEST_F(registry, OpenProtocolWithControllerIsUnsupportedEvenWhenPresent) {
  EFI_GUID p = test_guid(1);
  EFI_HANDLE h = install(nullptr, p, &a);
  void* found = nullptr;
  // A non-null controller handle is what gets this call refused; the same call with a null
  // controller succeeds below. The output stays null on refusal.
  EXPECT_EQ(bs_->OpenProtocol(h, &p, &found, image_, h, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_UNSUPPORTED);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(bs_->OpenProtocol(h, &p, &found, image_, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_SUCCESS);
  EXPECT_EQ(found, &a);
}

TEST_F(registry, NewHandleNeverAliasesAHandleStillInUse) {
  // A handle is its first slot's address; that slot is freed while the handle keeps a
  // protocol in the next slot. A new handle must not take that address again.
  EFI_GUID p = test_guid(1), q = test_guid(2), r = test_guid(3);
  EFI_HANDLE h = install(nullptr, p, &a);
  install(h, q, &b);
  ASSERT_EQ(bs_->UninstallProtocolInterface(h, &p, &a), EFI_SUCCESS);
  // The first record belongs to the protocol just removed; the one for q stays for TearDown.
  installed_.erase(installed_.begin());

  EFI_HANDLE fresh = install(nullptr, r, &c);
  EXPECT_NE(fresh, h);
  void* found = nullptr;
  // If the new handle had taken h's address, r would be found through h.
  EXPECT_EQ(bs_->HandleProtocol(h, &r, &found), EFI_NOT_FOUND);
  EXPECT_EQ(bs_->HandleProtocol(h, &q, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &b);
}

// A one-node device path (PCI device/function) and its end node.
struct pci_path {
  // A 6-byte PCI node, made of type, subtype, two length bytes, function and device, followed by a
  // 4-byte end node.
  UINT8 bytes[10];
};
// The node stores the function before the device, the reverse of the parameter order: make_path(4,
// 1) puts 1 and then 4 after the length.
pci_path make_path(UINT8 device, UINT8 function) {
  return {{HARDWARE_DEVICE_PATH, HW_PCI_DP, 6, 0, function, device, END_DEVICE_PATH_TYPE,
           END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0}};
}
EFI_DEVICE_PATH* as_path(pci_path& path) { return reinterpret_cast<EFI_DEVICE_PATH*>(path.bytes); }

TEST_F(registry, LocateDevicePathFindsTheHandleWithAnEqualPath) {
  EFI_GUID p = test_guid(1);
  EFI_GUID dp = EFI_DEVICE_PATH_PROTOCOL_GUID;
  pci_path path1 = make_path(3, 0), path2 = make_path(4, 1);
  EFI_HANDLE h1 = install(nullptr, p, &a);
  install(h1, dp, as_path(path1));
  EFI_HANDLE h2 = install(nullptr, p, &b);
  install(h2, dp, as_path(path2));

  // A separate copy with the same bytes as path2, so a match has to come from the contents and not
  // from the address.
  pci_path wanted = make_path(4, 1);
  EFI_DEVICE_PATH* given = as_path(wanted);
  EFI_HANDLE found = nullptr;
  ASSERT_EQ(bs_->LocateDevicePath(&p, &given, &found), EFI_SUCCESS);
  EXPECT_EQ(found, h2);
  EXPECT_EQ(given, as_path(wanted));  // not advanced

  pci_path other = make_path(4, 2);
  given = as_path(other);
  EXPECT_EQ(bs_->LocateDevicePath(&p, &given, &found), EFI_UNSUPPORTED);

  // A path longer than the installed one (one more node before the end) does not match.
  UINT8 longer[16] = {HARDWARE_DEVICE_PATH,
                      HW_PCI_DP,
                      6,
                      0,
                      1,
                      4,
                      HARDWARE_DEVICE_PATH,
                      HW_PCI_DP,
                      6,
                      0,
                      0,
                      0,
                      END_DEVICE_PATH_TYPE,
                      END_ENTIRE_DEVICE_PATH_SUBTYPE,
                      4,
                      0};
  // The first node equals path2's, function 1 and device 4, so only the extra node can rule out a
  // match.
  given = reinterpret_cast<EFI_DEVICE_PATH*>(longer);
  EXPECT_EQ(bs_->LocateDevicePath(&p, &given, &found), EFI_UNSUPPORTED);

  // A node claiming a length shorter than its header cannot be walked.
  UINT8 broken[8] = {HARDWARE_DEVICE_PATH,           HW_PCI_DP, 0, 0, END_DEVICE_PATH_TYPE,
                     END_ENTIRE_DEVICE_PATH_SUBTYPE, 4,         0};
  // Holds the same bytes as the broken path being searched for, so a plain byte comparison would
  // match; the node length of 0 is what prevents it.
  pci_path broken_installed = {{HARDWARE_DEVICE_PATH, HW_PCI_DP, 0, 0, END_DEVICE_PATH_TYPE,
                                END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0}};
  // A GUID of its own keeps the handles with well-formed paths out of this search.
  EFI_GUID s = test_guid(4);
  EFI_HANDLE h3 = install(nullptr, s, &c);
  install(h3, dp, as_path(broken_installed));
  given = reinterpret_cast<EFI_DEVICE_PATH*>(broken);
  EXPECT_EQ(bs_->LocateDevicePath(&s, &given, &found), EFI_UNSUPPORTED);

  EFI_GUID absent = test_guid(9);
  // A protocol on no handle at all gives EFI_NOT_FOUND, while one that is present without a
  // matching path gives EFI_UNSUPPORTED.
  EXPECT_EQ(bs_->LocateDevicePath(&absent, &given, &found), EFI_NOT_FOUND);
}

TEST_F(registry, TheLoadersProtocolLookupFindsTheFirstHandle) {
  EFI_GUID p = test_guid(1);
  install(nullptr, p, &a);
  install(nullptr, p, &b);
  void* found = nullptr;
  ASSERT_EQ(LibLocateProtocol(&p, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &a);
  // The layer's own LocateProtocol service is not offered.
  EXPECT_EQ(bs_->LocateProtocol(&p, nullptr, &found), EFI_UNSUPPORTED);
}

TEST_F(registry, InterfaceInstallCopiesTheTemplateAndRemoveFreesIt) {
  EFI_GUID p = test_guid(1);
  const UINT64 templ[2] = {0x1122334455667788ull, 42};
  EFI_HANDLE h = nullptr;
  void* copy = nullptr;
  // h starts as null, so the call creates the handle and returns it along with the copy. This
  // bypasses installed_, so the test has to remove the interface itself.
  ASSERT_EQ(tessaro::interface_install(st_, &p, &h, templ, sizeof(templ), &copy), EFI_SUCCESS);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, static_cast<const void*>(templ));
  EXPECT_EQ(memcmp(copy, templ, sizeof(templ)), 0);
  void* found = nullptr;
  EXPECT_EQ(bs_->HandleProtocol(h, &p, &found), EFI_SUCCESS);
  EXPECT_EQ(found, copy);

  // A second installation on the same handle fails and frees its copy.
  void* second = nullptr;
  // h now holds p, so this is a duplicate on the same handle.
  EXPECT_EQ(tessaro::interface_install(st_, &p, &h, templ, sizeof(templ), &second),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(second, nullptr);

  // Only the GUID and handle are passed; the function finds the interface to remove by itself.
  EXPECT_EQ(tessaro::interface_remove(st_, &p, h), EFI_SUCCESS);
  EXPECT_EQ(bs_->HandleProtocol(h, &p, &found), EFI_NOT_FOUND);
  EXPECT_EQ(tessaro::interface_remove(st_, &p, h), EFI_NOT_FOUND);

  EXPECT_EQ(tessaro::interface_install(nullptr, &p, &h, templ, 8, &copy), EFI_INVALID_PARAMETER);
  EXPECT_EQ(tessaro::interface_install(st_, nullptr, &h, templ, 8, &copy), EFI_INVALID_PARAMETER);
  EXPECT_EQ(tessaro::interface_install(st_, &p, nullptr, templ, 8, &copy), EFI_INVALID_PARAMETER);
  EXPECT_EQ(tessaro::interface_install(st_, &p, &h, nullptr, 8, &copy), EFI_INVALID_PARAMETER);
  EXPECT_EQ(tessaro::interface_install(st_, &p, &h, templ, 8, nullptr), EFI_INVALID_PARAMETER);
  // A null handle is a bad argument, whereas a handle without the protocol gave EFI_NOT_FOUND
  // above.
  EXPECT_EQ(tessaro::interface_remove(st_, &p, nullptr), EFI_INVALID_PARAMETER);
}

}  // namespace
