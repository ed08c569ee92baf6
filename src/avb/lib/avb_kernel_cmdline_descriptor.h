// The kernel cmdline descriptor (tag 3): a fragment of the kernel command line.
#pragma once

#include "avb/lib/avb_descriptor.h"

#include <cstddef>
#include <cstdint>

enum AvbKernelCmdlineFlags : uint32_t {
  USE_ONLY_IF_HASHTREE_NOT_DISABLED = 1u << 0,
  USE_ONLY_IF_HASHTREE_DISABLED = 1u << 1,
};

// The fixed part (24 bytes); the command-line text (not NUL-terminated) follows.
struct AvbKernelCmdlineDescriptor {
  AvbDescriptor parent_descriptor;
  uint32_t flags;
  uint32_t kernel_cmdline_length;
} __attribute__((packed));

static_assert(sizeof(AvbKernelCmdlineDescriptor) == 24, "kernel cmdline descriptor layout");

// Copies the fixed part of the descriptor raw (a view of the whole descriptor, as the
// walk gives it) into *out in host order and checks the tag and that the
// text fits in the descriptor. False (each failure logged) otherwise.
bool kernel_cmdline_descriptor_validate(byte_view raw, AvbKernelCmdlineDescriptor* out);
