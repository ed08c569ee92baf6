// The Android boot image and the kernel handover. The image lies in memory (the fastboot
// boot command downloaded it); its header, the kernel's x86 setup header and every size
// in them are outside data and are checked before use (boot_image.cpp). The start has
// two steps: the preparation checks everything that can be checked and puts the kernel,
// the ramdisk and the boot parameters in place while the host still waits for its answer;
// the start then adds what the verification decided and hands over. The command line is
// built in android_cmdline.cpp, the memory map and the zero page's memory fields in
// android_memory.cpp.
#include "libvantorel/android.h"

#include <utility>

#include "arch/kernel_jump.h"
#include "avb/ab/avb_ab_flow.h"
#include "avb/lib/avb_sysdeps.h"
#include "efi/protocols.h"
#include "libvantorel/android_private.h"
#include "libvantorel/gpt.h"
#include "libvantorel/log.h"
#include "libvantorel/rpmb.h"
#include "libvantorel/security.h"
#include "libvantorel/slot.h"
#include "libvantorel/text.h"

using namespace android_detail;

namespace {

// The module's state: whether the environment layer's version record is on the loader's
// image (where it is, the kernel gets no EFI memory map: efi_info stays zero). Zero (not
// asked yet) at load and after android_exit.
enum layer_version_answer : UINT8 {
  LAYER_VERSION_NOT_ASKED,
  LAYER_VERSION_ABSENT,
  LAYER_VERSION_PRESENT
};
struct android_state {
  layer_version_answer layer_version;
};
android_state state;

EFI_GUID layer_version_protocol_guid = LAYER_VERSION_PROTOCOL_GUID;

// Frees a prepared start (android_boot_free) on every path that does not hand it out.
struct android_boot_guard {
  android_boot* boot;
  explicit android_boot_guard(android_boot* prepared) : boot(prepared) {}
  android_boot_guard(const android_boot_guard&) = delete;
  android_boot_guard& operator=(const android_boot_guard&) = delete;
  ~android_boot_guard() { android_boot_free(boot); }
  android_boot* release() { return std::exchange(boot, nullptr); }
};

bool layer_version_present() {
  if (state.layer_version == LAYER_VERSION_NOT_ASKED) {
    void* interface = nullptr;
    state.layer_version = EFI_ERROR(LibLocateProtocol(&layer_version_protocol_guid, &interface))
                              ? LAYER_VERSION_ABSENT
                              : LAYER_VERSION_PRESENT;
  }
  return state.layer_version == LAYER_VERSION_PRESENT;
}

EFI_STATUS prepare_ramdisk(const boot_pieces& image, boot_target target, android_boot* boot,
                           boot_refusal* r) {
  if (use_slot()) {
    gpt_part_ref ref{};
    EFI_STATUS lookup = gpt_lookup_partition(W("recovery"), &ref, LU_USER);
    // A slotted device without a recovery partition keeps its recovery ramdisk in the
    // boot image; it is only for a recovery boot.
    if (target != RECOVERY && lookup == EFI_NOT_FOUND) return EFI_SUCCESS;
  }
  if (image.ramdisk_size == 0) return EFI_SUCCESS;
  EFI_PHYSICAL_ADDRESS address = 0;
  EFI_STATUS status = allocate_above_1mib(image.ramdisk_size, PAGE, &address);
  if (EFI_ERROR(status)) {
    boot_refuse(r, W("No memory for the ramdisk: %r\n"), status);
    return status;
  }
  // The whole ramdisk must lie at or below the kernel's limit.
  UINT64 last = address + image.ramdisk_size - 1;
  if (last > get32(image.kernel, SETUP_INITRD_ADDR_MAX)) {
    boot_refuse(r, W("Ramdisk address is too high!\n"));
    free_pages(address, image.ramdisk_size);
    return EFI_OUT_OF_RESOURCES;
  }
  CopyMem(reinterpret_cast<void*>(static_cast<UINTN>(address)), image.ramdisk, image.ramdisk_size);
  boot->ramdisk_address = address;
  boot->ramdisk_size = image.ramdisk_size;
  return EFI_SUCCESS;
}

// The kernel's memory with the protected-mode code, and the zero page with the setup
// header.
EFI_STATUS prepare_kernel(const boot_pieces& image, android_boot* boot, boot_refusal* r) {
  UINT64 init_size = get32(image.kernel, SETUP_INIT_SIZE);
  EFI_PHYSICAL_ADDRESS address = get64(image.kernel, SETUP_PREF_ADDRESS);
  if (EFI_ERROR(BS->AllocatePages(AllocateAddress, EfiLoaderData, pages_of(init_size), &address))) {
    address = 0;
    EFI_STATUS status =
        allocate_above_1mib(init_size, get32(image.kernel, SETUP_KERNEL_ALIGNMENT), &address);
    if (EFI_ERROR(status)) {
      boot_refuse(r, W("No memory for the kernel: %r\n"), status);
      return status;
    }
  }
  boot->kernel_address = address;
  boot->kernel_memory = init_size;
  CopyMem(reinterpret_cast<void*>(static_cast<UINTN>(address)), image.kernel + image.setup_size,
          image.protected_size);
  boot->kernel_size = image.protected_size;

  EFI_PHYSICAL_ADDRESS zero_page = ZERO_PAGE_MAX_ADDRESS;
  EFI_STATUS status =
      BS->AllocatePages(AllocateMaxAddress, EfiLoaderData, pages_of(ZERO_PAGE_SIZE), &zero_page);
  if (EFI_ERROR(status)) {
    boot_refuse(r, W("No memory for the zero page: %r\n"), status);
    return status;
  }
  boot->zero_page = zero_page;
  auto* zp = reinterpret_cast<UINT8*>(static_cast<UINTN>(zero_page));
  ZeroMem(zp, ZERO_PAGE_SIZE);
  CopyMem(zp + SETUP_SETUP_SECTS, image.kernel + SETUP_SETUP_SECTS, image.header_length);
  return EFI_SUCCESS;
}

EFI_STATUS handover_kernel(EFI_HANDLE parent, android_boot* boot) {
  auto* zero_page = reinterpret_cast<UINT8*>(static_cast<UINTN>(boot->zero_page));
  fill_screen_info(zero_page + ZP_SCREEN_INFO);
  put8(zero_page, SETUP_TYPE_OF_LOADER, SETUP_LOADER_UNDEFINED);
  if (boot->ramdisk_address) {
    put32(zero_page, SETUP_RAMDISK_IMAGE, UINT32(boot->ramdisk_address));
    put32(zero_page, SETUP_RAMDISK_SIZE, boot->ramdisk_size);
  }
  put32(zero_page, SETUP_CMD_LINE_PTR, UINT32(boot->line_address));
  put32(zero_page, SETUP_CODE32_START, UINT32(boot->kernel_address));
  bool efi_info = !layer_version_present();

  log_flush_to_var(FALSE);
  rpmb_keys_wipe();
  log_printf(W("handover jump ...\n"));

  memory_map map;
  EFI_STATUS status = get_memory_map(&map);
  if (EFI_ERROR(status)) {
    log_error(W("Failed to setup memory map: %r\n"), status);
    return status;
  }
  fill_memory_fields(zero_page, map, efi_info);
  if (!efi_info) map.release();

  status = BS->ExitBootServices(parent, map.key);
  if (EFI_ERROR(status)) {
    status = get_memory_map(&map);
    if (EFI_ERROR(status)) {
      log_error(W("Failed to setup memory map: %r\n"), status);
      map.release();
      return status;
    }
    fill_memory_fields(zero_page, map, efi_info);
    status = BS->ExitBootServices(parent, map.key);
    if (EFI_ERROR(status)) {
      log_error(W("handover to Linux kernel has failed: %r\n"), status);
      map.release();
      return status;
    }
  }

  arch::kernel_jump(
      arch::kernel_handover{boot->kernel_address, boot->kernel_size, boot->zero_page});
}

// The state of a boot whose verification did not succeed: orange when errors are allowed
// and the state was not already red, else red.
void derive_failed_state(bool allow, UINT8* boot_state) {
  *boot_state = (allow && *boot_state <= BOOT_STATE_ORANGE) ? BOOT_STATE_ORANGE : BOOT_STATE_RED;
}

}  // namespace

