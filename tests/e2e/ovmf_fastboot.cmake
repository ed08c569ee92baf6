# Fastboot over OVMF's TCP4 stack: registered only when the UEFI image is built.
if(TARGET vantorel_efi)
  vantorel_e2e(ovmf_fastboot ovmf_fastboot.py TIMEOUT 300)
  set_tests_properties(e2e_ovmf_fastboot PROPERTIES SKIP_RETURN_CODE 77 LABELS "e2e;ovmf")
endif()
