# fastboot boot of the Debian kernel on OVMF: registered only when the UEFI image is built.
if(TARGET vantorel_efi)
  vantorel_e2e(ovmf_android_kernel ovmf_android_kernel.py TIMEOUT 300)
  set_tests_properties(e2e_ovmf_android_kernel PROPERTIES SKIP_RETURN_CODE 77 LABELS "e2e;ovmf")
endif()