EFI_STATUS get_avb_flow_result(AvbSlotData* slot_data, bool allow_verification_error,
                               AvbABFlowResult flow_result, UINT8* boot_state) {
  if (!boot_state) return EFI_INVALID_PARAMETER;
  // Without usable verification data the boot counts as not verified, so the state the
  // caller goes on with never reads green.
  if (!slot_data) {
    derive_failed_state(allow_verification_error, boot_state);
    return EFI_INVALID_PARAMETER;
  }
  if (slot_data->num_loaded_partitions != 1 || !slot_data->loaded_partitions) {
    avb_error("No avb partition.\n");
    derive_failed_state(allow_verification_error, boot_state);
    return EFI_LOAD_ERROR;
  }
  const AvbLoadedPartition& boot = slot_data->loaded_partitions[0];
  if (!boot.data || boot.data_size < BOOT_MAGIC_SIZE ||
      CompareMem(boot.data, "ANDROID!", BOOT_MAGIC_SIZE) != 0) {
    avb_error("Wrong image header magic.\n");
    derive_failed_state(allow_verification_error, boot_state);
    return EFI_NOT_FOUND;
  }
  avb_debug("Image read success\n");
  if (flow_result == AB_FLOW_OK) {
    if (allow_verification_error && *boot_state <= BOOT_STATE_YELLOW)
      *boot_state = BOOT_STATE_ORANGE;
    return EFI_SUCCESS;
  }
  if (allow_verification_error && *boot_state <= BOOT_STATE_ORANGE) {
    if (flow_result <= AB_FLOW_ERROR_INVALID_ARGUMENT) {
      avb_debug("Allow avb ab flow with result ", ab_flow_result_name(flow_result),
                " because |allow_verification_error| is true.\n");
    }
    *boot_state = BOOT_STATE_ORANGE;
  } else {
    *boot_state = BOOT_STATE_RED;
  }
  return EFI_SUCCESS;
}

