# vantorel.efi on QEMU with OVMF: registered only when the UEFI image is built.
if(TARGET vantorel_efi)
  vantorel_e2e(ovmf_boot ovmf_boot.py TIMEOUT 240)
  set_tests_properties(e2e_ovmf_boot PROPERTIES SKIP_RETURN_CODE 77 LABELS "e2e;ovmf")
endif()
