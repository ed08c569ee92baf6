/*
 * Loads the 32-byte device key, making it from the system's random source on first use. Creation
 * with O_EXCL is tried first, and only when the file exists is it opened for reading, narrowed to
 * its owner and checked for its exact length.
 */
#include "machine/firmware/device_key.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace machine {

namespace {

// getrandom may return fewer bytes than asked or be interrupted, so this loops until the buffer is
// full.
bool random_fill(uint8_t* out, size_t size) {
  while (size > 0) {
    ssize_t n = getrandom(out, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= size_t(n);
  }
  return true;
}

}  // namespace

std::string device_key_path(const config& settings) { return settings.rpmb_path + ".key"; }

bool device_key_load(const std::string& path, uint8_t key[DEVICE_KEY_SIZE], std::string* error) {
  const std::string prefix = "vantorel-vm: device key " + path + ": ";
  // Of two processes starting together only one can create the file, so an existing key is not
  // replaced.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    bool ok = random_fill(key, DEVICE_KEY_SIZE);
    ok = ok && ::write(fd, key, DEVICE_KEY_SIZE) == ssize_t(DEVICE_KEY_SIZE) && ::fsync(fd) == 0;
    // close and unlink may change errno before the message is built.
    int saved = errno;
    ::close(fd);
    if (ok) return true;
    std::memset(key, 0, DEVICE_KEY_SIZE);
    ::unlink(path.c_str());
    *error = prefix + "cannot create it: " + std::strerror(saved);
    return false;
  }
  if (errno != EEXIST) {
    *error = prefix + std::strerror(errno);
    return false;
  }
  fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = prefix + std::strerror(errno);
    return false;
  }
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  if (ok && (st.st_mode & 077) != 0) {
    std::fprintf(stderr, "%sreadable by others; making it readable by its owner only\n",
                 prefix.c_str());
    ok = ::fchmod(fd, 0600) == 0;
  }
  if (!ok) {
    *error = prefix + std::strerror(errno);
    ::close(fd);
    return false;
  }
  // A longer file is refused too, rather than using its first 32 bytes.
  if (st.st_size != off_t(DEVICE_KEY_SIZE) ||
      ::pread(fd, key, DEVICE_KEY_SIZE, 0) != ssize_t(DEVICE_KEY_SIZE)) {
    ::close(fd);
    std::memset(key, 0, DEVICE_KEY_SIZE);
    *error = prefix + "does not hold a 32-byte key";
    return false;
  }
  ::close(fd);
  return true;
}

}  // namespace machine
