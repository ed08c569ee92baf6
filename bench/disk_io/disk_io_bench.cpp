// bench_disk_io [--dir DIR] [--size MiB] [--chunk MiB]
//
// Writes and reads SIZE MiB sequentially through the medium's Disk I/O interface (the
// layer, the virtual-media driver with its bounce buffer, the machine's virtio-blk device
// and the disk file), and does the same with dd on a file in the same directory:
//   write: Disk I/O writes, then a virtio flush (fsync)  vs  dd conv=fsync
//   read:  both files dropped from the page cache first (fsync + POSIX_FADV_DONTNEED)
// Prints MB/s for each and the ratio to dd.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "machine/bus.h"
#include "machine/devices/virtio_blk.h"
#include "tessaro/core.h"
#include "tessaro/drivers/drivers.h"
#include "tessaro/drivers/virtual_media/virtual_media.h"
#include "tessaro/tessaro.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// POSIX_FADV_DONTNEED does not discard dirty pages, so fsync has to come first. Offset 0 with
// length 0 covers the whole file. The page cache belongs to the file, so a second descriptor works
// while main keeps its own open.
bool drop_cache(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  ::fsync(fd);
  bool ok = ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
  ::close(fd);
  return ok;
}

// Runs the command through the shell and returns its wall time, process start included. A failure
// ends the program, so a returned time always belongs to a command that succeeded.
double run_timed(const std::string& command) {
  auto start = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "bench_disk_io: failed: %s\n", command.c_str());
    std::exit(1);
  }
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = ".";
  uint64_t size_mib = 1024;
  uint64_t chunk_mib = 4;
  // Takes name and value pairs; a trailing name without a value and unknown pairs are skipped.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    if (key == "--dir")
      dir = argv[i + 1];
    else if (key == "--size")
      size_mib = std::strtoull(argv[i + 1], nullptr, 10);
    else if (key == "--chunk")
      chunk_mib = std::strtoull(argv[i + 1], nullptr, 10);
  }
  const uint64_t size = size_mib << 20;
  const uint64_t chunk = chunk_mib << 20;
  // The test for a zero chunk must stand before the remainder, which would otherwise divide by
  // zero. Whole chunks let the loops below end exactly at size and give dd an exact count.
  if (size == 0 || chunk == 0 || size % chunk != 0) {
    std::fprintf(stderr, "bench_disk_io: --size must be a multiple of --chunk\n");
    return 2;
  }
  std::string disk_path = dir + "/bench-disk-io.img";
  std::string dd_path = dir + "/bench-disk-io-dd.img";
  ::unlink(disk_path.c_str());
  ::unlink(dd_path.c_str());

  int fd = ::open(disk_path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  // ftruncate sets the full length without writing data, so the disk file starts out sparse and
  // the write pass is what allocates its blocks.
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    std::perror("bench_disk_io: disk file");
    return 1;
  }
  // The bus is emptied before the device attaches, and the device is attached before the driver
  // starts further down.
  machine::bus_reset();
  machine::virtio_blk::settings settings;
  settings.fd = fd;
  settings.size = size;
  auto device = std::make_unique<machine::virtio_blk>(settings);
  if (!device->attach(machine::VIRTIO_BLK_PCI_DEVICE, machine::VIRTIO_BLK_PCI_FUNCTION)) return 1;

  // The system table is reset first and then handed to the boot and runtime services' set-up; the
  // driver start and the HandleProtocol calls below use that same table.
  tessaro::system_table_reset();
  EFI_SYSTEM_TABLE* st = tessaro::system_table();
  tessaro::boot_services_init(st);
  tessaro::runtime_services_init(st);
  tessaro::boot_storage_get()->disk_bus = machine::VIRTIO_BLK_DISK_BUS;
  if (EFI_ERROR(tessaro::storage_virtual_media_init(st))) {
    std::fprintf(stderr, "bench_disk_io: the driver did not start\n");
    return 1;
  }
  EFI_GUID disk_guid = EFI_DISK_IO_PROTOCOL_GUID;
  EFI_DISK_IO_PROTOCOL* disk_io = nullptr;
  st->BootServices->HandleProtocol(tessaro::virtual_media_handle(), &disk_guid,
                                   reinterpret_cast<void**>(&disk_io));
  EFI_GUID block_guid = EFI_BLOCK_IO_PROTOCOL_GUID;
  EFI_BLOCK_IO_PROTOCOL* block_io = nullptr;
  st->BootServices->HandleProtocol(tessaro::virtual_media_handle(), &block_guid,
                                   reinterpret_cast<void**>(&block_io));
  // Disk I/O takes the id of the current medium with every request and refuses one that does not
  // match.
  UINT32 media_id = block_io->Media->MediaId;

  // One chunk serves as the source of all writes and later as the target of all reads, so no
  // allocation falls into the timed loops.
  std::vector<uint8_t> buffer(chunk);
  for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<uint8_t>(i * 31 + (i >> 12));

  // Write.
  auto start = std::chrono::steady_clock::now();
  // Disk I/O addresses the medium in bytes, not blocks, so at needs no conversion.
  for (uint64_t at = 0; at < size; at += chunk) {
    if (EFI_ERROR(disk_io->WriteDisk(disk_io, media_id, at, chunk, buffer.data()))) {
      std::fprintf(stderr, "bench_disk_io: WriteDisk failed at %llu\n", (unsigned long long)at);
      return 1;
    }
  }
  // The flush is inside the timed span because dd's conv=fsync also waits for the data to reach
  // the disk; without it the write figures would not be comparable.
  if (EFI_ERROR(tessaro::VirtioBlkFlush(tessaro::virtual_media_block_device()))) return 1;
  double ours_write = seconds_since(start);
  // Both dd commands get the same block size and total as the loops: 1024 MiB in 4 MiB chunks
  // gives " bs=4M count=256".
  std::string bs = " bs=" + std::to_string(chunk_mib) + "M count=" + std::to_string(size / chunk);
  double dd_write =
      run_timed("dd if=/dev/zero of='" + dd_path + "'" + bs + " conv=fsync status=none");

  // Read, both from outside the page cache.
  bool dropped = drop_cache(disk_path) && drop_cache(dd_path);
  // The timer starts after both files have been dropped from the cache, so that work is not
  // counted.
  start = std::chrono::steady_clock::now();
  for (uint64_t at = 0; at < size; at += chunk) {
    if (EFI_ERROR(disk_io->ReadDisk(disk_io, media_id, at, chunk, buffer.data()))) {
      std::fprintf(stderr, "bench_disk_io: ReadDisk failed at %llu\n", (unsigned long long)at);
      return 1;
    }
  }
  double ours_read = seconds_since(start);
  double dd_read = run_timed("dd if='" + dd_path + "' of=/dev/null" + bs + " status=none");

  // The driver is stopped before its device is destroyed, and the descriptor given to the device
  // is closed last.
  tessaro::storage_virtual_media_exit(st);
  device.reset();
  ::close(fd);
  ::unlink(disk_path.c_str());
  ::unlink(dd_path.c_str());

  // Rates are in decimal megabytes. The ratios divide dd's time by ours, so a value above 1 means
  // Disk I/O was faster.
  double mb = static_cast<double>(size) / 1e6;
  std::printf("disk_io: %llu MiB in %llu MiB chunks, in %s%s\n", (unsigned long long)size_mib,
              (unsigned long long)chunk_mib, dir.c_str(),
              dropped ? "" : " (page cache could not be dropped: reads from cache on both sides)");
  std::printf("write: Disk I/O %8.1f MB/s   dd %8.1f MB/s   ratio %.2f\n", mb / ours_write,
              mb / dd_write, dd_write / ours_write);
  std::printf("read:  Disk I/O %8.1f MB/s   dd %8.1f MB/s   ratio %.2f\n", mb / ours_read,
              mb / dd_read, dd_read / ours_read);
  return 0;
}
