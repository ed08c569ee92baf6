# The loader's own disk among others on OVMF: registered only when the UEFI image is built.
if(TARGET vantorel_efi)
  foreach(bus sata nvme)
    vantorel_e2e(ovmf_android_disks_${bus} ovmf_android_disks.py TIMEOUT 240 ARGS ${bus})
    set_tests_properties(e2e_ovmf_android_disks_${bus} PROPERTIES SKIP_RETURN_CODE 77 LABELS "e2e;ovmf")
  endforeach()
endif()
