// bench_avb_verify [--dir DIR] [--size MiB] [--runs N]
//
// Verifies slot "_a" of a disk whose "boot_a" holds a SIZE MiB image covered by a SHA-256
// hash descriptor in a SHA256_RSA4096-signed "vbmeta_a" (avb_slot_verify through the
// layer, the virtual-media driver, the virtio-blk model and the disk file), and runs
// sha256sum and openssl dgst -sha256 over a file with the same bytes. All read from the
// page cache; the best of N runs of each is kept. Prints the times and the ratios
// (reference time / ours).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "avb/lib/avb_slot_verify.h"
#include "avb/lib/uefi_avb_ops.h"
#include "libvantorel/gpt.h"
#include "libvantorel/log.h"
#include "libvantorel/storage.h"
#include "machine/bus.h"
#include "machine/devices/virtio_blk.h"
#include "tessaro/drivers/drivers.h"
#include "tessaro/drivers/virtual_media/virtual_media.h"
#include "tessaro/tessaro.h"

namespace {

// Filled in main from the public key that vbmeta_tool extracts, before the first avb_slot_verify
// call; check_key compares against it.
std::vector<uint8_t> trusted_key;

// A key that does not match is reported through *trusted while the return stays IO_OK, because the
// check itself worked. The lengths are compared first, so memcmp never reads past the end of
// trusted_key.
AvbIOResult check_key(AvbOps*, const uint8_t* key, size_t length, const uint8_t*, size_t,
                      bool* trusted) {
  *trusted = length == trusted_key.size() && std::memcmp(key, trusted_key.data(), length) == 0;
  return IO_OK;
}
// Every location reads as 0, so no rollback index in the image can be lower than the stored one.
AvbIOResult read_rollback(AvbOps*, size_t, uint64_t* value) {
  *value = 0;
  return IO_OK;
}
AvbIOResult read_unlocked(AvbOps*, bool* unlocked) {
  *unlocked = false;
  return IO_OK;
}

// steady_clock never steps back, so a change of the wall clock during a run cannot distort the
// result.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// std::system returns non-zero both when the shell cannot start and when the command fails. Either
// ends the process, so callers have no status to check.
void run_or_die(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "bench_avb_verify: failed: %s\n", command.c_str());
    std::exit(1);
  }
}

// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<uint8_t> read_file(const std::string& path) {
  std::vector<uint8_t> data;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return data;
  uint8_t buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
    data.insert(data.end(), buffer, buffer + n);
  std::fclose(f);
  return data;
}

