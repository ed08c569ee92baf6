/* Loaded into sgdisk by the unit tests' sgdisk wrapper (sgdisk.in). After each write sgdisk
 * flushes every file system of the machine and sleeps a second before asking the kernel to
 * read the new table again; the disks of the unit tests are plain files read back through
 * the same page cache, so both waits only cost time. sgdisk still flushes the file it wrote
 * (fsync) and still asks for the re-read, which a plain file refuses. */
unsigned int sleep(unsigned int seconds) {
  (void)seconds;
  return 0;
}

void sync(void) {}