EFI_STATUS android_image_prepare(const void* image, UINTN image_size, boot_target target,
                                 const char* host_cmdline, android_boot** boot, char* reason,
                                 UINTN reason_size) {
  boot_refusal r;
  r.text = reason;
  r.size = reason_size;
  if (reason && reason_size) reason[0] = 0;
  if (!boot) return EFI_INVALID_PARAMETER;
  *boot = nullptr;
  boot_pieces pieces{};
  EFI_STATUS status = boot_image_check(byte_view(image, image_size), &pieces, &r);
  if (EFI_ERROR(status)) return status;

  android_boot_guard prepared{static_cast<android_boot*>(AllocateZeroPool(sizeof(android_boot)))};
  if (!prepared.boot) {
    boot_refuse(&r, W("No memory for the boot record\n"));
    return EFI_OUT_OF_RESOURCES;
  }
  status = prepare_command_line(pieces, target, host_cmdline, prepared.boot, &r);
  if (EFI_ERROR(status)) {
    boot_refuse(&r, W("setup_command_line: %r\n"), status);
    return status;
  }
  status = prepare_ramdisk(pieces, target, prepared.boot, &r);
  if (EFI_ERROR(status)) {
    boot_refuse(&r, W("setup_ramdisk: %r\n"), status);
    return status;
  }
  status = prepare_kernel(pieces, prepared.boot, &r);
  if (EFI_ERROR(status)) {
    boot_refuse(&r, W("handover_kernel: %r\n"), status);
    return status;
  }
  *boot = prepared.release();
  return EFI_SUCCESS;
}

EFI_STATUS android_boot_start(android_boot* boot, EFI_HANDLE parent, UINT8 boot_state,
                              AvbSlotData* slot_data) {
  if (!boot) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = finish_command_line(boot, boot_state, slot_data);
  if (EFI_ERROR(status)) {
    log_error(W("setup_command_line: %r\n"), status);
    return status;
  }
  status = handover_kernel(parent, boot);
  log_error(W("handover_kernel: %r\n"), status);
  return status;
}

void android_boot_free(android_boot* boot) {
  if (!boot) return;
  free_pages(boot->kernel_address, boot->kernel_memory);
  free_pages(boot->ramdisk_address, boot->ramdisk_size);
  free_pages(boot->zero_page, ZERO_PAGE_SIZE);
  free_pages(boot->line_address, boot->line_capacity);
  char* const texts[] = {boot->head, boot->tail, boot->host};
  for (char* text : texts) {
    if (text) FreePool(text);
  }
  FreePool(boot);
}

EFI_STATUS android_image_start_buffer(EFI_HANDLE parent, void* image, UINTN image_size,
                                      boot_target target, UINT8 boot_state, AvbSlotData* slot_data,
                                      const char* host_cmdline) {
  android_boot* boot = nullptr;
  EFI_STATUS status =
      android_image_prepare(image, image_size, target, host_cmdline, &boot, nullptr, 0);
  if (EFI_ERROR(status)) return status;
  android_boot_guard prepared{boot};
  return android_boot_start(prepared.boot, parent, boot_state, slot_data);
}

void android_exit() { state = {}; }