// A short write counts as a failure. pwrite takes its own offset and leaves the descriptor's file
// position alone.
bool write_at(int fd, const std::vector<uint8_t>& data, uint64_t offset) {
  return ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset)) ==
         static_cast<ssize_t>(data.size());
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = "/tmp";
  uint64_t size_mib = 64;
  int runs = 5;
  // Options come in pairs of name and value. A last name without a value is ignored, and so is an
  // unknown name together with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    if (key == "--dir")
      dir = argv[i + 1];
    else if (key == "--size")
      size_mib = std::strtoull(argv[i + 1], nullptr, 10);
    else if (key == "--runs")
      runs = std::atoi(argv[i + 1]);
  }
  // strtoull gives 0 for text that is not a number, so such a --size is refused here as well.
  if (size_mib == 0 || size_mib > 80 || runs < 1) {
    std::fprintf(
        stderr, "bench_avb_verify: --size 1..80 MiB (the loader's heap is 120 MiB), --runs >= 1\n");
    return 2;
  }
  char name[] = "bench-avb-verify-XXXXXX";
  // mkdtemp replaces the X characters in place, so work holds the real directory name only after
  // the call and the paths below must be built later.
  std::string work = dir + "/" + name;
  if (!::mkdtemp(work.data())) {
    std::perror("bench_avb_verify: mkdtemp");
    return 1;
  }
  // With 64 MiB, boot_a gets 65 MiB and the disk 69 MiB. The 4 MiB on top are 1 MiB before the
  // first partition, 1 MiB each for vbmeta_a and system_a, and 1 MiB at the end that leaves room
  // for the backup GPT.
  const uint64_t image_size = size_mib << 20;
  const uint64_t boot_size = image_size + (1 << 20);
  const uint64_t disk_size = boot_size + (4 << 20);
  const std::string disk = work + "/disk.img", boot = work + "/boot.bin",
                    vbmeta = work + "/vbmeta.img";
  const std::string tool = std::string(VANTOREL_BINARY_DIR) + "/tools/vbmeta_tool/vbmeta_tool";
  const std::string key =
      std::string(VANTOREL_SOURCE_DIR) + "/tests/unit/avb_verify/keys/rsa4096.pem";

  // The image: a pattern of image_size bytes, as a file for sha256sum and vbmeta_tool.
  {
    std::vector<uint8_t> content(image_size);
    // i * 131 repeats every 256 bytes; the shifted term adds 1 every 2048 bytes, so neighbouring 2
    // KiB blocks differ.
    for (size_t i = 0; i < content.size(); i++)
      content[i] = static_cast<uint8_t>(i * 131 + (i >> 11));
    int fd = ::open(boot.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || !write_at(fd, content, 0)) return 1;
    ::close(fd);
  }
  run_or_die("'" + tool + "' make-vbmeta --output '" + vbmeta +
             "' --algorithm SHA256_RSA4096 --key '" + key + "' --hash name=boot,image=" + boot);
  run_or_die("'" + tool + "' public-key --key '" + key + "' --output '" + work + "/key.bin'");
  trusted_key = read_file(work + "/key.bin");
  run_or_die("truncate -s " + std::to_string(disk_size) + " '" + disk + "'");
  // Sector 2048 of 512 bytes is 1 MiB, so vbmeta_a starts at 1 MiB and, being 1 MiB long, puts
  // boot_a at 2 MiB. The two write_at offsets below depend on this layout.
  run_or_die("sgdisk -o -n 1:2048:+1M -c 1:vbmeta_a -n 2:0:+" + std::to_string(boot_size >> 20) +
             "M -c 2:boot_a -n 3:0:+1M -c 3:system_a '" + disk + "' > /dev/null");
  int fd = ::open(disk.c_str(), O_RDWR);
  if (fd < 0) return 1;
  // sgdisk places the partitions back to back from sector 2048.
  if (!write_at(fd, read_file(vbmeta), 1 << 20) || !write_at(fd, read_file(boot), 2 << 20))
    return 1;

  static char word[] = "quiet";
  static char* words[] = {word};
  EFI_SYSTEM_TABLE* st = nullptr;
  EFI_HANDLE image = nullptr;
  if (EFI_ERROR(tessaro::tessaro_layer_init(1, words, &st, &image))) return 1;
  InitializeLib(image, st);
  // The order matters from here: empty the bus, attach the device, name the disk bus, then start
  // the driver, which needs the device in place.
  machine::bus_reset();
  machine::virtio_blk::settings settings;
  settings.fd = fd;
  settings.size = disk_size;
  auto device = std::make_unique<machine::virtio_blk>(settings);
  if (!device->attach(machine::VIRTIO_BLK_PCI_DEVICE, machine::VIRTIO_BLK_PCI_FUNCTION)) return 1;
  tessaro::boot_storage_get()->disk_bus = machine::VIRTIO_BLK_DISK_BUS;
  if (EFI_ERROR(tessaro::storage_virtual_media_init(st))) {
    std::fprintf(stderr, "bench_avb_verify: the driver did not start\n");
    return 1;
  }
  AvbOps* ops = uefi_avb_ops_create();
  if (!ops) {
    std::fprintf(stderr, "bench_avb_verify: no verification operations (disk not found)\n");
    return 1;
  }
  // These three answers come from the bench itself, so the outcome depends on the key made for
  // this run and not on any stored device state.
  ops->check_vbmeta_public_key = check_key;
  ops->read_rollback_index = read_rollback;
  ops->read_is_unlocked = read_unlocked;

  // The list ends with nullptr. Names carry no suffix; "_a" is passed separately, which makes this
  // boot_a.
  const char* requested[] = {"boot", nullptr};
  // A start value larger than any real run, so the first run always replaces it.
  double ours = 1e9;
  for (int r = 0; r < runs; r++) {
    AvbSlotData* data = nullptr;
    auto start = std::chrono::steady_clock::now();
    AvbSlotVerifyResult result =
        avb_slot_verify(ops, requested, "_a", AVB_SLOT_VERIFY_FLAGS_NONE, VERITY_RESTART, &data);
    double t = seconds_since(start);
    // A run counts only if exactly one partition was loaded with image_size bytes, the length of
    // the image and not of the larger partition. A partial load therefore cannot pass as a fast
    // time.
    if (result != AVB_SLOT_VERIFY_RESULT_OK || !data || data->num_loaded_partitions != 1 ||
        data->loaded_partitions[0].data_size != image_size) {
      std::fprintf(stderr, "bench_avb_verify: verification failed: %s\n",
                   slot_verify_result_name(result));
      return 1;
    }
    // Freed in every run, outside the timed part, so that loaded images do not pile up on the
    // loader's heap.
    slot_data_free(data);
    if (t < ours) ours = t;
  }
  double reference = 1e9;
  for (int r = 0; r < runs; r++) {
    auto start = std::chrono::steady_clock::now();
    // The time includes starting the shell and the tool, which weighs more the smaller the image
    // is.
    run_or_die("sha256sum '" + boot + "' > /dev/null");
    double t = seconds_since(start);
    if (t < reference) reference = t;
  }
  // openssl uses the processor's SHA instructions where it has them; sha256sum does not.
  double openssl = 1e9;
  for (int r = 0; r < runs; r++) {
    auto start = std::chrono::steady_clock::now();
    run_or_die("openssl dgst -sha256 '" + boot + "' > /dev/null");
    double t = seconds_since(start);
    if (t < openssl) openssl = t;
  }

  // Teardown runs against the order of setup: the driver stops while its device still exists, and
  // the device goes before the descriptor it was given is closed.
  FreePool(ops);
  tessaro::storage_virtual_media_exit(st);
  device.reset();
  ::close(fd);
  run_or_die("rm -rf '" + work + "'");

  // Rates use decimal megabytes: 64 MiB count as 67.1 MB.
  double mb = static_cast<double>(image_size) / 1e6;
  std::printf("avb_verify: slot with a %llu MiB boot image, best of %d\n",
              (unsigned long long)size_mib, runs);
  // A ratio above 1 means avb_slot_verify was faster: 200 ms for the reference against 100 ms here
  // prints 2.00.
  std::printf(
      "avb_slot_verify %7.1f ms (%7.1f MB/s)   sha256sum %7.1f ms (%7.1f MB/s)   ratio %.2f\n",
      ours * 1e3, mb / ours, reference * 1e3, mb / reference, reference / ours);
  std::printf(
      "avb_slot_verify %7.1f ms (%7.1f MB/s)   openssl dgst -sha256 %7.1f ms (%7.1f MB/s)   ratio "
      "%.2f\n",
      ours * 1e3, mb / ours, openssl * 1e3, mb / openssl, openssl / ours);
  return 0;
}
