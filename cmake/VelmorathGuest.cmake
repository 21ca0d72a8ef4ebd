# Cross toolchain for guest (MIPS R3000A) fixtures: test programs, the stand-in BIOS and the sample disc.
find_program(VM_MIPS_CC mipsel-linux-gnu-gcc REQUIRED)
find_program(VM_MIPS_LD mipsel-linux-gnu-ld REQUIRED)
find_program(VM_MIPS_OBJCOPY mipsel-linux-gnu-objcopy REQUIRED)
find_program(VM_MIPS_OBJDUMP mipsel-linux-gnu-objdump REQUIRED)
find_program(VM_MIPS_READELF mipsel-linux-gnu-readelf REQUIRED)

# Freestanding R3000A code; Debian's mipsel libgcc targets a newer ISA and is never linked.
set(VM_GUEST_CFLAGS
  -march=r3000 -mfp32 -msoft-float -mabi=32 -mno-abicalls -fno-pic -G0
  -ffreestanding -nostdlib -static -no-pie -O2 -fno-builtin)
